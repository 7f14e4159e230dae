// Maple tree: node format, readers, writers and gap search, with a
// randomised differential test against a std::map of ranges and a full
// structural check of the tree after every batch of operations.
//
// The hosted RCU runs deferred frees at rcu_barrier(), which these tests
// call when no reader is inside, and the concurrent-reader test runs its
// own grace periods while its readers are running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include "hosted_rcu.h"

#include <kavro/maple_tree.h>

namespace {

void *V(unsigned long v)
{
	return xa_mk_value(v);
}

// --- structural check, decoding the node format independently ---

maple_node *node_of(void *enode)
{
	return (maple_node *)((unsigned long)enode & ~255UL);
}

unsigned type_of(void *enode)
{
	return ((unsigned long)enode >> 3) & 15;
}

unsigned long *pivots_of(maple_node *n, unsigned t)
{
	return t == maple_arange_64 ? n->ma64.pivot : n->mr64.pivot;
}

void **slots_of(maple_node *n, unsigned t)
{
	return t == maple_arange_64 ? n->ma64.slot : n->mr64.slot;
}

unsigned data_end(maple_node *n, unsigned t, unsigned long max)
{
	if (t == maple_arange_64)
		return n->ma64.meta.end;
	unsigned long *p = n->mr64.pivot;
	if (!p[14])
		return n->mr64.meta.end;
	return p[14] == max ? 14 : 15;
}

struct Checker {
	maple_tree *mt;
	int leaf_depth = -1;
	std::string err;
	void fail(const std::string &m)
	{
		if (err.empty())
			err = m;
	}

	// Returns the largest gap below the node.
	unsigned long check(void *enode, unsigned long min, unsigned long max, int depth,
			    maple_node *parent, unsigned slot)
	{
		maple_node *n = node_of(enode);
		unsigned t = type_of(enode);
		unsigned long pw = (unsigned long)n->parent;
		if (!parent) {
			if (pw != ((unsigned long)mt | 1))
				fail("root parent word");
		} else if ((pw & ~255UL) != (unsigned long)parent || ((pw >> 3) & 31) != slot ||
			   (pw & 7) != 6) {
			fail("parent word of a child");
		}
		unsigned long *piv = pivots_of(n, t);
		void **sl = slots_of(n, t);
		unsigned end = data_end(n, t, max);
		unsigned npiv = t == maple_arange_64 ? 9 : 15;
		unsigned long start = min, best = 0;
		if (end < npiv && piv[end] != max)
			fail("pivot at data end is not the node max");
		for (unsigned j = 0; j <= end; j++) {
			unsigned long stop = j < end ? piv[j] : max;
			if (stop < start || stop > max)
				fail("pivots out of order");
			if (t == maple_leaf_64) {
				if (!sl[j]) {
					if (j && !sl[j - 1])
						fail("adjacent empty ranges");
					unsigned long g = stop - start + 1;
					best = kmax(best, g ? g : ULONG_MAX);
				}
			} else {
				if (!sl[j])
					fail("empty internal slot");
				else {
					unsigned long g = check(sl[j], start, stop, depth + 1, n, j);
					if (t == maple_arange_64 && n->ma64.gap[j] != g)
						fail("stale gap");
					best = kmax(best, g);
				}
			}
			start = stop + 1;
		}
		if (t == maple_leaf_64) {
			if (leaf_depth < 0)
				leaf_depth = depth;
			else if (leaf_depth != depth)
				fail("leaves at different depths");
			if (!sl[end] && max != ULONG_MAX)
				fail("non-rightmost leaf ends in an empty range");
		} else if (t == maple_arange_64) {
			unsigned g = n->ma64.meta.gap;
			if (n->ma64.gap[g] != best)
				fail("metadata gap slot is not the largest");
		}
		if (mt_is_alloc(mt) && t == maple_range_64)
			fail("gap-tracking tree with a range node");
		if (!mt_is_alloc(mt) && t == maple_arange_64)
			fail("arange node in a plain tree");
		return best;
	}

	std::string run()
	{
		void *root = mt->ma_root;
		if (!xa_is_node(root)) {
			if (mt_height(mt) != 0)
				fail("height of a nodeless tree");
			return err;
		}
		check((void *)((unsigned long)root & ~2UL), 0, ULONG_MAX, 1, nullptr, 0);
		if ((int)mt_height(mt) != leaf_depth)
			fail("height field");
		return err;
	}
};

std::string check_tree(maple_tree *mt)
{
	Checker c{mt};
	return c.run();
}

// --- the reference model ---

struct Model {
	std::map<unsigned long, std::pair<unsigned long, void *>> r; // first -> (last, entry)

	void store(unsigned long a, unsigned long b, void *e)
	{
		auto it = r.upper_bound(a);
		if (it != r.begin()) {
			auto p = std::prev(it);
			if (p->second.first >= a) {
				auto [pl, pe] = p->second;
				p->second.first = a - 1;
				if (pl > b)
					r[b + 1] = {pl, pe};
				if (p->first == a)
					r.erase(p);
			}
		}
		it = r.lower_bound(a);
		while (it != r.end() && it->first <= b) {
			auto [l, e2] = it->second;
			it = r.erase(it);
			if (l > b)
				r[b + 1] = {l, e2};
		}
		if (e)
			r[a] = {b, e};
	}
	// (entry, first, last) of the range holding i; empty ranges span gaps.
	void *at(unsigned long i, unsigned long *f, unsigned long *l) const
	{
		auto it = r.upper_bound(i);
		unsigned long lo = 0;
		if (it != r.begin()) {
			auto p = std::prev(it);
			if (p->second.first >= i) {
				*f = p->first;
				*l = p->second.first;
				return p->second.second;
			}
			lo = p->second.first + 1;
		}
		*f = lo;
		*l = it == r.end() ? ULONG_MAX : it->first - 1;
		return nullptr;
	}
	bool free_range(unsigned long a, unsigned long b) const
	{
		auto it = r.upper_bound(b);
		if (it == r.begin())
			return true;
		return std::prev(it)->second.first < a;
	}
};

struct MtFixture : ::testing::Test {
	maple_tree mt;
	long live_before = 0;
	void SetUp() override
	{
		// Nodes from the "maple_node" cache, as after boot.
		static const bool cache_made = (maple_tree_init(), true);
		(void)cache_made;
		rcu_barrier();
		live_before = hosted_live_allocations();
		mt_init_flags(&mt, 0);
	}
	void TearDown() override
	{
		hosted_fail_allocations_after(-1);
		mtree_destroy(&mt);
		rcu_barrier();
		EXPECT_EQ(hosted_live_allocations(), live_before) << "nodes leaked";
	}

