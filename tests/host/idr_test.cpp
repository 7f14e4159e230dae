// Identifier allocators: the IDA checked against a std::set model, its
// compact value-entry chunks, bitmap conversion, failure injection and
// the not-allocated warning.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <set>
#include <string>

#include "kavro_host.h"

#include <kavro/idr.h>
#include <kavro/rcupdate.h>

namespace {

struct IdaFixture : ::testing::Test {
	struct ida ida;
	long live_before = 0;
	void SetUp() override
	{
		rcu_barrier();
		live_before = hosted_live_allocations();
		ida_init(&ida);
		hosted_take_log();
	}
	void TearDown() override
	{
		hosted_fail_allocations_after(-1);
		ida_destroy(&ida);
		EXPECT_TRUE(ida_is_empty(&ida));
		rcu_barrier();
		EXPECT_EQ(hosted_live_allocations(), live_before) << "bitmaps or nodes leaked";
	}

	// Every identifier the IDA holds, read back from its entries.
	std::set<unsigned> contents()
	{
		std::set<unsigned> ids;
		unsigned long index;
		void *entry;
		xa_for_each(&ida.xa, index, entry) {
			if (xa_is_value(entry)) {
				unsigned long v = xa_to_value(entry);
				EXPECT_NE(v, 0UL) << "empty value entry left at chunk " << index;
				for (unsigned b = 0; b < BITS_PER_XA_VALUE; b++)
					if (v & (1UL << b))
						ids.insert(index * 1024 + b);
			} else {
				auto *bm = (struct ida_bitmap *)entry;
				bool any = false;
				for (unsigned b = 0; b < IDA_BITMAP_BITS; b++)
					if (test_bit(b, bm->bitmap)) {
						ids.insert(index * 1024 + b);
						any = true;
					}
				EXPECT_TRUE(any) << "empty bitmap left at chunk " << index;
				bool full = bitmap_full(bm->bitmap, IDA_BITMAP_BITS);
				EXPECT_EQ(xa_get_mark(&ida.xa, index, XA_FREE_MARK), !full)
					<< "free mark wrong at chunk " << index;
			}
		}
		return ids;
	}
};

int model_alloc(const std::set<unsigned> &used, unsigned min, unsigned max)
{
	if ((int)min < 0)
		return -ENOSPC;
	if ((int)max < 0)
		max = INT_MAX;
	for (unsigned long id = min; id <= max; id++)
		if (!used.count((unsigned)id))
			return (int)id;
	return -ENOSPC;
}

TEST_F(IdaFixture, LowIdentifiersLiveInAValueEntryUntil63)
{
	long before = hosted_live_allocations();
	for (int i = 0; i < 63; i++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	EXPECT_EQ(hosted_live_allocations(), before) << "identifiers 0..62 must cost no memory";
	EXPECT_TRUE(xa_is_value(ida.xa.xa_head));
	EXPECT_EQ(xa_to_value(ida.xa.xa_head), (1UL << 63) - 1);

	ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), 63);
	void *head = ida.xa.xa_head;
	ASSERT_FALSE(xa_is_value(head));
	ASSERT_FALSE(xa_is_internal(head));
	auto *bm = (struct ida_bitmap *)head;
	EXPECT_EQ(bm->bitmap[0], ~0UL);
	EXPECT_EQ(bm->bitmap[1], 0UL);
}

TEST_F(IdaFixture, RangeStartingAtAChunkBoundaryUsesThatChunk)
{
	ASSERT_EQ(ida_alloc_range(&ida, 1024, 1024, GFP_KERNEL), 1024);
	EXPECT_EQ(xa_load(&ida.xa, 1), xa_mk_value(1));
	EXPECT_EQ(xa_load(&ida.xa, 0), nullptr);
	EXPECT_EQ(ida_alloc_range(&ida, 1024, 1024, GFP_KERNEL), -ENOSPC);
}

