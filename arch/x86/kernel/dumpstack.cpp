// Call traces and register dumps. The kernel is built with frame pointers,
// so the trace follows the saved frame-pointer chain: every word on the
// stack that looks like a kernel text address is printed, and those that
// sit exactly where the chain expects a return address are the reliable
// ones; the others are marked "? " (stale values a reader may still want).
#include <kavro/dump_stack.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <asm/page_types.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/special_insns.h>

namespace {

struct stack_info {
	const char *name;
	unsigned long *begin;
	unsigned long *end;
};

bool kernel_text_address(unsigned long addr)
{
	return (addr >= (unsigned long)_stext && addr < (unsigned long)_etext) ||
	       (addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext);
}

/*
 * The only stack known so far is the boot task's; other tasks, interrupt
 * and exception stacks are not described yet, so a trace that starts on
 * one of them prints no entries rather than reading unknown memory.
 */
bool get_stack_info(unsigned long *sp, struct task_struct *task, struct stack_info *info)
{
	auto *begin = reinterpret_cast<unsigned long *>(init_thread_union);
	auto *end = reinterpret_cast<unsigned long *>(__end_init_stack);

	if (task && task != current)
		return false;
	if (sp < begin || sp >= end)
		return false;
	info->name = "TASK";
	info->begin = begin;
	info->end = end;
	return true;
}

void print_trace(struct task_struct *task, unsigned long *sp, unsigned long *bp,
		 const char *log_lvl)
{
	struct stack_info info;

	printk("%sCall Trace:\n", log_lvl);

	sp = reinterpret_cast<unsigned long *>((unsigned long)sp & ~7UL);
	if (!get_stack_info(sp, task, &info)) {
		/* A trace that overflowed into a guard page still shows the stack above it. */
		sp = reinterpret_cast<unsigned long *>(((unsigned long)sp + PAGE_SIZE - 1) &
						       ~(PAGE_SIZE - 1));
		if (!get_stack_info(sp, task, &info))
			return;
	}

	printk("%s <%s>\n", log_lvl, info.name);
	for (; sp < info.end; sp++) {
		unsigned long addr = READ_ONCE(*sp);
		bool reliable;

		if (!kernel_text_address(addr))
			continue;
		reliable = bp && sp == bp + 1;
		printk("%s %s%pBb\n", log_lvl, reliable ? "" : "? ", (void *)addr);
		if (reliable) {
			/* The chain only moves up the stack; anything else ends it. */
			auto *next = reinterpret_cast<unsigned long *>(READ_ONCE(*bp));
			bp = (next > bp && next + 1 < info.end) ? next : nullptr;
		}
	}
	printk("%s </%s>\n", log_lvl, info.name);
}

void show_iret_regs(struct pt_regs *regs, const char *log_lvl)
{
	printk("%sRIP: %04x:%pS\n", log_lvl, (int)regs->cs, (void *)regs->ip);
	printk("%sRSP: %04x:%016lx EFLAGS: %08lx", log_lvl, (int)regs->ss, regs->sp,
	       regs->flags);
}

} // namespace

extern "C" {

void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl)
{
	unsigned long *bp = nullptr;

	/* For the current task without a stack pointer, start at our caller's frame. */
	if (!sp && (!task || task == current)) {
		bp = static_cast<unsigned long *>(__builtin_frame_address(0));
		sp = bp;
	}
	if (!sp)
		return;
	print_trace(task, sp, bp, loglvl);
}

void __show_regs(struct pt_regs *regs, int mode, const char *log_lvl)
{
	show_iret_regs(regs, log_lvl);
	if (regs->orig_ax != ~0UL)
		pr_cont(" ORIG_RAX: %016lx\n", regs->orig_ax);
	else
		pr_cont("\n");
	printk("%sRAX: %016lx RBX: %016lx RCX: %016lx\n", log_lvl, regs->ax, regs->bx, regs->cx);
	printk("%sRDX: %016lx RSI: %016lx RDI: %016lx\n", log_lvl, regs->dx, regs->si, regs->di);
	printk("%sRBP: %016lx R08: %016lx R09: %016lx\n", log_lvl, regs->bp, regs->r8, regs->r9);
	printk("%sR10: %016lx R11: %016lx R12: %016lx\n", log_lvl, regs->r10, regs->r11, regs->r12);
	printk("%sR13: %016lx R14: %016lx R15: %016lx\n", log_lvl, regs->r13, regs->r14, regs->r15);
	if (mode == 0)
		return;
	printk("%sCR2: %016lx CR3: %016lx CR4: %016lx\n", log_lvl, native_read_cr2(),
	       __native_read_cr3(), native_read_cr4());
}

void show_regs(struct pt_regs *regs)
{
	show_regs_print_info(KERN_DEFAULT);
	__show_regs(regs, user_mode(regs) ? 1 : 2, KERN_DEFAULT);
	if (!user_mode(regs))
		print_trace(current, reinterpret_cast<unsigned long *>(regs->sp),
			    reinterpret_cast<unsigned long *>(regs->bp), KERN_DEFAULT);
}

} // extern "C"
