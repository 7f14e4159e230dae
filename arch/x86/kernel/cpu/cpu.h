/* Shared by the CPU identification files. */
#pragma once

#include <asm/cpuinfo.h>

extern "C" {
/* The vendor record in use, and the vendor records in lookup order. */
extern const struct cpu_dev *this_cpu;
extern const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
void init_cpu_devs(void);
}
