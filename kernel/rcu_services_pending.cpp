/*
 * Services the RCU flavours call that other subsystems will provide: the
 * delayed-work half of the work queues, running work on every CPU, the
 * task-list walk, and the scheduler services tasks-trace RCU examines
 * readers with. The stand-ins are exact while the boot task runs alone on
 * the boot CPU. They are weak, so the real
 * definitions replace them without a change here; delete this file when
 * they land.
 *
 * Until then a delayed item stays pending and never runs, as plain work
 * items do: SRCU grace periods and callbacks wait for the workers (a
 * synchronous wait before the scheduler starts needs none).
 */
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/workqueue.h>

extern "C" {

__weak bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				  unsigned long delay)
{
	return !(atomic_long_fetch_or((long)WORK_STRUCT_PENDING, &dwork->work.data) & WORK_STRUCT_PENDING);
}

__weak bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return atomic_long_fetch_and(~(long)WORK_STRUCT_PENDING, &dwork->work.data) & WORK_STRUCT_PENDING;
}

__weak bool flush_delayed_work(struct delayed_work *dwork)
{
	return false;
}

/* Only the boot CPU runs before CPU bring-up: running here is running everywhere. */
__weak int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct work;

	INIT_WORK(&work, func);
	func(&work);
	return 0;
}

/* Before processes exist the boot task is the only thread. */
__weak struct task_struct *task_list_first(void)
{
	return get_current();
}

__weak struct task_struct *task_list_next(struct task_struct *t)
{
	return nullptr;
}

__weak struct task_struct *cpu_curr_snapshot(int cpu)
{
	return cpu == 0 ? get_current() : nullptr;
}

/* Nothing can start or stop running while the boot task is alone. */
__weak int task_call_func(struct task_struct *p, int (*func)(struct task_struct *t, void *arg), void *arg)
{
	return func(p, arg);
}

__weak struct task_struct *idle_task(int cpu)
{
	return nullptr;
}

} // extern "C"
