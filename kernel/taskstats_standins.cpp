// Stand-ins for task statistics and delay accounting, until they exist:
// nothing is accounted.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void taskstats_init_early(void) {}
__weak void delayacct_init(void) {}

} // extern "C"
