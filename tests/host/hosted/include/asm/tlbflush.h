/*
 * Hosted layer: translation caches cannot be flushed from user space, so
 * the kernel's flushes are counted instead, for tests that expect one.
 */
#pragma once

#include <kavro/types.h>

extern "C" {
extern unsigned long hosted_tlb_flush_one, hosted_tlb_flush_all;
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
}

static inline void __flush_tlb_one_kernel(unsigned long addr)
{
	hosted_tlb_flush_one++;
}

static inline void __flush_tlb_all(void)
{
	hosted_tlb_flush_all++;
}
