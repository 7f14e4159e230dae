// Cache write-back on one or all CPUs, the TSC trace clock and the
// page-fault trace switch.

#include <kavro/cpumask.h>
#include <kavro/smp.h>
#include <kavro/types.h>

typedef void (*smp_call_func_t)(void *info);
extern "C" int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);

extern "C" {

int __wbinvd(void *dummy)
{
	asm volatile("wbinvd" : : : "memory");
	return 0;
}

static void wbinvd_fn(void *dummy)
{
	__wbinvd(dummy);
}

int wbinvd_on_cpu(int cpu)
{
	return smp_call_function_single(cpu, wbinvd_fn, nullptr, 1);
}

int wbinvd_on_all_cpus(void)
{
	unsigned int cpu;

	for_each_online_cpu(cpu)
		smp_call_function_single(cpu, wbinvd_fn, nullptr, 1);
	return 0;
}

// The ordered TSC read, offered to tracing as the "x86-tsc" clock.
u64 trace_clock_x86_tsc(void)
{
	unsigned int lo, hi;
	asm volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi) : : "memory");
	return ((u64)hi << 32) | lo;
}

// How many page-fault trace events are enabled; the fault handler emits
// them only while it is not zero.
int trace_pagefault_key;

int trace_pagefault_reg(void)
{
	__atomic_add_fetch(&trace_pagefault_key, 1, __ATOMIC_RELAXED);
	return 0;
}

void trace_pagefault_unreg(void)
{
	__atomic_sub_fetch(&trace_pagefault_key, 1, __ATOMIC_RELAXED);
}

} // extern "C"
