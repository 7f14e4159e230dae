// Stand-ins for the #VC handlers of encrypted-state guests, until that
// support exists. Only such guests take #VC: report one as the fault it is.

#include <kavro/compiler.h>
#include <asm/idtentry.h>
#include <asm/stacktrace.h>

extern "C" {

// Stay on the #VC stack the entry arrived on.
__weak struct pt_regs *vc_switch_off_ist(struct pt_regs *regs)
{
	return regs;
}

__weak void kernel_exc_vmm_communication(struct pt_regs *regs, unsigned long error_code)
{
	die("VMM communication exception (no encrypted-state guest support)", regs, error_code);
}

__weak void user_exc_vmm_communication(struct pt_regs *regs, unsigned long error_code)
{
	die("VMM communication exception (no encrypted-state guest support)", regs, error_code);
}

} // extern "C"
