/*
 * Listing the pages behind an I/O iterator instead of copying through it:
 * direct I/O and zero-copy paths hand the pages to a device.
 *
 * Each call lists the pages holding the next bytes of the cursor, reports
 * where the data starts in the first of them, and advances the cursor by
 * the bytes the listed pages cover. The get_pages routines take a
 * reference on every page; the extract routine pins user pages and takes
 * nothing for the kernel kinds, whose memory the caller keeps alive.
 */
#include <kavro/bug.h>
#include <kavro/bvec.h>
#include <kavro/errno.h>
#include <kavro/folio_queue.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/page-flags.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/uio.h>
#include <kavro/vmalloc.h>
#include <kavro/xarray.h>

namespace {

constexpr size_t PG = 4096;

/*
 * Pages for size bytes starting at offset start of a page, at most
 * maxpages; allocates the array when the caller gave none.
 */
unsigned int want_pages_array(struct page ***pages, size_t size, size_t start,
			      unsigned int maxpages)
{
	size_t count = DIV_ROUND_UP(size + start, PG);

	if (count > maxpages)
		count = maxpages;
	WARN_ON(!count);
	if (!*pages) {
		*pages = static_cast<struct page **>(kvmalloc_array(count, sizeof(struct page *), GFP_KERNEL));
		if (!*pages)
			return 0;
	}
	return (unsigned int)count;
}

/* Only one user segment is used per call: the first with bytes left. */
unsigned long first_iovec_segment(const struct iov_iter *i, size_t *size)
{
	if (iter_is_ubuf(i))
		return i->ubuf.addr() + i->iov_offset;

	size_t skip = i->iov_offset;
	for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
		const struct iovec *iov = &i->__iov[k];
		size_t len = iov->iov_len - skip;
		if (!len)
			continue;
		if (*size > len)
			*size = len;
		return iov->iov_base.addr() + skip;
	}
	BUG(); /* count said there were bytes left */
}

inline bool folio_is_hugetlb(const struct folio *folio)
{
	return (READ_ONCE(folio->page.page_type) >> 24) == PGTY_hugetlb;
}

/* The page of a folio that holds a page-cache index. */
inline struct page *folio_file_page(struct folio *folio, unsigned long index)
{
	if (folio_is_hugetlb(folio))
		return &folio->page;
	return folio_page(folio, index & (folio_nr_pages(folio) - 1));
}

/*
 * Consecutive pages of an XArray of folios from index on, stopping at the
 * first hole. A folio that moved or was split while we looked is retried.
 */
unsigned int xarray_pages(struct page **pages, struct xarray *xa, unsigned long index,
			  unsigned int nr_pages, bool take_ref)
{
	XA_STATE(xas, xa, index);
	unsigned int ret = 0;

	rcu_read_lock();
	for (void *entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
		if (xas_retry(&xas, entry))
			continue;
		if (unlikely(entry != xas_reload(&xas))) {
			xas_reset(&xas);
			continue;
		}
		/* Only folios have pages. */
		if (xa_is_value(entry))
			break;
		struct folio *folio = static_cast<struct folio *>(entry);
		pages[ret] = folio_file_page(folio, xas.xa_index);
		if (take_ref)
			folio_get(folio);
		if (++ret == nr_pages)
			break;
	}
	rcu_read_unlock();
	return ret;
}

/*
 * The folio-queue walk shared by both routines: one page per step, never
 * crossing a page or folio boundary.
 */
