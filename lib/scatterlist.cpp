// Scatterlists: walking, chained tables, buffers of fresh pages, the page
// and mapping iterators with their copy helpers, and lists built from an
// I/O iterator.

#include <kavro/bug.h>
#include <kavro/bvec.h>
#include <kavro/errno.h>
#include <kavro/folio_queue.h>
#include <kavro/gfp.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/page-flags.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/vmalloc.h>
#include <kavro/xarray.h>

namespace {

struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
	return static_cast<struct scatterlist *>(kmalloc_array(nents, sizeof(struct scatterlist),
								gfp_mask));
}

void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	(void)nents;
	kfree(sg);
}

bool pages_are_mergeable(struct page *a, struct page *b)
{
	if (page_to_pfn(a) != page_to_pfn(b) + 1)
		return false;
	// Device memory may only merge within one device page map, which
	// the page descriptor does not record yet: never merge it.
	if (page_zonenum(a) == ZONE_DEVICE || page_zonenum(b) == ZONE_DEVICE)
		return false;
	return true;
}

struct scatterlist *get_next_sg(struct sg_append_table *table, struct scatterlist *cur,
				unsigned long needed_sges, gfp_t gfp_mask)
{
	struct scatterlist *new_sg, *next_sg;
	unsigned int alloc_size;

	if (cur) {
		next_sg = sg_next(cur);
		// Check if the last entry should be kept for chaining.
		if (!sg_is_last(next_sg) || needed_sges == 1)
			return next_sg;
	}

	alloc_size = min_t(unsigned long, needed_sges, SG_MAX_SINGLE_ALLOC);
	new_sg = sg_kmalloc(alloc_size, gfp_mask);
	if (!new_sg)
		return static_cast<struct scatterlist *>(ERR_PTR(-ENOMEM));
	sg_init_table(new_sg, alloc_size);
	if (cur) {
		table->total_nents += alloc_size - 1;
		__sg_chain(next_sg, new_sg);
	} else {
		table->sgt.sgl = new_sg;
		table->total_nents = alloc_size;
	}
	return new_sg;
}

} // namespace

extern "C" {

struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;

	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);

	return sg;
}

int sg_nents(struct scatterlist *sg)
{
	int nents;

	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	int nents;
	u64 total;

	if (!len)
		return 0;

	for (nents = 0, total = 0; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg, *ret = nullptr;
	unsigned int i;

	for_each_sg(sgl, sg, nents, i)
		ret = sg;

	BUG_ON(!sg_is_last(ret));
	return ret;
}

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)((unsigned long)buf % PAGE_SIZE));
}

void __sg_free_table(struct sg_table *table, unsigned int max_ents,
		     unsigned int nents_first_chunk, sg_free_fn *free_fn, unsigned int num_ents)
{
	struct scatterlist *sgl, *next;
	unsigned int curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;

	if (unlikely(!table->sgl))
		return;

	sgl = table->sgl;
	while (num_ents) {
		unsigned int alloc_size = num_ents;
		unsigned int sg_size;

		// A chunk that is not the last holds curr_max_ents elements,
		// its final one being the link to the next chunk.
		if (alloc_size > curr_max_ents) {
			next = sg_chain_ptr(&sgl[curr_max_ents - 1]);
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}

		num_ents -= sg_size;
		if (nents_first_chunk)
			nents_first_chunk = 0;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		curr_max_ents = max_ents;
	}

	table->sgl = nullptr;
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->orig_nents);
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp_mask,
		     sg_alloc_fn *alloc_fn)
{
	struct scatterlist *sg, *prv;
	unsigned int left;
	unsigned curr_max_ents = nents_first_chunk ? nents_first_chunk : max_ents;
	unsigned prv_max_ents = 0;

	memset(table, 0, sizeof(*table));

	if (nents == 0)
		return -EINVAL;

	left = nents;
	prv = nullptr;
	do {
		unsigned int sg_size, alloc_size = left;

		if (alloc_size > curr_max_ents) {
			alloc_size = curr_max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}

		left -= sg_size;

		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp_mask);
		}
		if (unlikely(!sg)) {
			// Adjust entry count to reflect that the last entry
			// of the previous table won't be used for linkage,
			// so a following free covers that chunk in full.
			if (prv)
				table->nents = ++table->orig_nents;

			return -ENOMEM;
		}

		sg_init_table(sg, alloc_size);
		table->nents = table->orig_nents += sg_size;

		// If this is the first mapping, assign the sg table header.
		// If this is not the first mapping, chain previous part.
		if (prv)
			sg_chain(prv, prv_max_ents, sg);
		else
			table->sgl = sg;

		// If no more entries after this one, mark the end.
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);

		prv = sg;
		prv_max_ents = curr_max_ents;
		curr_max_ents = max_ents;
	} while (left);

	return 0;
}

