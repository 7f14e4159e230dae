// VM statistics counters: per-CPU deltas with thresholds, their folding,
// the per-CPU event counts, and the workers and handlers that keep them.
#include <kavro/bitops.h>
#include <kavro/cpumask.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/jump_label.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/nodemask.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <kavro/vmstat.h>
#include <kavro/workqueue.h>

static_assert(NR_VM_ZONE_STAT_ITEMS == 12);
static_assert(NR_VM_NUMA_EVENT_ITEMS == 6);
static_assert(NR_VM_NODE_STAT_ITEMS == 47);
static_assert(NR_VM_STAT_ITEMS == 4);
static_assert(NR_VM_EVENT_ITEMS == 115);

// The largest threshold: a delta must always fit its signed byte.
#define VMSTAT_MAX_THRESHOLD 125

extern "C" {
// Services of the scheduler and CPU hotplug. Referenced weakly: builds
// that link the counters without them have no other task to yield to and
// no CPU that can go away.
void cond_resched(void) __attribute__((weak));
void cpus_read_lock(void) __attribute__((weak));
void cpus_read_unlock(void) __attribute__((weak));

// Per-CPU page-list trims of the page allocator.
int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp);
void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);

// Until the page allocator trims its per-CPU lists from here, they are
// left as they are; its own definitions replace these.
__weak int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp)
{
	return 0;
}

__weak void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp) {}

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
atomic_long_t nr_memmap_pages;
atomic_long_t nr_memmap_boot_pages;
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

int sysctl_stat_interval = HZ;
int sysctl_vm_numa_stat = 1;
DEFINE_STATIC_KEY_TRUE(vm_numa_stat_key);
struct workqueue_struct *mm_percpu_wq;

const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
	// Zone counters.
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
	"nr_bounce", "nr_zspages", "nr_free_cma", "nr_unaccepted",
	// NUMA events.
	"numa_hit", "numa_miss", "numa_foreign", "numa_interleave", "numa_local", "numa_other",
	// Node counters.
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file",
	"nr_unevictable", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon",
	"nr_isolated_file", "workingset_nodes", "workingset_refault_anon",
	"workingset_refault_file", "workingset_activate_anon", "workingset_activate_file",
	"workingset_restore_anon", "workingset_restore_file", "workingset_nodereclaim",
	"nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
	"nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped",
	"nr_file_hugepages", "nr_file_pmdmapped", "nr_anon_transparent_hugepages",
	"nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written",
	"nr_throttled_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
	"nr_foll_pin_released", "nr_kernel_stack", "nr_page_table_pages",
	"nr_sec_page_table_pages", "nr_iommu_pages", "nr_swapcached", "pgpromote_success",
	"pgpromote_candidate", "pgdemote_kswapd", "pgdemote_direct", "pgdemote_khugepaged",
	// Other values.
	"nr_dirty_threshold", "nr_dirty_background_threshold", "nr_memmap_pages",
	"nr_memmap_boot_pages",
	// Events.
	"pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma", "pgalloc_dma32", "pgalloc_normal",
	"pgalloc_movable", "pgalloc_device", "allocstall_dma", "allocstall_dma32",
	"allocstall_normal", "allocstall_movable", "allocstall_device", "pgskip_dma",
	"pgskip_dma32", "pgskip_normal", "pgskip_movable", "pgskip_device", "pgfree", "pgactivate",
	"pgdeactivate", "pglazyfree", "pgfault", "pgmajfault", "pglazyfreed", "pgrefill",
	"pgreuse", "pgsteal_kswapd", "pgsteal_direct", "pgsteal_khugepaged", "pgscan_kswapd",
	"pgscan_direct", "pgscan_khugepaged", "pgscan_direct_throttle", "pgscan_anon",
	"pgscan_file", "pgsteal_anon", "pgsteal_file", "zone_reclaim_success",
	"zone_reclaim_failed", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
	"kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun",
	"pgrotated", "drop_pagecache", "drop_slab", "oom_kill", "numa_pte_updates",
	"numa_huge_pte_updates", "numa_hint_faults", "numa_hint_faults_local",
	"numa_pages_migrated", "pgmigrate_success", "pgmigrate_fail", "thp_migration_success",
	"thp_migration_fail", "thp_migration_split", "compact_migrate_scanned",
	"compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail",
	"compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned",
	"compact_daemon_free_scanned", "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail",
	"unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
	"unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
	"unevictable_pgs_stranded", "thp_fault_alloc", "thp_fault_fallback",
	"thp_fault_fallback_charge", "thp_collapse_alloc", "thp_collapse_alloc_failed",
	"thp_file_alloc", "thp_file_fallback", "thp_file_fallback_charge", "thp_file_mapped",
	"thp_split_page", "thp_split_page_failed", "thp_deferred_split_page",
	"thp_underused_split_page", "thp_split_pmd", "thp_scan_exceed_none_pte",
	"thp_scan_exceed_swap_pte", "thp_scan_exceed_share_pte", "thp_split_pud",
	"thp_zero_page_alloc", "thp_zero_page_alloc_failed", "thp_swpout", "thp_swpout_fallback",
	"balloon_inflate", "balloon_deflate", "balloon_migrate", "swap_ra", "swap_ra_hit",
	"swpin_zero", "swpout_zero", "ksm_swpin_copy", "cow_ksm", "zswpin", "zswpout", "zswpwb",
	"direct_map_level2_splits", "direct_map_level3_splits",
};
} // extern "C"

