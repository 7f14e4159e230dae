/*
 * The page cache: the folios of a file by page index in its mapping's
 * xarray, the sleeping folio lock, and the buffered read and write paths
 * built on them.
 */
#pragma once

#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/gfp.h>
#include <kavro/page-flags.h>
#include <kavro/bitops.h>
#include <kavro/errseq.h>
#include <kavro/bug.h>

/* Marks on cached folios in i_pages. */
#define PAGECACHE_TAG_DIRTY XA_MARK_0
#define PAGECACHE_TAG_WRITEBACK XA_MARK_1
#define PAGECACHE_TAG_TOWRITE XA_MARK_2

/* Mapping flags (address_space.flags). */
#define AS_EIO 0
#define AS_ENOSPC 1
#define AS_EXITING 4
#define AS_RELEASE_ALWAYS 6
#define AS_STABLE_WRITES 7
#define AS_FOLIO_ORDER_BITS 5
#define AS_FOLIO_ORDER_MIN 16
#define AS_FOLIO_ORDER_MAX (AS_FOLIO_ORDER_MIN + AS_FOLIO_ORDER_BITS)
#define AS_FOLIO_ORDER_MIN_MASK (((1UL << AS_FOLIO_ORDER_BITS) - 1) << AS_FOLIO_ORDER_MIN)
#define AS_FOLIO_ORDER_MAX_MASK (((1UL << AS_FOLIO_ORDER_BITS) - 1) << AS_FOLIO_ORDER_MAX)

/* Internal result: the folio went away, look it up again. */
#define AOP_TRUNCATED_PAGE 0x80001

/* Lookup flags of __filemap_get_folio. */
typedef unsigned int fgf_t;
#define FGF_ACCESSED ((fgf_t)0x1)
#define FGF_LOCK ((fgf_t)0x2)
#define FGF_CREATE ((fgf_t)0x4)
#define FGF_WRITE ((fgf_t)0x8)
#define FGF_NOFS ((fgf_t)0x10)
#define FGF_NOWAIT ((fgf_t)0x20)
#define FGF_FOR_MMAP ((fgf_t)0x40)
#define FGF_STABLE ((fgf_t)0x80)
#define FGF_WRITEBEGIN (FGF_LOCK | FGF_CREATE | FGF_WRITE | FGF_STABLE)
static inline fgf_t fgf_set_order(size_t order) { return (fgf_t)order << 26; }

/* A small batch of folios (or value entries), each held with a reference. */
#define PAGEVEC_SIZE 31
struct folio_batch {
	unsigned char nr;
	unsigned char i;
	bool percpu_pvec_drained;
	struct folio *folios[PAGEVEC_SIZE];
};
static inline void folio_batch_init(struct folio_batch *fbatch)
{
	fbatch->nr = 0;
	fbatch->i = 0;
	fbatch->percpu_pvec_drained = false;
}
static inline void folio_batch_reinit(struct folio_batch *fbatch)
{
	fbatch->nr = 0;
	fbatch->i = 0;
}
static inline unsigned int folio_batch_count(const struct folio_batch *fbatch) { return fbatch->nr; }
static inline unsigned int folio_batch_space(const struct folio_batch *fbatch)
{
	return PAGEVEC_SIZE - fbatch->nr;
}
static inline unsigned folio_batch_add(struct folio_batch *fbatch, struct folio *folio)
{
	fbatch->folios[fbatch->nr++] = folio;
	return folio_batch_space(fbatch);
}
static inline struct folio *folio_batch_next(struct folio_batch *fbatch)
{
	if (fbatch->i == fbatch->nr)
		return nullptr;
	return fbatch->folios[fbatch->i++];
}

