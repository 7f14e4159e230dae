// Folio-queue and XArray cursors in the copy engine, and listing the pages
// behind every cursor kind: references, pins, start offsets and how far the
// cursor moves.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

static bool same_bytes(const void *a, const void *b, size_t n) { return memcmp(a, b, n) == 0; }

#include "kavro_host.h"
#include "hosted_api.h"
#include <kavro/bvec.h>
#include <kavro/folio_queue.h>
#include <kavro/gfp_types.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/uio.h>
#include <kavro/xarray.h>

#include "fake_pages.h"
#include "user_addr.h"

namespace {

/* Segment b follows a: slot 0 = page 4, slot 1 = pages 2-3 (order 1), slot 2 = page 6. */
struct TwoSegments {
	struct folio_queue a, b;
	TwoSegments(FakePages &p)
	{
		folioq_init(&a);
		folioq_init(&b);
		a.next = &b;
		b.prev = &a;
		p.make_compound(2, 1);
		folioq_append(&b, p.folio(4), 0);
		folioq_append(&b, p.folio(2), 1);
		folioq_append(&b, p.folio(6), 0);
	}
};

TEST(FolioQueueIter, slot_31_starts_in_the_next_segment_and_copies_cross_folios)
{
	FakePages p;
	TwoSegments q(p);
	struct iov_iter it;
	/* From offset 100 of slot 0: 3996 bytes of page 4, then the order-1 folio. */
	iov_iter_folio_queue(&it, ITER_DEST, &q.a, 31, 100, 3996 + 8192 + 10);
	std::vector<unsigned char> src(5000);
	for (size_t k = 0; k < src.size(); k++)
		src[k] = (unsigned char)(k * 13 + 1);
	ASSERT_EQ(_copy_to_iter(src.data(), 5000, &it), 5000u);
	EXPECT_TRUE(same_bytes(p.addr(4, 100), src.data(), 3996));
	EXPECT_TRUE(same_bytes(p.addr(2), src.data() + 3996, 1004));
	EXPECT_EQ(it.folioq, &q.b);
	EXPECT_EQ(it.folioq_slot, 1);
	EXPECT_EQ(it.iov_offset, 1004u);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 7198u) << "the folio size, capped by count";

	/* Reading back through the second page of the compound folio and on into slot 2. */
	std::vector<unsigned char> dst(8192 - 1004 + 10);
	iov_iter_revert(&it, 5000);
	EXPECT_EQ(it.folioq_slot, 0);
	EXPECT_EQ(it.iov_offset, 100u);
	iov_iter_advance(&it, 5000);
	it.data_source = true;
	ASSERT_EQ(_copy_from_iter(dst.data(), dst.size(), &it), dst.size());
	EXPECT_TRUE(same_bytes(dst.data(), p.addr(2, 1004), 8192 - 1004));
	EXPECT_TRUE(same_bytes(dst.data() + 8192 - 1004, p.addr(6), 10));
	EXPECT_EQ(it.folioq_slot, 2);
	EXPECT_EQ(it.iov_offset, 10u);
	EXPECT_EQ(it.count, 0u);
}

TEST(FolioQueueIter, advance_skips_whole_folios_and_revert_steps_back_into_the_previous_segment)
{
	FakePages p;
	TwoSegments q(p);
	struct iov_iter it;
	iov_iter_folio_queue(&it, ITER_SOURCE, &q.b, 0, 0, 4096 + 8192 + 4096);
	iov_iter_advance(&it, 4096 + 8192);
	EXPECT_EQ(it.folioq_slot, 2);
	EXPECT_EQ(it.iov_offset, 0u);
	EXPECT_EQ(it.count, 4096u);
	iov_iter_revert(&it, 8192 + 1);
	EXPECT_EQ(it.folioq_slot, 0);
	EXPECT_EQ(it.iov_offset, 4095u);
	EXPECT_EQ(it.count, 8192u + 4096 + 1);
}

struct FolioArray {
	struct xarray xa;
	FolioArray() { xa_init(&xa); }
	~FolioArray() { xa_destroy(&xa); }
	void put(unsigned long index, void *entry) { xa_store(&xa, index, entry, GFP_KERNEL); }
};

