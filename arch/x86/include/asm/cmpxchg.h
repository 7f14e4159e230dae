/* Two adjacent words compared and exchanged as one 16-byte unit. */
#pragma once

#include <kavro/types.h>
#include <asm/lock_prefix.h>

/*
 * Compares the 16-byte aligned pair at p with (old0, old1) and, if both
 * match, stores (new0, new1); returns whether it stored. Atomic against
 * every CPU.
 */
static inline bool arch_cmpxchg_double(unsigned long *p, unsigned long old0, unsigned long old1,
				       unsigned long new0, unsigned long new1)
{
	bool ok;
	__asm__ __volatile__(LOCK_PREFIX "cmpxchg16b %[ptr]"
			     : "=@ccz"(ok), [ptr] "+m"(*(unsigned __int128 *)p), "+a"(old0),
			       "+d"(old1)
			     : "b"(new0), "c"(new1)
			     : "memory");
	return ok;
}

/* Whether the processor has CMPXCHG16B (CPUID leaf 1, ECX bit 13). */
static inline bool system_has_cmpxchg128(void)
{
	unsigned int eax = 1, ebx, ecx = 0, edx;
	__asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	return ecx & (1u << 13);
}
