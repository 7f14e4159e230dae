/*
 * The stop class: one task per CPU, the stopper thread, above every other
 * class. It keeps no queue: rq->stop and the stopper's queue state are
 * all of it.
 */
#include "sched.h"

extern "C" {

static bool sched_stop_runnable(struct rq *rq)
{
	return rq->stop && task_on_rq_queued(rq->stop);
}

static void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	add_nr_running(rq, 1);
}

static bool dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	sub_nr_running(rq, 1);
	return true;
}

static void yield_task_stop(struct rq *rq)
{
	BUG();
}

static void wakeup_preempt_stop(struct rq *rq, struct task_struct *p, int flags) {}

static int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	return sched_stop_runnable(rq);
}

static struct task_struct *pick_task_stop(struct rq *rq)
{
	return sched_stop_runnable(rq) ? rq->stop : nullptr;
}

static void put_prev_task_stop(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	update_curr_common(rq);
}

static void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool first)
{
	stop->se.exec_start = rq_clock_task(rq);
}

static int select_task_rq_stop(struct task_struct *p, int cpu, int flags)
{
	return task_cpu(p);
}

static void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued) {}

static void switched_to_stop(struct rq *rq, struct task_struct *p)
{
	BUG();
}

static void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio)
{
	BUG();
}

static void update_curr_stop(struct rq *rq) {}

DEFINE_SCHED_CLASS(stop) = {
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_stop,
	.balance = balance_stop,
	.pick_task = pick_task_stop,
	.pick_next_task = nullptr,
	.put_prev_task = put_prev_task_stop,
	.set_next_task = set_next_task_stop,
	.select_task_rq = select_task_rq_stop,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.find_lock_rq = nullptr,
	.task_tick = task_tick_stop,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switching_to = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_stop,
	.reweight_task = nullptr,
	.prio_changed = prio_changed_stop,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_stop,
	.task_change_group = nullptr,
};

// Makes `stop` this CPU's stopper: FIFO at the top real-time priority,
// then moved into the stop class directly.
void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *old_stop = rq->stop;

	if (stop) {
		stop->policy = SCHED_FIFO;
		stop->rt_priority = MAX_RT_PRIO - 1;
		stop->normal_prio = stop->prio = 0;
		stop->sched_class = &stop_sched_class;
	}
	rq->stop = stop;
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}

} // extern "C"
