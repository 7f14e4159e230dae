/*
 * The CPU priority map. Writers hold the runqueue lock of the CPU they
 * move, but different CPUs move concurrently, so a level's count and mask
 * change atomically and in an order a lock-free reader can rely on: a CPU
 * joins its new level (mask, then count) before it leaves the old one
 * (count, then mask), so a search never misses a CPU whose priority rises.
 */
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/slab.h>

#include "cpupri.h"

// Task priority (-1, 0 to 100, 99 meaning "no real-time task") to level.
static int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == MAX_RT_PRIO - 1)
		return CPUPRI_NORMAL;
	if (prio == MAX_RT_PRIO)
		return CPUPRI_HIGHER;
	return MAX_RT_PRIO - 1 - prio;
}

extern "C" {

int cpupri_init(struct cpupri *cp)
{
	int i;

	for (i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[i];

		atomic_set(&vec->count, 0);
		if (!zalloc_cpumask_var(&vec->mask, GFP_KERNEL))
			goto cleanup;
	}
	cp->cpu_to_pri = static_cast<int *>(kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL));
	if (!cp->cpu_to_pri)
		goto cleanup;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		cp->cpu_to_pri[cpu] = CPUPRI_INVALID;
	return 0;

cleanup:
	for (i--; i >= 0; i--)
		free_cpumask_var(cp->pri_to_cpu[i].mask);
	return -ENOMEM;
}

void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
	for (int i = 0; i < CPUPRI_NR_PRIORITIES; i++)
		free_cpumask_var(cp->pri_to_cpu[i].mask);
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;

	newpri = convert_prio(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;

	if (likely(newpri != CPUPRI_INVALID)) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];

		cpumask_set_cpu((unsigned int)cpu, vec->mask);
		// A reader that sees the count must find the bit.
		smp_mb__before_atomic();
		atomic_inc(&vec->count);
	}
	if (likely(oldpri != CPUPRI_INVALID)) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];

		// The new level is visible before the old one lets go.
		smp_mb();
		atomic_dec(&vec->count);
		smp_mb__after_atomic();
		cpumask_clear_cpu((unsigned int)cpu, vec->mask);
	}
	*currpri = newpri;
}

// Whether level idx offers a CPU for p; fills lowest_mask when given.
static bool __cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask, int idx)
{
	struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
	int skip = !atomic_read(&vec->count);

	// Pairs with the writer's barriers: count first, then the mask.
	smp_rmb();
	if (skip)
		return false;
	if (!cpumask_intersects(&p->cpus_mask, vec->mask))
		return false;
	if (lowest_mask) {
		cpumask_and(lowest_mask, &p->cpus_mask, vec->mask);
		cpumask_and(lowest_mask, lowest_mask, cpu_active_mask);
		// The level emptied while we looked.
		if (cpumask_empty(lowest_mask))
			return false;
	}
	return true;
}

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	return cpupri_find_fitness(cp, p, lowest_mask, nullptr);
}

int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu))
{
	int task_pri = convert_prio(p->prio);

	WARN_ON_ONCE(task_pri >= CPUPRI_NR_PRIORITIES);
	for (int idx = 0; idx < task_pri; idx++) {
		if (!__cpupri_find(cp, p, lowest_mask, idx))
			continue;
		if (!lowest_mask || !fitness_fn)
			return 1;
		unsigned int cpu;
		for_each_cpu(cpu, lowest_mask) {
			if (!fitness_fn(p, (int)cpu))
				cpumask_clear_cpu(cpu, lowest_mask);
		}
		if (cpumask_empty(lowest_mask))
			continue;
		return 1;
	}
	// Nothing fits: priority wins over fitness.
	if (fitness_fn)
		return cpupri_find(cp, p, lowest_mask);
	return 0;
}

} // extern "C"
