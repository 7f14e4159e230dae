/*
 * Tasks-trace RCU: readers only count their nesting in their own task and
 * may sleep inside; the grace-period side examines running and switched-
 * out readers and makes those still inside report at their outermost
 * unlock.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/kernel.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>

/* need_qs bits of the task's trc_reader_special. */
#define TRC_NEED_QS 0x1         /* must report at the outermost unlock */
#define TRC_NEED_QS_CHECKED 0x2 /* examined in this grace period */

extern "C" {
void rcu_read_unlock_trace_special(struct task_struct *t);
void rcu_tasks_trace_qs_blkd(struct task_struct *t);
u8 rcu_trc_cmpxchg_need_qs(struct task_struct *t, u8 old, u8 new_);
void rcu_tasks_trace_qs(struct task_struct *t);
void exit_tasks_rcu_finish_trace(struct task_struct *t);
void call_rcu_tasks_trace(struct rcu_head *rhp, rcu_callback_t func);
void synchronize_rcu_tasks_trace(void);
void rcu_barrier_tasks_trace(void);
void show_rcu_tasks_trace_gp_kthread(void);
void rcu_tasks_trace_torture_stats_print(const char *tt, const char *tf);
struct task_struct *get_rcu_tasks_trace_gp_kthread(void);
void rcu_tasks_trace_get_gp_data(int *flags, unsigned long *gp_seq);
}

static inline void rcu_read_lock_trace(void)
{
	struct task_struct *t = current;

	WRITE_ONCE(t->trc_reader_nesting, READ_ONCE(t->trc_reader_nesting) + 1);
	barrier();
}

/*
 * During the outermost unlock the nesting briefly reads negative, so an
 * examiner knows an unlock is in progress and looks again later.
 */
static inline void rcu_read_unlock_trace(void)
{
	struct task_struct *t = current;
	int nesting = READ_ONCE(t->trc_reader_nesting) - 1;

	barrier();
	WRITE_ONCE(t->trc_reader_nesting, INT_MIN + nesting);
	if (likely(!READ_ONCE(t->trc_reader_special.s)) || nesting) {
		WRITE_ONCE(t->trc_reader_nesting, nesting);
		return;
	}
	rcu_read_unlock_trace_special(t);
}
