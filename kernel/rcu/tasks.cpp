/*
 * Tasks RCU: the machinery the classic, rude and trace flavours share,
 * and the classic and rude flavours themselves.
 *
 * Each flavour has per-CPU callback queues (one in use by default; all of
 * them after heavy enqueue contention, collapsing back when the load is
 * light), one grace-period thread that waits for callbacks, runs the
 * flavour's grace-period wait and invokes the ready callbacks through a
 * binary tree of work items, a barrier and a synchronous wait.
 *
 * The classic flavour's grace period scans every task: runnable tasks
 * that are not idle become holdouts, re-checked with growing sleeps
 * until each has switched voluntarily, left the run queue or gone idle.
 * Normal RCU grace periods before and after the scan order it against
 * tasks that start or finish running the protected code.
 */
#define MODULE_PARAM_PREFIX "rcupdate."

#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcupdate.h>
#include <kavro/rcupdate_tasks.h>
#include <kavro/rcupdate_trace.h>
#include <kavro/rcupdate_wait.h>
#include <kavro/rcuwait.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>
#include <kavro/workqueue.h>


/* Normal-RCU polled cookies; stall settings kept with the update helpers. */
extern "C" {
extern int rcu_task_stall_timeout;
extern int rcu_task_stall_info_mult;

/* Scheduler, cross-CPU call and hotplug services the trace flavour examines tasks with. */
struct task_struct *cpu_curr_snapshot(int cpu);
int task_call_func(struct task_struct *p, int (*func)(struct task_struct *t, void *arg), void *arg);
bool task_curr(const struct task_struct *p);
struct task_struct *idle_task(int cpu);
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
void cpus_read_lock(void);
void cpus_read_unlock(void);
unsigned long get_state_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
}
#include "rcu_seq.h"
#include "tasks.h"

extern "C" {
int rcu_task_cpu_ids;
bool rcu_task_cb_adjust;

int rcu_task_enqueue_lim = -1;
int rcu_task_contend_lim = 100;
int rcu_task_collapse_lim = 10;
int rcu_task_lazy_lim = 32;
int rcu_tasks_lazy_ms = -1;
int rcu_tasks_trace_lazy_ms = -1;
int rcu_task_stall_info = 2500;
int rcu_task_ipi_delay;
}

module_param(rcu_task_enqueue_lim, int, 0444);
module_param(rcu_task_contend_lim, int, 0444);
module_param(rcu_task_collapse_lim, int, 0444);
module_param(rcu_task_lazy_lim, int, 0444);
module_param(rcu_tasks_lazy_ms, int, 0444);
module_param(rcu_tasks_trace_lazy_ms, int, 0444);
module_param(rcu_task_stall_info, int, 0644);
module_param(rcu_task_ipi_delay, int, 0644);

#define RCU_TASK_STALL_INFO_DEFAULT 2500

static const char *const rcu_tasks_gp_state_names[] = {
	"RTGS_INIT",	      "RTGS_WAIT_WAIT_CBS",	 "RTGS_WAIT_GP",	 "RTGS_PRE_WAIT_GP",
	"RTGS_SCAN_TASKLIST", "RTGS_POST_SCAN_TASKLIST", "RTGS_WAIT_SCAN_HOLDOUTS", "RTGS_SCAN_HOLDOUTS",
	"RTGS_POST_GP",	      "RTGS_WAIT_READERS",	 "RTGS_INVOKE_CBS",	 "RTGS_WAIT_CBS",
};

static void call_rcu_tasks_generic_timer(struct work_struct *work);
static void rcu_tasks_torture_stats_print_generic(struct rcu_tasks *rtp, const char *tt, const char *tf,
						  const char *tst);
static void rcu_tasks_invoke_cbs_wq(struct work_struct *work);
static void rcu_tasks_wait_gp(struct rcu_tasks *rtp);
static void rcu_tasks_rude_wait_gp(struct rcu_tasks *rtp);

#define DEFINE_RCU_TASKS(rt_name, gp, call, n)                                 \
	struct rcu_tasks rt_name = {                                           \
		.cbs_wait = {nullptr},                                         \
		.cbs_gbl_lock = __RAW_SPIN_LOCK_UNLOCKED(rt_name.cbs_gbl_lock), \
		.tasks_gp_mutex = __MUTEX_INITIALIZER(rt_name.tasks_gp_mutex), \
		.gp_state = 0,                                                 \
		.gp_sleep = 0,                                                 \
		.init_fract = 0,                                               \
		.gp_jiffies = 0,                                               \
		.gp_start = 0,                                                 \
		.tasks_gp_seq = 0,                                             \
		.n_ipis = 0,                                                   \
		.n_ipis_fails = 0,                                             \
		.kthread_ptr = nullptr,                                        \
		.lazy_jiffies = 63,                                            \
		.gp_func = gp,                                                 \
		.pregp_func = nullptr,                                         \
		.pertask_func = nullptr,                                       \
		.postscan_func = nullptr,                                      \
		.holdouts_func = nullptr,                                      \
		.postgp_func = nullptr,                                        \
		.call_func = call,                                             \
		.wait_state = TASK_UNINTERRUPTIBLE,                            \
		.rtpcpu = nullptr,                                             \
		.rtpcp_array = nullptr,                                        \
		.percpu_enqueue_shift = 13,                                    \
		.percpu_enqueue_lim = 1,                                       \
		.percpu_dequeue_lim = 1,                                       \
		.percpu_dequeue_gpseq = 0,                                     \
		.barrier_q_mutex = __MUTEX_INITIALIZER(rt_name.barrier_q_mutex), \
		.barrier_q_count = ATOMIC_INIT(0),                             \
		.barrier_q_completion = COMPLETION_INITIALIZER(rt_name.barrier_q_completion), \
		.barrier_q_seq = (0UL - 50UL) << RCU_SEQ_CTR_SHIFT,            \
		.barrier_q_start = 0,                                          \
		.name = n,                                                     \
		.kname = #rt_name,                                             \
	}

extern "C" {
DEFINE_RCU_TASKS(rcu_tasks, rcu_tasks_wait_gp, call_rcu_tasks, "RCU Tasks");
DEFINE_RCU_TASKS(rcu_tasks_rude, rcu_tasks_rude_wait_gp, call_rcu_tasks_rude, "RCU Tasks Rude");
DEFINE_RCU_TASKS(rcu_tasks_trace, rcu_tasks_wait_gp, call_rcu_tasks_trace, "RCU Tasks Trace");
}

static inline unsigned int tasks_nr_cpus(void)
{
	return nr_cpu_ids < NR_CPUS ? nr_cpu_ids : NR_CPUS;
}

/* Every possible CPU counts as online until CPU masks exist. */
static inline unsigned int tasks_nr_online_cpus(void)
{
	return nr_cpu_ids;
}

static inline struct rcu_tasks_percpu *rtp_cpu(struct rcu_tasks *rtp, int cpu)
{
	return per_cpu_ptr(rtp->rtpcpu, cpu);
}

static void set_tasks_gp_state(struct rcu_tasks *rtp, int newstate)
{
	rtp->gp_state = newstate;
	rtp->gp_jiffies = jiffies;
}

