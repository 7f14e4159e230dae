/*
 * Tasks RCU flavours: grace periods whose read-side sections are whole
 * stretches of a task's execution. Classic: a task is quiescent once it
 * switched voluntarily, is off the run queues, idle, or in user mode on
 * an adaptive-tick CPU. Rude: a grace period is a work item run on every
 * online CPU.
 */
#pragma once

#include <kavro/rcupdate.h>
#include <kavro/types.h>

extern "C" {
void call_rcu_tasks(struct rcu_head *head, rcu_callback_t func);
void call_rcu_tasks_rude(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu_tasks(void);
void synchronize_rcu_tasks_rude(void);
void rcu_barrier_tasks(void);
void rcu_barrier_tasks_rude(void);
void exit_tasks_rcu_start(void);
void exit_tasks_rcu_finish(void);
void show_rcu_tasks_gp_kthreads(void);
void show_rcu_tasks_classic_gp_kthread(void);
void show_rcu_tasks_rude_gp_kthread(void);
void rcu_tasks_torture_stats_print(const char *tt, const char *tf);
void rcu_tasks_rude_torture_stats_print(const char *tt, const char *tf);
struct task_struct *get_rcu_tasks_gp_kthread(void);
struct task_struct *get_rcu_tasks_rude_gp_kthread(void);
void rcu_tasks_get_gp_data(int *flags, unsigned long *gp_seq);
void rcu_tasks_rude_get_gp_data(int *flags, unsigned long *gp_seq);
void tasks_cblist_init_generic(void);
void rcu_init_tasks_generic(void);
/* A task's quiescent state for tasks RCU: voluntary switch or rescheduling point. */
void rcu_tasks_qs(struct task_struct *t, bool preempt);
}
