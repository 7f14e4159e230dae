/* Hosted layer: CPUID answers from the table a test loads. */
#pragma once

#include <kavro/types.h>

extern "C" void hosted_cpuid(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);

static inline void cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	hosted_cpuid(op, count, eax, ebx, ecx, edx);
}
static inline void cpuid(u32 op, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid_count(op, 0, eax, ebx, ecx, edx);
}
static inline u32 cpuid_eax(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return a;
}
static inline u32 cpuid_ebx(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return b;
}
static inline u32 cpuid_ecx(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return c;
}
static inline u32 cpuid_edx(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return d;
}
