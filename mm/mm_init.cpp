// Node and zone sizing, and initialisation of the memory map.
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/atomic.h>
#include <kavro/bitops.h>
#include <kavro/cmdline.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/jump_label.h>
#include <kavro/kstrtox.h>
#include <kavro/memblock.h>
#include <kavro/numa.h>
#include <kavro/percpu.h>
#include <kavro/vmstat.h>
#include <kavro/memory_model.h>
#include <kavro/memremap.h>
#include <kavro/mm.h>
#include <kavro/notifier.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

#include "internal.h"
#include "mm_init.h"

extern "C" {

/* "kernelcore=mirror": keep kernel allocations in mirrored memory. */
bool mirrored_kernelcore __initdata;

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
int movable_zone;
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
unsigned long highest_memmap_pfn;
unsigned int nr_node_ids = 1;
int mminit_loglevel;
bool deferred_struct_pages;

/* The "kernelcore" and "movablecore" requests, in pages or percent. */
unsigned long required_kernelcore;
unsigned long required_kernelcore_percent;
unsigned long required_movablecore;
unsigned long required_movablecore_percent;

void zone_pcp_init(struct zone *zone);
void boot_pagesets_init(void);
void set_pageblock_migratetype(struct page *page, int migratetype);
void __free_pages_core(struct page *page, unsigned int order, int context);

} // extern "C"

#define MEMINIT_EARLY 0
#define MEMINIT_HOTPLUG 1

// ---------------------------------------------------------------------------
// Boot options

static int cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
	unsigned long long coremem;
	char *endptr;

	if (!p)
		return -EINVAL;

	// A percentage of all memory, or a size.
	coremem = simple_strtoull(p, &endptr, 0);
	if (*endptr == '%') {
		MM_WARN_ON(coremem > 100);
		*percent = coremem;
	} else {
		coremem = memparse(p, &p);
		*core = coremem >> PAGE_SHIFT;
		*percent = 0UL;
	}
	return 0;
}

extern "C" int cmdline_parse_kernelcore(char *p)
{
	if (p && parse_option_str(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

extern "C" int cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

extern "C" int set_mminit_loglevel(char *str)
{
	get_option(&str, &mminit_loglevel);
	return 0;
}
early_param("mminit_loglevel", set_mminit_loglevel);

// ---------------------------------------------------------------------------
// Verification traces

// Page flags: bits 0 to 23 are page flags, 24 to 29 other subsystems'
// fields; the CPU-and-PID field, the zone and the node sit above them.
#define MMINIT_WARNING 0
#define MMINIT_VERIFY 1
#define MMINIT_TRACE 2
#define NR_PAGEFLAGS 24

extern "C" void mminit_verify_pageflags_layout(void)
{
	if (mminit_loglevel <= MMINIT_TRACE)
		return;
	// No section number is kept in the flags (the memory map is virtually
	// contiguous); the section shift is that of the physical address width.
	const int section_shift = pgtable_l5_enabled() ? 25 : 19;

	pr_debug("mminit::pageflags_layout_widths Section %d Node %d Zone %d Lastcpupid %d Kasantag %d Gen %d Tier %d Flags %d\n",
		 0, NODES_WIDTH, ZONES_WIDTH, LAST_CPUPID_WIDTH, 0, 3, 2, NR_PAGEFLAGS);
	pr_debug("mminit::pageflags_layout_shifts Section %d Node %d Zone %d Lastcpupid %d Kasantag %d\n",
		 section_shift, NODES_WIDTH, ZONES_WIDTH, LAST_CPUPID_WIDTH, 0);
	pr_debug("mminit::pageflags_layout_pgshifts Section %lu Node %lu Zone %lu Lastcpupid %lu Kasantag %lu\n",
		 0UL, (unsigned long)NODES_PGSHIFT, (unsigned long)ZONES_PGSHIFT,
		 (unsigned long)LAST_CPUPID_PGSHIFT, 0UL);
	pr_debug("mminit::pageflags_layout_nodezoneid Node/Zone ID: %lu -> %lu\n", 64UL,
		 (unsigned long)ZONEID_PGSHIFT);
	pr_debug("mminit::pageflags_layout_usage location: %d -> %d layout %d -> %d unused %d -> %d page-flags\n",
		 64, 25, 25, NR_PAGEFLAGS, NR_PAGEFLAGS, 0);
}

extern "C" void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn,
				      unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	int i;

	*start_pfn = -1UL;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, (int)nid, &this_start_pfn, &this_end_pfn, nullptr) {
		*start_pfn = kmin(*start_pfn, this_start_pfn);
		*end_pfn = kmax(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == -1UL)
		*start_pfn = 0;
}

extern "C" unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
						 unsigned long range_end_pfn)
{
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

extern "C" unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

// The movable zone takes the top of the node from zone_movable_pfn on; the
// kernel zones stop there (unless mirrored and unmirrored memory interleave,
// then absent pages sort them out).
static void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
					       unsigned long node_end_pfn,
					       unsigned long *zone_start_pfn,
					       unsigned long *zone_end_pfn)
{
	if (!zone_movable_pfn[nid])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn[nid];
		*zone_end_pfn = kmin(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (!mirrored_kernelcore) {
		if (*zone_start_pfn < zone_movable_pfn[nid] && *zone_end_pfn > zone_movable_pfn[nid])
			*zone_end_pfn = zone_movable_pfn[nid];
		else if (*zone_start_pfn >= zone_movable_pfn[nid])
			*zone_start_pfn = *zone_end_pfn;
	}
}

static unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type,
						unsigned long node_start_pfn,
						unsigned long node_end_pfn,
						unsigned long *zone_start_pfn,
						unsigned long *zone_end_pfn)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];

	*zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
	*zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, zone_start_pfn,
					   zone_end_pfn);

	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
		return 0;
	*zone_end_pfn = kmin(*zone_end_pfn, node_end_pfn);
	*zone_start_pfn = kmax(*zone_start_pfn, node_start_pfn);
	return *zone_end_pfn - *zone_start_pfn;
}

static unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type,
					       unsigned long zone_start_pfn,
					       unsigned long zone_end_pfn)
{
	if (zone_start_pfn == zone_end_pfn)
		return 0;
	unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

	// With "kernelcore=mirror" the mirrored memory belongs to the kernel
	// zones and the rest to the movable zone, wherever each lies.
	if (mirrored_kernelcore && zone_movable_pfn[nid]) {
		struct memblock_region *r;

		for_each_mem_region(r) {
			if (r->nid != nid)
				continue;
			unsigned long start_pfn = clamp((unsigned long)PFN_UP(r->base), zone_start_pfn,
							zone_end_pfn);
			unsigned long end_pfn = clamp((unsigned long)PFN_DOWN(r->base + r->size),
						      zone_start_pfn, zone_end_pfn);
			if (start_pfn >= end_pfn)
				continue;
			if (zone_type == ZONE_MOVABLE && memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
			if (zone_type == ZONE_NORMAL && !memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
		}
	}
	return nr_absent;
}

static void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
				      unsigned long node_end_pfn)
{
	unsigned long realtotalpages = 0, totalpages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long zone_start_pfn, zone_end_pfn;
		unsigned long spanned, absent;

		spanned = zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn,
						     &zone_start_pfn, &zone_end_pfn);
		absent = spanned ? zone_absent_pages_in_node(pgdat->node_id, i, zone_start_pfn,
							     zone_end_pfn)
				 : 0;

		zone->zone_start_pfn = spanned ? zone_start_pfn : 0;
		zone->spanned_pages = spanned;
		zone->present_pages = spanned - absent;
		zone->present_early_pages = zone->present_pages;

		totalpages += spanned;
		realtotalpages += spanned - absent;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

static void pgdat_init_internals(struct pglist_data *pgdat)
{
	spin_lock_init(&pgdat->node_size_lock);
}

extern "C" void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
					  unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int zone_idx_ = zone_idx(zone) + 1;

	if (zone_idx_ > pgdat->nr_zones)
		pgdat->nr_zones = zone_idx_;
	zone->zone_start_pfn = zone_start_pfn;
	if (mminit_loglevel > MMINIT_TRACE)
		pr_debug("mminit::memmap_init Initialising map node %d zone %lu pfns %lu -> %lu\n",
			 pgdat->node_id, (unsigned long)zone_idx(zone), zone_start_pfn,
			 zone_start_pfn + size);

	for (int order = 0; order < NR_PAGE_ORDERS; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct list_head *l = &zone->free_area[order].free_list[t];
			l->next = l->prev = l;
		}
		zone->free_area[order].nr_free = 0;
	}
	zone->unaccepted_pages.next = zone->unaccepted_pages.prev = &zone->unaccepted_pages;
	zone->initialized = 1;
}

static void zone_init_internals(struct zone *zone, enum zone_type idx, int nid,
				unsigned long remaining_pages);

static void free_area_init_core(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;
	pgdat_init_internals(pgdat);

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone->spanned_pages;

		zone_init_internals(zone, (enum zone_type)j, nid, zone->present_pages);
		if (!size)
			continue;
		init_currently_empty_zone(zone, zone->zone_start_pfn, size);
	}
}

static void free_area_init_node(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0, end_pfn = 0;

	MM_WARN_ON(pgdat->nr_zones || pgdat->kswapd_highest_zoneidx);

	get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
	pgdat->node_id = nid;
	pgdat->node_start_pfn = start_pfn;

	if (start_pfn != end_pfn) {
		pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", nid,
			(unsigned long long)start_pfn << PAGE_SHIFT,
			end_pfn ? ((unsigned long long)end_pfn << PAGE_SHIFT) - 1 : 0);
		calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	} else {
		pr_info("Initmem setup node %d as memoryless\n", nid);
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = pgdat->node_zones + z;
			zone->zone_start_pfn = 0;
			zone->spanned_pages = 0;
			zone->present_pages = 0;
			zone->present_early_pages = 0;
		}
		pgdat->node_spanned_pages = 0;
		pgdat->node_present_pages = 0;
		pr_debug("On node %d totalpages: 0\n", nid);
	}
	pgdat->first_deferred_pfn = ~0UL;
	free_area_init_core(pgdat);
}

// Every descriptor starts cleared, with one reference and no type.
extern "C" void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone,
				   int nid)
{
	memset(page, 0, sizeof(*page));
	set_page_links(page, (enum zone_type)zone, nid);
	page->flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
	init_page_count(page);
	atomic_set(&page->_mapcount, -1);
	page->lru.next = page->lru.prev = &page->lru;
}

// With "mminit_loglevel" at 1 or more, each zonelist as the allocator will
// walk it for each populated zone of the node.
extern "C" void mminit_verify_zonelist(void)
{
	int nid;

	if (mminit_loglevel < MMINIT_VERIFY)
		return;

	for_each_online_node(nid) {
		pg_data_t *pgdat = NODE_DATA(nid);

		for (int listid = 0; listid < MAX_ZONELISTS; listid++) {
			struct zonelist *zonelist = &pgdat->node_zonelists[listid];
			const char *listname = listid ? "thisnode" : "general";

			for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
				struct zone *zone = &pgdat->node_zones[zoneid];
				struct zoneref *z;

				if (!populated_zone(zone))
					continue;
				printk(KERN_DEBUG "mminit::zonelist %s %d:%s = ", listname, nid,
				       zone->name);
				for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)zoneid)
					pr_cont("%d:%s ", zone_to_nid(zone), zone->name);
				pr_cont("\n");
			}
		}
	}
}

