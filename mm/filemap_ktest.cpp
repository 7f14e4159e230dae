// In-kernel tests of the page cache on a ramfs file of the root file
// system: index insertion and lookup, batch gathering, truncation of
// partial ranges, the folio lock and write-back error reporting.

#include <kavro/ktest.h>
#include <kavro/pagemap.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/string.h>
#include <kavro/err.h>

namespace {

struct file *make_file(const char *name)
{
	init_mkdir("/ktest-pc", 0755);
	return filp_open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
}

void drop_file(struct file *f, const char *name)
{
	fput(f);
	init_unlink(name);
	init_rmdir("/ktest-pc");
}

// Puts an up-to-date folio at index, as a write would, and drops our hold.
int add_folio(struct address_space *m, unsigned long index)
{
	struct folio *folio = __filemap_get_folio(m, index, FGF_LOCK | FGF_CREATE, GFP_KERNEL);
	if (IS_ERR(folio))
		return PTR_ERR(folio);
	folio_mark_uptodate(folio);
	folio_unlock(folio);
	folio_put(folio);
	return 0;
}

} // namespace

KTEST(filemap, insertion_lookup_and_removal)
{
	struct file *f = make_file("/ktest-pc/a");
	KASSERT_TRUE(!IS_ERR(f));
	struct address_space *m = f->f_mapping;

	// Nothing cached: a plain lookup fails, a creating one returns the
	// folio locked, in the index, with the cache's reference and ours.
	KEXPECT_EQ(PTR_ERR(filemap_get_folio(m, 3)), -ENOENT);
	struct folio *folio = __filemap_get_folio(m, 3, FGF_LOCK | FGF_CREATE, GFP_KERNEL);
	KASSERT_TRUE(!IS_ERR(folio));
	KEXPECT_TRUE(folio_test_locked(folio));
	KEXPECT_EQ(folio->index, 3UL);
	KEXPECT_TRUE(folio_mapping(folio) == m);
	KEXPECT_EQ(folio_ref_count(folio), 2);
	KEXPECT_EQ(m->nrpages, 1UL);
	// A second insertion at the same index is refused.
	struct folio *other = filemap_alloc_folio_noprof(GFP_KERNEL, 0);
	KASSERT_TRUE(other != nullptr);
	KEXPECT_EQ(filemap_add_folio(m, other, 3, GFP_KERNEL), -EEXIST);
	KEXPECT_FALSE(folio_test_locked(other));
	KEXPECT_EQ(folio_ref_count(other), 1);
	folio_put(other);
	folio_unlock(folio);

	// A lookup finds the same folio with one more reference.
	struct folio *found = filemap_get_folio(m, 3);
	KEXPECT_TRUE(found == folio);
	KEXPECT_EQ(folio_ref_count(folio), 3);
	folio_put(found);

	// Removal clears the mapping; the caller's reference stays valid.
	folio_lock(folio);
	filemap_remove_folio(folio);
	KEXPECT_TRUE(folio->mapping == nullptr);
	KEXPECT_EQ(folio_ref_count(folio), 1);
	KEXPECT_EQ(m->nrpages, 0UL);
	folio_unlock(folio);
	folio_put(folio);
	KEXPECT_EQ(PTR_ERR(filemap_get_folio(m, 3)), -ENOENT);
	drop_file(f, "/ktest-pc/a");
}

