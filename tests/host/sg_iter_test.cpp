// Scatterlists over real page descriptors: one-buffer tables, the page and
// mapping iterators with the copy helpers, the preallocated pools, and
// lists built from every I/O iterator kind.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

static bool same_bytes(const void *a, const void *b, size_t n) { return memcmp(a, b, n) == 0; }

#include "kavro_host.h"
#include "hosted_api.h"
#include <kavro/bvec.h>
#include <kavro/folio_queue.h>
#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/preempt.h>
#include <kavro/scatterlist.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/xarray.h>

#include "fake_pages.h"
#include "user_addr.h"

namespace {

struct Pieces {
	std::vector<std::pair<unsigned char *, size_t>> v;
};

Pieces walk(struct scatterlist *sgl, unsigned int nents, unsigned int flags = SG_ITER_FROM_SG)
{
	Pieces p;
	struct sg_mapping_iter m;
	sg_miter_start(&m, sgl, nents, flags);
	while (sg_miter_next(&m))
		p.v.push_back({static_cast<unsigned char *>(m.addr), m.length});
	sg_miter_stop(&m);
	return p;
}

TEST(SgMappingIter, pieces_never_cross_a_page)
{
	FakePages p;
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	/* An offset beyond the first page starts in the right page. */
	sg_set_page(&sg[0], &p.map[0], 100, 5000);
	sg_set_page(&sg[1], &p.map[3], 200, 4000);
	Pieces w = walk(sg, 2);
	ASSERT_EQ(w.v.size(), 3u);
	EXPECT_EQ(w.v[0].first, p.addr(1, 904));
	EXPECT_EQ(w.v[0].second, 100u);
	EXPECT_EQ(w.v[1].first, p.addr(3, 4000));
	EXPECT_EQ(w.v[1].second, 96u);
	EXPECT_EQ(w.v[2].first, p.addr(4));
	EXPECT_EQ(w.v[2].second, 104u);
	/* nents bounds the walk. */
	EXPECT_EQ(walk(sg, 1).v.size(), 1u);

	struct sg_page_iter piter;
	std::vector<struct page *> pages;
	for_each_sg_page(sg, &piter, 2, 0)
		pages.push_back(sg_page_iter_page(&piter));
	EXPECT_EQ(pages, (std::vector<struct page *>{&p.map[0], &p.map[1], &p.map[3], &p.map[4]}));
}

TEST(SgMappingIter, lowered_consumed_and_atomic_mode)
{
	FakePages p;
	struct scatterlist sg;
	sg_init_one(&sg, p.addr(2, 300), 100);
	EXPECT_EQ(sg_page(&sg), &p.map[2]);
	EXPECT_EQ(sg.offset, 300u);
	EXPECT_TRUE(sg_is_last(&sg));

	struct sg_mapping_iter m;
	int pc = preempt_count();
	sg_miter_start(&m, &sg, 1, SG_ITER_ATOMIC | SG_ITER_TO_SG);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 100u);
	EXPECT_EQ(preempt_count(), pc + 1);
	EXPECT_TRUE(pagefault_disabled());
	m.consumed = 10;
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.addr, p.addr(2, 310));
	EXPECT_EQ(m.length, 90u);
	EXPECT_FALSE(sg_miter_next(&m));
	EXPECT_EQ(preempt_count(), pc);
	EXPECT_FALSE(pagefault_disabled());
	sg_miter_stop(&m);

	hosted_take_log();
	sg_miter_start(&m, &sg, 1, SG_ITER_ATOMIC);
	EXPECT_NE(hosted_take_log().find("WARNING:"), std::string::npos) << "no direction given";
}

