// The buddy allocator: free lists per order and mobility type, the
// per-CPU page caches in front of them, watermarks and zonelists.
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/memblock.h>
#include <kavro/string.h>
#include <kavro/spinlock.h>
#include <kavro/smp.h>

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


} // extern "C"

// Boot caches: high 0 and batch 1, so every free goes straight back.
static struct per_cpu_pages boot_pageset[NR_CPUS];

namespace {

inline int this_cpu()
{
	int cpu = smp_processor_id();
	return cpu >= 0 && cpu < NR_CPUS ? cpu : 0;
}

inline struct per_cpu_pages *zone_pcp(struct zone *zone, int cpu)
{
	return &zone->per_cpu_pageset[cpu];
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

// Intrusive list helpers (kept local: the allocator needs only these).
inline void list_init(struct list_head *l)
{
	l->next = l->prev = l;
}
inline bool list_empty_(const struct list_head *l)
{
	return l->next == l;
}
inline void list_insert(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}
inline void list_add_head(struct list_head *n, struct list_head *h)
{
	list_insert(n, h, h->next);
}
inline void list_add_tail_(struct list_head *n, struct list_head *h)
{
	list_insert(n, h->prev, h);
}
inline void list_del_(struct list_head *e)
{
	e->next->prev = e->prev;
	e->prev->next = e->next;
	e->next = e->prev = e;
}
inline struct page *lru_to_page(struct list_head *l)
{
	return container_of(l, struct page, lru);
}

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
		list_add_tail_(&page->lru, &area->free_list[migratetype]);
	else
		list_add_head(&page->lru, &area->free_list[migratetype]);
	area->nr_free++;
}

static inline void move_to_free_list(struct page *page, struct zone *zone, unsigned int order,
				     int old_mt, int new_mt)
{
	struct free_area *area = &zone->free_area[order];
	list_del_(&page->lru);
	list_add_tail_(&page->lru, &area->free_list[new_mt]);
	account_freepages(zone, -(1 << order), old_mt);
	account_freepages(zone, 1 << order, new_mt);
}

static inline void __del_page_from_free_list(struct page *page, struct zone *zone,
					     unsigned int order)
{
	if (PageReported(page))
		__ClearPageReported(page);
	list_del_(&page->lru);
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
	struct list_head *l = &area->free_list[migratetype];
	return list_empty_(l) ? nullptr : lru_to_page(l->next);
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
	if (__buddy_pfn >= highest_memmap_pfn + 1)
		return nullptr;
	if (page_is_buddy(page, buddy, order)) {
		if (buddy_pfn)
			*buddy_pfn = __buddy_pfn;
		return buddy;
	}
	return nullptr;
}

// A block whose buddy one order up is free is likely to merge soon.
static bool buddy_merge_likely(unsigned long pfn, unsigned long buddy_pfn, struct page *page,
			       unsigned int order)
{
	if (order >= pageblock_order - 1)
		return false;
	unsigned long higher_page_pfn = buddy_pfn & pfn;
	struct page *higher_page = page + (higher_page_pfn - pfn);
	return find_buddy_page_pfn(higher_page, higher_page_pfn, order + 1, nullptr) != nullptr;
}

#define FPI_NONE 0
#define FPI_SKIP_REPORT 1
#define FPI_TAIL 2

static void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
			    unsigned int order, int migratetype, int fpi_flags)
{
	unsigned long buddy_pfn = 0;
	struct page *buddy;
	bool to_tail;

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

	if (fpi_flags & FPI_TAIL)
		to_tail = true;
	else
		to_tail = buddy_merge_likely(pfn, buddy_pfn ? buddy_pfn : (pfn ^ (1UL << order)),
					     page, order);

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
		if (list_empty_(&area->free_list[fallback_mt]))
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
	unsigned long high = high_wmark_pages(zone) - zone->watermark_boost;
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
		__atomic_fetch_or(&zone->flags, 1UL << ZONE_BOOSTED_WATERMARK, __ATOMIC_RELAXED);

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

	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	if (zone->nr_reserved_highatomic >= max_managed)
		goto out;
	{
		int mt = get_pageblock_migratetype(page);
		if (!migratetype_is_mergeable(mt))
			goto out;
		if (order < pageblock_order) {
			if (move_freepages_block(zone, page, mt, MIGRATE_HIGHATOMIC) == -1)
				goto out;
			zone->nr_reserved_highatomic += pageblock_nr_pages;
		} else {
			change_pageblock_range(page, order, MIGRATE_HIGHATOMIC);
			zone->nr_reserved_highatomic += 1UL << order;
		}
	}
out:
	spin_unlock_irqrestore(&zone->lock, flags);
}

