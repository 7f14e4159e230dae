// Stand-in for performance events, until they exist: no counters.

#include <kavro/compiler.h>
#include <kavro/standin.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void perf_event_init(void) {}

__weak void perf_event_print_debug(void)
{
	STANDIN_WARN_ONCE("no counter state is printed");
}

} // extern "C"
