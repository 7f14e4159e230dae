/*
 * I/O iterators: one cursor type for every way data reaches a read or a
 * write (user buffers, kernel buffers, page vectors, folio queues, XArray
 * ranges, and a sink), and the copy engine that walks them.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>

struct page;
struct folio_queue;
struct xarray;
struct bio_vec;

/* The largest byte count of one iterator, one page-taking call, one revert. */
#define IO_TRANSFER_CAP 0x7FFFF000UL
#define MAX_RW_COUNT IO_TRANSFER_CAP
#define IOV_MAX_SEGMENTS 1024
#define UIO_FASTIOV 8

#define ITER_SOURCE 1 /* the cursor is copied from: a write */
#define ITER_DEST 0   /* the cursor is copied into: a read */
#ifndef READ
#define READ 0
#define WRITE 1
#endif

/* The user's own layout: a pointer-sized base, then the length. */
struct iovec {
	UserPtr<void> iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct iovec) == 16);
static_assert(__builtin_offsetof(struct iovec, iov_base) == 0);
static_assert(__builtin_offsetof(struct iovec, iov_len) == 8);

struct kvec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct kvec) == 16);

/* User-space layout of a 32-bit caller's vector element. */
struct compat_iovec {
	u32 iov_base;
	u32 iov_len;
};
static_assert(sizeof(struct compat_iovec) == 8);

enum iter_type : u8 {
	ITER_UBUF = 0,
	ITER_IOVEC = 1,
	ITER_BVEC = 2,
	ITER_KVEC = 3,
	ITER_FOLIOQ = 4,
	ITER_XARRAY = 5,
	ITER_DISCARD = 6,
};

struct iov_iter_state {
	size_t iov_offset;
	size_t count;
	unsigned long nr_segs;
};

struct iov_iter {
	u8 iter_type;
	bool nofault;
	bool data_source;
	size_t iov_offset;
	/*
	 * A single user buffer lies exactly where a one-element iovec would,
	 * so an ITER_UBUF cursor can be read as a one-segment vector.
	 */
	union {
		struct iovec __ubuf_iovec;
		struct {
			union {
				const struct iovec *__iov;
				const struct kvec *kvec;
				const struct bio_vec *bvec;
				const struct folio_queue *folioq;
				struct xarray *xarray;
				UserPtr<void> ubuf;
			};
			size_t count;
		};
	};
	union {
		unsigned long nr_segs;
		u8 folioq_slot;
		loff_t xarray_start;
	};
};
static_assert(sizeof(struct iov_iter) == 40);
static_assert(__builtin_offsetof(struct iov_iter, iov_offset) == 8);
static_assert(__builtin_offsetof(struct iov_iter, count) == 24);

static inline enum iter_type iov_iter_type(const struct iov_iter *i)
{
	return (enum iter_type)i->iter_type;
}
static inline bool iter_is_ubuf(const struct iov_iter *i) { return i->iter_type == ITER_UBUF; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return i->iter_type == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter *i) { return i->iter_type == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const struct iov_iter *i) { return i->iter_type == ITER_BVEC; }
static inline bool iov_iter_is_discard(const struct iov_iter *i) { return i->iter_type == ITER_DISCARD; }
static inline bool iov_iter_is_folioq(const struct iov_iter *i) { return i->iter_type == ITER_FOLIOQ; }
static inline bool iov_iter_is_xarray(const struct iov_iter *i) { return i->iter_type == ITER_XARRAY; }
static inline bool user_backed_iter(const struct iov_iter *i)
{
	return iter_is_ubuf(i) || iter_is_iovec(i);
}
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
/* Whether iov_iter_extract_pages() pins the pages it lists. */
static inline bool iov_iter_extract_will_pin(const struct iov_iter *i)
{
	return i->iter_type == ITER_UBUF || i->iter_type == ITER_IOVEC;
}
static inline unsigned char iov_iter_rw(const struct iov_iter *i)
{
	return i->data_source ? WRITE : READ;
}
static inline const struct iovec *iter_iov(const struct iov_iter *i)
{
	if (i->iter_type == ITER_UBUF)
		return &i->__ubuf_iovec;
	return i->__iov;
}
static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
	if (i->count > count)
		i->count = count;
}
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count)
{
	i->count = count;
}
static inline void iov_iter_save_state(const struct iov_iter *i, struct iov_iter_state *state)
{
	state->iov_offset = i->iov_offset;
	state->count = i->count;
	state->nr_segs = i->nr_segs;
}

/* A one-user-buffer cursor: the cheap kind every read and write starts as. */
void iov_iter_ubuf(struct iov_iter *i, unsigned int direction, UserPtr<void> buf, size_t count);

extern "C" {
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction,
			  const struct folio_queue *folioq, unsigned int first_slot,
			  unsigned int offset, size_t count);
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray,
		     loff_t start, size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);

size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
bool iov_iter_is_aligned(const struct iov_iter *i, unsigned int addr_mask,
			 unsigned int len_mask);
int iov_iter_npages(const struct iov_iter *i, int maxpages);

void iov_iter_advance(struct iov_iter *i, size_t size);
void iov_iter_revert(struct iov_iter *i, size_t unroll);
void iov_iter_restore(struct iov_iter *i, struct iov_iter_state *state);

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_mc_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);

/*
 * The pages behind the next bytes of a cursor. get_pages take a reference
 * on each page (drop it with put_page()); extract pins user pages (release
 * with unpin_user_page() when iov_iter_extract_will_pin()) and takes
 * nothing for the other kinds. Each advances the cursor by what it lists.
 */
typedef unsigned int iov_iter_extraction_t;
#define EXTRACT_FLAG_P2PDMA (1U << 0) /* peer-to-peer PCI memory allowed */

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize,
			    unsigned int maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize,
				  size_t *start);
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize,
			       unsigned int maxpages, iov_iter_extraction_t extraction_flags,
			       size_t *offset0);

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter_nofault(struct page *page, unsigned int offset, size_t bytes,
				 struct iov_iter *i);
size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes,
				  struct iov_iter *i);

const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags);
size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size);

int import_ubuf(int rw, UserPtr<void> buf, size_t len, struct iov_iter *i);
int copy_iovec_from_user(struct iovec *iov, UserPtr<const struct iovec> uvec,
			 unsigned long nr_segs);
int copy_compat_iovec_from_user(struct iovec *iov, UserPtr<const struct compat_iovec> uvec,
				unsigned long nr_segs);
struct iovec *iovec_from_user(UserPtr<const struct iovec> uvec, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_iov, bool compat);
ssize_t __import_iovec(int type, UserPtr<const struct iovec> uvec, unsigned int nr_segs,
		       unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i,
		       bool compat);
ssize_t import_iovec(int type, UserPtr<const struct iovec> uvec, unsigned int nr_segs,
		     unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i);
}

[[nodiscard]] static __always_inline size_t copy_to_iter(const void *addr, size_t bytes,
							struct iov_iter *i)
{
	if (!check_copy_size(addr, bytes, true))
		return 0;
	return _copy_to_iter(addr, bytes, i);
}
[[nodiscard]] static __always_inline size_t copy_from_iter(void *addr, size_t bytes,
							  struct iov_iter *i)
{
	if (!check_copy_size(addr, bytes, false))
		return 0;
	return _copy_from_iter(addr, bytes, i);
}
static __always_inline bool copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i)
{
	size_t copied = copy_from_iter(addr, bytes, i);
	if (likely(copied == bytes))
		return true;
	iov_iter_revert(i, copied);
	return false;
}
