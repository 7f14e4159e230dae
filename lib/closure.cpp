/*
 * Closures: the reference put that starts the next step, wait lists and
 * synchronous waits.
 */
#include <kavro/bug.h>
#include <kavro/closure.h>
#include <kavro/errno.h>
#include <kavro/llist.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>

struct closure_syncer {
	struct task_struct *task;
	int done;
};

static unsigned int closure_hibit(unsigned int v)
{
	return v ? 31 - (unsigned int)__builtin_clz(v) : 0;
}

static void closure_put_after_sub_checks(unsigned int flags)
{
	unsigned int r = flags & CLOSURE_REMAINING_MASK;

	WARN(flags & CLOSURE_GUARD_MASK, "closure has guard bits set: %x (%u)",
	     flags & CLOSURE_GUARD_MASK, closure_hibit(r));
	WARN(!r && (flags & ~CLOSURE_DESTRUCTOR), "closure ref hit 0 with incorrect flags set: %x (%u)",
	     flags & ~CLOSURE_DESTRUCTOR, closure_hibit(flags));
}

static void closure_put_after_sub(struct closure *cl, unsigned int flags)
{
	closure_put_after_sub_checks(flags);

	if (flags & CLOSURE_REMAINING_MASK)
		return;

	/* See every write made before the other puts. */
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	cl->closure_get_happened = false;

	if (cl->fn && !(flags & CLOSURE_DESTRUCTOR)) {
		atomic_set(&cl->remaining, CLOSURE_REMAINING_INITIALIZER);
		closure_queue(cl);
	} else {
		/* The destructor may free cl: read the parent first. */
		struct closure *parent = cl->parent;
		closure_fn *destructor = cl->fn;

		if (destructor)
			destructor(&cl->work);
		if (parent)
			closure_put(parent);
	}
}

extern "C" void closure_sub(struct closure *cl, int v)
{
	unsigned int flags = (unsigned int)__atomic_sub_fetch(&cl->remaining.counter, v,
							      __ATOMIC_RELEASE);
	closure_put_after_sub(cl, flags);
}

extern "C" void closure_put(struct closure *cl)
{
	closure_sub(cl, 1);
}

extern "C" void __closure_wake_up(struct closure_waitlist *wait_list)
{
	struct llist_node *list = llist_del_all(&wait_list->list);
	/* Pushed newest first: reversed, the first to wait is woken first. */
	struct llist_node *reverse = llist_reverse_order(list);
	struct closure *cl, *t;

	llist_for_each_entry_safe(cl, t, reverse, list)
		closure_sub(cl, CLOSURE_WAITING + 1);
}

extern "C" bool closure_wait(struct closure_waitlist *waitlist, struct closure *cl)
{
	if (atomic_read(&cl->remaining) & CLOSURE_WAITING)
		return false;

	cl->closure_get_happened = true;
	atomic_add(CLOSURE_WAITING + 1, &cl->remaining);
	llist_add(&cl->list, &waitlist->list);
	return true;
}

static CLOSURE_CALLBACK(closure_sync_fn)
{
	struct closure *cl = container_of(ws, struct closure, work);
	struct closure_syncer *s = cl->s;

	/*
	 * The syncer lives on the waiter's stack and is gone as soon as done
	 * is seen: take the task first. The task itself is freed only after
	 * a grace period.
	 */
	rcu_read_lock();
	struct task_struct *p = READ_ONCE(s->task);
	smp_store_release(&s->done, 1);
	wake_up_process(p);
	rcu_read_unlock();
}

static void closure_wait_done(struct closure_syncer *s)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (smp_load_acquire(&s->done))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

extern "C" void __closure_sync(struct closure *cl)
{
	struct closure_syncer s = {current, 0};

	cl->s = &s;
	continue_at(cl, closure_sync_fn, nullptr);
	closure_wait_done(&s);
}

extern "C" int __closure_sync_timeout(struct closure *cl, unsigned long timeout)
{
	struct closure_syncer s = {current, 0};
	int ret = 0;

	cl->s = &s;
	continue_at(cl, closure_sync_fn, nullptr);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (smp_load_acquire(&s.done))
			break;
		if (!timeout) {
			/* Take the closure back, unless its last put already happened. */
			unsigned int v = (unsigned int)atomic_read(&cl->remaining);
			bool finishing = false;
			for (;;) {
				if (!v || (v & CLOSURE_RUNNING)) {
					finishing = true;
					break;
				}
				if (atomic_try_cmpxchg(&cl->remaining, (int *)&v,
						       (int)(v + CLOSURE_REMAINING_INITIALIZER)))
					break;
			}
			if (!finishing) {
				ret = -ETIME;
				break;
			}
			/*
			 * The last put is running closure_sync_fn, which will
			 * still write to s on this stack: wait for it.
			 */
			__set_current_state(TASK_RUNNING);
			closure_wait_done(&s);
			break;
		}
		timeout = (unsigned long)schedule_timeout((long)timeout);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

extern "C" void closure_return_sync(struct closure *cl)
{
	struct closure_syncer s = {current, 0};

	cl->s = &s;
	set_closure_fn(cl, closure_sync_fn, nullptr);

	/* Drop our reference, stop running and become a destructor in one step. */
	unsigned int flags = (unsigned int)__atomic_sub_fetch(
		&cl->remaining.counter, 1 + CLOSURE_RUNNING - CLOSURE_DESTRUCTOR, __ATOMIC_RELEASE);

	closure_put_after_sub_checks(flags);

	if (unlikely(flags & CLOSURE_REMAINING_MASK)) {
		/* The last put runs closure_sync_fn as destructor and drops the parent. */
		closure_wait_done(&s);
	} else {
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		if (cl->parent)
			closure_put(cl->parent);
	}
}
