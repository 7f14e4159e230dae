/*
 * Priority-inheriting rt_mutex.
 *
 * Lock order: a lock's wait_lock, then a task's pi_lock. The chain walk
 * holds a task's pi_lock first and therefore only try-locks wait_lock; it
 * holds at most two such locks at once and re-validates everything it saw
 * after each step, since the chain may change between steps.
 */
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/printk.h>
#include <kavro/rbtree.h>
#include <kavro/rcupdate.h>
#include <kavro/rtmutex.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>

#include "lock_events.h"

extern "C" {
int max_lock_depth = 1024;
}

/* Waiter ordering. */

static inline int __waiter_prio(struct task_struct *task)
{
	int prio = task->prio;
	return rt_or_dl_prio(prio) ? prio : DEFAULT_PRIO;
}

static inline void waiter_update_prio(struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	waiter->tree.prio = __waiter_prio(task);
	waiter->tree.deadline = task->dl.deadline;
}

/* The pi_tree copy is made under the owner's pi_lock, which protects that tree. */
static inline void waiter_clone_prio(struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	waiter->pi_tree.prio = waiter->tree.prio;
	waiter->pi_tree.deadline = waiter->tree.deadline;
}

static inline bool rt_waiter_node_less(struct rt_waiter_node *left, struct rt_waiter_node *right)
{
	if (left->prio < right->prio)
		return true;
	if (dl_prio(left->prio))
		return (s64)(left->deadline - right->deadline) < 0;
	return false;
}

static inline bool rt_waiter_node_equal(struct rt_waiter_node *left, struct rt_waiter_node *right)
{
	if (left->prio != right->prio)
		return false;
	if (dl_prio(left->prio))
		return left->deadline == right->deadline;
	return true;
}

static inline bool node_queued(struct rt_waiter_node *n)
{
	return !RB_EMPTY_NODE(&n->entry);
}

/*
 * Both trees order by rt_waiter_node_less; a new node goes right of every
 * node it is not less than, so equal waiters stay first come, first served.
 */
static inline bool __waiter_less(struct rb_node *a, const struct rb_node *b)
{
	return rt_waiter_node_less(rb_entry(a, struct rt_waiter_node, entry),
				   rb_entry(const_cast<struct rb_node *>(b), struct rt_waiter_node, entry));
}

static inline void rt_mutex_enqueue(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter)
{
	rb_add_cached(&waiter->tree.entry, &lock->waiters, __waiter_less);
}

static inline void rt_mutex_dequeue(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter)
{
	if (!node_queued(&waiter->tree))
		return;
	rb_erase_cached(&waiter->tree.entry, &lock->waiters);
	RB_CLEAR_NODE(&waiter->tree.entry);
}

static inline void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	rb_add_cached(&waiter->pi_tree.entry, &task->pi_waiters, __waiter_less);
}

static inline void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	if (!node_queued(&waiter->pi_tree))
		return;
	rb_erase_cached(&waiter->pi_tree.entry, &task->pi_waiters);
	RB_CLEAR_NODE(&waiter->pi_tree.entry);
}

static inline bool rt_mutex_has_waiters(struct rt_mutex_base *lock)
{
	return !RB_EMPTY_ROOT(&lock->waiters.rb_root);
}

static inline struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex_base *lock)
{
	struct rb_node *leftmost = rb_first_cached(&lock->waiters);

	if (!leftmost)
		return nullptr;
	return container_of(rb_entry(leftmost, struct rt_waiter_node, entry), struct rt_mutex_waiter,
			    tree);
}

static inline bool rt_mutex_waiter_is_top_waiter(struct rt_mutex_base *lock,
						 struct rt_mutex_waiter *waiter)
{
	return rt_mutex_top_waiter(lock) == waiter;
}

static inline bool task_has_pi_waiters(struct task_struct *p)
{
	return !RB_EMPTY_ROOT(&p->pi_waiters.rb_root);
}

static inline struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *p)
{
	struct rt_waiter_node *n = rb_entry(rb_first_cached(&p->pi_waiters), struct rt_waiter_node,
					    entry);
	return container_of(n, struct rt_mutex_waiter, pi_tree);
}

static void rt_mutex_adjust_prio(struct task_struct *p)
{
	struct task_struct *pi_task = nullptr;
	if (task_has_pi_waiters(p))
		pi_task = task_top_pi_waiter(p)->task;
	rt_mutex_setprio(p, pi_task);
}