// ---------------------------------------------------------------------------
// Page state checks

static void bad_page(struct page *page, const char *reason)
{
	static unsigned long nr_shown;
	if (nr_shown++ < 60) {
		pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", "kernel",
			 page_to_pfn(page));
		pr_alert("page: refcount:%d mapcount:%d mapping:%p index:%#lx\n",
			 page_ref_count(page), atomic_read(&page->_mapcount), page->mapping,
			 page->index);
		pr_alert("page dumped because: %s\n", reason);
		dump_stack();
	}
	// The page is lost to the allocator rather than reused in a bad state.
	page->page_type = UINT32_MAX;
}

static bool page_bad_at_free(struct page *page, const char **reason)
{
	*reason = nullptr;
	if (unlikely(atomic_read(&page->_mapcount) != -1))
		*reason = "nonzero mapcount";
	if (unlikely(page->mapping != nullptr))
		*reason = "non-NULL mapping";
	if (unlikely(page_ref_count(page) != 0))
		*reason = "nonzero _refcount";
	if (unlikely(page->flags & PAGE_FLAGS_CHECK_AT_FREE))
		*reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
	if (unlikely(page->memcg_data))
		*reason = "page still charged to cgroup";
	return *reason != nullptr;
}

static bool check_new_page(struct page *page)
{
	const char *reason = nullptr;
	if (atomic_read(&page->_mapcount) != -1)
		reason = "nonzero mapcount";
	if (page->mapping)
		reason = "non-NULL mapping";
	if (page_ref_count(page) != 0)
		reason = "nonzero _refcount";
	if (page->flags & (PAGE_FLAGS_CHECK_AT_PREP & ~(1UL << PG_hwpoison)))
		reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
	if (page->memcg_data)
		reason = "page still charged to cgroup";
	if (!reason)
		return false;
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

#define TAIL_MAPPING ((void *)0xdead000000000400UL)

static bool free_pages_prepare(struct page *page, unsigned int order)
{
	const char *reason;
	bool bad = false;

	if (unlikely(PageHead(page) && order)) {
		__ClearPageHead(page);
		struct folio *folio = (struct folio *)page;
		folio->_flags_1 &= ~0xffUL;
		folio->_folio_nr_pages = 0;
		atomic_set(&folio->_large_mapcount, 0);
		atomic_set(&folio->_entire_mapcount, 0);
		atomic_set(&folio->_nr_pages_mapped, 0);
		atomic_set(&folio->_pincount, 0);
		for (unsigned long i = 1; i < (1UL << order); i++) {
			struct page *p = page + i;
			if (p->mapping == TAIL_MAPPING)
				p->mapping = nullptr;
			if (unlikely(compound_head(p) != page)) {
				bad_page(p, "corrupted mapping in compound page");
				bad = true;
			}
			clear_compound_head(p);
		}
	}
	if (PageTable(page))
		__ClearPageTable(page);
	if (unlikely(PageSlab(page)))
		__ClearPageSlab(page);

	for (unsigned long i = 0; i < (1UL << order); i++) {
		if (unlikely(page_bad_at_free(page + i, &reason))) {
			bad_page(page + i, reason);
			bad = true;
		}
	}
	if (bad)
		return false;

	for (unsigned long i = 0; i < (1UL << order); i++) {
		page[i].flags &= ~((1UL << __NR_PAGEFLAGS) - 1);
		page[i].flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
		page[i].private_ = 0;
	}
	if (init_on_free)
		memset(page_address(page), 0, PAGE_SIZE << order);
	return true;
}

// ---------------------------------------------------------------------------
// Freeing

static void split_large_buddy(struct zone *zone, struct page *page, unsigned long pfn, int order,
			      int fpi)
{
	unsigned long end = pfn + (1UL << order);
	if (order > pageblock_order)
		order = pageblock_order;
	do {
		int mt = get_pfnblock_migratetype(page, pfn);
		__free_one_page(page, pfn, zone, order, mt, fpi);
		pfn += 1UL << order;
		if (pfn == end)
			break;
		page = pfn_to_page(pfn);
	} while (1);
}

static void free_one_page(struct zone *zone, struct page *page, unsigned long pfn,
			  unsigned int order, int fpi_flags)
{
	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	split_large_buddy(zone, page, pfn, order, fpi_flags);
	spin_unlock_irqrestore(&zone->lock, flags);
}

static void __free_pages_ok(struct page *page, unsigned int order, int fpi_flags)
{
	unsigned long pfn = page_to_pfn(page);
	struct zone *zone = page_zone(page);
	if (free_pages_prepare(page, order))
		free_one_page(zone, page, pfn, order, fpi_flags);
}

static void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp,
			       int pindex)
{
	unsigned long flags;
	count = kmin(pcp->count, count);
	pindex = pindex - 1;

	spin_lock_irqsave(&zone->lock, flags);
	while (count > 0) {
		struct list_head *list;
		int nr_pages;
		do {
			if (++pindex > NR_PCP_LISTS - 1)
				pindex = 0;
			list = &pcp->lists[pindex];
		} while (list_empty_(list));

		int order = pindex_to_order(pindex);
		nr_pages = 1 << order;
		do {
			struct page *page = lru_to_page(list->prev);
			unsigned long pfn = page_to_pfn(page);
			int mt = get_pfnblock_migratetype(page, pfn);
			list_del_(&page->lru);
			count -= nr_pages;
			pcp->count -= nr_pages;
			__free_one_page(page, pfn, zone, order, mt, FPI_NONE);
		} while (count > 0 && !list_empty_(list));
	}
	spin_unlock_irqrestore(&zone->lock, flags);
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
	int high = clamp(READ_ONCE(pcp->high), pcp->high_min, pcp->high_max);
	int high_min = pcp->high_min, high_max = pcp->high_max;
	pcp->high = high;
	if (unlikely(!high))
		return 0;
	if (unlikely(free_high)) {
		pcp->high = kmax(high - (batch << 5), high_min);
		return 0;
	}
	if (zone->flags & (1UL << ZONE_RECLAIM_ACTIVE)) {
		int free_count = kmax((int)pcp->free_count, batch);
		pcp->high = kmax(high - free_count, high_min);
		return kmin(batch << 2, pcp->high);
	}
	if (high_min == high_max)
		return high;
	if (zone->flags & (1UL << ZONE_BELOW_HIGH)) {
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

static void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp,
				   struct page *page, int migratetype, unsigned int order)
{
	int high, batch;
	int pindex;
	bool free_high = false;

	pcp->alloc_factor >>= 1;
	pindex = order_to_pindex(migratetype, order);
	list_add_head(&page->lru, &pcp->lists[pindex]);
	pcp->count += 1 << order;

	batch = READ_ONCE(pcp->batch);
	if (order && order <= PAGE_ALLOC_COSTLY_ORDER) {
		free_high = (pcp->free_count >= batch && (pcp->flags & PCPF_PREV_FREE_HIGH_ORDER) &&
			     (!(pcp->flags & PCPF_FREE_HIGH_BATCH) || pcp->count >= batch));
		pcp->flags |= PCPF_PREV_FREE_HIGH_ORDER;
	} else if (pcp->flags & PCPF_PREV_FREE_HIGH_ORDER) {
		pcp->flags &= ~PCPF_PREV_FREE_HIGH_ORDER;
	}
	if (pcp->free_count < (batch << 5))
		pcp->free_count += (1 << order);
	high = nr_pcp_high(pcp, zone, batch, free_high);
	if (pcp->count >= high) {
		free_pcppages_bulk(zone, nr_pcp_free(pcp, batch, high, free_high), pcp, pindex);
		if ((zone->flags & (1UL << ZONE_BELOW_HIGH)) &&
		    (long)zone_page_state(zone, NR_FREE_PAGES) - (long)zone->nr_free_highatomic >
			    (long)(high_wmark_pages(zone) + zone->lowmem_reserve[ZONE_MOVABLE]))
			__atomic_fetch_and(&zone->flags, ~(1UL << ZONE_BELOW_HIGH),
					   __ATOMIC_RELAXED);
	}
}

extern "C" void free_unref_page(struct page *page, unsigned int order)
{
	unsigned long pfn = page_to_pfn(page);
	int migratetype;

	if (!pcp_allowed_order(order)) {
		__free_pages_ok(page, order, FPI_NONE);
		return;
	}
	if (!free_pages_prepare(page, order))
		return;

	struct zone *zone = page_zone(page);
	migratetype = get_pfnblock_migratetype(page, pfn);
	if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
		if (unlikely(is_migrate_isolate(migratetype))) {
			free_one_page(zone, page, pfn, order, FPI_NONE);
			return;
		}
		migratetype = MIGRATE_MOVABLE;
	}

	// The owning CPU try-locks: a nested free from an interrupt falls back.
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

// Boot memory enters the allocator here (the descriptors were initialised
// as reserved pages by the memory-map set-up).
extern "C" void __free_pages_core(struct page *page, unsigned int order, int context)
{
	unsigned int nr_pages = 1 << order;
	for (unsigned int loop = 0; loop < nr_pages; loop++) {
		struct page *p = page + loop;
		__ClearPageReserved(p);
		set_page_count(p, 0);
	}
	atomic_long_add(nr_pages, &page_zone(page)->managed_pages);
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
		if ((unsigned int)poison <= 0xff)
			memset((void *)pos, poison, PAGE_SIZE);
		free_reserved_page(virt_to_page((void *)pos));
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, pages << (PAGE_SHIFT - 10));
	return pages;
}

