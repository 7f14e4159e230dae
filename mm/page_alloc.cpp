// The buddy allocator: free lists per order and mobility type, the
// per-CPU page caches in front of them, watermarks and zonelists.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/math.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/panic.h>
#include <kavro/percpu.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <kavro/vmstat.h>

#include "internal.h"

extern "C" {

gfp_t gfp_allowed_mask = 0x1fff33f;
int page_group_by_mobility_disabled;
atomic_long_t _totalram_pages;
unsigned long totalreserve_pages;
int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_boost_factor = 15000;
int watermark_scale_factor = 10;
int percpu_pagelist_high_fraction;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {256, 256, 32, 0, 0};
char numa_zonelist_order[16] = "Node";
int sysctl_min_unmapped_ratio = 1;
int sysctl_min_slab_ratio = 5;
int init_on_alloc = 1;
int init_on_free;

const char *const zone_names[MAX_NR_ZONES] = {"DMA", "DMA32", "Normal", "Movable", "Device"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable",
						      "HighAtomic", "Isolate"};

struct pglist_data contig_page_data;
struct pglist_data *node_data[MAX_NUMNODES] = {&contig_page_data};
nodemask_t node_states[NR_NODE_STATES] = {
	[N_POSSIBLE] = {{1}},
	[N_ONLINE] = {{1}},
};
int nr_online_nodes = 1;

/* The highest populated zone other than the movable one. */
enum zone_type policy_zone;

// Sizing changes of the per-CPU caches, and the disable/enable pair.
DEFINE_MUTEX(pcp_batch_high_lock);

// Provided by the kernel-log code; absent from some builds.
void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok) __weak;

} // extern "C"

// Distance between two nodes as the NUMA tables give it. Until they exist
// every node is local to itself and remote to the others.
extern "C" __weak int __node_distance(int from, int to)
{
	return from == to ? 10 : 20;
}

// Statistics thresholds follow the watermarks; the counter code refreshes them.
extern "C" __weak void refresh_zone_stat_thresholds(void)
{
}

/*
 * Boot caches: high 0 and batch 1, so that every free goes straight back
 * to the buddy lists. A zone whose per_cpu_pageset is still NULL uses
 * them. They are set up again when the zonelists are built, after every
 * CPU has its own per-CPU area: a set-up done on the image's load area
 * would leave each CPU's copy of the list heads pointing at the load area.
 */
static DEFINE_PER_CPU(struct per_cpu_pages, boot_pageset);

// Flags of the per-CPU caches.
#define PCPFL_HIGH_ORDER_FREED PCPF_PREV_FREE_HIGH_ORDER
#define PCPFL_HIGH_BATCH_OK PCPF_FREE_HIGH_BATCH

// Task flags the allocator reads.
static constexpr unsigned int task_exiting = 0x4;
static constexpr unsigned int task_memalloc = 0x800;
static constexpr unsigned int task_memalloc_nofs = 0x40000;
static constexpr unsigned int task_memalloc_noio = 0x80000;
static constexpr unsigned int task_memalloc_pin = 0x10000000;

namespace {

inline bool alloc_in_task()
{
	return !(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET));
}

inline bool alloc_in_serving_softirq()
{
	return preempt_count() & SOFTIRQ_OFFSET;
}

inline int this_cpu()
{
	return smp_processor_id();
}

inline struct per_cpu_pages *zone_pcp(struct zone *zone, int cpu)
{
	struct per_cpu_pages *pcp = READ_ONCE(zone->per_cpu_pageset);
	return pcp ? per_cpu_ptr(pcp, cpu) : &per_cpu(boot_pageset, cpu);
}

inline bool zone_has_own_pcp(const struct zone *zone)
{
	return READ_ONCE(zone->per_cpu_pageset) != nullptr;
}

inline bool pcp_allowed_order(unsigned int order)
{
	return order <= PAGE_ALLOC_COSTLY_ORDER || order == pageblock_order;
}

inline unsigned int order_to_pindex(int migratetype, int order)
{
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		return NR_PCP_LISTS - 2 + (migratetype == MIGRATE_MOVABLE);
	return MIGRATE_PCPTYPES * order + migratetype;
}

inline int pindex_to_order(unsigned int pindex)
{
	return pindex >= NR_PCP_LISTS - 2 ? pageblock_order : pindex / MIGRATE_PCPTYPES;
}

inline struct page *lru_to_page(struct list_head *l)
{
	return container_of(l, struct page, lru);
}

inline bool zone_flag_test(const struct zone *zone, int bit)
{
	return __atomic_load_n(&zone->flags, __ATOMIC_RELAXED) & (1UL << bit);
}
inline void zone_flag_set(struct zone *zone, int bit)
{
	__atomic_fetch_or(&zone->flags, 1UL << bit, __ATOMIC_RELAXED);
}
inline void zone_flag_clear(struct zone *zone, int bit)
{
	__atomic_fetch_and(&zone->flags, ~(1UL << bit), __ATOMIC_RELAXED);
}
inline bool zone_flag_test_and_clear(struct zone *zone, int bit)
{
	return __atomic_fetch_and(&zone->flags, ~(1UL << bit), __ATOMIC_RELAXED) & (1UL << bit);
}

// Scoped zone lock with interrupts off.
class ZoneLock : public SpinLockIrqSaveGuard {
public:
	explicit ZoneLock(struct zone *zone) : SpinLockIrqSaveGuard(&zone->lock) {}
};

} // namespace

static inline int get_pfnblock_migratetype(const struct page *page, unsigned long pfn)
{
	return (int)get_pfnblock_flags_mask(page, pfn, 7);
}

extern "C" void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled) && migratetype < MIGRATE_PCPTYPES)
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, migratetype, page_to_pfn(page), 7);
}

static void change_pageblock_range(struct page *page, int start_order, int migratetype)
{
	int nr_pageblocks = 1 << (start_order - pageblock_order);
	while (nr_pageblocks--) {
		set_pageblock_migratetype(page, migratetype);
		page += pageblock_nr_pages;
	}
}

static inline void account_freepages(struct zone *zone, int nr_pages, int migratetype)
{
	if (is_migrate_isolate(migratetype))
		return;
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
	if (is_migrate_highatomic(migratetype))
		zone->nr_free_highatomic += nr_pages;
}

// ---------------------------------------------------------------------------
// Buddy lists

static inline void set_buddy_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}

static inline unsigned int buddy_order(struct page *page)
{
	return (unsigned int)page_private(page);
}

static inline void __add_to_free_list(struct page *page, struct zone *zone, unsigned int order,
				      int migratetype, bool tail)
{
	struct free_area *area = &zone->free_area[order];
	if (tail)
		list_add_tail(&page->lru, &area->free_list[migratetype]);
	else
		list_add(&page->lru, &area->free_list[migratetype]);
	area->nr_free++;
}

static inline void move_to_free_list(struct page *page, struct zone *zone, unsigned int order,
				     int old_mt, int new_mt)
{
	struct free_area *area = &zone->free_area[order];
	list_move_tail(&page->lru, &area->free_list[new_mt]);
	account_freepages(zone, -(1 << order), old_mt);
	account_freepages(zone, 1 << order, new_mt);
}

static inline void __del_page_from_free_list(struct page *page, struct zone *zone,
					     unsigned int order)
{
	if (PageReported(page))
		__ClearPageReported(page);
	list_del_init(&page->lru);
	__ClearPageBuddy(page);
	set_page_private(page, 0);
	zone->free_area[order].nr_free--;
}

static inline void del_page_from_free_list(struct page *page, struct zone *zone,
					   unsigned int order, int migratetype)
{
	__del_page_from_free_list(page, zone, order);
	account_freepages(zone, -(1 << order), migratetype);
}

static inline struct page *get_page_from_free_area(struct free_area *area, int migratetype)
{
	return list_first_entry_or_null(&area->free_list[migratetype], struct page, lru);
}

// A buddy is mergeable when it heads a free block of the same order in the same zone.
static inline bool page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
	if (!PageBuddy(buddy) || buddy_order(buddy) != order)
		return false;
	return page_zone_id(page) == page_zone_id(buddy);
}

static inline struct page *find_buddy_page_pfn(struct page *page, unsigned long pfn,
					       unsigned int order, unsigned long *buddy_pfn)
{
	unsigned long __buddy_pfn = pfn ^ (1UL << order);
	struct page *buddy = page + (__buddy_pfn - pfn);
	// The memory map ends at the last frame; nothing beyond it can be a buddy.
	if (__buddy_pfn > highest_memmap_pfn)
		return nullptr;
	if (page_is_buddy(page, buddy, order)) {
		if (buddy_pfn)
			*buddy_pfn = __buddy_pfn;
		return buddy;
	}
	return nullptr;
}

// A block whose buddy one order up is free is likely to merge soon.
static bool buddy_merge_likely(unsigned long pfn, struct page *page, unsigned int order)
{
	if (order >= pageblock_order)
		return false;
	unsigned long buddy_pfn = pfn ^ (1UL << order);
	unsigned long higher_page_pfn = buddy_pfn & pfn;
	struct page *higher_page = page + (higher_page_pfn - pfn);
	return find_buddy_page_pfn(higher_page, higher_page_pfn, order + 1, nullptr) != nullptr;
}

#define FPI_NONE 0
#define FPI_SKIP_REPORT 1
#define FPI_TAIL 2

extern "C" void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
				unsigned int order, int migratetype, int fpi_flags)
{
	unsigned long buddy_pfn = 0;
	struct page *buddy;

	MM_BUG_ON(pfn & ((1UL << order) - 1));
	account_freepages(zone, 1 << order, migratetype);

	while (order < MAX_PAGE_ORDER) {
		buddy = find_buddy_page_pfn(page, pfn, order, &buddy_pfn);
		if (!buddy)
			break;

		int buddy_mt = migratetype;
		if (unlikely(order >= pageblock_order)) {
			// Two pageblocks of unmergeable kinds stay apart.
			buddy_mt = get_pfnblock_migratetype(buddy, buddy_pfn);
			if (migratetype != buddy_mt && (!migratetype_is_mergeable(migratetype) ||
							!migratetype_is_mergeable(buddy_mt)))
				break;
		}

		// The buddy's pages are accounted to the type of the list it sits on.
		__del_page_from_free_list(buddy, zone, order);
		if (buddy_mt != migratetype) {
			account_freepages(zone, -(1 << order), buddy_mt);
			account_freepages(zone, 1 << order, migratetype);
			set_pageblock_migratetype(buddy, migratetype);
		}

		unsigned long combined_pfn = buddy_pfn & pfn;
		page = page + (combined_pfn - pfn);
		pfn = combined_pfn;
		order++;
	}

	set_buddy_order(page, order);

	bool to_tail;
	if (fpi_flags & FPI_TAIL)
		to_tail = true;
	else
		to_tail = buddy_merge_likely(pfn, page, order);

	__add_to_free_list(page, zone, order, migratetype, to_tail);
}

