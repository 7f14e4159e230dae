/*
 * Tree RCU: the tree of nodes, grace-period numbers, the request path,
 * quiescent-state reporting, the grace-period thread's steps and callback
 * invocation.
 *
 * Lock order: a child node's lock before its parent's; the reporting path
 * releases a child before taking its parent. Node locks are taken with
 * interrupts off.
 */
#define MODULE_PARAM_PREFIX "rcutree."

#include <kavro/bug.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

#include "rcu_seq.h"
#include "tree.h"

extern "C" {

struct rcu_state rcu_state;
int rcu_num_lvls = RCU_NUM_LVLS;
int num_rcu_lvl[RCU_NUM_LVLS] = {NUM_RCU_LVL_0, NUM_RCU_LVL_1, NUM_RCU_LVL_2};
int rcu_num_nodes = NUM_RCU_NODES;
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
bool rcu_fanout_exact;
bool dump_tree;
int rcu_scheduler_fully_active;
long blimit = 10;

}

module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(dump_tree, bool, 0444);
module_param(blimit, long, 0444);

/* Per-CPU records in a fixed array until per-CPU areas exist. */
static struct rcu_data rcu_data_array[NR_CPUS];
static unsigned int geometry_nr_cpu_ids;
static bool gp_kthread_stop;

extern "C" struct rcu_data *rcu_data_of(int cpu)
{
	return &rcu_data_array[cpu];
}

static inline struct rcu_data *this_rcu_data(void)
{
	return &rcu_data_array[smp_processor_id()];
}

static inline struct rcu_node *rcu_get_root(void)
{
	return &rcu_state.node[0];
}

extern "C" bool rcu_gp_in_progress(void)
{
	return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq));
}

extern "C" unsigned long rcu_get_gp_seq(void)
{
	return READ_ONCE(rcu_state.gp_seq);
}

/* Geometry and set-up. */

