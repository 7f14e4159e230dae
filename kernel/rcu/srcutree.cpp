/*
 * Sleepable RCU.
 *
 * Each domain counts its readers on per-CPU counters split into two
 * halves by an index. A grace period waits for the half new readers no
 * longer use to drain, flips the index, and waits for the other half. The
 * domain's work item on the grace-period workqueue drives the phases;
 * callbacks run from per-CPU work items once their grace period ended.
 *
 * A domain starts small: one callback list (the boot CPU's) and no node
 * tree. It grows a tree shaped like tree RCU's on a large machine or when
 * its locks are contended; growing takes several grace periods, so that
 * callbacks queued under the old layout drain before the new one is
 * trusted.
 *
 * Lock order: srcu_gp_mutex, then the domain lock; srcu_cb_mutex is taken
 * under srcu_gp_mutex and kept after it is dropped. Node and per-CPU locks
 * are taken alone; the domain lock is taken after a failed per-CPU
 * try-lock only to count contention, and dropped again before the per-CPU
 * lock is taken.
 */
#define MODULE_PARAM_PREFIX "srcutree."
#define pr_fmt(fmt) "rcu: " fmt

#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/lockdep.h>
#include <kavro/moduleparam.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/clock.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/srcu.h>
#include <kavro/workqueue.h>

#include "rcu.h"
#include "rcu_seq.h"
#include "tree.h"

extern "C" {
unsigned long exp_holdoff = 25000;
unsigned long counter_wrap_check = ULONG_MAX >> 2;
int convert_to_big = 3;
int big_cpu_lim = 128;
int small_contention_lim = 100;
unsigned long srcu_retry_check_delay = 5;
unsigned long srcu_max_nodelay_phase = 1000;
unsigned long srcu_max_nodelay = 1000;
}

module_param(exp_holdoff, ulong, 0444);
module_param(counter_wrap_check, ulong, 0444);
module_param(convert_to_big, int, 0444);
module_param(big_cpu_lim, int, 0444);
module_param(small_contention_lim, int, 0444);
module_param(srcu_retry_check_delay, ulong, 0444);
module_param(srcu_max_nodelay_phase, ulong, 0444);
module_param(srcu_max_nodelay, ulong, 0444);

/* Sizing modes (convert_to_big); the contention flag may be added to any. */
#define SRCU_SIZING_NONE 0
#define SRCU_SIZING_INIT 1
#define SRCU_SIZING_TORTURE 2
#define SRCU_SIZING_AUTO 3
#define SRCU_SIZING_CONTEND 0x10
#define SRCU_SIZING_IS(x) ((convert_to_big & ~SRCU_SIZING_CONTEND) == (x))
#define SRCU_SIZING_IS_NONE() SRCU_SIZING_IS(SRCU_SIZING_NONE)
#define SRCU_SIZING_IS_INIT() SRCU_SIZING_IS(SRCU_SIZING_INIT)
#define SRCU_SIZING_IS_TORTURE() SRCU_SIZING_IS(SRCU_SIZING_TORTURE)
#define SRCU_SIZING_IS_CONTEND() (convert_to_big & SRCU_SIZING_CONTEND)

/* A sequence number with phase 2 is never a real request: an unused slot. */
#define SRCU_SNP_INIT_SEQ 0x2UL

#define SRCU_INTERVAL 1     /* base work delay, jiffies */
#define SRCU_MAX_INTERVAL 10 /* cap on the work delay */

#define SRCU_BOOT_CPU 0

static const char *const srcu_size_state_name[] = {
	"SRCU_SIZE_SMALL",	"SRCU_SIZE_ALLOC",     "SRCU_SIZE_WAIT_BARRIER",
	"SRCU_SIZE_WAIT_CALL",	"SRCU_SIZE_WAIT_CBS1", "SRCU_SIZE_WAIT_CBS2",
	"SRCU_SIZE_WAIT_CBS3",	"SRCU_SIZE_WAIT_CBS4", "SRCU_SIZE_BIG",
	"SRCU_SIZE_???",
};

/* Domains that asked for a grace period before srcu_init(), linked through their work. */
static LIST_HEAD(srcu_boot_list);
static bool srcu_init_done;

/*
 * The grace-period workqueue "rcu_gp" belongs to tree RCU's start-up;
 * until it exists the system workqueue carries the work.
 */
static inline struct workqueue_struct *srcu_wq(void)
{
	return system_wq;
}

static inline unsigned int srcu_nr_cpus(void)
{
	return nr_cpu_ids < NR_CPUS ? nr_cpu_ids : NR_CPUS;
}

#define for_each_srcu_cpu(cpu) for (int cpu = 0; cpu < (int)srcu_nr_cpus(); cpu++)

static inline struct srcu_data *srcu_cpu_data(struct srcu_struct *ssp, int cpu)
{
	return per_cpu_ptr(ssp->sda, cpu);
}

static inline bool srcu_invl_snp_seq(unsigned long s)
{
	return s == SRCU_SNP_INIT_SEQ;
}

#define srcu_for_each_node_breadth_first(sup, snp)                              \
	for ((snp) = &(sup)->node[0]; (snp) < &(sup)->node[rcu_num_nodes]; (snp)++)

static inline bool srcu_is_leaf(struct srcu_usage *sup, struct srcu_node *snp)
{
	return snp >= sup->level[rcu_num_lvls - 1];
}

static inline u64 srcu_mono_ns(void)
{
	return local_clock();
}

static void process_srcu(struct work_struct *work);
static void srcu_invoke_callbacks(struct work_struct *work);
static void srcu_delay_timer(struct work_struct *work);

/* ---- Node tree ---- */

