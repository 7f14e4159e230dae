// Exception-table fix-ups: a kernel instruction that is allowed to fault
// names where execution continues and what to set up there.

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/extable.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <asm/extable.h>
#include <asm/extable_fixup_types.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/traps.h>

extern "C" {
extern int early_recursion_flag;
}

namespace {

// The saved register with x86 number `reg`.
unsigned long *pt_regs_nr(struct pt_regs *regs, int reg)
{
	switch (reg) {
	case 0: return &regs->ax;
	case 1: return &regs->cx;
	case 2: return &regs->dx;
	case 3: return &regs->bx;
	case 4: return &regs->sp;
	case 5: return &regs->bp;
	case 6: return &regs->si;
	case 7: return &regs->di;
	case 8: return &regs->r8;
	case 9: return &regs->r9;
	case 10: return &regs->r10;
	case 11: return &regs->r11;
	case 12: return &regs->r12;
	case 13: return &regs->r13;
	case 14: return &regs->r14;
	default: return &regs->r15;
	}
}

bool ex_handler_default(const struct exception_table_entry *e, struct pt_regs *regs)
{
	regs->ip = ex_fixup_addr(e);
	return true;
}

} // namespace

extern "C" {

int ex_get_fixup_type(unsigned long ip)
{
	const struct exception_table_entry *e = search_exception_tables(ip);
	return e ? (e->data & EX_DATA_TYPE_MASK) : EX_TYPE_NONE;
}

int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr)
{
	const struct exception_table_entry *e = search_exception_tables(regs->ip);
	int type, reg, imm;

	if (!e)
		return 0;
	type = e->data & EX_DATA_TYPE_MASK;
	reg = (e->data & EX_DATA_REG_MASK) >> EX_DATA_REG_SHIFT;
	imm = e->data >> EX_DATA_IMM_SHIFT; // arithmetic: the immediate is signed

	switch (type) {
	case EX_TYPE_DEFAULT:
		return ex_handler_default(e, regs);
	case EX_TYPE_FAULT:
		regs->ax = trapnr;
		return ex_handler_default(e, regs);
	case EX_TYPE_IMM_REG:
		*pt_regs_nr(regs, reg) = (long)imm;
		return ex_handler_default(e, regs);
	case EX_TYPE_RDMSR_SAFE:
	case EX_TYPE_WRMSR_SAFE:
		if (type == EX_TYPE_RDMSR_SAFE) {
			regs->ax = 0;
			regs->dx = 0;
		}
		*pt_regs_nr(regs, reg) = (unsigned long)(long)-EIO;
		return ex_handler_default(e, regs);
	}
	// An entry of a kind this kernel does not know is a build fault.
	BUG();
}

} // extern "C"

#define LEN_UD2 2

// An early exception the early page-table service did not take: an
// exception-table fix-up, a WARN site, or the end.
extern "C" void __init early_fixup_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == X86_TRAP_NMI)
		return;

	// Faulting inside the fault path itself: nothing is left to trust.
	if (early_recursion_flag > 2)
		goto halt_loop;

	if (regs->cs != __KERNEL_CS)
		goto fail;

	if (fixup_exception(regs, trapnr, regs->orig_ax, 0))
		return;

	if (trapnr == X86_TRAP_UD && report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += LEN_UD2;
		return;
	}

fail:
	early_printk("PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n", trapnr,
		     regs->cs, regs->ip, regs->orig_ax, native_read_cr2());
	early_printk("RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	early_printk("RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	early_printk("RBP: %016lx RSP: %016lx RFLAGS: %08lx\n", regs->bp, regs->sp, regs->flags);

halt_loop:
	for (;;)
		native_halt();
}
