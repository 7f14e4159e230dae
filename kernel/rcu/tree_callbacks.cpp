/*
 * Tree RCU for updaters: queueing callbacks, invoking ready ones in
 * bounded batches (the RCU core, in the RCU softirq or the "rcuc/%u"
 * threads), the callback barrier, synchronous waits and the polled
 * grace-period interface.
 *
 * A CPU's callback list is touched only by that CPU with interrupts off,
 * except when offloaded (then under its offloading lock) and when a
 * barrier entrains a callback on an offline CPU (under barrier_lock).
 */
#define MODULE_PARAM_PREFIX "rcutree."

#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kstrtox.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/sched/clock.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>

#include "rcu_seq.h"
#include "tree.h"

/* A flooded CPU's batch limit. */
#define DEFAULT_MAX_RCU_BLIMIT 10000
#define RCU_BATCH_TIME_LIMIT_MIN 100

extern "C" {
long blimit = 10;
long qhimark = 10000;
long qlowmark = 100;
long qovld = 20000;
long qovld_calc = -1;
int rcu_divisor = 7;
long rcu_resched_ns = 3 * 1000 * 1000;
bool use_softirq = true;
bool enable_rcu_lazy = true;
int rcu_normal_wake_from_gp;
}

module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(qovld, long, 0444);
module_param(rcu_divisor, int, 0644);
module_param(rcu_resched_ns, long, 0644);
module_param(use_softirq, bool, 0444);
module_param(enable_rcu_lazy, bool, 0444);
module_param(rcu_normal_wake_from_gp, int, 0644);

/* Queueing. */

/* Keep the leaf's overload mask in step with this CPU's callback count. */
static void check_cb_ovld(struct rcu_data *rdp)
{
	struct rcu_node *const rnp = rdp->mynode;

	if (qovld_calc <= 0 ||
	    ((rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc) == !!(READ_ONCE(rnp->cbovldmask) &
								       rdp->grpmask)))
		return;
	raw_spin_lock_rcu_node(rnp);
	if (rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc)
		WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask | rdp->grpmask);
	else
		WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~rdp->grpmask);
	raw_spin_unlock_rcu_node(rnp);
}

/* A CPU flooded with callbacks: push the grace period along. */
static void __call_rcu_core(struct rcu_data *rdp, struct rcu_head *head, unsigned long flags)
{
	if (!rcu_is_watching())
		invoke_rcu_core();
	if (irqs_disabled_flags(flags) || !rcu_rdp_cpu_online(rdp))
		return;
	if (unlikely(rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + qhimark)) {
		note_gp_changes(rdp);
		if (!rcu_gp_in_progress()) {
			rcu_accelerate_cbs_unlocked(rdp->mynode, rdp);
		} else {
			rdp->blimit = DEFAULT_MAX_RCU_BLIMIT;
			if (READ_ONCE(rcu_state.n_force_qs) == rdp->n_force_qs_snap &&
			    rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
				rcu_force_quiescent_state();
			rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
			rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
		}
	}
}

extern "C" void __call_rcu_common(struct rcu_head *head, rcu_callback_t func, bool lazy_in)
{
	unsigned long flags;
	bool lazy;
	struct rcu_data *rdp;

	WARN_ON_ONCE((unsigned long)head & 0x7);
	if (WARN_ON_ONCE(!func))
		return;
	head->func = func;
	head->next = nullptr;
	local_irq_save(flags);
	rdp = this_rcu_data();
	lazy = lazy_in && !rcu_async_should_hurry();

	if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
		/* Very early boot, or a CPU that is offline. */
		WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
		WARN_ON_ONCE(!rcu_is_watching());
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
	}
	check_cb_ovld(rdp);
	if (rcu_segcblist_is_offloaded(&rdp->cblist)) {
		call_rcu_nocb(rdp, head, func, flags, lazy);
		return;
	}
	rcu_segcblist_enqueue(&rdp->cblist, head);
	__call_rcu_core(rdp, head, flags);
	local_irq_restore(flags);
}

