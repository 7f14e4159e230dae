// Kernel page tables on x86-64: filling the direct map level by level,
// zone limits and the hand-over of boot memory.
#include <kavro/kernel.h>
#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <kavro/spinlock.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/e820/api.h>

#include "mm_internal.h"


// Set when a page-table page could not be had (only after boot, when the
// page allocator may say no): every walker stops where it is and returns
// the first address it left unmapped. Callers are serialised.
static bool pgt_alloc_failed;

// Guards the entries of the kernel's own tables while they are written.
static DEFINE_SPINLOCK(init_mm_page_table_lock);

// Safe setters: rewriting a present entry with another value is reported
// once (the write still happens); the "change" walk uses them as plain setters.
#define DEFINE_ENTRY_SETTER(type, setter, present, val)                                     \
	static void setter##_init(type *p, type v, bool init)                                  \
	{                                                                                      \
		if (init)                                                                      \
			WARN_ON_ONCE(present(*p) && val(*p) != val(v));                        \
		setter(p, v);                                                                  \
	}
DEFINE_ENTRY_SETTER(pte_t, set_pte, pte_present, pte_val)
DEFINE_ENTRY_SETTER(pmd_t, set_pmd, pmd_present, pmd_val)
DEFINE_ENTRY_SETTER(pud_t, set_pud, pud_present, pud_val)

// Table links use the same rule: an existing link to another table is a bug.
static void pmd_populate_kernel_init(pmd_t *pmd, pte_t *pte, bool init)
{
	set_pmd_init(pmd, __pmd(__pa(pte) | _PAGE_TABLE), init);
}

static void pud_populate_init(pud_t *pud, pmd_t *pmd, bool init)
{
	set_pud_init(pud, __pud(__pa(pmd) | _PAGE_TABLE), init);
}

static void p4d_populate_init(p4d_t *p4d, pud_t *pud, bool init)
{
	if (init)
		WARN_ON_ONCE((p4d_val(*p4d) & _PAGE_PRESENT) &&
			     p4d_val(*p4d) != (__pa(pud) | _PAGE_TABLE));
	set_p4d(p4d, __p4d(__pa(pud) | _PAGE_TABLE));
}

// A large leaf reads bit 7 as the page-size bit: a 4 KiB PAT bit in the
// protection would be taken for it.
static pgprot_t prot_sethuge(pgprot_t prot)
{
	WARN_ON_ONCE(pgprot_val(prot) & _PAGE_PAT);
	return __pgprot(pgprot_val(prot) | _PAGE_PSE);
}

// During boot, entries past the end of a range are cleared unless some
// memory the kernel may touch lies under them; that drops whatever the
// early tables left behind over holes.
static bool span_is_kernel_memory(unsigned long start, unsigned long end)
{
	return e820__mapped_any(start, end, E820_TYPE_RAM) ||
	       e820__mapped_any(start, end, E820_TYPE_RESERVED_KERN) ||
	       e820__mapped_any(start, end, E820_TYPE_ACPI);
}

static unsigned long phys_pte_init(pte_t *pte_page, unsigned long paddr, unsigned long paddr_end,
				   pgprot_t prot, bool init)
{
	unsigned long paddr_next, paddr_last = paddr_end;
	unsigned long pages = 0;

	for (unsigned long i = pte_index(paddr); i < PTRS_PER_PTE; i++, paddr = paddr_next) {
		pte_t *pte = pte_page + i;

		paddr_next = (paddr & PAGE_MASK) + PAGE_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !span_is_kernel_memory(paddr & PAGE_MASK, paddr_next))
				set_pte_init(pte, __pte(0), init);
			continue;
		}

		// Whatever maps this page already stays, and does not move the end.
		if (!pte_none(*pte)) {
			if (!after_bootmem)
				pages++;
			continue;
		}

		set_pte_init(pte, pfn_pte(paddr >> PAGE_SHIFT, prot), init);
		paddr_last = paddr_next;
		pages++;
	}
	update_page_count(PG_LEVEL_4K, pages);
	return paddr_last;
}

static unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long paddr,
				   unsigned long paddr_end, unsigned long page_size_mask_,
				   pgprot_t prot, bool init)
{
	unsigned long paddr_next, paddr_last = paddr_end;
	unsigned long pages = 0;

	for (unsigned long i = pmd_index(paddr); i < PTRS_PER_PMD; i++, paddr = paddr_next) {
		pmd_t *pmd = pmd_page + i;
		pgprot_t new_prot = prot;

		paddr_next = (paddr & PMD_MASK) + PMD_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !span_is_kernel_memory(paddr & PMD_MASK, paddr_next))
				set_pmd_init(pmd, __pmd(0), init);
			continue;
		}

		if (!pmd_none(*pmd)) {
			if (!pmd_leaf(*pmd)) {
				spin_lock(&init_mm_page_table_lock);
				pte_t *pte = pte_offset_kernel(pmd, 0);
				paddr_last = phys_pte_init(pte, paddr, paddr_end, prot, init);
				spin_unlock(&init_mm_page_table_lock);
				continue;
			}
			// A large page already maps this 2 MiB: keep it, with its
			// protection, when large pages are wanted here.
			if (page_size_mask_ & PG_LEVEL_2M_MASK) {
				if (!after_bootmem)
					pages++;
				paddr_last = paddr_next;
				continue;
			}
			// Otherwise split it: the 4 KiB entries inherit its protection.
			new_prot = __pgprot(pmd_val(*pmd) & PTE_FLAGS_MASK & ~(pmdval_t)_PAGE_PSE);
		}

		if (page_size_mask_ & PG_LEVEL_2M_MASK) {
			pages++;
			spin_lock(&init_mm_page_table_lock);
			set_pmd_init(pmd, pfn_pmd((paddr & PMD_MASK) >> PAGE_SHIFT, prot_sethuge(prot)),
				     init);
			spin_unlock(&init_mm_page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pte_t *pte = (pte_t *)alloc_low_page();
		if (!pte) {
			pgt_alloc_failed = true;
			paddr_last = paddr;
			break;
		}
		paddr_last = phys_pte_init(pte, paddr, paddr_end, new_prot, init);
		spin_lock(&init_mm_page_table_lock);
		pmd_populate_kernel_init(pmd, pte, init);
		spin_unlock(&init_mm_page_table_lock);
	}
	update_page_count(PG_LEVEL_2M, pages);
	return paddr_last;
}

static unsigned long phys_pud_init(pud_t *pud_page, unsigned long paddr,
				   unsigned long paddr_end, unsigned long page_size_mask_,
				   pgprot_t prot, bool init)
{
	unsigned long paddr_next, paddr_last = paddr_end;
	unsigned long pages = 0;
	unsigned long vaddr = (unsigned long)__va(paddr);

	for (unsigned long i = pud_index(vaddr); i < PTRS_PER_PUD; i++, paddr = paddr_next) {
		pud_t *pud = pud_page + i;
		pgprot_t new_prot = prot;

		paddr_next = (paddr & PUD_MASK) + PUD_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !span_is_kernel_memory(paddr & PUD_MASK, paddr_next))
				set_pud_init(pud, __pud(0), init);
			continue;
		}

		if (!pud_none(*pud)) {
			if (!pud_leaf(*pud)) {
				pmd_t *pmd = pmd_offset(pud, 0);
				paddr_last = phys_pmd_init(pmd, paddr, paddr_end, page_size_mask_,
							   prot, init);
				if (pgt_alloc_failed)
					break;
				continue;
			}
			if (page_size_mask_ & PG_LEVEL_1G_MASK) {
				if (!after_bootmem)
					pages++;
				paddr_last = paddr_next;
				continue;
			}
			new_prot = __pgprot(pud_val(*pud) & PTE_FLAGS_MASK & ~(pudval_t)_PAGE_PSE);
		}

		if (page_size_mask_ & PG_LEVEL_1G_MASK) {
			pages++;
			spin_lock(&init_mm_page_table_lock);
			set_pud_init(pud, pfn_pud((paddr & PUD_MASK) >> PAGE_SHIFT, prot_sethuge(prot)),
				     init);
			spin_unlock(&init_mm_page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pmd_t *pmd = (pmd_t *)alloc_low_page();
		if (!pmd) {
			pgt_alloc_failed = true;
			paddr_last = paddr;
			break;
		}
		paddr_last = phys_pmd_init(pmd, paddr, paddr_end, page_size_mask_, new_prot, init);
		// Linked even after a failure below: what it maps so far is recorded.
		spin_lock(&init_mm_page_table_lock);
		pud_populate_init(pud, pmd, init);
		spin_unlock(&init_mm_page_table_lock);
		if (pgt_alloc_failed)
			break;
	}
	update_page_count(PG_LEVEL_1G, pages);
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
			pud_t *pud = pud_offset(p4d, 0);
			paddr_last = phys_pud_init(pud, paddr, __pa((void *)vaddr_end),
						   page_size_mask_, prot, init);
			if (pgt_alloc_failed)
				break;
			continue;
		}
		pud_t *pud = (pud_t *)alloc_low_page();
		if (!pud) {
			pgt_alloc_failed = true;
			paddr_last = paddr;
			break;
		}
		paddr_last = phys_pud_init(pud, paddr, __pa((void *)vaddr_end), page_size_mask_,
					   prot, init);
		spin_lock(&init_mm_page_table_lock);
		p4d_populate_init(p4d, pud, init);
		spin_unlock(&init_mm_page_table_lock);
		if (pgt_alloc_failed)
			break;
	}
	return paddr_last;
}

