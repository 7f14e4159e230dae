/*
 * Where CPUs sit: NUMA nodes, cores and packages. NUMA set-up fills the
 * node tables and SMP bring-up the sibling and core masks as CPUs come up;
 * until then every CPU is on node 0, alone in its core and package.
 */
#pragma once

#include <kavro/cpumask.h>
#include <kavro/numa.h>
#include <kavro/percpu-defs.h>
#include <kavro/smp.h>

/* Distances between nodes: to itself, and the default between two nodes. */
#define LOCAL_DISTANCE 10
#define REMOTE_DISTANCE 20

extern "C" {
extern unsigned int nr_node_ids;
/* Relative distance from node `from` to node `to` (LOCAL_DISTANCE for itself). */
int __node_distance(int from, int to);
/* The CPU's node. */
DECLARE_PER_CPU(int, numa_node);
/* Per node: its CPUs; NULL while no mask has been allocated for the node. */
extern cpumask_var_t node_to_cpumask_map[MAX_NUMNODES];
/* Per CPU: the hardware threads of its core, and the CPUs of its package; NULL until set up. */
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_sibling_map);
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_core_map);

/*
 * The CPU of rank cpu (from 0) among cpus ordered by NUMA distance from
 * node, nearest first; for NUMA_NO_NODE, the rank among cpus that are
 * online. nr_cpu_ids or more when there is none.
 */
unsigned int sched_numa_find_nth_cpu(const struct cpumask *cpus, int cpu, int node);
}

static inline int node_distance(int from, int to)
{
	return __node_distance(from, to);
}

static inline int cpu_to_node(int cpu)
{
	return per_cpu(numa_node, cpu);
}

/* The empty mask: the all-zero row of the single-CPU table. */
#define cpu_none_mask ((const struct cpumask *)cpu_bit_bitmap[0])

static inline const struct cpumask *cpumask_of_node(int node)
{
	if (node == NUMA_NO_NODE)
		return cpu_online_mask;
	if (node_to_cpumask_map[node])
		return node_to_cpumask_map[node];
	/* No NUMA information: node 0 holds every CPU. */
	return node == 0 ? cpu_possible_mask : cpu_none_mask;
}

static inline const struct cpumask *topology_sibling_cpumask(unsigned int cpu)
{
	return per_cpu(cpu_sibling_map, cpu) ? per_cpu(cpu_sibling_map, cpu) : cpumask_of(cpu);
}

static inline const struct cpumask *topology_core_cpumask(unsigned int cpu)
{
	return per_cpu(cpu_core_map, cpu) ? per_cpu(cpu_core_map, cpu) : cpumask_of(cpu);
}
