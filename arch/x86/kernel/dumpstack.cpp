// Call traces, register dumps and oops reports.
//
// A trace walks every stack the CPU may be on, from the innermost outward
// (an exception stack, then the interrupt stack, then the task stack),
// printing each word that is a kernel text address. Words where the
// frame-pointer walk expects a return address are the reliable ones; the
// others are marked "? " (stale values a reader may still want). Register
// frames that entry code left on the way are printed where they lie.

#include <asm/hw_irq.h>
#include <kavro/atomic.h>
#include <kavro/bust_spinlocks.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kallsyms.h>
#include <kavro/kernel.h>
#include <kavro/notifier.h>
#include <kavro/panic.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <asm/page_types.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/sections.h>
#include <asm/special_insns.h>
#include <asm/unwind.h>
#include <uapi/asm/signal.h>

extern "C" long copy_from_kernel_nofault(void *dst, const void *src, size_t size);

#define OPCODE_BUFSIZE 64
#define PROLOGUE_SIZE 42
#define EPILOGUE_SIZE 21

namespace {

const char *const exception_stack_names[N_EXCEPTION_STACKS] = {
	"#DF", "NMI", "#DB", "#MC", "#VC", "#VC2",
};

} // namespace

extern "C" {

// The exception stacks of every CPU: a guard page, then each stack with a
// guard page above it.
DEFINE_PER_CPU_PAGE_ALIGNED(char, exception_stacks[ESTACKS_SIZE]);

bool __kernel_text_address(unsigned long addr)
{
	return (addr >= (unsigned long)_stext && addr < (unsigned long)_etext) ||
	       (addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext);
}

const char *stack_type_name(enum stack_type type)
{
	if (type == STACK_TYPE_TASK)
		return "TASK";
	if (type == STACK_TYPE_IRQ)
		return "IRQ";
	if (type == STACK_TYPE_SOFTIRQ)
		return "SOFTIRQ";
	if (type == STACK_TYPE_ENTRY)
		return "ENTRY_TRAMPOLINE";
	if (type >= STACK_TYPE_EXCEPTION && type <= STACK_TYPE_EXCEPTION_LAST)
		return exception_stack_names[type - STACK_TYPE_EXCEPTION];
	return nullptr;
}

unsigned long cpu_exception_stack_top(int cpu, int n)
{
	unsigned long base = (unsigned long)per_cpu_ptr(&exception_stacks, cpu);
	return base + ESTACK_GUARD + (unsigned long)(n + 1) * (EXCEPTION_STKSZ + ESTACK_GUARD) -
	       ESTACK_GUARD;
}

bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	unsigned long *begin = task_stack_base(task);
	unsigned long *end = begin + THREAD_SIZE / sizeof(long);

	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_TASK;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

// No per-CPU entry stack exists while the kernel has no user mode.
bool in_entry_stack(unsigned long *stack, struct stack_info *info)
{
	return false;
}

static bool in_exception_stack(unsigned long *stack, struct stack_info *info)
{
	int cpu = raw_smp_processor_id();

	for (int n = 0; n < N_EXCEPTION_STACKS; n++) {
		auto *end = reinterpret_cast<unsigned long *>(cpu_exception_stack_top(cpu, n));
		auto *begin = end - EXCEPTION_STKSZ / sizeof(long);

		if (stack < begin || stack >= end)
			continue;
		info->type = static_cast<enum stack_type>(STACK_TYPE_EXCEPTION + n);
		info->begin = begin;
		info->end = end;
		// The interrupted context's hardware frame tops the stack: its
		// stack pointer is the second word from the end.
		info->next_sp = reinterpret_cast<unsigned long *>(end[-2]);
		return true;
	}
	return false;
}

// The hard-interrupt stack: its top word holds the stack pointer of the
// context the interrupt came from.
static bool in_irq_stack(unsigned long *stack, struct stack_info *info)
{
	unsigned long *tos = this_cpu_read(hardirq_stack_ptr);
	if (!tos)
		return false;
	unsigned long *end = tos + 1;
	unsigned long *begin = end - IRQ_STACK_SIZE / sizeof(long);
	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_IRQ;
	info->begin = begin;
	info->end = end;
	info->next_sp = reinterpret_cast<unsigned long *>(*tos);
	return true;
}

bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task,
			    struct stack_info *info)
{
	if (in_task_stack(stack, task, info))
		return true;
	if (task != current)
		return false;
	if (in_exception_stack(stack, info))
		return true;
	if (in_irq_stack(stack, info))
		return true;
	return in_entry_stack(stack, info);
}

