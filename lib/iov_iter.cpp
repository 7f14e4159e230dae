/*
 * The I/O iterator: cursors over the data of one I/O operation and the
 * copy engine that moves bytes through them.
 *
 * Every copy is one walk over the cursor with two steps: a user step for
 * the user kinds (which may stop short on a fault and returns what it did
 * not do) and a kernel step for everything else. The walk advances the
 * cursor by exactly what was moved, so a short return is how a user fault
 * is reported. Pages are reached through the direct map, so a page step
 * costs no mapping.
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
#include <kavro/xarray.h>

extern "C" bool in_compat_syscall(void);

namespace {

constexpr size_t IOV_PAGE_SIZE = 4096;

inline bool folio_is_hugetlb(const struct folio *folio)
{
	return (READ_ONCE(folio->page.page_type) >> 24) == PGTY_hugetlb;
}

/*
 * Folio queue walk: one step per page of each slot's folio. A cursor that
 * stands past the last slot starts at the next queue segment; a slot
 * without a folio, or the end of the chain, ends the walk.
 */
template <typename Step> size_t iterate_folioq(struct iov_iter *iter, size_t len, Step step)
{
	const struct folio_queue *folioq = iter->folioq;
	unsigned int slot = iter->folioq_slot;
	size_t progress = 0, skip = iter->iov_offset;

	if (slot >= folioq_nr_slots(folioq) && folioq->next) {
		folioq = folioq->next;
		slot = 0;
	}
	while (len && slot < folioq_nr_slots(folioq)) {
		struct folio *folio = folioq_folio(folioq, slot);
		if (!folio)
			break;
		size_t fsize = folioq_folio_size(folioq, slot), remain = 0;
		if (skip < fsize) {
			size_t part = min(len, IOV_PAGE_SIZE - skip % IOV_PAGE_SIZE);
			remain = step((char *)folio_address(folio) + skip, progress, part);
			size_t consumed = part - remain;
			len -= consumed;
			progress += consumed;
			skip += consumed;
		}
		if (skip >= fsize) {
			skip = 0;
			slot++;
			if (slot == folioq_nr_slots(folioq) && folioq->next) {
				folioq = folioq->next;
				slot = 0;
			}
		}
		if (remain)
			break;
	}
	iter->folioq = folioq;
	iter->folioq_slot = (u8)slot;
	iter->iov_offset = skip;
	iter->count -= progress;
	return progress;
}

/*
 * XArray walk over the folios of a byte range, under the RCU read lock and
 * without references: the caller keeps the folios stable. Anything but a
 * plain folio ends the walk.
 */
template <typename Step> size_t iterate_xarray(struct iov_iter *iter, size_t len, Step step)
{
	size_t progress = 0;
	loff_t start = iter->xarray_start + (loff_t)iter->iov_offset;
	XA_STATE(xas, iter->xarray, (unsigned long)start / IOV_PAGE_SIZE);
	struct folio *folio;

	rcu_read_lock();
	void *entry;
	xas_for_each(&xas, entry, ~0UL) {
		if (xas_retry(&xas, entry))
			continue;
		if (WARN_ON(xa_is_value(entry)))
			break;
		folio = static_cast<struct folio *>(entry);
		if (WARN_ON(folio_is_hugetlb(folio)))
			break;
		size_t offset = (size_t)(start + (loff_t)progress) & (folio_size(folio) - 1);
		size_t flen = min(folio_size(folio) - offset, len);
		while (flen) {
			size_t part = min(flen, IOV_PAGE_SIZE - offset % IOV_PAGE_SIZE);
			size_t remain = step((char *)folio_address(folio) + offset, progress, part);
			size_t consumed = part - remain;
			progress += consumed;
			len -= consumed;
			if (remain || !len)
				goto out;
			flen -= consumed;
			offset += consumed;
		}
	}
out:
	rcu_read_unlock();
	iter->iov_offset += progress;
	iter->count -= progress;
	return progress;
}

/*
 * A user vector and a kernel vector are walked alike; only the kind of
 * address handed to the step differs.
 */
