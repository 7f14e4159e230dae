/*
 * Tree RCU: the tree of nodes, grace-period numbers, the request path,
 * quiescent-state reporting, the scheduler-tick hook and the grace-period
 * thread with its forcing passes.
 *
 * Lock order: a child node's lock before its parent's; the reporting path
 * releases a child before taking its parent. Node locks are taken with
 * interrupts off. rcu_state.ofl_lock comes before any leaf lock.
 */
#define MODULE_PARAM_PREFIX "rcutree."

#include <kavro/bug.h>
#include <kavro/lockdep.h>
#include <kavro/percpu-defs.h>
#include <kavro/context_tracking.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

#include "rcu_seq.h"
#include "tree.h"

/* Delays are all ones until boot (or the command line) sets them. */
#define RCU_JIFFIES_UNSET ULONG_MAX
#define RCU_JIFFIES_FQS_DIV 256
#define RCU_JIFFIES_TILL_FORCE_QS_MIN 25
/* One second: the forcing delays are capped at it. */
#define RCU_FQS_DELAY_MAX HZ
/* The largest number of grace periods a CPU may lag before it resynchronises. */
#define RCU_SEQ_QUARTER ((1UL << 62) - 1)

extern "C" {

struct rcu_state rcu_state;
int rcu_num_lvls = RCU_NUM_LVLS;
int num_rcu_lvl[RCU_NUM_LVLS] = {NUM_RCU_LVL_0, NUM_RCU_LVL_1, NUM_RCU_LVL_2};
int rcu_num_nodes = NUM_RCU_NODES;
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
bool rcu_fanout_exact;
bool dump_tree;
int rcu_scheduler_fully_active;
int kthread_prio;
unsigned long jiffies_till_first_fqs = RCU_JIFFIES_UNSET;
unsigned long jiffies_till_next_fqs = RCU_JIFFIES_UNSET;
unsigned long jiffies_till_sched_qs = RCU_JIFFIES_UNSET;
unsigned long jiffies_to_sched_qs;
int gp_preinit_delay;
int gp_init_delay;
int gp_cleanup_delay;
bool rcu_kick_kthreads;
int nohz_full_patience_delay;
int nohz_full_patience_delay_jiffies;

}

static const struct kernel_param_ops first_fqs_jiffies_ops = {
	.flags = 0,
	.set = param_set_first_fqs_jiffies,
	.get = param_get_ulong,
	.free = nullptr,
};
static const struct kernel_param_ops next_fqs_jiffies_ops = {
	.flags = 0,
	.set = param_set_next_fqs_jiffies,
	.get = param_get_ulong,
	.free = nullptr,
};

module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(dump_tree, bool, 0444);
module_param(kthread_prio, int, 0444);
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);
module_param(jiffies_till_sched_qs, ulong, 0444);
module_param(jiffies_to_sched_qs, ulong, 0444);
module_param(gp_preinit_delay, int, 0444);
module_param(gp_init_delay, int, 0444);
module_param(gp_cleanup_delay, int, 0444);
module_param(rcu_kick_kthreads, bool, 0644);
module_param(nohz_full_patience_delay, int, 0444);

/* Each CPU's record, in its per-CPU area. */
static DEFINE_PER_CPU_SHARED_ALIGNED(struct rcu_data, rcu_data);
static unsigned int geometry_nr_cpu_ids;
static bool gp_kthread_stop;
static atomic_t *rcu_gp_slow_suppress;

extern "C" struct rcu_data *rcu_data_of(int cpu)
{
	return &per_cpu(rcu_data, cpu);
}

extern "C" bool rcu_gp_in_progress(void)
{
	return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq));
}

extern "C" unsigned long rcu_get_gp_seq(void)
{
	return READ_ONCE(rcu_state.gp_seq);
}

extern "C" unsigned long rcu_exp_batches_completed(void)
{
	return READ_ONCE(rcu_state.expedited_sequence);
}

extern "C" int rcu_get_gp_kthreads_prio(void)
{
	return kthread_prio;
}

extern "C" void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = READ_ONCE(rcu_state.gp_flags);
	*gp_seq = rcu_seq_current(&rcu_state.gp_seq);
}

/* Forcing delays and the scheduler-enlistment delay. */

extern "C" void adjust_jiffies_till_sched_qs(void)
{
	unsigned long j;

	if (jiffies_till_sched_qs != RCU_JIFFIES_UNSET) {
		WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
		return;
	}
	j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
	if (j < RCU_JIFFIES_TILL_FORCE_QS_MIN + nr_cpu_ids / RCU_JIFFIES_FQS_DIV)
		j = RCU_JIFFIES_TILL_FORCE_QS_MIN + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	pr_info("rcu: RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", (long)j);
	WRITE_ONCE(jiffies_to_sched_qs, j);
}

