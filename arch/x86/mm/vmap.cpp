// Mapping pages into the vmalloc area through the kernel page tables.
// The upper levels of the area are allocated at the end of boot (and for
// the early per-CPU area before that), so new tables appear only below the
// top level and no other page table needs syncing.
#include <kavro/bug.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/percpu.h>
#include <kavro/spinlock.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/vmap.h>

extern "C" int direct_gbpages;

static DEFINE_SPINLOCK(vmap_pgtable_lock);

extern "C" unsigned long arch_vmalloc_prot(void)
{
	return pgprot_val(PAGE_KERNEL);
}

extern "C" unsigned long arch_vmap_prot_nx(unsigned long prot)
{
	return prot | (_PAGE_NX & __supported_pte_mask);
}

// Every 64-bit processor has 2 MiB pages.
extern "C" bool arch_vmap_pmd_supported(void)
{
	return true;
}

static bool arch_vmap_pud_supported(void)
{
	return direct_gbpages;
}

static void *vmap_table_alloc(void)
{
	return (void *)get_zeroed_page(GFP_KERNEL);
}

// The PMD entry for addr, allocating the upper tables on the way.
static pmd_t *vmap_pmd_alloc(unsigned long addr, pud_t **pudp)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd)) {
		if (!pgtable_l5())
			return nullptr;
		p4d_t *p4d = (p4d_t *)vmap_table_alloc();
		if (!p4d)
			return nullptr;
		pgd_populate(pgd, p4d);
	}
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d)) {
		pud_t *pud = (pud_t *)vmap_table_alloc();
		if (!pud)
			return nullptr;
		p4d_populate(p4d, pud);
	}
	pud_t *pud = pud_offset(p4d, addr);
	if (pudp)
		*pudp = pud;
	if (pud_none(*pud)) {
		pmd_t *pmd = (pmd_t *)vmap_table_alloc();
		if (!pmd)
			return nullptr;
		pud_populate(pud, pmd);
	}
	return pmd_offset(pud, addr);
}

static pte_t *vmap_pte_alloc(unsigned long addr)
{
	pmd_t *pmd = vmap_pmd_alloc(addr, nullptr);
	if (!pmd)
		return nullptr;
	if (pmd_none(*pmd)) {
		pte_t *pte = (pte_t *)vmap_table_alloc();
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
		SpinLockGuard<spinlock_t> g(&vmap_pgtable_lock);
		pte_t *pte = vmap_pte_alloc(addr);
		if (!pte)
			return -ENOMEM;
		if (WARN_ON(!pte_none(*pte)))
			return -ENOMEM;
		set_pte(pte, pfn_pte(page_to_pfn(pages[i]), __pgprot(prot)));
	}
	return 0;
}

// A remapped small entry means two owners of one address: not survivable.
static void vmap_pte_set_fresh(pte_t *pte, unsigned long pfn, unsigned long prot)
{
	if (unlikely(!pte_none(*pte))) {
		if (pfn_valid(pte_pfn(*pte)))
			pr_emerg("page:%px pfn:%#lx remapping already mapped page\n",
				 pfn_to_page(pte_pfn(*pte)), pte_pfn(*pte));
		BUG();
	}
	set_pte(pte, pfn_pte(pfn, __pgprot(prot)));
}

// A lower table may give way to a leaf only when nothing is mapped through
// it; the range is the caller's, so a used table means a double mapping.
static bool table_is_empty(const u64 *table)
{
	for (int i = 0; i < 512; i++)
		if (table[i])
			return false;
	return true;
}

static bool can_replace_table(u64 entry, unsigned long addr, unsigned long size)
{
	if (!entry)
		return true;
	if (entry & _PAGE_PSE)
		return false;
	if (!table_is_empty((const u64 *)entry_table(entry)))
		return false;
	// The walker may still cache the old table.
	flush_tlb_kernel_range(addr, addr + size);
	return true;
}

