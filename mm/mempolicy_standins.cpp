// Stand-in for NUMA memory policies, until they exist: every allocation
// follows the local-node default.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void numa_policy_init(void) {}

} // extern "C"
