// Memory statistics counters.
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/vmstat.h>

extern "C" {
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
}

extern "C" void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	atomic_long_add(delta, &zone->vm_stat[item]);
	atomic_long_add(delta, &vm_zone_stat[item]);
}

extern "C" void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	__mod_zone_page_state(zone, item, delta);
}

extern "C" void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item,
				      long delta)
{
	// Byte-sized items are kept in pages.
	if (item == NR_SLAB_RECLAIMABLE_B || item == NR_SLAB_UNRECLAIMABLE_B)
		delta >>= PAGE_SHIFT;
	atomic_long_add(delta, &pgdat->vm_stat[item]);
	atomic_long_add(delta, &vm_node_stat[item]);
}

extern "C" void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item,
				    long delta)
{
	__mod_node_page_state(pgdat, item, delta);
}