// Split a block of order `high` down to `low`, the upper halves going back to the lists.
static inline unsigned int expand(struct zone *zone, struct page *page, int low, int high,
				  int migratetype)
{
	unsigned int size = 1u << high;
	unsigned int nr_added = 0;

	while (high > low) {
		high--;
		size >>= 1;
		__add_to_free_list(&page[size], zone, high, migratetype, false);
		set_buddy_order(&page[size], high);
		nr_added += size;
	}
	return nr_added;
}

static inline void page_del_and_expand(struct zone *zone, struct page *page, int low, int high,
				       int migratetype)
{
	int nr_pages = 1 << high;
	__del_page_from_free_list(page, zone, high);
	nr_pages -= expand(zone, page, low, high, migratetype);
	account_freepages(zone, -nr_pages, migratetype);
}

static struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
	for (unsigned int current_order = order; current_order < NR_PAGE_ORDERS; ++current_order) {
		struct free_area *area = &zone->free_area[current_order];
		struct page *page = get_page_from_free_area(area, migratetype);
		if (!page)
			continue;
		page_del_and_expand(zone, page, order, current_order, migratetype);
		return page;
	}
	return nullptr;
}

static const int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1] = {
	[MIGRATE_UNMOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},
	[MIGRATE_MOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
	[MIGRATE_RECLAIMABLE] = {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
};

static bool should_try_claim_block(unsigned int order, int start_mt)
{
	if (order >= pageblock_order / 2)
		return true;
	if (start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE)
		return true;
	return page_group_by_mobility_disabled;
}

extern "C" int find_suitable_fallback(struct free_area *area, unsigned int order,
				      int migratetype, bool claimable, bool *claim_block)
{
	if (area->nr_free == 0)
		return -1;
	*claim_block = false;
	for (int i = 0; i < MIGRATE_PCPTYPES - 1; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (list_empty(&area->free_list[fallback_mt]))
			continue;
		if (should_try_claim_block(order, migratetype)) {
			*claim_block = true;
			return fallback_mt;
		}
		if (claimable)
			continue;
		return fallback_mt;
	}
	return -1;
}

static unsigned long __move_freepages_block(struct zone *zone, unsigned long start_pfn,
					    int old_mt, int new_mt)
{
	unsigned long pfn = start_pfn, end_pfn = start_pfn + pageblock_nr_pages;
	unsigned long pages_moved = 0;

	while (pfn < end_pfn) {
		struct page *page = pfn_to_page(pfn);
		if (!PageBuddy(page)) {
			pfn++;
			continue;
		}
		unsigned int order = buddy_order(page);
		move_to_free_list(page, zone, order, old_mt, new_mt);
		pfn += 1UL << order;
		pages_moved += 1UL << order;
	}
	set_pageblock_migratetype(pfn_to_page(start_pfn), new_mt);
	return pages_moved;
}

static bool prep_move_freepages_block(struct zone *zone, struct page *page,
				      unsigned long *start_pfn, int *num_free, int *num_movable)
{
	unsigned long pfn = page_to_pfn(page);
	unsigned long start = pageblock_start_pfn(pfn);
	unsigned long end = start + pageblock_nr_pages;

	if (!zone_spans_pfn(zone, start) || !zone_spans_pfn(zone, end - 1))
		return false;
	*start_pfn = start;
	if (num_free) {
		*num_free = 0;
		*num_movable = 0;
		for (pfn = start; pfn < end;) {
			page = pfn_to_page(pfn);
			if (PageBuddy(page)) {
				int nr = 1 << buddy_order(page);
				*num_free += nr;
				pfn += nr;
				continue;
			}
			if (PageLru(compound_head(page)))
				(*num_movable)++;
			pfn++;
		}
	}
	return true;
}

static int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt)
{
	unsigned long start_pfn;
	if (!prep_move_freepages_block(zone, page, &start_pfn, nullptr, nullptr))
		return -1;
	return (int)__move_freepages_block(zone, start_pfn, old_mt, new_mt);
}

static bool boost_watermark(struct zone *zone)
{
	if (!watermark_boost_factor)
		return false;
	if ((pageblock_nr_pages * 4) > zone_managed_pages(zone))
		return false;
	// The cap follows the watermark itself, not the already boosted one.
	unsigned long high = zone->_watermark[WMARK_HIGH];
	unsigned long max_boost = (high / 10000) * watermark_boost_factor +
				  (high % 10000) * watermark_boost_factor / 10000;
	if (!max_boost)
		return false;
	max_boost = kmax(pageblock_nr_pages, max_boost);
	zone->watermark_boost = kmin(zone->watermark_boost + pageblock_nr_pages, max_boost);
	return true;
}

#define ALLOCF_WMARK_MIN 0x0
#define ALLOCF_WMARK_LOW 0x1
#define ALLOCF_WMARK_HIGH 0x2
#define ALLOCF_WMARK_MASK 0x3
#define ALLOCF_NO_WATERMARKS 0x4
#define ALLOCF_OOM 0x8
#define ALLOCF_NON_BLOCK 0x10
#define ALLOCF_MIN_RESERVE 0x20
#define ALLOCF_CPUSET 0x40
#define ALLOCF_NOFRAGMENT 0x100
#define ALLOCF_HIGHATOMIC 0x200
#define ALLOCF_KSWAPD 0x800
#define ALLOCF_RESERVES (ALLOCF_NON_BLOCK | ALLOCF_MIN_RESERVE | ALLOCF_HIGHATOMIC | ALLOCF_OOM)
static_assert(ALLOCF_MIN_RESERVE == __GFP_HIGH && ALLOCF_KSWAPD == __GFP_KSWAPD_RECLAIM);
static_assert(ALLOCF_RESERVES == 0x238);

static struct page *try_to_steal_block(struct zone *zone, struct page *page, int current_order,
				       int order, int start_type, unsigned int alloc_flags)
{
	int free_pages, movable_pages, alike_pages;
	unsigned long start_pfn;
	int block_type = get_pageblock_migratetype(page);

	if (is_migrate_highatomic(block_type))
		return nullptr;

	if (current_order >= pageblock_order) {
		unsigned int nr_added;
		del_page_from_free_list(page, zone, current_order, block_type);
		change_pageblock_range(page, current_order, start_type);
		nr_added = expand(zone, page, order, current_order, start_type);
		account_freepages(zone, nr_added, start_type);
		return page;
	}

	if (boost_watermark(zone) && (alloc_flags & ALLOCF_KSWAPD))
		zone_flag_set(zone, ZONE_BOOSTED_WATERMARK);

	if (!prep_move_freepages_block(zone, page, &start_pfn, &free_pages, &movable_pages))
		return nullptr;

	if (start_type == MIGRATE_MOVABLE)
		alike_pages = movable_pages;
	else if (block_type == MIGRATE_MOVABLE)
		alike_pages = pageblock_nr_pages - (free_pages + movable_pages);
	else
		alike_pages = 0;

	if (free_pages + alike_pages >= (1 << (pageblock_order - 1)) ||
	    page_group_by_mobility_disabled) {
		__move_freepages_block(zone, start_pfn, block_type, start_type);
		return __rmqueue_smallest(zone, order, start_type);
	}
	return nullptr;
}

static struct page *__rmqueue_claim(struct zone *zone, int order, int start_migratetype,
				    unsigned int alloc_flags)
{
	int min_order = order;
	bool claim_block;

	if (order < pageblock_order && (alloc_flags & ALLOCF_NOFRAGMENT))
		min_order = pageblock_order;

	for (int current_order = MAX_PAGE_ORDER; current_order >= min_order; --current_order) {
		struct free_area *area = &zone->free_area[current_order];
		int fallback_mt = find_suitable_fallback(area, current_order, start_migratetype,
							 false, &claim_block);
		if (fallback_mt == -1)
			continue;
		if (!claim_block)
			break;
		struct page *page = get_page_from_free_area(area, fallback_mt);
		page = try_to_steal_block(zone, page, current_order, order, start_migratetype,
					  alloc_flags);
		if (page)
			return page;
	}
	return nullptr;
}

static struct page *__rmqueue_steal(struct zone *zone, int order, int start_migratetype)
{
	bool claim_block;
	for (int current_order = order; current_order < NR_PAGE_ORDERS; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		int fallback_mt = find_suitable_fallback(area, current_order, start_migratetype,
							 false, &claim_block);
		if (fallback_mt == -1)
			continue;
		struct page *page = get_page_from_free_area(area, fallback_mt);
		page_del_and_expand(zone, page, order, current_order, fallback_mt);
		return page;
	}
	return nullptr;
}

enum rmqueue_mode {
	RMQUEUE_NORMAL,
	RMQUEUE_CMA,
	RMQUEUE_CLAIM,
	RMQUEUE_STEAL,
};

static struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype,
			      unsigned int alloc_flags, enum rmqueue_mode *mode)
{
	struct page *page;

	switch (*mode) {
	case RMQUEUE_NORMAL:
		page = __rmqueue_smallest(zone, order, migratetype);
		if (page)
			return page;
		fallthrough;
	case RMQUEUE_CMA:
		// No contiguous-memory areas exist on this system.
		fallthrough;
	case RMQUEUE_CLAIM:
		page = __rmqueue_claim(zone, order, migratetype, alloc_flags);
		if (page) {
			*mode = RMQUEUE_NORMAL;
			return page;
		}
		fallthrough;
	case RMQUEUE_STEAL:
		if (!(alloc_flags & ALLOCF_NOFRAGMENT)) {
			page = __rmqueue_steal(zone, order, migratetype);
			if (page) {
				*mode = RMQUEUE_STEAL;
				return page;
			}
		}
	}
	return nullptr;
}

// ---------------------------------------------------------------------------
// High-order atomic reserve

