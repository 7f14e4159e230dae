/* Hosted layer: processor primitives. */
#pragma once

static inline void cpu_relax(void)
{
	__asm__ __volatile__("pause" ::: "memory");
}

extern "C" void hosted_halt(void);

static inline void native_halt(void)
{
	hosted_halt();
}
