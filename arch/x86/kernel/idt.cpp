// The interrupt descriptor table.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <asm/desc_defs.h>
#include <asm/segment.h>
#include <asm/traps.h>

#define IDT_ENTRIES 256

extern "C" {
extern const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][EARLY_IDT_HANDLER_SIZE];

gate_desc idt_table[IDT_ENTRIES] __aligned(4096);
}

static struct desc_ptr idt_descr __ro_after_init = {
	.size = IDT_ENTRIES * 16 - 1,
	.address = 0,
};

static void load_idt(void)
{
	idt_descr.address = (unsigned long)idt_table;
	native_load_idt(&idt_descr);
}

// Points the 32 exception vectors at the early stubs, which serve early
// page faults and report anything else.
extern "C" void __init idt_setup_early_handler(void)
{
	for (int i = 0; i < NUM_EXCEPTION_VECTORS; i++)
		init_idt_gate(&idt_table[i], (unsigned long)early_idt_handler_array[i], __KERNEL_CS,
			      GATE_INTERRUPT, 0, 0);
	load_idt();
}
