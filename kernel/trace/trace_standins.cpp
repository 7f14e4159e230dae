// Stand-ins for tracing and function tracing, until they exist: no trace
// buffer and no function hooks, so no trampoline needs protecting.

#include <kavro/compiler.h>
#include <kavro/standin.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void ftrace_init(void) {}
__weak void early_trace_init(void) {}
__weak void trace_init(void) {}
__weak void set_ftrace_ops_ro(void) {}

// Nothing is traced, so there is no buffer to dump.
__weak void ftrace_dump(int oops_dump_mode)
{
	STANDIN_WARN_ONCE("no trace buffer is dumped");
}

} // extern "C"