// A node brought online by memory hot-plug starts from empty counts, with
// statistics of its own instead of the boot block.
static void zone_init_internals(struct zone *zone, enum zone_type idx, int nid,
				unsigned long remaining_pages)
{
	atomic_long_set(&zone->managed_pages, remaining_pages);
	zone->node = nid;
	zone->name = zone_names[idx];
	zone->zone_pgdat = NODE_DATA(nid);
	spin_lock_init(&zone->lock);
	zone_pcp_init(zone);
}

extern "C" void free_area_init_core_hotplug(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;
	unsigned int cpu;

	pgdat_init_internals(pgdat);
	// A NULL block is the boot one; the caller checks the allocation.
	if (!pgdat->per_cpu_nodestats)
		pgdat->per_cpu_nodestats = alloc_percpu_gfp(struct per_cpu_nodestat, GFP_KERNEL);

	pgdat->nr_zones = 0;
	pgdat->kswapd_order = 0;
	pgdat->kswapd_highest_zoneidx = ZONE_DMA;
	pgdat->node_start_pfn = 0;
	pgdat->node_present_pages = 0;

	if (pgdat->per_cpu_nodestats)
		for_each_online_cpu(cpu)
			memset(per_cpu_ptr(pgdat->per_cpu_nodestats, cpu), 0,
			       sizeof(struct per_cpu_nodestat));

	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = pgdat->node_zones + z;

		zone->present_pages = 0;
		zone_init_internals(zone, (enum zone_type)z, nid, 0);
	}
}

// ---------------------------------------------------------------------------
// Deferral of the memory map's initialisation

// On while part of some node's memory map waits for late boot; the page
// allocator then grows a zone on demand when it runs short.
DEFINE_STATIC_KEY_TRUE(deferred_pages);

extern "C" {
// Page extensions that must be ready before late boot forbid deferral.
extern bool early_page_ext __attribute__((weak));
}

static bool early_page_ext_enabled(void)
{
	return &early_page_ext && early_page_ext;
}

// Whether the descriptor of pfn was initialised at boot (or need not be).
static bool early_page_initialised(unsigned long pfn, int nid)
{
	if (numa_valid_node(nid) && node_online(nid) && NODE_DATA(nid) &&
	    pfn >= NODE_DATA(nid)->first_deferred_pfn)
		return false;
	return true;
}

// Each node initialises at least one whole section of its highest zone at
// boot; from the next section boundary on, the rest waits for late boot.
// Lower zones are always done in full: address-limited requests need them.
static bool defer_init(int nid, unsigned long pfn, unsigned long end_pfn)
{
	static unsigned long prev_end_pfn, nr_initialised;

	if (early_page_ext_enabled())
		return false;
	// With "kernelcore=mirror" the movable zone overlaps the kernel zone
	// below it, and late boot finishes only the highest one: defer nothing.
	if (mirrored_kernelcore && zone_movable_pfn[nid])
		return false;
	// The count restarts with every zone.
	if (prev_end_pfn != end_pfn) {
		prev_end_pfn = end_pfn;
		nr_initialised = 0;
	}
	if (end_pfn < pgdat_end_pfn(NODE_DATA(nid)))
		return false;
	if (NODE_DATA(nid)->first_deferred_pfn != ULONG_MAX)
		return true;
	nr_initialised++;
	if (nr_initialised > PAGES_PER_SECTION && !(pfn & (PAGES_PER_SECTION - 1))) {
		NODE_DATA(nid)->first_deferred_pfn = pfn;
		return true;
	}
	return false;
}

// With "kernelcore=mirror", the mirrored parts of the movable zone's span
// belong to the kernel zones: step over them (the region found is kept
// for the next call).
static bool overlap_memmap_init(unsigned long zone, unsigned long *pfn)
{
	static struct memblock_region *r;

	if (!mirrored_kernelcore || zone != ZONE_MOVABLE)
		return false;
	if (!r || *pfn >= PFN_DOWN(r->base + r->size)) {
		for_each_mem_region(r) {
			if (*pfn < PFN_DOWN(r->base + r->size))
				break;
		}
	}
	if (r == memblock.memory.regions + memblock.memory.cnt) {
		r = nullptr;
		return false;
	}
	if (*pfn >= PFN_DOWN(r->base) && memblock_is_mirror(r)) {
		*pfn = PFN_DOWN(r->base + r->size);
		return true;
	}
	return false;
}

extern "C" void memmap_init_range(unsigned long size, int nid, unsigned long zone,
				  unsigned long start_pfn, unsigned long zone_end_pfn,
				  int context, struct vmem_altmap *altmap, int migratetype)
{
	unsigned long pfn, end_pfn = start_pfn + size;

	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;

	// Device memory: only the descriptors kept in the device's own memory
	// are done here; the device-page set-up does the rest.
	if (zone == ZONE_DEVICE) {
		if (!altmap)
			return;
		if (start_pfn == altmap->base_pfn)
			start_pfn += altmap->reserve;
		end_pfn = altmap->base_pfn + vmem_altmap_offset(altmap);
	}

	for (pfn = start_pfn; pfn < end_pfn;) {
		if (context == MEMINIT_EARLY) {
			if (overlap_memmap_init(zone, &pfn))
				continue;
			if (defer_init(nid, pfn, zone_end_pfn)) {
				deferred_struct_pages = true;
				break;
			}
		}

		struct page *page = pfn_to_page(pfn);
		__init_single_page(page, pfn, zone, nid);
		if (context == MEMINIT_HOTPLUG) {
			if (zone == ZONE_DEVICE)
				__SetPageReserved(page);
			else
				__SetPageOffline(page);
		}
		if (IS_ALIGNED(pfn, pageblock_nr_pages))
			set_pageblock_migratetype(page, migratetype);
		pfn++;
	}
}

