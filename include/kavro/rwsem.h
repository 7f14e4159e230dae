/*
 * Reader-writer semaphores: sleeping locks that many readers or one writer
 * may hold. One 64-bit count carries the writer bit, the reader count and
 * the waiter and hand-off flags, so uncontended acquisitions and releases
 * are single atomic operations.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/osq_lock.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct rw_semaphore {
	atomic_long_t count;
	atomic_long_t owner;
	struct optimistic_spin_queue osq;
	raw_spinlock_t wait_lock;
	struct list_head wait_list;
};

#define RWSEM_WRITER_LOCKED (1UL << 0)
#define RWSEM_FLAG_WAITERS (1UL << 1)
#define RWSEM_FLAG_HANDOFF (1UL << 2)
#define RWSEM_FLAG_READFAIL (1UL << 63)
#define RWSEM_READER_SHIFT 8
#define RWSEM_READER_BIAS (1UL << RWSEM_READER_SHIFT)
#define RWSEM_READER_MASK (~(RWSEM_READER_BIAS - 1))
#define RWSEM_WRITER_MASK RWSEM_WRITER_LOCKED
#define RWSEM_LOCK_MASK (RWSEM_WRITER_MASK | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK                                                 \
	(RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL)

/* Flags in the low bits of `owner`. */
#define RWSEM_READER_OWNED (1UL << 0)
#define RWSEM_NONSPINNABLE (1UL << 1)
#define RWSEM_OWNER_FLAGS_MASK (RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)

#define __RWSEM_INITIALIZER(name)                                              \
	{ATOMIC_LONG_INIT(0), ATOMIC_LONG_INIT(0), OSQ_LOCK_UNLOCKED,          \
	 __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), {&(name).wait_list, &(name).wait_list}}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

struct lock_class_key;

extern "C" {
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
void down_read(struct rw_semaphore *sem);
[[nodiscard]] int down_read_interruptible(struct rw_semaphore *sem);
[[nodiscard]] int down_read_killable(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
[[nodiscard]] int down_write_killable(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
}

#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)

static inline bool rwsem_is_locked(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->count) != 0;
}

static inline bool rwsem_is_contended(struct rw_semaphore *sem)
{
	return READ_ONCE(sem->wait_list.next) != &sem->wait_list;
}

/* Scoped forms (see <kavro/lock_guard.h>). */
using ReadSemGuard = LockGuard<
	lock_guard_detail::Simple<struct rw_semaphore, down_read, up_read, down_read_trylock>>;
using WriteSemGuard = LockGuard<
	lock_guard_detail::Simple<struct rw_semaphore, down_write, up_write, down_write_trylock>>;
