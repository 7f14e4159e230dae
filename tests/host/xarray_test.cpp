// XArray: encodings, tree shape, marks, allocation and a randomised
// differential test against std::map.
//
// The hosted RCU runs deferred frees only at rcu_barrier(); these tests
// call it once no reader is inside, which is when a grace period ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/xarray.h>

namespace {

void *V(unsigned long v)
{
	return xa_mk_value(v);
}

struct XaFixture : ::testing::Test {
	struct xarray xa;
	long live_before = 0;
	void SetUp() override
	{
		rcu_barrier();
		live_before = hosted_live_allocations();
		xa_init(&xa);
	}
	void TearDown() override
	{
		hosted_fail_allocations_after(-1);
		xa_destroy(&xa);
		rcu_barrier();
		EXPECT_EQ(hosted_live_allocations(), live_before) << "nodes leaked";
	}
	struct xa_node *top() { return xa_is_node(xa.xa_head) ? xa_to_node(xa.xa_head) : nullptr; }
};

TEST(XaEncoding, EntryWordsMatchTheFormat)
{
	EXPECT_EQ((unsigned long)xa_mk_value(5), 11UL);
	EXPECT_EQ(xa_to_value(xa_mk_value(5)), 5UL);
	EXPECT_EQ(xa_to_value(xa_mk_value(LONG_MAX)), (unsigned long)LONG_MAX);
	EXPECT_EQ((unsigned long)XA_RETRY_ENTRY, 0x402UL);
	EXPECT_EQ((unsigned long)XA_ZERO_ENTRY, 0x406UL);
	EXPECT_EQ((unsigned long)xa_mk_sibling(0), 2UL);
	EXPECT_TRUE(xa_is_sibling((void *)2UL));
	EXPECT_TRUE(xa_is_sibling((void *)250UL));
	EXPECT_FALSE(xa_is_sibling(XA_RETRY_ENTRY));
	EXPECT_EQ(xa_err(xa_mk_internal(-ENOMEM)), -12);
	EXPECT_EQ(xa_err(V(3)), 0);
	EXPECT_EQ(xa_err(XA_RETRY_ENTRY), 0);
	EXPECT_TRUE(xa_is_advanced(XA_RETRY_ENTRY));
	EXPECT_TRUE(xa_is_advanced(xa_mk_sibling(3)));
	EXPECT_FALSE(xa_is_advanced(XA_ZERO_ENTRY));
	EXPECT_EQ((unsigned)XA_FLAGS_ALLOC, 0x2000004u);
	EXPECT_EQ((unsigned)XA_FLAGS_ALLOC1, 0xCu);
	EXPECT_EQ(sizeof(struct xa_node), 576u);
}

TEST_F(XaFixture, HeadEntryThenLeafThenExtraLevel)
{
	EXPECT_EQ(xa_store(&xa, 0, V(0), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa.xa_head, V(0)) << "index 0 alone lives in the head";
	xa_set_mark(&xa, 0, XA_MARK_1);
	EXPECT_EQ(xa_store(&xa, 1, V(1), GFP_KERNEL), nullptr);
	ASSERT_NE(top(), nullptr);
	EXPECT_EQ(top()->shift, 0);
	EXPECT_EQ(top()->count, 2);
	EXPECT_EQ(top()->nr_values, 2);
	EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 1, XA_MARK_1));

	struct xa_node *leaf = top();
	EXPECT_EQ(xa_store(&xa, 64, V(64), GFP_KERNEL), nullptr);
	ASSERT_EQ(top()->shift, 6);
	EXPECT_EQ(top()->slots[0], xa_mk_node(leaf)) << "old top moves to slot 0";
	EXPECT_TRUE(test_bit(0, top()->marks[XA_MARK_1])) << "marks of the old top are copied";
	EXPECT_EQ(leaf->parent, top());