KTEST(filemap, batches_misses_and_ranges)
{
	struct file *f = make_file("/ktest-pc/b");
	KASSERT_TRUE(!IS_ERR(f));
	struct address_space *m = f->f_mapping;
	for (unsigned long i = 0; i < 40; i++)
		KASSERT_EQ(add_folio(m, 100 + i), 0);

	// 40 folios come out as a full batch of 31, then the other 9 with the
	// whole range searched.
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	unsigned long start = 0;
	KEXPECT_EQ(filemap_get_folios(m, &start, 1000, &fbatch), 31U);
	KEXPECT_EQ(start, 131UL);
	folio_batch_release(&fbatch);
	KEXPECT_EQ(filemap_get_folios(m, &start, 1000, &fbatch), 9U);
	KEXPECT_EQ(start, 1001UL);
	folio_batch_release(&fbatch);

	// Contiguous gathering stops at a gap and leaves start alone on one.
	start = 99;
	KEXPECT_EQ(filemap_get_folios_contig(m, &start, 1000, &fbatch), 0U);
	KEXPECT_EQ(start, 99UL);
	start = 130;
	KEXPECT_EQ(filemap_get_folios_contig(m, &start, 1000, &fbatch), 10U);
	KEXPECT_EQ(start, 140UL);
	folio_batch_release(&fbatch);

	struct {
		unsigned long index, max_scan, next, prev;
	} misses[] = {
		{110, 5, 115, 106},   // all present: index + max_scan / lowest examined
		{137, 5, 140, 133},   // the first empty slot above
		{100, 50, 140, 99},   // and below
		{90, 3, 90, 90},      // a miss at the index itself
		{105, 0, 105, 105},   // nothing scanned
	};
	for (auto &c : misses) {
		KEXPECT_EQ(page_cache_next_miss(m, c.index, c.max_scan), c.next, "next from %lu",
			   c.index);
		KEXPECT_EQ(page_cache_prev_miss(m, c.index, c.max_scan), c.prev, "prev from %lu",
			   c.index);
	}
	KEXPECT_TRUE(filemap_range_has_page(m, 100L << PAGE_SHIFT, (100L << PAGE_SHIFT) + 1));
	KEXPECT_FALSE(filemap_range_has_page(m, 0, (100L << PAGE_SHIFT) - 1));
	KEXPECT_FALSE(filemap_range_has_page(m, 10, 5));

	// find_lock_entries skips a folio somebody holds locked.
	struct folio *busy = filemap_lock_folio(m, 101);
	KASSERT_TRUE(!IS_ERR(busy));
	unsigned long indices[PAGEVEC_SIZE];
	start = 100;
	KEXPECT_EQ(find_lock_entries(m, &start, 102, &fbatch, indices), 2U);
	KEXPECT_EQ(indices[0], 100UL);
	KEXPECT_EQ(indices[1], 102UL);
	for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
		folio_unlock(fbatch.folios[i]);
	folio_batch_release(&fbatch);

	// Truncation from the middle of page 120 waits for nobody here, keeps
	// the busy folio's neighbours below, and leaves the index below 121.
	folio_unlock(busy);
	folio_put(busy);
	truncate_inode_pages_range(m, (120L << PAGE_SHIFT) + 7, -1);
	KEXPECT_EQ(m->nrpages, 21UL);
	KEXPECT_EQ(page_cache_next_miss(m, 100, 100), 121UL);
	truncate_inode_pages_final(m);
	KEXPECT_EQ(m->nrpages, 0UL);
	KEXPECT_TRUE(mapping_empty(m));
	drop_file(f, "/ktest-pc/b");
}

