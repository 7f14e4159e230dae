// Kernel page-table entries: large leaves for the vmalloc code, their
// refusal over split memory types or live tables, freeing the tables a
// leaf replaces, and the "userpte" option.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mm_test_support.h"

#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

extern "C" {
int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot);
int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot);
int p4d_set_huge(p4d_t *p4d, phys_addr_t addr, pgprot_t prot);
int pmd_clear_huge(pmd_t *pmd);
int pud_clear_huge(pud_t *pud);
int pmd_free_pte_page(pmd_t *pmd, unsigned long addr);
int pud_free_pmd_page(pud_t *pud, unsigned long addr);
extern gfp_t __userpte_alloc_gfp;

// The MTRR answer, as the test sets it.
u8 mtrr_uniform = 1;
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	*uniform = mtrr_uniform;
	return mtrr_uniform ? 0xff : 0;
}
}

namespace {

constexpr unsigned long MiB = 1UL << 20, GiB = 1UL << 30;
constexpr u64 KERNEL = 0x8000000000000163ULL;

class PageTableEntries : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Lives to the end: the page allocator keeps its memory map there.
		static SimulatedPhysicalMemory mem(256 * MiB);
		boot_simulated_page_allocator(256 * MiB);
	}
	void SetUp() override
	{
		mtrr_uniform = 1;
		hosted_take_log();
	}

	static u64 *table()
	{
		return reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL));
	}
	static u64 link(void *t)
	{
		return __pa(t) | _PAGE_TABLE;
	}
};

TEST_F(PageTableEntries, large_leaves_move_the_pat_bit_and_keep_only_the_aligned_frame)
{
	pmd_t pmd = __pmd(0);
	EXPECT_EQ(pmd_set_huge(&pmd, 0x40200000, __pgprot(KERNEL | _PAGE_PAT | _PAGE_PWT)), 1);
	EXPECT_EQ(pmd_val(pmd), 0x40200000 | KERNEL | _PAGE_PAT_LARGE | _PAGE_PWT | _PAGE_PSE);

	pud_t pud = __pud(0);
	EXPECT_EQ(pud_set_huge(&pud, 0x80000000, __pgprot(KERNEL)), 1);
	EXPECT_EQ(pud_val(pud), 0x80000000 | KERNEL | _PAGE_PSE);

	// A leaf may replace a leaf.
	EXPECT_EQ(pmd_set_huge(&pmd, 0x40400000, __pgprot(KERNEL)), 1);
	EXPECT_EQ(pmd_val(pmd) & PTE_PFN_MASK, 0x40400000u);

	p4d_t p4d = __p4d(0);
	EXPECT_EQ(p4d_set_huge(&p4d, 0, __pgprot(KERNEL)), 0) << "no 512 GiB leaves";
	EXPECT_EQ(p4d_val(p4d), 0u);
}

TEST_F(PageTableEntries, a_live_table_is_never_replaced_by_a_leaf)
{
	u64 *pte = table();
	pmd_t pmd = __pmd(link(pte));
	EXPECT_EQ(pmd_set_huge(&pmd, 0x200000, __pgprot(KERNEL)), 0);
	EXPECT_EQ(pmd_val(pmd), link(pte));

	u64 *pmd_table = table();
	pud_t pud = __pud(link(pmd_table));
	EXPECT_EQ(pud_set_huge(&pud, GiB, __pgprot(KERNEL)), 0);
	EXPECT_EQ(pud_val(pud), link(pmd_table));

	EXPECT_EQ(pmd_clear_huge(&pmd), 0) << "a table is not a leaf to clear";
	EXPECT_EQ(pud_clear_huge(&pud), 0);
	free_page((unsigned long)pte);
	free_page((unsigned long)pmd_table);
}

TEST_F(PageTableEntries, split_memory_types_refuse_leaves_and_only_the_pmd_form_says_so_once)
{
	mtrr_uniform = 0;
	pmd_t pmd = __pmd(0);
	pud_t pud = __pud(0);
	EXPECT_EQ(pmd_set_huge(&pmd, 0x200000, __pgprot(KERNEL)), 0);
	EXPECT_EQ(pmd_val(pmd), 0u);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("pmd_set_huge: Cannot satisfy [mem 0x00200000-0x00400000] with a huge-page "
			   "mapping due to MTRR override."),
		  std::string::npos)
		<< log;

	EXPECT_EQ(pmd_set_huge(&pmd, 0x600000, __pgprot(KERNEL)), 0);
	EXPECT_EQ(pud_set_huge(&pud, GiB, __pgprot(KERNEL)), 0);
	EXPECT_EQ(pud_val(pud), 0u);
	EXPECT_EQ(hosted_take_log().find("Cannot satisfy"), std::string::npos) << "logged only once";
}

