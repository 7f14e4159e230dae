// Scatterlists: marks and chains, walking across chained chunks, counting,
// and chained table allocation and release including allocation failure
// part way through a table.
#include <gtest/gtest.h>

#include <vector>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/gfp_types.h>
#include <kavro/mm.h>
#include <kavro/scatterlist.h>

namespace {

struct page *fake_page(unsigned long n)
{
	// Only the pointer value matters to the list; keep it 64-byte aligned.
	return reinterpret_cast<struct page *>(0x100000UL + n * 64);
}

TEST(Scatterlist, MarksSurviveSetPageAndChainsAreFollowed)
{
	struct scatterlist a[3], b[2];
	sg_init_table(a, 3);
	sg_init_table(b, 2);
	EXPECT_TRUE(sg_is_last(&a[2]));
	sg_set_page(&a[2], fake_page(1), 100, 10);
	EXPECT_TRUE(sg_is_last(&a[2]));
	EXPECT_EQ(sg_page(&a[2]), fake_page(1));

	// Chain the last element of a to b: a[0], a[1], b[0], b[1].
	sg_chain(a, 3, b);
	EXPECT_TRUE(sg_is_chain(&a[2]));
	EXPECT_FALSE(sg_is_last(&a[2]));
	EXPECT_EQ(a[2].length, 0u);
	EXPECT_EQ(sg_next(&a[0]), &a[1]);
	EXPECT_EQ(sg_next(&a[1]), &b[0]);
	EXPECT_EQ(sg_next(&b[1]), nullptr);
	EXPECT_EQ(sg_nents(a), 4);
	EXPECT_EQ(sg_nents(nullptr), 0);
	EXPECT_EQ(sg_last(a, 4), &b[1]);

	a[0].length = 100;
	a[1].length = 200;
	b[0].length = 300;
	b[1].length = 0;
	EXPECT_EQ(sg_nents_for_len(a, 0), 0);
	EXPECT_EQ(sg_nents_for_len(a, 250), 2);
	EXPECT_EQ(sg_nents_for_len(a, 600), 3);
	EXPECT_EQ(sg_nents_for_len(a, 601), -EINVAL);

	sg_unmark_end(&b[1]);
	sg_mark_end(&a[1]);
	EXPECT_EQ(sg_nents(a), 2);
}

TEST(ScatterlistDeathTest, MisalignedPageAndWrongLastAreFatal)
{
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	EXPECT_DEATH(sg_assign_page(&sg[0], reinterpret_cast<struct page *>(0x1001)), "");
	EXPECT_DEATH(sg_last(sg, 1), "");
}

TEST(Scatterlist, AllocatesChainedTables)
{
	const long live = hosted_live_allocations();
	for (unsigned int n : {1u, 127u, 128u, 129u, 254u, 255u, 1000u}) {
		struct sg_table t;
		ASSERT_EQ(sg_alloc_table(&t, n, GFP_KERNEL), 0) << n;
		EXPECT_EQ(t.orig_nents, n);
		EXPECT_EQ(t.nents, n);
		EXPECT_EQ(sg_nents(t.sgl), static_cast<int>(n));
		// Every data element is writable and the walk ends at the last.
		struct scatterlist *sg;
		unsigned int i;
		for_each_sg(t.sgl, sg, n, i)
			sg_set_page(sg, fake_page(i), 4096, 0);
		EXPECT_EQ(sg_nents_for_len(t.sgl, 4096ULL * n), static_cast<int>(n));
		// 128 fits one chunk; 129 needs a link in the first.
		if (n >= 128)
			EXPECT_EQ(sg_is_chain(&t.sgl[127]), n > 128) << n;
		sg_free_table(&t);
		EXPECT_EQ(t.sgl, nullptr);
		EXPECT_EQ(hosted_live_allocations(), live) << n;
	}
	struct sg_table t;
	EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
}

TEST(Scatterlist, AllocationFailureFreesWhatWasBuilt)
{
	const long live = hosted_live_allocations();
	for (long after = 0; after < 4; after++) {
		struct sg_table t;
		hosted_fail_allocations_after(after);
		EXPECT_EQ(sg_alloc_table(&t, 400, GFP_KERNEL), -ENOMEM) << after;
		hosted_fail_allocations_after(-1);
		EXPECT_EQ(t.sgl, nullptr);
		EXPECT_EQ(hosted_live_allocations(), live) << after;
	}
}

// With a caller's first chunk, that chunk is never handed to the free
// function, and the later chunks are freed with their own sizes.
std::vector<unsigned int> freed;
struct scatterlist *alloc_chunk(unsigned int n, gfp_t)
{
	return new struct scatterlist[n];
}
void free_chunk(struct scatterlist *sg, unsigned int n)
{
	freed.push_back(n);
	delete[] sg;
}

TEST(Scatterlist, CallerFirstChunkIsKept)
{
	struct scatterlist first[8];
	struct sg_table t;
	ASSERT_EQ(__sg_alloc_table(&t, 20, 8, first, 8, GFP_KERNEL, alloc_chunk), 0);
	EXPECT_EQ(t.sgl, first);
	EXPECT_EQ(sg_nents(t.sgl), 20);
	freed.clear();
	__sg_free_table(&t, 8, 8, free_chunk, t.orig_nents);
	// 7 + 7 data elements in the first two chunks, 6 in the last.
	EXPECT_EQ(freed, (std::vector<unsigned int>{8, 6}));
}

// Building from pages: a private memory map stands in for the kernel's so
// that frame numbers are what the test says they are.
class ScatterlistPages : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ = vmemmap_base;
		map_.assign(1024, {});
		vmemmap_base = reinterpret_cast<unsigned long>(map_.data());
	}
	void TearDown() override
	{
		vmemmap_base = saved_;
	}
	std::vector<struct page *> pfns(std::initializer_list<unsigned long> l)
	{
		std::vector<struct page *> v;
		for (unsigned long pfn : l)
			v.push_back(&map_[pfn]);
		return v;
	}
	unsigned long pfn_of(struct scatterlist *sg)
	{
		return sg_page(sg) - map_.data();
	}

	unsigned long saved_;
	std::vector<struct page> map_;
};

