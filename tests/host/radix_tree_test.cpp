// Radix-tree interface: tree shape on growth and shrinking, tags and their
// summaries, chunked iteration, preloading from the per-CPU reserve, and a
// randomised comparison against std::map with a full invariant check.
//
// The node cache is created once for the whole program, so every node
// passes through the constructor and the RCU free routine. The hosted RCU
// runs deferred frees only at rcu_barrier().
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/gfp.h>
#include <kavro/preempt.h>
#include <kavro/radix-tree.h>
#include <kavro/rcupdate.h>
#include <kavro/smp.h>

namespace {

struct NodeCacheEnvironment : ::testing::Environment {
	void SetUp() override { radix_tree_init(); }
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new NodeCacheEnvironment);

void *P(unsigned long i)
{
	// Distinct, 4-aligned, never dereferenced.
	return (void *)((i + 1) << 4);
}

bool is_node(const void *e)
{
	return radix_tree_is_internal_node(e) && e != RADIX_TREE_RETRY;
}

struct xa_node *to_node(const void *e)
{
	return (struct xa_node *)((unsigned long)e & ~2UL);
}

struct Checker {
	const struct radix_tree_root *root;
	std::map<unsigned long, void *> seen;
	std::set<unsigned long> tagged[RADIX_TREE_MAX_TAGS];
	unsigned nodes = 0;

	// Returns which tags the subtree carries anywhere.
	unsigned walk(const struct xa_node *node, unsigned long base)
	{
		unsigned any = 0, count = 0, values = 0;
		nodes++;
		for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
			void *e = node->slots[i];
			unsigned long index = base + ((unsigned long)i << node->shift);
			unsigned child_tags = 0;
			if (!e)
				continue;
			count++;
			if (xa_is_value(e))
				values++;
			if (node->shift) {
				EXPECT_TRUE(is_node(e)) << "leaf entry above the bottom level";
				struct xa_node *child = to_node(e);
				EXPECT_EQ(child->parent, node);
				EXPECT_EQ(child->offset, i);
				EXPECT_EQ(child->shift + RADIX_TREE_MAP_SHIFT, node->shift);
				child_tags = walk(child, index);
			} else {
				EXPECT_FALSE(radix_tree_is_internal_node(e)) << "internal entry in a leaf";
				seen[index] = e;
				for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
					if (test_bit(i, node->tags[t])) {
						tagged[t].insert(index);
						child_tags |= 1U << t;
					}
			}
			for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
				EXPECT_EQ(test_bit(i, node->tags[t]), !!(child_tags & (1U << t)))
					<< "tag " << t << " of slot " << i << " at shift "
					<< (int)node->shift << " disagrees with what lies below";
			any |= child_tags;
		}
		for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
			for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++)
				if (!node->slots[i])
					EXPECT_FALSE(test_bit(i, node->tags[t])) << "tag on an empty slot";
		EXPECT_EQ(node->count, count) << "count of node at shift " << (int)node->shift;
		EXPECT_EQ(node->nr_values, values);
		EXPECT_GT(count, 0U) << "empty node left in the tree";
		return any;
	}

	void run()
	{
		void *head = root->xa_head;
		unsigned tags = 0;
		if (is_node(head)) {
			struct xa_node *top = to_node(head);
			EXPECT_EQ(top->parent, nullptr);
			tags = walk(top, 0);
			// Shrinking keeps the tree no taller than it must be.
			EXPECT_FALSE(top->count == 1 && top->slots[0] != nullptr)
				<< "a top node with only slot 0 should have been shrunk";
		} else if (head) {
			seen[0] = head;
			for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
				if (radix_tree_tagged(root, t)) {
					tags |= 1U << t;
					tagged[t].insert(0);
				}
			return;
		}
		for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
			EXPECT_EQ(!!radix_tree_tagged(root, t), !!(tags & (1U << t)))
				<< "root summary of tag " << t;
	}
};

struct RadixFixture : ::testing::Test {
	struct radix_tree_root root;
	long live_before = 0;

