// The C handlers of the processor exceptions.
//
// A handler either fixes the fault up (an exception-table entry, a WARN
// site, a notifier that consumes it) and returns, turns a user-mode fault
// into a signal, or reports a kernel-mode fault as an oops.

#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/notifier.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <asm/text-patching.h>
#include <asm/idtentry.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <uapi/asm/signal.h>

extern "C" {
int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr);
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
void force_sig(int sig);
void force_sig_fault(int sig, int code, void *addr);
int show_unhandled_signals = 1;
}

enum kernel_gp_hint {
	GP_NO_HINT,
	GP_NON_CANONICAL,
	GP_CANONICAL,
};

enum {
	UD_KIND_NONE = 0xffff,
	UD_KIND_UD2 = 0xfffe,
	UD_KIND_UD1 = 0xfffd,
	UD_KIND_UD1_EAX = 0xfffc,
};

#define X86_EFLAGS_IF_BIT 0x200
#define X86_EFLAGS_TF_BIT 0x100
#define X86_CR0_TS_BIT 0x8
#define DR6_RESERVED 0xffff0ff0UL
#define DR_STEP 0x4000UL
#define DR_TRAP_BITS 0xfUL
#define DR_BUS_LOCK 0x800UL

namespace {

unsigned long native_read_cr0(void)
{
	unsigned long val;
	asm volatile("mov %%cr0, %0" : "=r"(val));
	return val;
}

void native_write_cr0(unsigned long val)
{
	asm volatile("mov %0, %%cr0" : : "r"(val) : "memory");
}

// Interrupts on only if the interrupted context had them on.
void cond_local_irq_enable(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF_BIT)
		local_irq_enable();
}

void cond_local_irq_disable(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF_BIT)
		local_irq_disable();
}

// Kernel addresses never lie below the end of the user half.
bool below_user_limit(unsigned long addr)
{
	return (long)addr >= 0;
}

void show_signal(struct task_struct *tsk, int signr, const char *type, const char *desc,
		 struct pt_regs *regs, long error_code)
{
	if (show_unhandled_signals)
		printk_ratelimited(KERN_INFO "traps: %s[%d] %s%s ip:%lx sp:%lx error:%lx\n",
				   tsk->comm, tsk->pid, type, desc, regs->ip, regs->sp, error_code);
}

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     int sicode, void *addr)
{
	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr, error_code, 0))
			return;
		die(str, regs, error_code);
	}
	show_signal(current, signr, "trap ", str, regs, error_code);
	if (!sicode)
		force_sig(signr);
	else
		force_sig_fault(signr, sicode, addr);
}

void do_error_trap(struct pt_regs *regs, long error_code, const char *str, unsigned long trapnr,
		   int signr, int sicode, void *addr)
{
	if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)
		return;
	cond_local_irq_enable(regs);
	do_trap(trapnr, signr, str, regs, error_code, sicode, addr);
	cond_local_irq_disable(regs);
}

void *error_get_trap_addr(struct pt_regs *regs)
{
	return (void *)regs->ip;
}

bool gp_try_fixup_and_notify(struct pt_regs *regs, int trapnr, unsigned long error_code,
			     const char *str, unsigned long address)
{
	if (fixup_exception(regs, trapnr, error_code, address))
		return true;
	return notify_die(DIE_GPF, str, regs, error_code, trapnr, SIGSEGV) == NOTIFY_STOP;
}

/*
 * The memory operand of the instruction at regs->ip, for the #GP hint.
 * Only the common one- and two-byte opcodes with a ModRM byte are
 * understood; anything else gives no hint.
 */
