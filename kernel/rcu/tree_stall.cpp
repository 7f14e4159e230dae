/*
 * Stall detection: on every tick a CPU checks whether the current grace
 * period has outlived its deadline; the first CPU to notice prints a
 * report (self-detected or about the holdouts), diagnoses a starved
 * grace-period thread, optionally panics, and pushes the deadline out.
 * Also the expedited stall report, the state dump and its helpers.
 *
 * One CPU wins each report through the compare-and-exchange on
 * jiffies_stall; node locks are taken one at a time while printing.
 */
#define MODULE_PARAM_PREFIX "rcupdate."

#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/moduleparam.h>
#include <kavro/notifier.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>

#include "rcu_seq.h"
#include "tree.h"

/* Two seconds: how long a thread may be quiet before it looks starved. */
#define RCU_STALL_DELAY_DELTA 0
#define RCU_STARVED_JIFFIES (2 * HZ)
#define RCU_STALL_MIGHT_MIN (2 * HZ)
#define RCU_STALL_MIGHT_DIV 8
#define RCU_STALL_BLOCKED_SHOWN 8
#define RCU_EXP_STALL_MAX_JIFFIES (300 * HZ)

extern "C" {
int rcu_cpu_stall_suppress_at_boot;
int rcu_cpu_stall_ftrace_dump;
int rcu_cpu_stall_cputime;
int rcu_exp_cpu_stall_timeout;
bool rcu_exp_stall_task_details;
int sysctl_panic_on_rcu_stall;
int sysctl_max_rcu_stall_to_panic;
bool csd_lock_suppress_rcu_stall;
bool sysrq_rcu;
}

module_param(rcu_cpu_stall_suppress_at_boot, int, 0444);
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);
module_param(rcu_cpu_stall_cputime, int, 0644);
module_param(rcu_exp_cpu_stall_timeout, int, 0644);
module_param(rcu_exp_stall_task_details, bool, 0644);

static const char *const gp_state_names[] = {
	"RCU_GP_IDLE",	    "RCU_GP_WAIT_GPS",	"RCU_GP_DONE_GPS",
	"RCU_GP_ONOFF",	    "RCU_GP_INIT",	"RCU_GP_WAIT_FQS",
	"RCU_GP_DOING_FQS", "RCU_GP_CLEANUP",	"RCU_GP_CLEANED",
};

static const char *gp_state_getname(short gs)
{
	if (gs < 0 || gs >= (short)ARRAY_SIZE(gp_state_names))
		return "???";
	return gp_state_names[gs];
}

extern "C" {

int rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);

	if (till_stall_check < 3) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 3);
		till_stall_check = 3;
	} else if (till_stall_check > 300) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 300);
		till_stall_check = 300;
	}
	return till_stall_check * HZ + RCU_STALL_DELAY_DELTA;
}

int rcu_exp_jiffies_till_stall_check(void)
{
	int ms = READ_ONCE(rcu_exp_cpu_stall_timeout);
	long j;

	if (!ms)
		return rcu_jiffies_till_stall_check();
	j = (long)rcu_msecs_to_jiffies((unsigned long)(ms > 0 ? ms : 0));
	if (j < 2)
		j = 2;
	else if (j > RCU_EXP_STALL_MAX_JIFFIES)
		j = RCU_EXP_STALL_MAX_JIFFIES;
	/* Keep the parameter consistent with what is used. */
	if ((long)rcu_jiffies_to_msecs((unsigned long)j) != ms)
		WRITE_ONCE(rcu_exp_cpu_stall_timeout, (int)rcu_jiffies_to_msecs((unsigned long)j));
	return (int)j;
}

bool rcu_stall_is_suppressed(void)
{
	return READ_ONCE(rcu_cpu_stall_suppress) ||
	       (rcu_cpu_stall_suppress_at_boot && !rcu_inkernel_boot_has_ended());
}

bool rcu_gp_might_be_stalled(void)
{
	unsigned long d = (unsigned long)rcu_jiffies_till_stall_check() / RCU_STALL_MIGHT_DIV;
	unsigned long j = jiffies;

	if (d < RCU_STALL_MIGHT_MIN)
		d = RCU_STALL_MIGHT_MIN;
	if (!rcu_gp_in_progress())
		return false;
	return !time_before(j, READ_ONCE(rcu_state.gp_start) + d);
}

