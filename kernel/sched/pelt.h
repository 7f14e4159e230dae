/*
 * Per-entity load tracking arithmetic (pelt.cpp), shared by the classes
 * and the host tests.
 */
#pragma once

#include "sched.h"

/* A fully runnable sum, and the smallest divider of a sum. */
#define LOAD_AVG_MAX 47742
#define PELT_MIN_DIVIDER (LOAD_AVG_MAX - 1024)
#define LOAD_AVG_PERIOD 32
#define UTIL_EST_CURRENT 0x80000000u

extern "C" {
extern const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD];

u64 decay_load(u64 val, u64 n);
int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable,
		       int running);
void ___update_load_avg(struct sched_avg *sa, unsigned long load);
int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se);
int __update_load_avg_blocked_se(u64 now, struct sched_entity *se);
int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq);
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running);
}

static inline u32 get_pelt_divider(struct sched_avg *avg)
{
	return PELT_MIN_DIVIDER + avg->period_contrib;
}
