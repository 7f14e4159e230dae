/* Where the running CPU keeps its preemption count. */
#pragma once

#include <asm/percpu.h>

/* Each CPU's own count, in its per-CPU area. */
extern "C" int __preempt_count;

static inline int *preempt_count_ptr(void)
{
	return arch_raw_cpu_ptr(&__preempt_count);
}
