// Lines for the in-kernel tests of the interrupt core: a descriptor with no
// hardware behind it, and its delivery by hand in hard-interrupt context.
#pragma once

#include <kavro/hardirq.h>
#include <kavro/irq.h>
#include <kavro/irqflags.h>

namespace irqtest {

// A line driven by generic_handle_irq on the dummy chip.
inline int software_line(void)
{
	int irq = __irq_alloc_descs(-1, 1, 1, -1, nullptr, nullptr);
	if (irq < 0)
		return irq;
	irq_set_chip_and_handler_name(irq, &dummy_irq_chip, handle_simple_irq, "simple");
	irq_modify_status(irq, IRQ_NOREQUEST, 0);
	return irq;
}

inline int deliver(int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	// Flow handlers run in hard-interrupt context.
	irq_enter();
	int ret = generic_handle_irq(irq);
	irq_exit();
	local_irq_restore(flags);
	return ret;
}

} // namespace irqtest
