// Stand-in for performance events, until they exist: no counters.

#include <kavro/compiler.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void perf_event_init(void) {}

} // extern "C"
