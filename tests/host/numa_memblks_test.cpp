// NUMA memory blocks: adding and cleaning block tables, installing them
// into memblock, node distances and node descriptors.
#include <gtest/gtest.h>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "mm_test_support.h"
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/nodemask.h>
#include <kavro/numa_memblks.h>
#include <kavro/sprintf.h>
#include <kavro/topology.h>

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

struct Blk {
	u64 start, end;
	int nid;
	bool operator==(const Blk &o) const
	{
		return start == o.start && end == o.end && nid == o.nid;
	}
};

std::ostream &operator<<(std::ostream &os, const Blk &b)
{
	return os << std::hex << "[0x" << b.start << "-0x" << b.end << ")" << std::dec << " node "
		  << b.nid;
}

std::vector<Blk> blocks(const struct numa_meminfo &mi)
{
	std::vector<Blk> v;
	for (int i = 0; i < mi.nr_blks; i++)
		v.push_back({mi.blk[i].start, mi.blk[i].end, mi.blk[i].nid});
	return v;
}

struct Region {
	phys_addr_t base, size;
	int nid;
	bool hotplug;
	bool operator==(const Region &o) const
	{
		return base == o.base && size == o.size && nid == o.nid && hotplug == o.hotplug;
	}
};

std::ostream &operator<<(std::ostream &os, const Region &r)
{
	return os << std::hex << "[0x" << r.base << "+0x" << r.size << std::dec << " node "
		  << r.nid << (r.hotplug ? " hotplug" : "") << "]";
}

std::vector<Region> regions(const memblock_type &t)
{
	std::vector<Region> v;
	for (unsigned long i = 0; i < t.cnt; i++)
		v.push_back({t.regions[i].base, t.regions[i].size, t.regions[i].nid,
			     (t.regions[i].flags & MEMBLOCK_HOTPLUG) != 0});
	return v;
}

// The log text without the time stamps the kernel log puts on each line.
std::string take_log()
{
	static const std::regex stamp(R"(^\[ *[0-9]+\.[0-9]+\] )", std::regex::multiline);
	return std::regex_replace(hosted_take_log(), stamp, "");
}

// The parser run by numa_memblks_init in the tests.
int (*parser_body)(void);
int run_parser(void)
{
	return parser_body();
}

class Numa : public ::testing::Test {
protected:
	// Allocations (distance table, node descriptors) stay below 64 MiB.
	SimulatedPhysicalMemory mem{64 * MiB};

	void SetUp() override
	{
		reset_memblock();
		memblock_set_current_limit(64 * MiB);

		numa_reset_distance();
		__builtin_memset(&numa_meminfo, 0, sizeof(numa_meminfo));
		__builtin_memset(&numa_reserved_meminfo, 0, sizeof(numa_reserved_meminfo));
		nodes_clear(&numa_nodes_parsed);
		take_log();
	}

	void TearDown() override
	{
		numa_reset_distance();
		for (auto &nd : node_data)
			nd = nullptr;
		node_data[0] = &contig_page_data;
		nodes_clear(&node_states[N_POSSIBLE]);
		nodes_clear(&node_states[N_ONLINE]);
		node_set_state(0, N_POSSIBLE);
		node_set_online(0);
	}

	static struct numa_meminfo table(std::initializer_list<Blk> list)
	{
		struct numa_meminfo mi{};
		for (const Blk &b : list)
			mi.blk[mi.nr_blks++] = {b.start, b.end, b.nid};
		return mi;
	}
};

TEST_F(Numa, adding_blocks_ignores_empty_refuses_invalid_and_stops_when_full)
{
	ASSERT_EQ(numa_add_memblk(0, GiB, GiB), 0);
	EXPECT_EQ(numa_meminfo.nr_blks, 0);
	EXPECT_EQ(take_log(), "") << "an empty block is dropped silently";

	ASSERT_EQ(numa_add_memblk(0, 2 * GiB, GiB), 0);
	ASSERT_EQ(numa_add_memblk(MAX_NUMNODES, 0, GiB), 0);
	ASSERT_EQ(numa_add_memblk(-1, 0, GiB), 0);
	EXPECT_EQ(numa_meminfo.nr_blks, 0);
	EXPECT_EQ(take_log(),
		  "Warning: invalid memblk node 0 [mem 0x80000000-0x3fffffff]\n"
		  "Warning: invalid memblk node 1024 [mem 0x00000000-0x3fffffff]\n"
		  "Warning: invalid memblk node -1 [mem 0x00000000-0x3fffffff]\n");

	for (int i = 0; i < NR_NODE_MEMBLKS; i++)
		ASSERT_EQ(numa_add_memblk(i % MAX_NUMNODES, (u64)i * MiB, (u64)(i + 1) * MiB), 0);
	EXPECT_EQ(numa_add_memblk(0, 8 * GiB, 9 * GiB), -EINVAL);
	EXPECT_EQ(numa_meminfo.nr_blks, NR_NODE_MEMBLKS);
	EXPECT_EQ(take_log(), "too many memblk ranges\n");
}

