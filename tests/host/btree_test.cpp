// B+tree: shape on growth and removal, ordering of multi-word keys, the
// previous-key search, visitors, merging, allocation failure, and random
// operation sequences for each geometry against std::map with a full
// structural check after each batch.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include "kavro_host.h"

#include <kavro/btree.h>
#include <kavro/gfp.h>

// The pool as the tree uses it: a plain pass-through to the element
// allocator (the B+tree reserves no elements), kept here so that this
// test does not need the page allocator behind the kernel's pools.
extern "C" {
mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				      void *pool_data, gfp_t gfp_mask, int node_id)
{
	auto *pool = new mempool_t{};
	pool->min_nr = min_nr;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	pool->pool_data = pool_data;
	return pool;
}

void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask)
{
	return pool->alloc(gfp_mask, pool->pool_data);
}

void mempool_free(void *element, mempool_t *pool)
{
	if (element)
		pool->free(element, pool->pool_data);
}

void mempool_destroy(mempool_t *pool)
{
	delete pool;
}
}

namespace {

struct CacheEnvironment : ::testing::Environment {
	void SetUp() override { ASSERT_EQ(btree_module_init(), 0); }
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new CacheEnvironment);

using Key = std::vector<unsigned long>;

void *V(unsigned long i)
{
	return (void *)((i << 4) | 8);
}

struct Shape {
	struct btree_geo *geo;
	std::map<Key, void *> pairs;
	int depth_of_leaves = -1;
	unsigned nodes = 0;

	Key key_at(unsigned long *node, int i)
	{
		return Key(node + i * geo->keylen, node + (i + 1) * geo->keylen);
	}
	void *val_at(unsigned long *node, int i) { return (void *)node[geo->no_longs + i]; }

	// Walks a subtree whose keys must be >= low; returns its smallest key.
	Key walk(unsigned long *node, int height, int depth)
	{
		nodes++;
		int fill = 0;
		while (fill < geo->no_pairs && val_at(node, fill))
			fill++;
		EXPECT_GT(fill, 0) << "empty node at depth " << depth;
		for (int i = fill; i < geo->no_pairs; i++) {
			EXPECT_EQ(val_at(node, i), nullptr) << "used pair after an unused one";
			EXPECT_EQ(key_at(node, i), Key(geo->keylen, 0)) << "unused pair not cleared";
		}
		for (int i = 1; i < fill; i++)
			EXPECT_GT(key_at(node, i - 1), key_at(node, i)) << "pairs out of order";
		Key smallest;
		for (int i = 0; i < fill; i++) {
			if (height > 1) {
				Key sub = walk((unsigned long *)val_at(node, i), height - 1, depth + 1);
				EXPECT_LE(key_at(node, i), sub) << "inner key above its subtree";
				if (i > 0)
					EXPECT_LT(sub, key_at(node, i - 1)) << "subtree reaches its neighbour";
				smallest = key_at(node, i);
			} else {
				EXPECT_TRUE(pairs.emplace(key_at(node, i), val_at(node, i)).second);
				smallest = key_at(node, i);
			}
		}
		if (height == 1) {
			if (depth_of_leaves < 0)
				depth_of_leaves = depth;
			EXPECT_EQ(depth, depth_of_leaves) << "leaves at different depths";
		}
		return smallest;
	}