extern "C" const char *tasks_gp_state_getname(struct rcu_tasks *rtp)
{
	int i = READ_ONCE(rtp->gp_state);

	if (i < 0 || i >= (int)ARRAY_SIZE(rcu_tasks_gp_state_names))
		return "???";
	return rcu_tasks_gp_state_names[i];
}

static inline int ilog2_int(unsigned int v)
{
	return v ? 31 - __builtin_clz(v) : 0;
}

/* ---- Queue set-up ---- */

extern "C" void cblist_init_generic(struct rcu_tasks *rtp)
{
	int lim;
	int shift;
	int index = 0;
	int maxcpu = 0;

	if (rcu_task_enqueue_lim < 0) {
		rcu_task_cb_adjust = true;
		rcu_task_enqueue_lim = 1;
	} else if (rcu_task_enqueue_lim == 0) {
		rcu_task_enqueue_lim = 1;
	}
	lim = rcu_task_enqueue_lim;

	if (!rtp->rtpcpu) {
		rtp->rtpcpu = alloc_percpu(struct rcu_tasks_percpu);
		BUG_ON(!rtp->rtpcpu);
		for (unsigned int cpu = 0; cpu < tasks_nr_cpus(); cpu++)
			raw_spin_lock_init(&rtp_cpu(rtp, (int)cpu)->lock);
	}
	rtp->rtpcp_array = (struct rcu_tasks_percpu **)kcalloc(tasks_nr_cpus(), sizeof(*rtp->rtpcp_array),
							       GFP_KERNEL);
	BUG_ON(!rtp->rtpcp_array);

	for (unsigned int cpu = 0; cpu < tasks_nr_cpus(); cpu++) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, (int)cpu);

		if (cpu)
			raw_spin_lock_init(&rtpcp->lock);
		if (rcu_segcblist_empty(&rtpcp->cblist))
			rcu_segcblist_init(&rtpcp->cblist);
		INIT_WORK(&rtpcp->rtp_work, rcu_tasks_invoke_cbs_wq);
		rtpcp->cpu = (int)cpu;
		rtpcp->rtpp = rtp;
		rtpcp->index = index;
		rtp->rtpcp_array[index] = rtpcp;
		index++;
		if (!rtpcp->rtp_blkd_tasks.next)
			INIT_LIST_HEAD(&rtpcp->rtp_blkd_tasks);
		if (!rtpcp->rtp_exit_list.next)
			INIT_LIST_HEAD(&rtpcp->rtp_exit_list);
		rtpcp->barrier_q_head.next = &rtpcp->barrier_q_head;
		maxcpu = (int)cpu;
	}

	rcu_task_cpu_ids = maxcpu + 1;
	if (lim > rcu_task_cpu_ids)
		lim = rcu_task_cpu_ids;
	shift = ilog2_int((unsigned int)(rcu_task_cpu_ids / lim));
	if (((rcu_task_cpu_ids - 1) >> shift) >= lim)
		shift++;
	WRITE_ONCE(rtp->percpu_enqueue_shift, shift);
	WRITE_ONCE(rtp->percpu_dequeue_lim, lim);
	smp_store_release(&rtp->percpu_enqueue_lim, lim);

	pr_info("%s: Setting shift to %d and lim to %d rcu_task_cb_adjust=%d rcu_task_cpu_ids=%d.\n",
		rtp->name, shift, lim, rcu_task_cb_adjust, rcu_task_cpu_ids);
}

/* ---- Enqueue ---- */

static void rcu_tasks_wake_gp(struct rcu_tasks *rtp)
{
	rcuwait_wake_up(&rtp->cbs_wait);
}

/* Enqueue is complete: whoever the lazy delay has expired for wakes the thread. */
static void call_rcu_tasks_generic_timer(struct work_struct *work)
{
	struct rcu_tasks_percpu *rtpcp = container_of(to_delayed_work(work), struct rcu_tasks_percpu, lazy_timer);
	struct rcu_tasks *rtp = rtpcp->rtpp;
	bool needwake = false;
	unsigned long flags;

	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	if (!rcu_segcblist_empty(&rtpcp->cblist) && rtp->lazy_jiffies) {
		if (!rtpcp->urgent_gp)
			rtpcp->urgent_gp = 1;
		needwake = true;
		queue_delayed_work_on(rtpcp->cpu, system_wq, &rtpcp->lazy_timer, rtp->lazy_jiffies);
	}
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	if (needwake)
		rcu_tasks_wake_gp(rtp);
}

static void call_rcu_tasks_generic(struct rcu_head *rhp, rcu_callback_t func, struct rcu_tasks *rtp)
{
	int chosen_cpu;
	unsigned long flags;
	bool havekthread = smp_load_acquire(&rtp->kthread_ptr);
	int ideal_cpu;
	unsigned long j;
	bool needadjust = false;
	bool needwake;
	struct rcu_tasks_percpu *rtpcp;

	rhp->next = nullptr;
	rhp->func = func;
	local_irq_save(flags);
	rcu_read_lock();
	ideal_cpu = smp_processor_id() >> READ_ONCE(rtp->percpu_enqueue_shift);
	/* The first possible CPU at or after the ideal one. */
	chosen_cpu = ideal_cpu;
	if (chosen_cpu >= (int)tasks_nr_cpus())
		chosen_cpu = (int)tasks_nr_cpus() - 1;
	WARN_ON_ONCE(chosen_cpu >= rcu_task_cpu_ids);
	rtpcp = rtp_cpu(rtp, chosen_cpu);
	if (!raw_spin_trylock(&rtpcp->lock)) {
		raw_spin_lock(&rtpcp->lock);
		j = jiffies;
		if (rtpcp->rtp_jiffies != j) {
			rtpcp->rtp_jiffies = j;
			rtpcp->rtp_n_lock_retries = 0;
		}
		if (rcu_task_cb_adjust && ++rtpcp->rtp_n_lock_retries > (unsigned long)rcu_task_contend_lim &&
		    READ_ONCE(rtp->percpu_enqueue_lim) != rcu_task_cpu_ids)
			needadjust = true;
	}
	if (!rcu_segcblist_is_enabled(&rtpcp->cblist)) {
		/* Queued before the set-up: warn, and make it usable. */
		WARN_ON_ONCE(1);
		rcu_segcblist_init(&rtpcp->cblist);
	}
	needwake = (func == wakeme_after_rcu) ||
		   (rcu_segcblist_n_cbs(&rtpcp->cblist) == rcu_task_lazy_lim);
	if (havekthread && !needwake && !work_pending(&rtpcp->lazy_timer.work)) {
		if (rtp->lazy_jiffies)
			queue_delayed_work_on(rtpcp->cpu, system_wq, &rtpcp->lazy_timer, rtp->lazy_jiffies);
		else
			needwake = rcu_segcblist_empty(&rtpcp->cblist);
	}
	if (needwake)
		rtpcp->urgent_gp = 3;
	rcu_segcblist_enqueue(&rtpcp->cblist, rhp);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);

	if (unlikely(needadjust)) {
		raw_spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
		if (rtp->percpu_enqueue_lim != rcu_task_cpu_ids) {
			WRITE_ONCE(rtp->percpu_enqueue_shift, 0);
			WRITE_ONCE(rtp->percpu_dequeue_lim, rcu_task_cpu_ids);
			smp_store_release(&rtp->percpu_enqueue_lim, rcu_task_cpu_ids);
			pr_info("Switching %s to per-CPU callback queuing.\n", rtp->name);
		}
		raw_spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
	}
	rcu_read_unlock();
	/* Wakes the thread directly; irq work would defer it out of this context. */
	if (needwake && READ_ONCE(rtp->kthread_ptr))
		rcu_tasks_wake_gp(rtp);
}

