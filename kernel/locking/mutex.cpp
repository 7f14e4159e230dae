/*
 * Mutex and wound/wait mutex.
 *
 * Lock order: a mutex's wait_lock is taken with interrupts left as they
 * are (mutexes are never used from interrupt context). Preemption stays
 * disabled across the whole slow path except inside
 * schedule_preempt_disabled(), which is also what keeps an owner's task
 * structure alive while a spinner reads its on-CPU flag.
 */
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/mutex.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/ww_mutex.h>

#include "lock_events.h"
#include "lock_list.h"

static inline unsigned long __owner_flags(unsigned long owner)
{
	return owner & MUTEX_FLAGS;
}

static inline struct task_struct *__owner_task(unsigned long owner)
{
	return (struct task_struct *)(owner & ~MUTEX_FLAGS);
}

static inline unsigned long owner_word(struct mutex *lock)
{
	return (unsigned long)atomic_long_read(&lock->owner);
}

static inline bool owner_cmpxchg(struct mutex *lock, unsigned long *old, unsigned long n, int success)
{
	return __atomic_compare_exchange_n((unsigned long *)&lock->owner.counter, old, n, false,
					   success, __ATOMIC_RELAXED);
}

extern "C" void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	atomic_long_set(&lock->owner, 0);
	raw_spin_lock_init(&lock->wait_lock);
	lk_list_init(&lock->wait_list);
	osq_lock_init(&lock->osq);
}

/*
 * The trylock primitive. With `handoff`, a caller that cannot take the lock
 * sets the hand-off flag instead (once). Returns NULL when the lock was
 * taken, else the owner seen (which is the caller itself only when just
 * the hand-off flag was added).
 */
static struct task_struct *__mutex_trylock_common(struct mutex *lock, bool handoff)
{
	unsigned long owner, curr = (unsigned long)current;

	owner = owner_word(lock);
	for (;;) {
		unsigned long flags = __owner_flags(owner);
		unsigned long task = owner & ~MUTEX_FLAGS;

		if (task) {
			if (flags & MUTEX_FLAG_PICKUP) {
				if (task != curr)
					break;
				flags &= ~MUTEX_FLAG_PICKUP;
			} else if (handoff) {
				if (flags & MUTEX_FLAG_HANDOFF)
					break;
				flags |= MUTEX_FLAG_HANDOFF;
			} else {
				break;
			}
		} else {
			task = curr;
		}

		if (owner_cmpxchg(lock, &owner, task | flags, __ATOMIC_ACQUIRE)) {
			if (task == curr)
				return nullptr;
			break;
		}
	}
	return __owner_task(owner);
}

static inline bool __mutex_trylock_or_handoff(struct mutex *lock, bool handoff)
{
	return !__mutex_trylock_common(lock, handoff);
}

static inline bool __mutex_trylock(struct mutex *lock)
{
	return !__mutex_trylock_common(lock, false);
}

static inline struct task_struct *__mutex_trylock_or_owner(struct mutex *lock)
{
	return __mutex_trylock_common(lock, false);
}

static inline bool __mutex_trylock_fast(struct mutex *lock)
{
	unsigned long zero = 0;
	return owner_cmpxchg(lock, &zero, (unsigned long)current, __ATOMIC_ACQUIRE);
}

static inline bool __mutex_unlock_fast(struct mutex *lock)
{
	unsigned long curr = (unsigned long)current;
	return owner_cmpxchg(lock, &curr, 0UL, __ATOMIC_RELEASE);
}

static inline void __mutex_set_flag(struct mutex *lock, unsigned long flag)
{
	__atomic_fetch_or((unsigned long *)&lock->owner.counter, flag, __ATOMIC_RELAXED);
}

static inline void __mutex_clear_flag(struct mutex *lock, unsigned long flag)
{
	__atomic_fetch_and((unsigned long *)&lock->owner.counter, ~flag, __ATOMIC_RELAXED);
}

static inline bool __mutex_waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter)
{
	return lk_list_is_first(&waiter->list, &lock->wait_list);
}

static void __mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter,
			       struct list_head *list)
{
	lk_list_add_tail(&waiter->list, list);
	if (__mutex_waiter_is_first(lock, waiter))
		__mutex_set_flag(lock, MUTEX_FLAG_WAITERS);
}

static void __mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
	lk_list_del(&waiter->list);
	if (lk_list_empty(&lock->wait_list))
		__mutex_clear_flag(lock, MUTEX_FLAGS);
}