extern "C" void rcu_init_geometry(void)
{
	int rcu_capacity[RCU_NUM_LVLS];
	static bool initialized;

	if (initialized) {
		WARN_ON_ONCE(geometry_nr_cpu_ids != nr_cpu_ids);
		return;
	}
	initialized = true;
	geometry_nr_cpu_ids = nr_cpu_ids;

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

static void rcu_boot_init_percpu_data(int cpu)
{
	struct rcu_data *rdp = rcu_data_of(cpu);

	rdp->grpmask = 1UL << (cpu - rdp->mynode->grplo);
	rdp->barrier_head.next = &rdp->barrier_head;
	rdp->barrier_seq_snap = rcu_state.barrier_sequence;
	rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
	rdp->rcu_ofl_gp_state = RCU_GP_CLEANED;
	rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
	rdp->rcu_onl_gp_state = RCU_GP_CLEANED;
	rdp->last_sched_clock = jiffies;
	rdp->cpu = cpu;
}

static void rcu_dump_rcu_node_tree(void)
{
	int level = 0;
	struct rcu_node *rnp;

	pr_info("rcu: rcu_node tree layout dump\n");
	pr_info("rcu:  ");
	rcu_for_each_node_breadth_first(rnp) {
		if (rnp->level != level) {
			pr_cont("\n");
			pr_info("rcu:  ");
			level = rnp->level;
		}
		pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
	}
	pr_cont("\n");
}

static void rcu_init_one(void)
{
	int levelspread[RCU_NUM_LVLS];
	int cpustride = 1;
	struct rcu_node *rnp;

	if (rcu_num_lvls <= 0 || rcu_num_lvls > RCU_NUM_LVLS)
		panic("rcu_init_one: rcu_num_lvls out of range");

	rcu_state.level[0] = &rcu_state.node[0];
	for (int i = 1; i < rcu_num_lvls; i++)
		rcu_state.level[i] = rcu_state.level[i - 1] + num_rcu_lvl[i - 1];

	if (rcu_fanout_exact) {
		levelspread[rcu_num_lvls - 1] = rcu_fanout_leaf;
		for (int i = rcu_num_lvls - 2; i >= 0; i--)
			levelspread[i] = RCU_FANOUT;
	} else {
		int ccur, cprv = (int)nr_cpu_ids;
		for (int i = rcu_num_lvls - 1; i >= 0; i--) {
			ccur = num_rcu_lvl[i];
			levelspread[i] = (cprv + ccur - 1) / ccur;
			cprv = ccur;
		}
	}

	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		cpustride *= levelspread[i];
		rnp = rcu_state.level[i];
		for (int j = 0; j < num_rcu_lvl[i]; j++, rnp++) {
			raw_spin_lock_init(&rnp->lock);
			raw_spin_lock_init(&rnp->fqslock);
			rnp->gp_seq = rcu_state.gp_seq;
			rnp->gp_seq_needed = rcu_state.gp_seq;
			rnp->completedqs = rcu_state.gp_seq;
			rnp->qsmask = 0;
			rnp->qsmaskinit = 0;
			rnp->grplo = j * cpustride;
			rnp->grphi = (j + 1) * cpustride - 1;
			if (rnp->grphi >= (int)nr_cpu_ids)
				rnp->grphi = (int)nr_cpu_ids - 1;
			if (i == 0) {
				rnp->grpnum = 0;
				rnp->grpmask = 0;
				rnp->parent = nullptr;
			} else {
				rnp->grpnum = (u8)(j % levelspread[i - 1]);
				rnp->grpmask = 1UL << rnp->grpnum;
				rnp->parent = rcu_state.level[i - 1] + j / levelspread[i - 1];
			}
			rnp->level = (u8)i;
			rnp->blkd_tasks.next = rnp->blkd_tasks.prev = &rnp->blkd_tasks;
		}
	}

	rnp = rcu_first_leaf_node();
	for (unsigned int cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		while ((int)cpu > rnp->grphi)
			rnp++;
		rcu_data_of((int)cpu)->mynode = rnp;
		rcu_boot_init_percpu_data((int)cpu);
	}

	if (dump_tree)
		rcu_dump_rcu_node_tree();
}

extern "C" int rcutree_prepare_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = rcu_data_of((int)cpu);
	struct rcu_node *rnp = rcu_get_root();

	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = rcu_state.n_force_qs;
	rdp->blimit = blimit;
	raw_spin_unlock(&rnp->lock);

	if (!rcu_segcblist_is_enabled(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);

	rnp = rdp->mynode;
	raw_spin_lock(&rnp->lock);
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->cpu_no_qs.b.norm = true;
	rdp->core_needs_qs = false;
	rdp->rcu_iw_gp_seq = rdp->gp_seq - 1;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	rcu_state.n_online_cpus++;
	return 0;
}

extern "C" void rcutree_report_cpu_starting(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = rcu_data_of((int)cpu);
	struct rcu_node *rnp = rdp->mynode;

	if (rdp->cpu_started)
		return;
	rdp->cpu_started = true;

	flags = _raw_spin_lock_irqsave(&rcu_state.ofl_lock);
	raw_spin_lock(&rcu_state.barrier_lock);
	raw_spin_lock(&rnp->lock);
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | rdp->grpmask);
	raw_spin_unlock(&rcu_state.barrier_lock);
	__atomic_store_n(&rcu_state.ncpus, rcu_state.ncpus + 1, __ATOMIC_RELEASE);
	rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_onl_gp_state = READ_ONCE(rcu_state.gp_state);
	raw_spin_unlock(&rnp->lock);
	_raw_spin_unlock_irqrestore(&rcu_state.ofl_lock, flags);
	WRITE_ONCE(rdp->beenonline, true);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

