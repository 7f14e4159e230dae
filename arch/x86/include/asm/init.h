/*
 * Building identity (or fixed-offset) mappings of physical ranges into a
 * page table the caller owns, with the caller's page allocator.
 */
#pragma once

#include <kavro/types.h>
#include <asm/pgtable_types.h>

struct x86_mapping_info {
	void *(*alloc_pgt_page)(void *context); /* a zeroed page, or null */
	void (*free_pgt_page)(void *page, void *context);
	void *context;
	unsigned long page_flag;   /* flags of each large leaf, large-page bit included */
	unsigned long offset;      /* virtual = physical + offset */
	bool direct_gbpages;       /* 1 GiB leaves allowed */
	unsigned long kernpg_flag; /* flags of table links; 0 = the kernel's default */
};

extern "C" {
[[nodiscard]] int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page,
					    unsigned long pstart, unsigned long pend);
void kernel_ident_mapping_free(struct x86_mapping_info *info, pgd_t *pgd);
}
