// Node and zone sizing, and initialisation of the memory map.
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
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

void zone_pcp_init(struct zone *zone);
void boot_pagesets_init(void);
void set_pageblock_migratetype(struct page *page, int migratetype);
void __free_pages_core(struct page *page, unsigned int order, int context);

} // extern "C"

#define MEMINIT_EARLY 0
#define MEMINIT_HOTPLUG 1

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

	for (pfn = start_pfn; pfn < end_pfn; pfn++) {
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
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		pr_info("  node %3d: [mem %#018llx-%#018llx]\n", numa_valid_node(nid) ? nid : 0,
			(unsigned long long)start_pfn << PAGE_SHIFT,
			((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
		subsection_map_init(start_pfn, end_pfn - start_pfn);
	}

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

// Deferred initialisation of the memory map needs the per-node kernel
// threads of late boot; until they exist every descriptor is initialised
// at boot, so nothing here ever lies in deferred memory.
extern "C" void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
	for (unsigned long pfn = PFN_DOWN(start); pfn < PFN_UP(end); pfn++) {
		if (!pfn_valid(pfn))
			continue;
		__SetPageReserved(pfn_to_page(pfn));
	}
}

extern "C" void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order)
{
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

extern "C" void page_alloc_init_late(void)
{
	struct zone *zone;

	// Nothing was deferred (see reserve_bootmem_region), so no node
	// threads are started or waited for.
	if (files_maxfiles_init)
		files_maxfiles_init();

	mem_init_print_info();

	if (buffer_init)
		buffer_init();
	memblock_discard();

	for_each_populated_zone(zone)
		set_zone_contiguous(zone);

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