TEST_F(IdaFixture, BoundsAreHonoured)
{
	EXPECT_EQ(ida_alloc_range(&ida, 0x80000000U, ~0U, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_alloc_range(&ida, INT_MAX, ~0U, GFP_KERNEL), INT_MAX)
		<< "a max above INT_MAX is lowered to INT_MAX";
	EXPECT_EQ(ida_alloc_range(&ida, INT_MAX, ~0U, GFP_KERNEL), -ENOSPC);
	ida_free(&ida, INT_MAX);
	EXPECT_EQ(ida_alloc_range(&ida, 5, 4, GFP_KERNEL), -ENOSPC);
}

TEST_F(IdaFixture, BadFreesWarnAndChangeNothing)
{
	ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), 0);
	auto before = contents();
	struct {
		unsigned id;
		const char *why;
	} cases[] = {
		{63, "bit 63 of a chunk held as a value entry"},
		{1, "unused bit of a value entry"},
		{5000, "absent chunk"},
	};
	for (auto &c : cases) {
		ida_free(&ida, c.id);
		std::string log = hosted_take_log();
		EXPECT_NE(log.find("ida_free called for id=" + std::to_string(c.id) +
				   " which is not allocated."),
			  std::string::npos)
			<< c.why << ": log was " << log;
		EXPECT_EQ(contents(), before) << c.why;
	}
	ida_free(&ida, 0x80000000U); // out of range: silently ignored
	EXPECT_EQ(hosted_take_log(), "");
}

TEST_F(IdaFixture, FreeingTheLastIdentifierOfABitmapFreesIt)
{
	ASSERT_EQ(ida_alloc_range(&ida, 2048 + 100, 2048 + 100, GFP_KERNEL), 2148);
	long with_bitmap = hosted_live_allocations();
	ida_free(&ida, 2148);
	EXPECT_EQ(xa_load(&ida.xa, 2), nullptr);
	EXPECT_TRUE(ida_is_empty(&ida));
	rcu_barrier();
	EXPECT_LT(hosted_live_allocations(), with_bitmap);
}

TEST_F(IdaFixture, FullChunkIsSkipped)
{
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
	EXPECT_FALSE(xa_get_mark(&ida.xa, 0, XA_FREE_MARK));
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 1024);
	ida_free(&ida, 500);
	EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 500);
	EXPECT_EQ(ida_alloc_max(&ida, 1023, GFP_KERNEL), -ENOSPC);
}

TEST_F(IdaFixture, RandomisedAgainstASetModel)
{
	std::mt19937 rng(1234);
	std::set<unsigned> used;
	for (int step = 0; step < 20000; step++) {
		unsigned op = rng() % 10;
		if (op < 6) {
			unsigned min, max;
			switch (rng() % 4) {
			case 0:
				min = 0, max = ~0U;
				break;
			case 1:
				min = rng() % 5000, max = ~0U;
				break;
			default:
				min = rng() % 5000, max = min + rng() % 300;
				break;
			}
			int want = model_alloc(used, min, max);
			bool inject = rng() % 8 == 0;
			if (inject)
				hosted_fail_allocations_after(rng() % 2);
			int got = ida_alloc_range(&ida, min, max, GFP_KERNEL);
			hosted_fail_allocations_after(-1);
			if (inject && got == -ENOMEM) {
				ASSERT_EQ(contents(), used) << "failed allocation changed state at step " << step;
				continue;
			}
			ASSERT_EQ(got, want) << "alloc [" << min << ", " << max << "] at step " << step;
			if (got >= 0)
				used.insert((unsigned)got);
		} else if (!used.empty()) {
			auto it = used.lower_bound(rng() % 6000);
			if (it == used.end())
				it = used.begin();
			ida_free(&ida, *it);
			used.erase(it);
		}
		if (step % 500 == 0)
			ASSERT_EQ(contents(), used) << "at step " << step;
	}
	ASSERT_EQ(contents(), used);
	EXPECT_EQ(hosted_take_log(), "") << "no warnings expected";
	for (unsigned id : used)
		ida_free(&ida, id);
	EXPECT_TRUE(ida_is_empty(&ida));
}

} // namespace
