// The direct map: which page size maps each part of a physical range, how
// holes and partial blocks are handled, where page-table pages come from
// before and after the page allocator is up, and the record of mapped frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mm_test_support.h"

#include <kavro/gfp.h>
#include <kavro/list.h>
#include <asm/e820/api.h>
#include <asm/pgtable.h>

extern "C" {
extern unsigned int page_size_mask;
extern int after_bootmem;
extern unsigned long min_pfn_mapped, max_pfn_mapped, max_low_pfn_mapped;
extern struct list_head pgd_list;
void early_alloc_pgt_buf(void);
void *alloc_low_pages(unsigned int num);
unsigned long init_memory_mapping(unsigned long start, unsigned long end, pgprot_t prot);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);

// The attribute code's direct-map totals, as the walkers report them.
extern unsigned long direct_pages_count[PG_LEVEL_NUM];

// The brk area: pages of simulated RAM at 16 MiB, where the image would be.
unsigned long brk_next;
void *extend_brk(size_t size, size_t align)
{
	brk_next = (brk_next + align - 1) & ~(align - 1);
	void *p = __va(brk_next);
	brk_next += size;
	__builtin_memset(p, 0, size);
	return p;
}
}

namespace {

constexpr unsigned long KiB = 1UL << 10, MiB = 1UL << 20, GiB = 1UL << 30;
constexpr unsigned long BRK_BASE = 16 * MiB;
constexpr u64 NX = 1UL << 63;

struct Range {
	unsigned long start, end;
};

// The leaf that maps physical address pa through the kernel's tables.
struct Leaf {
	unsigned int level; // 0 when nothing maps pa
	u64 entry;
};

Leaf leaf_of(unsigned long pa)
{
	unsigned int level;
	pte_t *p = lookup_address((unsigned long)__va(pa), &level);
	if (!p || !(pte_val(*p) & _PAGE_PRESENT))
		return {0, 0};
	return {level, pte_val(*p)};
}

const char *size_name(unsigned int level)
{
	switch (level) {
	case PG_LEVEL_4K: return "4k";
	case PG_LEVEL_2M: return "2M";
	case PG_LEVEL_1G: return "1G";
	default: return "none";
	}
}

void load_memory(const std::vector<Range> &ram, const std::vector<Range> &reserved = {})
{
	e820_table->nr_entries = 0;
	for (const auto &r : ram) {
		e820__range_add(r.start, r.end - r.start, E820_TYPE_RAM);
		memblock_add(r.start, r.end - r.start);
	}
	for (const auto &r : reserved)
		e820__range_add(r.start, r.end - r.start, E820_TYPE_RESERVED);
}

void map(const std::vector<Range> &ranges)
{
	for (const auto &r : ranges)
		init_memory_mapping(r.start, r.end, PAGE_KERNEL);
}

// Boot-time state: empty kernel tables, empty memblock, an early buffer of
// 16 pages in the brk area, both large sizes allowed.
class DirectMap : public ::testing::Test {
protected:
	SimulatedPhysicalMemory mem{8 * GiB};

