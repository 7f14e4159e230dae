// General-purpose pools: unit rounding, chunk order, each search
// strategy's placement rules, address queries, refused frees, DMA forms,
// a randomised comparison with a model bitmap, and concurrent allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/genalloc.h>
#include <kavro/gfp.h>
#include <kavro/slab.h>
#include <kavro/string.h>

// The node-aware and virtually-contiguous forms as the hosted kmalloc
// would serve them.
extern "C" {
void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	return kmalloc(size, flags);
}

void kfree_const(const void *p)
{
	kfree(p);
}
}

namespace {

struct PoolFixture : ::testing::Test {
	struct gen_pool *pool = nullptr;
	long live_before = 0;
	void SetUp() override
	{
		live_before = hosted_live_allocations();
		hosted_take_log();
	}
	void TearDown() override
	{
		if (pool)
			gen_pool_destroy(pool);
		EXPECT_EQ(hosted_live_allocations(), live_before) << "pool or chunks leaked";
	}
	void make(int order, std::initializer_list<std::pair<unsigned long, size_t>> chunks)
	{
		pool = gen_pool_create(order, -1);
		ASSERT_NE(pool, nullptr);
		for (auto &c : chunks)
			ASSERT_EQ(gen_pool_add_virt(pool, c.first, c.first + 0x100000000UL, c.second, -1), 0);
	}
	bool warned() { return hosted_take_log().find("WARNING") != std::string::npos; }
};

TEST_F(PoolFixture, SizesRoundUpToWholeUnits)
{
	make(5, {{0x10000, 1024}});
	EXPECT_EQ(gen_pool_size(pool), 1024U);
	EXPECT_EQ(gen_pool_avail(pool), 1024U);
	unsigned long a = gen_pool_alloc(pool, 33);
	EXPECT_EQ(a, 0x10000UL);
	EXPECT_EQ(gen_pool_avail(pool), 1024U - 64);
	EXPECT_EQ(gen_pool_alloc(pool, 1), 0x10040UL) << "two units were taken";
	EXPECT_EQ(gen_pool_alloc(pool, 0), 0UL);
	gen_pool_free(pool, a, 33);
	gen_pool_free(pool, 0x10040, 1);
	EXPECT_EQ(gen_pool_avail(pool), 1024U);
	EXPECT_EQ(gen_pool_alloc(pool, 2048), 0UL) << "larger than any chunk";
}

TEST_F(PoolFixture, NewestChunkIsSearchedFirstAndOwnersAreReported)
{
	pool = gen_pool_create(4, -1);
	int a_cookie, b_cookie;
	ASSERT_EQ(gen_pool_add_owner(pool, 0xA000, 0x1A000, 256, -1, &a_cookie), 0);
	ASSERT_EQ(gen_pool_add_owner(pool, 0xB000, 0x1B000, 256, -1, &b_cookie), 0);
	void *owner = (void *)1;
	EXPECT_EQ(gen_pool_alloc_owner(pool, 16, &owner), 0xB000UL);
	EXPECT_EQ(owner, &b_cookie);
	EXPECT_EQ(gen_pool_alloc_owner(pool, 240, &owner), 0xB010UL);
	EXPECT_EQ(gen_pool_alloc_owner(pool, 16, &owner), 0xA000UL) << "B is full";
	EXPECT_EQ(owner, &a_cookie);
	EXPECT_EQ(gen_pool_alloc_owner(pool, 512, &owner), 0UL);
	EXPECT_EQ(owner, nullptr) << "a failed allocation reports no owner";
	gen_pool_free_owner(pool, 0xB000, 16, &owner);
	EXPECT_EQ(owner, &b_cookie);
	gen_pool_free(pool, 0xB010, 240);
	gen_pool_free(pool, 0xA000, 16);
	int chunks = 0;
	gen_pool_for_each_chunk(
		pool, [](struct gen_pool *, struct gen_pool_chunk *, void *d) { (*(int *)d)++; },
		&chunks);
	EXPECT_EQ(chunks, 2);
}

TEST_F(PoolFixture, AlignedFirstFitAlignsTheAddressNotTheIndex)
{
	make(5, {{0x1080, 4096}});
	struct genpool_data_align align = {.align = 256};
	unsigned long a = gen_pool_alloc_algo(pool, 32, gen_pool_first_fit_align, &align);
	EXPECT_EQ(a, 0x1100UL);
	void *p = gen_pool_dma_alloc_align(pool, 64, nullptr, 256);
	EXPECT_EQ((unsigned long)p, 0x1200UL);
	gen_pool_free(pool, a, 32);
	gen_pool_free(pool, (unsigned long)p, 64);
}

TEST_F(PoolFixture, OrderAlignStartsAtMultiplesOfTheRoundedCount)
{
	make(4, {{0x8000, 1024}});
	unsigned long one = gen_pool_alloc(pool, 16); // unit 0 taken
	unsigned long a = gen_pool_alloc_algo(pool, 48, gen_pool_first_fit_order_align, nullptr);
	EXPECT_EQ(a, 0x8000UL + 4 * 16) << "three units start at a multiple of four";
	unsigned long b = gen_pool_alloc_algo(pool, 48, gen_pool_first_fit_order_align, nullptr);
	EXPECT_EQ(b, 0x8000UL + 8 * 16);
	gen_pool_free(pool, one, 16);
	gen_pool_free(pool, a, 48);
	gen_pool_free(pool, b, 48);
}

TEST_F(PoolFixture, FixedOffsetSucceedsOnlyExactlyThere)
{
	make(5, {{0x4000, 1024}});
	struct genpool_data_fixed at64 = {.offset = 64};
	unsigned long a = gen_pool_alloc_algo(pool, 64, gen_pool_fixed_alloc, &at64);
	EXPECT_EQ(a, 0x4040UL);
	gen_pool_free(pool, a, 64);

	unsigned long blocker = gen_pool_alloc_algo(pool, 32, gen_pool_fixed_alloc, &at64);
	ASSERT_EQ(blocker, 0x4040UL); // unit 2 taken
	EXPECT_EQ(gen_pool_alloc_algo(pool, 64, gen_pool_fixed_alloc, &at64), 0UL)
		<< "later free units do not count";
	gen_pool_free(pool, blocker, 32);

	struct genpool_data_fixed at48 = {.offset = 48};
	EXPECT_EQ(gen_pool_alloc_algo(pool, 32, gen_pool_fixed_alloc, &at48), 0UL);
	EXPECT_TRUE(warned()) << "an offset inside a unit warns";
}

TEST_F(PoolFixture, BestFitPicksTheSmallestRunThatFits)
{
	make(4, {{0x2000, 16 * 16}});
	// Free runs of 5, 2 and 3 units, separated by taken units.
	std::vector<std::pair<unsigned long, size_t>> taken = {
		{0x2000 + 5 * 16, 16}, {0x2000 + 8 * 16, 16}, {0x2000 + 12 * 16, 4 * 16}};
	for (auto &t : taken) {
		struct genpool_data_fixed at = {.offset = t.first - 0x2000};
		ASSERT_EQ(gen_pool_alloc_algo(pool, t.second, gen_pool_fixed_alloc, &at), t.first);
	}
	unsigned long two = gen_pool_alloc_algo(pool, 32, gen_pool_best_fit, nullptr);
	EXPECT_EQ(two, 0x2000UL + 6 * 16);
	unsigned long three = gen_pool_alloc_algo(pool, 48, gen_pool_best_fit, nullptr);
	EXPECT_EQ(three, 0x2000UL + 9 * 16);
	unsigned long four = gen_pool_alloc_algo(pool, 64, gen_pool_best_fit, nullptr);
	EXPECT_EQ(four, 0x2000UL);
	EXPECT_EQ(gen_pool_alloc_algo(pool, 32, gen_pool_best_fit, nullptr), 0UL);
	for (auto &t : taken)
		gen_pool_free(pool, t.first, t.second);
	gen_pool_free(pool, two, 32);
	gen_pool_free(pool, three, 48);
	gen_pool_free(pool, four, 64);
}

TEST_F(PoolFixture, AddressQueries)
{
	make(4, {{0x1000, 0x100}, {0x3000, 0x100}});
	EXPECT_TRUE(gen_pool_has_addr(pool, 0x1000, 0x100));
	EXPECT_TRUE(gen_pool_has_addr(pool, 0x30f0, 0x10));
	EXPECT_FALSE(gen_pool_has_addr(pool, 0x10f0, 0x20)) << "runs past the chunk";
	EXPECT_FALSE(gen_pool_has_addr(pool, 0x2000, 1));
	EXPECT_EQ(gen_pool_virt_to_phys(pool, 0x3010), 0x100003010ULL);
	EXPECT_EQ(gen_pool_virt_to_phys(pool, 0x2000), (phys_addr_t)-1);
	struct gen_pool *none = gen_pool_create(4, -1);
	ASSERT_EQ(gen_pool_add(none, 0x5000, 0x100, -1), 0);
	EXPECT_EQ(gen_pool_virt_to_phys(none, 0x5000), (phys_addr_t)-1) << "physical address unknown";
	gen_pool_destroy(none);
}

TEST_F(PoolFixture, BadFreesAreRefusedWithAWarning)
{
	make(4, {{0x1000, 0x100}});
	unsigned long a = gen_pool_alloc(pool, 32);
	ASSERT_EQ(a, 0x1000UL);
	size_t avail = gen_pool_avail(pool);
	struct {
		unsigned long addr;
		size_t size;
		const char *why;
	} cases[] = {
		{0x1020, 16, "never allocated"},
		{0x1000, 48, "partly allocated"},
		{0x10f0, 32, "past the chunk's end"},
		{0x9000, 16, "not in the pool"},
	};
	for (auto &c : cases) {
		gen_pool_free(pool, c.addr, c.size);
		EXPECT_TRUE(warned()) << c.why;
		EXPECT_EQ(gen_pool_avail(pool), avail) << c.why;
	}
	EXPECT_EQ(gen_pool_alloc(pool, 16), 0x1020UL) << "the allocation is intact";
	gen_pool_free(pool, a, 32);
	gen_pool_free(pool, 0x1020, 16);
	gen_pool_free(pool, a, 32);
	EXPECT_TRUE(warned()) << "double free";
	EXPECT_EQ(gen_pool_avail(pool), 0x100U);
}

TEST_F(PoolFixture, DestroyWithAnAllocationOutstandingWarns)
{
	make(4, {{0x1000, 0x100}});
	EXPECT_NE(gen_pool_alloc(pool, 16), 0UL);
	gen_pool_destroy(pool);
	pool = nullptr;
	EXPECT_TRUE(warned());
}

TEST_F(PoolFixture, DmaFormsReturnPointersAndZeroFill)
{
	alignas(64) static unsigned char region[512];
	memset(region, 0xaa, sizeof(region));
	pool = gen_pool_create(5, -1);
	ASSERT_EQ(gen_pool_add_virt(pool, (unsigned long)region, 0xfe000000, sizeof(region), -1), 0);
	dma_addr_t dma = 0;
	auto *p = (unsigned char *)gen_pool_dma_zalloc(pool, 100, &dma);
	ASSERT_EQ(p, region);
	EXPECT_EQ(dma, 0xfe000000ULL);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(p[i], 0);
	auto *q = (unsigned char *)gen_pool_dma_alloc(pool, 32, &dma);
	EXPECT_EQ(q, region + 128);
	EXPECT_EQ(q[0], 0xaa) << "the plain form leaves contents alone";
	EXPECT_EQ(dma, 0xfe000080ULL);
	EXPECT_EQ(gen_pool_dma_alloc(nullptr, 32, &dma), nullptr);
	EXPECT_EQ(gen_pool_dma_zalloc(pool, 1024, &dma), nullptr);
	gen_pool_free(pool, (unsigned long)p, 100);
	gen_pool_free(pool, (unsigned long)q, 32);
}

TEST_F(PoolFixture, CreationFailuresLeaveNothingBehind)
{
	hosted_fail_allocations_after(0);
	EXPECT_EQ(gen_pool_create(4, -1), nullptr);
	hosted_fail_allocations_after(-1);
	make(4, {});
	hosted_fail_allocations_after(0);
	EXPECT_EQ(gen_pool_add(pool, 0x1000, 0x100, -1), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(gen_pool_size(pool), 0U);
	EXPECT_EQ(gen_pool_alloc(pool, 16), 0UL);
}

// The lowest run of n clear units, or -1.
long model_first_fit(const std::vector<bool> &used, size_t n)
{
	size_t run = 0;
	for (size_t i = 0; i < used.size(); i++) {
		run = used[i] ? 0 : run + 1;
		if (run == n)
			return (long)(i + 1 - n);
	}
	return -1;
}

long model_best_fit(const std::vector<bool> &used, size_t n)
{
	long best = -1;
	size_t best_len = SIZE_MAX;
	for (size_t i = 0; i < used.size();) {
		if (used[i]) {
			i++;
			continue;
		}
		size_t j = i;
		while (j < used.size() && !used[j])
			j++;
		if (j - i >= n && j - i < best_len) {
			best_len = j - i;
			best = (long)i;
		}
		i = j;
	}
	return best;
}

TEST_F(PoolFixture, RandomisedAgainstAModelBitmap)
{
	constexpr unsigned long base = 0x100000;
	constexpr size_t units = 300; // not a multiple of the word size
	make(3, {{base, units * 8}});
	std::vector<bool> used(units);
	std::map<unsigned long, size_t> live; // address -> units
	std::mt19937 rng(11);
	for (int step = 0; step < 5000; step++) {
		if (live.empty() || rng() % 3) {
			size_t n = 1 + rng() % (rng() % 4 == 0 ? 70 : 6);
			bool best = rng() & 1;
			long want = best ? model_best_fit(used, n) : model_first_fit(used, n);
			unsigned long got = best ? gen_pool_alloc_algo(pool, n * 8 - rng() % 8,
								       gen_pool_best_fit, nullptr)
						 : gen_pool_alloc(pool, n * 8 - rng() % 8);
			if (want < 0) {
				ASSERT_EQ(got, 0UL) << "step " << step;
				continue;
			}
			ASSERT_EQ(got, base + (unsigned long)want * 8) << "step " << step << " n " << n;
			for (size_t i = 0; i < n; i++)
				used[want + i] = true;
			live[got] = n;
		} else {
			auto it = std::next(live.begin(), rng() % live.size());
			gen_pool_free(pool, it->first, it->second * 8);
			for (size_t i = 0; i < it->second; i++)
				used[(it->first - base) / 8 + i] = false;
			live.erase(it);
		}
		size_t free_units = 0;
		for (bool u : used)
			free_units += !u;
		ASSERT_EQ(gen_pool_avail(pool), free_units * 8);
	}
	for (auto &kv : live)
		gen_pool_free(pool, kv.first, kv.second * 8);
	EXPECT_EQ(gen_pool_avail(pool), units * 8);
}

TEST_F(PoolFixture, ConcurrentAllocationsNeverOverlap)
{
	constexpr unsigned long base = 0x40000000;
	constexpr size_t units = 4096;
	make(0, {{base, units}});
	std::vector<std::atomic<int>> owner(units);
	for (auto &o : owner)
		o = -1;
	std::atomic<long> overlaps{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			std::mt19937 rng(t);
			std::vector<std::pair<unsigned long, size_t>> mine;
			for (int step = 0; step < 20000; step++) {
				if (mine.size() < 20 && rng() % 2) {
					size_t n = 1 + rng() % 100;
					unsigned long a = gen_pool_alloc(pool, n);
					if (!a)
						continue;
					for (size_t i = 0; i < n; i++) {
						int expected = -1;
						if (!owner[a - base + i].compare_exchange_strong(expected, t))
							overlaps++;
					}
					mine.emplace_back(a, n);
				} else if (!mine.empty()) {
					auto [a, n] = mine.back();
					mine.pop_back();
					for (size_t i = 0; i < n; i++)
						owner[a - base + i] = -1;
					gen_pool_free(pool, a, n);
				}
			}
			for (auto [a, n] : mine) {
				for (size_t i = 0; i < n; i++)
					owner[a - base + i] = -1;
				gen_pool_free(pool, a, n);
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(overlaps.load(), 0);
	EXPECT_EQ(gen_pool_avail(pool), units);
}

} // namespace