TEST_F(Numa, blocks_of_one_node_merge_unless_another_node_lies_between)
{
	memblock_add(0, 6 * GiB);

	struct numa_meminfo mi = table({{0, 2 * GiB, 0}, {4 * GiB, 6 * GiB, 0}});
	ASSERT_EQ(numa_cleanup_meminfo(&mi), 0);
	EXPECT_EQ(blocks(mi), (std::vector<Blk>{{0, 6 * GiB, 0}}));
	EXPECT_EQ(take_log(),
		  "NUMA: Node 0 [mem 0x00000000-0x7fffffff] + [mem 0x100000000-0x17fffffff] -> "
		  "[mem 0x00000000-0x17fffffff]\n");
	EXPECT_EQ(mi.blk[1].nid, NUMA_NO_NODE) << "unused slots are cleared to no node";
	EXPECT_EQ(mi.blk[NR_NODE_MEMBLKS - 1].nid, NUMA_NO_NODE);

	mi = table({{0, 2 * GiB, 0}, {4 * GiB, 6 * GiB, 0}, {2 * GiB, 4 * GiB, 1}});
	ASSERT_EQ(numa_cleanup_meminfo(&mi), 0);
	EXPECT_EQ(blocks(mi), (std::vector<Blk>{{0, 2 * GiB, 0}, {4 * GiB, 6 * GiB, 0},
						{2 * GiB, 4 * GiB, 1}}));
	EXPECT_EQ(take_log(), "");

	// Blocks of the same node that overlap warn, then merge; the block
	// sliding into the freed slot is examined too.
	mi = table({{0, 2 * GiB, 0}, {GiB, 3 * GiB, 0}, {3 * GiB, 4 * GiB, 0}});
	ASSERT_EQ(numa_cleanup_meminfo(&mi), 0);
	EXPECT_EQ(blocks(mi), (std::vector<Blk>{{0, 4 * GiB, 0}}));
	std::string log = take_log();
	EXPECT_NE(log.find("Warning: node 0 [mem 0x00000000-0x7fffffff] overlaps with itself "
			   "[mem 0x40000000-0xbfffffff]\n"),
		  std::string::npos)
		<< log;
}

TEST_F(Numa, blocks_of_two_nodes_overlapping_by_one_page_fail_the_table)
{
	memblock_add(0, 4 * GiB);

	struct numa_meminfo mi = table({{0, 2 * GiB + 4096, 0}, {2 * GiB, 4 * GiB, 1}});
	EXPECT_EQ(numa_cleanup_meminfo(&mi), -EINVAL);
	EXPECT_EQ(take_log(),
		  "node 0 [mem 0x00000000-0x80000fff] overlaps with node 1 [mem "
		  "0x80000000-0xffffffff]\n");

	// Touching is not overlapping.
	mi = table({{0, 2 * GiB, 0}, {2 * GiB, 4 * GiB, 1}});
	EXPECT_EQ(numa_cleanup_meminfo(&mi), 0);
}

TEST_F(Numa, cleaning_trims_to_ram_and_keeps_the_rest_as_reserved_ranges)
{
	// RAM [1 MiB, 32 MiB) and [40 MiB, 64 MiB).
	memblock_add(1 * MiB, 31 * MiB);
	memblock_add(40 * MiB, 24 * MiB);

	struct numa_meminfo mi = table({
		{0, 20 * MiB, 0},	 // starts below RAM: raised to its start
		{33 * MiB, 39 * MiB, 2}, // wholly in the hole
		{20 * MiB, 128 * MiB, 1}, // runs past the end of RAM
		{200 * MiB, 300 * MiB, 3}, // wholly above RAM
	});
	ASSERT_EQ(numa_cleanup_meminfo(&mi), 0);
	EXPECT_EQ(blocks(mi), (std::vector<Blk>{{1 * MiB, 20 * MiB, 0}, {20 * MiB, 64 * MiB, 1}}));
	EXPECT_EQ(blocks(numa_reserved_meminfo),
		  (std::vector<Blk>{{33 * MiB, 39 * MiB, 2}, {64 * MiB, 128 * MiB, 1},
				    {200 * MiB, 300 * MiB, 3}}));
}

TEST_F(Numa, fill_stretches_overlapping_blocks_to_cover_the_range)
{
	numa_meminfo = table({{30, 40, 1}, {10, 20, 0}, {35, 50, 2}, {100, 110, 3}});

	EXPECT_EQ(numa_fill_memblks(200, 300), NUMA_NO_MEMBLK);
	ASSERT_EQ(numa_fill_memblks(5, 60), 0);
	EXPECT_EQ(blocks(numa_meminfo),
		  (std::vector<Blk>{{20, 40, 1}, {5, 20, 0}, {35, 60, 2}, {100, 110, 3}}));
}

