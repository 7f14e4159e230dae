// The memory map (page descriptors at vmemmap_base) on x86-64: 2 MiB
// mappings where the processor has them, several sections sharing one
// 2 MiB block when they are smaller, and tearing the mappings down again.
#include <kavro/kernel.h>
#include <kavro/errno.h>
#include <kavro/memory_model.h>
#include <kavro/memremap.h>
#include <kavro/mm.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "mm_internal.h"

// Bytes of the map that describe no populated memory read as this value,
// so that a 2 MiB block of it can be seen to be unused.
#define PAGE_UNUSED 0xFD

extern "C" {
// Other address spaces copy the kernel's top-level entries; without them
// there is nothing to bring up to date.
void sync_global_pgds(unsigned long start, unsigned long end) __attribute__((weak));
}

static DEFINE_SPINLOCK(vmemmap_table_lock);

// Start of the unused tail of the last partly populated 2 MiB block, or 0.
static unsigned long unused_pmd_start;

// The run of contiguous 2 MiB blocks being reported.
static unsigned long addr_start, addr_end;
static void *p_start, *p_end;
static int node_start;

static void vmemmap_flush_unused_pmd(void)
{
	if (!unused_pmd_start)
		return;
	memset((void *)unused_pmd_start, PAGE_UNUSED,
	       ALIGN(unused_pmd_start, PMD_SIZE) - unused_pmd_start);
	unused_pmd_start = 0;
}

// A descriptor that reads as used keeps a block of 0xFD elsewhere from
// being taken for unused.
static void __vmemmap_use_sub_pmd(unsigned long start)
{
	memset((void *)start, 0, sizeof(struct page));
}

static void vmemmap_use_sub_pmd(unsigned long start, unsigned long end)
{
	// Directly after the previous section in the same block: the tail it
	// left is being used now, no marking needed.
	if (unused_pmd_start == start) {
		unused_pmd_start = IS_ALIGNED(end, PMD_SIZE) ? 0 : end;
		return;
	}
	vmemmap_flush_unused_pmd();
	__vmemmap_use_sub_pmd(start);
}

static void vmemmap_use_new_sub_pmd(unsigned long start, unsigned long end)
{
	unsigned long page = ALIGN_DOWN(start, PMD_SIZE);

	vmemmap_flush_unused_pmd();
	__vmemmap_use_sub_pmd(start);
	if (!IS_ALIGNED(start, PMD_SIZE))
		memset((void *)page, PAGE_UNUSED, start - page);
	// The tail is marked only once something else is populated.
	if (!IS_ALIGNED(end, PMD_SIZE))
		unused_pmd_start = end;
}

static void report_run(void)
{
	pr_debug(" [%lx-%lx] PMD -> [%p-%p] on node %d\n", addr_start, addr_end - 1, p_start,
		 (char *)p_end - 1, node_start);
}

extern "C" void vmemmap_set_pmd(void *entry, void *p, int node, unsigned long addr,
				unsigned long next)
{
	pmd_t *pmd = (pmd_t *)entry;

	set_pmd(pmd, pfn_pmd(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL_LARGE));

	if (p_end != p || node_start != node) {
		if (p_start)
			report_run();
		addr_start = addr;
		node_start = node;
		p_start = p;
	}
	addr_end = addr + PMD_SIZE;
	p_end = (char *)p + PMD_SIZE;

	if (!IS_ALIGNED(addr, PMD_SIZE) || !IS_ALIGNED(next, PMD_SIZE))
		vmemmap_use_new_sub_pmd(addr, next);
}

extern "C" int vmemmap_check_pmd(void *entry, int node, unsigned long addr, unsigned long next)
{
	pmd_t *pmd = (pmd_t *)entry;
	int large = pmd_leaf(*pmd);

	if (large) {
		vmemmap_verify(pmd, node, addr, next);
		vmemmap_use_sub_pmd(addr, next);
	}
	return large;
}

extern "C" void vmemmap_populate_print_last(void)
{
	if (p_start) {
		report_run();
		p_start = nullptr;
		p_end = nullptr;
		node_start = 0;
	}
}

extern "C" int vmemmap_populate(unsigned long start, unsigned long end, int node,
				struct vmem_altmap *altmap)
{
	int err;

	if (end - start < PAGES_PER_SECTION * sizeof(struct page)) {
		err = vmemmap_populate_basepages(start, end, node, nullptr);
	} else if (page_size_mask & PG_LEVEL_2M_MASK) {
		err = vmemmap_populate_hugepages(start, end, node, altmap);
	} else if (altmap) {
		pr_err_once("%s: no cpu support for altmap allocations\n", __func__);
		err = -ENOMEM;
	} else {
		err = vmemmap_populate_basepages(start, end, node, nullptr);
	}
	if (!err && sync_global_pgds)
		sync_global_pgds(start, end - 1);
	return err;
}

// ---------------------------------------------------------------------------
// Removal

static struct page *entry_page(u64 val)
{
	return pfn_to_page((val & PTE_PFN_MASK & ~sme_me_mask) >> PAGE_SHIFT);
}