bool gp_operand_address(struct pt_regs *regs, unsigned long *addr, int *size)
{
	u8 insn[15];
	unsigned int i = 0, opsize = 4;
	u8 rex = 0, op;
	bool two_byte = false, byte_op = false;

	if (copy_from_kernel_nofault(insn, (const void *)regs->ip, sizeof(insn)))
		return false;
	// Legacy prefixes.
	for (;; i++) {
		u8 b = insn[i];
		if (b == 0x66)
			opsize = 2;
		else if (b != 0x67 && b != 0xf0 && b != 0xf2 && b != 0xf3 && b != 0x2e &&
			 b != 0x3e && b != 0x26 && b != 0x36 && b != 0x64 && b != 0x65)
			break;
		if (i == 10)
			return false;
	}
	if ((insn[i] & 0xf0) == 0x40)
		rex = insn[i++];
	if (rex & 8)
		opsize = 8;
	op = insn[i++];
	if (op == 0x0f) {
		two_byte = true;
		op = insn[i++];
	}

	if (!two_byte) {
		bool modrm = (op < 0x40 && (op & 7) < 4) || op == 0x63 || op == 0x69 ||
			     op == 0x6b || (op >= 0x80 && op <= 0x8f) || op == 0xc0 ||
			     op == 0xc1 || op == 0xc6 || op == 0xc7 || (op >= 0xd0 && op <= 0xd3) ||
			     op == 0xf6 || op == 0xf7 || op == 0xfe || op == 0xff;
		if (!modrm)
			return false;
		byte_op = (op < 0x40 && !(op & 1)) || op == 0x80 || op == 0x82 || op == 0x84 ||
			  op == 0x86 || op == 0x88 || op == 0x8a || op == 0xc0 || op == 0xc6 ||
			  op == 0xd0 || op == 0xd2 || op == 0xf6 || op == 0xfe;
	} else {
		// Two-byte opcodes without a ModRM byte.
		if ((op >= 0x05 && op <= 0x0b) || (op >= 0x30 && op <= 0x37) ||
		    (op >= 0x80 && op <= 0x8f) || (op >= 0xa0 && op <= 0xa2) ||
		    (op >= 0xa8 && op <= 0xaa) || op >= 0xc8)
			return false;
		if (op == 0xb6 || op == 0xbe)
			byte_op = true;
		if (op == 0xb7 || op == 0xbf)
			opsize = 2;
	}
	if (byte_op)
		opsize = 1;

	u8 modrm = insn[i++];
	unsigned int mod = modrm >> 6, rm = modrm & 7;
	long ea = 0;
	auto reg = [&](unsigned int n) -> unsigned long {
		static const size_t offs[16] = {
			offsetof(pt_regs, ax),	offsetof(pt_regs, cx),	offsetof(pt_regs, dx),
			offsetof(pt_regs, bx),	offsetof(pt_regs, sp),	offsetof(pt_regs, bp),
			offsetof(pt_regs, si),	offsetof(pt_regs, di),	offsetof(pt_regs, r8),
			offsetof(pt_regs, r9),	offsetof(pt_regs, r10), offsetof(pt_regs, r11),
			offsetof(pt_regs, r12), offsetof(pt_regs, r13), offsetof(pt_regs, r14),
			offsetof(pt_regs, r15)};
		return *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(regs) + offs[n]);
	};

	if (mod == 3)
		return false;
	if (rm == 4) {
		u8 sib = insn[i++];
		unsigned int scale = sib >> 6, index = ((sib >> 3) & 7) | ((rex & 2) << 2);
		unsigned int base = (sib & 7) | ((rex & 1) << 3);

		if (index != 4)
			ea += reg(index) << scale;
		if ((sib & 7) == 5 && mod == 0) {
			s32 d;
			__builtin_memcpy(&d, &insn[i], 4);
			i += 4;
			ea += d;
		} else {
			ea += reg(base);
		}
	} else if (rm == 5 && mod == 0) {
		// RIP-relative: fine for the hint only if nothing follows the
		// displacement, which the common loads and stores satisfy.
		s32 d;
		__builtin_memcpy(&d, &insn[i], 4);
		i += 4;
		ea = regs->ip + i + d;
	} else {
		ea = reg(rm | ((rex & 1) << 3));
	}
	if (mod == 1) {
		ea += (s8)insn[i++];
	} else if (mod == 2) {
		s32 d;
		__builtin_memcpy(&d, &insn[i], 4);
		ea += d;
	}
	*addr = ea;
	*size = opsize;
	return true;
}

enum kernel_gp_hint get_kernel_gp_address(struct pt_regs *regs, unsigned long *addr)
{
	unsigned long upper = pgtable_l5() ? 0xff00000000000000UL : 0xffff800000000000UL;
	unsigned long lower_limit = pgtable_l5() ? 0x00ffffffffffffffUL : 0x00007fffffffffffUL;
	int size;

