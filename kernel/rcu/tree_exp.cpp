/*
 * Expedited grace periods: the requester interrupts every CPU that might
 * be inside a reader and waits only until each has been seen outside one
 * and every reader preempted before the start has left. Concurrent
 * requesters are merged through per-node request numbers (the funnel);
 * one holder of exp_mutex runs each expedited grace period.
 *
 * Node locks are never held while sending cross-CPU calls or sleeping;
 * exp_lock protects only exp_seq_rq.
 */
#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/workqueue.h>

#include "rcu_seq.h"
#include "tree.h"

extern "C" {
struct rcu_kworker *rcu_exp_gp_kworker;
}

/* Workers: one kernel thread running queued items in order. */

static int rcu_kworker_fn(void *arg)
{
	struct rcu_kworker *worker = (struct rcu_kworker *)arg;

	for (;;) {
		struct rcu_kwork *work = nullptr;
		unsigned long flags;

		rcu_swait_event(
			&worker->wq,
			[worker] { return !list_empty_careful(&worker->work_list) || kthread_should_stop(); },
			TASK_IDLE);
		raw_spin_lock_irqsave(&worker->lock, flags);
		if (!list_empty(&worker->work_list)) {
			work = container_of(worker->work_list.next, struct rcu_kwork, node);
			list_del_init(&work->node);
		}
		raw_spin_unlock_irqrestore(&worker->lock, flags);
		if (!work) {
			if (kthread_should_stop())
				return 0;
			continue;
		}
		work->func(work);
		raw_spin_lock_irqsave(&worker->lock, flags);
		WRITE_ONCE(worker->finished, worker->finished + 1);
		raw_spin_unlock_irqrestore(&worker->lock, flags);
		rcu_swake_up_all(&worker->done);
	}
}

extern "C" struct rcu_kworker *rcu_kworker_create(const char *name)
{
	struct rcu_kworker *worker = (struct rcu_kworker *)kzalloc(sizeof(*worker), GFP_KERNEL);
	struct task_struct *t;

	if (!worker)
		return nullptr;
	raw_spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	rcu_swait_init(&worker->wq);
	rcu_swait_init(&worker->done);
	t = kthread_create(rcu_kworker_fn, worker, "%s", name);
	if (IS_ERR_OR_NULL(t)) {
		kfree(worker);
		return nullptr;
	}
	worker->task = t;
	wake_up_process(t);
	return worker;
}

extern "C" void rcu_kworker_destroy(struct rcu_kworker *worker)
{
	if (!worker)
		return;
	kthread_stop(worker->task);
	kfree(worker);
}

extern "C" bool rcu_kworker_queue(struct rcu_kworker *worker, struct rcu_kwork *work)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&worker->lock, flags);
	if (!list_empty(&work->node)) {
		raw_spin_unlock_irqrestore(&worker->lock, flags);
		return false;
	}
	worker->queued++;
	work->queued_seq = worker->queued;
	list_add_tail(&work->node, &worker->work_list);
	raw_spin_unlock_irqrestore(&worker->lock, flags);
	rcu_swake_up_one(&worker->wq);
	return true;
}

extern "C" void rcu_kworker_flush(struct rcu_kworker *worker, struct rcu_kwork *work)
{
	unsigned long seq = work->queued_seq;

	rcu_swait_event(
		&worker->done,
		[worker, seq] { return ULONG_CMP_GE(READ_ONCE(worker->finished), seq); },
		TASK_UNINTERRUPTIBLE);
}

/* Sequence numbers. */

static void rcu_exp_gp_seq_start(void)
{
	rcu_seq_start(&rcu_state.expedited_sequence);
	rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
}

static void rcu_exp_gp_seq_end(void)
{
	rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
	rcu_seq_end(&rcu_state.expedited_sequence);
	smp_mb();
}

static unsigned long rcu_exp_gp_seq_snap(void)
{
	smp_mb();
	return rcu_seq_snap(&rcu_state.expedited_sequence);
}

static bool rcu_exp_gp_seq_done(unsigned long s)
{
	return rcu_seq_done(&rcu_state.expedited_sequence, s);
}

static bool sync_exp_work_done(unsigned long s)
{
	if (rcu_exp_gp_seq_done(s)) {
		/* Everything the readers did is visible to the updater from here. */
		smp_mb();
		return true;
	}
	return false;
}