static void reserve_highatomic_pageblock(struct page *page, int order, struct zone *zone)
{
	unsigned long max_managed = zone_managed_pages(zone) / 100;
	if (max_managed < pageblock_nr_pages)
		return;
	max_managed = ALIGN(max_managed, pageblock_nr_pages);
	if (zone->nr_reserved_highatomic >= max_managed)
		return;

	ZoneLock guard(zone);
	if (zone->nr_reserved_highatomic >= max_managed)
		return;
	int mt = get_pageblock_migratetype(page);
	if (!migratetype_is_mergeable(mt))
		return;
	if (order < pageblock_order) {
		if (move_freepages_block(zone, page, mt, MIGRATE_HIGHATOMIC) == -1)
			return;
		zone->nr_reserved_highatomic += pageblock_nr_pages;
	} else {
		change_pageblock_range(page, order, MIGRATE_HIGHATOMIC);
		zone->nr_reserved_highatomic += 1UL << order;
	}
}

struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct zoneref *preferred_zoneref;
	int migratetype;
	enum zone_type highest_zoneidx;
	bool spread_dirty_pages;
};

static struct zoneref *first_zones_in_nodemask(struct zonelist *zl, enum zone_type high,
					       nodemask_t *nodes)
{
	struct zoneref *z = first_zones_zonelist(zl, high);
	while (z->zone && nodes && !node_isset(zone_to_nid(z->zone), nodes))
		z = next_zones_zonelist(z + 1, high);
	return z;
}

static inline struct zoneref *next_zone_in_nodemask(struct zoneref *z, enum zone_type high,
						    nodemask_t *nodes)
{
	z = next_zones_zonelist(z + 1, high);
	while (z->zone && nodes && !node_isset(zone_to_nid(z->zone), nodes))
		z = next_zones_zonelist(z + 1, high);
	return z;
}

#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodes)                         \
	for (z = first_zones_in_nodemask(zlist, highidx, nodes), zone = zonelist_zone(z); zone; \
	     z = next_zone_in_nodemask(z, highidx, nodes), zone = zonelist_zone(z))

/*
 * Gives a reserved pageblock back to ordinary use, so that a failing
 * request does not fail while the reserve holds free pages.
 */
static bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
{
	struct zoneref *z;
	struct zone *zone;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
		// One pageblock stays reserved unless the caller is desperate.
		if (!force && zone->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;

		ZoneLock guard(zone);
		for (int order = 0; order < NR_PAGE_ORDERS; order++) {
			struct free_area *area = &zone->free_area[order];
			struct page *page = get_page_from_free_area(area, MIGRATE_HIGHATOMIC);
			if (!page)
				continue;

			int mt = get_pageblock_migratetype(page);
			if (is_migrate_highatomic(mt)) {
				unsigned long size = kmax(pageblock_nr_pages, 1UL << order);
				size = kmin(size, zone->nr_reserved_highatomic);
				zone->nr_reserved_highatomic -= size;
			}

			int ret;
			if (order < pageblock_order) {
				ret = move_freepages_block(zone, page, mt, ac->migratetype);
			} else {
				move_to_free_list(page, zone, order, mt, ac->migratetype);
				change_pageblock_range(page, order, ac->migratetype);
				ret = 1;
			}
			MM_WARN_ON_ONCE(ret == -1);
			if (ret > 0)
				return true;
		}
	}
	return false;
}

// ---------------------------------------------------------------------------
// Page state checks

// Flags that must be clear on a page being freed: locked, writeback, lru,
// active, reserved, private, private_2, unevictable, mlocked and the
// multi-generation LRU generation bits.
static constexpr unsigned long free_check_flags =
	(1UL << PG_locked) | (1UL << PG_writeback) | (1UL << PG_lru) | (1UL << PG_active) |
	(1UL << PG_reserved) | (1UL << PG_private) | (1UL << PG_private_2) |
	(1UL << PG_unevictable) | (1UL << PG_mlocked) | (7UL << 27);
// Flags a page leaves behind when it is freed and must not carry when
// handed out: every page flag but hwpoison, and bits 25 to 29.
static constexpr unsigned long prep_check_flags =
	(((1UL << __NR_PAGEFLAGS) - 1) & ~(1UL << PG_hwpoison)) | (0x1fUL << 25);

#define TAIL_MAPPING ((void *)0xdead000000000400UL)

static inline bool page_has_type(const struct page *page)
{
	unsigned int tag = READ_ONCE(page->page_type) >> 24;
	return tag >= PGTY_buddy && tag < PGTY_mapcount_underflow;
}

static inline bool page_hwpoisoned(const struct page *page)
{
	return READ_ONCE(page->flags) & (1UL << PG_hwpoison);
}

extern "C" void bad_page(struct page *page, const char *reason)
{
	// A burst of 60 reports a minute; races only print one more or fewer.
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;

	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			goto out;
		}
		if (nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm,
		 page_to_pfn(page));
	pr_alert("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n",
		 page_ref_count(page), atomic_read(&page->_mapcount), page->mapping, page->index,
		 page_to_pfn(page));
	pr_alert("flags: %#lx\n", page->flags);
	pr_alert("page dumped because: %s\n", reason);
	dump_stack();
out:
	// The other bad fields stay for debugging; the page is never reused.
	if (PageBuddy(page))
		__ClearPageBuddy(page);
	if (add_taint)
		add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

static const char *page_bad_reason(const struct page *page, unsigned long flags)
{
	const char *reason = nullptr;
	if (unlikely(atomic_read(&page->_mapcount) != -1))
		reason = "nonzero mapcount";
	if (unlikely(page->mapping != nullptr))
		reason = "non-NULL mapping";
	if (unlikely(page_ref_count(page) != 0))
		reason = "nonzero _refcount";
	if (unlikely(page->flags & flags)) {
		if (flags == free_check_flags)
			reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
		else
			reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
	}
	if (unlikely(page->memcg_data))
		reason = "page still charged to cgroup";
	return reason;
}

static inline bool free_page_is_bad(struct page *page)
{
	const char *reason = page_bad_reason(page, free_check_flags);
	if (likely(!reason))
		return false;
	bad_page(page, reason);
	return true;
}

static bool check_new_page(struct page *page)
{
	const char *reason = page_bad_reason(page, prep_check_flags);
	if (likely(!reason))
		return false;
	// A poisoned page only loses its buddy mark; the memory-failure code owns it.
	if (page->flags & (1UL << PG_hwpoison)) {
		if (PageBuddy(page))
			__ClearPageBuddy(page);
		return true;
	}
	bad_page(page, reason);
	return true;
}

static bool check_new_pages(struct page *page, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++)
		if (unlikely(check_new_page(page + i)))
			return true;
	return false;
}

extern "C" int free_tail_page_prepare(struct page *head, struct page *page)
{
	struct folio *folio = (struct folio *)head;
	const char *reason = nullptr;

	switch (page - head) {
	case 1:
		if (unlikely(atomic_read(&folio->_entire_mapcount) != -1))
			reason = "nonzero entire_mapcount";
		else if (unlikely(atomic_read(&folio->_large_mapcount) != -1))
			reason = "nonzero large_mapcount";
		else if (unlikely(atomic_read(&folio->_nr_pages_mapped)))
			reason = "nonzero nr_pages_mapped";
		else if (unlikely(atomic_read(&folio->_pincount)))
			reason = "nonzero pincount";
		break;
	case 2:
		// The deferred-split list is not kept on this system.
		break;
	default:
		if (page->mapping != TAIL_MAPPING)
			reason = "corrupted mapping in tail page";
		break;
	}
	if (!reason && unlikely(!PageTail(page)))
		reason = "PageTail not set";
	if (!reason && unlikely(compound_head(page) != head))
		reason = "compound_head not consistent";
	if (reason)
		bad_page(page, reason);
	page->mapping = nullptr;
	clear_compound_head(page);
	return reason ? 1 : 0;
}

static bool free_pages_prepare(struct page *page, unsigned int order)
{
	bool compound = PageHead(page);
	int bad = 0;

	if (unlikely(page->flags & (1UL << PG_mlocked))) {
		long nr = 1L << order;
		page->flags &= ~(1UL << PG_mlocked);
		mod_zone_page_state(page_zone(page), NR_MLOCK, -nr);
	}

	// Poisoned pages never reach a free list.
	if (unlikely(page_hwpoisoned(page)) && !order)
		return false;

	if (order) {
		if (compound) {
			struct folio *folio = (struct folio *)page;
			folio->_flags_1 &= ~(0x3ffUL | (1UL << 16));
		}
		for (unsigned long i = 1; i < (1UL << order); i++) {
			if (compound)
				bad += free_tail_page_prepare(page, page + i);
			if (free_page_is_bad(page + i)) {
				bad++;
				continue;
			}
			page[i].flags &= ~prep_check_flags;
		}
	}
	if ((unsigned long)page->mapping & 3)
		page->mapping = nullptr;
	if (unlikely(page_has_type(page)))
		page->page_type = UINT32_MAX;

	if (free_page_is_bad(page))
		bad++;
	if (bad)
		return false;

	page->flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
	page->flags &= ~prep_check_flags;
	for (unsigned long i = 1; i < (1UL << order); i++)
		page[i].flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;

	if (init_on_free)
		memset(page_address(page), 0, PAGE_SIZE << order);
	return true;
}

// ---------------------------------------------------------------------------
// Freeing

extern "C" void split_large_buddy(struct zone *zone, struct page *page, unsigned long pfn,
				  int order, int fpi)
{
	unsigned long end = pfn + (1UL << order);
	if (order > pageblock_order)
		order = pageblock_order;
	for (;;) {
		int mt = get_pfnblock_migratetype(page, pfn);
		__free_one_page(page, pfn, zone, order, mt, fpi);
		pfn += 1UL << order;
		if (pfn == end)
			break;
		page = pfn_to_page(pfn);
	}
}

static void free_one_page(struct zone *zone, struct page *page, unsigned long pfn,
			  unsigned int order, int fpi_flags)
{
	ZoneLock guard(zone);
	split_large_buddy(zone, page, pfn, order, fpi_flags);
}

static void __free_pages_ok(struct page *page, unsigned int order, int fpi_flags)
{
	unsigned long pfn = page_to_pfn(page);
	struct zone *zone = page_zone(page);
	if (free_pages_prepare(page, order))
		free_one_page(zone, page, pfn, order, fpi_flags);
}

