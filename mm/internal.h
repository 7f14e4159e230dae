/* Declarations shared by the memory-management files only. */
#pragma once

#include <kavro/kernel.h>
#include <kavro/types.h>
#include <kavro/nodemask.h>

struct page;
struct zone;

extern "C" {
void dump_stack(void);
}

/* Corrupt allocator state is not survivable. */
#define MM_BUG_ON(cond)                                                                        \
	do {                                                                                   \
		if (unlikely(cond))                                                            \
			panic("kernel BUG at %s:%d: %s", __FILE__, __LINE__, #cond);           \
	} while (0)

#define MM_WARN_ON(cond)                                                                       \
	({                                                                                     \
		bool __w = !!(cond);                                                           \
		if (unlikely(__w)) {                                                           \
			printk(KERN_WARNING "WARNING: at %s:%d: %s\n", __FILE__, __LINE__,     \
			       #cond);                                                         \
			dump_stack();                                                          \
		}                                                                              \
		unlikely(__w);                                                                 \
	})

#define MM_WARN_ON_ONCE(cond)                                                                  \
	({                                                                                     \
		static bool __warned;                                                          \
		bool __w = !!(cond);                                                           \
		if (unlikely(__w) && !__warned) {                                              \
			__warned = true;                                                       \
			printk(KERN_WARNING "WARNING: at %s:%d: %s\n", __FILE__, __LINE__,     \
			       #cond);                                                         \
			dump_stack();                                                          \
		}                                                                              \
		unlikely(__w);                                                                 \
	})

/* The page allocator's own pieces, shared with boot set-up, statistics and hotplug. */
struct free_area;
struct per_cpu_pages;
struct per_cpu_zonestat;
struct pglist_data;
struct zoneref;

extern "C" {
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
		     int migratetype, int fpi_flags);
void split_large_buddy(struct zone *zone, struct page *page, unsigned long pfn, int order,
		       int fpi_flags);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
			   bool claimable, bool *claim_block);
void bad_page(struct page *page, const char *reason);
int free_tail_page_prepare(struct page *head, struct page *page);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
int __gfp_pfmemalloc_flags(gfp_t gfp_mask);

/* Memory-map initialisation deferred to late boot (mm_init.cpp). */
bool deferred_grow_zone(struct zone *zone, unsigned int order);
int deferred_init_memmap(void *pgdat);
void deferred_init_memmap_chunk(unsigned long start_pfn, unsigned long end_pfn, void *zone);

/* Per-CPU page lists. */
void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex);
void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page,
			    int migratetype, unsigned int order);
int zone_batchsize(struct zone *zone);
int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction);
void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online);
void __zone_set_pageset_high_and_batch(struct zone *zone, int high_min, int high_max, int batch);
void zone_pcp_init(struct zone *zone);
void boot_pagesets_init(void);
void setup_zone_pageset(struct zone *zone);
void zone_pcp_disable(struct zone *zone);
void zone_pcp_enable(struct zone *zone);
void zone_pcp_reset(struct zone *zone);
int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp);
void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void setup_pcp_cacheinfo(unsigned int cpu, unsigned int cache_slice_pages);
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);

/* Watermarks, reserves and zonelists. */
void calculate_min_free_kbytes(void);
void calculate_totalreserve_pages(void);
void setup_per_zone_lowmem_reserve(void);
void setup_min_unmapped_ratio(void);
void setup_min_slab_ratio(void);
int build_zonerefs_node(struct pglist_data *pgdat, struct zoneref *zonerefs);
int find_next_best_node(int node, nodemask_t *used_node_mask);
}

/* Page-allocator hooks the boot-memory hand-over uses. */
extern "C" {
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid);
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
int early_pfn_to_nid(unsigned long pfn);
}

#include <kavro/jump_label.h>
extern struct static_key_true deferred_pages;
/* Whether part of some node's memory map still waits for late boot. */
static inline bool deferred_pages_enabled(void)
{
	return static_branch_unlikely(&deferred_pages);
}
