// The page allocator's own helpers and the links between its files: the
// buddy lists and fast path (page_alloc.cpp), the slow path, the per-CPU
// caches, watermarks, zonelists, exact-size and bulk allocation and the
// sysctl handlers.
#pragma once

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

/*
 * Boot caches: high 0 and batch 1, so that every free goes straight back
 * to the buddy lists. A zone whose per_cpu_pageset is still NULL uses
 * them. They are set up again when the zonelists are built, after every
 * CPU has its own per-CPU area: a set-up done on the image's load area
 * would leave each CPU's copy of the list heads pointing at the load area.
 */
DECLARE_PER_CPU(struct per_cpu_pages, boot_pageset);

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

#define FPI_NONE 0
#define FPI_SKIP_REPORT 1
#define FPI_TAIL 2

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

struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct zoneref *preferred_zoneref;
	int migratetype;
	enum zone_type highest_zoneidx;
	bool spread_dirty_pages;
};

static inline struct zoneref *first_zones_in_nodemask(struct zonelist *zl, enum zone_type high,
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

static inline int numa_node_id(void)
{
	return cpu_to_node(raw_smp_processor_id());
}

extern "C" {
// Sizing changes of the per-CPU caches, and the disable/enable pair.
extern struct mutex pcp_batch_high_lock;
}

// Zonelist rebuilds are published through this sequence count; the slow
// path restarts its decisions when one happened meanwhile.
extern unsigned int zonelist_update_seq;
extern spinlock_t zonelist_update_lock;

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
				    const struct alloc_context *ac);

bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force);

int resolve_preferred_nid(int nid);

void zone_statistics(struct zone *preferred_zone, struct zone *z, long nr);

bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid,
			 nodemask_t *nodemask, struct alloc_context *ac,
			 gfp_t *alloc_gfp, unsigned int *alloc_flags);

void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
		   unsigned int alloc_flags);

struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype,
			       unsigned int alloc_flags, struct per_cpu_pages *pcp,
			       struct list_head *list);

void __free_pages_ok(struct page *page, unsigned int order, int fpi_flags);

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
				    struct alloc_context *ac);

bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
			 int highest_zoneidx, unsigned int alloc_flags, gfp_t gfp_mask);

bool cond_accept_memory(struct zone *zone, unsigned int order);