/* Build the node tree; may sleep with GFP_KERNEL. */
static bool init_srcu_struct_nodes(struct srcu_struct *ssp, gfp_t gfp_flags)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int levelspread[RCU_NUM_LVLS];
	struct srcu_node *snp;
	int level = 0;

	rcu_init_geometry();
	if (rcu_num_lvls > SRCU_MAX_LEVELS || rcu_num_nodes <= 0)
		return false;
	sup->node = (struct srcu_node *)kcalloc((size_t)rcu_num_nodes, sizeof(*sup->node), gfp_flags);
	if (!sup->node)
		return false;

	sup->level[0] = &sup->node[0];
	for (int i = 1; i < rcu_num_lvls; i++)
		sup->level[i] = sup->level[i - 1] + num_rcu_lvl[i - 1];

	/* Children per node, from the leaves (which cover CPUs) upwards. */
	int cprv = (int)srcu_nr_cpus();
	for (int i = rcu_num_lvls - 1; i >= 0; i--) {
		int ccur = num_rcu_lvl[i];
		levelspread[i] = (cprv + ccur - 1) / ccur;
		cprv = ccur;
	}

	srcu_for_each_node_breadth_first(sup, snp) {
		spin_lock_init(&snp->lock);
		for (unsigned int i = 0; i < ARRAY_SIZE(snp->srcu_have_cbs); i++) {
			snp->srcu_have_cbs[i] = SRCU_SNP_INIT_SEQ;
			snp->srcu_data_have_cbs[i] = 0;
		}
		snp->srcu_gp_seq_needed_exp = SRCU_SNP_INIT_SEQ;
		snp->grplo = -1;
		snp->grphi = -1;
		if (snp == &sup->node[0]) {
			snp->srcu_parent = nullptr;
			continue;
		}
		if (level + 1 < rcu_num_lvls && snp == sup->level[level + 1])
			level++;
		snp->srcu_parent = sup->level[level - 1] + (snp - sup->level[level]) / levelspread[level - 1];
	}

	for_each_srcu_cpu(cpu) {
		struct srcu_data *sdp = srcu_cpu_data(ssp, cpu);

		sdp->mynode = &sup->level[rcu_num_lvls - 1][cpu / levelspread[rcu_num_lvls - 1]];
		for (snp = sdp->mynode; snp; snp = snp->srcu_parent) {
			if (snp->grplo < 0)
				snp->grplo = cpu;
			snp->grphi = cpu;
		}
		sdp->grpmask = 1UL << (cpu - sdp->mynode->grplo);
	}
	smp_store_release(&sup->srcu_size_state, SRCU_SIZE_WAIT_BARRIER);
	return true;
}

/* ---- Initialisation ---- */

static int init_srcu_struct_fields(struct srcu_struct *ssp, bool is_static)
{
	struct srcu_usage *sup;

	if (!is_static)
		ssp->srcu_sup = (struct srcu_usage *)kzalloc(sizeof(*ssp->srcu_sup), GFP_KERNEL);
	if (!ssp->srcu_sup)
		return -ENOMEM;
	sup = ssp->srcu_sup;
	/* A static domain's lock is held by our caller: not to be reset. */
	lockdep_assert(!is_static || lockdep_is_held(&sup->lock));
	if (!is_static)
		spin_lock_init(&sup->lock);
	sup->srcu_size_state = SRCU_SIZE_SMALL;
	sup->node = nullptr;
	mutex_init(&sup->srcu_cb_mutex);
	mutex_init(&sup->srcu_gp_mutex);
	ssp->srcu_idx = 0;
	sup->srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_barrier_seq = 0;
	mutex_init(&sup->srcu_barrier_mutex);
	init_completion(&sup->srcu_barrier_completion);
	atomic_set(&sup->srcu_barrier_cpu_cnt, 0);
	INIT_DELAYED_WORK(&sup->work, process_srcu);
	sup->sda_is_static = is_static;

	if (!is_static)
		ssp->sda = alloc_percpu(struct srcu_data);
	if (!ssp->sda)
		goto err_free_sup;

	for_each_srcu_cpu(cpu) {
		struct srcu_data *sdp = srcu_cpu_data(ssp, cpu);

		spin_lock_init(&sdp->lock);
		rcu_segcblist_init(&sdp->srcu_cblist);
		sdp->srcu_cblist_invoking = false;
		sdp->srcu_gp_seq_needed = sup->srcu_gp_seq;
		sdp->srcu_gp_seq_needed_exp = sup->srcu_gp_seq;
		sdp->cpu = cpu;
		sdp->mynode = nullptr;
		sdp->grpmask = 0;
		INIT_WORK(&sdp->work, srcu_invoke_callbacks);
		INIT_DELAYED_WORK(&sdp->delay_work, srcu_delay_timer);
		sdp->ssp = ssp;
	}

	sup->srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_last_gp_end = srcu_mono_ns();
	if (sup->srcu_size_state == SRCU_SIZE_SMALL && SRCU_SIZING_IS_INIT()) {
		if (!init_srcu_struct_nodes(ssp, GFP_ATOMIC))
			goto err_free_sda;
		WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_BIG);
	}
	sup->srcu_ssp = ssp;
	/* Phase 0: the domain is initialised. */
	smp_store_release(&sup->srcu_gp_seq_needed, SRCU_GP_SEQ_INITIAL_VAL);
	return 0;

err_free_sda:
	if (!is_static) {
		free_percpu(ssp->sda);
		ssp->sda = nullptr;
	}
err_free_sup:
	if (!is_static) {
		kfree(ssp->srcu_sup);
		ssp->srcu_sup = nullptr;
	}
	return -ENOMEM;
}

/* First use of a statically defined domain initialises it. */
static void check_init_srcu_struct(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long flags;

	if (!rcu_seq_state(smp_load_acquire(&sup->srcu_gp_seq_needed)))
		return;
	spin_lock_irqsave(&sup->lock, flags);
	if (!rcu_seq_state(sup->srcu_gp_seq_needed)) {
		spin_unlock_irqrestore(&sup->lock, flags);
		return;
	}
	WARN_ON_ONCE(init_srcu_struct_fields(ssp, true));
	spin_unlock_irqrestore(&sup->lock, flags);
}