extern "C" void call_rcu_hurry(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu_common(head, func, false);
}

/* Core processing. */

extern "C" void invoke_rcu_core(void)
{
	unsigned long flags;
	struct rcu_data *rdp;

	if (use_softirq) {
		raise_softirq(RCU_SOFTIRQ);
		return;
	}
	local_irq_save(flags);
	rdp = this_rcu_data();
	WRITE_ONCE(rdp->rcu_cpu_has_work, 1);
	struct task_struct *t = READ_ONCE(rdp->rcu_cpu_kthread_task);
	if (t != nullptr && t != current &&
	    (rdp->rcu_cpu_kthread_status != RCU_KTHREAD_YIELDING || is_idle_task(current)))
		wake_up_process(t);
	local_irq_restore(flags);
}

extern "C" void rcu_do_batch(struct rcu_data *rdp)
{
	long bl;
	long count = 0;
	long pending;
	long tlimit = 0;
	unsigned long flags;
	struct rcu_cblist rcl;
	struct rcu_head *rhp;
	bool offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);
	bool in_softirq = rcu_in_serving_softirq();

	if (!rcu_segcblist_ready_cbs(&rdp->cblist))
		return;

	local_irq_save(flags);
	if (offloaded)
		raw_spin_lock(&rdp->nocb_lock);
	WARN_ON_ONCE(!rcu_rdp_cpu_online(rdp) && !offloaded);
	pending = rcu_segcblist_get_seglen(&rdp->cblist, RCU_DONE_TAIL);
	int div = READ_ONCE(rcu_divisor);
	div = div < 0 ? 7 : div > (int)sizeof(long) * 8 - 2 ? (int)sizeof(long) * 8 - 2 : div;
	bl = max(rdp->blimit, pending >> div);
	if ((in_softirq || (!offloaded && rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING)) &&
	    bl > RCU_BATCH_TIME_LIMIT_MIN) {
		long rrn = READ_ONCE(rcu_resched_ns);

		rrn = rrn < RCU_NSEC_PER_MSEC ? RCU_NSEC_PER_MSEC : rrn > RCU_NSEC_PER_SEC ? RCU_NSEC_PER_SEC : rrn;
		tlimit = (long)local_clock() + rrn;
	}
	rcu_cblist_init(&rcl);
	/* The total count is not changed yet, so a barrier stays conservative. */
	rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
	if (offloaded)
		rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
	if (offloaded)
		raw_spin_unlock(&rdp->nocb_lock);
	local_irq_restore(flags);

	for (rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		rcu_callback_t f = rhp->func;

		count++;
		if (unlikely(!f)) {
			/* Corrupt or reused head: leave the object alone. */
			pr_err("rcu: callback %p queued without a function\n", (void *)rhp);
			continue;
		}
		WRITE_ONCE(rhp->func, (rcu_callback_t) nullptr);
		f(rhp);

		if (in_softirq) {
			if (count >= bl && (need_resched() || !is_idle_task(current)))
				break;
			if (tlimit && !(count & 31) && (long)local_clock() >= tlimit)
				break;
		} else {
			cond_resched();
			if (!offloaded && rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING &&
			    tlimit && !(count & 31) && (long)local_clock() >= tlimit) {
				WRITE_ONCE(rdp->rcu_cpu_has_work, 1);
				break;
			}
		}
	}

	local_irq_save(flags);
	if (offloaded)
		raw_spin_lock(&rdp->nocb_lock);
	rdp->n_cbs_invoked += (unsigned long)count;
	rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
	rcu_segcblist_add_len(&rdp->cblist, -count);
	count = rcu_segcblist_n_cbs(&rdp->cblist);
	if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && count <= qlowmark)
		rdp->blimit = blimit;
	if (count == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	} else if (count < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = count;
	}
	WARN_ON_ONCE(count == 0 && !rcu_segcblist_empty(&rdp->cblist));
	WARN_ON_ONCE(count == 0 && rcu_segcblist_n_segment_cbs(&rdp->cblist) != 0);
	WARN_ON_ONCE(!rcu_segcblist_empty(&rdp->cblist) &&
		     rcu_segcblist_n_segment_cbs(&rdp->cblist) == 0);
	if (offloaded)
		raw_spin_unlock(&rdp->nocb_lock);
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
	struct rcu_node *rnp = rdp->mynode;

	if (!rcu_rdp_cpu_online(rdp))
		return;
	WARN_ON_ONCE(!rdp->beenonline);

	if (!(preempt_count() & 0xff)) {
		rcu_preempt_deferred_qs(current);
	} else if (rcu_preempt_need_deferred_qs(current)) {
		set_tsk_need_resched(current);
		set_preempt_need_resched();
	}

	rcu_check_quiescent_state(rdp);

	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_is_offloaded(&rdp->cblist)) {
		local_irq_save(flags);
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
			rcu_accelerate_cbs_unlocked(rnp, rdp);
		local_irq_restore(flags);
	}

	if (!rcu_segcblist_is_offloaded(&rdp->cblist) && rcu_segcblist_ready_cbs(&rdp->cblist) &&
	    READ_ONCE(rcu_scheduler_fully_active)) {
		rcu_do_batch(rdp);
		if (rcu_segcblist_ready_cbs(&rdp->cblist))
			invoke_rcu_core();
	}

	do_nocb_deferred_wakeup(rdp);
}

