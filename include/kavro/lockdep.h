/*
 * Checked lock rules. A function that may only run with a lock held says
 * so with lockdep_assert_held(&lock) rather than in a comment, and a build
 * with lock debugging (KAVRO_DEBUG_LOCKS defined: the host tests, or
 * `make DEBUG_LOCKS=1`) warns at the assertion when a caller forgot it.
 *
 * There is no dependency tracker behind these: each check reads the lock's
 * own state. A lock that records its owner (mutex, the writer of a
 * reader-writer semaphore, rt_mutex) must be held by the current task; a
 * spinlock or rwlock records none, so for those "held" means taken by
 * someone, which still catches the caller that never took it.
 *
 * In the shipped image the assertions compile to nothing, but the argument
 * is still type-checked, so an assertion cannot rot into naming a field
 * that is not a lock.
 */
#pragma once

#include <kavro/bug.h>
#include <kavro/debug_locks.h>
#include <kavro/spinlock_types.h>

struct mutex;
struct ww_mutex;
struct rw_semaphore;
struct rt_mutex_base;
struct rt_mutex;

/* What each kind of lock can say about itself; see kernel/locking/lock_held.cpp. */
namespace lock_held {
bool held(const raw_spinlock_t *lock);
bool held(const spinlock_t *lock);
bool held(const rwlock_t *lock);
bool held(const struct mutex *lock);
bool held(const struct ww_mutex *lock);
bool held(const struct rw_semaphore *sem);
bool held(const struct rt_mutex_base *lock);
bool held(const struct rt_mutex *lock);

bool held_read(const rwlock_t *lock);
bool held_read(const struct rw_semaphore *sem);
bool held_write(const rwlock_t *lock);
bool held_write(const struct rw_semaphore *sem);
} // namespace lock_held

extern "C" {
/* The caller holds the CPU-hotplug read lock (cpus_read_lock). */
void lockdep_assert_cpus_held(void);
}

/* For such rules: lockdep_assert(lockdep_is_held(&a) || lockdep_is_held(&b)). */
#define lockdep_is_held(lock) lock_held::held(lock)

#ifdef KAVRO_DEBUG_LOCKS
#define __lockdep_check(cond, what)                                            \
	do {                                                                   \
		WARN(READ_ONCE(debug_locks) && !(cond), "lock rule broken: %s\n", \
		     what);                                                    \
	} while (0)
#else
#define __lockdep_check(cond, what)                                            \
	do {                                                                   \
		(void)sizeof(!(cond));                                         \
	} while (0)
#endif

/* A rule the forms below do not express, e.g. one of two locks held. */
#define lockdep_assert(cond) __lockdep_check(cond, #cond)
/* Held (for a reader-writer lock: read or write). */
#define lockdep_assert_held(lock) __lockdep_check(lock_held::held(lock), #lock " not held")
/* Held for writing (by the current task where the lock records it). */
#define lockdep_assert_held_write(lock)                                        \
	__lockdep_check(lock_held::held_write(lock), #lock " not held for writing")
/* Held for reading by someone. */
#define lockdep_assert_held_read(lock)                                         \
	__lockdep_check(lock_held::held_read(lock), #lock " not held for reading")