// ---------------------------------------------------------------------------
// Allocation

static void prep_compound_tail(struct page *head, int tail_idx)
{
	struct page *p = head + tail_idx;
	p->mapping = TAIL_MAPPING;
	set_compound_head(p, head);
	set_page_private(p, 0);
}

void prep_compound_page(struct page *page, unsigned int order)
{
	int nr_pages = 1 << order;
	__SetPageHead(page);
	for (int i = 1; i < nr_pages; i++)
		prep_compound_tail(page, i);
	struct folio *folio = (struct folio *)page;
	folio->_flags_1 = (folio->_flags_1 & ~0xffUL) | order;
	folio->_folio_nr_pages = nr_pages;
	atomic_set(&folio->_large_mapcount, -1);
	atomic_set(&folio->_entire_mapcount, -1);
	atomic_set(&folio->_nr_pages_mapped, 0);
	atomic_set(&folio->_pincount, 0);
}

static void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
			  unsigned int alloc_flags)
{
	set_page_private(page, 0);
	set_page_refcounted(page);
	if (!init_on_free && (init_on_alloc || (gfp_flags & __GFP_ZERO)))
		memset(page_address(page), 0, PAGE_SIZE << order);
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);
	// The pfmemalloc mark: the first word of the list link holds 2.
	page->lru.next = (struct list_head *)(alloc_flags & ALLOCF_NO_WATERMARKS ? 2UL : 0UL);
}

