/*
 * Scheduler entry points for the single boot task, until the scheduler
 * exists. The boot task never contends with anyone, so the uncontended
 * lock paths never reach the sleeping and waking calls; reaching one means
 * a lock was contended with only one task running, which is a bug, and it
 * stops the kernel with a message naming the call.
 *
 * The scheduler replaces this whole file.
 */
#include <kavro/kernel.h>
#include <kavro/preempt.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>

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
	.pi_waiters = {&boot_task.pi_waiters, &boot_task.pi_waiters},
	.pi_top_task = nullptr,
	.pi_blocked_on = nullptr,
	.wake_q = {nullptr},
	.rcu_read_lock_nesting = 0,
	.rcu_read_unlock_special = {.s = 0},
	.rcu_node_entry = {&boot_task.rcu_node_entry, &boot_task.rcu_node_entry},
	.rcu_blocked_node = nullptr,
	.pid = 0,
	.comm = "swapper/0",
};

#define NO_SCHEDULER(what) panic("%s: called before the scheduler exists", what)

extern "C" {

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

/* With one task there is nobody to switch to. */
void preempt_schedule(void) {}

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

void __put_task_struct(struct task_struct *t)
{
	NO_SCHEDULER("__put_task_struct");
}

/* No signals can be sent before there are processes. */
bool signal_pending(struct task_struct *p)
{
	return false;
}

bool fatal_signal_pending(struct task_struct *p)
{
	return false;
}

/* No bottom halves can be pending before softirqs exist. */
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	*preempt_count_ptr() -= (int)cnt;
}

} // extern "C"
