// The architecture half of a task switch and of a new task's first frame:
// the stack switch, the segment and TLS hand-over, and the frame that makes
// a new task's first switch-in start in ret_from_fork_asm.

#include <kavro/compiler.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/sched.h>
#include <kavro/standin.h>
#include <kavro/string.h>
#include <asm/current.h>
#include <asm/fpu.h>
#include <kavro/sched/task.h>
#include <asm/desc_defs.h>
#include <asm/ldt.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/thread_info.h>
#include <kavro/sched/signal.h>
#include <uapi/asm/prctl.h>

#include <kavro/sched/task.h>

#define MSR_FS_BASE_ 0xc0000100
#define MSR_KERNEL_GS_BASE_ 0xc0000102

DEFINE_PER_CPU_ALIGNED(struct pcpu_hot, pcpu_hot) = {{{&init_task, 0, 0, nullptr, 0, false}}};

extern "C" struct gdt_page gdt_page;

// A new task's first frame: the switch frame followed by its register set.
struct fork_frame {
	struct inactive_task_frame frame;
	struct pt_regs regs;
};

static_assert(__builtin_offsetof(struct fork_frame, regs) == 56,
	      "the register set sits right above the switch frame");

// The user register record at the top of the task's kernel stack.
extern "C" struct pt_regs *task_pt_regs(struct task_struct *p)
{
	return reinterpret_cast<struct pt_regs *>((unsigned long)p->stack + THREAD_SIZE) - 1;
}


extern "C" void asm_load_gs_index(unsigned int selector);

// __switch_to_asm(prev, next): pushes the callee-saved registers on prev's
// stack, swaps stack pointers through thread.sp and pops next's. The jump
// (not a call) to __switch_to makes its return go to next's saved return
// address: the caller of __switch_to_asm for a task switched out earlier,
// ret_from_fork_asm for a new one. Emitted from a function so that the
// offset of thread.sp is an operand the compiler computes.
static void __used __switch_to_asm_emitter(void)
{
	asm volatile(".pushsection .text\n"
		     ".p2align 4\n"
		     ".globl __switch_to_asm\n"
		     ".type __switch_to_asm, @function\n"
		     "__switch_to_asm:\n"
		     "pushq %%rbp\n"
		     "pushq %%rbx\n"
		     "pushq %%r12\n"
		     "pushq %%r13\n"
		     "pushq %%r14\n"
		     "pushq %%r15\n"
		     "movq %%rsp, %c0(%%rdi)\n"
		     "movq %c0(%%rsi), %%rsp\n"
		     "popq %%r15\n"
		     "popq %%r14\n"
		     "popq %%r13\n"
		     "popq %%r12\n"
		     "popq %%rbx\n"
		     "popq %%rbp\n"
		     "jmp __switch_to\n"
		     ".size __switch_to_asm, . - __switch_to_asm\n"
		     "\n"
		     // A new task arrives here with the task it switched away
		     // from in %rax, its register set at the stack pointer, the
		     // kernel-thread function in %rbx and its argument in %r12.
		     ".p2align 4\n"
		     ".globl ret_from_fork_asm\n"
		     ".type ret_from_fork_asm, @function\n"
		     "ret_from_fork_asm:\n"
		     "movq %%rax, %%rdi\n"
		     "movq %%rsp, %%rsi\n"
		     "movq %%rbx, %%rdx\n"
		     "movq %%r12, %%rcx\n"
		     "call ret_from_fork\n"
		     "jmp swapgs_restore_regs_and_return_to_usermode\n"
		     ".size ret_from_fork_asm, . - ret_from_fork_asm\n"
		     ".popsection\n"
		     :
		     : "i"(__builtin_offsetof(struct task_struct, thread.sp)));
}