TEST_F(PageTableEntries, clearing_a_leaf)
{
	pmd_t pmd = __pmd(0x200000 | KERNEL | _PAGE_PSE);
	pud_t pud = __pud(GiB | KERNEL | _PAGE_PSE);
	EXPECT_EQ(pmd_clear_huge(&pmd), 1);
	EXPECT_EQ(pud_clear_huge(&pud), 1);
	EXPECT_EQ(pmd_val(pmd), 0u);
	EXPECT_EQ(pud_val(pud), 0u);
}

TEST_F(PageTableEntries, freeing_the_tables_under_a_range_flushes_before_freeing)
{
	u64 *pte = table();
	pmd_t pmd = __pmd(link(pte));
	unsigned long flushes = hosted_tlb_flush_one + hosted_tlb_flush_all;
	EXPECT_EQ(pmd_free_pte_page(&pmd, 0x200000), 1);
	EXPECT_EQ(pmd_val(pmd), 0u);
	EXPECT_GT(hosted_tlb_flush_one + hosted_tlb_flush_all, flushes);
	EXPECT_EQ(page_ref_count(virt_to_page(pte)), 0) << "the PTE table went back";

	// A PMD table with two PTE tables and one leaf over memory of its own.
	u64 *pmd_table = table();
	u64 *pte_a = table(), *pte_b = table();
	struct page *data = alloc_pages(GFP_KERNEL, 9);
	ASSERT_NE(data, nullptr);
	pmd_table[0] = link(pte_a);
	pmd_table[7] = link(pte_b);
	pmd_table[9] = page_to_phys(data) | KERNEL | _PAGE_PSE;
	__pagetable_ctor(virt_to_page(pmd_table));
	mod_node_page_state(page_pgdat(virt_to_page(pmd_table)), NR_PAGETABLE, 1);
	unsigned long accounted = global_node_page_state(NR_PAGETABLE);

	pud_t pud = __pud(link(pmd_table));
	flushes = hosted_tlb_flush_one + hosted_tlb_flush_all;
	EXPECT_EQ(pud_free_pmd_page(&pud, GiB), 1);
	EXPECT_EQ(pud_val(pud), 0u);
	EXPECT_GT(hosted_tlb_flush_one + hosted_tlb_flush_all, flushes);
	EXPECT_EQ(page_ref_count(virt_to_page(pte_a)), 0);
	EXPECT_EQ(page_ref_count(virt_to_page(pte_b)), 0);
	EXPECT_EQ(page_ref_count(virt_to_page(pmd_table)), 0);
	EXPECT_EQ(global_node_page_state(NR_PAGETABLE), accounted - 1);
	EXPECT_EQ(page_ref_count(data), 1) << "memory a leaf mapped is not the table code's to free";
	__free_pages(data, 9);
}

TEST_F(PageTableEntries, userpte_accepts_only_nohigh)
{
	const struct obs_kernel_param *userpte = nullptr;
	for (const struct obs_kernel_param *p = __start_init_setup; p < __stop_init_setup; p++)
		if (p->early && std::string(p->str) == "userpte")
			userpte = p;
	ASSERT_NE(userpte, nullptr);

	gfp_t before = __userpte_alloc_gfp;
	EXPECT_EQ(before, GFP_KERNEL_ACCOUNT | __GFP_ZERO);
	char bad[] = "high", none[] = "";
	EXPECT_EQ(userpte->setup_func(bad), -EINVAL);
	EXPECT_EQ(userpte->setup_func(none), -EINVAL);
	EXPECT_EQ(userpte->setup_func(nullptr), -EINVAL);
	EXPECT_EQ(__userpte_alloc_gfp, before) << "refused values change nothing";
	char nohigh[] = "nohigh";
	EXPECT_EQ(userpte->setup_func(nohigh), 0);
	EXPECT_FALSE(__userpte_alloc_gfp & __GFP_HIGHMEM);
}

} // namespace
