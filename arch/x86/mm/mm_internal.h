/* Shared by the x86 memory-management files. */
#pragma once

#include <kavro/types.h>
#include <kavro/list.h>
#include <kavro/spinlock_types.h>
#include <asm/pgtable_types.h>

extern "C" {
extern int after_bootmem;
extern unsigned int page_size_mask;
extern unsigned long max_pfn_mapped;
extern unsigned long min_pfn_mapped;
extern unsigned long max_low_pfn_mapped;

void *alloc_low_pages(unsigned int num);
unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned long page_size_mask, pgprot_t prot);
/* Whether the last walk stopped for want of a page-table page. */
bool kernel_physical_mapping_failed(void);
unsigned long kernel_physical_mapping_change(unsigned long paddr_start,
					     unsigned long paddr_end,
					     unsigned long page_size_mask);
unsigned long init_memory_mapping(unsigned long start, unsigned long end, pgprot_t prot);
void zone_sizes_init(void);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);

/* Page-table pages the fixmap setters have taken so far. */
extern unsigned long spp_pages;

/* Every process's top-level table page, linked through its lru, and the lock. */
extern struct list_head pgd_list;
extern spinlock_t pgd_lock;
void sync_global_pgds(unsigned long start, unsigned long end);
void arch_sync_kernel_mappings(unsigned long start, unsigned long end);

/* Direct-map totals per page size, kept by the page-attribute code. */
void update_page_count(int level, unsigned long pages);

/* The memory type of [start, end); *uniform = 0 when the MTRRs split it. */
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform);

void pti_check_boottime_disable(void);
void init_trampoline_kaslr(void);
}

static inline void *alloc_low_page(void)
{
	return alloc_low_pages(1);
}