/* Folio flag tests used by the cache. */
#define FOLIO_FLAG(name, bit)                                                                  \
	static inline bool folio_test_##name(const struct folio *f)                            \
	{                                                                                      \
		return READ_ONCE(f->flags) & (1UL << (bit));                                   \
	}                                                                                      \
	static inline void folio_set_##name(struct folio *f)                                   \
	{                                                                                      \
		__atomic_fetch_or(&f->flags, 1UL << (bit), __ATOMIC_RELEASE);                  \
	}                                                                                      \
	static inline void folio_clear_##name(struct folio *f)                                 \
	{                                                                                      \
		__atomic_fetch_and(&f->flags, ~(1UL << (bit)), __ATOMIC_RELEASE);              \
	}                                                                                      \
	static inline void __folio_set_##name(struct folio *f) { f->flags |= 1UL << (bit); }   \
	static inline void __folio_clear_##name(struct folio *f) { f->flags &= ~(1UL << (bit)); }
FOLIO_FLAG(locked, PG_locked)
FOLIO_FLAG(writeback, PG_writeback)
FOLIO_FLAG(referenced, PG_referenced)
FOLIO_FLAG(dirty, PG_dirty)
FOLIO_FLAG(active, PG_active)
FOLIO_FLAG(waiters, PG_waiters)
FOLIO_FLAG(private, PG_private)
FOLIO_FLAG(private_2, PG_private_2)
FOLIO_FLAG(swapbacked, PG_swapbacked)
FOLIO_FLAG(readahead, PG_reclaim)
FOLIO_FLAG(idle, PG_idle)
FOLIO_FLAG(hwpoison, PG_hwpoison)
FOLIO_FLAG(workingset, PG_workingset)
#undef FOLIO_FLAG

/* Up to date is set with release order so that the data is seen first. */
static inline bool folio_test_uptodate(const struct folio *f)
{
	return __atomic_load_n(&f->flags, __ATOMIC_ACQUIRE) & (1UL << PG_uptodate);
}
static inline void folio_mark_uptodate(struct folio *f)
{
	__atomic_fetch_or(&f->flags, 1UL << PG_uptodate, __ATOMIC_RELEASE);
}
static inline void __folio_mark_uptodate(struct folio *f) { f->flags |= 1UL << PG_uptodate; }
static inline void folio_clear_uptodate(struct folio *f)
{
	__atomic_fetch_and(&f->flags, ~(1UL << PG_uptodate), __ATOMIC_RELEASE);
}
static inline bool folio_test_large(const struct folio *f) { return folio_order(f) != 0; }
static inline unsigned long folio_next_index(const struct folio *f)
{
	return f->index + folio_nr_pages(f);
}
static inline loff_t folio_pos(const struct folio *f) { return (loff_t)f->index << PAGE_SHIFT; }
static inline struct address_space *folio_mapping(const struct folio *f)
{
	return static_cast<struct address_space *>(f->mapping);
}
static inline bool folio_contains(const struct folio *f, unsigned long index)
{
	return index - f->index < (unsigned long)folio_nr_pages(f);
}
static inline bool folio_try_get(struct folio *f)
{
	int c = atomic_read(&f->_refcount);
	do {
		if (!c)
			return false;
	} while (!atomic_try_cmpxchg(&f->_refcount, &c, c + 1));
	return true;
}
static inline void folio_ref_add(struct folio *f, int nr) { atomic_add(nr, &f->_refcount); }