void sg_free_append_table(struct sg_append_table *table)
{
	__sg_free_table(&table->sgt, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->total_nents);
}

int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages,
				     unsigned int n_pages, unsigned int offset, unsigned long size,
				     unsigned int max_segment, unsigned int left_pages,
				     gfp_t gfp_mask)
{
	unsigned int chunks, cur_page, seg_len, i, prv_len = 0;
	unsigned int added_nents = 0;
	struct scatterlist *s = sgt_append->prv;
	struct page *last_pg;

	// The algorithm below requires max_segment to be aligned to
	// PAGE_SIZE, otherwise it can create larger segments than allowed.
	max_segment = ALIGN_DOWN(max_segment, PAGE_SIZE);
	if (WARN_ON(max_segment < PAGE_SIZE))
		return -EINVAL;

	if (WARN_ON(sgt_append->prv && offset))
		return -EINVAL;

	// A closed table has no element after its last one to append into.
	if (sgt_append->prv && sg_is_last(sgt_append->prv))
		return -EINVAL;

	if (sgt_append->prv) {
		const unsigned long paddr =
			(page_to_pfn(sg_page(sgt_append->prv)) * PAGE_SIZE + sgt_append->prv->offset +
			 sgt_append->prv->length) / PAGE_SIZE;

		prv_len = sgt_append->prv->length;
		if (page_to_pfn(pages[0]) == paddr) {
			last_pg = pfn_to_page(paddr - 1);
			while (n_pages && pages_are_mergeable(pages[0], last_pg)) {
				if (sgt_append->prv->length + PAGE_SIZE > max_segment)
					break;
				sgt_append->prv->length += PAGE_SIZE;
				last_pg = pages[0];
				pages++;
				n_pages--;
			}
			if (!n_pages)
				goto out;
		}
	}

	// Compute the number of contiguous chunks.
	chunks = 1;
	seg_len = 0;
	for (i = 1; i < n_pages; i++) {
		seg_len += PAGE_SIZE;
		if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
			chunks++;
			seg_len = 0;
		}
	}

	// Merging chunks and putting them into the scatterlist.
	cur_page = 0;
	for (i = 0; i < chunks; i++) {
		unsigned int j, chunk_size;

		// Look for the end of the current chunk.
		seg_len = 0;
		for (j = cur_page + 1; j < n_pages; j++) {
			seg_len += PAGE_SIZE;
			if (seg_len >= max_segment || !pages_are_mergeable(pages[j], pages[j - 1]))
				break;
		}

		// Pass how many chunks might be left.
		s = get_next_sg(sgt_append, s, chunks - i + left_pages, gfp_mask);
		if (IS_ERR(s)) {
			// Adjust the entry length to be as before the
			// function was called.
			if (sgt_append->prv)
				sgt_append->prv->length = prv_len;
			return PTR_ERR(s);
		}
		chunk_size = ((j - cur_page) << PAGE_SHIFT) - offset;
		sg_set_page(s, pages[cur_page], min_t(unsigned long, size, chunk_size), offset);
		added_nents++;
		size -= chunk_size;
		offset = 0;
		cur_page = j;
	}
	sgt_append->sgt.nents += added_nents;
	sgt_append->sgt.orig_nents = sgt_append->sgt.nents;
	sgt_append->prv = s;
out:
	if (!left_pages)
		sg_mark_end(s);
	return 0;
}

int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages,
				      unsigned int n_pages, unsigned int offset, unsigned long size,
				      unsigned int max_segment, gfp_t gfp_mask)
{
	struct sg_append_table append = {};
	int err;

	err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment,
					       0, gfp_mask);
	if (err) {
		sg_free_append_table(&append);
		return err;
	}
	*sgt = append.sgt;
	WARN_ON(append.total_nents != sgt->orig_nents);
	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp_mask,
				   sg_kmalloc);
	if (unlikely(ret))
		sg_free_table(table);
	return ret;
}


