// Interrupt set-up at boot: the legacy 8259 lines and their vectors, the
// APIC and external-interrupt gates, and the system vectors.

#include <kavro/acpi.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/idtentry.h>
#include <asm/irq_vectors.h>
#include <asm/x86_init.h>

extern "C" void __init init_ISA_irqs(void)
{
	struct irq_chip *chip = legacy_pic->chip;
	init_bsp_APIC();
	legacy_pic->init(0);
	for (int i = 0; i < nr_legacy_irqs(); i++) {
		irq_set_chip_and_handler_name(i, chip, handle_level_irq, "level");
		irq_modify_status(i, 0, IRQ_LEVEL);
	}
}

extern "C" void __init native_init_IRQ(void)
{
	x86_init.irqs.pre_vector_init();
	idt_setup_apic_and_irq_gates();
	lapic_assign_system_vectors();

	// Without an IO-APIC the slave 8259 reaches the CPU through line 2.
	if (!acpi_ioapic && nr_legacy_irqs()) {
		if (request_irq(PIC_CASCADE_IR, no_action, IRQ_REQ_NO_THREAD, "cascade", nullptr))
			pr_err("%s: request_irq() failed\n", "cascade");
	}
}

extern "C" void __init init_IRQ(void)
{
	// The legacy lines have fixed vectors on the boot CPU.
	for (int i = 0; i < nr_legacy_irqs(); i++)
		per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(i)] = irq_to_desc(i);
	BUG_ON(irq_init_percpu_irqstack(smp_processor_id()));
	x86_init.irqs.intr_init();
}
