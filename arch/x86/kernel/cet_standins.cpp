// Stand-in for the control-protection (#CP) handler, until shadow stacks and
// indirect-branch tracking are supported. Neither is enabled, so a #CP is
// unexpected: report it as the fault it is.

#include <kavro/compiler.h>
#include <asm/idtentry.h>
#include <asm/stacktrace.h>

extern "C" {

__weak void exc_control_protection(struct pt_regs *regs, unsigned long error_code)
{
	die("control protection fault (not supported)", regs, error_code);
}

} // extern "C"
