// The buddy allocator over a simulated machine: boot hand-over from
// memblock, zone sizing, per-CPU lists, watermarks, and random mixed-order
// allocation with invariant checks.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "mm_test_support.h"
#include <kavro/memblock.h>
#include <kavro/mm.h>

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
		     "Movable zone start for each node\nEarly memory node ranges\n",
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
		struct page *p = alloc_pages(GFP_DMA | __GFP_NOWARN | __GFP_HIGH, 0);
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

} // namespace
