// How much the local group of a scheduling domain should pull from the
// busiest other group, and in which unit: tasks while the local group has
// idle CPUs, load once both are busy.

#include <kavro/kernel.h>

#include "balance.h"

// Capacity of one CPU at full speed.
static constexpr unsigned long capacity_scale = 1024;

extern "C" {

unsigned long sg_avg_load(const struct sg_stats *s)
{
	return s->capacity ? s->load * capacity_scale / s->capacity : 0;
}

long sched_calc_imbalance(const struct sg_stats *local, const struct sg_stats *busiest, unsigned int imbalance_pct,
			  int *mtype)
{
	if (!busiest->weight || !local->weight)
		return 0;
	// Idle CPUs here and waiting tasks there: even out the task counts.
	if (local->idle_cpus && (busiest->nr_tasks > busiest->weight || busiest->nr_tasks >= local->nr_tasks + 2)) {
		long diff = (long)busiest->nr_tasks - (long)local->nr_tasks;

		*mtype = migrate_task;
		if (diff >= 2)
			return diff / 2;
		return busiest->nr_tasks > busiest->weight && diff > 0 ? 1 : 0;
	}
	// Both busy: even out the load per capacity beyond the tolerance.
	if (busiest->nr_tasks <= busiest->weight)
		return 0;
	unsigned long b = sg_avg_load(busiest), l = sg_avg_load(local);

	if (b * 100 <= l * imbalance_pct)
		return 0;
	*mtype = migrate_load;
	return (long)((b - l) * min(busiest->capacity, local->capacity) / capacity_scale / 2);
}

} // extern "C"