void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == 2)
		rcu_cpu_stall_suppress = 0;
}

void rcu_cpu_stall_reset(void)
{
	WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, 3);
	WRITE_ONCE(rcu_state.jiffies_stall, ULONG_MAX);
}

/* Grace-period start: arm the deadline. */
void record_gp_stall_check_time(void)
{
	unsigned long j = jiffies;
	unsigned long j1;

	WRITE_ONCE(rcu_state.gp_start, j);
	j1 = (unsigned long)rcu_jiffies_till_stall_check();
	smp_mb();
	WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, 0);
	WRITE_ONCE(rcu_state.jiffies_stall, j + j1);
	rcu_state.jiffies_resched = j + j1 / 2;
	rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);
}

void rcu_iw_handler(struct irq_work *iwp)
{
	struct rcu_data *rdp = container_of(iwp, struct rcu_data, rcu_iw);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_rcu_node(rnp);
	if (!WARN_ON_ONCE(!rdp->rcu_iw_pending)) {
		rdp->rcu_iw_gp_seq = rnp->gp_seq;
		rdp->rcu_iw_pending = false;
	}
	raw_spin_unlock_rcu_node(rnp);
}

} // extern "C"

static void rcu_ftrace_dump_stall_suppress(void)
{
	static bool dumped;

	if (rcu_cpu_stall_ftrace_dump && !dumped) {
		dumped = true;
		if (!rcu_cpu_stall_suppress)
			rcu_cpu_stall_suppress = 3;
		/* No trace buffers exist to dump. */
		if (rcu_cpu_stall_suppress == 3)
			rcu_cpu_stall_suppress = 0;
	}
}

extern "C" void rcu_stall_kick_kthreads(void)
{
	unsigned long j;

	if (!READ_ONCE(rcu_kick_kthreads))
		return;
	j = READ_ONCE(rcu_state.jiffies_kick_kthreads);
	if (time_after(jiffies, j) && rcu_state.gp_kthread &&
	    (rcu_gp_in_progress() || READ_ONCE(rcu_state.gp_flags))) {
		WARN_ONCE(1, "Kicking %s grace-period kthread\n", rcu_state.name);
		rcu_ftrace_dump_stall_suppress();
		wake_up_process(rcu_state.gp_kthread);
		WRITE_ONCE(rcu_state.jiffies_kick_kthreads, j + HZ);
	}
}

extern "C" void rcu_check_stall_panic(void)
{
	static int cpu_stall;

	if (++cpu_stall < sysctl_max_rcu_stall_to_panic)
		return;
	if (sysctl_panic_on_rcu_stall)
		panic("RCU Stall\n");
}

static unsigned long rcu_get_n_cbs_cpu(int cpu)
{
	struct rcu_data *rdp = rcu_data_of(cpu);

	if (rcu_segcblist_is_enabled(&rdp->cblist))
		return (unsigned long)rcu_segcblist_n_cbs(&rdp->cblist);
	return 0;
}

static unsigned long total_cbs(void)
{
	unsigned long n = 0;

	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++)
		n += rcu_get_n_cbs_cpu(cpu);
	return n;
}

