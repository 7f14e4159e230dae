// Stand-in for the delay-loop calibration, until a tick runs to measure it
// against: the delay loop keeps the preset loops_per_jiffy.

#include <kavro/compiler.h>
#include "boot_stages.h"

extern "C" {

__weak void calibrate_delay(void) {}

} // extern "C"
