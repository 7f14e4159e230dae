// In-kernel tests of the workqueue engine: items queued on per-CPU,
// unbound, ordered and BH queues run once each; flushes wait for what was
// queued before them; cancelling takes an item back and waits for a
// running instance; disabled items cannot be queued; delayed items wait
// for their timer unless flushed; a blocking item lets the pool start
// another; a memory-reclaim queue keeps its rescuer.
#include <kavro/atomic.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/completion.h>
#include <kavro/delay.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>

#include "workqueue_internal.h"

namespace {

struct counted_work {
	struct work_struct work;
	atomic_t runs;
	int order;
};

atomic_t order_seq;

void count_fn(struct work_struct *work)
{
	struct counted_work *cw = container_of(work, struct counted_work, work);

	cw->order = atomic_inc_return(&order_seq);
	atomic_inc(&cw->runs);
}

void init_counted(struct counted_work *cw)
{
	INIT_WORK(&cw->work, count_fn);
	atomic_set(&cw->runs, 0);
	cw->order = 0;
}

// An item that blocks until the case lets it go.
struct gated_work {
	struct work_struct work;
	struct completion started;
	struct completion release;
	atomic_t runs;
};

void gated_fn(struct work_struct *work)
{
	struct gated_work *gw = container_of(work, struct gated_work, work);

	atomic_inc(&gw->runs);
	complete(&gw->started);
	wait_for_completion(&gw->release);
}

void init_gated(struct gated_work *gw)
{
	INIT_WORK(&gw->work, gated_fn);
	init_completion(&gw->started);
	init_completion(&gw->release);
	atomic_set(&gw->runs, 0);
}

// A gated item running on one CPU's pool of wq, then cw queued behind it
// there; returns that CPU (the caller may have moved since).
int queue_behind_gated(struct workqueue_struct *wq, struct gated_work *gw, struct counted_work *cw)
{
	int cpu = raw_smp_processor_id();

	init_gated(gw);
	init_counted(cw);
	queue_work_on(cpu, wq, &gw->work);
	wait_for_completion(&gw->started);
	queue_work_on(cpu, wq, &cw->work);
	return cpu;
}

} // namespace

KTEST(workqueue, queued_item_runs_once_and_flush_waits)
{
	struct counted_work cw;

	init_counted(&cw);
	KEXPECT_TRUE(queue_work(system_wq, &cw.work));
	// Already pending: the second queueing is refused.
	KEXPECT_FALSE(queue_work(system_wq, &cw.work));
	flush_work(&cw.work);
	KEXPECT_EQ(atomic_read(&cw.runs), 1);
	KEXPECT_FALSE(work_pending(&cw.work));
	// Idle: nothing to wait for.
	KEXPECT_FALSE(flush_work(&cw.work));
}

KTEST(workqueue, every_system_queue_runs_work)
{
	struct workqueue_struct *queues[] = {
		system_wq,
		system_highpri_wq,
		system_long_wq,
		system_unbound_wq,
		system_freezable_wq,
		system_power_efficient_wq,
		system_freezable_power_efficient_wq,
		system_bh_wq,
		system_bh_highpri_wq,
	};
	struct counted_work cw[ARRAY_SIZE(queues)];

	for (size_t i = 0; i < ARRAY_SIZE(queues); i++) {
		init_counted(&cw[i]);
		KASSERT_TRUE(queue_work(queues[i], &cw[i].work));
	}
	for (size_t i = 0; i < ARRAY_SIZE(queues); i++) {
		flush_work(&cw[i].work);
		KEXPECT_EQ(atomic_read(&cw[i].runs), 1, "queue %zu", i);
	}
}

KTEST(workqueue, flush_workqueue_waits_for_everything_queued_before)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_flush", WQ_UNBOUND, 4);
	struct counted_work cw[40];

	KASSERT_TRUE(wq);
	for (auto &c : cw) {
		init_counted(&c);
		queue_work(wq, &c.work);
	}
	flush_workqueue(wq);
	for (auto &c : cw)
		KEXPECT_EQ(atomic_read(&c.runs), 1);
	// An empty queue flushes at once, several times over the colours.
	for (int i = 0; i < 20; i++)
		flush_workqueue(wq);
	destroy_workqueue(wq);
}

