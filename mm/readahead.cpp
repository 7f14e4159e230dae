// Readahead: reading a file's pages before they are asked for.
//
// Each open file keeps a window (file_ra_state). A read that misses the
// cache starts or restarts it (page_cache_sync_ra); a read that reaches
// the folio carrying the readahead marker, placed async_size pages before
// the window's end, moves it on (page_cache_async_ra). Windows grow by 4
// or 2 per confirmed sequential step up to ra_pages. The window is turned
// into locked folios inserted in the cache and handed to the file system
// as one batch (its readahead operation) or folio by folio (read_folio).
//
// No block device exists here: every mapping uses the default window
// (VM_READAHEAD_PAGES) and its optimal I/O size is that same window.

#include <kavro/pagemap.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/sched.h>
#include <kavro/rcupdate.h>
#include <kavro/log2.h>
#include <kavro/bitops.h>

extern "C" void file_ra_state_init(struct file_ra_state *ra, struct address_space *)
{
	ra->ra_pages = VM_READAHEAD_PAGES;
	ra->prev_pos = -1;
}

// The optimal I/O size of the (absent) device: the default window.
static unsigned long io_pages(void) { return VM_READAHEAD_PAGES; }

// Optional reading gives up rather than reclaim hard, and never enters a
// file system to reclaim while folios of this one sit locked, unread.
static gfp_t readahead_gfp_mask(struct address_space *mapping)
{
	return (mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN) & ~__GFP_FS;
}

static unsigned long round_up_pow2(unsigned long n)
{
	unsigned long p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

extern "C" void read_pages(struct readahead_control *rac)
{
	const struct address_space_operations *aops = rac->mapping->a_ops;
	if (!readahead_count(rac))
		return;
	if (aops->readahead) {
		aops->readahead(rac);
		// What the file system left unread: the window shrinks by it,
		// and what was to be read ahead leaves the cache again.
		struct folio *folio;
		while ((folio = readahead_folio(rac))) {
			folio_get(folio);
			if (rac->ra) {
				unsigned int nr = (unsigned int)folio_nr_pages(folio);
				rac->ra->size -= nr;
				if (rac->ra->async_size >= nr) {
					rac->ra->async_size -= nr;
					filemap_remove_folio(folio);
				}
			}
			folio_unlock(folio);
			folio_put(folio);
		}
	} else {
		struct folio *folio;
		while ((folio = readahead_folio(rac)))
			aops->read_folio(rac->file, folio);
	}
	rac->_workingset = false;
	BUG_ON(readahead_count(rac));
}

static struct folio *ra_alloc_folio(struct readahead_control *ractl, unsigned long index,
				    unsigned long mark, unsigned int order, gfp_t gfp)
{
	struct folio *folio = filemap_alloc_folio_noprof(gfp, order);
	if (!folio)
		return nullptr;
	if (mark - index < (1UL << order))
		folio_set_readahead(folio);
	int err = filemap_add_folio(ractl->mapping, folio, index, gfp);
	if (err) {
		folio_put(folio);
		return static_cast<struct folio *>(ERR_PTR(err));
	}
	ractl->_nr_pages += 1U << order;
	ractl->_workingset |= folio_test_workingset(folio);
	return folio;
}

extern "C" void page_cache_ra_unbounded(struct readahead_control *ractl, unsigned long nr_to_read,
					unsigned long lookahead_size)
{
	struct address_space *mapping = ractl->mapping;
	unsigned long index = readahead_index(ractl);
	gfp_t gfp = readahead_gfp_mask(mapping);
	unsigned int min_order = mapping_min_folio_order(mapping);
	unsigned long min_nrpages = 1UL << min_order;
	filemap_invalidate_lock_shared(mapping);
	unsigned long aligned = index & ~(min_nrpages - 1);
	unsigned long mark = ULONG_MAX;
	if (lookahead_size <= nr_to_read)
		mark = round_up(index - aligned + nr_to_read - lookahead_size, min_nrpages);
	nr_to_read += index - aligned;
	ractl->_index = aligned;
	for (unsigned long i = 0; i < nr_to_read; i += min_nrpages) {
		void *entry = xa_load(&mapping->i_pages, aligned + i);
		if (entry && !xa_is_value(entry)) {
			// Already cached: what was gathered goes now, the rest after.
			read_pages(ractl);
			ractl->_index += min_nrpages;
			i = ractl->_index + ractl->_nr_pages - aligned - min_nrpages;
			continue;
		}
		struct folio *folio = ra_alloc_folio(ractl, aligned + i, aligned + mark, min_order, gfp);
		if (!folio)
			break;
		if (IS_ERR(folio)) {
			if (PTR_ERR(folio) == -ENOMEM)
				break;
			read_pages(ractl);
			ractl->_index += min_nrpages;
			i = ractl->_index + ractl->_nr_pages - aligned - min_nrpages;
			continue;
		}
	}
	read_pages(ractl);
	filemap_invalidate_unlock_shared(mapping);
}

extern "C" void do_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read,
				 unsigned long lookahead_size)
{
	struct inode *inode = ractl->mapping->host;
	unsigned long index = readahead_index(ractl);
	loff_t isize = i_size_read(inode);
	if (isize == 0)
		return;
	unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
	if (index > end_index)
		return;
	if (nr_to_read > end_index - index)
		nr_to_read = end_index - index + 1;
	page_cache_ra_unbounded(ractl, nr_to_read, lookahead_size);
}

