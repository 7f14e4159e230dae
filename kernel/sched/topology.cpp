// Scheduling domains: the architecture's list of levels, from which the
// domains of each CPU are built.

#include <kavro/init.h>
#include <kavro/sched/topology.h>
#include "sched.h"

// Without an architecture list: one level over the whole machine.
static const struct cpumask *cpu_all_mask_of(int cpu)
{
	return cpu_possible_mask;
}

static struct sched_domain_topology_level default_topology[] = {
	{cpu_all_mask_of, nullptr, 0, 0, {}, "PKG"},
	{},
};

static struct sched_domain_topology_level *sched_domain_topology = default_topology;

extern "C" void __init set_sched_topology(struct sched_domain_topology_level *tl)
{
	sched_domain_topology = tl;
}