static inline struct rt_mutex_base *task_blocked_on_lock(struct task_struct *p)
{
	return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

/* The owner word. */

static inline unsigned long owner_val(struct rt_mutex_base *lock)
{
	return (unsigned long)READ_ONCE(lock->owner);
}

static inline void rt_mutex_set_owner(struct rt_mutex_base *lock, struct task_struct *owner)
{
	unsigned long val = (unsigned long)owner;
	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	__atomic_exchange_n((unsigned long *)&lock->owner, val, __ATOMIC_ACQUIRE);
}

static inline void rt_mutex_clear_owner(struct rt_mutex_base *lock)
{
	WRITE_ONCE(lock->owner, (struct task_struct *)(owner_val(lock) & RT_MUTEX_HAS_WAITERS));
}

static inline void clear_rt_mutex_waiters(struct rt_mutex_base *lock)
{
	WRITE_ONCE(lock->owner, (struct task_struct *)(owner_val(lock) & ~RT_MUTEX_HAS_WAITERS));
}

static void fixup_rt_mutex_waiters(struct rt_mutex_base *lock, bool acquire_lock)
{
	unsigned long owner = owner_val(lock);

	if (rt_mutex_has_waiters(lock) || !(owner & RT_MUTEX_HAS_WAITERS))
		return;
	if (acquire_lock)
		__atomic_exchange_n((unsigned long *)&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS,
				    __ATOMIC_ACQUIRE);
	else
		WRITE_ONCE(lock->owner, (struct task_struct *)(owner & ~RT_MUTEX_HAS_WAITERS));
}

static void mark_rt_mutex_waiters(struct rt_mutex_base *lock)
{
	unsigned long owner = owner_val(lock);
	while (!__atomic_compare_exchange_n((unsigned long *)&lock->owner, &owner,
					    owner | RT_MUTEX_HAS_WAITERS, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED))
		;
}

static inline bool rt_mutex_cmpxchg_acquire(struct rt_mutex_base *lock, struct task_struct *old,
					    struct task_struct *n)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, n, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

static inline bool rt_mutex_cmpxchg_release(struct rt_mutex_base *lock, struct task_struct *old,
					    struct task_struct *n)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, n, false, __ATOMIC_RELEASE,
					   __ATOMIC_RELAXED);
}

/* Take attempt; waiter NULL for a trylock. */
static bool try_to_take_rt_mutex(struct rt_mutex_base *lock, struct task_struct *task,
				 struct rt_mutex_waiter *waiter)
{
	lockdep_assert_held(&lock->wait_lock);
	mark_rt_mutex_waiters(lock);

	if (rt_mutex_owner(lock))
		return false;

	if (waiter) {
		struct rt_mutex_waiter *top_waiter = rt_mutex_top_waiter(lock);
		if (waiter == top_waiter || rt_waiter_node_less(&waiter->tree, &top_waiter->tree)) {
			rt_mutex_dequeue(lock, waiter);
		} else {
			return false;
		}
	} else if (rt_mutex_has_waiters(lock)) {
		struct rt_waiter_node view;
		view.prio = __waiter_prio(task);
		view.deadline = task->dl.deadline;
		if (!rt_waiter_node_less(&view, &rt_mutex_top_waiter(lock)->tree))
			return false;
		goto takeit_pi;
	} else {
		goto takeit;
	}

takeit_pi:
	raw_spin_lock(&task->pi_lock);
	task->pi_blocked_on = nullptr;
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	raw_spin_unlock(&task->pi_lock);
takeit:
	rt_mutex_set_owner(lock, task);
	return true;
}

static int rt_mutex_adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk,
				      struct rt_mutex_base *orig_lock,
				      struct rt_mutex_base *next_lock,
				      struct rt_mutex_waiter *orig_waiter,
				      struct task_struct *top_task);

/* Enqueue `waiter` for `task` on `lock` and boost the chain. */
static int task_blocks_on_rt_mutex(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
				   struct task_struct *task, enum rtmutex_chainwalk chwalk)
{
	lockdep_assert_held(&lock->wait_lock);
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex_waiter *top_waiter = waiter;
	struct rt_mutex_base *next_lock;
	int chain_walk = 0, res;

	if (owner == task)
		return -EDEADLK;

	raw_spin_lock(&task->pi_lock);
	waiter->task = task;
	waiter->lock = lock;
	waiter_update_prio(waiter, task);
	waiter_clone_prio(waiter, task);
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	raw_spin_unlock(&task->pi_lock);

