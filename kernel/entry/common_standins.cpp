// Stand-in for the work done on the way back to user mode, until system
// calls and signals exist: a thread that returns to user mode does so
// without checking for signals or a pending reschedule.

#include <kavro/compiler.h>
#include <kavro/irqflags.h>
#include <kavro/standin.h>

struct pt_regs;

extern "C" {

__weak void syscall_exit_to_user_mode(struct pt_regs *regs)
{
	STANDIN_WARN_ONCE("no exit work (signals, rescheduling) on the return to user mode");
	local_irq_disable();
}

} // extern "C"
