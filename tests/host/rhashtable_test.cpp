// Resizable hash tables: sizing and thresholds, the resize worker, list
// tables, walks across a resize, allocation failure, a randomised
// differential test against std::unordered_map and lock-free readers
// racing a writer that resizes.
//
// The hosted work queue runs the resize worker only at hosted_run_work(),
// and the hosted RCU frees old tables only at rcu_barrier(), which the
// tests call when no reader is inside a read-side section.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kavro_host.h"
#include "hosted_workqueue.h"

#include <kavro/rhashtable.h>

namespace {

struct Obj {
	u32 key;
	struct rhash_head node;
	u32 value;
};

struct LObj {
	u32 key;
	struct rhlist_head node;
	u32 value;
};

rhashtable_params obj_params(u16 hint = 0, unsigned int max_size = 0, u16 min_size = 0, bool shrink = false)
{
	rhashtable_params p = {};
	p.nelem_hint = hint;
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(Obj, key);
	p.head_offset = offsetof(Obj, node);
	p.max_size = max_size;
	p.min_size = min_size;
	p.automatic_shrinking = shrink;
	return p;
}

rhashtable_params lobj_params()
{
	rhashtable_params p = {};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(LObj, key);
	p.head_offset = offsetof(LObj, node);
	return p;
}

unsigned int table_size(rhashtable *ht)
{
	return ht->tbl->size;
}

void settle()
{
	hosted_run_work();
	rcu_barrier();
}

struct Pool {
	std::vector<std::unique_ptr<Obj>> objs;
	Obj *make(u32 key)
	{
		objs.push_back(std::make_unique<Obj>());
		objs.back()->key = key;
		objs.back()->value = key * 7;
		return objs.back().get();
	}
};

TEST(RhashtableTest, initial_size_follows_hints_and_limits)
{
	struct Case {
		u16 hint;
		unsigned int max_size;
		u16 min_size;
		unsigned int size, min, max_elems;
	} cases[] = {
		{0, 0, 0, 64, 4, 1u << 31},
		{100, 0, 0, 256, 4, 1u << 31},
		{0, 0, 5, 64, 8, 1u << 31},
		{1, 0, 0, 4, 4, 1u << 31},
		{0, 1024, 0, 64, 4, 2048},
		{0, 1500, 0, 64, 4, 2048},
		{0, 0, 200, 256, 256, 1u << 31},
	};
	for (const auto &c : cases) {
		rhashtable ht;
		rhashtable_params p = obj_params(c.hint, c.max_size, c.min_size);
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		EXPECT_EQ(table_size(&ht), c.size) << "hint " << c.hint << " min " << c.min_size;
		EXPECT_EQ(ht.p.min_size, c.min) << "hint " << c.hint << " min " << c.min_size;
		EXPECT_EQ(ht.max_elems, c.max_elems) << "max " << c.max_size;
		rhashtable_destroy(&ht);
	}
	settle();
}

TEST(RhashtableTest, init_rejects_missing_hash_or_compare)
{
	rhashtable ht;
	rhashtable_params p = {};
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
	p.obj_hashfn = [](const void *, u32, u32) -> u32 { return 0; };
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "obj_hashfn without obj_cmpfn";
}

TEST(RhashtableTest, growth_is_scheduled_past_three_quarters_and_shrink_below_thirty_percent)
{
	rhashtable ht;
	rhashtable_params p = obj_params(0, 0, 0, true);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Pool pool;
	for (u32 k = 0; k < 48; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &pool.make(k)->node, p), 0);
	EXPECT_EQ(hosted_pending_work(), 0) << "48 of 64 is not above 75%";
	ASSERT_EQ(rhashtable_insert_fast(&ht, &pool.make(48)->node, p), 0);
	EXPECT_EQ(hosted_pending_work(), 1) << "the 49th insertion schedules growth";
	settle();
	EXPECT_EQ(table_size(&ht), 128u);
	for (u32 k = 0; k < 49; k++)
		ASSERT_NE(rhashtable_lookup_fast(&ht, &k, p), nullptr) << "key " << k << " lost by the rehash";

