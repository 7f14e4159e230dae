// How much the local group of a scheduling domain should pull from the
// busiest other group, and in which unit: tasks while the local group has
// idle CPUs, load once both are busy.

#include <kavro/jiffies.h>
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

// A domain's new-idle balancing cost: a costlier pass raises it at once
// (capped, so one slow pass cannot shut new-idle balancing off), and it
// decays by about 1% a second otherwise. True when it decayed.
bool sched_newidle_cost_update(u64 *max_cost, unsigned long *last_decay, u64 cost, unsigned long now,
			       u64 migration_cost)
{
	if (cost > *max_cost) {
		*max_cost = min(cost, migration_cost + 200);
		*last_decay = now;
		return false;
	}
	if (time_after(now, *last_decay + HZ)) {
		*max_cost = *max_cost * 253 / 256;
		*last_decay = now;
		return true;
	}
	return false;
}

// The longest interval between two balancing passes: a tenth of a second
// per online CPU.
unsigned long sched_max_balance_interval(unsigned int online_cpus)
{
	return HZ * online_cpus / 10;
}

} // extern "C"