	void compare(const Model &m, std::mt19937_64 &rng, const char *what)
	{
		ASSERT_EQ(check_tree(&mt), "") << what;
		// Forward iteration yields exactly the model's ranges.
		MA_STATE(mas, &mt, 0, 0);
		void *e;
		auto it = m.r.begin();
		rcu_read_lock();
		mas_for_each(&mas, e, ULONG_MAX) {
			ASSERT_NE(it, m.r.end()) << what << ": extra range at " << mas.index;
			ASSERT_EQ(mas.index, it->first) << what;
			ASSERT_EQ(mas.last, it->second.first) << what;
			ASSERT_EQ(e, it->second.second) << what;
			++it;
		}
		ASSERT_EQ(it, m.r.end()) << what << ": iteration stopped early";
		// Backward iteration too.
		auto rit = m.r.rbegin();
		mas_set(&mas, ULONG_MAX);
		while ((e = mas_find_rev(&mas, 0)) != nullptr) {
			ASSERT_NE(rit, m.r.rend()) << what;
			ASSERT_EQ(mas.index, rit->first) << what;
			ASSERT_EQ(e, rit->second.second) << what;
			++rit;
		}
		ASSERT_EQ(rit, m.r.rend()) << what;
		rcu_read_unlock();
		// Point lookups and walks, empty ranges included.
		for (int k = 0; k < 40; k++) {
			unsigned long i = rng() % 3 ? rng() % 100000 : rng();
			unsigned long f, l;
			void *want = m.at(i, &f, &l);
			ASSERT_EQ(mtree_load(&mt, i), want) << what << " load " << i;
			MA_STATE(w, &mt, i, i);
			rcu_read_lock();
			void *got = mas_walk(&w);
			rcu_read_unlock();
			ASSERT_EQ(got, want) << what << " walk " << i;
			if (xa_is_node(mt.ma_root)) {
				ASSERT_EQ(w.index, f) << what << " walk range start at " << i;
				ASSERT_EQ(w.last, l) << what << " walk range end at " << i;
			}
		}
	}
};

TEST_F(MtFixture, SingleEntryRootAndFirstLeaf)
{
	int x;
	EXPECT_EQ(mtree_store(&mt, 0, &x, GFP_KERNEL), 0);
	EXPECT_EQ(mt.ma_root, (void *)&x) << "single entry lives in the root";
	EXPECT_EQ(mtree_load(&mt, 0), &x);
	EXPECT_EQ(mtree_load(&mt, 1), nullptr);
	EXPECT_EQ(mt_height(&mt), 0u);

	EXPECT_EQ(mtree_store(&mt, 1, V(1), GFP_KERNEL), 0);
	ASSERT_TRUE(xa_is_node(mt.ma_root));
	EXPECT_EQ(mt_height(&mt), 1u);
	maple_node *leaf = node_of((void *)((unsigned long)mt.ma_root & ~2UL));
	EXPECT_EQ(type_of((void *)((unsigned long)mt.ma_root & ~2UL)), (unsigned)maple_leaf_64);
	EXPECT_EQ(leaf->mr64.meta.end, 2);
	EXPECT_EQ(leaf->mr64.pivot[0], 0UL);
	EXPECT_EQ(leaf->mr64.pivot[1], 1UL);
	EXPECT_EQ(leaf->mr64.pivot[2], ULONG_MAX);
	EXPECT_EQ(leaf->mr64.slot[0], &x);
	EXPECT_EQ(leaf->mr64.slot[2], nullptr);
	EXPECT_EQ(check_tree(&mt), "");
	mtree_destroy(&mt);

	// An internal value cannot be a single root entry.
	EXPECT_EQ(mtree_store(&mt, 0, xa_mk_internal(5000), GFP_KERNEL), 0);
	EXPECT_TRUE(xa_is_node(mt.ma_root));
	EXPECT_EQ(mtree_load(&mt, 0), xa_mk_internal(5000));
}

TEST_F(MtFixture, EmptyRangesMergeAndSplit)
{
	for (unsigned long i = 0; i < 10; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 9, V(i), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_store_range(&mt, 35, 44, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&mt, 34), V(3));
	EXPECT_EQ(mtree_load(&mt, 35), nullptr);
	EXPECT_EQ(mtree_load(&mt, 45), V(4));
	EXPECT_EQ(mtree_store_range(&mt, 45, 49, nullptr, GFP_KERNEL), 0);
	MA_STATE(mas, &mt, 40, 40);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 35UL) << "neighbouring empty ranges merge";
	EXPECT_EQ(mas.last, 49UL);
	EXPECT_EQ(mtree_erase(&mt, 52), V(5));
	mas_set(&mas, 40);
	mas_walk(&mas);
	EXPECT_EQ(mas.last, 59UL);
	EXPECT_EQ(check_tree(&mt), "");
}

