/* The CPU's random-number instructions, RDRAND and RDSEED. */
#pragma once

#include <kavro/types.h>
#include <asm/cpufeature.h>

#define RDRAND_RETRY_LOOPS 10

static inline bool rdrand_long(unsigned long *v)
{
	bool ok;
	unsigned int retry = RDRAND_RETRY_LOOPS;
	do {
		asm volatile("rdrand %[out]" : "=@ccc"(ok), [out] "=r"(*v));
		if (ok)
			return true;
	} while (--retry);
	return false;
}

static inline bool rdseed_long(unsigned long *v)
{
	bool ok;
	asm volatile("rdseed %[out]" : "=@ccc"(ok), [out] "=r"(*v));
	return ok;
}

static inline size_t arch_get_random_longs(unsigned long *v, size_t max_longs)
{
	return max_longs && boot_cpu_has(X86_FEATURE_RDRAND) && rdrand_long(v) ? 1 : 0;
}

static inline size_t arch_get_random_seed_longs(unsigned long *v, size_t max_longs)
{
	return max_longs && boot_cpu_has(X86_FEATURE_RDSEED) && rdseed_long(v) ? 1 : 0;
}
