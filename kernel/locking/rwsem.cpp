/*
 * Reader-writer semaphores.
 *
 * Waiters queue in arrival order. Writers may first spin while the owner
 * runs; readers may steal the lock while no writer holds it and nobody has
 * been promised it; a waiter that has waited longer than one jiffy may
 * force a hand-off. A wake-up whose first waiter is a reader grants every
 * queued reader (up to 256) at once, even those behind writers.
 *
 * wait_lock is always taken with interrupts disabled.
 */
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/sched/clock.h>
#include <kavro/spinlock.h>

#include "lock_events.h"
#include "lock_list.h"

enum rwsem_waiter_type {
	RWSEM_WAITING_FOR_WRITE = 0,
	RWSEM_WAITING_FOR_READ = 1,
};

struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	enum rwsem_waiter_type type;
	unsigned long timeout;
	bool handoff_set;
};

enum rwsem_wake_type {
	RWSEM_WAKE_ANY = 0,
	RWSEM_WAKE_READERS = 1,
	RWSEM_WAKE_READ_OWNED = 2,
};

enum owner_state {
	OWNER_NULL = 1,
	OWNER_WRITER = 2,
	OWNER_READER = 4,
	OWNER_NONSPINNABLE = 8,
};
#define OWNER_SPINNABLE (OWNER_NULL | OWNER_WRITER | OWNER_READER)

#define MAX_READERS_WAKEUP 0x100

static inline long count_read(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->count);
}

static inline long count_add_return_acquire(struct rw_semaphore *sem, long v)
{
	return __atomic_add_fetch(&sem->count.counter, v, __ATOMIC_ACQUIRE);
}

static inline long count_fetch_add(struct rw_semaphore *sem, long v, int order)
{
	return __atomic_fetch_add(&sem->count.counter, v, order);
}

static inline bool count_cmpxchg(struct rw_semaphore *sem, long *old, long n, int order)
{
	return __atomic_compare_exchange_n(&sem->count.counter, old, n, false, order,
					   __ATOMIC_RELAXED);
}

static inline void rwsem_set_owner(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, (long)current);
}

static inline void rwsem_clear_owner(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, 0);
}

static inline void __rwsem_set_reader_owned(struct rw_semaphore *sem, struct task_struct *owner)
{
	unsigned long val = (unsigned long)owner | RWSEM_READER_OWNED |
			    ((unsigned long)atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE);
	atomic_long_set(&sem->owner, (long)val);
}

static inline void rwsem_set_reader_owned(struct rw_semaphore *sem)
{
	__rwsem_set_reader_owned(sem, current);
}

static inline bool is_rwsem_reader_owned(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->owner) & RWSEM_READER_OWNED;
}

/* Mark a reader-owned lock so writers stop spinning on it. */
static inline void rwsem_set_nonspinnable(struct rw_semaphore *sem)
{
	long owner = atomic_long_read(&sem->owner);
	do {
		if (!(owner & RWSEM_READER_OWNED))
			break;
		if (owner & RWSEM_NONSPINNABLE)
			break;
	} while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | RWSEM_NONSPINNABLE));
}

static inline void clear_nonspinnable(struct rw_semaphore *sem)
{
	if (unlikely(atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE))
		__atomic_fetch_and(&sem->owner.counter, ~(long)RWSEM_NONSPINNABLE, __ATOMIC_RELAXED);
}

static inline struct task_struct *rwsem_owner_flags(struct rw_semaphore *sem, unsigned long *pflags)
{
	unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
	*pflags = owner & RWSEM_OWNER_FLAGS_MASK;
	return (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK);
}

static bool readfail_warned;

static inline bool rwsem_read_trylock(struct rw_semaphore *sem, long *cntp)
{
	*cntp = count_add_return_acquire(sem, (long)RWSEM_READER_BIAS);
	if (unlikely(*cntp < 0)) {
		/* The reader count overflowed into the sign bit. */
		readfail_warned = true;
		rwsem_set_nonspinnable(sem);
	}
	if (!(*cntp & (long)RWSEM_READ_FAILED_MASK)) {
		rwsem_set_reader_owned(sem);
		return true;
	}
	return false;
}

static inline bool rwsem_write_trylock(struct rw_semaphore *sem)
{
	long tmp = 0;
	if (count_cmpxchg(sem, &tmp, (long)RWSEM_WRITER_LOCKED, __ATOMIC_ACQUIRE)) {
		rwsem_set_owner(sem);
		return true;
	}
	return false;
}