	// 38 is not below 384 / 10; 37 is, and 37 * 3 / 2 rounds up to 64.
	for (u32 k = 48; k >= 38; k--)
		ASSERT_EQ(rhashtable_remove_fast(&ht, &pool.objs[k]->node, p), 0);
	EXPECT_EQ(atomic_read(&ht.nelems), 38);
	EXPECT_EQ(hosted_pending_work(), 0);
	ASSERT_EQ(rhashtable_remove_fast(&ht, &pool.objs[37]->node, p), 0);
	EXPECT_EQ(hosted_pending_work(), 1);
	settle();
	EXPECT_EQ(table_size(&ht), 64u);
	for (u32 k = 0; k < 37; k++)
		ASSERT_EQ(static_cast<Obj *>(rhashtable_lookup_fast(&ht, &k, p)), pool.objs[k].get());
	rhashtable_destroy(&ht);
	settle();
}

TEST(RhashtableTest, element_limit_gives_e2big)
{
	rhashtable ht;
	rhashtable_params p = obj_params(0, 1024);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Pool pool;
	for (u32 k = 0; k < 2048; k++) {
		ASSERT_EQ(rhashtable_insert_fast(&ht, &pool.make(k)->node, p), 0) << "insertion " << k;
		if (k % 64 == 0)
			settle();
	}
	settle();
	EXPECT_EQ(table_size(&ht), 1024u) << "growth stops at max_size";
	EXPECT_EQ(rhashtable_insert_fast(&ht, &pool.make(5000)->node, p), -E2BIG);
	EXPECT_EQ(atomic_read(&ht.nelems), 2048);
	rhashtable_destroy(&ht);
	settle();
}

TEST(RhashtableTest, duplicates_and_missing_objects)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Pool pool;
	Obj *a = pool.make(7), *b = pool.make(7), *c = pool.make(8);
	ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &a->node, p), 0);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &b->node, p), -EEXIST);
	EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &b->node, p), a) << "get form returns the holder";
	EXPECT_EQ(rhashtable_remove_fast(&ht, &c->node, p), -ENOENT);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &b->node, p), -ENOENT) << "an equal key is not the object";
	EXPECT_EQ(rhashtable_remove_fast(&ht, &a->node, p), 0);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &a->node, p), -ENOENT);
	EXPECT_EQ(atomic_read(&ht.nelems), 0);
	rhashtable_destroy(&ht);
	settle();
}

TEST(RhashtableTest, list_table_keeps_objects_with_equal_keys)
{
	rhltable hlt;
	rhashtable_params p = lobj_params();
	ASSERT_EQ(rhltable_init(&hlt, &p), 0);
	LObj objs[4] = {};
	for (int i = 0; i < 3; i++) {
		objs[i].key = 5;
		objs[i].value = i;
		ASSERT_EQ(rhltable_insert(&hlt, &objs[i].node, p), 0);
	}
	objs[3].key = 6;
	ASSERT_EQ(rhltable_insert(&hlt, &objs[3].node, p), 0);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2) << "nelems counts distinct keys";

	auto values = [&](u32 key) {
		std::vector<u32> v;
		rcu_read_lock();
		for (rhlist_head *l = rhltable_lookup(&hlt, &key, p); l; l = l->next)
			v.push_back(container_of(l, LObj, node)->value);
		rcu_read_unlock();
		return v;
	};
	EXPECT_EQ(values(5), (std::vector<u32>{2, 1, 0})) << "the newest object comes first";

	ASSERT_EQ(rhltable_remove(&hlt, &objs[1].node, p), 0);
	EXPECT_EQ(values(5), (std::vector<u32>{2, 0}));
	ASSERT_EQ(rhltable_remove(&hlt, &objs[2].node, p), 0);
	EXPECT_EQ(values(5), (std::vector<u32>{0})) << "the next object takes the chain slot";
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
	ASSERT_EQ(rhltable_remove(&hlt, &objs[0].node, p), 0);
	EXPECT_TRUE(values(5).empty());
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
	EXPECT_EQ(rhltable_remove(&hlt, &objs[0].node, p), -ENOENT);

	int freed = 0;
	rhltable_free_and_destroy(&hlt, [](void *, void *arg) { ++*static_cast<int *>(arg); }, &freed);
	EXPECT_EQ(freed, 1);
	settle();
}