static void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int nid)
{
	unsigned long pfn;
	u64 pgcnt = 0;

	for (pfn = spfn; pfn < epfn; pfn++) {
		if (!pfn_valid(pageblock_start_pfn(pfn))) {
			pfn = pageblock_end_pfn(pfn) - 1;
			continue;
		}
		__init_single_page(pfn_to_page(pfn), pfn, zone, nid);
		__SetPageReserved(pfn_to_page(pfn));
		pgcnt++;
	}
	if (pgcnt)
		pr_info("On node %d, zone %s: %lld pages in unavailable ranges\n", nid,
			zone_names[zone], (long long)pgcnt);
}

static void memmap_init_zone_range(struct zone *zone, unsigned long start_pfn,
				   unsigned long end_pfn, unsigned long *hole_pfn)
{
	unsigned long zone_start_pfn = zone->zone_start_pfn;
	unsigned long zone_end_pfn = zone_start_pfn + zone->spanned_pages;
	int nid = zone_to_nid(zone), zone_id = zone_idx(zone);

	start_pfn = clamp(start_pfn, zone_start_pfn, zone_end_pfn);
	end_pfn = clamp(end_pfn, zone_start_pfn, zone_end_pfn);
	if (start_pfn >= end_pfn)
		return;

	memmap_init_range(end_pfn - start_pfn, nid, zone_id, start_pfn, zone_end_pfn,
			  MEMINIT_EARLY, nullptr, MIGRATE_MOVABLE);
	if (*hole_pfn < start_pfn)
		init_unavailable_range(*hole_pfn, start_pfn, zone_id, nid);
	*hole_pfn = end_pfn;
}

static void memmap_init(void)
{
	unsigned long start_pfn, end_pfn;
	unsigned long hole_pfn = 0;
	int i, j, zone_id = 0, nid = 0;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		if (!numa_valid_node(nid))
			nid = 0;
		struct pglist_data *node = NODE_DATA(nid);
		for (j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = node->node_zones + j;
			if (!populated_zone(zone))
				continue;
			memmap_init_zone_range(zone, start_pfn, end_pfn, &hole_pfn);
			zone_id = j;
		}
	}
	// The tail of the last section has a map too: give it descriptors.
	end_pfn = ALIGN(end_pfn, PAGES_PER_SECTION);
	if (hole_pfn < end_pfn)
		init_unavailable_range(hole_pfn, end_pfn, zone_id, nid);
}

extern "C" {
// Part of the crash-dump support: whether this kernel was started to save
// a crashed one's memory. Without that support it never is.
bool is_kdump_kernel(void) __attribute__((weak));
void fixup_hashdist(void) __attribute__((weak));
}

extern "C" void setup_nr_node_ids(void)
{
	nr_node_ids = (unsigned int)last_node(&node_states[N_POSSIBLE]) + 1;
}

// The coarsest power-of-two number of pages at which every boundary
// between two nodes' memory falls; 0 when there is no boundary.
extern "C" unsigned long node_map_pfn_alignment(void)
{
	unsigned long accl_mask = 0, last_end = 0;
	unsigned long start, end, mask;
	int last_nid = NUMA_NO_NODE;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		if (!start || last_nid < 0 || last_nid == nid) {
			last_nid = nid;
			last_end = end;
			continue;
		}
		// Grow the mask from the start's own alignment while the previous
		// node's end still lies below the aligned start.
		mask = ~((1UL << __ffs(start)) - 1);
		while (mask && last_end <= (start & (mask << 1)))
			mask <<= 1;
		accl_mask |= mask;
	}
	return ~accl_mask + 1;
}

extern "C" void set_pageblock_order(void)
{
	// The pageblock order is fixed.
}

static unsigned long early_calculate_totalpages(void)
{
	unsigned long totalpages = 0;
	unsigned long start_pfn, end_pfn;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		unsigned long pages = end_pfn - start_pfn;

		totalpages += pages;
		if (pages && numa_valid_node(nid))
			node_set_state(nid, N_MEMORY);
	}
	return totalpages;
}

// ZONE_MOVABLE is carved out of the highest populated zone.
static void find_usable_zone_for_movable(void)
{
	int zone_index;

	for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] >
		    arch_zone_lowest_possible_pfn[zone_index])
			break;
	}
	movable_zone = zone_index;
}

static void lower_movable_start(int nid, unsigned long pfn)
{
	if (!numa_valid_node(nid))
		return;
	zone_movable_pfn[nid] = zone_movable_pfn[nid] ? kmin(pfn, zone_movable_pfn[nid]) : pfn;
}