void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
			  unsigned int nents, unsigned long pgoffset)
{
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = (unsigned int)pgoffset;
}

} // extern "C"

namespace {

unsigned int sg_dma_page_count(const struct scatterlist *sg)
{
	return (sg->offset + sg->dma_length + 4095) >> 12;
}

template <unsigned int (*Count)(const struct scatterlist *)>
bool page_iter_next(struct sg_page_iter *piter)
{
	if (!piter->__nents || !piter->sg)
		return false;

	piter->sg_pgoffset += (unsigned int)piter->__pg_advance;
	piter->__pg_advance = 1;

	while (piter->sg_pgoffset >= Count(piter->sg)) {
		piter->sg_pgoffset -= Count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

/* The next piece: the rest of the current page of the current element. */
bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	if (!miter->__remaining) {
		if (!page_iter_next<sg_page_count>(&miter->piter))
			return false;

		struct scatterlist *sg = miter->piter.sg;
		miter->__offset = miter->piter.sg_pgoffset ? 0 : sg->offset;
		/* An element whose offset lies beyond its first page starts later. */
		miter->piter.sg_pgoffset += miter->__offset >> 12;
		miter->__offset &= PAGE_SIZE - 1;
		miter->__remaining = sg->offset + sg->length - (miter->piter.sg_pgoffset << 12) -
				     miter->__offset;
		miter->__remaining = min(miter->__remaining, (unsigned int)PAGE_SIZE - miter->__offset);
	}
	return true;
}

struct page *sg_miter_page(struct sg_mapping_iter *miter)
{
	return sg_page(miter->piter.sg) + miter->piter.sg_pgoffset;
}

} // namespace

extern "C" {

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	return page_iter_next<sg_page_count>(piter);
}

bool __sg_page_iter_dma_next(struct sg_dma_page_iter *dma_iter)
{
	return page_iter_next<sg_dma_page_count>(&dma_iter->base);
}

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_ITER_TO_SG | SG_ITER_FROM_SG)));
	miter->__flags = flags;
}

void sg_miter_stop(struct sg_mapping_iter *miter)
{
	WARN_ON(miter->consumed > miter->length);

	if (miter->addr) {
		miter->__offset += (unsigned int)miter->consumed;
		miter->__remaining -= (unsigned int)miter->consumed;
		if (miter->__flags & SG_ITER_ATOMIC) {
			WARN_ON_ONCE(!pagefault_disabled());
			pagefault_enable();
			preempt_enable();
		}
		miter->page = nullptr;
		miter->addr = nullptr;
		miter->length = 0;
		miter->consumed = 0;
	}
}

bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset)
{
	sg_miter_stop(miter);

	while (offset) {
		if (!sg_miter_get_next_page(miter))
			return false;
		unsigned int consumed = (unsigned int)kmin<off_t>(offset, miter->__remaining);
		miter->__offset += consumed;
		miter->__remaining -= consumed;
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);

	if (!sg_miter_get_next_page(miter))
		return false;

	miter->page = sg_miter_page(miter);
	miter->consumed = miter->length = miter->__remaining;
	/* Every page is in the direct map: mapping is only the atomic contract. */
	if (miter->__flags & SG_ITER_ATOMIC) {
		preempt_disable();
		pagefault_disable();
	}
	miter->addr = (char *)page_address(miter->page) + miter->__offset;
	return true;
}

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
		      off_t skip, bool to_buffer)
{
	unsigned int offset = 0;
	struct sg_mapping_iter miter;
	unsigned int sg_flags = SG_ITER_ATOMIC | (to_buffer ? SG_ITER_FROM_SG : SG_ITER_TO_SG);

	sg_miter_start(&miter, sgl, nents, sg_flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	while ((offset < buflen) && sg_miter_next(&miter)) {
		unsigned int len = (unsigned int)kmin<size_t>(miter.length, buflen - offset);
		if (to_buffer)
			memcpy((char *)buf + offset, miter.addr, len);
		else
			memcpy(miter.addr, (char *)buf + offset, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			   size_t buflen)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
			    size_t buflen, off_t skip)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
			  off_t skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, off_t skip)
{
	unsigned int offset = 0;
	struct sg_mapping_iter miter;

	sg_miter_start(&miter, sgl, nents, SG_ITER_ATOMIC | SG_ITER_TO_SG);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	while (offset < buflen && sg_miter_next(&miter)) {
		unsigned int len = (unsigned int)kmin<size_t>(miter.length, buflen - offset);
		memset(miter.addr, 0, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

} // extern "C"

namespace {

/*
 * User memory: the page pointers are parked in the tail of the caller's
 * element array, which the new elements reach last; each page is pinned.
 */
ssize_t extract_user_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
			   unsigned int sg_max, iov_iter_extraction_t extraction_flags)
{
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	struct page **pages;
	unsigned int npages;
	ssize_t ret = 0, res;
	size_t len, off;

	pages = (struct page **)(sg + sg_max) - sg_max;
	do {
		res = iov_iter_extract_pages(iter, &pages, (size_t)maxsize, sg_max, extraction_flags,
					     &off);
		if (res <= 0)
			goto failed;

		len = (size_t)res;
		maxsize -= res;
		ret += res;
		npages = (unsigned int)DIV_ROUND_UP(off + len, PAGE_SIZE);
		sg_max -= npages;

		for (; npages > 0; npages--) {
			struct page *page = *pages;
			size_t seg = min(len, PAGE_SIZE - off);

			*pages++ = nullptr;
			sg_set_page(sg, page, (unsigned int)seg, (unsigned int)off);
			sgtable->nents++;
			sg++;
			len -= seg;
			off = 0;
		}
		/* A used-up cursor ends the loop with what was described. */
	} while (maxsize > 0 && sg_max > 0 && iov_iter_count(iter));

	return ret;

failed:
	while (sgtable->nents > sgtable->orig_nents)
		unpin_user_page(sg_page(&sgtable->sgl[--sgtable->nents]));
	return res;
}

ssize_t extract_bvec_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
			   unsigned int sg_max)
{
	const struct bio_vec *bv = iter->bvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned long start = iter->iov_offset;
	unsigned int i;
	ssize_t ret = 0;

	for (i = 0; i < iter->nr_segs; i++) {
		size_t off, len;

		len = bv[i].bv_len;
		if (start >= len) {
			start -= len;
			continue;
		}
		len = kmin<size_t>((size_t)maxsize, len - start);
		off = bv[i].bv_offset + start;

		sg_set_page(sg, bv[i].bv_page, (unsigned int)len, (unsigned int)off);
		sgtable->nents++;
		sg++;
		sg_max--;

		ret += (ssize_t)len;
		maxsize -= (ssize_t)len;
		if (maxsize <= 0 || sg_max == 0)
			break;
		start = 0;
	}

	if (ret > 0)
		iov_iter_advance(iter, (size_t)ret);
	return ret;
}

ssize_t extract_kvec_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
			   unsigned int sg_max)
{
	const struct kvec *kv = iter->kvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned long start = iter->iov_offset;
	unsigned int i;
	ssize_t ret = 0;

	for (i = 0; i < iter->nr_segs; i++) {
		struct page *page;
		unsigned long kaddr;
		size_t off, len, seg;

		len = kv[i].iov_len;
		if (start >= len) {
			start -= len;
			continue;
		}

		kaddr = (unsigned long)kv[i].iov_base + start;
		off = kaddr & (PAGE_SIZE - 1);
		len = kmin<size_t>((size_t)maxsize, len - start);
		kaddr &= ~(PAGE_SIZE - 1);

		maxsize -= (ssize_t)len;
		ret += (ssize_t)len;
		do {
			seg = min(len, PAGE_SIZE - off);
			if (is_vmalloc_or_module_addr((void *)kaddr))
				page = vmalloc_to_page((void *)kaddr);
			else
				page = virt_to_page((void *)kaddr);

			sg_set_page(sg, page, (unsigned int)seg, (unsigned int)off);
			sgtable->nents++;
			sg++;
			sg_max--;

			len -= seg;
			kaddr += PAGE_SIZE;
			off = 0;
		} while (len > 0 && sg_max > 0);
		/* Elements ran out inside the piece: only what was described counts. */
		maxsize += (ssize_t)len;
		ret -= (ssize_t)len;

		if (maxsize <= 0 || sg_max == 0)
			break;
		start = 0;
	}

	if (ret > 0)
		iov_iter_advance(iter, (size_t)ret);
	return ret;
}

/* One element per folio slot; an element may cover a whole large folio. */
ssize_t extract_folioq_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
			     unsigned int sg_max)
{
	const struct folio_queue *folioq = iter->folioq;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned int slot = iter->folioq_slot;
	ssize_t ret = 0;
	size_t offset = iter->iov_offset;

	BUG_ON(!folioq);

	if (slot >= folioq_nr_slots(folioq)) {
		folioq = folioq->next;
		if (WARN_ON_ONCE(!folioq))
			return 0;
		slot = 0;
	}

	do {
		struct folio *folio = folioq_folio(folioq, slot);
		size_t fsize = folioq_folio_size(folioq, slot);

		if (offset < fsize) {
			size_t part = kmin<size_t>((size_t)maxsize - (size_t)ret, fsize - offset);

			sg_set_page(sg, folio_page(folio, 0), (unsigned int)part, (unsigned int)offset);
			sgtable->nents++;
			sg++;
			sg_max--;
			offset += part;
			ret += (ssize_t)part;
		}

		if (offset >= fsize) {
			offset = 0;
			slot++;
			if (slot >= folioq_nr_slots(folioq)) {
				if (!folioq->next) {
					WARN_ON_ONCE(ret < (ssize_t)iter->count);
					break;
				}
				folioq = folioq->next;
				slot = 0;
			}
		}
	} while (sg_max > 0 && ret < maxsize);

	iter->folioq = folioq;
	iter->folioq_slot = (u8)slot;
	iter->iov_offset = offset;
	iter->count -= (size_t)ret;
	return ret;
}

