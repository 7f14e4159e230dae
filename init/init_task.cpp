// The boot task: it runs start_kernel on the image's initial stack, then
// becomes CPU 0's idle task. It heads the task list.

#include <kavro/audit.h>
#include <kavro/cred.h>
#include <kavro/init.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/sched/task.h>
#include <asm/sections.h>

extern "C" struct mm_struct init_mm;

extern "C" {

struct task_struct init_task __aligned(64) = {
	.thread_info = {.flags = 0, .syscall_work = 0, .status = 0},
	.__state = TASK_RUNNING,
	.saved_state = TASK_RUNNING,
	.stack = init_thread_union,
	.usage = ATOMIC_INIT(2),
	.flags = PF_KTHREAD,
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.policy = SCHED_NORMAL,
	.nr_cpus_allowed = NR_CPUS,
	.cpus_ptr = &init_task.cpus_mask,
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.pi_waiters = {{nullptr}, nullptr},
	.pi_top_task = nullptr,
	.pi_blocked_on = nullptr,
	.wake_q = {nullptr},
	.rcu_read_lock_nesting = 0,
	.rcu_read_unlock_special = {.s = 0},
	.rcu_node_entry = {&init_task.rcu_node_entry, &init_task.rcu_node_entry},
	.rcu_blocked_node = nullptr,
	.rcu_tasks_idle_cpu = -1,
	.rcu_tasks_holdout_list = {&init_task.rcu_tasks_holdout_list, &init_task.rcu_tasks_holdout_list},
	.rcu_tasks_exit_cpu = -1,
	.rcu_tasks_exit_list = {&init_task.rcu_tasks_exit_list, &init_task.rcu_tasks_exit_list},
	.trc_holdout_list = {&init_task.trc_holdout_list, &init_task.trc_holdout_list},
	.trc_blkd_node = {&init_task.trc_blkd_node, &init_task.trc_blkd_node},
	.tasks = {&init_task.tasks, &init_task.tasks},
	.mm = nullptr,
	.active_mm = &init_mm,
	.exit_signal = 0,
	.pid = 0,
	.tgid = 0,
	.real_parent = &init_task,
	.parent = &init_task,
	.group_leader = &init_task,
	.comm = "swapper",
	.rcu_users = REFCOUNT_INIT(2),
	.stack_refcount = REFCOUNT_INIT(1),
	.loginuid = INVALID_UID,
	.sessionid = AUDIT_SID_UNSET,
};

// The guard word at the lowest address of the stack, checked at every
// schedule.
void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

} // extern "C"
