// Associative array: tree shape for the first insertion, in-place
// replacement, shortcuts over clustered keys, collapsing on deletion,
// garbage collection, cancelled edits, allocation failure, and random
// sequences against std::map with a structural check of the whole tree.
//
// Keys are two 64-bit words; chunk n of a key is word n. Objects count
// their references, so frees that come too early or never are caught.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/assoc_array.h>
#include <kavro/assoc_array_priv.h>
#include <kavro/err.h>
#include <kavro/rcupdate.h>

namespace {

using Key = std::array<unsigned long, 2>;

struct Obj {
	Key key;
	int refs = 1;
};

std::atomic<long> live_objects{0};

Obj *make(Key k)
{
	live_objects++;
	return new Obj{k};
}

void put(Obj *o)
{
	if (--o->refs == 0) {
		live_objects--;
		delete o;
	}
}

unsigned long key_chunk(const Key &k, int level)
{
	unsigned idx = (unsigned)level / ASSOC_ARRAY_KEY_CHUNK_SIZE;
	return idx < 2 ? k[idx] : 0;
}

int key_diff(const Key &a, const Key &b)
{
	for (int i = 0; i < 2; i++) {
		unsigned long x = a[i] ^ b[i];
		if (x)
			return i * 64 + __builtin_ctzl(x);
	}
	return -1;
}

const struct assoc_array_ops ops = {
	.get_key_chunk = [](const void *index_key, int level) {
		return key_chunk(*(const Key *)index_key, level);
	},
	.get_object_key_chunk = [](const void *object, int level) {
		return key_chunk(((const Obj *)object)->key, level);
	},
	.compare_object = [](const void *object, const void *index_key) {
		return ((const Obj *)object)->key == *(const Key *)index_key;
	},
	.diff_objects = [](const void *object, const void *index_key) {
		return key_diff(((const Obj *)object)->key, *(const Key *)index_key);
	},
	.free_object = [](void *object) { put((Obj *)object); },
};

// Walks the tree and checks every link, count and placement rule.
struct Checker {
	std::map<Key, Obj *> leaves;
	std::vector<Key> order; // leaves in walk order, to slice subtrees
	unsigned nodes = 0, shortcuts = 0;

	static unsigned long bits_at(const Key &k, int level)
	{
		return (k[(unsigned)level / 64] >> (level & 63)) & 15;
	}

	// Returns the number of leaves below; the node's slots use key bits
	// level to level + 3.
	unsigned long check_node(struct assoc_array_node *node, int level,
				 struct assoc_array_ptr *expect_back, int expect_slot)
	{
		nodes++;
		EXPECT_EQ(node->back_pointer, expect_back);
		if (expect_back && assoc_array_ptr_is_node(expect_back))
			EXPECT_EQ(node->parent_slot, expect_slot);
		unsigned long count = 0;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			struct assoc_array_ptr *p = node->slots[i];
			if (!p)
				continue;
			if (assoc_array_ptr_is_leaf(p)) {
				Obj *o = (Obj *)assoc_array_ptr_to_leaf(p);
				EXPECT_TRUE(leaves.emplace(o->key, o).second) << "leaf twice";
				order.push_back(o->key);
				count++;
				continue;
			}
			size_t before = order.size();
			if (assoc_array_ptr_is_shortcut(p))
				count += check_shortcut(assoc_array_ptr_to_shortcut(p), level + 4,
							assoc_array_node_to_ptr(node), i);
			else
				count += check_node(assoc_array_ptr_to_node(p), level + 4,
						    assoc_array_node_to_ptr(node), i);
			// Metadata sits in the slot of every key below it.
			for (size_t j = before; j < order.size(); j++)
				EXPECT_EQ(bits_at(order[j], level), (unsigned long)i)
					<< "metadata in the wrong slot at level " << level;
		}
		EXPECT_EQ(node->nr_leaves_on_branch, count) << "leaf count at level " << level;
		return count;
	}

