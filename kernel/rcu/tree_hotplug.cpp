/*
 * Tree RCU and CPU hotplug, and bringing tree RCU up at boot. A grace
 * period waits only for CPUs in the leaves' qsmaskinitnext: the incoming
 * CPU adds itself early in its start, the outgoing CPU removes itself from
 * its idle loop at the very end, and the grace-period thread applies the
 * changes at the start of the next grace period.
 *
 * Lock order: ofl_lock, barrier_lock, leaf (start report); ofl_lock, leaf
 * (death report); barrier_lock, offloading lock, leaf (migration).
 */
#define MODULE_PARAM_PREFIX "rcutree."

#include <kavro/init.h>
#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/err.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

#include "rcu_seq.h"
#include "tree.h"

#define RCU_SEQ_QUARTER ((1UL << 62) - 1)

extern "C" {

bool rcu_cpu_online(int cpu)
{
	return rcu_rdp_cpu_online(rcu_data_of(cpu));
}

bool rcu_cpu_beenfullyonline(int cpu)
{
	return smp_load_acquire(&rcu_data_of(cpu)->beenonline);
}

int rcutree_prepare_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = rcu_data_of((int)cpu);
	struct rcu_node *rnp = rcu_get_root();

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	rdp->blimit = blimit;
	ct_of((int)cpu)->nesting = 1;
	raw_spin_unlock_rcu_node(rnp);

	/* Disabled when its callbacks were migrated, or never set up. */
	if (!rcu_segcblist_is_enabled(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);

	rnp = rdp->mynode;
	raw_spin_lock_rcu_node(rnp);
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->cpu_no_qs.b.norm = true;
	rdp->core_needs_qs = false;
	rdp->rcu_iw_pending = false;
	init_irq_work(&rdp->rcu_iw, rcu_iw_handler);
	rdp->rcu_iw_gp_seq = rdp->gp_seq - 1;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	init_irq_work(&rdp->defer_qs_iw, rcu_preempt_deferred_qs_handler);
	if (READ_ONCE(rcu_scheduler_fully_active))
		rcu_spawn_rnp_kthreads(rnp);
	rcu_spawn_cpu_nocb_kthread((int)cpu);
	WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus + 1);
	return 0;
}

