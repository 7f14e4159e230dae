// Memory pools: the reserve taken when the backend fails, refilled by
// frees before the backend sees them, resizing, and the sleeping wait of
// callers that may block until an element comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/gfp.h>
#include <kavro/jiffies.h>
#include <kavro/mempool.h>
#include <kavro/slab.h>

namespace {

// A backend the test controls: it can be made to fail, and it records the
// flags of every call and which elements it handed out.
struct Backend {
	std::atomic<bool> failing{false};
	// Succeed this many more times, then fail (negative: no limit).
	std::atomic<long> successes_left{-1};
	std::mutex lock;
	std::vector<gfp_t> alloc_flags;
	std::set<void *> live;
	int frees = 0;
	char storage[64];
	int next = 0;

	void *alloc(gfp_t gfp)
	{
		std::lock_guard<std::mutex> g(lock);
		alloc_flags.push_back(gfp);
		if (failing)
			return nullptr;
		if (successes_left >= 0) {
			if (successes_left == 0)
				return nullptr;
			successes_left--;
		}
		void *e = &storage[next++ % sizeof(storage)];
		live.insert(e);
		return e;
	}
	void free(void *e)
	{
		std::lock_guard<std::mutex> g(lock);
		EXPECT_EQ(live.erase(e), 1u) << "the backend freed an element it never gave";
		frees++;
	}
	size_t calls()
	{
		std::lock_guard<std::mutex> g(lock);
		return alloc_flags.size();
	}
};

void *backend_alloc(gfp_t gfp, void *data)
{
	return static_cast<Backend *>(data)->alloc(gfp);
}

void backend_free(void *element, void *data)
{
	static_cast<Backend *>(data)->free(element);
}

class Mempool : public ::testing::Test {
protected:
	Backend be;
	mempool_t pool{};