TEST(SgCopy, copies_clip_to_the_list_and_skip)
{
	FakePages p;
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], &p.map[0], 3000, 2000); /* crosses into page 1 */
	sg_set_page(&sg[1], &p.map[5], 10, 0);
	sg_set_page(&sg[2], &p.map[7], 4096, 0);
	const size_t total = 3000 + 10 + 4096;

	std::vector<unsigned char> buf(total + 500, 0xcc);
	EXPECT_EQ(sg_copy_to_buffer(sg, 3, buf.data(), buf.size()), total);
	EXPECT_TRUE(same_bytes(buf.data(), p.addr(0, 2000), 3000));
	EXPECT_TRUE(same_bytes(buf.data() + 3000, p.addr(5), 10));
	EXPECT_TRUE(same_bytes(buf.data() + 3010, p.addr(7), 4096));

	std::vector<unsigned char> src(50, 0x5a);
	EXPECT_EQ(sg_pcopy_from_buffer(sg, 3, src.data(), 50, 2995), 50u);
	EXPECT_EQ(*p.addr(0, 2000 + 2995), 0x5a);
	EXPECT_EQ(*p.addr(5, 9), 0x5a);
	EXPECT_EQ(*p.addr(7, 34), 0x5a);
	EXPECT_NE(*p.addr(7, 35), 0x5a);

	EXPECT_EQ(sg_zero_buffer(sg, 3, 20, 3000), 20u);
	EXPECT_EQ(*p.addr(5, 0), 0);
	EXPECT_EQ(*p.addr(7, 9), 0);
	/* A skip of the whole list leaves nothing to do. */
	EXPECT_EQ(sg_pcopy_to_buffer(sg, 3, buf.data(), 10, (off_t)total), 0u);
	EXPECT_EQ(sg_zero_buffer(sg, 3, 10, (off_t)total), 0u);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(SgPool, size_classes_and_chained_tables)
{
	ASSERT_EQ(sg_pool_init(), 0);
	struct {
		unsigned short n;
		const char *pool;
	} rows[] = {{1, "sgpool-8"},   {8, "sgpool-8"},   {9, "sgpool-16"},
		    {16, "sgpool-16"}, {17, "sgpool-32"}, {64, "sgpool-64"},
		    {65, "sgpool-128"}, {128, "sgpool-128"}};
	for (auto &r : rows)
		EXPECT_STREQ(sg_pool_name(r.n), r.pool) << r.n;

	const long live = hosted_live_allocations();
	struct scatterlist first[8];
	struct sg_table t = {};
	t.sgl = first;
	EXPECT_EQ(sg_alloc_table_chained(&t, 8, first, 8), 0);
	EXPECT_EQ(hosted_live_allocations(), live) << "fits in the caller's chunk";
	EXPECT_EQ(t.orig_nents, 8u);
	sg_free_table_chained(&t, 8);

	for (int n : {9, 200, 300}) {
		t = {};
		ASSERT_EQ(sg_alloc_table_chained(&t, n, first, 8), 0) << n;
		EXPECT_EQ(t.sgl, first);
		EXPECT_EQ(sg_nents(t.sgl), n);
		sg_free_table_chained(&t, 8);
		EXPECT_EQ(hosted_live_allocations(), live) << n;
	}
	t = {};
	ASSERT_EQ(sg_alloc_table_chained(&t, 129, nullptr, 0), 0);
	EXPECT_EQ(sg_nents(t.sgl), 129);
	sg_free_table_chained(&t, 0);
	EXPECT_EQ(hosted_live_allocations(), live);
}

struct Table {
	struct scatterlist sg[16];
	struct sg_table t;
	Table(unsigned int already = 0)
	{
		sg_init_table(sg, 16);
		t = {sg, already, already};
	}
};

