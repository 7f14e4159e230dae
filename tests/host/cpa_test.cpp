// Page attribute changes over simulated kernel page tables: the direct map
// (a 1 GiB leaf over simulated RAM), the kernel image mapped in 2 MiB
// pages at its usual place, and a stand-in vmalloc page. The walk, large
// page keeping and splitting, the static protections, the aliases and the
// flush choice are the kernel's own code; only the TLB is simulated.
#include <gtest/gtest.h>
#include <string>

#include "mm_test_support.h"
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include <asm/cpuinfo.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>

#include "../../init/boot_stages.h"

extern "C" {
enum system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;
struct cpuinfo_x86 boot_cpu_data = {.x86 = 6, .x86_phys_bits = 46};
extern unsigned long max_pfn_mapped;

// The tests build their own direct map, not through the mapping code that
// records the mapped ranges: everything below max_pfn_mapped counts.
bool __wrap_pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	return end_pfn <= max_pfn_mapped;
}
extern unsigned long tlb_single_page_flush_ceiling;
bool __virt_addr_valid(unsigned long x);
}

namespace {

constexpr unsigned long MiB = 1ul << 20;
constexpr unsigned long RAM = 64 * MiB;
// The image: loaded at 16 MiB, text 1 MiB + 20 KiB, read-only data from
// the next 2 MiB boundary, data from the one after, brk ending in the
// fourth large page.
constexpr unsigned long TEXT = 0xffffffff81000000UL;
constexpr unsigned long ETEXT = TEXT + MiB + 0x5000;
constexpr unsigned long RODATA = TEXT + 2 * MiB;
constexpr unsigned long ERODATA = RODATA + 0x40000;
constexpr unsigned long SDATA = TEXT + 4 * MiB;
constexpr unsigned long BRK_END = TEXT + 7 * MiB + 0x3000;
constexpr unsigned long IMAGE_PHYS = 16 * MiB;
constexpr unsigned long VMALLOC_PAGE = 0xffffc90000000000UL;
constexpr unsigned long VMALLOC_PHYS = 40 * MiB + 0x3000;

constexpr u64 LARGE_EXEC = 0x1e3; // present, RW, accessed, dirty, large, global
constexpr u64 KERNEL_4K = _PAGE_NX | 0x163;
constexpr u64 RW = _PAGE_RW, NX = _PAGE_NX;

u64 *table_at(u64 entry)
{
	return static_cast<u64 *>(__va(entry & PTE_PFN_MASK));
}

u64 *new_table()
{
	return reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL));
}

u64 link(u64 *table)
{
	return __pa(table) | 0x63;
}

// The PUD table under the top-level slot of addr, made if missing (the
// memory map's population may already have made the slot's table).
u64 *pud_table(unsigned long addr)
{
	u64 *pgd = &init_top_pgt[pgd_index(addr)].pgd;
	if (!*pgd)
		*pgd = link(new_table());
	return table_at(*pgd);
}

struct Boot {
	SimulatedPhysicalMemory mem{RAM};
	Boot()
	{
		reserve_simulated_vmalloc_area();
		boot_simulated_page_allocator(RAM);
		kmem_cache_init();
		vmalloc_init();
	}
};

Boot *booted;

