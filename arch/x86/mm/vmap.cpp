// Mapping pages into the vmalloc area through the kernel page tables.
// The upper levels of the area were allocated at the end of boot, so new
// tables appear only below the top level and nothing needs syncing.
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/spinlock.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/vmap.h>

static DEFINE_SPINLOCK(vmap_pgtable_lock);

extern "C" unsigned long arch_vmalloc_prot(void)
{
	return pgprot_val(PAGE_KERNEL);
}

// The PTE for addr, allocating the missing tables on the way.
static pte_t *vmap_pte_alloc(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd)) {
		if (!pgtable_l5())
			return nullptr;
		p4d_t *p4d = (p4d_t *)get_zeroed_page(GFP_KERNEL);
		if (!p4d)
			return nullptr;
		pgd_populate(pgd, p4d);
	}
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d)) {
		pud_t *pud = (pud_t *)get_zeroed_page(GFP_KERNEL);
		if (!pud)
			return nullptr;
		p4d_populate(p4d, pud);
	}
	pud_t *pud = pud_offset(p4d, addr);
	if (pud_none(*pud)) {
		pmd_t *pmd = (pmd_t *)get_zeroed_page(GFP_KERNEL);
		if (!pmd)
			return nullptr;
		pud_populate(pud, pmd);
	}
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd)) {
		pte_t *pte = (pte_t *)get_zeroed_page(GFP_KERNEL);
		if (!pte)
			return nullptr;
		__pagetable_ctor(virt_to_page(pte));
		pmd_populate_kernel(pmd, pte);
	}
	return pte_offset_kernel(pmd, addr);
}

extern "C" int arch_vmap_pages(unsigned long addr, struct page **pages, unsigned int nr,
			       unsigned long prot)
{
	for (unsigned int i = 0; i < nr; i++, addr += PAGE_SIZE) {
		spin_lock(&vmap_pgtable_lock);
		pte_t *pte = vmap_pte_alloc(addr);
		if (!pte) {
			spin_unlock(&vmap_pgtable_lock);
			return -ENOMEM;
		}
		set_pte(pte, pfn_pte(page_to_pfn(pages[i]), __pgprot(prot)));
		spin_unlock(&vmap_pgtable_lock);
	}
	return 0;
}

static pte_t *vmap_pte_lookup(unsigned long addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	if (!pte || level != PG_LEVEL_4K)
		return nullptr;
	return pte;
}

extern "C" void arch_vunmap_range(unsigned long addr, unsigned long size)
{
	for (unsigned long end = addr + size; addr < end; addr += PAGE_SIZE) {
		pte_t *pte = vmap_pte_lookup(addr);
		if (pte)
			pte_clear(pte);
	}
}

extern "C" unsigned long arch_vmalloc_to_pfn(unsigned long addr)
{
	pte_t *pte = vmap_pte_lookup(addr);
	if (!pte || !pte_present(*pte))
		return -1UL;
	return pte_pfn(*pte);
}

extern "C" void arch_flush_kernel_range(unsigned long start, unsigned long end)
{
	flush_tlb_kernel_range(start, end);
}
