/*
 * Stand-ins for the parts of the scheduler not built yet: CPU isolation
 * (every CPU is a housekeeping CPU, which is what an empty isolation set
 * means).
 */
#include <kavro/compiler.h>
#include <kavro/cpumask.h>
#include <kavro/sched/isolation.h>
#include <kavro/smp.h>

#include "../../init/boot_stages.h"

extern "C" {

__weak void housekeeping_init(void) {}

// No isolation parameter is parsed: every CPU takes every kind of
// housekeeping, and these are the answers for that case.
__weak bool housekeeping_enabled(enum hk_type type)
{
	return false;
}

__weak const struct cpumask *housekeeping_cpumask(enum hk_type type)
{
	return cpu_possible_mask;
}

__weak bool housekeeping_test_cpu(int cpu, enum hk_type type)
{
	return true;
}

__weak int housekeeping_any_cpu(enum hk_type type)
{
	return smp_processor_id();
}

} // extern "C"