inline UserPtr<char> segment_at(const struct iovec *p, size_t skip)
{
	return user_ptr_cast<char>(p->iov_base) + (long)skip;
}
inline char *segment_at(const struct kvec *p, size_t skip)
{
	return (char *)p->iov_base + skip;
}
inline void store_segments(struct iov_iter *iter, const struct iovec *p) { iter->__iov = p; }
inline void store_segments(struct iov_iter *iter, const struct kvec *p) { iter->kvec = p; }

template <typename Segment, typename Step>
__always_inline size_t iterate_segments(struct iov_iter *iter, const Segment *first, size_t len,
					Step step)
{
	const Segment *p = first;
	size_t progress = 0, skip = iter->iov_offset;
	do {
		size_t part = min(len, p->iov_len - skip);
		if (likely(part)) {
			size_t remain = step(segment_at(p, skip), progress, part);
			size_t consumed = part - remain;
			progress += consumed;
			skip += consumed;
			len -= consumed;
			if (skip < p->iov_len)
				break;
		}
		p++;
		skip = 0;
	} while (len);
	iter->nr_segs -= p - first;
	store_segments(iter, p);
	iter->iov_offset = skip;
	iter->count -= progress;
	return progress;
}

/*
 * The walk engine. UserStep and KernelStep are called as
 * step(address, progress, len) and return the bytes of len they did not
 * process.
 */
template <typename UserStep, typename KernelStep>
__always_inline size_t iterate_and_advance(struct iov_iter *iter, size_t len, UserStep ustep,
					   KernelStep kstep)
{
	if (unlikely(len > iter->count))
		len = iter->count;
	if (unlikely(!len))
		return 0;

	if (likely(iter->iter_type == ITER_UBUF)) {
		UserPtr<char> base = user_ptr_cast<char>(iter->ubuf) + (long)iter->iov_offset;
		size_t remain = ustep(base, 0, len);
		size_t progress = len - remain;
		iter->iov_offset += progress;
		iter->count -= progress;
		return progress;
	}

	if (iter->iter_type == ITER_IOVEC)
		return iterate_segments(iter, iter->__iov, len, ustep);
	if (iter->iter_type == ITER_KVEC)
		return iterate_segments(iter, iter->kvec, len, kstep);

	if (iter->iter_type == ITER_BVEC) {
		/* One step per page: a segment may span several pages. */
		const struct bio_vec *p = iter->bvec;
		size_t progress = 0, skip = iter->iov_offset;
		do {
			size_t offset = p->bv_offset + skip;
			struct page *page = p->bv_page + offset / IOV_PAGE_SIZE;
			size_t part = min(min(len, (size_t)p->bv_len - skip),
					  IOV_PAGE_SIZE - offset % IOV_PAGE_SIZE);
			char *base = (char *)page_address(page) + offset % IOV_PAGE_SIZE;
			size_t remain = kstep(base, progress, part);
			size_t consumed = part - remain;
			len -= consumed;
			progress += consumed;
			skip += consumed;
			if (skip >= p->bv_len) {
				skip = 0;
				p++;
			}
			if (remain)
				break;
		} while (len);
		iter->nr_segs -= p - iter->bvec;
		iter->bvec = p;
		iter->iov_offset = skip;
		iter->count -= progress;
		return progress;
	}

	if (iter->iter_type == ITER_FOLIOQ)
		return iterate_folioq(iter, len, kstep);
	if (iter->iter_type == ITER_XARRAY)
		return iterate_xarray(iter, len, kstep);

	iter->count -= len;
	return len;
}

/* One-time warning for a copy in the wrong direction; the cursor is left alone. */
__always_inline bool direction_ok(const struct iov_iter *i, bool want_source)
{
	if (WARN_ON_ONCE(i->data_source != want_source))
		return false;
	return true;
}

struct ToUser {
	const char *from;
	size_t operator()(UserPtr<void> base, size_t progress, size_t len) const
	{
		if (!access_ok(base, len))
			return len;
		return copy_user_generic(__uaccess_raw(base), from + progress, len);
	}
};

