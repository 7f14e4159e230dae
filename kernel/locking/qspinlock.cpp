/*
 * Queued spinlock slow paths.
 *
 * The lock is an MCS queue compressed into one 32-bit word: a second
 * contender spins on the pending byte of the word, every further one
 * queues on a node of its own CPU and spins there, so that only the queue
 * head touches the lock word's cache line. Guests may replace the native
 * path with the paravirtual one, whose waiters halt their virtual CPU
 * after spinning too long and are kicked by the unlocker.
 */
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/percpu-defs.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>

#include "lock_events.h"
#include "mcs_spinlock.h"

extern "C" {

void pv_wait_nop(u8 *ptr, u8 val);
void pv_kick_nop(int cpu);
bool pv_vcpu_is_preempted_nop(long cpu);
void native_queued_spin_unlock_hook(struct qspinlock *lock);

struct pv_lock_ops pv_ops_lock = {
	native_queued_spin_lock_slowpath,
	native_queued_spin_unlock_hook,
	pv_wait_nop,
	pv_kick_nop,
	pv_vcpu_is_preempted_nop,
};
bool pv_lock_unlock_hooked;
bool virt_spin_lock_key;
bool nopvspin;

}

/*
 * Per-CPU queue nodes, one per nesting context (task, soft interrupt,
 * interrupt, NMI). A node is only ever used by its own CPU's nesting
 * contexts, in stack order, so `count` needs no atomics.
 */
static DEFINE_PER_CPU_SHARED_ALIGNED(struct qnode[MAX_NODES], qnodes);

#define _Q_PENDING_LOOPS 512
#define PV_SPIN_THRESHOLD (1 << 15)
#define PV_HEAD_SPIN_THRESHOLD (1 << 15)

static __always_inline u32 encode_tail(unsigned int cpu, int idx)
{
	return ((cpu + 1) << _Q_TAIL_CPU_OFFSET) | ((u32)idx << _Q_TAIL_IDX_OFFSET);
}