/* Mapping helpers. */
static inline gfp_t mapping_gfp_mask(const struct address_space *m) { return m->gfp_mask; }
static inline unsigned int mapping_min_folio_order(const struct address_space *m)
{
	return (m->flags & AS_FOLIO_ORDER_MIN_MASK) >> AS_FOLIO_ORDER_MIN;
}
static inline unsigned int mapping_max_folio_order(const struct address_space *m)
{
	return (m->flags & AS_FOLIO_ORDER_MAX_MASK) >> AS_FOLIO_ORDER_MAX;
}
static inline bool mapping_empty(const struct address_space *m) { return xa_empty(&m->i_pages); }
static inline void mapping_set_error(struct address_space *mapping, int error)
{
	if (!error)
		return;
	errseq_set(&mapping->wb_err, error);
	set_bit(error == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
}
static inline void filemap_invalidate_lock_shared(struct address_space *m) { down_read(&m->invalidate_lock); }
static inline void filemap_invalidate_unlock_shared(struct address_space *m) { up_read(&m->invalidate_lock); }
static inline void filemap_invalidate_lock(struct address_space *m) { down_write(&m->invalidate_lock); }
static inline void filemap_invalidate_unlock(struct address_space *m) { up_write(&m->invalidate_lock); }

extern int sysctl_page_lock_unfairness;

extern "C" {
bool shmem_mapping(const struct address_space *mapping);

/* The folio lock and flag waits. */
void __folio_lock(struct folio *folio);
int __folio_lock_killable(struct folio *folio);
void folio_unlock(struct folio *folio);
void folio_end_read(struct folio *folio, bool success);
void folio_wait_bit(struct folio *folio, int bit_nr);
int folio_wait_bit_killable(struct folio *folio, int bit_nr);
void folio_wait_writeback(struct folio *folio);
void folio_wait_stable(struct folio *folio);
void folio_wait_private_2(struct folio *folio);
int folio_wait_private_2_killable(struct folio *folio);
void folio_mark_accessed(struct folio *folio);
bool folio_mark_dirty(struct folio *folio);
bool noop_dirty_folio(struct address_space *mapping, struct folio *folio);
void pagecache_init(void);

/* Index entries, insertion and removal. */
int filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index,
		      gfp_t gfp);
int __filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index,
			gfp_t gfp, void **shadowp);
struct folio *filemap_alloc_folio_noprof(gfp_t gfp, unsigned int order);
void __filemap_remove_folio(struct folio *folio, void *shadow);
void filemap_remove_folio(struct folio *folio);
void delete_from_page_cache_batch(struct address_space *mapping, struct folio_batch *fbatch);
void replace_page_cache_folio(struct folio *old_folio, struct folio *new_folio);
void filemap_free_folio(struct address_space *mapping, struct folio *folio);
bool filemap_release_folio(struct folio *folio, gfp_t gfp);
void folio_batch_release(struct folio_batch *fbatch);

/* Lookups. */
void *filemap_get_entry(struct address_space *mapping, unsigned long index);
struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index,
				  fgf_t fgp_flags, gfp_t gfp);
unsigned find_get_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
			  struct folio_batch *fbatch, unsigned long *indices);
unsigned find_lock_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
			   struct folio_batch *fbatch, unsigned long *indices);
unsigned filemap_get_folios(struct address_space *mapping, unsigned long *start, unsigned long end,
			    struct folio_batch *fbatch);
unsigned filemap_get_folios_tag(struct address_space *mapping, unsigned long *start,
				unsigned long end, xa_mark_t tag, struct folio_batch *fbatch);
unsigned filemap_get_folios_contig(struct address_space *mapping, unsigned long *start,
				   unsigned long end, struct folio_batch *fbatch);
unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan);
unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index,
				   unsigned long max_scan);
bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte);

/* Reads. */
ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read);
struct folio *read_cache_folio(struct address_space *mapping, unsigned long index,
			       int (*filler)(struct file *, struct folio *), struct file *file);
struct folio *mapping_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);

/* Writes. */
ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *i);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
		       unsigned len, struct folio **foliop, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct folio *folio, void *fsdata);
int simple_read_folio(struct file *file, struct folio *folio);

/* Write-back start, wait and errors. */
int filemap_check_errors(struct address_space *mapping);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_flush(struct address_space *mapping);
void __filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_keep_errors(struct address_space *mapping);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend);
int file_check_and_advance_wb_err(struct file *file);
bool filemap_range_has_writeback(struct address_space *mapping, loff_t start, loff_t end);
void __filemap_set_wb_err(struct address_space *mapping, int err);

/* Truncation. */
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
bool folio_zero_range_tail(struct folio *folio, size_t offset, size_t len);
}