static unsigned long __kernel_physical_mapping_init(unsigned long paddr_start,
						    unsigned long paddr_end,
						    unsigned long page_size_mask_, pgprot_t prot,
						    bool init)
{
	bool pgd_changed = false;
	unsigned long vaddr, vaddr_start, vaddr_end, vaddr_next, paddr_last;
	const unsigned long slot = 1UL << pgdir_shift;

	paddr_last = paddr_end;
	vaddr = (unsigned long)__va(paddr_start);
	vaddr_end = (unsigned long)__va(paddr_end);
	vaddr_start = vaddr;

	for (; vaddr < vaddr_end; vaddr = vaddr_next) {
		pgd_t *pgd = pgd_offset_k(vaddr);
		vaddr_next = (vaddr & ~(slot - 1)) + slot;

		if (pgd_val(*pgd)) {
			p4d_t *p4d = (p4d_t *)entry_table(pgd_val(*pgd));
			paddr_last = phys_p4d_init(p4d, __pa((void *)vaddr), __pa((void *)vaddr_end),
						   page_size_mask_, prot, init);
			if (pgt_alloc_failed)
				break;
			continue;
		}

		p4d_t *p4d = (p4d_t *)alloc_low_page();
		if (!p4d) {
			pgt_alloc_failed = true;
			paddr_last = __pa((void *)vaddr);
			break;
		}
		paddr_last = phys_p4d_init(p4d, __pa((void *)vaddr), __pa((void *)vaddr_end),
					   page_size_mask_, prot, init);
		spin_lock(&init_mm_page_table_lock);
		// With four levels the new page is a PUD table and the top-level
		// entry is the folded P4D entry that links it.
		set_pgd(pgd, __pgd(__pa(p4d) | _PAGE_TABLE));
		spin_unlock(&init_mm_page_table_lock);
		pgd_changed = true;
		if (pgt_alloc_failed)
			break;
	}

	if (pgd_changed)
		sync_global_pgds(vaddr_start, vaddr_end - 1);
	return paddr_last;
}

extern "C" unsigned long kernel_physical_mapping_init(unsigned long paddr_start,
						      unsigned long paddr_end,
						      unsigned long page_size_mask_, pgprot_t prot)
{
	pgt_alloc_failed = false;
	return __kernel_physical_mapping_init(paddr_start, paddr_end, page_size_mask_, prot, true);
}

extern "C" bool kernel_physical_mapping_failed(void)
{
	return pgt_alloc_failed;
}

extern "C" unsigned long kernel_physical_mapping_change(unsigned long paddr_start,
							unsigned long paddr_end,
							unsigned long page_size_mask_)
{
	pgt_alloc_failed = false;
	return __kernel_physical_mapping_init(paddr_start, paddr_end, page_size_mask_,
					      PAGE_KERNEL, false);
}

// Copies new top-level kernel entries for [start, end] into every process's
// top-level table. With four levels the comparison happens one level down,
// on the folded P4D entry, which is the same slot. Process tables only
// exist once address spaces do; until then the list is empty.
extern "C" void sync_global_pgds(unsigned long start, unsigned long end)
{
	const unsigned long slot = 1UL << pgdir_shift;
	unsigned long addr = start;

	while (addr <= end) {
		pgd_t *pgd_ref = pgd_offset_k(addr);
		u64 ref = pgtable_l5() ? pgd_val(*pgd_ref) : p4d_val(*p4d_offset(pgd_ref, addr));

		if (ref & ~_PAGE_KNL_ERRATUM_MASK) {
			spin_lock(&pgd_lock);
			struct page *page;
			list_for_each_entry(page, &pgd_list, lru) {
				pgd_t *pgd = (pgd_t *)page_address(page) + pgd_index(addr);
				u64 *entry = pgtable_l5() ? &pgd->pgd : &p4d_offset(pgd, addr)->p4d;

				// Two tables for one kernel slot would split the kernel's view.
				if (*entry & ~_PAGE_KNL_ERRATUM_MASK)
					BUG_ON((*entry & PTE_PFN_MASK) != (ref & PTE_PFN_MASK));
				else
					WRITE_ONCE(*entry, ref);
			}
			spin_unlock(&pgd_lock);
		}

		unsigned long next = (addr & ~(slot - 1)) + slot;
		if (next <= addr)
			break;
		addr = next;
	}
}

extern "C" void arch_sync_kernel_mappings(unsigned long start, unsigned long end)
{
	sync_global_pgds(start, end);
}

extern "C" {
extern u64 level2_kernel_pgt[];
extern unsigned long _brk_end;
}

// The image window maps 1 GiB from the start of the kernel map; only the
// image itself and its brk area stay mapped there.
extern "C" void __init cleanup_highmap(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	unsigned long vaddr_end = __START_KERNEL_map + KERNEL_IMAGE_SIZE;
	unsigned long end = round_up(_brk_end, PMD_SIZE) - 1;
	pmd_t *pmd = (pmd_t *)level2_kernel_pgt;

	// A hypervisor may have mapped less and said so already.
	if (max_pfn_mapped)
		vaddr_end = __START_KERNEL_map + (max_pfn_mapped << PAGE_SHIFT);

	for (; vaddr + PMD_SIZE - 1 < vaddr_end; pmd++, vaddr += PMD_SIZE) {
		if (pmd_none(*pmd))
			continue;
		if (vaddr < (unsigned long)_text || vaddr > end)
			set_pmd(pmd, __pmd(0));
	}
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

