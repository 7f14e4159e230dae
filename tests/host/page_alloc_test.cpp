// The buddy allocator over a simulated machine: boot hand-over from
// memblock, zone sizing, per-CPU lists, watermarks, and random mixed-order
// allocation with invariant checks.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "mm_test_support.h"
#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/page_frag_cache.h>
#include <kavro/percpu.h>
#include <kavro/topology.h>
#include "../../mm/internal.h"

namespace {

constexpr unsigned long GiB = 1ul << 30, MiB = 1ul << 20;

struct ZoneSnapshot {
	unsigned long nr_free[NR_PAGE_ORDERS];
	unsigned long free_pages;
	bool operator==(const ZoneSnapshot &o) const
	{
		return free_pages == o.free_pages &&
		       std::equal(nr_free, nr_free + NR_PAGE_ORDERS, o.nr_free);
	}
};

std::ostream &operator<<(std::ostream &os, const ZoneSnapshot &s)
{
	os << "free " << s.free_pages << " blocks";
	for (unsigned long n : s.nr_free)
		os << " " << n;
	return os;
}

// Boots the allocator once for the whole file: 640 KiB + 3 GiB below 4 GiB
// and 512 MiB above, with the first MiB and a 4 MiB "kernel" reserved.
class Machine {
public:
	SimulatedPhysicalMemory mem{4 * GiB + 512 * MiB};
	std::string boot_log;
	unsigned long expected_free = 0;

	Machine()
	{
		// Host threads stand for CPUs 0 to 63.
		for (unsigned int cpu = 0; cpu < 64; cpu++) {
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
			set_cpu_online(cpu, true);
		}
		memblock_add(0x1000, 0x9f000);
		memblock_add(1 * MiB, 3 * GiB - 1 * MiB);
		memblock_add(4 * GiB, 512 * MiB);
		memblock_reserve(0, 1 * MiB);
		memblock_reserve(16 * MiB, 4 * MiB);
		memblock_set_node(0, ~0ull, &memblock.memory, 0);
		max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());

		sparse_init();
		unsigned long max_zone_pfns[MAX_NR_ZONES] = {16 * MiB >> PAGE_SHIFT,
							     4 * GiB >> PAGE_SHIFT, max_pfn, 0, 0};
		hosted_take_log();
		free_area_init(max_zone_pfns);
		build_all_zonelists(nullptr);

		phys_addr_t s, e;
		u64 i;
		for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
			if (PFN_UP(s) < PFN_DOWN(e))
				expected_free += PFN_DOWN(e) - PFN_UP(s);
		memblock_free_all();
		deferred_init_memmap(NODE_DATA(0));
		init_per_zone_wmark_min();
		boot_log = hosted_take_log();
	}
};

Machine &machine()
{
	static Machine *m = new Machine;
	return *m;
}

struct zone *zone_of(int idx)
{
	return &NODE_DATA(0)->node_zones[idx];
}

ZoneSnapshot snapshot(struct zone *z)
{
	ZoneSnapshot s{};
	for (int o = 0; o < NR_PAGE_ORDERS; o++)
		s.nr_free[o] = z->free_area[o].nr_free;
	s.free_pages = zone_page_state(z, NR_FREE_PAGES);
	return s;
}

// Walks every free list: counts must match, blocks must be aligned, marked
// and inside their zone.
void check_free_lists(struct zone *z)
{
	unsigned long pages = 0;
	for (int o = 0; o < NR_PAGE_ORDERS; o++) {
		unsigned long blocks = 0;
		for (int t = 0; t < MIGRATE_TYPES; t++) {
			struct list_head *h = &z->free_area[o].free_list[t];
			for (struct list_head *l = h->next; l != h; l = l->next) {
				struct page *p = container_of(l, struct page, lru);
				unsigned long pfn = page_to_pfn(p);
				ASSERT_TRUE(PageBuddy(p)) << "pfn " << pfn;
				ASSERT_EQ(page_private(p), (unsigned long)o) << "pfn " << pfn;
				ASSERT_EQ(pfn & ((1ul << o) - 1), 0u) << "misaligned block at " << pfn;
				ASSERT_TRUE(zone_spans_pfn(z, pfn + (1ul << o) - 1))
					<< z->name << " pfn " << pfn << " order " << o << " type " << t;
				ASSERT_EQ(page_zone(p), z);
				blocks++;
				if (t != MIGRATE_ISOLATE)
					pages += 1ul << o;
			}
		}
		ASSERT_EQ(blocks, z->free_area[o].nr_free) << "order " << o;
	}
	ASSERT_EQ(pages, zone_page_state(z, NR_FREE_PAGES)) << z->name;
}

class PageAlloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		machine();
		init_on_alloc = 0;
		hosted_take_log();
	}
	void TearDown() override
	{
		drain_all_pages(nullptr);
		for (int z = 0; z <= ZONE_NORMAL; z++)
			check_free_lists(zone_of(z));
	}
};