static __always_inline struct mcs_spinlock *decode_tail(u32 tail)
{
	int cpu = (int)(tail >> _Q_TAIL_CPU_OFFSET) - 1;
	int idx = (tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET;
	return per_cpu_ptr(&qnodes[idx].mcs, cpu);
}

static __always_inline struct mcs_spinlock *grab_mcs_node(struct mcs_spinlock *base, int idx)
{
	return &((struct qnode *)base + idx)->mcs;
}

static __always_inline u32 lock_val(struct qspinlock *lock)
{
	return (u32)atomic_read(&lock->val);
}

static __always_inline u32 xchg_tail(struct qspinlock *lock, u32 tail)
{
	return (u32)__atomic_exchange_n(&lock->tail, (u16)(tail >> _Q_TAIL_OFFSET), __ATOMIC_RELAXED)
	       << _Q_TAIL_OFFSET;
}

static __always_inline void clear_pending(struct qspinlock *lock)
{
	__atomic_store_n(&lock->pending, 0, __ATOMIC_RELAXED);
}

static __always_inline void clear_pending_set_locked(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked_pending, (u16)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
}

static __always_inline void set_locked(struct qspinlock *lock)
{
	__atomic_store_n(&lock->locked, (u8)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
}

/*
 * Set the pending bit; the old value is the old pending bit combined with
 * a fresh read of the rest of the word.
 */
static __always_inline u32 queued_fetch_set_pending_acquire(struct qspinlock *lock)
{
	u32 val = __atomic_fetch_or((u32 *)&lock->val.counter, _Q_PENDING_VAL, __ATOMIC_ACQUIRE) &
		  _Q_PENDING_VAL;
	val |= lock_val(lock) & ~_Q_PENDING_MASK;
	return val;
}

static __always_inline bool try_take_free(struct qspinlock *lock)
{
	int val = 0;
	return atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL);
}

/* Test-and-set fallback for guests whose hypervisor offers no wait/kick. */
static bool virt_spin_lock(struct qspinlock *lock)
{
	if (!__atomic_load_n(&virt_spin_lock_key, __ATOMIC_RELAXED))
		return false;
	for (;;) {
		if (!lock_val(lock) && try_take_free(lock))
			return true;
		cpu_relax();
	}
}

extern "C" __section(".spinlock.text") void
native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	struct mcs_spinlock *prev, *next, *node;
	u32 old, tail;
	int idx;

	if (virt_spin_lock(lock))
		return;

	/* A pending-to-locked hand-over in flight normally completes at once. */
	if (val == _Q_PENDING_VAL) {
		int cnt = _Q_PENDING_LOOPS;
		while ((val = lock_val(lock)) == _Q_PENDING_VAL && cnt--)
			cpu_relax();
	}

	if (val & ~_Q_LOCKED_MASK)
		goto queue;

	val = queued_fetch_set_pending_acquire(lock);
	if (unlikely(val & ~_Q_LOCKED_MASK)) {
		if (!(val & _Q_PENDING_MASK))
			clear_pending(lock);
		goto queue;
	}

	/* We own pending: wait for the owner, then take the lock in one store. */
	if (val & _Q_LOCKED_MASK)
		while (__atomic_load_n(&lock->locked, __ATOMIC_ACQUIRE))
			cpu_relax();
	clear_pending_set_locked(lock);
	return;

queue:
	node = this_cpu_ptr(&qnodes[0].mcs);
	idx = node->count++;
	tail = encode_tail(smp_processor_id(), idx);
	trace_contention_begin(lock, LCB_F_SPIN);

	if (unlikely(idx >= MAX_NODES)) {
		/* Deeper nesting than nodes: spin on the word without queueing. */
		while (!(lock_val(lock) == 0 && try_take_free(lock)))
			cpu_relax();
		goto release;
	}

	node = grab_mcs_node(node, idx);
	barrier();
	node->locked = 0;
	node->next = nullptr;

	/* Setting up the node may have taken long enough for the lock to free. */
	if (queued_spin_trylock(lock))
		goto release;

	/* The node must be initialised before it becomes reachable via the tail. */
	__atomic_thread_fence(__ATOMIC_RELEASE);

	old = xchg_tail(lock, tail);
	next = nullptr;

	if (old & _Q_TAIL_MASK) {
		prev = decode_tail(old);
		__atomic_store_n(&prev->next, node, __ATOMIC_RELEASE);
		while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			cpu_relax();
		next = __atomic_load_n(&node->next, __ATOMIC_RELAXED);
		if (next)
			__builtin_prefetch(next, 1);
	}

	/* Queue head: wait for the owner and any pending contender to leave. */
	while ((val = lock_val(lock)) & _Q_LOCKED_PENDING_MASK)
		cpu_relax();
	__atomic_thread_fence(__ATOMIC_ACQUIRE);

	if ((val & _Q_TAIL_MASK) == tail) {
		int expect = (int)val;
		if (atomic_try_cmpxchg_acquire(&lock->val, &expect, _Q_LOCKED_VAL))
			goto release;
	}

	/* Someone queued behind us: take the lock, then hand over the head. */
	set_locked(lock);
	if (!next)
		while (!(next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)))
			cpu_relax();
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);

release:
	trace_contention_end(lock, 0);
	this_cpu_dec(qnodes[0].mcs.count);
}

/* Paravirtual slow path. */

static struct pv_hash_entry *pv_lock_hash;
static unsigned int pv_lock_hash_bits;

extern "C" void pv_wait_nop(u8 *ptr, u8 val) {}
extern "C" void pv_kick_nop(int cpu) {}
extern "C" bool pv_vcpu_is_preempted_nop(long cpu) { return false; }
extern "C" void native_queued_spin_unlock_hook(struct qspinlock *lock)
{
	native_queued_spin_unlock(lock);
}

#define PV_HE_PER_LINE 4

static inline unsigned long pv_hash_index(struct qspinlock *lock)
{
	unsigned long h = ((unsigned long)lock * 0x61c8864680b583ebUL) >> (64 - pv_lock_hash_bits);
	return h & ~(unsigned long)(PV_HE_PER_LINE - 1);
}

static struct qspinlock **pv_hash(struct qspinlock *lock, struct pv_node *node)
{
	unsigned long size = 1UL << pv_lock_hash_bits;
	unsigned long hash = pv_hash_index(lock);

