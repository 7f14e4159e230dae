// The end of a task, as far as kernel threads need it: a kernel thread has
// no parent waiting for it, so it is released (taken off the task list)
// as soon as it exits, and its record goes once the last reference is
// dropped. Processes add their parent notification and reaping on top.

#include <kavro/completion.h>
#include <kavro/hardirq.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/rculist.h>
#include <kavro/bug.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/kernel_stat.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/sched/signal.h>

extern "C" {

__noreturn void do_exit(long code)
{
	struct task_struct *tsk = current;

	WARN_ON(irqs_disabled());
	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		preempt_disable();
		do_task_dead();
	}
	tsk->flags |= PF_EXITING;
	if (unlikely(tsk->tgid == 1))
		panic("Attempted to kill init! exitcode=0x%08x\n", (unsigned int)code);
	tsk->exit_code = (int)code;

	// The address space, files, the parent's notice and the release
	// (at once for a kernel thread, which nobody waits for).
	exit_process_parts(tsk, code);
	// From here a preemption would switch away from a task whose state
	// already says dead while it is still queued: the next task would
	// free its stack and the scheduler would pick it again.
	preempt_disable();
	do_task_dead();
}

static atomic_t oops_count = ATOMIC_INIT(0);
static unsigned int oops_limit = 10000;

// The end of a task that oopsed: whatever state the fault left is repaired
// first, since nothing of the faulting code will run again.
__noreturn void make_task_dead(int signr)
{
	struct task_struct *tsk = current;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(is_idle_task(tsk) || !tsk->pid))
		panic("Attempted to kill the idle task!");
	if (unlikely(irqs_disabled())) {
		pr_info("note: %s[%d] exited with irqs disabled\n", tsk->comm, tsk->pid);
		local_irq_enable();
	}
	if (unlikely(preempt_count())) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
		preempt_count_set(0);
	}
	unsigned int limit = READ_ONCE(oops_limit);
	if ((unsigned int)atomic_inc_return(&oops_count) >= limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", limit);
	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		tsk->exit_state = EXIT_DEAD;
		refcount_inc(&tsk->rcu_users);
		preempt_disable();
		do_task_dead();
	}
	do_exit(signr);
}

} // extern "C"
