/*
 * Services the RCU flavours call that other subsystems will provide: the
 * delayed-work half of the work queues. They are weak, so the real
 * definitions replace them without a change here; delete this file when
 * they land.
 *
 * Until then a delayed item stays pending and never runs, as plain work
 * items do: SRCU grace periods and callbacks wait for the workers (a
 * synchronous wait before the scheduler starts needs none).
 */
#include <kavro/compiler.h>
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

} // extern "C"