/* ---- Contention-driven growth ---- */

/* After a failed try-lock somewhere in the domain. */
static void srcu_check_contention(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long j;

	lockdep_assert_held(&sup->lock);
	if (!SRCU_SIZING_IS_CONTEND() || sup->srcu_size_state)
		return;
	j = jiffies;
	if (sup->srcu_size_jiffies != j) {
		sup->srcu_size_jiffies = j;
		sup->srcu_n_lock_retries = 0;
	}
	if (++sup->srcu_n_lock_retries <= (unsigned long)small_contention_lim)
		return;
	smp_store_release(&sup->srcu_size_state, SRCU_SIZE_ALLOC);
}

static void srcu_lock_sdp_contention(struct srcu_data *sdp, unsigned long *flags)
{
	struct srcu_struct *ssp = sdp->ssp;
	unsigned long f;

	if (spin_trylock_irqsave(&sdp->lock, f)) {
		*flags = f;
		return;
	}
	spin_lock_irqsave(&ssp->srcu_sup->lock, f);
	srcu_check_contention(ssp);
	spin_unlock_irqrestore(&ssp->srcu_sup->lock, f);
	spin_lock_irqsave(&sdp->lock, f);
	*flags = f;
}

static void srcu_lock_ssp_contention(struct srcu_struct *ssp, unsigned long *flags)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long f;

	if (spin_trylock_irqsave(&sup->lock, f)) {
		*flags = f;
		return;
	}
	spin_lock_irqsave(&sup->lock, f);
	srcu_check_contention(ssp);
	*flags = f;
}

/* ---- Readers ---- */

extern "C" int __srcu_read_lock(struct srcu_struct *ssp)
{
	int idx = READ_ONCE(ssp->srcu_idx) & 0x1;

	/* One increment that an interrupt on this CPU cannot split. */
	preempt_disable();
	atomic_long_inc(&srcu_cpu_data(ssp, smp_processor_id())->srcu_lock_count[idx]);
	preempt_enable();
	smp_mb(); /* The critical section stays after the counted entry. */
	return idx;
}

extern "C" void __srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	smp_mb(); /* The critical section stays before the counted exit. */
	preempt_disable();
	atomic_long_inc(&srcu_cpu_data(ssp, smp_processor_id())->srcu_unlock_count[idx]);
	preempt_enable();
}

static unsigned long srcu_readers_lock_idx(struct srcu_struct *ssp, int idx)
{
	unsigned long sum = 0;

	for_each_srcu_cpu(cpu)
		sum += (unsigned long)atomic_long_read(&srcu_cpu_data(ssp, cpu)->srcu_lock_count[idx]);
	return sum;
}

static unsigned long srcu_readers_unlock_idx(struct srcu_struct *ssp, int idx)
{
	unsigned long sum = 0;

	for_each_srcu_cpu(cpu)
		sum += (unsigned long)atomic_long_read(&srcu_cpu_data(ssp, cpu)->srcu_unlock_count[idx]);
	return sum;
}

/*
 * Unlocks are summed before locks, with a barrier between: a reader that
 * migrates between the sums, or one whose exit we count, is never missed
 * on the lock side.
 */
static bool srcu_readers_active_idx_check(struct srcu_struct *ssp, int idx)
{
	unsigned long unlocks = srcu_readers_unlock_idx(ssp, idx);

	smp_mb();
	return srcu_readers_lock_idx(ssp, idx) == unlocks;
}

extern "C" bool srcu_readers_active(struct srcu_struct *ssp)
{
	unsigned long sum = 0;

	for_each_srcu_cpu(cpu) {
		struct srcu_data *sdp = srcu_cpu_data(ssp, cpu);

		sum += (unsigned long)atomic_long_read(&sdp->srcu_lock_count[0]);
		sum += (unsigned long)atomic_long_read(&sdp->srcu_lock_count[1]);
		sum -= (unsigned long)atomic_long_read(&sdp->srcu_unlock_count[0]);
		sum -= (unsigned long)atomic_long_read(&sdp->srcu_unlock_count[1]);
	}
	return sum;
}

/* ---- Grace periods ---- */

/* Work delay: 0 while an expedited request is pending and the grace period is young. */
static unsigned long srcu_get_delay(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long jbase = SRCU_INTERVAL;

	if (ULONG_CMP_LT(READ_ONCE(sup->srcu_gp_seq), READ_ONCE(sup->srcu_gp_seq_needed_exp)))
		jbase = 0;
	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq))) {
		unsigned long j = jiffies - 1;
		unsigned long gpstart = READ_ONCE(sup->srcu_gp_start);

		if (time_after(j, gpstart))
			jbase += j - gpstart;
		if (!jbase) {
			WRITE_ONCE(sup->srcu_n_exp_nodelay, READ_ONCE(sup->srcu_n_exp_nodelay) + 1);
			if (READ_ONCE(sup->srcu_n_exp_nodelay) > srcu_max_nodelay_phase)
				jbase = 1;
		}
	}
	return jbase > SRCU_MAX_INTERVAL ? SRCU_MAX_INTERVAL : jbase;
}

static bool try_check_zero(struct srcu_struct *ssp, int idx, int trycount)
{
	unsigned long curdelay = srcu_get_delay(ssp);
	int extra = curdelay ? 0 : 1;

	for (;;) {
		if (srcu_readers_active_idx_check(ssp, idx))
			return true;
		if (--trycount + extra <= 0)
			return false;
		udelay(srcu_retry_check_delay);
	}
}

/* Readers entering from now on use the other index. */
static void srcu_flip(struct srcu_struct *ssp)
{
	smp_mb();
	WRITE_ONCE(ssp->srcu_idx, ssp->srcu_idx + 1);
	smp_mb();
}