	void init(int min_nr)
	{
		ASSERT_EQ(mempool_init(&pool, min_nr, backend_alloc, backend_free, &be), 0);
	}
	void TearDown() override
	{
		if (pool.elements)
			mempool_exit(&pool);
		EXPECT_TRUE(be.live.empty()) << "elements leaked past mempool_exit";
	}
};

TEST_F(Mempool, init_fills_the_reserve_and_exit_returns_it)
{
	init(4);
	EXPECT_EQ(pool.min_nr, 4);
	EXPECT_EQ(pool.curr_nr, 4);
	EXPECT_EQ(be.live.size(), 4u);
	for (gfp_t f : be.alloc_flags)
		EXPECT_EQ(f, GFP_KERNEL) << "the reserve is filled with the caller's flags";
	mempool_exit(&pool);
	EXPECT_EQ(pool.elements, nullptr);
	EXPECT_EQ(be.frees, 4);
}

TEST_F(Mempool, init_failure_tears_the_pool_down)
{
	be.successes_left = 2;
	EXPECT_EQ(mempool_init(&pool, 4, backend_alloc, backend_free, &be), -ENOMEM);
	EXPECT_EQ(pool.elements, nullptr);
	EXPECT_EQ(pool.curr_nr, 0);
	EXPECT_EQ(be.frees, 2) << "the two elements allocated before the failure go back";
}

TEST_F(Mempool, empty_pool_is_a_thin_wrapper_over_the_backend)
{
	init(0);
	void *e = mempool_alloc(&pool, GFP_KERNEL);
	ASSERT_NE(e, nullptr);
	mempool_free(e, &pool);
	EXPECT_EQ(be.frees, 1) << "with no reserve to refill, a free goes to the backend";
	be.failing = true;
	EXPECT_EQ(mempool_alloc(&pool, GFP_ATOMIC), nullptr);
}

TEST_F(Mempool, backend_first_then_reserve_with_reduced_then_full_flags)
{
	init(2);
	be.alloc_flags.clear();
	// A working backend serves the request and the reserve stays whole.
	void *a = mempool_alloc(&pool, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(pool.curr_nr, 2);
	ASSERT_EQ(be.alloc_flags.size(), 1u);
	gfp_t first = be.alloc_flags[0];
	EXPECT_TRUE(first & __GFP_NOMEMALLOC);
	EXPECT_TRUE(first & __GFP_NORETRY);
	EXPECT_TRUE(first & __GFP_NOWARN);
	EXPECT_FALSE(first & (__GFP_DIRECT_RECLAIM | __GFP_IO))
		<< "the first try must neither sleep nor start I/O";

	// With the backend failing the reserve is used before any full-flag try.
	be.failing = true;
	be.alloc_flags.clear();
	void *b = mempool_alloc(&pool, GFP_KERNEL);
	void *c = mempool_alloc(&pool, GFP_KERNEL);
	EXPECT_TRUE(b && c && b != c);
	EXPECT_EQ(pool.curr_nr, 0);
	EXPECT_EQ(be.alloc_flags.size(), 2u);

	// Reserve empty, atomic caller: one reduced try, one full try, NULL.
	be.alloc_flags.clear();
	EXPECT_EQ(mempool_alloc(&pool, GFP_NOWAIT | __GFP_IO), nullptr);
	ASSERT_EQ(be.alloc_flags.size(), 2u);
	EXPECT_FALSE(be.alloc_flags[0] & __GFP_IO);
	EXPECT_TRUE(be.alloc_flags[1] & __GFP_IO);

	// Flags that already are the reduced ones get a single try.
	be.alloc_flags.clear();
	EXPECT_EQ(mempool_alloc(&pool, GFP_ATOMIC), nullptr);
	EXPECT_EQ(be.alloc_flags.size(), 1u);

	be.failing = false;
	mempool_free(b, &pool);
	mempool_free(c, &pool);
	mempool_free(a, &pool);
	EXPECT_EQ(pool.curr_nr, 2);
	EXPECT_EQ(be.frees, 1) << "only the element beyond a full reserve reaches the backend";
}

TEST_F(Mempool, preallocated_takes_only_from_the_reserve)
{
	init(1);
	be.alloc_flags.clear();
	void *e = mempool_alloc_preallocated(&pool);
	EXPECT_NE(e, nullptr);
	EXPECT_EQ(mempool_alloc_preallocated(&pool), nullptr);
	EXPECT_TRUE(be.alloc_flags.empty()) << "the backend is never called";
	mempool_free(e, &pool);
	EXPECT_EQ(pool.curr_nr, 1);
}

TEST_F(Mempool, resize_frees_surplus_and_fills_growth)
{
	init(4);
	EXPECT_EQ(mempool_resize(&pool, 1), 0);
	EXPECT_EQ(pool.min_nr, 1);
	EXPECT_EQ(pool.curr_nr, 1);
	EXPECT_EQ(be.frees, 3) << "the surplus goes back through the backend";

	EXPECT_EQ(mempool_resize(&pool, 6), 0);
	EXPECT_EQ(pool.min_nr, 6);
	EXPECT_EQ(pool.curr_nr, 6) << "growth is filled from the backend";

	// A failing backend leaves the reserve short but the resize succeeds;
	// frees top it up later.
	be.successes_left = 1;
	EXPECT_EQ(mempool_resize(&pool, 9), 0);
	EXPECT_EQ(pool.min_nr, 9);
	EXPECT_EQ(pool.curr_nr, 7);
	be.successes_left = -1;
	void *extra = mempool_alloc(&pool, GFP_KERNEL); // from the working backend
	ASSERT_NE(extra, nullptr);
	mempool_free(extra, &pool);
	EXPECT_EQ(pool.curr_nr, 8);
}

TEST_F(Mempool, resize_growth_without_memory_for_the_array_fails)
{
	init(2);
	hosted_fail_allocations_after(0);
	int rc = mempool_resize(&pool, 64);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(rc, -ENOMEM);
	EXPECT_EQ(pool.min_nr, 2);
	EXPECT_EQ(pool.curr_nr, 2);
}

// Waits until the pool has a sleeping waiter.
void wait_for_waiter(mempool_t *pool)
{
	for (int i = 0; i < 5000 && !waitqueue_active(&pool->wait); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(waitqueue_active(&pool->wait)) << "the allocation never went to sleep";
}

TEST_F(Mempool, blocking_allocation_sleeps_until_an_element_is_freed)
{
	init(1);
	void *held = mempool_alloc_preallocated(&pool);
	ASSERT_NE(held, nullptr);
	be.failing = true;

	std::atomic<void *> got{nullptr};
	std::thread waiter([&] { got = mempool_alloc(&pool, GFP_KERNEL); });
	wait_for_waiter(&pool);
	EXPECT_EQ(got.load(), nullptr);

	mempool_free(held, &pool);
	waiter.join();
	EXPECT_EQ(got.load(), held) << "the freed element goes to the waiter";
	EXPECT_EQ(pool.curr_nr, 0);
	be.failing = false;
	mempool_free(got.load(), &pool);
}

TEST_F(Mempool, blocking_allocation_asks_the_backend_again_after_each_wait)
{
	init(0);
	be.failing = true;
	std::atomic<void *> got{nullptr};
	std::thread waiter([&] { got = mempool_alloc(&pool, GFP_KERNEL); });
	wait_for_waiter(&pool);
	size_t calls = be.calls();

	// Memory came free without any element coming back: the waiter finds
	// out when its wait slice ends.
	be.failing = false;
	__atomic_fetch_add(const_cast<unsigned long *>(&jiffies), 5 * HZ, __ATOMIC_RELAXED);
	waiter.join();
	ASSERT_NE(got.load(), nullptr);
	EXPECT_GT(be.calls(), calls);
	EXPECT_TRUE(be.alloc_flags.back() & __GFP_DIRECT_RECLAIM)
		<< "after a wait the backend gets the caller's full flags";
	mempool_free(got.load(), &pool);
}

TEST(MempoolBackends, create_and_destroy_with_the_ready_made_backends)
{
	long live = hosted_live_allocations();
	mempool_destroy(nullptr);

	mempool_t *kp = mempool_create_kmalloc_pool(3, 100);
	ASSERT_NE(kp, nullptr);
	void *e = mempool_alloc(kp, GFP_KERNEL);
	ASSERT_NE(e, nullptr);
	EXPECT_GE(ksize(e), 100u);
	mempool_free(e, kp);
	mempool_destroy(kp);

	struct kmem_cache *cache = kmem_cache_create("mempool_test", 48, 0, 0, nullptr);
	mempool_t *sp = mempool_create_slab_pool(2, cache);
	ASSERT_NE(sp, nullptr);
	e = mempool_alloc(sp, GFP_NOWAIT);
	ASSERT_NE(e, nullptr);
	mempool_free(e, sp);
	mempool_destroy(sp);
	kmem_cache_destroy(cache);

	mempool_t *vp = mempool_create(1, mempool_kvmalloc, mempool_kvfree, (void *)(size_t)20000);
	ASSERT_NE(vp, nullptr);
	mempool_destroy(vp);

	EXPECT_EQ(hosted_live_allocations(), live) << "a pool leaked memory";

	// No memory for the pool itself: NULL, nothing leaked.
	hosted_fail_allocations_after(0);
	EXPECT_EQ(mempool_create_kmalloc_pool(3, 100), nullptr);
	hosted_fail_allocations_after(1);
	EXPECT_EQ(mempool_create_kmalloc_pool(3, 100), nullptr);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(hosted_live_allocations(), live);
}

} // namespace
