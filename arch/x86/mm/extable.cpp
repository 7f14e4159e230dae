// Exception-table fix-ups in early boot.

#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/traps.h>

extern "C" {
extern int early_recursion_flag;
int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr);
}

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