// Returns count pages of the cache to the buddy lists, list pindex first,
// coldest pages first.
extern "C" void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp,
				   int pindex)
{
	count = kmin(pcp->count, count);
	if (count <= 0)
		return;
	pindex = pindex - 1;

	ZoneLock guard(zone);
	while (count > 0) {
		struct list_head *list;
		do {
			if (++pindex > NR_PCP_LISTS - 1)
				pindex = 0;
			list = &pcp->lists[pindex];
		} while (list_empty(list));

		int order = pindex_to_order(pindex);
		int nr_pages = 1 << order;
		do {
			struct page *page = list_last_entry(list, struct page, lru);
			unsigned long pfn = page_to_pfn(page);
			int mt = get_pfnblock_migratetype(page, pfn);
			list_del_init(&page->lru);
			count -= nr_pages;
			pcp->count -= nr_pages;
			__free_one_page(page, pfn, zone, order, mt, FPI_NONE);
		} while (count > 0 && !list_empty(list));
	}
}

static int nr_pcp_free(struct per_cpu_pages *pcp, int batch, int high, bool free_high)
{
	if (unlikely(free_high))
		return kmin(pcp->count, batch << 5);
	if (unlikely(high < batch))
		return 1;
	return clamp((int)pcp->free_count, batch, high - batch);
}

static int nr_pcp_high(struct per_cpu_pages *pcp, struct zone *zone, int batch, bool free_high)
{
	int high_min = READ_ONCE(pcp->high_min), high_max = READ_ONCE(pcp->high_max);
	int high = clamp(pcp->high, high_min, high_max);
	pcp->high = high;
	if (unlikely(!high))
		return 0;
	if (unlikely(free_high)) {
		pcp->high = kmax(high - (batch << 5), high_min);
		return 0;
	}
	if (zone_flag_test(zone, ZONE_RECLAIM_ACTIVE)) {
		int free_count = kmax((int)pcp->free_count, batch);
		pcp->high = kmax(high - free_count, high_min);
		return kmin(batch << 2, pcp->high);
	}
	if (high_min == high_max)
		return high;
	if (zone_flag_test(zone, ZONE_BELOW_HIGH)) {
		int free_count = kmax((int)pcp->free_count, batch);
		pcp->high = kmax(high - free_count, high_min);
		return kmax(pcp->count, high_min);
	}
	if (pcp->count >= high) {
		int need_high = pcp->free_count + batch;
		if (high < need_high)
			pcp->high = clamp(need_high, high_min, high_max);
	}
	return high;
}

extern "C" void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp,
				       struct page *page, int migratetype, unsigned int order)
{
	bool free_high = false;

	pcp->alloc_factor >>= 1;
	int pindex = order_to_pindex(migratetype, order);
	list_add(&page->lru, &pcp->lists[pindex]);
	pcp->count += 1 << order;

	int batch = READ_ONCE(pcp->batch);
	// A stream of high-order frees (a process exiting, a large buffer
	// released) trims whole batches at once.
	if (order && order <= PAGE_ALLOC_COSTLY_ORDER) {
		free_high = (pcp->free_count >= batch && (pcp->flags & PCPFL_HIGH_ORDER_FREED) &&
			     (!(pcp->flags & PCPFL_HIGH_BATCH_OK) || pcp->count >= batch));
		pcp->flags |= PCPFL_HIGH_ORDER_FREED;
	} else if (pcp->flags & PCPFL_HIGH_ORDER_FREED) {
		pcp->flags &= ~PCPFL_HIGH_ORDER_FREED;
	}
	if (pcp->free_count < (batch << 5))
		pcp->free_count += (1 << order);
	int high = nr_pcp_high(pcp, zone, batch, free_high);
	if (pcp->count >= high) {
		free_pcppages_bulk(zone, nr_pcp_free(pcp, batch, high, free_high), pcp, pindex);
		if (zone_flag_test(zone, ZONE_BELOW_HIGH) &&
		    (long)zone_page_state(zone, NR_FREE_PAGES) - (long)zone->nr_free_highatomic >
			    (long)(high_wmark_pages(zone) + zone->lowmem_reserve[ZONE_MOVABLE]))
			zone_flag_clear(zone, ZONE_BELOW_HIGH);
	}
}

extern "C" void free_unref_page(struct page *page, unsigned int order)
{
	unsigned long pfn = page_to_pfn(page);

	if (!pcp_allowed_order(order)) {
		__free_pages_ok(page, order, FPI_NONE);
		return;
	}
	if (!free_pages_prepare(page, order))
		return;

	struct zone *zone = page_zone(page);
	int migratetype = get_pfnblock_migratetype(page, pfn);
	if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
		if (unlikely(is_migrate_isolate(migratetype))) {
			free_one_page(zone, page, pfn, order, FPI_NONE);
			return;
		}
		migratetype = MIGRATE_MOVABLE;
	}

	// The owning CPU only try-locks: a nested free from an interrupt that
	// arrives while the cache is held goes to the buddy lists instead.
	preempt_disable();
	struct per_cpu_pages *pcp = zone_pcp(zone, this_cpu());
	if (spin_trylock(&pcp->lock)) {
		free_unref_page_commit(zone, pcp, page, migratetype, order);
		spin_unlock(&pcp->lock);
	} else {
		free_one_page(zone, page, pfn, order, FPI_NONE);
	}
	preempt_enable();
}

extern "C" void __free_pages(struct page *page, unsigned int order)
{
	bool head = PageHead(page);
	if (page_ref_dec_and_test(page)) {
		free_unref_page(page, order);
	} else if (!head) {
		// Someone else holds the first page: free the rest in halves.
		while (order-- > 0)
			free_unref_page(page + (1 << order), order);
	}
}

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page((void *)addr), order);
}

extern "C" void put_page(struct page *page)
{
	struct page *head = compound_head(page);
	if (page_ref_dec_and_test(head))
		free_unref_page(head, compound_order(head));
}

extern "C" void folio_put(struct folio *folio)
{
	put_page(&folio->page);
}

// Contexts of memory entering the allocator (boot or hot-add).
static constexpr int meminit_hotplug = 1;

// Boot memory (the descriptors were initialised as reserved pages by the
// memory-map set-up) and hot-added memory enter the allocator here.
extern "C" void __free_pages_core(struct page *page, unsigned int order, int context)
{
	unsigned int nr_pages = 1 << order;
	if (context == meminit_hotplug) {
		for (unsigned int loop = 0; loop < nr_pages; loop++) {
			struct page *p = page + loop;
			if (page_has_type(p))
				p->page_type = UINT32_MAX;
			set_page_count(p, 0);
		}
		adjust_managed_page_count(page, nr_pages);
	} else {
		for (unsigned int loop = 0; loop < nr_pages; loop++) {
			struct page *p = page + loop;
			__ClearPageReserved(p);
			set_page_count(p, 0);
		}
		atomic_long_add(nr_pages, &page_zone(page)->managed_pages);
	}
	// Fresh memory bypasses the per-CPU caches and is handed out last.
	__free_pages_ok(page, order, FPI_TAIL);
}

extern "C" void adjust_managed_page_count(struct page *page, long count)
{
	atomic_long_add(count, &page_zone(page)->managed_pages);
	totalram_pages_add(count);
}

extern "C" void free_reserved_page(struct page *page)
{
	__ClearPageReserved(page);
	init_page_count(page);
	__free_page(page);
	adjust_managed_page_count(page, 1);
}

extern "C" unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;
	unsigned long pos = PAGE_ALIGN((unsigned long)start);
	unsigned long stop = (unsigned long)end & PAGE_MASK;
	for (; pos < stop; pos += PAGE_SIZE, pages++) {
		struct page *page = virt_to_page((void *)pos);
		// Through the direct map: the range may be a mapping of the kernel
		// image that is already read-only.
		if ((unsigned int)poison <= 0xff)
			memset(page_address(page), poison, PAGE_SIZE);
		free_reserved_page(page);
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, pages << (PAGE_SHIFT - 10));
	return pages;
}

// ---------------------------------------------------------------------------
// Allocation: preparing pages

static void prep_compound_tail(struct page *head, int tail_idx)
{
	struct page *p = head + tail_idx;
	p->mapping = TAIL_MAPPING;
	set_compound_head(p, head);
	set_page_private(p, 0);
}

void prep_compound_page(struct page *page, unsigned int order)
{
	if (MM_WARN_ON_ONCE(!order))
		return;
	int nr_pages = 1 << order;
	__SetPageHead(page);
	for (int i = 1; i < nr_pages; i++)
		prep_compound_tail(page, i);
	// The folio fields overlay the second page: written after its tail set-up.
	struct folio *folio = (struct folio *)page;
	folio->_flags_1 = (folio->_flags_1 & ~0xffUL) | order;
	folio->_folio_nr_pages = nr_pages;
	atomic_set(&folio->_large_mapcount, -1);
	atomic_set(&folio->_entire_mapcount, -1);
	atomic_set(&folio->_nr_pages_mapped, 0);
	atomic_set(&folio->_pincount, 0);
}

extern "C" void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	set_page_private(page, 0);
	set_page_refcounted(page);
	// Zeroing is done here, after the locks are dropped.
	if (!init_on_free && (init_on_alloc || (gfp_flags & __GFP_ZERO)))
		memset(page_address(page), 0, PAGE_SIZE << order);
}

#define PAGE_PFMEMALLOC_MARK 2UL

static void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
			  unsigned int alloc_flags)
{
	post_alloc_hook(page, order, gfp_flags);
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);
	// Emergency pages are marked so that their users keep them for emergencies.
	page->lru.next = (struct list_head *)(alloc_flags & ALLOCF_NO_WATERMARKS ?
						      PAGE_PFMEMALLOC_MARK : 0UL);
}

// ---------------------------------------------------------------------------
// Allocation: taking pages

static int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count,
			struct list_head *list, int migratetype, unsigned int alloc_flags)
{
	enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
	int i;

	ZoneLock guard(zone);
	for (i = 0; i < (int)count; ++i) {
		struct page *page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
		if (unlikely(page == nullptr))
			break;
		// Tail insertion keeps the pages of one split in ascending order.
		list_add_tail(&page->lru, list);
	}
	return i;
}

static int nr_pcp_alloc(struct per_cpu_pages *pcp, struct zone *zone, int order)
{
	int high_max = READ_ONCE(pcp->high_max), high_min = READ_ONCE(pcp->high_min);
	int high = pcp->high = clamp(pcp->high, high_min, high_max);
	int base_batch = READ_ONCE(pcp->batch);

	if (unlikely(high < base_batch))
		return 1;

	int batch = order ? base_batch : (base_batch << pcp->alloc_factor);

	// A cache that keeps refilling while memory is plentiful grows.
	if (high_min != high_max && !zone_flag_test(zone, ZONE_BELOW_HIGH))
		high = pcp->high = kmin(high + batch, high_max);

	if (!order) {
		int max_nr_alloc = kmax(high - pcp->count - base_batch, base_batch);
		if (batch <= max_nr_alloc && pcp->alloc_factor < 5)
			pcp->alloc_factor++;
		batch = kmin(batch, max_nr_alloc);
	}
	if (batch > 1)
		batch = kmax(batch >> order, 2);
	return batch;
}

static struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype,
				      unsigned int alloc_flags, struct per_cpu_pages *pcp,
				      struct list_head *list)
{
	struct page *page;
	do {
		if (list_empty(list)) {
			int batch = nr_pcp_alloc(pcp, zone, order);
			int alloced = rmqueue_bulk(zone, order, batch, list, migratetype, alloc_flags);
			pcp->count += alloced << order;
			if (unlikely(list_empty(list)))
				return nullptr;
		}
		page = list_first_entry(list, struct page, lru);
		list_del_init(&page->lru);
		pcp->count -= 1 << order;
	} while (check_new_pages(page, order));
	return page;
}

static struct page *rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype,
				    unsigned int alloc_flags)
{
	struct page *page = nullptr;
	preempt_disable();
	struct per_cpu_pages *pcp = zone_pcp(zone, this_cpu());
	// Contention means an interrupt re-entered the allocator or a drain
	// runs: the buddy path serves this request.
	if (spin_trylock(&pcp->lock)) {
		pcp->free_count >>= 1;
		struct list_head *list = &pcp->lists[order_to_pindex(migratetype, order)];
		page = __rmqueue_pcplist(zone, order, migratetype, alloc_flags, pcp, list);
		spin_unlock(&pcp->lock);
	}
	preempt_enable();
	return page;
}

static struct page *rmqueue_buddy(struct zone *zone, unsigned int order,
				  unsigned int alloc_flags, int migratetype)
{
	struct page *page;

	do {
		ZoneLock guard(zone);
		page = nullptr;
		if (alloc_flags & ALLOCF_HIGHATOMIC)
			page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
		if (!page) {
			enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
			page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
			// The reserve is the last resort of requests that may not sleep.
			if (!page && (alloc_flags & (ALLOCF_OOM | ALLOCF_NON_BLOCK)))
				page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
			if (!page)
				return nullptr;
		}
	} while (check_new_pages(page, order));
	return page;
}

static inline int numa_node_id(void)
{
	return cpu_to_node(smp_processor_id());
}

static void count_numa_events(struct zone *zone, enum numa_stat_item item, long nr)
{
	struct per_cpu_zonestat *pzstats = READ_ONCE(zone->per_cpu_zonestats);
	if (pzstats) {
		unsigned long flags;
		local_irq_save(flags);
		per_cpu_ptr(pzstats, smp_processor_id())->vm_numa_event[item] += nr;
		local_irq_restore(flags);
		return;
	}
	// Before the per-CPU statistics exist the events go straight to the totals.
	atomic_long_add(nr, &zone->vm_numa_event[item]);
	atomic_long_add(nr, &vm_numa_event[item]);
}

static void zone_statistics(struct zone *preferred_zone, struct zone *z, long nr)
{
	if (zone_to_nid(z) != zone_to_nid(preferred_zone)) {
		count_numa_events(z, NUMA_MISS, nr);
		count_numa_events(preferred_zone, NUMA_FOREIGN, nr);
	} else {
		count_numa_events(z, NUMA_HIT, nr);
	}
	count_numa_events(z, zone_to_nid(z) == numa_node_id() ? NUMA_LOCAL : NUMA_OTHER, nr);
}

static struct page *rmqueue(struct zone *preferred_zone, struct zone *zone, unsigned int order,
			    gfp_t gfp_flags, unsigned int alloc_flags, int migratetype)
{
	struct page *page = nullptr;

	if (likely(pcp_allowed_order(order)))
		page = rmqueue_pcplist(zone, order, migratetype, alloc_flags);
	if (!page)
		page = rmqueue_buddy(zone, order, alloc_flags, migratetype);
	if (page)
		zone_statistics(preferred_zone, zone, 1);

	// A boosted watermark wakes the background reclaimer once; it is not
	// built yet, so only the flag is consumed here.
	if ((alloc_flags & ALLOCF_KSWAPD) && zone_flag_test(zone, ZONE_BOOSTED_WATERMARK))
		zone_flag_clear(zone, ZONE_BOOSTED_WATERMARK);
	return page;
}

// ---------------------------------------------------------------------------
// Watermark tests

extern "C" bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
				    int highest_zoneidx, unsigned int alloc_flags, long free_pages)
{
	long min = mark;

	free_pages -= (1 << order) - 1;
	if (likely(!(alloc_flags & ALLOCF_RESERVES)))
		free_pages -= z->nr_free_highatomic;
	if (alloc_flags & ALLOCF_RESERVES) {
		if (alloc_flags & ALLOCF_MIN_RESERVE) {
			min -= min / 2;
			if (alloc_flags & ALLOCF_NON_BLOCK)
				min -= min / 4;
		}
		if (alloc_flags & ALLOCF_OOM)
			min -= min / 2;
	}

	if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
		return false;
	if (!order)
		return true;

	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		struct free_area *area = &z->free_area[o];
		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!list_empty(&area->free_list[mt]))
				return true;
		if ((alloc_flags & (ALLOCF_HIGHATOMIC | ALLOCF_OOM)) &&
		    !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
			return true;
	}
	return false;
}

extern "C" bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
				  int highest_zoneidx, unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
				   zone_page_state(z, NR_FREE_PAGES));
}

extern "C" bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
				       int highest_zoneidx)
{
	long free_pages = zone_page_state(z, NR_FREE_PAGES);
	if (z->percpu_drift_mark && free_pages < (long)z->percpu_drift_mark)
		free_pages = zone_page_state_snapshot(z, NR_FREE_PAGES);
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

static bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
				int highest_zoneidx, unsigned int alloc_flags, gfp_t gfp_mask)
{
	long free_pages = zone_page_state(z, NR_FREE_PAGES);

	// Order 0 needs no walk of the free areas.
	if (!order) {
		long usable_free = free_pages;
		long reserved = 0;
		if (likely(!(alloc_flags & ALLOCF_RESERVES)))
			reserved = z->nr_free_highatomic;
		usable_free -= kmin(usable_free, reserved);
		if (usable_free > (long)mark + z->lowmem_reserve[highest_zoneidx])
			return true;
	}
	if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
		return true;
	// A boost must not starve high-priority atomic requests.
	if (unlikely(!order && (alloc_flags & ALLOCF_MIN_RESERVE) && z->watermark_boost &&
		     ((alloc_flags & ALLOCF_WMARK_MASK) == ALLOCF_WMARK_MIN))) {
		mark = z->_watermark[WMARK_MIN];
		return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
					   free_pages);
	}
	return false;
}

// Lazily accepted memory is not handed over on this platform yet; the list
// stays empty and nothing is ever waiting to be accepted.
static bool cond_accept_memory(struct zone *zone, unsigned int order)
{
	(void)zone;
	(void)order;
	return false;
}

static struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
					   const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	bool no_fallback;

retry:
	no_fallback = alloc_flags & ALLOCF_NOFRAGMENT;
	z = ac->preferred_zoneref;
	for (zone = zonelist_zone(z); zone; z = next_zone_in_nodemask(z, ac->highest_zoneidx,
								      ac->nodemask),
	    zone = zonelist_zone(z)) {
		struct page *page;
		unsigned long mark;

		// Cpusets and the dirty-limit spreading are not built yet: every
		// zone is allowed and every node is within its dirty limit.

		// Fragmenting fallbacks are avoided on the local node only.
		if (no_fallback && nr_online_nodes > 1 && zone != ac->preferred_zoneref->zone &&
		    zone_to_nid(zone) != zone_to_nid(ac->preferred_zoneref->zone)) {
			alloc_flags &= ~ALLOCF_NOFRAGMENT;
			goto retry;
		}

		cond_accept_memory(zone, order);

		// The first request that finds the zone below its high mark tells
		// the per-CPU free path to trim.
		if (!zone_flag_test(zone, ZONE_BELOW_HIGH)) {
			mark = high_wmark_pages(zone);
			if (zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags,
						gfp_mask))
				goto try_this_zone;
			zone_flag_set(zone, ZONE_BELOW_HIGH);
		}

		mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & ALLOCF_WMARK_MASK));
		if (!zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags,
					 gfp_mask)) {
			if (cond_accept_memory(zone, order))
				goto try_this_zone;
			// Part of the memory map may still wait for late boot.
			if (deferred_pages_enabled() && deferred_grow_zone(zone, order))
				goto try_this_zone;
			if (alloc_flags & ALLOCF_NO_WATERMARKS)
				goto try_this_zone;
			// Node reclaim is off: the zone is skipped.
			continue;
		}

try_this_zone:
		page = rmqueue(ac->preferred_zoneref->zone, zone, order, gfp_mask, alloc_flags,
			       ac->migratetype);
		if (page) {
			prep_new_page(page, order, gfp_mask, alloc_flags);
			if (unlikely(alloc_flags & ALLOCF_HIGHATOMIC))
				reserve_highatomic_pageblock(page, order, zone);
			return page;
		}
		if (cond_accept_memory(zone, order))
			goto try_this_zone;
		if (deferred_pages_enabled() && deferred_grow_zone(zone, order))
			goto try_this_zone;
	}

	if (no_fallback) {
		alloc_flags &= ~ALLOCF_NOFRAGMENT;
		goto retry;
	}
	return nullptr;
}

// ---------------------------------------------------------------------------
// Request flags

static gfp_t current_gfp_context(gfp_t flags)
{
	unsigned int pflags = READ_ONCE(current->flags);
	if (unlikely(pflags & (task_memalloc_noio | task_memalloc_nofs | task_memalloc_pin))) {
		if (pflags & task_memalloc_noio)
			flags &= ~(__GFP_IO | __GFP_FS);
		else if (pflags & task_memalloc_nofs)
			flags &= ~__GFP_FS;
		if (pflags & task_memalloc_pin)
			flags &= ~__GFP_MOVABLE;
	}
	return flags;
}

