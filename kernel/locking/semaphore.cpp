/*
 * Counting semaphores. Everything happens under `lock` with interrupts
 * disabled, so `up` is safe from interrupt context. A unit released while
 * tasks wait goes to the first of them (strict FIFO, no stealing).
 */
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/sched.h>
#include <kavro/semaphore.h>

#include "lock_events.h"
#include "lock_list.h"

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;
};

// The waiter lives on this stack while it is queued; whoever wakes it
// (up) unlinks it before the function returns, which the compiler cannot
// see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
static int __down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	struct semaphore_waiter waiter;
	int ret;

	trace_contention_begin(sem, 0);
	lk_list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = current;
	waiter.up = false;

	for (;;) {
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto interrupted;
		}
		if (unlikely(timeout <= 0)) {
			ret = -ETIME;
			goto interrupted;
		}
		__set_current_state(state);
		raw_spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->lock);
		if (waiter.up) {
			ret = 0;
			goto out;
		}
	}

interrupted:
	lk_list_del(&waiter.list);
out:
	trace_contention_end(sem, ret);
	return ret;
}
#pragma GCC diagnostic pop

extern "C" {

void down(struct semaphore *sem)
{
	unsigned long flags;

	might_resched();
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		(void)__down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}

int down_interruptible(struct semaphore *sem)
{
	unsigned long flags;
	int result = 0;

	might_resched();
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}

int down_killable(struct semaphore *sem)
{
	unsigned long flags;
	int result = 0;

	might_resched();
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}

int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int count;

	raw_spin_lock_irqsave(&sem->lock, flags);
	count = (int)sem->count - 1;
	if (likely(count >= 0))
		sem->count = (unsigned int)count;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return count < 0;
}

int down_timeout(struct semaphore *sem, long timeout)
{
	unsigned long flags;
	int result = 0;

	might_resched();
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}

void up(struct semaphore *sem)
{
	unsigned long flags;
	DEFINE_WAKE_Q(wake_q);

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(lk_list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		struct semaphore_waiter *waiter =
			lk_first_entry(&sem->wait_list, struct semaphore_waiter, list);
		lk_list_del(&waiter->list);
		waiter->up = true;
		wake_q_add(&wake_q, waiter->task);
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	wake_up_q(&wake_q);
}

} // extern "C"
