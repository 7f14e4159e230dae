// Backing the virtually contiguous memory map with memory: walking the
// kernel page tables over a stretch of the map, allocating missing tables,
// and mapping 2 MiB blocks or 4 KiB pages taken from the node's boot
// buffer, memblock, the page allocator or a device's own memory.
#include <kavro/kernel.h>
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/memblock.h>
#include <kavro/memory_model.h>
#include <kavro/memremap.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <asm/pgtable.h>

#include "internal.h"

#define LOCAL_DISTANCE 10

extern "C" {
// NUMA distances; without a table every other node is remote.
int __node_distance(int from, int to) __attribute__((weak));
}

static int node_distance_of(int from, int to)
{
	if (__node_distance)
		return __node_distance(from, to);
	return from == to ? LOCAL_DISTANCE : 2 * LOCAL_DISTANCE;
}

// Hooks run on a new table page before it is linked: nothing to prepare here.
extern "C" __attribute__((weak)) void pud_init(void *addr)
{
}
extern "C" __attribute__((weak)) void pmd_init(void *addr)
{
}
extern "C" __attribute__((weak)) void kernel_pte_init(void *addr)
{
}

// ---------------------------------------------------------------------------
// Memory for the map and its tables

static void *__earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align,
				       unsigned long goal)
{
	return memblock_alloc_try_nid_raw(size, align, goal, MEMBLOCK_ALLOC_ACCESSIBLE, node);
}

extern "C" void *vmemmap_alloc_block(unsigned long size, int node)
{
	if (slab_is_available()) {
		static bool warned;
		gfp_t gfp_mask = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
		unsigned int order = get_order(size);
		struct page *page = alloc_pages_node(node, gfp_mask, order);

		if (page)
			return page_address(page);
		if (!warned) {
			warn_alloc(gfp_mask & ~__GFP_NOWARN, nullptr, "vmemmap alloc failure: order:%u",
				   order);
			warned = true;
		}
		return nullptr;
	}
	return __earlyonly_bootmem_alloc(node, size, size, 16UL << 20);
}

static unsigned long vmem_altmap_next_pfn(struct vmem_altmap *altmap)
{
	return altmap->base_pfn + altmap->reserve + altmap->alloc + altmap->align;
}

static unsigned long vmem_altmap_nr_free(struct vmem_altmap *altmap)
{
	unsigned long allocated = altmap->alloc + altmap->align;

	if (altmap->free > allocated)
		return altmap->free - allocated;
	return 0;
}

static void *altmap_alloc_block_buf(unsigned long size, struct vmem_altmap *altmap)
{
	if (size & ~PAGE_MASK) {
		pr_warn_once("%s: allocations must be multiple of PAGE_SIZE (%ld)\n", __func__,
			     (long)size);
		return nullptr;
	}
	unsigned long pfn = vmem_altmap_next_pfn(altmap);
	unsigned long nr_pfns = size >> PAGE_SHIFT;
	// Blocks are naturally aligned in the device range, as they would be in RAM.
	unsigned long nr_align = 1UL << __ffs(nr_pfns);
	nr_align = ALIGN(pfn, nr_align) - pfn;
	if (nr_pfns + nr_align > vmem_altmap_nr_free(altmap))
		return nullptr;

	altmap->alloc += nr_pfns;
	altmap->align += nr_align;
	pfn += nr_align;
	pr_debug("%s: pfn: %#lx alloc: %ld align: %ld nr: %#lx\n", __func__, pfn,
		 (long)altmap->alloc, (long)altmap->align, nr_pfns);
	return __va(PFN_PHYS(pfn));
}

extern "C" void *vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap)
{
	if (altmap)
		return altmap_alloc_block_buf(size, altmap);
	void *ptr = sparse_buffer_alloc(size);
	if (!ptr)
		ptr = vmemmap_alloc_block(size, node);
	return ptr;
}

extern "C" void *vmemmap_alloc_block_zero(unsigned long size, int node)
{
	void *p = vmemmap_alloc_block(size, node);

	if (!p)
		return nullptr;
	memset(p, 0, size);
	return p;
}

extern "C" void vmemmap_verify(void *entry, int node, unsigned long start, unsigned long end)
{
	pte_t *pte = (pte_t *)entry;
	int actual_node = early_pfn_to_nid(pte_pfn(*pte));

	if (node_distance_of(actual_node, node) > LOCAL_DISTANCE)
		pr_warn_once("[%lx-%lx] potential offnode page_structs\n", start, end - 1);
}

// ---------------------------------------------------------------------------
// One level at a time

static pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node,
				   struct vmem_altmap *altmap, struct page *reuse)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);

	if (pte_none(*pte)) {
		void *p;

		if (!reuse) {
			p = vmemmap_alloc_block_buf(PAGE_SIZE, node, altmap);
			if (!p)
				return nullptr;
		} else {
			// Every mapping of a shared page holds a reference to it.
			get_page(reuse);
			p = page_address(reuse);
		}
		set_pte(pte, pfn_pte(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL));
	}
	return pte;
}

static pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node)
{
	pmd_t *pmd = pmd_offset(pud, addr);

	if (pmd_none(*pmd)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		kernel_pte_init(p);
		pmd_populate_kernel(pmd, (pte_t *)p);
	}
	return pmd;
}

static pud_t *vmemmap_pud_populate(p4d_t *p4d, unsigned long addr, int node)
{
	pud_t *pud = pud_offset(p4d, addr);

	if (pud_none(*pud)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pmd_init(p);
		pud_populate(pud, (pmd_t *)p);
	}
	return pud;
}

static p4d_t *vmemmap_p4d_populate(pgd_t *pgd, unsigned long addr, int node)
{
	p4d_t *p4d = p4d_offset(pgd, addr);

	if (p4d_none(*p4d)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pud_init(p);
		p4d_populate(p4d, (pud_t *)p);
	}
	return p4d;
}

static pgd_t *vmemmap_pgd_populate(unsigned long addr, int node)
{
	pgd_t *pgd = pgd_offset_k(addr);

	// With four levels the top entry is the P4D entry, filled one level down.
	if (pgtable_l5() && pgd_none(*pgd)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pgd_populate(pgd, (p4d_t *)p);
	}
	return pgd;
}

static pte_t *vmemmap_populate_address(unsigned long addr, int node, struct vmem_altmap *altmap,
				       struct page *reuse)
{
	pgd_t *pgd = vmemmap_pgd_populate(addr, node);
	if (!pgd)
		return nullptr;
	p4d_t *p4d = vmemmap_p4d_populate(pgd, addr, node);
	if (!p4d)
		return nullptr;
	pud_t *pud = vmemmap_pud_populate(p4d, addr, node);
	if (!pud)
		return nullptr;
	pmd_t *pmd = vmemmap_pmd_populate(pud, addr, node);
	if (!pmd)
		return nullptr;
	// A 2 MiB block maps this page already; its entry is no table to descend into.
	if (pmd_leaf(*pmd))
		return (pte_t *)pmd;
	pte_t *pte = vmemmap_pte_populate(pmd, addr, node, altmap, reuse);
	if (!pte)
		return nullptr;
	vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
	return pte;
}

// ---------------------------------------------------------------------------
// The two walks

extern "C" int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
					  struct vmem_altmap *altmap)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
		if (!vmemmap_populate_address(addr, node, altmap, nullptr))
			return -ENOMEM;
	return 0;
}

extern "C" int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node,
					  struct vmem_altmap *altmap)
{
	unsigned long next;

	for (unsigned long addr = start; addr < end; addr = next) {
		next = kmin((addr & PMD_MASK) + PMD_SIZE, end);

		pgd_t *pgd = vmemmap_pgd_populate(addr, node);
		if (!pgd)
			return -ENOMEM;
		p4d_t *p4d = vmemmap_p4d_populate(pgd, addr, node);
		if (!p4d)
			return -ENOMEM;
		pud_t *pud = vmemmap_pud_populate(p4d, addr, node);
		if (!pud)
			return -ENOMEM;

		pmd_t *pmd = pmd_offset(pud, addr);
		if (pmd_none(*pmd)) {
			void *p = vmemmap_alloc_block_buf(PMD_SIZE, node, altmap);
			if (p) {
				vmemmap_set_pmd(pmd, p, node, addr, next);
				continue;
			}
			// The device's own memory is all there is: no smaller fallback.
			if (altmap)
				return -ENOMEM;
		} else if (vmemmap_check_pmd(pmd, node, addr, next)) {
			continue;
		}
		if (vmemmap_populate_basepages(addr, next, node, altmap))
			return -ENOMEM;
	}
	return 0;
}

extern "C" struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages,
						  int nid, struct vmem_altmap *altmap,
						  struct dev_pagemap *pgmap)
{
	if (MM_WARN_ON_ONCE(!IS_ALIGNED(pfn, PAGES_PER_SUBSECTION) ||
			    !IS_ALIGNED(nr_pages, PAGES_PER_SUBSECTION)))
		return nullptr;

	unsigned long start = vmemmap_base + pfn * sizeof(struct page);
	unsigned long end = start + nr_pages * sizeof(struct page);

	if (vmemmap_populate(start, end, nid, altmap) < 0)
		return nullptr;
	return pfn_to_page(pfn);
}