static unsigned int alloc_flags_nofragment(struct zone *zone, gfp_t gfp_mask)
{
	unsigned int alloc_flags = gfp_mask & __GFP_KSWAPD_RECLAIM;
	if (!zone || zone_idx(zone) != ZONE_NORMAL)
		return alloc_flags;
	if (nr_online_nodes <= 1 || populated_zone(&zone->zone_pgdat->node_zones[ZONE_DMA32]))
		alloc_flags |= ALLOCF_NOFRAGMENT;
	return alloc_flags;
}

static inline bool task_is_realtime(const struct task_struct *p)
{
	return p->prio <= 99;
}

extern "C" unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order)
{
	unsigned int alloc_flags = ALLOCF_WMARK_MIN | ALLOCF_CPUSET;
	alloc_flags |= (gfp_mask & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM));

	if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
		if (!(gfp_mask & __GFP_NOMEMALLOC)) {
			alloc_flags |= ALLOCF_NON_BLOCK;
			if (order > 0)
				alloc_flags |= ALLOCF_HIGHATOMIC;
		}
		// An atomic high-priority request ignores the cpuset.
		if (alloc_flags & ALLOCF_MIN_RESERVE)
			alloc_flags &= ~ALLOCF_CPUSET;
	} else if (alloc_in_task() && task_is_realtime(current)) {
		alloc_flags |= ALLOCF_MIN_RESERVE;
	}
	return alloc_flags;
}

extern "C" int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return ALLOCF_NO_WATERMARKS;
	bool memalloc = READ_ONCE(current->flags) & task_memalloc;
	if (alloc_in_serving_softirq() && memalloc)
		return ALLOCF_NO_WATERMARKS;
	if (!alloc_in_task())
		return 0;
	if (memalloc)
		return ALLOCF_NO_WATERMARKS;
	// OOM victims (ALLOCF_OOM) are recognised once the OOM killer exists.
	return 0;
}

extern "C" bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return !!__gfp_pfmemalloc_flags(gfp_mask);
}

// ---------------------------------------------------------------------------
// Slow path

static DEFINE_RATELIMIT_STATE(nopage_rs, 10 * HZ, 1);

extern "C" void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	if ((gfp_mask & __GFP_NOWARN) || !__ratelimit(&nopage_rs) ||
	    ((gfp_mask & __GFP_DMA) && !has_managed_dma()))
		return;

	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	if (nodemask)
		pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current->comm, &vaf, gfp_mask,
			&gfp_mask, MAX_NUMNODES, nodemask->bits);
	else
		pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=(null)", current->comm, &vaf, gfp_mask,
			&gfp_mask);
	va_end(args);
	// Cpusets would add their view of the allowed nodes here.
	pr_cont("\n");
	dump_stack();
	// The memory state report (show_mem) follows once it is built.
}

// The background reclaimers are not built yet; this is where every node of
// the request's zonelist would be woken once.
static void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac)
{
	(void)order;
	(void)gfp_mask;
	(void)ac;
}

enum compact_priority {
	COMPACT_PRIO_SYNC_FULL,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC
};

enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE,
	COMPACT_SKIPPED,
	COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE,
	COMPACT_COMPLETE,
	COMPACT_PARTIAL_SKIPPED,
	COMPACT_CONTENDED,
	COMPACT_SUCCESS,
};

// Direct compaction hooks in here (try_to_compact_pages); until it exists
// there is never enough to compact.
static struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
						 unsigned int alloc_flags,
						 const struct alloc_context *ac,
						 enum compact_priority prio,
						 enum compact_result *compact_result)
{
	(void)gfp_mask;
	(void)alloc_flags;
	(void)ac;
	(void)prio;
	if (!order)
		return nullptr;
	*compact_result = COMPACT_SKIPPED;
	return nullptr;
}

static bool should_compact_retry(const struct alloc_context *ac, int order, int alloc_flags,
				 enum compact_result compact_result,
				 enum compact_priority *compact_priority, int *compaction_retries)
{
	(void)ac;
	(void)alloc_flags;
	if (!order || fatal_signal_pending(current))
		return false;
	// Whether reclaim could make compaction possible is compaction's to say.
	if (compact_result == COMPACT_SKIPPED)
		return false;
	if (compact_result == COMPACT_SUCCESS) {
		int max_retries = order > PAGE_ALLOC_COSTLY_ORDER ? 4 : 16;
		if (++(*compaction_retries) <= max_retries)
			return true;
	}
	int min_priority = order > PAGE_ALLOC_COSTLY_ORDER ? MIN_COMPACT_COSTLY_PRIORITY :
							      MIN_COMPACT_PRIORITY;
	if (*compact_priority > min_priority) {
		*compact_priority = (enum compact_priority)(*compact_priority - 1);
		*compaction_retries = 0;
		return true;
	}
	return false;
}

/*
 * Direct reclaim (try_to_free_pages) hooks in here. Without a reclaimer
 * nothing is reclaimed, but the second half of the step still runs: pages
 * parked on other CPUs' caches and in the high-atomic reserve are given
 * back once, so a request does not fail while they hold free memory.
 */
static struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
						 unsigned int alloc_flags,
						 const struct alloc_context *ac,
						 unsigned long *did_some_progress)
{
	struct page *page;
	bool drained = false;

	might_resched();
	*did_some_progress = 0;
	might_resched();
retry:
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (!page && !drained) {
		unreserve_highatomic_pageblock(ac, false);
		__drain_all_pages(nullptr, false);
		drained = true;
		goto retry;
	}
	return page;
}

static bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order,
				 const struct alloc_context *ac, int alloc_flags,
				 bool did_some_progress, int *no_progress_loops)
{
	struct zone *zone;
	struct zoneref *z;
	bool ret = false;

	(void)gfp_mask;
	// Costly orders always count as no progress.
	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;

	if (*no_progress_loops > 16)
		goto out;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx,
					ac->nodemask) {
		// Reclaimable pages count once the reclaimer can free them.
		unsigned long available = zone_page_state_snapshot(zone, NR_FREE_PAGES);
		if (__zone_watermark_ok(zone, order, min_wmark_pages(zone), ac->highest_zoneidx,
					alloc_flags, available)) {
			ret = true;
			break;
		}
	}
	might_resched();
out:
	if (!ret)
		return unreserve_highatomic_pageblock(ac, true);
	return ret;
}

// The OOM killer hooks in here; without it no progress is possible, except
// that a request that must not fail is allowed all reserves.
static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order,
					  const struct alloc_context *ac,
					  unsigned long *did_some_progress)
{
	static DEFINE_MUTEX(oom_lock);
	struct page *page;

	*did_some_progress = 0;
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		might_resched();
		return nullptr;
	}

	page = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				      ALLOCF_WMARK_HIGH | ALLOCF_CPUSET, ac);
	if (page)
		goto out;

	if (order > PAGE_ALLOC_COSTLY_ORDER || (gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE)) ||
	    ac->highest_zoneidx < ZONE_NORMAL ||
	    (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS))
		goto out;

	if (gfp_mask & __GFP_NOFAIL) {
		static bool warned;
		if (!(gfp_mask & __GFP_NOWARN) && !warned) {
			warned = true;
			pr_warn("WARNING: at %s:%d: __GFP_NOFAIL request left without progress\n",
				__FILE__, __LINE__);
			dump_stack();
		}
		*did_some_progress = 1;
		page = get_page_from_freelist(gfp_mask, order, ALLOCF_NO_WATERMARKS | ALLOCF_CPUSET,
					      ac);
		if (!page)
			page = get_page_from_freelist(gfp_mask, order, ALLOCF_NO_WATERMARKS, ac);
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

// Zonelist rebuilds are published through a sequence count; the slow path
// restarts its decisions when one happened meanwhile.
static unsigned int zonelist_update_seq;
static DEFINE_SPINLOCK(zonelist_update_lock);

static unsigned int zonelist_iter_begin(void)
{
	unsigned int seq;
	while ((seq = __atomic_load_n(&zonelist_update_seq, __ATOMIC_ACQUIRE)) & 1)
		cpu_relax();
	return seq;
}

static bool check_retry_zonelist(unsigned int seq)
{
	return __atomic_load_n(&zonelist_update_seq, __ATOMIC_ACQUIRE) != seq;
}

static struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
					   struct alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	bool can_compact = gfp_compaction_allowed(gfp_mask);
	bool nofail = gfp_mask & __GFP_NOFAIL;
	const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = nullptr;
	unsigned int alloc_flags;
	unsigned long did_some_progress;
	enum compact_priority compact_priority;
	enum compact_result compact_result;
	int compaction_retries;
	int no_progress_loops;
	unsigned int zonelist_iter_cookie;
	int reserve_flags;

	if (unlikely(nofail)) {
		// Requests that must not fail should be small and able to sleep.
		MM_WARN_ON_ONCE(order > 1);
		MM_WARN_ON_ONCE(!can_direct_reclaim);
		MM_WARN_ON_ONCE(current->flags & task_memalloc);
	}

restart:
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_result = COMPACT_SKIPPED;
	compact_priority = DEF_COMPACT_PRIORITY;
	did_some_progress = 0;
	zonelist_iter_cookie = zonelist_iter_begin();

	alloc_flags = gfp_to_alloc_flags(gfp_mask, order);

	ac->preferred_zoneref =
		first_zones_in_nodemask(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone)
		goto nopage;

	if (alloc_flags & ALLOCF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	// The min watermark with the reserve discounts the request is entitled to.
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	if (can_direct_reclaim && can_compact &&
	    (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac,
						    INIT_COMPACT_PRIORITY, &compact_result);
		if (page)
			goto got_pg;
		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
			compact_priority = INIT_COMPACT_PRIORITY;
		}
	}

retry:
	if (check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	if (alloc_flags & ALLOCF_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = reserve_flags | (alloc_flags & ALLOCF_KSWAPD);

	// Reserves and cpuset-free requests may use any node.
	if (!(alloc_flags & ALLOCF_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref =
			first_zones_in_nodemask(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	}

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	if (!can_direct_reclaim)
		goto nopage;
	// A task that is itself reclaiming must not recurse.
	if (current->flags & task_memalloc)
		goto nopage;

	page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		goto got_pg;

	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority,
					    &compact_result);
	if (page)
		goto got_pg;

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	// Costly orders are not worth an OOM kill or endless retries.
	if (costly_order && (!can_compact || !(gfp_mask & __GFP_RETRY_MAYFAIL)))
		goto nopage;

	if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress > 0,
				 &no_progress_loops))
		goto retry;

	if (did_some_progress > 0 && can_compact &&
	    should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority,
				 &compaction_retries))
		goto retry;

	if (check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (page)
		goto got_pg;

	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if (check_retry_zonelist(zonelist_iter_cookie))
		goto restart;

	if (nofail) {
		// Without direct reclaim the request fails anyway.
		if (MM_WARN_ON_ONCE(!can_direct_reclaim))
			goto fail;
		page = get_page_from_freelist(gfp_mask, order, ALLOCF_MIN_RESERVE | ALLOCF_CPUSET,
					      ac);
		if (page)
			goto got_pg;
		page = get_page_from_freelist(gfp_mask, order, ALLOCF_MIN_RESERVE, ac);
		if (page)
			goto got_pg;
		might_resched();
		goto retry;
	}
fail:
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return page;
}

// ---------------------------------------------------------------------------
// Entry points

static bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid,
				nodemask_t *nodemask, struct alloc_context *ac,
				gfp_t *alloc_gfp, unsigned int *alloc_flags)
{
	(void)order;
	(void)alloc_gfp;
	(void)alloc_flags;
	ac->highest_zoneidx = gfp_zone(gfp_mask);
	ac->zonelist = node_zonelist(preferred_nid, gfp_mask);
	ac->nodemask = nodemask;
	ac->migratetype = gfp_migratetype(gfp_mask);
	// Cpusets are not built: neither the hardwall rule nor the task's
	// allowed nodes apply.
	if (gfpflags_allow_blocking(gfp_mask))
		might_resched();
	ac->spread_dirty_pages = gfp_mask & __GFP_WRITE;
	ac->preferred_zoneref =
		first_zones_in_nodemask(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	return true;
}

static int resolve_preferred_nid(int nid)
{
	if (nid == NUMA_NO_NODE)
		nid = numa_node_id();
	if (!numa_valid_node(nid) || !node_online(nid))
		nid = first_online_node_id();
	return nid;
}

extern "C" struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
					     nodemask_t *nodemask)
{
	struct page *page;
	unsigned int alloc_flags = ALLOCF_WMARK_LOW;
	gfp_t alloc_gfp;
	struct alloc_context ac = {};

	if (order > MAX_PAGE_ORDER) {
		static bool warned;
		if (!(gfp & __GFP_NOWARN) && !warned) {
			warned = true;
			pr_warn("WARNING: at %s:%d: order > MAX_PAGE_ORDER\n", __FILE__, __LINE__);
			dump_stack();
		}
		return nullptr;
	}

	gfp &= gfp_allowed_mask;
	gfp = current_gfp_context(gfp);
	alloc_gfp = gfp;
	preferred_nid = resolve_preferred_nid(preferred_nid);
	if (!prepare_alloc_pages(gfp, order, preferred_nid, nodemask, &ac, &alloc_gfp,
				 &alloc_flags))
		return nullptr;

	alloc_flags |= alloc_flags_nofragment(zonelist_zone(ac.preferred_zoneref), gfp);

	page = nullptr;
	if (ac.preferred_zoneref->zone)
		page = get_page_from_freelist(alloc_gfp, order, alloc_flags, &ac);
	if (likely(page))
		return page;

	alloc_gfp = gfp;
	ac.nodemask = nodemask;
	ac.spread_dirty_pages = false;
	return __alloc_pages_slowpath(alloc_gfp, order, &ac);
}

