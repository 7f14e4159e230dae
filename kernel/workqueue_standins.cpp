// Stand-ins for the work queues, until their workers exist.
//
// Nothing runs queued work: an item stays pending (so queueing it again is
// refused, as it would be while it waits) and cancelling clears it. A
// resizable hash table therefore keeps its future tables chained (lookups
// and insertions still work through the chain) instead of migrating
// entries in the background. Running work on every CPU is exact: only the
// boot CPU runs before CPU bring-up.

#include <kavro/compiler.h>
#include <kavro/standin.h>
#include <kavro/workqueue.h>
#include "../init/boot_stages.h"

extern "C" {

__weak struct workqueue_struct *system_wq;

__weak void workqueue_init_early(void) {}

__weak bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	STANDIN_WARN_ONCE("no workers, queued work stays pending and does not run");
	return !(atomic_long_fetch_or((long)WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING);
}

__weak bool cancel_work_sync(struct work_struct *work)
{
	return atomic_long_fetch_and(~(long)WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING;
}

// Returns at once: nothing will ever run the pending item to wait for.
__weak bool flush_work(struct work_struct *work)
{
	if (work_pending(work))
		STANDIN_WARN_ONCE("no workers, the pending work is not run before returning");
	return false;
}

__weak bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				  unsigned long delay)
{
	STANDIN_WARN_ONCE("no workers or timers, delayed work stays pending and does not run");
	return !(atomic_long_fetch_or((long)WORK_STRUCT_PENDING, &dwork->work.data) & WORK_STRUCT_PENDING);
}

__weak bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return atomic_long_fetch_and(~(long)WORK_STRUCT_PENDING, &dwork->work.data) & WORK_STRUCT_PENDING;
}

__weak bool flush_delayed_work(struct delayed_work *dwork)
{
	if (work_pending(&dwork->work))
		STANDIN_WARN_ONCE("no workers, the pending work is not run before returning");
	return false;
}

__weak int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct work;

	INIT_WORK(&work, func);
	func(&work);
	return 0;
}

// The workers' start: none exist, queued work stays pending (see above).
__weak void workqueue_init(void) {}

__weak void show_all_workqueues(void)
{
	STANDIN_WARN_ONCE("no work-queue state is printed");
}

} // extern "C"
