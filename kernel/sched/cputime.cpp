/*
 * CPU-time accounting by tick sampling: every scheduler tick charges a
 * whole tick to what the CPU was doing at that instant, to the running
 * task and to the CPU's usage counters. Reports to user space scale the
 * sampled user/system split to the exact run time.
 *
 * No CPU measures time at each user/kernel transition here (that needs
 * CPUs running without a tick), so the sampled totals are the whole story
 * and nothing is pending outside them.
 */
#include <kavro/hardirq.h>
#include <kavro/kernel_stat.h>
#include <kavro/posix-timers.h>
#include <kavro/process.h>
#include <kavro/rculist.h>
#include <kavro/rcupdate.h>
#include <kavro/sched/cputime.h>
#include <kavro/sched/signal.h>

#include "sched.h"

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

extern "C" {

static inline void task_group_account_field(struct task_struct *p, int index, u64 tmp)
{
	this_cpu_ptr(&kernel_cpustat)->cpustat[index] += tmp;
}

void prev_cputime_init(struct prev_cputime *prev)
{
	prev->utime = prev->stime = 0;
	raw_spin_lock_init(&prev->lock);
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

void account_guest_time(struct task_struct *p, u64 cputime)
{
	u64 *cpustat = this_cpu_ptr(&kernel_cpustat)->cpustat;

	p->utime += cputime;
	account_group_user_time(p, cputime);
	p->gtime += cputime;
	if (task_nice(p) > 0) {
		task_group_account_field(p, CPUTIME_NICE, cputime);
		cpustat[CPUTIME_GUEST_NICE] += cputime;
	} else {
		task_group_account_field(p, CPUTIME_USER, cputime);
		cpustat[CPUTIME_GUEST] += cputime;
	}
}

void account_steal_time(u64 cputime)
{
	this_cpu_ptr(&kernel_cpustat)->cpustat[CPUTIME_STEAL] += cputime;
}

// Time the hypervisor gave to others; without a steal clock none is known.
static u64 steal_account_process_time(u64 maxtime)
{
	return 0;
}

void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime)
{
	enum cpu_usage_stat index;

	if ((p->flags & PF_VCPU) && (int)irq_count() == hardirq_offset) {
		account_guest_time(p, cputime);
		return;
	}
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
	u64 steal = steal_account_process_time(ULLONG_MAX);

	if (steal >= cputime)
		return;
	cputime -= steal;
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
	u64 cputime = (u64)ticks * TICK_NSEC;
	u64 steal = steal_account_process_time(ULLONG_MAX);

	if (steal >= cputime)
		return;
	account_idle_time(cputime - steal);
}

bool task_cputime(struct task_struct *t, u64 *utime, u64 *stime)
{
	*utime = READ_ONCE(t->utime);
	*stime = READ_ONCE(t->stime);
	return false;
}

u64 task_gtime(struct task_struct *t)
{
	return READ_ONCE(t->gtime);
}

u64 kcpustat_field(struct kernel_cpustat *kcpustat, enum cpu_usage_stat usage, int cpu)
{
	return READ_ONCE(kcpustat->cpustat[usage]);
}

void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu)
{
	const u64 *src = kcpustat_cpu(cpu).cpustat;

	for (int i = 0; i < NR_STATS; i++)
		dst->cpustat[i] = READ_ONCE(src[i]);
}

/*
 * The process's totals: dead threads' time kept in the process record
 * plus every live thread's. Only the caller's own run time is brought up
 * to date; other running threads count what they had at their last
 * update. A first pass runs lock-free under the sequence count; if an
 * exit moved time meanwhile, the second pass holds the writers off.
 */
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	struct task_struct *t;
	unsigned long flags = 0;
	bool locked = false;

	if (same_thread_group(current, tsk))
		(void)task_sched_runtime(current);

	rcu_read_lock();
	for (;;) {
		unsigned int seq = 0;

		if (locked)
			flags = _raw_spin_lock_irqsave(&sig->stats_lock.lock);
		else
			seq = read_seqbegin(&sig->stats_lock);
		times->utime = sig->utime;
		times->stime = sig->stime;
		times->sum_exec_runtime = sig->sum_sched_runtime;
		list_for_each_entry_rcu(t, &sig->thread_head, thread_node) {
			u64 utime, stime;

			task_cputime(t, &utime, &stime);
			times->utime += utime;
			times->stime += stime;
			times->sum_exec_runtime += READ_ONCE(t->se.sum_exec_runtime);
		}
		if (locked) {
			raw_spin_unlock_irqrestore(&sig->stats_lock.lock, flags);
			break;
		}
		if (!read_seqretry(&sig->stats_lock, seq))
			break;
		locked = true;
	}
	rcu_read_unlock();
}

void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st)
{
	unsigned long flags = _raw_spin_lock_irqsave(&prev->lock);
	u64 utime, stime;

	if (cputime_scale(curr->sum_exec_runtime, curr->stime, curr->utime, prev->utime, prev->stime, &utime,
			  &stime)) {
		prev->utime = utime;
		prev->stime = stime;
	}
	*ut = prev->utime;
	*st = prev->stime;
	raw_spin_unlock_irqrestore(&prev->lock, flags);
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime = {};

	cputime.sum_exec_runtime = READ_ONCE(p->se.sum_exec_runtime);
	if (task_cputime(p, &cputime.utime, &cputime.stime))
		cputime.sum_exec_runtime = task_sched_runtime(p);
	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
	struct task_cputime cputime;

	thread_group_cputime(p, &cputime);
	cputime_adjust(&cputime, &p->signal->prev_cputime, ut, st);
}

} // extern "C"