static inline void folio_lock(struct folio *folio)
{
	if (!test_and_set_bit_lock(PG_locked, &folio->flags))
		return;
	__folio_lock(folio);
}
static inline bool folio_trylock(struct folio *folio)
{
	return !test_and_set_bit_lock(PG_locked, &folio->flags);
}
static inline int folio_lock_killable(struct folio *folio)
{
	if (!test_and_set_bit_lock(PG_locked, &folio->flags))
		return 0;
	return __folio_lock_killable(folio);
}
static inline struct folio *filemap_get_folio(struct address_space *mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, 0, 0);
}
static inline struct folio *filemap_lock_folio(struct address_space *mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, FGF_LOCK, 0);
}
static inline struct folio *filemap_grab_folio(struct address_space *mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, FGF_LOCK | FGF_ACCESSED | FGF_CREATE,
				   mapping_gfp_mask(mapping));
}
static inline void filemap_set_wb_err(struct address_space *mapping, int err)
{
	if (err)
		__filemap_set_wb_err(mapping, err);
}
static inline errseq_t filemap_sample_wb_err(struct address_space *mapping)
{
	return errseq_sample(&mapping->wb_err);
}

/* Readahead (mm/readahead.cpp). */

/* The default window when nothing says otherwise: 128 KiB. */
#define VM_READAHEAD_PAGES (131072 / PAGE_SIZE)

/* One readahead batch: the _nr_pages locked, not yet read folios from
 * _index, handed to the file system one by one with readahead_folio. */
struct readahead_control {
	struct file *file;
	struct address_space *mapping;
	struct file_ra_state *ra;
	unsigned long _index;
	unsigned int _nr_pages;
	unsigned int _batch_count;
	bool _workingset;
	unsigned long _pflags;
};

#define DEFINE_READAHEAD(ractl, f, r, m, i) \
	struct readahead_control ractl = {(f), (m), (r), (i), 0, 0, false, 0}

/* The next folio of the batch, locked, held only by the cache; NULL at the end. */
static inline struct folio *readahead_folio(struct readahead_control *ractl)
{
	BUG_ON(ractl->_batch_count > ractl->_nr_pages);
	ractl->_nr_pages -= ractl->_batch_count;
	ractl->_index += ractl->_batch_count;
	if (!ractl->_nr_pages) {
		ractl->_batch_count = 0;
		return nullptr;
	}
	struct folio *folio = static_cast<struct folio *>(xa_load(&ractl->mapping->i_pages, ractl->_index));
	BUG_ON(!folio || !folio_test_locked(folio));
	ractl->_batch_count = (unsigned int)folio_nr_pages(folio);
	folio_put(folio);
	return folio;
}

static inline unsigned long readahead_index(const struct readahead_control *r) { return r->_index; }
static inline unsigned int readahead_count(const struct readahead_control *r) { return r->_nr_pages; }
static inline loff_t readahead_pos(const struct readahead_control *r)
{
	return (loff_t)r->_index * PAGE_SIZE;
}
static inline size_t readahead_length(const struct readahead_control *r)
{
	return (size_t)r->_nr_pages * PAGE_SIZE;
}

extern "C" {
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
void page_cache_sync_ra(struct readahead_control *ractl, unsigned long req_count);
void page_cache_async_ra(struct readahead_control *ractl, struct folio *folio,
			 unsigned long req_count);
void force_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read);
void page_cache_ra_unbounded(struct readahead_control *ractl, unsigned long nr_to_read,
			     unsigned long lookahead_size);
void page_cache_ra_order(struct readahead_control *ractl, struct file_ra_state *ra,
			 unsigned int new_order);
void do_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read,
		      unsigned long lookahead_size);
void read_pages(struct readahead_control *ractl);
void readahead_expand(struct readahead_control *ractl, loff_t new_start, size_t new_len);
}

static inline void page_cache_sync_readahead(struct address_space *mapping,
					     struct file_ra_state *ra, struct file *file,
					     unsigned long index, unsigned long req_count)
{
	DEFINE_READAHEAD(ractl, file, ra, mapping, index);
	page_cache_sync_ra(&ractl, req_count);
}

static inline void page_cache_async_readahead(struct address_space *mapping,
					      struct file_ra_state *ra, struct file *file,
					      struct folio *folio, unsigned long req_count)
{
	DEFINE_READAHEAD(ractl, file, ra, mapping, folio->index);
	page_cache_async_ra(&ractl, folio, req_count);
}
