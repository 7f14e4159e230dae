// The sparse memory model over a simulated machine whose RAM leaves a
// whole section absent: which frames have descriptors, the memory map as
// page-table mappings, hot-adding and removing (sub)sections, the boot
// buffer, and the late-boot memory summary.
#include <gtest/gtest.h>
#include <regex>
#include <string>

#include "mm_test_support.h"
#include <kavro/memory_model.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <asm/pgtable.h>

#include "../../mm/mm_init.h"

extern "C" {
extern int mminit_loglevel;
extern atomic_long_t nr_memmap_pages;
extern atomic_long_t nr_memmap_boot_pages;
void kmem_cache_init(void);
void mem_init_print_info(void);
}

namespace {

constexpr unsigned long MiB = 1ul << 20;
constexpr unsigned long SEC = PAGES_PER_SECTION;

unsigned long pfn_of(unsigned long bytes)
{
	return bytes >> PAGE_SHIFT;
}

// RAM [1 MiB, 200 MiB) and [384 MiB, 512 MiB): sections 0, 1 and 3 exist
// at boot, section 1 only in part; section 2 is a hole.
struct Machine {
	SimulatedPhysicalMemory mem{1024 * MiB};
	std::string boot_log;
	Machine()
	{
		memblock_add(1 * MiB, 199 * MiB);
		memblock_add(384 * MiB, 128 * MiB);
		memblock_reserve(16 * MiB, 4 * MiB);
		memblock_set_node(0, ~0ull, &memblock.memory, 0);
		max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());
		sparse_init();
		boot_log = hosted_take_log();
		unsigned long max_zone_pfns[MAX_NR_ZONES] = {pfn_of(16 * MiB), pfn_of(4096 * MiB),
							     max_pfn, 0, 0};
		free_area_init(max_zone_pfns);
		build_all_zonelists(nullptr);
		memblock_free_all();
		init_per_zone_wmark_min();
		kmem_cache_init();
		boot_log += hosted_take_log();
	}
};

Machine &machine()
{
	static Machine *m = new Machine;
	return *m;
}

class Sparse : public ::testing::Test {
protected:
	void SetUp() override
	{
		machine();
		hosted_take_log();
	}
};

