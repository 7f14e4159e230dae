/* What is known about a CPU. */
#pragma once

#include <kavro/types.h>

struct cpuinfo_x86 {
	u8 x86;
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_stepping;
	u8 x86_phys_bits;
	u8 x86_virt_bits;
};

extern "C" {
extern struct cpuinfo_x86 boot_cpu_data;
void cr4_init_shadow(void);
/* Sets bits in this CPU's control register 4 through its shadow copy. */
void cr4_set_bits(unsigned long mask);
}

/*
 * The boot CPU's cache-line size as CLFLUSH reports it (CPUID leaf 1,
 * EBX bits 15:8, in 8-byte units); 64 when the processor leaves it out.
 */
static inline unsigned int cache_line_size(void)
{
	unsigned int eax = 1, ebx, ecx = 0, edx;
	__asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	unsigned int line = ((ebx >> 8) & 0xff) * 8;
	return line ? line : 64;
}