// Where ZONE_MOVABLE begins on each node: hot-pluggable memory with
// "movable_node", unmirrored memory with "kernelcore=mirror", otherwise
// the kernel's share ("kernelcore"/"movablecore") spread evenly over the
// nodes, the rest of each node above it being movable.
static void find_zone_movable_pfns_for_nodes(void)
{
	nodemask_t saved_node_state = node_states[N_MEMORY];
	unsigned long totalpages = early_calculate_totalpages();
	int usable_nodes = (int)nodes_weight(&node_states[N_MEMORY]);
	unsigned long usable_startpfn, kernelcore_node, kernelcore_remaining;
	struct memblock_region *r;
	int i, nid;

	find_usable_zone_for_movable();

	if (movable_node_enabled) {
		for_each_mem_region(r) {
			if (memblock_is_hotpluggable(r))
				lower_movable_start(r->nid, PFN_UP(r->base));
		}
		goto out2;
	}

	if (mirrored_kernelcore) {
		bool mem_below_4gb_not_mirrored = false;

		if (!memblock_has_mirror()) {
			pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
			goto out;
		}
		if (is_kdump_kernel && is_kdump_kernel()) {
			pr_warn("The system is under kdump, ignore kernelcore=mirror.\n");
			goto out;
		}
		for_each_mem_region(r) {
			if (memblock_is_mirror(r))
				continue;
			usable_startpfn = PFN_UP(r->base);
			if (usable_startpfn < PHYS_PFN(SZ_4G)) {
				mem_below_4gb_not_mirrored = true;
				continue;
			}
			lower_movable_start(r->nid, usable_startpfn);
		}
		if (mem_below_4gb_not_mirrored)
			pr_warn("This configuration results in unmirrored kernel memory.\n");
		goto out2;
	}

	if (required_kernelcore_percent)
		required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
	if (required_movablecore_percent)
		required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;

	// The movable request is a floor for the kernel's share of the rest.
	if (required_movablecore) {
		required_movablecore = ALIGN(required_movablecore, MAX_ORDER_NR_PAGES);
		required_movablecore = kmin(totalpages, required_movablecore);
		required_kernelcore = kmax(required_kernelcore, totalpages - required_movablecore);
	}

	if (!required_kernelcore || required_kernelcore >= totalpages || movable_zone < 0)
		goto out;

	usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];

restart:
	kernelcore_node = required_kernelcore / usable_nodes;
	for_each_node_state(nid, N_MEMORY) {
		unsigned long start_pfn, end_pfn;

		// Fewer pages may be left than an even share on this pass.
		if (required_kernelcore < kernelcore_node)
			kernelcore_node = required_kernelcore / usable_nodes;
		kernelcore_remaining = kernelcore_node;

		for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
			unsigned long size_pages;

			start_pfn = kmax(start_pfn, zone_movable_pfn[nid]);
			if (start_pfn >= end_pfn)
				continue;

			// Memory below the movable zone's parent counts as kernel memory.
			if (start_pfn < usable_startpfn) {
				unsigned long kernel_pages = kmin(end_pfn, usable_startpfn) - start_pfn;

				kernelcore_remaining -= kmin(kernel_pages, kernelcore_remaining);
				required_kernelcore -= kmin(kernel_pages, required_kernelcore);
				if (end_pfn <= usable_startpfn) {
					zone_movable_pfn[nid] = end_pfn;
					continue;
				}
				start_pfn = usable_startpfn;
			}

			size_pages = kmin(end_pfn - start_pfn, kernelcore_remaining);
			zone_movable_pfn[nid] = start_pfn + size_pages;
			required_kernelcore -= kmin(required_kernelcore, size_pages);
			kernelcore_remaining -= size_pages;
			if (!kernelcore_remaining)
				break;
		}
	}

	// Nodes too small for their share leave some over: spread it again
	// over the others; the positions only move up.
	usable_nodes--;
	if (usable_nodes && required_kernelcore > (unsigned long)usable_nodes)
		goto restart;

out2:
	for (nid = 0; nid < MAX_NUMNODES; nid++) {
		unsigned long start_pfn, end_pfn;

		zone_movable_pfn[nid] = ALIGN(zone_movable_pfn[nid], MAX_ORDER_NR_PAGES);
		get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
		if (zone_movable_pfn[nid] >= end_pfn)
			zone_movable_pfn[nid] = 0;
	}
out:
	node_states[N_MEMORY] = saved_node_state;
}

extern "C" void free_area_init(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

	start_pfn = PHYS_PFN(memblock_start_of_DRAM());
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		end_pfn = kmax(max_zone_pfn[i], start_pfn);
		arch_zone_lowest_possible_pfn[i] = start_pfn;
		arch_zone_highest_possible_pfn[i] = end_pfn;
		start_pfn = end_pfn;
	}

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018llx-%#018llx]\n",
				(unsigned long long)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
				((unsigned long long)arch_zone_highest_possible_pfn[i]
				 << PAGE_SHIFT) - 1);
	}

	pr_info("Movable zone start for each node\n");
	for (i = 0; i < MAX_NUMNODES; i++)
		if (zone_movable_pfn[i])
			pr_info("  Node %d: %#018llx\n", i,
				(unsigned long long)zone_movable_pfn[i] << PAGE_SHIFT);

	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		pr_info("  node %3d: [mem %#018llx-%#018llx]\n", numa_valid_node(nid) ? nid : 0,
			(unsigned long long)start_pfn << PAGE_SHIFT,
			((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
		subsection_map_init(start_pfn, end_pfn - start_pfn);
	}

	mminit_verify_pageflags_layout();
	setup_nr_node_ids();
	boot_pagesets_init();

	for_each_node_state(nid, N_POSSIBLE) {
		// A possible node without memory or CPUs at boot still gets its
		// descriptor, so that it can be brought up later.
		if (!node_online(nid))
			alloc_offline_node_data(nid);
		free_area_init_node(nid);

		struct pglist_data *pgdat = NODE_DATA(nid);
		if (pgdat->node_present_pages) {
			node_set_state(nid, N_MEMORY);
			for (int z = 0; z <= ZONE_NORMAL; z++)
				if (populated_zone(&pgdat->node_zones[z]))
					node_set_state(nid, N_NORMAL_MEMORY);
		}
	}

	phys_addr_t s, e;
	u64 it;
	nr_all_pages = nr_kernel_pages = 0;
	for_each_free_mem_range(it, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
		if (PFN_UP(s) < PFN_DOWN(e)) {
			nr_all_pages += PFN_DOWN(e) - PFN_UP(s);
			nr_kernel_pages += PFN_DOWN(e) - PFN_UP(s);
		}
	}

	memmap_init();
	// With one memory node there is nothing to spread large hashes over.
	// Weak: a program without the hash-table code links without it.
	if (fixup_hashdist)
		fixup_hashdist();
}

// ---------------------------------------------------------------------------
// Hand-over hooks

static DEFINE_SPINLOCK(early_pfn_lock);
static struct {
	unsigned long last_start, last_end;
	int last_nid;
} early_pfnnid_cache;

// Late boot may ask from several CPUs at once, hence the lock.
extern "C" int early_pfn_to_nid(unsigned long pfn)
{
	unsigned long start_pfn, end_pfn;
	int nid;

	spin_lock(&early_pfn_lock);
	if (early_pfnnid_cache.last_start <= pfn && pfn < early_pfnnid_cache.last_end) {
		nid = early_pfnnid_cache.last_nid;
	} else {
		nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
		if (nid != -1) {
			early_pfnnid_cache.last_start = start_pfn;
			early_pfnnid_cache.last_end = end_pfn;
			early_pfnnid_cache.last_nid = nid;
		}
	}
	spin_unlock(&early_pfn_lock);
	if (nid < 0 || !numa_valid_node(nid))
		nid = first_online_node_id();
	return nid;
}

// A descriptor that deferral skipped, initialised now with the zone of the
// node that spans it.
static void init_deferred_page(unsigned long pfn, int nid)
{
	if (early_page_initialised(pfn, nid))
		return;

	struct pglist_data *pgdat = NODE_DATA(nid);
	int zid;

	for (zid = 0; zid < MAX_NR_ZONES; zid++) {
		if (zone_spans_pfn(&pgdat->node_zones[zid], pfn))
			break;
	}
	__init_single_page(pfn_to_page(pfn), pfn, zid < MAX_NR_ZONES ? zid : pgdat->nr_zones - 1,
			   nid);
}

extern "C" void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
	for (unsigned long pfn = PFN_DOWN(start); pfn < PFN_UP(end); pfn++) {
		if (!pfn_valid(pfn))
			continue;
		init_deferred_page(pfn, nid);
		__SetPageReserved(pfn_to_page(pfn));
	}
}

