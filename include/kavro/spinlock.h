/*
 * Spinlocks and rwlocks.
 *
 * `spinlock_t` and `raw_spinlock_t` wrap the queued spinlock, `rwlock_t`
 * the queued rwlock. Every acquisition goes through the out-of-line entry
 * points `_raw_spin_*`, `_raw_read_*` and `_raw_write_*`, which pair the
 * lock operation with the matching change to preemption, local interrupts
 * or bottom halves; the word operations themselves are inline below.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/atomic.h>
#include <kavro/irqflags.h>
#include <kavro/lock_guard.h>
#include <kavro/preempt.h>
#include <kavro/spinlock_types.h>
#include <asm/processor.h>

/* Preemption-count layout shared with interrupt and softirq accounting. */
#ifndef SOFTIRQ_OFFSET
#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define SOFTIRQ_DISABLE_OFFSET 0x200
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000
#define SOFTIRQ_MASK 0xff00
#define HARDIRQ_MASK 0xf0000
#define NMI_MASK 0xf00000
#endif
/* Bottom halves off and preemption off, as the _bh lock forms take it. */
#define SOFTIRQ_LOCK_OFFSET (SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET)
/* NMI, hard interrupt or softirq (including bottom halves disabled). */
#define __KAVRO_IRQ_CONTEXT_MASK 0xffff00

extern "C" {
/* Lets pending bottom halves run again after `cnt` is taken off the count. */
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);

/* Slow paths of the queued locks; they return with the lock held. */
void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked);
void queued_read_lock_slowpath(struct qrwlock *lock);
void queued_write_lock_slowpath(struct qrwlock *lock);

/*
 * The lock member of the paravirtual operations table. Defaults: the
 * native slow path, a byte-store unlock, no wait or kick, never-preempted
 * virtual CPUs. Hypervisor glue replaces them at boot.
 */
struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(struct qspinlock *lock, u32 val);
	void (*queued_spin_unlock)(struct qspinlock *lock);
	void (*wait)(u8 *ptr, u8 val);
	void (*kick)(int cpu);
	bool (*vcpu_is_preempted)(long cpu);
};
extern struct pv_lock_ops pv_ops_lock;
/* True once hypervisor glue has replaced the native unlock hook. */
extern bool pv_lock_unlock_hooked;
/* Test-and-set fallback for guests without wait/kick support. */
extern bool virt_spin_lock_key;
extern bool nopvspin;

bool in_lock_functions(unsigned long addr);
void __pv_init_lock_hash(void);

/* Entry points. */
void _raw_spin_lock(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);

void _raw_read_lock(rwlock_t *lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock);
void _raw_read_lock_irq(rwlock_t *lock);
void _raw_read_lock_bh(rwlock_t *lock);
int _raw_read_trylock(rwlock_t *lock);
void _raw_read_unlock(rwlock_t *lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void _raw_read_unlock_irq(rwlock_t *lock);
void _raw_read_unlock_bh(rwlock_t *lock);

void _raw_write_lock(rwlock_t *lock);
void _raw_write_lock_nested(rwlock_t *lock, int subclass);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock);
void _raw_write_lock_irq(rwlock_t *lock);
void _raw_write_lock_bh(rwlock_t *lock);
int _raw_write_trylock(rwlock_t *lock);
void _raw_write_unlock(rwlock_t *lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void _raw_write_unlock_irq(rwlock_t *lock);
void _raw_write_unlock_bh(rwlock_t *lock);
}

/* Queued spinlock word operations. */

static __always_inline int queued_spin_is_locked(struct qspinlock *lock)
{
	return atomic_read(&lock->val) != 0;
}

static __always_inline int queued_spin_value_unlocked(struct qspinlock lock)
{
	return !lock.val.counter;
}

static __always_inline int queued_spin_is_contended(struct qspinlock *lock)
{
	return (atomic_read(&lock->val) & ~_Q_LOCKED_MASK) != 0;
}

static __always_inline int queued_spin_trylock(struct qspinlock *lock)
{
	int val = atomic_read(&lock->val);
	if (unlikely(val))
		return 0;
	return likely(atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL));
}

static __always_inline void queued_spin_lock(struct qspinlock *lock)
{
	int val = 0;
	if (likely(atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL)))
		return;
	pv_ops_lock.queued_spin_lock_slowpath(lock, (u32)val);
}