static int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count,
			struct list_head *list, int migratetype, unsigned int alloc_flags)
{
	enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
	unsigned long flags;
	int i;

	spin_lock_irqsave(&zone->lock, flags);
	for (i = 0; i < (int)count; ++i) {
		struct page *page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
		if (unlikely(page == nullptr))
			break;
		list_add_tail_(&page->lru, list);
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return i;
}

static int nr_pcp_alloc(struct per_cpu_pages *pcp, struct zone *zone, int order)
{
	int high, base_batch, batch, max_nr_alloc;
	int high_max = pcp->high_max, high_min = pcp->high_min;

	high = pcp->high = clamp(pcp->high, high_min, high_max);
	if (unlikely(high < pcp->batch))
		return 1;

	base_batch = READ_ONCE(pcp->batch);
	batch = order ? base_batch : (base_batch << pcp->alloc_factor);

	if (high_min != high_max && !(zone->flags & (1UL << ZONE_BELOW_HIGH)))
		high = pcp->high = kmin(high + batch, high_max);

	if (!order) {
		max_nr_alloc = kmax(high - pcp->count - base_batch, base_batch);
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
		if (list_empty_(list)) {
			int batch = nr_pcp_alloc(pcp, zone, order);
			int alloced = rmqueue_bulk(zone, order, batch, list, migratetype, alloc_flags);
			pcp->count += alloced << order;
			if (unlikely(list_empty_(list)))
				return nullptr;
		}
		page = lru_to_page(list->next);
		list_del_(&page->lru);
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
	unsigned long flags;

	do {
		page = nullptr;
		spin_lock_irqsave(&zone->lock, flags);
		if (alloc_flags & ALLOCF_HIGHATOMIC)
			page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
		if (!page) {
			enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
			page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
			if (!page && (alloc_flags & (ALLOCF_OOM | ALLOCF_NON_BLOCK)))
				page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
			if (!page) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return nullptr;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	} while (check_new_pages(page, order));
	return page;
}

static struct page *rmqueue(struct zone *preferred_zone, struct zone *zone, unsigned int order,
			    gfp_t gfp_flags, unsigned int alloc_flags, int migratetype)
{
	struct page *page = nullptr;

	if (likely(pcp_allowed_order(order)))
		page = rmqueue_pcplist(zone, order, migratetype, alloc_flags);
	if (!page)
		page = rmqueue_buddy(zone, order, alloc_flags, migratetype);

	if (page) {
		if (zone_to_nid(zone) == zone_to_nid(preferred_zone)) {
			atomic_long_inc(&zone->vm_numa_event[NUMA_HIT]);
			atomic_long_inc(&vm_numa_event[NUMA_HIT]);
		} else {
			atomic_long_inc(&zone->vm_numa_event[NUMA_MISS]);
			atomic_long_inc(&vm_numa_event[NUMA_MISS]);
		}
	}
	if ((alloc_flags & ALLOCF_KSWAPD) && (zone->flags & (1UL << ZONE_BOOSTED_WATERMARK)))
		__atomic_fetch_and(&zone->flags, ~(1UL << ZONE_BOOSTED_WATERMARK),
				   __ATOMIC_RELAXED);
	return page;
}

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
			if (!list_empty_(&area->free_list[mt]))
				return true;
		if ((alloc_flags & (ALLOCF_HIGHATOMIC | ALLOCF_OOM)) &&
		    !list_empty_(&area->free_list[MIGRATE_HIGHATOMIC]))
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

static bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
				int highest_zoneidx, unsigned int alloc_flags, gfp_t gfp_mask)
{
	long free_pages = zone_page_state(z, NR_FREE_PAGES);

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
	if (unlikely(!order && (alloc_flags & ALLOCF_MIN_RESERVE) && z->watermark_boost &&
		     ((alloc_flags & ALLOCF_WMARK_MASK) == ALLOCF_WMARK_MIN))) {
		mark = z->_watermark[WMARK_MIN];
		return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
					   free_pages);
	}
	return false;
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

static struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
					   const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	bool no_fallback;

retry:
	no_fallback = alloc_flags & ALLOCF_NOFRAGMENT;
	z = ac->preferred_zoneref;
	for (zone = zonelist_zone(z); zone; z = next_zones_zonelist(++z, ac->highest_zoneidx),
	    zone = zonelist_zone(z)) {
		struct page *page;
		unsigned long mark;

		if (ac->nodemask && !node_isset(zone_to_nid(zone), ac->nodemask))
			continue;
		if (no_fallback && nr_online_nodes > 1 && zone != ac->preferred_zoneref->zone &&
		    zone_to_nid(zone) != zone_to_nid(ac->preferred_zoneref->zone)) {
			alloc_flags &= ~ALLOCF_NOFRAGMENT;
			goto retry;
		}
		if (!managed_zone(zone))
			continue;

		if (!(zone->flags & (1UL << ZONE_BELOW_HIGH))) {
			mark = high_wmark_pages(zone);
			if (zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags,
						gfp_mask))
				goto try_this_zone;
			__atomic_fetch_or(&zone->flags, 1UL << ZONE_BELOW_HIGH, __ATOMIC_RELAXED);
		}

		mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & ALLOCF_WMARK_MASK));
		if (!zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags,
					 gfp_mask)) {
			if (!(alloc_flags & ALLOCF_NO_WATERMARKS))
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
	}

	if (no_fallback) {
		alloc_flags &= ~ALLOCF_NOFRAGMENT;
		goto retry;
	}
	return nullptr;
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
		if (alloc_flags & ALLOCF_MIN_RESERVE)
			alloc_flags &= ~ALLOCF_CPUSET;
	}
	return alloc_flags;
}