static bool sync_rcu_exp_done(struct rcu_node *rnp)
{
	return READ_ONCE(rnp->exp_tasks) == nullptr && READ_ONCE(rnp->expmask) == 0;
}

extern "C" bool sync_rcu_exp_done_unlocked(struct rcu_node *rnp)
{
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	ret = sync_rcu_exp_done(rnp);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	return ret;
}

/* Rebuild the initial masks when CPUs have come up since last time. */
static void sync_exp_reset_tree_hotplug(void)
{
	bool done;
	unsigned long flags;
	unsigned long mask;
	unsigned long oldmask;
	int ncpus = smp_load_acquire(&rcu_state.ncpus);
	struct rcu_node *rnp;
	struct rcu_node *rnp_up;

	if (likely(ncpus == rcu_state.ncpus_snap))
		return;
	rcu_state.ncpus_snap = ncpus;
	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->expmaskinit == rnp->expmaskinitnext) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		oldmask = rnp->expmaskinit;
		rnp->expmaskinit = rnp->expmaskinitnext;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		if (oldmask)
			continue;
		/* The leaf's first CPU: tell the ancestors. */
		mask = rnp->grpmask;
		rnp_up = rnp->parent;
		done = false;
		while (rnp_up) {
			raw_spin_lock_irqsave_rcu_node(rnp_up, flags);
			if (rnp_up->expmaskinit)
				done = true;
			rnp_up->expmaskinit |= mask;
			raw_spin_unlock_irqrestore_rcu_node(rnp_up, flags);
			if (done)
				break;
			mask = rnp_up->grpmask;
			rnp_up = rnp_up->parent;
		}
	}
}

static void sync_exp_reset_tree(void)
{
	unsigned long flags;
	struct rcu_node *rnp;

	sync_exp_reset_tree_hotplug();
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		WARN_ON_ONCE(rnp->expmask);
		WRITE_ONCE(rnp->expmask, rnp->expmaskinit);
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

/* Reporting. */

extern "C" void __rcu_report_exp_rnp(struct rcu_node *rnp, bool wake, unsigned long flags)
{
	unsigned long mask;

	for (;;) {
		if (!sync_rcu_exp_done(rnp)) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			break;
		}
		if (rnp->parent == nullptr) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			if (wake) {
				smp_mb();
				swake_up_one_online(&rcu_state.expedited_wq);
			}
			break;
		}
		mask = rnp->grpmask;
		raw_spin_unlock_rcu_node(rnp);
		rnp = rnp->parent;
		raw_spin_lock_rcu_node(rnp);
		WARN_ON_ONCE(!(rnp->expmask & mask));
		WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	}
}

extern "C" void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake)
{
	int cpu;
	unsigned long flags;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (!(rnp->expmask & mask)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	for_each_leaf_node_cpu_mask(rnp, cpu, mask) {
		struct rcu_data *rdp = rcu_data_of(cpu);

		if (!rdp->rcu_forced_tick_exp)
			continue;
		rdp->rcu_forced_tick_exp = false;
		if (tick_nohz_full_cpu(cpu))
			tick_dep_clear_cpu(cpu, TICK_DEP_BIT_RCU_EXP);
	}
	__rcu_report_exp_rnp(rnp, wake, flags);
}

extern "C" void rcu_report_exp_rdp(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
	rcu_report_exp_cpu_mult(rdp->mynode, rdp->grpmask, true);
}

/*
 * Funnel from this CPU's leaf to the root: a requester that finds its
 * number already asked for at a node sleeps there; the first one through
 * takes exp_mutex. Returns true when the work is already done (no mutex).
 */
static bool exp_funnel_lock(unsigned long s)
{
	struct rcu_data *rdp = rcu_data_of(raw_smp_processor_id());
	struct rcu_node *rnp = rdp->mynode;
	struct rcu_node *rnp_root = rcu_get_root();

	if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
	    (rnp == rnp_root || ULONG_CMP_LT(READ_ONCE(rnp_root->exp_seq_rq), s)) &&
	    mutex_trylock(&rcu_state.exp_mutex))
		goto fastpath;

	for (; rnp != nullptr; rnp = rnp->parent) {
		if (sync_exp_work_done(s))
			return true;
		spin_lock(&rnp->exp_lock);
		if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
			spin_unlock(&rnp->exp_lock);
			rcu_swait_event(
				&rnp->exp_wq[rcu_seq_ctr(s) & 0x3], [s] { return sync_exp_work_done(s); },
				TASK_UNINTERRUPTIBLE);
			return true;
		}
		WRITE_ONCE(rnp->exp_seq_rq, s);
		spin_unlock(&rnp->exp_lock);
	}
	mutex_lock(&rcu_state.exp_mutex);