static void print_cpu_stall_info(int cpu)
{
	unsigned long delta;
	bool falsepositive;
	struct rcu_data *rdp = rcu_data_of(cpu);
	struct rcu_node *rnp = rdp->mynode;
	struct context_tracking *ct = ct_of(cpu);
	char fast_no_hz[1] = {0};
	char buf[32];
	long ticks_value;
	const char *ticks_title;
	const char *rcuc_starved = "";
	char rcuc_buf[48];

	if (touch_softlockup_watchdog)
		touch_softlockup_watchdog();
	ticks_value = (long)rcu_seq_ctr(rnp->gp_seq - rdp->gp_seq);
	if (ticks_value) {
		ticks_title = "GPs behind";
	} else {
		ticks_title = "ticks this GP";
		ticks_value = (long)rdp->ticks_this_gp;
	}
	delta = rcu_seq_ctr(rnp->gp_seq - rdp->rcu_iw_gp_seq);
	falsepositive = time_after(jiffies, READ_ONCE(rcu_state.gp_activity) + RCU_STARVED_JIFFIES) &&
			!(ct_rcu_watching_cpu_acquire(cpu) & CT_RCU_WATCHING);
	if (rdp->rcu_cpu_kthread_task && rcu_cpu_online(cpu) && !idle_cpu(cpu) &&
	    time_after(jiffies, rdp->rcuc_activity + RCU_STARVED_JIFFIES)) {
		snprintf(rcuc_buf, sizeof(rcuc_buf), " rcuc=%ld jiffies(starved)",
			 (long)(jiffies - rdp->rcuc_activity));
		rcuc_starved = rcuc_buf;
	}
	(void)buf;
	(void)fast_no_hz;
	pr_err("rcu: \t%d-%c%c%c%c: (%lu %s) idle=%04x/%ld/%#lx softirq=%u/%u fqs=%ld%s%s\n", cpu,
	       "O."[!!rcu_cpu_online(cpu)], "o."[!!(rdp->grpmask & rnp->qsmaskinit)],
	       "N."[!!(rdp->grpmask & rnp->qsmaskinitnext)],
	       !READ_ONCE(rdp->rcu_iw_pending) ? (delta ? '.' : '!')
					       : (char)('0' + (delta > 9 ? 9 : delta)),
	       (unsigned long)ticks_value, ticks_title,
	       (unsigned int)(atomic_read(&ct->state) & 0xffff), ct->nesting,
	       (unsigned long)ct->nmi_nesting, rdp->softirq_snap,
	       kstat_softirqs_cpu(RCU_SOFTIRQ, cpu),
	       (long)(READ_ONCE(rcu_state.n_force_qs) - rcu_state.n_force_qs_gpstart), rcuc_starved,
	       falsepositive ? " (false positive?)" : "");
	if (rcu_cpu_stall_cputime && rdp->snap_record.gp_seq == rdp->gp_seq) {
		struct rcu_snap_record *rsr = &rdp->snap_record;

		pr_err("rcu: \t         hardirqs   softirqs   csw/system\n");
		pr_err("rcu: \t number: %8lld %10d %12lld\n", 0LL,
		       (int)(kstat_softirqs_cpu(RCU_SOFTIRQ, cpu) - rsr->nr_softirqs), 0LL);
		pr_err("rcu: \tcputime: %8lld %10lld %12lld   ==> %d(ms)\n", 0LL, 0LL, 0LL,
		       (int)rcu_jiffies_to_msecs(jiffies - rsr->jiffies));
	}
}

/* Blocked-task line of a leaf; releases the leaf's lock, which the caller took. */
static int rcu_print_task_stall(struct rcu_node *rnp, unsigned long flags)
{
	lockdep_assert_held(&rnp->lock);
	struct task_struct *ts[RCU_STALL_BLOCKED_SHOWN];
	struct list_head *lhp;
	int i = 0;
	int ndetected = 0;

	if (!rcu_preempt_blocked_readers_cgp(rnp)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return 0;
	}
	pr_err("rcu: \tTasks blocked on level-%d rcu_node (CPUs %d-%d):", rnp->level, rnp->grplo,
	       rnp->grphi);
	for (lhp = rnp->gp_tasks; lhp != &rnp->blkd_tasks && i < RCU_STALL_BLOCKED_SHOWN;
	     lhp = lhp->next) {
		struct task_struct *t = container_of(lhp, struct task_struct, rcu_node_entry);

		get_task_struct(t);
		ts[i++] = t;
	}
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	while (i) {
		struct task_struct *t = ts[--i];

		if (task_curr(t))
			pr_cont(" P%d", t->pid);
		else
			pr_cont(" P%d/%d:%c%c%c%c", t->pid, t->rcu_read_lock_nesting,
				".b"[!!t->rcu_read_unlock_special.b.blocked],
				".q"[!!t->rcu_read_unlock_special.b.need_qs],
				".e"[!!t->rcu_read_unlock_special.b.exp_hint],
				".l"[!list_empty(&t->rcu_node_entry)]);
		put_task_struct(t);
		ndetected++;
	}
	pr_cont("\n");
	return ndetected;
}

