/*
 * Address queries of the vmalloc area, apart from the allocator so that
 * code which only looks pages up does not drag the allocator in.
 */
#include <kavro/mm.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

extern "C" bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	return addr >= VMALLOC_START && addr < VMALLOC_END;
}

/* Addresses whose page is found through the page tables, not the direct map. */
extern "C" bool is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	if (addr >= MODULES_VADDR && addr < MODULES_END_ADDR)
		return true;
	return is_vmalloc_addr(x);
}

extern "C" unsigned long vmalloc_to_pfn(const void *addr)
{
	return arch_vmalloc_to_pfn((unsigned long)addr);
}

extern "C" struct page *vmalloc_to_page(const void *addr)
{
	unsigned long pfn = arch_vmalloc_to_pfn((unsigned long)addr);
	return pfn == -1UL ? nullptr : pfn_to_page(pfn);
}
