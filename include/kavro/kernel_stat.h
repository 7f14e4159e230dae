/* Per-CPU time accounting and the scheduler's system-wide counters. */
#pragma once

#include <kavro/percpu-defs.h>
#include <kavro/types.h>

enum cpu_usage_stat {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};

/* Nanoseconds per category. */
struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, cpu)

static inline const u64 *kcpustat_cpu_stats(int cpu) { return kcpustat_cpu(cpu).cpustat; }

extern "C" {
extern unsigned long total_forks;
extern int nr_threads;
unsigned long long nr_context_switches(void);
unsigned int nr_running(void);
unsigned int nr_iowait(void);
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
/* The most recently allocated process id of the initial namespace. */
int last_pid_allocated(void);
}
