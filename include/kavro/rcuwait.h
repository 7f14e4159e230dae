/*
 * rcuwait: one task waiting for a condition. The waiter publishes itself
 * in `task`, sets its state, re-checks the condition and sleeps; a waker
 * wakes whoever is published. The task is read under RCU, so it cannot
 * be freed between the read and the wake-up.
 */
#pragma once

#include <kavro/sched.h>

struct rcuwait {
	struct task_struct *task;
};

#define __RCUWAIT_INITIALIZER(name) {nullptr}

static inline void rcuwait_init(struct rcuwait *w)
{
	w->task = nullptr;
}

// Someone waits: read without a lock, as a hint for the waker.
static inline bool rcuwait_active(struct rcuwait *w)
{
	return __atomic_load_n(&w->task, __ATOMIC_RELAXED) != nullptr;
}

extern "C" {
void finish_rcuwait(struct rcuwait *w);
int rcuwait_wake_up(struct rcuwait *w);
}

static inline void prepare_to_rcuwait(struct rcuwait *w)
{
	__atomic_store_n(&w->task, current, __ATOMIC_RELEASE);
}

/*
 * Sleep in `state` until `condition` holds; the waker publishes its
 * change, then calls rcuwait_wake_up().
 */
#define rcuwait_wait_event(w, condition, state)                                \
	do {                                                                   \
		prepare_to_rcuwait(w);                                         \
		for (;;) {                                                     \
			set_current_state(state);                              \
			if (condition)                                         \
				break;                                         \
			schedule();                                            \
		}                                                              \
		finish_rcuwait(w);                                             \
	} while (0)
