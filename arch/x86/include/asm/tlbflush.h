/* Flushing the translation caches for kernel mappings. */
#pragma once

#include <kavro/types.h>

static inline void __flush_tlb_one_kernel(unsigned long addr)
{
	__asm__ __volatile__("invlpg (%0)" ::"r"(addr) : "memory");
}

/* Toggling the global-page enable bit drops global translations as well. */
static inline void __flush_tlb_all(void)
{
	unsigned long cr4;
	__asm__ __volatile__("mov %%cr4, %0" : "=r"(cr4));
	if (cr4 & (1UL << 7)) {
		__asm__ __volatile__("mov %0, %%cr4" ::"r"(cr4 ^ (1UL << 7)) : "memory");
		__asm__ __volatile__("mov %0, %%cr4" ::"r"(cr4) : "memory");
	} else {
		unsigned long cr3;
		__asm__ __volatile__("mov %%cr3, %0" : "=r"(cr3));
		__asm__ __volatile__("mov %0, %%cr3" ::"r"(cr3) : "memory");
	}
}

extern "C" {
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
}

/* A flush of every user translation of an address space. */
#define TLB_FLUSH_ALL (~0UL)

extern "C" {
void initialize_tlbstate_and_flush(void);
unsigned long __get_current_cr3_fast(void);
bool nmi_uaccess_okay(void);
extern unsigned long tlb_single_page_flush_ceiling;
}
