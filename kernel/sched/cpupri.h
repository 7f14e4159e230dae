/*
 * The CPU priority map of a root domain: for every CPU the level of the
 * most important task queued there, and for every level the CPUs at it,
 * so a real-time task looking for a CPU that runs less important work
 * searches at most one hundred counters instead of every CPU.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/cpumask.h>
#include <kavro/types.h>

struct task_struct;

/* Levels 0 (no real-time work) to 99 (prio 0 queued) and 100 (deadline). */
#define CPUPRI_NR_PRIORITIES 101
#define CPUPRI_INVALID (-1)
#define CPUPRI_NORMAL 0
#define CPUPRI_HIGHER 100

struct cpupri_vec {
	atomic_t count;
	cpumask_var_t mask;
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	int *cpu_to_pri;
};

extern "C" {
[[nodiscard]] int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int newpri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu));
}