/* ---- Callback check, invocation ---- */

/* Bit 1: callbacks are ready; bit 2: a grace period is needed. */
static int rcu_tasks_need_gpcb(struct rcu_tasks *rtp)
{
	int dequeue_limit;
	unsigned long flags;
	bool gpdone = poll_state_synchronize_rcu(rtp->percpu_dequeue_gpseq);
	long n;
	long ncbs = 0;
	long ncbsnz = 0;
	int needgpcb = 0;

	dequeue_limit = smp_load_acquire(&rtp->percpu_dequeue_lim);
	for (int cpu = 0; cpu < dequeue_limit && cpu < (int)tasks_nr_cpus(); cpu++) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, cpu);

		if (!rcu_segcblist_n_cbs(&rtpcp->cblist))
			continue;
		raw_spin_lock_irqsave(&rtpcp->lock, flags);
		n = rcu_segcblist_n_cbs(&rtpcp->cblist);
		if (n) {
			ncbs += n;
			if (cpu > 0)
				ncbsnz += n;
		}
		rcu_segcblist_advance(&rtpcp->cblist, rcu_seq_current(&rtp->tasks_gp_seq));
		(void)rcu_segcblist_accelerate(&rtpcp->cblist, rcu_seq_snap(&rtp->tasks_gp_seq));
		if (rtpcp->urgent_gp > 0 && rcu_segcblist_pend_cbs(&rtpcp->cblist)) {
			if (rtp->lazy_jiffies)
				rtpcp->urgent_gp--;
			needgpcb |= 0x3;
		} else if (rcu_segcblist_empty(&rtpcp->cblist)) {
			rtpcp->urgent_gp = 0;
		}
		if (rcu_segcblist_ready_cbs(&rtpcp->cblist))
			needgpcb |= 0x1;
		raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	}

	/* Shrink to one queue when light: enqueues first, then, a grace period later, dequeues. */
	if (rcu_task_cb_adjust && ncbs <= rcu_task_collapse_lim) {
		raw_spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
		if (rtp->percpu_enqueue_lim > 1) {
			WRITE_ONCE(rtp->percpu_enqueue_shift, rcu_task_cpu_ids > 1 ? ilog2_int((unsigned int)(rcu_task_cpu_ids - 1)) + 1 : 0);
			smp_store_release(&rtp->percpu_enqueue_lim, 1);
			rtp->percpu_dequeue_gpseq = get_state_synchronize_rcu();
			gpdone = false;
			pr_info("Starting switch %s to CPU-0 callback queuing.\n", rtp->name);
		}
		raw_spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
	}
	if (rcu_task_cb_adjust && !ncbsnz && gpdone) {
		raw_spin_lock_irqsave(&rtp->cbs_gbl_lock, flags);
		if (rtp->percpu_enqueue_lim < rtp->percpu_dequeue_lim) {
			WRITE_ONCE(rtp->percpu_dequeue_lim, 1);
			pr_info("Completing switch %s to CPU-0 callback queuing.\n", rtp->name);
		}
		if (rtp->percpu_dequeue_lim == 1) {
			for (int cpu = 1; cpu < rcu_task_cpu_ids && cpu < (int)tasks_nr_cpus(); cpu++)
				WARN_ON_ONCE(rcu_segcblist_n_cbs(&rtp_cpu(rtp, cpu)->cblist));
		}
		raw_spin_unlock_irqrestore(&rtp->cbs_gbl_lock, flags);
	}
	return needgpcb;
}

static inline void tasks_bh_disable(void)
{
	*preempt_count_ptr() += SOFTIRQ_DISABLE_OFFSET;
	barrier();
}

static inline void tasks_bh_enable(void)
{
	barrier();
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}

/* Invoke one queue's ready callbacks, first fanning out to its children in the queue tree. */
static void rcu_tasks_invoke_cbs(struct rcu_tasks *rtp, struct rcu_tasks_percpu *rtpcp)
{
	int cpuwq;
	unsigned long flags;
	int len;
	int index;
	struct rcu_head *rhp;
	struct rcu_cblist rcl = {nullptr, nullptr, 0};
	struct rcu_tasks_percpu *rtpcp_next;

	rcl.tail = &rcl.head;
	index = rtpcp->index * 2 + 1;
	if (index < (int)tasks_nr_cpus()) {
		rtpcp_next = rtp->rtpcp_array[index];
		if (rtpcp_next->cpu < smp_load_acquire(&rtp->percpu_dequeue_lim)) {
			cpuwq = rtpcp_next->cpu;
			queue_work_on(cpuwq, system_wq, &rtpcp_next->rtp_work);
			index++;
			if (index < (int)tasks_nr_cpus()) {
				rtpcp_next = rtp->rtpcp_array[index];
				if (rtpcp_next->cpu < smp_load_acquire(&rtp->percpu_dequeue_lim)) {
					cpuwq = rtpcp_next->cpu;
					queue_work_on(cpuwq, system_wq, &rtpcp_next->rtp_work);
				}
			}
		}
	}

	if (rcu_segcblist_empty(&rtpcp->cblist))
		return;
	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	rcu_segcblist_advance(&rtpcp->cblist, rcu_seq_current(&rtp->tasks_gp_seq));
	rcu_segcblist_extract_done_cbs(&rtpcp->cblist, &rcl);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	len = (int)rcl.len;
	for (rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		if (!rhp->func) {
			pr_err("%s: callback %p has no function\n", rtp->name, rhp);
			continue;
		}
		tasks_bh_disable();
		rhp->func(rhp);
		tasks_bh_enable();
		might_resched();
	}
	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	rcu_segcblist_add_len(&rtpcp->cblist, -len);
	(void)rcu_segcblist_accelerate(&rtpcp->cblist, rcu_seq_snap(&rtp->tasks_gp_seq));
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
}

static void rcu_tasks_invoke_cbs_wq(struct work_struct *wp)
{
	struct rcu_tasks_percpu *rtpcp = container_of(wp, struct rcu_tasks_percpu, rtp_work);

	rcu_tasks_invoke_cbs(rtpcp->rtpp, rtpcp);
}

/* ---- Grace-period thread ---- */

static void schedule_timeout_idle_j(long j)
{
	__set_current_state(TASK_IDLE);
	schedule_timeout(j);
}

extern "C" void rcu_tasks_one_gp(struct rcu_tasks *rtp, bool midboot)
{
	int needgpcb;

	mutex_lock(&rtp->tasks_gp_mutex);
	if (unlikely(midboot)) {
		needgpcb = 0x2;
	} else {
		mutex_unlock(&rtp->tasks_gp_mutex);
		set_tasks_gp_state(rtp, RTGS_WAIT_CBS);
		needgpcb = 0;
		rcuwait_wait_event(&rtp->cbs_wait, (needgpcb = rcu_tasks_need_gpcb(rtp)), TASK_IDLE);
		mutex_lock(&rtp->tasks_gp_mutex);
	}

	if (needgpcb & 0x2) {
		set_tasks_gp_state(rtp, RTGS_WAIT_GP);
		rtp->gp_start = jiffies;
		rcu_seq_start(&rtp->tasks_gp_seq);
		rtp->gp_func(rtp);
		rcu_seq_end(&rtp->tasks_gp_seq);
	}

	set_tasks_gp_state(rtp, RTGS_INVOKE_CBS);
	rcu_tasks_invoke_cbs(rtp, rtp_cpu(rtp, 0));
	mutex_unlock(&rtp->tasks_gp_mutex);
}

