// Reference-counted lists: walkers that survive deletion of the node they
// stand on, dead nodes that are never handed out, and removal that waits
// for the last walker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/klist.h>

namespace {

struct Item {
	int value;
	struct klist_node node;
	std::atomic<int> gets{0};
	std::atomic<int> puts{0};
};

Item *item_of(struct klist_node *n)
{
	return container_of(n, Item, node);
}

void count_get(struct klist_node *n)
{
	item_of(n)->gets++;
}

void count_put(struct klist_node *n)
{
	item_of(n)->puts++;
}

class Klist : public ::testing::Test {
protected:
	void SetUp() override
	{
		klist_init(&list, count_get, count_put);
		hosted_take_log();
	}
	Item *add_tail(int v)
	{
		items.push_back(std::make_unique<Item>());
		Item *it = items.back().get();
		it->value = v;
		klist_add_tail(&it->node, &list);
		return it;
	}
	std::vector<int> walk_forward()
	{
		std::vector<int> out;
		for (KlistWalk w(&list); struct klist_node *n = w.next();)
			out.push_back(item_of(n)->value);
		return out;
	}
	std::vector<int> walk_backward()
	{
		std::vector<int> out;
		for (KlistWalk w(&list); struct klist_node *n = w.prev();)
			out.push_back(item_of(n)->value);
		return out;
	}

	struct klist list;
	std::vector<std::unique_ptr<Item>> items;
};

TEST_F(Klist, insertion_positions_and_walk_order)
{
	EXPECT_EQ(walk_forward(), std::vector<int>{}) << "empty list";
	struct klist_iter idle;
	klist_iter_init(&list, &idle);
	klist_iter_exit(&idle); // holds nothing: must do nothing
	EXPECT_EQ(idle.i_cur, nullptr);

	Item *two = add_tail(2);
	Item head{1};
	klist_add_head(&head.node, &list);
	Item four{4};
	klist_add_behind(&four.node, &two->node);
	Item three{3};
	klist_add_before(&three.node, &four.node);

	EXPECT_EQ(walk_forward(), (std::vector<int>{1, 2, 3, 4}));
	EXPECT_EQ(walk_backward(), (std::vector<int>{4, 3, 2, 1}));
	EXPECT_TRUE(klist_node_attached(&three.node));
	EXPECT_EQ(three.gets.load(), 1) << "get runs once when the node is added";

	for (Item *it : {&head, two, &three, &four})
		klist_del(&it->node);
	EXPECT_EQ(walk_forward(), std::vector<int>{});
	for (Item *it : {&head, two, &three, &four}) {
		EXPECT_FALSE(klist_node_attached(&it->node)) << it->value;
		EXPECT_EQ(it->puts.load(), 1) << it->value;
	}
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(Klist, node_deleted_under_a_walker_stays_linked_until_it_moves_on)
{
	Item *a = add_tail(1), *b = add_tail(2), *c = add_tail(3);

	struct klist_iter it;
	klist_iter_init(&list, &it);
	ASSERT_EQ(klist_next(&it), &a->node);
	ASSERT_EQ(klist_next(&it), &b->node);

	klist_del(&b->node);
	EXPECT_TRUE(klist_node_attached(&b->node)) << "the walker still holds it";
	EXPECT_EQ(b->puts.load(), 0);
	EXPECT_EQ(walk_forward(), (std::vector<int>{1, 3})) << "other walkers skip the dead node";

	EXPECT_EQ(klist_next(&it), &c->node) << "stepping off a dead node finds its successor";
	EXPECT_FALSE(klist_node_attached(&b->node)) << "unlinked once the walker left";
	EXPECT_EQ(b->puts.load(), 1) << "put runs after the last reference";
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);

	klist_del(&a->node);
	klist_del(&c->node);
}

TEST_F(Klist, adjacent_dead_nodes_are_never_returned)
{
	std::vector<Item *> v;
	for (int i = 0; i < 6; i++)
		v.push_back(add_tail(i));
	// Hold 1, 2 and 4 so that deleting them leaves dead nodes linked.
	struct klist_iter hold[3];
	int held[] = {1, 2, 4};
	for (int k = 0; k < 3; k++) {
		klist_iter_init_node(&list, &hold[k], &v[held[k]]->node);
		ASSERT_EQ(hold[k].i_cur, &v[held[k]]->node);
		klist_del(&v[held[k]]->node);
	}
	EXPECT_EQ(walk_forward(), (std::vector<int>{0, 3, 5}));
	EXPECT_EQ(walk_backward(), (std::vector<int>{5, 3, 0}));

	// Starting on a dead node still moves to the next live one.
	EXPECT_EQ(klist_next(&hold[0]), &v[3]->node);
	klist_iter_exit(&hold[0]);
	for (int k = 1; k < 3; k++)
		klist_iter_exit(&hold[k]);
	EXPECT_EQ(walk_forward(), (std::vector<int>{0, 3, 5}));
	for (int k : held)
		EXPECT_FALSE(klist_node_attached(&v[k]->node)) << k;
	for (int k : {0, 3, 5})
		klist_del(&v[k]->node);
}

TEST_F(Klist, iterator_on_a_node_with_no_references_starts_before_the_first)
{
	Item *a = add_tail(1);
	Item gone{9};
	kref_init(&gone.node.n_ref);
	ASSERT_TRUE(refcount_dec_and_test(&gone.node.n_ref.refcount));

	struct klist_iter it;
	klist_iter_init_node(&list, &it, &gone.node);
	EXPECT_EQ(it.i_cur, nullptr);
	EXPECT_EQ(klist_next(&it), &a->node);
	klist_iter_exit(&it);
	klist_del(&a->node);
}

TEST_F(Klist, deleting_twice_warns_and_goes_on)
{
	Item *a = add_tail(1);
	struct klist_iter w1, w2;
	klist_iter_init_node(&list, &w1, &a->node);
	klist_iter_init_node(&list, &w2, &a->node);
	klist_del(&a->node);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
	klist_del(&a->node);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos) << "second delete must warn";
	// The second delete took w2's reference; w1 leaving releases the node.
	klist_iter_exit(&w1);
	EXPECT_FALSE(klist_node_attached(&a->node));
	EXPECT_EQ(a->puts.load(), 1);
}

