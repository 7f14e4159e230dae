/*
 * Signal frames of the 64-bit ABI and sigreturn, and the restart of an
 * interrupted system call.
 *
 * The frame on the user stack, lowest address first: the return address
 * (the handler's restorer), the ucontext with the machine context and the
 * blocked mask, the siginfo; above it the FPU state, 64-byte aligned.
 */
#include <kavro/compiler.h>
#include <kavro/entry-common.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/uaccess.h>
#include <asm/fpu.h>
#include <uapi/asm/unistd_64.h>
#include <asm/processor-flags.h>
#include <asm/ptrace.h>
#include <asm/segment.h>

struct sigcontext_64 {
	u64 r8, r9, r10, r11, r12, r13, r14, r15;
	u64 di, si, bp, bx, dx, ax, cx, sp, ip, flags;
	u16 cs, gs, fs, ss;
	u64 err, trapno, oldmask, cr2;
	u64 fpstate;
	u64 reserved1[8];
};
static_assert(sizeof(struct sigcontext_64) == 256);
static_assert(offsetof(struct sigcontext_64, cs) == 144);
static_assert(offsetof(struct sigcontext_64, fpstate) == 184);

struct ucontext_64 {
	u64 uc_flags;
	u64 uc_link;
	struct stack_t_user uc_stack;
	struct sigcontext_64 uc_mcontext;
	sigset_t uc_sigmask;
};
static_assert(sizeof(struct ucontext_64) == 304);

struct rt_sigframe {
	u64 pretcode;
	struct ucontext_64 uc;
	struct siginfo_user info;
};
static_assert(sizeof(struct rt_sigframe) == 440);
static_assert(offsetof(struct rt_sigframe, info) == 312);

#define UC_FP_XSTATE 0x1
#define UC_SIGCONTEXT_SS 0x2
#define UC_STRICT_RESTORE_SS 0x4

/* Flags a frame may give back: AC, RF, OF, DF, TF, SF, ZF, AF, PF, CF. */
#define FIX_EFLAGS 0x50dd5UL

static unsigned long max_frame_size;

extern "C" {

unsigned long get_sigframe_size(void)
{
	if (!max_frame_size)
		max_frame_size = (736 + 15 + fpu__get_fpstate_size() + 63 + 15) & ~15UL;
	return max_frame_size;
}

static unsigned long get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size,
				  unsigned long *fpstate)
{
	unsigned long sp = regs->sp;
	bool nested_altstack = on_sig_stack(sp);
	bool entering_altstack = false;

	// The red zone below the stack pointer belongs to the interrupted code.
	sp -= 128;
	if (ksig->ka.sa.sa_flags & SA_ONSTACK) {
		if (current->sas_ss_size && !on_sig_stack(sp)) {
			sp = current->sas_ss_sp + current->sas_ss_size;
			entering_altstack = true;
		}
	}

	unsigned long buf_fx, math_size;
	sp = fpu__alloc_mathframe(sp, &buf_fx, &math_size);
	*fpstate = buf_fx;

	sp -= frame_size;
	// The handler sees the alignment of a function entry.
	sp = (sp & ~15UL) - 8;

	if ((nested_altstack || entering_altstack) && !on_sig_stack(sp)) {
		pr_info("signal: %s[%d] overflowed sigaltstack\n", current->comm, task_pid_nr(current));
		return (unsigned long)-1;
	}
	if (!copy_fpstate_to_sigframe(buf_fx, math_size))
		return (unsigned long)-1;
	return sp;
}

static int x64_setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs)
{
	if (!(ksig->ka.sa.sa_flags & SA_RESTORER))
		return -EFAULT;

	sigset_t *set = test_thread_flag_restore_sigmask() ? &current->saved_sigmask : &current->blocked;
	unsigned long fp;
	unsigned long addr = get_sigframe(ksig, regs, sizeof(struct rt_sigframe), &fp);
	if (!access_ok(UserPtr<const void>::from_addr(addr), sizeof(struct rt_sigframe)))
		return -EFAULT;

	struct rt_sigframe frame;
	memset(&frame, 0, sizeof(frame));
	frame.pretcode = ksig->ka.sa.sa_restorer;
	frame.uc.uc_flags = UC_SIGCONTEXT_SS | UC_STRICT_RESTORE_SS | UC_FP_XSTATE;
	frame.uc.uc_link = 0;
	frame.uc.uc_stack.ss_sp = current->sas_ss_sp;
	frame.uc.uc_stack.ss_flags = current->sas_ss_size ? (on_sig_stack(regs->sp) ? SS_ONSTACK : 0) | (int)current->sas_ss_flags : SS_DISABLE;
	frame.uc.uc_stack.ss_size = current->sas_ss_size;

	struct sigcontext_64 *sc = &frame.uc.uc_mcontext;
	sc->r8 = regs->r8;
	sc->r9 = regs->r9;
	sc->r10 = regs->r10;
	sc->r11 = regs->r11;
	sc->r12 = regs->r12;
	sc->r13 = regs->r13;
	sc->r14 = regs->r14;
	sc->r15 = regs->r15;
	sc->di = regs->di;
	sc->si = regs->si;
	sc->bp = regs->bp;
	sc->bx = regs->bx;
	sc->dx = regs->dx;
	sc->ax = regs->ax;
	sc->cx = regs->cx;
	sc->sp = regs->sp;
	sc->ip = regs->ip;
	sc->flags = regs->flags;
	sc->cs = (u16)regs->cs;
	sc->gs = 0;
	sc->fs = 0;
	sc->ss = (u16)regs->ss;
	sc->err = current->thread.error_code;
	sc->trapno = current->thread.trap_nr;
	sc->oldmask = set->sig[0];
	sc->cr2 = current->thread.cr2;
	sc->fpstate = fp;
	frame.uc.uc_sigmask = *set;
	if (ksig->ka.sa.sa_flags & SA_SIGINFO)
		frame.info.k = ksig->info;

	if (copy_to_user(UserPtr<void>::from_addr(addr), &frame, sizeof(frame)))
		return -EFAULT;
	if (current->sas_ss_flags & SS_AUTODISARM) {
		current->sas_ss_sp = 0;
		current->sas_ss_size = 0;
	}

	regs->di = ksig->sig;
	regs->ax = 0;
	regs->si = addr + offsetof(struct rt_sigframe, info);
	regs->dx = addr + offsetof(struct rt_sigframe, uc);
	regs->ip = ksig->ka.sa.sa_handler;
	regs->sp = addr;
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	return 0;
}