extern "C" void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order)
{
	// Deferred memory is freed by its node's initialisation in late boot.
	if (!early_page_initialised(pfn, early_pfn_to_nid(pfn)))
		return;
	__free_pages_core(page, order, MEMINIT_EARLY);
}

extern "C" void *memmap_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, int nid,
			      bool exact_nid)
{
	if (exact_nid)
		return memblock_alloc_exact_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE,
						    nid);
	return memblock_alloc_try_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

// A pageblock counts when its first and last frames have descriptors, sit in
// online sections and belong to the zone.
static bool pageblock_in_zone(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
	end_pfn--;
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
		return false;
	if (!online_section(__pfn_to_section(start_pfn)) ||
	    !online_section(__pfn_to_section(end_pfn)))
		return false;
	return page_zone(pfn_to_page(start_pfn)) == zone && page_zone(pfn_to_page(end_pfn)) == zone;
}

extern "C" void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start_pfn = zone->zone_start_pfn;
	unsigned long block_end_pfn = pageblock_end_pfn(block_start_pfn);

	for (; block_start_pfn < zone_end_pfn(zone);
	     block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = kmin(block_end_pfn, zone_end_pfn(zone));
		if (!pageblock_in_zone(block_start_pfn, block_end_pfn, zone))
			return;
	}
	zone->contiguous = true;
}

// ---------------------------------------------------------------------------
// Late completion

extern "C" {
/* Kernel image layout, from the linker script. */
extern char _stext[], _etext[];
extern char _sdata[], _edata[];
extern char __start_rodata[], __end_rodata[];
extern char __init_begin[], __init_end[];
extern char _sinittext[], _einittext[];
extern char __bss_start[], __bss_stop[];

// Services of other subsystems that late boot runs when they are present.
void files_maxfiles_init(void) __attribute__((weak));
void buffer_init(void) __attribute__((weak));
void page_alloc_sysctl_init(void) __attribute__((weak));
void page_ext_init(void) __attribute__((weak));
void touch_nmi_watchdog(void) __attribute__((weak));
}

// A section nested in another is counted once: the outer one shrinks by
// the inner one's size when it is larger.
static void adj_init_size(const char *start, const char *end, unsigned long *size,
			  const char *pos, unsigned long adj)
{
	if (start <= pos && pos < end && *size > adj)
		*size -= adj;
}

struct image_sizes image_section_sizes(const struct image_layout &l)
{
	struct image_sizes s;

	s.code = l.text_end - l.text;
	s.rwdata = l.data_end - l.data;
	s.rodata = l.rodata_end - l.rodata;
	s.bss = l.bss_end - l.bss;
	unsigned long init_data = l.init_end - l.init;
	unsigned long init_code = l.inittext_end - l.inittext;

	adj_init_size(l.init, l.init_end, &init_data, l.inittext, init_code);
	adj_init_size(l.text, l.text_end, &s.code, l.inittext, init_code);
	adj_init_size(l.data, l.data_end, &s.rwdata, l.init, init_data);
	adj_init_size(l.text, l.text_end, &s.code, l.rodata, s.rodata);
	adj_init_size(l.data, l.data_end, &s.rwdata, l.rodata, s.rodata);
	s.init = init_data + init_code;
	return s;
}

extern "C" void mem_init_print_info(void)
{
	const struct image_layout layout = {
		_stext, _etext, _sdata, _edata, __start_rodata, __end_rodata,
		__init_begin, __init_end, _sinittext, _einittext, __bss_start, __bss_stop,
	};
	struct image_sizes s = image_section_sizes(layout);
	unsigned long physpages = 0, cma_pages = 0;
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat)
		physpages += pgdat->node_present_pages;

	long free_pages = (long)global_zone_page_state(NR_FREE_PAGES);
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK reserved, %luK cma-reserved)\n",
		(unsigned long)(free_pages < 0 ? 0 : free_pages) << (PAGE_SHIFT - 10),
		physpages << (PAGE_SHIFT - 10), s.code >> 10, s.rwdata >> 10, s.rodata >> 10,
		s.init >> 10, s.bss >> 10,
		(physpages - totalram_pages() - cma_pages) << (PAGE_SHIFT - 10),
		cma_pages << (PAGE_SHIFT - 10));
}

