// Fixed-address mappings: slot indexes and addresses, and the single-entry
// setter that creates the missing tables on its way down.
#include <gtest/gtest.h>

#include <string>

#include "mm_test_support.h"

#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64.h>
#include <asm/tlbflush.h>

extern "C" {
extern int after_bootmem;
// The boot self-test's use of the windows is not exercised here.
int check_early_ioremap_leak(void)
{
	return 0;
}
}

namespace {

constexpr unsigned long MiB = 1UL << 20;

TEST(FixmapLayout, slot_addresses_count_down_from_the_top_slot)
{
	ASSERT_EQ(hosted_fixaddr_top, 0xffffffffff7ff000UL) << "the kernel's own layout";
	const struct {
		unsigned int idx;
		unsigned long addr;
	} cases[] = {
		{0, 0xffffffffff7ff000UL},
		{VSYSCALL_PAGE, 0xffffffffff600000UL},
		{FIX_APIC_BASE, 0xffffffffff5fd000UL},
		{FIX_BTMAP_END, 0xffffffffff3ff000UL},
		{FIX_BTMAP_BEGIN, 0xffffffffff200000UL},
		{FIX_TBOOT_BASE, 0xffffffffff1ff000UL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(fix_to_virt(c.idx), c.addr) << "slot " << c.idx;

	// Every permanent slot maps back to itself, from any byte of its page.
	for (unsigned int idx = VSYSCALL_PAGE; idx < __end_of_permanent_fixed_addresses; idx++) {
		ASSERT_EQ(virt_to_fix(fix_to_virt(idx)), idx);
		ASSERT_EQ(virt_to_fix(fix_to_virt(idx) + PAGE_SIZE - 1), idx);
	}
	// The temporary window lies under one 2 MiB region: one page table.
	EXPECT_EQ(fix_to_virt(FIX_BTMAP_BEGIN) >> 21, fix_to_virt(FIX_BTMAP_END) >> 21);
}

// Kernel tables in simulated RAM, with the top-level entry of the fixmap
// area linked as the start-up code links it.
class FixmapSetter : public ::testing::Test {
protected:
	SimulatedPhysicalMemory mem{64 * MiB};
	pgd_t *fixmap_pgd = pgd_offset_k(0xffffffffff7ff000UL);

	void SetUp() override
	{
		reset_memblock();
		memblock_add(MiB, 63 * MiB);

		__builtin_memset(init_top_pgt, 0, PAGE_SIZE);
		after_bootmem = 0;
		phys_addr_t pud = memblock_phys_alloc_range(PAGE_SIZE, PAGE_SIZE, 0, 64 * MiB);
		__builtin_memset(__va(pud), 0, PAGE_SIZE);
		set_pgd(fixmap_pgd, __pgd(pud | _PAGE_TABLE));
		hosted_take_log();
	}

	static unsigned long table_pages()
	{
		return memblock.reserved.total_size / PAGE_SIZE;
	}

	static pte_t *entry_of(unsigned long vaddr)
	{
		unsigned int level;
		pte_t *pte = lookup_address(vaddr, &level);
		return level == PG_LEVEL_4K ? pte : nullptr;
	}
};

TEST_F(FixmapSetter, first_slot_creates_its_tables_and_neighbours_share_them)
{
	unsigned long pages = table_pages();
	int set = fixmaps_set;
	unsigned long flushes = hosted_tlb_flush_one;

	native_set_fixmap(FIX_APIC_BASE, 0xfee00000, PAGE_KERNEL_NOCACHE);
	EXPECT_EQ(table_pages() - pages, 2u) << "a PMD and a PTE table";
	pte_t *pte = entry_of(fix_to_virt(FIX_APIC_BASE));
	ASSERT_NE(pte, nullptr);
	EXPECT_EQ(pte_val(*pte), 0xfee00000 | pgprot_val(PAGE_KERNEL_NOCACHE));
	EXPECT_EQ(fixmaps_set, set + 1);
	EXPECT_EQ(hosted_tlb_flush_one, flushes + 1) << "the slot's address is flushed";

	// Same 2 MiB: no new table. Another 2 MiB whose PMD exists: one table.
	native_set_fixmap(FIX_IO_APIC_BASE_0, 0xfec00000, PAGE_KERNEL_NOCACHE);
	EXPECT_EQ(table_pages() - pages, 2u);
	native_set_fixmap(FIX_TBOOT_BASE, 0x2000000, PAGE_KERNEL_RO);
	EXPECT_EQ(table_pages() - pages, 3u) << "exactly one PTE table for the new 2 MiB";

	// Clearing leaves the table and empties the entry.
	native_set_fixmap(FIX_APIC_BASE, 0, FIXMAP_PAGE_CLEAR);
	EXPECT_TRUE(pte_none(*entry_of(fix_to_virt(FIX_APIC_BASE))));
	EXPECT_EQ(hosted_take_log().find("PAGETABLE BUG"), std::string::npos);
}

TEST_F(FixmapSetter, protection_is_limited_to_the_kernel_mask)
{
	u64 saved = __default_kernel_pte_mask;
	__default_kernel_pte_mask = ~(u64)_PAGE_GLOBAL;
	native_set_fixmap(FIX_EARLYCON_MEM_BASE, 0x3000000, PAGE_KERNEL);
	__default_kernel_pte_mask = saved;
	pte_t *pte = entry_of(fix_to_virt(FIX_EARLYCON_MEM_BASE));
	ASSERT_NE(pte, nullptr);
	EXPECT_FALSE(pte_val(*pte) & _PAGE_GLOBAL);
	EXPECT_EQ(pte_val(*pte) & PTE_PFN_MASK, 0x3000000u);
}

TEST_F(FixmapSetter, missing_top_level_entry_is_reported_and_nothing_written)
{
	set_pgd(fixmap_pgd, __pgd(0));
	unsigned long pages = table_pages();
	set_pte_vaddr(fix_to_virt(FIX_APIC_BASE), pfn_pte(0xfee00, PAGE_KERNEL));
	EXPECT_NE(hosted_take_log().find("PGD FIXMAP MISSING"), std::string::npos);
	EXPECT_EQ(table_pages(), pages);
	EXPECT_EQ(pgd_val(*fixmap_pgd), 0u);
}

TEST_F(FixmapSetter, extra_pte_tables_are_created_once)
{
	unsigned long vaddr = fix_to_virt(FIX_DBGP_BASE);
	unsigned long pages = table_pages();
	pte_t *a = populate_extra_pte(vaddr);
	pte_t *b = populate_extra_pte(vaddr);
	EXPECT_EQ(a, b);
	EXPECT_EQ(table_pages() - pages, 2u);
	EXPECT_EQ(a, entry_of(vaddr));
}

TEST_F(FixmapSetter, last_slot_is_accepted_and_the_next_index_stops_the_kernel)
{
	native_set_fixmap(FIX_TBOOT_BASE, 0x2000000, PAGE_KERNEL);
	EXPECT_NE(entry_of(fix_to_virt(FIX_TBOOT_BASE)), nullptr);
	EXPECT_DEATH(native_set_fixmap(FIX_TBOOT_BASE + 1, 0x2000000, PAGE_KERNEL), "BUG");
}

} // namespace
