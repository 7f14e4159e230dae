// Truncation of the page cache: the folios of a byte range leave the
// cache, folios straddling its edges are zeroed in part, and value entries
// in the range go too.

#include <kavro/pagemap.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <kavro/bug.h>
#include <kavro/errno.h>

extern "C" void unmap_mapping_range(struct address_space *mapping, loff_t holebegin,
				    loff_t holelen, int even_cows);

static bool folio_needs_release(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);
	return folio_test_private(folio) || folio_test_private_2(folio) ||
	       (mapping && test_bit(AS_RELEASE_ALWAYS, &mapping->flags));
}

// Removes the value entries of a batch that are still in place and packs
// the folios at its front.
static void truncate_folio_batch_exceptionals(struct address_space *mapping,
					      struct folio_batch *fbatch, unsigned long *indices)
{
	unsigned long irqflags;
	unsigned nr = folio_batch_count(fbatch);
	unsigned j = 0;
	while (j < nr && !xa_is_value(fbatch->folios[j]))
		j++;
	if (j == nr || shmem_mapping(mapping))
		return;
	spin_lock(&mapping->host->i_lock);
	xa_lock_irqsave(&mapping->i_pages, irqflags);
	for (unsigned i = j; i < nr; i++) {
		struct folio *folio = fbatch->folios[i];
		if (!xa_is_value(folio)) {
			fbatch->folios[j++] = folio;
			continue;
		}
		XA_STATE(xas, &mapping->i_pages, indices[i]);
		if (xas_load(&xas) == folio)
			xas_store(&xas, nullptr);
	}
	xa_unlock_irqrestore(&mapping->i_pages, irqflags);
	spin_unlock(&mapping->host->i_lock);
	fbatch->nr = j;
}

extern "C" void folio_invalidate(struct folio *, size_t, size_t)
{
	// No mapping here has private folio data to invalidate.
}

static void truncate_cleanup_folio(struct folio *folio)
{
	if (atomic_read(&folio->_mapcount) >= 0)
		unmap_mapping_range(folio_mapping(folio), folio_pos(folio), folio_size(folio), 0);
	if (folio_needs_release(folio))
		folio_invalidate(folio, 0, folio_size(folio));
	// The data is going away: its dirty state is dropped unwritten.
	if (folio_test_dirty(folio))
		folio_clear_dirty(folio);
}

extern "C" int truncate_inode_folio(struct address_space *mapping, struct folio *folio)
{
	if (folio->mapping != mapping)
		return -EIO;
	truncate_cleanup_folio(folio);
	filemap_remove_folio(folio);
	return 0;
}

extern "C" bool truncate_inode_partial_folio(struct folio *folio, loff_t start, loff_t end)
{
	loff_t pos = folio_pos(folio);
	size_t size = folio_size(folio);
	size_t offset = pos < start ? start - pos : 0;
	size_t length;
	if ((u64)pos + size <= (u64)end)
		length = size - offset;
	else
		length = end + 1 - pos - offset;
	folio_wait_writeback(folio);
	if (length == size) {
		truncate_inode_folio(folio_mapping(folio), folio);
		return true;
	}
	memset(static_cast<char *>(folio_address(folio)) + offset, 0, length);
	if (folio_needs_release(folio))
		folio_invalidate(folio, offset, length);
	if (!folio_test_large(folio))
		return true;
	// Large folios cannot be split yet: a dirty one keeps its place,
	// partly zeroed; a clean one goes whole.
	if (folio_test_dirty(folio))
		return false;
	truncate_inode_folio(folio_mapping(folio), folio);
	return true;
}

extern "C" int generic_error_remove_folio(struct address_space *mapping, struct folio *folio)
{
	if (!mapping)
		return -EINVAL;
	if (!S_ISREG(mapping->host->i_mode))
		return -EIO;
	return truncate_inode_folio(mapping, folio);
}

extern "C" void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart,
					   loff_t lend)
{
	if (mapping_empty(mapping))
		return;
	unsigned long start = (lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long end = lend == -1 ? ULONG_MAX : (unsigned long)((lend + 1) >> PAGE_SHIFT);
	unsigned long indices[PAGEVEC_SIZE];
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);

	// First pass: whatever can be locked without waiting.
	unsigned long index = start;
	while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
		truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
		for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
			truncate_cleanup_folio(fbatch.folios[i]);
		delete_from_page_cache_batch(mapping, &fbatch);
		for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
			folio_unlock(fbatch.folios[i]);
		folio_batch_reinit(&fbatch);
	}

	// The folios at the edges keep what lies outside the range.
	bool same = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
	struct folio *folio = __filemap_get_folio(mapping, lstart >> PAGE_SHIFT, FGF_LOCK, 0);
	if (!IS_ERR(folio)) {
		same = (u64)lend < (u64)(folio_pos(folio) + folio_size(folio));
		if (!truncate_inode_partial_folio(folio, lstart, lend)) {
			start = folio_next_index(folio);
			if (same)
				end = folio->index;
		}
		folio_unlock(folio);
		folio_put(folio);
		folio = nullptr;
	}
	if (!same) {
		folio = __filemap_get_folio(mapping, lend >> PAGE_SHIFT, FGF_LOCK, 0);
		if (!IS_ERR(folio)) {
			if (!truncate_inode_partial_folio(folio, lstart, lend))
				end = folio->index;
			folio_unlock(folio);
			folio_put(folio);
		}
	}

	// Second pass: wait for the busy ones, until nothing is left.
	index = start;
	while (index < end) {
		if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
			if (index == start)
				break;
			index = start;
			continue;
		}
		for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *f = fbatch.folios[i];
			if (xa_is_value(f))
				continue;
			folio_lock(f);
			folio_wait_writeback(f);
			if (f->mapping == mapping) {
				truncate_cleanup_folio(f);
				filemap_remove_folio(f);
			}
			folio_unlock(f);
		}
		truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
		folio_batch_release(&fbatch);
	}
}

extern "C" void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

extern "C" void truncate_inode_pages_final(struct address_space *mapping)
{
	unsigned long irqflags;
	set_bit(AS_EXITING, &mapping->flags);
	if (!mapping_empty(mapping)) {
		// Whoever changes the tree without having seen the flag is done
		// once we had the lock.
		xa_lock_irqsave(&mapping->i_pages, irqflags);
		xa_unlock_irqrestore(&mapping->i_pages, irqflags);
	}
	truncate_inode_pages(mapping, 0);
}

extern "C" void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

extern "C" void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	WARN_ON(to > i_size_read(inode));
	// Every mapping here has page-sized blocks: no block of the
	// straddling page can turn into a hole.
	unsigned bsize = 1U << inode->i_blkbits;
	if (from >= to || bsize >= PAGE_SIZE)
		return;
}

extern "C" void truncate_setsize(struct inode *inode, loff_t newsize)
{
	loff_t oldsize = inode->i_size;
	i_size_write(inode, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}

extern "C" void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
	loff_t unmap_end = ((lend + 1) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
	if ((u64)unmap_end > (u64)unmap_start)
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	truncate_inode_pages_range(mapping, lstart, lend);
}
