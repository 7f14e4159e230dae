/* Dividing the possible CPUs into evenly sized groups. */
#pragma once

#include <kavro/cpumask.h>

extern "C" {
/*
 * numgrps full-size masks, each group taken from one NUMA node where that
 * can be done, hardware-thread siblings together, present CPUs spread
 * before the others. The caller frees the array with kfree. NULL when
 * numgrps is 0 or memory runs out. May sleep.
 */
struct cpumask *group_cpus_evenly(unsigned int numgrps);
}