namespace {

DEFINE_MUTEX(vm_numa_stat_lock);

inline void yield_if_asked()
{
	if (cond_resched)
		cond_resched();
}

inline void hotplug_read_lock()
{
	if (cpus_read_lock)
		cpus_read_lock();
}

inline void hotplug_read_unlock()
{
	if (cpus_read_unlock)
		cpus_read_unlock();
}

// One periodic fold per CPU, and the shepherd that restarts idle ones.
DEFINE_PER_CPU(struct delayed_work, vmstat_work);
struct delayed_work shepherd;
// Set once the work items above are initialised.
bool vmstat_works_ready;

inline long abs_long(long x)
{
	return x < 0 ? -x : x;
}

// Exchanges a per-CPU value with 0. Atomic, because folding may reach
// another CPU's copy while that CPU updates it.
template <typename T> inline T xchg_zero(T *p)
{
	return __atomic_exchange_n(p, (T)0, __ATOMIC_RELAXED);
}

template <typename T> inline T read_remote(const T *p)
{
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// The zone's own page list of a CPU; none while the zone still uses the
// shared boot lists, which hold no page between two operations.
inline struct per_cpu_pages *zone_cpu_pageset(struct zone *zone, int cpu)
{
	struct per_cpu_pages *pcp = READ_ONCE(zone->per_cpu_pageset);
	return pcp ? per_cpu_ptr(pcp, cpu) : nullptr;
}

// A delay of `j` jiffies stretched so that it ends on a whole second, so
// the periodic work of all CPUs wakes together.
unsigned long round_to_second(unsigned long j)
{
	unsigned long due = jiffies + j;
	unsigned long rem = due % HZ;
	unsigned long rounded = rem < HZ / 4 ? due - rem : due - rem + HZ;
	return time_after(rounded, jiffies) ? rounded - jiffies : j;
}

inline unsigned int online_cpus_at_least_one()
{
	unsigned int n = num_online_cpus();
	return n ? n : 1;
}

// The __ forms: the caller keeps the CPU and the delta to itself.
void zone_mod(struct zone *zone, enum zone_stat_item item, long delta)
{
	struct per_cpu_zonestat *pzstats = zone->per_cpu_zonestats;
	if (!pzstats) {
		zone_page_state_add(delta, zone, item);
		return;
	}
	pzstats = raw_cpu_ptr(pzstats);
	long x = delta + pzstats->vm_stat_diff[item];
	long t = pzstats->stat_threshold;
	if (unlikely(abs_long(x) > t)) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	pzstats->vm_stat_diff[item] = (s8)x;
}

// Steps of one: on passing the threshold, fold with an overstep of half a
// threshold so that a run in the same direction stays per-CPU longer.
void zone_step(struct zone *zone, enum zone_stat_item item, int dir)
{
	struct per_cpu_zonestat *pzstats = zone->per_cpu_zonestats;
	if (!pzstats) {
		zone_page_state_add(dir, zone, item);
		return;
	}
	pzstats = raw_cpu_ptr(pzstats);
	long v = pzstats->vm_stat_diff[item] + dir;
	long t = pzstats->stat_threshold;
	if (unlikely(abs_long(v) > t)) {
		long overstep = dir * (t / 2);
		zone_page_state_add(v + overstep, zone, item);
		v = -overstep;
	}
	pzstats->vm_stat_diff[item] = (s8)v;
}

void node_mod(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	if (vmstat_item_in_bytes(item)) {
		delta >>= PAGE_SHIFT;
		if (!delta)
			return;
	}
	struct per_cpu_nodestat *pns = pgdat->per_cpu_nodestats;
	if (!pns) {
		node_page_state_add(delta, pgdat, item);
		return;
	}
	pns = raw_cpu_ptr(pns);
	long x = delta + pns->vm_node_stat_diff[item];
	long t = pns->stat_threshold;
	if (unlikely(abs_long(x) > t)) {
		node_page_state_add(x, pgdat, item);
		x = 0;
	}
	pns->vm_node_stat_diff[item] = (s8)x;
}

void node_step(struct pglist_data *pgdat, enum node_stat_item item, int dir)
{
	// A single byte is no page: nothing to count.
	if (vmstat_item_in_bytes(item))
		return;
	struct per_cpu_nodestat *pns = pgdat->per_cpu_nodestats;
	if (!pns) {
		node_page_state_add(dir, pgdat, item);
		return;
	}
	pns = raw_cpu_ptr(pns);
	long v = pns->vm_node_stat_diff[item] + dir;
	long t = pns->stat_threshold;
	if (unlikely(abs_long(v) > t)) {
		long overstep = dir * (t / 2);
		node_page_state_add(v + overstep, pgdat, item);
		v = -overstep;
	}
	pns->vm_node_stat_diff[item] = (s8)v;
}

/*
 * The any-context forms. Only the owning CPU writes its delta, so an
 * exchange that fails means an interrupt changed it in between: recompute
 * from the value found. `overstep_dir` is +1 for increments, -1 for
 * decrements and 0 for plain adds.
 */
long cmpxchg_delta(s8 *diff, const s8 *threshold, long delta, int overstep_dir)
{
	s8 o = this_cpu_read(*diff);
	long overflow;
	s8 n;
	do {
		long t = this_cpu_read(*threshold);
		long x = o + delta;
		overflow = 0;
		if (abs_long(x) > t) {
			long s = overstep_dir * (t / 2);
			overflow = x + s;
			x = -s;
		}
		n = (s8)x;
	} while (!this_cpu_try_cmpxchg(*diff, &o, n));
	return overflow;
}

void zone_mod_any(struct zone *zone, enum zone_stat_item item, long delta, int overstep_dir)
{
	struct per_cpu_zonestat *pzstats = zone->per_cpu_zonestats;
	if (!pzstats) {
		zone_page_state_add(delta, zone, item);
		return;
	}
	long z = cmpxchg_delta(&pzstats->vm_stat_diff[item], &pzstats->stat_threshold, delta,
			       overstep_dir);
	if (z)
		zone_page_state_add(z, zone, item);
}

void node_mod_any(struct pglist_data *pgdat, enum node_stat_item item, long delta,
		  int overstep_dir)
{
	if (vmstat_item_in_bytes(item)) {
		delta >>= PAGE_SHIFT;
		if (!delta)
			return;
	}
	struct per_cpu_nodestat *pns = pgdat->per_cpu_nodestats;
	if (!pns) {
		node_page_state_add(delta, pgdat, item);
		return;
	}
	long z = cmpxchg_delta(&pns->vm_node_stat_diff[item], &pns->stat_threshold, delta,
			       overstep_dir);
	if (z)
		node_page_state_add(z, pgdat, item);
}

// Zeroes every NUMA event count, shared and per CPU.
void invalid_numa_statistics()
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
			atomic_long_set(&zone->vm_numa_event[i], 0);
		if (!zone->per_cpu_zonestats)
			continue;
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			struct per_cpu_zonestat *pz = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
			for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
				__atomic_store_n(&pz->vm_numa_event[i], 0ul, __ATOMIC_RELAXED);
		}
	}
	for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
		atomic_long_set(&vm_numa_event[i], 0);
}