void rcutree_report_cpu_starting(unsigned int cpu)
{
	unsigned long flags;
	unsigned long mask;
	struct rcu_data *rdp = rcu_data_of((int)cpu);
	struct rcu_node *rnp = rdp->mynode;
	struct context_tracking *ct = ct_of((int)cpu);
	bool newcpu;

	if (rdp->cpu_started)
		return;
	rdp->cpu_started = true;

	mask = rdp->grpmask;
	local_irq_save(flags);
	raw_spin_lock(&rcu_state.ofl_lock);
	if (!(atomic_read(&ct->state) & CT_RCU_WATCHING))
		atomic_add(CT_RCU_WATCHING, &ct->state);
	raw_spin_lock(&rcu_state.barrier_lock);
	raw_spin_lock_rcu_node(rnp);
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
	/* The barrier tests qsmaskinitnext under barrier_lock. */
	raw_spin_unlock(&rcu_state.barrier_lock);
	newcpu = !(rnp->expmaskinitnext & mask);
	rnp->expmaskinitnext |= mask;
	if (newcpu)
		smp_store_release(&rcu_state.ncpus, rcu_state.ncpus + 1);
	if (ULONG_CMP_LT(rdp->gp_seq + RCU_SEQ_QUARTER, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + RCU_SEQ_QUARTER, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + RCU_SEQ_QUARTER;
	rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_onl_gp_state = READ_ONCE(rcu_state.gp_state);

	if (WARN_ON_ONCE(rnp->qsmask & mask)) {
		/* A grace period waits for a CPU that is only now coming up. */
		rcu_disable_urgency_upon_qs(rdp);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		local_irq_save(flags);
	} else {
		raw_spin_unlock_rcu_node(rnp);
	}
	raw_spin_unlock(&rcu_state.ofl_lock);
	local_irq_restore(flags);
	smp_store_release(&rdp->beenonline, true);
	smp_mb();
}

void rcutree_report_cpu_dead(void)
{
	unsigned long flags;
	unsigned long mask;
	struct rcu_data *rdp = this_rcu_data();
	struct rcu_node *rnp = rdp->mynode;

	do_nocb_deferred_wakeup(rdp);
	rcu_preempt_deferred_qs(current);

	mask = rdp->grpmask;
	local_irq_save(flags);
	raw_spin_lock(&rcu_state.ofl_lock);
	raw_spin_lock_rcu_node(rnp);
	rdp->rcu_ofl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_ofl_gp_state = READ_ONCE(rcu_state.gp_state);
	if (rnp->qsmask & mask) {
		/* Report before the bit leaves qsmaskinitnext. */
		rcu_disable_urgency_upon_qs(rdp);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		local_irq_save(flags);
		raw_spin_lock_rcu_node(rnp);
	}
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
	raw_spin_unlock_rcu_node(rnp);
	raw_spin_unlock(&rcu_state.ofl_lock);
	local_irq_restore(flags);
	rdp->cpu_started = false;
}

void rcutree_migrate_callbacks(int cpu)
{
	unsigned long flags;
	struct rcu_data *my_rdp;
	struct rcu_node *my_rnp;
	struct rcu_data *rdp = rcu_data_of(cpu);
	bool needwake;
	bool my_offloaded;

	if (rcu_segcblist_is_offloaded(&rdp->cblist))
		return;

	raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
	if (rcu_segcblist_empty(&rdp->cblist)) {
		raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
		return;
	}
	WARN_ON_ONCE(rcu_rdp_cpu_online(rdp));
	rcu_barrier_entrain(rdp);
	my_rdp = this_rcu_data();
	my_rnp = my_rdp->mynode;
	my_offloaded = rcu_segcblist_is_offloaded(&my_rdp->cblist);
	if (my_offloaded) {
		raw_spin_lock(&my_rdp->nocb_lock);
		WARN_ON_ONCE(!rcu_nocb_flush_bypass(my_rdp, nullptr, jiffies, false));
	}
	raw_spin_lock_rcu_node(my_rnp);
	needwake = rcu_advance_cbs(my_rnp, rdp) || rcu_advance_cbs(my_rnp, my_rdp);
	rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
	raw_spin_unlock(&rcu_state.barrier_lock);
	needwake = needwake || rcu_advance_cbs(my_rnp, my_rdp);
	rcu_segcblist_disable(&rdp->cblist);
	WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
	if (qovld_calc > 0) {
		if (rcu_segcblist_n_cbs(&my_rdp->cblist) >= qovld_calc)
			my_rnp->cbovldmask |= my_rdp->grpmask;
		else
			my_rnp->cbovldmask &= ~my_rdp->grpmask;
	}
	if (my_offloaded) {
		raw_spin_unlock_rcu_node(my_rnp);
		__call_rcu_nocb_wake(my_rdp, true, flags);
	} else {
		raw_spin_unlock_rcu_node(my_rnp);
		local_irq_restore(flags);
	}
	if (needwake)
		rcu_gp_kthread_wake();
	WARN_ONCE(rcu_segcblist_n_cbs(&rdp->cblist) != 0 || !rcu_segcblist_empty(&rdp->cblist),
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
		  (unsigned long)rcu_segcblist_n_cbs(&rdp->cblist),
		  (void *)rcu_segcblist_first_cb(&rdp->cblist));
}

int rcutree_dead_cpu(unsigned int cpu)
{
	WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus - 1);
	return 0;
}

int rcutree_dying_cpu(unsigned int cpu)
{
	return 0;
}

int rcutree_online_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = rcu_data_of((int)cpu);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rnp->ffmask |= rdp->grpmask;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return 0;
	rcutree_affinity_setting(cpu, -1);
	return 0;
}

int rcutree_offline_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = rcu_data_of((int)cpu);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rnp->ffmask &= ~rdp->grpmask;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	rcutree_affinity_setting(cpu, (int)cpu);
	return 0;
}

/*
 * Keeps a leaf's expedited worker on the leaf's online CPUs. Thread
 * placement belongs to the scheduler; until it exists the computed set
 * only decides whether the worker may run anywhere.
 */