extern "C" void rcu_tasks_kthread_prepare(struct rcu_tasks *rtp)
{
	for (unsigned int cpu = 0; cpu < tasks_nr_cpus(); cpu++) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, (int)cpu);

		INIT_DELAYED_WORK(&rtpcp->lazy_timer, call_rcu_tasks_generic_timer);
		rtpcp->urgent_gp = 1;
	}
	/* From now on grace periods are started by the thread. */
	smp_store_release(&rtp->kthread_ptr, current);
}

extern "C" int rcu_tasks_kthread(void *arg)
{
	struct rcu_tasks *rtp = (struct rcu_tasks *)arg;

	rcu_tasks_kthread_prepare(rtp);
	for (;;) {
		rcu_tasks_one_gp(rtp, false);
		schedule_timeout_idle_j(rtp->gp_sleep);
	}
	return 0;
}

/* ---- Synchronous wait and barrier ---- */

static void synchronize_rcu_tasks_generic(struct rcu_tasks *rtp)
{
	if (WARN_ONCE(rcu_scheduler_active == RCU_SCHEDULER_INACTIVE, "synchronize_%s() called too soon",
		      rtp->name))
		return;
	/* Between the scheduler's start and the thread's, the caller runs the pass. */
	if (READ_ONCE(rtp->kthread_ptr) == nullptr) {
		rcu_tasks_one_gp(rtp, true);
		return;
	}
	call_rcu_func_t crcu[1] = {rtp->call_func};
	__wait_rcu_gp_array(false, rtp->wait_state, 1, crcu);
}

static void rcu_barrier_tasks_generic_cb(struct rcu_head *rhp)
{
	struct rcu_tasks_percpu *rtpcp = container_of(rhp, struct rcu_tasks_percpu, barrier_q_head);
	struct rcu_tasks *rtp = rtpcp->rtpp;

	rhp->next = rhp; /* Marks the head as invoked. */
	if (atomic_dec_and_test(&rtp->barrier_q_count))
		complete(&rtp->barrier_q_completion);
}

static void rcu_barrier_tasks_generic(struct rcu_tasks *rtp)
{
	unsigned long flags;
	unsigned long s = rcu_seq_snap(&rtp->barrier_q_seq);

	mutex_lock(&rtp->barrier_q_mutex);
	if (rcu_seq_done(&rtp->barrier_q_seq, s)) {
		smp_mb();
		mutex_unlock(&rtp->barrier_q_mutex);
		return;
	}
	rtp->barrier_q_start = jiffies;
	rcu_seq_start(&rtp->barrier_q_seq);
	init_completion(&rtp->barrier_q_completion);
	atomic_set(&rtp->barrier_q_count, 2);
	for (int cpu = 0; cpu < (int)tasks_nr_cpus(); cpu++) {
		if (cpu >= smp_load_acquire(&rtp->percpu_dequeue_lim))
			break;
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, cpu);

		rtpcp->barrier_q_head.func = rcu_barrier_tasks_generic_cb;
		raw_spin_lock_irqsave(&rtpcp->lock, flags);
		if (rcu_segcblist_entrain(&rtpcp->cblist, &rtpcp->barrier_q_head))
			atomic_inc(&rtp->barrier_q_count);
		raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	}
	if (atomic_sub_return(2, &rtp->barrier_q_count) == 0)
		complete(&rtp->barrier_q_completion);
	wait_for_completion(&rtp->barrier_q_completion);
	rcu_seq_end(&rtp->barrier_q_seq);
	mutex_unlock(&rtp->barrier_q_mutex);
}

/* ---- The generic grace-period wait ---- */

static void rcu_tasks_wait_gp(struct rcu_tasks *rtp)
{
	struct task_struct *g;
	int fract;
	LIST_HEAD(holdouts);
	unsigned long j;
	unsigned long lastinfo;
	unsigned long lastreport;
	bool reported = false;
	int rtsi;
	struct task_struct *t;

	set_tasks_gp_state(rtp, RTGS_PRE_WAIT_GP);
	rtp->pregp_func(&holdouts);

	set_tasks_gp_state(rtp, RTGS_SCAN_TASKLIST);
	if (rtp->pertask_func) {
		rcu_read_lock();
		for_each_process_thread(g, t) {
			(void)g;
			rtp->pertask_func(t, &holdouts);
		}
		rcu_read_unlock();
	}

	set_tasks_gp_state(rtp, RTGS_POST_SCAN_TASKLIST);
	rtp->postscan_func(&holdouts);

	lastreport = jiffies;
	lastinfo = lastreport;
	rtsi = READ_ONCE(rcu_task_stall_info);
	fract = rtp->init_fract;
	while (!list_empty(&holdouts)) {
		bool firstreport;
		bool needreport;
		int rtst;

		set_tasks_gp_state(rtp, RTGS_WAIT_SCAN_HOLDOUTS);
		schedule_timeout_idle_j(fract);
		if (fract < HZ)
			fract++;

		rtst = READ_ONCE(rcu_task_stall_timeout);
		needreport = rtst > 0 && time_after(jiffies, lastreport + (unsigned long)rtst);
		if (needreport) {
			lastreport = jiffies;
			reported = true;
		}
		firstreport = true;
		WARN_ON(signal_pending(current));
		set_tasks_gp_state(rtp, RTGS_SCAN_HOLDOUTS);
		rtp->holdouts_func(&holdouts, needreport, &firstreport);

		j = jiffies;
		if (rtsi > 0 && !reported && time_after(j, lastinfo + (unsigned long)rtsi)) {
			lastinfo = j;
			rtsi = rtsi * rcu_task_stall_info_mult;
			pr_info("%s: %s grace period number %lu (since boot) is %lu jiffies old.\n", __func__,
				rtp->kname, rtp->tasks_gp_seq, j - rtp->gp_start);
		}
	}

	set_tasks_gp_state(rtp, RTGS_POST_GP);
	rtp->postgp_func(rtp);
}

/* ---- Classic flavour ---- */

static void rcu_tasks_pregp_step(struct list_head *hop)
{
	/* Tasks that start running protected code after here are not our concern. */
	synchronize_rcu();
}

static bool rcu_tasks_is_holdout(struct task_struct *t)
{
	if (!READ_ONCE(t->on_rq))
		return false;
	/* Idle tasks run no protected code between their quiescent states. */
	if (is_idle_task(t))
		return false;
	return true;
}

static void rcu_tasks_pertask(struct task_struct *t, struct list_head *hop)
{
	if (t == current || !rcu_tasks_is_holdout(t))
		return;
	get_task_struct(t);
	t->rcu_tasks_nvcsw = READ_ONCE(t->nvcsw);
	WRITE_ONCE(t->rcu_tasks_holdout, true);
	list_add(&t->rcu_tasks_holdout_list, hop);
}

