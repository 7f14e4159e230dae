// Stand-ins for control groups and cpusets, until they exist: every task
// belongs to no group and may run on every CPU.

#include <kavro/compiler.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak void cgroup_init_early(void) {}
__weak void cgroup_init(void) {}
__weak void cpuset_init(void) {}

} // extern "C"