int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask)
{
	task = task ? task : current;
	if (!stack || !get_stack_info_noinstr(stack, task, info))
		goto unknown;
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type)) {
			if (task == current) {
				static bool warned;
				if (!warned) {
					warned = true;
					printk_deferred(KERN_WARNING
							"WARNING: stack recursion on stack type %d\n",
							info->type);
				}
			}
			goto unknown;
		}
		*visit_mask |= 1UL << info->type;
	}
	return 0;
unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return -EINVAL;
}

} // extern "C"

namespace {

// Copies code bytes for the report without faulting on a bad address.
long copy_code(struct pt_regs *regs, u8 *buf, unsigned long src, unsigned int nbytes)
{
	// User code appears once user mode exists, through a non-faulting user read.
	if (user_mode(regs))
		return -EPERM;
	return copy_from_kernel_nofault(buf, (const void *)src, nbytes) ? -EFAULT : 0;
}

void printk_stack_address(unsigned long address, int reliable, const char *log_lvl)
{
	printk("%s %s%pBb\n", log_lvl, reliable ? "" : "? ", (void *)address);
}

void show_regs_if_on_stack(struct stack_info *info, struct pt_regs *regs, bool partial,
			   const char *log_lvl)
{
	unsigned long begin = (unsigned long)info->begin, end = (unsigned long)info->end;

	if (!partial && (unsigned long)regs >= begin && (unsigned long)(regs + 1) <= end) {
		__show_regs(regs, SHOW_REGS_SHORT, log_lvl);
	} else if (partial && (unsigned long)&regs->ip >= begin &&
		   (unsigned long)(&regs->ss + 1) <= end) {
		show_iret_regs(regs, log_lvl);
	}
}

unsigned long *get_stack_pointer(struct task_struct *task, struct pt_regs *regs)
{
	if (regs)
		return reinterpret_cast<unsigned long *>(regs->sp);
	if (task == current)
		return static_cast<unsigned long *>(__builtin_frame_address(0));
	return nullptr;
}

} // namespace

extern "C" {

void show_opcodes(struct pt_regs *regs, const char *loglvl)
{
	u8 opcodes[OPCODE_BUFSIZE];
	unsigned long prologue = regs->ip - PROLOGUE_SIZE;

	switch (copy_code(regs, opcodes, prologue, sizeof(opcodes))) {
	case 0:
		printk("%sCode: %" __stringify(PROLOGUE_SIZE) "ph <%02x> %" __stringify(
			       EPILOGUE_SIZE) "ph\n",
		       loglvl, opcodes, opcodes[PROLOGUE_SIZE], opcodes + PROLOGUE_SIZE + 1);
		break;
	case -EPERM:
		// Another task's user code is none of this report's business.
		break;
	default:
		printk("%sCode: Unable to access opcode bytes at 0x%lx.\n", loglvl, prologue);
		break;
	}
}

void show_ip(struct pt_regs *regs, const char *loglvl)
{
	printk("%sRIP: %04x:%pS\n", loglvl, (int)regs->cs, (void *)regs->ip);
	show_opcodes(regs, loglvl);
}

void show_iret_regs(struct pt_regs *regs, const char *log_lvl)
{
	show_ip(regs, log_lvl);
	printk("%sRSP: %04x:%016lx EFLAGS: %08lx", log_lvl, (int)regs->ss, regs->sp, regs->flags);
}

void __show_regs(struct pt_regs *regs, enum show_regs_mode mode, const char *log_lvl)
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
	if (mode == SHOW_REGS_SHORT)
		return;
	printk("%sCR2: %016lx CR3: %016lx CR4: %016lx\n", log_lvl, native_read_cr2(),
	       __native_read_cr3(), native_read_cr4());
}

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl)
{
	struct unwind_state state;
	struct stack_info stack_info = {};
	unsigned long visit_mask = 0;
	bool partial = false;

	printk("%sCall Trace:\n", log_lvl);

	unwind_start(&state, task, regs, stack);
	stack = stack ? stack : get_stack_pointer(task, regs);
	regs = unwind_get_entry_regs(&state, &partial);

	for (; stack; stack = stack_info.next_sp) {
		const char *stack_name;

		stack = reinterpret_cast<unsigned long *>((unsigned long)stack & ~7UL);
		if (get_stack_info(stack, task, &stack_info, &visit_mask)) {
			// A trace that overflowed into a guard page still shows the
			// stack above it.
			stack = reinterpret_cast<unsigned long *>(
				((unsigned long)stack + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
			if (get_stack_info(stack, task, &stack_info, &visit_mask))
				break;
		}

		stack_name = stack_type_name(stack_info.type);
		if (stack_name)
			printk("%s <%s>\n", log_lvl, stack_name);

		if (regs)
			show_regs_if_on_stack(&stack_info, regs, partial, log_lvl);

		for (; stack < stack_info.end; stack++) {
			unsigned long real_addr;
			int reliable = 0;
			unsigned long addr = READ_ONCE(*stack);
			unsigned long *ret_addr_p = unwind_get_return_address_ptr(&state);

			if (!__kernel_text_address(addr))
				continue;

			// The interrupted address of a register frame was printed
			// with the frame.
			if (regs && stack == &regs->ip)
				goto next;

			if (stack == ret_addr_p)
				reliable = 1;
			real_addr = addr;
			printk_stack_address(real_addr, reliable, log_lvl);
			if (!reliable)
				continue;
next:
			unwind_next_frame(&state);
			regs = unwind_get_entry_regs(&state, &partial);
			if (regs)
				show_regs_if_on_stack(&stack_info, regs, partial, log_lvl);
		}

		if (stack_name)
			printk("%s </%s>\n", log_lvl, stack_name);
	}
}

void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl)
{
	task = task ? task : current;
	// For the current task without a stack pointer, start at our caller's frame.
	if (!sp && task == current)
		sp = static_cast<unsigned long *>(__builtin_frame_address(0));
	show_trace_log_lvl(task, nullptr, sp, loglvl);
}

void show_stack_regs(struct pt_regs *regs)
{
	show_trace_log_lvl(current, regs, nullptr, KERN_DEFAULT);
}

void show_regs(struct pt_regs *regs)
{
	show_regs_print_info(KERN_DEFAULT);
	__show_regs(regs, user_mode(regs) ? SHOW_REGS_USER : SHOW_REGS_ALL, KERN_DEFAULT);
	if (!user_mode(regs))
		show_trace_log_lvl(current, regs, nullptr, KERN_DEFAULT);
}

} // extern "C"