/*
 * Give the lock to `task` (the first waiter), or with no task just clear
 * the hand-off flag; only the unlocking owner calls this.
 */
static void __mutex_handoff(struct mutex *lock, struct task_struct *task)
{
	unsigned long owner = owner_word(lock);

	for (;;) {
		unsigned long n = owner & MUTEX_FLAG_WAITERS;
		n |= (unsigned long)task;
		if (task)
			n |= MUTEX_FLAG_PICKUP;
		if (owner_cmpxchg(lock, &owner, n, __ATOMIC_RELEASE))
			break;
	}
}

/* Wound/wait helpers. */

static inline bool __ww_ctx_less(struct ww_acquire_ctx *a, struct ww_acquire_ctx *b)
{
	/* a is younger than b. */
	return (long)(a->stamp - b->stamp) > 0;
}

static inline struct ww_mutex *to_ww(struct mutex *lock)
{
	return container_of(lock, struct ww_mutex, base);
}

/* Wait-die: wake a younger waiter that holds locks so that it dies. */
static bool __ww_mutex_die(struct mutex *lock, struct mutex_waiter *waiter,
			   struct ww_acquire_ctx *ww_ctx, struct wake_q_head *wake_q)
{
	if (!ww_ctx->is_wait_die)
		return false;
	if (waiter->ww_ctx->acquired > 0 && __ww_ctx_less(waiter->ww_ctx, ww_ctx))
		wake_q_add(wake_q, waiter->task);
	return true;
}

/* Wound-wait: ask a younger holder that holds locks to back off. */
static bool __ww_mutex_wound(struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
			     struct ww_acquire_ctx *hold_ctx, struct wake_q_head *wake_q)
{
	struct task_struct *owner = __mutex_owner(lock);

	if (!hold_ctx)
		return false;
	if (!owner)
		return false;
	if (ww_ctx->acquired > 0 && __ww_ctx_less(hold_ctx, ww_ctx)) {
		hold_ctx->wounded = 1;
		if (owner != current)
			wake_q_add(wake_q, owner);
		return true;
	}
	return false;
}

static void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
				     struct wake_q_head *wake_q)
{
	struct list_head *pos;

	for (pos = lock->wait_list.next; pos != &lock->wait_list; pos = pos->next) {
		struct mutex_waiter *cur = lk_entry(pos, struct mutex_waiter, list);
		if (!cur->ww_ctx)
			continue;
		if (ww_ctx->is_wait_die) {
			__ww_mutex_die(lock, cur, ww_ctx, wake_q);
			break;
		}
		if (__ww_mutex_wound(lock, cur->ww_ctx, ww_ctx, wake_q))
			break;
	}
}

/* After the fast paths: record the context and resolve against waiters. */
static void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	/* A context that backed off starts its new round unwounded. */
	if (ctx->acquired == 0)
		ctx->wounded = 0;
	ctx->acquired++;
	WRITE_ONCE(lock->ctx, ctx);
	/* Pairs with the barrier in the insertion: one side sees the other. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (likely(!(owner_word(&lock->base) & MUTEX_FLAG_WAITERS)))
		return;
	DEFINE_WAKE_Q(wake_q);
	{
		RawSpinLockGuard g(&lock->base.wait_lock);
		__ww_mutex_check_waiters(&lock->base, ctx, &wake_q);
	}
	wake_up_q(&wake_q);
}

static int __ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter,
				 struct ww_acquire_ctx *ctx)
{
	struct ww_mutex *ww = to_ww(lock);
	struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww->ctx);

	if (ctx->acquired == 0)
		return 0;
	if (!ctx->is_wait_die) {
		if (ctx->wounded)
			return -EDEADLK;
		return 0;
	}
	if (hold_ctx && __ww_ctx_less(ctx, hold_ctx))
		return -EDEADLK;

	/* Any waiter ahead of us with a context is older: we must die. */
	for (struct list_head *pos = waiter->list.prev; pos != &lock->wait_list; pos = pos->prev) {
		struct mutex_waiter *cur = lk_entry(pos, struct mutex_waiter, list);
		if (cur->ww_ctx)
			return -EDEADLK;
	}
	return 0;
}

static int __ww_mutex_add_waiter(struct mutex_waiter *waiter, struct mutex *lock,
				 struct ww_acquire_ctx *ww_ctx, struct wake_q_head *wake_q)
{
	struct list_head *pos = nullptr;

	if (!ww_ctx) {
		__mutex_add_waiter(lock, waiter, &lock->wait_list);
		return 0;
	}

