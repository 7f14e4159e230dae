// The per-CPU page caches: sizing, set-up, drains and CPU hot-plug.
#include "page_alloc_internal.h"

DEFINE_PER_CPU(struct per_cpu_pages, boot_pageset);

// Per-CPU caches: sizing, set-up, drains and CPU hotplug

extern "C" void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats)
{
	memset(pcp, 0, sizeof(*pcp));
	if (pzstats)
		memset(pzstats, 0, sizeof(*pzstats));
	spin_lock_init(&pcp->lock);
	for (int pindex = 0; pindex < NR_PCP_LISTS; pindex++)
		INIT_LIST_HEAD(&pcp->lists[pindex]);
	// Until the zone is sized every free goes straight back, one page a trim.
	pcp->high_min = 0;
	pcp->high_max = 0;
	pcp->batch = 1;
}

extern "C" int zone_batchsize(struct zone *zone)
{
	unsigned long m = zone_managed_pages(zone);
	if (m < 4096)
		return 0;
	// About 0.1% of the zone, at most 1 MiB, as a 2^n - 1 value.
	int batch = (int)kmin<unsigned long>(m >> 10, 256);
	batch = batch / 4 + batch / 8;
	return (1 << (31 - __builtin_clz(batch))) - 1;
}

static int zone_node_cpus(struct zone *zone)
{
	return (int)cpumask_weight(cpumask_of_node(zone_to_nid(zone)));
}

extern "C" int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction)
{
	unsigned long total_pages;
	if (!high_fraction)
		total_pages = low_wmark_pages(zone);
	else
		total_pages = zone_managed_pages(zone) / high_fraction;
	// A CPU coming online is not yet in its node's mask.
	int nr_split_cpus = zone_node_cpus(zone) + cpu_online;
	if (!nr_split_cpus)
		nr_split_cpus = (int)num_online_cpus();
	if (!nr_split_cpus)
		nr_split_cpus = 1;
	long high = (long)(total_pages / nr_split_cpus);
	return (int)kmax<long>(high, batch << 2);
}

extern "C" void __zone_set_pageset_high_and_batch(struct zone *zone, int high_min, int high_max,
						  int batch)
{
	unsigned int cpu;
	// Zones still on the boot caches keep high 0 and batch 1.
	if (!zone_has_own_pcp(zone))
		return;
	for_each_possible_cpu(cpu) {
		struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
		// Read locklessly by the owning CPU; high is re-clamped on next use.
		WRITE_ONCE(pcp->batch, batch);
		WRITE_ONCE(pcp->high_min, high_min);
		WRITE_ONCE(pcp->high_max, high_max);
	}
}

extern "C" void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online)
{
	int new_high_min, new_high_max;
	int new_batch = kmax(1, zone_batchsize(zone));
	if (percpu_pagelist_high_fraction) {
		// Manual tuning disables the self-tuning.
		new_high_min = zone_highsize(zone, new_batch, cpu_online,
					     percpu_pagelist_high_fraction);
		new_high_max = new_high_min;
	} else {
		new_high_min = zone_highsize(zone, new_batch, cpu_online, 0);
		new_high_max = zone_highsize(zone, new_batch, cpu_online, 8);
	}
	if (zone->pageset_high_min == new_high_min && zone->pageset_high_max == new_high_max &&
	    zone->pageset_batch == new_batch)
		return;
	zone->pageset_high_min = new_high_min;
	zone->pageset_high_max = new_high_max;
	zone->pageset_batch = new_batch;
	__zone_set_pageset_high_and_batch(zone, new_high_min, new_high_max, new_batch);
}

extern "C" void zone_pcp_init(struct zone *zone)
{
	// NULL selects the shared boot caches.
	zone->per_cpu_pageset = nullptr;
	zone->per_cpu_zonestats = nullptr;
	zone->pageset_high_min = 0;
	zone->pageset_high_max = 0;
	zone->pageset_batch = 1;
	if (populated_zone(zone))
		pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
			 zone_batchsize(zone));
}

