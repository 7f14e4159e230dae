/*
 * Deferred work: the parts of the work-queue interface that library code
 * queues its work items with. A work item is queued at most once at a
 * time; bit 0 of `data` says it is pending.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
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

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

/*
 * A work item queued after a delay in jiffies. `expires` stands where the
 * timer will be once timers exist: the jiffy at which the item is due.
 */
struct delayed_work {
	struct work_struct work;
	unsigned long expires;
	struct workqueue_struct *wq;
	int cpu;
};

#define INIT_DELAYED_WORK(_work, _func)                                        \
	do {                                                                   \
		INIT_WORK(&(_work)->work, (_func));                            \
		(_work)->expires = 0;                                          \
		(_work)->wq = nullptr;                                         \
		(_work)->cpu = WORK_CPU_UNBOUND;                               \
	} while (0)

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	return container_of(work, struct delayed_work, work);
}

extern "C" {
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool flush_delayed_work(struct delayed_work *dwork);
/* Runs func as a work item on every online CPU and waits for all; 0 or -ENOMEM. */
int schedule_on_each_cpu(work_func_t func);
}

static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				      unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