extern "C" void rcu_core_si(void)
{
	rcu_core();
}

/* The per-CPU callback thread ("rcuc/%u") when the softirq is not used. */

extern "C" int rcu_cpu_kthread_should_run(unsigned int cpu)
{
	return READ_ONCE(rcu_data_of((int)cpu)->rcu_cpu_has_work);
}

extern "C" void rcu_cpu_kthread_setup(unsigned int cpu)
{
	WRITE_ONCE(rcu_data_of((int)cpu)->rcuc_activity, jiffies);
}

extern "C" void rcu_cpu_kthread_park(unsigned int cpu)
{
	WRITE_ONCE(rcu_data_of((int)cpu)->rcu_cpu_kthread_status, RCU_KTHREAD_OFFCPU);
}

extern "C" void rcu_cpu_kthread(unsigned int cpu)
{
	struct rcu_data *rdp = rcu_data_of((int)cpu);
	int spincnt;

	for (spincnt = 0; spincnt < 10; spincnt++) {
		unsigned long flags;
		char work;

		WRITE_ONCE(rdp->rcuc_activity, jiffies);
		preempt_count_set(preempt_count() + SOFTIRQ_DISABLE_OFFSET);
		WRITE_ONCE(rdp->rcu_cpu_kthread_status, RCU_KTHREAD_RUNNING);
		local_irq_save(flags);
		work = rdp->rcu_cpu_has_work;
		rdp->rcu_cpu_has_work = 0;
		local_irq_restore(flags);
		if (work)
			rcu_core();
		__local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);
		if (!READ_ONCE(rdp->rcu_cpu_has_work)) {
			WRITE_ONCE(rdp->rcu_cpu_kthread_status, RCU_KTHREAD_WAITING);
			return;
		}
	}
	/* Ten passes in a row with work: let others run for a while. */
	WRITE_ONCE(rdp->rcu_cpu_kthread_status, RCU_KTHREAD_YIELDING);
	schedule_timeout_idle(2);
	WRITE_ONCE(rdp->rcu_cpu_kthread_status, RCU_KTHREAD_WAITING);
	WRITE_ONCE(rdp->rcuc_activity, jiffies);
}

/* The callback barrier. */