	unsigned long check_shortcut(struct assoc_array_shortcut *s, int start,
				     struct assoc_array_ptr *expect_back, int expect_slot)
	{
		shortcuts++;
		EXPECT_EQ(s->back_pointer, expect_back);
		if (expect_back)
			EXPECT_EQ(s->parent_slot, expect_slot);
		EXPECT_GT(s->skip_to_level, start) << "empty shortcut";
		EXPECT_TRUE(assoc_array_ptr_is_meta(s->next_node) &&
			    assoc_array_ptr_is_node(s->next_node))
			<< "shortcut leads to a shortcut";
		size_t before = order.size();
		unsigned long count = check_node(assoc_array_ptr_to_node(s->next_node), s->skip_to_level,
						 assoc_array_shortcut_to_ptr(s), 0);
		// Every key below shares the shortcut's bits in [start, skip).
		for (size_t j = before; j < order.size(); j++)
			for (int bit = start; bit < s->skip_to_level; bit++) {
				unsigned long w = (unsigned)bit / 64, b = (unsigned)bit % 64;
				EXPECT_EQ((order[j][w] >> b) & 1, (s->index_key[w] >> b) & 1)
					<< "key below a shortcut differs from it at bit " << bit;
			}
		return count;
	}

	static Checker of(const struct assoc_array *array)
	{
		Checker c;
		struct assoc_array_ptr *root = array->root;
		unsigned long total = 0;
		if (!root) {
			EXPECT_EQ(array->nr_leaves_on_tree, 0UL);
			return c;
		}
		EXPECT_TRUE(assoc_array_ptr_is_meta(root));
		if (assoc_array_ptr_is_shortcut(root))
			total = c.check_shortcut(assoc_array_ptr_to_shortcut(root), 0, nullptr, 0);
		else
			total = c.check_node(assoc_array_ptr_to_node(root), 0, nullptr, 0);
		EXPECT_EQ(array->nr_leaves_on_tree, total);
		return c;
	}
};

struct AssocFixture : ::testing::Test {
	struct assoc_array array;
	long live_before = 0;

	void SetUp() override
	{
		rcu_barrier();
		live_before = hosted_live_allocations();
		assoc_array_init(&array);
		live_objects = 0;
	}
	void TearDown() override
	{
		hosted_fail_allocations_after(-1);
		assoc_array_destroy(&array, &ops);
		rcu_barrier();
		EXPECT_EQ(live_objects.load(), 0) << "objects leaked or freed twice";
		EXPECT_EQ(hosted_live_allocations(), live_before) << "metadata leaked";
	}

	// Inserts (or replaces); returns false on -ENOMEM.
	bool insert(Key k, Obj *o)
	{
		struct assoc_array_edit *edit = assoc_array_insert(&array, &ops, &k, o);
		if (IS_ERR(edit)) {
			EXPECT_EQ(PTR_ERR(edit), -ENOMEM);
			return false;
		}
		assoc_array_apply_edit(edit);
		return true;
	}
	Obj *find(Key k) { return (Obj *)assoc_array_find(&array, &ops, &k); }
	int remove(Key k)
	{
		struct assoc_array_edit *edit = assoc_array_delete(&array, &ops, &k);
		if (!edit)
			return 0;
		if (IS_ERR(edit))
			return (int)PTR_ERR(edit);
		assoc_array_apply_edit(edit);
		return 1;
	}
	struct assoc_array_node *root_node()
	{
		return assoc_array_ptr_is_node(array.root) ? assoc_array_ptr_to_node(array.root) : nullptr;
	}
};

TEST_F(AssocFixture, FirstInsertMakesOneNodeWithTheLeafInSlot0)
{
	Key k{0x1234, 0};
	Obj *o = make(k);
	ASSERT_TRUE(insert(k, o));
	ASSERT_NE(root_node(), nullptr);
	EXPECT_EQ(root_node()->slots[0], assoc_array_leaf_to_ptr(o));
	EXPECT_EQ(array.nr_leaves_on_tree, 1UL);
	EXPECT_EQ(find(k), o);
	EXPECT_EQ(find(Key{0x1235, 0}), nullptr);
}

TEST_F(AssocFixture, SameKeyReplacesInPlaceAndFreesTheOldAfterAGracePeriod)
{
	Key k{7, 7};
	Obj *a = make(k), *b = make(k);
	ASSERT_TRUE(insert(k, a));
	ASSERT_TRUE(insert(k, b));
	EXPECT_EQ(find(k), b);
	EXPECT_EQ(array.nr_leaves_on_tree, 1UL);
	EXPECT_EQ(live_objects.load(), 2) << "readers may still hold the old object";
	rcu_barrier();
	EXPECT_EQ(live_objects.load(), 1);
}

