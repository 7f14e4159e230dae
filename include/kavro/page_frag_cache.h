/*
 * Page fragment caches: small pieces carved downward out of one 32 KiB
 * compound page, each carrying one page reference.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/gfp_types.h>

struct page;

#define PAGE_FRAG_CACHE_MAX_SIZE 32768
#define PAGE_FRAG_CACHE_MAX_ORDER 3

/*
 * Owned by its user, one per CPU and context: the cache has no lock of
 * its own.
 */
struct page_frag_cache {
	void *va;		/* start of the current page, NULL when none */
	u16 offset;		/* the next fragment ends here */
	u16 size;		/* 32768, or 4096 when the large page failed */
	u32 pagecnt_bias;	/* references the cache still holds */
	bool pfmemalloc;	/* the page came from the emergency reserves */
};

extern "C" {
void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask,
			      unsigned int align_mask);
void page_frag_free(void *addr);
void __page_frag_cache_drain(struct page *page, unsigned int count);
void page_frag_cache_drain(struct page_frag_cache *nc);
}

static inline void page_frag_cache_init(struct page_frag_cache *nc)
{
	nc->va = nullptr;
}

static inline void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz,
				    gfp_t gfp_mask)
{
	return __page_frag_alloc_align(nc, fragsz, gfp_mask, ~0u);
}

static inline void *page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz,
					  gfp_t gfp_mask, unsigned int align)
{
	return __page_frag_alloc_align(nc, fragsz, gfp_mask, -align);
}
