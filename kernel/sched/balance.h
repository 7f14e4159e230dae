/* The imbalance arithmetic of load balancing (balance_calc.cpp). */
#pragma once

#include <kavro/types.h>

enum { migrate_load, migrate_task };

// What one scheduling group holds, over the CPUs a pass considers.
struct sg_stats {
	unsigned long load;
	unsigned long capacity;
	unsigned int nr_tasks;
	unsigned int idle_cpus;
	unsigned int weight;
};

extern "C" {
unsigned long sg_avg_load(const struct sg_stats *s);
long sched_calc_imbalance(const struct sg_stats *local, const struct sg_stats *busiest, unsigned int imbalance_pct,
			  int *mtype);
bool sched_newidle_cost_update(u64 *max_cost, unsigned long *last_decay, u64 cost, unsigned long now,
			       u64 migration_cost);
unsigned long sched_max_balance_interval(unsigned int online_cpus);
}
