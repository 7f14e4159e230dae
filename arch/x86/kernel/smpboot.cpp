// Preparing the CPUs for bring-up. Starting the other CPUs is not built
// yet; what is here is the part the boot CPU needs on its own: its local
// timer, set up the way the interrupt mode allows.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <asm/apic.h>
#include <asm/x86_init.h>
#include "../../../init/boot_stages.h"

extern "C" void __init native_smp_prepare_cpus(unsigned int max_cpus)
{
	switch (apic_intr_mode) {
	case APIC_PIC:
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		return;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		x86_init.timers.setup_percpu_clockev();
		return;
	case APIC_VIRTUAL_WIRE:
	case APIC_SYMMETRIC_IO:
		break;
	}
	x86_init.timers.setup_percpu_clockev();
}

extern "C" void __init smp_prepare_cpus(unsigned int max_cpus)
{
	native_smp_prepare_cpus(max_cpus);
}
