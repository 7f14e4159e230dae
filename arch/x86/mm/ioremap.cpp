// Early temporary mappings of physical memory.
#include <kavro/kernel.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "mm_internal.h"

// ---------------------------------------------------------------------------
// Early temporary mappings. Physical memory is reached through the direct
// map: while the boot page tables are live the early fault handler maps it
// on demand; afterwards a range outside RAM is added to the direct map with
// 4 KiB pages the first time it is asked for, and stays mapped.

static bool boot_tables_live(void)
{
	unsigned long cr3;
	__asm__ __volatile__("mov %%cr3, %0" : "=r"(cr3));
	return (cr3 & PTE_PFN_MASK & ~sme_me_mask) != __pa_symbol(init_top_pgt);
}

static void *early_map(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	if (!size)
		return nullptr;
	if (!boot_tables_live()) {
		unsigned long start = phys_addr & PAGE_MASK;
		unsigned long end = PAGE_ALIGN(phys_addr + size);
		if (!pfn_range_is_mapped(start >> PAGE_SHIFT, end >> PAGE_SHIFT)) {
			unsigned int saved = page_size_mask;
			page_size_mask = 0;
			init_memory_mapping(start, end, prot);
			page_size_mask = saved;
			flush_tlb_kernel_range((unsigned long)__va(start), (unsigned long)__va(end));
		}
	}
	return __va(phys_addr);
}

extern "C" void *early_memremap(resource_size_t phys_addr, unsigned long size)
{
	return early_map(phys_addr, size, PAGE_KERNEL);
}

extern "C" void *early_memremap_ro(resource_size_t phys_addr, unsigned long size)
{
	return early_map(phys_addr, size, PAGE_KERNEL);
}

extern "C" void *early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	return early_map(phys_addr, size, PAGE_KERNEL_IO);
}

extern "C" void early_memunmap(void *addr, unsigned long size)
{
}

extern "C" void early_iounmap(void *addr, unsigned long size)
{
}

extern "C" void early_ioremap_init(void)
{
}