// An integer setting bounded to [min, max], as written or read through a
// sysctl file: a write parses the whole input, a read formats "%d\n" once.
int intvec_minmax(int *value, int min, int max, int write, void *buffer, size_t *length,
		  loff_t *ppos)
{
	if (write) {
		char text[24];
		size_t n = *length;
		// Trailing blanks and the newline of an echo are allowed.
		while (n && isspace(((const char *)buffer)[n - 1]))
			n--;
		size_t start = 0;
		while (start < n && isspace(((const char *)buffer)[start]))
			start++;
		if (start == n || n - start >= sizeof(text))
			return -EINVAL;
		memcpy(text, (const char *)buffer + start, n - start);
		text[n - start] = '\0';
		int v;
		if (kstrtoint(text, 10, &v) || v < min || v > max)
			return -EINVAL;
		*value = v;
		*ppos += *length;
		return 0;
	}
	if (*ppos) {
		*length = 0;
		return 0;
	}
	// "%d\n" by hand: the handler needs no formatting engine.
	char digits[12], text[16];
	int nd = 0, len = 0;
	unsigned int v = *value < 0 ? 0u - (unsigned int)*value : (unsigned int)*value;
	do {
		digits[nd++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	if (*value < 0)
		text[len++] = '-';
	while (nd)
		text[len++] = digits[--nd];
	text[len++] = '\n';
	size_t n = kmin<size_t>((size_t)len, *length);
	memcpy(buffer, text, n);
	*length = n;
	*ppos += n;
	return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Updates

extern "C" void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	zone_mod(zone, item, delta);
}

extern "C" void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item,
				      long delta)
{
	node_mod(pgdat, item, delta);
}

extern "C" void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	zone_step(zone, item, 1);
}

