// The slab allocator over the real page allocator: kmalloc size classes,
// alignment, object reuse, freeing, cache merging and concurrent CPUs.
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "mm_test_support.h"
#include <kavro/slab.h>

namespace {

constexpr unsigned long MiB = 1ul << 20;

struct Boot {
	SimulatedPhysicalMemory mem{512 * MiB};
	std::string log;
	Boot()
	{
		boot_simulated_page_allocator(512 * MiB);
		hosted_take_log();
		kmem_cache_init();
		log = hosted_take_log();
	}
};

Boot &boot()
{
	static Boot *b = new Boot;
	return *b;
}

unsigned long free_pages_now()
{
	drain_all_pages(nullptr);
	return global_zone_page_state(NR_FREE_PAGES);
}

class Slab : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot();
		hosted_take_log();
	}
};

TEST_F(Slab, boot_reports_and_kmalloc_works)
{
	EXPECT_NE(boot().log.find("SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs="),
		  std::string::npos)
		<< boot().log;
	EXPECT_TRUE(slab_is_available());
}

TEST_F(Slab, size_classes_follow_the_ladder)
{
	struct {
		size_t request;
		size_t usable;
	} cases[] = {
		{1, 8}, {8, 8}, {9, 16}, {33, 64}, {65, 96}, {97, 128}, {129, 192},
		{193, 256}, {1000, 1024}, {4097, 8192}, {8192, 8192}, {8193, 16384},
		{100000, 131072},
	};
	for (auto &c : cases) {
		void *p = kmalloc(c.request, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << c.request;
		EXPECT_EQ(ksize(p), c.usable) << "request " << c.request;
		if (c.request <= 8192)
			EXPECT_EQ(kmalloc_size_roundup(c.request), c.usable) << c.request;
		__builtin_memset(p, 0xab, c.request);
		kfree(p);
	}
	EXPECT_EQ(kmalloc_size_roundup(0), 0u);
	EXPECT_EQ(kmalloc_size_roundup(5 * MiB), 5 * MiB);
}

TEST_F(Slab, zero_size_and_null_are_accepted_everywhere)
{
	void *z = kmalloc(0, GFP_KERNEL);
	EXPECT_EQ(z, ZERO_SIZE_PTR);
	EXPECT_EQ(ksize(z), 0u);
	kfree(z);
	kfree(nullptr);
	kfree_sensitive(z);
	void *p = kmalloc(40, GFP_KERNEL);
	EXPECT_EQ(krealloc(p, 0, GFP_KERNEL), ZERO_SIZE_PTR);
}

TEST_F(Slab, objects_are_aligned_to_their_class)
{
	for (size_t size : {8ul, 16ul, 32ul, 64ul, 128ul, 256ul, 512ul, 1024ul, 2048ul, 4096ul,
			    8192ul}) {
		std::vector<void *> v;
		for (int i = 0; i < 40; i++) {
			void *p = kmalloc(size, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			EXPECT_EQ((unsigned long)p % size, 0u) << size;
			v.push_back(p);
		}
		for (void *p : v)
			kfree(p);
	}
	// 96 and 192 are aligned to their largest power-of-two divisor.
	void *p = kmalloc(96, GFP_KERNEL);
	EXPECT_EQ((unsigned long)p % 32, 0u);
	kfree(p);
}

TEST_F(Slab, kind_follows_the_flags)
{
	void *dma = kmalloc(64, GFP_KERNEL | __GFP_DMA | __GFP_RECLAIMABLE);
	ASSERT_NE(dma, nullptr);
	EXPECT_EQ(page_zonenum(virt_to_page(dma)), ZONE_DMA) << "the DMA kind wins";
	kfree(dma);
	void *rcl = kmalloc(64, GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT);
	ASSERT_NE(rcl, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(virt_to_page(rcl)), MIGRATE_RECLAIMABLE);
	kfree(rcl);
}

TEST_F(Slab, zeroing_realloc_and_sensitive_free)
{
	auto *p = static_cast<unsigned char *>(kmalloc(200, GFP_KERNEL));
	__builtin_memset(p, 0x77, 200);
	kfree(p);
	auto *z = static_cast<unsigned char *>(kzalloc(200, GFP_KERNEL));
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(z[i], 0) << i;
	z[10] = 42;
	auto *same = static_cast<unsigned char *>(krealloc(z, 150, GFP_KERNEL));
	EXPECT_EQ(same, z) << "shrinking keeps the block";
	auto *grown = static_cast<unsigned char *>(krealloc(same, 5000, GFP_KERNEL));
	ASSERT_NE(grown, nullptr);
	EXPECT_EQ(grown[10], 42);
	EXPECT_EQ(ksize(grown), 8192u);
	kfree_sensitive(grown);
}

TEST_F(Slab, freed_objects_are_reused_and_never_handed_out_twice)
{
	struct kmem_cache *c = kmem_cache_create("test_obj", 72, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	std::set<void *> live;
	std::vector<void *> order;
	for (int i = 0; i < 5000; i++) {
		void *p = kmem_cache_alloc(c, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		ASSERT_TRUE(live.insert(p).second) << "object handed out twice";
		order.push_back(p);
	}
	void *last = order.back();
	kmem_cache_free(c, last);
	live.erase(last);
	EXPECT_EQ(kmem_cache_alloc(c, GFP_KERNEL), last) << "the CPU slab reuses hot objects first";
	for (void *p : order)
		kmem_cache_free(c, p);
	kmem_cache_destroy(c);
}

TEST_F(Slab, compatible_caches_merge_and_debug_flags_refuse)
{
	struct kmem_cache *a = kmem_cache_create("merge_a", 104, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create("merge_b", 100, 0, 0, nullptr);
	struct kmem_cache *c = kmem_cache_create("merge_c", 96, 0, 0, nullptr);
	EXPECT_EQ(a, b) << "100 bytes fit a 104-byte cache with less than 8 wasted";
	EXPECT_NE(a, c);
	EXPECT_EQ(kmem_cache_create("bad", 64, 0, SLAB_SKIP_KFENCE, nullptr), nullptr);
	EXPECT_NE(hosted_take_log().find("failed with error -22"), std::string::npos);
	kmem_cache_destroy(b);
	kmem_cache_destroy(a);
	kmem_cache_destroy(c);
}

TEST_F(Slab, constructor_runs_once_per_object_and_contents_survive_free)
{
	static int ctor_calls;
	ctor_calls = 0;
	struct kmem_cache *c = kmem_cache_create("ctor_obj", 48, 0, 0, [](void *p) {
		ctor_calls++;
		*static_cast<long *>(p) = 0x1234;
	});
	ASSERT_NE(c, nullptr);
	long *p = static_cast<long *>(kmem_cache_alloc(c, GFP_KERNEL));
	EXPECT_EQ(*p, 0x1234);
	int calls = ctor_calls;
	EXPECT_GE(calls, 1);
	kmem_cache_free(c, p);
	long *q = static_cast<long *>(kmem_cache_alloc(c, GFP_KERNEL));
	EXPECT_EQ(q, p);
	EXPECT_EQ(*q, 0x1234) << "the free pointer must not overwrite a constructed object";
	EXPECT_EQ(ctor_calls, calls);
	kmem_cache_free(c, q);
	kmem_cache_destroy(c);
}

TEST_F(Slab, destroying_an_empty_cache_returns_its_pages)
{
	unsigned long before = free_pages_now();
	struct kmem_cache *c = kmem_cache_create("pages_back", 256, 0, SLAB_NO_MERGE, nullptr);
	std::vector<void *> v;
	for (int i = 0; i < 3000; i++)
		v.push_back(kmem_cache_alloc(c, GFP_KERNEL));
	EXPECT_LT(free_pages_now(), before - 100);
	for (void *p : v)
		kmem_cache_free(c, p);
	kmem_cache_destroy(c);
	// The cache's own descriptor and per-CPU area are small; the slabs are back.
	EXPECT_GE(free_pages_now() + 16, before);
}

TEST_F(Slab, large_kmalloc_goes_to_the_page_allocator_and_back)
{
	unsigned long before = free_pages_now();
	void *p = kmalloc(8193, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(free_pages_now(), before - 4);
	EXPECT_EQ((unsigned long)p % PAGE_SIZE, 0u);
	kfree(p);
	EXPECT_EQ(free_pages_now(), before);
}

TEST_F(Slab, concurrent_alloc_and_cross_cpu_free)
{
	struct kmem_cache *c = kmem_cache_create("xcpu", 40, 0, SLAB_NO_MERGE, nullptr);
	std::vector<void *> handoff[4];
	std::mutex mu;
	std::set<void *> live;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			std::mt19937 rng(t);
			std::vector<void *> mine;
			for (int i = 0; i < 20000; i++) {
				if (mine.empty() || rng() % 3) {
					void *p = i % 2 ? kmem_cache_alloc(c, GFP_KERNEL)
							: kmalloc(1 + rng() % 300, GFP_KERNEL);
					ASSERT_NE(p, nullptr);
					{
						std::lock_guard<std::mutex> g(mu);
						ASSERT_TRUE(live.insert(p).second)
							<< "object live twice";
					}
					mine.push_back(p);
				} else {
					void *p = mine.back();
					mine.pop_back();
					{
						std::lock_guard<std::mutex> g(mu);
						live.erase(p);
					}
					// Objects allocated here are freed by the next thread.
					std::lock_guard<std::mutex> g(mu);
					handoff[(t + 1) % 4].push_back(p);
				}
				if (i % 64 == 0) {
					std::vector<void *> take;
					{
						std::lock_guard<std::mutex> g(mu);
						take.swap(handoff[t]);
					}
					for (void *p : take)
						kfree(p);
				}
			}
			std::lock_guard<std::mutex> g(mu);
			for (void *p : mine) {
				live.erase(p);
				handoff[t].push_back(p);
			}
		});
	for (auto &t : threads)
		t.join();
	for (auto &h : handoff)
		for (void *p : h)
			kfree(p);
	kmem_cache_destroy(c);
	EXPECT_EQ(hosted_take_log().find("still has objects"), std::string::npos);
}

} // namespace
