// Union-find: ranks, path halving, and a randomised comparison of set
// membership against a naive labelling.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kavro_host.h"

#include <kavro/union_find.h>

namespace {

TEST(UnionFind, UnionOfTwoFreshNodesMakesTheFirstTheRoot)
{
	struct uf_node a, b;
	uf_node_init(&a);
	uf_node_init(&b);
	uf_union(&a, &b);
	EXPECT_EQ(b.parent, &a);
	EXPECT_EQ(a.parent, &a);
	EXPECT_EQ(a.rank, 1U);
	EXPECT_EQ(uf_find(&b), &a);
}

TEST(UnionFind, UnionWithinOneSetChangesNothing)
{
	struct uf_node a = UF_INIT_NODE(a), b = UF_INIT_NODE(b);
	uf_union(&a, &a);
	EXPECT_EQ(a.parent, &a);
	EXPECT_EQ(a.rank, 0U);
	uf_union(&a, &b);
	uf_union(&b, &a);
	EXPECT_EQ(a.rank, 1U);
	EXPECT_EQ(b.parent, &a);
}

TEST(UnionFind, LowerRankJoinsTheHigher)
{
	struct uf_node n[3];
	for (auto &x : n)
		uf_node_init(&x);
	uf_union(&n[1], &n[2]); // n[1] rank 1
	uf_union(&n[0], &n[1]); // rank 0 under rank 1
	EXPECT_EQ(n[0].parent, &n[1]);
	EXPECT_EQ(n[1].rank, 1U);
}

TEST(UnionFind, FindHalvesThePath)
{
	// Build a chain by hand: n0 -> n1 -> ... -> n5 (root).
	struct uf_node n[6];
	for (int i = 0; i < 6; i++) {
		n[i].parent = i < 5 ? &n[i + 1] : &n[i];
		n[i].rank = 0;
	}
	n[5].rank = 5;
	EXPECT_EQ(uf_find(&n[0]), &n[5]);
	// Every node on the path now points at its former grandparent.
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(n[i].parent, &n[i + 2]) << "node " << i;
	EXPECT_EQ(n[4].parent, &n[5]);
	EXPECT_EQ(n[5].parent, &n[5]);
	EXPECT_EQ(uf_find(&n[0]), &n[5]);
	EXPECT_EQ(n[0].parent, &n[4]) << "a second find halves the path again";
}

TEST(UnionFind, RandomisedAgainstLabels)
{
	constexpr int N = 500;
	std::vector<uf_node> nodes(N);
	std::vector<int> label(N);
	for (int i = 0; i < N; i++) {
		uf_node_init(&nodes[i]);
		label[i] = i;
	}
	std::mt19937 rng(5);
	for (int step = 0; step < 3000; step++) {
		int a = rng() % N, b = rng() % N;
		if (rng() % 3) {
			uf_union(&nodes[a], &nodes[b]);
			int from = label[b], to = label[a];
			for (int &l : label)
				if (l == from)
					l = to;
		} else {
			ASSERT_EQ(uf_find(&nodes[a]) == uf_find(&nodes[b]), label[a] == label[b]);
		}
	}
	for (int i = 0; i < N; i++) {
		struct uf_node *root = uf_find(&nodes[i]);
		// A rank bounds the height; with N nodes it stays below log2(N) + 1.
		EXPECT_LE(root->rank, 9U);
	}
}

} // namespace