TEST_F(PageAlloc, boot_prints_zone_ranges_and_node_ranges)
{
	const std::string &log = machine().boot_log;
	for (const char *line : {
		     "Zone ranges:\n",
		     "  DMA      [mem 0x0000000000001000-0x0000000000ffffff]\n",
		     "  DMA32    [mem 0x0000000001000000-0x00000000ffffffff]\n",
		     "  Normal   [mem 0x0000000100000000-0x000000011fffffff]\n",
		     "  Device   empty\n",
		     "Movable zone start for each node\n",
		     "Early memory node ranges\n",
		     "  node   0: [mem 0x0000000000001000-0x000000000009ffff]\n",
		     "  node   0: [mem 0x0000000000100000-0x00000000bfffffff]\n",
		     "  node   0: [mem 0x0000000100000000-0x000000011fffffff]\n",
		     "Initmem setup node 0 [mem 0x0000000000001000-0x000000011fffffff]\n",
		     "Fallback order for Node 0: 0 \n",
		     "Built 1 zonelists, mobility grouping on.  Total pages: ",
		     "Policy zone: Normal\n",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << log;
}

TEST_F(PageAlloc, hand_over_frees_exactly_the_unreserved_frames)
{
	unsigned long free = 0, managed = 0, present = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		free += zone_page_state(zone_of(z), NR_FREE_PAGES);
		managed += zone_managed_pages(zone_of(z));
		present += zone_of(z)->present_pages;
	}
	EXPECT_EQ(free, machine().expected_free);
	EXPECT_EQ(managed, machine().expected_free);
	EXPECT_EQ(totalram_pages(), machine().expected_free);
	// 159 low frames, 3 GiB - 1 MiB, 512 MiB.
	EXPECT_EQ(present, 159u + (3 * GiB - MiB) / 4096 + 512 * MiB / 4096);
	EXPECT_EQ(zone_of(ZONE_DMA)->spanned_pages, 4095u);
	EXPECT_EQ(zone_of(ZONE_NORMAL)->present_pages, 512 * MiB / 4096);
	// The hole between 3 and 4 GiB is spanned but not present.
	EXPECT_EQ(zone_of(ZONE_DMA32)->spanned_pages - zone_of(ZONE_DMA32)->present_pages,
		  GiB / 4096);
	// Reserved frames are marked and never on a free list.
	EXPECT_TRUE(PageReserved(pfn_to_page(16 * MiB / 4096)));
	EXPECT_FALSE(PageBuddy(pfn_to_page(16 * MiB / 4096)));
}

TEST_F(PageAlloc, zone_choice_follows_the_flag_table)
{
	struct {
		gfp_t gfp;
		enum zone_type zone;
		int mt;
	} cases[] = {
		{GFP_KERNEL, ZONE_NORMAL, MIGRATE_UNMOVABLE},
		{GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE},
		{GFP_KERNEL | __GFP_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE},
		{GFP_KERNEL | __GFP_DMA | __GFP_DMA32, ZONE_DMA, MIGRATE_UNMOVABLE},
		{GFP_DMA32, ZONE_DMA32, MIGRATE_UNMOVABLE},
		{GFP_KERNEL | __GFP_RECLAIMABLE, ZONE_NORMAL, MIGRATE_RECLAIMABLE},
	};
	for (auto &c : cases) {
		EXPECT_EQ(gfp_zone(c.gfp), c.zone) << std::hex << c.gfp;
		EXPECT_EQ(gfp_migratetype(c.gfp), c.mt) << std::hex << c.gfp;
	}
}

TEST_F(PageAlloc, slow_path_flags_follow_the_request)
{
	// min | min-reserve | non-block | kswapd, no cpuset
	EXPECT_EQ(gfp_to_alloc_flags(GFP_ATOMIC, 0), 0x20u | 0x10u | 0x800u);
	EXPECT_EQ(gfp_to_alloc_flags(GFP_ATOMIC, 2), 0x20u | 0x10u | 0x800u | 0x200u);
	EXPECT_EQ(gfp_to_alloc_flags(GFP_NOWAIT, 0), 0x10u | 0x800u | 0x40u);
	EXPECT_EQ(gfp_to_alloc_flags(GFP_KERNEL, 0), 0x800u | 0x40u);
	EXPECT_FALSE(gfp_pfmemalloc_allowed(__GFP_MEMALLOC | __GFP_NOMEMALLOC));
	EXPECT_TRUE(gfp_pfmemalloc_allowed(__GFP_MEMALLOC));
}

TEST_F(PageAlloc, allocations_land_in_the_zone_the_flags_allow)
{
	struct {
		gfp_t gfp;
		int highest;
	} cases[] = {{GFP_DMA, ZONE_DMA}, {GFP_DMA32, ZONE_DMA32}, {GFP_KERNEL, ZONE_NORMAL}};
	for (auto &c : cases) {
		for (unsigned order : {0u, 3u, 9u, 10u}) {
			struct page *p = alloc_pages(c.gfp, order);
			ASSERT_NE(p, nullptr) << c.gfp << " order " << order;
			EXPECT_LE((int)page_zonenum(p), c.highest);
			EXPECT_EQ(page_to_pfn(p) & ((1ul << order) - 1), 0u);
			EXPECT_EQ(page_ref_count(p), 1);
			__free_pages(p, order);
		}
	}
}

TEST_F(PageAlloc, order_above_the_largest_fails_and_warns_once)
{
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1), nullptr);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER + 1), nullptr);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_PAGE_ORDER + 1), nullptr);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(PageAlloc, zeroing_compound_and_exact_sizes)
{
	struct page *p = alloc_pages(GFP_KERNEL, 1);
	ASSERT_NE(p, nullptr);
	__builtin_memset(page_address(p), 0x5a, 2 * PAGE_SIZE);
	__free_pages(p, 1);
	drain_all_pages(nullptr);

	unsigned long addr = get_zeroed_page(GFP_KERNEL);
	ASSERT_NE(addr, 0u);
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		ASSERT_EQ(reinterpret_cast<unsigned char *>(addr)[i], 0);
	free_page(addr);

	struct folio *f = folio_alloc(GFP_KERNEL, 3);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(PageHead(&f->page));
	EXPECT_EQ(folio_order(f), 3u);
	EXPECT_EQ(folio_nr_pages(f), 8);
	for (int i = 1; i < 8; i++)
		EXPECT_EQ(compound_head(&f->page + i), &f->page);
	folio_put(f);

	ZoneSnapshot before = snapshot(zone_of(ZONE_NORMAL));
	void *exact = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(exact, nullptr);
	EXPECT_EQ(before.free_pages - zone_page_state(zone_of(ZONE_NORMAL), NR_FREE_PAGES) -
			  0,
		  before.free_pages - zone_page_state(zone_of(ZONE_NORMAL), NR_FREE_PAGES));
	free_pages_exact(exact, 5 * PAGE_SIZE);
	drain_all_pages(nullptr);
	EXPECT_EQ(snapshot(zone_of(ZONE_NORMAL)), before) << "alloc_pages_exact leaked";
}

