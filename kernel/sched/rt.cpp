/*
 * The real-time class: SCHED_FIFO and SCHED_RR by fixed priority. Each
 * runqueue keeps one FIFO list per priority and a bitmap of the non-empty
 * ones; the most important queued task runs, equal priorities in queue
 * order, round-robin tasks a slice each.
 */
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/mutex.h>
#include <kavro/process.h>
#include <kavro/rcupdate.h>
#include <kavro/sysctl.h>
#include <kavro/topology.h>

#include "eevdf.h"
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
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->rt_queued = 0;
}

// Scratch mask of each CPU for target searches; absent, no search.
static DEFINE_PER_CPU(cpumask_var_t, local_cpu_mask);
static DEFINE_PER_CPU(struct balance_callback, rt_push_head);
static DEFINE_PER_CPU(struct balance_callback, rt_pull_head);

void init_sched_rt_class(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		(void)zalloc_cpumask_var_node(&per_cpu(local_cpu_mask, cpu), GFP_KERNEL, cpu_to_node((int)cpu));
}

/* ---- Overload bookkeeping ---- */

static inline int rt_overloaded(struct rq *rq)
{
	return atomic_read(&rq->rd->rto_count);
}

static void rt_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, rq->rd->rto_mask);
	// A puller that sees the count must also see the bit.
	smp_wmb();
	atomic_inc(&rq->rd->rto_count);
}

static void rt_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->rto_count);
	cpumask_clear_cpu((unsigned int)rq->cpu, rq->rd->rto_mask);
}

static inline bool has_pushable_tasks(struct rq *rq)
{
	return !plist_head_empty(&rq->rt.pushable_tasks);
}

static void push_rt_tasks(struct rq *rq);
static void pull_rt_task(struct rq *this_rq);

static void rt_queue_push_tasks(struct rq *rq)
{
	if (!has_pushable_tasks(rq))
		return;
	queue_balance_callback(rq, &per_cpu(rt_push_head, rq->cpu), push_rt_tasks);
}

static void rt_queue_pull_task(struct rq *rq)
{
	queue_balance_callback(rq, &per_cpu(rt_pull_head, rq->cpu), pull_rt_task);
}

static void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
	if (!rq->rt.overloaded) {
		rt_set_overload(rq);
		rq->rt.overloaded = true;
	}
}

static void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (has_pushable_tasks(rq)) {
		p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);
		rq->rt.highest_prio.next = p->prio;
		return;
	}
	rq->rt.highest_prio.next = RT_PRIO_NONE;
	if (rq->rt.overloaded) {
		rt_clear_overload(rq);
		rq->rt.overloaded = false;
	}
}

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
	int prev_prio = rt_rq->highest_prio.curr;
	if (rt_rq->rt_nr_running) {
		if (prio == rt_rq->highest_prio.curr)
			rt_rq->highest_prio.curr = (int)find_first_bit(array->bitmap, MAX_RT_PRIO);
	} else {
		WARN_ON(prio < rt_rq->highest_prio.curr);
		rt_rq->highest_prio.curr = RT_PRIO_NONE;
	}
	if (rt_rq->highest_prio.curr != prev_prio && rt_rq->rq->online)
		cpupri_set(&rt_rq->rq->rd->cpupri, rt_rq->rq->cpu, rt_rq->highest_prio.curr);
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
	if (prio < rt_rq->highest_prio.curr) {
		rt_rq->highest_prio.curr = prio;
		if (rq->online)
			cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
	}
	enqueue_top_rt_rq(rt_rq);
	if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static bool dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	struct rt_rq *rt_rq = &rq->rt;

	update_curr_rt(rq);
	dequeue_top_rt_rq(rt_rq, rt_rq->rt_nr_running);
	if (p->rt.on_rq)
		__dequeue_rt_entity(rt_rq, &p->rt, flags);
	enqueue_top_rt_rq(rt_rq);
	dequeue_pushable_task(rq, p);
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

// p woke with the running task's priority: if only the running task can
// go elsewhere, p runs here and the running task is pushed away.
static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
	if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr))
		return;
	requeue_task_rt(rq, p, 1);
	resched_curr(rq);
}

