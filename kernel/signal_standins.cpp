// Stand-ins for signals, until there are processes to send them: none can
// be pending.

#include <kavro/compiler.h>
#include <kavro/sched.h>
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

} // extern "C"
