/* Paging mode and the bases of the kernel's variable address regions. */
#pragma once

#include <kavro/types.h>

extern "C" {
extern unsigned int __pgtable_l5_enabled;
extern unsigned int pgdir_shift;
extern unsigned int ptrs_per_p4d;
extern unsigned long page_offset_base;
extern unsigned long vmalloc_base;
extern unsigned long vmemmap_base;
extern unsigned long phys_base;
}

static inline bool pgtable_l5_enabled(void)
{
	return __pgtable_l5_enabled;
}

#define __PAGE_OFFSET_BASE_L4 0xffff888000000000UL
#define __PAGE_OFFSET_BASE_L5 0xff11000000000000UL
#define __VMALLOC_BASE_L4 0xffffc90000000000UL
#define __VMALLOC_BASE_L5 0xffa0000000000000UL
#define __VMEMMAP_BASE_L4 0xffffea0000000000UL
#define __VMEMMAP_BASE_L5 0xffd4000000000000UL
