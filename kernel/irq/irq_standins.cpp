// Stand-ins for the interrupt core, until interrupts are built: no
// descriptor is allocated, so no interrupt exists to take a notifier, which
// is what the error says.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void early_irq_init(void) {}
// Without descriptors only the legacy interrupts have numbers.
__weak unsigned int nr_irqs = 16;

__weak int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	return -EINVAL;
}

} // extern "C"