	for (struct list_head *p = lock->wait_list.prev; p != &lock->wait_list; p = p->prev) {
		struct mutex_waiter *cur = lk_entry(p, struct mutex_waiter, list);
		if (!cur->ww_ctx)
			continue;
		if (__ww_ctx_less(ww_ctx, cur->ww_ctx)) {
			/* An older transaction waits ahead of us. */
			if (ww_ctx->is_wait_die && ww_ctx->acquired > 0)
				return -EDEADLK;
			break;
		}
		pos = p;
		__ww_mutex_die(lock, cur, ww_ctx, wake_q);
	}

	__mutex_add_waiter(lock, waiter, pos ? pos : &lock->wait_list);

	if (!ww_ctx->is_wait_die) {
		/* Pairs with the barrier after the context is set on the fast path. */
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		__ww_mutex_wound(lock, ww_ctx, READ_ONCE(to_ww(lock)->ctx), wake_q);
	}
	return 0;
}

/* Optimistic spinning. */

static inline bool owner_on_cpu(struct task_struct *owner)
{
	return READ_ONCE(owner->on_cpu) && !pv_ops_lock.vcpu_is_preempted(0);
}

static bool ww_mutex_spin_on_owner(struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
				   struct mutex_waiter *waiter)
{
	struct ww_mutex *ww = to_ww(lock);

	if (ww_ctx->acquired > 0 && READ_ONCE(ww->ctx))
		return false;
	if (!waiter && (owner_word(lock) & MUTEX_FLAG_WAITERS))
		return false;
	if (waiter && !__mutex_waiter_is_first(lock, waiter))
		return false;
	return true;
}

static bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner,
				struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter)
{
	bool ret = true;

	while (__mutex_owner(lock) == owner) {
		if (!owner_on_cpu(owner) || need_resched()) {
			ret = false;
			break;
		}
		if (ww_ctx && !ww_mutex_spin_on_owner(lock, ww_ctx, waiter)) {
			ret = false;
			break;
		}
		cpu_relax();
	}
	return ret;
}

static inline bool mutex_can_spin_on_owner(struct mutex *lock)
{
	if (need_resched())
		return false;
	struct task_struct *owner = __mutex_owner(lock);
	if (owner)
		return owner_on_cpu(owner);
	return true;
}

static bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
				  struct mutex_waiter *waiter)
{
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock))
			goto fail;
		if (!osq_lock(&lock->osq))
			goto fail;
	}

	for (;;) {
		struct task_struct *owner = __mutex_trylock_or_owner(lock);
		if (!owner)
			break;
		if (!mutex_spin_on_owner(lock, owner, ww_ctx, waiter))
			goto fail_unlock;
		cpu_relax();
	}

	if (!waiter)
		osq_unlock(&lock->osq);
	return true;

fail_unlock:
	if (!waiter)
		osq_unlock(&lock->osq);
fail:
	/* Do not take the lock only to be preempted right away. */
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

/* The common slow path. */
static int __mutex_lock_common(struct mutex *lock, unsigned int state,
			       struct ww_acquire_ctx *ww_ctx)
{
	struct mutex_waiter waiter;
	struct ww_mutex *ww = ww_ctx ? to_ww(lock) : nullptr;
	DEFINE_WAKE_Q(wake_q);
	int ret;

	if (ww_ctx) {
		if (unlikely(ww_ctx == READ_ONCE(ww->ctx)))
			return -EALREADY;
		if (ww_ctx->acquired == 0)
			ww_ctx->wounded = 0;
	}