TEST_F(AssocFixture, SeventeenClusteredKeysGetAShortcutWithTwoNodesBelow)
{
	// All keys share bits 0..11 and differ in bits 12..15.
	for (unsigned long i = 0; i < 17; i++) {
		Key k{0xabc | (i << 12), 0};
		ASSERT_TRUE(insert(k, make(k)));
	}
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	auto *s = assoc_array_ptr_to_shortcut(array.root);
	EXPECT_EQ(s->skip_to_level, 12);
	EXPECT_EQ(s->index_key[0], 0xabcUL);
	Checker c = Checker::of(&array);
	EXPECT_EQ(c.nodes, 2U);
	EXPECT_EQ(c.leaves.size(), 17U);
	for (unsigned long i = 0; i < 17; i++)
		EXPECT_NE(find(Key{0xabc | (i << 12), 0}), nullptr);
	// A key that differs within the shortcut's own first bits.
	EXPECT_EQ(find(Key{0xabd, 0}), nullptr);
	Key odd{0xabd, 0};
	ASSERT_TRUE(insert(odd, make(odd)));
	EXPECT_NE(find(odd), nullptr);
	Checker::of(&array);
}

TEST_F(AssocFixture, ClusterBelowAShortcutReplacesThatShortcut)
{
	std::vector<Key> keys;
	for (unsigned long i = 0; i < 16; i++)
		keys.push_back(Key{0xabc | i << 16, 0});
	for (auto &k : keys)
		ASSERT_TRUE(insert(k, make(k)));
	Key lone{0xabc | 1UL << 12, 0};
	ASSERT_TRUE(insert(lone, make(lone)));
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	// Deleting the lone key folds everything into one node under the
	// shortcut, the sixteen leaves all in one segment there.
	ASSERT_EQ(remove(lone), 1);
	Checker c = Checker::of(&array);
	EXPECT_EQ(c.nodes, 1U);
	EXPECT_EQ(c.shortcuts, 1U);
	// A seventeenth key of that segment needs a longer shortcut, which
	// takes the old one's place rather than following it.
	Key more{0xabc | 16UL << 16, 0};
	ASSERT_TRUE(insert(more, make(more)));
	c = Checker::of(&array);
	EXPECT_EQ(c.shortcuts, 1U);
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	EXPECT_EQ(assoc_array_ptr_to_shortcut(array.root)->skip_to_level, 16);
	keys.push_back(more);
	for (auto &k : keys)
		EXPECT_NE(find(k), nullptr);
}

TEST_F(AssocFixture, DeletingTheLastLeafEmptiesTheRoot)
{
	Key k{1, 2};
	ASSERT_TRUE(insert(k, make(k)));
	EXPECT_EQ(remove(Key{1, 3}), 0);
	EXPECT_EQ(remove(k), 1);
	EXPECT_EQ(array.root, nullptr);
	EXPECT_EQ(array.nr_leaves_on_tree, 0UL);
	EXPECT_EQ(remove(k), 0);
}

TEST_F(AssocFixture, DeletionCollapsesSmallSubtreesIntoOneNode)
{
	std::vector<Key> keys;
	for (unsigned long i = 0; i < 40; i++)
		keys.push_back(Key{i * 0x9e3779b97f4a7c15UL, i});
	for (auto &k : keys)
		ASSERT_TRUE(insert(k, make(k)));
	EXPECT_GT(Checker::of(&array).nodes, 1U);
	while (keys.size() > 10) {
		ASSERT_EQ(remove(keys.back()), 1);
		keys.pop_back();
		Checker::of(&array);
	}
	Checker c = Checker::of(&array);
	EXPECT_EQ(c.nodes, 1U) << "ten leaves fit in one node";
	EXPECT_EQ(c.shortcuts, 0U);
	for (auto &k : keys)
		EXPECT_NE(find(k), nullptr);
}

