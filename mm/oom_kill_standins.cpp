// Stand-in for the out-of-memory killer, until it exists: no task is
// chosen or killed.

#include <kavro/compiler.h>
#include <kavro/standin.h>

extern "C" {

// A forced OOM kill (any allocation mode, order -1) that finds nothing to
// kill, as if no task were eligible.
__weak bool sysrq_out_of_memory(void)
{
	STANDIN_WARN_ONCE("no OOM killer, no task is killed");
	return false;
}

} // extern "C"
