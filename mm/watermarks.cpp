// Zone watermarks, lowmem reserves and the ratios derived from them.
#include "page_alloc_internal.h"

// Watermarks and reserves

extern "C" unsigned long nr_free_zone_pages(int offset)
{
	struct zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;
	struct zonelist *zonelist = node_zonelist(resolve_preferred_nid(numa_node_id()), GFP_KERNEL);

	for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)offset) {
		unsigned long size = zone_managed_pages(zone);
		unsigned long high = high_wmark_pages(zone);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

extern "C" unsigned long nr_free_buffer_pages(void)
{
	return nr_free_zone_pages(ZONE_NORMAL);
}

extern "C" void calculate_min_free_kbytes(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int new_min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);

	if (new_min_free_kbytes > user_min_free_kbytes)
		min_free_kbytes = clamp(new_min_free_kbytes, 128, 262144);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
}

extern "C" void calculate_totalreserve_pages(void)
{
	struct pglist_data *pgdat;
	unsigned long reserve_pages = 0;

	for_each_online_pgdat(pgdat) {
		pgdat->totalreserve_pages = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *zone = pgdat->node_zones + i;
			long max = 0;
			unsigned long managed = zone_managed_pages(zone);
			for (int j = i; j < MAX_NR_ZONES; j++)
				max = kmax(max, zone->lowmem_reserve[j]);
			max += high_wmark_pages(zone);
			if ((unsigned long)max > managed)
				max = managed;
			pgdat->totalreserve_pages += max;
			reserve_pages += max;
		}
	}
	totalreserve_pages = reserve_pages;
}

extern "C" void setup_per_zone_lowmem_reserve(void)
{
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
			struct zone *zone = &pgdat->node_zones[i];
			int ratio = sysctl_lowmem_reserve_ratio[i];
			bool clear = !ratio || !zone_managed_pages(zone);
			unsigned long managed_pages = 0;
			for (int j = i + 1; j < MAX_NR_ZONES; j++) {
				managed_pages += zone_managed_pages(&pgdat->node_zones[j]);
				zone->lowmem_reserve[j] = clear ? 0 : managed_pages / ratio;
			}
		}
	}
	calculate_totalreserve_pages();
}

static void __setup_per_zone_wmarks(void)
{
	unsigned long pages_min = min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;

	for_each_zone(zone)
		if (zone_idx(zone) != ZONE_MOVABLE)
			lowmem_pages += zone_managed_pages(zone);

	for_each_zone(zone) {
		ZoneLock guard(zone);
		unsigned long managed = zone_managed_pages(zone);
		u64 tmp = lowmem_pages ? (u64)pages_min * managed / lowmem_pages : 0;
		if (zone_idx(zone) == ZONE_MOVABLE)
			// Movable memory serves no request that needs the min reserve.
			zone->_watermark[WMARK_MIN] = clamp(managed / 1024, 32UL, 128UL);
		else
			zone->_watermark[WMARK_MIN] = tmp;
		unsigned long gap = kmax<unsigned long>(
			tmp >> 2, (managed / 10000) * watermark_scale_factor +
					  (managed % 10000) * watermark_scale_factor / 10000);
		zone->watermark_boost = 0;
		zone->_watermark[WMARK_LOW] = zone->_watermark[WMARK_MIN] + gap;
		zone->_watermark[WMARK_HIGH] = zone->_watermark[WMARK_LOW] + gap;
		zone->_watermark[WMARK_PROMO] = zone->_watermark[WMARK_HIGH] + gap;
	}
	calculate_totalreserve_pages();
}

extern "C" void setup_per_zone_wmarks(void)
{
	static DEFINE_SPINLOCK(lock);
	struct zone *zone;

	spin_lock(&lock);
	__setup_per_zone_wmarks();
	spin_unlock(&lock);

	// The default per-CPU high limit follows the low watermark.
	MutexGuard guard(&pcp_batch_high_lock);
	for_each_zone(zone)
		zone_set_pageset_high_and_batch(zone, 0);
}

extern "C" void setup_min_unmapped_ratio(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat)
		pgdat->min_unmapped_pages = 0;
	for_each_zone(zone)
		zone->zone_pgdat->min_unmapped_pages +=
			(zone_managed_pages(zone) * sysctl_min_unmapped_ratio) / 100;
}

extern "C" void setup_min_slab_ratio(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat)
		pgdat->min_slab_pages = 0;
	for_each_zone(zone)
		zone->zone_pgdat->min_slab_pages +=
			(zone_managed_pages(zone) * sysctl_min_slab_ratio) / 100;
}

extern "C" int init_per_zone_wmark_min(void)
{
	calculate_min_free_kbytes();
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_min_unmapped_ratio();
	setup_min_slab_ratio();
	// The huge-page collapse daemon raises min_free_kbytes here once it exists.
	return 0;
}
postcore_initcall(init_per_zone_wmark_min);

extern "C" bool has_managed_dma(void)
{
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat)
		if (managed_zone(&pgdat->node_zones[ZONE_DMA]))
			return true;
	return false;
}