fastpath:
	if (sync_exp_work_done(s)) {
		mutex_unlock(&rcu_state.exp_mutex);
		return true;
	}
	rcu_exp_gp_seq_start();
	WARN_ON_ONCE(rcu_seq_state(rcu_state.expedited_sequence) != 1);
	return false;
}

/* Selecting CPUs. */

static void __sync_rcu_exp_select_node_cpus(struct rcu_exp_work *rewp)
{
	int cpu;
	unsigned long flags;
	unsigned long mask_ofl_test;
	unsigned long mask_ofl_ipi;
	int ret;
	struct rcu_node *rnp = container_of(rewp, struct rcu_node, rew);

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	mask_ofl_test = 0;
	for_each_leaf_node_cpu_mask(rnp, cpu, rnp->expmask) {
		struct rcu_data *rdp = rcu_data_of(cpu);
		unsigned long mask = rdp->grpmask;
		int snap;

		if (raw_smp_processor_id() == cpu || !(rnp->qsmaskinitnext & mask)) {
			mask_ofl_test |= mask;
		} else {
			/* Idle, user mode or offline CPUs are never interrupted. */
			snap = ct_rcu_watching_cpu_acquire(cpu);
			if (!(snap & CT_RCU_WATCHING))
				mask_ofl_test |= mask;
			else
				rdp->exp_watching_snap = snap;
		}
	}
	mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
	/* Every reader preempted right now blocks this expedited grace period. */
	if (rcu_preempt_has_tasks(rnp))
		WRITE_ONCE(rnp->exp_tasks, rnp->blkd_tasks.next);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	for_each_leaf_node_cpu_mask(rnp, cpu, mask_ofl_ipi) {
		struct rcu_data *rdp = rcu_data_of(cpu);
		unsigned long mask = rdp->grpmask;

retry_ipi:
		if (ct_rcu_watching_cpu_acquire(cpu) != rdp->exp_watching_snap) {
			WARN_ON_ONCE(!(rdp->exp_watching_snap & CT_RCU_WATCHING));
			mask_ofl_test |= mask;
			continue;
		}
		preempt_disable();
		if (smp_processor_id() == cpu) {
			preempt_enable();
			mask_ofl_test |= mask;
			continue;
		}
		ret = smp_call_function_single(cpu, rcu_exp_handler, nullptr, 0);
		preempt_enable();
		if (!ret)
			continue;

		/* The CPU is going offline. */
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if ((rnp->qsmaskinitnext & mask) && (rnp->expmask & mask)) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			schedule_timeout_idle(1);
			goto retry_ipi;
		}
		if (rnp->expmask & mask)
			mask_ofl_test |= mask;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	if (mask_ofl_test)
		rcu_report_exp_cpu_mult(rnp, mask_ofl_test, false);
}

static void sync_rcu_exp_select_node_cpus(struct rcu_kwork *wp)
{
	struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);

	__sync_rcu_exp_select_node_cpus(rewp);
}

static void sync_rcu_exp_select_cpus(void)
{
	struct rcu_node *rnp;

	sync_exp_reset_tree();
	rcu_for_each_leaf_node(rnp) {
		rnp->exp_need_flush = false;
		if (!READ_ONCE(rnp->expmask))
			continue;
		if (!READ_ONCE(rnp->exp_kworker) || rcu_scheduler_active != RCU_SCHEDULER_RUNNING ||
		    rcu_is_last_leaf_node(rnp)) {
			/* The last leaf is done here while the workers run the others. */
			__sync_rcu_exp_select_node_cpus(&rnp->rew);
			continue;
		}
		rcu_kwork_init(&rnp->rew.rew_work, sync_rcu_exp_select_node_cpus);
		rcu_kworker_queue(rnp->exp_kworker, &rnp->rew.rew_work);
		rnp->exp_need_flush = true;
	}
	rcu_for_each_leaf_node(rnp)
		if (rnp->exp_need_flush)
			rcu_kworker_flush(rnp->exp_kworker, &rnp->rew.rew_work);
}

/* Waiting and waking. */

