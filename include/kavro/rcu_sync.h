/*
 * rcu_sync: a switch that keeps a lock's readers on a fast path needing no
 * shared writes, and moves them to a slow path while writers are active.
 * Readers test rcu_sync_is_idle() inside a normal RCU read-side section;
 * a writer entering waits one grace period so that no reader can still be
 * on the fast path, and the switch falls back to idle one grace period
 * after the last writer leaves.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct rcu_sync {
	int gp_state;
	int gp_count;
	/* Its spinlock guards the whole record. */
	wait_queue_head_t gp_wait;
	struct rcu_head cb_head;
};

enum {
	GP_IDLE = 0,
	GP_ENTER = 1,
	GP_PASSED = 2,
	GP_EXIT = 3,
	GP_REPLAY = 4,
};

#define __RCU_SYNC_INITIALIZER(name) {GP_IDLE, 0, __WAIT_QUEUE_HEAD_INITIALIZER(name.gp_wait), {nullptr, nullptr}}

extern "C" {
void rcu_sync_init(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_dtor(struct rcu_sync *rsp);
void rcu_sync_func(struct rcu_head *rhp);
}

/* Callers are inside a normal RCU read-side section. */
static inline bool rcu_sync_is_idle(struct rcu_sync *rsp)
{
	return !READ_ONCE(rsp->gp_state);
}
