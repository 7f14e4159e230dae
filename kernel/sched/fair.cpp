/*
 * The fair class: ordinary tasks share each CPU in proportion to their
 * weights, picked by the earliest eligible virtual deadline (eevdf.cpp).
 * This file holds the class operations: enqueue and dequeue, run-time
 * accounting of the current entity, the pick and the current-entity
 * switch, wakeup preemption, the tick, load tracking updates and the
 * class hooks. Every entity is a task on its CPU's root queue.
 */
#include <kavro/jiffies.h>
#include <kavro/posix-timers.h>

#include "sched.h"
#include "eevdf.h"
#include "pelt.h"

#define UPDATE_GROUP_LOAD 0x1
#define SKIP_LOAD_AGING 0x2
#define ATTACH_LOAD 0x4
#define DETACH_LOAD 0x8

extern "C" {


void sched_init_granularity(void)
{
	update_sysctl_for_cpus(num_online_cpus());
}

/* ---- Load tracking of the queue ---- */

static inline u64 cfs_rq_clock_pelt(struct cfs_rq *cfs_rq)
{
	return rq_clock_pelt(rq_of(cfs_rq));
}

static void enqueue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += scale_load_down(se->load.weight) * se->avg.load_sum;
}

#define sub_positive(ptr, val)                                                 \
	do {                                                                   \
		__typeof__(*(ptr)) __v = (val);                                \
		*(ptr) = *(ptr) > __v ? *(ptr) - __v : 0;                      \
	} while (0)

static void dequeue_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
	sub_positive(&cfs_rq->avg.load_sum, scale_load_down(se->load.weight) * se->avg.load_sum);
	u64 floor = (u64)cfs_rq->avg.load_avg * PELT_MIN_DIVIDER;
	if (cfs_rq->avg.load_sum < floor)
		cfs_rq->avg.load_sum = floor;
}

static void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u32 divider = get_pelt_divider(&cfs_rq->avg);

	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	se->avg.period_contrib = cfs_rq->avg.period_contrib;
	se->avg.util_sum = (u32)(se->avg.util_avg * divider);
	se->avg.runnable_sum = se->avg.runnable_avg * divider;
	se->avg.load_sum = (u64)se->avg.load_avg * divider;
	unsigned long w = scale_load_down(se->load.weight);
	if (w < se->avg.load_sum)
		se->avg.load_sum /= w;
	else
		se->avg.load_sum = 1;
	enqueue_load_avg(cfs_rq, se);
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;
	cfs_rq->avg.runnable_avg += se->avg.runnable_avg;
	cfs_rq->avg.runnable_sum += se->avg.runnable_sum;
}

static void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	dequeue_load_avg(cfs_rq, se);
	sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
	sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
	if (cfs_rq->avg.util_sum < cfs_rq->avg.util_avg * PELT_MIN_DIVIDER)
		cfs_rq->avg.util_sum = (u32)(cfs_rq->avg.util_avg * PELT_MIN_DIVIDER);
	sub_positive(&cfs_rq->avg.runnable_avg, se->avg.runnable_avg);
	sub_positive(&cfs_rq->avg.runnable_sum, se->avg.runnable_sum);
	if (cfs_rq->avg.runnable_sum < (u64)cfs_rq->avg.runnable_avg * PELT_MIN_DIVIDER)
		cfs_rq->avg.runnable_sum = (u64)cfs_rq->avg.runnable_avg * PELT_MIN_DIVIDER;
}

static int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq)
{
	int decayed = 0;

	if (cfs_rq->removed.nr) {
		unsigned long removed_load, removed_util, removed_runnable;
		u32 divider = get_pelt_divider(&cfs_rq->avg);

		raw_spin_lock(&cfs_rq->removed.lock);
		removed_load = cfs_rq->removed.load_avg;
		removed_util = cfs_rq->removed.util_avg;
		removed_runnable = cfs_rq->removed.runnable_avg;
		cfs_rq->removed.load_avg = cfs_rq->removed.util_avg = cfs_rq->removed.runnable_avg = 0;
		cfs_rq->removed.nr = 0;
		raw_spin_unlock(&cfs_rq->removed.lock);

		struct sched_avg *sa = &cfs_rq->avg;
		sub_positive(&sa->load_avg, removed_load);
		sub_positive(&sa->load_sum, (u64)removed_load * divider);
		if (sa->load_sum < (u64)sa->load_avg * PELT_MIN_DIVIDER)
			sa->load_sum = (u64)sa->load_avg * PELT_MIN_DIVIDER;
		sub_positive(&sa->util_avg, removed_util);
		sub_positive(&sa->util_sum, (u32)(removed_util * divider));
		if (sa->util_sum < sa->util_avg * PELT_MIN_DIVIDER)
			sa->util_sum = (u32)(sa->util_avg * PELT_MIN_DIVIDER);
		sub_positive(&sa->runnable_avg, removed_runnable);
		sub_positive(&sa->runnable_sum, (u64)removed_runnable * divider);
		if (sa->runnable_sum < (u64)sa->runnable_avg * PELT_MIN_DIVIDER)
			sa->runnable_sum = (u64)sa->runnable_avg * PELT_MIN_DIVIDER;
		decayed = 1;
	}
	decayed |= __update_load_avg_cfs_rq(now, cfs_rq);
	return decayed;
}

