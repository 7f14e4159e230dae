/*
 * Completions: `done` counts signals not yet consumed by a waiter; the
 * wait queue's lock guards it. Waiters queue exclusively, so one
 * complete() wakes one waiter.
 */
#include <kavro/completion.h>
#include <kavro/sched.h>
#include <kavro/wait.h>

extern "C" {

void complete(struct completion *x)
{
	unsigned long flags;

	spin_lock_irqsave(&x->wait.lock, flags);
	if (x->done != COMPLETION_DONE_ALL)
		x->done++;
	__wake_up_locked(&x->wait, TASK_NORMAL, 1);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
	unsigned long flags;

	spin_lock_irqsave(&x->wait.lock, flags);
	x->done = COMPLETION_DONE_ALL;
	__wake_up_locked(&x->wait, TASK_NORMAL, 0);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void wait_for_completion_state(struct completion *x, unsigned int state)
{
	struct wait_queue_entry wait;

	might_resched();
	spin_lock_irq(&x->wait.lock);
	if (!x->done) {
		init_waitqueue_entry(&wait, current);
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		__add_wait_queue_entry_tail(&x->wait, &wait);
		do {
			/* Set under the lock: complete() cannot slip between the test and the sleep. */
			__set_current_state(state);
			spin_unlock_irq(&x->wait.lock);
			schedule();
			spin_lock_irq(&x->wait.lock);
		} while (!x->done);
		__remove_wait_queue(&x->wait, &wait);
		__set_current_state(TASK_RUNNING);
	}
	if (x->done != COMPLETION_DONE_ALL)
		x->done--;
	spin_unlock_irq(&x->wait.lock);
}

void wait_for_completion(struct completion *x)
{
	wait_for_completion_state(x, TASK_UNINTERRUPTIBLE);
}

bool try_wait_for_completion(struct completion *x)
{
	unsigned long flags;
	bool ret = false;

	if (!READ_ONCE(x->done))
		return false;
	spin_lock_irqsave(&x->wait.lock, flags);
	if (x->done) {
		if (x->done != COMPLETION_DONE_ALL)
			x->done--;
		ret = true;
	}
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

bool completion_done(struct completion *x)
{
	unsigned long flags;

	if (!READ_ONCE(x->done))
		return false;
	/* A completer may still be using the record until it drops the lock. */
	spin_lock_irqsave(&x->wait.lock, flags);
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return true;
}

} // extern "C"
