// Linked lists: the inline operations, the corruption checks, list_sort,
// lock-less lists with the light-weight queue, and priority lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/list.h>
#include <kavro/list_sort.h>
#include <kavro/llist.h>
#include <kavro/plist.h>

namespace {

struct Item {
	int key;
	int seq;
	list_head link;
	llist_node lnode;
	lwq_node qnode;
	plist_node pnode;
};

std::vector<int> keys(list_head *head)
{
	std::vector<int> out;
	for (Item *it : ListView<Item, &Item::link>(head))
		out.push_back(it->key);
	return out;
}

TEST(List, InlineOperations)
{
	LIST_HEAD(head);
	Item a{1}, b{2}, c{3}, d{4};
	EXPECT_TRUE(list_empty(&head));
	list_add(&b.link, &head);
	list_add(&a.link, &head);
	list_add_tail(&c.link, &head);
	EXPECT_EQ(keys(&head), (std::vector<int>{1, 2, 3}));
	EXPECT_TRUE(list_is_first(&a.link, &head));
	EXPECT_TRUE(list_is_last(&c.link, &head));
	list_move_tail(&a.link, &head);
	EXPECT_EQ(keys(&head), (std::vector<int>{2, 3, 1}));
	list_del(&c.link);
	EXPECT_EQ(c.link.next, (list_head *)LIST_POISON1);
	EXPECT_EQ(c.link.prev, (list_head *)LIST_POISON2);
	list_replace(&b.link, &d.link);
	EXPECT_EQ(keys(&head), (std::vector<int>{4, 1}));
	LIST_HEAD(other);
	list_splice_init(&head, &other);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_EQ(keys(&other), (std::vector<int>{4, 1}));
	EXPECT_EQ(list_count_nodes(&other), 2u);
	list_cut_position(&head, &other, &d.link);
	EXPECT_EQ(keys(&head), (std::vector<int>{4}));
	EXPECT_EQ(keys(&other), (std::vector<int>{1}));
	EXPECT_TRUE(list_is_singular(&other));
	// The typed view tolerates unlinking the current element.
	for (Item *it : ListView<Item, &Item::link>(&other))
		list_del_init(&it->link);
	EXPECT_TRUE(list_empty(&other));

	HLIST_HEAD(h);
	Item x{10}, y{11};
	hlist_node hx, hy;
	INIT_HLIST_NODE(&hx);
	EXPECT_TRUE(hlist_unhashed(&hx));
	hlist_add_head(&hx, &h);
	hlist_add_behind(&hy, &hx);
	EXPECT_EQ(hlist_count_nodes(&h), 2u);
	hlist_del_init(&hx);
	EXPECT_EQ(h.first, &hy);
	EXPECT_EQ(hy.pprev, &h.first);
	(void)x;
	(void)y;
}

struct CorruptionCase {
	const char *name;
	void (*corrupt)(list_head *head, Item *a, Item *b);
	const char *message;
};

void run_case(const CorruptionCase &c)
{
	static LIST_HEAD(head);
	static Item a{1}, b{2};
	INIT_LIST_HEAD(&head);
	list_add_tail(&a.link, &head);
	list_add_tail(&b.link, &head);
	c.corrupt(&head, &a, &b);
}

const CorruptionCase corruption_cases[] = {
	{"double add", [](list_head *h, Item *a, Item *) { list_add(&a->link, h); },
	 "list_add double add"},
	{"double delete",
	 [](list_head *, Item *a, Item *) {
		 list_del(&a->link);
		 list_del(&a->link);
	 },
	 "is LIST_POISON1"},
	{"neighbour overwritten",
	 [](list_head *, Item *a, Item *b) {
		 b->link.prev = (list_head *)0x1234;
		 list_del(&a->link);
	 },
	 "next->prev should be"},
	{"add next NULL", [](list_head *h, Item *, Item *) {
		 static Item n{9};
		 __list_add(&n.link, h, nullptr);
	 },
	 "next is NULL"},
};

TEST(ListDeathTest, CorruptionStopsTheSystemWithAReport)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	setenv("KAVRO_HOST_ECHO_LOG", "1", 1);
	for (const auto &c : corruption_cases)
		EXPECT_DEATH(run_case(c), c.message) << c.name;
}

int cmp_key(void *priv, const list_head *a, const list_head *b)
{
	if (priv)
		++*(int *)priv;
	return container_of(a, Item, link)->key - container_of(b, Item, link)->key;
}

TEST(ListSort, StableAndCircular)
{
	std::mt19937 rng(11);
	for (int n : {0, 1, 2, 3, 7, 64, 1000}) {
		std::vector<Item> items(n);
		LIST_HEAD(head);
		for (int i = 0; i < n; i++) {
			items[i].key = (int)(rng() % 10);
			items[i].seq = i;
			list_add_tail(&items[i].link, &head);
		}
		int calls = 0;
		list_sort(&calls, &head, cmp_key);
		if (n <= 1)
			EXPECT_EQ(calls, 0) << "nothing to compare";
		Item *prev = nullptr;
		int count = 0;
		Item *it;
		list_for_each_entry(it, &head, link) {
			if (prev) {
				ASSERT_LE(prev->key, it->key);
				if (prev->key == it->key)
					ASSERT_LT(prev->seq, it->seq) << "equal keys keep input order";
			}
			ASSERT_EQ(it->link.prev, prev ? &prev->link : &head);
			prev = it;
			count++;
		}
		EXPECT_EQ(count, n);
		if (n)
			EXPECT_EQ(head.prev, &prev->link);
	}
}