static void rcu_barrier_callback(struct rcu_head *rhp)
{
	/* Marks the head unqueued. */
	WRITE_ONCE(rhp->next, rhp);
	if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
		rcu_completion_complete(&rcu_state.barrier_completion);
}

extern "C" void rcu_barrier_entrain(struct rcu_data *rdp)
{
	unsigned long gseq = READ_ONCE(rcu_state.barrier_sequence);
	unsigned long lseq = READ_ONCE(rdp->barrier_seq_snap);
	bool wake_nocb = false;
	bool was_alldone = false;
	bool offloaded;

	if (rcu_seq_state(lseq) || !rcu_seq_state(gseq) || rcu_seq_ctr(gseq) != rcu_seq_ctr(lseq))
		return;
	rdp->barrier_head.func = rcu_barrier_callback;
	offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);
	if (offloaded)
		raw_spin_lock(&rdp->nocb_lock);
	if (offloaded) {
		was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, jiffies, false));
		wake_nocb = was_alldone && rcu_segcblist_pend_cbs(&rdp->cblist);
	}
	if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head))
		atomic_inc(&rcu_state.barrier_cpu_count);
	else
		WRITE_ONCE(rdp->barrier_head.next, &rdp->barrier_head);
	if (offloaded)
		raw_spin_unlock(&rdp->nocb_lock);
	if (wake_nocb && rdp->nocb_gp_rdp) {
		unsigned long flags;

		local_save_flags(flags);
		raw_spin_lock(&rdp->nocb_lock);
		__call_rcu_nocb_wake(rdp, true, flags);
	}
	smp_store_release(&rdp->barrier_seq_snap, gseq);
}

static void rcu_barrier_handler(void *cpu_in)
{
	uintptr_t cpu = (uintptr_t)cpu_in;
	struct rcu_data *rdp = this_rcu_data();

	WARN_ON_ONCE(cpu != (uintptr_t)rdp->cpu);
	WARN_ON_ONCE(cpu != (uintptr_t)smp_processor_id());
	raw_spin_lock(&rcu_state.barrier_lock);
	rcu_barrier_entrain(rdp);
	raw_spin_unlock(&rcu_state.barrier_lock);
}

extern "C" void __rcu_barrier(void)
{
	uintptr_t cpu;
	unsigned long flags;
	unsigned long gseq;
	struct rcu_data *rdp;
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);

	mutex_lock(&rcu_state.barrier_mutex);
	if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
		/* Somebody else's barrier covered ours. */
		smp_mb();
		mutex_unlock(&rcu_state.barrier_mutex);
		return;
	}

	raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
	rcu_seq_start(&rcu_state.barrier_sequence);
	gseq = rcu_state.barrier_sequence;
	rcu_completion_init(&rcu_state.barrier_completion);
	atomic_set(&rcu_state.barrier_cpu_count, 2);
	raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);

	for (cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		rdp = rcu_data_of((int)cpu);
retry:
		if (smp_load_acquire(&rdp->barrier_seq_snap) == gseq)
			continue;
		raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
		if (!rcu_segcblist_n_cbs(&rdp->cblist)) {
			WRITE_ONCE(rdp->barrier_seq_snap, gseq);
			raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
			continue;
		}
		if (!rcu_rdp_cpu_online(rdp)) {
			rcu_barrier_entrain(rdp);
			WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
			raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
			continue;
		}
		raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
		if (smp_call_function_single((int)cpu, rcu_barrier_handler, (void *)cpu, 1)) {
			schedule_timeout_uninterruptible(1);
			goto retry;
		}
		WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
	}

	if (atomic_sub_return(2, &rcu_state.barrier_cpu_count) == 0)
		rcu_completion_complete(&rcu_state.barrier_completion);
	rcu_completion_wait(&rcu_state.barrier_completion, TASK_UNINTERRUPTIBLE);

	rcu_seq_end(&rcu_state.barrier_sequence);
	gseq = rcu_state.barrier_sequence;
	for (cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUS; cpu++)
		WRITE_ONCE(rcu_data_of((int)cpu)->barrier_seq_snap, gseq);
	mutex_unlock(&rcu_state.barrier_mutex);
}

