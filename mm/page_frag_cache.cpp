// Page fragment caches: small aligned pieces carved downward out of one
// compound page, tracked by a reference-count bias so that handing out a
// fragment touches no shared counter.
#include <kavro/mm.h>
#include <kavro/page_frag_cache.h>

#define PAGE_FRAG_CACHE_BIAS (PAGE_FRAG_CACHE_MAX_SIZE + 1)

static inline bool page_is_pfmemalloc(const struct page *page)
{
	// Set by the page allocator for pages taken from the emergency reserves.
	return (unsigned long)page->lru.next == 2UL;
}

static inline struct page *virt_to_head_page(const void *addr)
{
	return compound_head(virt_to_page(addr));
}

static struct page *__page_frag_cache_refill(struct page_frag_cache *nc, gfp_t gfp_mask)
{
	// The large page is only worth it while it comes cheap.
	gfp_t gfp = (gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN |
		    __GFP_NORETRY | __GFP_NOMEMALLOC;
	struct page *page = alloc_pages_node(NUMA_NO_NODE, gfp, PAGE_FRAG_CACHE_MAX_ORDER);
	nc->size = page ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
	if (!page)
		page = alloc_pages_node(NUMA_NO_NODE, gfp_mask, 0);
	nc->va = page ? page_address(page) : nullptr;
	return page;
}

extern "C" void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz,
					 gfp_t gfp_mask, unsigned int align_mask)
{
	struct page *page;
	int offset;

	if (unlikely(!nc->va)) {
refill:
		page = __page_frag_cache_refill(nc, gfp_mask);
		if (!page)
			return nullptr;
		// The cache owns every reference until it hands one out per fragment.
		atomic_add(PAGE_FRAG_CACHE_MAX_SIZE, &page->_refcount);
		nc->pfmemalloc = page_is_pfmemalloc(page);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_BIAS;
		nc->offset = nc->size;
	}

	offset = (int)nc->offset - (int)fragsz;
	if (unlikely(offset < 0)) {
		page = virt_to_page(nc->va);
		// Fragments still out: their holders free the page.
		if (atomic_sub_return((int)nc->pagecnt_bias, &page->_refcount) != 0)
			goto refill;
		if (unlikely(nc->pfmemalloc)) {
			free_unref_page(page, compound_order(page));
			goto refill;
		}
		// Every fragment came back: reuse the page from its end.
		set_page_count(page, PAGE_FRAG_CACHE_BIAS);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_BIAS;
		offset = (int)nc->size - (int)fragsz;
		if (unlikely(offset < 0))
			return nullptr;
	}

	nc->pagecnt_bias--;
	offset &= align_mask;
	nc->offset = (u16)offset;
	return (char *)nc->va + offset;
}

extern "C" void page_frag_free(void *addr)
{
	struct page *page = virt_to_head_page(addr);
	if (unlikely(page_ref_dec_and_test(page)))
		free_unref_page(page, compound_order(page));
}

extern "C" void __page_frag_cache_drain(struct page *page, unsigned int count)
{
	if (atomic_sub_return((int)count, &page->_refcount) == 0)
		free_unref_page(page, compound_order(page));
}

extern "C" void page_frag_cache_drain(struct page_frag_cache *nc)
{
	if (!nc->va)
		return;
	__page_frag_cache_drain(virt_to_head_page(nc->va), nc->pagecnt_bias);
	nc->va = nullptr;
}
