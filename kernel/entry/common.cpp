/*
 * Entry and exit work shared by every entry from user mode: system calls,
 * exceptions and interrupts. The fast path is one read of the system-call
 * work word and one read of the thread flags; everything else sits behind
 * those two tests.
 */
#include <kavro/compiler.h>
#include <kavro/context_tracking.h>
#include <kavro/entry-common.h>
#include <kavro/irqflags.h>
#include <kavro/preempt.h>
#include <kavro/sched.h>
#include <asm/thread_info.h>
#include <kavro/task_work.h>

extern "C" {

long syscall_trace_enter(struct pt_regs *regs, long syscall, unsigned long work)
{
	// No tracer, seccomp filter, audit or user dispatch can be set up
	// yet, so no work bit is ever set; a stray one changes nothing.
	(void)work;
	return (long)(int)regs->orig_ax == syscall ? syscall : (long)(int)regs->orig_ax;
}

void syscall_enter_from_user_mode_prepare(struct pt_regs *regs)
{
	(void)regs;
	user_exit_callable();
	local_irq_enable();
}

long syscall_enter_from_user_mode(struct pt_regs *regs, long syscall)
{
	syscall_enter_from_user_mode_prepare(regs);

	unsigned long work = READ_ONCE(current_thread_info()->syscall_work);
	if (unlikely(work & SYSCALL_WORK_ENTER))
		syscall = syscall_trace_enter(regs, syscall, work);
	return syscall;
}

void syscall_exit_to_user_mode_prepare(struct pt_regs *regs)
{
	(void)regs;
	// The exit steps (audit, tracepoint, ptrace stop) have nothing to
	// report to until those facilities exist.
}

unsigned long exit_to_user_mode_loop(struct pt_regs *regs, unsigned long ti_work)
{
	while (ti_work & USER_EXIT_WORK_MASK) {
		local_irq_enable();

		if (ti_work & THREAD_WORK_RESCHED)
			schedule();

		if (ti_work & (THREAD_WORK_SIGPENDING | THREAD_WORK_SIGNAL_NOTIFY))
			arch_do_signal_or_restart(regs);

		if (ti_work & THREAD_WORK_RESUME) {
			clear_thread_flag(TIF_NOTIFY_RESUME);
			task_work_run();
		}

		// Work that a pass queued is seen by the next one, read with
		// interrupts off so nothing slips in before the return.
		local_irq_disable();
		ti_work = READ_ONCE(current_thread_info()->flags);
	}
	return ti_work;
}

static __always_inline void exit_to_user_mode_prepare(struct pt_regs *regs)
{
	unsigned long ti_work = READ_ONCE(current_thread_info()->flags);

	if (unlikely(ti_work & USER_EXIT_WORK_MASK))
		ti_work = exit_to_user_mode_loop(regs, ti_work);
	arch_exit_to_user_mode_prepare(regs, ti_work);
}

static __always_inline void exit_to_user_mode(void)
{
	user_enter_callable();
}

void syscall_exit_to_user_mode_work(struct pt_regs *regs)
{
	syscall_exit_to_user_mode_prepare(regs);
	local_irq_disable();
	exit_to_user_mode_prepare(regs);
}

void syscall_exit_to_user_mode(struct pt_regs *regs)
{
	syscall_exit_to_user_mode_work(regs);
	exit_to_user_mode();
}

void irqentry_enter_from_user_mode(struct pt_regs *regs)
{
	(void)regs;
	user_exit_callable();
}

void irqentry_exit_to_user_mode(struct pt_regs *regs)
{
	exit_to_user_mode_prepare(regs);
	exit_to_user_mode();
}

// The full model's check on return from an interrupt to kernel code.
void raw_irqentry_exit_cond_resched(void)
{
	if (!preempt_count() && test_thread_flag(TIF_NEED_RESCHED))
		preempt_schedule_irq();
}

// Return from an interrupt or exception to kernel code, interrupts off.
// Only code that ran with interrupts on may be preempted, and never the
// idle task, which reschedules from its own loop.
void irqentry_exit_to_kernel_mode(struct pt_regs *regs)
{
	if (!(regs->flags & X86_EFLAGS_IF) || (current->flags & PF_IDLE))
		return;
	irqentry_exit_cond_resched();
}

} // extern "C"
