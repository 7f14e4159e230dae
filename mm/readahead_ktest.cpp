// In-kernel tests of readahead on a ramfs file whose address-space
// operations are swapped for ones that log every folio asked for: the
// window's growth, the marker that moves it on, random reads, a stream
// found behind a read, disabled readahead, batches split by a cached
// page, and the read path driving it. ra_pages is 32 throughout.

#include <kavro/ktest.h>
#include <kavro/pagemap.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/string.h>
#include <kavro/err.h>

namespace {

#define RA_DIR "/ktest-ra"
#define RA_FILE RA_DIR "/f"

unsigned long reads[256];
unsigned int nr_reads;

int logging_read_folio(struct file *file, struct folio *folio)
{
	if (nr_reads < ARRAY_SIZE(reads))
		reads[nr_reads] = folio->index;
	nr_reads++;
	return simple_read_folio(file, folio);
}

const struct address_space_operations logging_aops = {.read_folio = logging_read_folio};

struct RaFile {
	struct file *f;
	struct address_space *m;
	const struct address_space_operations *saved;
};

// On a ramfs of its own: its files read through the page cache.
bool ra_setup(RaFile *r, loff_t pages)
{
	init_mkdir(RA_DIR, 0755);
	if (ktest_mount("none", RA_DIR, "ramfs", 0, nullptr))
		return false;
	r->f = filp_open(RA_FILE, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (IS_ERR(r->f))
		return false;
	r->m = r->f->f_mapping;
	r->saved = r->m->a_ops;
	r->m->a_ops = &logging_aops;
	r->m->host->i_size = pages * PAGE_SIZE;
	nr_reads = 0;
	return true;
}

void ra_reset(RaFile *r)
{
	truncate_inode_pages(r->m, 0);
	nr_reads = 0;
}

void ra_teardown(RaFile *r)
{
	truncate_inode_pages(r->m, 0);
	r->m->a_ops = r->saved;
	r->m->host->i_size = 0;
	fput(r->f);
	init_unlink(RA_FILE);
	init_umount(RA_DIR, 0);
	init_rmdir(RA_DIR);
}

// Were exactly the pages [first, first + n) read, in order?
bool read_run(unsigned long first, unsigned int n)
{
	if (nr_reads != n)
		return false;
	for (unsigned int i = 0; i < n; i++)
		if (reads[i] != first + i)
			return false;
	return true;
}

bool marked(struct address_space *m, unsigned long index)
{
	struct folio *folio = filemap_get_folio(m, index);
	if (IS_ERR(folio))
		return false;
	bool ret = folio_test_readahead(folio);
	folio_put(folio);
	return ret;
}

void sync_ra(RaFile *r, struct file_ra_state *ra, unsigned long index, unsigned long count,
	     struct file *file = nullptr)
{
	DEFINE_READAHEAD(rac, file, ra, r->m, index);
	page_cache_sync_ra(&rac, count);
}

// The reader reached the marker folio at index.
void async_ra(RaFile *r, struct file_ra_state *ra, unsigned long index, unsigned long count)
{
	struct folio *folio = filemap_get_folio(r->m, index);
	if (IS_ERR(folio))
		return;
	DEFINE_READAHEAD(rac, nullptr, ra, r->m, index);
	page_cache_async_ra(&rac, folio, count);
	folio_put(folio);
}

} // namespace

KTEST(filemap, readahead_window_grows_at_each_marker)
{
	RaFile r;
	KASSERT_TRUE(ra_setup(&r, 2048));
	struct file_ra_state ra = {};
	file_ra_state_init(&ra, r.m);
	KEXPECT_EQ(ra.ra_pages, 32U);

	// A first read of one page: 4 pages, the last 3 ahead, marker on 1.
	sync_ra(&r, &ra, 0, 1);
	KEXPECT_TRUE(read_run(0, 4), "%u reads", nr_reads);
	KEXPECT_EQ(ra.start, 0UL);
	KEXPECT_EQ(ra.size, 4U);
	KEXPECT_EQ(ra.async_size, 3U);
	KEXPECT_TRUE(marked(r.m, 1));
	KEXPECT_FALSE(marked(r.m, 0) || marked(r.m, 2));

	// Each marker reached moves the window on right behind the last:
	// 8, 16, 32 pages, then 32 again, each marked on its first page.
	static const struct {
		unsigned long marker, start;
		unsigned int size;
	} steps[] = {{1, 4, 8}, {4, 12, 16}, {12, 28, 32}, {28, 60, 32}};
	for (const auto &s : steps) {
		nr_reads = 0;
		async_ra(&r, &ra, s.marker, 1);
		KEXPECT_EQ(ra.start, s.start);
		KEXPECT_EQ(ra.size, s.size);
		KEXPECT_EQ(ra.async_size, s.size);
		KEXPECT_TRUE(read_run(s.start, s.size), "window at %lu: %u reads", s.start, nr_reads);
		KEXPECT_TRUE(marked(r.m, s.start), "no marker at %lu", s.start);
		KEXPECT_FALSE(marked(r.m, s.marker), "the marker reached at %lu stayed", s.marker);
	}

	// A first read of 16 pages: the whole 32, the last 16 ahead.
	ra_reset(&r);
	ra = {};
	file_ra_state_init(&ra, r.m);
	sync_ra(&r, &ra, 0, 16);
	KEXPECT_EQ(ra.size, 32U);
	KEXPECT_EQ(ra.async_size, 16U);
	KEXPECT_TRUE(read_run(0, 32));
	KEXPECT_TRUE(marked(r.m, 16));
	ra_teardown(&r);
}

KTEST(filemap, readahead_random_reads_streams_and_edges)
{
	RaFile r;
	KASSERT_TRUE(ra_setup(&r, 2048));
	struct file_ra_state ra = {};
	file_ra_state_init(&ra, r.m);

	// A random read with nothing cached before it: just the request,
	// and the window untouched.
	ra.prev_pos = 10 * PAGE_SIZE;
	ra.start = 7;
	ra.size = 5;
	ra.async_size = 2;
	sync_ra(&r, &ra, 1000, 4);
	KEXPECT_TRUE(read_run(1000, 4), "%u reads", nr_reads);
	KEXPECT_TRUE(ra.start == 7 && ra.size == 5 && ra.async_size == 2);

	// A read with a cached run behind it: a stream resumed, a full
	// window with one page ahead.
	ra_reset(&r);
	for (unsigned long i = 900; i < 1000; i++) {
		struct folio *folio =
			__filemap_get_folio(r.m, i, FGF_LOCK | FGF_CREATE, GFP_KERNEL);
		KASSERT_TRUE(!IS_ERR(folio));
		folio_mark_uptodate(folio);
		folio_unlock(folio);
		folio_put(folio);
	}
	sync_ra(&r, &ra, 1000, 1);
	KEXPECT_EQ(ra.start, 1000UL);
	KEXPECT_EQ(ra.size, 32U);
	KEXPECT_EQ(ra.async_size, 1U);
	KEXPECT_TRUE(read_run(1000, 32), "%u reads", nr_reads);

	// Disabled readahead still reads the page asked for.
	ra_reset(&r);
	struct file_ra_state off = {};
	off.prev_pos = -1;
	sync_ra(&r, &off, 0, 8, r.f);
	KEXPECT_TRUE(read_run(0, 1), "%u reads", nr_reads);

	// A cached page splits a batch; it is not read again.
	ra_reset(&r);
	{
		struct folio *folio = __filemap_get_folio(r.m, 3, FGF_LOCK | FGF_CREATE, GFP_KERNEL);
		KASSERT_TRUE(!IS_ERR(folio));
		folio_mark_uptodate(folio);
		folio_unlock(folio);
		folio_put(folio);
	}
	{
		DEFINE_READAHEAD(rac, nullptr, &ra, r.m, 0);
		page_cache_ra_unbounded(&rac, 8, 0);
	}
	KEXPECT_EQ(nr_reads, 7U);
	bool page3 = false;
	for (unsigned int i = 0; i < nr_reads && i < ARRAY_SIZE(reads); i++)
		page3 |= reads[i] == 3;
	KEXPECT_FALSE(page3, "the cached page was read again");

	// Nothing past the end of the file, nothing at all for an empty one.
	ra_reset(&r);
	r.m->host->i_size = 2 * PAGE_SIZE;
	ra = {};
	file_ra_state_init(&ra, r.m);
	sync_ra(&r, &ra, 0, 1);
	KEXPECT_TRUE(read_run(0, 2), "%u reads", nr_reads);
	ra_reset(&r);
	r.m->host->i_size = 0;
	{
		DEFINE_READAHEAD(rac, nullptr, &ra, r.m, 0);
		do_page_cache_ra(&rac, 8, 0);
	}
	KEXPECT_EQ(nr_reads, 0U);
	ra_teardown(&r);
}

// Reads through the file drive the window: a miss starts it, reaching
// the marker moves it on.
KTEST(filemap, reads_drive_readahead)
{
	RaFile r;
	KASSERT_TRUE(ra_setup(&r, 2048));
	static char buf[PAGE_SIZE];
	loff_t pos = 0;
	KEXPECT_EQ(kernel_read(r.f, buf, PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
	KEXPECT_TRUE(read_run(0, 4), "%u reads", nr_reads);
	KEXPECT_EQ(r.f->f_ra.size, 4U);
	nr_reads = 0;
	KEXPECT_EQ(kernel_read(r.f, buf, PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
	KEXPECT_TRUE(read_run(4, 8), "reaching the marker read %u pages", nr_reads);
	KEXPECT_EQ(r.f->f_ra.start, 4UL);
	// Pages already read ahead cost no read.
	nr_reads = 0;
	KEXPECT_EQ(kernel_read(r.f, buf, PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
	KEXPECT_EQ(nr_reads, 0U);
	ra_teardown(&r);
}
