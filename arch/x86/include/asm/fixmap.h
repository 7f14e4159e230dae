/*
 * Fixed-address mappings: virtual pages at compile-time addresses just
 * below the vsyscall area, each set to a physical page when needed (local
 * and I/O APIC registers, the early console, boot-time temporary maps).
 * Slot 0 is the highest page; slot idx lies idx pages below it.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/bug.h>
#include <asm/page_types.h>
#include <asm/pgtable_types.h>

#define VSYSCALL_ADDR 0xffffffffff600000UL

/* The top slot: the last page of the 2 MiB region that holds the vsyscall page. */
#define __FIXADDR_TOP_DEFAULT 0xffffffffff7ff000UL
#ifndef FIXADDR_TOP
#define FIXADDR_TOP __FIXADDR_TOP_DEFAULT
#endif

/* Boot-time temporary mappings: 8 windows of 64 pages. */
#define NR_FIX_BTMAPS 64
#define FIX_BTMAPS_SLOTS 8
#define TOTAL_FIX_BTMAPS (NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS)

#define FIXMAP_MAX_IO_APICS 128

enum fixed_addresses {
	VSYSCALL_PAGE = (__FIXADDR_TOP_DEFAULT - VSYSCALL_ADDR) >> PAGE_SHIFT,
	FIX_DBGP_BASE,
	FIX_EARLYCON_MEM_BASE,
	FIX_APIC_BASE,
	FIX_IO_APIC_BASE_0,
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + FIXMAP_MAX_IO_APICS - 1,
	FIX_PARAVIRT_BOOTMAP,
	FIX_APEI_GHES_IRQ,
	FIX_APEI_GHES_NMI,
	__end_of_permanent_fixed_addresses,

	/*
	 * The temporary-mapping window must not cross a page-table page, so
	 * that one statically allocated table (bm_pte) can back it before
	 * any allocator exists: it starts at the next 512-slot boundary
	 * unless it already fits below that.
	 */
	FIX_BTMAP_END =
		(__end_of_permanent_fixed_addresses ^
		 (__end_of_permanent_fixed_addresses + TOTAL_FIX_BTMAPS - 1)) &
				-PTRS_PER_PTE
			? __end_of_permanent_fixed_addresses + TOTAL_FIX_BTMAPS -
				  (__end_of_permanent_fixed_addresses & (TOTAL_FIX_BTMAPS - 1))
			: __end_of_permanent_fixed_addresses,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + TOTAL_FIX_BTMAPS - 1,
	FIX_TBOOT_BASE,
	__end_of_fixed_addresses
};

static_assert(VSYSCALL_PAGE == 511 && FIX_EARLYCON_MEM_BASE == 513 && FIX_APIC_BASE == 514);
static_assert(FIX_IO_APIC_BASE_0 == 515 && FIX_IO_APIC_BASE_END == 642 &&
	      FIX_PARAVIRT_BOOTMAP == 643);
static_assert(FIX_BTMAP_END == 0x400 && FIX_BTMAP_BEGIN == 0x5ff);
static_assert(FIX_TBOOT_BASE == 0x600 && __end_of_fixed_addresses == 1537);

#define FIXADDR_SIZE ((unsigned long)__end_of_permanent_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_START (FIXADDR_TOP - FIXADDR_SIZE)
#define FIXADDR_TOT_SIZE ((unsigned long)__end_of_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_TOT_START (FIXADDR_TOP - FIXADDR_TOT_SIZE)

#define __fix_to_virt(x) (FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))
#define __virt_to_fix(x) ((FIXADDR_TOP - ((x) & PAGE_MASK)) >> PAGE_SHIFT)

static inline unsigned long fix_to_virt(const unsigned int idx)
{
	return __fix_to_virt(idx);
}

static inline unsigned long virt_to_fix(const unsigned long vaddr)
{
	BUG_ON(vaddr >= FIXADDR_TOP || vaddr < FIXADDR_START);
	return __virt_to_fix(vaddr);
}

/* Protections of fixmap entries. */
#define FIXMAP_PAGE_NORMAL PAGE_KERNEL
#define FIXMAP_PAGE_RO PAGE_KERNEL_RO
/* Device memory: kernel data without the memory-encryption bit. */
#define FIXMAP_PAGE_IO __pgprot((__PAGE_KERNEL_BITS | _PAGE_NX) & __default_kernel_pte_mask)
#define FIXMAP_PAGE_NOCACHE PAGE_KERNEL_NOCACHE
#define FIXMAP_PAGE_CLEAR __pgprot(0)

extern "C" {
/* Number of fixmap entries set since boot. */
extern int fixmaps_set;

void __native_set_fixmap(enum fixed_addresses idx, pte_t pte);
void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags);
/* The boot-time form: writes the entry in the static table behind the window. */
void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
/* Whether an entry pointer lies in that static table. */
bool is_early_ioremap_ptep(pte_t *ptep);
/* Encrypted or shared for an early memory mapping of [phys_addr, + size). */
pgprot_t early_memremap_pgprot_adjust(resource_size_t phys_addr, unsigned long size,
				      pgprot_t prot);
}

/* No hypervisor replaces the native setter here. */
static inline void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	native_set_fixmap(idx, phys, flags);
}

#define set_fixmap(idx, phys) __set_fixmap(idx, phys, FIXMAP_PAGE_NORMAL)
#define set_fixmap_nocache(idx, phys) __set_fixmap(idx, phys, FIXMAP_PAGE_NOCACHE)
#define set_fixmap_io(idx, phys) __set_fixmap(idx, phys, FIXMAP_PAGE_IO)
#define clear_fixmap(idx) __set_fixmap(idx, 0, FIXMAP_PAGE_CLEAR)

/* After paging is set up the temporary windows go through the ordinary setter. */
#define __late_set_fixmap(idx, phys, flags) __set_fixmap(idx, phys, flags)
#define __late_clear_fixmap(idx) __set_fixmap(idx, 0, FIXMAP_PAGE_CLEAR)
