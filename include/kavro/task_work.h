/*
 * Task work: callbacks a task runs in its own context at its next return
 * to user mode, when it stops for a signal, or when it exits.
 */
#pragma once

#include <kavro/types.h>

struct task_struct;

enum task_work_notify_mode {
	TWA_NONE = 0,
	TWA_RESUME = 1,
	TWA_SIGNAL = 2,
	TWA_SIGNAL_NO_IPI = 3,
	TWA_NMI_CURRENT = 4,
	TWA_FLAGS = 0xff00,
	TWAF_NO_ALLOC = 0x0100,
};

static inline void init_task_work(struct callback_head *twork, void (*func)(struct callback_head *))
{
	twork->func = func;
}

extern "C" {
[[nodiscard]] int task_work_add(struct task_struct *task, struct callback_head *work,
				enum task_work_notify_mode mode);
struct callback_head *task_work_cancel_match(struct task_struct *task,
					     bool (*match)(struct callback_head *, void *data),
					     void *data);
struct callback_head *task_work_cancel_func(struct task_struct *task,
					    void (*func)(struct callback_head *));
bool task_work_cancel(struct task_struct *task, struct callback_head *cb);
void task_work_run(void);
/* Asks a task running on another CPU to pass through the kernel soon. */
void kick_process(struct task_struct *tsk);
}