	if (!owner)
		return 0;

	raw_spin_lock(&owner->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		rt_mutex_dequeue_pi(owner, top_waiter);
		rt_mutex_enqueue_pi(owner, waiter);
		rt_mutex_adjust_prio(owner);
		if (owner->pi_blocked_on)
			chain_walk = 1;
	} else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
		chain_walk = 1;
	}
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!chain_walk || !next_lock)
		return 0;

	get_task_struct(owner);
	raw_spin_unlock_irq(&lock->wait_lock);
	res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
	raw_spin_lock_irq(&lock->wait_lock);
	return res;
}

static int prev_max_lock_depth;

static int rt_mutex_adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk,
				      struct rt_mutex_base *orig_lock,
				      struct rt_mutex_base *next_lock,
				      struct rt_mutex_waiter *orig_waiter,
				      struct task_struct *top_task)
{
	struct rt_mutex_waiter *waiter, *top_waiter = orig_waiter;
	struct rt_mutex_waiter *prerequeue_top_waiter;
	int ret = 0, depth = 0;
	struct rt_mutex_base *lock;
	bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
	bool requeue = true;

again:
	if (++depth > max_lock_depth) {
		if (prev_max_lock_depth != max_lock_depth) {
			prev_max_lock_depth = max_lock_depth;
			pr_warn("Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
				top_task->comm, top_task->pid);
		}
		put_task_struct(task);
		return -EDEADLK;
	}

retry:
	raw_spin_lock_irq(&task->pi_lock);
	waiter = task->pi_blocked_on;
	if (!waiter)
		goto out_unlock_pi;
	if (orig_waiter && !rt_mutex_owner(orig_lock))
		goto out_unlock_pi;
	if (next_lock != waiter->lock)
		goto out_unlock_pi;

	if (top_waiter) {
		if (!task_has_pi_waiters(task))
			goto out_unlock_pi;
		if (top_waiter != task_top_pi_waiter(task)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}

	{
		struct rt_waiter_node view;
		view.prio = __waiter_prio(task);
		view.deadline = task->dl.deadline;
		if (rt_waiter_node_equal(&waiter->tree, &view)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}

	lock = waiter->lock;
	if (!raw_spin_trylock(&lock->wait_lock)) {
		raw_spin_unlock_irq(&task->pi_lock);
		cpu_relax();
		goto retry;
	}

	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		ret = -EDEADLK;
		raw_spin_unlock(&lock->wait_lock);
		goto out_unlock_pi;
	}

	if (!requeue) {
		raw_spin_unlock(&task->pi_lock);
		put_task_struct(task);
		if (!rt_mutex_owner(lock)) {
			raw_spin_unlock_irq(&lock->wait_lock);
			return 0;
		}
		task = get_task_struct(rt_mutex_owner(lock));
		raw_spin_lock(&task->pi_lock);
		next_lock = task_blocked_on_lock(task);
		top_waiter = rt_mutex_top_waiter(lock);
		raw_spin_unlock(&task->pi_lock);
		raw_spin_unlock_irq(&lock->wait_lock);
		if (!next_lock)
			goto out_put_task;
		goto again;
	}

	prerequeue_top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue(lock, waiter);
	waiter_update_prio(waiter, task);
	rt_mutex_enqueue(lock, waiter);
	raw_spin_unlock(&task->pi_lock);
	put_task_struct(task);

	if (!rt_mutex_owner(lock)) {
		struct rt_mutex_waiter *top = rt_mutex_top_waiter(lock);
		if (prerequeue_top_waiter != top)
			wake_up_state(top->task, top->wake_state);
		raw_spin_unlock_irq(&lock->wait_lock);
		return 0;
	}

	task = get_task_struct(rt_mutex_owner(lock));
	raw_spin_lock(&task->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		/* Boost: our waiter became the lock's top donor. */
		rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
		waiter_clone_prio(waiter, task);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	} else if (prerequeue_top_waiter == waiter) {
		/* De-boost: the next waiter now donates. */
		rt_mutex_dequeue_pi(task, waiter);
		waiter = rt_mutex_top_waiter(lock);
		waiter_clone_prio(waiter, task);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	}

	next_lock = task_blocked_on_lock(task);
	top_waiter = rt_mutex_top_waiter(lock);
	raw_spin_unlock(&task->pi_lock);
	raw_spin_unlock_irq(&lock->wait_lock);

	if (!next_lock)
		goto out_put_task;
	if (!detect_deadlock && waiter != top_waiter)
		goto out_put_task;
	goto again;

out_unlock_pi:
	raw_spin_unlock_irq(&task->pi_lock);
out_put_task:
	put_task_struct(task);
	return ret;
}

/* Remove a waiter that failed to take the lock. */
static void remove_waiter(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter)
{
	lockdep_assert_held(&lock->wait_lock);
	bool is_top_waiter = (waiter == rt_mutex_top_waiter(lock));
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex_base *next_lock;

	raw_spin_lock(&waiter->task->pi_lock);
	rt_mutex_dequeue(lock, waiter);
	waiter->task->pi_blocked_on = nullptr;
	raw_spin_unlock(&waiter->task->pi_lock);

	if (!owner || !is_top_waiter)
		return;

	raw_spin_lock(&owner->pi_lock);
	rt_mutex_dequeue_pi(owner, waiter);
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
	rt_mutex_adjust_prio(owner);
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!next_lock)
		return;

