/* The page allocator's entry points and the reading of allocation flags. */
#pragma once

#include <kavro/gfp_types.h>
#include <kavro/mmzone.h>

struct page;
struct folio;
struct list_head;

extern "C" {
extern gfp_t gfp_allowed_mask;

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				  nodemask_t *nodemask);
struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				   nodemask_t *nodemask);
struct page *alloc_pages_noprof(gfp_t gfp, unsigned int order);
struct folio *folio_alloc_noprof(gfp_t gfp, unsigned int order);
unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page_noprof(gfp_t gfp_mask);
void *alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid_noprof(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);
/*
 * Fills page_array (its NULL entries) or adds to page_list up to nr_pages
 * order-0 pages; returns the number of populated entries.
 */
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, nodemask_t *nodemask,
				      int nr_pages, struct list_head *page_list,
				      struct page **page_array);
void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void free_unref_page(struct page *page, unsigned int order);
void drain_local_pages(struct zone *zone);
void drain_all_pages(struct zone *zone);
void __drain_all_pages(struct zone *zone, bool force_all_cpus);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
unsigned long nr_free_buffer_pages(void);
void split_page(struct page *page, unsigned int order);
}

#define __alloc_pages(...) __alloc_pages_noprof(__VA_ARGS__)
#define alloc_pages(...) alloc_pages_noprof(__VA_ARGS__)
#define folio_alloc(...) folio_alloc_noprof(__VA_ARGS__)
#define __folio_alloc(...) __folio_alloc_noprof(__VA_ARGS__)
#define __get_free_pages(...) get_free_pages_noprof(__VA_ARGS__)
#define get_zeroed_page(...) get_zeroed_page_noprof(__VA_ARGS__)
#define alloc_pages_exact(...) alloc_pages_exact_noprof(__VA_ARGS__)
#define alloc_pages_exact_nid(...) alloc_pages_exact_nid_noprof(__VA_ARGS__)
#define alloc_page(gfp) alloc_pages(gfp, 0)
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)
#define alloc_pages_bulk(gfp, nr, arr)                                                          \
	alloc_pages_bulk_noprof(gfp, NUMA_NO_NODE, nullptr, nr, nullptr, arr)
#define alloc_pages_bulk_list(gfp, nr, list)                                                    \
	alloc_pages_bulk_noprof(gfp, NUMA_NO_NODE, nullptr, nr, list, nullptr)

/* NUMA_NO_NODE selects the running CPU's node. */
static inline struct page *alloc_pages_node_noprof(int nid, gfp_t gfp, unsigned int order)
{
	return __alloc_pages_noprof(gfp, order, nid, nullptr);
}
#define alloc_pages_node(...) alloc_pages_node_noprof(__VA_ARGS__)

/* Highest usable zone: a table of 2-bit zone numbers indexed by the zone bits. */
#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define GFP_ZONE_TABLE 0x1320122u
static inline enum zone_type gfp_zone(gfp_t flags)
{
	unsigned int bit = flags & GFP_ZONEMASK;
	return (enum zone_type)((GFP_ZONE_TABLE >> (bit * 2)) & 3);
}

#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_MOVABLE_SHIFT 3
static inline int gfp_migratetype(gfp_t gfp_flags)
{
	if (unlikely(page_group_by_mobility_disabled))
		return MIGRATE_UNMOVABLE;
	return (gfp_flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT;
}

static inline int gfp_zonelist(gfp_t flags)
{
	return (flags & __GFP_THISNODE) ? ZONELIST_NOFALLBACK : ZONELIST_FALLBACK;
}

static inline struct zonelist *node_zonelist(int nid, gfp_t flags)
{
	return NODE_DATA(nid)->node_zonelists + gfp_zonelist(flags);
}

static inline bool gfpflags_allow_blocking(const gfp_t gfp_flags)
{
	return !!(gfp_flags & __GFP_DIRECT_RECLAIM);
}

static inline bool gfp_compaction_allowed(gfp_t gfp_mask)
{
	return gfp_mask & __GFP_IO;
}