extern "C" void boot_pagesets_init(void)
{
	// Every CPU number, not only the possible CPUs: the mask may not be
	// known yet.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		per_cpu_pages_init(&per_cpu(boot_pageset, cpu), nullptr);
}

extern "C" void setup_zone_pageset(struct zone *zone)
{
	unsigned int cpu;
	auto *zonestats = alloc_percpu_gfp(struct per_cpu_zonestat, GFP_KERNEL);
	auto *pagesets = alloc_percpu_gfp(struct per_cpu_pages, GFP_KERNEL);
	if (!zonestats || !pagesets)
		panic("Failed to allocate the per-CPU page lists of zone %s", zone->name);

	for_each_possible_cpu(cpu)
		per_cpu_pages_init(per_cpu_ptr(pagesets, cpu), per_cpu_ptr(zonestats, cpu));

	// The boot caches hold nothing between operations: the switch loses no page.
	__atomic_store_n(&zone->per_cpu_zonestats, zonestats, __ATOMIC_RELEASE);
	__atomic_store_n(&zone->per_cpu_pageset, pagesets, __ATOMIC_RELEASE);
	zone->pageset_high_min = zone->pageset_high_max = zone->pageset_batch = 0;
	zone_set_pageset_high_and_batch(zone, 0);
}

extern "C" void setup_per_cpu_pageset(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_populated_zone(zone) {
		if (!zone_has_own_pcp(zone))
			setup_zone_pageset(zone);
	}
	for_each_online_pgdat(pgdat) {
		if (pgdat->per_cpu_nodestats)
			continue;
		pgdat->per_cpu_nodestats = alloc_percpu_gfp(struct per_cpu_nodestat, GFP_KERNEL);
		if (!pgdat->per_cpu_nodestats)
			panic("Failed to allocate the per-CPU statistics of node %d", pgdat->node_id);
	}
}

static void drain_pages_zone(int cpu, struct zone *zone)
{
	struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
	int count;
	// Chunks bound the time the zone lock is held with interrupts off.
	do {
		spin_lock(&pcp->lock);
		count = pcp->count;
		if (count) {
			int to_drain = kmin(count, pcp->batch << 5);
			free_pcppages_bulk(zone, to_drain, pcp, 0);
			count -= to_drain;
		}
		spin_unlock(&pcp->lock);
	} while (count);
}

static void drain_pages(int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

extern "C" void drain_local_pages(struct zone *zone)
{
	preempt_disable();
	int cpu = this_cpu();
	if (zone)
		drain_pages_zone(cpu, zone);
	else
		drain_pages(cpu);
	preempt_enable();
}

static DEFINE_MUTEX(pcpu_drain_mutex);

// Remote caches are drained from here under their lock; nothing is queued
// on the other CPUs.
extern "C" void __drain_all_pages(struct zone *zone, bool force_all_cpus)
{
	static struct cpumask cpus_with_pcps;
	unsigned int cpu;

	// One full drain at a time: a second one would find nothing.
	if (!mutex_trylock(&pcpu_drain_mutex)) {
		if (!zone)
			return;
		mutex_lock(&pcpu_drain_mutex);
	}

	for_each_online_cpu(cpu) {
		bool has_pcps = false;
		if (force_all_cpus) {
			has_pcps = true;
		} else if (zone) {
			has_pcps = READ_ONCE(zone_pcp(zone, cpu)->count) != 0;
		} else {
			struct zone *z;
			for_each_populated_zone(z) {
				if (READ_ONCE(zone_pcp(z, cpu)->count)) {
					has_pcps = true;
					break;
				}
			}
		}
		if (has_pcps)
			cpumask_set_cpu(cpu, &cpus_with_pcps);
		else
			cpumask_clear_cpu(cpu, &cpus_with_pcps);
	}

	for_each_cpu(cpu, &cpus_with_pcps) {
		if (zone)
			drain_pages_zone(cpu, zone);
		else
			drain_pages(cpu);
	}
	mutex_unlock(&pcpu_drain_mutex);
}

extern "C" void drain_all_pages(struct zone *zone)
{
	__drain_all_pages(zone, false);
}

// Periodic trim of a cache whose high limit grew while memory was plentiful.
extern "C" int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp)
{
	int high_min = READ_ONCE(pcp->high_min);
	int batch = READ_ONCE(pcp->batch);
	int todo = 0;

	if (pcp->high > high_min) {
		pcp->high = kmax(kmax(pcp->count - (batch << 5), pcp->high - (pcp->high >> 3)), high_min);
		if (pcp->high > high_min)
			todo++;
	}
	int to_drain = pcp->count - pcp->high;
	if (to_drain > 0) {
		spin_lock(&pcp->lock);
		free_pcppages_bulk(zone, to_drain, pcp, 0);
		spin_unlock(&pcp->lock);
		todo++;
	}
	return todo;
}

