/*
 * Stand-ins for the scheduler, until it exists: the single boot task and
 * the scheduler entry points it reaches. The boot task never contends with
 * anyone, so the uncontended lock paths never reach the sleeping and waking
 * calls; reaching one means a lock was contended with only one task
 * running, which is a bug, and it stops the kernel with a message naming
 * the call. The answers about tasks and CPUs are exact while the boot task
 * runs alone on the boot CPU.
 *
 * The scheduler replaces this whole file.
 */
#include <kavro/compiler.h>
#include <kavro/kernel.h>
#include <kavro/preempt.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/standin.h>

#include "../rcu/tree_services.h"
#include "../../init/boot_stages.h"

extern "C" struct mm_struct init_mm;

static struct task_struct boot_task = {
	.__state = TASK_RUNNING,
	.on_cpu = 1,
	.usage = ATOMIC_INIT(2),
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.policy = 0,
	.dl = {0},
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(boot_task.pi_lock),
	.pi_waiters = {{nullptr}, nullptr},
	.pi_top_task = nullptr,
	.pi_blocked_on = nullptr,
	.wake_q = {nullptr},
	.rcu_read_lock_nesting = 0,
	.rcu_read_unlock_special = {.s = 0},
	.rcu_node_entry = {&boot_task.rcu_node_entry, &boot_task.rcu_node_entry},
	.rcu_blocked_node = nullptr,
	.pid = 0,
	.comm = "swapper/0",
	.mm = nullptr,
	.active_mm = &init_mm,
};

#define NO_SCHEDULER(what) panic("%s: called before the scheduler exists", what)

extern "C" {

__weak void sched_init(void) {}
__weak void housekeeping_init(void) {}

struct task_struct *get_current(void)
{
	return &boot_task;
}

void schedule(void)
{
	NO_SCHEDULER("schedule");
}

void schedule_preempt_disabled(void)
{
	NO_SCHEDULER("schedule_preempt_disabled");
}

long schedule_timeout(long timeout)
{
	NO_SCHEDULER("schedule_timeout");
}

__weak long schedule_timeout_idle(long timeout)
{
	__set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

__weak long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

/* With one task there is nobody to switch to. */
void preempt_schedule(void) {}
__weak void resched_cpu(int cpu) {}
__weak void set_tsk_need_resched(struct task_struct *t) {}
__weak void set_preempt_need_resched(void) {}
__weak void cond_resched(void) {}

int wake_up_process(struct task_struct *p)
{
	NO_SCHEDULER("wake_up_process");
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	NO_SCHEDULER("wake_up_state");
}

bool need_resched(void)
{
	return false;
}

void might_resched(void) {}

int io_schedule_prepare(void)
{
	return 0;
}

void io_schedule_finish(int token) {}

void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	NO_SCHEDULER("rt_mutex_setprio");
}

void rt_mutex_pre_schedule(void) {}

void rt_mutex_schedule(void)
{
	NO_SCHEDULER("rt_mutex_schedule");
}

void rt_mutex_post_schedule(void) {}

__weak bool task_curr(const struct task_struct *p)
{
	return p == current;
}

__weak int task_cpu(const struct task_struct *p)
{
	return 0;
}

__weak bool idle_cpu(int cpu)
{
	return false;
}

__weak struct task_struct *cpu_curr_snapshot(int cpu)
{
	return cpu == 0 ? get_current() : nullptr;
}

/* Nothing can start or stop running while the boot task is alone. */
__weak int task_call_func(struct task_struct *p, int (*func)(struct task_struct *t, void *arg), void *arg)
{
	return func(p, arg);
}

/* No CPU has an idle task before the scheduler starts them. */
__weak struct task_struct *idle_task(int cpu)
{
	return nullptr;
}

/* Stall reports call these for the tasks and CPUs they blame. */
__weak void sched_show_task(struct task_struct *p)
{
	STANDIN_WARN_ONCE("no scheduler, the task's state and stack are not shown");
}

__weak void dump_cpu_task(int cpu)
{
	STANDIN_WARN_ONCE("no scheduler, the CPU's current task is not shown");
}

} // extern "C"
