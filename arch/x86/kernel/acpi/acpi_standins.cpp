// Stand-ins for the parts of the architecture's ACPI code that are not
// built: table overrides from the initial RAM disk, the hardware-reduced
// platform set-up and the multiprocessor wake-up mailbox.

#include <kavro/compiler.h>
#include <kavro/acpi.h>
#include <asm/arch_init.h>
#include <asm/platform_defaults.h>

extern "C" {

__weak void acpi_table_upgrade(void) {}
__weak void acpi_generic_reduced_hw_init(void) {}
// Secondary CPUs are not started yet, so a wake-up mailbox has no user.
__weak int acpi_parse_mp_wake(struct acpi_subtable_header *header, const unsigned long end)
{
	return 0;
}

} // extern "C"
