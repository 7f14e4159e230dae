/*
 * What the vmalloc layer needs of the architecture: where its area lies
 * and how pages are mapped into it and out of it again.
 */
#pragma once

#include <kavro/types.h>
#include <asm/page.h>
#include <asm/pgtable_64_types.h>

struct page;

/* 32 TiB from vmalloc_base with four-level paging, 12800 TiB with five. */
#define VMALLOC_START vmalloc_base
#define VMALLOC_SIZE (pgtable_l5_enabled() ? (12800UL << 40) : (32UL << 40))
#define VMALLOC_END (VMALLOC_START + VMALLOC_SIZE - 1)
#define MODULES_VADDR 0xffffffffc0000000UL
#define MODULES_END_ADDR 0xffffffffff000000UL

extern "C" {
/* Kernel read-write protection bits for vmalloc mappings. */
unsigned long arch_vmalloc_prot(void);
/* Maps nr pages at addr with 4 KiB entries; 0 or -ENOMEM. */
int arch_vmap_pages(unsigned long addr, struct page **pages, unsigned int nr, unsigned long prot);
/* Clears the entries of [addr, addr + size) without flushing. */
void arch_vunmap_range(unsigned long addr, unsigned long size);
/* The frame mapped at addr, or -1UL. */
unsigned long arch_vmalloc_to_pfn(unsigned long addr);
void arch_flush_kernel_range(unsigned long start, unsigned long end);
/* Maps [addr, end) to the frames from phys on, with leaves of up to
 * 1 << max_page_shift bytes where aligned; 0 or -ENOMEM. */
int arch_vmap_range(unsigned long addr, unsigned long end, phys_addr_t phys, unsigned long prot,
		    unsigned int max_page_shift);
/* Whether 2 MiB leaves can back vmalloc areas. */
bool arch_vmap_pmd_supported(void);
/* prot with execution forbidden. */
unsigned long arch_vmap_prot_nx(unsigned long prot);
}