TEST_F(AssocFixture, CancelledEditsLeaveTheArrayAlone)
{
	for (unsigned long i = 0; i < 16; i++) {
		Key k{i << 4, 0}; // all in slot 0 of the root: a full node
		ASSERT_TRUE(insert(k, make(k)));
	}
	Checker before = Checker::of(&array);
	Key k{0xf0f0, 0};
	Obj *o = make(k);
	struct assoc_array_edit *edit = assoc_array_insert(&array, &ops, &k, o);
	ASSERT_FALSE(IS_ERR(edit));
	assoc_array_cancel_edit(edit);
	put(o);
	Key gone{0, 0};
	edit = assoc_array_delete(&array, &ops, &gone);
	ASSERT_FALSE(IS_ERR_OR_NULL(edit));
	assoc_array_cancel_edit(edit);
	EXPECT_EQ(Checker::of(&array).leaves, before.leaves);

	edit = assoc_array_clear(&array, &ops);
	ASSERT_FALSE(IS_ERR_OR_NULL(edit));
	assoc_array_apply_edit(edit);
	EXPECT_EQ(array.root, nullptr);
	EXPECT_EQ(assoc_array_clear(&array, &ops), nullptr);
}

TEST_F(AssocFixture, FailedPreparationChangesNothing)
{
	std::mt19937_64 rng(3);
	std::map<Key, Obj *> model;
	for (int i = 0; i < 300; i++) {
		Key k{(rng() % 64) << 8 | 0x55, rng() % 4};
		Obj *o = make(k);
		hosted_fail_allocations_after(rng() % 3);
		bool ok = insert(k, o);
		hosted_fail_allocations_after(-1);
		if (!ok) {
			put(o);
		} else {
			if (model.count(k))
				rcu_barrier();
			model[k] = o;
		}
		Checker c = Checker::of(&array);
		ASSERT_EQ(c.leaves, model);
	}
}

bool keep_all(void *object, void *data)
{
	((Obj *)object)->refs++;
	return true;
}

bool keep_even(void *object, void *data)
{
	Obj *o = (Obj *)object;
	if (o->key[1] % 2)
		return false;
	o->refs++;
	return true;
}

bool keep_none(void *object, void *data)
{
	return false;
}

TEST_F(AssocFixture, GarbageCollectionKeepsWhatTheIteratorKeeps)
{
	std::map<Key, Obj *> model;
	for (unsigned long i = 0; i < 200; i++) {
		Key k{(i % 7) << 20 | 0x3, i};
		Obj *o = make(k);
		ASSERT_TRUE(insert(k, o));
		model[k] = o;
	}
	ASSERT_EQ(assoc_array_gc(&array, &ops, keep_all, nullptr), 0);
	rcu_barrier();
	EXPECT_EQ(Checker::of(&array).leaves, model);

	ASSERT_EQ(assoc_array_gc(&array, &ops, keep_even, nullptr), 0);
	rcu_barrier();
	for (auto it = model.begin(); it != model.end();)
		it = it->first[1] % 2 ? model.erase(it) : std::next(it);
	EXPECT_EQ(Checker::of(&array).leaves, model);
	for (auto &kv : model)
		EXPECT_EQ(find(kv.first), kv.second);
	EXPECT_EQ(live_objects.load(), (long)model.size());

	ASSERT_EQ(assoc_array_gc(&array, &ops, keep_none, nullptr), 0);
	EXPECT_EQ(array.root, nullptr);
	EXPECT_EQ(array.nr_leaves_on_tree, 0UL);
}

TEST_F(AssocFixture, GarbageCollectionFailureLeavesTheArrayWhole)
{
	std::map<Key, Obj *> model;
	for (unsigned long i = 0; i < 100; i++) {
		Key k{i << 30 | 0x7, i};
		Obj *o = make(k);
		ASSERT_TRUE(insert(k, o));
		model[k] = o;
	}
	for (long budget = 0; budget < 12; budget += 3) {
		hosted_fail_allocations_after(budget);
		int err = assoc_array_gc(&array, &ops, keep_all, nullptr);
		hosted_fail_allocations_after(-1);
		rcu_barrier();
		if (err)
			EXPECT_EQ(err, -ENOMEM);
		EXPECT_EQ(Checker::of(&array).leaves, model);
		EXPECT_EQ(live_objects.load(), (long)model.size()) << "references balance";
	}
}

int count_leaf(const void *object, void *data)
{
	(*(int *)data)++;
	return 0;
}

