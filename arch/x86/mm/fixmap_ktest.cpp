// In-kernel tests of the fixed-address mappings and the early temporary
// windows, as the booted kernel's page tables show them.
#include <kavro/early_ioremap.h>
#include <kavro/kernel.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64.h>

#include "mm_internal.h"

namespace {

// A kernel-image page with known contents to map a second time.
const char pattern[PAGE_SIZE] __aligned(PAGE_SIZE) = "fixmap test pattern";

pte_t *kernel_pte(unsigned long vaddr)
{
	unsigned int level;
	pte_t *pte = lookup_address(vaddr, &level);
	return level == PG_LEVEL_4K ? pte : nullptr;
}

} // namespace

// The temporary window is backed by one static table: its first and last
// slots are entries 0 and 511 of that table.
KTEST(fixmap, early_window_is_backed_by_the_static_table)
{
	pte_t *first = kernel_pte(fix_to_virt(FIX_BTMAP_BEGIN));
	pte_t *last = kernel_pte(fix_to_virt(FIX_BTMAP_END));
	KASSERT_TRUE(first && last, "a window slot is not mapped through a 4k page table");
	KEXPECT_TRUE(is_early_ioremap_ptep(first), "first slot is not in the static table");
	KEXPECT_TRUE(is_early_ioremap_ptep(last), "last slot is not in the static table");
	KEXPECT_EQ(last - first, 511, "the window does not span one table");
}

KTEST(fixmap, no_early_mapping_is_left_at_the_end_of_set_up)
{
	KEXPECT_EQ(check_early_ioremap_leak(), 0);
}

// After paging_init the windows are set through set_pte_vaddr(); unmapping
// clears the entry again.
KTEST(fixmap, early_memremap_reads_ram_and_unmap_clears_the_entry)
{
	pte_t *first = kernel_pte(fix_to_virt(FIX_BTMAP_BEGIN));
	KASSERT_TRUE(first, "first window slot has no 4k page table");

	auto *p = static_cast<const char *>(early_memremap(__pa_symbol(pattern) + 7, 32));
	KASSERT_TRUE(p, "early_memremap of kernel RAM failed");
	KEXPECT_EQ(memcmp(p, pattern + 7, 32), 0, "the window shows other bytes than the page");
	early_memunmap((void *)p, 32);
	KEXPECT_TRUE(pte_none(*first), "window entry left set after unmap: %#lx",
		     (unsigned long)pte_val(*first));
}

// The slot after the window has no page table yet: setting it makes exactly
// one, the page reads through the new entry, and clearing the slot keeps
// the table.
KTEST(fixmap, setting_a_slot_makes_one_table_and_clearing_keeps_it)
{
	unsigned long vaddr = fix_to_virt(FIX_TBOOT_BASE);
	unsigned long before_pages = spp_pages;
	int before_set = fixmaps_set;

	native_set_fixmap(FIX_TBOOT_BASE, __pa_symbol(pattern), PAGE_KERNEL_RO);
	KEXPECT_EQ(spp_pages - before_pages, 1ul, "set_pte_vaddr made other than one table");
	KEXPECT_EQ(memcmp((const void *)vaddr, pattern, sizeof("fixmap test pattern")), 0,
		   "the slot does not read its page");
	KEXPECT_EQ(fixmaps_set, before_set + 1, "fixmaps_set did not count the entry");

	clear_fixmap(FIX_TBOOT_BASE);
	pte_t *slot = kernel_pte(vaddr);
	KASSERT_TRUE(slot, "the cleared slot lost its page table");
	KEXPECT_TRUE(pte_none(*slot), "the cleared slot kept its entry");
	KEXPECT_EQ(spp_pages - before_pages, 1ul, "clearing the slot took another table");
}