static bool synchronize_rcu_expedited_wait_once(long tlimit)
{
	long t;
	struct rcu_node *rnp_root = rcu_get_root();

	t = rcu_swait_event_timeout(
		&rcu_state.expedited_wq, [rnp_root] { return sync_rcu_exp_done_unlocked(rnp_root); },
		TASK_UNINTERRUPTIBLE, tlimit);
	if (t > 0 || sync_rcu_exp_done_unlocked(rnp_root))
		return true;
	WARN_ON(t < 0);
	return false;
}

static void synchronize_rcu_expedited_wait(void)
{
	int cpu;
	unsigned long j;
	unsigned long jiffies_start;
	unsigned long flags;
	struct rcu_node *rnp;
	struct rcu_node *rnp_root = rcu_get_root();
	bool nohz_full = false;

	for (cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++)
		nohz_full |= tick_nohz_full_cpu(cpu);
	j = (unsigned long)rcu_exp_jiffies_till_stall_check();
	jiffies_start = jiffies;
	if (nohz_full && rcu_inkernel_boot_has_ended()) {
		if (synchronize_rcu_expedited_wait_once(1))
			return;
		/* Keep the tick on for adaptive-tick CPUs we still wait for. */
		rcu_for_each_leaf_node(rnp) {
			raw_spin_lock_irqsave_rcu_node(rnp, flags);
			for_each_leaf_node_cpu_mask(rnp, cpu, rnp->expmask) {
				struct rcu_data *rdp = rcu_data_of(cpu);

				if (rdp->rcu_forced_tick_exp)
					continue;
				rdp->rcu_forced_tick_exp = true;
				if (rcu_cpu_online(cpu) && tick_nohz_full_cpu(cpu))
					tick_dep_set_cpu(cpu, TICK_DEP_BIT_RCU_EXP);
			}
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		}
		j = READ_ONCE(jiffies_till_first_fqs) + HZ;
	}

	for (;;) {
		if (synchronize_rcu_expedited_wait_once((long)j))
			return;
		if (rcu_stall_is_suppressed())
			continue;
		rcu_exp_print_stall(jiffies_start);
		j = 3 * (unsigned long)rcu_exp_jiffies_till_stall_check() + 3;
		rcu_check_stall_panic();
		(void)rnp_root;
	}
}

static void rcu_exp_wait_wake(unsigned long s)
{
	struct rcu_node *rnp;

	synchronize_rcu_expedited_wait();

	mutex_lock(&rcu_state.exp_wake_mutex);
	rcu_exp_gp_seq_end();
	rcu_for_each_node_breadth_first(rnp) {
		if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
			spin_lock(&rnp->exp_lock);
			if (ULONG_CMP_LT(rnp->exp_seq_rq, s))
				WRITE_ONCE(rnp->exp_seq_rq, s);
			spin_unlock(&rnp->exp_lock);
		}
		smp_mb();
		rcu_swake_up_all(&rnp->exp_wq[rcu_seq_ctr(s) & 0x3]);
	}
	mutex_unlock(&rcu_state.exp_wake_mutex);
}

static void rcu_exp_sel_wait_wake(unsigned long s)
{
	sync_rcu_exp_select_cpus();
	rcu_exp_wait_wake(s);
}

static void wait_rcu_exp_gp(struct rcu_kwork *wp)
{
	struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);

	rcu_exp_sel_wait_wake(rewp->rew_s);
}

/* The cross-CPU function on a selected CPU (hard-interrupt context). */
extern "C" void rcu_exp_handler(void *unused)
{
	int depth = current->rcu_read_lock_nesting;
	unsigned long flags;
	struct rcu_data *rdp = this_rcu_data();
	struct rcu_node *rnp = rdp->mynode;
	struct task_struct *t = current;

	if (!depth) {
		if (!(preempt_count() & (PREEMPT_MASK_LOW16 & ~HARDIRQ_MASK)) ||
		    rcu_is_cpu_rrupt_from_idle()) {
			rcu_report_exp_rdp(rdp);
		} else {
			/* The next context switch or deferred-report point reports. */
			WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
			set_tsk_need_resched(t);
			set_preempt_need_resched();
		}
		return;
	}
	if (depth > 0) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->expmask & rdp->grpmask) {
			WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
			t->rcu_read_unlock_special.b.exp_hint = true;
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	WARN_ON_ONCE(1);
}