static __always_inline void native_queued_spin_unlock(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

static __always_inline void queued_spin_unlock(struct qspinlock *lock)
{
	if (likely(!pv_lock_unlock_hooked))
		native_queued_spin_unlock(lock);
	else
		pv_ops_lock.queued_spin_unlock(lock);
}

/* Queued rwlock word operations. */

static __always_inline int queued_read_trylock(struct qrwlock *lock)
{
	int cnts = atomic_read(&lock->cnts);
	if (likely(!(cnts & _QW_WMASK))) {
		cnts = (int)__atomic_fetch_add(&lock->cnts.counter, _QR_BIAS, __ATOMIC_ACQUIRE);
		if (likely(!(cnts & _QW_WMASK)))
			return 1;
		__atomic_fetch_sub(&lock->cnts.counter, _QR_BIAS, __ATOMIC_RELAXED);
	}
	return 0;
}

static __always_inline int queued_write_trylock(struct qrwlock *lock)
{
	int cnts = atomic_read(&lock->cnts);
	if (unlikely(cnts))
		return 0;
	return likely(atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED));
}

static __always_inline void queued_read_lock(struct qrwlock *lock)
{
	int cnts = (int)__atomic_fetch_add(&lock->cnts.counter, _QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(cnts & _QW_WMASK)))
		return;
	queued_read_lock_slowpath(lock);
}

static __always_inline void queued_write_lock(struct qrwlock *lock)
{
	int cnts = 0;
	if (likely(atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED)))
		return;
	queued_write_lock_slowpath(lock);
}

static __always_inline void queued_read_unlock(struct qrwlock *lock)
{
	__atomic_fetch_sub(&lock->cnts.counter, _QR_BIAS, __ATOMIC_RELEASE);
}

static __always_inline void queued_write_unlock(struct qrwlock *lock)
{
	__atomic_store_n(&lock->wlocked, 0, __ATOMIC_RELEASE);
}

static __always_inline int queued_rwlock_is_contended(struct qrwlock *lock)
{
	return queued_spin_is_locked(&lock->wait_lock);
}

/* raw_spinlock_t */

static inline void raw_spin_lock_init(raw_spinlock_t *l)
{
	atomic_set(&l->raw_lock.val, 0);
}

static inline bool do_raw_spin_trylock(raw_spinlock_t *l)
{
	return queued_spin_trylock(&l->raw_lock);
}

static inline void do_raw_spin_lock(raw_spinlock_t *l)
{
	queued_spin_lock(&l->raw_lock);
}

static inline void do_raw_spin_unlock(raw_spinlock_t *l)
{
	queued_spin_unlock(&l->raw_lock);
}

static inline void raw_spin_lock(raw_spinlock_t *l) { _raw_spin_lock(l); }
static inline bool raw_spin_trylock(raw_spinlock_t *l) { return _raw_spin_trylock(l); }
static inline void raw_spin_unlock(raw_spinlock_t *l) { _raw_spin_unlock(l); }
static inline void raw_spin_lock_irq(raw_spinlock_t *l) { _raw_spin_lock_irq(l); }
static inline void raw_spin_unlock_irq(raw_spinlock_t *l) { _raw_spin_unlock_irq(l); }
static inline void raw_spin_lock_bh(raw_spinlock_t *l) { _raw_spin_lock_bh(l); }
static inline void raw_spin_unlock_bh(raw_spinlock_t *l) { _raw_spin_unlock_bh(l); }
static inline bool raw_spin_trylock_bh(raw_spinlock_t *l) { return _raw_spin_trylock_bh(l); }
#define raw_spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
static inline void raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long flags)
{
	_raw_spin_unlock_irqrestore(l, flags);
}
#define raw_spin_lock_nested(l, subclass) raw_spin_lock(l)
#define raw_spin_lock_irqsave_nested(l, flags, subclass) raw_spin_lock_irqsave(l, flags)
static inline bool raw_spin_is_locked(raw_spinlock_t *l)
{
	return queued_spin_is_locked(&l->raw_lock);
}
static inline bool raw_spin_is_contended(raw_spinlock_t *l)
{
	return queued_spin_is_contended(&l->raw_lock);
}
#define raw_spin_trylock_irqsave(l, flags)                                     \
	({                                                                     \
		local_irq_save(flags);                                         \
		raw_spin_trylock(l) ? 1 : ({ local_irq_restore(flags); 0; });  \
	})