static void srcu_gp_start(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	lockdep_assert_held(&sup->lock);
	WARN_ON_ONCE(ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed));
	WRITE_ONCE(sup->srcu_gp_start, jiffies);
	WRITE_ONCE(sup->srcu_n_exp_nodelay, 0);
	smp_mb();
	rcu_seq_start(&sup->srcu_gp_seq);
	WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq) != SRCU_STATE_SCAN1);
}

static void srcu_delay_timer(struct work_struct *work)
{
	struct srcu_data *sdp = container_of(to_delayed_work(work), struct srcu_data, delay_work);

	queue_work_on(sdp->cpu, srcu_wq(), &sdp->work);
}

/* Run a CPU's callbacks after `delay` jiffies. */
static void srcu_schedule_cbs_sdp(struct srcu_data *sdp, unsigned long delay)
{
	if (!delay) {
		queue_work_on(sdp->cpu, srcu_wq(), &sdp->work);
		return;
	}
	queue_delayed_work_on(sdp->cpu, srcu_wq(), &sdp->delay_work, delay);
}

/* The CPUs of a leaf whose bits are in `mask`. */
static void srcu_schedule_cbs_snp(struct srcu_struct *ssp, struct srcu_node *snp, unsigned long mask,
				  unsigned long delay)
{
	for (int cpu = snp->grplo; cpu <= snp->grphi; cpu++) {
		if (!(mask & (1UL << (cpu - snp->grplo))))
			continue;
		srcu_schedule_cbs_sdp(srcu_cpu_data(ssp, cpu), delay);
	}
}

static void srcu_reschedule(struct srcu_struct *ssp, unsigned long delay);

/*
 * The grace period has ended: schedule the callbacks that waited for it
 * and start the next one if it was asked for. Releases srcu_gp_mutex, which
 * the caller took.
 */
static void srcu_gp_end(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long cbdelay = 1;
	unsigned long gpseq;
	unsigned long flags;
	int ss_state;
	int idx;

	lockdep_assert_held(&sup->srcu_gp_mutex);
	mutex_lock(&sup->srcu_cb_mutex);

	spin_lock_irq(&sup->lock);
	WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq) != SRCU_STATE_SCAN2);
	if (ULONG_CMP_LT(READ_ONCE(sup->srcu_gp_seq), READ_ONCE(sup->srcu_gp_seq_needed_exp)))
		cbdelay = 0;
	WRITE_ONCE(sup->srcu_last_gp_end, srcu_mono_ns());
	rcu_seq_end(&sup->srcu_gp_seq);
	gpseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, gpseq))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, gpseq);
	spin_unlock_irq(&sup->lock);
	mutex_unlock(&sup->srcu_gp_mutex);
	/* A new grace period may start now, but only one: srcu_cb_mutex is still ours. */

	ss_state = smp_load_acquire(&sup->srcu_size_state);
	if (ss_state < SRCU_SIZE_WAIT_BARRIER) {
		srcu_schedule_cbs_sdp(srcu_cpu_data(ssp, SRCU_BOOT_CPU), cbdelay);
	} else {
		struct srcu_node *snp;

		idx = (int)(rcu_seq_ctr(gpseq) % ARRAY_SIZE(snp->srcu_have_cbs));
		srcu_for_each_node_breadth_first(sup, snp) {
			bool cbs = false;
			unsigned long mask;
			unsigned long sgsne;

			spin_lock_irq(&snp->lock);
			if (srcu_is_leaf(sup, snp))
				cbs = ss_state < SRCU_SIZE_BIG || snp->srcu_have_cbs[idx] == gpseq;
			/* Phase 1 marks this grace period's callbacks as being scheduled. */
			snp->srcu_have_cbs[idx] = gpseq;
			rcu_seq_set_state(&snp->srcu_have_cbs[idx], 1);
			sgsne = snp->srcu_gp_seq_needed_exp;
			if (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, gpseq))
				WRITE_ONCE(snp->srcu_gp_seq_needed_exp, gpseq);
			mask = ss_state < SRCU_SIZE_BIG ? ~0UL : snp->srcu_data_have_cbs[idx];
			snp->srcu_data_have_cbs[idx] = 0;
			spin_unlock_irq(&snp->lock);
			if (cbs)
				srcu_schedule_cbs_snp(ssp, snp, mask, cbdelay);
		}
	}

	/* Now and then, keep the per-CPU needed counters from falling a wrap behind. */
	if (!(gpseq & counter_wrap_check)) {
		for_each_srcu_cpu(cpu) {
			struct srcu_data *sdp = srcu_cpu_data(ssp, cpu);

			spin_lock_irqsave(&sdp->lock, flags);
			if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed + 100))
				sdp->srcu_gp_seq_needed = gpseq;
			if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed_exp + 100))
				sdp->srcu_gp_seq_needed_exp = gpseq;
			spin_unlock_irqrestore(&sdp->lock, flags);
		}
	}

	mutex_unlock(&sup->srcu_cb_mutex);

	spin_lock_irq(&sup->lock);
	gpseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (!rcu_seq_state(gpseq) && ULONG_CMP_LT(gpseq, sup->srcu_gp_seq_needed)) {
		srcu_gp_start(ssp);
		spin_unlock_irq(&sup->lock);
		srcu_reschedule(ssp, 0);
	} else {
		spin_unlock_irq(&sup->lock);
	}

	/* Growth advances one step per grace-period end. */
	if (ss_state == SRCU_SIZE_ALLOC)
		init_srcu_struct_nodes(ssp, GFP_KERNEL);
	else if (ss_state >= SRCU_SIZE_WAIT_BARRIER && ss_state < SRCU_SIZE_BIG)
		smp_store_release(&sup->srcu_size_state, ss_state + 1);
}

