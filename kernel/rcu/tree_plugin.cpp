/*
 * Preemptible readers: a reader only counts its nesting in its task. A
 * reader switched out inside a critical section is queued on its CPU's
 * leaf, which records the first queued task that blocks the current
 * normal grace period (gp_tasks) and the current expedited one
 * (exp_tasks); the CPU itself may then report its quiescent state. The
 * outermost unlock of a queued reader removes it and reports for the leaf
 * when it was the last blocker. Reports that cannot be made at unlock time
 * are deferred to the next context switch, tick, softirq end or the RCU
 * core.
 *
 * The blocked-task lists are changed only under the leaf lock with
 * interrupts off; a task stays on the leaf of the CPU where it was first
 * preempted even if it later runs elsewhere.
 */
#define MODULE_PARAM_PREFIX "rcutree."

#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

#include "rcu_seq.h"
#include "tree.h"

/* Blocked-state code bits of a newly queued reader. */
#define RCU_GP_TASKS 0x8
#define RCU_EXP_TASKS 0x4
#define RCU_GP_BLKD 0x2
#define RCU_EXP_BLKD 0x1

extern "C" {

void __rcu_read_lock(void)
{
	struct task_struct *t = current;

	WRITE_ONCE(t->rcu_read_lock_nesting, t->rcu_read_lock_nesting + 1);
	barrier();
}

void __rcu_read_unlock(void)
{
	struct task_struct *t = current;

	barrier();
	int nesting = t->rcu_read_lock_nesting - 1;
	WRITE_ONCE(t->rcu_read_lock_nesting, nesting);
	if (nesting == 0) {
		barrier();
		if (unlikely(READ_ONCE(t->rcu_read_unlock_special.s)))
			rcu_read_unlock_special(t);
	}
}

bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp)
{
	return READ_ONCE(rnp->gp_tasks) != nullptr;
}

bool rcu_preempt_has_tasks(struct rcu_node *rnp)
{
	return !list_empty(&rnp->blkd_tasks);
}

/* Grace-period start: every task already queued blocks the new grace period. */
void rcu_preempt_check_blocked_tasks(struct rcu_node *rnp)
{
	if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp)))
		dump_blkd_tasks(rnp, 10);
	if (rcu_preempt_has_tasks(rnp) && (rnp->qsmaskinit || rnp->wait_blkd_tasks))
		WRITE_ONCE(rnp->gp_tasks, rnp->blkd_tasks.next);
	WARN_ON_ONCE(rnp->qsmask);
}

} // extern "C"

static bool rcu_exp_need_qs_cpu(struct rcu_data *rdp)
{
	return READ_ONCE(rdp->cpu_no_qs.b.exp);
}

/*
 * Queue the preempted reader t on the leaf (locked, interrupts off) at a
 * place that keeps every task blocking a grace period at or after that
 * grace period's pointer. Releases the leaf lock.
 */