struct ToKernel {
	const char *from;
	size_t operator()(void *base, size_t progress, size_t len) const
	{
		__builtin_memcpy(base, from + progress, len);
		return 0;
	}
};

struct FromUser {
	char *to;
	size_t operator()(UserPtr<const void> base, size_t progress, size_t len) const
	{
		if (!access_ok(base, len))
			return len;
		return copy_user_generic(to + progress, __uaccess_raw(base), len);
	}
};

struct FromKernel {
	char *to;
	size_t operator()(const void *base, size_t progress, size_t len) const
	{
		__builtin_memcpy(to + progress, base, len);
		return 0;
	}
};

void init_vector(struct iov_iter *i, u8 type, unsigned int direction, const void *segs,
		 unsigned long nr_segs, size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	*i = {};
	i->iter_type = type;
	i->data_source = direction != 0;
	i->__iov = static_cast<const struct iovec *>(segs);
	i->count = count;
	i->nr_segs = nr_segs;
}

/* Segment length for the kinds that keep an array of segments. */
inline size_t seg_len(const struct iov_iter *i, unsigned long idx)
{
	if (i->iter_type == ITER_BVEC)
		return i->bvec[idx].bv_len;
	return i->__iov[idx].iov_len;
}

/* Array kinds: iovec, kvec and bvec elements are all 16 bytes. */
inline void seg_step(struct iov_iter *i, long n)
{
	if (i->iter_type == ITER_BVEC)
		i->bvec += n;
	else
		i->__iov += n;
}

inline bool is_array_kind(const struct iov_iter *i)
{
	return i->iter_type == ITER_IOVEC || i->iter_type == ITER_KVEC ||
	       i->iter_type == ITER_BVEC;
}

void iov_iter_iovec_advance(struct iov_iter *i, size_t size)
{
	if (!i->count)
		return;
	i->count -= size;
	size += i->iov_offset;
	/* A segment consumed exactly is skipped, and so are empty ones. */
	unsigned long skipped = 0;
	while (skipped < i->nr_segs && size >= seg_len(i, skipped)) {
		size -= seg_len(i, skipped);
		skipped++;
	}
	seg_step(i, (long)skipped);
	i->nr_segs -= skipped;
	i->iov_offset = size;
}

/* Whole folios are skipped while the remainder covers them. */
void iov_iter_folioq_advance(struct iov_iter *i, size_t size)
{
	const struct folio_queue *folioq = i->folioq;
	unsigned int slot = i->folioq_slot;

	if (!i->count)
		return;
	i->count -= size;
	if (slot >= folioq_nr_slots(folioq) && folioq->next) {
		folioq = folioq->next;
		slot = 0;
	}
	size += i->iov_offset;
	while (slot < folioq_nr_slots(folioq) && folioq_folio(folioq, slot)) {
		size_t fsize = folioq_folio_size(folioq, slot);
		if (size < fsize)
			break;
		size -= fsize;
		slot++;
		if (slot == folioq_nr_slots(folioq) && folioq->next) {
			folioq = folioq->next;
			slot = 0;
		}
	}
	i->iov_offset = size;
	i->folioq_slot = (u8)slot;
	i->folioq = folioq;
}

} // namespace

void iov_iter_ubuf(struct iov_iter *i, unsigned int direction, UserPtr<void> buf, size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	*i = {};
	i->iter_type = ITER_UBUF;
	i->data_source = direction != 0;
	i->ubuf = buf;
	i->count = count;
	i->nr_segs = 1;
}

extern "C" {

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count)
{
	init_vector(i, ITER_IOVEC, direction, iov, nr_segs, count);
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	init_vector(i, ITER_KVEC, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count)
{
	init_vector(i, ITER_BVEC, direction, bvec, nr_segs, count);
}

void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction,
			  const struct folio_queue *folioq, unsigned int first_slot,
			  unsigned int offset, size_t count)
{
	BUG_ON(direction & ~1);
	*i = {};
	i->iter_type = ITER_FOLIOQ;
	i->data_source = direction & 1;
	i->folioq = folioq;
	i->folioq_slot = (u8)first_slot;
	i->iov_offset = offset;
	i->count = count;
}