extern "C" void rcu_init(void)
{
	rcupdate_announce_bootup_oddness();
	rcu_state.gp_seq = RCU_SEQ_GP_START;
	rcu_state.name = "rcu_preempt";
	rcu_state.abbr = 'p';
	raw_spin_lock_init(&rcu_state.barrier_lock);
	raw_spin_lock_init(&rcu_state.ofl_lock);
	rcu_init_geometry();
	rcu_init_one();

	unsigned int cpu = (unsigned int)smp_processor_id();
	rcutree_prepare_cpu(cpu);
	rcutree_report_cpu_starting(cpu);
}

extern "C" void rcu_scheduler_starting(void)
{
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

/* Requesting grace periods. */

extern "C" void rcu_gp_kthread_wake(void)
{
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);

	if (!READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	if (current == t && !(preempt_count() & __KAVRO_IRQ_CONTEXT_MASK))
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	rcuwait_wake_up(&rcu_state.gp_wq);
}

extern "C" bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp,
				  unsigned long gp_seq_req)
{
	bool ret = false;
	struct rcu_node *rnp;

	for (rnp = rnp_start; true; rnp = rnp->parent) {
		if (rnp != rnp_start)
			raw_spin_lock(&rnp->lock);
		if (ULONG_CMP_GE(rnp->gp_seq_needed, gp_seq_req) ||
		    rcu_seq_started(&rnp->gp_seq, gp_seq_req) ||
		    (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq))))
			goto unlock_out; /* Prestarted */
		WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
		if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
			goto unlock_out; /* Startedleaf */
		if (rnp != rnp_start && rnp->parent != nullptr)
			raw_spin_unlock(&rnp->lock);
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
		raw_spin_unlock(&rnp->lock);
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

static void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);
	bool needwake;

	if (!READ_ONCE(rdp->gpwrap) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
		(void)rcu_segcblist_accelerate(&rdp->cblist, c);
		return;
	}
	raw_spin_lock(&rnp->lock);
	needwake = rcu_accelerate_cbs(rnp, rdp);
	raw_spin_unlock(&rnp->lock);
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
		rdp->last_fqs_resched = jiffies;
	}
	rdp->gp_seq = rnp->gp_seq;
	if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	WRITE_ONCE(rdp->gpwrap, false);

	const unsigned long quarter = (1UL << 62) - 1;
	if (ULONG_CMP_LT(rdp->gp_seq + quarter, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + quarter, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + quarter;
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
	needwake = __note_gp_changes(rnp, rdp);
	raw_spin_unlock(&rnp->lock);
	local_irq_restore(flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

/* Quiescent-state reporting. */

/* The last quiescent state of the grace period: let the thread clean up. */
static void rcu_report_qs_rsp(unsigned long flags)
{
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rcu_get_root()->lock, flags);
	rcu_gp_kthread_wake();
}

/* Entered with rnp locked; releases it. */
static void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps,
			      unsigned long flags)
{
	unsigned long oldmask = 0;
	struct rcu_node *rnp_c;

	for (;;) {
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			/* Already reported, or a stale report from an earlier grace period. */
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask != 0) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->grpmask;
		if (rnp->parent == nullptr)
			break;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_irqsave(&rnp->lock, flags);
		oldmask = READ_ONCE(rnp_c->qsmask);
		(void)oldmask;
	}
	rcu_report_qs_rsp(flags);
}

static void rcu_report_qs_rdp(struct rcu_data *rdp)
{
	unsigned long flags;
	unsigned long mask;
	bool needacc = false;
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
		/* The quiescent state belongs to an earlier grace period. */
		rdp->cpu_no_qs.b.norm = true;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	mask = rdp->grpmask;
	rdp->core_needs_qs = false;
	if ((rnp->qsmask & mask) == 0) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	} else {
		if (!rcu_segcblist_is_offloaded(&rdp->cblist))
			needacc = rcu_accelerate_cbs(rnp, rdp);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		if (needacc)
			rcu_gp_kthread_wake();
	}
}

extern "C" void rcu_qs(void)
{
	struct rcu_data *rdp = this_rcu_data();
	if (!rdp->cpu_no_qs.b.norm)
		return;
	WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
}