static void rcu_preempt_ctxt_queue(struct rcu_node *rnp, struct rcu_data *rdp)
{
	int blkd_state = (rnp->gp_tasks ? RCU_GP_TASKS : 0) + (rnp->exp_tasks ? RCU_EXP_TASKS : 0) +
			 ((rnp->qsmask & rdp->grpmask) ? RCU_GP_BLKD : 0) +
			 ((rnp->expmask & rdp->grpmask) ? RCU_EXP_BLKD : 0);
	struct task_struct *t = current;

	WARN_ON_ONCE(rdp->mynode != rnp);
	WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
	/* A newly onlined CPU is never waited for. */
	WARN_ON_ONCE(rnp->qsmaskinitnext & ~rnp->qsmaskinit & rnp->qsmask & rdp->grpmask);

	switch (blkd_state) {
	case 0:
	case RCU_EXP_TASKS:
	case RCU_EXP_TASKS + RCU_GP_BLKD:
	case RCU_GP_TASKS:
	case RCU_GP_TASKS + RCU_EXP_TASKS:
		/* Blocks neither grace period, or behind the expedited blockers. */
		list_add(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case RCU_EXP_BLKD:
	case RCU_GP_BLKD:
	case RCU_GP_BLKD + RCU_EXP_BLKD:
	case RCU_GP_TASKS + RCU_EXP_BLKD:
	case RCU_GP_TASKS + RCU_GP_BLKD + RCU_EXP_BLKD:
	case RCU_GP_TASKS + RCU_EXP_TASKS + RCU_GP_BLKD + RCU_EXP_BLKD:
		/* First blocker of a grace period, or blocks both while both wait. */
		list_add_tail(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case RCU_EXP_TASKS + RCU_EXP_BLKD:
	case RCU_EXP_TASKS + RCU_GP_BLKD + RCU_EXP_BLKD:
	case RCU_GP_TASKS + RCU_EXP_TASKS + RCU_EXP_BLKD:
		list_add(&t->rcu_node_entry, rnp->exp_tasks);
		break;
	case RCU_GP_TASKS + RCU_GP_BLKD:
	case RCU_GP_TASKS + RCU_EXP_TASKS + RCU_GP_BLKD:
		list_add(&t->rcu_node_entry, rnp->gp_tasks);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}

	if (!rnp->gp_tasks && (blkd_state & RCU_GP_BLKD)) {
		WRITE_ONCE(rnp->gp_tasks, &t->rcu_node_entry);
		WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq);
	}
	if (!rnp->exp_tasks && (blkd_state & RCU_EXP_BLKD))
		WRITE_ONCE(rnp->exp_tasks, &t->rcu_node_entry);
	WARN_ON_ONCE(!(blkd_state & RCU_GP_BLKD) != !(rnp->qsmask & rdp->grpmask));
	WARN_ON_ONCE(!(blkd_state & RCU_EXP_BLKD) != !(rnp->expmask & rdp->grpmask));
	raw_spin_unlock_rcu_node(rnp);

	if (blkd_state & RCU_EXP_BLKD && rcu_exp_need_qs_cpu(rdp))
		rcu_report_exp_rdp(rdp);
	else
		WARN_ON_ONCE(rcu_exp_need_qs_cpu(rdp));
}

extern "C" {

void rcu_note_context_switch(bool preempt)
{
	struct task_struct *t = current;
	struct rcu_data *rdp = this_rcu_data();
	struct rcu_node *rnp;

	WARN_ONCE(!preempt && t->rcu_read_lock_nesting > 0,
		  "Voluntary context switch within RCU read-side critical section!");
	if (t->rcu_read_lock_nesting > 0 && !t->rcu_read_unlock_special.b.blocked) {
		rnp = rdp->mynode;
		raw_spin_lock_rcu_node(rnp);
		t->rcu_read_unlock_special.b.blocked = true;
		t->rcu_blocked_node = rnp;
		WARN_ON_ONCE(!rcu_rdp_cpu_online(rdp));
		WARN_ON_ONCE(!list_empty(&t->rcu_node_entry));
		rcu_preempt_ctxt_queue(rnp, rdp);
	} else {
		rcu_preempt_deferred_qs(t);
	}
	rcu_qs();
	if (rdp->cpu_no_qs.b.exp)
		rcu_report_exp_rdp(rdp);
}

bool rcu_preempt_need_deferred_qs(struct task_struct *t)
{
	return (this_rcu_data()->cpu_no_qs.b.exp || READ_ONCE(t->rcu_read_unlock_special.s)) &&
	       t->rcu_read_lock_nesting <= 0;
}

void rcu_preempt_deferred_qs(struct task_struct *t)
{
	unsigned long flags;

	if (!rcu_preempt_need_deferred_qs(t))
		return;
	local_irq_save(flags);
	rcu_preempt_deferred_qs_irqrestore(t, flags);
}

/* The last blocker of the leaf left: report for the leaf. */
static void rcu_report_unblock_qs_rnp(struct rcu_node *rnp, unsigned long flags)
{
	unsigned long gps;
	unsigned long mask;
	struct rcu_node *rnp_p;

	if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp)) || rnp->qsmask != 0) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	rnp->completedqs = rnp->gp_seq;
	rnp_p = rnp->parent;
	if (rnp_p == nullptr) {
		/* A single-node tree: the grace period's quiescent states are in. */
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_FLAG_FQS);
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		rcu_gp_kthread_wake();
		return;
	}
	gps = rnp->gp_seq;
	mask = rnp->grpmask;
	raw_spin_unlock_rcu_node(rnp);
	raw_spin_lock_rcu_node(rnp_p);
	rcu_report_qs_rnp(mask, rnp_p, gps, flags);
}