extern "C" {

void ret_from_fork_asm(void);
void schedule_tail(struct task_struct *prev);
void syscall_exit_to_user_mode(struct pt_regs *regs);

void ret_from_fork(struct task_struct *prev, struct pt_regs *regs, int (*fn)(void *), void *fn_arg)
{
	schedule_tail(prev);
	if (fn) {
		fn(fn_arg);
		// A kernel thread that returns has executed a user program:
		// it now returns to user mode as from a successful exec.
		regs->ax = 0;
	}
	syscall_exit_to_user_mode(regs);
}

// The selectors and bases of the current task, as they are in the CPU.
// Without FSGSBASE a base is only known when its selector is null; with a
// real selector the base comes from the descriptor.
static void save_base_legacy(struct task_struct *prev, unsigned short selector, bool fs)
{
	if (selector == 0) {
		// The base stays what the task last set through the MSR.
	} else if (fs) {
		prev->thread.fsbase = 0;
	} else {
		prev->thread.gsbase = 0;
	}
}

void current_save_fsgs(void)
{
	struct task_struct *task = current;
	unsigned long flags;

	local_irq_save(flags);
	savesegment(fs, task->thread.fsindex);
	savesegment(gs, task->thread.gsindex);
	save_base_legacy(task, task->thread.fsindex, true);
	save_base_legacy(task, task->thread.gsindex, false);
	local_irq_restore(flags);
}

static void load_seg_legacy(unsigned short prev_index, unsigned long prev_base, unsigned short next_index,
			    unsigned long next_base, bool fs)
{
	if (next_index > 3) {
		if (fs)
			loadsegment(fs, next_index);
		else
			asm_load_gs_index(next_index);
	} else if (next_base) {
		if (prev_index != next_index) {
			if (fs)
				loadsegment(fs, next_index);
			else
				asm_load_gs_index(next_index);
		}
		native_write_msr(fs ? MSR_FS_BASE_ : MSR_KERNEL_GS_BASE_, next_base);
	} else if (prev_index | next_index | prev_base) {
		if (fs)
			loadsegment(fs, next_index);
		else
			asm_load_gs_index(next_index);
	}
}


extern "C" void update_task_stack(unsigned long sp0);

__visible struct task_struct *__switch_to(struct task_struct *prev_p, struct task_struct *next_p)
{
	struct thread_struct *prev = &prev_p->thread;
	struct thread_struct *next = &next_p->thread;
	int cpu = smp_processor_id();
	unsigned short es, ds;

	switch_fpu_prepare(prev_p);

	savesegment(fs, prev->fsindex);
	savesegment(gs, prev->gsindex);
	save_base_legacy(prev_p, prev->fsindex, true);
	save_base_legacy(prev_p, prev->gsindex, false);

	load_TLS(next, cpu);

	savesegment(es, es);
	prev->es = es;
	if (unlikely(next->es | prev->es))
		loadsegment(es, next->es);
	savesegment(ds, ds);
	prev->ds = ds;
	if (unlikely(next->ds | prev->ds))
		loadsegment(ds, next->ds);

	load_seg_legacy(prev->fsindex, prev->fsbase, next->fsindex, next->fsbase, true);
	load_seg_legacy(prev->gsindex, prev->gsbase, next->gsindex, next->gsbase, false);

	this_cpu_write(pcpu_hot.current_task, next_p);
	this_cpu_write(pcpu_hot.top_of_stack, (unsigned long)next_p->stack + THREAD_SIZE);
	// Entries from user mode (interrupts, exceptions and SYSCALL) build
	// their frame at the top of the incoming task's stack.
	update_task_stack((unsigned long)next_p->stack + THREAD_SIZE);
	return prev_p;
}

int copy_thread(struct task_struct *p, const struct kernel_clone_args *args)
{
	struct pt_regs *childregs = task_pt_regs(p);
	struct fork_frame *fork_frame = container_of(childregs, struct fork_frame, regs);
	struct inactive_task_frame *frame = &fork_frame->frame;

	frame->bp = 0;
	frame->ret_addr = (unsigned long)ret_from_fork_asm;
	p->thread.sp = (unsigned long)fork_frame;
	p->thread.io_bitmap = nullptr;
	p->thread.iopl_warn = 0;
	memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));

	current_save_fsgs();
	p->thread.fsindex = current->thread.fsindex;
	p->thread.fsbase = current->thread.fsbase;
	p->thread.gsindex = current->thread.gsindex;
	p->thread.gsbase = current->thread.gsbase;
	savesegment(es, p->thread.es);
	savesegment(ds, p->thread.ds);

	if (unlikely(p->flags & PF_KTHREAD)) {
		p->thread.pkru = 0;
		memset(childregs, 0, sizeof(*childregs));
		frame->bx = (unsigned long)args->fn;
		frame->r12 = (unsigned long)args->fn_arg;
		return 0;
	}

	frame->bx = 0;
	*childregs = *task_pt_regs(current);
	childregs->ax = 0;
	if (args->stack)
		childregs->sp = args->stack;
	// A 32-bit caller's TLS argument is a segment descriptor for the
	// child's first free TLS slot; a 64-bit caller's is its FS base.
	if (args->flags & CLONE_SETTLS) {
		int ret;
		if (current_thread_info()->status & TS_COMPAT)
			ret = do_set_thread_area(p, -1, UserPtr<struct user_desc>::from_addr(args->tls), 0);
		else
			ret = (int)do_arch_prctl_64(p, ARCH_SET_FS, args->tls);
		if (ret)
			return ret;
	}
	if (unlikely(args->fn)) {
		childregs->sp = 0;
		childregs->ip = 0;
		frame->bx = (unsigned long)args->fn;
		frame->r12 = (unsigned long)args->fn_arg;
		return 0;
	}
	return 0;
}

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	memcpy(dst, src, sizeof(*dst));
	return 0;
}

} // extern "C"