/* spinlock_t */

static inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
static inline void spin_lock(spinlock_t *l) { _raw_spin_lock(&l->rlock); }
static inline bool spin_trylock(spinlock_t *l) { return _raw_spin_trylock(&l->rlock); }
static inline void spin_unlock(spinlock_t *l) { _raw_spin_unlock(&l->rlock); }
static inline void spin_lock_irq(spinlock_t *l) { _raw_spin_lock_irq(&l->rlock); }
static inline void spin_unlock_irq(spinlock_t *l) { _raw_spin_unlock_irq(&l->rlock); }
static inline void spin_lock_bh(spinlock_t *l) { _raw_spin_lock_bh(&l->rlock); }
static inline void spin_unlock_bh(spinlock_t *l) { _raw_spin_unlock_bh(&l->rlock); }
static inline bool spin_trylock_bh(spinlock_t *l) { return _raw_spin_trylock_bh(&l->rlock); }
#define spin_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->rlock, flags)
#define spin_lock_nested(l, subclass) spin_lock(l)
#define spin_lock_irqsave_nested(l, flags, subclass) spin_lock_irqsave(l, flags)
#define spin_trylock_irqsave(l, flags) raw_spin_trylock_irqsave(&(l)->rlock, flags)
static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
	_raw_spin_unlock_irqrestore(&l->rlock, flags);
}
static inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }
static inline bool spin_is_contended(spinlock_t *l) { return raw_spin_is_contended(&l->rlock); }

/* rwlock_t */

static inline void rwlock_init(rwlock_t *l)
{
	atomic_set(&l->raw_lock.cnts, 0);
	atomic_set(&l->raw_lock.wait_lock.val, 0);
}
static inline void read_lock(rwlock_t *l) { _raw_read_lock(l); }
static inline void read_lock_irq(rwlock_t *l) { _raw_read_lock_irq(l); }
static inline void read_lock_bh(rwlock_t *l) { _raw_read_lock_bh(l); }
static inline bool read_trylock(rwlock_t *l) { return _raw_read_trylock(l); }
static inline void read_unlock(rwlock_t *l) { _raw_read_unlock(l); }
static inline void read_unlock_irq(rwlock_t *l) { _raw_read_unlock_irq(l); }
static inline void read_unlock_bh(rwlock_t *l) { _raw_read_unlock_bh(l); }
#define read_lock_irqsave(l, flags) ((flags) = _raw_read_lock_irqsave(l))
static inline void read_unlock_irqrestore(rwlock_t *l, unsigned long flags)
{
	_raw_read_unlock_irqrestore(l, flags);
}
static inline void write_lock(rwlock_t *l) { _raw_write_lock(l); }
#define write_lock_nested(l, subclass) _raw_write_lock_nested(l, subclass)
static inline void write_lock_irq(rwlock_t *l) { _raw_write_lock_irq(l); }
static inline void write_lock_bh(rwlock_t *l) { _raw_write_lock_bh(l); }
static inline bool write_trylock(rwlock_t *l) { return _raw_write_trylock(l); }
static inline void write_unlock(rwlock_t *l) { _raw_write_unlock(l); }
static inline void write_unlock_irq(rwlock_t *l) { _raw_write_unlock_irq(l); }
static inline void write_unlock_bh(rwlock_t *l) { _raw_write_unlock_bh(l); }
#define write_lock_irqsave(l, flags) ((flags) = _raw_write_lock_irqsave(l))
static inline void write_unlock_irqrestore(rwlock_t *l, unsigned long flags)
{
	_raw_write_unlock_irqrestore(l, flags);
}
static inline bool rwlock_is_contended(rwlock_t *l)
{
	return queued_rwlock_is_contended(&l->raw_lock);
}

/*
 * Scoped guards (see <kavro/lock_guard.h>): the lock is released on every
 * path out of the scope, and may be dropped and retaken inside it.
 * SpinLockGuard works for spinlock_t and raw_spinlock_t alike.
 */