extern "C" void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	atomic_long_set(&sem->count, 0);
	atomic_long_set(&sem->owner, 0);
	osq_lock_init(&sem->osq);
	raw_spin_lock_init(&sem->wait_lock);
	lk_list_init(&sem->wait_list);
}

#define rwsem_first_waiter(sem) lk_first_entry(&(sem)->wait_list, struct rwsem_waiter, list)

static inline void rwsem_add_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	lk_list_add_tail(&waiter->list, &sem->wait_list);
}

/* Returns true when the wait list still has entries. */
static inline bool rwsem_del_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	lk_list_del(&waiter->list);
	if (likely(!lk_list_empty(&sem->wait_list)))
		return true;
	__atomic_fetch_and(&sem->count.counter, ~(long)(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS),
			   __ATOMIC_RELAXED);
	return false;
}

/*
 * Wake up waiters (list not empty). A writer first in line is only woken
 * (it takes the lock itself); readers are granted here, all shares counted
 * before any of them runs.
 */
static void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type,
			    struct wake_q_head *wake_q)
{
	struct rwsem_waiter *waiter;
	struct list_head wlist;
	long oldcount, woken = 0, adjustment = 0;

	lockdep_assert_held(&sem->wait_lock);
	waiter = rwsem_first_waiter(sem);

	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		if (wake_type == RWSEM_WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}

	if (unlikely(count_read(sem) < 0))
		return;

	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		struct task_struct *owner;

		adjustment = (long)RWSEM_READER_BIAS;
		oldcount = count_fetch_add(sem, adjustment, __ATOMIC_SEQ_CST);
		if (unlikely(oldcount & (long)RWSEM_WRITER_MASK)) {
			/* A writer got in first; a starved first reader asks for hand-off. */
			if (time_after(jiffies, waiter->timeout)) {
				if (!(oldcount & (long)RWSEM_FLAG_HANDOFF)) {
					adjustment -= (long)RWSEM_FLAG_HANDOFF;
				}
				waiter->handoff_set = true;
			}
			count_fetch_add(sem, -adjustment, __ATOMIC_SEQ_CST);
			return;
		}
		owner = waiter->task;
		__rwsem_set_reader_owned(sem, owner);
	}

	lk_list_init(&wlist);
	struct list_head *pos = sem->wait_list.next;
	while (pos != &sem->wait_list) {
		struct list_head *nxt = pos->next;
		waiter = lk_entry(pos, struct rwsem_waiter, list);
		if (waiter->type == RWSEM_WAITING_FOR_READ) {
			woken++;
			lk_list_del(&waiter->list);
			lk_list_add_tail(&waiter->list, &wlist);
			if (woken >= MAX_READERS_WAKEUP)
				break;
		}
		pos = nxt;
	}

	adjustment = woken * (long)RWSEM_READER_BIAS - adjustment;
	oldcount = count_read(sem);
	if (lk_list_empty(&sem->wait_list)) {
		adjustment -= (long)RWSEM_FLAG_WAITERS;
		if (oldcount & (long)RWSEM_FLAG_HANDOFF)
			adjustment -= (long)RWSEM_FLAG_HANDOFF;
	} else if (woken) {
		if (oldcount & (long)RWSEM_FLAG_HANDOFF)
			adjustment -= (long)RWSEM_FLAG_HANDOFF;
	}
	if (adjustment)
		count_fetch_add(sem, adjustment, __ATOMIC_SEQ_CST);

	pos = wlist.next;
	while (pos != &wlist) {
		struct list_head *nxt = pos->next;
		struct task_struct *tsk;

		waiter = lk_entry(pos, struct rwsem_waiter, list);
		tsk = get_task_struct(waiter->task);
		/* The reader may return (and its waiter vanish) once task is NULL. */
		__atomic_store_n(&waiter->task, (struct task_struct *)nullptr, __ATOMIC_RELEASE);
		wake_q_add_safe(wake_q, tsk);
		pos = nxt;
	}
}

/* Wake whoever may now be eligible after the lock changed under us. */
static inline bool rwsem_cond_wake_waiter(struct rw_semaphore *sem, long count,
					  struct wake_q_head *wake_q)
{
	enum rwsem_wake_type wake_type;

	if (count & (long)RWSEM_WRITER_MASK)
		return false;
	if (count & (long)RWSEM_READER_MASK) {
		wake_type = RWSEM_WAKE_READERS;
	} else {
		wake_type = RWSEM_WAKE_ANY;
		clear_nonspinnable(sem);
	}
	rwsem_mark_wake(sem, wake_type, wake_q);
	return !wake_q_empty(wake_q);
}