void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray,
		     loff_t start, size_t count)
{
	BUG_ON(direction & ~1);
	*i = {};
	i->iter_type = ITER_XARRAY;
	i->data_source = direction & 1;
	i->xarray = xarray;
	i->xarray_start = start;
	i->count = count;
}

void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	BUG_ON(direction != READ);
	*i = {};
	i->iter_type = ITER_DISCARD;
	i->data_source = false;
	i->count = count;
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (i->nr_segs > 1) {
		if (i->iter_type == ITER_IOVEC || i->iter_type == ITER_KVEC)
			return min(i->count, i->__iov->iov_len - i->iov_offset);
		if (i->iter_type == ITER_BVEC)
			return min(i->count, (size_t)i->bvec->bv_len - i->iov_offset);
	}
	if (i->iter_type == ITER_FOLIOQ) {
		if (!i->count)
			return 0;
		unsigned int slot = i->folioq_slot;
		const struct folio_queue *folioq = i->folioq;
		if (slot >= folioq_nr_slots(folioq)) {
			if (!folioq->next)
				return 0;
			folioq = folioq->next;
			slot = 0;
		}
		return min(i->count, folioq_folio_size(folioq, slot));
	}
	return i->count;
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	switch (i->iter_type) {
	case ITER_UBUF: {
		if (!i->count)
			return 0;
		return (i->ubuf.addr() + i->iov_offset) | i->count;
	}
	case ITER_IOVEC:
	case ITER_KVEC: {
		unsigned long res = 0;
		size_t size = i->count, skip = i->iov_offset;
		for (unsigned long k = 0; size; k++, skip = 0) {
			size_t len = i->__iov[k].iov_len - skip;
			if (len) {
				res |= i->__iov[k].iov_base.addr() + skip;
				if (len > size)
					len = size;
				res |= len;
				size -= len;
			}
		}
		return res;
	}
	case ITER_BVEC: {
		unsigned long res = 0;
		size_t size = i->count;
		unsigned int skip = (unsigned int)i->iov_offset;
		for (unsigned long k = 0; size; k++, skip = 0) {
			size_t len = i->bvec[k].bv_len - skip;
			res |= (unsigned long)(u32)(i->bvec[k].bv_offset + skip);
			if (len > size)
				len = size;
			res |= len;
			size -= len;
		}
		return res;
	}
	case ITER_FOLIOQ:
		return i->iov_offset | i->count;
	case ITER_XARRAY:
		return ((unsigned long)i->xarray_start + i->iov_offset) | i->count;
	default:
		return 0;
	}
}

unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	if (i->iter_type == ITER_UBUF)
		return 0;
	if (WARN_ON(i->iter_type != ITER_IOVEC))
		return ~0U;

	unsigned long res = 0, v = 0;
	size_t size = i->count;
	for (unsigned long k = 0; k < i->nr_segs; k++) {
		const struct iovec *iov = &i->__iov[k];
		if (iov->iov_len) {
			unsigned long base = iov->iov_base.addr();
			if (v) /* there was a previous nonempty segment */
				res |= base | v;
			v = base + iov->iov_len;
			if (size <= iov->iov_len)
				break;
			size -= iov->iov_len;
		}
	}
	return res;
}

