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

// With one CPU and no hotplug there is no bring-up hand-shake to finish
// and no CPU goes down.
__weak void cpuhp_online_idle(int state) {}
__weak void cpuhp_report_idle_dead(void) {}

} // extern "C"

// A CPU that goes offline stops here until it is brought back.
extern "C" __weak void arch_cpu_idle_dead(void)
{
	for (;;)
		asm volatile("cli; hlt");
}