/*
 * "rcutree.do_rcu_barrier": a barrier on request, throttled so that a
 * flood of writes runs at most one barrier per 15 jiffies; writers that
 * arrive meanwhile return once a barrier that started after them ended.
 */
static atomic_t do_rcu_barrier_writers;
static unsigned long rcu_barrier_last_throttle;

static void rcu_barrier_throttled(void)
{
	unsigned long j = jiffies;
	unsigned long old = READ_ONCE(rcu_barrier_last_throttle);
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);

	while ((time_after_eq(j, old) && time_before_eq(j, old + 15)) ||
	       cmpxchg(&rcu_barrier_last_throttle, old, j) != old) {
		schedule_timeout_idle(15);
		if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
			smp_mb();
			return;
		}
		j = jiffies;
		old = READ_ONCE(rcu_barrier_last_throttle);
	}
	__rcu_barrier();
}

static int param_set_do_rcu_barrier(const char *val, const struct kernel_param *kp)
{
	bool b;
	int ret;

	if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
		return -EAGAIN;
	ret = kstrtobool(val, &b);
	if (!ret && b) {
		atomic_inc((atomic_t *)kp->arg);
		rcu_barrier_throttled();
		atomic_dec((atomic_t *)kp->arg);
	}
	return ret;
}

static int param_get_do_rcu_barrier(char *buffer, const struct kernel_param *kp)
{
	return snprintf(buffer, 16, "%d\n", atomic_read((atomic_t *)kp->arg));
}

static const struct kernel_param_ops do_rcu_barrier_ops = {
	.flags = 0,
	.set = param_set_do_rcu_barrier,
	.get = param_get_do_rcu_barrier,
	.free = nullptr,
};
module_param_cb(do_rcu_barrier, &do_rcu_barrier_ops, &do_rcu_barrier_writers, 0644);

/* Synchronous waits and the polled interface. */

static bool rcu_init_invoked(void)
{
	return READ_ONCE(rcu_state.n_online_cpus) != 0;
}

extern "C" void rcu_poll_gp_seq_start_unlocked(unsigned long *snap)
{
	unsigned long flags;
	struct rcu_node *rnp = rcu_get_root();
	bool locked = rcu_init_invoked();

	if (locked)
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (!rcu_seq_state(rcu_state.gp_seq_polled))
		rcu_seq_start(&rcu_state.gp_seq_polled);
	*snap = rcu_state.gp_seq_polled;
	if (locked)
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

extern "C" void rcu_poll_gp_seq_end_unlocked(unsigned long *snap)
{
	unsigned long flags;
	struct rcu_node *rnp = rcu_get_root();
	bool locked = rcu_init_invoked();

	if (locked)
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (*snap && *snap == rcu_state.gp_seq_polled)
		rcu_seq_end(&rcu_state.gp_seq_polled);
	*snap = 0;
	if (locked)
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

/*
 * Before the scheduler starts the caller is the only task on the only
 * CPU, so the wait is itself a grace period: count one.
 */
extern "C" void rcu_synchronize_before_scheduler(void)
{
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_snap);
	rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_snap);
	local_irq_save(flags);
	WARN_ON_ONCE(rcu_state.n_online_cpus > 1);
	rcu_state.gp_seq += (1UL << RCU_SEQ_CTR_SHIFT);
	for (rnp = this_rcu_data()->mynode; rnp; rnp = rnp->parent)
		rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
	local_irq_restore(flags);
}

static void rcu_wakeme(struct rcu_head *head)
{
	struct rcu_synchronize *rs = container_of(head, struct rcu_synchronize, head);

	rcu_completion_complete(&rs->completion);
}