	// Erasing everything above 0 shrinks back to a head entry; the freed
	// leaf keeps a retry entry in slot 0 for readers still inside.
	EXPECT_EQ(xa_erase(&xa, 64), V(64));
	EXPECT_EQ(top(), leaf);
	EXPECT_EQ(xa_erase(&xa, 1), V(1));
	EXPECT_EQ(xa.xa_head, V(0));
	EXPECT_EQ(leaf->slots[0], XA_RETRY_ENTRY);
	EXPECT_EQ(leaf->array, XA_RCU_FREE);
	EXPECT_TRUE(xa_get_mark(&xa, 0, XA_MARK_1));
	EXPECT_EQ(xa_load(&xa, 0), V(0));
	EXPECT_EQ(xa_erase(&xa, 0), V(0));
	EXPECT_TRUE(xa_empty(&xa));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1)) << "erasing clears the summary";
}

TEST_F(XaFixture, RangeStoresUseOneRunOfSiblingSlots)
{
	EXPECT_EQ(xa_store_range(&xa, 8, 23, V(7), GFP_KERNEL), nullptr);
	ASSERT_NE(top(), nullptr);
	EXPECT_EQ(top()->shift, 0);
	EXPECT_EQ(top()->slots[8], V(7));
	for (int i = 9; i <= 23; i++)
		EXPECT_EQ(top()->slots[i], xa_mk_sibling(8)) << "slot " << i;
	EXPECT_EQ(top()->slots[24], nullptr);
	for (unsigned long i = 0; i < 30; i++)
		EXPECT_EQ(xa_load(&xa, i), (i >= 8 && i <= 23) ? V(7) : nullptr) << i;
	EXPECT_EQ(xa_get_order(&xa, 8), 4);
	EXPECT_EQ(xa_get_order(&xa, 15), 4);
	xa_destroy(&xa);

	EXPECT_EQ(xa_store_range(&xa, 64, 191, V(1), GFP_KERNEL), nullptr);
	ASSERT_NE(top(), nullptr);
	EXPECT_EQ(top()->shift, 6);
	EXPECT_EQ(top()->slots[1], V(1));
	EXPECT_EQ(top()->slots[2], xa_mk_sibling(1));
	EXPECT_EQ(xa_load(&xa, 63), nullptr);
	EXPECT_EQ(xa_load(&xa, 100), V(1));
	EXPECT_EQ(xa_load(&xa, 191), V(1));
	EXPECT_EQ(xa_load(&xa, 192), nullptr);

	// Storing NULL over the range erases it all.
	EXPECT_EQ(xa_store_range(&xa, 64, 191, nullptr, GFP_KERNEL), nullptr);
	EXPECT_TRUE(xa_empty(&xa));

	EXPECT_EQ(xa_err(xa_store_range(&xa, 5, 4, V(1), GFP_KERNEL)), -EINVAL);
}

TEST_F(XaFixture, MultiIndexEntries)
{
	{
		XA_STATE_ORDER(xas, &xa, 0, 6);
		xa_lock(&xa);
		xas_store(&xas, V(9));
		xa_unlock(&xa);
		ASSERT_NE(top(), nullptr) << "an order-6 entry at 0 never lives in the head";
		EXPECT_EQ(top()->shift, 6);
		EXPECT_EQ(top()->slots[0], V(9));
		EXPECT_EQ(xa_load(&xa, 63), V(9));
		EXPECT_EQ(xa_load(&xa, 64), nullptr);
	}
	xa_destroy(&xa);
	{
		XA_STATE_ORDER(xas, &xa, 16, 3);
		xa_lock(&xa);
		xas_store(&xas, V(3));
		xa_unlock(&xa);
		xa_set_mark(&xa, 19, XA_MARK_2);
		EXPECT_TRUE(xa_get_mark(&xa, 16, XA_MARK_2)) << "marks live on the canonical slot";
		EXPECT_EQ(xa_erase(&xa, 21), V(3)) << "erasing inside clears the whole entry";
		for (unsigned long i = 16; i < 24; i++)
			EXPECT_EQ(xa_load(&xa, i), nullptr);
		EXPECT_TRUE(xa_empty(&xa));
		EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
	}
	{
		// A paused iteration on a multi-index entry resumes after it.
		XA_STATE_ORDER(st, &xa, 128, 7);
		xa_lock(&xa);
		xas_store(&st, V(1));
		xa_unlock(&xa);
		xa_store(&xa, 300, V(2), GFP_KERNEL);
		XA_STATE(xas, &xa, 130);
		void *e = xas_load(&xas);
		EXPECT_EQ(e, V(1));
		xas_pause(&xas);
		EXPECT_EQ(xas.xa_index, 256UL);
		EXPECT_EQ(xas_find(&xas, ULONG_MAX), V(2));
		EXPECT_EQ(xas.xa_index, 300UL);
		unsigned long idx = 129;
		EXPECT_EQ(xa_find_after(&xa, &idx, ULONG_MAX, XA_PRESENT), V(2))
			<< "the rest of an entry begun before the index is skipped";
		EXPECT_EQ(idx, 300UL);
	}
}

