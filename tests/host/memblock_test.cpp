// Memblock: region bookkeeping, free-range search and boot options.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "mm_test_support.h"
#include <kavro/memblock.h>
#include <kavro/mmzone.h>

namespace {

struct Region {
	phys_addr_t base, size;
	int nid;
	unsigned flags;
	bool operator==(const Region &o) const
	{
		return base == o.base && size == o.size && nid == o.nid && flags == o.flags;
	}
};

std::ostream &operator<<(std::ostream &os, const Region &r)
{
	return os << std::hex << "[0x" << r.base << "+0x" << r.size << std::dec << " nid " << r.nid
		  << " flags " << r.flags << "]";
}

std::vector<Region> regions(const memblock_type &t)
{
	std::vector<Region> v;
	for (unsigned long i = 0; i < t.cnt; i++)
		v.push_back({t.regions[i].base, t.regions[i].size, t.regions[i].nid,
			     (unsigned)t.regions[i].flags});
	return v;
}

constexpr int kNoNode = MAX_NUMNODES;

class Memblock : public ::testing::Test {
protected:
	// 64 MiB of simulated memory backs the allocations that are touched.
	SimulatedPhysicalMemory mem{64ul << 20};

	void SetUp() override
	{
		reset_memblock();
		hosted_take_log();
	}
};

TEST_F(Memblock, overlapping_add_merges_when_node_and_flags_match)
{
	ASSERT_EQ(memblock_add(0x1000, 0x2000), 0);
	ASSERT_EQ(memblock_add(0x2000, 0x3000), 0);
	EXPECT_EQ(regions(memblock.memory), (std::vector<Region>{{0x1000, 0x4000, kNoNode, 0}}));
	EXPECT_EQ(memblock.memory.total_size, 0x4000u);
}

TEST_F(Memblock, overlapping_add_on_other_node_keeps_old_part_and_adds_tail)
{
	ASSERT_EQ(memblock_add_node(0x1000, 0x2000, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(0x2000, 0x3000, 1, MEMBLOCK_NONE), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Region>{{0x1000, 0x2000, 0, 0}, {0x3000, 0x2000, 1, 0}}));
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos)
		<< "a new tail borders nothing and must not warn";
}

TEST_F(Memblock, hole_bordering_another_node_warns_once)
{
	ASSERT_EQ(memblock_add_node(0x4000, 0x2000, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(0x1000, 0x4000, 1, MEMBLOCK_NONE), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Region>{{0x1000, 0x3000, 1, 0}, {0x4000, 0x2000, 0, 0}}));
	std::string log = hosted_take_log();
	size_t first = log.find("WARNING");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(log.find("WARNING", first + 1), std::string::npos) << log;
}

TEST_F(Memblock, adding_what_is_present_changes_nothing)
{
	ASSERT_EQ(memblock_add(0x10000, 0x10000), 0);
	ASSERT_EQ(memblock_add(0x30000, 0x10000), 0);
	auto before = regions(memblock.memory);
	EXPECT_EQ(memblock_add(0x14000, 0x1000), 0);
	EXPECT_EQ(memblock_add(0x10000, 0x10000), 0);
	EXPECT_EQ(regions(memblock.memory), before);
	EXPECT_EQ(memblock.memory.total_size, 0x20000u);
}

TEST_F(Memblock, adjacent_adds_and_gap_filling_merge_into_one_region)
{
	// Adds out of order, adjacent and bridging: the table stays sorted and merged.
	ASSERT_EQ(memblock_add(0x50000, 0x10000), 0);
	ASSERT_EQ(memblock_add(0x10000, 0x10000), 0);
	ASSERT_EQ(memblock_add(0x30000, 0x10000), 0);
	ASSERT_EQ(memblock.memory.cnt, 3u);
	ASSERT_EQ(memblock_add(0x20000, 0x10000), 0); // adjacent on both sides
	ASSERT_EQ(memblock_add(0x38000, 0x20000), 0); // overlaps, bridges the rest
	EXPECT_EQ(regions(memblock.memory), (std::vector<Region>{{0x10000, 0x50000, kNoNode, 0}}));
	EXPECT_EQ(memblock.memory.total_size, 0x50000u);
}

