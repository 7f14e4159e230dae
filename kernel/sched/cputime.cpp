/*
 * CPU-time accounting by tick sampling: every scheduler tick charges a
 * whole tick to what the CPU was doing at that instant, to the running
 * task and to the CPU's usage counters.
 */
#include <kavro/hardirq.h>
#include <kavro/kernel_stat.h>
#include <kavro/posix-timers.h>

#include "sched.h"

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

extern "C" {

static inline void task_group_account_field(struct task_struct *p, int index, u64 tmp)
{
	this_cpu_ptr(&kernel_cpustat)->cpustat[index] += tmp;
}

void account_user_time(struct task_struct *p, u64 cputime)
{
	p->utime += cputime;
	account_group_user_time(p, cputime);
	task_group_account_field(p, task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, cputime);
}

void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index)
{
	p->stime += cputime;
	account_group_system_time(p, cputime);
	task_group_account_field(p, index, cputime);
}

void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime)
{
	enum cpu_usage_stat index;

	if ((preempt_count() & HARDIRQ_MASK) != hardirq_offset)
		index = CPUTIME_IRQ;
	else if (preempt_count() & SOFTIRQ_OFFSET)
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;
	account_system_index_time(p, cputime, index);
}

void account_idle_time(u64 cputime)
{
	u64 *cpustat = this_cpu_ptr(&kernel_cpustat)->cpustat;
	struct rq *rq = this_rq();

	if (atomic_read(&rq->nr_iowait) > 0)
		cpustat[CPUTIME_IOWAIT] += cputime;
	else
		cpustat[CPUTIME_IDLE] += cputime;
}

void account_process_tick(struct task_struct *p, int user_tick)
{
	u64 cputime = TICK_NSEC;

	if (user_tick)
		account_user_time(p, cputime);
	else if (p != this_rq()->idle || (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK)) != HARDIRQ_OFFSET)
		account_system_time(p, HARDIRQ_OFFSET, cputime);
	else
		account_idle_time(cputime);
}

// A task's exact run time, with the slice it is running now.
u64 task_sched_runtime(struct task_struct *p)
{
	TaskRqLockGuard g(p);
	struct rq *rq = g.rq();

	if (task_current(rq, p) && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		p->sched_class->update_curr(rq);
	}
	return p->se.sum_exec_runtime;
}

void account_idle_ticks(unsigned long ticks)
{
	account_idle_time((u64)ticks * TICK_NSEC);
}

} // extern "C"