static int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return ALLOCF_NO_WATERMARKS;
	return 0;
}

extern "C" bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return !!__gfp_pfmemalloc_flags(gfp_mask);
}

extern "C" void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	static unsigned long reports;
	if ((gfp_mask & __GFP_NOWARN) || reports++ >= 10)
		return;
	va_list args;
	pr_warn("%s: ", "kernel");
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
	pr_cont(", mode:%#x, nodemask=(null)\n", gfp_mask);
	dump_stack();
}

// Without reclaim, compaction or an OOM killer the slow path can only
// lower the watermark and open the reserves the request is entitled to.
static struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
					   struct alloc_context *ac)
{
	unsigned int alloc_flags = gfp_to_alloc_flags(gfp_mask, order);
	struct page *page;

	ac->preferred_zoneref =
		first_zones_in_nodemask(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone)
		goto fail;

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		return page;

	{
		int reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
		if (reserve_flags) {
			alloc_flags = reserve_flags | (alloc_flags & ALLOCF_CPUSET);
			page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
			if (page)
				return page;
		}
	}

	// Memory may sit on the per-CPU lists of other CPUs.
	drain_all_pages(nullptr);
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		return page;

	if (gfp_mask & __GFP_NOFAIL) {
		// Nothing will be reclaimed; the reserves are the last resort.
		page = get_page_from_freelist(gfp_mask, order, ALLOCF_NO_WATERMARKS | ALLOCF_MIN_RESERVE, ac);
		if (page)
			return page;
	}
fail:
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
	return nullptr;
}