static void rcu_dump_cpu_stacks(void)
{
	int cpu;
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
			if (!rcu_cpu_online(cpu))
				pr_err("rcu: Offline CPU %d blocking current GP.\n", cpu);
			else
				dump_cpu_task(cpu);
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

static void rcu_check_gp_kthread_expired_fqs_timer(void)
{
	struct task_struct *gpk = READ_ONCE(rcu_state.gp_kthread);
	short gp_state = __atomic_load_n(&rcu_state.gp_state, __ATOMIC_ACQUIRE);
	unsigned long jiffies_fqs = READ_ONCE(rcu_state.jiffies_force_qs);

	if (gp_state == RCU_GP_WAIT_FQS && time_after(jiffies, jiffies_fqs + RCU_STARVED_JIFFIES) &&
	    gpk && !task_is_running(gpk)) {
		int cpu = task_cpu(gpk);

		pr_err("rcu: %s kthread timer wakeup didn't happen for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x\n",
		       rcu_state.name, (long)(jiffies - jiffies_fqs), (long)rcu_state.gp_seq,
		       (unsigned int)rcu_state.gp_flags, gp_state_getname(RCU_GP_WAIT_FQS),
		       RCU_GP_WAIT_FQS, task_state(gpk));
		pr_err("rcu: \tPossible timer handling issue on cpu=%d timer-softirq=%u\n", cpu,
		       cpu >= 0 ? kstat_softirqs_cpu(1, cpu) : 0);
	}
}

static void rcu_check_gp_kthread_starvation(void)
{
	int cpu;
	struct task_struct *gpk = READ_ONCE(rcu_state.gp_kthread);
	unsigned long j = jiffies - READ_ONCE(rcu_state.gp_activity);

	if (j <= RCU_STARVED_JIFFIES)
		return;
	cpu = gpk ? task_cpu(gpk) : -1;
	pr_err("rcu: %s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x ->cpu=%d\n",
	       rcu_state.name, (long)j, (long)rcu_state.gp_seq, (unsigned int)rcu_state.gp_flags,
	       gp_state_getname(rcu_state.gp_state), rcu_state.gp_state,
	       gpk ? task_state(gpk) : ~0U, cpu);
	if (!gpk)
		return;
	pr_err("rcu: \tUnless %s kthread gets sufficient CPU time, OOM is now expected behavior.\n",
	       rcu_state.name);
	pr_err("rcu: RCU grace-period kthread stack dump:\n");
	sched_show_task(gpk);
	if (cpu >= 0) {
		if (!rcu_cpu_online(cpu)) {
			pr_err("rcu: RCU GP kthread last ran on offline CPU %d.\n", cpu);
		} else if (!(READ_ONCE(rcu_data_of(cpu)->mynode->qsmask) & rcu_data_of(cpu)->grpmask)) {
			pr_err("rcu: Stack dump where RCU GP kthread last ran:\n");
			dump_cpu_task(cpu);
		}
	}
	wake_up_process(gpk);
}

static void print_other_cpu_stall(unsigned long gp_seq, unsigned long gps)
{
	int cpu;
	unsigned long flags;
	unsigned long gpa;
	unsigned long j;
	int ndetected = 0;
	struct rcu_node *rnp;

	rcu_stall_kick_kthreads();
	if (rcu_stall_is_suppressed())
		return;

	pr_err("rcu: INFO: %s detected stalls on CPUs/tasks:\n", rcu_state.name);
	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->qsmask != 0) {
			for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
				print_cpu_stall_info(cpu);
				ndetected++;
			}
		}
		ndetected += rcu_print_task_stall(rnp, flags);
	}

	pr_err("rcu: \t(detected by %d, t=%ld jiffies, g=%ld, q=%lu ncpus=%d)\n", smp_processor_id(),
	       (long)(jiffies - gps), (long)rcu_seq_current(&rcu_state.gp_seq), total_cbs(),
	       rcu_state.n_online_cpus);
	if (ndetected) {
		rcu_dump_cpu_stacks();
		rcu_for_each_leaf_node(rnp) {
			struct list_head *lhp;

			raw_spin_lock_irqsave_rcu_node(rnp, flags);
			for (lhp = rnp->gp_tasks; lhp && lhp != &rnp->blkd_tasks; lhp = lhp->next) {
				if (touch_softlockup_watchdog)
					touch_softlockup_watchdog();
				sched_show_task(container_of(lhp, struct task_struct, rcu_node_entry));
			}
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		}
	} else {
		if (rcu_seq_current(&rcu_state.gp_seq) != gp_seq) {
			pr_err("rcu: INFO: Stall ended before state dump start\n");
		} else {
			j = jiffies;
			gpa = READ_ONCE(rcu_state.gp_activity);
			pr_err("rcu: All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
			       rcu_state.name, (long)(j - gpa), (long)j, (long)gpa,
			       (long)READ_ONCE(jiffies_till_next_fqs), rcu_get_root()->qsmask);
		}
	}
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.jiffies_stall)))
		WRITE_ONCE(rcu_state.jiffies_stall,
			   jiffies + 3 * (unsigned long)rcu_jiffies_till_stall_check() + 3);
	rcu_check_gp_kthread_expired_fqs_timer();
	rcu_check_gp_kthread_starvation();
	rcu_check_stall_panic();
	rcu_force_quiescent_state();
}

