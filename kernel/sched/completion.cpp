/*
 * Completions: `done` counts signals not yet consumed by a waiter; the
 * simple wait queue's raw lock guards it, so completers may run in hard
 * interrupts. One complete() wakes the oldest waiter, which consumes the
 * count itself under the lock.
 */
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/swait.h>

extern "C" {

// The waker's CPU may run the woken task (it is about to wait itself).
static constexpr int WF_CURRENT_CPU = 0x40;

static void complete_with_flags(struct completion *x, int wake_flags)
{
	unsigned long flags = _raw_spin_lock_irqsave(&x->wait.lock);

	if (x->done != COMPLETION_DONE_ALL)
		x->done++;
	swake_up_locked(&x->wait, wake_flags);
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete(struct completion *x)
{
	complete_with_flags(x, 0);
}

void complete_on_current_cpu(struct completion *x)
{
	complete_with_flags(x, WF_CURRENT_CPU);
}

void complete_all(struct completion *x)
{
	unsigned long flags = _raw_spin_lock_irqsave(&x->wait.lock);

	x->done = COMPLETION_DONE_ALL;
	swake_up_all_locked(&x->wait);
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Sleeps until done, a signal that `state` lets in, or the timeout: the
// remaining time (at least 1) on success, 0 on timeout, -ERESTARTSYS on
// a signal. Called and returns with the queue lock held.
static long do_wait_for_common(struct completion *x, long (*action)(long), long timeout, unsigned int state)
{
	if (!x->done) {
		DECLARE_SWAITQUEUE(wait);

		do {
			if (signal_pending_state(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			__prepare_to_swait(&x->wait, &wait);
			/* Set under the lock: complete() cannot slip between the test and the sleep. */
			__set_current_state(state);
			raw_spin_unlock_irq(&x->wait.lock);
			timeout = action(timeout);
			raw_spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__finish_swait(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	if (x->done != COMPLETION_DONE_ALL)
		x->done--;
	return timeout ? timeout : 1;
}

static long wait_for_common(struct completion *x, long timeout, unsigned int state,
			    long (*action)(long))
{
	might_resched();
	raw_spin_lock_irq(&x->wait.lock);
	timeout = do_wait_for_common(x, action, timeout, state);
	raw_spin_unlock_irq(&x->wait.lock);
	return timeout;
}

static long io_schedule_timeout_action(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);

	io_schedule_finish(token);
	return ret;
}

int wait_for_completion_state(struct completion *x, unsigned int state)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, state, schedule_timeout);

	return t == -ERESTARTSYS ? (int)t : 0;
}

void wait_for_completion(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, schedule_timeout);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, schedule_timeout);
}

void wait_for_completion_io(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, io_schedule_timeout_action);
}

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE,
					      io_schedule_timeout_action);
}

int wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, schedule_timeout);

	return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE, schedule_timeout);
}

int wait_for_completion_killable(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, schedule_timeout);

	return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_KILLABLE, schedule_timeout);
}

bool try_wait_for_completion(struct completion *x)
{
	unsigned long flags;
	bool ret = false;

	if (!READ_ONCE(x->done))
		return false;
	flags = _raw_spin_lock_irqsave(&x->wait.lock);
	if (x->done) {
		if (x->done != COMPLETION_DONE_ALL)
			x->done--;
		ret = true;
	}
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

bool completion_done(struct completion *x)
{
	unsigned long flags;

	if (!READ_ONCE(x->done))
		return false;
	/* A completer may still be using the record until it drops the lock. */
	flags = _raw_spin_lock_irqsave(&x->wait.lock);
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
	return true;
}

} // extern "C"