static void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 now = cfs_rq_clock_pelt(cfs_rq);

	if (se->avg.last_update_time && !(flags & SKIP_LOAD_AGING))
		__update_load_avg_se(now, cfs_rq, se);
	update_cfs_rq_load_avg(now, cfs_rq);
	if (!se->avg.last_update_time && (flags & ATTACH_LOAD))
		attach_entity_load_avg(cfs_rq, se);
	else if (flags & DETACH_LOAD)
		detach_entity_load_avg(cfs_rq, se);
}

// The task leaves its queue without that queue's lock (migration, exit):
// its averages are taken off at the owner's next update.
static void remove_entity_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	unsigned long flags;

	if (!cfs_rq)
		return;
	__update_load_avg_blocked_se(cfs_rq->avg.last_update_time, se);
	flags = _raw_spin_lock_irqsave(&cfs_rq->removed.lock);
	++cfs_rq->removed.nr;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.runnable_avg += se->avg.runnable_avg;
	raw_spin_unlock_irqrestore(&cfs_rq->removed.lock, flags);
}

void init_entity_runnable_average(struct sched_entity *se)
{
	struct sched_avg *sa = &se->avg;

	memset(sa, 0, sizeof(*sa));
	// A new task starts heavy, so it is not mistaken for a light one
	// until its history builds up.
	if (entity_is_task(se))
		sa->load_avg = scale_load_down(se->load.weight);
}

// A new task's utilization starts as its share of the queue's spare
// capacity.
void post_init_entity_util_avg(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = &task_rq(p)->cfs;
	struct sched_avg *sa = &se->avg;
	long cap = (long)(SCHED_CAPACITY_SCALE - cfs_rq->avg.util_avg) / 2;

	if (p->sched_class != &fair_sched_class) {
		se->avg.last_update_time = cfs_rq_clock_pelt(cfs_rq);
		return;
	}
	if (cap > 0) {
		if (cfs_rq->avg.util_avg != 0) {
			sa->util_avg = cfs_rq->avg.util_avg * scale_load_down(se->load.weight);
			sa->util_avg /= (cfs_rq->avg.load_avg + 1);
			if ((long)sa->util_avg > cap)
				sa->util_avg = (unsigned long)cap;
		} else {
			sa->util_avg = (unsigned long)cap;
		}
	}
	sa->runnable_avg = sa->util_avg;
}

/* ---- Run-time accounting ---- */

static s64 update_curr_se(struct rq *rq, struct sched_entity *curr)
{
	u64 now = rq_clock_task(rq);
	s64 delta_exec = (s64)(now - curr->exec_start);

	if (unlikely(delta_exec <= 0))
		return delta_exec;
	curr->exec_start = now;
	curr->sum_exec_runtime += (u64)delta_exec;
	if (entity_is_task(curr))
		account_group_exec_runtime(task_of(curr), (u64)delta_exec);
	return delta_exec;
}

s64 update_curr_common(struct rq *rq)
{
	return update_curr_se(rq, &rq->curr->se);
}

static void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->next == se)
		cfs_rq->next = nullptr;
}

static void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct rq *rq = rq_of(cfs_rq);
	bool resched;

	if (unlikely(!curr))
		return;
	s64 delta_exec = update_curr_se(rq, curr);
	if (unlikely(delta_exec <= 0))
		return;

	curr->vruntime += calc_delta_fair((u64)delta_exec, curr);
	resched = update_deadline(cfs_rq, curr);
	update_min_vruntime(cfs_rq);

	if (cfs_rq->nr_running == 1)
		return;
	if (resched || (sched_feat.preempt_short && (u64)curr->vlag != curr->deadline &&
			!entity_eligible(cfs_rq, curr))) {
		resched_curr(rq);
		clear_buddies(cfs_rq, curr);
	}
}

static void update_curr_fair(struct rq *rq)
{
	update_curr(cfs_rq_of(&rq->curr->se));
}

/* ---- Enqueue and dequeue ---- */