TEST_F(MtFixture, ArgumentErrors)
{
	EXPECT_EQ(mtree_store_range(&mt, 5, 4, V(1), GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_store_range(&mt, 5, 6, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(mtree_insert_range(&mt, 10, 19, V(1), GFP_KERNEL), 0);
	EXPECT_EQ(mtree_insert_range(&mt, 0, 9, V(2), GFP_KERNEL), 0) << "only empty indices";
	EXPECT_EQ(mtree_insert_range(&mt, 19, 30, V(3), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(mtree_load(&mt, 25), nullptr) << "a failed insert changes nothing";
	EXPECT_EQ(mtree_insert(&mt, 0, V(4), GFP_KERNEL), -EEXIST);
	unsigned long start;
	EXPECT_EQ(mtree_alloc_range(&mt, &start, V(1), 1, 0, 100, GFP_KERNEL), -EINVAL)
		<< "allocation needs gap tracking";

	// The zero entry occupies but reads as NULL.
	EXPECT_EQ(mtree_store_range(&mt, 40, 49, XA_ZERO_ENTRY, GFP_KERNEL), 0);
	EXPECT_EQ(mtree_load(&mt, 45), nullptr);
	MA_STATE(mas, &mt, 45, 45);
	EXPECT_EQ(mas_walk(&mas), XA_ZERO_ENTRY);
	EXPECT_EQ(mtree_insert(&mt, 45, V(1), GFP_KERNEL), -EEXIST);
	unsigned long idx = 35;
	EXPECT_EQ(mt_find(&mt, &idx, 100), nullptr) << "mt_find skips zero entries";

	// mt_find at the top of the index space.
	EXPECT_EQ(mtree_store_range(&mt, ULONG_MAX - 5, ULONG_MAX, V(9), GFP_KERNEL), 0);
	idx = 1000;
	EXPECT_EQ(mt_find(&mt, &idx, ULONG_MAX), V(9));
	EXPECT_EQ(idx, 0UL);
	EXPECT_EQ(mt_find_after(&mt, &idx, ULONG_MAX), nullptr);
	idx = 10;
	EXPECT_EQ(mt_find(&mt, &idx, 5), nullptr) << "index above max";
}

TEST_F(MtFixture, CursorIterationStates)
{
	// Empty tree.
	MA_STATE(mas, &mt, 7, 7);
	EXPECT_EQ(mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 0UL);
	EXPECT_EQ(mas.last, ULONG_MAX);
	mas_set(&mas, 0);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(mas.status, ma_none);

	// Single entry.
	int x;
	mtree_store(&mt, 0, &x, GFP_KERNEL);
	mas_set(&mas, 0);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), &x);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(mas.status, ma_none);
	EXPECT_EQ(mas.index, 1UL);
	EXPECT_EQ(mas.last, ULONG_MAX);
	mas_set(&mas, 5);
	EXPECT_EQ(mas_prev(&mas, 0), &x);
	EXPECT_EQ(mas.index, 0UL);
	EXPECT_EQ(mas.last, 0UL);
	mtree_destroy(&mt);

	for (unsigned long i = 1; i <= 100; i++)
		mtree_store_range(&mt, i * 10, i * 10 + 4, V(i), GFP_KERNEL);
	mas_set(&mas, 10);
	EXPECT_EQ(mas_walk(&mas), V(1));
	EXPECT_EQ(mas_next(&mas, 14), nullptr);
	EXPECT_EQ(mas.status, ma_overflow);
	EXPECT_EQ(mas_next(&mas, 1000), V(2)) << "a larger limit continues";
	EXPECT_EQ(mas_next(&mas, 1000), V(3));
	EXPECT_EQ(mas_next(&mas, 30), nullptr);
	// An overflow parks on the last entry returned; going back walks to it.
	EXPECT_EQ(mas_prev(&mas, 0), V(3));
	EXPECT_EQ(mas_prev(&mas, 0), V(2));

	// Pause and resume never repeats the current entry.
	mas_set(&mas, 0);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), V(1));
	mas_pause(&mas);
	EXPECT_EQ(mas_find(&mas, ULONG_MAX), V(2));

	// The range forms stop on empty ranges.
	mas_set(&mas, 10);
	mas_walk(&mas);
	EXPECT_EQ(mas_next_range(&mas, ULONG_MAX), nullptr);
	EXPECT_EQ(mas.index, 15UL);
	EXPECT_EQ(mas.last, 19UL);
	EXPECT_EQ(mas.status, ma_active);
	EXPECT_EQ(mas_next_range(&mas, ULONG_MAX), V(2));
	EXPECT_EQ(mas_prev_range(&mas, 0), nullptr);
	EXPECT_EQ(mas.index, 15UL);

	EXPECT_EQ(mt_next(&mt, 22, ULONG_MAX), V(3));
	EXPECT_EQ(mt_prev(&mt, 22, 0), V(1));
	EXPECT_EQ(check_tree(&mt), "");
}

TEST_F(MtFixture, GapSearchAndAllocation)
{
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	unsigned long start = 0;
	EXPECT_EQ(mtree_alloc_range(&mt, &start, V(1), 10, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 0UL);
	EXPECT_EQ(mtree_load(&mt, 9), V(1));
	mtree_store_range(&mt, 20, 29, V(2), GFP_KERNEL);

	MA_STATE(mas, &mt, 0, 0);
	struct {
		bool rev;
		unsigned long min, max, size;
		int ret;
		unsigned long index, last;
	} cases[] = {
		{false, 0, 100, 10, 0, 10, 19},  {false, 0, 100, 11, 0, 30, 40},
		{true, 0, 100, 10, 0, 91, 100},  {false, 33, 100, 5, 0, 33, 37},
		{false, 0, 100, 0, -EINVAL, 0, 0}, {false, 50, 40, 1, -EINVAL, 0, 0},
		{false, 0, 5, 7, -EINVAL, 0, 0},  {false, 0, 29, 11, -EBUSY, 0, 0},
	};
	for (auto &c : cases) {
		mas_reset(&mas);
		int r = c.rev ? mas_empty_area_rev(&mas, c.min, c.max, c.size)
			      : mas_empty_area(&mas, c.min, c.max, c.size);
		EXPECT_EQ(r, c.ret) << c.min << " " << c.max << " " << c.size;
		if (r == 0) {
			EXPECT_EQ(mas.index, c.index);
			EXPECT_EQ(mas.last, c.last);
		}
	}
	EXPECT_EQ(mtree_alloc_rrange(&mt, &start, V(3), 10, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(start, 91UL);
	EXPECT_EQ(check_tree(&mt), "");
	mtree_destroy(&mt);

	// Single root entry at 0.
	mtree_store(&mt, 0, V(0), GFP_KERNEL);
	mas_reset(&mas);
	EXPECT_EQ(mas_empty_area(&mas, 0, 100, 1), 0);
	EXPECT_EQ(mas.index, 1UL);
	mtree_destroy(&mt);

	// Cyclic allocation over [1, 3].
	unsigned long next = 3;
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, V(1), 1, 3, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, 3UL);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, V(1), 1, 3, &next, GFP_KERNEL), 1);
	EXPECT_EQ(start, 1UL);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, V(1), 1, 3, &next, GFP_KERNEL), 0);
	EXPECT_EQ(start, 2UL);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, V(1), 1, 3, &next, GFP_KERNEL), -EBUSY);
	mtree_destroy(&mt);
	next = ULONG_MAX;
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, V(1), 0, ULONG_MAX, &next, GFP_KERNEL), 0);
	EXPECT_EQ(next, 0UL);
	EXPECT_EQ(mtree_alloc_cyclic(&mt, &start, V(1), 0, ULONG_MAX, &next, GFP_KERNEL), 1)
		<< "the wrap is reported by the following allocation";
}

TEST_F(MtFixture, PreallocationAndFullLeaves)
{
	for (unsigned long i = 0; i < 300; i++)
		mtree_store_range(&mt, i * 4, i * 4 + 1, V(i), GFP_KERNEL);
	ASSERT_GE(mt_height(&mt), 2u);
	MA_STATE(mas, &mt, 8, 9);
	long before = hosted_live_allocations();
	EXPECT_EQ(mas_preallocate(&mas, V(77), GFP_KERNEL), 0);
	EXPECT_EQ(hosted_live_allocations(), before) << "an exact fit needs no node";
	EXPECT_TRUE(mas.mas_flags & MAS_PREALLOCATED);
	mtree_lock(&mt);
	mas_store_prealloc(&mas, V(77));
	mtree_unlock(&mt);
	EXPECT_EQ(mtree_load(&mt, 9), V(77));

	// A store inside an empty range rebuilds the leaf: in RCU mode into a
	// new node, which the preallocation holds until the store.
	mt_set_in_rcu(&mt);
	mas_set_range(&mas, 2, 2);
	EXPECT_EQ(mas_preallocate(&mas, V(5), GFP_KERNEL), 0);
	EXPECT_GT(hosted_live_allocations(), before);
	mtree_lock(&mt);
	mas_store_prealloc(&mas, V(5));
	mtree_unlock(&mt);
	rcu_barrier();
	EXPECT_EQ(hosted_live_allocations(), before + 0) << "spares are freed after the store";
	EXPECT_EQ(mtree_load(&mt, 2), V(5));
	mt_clear_in_rcu(&mt);
	EXPECT_EQ(check_tree(&mt), "");

	// Sixteen ranges fill a leaf: no metadata, end found from pivot 14.
	mtree_destroy(&mt);
	for (unsigned long i = 0; i < 15; i++)
		mtree_store(&mt, i, V(i), GFP_KERNEL);
	maple_node *leaf = node_of((void *)((unsigned long)mt.ma_root & ~2UL));
	EXPECT_EQ(mt_height(&mt), 1u);
	EXPECT_EQ(data_end(leaf, maple_leaf_64, ULONG_MAX), 15u);
	EXPECT_EQ(leaf->mr64.pivot[14], 14UL);
}