ssize_t folioq_pages(struct iov_iter *iter, struct page ***out, size_t maxsize,
		     unsigned int maxpages, size_t *start, bool take_ref)
{
	const struct folio_queue *folioq = iter->folioq;
	unsigned int slot = iter->folioq_slot;
	size_t extracted = 0, count = iter->count, iov_offset = iter->iov_offset;

	if (slot >= folioq_nr_slots(folioq)) {
		if (WARN_ON(iov_offset != 0))
			return -EIO;
		folioq = folioq->next;
		slot = 0;
		if (!folioq)
			return 0;
	}

	*start = iov_offset % PG;
	maxpages = want_pages_array(out, maxsize, *start, maxpages);
	if (!maxpages)
		return -ENOMEM;
	struct page **pages = *out;

	while (slot < folioq_nr_slots(folioq)) {
		struct folio *folio = folioq_folio(folioq, slot);
		if (!folio)
			break;
		size_t fsize = folioq_folio_size(folioq, slot);
		if (iov_offset < fsize) {
			size_t part = min(PG - iov_offset % PG,
					  min(maxsize - extracted, fsize - iov_offset));
			*pages = folio_page(folio, iov_offset / PG);
			if (take_ref)
				get_page(*pages);
			pages++;
			maxpages--;
			count -= part;
			iov_offset += part;
			extracted += part;
		}
		if (!maxpages || extracted >= maxsize)
			break;
		if (iov_offset >= fsize) {
			iov_offset = 0;
			slot++;
			if (slot == folioq_nr_slots(folioq) && folioq->next) {
				folioq = folioq->next;
				slot = 0;
			}
		}
	}

	iter->count = count;
	iter->iov_offset = iov_offset;
	iter->folioq = folioq;
	iter->folioq_slot = (u8)slot;
	return (ssize_t)extracted;
}

ssize_t user_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
		   unsigned int maxpages, unsigned int gup_flags, size_t *start, bool pin)
{
	/* A destination cursor's pages will be written. */
	if (!i->data_source)
		gup_flags |= FOLL_WRITE;
	if (i->nofault)
		gup_flags |= FOLL_NOFAULT;

	unsigned long addr = first_iovec_segment(i, &maxsize);
	*start = addr % PG;
	addr -= *start;
	unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;
	int res = pin ? pin_user_pages_fast(addr, (int)n, gup_flags, *pages)
		      : get_user_pages_fast(addr, (int)n, gup_flags, *pages);
	if (unlikely(res <= 0))
		return res;
	maxsize = min(maxsize, (size_t)res * PG - *start);
	iov_iter_advance(i, maxsize);
	return (ssize_t)maxsize;
}

ssize_t __iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
				   unsigned int maxpages, size_t *start)
{
	maxsize = min(maxsize, i->count);
	if (!maxsize)
		return 0;
	maxsize = min(maxsize, (size_t)IO_TRANSFER_CAP);

	if (user_backed_iter(i))
		return user_pages(i, pages, maxsize, maxpages, 0, start, false);

	if (iov_iter_is_bvec(i)) {
		const struct bio_vec *bv = i->bvec;
		size_t skip = i->iov_offset;
		maxsize = min(maxsize, (size_t)bv->bv_len - skip);
		skip += bv->bv_offset;
		struct page *page = bv->bv_page + skip / PG;
		*start = skip % PG;
		unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
		if (!n)
			return -ENOMEM;
		for (unsigned int k = 0; k < n; k++) {
			(*pages)[k] = page + k;
			get_page(page + k);
		}
		maxsize = min(maxsize, (size_t)n * PG - *start);
		i->count -= maxsize;
		i->iov_offset += maxsize;
		if (i->iov_offset == bv->bv_len) {
			i->iov_offset = 0;
			i->bvec++;
			i->nr_segs--;
		}
		return (ssize_t)maxsize;
	}

	if (iov_iter_is_folioq(i))
		return folioq_pages(i, pages, maxsize, maxpages, start, true);

	if (iov_iter_is_xarray(i)) {
		loff_t pos = i->xarray_start + (loff_t)i->iov_offset;
		*start = (size_t)pos % PG;
		unsigned int n = want_pages_array(pages, maxsize, *start, maxpages);
		if (!n)
			return -ENOMEM;
		unsigned int nr = xarray_pages(*pages, i->xarray, (unsigned long)pos / PG, n, true);
		if (!nr)
			return 0;
		maxsize = min((size_t)nr * PG - *start, maxsize);
		i->iov_offset += maxsize;
		i->count -= maxsize;
		return (ssize_t)maxsize;
	}

	/* Kernel vectors and discard cursors have no pages to lend out. */
	return -EFAULT;
}

