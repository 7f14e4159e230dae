// Stand-ins for the architecture's ACPI boot-table code, until the table
// layer exists: no table is read, so CPUs, interrupt controllers and timers
// come only from the defaults.

#include <kavro/compiler.h>
#include <asm/arch_init.h>
#include <asm/platform_defaults.h>

extern "C" {

__weak int acpi_mps_check(void) { return 0; }
__weak void acpi_table_upgrade(void) {}
__weak void acpi_boot_table_init(void) {}
__weak int early_acpi_boot_init(void) { return 0; }
__weak int acpi_boot_init(void) { return 0; }
__weak void acpi_generic_reduced_hw_init(void) {}

} // extern "C"
