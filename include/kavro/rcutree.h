/*
 * Tree RCU as the rest of the kernel calls it: the hooks the scheduler,
 * the tick, interrupt entry and CPU hotplug call, boot set-up, callback
 * offloading controls and diagnostics.
 */
#pragma once

#include <kavro/rcupdate.h>
#include <kavro/types.h>

struct task_struct;

extern "C" {
/* Scheduler, tick and softirq hooks. */
void rcu_note_context_switch(bool preempt);
void rcu_sched_clock_irq(int user);
void rcu_softirq_qs(void);
int rcu_needs_cpu(void);
void rcu_momentary_eqs(void);
void rcu_request_urgent_qs_task(struct task_struct *t);
void __rcu_irq_enter_check_tick(void);
bool rcu_watching_zero_in_eqs(int cpu, int *vp);
void rcu_read_unlock_special(struct task_struct *t);
void exit_rcu(void);

/* CPU hotplug and boot. */
void rcu_init(void);
void rcu_init_nohz(void);
void rcu_scheduler_starting(void);
int rcu_spawn_gp_kthread(void);
int rcutree_prepare_cpu(unsigned int cpu);
void rcutree_report_cpu_starting(unsigned int cpu);
void rcutree_report_cpu_dead(void);
void rcutree_migrate_callbacks(int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
bool rcu_cpu_online(int cpu);
bool rcu_cpu_beenfullyonline(int cpu);
void kfree_rcu_scheduler_running(void);

/* Grace-period state for other flavours, diagnostics and torture tests. */
unsigned long rcu_get_gp_seq(void);
unsigned long rcu_exp_batches_completed(void);
int rcu_get_gp_kthreads_prio(void);
void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq);
void rcu_force_quiescent_state(void);

/* Callback offloading. */
int rcu_nocb_cpu_offload(int cpu);
int rcu_nocb_cpu_deoffload(int cpu);
void rcu_nocb_flush_deferred_wakeup(void);
void rcu_bind_current_to_nocb(void);
unsigned long rcu_get_jiffies_lazy_flush(void);
void rcu_set_jiffies_lazy_flush(unsigned long j);

/* Stall detection. */
int rcu_jiffies_till_stall_check(void);
int rcu_exp_jiffies_till_stall_check(void);
bool rcu_gp_might_be_stalled(void);
void rcu_cpu_stall_reset(void);
bool rcu_check_boost_fail(unsigned long gp_state, int *cpup);
void rcu_fwd_progress_check(unsigned long j);
void show_rcu_gp_kthreads(void);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);
}
