// getcpu in the vDSO: the kernel keeps (node << 12) | cpu in the limit of
// the per-CPU GDT entry 15 and in the TSC auxiliary register; RDPID reads
// the latter in one instruction where the CPU has it (patched at boot).

#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <asm/segment.h>

#include "vdso_user.h"

extern "C" {

int __vdso_getcpu(unsigned int *cpu, unsigned int *node, void *unused)
{
	unsigned long p;

	asm volatile(ALTERNATIVE_SAME_LEN("movl $" __stringify(__CPUNODE_SEG) ", %%eax; lsl %%eax, %%eax",
					  "rdpid %%rax; nop; nop; nop; nop", X86_FEATURE_RDPID)
		     : "=a"(p));
	if (cpu)
		*cpu = (unsigned int)(p & 0xfff);
	if (node)
		*node = (unsigned int)(p >> 12);
	return 0;
}

int getcpu(unsigned int *, unsigned int *, void *) __attribute__((weak, alias("__vdso_getcpu")));

} // extern "C"
