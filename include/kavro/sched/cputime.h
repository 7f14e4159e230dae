/* CPU-time totals of tasks and processes as reported to user space. */
#pragma once

#include <kavro/math64.h>
#include <kavro/spinlock_types.h>
#include <kavro/types.h>

struct task_struct;

struct task_cputime {
	u64 stime;
	u64 utime;
	unsigned long long sum_exec_runtime;
};

// The user/system split last reported, which later reports never go
// below.
struct prev_cputime {
	u64 utime;
	u64 stime;
	raw_spinlock_t lock;
};

extern "C" {
void prev_cputime_init(struct prev_cputime *prev);
bool task_cputime(struct task_struct *t, u64 *utime, u64 *stime);
u64 task_gtime(struct task_struct *t);
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st);
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void account_guest_time(struct task_struct *p, u64 cputime);
void account_steal_time(u64 cputime);
u64 task_sched_runtime(struct task_struct *p);
}

/*
 * The scaling step on plain values: rtime split in the ratio of the
 * sampled stime and utime, then held so that neither reported part falls
 * below its previous value and the two add up to rtime. Returns false
 * (leaving the outputs alone) when rtime is not beyond what was reported.
 */
static inline bool cputime_scale(u64 rtime, u64 stime, u64 utime, u64 prev_utime, u64 prev_stime, u64 *ut,
				 u64 *st)
{
	if (prev_stime + prev_utime >= rtime)
		return false;
	if (stime == 0) {
		// All of it is user time.
	} else if (utime == 0) {
		stime = rtime;
	} else {
		u64 s = mul_u64_u64_div_u64(stime, rtime, stime + utime);

		stime = s > rtime ? rtime : s;
	}
	if (stime < prev_stime)
		stime = prev_stime;
	utime = rtime - stime;
	if (utime < prev_utime) {
		utime = prev_utime;
		stime = rtime - utime;
	}
	*ut = utime;
	*st = stime;
	return true;
}