/* Make sure an expedited grace period covering `s` is requested, from snp up. */
static void srcu_funnel_exp_start(struct srcu_struct *ssp, struct srcu_node *snp, unsigned long s)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long flags;
	unsigned long sgsne;

	for (; snp; snp = snp->srcu_parent) {
		sgsne = READ_ONCE(snp->srcu_gp_seq_needed_exp);
		if (WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) ||
		    (!srcu_invl_snp_seq(sgsne) && ULONG_CMP_GE(sgsne, s)))
			return;
		spin_lock_irqsave(&snp->lock, flags);
		sgsne = snp->srcu_gp_seq_needed_exp;
		if (!srcu_invl_snp_seq(sgsne) && ULONG_CMP_GE(sgsne, s)) {
			spin_unlock_irqrestore(&snp->lock, flags);
			return;
		}
		WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
		spin_unlock_irqrestore(&snp->lock, flags);
	}
	srcu_lock_ssp_contention(ssp, &flags);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, s))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
	spin_unlock_irqrestore(&sup->lock, flags);
}

/*
 * Record that sdp's CPU needs grace period `s`, walking from its leaf to
 * the root and stopping early where someone else already asked, then make
 * sure the grace period gets started.
 */
static void srcu_funnel_gp_start(struct srcu_struct *ssp, struct srcu_data *sdp, unsigned long s,
				 bool do_norm)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int idx = (int)(rcu_seq_ctr(s) % 4);
	struct srcu_node *snp_leaf = nullptr;
	unsigned long flags;
	unsigned long snp_seq;
	unsigned long sgsne;

	if (smp_load_acquire(&sup->srcu_size_state) >= SRCU_SIZE_WAIT_BARRIER)
		snp_leaf = sdp->mynode;

	for (struct srcu_node *snp = snp_leaf; snp; snp = snp->srcu_parent) {
		if (WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) && snp != snp_leaf)
			return; /* Already done: nothing to start. */
		spin_lock_irqsave(&snp->lock, flags);
		snp_seq = snp->srcu_have_cbs[idx];
		if (!srcu_invl_snp_seq(snp_seq) && ULONG_CMP_GE(snp_seq, s)) {
			if (snp == snp_leaf && snp_seq == s)
				snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
			spin_unlock_irqrestore(&snp->lock, flags);
			if (snp == snp_leaf && snp_seq != s) {
				/* A later grace period already covers these callbacks. */
				srcu_schedule_cbs_sdp(sdp, do_norm ? 1 : 0);
				return;
			}
			if (!do_norm)
				srcu_funnel_exp_start(ssp, snp, s);
			return;
		}
		snp->srcu_have_cbs[idx] = s;
		if (snp == snp_leaf)
			snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
		sgsne = snp->srcu_gp_seq_needed_exp;
		if (!do_norm && (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, s)))
			WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
		spin_unlock_irqrestore(&snp->lock, flags);
	}

	srcu_lock_ssp_contention(ssp, &flags);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed, s))
		smp_store_release(&sup->srcu_gp_seq_needed, s);
	if (!do_norm && ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, s))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);

	if (!WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) &&
	    rcu_seq_state(sup->srcu_gp_seq) == SRCU_STATE_IDLE) {
		srcu_gp_start(ssp);
		if (likely(srcu_init_done))
			queue_delayed_work(srcu_wq(), &sup->work, srcu_get_delay(ssp) ? 1 : 0);
		else if (list_empty(&sup->work.work.entry))
			list_add_tail(&sup->work.work.entry, &srcu_boot_list);
	}
	spin_unlock_irqrestore(&sup->lock, flags);
}

/*
 * Queue a callback (or only a request when rhp is NULL) for the grace
 * period that covers now; returns that grace period's cookie.
 */
static unsigned long srcu_gp_start_if_needed(struct srcu_struct *ssp, struct rcu_head *rhp, bool do_norm)
{
	struct srcu_usage *sup;
	struct srcu_node *sdp_mynode;
	struct srcu_data *sdp;
	unsigned long flags;
	bool needexp = false;
	bool needgp = false;
	unsigned long s;
	int ss_state;
	int idx;

	check_init_srcu_struct(ssp);
	sup = ssp->srcu_sup;
	/* Our own read-side section keeps the domain's structures in place. */
	idx = __srcu_read_lock(ssp);
	ss_state = smp_load_acquire(&sup->srcu_size_state);
	if (ss_state < SRCU_SIZE_WAIT_CALL)
		sdp = srcu_cpu_data(ssp, SRCU_BOOT_CPU);
	else
		sdp = srcu_cpu_data(ssp, smp_processor_id());
	srcu_lock_sdp_contention(sdp, &flags);
	if (rhp)
		rcu_segcblist_enqueue(&sdp->srcu_cblist, rhp);
	/* Snapshot only after queueing: the callback needs a grace period that starts after it. */
	s = rcu_seq_snap(&sup->srcu_gp_seq);
	if (rhp) {
		rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&sup->srcu_gp_seq));
		WARN_ON_ONCE(!rcu_segcblist_accelerate(&sdp->srcu_cblist, s));
	}
	if (ULONG_CMP_LT(sdp->srcu_gp_seq_needed, s)) {
		sdp->srcu_gp_seq_needed = s;
		needgp = true;
	}
	if (!do_norm && ULONG_CMP_LT(sdp->srcu_gp_seq_needed_exp, s)) {
		sdp->srcu_gp_seq_needed_exp = s;
		needexp = true;
	}
	spin_unlock_irqrestore(&sdp->lock, flags);

	sdp_mynode = ss_state < SRCU_SIZE_WAIT_BARRIER ? nullptr : sdp->mynode;
	if (needgp)
		srcu_funnel_gp_start(ssp, sdp, s, do_norm);
	else if (needexp)
		srcu_funnel_exp_start(ssp, sdp_mynode, s);
	__srcu_read_unlock(ssp, idx);
	return s;
}

