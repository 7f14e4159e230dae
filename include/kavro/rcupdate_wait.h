/*
 * Waiting for grace periods of several RCU flavours at once: one callback
 * is queued per distinct flavour, then all are waited for, so the waits
 * overlap instead of adding up.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>

/* At most this many flavours in one wait. */
#define RCU_WAIT_MAX_FLAVOURS 8

extern "C" void __wait_rcu_gp_array(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array);

#define _wait_rcu_gp(checktiny, state, ...)                                    \
	do {                                                                   \
		call_rcu_func_t __crcu_array[] = {__VA_ARGS__};                \
		static_assert(ARRAY_SIZE(__crcu_array) <= RCU_WAIT_MAX_FLAVOURS); \
		__wait_rcu_gp_array((checktiny), (state), (int)ARRAY_SIZE(__crcu_array), __crcu_array); \
	} while (0)

#define wait_rcu_gp(...) _wait_rcu_gp(false, TASK_UNINTERRUPTIBLE, __VA_ARGS__)
#define wait_rcu_gp_state(state, ...) _wait_rcu_gp(false, (state), __VA_ARGS__)

/* Grace periods of every flavour whose enqueue function is given, e.g. call_rcu and call_rcu_tasks. */
#define synchronize_rcu_mult(...) _wait_rcu_gp(true, TASK_UNINTERRUPTIBLE, __VA_ARGS__)
