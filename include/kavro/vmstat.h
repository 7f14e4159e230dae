/*
 * VM statistics counters.
 *
 * Zone and node counters are an atomic value per zone or node with a
 * global sum beside it, plus a small signed delta per CPU that is folded
 * into both once it passes the CPU's threshold (or periodically). A zone
 * or node without per-CPU deltas yet (early boot) is updated directly.
 * Event counters live only per CPU and are summed when read.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/irqflags.h>
#include <kavro/jump_label.h>
#include <kavro/mmzone.h>
#include <kavro/percpu-defs.h>
#include <kavro/smp.h>
#include <kavro/types.h>

enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	PGALLOC_DMA,
	PGALLOC_DMA32,
	PGALLOC_NORMAL,
	PGALLOC_MOVABLE,
	PGALLOC_DEVICE,
	ALLOCSTALL_DMA,
	ALLOCSTALL_DMA32,
	ALLOCSTALL_NORMAL,
	ALLOCSTALL_MOVABLE,
	ALLOCSTALL_DEVICE,
	PGSCAN_SKIP_DMA,
	PGSCAN_SKIP_DMA32,
	PGSCAN_SKIP_NORMAL,
	PGSCAN_SKIP_MOVABLE,
	PGSCAN_SKIP_DEVICE,
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGLAZYFREE,
	PGFAULT,
	PGMAJFAULT,
	PGLAZYFREED,
	PGREFILL,
	PGREUSE,
	PGSTEAL_KSWAPD,
	PGSTEAL_DIRECT,
	PGSTEAL_KHUGEPAGED,
	PGSCAN_KSWAPD,
	PGSCAN_DIRECT,
	PGSCAN_KHUGEPAGED,
	PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ANON,
	PGSCAN_FILE,
	PGSTEAL_ANON,
	PGSTEAL_FILE,
	PGSCAN_ZONE_RECLAIM_SUCCESS,
	PGSCAN_ZONE_RECLAIM_FAILED,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	OOM_KILL,
	NUMA_PTE_UPDATES,
	NUMA_HUGE_PTE_UPDATES,
	NUMA_HINT_FAULTS,
	NUMA_HINT_FAULTS_LOCAL,
	NUMA_PAGE_MIGRATE,
	PGMIGRATE_SUCCESS,
	PGMIGRATE_FAIL,
	THP_MIGRATION_SUCCESS,
	THP_MIGRATION_FAIL,
	THP_MIGRATION_SPLIT,
	COMPACTMIGRATE_SCANNED,
	COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	KCOMPACTD_WAKE,
	KCOMPACTD_MIGRATE_SCANNED,
	KCOMPACTD_FREE_SCANNED,
	HTLB_BUDDY_PGALLOC,
	HTLB_BUDDY_PGALLOC_FAIL,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	THP_FAULT_ALLOC,
	THP_FAULT_FALLBACK,
	THP_FAULT_FALLBACK_CHARGE,
	THP_COLLAPSE_ALLOC,
	THP_COLLAPSE_ALLOC_FAILED,
	THP_FILE_ALLOC,
	THP_FILE_FALLBACK,
	THP_FILE_FALLBACK_CHARGE,
	THP_FILE_MAPPED,
	THP_SPLIT_PAGE,
	THP_SPLIT_PAGE_FAILED,
	THP_DEFERRED_SPLIT_PAGE,
	THP_UNDERUSED_SPLIT_PAGE,
	THP_SPLIT_PMD,
	THP_SCAN_EXCEED_NONE_PTE,
	THP_SCAN_EXCEED_SWAP_PTE,
	THP_SCAN_EXCEED_SHARED_PTE,
	THP_SPLIT_PUD,
	THP_ZERO_PAGE_ALLOC,
	THP_ZERO_PAGE_ALLOC_FAILED,
	THP_SWPOUT,
	THP_SWPOUT_FALLBACK,
	BALLOON_INFLATE,
	BALLOON_DEFLATE,
	BALLOON_MIGRATE,
	SWAP_RA,
	SWAP_RA_HIT,
	SWPIN_ZERO,
	SWPOUT_ZERO,
	KSM_SWPIN_COPY,
	COW_KSM,
	ZSWPIN,
	ZSWPOUT,
	ZSWPWB,
	DIRECT_MAP_LEVEL2_SPLIT,
	DIRECT_MAP_LEVEL3_SPLIT,
	NR_VM_EVENT_ITEMS
};

/* The per-zone event items, indexed by zone type. */
#define PGALLOC_ZONE(zone_type) ((enum vm_event_item)(PGALLOC_DMA + (zone_type)))

/* One CPU's event counts; a cache line of its own so CPUs never share one. */
struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
} ____cacheline_aligned;

struct page;
struct work_struct;
struct workqueue_struct;
struct ctl_table;

/* Names in the order zone, NUMA, node, other values, events. */
#define VMSTAT_NUMA_BASE ((int)NR_VM_ZONE_STAT_ITEMS)
#define VMSTAT_NODE_BASE (VMSTAT_NUMA_BASE + (int)NR_VM_NUMA_EVENT_ITEMS)
#define VMSTAT_OTHER_BASE (VMSTAT_NODE_BASE + (int)NR_VM_NODE_STAT_ITEMS)
#define VMSTAT_EVENT_BASE (VMSTAT_OTHER_BASE + (int)NR_VM_STAT_ITEMS)
#define NR_VMSTAT_ITEMS (VMSTAT_EVENT_BASE + (int)NR_VM_EVENT_ITEMS)

