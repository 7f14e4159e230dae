/* Per-CPU time accounting and the scheduler's system-wide counters. */
#pragma once

#include <kavro/percpu-defs.h>
#include <kavro/types.h>

struct task_struct;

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

/* Charging CPU time: per tick, or exactly where the time is known. */
void account_user_time(struct task_struct *p, u64 cputime);
void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime);
void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index);
void account_idle_time(u64 cputime);
void account_process_tick(struct task_struct *p, int user_tick);
void account_idle_ticks(unsigned long ticks);
}
