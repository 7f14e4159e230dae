// Stand-ins for tracing and function tracing, until they exist: no trace
// buffer and no function hooks, so no trampoline needs protecting.

#include <kavro/compiler.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void ftrace_init(void) {}
__weak void early_trace_init(void) {}
__weak void trace_init(void) {}
__weak void set_ftrace_ops_ro(void) {}

} // extern "C"