static void __call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func, bool do_norm)
{
	rhp->func = func;
	(void)srcu_gp_start_if_needed(ssp, rhp, do_norm);
}

extern "C" void call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func)
{
	__call_srcu(ssp, rhp, func, true);
}

static void __synchronize_srcu(struct srcu_struct *ssp, bool do_norm)
{
	struct rcu_synchronize rcu;

	might_resched();
	/* One task only: the wait is a grace period by itself. */
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return;
	check_init_srcu_struct(ssp);
	rcu_completion_init(&rcu.completion);
	rcu.head.next = nullptr;
	__call_srcu(ssp, &rcu.head, wakeme_after_rcu, do_norm);
	rcu_completion_wait(&rcu.completion, TASK_UNINTERRUPTIBLE);
	/* Whatever the callback's CPU saw before it ran, we see too. */
	smp_mb();
}

/*
 * Whether the domain looks idle: then a synchronous wait may as well be
 * expedited, it delays nobody. Recent grace-period ends (within
 * exp_holdoff) keep back-to-back waits from all going expedited.
 */
static bool srcu_might_be_idle(struct srcu_struct *ssp)
{
	struct srcu_usage *sup;
	struct srcu_data *sdp;
	unsigned long curseq;
	unsigned long flags;
	u64 tlast;

	check_init_srcu_struct(ssp);
	sup = ssp->srcu_sup;
	sdp = srcu_cpu_data(ssp, smp_processor_id());
	spin_lock_irqsave(&sdp->lock, flags);
	if (rcu_segcblist_pend_cbs(&sdp->srcu_cblist)) {
		spin_unlock_irqrestore(&sdp->lock, flags);
		return false;
	}
	spin_unlock_irqrestore(&sdp->lock, flags);

	tlast = READ_ONCE(sup->srcu_last_gp_end);
	if (exp_holdoff == 0) 
		return false;
	u64 now = srcu_mono_ns();
	if (now >= tlast && now < tlast + exp_holdoff)
		return false;

	curseq = rcu_seq_current(&sup->srcu_gp_seq);
	smp_mb(); /* Order the sequence read before the needed read. */
	if (ULONG_CMP_LT(curseq, READ_ONCE(sup->srcu_gp_seq_needed)))
		return false;
	smp_mb(); /* Order the needed read before the re-read. */
	if (curseq != rcu_seq_current(&sup->srcu_gp_seq))
		return false;
	return true;
}

extern "C" void synchronize_srcu_expedited(struct srcu_struct *ssp)
{
	__synchronize_srcu(ssp, rcu_gp_is_normal());
}

extern "C" void synchronize_srcu(struct srcu_struct *ssp)
{
	if (srcu_might_be_idle(ssp) || rcu_gp_is_expedited())
		synchronize_srcu_expedited(ssp);
	else
		__synchronize_srcu(ssp, true);
}

extern "C" unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp)
{
	/* Accesses before the cookie are covered by the grace period it names. */
	smp_mb();
	return rcu_seq_snap(&ssp->srcu_sup->srcu_gp_seq);
}

extern "C" unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp)
{
	return srcu_gp_start_if_needed(ssp, nullptr, true);
}

extern "C" bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie)
{
	if (cookie != RCU_GET_STATE_COMPLETED && !rcu_seq_done(&ssp->srcu_sup->srcu_gp_seq, cookie))
		return false;
	/* Accesses after the check come after the grace period's end. */
	smp_mb();
	return true;
}

/* ---- Callback invocation ---- */

static inline void srcu_bh_disable(void)
{
	*preempt_count_ptr() += SOFTIRQ_DISABLE_OFFSET;
	barrier();
}

static inline void srcu_bh_enable(void)
{
	barrier();
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}

static void srcu_invoke_callbacks(struct work_struct *work)
{
	struct srcu_data *sdp = container_of(work, struct srcu_data, work);
	struct srcu_struct *ssp = sdp->ssp;
	struct rcu_cblist ready_cbs;
	struct rcu_head *rhp;
	long len;
	bool more;

	rcu_cblist_init(&ready_cbs);
	spin_lock_irq(&sdp->lock);
	/* Every callback was given a grace period when it was queued. */
	WARN_ON_ONCE(!rcu_segcblist_segempty(&sdp->srcu_cblist, RCU_NEXT_TAIL));
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq));
	if (sdp->srcu_cblist_invoking || !rcu_segcblist_ready_cbs(&sdp->srcu_cblist)) {
		spin_unlock_irq(&sdp->lock);
		return;
	}
	sdp->srcu_cblist_invoking = true;
	rcu_segcblist_extract_done_cbs(&sdp->srcu_cblist, &ready_cbs);
	len = ready_cbs.len;
	spin_unlock_irq(&sdp->lock);

	for (rhp = rcu_cblist_dequeue(&ready_cbs); rhp; rhp = rcu_cblist_dequeue(&ready_cbs)) {
		if (!rhp->func) {
			pr_err("srcu: callback %p has no function\n", rhp);
			continue;
		}
		srcu_bh_disable();
		rhp->func(rhp);
		srcu_bh_enable();
	}
	WARN_ON_ONCE(ready_cbs.len);

	spin_lock_irq(&sdp->lock);
	rcu_segcblist_add_len(&sdp->srcu_cblist, -len);
	sdp->srcu_cblist_invoking = false;
	more = rcu_segcblist_ready_cbs(&sdp->srcu_cblist);
	spin_unlock_irq(&sdp->lock);
	if (more)
		srcu_schedule_cbs_sdp(sdp, 0);
}

/* ---- The grace-period work ---- */