TEST(RhashtableTest, walk_across_a_resize_restarts_once_and_misses_nothing)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Pool pool;
	for (u32 k = 0; k < 40; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &pool.make(k)->node, p), 0);

	rhashtable_iter iter;
	std::multiset<u32> seen;
	rhashtable_walk_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_walk_start_check(&iter), 0);
	for (int i = 0; i < 10; i++) {
		auto *o = static_cast<Obj *>(rhashtable_walk_next(&iter));
		ASSERT_FALSE(IS_ERR_OR_NULL(o));
		seen.insert(o->key);
	}
	auto *peeked = static_cast<Obj *>(rhashtable_walk_peek(&iter));
	ASSERT_FALSE(IS_ERR_OR_NULL(peeked));
	rhashtable_walk_stop(&iter);

	for (u32 k = 40; k < 60; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &pool.make(k)->node, p), 0);
	settle();
	ASSERT_EQ(table_size(&ht), 128u);

	EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
	int again = 0;
	for (;;) {
		void *o = rhashtable_walk_next(&iter);
		if (!o)
			break;
		if (IS_ERR(o)) {
			again++;
			continue;
		}
		seen.insert(static_cast<Obj *>(o)->key);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(again, 0);
	for (u32 k = 0; k < 60; k++)
		EXPECT_GE(seen.count(k), 1u) << "walk missed key " << k;

	// A walk that is not interrupted returns every object exactly once.
	seen.clear();
	rhashtable_walk_enter(&ht, &iter);
	rhashtable_walk_start(&iter);
	for (void *o; (o = rhashtable_walk_next(&iter));)
		seen.insert(static_cast<Obj *>(o)->key);
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(seen.size(), 60u);
	EXPECT_EQ(std::set<u32>(seen.begin(), seen.end()).size(), 60u);
	rhashtable_destroy(&ht);
	settle();
}

TEST(RhashtableTest, failed_emergency_table_leaves_the_table_unchanged)
{
	rhashtable ht;
	rhashtable_params p = obj_params(0, 0, 0, false);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Pool pool;
	for (u32 k = 0; k < 64; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &pool.make(k)->node, p), 0);
	ASSERT_EQ(rhashtable_insert_fast(&ht, &pool.make(64)->node, p), 0) << "65 in 64 is still allowed";
	// The worker has not run: above 100% an insertion needs an emergency table.
	hosted_fail_allocations_after(0);
	Obj *extra = pool.make(65);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &extra->node, p), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(atomic_read(&ht.nelems), 65);
	u32 k = 65;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, p), nullptr);
	settle();
	EXPECT_EQ(table_size(&ht), 128u) << "the worker retried the growth";
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &extra->node, p), 0);
	rhashtable_destroy(&ht);
	settle();

	hosted_fail_allocations_after(0);
	EXPECT_EQ(rhashtable_init(&ht, &p), -ENOMEM) << "no table at all is reported, not hidden";
	hosted_fail_allocations_after(-1);
}