static void print_cpu_stall(unsigned long gps)
{
	unsigned long flags;
	struct rcu_data *rdp = this_rcu_data();
	struct rcu_node *rnp = rcu_get_root();

	rcu_stall_kick_kthreads();
	if (rcu_stall_is_suppressed())
		return;

	pr_err("rcu: INFO: %s self-detected stall on CPU\n", rcu_state.name);
	raw_spin_lock_irqsave_rcu_node(rdp->mynode, flags);
	print_cpu_stall_info(smp_processor_id());
	raw_spin_unlock_irqrestore_rcu_node(rdp->mynode, flags);
	pr_err("rcu: \t(t=%lu jiffies g=%ld q=%lu ncpus=%d)\n", jiffies - gps,
	       (long)rcu_seq_current(&rcu_state.gp_seq), total_cbs(), rcu_state.n_online_cpus);

	rcu_check_gp_kthread_expired_fqs_timer();
	rcu_check_gp_kthread_starvation();
	rcu_dump_cpu_stacks();

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	/* Slow consoles: the report itself may have taken a while. */
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.jiffies_stall)))
		WRITE_ONCE(rcu_state.jiffies_stall,
			   jiffies + 3 * (unsigned long)rcu_jiffies_till_stall_check() + 3);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	rcu_check_stall_panic();
	set_tsk_need_resched(current);
	set_preempt_need_resched();
}

extern "C" void check_cpu_stall(struct rcu_data *rdp)
{
	bool self_detected;
	unsigned long gs1;
	unsigned long gs2;
	unsigned long gps;
	unsigned long j;
	unsigned long jn;
	unsigned long js;
	struct rcu_node *rnp;

	if ((rcu_stall_is_suppressed() && !READ_ONCE(rcu_kick_kthreads)) || !rcu_gp_in_progress())
		return;
	rcu_stall_kick_kthreads();
	if (READ_ONCE(rcu_state.nr_fqs_jiffies_stall) > 0)
		return;

	/* Reads ordered so that a consistent (gp_seq, start, deadline) is seen. */
	j = jiffies;
	gs1 = READ_ONCE(rcu_state.gp_seq);
	smp_rmb();
	js = READ_ONCE(rcu_state.jiffies_stall);
	smp_rmb();
	gps = READ_ONCE(rcu_state.gp_start);
	smp_rmb();
	gs2 = READ_ONCE(rcu_state.gp_seq);
	if (gs1 != gs2 || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js))
		return;
	rnp = rdp->mynode;
	jn = jiffies + ULONG_MAX / 2;
	self_detected = READ_ONCE(rnp->qsmask) & rdp->grpmask;
	if (rcu_gp_in_progress() && (self_detected || ULONG_CMP_GE(j, js + 2)) &&
	    __atomic_compare_exchange_n(&rcu_state.jiffies_stall, &js, jn, false, __ATOMIC_SEQ_CST,
					__ATOMIC_RELAXED)) {
		if (self_detected)
			print_cpu_stall(gps);
		else
			print_other_cpu_stall(gs2, gps);
		rcu_ftrace_dump_stall_suppress();
		if (READ_ONCE(rcu_state.jiffies_stall) == jn)
			WRITE_ONCE(rcu_state.jiffies_stall,
				   jiffies + 3 * (unsigned long)rcu_jiffies_till_stall_check() + 3);
	}
}