	if (!gp_operand_address(regs, addr, &size) || *addr == ~0UL)
		return GP_NO_HINT;
	if (*addr >= upper)
		return GP_CANONICAL;
	if (*addr + size - 1 > lower_limit)
		return GP_NON_CANONICAL;
	return GP_CANONICAL;
}

} // namespace

extern "C" {

/* ---- BUG and WARN ---- */

int decode_bug(unsigned long addr, s32 *imm, int *len)
{
	unsigned long start = addr;
	u8 v;

	if (below_user_limit(addr))
		return UD_KIND_NONE;
	v = *(u8 *)(addr++);
	if (v == 0x67)
		v = *(u8 *)(addr++);
	if (v != 0x0f)
		return UD_KIND_NONE;
	v = *(u8 *)(addr++);
	if (v == 0x0b) {
		*len = addr - start;
		return UD_KIND_UD2;
	}
	if (v != 0xb9)
		return UD_KIND_NONE;

	*imm = 0;
	v = *(u8 *)(addr++); // ModRM
	unsigned int mod = v >> 6, rm = v & 7, reg = (v >> 3) & 7;
	if (mod != 3 && rm == 4)
		addr++; // SIB
	if (mod == 1) {
		*imm = *(s8 *)addr;
		addr += 1;
	} else if (mod == 2) {
		__builtin_memcpy(imm, (void *)addr, 4);
		addr += 4;
	} else if (mod == 0 && rm == 5) {
		addr += 4;
	}
	*len = addr - start;
	return reg == 0 ? UD_KIND_UD1_EAX : UD_KIND_UD1;
}

bool handle_bug(struct pt_regs *regs)
{
	bool handled = false;
	int ud_type, ud_len = 0;
	s32 ud_imm;

	ud_type = decode_bug(regs->ip, &ud_imm, &ud_len);
	if (ud_type == UD_KIND_NONE)
		return false;

	// The site behaves like a call: interrupts as its caller had them.
	cond_local_irq_enable(regs);
	if (ud_type == UD_KIND_UD2 && report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += ud_len;
		handled = true;
	}
	cond_local_irq_disable(regs);
	return handled;
}

/* ---- The vectors ---- */

void exc_divide_error(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "divide error", X86_TRAP_DE, SIGFPE, FPE_INTDIV,
		      error_get_trap_addr(regs));
}

void exc_overflow(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "overflow", X86_TRAP_OF, SIGSEGV, 0, nullptr);
}

void exc_bounds(struct pt_regs *regs)
{
	if (notify_die(DIE_TRAP, "bounds", regs, 0, X86_TRAP_BR, SIGSEGV) == NOTIFY_STOP)
		return;
	cond_local_irq_enable(regs);
	if (!user_mode(regs))
		die("bounds", regs, 0);
	do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, 0, 0, nullptr);
	cond_local_irq_disable(regs);
}

void exc_invalid_op(struct pt_regs *regs)
{
	// Before anything else: a WARN site must be able to continue.
	if (!user_mode(regs) && handle_bug(regs))
		return;
	do_error_trap(regs, 0, "invalid opcode", X86_TRAP_UD, SIGILL, ILL_ILLOPN,
		      error_get_trap_addr(regs));
}

void exc_coproc_segment_overrun(struct pt_regs *regs)
{
	do_error_trap(regs, 0, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGFPE, 0, nullptr);
}

void exc_invalid_tss(struct pt_regs *regs, unsigned long error_code)
{
	do_error_trap(regs, error_code, "invalid TSS", X86_TRAP_TS, SIGSEGV, 0, nullptr);
}

void exc_segment_not_present(struct pt_regs *regs, unsigned long error_code)
{
	do_error_trap(regs, error_code, "segment not present", X86_TRAP_NP, SIGBUS, 0, nullptr);
}

void exc_stack_segment(struct pt_regs *regs, unsigned long error_code)
{
	do_error_trap(regs, error_code, "stack segment", X86_TRAP_SS, SIGBUS, 0, nullptr);
}

void exc_alignment_check(struct pt_regs *regs, unsigned long error_code)
{
	const char *str = "alignment check";

	if (notify_die(DIE_TRAP, str, regs, error_code, X86_TRAP_AC, SIGBUS) == NOTIFY_STOP)
		return;
	// In the kernel only split-lock detection raises #AC.
	if (!user_mode(regs))
		die("Split lock detected\n", regs, error_code);
	local_irq_enable();
	do_trap(X86_TRAP_AC, SIGBUS, str, regs, error_code, BUS_ADRALN, nullptr);
	local_irq_disable();
}

