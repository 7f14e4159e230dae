/* Page sizes and the fixed places of the kernel's address space. */
#pragma once

#include <kavro/const.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (_AC(1, UL) << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PMD_SHIFT 21
#define PMD_SIZE (_AC(1, UL) << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PUD_SHIFT 30
#define PUD_SIZE (_AC(1, UL) << PUD_SHIFT)
#define PTRS_PER_PTE 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PUD 512

/* The kernel image is mapped at __START_KERNEL_map + physical address. */
#define __START_KERNEL_map _AC(0xffffffff80000000, UL)
#define __PHYSICAL_START _AC(0x1000000, UL)
#define __START_KERNEL (__START_KERNEL_map + __PHYSICAL_START)
#define KERNEL_IMAGE_SIZE (_AC(1024, UL) * 1024 * 1024)
#define MODULES_END _AC(0xffffffffff000000, UL)

/* Direct-map limits: 64 TiB with 4-level paging, 4 PiB with 5-level. */
#define MAX_PHYSMEM_BITS_L4 46
#define MAX_PHYSMEM_BITS_L5 52

#define THREAD_SIZE (16 * 1024)
