/* Whole-page clear and copy. */
#pragma once

#include <asm/alternative.h>

extern "C" {
void clear_page_orig(void *page);
void clear_page_rep(void *page);
void clear_page_erms(void *page);
void copy_page(void *to, void *from);
}

/*
 * The call names the unrolled form; boot-time patching retargets it to
 * the string forms where the CPU runs those fast (the later entry wins).
 * The callees use only %rax, %rcx and %rdi.
 */
static inline void clear_page(void *page)
{
	asm volatile(ALTERNATIVE_2_SAME_LEN("call clear_page_orig",
					    "call clear_page_rep", X86_FEATURE_REP_GOOD,
					    "call clear_page_erms", X86_FEATURE_ERMS)
		     : "+D"(page)
		     :
		     : "cc", "memory", "rax", "rcx");
}