extern "C" void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	node_step(pgdat, item, 1);
}

extern "C" void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	zone_step(page_zone(page), item, 1);
}

extern "C" void __inc_node_page_state(struct page *page, enum node_stat_item item)
{
	node_step(page_pgdat(page), item, 1);
}

extern "C" void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	zone_step(zone, item, -1);
}

extern "C" void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	node_step(pgdat, item, -1);
}

extern "C" void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	zone_step(page_zone(page), item, -1);
}

extern "C" void __dec_node_page_state(struct page *page, enum node_stat_item item)
{
	node_step(page_pgdat(page), item, -1);
}

extern "C" void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	zone_mod_any(zone, item, delta, 0);
}

extern "C" void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item,
				    long delta)
{
	node_mod_any(pgdat, item, delta, 0);
}

extern "C" void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	zone_mod_any(page_zone(page), item, 1, 1);
}

extern "C" void inc_node_page_state(struct page *page, enum node_stat_item item)
{
	if (!vmstat_item_in_bytes(item))
		node_mod_any(page_pgdat(page), item, 1, 1);
}

extern "C" void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	if (!vmstat_item_in_bytes(item))
		node_mod_any(pgdat, item, 1, 1);
}

extern "C" void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	zone_mod_any(page_zone(page), item, -1, -1);
}

extern "C" void dec_node_page_state(struct page *page, enum node_stat_item item)
{
	if (!vmstat_item_in_bytes(item))
		node_mod_any(page_pgdat(page), item, -1, -1);
}

extern "C" void memmap_pages_add(long delta)
{
	atomic_long_add(delta, &nr_memmap_pages);
}

extern "C" void memmap_boot_pages_add(long delta)
{
	atomic_long_add(delta, &nr_memmap_boot_pages);
}

// ---------------------------------------------------------------------------
// Readers

extern "C" unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	if (zone->per_cpu_zonestats) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			x += read_remote(&per_cpu_ptr(zone->per_cpu_zonestats, cpu)->vm_stat_diff[item]);
	}
	return x < 0 ? 0 : x;
}

extern "C" unsigned long node_page_state_snapshot(struct pglist_data *pgdat,
						  enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	if (pgdat->per_cpu_nodestats) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			x += read_remote(
				&per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item]);
	}
	return x < 0 ? 0 : x;
}

