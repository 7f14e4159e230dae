/*
 * Short-lived mappings of physical ranges during boot, before ioremap and
 * the final page tables exist: 8 windows of 64 pages in the fixmap area.
 * Every mapping must be released with the size it was made with. The
 * architecture supplies the window layout and setters in <asm/fixmap.h>.
 */
#pragma once

#include <kavro/types.h>

extern "C" {
void *early_ioremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap_ro(resource_size_t phys_addr, unsigned long size);
void *early_memremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val);
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);

/* Copies physical memory into a kernel buffer through temporary windows. */
void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);

/* Sets up the window table; the architecture calls it from early_ioremap_init(). */
void early_ioremap_setup(void);
/* From here on windows are set through the final page tables. */
void early_ioremap_reset(void);
/* Reports windows still in use; 1 if any. */
int check_early_ioremap_leak(void);
}