TEST_F(Memblock, removing_the_middle_splits_and_keeps_node_and_flags)
{
	ASSERT_EQ(memblock_add_node(0x100000, 0x100000, 3, MEMBLOCK_HOTPLUG), 0);
	ASSERT_EQ(memblock_remove(0x140000, 0x20000), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Region>{{0x100000, 0x40000, 3, MEMBLOCK_HOTPLUG},
				       {0x160000, 0xa0000, 3, MEMBLOCK_HOTPLUG}}));
	EXPECT_EQ(memblock.memory.total_size, 0xe0000u);

	// Removing across both pieces and a hole leaves only the outer edges.
	ASSERT_EQ(memblock_remove(0x120000, 0x60000), 0);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Region>{{0x100000, 0x20000, 3, MEMBLOCK_HOTPLUG},
				       {0x180000, 0x80000, 3, MEMBLOCK_HOTPLUG}}));
	EXPECT_EQ(memblock.memory.total_size, 0xa0000u);

	// Removing everything leaves the empty-type marker.
	ASSERT_EQ(memblock_remove(0, ~0ull), 0);
	EXPECT_EQ(memblock.memory.cnt, 0u);
	EXPECT_EQ(memblock.memory.total_size, 0u);
	EXPECT_EQ(memblock.memory.regions[0].nid, kNoNode);
}

TEST_F(Memblock, size_that_would_wrap_is_clipped_at_the_top)
{
	ASSERT_EQ(memblock_reserve(~0ull - 0xfff, 0x10000), 0);
	ASSERT_EQ(memblock.reserved.cnt, 1u);
	EXPECT_EQ(memblock.reserved.regions[0].size, 0xfffu);
	EXPECT_EQ(memblock_add(0x5000, 0), 0);
	EXPECT_EQ(memblock.memory.cnt, 0u);
}

TEST_F(Memblock, flags_and_nodes_change_on_exactly_the_range)
{
	ASSERT_EQ(memblock_add(0x0, 0x400000), 0);
	ASSERT_EQ(memblock_mark_nomap(0x100000, 0x100000), 0);
	EXPECT_EQ(memblock.memory.cnt, 3u);
	EXPECT_TRUE(memblock_is_memory(0x150000));
	EXPECT_FALSE(memblock_is_map_memory(0x150000));
	EXPECT_TRUE(memblock_is_map_memory(0x250000));
	ASSERT_EQ(memblock_clear_nomap(0x100000, 0x100000), 0);
	EXPECT_EQ(regions(memblock.memory), (std::vector<Region>{{0, 0x400000, kNoNode, 0}}))
		<< "clearing the flag must merge the pieces again";

	ASSERT_EQ(memblock_set_node(0, 0x200000, &memblock.memory, 0), 0);
	ASSERT_EQ(memblock_set_node(0x200000, 0x200000, &memblock.memory, 1), 0);
	unsigned long s, e;
	EXPECT_EQ(memblock_search_pfn_nid(0x250, &s, &e), 1);
	EXPECT_EQ(s, 0x200u);
	EXPECT_EQ(e, 0x400u);
	EXPECT_EQ(memblock_search_pfn_nid(0x500, &s, &e), -1);
}

TEST_F(Memblock, mirror_marking_needs_kernelcore_mirror)
{
	ASSERT_EQ(memblock_add(0x0, 0x400000), 0);
	mirrored_kernelcore = false;
	EXPECT_EQ(memblock_mark_mirror(0, 0x100000), 0);
	EXPECT_FALSE(memblock_has_mirror());
	EXPECT_EQ(memblock.memory.cnt, 1u);
}