	get_task_struct(owner);
	raw_spin_unlock_irq(&lock->wait_lock);
	rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, current);
	raw_spin_lock_irq(&lock->wait_lock);
}

static bool rtmutex_spin_on_owner(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
				  struct task_struct *owner)
{
	bool res = true;

	rcu_read_lock();
	for (;;) {
		if (owner != rt_mutex_owner(lock))
			break;
		if (!READ_ONCE(owner->on_cpu) || need_resched() ||
		    !rt_mutex_waiter_is_top_waiter(lock, waiter)) {
			res = false;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
	return res;
}

static int rt_mutex_slowlock_block(struct rt_mutex_base *lock, unsigned int state,
				   struct rt_mutex_waiter *waiter)
{
	struct task_struct *owner;
	int ret = 0;

	for (;;) {
		if (try_to_take_rt_mutex(lock, current, waiter))
			break;
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			break;
		}
		if (waiter == rt_mutex_top_waiter(lock))
			owner = rt_mutex_owner(lock);
		else
			owner = nullptr;
		raw_spin_unlock_irq(&lock->wait_lock);

		if (!owner || !rtmutex_spin_on_owner(lock, waiter, owner))
			rt_mutex_schedule();

		raw_spin_lock_irq(&lock->wait_lock);
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

extern "C" void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter)
{
	RB_CLEAR_NODE(&waiter->tree.entry);
	RB_CLEAR_NODE(&waiter->pi_tree.entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->wake_state = TASK_NORMAL;
	waiter->ww_ctx = nullptr;
}

static int __rt_mutex_slowlock_locked(struct rt_mutex_base *lock, unsigned int state)
{
	lockdep_assert_held(&lock->wait_lock);
	struct rt_mutex_waiter waiter;
	int ret;

	rt_mutex_init_waiter(&waiter);
	if (try_to_take_rt_mutex(lock, current, nullptr))
		return 0;

	set_current_state(state);
	trace_contention_begin(lock, LCB_F_RT);

	ret = task_blocks_on_rt_mutex(lock, &waiter, current, RT_MUTEX_MIN_CHAINWALK);
	if (likely(!ret))
		ret = rt_mutex_slowlock_block(lock, state, &waiter);

	if (unlikely(ret)) {
		__set_current_state(TASK_RUNNING);
		remove_waiter(lock, &waiter);
		if (ret == -EDEADLK) {
			/* Only a real deadlock gets here: nothing can ever wake us. */
			raw_spin_unlock_irq(&lock->wait_lock);
			pr_warn("rtmutex deadlock detected\n");
			for (;;) {
				set_current_state(TASK_INTERRUPTIBLE);
				rt_mutex_schedule();
			}
		}
	}

	fixup_rt_mutex_waiters(lock, true);
	trace_contention_end(lock, ret);
	return ret;
}

static int rt_mutex_slowlock(struct rt_mutex_base *lock, unsigned int state)
{
	unsigned long flags;
	int ret;

	rt_mutex_pre_schedule();
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	ret = __rt_mutex_slowlock_locked(lock, state);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	rt_mutex_post_schedule();
	return ret;
}

/* Hand the lock to the top waiter; the caller wakes it. */
static void mark_wakeup_next_waiter(struct wake_q_head *wqh, struct rt_mutex_base *lock)
{
	lockdep_assert_held(&lock->wait_lock);
	struct rt_mutex_waiter *waiter;

	raw_spin_lock(&current->pi_lock);
	waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue_pi(current, waiter);
	rt_mutex_adjust_prio(current);
	/* Reserved for a task of at least the top waiter's priority. */
	WRITE_ONCE(lock->owner, (struct task_struct *)RT_MUTEX_HAS_WAITERS);
	preempt_disable();
	wake_q_add(wqh, waiter->task);
	raw_spin_unlock(&current->pi_lock);
}

static void rt_mutex_slowunlock(struct rt_mutex_base *lock)
{
	DEFINE_WAKE_Q(wqh);
	unsigned long flags;

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	while (!rt_mutex_has_waiters(lock)) {
		clear_rt_mutex_waiters(lock);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (rt_mutex_cmpxchg_release(lock, current, nullptr))
			return;
		raw_spin_lock_irqsave(&lock->wait_lock, flags);
	}
	mark_wakeup_next_waiter(&wqh, lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	wake_up_q(&wqh);
	preempt_enable();
}

extern "C" {

void rt_mutex_base_init(struct rt_mutex_base *rtb)
{
	raw_spin_lock_init(&rtb->wait_lock);
	rtb->waiters = RB_ROOT_CACHED;
	rtb->owner = nullptr;
}

void __rt_mutex_init(struct rt_mutex *lock, const char *name, struct lock_class_key *key)
{
	rt_mutex_base_init(&lock->rtmutex);
}

void rt_mutex_lock(struct rt_mutex *lock)
{
	might_resched();
	if (likely(rt_mutex_cmpxchg_acquire(&lock->rtmutex, nullptr, current)))
		return;
	(void)rt_mutex_slowlock(&lock->rtmutex, TASK_UNINTERRUPTIBLE);
}

int rt_mutex_lock_interruptible(struct rt_mutex *lock)
{
	might_resched();
	if (likely(rt_mutex_cmpxchg_acquire(&lock->rtmutex, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(&lock->rtmutex, TASK_INTERRUPTIBLE);
}

int rt_mutex_lock_killable(struct rt_mutex *lock)
{
	might_resched();
	if (likely(rt_mutex_cmpxchg_acquire(&lock->rtmutex, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(&lock->rtmutex, TASK_KILLABLE);
}

int rt_mutex_trylock(struct rt_mutex *lock)
{
	struct rt_mutex_base *rtb = &lock->rtmutex;
	unsigned long flags;
	int ret;

	if (likely(rt_mutex_cmpxchg_acquire(rtb, nullptr, current)))
		return 1;
	if (rt_mutex_owner(rtb))
		return 0;
	raw_spin_lock_irqsave(&rtb->wait_lock, flags);
	ret = try_to_take_rt_mutex(rtb, current, nullptr);
	fixup_rt_mutex_waiters(rtb, true);
	raw_spin_unlock_irqrestore(&rtb->wait_lock, flags);
	return ret;
}

void rt_mutex_unlock(struct rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg_release(&lock->rtmutex, current, nullptr)))
		return;
	rt_mutex_slowunlock(&lock->rtmutex);
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
	struct rt_mutex_waiter *waiter;
	struct rt_mutex_base *next_lock;
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	waiter = task->pi_blocked_on;
	if (waiter) {
		struct rt_waiter_node view;
		view.prio = __waiter_prio(task);
		view.deadline = task->dl.deadline;
		if (rt_waiter_node_equal(&waiter->tree, &view))
			waiter = nullptr;
	}
	if (!waiter) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	next_lock = waiter->lock;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	get_task_struct(task);
	rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

void rt_mutex_init_proxy_locked(struct rt_mutex_base *lock, struct task_struct *proxy_owner)
{
	rt_mutex_base_init(lock);
	rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex_base *lock)
{
	rt_mutex_clear_owner(lock);
}

int __rt_mutex_start_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
				struct task_struct *task)
{
	int ret;

	lockdep_assert_held(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock, task, nullptr))
		return 1;
	ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
	if (ret && !rt_mutex_owner(lock))
		ret = 0; /* the owner released meanwhile; the waiter sorts it out */
	return ret;
}

int rt_mutex_start_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
			      struct task_struct *task)
{
	int ret;

	raw_spin_lock_irq(&lock->wait_lock);
	ret = __rt_mutex_start_proxy_lock(lock, waiter, task);
	/* Taken at once (1) or refused before queueing: nothing to remove. */
	if (unlikely(ret) && node_queued(&waiter->tree))
		remove_waiter(lock, waiter);
	raw_spin_unlock_irq(&lock->wait_lock);
	return ret;
}

} // extern "C"