int two_node_parser(void)
{
	node_set(0, &numa_nodes_parsed);
	node_set(1, &numa_nodes_parsed);
	numa_add_memblk(0, 0, 32 * MiB);
	numa_add_memblk(1, 32 * MiB, 64 * MiB);
	return 0;
}

TEST_F(Numa, distances_default_to_local_and_remote_and_checks_refuse_bad_sets)
{
	EXPECT_EQ(__node_distance(3, 3), LOCAL_DISTANCE) << "no table yet";
	EXPECT_EQ(__node_distance(5, 7), REMOTE_DISTANCE);

	memblock_add(1 * MiB, 63 * MiB);
	parser_body = two_node_parser;
	ASSERT_EQ(run_parser(), 0);

	phys_addr_t reserved_before = memblock.reserved.total_size;
	numa_set_distance(0, 1, 17);
	ASSERT_EQ(numa_distance_cnt, 2);
	EXPECT_EQ(__node_distance(0, 1), 17);
	EXPECT_EQ(__node_distance(1, 0), REMOTE_DISTANCE);
	EXPECT_EQ(__node_distance(1, 1), LOCAL_DISTANCE);
	EXPECT_EQ(__node_distance(5, 7), REMOTE_DISTANCE) << "beyond the table on a 2-node system";
	EXPECT_EQ(__node_distance(-1, 0), REMOTE_DISTANCE);
	take_log();

	struct Refused {
		int from, to, distance;
		const char *message;
	} refused[] = {
		{1, 1, 20, "Warning: invalid distance parameter, from=1 to=1 distance=20\n"},
		{0, 1, 300, ""}, // the same warning again is not printed
		{0, 1, -1, ""},
		{0, 2, 30, "Warning: node ids are out of bound, from=0 to=2 distance=30\n"},
		{-1, 0, 30, ""},
	};
	for (const Refused &r : refused) {
		numa_set_distance(r.from, r.to, r.distance);
		EXPECT_EQ(take_log(), r.message) << r.from << "->" << r.to;
	}
	EXPECT_EQ(__node_distance(1, 1), LOCAL_DISTANCE);
	EXPECT_EQ(__node_distance(0, 1), 17);

	numa_reset_distance();
	EXPECT_EQ(memblock.reserved.total_size, reserved_before) << "the table goes back";
	EXPECT_EQ(__node_distance(0, 1), REMOTE_DISTANCE);
}

TEST_F(Numa, failed_distance_table_is_not_retried_until_reset)
{
	memblock_add(1 * MiB, 63 * MiB);
	memblock_reserve(1 * MiB, 63 * MiB);
	node_set(0, &numa_nodes_parsed);
	node_set(1, &numa_nodes_parsed);

	numa_set_distance(0, 1, 17);
	EXPECT_EQ(take_log(), "Warning: can't allocate distance table!\n");
	numa_set_distance(0, 1, 17);
	EXPECT_EQ(take_log(), "") << "the failure is remembered";
	EXPECT_EQ(__node_distance(0, 1), REMOTE_DISTANCE);

	numa_reset_distance();
	memblock_phys_free(32 * MiB, 32 * MiB);
	numa_set_distance(0, 1, 17);
	EXPECT_EQ(__node_distance(0, 1), 17);
}

int hotplug_parser(void)
{
	// Node 0: [0, 36 MiB) holds the kernel; node 1: [36 MiB, 128 MiB),
	// hot-pluggable and past the end of RAM; node 2 has CPUs only.
	node_set(0, &numa_nodes_parsed);
	node_set(1, &numa_nodes_parsed);
	node_set(2, &numa_nodes_parsed);
	numa_add_memblk(0, 0, 36 * MiB);
	numa_add_memblk(1, 36 * MiB, 128 * MiB);
	memblock_mark_hotplug(0, 64 * MiB);
	return 0;
}

