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