/* Remove an interrupted waiter and re-examine the rest. */
static void rwsem_del_wake_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter,
				  struct wake_q_head *wake_q)
{
	lockdep_assert_held(&sem->wait_lock);
	bool first = rwsem_first_waiter(sem) == waiter;

	if (rwsem_del_waiter(sem, waiter) && first)
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
}

/* Write trylock for the queued writer `waiter`. */
static bool rwsem_try_write_lock(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	lockdep_assert_held(&sem->wait_lock);
	struct rwsem_waiter *first = rwsem_first_waiter(sem);
	long count, n;

	count = count_read(sem);
	do {
		bool has_handoff = count & (long)RWSEM_FLAG_HANDOFF;

		if (has_handoff) {
			if (first->handoff_set && first != waiter)
				return false;
		}

		n = count;
		if (count & (long)RWSEM_LOCK_MASK) {
			if (has_handoff ||
			    (!rt_or_dl_task(waiter->task) && !time_after(jiffies, waiter->timeout)))
				return false;
			n |= (long)RWSEM_FLAG_HANDOFF;
		} else {
			n |= (long)RWSEM_WRITER_LOCKED;
			n &= ~(long)RWSEM_FLAG_HANDOFF;
			if (lk_list_is_first(&waiter->list, &sem->wait_list) &&
			    waiter->list.next == &sem->wait_list)
				n &= ~(long)RWSEM_FLAG_WAITERS;
		}
	} while (!count_cmpxchg(sem, &count, n, __ATOMIC_ACQUIRE));

	if (n & (long)RWSEM_FLAG_HANDOFF) {
		first->handoff_set = true;
		return false;
	}

	/* Granted: the waiter leaves the list (the count already says so). */
	lk_list_del(&waiter->list);
	rwsem_set_owner(sem);
	return true;
}

/* Optimistic spinning of writers. */

static inline bool owner_on_cpu(struct task_struct *owner)
{
	return READ_ONCE(owner->on_cpu) && !pv_ops_lock.vcpu_is_preempted(0);
}

