// Work-queue entry points that library code calls before the work-queue
// subsystem is built. They are weak, so its real definitions replace them
// without a change here; delete this file when it lands.
//
// Until then nothing runs queued work: an item stays pending, so a resizable
// hash table keeps its future tables chained (lookups and insertions still
// work through the chain) instead of migrating entries in the background.

#include <kavro/compiler.h>
#include <kavro/workqueue.h>

extern "C" {

__weak struct workqueue_struct *system_wq;

__weak bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	return !(atomic_long_fetch_or((long)WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING);
}

__weak bool cancel_work_sync(struct work_struct *work)
{
	return atomic_long_fetch_and(~(long)WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING;
}

__weak bool flush_work(struct work_struct *work)
{
	return false;
}
}
