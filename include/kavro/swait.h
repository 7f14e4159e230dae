/*
 * Simple wait queues: a raw spinlock and a list of waiting tasks, with no
 * wake function per entry: every wake-up is a plain task wake-up, in
 * arrival order. Completions are built on them.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct swait_queue_head {
	raw_spinlock_t lock;
	struct list_head task_list;
};

/* One waiter, on its own stack; its link points at itself when unqueued. */
struct swait_queue {
	struct task_struct *task;
	struct list_head task_list;
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) {__RAW_SPIN_LOCK_UNLOCKED((name).lock), {&(name).task_list, &(name).task_list}}
#define DECLARE_SWAIT_QUEUE_HEAD(name) struct swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)

#define __SWAITQUEUE_INITIALIZER(name) {current, {&(name).task_list, &(name).task_list}}
#define DECLARE_SWAITQUEUE(name) struct swait_queue name = __SWAITQUEUE_INITIALIZER(name)

extern "C" {
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key);
void swake_up_locked(struct swait_queue_head *q, int wake_flags);
void swake_up_one(struct swait_queue_head *q);
void swake_up_all_locked(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait);
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);
void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
}

static inline void init_swait_queue_head(struct swait_queue_head *q)
{
	__init_swait_queue_head(q, "swait", nullptr);
}

/* Whether anyone waits; the caller orders its condition store before it. */
static inline bool swait_active(struct swait_queue_head *q)
{
	return !list_empty(&q->task_list);
}

static inline bool swq_has_sleeper(struct swait_queue_head *q)
{
	smp_mb();
	return swait_active(q);
}

#define __swait_event(wq, condition, state, ret, cmd)                          \
	({                                                                     \
		long __ret = ret;                                              \
		struct swait_queue __wait = __SWAITQUEUE_INITIALIZER(__wait);   \
		for (;;) {                                                     \
			long __int = prepare_to_swait_event(&(wq), &__wait, state); \
			if (condition)                                         \
				break;                                         \
			if (__int) {                                           \
				__ret = __int;                                 \
				break;                                         \
			}                                                      \
			cmd;                                                   \
		}                                                              \
		finish_swait(&(wq), &__wait);                                  \
		__ret;                                                         \
	})

#define swait_event_exclusive(wq, condition)                                   \
	do {                                                                   \
		if (!(condition))                                              \
			(void)__swait_event(wq, condition, TASK_UNINTERRUPTIBLE, 0, schedule()); \
	} while (0)

#define swait_event_interruptible_exclusive(wq, condition)                     \
	({                                                                     \
		int __r = 0;                                                   \
		if (!(condition))                                              \
			__r = (int)__swait_event(wq, condition, TASK_INTERRUPTIBLE, 0, schedule()); \
		__r;                                                           \
	})
