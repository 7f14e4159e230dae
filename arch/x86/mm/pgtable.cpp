// Page-table pages and entries: the list of every process's top-level
// table, which new kernel top-level entries are copied into, and the large
// kernel mappings the vmalloc code asks for.
#include <kavro/kernel.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/vmstat.h>
#include <asm/page_cache_mode.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "mm_internal.h"

extern "C" {
LIST_HEAD(pgd_list);
DEFINE_SPINLOCK(pgd_lock);
}

// Flags of user PTE tables; "userpte=nohigh" keeps them out of high memory.
gfp_t __userpte_alloc_gfp = GFP_KERNEL_ACCOUNT | __GFP_ZERO;

static int __init setup_userpte(char *arg)
{
	if (!arg || strcmp(arg, "nohigh"))
		return -EINVAL;
	__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
	return 0;
}
early_param("userpte", setup_userpte);

// Nothing sits above the fixmap on 64-bit: there is no top to reserve.
extern "C" void reserve_top_address(unsigned long reserve)
{
}

// ---------------------------------------------------------------------------
// Large kernel mappings for the vmalloc code. A leaf over a range that the
// MTRRs split into several memory types would give the whole range one of
// them, so such ranges keep their small pages.

#define MTRR_TYPE_INVALID 0xff

// The PAT bit of a 4 KiB protection sits where a large entry keeps its
// page-size bit; it moves to bit 12.
static u64 large_leaf(phys_addr_t addr, pgprot_t prot, unsigned long mask)
{
	return (addr & mask) | protval_4k_2_large(pgprot_val(prot)) | _PAGE_PSE;
}

extern "C" int p4d_set_huge(p4d_t *p4d, phys_addr_t addr, pgprot_t prot)
{
	return 0;
}

extern "C" void p4d_clear_huge(p4d_t *p4d)
{
}

extern "C" int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot)
{
	u8 uniform;

	mtrr_type_lookup(addr, addr + PUD_SIZE, &uniform);
	if (!uniform)
		return 0;
	// A table below would be lost, with everything it maps.
	if ((pud_val(*pud) & _PAGE_PRESENT) && !pud_leaf(*pud))
		return 0;
	set_pud(pud, __pud(large_leaf(addr, prot, PHYSICAL_PUD_PAGE_MASK)));
	return 1;
}

extern "C" int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot)
{
	u8 uniform;

	mtrr_type_lookup(addr, addr + PMD_SIZE, &uniform);
	if (!uniform) {
		pr_warn_once("%s: Cannot satisfy [mem %#010llx-%#010llx] with a huge-page mapping due to MTRR override.\n",
			     __func__, (unsigned long long)addr,
			     (unsigned long long)(addr + PMD_SIZE));
		return 0;
	}
	if ((pmd_val(*pmd) & (_PAGE_PRESENT | _PAGE_PSE | _PAGE_PROTNONE)) && !pmd_leaf(*pmd))
		return 0;
	set_pmd(pmd, __pmd(large_leaf(addr, prot, PHYSICAL_PMD_PAGE_MASK)));
	return 1;
}

extern "C" int pud_clear_huge(pud_t *pud)
{
	if (!pud_leaf(*pud))
		return 0;
	pud_clear(pud);
	return 1;
}

extern "C" int pmd_clear_huge(pmd_t *pmd)
{
	if (!pmd_leaf(*pmd))
		return 0;
	pmd_clear(pmd);
	return 1;
}

// Frees the PTE table under pmd so that a 2 MiB leaf can take its place;
// the flush makes sure no walker still holds the old table.
extern "C" int pmd_free_pte_page(pmd_t *pmd, unsigned long addr)
{
	auto *pte = static_cast<pte_t *>(entry_table(pmd_val(*pmd)));

	pmd_clear(pmd);
	flush_tlb_kernel_range(addr, addr + PAGE_SIZE - 1);
	free_page((unsigned long)pte);
	return 1;
}

// The same one level up: the PMD table and every PTE table it links. The
// entries are cleared and flushed before any table is freed.
extern "C" int pud_free_pmd_page(pud_t *pud, unsigned long addr)
{
	auto *saved = reinterpret_cast<pmd_t *>(__get_free_page(GFP_KERNEL));
	if (!saved)
		return 0;

	auto *pmd = static_cast<pmd_t *>(entry_table(pud_val(*pud)));
	for (int i = 0; i < PTRS_PER_PMD; i++) {
		saved[i] = pmd[i];
		if (!pmd_none(pmd[i]))
			pmd_clear(&pmd[i]);
	}
	pud_clear(pud);
	flush_tlb_kernel_range(addr, addr + PAGE_SIZE - 1);

	// A leaf maps memory that is not ours to free: only tables go.
	for (int i = 0; i < PTRS_PER_PMD; i++)
		if (!pmd_none(saved[i]) && !pmd_leaf(saved[i]))
			free_page((unsigned long)entry_table(pmd_val(saved[i])));
	free_page((unsigned long)saved);

	struct page *page = virt_to_page(pmd);
	if (PageTable(page)) {
		__ClearPageTable(page);
		mod_node_page_state(page_pgdat(page), NR_PAGETABLE, -1);
	}
	free_page((unsigned long)pmd);
	return 1;
}