KTEST(workqueue, ordered_queue_runs_in_queueing_order)
{
	struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_ordered", 0);
	struct counted_work cw[16];

	KASSERT_TRUE(wq);
	for (auto &c : cw) {
		init_counted(&c);
		queue_work(wq, &c.work);
	}
	flush_workqueue(wq);
	for (size_t i = 1; i < ARRAY_SIZE(cw); i++)
		KEXPECT_LT(cw[i - 1].order, cw[i].order, "item %zu", i);
	destroy_workqueue(wq);
}

KTEST(workqueue, max_active_one_keeps_items_inactive_until_a_slot_frees)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_max1", 0, 1);
	struct gated_work gw;
	struct counted_work cw;

	KASSERT_TRUE(wq);
	int cpu = queue_behind_gated(wq, &gw, &cw);

	KEXPECT_TRUE(workqueue_congested(cpu, wq));
	KEXPECT_EQ(atomic_read(&cw.runs), 0);
	complete(&gw.release);
	flush_workqueue(wq);
	KEXPECT_EQ(atomic_read(&cw.runs), 1);
	KEXPECT_FALSE(workqueue_congested(cpu, wq));
	destroy_workqueue(wq);
}

// The blocked item holds its worker; concurrency management wakes
// another, so the second item of the same pool still runs.
KTEST(workqueue, blocked_item_does_not_hold_up_the_pool)
{
	struct gated_work gw;
	struct counted_work cw;

	queue_behind_gated(system_wq, &gw, &cw);
	flush_work(&cw.work);
	KEXPECT_EQ(atomic_read(&cw.runs), 1);
	KEXPECT_EQ(work_busy(&gw.work), WORK_BUSY_RUNNING);
	complete(&gw.release);
	flush_work(&gw.work);
	KEXPECT_EQ(work_busy(&gw.work), 0U);
}

KTEST(workqueue, cancel_takes_back_a_pending_item_and_waits_for_a_running_one)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_cancel", 0, 1);
	struct gated_work gw;
	struct counted_work cw;

	KASSERT_TRUE(wq);
	// Held back by max_active 1: still pending, then cancelled.
	queue_behind_gated(wq, &gw, &cw);
	KEXPECT_TRUE(cancel_work(&cw.work));
	KEXPECT_FALSE(work_pending(&cw.work));
	KEXPECT_FALSE(cancel_work(&cw.work));
	complete(&gw.release);
	KEXPECT_FALSE(cancel_work_sync(&gw.work));
	KEXPECT_EQ(work_busy(&gw.work), 0U);
	flush_workqueue(wq);
	KEXPECT_EQ(atomic_read(&cw.runs), 0);
	KEXPECT_EQ(atomic_read(&gw.runs), 1);
	destroy_workqueue(wq);
}

namespace {

struct requeue_work {
	struct work_struct work;
	atomic_t runs;
};

void requeue_fn(struct work_struct *work)
{
	struct requeue_work *rw = container_of(work, struct requeue_work, work);

	atomic_inc(&rw->runs);
	queue_work(system_unbound_wq, work);
}

} // namespace

KTEST(workqueue, cancel_sync_stops_a_self_requeueing_item)
{
	struct requeue_work rw;

	INIT_WORK(&rw.work, requeue_fn);
	atomic_set(&rw.runs, 0);
	queue_work(system_unbound_wq, &rw.work);
	while (atomic_read(&rw.runs) < 5)
		schedule_timeout_uninterruptible(1);
	cancel_work_sync(&rw.work);
	int runs = atomic_read(&rw.runs);

	KEXPECT_FALSE(work_pending(&rw.work));
	schedule_timeout_uninterruptible(2);
	KEXPECT_EQ(atomic_read(&rw.runs), runs);
	// Cancelling leaves the item enabled: it can be queued again.
	rw.work.func = [](struct work_struct *) {};
	KEXPECT_TRUE(queue_work(system_wq, &rw.work));
	flush_work(&rw.work);
}