class AssocRandom : public AssocFixture, public ::testing::WithParamInterface<int> {};

TEST_P(AssocRandom, MatchesAMap)
{
	std::mt19937_64 rng(GetParam());
	std::map<Key, Obj *> model;
	// Families of keys that agree in long runs of bits, so that nodes
	// fill in one slot and shortcuts appear at many depths.
	auto random_key = [&]() -> Key {
		switch (rng() % 4) {
		case 0: return Key{rng() % 512, 0};
		case 1: return Key{0xdead0000UL | (rng() % 8) << 40, rng() % 64};
		case 2: return Key{0x5, (rng() % 32) << (4 * (rng() % 15))};
		default: return Key{rng(), rng()};
		}
	};
	unsigned most_shortcuts = 0, most_nodes = 0;
	for (int step = 0; step < 6000; step++) {
		unsigned op = rng() % 10;
		Key k = random_key();
		if (op < 5) {
			Obj *o = make(k);
			bool fail = rng() % 25 == 0;
			if (fail)
				hosted_fail_allocations_after((long)(rng() % 3));
			bool ok = insert(k, o);
			hosted_fail_allocations_after(-1);
			if (!ok) {
				put(o);
				continue;
			}
			model[k] = o;
		} else if (op < 8) {
			if (!model.empty() && rng() % 3)
				k = std::next(model.begin(), rng() % model.size())->first;
			int got = remove(k);
			ASSERT_EQ(got, (int)model.count(k));
			model.erase(k);
		} else if (op < 9) {
			auto it = model.find(k);
			ASSERT_EQ(find(k), it == model.end() ? nullptr : it->second);
			if (!model.empty()) {
				auto any = std::next(model.begin(), rng() % model.size());
				ASSERT_EQ(find(any->first), any->second);
			}
		} else if (rng() % 10 == 0) {
			ASSERT_EQ(assoc_array_gc(&array, &ops, keep_even, nullptr), 0);
			for (auto it = model.begin(); it != model.end();)
				it = it->first[1] % 2 ? model.erase(it) : std::next(it);
		}
		if (step % 100 == 0) {
			Checker c = Checker::of(&array);
			ASSERT_EQ(c.leaves, model) << "after step " << step;
			most_shortcuts = std::max(most_shortcuts, c.shortcuts);
			most_nodes = std::max(most_nodes, c.nodes);
			int n = 0;
			EXPECT_EQ(assoc_array_iterate(&array, count_leaf, &n), 0);
			EXPECT_EQ(n, (int)model.size());
			rcu_barrier();
		}
	}
	EXPECT_GT(most_shortcuts, 1U) << "the key families should make shortcuts";
	EXPECT_GT(most_nodes, 10U);
	while (!model.empty()) {
		ASSERT_EQ(remove(model.begin()->first), 1);
		model.erase(model.begin());
	}
	EXPECT_EQ(array.root, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AssocRandom, ::testing::Values(1, 2, 3, 4));

TEST_F(AssocFixture, ReadersUnderRcuFindWhatIsThere)
{
	std::vector<Key> stable;
	for (unsigned long i = 0; i < 50; i++) {
		Key k{i << 4 | 1, 99};
		stable.push_back(k);
		ASSERT_TRUE(insert(k, make(k)));
	}
	std::atomic<bool> stop{false};
	std::atomic<long> misses{0};
	std::vector<std::thread> readers;
	for (int r = 0; r < 3; r++)
		readers.emplace_back([&, r] {
			std::mt19937 rng(r);
			while (!stop.load()) {
				rcu_read_lock();
				const Key &k = stable[rng() % stable.size()];
				Obj *o = (Obj *)assoc_array_find(&array, &ops, &k);
				if (!o || o->key != k)
					misses++;
				rcu_read_unlock();
			}
		});
	std::mt19937_64 rng(9);
	std::set<Key> extra;
	for (int step = 0; step < 4000; step++) {
		Key k{(rng() % 256) << 4 | 1, rng() % 8};
		if (extra.count(k)) {
			ASSERT_EQ(remove(k), 1);
			extra.erase(k);
		} else {
			ASSERT_TRUE(insert(k, make(k)));
			extra.insert(k);
		}
	}
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(misses.load(), 0) << "a stable key went missing under a concurrent edit";
}

} // namespace
