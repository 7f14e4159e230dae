/* Translation between physical addresses and the kernel's mappings. */
#pragma once

#include <asm/page_types.h>
#include <asm/pgtable_64_types.h>

/* Direct map: every physical address has a fixed virtual alias. */
static inline void *__va(phys_addr_t pa)
{
	return (void *)(pa + page_offset_base);
}

/* Works for direct-map and kernel-image addresses alike. */
static inline phys_addr_t __pa(const volatile void *va)
{
	unsigned long x = (unsigned long)va;
	if (x >= __START_KERNEL_map)
		return x - __START_KERNEL_map + phys_base;
	return x - page_offset_base;
}

/* Physical address of a kernel-image symbol. */
static inline phys_addr_t __pa_symbol(const volatile void *va)
{
	return (unsigned long)va - __START_KERNEL_map + phys_base;
}

#define phys_to_virt(pa) __va(pa)
#define virt_to_phys(va) __pa(va)

extern "C" bool __virt_addr_valid(unsigned long x);
