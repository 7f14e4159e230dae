// Stand-ins for machine-check handling, until it exists. A machine check
// means the hardware lost data; without the handler nothing can be
// recovered, so the kernel stops with the report.

#include <kavro/compiler.h>
#include <kavro/kernel.h>
#include <kavro/panic.h>
#include <asm/idtentry.h>
#include <asm/stacktrace.h>

extern "C" {

__weak void exc_machine_check(struct pt_regs *regs)
{
	die("machine check (no machine-check handler is built)", regs, 0);
	panic("Machine check");
}

__weak void noist_exc_machine_check(struct pt_regs *regs)
{
	die("machine check (no machine-check handler is built)", regs, 0);
	panic("Machine check");
}

} // extern "C"