bool iov_iter_is_aligned(const struct iov_iter *i, unsigned int addr_mask,
			 unsigned int len_mask)
{
	switch (i->iter_type) {
	case ITER_UBUF:
		if (i->count & len_mask)
			return false;
		return !((i->ubuf.addr() + i->iov_offset) & addr_mask);
	case ITER_IOVEC:
	case ITER_KVEC:
	case ITER_BVEC: {
		size_t size = i->count, skip = i->iov_offset;
		unsigned long k = 0;
		do {
			size_t len;
			unsigned long base;
			if (i->iter_type == ITER_BVEC) {
				len = i->bvec[k].bv_len - skip;
				base = i->bvec[k].bv_offset + skip;
			} else {
				len = i->__iov[k].iov_len - skip;
				base = i->__iov[k].iov_base.addr() + skip;
			}
			if (len > size)
				len = size;
			if ((len & len_mask) || (base & addr_mask))
				return false;
			size -= len;
			k++;
			skip = 0;
		} while (size);
		return true;
	}
	case ITER_XARRAY:
		if (i->count & len_mask)
			return false;
		return !(((unsigned long)i->xarray_start + i->iov_offset) & addr_mask);
	case ITER_FOLIOQ:
		if (i->count & len_mask)
			return false;
		return !(i->iov_offset & addr_mask);
	default:
		return true;
	}
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	if (!i->count)
		return 0;
	auto span = [](unsigned long start, size_t len) -> size_t {
		return DIV_ROUND_UP(start % IOV_PAGE_SIZE + len, IOV_PAGE_SIZE);
	};
	auto cap = [maxpages](size_t n) { return (int)min(n, (size_t)maxpages); };

	switch (i->iter_type) {
	case ITER_UBUF:
		return cap(span(i->ubuf.addr() + i->iov_offset, i->count));
	case ITER_FOLIOQ:
		return cap(span(i->iov_offset, i->count));
	case ITER_XARRAY:
		return cap(span((unsigned long)i->xarray_start + i->iov_offset, i->count));
	case ITER_IOVEC:
	case ITER_KVEC:
	case ITER_BVEC: {
		size_t size = i->count, skip = i->iov_offset, npages = 0;
		for (unsigned long k = 0; size; k++, skip = 0) {
			size_t len;
			unsigned long base;
			if (i->iter_type == ITER_BVEC) {
				len = i->bvec[k].bv_len - skip;
				base = i->bvec[k].bv_offset + skip;
			} else {
				len = i->__iov[k].iov_len - skip;
				base = i->__iov[k].iov_base.addr() + skip;
				if (!len)
					continue;
			}
			if (len > size)
				len = size;
			size -= len;
			npages += span(base, len);
			if (npages >= (size_t)maxpages)
				return maxpages;
		}
		return (int)npages;
	}
	default:
		return 0;
	}
}

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	if (unlikely(i->count < size))
		size = i->count;
	switch (i->iter_type) {
	case ITER_UBUF:
	case ITER_XARRAY:
		i->iov_offset += size;
		i->count -= size;
		break;
	case ITER_IOVEC:
	case ITER_KVEC:
	case ITER_BVEC:
		iov_iter_iovec_advance(i, size);
		break;
	case ITER_DISCARD:
		i->count -= size;
		break;
	case ITER_FOLIOQ:
		iov_iter_folioq_advance(i, size);
		break;
	}
}

void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (WARN_ON(unroll > IO_TRANSFER_CAP))
		return;
	i->count += unroll;
	if (unlikely(i->iter_type == ITER_DISCARD))
		return;
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;
	if (i->iter_type == ITER_UBUF || i->iter_type == ITER_XARRAY) {
		/* A caller may only revert what it advanced. */
		BUG();
	}
	if (is_array_kind(i)) {
		for (;;) {
			seg_step(i, -1);
			i->nr_segs++;
			size_t n = seg_len(i, 0);
			if (unroll <= n) {
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	}
	/* A folio queue steps back slot by slot, into earlier segments. */
	const struct folio_queue *folioq = i->folioq;
	unsigned int slot = i->folioq_slot;
	i->iov_offset = 0;
	for (;;) {
		if (slot == 0) {
			folioq = folioq->prev;
			slot = folioq_nr_slots(folioq);
		}
		slot--;
		size_t fsize = folioq_folio_size(folioq, slot);
		if (unroll <= fsize) {
			i->iov_offset = fsize - unroll;
			break;
		}
		unroll -= fsize;
	}
	i->folioq = folioq;
	i->folioq_slot = (u8)slot;
}

void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state)
{
	if (WARN_ON_ONCE(!iov_iter_is_bvec(i) && !iter_is_iovec(i) && !iter_is_ubuf(i)) &&
	    !iov_iter_is_kvec(i))
		return;
	i->iov_offset = state->iov_offset;
	i->count = state->count;
	if (iter_is_ubuf(i))
		return;
	seg_step(i, -(long)(state->nr_segs - i->nr_segs));
	i->nr_segs = state->nr_segs;
}

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (!direction_ok(i, false))
		return 0;
	const char *from = static_cast<const char *>(addr);
	return iterate_and_advance(i, bytes, ToUser{from}, ToKernel{from});
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (!direction_ok(i, true))
		return 0;
	char *to = static_cast<char *>(addr);
	return iterate_and_advance(i, bytes, FromUser{to}, FromKernel{to});
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (!direction_ok(i, true))
		return 0;
	char *to = static_cast<char *>(addr);
	/* The range was checked when the cursor was built. */
	auto ustep = [to](UserPtr<const void> base, size_t progress, size_t len) -> size_t {
		return (size_t)__copy_user_nocache(to + progress, base, (unsigned int)len);
	};
	return iterate_and_advance(i, bytes, ustep, FromKernel{to});
}