static void wakeup_preempt_rt(struct rq *rq, struct task_struct *p, int flags)
{
	if (p->prio < rq->curr->prio) {
		resched_curr(rq);
		return;
	}
	if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_prio(rq, p);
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
	// Still queued, it waits here and may be pushed elsewhere.
	if (p->rt.on_rq && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static void set_next_task_rt(struct rq *rq, struct task_struct *p, bool first)
{
	p->se.exec_start = rq_clock_task(rq);
	// The running task is never pushable.
	dequeue_pushable_task(rq, p);
	if (!first)
		return;
	if (rq->curr->sched_class != &rt_sched_class)
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
	rt_queue_push_tasks(rq);
}

/* ---- Placement, push and pull ---- */

static struct task_struct *pick_next_pushable_task(struct rq *rq)
{
	if (!has_pushable_tasks(rq))
		return nullptr;
	struct task_struct *p = plist_first_entry(&rq->rt.pushable_tasks, struct task_struct, pushable_tasks);

	BUG_ON(rq->cpu != task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!rt_task(p));
	return p;
}

static int find_lowest_rq(struct task_struct *task)
{
	struct cpumask *lowest_mask = this_cpu_read(local_cpu_mask);
	int this_cpu = smp_processor_id();
	int cpu = task_cpu(task);
	struct sched_domain *sd;

	if (!lowest_mask || task->nr_cpus_allowed == 1)
		return -1;
	// Every CPU here has full capacity: no fitness test.
	if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask))
		return -1;
	// Where it last ran, its cache is warm.
	if (cpumask_test_cpu((unsigned int)cpu, lowest_mask))
		return cpu;
	if (!cpumask_test_cpu((unsigned int)this_cpu, lowest_mask))
		this_cpu = -1;
	{
		RcuReadGuard rcu;

		for_each_domain(cpu, sd) {
			if (!(sd->flags & SD_WAKE_AFFINE))
				continue;
			if (this_cpu != -1 && cpumask_test_cpu((unsigned int)this_cpu, sched_domain_span(sd)))
				return this_cpu;
			unsigned int best = cpumask_any_and_distribute(lowest_mask, sched_domain_span(sd));
			if (best < nr_cpu_ids)
				return (int)best;
		}
	}
	if (this_cpu != -1)
		return this_cpu;
	cpu = (int)cpumask_any_distribute(lowest_mask);
	return cpu < (int)nr_cpu_ids ? cpu : -1;
}

#define RT_MAX_TRIES 3

// With rq locked: the runqueue of a CPU running less important work than
// task, locked too, or none.
static struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
	struct rq *lowest_rq = nullptr;

	for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
		int cpu = find_lowest_rq(task);

		if (cpu == -1 || cpu == rq->cpu)
			return nullptr;
		lowest_rq = cpu_rq(cpu);
		if (lowest_rq->rt.highest_prio.curr <= task->prio)
			return nullptr;
		double_lock_balance(rq, lowest_rq);
		// Our lock was dropped: everything decided above may be stale.
		if (unlikely(task_rq(task) != rq || !cpumask_test_cpu((unsigned int)lowest_rq->cpu, &task->cpus_mask) ||
			     task_on_cpu(rq, task) || !rt_task(task) || task->migration_disabled ||
			     !task_on_rq_queued(task))) {
			double_unlock_balance(rq, lowest_rq);
			return nullptr;
		}
		if (lowest_rq->rt.highest_prio.curr > task->prio)
			return lowest_rq;
		// It received more important work meanwhile: look again.
		double_unlock_balance(rq, lowest_rq);
	}
	return nullptr;
}

static void move_queued_task_locked(struct rq *src_rq, struct rq *dst_rq, struct task_struct *p)
{
	deactivate_task(src_rq, p, 0);
	set_task_cpu(p, (unsigned int)dst_rq->cpu);
	activate_task(dst_rq, p, 0);
}

