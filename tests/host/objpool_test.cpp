// Object pools: limits, the spread of objects over the CPUs' rings,
// owner and holder lifetimes, and lock-free push/pop from many threads
// without losing or duplicating an object.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/cpumask.h>
#include <kavro/objpool.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>

// The pool's two allocators, played here so the test can see which one
// served a ring, make either fail, and count what is still allocated.
namespace {
std::atomic<int> vmalloc_calls{0}, kmalloc_node_calls{0}, live_blocks{0};
std::atomic<bool> vmalloc_fails{false};
std::mutex vmalloc_lock;
std::set<const void *> vmalloc_blocks;
} // namespace

extern "C" void *__wrap___vmalloc_node_range_noprof(unsigned long size, unsigned long align,
					     unsigned long start, unsigned long end, gfp_t gfp,
					     unsigned long prot, unsigned long vm_flags, int node,
					     const void *caller)
{
	vmalloc_calls++;
	if (vmalloc_fails)
		return nullptr;
	void *p = std::malloc(size);
	std::lock_guard<std::mutex> g(vmalloc_lock);
	vmalloc_blocks.insert(p);
	live_blocks++;
	return p;
}

extern "C" bool __wrap_is_vmalloc_addr(const void *x)
{
	std::lock_guard<std::mutex> g(vmalloc_lock);
	return vmalloc_blocks.count(x) != 0;
}

extern "C" void __wrap_vfree(const void *addr)
{
	{
		std::lock_guard<std::mutex> g(vmalloc_lock);
		ASSERT_EQ(vmalloc_blocks.erase(addr), 1u) << "vfree of a block vmalloc did not give";
	}
	live_blocks--;
	std::free(const_cast<void *>(addr));
}

extern "C" void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	kmalloc_node_calls++;
	return kmalloc(size, flags);
}

namespace {

class Objpool : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_possible = __cpu_possible_mask;
		possible(64);
		vmalloc_calls = kmalloc_node_calls = 0;
		vmalloc_fails = false;
		live_at_start = hosted_live_allocations();
		hosted_take_log();
	}
	void TearDown() override
	{
		__cpu_possible_mask = saved_possible;
		EXPECT_EQ(live_blocks.load(), 0) << "vmalloc'ed rings left behind";
		EXPECT_EQ(hosted_live_allocations(), live_at_start) << "kmalloc'ed memory left behind";
		EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
	}
	// CPUs 0 to n - 1 are possible; host threads stand for CPUs.
	static void possible(unsigned int n)
	{
		cpumask_clear(&__cpu_possible_mask);
		for (unsigned int cpu = 0; cpu < n; cpu++)
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
	}
	struct cpumask saved_possible;
	long live_at_start;
};

int count_release(struct objpool_head *pool, void *context)
{
	(*static_cast<int *>(context))++;
	return 0;
}