static void rcu_check_quiescent_state(struct rcu_data *rdp)
{
	note_gp_changes(rdp);
	if (!rdp->core_needs_qs)
		return;
	if (rdp->cpu_no_qs.b.norm)
		return;
	rcu_report_qs_rdp(rdp);
}

/* Grace-period thread steps. */

extern "C" bool rcu_gp_init(void)
{
	unsigned long flags;
	struct rcu_node *rnp = rcu_get_root();
	struct rcu_data *rdp;

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	if (!READ_ONCE(rcu_state.gp_flags)) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	WRITE_ONCE(rcu_state.gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	rcu_state.gp_start = jiffies;
	rcu_seq_start(&rcu_state.gp_seq);
	raw_spin_unlock_irq(&rnp->lock);

	/* Apply CPU arrivals to the leaves, then push them up the tree. */
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
	flags = _raw_spin_lock_irqsave(&rcu_state.ofl_lock);
	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock(&rnp->lock);
		unsigned long oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		if (!oldmask != !rnp->qsmaskinit) {
			for (struct rcu_node *c = rnp, *p = rnp->parent; p; c = p, p = p->parent) {
				raw_spin_lock(&p->lock);
				bool was = p->qsmaskinit;
				if (rnp->qsmaskinit)
					p->qsmaskinit |= c->grpmask;
				else
					p->qsmaskinit &= ~c->grpmask;
				bool now = p->qsmaskinit;
				raw_spin_unlock(&p->lock);
				if (was == now)
					break;
			}
		}
		raw_spin_unlock(&rnp->lock);
	}
	_raw_spin_unlock_irqrestore(&rcu_state.ofl_lock, flags);

	/* Set up every node, parents before children. */
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		rdp = this_rcu_data();
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rnp, rdp);
		if (!rnp->qsmask) {
			/* Nothing online below: report at once (releases the lock). */
			rcu_report_qs_rnp(0, rnp, rnp->gp_seq, flags);
			continue;
		}
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
	return true;
}

static bool rcu_gp_done(void)
{
	struct rcu_node *rnp = rcu_get_root();
	return !READ_ONCE(rnp->qsmask);
}

extern "C" void rcu_gp_cleanup(void)
{
	unsigned long gp_duration;
	unsigned long new_gp_seq;
	bool needgp = false;
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root();

	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	rcu_state.gp_end = jiffies;
	gp_duration = rcu_state.gp_end - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	raw_spin_unlock_irq(&rnp->lock);

	new_gp_seq = rcu_state.gp_seq;
	rcu_seq_end(&new_gp_seq);
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irq(&rnp->lock);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		if (!rnp->parent)
			smp_mb();
		rdp = this_rcu_data();
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rnp, rdp) || needgp;
		needgp = ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed) || needgp;
		raw_spin_unlock_irq(&rnp->lock);
	}

	rnp = rcu_get_root();
	raw_spin_lock_irq(&rnp->lock);
	rcu_seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
	rdp = this_rcu_data();
	if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	if (!rcu_accelerate_cbs(rnp, rdp) && needgp) {
		WRITE_ONCE(rcu_state.gp_flags, RCU_GP_FLAG_INIT);
		WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	} else {
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & RCU_GP_FLAG_INIT);
	}
	raw_spin_unlock_irq(&rnp->lock);
}

extern "C" bool rcu_gp_should_stop(void)
{
	return READ_ONCE(gp_kthread_stop);
}

extern "C" void rcu_gp_kthread_stop(void)
{
	WRITE_ONCE(gp_kthread_stop, true);
	if (READ_ONCE(rcu_state.gp_kthread))
		rcuwait_wake_up(&rcu_state.gp_wq);
}

/* Sleep on gp_wq until cond() holds or the thread is told to stop. */
template <typename Cond> static void rcu_gp_wait(Cond cond)
{
	__atomic_store_n(&rcu_state.gp_wq.task, current, __ATOMIC_SEQ_CST);
	for (;;) {
		set_current_state(TASK_IDLE);
		if (cond() || rcu_gp_should_stop())
			break;
		schedule();
	}
	finish_rcuwait(&rcu_state.gp_wq);
}