TEST_F(MtFixture, DuplicateAndDestroy)
{
	maple_tree copy;
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	mt_init_flags(&copy, MT_FLAGS_ALLOC_RANGE);
	for (unsigned long i = 0; i < 2000; i++)
		mtree_store_range(&mt, i * 3, i * 3 + 1, V(i), GFP_KERNEL);
	ASSERT_GE(mt_height(&mt), 3u);
	EXPECT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), 0);
	EXPECT_EQ(check_tree(&copy), "");
	EXPECT_EQ(mt_height(&copy), mt_height(&mt));
	for (unsigned long i = 0; i < 6000; i += 7)
		ASSERT_EQ(mtree_load(&copy, i), mtree_load(&mt, i));
	maple_tree other;
	mt_init_flags(&other, 0);
	EXPECT_EQ(mtree_dup(&mt, &other, GFP_KERNEL), -EINVAL) << "flags differ";
	EXPECT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), -EINVAL) << "target not empty";
	mtree_destroy(&copy);

	// A failing duplication leaves the target empty and frees its nodes.
	long before = hosted_live_allocations();
	hosted_fail_allocations_after(20);
	EXPECT_EQ(mtree_dup(&mt, &copy, GFP_KERNEL), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_TRUE(mtree_empty(&copy));
	EXPECT_EQ(hosted_live_allocations(), before);

	// In RCU mode destruction defers the frees to a grace period.
	mt_set_in_rcu(&mt);
	before = hosted_live_allocations();
	mtree_destroy(&mt);
	EXPECT_EQ(hosted_live_allocations(), before) << "nothing freed before the grace period";
	rcu_barrier();
	EXPECT_LT(hosted_live_allocations(), before);
	EXPECT_EQ(mt.ma_flags, (unsigned)(MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU));
}

void run_differential(MtFixture *f, unsigned flags, unsigned seed, int ops)
{
	std::mt19937_64 rng(seed);
	Model m;
	mt_init_flags(&f->mt, flags);
	auto pick = [&]() -> unsigned long {
		switch (rng() % 5) {
		case 0:
			return rng() % 64;
		case 1:
		case 2:
			return rng() % 20000;
		case 3:
			return rng() % 200000;
		default:
			return ULONG_MAX - rng() % 1000;
		}
	};
	for (int op = 0; op < ops; op++) {
		unsigned long a = pick();
		unsigned long len = rng() % 4 == 0 ? rng() % 3000 : rng() % 20;
		unsigned long b = a + len < a ? ULONG_MAX : a + len;
		void *e = rng() % 4 == 0 ? nullptr : V(rng() % 100000);
		bool inject = rng() % 25 == 0;
		if (inject)
			hosted_fail_allocations_after((long)(rng() % 3));
		switch (rng() % 6) {
		case 0:
		case 1:
		case 2: {
			int r = mtree_store_range(&f->mt, a, b, e, inject ? GFP_NOWAIT : GFP_KERNEL);
			if (r == -ENOMEM)
				ASSERT_TRUE(inject);
			else {
				ASSERT_EQ(r, 0);
				m.store(a, b, e);
			}
			break;
		}
		case 3: {
			if (!e)
				break;
			int r = mtree_insert_range(&f->mt, a, b, e, inject ? GFP_NOWAIT : GFP_KERNEL);
			bool fits = m.free_range(a, b);
			if (!fits)
				ASSERT_EQ(r, -EEXIST) << a << " " << b;
			else if (r == -ENOMEM)
				ASSERT_TRUE(inject);
			else {
				ASSERT_EQ(r, 0);
				m.store(a, b, e);
			}
			break;
		}
		case 4: {
			unsigned long fst, lst;
			void *want = m.at(a, &fst, &lst);
			void *got = mtree_erase(&f->mt, a);
			ASSERT_EQ(got, want) << "erase " << a;
			// Erase has no error channel: when even its retry finds no
			// memory, the entry stays.
			if (want && !(inject && mtree_load(&f->mt, a) == want))
				m.store(fst, lst, nullptr);
			break;
		}
		default: {
			if (!(flags & MT_FLAGS_ALLOC_RANGE) || !e)
				break;
			unsigned long lo = rng() % 30000, hi = lo + rng() % 50000;
			unsigned long size = 1 + rng() % 40, start = 0;
			bool rev = rng() & 1;
			int r = rev ? mtree_alloc_rrange(&f->mt, &start, e, size, lo, hi, GFP_KERNEL)
				    : mtree_alloc_range(&f->mt, &start, e, size, lo, hi, GFP_KERNEL);
			// The naive answer: scan the model's free ranges.
			bool found = false;
			unsigned long want = 0;
			if (!rev) {
				for (unsigned long s = lo; s + size - 1 <= hi;) {
					unsigned long ff, ll;
					void *x = m.at(s, &ff, &ll);
					if (!x && kmin(ll, hi) - s >= size - 1) {
						found = true;
						want = s;
						break;
					}
					if (ll >= hi)
						break;
					s = ll + 1;
				}
			} else {
				for (unsigned long s = hi;;) {
					unsigned long ff, ll;
					void *x = m.at(s, &ff, &ll);
					unsigned long lo2 = kmax(ff, lo);
					if (!x && s - lo2 >= size - 1) {
						found = true;
						want = s - size + 1;
						break;
					}
					if (ff <= lo)
						break;
					s = ff - 1;
				}
			}
			if (inject && r == -ENOMEM)
				break;
			if (hi - lo < size - 1) {
				ASSERT_EQ(r, -EINVAL) << "window smaller than the size";
			} else if (!found) {
				ASSERT_EQ(r, -EBUSY) << lo << " " << hi << " " << size;
			} else {
				ASSERT_EQ(r, 0);
				ASSERT_EQ(start, want) << (rev ? "rev " : "fwd ") << lo << " " << hi << " " << size;
				m.store(start, start + size - 1, e);
			}
			break;
		}
		}
		hosted_fail_allocations_after(-1);
		if (op % 500 == 0)
			f->compare(m, rng, "batch");
		if (::testing::Test::HasFatalFailure())
			return;
		if (op % 5000 == 4999)
			rcu_barrier();
	}
	f->compare(m, rng, "final");
}

