// Buffers of freshly allocated page blocks, described as a scatterlist.
// Apart from the list code so that plain list users need no page allocator.

#include <kavro/gfp.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>

extern "C" {

struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order,
				    bool chainable, gfp_t gfp, unsigned int *nent_p)
{
	unsigned int elem_len = (unsigned int)(PAGE_SIZE << order);
	unsigned long long nent64 = (length + elem_len - 1) / elem_len;
	unsigned int nent = (unsigned int)nent64, nalloc;

	/* The element count times its size must cover length in 32 bits. */
	if ((unsigned long long)(u32)(nent * elem_len) < length)
		return nullptr;
	nalloc = nent;
	if (chainable) {
		/* A spare element the caller may turn into a link. */
		if (nalloc + 1 < nalloc)
			return nullptr;
		nalloc++;
	}
	auto *sgl = static_cast<struct scatterlist *>(
		kmalloc_array(nalloc, sizeof(struct scatterlist), gfp & ~GFP_DMA));
	if (!sgl)
		return nullptr;

	sg_init_table(sgl, nalloc);
	struct scatterlist *sg = sgl;
	while (length) {
		unsigned int elem = (unsigned int)kmin<unsigned long long>(elem_len, length);
		struct page *page = alloc_pages(gfp, order);
		if (!page) {
			sgl_free_order(sgl, (int)order);
			return nullptr;
		}
		sg_set_page(sg, page, elem, 0);
		length -= elem;
		sg = sg_next(sg);
	}
	if (nent_p)
		*nent_p = nent;
	return sgl;
}

struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nents, i) {
		if (!sg)
			break;
		if (struct page *page = sg_page(sg))
			__free_pages(page, (unsigned int)order);
	}
	kfree(sgl);
}

void sgl_free_order(struct scatterlist *sgl, int order)
{
	sgl_free_n_order(sgl, INT_MAX, order);
}

void sgl_free(struct scatterlist *sgl)
{
	sgl_free_order(sgl, 0);
}

} // extern "C"