static void tasks_rcu_exit_stall_report(struct rcu_tasks *rtp)
{
	pr_info("%s: %s grace period number %lu (since boot) gp_state: %s is %lu jiffies old.\n",
		"tasks_rcu_exit_srcu_stall", rtp->kname, rtp->tasks_gp_seq, tasks_gp_state_getname(rtp),
		jiffies - rtp->gp_jiffies);
	pr_info("Please check any exiting tasks stuck between calls to exit_tasks_rcu_start() and exit_tasks_rcu_finish()\n");
}

/*
 * Tasks between the two exit hooks may be gone from the task list while
 * still running protected code: treat them like any other task.
 */
static void rcu_tasks_postscan(struct list_head *hop)
{
	/* Stands for the exit-stall timer: reports whenever the walk passes its due time. */
	unsigned long stall_due = jiffies + (unsigned long)rcu_task_stall_info;

	for (int cpu = 0; cpu < (int)tasks_nr_cpus(); cpu++) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(&rcu_tasks, cpu);
		unsigned long mark = jiffies + 1;
		struct list_head tmp;
		struct task_struct *t;

		raw_spin_lock_irq(&rtpcp->lock);
		for (struct list_head *pos = rtpcp->rtp_exit_list.next; pos != &rtpcp->rtp_exit_list;) {
			t = list_entry(pos, struct task_struct, rcu_tasks_exit_list);
			if (list_empty(&t->rcu_tasks_holdout_list))
				rcu_tasks_pertask(t, hop);
			if (time_before(jiffies, mark)) {
				pos = pos->next;
				continue;
			}
			/* Let others run: a place-holder keeps our position in the list. */
			list_add(&tmp, &t->rcu_tasks_exit_list);
			raw_spin_unlock_irq(&rtpcp->lock);
			might_resched();
			if (rcu_task_stall_info > 0 && time_after_eq(jiffies, stall_due)) {
				tasks_rcu_exit_stall_report(&rcu_tasks);
				stall_due = jiffies + (unsigned long)rcu_task_stall_info;
			}
			raw_spin_lock_irq(&rtpcp->lock);
			pos = tmp.next;
			list_del(&tmp);
			mark = jiffies + 1;
		}
		raw_spin_unlock_irq(&rtpcp->lock);
	}
}

static void check_holdout_task(struct task_struct *t, bool needreport, bool *firstreport)
{
	if (!READ_ONCE(t->rcu_tasks_holdout) || t->rcu_tasks_nvcsw != READ_ONCE(t->nvcsw) ||
	    !rcu_tasks_is_holdout(t) || (!is_idle_task(t) && READ_ONCE(t->rcu_tasks_idle_cpu) >= 0)) {
		WRITE_ONCE(t->rcu_tasks_holdout, false);
		list_del_init(&t->rcu_tasks_holdout_list);
		put_task_struct(t);
		return;
	}
	if (!needreport)
		return;
	if (*firstreport) {
		pr_err("INFO: rcu_tasks detected stalls on tasks:\n");
		*firstreport = false;
	}
	pr_alert("%p: %c%c nvcsw: %lu/%lu holdout: %d idle_cpu: %d/%d\n", t, ".I"[is_idle_task(t)], '.',
		 t->rcu_tasks_nvcsw, t->nvcsw, t->rcu_tasks_holdout, t->rcu_tasks_idle_cpu, t->cpu);
}

static void check_all_holdout_tasks(struct list_head *hop, bool needreport, bool *firstreport)
{
	/* By list node: the head is no task, so never form a task pointer from it. */
	for (struct list_head *pos = hop->next, *n = pos->next; pos != hop; pos = n, n = pos->next) {
		check_holdout_task(list_entry(pos, struct task_struct, rcu_tasks_holdout_list), needreport,
				   firstreport);
		might_resched();
	}
}

static void rcu_tasks_postgp(struct rcu_tasks *rtp)
{
	/* Tasks that were holdouts are done with the protected code before we return. */
	synchronize_rcu();
}

extern "C" void call_rcu_tasks(struct rcu_head *rhp, rcu_callback_t func)
{
	call_rcu_tasks_generic(rhp, func, &rcu_tasks);
}

extern "C" void synchronize_rcu_tasks(void)
{
	synchronize_rcu_tasks_generic(&rcu_tasks);
}

extern "C" void rcu_barrier_tasks(void)
{
	rcu_barrier_tasks_generic(&rcu_tasks);
}

extern "C" void rcu_tasks_qs(struct task_struct *t, bool preempt)
{
	if (!preempt && READ_ONCE(t->rcu_tasks_holdout))
		WRITE_ONCE(t->rcu_tasks_holdout, false);
	rcu_tasks_trace_qs(t);
}

extern "C" void exit_tasks_rcu_start(void)
{
	unsigned long flags;
	struct rcu_tasks_percpu *rtpcp;
	struct task_struct *t = current;

	WARN_ON_ONCE(!list_empty(&t->rcu_tasks_exit_list));
	preempt_disable();
	rtpcp = rtp_cpu(&rcu_tasks, smp_processor_id());
	t->rcu_tasks_exit_cpu = smp_processor_id();
	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	WARN_ON_ONCE(!rtpcp->rtp_exit_list.next);
	list_add(&t->rcu_tasks_exit_list, &rtpcp->rtp_exit_list);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	preempt_enable();
}

extern "C" void exit_tasks_rcu_finish(void)
{
	unsigned long flags;
	struct rcu_tasks_percpu *rtpcp;
	struct task_struct *t = current;

	WARN_ON_ONCE(list_empty(&t->rcu_tasks_exit_list));
	rtpcp = rtp_cpu(&rcu_tasks, t->rcu_tasks_exit_cpu);
	raw_spin_lock_irqsave(&rtpcp->lock, flags);
	list_del_init(&t->rcu_tasks_exit_list);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	exit_tasks_rcu_finish_trace(t);
}

/* ---- Rude flavour ---- */

static void rcu_tasks_be_rude(struct work_struct *work) {}

static void rcu_tasks_rude_wait_gp(struct rcu_tasks *rtp)
{
	rtp->n_ipis += tasks_nr_online_cpus();
	schedule_on_each_cpu(rcu_tasks_be_rude);
}

extern "C" void call_rcu_tasks_rude(struct rcu_head *rhp, rcu_callback_t func)
{
	call_rcu_tasks_generic(rhp, func, &rcu_tasks_rude);
}

extern "C" void synchronize_rcu_tasks_rude(void)
{
	synchronize_rcu_tasks_generic(&rcu_tasks_rude);
}

extern "C" void rcu_barrier_tasks_rude(void)
{
	rcu_barrier_tasks_generic(&rcu_tasks_rude);
}

/* ---- Trace flavour ---- */

/* An inspection interrupt to this CPU is outstanding. */
static DEFINE_PER_CPU(bool, trc_ipi_to_cpu);
static unsigned long n_trc_holdouts;

