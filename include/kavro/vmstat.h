/*
 * VM statistics counters. Every zone and node counter is an atomic value
 * with a global sum beside it; the update operations keep both.
 */
#pragma once

#include <kavro/mmzone.h>

extern "C" {
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
}

static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	long x = atomic_long_read(&vm_zone_stat[item]);
	return x < 0 ? 0 : x;
}
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	long x = atomic_long_read(&vm_node_stat[item]);
	return x < 0 ? 0 : x;
}
static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : x;
}
/* Exact without per-CPU deltas: the counters are folded at every update. */
static inline unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	return zone_page_state(zone, item);
}
static inline unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	return x < 0 ? 0 : x;
}
static inline void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	__mod_zone_page_state(zone, item, 1);
}
static inline void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	__mod_zone_page_state(zone, item, -1);
}
static inline void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	__mod_node_page_state(pgdat, item, 1);
}
static inline void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	__mod_node_page_state(pgdat, item, -1);
}
#define global_page_state global_zone_page_state