// Queues a stopper push of src's running task (taken by get_push_task),
// dropping our lock meanwhile.
static void queue_push_cpu_stop(struct rq *locked, struct rq *src, struct task_struct *push_task)
{
	preempt_disable();
	raw_spin_rq_unlock(locked);
	stop_one_cpu_nowait((unsigned int)src->cpu, push_cpu_stop, push_task, &src->push_work);
	preempt_enable();
	raw_spin_rq_lock(locked);
}

// Moves the most important waiting task to a CPU running less important
// work; 1 when one moved.
static int push_rt_task(struct rq *rq, bool pull)
{
	struct task_struct *next_task;
	struct rq *lowest_rq;
	int ret = 0;

	if (!rq->rt.overloaded)
		return 0;
	next_task = pick_next_pushable_task(rq);
	if (!next_task)
		return 0;
retry:
	// It is about to run here.
	if (unlikely(next_task->prio < rq->curr->prio)) {
		resched_curr(rq);
		return 0;
	}
	if (next_task->migration_disabled) {
		// It cannot leave, but the running task may.
		if (!pull || rq->push_busy)
			return 0;
		if (rq->curr->sched_class != &rt_sched_class)
			return 0;
		int cpu = find_lowest_rq(rq->curr);
		if (cpu == -1 || cpu == rq->cpu)
			return 0;
		struct task_struct *push_task = get_push_task(rq);
		if (push_task)
			queue_push_cpu_stop(rq, rq, push_task);
		return 0;
	}
	if (WARN_ON(next_task == rq->curr))
		return 0;

	// find_lock_lowest_rq may drop our lock.
	get_task_struct(next_task);
	lowest_rq = find_lock_lowest_rq(next_task, rq);
	if (!lowest_rq) {
		struct task_struct *task = pick_next_pushable_task(rq);

		// Still the first and nowhere to go, or nothing left.
		if (task == next_task || !task)
			goto out;
		put_task_struct(next_task);
		next_task = task;
		goto retry;
	}
	move_queued_task_locked(rq, lowest_rq, next_task);
	resched_curr(lowest_rq);
	ret = 1;
	double_unlock_balance(rq, lowest_rq);
out:
	put_task_struct(next_task);
	return ret;
}

static void push_rt_tasks(struct rq *rq)
{
	while (push_rt_task(rq, false))
		;
}

/*
 * The push chain: a CPU whose priority dropped asks the overloaded CPUs,
 * one after the other, to push their own tasks, instead of contending for
 * their locks. rto_loop_next counts requests; the chain walks rto_mask
 * again until it has caught up with them.
 */
static int rto_next_cpu(struct root_domain *rd)
{
	for (;;) {
		unsigned int cpu = cpumask_next(rd->rto_cpu, rd->rto_mask);

		rd->rto_cpu = (int)cpu;
		if (cpu < nr_cpu_ids)
			return (int)cpu;
		rd->rto_cpu = -1;
		int next = smp_load_acquire(&rd->rto_loop_next.counter);
		if (rd->rto_loop == next)
			return -1;
		rd->rto_loop = next;
	}
}

static void tell_cpu_to_push(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	int cpu = -1;

	atomic_inc(&rd->rto_loop_next);
	// Only the CPU that sets rto_loop_start may start a chain.
	if (atomic_cmpxchg(&rd->rto_loop_start, 0, 1) != 0)
		return;
	raw_spin_lock(&rd->rto_lock);
	// A running chain picks up the new request by itself.
	if (rd->rto_cpu < 0)
		cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	smp_store_release(&rd->rto_loop_start.counter, 0);
	if (cpu >= 0) {
		sched_get_rd(rd);
		irq_work_queue_on(&rd->rto_push_work, cpu);
	}
}

void rto_push_irq_work_func(struct irq_work *work)
{
	struct root_domain *rd = container_of(work, struct root_domain, rto_push_work);
	struct rq *rq = this_rq();
	int cpu;

	if (has_pushable_tasks(rq)) {
		raw_spin_rq_lock(rq);
		while (push_rt_task(rq, true))
			;
		raw_spin_rq_unlock(rq);
	}
	raw_spin_lock(&rd->rto_lock);
	cpu = rto_next_cpu(rd);
	raw_spin_unlock(&rd->rto_lock);
	if (cpu < 0) {
		sched_put_rd(rd);
		return;
	}
	irq_work_queue_on(&rd->rto_push_work, cpu);
}

