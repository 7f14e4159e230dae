// Stand-in for the scheduler clock, until a clock source runs: log time
// stamps read 0.

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/sched/clock.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void sched_clock_init(void) {}
__weak u64 local_clock(void) { return 0; }

} // extern "C"
