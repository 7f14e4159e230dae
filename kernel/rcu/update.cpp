/*
 * Switches and helpers shared by every RCU flavour: expedited and normal
 * modes, callback hurrying, the boot phase as RCU sees it, the generic
 * wait for several flavours at once, and the end-of-boot transition.
 *
 * From power-on until the in-kernel boot ends every grace period is
 * expedited and every callback hurried (both nesting counts start at 1).
 */
#define MODULE_PARAM_PREFIX "rcupdate."

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/moduleparam.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rcupdate_wait.h>
#include <kavro/sched.h>

#include "rcu.h"
#include "rcu_seq.h"

extern "C" {

int rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
int rcu_expedited;
int rcu_normal;
int rcu_normal_after_boot;
unsigned long rcu_seq_warnings;

/* Stall-report settings that the boot announcement reports when changed. */
int rcu_cpu_stall_suppress;
int rcu_cpu_stall_timeout = 21;
int rcu_task_stall_timeout = 150000;
int rcu_task_stall_info_mult = 3;

}

module_param(rcu_expedited, int, 0444);
module_param(rcu_normal, int, 0444);
module_param(rcu_normal_after_boot, int, 0444);
module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_timeout, int, 0644);
module_param(rcu_task_stall_timeout, int, 0644);
module_param(rcu_task_stall_info_mult, int, 0444);

static atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
static atomic_t rcu_async_hurry_nesting = ATOMIC_INIT(1);
static bool rcu_boot_ended;

extern "C" {

bool rcu_gp_is_normal(void)
{
	return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT;
}

bool rcu_gp_is_expedited(void)
{
	return rcu_expedited || atomic_read(&rcu_expedited_nesting);
}

void rcu_expedite_gp(void)
{
	atomic_inc(&rcu_expedited_nesting);
}

void rcu_unexpedite_gp(void)
{
	atomic_dec(&rcu_expedited_nesting);
}

void rcu_async_hurry(void)
{
	atomic_inc(&rcu_async_hurry_nesting);
}

void rcu_async_relax(void)
{
	atomic_dec(&rcu_async_hurry_nesting);
}

bool rcu_async_should_hurry(void)
{
	return atomic_read(&rcu_async_hurry_nesting) != 0;
}

bool rcu_inkernel_boot_has_ended(void)
{
	return READ_ONCE(rcu_boot_ended);
}

void rcu_end_inkernel_boot(void)
{
	rcu_unexpedite_gp();
	rcu_async_relax();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
	WRITE_ONCE(rcu_boot_ended, true);
}

int rcu_set_runtime_mode(void)
{
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	return 0;
}

} // extern "C"

core_initcall(rcu_set_runtime_mode);

extern "C" {

unsigned long get_completed_synchronize_rcu(void)
{
	return RCU_GET_STATE_COMPLETED;
}

void wakeme_after_rcu(struct rcu_head *head)
{
	struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);
	rcu_completion_complete(&rcu->completion);
}

void __wait_rcu_gp(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array,
		   struct rcu_synchronize *rs_array)
{
	int i, j;

	for (i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu) {
			might_resched();
			continue;
		}
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i) {
			rcu_completion_init(&rs_array[i].completion);
			crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
		}
	}

	for (i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i)
			rcu_completion_wait(&rs_array[i].completion, state);
	}
}

/* The record array lives here so that callers need not know its layout. */
void __wait_rcu_gp_array(bool checktiny, unsigned int state, int n, call_rcu_func_t *crcu_array)
{
	struct rcu_synchronize rs_array[RCU_WAIT_MAX_FLAVOURS];

	if (WARN_ON_ONCE(n > RCU_WAIT_MAX_FLAVOURS))
		n = RCU_WAIT_MAX_FLAVOURS;
	__wait_rcu_gp(checktiny, state, n, crcu_array, rs_array);
}

void finish_rcuwait(struct rcuwait *w)
{
	__atomic_store_n(&w->task, (struct task_struct *)nullptr, __ATOMIC_RELEASE);
	__set_current_state(TASK_RUNNING);
}

int rcuwait_wake_up(struct rcuwait *w)
{
	int ret = 0;
	struct task_struct *task;

	/* Pairs with the barrier of the waiter's set_current_state(). */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	rcu_read_lock();
	task = __atomic_load_n(&w->task, __ATOMIC_ACQUIRE);
	if (task)
		ret = wake_up_process(task);
	rcu_read_unlock();
	return ret;
}

void rcupdate_announce_bootup_oddness(void)
{
	if (rcu_normal)
		pr_info("\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
	if (rcu_cpu_stall_suppress)
		pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
	if (rcu_cpu_stall_timeout != 21)
		pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n",
			rcu_cpu_stall_timeout);
	if (rcu_task_stall_timeout != 150000)
		pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
			rcu_task_stall_timeout);
	int mult = clamp(rcu_task_stall_info_mult, 1, 10);
	if (mult != rcu_task_stall_info_mult) {
		pr_info("\tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n",
			mult);
		WRITE_ONCE(rcu_task_stall_info_mult, mult);
	}
	pr_info("\tTrampoline variant of Tasks RCU enabled.\n");
	pr_info("\tRude variant of Tasks RCU enabled.\n");
	pr_info("\tTracing variant of Tasks RCU enabled.\n");
}

/* Self-tests and tracing hooks: nothing in this system. */
void rcu_early_boot_tests(void) {}
void rcu_test_sync_prims(void) {}

} // extern "C"
