/*
 * Counting semaphores: a spinlock-protected count of units. `up` may be
 * called by any task and from interrupt context, and hands its unit
 * straight to the longest waiter when there is one.
 */
#pragma once

#include <kavro/spinlock.h>
#include <kavro/types.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n)                                       \
	{__RAW_SPIN_LOCK_UNLOCKED((name).lock), n, {&(name).wait_list, &(name).wait_list}}
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
	sem->wait_list.next = sem->wait_list.prev = &sem->wait_list;
}

extern "C" {
void down(struct semaphore *sem);
[[nodiscard]] int down_interruptible(struct semaphore *sem);
[[nodiscard]] int down_killable(struct semaphore *sem);
/* 0 when a unit was taken, 1 when none was available. */
[[nodiscard]] int down_trylock(struct semaphore *sem);
[[nodiscard]] int down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
}

/*
 * Scoped form for a semaphore used as a sleeping lock (see
 * <kavro/lock_guard.h>); down_trylock() answers the other way round, so
 * the guard offers no try_lock.
 */
using SemaphoreGuard = LockGuard<lock_guard_detail::Simple<struct semaphore, down, up>>;
