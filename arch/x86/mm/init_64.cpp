// Kernel page tables on x86-64: filling the direct map level by level,
// zone limits and the hand-over of boot memory.
#include <kavro/kernel.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <kavro/spinlock.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "mm_internal.h"

static DEFINE_SPINLOCK(init_mm_page_table_lock);

// Safe setters: rewriting a present entry with another value is reported once.
#define DEFINE_SAFE_SETTER(type, setter, val)                                                 \
	static void setter##_safe(type *p, type v, bool init)                                 \
	{                                                                                      \
		static bool warned;                                                            \
		if (init && (val(*p) & _PAGE_PRESENT) && val(*p) != val(v) && !warned) {       \
			warned = true;                                                         \
			pr_warn("WARNING: overwriting a present kernel page-table entry\n");   \
		}                                                                              \
		setter(p, v);                                                                  \
	}
DEFINE_SAFE_SETTER(pte_t, set_pte, pte_val)
DEFINE_SAFE_SETTER(pmd_t, set_pmd, pmd_val)
DEFINE_SAFE_SETTER(pud_t, set_pud, pud_val)

static unsigned long phys_pte_init(pte_t *pte_page, unsigned long paddr, unsigned long paddr_end,
				   pgprot_t prot, bool init)
{
	unsigned long paddr_last = paddr_end;
	pte_t *pte = pte_page + pte_index(paddr);

	for (unsigned long i = pte_index(paddr); i < PTRS_PER_PTE;
	     i++, paddr = (paddr & PAGE_MASK) + PAGE_SIZE, pte++) {
		// Entries beyond the range are left alone: the kernel's top-level
		// table starts empty, and early temporary mappings share these tables.
		if (paddr >= paddr_end)
			continue;
		if (!pte_none(*pte)) {
			if (!after_bootmem)
				continue;
		}
		set_pte_safe(pte, pfn_pte(paddr >> PAGE_SHIFT, prot), init);
		paddr_last = (paddr & PAGE_MASK) + PAGE_SIZE;
	}
	return paddr_last;
}

static unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long paddr,
				   unsigned long paddr_end, unsigned long page_size_mask_,
				   pgprot_t prot, bool init)
{
	unsigned long paddr_next, paddr_last = paddr_end;
	int i = pmd_index(paddr);

	for (; i < PTRS_PER_PMD; i++, paddr = paddr_next) {
		pmd_t *pmd = pmd_page + pmd_index(paddr);
		pgprot_t new_prot = prot;

		paddr_next = (paddr & PMD_MASK) + PMD_SIZE;
		if (paddr >= paddr_end)
			continue;

		if (!pmd_none(*pmd)) {
			if (!pmd_leaf(*pmd)) {
				pte_t *pte = (pte_t *)entry_table(pmd_val(*pmd));
				paddr_last = phys_pte_init(pte, paddr, paddr_end, new_prot, init);
				continue;
			}
			// A large page already maps this 2 MiB: keep it, with its protection.
			if (page_size_mask_ & PG_LEVEL_2M_MASK) {
				paddr_last = paddr_next;
				continue;
			}
			new_prot = __pgprot(pmd_val(*pmd) & PTE_FLAGS_MASK & ~_PAGE_PSE);
		}

		if (page_size_mask_ & PG_LEVEL_2M_MASK) {
			spin_lock(&init_mm_page_table_lock);
			set_pmd_safe(pmd,
				     pfn_pmd((paddr & PMD_MASK) >> PAGE_SHIFT,
					     __pgprot(pgprot_val(prot) | _PAGE_PSE)),
				     init);
			spin_unlock(&init_mm_page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pte_t *pte = (pte_t *)alloc_low_page();
		paddr_last = phys_pte_init(pte, paddr, paddr_end, new_prot, init);
		spin_lock(&init_mm_page_table_lock);
		pmd_populate_kernel(pmd, pte);
		spin_unlock(&init_mm_page_table_lock);
	}
	return paddr_last;
}

static unsigned long phys_pud_init(pud_t *pud_page, unsigned long paddr,
				   unsigned long paddr_end, unsigned long page_size_mask_,
				   pgprot_t prot, bool init)
{
	unsigned long vaddr, vaddr_end, vaddr_next, paddr_next, paddr_last;

	vaddr = (unsigned long)__va(paddr);
	vaddr_end = (unsigned long)__va(paddr_end);
	paddr_last = paddr_end;

	for (; vaddr < vaddr_end; vaddr = vaddr_next) {
		pud_t *pud = pud_page + pud_index(vaddr);
		pgprot_t new_prot = prot;

		vaddr_next = (vaddr & PUD_MASK) + PUD_SIZE;
		paddr = __pa((void *)vaddr);
		paddr_next = (paddr & PUD_MASK) + PUD_SIZE;

		if (paddr >= paddr_end)
			continue;

		if (!pud_none(*pud)) {
			if (!pud_leaf(*pud)) {
				pmd_t *pmd = (pmd_t *)entry_table(pud_val(*pud));
				paddr_last = phys_pmd_init(pmd, paddr, paddr_end, page_size_mask_,
							   prot, init);
				continue;
			}
			if (page_size_mask_ & PG_LEVEL_1G_MASK) {
				paddr_last = paddr_next;
				continue;
			}
			new_prot = __pgprot(pud_val(*pud) & PTE_FLAGS_MASK & ~_PAGE_PSE);
		}

		if (page_size_mask_ & PG_LEVEL_1G_MASK) {
			spin_lock(&init_mm_page_table_lock);
			set_pud_safe(pud,
				     pfn_pud((paddr & PUD_MASK) >> PAGE_SHIFT,
					     __pgprot(pgprot_val(prot) | _PAGE_PSE)),
				     init);
			spin_unlock(&init_mm_page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pmd_t *pmd = (pmd_t *)alloc_low_page();
		paddr_last = phys_pmd_init(pmd, paddr, paddr_end, page_size_mask_, new_prot, init);
		spin_lock(&init_mm_page_table_lock);
		pud_populate(pud, pmd);
		spin_unlock(&init_mm_page_table_lock);
	}
	return paddr_last;
}

static unsigned long phys_p4d_init(p4d_t *p4d_page, unsigned long paddr,
				   unsigned long paddr_end, unsigned long page_size_mask_,
				   pgprot_t prot, bool init)
{
	// Four levels: the P4D is folded into the top level, the page is a PUD table.
	if (!pgtable_l5())
		return phys_pud_init((pud_t *)p4d_page, paddr, paddr_end, page_size_mask_, prot,
				     init);

	unsigned long vaddr = (unsigned long)__va(paddr);
	unsigned long vaddr_end = (unsigned long)__va(paddr_end);
	unsigned long vaddr_next, paddr_last = paddr_end;

	for (; vaddr < vaddr_end; vaddr = vaddr_next) {
		p4d_t *p4d = p4d_page + p4d_index(vaddr);
		vaddr_next = (vaddr & P4D_MASK) + P4D_SIZE;
		paddr = __pa((void *)vaddr);
		if (paddr >= paddr_end)
			continue;
		if (!p4d_none(*p4d)) {
			pud_t *pud = (pud_t *)entry_table(p4d_val(*p4d));
			paddr_last = phys_pud_init(pud, paddr, paddr_end, page_size_mask_, prot, init);
			continue;
		}
		pud_t *pud = (pud_t *)alloc_low_page();
		paddr_last = phys_pud_init(pud, paddr, paddr_end, page_size_mask_, prot, init);
		spin_lock(&init_mm_page_table_lock);
		p4d_populate(p4d, pud);
		spin_unlock(&init_mm_page_table_lock);
	}
	return paddr_last;
}

static unsigned long __kernel_physical_mapping_init(unsigned long paddr_start,
						    unsigned long paddr_end,
						    unsigned long page_size_mask_, pgprot_t prot,
						    bool init)
{
	unsigned long vaddr, vaddr_start, vaddr_end, vaddr_next, paddr_last;

	paddr_last = paddr_end;
	vaddr = (unsigned long)__va(paddr_start);
	vaddr_end = (unsigned long)__va(paddr_end);
	vaddr_start = vaddr;
	unsigned long slot = 1UL << pgdir_shift;

	for (; vaddr < vaddr_end; vaddr = vaddr_next) {
		pgd_t *pgd = pgd_offset_k(vaddr);
		vaddr_next = (vaddr & ~(slot - 1)) + slot;

		if (pgd_val(*pgd)) {
			p4d_t *p4d = (p4d_t *)entry_table(pgd_val(*pgd));
			paddr_last = phys_p4d_init(p4d, __pa((void *)vaddr), __pa((void *)vaddr_end),
						   page_size_mask_, prot, init);
			continue;
		}

		p4d_t *p4d = (p4d_t *)alloc_low_page();
		paddr_last = phys_p4d_init(p4d, __pa((void *)vaddr), __pa((void *)vaddr_end),
					   page_size_mask_, prot, init);
		spin_lock(&init_mm_page_table_lock);
		set_pgd(pgd, __pgd(__pa(p4d) | _PAGE_TABLE));
		spin_unlock(&init_mm_page_table_lock);
	}
	(void)vaddr_start;
	return paddr_last;
}

extern "C" unsigned long kernel_physical_mapping_init(unsigned long paddr_start,
						      unsigned long paddr_end,
						      unsigned long page_size_mask_, pgprot_t prot)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, page_size_mask_, prot, true);
}

extern "C" unsigned long kernel_physical_mapping_change(unsigned long paddr_start,
							unsigned long paddr_end,
							unsigned long page_size_mask_)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, page_size_mask_,
					      PAGE_KERNEL, false);
}

pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	*level = PG_LEVEL_256T;
	pgd_t *pgd = pgd_offset_k(address);
	if (pgd_none(*pgd))
		return nullptr;
	*level = PG_LEVEL_512G;
	p4d_t *p4d = p4d_offset(pgd, address);
	if (p4d_none(*p4d))
		return nullptr;
	*level = PG_LEVEL_1G;
	pud_t *pud = pud_offset(p4d, address);
	if (pud_none(*pud) || pud_leaf(*pud) || !pud_present(*pud))
		return (pte_t *)pud;
	*level = PG_LEVEL_2M;
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd) || pmd_leaf(*pmd) || !pmd_present(*pmd))
		return (pte_t *)pmd;
	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, address);
}

extern "C" void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	// Past 33 pages a full flush is cheaper than page-by-page invalidation.
	if ((end - start) >> PAGE_SHIFT > 33) {
		__flush_tlb_all();
		return;
	}
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
		__flush_tlb_one_kernel(addr);
}

// ---------------------------------------------------------------------------
// Zones, hand-over and the end of boot

extern "C" void zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
	max_zone_pfns[ZONE_DMA] = kmin(0x1000UL, max_low_pfn);
	max_zone_pfns[ZONE_DMA32] = kmin(0x100000UL, max_low_pfn);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init(max_zone_pfns);
}

extern "C" void paging_init(void)
{
	sparse_init();
	node_clear_state(0, N_MEMORY);
	node_clear_state(0, N_NORMAL_MEMORY);
	zone_sizes_init();
}

#define VMALLOC_SIZE_TB_L4 32UL

static void preallocate_vmalloc_pages(void)
{
	unsigned long start = vmalloc_base;
	unsigned long end = vmalloc_base + (VMALLOC_SIZE_TB_L4 << 40) - 1;
	unsigned long slot = 1UL << pgdir_shift;

	for (unsigned long addr = start; addr <= end && addr >= start;
	     addr = (addr & ~(slot - 1)) + slot) {
		pgd_t *pgd = pgd_offset_k(addr);
		if (pgtable_l5() && pgd_none(*pgd)) {
			p4d_t *p4d = (p4d_t *)get_zeroed_page(GFP_KERNEL);
			if (!p4d)
				panic("Failed to pre-allocate %s pages for vmalloc area\n", "p4d");
			pgd_populate(pgd, p4d);
		}
		p4d_t *p4d = p4d_offset(pgd, addr);
		if (!pgtable_l5() && p4d_none(*p4d)) {
			pud_t *pud = (pud_t *)get_zeroed_page(GFP_KERNEL);
			if (!pud)
				panic("Failed to pre-allocate %s pages for vmalloc area\n", "pud");
			p4d_populate(p4d, pud);
		}
	}
}

extern "C" void mem_init(void)
{
	memblock_free_all();
	after_bootmem = 1;
	preallocate_vmalloc_pages();
}

extern "C" void pgtable_cache_init(void)
{
}

extern "C" void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	begin = PAGE_ALIGN(begin);
	end &= PAGE_MASK;
	if (begin >= end)
		return;
	free_reserved_area((void *)begin, (void *)end, 0xcc, what);
}