/*
 * Direct waiters: each pushes its rcu_synchronize at the front of
 * srs_next. At a grace period's start a free wait-head is pushed in front
 * of them, so everything behind it is covered by that grace period; at
 * its end the grace-period thread wakes a few and leaves the rest to a
 * work item. Only the thread and one work instance pop from the list,
 * ordered by srs_done_tail and srs_cleanups_pending.
 */
static bool rcu_sr_is_wait_head(struct rcu_head *node)
{
	return (char *)node >= (char *)&rcu_state.srs_wait_nodes[0] &&
	       (char *)node < (char *)&rcu_state.srs_wait_nodes[SR_NORMAL_GP_WAIT_HEAD_MAX];
}

static struct rcu_head *rcu_sr_get_wait_head(void)
{
	for (auto &wn : rcu_state.srs_wait_nodes)
		if (atomic_cmpxchg(&wn.inuse, 0, 1) == 0)
			return &wn.node;
	return nullptr;
}

static void rcu_sr_put_wait_head(struct rcu_head *node)
{
	struct sr_wait_node *wn = container_of(node, struct sr_wait_node, node);

	atomic_set_release(&wn->inuse, 0);
}

static void rcu_sr_push(struct rcu_head *node)
{
	struct rcu_head *first = READ_ONCE(rcu_state.srs_next);

	do {
		node->next = first;
	} while (!__atomic_compare_exchange_n(&rcu_state.srs_next, &first, node, false,
					      __ATOMIC_RELEASE, __ATOMIC_RELAXED));
}

static void rcu_sr_normal_complete(struct rcu_head *node)
{
	struct rcu_synchronize *rs = container_of(node, struct rcu_synchronize, head);

	rcu_completion_complete(&rs->completion);
}

/* At a grace period's start, root locked; true: no wait-head was free. */
extern "C" bool rcu_sr_normal_gp_init(void)
{
	struct rcu_head *first = __atomic_load_n(&rcu_state.srs_next, __ATOMIC_ACQUIRE);
	struct rcu_head *wait_head;

	if (!first || rcu_sr_is_wait_head(first))
		return false;
	wait_head = rcu_sr_get_wait_head();
	if (!wait_head)
		return true;
	rcu_sr_push(wait_head);
	WARN_ON_ONCE(rcu_state.srs_wait_tail);
	rcu_state.srs_wait_tail = wait_head;
	return false;
}

extern "C" void rcu_sr_normal_gp_cleanup(void)
{
	struct rcu_head *wait_tail = rcu_state.srs_wait_tail;
	struct rcu_head *rcu;
	int done = 0;

	if (!wait_tail)
		return;
	rcu_state.srs_wait_tail = nullptr;
	WARN_ON_ONCE(!rcu_sr_is_wait_head(wait_tail));

	/* The waiter's record vanishes once completed: read the link first. */
	for (rcu = READ_ONCE(wait_tail->next); rcu && !rcu_sr_is_wait_head(rcu) &&
					       done < SR_MAX_USERS_WAKE_FROM_GP;
	     done++) {
		struct rcu_head *next = READ_ONCE(rcu->next);

		WRITE_ONCE(wait_tail->next, next);
		rcu_sr_normal_complete(rcu);
		rcu = next;
	}
	rcu = READ_ONCE(wait_tail->next);
	if (rcu && rcu_sr_is_wait_head(rcu) && !rcu->next &&
	    !atomic_read_acquire(&rcu_state.srs_cleanups_pending)) {
		rcu_sr_put_wait_head(rcu);
		WRITE_ONCE(wait_tail->next, nullptr);
	}
	smp_store_release(&rcu_state.srs_done_tail, wait_tail);
	if (READ_ONCE(wait_tail->next)) {
		atomic_inc(&rcu_state.srs_cleanups_pending);
		if (!queue_work_on(WORK_CPU_UNBOUND, system_wq, &rcu_state.srs_cleanup_work))
			atomic_dec(&rcu_state.srs_cleanups_pending);
	}
}

