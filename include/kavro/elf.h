/* ELF as the kernel's loaders see it. */
#pragma once

#include <uapi/kavro/elf.h>

#define ELF_EXEC_PAGESIZE 4096

extern "C" {
/* The boot CPU's first capability word (CPUID leaf 1, EDX), for AT_HWCAP. */
unsigned long elf_hwcap(void);
}
