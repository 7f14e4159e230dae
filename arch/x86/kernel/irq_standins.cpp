// Stand-ins for the external-interrupt and system-vector handlers, until the
// interrupt core and the local APIC driver exist. Interrupts stay disabled
// until then, so reaching one means a device or IPI fired anyway: say so.

#include <kavro/compiler.h>
#include <kavro/standin.h>
#include <asm/idtentry.h>

extern "C" {

__weak void common_interrupt(struct pt_regs *regs, unsigned long vector)
{
	STANDIN_WARN_ONCE("an external interrupt arrived with no interrupt core to handle it");
}

__weak void spurious_interrupt(struct pt_regs *regs, unsigned long vector)
{
	STANDIN_WARN_ONCE("a spurious-vector interrupt arrived with no interrupt core");
}

#define SYSVEC_STANDIN(name)                                                   \
	__weak void sysvec_##name(struct pt_regs *regs)                        \
	{                                                                      \
		STANDIN_WARN_ONCE("a system-vector interrupt arrived with no " \
				  "APIC driver to handle it");                 \
	}

SYSVEC_STANDIN(error_interrupt)
SYSVEC_STANDIN(spurious_apic_interrupt)
SYSVEC_STANDIN(apic_timer_interrupt)
SYSVEC_STANDIN(x86_platform_ipi)
SYSVEC_STANDIN(reschedule_ipi)
SYSVEC_STANDIN(reboot)
SYSVEC_STANDIN(call_function_single)
SYSVEC_STANDIN(call_function)
SYSVEC_STANDIN(threshold)
SYSVEC_STANDIN(deferred_error)
SYSVEC_STANDIN(thermal)
SYSVEC_STANDIN(irq_work)

} // extern "C"