void exc_general_protection(struct pt_regs *regs, unsigned long error_code)
{
	char desc[92] = "general protection fault";
	enum kernel_gp_hint hint = GP_NO_HINT;
	unsigned long gp_addr = 0;

	cond_local_irq_enable(regs);

	if (user_mode(regs)) {
		show_signal(current, SIGSEGV, "", desc, regs, error_code);
		force_sig(SIGSEGV);
		goto exit;
	}

	if (gp_try_fixup_and_notify(regs, X86_TRAP_GP, error_code, desc, 0))
		goto exit;

	if (error_code) {
		snprintf(desc, sizeof(desc), "segment-related general protection fault");
	} else {
		hint = get_kernel_gp_address(regs, &gp_addr);
		if (hint != GP_NO_HINT)
			snprintf(desc, sizeof(desc), "general protection fault, %s 0x%lx",
				 hint == GP_NON_CANONICAL ? "probably for non-canonical address"
							  : "maybe for address",
				 gp_addr);
		// Only a non-canonical address is certain enough to pass on.
		if (hint != GP_NON_CANONICAL)
			gp_addr = 0;
	}
	die_addr(desc, regs, error_code, gp_addr);
exit:
	cond_local_irq_disable(regs);
}

void exc_spurious_interrupt_bug(struct pt_regs *regs)
{
	// Old APICs raise vector 15 spuriously; there is nothing to do.
}

static void math_error(struct pt_regs *regs, int trapnr)
{
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";

	cond_local_irq_enable(regs);
	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr, 0, 0))
			goto exit;
		if (notify_die(DIE_TRAP, str, regs, 0, trapnr, SIGFPE) != NOTIFY_STOP)
			die(str, regs, 0);
		goto exit;
	}
	// The FPU state code that decodes the cause comes with user mode.
	force_sig_fault(SIGFPE, 0, error_get_trap_addr(regs));
exit:
	cond_local_irq_disable(regs);
}

void exc_coprocessor_error(struct pt_regs *regs)
{
	math_error(regs, X86_TRAP_MF);
}

void exc_simd_coprocessor_error(struct pt_regs *regs)
{
	math_error(regs, X86_TRAP_XF);
}

void exc_device_not_available(struct pt_regs *regs)
{
	unsigned long cr0 = native_read_cr0();

	if (cr0 & X86_CR0_TS_BIT) {
		WARN(1, "CR0.TS was set");
		native_write_cr0(cr0 & ~X86_CR0_TS_BIT);
	} else {
		die("unexpected #NM exception", regs, 0);
	}
}

void exc_virtualization_exception(struct pt_regs *regs)
{
	// Only TDX guests take #VE, and this kernel does not run as one: treat
	// it as the #GP it would otherwise become.
	cond_local_irq_enable(regs);
	if (user_mode(regs)) {
		show_signal(current, SIGSEGV, "", "VE fault", regs, 0);
		force_sig(SIGSEGV);
	} else if (!gp_try_fixup_and_notify(regs, X86_TRAP_VE, 0, "VE fault", 0)) {
		die_addr("VE fault", regs, 0, 0);
	}
	cond_local_irq_disable(regs);
}

static bool do_int3(struct pt_regs *regs)
{
	return notify_die(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP) == NOTIFY_STOP;
}

void exc_int3(struct pt_regs *regs)
{
	// A site under live patching comes first: its new instruction is
	// emulated and nothing else sees the breakpoint.
	if (poke_int3_handler(regs))
		return;
	if (user_mode(regs)) {
		if (!do_int3(regs)) {
			cond_local_irq_enable(regs);
			do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, 0, 0, nullptr);
			cond_local_irq_disable(regs);
		}
		return;
	}
	if (!do_int3(regs))
		die("int3", regs, 0);
}

static unsigned long debug_read_reset_dr6(void)
{
	unsigned long dr6;

	asm volatile("mov %%db6, %0" : "=r"(dr6));
	asm volatile("mov %0, %%db6" : : "r"(DR6_RESERVED));
	// Positive polarity: a set bit means its condition occurred.
	return dr6 ^ DR6_RESERVED;
}