extern "C" unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long count = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += zone_page_state(zones + i, item);
	return count;
}

extern "C" unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long count = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += zone_numa_event_state(zones + i, item);
	return count;
}

extern "C" void sum_vm_events(unsigned long *ret)
{
	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const struct vm_event_state *this_state = &per_cpu(vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += read_remote(&this_state->event[i]);
	}
}

extern "C" void all_vm_events(unsigned long *ret)
{
	hotplug_read_lock();
	sum_vm_events(ret);
	hotplug_read_unlock();
}

// ---------------------------------------------------------------------------
// Folding

extern "C" int fold_diff(int *zone_diff, int *node_diff)
{
	int changes = 0;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (zone_diff[i]) {
			atomic_long_add(zone_diff[i], &vm_zone_stat[i]);
			changes++;
		}
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		if (node_diff[i]) {
			atomic_long_add(node_diff[i], &vm_node_stat[i]);
			changes++;
		}
	}
	return changes;
}

extern "C" int refresh_cpu_vm_stats(bool do_pagesets)
{
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	int changes = 0;
	struct zone *zone;

	for_each_populated_zone(zone) {
		int cpu = smp_processor_id();
		struct per_cpu_pages *pcp = zone_cpu_pageset(zone, cpu);
		struct per_cpu_zonestat *pzstats = zone->per_cpu_zonestats;

		if (pzstats) {
			pzstats = per_cpu_ptr(pzstats, cpu);
			for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
				int v = xchg_zero(&pzstats->vm_stat_diff[i]);
				if (!v)
					continue;
				atomic_long_add(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
				// Three more idle intervals before remote pages are drained.
				if (pcp)
					WRITE_ONCE(pcp->expire, 3);
			}
		}

		if (!do_pagesets || !pcp)
			continue;
		yield_if_asked();
		changes += decay_pcp_high(zone, pcp);
		if (!READ_ONCE(pcp->expire) || !READ_ONCE(pcp->count))
			continue;
		// Pages of this CPU's own node stay.
		if (zone_to_nid(zone) == cpu_to_node(cpu)) {
			WRITE_ONCE(pcp->expire, 0);
			continue;
		}
		u8 expire = READ_ONCE(pcp->expire) - 1;
		WRITE_ONCE(pcp->expire, expire);
		if (expire) {
			changes++;
			continue;
		}
		if (READ_ONCE(pcp->count)) {
			drain_zone_pages(zone, pcp);
			changes++;
		}
	}

	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat *pns = pgdat->per_cpu_nodestats;
		if (!pns)
			continue;
		pns = per_cpu_ptr(pns, smp_processor_id());
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			int v = xchg_zero(&pns->vm_node_stat_diff[i]);
			if (v) {
				atomic_long_add(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
			}
		}
	}

	return changes + fold_diff(global_zone_diff, global_node_diff);
}

extern "C" void cpu_vm_stats_fold(int cpu)
{
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	struct zone *zone;

	for_each_populated_zone(zone) {
		if (!zone->per_cpu_zonestats)
			continue;
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			int v = xchg_zero(&pzstats->vm_stat_diff[i]);
			if (v) {
				atomic_long_add(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
			}
		}
		for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++) {
			unsigned long v = xchg_zero(&pzstats->vm_numa_event[i]);
			if (v)
				zone_numa_event_add((long)v, zone, (enum numa_stat_item)i);
		}
	}

	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		if (!pgdat->per_cpu_nodestats)
			continue;
		struct per_cpu_nodestat *pns = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			int v = xchg_zero(&pns->vm_node_stat_diff[i]);
			if (v) {
				atomic_long_add(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
			}
		}
	}

	fold_diff(global_zone_diff, global_node_diff);
}

extern "C" void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		int v = xchg_zero(&pzstats->vm_stat_diff[i]);
		if (v)
			zone_page_state_add(v, zone, (enum zone_stat_item)i);
	}
	for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++) {
		unsigned long v = xchg_zero(&pzstats->vm_numa_event[i]);
		if (v)
			zone_numa_event_add((long)v, zone, (enum numa_stat_item)i);
	}
}