TEST_F(ScatterlistPages, MergesContiguousFramesUpToTheSegmentSize)
{
	auto pages = pfns({10, 11, 12, 20});
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, pages.data(), 4, 0, 4 * 4096, 8192 + 100,
						    GFP_KERNEL),
		  0);
	ASSERT_EQ(t.orig_nents, 3u);
	struct scatterlist *sg = t.sgl;
	const unsigned long want[][2] = {{10, 8192}, {12, 4096}, {20, 4096}};
	for (auto &w : want) {
		ASSERT_NE(sg, nullptr);
		EXPECT_EQ(pfn_of(sg), w[0]);
		EXPECT_EQ(sg->length, w[1]);
		sg = sg_next(sg);
	}
	EXPECT_EQ(sg, nullptr);
	sg_free_table(&t);

	// An offset into the first page and a size short of the last.
	auto two = pfns({30, 31});
	ASSERT_EQ(sg_alloc_table_from_pages_segment(&t, two.data(), 2, 100, 5000, 1u << 20,
						    GFP_KERNEL),
		  0);
	EXPECT_EQ(t.orig_nents, 1u);
	EXPECT_EQ(t.sgl->offset, 100u);
	EXPECT_EQ(t.sgl->length, 5000u);
	sg_free_table(&t);

	EXPECT_EQ(sg_alloc_table_from_pages_segment(&t, two.data(), 2, 0, 8192, 4095, GFP_KERNEL),
		  -EINVAL);
}

TEST_F(ScatterlistPages, AppendsGrowTheLastElementOrChainNewChunks)
{
	const long live = hosted_live_allocations();
	struct sg_append_table a = {};
	auto first = pfns({10, 11, 12});
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, first.data(), 3, 0, 3 * 4096, 1u << 20, 1,
						   GFP_KERNEL),
		  0);
	auto next = pfns({13});
	EXPECT_EQ(sg_alloc_append_table_from_pages(&a, next.data(), 1, 8, 4096, 1u << 20, 1,
						   GFP_KERNEL),
		  -EINVAL);
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, next.data(), 1, 0, 4096, 1u << 20, 0,
						   GFP_KERNEL),
		  0);
	EXPECT_EQ(a.sgt.orig_nents, 1u);
	EXPECT_EQ(a.sgt.sgl->length, 4u * 4096);
	EXPECT_TRUE(sg_is_last(a.sgt.sgl));
	sg_free_append_table(&a);

	// 300 separate frames need chained chunks, walked as one list.
	std::vector<struct page *> sparse;
	for (unsigned long i = 0; i < 300; i++)
		sparse.push_back(&map_[2 * i]);
	a = {};
	ASSERT_EQ(sg_alloc_append_table_from_pages(&a, sparse.data(), 300, 0, 300 * 4096,
						   1u << 20, 0, GFP_KERNEL),
		  0);
	EXPECT_EQ(a.sgt.orig_nents, 300u);
	EXPECT_EQ(sg_nents(a.sgt.sgl), 300);
	EXPECT_EQ(pfn_of(sg_last(a.sgt.sgl, 300)), 598u);
	sg_free_append_table(&a);
	EXPECT_EQ(hosted_live_allocations(), live);

	// A failure part way leaves a table the matching free releases.
	for (long after = 0; after < 3; after++) {
		a = {};
		hosted_fail_allocations_after(after);
		EXPECT_EQ(sg_alloc_append_table_from_pages(&a, sparse.data(), 300, 0, 300 * 4096,
							   1u << 20, 0, GFP_KERNEL),
			  -ENOMEM);
		hosted_fail_allocations_after(-1);
		sg_free_append_table(&a);
		EXPECT_EQ(hosted_live_allocations(), live);
	}
}

} // namespace