void rcutree_affinity_setting(unsigned int cpu, int outgoing)
{
	struct rcu_node *rnp = rcu_data_of((int)cpu)->mynode;
	unsigned long mask = 0;
	int c;

	if (!rnp->exp_kworker || !rnp->exp_kworker->task)
		return;
	mutex_lock(&rnp->kthread_mutex);
	WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
	for_each_leaf_node_possible_cpu(rnp, c)
		if ((rnp->qsmaskinitnext & leaf_node_cpu_bit(rnp, c)) && c != outgoing)
			mask |= leaf_node_cpu_bit(rnp, c);
	(void)mask;
	mutex_unlock(&rnp->kthread_mutex);
}

} // extern "C"

/* Boot. */

static void rcu_boot_init_percpu_data(int cpu)
{
	struct rcu_data *rdp = rcu_data_of(cpu);
	struct context_tracking *ct = ct_of(cpu);

	rdp->grpmask = leaf_node_cpu_bit(rdp->mynode, cpu);
	INIT_WORK(&rdp->strict_work, strict_work_handler);
	WARN_ON_ONCE(ct->nesting != 1);
	WARN_ON_ONCE(!(atomic_read(&ct->state) & CT_RCU_WATCHING));
	rdp->barrier_seq_snap = rcu_state.barrier_sequence;
	rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
	rdp->rcu_ofl_gp_state = RCU_GP_CLEANED;
	rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
	rdp->rcu_onl_gp_state = RCU_GP_CLEANED;
	rdp->last_sched_clock = jiffies;
	rdp->cpu = cpu;
	rcu_boot_init_nocb_percpu_data(rdp);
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
			INIT_LIST_HEAD(&rnp->blkd_tasks);
			rnp->gp_tasks = nullptr;
			rnp->exp_tasks = nullptr;
			rcu_swait_init(&rnp->nocb_gp_wq[0]);
			rcu_swait_init(&rnp->nocb_gp_wq[1]);
			for (auto &q : rnp->exp_wq)
				rcu_swait_init(&q);
			spin_lock_init(&rnp->exp_lock);
			mutex_init(&rnp->kthread_mutex);
			raw_spin_lock_init(&rnp->exp_poll_lock);
			rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
			INIT_WORK(&rnp->exp_poll_wq, sync_rcu_do_polled_gp);
		}
	}

	rcu_swait_init(&rcu_state.gp_wq);
	rcu_swait_init(&rcu_state.expedited_wq);
	rnp = rcu_first_leaf_node();
	for (unsigned int cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		while ((int)cpu > rnp->grphi)
			rnp++;
		rcu_data_of((int)cpu)->mynode = rnp;
		rcu_data_of((int)cpu)->barrier_head.next = &rcu_data_of((int)cpu)->barrier_head;
		rcu_boot_init_percpu_data((int)cpu);
	}
}