static int param_set_fqs_jiffies(const char *val, const struct kernel_param *kp, bool next)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);

	if (ret)
		return ret;
	if (j > RCU_FQS_DELAY_MAX)
		j = RCU_FQS_DELAY_MAX;
	if (next && !j)
		j = 1;
	WRITE_ONCE(*(unsigned long *)kp->arg, j);
	adjust_jiffies_till_sched_qs();
	return 0;
}

extern "C" int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	return param_set_fqs_jiffies(val, kp, false);
}

extern "C" int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	return param_set_fqs_jiffies(val, kp, true);
}

/* Geometry. */

extern "C" void rcu_init_geometry(void)
{
	int rcu_capacity[RCU_NUM_LVLS];
	unsigned long d;
	static bool initialized;

	if (initialized) {
		WARN_ON_ONCE(geometry_nr_cpu_ids != nr_cpu_ids);
		return;
	}
	initialized = true;
	geometry_nr_cpu_ids = nr_cpu_ids;

	d = 1 + nr_cpu_ids / RCU_JIFFIES_FQS_DIV;
	if (jiffies_till_first_fqs == RCU_JIFFIES_UNSET)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == RCU_JIFFIES_UNSET)
		jiffies_till_next_fqs = d;
	adjust_jiffies_till_sched_qs();

	if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == RCU_MAX_CPUS)
		return;
	pr_info("rcu: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf,
		nr_cpu_ids);

	if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > (int)(sizeof(unsigned long) * 8)) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}

	rcu_capacity[0] = rcu_fanout_leaf;
	for (int i = 1; i < RCU_NUM_LVLS; i++)
		rcu_capacity[i] = rcu_capacity[i - 1] * RCU_FANOUT;

	if ((int)nr_cpu_ids > rcu_capacity[RCU_NUM_LVLS - 1]) {
		rcu_fanout_leaf = RCU_FANOUT_LEAF;
		WARN_ON(1);
		return;
	}

	for (rcu_num_lvls = 0; rcu_capacity[rcu_num_lvls] < (int)nr_cpu_ids; rcu_num_lvls++)
		;
	rcu_num_lvls++;

	for (int i = 0; i < rcu_num_lvls; i++) {
		int cap = rcu_capacity[(rcu_num_lvls - 1) - i];
		num_rcu_lvl[i] = DIV_ROUND_UP((int)nr_cpu_ids, cap);
	}

	rcu_num_nodes = 0;
	for (int i = 0; i < rcu_num_lvls; i++)
		rcu_num_nodes += num_rcu_lvl[i];
}

/* Requesting grace periods. */

/*
 * Wakes one waiter. A CPU on its way down that is no longer online hands
 * the wake-up to an online CPU, whose scheduler state is still sound.
 */
static void swake_up_one_remote(void *wqh)
{
	rcu_swake_up_one((struct rcu_swait_queue *)wqh);
}

extern "C" void swake_up_one_online(struct rcu_swait_queue *wq)
{
	int cpu = smp_processor_id();
	int target = -1;

	preempt_disable();
	if (!rcu_cpu_online(cpu) && rcu_state.n_online_cpus > 0) {
		for (int c = 0; c < (int)nr_cpu_ids && c < NR_CPUS; c++) {
			if (c != cpu && rcu_cpu_online(c)) {
				target = c;
				break;
			}
		}
	}
	if (target >= 0 && !smp_call_function_single(target, swake_up_one_remote, wq, 0)) {
		preempt_enable();
		return;
	}
	rcu_swake_up_one(wq);
	preempt_enable();
}

extern "C" void rcu_gp_kthread_wake(void)
{
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);

	if ((current == t && !rcu_in_hardirq() && !rcu_in_serving_softirq()) ||
	    !READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	swake_up_one_online(&rcu_state.gp_wq);
}

extern "C" bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp,
				  unsigned long gp_seq_req)
{
	bool ret = false;
	struct rcu_node *rnp;

	for (rnp = rnp_start; true; rnp = rnp->parent) {
		if (rnp != rnp_start)
			raw_spin_lock_rcu_node(rnp);
		if (ULONG_CMP_GE(rnp->gp_seq_needed, gp_seq_req) ||
		    rcu_seq_started(&rnp->gp_seq, gp_seq_req) ||
		    (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq))))
			goto unlock_out; /* Prestarted */
		WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
		if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
			goto unlock_out; /* Startedleaf */
		if (rnp != rnp_start && rnp->parent != nullptr)
			raw_spin_unlock_rcu_node(rnp);
		if (!rnp->parent)
			break;
	}

	if (rcu_gp_in_progress())
		goto unlock_out; /* Startedleafroot */
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_INIT);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	if (!READ_ONCE(rcu_state.gp_kthread))
		goto unlock_out; /* NoGPkthread */
	ret = true;
unlock_out:
	if (ULONG_CMP_LT(gp_seq_req, rnp->gp_seq_needed)) {
		WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	}
	if (rnp != rnp_start)
		raw_spin_unlock_rcu_node(rnp);
	return ret;
}