	for (unsigned long i = 0; i < size; i++) {
		struct pv_hash_entry *he = &pv_lock_hash[(hash + i) & (size - 1)];
		struct qspinlock *expect = nullptr;
		if (__atomic_compare_exchange_n(&he->lock, &expect, lock, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED)) {
			WRITE_ONCE(he->node, node);
			return &he->lock;
		}
	}
	panic("pvqspinlock: lock hash is full");
}

static struct pv_node *pv_unhash(struct qspinlock *lock)
{
	unsigned long size = 1UL << pv_lock_hash_bits;
	unsigned long hash = pv_hash_index(lock);

	for (unsigned long i = 0; i < size; i++) {
		struct pv_hash_entry *he = &pv_lock_hash[(hash + i) & (size - 1)];
		if (READ_ONCE(he->lock) == lock) {
			struct pv_node *node = READ_ONCE(he->node);
			WRITE_ONCE(he->lock, nullptr);
			return node;
		}
	}
	panic("pvqspinlock: hashed lock not found");
}

// Four entries per possible CPU, at least 256: each CPU hashes at most one
// lock per nesting level, so the table can never fill. Set up early, from
// boot memory, before any paravirtual waiter can halt.
extern "C" void __pv_init_lock_hash(void)
{
	unsigned long entries = kmax(4UL * nr_cpu_ids, 256UL);

	pv_lock_hash = (struct pv_hash_entry *)alloc_large_system_hash(
		"PV qspinlock", sizeof(struct pv_hash_entry), entries, 0, HASH_EARLY | HASH_ZERO,
		&pv_lock_hash_bits, nullptr, entries, entries);
}