extern "C" struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
					     nodemask_t *nodemask)
{
	struct page *page;
	unsigned int alloc_flags = ALLOCF_WMARK_LOW;
	struct alloc_context ac = {};

	if (order > MAX_PAGE_ORDER) {
		static bool warned;
		if (!(gfp & __GFP_NOWARN) && !warned) {
			warned = true;
			pr_warn("WARNING: page allocation of order %u is above the largest order\n",
				order);
			dump_stack();
		}
		return nullptr;
	}

	gfp &= gfp_allowed_mask;
	if (!numa_valid_node(preferred_nid) || !node_online(preferred_nid))
		preferred_nid = first_online_node_id();

	ac.highest_zoneidx = gfp_zone(gfp);
	ac.zonelist = node_zonelist(preferred_nid, gfp);
	ac.nodemask = nodemask;
	ac.migratetype = gfp_migratetype(gfp);
	ac.spread_dirty_pages = gfp & __GFP_WRITE;
	ac.preferred_zoneref = first_zones_in_nodemask(ac.zonelist, ac.highest_zoneidx, nodemask);

	alloc_flags |= alloc_flags_nofragment(zonelist_zone(ac.preferred_zoneref), gfp);

	page = nullptr;
	if (ac.preferred_zoneref->zone)
		page = get_page_from_freelist(gfp, order, alloc_flags, &ac);
	if (likely(page))
		return page;

	ac.nodemask = nodemask;
	ac.spread_dirty_pages = false;
	return __alloc_pages_slowpath(gfp, order, &ac);
}

extern "C" struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
					      nodemask_t *nodemask)
{
	struct page *page = __alloc_pages_noprof(gfp | __GFP_COMP, order, preferred_nid, nodemask);
	return (struct folio *)page;
}

extern "C" struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order)
{
	return __alloc_pages_noprof(gfp, order, first_online_node_id(), nullptr);
}

extern "C" struct folio *folio_alloc_noprof(gfp_t gfp, unsigned int order)
{
	return __folio_alloc_noprof(gfp, order, first_online_node_id(), nullptr);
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

// Split the block and give back the pages beyond the requested size.
static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (addr) {
		unsigned long alloc_end = addr + (PAGE_SIZE << order);
		unsigned long used = addr + PAGE_ALIGN(size);
		split_page(virt_to_page((void *)addr), order);
		for (; used < alloc_end; used += PAGE_SIZE)
			free_page(used);
	}
	return (void *)addr;
}

extern "C" void *alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	if (order > MAX_PAGE_ORDER)
		return nullptr;
	gfp_mask &= ~__GFP_COMP;
	return make_alloc_exact(get_free_pages_noprof(gfp_mask, order), order, size);
}

extern "C" void *alloc_pages_exact_nid_noprof(int nid, size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	if (order > MAX_PAGE_ORDER)
		return nullptr;
	struct page *p = __alloc_pages_noprof(gfp_mask & ~__GFP_COMP, order, nid, nullptr);
	if (!p)
		return nullptr;
	return make_alloc_exact((unsigned long)page_address(p), order, size);
}

