/*
 * Temporary mappings of physical memory during early boot, before the
 * final page tables and ioremap exist.
 */
#pragma once

#include <kavro/types.h>

extern "C" {
void *early_memremap(resource_size_t phys_addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
}

extern "C" {
void *early_ioremap(resource_size_t phys_addr, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
}
