/*
 * The real-time class: SCHED_FIFO and SCHED_RR by fixed priority. Each
 * runqueue keeps one FIFO list per priority and a bitmap of the non-empty
 * ones; the most important queued task runs, equal priorities in queue
 * order, round-robin tasks a slice each.
 */
#include <kavro/jiffies.h>

#include "sched.h"

extern "C" {

unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sysctl_sched_rr_timeslice = 100;

/* The priority value that means "no real-time task queued". */
#define RT_PRIO_NONE (MAX_RT_PRIO - 1)

void init_rt_rq(struct rt_rq *rt_rq)
{
	struct rt_prio_array *array = &rt_rq->active;

	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(array->queue + i);
		__clear_bit(i, array->bitmap);
	}
	// The end marker of the bit search.
	__set_bit(MAX_RT_PRIO, array->bitmap);
	rt_rq->rt_nr_running = 0;
	rt_rq->rr_nr_running = 0;
	rt_rq->highest_prio.curr = RT_PRIO_NONE;
	rt_rq->highest_prio.next = RT_PRIO_NONE;
	rt_rq->overloaded = false;
	INIT_LIST_HEAD(&rt_rq->pushable_tasks.list);
	rt_rq->rt_queued = 0;
}

void init_sched_rt_class(void) {}

static inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
	return container_of(rt_se, struct task_struct, rt);
}

static void update_curr_rt(struct rq *rq)
{
	if (rq->curr->sched_class == &rt_sched_class)
		update_curr_common(rq);
}

// Takes the class's count out of the runqueue's while the queue changes.
static void dequeue_top_rt_rq(struct rt_rq *rt_rq, unsigned int count)
{
	struct rq *rq = rt_rq->rq;

	if (!rt_rq->rt_queued)
		return;
	sub_nr_running(rq, count);
	rt_rq->rt_queued = 0;
}

static void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
	struct rq *rq = rt_rq->rq;

	if (rt_rq->rt_queued)
		return;
	if (rt_rq->rt_nr_running) {
		add_nr_running(rq, rt_rq->rt_nr_running);
		rt_rq->rt_queued = 1;
	}
}

static bool move_entity(int flags)
{
	// An attribute change that keeps the queue position leaves the link.
	return (flags & (DEQUEUE_SAVE_STATE | DEQUEUE_REPOSITION)) != DEQUEUE_SAVE_STATE;
}

static void __dequeue_rt_entity(struct rt_rq *rt_rq, struct sched_rt_entity *rt_se, int flags)
{
	struct task_struct *p = rt_task_of(rt_se);
	struct rt_prio_array *array = &rt_rq->active;
	int prio = p->prio;

	if (move_entity(flags)) {
		WARN_ON_ONCE(!rt_se->on_list);
		list_del_init(&rt_se->run_list);
		if (list_empty(array->queue + prio))
			__clear_bit(prio, array->bitmap);
		rt_se->on_list = 0;
	}
	rt_se->on_rq = 0;
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running--;
	if (rt_rq->rt_nr_running) {
		if (prio == rt_rq->highest_prio.curr)
			rt_rq->highest_prio.curr = (int)find_first_bit(array->bitmap, MAX_RT_PRIO);
	} else {
		WARN_ON(prio < rt_rq->highest_prio.curr);
		rt_rq->highest_prio.curr = RT_PRIO_NONE;
	}
}

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_rt_entity *rt_se = &p->rt;
	struct rt_rq *rt_rq = &rq->rt;
	struct rt_prio_array *array = &rt_rq->active;
	int prio = p->prio;

	if (flags & ENQUEUE_WOKEN)
		rt_se->timeout = 0;

	dequeue_top_rt_rq(rt_rq, rt_rq->rt_nr_running);
	if (rt_se->on_rq)
		__dequeue_rt_entity(rt_rq, rt_se, flags);

	if (move_entity(flags)) {
		WARN_ON_ONCE(rt_se->on_list);
		if (flags & ENQUEUE_AT_HEAD)
			list_add(&rt_se->run_list, array->queue + prio);
		else
			list_add_tail(&rt_se->run_list, array->queue + prio);
		__set_bit(prio, array->bitmap);
		rt_se->on_list = 1;
	}
	rt_se->on_rq = 1;
	WARN_ON(!rt_prio(prio));
	rt_rq->rt_nr_running++;
	if (p->policy == SCHED_RR)
		rt_rq->rr_nr_running++;
	if (prio < rt_rq->highest_prio.curr)
		rt_rq->highest_prio.curr = prio;
	enqueue_top_rt_rq(rt_rq);
}