TEST(RhashtableTest, emergency_growth_without_the_worker_chains_tables)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Pool pool;
	// The worker never runs: insertions beyond 100% attach future tables.
	for (u32 k = 0; k < 1000; k++)
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &pool.make(k)->node, p), 0) << k;
	EXPECT_NE(ht.tbl->future_tbl, nullptr);
	for (u32 k = 0; k < 1000; k++)
		ASSERT_NE(rhashtable_lookup_fast(&ht, &k, p), nullptr) << k;
	for (u32 k = 0; k < 1000; k += 2)
		ASSERT_EQ(rhashtable_remove_fast(&ht, &pool.objs[k]->node, p), 0) << k;
	settle();
	EXPECT_EQ(ht.tbl->future_tbl, nullptr) << "the worker folds the chain into one table";
	for (u32 k = 0; k < 1000; k++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, p) != nullptr, k % 2 == 1) << k;
	int freed = 0;
	rhashtable_free_and_destroy(&ht, [](void *, void *arg) { ++*static_cast<int *>(arg); }, &freed);
	EXPECT_EQ(freed, 500);
	settle();
}

// A hash that ignores the seed: every key lands in one bucket whatever the
// table. Each chain of 16 needs a same-size emergency table; while one is
// pending a second cannot be attached (-EBUSY) until the worker folds it in.
TEST(RhashtableTest, long_chains_take_emergency_tables_and_busy_until_the_worker_runs)
{
	rhashtable ht;
	rhashtable_params p = {};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(Obj, key);
	p.head_offset = offsetof(Obj, node);
	p.hashfn = [](const void *key, u32, u32) -> u32 { return *static_cast<const u32 *>(key) & 0xff00; };
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Pool pool;
	for (u32 k = 0; k < 32; k++)
		EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &pool.make(k)->node, p), 0) << k;
	EXPECT_EQ(ht.tbl->size, 64u) << "same-size table for a long chain";
	EXPECT_NE(ht.tbl->future_tbl, nullptr);
	Obj *busy = pool.make(32);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &busy->node, p), -EBUSY);
	settle();
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);
	for (u32 k = 32; k < 48; k++)
		EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &pool.make(k)->node, p), 0) << k;
	for (u32 k = 0; k < 48; k++)
		EXPECT_NE(rhashtable_lookup_fast(&ht, &k, p), nullptr) << k;
	rhashtable_destroy(&ht);
	settle();
}

// A table too large for one allocation is built from page-sized levels;
// shrinking brings back a flat one.
TEST(RhashtableTest, large_table_is_nested_and_keeps_every_key)
{
	rhashtable ht;
	rhashtable_params p = obj_params(0, 0, 0, true);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Pool pool;
	constexpr u32 n = 200000;
	for (u32 k = 0; k < n; k++) {
		ASSERT_EQ(rhashtable_insert_fast(&ht, &pool.make(k)->node, p), 0) << k;
		if (k % 4096 == 0)
			hosted_run_work();
	}
	settle();
	ASSERT_EQ(table_size(&ht), 512u * 1024);
	EXPECT_NE(ht.tbl->nest, 0u);
	for (u32 k = 0; k < n; k++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &k, p), pool.objs[k].get()) << k;
	u32 absent = n + 1;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &absent, p), nullptr);
	for (u32 k = 0; k < n - 100; k++) {
		ASSERT_EQ(rhashtable_remove_fast(&ht, &pool.objs[k]->node, p), 0) << k;
		if (k % 4096 == 0)
			hosted_run_work();
	}
	settle();
	EXPECT_EQ(ht.tbl->nest, 0u);
	for (u32 k = n - 100; k < n; k++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &k, p), pool.objs[k].get()) << k;
	rhashtable_destroy(&ht);
	settle();
}