/* ---- Oops ---- */

namespace {

// A CPU number, or -1; taken with a compare-exchange so that a nested oops
// on the owning CPU goes on without waiting for itself.
int die_owner = -1;
unsigned int die_nest_count;
int die_counter;
struct pt_regs exec_summary_regs;

} // namespace

extern "C" {

unsigned long oops_begin(void)
{
	int cpu;
	unsigned long flags;

	oops_enter();

	local_irq_save(flags);
	cpu = smp_processor_id();
	for (;;) {
		int owner = -1;
		if (__atomic_compare_exchange_n(&die_owner, &owner, cpu, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			break;
		if (owner == cpu)
			break; // nested oops on this CPU
		cpu_relax();
	}
	die_nest_count++;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

[[noreturn]] void rewind_stack_and_make_dead(int signr)
{
	// The stack stays deep in the oops: nothing returns to those frames.
	make_task_dead(signr);
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	bust_spinlocks(0);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	if (!--die_nest_count)
		__atomic_store_n(&die_owner, -1, __ATOMIC_RELEASE);
	local_irq_restore(flags);
	oops_exit();

	// A summary of the first oops, in case it scrolled away.
	__show_regs(&exec_summary_regs, SHOW_REGS_ALL, KERN_DEFAULT);

	if (!signr)
		return;
	if (preempt_count() & (HARDIRQ_MASK | NMI_MASK | SOFTIRQ_MASK))
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	rewind_stack_and_make_dead(signr);
}

static void __die_header(const char *str, struct pt_regs *regs, long err)
{
	if (!die_counter)
		exec_summary_regs = *regs;
	printk(KERN_DEFAULT "Oops: %s: %04lx [#%d]%s%s%s%s%s\n", str, err & 0xffff, ++die_counter,
	       " PREEMPT", " SMP", "", "", " NOPTI");
}

static int __die_body(const char *str, struct pt_regs *regs, long err)
{
	show_regs(regs);
	if (notify_die(DIE_OOPS, str, regs, err, 0, SIGSEGV) == NOTIFY_STOP)
		return 1;
	return 0;
}

int __die(const char *str, struct pt_regs *regs, long err)
{
	__die_header(str, regs, err);
	return __die_body(str, regs, err);
}

void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV;

	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr)
{
	die(str, regs, err);
}

} // extern "C"