class Cpa : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!booted)
			booted = new Boot;
		build_tables();
		hosted_kernel_image = {TEXT, ETEXT, RODATA, ERODATA, SDATA, BRK_END};
		max_pfn_mapped = RAM >> PAGE_SHIFT;
		kernel_set_to_readonly = 0;
		__supported_pte_mask = ~0ULL;
		for (auto &c : direct_pages_count)
			c = 0;
		direct_pages_count[PG_LEVEL_1G] = 1;
		hosted_take_log();
		flushes();
	}
	void TearDown() override
	{
		// The tables are rebuilt for every test; the slots go back empty.
		*direct_pud = 0;
		init_top_pgt[511].pgd = 0;
		init_top_pgt[pgd_index(VMALLOC_PAGE)].pgd = 0;
	}

	void build_tables()
	{
		direct_pud = &pud_table(page_offset_base)[pud_index(page_offset_base)];
		ASSERT_EQ(*direct_pud, 0u) << "the simulated direct map shares a slot with the memory map";
		*direct_pud = 0 | _PAGE_NX | LARGE_EXEC;

		u64 *image_pud = pud_table(TEXT);
		u64 *image_pmd = new_table();
		image_pud[510] = link(image_pmd);
		for (unsigned long i = 0; i < 4; i++)
			image_pmd[pmd_index(TEXT) + i] = (IMAGE_PHYS + i * PMD_SIZE) | LARGE_EXEC;

		u64 *vpud = pud_table(VMALLOC_PAGE);
		u64 *vpmd = new_table();
		u64 *vpte = new_table();
		vpud[pud_index(VMALLOC_PAGE)] = link(vpmd);
		vpmd[pmd_index(VMALLOC_PAGE)] = link(vpte);
		vpte[pte_index(VMALLOC_PAGE)] = VMALLOC_PHYS | KERNEL_4K;
	}

	// The entry that maps addr now, with its level.
	static u64 entry(unsigned long addr, unsigned int *level = nullptr)
	{
		unsigned int l;
		pte_t *pte = lookup_address(addr, &l);
		if (level)
			*level = l;
		return pte ? pte->pte : 0;
	}
	static unsigned int level_of(unsigned long addr)
	{
		unsigned int l;
		entry(addr, &l);
		return l;
	}
	static unsigned long dmap(unsigned long phys)
	{
		return (unsigned long)__va(phys);
	}
	static unsigned long image(unsigned long phys)
	{
		return TEXT + phys - IMAGE_PHYS;
	}
	// Flushes since the last call: {full, single-page}.
	static std::pair<unsigned long, unsigned long> flushes()
	{
		std::pair<unsigned long, unsigned long> r{hosted_tlb_flush_all,
							  hosted_tlb_flush_one};
		hosted_tlb_flush_all = hosted_tlb_flush_one = 0;
		return r;
	}

	u64 *direct_pud = nullptr;
};

TEST_F(Cpa, one_page_of_a_large_page_splits_it_and_keeps_the_rest)
{
	const unsigned long page = dmap(40 * MiB + 5 * PAGE_SIZE);
	ASSERT_EQ(set_memory_ro(page, 1), 0);

	EXPECT_EQ(level_of(page), (unsigned)PG_LEVEL_4K) << "1 GiB, then 2 MiB split down to 4 KiB";
	EXPECT_EQ(entry(page) & (RW | _PAGE_DIRTY), 0u);
	EXPECT_EQ(entry(page) & PTE_PFN_MASK, 40 * MiB + 5 * PAGE_SIZE);
	for (unsigned long other : {page - PAGE_SIZE, page + PAGE_SIZE, dmap(40 * MiB)})
		EXPECT_EQ(entry(other) & PTE_FLAGS_MASK, KERNEL_4K)
			<< "neighbour " << std::hex << other << " keeps RW, NX and global";
	EXPECT_EQ(level_of(dmap(42 * MiB)), (unsigned)PG_LEVEL_2M) << "the next 2 MiB stays large";

	EXPECT_EQ(direct_pages_count[PG_LEVEL_1G], 0u);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_2M], 511u);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_4K], 512u);

	// One more 2 MiB page: DirectMap2M drops by 2048 kB, DirectMap4k grows by as much.
	ASSERT_EQ(set_memory_ro(dmap(44 * MiB + PAGE_SIZE), 1), 0);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_2M] * 2048, 510u * 2048);
	EXPECT_EQ(direct_pages_count[PG_LEVEL_4K] * 4, 1024u * 4);
	EXPECT_EQ(hosted_take_log(), "");
}