TEST(ExtractIterToSg, kernel_kinds_describe_memory_as_it_is)
{
	FakePages p;
	struct iov_iter it;

	struct kvec kv = {p.addr(4), 3 * 4096};
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 3 * 4096);
	Table a;
	EXPECT_EQ(extract_iter_to_sg(&it, 3 * 4096, &a.t, 16, 0), 3 * 4096);
	ASSERT_EQ(a.t.nents, 3u);
	for (int k = 0; k < 3; k++) {
		EXPECT_EQ(sg_page(&a.sg[k]), &p.map[4 + k]);
		EXPECT_EQ(a.sg[k].length, 4096u);
	}
	EXPECT_EQ(it.count, 0u);

	/* sg_max cuts a kvec piece at the elements written. */
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 3 * 4096);
	Table a2;
	EXPECT_EQ(extract_iter_to_sg(&it, 3 * 4096, &a2.t, 2, 0), 2 * 4096);
	EXPECT_EQ(it.count, 4096u);

	struct bio_vec bv[2] = {{&p.map[0], 7300, 0}, {&p.map[9], 50, 10}};
	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 7350);
	iov_iter_advance(&it, 7000);
	Table b(1);
	EXPECT_EQ(extract_iter_to_sg(&it, 1000, &b.t, 15, 0), 350);
	ASSERT_EQ(b.t.nents, 3u);
	EXPECT_EQ(b.sg[1].offset, 7000u);
	EXPECT_EQ(b.sg[1].length, 300u);
	EXPECT_EQ(b.sg[2].offset, 10u);

	struct xarray xa;
	xa_init(&xa);
	xa_store(&xa, 3, p.folio(10), GFP_KERNEL);
	xa_store(&xa, 4, p.folio(11), GFP_KERNEL);
	iov_iter_xarray(&it, ITER_DEST, &xa, 3 * 4096 + 100, 5000);
	Table c;
	EXPECT_EQ(extract_iter_to_sg(&it, 5000, &c.t, 16, 0), 5000);
	ASSERT_EQ(c.t.nents, 2u);
	EXPECT_EQ(c.sg[0].offset, 100u);
	EXPECT_EQ(c.sg[0].length, 3996u);
	EXPECT_EQ(c.sg[1].offset, 0u);
	EXPECT_EQ(c.sg[1].length, 1004u);
	xa_destroy(&xa);

	/* A folio queue: one element may cover a whole large folio. */
	p.make_compound(12, 2);
	struct folio_queue fq;
	folioq_init(&fq);
	folioq_append(&fq, p.folio(12), 2);
	iov_iter_folio_queue(&it, ITER_SOURCE, &fq, 0, 10, 4 * 4096 - 10);
	Table d;
	EXPECT_EQ(extract_iter_to_sg(&it, ~0UL, &d.t, 16, 0), 4 * 4096 - 10);
	ASSERT_EQ(d.t.nents, 1u);
	EXPECT_EQ(d.sg[0].length, 4u * 4096 - 10);

	hosted_take_log();
	iov_iter_discard(&it, ITER_DEST, 10);
	EXPECT_EQ(extract_iter_to_sg(&it, 10, &d.t, 1, 0), -EIO);
	EXPECT_NE(hosted_take_log().find("extract_iter_to_sg(6) unsupported"), std::string::npos);
}

TEST(ExtractIterToSg, user_memory_is_pinned_and_a_failure_unpins_this_calls_pages)
{
	FakePages p;
	fake_user_pages = &p;
	struct iov_iter it;

	iov_iter_ubuf(&it, ITER_SOURCE, as_user(p.addr(1, 4000)), 5000);
	Table one;
	EXPECT_EQ(extract_iter_to_sg(&it, 5000, &one.t, 1, 0), 96);
	EXPECT_EQ(fake_pin_total(), 1);
	unpin_user_page(sg_page(&one.sg[0]));

	/* Two segments: the second round faults. */
	struct iovec iov[2] = {{as_user(p.addr(2, 10)), 5000}, {as_user(p.addr(9)), 100}};
	fake_user_fail_from = (unsigned long)p.addr(9);
	iov_iter_init(&it, ITER_SOURCE, iov, 2, 5100);
	Table t(2);
	EXPECT_EQ(extract_iter_to_sg(&it, 5100, &t.t, 8, 0), -EFAULT);
	EXPECT_EQ(t.t.nents, 2u);
	EXPECT_EQ(fake_pin_total(), 0);
	fake_user_fail_from = ~0UL;

	/* The page pointers are parked in the element array's tail and cleared. */
	iov_iter_init(&it, ITER_SOURCE, iov, 2, 5100);
	Table u;
	EXPECT_EQ(extract_iter_to_sg(&it, 5100, &u.t, 16, 0), 5100);
	ASSERT_EQ(u.t.nents, 3u);
	EXPECT_EQ(u.sg[0].offset, 10u);
	EXPECT_EQ(u.sg[0].length, 4086u);
	EXPECT_EQ(u.sg[1].length, 914u);
	EXPECT_EQ(sg_page(&u.sg[2]), &p.map[9]);
	EXPECT_EQ(fake_pin_total(), 3);
	for (unsigned int k = 0; k < u.t.nents; k++)
		unpin_user_page(sg_page(&u.sg[k]));
	fake_user_pages = nullptr;
}

} // namespace
