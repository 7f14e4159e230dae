/*
 * What /dev/mem needs of the architecture: how far physical addresses
 * reach, a kernel view of one physical page, and the page protection
 * of a user mapping of physical memory.
 */
#pragma once

#include <kavro/types.h>
#include <asm/pgtable_types.h>

struct file;

extern "C" {
/* Whether [addr, addr + size) lies within directly mapped RAM. */
bool valid_phys_addr_range(phys_addr_t addr, size_t size);
/* Whether the pages from pfn on, size bytes, lie within the CPU's physical address width. */
bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
/* A kernel pointer to phys valid within its page, or nullptr; undone by unxlate_dev_mem_ptr. */
void *xlate_dev_mem_ptr(phys_addr_t phys);
void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr);
/* Whether the caching of the requested protection may be used for the range. */
bool phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				  pgprot_t *vma_prot);
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
			      pgprot_t vma_prot);
}