size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (!direction_ok(i, true))
		return 0;
	char *to = static_cast<char *>(addr);
	auto ustep = [to](UserPtr<const void> base, size_t progress, size_t len) -> size_t {
		return (size_t)__copy_user_flushcache(to + progress, base, (unsigned int)len);
	};
	auto kstep = [to](const void *base, size_t progress, size_t len) -> size_t {
		__memcpy_flushcache(to + progress, base, len);
		return 0;
	};
	return iterate_and_advance(i, bytes, ustep, kstep);
}

size_t _copy_mc_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (!direction_ok(i, false))
		return 0;
	const char *from = static_cast<const char *>(addr);
	auto ustep = [from](UserPtr<void> base, size_t progress, size_t len) -> size_t {
		if (!access_ok(base, len))
			return len;
		return copy_mc_to_user(base, from + progress, (unsigned int)len);
	};
	auto kstep = [from](void *base, size_t progress, size_t len) -> size_t {
		return copy_mc_to_kernel(base, from + progress, (unsigned int)len);
	};
	return iterate_and_advance(i, bytes, ustep, kstep);
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	auto ustep = [](UserPtr<void> base, size_t, size_t len) -> size_t {
		return clear_user(base, len);
	};
	auto kstep = [](void *base, size_t, size_t len) -> size_t {
		__builtin_memset(base, 0, len);
		return 0;
	};
	return iterate_and_advance(i, bytes, ustep, kstep);
}

const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags)
{
	*new_iter = *old;
	if (iov_iter_is_bvec(new_iter)) {
		void *p = kmalloc_array(new_iter->nr_segs, sizeof(struct bio_vec), flags);
		if (p)
			__builtin_memcpy(p, old->bvec, new_iter->nr_segs * sizeof(struct bio_vec));
		new_iter->bvec = static_cast<const struct bio_vec *>(p);
		return p;
	}
	if (iter_is_iovec(new_iter) || iov_iter_is_kvec(new_iter)) {
		void *p = kmalloc_array(new_iter->nr_segs, sizeof(struct iovec), flags);
		if (p)
			__builtin_memcpy(p, old->__iov, new_iter->nr_segs * sizeof(struct iovec));
		new_iter->__iov = static_cast<const struct iovec *>(p);
		return p;
	}
	return nullptr;
}

} // extern "C"

namespace {

/*
 * A copy may cross into the following pages only inside one compound
 * page; anything else is a caller bug, refused with a warning.
 */
bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
	size_t v = n + offset;
	if (likely(v >= n && v <= IOV_PAGE_SIZE))
		return true;
	if (v >= n) {
		struct page *head = compound_head(page);
		v += (size_t)(page - head) * IOV_PAGE_SIZE;
		if (v <= (IOV_PAGE_SIZE << compound_order(head)))
			return true;
	}
	WARN_ON(1);
	return false;
}

} // namespace