#define PG_large_rmappable 9

extern "C" struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
					      nodemask_t *nodemask)
{
	struct page *page = __alloc_pages_noprof(gfp | __GFP_COMP, order, preferred_nid, nodemask);
	struct folio *folio = (struct folio *)page;
	if (folio && order > 0)
		folio->_flags_1 |= 1UL << PG_large_rmappable;
	return folio;
}

extern "C" struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order)
{
	return __alloc_pages_noprof(gfp, order, numa_node_id(), nullptr);
}

extern "C" struct folio *folio_alloc_noprof(gfp_t gfp, unsigned int order)
{
	return __folio_alloc_noprof(gfp, order, numa_node_id(), nullptr);
}

extern "C" unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = alloc_pages_noprof(gfp_mask & ~__GFP_HIGHMEM, order);
	return page ? (unsigned long)page_address(page) : 0;
}

extern "C" unsigned long get_zeroed_page_noprof(gfp_t gfp_mask)
{
	return get_free_pages_noprof(gfp_mask | __GFP_ZERO, 0);
}

extern "C" void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_refcounted(page + i);
}

// ---------------------------------------------------------------------------
// Exact-size allocation

// Keeps the first pages of the block and gives the surplus back at once,
// to the tail of the free lists.
static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (!addr)
		return nullptr;
	struct page *page = virt_to_page((void *)addr);
	unsigned long nr = PAGE_ALIGN(size) >> PAGE_SHIFT;
	for (unsigned long i = 1; i < nr; i++)
		set_page_refcounted(page + i);
	for (unsigned long i = nr; i < (1UL << order); i++)
		__free_pages_ok(page + i, 0, FPI_TAIL);
	return (void *)addr;
}

static gfp_t exact_gfp(gfp_t gfp_mask)
{
	static bool warned;
	if ((gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)) && !warned) {
		warned = true;
		pr_warn("WARNING: at %s:%d: gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)\n", __FILE__,
			__LINE__);
		dump_stack();
	}
	return gfp_mask & ~(__GFP_COMP | __GFP_HIGHMEM);
}

extern "C" void *alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	gfp_mask = exact_gfp(gfp_mask);
	return make_alloc_exact(get_free_pages_noprof(gfp_mask, order), order, size);
}

extern "C" void *alloc_pages_exact_nid_noprof(int nid, size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	gfp_mask = exact_gfp(gfp_mask);
	if (nid == NUMA_NO_NODE)
		nid = numa_node_id();
	if ((gfp_mask & (__GFP_THISNODE | __GFP_NOWARN)) == (__GFP_THISNODE | __GFP_NOWARN) &&
	    !(numa_valid_node(nid) && node_online(nid))) {
		pr_warn("%pGg allocation from offline node %d\n", &gfp_mask, nid);
		dump_stack();
	}
	struct page *p = __alloc_pages_noprof(gfp_mask, order, nid, nullptr);
	if (!p)
		return nullptr;
	return make_alloc_exact((unsigned long)page_address(p), order, size);
}

extern "C" void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + PAGE_ALIGN(size);
	for (; addr < end; addr += PAGE_SIZE)
		free_pages(addr, 0);
}

// ---------------------------------------------------------------------------
// Bulk allocation

extern "C" unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid,
						 nodemask_t *nodemask, int nr_pages,
						 struct list_head *page_list,
						 struct page **page_array)
{
	struct page *page;
	struct zone *zone;
	struct zoneref *z;
	struct per_cpu_pages *pcp;
	struct list_head *pcp_list;
	struct alloc_context ac = {};
	gfp_t alloc_gfp;
	unsigned int alloc_flags = ALLOCF_WMARK_LOW;
	int nr_populated = 0, nr_account = 0;

	// Leading entries already filled count as done.
	while (page_array && nr_populated < nr_pages && page_array[nr_populated])
		nr_populated++;

	if (unlikely(nr_pages <= 0))
		return 0;
	if (unlikely(page_array && nr_pages - nr_populated == 0))
		return nr_pages;
	// One missing page is the ordinary allocator's job.
	if (nr_pages - nr_populated == 1)
		goto failed;

	gfp &= gfp_allowed_mask;
	alloc_gfp = gfp;
	preferred_nid = resolve_preferred_nid(preferred_nid);
	if (!prepare_alloc_pages(gfp, 0, preferred_nid, nodemask, &ac, &alloc_gfp, &alloc_flags))
		goto failed;
	gfp = alloc_gfp;

	// Only the preferred node serves bulk requests.
	for_each_zone_zonelist_nodemask(zone, z, ac.zonelist, ac.highest_zoneidx, ac.nodemask) {
		if (nr_online_nodes > 1 && zone != ac.preferred_zoneref->zone &&
		    zone_to_nid(zone) != zone_to_nid(ac.preferred_zoneref->zone))
			goto failed;

		cond_accept_memory(zone, 0);
		// The whole request must fit above the low watermark.
		unsigned long mark = low_wmark_pages(zone) + nr_pages;
		bool ok;
		do {
			ok = zone_watermark_fast(zone, 0, mark, zonelist_zone_idx(ac.preferred_zoneref),
						 alloc_flags, gfp);
		} while (!ok && cond_accept_memory(zone, 0));
		if (ok)
			break;
	}
	if (unlikely(!zone))
		goto failed;

	preempt_disable();
	pcp = zone_pcp(zone, this_cpu());
	if (!spin_trylock(&pcp->lock)) {
		preempt_enable();
		goto failed;
	}

	pcp_list = &pcp->lists[order_to_pindex(ac.migratetype, 0)];
	while (nr_populated < nr_pages) {
		// Entries the caller filled are stepped over, not replaced.
		if (page_array && page_array[nr_populated]) {
			nr_populated++;
			continue;
		}
		page = __rmqueue_pcplist(zone, 0, ac.migratetype, alloc_flags, pcp, pcp_list);
		if (unlikely(!page)) {
			// Out of pages: stop short without entering reclaim.
			if (!nr_account) {
				spin_unlock(&pcp->lock);
				preempt_enable();
				goto failed;
			}
			break;
		}
		nr_account++;
		prep_new_page(page, 0, gfp, 0);
		if (page_list)
			list_add(&page->lru, page_list);
		else
			page_array[nr_populated] = page;
		nr_populated++;
	}
	spin_unlock(&pcp->lock);
	preempt_enable();
	zone_statistics(ac.preferred_zoneref->zone, zone, nr_account);
	return nr_populated;

failed:
	page = __alloc_pages_noprof(gfp, 0, preferred_nid, nodemask);
	if (page) {
		if (page_list)
			list_add(&page->lru, page_list);
		else
			page_array[nr_populated] = page;
		nr_populated++;
	}
	return nr_populated;
}

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// The "vm" sysctls. There is no /proc/sys yet; the handlers take the text
// a write would carry, or fill the buffer a read would return.