static bool restore_sigcontext(struct pt_regs *regs, const struct sigcontext_64 *sc)
{
	current->restart_block.fn = do_no_restart_syscall;

	regs->bx = sc->bx;
	regs->cx = sc->cx;
	regs->dx = sc->dx;
	regs->si = sc->si;
	regs->di = sc->di;
	regs->bp = sc->bp;
	regs->ax = sc->ax;
	regs->sp = sc->sp;
	regs->ip = sc->ip;
	regs->r8 = sc->r8;
	regs->r9 = sc->r9;
	regs->r10 = sc->r10;
	regs->r11 = sc->r11;
	regs->r12 = sc->r12;
	regs->r13 = sc->r13;
	regs->r14 = sc->r14;
	regs->r15 = sc->r15;
	regs->cs = sc->cs | 3;
	regs->ss = sc->ss | 3;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (sc->flags & FIX_EFLAGS);
	// The restored registers are not a system call to restart.
	regs->orig_ax = -1;
	// Only the flat user selectors are valid for a 64-bit program.
	if (regs->cs != __USER_CS)
		regs->cs = __USER_CS;
	if (regs->ss != __USER_DS)
		regs->ss = __USER_DS;
	return fpu__restore_sig(sc->fpstate);
}

static void signal_fault(struct pt_regs *regs, unsigned long frame, const char *where)
{
	pr_info("%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx\n", current->comm,
		task_pid_nr(current), where, (void *)frame, regs->ip, regs->sp, regs->orig_ax);
	force_sig(SIGSEGV);
}

static void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
	// A system call interrupted by a handled signal: restart it or
	// report EINTR, as the call and the handler's flags say.
	if ((long)regs->orig_ax >= 0) {
		switch ((long)regs->ax) {
		case -ERESTART_RESTARTBLOCK:
		case -ERESTARTNOHAND:
			regs->ax = -EINTR;
			break;
		case -ERESTARTSYS:
			if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
				regs->ax = -EINTR;
				break;
			}
			fallthrough;
		case -ERESTARTNOINTR:
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		}
	}

	int failed = x64_setup_rt_frame(ksig, regs);
	if (!failed) {
		regs->flags &= ~(X86_EFLAGS_DF | X86_EFLAGS_RF | X86_EFLAGS_TF);
		fpu__clear_user_states(&current->thread.fpu);
	}
	signal_setup_done(failed, ksig, 0);
}

void arch_do_signal_or_restart(struct pt_regs *regs)
{
	struct ksignal ksig;

	if (get_signal(&ksig)) {
		handle_signal(&ksig, regs);
		return;
	}

	// No handler ran: restart the interrupted call.
	if ((long)regs->orig_ax >= 0) {
		switch ((long)regs->ax) {
		case -ERESTARTNOHAND:
		case -ERESTARTSYS:
		case -ERESTARTNOINTR:
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		case -ERESTART_RESTARTBLOCK:
			regs->ax = __NR_restart_syscall | (regs->orig_ax & __X32_SYSCALL_BIT);
			regs->ip -= 2;
			break;
		}
	}

	// A sigsuspend-style call saved the mask to restore now.
	if (test_and_clear_restore_sigmask())
		set_current_blocked(&current->saved_sigmask);
}

} // extern "C"

SYSCALL_DEFINE0(rt_sigreturn)
{
	struct pt_regs *regs = current_pt_regs();
	unsigned long frame_addr = regs->sp - sizeof(long);
	struct rt_sigframe frame;

	if (!access_ok(UserPtr<const void>::from_addr(frame_addr), sizeof(frame)) ||
	    copy_from_user(&frame, UserPtr<const void>::from_addr(frame_addr), sizeof(frame)))
		goto badframe;

	set_current_blocked(&frame.uc.uc_sigmask);
	if (restore_altstack(UserPtr<const struct stack_t_user>::from_addr(
		    frame_addr + offsetof(struct rt_sigframe, uc.uc_stack))))
		goto badframe;
	if (!restore_sigcontext(regs, &frame.uc.uc_mcontext))
		goto badframe;
	return regs->ax;

badframe:
	signal_fault(regs, frame_addr, "rt_sigreturn");
	return 0;
}