static void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->load.weight += se->load.weight;
	cfs_rq->load.inv_weight = 0;
	if (entity_is_task(se))
		list_add(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
	cfs_rq->nr_running++;
}

static void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->load.weight -= se->load.weight;
	cfs_rq->load.inv_weight = 0;
	if (entity_is_task(se))
		list_del_init(&se->group_node);
	cfs_rq->nr_running--;
}

static void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	bool curr = cfs_rq->curr == se;

	// The current entity is placed before its accounting is brought up
	// to date so that V is not skewed by its own stale position.
	if (curr)
		place_entity(cfs_rq, se, flags);
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, UPDATE_GROUP_LOAD | ATTACH_LOAD);
	if (!curr)
		place_entity(cfs_rq, se, flags);
	account_entity_enqueue(cfs_rq, se);
	if (!curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
	enqueue_load_avg(cfs_rq, se);
}

static bool dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	update_curr(cfs_rq);
	clear_buddies(cfs_rq, se);
	update_entity_lag(cfs_rq, se);
	// A move that is not a sleep keeps its deadline relative to vruntime.
	if (sched_feat.place_rel_deadline && !(flags & DEQUEUE_SLEEP)) {
		se->deadline -= se->vruntime;
		se->rel_deadline = 1;
	}
	update_load_avg(cfs_rq, se, UPDATE_GROUP_LOAD);
	dequeue_load_avg(cfs_rq, se);
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);
	update_min_vruntime(cfs_rq);
	return true;
}

/* ---- The slice-end timer ---- */

// Times the end of p's slice between ticks; only worth it while another
// fair task waits for the CPU.
static void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	WARN_ONCE(task_rq(p) != rq, "task_rq(p) != rq");
	if (rq->cfs.h_nr_queued <= 1)
		return;
	s64 delta = (s64)(se->slice - (se->sum_exec_runtime - se->prev_sum_exec_runtime));
	if (delta < 0) {
		if (task_current(rq, p))
			resched_curr(rq);
		return;
	}
	hrtick_start(rq, (u64)delta);
}

// The queue changed under the running task: its slice end moves.
static void hrtick_update(struct rq *rq)
{
	struct task_struct *curr = rq->curr;

	if (!sched_feat.hrtick || !hrtick_enabled(rq) || curr->sched_class != &fair_sched_class)
		return;
	hrtick_start_fair(rq, curr);
}

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = &rq->cfs;

	se->cfs_rq = cfs_rq;
	if (flags & ENQUEUE_DELAYED_TASK) {
		se->sched_delayed = 0;
		return;
	}
	if (se->on_rq)
		return;
	enqueue_entity(cfs_rq, se, flags);
	cfs_rq->h_nr_queued++;
	cfs_rq->h_nr_runnable++;
	if (task_has_idle_policy(p))
		cfs_rq->idle_h_nr_running++;
	add_nr_running(rq, 1);
	hrtick_update(rq);
}

static bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	if (!se->on_rq)
		return true;
	dequeue_entity(cfs_rq, se, flags);
	cfs_rq->h_nr_queued--;
	cfs_rq->h_nr_runnable--;
	if (task_has_idle_policy(p))
		cfs_rq->idle_h_nr_running--;
	sub_nr_running(rq, 1);
	hrtick_update(rq);
	return true;
}

/* ---- The current entity ---- */

static void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	clear_buddies(cfs_rq, se);
	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, UPDATE_GROUP_LOAD);
		set_protect_slice(se);
	}
	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	WARN_ONCE(cfs_rq->curr, "cfs_rq->curr");
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq) {
		update_curr(cfs_rq);
		__enqueue_entity(cfs_rq, prev);
		update_load_avg(cfs_rq, prev, 0);
	}
	WARN_ONCE(cfs_rq->curr != prev, "cfs_rq->curr != prev");
	cfs_rq->curr = nullptr;
}

static struct task_struct *pick_task_fair(struct rq *rq)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se;

	if (!cfs_rq->nr_running)
		return nullptr;
	if (cfs_rq->curr && cfs_rq->curr->on_rq)
		update_curr(cfs_rq);
	if (cfs_rq->next && entity_eligible(cfs_rq, cfs_rq->next))
		se = cfs_rq->next;
	else
		se = pick_eevdf(cfs_rq);
	if (!se)
		return nullptr;
	return task_of(se);
}

static void __set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	if (!first)
		return;
	WARN_ONCE(p->se.sched_delayed, "se->sched_delayed");
	if (sched_feat.hrtick && hrtick_enabled(rq))
		hrtick_start_fair(rq, p);
}

