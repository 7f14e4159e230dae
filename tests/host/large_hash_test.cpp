// Large boot-time hash tables: sizing from memory with the scale adapted
// to large machines, caller sizes and limits, the allocation route and the
// report line.
#include <gtest/gtest.h>
#include <string>

#include "mm_test_support.h"
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>

namespace {

constexpr unsigned long MiB = 1ul << 20;

struct Boot {
	SimulatedPhysicalMemory mem{512 * MiB};
	Boot()
	{
		reserve_simulated_vmalloc_area();
		boot_simulated_page_allocator(512 * MiB);
		kmem_cache_init();
		vmalloc_init();
	}
};

Boot *booted;

class LargeHash : public ::testing::Test {
protected:
	unsigned long saved_kernel, saved_all;
	int saved_hashdist;
	void SetUp() override
	{
		if (!booted)
			booted = new Boot;
		saved_kernel = nr_kernel_pages;
		saved_all = nr_all_pages;
		saved_hashdist = hashdist;
		hosted_take_log();
	}
	void TearDown() override
	{
		nr_kernel_pages = saved_kernel;
		nr_all_pages = saved_all;
		hashdist = saved_hashdist;
	}
};

struct Table {
	void *p;
	unsigned int shift, mask;
	std::string log;
};

Table make(unsigned long bucketsize, unsigned long numentries, int scale, int flags,
	   unsigned long low = 0, unsigned long high = 0)
{
	Table t{};
	t.p = alloc_large_system_hash("test", bucketsize, numentries, scale, flags, &t.shift,
				      &t.mask, low, high);
	t.log = hosted_take_log();
	return t;
}

void release(const Table &t, unsigned long bytes)
{
	if (is_vmalloc_addr(t.p))
		vfree(t.p);
	else
		free_pages_exact(t.p, bytes);
}

TEST_F(LargeHash, four_gigabytes_at_scale_13_give_half_a_million_buckets)
{
	nr_kernel_pages = nr_all_pages = 1ul << 20;
	hashdist = 1;
	Table t = make(8, 0, 13, 0);
	ASSERT_NE(t.p, nullptr);
	EXPECT_EQ(t.shift, 19u);
	EXPECT_EQ(t.mask, (1u << 19) - 1);
	EXPECT_NE(t.log.find("test hash table entries: 524288 (order: 10, 4194304 bytes, vmalloc"),
		  std::string::npos)
		<< t.log;
	release(t, 4 * MiB);
}

TEST_F(LargeHash, large_memories_adapt_the_scale)
{
	// 256 GiB: the scale grows from 13 to 14.
	nr_kernel_pages = nr_all_pages = 1ul << 26;
	hashdist = 1;
	Table t = make(1, 0, 13, 0);
	ASSERT_NE(t.p, nullptr);
	EXPECT_EQ(t.shift, 24u);
	release(t, 16 * MiB);
}

TEST_F(LargeHash, caller_sizes_round_up_and_limits_clamp)
{
	nr_kernel_pages = nr_all_pages = 1ul << 16;
	hashdist = 0;
	struct {
		unsigned long numentries, low, high;
		unsigned int want_shift;
	} cases[] = {
		{1000, 0, 0, 10},   // rounded up to a power of two
		{1000, 4096, 0, 12}, // raised to the low limit
		{1000, 0, 256, 8},  // cut to the high limit
		{1ul << 30, 0, 0, 21}, // at most a sixteenth of memory: 16 MiB / 8
	};
	for (auto &c : cases) {
		Table t = make(8, c.numentries, 13, 0, c.low, c.high);
		ASSERT_NE(t.p, nullptr);
		EXPECT_EQ(t.shift, c.want_shift) << c.numentries << " low " << c.low << " high " << c.high;
		release(t, 8ul << t.shift);
	}
}

TEST_F(LargeHash, route_and_reported_kind_follow_size_and_hashdist)
{
	nr_kernel_pages = nr_all_pages = 1ul << 17;
	hashdist = 0;
	struct {
		unsigned long entries;
		const char *text;
	} cases[] = {
		{256, "test hash table entries: 256 (order: -1, 2048 bytes, linear)"},
		{1ul << 19, "test hash table entries: 524288 (order: 10, 4194304 bytes, linear)"},
		{1ul << 20, "test hash table entries: 1048576 (order: 11, 8388608 bytes, vmalloc"},
	};
	for (auto &c : cases) {
		Table t = make(8, c.entries, 13, HASH_ZERO);
		ASSERT_NE(t.p, nullptr);
		EXPECT_NE(t.log.find(c.text), std::string::npos) << t.log;
		const unsigned char *b = static_cast<const unsigned char *>(t.p);
		for (unsigned long i = 0; i < (8ul << t.shift); i += 4093)
			ASSERT_EQ(b[i], 0) << "HASH_ZERO table not zeroed at " << i;
		release(t, 8ul << t.shift);
	}
}

} // namespace
