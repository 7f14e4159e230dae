/*
 * Single kernel entries outside the direct map: setting one 4 KiB entry
 * at a virtual address (fixmaps), creating the tables above an address,
 * and boot-time 2 MiB mappings of extra physical ranges.
 */
#pragma once

#include <kavro/types.h>
#include <asm/pgtable_types.h>

extern "C" {
void set_pte_vaddr(unsigned long vaddr, pte_t pteval);
void set_pte_vaddr_p4d(p4d_t *p4d_page, unsigned long vaddr, pte_t new_pte);
void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte);
pmd_t *populate_extra_pmd(unsigned long vaddr);
pte_t *populate_extra_pte(unsigned long vaddr);
void init_extra_mapping_wb(unsigned long phys, unsigned long size);
void init_extra_mapping_uc(unsigned long phys, unsigned long size);
}
