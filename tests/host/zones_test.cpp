// Node and zone sizing over a simulated machine: zone spans and present
// pages with holes, the movable zone placed by "kernelcore", "movablecore",
// "movable_node" and "kernelcore=mirror", memoryless and offline nodes,
// the deferral of the highest zone's memory map to late boot, its growth on
// demand, and the late-boot completion.
#include <gtest/gtest.h>
#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "mm_test_support.h"
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/nodemask.h>

#include "../../mm/internal.h"

extern "C" {
extern unsigned long required_kernelcore, required_kernelcore_percent;
extern unsigned long required_movablecore, required_movablecore_percent;
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern unsigned long nr_all_pages, nr_kernel_pages;
int cmdline_parse_kernelcore(char *p);
int cmdline_parse_movablecore(char *p);
unsigned long node_map_pfn_alignment(void);
void build_all_zonelists(struct pglist_data *pgdat);
unsigned long __absent_pages_in_range(int nid, unsigned long start_pfn, unsigned long end_pfn);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
}

namespace {

constexpr unsigned long MiB = 1ul << 20, GiB = 1ul << 30;
constexpr unsigned long PFN_4G = 0x100000, PFN_5G = 0x140000;

// RAM [4 KiB, 636 KiB), [1 MiB, 3 GiB) and [4 GiB, 5 GiB): the layout of a
// PC with a PCI hole, as the e820 set-up leaves it.
void add_ram(int nid_above_4g = 0)
{
	memblock_add_node(0x1000, 0x9e000, 0, MEMBLOCK_NONE);
	memblock_add_node(1 * MiB, 3 * GiB - 1 * MiB, 0, MEMBLOCK_NONE);
	memblock_add_node(4 * GiB, 1 * GiB, nid_above_4g, MEMBLOCK_NONE);
}

// The memory map is set up once for the largest layout; each case then
// registers its own RAM, options and nodes and sizes the zones afresh.
struct Machine {
	SimulatedPhysicalMemory mem{5 * GiB};
	Machine()
	{
		add_ram();
		max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());
		sparse_init();
	}
};

Machine &machine()
{
	static Machine *m = new Machine;
	return *m;
}

struct ZoneLayout {
	unsigned long start, spanned, present;
	bool operator==(const ZoneLayout &o) const
	{
		return start == o.start && spanned == o.spanned && present == o.present;
	}
};

std::ostream &operator<<(std::ostream &os, const ZoneLayout &z)
{
	return os << std::hex << "{start 0x" << z.start << ", spanned 0x" << z.spanned
		  << ", present 0x" << z.present << "}";
}

ZoneLayout layout(int nid, int zid)
{
	const struct zone *z = &NODE_DATA(nid)->node_zones[zid];
	return {z->zone_start_pfn, z->spanned_pages, z->present_pages};
}

class Zones : public ::testing::Test {
protected:
	std::string log;

	void SetUp() override
	{
		machine();
		// Boot reservations (the memory map itself) stay; RAM is registered anew.
		memblock_remove(0, ~0ull);
		required_kernelcore = required_kernelcore_percent = 0;
		required_movablecore = required_movablecore_percent = 0;
		mirrored_kernelcore = false;
		movable_node_enabled = false;
		system_has_some_mirror = false;
		__builtin_memset(&contig_page_data, 0, sizeof(contig_page_data));
		node_data[1] = nullptr;
		node_clear_state(1, N_POSSIBLE);
		node_clear_state(1, N_ONLINE);
		for (int s : {N_MEMORY, N_NORMAL_MEMORY})
			nodes_clear(&node_states[s]);
		hosted_take_log();
	}

	void size_zones()
	{
		unsigned long max_zone_pfns[MAX_NR_ZONES] = {16 * MiB >> PAGE_SHIFT, PFN_4G,
							     PFN_DOWN(memblock_end_of_DRAM()), 0, 0};
		free_area_init(max_zone_pfns);
		log = hosted_take_log();
	}
};

constexpr unsigned long LOW = 0x9e;		    // frames below 640 KiB
constexpr unsigned long DMA_PRESENT = LOW + 0xf00;  // and 1 MiB to 16 MiB
constexpr unsigned long DMA32_PRESENT = 0xc0000 - 0x1000;
constexpr unsigned long TOTAL = DMA_PRESENT + DMA32_PRESENT + 0x40000;

