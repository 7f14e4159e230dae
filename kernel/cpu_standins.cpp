// Stand-ins for CPU hotplug, until CPUs can come or go: there is nothing
// to hold off.

#include <kavro/compiler.h>

#include "rcu/tree_services.h"
#include "../init/boot_stages.h"

extern "C" {

__weak void boot_cpu_hotplug_init(void) {}
__weak void cpus_read_lock(void) {}
__weak void cpus_read_unlock(void) {}
/* The CPU-hotplug read lock above records nothing a check could read. */
__weak void lockdep_assert_cpus_held(void) {}

} // extern "C"