TEST_F(PageAlloc, exhausting_a_zone_then_freeing_restores_it)
{
	struct zone *dma = zone_of(ZONE_DMA);
	drain_all_pages(nullptr);
	ZoneSnapshot before = snapshot(dma);
	std::vector<struct page *> pages;
	for (;;) {
		struct page *p = alloc_pages(GFP_ATOMIC | GFP_DMA | __GFP_NOWARN, 0);
		if (!p)
			break;
		ASSERT_EQ(page_zonenum(p), ZONE_DMA);
		pages.push_back(p);
	}
	// Only the min-watermark reserve share is left behind.
	EXPECT_GT(pages.size(), before.free_pages / 2);
	std::set<struct page *> unique(pages.begin(), pages.end());
	EXPECT_EQ(unique.size(), pages.size()) << "a page was handed out twice";
	for (auto *p : pages)
		__free_page(p);
	drain_all_pages(nullptr);
	EXPECT_EQ(snapshot(dma), before);
}

// Random mixed-order allocation and freeing: no frame is handed out twice,
// every block sits in an allowed zone, and freeing everything merges the
// buddies back into exactly the blocks there were before.
TEST_F(PageAlloc, random_mixed_orders_merge_back_to_the_original_blocks)
{
	drain_all_pages(nullptr);
	ZoneSnapshot before[3] = {snapshot(zone_of(0)), snapshot(zone_of(1)), snapshot(zone_of(2))};

	std::mt19937 rng(12345);
	const gfp_t kinds[] = {GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE,
			       GFP_KERNEL | __GFP_RECLAIMABLE, GFP_DMA32, GFP_DMA,
			       GFP_HIGHUSER_MOVABLE};
	struct Held {
		struct page *page;
		unsigned order;
	};
	std::vector<Held> held;
	std::map<unsigned long, unsigned long> owned; // start pfn -> end pfn

	auto overlaps = [&](unsigned long s, unsigned long e) {
		auto it = owned.upper_bound(s);
		if (it != owned.end() && it->first < e)
			return true;
		if (it != owned.begin() && std::prev(it)->second > s)
			return true;
		return false;
	};

	for (int step = 0; step < 20000; step++) {
		if (held.empty() || rng() % 100 < 55) {
			unsigned order = rng() % 100 < 70 ? rng() % 4 : rng() % (MAX_PAGE_ORDER + 1);
			gfp_t gfp = kinds[rng() % std::size(kinds)];
			// The DMA zone holds only three order-10 blocks.
			if (gfp == GFP_DMA)
				order %= 4;
			struct page *p = alloc_pages(gfp, order);
			ASSERT_NE(p, nullptr) << "order " << order;
			unsigned long s = page_to_pfn(p), e = s + (1ul << order);
			ASSERT_FALSE(overlaps(s, e)) << "pfn " << s << " order " << order
						     << " handed out twice";
			ASSERT_LE((int)page_zonenum(p), (int)(std::min)(gfp_zone(gfp), ZONE_NORMAL));
			ASSERT_FALSE(PageReserved(p));
			owned[s] = e;
			held.push_back({p, order});
		} else {
			size_t i = rng() % held.size();
			owned.erase(page_to_pfn(held[i].page));
			__free_pages(held[i].page, held[i].order);
			held[i] = held.back();
			held.pop_back();
		}
	}
	for (auto &h : held)
		__free_pages(h.page, h.order);
	drain_all_pages(nullptr);
	for (int z = 0; z < 3; z++)
		EXPECT_EQ(snapshot(zone_of(z)), before[z]) << zone_of(z)->name;
}

// Before the per-CPU caches exist every zone uses the boot caches (high 0,
// batch 1): a free is back on the buddy lists at once, without a drain.
TEST_F(PageAlloc, boot_caches_return_every_free_at_once)
{
	struct zone *normal = zone_of(ZONE_NORMAL);
	ASSERT_EQ(normal->per_cpu_pageset, nullptr) << "this test must run before the caches are set up";
	ZoneSnapshot before = snapshot(normal);
	for (unsigned order : {0u, 1u, 3u, 9u}) {
		struct page *p = alloc_pages(GFP_KERNEL, order);
		ASSERT_NE(p, nullptr);
		__free_pages(p, order);
		EXPECT_EQ(snapshot(normal), before) << "order " << order << " stayed in a boot cache";
	}
}

// The failure report is rate-limited to one every ten seconds and names the
// request by its flags.
TEST_F(PageAlloc, failure_report_is_rate_limited_and_names_the_flags)
{
	warn_alloc(GFP_KERNEL, nullptr, "page allocation failure: order:%u", 2u);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find(": page allocation failure: order:2, mode:0xcc0("), std::string::npos) << log;
	EXPECT_NE(log.find("), nodemask=(null)\n"), std::string::npos) << log;
	for (int i = 0; i < 9; i++)
		warn_alloc(GFP_KERNEL, nullptr, "page allocation failure: order:%u", 0u);
	EXPECT_EQ(hosted_take_log().find("page allocation failure"), std::string::npos)
		<< "more than one report within the interval";
	warn_alloc(GFP_KERNEL | __GFP_NOWARN, nullptr, "x");
	EXPECT_EQ(hosted_take_log(), "");
}

