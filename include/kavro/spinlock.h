/*
 * Spinlocks. This is the smallest correct form (a test-and-set byte with
 * interrupt-state handling); the queued spinlock replaces the lock word
 * and the slow path without changing this interface.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/irqflags.h>
#include <kavro/preempt.h>
#include <asm/processor.h>

typedef struct raw_spinlock {
	unsigned char locked;
} raw_spinlock_t;

typedef struct spinlock {
	raw_spinlock_t rlock;
} spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) {0}
#define __SPIN_LOCK_UNLOCKED(name) {{0}}
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

static inline void raw_spin_lock_init(raw_spinlock_t *l)
{
	l->locked = 0;
}

static inline bool do_raw_spin_trylock(raw_spinlock_t *l)
{
	return !__atomic_exchange_n(&l->locked, 1, __ATOMIC_ACQUIRE);
}

static inline void do_raw_spin_lock(raw_spinlock_t *l)
{
	while (!do_raw_spin_trylock(l))
		while (__atomic_load_n(&l->locked, __ATOMIC_RELAXED))
			cpu_relax();
}

static inline void do_raw_spin_unlock(raw_spinlock_t *l)
{
	__atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE);
}

static inline void raw_spin_lock(raw_spinlock_t *l)
{
	preempt_disable();
	do_raw_spin_lock(l);
}

static inline bool raw_spin_trylock(raw_spinlock_t *l)
{
	preempt_disable();
	if (do_raw_spin_trylock(l))
		return true;
	preempt_enable();
	return false;
}

static inline void raw_spin_unlock(raw_spinlock_t *l)
{
	do_raw_spin_unlock(l);
	preempt_enable();
}

static inline void raw_spin_lock_irq(raw_spinlock_t *l)
{
	local_irq_disable();
	raw_spin_lock(l);
}

static inline void raw_spin_unlock_irq(raw_spinlock_t *l)
{
	raw_spin_unlock(l);
	local_irq_enable();
}

#define raw_spin_lock_irqsave(l, flags)                                        \
	do {                                                                   \
		local_irq_save(flags);                                         \
		raw_spin_lock(l);                                              \
	} while (0)

static inline void raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long flags)
{
	raw_spin_unlock(l);
	local_irq_restore(flags);
}

static inline bool raw_spin_is_locked(raw_spinlock_t *l)
{
	return __atomic_load_n(&l->locked, __ATOMIC_RELAXED);
}

static inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
static inline void spin_lock(spinlock_t *l) { raw_spin_lock(&l->rlock); }
static inline bool spin_trylock(spinlock_t *l) { return raw_spin_trylock(&l->rlock); }
static inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static inline void spin_lock_irq(spinlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static inline void spin_unlock_irq(spinlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
#define spin_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->rlock, flags)
static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
	raw_spin_unlock_irqrestore(&l->rlock, flags);
}
static inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }

/* Scoped guards: the lock is released on every path out of the scope. */
template <typename Lock> class SpinLockGuard {
public:
	explicit SpinLockGuard(Lock *l) : l_(l) { spin_lock(l_); }
	~SpinLockGuard() { spin_unlock(l_); }
	SpinLockGuard(const SpinLockGuard &) = delete;
	SpinLockGuard &operator=(const SpinLockGuard &) = delete;

private:
	Lock *l_;
};

class SpinLockIrqSaveGuard {
public:
	explicit SpinLockIrqSaveGuard(spinlock_t *l) : l_(l) { spin_lock_irqsave(l_, flags_); }
	~SpinLockIrqSaveGuard() { spin_unlock_irqrestore(l_, flags_); }
	SpinLockIrqSaveGuard(const SpinLockIrqSaveGuard &) = delete;
	SpinLockIrqSaveGuard &operator=(const SpinLockIrqSaveGuard &) = delete;

private:
	spinlock_t *l_;
	unsigned long flags_;
};

class RawSpinLockIrqSaveGuard {
public:
	explicit RawSpinLockIrqSaveGuard(raw_spinlock_t *l) : l_(l) { raw_spin_lock_irqsave(l_, flags_); }
	~RawSpinLockIrqSaveGuard() { raw_spin_unlock_irqrestore(l_, flags_); }
	RawSpinLockIrqSaveGuard(const RawSpinLockIrqSaveGuard &) = delete;
	RawSpinLockIrqSaveGuard &operator=(const RawSpinLockIrqSaveGuard &) = delete;

private:
	raw_spinlock_t *l_;
	unsigned long flags_;
};