extern "C" {

void synchronize_rcu_expedited(void)
{
	unsigned long flags;
	struct rcu_exp_work rew;
	unsigned long s;
	struct rcu_node *rnp;

	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
		/* One task on one CPU: the call is itself a grace period. */
		rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
		rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
		local_irq_save(flags);
		WARN_ON_ONCE(rcu_state.n_online_cpus > 1);
		rcu_state.expedited_sequence += (1UL << RCU_SEQ_CTR_SHIFT);
		local_irq_restore(flags);
		return;
	}
	if (rcu_gp_is_normal()) {
		synchronize_rcu_normal();
		return;
	}

	s = rcu_exp_gp_seq_snap();
	if (exp_funnel_lock(s))
		return;

	if (rcu_scheduler_active == RCU_SCHEDULER_INIT || !READ_ONCE(rcu_exp_gp_kworker)) {
		rcu_exp_sel_wait_wake(s);
	} else {
		rew.rew_s = s;
		rcu_kwork_init(&rew.rew_work, wait_rcu_exp_gp);
		rcu_kworker_queue(rcu_exp_gp_kworker, &rew.rew_work);
	}

	rnp = rcu_get_root();
	rcu_swait_event(
		&rnp->exp_wq[rcu_seq_ctr(s) & 0x3], [s] { return sync_exp_work_done(s); },
		TASK_UNINTERRUPTIBLE);
	/*
	 * The worker read rew_s before it could end our grace period and does
	 * not touch the on-stack item after that, so no flush is needed.
	 */
	mutex_unlock(&rcu_state.exp_mutex);
}

unsigned long start_poll_synchronize_rcu_expedited(void)
{
	unsigned long flags;
	struct rcu_data *rdp;
	struct rcu_node *rnp;
	unsigned long s = get_state_synchronize_rcu();
	bool init = READ_ONCE(rcu_state.n_online_cpus) != 0;

	rdp = rcu_data_of(raw_smp_processor_id());
	rnp = rdp->mynode;
	if (init)
		raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
	if (!poll_state_synchronize_rcu(s) && init) {
		rnp->exp_seq_poll_rq = s;
		queue_work_on(WORK_CPU_UNBOUND, system_wq, &rnp->exp_poll_wq);
	}
	if (init)
		raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
	return s;
}

void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp)
{
	get_state_synchronize_rcu_full(rgosp);
	(void)start_poll_synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp)
{
	if (!poll_state_synchronize_rcu_full(rgosp))
		synchronize_rcu_expedited();
}

void sync_rcu_do_polled_gp(struct work_struct *wp)
{
	unsigned long flags;
	int i = 0;
	struct rcu_node *rnp = container_of(wp, struct rcu_node, exp_poll_wq);
	unsigned long s;

	raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
	s = rnp->exp_seq_poll_rq;
	rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
	raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
	if (s == RCU_GET_STATE_COMPLETED)
		return;
	while (!poll_state_synchronize_rcu(s)) {
		synchronize_rcu_expedited();
		if (i == 10 || i == 20)
			pr_info("rcu: %s: i = %d s = %lx gp_seq_polled = %lx\n", __func__, i, s,
				READ_ONCE(rcu_state.gp_seq_polled));
		i++;
	}
	raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
	s = rnp->exp_seq_poll_rq;
	if (poll_state_synchronize_rcu(s))
		rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
	raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
}

void rcu_spawn_rnp_kthreads(struct rcu_node *rnp)
{
	struct rcu_kworker *kworker;

	if (!READ_ONCE(rcu_scheduler_fully_active))
		return;
	mutex_lock(&rnp->kthread_mutex);
	if (!rnp->exp_kworker) {
		char name[48];

		snprintf(name, sizeof(name), "rcu_exp_par_gp_kthread_worker/%d",
			 (int)(rnp - rcu_state.node));
		kworker = rcu_kworker_create(name);
		if (!kworker)
			pr_err("rcu: Failed to create par gp kworker on %d/%d\n", rnp->grplo,
			       rnp->grphi);
		else
			WRITE_ONCE(rnp->exp_kworker, kworker);
	}
	mutex_unlock(&rnp->kthread_mutex);
}

void rcu_start_exp_gp_kworker(void)
{
	const char *name = "rcu_exp_gp_kthread_worker";
	struct rcu_kworker *kworker = rcu_kworker_create(name);

	if (kworker)
		WRITE_ONCE(rcu_exp_gp_kworker, kworker);
	else
		pr_err("rcu: Failed to create %s!\n", name);
}

} // extern "C"
