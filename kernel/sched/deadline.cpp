/*
 * The deadline class's place in the class order. No task can ask for the
 * deadline policy yet (the scheduling-attribute calls do not exist), so
 * its queue stays empty and it never offers a task.
 */
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/spinlock.h>
#include <kavro/time64.h>

#include "sched.h"

extern "C" {

/* ---- Bandwidth under the global real-time limit ---- */

// Each pass over all root domains counts up; a domain already stamped with
// the current count was handled through another of its CPUs.
static u64 dl_generation;

static u64 global_rt_period(void)
{
	return (u64)sysctl_sched_rt_period * NSEC_PER_USEC;
}

static u64 global_rt_runtime(void)
{
	if (sysctl_sched_rt_runtime < 0)
		return RUNTIME_INF;
	return (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
}

// Root domains are replaced on a rebuild and freed after a grace period:
// their pointers are read with preemption off.
static bool dl_bw_visited(int cpu, u64 gen)
{
	struct root_domain *rd = cpu_rq(cpu)->rd;

	if (rd->visit_gen == gen)
		return true;
	rd->visit_gen = gen;
	return false;
}

// Active CPUs in the span of the CPU's root domain.
int dl_bw_cpus(int cpu)
{
	const struct cpumask *span = cpu_rq(cpu)->rd->span;
	int cpus = 0;
	unsigned int i;

	for_each_cpu_and(i, span, cpu_active_mask)
		cpus++;
	return cpus;
}

void init_dl_bw(struct dl_bw *dl_b)
{
	raw_spin_lock_init(&dl_b->lock);
	dl_b->bw = dl_limit_bw(global_rt_period(), global_rt_runtime());
	dl_b->total_bw = 0;
}

void init_dl_rq_bw_ratio(struct dl_rq *dl_rq)
{
	u64 period = global_rt_period(), runtime = global_rt_runtime();

	dl_rq->bw_ratio = dl_limit_ratio(period, runtime);
	dl_rq->max_bw = runtime == RUNTIME_INF ? BW_UNIT : to_ratio(period, runtime);
	dl_rq->extra_bw = dl_rq->max_bw;
}

void init_dl_rq(struct dl_rq *dl_rq)
{
	dl_rq->dl_nr_running = 0;
	dl_rq->running_bw = 0;
	dl_rq->this_bw = 0;
	init_dl_rq_bw_ratio(dl_rq);
}

// May the global limit become the one now in the sysctl variables? Not if
// some root domain has admitted more than it would allow on its CPUs.
int sched_dl_global_validate(void)
{
	u64 runtime = global_rt_runtime();
	u64 new_bw = runtime == RUNTIME_INF ? BW_UNIT : to_ratio(global_rt_period(), runtime);
	u64 gen = ++dl_generation;
	unsigned int cpu;
	int ret = 0;

	cpus_read_lock();
	for_each_online_cpu(cpu) {
		preempt_disable();
		if (dl_bw_visited((int)cpu, gen)) {
			preempt_enable();
			continue;
		}
		struct dl_bw *dl_b = &cpu_rq(cpu)->rd->dl_bw;
		unsigned long flags;

		raw_spin_lock_irqsave(&dl_b->lock, flags);
		if (new_bw * (u64)dl_bw_cpus((int)cpu) < dl_b->total_bw)
			ret = -EBUSY;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		preempt_enable();
		if (ret)
			break;
	}
	cpus_read_unlock();
	return ret;
}

// Applies the limit now in the sysctl variables to every runqueue and root
// domain.
void sched_dl_do_global(void)
{
	u64 runtime = global_rt_runtime();
	u64 new_bw = dl_limit_bw(global_rt_period(), runtime);
	u64 gen = ++dl_generation;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		init_dl_rq_bw_ratio(&cpu_rq(cpu)->dl);

	for_each_possible_cpu(cpu) {
		preempt_disable();
		if (!dl_bw_visited((int)cpu, gen)) {
			struct dl_bw *dl_b = &cpu_rq(cpu)->rd->dl_bw;
			unsigned long flags;

			raw_spin_lock_irqsave(&dl_b->lock, flags);
			dl_b->bw = new_bw;
			raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		}
		preempt_enable();
	}
}

/* ---- The class ---- */

static void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	WARN_ONCE(1, "deadline task queued without the deadline class");
}

static bool dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	return true;
}

static void yield_task_dl(struct rq *rq) {}
static void wakeup_preempt_dl(struct rq *rq, struct task_struct *p, int flags) {}

static int balance_dl(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	return rq->dl.dl_nr_running > 0 || (rq->stop && task_on_rq_queued(rq->stop));
}

static struct task_struct *pick_task_dl(struct rq *rq)
{
	return nullptr;
}

static void put_prev_task_dl(struct rq *rq, struct task_struct *p, struct task_struct *next) {}
static void set_next_task_dl(struct rq *rq, struct task_struct *p, bool first) {}

static int select_task_rq_dl(struct task_struct *p, int cpu, int flags)
{
	return cpu;
}

static void task_tick_dl(struct rq *rq, struct task_struct *p, int queued) {}
static void switched_to_dl(struct rq *rq, struct task_struct *p) {}
static void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio) {}
static void update_curr_dl(struct rq *rq) {}

DEFINE_SCHED_CLASS(dl) = {
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_dl,
	.balance = balance_dl,
	.pick_task = pick_task_dl,
	.pick_next_task = nullptr,
	.put_prev_task = put_prev_task_dl,
	.set_next_task = set_next_task_dl,
	.select_task_rq = select_task_rq_dl,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.find_lock_rq = nullptr,
	.task_tick = task_tick_dl,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switching_to = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_dl,
	.reweight_task = nullptr,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_dl,
	.task_change_group = nullptr,
};

} // extern "C"