extern "C" void force_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read)
{
	struct address_space *mapping = ractl->mapping;
	struct file_ra_state *ra = ractl->ra;
	if (!mapping->a_ops->read_folio && !mapping->a_ops->readahead)
		return;
	unsigned long max_pages = max(io_pages(), (unsigned long)(ra ? ra->ra_pages : 0));
	nr_to_read = min(nr_to_read, max_pages);
	while (nr_to_read) {
		unsigned long this_chunk = min(nr_to_read, (unsigned long)(SZ_2M / PAGE_SIZE));
		unsigned long index = readahead_index(ractl);
		do_page_cache_ra(ractl, this_chunk, 0);
		ractl->_index = index + this_chunk;
		nr_to_read -= this_chunk;
	}
}

// The first window of a stream: 4 or 2 times the request (rounded up to a
// power of two), or the maximum.
static unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
	unsigned long newsize = round_up_pow2(size);
	if (newsize <= max / 32)
		newsize = newsize * 4;
	else if (newsize <= max / 4)
		newsize = newsize * 2;
	else
		newsize = max;
	return newsize;
}

// The window after a confirmed sequential step.
static unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max)
{
	unsigned long cur = ra->size;
	if (cur < max / 16)
		return 4 * cur;
	if (cur <= max / 2)
		return 2 * cur;
	return max;
}

static unsigned long ractl_max_pages(struct readahead_control *ractl, unsigned long req_size)
{
	unsigned long max_pages = ractl->ra->ra_pages;
	// A large request may use the device's optimal size instead.
	if (req_size > max_pages && io_pages() > max_pages)
		max_pages = min(req_size, io_pages());
	return max_pages;
}

extern "C" void page_cache_ra_order(struct readahead_control *ractl, struct file_ra_state *ra,
				    unsigned int new_order)
{
	struct address_space *mapping = ractl->mapping;
	unsigned long start = readahead_index(ractl);
	unsigned long index = start;
	unsigned int min_order = mapping_min_folio_order(mapping);
	unsigned long limit = (unsigned long)((i_size_read(mapping->host) - 1) >> PAGE_SHIFT);
	unsigned long mark = index + ra->size - ra->async_size;
	int err = 0;
	gfp_t gfp = readahead_gfp_mask(mapping);
	unsigned int max_order = mapping_max_folio_order(mapping);

	if (!max_order || ra->size < max(4UL, 1UL << min_order))
		goto fallback;
	if (i_size_read(mapping->host) == 0)
		return;
	limit = min(limit, index + ra->size - 1);
	if (new_order < max_order)
		new_order += 2;
	new_order = min(new_order, max_order);
	new_order = min(new_order, (unsigned int)ilog2(ra->size));
	new_order = max(new_order, min_order);
	{
		filemap_invalidate_lock_shared(mapping);
		ractl->_index = index = index & ~((1UL << min_order) - 1);
		while (index <= limit) {
			unsigned int order = new_order;
			// Aligned to its size, and never past the window's or file's end.
			if (index & ((1UL << order) - 1))
				order = __ffs(index);
			while (order > min_order && index + (1UL << order) - 1 > limit)
				order--;
			struct folio *folio =
				ra_alloc_folio(ractl, index, mark & ~((1UL << order) - 1), order, gfp);
			if (IS_ERR_OR_NULL(folio)) {
				err = folio ? (int)PTR_ERR(folio) : -ENOMEM;
				break;
			}
			index += 1UL << order;
		}
		read_pages(ractl);
		filemap_invalidate_unlock_shared(mapping);
	}
	if (!err)
		return;
fallback:
	// Small windows, or the gaps an error left: page by page from here.
	do_page_cache_ra(ractl, ra->size - (readahead_index(ractl) - start), ra->async_size);
}