static void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct sched_entity *se = &p->se;

	set_next_entity(cfs_rq_of(se), se);
	if (task_on_rq_queued(p))
		list_move(&se->group_node, &rq->cfs_tasks);
	__set_next_task_fair(rq, p, first);
}

static void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	put_prev_entity(cfs_rq_of(&prev->se), &prev->se);
}

#define RETRY_TASK ((struct task_struct *)-1UL)

static struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	struct task_struct *p = pick_task_fair(rq);

	if (!p) {
		// The CPU goes idle: load tracking time stops while it is.
		rq->clock_pelt = rq->clock_task;
		rq->clock_idle = rq->clock;
		smp_wmb();
		rq->clock_pelt_idle = rq->clock_pelt - rq->lost_idle_time;
		return nullptr;
	}
	if (prev->sched_class != &fair_sched_class) {
		put_prev_set_next_task(rq, prev, p);
		return p;
	}
	prev->dl_server = nullptr;
	p->dl_server = rq->dl_server;
	rq->dl_server = nullptr;
	if (prev != p) {
		put_prev_entity(cfs_rq_of(&prev->se), &prev->se);
		set_next_entity(cfs_rq_of(&p->se), &p->se);
		if (task_on_rq_queued(p))
			list_move(&p->se.group_node, &rq->cfs_tasks);
		__set_next_task_fair(rq, p, true);
	}
	return p;
}

static struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	return pick_next_task_fair(rq, prev, nullptr);
}

// Before the pick: a CPU about to go idle first tries to pull a task.
static int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	if (rq->nr_running)
		return 1;
	rq_unpin_lock(rq, rf);
	int pulled = sched_balance_newidle(rq);
	rq_repin_lock(rq, rf);
	return pulled != 0;
}

/* ---- Wakeup preemption, yield ---- */

static void set_next_buddy(struct sched_entity *se)
{
	if (WARN_ONCE(!se->on_rq, "!se->on_rq"))
		return;
	if (entity_is_task(se) && task_has_idle_policy(task_of(se)))
		return;
	cfs_rq_of(se)->next = se;
}

static bool se_is_idle(struct sched_entity *se)
{
	return entity_is_task(se) && task_has_idle_policy(task_of(se));
}

static void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags)
{
	struct task_struct *curr = rq->curr;
	struct sched_entity *se = &curr->se, *pse = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	if (unlikely(se == pse))
		return;
	if (sched_feat.next_buddy && !(wake_flags & WAKE_FORK) && !pse->sched_delayed)
		set_next_buddy(pse);
	if (test_bit(TIF_NEED_RESCHED, &curr->thread_info.flags))
		return;
	if (!sched_feat.wakeup_preemption)
		return;

	bool cse_is_idle = se_is_idle(se);
	bool pse_is_idle = se_is_idle(pse);
	if (cse_is_idle && !pse_is_idle) {
		cancel_protect_slice(se);
		goto preempt;
	}
	if (cse_is_idle != pse_is_idle)
		return;
	if (p->policy != SCHED_NORMAL)
		return;

	cfs_rq = cfs_rq_of(se);
	update_curr(cfs_rq);
	if (sched_feat.preempt_short && pse->slice < se->slice && entity_eligible(cfs_rq, pse) &&
	    ((s64)(pse->deadline - se->deadline) < 0 || !entity_eligible(cfs_rq, se)))
		cancel_protect_slice(se);
	if (pick_eevdf(cfs_rq) == pse)
		goto preempt;
	return;
preempt:
	resched_curr(rq);
}

static void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	struct sched_entity *se = &curr->se;

	if (unlikely(rq->nr_running == 1))
		return;
	clear_buddies(cfs_rq, se);
	update_rq_clock(rq);
	update_curr(cfs_rq);
	rq_clock_skip_update(rq);
	se->deadline += calc_delta_fair(se->slice, se);
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	if (!se->on_rq)
		return false;
	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

/* ---- Placement on wakeup ---- */

static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags)
{
	int this_cpu = smp_processor_id();

	if (cpumask_test_cpu(prev_cpu, p->cpus_ptr) && cpu_active(prev_cpu) && available_idle_cpu(prev_cpu))
		return prev_cpu;
	if ((wake_flags & WAKE_SYNC) && cpumask_test_cpu(this_cpu, p->cpus_ptr) && cpu_active(this_cpu))
		return this_cpu;
	unsigned int cpu;
	for_each_cpu_and(cpu, p->cpus_ptr, cpu_active_mask) {
		if (available_idle_cpu((int)cpu))
			return (int)cpu;
	}
	return prev_cpu;
}