	static Shape of(struct btree_head *head, struct btree_geo *geo)
	{
		Shape s{geo};
		if (head->height == 0)
			EXPECT_EQ(head->node, nullptr);
		else
			s.walk(head->node, head->height, 1);
		return s;
	}
};

struct BtreeFixture : ::testing::Test {
	struct btree_head head;
	// The layout of a node depends on the geometry: tear down with the
	// one the test used.
	struct btree_geo *geo = &btree_geo64;
	long live_before = 0;
	void SetUp() override
	{
		live_before = hosted_live_allocations();
		ASSERT_EQ(btree_init(&head), 0);
		hosted_take_log();
	}
	void TearDown() override
	{
		hosted_fail_allocations_after(-1);
		btree_grim_visitor(&head, geo, 0, nullptr, nullptr);
		EXPECT_EQ(head.height, 0);
		btree_destroy(&head);
		EXPECT_EQ(hosted_live_allocations(), live_before) << "nodes leaked";
	}
};

TEST_F(BtreeFixture, GeometriesFillOneNode)
{
	EXPECT_EQ(btree_geo32.no_pairs, 8);
	EXPECT_EQ(btree_geo64.no_pairs, 8);
	EXPECT_EQ(btree_geo64.no_longs, 8);
	EXPECT_EQ(btree_geo128.keylen, 2);
	EXPECT_EQ(btree_geo128.no_pairs, 5);
	EXPECT_EQ(btree_geo128.no_longs, 10);
}

TEST_F(BtreeFixture, NinthKeySplitsTheLeafUnderANewRoot)
{
	for (u64 k = 1; k <= 8; k++)
		ASSERT_EQ(btree_insert64(&head, k, V(k), GFP_KERNEL), 0);
	EXPECT_EQ(head.height, 1);
	ASSERT_EQ(btree_insert64(&head, 9, V(9), GFP_KERNEL), 0);
	EXPECT_EQ(head.height, 2);
	Shape s = Shape::of(&head, &btree_geo64);
	EXPECT_EQ(s.nodes, 3U);
	EXPECT_EQ(s.pairs.size(), 9U);
	for (u64 k = 1; k <= 9; k++)
		EXPECT_EQ(btree_lookup64(&head, k), V(k));
	EXPECT_EQ(btree_lookup64(&head, 0), nullptr);
	EXPECT_EQ(btree_lookup64(&head, 10), nullptr);
}

TEST_F(BtreeFixture, EmptyTreeAnswersNothing)
{
	u64 k = 5;
	EXPECT_EQ(btree_last64(&head, &k), nullptr);
	EXPECT_EQ(btree_get_prev64(&head, &k), nullptr);
	EXPECT_EQ(btree_lookup64(&head, 5), nullptr);
	EXPECT_EQ(btree_remove64(&head, 5), nullptr);
	EXPECT_EQ(btree_update64(&head, 5, V(1)), -ENOENT);
	EXPECT_EQ(btree_visitor(&head, &btree_geo64, 0, visitor64, nullptr), 0U);
}

TEST_F(BtreeFixture, PreviousKeySearch)
{
	for (u64 k : {10, 20, 30, 40, 50, 60, 70, 80, 90, 100})
		ASSERT_EQ(btree_insert64(&head, k, V(k), GFP_KERNEL), 0);
	struct {
		u64 from;
		u64 want; // 0: none
	} cases[] = {{0, 0}, {5, 0}, {10, 0}, {11, 10}, {55, 50}, {91, 90}, {1000, 100}, {~0ULL, 100}};
	for (auto &c : cases) {
		u64 k = c.from;
		void *v = btree_get_prev64(&head, &k);
		if (c.want == 0) {
			EXPECT_EQ(v, nullptr) << "below " << c.from;
			EXPECT_EQ(k, c.from) << "the key is only updated on success";
		} else {
			EXPECT_EQ(v, V(c.want)) << "below " << c.from;
			EXPECT_EQ(k, c.want);
		}
	}
	u64 last;
	EXPECT_EQ(btree_last64(&head, &last), V(100));
	EXPECT_EQ(last, 100U);
}

TEST_F(BtreeFixture, WideKeysOrderByTheFirstWord)
{
	geo = &btree_geo128;
	ASSERT_EQ(btree_insert128(&head, 0, ~0ULL, V(1), GFP_KERNEL), 0);
	ASSERT_EQ(btree_insert128(&head, 1, 0, V(2), GFP_KERNEL), 0);
	u64 k1, k2;
	EXPECT_EQ(btree_last128(&head, &k1, &k2), V(2));
	EXPECT_EQ(k1, 1U);
	EXPECT_EQ(k2, 0U);
	EXPECT_EQ(btree_get_prev128(&head, &k1, &k2), V(1)) << "the borrow crosses into word 0";
	EXPECT_EQ(k1, 0U);
	EXPECT_EQ(k2, ~0ULL);
	EXPECT_EQ(btree_lookup128(&head, 1, 0), V(2));
	EXPECT_EQ(btree_lookup128(&head, 0, 0), nullptr);
}

TEST_F(BtreeFixture, RemovingEveryKeyEmptiesTheTree)
{
	for (u64 k = 0; k < 200; k++)
		ASSERT_EQ(btree_insert64(&head, k * 7 % 200, V(k), GFP_KERNEL), 0);
	EXPECT_GT(head.height, 2);
	for (u64 k = 0; k < 200; k++) {
		ASSERT_NE(btree_remove64(&head, k), nullptr);
		if (k % 20 == 0)
			EXPECT_EQ(Shape::of(&head, &btree_geo64).pairs.size(), 199 - k);
	}
	EXPECT_EQ(head.height, 0);
	EXPECT_EQ(head.node, nullptr);
}

TEST_F(BtreeFixture, AbsentZeroKeyIsNotConfusedWithAnUnusedPair)
{
	// Unused pairs read as key 0 with no value.
	ASSERT_EQ(btree_insert64(&head, 5, V(5), GFP_KERNEL), 0);
	ASSERT_EQ(btree_insert64(&head, 6, V(6), GFP_KERNEL), 0);
	EXPECT_EQ(btree_remove64(&head, 0), nullptr);
	EXPECT_EQ(btree_update64(&head, 0, V(9)), -ENOENT);
	Shape s = Shape::of(&head, &btree_geo64);
	EXPECT_EQ(s.pairs.size(), 2U);
	EXPECT_EQ(btree_lookup64(&head, 5), V(5));
	EXPECT_EQ(btree_lookup64(&head, 0), nullptr);
	ASSERT_EQ(btree_insert64(&head, 0, V(0), GFP_KERNEL), 0);
	EXPECT_EQ(btree_lookup64(&head, 0), V(0));
	EXPECT_EQ(btree_remove64(&head, 0), V(0));
}

TEST_F(BtreeFixture, CallerErrorsAreRefused)
{
	ASSERT_EQ(btree_insert64(&head, 5, V(5), GFP_KERNEL), 0);
	EXPECT_EQ(btree_insert64(&head, 5, V(6), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(btree_insert64(&head, 7, nullptr, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(btree_merge(&head, &head, &btree_geo64, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(btree_lookup64(&head, 5), V(5));
	EXPECT_EQ(Shape::of(&head, &btree_geo64).pairs.size(), 1U);
}

std::vector<std::pair<u64, size_t>> visited;
void record64(void *elem, unsigned long opaque, u64 key, size_t index)
{
	EXPECT_EQ(opaque, 42UL);
	EXPECT_EQ(elem, V(key));
	visited.emplace_back(key, index);
}

TEST_F(BtreeFixture, VisitorsWalkInDescendingOrder)
{
	for (u64 k = 0; k < 50; k++)
		ASSERT_EQ(btree_insert64(&head, k * 3, V(k * 3), GFP_KERNEL), 0);
	EXPECT_EQ(btree_visitor(&head, &btree_geo64, 42, visitor64, nullptr), 50U) << "counting only";
	visited.clear();
	EXPECT_EQ(btree_visitor(&head, &btree_geo64, 42, visitor64, (void *)record64), 50U);
	ASSERT_EQ(visited.size(), 50U);
	for (size_t i = 0; i < 50; i++) {
		EXPECT_EQ(visited[i].first, (49 - i) * 3);
		EXPECT_EQ(visited[i].second, i);
	}
	visited.clear();
	EXPECT_EQ(btree_grim_visitor(&head, &btree_geo64, 42, visitor64, (void *)record64), 50U);
	EXPECT_EQ(visited.size(), 50U);
	EXPECT_EQ(head.node, nullptr);
}

TEST_F(BtreeFixture, MergeMovesEveryPair)
{
	struct btree_head other;
	ASSERT_EQ(btree_init(&other), 0);
	for (u64 k = 0; k < 60; k++)
		ASSERT_EQ(btree_insert64(k % 2 ? &head : &other, k, V(k), GFP_KERNEL), 0);
	ASSERT_EQ(btree_merge(&head, &other, &btree_geo64, GFP_KERNEL), 0);
	EXPECT_EQ(other.node, nullptr);
	Shape s = Shape::of(&head, &btree_geo64);
	EXPECT_EQ(s.pairs.size(), 60U);
	for (u64 k = 0; k < 60; k++)
		EXPECT_EQ(btree_lookup64(&head, k), V(k));

	// Into an empty tree the victim's nodes simply move over.
	struct btree_head empty;
	ASSERT_EQ(btree_init(&empty), 0);
	ASSERT_EQ(btree_merge(&empty, &head, &btree_geo64, GFP_KERNEL), 0);
	EXPECT_EQ(head.height, 0);
	EXPECT_EQ(Shape::of(&empty, &btree_geo64).pairs.size(), 60U);
	btree_grim_visitor(&empty, &btree_geo64, 0, nullptr, nullptr);
	btree_destroy(&empty);
	btree_destroy(&other);
}

TEST_F(BtreeFixture, FailedInsertLeavesEveryPairInPlace)
{
	// 64 keys: full leaves, so a new key forces splits up the tree.
	for (u64 k = 0; k < 64; k++)
		ASSERT_EQ(btree_insert64(&head, k * 2, V(k * 2), GFP_KERNEL), 0);
	size_t expected = 64;
	int failures = 0;
	for (long budget = 0; budget < 4; budget++) {
		hosted_fail_allocations_after(budget);
		for (u64 j = 0; j < 40; j++) {
			u64 key = 1000 + (u64)budget * 100 + j;
			int err = btree_insert64(&head, key, V(key), GFP_KERNEL);
			if (err) {
				EXPECT_EQ(err, -ENOMEM);
				EXPECT_EQ(btree_lookup64(&head, key), nullptr);
				failures++;
				break;
			}
			expected++;
		}
		hosted_fail_allocations_after(-1);
		EXPECT_EQ(Shape::of(&head, &btree_geo64).pairs.size(), expected);
		for (u64 k = 0; k < 64; k++)
			ASSERT_EQ(btree_lookup64(&head, k * 2), V(k * 2));
	}
	EXPECT_EQ(failures, 4);
}

class BtreeRandom : public BtreeFixture, public ::testing::WithParamInterface<int> {};

TEST_P(BtreeRandom, MatchesAMap)
{
	geo = GetParam() == 32 ? &btree_geo32
			       : GetParam() == 64 ? &btree_geo64
						  : &btree_geo128;
	std::mt19937_64 rng(GetParam());
	std::map<Key, void *> model;
	unsigned long range = 600;
	auto random_key = [&]() {
		Key k(geo->keylen);
		for (auto &w : k)
			w = rng() % 3 == 0 ? rng() % 4 : rng() % range;
		if (GetParam() == 32)
			k[0] &= 0xffffffffUL;
		return k;
	};

	for (int step = 0; step < 12000; step++) {
		Key k = random_key();
		Key probe = k;
		unsigned op = rng() % 10;
		if (op < 5) {
			void *v = V(step + 1);
			bool fail = rng() % 20 == 0;
			if (fail)
				hosted_fail_allocations_after(0);
			int err = btree_insert(&head, geo, probe.data(), v, GFP_KERNEL);
			hosted_fail_allocations_after(-1);
			if (model.count(k)) {
				ASSERT_EQ(err, -EEXIST);
			} else if (err) {
				ASSERT_TRUE(fail);
				ASSERT_EQ(err, -ENOMEM);
			} else {
				model[k] = v;
			}
		} else if (op < 8) {
			if (!model.empty() && rng() % 2)
				probe = k = std::next(model.begin(), rng() % model.size())->first;
			void *got = btree_remove(&head, geo, probe.data());
			auto it = model.find(k);
			ASSERT_EQ(got, it == model.end() ? nullptr : it->second);
			if (it != model.end())
				model.erase(it);
		} else if (op < 9) {
			auto it = model.find(k);
			ASSERT_EQ(btree_lookup(&head, geo, probe.data()), it == model.end() ? nullptr : it->second);
			int err = btree_update(&head, geo, probe.data(), V(step + 7));
			if (it == model.end()) {
				ASSERT_EQ(err, -ENOENT);
			} else {
				ASSERT_EQ(err, 0);
				it->second = V(step + 7);
			}
		} else {
			void *got = btree_get_prev(&head, geo, probe.data());
			auto it = model.lower_bound(k);
			bool zero = k == Key(geo->keylen, 0);
			if (zero || it == model.begin()) {
				ASSERT_EQ(got, nullptr);
			} else {
				--it;
				ASSERT_EQ(got, it->second);
				ASSERT_EQ(probe, it->first);
			}
			Key last(geo->keylen);
			got = btree_last(&head, geo, last.data());
			if (model.empty()) {
				ASSERT_EQ(got, nullptr);
			} else {
				ASSERT_EQ(got, model.rbegin()->second);
				ASSERT_EQ(last, model.rbegin()->first);
			}
		}
		if (step % 400 == 0) {
			Shape s = Shape::of(&head, geo);
			ASSERT_EQ(s.pairs, model) << "after step " << step;
		}
	}
	ASSERT_EQ(btree_visitor(&head, geo, 0, visitorl, nullptr), model.size());
	while (!model.empty()) {
		Key k = model.begin()->first;
		ASSERT_EQ(btree_remove(&head, geo, k.data()), model.begin()->second);
		model.erase(model.begin());
	}
	EXPECT_EQ(head.height, 0);
}

INSTANTIATE_TEST_SUITE_P(Geometries, BtreeRandom, ::testing::Values(32, 64, 128));

} // namespace