static inline bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
	long count = count_read(sem);

	while (!(count & (long)(RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
		if (count_cmpxchg(sem, &count, count | (long)RWSEM_WRITER_LOCKED, __ATOMIC_ACQUIRE)) {
			rwsem_set_owner(sem);
			return true;
		}
	}
	return false;
}

static inline bool rwsem_can_spin_on_owner(struct rw_semaphore *sem)
{
	struct task_struct *owner;
	unsigned long flags;

	if (need_resched())
		return false;
	owner = rwsem_owner_flags(sem, &flags);
	if (flags & RWSEM_NONSPINNABLE)
		return false;
	if (owner && !(flags & RWSEM_READER_OWNED))
		return owner_on_cpu(owner);
	return true;
}

static inline enum owner_state rwsem_owner_state(struct task_struct *owner, unsigned long flags)
{
	if (flags & RWSEM_NONSPINNABLE)
		return OWNER_NONSPINNABLE;
	if (flags & RWSEM_READER_OWNED)
		return OWNER_READER;
	return owner ? OWNER_WRITER : OWNER_NULL;
}

static enum owner_state rwsem_spin_on_owner(struct rw_semaphore *sem)
{
	struct task_struct *new_owner, *owner;
	unsigned long flags, new_flags;
	enum owner_state state;

	owner = rwsem_owner_flags(sem, &flags);
	state = rwsem_owner_state(owner, flags);
	if (state != OWNER_WRITER)
		return state;

	for (;;) {
		new_owner = rwsem_owner_flags(sem, &new_flags);
		if (new_owner != owner || new_flags != flags) {
			state = rwsem_owner_state(new_owner, new_flags);
			break;
		}
		if (need_resched() || !owner_on_cpu(owner)) {
			state = OWNER_NONSPINNABLE;
			break;
		}
		cpu_relax();
	}
	return state;
}

static bool rwsem_optimistic_spin(struct rw_semaphore *sem)
{
	bool taken = false;
	int prev_owner_state = OWNER_NULL;
	int loop = 0;
	u64 rspin_threshold = 0;

	if (!osq_lock(&sem->osq))
		return false;

	for (;;) {
		enum owner_state owner_state = rwsem_spin_on_owner(sem);
		if (!(owner_state & OWNER_SPINNABLE))
			break;

		taken = rwsem_try_write_lock_unqueued(sem);
		if (taken)
			break;

		if (owner_state == OWNER_READER) {
			if (prev_owner_state != OWNER_READER) {
				if (atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE)
					break;
				long readers = count_read(sem) >> RWSEM_READER_SHIFT;
				if (readers > 30)
					readers = 30;
				rspin_threshold = local_clock() + (u64)(20 + readers) * 1000 / 2;
				loop = 0;
			} else if (!(++loop & 0xf) && local_clock() > rspin_threshold) {
				rwsem_set_nonspinnable(sem);
				break;
			}
		}

		if (owner_state != OWNER_WRITER) {
			if (need_resched())
				break;
			if (rt_or_dl_task(current) && prev_owner_state != OWNER_WRITER)
				break;
		}
		prev_owner_state = owner_state;
		cpu_relax();
	}
	osq_unlock(&sem->osq);
	return taken;
}

/* Read slow path, entered with our reader share already added. */
static struct rw_semaphore *rwsem_down_read_slowpath(struct rw_semaphore *sem, long count,
						     unsigned int state)
{
	long adjustment = -(long)RWSEM_READER_BIAS;
	long rcnt = count >> RWSEM_READER_SHIFT;
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	/* Very likely reader-owned already: no point stealing. */
	if ((atomic_long_read(&sem->owner) & RWSEM_READER_OWNED) && rcnt > 1 &&
	    !(count & (long)RWSEM_WRITER_LOCKED))
		goto queue;

	/* Reader lock stealing. */
	if (!(count & (long)(RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
		rwsem_set_reader_owned(sem);
		if (rcnt == 1 && (count & (long)RWSEM_FLAG_WAITERS)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (!lk_list_empty(&sem->wait_list))
				rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
		}
		return sem;
	}

queue:
	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_READ;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	if (lk_list_empty(&sem->wait_list)) {
		/* Nobody queued and no writer: our share stands. */
		if (!(count_read(sem) & (long)RWSEM_WRITER_MASK)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem);
			return sem;
		}
		adjustment += (long)RWSEM_FLAG_WAITERS;
	}
	rwsem_add_waiter(sem, &waiter);

	count = count_fetch_add(sem, adjustment, __ATOMIC_SEQ_CST) + adjustment;
	rwsem_cond_wake_waiter(sem, count, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);

	if (!wake_q_empty(&wake_q))
		wake_up_q(&wake_q);

	trace_contention_begin(sem, LCB_F_READ);

	for (;;) {
		set_current_state(state);
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		if (signal_pending_state(state, current)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (waiter.task)
				goto out_nolock;
			raw_spin_unlock_irq(&sem->wait_lock);
			break;
		}
		schedule_preempt_disabled();
	}

	__set_current_state(TASK_RUNNING);
	trace_contention_end(sem, 0);
	return sem;

out_nolock: {
	DEFINE_WAKE_Q(wq2);
	rwsem_del_wake_waiter(sem, &waiter, &wq2);
	raw_spin_unlock_irq(&sem->wait_lock);
	wake_up_q(&wq2);
}
	__set_current_state(TASK_RUNNING);
	trace_contention_end(sem, -EINTR);
	return (struct rw_semaphore *)ERR_PTR(-EINTR);
}

static struct rw_semaphore *rwsem_down_write_slowpath(struct rw_semaphore *sem, unsigned int state)
{
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	if (rwsem_can_spin_on_owner(sem) && rwsem_optimistic_spin(sem))
		return sem;

	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	rwsem_add_waiter(sem, &waiter);

	if (rwsem_first_waiter(sem) != &waiter) {
		rwsem_cond_wake_waiter(sem, count_read(sem), &wake_q);
		if (!wake_q_empty(&wake_q)) {
			/* Keep the wait_lock hold short when many readers are woken. */
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
			wake_q_init(&wake_q);
			raw_spin_lock_irq(&sem->wait_lock);
		}
	} else {
		__atomic_fetch_or(&sem->count.counter, (long)RWSEM_FLAG_WAITERS, __ATOMIC_SEQ_CST);
	}

	set_current_state(state);
	trace_contention_begin(sem, LCB_F_WRITE);

	for (;;) {
		if (rwsem_try_write_lock(sem, &waiter))
			break;

		raw_spin_unlock_irq(&sem->wait_lock);

		if (signal_pending_state(state, current))
			goto out_nolock;

		if (waiter.handoff_set) {
			/* Promised the lock: wait for the owner by spinning, not sleeping. */
			enum owner_state owner_state;
			preempt_disable();
			owner_state = rwsem_spin_on_owner(sem);
			preempt_enable();
			if (owner_state == OWNER_NULL)
				goto trylock_again;
		}

		schedule_preempt_disabled();
		set_current_state(state);
trylock_again:
		raw_spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	raw_spin_unlock_irq(&sem->wait_lock);
	trace_contention_end(sem, 0);
	return sem;

out_nolock:
	__set_current_state(TASK_RUNNING);
	raw_spin_lock_irq(&sem->wait_lock);
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	wake_up_q(&wake_q);
	trace_contention_end(sem, -EINTR);
	return (struct rw_semaphore *)ERR_PTR(-EINTR);
}

static void rwsem_wake(struct rw_semaphore *sem)
{
	unsigned long flags;
	DEFINE_WAKE_Q(wake_q);

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!lk_list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

static void rwsem_downgrade_wake(struct rw_semaphore *sem)
{
	unsigned long flags;
	DEFINE_WAKE_Q(wake_q);

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!lk_list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

static inline int __down_read_common(struct rw_semaphore *sem, unsigned int state)
{
	int ret = 0;
	long count;

	preempt_disable();
	if (!rwsem_read_trylock(sem, &count)) {
		if (IS_ERR(rwsem_down_read_slowpath(sem, count, state)))
			ret = -EINTR;
	}
	preempt_enable();
	return ret;
}

static inline int __down_write_common(struct rw_semaphore *sem, unsigned int state)
{
	int ret = 0;

	preempt_disable();
	if (unlikely(!rwsem_write_trylock(sem))) {
		if (IS_ERR(rwsem_down_write_slowpath(sem, state)))
			ret = -EINTR;
	}
	preempt_enable();
	return ret;
}

extern "C" {

void down_read(struct rw_semaphore *sem)
{
	might_resched();
	(void)__down_read_common(sem, TASK_UNINTERRUPTIBLE);
}

int down_read_interruptible(struct rw_semaphore *sem)
{
	might_resched();
	return __down_read_common(sem, TASK_INTERRUPTIBLE);
}

int down_read_killable(struct rw_semaphore *sem)
{
	might_resched();
	return __down_read_common(sem, TASK_KILLABLE);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	int ret = 0;
	long tmp;

	preempt_disable();
	tmp = count_read(sem);
	while (!(tmp & (long)RWSEM_READ_FAILED_MASK)) {
		if (count_cmpxchg(sem, &tmp, tmp + (long)RWSEM_READER_BIAS, __ATOMIC_ACQUIRE)) {
			rwsem_set_reader_owned(sem);
			ret = 1;
			break;
		}
	}
	preempt_enable();
	return ret;
}

void down_write(struct rw_semaphore *sem)
{
	might_resched();
	(void)__down_write_common(sem, TASK_UNINTERRUPTIBLE);
}

int down_write_killable(struct rw_semaphore *sem)
{
	might_resched();
	return __down_write_common(sem, TASK_KILLABLE);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	int ret;

	preempt_disable();
	ret = rwsem_write_trylock(sem);
	preempt_enable();
	return ret;
}

void up_read(struct rw_semaphore *sem)
{
	long tmp;

	preempt_disable();
	tmp = count_fetch_add(sem, -(long)RWSEM_READER_BIAS, __ATOMIC_RELEASE) -
	      (long)RWSEM_READER_BIAS;
	if (unlikely((tmp & (long)(RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == (long)RWSEM_FLAG_WAITERS)) {
		clear_nonspinnable(sem);
		rwsem_wake(sem);
	}
	preempt_enable();
}

void up_write(struct rw_semaphore *sem)
{
	long tmp;

	preempt_disable();
	rwsem_clear_owner(sem);
	tmp = count_fetch_add(sem, -(long)RWSEM_WRITER_LOCKED, __ATOMIC_RELEASE);
	if (unlikely(tmp & (long)RWSEM_FLAG_WAITERS))
		rwsem_wake(sem);
	preempt_enable();
}

void downgrade_write(struct rw_semaphore *sem)
{
	long tmp;

	preempt_disable();
	tmp = count_fetch_add(sem, -(long)RWSEM_WRITER_LOCKED + (long)RWSEM_READER_BIAS,
			      __ATOMIC_RELEASE);
	rwsem_set_reader_owned(sem);
	if (tmp & (long)RWSEM_FLAG_WAITERS)
		rwsem_downgrade_wake(sem);
	preempt_enable();
}

} // extern "C"