KTEST(filemap, partial_truncation_zeroes_only_the_range)
{
	struct file *f = make_file("/ktest-pc/c");
	KASSERT_TRUE(!IS_ERR(f));
	static char data[3 * 4096];
	memset(data, 'x', sizeof(data));
	loff_t pos = 0;
	KASSERT_EQ(kernel_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
	struct address_space *m = f->f_mapping;
	KEXPECT_EQ(m->nrpages, 3UL);

	// A hole inside one page zeroes just those bytes and keeps the page.
	truncate_inode_pages_range(m, 100, 199);
	KEXPECT_EQ(m->nrpages, 3UL);
	// A hole ending one byte before a page boundary removes that page whole.
	truncate_inode_pages_range(m, 4096, 8191);
	KEXPECT_EQ(m->nrpages, 2UL);
	char buf[8];
	pos = 96;
	KEXPECT_EQ(kernel_read(f, buf, 8, &pos), 8);
	KEXPECT_TRUE(!memcmp(buf, "xxxx\0\0\0\0", 8), "bytes around the hole start differ");
	pos = 196;
	KEXPECT_EQ(kernel_read(f, buf, 8, &pos), 8);
	KEXPECT_TRUE(!memcmp(buf, "\0\0\0\0xxxx", 8), "bytes around the hole end differ");
	pos = 4096 + 5;
	KEXPECT_EQ(kernel_read(f, buf, 1, &pos), 1);
	KEXPECT_EQ(buf[0], 0, "the punched page reads back data");
	// An empty mapping returns at once.
	truncate_inode_pages_range(m, 0, -1);
	truncate_inode_pages_range(m, 0, -1);
	KEXPECT_TRUE(mapping_empty(m));
	drop_file(f, "/ktest-pc/c");
}

KTEST(filemap, buffered_write_chunks_and_reads)
{
	struct file *f = make_file("/ktest-pc/d");
	KASSERT_TRUE(!IS_ERR(f));
	// 10000 bytes at 4000 touch pages 0 to 3; the bytes before 4000 and
	// after the end of the last chunk read as zeroes.
	static char data[10000];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i % 251 + 1);
	loff_t pos = 4000;
	KEXPECT_EQ(kernel_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
	KEXPECT_EQ(pos, 14000);
	KEXPECT_EQ(f->f_mapping->nrpages, 4UL);
	KEXPECT_EQ(file_inode(f)->i_size, 14000);
	static char back[14100];
	pos = 0;
	KEXPECT_EQ(kernel_read(f, back, sizeof(back), &pos), 14000);
	bool zero = true;
	for (int i = 0; i < 4000; i++)
		zero &= back[i] == 0;
	KEXPECT_TRUE(zero, "the bytes before the write are not zeroes");
	KEXPECT_TRUE(!memcmp(back + 4000, data, sizeof(data)), "data read back differ");
	// A read at the end touches no folio.
	pos = 14000;
	KEXPECT_EQ(kernel_read(f, back, 10, &pos), 0);
	KEXPECT_EQ(f->f_mapping->nrpages, 4UL);
	drop_file(f, "/ktest-pc/d");
}

KTEST(filemap, folio_lock_and_end_read)
{
	struct folio *folio = filemap_alloc_folio_noprof(GFP_KERNEL, 0);
	KASSERT_TRUE(folio != nullptr);
	KEXPECT_TRUE(folio_trylock(folio));
	KEXPECT_FALSE(folio_trylock(folio), "a locked folio was locked again");
	// A failed read unlocks without marking up to date; a good one does both.
	folio_end_read(folio, false);
	KEXPECT_FALSE(folio_test_locked(folio));
	KEXPECT_FALSE(folio_test_uptodate(folio));
	folio_lock(folio);
	folio_end_read(folio, true);
	KEXPECT_FALSE(folio_test_locked(folio));
	KEXPECT_TRUE(folio_test_uptodate(folio));
	// Waiting on a clear bit returns at once.
	folio_wait_bit(folio, PG_writeback);
	KEXPECT_EQ(folio_wait_bit_killable(folio, PG_locked), 0);
	folio_clear_uptodate(folio);
	folio_put(folio);
}

KTEST(filemap, writeback_errors_are_reported_once_per_file)
{
	struct file *f1 = make_file("/ktest-pc/e");
	KASSERT_TRUE(!IS_ERR(f1));
	struct file *f2 = filp_open("/ktest-pc/e", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f2));
	struct address_space *m = f1->f_mapping;

	// Both legacy flags: -EIO wins and both are cleared.
	set_bit(AS_ENOSPC, &m->flags);
	set_bit(AS_EIO, &m->flags);
	KEXPECT_EQ(filemap_fdatawait_keep_errors(m), -EIO);
	KEXPECT_EQ(filemap_fdatawait_keep_errors(m), -EIO, "keep-errors cleared the flag");
	KEXPECT_EQ(filemap_check_errors(m), -EIO);
	KEXPECT_EQ(filemap_check_errors(m), 0);
	KEXPECT_EQ(filemap_write_and_wait_range(m, 10, 5), 0);

	// One error: each open file reports it once.
	mapping_set_error(m, -EIO);
	KEXPECT_EQ(file_write_and_wait_range(f1, 0, MAX_LFS_FILESIZE), -EIO);
	KEXPECT_EQ(file_write_and_wait_range(f1, 0, MAX_LFS_FILESIZE), 0);
	// A file opened after it was seen does not report it.
	struct file *f3 = filp_open("/ktest-pc/e", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f3));
	KEXPECT_EQ(file_check_and_advance_wb_err(f3), 0);
	KEXPECT_EQ(file_check_and_advance_wb_err(f2), -EIO);
	KEXPECT_EQ(file_check_and_advance_wb_err(f2), 0);
	// A second failure after the first was seen is reported again.
	mapping_set_error(m, -ENOSPC);
	KEXPECT_EQ(file_check_and_advance_wb_err(f3), -ENOSPC);
	fput(f3);
	fput(f2);
	drop_file(f1, "/ktest-pc/e");
}