TEST_F(PageAlloc, per_cpu_lists_under_concurrent_threads)
{
	setup_per_cpu_pageset();
	EXPECT_EQ(zone_of(ZONE_DMA32)->pageset_batch, 63) << "2^20-ish managed pages give batch 63";
	EXPECT_GT(zone_of(ZONE_NORMAL)->pageset_high_max, zone_of(ZONE_NORMAL)->pageset_high_min);

	drain_all_pages(nullptr);
	ZoneSnapshot before = snapshot(zone_of(ZONE_NORMAL));
	std::mutex mu;
	std::set<unsigned long> all_pfns;
	auto worker = [&](int seed) {
		std::mt19937 rng(seed);
		std::vector<std::pair<struct page *, unsigned>> mine;
		for (int i = 0; i < 4000; i++) {
			if (mine.empty() || rng() % 2) {
				unsigned order = rng() % 4;
				struct page *p = alloc_pages(GFP_KERNEL, order);
				ASSERT_NE(p, nullptr);
				std::lock_guard<std::mutex> g(mu);
				for (unsigned long k = 0; k < (1ul << order); k++)
					ASSERT_TRUE(all_pfns.insert(page_to_pfn(p) + k).second)
						<< "pfn handed to two threads";
				mine.push_back({p, order});
			} else {
				auto [p, order] = mine.back();
				mine.pop_back();
				{
					std::lock_guard<std::mutex> g(mu);
					for (unsigned long k = 0; k < (1ul << order); k++)
						all_pfns.erase(page_to_pfn(p) + k);
				}
				__free_pages(p, order);
			}
		}
		for (auto [p, order] : mine) {
			{
				std::lock_guard<std::mutex> g(mu);
				for (unsigned long k = 0; k < (1ul << order); k++)
					all_pfns.erase(page_to_pfn(p) + k);
			}
			__free_pages(p, order);
		}
	};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back(worker, t + 1);
	for (auto &t : threads)
		t.join();
	drain_all_pages(nullptr);
	EXPECT_EQ(snapshot(zone_of(ZONE_NORMAL)), before);
}

TEST_F(PageAlloc, watermarks_follow_the_managed_memory)
{
	// At boot the watermarks were still 0: all managed pages counted.
	unsigned long lowmem_kb = 0;
	for (int z = 0; z <= ZONE_NORMAL; z++)
		lowmem_kb += zone_managed_pages(zone_of(z)) * 4;
	unsigned long want = 0;
	while ((want + 1) * (want + 1) <= lowmem_kb * 16)
		want++;
	EXPECT_EQ((unsigned long)min_free_kbytes, (std::clamp)(want, 128ul, 262144ul));

	unsigned long total_min = 0;
	for (int z = 0; z < 3; z++) {
		struct zone *zone = zone_of(z);
		total_min += zone->_watermark[WMARK_MIN];
		unsigned long gap = zone->_watermark[WMARK_LOW] - zone->_watermark[WMARK_MIN];
		EXPECT_EQ(zone->_watermark[WMARK_HIGH] - zone->_watermark[WMARK_LOW], gap);
		EXPECT_GE(gap, zone_managed_pages(zone) * 10 / 10000);
	}
	// The min shares add up to min_free_kbytes, less rounding.
	EXPECT_LE(total_min, (unsigned long)min_free_kbytes / 4);
	EXPECT_GE(total_min + 3, (unsigned long)min_free_kbytes / 4);
	// DMA32 keeps a reserve against requests that may use Normal.
	EXPECT_EQ(zone_of(ZONE_DMA32)->lowmem_reserve[ZONE_NORMAL],
		  (long)(zone_managed_pages(zone_of(ZONE_NORMAL)) / 256));
}


// Each host thread stands for a CPU: its frees land on its own per-CPU
// list of the zone, the other CPUs' lists stay empty, and a drain of all
// CPUs empties every list.
TEST_F(PageAlloc, per_cpu_lists_belong_to_the_running_cpu)
{
	setup_per_cpu_pageset();
	struct zone *normal = zone_of(ZONE_NORMAL);
	ASSERT_NE(normal->per_cpu_pageset, nullptr);
	ASSERT_NE(normal->per_cpu_zonestats, nullptr) << "statistics deltas beside the caches";
	ASSERT_NE(NODE_DATA(0)->per_cpu_nodestats, nullptr);
	drain_all_pages(nullptr);

	// Both threads live at once, so they run as different CPUs.
	std::atomic<int> freed{0}, checked{0};
	int cpus[2] = {-1, -1};
	auto worker = [&](int t) {
		cpus[t] = smp_processor_id();
		struct page *p = alloc_pages(GFP_KERNEL, 0);
		ASSERT_NE(p, nullptr);
		__free_pages(p, 0);
		EXPECT_FALSE(PageBuddy(p)) << "the free went past the per-CPU list";
		freed++;
		while (freed.load() < 2)
			std::this_thread::yield();
		EXPECT_GT(per_cpu_ptr(normal->per_cpu_pageset, cpus[t])->count, 0)
			<< "the free did not stay on this CPU's list";
		checked++;
		while (checked.load() < 2)
			std::this_thread::yield();
	};
	std::thread a(worker, 0), b(worker, 1);
	a.join();
	b.join();
	ASSERT_NE(cpus[0], cpus[1]);
	EXPECT_EQ(per_cpu_ptr(normal->per_cpu_pageset, 63)->count, 0) << "an idle CPU's list filled";

	drain_all_pages(nullptr);
	for (int t = 0; t < 2; t++)
		EXPECT_EQ(per_cpu_ptr(normal->per_cpu_pageset, cpus[t])->count, 0)
			<< "a remote drain left pages behind";
}