extern "C" bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long gp_seq_req;

	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
	if (rcu_segcblist_accelerate(&rdp->cblist, gp_seq_req))
		return rcu_start_this_gp(rnp, rdp, gp_seq_req);
	return false;
}

extern "C" void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);
	bool needwake;

	if (!READ_ONCE(rdp->gpwrap) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
		/* The request is already recorded: only mark the callbacks. */
		(void)rcu_segcblist_accelerate(&rdp->cblist, c);
		return;
	}
	raw_spin_lock_rcu_node(rnp);
	needwake = rcu_accelerate_cbs(rnp, rdp);
	raw_spin_unlock_rcu_node(rnp);
	if (needwake)
		rcu_gp_kthread_wake();
}

extern "C" bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
	return rcu_accelerate_cbs(rnp, rdp);
}

extern "C" void rcu_advance_cbs_nowake(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_seq_state(rcu_seq_current(&rnp->gp_seq)) || !raw_spin_trylock(&rnp->lock))
		return;
	smp_mb();
	/* A grace period is in progress, so any request is already covered. */
	if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
		WARN_ON_ONCE(rcu_advance_cbs(rnp, rdp));
	raw_spin_unlock_rcu_node(rnp);
}

extern "C" bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret = false;
	bool need_qs;
	bool offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);

	if (rdp->gp_seq == rnp->gp_seq)
		return false;

	if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(rdp->gpwrap)) {
		if (!offloaded)
			ret = rcu_advance_cbs(rnp, rdp);
		rdp->core_needs_qs = false;
	} else {
		if (!offloaded)
			ret = rcu_accelerate_cbs(rnp, rdp);
		if (rdp->core_needs_qs)
			rdp->core_needs_qs = !!(rnp->qsmask & rdp->grpmask);
	}

	if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(rdp->gpwrap)) {
		need_qs = !!(rnp->qsmask & rdp->grpmask);
		rdp->cpu_no_qs.b.norm = need_qs;
		rdp->core_needs_qs = need_qs;
		rdp->ticks_this_gp = 0;
		rdp->softirq_snap = kstat_softirqs_cpu(RCU_SOFTIRQ, rdp->cpu);
		rdp->last_fqs_resched = jiffies;
	}
	rdp->gp_seq = rnp->gp_seq;
	if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	WRITE_ONCE(rdp->gpwrap, false);

	if (ULONG_CMP_LT(rdp->gp_seq + RCU_SEQ_QUARTER, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + RCU_SEQ_QUARTER, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + RCU_SEQ_QUARTER;
	return ret;
}

extern "C" void note_gp_changes(struct rcu_data *rdp)
{
	unsigned long flags;
	bool needwake;
	struct rcu_node *rnp;

	local_irq_save(flags);
	rnp = rdp->mynode;
	if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !unlikely(READ_ONCE(rdp->gpwrap))) ||
	    !raw_spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	smp_mb();
	needwake = __note_gp_changes(rnp, rdp);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

/* Quiescent-state reporting. */

/* The last quiescent state of the grace period: let the thread clean up. */
static void rcu_report_qs_rsp(unsigned long flags)
{
	WARN_ON_ONCE(!rcu_gp_in_progress());
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(rcu_get_root(), flags);
	rcu_gp_kthread_wake();
}

extern "C" void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps,
				  unsigned long flags)
{
	unsigned long oldmask = 0;
	struct rcu_node *rnp_c;

	for (;;) {
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			/* Already reported, or a stale report from an earlier grace period. */
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		WARN_ON_ONCE(oldmask);
		WARN_ON_ONCE(!rcu_is_leaf_node(rnp) && rcu_preempt_blocked_readers_cgp(rnp));
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->grpmask;
		if (rnp->parent == nullptr)
			break;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		oldmask = READ_ONCE(rnp_c->qsmask);
	}
	rcu_report_qs_rsp(flags);
}

extern "C" void rcu_disable_urgency_upon_qs(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	if (tick_nohz_full_cpu(rdp->cpu) && rdp->rcu_forced_tick) {
		tick_dep_clear_cpu(rdp->cpu, TICK_DEP_BIT_RCU);
		WRITE_ONCE(rdp->rcu_forced_tick, false);
	}
}

static void rcu_report_qs_rdp(struct rcu_data *rdp)
{
	unsigned long flags;
	unsigned long mask;
	bool needacc = false;
	struct rcu_node *rnp = rdp->mynode;

	WARN_ON_ONCE(rdp->cpu != smp_processor_id());
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
		/* The quiescent state belongs to an earlier grace period. */
		rdp->cpu_no_qs.b.norm = true;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	mask = rdp->grpmask;
	rdp->core_needs_qs = false;
	if ((rnp->qsmask & mask) == 0) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	/* This grace period still waits for us, so no new one can be needed. */
	if (!rcu_segcblist_is_offloaded(&rdp->cblist))
		needacc = rcu_accelerate_cbs(rnp, rdp);
	WARN_ON_ONCE(needacc);
	rcu_disable_urgency_upon_qs(rdp);
	rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
}

