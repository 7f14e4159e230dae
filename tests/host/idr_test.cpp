// Identifier allocators: the IDR against a std::map model (bases, cyclic
// allocation, reserved NULL identifiers, preloading, failure injection),
// and the IDA against a std::set model, its compact value-entry chunks,
// bitmap conversion, failure injection and the not-allocated warning.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/gfp.h>
#include <kavro/idr.h>
#include <kavro/preempt.h>
#include <kavro/rcupdate.h>
#include <kavro/smp.h>

namespace {

void *Q(unsigned long i)
{
	return (void *)((i + 1) << 3);
}

struct IdrFixture : ::testing::Test {
	struct idr idr;
	long live_before = 0;
	void SetUp() override
	{
		rcu_barrier();
		live_before = hosted_live_allocations();
		idr_init(&idr);
		hosted_take_log();
	}
	void TearDown() override
	{
		hosted_fail_allocations_after(-1);
		idr_destroy(&idr);
		EXPECT_TRUE(idr_is_empty(&idr));
		radix_tree_cpu_dead(smp_processor_id());
		rcu_barrier();
		EXPECT_EQ(hosted_live_allocations(), live_before) << "nodes leaked";
		EXPECT_EQ(preempt_count(), 0);
	}
	std::map<unsigned long, void *> contents()
	{
		std::map<unsigned long, void *> m;
		int id;
		void *p;
		idr_for_each_entry(&idr, p, id) m[id] = p;
		return m;
	}
};

TEST_F(IdrFixture, FirstIdentifierIsTheBase)
{
	EXPECT_EQ(idr_alloc(&idr, Q(0), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_find(&idr, 0), Q(0));
	EXPECT_FALSE(idr_is_empty(&idr));

	struct idr based;
	idr_init_base(&based, 1);
	EXPECT_EQ(idr_alloc(&based, Q(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&based, 0), nullptr);
	EXPECT_EQ(idr_find(&based, 1), Q(1));
	EXPECT_EQ(idr_remove(&based, 0), nullptr) << "below the base nothing is found";
	EXPECT_EQ(idr_remove(&based, 1), Q(1));
	EXPECT_TRUE(idr_is_empty(&based));
	idr_destroy(&based);
}

TEST_F(IdrFixture, CyclicAllocationWrapsToTheFirstFreeAfterStart)
{
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(idr_alloc(&idr, Q(i), 0, 0, GFP_KERNEL), i);
	ASSERT_EQ(idr_alloc(&idr, Q(3), 5, 6, GFP_KERNEL), 5);
	idr_set_cursor(&idr, 6);
	// Everything from 6 to the end of a small range is taken.
	for (int i = 6; i < 20; i++)
		ASSERT_EQ(idr_alloc(&idr, Q(i), i, i + 1, GFP_KERNEL), i);
	EXPECT_EQ(idr_alloc_cyclic(&idr, Q(99), 0, 20, GFP_KERNEL), 3);
	EXPECT_EQ(idr_get_cursor(&idr), 4U);
	EXPECT_EQ(idr_alloc_cyclic(&idr, Q(98), 0, 20, GFP_KERNEL), 4);
	EXPECT_EQ(idr_alloc_cyclic(&idr, Q(97), 0, 20, GFP_KERNEL), -ENOSPC);
}

TEST_F(IdrFixture, NullPointerReservesTheIdentifier)
{
	ASSERT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 0);
	EXPECT_FALSE(idr_is_empty(&idr));
	EXPECT_EQ(idr_find(&idr, 0), nullptr);
	EXPECT_EQ(idr_alloc(&idr, Q(1), 0, 0, GFP_KERNEL), 1) << "a reserved identifier is not reused";
	EXPECT_EQ(idr_replace(&idr, Q(0), 0), nullptr);
	EXPECT_EQ(idr_find(&idr, 0), Q(0));
	EXPECT_EQ(idr_replace(&idr, nullptr, 0), Q(0));
	EXPECT_EQ(idr_remove(&idr, 0), nullptr);
	EXPECT_EQ(idr_alloc(&idr, Q(2), 0, 0, GFP_KERNEL), 0) << "removed: free again";
	EXPECT_EQ(idr_replace(&idr, Q(5), 7), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, Q(5), 1UL << 40), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_remove(&idr, 7), nullptr);
}

TEST_F(IdrFixture, FullLeafNeedsAHigherLimitToGrow)
{
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(idr_alloc(&idr, Q(i), 0, 0, GFP_KERNEL), i);
	EXPECT_EQ(idr_alloc(&idr, Q(64), 0, 64, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_alloc(&idr, Q(64), 0, 65, GFP_KERNEL), 64);
	EXPECT_EQ(idr_alloc(&idr, Q(65), 10, 1000, GFP_KERNEL), 65);
	EXPECT_EQ(idr_remove(&idr, 10), Q(10));
	EXPECT_EQ(idr_alloc(&idr, Q(10), 0, 0, GFP_KERNEL), 10);
}

TEST_F(IdrFixture, BadArgumentsAreRefused)
{
	EXPECT_EQ(idr_alloc(&idr, Q(0), -1, 0, GFP_KERNEL), -EINVAL);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
	EXPECT_EQ(idr_alloc(&idr, Q(0), 10, 5, GFP_KERNEL), -ENOSPC);
	struct idr based;
	idr_init_base(&based, 100);
	u32 id = 0;
	EXPECT_EQ(idr_alloc_u32(&based, Q(0), &id, 50, GFP_KERNEL), -ENOSPC)
		<< "a limit below the base leaves nothing to allocate";
	EXPECT_EQ(id, 0U);
	id = 0;
	EXPECT_EQ(idr_alloc_u32(&based, Q(0), &id, ULONG_MAX, GFP_KERNEL), 0);
	EXPECT_EQ(id, 100U);
	id = UINT_MAX;
	EXPECT_EQ(idr_alloc_u32(&based, Q(1), &id, ULONG_MAX, GFP_KERNEL), 0);
	EXPECT_EQ(id, UINT_MAX);
	EXPECT_EQ(idr_find(&based, UINT_MAX), Q(1));
	EXPECT_EQ(idr_alloc_u32(&based, Q(2), &id, ULONG_MAX, GFP_KERNEL), -ENOSPC)
		<< "identifiers stop at the top of 32 bits";
	idr_destroy(&based);
}

TEST_F(IdrFixture, WalksVisitInOrderAndStopOnRequest)
{
	for (int i : {3, 70, 4000, 4001, 1 << 20})
		ASSERT_EQ(idr_alloc(&idr, Q(i), i, i + 1, GFP_KERNEL), i);
	ASSERT_EQ(idr_alloc(&idr, nullptr, 5, 6, GFP_KERNEL), 5);
	std::vector<int> ids;
	auto collect = [](int id, void *p, void *data) -> int {
		auto *v = static_cast<std::vector<int> *>(data);
		v->push_back(id);
		return id == 4000 ? 42 : 0;
	};
	EXPECT_EQ(idr_for_each(&idr, collect, &ids), 42);
	EXPECT_EQ(ids, (std::vector<int>{3, 70, 4000}));

	unsigned long ul = 71;
	EXPECT_EQ(idr_get_next_ul(&idr, &ul), Q(4000));
	EXPECT_EQ(ul, 4000UL);
	int id = 4002;
	EXPECT_EQ(idr_get_next(&idr, &id), Q(1 << 20));
	EXPECT_EQ(id, 1 << 20);
	id = (1 << 20) + 1;
	EXPECT_EQ(idr_get_next(&idr, &id), nullptr);
	EXPECT_EQ(id, (1 << 20) + 1) << "nothing found: the cursor is untouched";
}

TEST_F(IdrFixture, PreloadLetsANonBlockingAllocationSucceed)
{
	idr_preload(GFP_KERNEL);
	EXPECT_EQ(preempt_count(), 1);
	hosted_fail_allocations_after(0);
	// Six levels built from nothing, all from the reserve.
	EXPECT_EQ(idr_alloc(&idr, Q(1), 1 << 30, 0, GFP_NOWAIT), 1 << 30);
	hosted_fail_allocations_after(-1);
	idr_preload_end();

	radix_tree_cpu_dead(smp_processor_id());
	hosted_fail_allocations_after(0);
	idr_preload(GFP_KERNEL);
	EXPECT_EQ(preempt_count(), 1) << "idr_preload returns with preemption off even on failure";
	idr_preload_end();
	EXPECT_EQ(idr_alloc(&idr, Q(2), 1 << 20, 0, GFP_NOWAIT), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(idr_find(&idr, 1 << 20), nullptr);
	EXPECT_EQ(contents().size(), 1U);
	EXPECT_EQ(idr_alloc(&idr, Q(2), 1 << 20, 0, GFP_KERNEL), 1 << 20);
}

TEST_F(IdrFixture, RandomisedAgainstAMap)
{
	std::mt19937_64 rng(77);
	std::map<unsigned long, void *> model;
	auto lowest_free = [&](unsigned long start, unsigned long max) -> long {
		for (unsigned long i = start; i <= max; i++)
			if (!model.count(i))
				return (long)i;
		return -ENOSPC;
	};
	auto pick = [&]() -> unsigned long {
		switch (rng() % 3) {
		case 0: return rng() % 100;
		case 1: return rng() % 5000;
		default: return rng() % 300000;
		}
	};
	for (int step = 0; step < 20000; step++) {
		unsigned op = rng() % 8;
		if (op < 4) {
			unsigned long start = pick();
			unsigned long end = (rng() % 4 == 0) ? 0 : start + rng() % 200 + 1;
			void *p = (rng() % 16 == 0) ? nullptr : Q(rng() % 100000);
			long want = lowest_free(start, end ? end - 1 : INT_MAX);
			int got = idr_alloc(&idr, p, (int)start, (int)end, GFP_KERNEL);
			ASSERT_EQ(got, want) << "alloc from " << start << " to " << end;
			if (got >= 0)
				model[got] = p;
		} else if (op < 6) {
			unsigned long id = model.empty() || (rng() & 1) ? pick()
						: std::next(model.begin(), rng() % model.size())->first;
			auto it = model.find(id);
			ASSERT_EQ(idr_remove(&idr, id), it == model.end() ? nullptr : it->second);
			if (it != model.end())
				model.erase(it);
		} else if (op < 7) {
			unsigned long id = pick();
			void *p = Q(rng() % 1000);
			auto it = model.find(id);
			void *old = idr_replace(&idr, p, id);
			if (it == model.end()) {
				ASSERT_EQ(old, ERR_PTR(-ENOENT));
			} else {
				ASSERT_EQ(old, it->second);
				it->second = p;
			}
		} else {
			unsigned long id = pick();
			auto it = model.find(id);
			ASSERT_EQ(idr_find(&idr, id), it == model.end() ? nullptr : it->second);
			unsigned long next = id;
			void *p = idr_get_next_ul(&idr, &next);
			auto nx = model.lower_bound(id);
			while (nx != model.end() && !nx->second)
				++nx;
			if (nx == model.end()) {
				ASSERT_EQ(p, nullptr);
			} else {
				ASSERT_EQ(p, nx->second);
				ASSERT_EQ(next, nx->first);
			}
		}
		if (step % 1000 == 0) {
			std::map<unsigned long, void *> nonnull;
			for (auto &kv : model)
				if (kv.second)
					nonnull.insert(kv);
			ASSERT_EQ(contents(), nonnull);
			rcu_barrier();
		}
	}
	while (!model.empty()) {
		ASSERT_EQ(idr_remove(&idr, model.begin()->first), model.begin()->second);
		model.erase(model.begin());
	}
	EXPECT_TRUE(idr_is_empty(&idr));
}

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