TEST_F(XaFixture, SplitAllocatesOneNodePerChildBlock)
{
	XA_STATE_ORDER(st, &xa, 512, 9);
	xa_lock(&xa);
	xas_store(&st, V(5));
	xa_unlock(&xa);
	xa_set_mark(&xa, 512, XA_MARK_1);
	for (unsigned int new_order : {0u, 3u}) {
		if (new_order == 3) {
			xa_destroy(&xa);
			xas_set_order(&st, 512, 9);
			xa_lock(&xa);
			xas_store(&st, V(5));
			xa_unlock(&xa);
		}
		XA_STATE_ORDER(xas, &xa, 512, new_order);
		long before = hosted_live_allocations();
		xas_split_alloc(&xas, V(5), 9, GFP_KERNEL);
		ASSERT_EQ(xas_error(&xas), 0);
		EXPECT_EQ(hosted_live_allocations() - before, 8) << "order " << new_order;
		xa_lock(&xa);
		xas_split(&xas, V(5), 9);
		xa_unlock(&xa);
		EXPECT_EQ(xas.xa_alloc, nullptr);
		for (unsigned long i = 500; i < 1100; i++)
			ASSERT_EQ(xa_load(&xa, i), (i >= 512 && i < 1024) ? V(5) : nullptr) << i;
		EXPECT_EQ(xa_get_order(&xa, 512 + 8 * 5), (int)new_order);
		if (new_order == 0)
			EXPECT_TRUE(xa_get_mark(&xa, 700, XA_MARK_1)) << "marks follow the split";
		EXPECT_EQ(xa_erase(&xa, 520), V(5));
		EXPECT_EQ(xa_load(&xa, 520), nullptr);
		EXPECT_EQ(xa_load(&xa, 528), V(5));
	}
}

