// The buddy allocator: free lists per order and mobility type, the
// per-CPU page caches in front of them, watermarks and zonelists.
#include <kavro/lockdep.h>
#include "page_alloc_internal.h"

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


extern "C" void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
				unsigned int order, int migratetype, int fpi_flags)
{
	unsigned long buddy_pfn = 0;
	struct page *buddy;

	lockdep_assert_held(&zone->lock);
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


/*
 * Gives a reserved pageblock back to ordinary use, so that a failing
 * request does not fail while the reserve holds free pages.
 */
bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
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

void __free_pages_ok(struct page *page, unsigned int order, int fpi_flags)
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

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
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

struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype,
			       unsigned int alloc_flags, struct per_cpu_pages *pcp,
			       struct list_head *list)
{
	struct page *page;

	lockdep_assert_held(&pcp->lock);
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

void zone_statistics(struct zone *preferred_zone, struct zone *z, long nr)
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

bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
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
bool cond_accept_memory(struct zone *zone, unsigned int order)
{
	(void)zone;
	(void)order;
	return false;
}

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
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
// Entry points

bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid,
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

int resolve_preferred_nid(int nid)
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