extern "C" void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *fold_state = &per_cpu(vm_event_states, cpu);
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		unsigned long v = xchg_zero(&fold_state->event[i]);
		count_vm_events((enum vm_event_item)i, (long)v);
	}
}

extern "C" void fold_vm_zone_numa_events(struct zone *zone)
{
	unsigned long zone_numa_events[NR_VM_NUMA_EVENT_ITEMS] = {};
	if (!zone->per_cpu_zonestats)
		return;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
		for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
			zone_numa_events[i] += xchg_zero(&pzstats->vm_numa_event[i]);
	}
	for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
		if (zone_numa_events[i])
			zone_numa_event_add((long)zone_numa_events[i], zone, (enum numa_stat_item)i);
}

extern "C" void fold_vm_numa_events(void)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		fold_vm_zone_numa_events(zone);
}

// ---------------------------------------------------------------------------
// Thresholds

extern "C" int calculate_normal_threshold(struct zone *zone)
{
	// Managed memory in units of 128 MiB.
	unsigned long mem = zone_managed_pages(zone) >> (27 - PAGE_SHIFT);
	long threshold = 2L * fls_long(num_online_cpus()) * (1 + fls_long(mem));
	return (int)kmin<long>(threshold, VMSTAT_MAX_THRESHOLD);
}

extern "C" int calculate_pressure_threshold(struct zone *zone)
{
	// The drift all CPUs together may hide must stay below the gap
	// between the low and the min watermark.
	unsigned long distance = low_wmark_pages(zone) - min_wmark_pages(zone);
	long threshold = (long)(distance / online_cpus_at_least_one());
	threshold = kmax<long>(1, threshold);
	return (int)kmin<long>(threshold, VMSTAT_MAX_THRESHOLD);
}

extern "C" void refresh_zone_stat_thresholds(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	unsigned int cpu;

	// A node takes the largest threshold of its populated zones.
	for_each_online_pgdat(pgdat) {
		if (!pgdat->per_cpu_nodestats)
			continue;
		for_each_online_cpu(cpu)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
	}

	for_each_populated_zone(zone) {
		pgdat = zone->zone_pgdat;
		int threshold = calculate_normal_threshold(zone);
		for_each_online_cpu(cpu) {
			if (zone->per_cpu_zonestats)
				per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = (s8)threshold;
			if (pgdat->per_cpu_nodestats) {
				struct per_cpu_nodestat *pns = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
				if (pns->stat_threshold < threshold)
					pns->stat_threshold = (s8)threshold;
			}
		}

		// Past this many free pages the cached count may be too far off to
		// trust near the min watermark: read the exact one.
		unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
		unsigned long max_drift = (unsigned long)num_online_cpus() * threshold;
		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

extern "C" void set_pgdat_percpu_threshold(struct pglist_data *pgdat,
					   int (*calculate_pressure)(struct zone *))
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!zone->percpu_drift_mark || !zone->per_cpu_zonestats)
			continue;
		int threshold = calculate_pressure(zone);
		unsigned int cpu;
		for_each_online_cpu(cpu)
			per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = (s8)threshold;
	}
}

// ---------------------------------------------------------------------------
// Workers

extern "C" bool need_update(int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		if (zone->per_cpu_zonestats) {
			struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
			for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
				if (read_remote(&pzstats->vm_stat_diff[i]))
					return true;
		}
		struct pglist_data *pgdat = zone->zone_pgdat;
		if (pgdat->per_cpu_nodestats) {
			struct per_cpu_nodestat *pns = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
			for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
				if (read_remote(&pns->vm_node_stat_diff[i]))
					return true;
		}
	}
	return false;
}

// Runs on its CPU; rearms only while something changed, so an idle CPU
// stops folding until the shepherd sees deltas again.
extern "C" void vmstat_update(struct work_struct *work)
{
	if (refresh_cpu_vm_stats(true))
		queue_delayed_work_on(smp_processor_id(), mm_percpu_wq, to_delayed_work(work),
				      round_to_second((unsigned long)sysctl_stat_interval));
}

