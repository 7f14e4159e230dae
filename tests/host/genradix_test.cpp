// Generic radix trees: growth by depth, object placement within leaves,
// skipping of unallocated ranges in both walking directions, and
// concurrent allocators agreeing on every object.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/generic-radix-tree.h>
#include <kavro/slab.h>

namespace {

unsigned int depth_of(const struct __genradix *t)
{
	return (unsigned int)((unsigned long)t->root & GENRADIX_DEPTH_MASK);
}

struct genradix_node *top_of(const struct __genradix *t)
{
	return (struct genradix_node *)((unsigned long)t->root & ~GENRADIX_DEPTH_MASK);
}

struct Obj24 {
	u64 a, b, c;
};
static_assert(sizeof(Obj24) == 24);

class Genradix : public ::testing::Test {
protected:
	void SetUp() override { live_at_start = hosted_live_allocations(); }
	void TearDown() override
	{
		EXPECT_EQ(hosted_live_allocations(), live_at_start) << "nodes leaked";
	}
	long live_at_start;
};

TEST_F(Genradix, tree_grows_upward_keeping_old_nodes)
{
	struct __genradix t = {nullptr};
	EXPECT_EQ(__genradix_ptr(&t, 0), nullptr) << "empty tree";

	u8 *first = (u8 *)__genradix_ptr_alloc(&t, 0, nullptr, GFP_KERNEL);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(depth_of(&t), 0u) << "offset 0 needs a single leaf";
	EXPECT_EQ(first, top_of(&t)->data);
	*first = 0xab;
	EXPECT_EQ(__genradix_ptr(&t, 511), first + 511);
	EXPECT_EQ(__genradix_ptr(&t, 512), nullptr) << "beyond a depth-0 tree";

	u8 *second = (u8 *)__genradix_ptr_alloc(&t, 512, nullptr, GFP_KERNEL);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(depth_of(&t), 1u);
	EXPECT_EQ(top_of(&t)->children[0]->data, first) << "the old leaf becomes child 0";
	EXPECT_EQ(*(u8 *)__genradix_ptr(&t, 0), 0xab) << "objects never move";
	EXPECT_EQ(*second, 0) << "fresh objects read as zero";

	ASSERT_NE(__genradix_ptr_alloc(&t, 1 << 15, nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(depth_of(&t), 2u) << "32 KiB is beyond a depth-1 tree";
	EXPECT_EQ(__genradix_ptr(&t, 0), first);
	EXPECT_EQ(__genradix_ptr(&t, 1024), nullptr) << "leaf 2 was never allocated";

	// The largest offsets need the deepest tree.
	u8 *top = (u8 *)__genradix_ptr_alloc(&t, SIZE_MAX, nullptr, GFP_KERNEL);
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(depth_of(&t), (unsigned)GENRADIX_MAX_DEPTH);
	EXPECT_EQ(__genradix_ptr(&t, SIZE_MAX), top);
	EXPECT_EQ(__genradix_ptr(&t, SIZE_MAX - 511), top - 511);
	EXPECT_EQ(__genradix_ptr(&t, 512), second);

	__genradix_free(&t);
	EXPECT_EQ(t.root, nullptr);
	EXPECT_EQ(__genradix_ptr(&t, 0), nullptr);
}

TEST_F(Genradix, objects_never_straddle_a_leaf)
{
	GENRADIX(Obj24) r;
	genradix_init(&r);
	EXPECT_EQ(__genradix_objs_per_page(&r), 21u);
	EXPECT_EQ(__genradix_idx_to_offset(&r, 20), 480u);
	EXPECT_EQ(__genradix_idx_to_offset(&r, 21), 512u);
	EXPECT_EQ(__genradix_idx_to_offset(&r, 43), 1024u + 24u);

	for (u64 i = 0; i < 100; i++) {
		Obj24 *o = genradix_ptr_alloc(&r, i, GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		o->a = i;
	}
	for (u64 i = 0; i < 100; i++)
		EXPECT_EQ(genradix_ptr(&r, i)->a, i);
	EXPECT_EQ((u8 *)genradix_ptr(&r, 21), (u8 *)__genradix_ptr(&r.tree, 512))
		<< "object 21 starts the second leaf";
	EXPECT_EQ((u8 *)genradix_ptr(&r, 20), (u8 *)__genradix_ptr(&r.tree, 480));
	genradix_free(&r);
}

TEST_F(Genradix, forward_walk_skips_missing_leaves)
{
	GENRADIX(Obj24) r;
	genradix_init(&r);
	// Objects only in leaf 0 (index 3) and leaf 5 (index 5 * 21 + 2).
	genradix_ptr_alloc(&r, 3, GFP_KERNEL)->a = 3;
	genradix_ptr_alloc(&r, 107, GFP_KERNEL)->a = 107;

	struct genradix_iter iter = genradix_iter_init(&r, 0);
	Obj24 *o;
	std::vector<size_t> leaf_starts;
	size_t last_pos = 0;
	bool saw_3 = false, saw_107 = false;
	genradix_for_each(&r, iter, o) {
		if (iter.pos % 21 == 0)
			leaf_starts.push_back(iter.pos);
		EXPECT_EQ(iter.offset, __genradix_idx_to_offset(&r, iter.pos));
		saw_3 |= iter.pos == 3 && o->a == 3;
		saw_107 |= iter.pos == 107 && o->a == 107;
		last_pos = iter.pos;
	}
	EXPECT_EQ(leaf_starts, (std::vector<size_t>{0, 105})) << "leaves 1 to 4 are skipped";
	EXPECT_TRUE(saw_3 && saw_107);
	EXPECT_EQ(last_pos, 125u) << "the walk ends with the last object of leaf 5";

	// Starting past everything allocated finds nothing.
	iter = genradix_iter_init(&r, 126);
	EXPECT_EQ(genradix_iter_peek(&iter, &r), nullptr);
	genradix_free(&r);
}

TEST_F(Genradix, backward_walk_from_beyond_the_end_down_to_index_zero)
{
	GENRADIX(Obj24) r;
	genradix_init(&r);
	genradix_ptr_alloc(&r, 0, GFP_KERNEL)->a = 1;
	genradix_ptr_alloc(&r, 107, GFP_KERNEL)->a = 2; // depth 1: 64 leaves

	struct genradix_iter iter = genradix_iter_init(&r, 5000);
	Obj24 *o = genradix_iter_peek_prev(&iter, &r);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(iter.pos, 125u) << "last object of the last allocated leaf";
	EXPECT_EQ(iter.offset, 5 * 512u + 20 * 24u);

	std::vector<size_t> seen;
	genradix_for_each_reverse(&r, iter, o) seen.push_back(iter.pos);
	ASSERT_EQ(seen.size(), 42u) << "two leaves of 21 objects";
	EXPECT_EQ(seen.front(), 125u);
	EXPECT_EQ(seen[20], 105u);
	EXPECT_EQ(seen[21], 20u) << "leaves 1 to 4 are skipped";
	EXPECT_EQ(seen.back(), 0u);

	iter = genradix_iter_init(&r, 0);
	EXPECT_NE(genradix_iter_peek_prev(&iter, &r), nullptr);
	genradix_iter_rewind(&iter, &r);
	EXPECT_EQ(genradix_iter_peek_prev(&iter, &r), nullptr) << "nothing before index 0";
	genradix_free(&r);
}

TEST_F(Genradix, prealloc_allocates_each_leaf_of_the_range)
{
	struct __genradix t = {nullptr};
	ASSERT_EQ(__genradix_prealloc(&t, 1000, GFP_KERNEL), 0);
	EXPECT_NE(__genradix_ptr(&t, 0), nullptr);
	EXPECT_NE(__genradix_ptr(&t, 999), nullptr);
	EXPECT_EQ(__genradix_ptr(&t, 1024), nullptr);
	EXPECT_EQ(depth_of(&t), 1u);
	__genradix_free(&t);
}

TEST_F(Genradix, allocation_failure_and_preallocated_nodes)
{
	struct __genradix t = {nullptr};
	hosted_fail_allocations_after(0);
	EXPECT_EQ(__genradix_ptr_alloc(&t, 0, nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(__genradix_prealloc(&t, 512, GFP_KERNEL), -ENOMEM);
	hosted_fail_allocations_after(-1);

	// A spare node given by the caller is used before allocating.
	struct genradix_node *spare = (struct genradix_node *)kzalloc(sizeof(*spare), GFP_KERNEL);
	hosted_fail_allocations_after(0);
	void *p = __genradix_ptr_alloc(&t, 100, &spare, GFP_KERNEL);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(spare, nullptr) << "the spare was taken";
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p, (u8 *)top_of(&t) + 100);

	// Growth that needs two nodes fails cleanly after the first.
	hosted_fail_allocations_after(1);
	EXPECT_EQ(__genradix_ptr_alloc(&t, 1 << 20, nullptr, GFP_KERNEL), nullptr);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(__genradix_ptr(&t, 100), p) << "a failed allocation keeps what was there";
	__genradix_free(&t);
}

TEST_F(Genradix, concurrent_allocators_agree_on_every_object)
{
	constexpr int kThreads = 8, kObjs = 20000;
	GENRADIX(std::atomic<u64>) r;
	genradix_init(&r);
	std::vector<std::vector<std::atomic<u64> *>> got(kThreads);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			got[t].resize(kObjs);
			// Each thread visits the indexes in its own order.
			for (int k = 0; k < kObjs; k++) {
				size_t i = (size_t)((k * 7919 + t * 104729) % kObjs) * 37;
				std::atomic<u64> *o = genradix_ptr_alloc(&r, i, GFP_KERNEL);
				ASSERT_NE(o, nullptr);
				o->fetch_add(1);
				got[t][i / 37] = o;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	for (int k = 0; k < kObjs; k++) {
		std::atomic<u64> *o = genradix_ptr(&r, (size_t)k * 37);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(o->load(), (u64)kThreads) << "index " << k * 37;
		for (int t = 0; t < kThreads; t++)
			ASSERT_EQ(got[t][k], o) << "thread " << t << " got another object for " << k * 37;
	}
	genradix_free(&r);
}

} // namespace
