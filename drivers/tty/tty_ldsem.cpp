/*
 * The line-discipline binding lock: a reader/writer lock whose waits can
 * time out and which lets writers in first. Readers and the writer share
 * one counter; waiters queue under wait_lock and are granted the lock by
 * the waker, so a woken reader owns it without touching the counter.
 */
#include <kavro/bug.h>
#include <kavro/atomic.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/tty_ldisc.h>

namespace {

struct ldsem_waiter {
	struct list_head list;
	struct task_struct *task;
};

inline long ldsem_atomic_update(long delta, struct ld_semaphore *sem)
{
	return atomic_long_add_return(delta, &sem->count);
}

// Compare-and-exchange: on success the counter holds `now`; on failure
// `*old` is refreshed with the counter's value.
inline bool ldsem_cmpxchg(long *old, long now, struct ld_semaphore *sem)
{
	return atomic_long_try_cmpxchg(&sem->count, old, now);
}

// Grants the lock to every queued reader (wait_lock held).
void __ldsem_wake_readers(struct ld_semaphore *sem)
{
	long adjust = (long)sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
	long count;

	// A writer that came in after the readers queued keeps the lock; the
	// grant is taken back and the readers stay asleep for the next wake.
	do {
		count = atomic_long_add_return(adjust, &sem->count);
		if (count > 0)
			break;
		if (atomic_long_try_cmpxchg(&sem->count, &count, count - adjust))
			return;
	} while (1);

	struct ldsem_waiter *waiter, *next;
	list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
		struct task_struct *tsk = waiter->task;
		smp_store_release(&waiter->task, nullptr);
		wake_up_process(tsk);
		put_task_struct(tsk);
	}
	INIT_LIST_HEAD(&sem->read_wait);
	sem->wait_readers = 0;
}

inline bool writer_trylock(struct ld_semaphore *sem)
{
	// Only the active part is tried: the waiting writer's wait bias is
	// already in the counter.
	long count = atomic_long_add_return(LDSEM_ACTIVE_BIAS, &sem->count);
	do {
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
			return true;
	} while (!atomic_long_try_cmpxchg(&sem->count, &count, count - LDSEM_ACTIVE_BIAS));
	return false;
}

void __ldsem_wake_writer(struct ld_semaphore *sem)
{
	struct ldsem_waiter *waiter = list_entry(sem->write_wait.next, struct ldsem_waiter, list);
	wake_up_process(waiter->task);
}

// Writers first: one writer is woken to claim the lock itself; only with
// no writer queued are the readers granted it.
void __ldsem_wake(struct ld_semaphore *sem)
{
	if (!list_empty(&sem->write_wait))
		__ldsem_wake_writer(sem);
	else if (!list_empty(&sem->read_wait))
		__ldsem_wake_readers(sem);
}

void ldsem_wake(struct ld_semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	__ldsem_wake(sem);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_read_failed(struct ld_semaphore *sem, long count, long timeout)
{
	struct ldsem_waiter waiter;
	long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	// Turn the failed attempt into a queued wait, unless the lock became
	// free for readers meanwhile.
	do {
		if (ldsem_cmpxchg(&count, count + adjust, sem))
			break;
		if (count > 0) {
			raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
			return 1;
		}
	} while (1);

	list_add_tail(&waiter.list, &sem->read_wait);
	sem->wait_readers++;
	waiter.task = current;
	get_task_struct(current);

	if ((count & LDSEM_ACTIVE_MASK) == 0)
		__ldsem_wake(sem);

	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!smp_load_acquire(&waiter.task))
			break;
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	__set_current_state(TASK_RUNNING);

	if (!timeout) {
		// Granted at the last moment? Checked again under the lock.
		raw_spin_lock_irqsave(&sem->wait_lock, flags);
		if (waiter.task) {
			atomic_long_add(-LDSEM_WAIT_BIAS, &sem->count);
			sem->wait_readers--;
			list_del(&waiter.list);
			raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
			put_task_struct(waiter.task);
			return 0;
		}
		raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	}
	return 1;
}

int down_write_failed(struct ld_semaphore *sem, long count, long timeout)
{
	struct ldsem_waiter waiter;
	long adjust = -LDSEM_ACTIVE_BIAS;
	unsigned long flags;
	bool locked = false;

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	do {
		if (ldsem_cmpxchg(&count, count + adjust, sem))
			break;
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
			raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
			return 1;
		}
	} while (1);

	list_add_tail(&waiter.list, &sem->write_wait);
	waiter.task = current;

	set_current_state(TASK_UNINTERRUPTIBLE);
	for (;;) {
		if (!timeout)
			break;
		raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irqsave(&sem->wait_lock, flags);
		set_current_state(TASK_UNINTERRUPTIBLE);
		locked = writer_trylock(sem);
		if (locked)
			break;
	}

	if (!locked)
		atomic_long_add(-LDSEM_WAIT_BIAS, &sem->count);
	list_del(&waiter.list);

	// Readers that stood back for this writer must not stay asleep when it
	// gives up and no other writer waits.
	if (!locked && list_empty(&sem->write_wait))
		__ldsem_wake_readers(sem);

	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	__set_current_state(TASK_RUNNING);
	return locked;
}

} // namespace

extern "C" {

void __init_ldsem(struct ld_semaphore *sem, const char *name, void *key)
{
	atomic_long_set(&sem->count, LDSEM_UNLOCKED);
	sem->wait_readers = 0;
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->read_wait);
	INIT_LIST_HEAD(&sem->write_wait);
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
	long count = ldsem_atomic_update(LDSEM_READ_BIAS, sem);
	if (count <= 0)
		return down_read_failed(sem, count, timeout);
	return 1;
}

int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while (count >= 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
			return 1;
	}
	return 0;
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
	long count = ldsem_atomic_update(LDSEM_WRITE_BIAS, sem);
	if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS)
		return down_write_failed(sem, count, timeout);
	return 1;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while ((count & LDSEM_ACTIVE_MASK) == 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem))
			return 1;
	}
	return 0;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
	long count = ldsem_atomic_update(-LDSEM_READ_BIAS, sem);
	if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
		ldsem_wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem)
{
	long count = ldsem_atomic_update(-LDSEM_WRITE_BIAS, sem);
	if (count < 0)
		ldsem_wake(sem);
}

} // extern "C"