/* One step of the state machine; the work retries whatever cannot finish yet. */
static void srcu_advance_state(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int idx;

	mutex_lock(&sup->srcu_gp_mutex);

	idx = rcu_seq_state(smp_load_acquire(&sup->srcu_gp_seq));
	if (idx == SRCU_STATE_IDLE) {
		spin_lock_irq(&sup->lock);
		if (ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
			WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq));
			spin_unlock_irq(&sup->lock);
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		idx = rcu_seq_state(READ_ONCE(sup->srcu_gp_seq));
		if (idx == SRCU_STATE_IDLE)
			srcu_gp_start(ssp);
		spin_unlock_irq(&sup->lock);
		if (idx != SRCU_STATE_IDLE) {
			/* Someone else started it meanwhile. */
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
	}

	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN1) {
		idx = 1 ^ (ssp->srcu_idx & 1);
		if (!try_check_zero(ssp, idx, 1)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		srcu_flip(ssp);
		spin_lock_irq(&sup->lock);
		rcu_seq_set_state(&sup->srcu_gp_seq, SRCU_STATE_SCAN2);
		WRITE_ONCE(sup->srcu_n_exp_nodelay, 0);
		spin_unlock_irq(&sup->lock);
	}

	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN2) {
		/* The index the readers before the flip used. */
		idx = 1 ^ (ssp->srcu_idx & 1);
		if (!try_check_zero(ssp, idx, 2)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		WRITE_ONCE(sup->srcu_n_exp_nodelay, 0);
		srcu_gp_end(ssp); /* releases srcu_gp_mutex */
	}
}

/* Requeue the work unless everything asked for is done. */
static void srcu_reschedule(struct srcu_struct *ssp, unsigned long delay)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	bool pushgp = true;

	spin_lock_irq(&sup->lock);
	if (ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
		if (!WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq)))
			pushgp = false; /* All requests fulfilled: go idle. */
	} else if (!rcu_seq_state(sup->srcu_gp_seq)) {
		srcu_gp_start(ssp);
	}
	spin_unlock_irq(&sup->lock);

	if (pushgp)
		queue_delayed_work(srcu_wq(), &sup->work, delay);
}

static void process_srcu(struct work_struct *work)
{
	struct srcu_usage *sup = container_of(to_delayed_work(work), struct srcu_usage, work);
	struct srcu_struct *ssp = sup->srcu_ssp;
	unsigned long curdelay;
	unsigned long j;

	srcu_advance_state(ssp);
	curdelay = srcu_get_delay(ssp);
	if (curdelay) {
		WRITE_ONCE(sup->reschedule_count, 0);
	} else {
		/* Back-to-back passes are bounded per jiffy. */
		j = jiffies;
		if (READ_ONCE(sup->reschedule_jiffies) == j) {
			WRITE_ONCE(sup->reschedule_count, READ_ONCE(sup->reschedule_count) + 1);
			if (READ_ONCE(sup->reschedule_count) > srcu_max_nodelay)
				curdelay = 1;
		} else {
			WRITE_ONCE(sup->reschedule_count, 1);
			WRITE_ONCE(sup->reschedule_jiffies, j);
		}
	}
	srcu_reschedule(ssp, curdelay);
}

/* ---- Barrier ---- */

static void srcu_barrier_cb(struct rcu_head *rhp)
{
	struct srcu_data *sdp = container_of(rhp, struct srcu_data, srcu_barrier_head);
	struct srcu_usage *sup = sdp->ssp->srcu_sup;

	rhp->next = rhp; /* Marks the head as invoked. */
	if (atomic_dec_and_test(&sup->srcu_barrier_cpu_cnt))
		complete(&sup->srcu_barrier_completion);
}

static void srcu_barrier_one_cpu(struct srcu_struct *ssp, struct srcu_data *sdp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	spin_lock_irq(&sdp->lock);
	atomic_inc(&sup->srcu_barrier_cpu_cnt);
	sdp->srcu_barrier_head.func = srcu_barrier_cb;
	/* An empty list has nothing to wait for. */
	if (!rcu_segcblist_entrain(&sdp->srcu_cblist, &sdp->srcu_barrier_head))
		atomic_dec(&sup->srcu_barrier_cpu_cnt);
	spin_unlock_irq(&sdp->lock);
}

extern "C" void srcu_barrier(struct srcu_struct *ssp)
{
	struct srcu_usage *sup;
	unsigned long s;
	int idx;

	check_init_srcu_struct(ssp);
	sup = ssp->srcu_sup;
	s = rcu_seq_snap(&sup->srcu_barrier_seq);
	mutex_lock(&sup->srcu_barrier_mutex);
	if (rcu_seq_done(&sup->srcu_barrier_seq, s)) {
		smp_mb(); /* A concurrent barrier did our work. */
		mutex_unlock(&sup->srcu_barrier_mutex);
		return;
	}
	rcu_seq_start(&sup->srcu_barrier_seq);
	reinit_completion(&sup->srcu_barrier_completion);

	/* The extra count keeps the completion from firing while we post. */
	atomic_set(&sup->srcu_barrier_cpu_cnt, 1);

	idx = __srcu_read_lock(ssp);
	if (smp_load_acquire(&sup->srcu_size_state) < SRCU_SIZE_WAIT_BARRIER)
		srcu_barrier_one_cpu(ssp, srcu_cpu_data(ssp, SRCU_BOOT_CPU));
	else
		for_each_srcu_cpu(cpu)
			srcu_barrier_one_cpu(ssp, srcu_cpu_data(ssp, cpu));
	__srcu_read_unlock(ssp, idx);

	if (atomic_dec_and_test(&sup->srcu_barrier_cpu_cnt))
		complete(&sup->srcu_barrier_completion);
	wait_for_completion(&sup->srcu_barrier_completion);

	rcu_seq_end(&sup->srcu_barrier_seq);
	mutex_unlock(&sup->srcu_barrier_mutex);
}

/* ---- Set-up and teardown ---- */

extern "C" int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->srcu_sup = nullptr;
	ssp->sda = nullptr;
	return init_srcu_struct_fields(ssp, false);
}