extern "C" void rcu_qs(void)
{
	struct rcu_data *rdp = this_rcu_data();

	if (!rdp->cpu_no_qs.b.norm)
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
	WRITE_ONCE(current->rcu_read_unlock_special.b.need_qs, false);
}

/* Part of the core processing: note changes, then report what this CPU passed. */
void rcu_check_quiescent_state(struct rcu_data *rdp)
{
	note_gp_changes(rdp);
	if (!rdp->core_needs_qs)
		return;
	if (rdp->cpu_no_qs.b.norm)
		return;
	rcu_report_qs_rdp(rdp);
}

/* The scheduler tick. */

extern "C" bool rcu_is_cpu_rrupt_from_idle(void)
{
	struct context_tracking *ct = ct_of(smp_processor_id());

	return READ_ONCE(ct->nmi_nesting) <= 1 && !READ_ONCE(ct->nesting);
}

static bool rcu_pending(int user)
{
	struct rcu_data *rdp = this_rcu_data();
	struct rcu_node *rnp = rdp->mynode;
	unsigned long gp_start = READ_ONCE(rcu_state.gp_start);

	if (rcu_nocb_need_deferred_wakeup(rdp, RCU_NOCB_WAKE))
		return true;
	if ((user || rcu_is_cpu_rrupt_from_idle() ||
	     (rcu_gp_in_progress() &&
	      time_before(jiffies, gp_start + (unsigned long)nohz_full_patience_delay_jiffies))) &&
	    tick_nohz_full_cpu(rdp->cpu) &&
	    (!rcu_gp_in_progress() || time_before(jiffies, gp_start + HZ)))
		return false;
	if (rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm && rcu_gp_in_progress())
		return true;
	if (!rcu_segcblist_is_offloaded(&rdp->cblist) && rcu_segcblist_ready_cbs(&rdp->cblist))
		return true;
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_is_offloaded(&rdp->cblist) &&
	    !rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
		return true;
	if (rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || unlikely(READ_ONCE(rdp->gpwrap)))
		return true;
	return false;
}

extern "C" void rcu_sched_clock_irq(int user)
{
	struct rcu_data *rdp = this_rcu_data();

	rdp->ticks_this_gp++;
	if (__atomic_load_n(&rdp->rcu_urgent_qs, __ATOMIC_ACQUIRE)) {
		if (!rcu_is_cpu_rrupt_from_idle() && !user) {
			set_tsk_need_resched(current);
			set_preempt_need_resched();
		}
		WRITE_ONCE(rdp->rcu_urgent_qs, false);
	}
	rcu_flavor_sched_clock_irq(user);
	check_cpu_stall(rdp);
	if (rcu_pending(user))
		invoke_rcu_core();
}

extern "C" void __rcu_irq_enter_check_tick(void)
{
	struct rcu_data *rdp = this_rcu_data();

	if (rcu_in_nmi())
		return;
	if (!tick_nohz_full_cpu(rdp->cpu) || !READ_ONCE(rdp->rcu_urgent_qs) ||
	    READ_ONCE(rdp->rcu_forced_tick))
		return;
	raw_spin_lock_rcu_node(rdp->mynode);
	if (READ_ONCE(rdp->rcu_urgent_qs) && !rdp->rcu_forced_tick) {
		WRITE_ONCE(rdp->rcu_forced_tick, true);
		tick_dep_set_cpu(rdp->cpu, TICK_DEP_BIT_RCU);
	}
	raw_spin_unlock_rcu_node(rdp->mynode);
}

extern "C" bool rcu_is_watching(void)
{
	bool ret;

	preempt_disable();
	ret = atomic_read(&ct_of(smp_processor_id())->state) & CT_RCU_WATCHING;
	preempt_enable();
	return ret;
}

extern "C" bool rcu_watching_zero_in_eqs(int cpu, int *vp)
{
	int snap = atomic_read(&ct_of(cpu)->state) & ~(CT_STATE_MASK | CT_RCU_WATCHING);

	smp_rmb();
	if (READ_ONCE(*vp))
		return false;
	smp_rmb();
	return snap == (ct_rcu_watching_cpu_acquire(cpu));
}

extern "C" void rcu_momentary_eqs(void)
{
	struct context_tracking *ct = ct_of(smp_processor_id());
	int seq;

	WRITE_ONCE(this_rcu_data()->rcu_need_heavy_qs, false);
	/* Two steps of the counter: a forcing pass sees a new snapshot. */
	seq = atomic_add_return(2 * CT_RCU_WATCHING, &ct->state);
	WARN_ON_ONCE(!(seq & CT_RCU_WATCHING));
	rcu_preempt_deferred_qs(current);
}

