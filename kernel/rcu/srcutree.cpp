/*
 * Sleepable RCU domains, in the small size state (one update-side record,
 * no node tree).
 *
 * The grace-period state machine is the one the domain's work item runs;
 * until workqueues exist, a synchronous waiter runs it itself, retrying
 * each scan a jiffy later while readers of the old index remain.
 */
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/srcu.h>

#include "rcu_seq.h"

static inline unsigned int srcu_nr_cpus(void)
{
	return nr_cpu_ids < NR_CPUS ? nr_cpu_ids : NR_CPUS;
}

extern "C" int init_srcu_struct(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = (struct srcu_usage *)kzalloc(sizeof(*sup), GFP_KERNEL);
	if (!sup)
		return -ENOMEM;
	struct srcu_data *sda = (struct srcu_data *)kcalloc(srcu_nr_cpus(), sizeof(*sda), GFP_KERNEL);
	if (!sda) {
		kfree(sup);
		return -ENOMEM;
	}
	mutex_init(&sup->srcu_cb_mutex);
	mutex_init(&sup->srcu_gp_mutex);
	raw_spin_lock_init(&sup->lock);
	sup->srcu_size_state = SRCU_SIZE_SMALL;
	sup->srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_gp_seq_needed = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_ssp = ssp;
	for (unsigned int cpu = 0; cpu < srcu_nr_cpus(); cpu++) {
		sda[cpu].cpu = (int)cpu;
		sda[cpu].ssp = ssp;
	}
	ssp->srcu_idx = 0;
	ssp->sda = sda;
	ssp->srcu_sup = sup;
	return 0;
}

extern "C" void cleanup_srcu_struct(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	if (!sup)
		return;
	/* Tearing down a domain that still has readers would free their counters. */
	if (WARN_ON(srcu_readers_active(ssp)))
		return;
	WARN_ON(rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) != SRCU_STATE_IDLE);
	kfree(ssp->sda);
	ssp->sda = nullptr;
	kfree(sup);
	ssp->srcu_sup = nullptr;
}

extern "C" int __srcu_read_lock(struct srcu_struct *ssp)
{
	int idx = READ_ONCE(ssp->srcu_idx) & 0x1;

	/* A single increment an interrupt on this CPU cannot split. */
	preempt_disable();
	atomic_long_inc(&ssp->sda[smp_processor_id()].srcu_lock_count[idx]);
	preempt_enable();
	smp_mb();
	return idx;
}

extern "C" void __srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	smp_mb();
	preempt_disable();
	atomic_long_inc(&ssp->sda[smp_processor_id()].srcu_unlock_count[idx]);
	preempt_enable();
}

static unsigned long srcu_readers_lock_idx(struct srcu_struct *ssp, int idx)
{
	unsigned long sum = 0;
	for (unsigned int cpu = 0; cpu < srcu_nr_cpus(); cpu++)
		sum += (unsigned long)atomic_long_read(&ssp->sda[cpu].srcu_lock_count[idx]);
	return sum;
}

static unsigned long srcu_readers_unlock_idx(struct srcu_struct *ssp, int idx)
{
	unsigned long sum = 0;
	for (unsigned int cpu = 0; cpu < srcu_nr_cpus(); cpu++)
		sum += (unsigned long)atomic_long_read(&ssp->sda[cpu].srcu_unlock_count[idx]);
	return sum;
}

/*
 * Whether the readers of `idx` are all gone: unlocks are summed before
 * locks, so a reader that migrates between the sums is seen as present.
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
	for (unsigned int cpu = 0; cpu < srcu_nr_cpus(); cpu++) {
		struct srcu_data *sdp = &ssp->sda[cpu];
		sum += (unsigned long)atomic_long_read(&sdp->srcu_lock_count[0]);
		sum += (unsigned long)atomic_long_read(&sdp->srcu_lock_count[1]);
		sum -= (unsigned long)atomic_long_read(&sdp->srcu_unlock_count[0]);
		sum -= (unsigned long)atomic_long_read(&sdp->srcu_unlock_count[1]);
	}
	return sum;
}

static bool try_check_zero(struct srcu_struct *ssp, int idx, int trycount)
{
	for (;;) {
		if (srcu_readers_active_idx_check(ssp, idx))
			return true;
		if (--trycount <= 0)
			return false;
		/* The retry-check delay. */
		for (int i = 0; i < 5000; i++)
			cpu_relax();
	}
}

static void srcu_flip(struct srcu_struct *ssp)
{
	smp_mb();
	WRITE_ONCE(ssp->srcu_idx, ssp->srcu_idx + 1);
	smp_mb();
}