extern "C" void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + PAGE_ALIGN(size);
	for (; addr < end; addr += PAGE_SIZE)
		free_page(addr);
}

extern "C" unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid,
						 nodemask_t *nodemask, int nr_pages,
						 struct page **page_array)
{
	int nr_populated = 0;
	while (nr_populated < nr_pages && page_array[nr_populated])
		nr_populated++;
	for (; nr_populated < nr_pages; nr_populated++) {
		if (page_array[nr_populated])
			continue;
		struct page *page = __alloc_pages_noprof(gfp, 0, preferred_nid, nodemask);
		if (!page)
			break;
		page_array[nr_populated] = page;
	}
	return nr_populated;
}

// ---------------------------------------------------------------------------
// Per-CPU caches: sizing, set-up and drains

static void per_cpu_pages_init(struct per_cpu_pages *pcp)
{
	memset(pcp, 0, sizeof(*pcp));
	spin_lock_init(&pcp->lock);
	for (int pindex = 0; pindex < NR_PCP_LISTS; pindex++)
		list_init(&pcp->lists[pindex]);
	pcp->high_min = 0;
	pcp->high_max = 0;
	pcp->batch = 1;
}

static int zone_batchsize(struct zone *zone)
{
	unsigned long m = zone_managed_pages(zone);
	if (m < 4096)
		return 0;
	int batch = (int)kmin<unsigned long>(m >> 10, 256);
	batch = batch / 4 + batch / 8;
	// The largest power of two not above it, minus one.
	batch = (1 << (31 - __builtin_clz(batch))) - 1;
	return batch;
}

static int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction)
{
	unsigned long total_pages;
	if (!high_fraction)
		total_pages = low_wmark_pages(zone);
	else
		total_pages = zone_managed_pages(zone) / high_fraction;
	int nr_cpus = 1 + cpu_online;
	long high = total_pages / nr_cpus;
	return (int)kmax<long>(high, batch << 2);
}

static void __zone_set_pageset_high_and_batch(struct zone *zone, int high_min, int high_max,
					      int batch)
{
	if (zone->per_cpu_pageset == boot_pageset)
		return;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
		pcp->high_min = high_min;
		pcp->high_max = high_max;
		pcp->batch = batch;
	}
}

static void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online)
{
	int new_high_min, new_high_max;
	int new_batch = kmax(1, zone_batchsize(zone));
	if (percpu_pagelist_high_fraction) {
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
	zone->per_cpu_pageset = boot_pageset;
	zone->pageset_high_min = 0;
	zone->pageset_high_max = 0;
	zone->pageset_batch = 1;
	if (populated_zone(zone))
		pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
			 zone_batchsize(zone));
}

extern "C" void boot_pagesets_init(void)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		per_cpu_pages_init(&boot_pageset[cpu]);
}

static void setup_zone_pageset(struct zone *zone)
{
	size_t bytes = sizeof(struct per_cpu_pages) * NR_CPUS;
	auto *sets = (struct per_cpu_pages *)alloc_pages_exact(bytes, GFP_KERNEL);
	if (!sets)
		panic("Failed to allocate the per-CPU page caches of zone %s", zone->name);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		per_cpu_pages_init(&sets[cpu]);
	// Pages already on the boot cache of this CPU go back first.
	drain_local_pages(zone);
	zone->per_cpu_pageset = sets;
	zone->pageset_high_min = zone->pageset_high_max = zone->pageset_batch = 0;
	zone_set_pageset_high_and_batch(zone, 0);
}

extern "C" void setup_per_cpu_pageset(void)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		setup_zone_pageset(zone);
}