namespace lock_guard_detail {
template <typename Lock> struct SpinPlain;
template <> struct SpinPlain<spinlock_t> {
	using type = Simple<spinlock_t, spin_lock, spin_unlock, spin_trylock>;
};
template <> struct SpinPlain<raw_spinlock_t> {
	using type = Simple<raw_spinlock_t, raw_spin_lock, raw_spin_unlock, raw_spin_trylock>;
};

/* The irqsave forms keep the interrupt state the lock saved for the unlock. */
struct SpinIrqSave {
	using lock_type = spinlock_t;
	using state = unsigned long;
	static void lock(spinlock_t *l, state &flags) { spin_lock_irqsave(l, flags); }
	static bool trylock(spinlock_t *l, state &flags) { return spin_trylock_irqsave(l, flags); }
	static void unlock(spinlock_t *l, state &flags) { spin_unlock_irqrestore(l, flags); }
};
struct RawSpinIrqSave {
	using lock_type = raw_spinlock_t;
	using state = unsigned long;
	static void lock(raw_spinlock_t *l, state &flags) { raw_spin_lock_irqsave(l, flags); }
	static bool trylock(raw_spinlock_t *l, state &flags)
	{
		return raw_spin_trylock_irqsave(l, flags);
	}
	static void unlock(raw_spinlock_t *l, state &flags) { raw_spin_unlock_irqrestore(l, flags); }
};
struct ReadIrqSave {
	using lock_type = rwlock_t;
	using state = unsigned long;
	static void lock(rwlock_t *l, state &flags) { read_lock_irqsave(l, flags); }
	static void unlock(rwlock_t *l, state &flags) { read_unlock_irqrestore(l, flags); }
};
struct WriteIrqSave {
	using lock_type = rwlock_t;
	using state = unsigned long;
	static void lock(rwlock_t *l, state &flags) { write_lock_irqsave(l, flags); }
	static void unlock(rwlock_t *l, state &flags) { write_unlock_irqrestore(l, flags); }
};
} // namespace lock_guard_detail

template <typename Lock>
using SpinLockGuard = LockGuard<typename lock_guard_detail::SpinPlain<Lock>::type>;
using RawSpinLockGuard = SpinLockGuard<raw_spinlock_t>;
using SpinLockIrqSaveGuard = LockGuard<lock_guard_detail::SpinIrqSave>;
using RawSpinLockIrqSaveGuard = LockGuard<lock_guard_detail::RawSpinIrqSave>;
using SpinLockIrqGuard =
	LockGuard<lock_guard_detail::Simple<spinlock_t, spin_lock_irq, spin_unlock_irq>>;
using RawSpinLockIrqGuard =
	LockGuard<lock_guard_detail::Simple<raw_spinlock_t, raw_spin_lock_irq, raw_spin_unlock_irq>>;
using SpinLockBhGuard =
	LockGuard<lock_guard_detail::Simple<spinlock_t, spin_lock_bh, spin_unlock_bh, spin_trylock_bh>>;
using RawSpinLockBhGuard = LockGuard<lock_guard_detail::Simple<
	raw_spinlock_t, raw_spin_lock_bh, raw_spin_unlock_bh, raw_spin_trylock_bh>>;
using ReadLockGuard =
	LockGuard<lock_guard_detail::Simple<rwlock_t, read_lock, read_unlock, read_trylock>>;
using ReadLockIrqGuard =
	LockGuard<lock_guard_detail::Simple<rwlock_t, read_lock_irq, read_unlock_irq>>;
using ReadLockIrqSaveGuard = LockGuard<lock_guard_detail::ReadIrqSave>;
using ReadLockBhGuard = LockGuard<lock_guard_detail::Simple<rwlock_t, read_lock_bh, read_unlock_bh>>;
using WriteLockGuard =
	LockGuard<lock_guard_detail::Simple<rwlock_t, write_lock, write_unlock, write_trylock>>;
using WriteLockIrqGuard =
	LockGuard<lock_guard_detail::Simple<rwlock_t, write_lock_irq, write_unlock_irq>>;
using WriteLockIrqSaveGuard = LockGuard<lock_guard_detail::WriteIrqSave>;
using WriteLockBhGuard =
	LockGuard<lock_guard_detail::Simple<rwlock_t, write_lock_bh, write_unlock_bh>>;
