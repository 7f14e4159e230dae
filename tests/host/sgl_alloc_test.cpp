// Buffers of fresh page blocks as scatterlists, on the real page allocator
// over simulated RAM: element sizes, the spare element of a chainable list,
// and a failure part way through giving every page back.
#include <gtest/gtest.h>

#include "mm_test_support.h"
#include <kavro/gfp.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>
#include <kavro/vmstat.h>

namespace {

constexpr unsigned long MiB = 1ul << 20;

struct Boot {
	SimulatedPhysicalMemory mem{64 * MiB};
	Boot()
	{
		boot_simulated_page_allocator(64 * MiB);
		kmem_cache_init();
		hosted_take_log();
	}
};

Boot *machine;

unsigned long free_pages_now()
{
	if (!machine)
		machine = new Boot;
	drain_all_pages(nullptr);
	return global_zone_page_state(NR_FREE_PAGES);
}

TEST(SglAlloc, elements_cover_the_length_and_a_chainable_list_keeps_a_spare)
{
	struct {
		unsigned long long length;
		unsigned int order;
		bool chainable;
		unsigned int nent;
		unsigned int last_len;
	} rows[] = {
		{5000, 0, true, 2, 904},
		{4096, 0, false, 1, 4096},
		{3 * 8192 + 1, 1, false, 4, 1},
		{1, 2, true, 1, 1},
	};
	/* The second pass runs with the slab caches of the arrays warm. */
	unsigned long before = free_pages_now();
	for (int pass = 0; pass < 2; pass++)
	for (auto &r : rows) {
		if (pass == 1 && &r == rows)
			before = free_pages_now();
		unsigned int nent = 0;
		struct scatterlist *sgl = sgl_alloc_order(r.length, r.order, r.chainable, GFP_KERNEL, &nent);
		ASSERT_NE(sgl, nullptr) << r.length;
		EXPECT_EQ(nent, r.nent) << r.length;
		for (unsigned int k = 0; k + 1 < nent; k++)
			EXPECT_EQ(sgl[k].length, 4096u << r.order);
		EXPECT_EQ(sgl[nent - 1].length, r.last_len) << r.length;
		if (r.chainable) {
			EXPECT_EQ(sg_page(&sgl[nent]), nullptr);
			EXPECT_TRUE(sg_is_last(&sgl[nent]));
		} else {
			EXPECT_TRUE(sg_is_last(&sgl[nent - 1]));
		}
		sgl_free_order(sgl, (int)r.order);
	}
	EXPECT_EQ(free_pages_now(), before);
}

TEST(SglAlloc, refusals_and_a_failure_part_way_give_everything_back)
{
	unsigned long before = free_pages_now();
	/* Element counts that overflow 32 bits. */
	EXPECT_EQ(sgl_alloc_order(1ULL << 32, 0, false, GFP_KERNEL, nullptr), nullptr);
	/* More than the machine has: the pages taken so far go back. */
	EXPECT_EQ(sgl_alloc(128 * MiB, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, nullptr), nullptr);
	EXPECT_EQ(free_pages_now(), before);
}

} // namespace