extern "C" int rcu_needs_cpu(void)
{
	struct rcu_data *rdp = this_rcu_data();

	return !rcu_segcblist_empty(&rdp->cblist) && !rcu_segcblist_is_offloaded(&rdp->cblist);
}

extern "C" void rcu_request_urgent_qs_task(struct task_struct *t)
{
	int cpu = task_cpu(t);

	if (cpu < 0 || !task_curr(t))
		return;
	__atomic_store_n(&rcu_data_of(cpu)->rcu_urgent_qs, true, __ATOMIC_RELEASE);
}

/* Grace-period thread steps. */

extern "C" void rcu_gp_slow(int delay)
{
	if (rcu_gp_slow_suppress && atomic_read(rcu_gp_slow_suppress))
		return;
	if (delay > 0 &&
	    !(rcu_seq_ctr(rcu_state.gp_seq) % ((unsigned long)rcu_num_nodes * 3 * (unsigned long)delay)))
		schedule_timeout_idle(delay);
}

extern "C" void rcu_gp_slow_register(atomic_t *rgssp)
{
	WARN_ON_ONCE(rcu_gp_slow_suppress);
	WRITE_ONCE(rcu_gp_slow_suppress, rgssp);
}

extern "C" void rcu_gp_slow_unregister(atomic_t *rgssp)
{
	WARN_ON_ONCE(rgssp && rgssp != rcu_gp_slow_suppress && rcu_gp_slow_suppress != nullptr);
	WRITE_ONCE(rcu_gp_slow_suppress, nullptr);
}

extern "C" void rcu_gp_set_torture_wait(int duration) {}

/* A leaf got its first online CPU: tell the ancestors. */
static void rcu_init_new_rnp(struct rcu_node *rnp_leaf)
{
	lockdep_assert_held(&rnp_leaf->lock);
	long mask;
	long oldmask;
	struct rcu_node *rnp = rnp_leaf;

	for (;;) {
		mask = (long)rnp->grpmask;
		rnp = rnp->parent;
		if (rnp == nullptr)
			return;
		raw_spin_lock_rcu_node(rnp);
		oldmask = (long)rnp->qsmaskinit;
		rnp->qsmaskinit |= (unsigned long)mask;
		raw_spin_unlock_rcu_node(rnp);
		if (oldmask)
			return;
	}
}

extern "C" void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf)
{
	long mask;
	struct rcu_node *rnp = rnp_leaf;

	if (WARN_ON_ONCE(rnp_leaf->qsmaskinit) || WARN_ON_ONCE(rcu_preempt_has_tasks(rnp_leaf)))
		return;
	for (;;) {
		mask = (long)rnp->grpmask;
		rnp = rnp->parent;
		if (!rnp)
			break;
		raw_spin_lock_rcu_node(rnp);
		rnp->qsmaskinit &= ~(unsigned long)mask;
		/* Between grace periods, so worker masks cannot be affected. */
		WARN_ON_ONCE(rnp->qsmask);
		if (rnp->qsmaskinit) {
			raw_spin_unlock_rcu_node(rnp);
			return;
		}
		raw_spin_unlock_rcu_node(rnp);
	}
}

extern "C" bool rcu_gp_init(void)
{
	bool start_new_poll;
	unsigned long flags;
	unsigned long oldmask;
	unsigned long mask;
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq_rcu_node(rnp);
	if (!READ_ONCE(rcu_state.gp_flags)) {
		/* Spurious wake-up. */
		raw_spin_unlock_irq_rcu_node(rnp);
		return false;
	}
	WRITE_ONCE(rcu_state.gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		raw_spin_unlock_irq_rcu_node(rnp);
		return false;
	}
	record_gp_stall_check_time();
	/* This grace period covers the direct waiters queued so far. */
	start_new_poll = rcu_sr_normal_gp_init();
	rcu_seq_start(&rcu_state.gp_seq);
	if (!rcu_seq_state(rcu_state.gp_seq_polled))
		rcu_seq_start(&rcu_state.gp_seq_polled);
	rcu_state.gp_seq_polled_snap = rcu_state.gp_seq_polled;
	raw_spin_unlock_irq_rcu_node(rnp);
	/* No free wait-head: those waiters wait for a later grace period. */
	if (start_new_poll)
		(void)start_poll_synchronize_rcu();

	/* Apply CPU arrivals and departures to the leaves, then upwards. */
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
	rcu_for_each_leaf_node(rnp) {
		local_irq_save(flags);
		raw_spin_lock(&rcu_state.ofl_lock);
		raw_spin_lock_rcu_node(rnp);
		if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blkd_tasks) {
			raw_spin_unlock_rcu_node(rnp);
			raw_spin_unlock(&rcu_state.ofl_lock);
			local_irq_restore(flags);
			continue;
		}
		oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		if (!oldmask != !rnp->qsmaskinit) {
			if (!oldmask) {
				if (!rnp->wait_blkd_tasks)
					rcu_init_new_rnp(rnp);
			} else if (rcu_preempt_has_tasks(rnp)) {
				rnp->wait_blkd_tasks = true;
			} else {
				rcu_cleanup_dead_rnp(rnp);
			}
		}
		if (rnp->wait_blkd_tasks && (!rcu_preempt_has_tasks(rnp) || rnp->qsmaskinit)) {
			rnp->wait_blkd_tasks = false;
			if (!rnp->qsmaskinit)
				rcu_cleanup_dead_rnp(rnp);
		}
		raw_spin_unlock_rcu_node(rnp);
		raw_spin_unlock(&rcu_state.ofl_lock);
		local_irq_restore(flags);
	}
	rcu_gp_slow(gp_preinit_delay);

	/* Set up every node, parents before children. */
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
	rcu_for_each_node_breadth_first(rnp) {
		rcu_gp_slow(gp_init_delay);
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rdp = this_rcu_data();
		rcu_preempt_check_blocked_tasks(rnp);
		rnp->qsmask = rnp->qsmaskinit;
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rnp, rdp);
		mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		if ((mask || rnp->wait_blkd_tasks) && rcu_is_leaf_node(rnp))
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		cond_resched();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
	}
	return true;
}