	preempt_disable();
	trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);

	if (__mutex_trylock(lock) || mutex_optimistic_spin(lock, ww_ctx, nullptr)) {
		if (ww_ctx)
			ww_mutex_set_context_fastpath(ww, ww_ctx);
		trace_contention_end(lock, 0);
		preempt_enable();
		return 0;
	}

	RawSpinLockGuard g(&lock->wait_lock);
	if (__mutex_trylock(lock)) {
		if (ww_ctx)
			__ww_mutex_check_waiters(lock, ww_ctx, &wake_q);
		goto skip_wait;
	}

	waiter.task = current;
	waiter.ww_ctx = ww_ctx;
	if (!ww_ctx) {
		__mutex_add_waiter(lock, &waiter, &lock->wait_list);
	} else {
		ret = __ww_mutex_add_waiter(&waiter, lock, ww_ctx, &wake_q);
		if (ret)
			goto err_early_kill;
	}

	set_current_state(state);
	trace_contention_begin(lock, LCB_F_MUTEX);
	for (;;) {
		bool first;

		/* Before the signal check, so that a hand-off is never lost. */
		if (__mutex_trylock(lock))
			goto acquired;

		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto err;
		}

		if (ww_ctx) {
			ret = __ww_mutex_check_kill(lock, &waiter, ww_ctx);
			if (ret)
				goto err;
		}

		g.unlock();
		/* Wake whoever we marked (wound/wait) before going to sleep. */
		wake_up_q(&wake_q);
		wake_q_init(&wake_q);
		schedule_preempt_disabled();

		first = __mutex_waiter_is_first(lock, &waiter);
		set_current_state(state);

		if (__mutex_trylock_or_handoff(lock, first)) {
			g.lock(&lock->wait_lock);
			goto acquired;
		}

		if (first) {
			trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);
			if (mutex_optimistic_spin(lock, ww_ctx, &waiter)) {
				g.lock(&lock->wait_lock);
				goto acquired;
			}
			trace_contention_begin(lock, LCB_F_MUTEX);
		}

		g.lock(&lock->wait_lock);
	}

acquired:
	__set_current_state(TASK_RUNNING);
	if (ww_ctx && !__mutex_waiter_is_first(lock, &waiter))
		__ww_mutex_check_waiters(lock, ww_ctx, &wake_q);
	__mutex_remove_waiter(lock, &waiter);

skip_wait:
	trace_contention_end(lock, 0);
	if (ww_ctx) {
		ww_ctx->acquired++;
		WRITE_ONCE(ww->ctx, ww_ctx);
	}
	g.unlock();
	wake_up_q(&wake_q);
	preempt_enable();
	return 0;

err:
	__set_current_state(TASK_RUNNING);
	__mutex_remove_waiter(lock, &waiter);
err_early_kill:
	trace_contention_end(lock, ret);
	g.unlock();
	wake_up_q(&wake_q);
	preempt_enable();
	return ret;
}

static noinline void __mutex_unlock_slowpath(struct mutex *lock)
{
	struct task_struct *next = nullptr;
	DEFINE_WAKE_Q(wake_q);
	unsigned long owner = owner_word(lock);

	for (;;) {
		if (owner & MUTEX_FLAG_HANDOFF)
			break;
		if (owner_cmpxchg(lock, &owner, __owner_flags(owner), __ATOMIC_RELEASE)) {
			if (owner & MUTEX_FLAG_WAITERS)
				break;
			return;
		}
	}

	{
		RawSpinLockGuard g(&lock->wait_lock);
		if (!lk_list_empty(&lock->wait_list)) {
			struct mutex_waiter *waiter =
				lk_first_entry(&lock->wait_list, struct mutex_waiter, list);
			next = waiter->task;
			wake_q_add(&wake_q, next);
		}
		if (owner & MUTEX_FLAG_HANDOFF)
			__mutex_handoff(lock, next);
	}
	wake_up_q(&wake_q);
}

extern "C" {

void mutex_lock(struct mutex *lock)
{
	might_resched();
	if (!__mutex_trylock_fast(lock))
		__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

int mutex_lock_interruptible(struct mutex *lock)
{
	might_resched();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

int mutex_lock_killable(struct mutex *lock)
{
	might_resched();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

void mutex_lock_io(struct mutex *lock)
{
	int token = io_schedule_prepare();
	mutex_lock(lock);
	io_schedule_finish(token);
}

int mutex_trylock(struct mutex *lock)
{
	return __mutex_trylock(lock);
}

void mutex_unlock(struct mutex *lock)
{
	if (__mutex_unlock_fast(lock))
		return;
	__mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	/* The decrement cannot reach 0 unless the count reads 1. */
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	might_resched();
	if (__mutex_trylock_fast(&lock->base)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
}

int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	might_resched();
	if (__mutex_trylock_fast(&lock->base)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx);
}

int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (!ctx)
		return mutex_trylock(&lock->base);
	if (ctx->acquired == 0)
		ctx->wounded = 0;
	if (__mutex_trylock(&lock->base)) {
		ww_mutex_set_context_fastpath(lock, ctx);
		return 1;
	}
	return 0;
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
	struct ww_acquire_ctx *ctx = lock->ctx;
	if (ctx) {
		if (ctx->acquired > 0)
			ctx->acquired--;
		WRITE_ONCE(lock->ctx, nullptr);
	}
	mutex_unlock(&lock->base);
}

} // extern "C"