TEST_F(Numa, install_marks_memblock_nodes_and_keeps_kernel_nodes_fixed)
{
	// RAM [1 MiB, 32 MiB) and [40 MiB, 64 MiB); the kernel at [2, 3) MiB.
	memblock_add(1 * MiB, 31 * MiB);
	memblock_add(40 * MiB, 24 * MiB);
	memblock_reserve(2 * MiB, 1 * MiB);
	memblock_set_bottom_up(true);
	parser_body = hotplug_parser;

	ASSERT_EQ(numa_memblks_init(run_parser, true), 0) << take_log();
	EXPECT_FALSE(memblock_bottom_up()) << "top-down again once the tables are parsed";

	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Region>{{1 * MiB, 31 * MiB, 0, false}, {40 * MiB, 24 * MiB, 1, true}}));
	EXPECT_EQ(regions(memblock.reserved), (std::vector<Region>{{2 * MiB, 1 * MiB, 0, false}}));
	for (int nid = 0; nid < 4; nid++)
		EXPECT_EQ(node_possible(nid), nid < 3) << "node " << nid;
	EXPECT_EQ(num_online_nodes(), 0u) << "nodes come online with their descriptors";

	EXPECT_EQ(phys_to_target_node(100 * MiB), 1) << "past RAM, kept as a reserved range";
	EXPECT_EQ(memory_add_physaddr_to_nid(100 * MiB), 0) << "falls back to the first block";
	EXPECT_EQ(memory_add_physaddr_to_nid(50 * MiB), 1);
	EXPECT_EQ(phys_to_target_node(200 * MiB), NUMA_NO_NODE);
}

int failing_parser(void)
{
	numa_add_memblk(0, 0, 64 * MiB);
	return -ENOENT;
}

int overlapping_parser(void)
{
	// A range above RAM first, so a failed cleaning has already moved it.
	numa_add_memblk(3, 100 * MiB, 110 * MiB);
	numa_add_memblk(0, 0, 20 * MiB);
	numa_add_memblk(1, 16 * MiB, 64 * MiB);
	return 0;
}

int single_node_parser(void)
{
	node_set(0, &numa_nodes_parsed);
	numa_add_memblk(0, 0, 64 * MiB);
	return 0;
}

TEST_F(Numa, failed_parsers_leave_nothing_behind)
{
	memblock_add(1 * MiB, 31 * MiB);
	memblock_add(40 * MiB, 24 * MiB);

	parser_body = failing_parser;
	EXPECT_EQ(numa_memblks_init(run_parser, false), -ENOENT);
	parser_body = overlapping_parser;
	EXPECT_EQ(numa_memblks_init(run_parser, false), -EINVAL);

	parser_body = single_node_parser;
	ASSERT_EQ(numa_memblks_init(run_parser, false), 0);
	EXPECT_EQ(blocks(numa_meminfo), (std::vector<Blk>{{1 * MiB, 64 * MiB, 0}}));
	EXPECT_EQ(phys_to_target_node(100 * MiB), NUMA_NO_NODE)
		<< "a range of the failed parser must not name its node";
	EXPECT_EQ(regions(memblock.memory),
		  (std::vector<Region>{{1 * MiB, 31 * MiB, 0, false}, {40 * MiB, 24 * MiB, 0, false}}));
	EXPECT_TRUE(node_possible(0));
	EXPECT_FALSE(node_possible(1));
}

TEST_F(Numa, node_descriptor_prefers_its_node_and_reports_where_it_landed)
{
	// Node 0 [1, 32) MiB, node 1 [32, 48) MiB, node 2 [48, 64) MiB all in use.
	memblock_add_node(1 * MiB, 31 * MiB, 0, MEMBLOCK_NONE);
	memblock_add_node(32 * MiB, 16 * MiB, 1, MEMBLOCK_NONE);
	memblock_add_node(48 * MiB, 16 * MiB, 2, MEMBLOCK_NONE);
	memblock_reserve(48 * MiB, 16 * MiB);
	// Stale bytes where the descriptors will land.
	__builtin_memset(__va(1 * MiB), 0xa5, 47 * MiB);

	const u64 size = ALIGN(sizeof(pg_data_t), 64);
	alloc_node_data(1);
	ASSERT_NE(node_data[1], nullptr);
	u64 pa = __pa(node_data[1]);
	EXPECT_GE(pa, 32 * MiB);
	EXPECT_LE(pa + size, 48 * MiB);
	EXPECT_EQ(pa % 64, 0u);
	EXPECT_TRUE(memblock_is_region_reserved(pa, size));
	EXPECT_EQ(node_data[1]->node_id, 0);
	EXPECT_EQ(node_data[1]->node_spanned_pages, 0u);
	EXPECT_EQ(node_data[1]->node_zones[ZONE_NORMAL].zone_start_pfn, 0u);
	char expect[128];
	snprintf(expect, sizeof(expect), "NODE_DATA(1) allocated [mem %#010llx-%#010llx]\n",
		      (unsigned long long)pa, (unsigned long long)(pa + size - 1));
	EXPECT_EQ(take_log(), expect);

	// Node 2 has no free memory: the descriptor goes elsewhere, and says so.
	alloc_node_data(2);
	pa = __pa(node_data[2]);
	EXPECT_LT(pa, 48 * MiB);
	std::string log = take_log();
	EXPECT_NE(log.find("    NODE_DATA(2) on node 1\n"), std::string::npos) << log;
}

} // namespace