TEST_F(Cpa, whole_aligned_large_page_is_changed_in_place)
{
	const unsigned long start = dmap(42 * MiB);
	ASSERT_EQ(set_memory_ro(start, 512), 0);

	unsigned int level;
	u64 e = entry(start, &level);
	EXPECT_EQ(level, (unsigned)PG_LEVEL_2M);
	EXPECT_EQ(e, 42 * MiB | _PAGE_NX | (LARGE_EXEC & ~(RW | _PAGE_DIRTY)));
	auto f = flushes();
	EXPECT_GE(f.first, 1u) << "512 pages are past the single-page ceiling";
	EXPECT_EQ(f.second, 0u);
}

TEST_F(Cpa, request_with_the_present_bits_keeps_the_large_page_and_flushes_nothing)
{
	ASSERT_EQ(set_memory_ro(dmap(42 * MiB), 512), 0);
	flushes();

	for (unsigned long off : {0ul, 3 * PAGE_SIZE, PMD_SIZE - PAGE_SIZE}) {
		ASSERT_EQ(set_memory_ro(dmap(42 * MiB + off), 1), 0);
		EXPECT_EQ(level_of(dmap(42 * MiB)), (unsigned)PG_LEVEL_2M) << "offset " << off;
		ASSERT_EQ(set_memory_nx(dmap(42 * MiB + off), 1), 0);
	}
	auto f = flushes();
	EXPECT_EQ(f.first, 0u);
	EXPECT_EQ(f.second, 0u);
}

TEST_F(Cpa, text_keeps_executable_through_the_image_mapping)
{
	ASSERT_EQ(set_memory_nx(TEXT, 1), 0);

	EXPECT_EQ(entry(TEXT) & NX, 0u);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("CPA  protect    Text NX: 0x"), std::string::npos) << log;

	// Past the end of text the same request is honoured.
	ASSERT_EQ(set_memory_nx(ETEXT + PAGE_SIZE, 1), 0);
	EXPECT_NE(entry(ETEXT + PAGE_SIZE) & NX, 0u);
}

TEST_F(Cpa, image_change_reaches_the_direct_map_without_its_nx)
{
	// Read-only data read-only and not executable, as at the end of boot.
	ASSERT_EQ(set_memory_ro(RODATA, 512), 0);
	ASSERT_EQ(set_memory_nx(RODATA, 512), 0);

	const unsigned long alias = dmap(IMAGE_PHYS + 2 * MiB);
	EXPECT_EQ(entry(alias) & RW, 0u) << "direct-map alias made read-only";
	EXPECT_NE(entry(alias) & NX, 0u);
	EXPECT_EQ(level_of(RODATA), (unsigned)PG_LEVEL_2M) << "whole large page kept";
	EXPECT_EQ(level_of(alias), (unsigned)PG_LEVEL_2M);
}

TEST_F(Cpa, read_only_data_stays_read_only_through_any_alias)
{
	// As at the end of boot: text and read-only data read-only, what
	// follows the text not executable.
	ASSERT_EQ(set_memory_ro(TEXT, 1024), 0);
	kernel_set_to_readonly = 1;
	ASSERT_EQ(set_memory_nx(RODATA, 512), 0);

	const unsigned long alias = dmap(IMAGE_PHYS + 2 * MiB + PAGE_SIZE);
	ASSERT_EQ(set_memory_rw(alias, 1), 0);
	EXPECT_EQ(entry(alias) & RW, 0u);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Rodata RO"), std::string::npos) << log;

	// Memory after the read-only data, in the same large page, may become
	// writable again (the gap before data is freed that way).
	const unsigned long gap = ERODATA + PAGE_SIZE;
	ASSERT_EQ(set_memory_rw(gap, 1), 0);
	EXPECT_NE(entry(gap) & RW, 0u);
	EXPECT_NE(entry(dmap(IMAGE_PHYS + (gap - TEXT))) & RW, 0u);
}

TEST_F(Cpa, other_mapping_changes_the_direct_map_but_never_its_nx)
{
	ASSERT_EQ(set_memory_ro(VMALLOC_PAGE, 1), 0);
	ASSERT_EQ(set_memory_x(VMALLOC_PAGE, 1), 0);

	EXPECT_EQ(entry(VMALLOC_PAGE) & (RW | NX), 0u);
	const unsigned long alias = dmap(VMALLOC_PHYS);
	EXPECT_EQ(entry(alias) & RW, 0u);
	EXPECT_NE(entry(alias) & NX, 0u);
	EXPECT_EQ(flushes().second, 0u) << "aliases touched: full flushes only";
}

