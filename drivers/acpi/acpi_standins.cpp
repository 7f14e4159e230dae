// Stand-ins for the ACPI bus, until it exists: no namespace, no devices.

#include <kavro/compiler.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void acpi_early_init(void) {}
__weak void acpi_subsystem_init(void) {}

} // extern "C"