TEST_F(Klist, remove_waits_for_the_walker_standing_on_the_node)
{
	Item *a = add_tail(1), *b = add_tail(2);
	std::atomic<bool> on_node{false}, release{false};

	std::thread walker([&] {
		struct klist_iter it;
		klist_iter_init(&list, &it);
		EXPECT_EQ(klist_next(&it), &a->node);
		on_node = true;
		while (!release)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_EQ(klist_next(&it), &b->node);
		klist_iter_exit(&it);
	});
	while (!on_node)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));

	std::atomic<bool> removed{false};
	std::thread remover([&] {
		klist_remove(&a->node);
		removed = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(removed) << "klist_remove returned while a walker held the node";
	EXPECT_TRUE(klist_node_attached(&a->node));

	release = true;
	walker.join();
	remover.join();
	EXPECT_TRUE(removed);
	EXPECT_FALSE(klist_node_attached(&a->node));
	EXPECT_EQ(a->puts.load(), 1);
	klist_del(&b->node);
}

// The device-model pattern: the put callback frees the containing object,
// so any walker that returned a node after its release, or touched it
// afterwards, is a use after free that ASan reports.
TEST_F(Klist, concurrent_walks_while_nodes_are_deleted)
{
	constexpr int kNodes = 200;
	klist_init(&list, nullptr, [](struct klist_node *n) { delete item_of(n); });
	std::vector<Item *> nodes;
	for (int i = 0; i < kNodes; i++) {
		Item *it = new Item;
		it->value = i;
		klist_add_tail(&it->node, &list);
		nodes.push_back(it);
	}

	std::atomic<bool> done{false};
	std::atomic<long> steps{0};
	std::vector<std::thread> walkers;
	for (int t = 0; t < 2; t++) {
		walkers.emplace_back([&, t] {
			while (!done) {
				int last = -1;
				KlistWalk w(&list);
				while (struct klist_node *n = (t & 1) ? w.prev() : w.next()) {
					int v = item_of(n)->value;
					// Order is kept whatever is deleted meanwhile.
					if (last >= 0)
						EXPECT_TRUE((t & 1) ? v < last : v > last) << v << " after " << last;
					last = v;
					steps++;
				}
			}
		});
	}
	while (steps < 2 * kNodes)
		std::this_thread::yield();
	// Delete in a scattered order, some with klist_remove (which waits).
	for (int i = 0; i < kNodes; i++) {
		if (i % 8 == 0)
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		int k = (i * 37) % kNodes;
		if (k % 5 == 0)
			klist_remove(&nodes[k]->node);
		else
			klist_del(&nodes[k]->node);
	}
	done = true;
	for (auto &th : walkers)
		th.join();
	EXPECT_GT(steps.load(), 0);
	EXPECT_TRUE(list_empty(&list.k_list)) << "every node released";
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

} // namespace