static void srcu_gp_start(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	WARN_ON_ONCE(ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed));
	WRITE_ONCE(sup->srcu_gp_start, jiffies);
	WRITE_ONCE(sup->srcu_n_exp_nodelay, 0);
	smp_mb();
	rcu_seq_start(&sup->srcu_gp_seq);
	WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq) != SRCU_STATE_SCAN1);
}

static void srcu_gp_end(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long gpseq;

	mutex_lock(&sup->srcu_cb_mutex);
	raw_spin_lock_irq(&sup->lock);
	WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq) != SRCU_STATE_SCAN2);
	rcu_seq_end(&sup->srcu_gp_seq);
	gpseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, gpseq))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, gpseq);
	raw_spin_unlock_irq(&sup->lock);
	mutex_unlock(&sup->srcu_gp_mutex);
	mutex_unlock(&sup->srcu_cb_mutex);

	raw_spin_lock_irq(&sup->lock);
	if (!rcu_seq_state(sup->srcu_gp_seq) && ULONG_CMP_LT(sup->srcu_gp_seq, sup->srcu_gp_seq_needed))
		srcu_gp_start(ssp);
	raw_spin_unlock_irq(&sup->lock);
}

/* One step of the grace-period state machine (the domain's work). */
static void srcu_advance_state(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int idx;

	mutex_lock(&sup->srcu_gp_mutex);
	idx = rcu_seq_state(__atomic_load_n(&sup->srcu_gp_seq, __ATOMIC_ACQUIRE));
	if (idx == SRCU_STATE_IDLE) {
		raw_spin_lock_irq(&sup->lock);
		if (ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
			WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq));
			raw_spin_unlock_irq(&sup->lock);
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		idx = rcu_seq_state(READ_ONCE(sup->srcu_gp_seq));
		if (idx == SRCU_STATE_IDLE)
			srcu_gp_start(ssp);
		raw_spin_unlock_irq(&sup->lock);
		if (idx != SRCU_STATE_IDLE) {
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
		raw_spin_lock_irq(&sup->lock);
		rcu_seq_set_state(&sup->srcu_gp_seq, SRCU_STATE_SCAN2);
		sup->srcu_n_exp_nodelay = 0;
		raw_spin_unlock_irq(&sup->lock);
	}

	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN2) {
		idx = 1 ^ (ssp->srcu_idx & 1);
		if (!try_check_zero(ssp, idx, 2)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		sup->srcu_n_exp_nodelay = 0;
		srcu_gp_end(ssp); /* releases srcu_gp_mutex */
	}
}

/* Record a request for the grace period that covers now; returns its cookie. */
static unsigned long srcu_gp_request(struct srcu_struct *ssp, bool normal)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long s;

	raw_spin_lock_irq(&sup->lock);
	s = rcu_seq_snap(&sup->srcu_gp_seq);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed, s))
		__atomic_store_n(&sup->srcu_gp_seq_needed, s, __ATOMIC_RELEASE);
	if (!normal && ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, s))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
	if (!rcu_seq_done(&sup->srcu_gp_seq, s) && rcu_seq_state(sup->srcu_gp_seq) == SRCU_STATE_IDLE)
		srcu_gp_start(ssp);
	raw_spin_unlock_irq(&sup->lock);
	return s;
}

static void __synchronize_srcu(struct srcu_struct *ssp, bool do_norm)
{
	unsigned long s;

	might_resched();
	/* One task only: the wait is a grace period by itself. */
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return;

	s = srcu_gp_request(ssp, do_norm);
	while (!rcu_seq_done(&ssp->srcu_sup->srcu_gp_seq, s)) {
		srcu_advance_state(ssp);
		if (rcu_seq_done(&ssp->srcu_sup->srcu_gp_seq, s))
			break;
		__set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(1);
	}
	smp_mb();
}

extern "C" void synchronize_srcu_expedited(struct srcu_struct *ssp)
{
	__synchronize_srcu(ssp, rcu_gp_is_normal());
}

extern "C" void synchronize_srcu(struct srcu_struct *ssp)
{
	if (rcu_gp_is_expedited())
		synchronize_srcu_expedited(ssp);
	else
		__synchronize_srcu(ssp, true);
}

extern "C" unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp)
{
	smp_mb();
	return rcu_seq_snap(&ssp->srcu_sup->srcu_gp_seq);
}

extern "C" bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie)
{
	if (cookie != RCU_GET_STATE_COMPLETED &&
	    !rcu_seq_done_exact(&ssp->srcu_sup->srcu_gp_seq, cookie))
		return false;
	smp_mb();
	return true;
}

extern "C" unsigned long srcu_batches_completed(struct srcu_struct *ssp)
{
	return READ_ONCE(ssp->srcu_idx);
}