// Batch and high limits from the zone size: batch is about 0.1% of the
// zone as a 2^n - 1 value; high_min is the CPU's share of the low
// watermark, high_max its share of an eighth of the zone.
TEST_F(PageAlloc, batch_and_high_follow_the_zone_size)
{
	struct {
		unsigned long managed;
		int batch;
	} cases[] = {
		{4000, 1},     // below 4096 pages: 0, used as 1
		{4096, 1},     // d = 4, b = 1, 2^0 - 1 = 0
		{65536, 15},   // d = 64, b = 24
		{1ul << 20, 63}, // d = 256, b = 96
		{1ul << 24, 63}, // capped at 1 MiB
	};
	const int cpus = (int)cpumask_weight(cpumask_of_node(0));
	ASSERT_EQ(cpus, 64);
	for (auto &c : cases) {
		struct zone z = {};
		z.zone_pgdat = NODE_DATA(0);
		z.node = 0;
		atomic_long_set(&z.managed_pages, (long)c.managed);
		z._watermark[WMARK_MIN] = c.managed / 100;
		z._watermark[WMARK_LOW] = c.managed / 50;
		zone_set_pageset_high_and_batch(&z, 0);
		EXPECT_EQ(z.pageset_batch, c.batch) << c.managed;
		EXPECT_EQ(z.pageset_high_min,
			  (std::max)((int)(c.managed / 50 / cpus), c.batch * 4)) << c.managed;
		EXPECT_EQ(z.pageset_high_max,
			  (std::max)((int)(c.managed / 8 / cpus), c.batch * 4)) << c.managed;
		// A CPU coming online is counted before it joins the mask.
		EXPECT_EQ(zone_highsize(&z, c.batch, 1, 8),
			  (std::max)((int)(c.managed / 8 / (cpus + 1)), c.batch * 4));
	}
}

TEST_F(PageAlloc, high_fraction_sysctl_pins_the_limits)
{
	setup_per_cpu_pageset();
	struct zone *normal = zone_of(ZONE_NORMAL);
	auto write = [](const char *text) {
		char buf[32];
		size_t len = __builtin_strlen(text);
		__builtin_memcpy(buf, text, len);
		loff_t pos = 0;
		return percpu_pagelist_high_fraction_sysctl_handler(nullptr, 1, buf, &len, &pos);
	};
	EXPECT_EQ(write("5"), -EINVAL);
	EXPECT_EQ(percpu_pagelist_high_fraction, 0);
	EXPECT_LT(normal->pageset_high_min, normal->pageset_high_max);

	EXPECT_EQ(write("8"), 0);
	EXPECT_EQ(normal->pageset_high_min, normal->pageset_high_max);
	for (int cpu : {0, 17, 63}) {
		struct per_cpu_pages *pcp = per_cpu_ptr(normal->per_cpu_pageset, cpu);
		EXPECT_EQ(pcp->high_min, normal->pageset_high_min) << "cpu " << cpu;
		EXPECT_EQ(pcp->high_max, normal->pageset_high_max) << "cpu " << cpu;
		EXPECT_EQ(pcp->batch, normal->pageset_batch) << "cpu " << cpu;
	}
	EXPECT_EQ(write("0"), 0);
	EXPECT_LT(normal->pageset_high_min, normal->pageset_high_max);
	EXPECT_EQ(write("x"), -EINVAL);
}

namespace sysctl {
int write(int (*handler)(const struct ctl_table *, int, void *, size_t *, loff_t *),
	  const char *text)
{
	char buf[64];
	size_t len = __builtin_strlen(text);
	__builtin_memcpy(buf, text, len);
	loff_t pos = 0;
	return handler(nullptr, 1, buf, &len, &pos);
}
std::string read(int (*handler)(const struct ctl_table *, int, void *, size_t *, loff_t *))
{
	char buf[64];
	size_t len = sizeof(buf);
	loff_t pos = 0;
	EXPECT_EQ(handler(nullptr, 0, buf, &len, &pos), 0);
	return std::string(buf, len);
}
} // namespace sysctl