	void SetUp() override
	{
		INIT_RADIX_TREE(&root, GFP_KERNEL);
		rcu_barrier();
		live_before = hosted_live_allocations();
		hosted_take_log();
	}
	void TearDown() override
	{
		hosted_fail_allocations_after(-1);
		// Empty the tree through the interface itself.
		struct radix_tree_iter iter;
		void **slot;
		radix_tree_for_each_slot(slot, &root, &iter, 0)
			radix_tree_iter_delete(&root, &iter, slot);
		EXPECT_TRUE(radix_tree_empty(&root));
		radix_tree_cpu_dead(smp_processor_id());
		rcu_barrier();
		EXPECT_EQ(hosted_live_allocations(), live_before) << "nodes leaked";
		EXPECT_EQ(preempt_count(), 0);
	}

	Checker check()
	{
		Checker c{&root};
		c.run();
		return c;
	}
	struct xa_node *top() { return is_node(root.xa_head) ? to_node(root.xa_head) : nullptr; }
};

TEST_F(RadixFixture, IndexZeroLivesInTheHeadWithoutANode)
{
	ASSERT_EQ(radix_tree_insert(&root, 0, P(0)), 0);
	EXPECT_EQ(root.xa_head, P(0));
	EXPECT_EQ(radix_tree_insert(&root, 0, P(1)), -EEXIST);
	EXPECT_EQ(radix_tree_lookup(&root, 0), P(0));
	EXPECT_EQ(radix_tree_lookup(&root, 1), nullptr);
	EXPECT_EQ(*radix_tree_lookup_slot(&root, 0), P(0));
	EXPECT_EQ(radix_tree_lookup_slot(&root, 5), nullptr);
}

TEST_F(RadixFixture, GrowingToIndex64BuildsTwoLeavesUnderATopNode)
{
	ASSERT_EQ(radix_tree_insert(&root, 0, P(0)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 64, P(64)), 0);
	struct xa_node *t = top();
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->shift, 6);
	EXPECT_EQ(t->count, 2);
	ASSERT_TRUE(is_node(t->slots[0]));
	ASSERT_TRUE(is_node(t->slots[1]));
	EXPECT_EQ(to_node(t->slots[0])->slots[0], P(0));
	EXPECT_EQ(to_node(t->slots[1])->slots[0], P(64));
	check();
}

TEST_F(RadixFixture, DeletingShrinksAndLeavesARetryEntryForReaders)
{
	ASSERT_EQ(radix_tree_insert(&root, 0, P(0)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 64, P(64)), 0);
	struct xa_node *leaf0 = to_node(top()->slots[0]);

	EXPECT_EQ(radix_tree_delete(&root, 64), P(64));
	EXPECT_EQ(root.xa_head, P(0)) << "two shrinks should bring index 0 to the head";
	// Not yet past a grace period: a reader still inside sees the retry.
	EXPECT_EQ(leaf0->slots[0], RADIX_TREE_RETRY);
	EXPECT_EQ(radix_tree_lookup(&root, 0), P(0));

	EXPECT_EQ(radix_tree_delete(&root, 0), P(0));
	EXPECT_TRUE(radix_tree_empty(&root));
	EXPECT_EQ(radix_tree_delete(&root, 0), nullptr);
}

TEST_F(RadixFixture, DeleteItemOnlyRemovesTheGivenItem)
{
	ASSERT_EQ(radix_tree_insert(&root, 300, P(300)), 0);
	EXPECT_EQ(radix_tree_delete_item(&root, 300, P(1)), nullptr);
	EXPECT_EQ(radix_tree_lookup(&root, 300), P(300));
	EXPECT_EQ(radix_tree_delete_item(&root, 300, P(300)), P(300));
	EXPECT_EQ(radix_tree_delete_item(&root, 1UL << 40, nullptr), nullptr);
}