TEST_F(Memblock, allocation_direction_and_page_zero)
{
	ASSERT_EQ(memblock_add(0x0, 0x100000), 0);
	ASSERT_EQ(memblock_add(0x200000, 0x100000), 0);
	ASSERT_EQ(memblock_reserve(0x2ff000, 0x1000), 0);

	phys_addr_t top = memblock_phys_alloc_range(0x2000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE);
	EXPECT_EQ(top, 0x2fd000u) << "top-down takes the highest free fit";

	memblock_set_bottom_up(true);
	phys_addr_t low = memblock_phys_alloc_range(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE);
	EXPECT_EQ(low, 0x1000u) << "bottom-up starts at 4096, never page 0";
	memblock_set_bottom_up(false);

	EXPECT_TRUE(memblock_is_reserved(0x2fd000));
	EXPECT_TRUE(memblock_is_reserved(0x1000));
	EXPECT_FALSE(memblock_is_reserved(0x0));

	// A window that holds no free range fails with 0.
	EXPECT_EQ(memblock_phys_alloc_range(0x200000, 0x1000, 0, MEMBLOCK_ALLOC_ANYWHERE), 0u);
	// The current limit bounds windows given as 0.
	memblock_set_current_limit(0x100000);
	phys_addr_t lim = memblock_phys_alloc_range(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
	EXPECT_EQ(lim, 0xff000u);
}

TEST_F(Memblock, zero_alignment_falls_back_to_cache_lines_after_a_stack_dump)
{
	ASSERT_EQ(memblock_add(0x0, 0x100000), 0);
	phys_addr_t a = memblock_phys_alloc_range(100, 0, 0, MEMBLOCK_ALLOC_ANYWHERE);
	EXPECT_NE(a, 0u);
	EXPECT_EQ(a % 64, 0u);
	EXPECT_EQ(a, (0x100000u - 100) & ~63ull);
	EXPECT_NE(hosted_take_log().find("<stack dump>"), std::string::npos);
}

TEST_F(Memblock, alloc_returns_zeroed_direct_map_memory_and_retries_without_min)
{
	ASSERT_EQ(memblock_add(0x100000, 0x100000), 0);
	auto *p = static_cast<unsigned char *>(__va(0x1f0000));
	__builtin_memset(p, 0xaa, 0x10000);
	void *v = memblock_alloc_try_nid(0x1000, 0x1000, 0x800000, MEMBLOCK_ALLOC_ACCESSIBLE,
					 NUMA_NO_NODE);
	ASSERT_NE(v, nullptr) << "a min_addr above all memory is dropped on retry";
	EXPECT_EQ(__pa(v), 0x1ff000u);
	for (int i = 0; i < 0x1000; i++)
		ASSERT_EQ(static_cast<unsigned char *>(v)[i], 0);
	memblock_free(v, 0x1000);
	EXPECT_FALSE(memblock_is_reserved(0x1ff000));
}

TEST_F(Memblock, free_ranges_skip_reservations_in_both_directions)
{
	ASSERT_EQ(memblock_add(0x1000, 0x9000), 0);	   // [0x1000, 0xa000)
	ASSERT_EQ(memblock_add(0x10000, 0x4000), 0);	   // [0x10000, 0x14000)
	ASSERT_EQ(memblock_reserve(0x0, 0x2000), 0);	   // covers the start
	ASSERT_EQ(memblock_reserve(0x4000, 0x1000), 0);	   // punches a hole
	ASSERT_EQ(memblock_reserve(0x9000, 0x8000), 0);	   // spans both regions
	std::vector<std::pair<phys_addr_t, phys_addr_t>> fwd, rev;
	phys_addr_t s, e;
	u64 i;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
		fwd.push_back({s, e});
	for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
		rev.insert(rev.begin(), {s, e});
	std::vector<std::pair<phys_addr_t, phys_addr_t>> want{
		{0x2000, 0x4000}, {0x5000, 0x9000}, {0x11000, 0x14000}};
	EXPECT_EQ(fwd, want);
	EXPECT_EQ(rev, want);
}

TEST_F(Memblock, trim_and_memory_limit)
{
	ASSERT_EQ(memblock_add(0x800, 0x2000), 0);   // -> [0x1000, 0x2000)
	ASSERT_EQ(memblock_add(0x3100, 0x800), 0);   // no whole page: removed
	ASSERT_EQ(memblock_add(0x10000, 0x100000), 0);
	memblock_trim_memory(0x1000);
	EXPECT_EQ(regions(memblock.memory), (std::vector<Region>{{0x1000, 0x1000, kNoNode, 0},
								  {0x10000, 0x100000, kNoNode, 0}}));
	EXPECT_EQ(memblock.memory.total_size, 0x101000u);

	ASSERT_EQ(memblock_reserve(0x80000, 0x100000), 0);
	memblock_enforce_memory_limit(0x21000); // the first page plus 0x20000 of the next region
	EXPECT_EQ(memblock_end_of_DRAM(), 0x30000u);
	EXPECT_EQ(memblock.reserved.cnt, 0u) << "reservations above the cut go too";
	EXPECT_EQ(memblock_phys_mem_size(), 0x21000u);
}

TEST_F(Memblock, pfn_ranges_are_whole_frames_per_node)
{
	ASSERT_EQ(memblock_add_node(0x800, 0x3000, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(0x5000, 0x800, 0, MEMBLOCK_NONE), 0); // no whole frame
	ASSERT_EQ(memblock_add_node(0x100000, 0x100000, 1, MEMBLOCK_NONE), 0);
	std::vector<std::tuple<unsigned long, unsigned long, int>> got;
	unsigned long s, e;
	int nid, i;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid)
		got.push_back({s, e, nid});
	EXPECT_EQ(got, (std::vector<std::tuple<unsigned long, unsigned long, int>>{
			       {1, 3, 0}, {0x100, 0x200, 1}}));
	got.clear();
	for_each_mem_pfn_range(i, 1, &s, &e, &nid)
		got.push_back({s, e, nid});
	EXPECT_EQ(got.size(), 1u);
}

TEST_F(Memblock, reserve_mem_option)
{
	ASSERT_EQ(memblock_add(0x0, 0x4000000), 0);
	char ok[] = "1M:4096:trace";
	EXPECT_EQ(reserve_mem(ok), 1);
	phys_addr_t start = 0, size = 0;
	ASSERT_EQ(reserve_mem_find_by_name("trace", &start, &size), 1);
	EXPECT_EQ(size, 1u << 20);
	EXPECT_EQ(start % 4096, 0u);
	EXPECT_TRUE(memblock_is_region_reserved(start, size));
	EXPECT_EQ(reserve_mem_find_by_name("trac", &start, &size), 0);

	struct {
		const char *value;
		int result;
	} cases[] = {
		{"1M:4096:trace", -EBUSY},          // same name
		{"1M:4096:", -EINVAL},              // empty name
		{"1M:4096:0123456789abcdef", -EINVAL}, // 16 characters
		{"1M:4096:   ", -EINVAL},           // blank name
		{"0:4096:x", -EINVAL},
		{"1M", -EINVAL},
		{"1M:64", -EINVAL},
	};
	for (auto &c : cases) {
		std::string v = c.value;
		EXPECT_EQ(reserve_mem(v.data()), c.result) << c.value;
	}
	// Fill the table: seven more fit, the ninth is refused.
	for (int n = 0; n < 7; n++) {
		std::string v = "4K:0:r" + std::to_string(n);
		ASSERT_EQ(reserve_mem(v.data()), 1) << v;
	}
	std::string ninth = "4K:0:late";
	EXPECT_EQ(reserve_mem(ninth.data()), -EBUSY);
	EXPECT_EQ(reserve_mem(nullptr), -EINVAL);
}

// Must run in a fresh process: resizing is allowed for the rest of a run.
TEST(MemblockDeathTest, growing_before_resize_is_allowed_panics)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			for (int i = 0; i < 129; i++)
				memblock_reserve(0x10000ull * (2 * i + 1), 0x1000);
		},
		"cannot resize reserved array");
}