static void migrate_task_rq_fair(struct task_struct *p, int new_cpu)
{
	struct sched_entity *se = &p->se;

	if (!task_on_rq_migrating(p)) {
		remove_entity_load_avg(se);
		// Re-attached at the next enqueue on the new CPU.
		se->avg.last_update_time = 0;
	}
	se->exec_start = 0;
}

static void set_cpus_allowed_fair(struct task_struct *p, struct affinity_context *ctx)
{
	set_cpus_allowed_common(p, ctx);
	p->max_allowed_capacity = SCHED_CAPACITY_SCALE;
}

static void rq_online_fair(struct rq *rq)
{
	update_sysctl_for_cpus(num_online_cpus());
}

static void rq_offline_fair(struct rq *rq)
{
	update_sysctl_for_cpus(num_online_cpus());
}

/* ---- Tick and hooks ---- */

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, UPDATE_GROUP_LOAD);
	if (queued)
		resched_curr(rq);
}

static void task_fork_fair(struct task_struct *p)
{
	p->max_allowed_capacity = SCHED_CAPACITY_SCALE;
}

static void task_dead_fair(struct task_struct *p)
{
	remove_entity_load_avg(&p->se);
}

static void switched_from_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	if (!se->avg.last_update_time)
		return;
	struct cfs_rq *cfs_rq = &rq->cfs;
	update_load_avg(cfs_rq, se, 0);
	detach_entity_load_avg(cfs_rq, se);
}

static void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;

	WARN_ONCE(p->se.sched_delayed, "p->se.sched_delayed");
	se->cfs_rq = &rq->cfs;
	update_load_avg(&rq->cfs, se, 0);
	attach_entity_load_avg(&rq->cfs, se);
	p->max_allowed_capacity = SCHED_CAPACITY_SCALE;
	if (task_on_rq_queued(p)) {
		if (task_current(rq, p))
			resched_curr(rq);
		else
			wakeup_preempt(rq, p, 0);
	}
}

static void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
	bool curr = cfs_rq->curr == se;
	u64 avruntime = 0;

	if (se->on_rq) {
		update_curr(cfs_rq);
		avruntime = avg_vruntime(cfs_rq);
		if (!curr)
			__dequeue_entity(cfs_rq, se);
		cfs_rq->load.weight -= se->load.weight;
		cfs_rq->load.inv_weight = 0;
	}
	dequeue_load_avg(cfs_rq, se);

	unsigned long old_weight = se->load.weight;
	if (se->on_rq) {
		if (avruntime != se->vruntime) {
			update_entity_lag(cfs_rq, se);
			s64 vlag = div64_s64(se->vlag * (s64)old_weight, (s64)weight);
			se->vruntime = avruntime - (u64)vlag;
		}
		s64 vslice = (s64)(se->deadline - avruntime);
		vslice = div64_s64(vslice * (s64)old_weight, (s64)weight);
		se->deadline = avruntime + (u64)vslice;
	} else {
		se->vlag = div64_s64(se->vlag * (s64)old_weight, (s64)weight);
	}

	se->load.weight = weight;
	se->load.inv_weight = 0;
	u32 divider = get_pelt_divider(&se->avg);
	se->avg.load_avg = (unsigned long)(scale_load_down(weight) * se->avg.load_sum / divider);
	enqueue_load_avg(cfs_rq, se);

	if (se->on_rq) {
		cfs_rq->load.weight += se->load.weight;
		cfs_rq->load.inv_weight = 0;
		if (!curr)
			__enqueue_entity(cfs_rq, se);
		update_min_vruntime(cfs_rq);
	}
}

static void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);

	if (!cfs_rq) {
		se->load = *lw;
		return;
	}
	reweight_entity(cfs_rq, se, lw->weight);
	se->load.inv_weight = lw->inv_weight;
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->cfs.nr_running == 1)
		return;
	if (task_current(rq, p)) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		wakeup_preempt(rq, p, 0);
	}
}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	struct sched_entity *se = &task->se;

	if (!se->load.weight)
		return 0;
	return (unsigned int)(se->slice / (u64)TICK_NSEC);
}

static void task_change_group_fair(struct task_struct *p) {}

DEFINE_SCHED_CLASS(fair) = {
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.wakeup_preempt = check_preempt_wakeup_fair,
	.balance = balance_fair,
	.pick_task = pick_task_fair,
	.pick_next_task = __pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.set_next_task = set_next_task_fair,
	.select_task_rq = select_task_rq_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_fair,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.find_lock_rq = nullptr,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.task_dead = task_dead_fair,
	.switching_to = nullptr,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.reweight_task = reweight_task_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
	.task_change_group = task_change_group_fair,
};

} // extern "C"
