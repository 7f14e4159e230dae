// Stand-ins for the ACPI bus, until it exists: no namespace, no devices.

#include <kavro/compiler.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void acpi_early_init(void) {}
__weak void acpi_subsystem_init(void) {}

// The PCI interrupt-link code penalises the SCI's IRQ for its routing;
// without it there is nothing to penalise.
__weak void acpi_penalize_sci_irq(int irq, int trigger, int polarity) {}

} // extern "C"