static void drain_pages_zone(int cpu, struct zone *zone)
{
	struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
	int count;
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

extern "C" void drain_local_pages(struct zone *zone)
{
	int cpu = this_cpu();
	if (zone) {
		drain_pages_zone(cpu, zone);
		return;
	}
	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

// Remote caches are drained from here under their lock; nothing is queued.
extern "C" void drain_all_pages(struct zone *zone)
{
	static DEFINE_SPINLOCK(pcpu_drain_lock);
	if (!spin_trylock(&pcpu_drain_lock)) {
		if (!zone)
			return;
		spin_lock(&pcpu_drain_lock);
	}
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (zone) {
			if (zone_pcp(zone, cpu)->count)
				drain_pages_zone(cpu, zone);
			continue;
		}
		struct zone *z;
		for_each_populated_zone(z)
			if (zone_pcp(z, cpu)->count)
				drain_pages_zone(cpu, z);
		// The boot cache is shared by all zones: one pass covers it.
	}
	spin_unlock(&pcpu_drain_lock);
}

// ---------------------------------------------------------------------------
// Watermarks and reserves

extern "C" unsigned long nr_free_zone_pages(int offset)
{
	struct zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;
	struct zonelist *zonelist = node_zonelist(first_online_node_id(), GFP_KERNEL);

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

static unsigned long int_sqrt(unsigned long x)
{
	unsigned long r = 0;
	for (unsigned long bit = 1UL << 62; bit; bit >>= 2) {
		if (x >= r + bit) {
			x -= r + bit;
			r = (r >> 1) + bit;
		} else {
			r >>= 1;
		}
	}
	return r;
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

static void calculate_totalreserve_pages(void)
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

extern "C" void setup_per_zone_wmarks(void)
{
	unsigned long pages_min = min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;
	unsigned long flags;

	for_each_zone(zone)
		if (zone_idx(zone) != ZONE_MOVABLE)
			lowmem_pages += zone_managed_pages(zone);

	for_each_zone(zone) {
		spin_lock_irqsave(&zone->lock, flags);
		unsigned long managed = zone_managed_pages(zone);
		u64 tmp = lowmem_pages ? (u64)pages_min * managed / lowmem_pages : 0;
		if (zone_idx(zone) == ZONE_MOVABLE)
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
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	calculate_totalreserve_pages();

	for_each_zone(zone)
		zone_set_pageset_high_and_batch(zone, 0);
}

extern "C" int init_per_zone_wmark_min(void)
{
	calculate_min_free_kbytes();
	setup_per_zone_wmarks();
	setup_per_zone_lowmem_reserve();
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
// Zonelists

/* The highest populated zone other than the movable one. */
enum zone_type policy_zone;

static void build_zonerefs_node(struct pglist_data *pgdat, struct zoneref *zonerefs, int *nr)
{
	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		struct zone *zone = pgdat->node_zones + zone_type;
		if (populated_zone(zone)) {
			zonerefs[*nr].zone = zone;
			zonerefs[*nr].zone_idx = zone_type;
			(*nr)++;
			if (zone_type > (int)policy_zone && zone_type != ZONE_MOVABLE)
				policy_zone = (enum zone_type)zone_type;
		}
	}
}

static void build_zonelists(struct pglist_data *pgdat)
{
	int local_node = pgdat->node_id;
	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	int nr_zones = 0, nr_nodes = 0, nid;
	int node_order[MM_ZONELIST_NODES];

	// Own node first, then the others in ascending order.
	node_order[nr_nodes++] = local_node;
	for_each_node_state(nid, N_MEMORY)
		if (nid != local_node && nr_nodes < MM_ZONELIST_NODES)
			node_order[nr_nodes++] = nid;

	for (int i = 0; i < nr_nodes; i++)
		build_zonerefs_node(NODE_DATA(node_order[i]), zonerefs, &nr_zones);
	zonerefs[nr_zones].zone = nullptr;
	zonerefs[nr_zones].zone_idx = 0;

	zonerefs = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
	nr_zones = 0;
	build_zonerefs_node(pgdat, zonerefs, &nr_zones);
	zonerefs[nr_zones].zone = nullptr;
	zonerefs[nr_zones].zone_idx = 0;

	pr_info("Fallback order for Node %d: ", local_node);
	for (int i = 0; i < nr_nodes; i++)
		pr_cont("%d ", node_order[i]);
	pr_cont("\n");
}

extern "C" void build_all_zonelists(struct pglist_data *pgdat)
{
	struct pglist_data *p;
	for_each_online_pgdat(p)
		build_zonelists(p);

	unsigned long vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
	page_group_by_mobility_disabled = vm_total_pages <= pageblock_nr_pages * MIGRATE_TYPES;

	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n",
		(unsigned)nr_online_nodes, page_group_by_mobility_disabled ? "off" : "on",
		(long)vm_total_pages);
	pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}
