/*
 * Priority-inheriting rt_mutex: while a task waits, the owner runs with at
 * least the waiter's priority, along whole chains of tasks each blocked on
 * a lock held by the next. Waiters are kept in priority order, so the lock
 * goes to the most important waiter.
 */
#pragma once

#include <kavro/rbtree_types.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct rt_mutex_base {
	raw_spinlock_t wait_lock;
	/* Most important first: the leftmost node is the top waiter. */
	struct rb_root_cached waiters;
	struct task_struct *owner; /* bit 0: has waiters */
};

struct rt_mutex {
	struct rt_mutex_base rtmutex;
};

struct rt_waiter_node {
	struct rb_node entry;
	int prio;
	u64 deadline;
};

struct rt_mutex_waiter {
	struct rt_waiter_node tree;
	struct rt_waiter_node pi_tree;
	struct task_struct *task;
	struct rt_mutex_base *lock;
	unsigned int wake_state;
	struct ww_acquire_ctx *ww_ctx;
};

#define RT_MUTEX_HAS_WAITERS 1UL

#define __RT_MUTEX_BASE_INITIALIZER(name)                                      \
	{__RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), {{nullptr}, nullptr}, nullptr}
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = {__RT_MUTEX_BASE_INITIALIZER(name.rtmutex)}

enum rtmutex_chainwalk {
	RT_MUTEX_MIN_CHAINWALK = 0,
	RT_MUTEX_FULL_CHAINWALK = 1,
};

struct lock_class_key;
struct hrtimer_sleeper;

extern "C" {
extern int max_lock_depth;

void rt_mutex_base_init(struct rt_mutex_base *rtb);
void __rt_mutex_init(struct rt_mutex *lock, const char *name, struct lock_class_key *key);
void rt_mutex_lock(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_killable(struct rt_mutex *lock);
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);
void rt_mutex_adjust_pi(struct task_struct *task);

void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter);
void rt_mutex_init_proxy_locked(struct rt_mutex_base *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex_base *lock);
int __rt_mutex_start_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
				struct task_struct *task);
int rt_mutex_start_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
			      struct task_struct *task);
}

static inline struct task_struct *rt_mutex_owner(struct rt_mutex_base *lock)
{
	unsigned long owner = (unsigned long)READ_ONCE(lock->owner);
	return (struct task_struct *)(owner & ~RT_MUTEX_HAS_WAITERS);
}

static inline bool rt_mutex_base_is_locked(struct rt_mutex_base *lock)
{
	return READ_ONCE(lock->owner) != nullptr;
}

static inline void rt_mutex_init(struct rt_mutex *lock)
{
	__rt_mutex_init(lock, nullptr, nullptr);
}

/* Scoped form (see <kavro/lock_guard.h>). */
using RtMutexGuard = LockGuard<
	lock_guard_detail::Simple<struct rt_mutex, rt_mutex_lock, rt_mutex_unlock, rt_mutex_trylock>>;