TEST_F(RadixFixture, TagsFollowItemsAndSummariseAtTheRoot)
{
	for (unsigned long i : {0UL, 5UL, 64UL, 4096UL, 1UL << 20})
		ASSERT_EQ(radix_tree_insert(&root, i, P(i)), 0);
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_set(&root, 4096, 1), P(4096));
	EXPECT_EQ(radix_tree_tag_set(&root, 5, 1), P(5));
	EXPECT_TRUE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_get(&root, 4096, 1), 1);
	EXPECT_EQ(radix_tree_tag_get(&root, 64, 1), 0);
	EXPECT_EQ(radix_tree_tag_get(&root, 4096, 2), 0);
	EXPECT_EQ(radix_tree_tag_get(&root, ULONG_MAX, 1), 0);
	check();

	void *found[8];
	ASSERT_EQ(radix_tree_gang_lookup_tag(&root, found, 0, 8, 1), 2U);
	EXPECT_EQ(found[0], P(5));
	EXPECT_EQ(found[1], P(4096));
	void **slots[8];
	ASSERT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 6, 8, 1), 1U);
	EXPECT_EQ(*slots[0], P(4096));

	EXPECT_EQ(radix_tree_tag_clear(&root, 4096, 1), P(4096));
	EXPECT_EQ(radix_tree_tag_clear(&root, 77, 1), nullptr) << "clearing at an empty index";
	EXPECT_TRUE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_delete(&root, 5), P(5));
	EXPECT_FALSE(radix_tree_tagged(&root, 1)) << "deleting the last tagged item clears the summary";
	check();
}

TEST_F(RadixFixture, TaggingAnAbsentItemWarnsAndChangesNothing)
{
	ASSERT_EQ(radix_tree_insert(&root, 70, P(70)), 0);
	EXPECT_EQ(radix_tree_tag_set(&root, 71, 0), nullptr);
	EXPECT_EQ(radix_tree_tag_set(&root, 1UL << 30, 0), nullptr);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
	EXPECT_FALSE(radix_tree_tagged(&root, 0));
	check();
}

TEST_F(RadixFixture, HeadItemCarriesTheRootTagsThroughGrowth)
{
	ASSERT_EQ(radix_tree_insert(&root, 0, P(0)), 0);
	radix_tree_tag_set(&root, 0, 2);
	ASSERT_EQ(radix_tree_insert(&root, 1000, P(1000)), 0);
	EXPECT_EQ(radix_tree_tag_get(&root, 0, 2), 1);
	EXPECT_EQ(radix_tree_tag_get(&root, 1000, 2), 0);
	check();
	EXPECT_EQ(radix_tree_delete(&root, 1000), P(1000));
	EXPECT_EQ(root.xa_head, P(0));
	EXPECT_TRUE(radix_tree_tagged(&root, 2));
	EXPECT_EQ(radix_tree_tag_get(&root, 0, 2), 1);
}

TEST_F(RadixFixture, ChunkIterationEdges)
{
	struct radix_tree_iter iter = {};
	iter.index = 5;
	iter.next_index = 0;
	ASSERT_EQ(radix_tree_insert(&root, 0, P(0)), 0);
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr) << "a wrapped iteration ends";

	void *results[1];
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 0), 0U);

	// The head item is a chunk of one.
	radix_tree_iter_init(&iter, 0);
	void **slot = radix_tree_next_chunk(&root, &iter, 0);
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(*slot, P(0));
	EXPECT_EQ(iter.index, 0UL);
	EXPECT_EQ(iter.next_index, 1UL);
	EXPECT_EQ(iter.node, nullptr);

	ASSERT_EQ(radix_tree_insert(&root, ULONG_MAX, P(1)), 0);
	std::vector<unsigned long> seen;
	radix_tree_for_each_slot(slot, &root, &iter, 1) seen.push_back(iter.index);
	EXPECT_EQ(seen, std::vector<unsigned long>{ULONG_MAX}) << "iteration reaches and stops at ULONG_MAX";
	EXPECT_EQ(radix_tree_delete(&root, ULONG_MAX), P(1));
}

TEST_F(RadixFixture, ContiguousIterationStopsAtTheFirstHole)
{
	for (unsigned long i = 10; i < 140; i++)
		if (i != 100)
			ASSERT_EQ(radix_tree_insert(&root, i, P(i)), 0);
	struct radix_tree_iter iter;
	void **slot;
	std::vector<unsigned long> seen;
	radix_tree_for_each_contig(slot, &root, &iter, 60) seen.push_back(iter.index);
	ASSERT_EQ(seen.size(), 40U);
	EXPECT_EQ(seen.front(), 60UL);
	EXPECT_EQ(seen.back(), 99UL);

	seen.clear();
	radix_tree_for_each_contig(slot, &root, &iter, 5) seen.push_back(iter.index);
	EXPECT_TRUE(seen.empty()) << "a hole at the start ends the walk at once";
}