KTEST(workqueue, disabled_item_is_not_queued_until_enabled_as_often)
{
	struct counted_work cw;

	init_counted(&cw);
	KEXPECT_FALSE(disable_work(&cw.work));
	KEXPECT_FALSE(disable_work(&cw.work));
	KEXPECT_FALSE(queue_work(system_wq, &cw.work));
	KEXPECT_FALSE(work_pending(&cw.work));
	KEXPECT_FALSE(enable_work(&cw.work));
	KEXPECT_FALSE(queue_work(system_wq, &cw.work));
	KEXPECT_TRUE(enable_work(&cw.work));
	KEXPECT_TRUE(queue_work(system_wq, &cw.work));
	flush_work(&cw.work);
	KEXPECT_EQ(atomic_read(&cw.runs), 1);
}

namespace {

struct counted_dwork {
	struct delayed_work dwork;
	atomic_t runs;
	unsigned long ran_at;
};

void count_dwork_fn(struct work_struct *work)
{
	struct counted_dwork *cd = container_of(to_delayed_work(work), struct counted_dwork, dwork);

	cd->ran_at = jiffies;
	atomic_inc(&cd->runs);
}

} // namespace

KTEST(workqueue, delayed_item_waits_for_its_timer)
{
	struct counted_dwork cd;
	unsigned long start = jiffies;

	INIT_DELAYED_WORK(&cd.dwork, count_dwork_fn);
	atomic_set(&cd.runs, 0);
	KEXPECT_TRUE(queue_delayed_work(system_wq, &cd.dwork, 5));
	KEXPECT_TRUE(timer_pending(&cd.dwork.timer));
	while (!atomic_read(&cd.runs) && time_before(jiffies, start + HZ))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(atomic_read(&cd.runs), 1);
	KEXPECT_GE((long)(cd.ran_at - start), 5L);

	// A zero delay queues at once, without the timer.
	KEXPECT_TRUE(queue_delayed_work(system_wq, &cd.dwork, 0));
	KEXPECT_FALSE(timer_pending(&cd.dwork.timer));
	flush_delayed_work(&cd.dwork);
	KEXPECT_EQ(atomic_read(&cd.runs), 2);
}

KTEST(workqueue, delayed_item_is_cancelled_flushed_or_moved)
{
	struct counted_dwork cd;

	INIT_DELAYED_WORK(&cd.dwork, count_dwork_fn);
	atomic_set(&cd.runs, 0);
	queue_delayed_work(system_wq, &cd.dwork, 10 * HZ);
	KEXPECT_TRUE(cancel_delayed_work_sync(&cd.dwork));
	KEXPECT_FALSE(timer_pending(&cd.dwork.timer));
	KEXPECT_EQ(atomic_read(&cd.runs), 0);

	// Flushing an armed item runs it now.
	queue_delayed_work(system_wq, &cd.dwork, 10 * HZ);
	flush_delayed_work(&cd.dwork);
	KEXPECT_EQ(atomic_read(&cd.runs), 1);

	// Modifying an idle item arms it; a pending one gets the new delay.
	KEXPECT_FALSE(mod_delayed_work(system_wq, &cd.dwork, 10 * HZ));
	KEXPECT_TRUE(mod_delayed_work(system_wq, &cd.dwork, 0));
	flush_delayed_work(&cd.dwork);
	KEXPECT_EQ(atomic_read(&cd.runs), 2);

	// A disabled item stays idle.
	disable_delayed_work_sync(&cd.dwork);
	KEXPECT_FALSE(mod_delayed_work(system_wq, &cd.dwork, 1));
	KEXPECT_FALSE(delayed_work_pending(&cd.dwork));
	enable_delayed_work(&cd.dwork);
}

namespace {

long return_cpu_plus(void *arg)
{
	return smp_processor_id() + (long)arg;
}

atomic_t each_cpu_runs;
void count_each_cpu(struct work_struct *)
{
	atomic_inc(&each_cpu_runs);
}

} // namespace