TEST_F(Objpool, limits_on_counts_and_sizes)
{
	struct {
		int nr_objs, size, expect;
	} cases[] = {
		{0, 8, -EINVAL},
		{(1 << 24) + 1, 8, -EINVAL},
		{-1, 8, -EINVAL},
		{4, 0, -EINVAL},
		{4, 65537, -EINVAL},
		{4, 1, 0},
		{4, 65536, 0},
	};
	for (auto &c : cases) {
		struct objpool_head pool;
		int released = 0;
		int rc = objpool_init(&pool, c.nr_objs, c.size, GFP_KERNEL, &released, nullptr,
				      count_release);
		EXPECT_EQ(rc, c.expect) << c.nr_objs << " objects of " << c.size << " bytes";
		if (rc == 0) {
			objpool_fini(&pool);
			EXPECT_EQ(released, 1);
		}
	}
	struct objpool_head pool;
	ASSERT_EQ(objpool_init(&pool, 3, 1, GFP_KERNEL, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(pool.obj_size, 8) << "object size rounds up to 8 bytes";
	EXPECT_EQ(pool.nr_possible_cpus, 64);
	EXPECT_EQ(pool.capacity, 4);
	objpool_fini(&pool);
}

TEST_F(Objpool, objects_spread_over_cpus_and_pop_visits_every_ring)
{
	ASSERT_LT(raw_smp_processor_id(), 4);
	possible(4);
	struct objpool_head pool;
	ASSERT_EQ(objpool_init(&pool, 10, 24, GFP_KERNEL, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(pool.nr_objs, 10);
	EXPECT_EQ(pool.nr_possible_cpus, 4);
	EXPECT_EQ(pool.capacity, 16);
	const uint32_t expect[] = {3, 3, 2, 2};
	for (int cpu = 0; cpu < 4; cpu++) {
		EXPECT_EQ(pool.cpu_slots[cpu]->tail, expect[cpu]) << "cpu " << cpu;
		EXPECT_EQ(pool.cpu_slots[cpu]->last, expect[cpu]) << "cpu " << cpu;
		EXPECT_EQ(pool.cpu_slots[cpu]->mask, 15u);
	}
	EXPECT_EQ(vmalloc_calls.load(), 4) << "GFP_KERNEL rings come from vmalloc";

	std::set<void *> got;
	for (int i = 0; i < 10; i++) {
		void *obj = objpool_pop(&pool);
		ASSERT_NE(obj, nullptr) << "pop " << i;
		EXPECT_EQ((uintptr_t)obj % 8, 0u);
		got.insert(obj);
	}
	EXPECT_EQ(got.size(), 10u) << "every object handed out once";
	EXPECT_EQ(objpool_pop(&pool), nullptr) << "the 11th pop finds every ring empty";
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(pool.cpu_slots[cpu]->head, expect[cpu]) << "ring of cpu " << cpu << " drained";

	// Pushed objects go to the local ring and come back.
	for (void *obj : got)
		EXPECT_EQ(objpool_push(obj, &pool), 0);
	EXPECT_EQ(pool.cpu_slots[raw_smp_processor_id()]->last - pool.cpu_slots[raw_smp_processor_id()]->head,
		  10u);
	objpool_fini(&pool);
}

TEST_F(Objpool, allocator_choice_follows_the_flags)
{
	struct objpool_head pool;
	ASSERT_EQ(objpool_init(&pool, 8, 16, GFP_ATOMIC, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(vmalloc_calls.load(), 0) << "atomic callers never reach vmalloc";
	EXPECT_EQ(kmalloc_node_calls.load(), 64);
	objpool_fini(&pool);

	vmalloc_calls = kmalloc_node_calls = 0;
	vmalloc_fails = true;
	ASSERT_EQ(objpool_init(&pool, 8, 16, GFP_KERNEL, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(vmalloc_calls.load(), 64);
	EXPECT_EQ(kmalloc_node_calls.load(), 64) << "falls back to kmalloc";
	objpool_fini(&pool);
}

TEST_F(Objpool, pool_outlives_its_owner_until_the_last_object_is_dropped)
{
	struct objpool_head pool;
	int released = 0;
	ASSERT_EQ(objpool_init(&pool, 4, 32, GFP_KERNEL, &released, nullptr, count_release), 0);
	void *a = objpool_pop(&pool);
	void *b = objpool_pop(&pool);
	ASSERT_TRUE(a && b);

	objpool_fini(&pool);
	EXPECT_EQ(released, 0) << "two objects are still out";
	EXPECT_NE(pool.cpu_slots, nullptr);
	EXPECT_EQ(objpool_drop(nullptr, &pool), -EINVAL);
	EXPECT_EQ(objpool_drop(a, nullptr), -EINVAL);
	EXPECT_EQ(objpool_drop(a, &pool), -EAGAIN);
	EXPECT_EQ(released, 0);
	EXPECT_EQ(objpool_drop(b, &pool), 0) << "the last drop frees the pool";
	EXPECT_EQ(released, 1);
	EXPECT_EQ(pool.cpu_slots, nullptr);
	objpool_free(&pool); // already freed: nothing happens, release not called again
	EXPECT_EQ(released, 1);
}

TEST_F(Objpool, failing_object_constructor_releases_everything)
{
	struct Ctx {
		int seen = 0;
	} ctx;
	struct objpool_head pool;
	int rc = objpool_init(&pool, 10, 16, GFP_KERNEL, &ctx,
			      [](void *obj, void *context) {
				      auto *c = static_cast<Ctx *>(context);
				      return ++c->seen == 5 ? -ENOSPC : 0;
			      },
			      nullptr);
	EXPECT_EQ(rc, -ENOSPC);
	EXPECT_EQ(ctx.seen, 5);
	// TearDown checks that no ring or pointer array survived.

	hosted_fail_allocations_after(3);
	vmalloc_fails = true;
	EXPECT_EQ(objpool_init(&pool, 10, 16, GFP_KERNEL, nullptr, nullptr, nullptr), -ENOMEM);
	hosted_fail_allocations_after(-1);
}

// An NMI pushing while a push on the same CPU is between reserving and
// publishing: neither entry may become visible before both are written,
// and afterwards both are.
TEST_F(Objpool, push_nested_inside_a_push_publishes_in_order)
{
	ASSERT_LT(raw_smp_processor_id(), 2);
	possible(2);
	struct objpool_head pool;
	ASSERT_EQ(objpool_init(&pool, 2, 8, GFP_KERNEL, nullptr, nullptr, nullptr), 0);
	void *a = objpool_pop(&pool);
	void *b = objpool_pop(&pool);
	ASSERT_TRUE(a && b);
	ASSERT_EQ(objpool_pop(&pool), nullptr);

	struct objpool_slot *slot = pool.cpu_slots[raw_smp_processor_id()];
	uint32_t outer = __objpool_reserve(&pool, slot);
	objpool_push(b, &pool); // the "NMI"
	EXPECT_EQ(objpool_pop(&pool), nullptr) << "nested push exposed the unwritten outer entry";
	WRITE_ONCE(slot->entries[outer & slot->mask], a);
	__objpool_publish(slot, outer);
	EXPECT_EQ(slot->last, slot->tail);
	std::set<void *> back{objpool_pop(&pool), objpool_pop(&pool)};
	EXPECT_EQ(back, (std::set<void *>{a, b}));
	objpool_push(a, &pool);
	objpool_push(b, &pool);
	objpool_fini(&pool);
}

TEST_F(Objpool, many_threads_never_lose_or_duplicate_objects)
{
	constexpr int kObjs = 64, kThreads = 8, kRounds = 20000;
	struct Obj {
		std::atomic<int> owned;
		int id;
	};
	struct objpool_head pool;
	ASSERT_EQ(objpool_init(&pool, kObjs, sizeof(Obj), GFP_KERNEL, nullptr,
			       [](void *o, void *) {
				       static int next;
				       new (o) Obj{{0}, next++};
				       return 0;
			       },
			       nullptr),
		  0);

	std::atomic<int> duplicates{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			std::mt19937 rng(t);
			std::vector<Obj *> mine;
			for (int r = 0; r < kRounds; r++) {
				if (mine.size() < 6 && (rng() & 1)) {
					auto *o = static_cast<Obj *>(objpool_pop(&pool));
					if (!o)
						continue;
					if (o->owned.exchange(1) != 0)
						duplicates++;
					mine.push_back(o);
				} else if (!mine.empty()) {
					Obj *o = mine.back();
					mine.pop_back();
					o->owned.store(0);
					objpool_push(o, &pool);
				}
			}
			for (Obj *o : mine) {
				o->owned.store(0);
				objpool_push(o, &pool);
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(duplicates.load(), 0) << "an object was handed to two holders at once";

	std::set<int> ids;
	while (auto *o = static_cast<Obj *>(objpool_pop(&pool)))
		ids.insert(o->id);
	EXPECT_EQ(ids.size(), (size_t)kObjs) << "objects lost";
	objpool_fini(&pool);
	EXPECT_EQ(refcount_read(&pool.ref), (unsigned)kObjs) << "the drained objects keep the pool";
	// They were popped above and never pushed: drop them to free the pool.
	for (int i = 0; i < kObjs; i++)
		objpool_drop(reinterpret_cast<void *>(1), &pool);
	EXPECT_EQ(pool.cpu_slots, nullptr);
}

} // namespace
