/*
 * Services the RCU flavours call that other subsystems will provide: the
 * delayed-work half of the work queues, running work on every CPU, the
 * task-list walk, and normal RCU's polled grace-period cookies. They are weak, so the real
 * definitions replace them without a change here; delete this file when
 * they land.
 *
 * Until then a delayed item stays pending and never runs, as plain work
 * items do: SRCU grace periods and callbacks wait for the workers (a
 * synchronous wait before the scheduler starts needs none).
 */
#include <kavro/compiler.h>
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

/*
 * While the boot task is alone, any wait is itself a grace period: a
 * cookie is complete as soon as it is taken.
 */
__weak unsigned long get_state_synchronize_rcu(void)
{
	return 0x1;
}

__weak bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	return true;
}

} // extern "C"