TEST_F(Memblock, arrays_double_after_resize_is_allowed)
{
	ASSERT_EQ(memblock_add(0x0, 0x4000000), 0);
	memblock_allow_resize();
	memblock_region *static_array = memblock.reserved.regions;
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(memblock_reserve(0x10000ull * (2 * i + 1), 0x1000), 0);
	EXPECT_EQ(memblock.reserved.max, 256u);
	EXPECT_NE(memblock.reserved.regions, static_array);
	// The new array is itself reserved, and the data survived the copy.
	EXPECT_TRUE(memblock_is_reserved(__pa(memblock.reserved.regions)));
	EXPECT_EQ(memblock.reserved.cnt, 201u);
	for (int i = 0; i < 200; i++)
		ASSERT_TRUE(memblock_is_reserved(0x10000ull * (2 * i + 1))) << i;
	memblock_remove(0, ~0ull);
	memblock_phys_free(0, ~0ull);
}

TEST_F(Memblock, point_and_range_queries)
{
	ASSERT_EQ(memblock_add_node(0x10000, 0x10000, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(0x20000, 0x10000, 1, MEMBLOCK_NONE), 0); // adjacent, other node
	ASSERT_EQ(memblock_add_node(0x40000, 0x10000, 1, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_mark_nomap(0x40000, 0x1000), 0);
	ASSERT_EQ(memblock_reserve(0x2f000, 0x2000), 0);
	ASSERT_EQ(memblock.memory.cnt, 4u) << "adjacent regions of two nodes stay apart";
	struct {
		phys_addr_t base, size;
		bool memory, region_memory, map_memory, reserved_overlap;
	} cases[] = {
		{0x10000, 0x1000, true, true, true, false},
		{0x1f000, 0x2000, true, false, true, false},  // crosses into the next region
		{0x2f000, 0x1000, true, true, true, true},
		{0x30000, 0x1000, false, false, false, true}, // hole, reserved
		{0x40000, 0x1000, true, true, false, false},  // no-map
		{0x4ffff, 0x1, true, true, true, false},      // last byte
		{0x50000, 0x1, false, false, false, false},   // one past the end
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.base));
		EXPECT_EQ(memblock_is_memory(c.base), c.memory);
		EXPECT_EQ(memblock_is_region_memory(c.base, c.size), c.region_memory);
		EXPECT_EQ(memblock_is_map_memory(c.base), c.map_memory);
		EXPECT_EQ(memblock_is_region_reserved(c.base, c.size), c.reserved_overlap);
	}
	EXPECT_EQ(memblock_start_of_DRAM(), 0x10000u);
	EXPECT_EQ(memblock_end_of_DRAM(), 0x50000u);
	EXPECT_EQ(memblock_estimated_nr_free_pages(), (0x30000u - 0x2000u) / 4096);
}