static void free_pagetable(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;

	// Boot memory has no buddy to go back to other than as reserved pages.
	if (PageReserved(page)) {
		while (nr_pages--)
			free_reserved_page(page++);
	} else {
		__free_pages(page, order);
	}
}

static void free_hugepage_table(struct page *page, struct vmem_altmap *altmap)
{
	if (altmap) {
		// The device's frames stay with the device; they only become free again.
		altmap->alloc -= kmin(altmap->alloc, PMD_SIZE / PAGE_SIZE);
		return;
	}
	free_pagetable(page, get_order(PMD_SIZE));
}

static bool table_empty(const u64 *table)
{
	for (int i = 0; i < 512; i++)
		if (table[i] & ~(u64)_PAGE_KNL_ERRATUM_MASK)
			return false;
	return true;
}

static void clear_entry(u64 *entry)
{
	spin_lock(&vmemmap_table_lock);
	WRITE_ONCE(*entry, 0);
	spin_unlock(&vmemmap_table_lock);
}

// Marks [addr, end) unused; true when the whole 2 MiB block now is.
static bool vmemmap_pmd_is_unused(unsigned long addr, unsigned long end)
{
	unsigned long start = ALIGN_DOWN(addr, PMD_SIZE);

	vmemmap_flush_unused_pmd();
	memset((void *)addr, PAGE_UNUSED, end - addr);
	return !memchr_inv((void *)start, PAGE_UNUSED, PMD_SIZE);
}

static void remove_pte_table(pte_t *pte_start, unsigned long addr, unsigned long end)
{
	pte_t *pte = pte_start + pte_index(addr);
	unsigned long next;

	for (; addr < end; addr = next, pte++) {
		next = kmin((addr + PAGE_SIZE) & PAGE_MASK, end);
		if (!pte_present(*pte))
			continue;
		free_pagetable(entry_page(pte_val(*pte)), 0);
		clear_entry(&pte->pte);
	}
}

static void remove_pmd_table(pmd_t *pmd_start, unsigned long addr, unsigned long end,
			     struct vmem_altmap *altmap)
{
	pmd_t *pmd = pmd_start + pmd_index(addr);
	unsigned long next;

	for (; addr < end; addr = next, pmd++) {
		next = kmin((addr & PMD_MASK) + PMD_SIZE, end);
		pmd_t val = *pmd;
		if (!pmd_present(val))
			continue;
		if (pmd_leaf(val)) {
			if ((IS_ALIGNED(addr, PMD_SIZE) && IS_ALIGNED(next, PMD_SIZE)) ||
			    vmemmap_pmd_is_unused(addr, next)) {
				free_hugepage_table(entry_page(pmd_val(val)), altmap);
				clear_entry(&pmd->pmd);
			}
			continue;
		}
		pte_t *pte_base = (pte_t *)entry_table(pmd_val(val));
		remove_pte_table(pte_base, addr, next);
		if (table_empty((const u64 *)pte_base)) {
			free_pagetable(virt_to_page(pte_base), 0);
			clear_entry(&pmd->pmd);
		}
	}
}

static void remove_pud_table(pud_t *pud_start, unsigned long addr, unsigned long end,
			     struct vmem_altmap *altmap)
{
	pud_t *pud = pud_start + pud_index(addr);
	unsigned long next;

	for (; addr < end; addr = next, pud++) {
		next = kmin((addr & PUD_MASK) + PUD_SIZE, end);
		pud_t val = *pud;
		if (!pud_present(val) || pud_leaf(val))
			continue;
		pmd_t *pmd_base = (pmd_t *)entry_table(pud_val(val));
		remove_pmd_table(pmd_base, addr, next, altmap);
		if (table_empty((const u64 *)pmd_base)) {
			free_pagetable(virt_to_page(pmd_base), 0);
			clear_entry(&pud->pud);
		}
	}
}

// Unmaps [start, end) of the memory map, freeing the blocks and the
// tables that became empty. Tables still holding entries stay.
static void remove_vmemmap_pagetable(unsigned long start, unsigned long end,
				     struct vmem_altmap *altmap)
{
	unsigned long slot = 1UL << pgdir_shift;
	unsigned long next;

	for (unsigned long addr = start; addr < end; addr = next) {
		next = kmin((addr & ~(slot - 1)) + slot, end);
		pgd_t *pgd = pgd_offset_k(addr);
		if (!(pgd_val(*pgd) & _PAGE_PRESENT))
			continue;

		unsigned long p4d_next;
		for (unsigned long a = addr; a < next; a = p4d_next) {
			p4d_next = kmin((a & P4D_MASK) + P4D_SIZE, next);
			p4d_t *p4d = p4d_offset(pgd, a);
			p4d_t val = *p4d;
			if (!(p4d_val(val) & _PAGE_PRESENT))
				continue;
			pud_t *pud_base = (pud_t *)entry_table(p4d_val(val));
			remove_pud_table(pud_base, a, p4d_next, altmap);
			if (pgtable_l5() && table_empty((const u64 *)pud_base)) {
				free_pagetable(virt_to_page(pud_base), 0);
				clear_entry(&p4d->p4d);
			}
		}
	}
	__flush_tlb_all();
}

extern "C" void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap)
{
	remove_vmemmap_pagetable(start, end, altmap);
}
