/* Processor primitives that generic code may use. */
#pragma once

static inline void cpu_relax(void)
{
	__asm__ __volatile__("pause" ::: "memory");
}

static inline void native_halt(void)
{
	__asm__ __volatile__("hlt" ::: "memory");
}