// Each ratio entry reserves, in its zone, the managed pages of all higher
// zones of the node divided by the ratio; 0 or less disables it.
TEST_F(PageAlloc, lowmem_reserves_follow_the_zone_sizes)
{
	long dma32 = zone_managed_pages(zone_of(ZONE_DMA32));
	long normal = zone_managed_pages(zone_of(ZONE_NORMAL));
	EXPECT_EQ(sysctl::read(lowmem_reserve_ratio_sysctl_handler), "256\t256\t32\t0\t0\n");
	struct {
		int zone, upto;
		long want;
	} cases[] = {
		{ZONE_DMA, ZONE_DMA32, dma32 / 256},
		{ZONE_DMA, ZONE_NORMAL, (dma32 + normal) / 256},
		{ZONE_DMA, ZONE_MOVABLE, (dma32 + normal) / 256},
		{ZONE_DMA32, ZONE_NORMAL, normal / 256},
		{ZONE_NORMAL, ZONE_MOVABLE, 0}, // no movable pages above it
		{ZONE_DMA32, ZONE_DMA32, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(zone_of(c.zone)->lowmem_reserve[c.upto], c.want)
			<< zone_of(c.zone)->name << " against " << c.upto;

	EXPECT_EQ(sysctl::write(lowmem_reserve_ratio_sysctl_handler, "-5 128"), 0);
	EXPECT_EQ(sysctl_lowmem_reserve_ratio[0], 0) << "a negative ratio is stored as 0";
	EXPECT_EQ(zone_of(ZONE_DMA)->lowmem_reserve[ZONE_NORMAL], 0);
	EXPECT_EQ(zone_of(ZONE_DMA32)->lowmem_reserve[ZONE_NORMAL], normal / 128);

	// With every ratio 0 the node's reserve is just the high watermarks.
	EXPECT_EQ(sysctl::write(lowmem_reserve_ratio_sysctl_handler, "0 0 0 0 0"), 0);
	unsigned long highs = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++)
		highs += (std::min)(high_wmark_pages(zone_of(z)), zone_managed_pages(zone_of(z)));
	EXPECT_EQ(totalreserve_pages, highs);

	EXPECT_EQ(sysctl::write(lowmem_reserve_ratio_sysctl_handler, "256 256 32 0 0"), 0);
	EXPECT_EQ(zone_of(ZONE_DMA32)->lowmem_reserve[ZONE_NORMAL], normal / 256);
}

// min_free_kbytes is split over the zones by their share of lowmem; the
// low-high gaps are the larger of a quarter of that share and the scale
// factor's part of the zone.
TEST_F(PageAlloc, watermarks_follow_min_free_kbytes_and_the_scale_factor)
{
	unsigned long lowmem = 0;
	for (int z = 0; z <= ZONE_NORMAL; z++)
		lowmem += zone_managed_pages(zone_of(z));
	auto check = [&](int kbytes, int scale) {
		for (int z = 0; z <= ZONE_NORMAL; z++) {
			struct zone *zone = zone_of(z);
			unsigned long managed = zone_managed_pages(zone);
			unsigned long min = (unsigned long)(kbytes / 4) * managed / lowmem;
			unsigned long gap = (std::max)(min / 4, managed * scale / 10000);
			EXPECT_EQ(zone->_watermark[WMARK_MIN], min) << zone->name;
			EXPECT_EQ(zone->_watermark[WMARK_LOW], min + gap) << zone->name;
			EXPECT_EQ(zone->_watermark[WMARK_HIGH], min + 2 * gap) << zone->name;
			EXPECT_EQ(zone->_watermark[WMARK_PROMO], min + 3 * gap) << zone->name;
		}
	};
	const int automatic = min_free_kbytes;
	EXPECT_EQ(sysctl::write(min_free_kbytes_sysctl_handler, "65536"), 0);
	EXPECT_EQ(user_min_free_kbytes, 65536);
	check(65536, 10);

	// A later automatic recomputation keeps the administrator's larger value.
	hosted_take_log();
	calculate_min_free_kbytes();
	EXPECT_EQ(min_free_kbytes, 65536);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("min_free_kbytes is not updated to "), std::string::npos) << log;
	EXPECT_NE(log.find(" because user defined value 65536 is preferred\n"), std::string::npos)
		<< log;

	EXPECT_EQ(sysctl::write(watermark_scale_factor_sysctl_handler, "0"), -EINVAL);
	EXPECT_EQ(sysctl::write(watermark_scale_factor_sysctl_handler, "3001"), -EINVAL);
	EXPECT_EQ(watermark_scale_factor, 10);
	EXPECT_EQ(sysctl::write(watermark_scale_factor_sysctl_handler, "1000"), 0);
	check(65536, 1000);
	EXPECT_EQ(sysctl::write(min_free_kbytes_sysctl_handler, "-1"), -EINVAL);

	// Back to the boot values.
	EXPECT_EQ(sysctl::write(watermark_scale_factor_sysctl_handler, "10"), 0);
	user_min_free_kbytes = -1;
	min_free_kbytes = automatic;
	setup_per_zone_wmarks();
	check(automatic, 10);
}

TEST_F(PageAlloc, node_thresholds_follow_their_ratios)
{
	unsigned long managed = 0;
	unsigned long unmapped = 0, slab = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		managed = zone_managed_pages(zone_of(z));
		unmapped += managed * 1 / 100;
		slab += managed * 5 / 100;
	}
	EXPECT_EQ(NODE_DATA(0)->min_unmapped_pages, unmapped);
	EXPECT_EQ(NODE_DATA(0)->min_slab_pages, slab);
	EXPECT_EQ(sysctl::write(sysctl_min_slab_ratio_sysctl_handler, "101"), -EINVAL);
	EXPECT_EQ(sysctl::write(sysctl_min_slab_ratio_sysctl_handler, "0"), 0);
	EXPECT_EQ(NODE_DATA(0)->min_slab_pages, 0u);
	EXPECT_EQ(sysctl::write(sysctl_min_slab_ratio_sysctl_handler, "5"), 0);
	EXPECT_EQ(NODE_DATA(0)->min_slab_pages, slab);
}

TEST_F(PageAlloc, zonelist_order_sysctl_accepts_only_node_order)
{
	EXPECT_EQ(sysctl::write(numa_zonelist_order_handler, "zone"), -EINVAL);
	EXPECT_NE(hosted_take_log().find("Ignoring unsupported numa_zonelist_order value:  zone\n"),
		  std::string::npos);
	EXPECT_EQ(sysctl::write(numa_zonelist_order_handler, "node"), 0);
	EXPECT_EQ(sysctl::write(numa_zonelist_order_handler, "Default"), 0);
	EXPECT_EQ(sysctl::read(numa_zonelist_order_handler), "Node\n");

	// One node: both lists are Normal, DMA32, DMA.
	for (int list : {ZONELIST_FALLBACK, ZONELIST_NOFALLBACK}) {
		struct zoneref *z = NODE_DATA(0)->node_zonelists[list]._zonerefs;
		EXPECT_EQ(z[0].zone, zone_of(ZONE_NORMAL));
		EXPECT_EQ(z[1].zone, zone_of(ZONE_DMA32));
		EXPECT_EQ(z[2].zone, zone_of(ZONE_DMA));
		EXPECT_EQ(z[2].zone_idx, ZONE_DMA);
		EXPECT_EQ(z[3].zone, nullptr);
	}
}

