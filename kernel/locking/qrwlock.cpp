/*
 * Queued rwlock slow paths. Contending readers and writers line up on the
 * lock's wait_lock, so the lock is fair between them; only readers in
 * interrupt context may overtake a waiting writer, which keeps interrupt
 * handlers that read-lock from deadlocking against a writer waiting on the
 * same CPU.
 */
#include <kavro/kernel.h>
#include <kavro/spinlock.h>

#include "lock_events.h"

static __always_inline bool in_interrupt_context(void)
{
	return preempt_count() & __KAVRO_IRQ_CONTEXT_MASK;
}

static __always_inline void wait_for_unlocked_writer(struct qrwlock *lock)
{
	while (__atomic_load_n(&lock->cnts.counter, __ATOMIC_ACQUIRE) & _QW_LOCKED)
		cpu_relax();
}

extern "C" __section(".spinlock.text") void queued_read_lock_slowpath(struct qrwlock *lock)
{
	if (unlikely(in_interrupt_context())) {
		/* Keep our reader share: only an active writer blocks us here. */
		wait_for_unlocked_writer(lock);
		return;
	}
	__atomic_fetch_sub(&lock->cnts.counter, _QR_BIAS, __ATOMIC_RELAXED);

	trace_contention_begin(lock, LCB_F_SPIN | LCB_F_READ);
	queued_spin_lock(&lock->wait_lock);

	__atomic_fetch_add(&lock->cnts.counter, _QR_BIAS, __ATOMIC_RELAXED);
	wait_for_unlocked_writer(lock);

	queued_spin_unlock(&lock->wait_lock);
	trace_contention_end(lock, 0);
}

extern "C" __section(".spinlock.text") void queued_write_lock_slowpath(struct qrwlock *lock)
{
	int cnts;

	trace_contention_begin(lock, LCB_F_SPIN | LCB_F_WRITE);
	queued_spin_lock(&lock->wait_lock);

	cnts = 0;
	if (!atomic_read(&lock->cnts) && atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED))
		goto unlock;

	/* New task-context readers now fail their fast path and queue behind us. */
	__atomic_fetch_or(&lock->cnts.counter, _QW_WAITING, __ATOMIC_RELAXED);

	do {
		while (__atomic_load_n(&lock->cnts.counter, __ATOMIC_RELAXED) != _QW_WAITING)
			cpu_relax();
		cnts = _QW_WAITING;
	} while (!atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED));

unlock:
	queued_spin_unlock(&lock->wait_lock);
	trace_contention_end(lock, 0);
}