/*
 * The grace-period thread: wait for a request, start the grace period over
 * the tree, wait for every quiescent state, clean up. Forcing quiescent
 * states from idle CPUs and the stall timers arrive with the tick.
 */
extern "C" int rcu_gp_kthread(void *unused)
{
	WRITE_ONCE(rcu_state.gp_kthread, current);
	while (!rcu_gp_should_stop()) {
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
			rcu_gp_wait([] { return READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT; });
			if (rcu_gp_should_stop())
				goto out;
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
		}
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
		rcu_gp_wait(rcu_gp_done);
		if (rcu_gp_should_stop() && !rcu_gp_done())
			goto out;
		rcu_gp_cleanup();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
	}
out:
	WRITE_ONCE(rcu_state.gp_kthread, nullptr);
	return 0;
}

/* Callbacks. */

static void rcu_do_batch(struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_cblist rcl;
	struct rcu_head *rhp;
	long count = 0;

	if (!rcu_segcblist_ready_cbs(&rdp->cblist))
		return;
	rcu_cblist_init(&rcl);
	local_irq_save(flags);
	rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
	local_irq_restore(flags);

	for (rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		rcu_callback_t f = rhp->func;
		count++;
		WRITE_ONCE(rhp->func, (rcu_callback_t)nullptr);
		f(rhp);
	}

	local_irq_save(flags);
	rdp->n_cbs_invoked += (unsigned long)count;
	rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
	rcu_segcblist_add_len(&rdp->cblist, -count);
	if (rcu_segcblist_n_cbs(&rdp->cblist) == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = rcu_state.n_force_qs;
	}
	local_irq_restore(flags);
}

/*
 * Core processing on this CPU: notice grace-period changes, report a
 * quiescent state the CPU has passed, and invoke ready callbacks.
 */
extern "C" void rcu_core(void)
{
	unsigned long flags;
	struct rcu_data *rdp = this_rcu_data();

	if (!rdp->beenonline)
		return;
	rcu_check_quiescent_state(rdp);

	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_is_offloaded(&rdp->cblist)) {
		local_irq_save(flags);
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_WAIT_TAIL))
			rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
		local_irq_restore(flags);
	}

	if (!rcu_segcblist_is_offloaded(&rdp->cblist) && rcu_segcblist_ready_cbs(&rdp->cblist) &&
	    rcu_scheduler_fully_active)
		rcu_do_batch(rdp);
}

extern "C" void __call_rcu_common(struct rcu_head *head, rcu_callback_t func, bool lazy)
{
	unsigned long flags;
	struct rcu_data *rdp;

	WARN_ON_ONCE((unsigned long)head & 0x7);
	if (WARN_ON_ONCE(!func))
		return;
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	rdp = this_rcu_data();

	if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
		WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
	}
	rcu_segcblist_enqueue(&rdp->cblist, head);

	if (!irqs_disabled_flags(flags) && rdp->beenonline) {
		note_gp_changes(rdp);
		if (!rcu_gp_in_progress())
			rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
	}
	local_irq_restore(flags);
}

/*
 * Before the scheduler starts the caller is the only task on the only
 * CPU, so the wait is itself a grace period: count one.
 */
extern "C" void rcu_synchronize_before_scheduler(void)
{
	unsigned long flags;
	struct rcu_node *rnp;

	local_irq_save(flags);
	rcu_seq_start(&rcu_state.gp_seq_polled_snap);
	rcu_seq_end(&rcu_state.gp_seq_polled_snap);
	WARN_ON_ONCE(rcu_state.n_online_cpus > 1);
	rcu_state.gp_seq += (1UL << RCU_SEQ_CTR_SHIFT);
	for (rnp = this_rcu_data()->mynode; rnp; rnp = rnp->parent)
		rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
	local_irq_restore(flags);
}