/* Expedited stalls. */

static int rcu_print_task_exp_stall(struct rcu_node *rnp)
{
	unsigned long flags;
	int ndetected = 0;
	struct list_head *lhp;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	for (lhp = rnp->exp_tasks; lhp && lhp != &rnp->blkd_tasks; lhp = lhp->next) {
		pr_cont(" P%d", container_of(lhp, struct task_struct, rcu_node_entry)->pid);
		ndetected++;
	}
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	return ndetected;
}

extern "C" void rcu_exp_print_stall(unsigned long jiffies_start)
{
	int cpu;
	unsigned long mask;
	int ndetected = 0;
	struct rcu_node *rnp;
	struct rcu_node *rnp_root = rcu_get_root();

	pr_err("rcu: INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
	rcu_for_each_leaf_node(rnp) {
		ndetected += rcu_print_task_exp_stall(rnp);
		for_each_leaf_node_cpu_mask(rnp, cpu, READ_ONCE(rnp->expmask)) {
			struct rcu_data *rdp = rcu_data_of(cpu);

			mask = leaf_node_cpu_bit(rnp, cpu);
			ndetected++;
			pr_cont(" %d-%c%c%c%c", cpu, "O."[!!rcu_cpu_online(cpu)],
				"o."[!!(READ_ONCE(rnp->expmaskinit) & mask)],
				"N."[!!(READ_ONCE(rnp->expmaskinitnext) & mask)],
				"D."[!!(rdp->cpu_no_qs.b.exp)]);
		}
	}
	pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start,
		(unsigned long)rcu_state.expedited_sequence, READ_ONCE(rnp_root->expmask),
		".T"[!!rnp_root->exp_tasks]);
	if (ndetected) {
		pr_err("rcu: blocking rcu_node structures (internal RCU debug):");
		rcu_for_each_node_breadth_first(rnp) {
			if (rnp == rnp_root)
				continue;
			if (sync_rcu_exp_done_unlocked(rnp))
				continue;
			pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->grplo, rnp->grphi,
				READ_ONCE(rnp->expmask), ".T"[!!READ_ONCE(rnp->exp_tasks)]);
		}
		pr_cont("\n");
	}
	rcu_for_each_leaf_node(rnp) {
		for_each_leaf_node_cpu_mask(rnp, cpu, READ_ONCE(rnp->expmask))
			dump_cpu_task(cpu);
		if (rcu_exp_stall_task_details) {
			unsigned long flags;
			struct list_head *lhp;

			raw_spin_lock_irqsave_rcu_node(rnp, flags);
			for (lhp = rnp->exp_tasks; lhp && lhp != &rnp->blkd_tasks; lhp = lhp->next)
				sched_show_task(container_of(lhp, struct task_struct, rcu_node_entry));
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		}
	}
}

/* Diagnostics. */

