/*
 * Mutexes: sleeping locks with one owner. The owner word holds the owning
 * task pointer and three flag bits, so uncontended lock and unlock are one
 * compare-and-exchange each; contenders spin while the owner runs, then
 * queue and sleep, and a starved first waiter can demand a direct hand-off.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/osq_lock.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct task_struct;
struct ww_acquire_ctx;

struct mutex {
	atomic_long_t owner;
	raw_spinlock_t wait_lock;
	struct optimistic_spin_queue osq;
	struct list_head wait_list;
};

/* Flag bits in the low bits of `owner`. */
#define MUTEX_FLAG_WAITERS 0x01UL /* wait list not empty: unlock takes the slow path */
#define MUTEX_FLAG_HANDOFF 0x02UL /* first waiter wants the lock handed to it */
#define MUTEX_FLAG_PICKUP 0x04UL  /* handed to the task in the pointer part, not yet collected */
#define MUTEX_FLAGS 0x07UL

struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
	struct ww_acquire_ctx *ww_ctx;
};

#define __MUTEX_INITIALIZER(name)                                              \
	{ATOMIC_LONG_INIT(0), __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), OSQ_LOCK_UNLOCKED, \
	 {&(name).wait_list, &(name).wait_list}}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

struct lock_class_key;

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
void mutex_lock(struct mutex *lock);
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock);
[[nodiscard]] int mutex_lock_killable(struct mutex *lock);
void mutex_lock_io(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);
}

#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)

static inline bool mutex_is_locked(struct mutex *lock)
{
	return (atomic_long_read(&lock->owner) & ~MUTEX_FLAGS) != 0;
}

static inline struct task_struct *__mutex_owner(struct mutex *lock)
{
	return (struct task_struct *)(atomic_long_read(&lock->owner) & ~MUTEX_FLAGS);
}

/* Scoped form (see <kavro/lock_guard.h>). */
using MutexGuard =
	LockGuard<lock_guard_detail::Simple<struct mutex, mutex_lock, mutex_unlock, mutex_trylock>>;