TEST_F(RadixFixture, IteratorDeleteAndResumeKeepTheWalkCorrect)
{
	for (unsigned long i = 0; i < 1000; i += 3)
		ASSERT_EQ(radix_tree_insert(&root, i, P(i)), 0);
	struct radix_tree_iter iter;
	void **slot;
	unsigned long visited = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		EXPECT_EQ(*slot, P(iter.index));
		visited++;
		if (iter.index % 2 == 0)
			radix_tree_iter_delete(&root, &iter, slot);
		if (iter.index % 7 == 0)
			slot = radix_tree_iter_resume(slot, &iter);
	}
	EXPECT_EQ(visited, 334UL);
	Checker c = check();
	EXPECT_EQ(c.seen.size(), 167U);
	for (auto &kv : c.seen)
		EXPECT_EQ(kv.first % 2, 1UL);
}

TEST_F(RadixFixture, ReplacingAdjustsCountsAndFreesEmptyNodes)
{
	ASSERT_EQ(radix_tree_insert(&root, 200, P(200)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 201, P(201)), 0);
	struct xa_node *node;
	void **slot;
	ASSERT_EQ(__radix_tree_lookup(&root, 200, &node, &slot), P(200));
	__radix_tree_replace(&root, node, slot, xa_mk_value(7));
	EXPECT_EQ(node->nr_values, 1);
	EXPECT_EQ(radix_tree_lookup(&root, 200), xa_mk_value(7));
	check();
	radix_tree_replace_slot(&root, slot, xa_mk_value(8));
	EXPECT_EQ(radix_tree_lookup(&root, 200), xa_mk_value(8));
	__radix_tree_replace(&root, node, slot, nullptr);
	ASSERT_EQ(__radix_tree_lookup(&root, 201, &node, &slot), P(201));
	__radix_tree_replace(&root, node, slot, nullptr);
	EXPECT_TRUE(radix_tree_empty(&root));
}

TEST_F(RadixFixture, PreloadedInsertionSucceedsWithoutTheAllocator)
{
	INIT_RADIX_TREE(&root, GFP_ATOMIC);
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(preempt_count(), 1) << "a successful preload returns with preemption off";
	hosted_fail_allocations_after(0);
	// A full path plus a full extension: the worst case one insert needs.
	EXPECT_EQ(radix_tree_insert(&root, 1, P(1)), 0);
	EXPECT_EQ(radix_tree_insert(&root, ULONG_MAX, P(2)), 0);
	hosted_fail_allocations_after(-1);
	radix_tree_preload_end();
	check();

	hosted_fail_allocations_after(3);
	EXPECT_EQ(__radix_tree_preload(GFP_KERNEL, 50), -ENOMEM);
	EXPECT_EQ(preempt_count(), 0) << "a failed preload returns with preemption on";
	hosted_fail_allocations_after(-1);

	EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC), 0);
	EXPECT_EQ(preempt_count(), 1);
	radix_tree_preload_end();
}

TEST_F(RadixFixture, FailedInsertionLeavesNoEmptyNodes)
{
	ASSERT_EQ(radix_tree_insert(&root, 3, P(3)), 0);
	for (long budget = 0; budget < 4; budget++) {
		hosted_fail_allocations_after(budget);
		int err = radix_tree_insert(&root, 1UL << 40, P(9));
		hosted_fail_allocations_after(-1);
		if (err == 0) {
			EXPECT_EQ(radix_tree_delete(&root, 1UL << 40), P(9));
			continue;
		}
		EXPECT_EQ(err, -ENOMEM);
		Checker c = check();
		EXPECT_EQ(c.seen.size(), 1U);
		EXPECT_EQ(radix_tree_lookup(&root, 3), P(3));
	}
	EXPECT_EQ(radix_tree_delete(&root, 3), P(3));
	EXPECT_TRUE(radix_tree_empty(&root));
}

