/*
 * Per-CPU reader-writer semaphores: the slow paths.
 *
 * Barrier pairing: a slow-path reader increments its counter, issues a
 * full barrier and then reads `block`; the writer exchanges `block` (a
 * full barrier) and then sums the counters. Either the reader sees the
 * block and backs out, or the writer's sum sees the reader. A releasing
 * reader's decrement follows a full barrier and is matched by the
 * barrier after the writer's final sum.
 *
 * Blocked readers and writers wait FIFO on `waiters`; the wake function
 * takes the lock on each waiter's behalf, so one release admits either
 * one writer or every reader up to the first writer in the queue.
 */
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/percpu-rwsem.h>
#include <kavro/rcu_sync.h>
#include <kavro/sched.h>
#include <kavro/percpu.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/wait.h>

#include "lock_events.h"

/*
 * The counters are an array indexed by CPU number until the per-CPU
 * allocator exists; the layout the readers see (one int per CPU, read
 * and written only by that CPU's readers) is the same.
 */
static unsigned int percpu_rwsem_nr_cpus(void)
{
	return nr_cpu_ids;
}

static bool __percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	__percpu_read_count_add(sem, 1);

	/* Orders the increment before the `block` read; pairs with the writer's exchange. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	if (likely(!atomic_read_acquire(&sem->block)))
		return true;

	__percpu_read_count_add(sem, -1);
	/* Let the writer re-evaluate the counters. */
	rcuwait_wake_up(&sem->writer);
	return false;
}

static inline bool __percpu_down_write_trylock(struct percpu_rw_semaphore *sem)
{
	if (atomic_read(&sem->block))
		return false;
	/* The exchange is the full barrier that pairs with the reader's. */
	return atomic_xchg(&sem->block, 1) == 0;
}

static bool __percpu_rwsem_trylock(struct percpu_rw_semaphore *sem, bool reader)
{
	if (reader) {
		bool ret;

		preempt_disable();
		ret = __percpu_down_read_trylock(sem);
		preempt_enable();
		return ret;
	}
	return __percpu_down_write_trylock(sem);
}

/*
 * Called for each queued waiter, in order, by the releasing writer's
 * wake-up with key = the semaphore. Returning 1 stops the walk.
 */
static int percpu_rwsem_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags,
				      void *key)
{
	bool reader = wq_entry->flags & WQ_FLAG_CUSTOM;
	struct percpu_rw_semaphore *sem = (struct percpu_rw_semaphore *)key;
	struct task_struct *p;

	/* Concurrent against the waiter's own attempt; someone else took it. */
	if (!__percpu_rwsem_trylock(sem, reader))
		return 1;

	p = get_task_struct((struct task_struct *)wq_entry->private_);
	list_del_init(&wq_entry->entry);
	/* Once cleared the waiter may return and its entry vanish from its stack. */
	__atomic_store_n(&wq_entry->private_, (void *)nullptr, __ATOMIC_RELEASE);
	wake_up_process(p);
	put_task_struct(p);

	return !reader; /* a writer stops the walk */
}

static void percpu_rwsem_wait(struct percpu_rw_semaphore *sem, bool reader)
{
	struct wait_queue_entry wq_entry;
	bool wait;

	init_waitqueue_entry(&wq_entry, current);
	wq_entry.func = percpu_rwsem_wake_function;

	spin_lock_irq(&sem->waiters.lock);
	/* Try once more under the lock, so no wake-up can slip between the try and the queueing. */
	wait = !__percpu_rwsem_trylock(sem, reader);
	if (wait) {
		wq_entry.flags |= WQ_FLAG_EXCLUSIVE | (reader ? WQ_FLAG_CUSTOM : 0);
		__add_wait_queue_entry_tail(&sem->waiters, &wq_entry);
	}
	spin_unlock_irq(&sem->waiters.lock);

	while (wait) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&wq_entry.private_, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

static bool readers_active_check(struct percpu_rw_semaphore *sem)
{
	int sum = 0;

	for (unsigned int cpu = 0; cpu < percpu_rwsem_nr_cpus(); cpu++)
		sum += __atomic_load_n(per_cpu_ptr(sem->read_count, cpu), __ATOMIC_RELAXED);
	if (sum)
		return false;

	/* Pairs with the full barrier before a slow-path reader's decrement. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return true;
}

extern "C" {

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	sem->read_count = alloc_percpu(int);
	if (unlikely(!sem->read_count))
		return -ENOMEM;

	rcu_sync_init(&sem->rss);
	rcuwait_init(&sem->writer);
	init_waitqueue_head(&sem->waiters);
	atomic_set(&sem->block, 0);
	return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
	/* Never initialised, or already freed. */
	if (!sem->read_count)
		return;

	rcu_sync_dtor(&sem->rss);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_)
{
	if (__percpu_down_read_trylock(sem))
		return true;

	if (try_)
		return false;

	trace_contention_begin(sem, LCB_F_PERCPU | LCB_F_READ);
	preempt_enable();
	percpu_rwsem_wait(sem, /* .reader = */ true);
	preempt_disable();
	trace_contention_end(sem, 0);

	return true;
}

void percpu_down_write(struct percpu_rw_semaphore *sem)
{
	bool contended = false;

	might_resched();

	/* Readers onto the slow path, and seen there for a grace period. */
	rcu_sync_enter(&sem->rss);

	/* Writers exclude each other through `block`; a waiter gets it set by its waker. */
	if (!__percpu_down_write_trylock(sem)) {
		trace_contention_begin(sem, LCB_F_PERCPU | LCB_F_WRITE);
		percpu_rwsem_wait(sem, /* .reader = */ false);
		contended = true;
	}

	/*
	 * New readers now fail their trylock; wait for the ones inside. A
	 * reader that backs out or leaves wakes us through `writer`.
	 */
	prepare_to_rcuwait(&sem->writer);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (readers_active_check(sem))
			break;
		schedule();
	}
	finish_rcuwait(&sem->writer);

	if (contended)
		trace_contention_end(sem, 0);
}

void percpu_up_write(struct percpu_rw_semaphore *sem)
{
	/* Everything the writer did is visible to whoever sees `block` clear. */
	atomic_set_release(&sem->block, 0);

	/* One writer, or the readers up to the first queued writer. */
	__wake_up(&sem->waiters, TASK_NORMAL, 1, sem);

	/* Readers go back to the fast path only after another grace period. */
	rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(struct percpu_rw_semaphore *sem)
{
	int sum = 0;

	for (unsigned int cpu = 0; cpu < percpu_rwsem_nr_cpus(); cpu++)
		sum += __atomic_load_n(per_cpu_ptr(sem->read_count, cpu), __ATOMIC_RELAXED);
	return sum && !atomic_read(&sem->block);
}

} // extern "C"
