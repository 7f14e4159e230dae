/*
 * What each lock kind can tell about whether it is held, for the lock-rule
 * assertions of <kavro/lockdep.h>. Out of line so the assertion header needs
 * only forward declarations and can be included anywhere.
 *
 * The reads are racy by nature: a lock held by the asking context cannot
 * change hands under it, which is the only case where the answer matters.
 */
#include <kavro/lockdep.h>
#include <kavro/mutex.h>
#include <kavro/rtmutex.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/ww_mutex.h>

namespace lock_held {

bool held(const raw_spinlock_t *lock)
{
	return atomic_read(&lock->raw_lock.val) != 0;
}

bool held(const spinlock_t *lock)
{
	return held(&lock->rlock);
}

bool held_write(const rwlock_t *lock)
{
	return READ_ONCE(lock->raw_lock.wlocked) == _QW_LOCKED;
}

/* Readers still trying to get in count too; they have not returned yet, so no caller is one. */
bool held_read(const rwlock_t *lock)
{
	return (u32)atomic_read(&lock->raw_lock.cnts) >> _QR_SHIFT != 0;
}

bool held(const rwlock_t *lock)
{
	return held_write(lock) || held_read(lock);
}

/* A mutex records its owner, so "held" is "held by the current task". */
bool held(const struct mutex *lock)
{
	unsigned long owner = (unsigned long)atomic_long_read(&lock->owner);
	return (struct task_struct *)(owner & ~MUTEX_FLAGS) == current;
}

bool held(const struct ww_mutex *lock)
{
	return held(&lock->base);
}

/* The writer is recorded exactly; readers only as "some reader". */
bool held_write(const struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
	return (count & RWSEM_WRITER_LOCKED) &&
	       (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK) == current;
}

bool held_read(const struct rw_semaphore *sem)
{
	unsigned long count = (unsigned long)atomic_long_read(&sem->count);
	return (count & RWSEM_READER_MASK & ~RWSEM_FLAG_READFAIL) != 0;
}

bool held(const struct rw_semaphore *sem)
{
	return held_write(sem) || held_read(sem);
}

bool held(const struct rt_mutex_base *lock)
{
	unsigned long owner = (unsigned long)READ_ONCE(lock->owner);
	return (struct task_struct *)(owner & ~1UL) == current;
}

bool held(const struct rt_mutex *lock)
{
	return held(&lock->rtmutex);
}

} // namespace lock_held