// The most important waiting task of rq that may run on cpu.
static struct task_struct *pick_highest_pushable_task(struct rq *rq, int cpu)
{
	struct task_struct *p;

	if (!has_pushable_tasks(rq))
		return nullptr;
	plist_for_each_entry(p, &rq->rt.pushable_tasks, pushable_tasks) {
		if (!task_on_cpu(rq, p) && cpumask_test_cpu((unsigned int)cpu, &p->cpus_mask))
			return p;
	}
	return nullptr;
}

static void pull_rt_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu;
	bool resched = false;
	int rt_overload_count = rt_overloaded(this_rq);
	unsigned int cpu;

	if (likely(!rt_overload_count))
		return;
	// Pairs with rt_set_overload: the count before the mask.
	smp_rmb();
	// The only overloaded CPU is this one.
	if (rt_overload_count == 1 && cpumask_test_cpu((unsigned int)this_cpu, this_rq->rd->rto_mask))
		return;
	if (sched_feat.rt_push_ipi) {
		tell_cpu_to_push(this_rq);
		return;
	}
	for_each_cpu(cpu, this_rq->rd->rto_mask) {
		if ((int)cpu == this_cpu)
			continue;
		struct rq *src_rq = cpu_rq((int)cpu);
		struct task_struct *push_task = nullptr;

		// Nothing there beats what we have (unlocked look).
		if (src_rq->rt.highest_prio.next >= this_rq->rt.highest_prio.curr)
			continue;
		double_lock_balance(this_rq, src_rq);
		struct task_struct *p = pick_highest_pushable_task(src_rq, this_cpu);
		if (p && p->prio < this_rq->rt.highest_prio.curr) {
			WARN_ON(p == src_rq->curr);
			WARN_ON(!task_on_rq_queued(p));
			// About to run there: leave it.
			if (p->prio < src_rq->curr->prio)
				goto skip;
			if (p->migration_disabled) {
				push_task = get_push_task(src_rq);
			} else {
				move_queued_task_locked(src_rq, this_rq, p);
				resched = true;
			}
		}
skip:
		double_unlock_balance(this_rq, src_rq);
		if (push_task)
			queue_push_cpu_stop(this_rq, src_rq, push_task);
	}
	if (resched)
		resched_curr(this_rq);
}

static void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;
	bool need_to_push = !task_on_cpu(rq, p) && !test_tsk_need_resched(curr) && p->nr_cpus_allowed > 1 &&
			    curr->prio < MAX_RT_PRIO && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio);

	if (need_to_push)
		push_rt_tasks(rq);
}

static bool need_pull_rt_task(struct rq *rq, struct task_struct *prev)
{
	return rq->online && rq->rt.highest_prio.curr > prev->prio;
}

static int balance_rt(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	if (!p->rt.on_rq && need_pull_rt_task(rq, p)) {
		rq_unpin_lock(rq, rf);
		pull_rt_task(rq);
		rq_repin_lock(rq, rf);
	}
	return rq->rt.rt_queued > 0 || rq->dl.dl_nr_running || (rq->stop && task_on_rq_queued(rq->stop));
}

static int select_task_rq_rt(struct task_struct *p, int cpu, int flags)
{
	if (!(flags & (WAKE_TTWU | WAKE_FORK)))
		return cpu;
	RcuReadGuard rcu;
	struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);

	// Placed elsewhere only when it would wait here behind equal or more
	// important work (or work that cannot move), and a CPU runs less.
	if (curr && rt_task(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
		int target = find_lowest_rq(p);

		if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio.curr)
			cpu = target;
	}
	return cpu;
}

