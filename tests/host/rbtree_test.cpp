// Red-black trees against std::multiset with invariant checks, interval
// tree overlap queries against a naive scan, and timer queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "kavro_host.h"

#include <kavro/interval_tree.h>
#include <kavro/rbtree.h>
#include <kavro/timerqueue.h>

namespace {

struct Node {
	rb_node rb;
	int key;
	int seq;
};

Node *N(rb_node *rb)
{
	return rb_entry(rb, Node, rb);
}

bool red(const rb_node *n)
{
	return !(n->__rb_parent_color & 1);
}

// Black height, or -1 with a message on a broken invariant.
int check(const rb_node *n, const rb_node *parent, std::string &err)
{
	if (!n)
		return 1;
	if (rb_parent(n) != parent)
		err = "parent pointer";
	if (red(n) && ((n->rb_left && red(n->rb_left)) || (n->rb_right && red(n->rb_right))))
		err = "red node with a red child";
	if (n->rb_left && N(n->rb_left)->key > ((Node *)n)->key)
		err = "order";
	int l = check(n->rb_left, n, err), r = check(n->rb_right, n, err);
	if (l != r)
		err = "black heights differ";
	return l + (red(n) ? 0 : 1);
}

std::string check_tree(rb_root *root)
{
	std::string err;
	if (root->rb_node && red(root->rb_node))
		err = "red root";
	check(root->rb_node, nullptr, err);
	return err;
}

void insert(rb_root_cached *root, Node *n)
{
	rb_add_cached(&n->rb, root, [](rb_node *a, const rb_node *b) {
		return N(a)->key < N((rb_node *)b)->key;
	});
}

TEST(Rbtree, SmallShapes)
{
	rb_root_cached root = RB_ROOT_CACHED;
	Node n[3] = {{{}, 1, 0}, {{}, 2, 0}, {{}, 3, 0}};
	for (auto &x : n)
		insert(&root, &x);
	EXPECT_EQ(root.rb_root.rb_node, &n[1].rb);
	EXPECT_FALSE(red(&n[1].rb));
	EXPECT_TRUE(red(&n[0].rb));
	EXPECT_TRUE(red(&n[2].rb));
	EXPECT_EQ(rb_next(&n[2].rb), nullptr);
	EXPECT_EQ(rb_prev(&n[0].rb), nullptr);

	Node r{{}, 2, 0};
	rb_replace_node_cached(&n[1].rb, &r.rb, &root);
	EXPECT_EQ(root.rb_root.rb_node, &r.rb);
	EXPECT_EQ(rb_parent(&n[0].rb), &r.rb);
	EXPECT_EQ(check_tree(&root.rb_root), "");

	rb_erase_cached(&n[0].rb, &root);
	EXPECT_EQ(root.rb_leftmost, &r.rb) << "the successor becomes leftmost";
	RB_CLEAR_NODE(&n[0].rb);
	EXPECT_EQ(rb_next(&n[0].rb), nullptr) << "cleared node";
	EXPECT_EQ(rb_prev(&n[0].rb), nullptr);

	rb_root one = RB_ROOT;
	Node s{{}, 5, 0};
	rb_link_node(&s.rb, nullptr, &one.rb_node);
	rb_insert_color(&s.rb, &one);
	rb_erase(&s.rb, &one);
	EXPECT_TRUE(RB_EMPTY_ROOT(&one));
}

TEST(Rbtree, RandomisedAgainstMultiset)
{
	std::mt19937 rng(2024);
	std::vector<Node> pool(3000);
	std::vector<Node *> live;
	std::multiset<std::pair<int, int>> model;
	rb_root_cached root = RB_ROOT_CACHED;
	size_t next = 0;
	for (int op = 0; op < 20000; op++) {
		if (next < pool.size() && (live.empty() || rng() % 3)) {
			Node *n = &pool[next];
			n->key = (int)(rng() % 500);
			n->seq = (int)next++;
			insert(&root, n);
			live.push_back(n);
			model.insert({n->key, n->seq});
		} else if (!live.empty()) {
			size_t i = rng() % live.size();
			Node *n = live[i];
			rb_erase_cached(&n->rb, &root);
			model.erase(model.find({n->key, n->seq}));
			live[i] = live.back();
			live.pop_back();
		}
		if (op % 1000 == 0) {
			ASSERT_EQ(check_tree(&root.rb_root), "") << "op " << op;
			// In-order walk matches the model; equal keys in insertion order.
			auto it = model.begin();
			for (rb_node *p = rb_first(&root.rb_root); p; p = rb_next(p), ++it) {
				ASSERT_NE(it, model.end());
				ASSERT_EQ(N(p)->key, it->first);
				ASSERT_EQ(N(p)->seq, it->second);
			}
			ASSERT_EQ(it, model.end());
			ASSERT_EQ(root.rb_leftmost, rb_first(&root.rb_root));
			auto rit = model.rbegin();
			for (rb_node *p = rb_last(&root.rb_root); p; p = rb_prev(p), ++rit)
				ASSERT_EQ(N(p)->seq, rit->second);
		}
	}
	// Post-order: children before parents, each node once.
	std::set<rb_node *> seen;
	for (rb_node *p = rb_first_postorder(&root.rb_root); p; p = rb_next_postorder(p)) {
		if (p->rb_left)
			ASSERT_TRUE(seen.count(p->rb_left));
		if (p->rb_right)
			ASSERT_TRUE(seen.count(p->rb_right));
		ASSERT_TRUE(seen.insert(p).second);
	}
	EXPECT_EQ(seen.size(), live.size());
}

TEST(IntervalTree, OverlapQueriesMatchNaiveScan)
{
	rb_root_cached root = RB_ROOT_CACHED;
	EXPECT_EQ(interval_tree_iter_first(&root, 0, 100), nullptr);
	interval_tree_node a{}, b{}, c{};
	a.start = 1, a.last = 10;
	b.start = 2, b.last = 3;
	c.start = 5, c.last = 5;
	interval_tree_insert(&a, &root);
	interval_tree_insert(&b, &root);
	EXPECT_EQ(interval_tree_iter_first(&root, 5, 6), &a);
	EXPECT_EQ(interval_tree_iter_next(&a, 5, 6), nullptr);
	interval_tree_remove(&a, &root);
	interval_tree_remove(&b, &root);
	interval_tree_insert(&c, &root);
	EXPECT_EQ(interval_tree_iter_first(&root, 5, 9), &c) << "closed ranges";
	EXPECT_EQ(interval_tree_iter_first(&root, 0, 5), &c);
	EXPECT_EQ(interval_tree_iter_first(&root, 6, 9), nullptr);
	interval_tree_remove(&c, &root);

	std::mt19937_64 rng(9);
	std::vector<interval_tree_node> pool(2000);
	std::vector<interval_tree_node *> live;
	for (int op = 0; op < 6000; op++) {
		if (live.size() < pool.size() && (live.empty() || rng() % 3)) {
			interval_tree_node *n = nullptr;
			for (auto &p : pool)
				if (!p.rb.__rb_parent_color && !p.last && !p.start) {
					n = &p;
					break;
				}
			if (!n)
				continue;
			n->start = rng() % 10000;
			n->last = n->start + rng() % 300;
			interval_tree_insert(n, &root);
			live.push_back(n);
		} else {
			size_t i = rng() % live.size();
			interval_tree_remove(live[i], &root);
			*live[i] = {};
			live[i] = live.back();
			live.pop_back();
		}
		if (op % 200 == 0) {
			unsigned long qs = rng() % 10000, ql = qs + rng() % 500;
			std::multiset<interval_tree_node *> want, got;
			for (auto *n : live)
				if (n->start <= ql && qs <= n->last)
					want.insert(n);
			unsigned long prev_start = 0;
			for (auto *n = interval_tree_iter_first(&root, qs, ql); n;
			     n = interval_tree_iter_next(n, qs, ql)) {
				ASSERT_GE(n->start, prev_start) << "in start order";
				prev_start = n->start;
				got.insert(n);
			}
			ASSERT_EQ(got, want) << "query [" << qs << ", " << ql << "]";
		}
	}
}

TEST(TimerQueue, EarliestFirstAndFifoAmongEquals)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node t1, t2, t3;
	for (auto *t : {&t1, &t2, &t3})
		timerqueue_init(t);
	t1.expires = 100;
	t2.expires = 100;
	t3.expires = -5;
	EXPECT_TRUE(timerqueue_add(&head, &t1));
	EXPECT_FALSE(timerqueue_add(&head, &t2)) << "equal expiry goes behind";
	EXPECT_TRUE(timerqueue_add(&head, &t3)) << "signed order";
	EXPECT_EQ(timerqueue_getnext(&head), &t3);
	EXPECT_EQ(timerqueue_iterate_next(&t3), &t1);
	EXPECT_EQ(timerqueue_iterate_next(&t1), &t2);
	EXPECT_EQ(timerqueue_iterate_next(&t2), nullptr);
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
	EXPECT_TRUE(timerqueue_del(&head, &t3));
	EXPECT_EQ(timerqueue_getnext(&head), &t1);
	EXPECT_FALSE(timerqueue_node_queued(&t3));
	EXPECT_TRUE(timerqueue_del(&head, &t1));
	EXPECT_FALSE(timerqueue_del(&head, &t2)) << "the last timer leaves it empty";
}

} // namespace
