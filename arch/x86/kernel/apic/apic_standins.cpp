// Stand-ins for the local APIC, the IO-APIC and the legacy interrupt
// controller, until interrupts are built: no interrupt controller is
// programmed and no vector is set up.

#include <kavro/compiler.h>
#include <asm/arch_init.h>
#include <asm/platform_defaults.h>
#include "../../../../init/boot_stages.h"

extern "C" {

__weak int disable_apic;

__weak void apic_setup_apic_calls(void) {}
__weak void check_x2apic(void) {}
__weak void init_apic_mappings(void) {}
__weak void io_apic_init_mappings(void) {}
__weak void apic_intr_mode_select(void) {}
__weak void apic_intr_mode_init(void) {}
__weak void setup_boot_APIC_clock(void) {}
__weak void init_ISA_irqs(void) {}
__weak void native_init_IRQ(void) {}
__weak void init_IRQ(void) {}

} // extern "C"