TEST_F(MtFixture, RandomisedDifferentialPlainTree)
{
	run_differential(this, 0, 1234, 40000);
}

TEST_F(MtFixture, RandomisedDifferentialGapTrackingRcuTree)
{
	run_differential(this, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU, 4321, 40000);
}

TEST_F(MtFixture, FailedStoreLeavesTreeUnchanged)
{
	Model m;
	std::mt19937_64 rng(3);
	for (unsigned long i = 0; i < 500; i++) {
		mtree_store_range(&mt, i * 10, i * 10 + 5, V(i), GFP_KERNEL);
		m.store(i * 10, i * 10 + 5, V(i));
	}
	// A spanning store and a splitting store, each failing at every
	// allocation it makes until it gets through.
	for (auto [a, b] : {std::pair<unsigned long, unsigned long>{1234, 3456}, {2003, 2003}}) {
		for (long allow = 0;; allow++) {
			hosted_fail_allocations_after(allow);
			int r = mtree_store_range(&mt, a, b, V(999), GFP_NOWAIT);
			hosted_fail_allocations_after(-1);
			if (r == 0) {
				m.store(a, b, V(999));
				break;
			}
			ASSERT_EQ(r, -ENOMEM);
			compare(m, rng, "after a failed store");
		}
		compare(m, rng, "after the store");
	}
}