/* Folios of an XArray range; the caller holds them, so no references. */
ssize_t extract_xarray_to_sg(struct iov_iter *iter, ssize_t maxsize, struct sg_table *sgtable,
			     unsigned int sg_max)
{
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	struct xarray *xa = iter->xarray;
	struct folio *folio;
	loff_t start = iter->xarray_start + (loff_t)iter->iov_offset;
	unsigned long index = (unsigned long)start / PAGE_SIZE;
	ssize_t ret = 0;
	XA_STATE(xas, xa, index);

	rcu_read_lock();
	void *entry;
	xas_for_each(&xas, entry, ~0UL) {
		size_t len, offset;

		if (xas_retry(&xas, entry))
			continue;
		if (WARN_ON(xa_is_value(entry)))
			break;
		folio = static_cast<struct folio *>(entry);
		if (WARN_ON((READ_ONCE(folio->page.page_type) >> 24) == PGTY_hugetlb))
			break;

		offset = (size_t)(start + ret) & (folio_size(folio) - 1);
		len = kmin<size_t>((size_t)maxsize, folio_size(folio) - offset);

		sg_set_page(sg, folio_page(folio, 0), (unsigned int)len, (unsigned int)offset);
		sgtable->nents++;
		sg++;
		sg_max--;

		maxsize -= (ssize_t)len;
		ret += (ssize_t)len;
		if (maxsize <= 0 || sg_max == 0)
			break;
	}
	rcu_read_unlock();

	if (ret > 0)
		iov_iter_advance(iter, (size_t)ret);
	return ret;
}

} // namespace

extern "C" ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize,
				      struct sg_table *sgtable, unsigned int sg_max,
				      unsigned int extraction_flags)
{
	if (maxsize == 0)
		return 0;

	switch (iov_iter_type(iter)) {
	case ITER_UBUF:
	case ITER_IOVEC:
		return extract_user_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max, extraction_flags);
	case ITER_BVEC:
		return extract_bvec_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max);
	case ITER_KVEC:
		return extract_kvec_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max);
	case ITER_FOLIOQ:
		return extract_folioq_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max);
	case ITER_XARRAY:
		return extract_xarray_to_sg(iter, (ssize_t)maxsize, sgtable, sg_max);
	default:
		pr_err("%s(%u) unsupported\n", __func__, iov_iter_type(iter));
		WARN_ON_ONCE(1);
		return -EIO;
	}
}
