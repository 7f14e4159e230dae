// Stand-ins for signals, until there are processes to send them: none can
// be pending.

#include <kavro/compiler.h>
#include <kavro/sched.h>
#include <kavro/standin.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void signals_init(void) {}

bool signal_pending(struct task_struct *p)
{
	return false;
}

bool fatal_signal_pending(struct task_struct *p)
{
	return false;
}

// A writer to a pipe without readers still gets -EPIPE; the signal that
// would also end it is not sent until signals exist.
__weak int send_sig(int sig, struct task_struct *p, int priv)
{
	STANDIN_WARN_ONCE("the signal for a write to a pipe without readers is dropped");
	return 0;
}

// A fault in user code has nobody to tell until signals exist.
__weak void force_sig(int sig)
{
	STANDIN_WARN_ONCE("the signal for a user-mode fault is dropped");
}

__weak void force_sig_fault(int sig, int code, void *addr)
{
	STANDIN_WARN_ONCE("the signal for a user-mode fault is dropped");
}

} // extern "C"