extern "C" {
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
extern atomic_long_t nr_memmap_pages;
extern atomic_long_t nr_memmap_boot_pages;
/* Each CPU's event counts; summed over CPUs when read. */
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];

/* Folding period in jiffies. */
extern int sysctl_stat_interval;
extern int sysctl_vm_numa_stat;
extern struct static_key_true vm_numa_stat_key;
extern struct workqueue_struct *mm_percpu_wq;

/* Interrupts or preemption off: the per-CPU delta is read-modify-written in place. */
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);

/* Any context: a compare-and-exchange on the running CPU's delta. */
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);

/* Exact values: the counter plus every online CPU's unfolded delta, clamped at 0. */
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);
unsigned long node_page_state_snapshot(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item);
unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item);
void all_vm_events(unsigned long *ret);
void sum_vm_events(unsigned long *ret);

/* Folding and maintenance. */
int refresh_cpu_vm_stats(bool do_pagesets);
int fold_diff(int *zone_diff, int *node_diff);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats);
void vm_events_fold_cpu(int cpu);
void fold_vm_numa_events(void);
void fold_vm_zone_numa_events(struct zone *zone);
void quiet_vmstat(void);
void vmstat_update(struct work_struct *work);
void vmstat_shepherd(struct work_struct *work);
void refresh_vm_stats(struct work_struct *work);
bool need_update(int cpu);
void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate_pressure)(struct zone *));
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void memmap_pages_add(long delta);
void memmap_boot_pages_add(long delta);
void init_mm_internals(void);

/* CPU hotplug. */
int vmstat_cpu_online(unsigned int cpu);
int vmstat_cpu_down_prep(unsigned int cpu);
int vmstat_cpu_dead(unsigned int cpu);

/* Sysctl handlers ("numa_stat" and "stat_refresh"). */
int sysctl_vm_numa_stat_handler(const struct ctl_table *table, int write, void *buffer,
				size_t *length, loff_t *ppos);
int vmstat_refresh(const struct ctl_table *table, int write, void *buffer, size_t *length,
		   loff_t *ppos);
}

static inline long __vmstat_clamp(long x)
{
	return x < 0 ? 0 : x;
}

static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	return __vmstat_clamp(atomic_long_read(&vm_zone_stat[item]));
}
static inline unsigned long global_node_page_state_pages(enum node_stat_item item)
{
	return __vmstat_clamp(atomic_long_read(&vm_node_stat[item]));
}
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	return global_node_page_state_pages(item);
}
static inline unsigned long global_numa_event_state(enum numa_stat_item item)
{
	return atomic_long_read(&vm_numa_event[item]);
}
static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	return __vmstat_clamp(atomic_long_read(&zone->vm_stat[item]));
}
static inline unsigned long zone_numa_event_state(struct zone *zone, enum numa_stat_item item)
{
	return atomic_long_read(&zone->vm_numa_event[item]);
}
static inline unsigned long node_page_state_pages(struct pglist_data *pgdat,
						  enum node_stat_item item)
{
	return __vmstat_clamp(atomic_long_read(&pgdat->vm_stat[item]));
}
static inline unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	return node_page_state_pages(pgdat, item);
}
#define global_page_state global_zone_page_state

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_long_add(x, &zone->vm_stat[item]);
	atomic_long_add(x, &vm_zone_stat[item]);
}
static inline void node_page_state_add(long x, struct pglist_data *pgdat,
				       enum node_stat_item item)
{
	atomic_long_add(x, &pgdat->vm_stat[item]);
	atomic_long_add(x, &vm_node_stat[item]);
}
static inline void zone_numa_event_add(long x, struct zone *zone, enum numa_stat_item item)
{
	atomic_long_add(x, &zone->vm_numa_event[item]);
	atomic_long_add(x, &vm_numa_event[item]);
}

/*
 * NUMA events of the allocator: counted on the running CPU and folded
 * when read. Caller has interrupts or preemption off.
 */
static inline void __count_numa_events(struct zone *zone, enum numa_stat_item item, long delta)
{
	struct per_cpu_zonestat *pzstats = zone->per_cpu_zonestats;

	if (!pzstats) {
		zone_numa_event_add(delta, zone, item);
		return;
	}
	raw_cpu_ptr(pzstats)->vm_numa_event[item] += delta;
}
static inline void __count_numa_event(struct zone *zone, enum numa_stat_item item)
{
	__count_numa_events(zone, item, 1);
}

/* Events: the __ forms for callers with interrupts or preemption off. */
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	raw_cpu_add(vm_event_states.event[item], delta);
}
static inline void __count_vm_event(enum vm_event_item item)
{
	__count_vm_events(item, 1);
}
/* One per-CPU add: an interrupt cannot split it, so no guard is needed. */
static inline void count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_add(vm_event_states.event[item], delta);
}
static inline void count_vm_event(enum vm_event_item item)
{
	count_vm_events(item, 1);
}

static inline const char *zone_stat_name(enum zone_stat_item item)
{
	return vmstat_text[item];
}
static inline const char *numa_stat_name(enum numa_stat_item item)
{
	return vmstat_text[VMSTAT_NUMA_BASE + item];
}
static inline const char *node_stat_name(enum node_stat_item item)
{
	return vmstat_text[VMSTAT_NODE_BASE + item];
}
static inline const char *vm_stat_name(enum vm_stat_item item)
{
	return vmstat_text[VMSTAT_OTHER_BASE + item];
}
static inline const char *vm_event_name(enum vm_event_item item)
{
	return vmstat_text[VMSTAT_EVENT_BASE + item];
}