TEST(XArrayIter, copies_folios_of_a_range_and_stops_at_a_value_entry)
{
	FakePages p;
	FolioArray fa;
	fa.put(10, p.folio(5));
	fa.put(11, p.folio(6));
	fa.put(12, xa_mk_value(7));
	struct iov_iter it;
	iov_iter_xarray(&it, ITER_SOURCE, &fa.xa, 10 * 4096 + 100, 9000);
	std::vector<unsigned char> dst(9000);
	hosted_take_log();
	/* 3996 + 4096 bytes exist; the value entry ends the walk with a warning. */
	EXPECT_EQ(_copy_from_iter(dst.data(), 9000, &it), 3996u + 4096);
	EXPECT_TRUE(same_bytes(dst.data(), p.addr(5, 100), 3996));
	EXPECT_TRUE(same_bytes(dst.data() + 3996, p.addr(6), 4096));
	EXPECT_NE(hosted_take_log().find("WARNING:"), std::string::npos);
	EXPECT_EQ(it.iov_offset, 8092u);
	EXPECT_EQ(it.count, 9000u - 8092);
}

TEST(IterPages, user_cursors_list_one_segment_and_take_references)
{
	FakePages p;
	fake_user_pages = &p;
	struct page *pages[4];
	size_t start;
	struct iov_iter it;

	/* One byte at page offset 4095. */
	iov_iter_ubuf(&it, ITER_SOURCE, as_user(p.addr(1, 4095)), 1);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 4, &start), 1);
	EXPECT_EQ(start, 4095u);
	EXPECT_EQ(pages[0], &p.map[1]);
	EXPECT_EQ(page_count(&p.map[1]), 1);
	EXPECT_EQ(it.count, 0u);
	EXPECT_EQ(fake_last_gup_flags, 0u) << "a source cursor is only read";

	/* An empty first segment: the pages come from the next, one segment per call. */
	struct iovec iov[3] = {{as_user(p.addr(3)), 0}, {as_user(p.addr(4, 10)), 5000}, {as_user(p.addr(8)), 100}};
	iov_iter_init(&it, ITER_DEST, iov, 3, 5100);
	ssize_t n = iov_iter_get_pages2(&it, pages, ~0UL, 4, &start);
	EXPECT_EQ(n, 5000);
	EXPECT_EQ(start, 10u);
	EXPECT_EQ(pages[0], &p.map[4]);
	EXPECT_EQ(pages[1], &p.map[5]);
	EXPECT_EQ(fake_last_gup_flags, (unsigned)FOLL_WRITE);
	EXPECT_EQ(it.count, 100u);

	/* A lookup that fails is passed back and the cursor stays. */
	fake_user_fail_from = (unsigned long)p.addr(8);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, ~0UL, 4, &start), -EFAULT);
	EXPECT_EQ(it.count, 100u);
	fake_user_fail_from = ~0UL;

	/* maxpages 0 returns at once. */
	EXPECT_EQ(iov_iter_get_pages2(&it, nullptr, ~0UL, 0, &start), 0);
	fake_user_pages = nullptr;
}

TEST(IterPages, bvec_stops_at_the_segment_and_the_allocating_variant_cleans_up)
{
	FakePages p;
	struct bio_vec bv[2] = {{&p.map[0], 8000, 5000}, {&p.map[9], 100, 0}};
	struct iov_iter it;
	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 8100);
	iov_iter_advance(&it, 7900);
	struct page **pages = nullptr;
	size_t start;
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &pages, ~0UL, &start), 100);
	ASSERT_NE(pages, nullptr);
	/* 5000 + 7900 = 12900: page 3, offset 612. */
	EXPECT_EQ(pages[0], &p.map[3]);
	EXPECT_EQ(start, 612u);
	EXPECT_EQ(page_count(&p.map[3]), 1);
	EXPECT_EQ(it.nr_segs, 1u);
	EXPECT_EQ(it.iov_offset, 0u);
	kvfree(pages);

	iov_iter_discard(&it, ITER_DEST, 100);
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &pages, ~0UL, &start), -EFAULT);
	EXPECT_EQ(pages, nullptr);
	struct kvec kv = {p.addr(0), 100};
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 100);
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &pages, ~0UL, &start), -EFAULT);
	EXPECT_EQ(pages, nullptr);
}

