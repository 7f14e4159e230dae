// Exception-table fix-ups in early boot.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/traps.h>

// An early exception nothing else took: there is no exception table to
// consult for the start-up code, so report what we can and stop.
extern "C" void __init early_fixup_exception(struct pt_regs *regs, int trapnr)
{
	early_printk("PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n", trapnr,
		     regs->cs, regs->ip, regs->orig_ax, native_read_cr2());
	for (;;)
		native_halt();
}