	void SetUp() override
	{
		reset_memblock();

		__builtin_memset(init_top_pgt, 0, PAGE_SIZE);
		__builtin_memset(direct_pages_count, 0, sizeof(direct_pages_count));
		page_size_mask = PG_LEVEL_2M_MASK | PG_LEVEL_1G_MASK;
		after_bootmem = 0;
		min_pfn_mapped = max_pfn_mapped = 0;
		brk_next = BRK_BASE;
		early_alloc_pgt_buf();
		hosted_take_log();
	}
};

struct SizeCase {
	const char *name;
	std::vector<Range> ram;
	std::vector<Range> mapped;
	std::vector<std::pair<unsigned long, unsigned int>> expect; // address, level
};

TEST_F(DirectMap, each_part_of_a_range_gets_the_largest_page_the_memory_allows)
{
	const std::vector<SizeCase> cases = {
		{"1 GiB aligned range is mapped with 1 GiB leaves only",
		 {{0, 4 * GiB}},
		 {{GiB, 3 * GiB}},
		 {{GiB, PG_LEVEL_1G}, {2 * GiB, PG_LEVEL_1G}, {3 * GiB - 4 * KiB, PG_LEVEL_1G},
		  {3 * GiB, 0}, {GiB - 4 * KiB, 0}}},
		{"unaligned ends inside RAM widen to the enclosing large pages",
		 {{0, 4 * GiB}},
		 {{0x1000, 0x40201000}},
		 {{0, PG_LEVEL_1G}, {0x40200000, PG_LEVEL_1G}, {0x7ffff000, PG_LEVEL_1G},
		  {0x80000000, 0}}},
		{"unaligned ends next to holes split into 4k, 2M and 4k pieces",
		 {{0x1000, 0x40201000}},
		 {{0x1000, 0x40201000}},
		 {{0, 0}, {0x1000, PG_LEVEL_4K}, {0x1ff000, PG_LEVEL_4K}, {0x200000, PG_LEVEL_2M},
		  {0x3fe00000, PG_LEVEL_2M}, {0x40000000, PG_LEVEL_2M}, {0x401ff000, PG_LEVEL_2M},
		  {0x40200000, PG_LEVEL_4K}, {0x40201000, 0}}},
		{"a firmware-like layout keeps its holes unmapped",
		 {{0x1000, 0x9f000}, {MiB, 0x7ffdf000}, {4 * GiB, 6 * GiB}},
		 {{0x1000, 0x9f000}, {MiB, 0x7ffdf000}, {4 * GiB, 6 * GiB}},
		 {{0x9e000, PG_LEVEL_4K}, {0x9f000, 0}, {0xff000, 0}, {MiB, PG_LEVEL_4K},
		  {2 * MiB, PG_LEVEL_2M}, {GiB, PG_LEVEL_2M}, {0x7fc00000, PG_LEVEL_2M},
		  {0x7ffde000, PG_LEVEL_4K}, {0x7ffdf000, 0}, {0x80000000, 0}, {4 * GiB, PG_LEVEL_1G},
		  {6 * GiB - 4 * KiB, PG_LEVEL_1G}, {6 * GiB, 0}}},
		{"a 1 GiB block with a hole uses 2M, and 4k around the hole",
		 {{0, GiB + 0x300000}, {GiB + 0x380000, 2 * GiB}},
		 {{0, GiB + 0x300000}, {GiB + 0x380000, 2 * GiB}},
		 {{0, PG_LEVEL_1G}, {GiB, PG_LEVEL_2M}, {GiB + 0x200000, PG_LEVEL_4K},
		  {GiB + 0x300000, 0}, {GiB + 0x37f000, 0}, {GiB + 0x380000, PG_LEVEL_4K},
		  {GiB + 0x400000, PG_LEVEL_2M}}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		load_memory(c.ram);
		map(c.mapped);
		for (const auto &[pa, level] : c.expect) {
			Leaf l = leaf_of(pa);
			EXPECT_STREQ(size_name(l.level), size_name(level)) << std::hex << "at 0x" << pa;
			if (!l.level)
				continue;
			unsigned long size = l.level == PG_LEVEL_1G ? GiB : l.level == PG_LEVEL_2M ? 2 * MiB : 4 * KiB;
			EXPECT_EQ(l.entry & PTE_PFN_MASK, pa & ~(size - 1)) << std::hex << "frame at 0x" << pa;
			EXPECT_TRUE(l.entry & NX) << std::hex << "direct map executable at 0x" << pa;
			EXPECT_EQ(!!(l.entry & _PAGE_PSE), l.level != PG_LEVEL_4K) << std::hex << pa;
		}
		EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
	}
}

TEST_F(DirectMap, without_large_pages_everything_is_4k)
{
	page_size_mask = 0;
	load_memory({{0, 64 * MiB}});
	map({{0, 64 * MiB}});
	EXPECT_EQ(leaf_of(0).level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(leaf_of(40 * MiB).level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_4K], 64 * MiB / PAGE_SIZE);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_2M] + direct_pages_count[PG_LEVEL_1G], 0u);
}

TEST_F(DirectMap, mapping_twice_changes_nothing_and_counts_kept_entries_during_boot)
{
	load_memory({{MiB, 3 * GiB + 0x5000}});
	map({{MiB, 3 * GiB + 0x5000}});
	std::vector<Leaf> before;
	for (unsigned long pa : {MiB, 4 * MiB, GiB, 3 * GiB, 3 * GiB + 0x4000})
		before.push_back(leaf_of(pa));
	unsigned long first[PG_LEVEL_NUM];
	__builtin_memcpy(first, direct_pages_count, sizeof(first));
	EXPECT_EQ(first[PG_LEVEL_4K], 256u + 5);
	EXPECT_EQ(first[PG_LEVEL_1G], 2u);

	map({{MiB, 3 * GiB + 0x5000}});
	int i = 0;
	for (unsigned long pa : {MiB, 4 * MiB, GiB, 3 * GiB, 3 * GiB + 0x4000}) {
		Leaf l = leaf_of(pa);
		EXPECT_EQ(l.entry, before[i].entry) << std::hex << pa;
		i++;
	}
	for (int level = PG_LEVEL_4K; level <= PG_LEVEL_1G; level++)
		EXPECT_EQ(direct_pages_count[level], 2 * first[level]) << size_name(level);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);

	// After boot, kept entries are no longer counted.
	after_bootmem = 1;
	__builtin_memset(direct_pages_count, 0, sizeof(direct_pages_count));
	map({{MiB, 3 * GiB + 0x5000}});
	for (int level = PG_LEVEL_4K; level <= PG_LEVEL_1G; level++)
		EXPECT_EQ(direct_pages_count[level], 0u) << size_name(level);
}

