/*
 * The deadline class's place in the class order. No task can ask for the
 * deadline policy yet (the scheduling-attribute calls do not exist), so
 * its queue stays empty and it never offers a task.
 */
#include "sched.h"

extern "C" {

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
