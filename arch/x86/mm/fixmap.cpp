// Kernel page-table entries outside the direct map: the fixmap setters,
// the single-entry setter they use, which creates missing tables on the
// way down, and boot-time helpers that create tables or 2 MiB mappings for
// other subsystems.
//
// These write the init_mm tables without a lock: they run at boot, or on
// fixmap slots that have a single owner.
#include <kavro/kernel.h>
#include <kavro/init.h>
#include <kavro/gfp.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <kavro/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/page_cache_mode.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64.h>
#include <asm/tlbflush.h>

#include "mm_internal.h"

extern "C" {
int fixmaps_set;
// Table pages taken by spp_getpage(), so a test can tell which calls made one.
unsigned long spp_pages;
}

// With four-level paging the P4D level is folded into the top level: a
// top-level entry is its own single P4D entry.
static p4d_t *p4d_entry(p4d_t *p4d_page, unsigned long vaddr)
{
	return pgtable_l5() ? p4d_page + p4d_index(vaddr) : p4d_page;
}

static void *spp_getpage(void)
{
	void *ptr;

	if (after_bootmem)
		ptr = (void *)get_zeroed_page(GFP_ATOMIC);
	else
		ptr = memblock_alloc(PAGE_SIZE, PAGE_SIZE);

	if (!ptr || ((unsigned long)ptr & ~PAGE_MASK))
		panic("set_pte_phys: cannot allocate page data %s\n",
		      after_bootmem ? "after bootmem" : "");

	pr_debug("spp_getpage %p\n", ptr);
	spp_pages++;
	return ptr;
}

static p4d_t *fill_p4d(pgd_t *pgd, unsigned long vaddr)
{
	if (!pgtable_l5())
		return (p4d_t *)pgd;
	if (pgd_none(*pgd)) {
		auto *p4d = static_cast<p4d_t *>(spp_getpage());
		pgd_populate(pgd, p4d);
		if (p4d != p4d_offset(pgd, 0))
			pr_err("PAGETABLE BUG #00! %p <-> %p\n", p4d, p4d_offset(pgd, 0));
	}
	return p4d_offset(pgd, vaddr);
}

static pud_t *fill_pud(p4d_t *p4d, unsigned long vaddr)
{
	if (p4d_none(*p4d)) {
		auto *pud = static_cast<pud_t *>(spp_getpage());
		p4d_populate(p4d, pud);
		if (pud != pud_offset(p4d, 0))
			pr_err("PAGETABLE BUG #01! %p <-> %p\n", pud, pud_offset(p4d, 0));
	}
	return pud_offset(p4d, vaddr);
}

static pmd_t *fill_pmd(pud_t *pud, unsigned long vaddr)
{
	if (pud_none(*pud)) {
		auto *pmd = static_cast<pmd_t *>(spp_getpage());
		pud_populate(pud, pmd);
		if (pmd != pmd_offset(pud, 0))
			pr_err("PAGETABLE BUG #02! %p <-> %p\n", pmd, pmd_offset(pud, 0));
	}
	return pmd_offset(pud, vaddr);
}

static pte_t *fill_pte(pmd_t *pmd, unsigned long vaddr)
{
	if (pmd_none(*pmd)) {
		auto *pte = static_cast<pte_t *>(spp_getpage());
		pmd_populate_kernel(pmd, pte);
		if (pte != pte_offset_kernel(pmd, 0))
			pr_err("PAGETABLE BUG #03!\n");
	}
	return pte_offset_kernel(pmd, vaddr);
}

static void __set_pte_vaddr(pud_t *pud, unsigned long vaddr, pte_t new_pte)
{
	pmd_t *pmd = fill_pmd(pud, vaddr);
	pte_t *pte = fill_pte(pmd, vaddr);

	set_pte(pte, new_pte);
	// invlpg drops the entry even when it is global.
	__flush_tlb_one_kernel(vaddr);
}

extern "C" void set_pte_vaddr_p4d(p4d_t *p4d_page, unsigned long vaddr, pte_t new_pte)
{
	pud_t *pud = fill_pud(p4d_entry(p4d_page, vaddr), vaddr);
	__set_pte_vaddr(pud, vaddr, new_pte);
}

extern "C" void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte)
{
	__set_pte_vaddr(pud_page + pud_index(vaddr), vaddr, new_pte);
}

extern "C" void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
	pr_debug("set_pte_vaddr %lx to %lx\n", vaddr, (unsigned long)pte_val(pteval));

	pgd_t *pgd = pgd_offset_k(vaddr);
	if (pgd_none(*pgd)) {
		pr_err("PGD FIXMAP MISSING, it should be setup in head_64.S!\n");
		return;
	}
	set_pte_vaddr_p4d(p4d_offset(pgd, 0), vaddr, pteval);
}

extern "C" pmd_t *__init populate_extra_pmd(unsigned long vaddr)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	p4d_t *p4d = fill_p4d(pgd, vaddr);
	pud_t *pud = fill_pud(p4d, vaddr);
	return fill_pmd(pud, vaddr);
}

extern "C" pte_t *__init populate_extra_pte(unsigned long vaddr)
{
	return fill_pte(populate_extra_pmd(vaddr), vaddr);
}

// Maps [phys, phys + size) at its direct-map address with 2 MiB pages.
static void __init __init_extra_mapping(unsigned long phys, unsigned long size,
					enum page_cache_mode cache)
{
	pgprotval_t prot = pgprot_val(PAGE_KERNEL_LARGE) | protval_4k_2_large(cachemode2protval(cache));

	BUG_ON((phys & ~PMD_MASK) || (size & ~PMD_MASK));
	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		unsigned long vaddr = (unsigned long)__va(phys);
		pgd_t *pgd = pgd_offset_k(vaddr);

		if (pgtable_l5() && pgd_none(*pgd)) {
			auto *p4d = static_cast<p4d_t *>(spp_getpage());
			set_pgd(pgd, __pgd(__pa(p4d) | _PAGE_TABLE));
		}
		p4d_t *p4d = p4d_offset(pgd, vaddr);
		if (p4d_none(*p4d)) {
			auto *pud = static_cast<pud_t *>(spp_getpage());
			set_p4d(p4d, __p4d(__pa(pud) | _PAGE_TABLE));
		}
		pud_t *pud = pud_offset(p4d, vaddr);
		if (pud_none(*pud)) {
			auto *pmd = static_cast<pmd_t *>(spp_getpage());
			set_pud(pud, __pud(__pa(pmd) | _PAGE_TABLE));
		}
		pmd_t *pmd = pmd_offset(pud, vaddr);
		BUG_ON(!pmd_none(*pmd));
		set_pmd(pmd, __pmd(phys | prot));
	}
}

extern "C" void __init init_extra_mapping_wb(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_WB);
}

extern "C" void __init init_extra_mapping_uc(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_UC);
}

extern "C" void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
	unsigned long address = __fix_to_virt(idx);

	BUG_ON((unsigned int)idx >= __end_of_fixed_addresses);
	set_pte_vaddr(address, pte);
	fixmaps_set++;
}

extern "C" void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	pgprot_val(flags) &= __default_kernel_pte_mask;
	__native_set_fixmap((enum fixed_addresses)idx, pfn_pte(phys >> PAGE_SHIFT, flags));
}