TEST_F(XaFixture, AllocatingArrays)
{
	u32 id = 99;
	xa_init_flags(&xa, XA_FLAGS_ALLOC);
	EXPECT_EQ(xa_alloc(&xa, &id, V(1), XA_LIMIT(0, 10), GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);
	xa_destroy(&xa);

	xa_init_flags(&xa, XA_FLAGS_ALLOC1);
	EXPECT_EQ(xa_alloc(&xa, &id, V(1), XA_LIMIT(0, 10), GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	ASSERT_NE(top(), nullptr);
	EXPECT_EQ(top()->slots[0], XA_ZERO_ENTRY);
	EXPECT_FALSE(test_bit(0, top()->marks[XA_FREE_MARK]));
	EXPECT_EQ(xa_load(&xa, 0), nullptr);

	// Reserved indices read as NULL but are occupied.
	EXPECT_EQ(xa_reserve(&xa, 2, GFP_KERNEL), 0);
	EXPECT_EQ(xa_load(&xa, 2), nullptr);
	EXPECT_EQ(xa_insert(&xa, 2, V(2), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_alloc(&xa, &id, V(3), XA_LIMIT(0, 10), GFP_KERNEL), 0);
	EXPECT_EQ(id, 3u) << "a reserved index is skipped";
	xa_release(&xa, 2);
	EXPECT_EQ(xa_alloc(&xa, &id, V(2), XA_LIMIT(0, 10), GFP_KERNEL), 0);
	EXPECT_EQ(id, 2u);

	// Full limit.
	for (u32 i = 4; i <= 10; i++)
		ASSERT_EQ(xa_alloc(&xa, &id, V(i), XA_LIMIT(0, 10), GFP_KERNEL), 0);
	EXPECT_EQ(xa_alloc(&xa, &id, V(0), XA_LIMIT(0, 10), GFP_KERNEL), -EBUSY);

	// Cyclic: the next counter at the top of the limit wraps to a hole below.
	xa_erase(&xa, 5);
	u32 next = 10;
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, V(5), XA_LIMIT(1, 10), &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 5u);
	EXPECT_EQ(next, 6u);
	xa_destroy(&xa);

	// next + 1 wrapping to 0 is reported by the following allocation.
	xa_init_flags(&xa, XA_FLAGS_ALLOC);
	next = UINT_MAX;
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, V(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, UINT_MAX);
	EXPECT_EQ(next, 0u);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, V(2), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, V(3), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	xa_destroy(&xa);

	// Allocating on an array without free tracking is refused.
	xa_init(&xa);
	EXPECT_EQ(xa_alloc(&xa, &id, V(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
}

TEST_F(XaFixture, SmallEdgeCases)
{
	unsigned long idx = ULONG_MAX;
	EXPECT_EQ(xa_find_after(&xa, &idx, ULONG_MAX, XA_PRESENT), nullptr);
	void *dst[4];
	xa_store(&xa, 3, V(3), GFP_KERNEL);
	EXPECT_EQ(xa_extract(&xa, dst, 0, ULONG_MAX, 0, XA_PRESENT), 0u);
	EXPECT_EQ(xa_err(xa_store(&xa, 4, XA_RETRY_ENTRY, GFP_KERNEL)), -EINVAL);
	EXPECT_EQ(xa_load(&xa, 4), nullptr);

	// A fresh cursor at an occupied index finds it without advancing.
	XA_STATE(xas, &xa, 3);
	EXPECT_EQ(xas_find(&xas, ULONG_MAX), V(3));
	// No mark within range ends in the restart state, and so does an
	// index already above max.
	XA_STATE(m, &xa, 0);
	EXPECT_EQ(xas_find_marked(&m, 63, XA_MARK_0), nullptr);
	EXPECT_EQ(m.xa_node, XAS_RESTART);
	// Past the tree's reach the walk ends in the bounds state instead: the
	// allocator reads that as a free index beyond the tree.
	xas_set(&m, 0);
	EXPECT_EQ(xas_find_marked(&m, ULONG_MAX, XA_MARK_0), nullptr);
	EXPECT_EQ(m.xa_node, XAS_BOUNDS);
	XA_STATE(m2, &xa, 10);
	EXPECT_EQ(xas_find_marked(&m2, 5, XA_MARK_0), nullptr);
	EXPECT_EQ(m2.xa_node, XAS_RESTART);

	// The top of the index space.
	xa_store(&xa, ULONG_MAX, V(7), GFP_KERNEL);
	EXPECT_EQ(xa_load(&xa, ULONG_MAX), V(7));
	idx = 4;
	EXPECT_EQ(xa_find(&xa, &idx, ULONG_MAX, XA_PRESENT), V(7));
	EXPECT_EQ(idx, ULONG_MAX);
	XA_STATE(last, &xa, ULONG_MAX);
	EXPECT_EQ(xas_load(&last), V(7));
	xas_pause(&last);
	EXPECT_EQ(last.xa_node, XAS_BOUNDS) << "pausing on the last index ends the walk";

	XA_STATE(nm, &xa, 0);
	hosted_fail_allocations_after(0);
	EXPECT_FALSE(xas_nomem(&nm, GFP_KERNEL)) << "no error, nothing to retry";
	xas_set_err(&nm, -ENOMEM);
	EXPECT_FALSE(xas_nomem(&nm, GFP_KERNEL));
	EXPECT_EQ(xas_error(&nm), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_TRUE(xas_nomem(&nm, GFP_KERNEL));
	EXPECT_EQ(nm.xa_node, XAS_RESTART);
	EXPECT_NE(nm.xa_alloc, nullptr);
	xas_destroy(&nm);
}

// The differential model: index -> value, plus per-index marks.
struct Model {
	std::map<unsigned long, unsigned long> entries;
	std::map<unsigned long, unsigned> marks;
};

unsigned long pick_index(std::mt19937_64 &rng)
{
	switch (rng() % 6) {
	case 0:
	case 1:
		return rng() % 200;
	case 2:
		return rng() % 5000;
	case 3:
		return rng() % (1UL << 24);
	case 4:
		return ULONG_MAX - rng() % 100;
	default:
		return (rng() % 64) << (6 * (rng() % 10));
	}
}

void check_against_model(struct xarray *xa, const Model &m, std::mt19937_64 &rng)
{
	unsigned long index;
	void *entry;
	auto it = m.entries.begin();
	xa_for_each(xa, index, entry) {
		ASSERT_NE(it, m.entries.end()) << "extra entry at " << index;
		ASSERT_EQ(index, it->first);
		ASSERT_EQ(entry, V(it->second)) << "at " << index;
		++it;
	}
	ASSERT_EQ(it, m.entries.end()) << "iteration missed " << it->first;
	for (xa_mark_t mark = 0; mark <= XA_MARK_2; mark++) {
		std::vector<unsigned long> want, got;
		for (auto &[i, bits] : m.marks)
			if (bits & (1u << mark))
				want.push_back(i);
		xa_for_each_marked(xa, index, entry, mark) got.push_back(index);
		ASSERT_EQ(got, want) << "mark " << mark;
		ASSERT_EQ(xa_marked(xa, mark), !want.empty());
	}
	for (int k = 0; k < 50; k++) {
		unsigned long i = pick_index(rng);
		auto f = m.entries.find(i);
		ASSERT_EQ(xa_load(xa, i), f == m.entries.end() ? nullptr : V(f->second)) << i;
	}
	// Backward and forward stepping through the first leaf.
	if (!m.entries.empty()) {
		unsigned long first = m.entries.begin()->first;
		XA_STATE(xas, xa, first);
		rcu_read_lock();
		ASSERT_EQ(xas_load(&xas), V(m.entries.begin()->second));
		for (int s = 0; s < 70 && xas.xa_index != ULONG_MAX; s++) {
			void *e = xas_next(&xas);
			if (xas.xa_node == XAS_BOUNDS)
				break;
			auto f = m.entries.find(xas.xa_index);
			ASSERT_EQ(e, f == m.entries.end() ? nullptr : V(f->second)) << xas.xa_index;
		}
		rcu_read_unlock();
	}
}

TEST_F(XaFixture, RandomisedDifferentialAgainstMap)
{
	std::mt19937_64 rng(0x5eed);
	Model m;
	for (int op = 0; op < 60000; op++) {
		unsigned long i = pick_index(rng);
		unsigned long v = rng() % 1000000;
		auto f = m.entries.find(i);
		void *old = f == m.entries.end() ? nullptr : V(f->second);
		bool inject = rng() % 20 == 0;
		if (inject)
			hosted_fail_allocations_after((long)(rng() % 3));
		switch (rng() % 8) {
		case 0:
		case 1:
		case 2: {
			void *r = xa_store(&xa, i, V(v), inject ? GFP_NOWAIT : GFP_KERNEL);
			if (xa_is_err(r)) {
				ASSERT_TRUE(inject);
				ASSERT_EQ(xa_err(r), -ENOMEM);
			} else {
				ASSERT_EQ(r, old) << "store " << i;
				m.entries[i] = v;
			}
			break;
		}
		case 3:
		case 4:
			ASSERT_EQ(xa_erase(&xa, i), old) << "erase " << i;
			m.entries.erase(i);
			m.marks.erase(i);
			break;
		case 5: {
			int r = xa_insert(&xa, i, V(v), inject ? GFP_NOWAIT : GFP_KERNEL);
			if (old) {
				ASSERT_EQ(r, -EBUSY);
			} else if (r == -ENOMEM) {
				ASSERT_TRUE(inject);
			} else {
				ASSERT_EQ(r, 0);
				m.entries[i] = v;
			}
			break;
		}
		case 6: {
			void *expect_old = (rng() & 1) && old ? old : V(v + 1);
			void *r = xa_cmpxchg(&xa, i, expect_old, V(v), GFP_KERNEL);
			if (xa_is_err(r)) {
				ASSERT_TRUE(inject);
				break;
			}
			ASSERT_EQ(r, old);
			if (old == expect_old)
				m.entries[i] = v;
			break;
		}
		default: {
			// Marks on present entries.
			if (m.entries.empty())
				break;
			auto e = m.entries.lower_bound(i);
			if (e == m.entries.end())
				e = m.entries.begin();
			xa_mark_t mark = (xa_mark_t)(rng() % 3);
			if (rng() & 1) {
				xa_set_mark(&xa, e->first, mark);
				m.marks[e->first] |= 1u << mark;
			} else {
				xa_clear_mark(&xa, e->first, mark);
				m.marks[e->first] &= ~(1u << mark);
			}
			ASSERT_EQ(xa_get_mark(&xa, e->first, mark), (m.marks[e->first] >> mark) & 1);
			break;
		}
		}
		hosted_fail_allocations_after(-1);
		// A mark on a missing index is ignored.
		for (auto it = m.marks.begin(); it != m.marks.end();)
			it = it->second ? std::next(it) : m.marks.erase(it);
		if (op % 2000 == 0)
			check_against_model(&xa, m, rng);
		if (op % 10000 == 9999)
			rcu_barrier();
	}
	check_against_model(&xa, m, rng);
	// Erase everything and the tree is empty again.
	// (a store that failed part-way may leave empty nodes behind: they are
	// valid, merely empty below, so only the contents are compared)
	for (auto &[i, v] : m.entries)
		ASSERT_EQ(xa_erase(&xa, i), V(v));
	unsigned long idx = 0;
	EXPECT_EQ(xa_find(&xa, &idx, ULONG_MAX, XA_PRESENT), nullptr);
}

// A multi-index entry is one entry: a store that covers only part of it
// replaces all of it. The model therefore only ever stores into free gaps
// or over exactly a range stored before.
TEST_F(XaFixture, RandomisedRangeStores)
{
	std::mt19937_64 rng(77);
	const unsigned long N = 1UL << 14;
	std::map<unsigned long, std::pair<unsigned long, unsigned long>> runs; // first -> (last, v)
	auto value_at = [&](unsigned long i) -> void * {
		auto it = runs.upper_bound(i);
		if (it == runs.begin())
			return nullptr;
		--it;
		return i <= it->second.first ? V(it->second.second) : nullptr;
	};
	for (int op = 0; op < 4000; op++) {
		unsigned long v = rng() % 1000;
		if (!runs.empty() && rng() % 3 == 0) {
			auto it = runs.lower_bound(rng() % N);
			if (it == runs.end())
				it = runs.begin();
			unsigned long first = it->first, last = it->second.first;
			bool erase = rng() & 1;
			ASSERT_EQ(xa_store_range(&xa, first, last, erase ? nullptr : V(v), GFP_KERNEL), nullptr);
			if (erase)
				runs.erase(it);
			else
				it->second.second = v;
		} else {
			unsigned long p = rng() % N;
			if (value_at(p))
				continue;
			auto next = runs.upper_bound(p);
			unsigned long gap_end = next == runs.end() ? N - 1 : next->first - 1;
			unsigned long len = 1 + rng() % (rng() % 4 == 0 ? 1500 : 70);
			unsigned long last = kmin(p + len - 1, gap_end);
			ASSERT_EQ(xa_store_range(&xa, p, last, V(v), GFP_KERNEL), nullptr);
			runs[p] = {last, v};
		}
		if (op % 200 == 0 || op < 40) {
			for (unsigned long i = 0; i < N; i++)
				ASSERT_EQ(xa_load(&xa, i), value_at(i)) << "op " << op << " index " << i;
			// Iteration visits each run at its first index, and only
			// indices that hold the entry of their run.
			unsigned long index;
			void *entry;
			std::set<unsigned long> visited;
			xa_for_each(&xa, index, entry) {
				ASSERT_EQ(entry, value_at(index)) << index;
				visited.insert(index);
			}
			for (auto &[first, r] : runs)
				ASSERT_TRUE(visited.count(first)) << "run at " << first << " not visited";
		}
	}
	for (auto &[first, r] : runs)
		ASSERT_EQ(xa_store_range(&xa, first, r.first, nullptr, GFP_KERNEL), nullptr);
	EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(XaFixture, RandomisedAllocatorMatchesLowestFree)
{
	std::mt19937_64 rng(99);
	xa_init_flags(&xa, XA_FLAGS_ALLOC1);
	std::set<u32> used = {0};
	const u32 MAXID = 3000;
	for (int op = 0; op < 20000; op++) {
		if (rng() % 3) {
			u32 lo = (u32)(rng() % 200), id = 12345;
			u32 expect = lo;
			while (used.count(expect))
				expect++;
			int r = xa_alloc(&xa, &id, V(op), XA_LIMIT(lo, MAXID), GFP_KERNEL);
			if (expect > MAXID) {
				ASSERT_EQ(r, -EBUSY);
			} else {
				ASSERT_EQ(r, 0);
				ASSERT_EQ(id, expect);
				used.insert(id);
			}
		} else if (used.size() > 1) {
			auto it = used.upper_bound((u32)(rng() % MAXID));
			if (it == used.end())
				it = std::next(used.begin());
			ASSERT_NE(xa_erase(&xa, *it), nullptr);
			used.erase(it);
		}
	}
}

TEST_F(XaFixture, FailedAllocationLeavesContentsUnchanged)
{
	for (unsigned long i = 0; i < 100; i++)
		xa_store(&xa, i * 7, V(i), GFP_KERNEL);
	for (long allow = 0; allow < 4; allow++) {
		hosted_fail_allocations_after(allow);
		void *r = xa_store(&xa, 1UL << 40, V(1), GFP_KERNEL);
		hosted_fail_allocations_after(-1);
		if (!xa_is_err(r))
			break;
		EXPECT_EQ(xa_err(r), -ENOMEM);
		EXPECT_EQ(xa_load(&xa, 1UL << 40), nullptr);
		unsigned long index, n = 0;
		void *entry;
		xa_for_each(&xa, index, entry) {
			ASSERT_EQ(index, n * 7);
			ASSERT_EQ(entry, V(n));
			n++;
		}
		EXPECT_EQ(n, 100u);
	}
	EXPECT_EQ(xa_store(&xa, 1UL << 40, V(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_load(&xa, 1UL << 40), V(1));
}

// Readers under RCU see either nothing or the value that belongs to the
// index while a writer reshapes the tree.
TEST_F(XaFixture, ConcurrentReadersSeeConsistentEntries)
{
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0}, seen{0};
	auto reader = [&](unsigned seed) {
		std::mt19937_64 rng(seed);
		while (!stop.load()) {
			unsigned long i = rng() % 100000;
			void *e = xa_load(&xa, i);
			if (e && e != V(i * 3))
				bad++;
			if (e)
				seen++;
			unsigned long idx = i;
			e = xa_find(&xa, &idx, i + 5000, XA_PRESENT);
			if (e && e != V(idx * 3))
				bad++;
		}
	};
	std::vector<std::thread> readers;
	for (unsigned t = 0; t < 3; t++)
		readers.emplace_back(reader, t);
	std::mt19937_64 rng(5);
	for (int op = 0; op < 100000; op++) {
		unsigned long i = rng() % 100000;
		if (rng() % 3)
			xa_store(&xa, i, V(i * 3), GFP_KERNEL);
		else
			xa_erase(&xa, i);
	}
	// On a loaded machine the readers may not have run at all yet: give
	// them a bounded while to see the final tree before stopping them.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (seen.load() == 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(seen.load(), 0) << "no reader ever found an entry";
}

} // namespace