TEST_F(DirectMap, entries_past_a_range_over_holes_are_cleared_only_during_boot)
{
	// RAM to 0x7ffdf000, then firmware-reserved to 2 GiB.
	load_memory({{MiB, 0x7ffdf000}}, {{0x7ffdf000, 0x80000000}});
	map({{MiB, 0x7ffdf000}});

	// Stale non-present entries, as earlier tables may leave: one over the
	// reserved tail of the last 2 MiB, one over RAM in the same table.
	unsigned int level;
	pte_t *last = lookup_address((unsigned long)__va(0x7ffde000), &level);
	ASSERT_EQ(level, (unsigned)PG_LEVEL_4K);
	pte_t *hole = last + 1, *ram = last - 1;
	set_pte(hole, __pte(0x800));
	set_pte(ram, __pte(0));

	after_bootmem = 1;
	map({{0x7ff00000, 0x7ffdf000}});
	EXPECT_EQ(pte_val(*hole), 0x800u) << "after boot the walk leaves what lies past the range";

	after_bootmem = 0;
	map({{0x7ff00000, 0x7ffdf000}});
	EXPECT_EQ(pte_val(*hole), 0u) << "during boot a stale entry over a hole is cleared";
	EXPECT_TRUE(pte_val(*ram) & _PAGE_PRESENT) << "the RAM page inside the range is mapped";
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(DirectMap, boot_page_tables_come_from_the_early_buffer_then_from_mapped_memory)
{
	load_memory({{0, 4 * GiB}});
	for (int i = 0; i < 16; i++) {
		unsigned long pa = __pa(alloc_low_pages(1));
		EXPECT_GE(pa, BRK_BASE);
		EXPECT_LT(pa, BRK_BASE + 16 * PAGE_SIZE) << "page " << i << " outside the early buffer";
	}

	// The buffer is used up: the next pages come from memblock, inside the
	// window that is mapped already, zeroed and reserved.
	init_memory_mapping(2 * GiB, 3 * GiB, PAGE_KERNEL);
	min_pfn_mapped = (2 * GiB) >> PAGE_SHIFT;
	ASSERT_EQ(max_pfn_mapped, (3 * GiB) >> PAGE_SHIFT);
	__builtin_memset(__va(3 * GiB - 2 * PAGE_SIZE), 0xa5, 2 * PAGE_SIZE);
	auto *p = static_cast<unsigned char *>(alloc_low_pages(2));
	unsigned long pa = __pa(p);
	EXPECT_GE(pa, 2 * GiB);
	EXPECT_LE(pa + 2 * PAGE_SIZE, 3 * GiB);
	EXPECT_TRUE(memblock_is_region_reserved(pa, 2 * PAGE_SIZE));
	for (unsigned long i = 0; i < 2 * PAGE_SIZE; i++)
		ASSERT_EQ(p[i], 0) << "byte " << i << " not zeroed";
}

TEST_F(DirectMap, mapped_frames_are_recorded_merged)
{
	// 4 KiB pages only, so that what is recorded is exactly what was asked;
	// the addresses are this test's alone, as the record only grows.
	page_size_mask = 0;
	max_low_pfn_mapped = 0;
	const unsigned long base = 7 * GiB;
	load_memory({{base, base + 16 * MiB}});
	map({{base, base + 2 * MiB}, {base + 2 * MiB, base + 6 * MiB}, {base + 8 * MiB, base + 10 * MiB}});
	auto pfn = [](unsigned long pa) { return pa >> PAGE_SHIFT; };
	EXPECT_TRUE(pfn_range_is_mapped(pfn(base), pfn(base + 6 * MiB))) << "touching ranges merge";
	EXPECT_TRUE(pfn_range_is_mapped(pfn(base + 8 * MiB), pfn(base + 10 * MiB)));
	EXPECT_FALSE(pfn_range_is_mapped(pfn(base), pfn(base + 10 * MiB))) << "the gap splits them";
	EXPECT_FALSE(pfn_range_is_mapped(pfn(base + 6 * MiB), pfn(base + 7 * MiB)));
	EXPECT_EQ(max_pfn_mapped, pfn(base + 10 * MiB));
	EXPECT_EQ(max_low_pfn_mapped, 0u) << "nothing below 4 GiB yet";

	// Filling the gap joins the two records.
	map({{base + 6 * MiB, base + 8 * MiB}});
	EXPECT_TRUE(pfn_range_is_mapped(pfn(base), pfn(base + 10 * MiB)));

	// Only what lies below 4 GiB counts as low memory.
	load_memory({{4 * GiB - 2 * MiB, 4 * GiB + 2 * MiB}});
	map({{4 * GiB - 2 * MiB, 4 * GiB + 2 * MiB}});
	EXPECT_EQ(max_low_pfn_mapped, pfn(4 * GiB));
}

// After the hand-over, page tables come from the page allocator and ranges
// are no longer widened to large pages.
class DirectMapAfterBoot : public ::testing::Test {
protected:
	static inline SimulatedPhysicalMemory *mem;

	static void SetUpTestSuite()
	{
		if (mem)
			return;
		reset_memblock();
		mem = new SimulatedPhysicalMemory(GiB);
		boot_simulated_page_allocator(GiB);
	}

	void SetUp() override
	{
		// The memory map shares the direct map's top-level slot here; the
		// 1 GiB slots the tests map are the direct map's alone.
		ASSERT_TRUE(vmemmap_base + 16 * GiB <= page_offset_base ||
			    vmemmap_base >= page_offset_base + 2 * GiB);
		pgd_t *pgd = pgd_offset_k(page_offset_base);
		if (!pgd_none(*pgd))
			for (unsigned long pa = 0; pa < 2 * GiB; pa += GiB)
				pud_clear(pud_offset(p4d_offset(pgd, 0), (unsigned long)__va(pa)));
		page_size_mask = PG_LEVEL_2M_MASK | PG_LEVEL_1G_MASK;
		after_bootmem = 1;
		e820_table->nr_entries = 0;
		e820__range_add(0, 4 * GiB, E820_TYPE_RAM);
	}
};

TEST_F(DirectMapAfterBoot, page_tables_come_zeroed_from_the_page_allocator)
{
	// Dirty a page and give it back, so that zeroing is what cleans it.
	auto *dirty = reinterpret_cast<u64 *>(__get_free_page(GFP_KERNEL));
	ASSERT_NE(dirty, nullptr);
	__builtin_memset(dirty, 0xa5, PAGE_SIZE);
	free_page((unsigned long)dirty);

	auto *p = static_cast<u64 *>(alloc_low_pages(1));
	ASSERT_NE(p, nullptr);
	EXPECT_LT(__pa(p), GiB) << "not from simulated RAM";
	for (int i = 0; i < 512; i++)
		ASSERT_EQ(p[i], 0u) << "entry " << i;
	free_page((unsigned long)p);
}

TEST_F(DirectMapAfterBoot, unaligned_range_is_not_widened)
{
	map({{0x1000, 0x40201000}});
	const std::vector<std::pair<unsigned long, unsigned int>> expect = {
		{0, 0},
		{0x1000, PG_LEVEL_4K},
		{0x1ff000, PG_LEVEL_4K},
		{0x200000, PG_LEVEL_2M},
		{0x40000000, PG_LEVEL_2M},
		{0x40200000, PG_LEVEL_4K},
		{0x40201000, 0},
	};
	for (const auto &[pa, level] : expect)
		EXPECT_STREQ(size_name(leaf_of(pa).level), size_name(level)) << std::hex << "at 0x" << pa;
}

TEST_F(DirectMapAfterBoot, new_top_level_entries_reach_every_process_table)
{
	// The direct map's top-level slot starts empty; the memory map's link
	// in it is put back afterwards.
	unsigned long slot = pgd_index(page_offset_base);
	pgd_t saved = init_top_pgt[slot];
	set_pgd(&init_top_pgt[slot], __pgd(0));

	// A process table that already holds another kernel entry.
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(page, nullptr);
	auto *pgd = static_cast<pgd_t *>(page_address(page));
	unsigned long other = (slot + 1) % PTRS_PER_PGD;
	pgd[other] = __pgd(0x123000 | _PAGE_TABLE);
	list_add(&page->lru, &pgd_list);

	map({{0, 2 * MiB}});
	u64 made = pgd_val(init_top_pgt[slot]);
	EXPECT_NE(made, 0u);
	EXPECT_EQ(pgd_val(pgd[slot]), made) << "the new entry is copied";
	EXPECT_EQ(pgd_val(pgd[other]), 0x123000 | _PAGE_TABLE) << "other entries are left alone";

	// Mapping more under the same entry changes nothing in the copy.
	map({{4 * MiB, 6 * MiB}});
	EXPECT_EQ(pgd_val(pgd[slot]), made);

	list_del(&page->lru);
	__free_page(page);
	set_pgd(&init_top_pgt[slot], saved);
}

} // namespace