extern "C" {

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t res = 0;
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (!direction_ok(i, false))
		return 0;
	page += offset / IOV_PAGE_SIZE;
	offset %= IOV_PAGE_SIZE;
	for (;;) {
		size_t n = min(bytes, IOV_PAGE_SIZE - offset);
		n = _copy_to_iter((char *)page_address(page) + offset, n, i);
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == IOV_PAGE_SIZE) {
			page++;
			offset = 0;
		}
	}
	return res;
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t res = 0;
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	page += offset / IOV_PAGE_SIZE;
	offset %= IOV_PAGE_SIZE;
	for (;;) {
		size_t n = min(bytes, IOV_PAGE_SIZE - offset);
		n = _copy_from_iter((char *)page_address(page) + offset, n, i);
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == IOV_PAGE_SIZE) {
			page++;
			offset = 0;
		}
	}
	return res;
}

size_t copy_page_to_iter_nofault(struct page *page, unsigned int offset, size_t bytes,
				 struct iov_iter *i)
{
	size_t res = 0;
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (!direction_ok(i, false))
		return 0;
	page += offset / IOV_PAGE_SIZE;
	offset %= IOV_PAGE_SIZE;
	for (;;) {
		const char *from = (const char *)page_address(page) + offset;
		/* A piece is copied whole or not at all: it never faults. */
		auto ustep = [from](UserPtr<void> base, size_t progress, size_t len) -> size_t {
			return copy_to_user_nofault(base, from + progress, len) ? len : 0;
		};
		size_t n = min(bytes, IOV_PAGE_SIZE - offset);
		n = iterate_and_advance(i, n, ustep, ToKernel{from});
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += (unsigned int)n;
		if (offset == IOV_PAGE_SIZE) {
			page++;
			offset = 0;
		}
	}
	return res;
}

/*
 * The caller holds page faults off; a user page that is not present ends
 * the copy short instead of sleeping, and the caller faults it in and
 * retries outside its atomic section.
 */
size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes,
				  struct iov_iter *i)
{
	if (!page_copy_sane(page, offset, bytes))
		return 0;
	if (!direction_ok(i, true))
		return 0;
	char *to = (char *)page_address(page) + offset;
	return iterate_and_advance(i, bytes, FromUser{to}, FromKernel{to});
}

} // extern "C"

namespace {

template <size_t (*FaultIn)(UserPtr<const char>, size_t)>
size_t fault_in_iter(const struct iov_iter *i, size_t size)
{
	if (iter_is_ubuf(i)) {
		size_t n = min(size, i->count);
		n -= FaultIn(user_ptr_cast<const char>(i->ubuf) + (long)i->iov_offset, n);
		return size - n;
	}
	if (iter_is_iovec(i)) {
		size_t count = min(size, i->count);
		size -= count;
		size_t skip = i->iov_offset;
		for (const struct iovec *p = i->__iov; count; p++, skip = 0) {
			size_t len = min(count, p->iov_len - skip);
			if (unlikely(!len))
				continue;
			size_t ret = FaultIn(user_ptr_cast<const char>(p->iov_base) + (long)skip, len);
			count -= len - ret;
			if (ret)
				break;
		}
		return count + size;
	}
	return 0;
}

} // namespace

extern "C" {

size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size)
{
	return fault_in_iter<fault_in_readable>(i, size);
}

size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size)
{
	return fault_in_iter<fault_in_safe_writeable>(i, size);
}

/* Importing user I/O vectors. */

int import_ubuf(int rw, UserPtr<void> buf, size_t len, struct iov_iter *i)
{
	if (len > IO_TRANSFER_CAP)
		len = IO_TRANSFER_CAP;
	if (unlikely(!access_ok(buf, len)))
		return -EFAULT;
	iov_iter_ubuf(i, (unsigned int)rw, buf, len);
	return 0;
}

int copy_iovec_from_user(struct iovec *iov, UserPtr<const struct iovec> uvec,
			 unsigned long nr_segs)
{
	size_t bytes;
	if (__builtin_mul_overflow(nr_segs, sizeof(struct iovec), &bytes) ||
	    !access_ok(uvec, bytes))
		return -EFAULT;
	for (unsigned long k = 0; k < nr_segs; k++) {
		UserPtr<const char> elem = user_ptr_cast<const char>(uvec + (long)k);
		s64 len;
		u64 base;
		if (copy_user_generic(&len, __uaccess_raw(elem + 8), sizeof(len)))
			return -EFAULT;
		if (copy_user_generic(&base, __uaccess_raw(elem), sizeof(base)))
			return -EFAULT;
		if (len < 0)
			return -EINVAL;
		iov[k].iov_base = UserPtr<void>::from_addr(base);
		iov[k].iov_len = (size_t)len;
	}
	return 0;
}

