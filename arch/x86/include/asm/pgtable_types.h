/* Page-table entry formats: bits, masks, protections and the entry types. */
#pragma once

#include <kavro/types.h>

#define _PAGE_BIT_PRESENT 0
#define _PAGE_BIT_RW 1
#define _PAGE_BIT_USER 2
#define _PAGE_BIT_PWT 3
#define _PAGE_BIT_PCD 4
#define _PAGE_BIT_ACCESSED 5
#define _PAGE_BIT_DIRTY 6
#define _PAGE_BIT_PSE 7
#define _PAGE_BIT_PAT 7
#define _PAGE_BIT_GLOBAL 8
#define _PAGE_BIT_PAT_LARGE 12
#define _PAGE_BIT_NX 63

/* The boot code defines some of these too; the values are the hardware's. */
#ifndef _PAGE_PRESENT
#define _PAGE_PRESENT 0x001
#endif
#ifndef _PAGE_RW
#define _PAGE_RW 0x002
#endif
#ifndef _PAGE_USER
#define _PAGE_USER 0x004
#endif
#define _PAGE_PWT 0x008
#define _PAGE_PCD 0x010
#ifndef _PAGE_ACCESSED
#define _PAGE_ACCESSED 0x020
#endif
#ifndef _PAGE_DIRTY
#define _PAGE_DIRTY 0x040
#endif
#ifndef _PAGE_PSE
#define _PAGE_PSE 0x080
#endif
#define _PAGE_PAT 0x080
#ifndef _PAGE_GLOBAL
#define _PAGE_GLOBAL 0x100
#endif
#define _PAGE_PAT_LARGE 0x1000
#ifndef _PAGE_NX
#define _PAGE_NX (1UL << _PAGE_BIT_NX)
#endif

/* Non-present entries: the global bit marks a PROT_NONE mapping. */
#define _PAGE_PROTNONE _PAGE_GLOBAL
/* Software bit 58 on top-level and P4D links: not copied into the user-visible table. */
#define _PAGE_BIT_NOPTISHADOW 58
#define _PAGE_NOPTISHADOW (1UL << _PAGE_BIT_NOPTISHADOW)

#define __PHYSICAL_MASK_SHIFT 52
#define PHYSICAL_PAGE_MASK (((1UL << __PHYSICAL_MASK_SHIFT) - 1) & ~0xfffUL)
#define PTE_FLAGS_MASK (~PHYSICAL_PAGE_MASK)
#ifndef PTE_PFN_MASK
#define PTE_PFN_MASK PHYSICAL_PAGE_MASK
#endif
#define PMD_PAGE_MASK (~((1UL << 21) - 1))
#define PUD_PAGE_MASK (~((1UL << 30) - 1))
#define PHYSICAL_PMD_PAGE_MASK (PMD_PAGE_MASK & PHYSICAL_PAGE_MASK)
#define PHYSICAL_PUD_PAGE_MASK (PUD_PAGE_MASK & PHYSICAL_PAGE_MASK)

/* Table links: present, writable, user (checked at the leaf), accessed, dirty. */
#define _PAGE_TABLE_BITS (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY)
#define _KERNPG_TABLE_BITS (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)
#define __PAGE_KERNEL_BITS (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_GLOBAL)
#define __PAGE_KERNEL_EXEC_BITS __PAGE_KERNEL_BITS
#define __PAGE_KERNEL_RO_BITS (_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_GLOBAL)

typedef u64 pteval_t;
typedef u64 pmdval_t;
typedef u64 pudval_t;
typedef u64 p4dval_t;
typedef u64 pgdval_t;
typedef u64 pgprotval_t;

typedef struct { pteval_t pte; } pte_t;
typedef struct { pmdval_t pmd; } pmd_t;
typedef struct { pudval_t pud; } pud_t;
typedef struct { p4dval_t p4d; } p4d_t;
typedef struct { pgdval_t pgd; } pgd_t;
typedef struct { pgprotval_t pgprot; } pgprot_t;

#define __pgprot(x) ((pgprot_t){(x)})
#define pgprot_val(x) ((x).pgprot)
#define __pte(x) ((pte_t){(x)})
#define __pmd(x) ((pmd_t){(x)})
#define __pud(x) ((pud_t){(x)})
#define __p4d(x) ((p4d_t){(x)})
#define __pgd(x) ((pgd_t){(x)})

enum pg_level {
	PG_LEVEL_NONE,
	PG_LEVEL_4K,
	PG_LEVEL_2M,
	PG_LEVEL_1G,
	PG_LEVEL_512G,
	PG_LEVEL_256T,
	PG_LEVEL_NUM
};

extern "C" {
/* Bits the processor supports in leaf entries, and those kernel mappings use. */
extern pteval_t __supported_pte_mask;
extern pteval_t __default_kernel_pte_mask;
extern u64 sme_me_mask;
}

#define _PAGE_TABLE (_PAGE_TABLE_BITS | sme_me_mask)
#define _KERNPG_TABLE (_KERNPG_TABLE_BITS | sme_me_mask)
#define __PAGE_KERNEL ((__PAGE_KERNEL_BITS | _PAGE_NX | sme_me_mask) & __default_kernel_pte_mask)
#define __PAGE_KERNEL_EXEC ((__PAGE_KERNEL_EXEC_BITS | sme_me_mask) & __default_kernel_pte_mask)
#define __PAGE_KERNEL_RO ((__PAGE_KERNEL_RO_BITS | _PAGE_NX | sme_me_mask) & __default_kernel_pte_mask)
#define __PAGE_KERNEL_LARGE (__PAGE_KERNEL | _PAGE_PSE)
#define __PAGE_KERNEL_NOCACHE (__PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT)
#define PAGE_KERNEL __pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_EXEC __pgprot(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_RO __pgprot(__PAGE_KERNEL_RO)
#define PAGE_KERNEL_LARGE __pgprot(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_NOCACHE __pgprot(__PAGE_KERNEL_NOCACHE)
#define PAGE_KERNEL_IO PAGE_KERNEL_NOCACHE

#define PG_LEVEL_2M_MASK (1U << PG_LEVEL_2M)
#define PG_LEVEL_1G_MASK (1U << PG_LEVEL_1G)