extern "C" void cleanup_srcu_struct(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	if (!sup)
		return;
	/* Misuse leaks the domain rather than freeing what is still in use. */
	if (WARN_ON(!srcu_get_delay(ssp)))
		return; /* An expedited grace period is still being served. */
	if (WARN_ON(srcu_readers_active(ssp)))
		return;
	flush_delayed_work(&sup->work);
	for_each_srcu_cpu(cpu) {
		struct srcu_data *sdp = srcu_cpu_data(ssp, cpu);

		cancel_delayed_work_sync(&sdp->delay_work);
		flush_work(&sdp->work);
		if (WARN_ON(rcu_segcblist_n_cbs(&sdp->srcu_cblist)))
			return; /* Forgot srcu_barrier(), so just leak it. */
	}
	if (WARN_ON(rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) != SRCU_STATE_IDLE) ||
	    WARN_ON(rcu_seq_current(&sup->srcu_gp_seq) != sup->srcu_gp_seq_needed) ||
	    WARN_ON(srcu_readers_active(ssp))) {
		pr_info("%s: Active srcu_struct %p read state: %d gp state: %lu/%lu\n", __func__, ssp,
			rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)), rcu_seq_current(&sup->srcu_gp_seq),
			sup->srcu_gp_seq_needed);
		return;
	}
	kfree(sup->node);
	sup->node = nullptr;
	sup->srcu_size_state = SRCU_SIZE_SMALL;
	if (!sup->sda_is_static) {
		free_percpu(ssp->sda);
		ssp->sda = nullptr;
		kfree(sup);
		ssp->srcu_sup = nullptr;
	}
}

/* ---- Queries and statistics ---- */

extern "C" unsigned long srcu_batches_completed(struct srcu_struct *ssp)
{
	return READ_ONCE(ssp->srcu_idx);
}

extern "C" void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq);
}

extern "C" void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int ss_state = READ_ONCE(sup->srcu_size_state);
	int ss_state_idx = ss_state;
	int idx;
	long s0 = 0, s1 = 0;

	idx = ssp->srcu_idx & 0x1;
	if (ss_state < 0 || ss_state >= (int)ARRAY_SIZE(srcu_size_state_name))
		ss_state_idx = ARRAY_SIZE(srcu_size_state_name) - 1;
	pr_alert("%s%s Tree SRCU g%ld state %d (%s)", tt, tf, (long)rcu_seq_current(&sup->srcu_gp_seq),
		 ss_state, srcu_size_state_name[ss_state_idx]);
	if (!ssp->sda) {
		pr_cont(" No per-CPU srcu_data structures (->sda == NULL).\n");
	} else {
		pr_cont(" per-CPU(idx=%d):", idx);
		for_each_srcu_cpu(cpu) {
			struct srcu_data *sdp = srcu_cpu_data(ssp, cpu);
			unsigned long l0, l1, u0, u1;
			long c0, c1;

			u0 = (unsigned long)atomic_long_read(&sdp->srcu_unlock_count[!idx]);
			u1 = (unsigned long)atomic_long_read(&sdp->srcu_unlock_count[idx]);
			/* Unlocks before locks, so a count is never seen negative. */
			smp_rmb();
			l0 = (unsigned long)atomic_long_read(&sdp->srcu_lock_count[!idx]);
			l1 = (unsigned long)atomic_long_read(&sdp->srcu_lock_count[idx]);
			c0 = (long)(l0 - u0);
			c1 = (long)(l1 - u1);
			pr_cont(" %d(%ld,%ld %c)", cpu, c0, c1,
				"C."[rcu_segcblist_empty(&sdp->srcu_cblist)]);
			s0 += c0;
			s1 += c1;
		}
		pr_cont(" T(%ld,%ld)\n", s0, s1);
	}
	if (SRCU_SIZING_IS_TORTURE()) {
		unsigned long flags;

		spin_lock_irqsave(&sup->lock, flags);
		if (READ_ONCE(sup->srcu_size_state) == SRCU_SIZE_SMALL)
			WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_ALLOC);
		spin_unlock_irqrestore(&sup->lock, flags);
	}
}

/* ---- Boot ---- */

extern "C" int srcu_bootup_announce(void)
{
	pr_info("Hierarchical SRCU implementation.\n");
	if (exp_holdoff != 25000)
		pr_info(" Non-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
	if (srcu_retry_check_delay != 5)
		pr_info(" Non-default retry check delay of %lu us.\n", srcu_retry_check_delay);
	if (srcu_max_nodelay != 1000)
		pr_info(" Non-default max no-delay of %lu.\n", srcu_max_nodelay);
	pr_info(" Max phase no-delay instances is %lu.\n", srcu_max_nodelay_phase);
	return 0;
}
early_initcall(srcu_bootup_announce);

/*
 * Called once workqueues and timers work: from now on grace periods are
 * driven by the domains' work, and the ones requested earlier start.
 */
extern "C" void srcu_init(void)
{
	if (SRCU_SIZING_IS(SRCU_SIZING_AUTO)) {
		if (srcu_nr_cpus() >= (unsigned int)big_cpu_lim) {
			convert_to_big = SRCU_SIZING_INIT;
			pr_info("%s: Setting srcu_struct sizes to big.\n", __func__);
		} else {
			convert_to_big = SRCU_SIZING_NONE | SRCU_SIZING_CONTEND;
			pr_info("%s: Setting srcu_struct sizes based on contention.\n", __func__);
		}
	}

	srcu_init_done = true;
	while (!list_empty(&srcu_boot_list)) {
		struct srcu_usage *sup = list_first_entry(&srcu_boot_list, struct srcu_usage, work.work.entry);

		list_del_init(&sup->work.work.entry);
		if (SRCU_SIZING_IS(SRCU_SIZING_INIT) && sup->srcu_size_state == SRCU_SIZE_SMALL)
			sup->srcu_size_state = SRCU_SIZE_ALLOC;
		queue_work(srcu_wq(), &sup->work.work);
	}
}