TEST_F(RadixFixture, RandomisedAgainstAMap)
{
	std::mt19937_64 rng(1234);
	std::map<unsigned long, void *> model;
	std::set<unsigned long> tags[RADIX_TREE_MAX_TAGS];
	auto pick_index = [&]() -> unsigned long {
		switch (rng() % 4) {
		case 0: return rng() % 64;
		case 1: return rng() % 5000;
		case 2: return rng() % (1UL << 24);
		default: return rng();
		}
	};
	auto pick_existing = [&]() -> unsigned long {
		if (model.empty())
			return pick_index();
		auto it = model.lower_bound(pick_index());
		return it == model.end() ? model.begin()->first : it->first;
	};

	for (int step = 0; step < 20000; step++) {
		unsigned op = rng() % 10;
		if (op < 4) {
			unsigned long i = pick_index();
			void *item = (rng() & 1) ? P(i) : xa_mk_value(i & 0xffff);
			int err = radix_tree_insert(&root, i, item);
			if (model.count(i)) {
				ASSERT_EQ(err, -EEXIST);
			} else {
				ASSERT_EQ(err, 0);
				model[i] = item;
			}
		} else if (op < 6) {
			unsigned long i = pick_existing();
			void *old = radix_tree_delete(&root, i);
			auto it = model.find(i);
			ASSERT_EQ(old, it == model.end() ? nullptr : it->second);
			if (it != model.end())
				model.erase(it);
			for (auto &t : tags)
				t.erase(i);
		} else if (op < 8) {
			unsigned long i = pick_existing();
			unsigned t = rng() % RADIX_TREE_MAX_TAGS;
			if (!model.count(i))
				continue;
			if (rng() & 1) {
				ASSERT_EQ(radix_tree_tag_set(&root, i, t), model[i]);
				tags[t].insert(i);
			} else {
				ASSERT_EQ(radix_tree_tag_clear(&root, i, t), model[i]);
				tags[t].erase(i);
			}
		} else {
			unsigned long start = pick_index();
			void *got[16];
			unsigned n = radix_tree_gang_lookup(&root, got, start, 16);
			auto it = model.lower_bound(start);
			unsigned k = 0;
			for (; it != model.end() && k < 16; ++it, ++k)
				ASSERT_EQ(got[k], it->second) << "gang lookup from " << start;
			ASSERT_EQ(n, k);
			unsigned t = rng() % RADIX_TREE_MAX_TAGS;
			n = radix_tree_gang_lookup_tag(&root, got, start, 16, t);
			auto ti = tags[t].lower_bound(start);
			for (k = 0; ti != tags[t].end() && k < 16; ++ti, ++k)
				ASSERT_EQ(got[k], model[*ti]) << "tagged gang lookup from " << start;
			ASSERT_EQ(n, k);
		}
		if (step % 500 == 0) {
			Checker c = check();
			ASSERT_EQ(c.seen, model);
			for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
				ASSERT_EQ(c.tagged[t], tags[t]) << "tag " << t;
			for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
				for (int probe = 0; probe < 20; probe++) {
					unsigned long i = pick_existing();
					ASSERT_EQ(radix_tree_tag_get(&root, i, t), (int)tags[t].count(i));
				}
			rcu_barrier();
		}
	}
}

TEST_F(RadixFixture, ReadersUnderRcuSeeOnlyStoredItems)
{
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0};
	std::vector<std::thread> readers;
	for (int r = 0; r < 3; r++)
		readers.emplace_back([&, r] {
			std::mt19937 rng(r);
			while (!stop.load()) {
				rcu_read_lock();
				unsigned long i = rng() % 300;
				void *e = radix_tree_lookup(&root, i);
				if (e && e != P(i))
					bad++;
				void *got[8];
				unsigned n = radix_tree_gang_lookup(&root, got, i, 8);
				for (unsigned k = 0; k < n; k++)
					if (radix_tree_is_internal_node(got[k]))
						bad++;
				rcu_read_unlock();
			}
		});
	std::mt19937 rng(99);
	for (int step = 0; step < 20000; step++) {
		unsigned long i = rng() % 300;
		if (radix_tree_lookup(&root, i))
			radix_tree_delete(&root, i);
		else
			ASSERT_EQ(radix_tree_insert(&root, i, P(i)), 0);
	}
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	check();
}

} // namespace