extern "C" {

bool rcu_check_boost_fail(unsigned long gp_state, int *cpup)
{
	bool atb = false;
	int cpu;
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_for_each_leaf_node(rnp) {
		if (!cpup) {
			if (READ_ONCE(rnp->qsmask))
				return false;
			if (READ_ONCE(rnp->gp_tasks))
				atb = true;
			continue;
		}
		*cpup = -1;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->gp_tasks)
			atb = true;
		if (!rnp->qsmask) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		for_each_leaf_node_cpu_mask(rnp, cpu, rnp->qsmask) {
			*cpup = cpu;
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return false;
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	return atb;
}

void show_rcu_gp_kthreads(void)
{
	unsigned long cbs = 0;
	int cpu;
	unsigned long j = jiffies;
	struct rcu_node *rnp;
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);

	pr_info("rcu: %s: wait state: %s(%d) ->state: %#x ->rt_priority %u delta ->gp_start %lu ->gp_activity %lu ->gp_req_activity %lu ->gp_wake_time %lu ->gp_wake_seq %ld ->gp_seq %ld ->gp_seq_needed %ld ->gp_max %lu ->gp_flags %#x\n",
		rcu_state.name, gp_state_getname(rcu_state.gp_state), rcu_state.gp_state,
		t ? task_state(t) : 0x1ffffU, t ? (unsigned int)(kthread_prio) : 0xffU,
		j - rcu_state.gp_start, j - rcu_state.gp_activity, j - rcu_state.gp_req_activity,
		j - rcu_state.gp_wake_time, (long)READ_ONCE(rcu_state.gp_wake_seq),
		(long)rcu_state.gp_seq, (long)READ_ONCE(rcu_get_root()->gp_seq_needed),
		READ_ONCE(rcu_state.gp_max), (unsigned int)READ_ONCE(rcu_state.gp_flags));
	rcu_for_each_node_breadth_first(rnp) {
		if (ULONG_CMP_GE(READ_ONCE(rcu_state.gp_seq), READ_ONCE(rnp->gp_seq_needed)) &&
		    !READ_ONCE(rnp->qsmask) && !READ_ONCE(rnp->boost_tasks) &&
		    !READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->gp_tasks))
			continue;
		pr_info("rcu: \trcu_node %d:%d ->gp_seq %ld ->gp_seq_needed %ld ->qsmask %#lx %c%c%c%c ->n_boosts %ld\n",
			rnp->grplo, rnp->grphi, (long)READ_ONCE(rnp->gp_seq),
			(long)READ_ONCE(rnp->gp_seq_needed), READ_ONCE(rnp->qsmask),
			".b"[!!READ_ONCE(rnp->boost_kthread_task)],
			".B"[!!READ_ONCE(rnp->boost_tasks)],
			".E"[!!READ_ONCE(rnp->exp_tasks)],
			".G"[!!READ_ONCE(rnp->gp_tasks)], (long)READ_ONCE(rnp->n_boosts));
		if (!rcu_is_leaf_node(rnp))
			continue;
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			struct rcu_data *rdp = rcu_data_of(cpu);

			if (READ_ONCE(rdp->gpwrap) ||
			    ULONG_CMP_GE(READ_ONCE(rcu_state.gp_seq), READ_ONCE(rdp->gp_seq_needed)))
				continue;
			pr_info("rcu: \tcpu %d ->gp_seq_needed %ld\n", cpu,
				(long)READ_ONCE(rdp->gp_seq_needed));
		}
	}
	for (cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		struct rcu_data *rdp = rcu_data_of(cpu);

		cbs += READ_ONCE(rdp->n_cbs_invoked);
		if (rcu_segcblist_is_offloaded(&rdp->cblist))
			show_rcu_nocb_state(rdp);
	}
	pr_info("rcu: RCU callbacks invoked since boot: %lu\n", cbs);
}

void rcu_fwd_progress_check(unsigned long j)
{
	unsigned long cbs;
	int cpu;
	bool any = false;

	if (rcu_gp_in_progress()) {
		pr_info("rcu: %s: GP age %lu jiffies\n", __func__, jiffies - rcu_state.gp_start);
		show_rcu_gp_kthreads();
	} else {
		pr_info("rcu: %s: Last GP end %lu jiffies ago\n", __func__, jiffies - rcu_state.gp_end);
	}
	for (cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		cbs = rcu_get_n_cbs_cpu(cpu);
		if (!cbs)
			continue;
		if (!any)
			pr_info("rcu: %s: callbacks", __func__);
		any = true;
		pr_cont(" %d: %lu", cpu, cbs);
	}
	if (any)
		pr_cont("\n");
}

static int rcu_panic(struct notifier_block *nb, unsigned long action, void *data)
{
	rcu_cpu_stall_suppress = 1;
	return 0;
}

static struct notifier_block rcu_panic_block = {rcu_panic, nullptr, 0};

/* The panic notifier chain is linked only where the panic code is. */
extern struct atomic_notifier_head panic_notifier_list __weak;

int check_cpu_stall_init(void)
{
	if (&panic_notifier_list)
		atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	return 0;
}

} // extern "C"

early_initcall(check_cpu_stall_init);