extern "C" void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp)
{
	int batch = READ_ONCE(pcp->batch);
	int to_drain = kmin(READ_ONCE(pcp->count), batch);
	if (to_drain > 0) {
		spin_lock(&pcp->lock);
		free_pcppages_bulk(zone, to_drain, pcp, 0);
		spin_unlock(&pcp->lock);
	}
}

extern "C" void setup_pcp_cacheinfo(unsigned int cpu, unsigned int cache_slice_pages)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
		spin_lock(&pcp->lock);
		// A slice that holds several batches keeps freed high-order pages warm.
		if (cache_slice_pages > 3u * (unsigned int)pcp->batch)
			pcp->flags |= PCPFL_HIGH_BATCH_OK;
		else
			pcp->flags &= ~PCPFL_HIGH_BATCH_OK;
		spin_unlock(&pcp->lock);
	}
}

// Memory offlining: caches stay empty until zone_pcp_enable.
extern "C" void zone_pcp_disable(struct zone *zone)
{
	mutex_lock(&pcp_batch_high_lock);
	__zone_set_pageset_high_and_batch(zone, 0, 0, 1);
	__drain_all_pages(zone, true);
}

extern "C" void zone_pcp_enable(struct zone *zone)
{
	__zone_set_pageset_high_and_batch(zone, zone->pageset_high_min, zone->pageset_high_max,
					  zone->pageset_batch);
	mutex_unlock(&pcp_batch_high_lock);
}

extern "C" void zone_pcp_reset(struct zone *zone)
{
	if (!zone_has_own_pcp(zone))
		return;
	struct per_cpu_pages *pagesets = zone->per_cpu_pageset;
	struct per_cpu_zonestat *zonestats = zone->per_cpu_zonestats;
	// Back to the boot caches first, so that no new user finds the old ones.
	__atomic_store_n(&zone->per_cpu_pageset, (struct per_cpu_pages *)nullptr,
			 __ATOMIC_RELEASE);
	__atomic_store_n(&zone->per_cpu_zonestats, (struct per_cpu_zonestat *)nullptr,
			 __ATOMIC_RELEASE);
	// The counter code folds the statistics deltas (drain_zonestat) before
	// the memory goes.
	free_percpu(pagesets);
	free_percpu(zonestats);
	zone->pageset_high_min = zone->pageset_high_max = 0;
	zone->pageset_batch = 1;
}

extern "C" int page_alloc_cpu_online(unsigned int cpu)
{
	struct zone *zone;
	(void)cpu;
	MutexGuard guard(&pcp_batch_high_lock);
	for_each_populated_zone(zone)
		zone_set_pageset_high_and_batch(zone, 1);
	return 0;
}

extern "C" int page_alloc_cpu_dead(unsigned int cpu)
{
	struct zone *zone;
	// The LRU and mlock batches of the CPU, and its statistics deltas, are
	// folded by their owners' hotplug callbacks.
	drain_pages(cpu);
	MutexGuard guard(&pcp_batch_high_lock);
	for_each_populated_zone(zone)
		zone_set_pageset_high_and_batch(zone, 0);
	return 0;
}