TEST_F(Memblock, capping_keeps_no_map_regions_outside_the_range)
{
	ASSERT_EQ(memblock_add(0x10000, 0x10000), 0);
	ASSERT_EQ(memblock_add(0x30000, 0x10000), 0);
	ASSERT_EQ(memblock_add(0x50000, 0x10000), 0);
	ASSERT_EQ(memblock_mark_nomap(0x50000, 0x10000), 0);
	ASSERT_EQ(memblock_reserve(0x1f000, 0x20000), 0);
	// The first 0x18000 bytes end inside the second region.
	memblock_mem_limit_remove_map(0x18000);
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Region>{{0x10000, 0x10000, kNoNode, 0},
				       {0x30000, 0x8000, kNoNode, 0},
				       {0x50000, 0x10000, kNoNode, MEMBLOCK_NOMAP}}));
	EXPECT_EQ(regions(memblock.reserved), (std::vector<Region>{{0x1f000, 0x19000, kNoNode, 0}}))
		<< "reservations above the cut go";

	memblock_remove(0, ~0ull);
	memblock_cap_memory_range(0, 0x1000);
	EXPECT_NE(hosted_take_log().find("memblock_cap_memory_range: No memory registered yet\n"),
		  std::string::npos);
}

TEST_F(Memblock, numa_coverage_counts_memory_without_a_node)
{
	ASSERT_EQ(memblock_add_node(0, 8ul << 20, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add(8ul << 20, 3ul << 20), 0); // no node: 3 MiB uncovered
	EXPECT_TRUE(memblock_validate_numa_coverage(3ul << 20));
	EXPECT_FALSE(memblock_validate_numa_coverage(1ul << 20));
	EXPECT_NE(hosted_take_log().find("NUMA: no nodes coverage for 3MB of 11MB RAM\n"),
		  std::string::npos);
}

// The free memory of a zone's node as whole frames, clipped to the zone.
TEST_F(Memblock, zone_clipped_free_ranges)
{
	ASSERT_EQ(memblock_add_node(0x1800, 0x9800, 0, MEMBLOCK_NONE), 0);   // frames 2..0xb
	ASSERT_EQ(memblock_add_node(0x20000, 0x20000, 0, MEMBLOCK_NONE), 0); // 0x20..0x40
	ASSERT_EQ(memblock_add_node(0x40000, 0x10000, 1, MEMBLOCK_NONE), 0); // other node
	ASSERT_EQ(memblock_reserve(0x24000, 0x2000), 0);
	struct pglist_data pgdat{};
	pgdat.node_id = 0;
	struct zone zone{};
	zone.zone_pgdat = &pgdat;
	zone.node = 0;
	zone.zone_start_pfn = 0x4;
	zone.spanned_pages = 0x2c; // [4, 0x30)
	std::vector<std::pair<unsigned long, unsigned long>> got;
	unsigned long s, e;
	u64 i;
	for_each_free_mem_pfn_range_in_zone(i, &zone, &s, &e)
		got.push_back({s, e});
	EXPECT_EQ(got, (std::vector<std::pair<unsigned long, unsigned long>>{
			       {0x4, 0xb}, {0x20, 0x24}, {0x26, 0x30}}));
	EXPECT_EQ(s, ULONG_MAX);
	EXPECT_EQ(e, 0u);
}

TEST_F(Memblock, discarding_ends_the_node_filter)
{
	ASSERT_EQ(memblock_add_node(0x10000, 0x10000, 0, MEMBLOCK_NONE), 0);
	ASSERT_EQ(memblock_add_node(0x30000, 0x10000, 1, MEMBLOCK_NONE), 0);
	auto count = [] {
		phys_addr_t s, e;
		u64 i;
		int n = 0;
		__for_each_mem_range(i, &memblock.memory, nullptr, 1, MEMBLOCK_NONE, &s, &e, nullptr)
			n++;
		return n;
	};
	EXPECT_EQ(count(), 1);
	// The arrays are the static ones here, so nothing is freed.
	memblock_discard();
	EXPECT_EQ(count(), 2);
	memblock_memory = &memblock.memory;
}

} // namespace
