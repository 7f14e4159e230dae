/*
 * Task work: a lock-free stack of callbacks on each task. Adding is a
 * compare-and-exchange on the head; running detaches the whole stack at
 * once; cancelling walks it under the task's pi_lock, which the runner
 * takes and drops after detaching so no cancel is still walking the
 * entries it is about to call.
 */
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/lock_guard.h>
#include <kavro/sched.h>
#include <asm/thread_info.h>
#include <kavro/spinlock.h>
#include <kavro/task_work.h>

extern "C" void cond_resched(void);
extern "C" int wake_up_state(struct task_struct *p, unsigned int state);

// The head of a task that has run its last work while exiting.
static struct callback_head work_exited;

static inline struct callback_head *cmpxchg_head(struct callback_head **p, struct callback_head *old,
						 struct callback_head *val)
{
	__atomic_compare_exchange_n(p, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
	return old;
}

extern "C" {

int task_work_add(struct task_struct *task, struct callback_head *work,
		  enum task_work_notify_mode notify)
{
	notify = (enum task_work_notify_mode)(notify & ~TWA_FLAGS);
	if (notify == TWA_NMI_CURRENT && WARN_ON_ONCE(task != current))
		return -EINVAL;

	struct callback_head *head = READ_ONCE(task->task_works);
	for (;;) {
		if (unlikely(head == &work_exited))
			return -ESRCH;
		work->next = head;
		struct callback_head *seen = cmpxchg_head(&task->task_works, head, work);
		if (seen == head)
			break;
		head = seen;
	}

	switch (notify) {
	case TWA_NONE:
		break;
	case TWA_RESUME:
		if (!(__atomic_fetch_or(&task->thread_info.flags, THREAD_WORK_RESUME, __ATOMIC_SEQ_CST) &
		      THREAD_WORK_RESUME))
			kick_process(task);
		break;
	case TWA_SIGNAL:
		if (!(__atomic_fetch_or(&task->thread_info.flags, THREAD_WORK_SIGNAL_NOTIFY,
					__ATOMIC_SEQ_CST) &
		      THREAD_WORK_SIGNAL_NOTIFY) &&
		    !wake_up_state(task, TASK_INTERRUPTIBLE))
			kick_process(task);
		break;
	case TWA_SIGNAL_NO_IPI:
		if (!(__atomic_fetch_or(&task->thread_info.flags, THREAD_WORK_SIGNAL_NOTIFY,
					__ATOMIC_SEQ_CST) &
		      THREAD_WORK_SIGNAL_NOTIFY))
			wake_up_state(task, TASK_INTERRUPTIBLE);
		break;
	case TWA_NMI_CURRENT:
		// Only the current task can be asked from NMI context, and it
		// passes the exit work before it runs user code again.
		set_tsk_thread_flag(task, TIF_NOTIFY_RESUME);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return 0;
}

struct callback_head *task_work_cancel_match(struct task_struct *task,
					     bool (*match)(struct callback_head *, void *data),
					     void *data)
{
	if (!READ_ONCE(task->task_works))
		return nullptr;

	RawSpinLockIrqSaveGuard g(&task->pi_lock);
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work = READ_ONCE(*pprev);
	while (work && work != &work_exited) {
		if (!match(work, data)) {
			pprev = &work->next;
			work = READ_ONCE(*pprev);
			continue;
		}
		struct callback_head *seen = cmpxchg_head(pprev, work, work->next);
		if (seen == work)
			return work;
		// Only the head can change under us: an add or a run moved it.
		work = seen;
	}
	return nullptr;
}

static bool match_func(struct callback_head *cb, void *data)
{
	return cb->func == data;
}

struct callback_head *task_work_cancel_func(struct task_struct *task,
					    void (*func)(struct callback_head *))
{
	return task_work_cancel_match(task, match_func, (void *)func);
}

static bool match_cb(struct callback_head *cb, void *data)
{
	return cb == data;
}

bool task_work_cancel(struct task_struct *task, struct callback_head *cb)
{
	return task_work_cancel_match(task, match_cb, cb) == cb;
}

void task_work_run(void)
{
	struct task_struct *task = current;

	for (;;) {
		struct callback_head *work = READ_ONCE(task->task_works);
		struct callback_head *seen;
		do {
			struct callback_head *head = nullptr;
			if (!work) {
				if (!(task->flags & PF_EXITING))
					return;
				head = &work_exited;
			}
			seen = cmpxchg_head(&task->task_works, work, head);
			if (seen == work)
				break;
			work = seen;
		} while (true);
		if (!work)
			return;

		// A cancel walking the detached entries finishes first.
		{
			RawSpinLockIrqGuard g(&task->pi_lock);
			(void)g;
		}

		do {
			struct callback_head *next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}

} // extern "C"
