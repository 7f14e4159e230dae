/*
 * Stand-ins for the parts of the scheduler not built yet: CPU isolation
 * (every CPU is a housekeeping CPU, which is what an empty isolation set
 * means).
 */
#include <kavro/compiler.h>

#include "../../init/boot_stages.h"

extern "C" {

__weak void housekeeping_init(void) {}

} // extern "C"
