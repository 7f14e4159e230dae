// The system call a task is blocked in. For another task the snapshot of
// its saved user registers is only trusted when its context-switch count is
// the same before and after: the task is never stopped or locked.
#include <kavro/syscall_info.h>
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>

/*
 * Services of the process and scheduler subsystems: a reference on the
 * task's kernel stack, the user register record at its top, whether the
 * task's system call came through the 32-bit ABI, and the wait for the task
 * to be off its CPU. Until those exist no task can be examined safely, so
 * the answer is -EAGAIN.
 */
extern "C" {
void *try_get_task_stack(struct task_struct *tsk) __weak;
void put_task_stack(struct task_struct *tsk) __weak;
struct pt_regs *task_pt_regs(struct task_struct *tsk) __weak;
bool task_in_compat_syscall(struct task_struct *tsk) __weak;
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state) __weak;
}

extern "C" {

int collect_syscall(struct task_struct *target, struct syscall_info *info)
{
	unsigned long args[6] = {};
	struct pt_regs *regs;

	if (!try_get_task_stack || !put_task_stack || !task_pt_regs)
		return -EAGAIN;

	/* The task has exited and released its stack: it is in no call. */
	if (!try_get_task_stack(target)) {
		memset(info, 0, sizeof(*info));
		info->data.nr = -1;
		return 0;
	}

	regs = task_pt_regs(target);
	if (!regs) {
		put_task_stack(target);
		return -EAGAIN;
	}

	info->sp = regs->sp;
	info->data.instruction_pointer = regs->ip;
	info->data.nr = syscall_get_nr(regs);
	if (info->data.nr != -1)
		syscall_get_arguments(regs, task_in_compat_syscall && task_in_compat_syscall(target),
				      args);
	memcpy(info->data.args, args, sizeof(args));

	put_task_stack(target);
	return 0;
}

int task_current_syscall(struct task_struct *target, struct syscall_info *info)
{
	unsigned long ncsw;
	unsigned int state;

	if (target == current)
		return collect_syscall(target, info);

	if (!wait_task_inactive)
		return -EAGAIN;

	state = READ_ONCE(target->__state);
	if (!state)
		return -EAGAIN;

	ncsw = wait_task_inactive(target, state);
	if (!ncsw || collect_syscall(target, info) || wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}

} // extern "C"
