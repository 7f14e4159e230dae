// Exact-size and bulk page allocation.
#include "page_alloc_internal.h"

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