// The entry that maps a memory-map address, and whether it is a 2 MiB block.
pte_t *map_entry(unsigned long addr, bool *huge)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (pud_none(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	*huge = pmd_leaf(*pmd);
	if (*huge)
		return reinterpret_cast<pte_t *>(pmd);
	pte_t *pte = pte_offset_kernel(pmd, addr);
	return pte_none(*pte) ? nullptr : pte;
}

TEST_F(Sparse, pfn_valid_follows_the_sections)
{
	struct Case {
		const char *what;
		unsigned long pfn;
		bool valid;
	} cases[] = {
		{"first frame, below RAM, in a boot section", 0, true},
		{"RAM", pfn_of(100 * MiB), true},
		{"hole at the end of a boot section", pfn_of(250 * MiB), true},
		{"absent section between RAM ranges", pfn_of(300 * MiB), false},
		{"second RAM range", pfn_of(511 * MiB), true},
		{"first section after RAM", pfn_of(512 * MiB), false},
		{"top 12 bits set over a valid frame", (1ul << 52) | 5, false},
		{"beyond the last section", 1ul << 40, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(pfn_valid(c.pfn), c.valid) << c.what << " (pfn " << c.pfn << ")";
	EXPECT_EQ(__highest_present_section_nr, 3u);
}

TEST_F(Sparse, boot_sections_are_early_online_and_mapped_by_2mib_blocks)
{
	for (unsigned long nr : {0ul, 1ul, 3ul}) {
		struct mem_section *ms = __nr_to_section(nr);
		ASSERT_TRUE(valid_section(ms)) << "section " << nr;
		EXPECT_TRUE(early_section(ms) && online_section(ms)) << "section " << nr;
		bool huge = false;
		unsigned long addr = reinterpret_cast<unsigned long>(pfn_to_page(nr * SEC));
		ASSERT_NE(map_entry(addr, &huge), nullptr) << "section " << nr;
		EXPECT_TRUE(huge) << "one 2 MiB block maps each boot section's map";
	}
	EXPECT_FALSE(present_section_nr(2));
	EXPECT_EQ(atomic_long_read(&nr_memmap_boot_pages), 3 * 512);
	// The hole's descriptors exist and are reserved, in the zone of the range before it.
	struct page *hole = pfn_to_page(pfn_of(250 * MiB));
	EXPECT_TRUE(PageReserved(hole));
	EXPECT_EQ(page_zonenum(hole), ZONE_DMA32);
}

TEST_F(Sparse, pageblock_flags_live_in_each_sections_usage_record)
{
	unsigned long a = pfn_of(384 * MiB), b = a + pageblock_nr_pages;
	int ta = get_pageblock_migratetype(pfn_to_page(a));
	int tb = get_pageblock_migratetype(pfn_to_page(b));
	set_pfnblock_flags_mask(pfn_to_page(a), MIGRATE_RECLAIMABLE, a, 7);
	EXPECT_EQ(get_pfnblock_flags_mask(pfn_to_page(a), a, 7), (unsigned long)MIGRATE_RECLAIMABLE);
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(b)), tb) << "the neighbour keeps its type";
	unsigned long *flags = __pfn_to_section(a)->usage->pageblock_flags;
	EXPECT_EQ(flags[0] & 7, (unsigned long)MIGRATE_RECLAIMABLE)
		<< "the section's first pageblock sits in the low bits of its first word";
	set_pfnblock_flags_mask(pfn_to_page(a), ta, a, 7);
}

TEST_F(Sparse, ranges_of_two_nodes_sharing_a_section_keep_the_first_node)
{
	unsigned long nr = 6, base = nr * SEC;
	memory_present(0, base + 100, base + 200);
	memory_present(1, base + 1000, base + 2000);
	struct mem_section *ms = __nr_to_section(nr);
	EXPECT_TRUE(present_section(ms));
	EXPECT_EQ(early_section_nid(ms), 0);
	EXPECT_FALSE(valid_section(ms)) << "presence alone gives no memory map";
	ms->section_mem_map = 0;
	__highest_present_section_nr = 3;
}

TEST_F(Sparse, ranges_beyond_the_sparse_limit_are_cut_with_a_message)
{
	unsigned long max = 1ul << (max_physmem_bits() - PAGE_SHIFT);
	int saved = mminit_loglevel;
	unsigned long saved_highest = __highest_present_section_nr;
	mminit_loglevel = 1;

	memory_present(0, max - 2 * SEC, max + 5 * SEC);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("mminit::pfnvalidation End of range " + std::to_string(max - 2 * SEC) +
			   " -> " + std::to_string(max + 5 * SEC) + " exceeds SPARSEMEM max " +
			   std::to_string(max)),
		  std::string::npos)
		<< log;
	EXPECT_EQ(__highest_present_section_nr, pfn_to_section_nr(max) - 1);

	memory_present(0, max + SEC, max + 2 * SEC);
	log = hosted_take_log();
	EXPECT_NE(log.find("mminit::pfnvalidation Start of range"), std::string::npos) << log;
	EXPECT_EQ(__highest_present_section_nr, pfn_to_section_nr(max) - 1);

	for (unsigned long nr = pfn_to_section_nr(max) - 2; nr < pfn_to_section_nr(max); nr++)
		__nr_to_section(nr)->section_mem_map = 0;
	__highest_present_section_nr = saved_highest;
	mminit_loglevel = saved;
}

