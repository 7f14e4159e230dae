/*
 * Stand-ins for full tickless operation, until it exists: no CPU runs
 * without the tick, so there is no tick dependency to record.
 */
#include <kavro/compiler.h>
#include <kavro/standin.h>

#include "../rcu/tree_services.h"

extern "C" {

__weak void tick_dep_set_cpu(int cpu, int bit) {}
__weak void tick_dep_clear_cpu(int cpu, int bit) {}

__weak bool tick_nohz_full_cpu(int cpu)
{
	return false;
}

__weak bool tick_nohz_tick_stopped_cpu(int cpu)
{
	return false;
}

// No CPU runs full-dynticks, so nothing asks for this kick.
__weak void tick_nohz_full_kick_cpu(int cpu)
{
	STANDIN_WARN_ONCE("no full-dynticks CPU to kick");
}

} // extern "C"