extern "C" void page_cache_sync_ra(struct readahead_control *ractl, unsigned long req_count)
{
	bool do_forced_ra = ractl->file && (ractl->file->f_mode & FMODE_RANDOM);
	struct file_ra_state *ra = ractl->ra;
	// Disabled readahead still reads the page the caller needs.
	if (!ra || !ra->ra_pages) {
		if (!ractl->file)
			return;
		req_count = 1;
		do_forced_ra = true;
	}
	if (do_forced_ra) {
		force_page_cache_ra(ractl, req_count);
		return;
	}
	unsigned long max_pages = ractl_max_pages(ractl, req_count);
	unsigned long index = readahead_index(ractl);
	unsigned long prev_index = (unsigned long)((unsigned long long)ra->prev_pos >> PAGE_SHIFT);
	if (!index || req_count > max_pages || index - prev_index <= 1UL) {
		// Start of file, a large request, or the next page after the last
		// read: a new stream.
		ra->start = index;
		ra->size = (unsigned int)get_init_ra_size(req_count, max_pages);
		ra->async_size = ra->size > req_count ? (unsigned int)(ra->size - req_count)
						      : ra->size / 2;
	} else {
		// A read somewhere else: is a cached stream just behind it?
		rcu_read_lock();
		unsigned long miss = page_cache_prev_miss(ractl->mapping, index - 1, max_pages);
		rcu_read_unlock();
		unsigned long contig = index - miss - 1;
		if (contig <= req_count) {
			// A small random read: just that, the window left alone.
			do_page_cache_ra(ractl, req_count, 0);
			return;
		}
		if (miss == ULONG_MAX)
			contig *= 2; // cached from the very start
		ra->start = index;
		ra->size = (unsigned int)min(contig + req_count, max_pages);
		ra->async_size = 1;
	}
	ractl->_index = ra->start;
	page_cache_ra_order(ractl, ra, 0);
}

extern "C" void page_cache_async_ra(struct readahead_control *ractl, struct folio *folio,
				    unsigned long req_count)
{
	struct file_ra_state *ra = ractl->ra;
	if (!ra || !ra->ra_pages)
		return;
	// The marker bit doubles as reclaim's under-writeback mark.
	if (folio_test_writeback(folio))
		return;
	folio_clear_readahead(folio);
	unsigned long max_pages = ractl_max_pages(ractl, req_count);
	unsigned int order = folio_order(folio);
	unsigned long index = readahead_index(ractl);
	unsigned long expected = (ra->start + ra->size - ra->async_size) & ~((1UL << order) - 1);
	if (index == expected) {
		// The marker this window placed: the stream goes on.
		ra->start += ra->size;
		ra->size = (unsigned int)max((unsigned long)ra->size, get_next_ra_size(ra, max_pages));
		ra->async_size = ra->size;
	} else {
		// A marker without matching state (interleaved readers): guess
		// the window from the cached run after it.
		rcu_read_lock();
		unsigned long start = page_cache_next_miss(ractl->mapping, index + 1, max_pages);
		rcu_read_unlock();
		if (!start || start - index > max_pages)
			return;
		ra->start = start;
		ra->size = (unsigned int)(start - index);
		ra->size += (unsigned int)req_count;
		ra->size = (unsigned int)get_next_ra_size(ra, max_pages);
		ra->async_size = ra->size;
	}
	ractl->_index = ra->start;
	page_cache_ra_order(ractl, ra, order);
}

// One more minimum-size folio for the batch at index; false at a cached
// page or when memory or the cache refuse it.
static bool expand_one(struct readahead_control *ractl, unsigned long index, gfp_t gfp,
		       unsigned int min_order)
{
	struct address_space *mapping = ractl->mapping;
	void *entry = xa_load(&mapping->i_pages, index);
	if (entry && !xa_is_value(entry))
		return false;
	struct folio *folio = filemap_alloc_folio_noprof(gfp, min_order);
	if (!folio)
		return false;
	if (filemap_add_folio(mapping, folio, index, gfp) < 0) {
		folio_put(folio);
		return false;
	}
	ractl->_workingset |= folio_test_workingset(folio);
	ractl->_nr_pages += 1U << min_order;
	return true;
}

extern "C" void readahead_expand(struct readahead_control *ractl, loff_t new_start, size_t new_len)
{
	struct file_ra_state *ra = ractl->ra;
	gfp_t gfp = readahead_gfp_mask(ractl->mapping);
	unsigned int min_order = mapping_min_folio_order(ractl->mapping);
	unsigned long min_nrpages = 1UL << min_order;
	unsigned long new_index = (unsigned long)(new_start >> PAGE_SHIFT);
	// Downwards, then upwards, each stopping at the first cached page.
	while (ractl->_index > new_index) {
		unsigned long index = (ractl->_index - 1) & ~(min_nrpages - 1);
		if (!expand_one(ractl, index, gfp, min_order))
			return;
		ractl->_index = index;
	}
	new_len += (size_t)(new_start - readahead_pos(ractl));
	unsigned long new_nr_pages = DIV_ROUND_UP(new_len, PAGE_SIZE);
	while (ractl->_nr_pages < new_nr_pages) {
		if (!expand_one(ractl, ractl->_index + ractl->_nr_pages, gfp, min_order))
			return;
		if (ra) {
			ra->size += (unsigned int)min_nrpages;
			ra->async_size += (unsigned int)min_nrpages;
		}
	}
}