TEST(IterPages, folio_queue_pages_never_cross_a_page_and_refuse_a_bad_slot)
{
	FakePages p;
	TwoSegments q(p);
	struct iov_iter it;
	struct page *pages[8];
	size_t start;

	iov_iter_folio_queue(&it, ITER_SOURCE, &q.b, 0, 4000, 4096 - 4000 + 8192 + 4096);
	ssize_t n = iov_iter_get_pages2(&it, pages, 200, 8, &start);
	/* 96 bytes of page 4, then 104 of page 2. */
	EXPECT_EQ(n, 200);
	EXPECT_EQ(start, 4000u);
	EXPECT_EQ(pages[0], &p.map[4]);
	EXPECT_EQ(pages[1], &p.map[2]);
	EXPECT_EQ(page_count(&p.map[2]), 1) << "the reference goes to the folio";
	EXPECT_EQ(it.folioq_slot, 1);
	EXPECT_EQ(it.iov_offset, 104u);
	/* Extraction takes no references and lists the tail page of the folio. */
	struct page **pp = pages;
	n = iov_iter_extract_pages(&it, &pp, 8000, 8, 0, &start);
	EXPECT_EQ(n, 8000);
	EXPECT_EQ(pages[0], &p.map[2]);
	EXPECT_EQ(pages[1], &p.map[3]);
	EXPECT_EQ(page_count(&p.map[2]), 1);

	hosted_take_log();
	iov_iter_folio_queue(&it, ITER_SOURCE, &q.a, 31, 5, 100);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 8, &start), -EIO);
	EXPECT_NE(hosted_take_log().find("WARNING:"), std::string::npos);
}

TEST(IterPages, xarray_pages_stop_at_a_hole)
{
	FakePages p;
	FolioArray fa;
	p.make_compound(8, 1);
	fa.put(20, p.folio(8));
	fa.put(21, p.folio(8));
	struct iov_iter it;
	struct page *pages[8];
	struct page **pp = pages;
	size_t start;

	iov_iter_xarray(&it, ITER_SOURCE, &fa.xa, 20 * 4096 + 50, 3 * 4096);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, ~0UL, 8, &start), 8192 - 50);
	EXPECT_EQ(start, 50u);
	EXPECT_EQ(pages[0], &p.map[8]);
	EXPECT_EQ(pages[1], &p.map[9]) << "the page of the folio that holds the index";
	EXPECT_EQ(page_count(&p.map[8]), 2);

	/* Nothing at the position: 0 and the cursor stays. */
	iov_iter_xarray(&it, ITER_SOURCE, &fa.xa, 30 * 4096, 4096);
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, ~0UL, 8, 0, &start), 0);
	EXPECT_EQ(it.count, 4096u);
}

TEST(IterPages, extraction_pins_user_pages_and_lists_kernel_pages_as_they_are)
{
	FakePages p;
	fake_user_pages = &p;
	struct page *pages[8];
	struct page **pp = pages;
	size_t off;
	struct iov_iter it;

	iov_iter_ubuf(&it, ITER_DEST, as_user(p.addr(2, 100)), 8192);
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, ~0UL, 8, EXTRACT_FLAG_P2PDMA, &off), 8192);
	EXPECT_EQ(off, 100u);
	EXPECT_TRUE(iov_iter_extract_will_pin(&it));
	EXPECT_EQ(fake_pin_total(), 3);
	EXPECT_EQ(fake_last_gup_flags, (unsigned)(FOLL_WRITE | FOLL_PCI_P2PDMA));
	for (int k = 0; k < 3; k++)
		unpin_user_page(pages[k]);
	EXPECT_EQ(fake_pin_total(), 0);

	/* Kernel vectors: empty segments are stepped over, no references taken. */
	struct kvec kv[2] = {{p.addr(0), 0}, {p.addr(5), 3 * 4096}};
	iov_iter_kvec(&it, ITER_SOURCE, kv, 2, 3 * 4096);
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, ~0UL, 8, 0, &off), 3 * 4096);
	EXPECT_EQ(off, 0u);
	EXPECT_EQ(pages[0], &p.map[5]);
	EXPECT_EQ(pages[2], &p.map[7]);
	EXPECT_EQ(page_count(&p.map[5]), 0);
	EXPECT_FALSE(iov_iter_extract_will_pin(&it));

	iov_iter_discard(&it, ITER_DEST, 10);
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, ~0UL, 8, 0, &off), -EFAULT);
	fake_user_pages = nullptr;
}

} // namespace