int copy_compat_iovec_from_user(struct iovec *iov, UserPtr<const struct compat_iovec> uvec,
				unsigned long nr_segs)
{
	size_t bytes;
	if (__builtin_mul_overflow(nr_segs, sizeof(struct compat_iovec), &bytes) ||
	    !access_ok(uvec, bytes))
		return -EFAULT;
	for (unsigned long k = 0; k < nr_segs; k++) {
		UserPtr<const char> elem = user_ptr_cast<const char>(uvec + (long)k);
		s32 len;
		u32 base;
		if (copy_user_generic(&len, __uaccess_raw(elem + 4), sizeof(len)))
			return -EFAULT;
		if (copy_user_generic(&base, __uaccess_raw(elem), sizeof(base)))
			return -EFAULT;
		if (len < 0)
			return -EINVAL;
		iov[k].iov_base = UserPtr<void>::from_addr(base);
		iov[k].iov_len = (size_t)len;
	}
	return 0;
}

struct iovec *iovec_from_user(UserPtr<const struct iovec> uvec, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_iov, bool compat)
{
	if (nr_segs == 0)
		return fast_iov;
	if (nr_segs > IOV_MAX_SEGMENTS)
		return (struct iovec *)ERR_PTR(-EINVAL);

	struct iovec *iov = fast_iov;
	if (nr_segs > fast_segs) {
		iov = static_cast<struct iovec *>(
			kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL));
		if (!iov)
			return (struct iovec *)ERR_PTR(-ENOMEM);
	}
	int ret = compat ? copy_compat_iovec_from_user(
				   iov, user_ptr_cast<const struct compat_iovec>(uvec), nr_segs)
			 : copy_iovec_from_user(iov, uvec, nr_segs);
	if (ret) {
		if (iov != fast_iov)
			kfree(iov);
		return (struct iovec *)ERR_PTR(ret);
	}
	return iov;
}

ssize_t __import_iovec(int type, UserPtr<const struct iovec> uvec, unsigned int nr_segs,
		       unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i,
		       bool compat)
{
	if (nr_segs == 1) {
		struct iovec *iov = *iovp;
		int ret = compat ? copy_compat_iovec_from_user(
					   iov, user_ptr_cast<const struct compat_iovec>(uvec), 1)
				 : copy_iovec_from_user(iov, uvec, 1);
		*iovp = nullptr;
		if (ret)
			return ret;
		ret = import_ubuf(type, iov->iov_base, iov->iov_len, i);
		if (ret)
			return ret;
		return (ssize_t)i->count;
	}

	struct iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
	if (IS_ERR(iov)) {
		*iovp = nullptr;
		return PTR_ERR(iov);
	}

	ssize_t total = 0;
	for (unsigned int seg = 0; seg < nr_segs; seg++) {
		ssize_t len = (ssize_t)iov[seg].iov_len;
		if (!access_ok(iov[seg].iov_base, (unsigned long)len)) {
			if (iov != *iovp)
				kfree(iov);
			*iovp = nullptr;
			return -EFAULT;
		}
		if (len > (ssize_t)IO_TRANSFER_CAP - total) {
			len = (ssize_t)IO_TRANSFER_CAP - total;
			iov[seg].iov_len = (size_t)len;
		}
		total += len;
	}

	iov_iter_init(i, (unsigned int)type, iov, nr_segs, (size_t)total);
	*iovp = iov == *iovp ? nullptr : iov;
	return total;
}

ssize_t import_iovec(int type, UserPtr<const struct iovec> uvec, unsigned int nr_segs,
		     unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i)
{
	return __import_iovec(type, uvec, nr_segs, fast_segs, iovp, i, in_compat_syscall());
}

} // extern "C"