TEST(RhashtableTest, random_operations_match_unordered_map)
{
	for (bool shrink : {false, true}) {
		rhashtable ht;
		rhashtable_params p = obj_params(0, 0, 0, shrink);
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		std::mt19937 rng(12345 + shrink);
		std::unordered_map<u32, Obj *> ref;
		Pool pool;
		unsigned int max_size = 0;
		for (int step = 0; step < 60000; step++) {
			// Phases of growth and decline so the table both grows and shrinks.
			int phase = (step / 10000) % 2;
			u32 key = rng() % 8000;
			unsigned int op = rng() % 10;
			if (op < (phase ? 1u : 6u)) {
				Obj *o = pool.make(key);
				int err = rhashtable_lookup_insert_fast(&ht, &o->node, p);
				if (ref.count(key))
					ASSERT_EQ(err, -EEXIST) << "step " << step;
				else {
					ASSERT_EQ(err, 0) << "step " << step;
					ref[key] = o;
				}
			} else if (op < 8) {
				auto it = ref.find(key);
				if (it == ref.end())
					continue;
				ASSERT_EQ(rhashtable_remove_fast(&ht, &it->second->node, p), 0) << "step " << step;
				ref.erase(it);
			} else {
				auto *o = static_cast<Obj *>(rhashtable_lookup_fast(&ht, &key, p));
				auto it = ref.find(key);
				ASSERT_EQ(o, it == ref.end() ? nullptr : it->second) << "step " << step;
			}
			if (rng() % 50 == 0)
				hosted_run_work();
			ASSERT_EQ((size_t)atomic_read(&ht.nelems), ref.size()) << "step " << step;
			max_size = std::max(max_size, table_size(&ht));
		}
		settle();
		for (auto &[key, o] : ref)
			ASSERT_EQ(rhashtable_lookup_fast(&ht, &key, p), o);
		std::set<u32> walked;
		rhashtable_iter iter;
		rhashtable_walk_enter(&ht, &iter);
		rhashtable_walk_start(&iter);
		for (void *o; (o = rhashtable_walk_next(&iter));)
			ASSERT_TRUE(walked.insert(static_cast<Obj *>(o)->key).second);
		rhashtable_walk_stop(&iter);
		rhashtable_walk_exit(&iter);
		EXPECT_EQ(walked.size(), ref.size());
		EXPECT_GE(max_size, 4096u);
		if (shrink)
			EXPECT_LT(table_size(&ht), max_size) << "the table never shrank";
		rhashtable_destroy(&ht);
		settle();
	}
}

TEST(RhashtableTest, readers_find_stable_keys_while_a_writer_resizes)
{
	rhashtable ht;
	rhashtable_params p = obj_params(0, 0, 0, true);
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	Pool pool;
	constexpr u32 stable = 200;
	for (u32 k = 0; k < stable; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &pool.make(k)->node, p), 0);
	std::vector<Obj *> churn;
	for (u32 k = 0; k < 20000; k++)
		churn.push_back(pool.make(100000 + k));

	std::atomic<bool> stop{false};
	std::atomic<long> misses{0}, lookups{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 3; t++) {
		readers.emplace_back([&, t] {
			std::mt19937 rng(t);
			while (!stop.load()) {
				u32 k = rng() % stable;
				rcu_read_lock();
				auto *o = static_cast<Obj *>(rhashtable_lookup(&ht, &k, p));
				if (!o || o->key != k)
					misses++;
				rcu_read_unlock();
				lookups++;
			}
		});
	}
	// Grow to thousands of buckets and back down, twice.
	for (int round = 0; round < 2; round++) {
		for (Obj *o : churn) {
			ASSERT_EQ(rhashtable_insert_fast(&ht, &o->node, p), 0);
			if (o->key % 512 == 0)
				hosted_run_work();
		}
		for (Obj *o : churn) {
			ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node, p), 0);
			if (o->key % 512 == 0)
				hosted_run_work();
		}
	}
	hosted_run_work();
	stop = true;
	for (auto &t : readers)
		t.join();
	rcu_barrier();
	EXPECT_EQ(misses.load(), 0) << "of " << lookups.load() << " lookups";
	EXPECT_EQ(atomic_read(&ht.nelems), (int)stable);
	rhashtable_destroy(&ht);
	settle();
}

} // namespace
