/* CPU isolation: which CPUs do the housekeeping of each kind. */
#pragma once

#include <kavro/cpumask_types.h>
#include <kavro/types.h>

enum hk_type {
	HK_TYPE_TIMER,
	HK_TYPE_RCU,
	HK_TYPE_MISC,
	HK_TYPE_SCHED,
	HK_TYPE_TICK,
	HK_TYPE_DOMAIN,
	HK_TYPE_WQ,
	HK_TYPE_MANAGED_IRQ,
	HK_TYPE_KTHREAD,
	HK_TYPE_MAX,
};

extern "C" {
// Whether any CPU is isolated from this kind of housekeeping.
bool housekeeping_enabled(enum hk_type type);
const struct cpumask *housekeeping_cpumask(enum hk_type type);
bool housekeeping_test_cpu(int cpu, enum hk_type type);
int housekeeping_any_cpu(enum hk_type type);
}