extern "C" int rcu_watching_snap_save(struct rcu_data *rdp)
{
	rdp->watching_snap = ct_rcu_watching_cpu_acquire(rdp->cpu);
	if (!(rdp->watching_snap & CT_RCU_WATCHING)) {
		if (ULONG_CMP_LT(rdp->gp_seq + RCU_SEQ_QUARTER, rdp->mynode->gp_seq))
			WRITE_ONCE(rdp->gpwrap, true);
		return 1;
	}
	return 0;
}

extern "C" int rcu_watching_snap_recheck(struct rcu_data *rdp)
{
	unsigned long jtsq;
	int ret = 0;
	struct rcu_node *rnp = rdp->mynode;

	if (WARN_ON_ONCE(!(rdp->watching_snap & CT_RCU_WATCHING)) ||
	    ct_rcu_watching_cpu_acquire(rdp->cpu) != rdp->watching_snap) {
		if (ULONG_CMP_LT(rdp->gp_seq + RCU_SEQ_QUARTER, rnp->gp_seq))
			WRITE_ONCE(rdp->gpwrap, true);
		return 1;
	}

	/* Offline but still owing a quiescent state: report and dump why. */
	if (WARN_ON_ONCE(!(rdp->grpmask & rcu_rnp_online_cpus(rnp)))) {
		struct rcu_node *rnp1;

		pr_info("rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__,
			rnp->grplo, rnp->grphi, rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
		for (rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
			pr_info("rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
				__func__, rnp1->grplo, rnp1->grphi, rnp1->qsmask, rnp1->qsmaskinit,
				rnp1->qsmaskinitnext, rnp1->rcu_gp_init_mask);
		pr_info("rcu: %s %d: %c online: %ld(%d) offline: %ld(%d)\n", __func__, rdp->cpu,
			".o"[!!(rdp->grpmask & rnp->qsmaskinitnext)], (long)rdp->rcu_onl_gp_seq,
			rdp->rcu_onl_gp_state, (long)rdp->rcu_ofl_gp_seq, rdp->rcu_ofl_gp_state);
		return 1;
	}

	jtsq = READ_ONCE(jiffies_to_sched_qs);
	if (!READ_ONCE(rdp->rcu_need_heavy_qs) &&
	    (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) ||
	     time_after(jiffies, rcu_state.jiffies_resched) || rcu_state.cbovld)) {
		WRITE_ONCE(rdp->rcu_need_heavy_qs, true);
		/* Heavy before urgent: a CPU that sees urgent sees heavy too. */
		__atomic_store_n(&rdp->rcu_urgent_qs, true, __ATOMIC_RELEASE);
	} else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, true);
	}

	if (tick_nohz_full_cpu(rdp->cpu) &&
	    (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq * 3) || rcu_state.cbovld)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, true);
		WRITE_ONCE(rdp->last_fqs_resched, jiffies);
		ret = -1;
	}

	/* More than halfway to a stall warning: poke the CPU harder. */
	if (time_after(jiffies, rcu_state.jiffies_resched)) {
		if (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq)) {
			WRITE_ONCE(rdp->last_fqs_resched, jiffies);
			ret = -1;
		}
		if (!READ_ONCE(rdp->rcu_iw_pending) && rdp->rcu_iw_gp_seq != rnp->gp_seq &&
		    (rnp->ffmask & rdp->grpmask)) {
			rdp->rcu_iw_pending = true;
			rdp->rcu_iw_gp_seq = rnp->gp_seq;
			irq_work_queue_on(&rdp->rcu_iw, rdp->cpu);
		}
		if (rcu_cpu_stall_cputime && rdp->snap_record.gp_seq != rdp->gp_seq) {
			struct rcu_snap_record *rsrp = &rdp->snap_record;

			rsrp->cputime_irq = 0;
			rsrp->cputime_softirq = 0;
			rsrp->cputime_system = 0;
			rsrp->nr_hardirqs = 0;
			rsrp->nr_softirqs = kstat_softirqs_cpu(RCU_SOFTIRQ, rdp->cpu);
			rsrp->nr_csw = 0;
			rsrp->jiffies = jiffies;
			rsrp->gp_seq = rdp->gp_seq;
		}
	}
	return ret;
}