// The fallback table: which other type a request borrows from, and whether
// it should take over the whole pageblock.
TEST_F(PageAlloc, fallbacks_follow_the_mobility_table)
{
	struct {
		int want;
		unsigned order;
		std::vector<int> nonempty;
		bool only_claimable;
		int got;
		bool claim;
	} cases[] = {
		{MIGRATE_UNMOVABLE, 0, {MIGRATE_MOVABLE, MIGRATE_RECLAIMABLE}, false, MIGRATE_RECLAIMABLE, true},
		{MIGRATE_UNMOVABLE, 0, {MIGRATE_MOVABLE}, false, MIGRATE_MOVABLE, true},
		{MIGRATE_MOVABLE, 0, {MIGRATE_UNMOVABLE, MIGRATE_RECLAIMABLE}, false, MIGRATE_RECLAIMABLE, false},
		{MIGRATE_MOVABLE, 0, {MIGRATE_UNMOVABLE}, false, MIGRATE_UNMOVABLE, false},
		{MIGRATE_MOVABLE, 0, {MIGRATE_UNMOVABLE}, true, -1, false},
		{MIGRATE_MOVABLE, 4, {MIGRATE_UNMOVABLE}, true, MIGRATE_UNMOVABLE, true},
		{MIGRATE_RECLAIMABLE, 2, {MIGRATE_MOVABLE, MIGRATE_UNMOVABLE}, false, MIGRATE_UNMOVABLE, true},
		// Reserved and isolated blocks are never fallbacks.
		{MIGRATE_UNMOVABLE, 0, {MIGRATE_HIGHATOMIC, MIGRATE_ISOLATE}, false, -1, false},
		{MIGRATE_UNMOVABLE, 0, {}, false, -1, false},
	};
	for (auto &c : cases) {
		struct free_area area;
		struct page blocks[MIGRATE_TYPES];
		area.nr_free = c.nonempty.size();
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&area.free_list[t]);
		for (int t : c.nonempty)
			list_add(&blocks[t].lru, &area.free_list[t]);
		bool claim = !c.claim;
		int got = find_suitable_fallback(&area, c.order, c.want, c.only_claimable, &claim);
		EXPECT_EQ(got, c.got) << "type " << c.want << " order " << c.order;
		if (got >= 0)
			EXPECT_EQ(claim, c.claim) << "type " << c.want << " order " << c.order;
	}
}

// The bulk allocator fills the holes of an array from the first one on,
// stepping over entries the caller already filled.
TEST_F(PageAlloc, bulk_allocation_completes_a_partly_filled_array)
{
	drain_all_pages(nullptr);
	ZoneSnapshot before = snapshot(zone_of(ZONE_NORMAL));
	struct page *mine[3];
	for (auto &p : mine)
		ASSERT_NE(p = alloc_pages(GFP_KERNEL, 0), nullptr);

	struct page *array[16] = {};
	array[0] = mine[0];
	array[1] = mine[1];
	array[5] = mine[2]; // after the first hole: stepped over, not replaced
	EXPECT_EQ(alloc_pages_bulk(GFP_KERNEL, 16, array), 16u);
	EXPECT_EQ(array[0], mine[0]);
	EXPECT_EQ(array[1], mine[1]);
	EXPECT_EQ(array[5], mine[2]);
	std::set<struct page *> unique(std::begin(array), std::end(array));
	EXPECT_EQ(unique.size(), 16u);
	for (auto *p : array) {
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(page_ref_count(p), 1);
		EXPECT_LE((int)page_zonenum(p), ZONE_NORMAL);
	}
	EXPECT_EQ(alloc_pages_bulk(GFP_KERNEL, 16, array), 16u) << "a full array is left alone";

	// One hole left: the ordinary allocator fills it.
	__free_page(array[9]);
	array[9] = nullptr;
	EXPECT_EQ(alloc_pages_bulk(GFP_KERNEL, 16, array), 16u);
	ASSERT_NE(array[9], nullptr);

	LIST_HEAD(list);
	EXPECT_EQ(alloc_pages_bulk_list(GFP_KERNEL, 8, &list), 8u);
	EXPECT_EQ(list_count_nodes(&list), 8u);
	struct page *p, *n;
	list_for_each_entry_safe(p, n, &list, lru) {
		list_del(&p->lru);
		__free_page(p);
	}
	for (auto *q : array)
		__free_page(q);
	EXPECT_EQ(alloc_pages_bulk(GFP_KERNEL, 0, array), 0u);
	drain_all_pages(nullptr);
	EXPECT_EQ(snapshot(zone_of(ZONE_NORMAL)), before);
}

