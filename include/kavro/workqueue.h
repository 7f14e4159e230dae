/*
 * Deferred work: the parts of the work-queue interface that library code
 * queues its work items with. A work item is queued at most once at a
 * time; bit 0 of `data` says it is pending.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/smp.h>
#include <kavro/types.h>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	atomic_long_t data;
	struct list_head entry;
	work_func_t func;
};

#define WORK_STRUCT_PENDING 1UL
#define WORK_CPU_UNBOUND NR_CPUS

#define INIT_WORK(_work, _func)                                                \
	do {                                                                   \
		atomic_long_set(&(_work)->data, 0);                            \
		(_work)->entry.next = &(_work)->entry;                         \
		(_work)->entry.prev = &(_work)->entry;                         \
		(_work)->func = (_func);                                       \
	} while (0)

#define work_pending(work) (atomic_long_read(&(work)->data) & WORK_STRUCT_PENDING)

extern "C" {
extern struct workqueue_struct *system_wq;
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
bool flush_work(struct work_struct *work);
}

static inline bool schedule_work(struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, system_wq, work);
}
