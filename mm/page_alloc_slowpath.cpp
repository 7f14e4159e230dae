// The allocation slow path: waking the reclaimers, compaction, direct
// reclaim and the OOM killer, the retry decisions between them and the
// report of a failed allocation.
#include "page_alloc_internal.h"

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

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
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
