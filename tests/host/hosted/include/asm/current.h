/*
 * Hosted layer: the task of the calling host thread. As in the image, where
 * `current` is one %gs-relative load, the common case is one thread-local
 * load; the thread's first call makes its task.
 */
#pragma once

struct task_struct;

extern "C" struct task_struct *hosted_current_first(void);
extern constinit thread_local struct task_struct *hosted_current_task;

static inline struct task_struct *get_current(void)
{
	struct task_struct *t = hosted_current_task;

	if (__builtin_expect(t != nullptr, 1))
		return t;
	return hosted_current_first();
}