// ---------------------------------------------------------------------------
// Deferred initialisation: late boot, and growth on demand

static atomic_t pgdat_init_n_undone;
static DECLARE_COMPLETION(pgdat_init_all_done_comp);

static void pgdat_init_report_one_done(void)
{
	if (atomic_dec_and_test(&pgdat_init_n_undone))
		complete(&pgdat_init_all_done_comp);
}

// A run of initialised frames to the buddy allocator: whole aligned
// maximal blocks at once, anything else page by page.
static void deferred_free_pages(unsigned long pfn, unsigned long nr_pages)
{
	struct page *page;
	unsigned long i;

	if (!nr_pages)
		return;

	page = pfn_to_page(pfn);
	if (nr_pages == MAX_ORDER_NR_PAGES && IS_ALIGNED(pfn, MAX_ORDER_NR_PAGES)) {
		for (i = 0; i < nr_pages; i += pageblock_nr_pages)
			set_pageblock_migratetype(page + i, MIGRATE_MOVABLE);
		__free_pages_core(page, MAX_PAGE_ORDER, MEMINIT_EARLY);
		return;
	}

	for (i = 0; i < nr_pages; i++, page++, pfn++) {
		if (IS_ALIGNED(pfn, pageblock_nr_pages))
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		__free_pages_core(page, 0, MEMINIT_EARLY);
	}
}

static unsigned long deferred_init_pages(struct zone *zone, unsigned long pfn,
					 unsigned long end_pfn)
{
	int nid = zone_to_nid(zone);
	int zid = zone_idx(zone);
	unsigned long nr_pages = end_pfn - pfn;

	for (; pfn < end_pfn; pfn++)
		__init_single_page(pfn_to_page(pfn), pfn, zid, nid);
	return nr_pages;
}

// The first free range of the zone that ends above first_init_pfn, starting
// no lower than it.
static bool deferred_init_mem_pfn_range_in_zone(u64 *i, struct zone *zone, unsigned long *spfn,
						unsigned long *epfn, unsigned long first_init_pfn)
{
	u64 j;

	for_each_free_mem_pfn_range_in_zone(j, zone, spfn, epfn) {
		if (first_init_pfn < *epfn) {
			*spfn = kmax(*spfn, first_init_pfn);
			*i = j;
			return true;
		}
	}
	return false;
}

#define for_each_free_mem_pfn_range_in_zone_from(i, zone, p_start, p_end)                     \
	for (; i != ~(u64)0; __next_mem_pfn_range_in_zone(&i, zone, p_start, p_end))

// One step of deferred work: initialise the free frames up to the next
// maximal-block boundary, then free exactly those, so that the buddy
// allocator only ever sees descriptors that are ready.
static unsigned long deferred_init_maxorder(u64 *i, struct zone *zone, unsigned long *start_pfn,
					    unsigned long *end_pfn)
{
	unsigned long mo_pfn = ALIGN(*start_pfn + 1, MAX_ORDER_NR_PAGES);
	unsigned long spfn = *start_pfn, epfn = *end_pfn;
	unsigned long nr_pages = 0;
	u64 j = *i;

	for_each_free_mem_pfn_range_in_zone_from(j, zone, start_pfn, end_pfn) {
		if (mo_pfn <= *start_pfn)
			break;
		nr_pages += deferred_init_pages(zone, *start_pfn, kmin(mo_pfn, *end_pfn));
		if (mo_pfn < *end_pfn) {
			*start_pfn = mo_pfn;
			break;
		}
	}

	// Free the same frames, walking again from the saved cursor.
	u64 k = *i;
	*i = j;
	for_each_free_mem_pfn_range_in_zone_from(k, zone, &spfn, &epfn) {
		if (mo_pfn <= spfn)
			break;
		deferred_free_pages(spfn, kmin(mo_pfn, epfn) - spfn);
		if (mo_pfn <= epfn)
			break;
	}
	return nr_pages;
}

extern "C" void deferred_init_memmap_chunk(unsigned long start_pfn, unsigned long end_pfn,
					   void *arg)
{
	struct zone *zone = static_cast<struct zone *>(arg);
	unsigned long spfn = ULONG_MAX, epfn = 0;
	u64 i = ~(u64)0;

	deferred_init_mem_pfn_range_in_zone(&i, zone, &spfn, &epfn, start_pfn);
	while (spfn < end_pfn)
		deferred_init_maxorder(&i, zone, &spfn, &epfn);
}

