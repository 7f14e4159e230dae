// Stand-ins for the interrupt-controller set-up that needs interrupt
// descriptors and vector allocation, which are not built yet. Each says
// so when reached: an unrouted IO-APIC must not look like a working one.

#include <kavro/compiler.h>
#include <kavro/standin.h>
#include <kavro/types.h>
#include <asm/arch_init.h>
#include <asm/platform_defaults.h>
#include "../../../../init/boot_stages.h"

extern "C" {

__weak void setup_boot_APIC_clock(void) {}
__weak void init_ISA_irqs(void) {}
__weak void native_init_IRQ(void) {}
__weak void init_IRQ(void) {}

__weak void setup_IO_APIC(void)
{
	STANDIN_WARN_ONCE("no interrupt descriptors: IO-APIC pins stay masked");
}

__weak void lapic_update_legacy_vectors(void)
{
	STANDIN_WARN_ONCE("no vector allocation: legacy vectors are not assigned");
}

// Mapping a GSI needs the IO-APIC interrupt domains.
__weak int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, void *info)
{
	STANDIN_WARN_ONCE("no interrupt domains: GSIs cannot be mapped");
	return -38; // -ENOSYS
}

} // extern "C"