extern "C" u8 rcu_trc_cmpxchg_need_qs(struct task_struct *t, u8 old, u8 new_)
{
	union rcu_special trs_old, trs_new;

	trs_old.s = smp_load_acquire(&t->trc_reader_special.s);
	if (trs_old.b.need_qs != old)
		return trs_old.b.need_qs;
	trs_new = trs_old;
	trs_new.b.need_qs = new_;
	/* The whole word, so that no concurrent change of another byte is lost. */
	u32 expect = trs_old.s;
	if (__atomic_compare_exchange_n(&t->trc_reader_special.s, &expect, trs_new.s, false, __ATOMIC_SEQ_CST,
					__ATOMIC_SEQ_CST))
		return old;
	trs_old.s = expect;
	return trs_old.b.need_qs;
}

static inline u8 rcu_ld_need_qs(struct task_struct *t)
{
	return smp_load_acquire(&t->trc_reader_special.b.need_qs);
}

static inline void rcu_st_need_qs(struct task_struct *t, u8 v)
{
	smp_store_release(&t->trc_reader_special.b.need_qs, v);
}

extern "C" void rcu_read_unlock_trace_special(struct task_struct *t)
{
	unsigned long flags;
	union rcu_special trs;

	smp_mb(); /* The critical section comes before the report. */
	trs.s = smp_load_acquire(&t->trc_reader_special.s);
	if (trs.b.need_qs == (TRC_NEED_QS_CHECKED | TRC_NEED_QS)) {
		u8 result = rcu_trc_cmpxchg_need_qs(t, TRC_NEED_QS_CHECKED | TRC_NEED_QS, TRC_NEED_QS_CHECKED);

		WARN_ONCE(result != trs.b.need_qs, "%s: result = %d", "rcu_read_unlock_trace_special", result);
	}
	if (trs.b.blocked) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(&rcu_tasks_trace, t->trc_blkd_cpu);

		raw_spin_lock_irqsave(&rtpcp->lock, flags);
		list_del_init(&t->trc_blkd_node);
		WRITE_ONCE(t->trc_reader_special.b.blocked, 0);
		raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	}
	WRITE_ONCE(t->trc_reader_nesting, 0);
}

/* A reader being switched out inside its section: on this CPU's blocked list. */
extern "C" void rcu_tasks_trace_qs_blkd(struct task_struct *t)
{
	unsigned long flags;
	struct rcu_tasks_percpu *rtpcp;

	local_irq_save(flags);
	rtpcp = rtp_cpu(&rcu_tasks_trace, smp_processor_id());
	raw_spin_lock(&rtpcp->lock);
	t->trc_blkd_cpu = smp_processor_id();
	if (!rtpcp->rtp_blkd_tasks.next)
		INIT_LIST_HEAD(&rtpcp->rtp_blkd_tasks);
	list_add(&t->trc_blkd_node, &rtpcp->rtp_blkd_tasks);
	WRITE_ONCE(t->trc_reader_special.b.blocked, 1);
	raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
}

extern "C" void rcu_tasks_trace_qs(struct task_struct *t)
{
	int nesting = READ_ONCE(t->trc_reader_nesting);

	if (READ_ONCE(t->trc_reader_special.b.need_qs) == TRC_NEED_QS && !nesting)
		rcu_trc_cmpxchg_need_qs(t, TRC_NEED_QS, TRC_NEED_QS_CHECKED);
	else if ((nesting & INT_MAX) && !READ_ONCE(t->trc_reader_special.b.blocked))
		rcu_tasks_trace_qs_blkd(t);
}

static void trc_add_holdout(struct task_struct *t, struct list_head *bhp)
{
	if (list_empty(&t->trc_holdout_list)) {
		get_task_struct(t);
		list_add(&t->trc_holdout_list, bhp);
		n_trc_holdouts++;
	}
}

static void trc_del_holdout(struct task_struct *t)
{
	if (!list_empty(&t->trc_holdout_list)) {
		list_del_init(&t->trc_holdout_list);
		put_task_struct(t);
		n_trc_holdouts--;
	}
}

/* In interrupt context on the reader's CPU. */
static void trc_read_check_handler(void *t_in)
{
	struct task_struct *t = (struct task_struct *)t_in;
	int nesting = READ_ONCE(t->trc_reader_nesting);

	if (unlikely(t == current || task_curr(t))) {
		if (!nesting)
			rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
		else if (nesting > 0)
			rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS | TRC_NEED_QS_CHECKED);
		/* Negative: an unlock is in progress; look again later. */
	}
	smp_store_release(this_cpu_ptr(&trc_ipi_to_cpu), false);
	smp_store_release(&t->trc_ipi_to_cpu, -1);
}

/* t is held still by the scheduler; -EINVAL when it must be looked at later. */
static int trc_inspect_reader(struct task_struct *t, void *bhp_in)
{
	struct list_head *bhp = (struct list_head *)bhp_in;
	int cpu = READ_ONCE(t->cpu);
	bool ofl = !cpu_online((unsigned int)cpu);
	int nesting;

	if (task_curr(t) && !ofl)
		return -EINVAL; /* Running: only an interrupt on its CPU can look. */
	nesting = READ_ONCE(t->trc_reader_nesting);
	WARN_ON_ONCE(ofl && task_curr(t) && t != idle_task(cpu));
	if (!nesting) {
		rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
		return 0;
	}
	if (nesting < 0)
		return -EINVAL;
	/* Inside a reader: it reports at its outermost unlock. */
	if (!rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS | TRC_NEED_QS_CHECKED))
		trc_add_holdout(t, bhp);
	return 0;
}

static void trc_wait_for_one_reader(struct task_struct *t, struct list_head *bhp)
{
	int cpu;

	if (smp_load_acquire(&t->trc_ipi_to_cpu) != -1)
		return; /* An interrupt is in flight. */
	if (t == current) {
		rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
		WARN_ON_ONCE(READ_ONCE(t->trc_reader_nesting));
		return;
	}
	get_task_struct(t);
	if (!task_call_func(t, trc_inspect_reader, bhp)) {
		put_task_struct(t);
		return;
	}
	put_task_struct(t);

	trc_add_holdout(t, bhp);
	if (task_curr(t) &&
	    time_after_eq(jiffies, rcu_tasks_trace.gp_start + (unsigned long)rcu_task_ipi_delay)) {
		cpu = READ_ONCE(t->cpu);
		if (cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || READ_ONCE(per_cpu(trc_ipi_to_cpu, cpu)) || t->trc_ipi_to_cpu >= 0)
			return;
		WRITE_ONCE(per_cpu(trc_ipi_to_cpu, cpu), true);
		t->trc_ipi_to_cpu = cpu;
		rcu_tasks_trace.n_ipis++;
		if (smp_call_function_single(cpu, trc_read_check_handler, t, 0)) {
			WARN_ONCE(1, "%s():  smp_call_function_single() failed for CPU: %d\n",
				  "trc_wait_for_one_reader", cpu);
			rcu_tasks_trace.n_ipis_fails++;
			WRITE_ONCE(per_cpu(trc_ipi_to_cpu, cpu), false);
			t->trc_ipi_to_cpu = -1;
		}
	}
}

static bool rcu_tasks_trace_pertask_prep(struct task_struct *t, bool notself)
{
	if (unlikely(!t) || (t == current && notself) || !list_empty(&t->trc_holdout_list))
		return false;
	rcu_st_need_qs(t, 0);
	smp_mb();
	t->trc_ipi_to_cpu = -1;
	return true;
}