static bool pv_hybrid_queued_unfair_trylock(struct qspinlock *lock)
{
	for (;;) {
		u32 val = lock_val(lock);
		if (!(val & _Q_LOCKED_PENDING_MASK)) {
			u8 expect = 0;
			if (__atomic_compare_exchange_n(&lock->locked, &expect, (u8)_Q_LOCKED_VAL, false,
							__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
				return true;
		}
		if (!(val & _Q_TAIL_MASK) || (val & _Q_PENDING_MASK))
			return false;
		cpu_relax();
	}
}

static void pv_wait_node(struct mcs_spinlock *node, struct mcs_spinlock *prev)
{
	struct pv_node *pn = (struct pv_node *)node;
	struct pv_node *pp = (struct pv_node *)prev;

	for (;;) {
		for (int loop = PV_SPIN_THRESHOLD; loop; loop--) {
			if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
				return;
			if (!(loop & 0xff) && READ_ONCE(pp->state) != vcpu_running)
				break;
			cpu_relax();
		}
		__atomic_exchange_n(&pn->state, (u8)vcpu_halted, __ATOMIC_SEQ_CST);
		if (!READ_ONCE(node->locked))
			pv_ops_lock.wait(&pn->state, vcpu_halted);
		u8 expect = vcpu_halted;
		__atomic_compare_exchange_n(&pn->state, &expect, (u8)vcpu_running, false,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED);
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return;
	}
}

/* Returns with the lock taken (its `locked` byte set by us). */
static void pv_wait_head_or_lock(struct qspinlock *lock, struct mcs_spinlock *node)
{
	struct pv_node *pn = (struct pv_node *)node;
	struct qspinlock **lp = nullptr;

	if (READ_ONCE(pn->state) == vcpu_hashed)
		lp = (struct qspinlock **)1;

	for (;;) {
		WRITE_ONCE(pn->state, vcpu_running);
		__atomic_store_n(&lock->pending, 1, __ATOMIC_RELAXED);
		for (int loop = PV_HEAD_SPIN_THRESHOLD; loop; loop--) {
			if (!READ_ONCE(lock->locked)) {
				u16 expect = _Q_PENDING_VAL;
				if (__atomic_compare_exchange_n(&lock->locked_pending, &expect,
								(u16)_Q_LOCKED_VAL, false,
								__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
					return;
			}
			cpu_relax();
		}
		clear_pending(lock);

		if (!lp) {
			lp = pv_hash(lock, pn);
			if (__atomic_exchange_n(&lock->locked, (u8)_Q_SLOW_VAL, __ATOMIC_SEQ_CST) == 0) {
				/* The lock was free after all: take it and drop the entry. */
				WRITE_ONCE(lock->locked, (u8)_Q_LOCKED_VAL);
				WRITE_ONCE(*lp, nullptr);
				return;
			}
		}
		WRITE_ONCE(pn->state, vcpu_hashed);
		pv_ops_lock.wait(&lock->locked, _Q_SLOW_VAL);
	}
}

/* Hand over lazily: a halted successor is woken by our unlock, not now. */
static void pv_kick_node(struct qspinlock *lock, struct mcs_spinlock *node)
{
	struct pv_node *pn = (struct pv_node *)node;
	u8 expect = vcpu_halted;
	if (!__atomic_compare_exchange_n(&pn->state, &expect, (u8)vcpu_hashed, false,
					 __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		return;
	WRITE_ONCE(lock->locked, (u8)_Q_SLOW_VAL);
	pv_hash(lock, pn);
}

extern "C" __section(".spinlock.text") void
__pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	struct mcs_spinlock *prev, *next, *node;
	u32 old, tail;
	int idx;

	node = this_cpu_ptr(&qnodes[0].mcs);
	idx = node->count++;
	tail = encode_tail(smp_processor_id(), idx);
	trace_contention_begin(lock, LCB_F_SPIN);

	if (unlikely(idx >= MAX_NODES)) {
		for (;;) {
			if (!(lock_val(lock) & _Q_LOCKED_PENDING_MASK)) {
				u8 expect = 0;
				if (__atomic_compare_exchange_n(&lock->locked, &expect,
								(u8)_Q_LOCKED_VAL, false,
								__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
					break;
			}
			cpu_relax();
		}
		goto release;
	}

	node = grab_mcs_node(node, idx);
	barrier();
	node->locked = 0;
	node->next = nullptr;
	((struct pv_node *)node)->cpu = (int)smp_processor_id();
	((struct pv_node *)node)->state = vcpu_running;

	if (pv_hybrid_queued_unfair_trylock(lock))
		goto release;

	__atomic_thread_fence(__ATOMIC_RELEASE);
	old = xchg_tail(lock, tail);
	next = nullptr;

	if (old & _Q_TAIL_MASK) {
		prev = decode_tail(old);
		__atomic_store_n(&prev->next, node, __ATOMIC_RELEASE);
		pv_wait_node(node, prev);
		next = __atomic_load_n(&node->next, __ATOMIC_RELAXED);
		if (next)
			__builtin_prefetch(next, 1);
	}

	pv_wait_head_or_lock(lock, node);
	val = lock_val(lock);

	if ((val & _Q_TAIL_MASK) == tail) {
		int expect = (int)(val | _Q_LOCKED_VAL);
		if (atomic_try_cmpxchg_acquire(&lock->val, &expect, _Q_LOCKED_VAL))
			goto release;
	}

	if (!next)
		while (!(next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)))
			cpu_relax();
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
	pv_kick_node(lock, next);

release:
	trace_contention_end(lock, 0);
	this_cpu_dec(qnodes[0].mcs.count);
}

extern "C" __section(".spinlock.text") void
__pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked)
{
	if (unlikely(locked != _Q_SLOW_VAL)) {
		pr_warn("pvqspinlock: lock 0x%lx has corrupted value 0x%x!\n", (unsigned long)lock,
			(unsigned int)atomic_read(&lock->val));
		return;
	}
	struct pv_node *node = pv_unhash(lock);
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
	pv_ops_lock.kick(node->cpu);
}

/* The paravirtual unlock: only a hashed (slow) lock needs the hook's help. */
extern "C" void __pv_queued_spin_unlock(struct qspinlock *lock)
{
	u8 expect = _Q_LOCKED_VAL;
	if (__atomic_compare_exchange_n(&lock->locked, &expect, (u8)0, false, __ATOMIC_RELEASE,
					__ATOMIC_RELAXED))
		return;
	__pv_queued_spin_unlock_slowpath(lock, expect);
}