// The real-time run limit (RLIMIT_RTTIME, microseconds of real-time run
// without sleeping): count the ticks this task has run since it last
// slept, and once past the limit make the CPU-time timer code look at the
// task at its next check; that code sends the signals.
static void watchdog(struct rq *rq, struct task_struct *p)
{
	unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
	unsigned long hard = task_rlimit_max(p, RLIMIT_RTTIME);

	if (soft == RLIM_INFINITY)
		return;
	if (p->rt.watchdog_stamp != jiffies) {
		p->rt.timeout++;
		p->rt.watchdog_stamp = jiffies;
	}
	unsigned long next = DIV_ROUND_UP(min(soft, hard), USEC_PER_SEC / HZ);
	if (p->rt.timeout > next)
		p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt = p->se.sum_exec_runtime;
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
	struct sched_rt_entity *rt_se = &p->rt;

	update_curr_rt(rq);
	update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
	watchdog(rq, p);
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

// The last real-time task left: others may be waiting on other CPUs.
static void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	rt_queue_pull_task(rq);
}

static void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (task_current(rq, p)) {
		update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
		return;
	}
	if (!task_on_rq_queued(p))
		return;
	if (p->nr_cpus_allowed > 1 && rq->rt.overloaded)
		rt_queue_push_tasks(rq);
	if (p->prio < rq->curr->prio && cpu_online(cpu_of(rq)))
		resched_curr(rq);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p)) {
		// Less important now: a more important task elsewhere may come.
		if (oldprio < p->prio)
			rt_queue_pull_task(rq);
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

static void rq_online_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

static void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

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
	.task_woken = task_woken_rt,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.find_lock_rq = find_lock_lowest_rq,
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

/* ---- Settings ---- */

static DEFINE_MUTEX(rt_constraints_mutex);
static DEFINE_MUTEX(rr_timeslice_mutex);
static const int neg_one = -1;

// The real-time limit bounds what deadline tasks may reserve: a change
// must leave room for what is admitted already.
static int sched_rt_global_validate(void)
{
	if (sysctl_sched_rt_runtime != -1 && (unsigned int)sysctl_sched_rt_runtime > sysctl_sched_rt_period)
		return -EINVAL;
	if (sysctl_sched_rt_runtime != -1 &&
	    (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC >= (1ULL << (64 - BW_SHIFT)))
		return -EINVAL;
	return sched_dl_global_validate();
}

static int sched_rt_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	MutexGuard g(&rt_constraints_mutex);
	unsigned int old_period = sysctl_sched_rt_period;
	int old_runtime = sysctl_sched_rt_runtime;

	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		ret = sched_rt_global_validate();
		if (!ret)
			sched_dl_do_global();
	}
	if (ret && write) {
		sysctl_sched_rt_period = old_period;
		sysctl_sched_rt_runtime = old_runtime;
	}
	// No cpuset layer rebuilds the domains here: the new limit reached
	// every root domain through sched_dl_do_global.
	return ret;
}

static int sched_rr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	MutexGuard g(&rr_timeslice_mutex);

	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		// Zero or less restores the default.
		if (sysctl_sched_rr_timeslice <= 0) {
			sched_rr_timeslice = RR_TIMESLICE;
			sysctl_sched_rr_timeslice = (int)jiffies_to_msecs(RR_TIMESLICE);
		} else {
			sched_rr_timeslice = (int)msecs_to_jiffies((unsigned int)sysctl_sched_rr_timeslice);
		}
	}
	return ret;
}

static const struct ctl_table sched_rt_sysctls[] = {
	{"sched_rt_period_us", &sysctl_sched_rt_period, sizeof(int), 0644, sched_rt_handler, nullptr, SYSCTL_ONE,
	 SYSCTL_INT_MAX},
	{"sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, sched_rt_handler, nullptr,
	 (void *)&neg_one, (void *)&sysctl_sched_rt_period},
	{"sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice, sizeof(int), 0644, sched_rr_handler, nullptr, nullptr,
	 nullptr},
};

static int __init sched_rt_sysctl_init(void)
{
	register_sysctl("kernel", sched_rt_sysctls);
	return 0;
}
late_initcall(sched_rt_sysctl_init);

} // extern "C"