extern "C" int deferred_init_memmap(void *data)
{
	struct pglist_data *pgdat = static_cast<struct pglist_data *>(data);
	unsigned long start = jiffies;
	unsigned long spfn = 0, epfn = 0, first_init_pfn, flags;
	struct zone *zone;
	u64 i = 0;

	spin_lock_irqsave(&pgdat->node_size_lock, flags);
	first_init_pfn = pgdat->first_deferred_pfn;
	if (first_init_pfn == ULONG_MAX) {
		spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
		pgdat_init_report_one_done();
		return 0;
	}
	MM_BUG_ON(pgdat->first_deferred_pfn < pgdat->node_start_pfn);
	MM_BUG_ON(pgdat->first_deferred_pfn > pgdat_end_pfn(pgdat));
	// From here on the zone can no longer grow on demand.
	pgdat->first_deferred_pfn = ULONG_MAX;
	spin_unlock_irqrestore(&pgdat->node_size_lock, flags);

	// Only the highest zone is ever deferred.
	zone = pgdat->node_zones + pgdat->nr_zones - 1;

	// Section-aligned jobs over the free ranges. The work is split among
	// the node's CPUs once several can run it; until then the one job
	// runs here as a single worker.
	while (deferred_init_mem_pfn_range_in_zone(&i, zone, &spfn, &epfn, first_init_pfn)) {
		first_init_pfn = ALIGN(epfn, PAGES_PER_SECTION);
		deferred_init_memmap_chunk(spfn, first_init_pfn, zone);
	}

	MM_WARN_ON(pgdat->nr_zones < MAX_NR_ZONES && populated_zone(zone + 1));

	pr_info("node %d deferred pages initialised in %ums\n", pgdat->node_id,
		(unsigned int)((jiffies - start) * 1000 / HZ));
	pgdat_init_report_one_done();
	return 0;
}

// Called by the page allocator when a zone runs short before late boot:
// initialise and free deferred memory, at least a section at a time and
// never stopping inside one. True when pages were added, or another caller
// added some meanwhile.
extern "C" bool deferred_grow_zone(struct zone *zone, unsigned int order)
{
	unsigned long nr_pages_needed = ALIGN(1UL << order, PAGES_PER_SECTION);
	struct pglist_data *pgdat = zone->zone_pgdat;
	unsigned long first_deferred_pfn = pgdat->first_deferred_pfn;
	unsigned long spfn, epfn, flags;
	unsigned long nr_pages = 0;
	u64 i = 0;

	// Only the zone at the node's end can have deferred pages.
	if (zone_end_pfn(zone) != pgdat_end_pfn(pgdat))
		return false;

	spin_lock_irqsave(&pgdat->node_size_lock, flags);

	if (first_deferred_pfn != pgdat->first_deferred_pfn) {
		spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
		return true;
	}

	if (!deferred_init_mem_pfn_range_in_zone(&i, zone, &spfn, &epfn, first_deferred_pfn)) {
		pgdat->first_deferred_pfn = ULONG_MAX;
		spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
		// Let the caller retry once.
		return first_deferred_pfn != ULONG_MAX;
	}

	while (spfn < epfn) {
		// Stop only at a section boundary, once enough was done.
		first_deferred_pfn = spfn;
		nr_pages += deferred_init_maxorder(&i, zone, &spfn, &epfn);
		if (touch_nmi_watchdog)
			touch_nmi_watchdog();

		if ((first_deferred_pfn ^ spfn) < PAGES_PER_SECTION)
			continue;
		if (nr_pages >= nr_pages_needed)
			break;
	}

	pgdat->first_deferred_pfn = spfn;
	spin_unlock_irqrestore(&pgdat->node_size_lock, flags);
	return nr_pages > 0;
}

extern "C" void page_alloc_init_late(void)
{
	struct zone *zone;
	int nid;

	// One "pgdatinit" worker per node with memory finishes its memory map.
	// No kernel thread can be started yet, so each node's work runs here
	// in turn; the completion is the one the threads will report to.
	atomic_set(&pgdat_init_n_undone, (int)num_node_state(N_MEMORY));
	for_each_node_state(nid, N_MEMORY)
		deferred_init_memmap(NODE_DATA(nid));
	// Interrupts are still off here: only sleep if a worker is really out.
	if (!try_wait_for_completion(&pgdat_init_all_done_comp))
		wait_for_completion(&pgdat_init_all_done_comp);
	static_branch_disable(&deferred_pages);

	if (files_maxfiles_init)
		files_maxfiles_init();

	mem_init_print_info();

	if (buffer_init)
		buffer_init();
	memblock_discard();

	for_each_populated_zone(zone)
		set_zone_contiguous(zone);

	if (deferred_struct_pages && page_ext_init)
		page_ext_init();

	if (page_alloc_sysctl_init)
		page_alloc_sysctl_init();
}

// ---------------------------------------------------------------------------
// The per-CPU batch of the committed-memory counter. Large batches keep
// the counter cheap; the strict overcommit policy reads its approximate
// total, so under that policy the batch is much smaller.

extern "C" {
int vm_committed_as_batch = 32;
}

extern "C" void mm_compute_batch(int overcommit_policy)
{
	s32 nr = (s32)num_present_cpus();
	s32 batch = kmax(nr * 2, 32);
	unsigned long ram_pages = totalram_pages();
	u64 memsized_batch;

	if (overcommit_policy == OVERCOMMIT_NEVER)
		memsized_batch = kmin<u64>(ram_pages / (unsigned long)nr / 256, INT_MAX);
	else
		memsized_batch = kmin<u64>(ram_pages / (unsigned long)nr / 4, INT_MAX);

	vm_committed_as_batch = kmax((s32)memsized_batch, batch);
}

extern "C" {
/* The memory-hotplug notifier chain, where memory hot-plug is built in. */
int register_memory_notifier(struct notifier_block *nb) __weak;
}

// Memory coming or going changes the RAM the batch is sized from.
static int mm_compute_batch_notifier(struct notifier_block *self, unsigned long action, void *arg)
{
	constexpr unsigned long memory_online = 1, memory_offline = 4;
	if (action == memory_online || action == memory_offline)
		mm_compute_batch(sysctl_overcommit_memory);
	return NOTIFY_OK;
}

static struct notifier_block compute_batch_nb = {mm_compute_batch_notifier, nullptr, 10};

static int __init mm_compute_batch_init(void)
{
	mm_compute_batch(sysctl_overcommit_memory);
	if (register_memory_notifier)
		(void)register_memory_notifier(&compute_batch_nb);
	return 0;
}
device_initcall(mm_compute_batch_init);