TEST_F(Sparse, hot_added_subsection_is_the_only_valid_part_of_its_section)
{
	unsigned long pfn = 5 * SEC + 3 * PAGES_PER_SUBSECTION;
	long before = atomic_long_read(&nr_memmap_pages);

	ASSERT_EQ(sparse_add_section(0, pfn, PAGES_PER_SUBSECTION, nullptr, nullptr), 0);
	struct mem_section *ms = __pfn_to_section(pfn);
	EXPECT_TRUE(valid_section(ms));
	EXPECT_FALSE(early_section(ms));
	EXPECT_TRUE(pfn_valid(pfn) && pfn_valid(pfn + PAGES_PER_SUBSECTION - 1));
	EXPECT_FALSE(pfn_valid(pfn - 1)) << "unpopulated subsection before";
	EXPECT_FALSE(pfn_valid(pfn + PAGES_PER_SUBSECTION)) << "unpopulated subsection after";
	EXPECT_EQ(atomic_long_read(&nr_memmap_pages) - before, 8) << "512 descriptors, 8 pages";
	EXPECT_EQ(__highest_present_section_nr, 5u);

	// The new descriptors are real memory, mapped with 4 KiB pages.
	struct page *page = pfn_to_page(pfn);
	bool huge = true;
	ASSERT_NE(map_entry(reinterpret_cast<unsigned long>(page), &huge), nullptr);
	EXPECT_FALSE(huge);
	page->flags = 0x1234;
	pfn_to_page(pfn + PAGES_PER_SUBSECTION - 1)->flags = 0x5678;

	EXPECT_EQ(sparse_add_section(0, pfn, PAGES_PER_SUBSECTION, nullptr, nullptr), -EEXIST);
	EXPECT_EQ(sparse_add_section(0, pfn, 0, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(page->flags, 0x1234u) << "a refused add leaves the section as it was";

	sparse_remove_section(pfn, PAGES_PER_SUBSECTION, nullptr);
	EXPECT_EQ(ms->section_mem_map, 0u) << "the last subsection gone: the section is absent";
	EXPECT_EQ(ms->usage, nullptr);
	EXPECT_FALSE(pfn_valid(pfn));
	EXPECT_EQ(atomic_long_read(&nr_memmap_pages), before);
	EXPECT_EQ(map_entry(reinterpret_cast<unsigned long>(page), &huge), nullptr)
		<< "the map's pages are unmapped";
	rcu_barrier();

	// A fresh usage record and map for the next add.
	ASSERT_EQ(sparse_add_section(0, pfn, PAGES_PER_SUBSECTION, nullptr, nullptr), 0);
	EXPECT_TRUE(pfn_valid(pfn));
	sparse_remove_section(pfn, PAGES_PER_SUBSECTION, nullptr);
	rcu_barrier();
}

TEST_F(Sparse, removing_a_subsection_twice_warns_and_changes_nothing)
{
	unsigned long base = 5 * SEC;
	ASSERT_EQ(sparse_add_section(0, base, 2 * PAGES_PER_SUBSECTION, nullptr, nullptr), 0);
	sparse_remove_section(base, PAGES_PER_SUBSECTION, nullptr);
	EXPECT_TRUE(pfn_valid(base + PAGES_PER_SUBSECTION));
	hosted_take_log();
	sparse_remove_section(base, PAGES_PER_SUBSECTION, nullptr);
	EXPECT_NE(hosted_take_log().find("section already deactivated (0x28000 + 512)"),
		  std::string::npos);
	EXPECT_TRUE(pfn_valid(base + PAGES_PER_SUBSECTION));
	sparse_remove_section(base + PAGES_PER_SUBSECTION, PAGES_PER_SUBSECTION, nullptr);
	EXPECT_FALSE(present_section_nr(5));
	rcu_barrier();
}

TEST_F(Sparse, hot_adding_part_of_a_boot_section_reuses_its_map)
{
	unsigned long pfn = pfn_of(224 * MiB);
	struct page *before_map = pfn_to_page(pfn);
	long pages = atomic_long_read(&nr_memmap_pages);

	EXPECT_EQ(sparse_add_section(0, pfn_of(64 * MiB), PAGES_PER_SUBSECTION, nullptr, nullptr),
		  -EEXIST)
		<< "boot RAM is populated already";
	ASSERT_EQ(sparse_add_section(0, pfn, PAGES_PER_SUBSECTION, nullptr, nullptr), 0);
	EXPECT_EQ(atomic_long_read(&nr_memmap_pages), pages) << "no new map pages";
	EXPECT_EQ(pfn_to_page(pfn), before_map);
	EXPECT_TRUE(early_section(__pfn_to_section(pfn)));

	// Removing it again keeps the boot map: the section is not empty.
	sparse_remove_section(pfn, PAGES_PER_SUBSECTION, nullptr);
	EXPECT_TRUE(pfn_valid(pfn)) << "boot sections stay valid over their whole span";
	EXPECT_TRUE(PageReserved(pfn_to_page(pfn)));
}

TEST_F(Sparse, a_whole_hot_added_section_gets_a_2mib_block_unless_the_cpu_lacks_them)
{
	for (bool no_pse : {false, true}) {
		unsigned long pfn = 7 * SEC;
		hosted_vmemmap_no_pse = no_pse;
		ASSERT_EQ(sparse_add_section(0, pfn, SEC, nullptr, nullptr), 0);
		bool huge = !no_pse;
		for (unsigned long off : {0ul, SEC / 2, SEC - 1}) {
			unsigned long addr = reinterpret_cast<unsigned long>(pfn_to_page(pfn + off));
			ASSERT_NE(map_entry(addr, &huge), nullptr);
			EXPECT_EQ(huge, !no_pse) << "no_pse " << no_pse;
		}
		pfn_to_page(pfn + SEC - 1)->flags = 1;
		sparse_remove_section(pfn, SEC, nullptr);
		EXPECT_FALSE(pfn_valid(pfn));
		rcu_barrier();
	}
	hosted_vmemmap_no_pse = false;
}

TEST_F(Sparse, section_memmap_population_needs_whole_subsections)
{
	EXPECT_EQ(__populate_section_memmap(5 * SEC, 256, 0, nullptr, nullptr), nullptr);
	EXPECT_EQ(__populate_section_memmap(5 * SEC + 256, 512, 0, nullptr, nullptr), nullptr);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(Sparse, boot_buffer_hands_out_aligned_pieces_and_returns_the_rest)
{
	// Bookkeeping only: a range beyond RAM stands for a node's buffer.
	const phys_addr_t base = 900 * MiB + PAGE_SIZE, size = 6 * MiB;
	ASSERT_EQ(memblock_reserve(base, size), 0);
	sparsemap_buf = __va(base);
	sparsemap_buf_end = __va(base + size);

	void *a = sparse_buffer_alloc(2 * MiB);
	EXPECT_EQ(a, __va(902 * MiB)) << "rounded up to the size";
	EXPECT_FALSE(memblock_is_region_reserved(base, 902 * MiB - base))
		<< "the alignment gap went back to memblock";
	EXPECT_EQ(sparse_buffer_alloc(2 * MiB), __va(904 * MiB));
	EXPECT_EQ(sparse_buffer_alloc(2 * MiB), nullptr) << "only 4 KiB are left";
	EXPECT_EQ(sparse_buffer_alloc(PAGE_SIZE), __va(906 * MiB));

	sparse_buffer_fini();
	EXPECT_EQ(sparsemap_buf, nullptr);
	EXPECT_EQ(sparse_buffer_alloc(PAGE_SIZE), nullptr) << "no buffer, no piece";
	EXPECT_TRUE(memblock_is_region_reserved(902 * MiB, 4 * MiB + PAGE_SIZE));
	memblock_phys_free(902 * MiB, 4 * MiB + PAGE_SIZE);
}

TEST_F(Sparse, zones_spanning_an_absent_section_are_not_contiguous)
{
	struct zone *dma = &NODE_DATA(0)->node_zones[ZONE_DMA];
	struct zone *dma32 = &NODE_DATA(0)->node_zones[ZONE_DMA32];
	dma->contiguous = dma32->contiguous = false;
	set_zone_contiguous(dma);
	set_zone_contiguous(dma32);
	EXPECT_TRUE(dma->contiguous);
	EXPECT_FALSE(dma32->contiguous) << "section 2 has no descriptors";
}

TEST_F(Sparse, memory_summary_line)
{
	mem_init_print_info();
	std::string log = hosted_take_log();
	std::smatch m;
	std::regex line(R"(Memory: (\d+)K/(\d+)K available \(\d+K kernel code, \d+K rwdata, \d+K rodata, \d+K init, \d+K bss, (\d+)K reserved, 0K cma-reserved\)\n)");
	ASSERT_TRUE(std::regex_search(log, m, line)) << log;
	unsigned long avail = std::stoul(m[1]), total = std::stoul(m[2]), reserved = std::stoul(m[3]);
	unsigned long present = NODE_DATA(0)->node_present_pages;
	EXPECT_EQ(total, present * 4);
	EXPECT_LE(avail, total);
	EXPECT_EQ(reserved, (present - totalram_pages()) * 4);
}

TEST(ImageSizes, nested_sections_are_counted_once)
{
	static char img[1000];
	char *p = img;
	struct Case {
		const char *what;
		struct image_layout l;
		struct image_sizes want;
	} cases[] = {
		{"disjoint sections",
		 {p, p + 100, p + 100, p + 150, p + 150, p + 180, p + 200, p + 260, p + 260, p + 300,
		  p + 300, p + 310},
		 {100, 50, 30, 100, 10}},
		{"init text inside init, rodata inside text",
		 {p, p + 400, p + 400, p + 500, p + 100, p + 250, p + 500, p + 600, p + 520, p + 560,
		  p + 600, p + 700},
		 {250, 100, 150, 100, 100}},
		{"rodata and init inside data",
		 {p, p + 100, p + 100, p + 600, p + 150, p + 250, p + 300, p + 400, p + 800, p + 850,
		  p + 900, p + 910},
		 {100, 300, 100, 150, 10}},
		{"an inner section larger than the outer one leaves it whole",
		 {p, p + 100, p + 100, p + 150, p + 50, p + 250, p + 300, p + 310, p + 320, p + 330,
		  p + 400, p + 410},
		 {100, 50, 200, 20, 10}},
	};
	for (const Case &c : cases) {
		struct image_sizes s = image_section_sizes(c.l);
		EXPECT_EQ(s.code, c.want.code) << c.what;
		EXPECT_EQ(s.rwdata, c.want.rwdata) << c.what;
		EXPECT_EQ(s.rodata, c.want.rodata) << c.what;
		EXPECT_EQ(s.init, c.want.init) << c.what;
		EXPECT_EQ(s.bss, c.want.bss) << c.what;
	}
}

} // namespace