static bool dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct rt_rq *rt_rq = &rq->rt;

	update_curr_rt(rq);
	dequeue_top_rt_rq(rt_rq, rt_rq->rt_nr_running);
	if (p->rt.on_rq)
		__dequeue_rt_entity(rt_rq, &p->rt, flags);
	enqueue_top_rt_rq(rt_rq);
	return true;
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	struct list_head *queue = rq->rt.active.queue + p->prio;

	if (!rt_se->on_rq)
		return;
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(struct rq *rq)
{
	requeue_task_rt(rq, rq->curr, 0);
}

static void wakeup_preempt_rt(struct rq *rq, struct task_struct *p, int flags)
{
	if (p->prio < rq->curr->prio)
		resched_curr(rq);
}

static struct task_struct *pick_task_rt(struct rq *rq)
{
	struct rt_rq *rt_rq = &rq->rt;
	struct rt_prio_array *array = &rt_rq->active;

	if (rt_rq->rt_queued <= 0)
		return nullptr;
	unsigned long idx = find_first_bit(array->bitmap, MAX_RT_PRIO + 1);
	BUG_ON(idx >= MAX_RT_PRIO);
	struct list_head *queue = array->queue + idx;
	if (WARN_ONCE(list_empty(queue), "list_empty(queue)"))
		return nullptr;
	return rt_task_of(list_first_entry(queue, struct sched_rt_entity, run_list));
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p, struct task_struct *next)
{
	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
}

static void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first)
{
	p->se.exec_start = rq_clock_task(rq);
	if (!first)
		return;
	if (rq->curr->sched_class != &rt_sched_class)
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
}

static int balance_rt(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	return rq->rt.rt_queued > 0 || (rq->stop && task_on_rq_queued(rq->stop));
}

static int select_task_rq_rt(struct task_struct *p, int cpu, int flags)
{
	return cpu;
}

static void set_cpus_allowed_rt(struct task_struct *p, const struct cpumask *new_mask)
{
	cpumask_copy(&p->cpus_mask, new_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
	struct sched_rt_entity *rt_se = &p->rt;

	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	if (rt_se->watchdog_stamp != jiffies) {
		rt_se->timeout++;
		rt_se->watchdog_stamp = jiffies;
	}
	if (p->policy != SCHED_RR)
		return;
	if (--rt_se->time_slice)
		return;
	rt_se->time_slice = (unsigned int)sched_rr_timeslice;
	if (rt_se->run_list.prev != rt_se->run_list.next) {
		requeue_task_rt(rq, p, 0);
		resched_curr(rq);
	}
}

static void switched_from_rt(struct rq *rq, struct task_struct *p) {}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (task_current(rq, p)) {
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
		return;
	}
	if (task_on_rq_queued(p) && p->prio < rq->curr->prio)
		resched_curr(rq);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p)) {
		if (rq->rt.highest_prio.curr < p->prio)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

static unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
	return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

static void rq_online_rt(struct rq *rq) {}
static void rq_offline_rt(struct rq *rq) {}

DEFINE_SCHED_CLASS(rt) = {
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.yield_to_task = nullptr,
	.wakeup_preempt = wakeup_preempt_rt,
	.balance = balance_rt,
	.pick_task = pick_task_rt,
	.pick_next_task = nullptr,
	.put_prev_task = put_prev_task_rt,
	.set_next_task = set_next_task_rt,
	.select_task_rq = select_task_rq_rt,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_rt,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.find_lock_rq = nullptr,
	.task_tick = task_tick_rt,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switching_to = nullptr,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.reweight_task = nullptr,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.update_curr = update_curr_rt,
	.task_change_group = nullptr,
};

} // extern "C"
