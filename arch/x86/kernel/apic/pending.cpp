// Stand-ins of the interrupt-controller set-up that needs interrupt
// descriptors and vector allocation, which are not built yet. Each says
// so when reached: an unrouted IO-APIC must not look like a working one.

#include <kavro/compiler.h>
#include <kavro/printk.h>

extern "C" {
__weak void setup_IO_APIC(void)
{
	pr_warn("IO-APIC: routing needs interrupt descriptors, which are not built; pins stay masked\n");
}

__weak void lapic_update_legacy_vectors(void)
{
	pr_warn_once("APIC: legacy vectors are not assigned: vector allocation is not built\n");
}
}