extern "C" void force_qs_rnp(int (*f)(struct rcu_data *rdp))
{
	int cpu;
	unsigned long flags;
	struct rcu_node *rnp;
	unsigned long rsmask[BITS_TO_LONGS(NR_CPUS)] = {};

	rcu_state.cbovld = rcu_state.cbovldnext;
	rcu_state.cbovldnext = false;
	rcu_for_each_leaf_node(rnp) {
		unsigned long mask = 0;

		cond_resched();
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rcu_state.cbovldnext |= !!rnp->cbovldmask;
		if (rnp->qsmask == 0) {
			/* Blocked readers alone are not forced. */
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
			struct rcu_data *rdp = rcu_data_of(cpu);
			int ret = f(rdp);

			if (ret > 0) {
				mask |= rdp->grpmask;
				rcu_disable_urgency_upon_qs(rdp);
			}
			if (ret < 0)
				rsmask[cpu / BITS_PER_LONG] |= 1UL << (cpu % BITS_PER_LONG);
		}
		if (mask)
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	for (cpu = 0; cpu < NR_CPUS; cpu++)
		if (rsmask[cpu / BITS_PER_LONG] & (1UL << (cpu % BITS_PER_LONG)))
			resched_cpu(cpu);
}

extern "C" void rcu_gp_fqs(bool first_time)
{
	int nr_fqs = READ_ONCE(rcu_state.nr_fqs_jiffies_stall);
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.n_force_qs, rcu_state.n_force_qs + 1);
	WARN_ON_ONCE(nr_fqs > 3);
	if (nr_fqs) {
		/* The stall deadline re-arms once the passes after a reset have run. */
		if (nr_fqs == 1)
			WRITE_ONCE(rcu_state.jiffies_stall,
				   jiffies + (unsigned long)rcu_jiffies_till_stall_check());
		WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, --nr_fqs);
	}
	if (first_time)
		force_qs_rnp(rcu_watching_snap_save);
	else
		force_qs_rnp(rcu_watching_snap_recheck);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_lock_irq_rcu_node(rnp);
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & ~RCU_GP_FLAG_FQS);
		raw_spin_unlock_irq_rcu_node(rnp);
	}
}

static bool rcu_gp_qs_complete(void)
{
	struct rcu_node *rnp = rcu_get_root();

	return !READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp);
}

extern "C" void rcu_gp_fqs_loop(void)
{
	bool first_gp_fqs = true;
	int gf = 0;
	unsigned long j;
	int ret = 0;

	j = READ_ONCE(jiffies_till_first_fqs);
	if (rcu_state.cbovld)
		gf = RCU_GP_FLAG_OVLD;
	for (;;) {
		if (rcu_state.cbovld) {
			j = (j + 2) / 3;
			if (j <= 0)
				j = 1;
		}
		if (!ret || time_before(jiffies + j, rcu_state.jiffies_force_qs)) {
			WRITE_ONCE(rcu_state.jiffies_force_qs, jiffies + j);
			WRITE_ONCE(rcu_state.jiffies_kick_kthreads, jiffies + (j ? 3 * j : 2));
		}
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
		(void)rcu_swait_event_timeout(
			&rcu_state.gp_wq,
			[&gf] {
				if (gf & RCU_GP_FLAG_OVLD)
					return true;
				gf = READ_ONCE(rcu_state.gp_flags);
				return (gf & RCU_GP_FLAG_FQS) || rcu_gp_qs_complete() ||
				       rcu_gp_should_stop();
			},
			TASK_IDLE, (long)j);
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);
		if (rcu_gp_qs_complete())
			break;
		if (rcu_gp_should_stop())
			return;
		if (!time_after(rcu_state.jiffies_force_qs, jiffies) ||
		    (gf & (RCU_GP_FLAG_FQS | RCU_GP_FLAG_OVLD))) {
			rcu_gp_fqs(first_gp_fqs);
			gf = 0;
			if (first_gp_fqs) {
				first_gp_fqs = false;
				gf = rcu_state.cbovld ? RCU_GP_FLAG_OVLD : 0;
			}
			cond_resched();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			ret = 0;
			j = READ_ONCE(jiffies_till_next_fqs);
		} else {
			/* Early wake-up: keep the old forcing time. */
			cond_resched();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			WARN_ON(signal_pending(current));
			ret = 1;
			j = jiffies;
			if (time_after(jiffies, rcu_state.jiffies_force_qs))
				j = 1;
			else
				j = rcu_state.jiffies_force_qs - j;
			gf = 0;
		}
	}
}

