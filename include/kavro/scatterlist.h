/*
 * Scatterlists: buffers described as page fragments, in chunks linked by
 * chain elements so that a list of any length is walked with sg_next().
 */
#pragma once

#include <kavro/bug.h>
#include <kavro/gfp_types.h>
#include <kavro/mm_types.h>
#include <kavro/types.h>

struct scatterlist {
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	u64 dma_address;
	unsigned int dma_length;
	unsigned int dma_flags;
};

static_assert(sizeof(struct scatterlist) == 32, "a page holds 128 elements");

struct sg_table {
	struct scatterlist *sgl; /* the list */
	unsigned int nents; /* number of mapped entries */
	unsigned int orig_nents; /* original size of list */
};

#define SG_CHAIN 0x01UL
#define SG_END 0x02UL
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)

#define SG_MAX_SINGLE_ALLOC 128
/* Elements per pool-backed chunk: one page's worth. */
#define SG_CHUNK_SIZE 128

/* A table built by successive appends of page runs. */
struct sg_append_table {
	struct sg_table sgt; /* the table */
	struct scatterlist *prv; /* last populated sge in the table */
	unsigned int total_nents; /* total sges including chain links */
};

static inline unsigned int __sg_flags(struct scatterlist *sg)
{
	return sg->page_link & SG_PAGE_LINK_MASK;
}

static inline struct scatterlist *sg_chain_ptr(struct scatterlist *sg)
{
	return reinterpret_cast<struct scatterlist *>(sg->page_link & ~SG_PAGE_LINK_MASK);
}

static inline bool sg_is_chain(struct scatterlist *sg)
{
	return __sg_flags(sg) & SG_CHAIN;
}

static inline bool sg_is_last(struct scatterlist *sg)
{
	return __sg_flags(sg) & SG_END;
}

static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	unsigned long page_link = sg->page_link & SG_PAGE_LINK_MASK;

	// The mark bits live in the pointer's low bits.
	BUG_ON(reinterpret_cast<unsigned long>(page) & SG_PAGE_LINK_MASK);
	sg->page_link = page_link | reinterpret_cast<unsigned long>(page);
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
			       unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

static inline struct page *sg_page(struct scatterlist *sg)
{
	return reinterpret_cast<struct page *>(sg->page_link & ~SG_PAGE_LINK_MASK);
}

static inline void __sg_chain(struct scatterlist *chain_sg, struct scatterlist *sgl)
{
	// Offset and length are unused for a chain entry; clear them.
	chain_sg->offset = 0;
	chain_sg->length = 0;
	chain_sg->page_link = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}

static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents,
			    struct scatterlist *sgl)
{
	__sg_chain(&prv[prv_nents - 1], sgl);
}

static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= SG_END;
	sg->page_link &= ~SG_CHAIN;
}

static inline void sg_unmark_end(struct scatterlist *sg)
{
	sg->page_link &= ~SG_END;
}

#define for_each_sg(sglist, sg, nr, __i) \
	for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

static inline unsigned int sg_page_count(const struct scatterlist *sg)
{
	return (sg->offset + sg->length + 4095) >> 12;
}

/* Walking the pages an element list covers, one page per step. */
struct sg_page_iter {
	struct scatterlist *sg; /* current element */
	unsigned int sg_pgoffset; /* page index within the element's run */
	unsigned int __nents; /* elements still allowed */
	int __pg_advance; /* pages to step before the next report */
};

/* The same walk over the DMA side of the elements. */
struct sg_dma_page_iter {
	struct sg_page_iter base;
};

#define SG_ITER_ATOMIC (1 << 0) /* map atomically: no sleeping while mapped */
#define SG_ITER_TO_SG (1 << 1) /* the caller writes into the list */
#define SG_ITER_FROM_SG (1 << 2) /* the caller reads from the list */

/* Walking the bytes of a list piece by piece; a piece never crosses a page. */
struct sg_mapping_iter {
	struct page *page; /* page of the current piece */
	void *addr; /* its kernel address */
	size_t length; /* bytes of the current piece */
	size_t consumed; /* bytes the caller used; may be lowered before the next step */
	struct sg_page_iter piter;
	unsigned int __offset; /* offset in the current page */
	unsigned int __remaining; /* bytes left in the current page's piece */
	unsigned int __flags;
};

struct iov_iter;

typedef struct scatterlist *(sg_alloc_fn)(unsigned int, gfp_t);
typedef void(sg_free_fn)(struct scatterlist *, unsigned int);

extern "C" {
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
		     sg_alloc_fn *alloc_fn);
void __sg_free_table(struct sg_table *table, unsigned int max_ents,
		     unsigned int nents_first_chunk, sg_free_fn *free_fn, unsigned int num_ents);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(struct sg_table *table);
void sg_free_append_table(struct sg_append_table *table);

int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
				     unsigned int n_pages, unsigned int offset, unsigned long size,
				     unsigned int max_segment, unsigned int left_pages,
				     gfp_t gfp_mask);
int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages,
				      unsigned int n_pages, unsigned int offset, unsigned long size,
				      unsigned int max_segment, gfp_t gfp_mask);

/* Tables whose chunks come from the preallocated pools (block I/O). */
int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned nents_first_chunk);
void sg_free_table_chained(struct sg_table *table, unsigned nents_first_chunk);
const char *sg_pool_name(unsigned short nents);
int sg_pool_init(void);

/* Buffers of freshly allocated page blocks, described as a list. */
struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order,
				    bool chainable, gfp_t gfp, unsigned int *nent_p);
struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p);
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order);
void sgl_free_order(struct scatterlist *sgl, int order);
void sgl_free(struct scatterlist *sgl);

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      off_t skip, bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, off_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  off_t skip);
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, off_t skip);

ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
			   unsigned int sg_max, unsigned int extraction_flags);
}

static inline struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
	return reinterpret_cast<struct page *>(piter->sg->page_link & ~SG_PAGE_LINK_MASK) +
	       piter->sg_pgoffset;
}

static inline u64 sg_page_iter_dma_address(struct sg_dma_page_iter *dma_iter)
{
	return dma_iter->base.sg->dma_address + ((u64)dma_iter->base.sg_pgoffset << 12);
}

#define for_each_sg_page(sglist, piter, nents, pgoffset)                                      \
	for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset));                     \
	     __sg_page_iter_next(piter);)