// Parses or prints a vector of ints as decimal text separated by white
// space; a write outside [min, max] (when given) fails and stores nothing.
static int pa_dointvec(int *data, int count, int write, void *buffer, size_t *lenp,
		       loff_t *ppos, const int *minv, const int *maxv)
{
	char *buf = static_cast<char *>(buffer);
	if (!write) {
		if (*ppos) {
			*lenp = 0;
			return 0;
		}
		size_t len = 0;
		for (int i = 0; i < count && len < *lenp; i++)
			len += scnprintf(buf + len, *lenp - len, "%s%d", i ? "\t" : "", data[i]);
		if (len < *lenp)
			len += scnprintf(buf + len, *lenp - len, "\n");
		*lenp = len;
		*ppos += len;
		return 0;
	}

	int values[MAX_NR_ZONES];
	int n = 0;
	size_t pos = 0, len = *lenp;
	if (count > MAX_NR_ZONES)
		return -EINVAL;
	while (pos < len) {
		while (pos < len && (buf[pos] == ' ' || buf[pos] == '\t' || buf[pos] == '\n'))
			pos++;
		if (pos >= len || !buf[pos])
			break;
		bool neg = buf[pos] == '-';
		if (neg)
			pos++;
		if (pos >= len || buf[pos] < '0' || buf[pos] > '9')
			return -EINVAL;
		long v = 0;
		while (pos < len && buf[pos] >= '0' && buf[pos] <= '9') {
			v = v * 10 + (buf[pos++] - '0');
			if (v > INT_MAX)
				return -EINVAL;
		}
		if (pos < len && buf[pos] && buf[pos] != ' ' && buf[pos] != '\t' && buf[pos] != '\n')
			return -EINVAL;
		if (n == count)
			break;
		int value = neg ? -(int)v : (int)v;
		if ((minv && value < *minv) || (maxv && value > *maxv))
			return -EINVAL;
		values[n++] = value;
	}
	if (!n)
		return -EINVAL;
	for (int i = 0; i < n; i++)
		data[i] = values[i];
	*ppos += len;
	return 0;
}

static const int int_zero = 0;
static const int int_one = 1;
static const int int_one_hundred = 100;
static const int int_3000 = 3000;

extern "C" int min_free_kbytes_sysctl_handler(const struct ctl_table *table, int write,
					      void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(&min_free_kbytes, 1, write, buffer, lenp, ppos, &int_zero, nullptr);
	if (rc)
		return rc;
	if (write) {
		user_min_free_kbytes = min_free_kbytes;
		setup_per_zone_wmarks();
	}
	return 0;
}

extern "C" int watermark_scale_factor_sysctl_handler(const struct ctl_table *table, int write,
						     void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(&watermark_scale_factor, 1, write, buffer, lenp, ppos, &int_one,
			     &int_3000);
	if (rc)
		return rc;
	if (write)
		setup_per_zone_wmarks();
	return 0;
}

extern "C" int lowmem_reserve_ratio_sysctl_handler(const struct ctl_table *table, int write,
						   void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(sysctl_lowmem_reserve_ratio, MAX_NR_ZONES, write, buffer, lenp, ppos,
			     nullptr, nullptr);
	// Reads recompute too, as the interface always has.
	for (int i = 0; i < MAX_NR_ZONES; i++)
		if (sysctl_lowmem_reserve_ratio[i] < 1)
			sysctl_lowmem_reserve_ratio[i] = 0;
	setup_per_zone_lowmem_reserve();
	return rc;
}

extern "C" int percpu_pagelist_high_fraction_sysctl_handler(const struct ctl_table *table,
							    int write, void *buffer,
							    size_t *lenp, loff_t *ppos)
{
	(void)table;
	struct zone *zone;
	MutexGuard guard(&pcp_batch_high_lock);
	int old = percpu_pagelist_high_fraction;
	int rc = pa_dointvec(&percpu_pagelist_high_fraction, 1, write, buffer, lenp, ppos,
			     &int_zero, nullptr);
	if (!write || rc < 0)
		return rc;
	// Fractions 1 to 7 would let one CPU cache most of a zone.
	if (percpu_pagelist_high_fraction && percpu_pagelist_high_fraction < 8) {
		percpu_pagelist_high_fraction = old;
		return -EINVAL;
	}
	if (percpu_pagelist_high_fraction != old) {
		for_each_populated_zone(zone)
			zone_set_pageset_high_and_batch(zone, 0);
	}
	return 0;
}

extern "C" int sysctl_min_unmapped_ratio_sysctl_handler(const struct ctl_table *table, int write,
							void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(&sysctl_min_unmapped_ratio, 1, write, buffer, lenp, ppos, &int_zero,
			     &int_one_hundred);
	if (rc)
		return rc;
	setup_min_unmapped_ratio();
	return 0;
}

extern "C" int sysctl_min_slab_ratio_sysctl_handler(const struct ctl_table *table, int write,
						    void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(&sysctl_min_slab_ratio, 1, write, buffer, lenp, ppos, &int_zero,
			     &int_one_hundred);
	if (rc)
		return rc;
	setup_min_slab_ratio();
	return 0;
}

extern "C" int numa_zonelist_order_handler(const struct ctl_table *table, int write,
					   void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	char *buf = static_cast<char *>(buffer);
	if (!write) {
		if (*ppos) {
			*lenp = 0;
			return 0;
		}
		size_t len = scnprintf(buf, *lenp, "%s\n", numa_zonelist_order);
		*lenp = len;
		*ppos += len;
		return 0;
	}
	// Only node order exists; the old spellings are still accepted.
	if (*lenp && (buf[0] == 'D' || buf[0] == 'd' || buf[0] == 'N' || buf[0] == 'n')) {
		*ppos += *lenp;
		return 0;
	}
	char value[16];
	size_t n = kmin(*lenp, sizeof(value) - 1);
	memcpy(value, buf, n);
	value[n] = '\0';
	pr_warn("Ignoring unsupported numa_zonelist_order value:  %s\n", value);
	return -EINVAL;
}

// ---------------------------------------------------------------------------
// Zonelists

static int node_load[MAX_NUMNODES];
static int node_order[MAX_NUMNODES];

static int zonelist_capacity(void)
{
	return (int)(sizeof(((struct zonelist *)nullptr)->_zonerefs) / sizeof(struct zoneref)) - 1;
}

extern "C" int build_zonerefs_node(struct pglist_data *pgdat, struct zoneref *zonerefs)
{
	int nr_zones = 0;
	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		struct zone *zone = pgdat->node_zones + zone_type;
		if (populated_zone(zone)) {
			zonerefs[nr_zones].zone = zone;
			zonerefs[nr_zones].zone_idx = zone_type;
			nr_zones++;
			if (zone_type > (int)policy_zone && zone_type != ZONE_MOVABLE)
				policy_zone = (enum zone_type)zone_type;
		}
	}
	return nr_zones;
}

extern "C" int find_next_best_node(int node, nodemask_t *used_node_mask)
{
	int n, best_node = -1;
	int min_val = INT_MAX;

	// A node prefers itself, unless it has no memory.
	if (!node_isset(node, used_node_mask) && node_state(node, N_MEMORY)) {
		node_set(node, used_node_mask);
		return node;
	}

	for_each_node_state(n, N_MEMORY) {
		if (node_isset(n, used_node_mask))
			continue;
		int val = __node_distance(node, n);
		// Prefer the next higher node, and nodes without CPUs.
		val += (n < node);
		if (cpumask_weight(cpumask_of_node(n)))
			val += 1;
		val *= 1024;
		val += node_load[n];
		if (val < min_val) {
			min_val = val;
			best_node = n;
		}
	}
	if (best_node >= 0)
		node_set(best_node, used_node_mask);
	return best_node;
}

static void build_zonelists(struct pglist_data *pgdat)
{
	int local_node = pgdat->node_id;
	int prev_node = local_node;
	int nr_nodes = 0, node;
	nodemask_t used_mask;

	memset(&used_mask, 0, sizeof(used_mask));
	memset(node_order, 0, sizeof(node_order));
	while ((node = find_next_best_node(local_node, &used_mask)) >= 0) {
		// The first node of each new distance group gets a penalty, so
		// that the next list to be built prefers another of the group.
		if (__node_distance(local_node, node) != __node_distance(local_node, prev_node))
			node_load[node]++;
		node_order[nr_nodes++] = node;
		prev_node = node;
	}

	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	int nr_zones = 0, capacity = zonelist_capacity();
	for (int i = 0; i < nr_nodes; i++) {
		struct pglist_data *p = NODE_DATA(node_order[i]);
		if (!p)
			continue;
		// The list holds what its array can; further nodes are not reached.
		struct zoneref refs[MAX_NR_ZONES];
		int nr = build_zonerefs_node(p, refs);
		for (int k = 0; k < nr && nr_zones < capacity; k++)
			zonerefs[nr_zones++] = refs[k];
	}
	zonerefs[nr_zones].zone = nullptr;
	zonerefs[nr_zones].zone_idx = 0;

	zonerefs = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
	nr_zones = build_zonerefs_node(pgdat, zonerefs);
	zonerefs[nr_zones].zone = nullptr;
	zonerefs[nr_zones].zone_idx = 0;

	pr_info("Fallback order for Node %d: ", local_node);
	for (int i = 0; i < nr_nodes; i++)
		pr_cont("%d ", node_order[i]);
	pr_cont("\n");
}

static void __build_all_zonelists(struct pglist_data *self)
{
	unsigned long flags;
	int nid;

	// Readers may be atomic allocators in interrupt context.
	spin_lock_irqsave(&zonelist_update_lock, flags);
	__atomic_fetch_add(&zonelist_update_seq, 1, __ATOMIC_RELEASE);
	memset(node_load, 0, sizeof(node_load));

	if (self && !node_online(self->node_id)) {
		build_zonelists(self);
	} else {
		for_each_node_state(nid, N_POSSIBLE) {
			struct pglist_data *pgdat = NODE_DATA(nid);
			if (pgdat)
				build_zonelists(pgdat);
		}
	}

	__atomic_fetch_add(&zonelist_update_seq, 1, __ATOMIC_RELEASE);
	spin_unlock_irqrestore(&zonelist_update_lock, flags);
}

extern "C" void mminit_verify_zonelist(void);

static void build_all_zonelists_init(void)
{
	__build_all_zonelists(nullptr);
	boot_pagesets_init();
	mminit_verify_zonelist();
}

extern "C" void build_all_zonelists(struct pglist_data *pgdat)
{
	static bool booted;

	if (!booted) {
		booted = true;
		build_all_zonelists_init();
	} else {
		__build_all_zonelists(pgdat);
	}

	unsigned long vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
	// Fewer pages than a pageblock for each mobility type: grouping is pointless.
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;

	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n",
		num_node_state(N_ONLINE), page_group_by_mobility_disabled ? "off" : "on",
		(long)vm_total_pages);
	pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}