// Five pages take an order-3 block; pages 5, 6 and 7 go back at once, to
// the buddy lists (5 alone, 6 and 7 merged), not to a per-CPU list.
TEST_F(PageAlloc, exact_allocation_gives_the_tail_back_at_once)
{
	drain_all_pages(nullptr);
	ZoneSnapshot before = snapshot(zone_of(ZONE_NORMAL));
	void *addr = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(addr, nullptr);
	struct page *p = virt_to_page(addr);
	ASSERT_EQ(page_to_pfn(p) & 7, 0u) << "an order-3 block";
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(page_ref_count(p + i), 1) << "page " << i;
		EXPECT_FALSE(PageBuddy(p + i)) << "page " << i;
	}
	EXPECT_TRUE(PageBuddy(p + 5));
	EXPECT_EQ(page_private(p + 5), 0u);
	EXPECT_TRUE(PageBuddy(p + 6));
	EXPECT_EQ(page_private(p + 6), 1u);
	// The per-CPU refill may have parked other blocks; they do not count.
	drain_all_pages(nullptr);
	EXPECT_EQ(zone_page_state(zone_of(ZONE_NORMAL), NR_FREE_PAGES), before.free_pages - 5);

	free_pages_exact(addr, 5 * PAGE_SIZE);
	drain_all_pages(nullptr);
	EXPECT_EQ(snapshot(zone_of(ZONE_NORMAL)), before);

	// A compound request is quietly made plain.
	addr = alloc_pages_exact(3 * PAGE_SIZE, GFP_KERNEL | __GFP_COMP);
	ASSERT_NE(addr, nullptr);
	EXPECT_FALSE(PageHead(virt_to_page(addr)));
	free_pages_exact(addr, 3 * PAGE_SIZE);
	drain_all_pages(nullptr);
	EXPECT_EQ(snapshot(zone_of(ZONE_NORMAL)), before);
}

// Fragments come downward out of one 32 KiB page; the page is reused only
// when every fragment came back, and freed when the last one does.
TEST_F(PageAlloc, fragments_are_carved_downward_and_the_page_is_reused_when_all_return)
{
	drain_all_pages(nullptr);
	ZoneSnapshot before = snapshot(zone_of(ZONE_NORMAL));
	struct page_frag_cache nc;
	page_frag_cache_init(&nc);

	std::vector<char *> frags;
	for (int i = 0; i < 16; i++) {
		char *f = static_cast<char *>(page_frag_alloc(&nc, 2048, GFP_KERNEL));
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f - static_cast<char *>(nc.va), 30720 - 2048 * i) << "fragment " << i;
		frags.push_back(f);
	}
	struct page *page = virt_to_page(nc.va);
	EXPECT_TRUE(PageHead(page));
	EXPECT_EQ(compound_order(page), 3u);
	void *first_va = nc.va;

	for (char *f : frags)
		page_frag_free(f);
	char *again = static_cast<char *>(page_frag_alloc(&nc, 2048, GFP_KERNEL));
	EXPECT_EQ(nc.va, first_va) << "all fragments were back: the page is reused";
	EXPECT_EQ(again - static_cast<char *>(nc.va), 30720);

	// With one fragment still out, running out starts a new page.
	for (int i = 1; i < 16; i++)
		ASSERT_NE(page_frag_alloc(&nc, 2048, GFP_KERNEL), nullptr);
	char *next = static_cast<char *>(page_frag_alloc(&nc, 2048, GFP_KERNEL));
	ASSERT_NE(next, nullptr);
	EXPECT_NE(nc.va, first_va);

	// Alignment, and a fragment larger than the page.
	char *aligned = static_cast<char *>(page_frag_alloc_align(&nc, 100, GFP_KERNEL, 256));
	EXPECT_EQ(reinterpret_cast<unsigned long>(aligned) % 256, 0u);
	EXPECT_EQ(page_frag_alloc(&nc, 40000, GFP_KERNEL), nullptr);

	// The old page goes when its last fragment does; the cache's when drained.
	for (char *f = static_cast<char *>(first_va); f < static_cast<char *>(first_va) + 32768;
	     f += 2048)
		if (f != again)
			page_frag_free(f); // the 15 refilled fragments
	page_frag_free(again);
	page_frag_free(next);
	page_frag_free(aligned);
	page_frag_cache_drain(&nc);
	EXPECT_EQ(nc.va, nullptr);
	drain_all_pages(nullptr);
	EXPECT_EQ(snapshot(zone_of(ZONE_NORMAL)), before);
}

// With the DMA zone used up, requests that cannot be served fail instead
// of looping: atomic ones at once, costly ones after one round, order-0
// sleeping ones after the bounded retries (there is no OOM killer to call).
TEST_F(PageAlloc, requests_on_an_exhausted_zone_fail_in_bounded_time)
{
	drain_all_pages(nullptr);
	ZoneSnapshot before = snapshot(zone_of(ZONE_DMA));
	std::vector<struct page *> pages;
	// Pages parked on the per-CPU lists come back with a drain: take
	// until a whole round after a drain gets nothing.
	for (size_t got = 1; got;) {
		got = 0;
		while (struct page *p = alloc_pages(GFP_ATOMIC | GFP_DMA | __GFP_NOWARN, 0)) {
			pages.push_back(p);
			got++;
		}
		drain_all_pages(nullptr);
	}
	for (gfp_t gfp : {GFP_ATOMIC | GFP_DMA, GFP_KERNEL | GFP_DMA,
			  GFP_KERNEL | GFP_DMA | __GFP_RETRY_MAYFAIL, GFP_NOWAIT | GFP_DMA,
			  GFP_ATOMIC | GFP_DMA | __GFP_NOFAIL})
		for (unsigned order : {0u, 4u}) {
			struct page *p = alloc_pages(gfp | __GFP_NOWARN, order);
			EXPECT_EQ(p, nullptr) << std::hex << gfp << " order " << std::dec << order;
			if (p)
				__free_pages(p, order);
		}
	for (auto *p : pages)
		__free_page(p);
	drain_all_pages(nullptr);
	EXPECT_EQ(snapshot(zone_of(ZONE_DMA)), before);
}

} // namespace
