/* Page sizes and the fixed places of the kernel's address space. */
#pragma once

#include <kavro/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PMD_SHIFT 21
#define PMD_SIZE (1UL << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PUD_SHIFT 30
#define PUD_SIZE (1UL << PUD_SHIFT)
#define PTRS_PER_PTE 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PUD 512

/* The kernel image is mapped at __START_KERNEL_map + physical address. */
#define __START_KERNEL_map 0xffffffff80000000UL
#define __PHYSICAL_START 0x1000000UL
#define __START_KERNEL (__START_KERNEL_map + __PHYSICAL_START)
#define KERNEL_IMAGE_SIZE (1024UL * 1024 * 1024)
#define MODULES_END 0xffffffffff000000UL

/* Direct-map limits: 64 TiB with 4-level paging, 4 PiB with 5-level. */
#define MAX_PHYSMEM_BITS_L4 46
#define MAX_PHYSMEM_BITS_L5 52

#define THREAD_SIZE (16 * 1024)