extern "C" void vmstat_shepherd(struct work_struct *work)
{
	hotplug_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		// No CPU is isolated from housekeeping here.
		struct delayed_work *dw = &per_cpu(vmstat_work, cpu);
		if (!work_pending(&dw->work) && need_update((int)cpu))
			queue_delayed_work_on((int)cpu, mm_percpu_wq, dw, 0);
		yield_if_asked();
	}
	hotplug_read_unlock();
	queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &shepherd,
			      round_to_second((unsigned long)sysctl_stat_interval));
}

extern "C" void refresh_vm_stats(struct work_struct *work)
{
	refresh_cpu_vm_stats(true);
}

extern "C" void quiet_vmstat(void)
{
	if (!READ_ONCE(vmstat_works_ready))
		return;
	if (!work_pending(&this_cpu_ptr(&vmstat_work)->work))
		return;
	if (!need_update(smp_processor_id()))
		return;
	// The tick stops: fold now rather than leave the deltas for the
	// shepherd; the page lists wait for the next run of the worker.
	refresh_cpu_vm_stats(false);
}

// ---------------------------------------------------------------------------
// CPU hotplug and start-up

extern "C" int vmstat_cpu_online(unsigned int cpu)
{
	refresh_zone_stat_thresholds();
	int node = cpu_to_node((int)cpu);
	if (!node_state(node, N_CPU))
		node_set_state(node, N_CPU);
	return 0;
}

extern "C" int vmstat_cpu_down_prep(unsigned int cpu)
{
	cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
	return 0;
}

extern "C" int vmstat_cpu_dead(unsigned int cpu)
{
	refresh_zone_stat_thresholds();
	int node = cpu_to_node((int)cpu);
	unsigned int other;
	for_each_online_cpu(other)
		if (other != cpu && cpu_to_node((int)other) == node)
			return 0;
	node_clear_state(node, N_CPU);
	return 0;
}

extern "C" void init_mm_internals(void)
{
	unsigned int cpu;

	hotplug_read_lock();
	for_each_online_cpu(cpu)
		node_set_state(cpu_to_node((int)cpu), N_CPU);
	hotplug_read_unlock();

	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		INIT_DELAYED_WORK(&per_cpu(vmstat_work, cpu), vmstat_update);
	INIT_DELAYED_WORK(&shepherd, vmstat_shepherd);
	WRITE_ONCE(vmstat_works_ready, true);

	// The periodic folding needs its own queue; without one the deltas
	// are folded by their thresholds and the explicit refreshes only.
	if (mm_percpu_wq)
		queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &shepherd,
				      round_to_second((unsigned long)sysctl_stat_interval));
}

// ---------------------------------------------------------------------------
// Sysctl handlers

extern "C" int sysctl_vm_numa_stat_handler(const struct ctl_table *table, int write,
					   void *buffer, size_t *length, loff_t *ppos)
{
	mutex_lock(&vm_numa_stat_lock);
	int oldval = sysctl_vm_numa_stat;
	int ret = intvec_minmax(&sysctl_vm_numa_stat, 0, 1, write, buffer, length, ppos);
	if (!ret && write && oldval != sysctl_vm_numa_stat) {
		if (sysctl_vm_numa_stat) {
			static_branch_enable(&vm_numa_stat_key);
			pr_info("enable numa statistics\n");
		} else {
			static_branch_disable(&vm_numa_stat_key);
			invalid_numa_statistics();
			pr_info("disable numa statistics, and clear numa counters\n");
		}
	}
	mutex_unlock(&vm_numa_stat_lock);
	return ret;
}

extern "C" int vmstat_refresh(const struct ctl_table *table, int write, void *buffer,
			      size_t *length, loff_t *ppos)
{
	int err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;

	// These two may legitimately run negative for a while.
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (i == NR_ZONE_WRITE_PENDING || i == NR_FREE_CMA_PAGES)
			continue;
		long val = atomic_long_read(&vm_zone_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", zone_stat_name((enum zone_stat_item)i),
				val);
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		if (i == NR_WRITEBACK)
			continue;
		long val = atomic_long_read(&vm_node_stat[i]);
		if (val < 0)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", node_stat_name((enum node_stat_item)i),
				val);
	}
	if (write)
		*ppos += *length;
	else
		*length = 0;
	return 0;
}