TEST_F(Cpa, alias_that_meets_a_hole_finishes_silently)
{
	const unsigned long alias = dmap(VMALLOC_PHYS);
	ASSERT_EQ(set_memory_4k(alias, 1), 0);
	unsigned int level;
	pte_t *pte = lookup_address(alias, &level);
	ASSERT_EQ(level, (unsigned)PG_LEVEL_4K);
	pte->pte = 0;
	hosted_take_log();

	EXPECT_EQ(set_memory_ro(VMALLOC_PAGE, 1), 0);
	EXPECT_EQ(entry(VMALLOC_PAGE) & RW, 0u);
	EXPECT_EQ(hosted_take_log(), "");
}

TEST_F(Cpa, holes_outside_the_direct_map_are_faults)
{
	EXPECT_EQ(set_memory_ro(VMALLOC_PAGE + PAGE_SIZE, 1), -EFAULT);
	EXPECT_NE(hosted_take_log().find("CPA: called for zero pte. vaddr = ffffc90000001000"),
		  std::string::npos);

	// A hole inside the direct map is expected and skipped.
	const unsigned long page = dmap(40 * MiB);
	ASSERT_EQ(set_memory_4k(page, 1), 0);
	unsigned int level;
	lookup_address(page, &level)->pte = 0;
	EXPECT_EQ(set_memory_ro(page, 2), 0);
	EXPECT_EQ(entry(page + PAGE_SIZE) & RW, 0u);
}