extern "C" int arch_vmap_range(unsigned long addr, unsigned long end, phys_addr_t phys,
			       unsigned long prot, unsigned int max_page_shift)
{
	BUG_ON(addr >= end);
	while (addr < end) {
		SpinLockGuard<spinlock_t> g(&vmap_pgtable_lock);
		unsigned long left = end - addr;
		pud_t *pud;
		pmd_t *pmd = vmap_pmd_alloc(addr, &pud);
		if (!pmd)
			return -ENOMEM;

		// A leaf replaces an empty or now unused lower table.
		if (max_page_shift >= 30 && arch_vmap_pud_supported() && left >= (1UL << 30) &&
		    IS_ALIGNED(addr, 1UL << 30) && IS_ALIGNED(phys, 1UL << 30) &&
		    can_replace_table(pud_val(*pud), addr, 1UL << 30)) {
			void *old = pud_none(*pud) ? nullptr : entry_table(pud_val(*pud));
			set_pud(pud, pfn_pud(phys >> PAGE_SHIFT, __pgprot(prot | _PAGE_PSE)));
			if (old)
				free_page((unsigned long)old);
			addr += 1UL << 30;
			phys += 1UL << 30;
			continue;
		}
		if (max_page_shift >= 21 && arch_vmap_pmd_supported() && left >= (1UL << 21) &&
		    IS_ALIGNED(addr, 1UL << 21) && IS_ALIGNED(phys, 1UL << 21) &&
		    can_replace_table(pmd_val(*pmd), addr, 1UL << 21)) {
			void *old = pmd_none(*pmd) ? nullptr : entry_table(pmd_val(*pmd));
			set_pmd(pmd, pfn_pmd(phys >> PAGE_SHIFT, __pgprot(prot | _PAGE_PSE)));
			if (old)
				free_page((unsigned long)old);
			addr += 1UL << 21;
			phys += 1UL << 21;
			continue;
		}

		pte_t *pte = vmap_pte_alloc(addr);
		if (!pte)
			return -ENOMEM;
		vmap_pte_set_fresh(pte, phys >> PAGE_SHIFT, prot);
		addr += PAGE_SIZE;
		phys += PAGE_SIZE;
	}
	return 0;
}

extern "C" void arch_vunmap_range(unsigned long addr, unsigned long size)
{
	unsigned long end = addr + size;

	while (addr < end) {
		unsigned int level;
		pte_t *entry = lookup_address(addr, &level);
		unsigned long step = PAGE_SIZE;

		// A huge leaf goes whole; nothing mapped is simply skipped.
		if (entry && level == PG_LEVEL_2M) {
			step = 1UL << 21;
			addr &= ~(step - 1);
			pmd_clear((pmd_t *)entry);
		} else if (entry && level == PG_LEVEL_1G) {
			step = 1UL << 30;
			addr &= ~(step - 1);
			pud_clear((pud_t *)entry);
		} else if (entry && level == PG_LEVEL_4K) {
			WARN_ON(!pte_none(*entry) && !pte_present(*entry));
			pte_clear(entry);
		}
		addr += step;
	}
}

extern "C" unsigned long arch_vmalloc_to_pfn(unsigned long addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);

	if (!pte)
		return -1UL;
	switch (level) {
	case PG_LEVEL_4K:
		return pte_present(*pte) ? pte_pfn(*pte) : -1UL;
	case PG_LEVEL_2M: {
		pmd_t pmd = *(pmd_t *)pte;
		return pmd_present(pmd) ? pmd_pfn(pmd) + ((addr >> PAGE_SHIFT) & 511) : -1UL;
	}
	case PG_LEVEL_1G: {
		pud_t pud = *(pud_t *)pte;
		return pud_present(pud) ? pud_pfn(pud) + ((addr >> PAGE_SHIFT) & ((1UL << 18) - 1))
					: -1UL;
	}
	default:
		return -1UL;
	}
}

extern "C" void arch_flush_kernel_range(unsigned long start, unsigned long end)
{
	flush_tlb_kernel_range(start, end);
}

static void *pcpu_pte_table_alloc(void)
{
	void *p = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!p)
		panic("%s: Failed to allocate %lu bytes align=%lx\n", __func__, PAGE_SIZE, PAGE_SIZE);
	return p;
}

// Boot-time tables for the early per-CPU area: the page allocator is not
// up yet, so every missing level comes from boot memory.
extern "C" void pcpu_populate_pte(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd) && pgtable_l5())
		pgd_populate(pgd, (p4d_t *)pcpu_pte_table_alloc());
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d))
		p4d_populate(p4d, (pud_t *)pcpu_pte_table_alloc());
	pud_t *pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		pud_populate(pud, (pmd_t *)pcpu_pte_table_alloc());
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		pmd_populate_kernel(pmd, (pte_t *)pcpu_pte_table_alloc());
}