extern "C" void rcu_gp_cleanup(void)
{
	unsigned long gp_duration;
	unsigned long new_gp_seq;
	bool needgp = false;
	bool offloaded;
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root();
	struct rcu_swait_queue *sq;

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq_rcu_node(rnp);
	rcu_state.gp_end = jiffies;
	gp_duration = rcu_state.gp_end - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	if (rcu_state.gp_seq_polled_snap == rcu_state.gp_seq_polled)
		rcu_seq_end(&rcu_state.gp_seq_polled);
	rcu_state.gp_seq_polled_snap = 0;
	raw_spin_unlock_irq_rcu_node(rnp);

	new_gp_seq = rcu_state.gp_seq;
	rcu_seq_end(&new_gp_seq);
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irq_rcu_node(rnp);
		if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp)))
			dump_blkd_tasks(rnp, 10);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		if (!rnp->parent)
			smp_mb();
		rdp = this_rcu_data();
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rnp, rdp) || needgp;
		needgp = ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed) || needgp;
		if (!ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
			WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
		if (rcu_is_leaf_node(rnp) && qovld_calc > 0) {
			int cpu;

			for_each_leaf_node_cpu_mask(rnp, cpu, rnp->cbovldmask)
				if (rcu_segcblist_n_cbs(&rcu_data_of(cpu)->cblist) < qovld_calc)
					rnp->cbovldmask &= ~leaf_node_cpu_bit(rnp, cpu);
		}
		sq = &rnp->nocb_gp_wq[rcu_seq_ctr(new_gp_seq) & 0x1];
		raw_spin_unlock_irq_rcu_node(rnp);
		rcu_swake_up_all(sq);
		cond_resched();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
		rcu_gp_slow(gp_cleanup_delay);
	}

	rnp = rcu_get_root();
	raw_spin_lock_irq_rcu_node(rnp);
	smp_mb();
	rcu_seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
	if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	rdp = this_rcu_data();
	offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);
	if ((offloaded || !rcu_accelerate_cbs(rnp, rdp)) && needgp) {
		WRITE_ONCE(rcu_state.gp_flags, RCU_GP_FLAG_INIT);
		WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	} else {
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & RCU_GP_FLAG_INIT);
	}
	raw_spin_unlock_irq_rcu_node(rnp);
	rcu_sr_normal_gp_cleanup();
}

extern "C" bool rcu_gp_should_stop(void)
{
	return READ_ONCE(gp_kthread_stop);
}

/* Stops the thread loop; used by host tests that run the thread on a host thread. */
extern "C" void rcu_gp_kthread_stop(void)
{
	WRITE_ONCE(gp_kthread_stop, true);
	rcu_swake_up_all(&rcu_state.gp_wq);
}

/*
 * The grace-period thread: wait for a request, start the grace period over
 * the tree, wait for and force quiescent states, clean up.
 */
extern "C" int rcu_gp_kthread(void *unused)
{
	WRITE_ONCE(gp_kthread_stop, false);
	if (!READ_ONCE(rcu_state.gp_kthread))
		__atomic_store_n(&rcu_state.gp_kthread, current, __ATOMIC_RELEASE);
	while (!rcu_gp_should_stop()) {
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
			rcu_swait_event(
				&rcu_state.gp_wq,
				[] {
					return (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT) ||
					       rcu_gp_should_stop();
				},
				TASK_IDLE);
			if (rcu_gp_should_stop())
				goto out;
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
			cond_resched();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			WARN_ON(signal_pending(current));
		}
		rcu_gp_fqs_loop();
		if (rcu_gp_should_stop() && !rcu_gp_qs_complete())
			goto out;
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
		rcu_gp_cleanup();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
	}
out:
	WRITE_ONCE(rcu_state.gp_kthread, nullptr);
	return 0;
}

extern "C" void rcu_force_quiescent_state(void)
{
	unsigned long flags;
	bool ret;
	struct rcu_node *rnp;
	struct rcu_node *rnp_old = nullptr;

	if (!rcu_gp_in_progress())
		return;
	/* Funnel through the fqs locks; a busy lock means someone is ahead. */
	rnp = this_rcu_data()->mynode;
	for (; rnp != nullptr; rnp = rnp->parent) {
		ret = (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) ||
		      !raw_spin_trylock(&rnp->fqslock);
		if (rnp_old != nullptr)
			raw_spin_unlock(&rnp_old->fqslock);
		if (ret)
			return;
		rnp_old = rnp;
	}
	raw_spin_lock_irqsave_rcu_node(rnp_old, flags);
	raw_spin_unlock(&rnp_old->fqslock);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
		return;
	}
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
	rcu_gp_kthread_wake();
}