static unsigned long local_db_save(void)
{
	unsigned long dr7;

	asm volatile("mov %%db7, %0" : "=r"(dr7));
	dr7 &= ~0x400UL;
	if (dr7)
		asm volatile("mov %0, %%db7" : : "r"(0x400UL));
	return dr7;
}

static void local_db_restore(unsigned long dr7)
{
	if (dr7)
		asm volatile("mov %0, %%db7" : : "r"(dr7));
}

static void exc_debug_kernel(struct pt_regs *regs, unsigned long dr6)
{
	unsigned long dr7 = local_db_save();

	WARN_ON_ONCE(user_mode(regs));
	if (dr6 && notify_die(DIE_DEBUG, "debug", regs, (long)&dr6, 0, SIGTRAP) != NOTIFY_STOP &&
	    (dr6 & DR_STEP)) {
		// The kernel never single-steps itself.
		WARN_ON_ONCE(1);
		regs->flags &= ~X86_EFLAGS_TF_BIT;
	}
	local_db_restore(dr7);
}

static void exc_debug_user(struct pt_regs *regs, unsigned long dr6)
{
	WARN_ON_ONCE(!user_mode(regs));
	if (notify_die(DIE_DEBUG, "debug", regs, (long)&dr6, 0, SIGTRAP) == NOTIFY_STOP)
		return;
	local_irq_enable();
	if ((dr6 & (DR_STEP | DR_TRAP_BITS)) || !dr6)
		force_sig_fault(SIGTRAP, (dr6 & DR_STEP)	 ? TRAP_TRACE
					 : (dr6 & DR_TRAP_BITS) ? TRAP_HWBKPT
								: TRAP_BRKPT,
				error_get_trap_addr(regs));
	local_irq_disable();
}

void exc_debug(struct pt_regs *regs)
{
	exc_debug_kernel(regs, debug_read_reset_dr6());
}

void noist_exc_debug(struct pt_regs *regs)
{
	exc_debug_user(regs, debug_read_reset_dr6());
}

[[noreturn]] void handle_stack_overflow(struct pt_regs *regs, unsigned long fault_address,
				       struct stack_info *info)
{
	const char *name = stack_type_name(info->type);

	printk(KERN_EMERG "BUG: %s stack guard page was hit at %p (stack is %p..%p)\n", name,
	       (void *)fault_address, info->begin, info->end);
	die("stack guard page", regs, 0);
	panic("%s stack guard hit", name);
}

void exc_double_fault(struct pt_regs *regs, unsigned long error_code)
{
	struct stack_info info;
	unsigned long address = native_read_cr2();

	notify_die(DIE_TRAP, "double fault", regs, error_code, X86_TRAP_DF, SIGSEGV);

	// A stack overflow runs into the guard page below the stack.
	if (!get_stack_info_noinstr((unsigned long *)address, current, &info) &&
	    get_stack_info_noinstr((unsigned long *)(address + PAGE_SIZE), current, &info))
		handle_stack_overflow(regs, address, &info);

	pr_emerg("traps: PANIC: double fault, error_code: 0x%lx\n", error_code);
	die("double fault", regs, error_code);
	panic("Machine halted.");
}

/* ---- Entry helpers ---- */

// The frame copied to the top of the task stack, where a user-mode entry
// continues (the boot task is the only task so far).
static struct pt_regs *task_top_regs(void)
{
	extern unsigned long current_top_of_stack(void);
	return reinterpret_cast<struct pt_regs *>(current_top_of_stack()) - 1;
}

struct pt_regs *sync_regs(struct pt_regs *eregs)
{
	struct pt_regs *regs = task_top_regs();

	if (regs != eregs)
		*regs = *eregs;
	return regs;
}

// A fault on the IRET back to user mode: rebuild the frame as if the fault
// had happened in user mode at the IRET's target.
struct pt_regs *fixup_bad_iret(struct pt_regs *bad_regs)
{
	struct pt_regs tmp, *new_stack;

	new_stack = task_top_regs();
	__builtin_memcpy(&tmp.ip, (void *)bad_regs->sp, 5 * 8);
	__builtin_memcpy(&tmp, bad_regs, offsetof(struct pt_regs, ip));
	*new_stack = tmp;
	BUG_ON(!user_mode(new_stack));
	return new_stack;
}

} // extern "C"