TEST_F(Cpa, unaligned_start_changes_the_page_that_holds_it)
{
	const unsigned long page = dmap(40 * MiB + 7 * PAGE_SIZE);
	ASSERT_EQ(set_memory_ro(page + 5, 1), 0);
	EXPECT_EQ(entry(page) & RW, 0u);
	EXPECT_NE(entry(page + PAGE_SIZE) & RW, 0u);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(Cpa, flush_is_per_page_up_to_the_ceiling_and_full_beyond)
{
	const unsigned long start = dmap(40 * MiB);
	ASSERT_EQ(set_memory_4k(start, 512), 0);
	flushes();

	const unsigned long ceiling = tlb_single_page_flush_ceiling;
	ASSERT_EQ(set_memory_ro(start, (int)ceiling), 0);
	auto f = flushes();
	EXPECT_EQ(f.first, 0u);
	EXPECT_EQ(f.second, ceiling);

	ASSERT_EQ(set_memory_ro(start + ceiling * PAGE_SIZE, (int)ceiling + 1), 0);
	f = flushes();
	EXPECT_EQ(f.first, 1u);
	EXPECT_EQ(f.second, 0u);
}

TEST_F(Cpa, forced_split_gives_small_entries_with_the_same_bits)
{
	ASSERT_EQ(set_memory_4k(dmap(42 * MiB), 1), 0);
	for (unsigned long i : {0ul, 1ul, 511ul}) {
		unsigned int level;
		u64 e = entry(dmap(42 * MiB + i * PAGE_SIZE), &level);
		EXPECT_EQ(level, (unsigned)PG_LEVEL_4K);
		EXPECT_EQ(e, (42 * MiB + i * PAGE_SIZE) | KERNEL_4K);
	}
}

TEST_F(Cpa, large_page_breaking_the_static_protections_is_split_and_fixed)
{
	// Text mapped non-executable by mistake.
	u64 *pmd = table_at(table_at(init_top_pgt[511].pgd)[510]);
	pmd[pmd_index(TEXT)] |= NX;

	ASSERT_EQ(set_memory_ro(TEXT + 1536 * 1024, 1), 0);
	EXPECT_EQ(level_of(TEXT), (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(entry(TEXT) & NX, 0u) << "text pages lose the forbidden NX";
	EXPECT_EQ(entry(ETEXT - 1) & NX, 0u);
	EXPECT_NE(entry(ETEXT + PAGE_SIZE) & NX, 0u) << "pages past the text keep it";
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("CPA conflict    Text NX"), std::string::npos) << log;
}

TEST_F(Cpa, writable_and_executable_is_reported_but_made)
{
	const unsigned long page = dmap(40 * MiB);
	ASSERT_EQ(set_memory_4k(page, 1), 0);
	hosted_take_log();
	ASSERT_EQ(set_memory_x(page, 1), 0);
	EXPECT_EQ(entry(page) & NX, 0u);
	EXPECT_NE(hosted_take_log().find("CPA detected W^X violation"), std::string::npos);
}

TEST_F(Cpa, without_nx_support_set_memory_x_and_nx_change_nothing)
{
	__supported_pte_mask &= ~NX;
	const u64 before = entry(dmap(40 * MiB));
	EXPECT_EQ(set_memory_x(dmap(40 * MiB), 1), 0);
	EXPECT_EQ(set_memory_nx(dmap(40 * MiB), 1), 0);
	EXPECT_EQ(entry(dmap(40 * MiB)), before);
	EXPECT_EQ(level_of(dmap(40 * MiB)), (unsigned)PG_LEVEL_1G);
}

TEST_F(Cpa, explicit_table_is_populated_instead_of_failing)
{
	pgd_t *pgd = reinterpret_cast<pgd_t *>(new_table());
	const unsigned long va = 0xffffffef00000000UL + PMD_SIZE - 2 * PAGE_SIZE;
	unsigned long addr = va;
	struct cpa_data cpa = {};
	cpa.vaddr = &addr;
	cpa.pgd = pgd;
	cpa.numpages = 2 + 512 + 3;
	// Frames congruent with the addresses, so the aligned part can be large.
	cpa.pfn = 0xffe;
	cpa.mask_set = __pgprot(_PAGE_PRESENT | RW);
	cpa.flags = CPA_F_NO_ALIAS;
	ASSERT_EQ(__change_page_attr_set_clr(&cpa, 1), 0);

	unsigned int level;
	u64 *e = &lookup_address_in_pgd(pgd + pgd_index(va), va, &level)->pte;
	EXPECT_EQ(level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(*e, 0xffeul << PAGE_SHIFT | 0x63);
	e = &lookup_address_in_pgd(pgd + pgd_index(va), va + 2 * PAGE_SIZE, &level)->pte;
	EXPECT_EQ(level, (unsigned)PG_LEVEL_2M) << "aligned 2 MiB in one large entry";
	EXPECT_EQ(*e, 0x1000ul << PAGE_SHIFT | 0x63 | _PAGE_PSE);
	const unsigned long last = va + (2 + 512 + 2) * PAGE_SIZE;
	e = &lookup_address_in_pgd(pgd + pgd_index(last), last, &level)->pte;
	EXPECT_EQ(level, (unsigned)PG_LEVEL_4K);
	EXPECT_EQ(*e, (0xffeul + 2 + 512 + 2) << PAGE_SHIFT | 0x63);
	EXPECT_EQ(lookup_address_in_pgd(pgd + pgd_index(last), last + PAGE_SIZE, &level)->pte, 0u);
}

struct ValidCase {
	const char *what;
	unsigned long addr;
	bool valid;
};

TEST_F(Cpa, virt_addr_valid_accepts_only_backed_kernel_addresses)
{
	const ValidCase cases[] = {
		{"direct map of RAM", dmap(40 * MiB), true},
		{"image address of RAM", TEXT + PAGE_SIZE, true},
		{"image window ends after 1 GiB", 0xffffffff80000000UL + (1UL << 30), false},
		{"below the direct map", page_offset_base - PAGE_SIZE, false},
		{"beyond the physical address width", page_offset_base + (1UL << 46), false},
		{"direct map past the end of RAM", dmap(1UL << 40), false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(__virt_addr_valid(c.addr), c.valid) << c.what;
}

} // namespace
