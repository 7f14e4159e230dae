/*
 * Hosted layer: the direct map is a window onto host memory. A test that
 * simulates physical memory points page_offset_base at its buffer (minus
 * the simulated base) and vmemmap_base at its page-descriptor array.
 */
#pragma once

#include <asm/page_types.h>

extern "C" {
extern unsigned long page_offset_base;
extern unsigned long vmalloc_base;
extern unsigned long vmemmap_base;
extern unsigned long phys_base;
}

#define __PAGE_OFFSET_BASE_L4 0xffff888000000000UL
#define __VMALLOC_BASE_L4 0xffffc90000000000UL
#define __VMEMMAP_BASE_L4 0xffffea0000000000UL

static inline void *__va(phys_addr_t pa)
{
	return (void *)(pa + page_offset_base);
}

static inline phys_addr_t __pa(const volatile void *va)
{
	return (unsigned long)va - page_offset_base;
}

static inline phys_addr_t __pa_symbol(const volatile void *va)
{
	return __pa(va);
}

#define phys_to_virt(pa) __va(pa)
#define virt_to_phys(va) __pa(va)