static struct list_head *rcu_next_node_entry(struct task_struct *t, struct rcu_node *rnp)
{
	struct list_head *np = t->rcu_node_entry.next;

	if (np == &rnp->blkd_tasks)
		np = nullptr;
	return np;
}

static bool sync_rcu_exp_done(struct rcu_node *rnp)
{
	return READ_ONCE(rnp->exp_tasks) == nullptr && READ_ONCE(rnp->expmask) == 0;
}

void rcu_preempt_deferred_qs_irqrestore(struct task_struct *t, unsigned long flags)
{
	bool empty_exp;
	bool empty_norm;
	bool empty_exp_now;
	struct list_head *np;
	union rcu_special special;
	struct rcu_data *rdp = this_rcu_data();
	struct rcu_node *rnp;

	if (rdp->defer_qs_iw_pending == 1)
		rdp->defer_qs_iw_pending = 0;

	special = t->rcu_read_unlock_special;
	if (!special.s && !rdp->cpu_no_qs.b.exp) {
		local_irq_restore(flags);
		return;
	}
	t->rcu_read_unlock_special.s = 0;
	if (special.b.need_qs)
		rcu_qs();

	if (rdp->cpu_no_qs.b.exp)
		rcu_report_exp_rdp(rdp);

	if (!special.b.blocked) {
		local_irq_restore(flags);
		return;
	}

	rnp = t->rcu_blocked_node;
	raw_spin_lock_rcu_node(rnp);
	WARN_ON_ONCE(rnp != t->rcu_blocked_node);
	WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
	empty_norm = !rcu_preempt_blocked_readers_cgp(rnp);
	WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq && (!empty_norm || rnp->qsmask));
	empty_exp = sync_rcu_exp_done(rnp);
	/* Orders the end of the reader with the expedited lock-free checks. */
	smp_mb();
	np = rcu_next_node_entry(t, rnp);
	list_del_init(&t->rcu_node_entry);
	t->rcu_blocked_node = nullptr;
	if (&t->rcu_node_entry == rnp->gp_tasks)
		WRITE_ONCE(rnp->gp_tasks, np);
	if (&t->rcu_node_entry == rnp->exp_tasks)
		WRITE_ONCE(rnp->exp_tasks, np);
	empty_exp_now = sync_rcu_exp_done(rnp);

	if (!empty_norm && !rcu_preempt_blocked_readers_cgp(rnp))
		rcu_report_unblock_qs_rnp(rnp, flags);
	else
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	if (!empty_exp && empty_exp_now) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		__rcu_report_exp_rnp(rnp, true, flags);
	}
}

void rcu_read_unlock_special(struct task_struct *t)
{
	unsigned long flags;
	bool irqs_were_disabled;
	bool preempt_bh_were_disabled = !!(preempt_count() & (PREEMPT_MASK_LOW16));

	if (rcu_in_nmi())
		return;
	local_irq_save(flags);
	irqs_were_disabled = irqs_disabled_flags(flags);
	if (preempt_bh_were_disabled || irqs_were_disabled) {
		struct rcu_data *rdp = this_rcu_data();
		struct rcu_node *rnp = rdp->mynode;
		bool expboost = (t->rcu_blocked_node && READ_ONCE(t->rcu_blocked_node->exp_tasks)) ||
				(rdp->grpmask & READ_ONCE(rnp->expmask));

		if (use_softirq && (rcu_in_hardirq() || (expboost && !irqs_were_disabled))) {
			/* The softirq's core processing reports it. */
			raise_softirq(RCU_SOFTIRQ);
		} else {
			set_tsk_need_resched(current);
			set_preempt_need_resched();
			if (irqs_were_disabled && expboost && rdp->defer_qs_iw_pending != 1 &&
			    rcu_rdp_cpu_online(rdp)) {
				/* Enter the scheduler soon after interrupts come back on. */
				rdp->defer_qs_iw_pending = 1;
				irq_work_queue_on(&rdp->defer_qs_iw, rdp->cpu);
			}
		}
		local_irq_restore(flags);
		return;
	}
	rcu_preempt_deferred_qs_irqrestore(t, flags);
}

