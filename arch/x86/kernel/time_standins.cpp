// Stand-ins for what the x86 time code asks of the interrupt controllers
// and the CPU topology, until they exist: the legacy PIC is assumed
// present, one package, no clustered APIC, no usable local APIC (so the
// PIT is the tick device and irq_work runs from the tick), and no
// interrupt request can be made.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/standin.h>

extern "C" {

__weak bool time_has_legacy_pic(void) { return true; }
__weak unsigned int time_nr_packages(void) { return 1; }
__weak bool apic_is_clustered_box(void) { return false; }
__weak bool time_apic_usable(void) { return false; }
__weak void lapic_update_tsc_freq(void) {}
__weak void arch_irq_work_raise(void) {}
__weak bool arch_irq_work_has_interrupt(void) { return false; }

// The caller logs the failure: IRQ 0 gets no handler, the tick does not run.
__weak int request_irq(unsigned int irq, int (*handler)(int, void *), unsigned long flags,
		       const char *name, void *dev)
{
	return -ENOSYS;
}

} // extern "C"
