/*
 * Per-CPU reader-writer semaphores, for locks read extremely often and
 * written rarely. While no writer is around, readers touch only their
 * CPU's counter with preemption disabled; a writer first forces readers
 * onto a slow path through an rcu_sync switch (a grace period), then
 * blocks new readers and waits for the counters to sum to zero.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/lock_guard.h>
#include <kavro/percpu-defs.h>
#include <kavro/preempt.h>
#include <kavro/rcu_sync.h>
#include <kavro/rcupdate.h>
#include <kavro/rcuwait.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/wait.h>

struct percpu_rw_semaphore {
	struct rcu_sync rss;
	/*
	 * Readers inside, per CPU. Individual counters may go negative (a
	 * reader can take the lock on one CPU and release it on another);
	 * only their sum means anything. Per-CPU memory.
	 */
	int *read_count;
	struct rcuwait writer;
	wait_queue_head_t waiters;
	atomic_t block;
};

struct lock_class_key;

extern "C" {
[[nodiscard]] int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name,
				      struct lock_class_key *key);
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);
bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);
bool percpu_is_read_locked(struct percpu_rw_semaphore *sem);
}

#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)

/* One per-CPU add: the fast path must not lock the bus. */
static __always_inline void __percpu_read_count_add(struct percpu_rw_semaphore *sem, int v)
{
	this_cpu_add(*sem->read_count, v);
}

static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
	might_resched();
	preempt_disable();
	/*
	 * Preemption stays off between the state test and the increment, so
	 * the writer's grace period cannot end between the two.
	 */
	if (likely(rcu_sync_is_idle(&sem->rss)))
		__percpu_read_count_add(sem, 1);
	else
		__percpu_down_read(sem, false);
	preempt_enable();
}

static inline bool percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	bool ret = true;

	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss)))
		__percpu_read_count_add(sem, 1);
	else
		ret = __percpu_down_read(sem, true);
	preempt_enable();
	return ret;
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss))) {
		__percpu_read_count_add(sem, -1);
	} else {
		/* Our decrement is visible before the writer re-sums. */
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		__percpu_read_count_add(sem, -1);
		rcuwait_wake_up(&sem->writer);
	}
	preempt_enable();
}

/* Scoped forms (see <kavro/lock_guard.h>). */
using PercpuReadSemGuard = LockGuard<lock_guard_detail::Simple<
	struct percpu_rw_semaphore, percpu_down_read, percpu_up_read, percpu_down_read_trylock>>;
using PercpuWriteSemGuard = LockGuard<lock_guard_detail::Simple<
	struct percpu_rw_semaphore, percpu_down_write, percpu_up_write>>;