TEST_F(Zones, spans_and_holes_without_options)
{
	add_ram();
	size_zones();
	EXPECT_EQ(layout(0, ZONE_DMA), (ZoneLayout{1, 0xfff, DMA_PRESENT}));
	EXPECT_EQ(layout(0, ZONE_DMA32), (ZoneLayout{0x1000, PFN_4G - 0x1000, DMA32_PRESENT}))
		<< "the PCI hole is spanned but not present";
	EXPECT_EQ(layout(0, ZONE_NORMAL), (ZoneLayout{PFN_4G, 0x40000, 0x40000}));
	EXPECT_EQ(layout(0, ZONE_MOVABLE), (ZoneLayout{0, 0, 0}));
	EXPECT_EQ(NODE_DATA(0)->node_present_pages, TOTAL);
	EXPECT_EQ(NODE_DATA(0)->node_spanned_pages, PFN_5G - 1);
	EXPECT_EQ(NODE_DATA(0)->nr_zones, ZONE_NORMAL + 1);
	EXPECT_EQ(__absent_pages_in_range(0, 0, PFN_5G), PFN_5G - TOTAL);
	for (const char *line : {
		     "  DMA      [mem 0x0000000000001000-0x0000000000ffffff]\n",
		     "  DMA32    [mem 0x0000000001000000-0x00000000ffffffff]\n",
		     "  Normal   [mem 0x0000000100000000-0x000000013fffffff]\n",
		     "  Device   empty\n",
		     "Movable zone start for each node\n",
		     "Early memory node ranges\n",
		     "  node   0: [mem 0x0000000000001000-0x000000000009efff]\n",
		     "Initmem setup node 0 [mem 0x0000000000001000-0x000000013fffffff]\n",
		     "On node 0, zone DMA: 1 pages in unavailable ranges\n",
		     "On node 0, zone DMA: 97 pages in unavailable ranges\n",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << log;
	EXPECT_TRUE(node_state(0, N_MEMORY));
	EXPECT_TRUE(node_state(0, N_NORMAL_MEMORY));
	EXPECT_EQ(nr_node_ids, 1u);

	// Only the highest zone is deferred, from the first section boundary
	// after one whole section. (The count of initialised pages is boot
	// state kept across calls, so this is the first sizing of the run.)
	EXPECT_EQ(NODE_DATA(0)->first_deferred_pfn, PFN_4G + PAGES_PER_SECTION);
	EXPECT_EQ(page_zonenum(pfn_to_page(PFN_4G + PAGES_PER_SECTION - 1)), ZONE_NORMAL);
	EXPECT_EQ(page_zonenum(pfn_to_page(0xbffff)), ZONE_DMA32);
}

// Where the movable zone starts for each option, and what is left of
// Normal below it. Totals: 0x9e + 0xbff00 + 0x40000 = 1048478 pages.
TEST_F(Zones, movable_zone_follows_kernelcore_and_movablecore)
{
	struct Case {
		const char *kernelcore, *movablecore;
		unsigned long movable_start;  // 0: no movable zone
	} cases[] = {
		{nullptr, nullptr, 0},
		// 3 GiB for the kernel: all memory below 4 GiB plus 98 pages of
		// Normal, rounded up to 1024 pages.
		{"3G", nullptr, PFN_4G + 0x400},
		{nullptr, "256M", PFN_5G - 0x10000},
		// Both: the larger kernel share wins.
		{"3G", "256M", PFN_5G - 0x10000},
		{"4G", "256M", 0},
		// Less than the memory below 4 GiB: Normal becomes all movable.
		{"50%", nullptr, PFN_4G},
		{"0", nullptr, 0},
		{"100%", nullptr, 0},
		{nullptr, "100%", 0},
		{"8G", nullptr, 0},
	};
	for (const Case &c : cases) {
		SetUp();
		add_ram();
		std::string kc = c.kernelcore ? c.kernelcore : "", mc = c.movablecore ? c.movablecore : "";
		if (c.kernelcore)
			ASSERT_EQ(cmdline_parse_kernelcore(kc.data()), 0);
		if (c.movablecore)
			ASSERT_EQ(cmdline_parse_movablecore(mc.data()), 0);
		size_zones();
		SCOPED_TRACE(std::string("kernelcore=") + kc + " movablecore=" + mc);

		EXPECT_EQ(zone_movable_pfn[0], c.movable_start);
		const ZoneLayout normal = layout(0, ZONE_NORMAL), movable = layout(0, ZONE_MOVABLE);
		if (!c.movable_start) {
			EXPECT_EQ(normal, (ZoneLayout{PFN_4G, 0x40000, 0x40000}));
			EXPECT_EQ(movable, (ZoneLayout{0, 0, 0}));
			EXPECT_EQ(log.find("  Node 0: "), std::string::npos);
			continue;
		}
		EXPECT_EQ(movable, (ZoneLayout{c.movable_start, PFN_5G - c.movable_start,
					       PFN_5G - c.movable_start}));
		EXPECT_EQ(normal.spanned, c.movable_start - PFN_4G);
		EXPECT_EQ(normal.present, normal.spanned);
		std::ostringstream line;
		line << "  Node 0: 0x" << std::hex << std::setw(16) << std::setfill('0')
		     << (c.movable_start << PAGE_SHIFT) << "\n";
		EXPECT_NE(log.find(line.str()), std::string::npos) << line.str() << log;
		// Moving pages between zones never changes the node's total.
		EXPECT_EQ(NODE_DATA(0)->node_present_pages, TOTAL);
	}
}

TEST_F(Zones, hotpluggable_memory_is_movable_with_movable_node)
{
	add_ram();
	memblock_mark_hotplug(4 * GiB, 1 * GiB);
	movable_node_enabled = true;
	size_zones();
	EXPECT_EQ(zone_movable_pfn[0], PFN_4G);
	EXPECT_EQ(layout(0, ZONE_NORMAL).spanned, 0u) << "Normal vanishes on this node";
	EXPECT_EQ(layout(0, ZONE_MOVABLE), (ZoneLayout{PFN_4G, 0x40000, 0x40000}));
}

TEST_F(Zones, kernelcore_mirror_without_mirrored_memory_is_ignored)
{
	add_ram();
	char opt[] = "mirror";
	ASSERT_EQ(cmdline_parse_kernelcore(opt), 0);
	EXPECT_TRUE(mirrored_kernelcore);
	size_zones();
	EXPECT_NE(log.find("The system has no mirror memory, ignore kernelcore=mirror.\n"),
		  std::string::npos);
	EXPECT_EQ(zone_movable_pfn[0], 0u);
}

TEST_F(Zones, kernelcore_mirror_leaves_unmirrored_memory_to_the_movable_zone)
{
	add_ram();
	char opt[] = "mirror";
	ASSERT_EQ(cmdline_parse_kernelcore(opt), 0);
	// The low half of the memory above 4 GiB is mirrored.
	ASSERT_EQ(memblock_mark_mirror(4 * GiB, 512 * MiB), 0);
	size_zones();
	EXPECT_NE(log.find("This configuration results in unmirrored kernel memory.\n"),
		  std::string::npos);
	EXPECT_EQ(zone_movable_pfn[0], PFN_4G + 0x20000);
	// The zones overlap; each one's present pages are its own kind of memory.
	EXPECT_EQ(layout(0, ZONE_NORMAL), (ZoneLayout{PFN_4G, 0x40000, 0x20000}));
	EXPECT_EQ(layout(0, ZONE_MOVABLE), (ZoneLayout{PFN_4G + 0x20000, 0x20000, 0x20000}));
	// The movable zone's descriptors skip the mirrored frames.
	EXPECT_EQ(page_zonenum(pfn_to_page(PFN_4G + 0x100)), ZONE_NORMAL);
	EXPECT_EQ(page_zonenum(pfn_to_page(PFN_4G + 0x20000)), ZONE_MOVABLE);
}

// Two nodes, the second possible but offline at boot: it gets node data
// from boot memory, and the movable request is spread over both nodes,
// the part that node 0 cannot take (it has no Normal memory) going to 1.
TEST_F(Zones, offline_node_gets_data_and_movablecore_spreads_over_nodes)
{
	add_ram(1);
	node_set_state(1, N_POSSIBLE);
	char mc[] = "512M";
	ASSERT_EQ(cmdline_parse_movablecore(mc), 0);
	size_zones();
	ASSERT_NE(node_data[1], nullptr);
	EXPECT_EQ(nr_node_ids, 2u);
	EXPECT_EQ(NODE_DATA(1)->node_id, 1);
	EXPECT_NE(log.find("Initmem setup node 1 [mem 0x0000000100000000-0x000000013fffffff]\n"),
		  std::string::npos)
		<< log;
	EXPECT_EQ(zone_movable_pfn[0], 0u);
	EXPECT_EQ(zone_movable_pfn[1], PFN_4G + 0x20000);
	EXPECT_EQ(layout(1, ZONE_MOVABLE), (ZoneLayout{PFN_4G + 0x20000, 0x20000, 0x20000}));
	EXPECT_EQ(layout(1, ZONE_NORMAL), (ZoneLayout{PFN_4G, 0x20000, 0x20000}));
	EXPECT_EQ(layout(0, ZONE_NORMAL).spanned, 0u);
	EXPECT_TRUE(node_state(1, N_MEMORY));
	EXPECT_EQ(node_map_pfn_alignment(), PFN_4G) << "the node boundary lies at 4 GiB";
}

TEST_F(Zones, possible_node_without_memory_is_memoryless)
{
	add_ram();
	node_set_state(1, N_POSSIBLE);
	size_zones();
	EXPECT_NE(log.find("Initmem setup node 1 as memoryless\n"), std::string::npos) << log;
	EXPECT_FALSE(node_state(1, N_MEMORY));
	for (int z = 0; z < MAX_NR_ZONES; z++)
		EXPECT_EQ(layout(1, z), (ZoneLayout{0, 0, 0}));
	EXPECT_EQ(node_map_pfn_alignment(), 0u) << "one node: no boundary";
}

unsigned long free_frames(unsigned long lo, unsigned long hi)
{
	phys_addr_t s, e;
	unsigned long n = 0;
	u64 i;

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
		unsigned long a = std::max<unsigned long>(PFN_UP(s), lo);
		unsigned long b = std::min<unsigned long>(PFN_DOWN(e), hi);
		if (a < b)
			n += b - a;
	}
	return n;
}

// The boot hand-over frees only initialised memory; the allocator grows the
// zone a whole section at a time; late boot initialises and frees the rest.
// (Runs last: the hand-over happens once.)
TEST_F(Zones, zz_deferred_memory_grows_by_sections_and_late_boot_frees_the_rest)
{
	add_ram();
	size_zones();
	build_all_zonelists(nullptr);
	struct pglist_data *pgdat = NODE_DATA(0);
	struct zone *normal = &pgdat->node_zones[ZONE_NORMAL];
	const unsigned long first = pgdat->first_deferred_pfn;
	ASSERT_NE(first, ULONG_MAX);
	ASSERT_EQ(first % PAGES_PER_SECTION, 0u);

	memblock_free_all();
	EXPECT_EQ(zone_page_state(normal, NR_FREE_PAGES), free_frames(PFN_4G, first));

	// Reserved memory in the deferred part is initialised and marked.
	struct memblock_region *r;
	bool seen = false;
	for_each_reserved_mem_region(r) {
		if (PFN_DOWN(r->base) < first || PFN_DOWN(r->base) >= PFN_5G)
			continue;
		struct page *page = pfn_to_page(PFN_DOWN(r->base));
		EXPECT_TRUE(PageReserved(page));
		EXPECT_EQ(page_zonenum(page), ZONE_NORMAL);
		seen = true;
	}
	EXPECT_TRUE(seen) << "the memory map's own blocks lie at the top of RAM";

	EXPECT_FALSE(deferred_grow_zone(&pgdat->node_zones[ZONE_DMA32], 0))
		<< "only the zone at the node's end has deferred memory";
	EXPECT_TRUE(deferred_grow_zone(normal, 0));
	const unsigned long next = pgdat->first_deferred_pfn;
	EXPECT_GE(next, first + PAGES_PER_SECTION);
	EXPECT_EQ(next % PAGES_PER_SECTION, 0u) << "growth never stops inside a section";
	EXPECT_EQ(zone_page_state(normal, NR_FREE_PAGES), free_frames(PFN_4G, next));

	deferred_init_memmap(pgdat);
	EXPECT_EQ(pgdat->first_deferred_pfn, ULONG_MAX);
	EXPECT_EQ(zone_page_state(normal, NR_FREE_PAGES), free_frames(PFN_4G, PFN_5G));
	EXPECT_NE(hosted_take_log().find("node 0 deferred pages initialised in "), std::string::npos);
	EXPECT_FALSE(deferred_grow_zone(normal, 0)) << "nothing is left to grow";
}

} // namespace
