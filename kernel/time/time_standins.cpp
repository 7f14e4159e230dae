/*
 * Stand-ins for time-keeping, the tick and the timers, until they exist.
 * Before the first timer interrupt nothing advances the tick counter,
 * which is what the boot task sees then anyway; no CPU runs without the
 * tick, so there is no tick dependency to record.
 */
#include <kavro/compiler.h>
#include <kavro/jiffies.h>

#include "../rcu/tree_services.h"
#include "../../init/boot_stages.h"

extern "C" {

/* Starts five minutes before the 32-bit wrap so that wrap bugs show early. */
volatile unsigned long jiffies = (unsigned long)(unsigned int)(-300 * HZ);

__weak void tick_init(void) {}
__weak void init_timers(void) {}
__weak void hrtimers_init(void) {}
__weak void timekeeping_init(void) {}

__weak void tick_dep_set_cpu(int cpu, int bit) {}
__weak void tick_dep_clear_cpu(int cpu, int bit) {}

__weak bool tick_nohz_full_cpu(int cpu)
{
	return false;
}

} // extern "C"