extern "C" void rcu_sr_normal_gp_cleanup_work(struct work_struct *work)
{
	struct rcu_head *done = smp_load_acquire(&rcu_state.srs_done_tail);
	struct rcu_head *head;
	struct rcu_head *rcu;
	struct rcu_head *next;

	if (WARN_ON_ONCE(!done))
		return;
	WARN_ON_ONCE(!rcu_sr_is_wait_head(done));
	head = READ_ONCE(done->next);
	WRITE_ONCE(done->next, nullptr);
	smp_mb();
	for (rcu = head; rcu; rcu = next) {
		next = READ_ONCE(rcu->next);
		if (rcu_sr_is_wait_head(rcu))
			rcu_sr_put_wait_head(rcu);
		else
			rcu_sr_normal_complete(rcu);
	}
	__atomic_fetch_sub(&rcu_state.srs_cleanups_pending.counter, 1, __ATOMIC_RELEASE);
}

/* Waits with a callback, or on the direct-waiter list. */
extern "C" void synchronize_rcu_normal(void)
{
	struct rcu_synchronize rs;

	rcu_completion_init(&rs.completion);
	if (!READ_ONCE(rcu_normal_wake_from_gp)) {
		call_rcu_hurry(&rs.head, rcu_wakeme);
	} else {
		rcu_sr_push(&rs.head);
		(void)start_poll_synchronize_rcu();
	}
	rcu_completion_wait(&rs.completion, TASK_UNINTERRUPTIBLE);
}

extern "C" void __synchronize_rcu(void)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
		rcu_synchronize_before_scheduler();
		return;
	}
	if (rcu_gp_is_expedited())
		synchronize_rcu_expedited();
	else
		synchronize_rcu_normal();
}

extern "C" {

unsigned long get_state_synchronize_rcu(void)
{
	smp_mb();
	return rcu_seq_snap(&rcu_state.gp_seq_polled);
}

static void start_poll_request(void)
{
	unsigned long flags;
	bool needwake;
	struct rcu_data *rdp;
	struct rcu_node *rnp;

	local_irq_save(flags);
	rdp = this_rcu_data();
	rnp = rdp->mynode;
	raw_spin_lock_rcu_node(rnp);
	needwake = rcu_start_this_gp(rnp, rdp, rcu_seq_snap(&rcu_state.gp_seq));
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

unsigned long start_poll_synchronize_rcu(void)
{
	unsigned long gp_seq = get_state_synchronize_rcu();

	start_poll_request();
	return gp_seq;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	if (oldstate == RCU_GET_STATE_COMPLETED ||
	    rcu_seq_done_exact(&rcu_state.gp_seq_polled, oldstate)) {
		smp_mb();
		return true;
	}
	return false;
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		__synchronize_rcu();
}

void get_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	smp_mb();
	rgosp->rgos_norm = rcu_seq_snap(&rcu_state.gp_seq);
	rgosp->rgos_exp = rcu_seq_snap(&rcu_state.expedited_sequence);
}

void start_poll_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	get_state_synchronize_rcu_full(rgosp);
	start_poll_request();
}

bool poll_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	struct rcu_node *rnp = rcu_get_root();

	smp_mb();
	if (rgosp->rgos_norm == RCU_GET_STATE_COMPLETED ||
	    rcu_seq_done_exact(&rnp->gp_seq, rgosp->rgos_norm) ||
	    rgosp->rgos_exp == RCU_GET_STATE_COMPLETED ||
	    rcu_seq_done_exact(&rcu_state.expedited_sequence, rgosp->rgos_exp)) {
		smp_mb();
		return true;
	}
	return false;
}

void cond_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	if (!poll_state_synchronize_rcu_full(rgosp))
		__synchronize_rcu();
}

void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	rgosp->rgos_norm = RCU_GET_STATE_COMPLETED;
	rgosp->rgos_exp = RCU_GET_STATE_COMPLETED;
}

} // extern "C"