static void rcu_tasks_trace_pregp_step(struct list_head *hop)
{
	LIST_HEAD(blkd_tasks);
	unsigned long flags;

	for (int cpu = 0; cpu < (int)tasks_nr_cpus(); cpu++)
		WARN_ON_ONCE(READ_ONCE(per_cpu(trc_ipi_to_cpu, cpu)));

	/* Interrupts go only to CPUs that stay online meanwhile. */
	cpus_read_lock();

	for (int cpu = 0; cpu < (int)tasks_nr_cpus(); cpu++) {
		if (!cpu_online((unsigned int)cpu))
			continue;
		rcu_read_lock();
		struct task_struct *t = cpu_curr_snapshot(cpu);
		if (rcu_tasks_trace_pertask_prep(t, true))
			trc_add_holdout(t, hop);
		rcu_read_unlock();
		rcu_tasks_trace_qs(current);
		might_resched();
	}

	/* Then the readers switched out inside their sections. */
	for (int cpu = 0; cpu < (int)tasks_nr_cpus(); cpu++) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(&rcu_tasks_trace, cpu);

		raw_spin_lock_irqsave(&rtpcp->lock, flags);
		if (!rtpcp->rtp_blkd_tasks.next)
			INIT_LIST_HEAD(&rtpcp->rtp_blkd_tasks);
		list_splice_init(&rtpcp->rtp_blkd_tasks, &blkd_tasks);
		while (!list_empty(&blkd_tasks)) {
			rcu_read_lock();
			struct task_struct *t = list_entry(blkd_tasks.next, struct task_struct, trc_blkd_node);
			list_del_init(&t->trc_blkd_node);
			list_add(&t->trc_blkd_node, &rtpcp->rtp_blkd_tasks);
			raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
			if (rcu_tasks_trace_pertask_prep(t, false))
				trc_wait_for_one_reader(t, hop);
			rcu_read_unlock();
			raw_spin_lock_irqsave(&rtpcp->lock, flags);
		}
		raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
		rcu_tasks_trace_qs(current);
		might_resched();
	}

	cpus_read_unlock();
}

static void rcu_tasks_trace_postscan(struct list_head *hop)
{
	/* Readers that began before the scan are all visible to it now. */
	synchronize_rcu();
}

static void show_stalled_task_trace(struct task_struct *t, bool *firstreport)
{
	int nesting, ipi_cpu;
	union rcu_special trs;
	int cpu = READ_ONCE(t->cpu);

	if (*firstreport) {
		pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
		*firstreport = false;
	}
	if (task_curr(t) && cpu_online((unsigned int)cpu)) {
		pr_alert("P%d: %c%c\n", t->pid, ".I"[t->trc_ipi_to_cpu >= 0], ".i"[is_idle_task(t)]);
		return;
	}
	nesting = READ_ONCE(t->trc_reader_nesting);
	ipi_cpu = READ_ONCE(t->trc_ipi_to_cpu);
	smp_mb();
	trs.s = smp_load_acquire(&t->trc_reader_special.s);
	pr_alert("P%d: %c%c%c%c nesting: %d%c%c cpu: %d%s\n", t->pid, ".I"[ipi_cpu >= 0], ".i"[is_idle_task(t)],
		 '.', ".B"[!!trs.b.blocked], nesting, " !CN"[trs.b.need_qs & 0x3], " ?"[trs.b.need_qs > 0x3], cpu,
		 cpu_online((unsigned int)cpu) ? "" : "(offline)");
}

static void check_all_holdout_tasks_trace(struct list_head *hop, bool needreport, bool *firstreport)
{
	cpus_read_lock();
	for (struct list_head *pos = hop->next, *n = pos->next; pos != hop; pos = n, n = pos->next) {
		struct task_struct *t = list_entry(pos, struct task_struct, trc_holdout_list);

		if (READ_ONCE(t->trc_ipi_to_cpu) == -1 && !(rcu_ld_need_qs(t) & TRC_NEED_QS_CHECKED))
			trc_wait_for_one_reader(t, hop);
		/* The holdout list may have grown: re-read the successor. */
		n = pos->next;
		if (smp_load_acquire(&t->trc_ipi_to_cpu) == -1 && rcu_ld_need_qs(t) == TRC_NEED_QS_CHECKED)
			trc_del_holdout(t);
		else if (needreport)
			show_stalled_task_trace(t, firstreport);
		rcu_tasks_trace_qs(current);
		might_resched();
	}
	cpus_read_unlock();

	if (needreport) {
		if (*firstreport)
			pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
		for (int cpu = 0; cpu < (int)tasks_nr_cpus(); cpu++)
			if (READ_ONCE(per_cpu(trc_ipi_to_cpu, cpu)))
				pr_alert("\tIPI outstanding to CPU %d\n", cpu);
	}
}

static void rcu_tasks_trace_empty_fn(void *unused) {}

static void rcu_tasks_trace_postgp(struct rcu_tasks *rtp)
{
	/* A handler still in flight is drained by running after it on its CPU. */
	for (int cpu = 0; cpu < (int)tasks_nr_cpus(); cpu++) {
		if (!cpu_online((unsigned int)cpu) || !smp_load_acquire(&per_cpu(trc_ipi_to_cpu, cpu)))
			continue;
		WARN_ON_ONCE(1);
		smp_call_function_single(cpu, rcu_tasks_trace_empty_fn, nullptr, 1);
	}
	smp_mb();
}

extern "C" void exit_tasks_rcu_finish_trace(struct task_struct *t)
{
	union rcu_special trs;

	trs.s = READ_ONCE(t->trc_reader_special.s);
	rcu_trc_cmpxchg_need_qs(t, 0, TRC_NEED_QS_CHECKED);
	WARN_ON_ONCE(READ_ONCE(t->trc_reader_nesting));
	if (WARN_ON_ONCE((rcu_ld_need_qs(t) & TRC_NEED_QS) || trs.b.blocked))
		rcu_read_unlock_trace_special(t);
	else
		WRITE_ONCE(t->trc_reader_nesting, 0);
}

extern "C" void call_rcu_tasks_trace(struct rcu_head *rhp, rcu_callback_t func)
{
	call_rcu_tasks_generic(rhp, func, &rcu_tasks_trace);
}

extern "C" void synchronize_rcu_tasks_trace(void)
{
	synchronize_rcu_tasks_generic(&rcu_tasks_trace);
}

extern "C" void rcu_barrier_tasks_trace(void)
{
	rcu_barrier_tasks_generic(&rcu_tasks_trace);
}

extern "C" void rcu_tasks_trace_torture_stats_print(const char *tt, const char *tf)
{
	rcu_tasks_torture_stats_print_generic(&rcu_tasks_trace, tt, tf, "");
}

extern "C" struct task_struct *get_rcu_tasks_trace_gp_kthread(void)
{
	return rcu_tasks_trace.kthread_ptr;
}

extern "C" void rcu_tasks_trace_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&rcu_tasks_trace.tasks_gp_seq);
}

/* ---- Reports ---- */

