/*
 * Temporary mappings of physical memory during early boot, before the
 * final page tables and ioremap exist.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/early_ioremap.h>

extern "C" {
/* Links the static table behind the temporary-mapping window. */
void early_ioremap_init(void);

void *early_memremap_encrypted(resource_size_t phys_addr, unsigned long size);
void *early_memremap_encrypted_wp(resource_size_t phys_addr, unsigned long size);
void *early_memremap_decrypted(resource_size_t phys_addr, unsigned long size);
void *early_memremap_decrypted_wp(resource_size_t phys_addr, unsigned long size);
}
