// The reverse map's interval trees (areas of a file, chains of an
// anon_vma): random areas against a brute-force scan, the order results
// come in, the edges of an overlap, insertion right after a given area,
// and the tree's own invariants after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/rmap.h>

namespace {

constexpr unsigned long PG = 4096;

struct Area {
	vm_area_struct vma{};
	anon_vma_chain avc{};
	int seq = 0; // insertion order, for ties
};

std::unique_ptr<Area> make_area(unsigned long pgoff, unsigned long pages, int seq)
{
	auto a = std::make_unique<Area>();
	a->vma.vm_start = 0x10000000UL + pgoff * PG;
	a->vma.vm_end = a->vma.vm_start + pages * PG;
	a->vma.vm_pgoff = pgoff;
	a->avc.vma = &a->vma;
	a->seq = seq;
	return a;
}

bool overlaps(const vm_area_struct *v, unsigned long start, unsigned long last)
{
	return vma_start_pgoff(v) <= last && vma_last_pgoff(v) >= start;
}

// Checks order by start, the subtree maxima and the cached leftmost.
// Returns the largest last of the subtree.
unsigned long check_vma_subtree(rb_node *rb, std::string &err)
{
	auto *v = rb_entry(rb, vm_area_struct, shared.rb);
	unsigned long hi = vma_last_pgoff(v);
	for (rb_node *c : {rb->rb_left, rb->rb_right}) {
		if (!c)
			continue;
		if (rb_parent(c) != rb)
			err = "parent pointer";
		auto *cv = rb_entry(c, vm_area_struct, shared.rb);
		if (c == rb->rb_left && vma_start_pgoff(cv) > vma_start_pgoff(v))
			err = "left child starts after its parent";
		if (c == rb->rb_right && vma_start_pgoff(cv) < vma_start_pgoff(v))
			err = "right child starts before its parent";
		hi = kmax(hi, check_vma_subtree(c, err));
	}
	if (v->shared.rb_subtree_last != hi)
		err = "stale subtree last at pgoff " + std::to_string(vma_start_pgoff(v));
	return hi;
}

std::string check_vma_tree(rb_root_cached *root)
{
	std::string err;
	if (!root->rb_root.rb_node)
		return root->rb_leftmost ? "leftmost of an empty tree" : "";
	check_vma_subtree(root->rb_root.rb_node, err);
	if (root->rb_leftmost != rb_first(&root->rb_root))
		err = "cached leftmost";
	return err;
}

std::vector<vm_area_struct *> query(rb_root_cached *root, unsigned long start, unsigned long last)
{
	std::vector<vm_area_struct *> out;
	vm_area_struct *v;
	vma_interval_tree_foreach(v, root, start, last)
	{
		out.push_back(v);
		if (out.size() > 10000)
			break; // a loop in the iteration
	}
	return out;
}

std::vector<vm_area_struct *> query_avc(rb_root_cached *root, unsigned long start,
					 unsigned long last)
{
	std::vector<vm_area_struct *> out;
	anon_vma_chain *avc;
	anon_vma_interval_tree_foreach(avc, root, start, last)
	{
		out.push_back(avc->vma);
		if (out.size() > 10000)
			break;
	}
	return out;
}

// The areas of the live set that overlap, sorted as the tree returns them:
// by start, ties in insertion order.
std::vector<vm_area_struct *> oracle(const std::vector<Area *> &live, unsigned long start,
				     unsigned long last)
{
	std::vector<Area *> hits;
	for (Area *a : live)
		if (overlaps(&a->vma, start, last))
			hits.push_back(a);
	std::stable_sort(hits.begin(), hits.end(), [](Area *x, Area *y) {
		if (x->vma.vm_pgoff != y->vma.vm_pgoff)
			return x->vma.vm_pgoff < y->vma.vm_pgoff;
		return x->seq < y->seq;
	});
	std::vector<vm_area_struct *> out;
	for (Area *a : hits)
		out.push_back(&a->vma);
	return out;
}

TEST(RmapIntervalTree, RandomAreasAgainstScan)
{
	for (unsigned seed = 1; seed <= 8; seed++) {
		std::mt19937_64 rng(seed);
		// Small offset ranges make many ties and overlaps; one seed spreads them wide.
		unsigned long span = seed == 8 ? (1UL << 40) : 200;
		std::vector<std::unique_ptr<Area>> all;
		std::vector<Area *> live;
		rb_root_cached vroot = RB_ROOT_CACHED, aroot = RB_ROOT_CACHED;
		int seq = 0;
		for (int step = 0; step < 1500; step++) {
			bool add = live.empty() || rng() % 3 != 0;
			if (add) {
				unsigned long pgoff = rng() % span;
				unsigned long pages = 1 + rng() % (seed == 8 ? 1000000 : 40);
				all.push_back(make_area(pgoff, pages, seq++));
				Area *a = all.back().get();
				vma_interval_tree_insert(&a->vma, &vroot);
				anon_vma_interval_tree_insert(&a->avc, &aroot);
				live.push_back(a);
			} else {
				size_t i = rng() % live.size();
				vma_interval_tree_remove(&live[i]->vma, &vroot);
				anon_vma_interval_tree_remove(&live[i]->avc, &aroot);
				live.erase(live.begin() + (long)i);
			}
			ASSERT_EQ(check_vma_tree(&vroot), "") << "seed " << seed << " step " << step;
			unsigned long qs = rng() % (span + 50);
			unsigned long ql = qs + rng() % (seed == 8 ? 5000000 : 30);
			auto want = oracle(live, qs, ql);
			ASSERT_EQ(query(&vroot, qs, ql), want)
				<< "seed " << seed << " step " << step << " [" << qs << ", " << ql << "]";
			ASSERT_EQ(query_avc(&aroot, qs, ql), want)
				<< "seed " << seed << " step " << step << " [" << qs << ", " << ql << "]";
		}
		// Every single page of the range, including past the end of everything.
		for (unsigned long p = 0; seed != 8 && p < span + 45; p++)
			ASSERT_EQ(query(&vroot, p, p), oracle(live, p, p)) << "seed " << seed << " page " << p;
		// Queries that touch the largest offsets.
		ASSERT_EQ(query(&vroot, 0, ~0UL), oracle(live, 0, ~0UL));
		ASSERT_EQ(query(&vroot, ~0UL, ~0UL), oracle(live, ~0UL, ~0UL));
	}
}

TEST(RmapIntervalTree, EdgesOfAnOverlap)
{
	// Areas covering pages [10, 19], [20, 29] and [0, 9] of one file.
	auto a = make_area(10, 10, 0), b = make_area(20, 10, 1), c = make_area(0, 10, 2);
	rb_root_cached root = RB_ROOT_CACHED;
	EXPECT_EQ(vma_interval_tree_iter_first(&root, 0, ~0UL), nullptr) << "empty tree";
	for (Area *x : {a.get(), b.get(), c.get()})
		vma_interval_tree_insert(&x->vma, &root);

	struct Case {
		unsigned long start, last;
		std::vector<vm_area_struct *> want;
	} cases[] = {
		{20, 20, {&b->vma}},		      // a ends at start - 1: not returned
		{19, 19, {&a->vma}},		      // b starts at last + 1: not returned
		{5, 10, {&c->vma, &a->vma}},	      // a starts exactly at last
		{9, 20, {&c->vma, &a->vma, &b->vma}}, // both edges inside
		{29, 29, {&b->vma}},		      // the very last page
		{30, 1000, {}},			      // past every area
		{0, 0, {&c->vma}},
	};
	for (const auto &cs : cases)
		EXPECT_EQ(query(&root, cs.start, cs.last), cs.want)
			<< "[" << cs.start << ", " << cs.last << "]";

	// The leftmost check: a query wholly below every area returns nothing at once.
	vma_interval_tree_remove(&c->vma, &root);
	EXPECT_EQ(query(&root, 0, 9), std::vector<vm_area_struct *>{});
	EXPECT_EQ(check_vma_tree(&root), "");
	// The subtree search from the root agrees with iter_first.
	auto *top = rb_entry(root.rb_root.rb_node, vm_area_struct, shared.rb);
	EXPECT_EQ(vma_interval_tree_subtree_search(top, 15, 25), vma_interval_tree_iter_first(&root, 15, 25));
}

TEST(RmapIntervalTree, SplitAreaFoundOnceInEachHalf)
{
	auto whole = make_area(100, 20, 0), other = make_area(90, 50, 1);
	rb_root_cached root = RB_ROOT_CACHED;
	vma_interval_tree_insert(&other->vma, &root);
	vma_interval_tree_insert(&whole->vma, &root);

	// Cut [100, 119] at 110 the way a split does: remove, shrink, insert both halves.
	auto upper = make_area(110, 10, 2);
	vma_interval_tree_remove(&whole->vma, &root);
	whole->vma.vm_end = whole->vma.vm_start + 10 * PG;
	vma_interval_tree_insert(&whole->vma, &root);
	vma_interval_tree_insert(&upper->vma, &root);
	ASSERT_EQ(check_vma_tree(&root), "");

	auto got = query(&root, 105, 115);
	std::vector<vm_area_struct *> want = {&other->vma, &whole->vma, &upper->vma};
	EXPECT_EQ(got, want);
	EXPECT_EQ(query(&root, 109, 109), (std::vector<vm_area_struct *>{&other->vma, &whole->vma}));
	EXPECT_EQ(query(&root, 110, 110), (std::vector<vm_area_struct *>{&other->vma, &upper->vma}));
}

TEST(RmapIntervalTree, InsertAfterKeepsTheChildNextToItsParent)
{
	// Forks: each child area is placed right after its parent's, which may
	// be far from where a plain insert (after every equal start) puts it.
	std::mt19937_64 rng(7);
	std::vector<std::unique_ptr<Area>> all;
	std::vector<vm_area_struct *> order; // expected order of the areas with pgoff 50
	rb_root_cached root = RB_ROOT_CACHED;
	for (int i = 0; i < 12; i++) {
		all.push_back(make_area(rng() % 100, 1 + rng() % 20, (int)all.size()));
		vma_interval_tree_insert(&all.back()->vma, &root);
	}
	all.push_back(make_area(50, 8, (int)all.size()));
	vma_interval_tree_insert(&all.back()->vma, &root);
	order.push_back(&all.back()->vma);
	for (int i = 0; i < 40; i++) {
		size_t at = rng() % order.size();
		all.push_back(make_area(50, 8, (int)all.size()));
		vm_area_struct *child = &all.back()->vma;
		vma_interval_tree_insert_after(child, order[at], &root);
		order.insert(order.begin() + (long)at + 1, child);
		ASSERT_EQ(check_vma_tree(&root), "") << "fork " << i;
	}
	// Tree order of every node with pgoff 50, and what a query for one page sees.
	std::vector<vm_area_struct *> in_tree;
	for (rb_node *rb = rb_first(&root.rb_root); rb; rb = rb_next(rb)) {
		auto *v = rb_entry(rb, vm_area_struct, shared.rb);
		if (v->vm_pgoff == 50 && v->vm_end - v->vm_start == 8 * PG &&
		    std::find(order.begin(), order.end(), v) != order.end())
			in_tree.push_back(v);
	}
	EXPECT_EQ(in_tree, order);
	std::vector<vm_area_struct *> seen;
	for (vm_area_struct *v : query(&root, 53, 53))
		if (std::find(order.begin(), order.end(), v) != order.end())
			seen.push_back(v);
	EXPECT_EQ(seen, order);
	// Removing them in random order keeps the tree sound.
	while (!order.empty()) {
		size_t i = rng() % order.size();
		vma_interval_tree_remove(order[i], &root);
		order.erase(order.begin() + (long)i);
		ASSERT_EQ(check_vma_tree(&root), "");
	}
}

} // namespace