/* Kernel vectors: the page behind each address, through the page tables when mapped. */
ssize_t extract_kvec_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			   unsigned int maxpages, size_t *offset0)
{
	size_t skip = i->iov_offset, size;

	for (;;) {
		if (!i->nr_segs)
			return 0;
		size = min(maxsize, i->kvec->iov_len - skip);
		if (size)
			break;
		i->iov_offset = 0;
		i->nr_segs--;
		i->kvec++;
		skip = 0;
	}

	const char *kaddr = static_cast<const char *>(i->kvec->iov_base) + skip;
	size_t offset = (unsigned long)kaddr % PG;
	*offset0 = offset;
	maxpages = want_pages_array(pages, size, offset, maxpages);
	if (!maxpages)
		return -ENOMEM;
	kaddr -= offset;
	for (unsigned int k = 0; k < maxpages; k++, kaddr += PG)
		(*pages)[k] = is_vmalloc_or_module_addr(kaddr) ? vmalloc_to_page(kaddr)
							       : virt_to_page(kaddr);
	size = min(size, (size_t)maxpages * PG - offset);
	iov_iter_advance(i, size);
	return (ssize_t)size;
}

ssize_t extract_bvec_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			   unsigned int maxpages, size_t *offset0)
{
	size_t skip = i->iov_offset, size;

	for (;;) {
		if (!i->nr_segs)
			return 0;
		size = min(maxsize, (size_t)i->bvec->bv_len - skip);
		if (size)
			break;
		i->iov_offset = 0;
		i->nr_segs--;
		i->bvec++;
		skip = 0;
	}

	skip += i->bvec->bv_offset;
	struct page *page = i->bvec->bv_page + skip / PG;
	size_t offset = skip % PG;
	*offset0 = offset;
	maxpages = want_pages_array(pages, size, offset, maxpages);
	if (!maxpages)
		return -ENOMEM;
	for (unsigned int k = 0; k < maxpages; k++)
		(*pages)[k] = page + k;
	size = min(size, (size_t)maxpages * PG - offset);
	iov_iter_advance(i, size);
	return (ssize_t)size;
}

ssize_t extract_xarray_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			     unsigned int maxpages, size_t *offset0)
{
	loff_t pos = i->xarray_start + (loff_t)i->iov_offset;
	size_t offset = (size_t)pos % PG;

	*offset0 = offset;
	maxpages = want_pages_array(pages, maxsize, offset, maxpages);
	if (!maxpages)
		return -ENOMEM;
	unsigned int nr = xarray_pages(*pages, i->xarray, (unsigned long)pos / PG, maxpages, false);
	if (!nr)
		return 0;
	maxsize = min((size_t)nr * PG - offset, maxsize);
	iov_iter_advance(i, maxsize);
	return (ssize_t)maxsize;
}

} // namespace

extern "C" {

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize,
			    unsigned int maxpages, size_t *start)
{
	if (!maxpages)
		return 0;
	BUG_ON(!pages);
	return __iov_iter_get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize,
				  size_t *start)
{
	*pages = nullptr;
	ssize_t len = __iov_iter_get_pages_alloc(i, pages, maxsize, ~0U, start);
	if (len <= 0) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			       unsigned int maxpages, iov_iter_extraction_t extraction_flags,
			       size_t *offset0)
{
	maxsize = min(min(maxsize, i->count), (size_t)IO_TRANSFER_CAP);
	if (!maxsize)
		return 0;

	if (likely(user_backed_iter(i))) {
		unsigned int gup_flags = 0;
		if (extraction_flags & EXTRACT_FLAG_P2PDMA)
			gup_flags |= FOLL_PCI_P2PDMA;
		return user_pages(i, pages, maxsize, maxpages, gup_flags, offset0, true);
	}
	if (iov_iter_is_kvec(i))
		return extract_kvec_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_bvec(i))
		return extract_bvec_pages(i, pages, maxsize, maxpages, offset0);
	if (iov_iter_is_folioq(i))
		return folioq_pages(i, pages, maxsize, maxpages, offset0, false);
	if (iov_iter_is_xarray(i))
		return extract_xarray_pages(i, pages, maxsize, maxpages, offset0);
	return -EFAULT;
}

} // extern "C"
