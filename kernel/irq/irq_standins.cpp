// Stand-in for the interrupt descriptors, until interrupts are built: no
// descriptor is allocated.

#include <kavro/compiler.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void early_irq_init(void) {}

} // extern "C"
