/*
 * The fair class's virtual-time arithmetic and entity tree (eevdf.cpp),
 * shared by the class and its host tests.
 */
#pragma once

#include "sched.h"

#define SCHED_TUNABLESCALING_NONE 0
#define SCHED_TUNABLESCALING_LOG 1
#define SCHED_TUNABLESCALING_LINEAR 2

/* Behaviour switches of the scheduler. */
struct sched_features {
	bool run_to_parity;
	bool place_lag;
	bool place_rel_deadline;
	bool place_deadline_initial;
	bool preempt_short;
	bool next_buddy;
	bool wakeup_preemption;
	bool delay_dequeue;
	// A CPU whose priority drops asks overloaded CPUs to push (a chain of
	// irq_work) instead of taking their runqueue locks.
	bool rt_push_ipi;
	// Slice ends of fair and deadline tasks timed between ticks.
	bool hrtick;
	bool hrtick_dl;
	// Report a need-resched that stays unserved for long.
	bool latency_warn;
	// Warn when the runqueue clock is updated twice in one lock section.
	bool warn_double_clock;
};

extern "C" {
extern struct sched_features sched_feat;

u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw);
u64 calc_delta_fair(u64 delta, struct sched_entity *se);
void avg_vruntime_add(struct cfs_rq *cfs_rq, struct sched_entity *se);
void avg_vruntime_sub(struct cfs_rq *cfs_rq, struct sched_entity *se);
u64 avg_vruntime(struct cfs_rq *cfs_rq);
int vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime);
int entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_min_vruntime(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq);
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
bool update_deadline(struct cfs_rq *cfs_rq, struct sched_entity *se);
void cancel_protect_slice(struct sched_entity *se);
void set_protect_slice(struct sched_entity *se);
void update_sysctl_for_cpus(unsigned int online_cpus);
int sched_update_scaling_for_cpus(unsigned int online_cpus);
}