KTEST(workqueue, work_on_cpu_and_each_cpu)
{
	unsigned int cpu;

	for_each_online_cpu(cpu)
		KEXPECT_EQ(work_on_cpu((int)cpu, return_cpu_plus, (void *)-100L), (long)cpu - 100);
	cpu = cpumask_first_zero(cpu_online_mask);
	KEXPECT_EQ(work_on_cpu_safe((int)cpu, return_cpu_plus, nullptr), (long)-ENODEV);
	atomic_set(&each_cpu_runs, 0);
	KEXPECT_EQ(schedule_on_each_cpu(count_each_cpu), 0);
	KEXPECT_EQ(atomic_read(&each_cpu_runs), (int)num_online_cpus());
}

namespace {

struct desc_work {
	struct work_struct work;
	char comm[64];
	bool rescuer;
	struct work_struct *self;
};

void describe_fn(struct work_struct *work)
{
	struct desc_work *dw = container_of(work, struct desc_work, work);

	set_worker_desc("ktest-%d", 7);
	wq_worker_comm(dw->comm, sizeof(dw->comm), current);
	dw->rescuer = current_is_workqueue_rescuer();
	dw->self = current_work();
}

} // namespace

KTEST(workqueue, worker_names_and_descriptions)
{
	struct desc_work dw = {};

	int cpu = raw_smp_processor_id();
	char want[32];

	INIT_WORK(&dw.work, describe_fn);
	schedule_work_on(cpu, &dw.work);
	flush_work(&dw.work);
	snprintf(want, sizeof(want), "kworker/%d:", cpu);
	KEXPECT_EQ(strncmp(dw.comm, want, strlen(want)), 0, "%s", dw.comm);
	KEXPECT_TRUE(strstr(dw.comm, "+ktest-7") != nullptr, "%s", dw.comm);
	KEXPECT_FALSE(dw.rescuer);
	KEXPECT_TRUE(dw.self == &dw.work);
	KEXPECT_TRUE(current_work() == nullptr);
}

KTEST(workqueue, reclaim_queue_has_a_rescuer_and_runs_work)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_reclaim", WQ_MEM_RECLAIM, 0);

	struct counted_work cw;

	KASSERT_TRUE(wq);
	KEXPECT_TRUE(wq->rescuer != nullptr);
	init_counted(&cw);
	queue_work(wq, &cw.work);
	flush_workqueue(wq);
	KEXPECT_EQ(atomic_read(&cw.runs), 1);
	destroy_workqueue(wq);
}

KTEST(workqueue, creation_limits)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_limits", 0, 0);

	KASSERT_TRUE(wq);
	KEXPECT_EQ(wq->max_active, (int)WQ_DFL_ACTIVE);
	KEXPECT_EQ(wq->min_active, (int)WQ_DFL_MIN_ACTIVE);
	workqueue_set_max_active(wq, 1000);
	KEXPECT_EQ(wq->saved_max_active, (int)WQ_MAX_ACTIVE);
	workqueue_set_max_active(wq, 0);
	KEXPECT_EQ(wq->saved_max_active, 1);
	destroy_workqueue(wq);

	wq = alloc_workqueue("ktest_a_name_of_forty_characters_long_xx", 0, 0);
	KASSERT_TRUE(wq);
	KEXPECT_EQ(strlen(wq->name), (size_t)WQ_NAME_LEN - 1);
	destroy_workqueue(wq);
}

namespace {

struct rcu_counted {
	struct rcu_work rwork;
	atomic_t runs;
};

void rcu_count_fn(struct work_struct *work)
{
	struct rcu_counted *rc = container_of(to_rcu_work(work), struct rcu_counted, rwork);

	atomic_inc(&rc->runs);
}

} // namespace

KTEST(workqueue, rcu_work_runs_after_a_grace_period)
{
	struct rcu_counted rc;

	INIT_RCU_WORK(&rc.rwork, rcu_count_fn);
	atomic_set(&rc.runs, 0);
	KEXPECT_TRUE(queue_rcu_work(system_wq, &rc.rwork));
	KEXPECT_FALSE(queue_rcu_work(system_wq, &rc.rwork));
	KEXPECT_TRUE(flush_rcu_work(&rc.rwork));
	KEXPECT_EQ(atomic_read(&rc.runs), 1);
	KEXPECT_TRUE(queue_rcu_work(system_wq, &rc.rwork));
	flush_rcu_work(&rc.rwork);
	KEXPECT_EQ(atomic_read(&rc.runs), 2);
}
