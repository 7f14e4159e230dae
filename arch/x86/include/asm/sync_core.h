/*
 * Serialising the instruction stream of this CPU after its code changed:
 * SERIALIZE where the CPU has it, otherwise an interrupt return to the next
 * instruction, which serialises on every x86 processor.
 */
#pragma once

#include <asm/cpufeature.h>

static inline void iret_to_self(void)
{
	unsigned long tmp;

	asm volatile("mov %%ss, %k0\n\t"
		     "pushq %q0\n\t"
		     "pushq %%rsp\n\t"
		     "addq $8, (%%rsp)\n\t"
		     "pushfq\n\t"
		     "mov %%cs, %k0\n\t"
		     "pushq %q0\n\t"
		     "leaq 1f(%%rip), %q0\n\t"
		     "pushq %q0\n\t"
		     "iretq\n"
		     "1:"
		     : "=&r"(tmp)
		     :
		     : "cc", "memory");
}

static inline void sync_core(void)
{
	if (boot_cpu_has(X86_FEATURE_SERIALIZE)) {
		asm volatile(".byte 0x0f, 0x01, 0xe8" ::: "memory");
		return;
	}
	iret_to_self();
}