void rcu_preempt_deferred_qs_handler(struct irq_work *iwp)
{
	unsigned long flags;
	struct rcu_data *rdp = container_of(iwp, struct rcu_data, defer_qs_iw);

	local_irq_save(flags);
	/* Still inside a reader: let the next outermost unlock queue us again. */
	if (current->rcu_read_lock_nesting > 0)
		rdp->defer_qs_iw_pending = 0;
	local_irq_restore(flags);
}

/* The preemptible-reader part of the tick (interrupts off). */
void rcu_flavor_sched_clock_irq(int user)
{
	struct task_struct *t = current;
	struct rcu_data *rdp = this_rcu_data();

	if (t->rcu_read_lock_nesting > 0 || (preempt_count() & PREEMPT_MASK_LOW16)) {
		/* No quiescent state here; nudge a pending deferred report. */
		if (rcu_preempt_need_deferred_qs(t)) {
			set_tsk_need_resched(t);
			set_preempt_need_resched();
		}
	} else if (rcu_preempt_need_deferred_qs(t)) {
		rcu_preempt_deferred_qs(t);
		return;
	} else if (!WARN_ON_ONCE(t->rcu_read_lock_nesting)) {
		rcu_qs();
		return;
	}

	/* A long reader: have its outermost unlock report for this CPU. */
	if (t->rcu_read_lock_nesting > 0 && rdp->core_needs_qs && rdp->cpu_no_qs.b.norm &&
	    !t->rcu_read_unlock_special.b.need_qs &&
	    time_after(jiffies, rcu_state.gp_start + HZ))
		WRITE_ONCE(t->rcu_read_unlock_special.b.need_qs, true);
}

void rcu_softirq_qs(void)
{
	rcu_qs();
	rcu_preempt_deferred_qs(current);
}

void exit_rcu(void)
{
	struct task_struct *t = current;

	if (unlikely(!list_empty(&t->rcu_node_entry))) {
		WRITE_ONCE(t->rcu_read_lock_nesting, 1);
		barrier();
		WRITE_ONCE(t->rcu_read_unlock_special.b.blocked, true);
	} else if (unlikely(t->rcu_read_lock_nesting)) {
		WRITE_ONCE(t->rcu_read_lock_nesting, 1);
	} else {
		return;
	}
	__rcu_read_unlock();
	rcu_preempt_deferred_qs(current);
}

void strict_work_handler(struct work_struct *work)
{
	rcu_read_lock();
	rcu_read_unlock();
}

void dump_blkd_tasks(struct rcu_node *rnp, int ncheck)
{
	int cpu;
	int i;
	struct list_head *lhp;
	struct rcu_node *rnp1;

	pr_info("rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__,
		rnp->grplo, rnp->grphi, rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
	for (rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
		pr_info("rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx\n",
			__func__, rnp1->grplo, rnp1->grphi, rnp1->qsmask, rnp1->qsmaskinit,
			rnp1->qsmaskinitnext);
	pr_info("rcu: %s: ->gp_tasks %p ->boost_tasks %p ->exp_tasks %p\n", __func__,
		(void *)READ_ONCE(rnp->gp_tasks), (void *)rnp->boost_tasks,
		(void *)READ_ONCE(rnp->exp_tasks));
	pr_info("rcu: %s: ->blkd_tasks", __func__);
	i = 0;
	for (lhp = rnp->blkd_tasks.next; lhp != &rnp->blkd_tasks; lhp = lhp->next) {
		pr_cont(" %p", (void *)lhp);
		if (++i >= ncheck)
			break;
	}
	pr_cont("\n");
	for (cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
		struct rcu_data *rdp = rcu_data_of(cpu);

		pr_info("rcu: \t%d: %c online: %ld(%d) offline: %ld(%d)\n", cpu,
			".o"[!!(rdp->grpmask & rnp->qsmaskinitnext)], (long)rdp->rcu_onl_gp_seq,
			rdp->rcu_onl_gp_state, (long)rdp->rcu_ofl_gp_seq, rdp->rcu_ofl_gp_state);
	}
}

} // extern "C"