/* The non-default settings, one line each. */
static void rcu_bootup_announce_oddness(void)
{
	if (rcu_fanout_exact)
		pr_info("rcu: \tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
		pr_info("rcu: \tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != RCU_MAX_CPUS)
		pr_info("rcu: \tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", RCU_MAX_CPUS,
			nr_cpu_ids);
	if (blimit != 10)
		pr_info("rcu: \tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
	if (qhimark != 10000)
		pr_info("rcu: \tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
	if (qlowmark != 100)
		pr_info("rcu: \tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
	if (qovld != 20000)
		pr_info("rcu: \tBoot-time adjustment of callback overload level to %ld.\n", qovld);
	if (jiffies_till_first_fqs != ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_first_fqs);
	if (jiffies_till_next_fqs != ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_next_fqs);
	if (jiffies_till_sched_qs != ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
			(long)jiffies_till_sched_qs);
	if (rcu_kick_kthreads)
		pr_info("rcu: \tKick kthreads if too-long grace period.\n");
	if (gp_preinit_delay)
		pr_info("rcu: \tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		pr_info("rcu: \tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	if (gp_cleanup_delay)
		pr_info("rcu: \tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
	if (nohz_full_patience_delay < 0) {
		pr_info("rcu: \tRCU NOCB CPU patience negative (%d), resetting to zero.\n",
			nohz_full_patience_delay);
		nohz_full_patience_delay = 0;
	} else if (nohz_full_patience_delay > 5 * RCU_MSEC_PER_SEC) {
		pr_info("rcu: \tRCU NOCB CPU patience too large (%d), resetting to %ld.\n",
			nohz_full_patience_delay, (long)(5 * RCU_MSEC_PER_SEC));
		nohz_full_patience_delay = 5 * RCU_MSEC_PER_SEC;
	} else if (nohz_full_patience_delay) {
		pr_info("rcu: \tRCU NOCB CPU patience set to %d milliseconds.\n",
			nohz_full_patience_delay);
	}
	nohz_full_patience_delay_jiffies = (int)rcu_msecs_to_jiffies((unsigned long)nohz_full_patience_delay);
	if (!use_softirq)
		pr_info("rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
}

static struct notifier_block rcu_pm_notify_nb = {rcu_pm_notify, nullptr, 0};

extern "C" {

void rcu_init(void)
{
	int kthread_prio_in = kthread_prio;

	rcu_state.gp_seq = RCU_SEQ_GP_START;
	rcu_state.name = "rcu_preempt";
	rcu_state.abbr = 'p';
	raw_spin_lock_init(&rcu_state.barrier_lock);
	raw_spin_lock_init(&rcu_state.ofl_lock);
	mutex_init(&rcu_state.barrier_mutex);
	mutex_init(&rcu_state.exp_mutex);
	mutex_init(&rcu_state.exp_wake_mutex);
	mutex_init(&rcu_state.nocb_mutex);
	INIT_WORK(&rcu_state.srs_cleanup_work, rcu_sr_normal_gp_cleanup_work);

	kfree_rcu_batch_init();

	pr_info("rcu: Preemptible hierarchical RCU implementation.\n");
	rcu_bootup_announce_oddness();
	rcupdate_announce_bootup_oddness();

	if (kthread_prio < 0)
		kthread_prio = 0;
	else if (kthread_prio > 99)
		kthread_prio = 99;
	if (kthread_prio != kthread_prio_in)
		pr_alert("rcu: %s: Limited prio to %d from %d\n", "sanitize_kthread_prio", kthread_prio,
			 kthread_prio_in);

	rcu_init_geometry();
	rcu_init_one();
	if (dump_tree)
		rcu_dump_rcu_node_tree();
	if (use_softirq)
		open_softirq(RCU_SOFTIRQ, rcu_core_si);
	(void)rcu_pm_notify_nb;

	unsigned int cpu = (unsigned int)smp_processor_id();
	WARN_ON(rcu_state.n_online_cpus > 1);
	rcutree_prepare_cpu(cpu);
	rcutree_report_cpu_starting(cpu);
	rcutree_online_cpu(cpu);

	qovld_calc = qovld < 0 ? 2 * qhimark : qovld;
	(void)start_poll_synchronize_rcu_expedited();
}

void rcu_scheduler_starting(void)
{
	unsigned long flags;
	struct rcu_node *rnp;

	WARN_ON(rcu_state.n_online_cpus > 1);
	local_irq_save(flags);
	rcu_for_each_node_breadth_first(rnp)
		rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
	local_irq_restore(flags);
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

int rcu_spawn_gp_kthread(void)
{
	unsigned long flags;
	struct rcu_node *rnp;
	struct task_struct *t;

	rcu_scheduler_fully_active = 1;
	t = kthread_create(rcu_gp_kthread, nullptr, "%s", rcu_state.name);
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start grace-period kthread, OOM is now expected behavior\n",
		      "rcu_spawn_gp_kthread"))
		return 0;
	rnp = rcu_get_root();
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	smp_store_release(&rcu_state.gp_kthread, t);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	wake_up_process(t);

	WARN_ON(rcu_state.n_online_cpus > 1);
	rcu_spawn_cpu_nocb_kthread(smp_processor_id());
	rcu_spawn_rnp_kthreads(this_rcu_data()->mynode);

	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++)
		rcu_data_of(cpu)->rcu_cpu_has_work = 0;
	rcu_start_exp_gp_kworker();
	return 0;
}

int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	switch (action) {
	case 1: /* hibernation prepare */
	case 3: /* suspend prepare */
		rcu_async_hurry();
		rcu_expedite_gp();
		break;
	case 2: /* post hibernation */
	case 4: /* post suspend */
		rcu_unexpedite_gp();
		rcu_async_relax();
		break;
	default:
		break;
	}
	return 1;
}

} // extern "C"

// The grace-period thread starts with the first initcalls, once kthreadd
// can create threads.
early_initcall(rcu_spawn_gp_kthread);
