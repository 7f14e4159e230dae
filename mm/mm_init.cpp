// Node and zone sizing, and initialisation of the memory map.
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/string.h>

#include "internal.h"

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

/* Page frames covered by the memory map. */
extern unsigned long memmap_nr_pfns;

void zone_pcp_init(struct zone *zone);
void boot_pagesets_init(void);
void set_pageblock_migratetype(struct page *page, int migratetype);
void __free_pages_core(struct page *page, unsigned int order, int context);

} // extern "C"

#define MEMINIT_EARLY 0
#define MEMINIT_HOTPLUG 1
#define PAGES_PER_SECTION (1UL << 15)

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

static void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
				      unsigned long node_end_pfn)
{
	unsigned long realtotalpages = 0, totalpages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long zone_start_pfn, zone_end_pfn;
		unsigned long spanned, absent;
		unsigned long zs = clamp(node_start_pfn, arch_zone_lowest_possible_pfn[i],
					 arch_zone_highest_possible_pfn[i]);
		unsigned long ze = clamp(node_end_pfn, arch_zone_lowest_possible_pfn[i],
					 arch_zone_highest_possible_pfn[i]);

		if (ze < node_start_pfn || zs > node_end_pfn) {
			spanned = 0;
			zone_start_pfn = zone_end_pfn = 0;
		} else {
			zone_end_pfn = kmin(ze, node_end_pfn);
			zone_start_pfn = kmax(zs, node_start_pfn);
			spanned = zone_end_pfn - zone_start_pfn;
		}
		absent = spanned ? __absent_pages_in_range(pgdat->node_id, zone_start_pfn,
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

static void free_area_init_core(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;
	pgdat_init_internals(pgdat);

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone->spanned_pages;

		atomic_long_set(&zone->managed_pages, zone->present_pages);
		zone->node = nid;
		zone->name = zone_names[j];
		zone->zone_pgdat = pgdat;
		spin_lock_init(&zone->lock);
		zone_pcp_init(zone);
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

extern "C" void memmap_init_range(unsigned long size, int nid, unsigned long zone,
				  unsigned long start_pfn, unsigned long zone_end_pfn,
				  int context, void *altmap, int migratetype)
{
	unsigned long pfn, end_pfn = start_pfn + size;

	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;
	if (zone == ZONE_DEVICE)
		return;

	for (pfn = start_pfn; pfn < end_pfn; pfn++) {
		struct page *page = pfn_to_page(pfn);
		__init_single_page(page, pfn, zone, nid);
		if (context == MEMINIT_HOTPLUG)
			__SetPageOffline(page);
		if (IS_ALIGNED(pfn, pageblock_nr_pages))
			set_pageblock_migratetype(page, migratetype);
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
	// The tail of the last section gets descriptors too.
	end_pfn = kmin<unsigned long>(ALIGN(end_pfn, PAGES_PER_SECTION), memmap_nr_pfns);
	if (hole_pfn < end_pfn)
		init_unavailable_range(hole_pfn, end_pfn, zone_id, nid);
}

#pragma weak fixup_hashdist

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

	// No "kernelcore"/"movablecore" handling: the movable zone stays empty.
	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	movable_zone = -1;
	for (i = ZONE_NORMAL; i >= 0; i--)
		if (arch_zone_highest_possible_pfn[i] > arch_zone_lowest_possible_pfn[i]) {
			movable_zone = i;
			break;
		}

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
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		pr_info("  node %3d: [mem %#018llx-%#018llx]\n", numa_valid_node(nid) ? nid : 0,
			(unsigned long long)start_pfn << PAGE_SHIFT,
			((unsigned long long)end_pfn << PAGE_SHIFT) - 1);

	boot_pagesets_init();

	for (nid = 0; nid < MAX_NUMNODES; nid++) {
		if (!node_state(nid, N_POSSIBLE))
			continue;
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
	// Weak: a program without the hash-table code links without it.
	if (fixup_hashdist)
		fixup_hashdist();
}

// ---------------------------------------------------------------------------
// Hand-over hooks

extern "C" int early_pfn_to_nid(unsigned long pfn)
{
	static unsigned long last_start, last_end;
	static int last_nid;
	unsigned long start_pfn, end_pfn;

	if (last_start <= pfn && pfn < last_end)
		return last_nid;
	int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
	if (nid != -1 && numa_valid_node(nid)) {
		last_start = start_pfn;
		last_end = end_pfn;
		last_nid = nid;
		return nid;
	}
	return first_online_node_id();
}

extern "C" void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
	unsigned long pfn;
	for (pfn = PFN_DOWN(start); pfn < PFN_UP(end); pfn++) {
		if (!pfn_valid(pfn))
			continue;
		__SetPageReserved(pfn_to_page(pfn));
	}
}

extern "C" void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order)
{
	__free_pages_core(page, order, MEMINIT_EARLY);
}

extern "C" void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start_pfn = zone->zone_start_pfn;
	unsigned long block_end_pfn = pageblock_end_pfn(block_start_pfn);

	for (; block_start_pfn < zone_end_pfn(zone);
	     block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = kmin(block_end_pfn, zone_end_pfn(zone));
		for (unsigned long pfn = block_start_pfn; pfn < block_end_pfn; pfn++)
			if (!pfn_valid(pfn) || page_zone(pfn_to_page(pfn)) != zone)
				return;
	}
	zone->contiguous = true;
}