// Readers in RCU mode see, for each index, the old or the new entry. A
// grace-period thread frees replaced nodes while the readers run, as soon
// as every reader has left the section it was in when the period began,
// so a reader that kept using a retired node reads freed memory.
TEST_F(MtFixture, ConcurrentReadersSeeConsistentEntries)
{
	mt_init_flags(&mt, MT_FLAGS_USE_RCU);
	constexpr unsigned kReaders = 3;
	std::atomic<bool> stop{false}, gp_stop{false};
	std::atomic<long> bad{0}, seen{0}, freed{0};
	// Odd while the reader is inside a read-side section.
	std::atomic<unsigned long> section[kReaders] = {};
	auto reader = [&](unsigned t) {
		std::mt19937_64 rng(t);
		while (!stop.load()) {
			unsigned long i = rng() % 50000;
			section[t]++;
			void *e = mtree_load(&mt, i);
			section[t]++;
			if (e && e != V(i / 8))
				bad++;
			if (e)
				seen++;
			unsigned long idx = i;
			section[t]++;
			e = mt_find(&mt, &idx, i + 1000);
			section[t]++;
			if (e && e != V((idx - 1) / 8))
				bad++;
		}
	};
	auto grace_periods = [&] {
		while (!gp_stop.load()) {
			hosted_rcu_gp_start();
			for (unsigned t = 0; t < kReaders; t++) {
				unsigned long s = section[t].load();
				while ((s & 1) && section[t].load() == s && !gp_stop.load())
					std::this_thread::yield();
			}
			freed += hosted_rcu_gp_end();
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	};
	std::vector<std::thread> readers;
	for (unsigned t = 0; t < kReaders; t++)
		readers.emplace_back(reader, t);
	std::thread gp(grace_periods);
	std::mt19937_64 rng(8);
	for (int op = 0; op < 30000; op++) {
		unsigned long blk = rng() % (50000 / 8);
		if (rng() % 3)
			mtree_store_range(&mt, blk * 8, blk * 8 + 7, V(blk), GFP_KERNEL);
		else
			mtree_erase(&mt, blk * 8);
	}
	// On a loaded machine the readers may not have run at all while the
	// writer did: let them look at the final tree (bounded) before stopping.
	for (int i = 0; i < 5000 && !seen.load(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	stop = true;
	for (auto &t : readers)
		t.join();
	gp_stop = true;
	gp.join();
	hosted_rcu_gp_start();
	hosted_rcu_gp_end();
	EXPECT_GT(freed.load(), 0) << "no node was freed while the readers ran";
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(seen.load(), 0) << "no reader ever found an entry";
	EXPECT_EQ(check_tree(&mt), "");
}

} // namespace

namespace {

// Nodes held on a cursor's spare list.
unsigned long held(const ma_state &mas)
{
	if (!mas.alloc || ((unsigned long)mas.alloc & 1))
		return 0;
	return mas.alloc->total;
}

maple_node *leaf_of(const ma_state &mas)
{
	return node_of(mas.node);
}

// One root leaf: [0-9] empty, [10-14] V(1), [15-19] empty, ... [50-54]
// V(5), [55-max] empty: eleven ranges.
void build_leaf(maple_tree *mt)
{
	for (unsigned long i = 1; i <= 5; i++)
		ASSERT_EQ(mtree_store_range(mt, i * 10, i * 10 + 4, V(i), GFP_KERNEL), 0);
	ASSERT_EQ(mt_height(mt), 1u);
}

struct StoreCase {
	const char *what;
	unsigned long index, last;
	unsigned long value; // 0 stores NULL
	bool rcu;
	store_type type;
	unsigned long nodes;      // preallocated for it
	unsigned char offset;     // cursor's slot after the store
	unsigned long r_first, r_last; // cursor's range after the store
	bool same_leaf;           // the leaf was changed in place
};

} // namespace

// Each store type, in and out of RCU mode: what the classification says,
// what the preallocation holds, where the cursor stands after the store,
// and whether the leaf was changed in place.
TEST_F(MtFixture, StoreTypesNodeCountsAndCursorAfterStore)
{
	const StoreCase cases[] = {
		{"exact fit", 10, 14, 9, false, wr_exact_fit, 0, 1, 10, 14, true},
		{"exact fit in RCU mode", 10, 14, 9, true, wr_exact_fit, 0, 1, 10, 14, true},
		{"first range grows over part of the next", 10, 16, 9, false, wr_slot_store, 0, 1, 10, 16, true},
		{"second range grows over the end of the first", 12, 19, 9, true, wr_slot_store, 0, 2, 12, 19, true},
		{"middle range replaced, neighbours shrink", 12, 22, 9, false, wr_slot_store, 0, 2, 12, 22, true},
		{"three ranges in RCU mode rebuild the leaf", 12, 22, 9, true, wr_node_store, 1, 2, 12, 22, false},
		{"inside the last range appends two slots", 60, 70, 9, false, wr_append, 0, 11, 60, 70, true},
		{"head of the last range appends one slot", 55, 70, 9, false, wr_append, 0, 10, 55, 70, true},
		{"append in RCU mode rebuilds the leaf", 60, 70, 9, true, wr_node_store, 1, 11, 60, 70, false},
		{"inside an empty range, in place", 16, 17, 9, false, wr_node_store, 0, 3, 16, 17, true},
		{"inside an empty range in RCU mode", 16, 17, 9, true, wr_node_store, 1, 3, 16, 17, false},
		{"NULL over an entry joins both empty neighbours", 10, 14, 0, false, wr_node_store, 0, 0, 0, 19, true},
		{"NULL over part of an entry next to an empty range", 12, 14, 0, false, wr_slot_store, 0, 2, 12, 19, true},
		{"the whole index space", 0, ULONG_MAX, 9, false, wr_new_root, 1, 0, 0, ULONG_MAX, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		mtree_destroy(&mt);
		rcu_barrier();
		mt_init_flags(&mt, c.rcu ? MT_FLAGS_USE_RCU : 0);
		build_leaf(&mt);
		void *entry = c.value ? V(c.value) : nullptr;
		MA_STATE(mas, &mt, c.index, c.last);
		mtree_lock(&mt);
		ASSERT_EQ(mas_preallocate(&mas, entry, GFP_KERNEL), 0);
		EXPECT_EQ(mas.store_type, c.type) << "classification";
		EXPECT_EQ(held(mas), c.nodes) << "preallocated nodes";
		maple_node *before = leaf_of(mas);
		mas_store_prealloc(&mas, entry);
		mtree_unlock(&mt);
		ASSERT_EQ(mas.status, ma_active) << "cursor left on the leaf";
		EXPECT_EQ(mas.offset, c.offset) << "cursor slot";
		EXPECT_EQ(mas.index, c.r_first) << "cursor range start";
		EXPECT_EQ(mas.last, c.r_last) << "cursor range end";
		EXPECT_EQ(slots_of(leaf_of(mas), type_of(mas.node))[mas.offset], entry)
			<< "cursor slot holds the entry";
		EXPECT_EQ(leaf_of(mas) == before, c.same_leaf) << "leaf changed in place";
		EXPECT_EQ(held(mas), 0u) << "spares freed";
		EXPECT_EQ(mtree_load(&mt, c.index), entry);
		EXPECT_EQ(mtree_load(&mt, c.last), entry);
		EXPECT_EQ(check_tree(&mt), "");
	}
}

// Outside RCU mode a store that fits in its leaf allocates nothing: with
// every allocation failing it still succeeds.
TEST_F(MtFixture, InPlaceStoresAllocateNothingOutsideRcuMode)
{
	build_leaf(&mt);
	const struct {
		unsigned long index, last;
		void *entry;
	} stores[] = {
		{10, 14, V(7)}, {10, 16, V(8)}, {60, 70, V(9)}, {32, 33, V(11)},
		{12, 22, V(12)}, {32, 33, nullptr}, {60, 70, nullptr},
	};
	Model m;
	for (unsigned long i = 1; i <= 5; i++)
		m.store(i * 10, i * 10 + 4, V(i));
	std::mt19937_64 rng(5);
	for (const auto &s : stores) {
		hosted_fail_allocations_after(0);
		EXPECT_EQ(mtree_store_range(&mt, s.index, s.last, s.entry, GFP_NOWAIT), 0)
			<< "store at " << s.index << " needed a node";
		hosted_fail_allocations_after(-1);
		m.store(s.index, s.last, s.entry);
		compare(m, rng, "in-place store");
	}
	// The same first store in RCU mode needs a new leaf.
	mt_set_in_rcu(&mt);
	hosted_fail_allocations_after(0);
	EXPECT_EQ(mtree_store_range(&mt, 100, 101, V(1), GFP_NOWAIT), -ENOMEM);
	hosted_fail_allocations_after(-1);
}

// Worst-case counts by store type in a tree of height 2: split 2h + 1,
// rebalance 2h - 1, spanning 3h + 1.
TEST_F(MtFixture, PreallocationCountsFollowTheTreeHeight)
{
	for (unsigned long i = 0; i < 60; i++)
		ASSERT_EQ(mtree_store(&mt, i * 10, V(i), GFP_KERNEL), 0);
	ASSERT_EQ(mt_height(&mt), 2u);
	unsigned long h = 2;

	MA_STATE(span, &mt, 5, 400);
	ASSERT_EQ(mas_preallocate(&span, V(1), GFP_KERNEL), 0);
	EXPECT_EQ(span.store_type, wr_spanning_store);
	EXPECT_EQ(held(span), 3 * h + 1);
	mas_destroy(&span);

	// Overwriting all but the last range of an inner leaf leaves it short.
	MA_STATE(w, &mt, 205, 205);
	mas_walk(&w);
	ASSERT_NE(w.max, ULONG_MAX);
	ASSERT_GT(w.end, 2);
	unsigned long *piv = pivots_of(leaf_of(w), type_of(w.node));
	MA_STATE(reb, &mt, w.min, piv[w.end - 1]);
	ASSERT_EQ(mas_preallocate(&reb, V(1), GFP_KERNEL), 0);
	EXPECT_EQ(reb.store_type, wr_rebalance);
	EXPECT_EQ(held(reb), 2 * h - 1);
	mas_destroy(&reb);

	// Stores into the middle of empty ranges add two slots each until a
	// leaf overflows.
	bool split = false;
	for (unsigned long i = 0; i < 50 && !split; i++) {
		MA_STATE(s, &mt, 203 + i * 10, 203 + i * 10);
		ASSERT_EQ(mas_preallocate(&s, V(i), GFP_KERNEL), 0);
		if (s.store_type == wr_split_store) {
			split = true;
			EXPECT_EQ(held(s), 2 * h + 1);
			mas_destroy(&s);
			break;
		}
		EXPECT_EQ(held(s), 0u) << "in-leaf store outside RCU mode";
		mtree_lock(&mt);
		mas_store_prealloc(&s, V(i));
		mtree_unlock(&mt);
	}
	EXPECT_TRUE(split) << "no leaf overflowed";
	EXPECT_EQ(check_tree(&mt), "");
}

// Bulk stores: the preallocation for n entries and a fill in ascending order.
TEST_F(MtFixture, BulkStorePreallocationAndFill)
{
	const struct {
		unsigned flags;
		unsigned long entries, nodes;
	} counts[] = {
		{MT_FLAGS_ALLOC_RANGE, 100, 20}, // 15 leaves, 2 internal, 3 for a split
		{0, 100, 20},
		{MT_FLAGS_ALLOC_RANGE, 1000, 143 + 18 + 3},
		{0, 1000, 143 + 11 + 3},
	};
	for (const auto &c : counts) {
		SCOPED_TRACE(c.entries);
		mtree_destroy(&mt);
		mt_init_flags(&mt, c.flags);
		MA_STATE(mas, &mt, 0, 0);
		mtree_lock(&mt);
		ASSERT_EQ(mas_expected_entries(&mas, c.entries), 0);
		EXPECT_EQ(held(mas), c.nodes);
		EXPECT_TRUE(mas.mas_flags & MAS_BULK);
		EXPECT_TRUE(mas.mas_flags & MAS_PREALLOCATED);
		// Fill: every entry followed by an empty range.
		for (unsigned long i = 0; i < c.entries; i++) {
			mas_set_range(&mas, i * 4, i * 4 + 1);
			mas_store(&mas, V(i));
		}
		mas_destroy(&mas);
		mtree_unlock(&mt);
		EXPECT_EQ(mas.mas_flags & (MAS_BULK | MAS_PREALLOCATED), 0);
		EXPECT_EQ(held(mas), 0u);
		ASSERT_EQ(check_tree(&mt), "");
		for (unsigned long i = 0; i < c.entries; i++) {
			ASSERT_EQ(mtree_load(&mt, i * 4 + 1), V(i));
			ASSERT_EQ(mtree_load(&mt, i * 4 + 2), nullptr);
		}
	}
}

// Among internal slots with equal largest gaps the highest slot is the
// recorded one; a slot that grows takes over, and when it shrinks back the
// rescan picks the highest again.
TEST_F(MtFixture, GapTieGoesToTheHighestSlot)
{
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	// Every empty range is 5 indices; the tail is taken.
	for (unsigned long i = 0; i < 400; i++)
		ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 4, V(i + 1), GFP_KERNEL), 0);
	ASSERT_EQ(mtree_store_range(&mt, 4000, ULONG_MAX, V(1), GFP_KERNEL), 0);
	ASSERT_GE(mt_height(&mt), 2u);
	ASSERT_EQ(check_tree(&mt), "");
	maple_node *root = node_of((void *)((unsigned long)mt.ma_root & ~2UL));
	unsigned char end = root->ma64.meta.end;
	for (unsigned j = 0; j <= end; j++)
		ASSERT_EQ(root->ma64.gap[j], 5UL) << "slot " << j;
	EXPECT_EQ(root->ma64.meta.gap, end) << "tie resolved to the highest slot";

	// A larger gap below slot 0 takes over...
	EXPECT_EQ(mtree_erase(&mt, 10), V(2));
	EXPECT_EQ(root->ma64.gap[0], 15UL);
	EXPECT_EQ(root->ma64.meta.gap, 0);
	// ...and when it is gone the rescan picks the highest of the ties.
	EXPECT_EQ(mtree_store_range(&mt, 10, 14, V(2), GFP_KERNEL), 0);
	EXPECT_EQ(root->ma64.gap[0], 5UL);
	EXPECT_EQ(root->ma64.meta.gap, end);
	EXPECT_EQ(check_tree(&mt), "");
}

namespace {

// The children of the root of a height-2 tree: each leaf's max and its
// number of ranges.
std::vector<std::pair<unsigned long, unsigned>> root_leaves(maple_tree *mt)
{
	std::vector<std::pair<unsigned long, unsigned>> out;
	void *root = (void *)((unsigned long)mt->ma_root & ~2UL);
	maple_node *n = node_of(root);
	unsigned t = type_of(root);
	unsigned end = data_end(n, t, ULONG_MAX);
	for (unsigned j = 0; j <= end; j++) {
		unsigned long max = j < end ? pivots_of(n, t)[j] : ULONG_MAX;
		void *child = slots_of(n, t)[j];
		out.push_back({max, data_end(node_of(child), type_of(child), max) + 1});
	}
	return out;
}

using Leaves = std::vector<std::pair<unsigned long, unsigned>>;

} // namespace

// A full root leaf splits in two under a new root of the internal kind; a
// later overflow of the right leaf pushes data into its left sibling, which
// has room, instead of adding a leaf.
TEST_F(MtFixture, RootSplitThenPushIntoTheLeftSibling)
{
	for (unsigned flags : {0u, (unsigned)MT_FLAGS_ALLOC_RANGE}) {
		SCOPED_TRACE(flags);
		mtree_destroy(&mt);
		rcu_barrier();
		mt_init_flags(&mt, flags);
		// 0..14 and the empty tail fill the root leaf's 16 slots.
		for (unsigned long i = 0; i < 15; i++)
			ASSERT_EQ(mtree_store(&mt, i, V(i), GFP_KERNEL), 0);
		ASSERT_EQ(mt_height(&mt), 1u);
		ASSERT_EQ(mtree_store(&mt, 15, V(15), GFP_KERNEL), 0);
		EXPECT_EQ(mt_height(&mt), 2u);
		EXPECT_EQ(type_of((void *)((unsigned long)mt.ma_root & ~2UL)),
			  flags ? (unsigned)maple_arange_64 : (unsigned)maple_range_64);
		// 17 ranges split at the middle: 0..8 | 9..15 and the tail.
		EXPECT_EQ(root_leaves(&mt), (Leaves{{8, 9}, {ULONG_MAX, 8}}));
		ASSERT_EQ(check_tree(&mt), "");

		// The right leaf fills up (9..23 and the tail); the next store
		// overflows it, and the left leaf takes data up to 14 slots + 1.
		for (unsigned long i = 16; i <= 24; i++)
			ASSERT_EQ(mtree_store(&mt, i, V(i), GFP_KERNEL), 0);
		EXPECT_EQ(mt_height(&mt), 2u);
		EXPECT_EQ(root_leaves(&mt), (Leaves{{14, 15}, {ULONG_MAX, 11}}));
		ASSERT_EQ(check_tree(&mt), "");
	}
}

// A leaf that falls below six ranges takes in its right sibling, or its
// left one when it is the last child; two leaves that fit in one become
// one.
TEST_F(MtFixture, ShortLeafMergesWithItsSibling)
{
	auto build = [this] {
		mtree_destroy(&mt);
		rcu_barrier();
		mt_init_flags(&mt, 0);
		for (unsigned long i = 0; i <= 24; i++)
			ASSERT_EQ(mtree_store(&mt, i, V(i), GFP_KERNEL), 0);
		ASSERT_EQ(root_leaves(&mt), (Leaves{{14, 15}, {ULONG_MAX, 11}}));
	};
	std::mt19937_64 rng(11);
	// The tree holds i at [i, i] for lo <= i <= hi and nothing else.
	auto expect_dense = [&](unsigned long lo, unsigned long hi, const char *what) {
		Model m;
		for (unsigned long i = lo; i <= hi; i++)
			m.store(i, i, V(i));
		compare(m, rng, what);
	};

	// Left leaf down to [0-10] empty and 11..14: five ranges. With the
	// right sibling's twelve (after one more store) that is 17, one more
	// than a leaf takes: split again at the middle.
	build();
	ASSERT_EQ(mtree_store(&mt, 25, V(25), GFP_KERNEL), 0);
	MA_STATE(a, &mt, 0, 10);
	mtree_lock(&mt);
	ASSERT_EQ(mas_preallocate(&a, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(a.store_type, wr_rebalance);
	mas_store_prealloc(&a, nullptr);
	mtree_unlock(&mt);
	EXPECT_EQ(root_leaves(&mt), (Leaves{{18, 9}, {ULONG_MAX, 8}}));
	expect_dense(11, 25, "rebalance with the right sibling");

	// Left leaf down to two ranges: it and its sibling become one leaf,
	// and the root with one child hands over to it.
	build();
	ASSERT_EQ(mtree_store_range(&mt, 0, 13, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&mt), 1u);
	expect_dense(14, 24, "merge into one leaf");

	// The last leaf short: it takes in its left sibling.
	build();
	ASSERT_EQ(mtree_store_range(&mt, 16, 24, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mt_height(&mt), 2u);
	EXPECT_EQ(root_leaves(&mt), (Leaves{{8, 9}, {ULONG_MAX, 8}}));
	expect_dense(0, 15, "rebalance with the left sibling");
}

// Spanning stores: an entry over many whole leaves removes them (freed at
// once outside RCU mode: the fixture checks nothing leaks), a NULL over
// most of a three-level tree lowers it, and in RCU mode the removed nodes
// wait for a grace period.
TEST_F(MtFixture, SpanningStoresRemoveSubtreesAndLowerTheTree)
{
	for (unsigned flags : {0u, (unsigned)(MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU)}) {
		SCOPED_TRACE(flags);
		mtree_destroy(&mt);
		rcu_barrier();
		mt_init_flags(&mt, flags);
		Model m;
		std::mt19937_64 rng(3);
		for (unsigned long i = 0; i < 3000; i++) {
			ASSERT_EQ(mtree_store_range(&mt, i * 4, i * 4 + 1, V(i), GFP_KERNEL), 0);
			m.store(i * 4, i * 4 + 1, V(i));
		}
		ASSERT_GE(mt_height(&mt), 3u);
		long before = hosted_live_allocations();

		MA_STATE(mas, &mt, 401, 9000);
		mtree_lock(&mt);
		ASSERT_EQ(mas_preallocate(&mas, V(1), GFP_KERNEL), 0);
		EXPECT_EQ(mas.store_type, wr_spanning_store);
		mas_store_prealloc(&mas, V(1));
		mtree_unlock(&mt);
		m.store(401, 9000, V(1));
		EXPECT_EQ(mas.index, 401u) << "cursor on the written range";
		EXPECT_EQ(mas.last, 9000u);
		compare(m, rng, "entry over many leaves");
		if (!(flags & MT_FLAGS_USE_RCU))
			EXPECT_LT(hosted_live_allocations(), before - 100) << "removed leaves freed";

		// NULL over all but the first and last entries: the empty range
		// joins its neighbours and the tree falls to one leaf.
		ASSERT_EQ(mtree_store_range(&mt, 2, 11990, nullptr, GFP_KERNEL), 0);
		m.store(2, 11990, nullptr);
		EXPECT_EQ(mt_height(&mt), 1u);
		compare(m, rng, "NULL over most of the tree");
		EXPECT_EQ(mtree_load(&mt, 11996), V(2999));
		rcu_barrier();
	}
}

// In bulk mode the first split of the root leaf fills the left leaf and
// leaves the right one at the minimum for the stores still to come.
TEST_F(MtFixture, BulkSplitFillsTheLeftLeaf)
{
	MA_STATE(mas, &mt, 0, 0);
	mtree_lock(&mt);
	ASSERT_EQ(mas_expected_entries(&mas, 40), 0);
	for (unsigned long i = 0; i < 16; i++) {
		mas_set(&mas, i);
		mas_store(&mas, V(i));
	}
	EXPECT_TRUE(mas.mas_flags & MAS_REBALANCE_PENDING);
	mas_destroy(&mas);
	mtree_unlock(&mt);
	// 17 ranges: 11 to the left, the minimum 6 to the right.
	EXPECT_EQ(root_leaves(&mt), (Leaves{{10, 11}, {ULONG_MAX, 6}}));
	EXPECT_EQ(check_tree(&mt), "");
}

// A bulk fill that ends on a leaf of fewer than five ranges: mas_destroy
// moves the ranges after the middle of the left sibling into it (in RCU
// mode as new copies of both leaves and their parent).
TEST_F(MtFixture, BulkFillEndsByEveningOutTheShortLastLeaf)
{
	for (unsigned flags : {0u, (unsigned)(MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU)}) {
		SCOPED_TRACE(flags);
		mtree_destroy(&mt);
		rcu_barrier();
		mt_init_flags(&mt, flags);
		MA_STATE(mas, &mt, 0, 0);
		mtree_lock(&mt);
		// In RCU mode every store rebuilds its leaf in a new node: the
		// estimate must cover them.
		ASSERT_EQ(mas_expected_entries(&mas, (flags & MT_FLAGS_USE_RCU) ? 200 : 40), 0);
		for (unsigned long i = 0; i < 16; i++) {
			mas_set(&mas, i);
			mas_store(&mas, V(i));
		}
		// 0..10 | 11..15 and the tail; then the last leaf loses 13..15.
		mas_set_range(&mas, 13, 15);
		mas_store(&mas, nullptr);
		EXPECT_EQ(root_leaves(&mt), (Leaves{{10, 11}, {ULONG_MAX, 3}}));
		mas_destroy(&mas);
		mtree_unlock(&mt);
		// 9 and 10 move over: 0..8 | 9..12 and the tail.
		EXPECT_EQ(root_leaves(&mt), (Leaves{{8, 9}, {ULONG_MAX, 5}}));
		Model m;
		for (unsigned long i = 0; i <= 12; i++)
			m.store(i, i, V(i));
		std::mt19937_64 rng(2);
		compare(m, rng, "after the bulk fill");
		rcu_barrier();
	}
}

// One cursor kept across stores: the next store walks on from the cursor's
// slot when that slot starts at or before it, and from the node's first
// slot otherwise. Runs forward (appends, splits into new leaves), then back
// over what is stored, then forward again with gaps, checked against a
// model after each run.
TEST_F(MtFixture, KeptCursorStoresMatchTheModel)
{
	Model m;
	std::mt19937_64 rng(11);
	MA_STATE(mas, &mt, 0, 0);
	auto put = [&](unsigned long a, unsigned long b, unsigned long v) {
		__mas_set_range(&mas, a, b);
		ASSERT_EQ(mas_store_gfp(&mas, V(v), GFP_KERNEL), 0);
		m.store(a, b, V(v));
	};
	mtree_lock(&mt);
	for (unsigned long i = 0; i < 600; i++)
		put(i, i, i + 1);
	for (unsigned long i = 600; i-- > 0;)
		if (i % 3 == 0)
			put(i, i, i + 7);
	for (unsigned long i = 700; i < 3000; i += 1 + rng() % 9)
		put(i, i + rng() % 4, i);
	mtree_unlock(&mt);
	compare(m, rng, "kept cursor");
}