TEST(ListSort, LongSortedTailStillCallsTheComparison)
{
	std::vector<Item> items(1000);
	LIST_HEAD(head);
	for (int i = 0; i < 1000; i++) {
		items[i].key = i;
		list_add_tail(&items[i].link, &head);
	}
	static int self_calls;
	self_calls = 0;
	list_sort(nullptr, &head, [](void *, const list_head *a, const list_head *b) {
		if (a == b)
			self_calls++;
		return container_of(a, Item, link)->key - container_of(b, Item, link)->key;
	});
	EXPECT_GT(self_calls, 0);
	EXPECT_EQ(keys(&head).front(), 0);
	EXPECT_EQ(keys(&head).back(), 999);
}

TEST(Llist, PushPopAndReverse)
{
	LLIST_HEAD(head);
	Item a{1}, b{2}, c{3};
	EXPECT_TRUE(llist_add(&a.lnode, &head)) << "was empty";
	EXPECT_FALSE(llist_add(&b.lnode, &head));
	llist_add(&c.lnode, &head);
	EXPECT_FALSE(llist_del_first_this(&head, &a.lnode)) << "newest is c";
	llist_node *all = llist_del_all(&head);
	std::vector<int> order;
	Item *pos;
	llist_for_each_entry(pos, all, lnode) order.push_back(pos->key);
	EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
	all = llist_reverse_order(all);
	order.clear();
	llist_for_each_entry(pos, all, lnode) order.push_back(pos->key);
	EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
	llist_add(&a.lnode, &head);
	EXPECT_TRUE(llist_del_first_this(&head, &a.lnode));
	EXPECT_EQ(llist_del_first(&head), nullptr);
}

TEST(Lwq, ArrivalOrder)
{
	lwq q;
	lwq_init(&q);
	Item i1{1}, i2{2}, i3{3};
	lwq_enqueue(&i1.qnode, &q);
	lwq_enqueue(&i2.qnode, &q);
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), &i1);
	lwq_enqueue(&i3.qnode, &q);
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), &i2);
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), &i3);
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), nullptr);
	EXPECT_TRUE(lwq_empty(&q));

	lwq_enqueue(&i1.qnode, &q);
	lwq_enqueue(&i2.qnode, &q);
	EXPECT_EQ(lwq_dequeue(&q, Item, qnode), &i1);
	lwq_enqueue(&i3.qnode, &q);
	llist_node *all = lwq_dequeue_all(&q);
	ASSERT_EQ(all, &i2.qnode.node);
	ASSERT_EQ(all->next, &i3.qnode.node);
	EXPECT_EQ(all->next->next, nullptr);
}

std::vector<int> prios(plist_head *h)
{
	std::vector<int> out;
	plist_node *pos;
	plist_for_each(pos, h) out.push_back(pos->prio);
	return out;
}

std::vector<int> ring(plist_head *h)
{
	std::vector<int> out;
	if (plist_head_empty(h))
		return out;
	plist_node *first = plist_first(h), *it = first;
	do {
		out.push_back(it->prio);
		it = list_entry(it->prio_list.next, plist_node, prio_list);
	} while (it != first);
	return out;
}

TEST(Plist, OrderRingAndRequeue)
{
	PLIST_HEAD(h);
	Item n[6];
	int pr[] = {5, 1, 5, 3};
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i].pnode, pr[i]);
		plist_add(&n[i].pnode, &h);
	}
	EXPECT_EQ(prios(&h), (std::vector<int>{1, 3, 5, 5}));
	EXPECT_EQ(ring(&h), (std::vector<int>{1, 3, 5}));
	EXPECT_EQ(plist_last(&h), &n[2].pnode) << "FIFO among equals";
	plist_del(&n[0].pnode, &h);
	EXPECT_EQ(ring(&h), (std::vector<int>{1, 3, 5})) << "the second 5 joins the ring";
	EXPECT_FALSE(list_empty(&n[2].pnode.prio_list));
	plist_node_init(&n[4].pnode, -7);
	plist_add(&n[4].pnode, &h);
	plist_node_init(&n[5].pnode, 100);
	plist_add(&n[5].pnode, &h);
	EXPECT_EQ(prios(&h), (std::vector<int>{-7, 1, 3, 5, 100}));

	PLIST_HEAD(q);
	Item r[4];
	for (int i = 0; i < 3; i++) {
		plist_node_init(&r[i].pnode, 2);
		plist_add(&r[i].pnode, &q);
	}
	plist_node_init(&r[3].pnode, 9);
	plist_add(&r[3].pnode, &q);
	plist_requeue(&r[0].pnode, &q);
	std::vector<plist_node *> order;
	plist_node *pos;
	plist_for_each(pos, &q) order.push_back(pos);
	EXPECT_EQ(order, (std::vector<plist_node *>{&r[1].pnode, &r[2].pnode, &r[0].pnode, &r[3].pnode}));
	EXPECT_EQ(ring(&q), (std::vector<int>{2, 9}));
	plist_requeue(&r[3].pnode, &q);
	EXPECT_EQ(plist_last(&q), &r[3].pnode) << "the only node of its priority stays";
}

} // namespace