static void show_rcu_tasks_generic_gp_kthread(struct rcu_tasks *rtp, const char *s)
{
	bool havecbs = false;
	bool haveurgent = false;
	bool haveurgentcbs = false;

	for (int cpu = 0; cpu < (int)tasks_nr_cpus() && rtp->rtpcpu; cpu++) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, cpu);

		if (!rcu_segcblist_empty(&rtpcp->cblist))
			havecbs = true;
		if (READ_ONCE(rtpcp->urgent_gp))
			haveurgent = true;
		if (!rcu_segcblist_empty(&rtpcp->cblist) && READ_ONCE(rtpcp->urgent_gp))
			haveurgentcbs = true;
		if (havecbs && haveurgent && haveurgentcbs)
			break;
	}
	pr_info("%s: %s(%d) since %lu g:%lu i:%lu/%lu %c%c%c%c l:%lu %s\n", rtp->kname,
		tasks_gp_state_getname(rtp), READ_ONCE(rtp->gp_state), jiffies - READ_ONCE(rtp->gp_jiffies),
		READ_ONCE(rtp->tasks_gp_seq), READ_ONCE(rtp->n_ipis_fails), READ_ONCE(rtp->n_ipis),
		".k"[!!READ_ONCE(rtp->kthread_ptr)], ".C"[havecbs], ".u"[haveurgent], ".U"[haveurgentcbs],
		rtp->lazy_jiffies, s);
}

extern "C" void show_rcu_tasks_classic_gp_kthread(void)
{
	show_rcu_tasks_generic_gp_kthread(&rcu_tasks, "");
}

extern "C" void show_rcu_tasks_rude_gp_kthread(void)
{
	show_rcu_tasks_generic_gp_kthread(&rcu_tasks_rude, "");
}

extern "C" void show_rcu_tasks_trace_gp_kthread(void)
{
	char buf[64];

	snprintf(buf, sizeof(buf), "N%lu h:%lu/%lu/%lu", READ_ONCE(n_trc_holdouts), 0UL, 0UL, 0UL);
	show_rcu_tasks_generic_gp_kthread(&rcu_tasks_trace, buf);
}

extern "C" void show_rcu_tasks_gp_kthreads(void)
{
	show_rcu_tasks_classic_gp_kthread();
	show_rcu_tasks_rude_gp_kthread();
	show_rcu_tasks_trace_gp_kthread();
}

static void rcu_tasks_torture_stats_print_generic(struct rcu_tasks *rtp, const char *tt, const char *tf,
						  const char *tst)
{
	bool gotcb = false;
	bool haveholdout = false;
	unsigned long j = jiffies;

	pr_alert("%s%s Tasks%s RCU g%ld gp_start %lu gp_jiffies %lu gp_state %d (%s).\n", tt, tf, tst,
		 (long)READ_ONCE(rtp->tasks_gp_seq), j - READ_ONCE(rtp->gp_start),
		 j - READ_ONCE(rtp->gp_jiffies), READ_ONCE(rtp->gp_state), tasks_gp_state_getname(rtp));
	pr_alert("\tEnqueue shift %d limit %d Dequeue limit %d gpseq %lu.\n",
		 READ_ONCE(rtp->percpu_enqueue_shift), READ_ONCE(rtp->percpu_enqueue_lim),
		 READ_ONCE(rtp->percpu_dequeue_lim), READ_ONCE(rtp->percpu_dequeue_gpseq));
	pr_alert("\tCallback counts:");
	for (int cpu = 0; cpu < (int)tasks_nr_cpus() && rtp->rtpcpu; cpu++) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, cpu);
		long n = rcu_segcblist_n_cbs(&rtpcp->cblist);

		if (!n)
			continue;
		pr_cont(" %d:%ld", cpu, n);
		gotcb = true;
	}
	pr_cont("%s", gotcb ? ".\n" : " (none).\n");
	pr_alert("\tBarrier seq %lu start %lu count %d holdout CPUs ", READ_ONCE(rtp->barrier_q_seq),
		 j - READ_ONCE(rtp->barrier_q_start), atomic_read(&rtp->barrier_q_count));
	for (int cpu = 0; cpu < (int)tasks_nr_cpus() && rtp->rtpcpu; cpu++) {
		struct rcu_tasks_percpu *rtpcp = rtp_cpu(rtp, cpu);

		if (rtpcp->barrier_q_head.next == &rtpcp->barrier_q_head)
			continue;
		/* A CPU list: each queued barrier head, by CPU number. */
		pr_cont("%s%d", haveholdout ? "," : " ", cpu);
		haveholdout = true;
	}
	pr_cont("%s", haveholdout ? ".\n" : "(none).\n");
}

extern "C" void rcu_tasks_torture_stats_print(const char *tt, const char *tf)
{
	rcu_tasks_torture_stats_print_generic(&rcu_tasks, tt, tf, "");
}

extern "C" void rcu_tasks_rude_torture_stats_print(const char *tt, const char *tf)
{
	rcu_tasks_torture_stats_print_generic(&rcu_tasks_rude, tt, tf, "");
}

extern "C" struct task_struct *get_rcu_tasks_gp_kthread(void)
{
	return rcu_tasks.kthread_ptr;
}

extern "C" struct task_struct *get_rcu_tasks_rude_gp_kthread(void)
{
	return rcu_tasks_rude.kthread_ptr;
}

extern "C" void rcu_tasks_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&rcu_tasks.tasks_gp_seq);
}

extern "C" void rcu_tasks_rude_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&rcu_tasks_rude.tasks_gp_seq);
}

/* ---- Boot ---- */

extern "C" void tasks_cblist_init_generic(void)
{
	cblist_init_generic(&rcu_tasks);
	cblist_init_generic(&rcu_tasks_rude);
	cblist_init_generic(&rcu_tasks_trace);
}

static unsigned long tasks_msecs_to_jiffies(int ms)
{
	return ((unsigned long)ms * HZ + 999) / 1000;
}

/* Parameters and steps of each flavour; starting the threads needs the kernel-thread service. */
extern "C" void rcu_init_tasks_generic(void)
{
	rcu_tasks.gp_sleep = HZ / 10;
	rcu_tasks.init_fract = HZ / 10;
	if (rcu_tasks_lazy_ms >= 0)
		rcu_tasks.lazy_jiffies = tasks_msecs_to_jiffies(rcu_tasks_lazy_ms);
	rcu_tasks.pregp_func = rcu_tasks_pregp_step;
	rcu_tasks.pertask_func = rcu_tasks_pertask;
	rcu_tasks.postscan_func = rcu_tasks_postscan;
	rcu_tasks.holdouts_func = check_all_holdout_tasks;
	rcu_tasks.postgp_func = rcu_tasks_postgp;
	rcu_tasks.wait_state = TASK_IDLE;
	rcu_tasks_rude.gp_sleep = HZ / 10;

	rcu_tasks_trace.gp_sleep = 1;
	rcu_tasks_trace.init_fract = 1;
	if (rcu_tasks_trace_lazy_ms >= 0)
		rcu_tasks_trace.lazy_jiffies = tasks_msecs_to_jiffies(rcu_tasks_trace_lazy_ms);
	rcu_tasks_trace.pregp_func = rcu_tasks_trace_pregp_step;
	rcu_tasks_trace.postscan_func = rcu_tasks_trace_postscan;
	rcu_tasks_trace.holdouts_func = check_all_holdout_tasks_trace;
	rcu_tasks_trace.postgp_func = rcu_tasks_trace_postgp;
}
