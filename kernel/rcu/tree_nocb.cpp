/*
 * Callback offloading: on an offloaded CPU the callbacks are advanced and
 * invoked by kernel threads instead of the CPU's softirq. One grace-period
 * thread per group of CPUs ("rcuog/%d") asks for the grace periods its
 * members need and wakes their callback threads ("rcuo%c/%d") once
 * callbacks are ready. A bypass list takes callbacks without touching the
 * segmented list when they arrive faster than a set rate per jiffy; lazy
 * callbacks wait there for up to jiffies_lazy_flush.
 *
 * Lock order: nocb_mutex, leader's nocb_gp_kthread_mutex; nocb_lock,
 * nocb_bypass_lock; nocb_lock, leaf node lock. The leader's nocb_gp_lock
 * is taken alone. While a list is offloaded every access to it takes
 * nocb_lock; otherwise the nocb lock operations only disable interrupts.
 */
#define MODULE_PARAM_PREFIX "rcutree."

#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/string.h>

#include "rcu_seq.h"
#include "tree.h"

#define LAZY_FLUSH_JIFFIES (10 * HZ)

extern "C" {
/* Offloaded CPUs; meaningful once nocb_is_setup says offloading was asked for. */
unsigned long rcu_nocb_mask[BITS_TO_LONGS(NR_CPUS)];
bool rcu_nocb_mask_allocated;
bool rcu_nocb_poll;
int rcu_nocb_gp_stride = -1;
int nocb_nobypass_lim_per_jiffy = 16 * 1000 / HZ;
unsigned long jiffies_lazy_flush = LAZY_FLUSH_JIFFIES;
}

module_param(rcu_nocb_gp_stride, int, 0444);
module_param(nocb_nobypass_lim_per_jiffy, int, 0);

static bool nocb_cpu(int cpu)
{
	return test_bit(cpu, rcu_nocb_mask);
}

/* Boot options. */

/* A CPU list such as "0-3,8,10-11"; false on any malformed piece. */
static bool rcu_parse_cpulist(const char *s, unsigned long *mask)
{
	bitmap_zero(mask, NR_CPUS);
	while (*s) {
		unsigned long lo = 0;
		unsigned long hi;

		if (*s < '0' || *s > '9')
			return false;
		while (*s >= '0' && *s <= '9')
			lo = lo * 10 + (unsigned long)(*s++ - '0');
		hi = lo;
		if (*s == '-') {
			s++;
			if (*s < '0' || *s > '9')
				return false;
			hi = 0;
			while (*s >= '0' && *s <= '9')
				hi = hi * 10 + (unsigned long)(*s++ - '0');
		}
		if (hi < lo || hi >= NR_CPUS)
			return false;
		for (unsigned long c = lo; c <= hi; c++)
			set_bit(c, mask);
		if (*s == ',')
			s++;
		else if (*s)
			return false;
	}
	return true;
}

extern "C" int rcu_nocb_setup(char *str)
{
	rcu_nocb_mask_allocated = true;
	if (*str == '=') {
		str++;
		if (!rcu_parse_cpulist(str, rcu_nocb_mask)) {
			pr_warn("rcu: rcu_nocbs= bad CPU range, all CPUs set\n");
			bitmap_fill(rcu_nocb_mask, NR_CPUS);
		}
	}
	rcu_state.nocb_is_setup = 1;
	return 1;
}
__setup("rcu_nocbs", rcu_nocb_setup);

extern "C" int parse_rcu_nocb_poll(char *arg)
{
	rcu_nocb_poll = true;
	return 1;
}
__setup("rcu_nocb_poll", parse_rcu_nocb_poll);

extern "C" unsigned long rcu_get_jiffies_lazy_flush(void)
{
	return READ_ONCE(jiffies_lazy_flush);
}

extern "C" void rcu_set_jiffies_lazy_flush(unsigned long jif)
{
	WRITE_ONCE(jiffies_lazy_flush, jif);
}

/* The nocb lock. */

extern "C" void rcu_nocb_lock(struct rcu_data *rdp)
{
	if (rcu_segcblist_is_offloaded(&rdp->cblist))
		raw_spin_lock(&rdp->nocb_lock);
}

extern "C" void rcu_nocb_unlock(struct rcu_data *rdp)
{
	if (rcu_segcblist_is_offloaded(&rdp->cblist))
		raw_spin_unlock(&rdp->nocb_lock);
}

extern "C" void rcu_nocb_unlock_irqrestore(struct rcu_data *rdp, unsigned long flags)
{
	if (rcu_segcblist_is_offloaded(&rdp->cblist))
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
	else
		local_irq_restore(flags);
}

#define rcu_nocb_lock_irqsave(rdp, flags)                                      \
	do {                                                                   \
		local_irq_save(flags);                                         \
		rcu_nocb_lock(rdp);                                            \
	} while (0)

/* The bypass lock is normally held by the owning CPU; others try first. */
static void rcu_nocb_bypass_lock(struct rcu_data *rdp)
{
	if (raw_spin_trylock(&rdp->nocb_bypass_lock))
		return;
	WARN_ON_ONCE(smp_processor_id() != rdp->cpu);
	raw_spin_lock(&rdp->nocb_bypass_lock);
}

static bool rcu_nocb_bypass_trylock(struct rcu_data *rdp)
{
	return raw_spin_trylock(&rdp->nocb_bypass_lock);
}

static void rcu_nocb_bypass_unlock(struct rcu_data *rdp)
{
	raw_spin_unlock(&rdp->nocb_bypass_lock);
}

/* Waking the group's grace-period thread. */

/* Releases the leader's nocb_gp_lock, which the caller took. */
static bool __wake_nocb_gp(struct rcu_data *rdp_gp, struct rcu_data *rdp, bool force,
			   unsigned long flags)
{
	lockdep_assert_held(&rdp_gp->nocb_gp_lock);
	bool needwake = false;

	if (!READ_ONCE(rdp_gp->nocb_gp_kthread)) {
		raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
		return false;
	}
	if (rdp_gp->nocb_defer_wakeup > RCU_NOCB_WAKE_NOT) {
		WRITE_ONCE(rdp_gp->nocb_defer_wakeup, RCU_NOCB_WAKE_NOT);
		rcu_timer_del(&rdp_gp->nocb_timer);
	}
	if (force || READ_ONCE(rdp_gp->nocb_gp_sleep)) {
		WRITE_ONCE(rdp_gp->nocb_gp_sleep, false);
		needwake = true;
	}
	raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
	if (needwake)
		swake_up_one_online(&rdp_gp->nocb_gp_wq);
	return needwake;
}

static bool wake_nocb_gp(struct rcu_data *rdp, bool force)
{
	unsigned long flags;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
	return __wake_nocb_gp(rdp_gp, rdp, force, flags);
}

static void wake_nocb_gp_defer(struct rcu_data *rdp, int waketype)
{
	unsigned long flags;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
	if (waketype == RCU_NOCB_WAKE_LAZY && rdp_gp->nocb_defer_wakeup == RCU_NOCB_WAKE_NOT) {
		rcu_timer_mod(&rdp_gp->nocb_timer, jiffies + rcu_get_jiffies_lazy_flush());
		WRITE_ONCE(rdp_gp->nocb_defer_wakeup, waketype);
	} else if (waketype == RCU_NOCB_WAKE_BYPASS) {
		rcu_timer_mod(&rdp_gp->nocb_timer, jiffies + 2);
		WRITE_ONCE(rdp_gp->nocb_defer_wakeup, waketype);
	} else {
		if (rdp_gp->nocb_defer_wakeup < RCU_NOCB_WAKE)
			rcu_timer_mod(&rdp_gp->nocb_timer, jiffies + 1);
		if (rdp_gp->nocb_defer_wakeup < waketype)
			WRITE_ONCE(rdp_gp->nocb_defer_wakeup, waketype);
	}
	raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
}

extern "C" bool rcu_nocb_need_deferred_wakeup(struct rcu_data *rdp, int level)
{
	if (!rdp->nocb_gp_rdp)
		return false;
	return READ_ONCE(rdp->nocb_gp_rdp->nocb_defer_wakeup) >= level;
}

static bool do_nocb_deferred_wakeup_common(struct rcu_data *rdp_gp, struct rcu_data *rdp,
					   int level, unsigned long flags)
{
	int ndw = rdp_gp->nocb_defer_wakeup;

	if (!rcu_nocb_need_deferred_wakeup(rdp_gp, level)) {
		raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
		return false;
	}
	return __wake_nocb_gp(rdp_gp, rdp, ndw == RCU_NOCB_WAKE_FORCE, flags);
}

/* The leader's timer: acts on any pending level. */
static void do_nocb_deferred_wakeup_timer(struct rcu_timer *t)
{
	unsigned long flags;
	struct rcu_data *rdp = container_of(t, struct rcu_data, nocb_timer);

	WARN_ON_ONCE(rdp->nocb_gp_rdp != rdp);
	raw_spin_lock_irqsave(&rdp->nocb_gp_lock, flags);
	smp_mb();
	do_nocb_deferred_wakeup_common(rdp, rdp, RCU_NOCB_WAKE_BYPASS, flags);
}

/* Fires the group's timer once it is due (the tick and the core call this). */
static void rcu_nocb_timer_check(struct rcu_data *rdp)
{
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	if (rdp_gp && rcu_timer_pending(&rdp_gp->nocb_timer) &&
	    time_after_eq(jiffies, READ_ONCE(rdp_gp->nocb_timer.expires)) &&
	    rcu_timer_del(&rdp_gp->nocb_timer))
		do_nocb_deferred_wakeup_timer(&rdp_gp->nocb_timer);
}

extern "C" bool do_nocb_deferred_wakeup(struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	rcu_nocb_timer_check(rdp);
	if (!rdp_gp || !rcu_nocb_need_deferred_wakeup(rdp_gp, RCU_NOCB_WAKE))
		return false;
	raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
	return do_nocb_deferred_wakeup_common(rdp_gp, rdp, RCU_NOCB_WAKE, flags);
}

extern "C" void rcu_nocb_flush_deferred_wakeup(void)
{
	do_nocb_deferred_wakeup(this_rcu_data());
}

/* The bypass list. */

/* Moves the bypass list (and rhp) into the list. */
static bool rcu_nocb_do_flush_bypass(struct rcu_data *rdp, struct rcu_head *rhp_in,
				     unsigned long j, bool lazy)
{
	lockdep_assert_held(&rdp->nocb_bypass_lock);
	struct rcu_cblist rcl;
	struct rcu_head *rhp = rhp_in;

	WARN_ON_ONCE(!rcu_segcblist_is_offloaded(&rdp->cblist));
	if (rhp && !rcu_cblist_n_cbs(&rdp->nocb_bypass)) {
		rcu_nocb_bypass_unlock(rdp);
		return false;
	}
	if (rhp)
		rcu_segcblist_inc_len(&rdp->cblist);
	/* A lazy head stays lazy: it joins the bypass list before the flush. */
	if (lazy && rhp) {
		rcu_cblist_enqueue(&rdp->nocb_bypass, rhp);
		rhp = nullptr;
	}
	rcu_cblist_flush_enqueue(&rcl, &rdp->nocb_bypass, rhp);
	WRITE_ONCE(rdp->lazy_len, 0);
	rcu_segcblist_insert_pend_cbs(&rdp->cblist, &rcl);
	WRITE_ONCE(rdp->nocb_bypass_first, j);
	rcu_nocb_bypass_unlock(rdp);
	return true;
}

extern "C" bool rcu_nocb_flush_bypass(struct rcu_data *rdp, struct rcu_head *rhp, unsigned long j,
				      bool lazy)
{
	if (!rcu_segcblist_is_offloaded(&rdp->cblist))
		return true;
	rcu_nocb_bypass_lock(rdp);
	return rcu_nocb_do_flush_bypass(rdp, rhp, j, lazy);
}

static void rcu_nocb_try_flush_bypass(struct rcu_data *rdp, unsigned long j)
{
	if (!rcu_segcblist_is_offloaded(&rdp->cblist) || !rcu_nocb_bypass_trylock(rdp))
		return;
	WARN_ON_ONCE(!rcu_nocb_do_flush_bypass(rdp, nullptr, j, false));
}

/* Advance without waking when the next grace period already ended at the leaf. */
static void rcu_nocb_maybe_advance(struct rcu_data *rdp, unsigned long j)
{
	unsigned long cur_gp_seq;

	if (j != rdp->nocb_gp_adv_time && rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) &&
	    rcu_seq_done(&rdp->mynode->gp_seq, cur_gp_seq)) {
		rcu_advance_cbs_nowake(rdp->mynode, rdp);
		rdp->nocb_gp_adv_time = j;
	}
}

/* The enqueue. */

/* Returns true when the callback was queued (on the bypass or the list). */
static bool rcu_nocb_try_bypass(struct rcu_data *rdp, struct rcu_head *rhp, bool *was_alldone,
				unsigned long flags, bool lazy)
{
	unsigned long c;
	unsigned long j = jiffies;
	long ncbs = rcu_cblist_n_cbs(&rdp->nocb_bypass);
	bool bypass_is_lazy = (ncbs == READ_ONCE(rdp->lazy_len));

	if (!rcu_segcblist_is_offloaded(&rdp->cblist)) {
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		return false;
	}
	if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING) {
		rcu_nocb_lock(rdp);
		WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		return false;
	}

	/* Direct enqueues allowed per jiffy before the bypass takes over. */
	if (j == rdp->nocb_nobypass_last) {
		c = (unsigned long)rdp->nocb_nobypass_count + 1;
	} else {
		WRITE_ONCE(rdp->nocb_nobypass_last, j);
		long cc = rdp->nocb_nobypass_count - nocb_nobypass_lim_per_jiffy;
		if (cc < 0)
			cc = 0;
		if (cc > nocb_nobypass_lim_per_jiffy)
			cc = nocb_nobypass_lim_per_jiffy;
		c = (unsigned long)cc;
	}
	WRITE_ONCE(rdp->nocb_nobypass_count, (int)c);

	if ((long)c < nocb_nobypass_lim_per_jiffy && !lazy) {
		rcu_nocb_lock(rdp);
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		WARN_ON_ONCE(!rcu_nocb_flush_bypass(rdp, nullptr, j, false));
		WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
		return false;
	}

	if ((ncbs && !bypass_is_lazy && j != READ_ONCE(rdp->nocb_bypass_first)) ||
	    (ncbs && bypass_is_lazy &&
	     time_after(j, READ_ONCE(rdp->nocb_bypass_first) + rcu_get_jiffies_lazy_flush())) ||
	    ncbs >= qhimark) {
		rcu_nocb_lock(rdp);
		*was_alldone = !rcu_segcblist_pend_cbs(&rdp->cblist);
		if (!rcu_nocb_flush_bypass(rdp, rhp, j, lazy)) {
			WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
			return false;
		}
		rcu_nocb_maybe_advance(rdp, j);
		__call_rcu_nocb_wake(rdp, *was_alldone, flags);
		return true;
	}

	rcu_nocb_bypass_lock(rdp);
	ncbs = rcu_cblist_n_cbs(&rdp->nocb_bypass);
	rcu_segcblist_inc_len(&rdp->cblist);
	rcu_cblist_enqueue(&rdp->nocb_bypass, rhp);
	if (lazy)
		WRITE_ONCE(rdp->lazy_len, rdp->lazy_len + 1);
	if (!ncbs)
		WRITE_ONCE(rdp->nocb_bypass_first, j);
	rcu_nocb_bypass_unlock(rdp);
	if (!ncbs || (bypass_is_lazy && !lazy)) {
		rcu_nocb_lock(rdp);
		if (!rcu_segcblist_pend_cbs(&rdp->cblist))
			__call_rcu_nocb_wake(rdp, true, flags);
		else
			rcu_nocb_unlock_irqrestore(rdp, flags);
	} else {
		local_irq_restore(flags);
	}
	return true;
}

extern "C" bool call_rcu_nocb(struct rcu_data *rdp, struct rcu_head *head, rcu_callback_t func,
			      unsigned long flags, bool lazy)
{
	bool was_alldone;

	if (!rcu_nocb_try_bypass(rdp, head, &was_alldone, flags, lazy)) {
		/* Not queued: enqueue normally with the nocb lock held. */
		if (!rcu_segcblist_is_offloaded(&rdp->cblist))
			rcu_nocb_lock(rdp);
		rcu_segcblist_enqueue(&rdp->cblist, head);
		__call_rcu_nocb_wake(rdp, was_alldone, flags);
	}
	(void)func;
	return true;
}

extern "C" void __call_rcu_nocb_wake(struct rcu_data *rdp, bool was_alldone, unsigned long flags)
{
	long bypass_len;
	long lazy_len;
	long len;
	struct task_struct *t = READ_ONCE(rdp->nocb_gp_kthread);

	if (rcu_nocb_poll || !t) {
		rcu_nocb_unlock_irqrestore(rdp, flags);
		return;
	}
	len = rcu_segcblist_n_cbs(&rdp->cblist);
	bypass_len = rcu_cblist_n_cbs(&rdp->nocb_bypass);
	lazy_len = READ_ONCE(rdp->lazy_len);
	if (was_alldone) {
		rdp->qlen_last_fqs_check = len;
		if (lazy_len && bypass_len == lazy_len) {
			rcu_nocb_unlock_irqrestore(rdp, flags);
			wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE_LAZY);
		} else if (!irqs_disabled_flags(flags) && rcu_rdp_cpu_online(rdp)) {
			rcu_nocb_unlock_irqrestore(rdp, flags);
			wake_nocb_gp(rdp, false);
		} else {
			rcu_nocb_unlock_irqrestore(rdp, flags);
			wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE);
		}
	} else if (len > rdp->qlen_last_fqs_check + qhimark) {
		rdp->qlen_last_fqs_check = len;
		rcu_nocb_maybe_advance(rdp, jiffies);
		smp_mb();
		if ((rdp->nocb_cb_sleep || !rcu_segcblist_ready_cbs(&rdp->cblist)) &&
		    !rcu_timer_pending(&rdp->nocb_gp_rdp->nocb_timer)) {
			rcu_nocb_unlock_irqrestore(rdp, flags);
			wake_nocb_gp_defer(rdp, RCU_NOCB_WAKE_FORCE);
		} else {
			rcu_nocb_unlock_irqrestore(rdp, flags);
		}
	} else {
		rcu_nocb_unlock_irqrestore(rdp, flags);
	}
}

/* The grace-period thread of a group. */

static void nocb_gp_toggle_rdp(struct rcu_data *rdp_gp, struct rcu_data *rdp)
{
	unsigned long flags;

	rcu_nocb_lock_irqsave(rdp, flags);
	if (!rcu_segcblist_is_offloaded(&rdp->cblist)) {
		list_add_tail(&rdp->nocb_entry_rdp, &rdp_gp->nocb_head_rdp);
		raw_spin_lock(&rdp->nocb_lock);
		rcu_segcblist_set_flags(&rdp->cblist, SEGCBLIST_OFFLOADED);
		raw_spin_unlock(&rdp->nocb_lock);
		local_irq_restore(flags);
	} else {
		list_del_init(&rdp->nocb_entry_rdp);
		rcu_segcblist_clear_flags(&rdp->cblist, SEGCBLIST_OFFLOADED);
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
	}
}

static void nocb_gp_sleep(struct rcu_data *my_rdp, int cpu)
{
	rcu_swait_event(
		&my_rdp->nocb_gp_wq, [my_rdp] { return !READ_ONCE(my_rdp->nocb_gp_sleep) || kthread_should_stop(); },
		TASK_INTERRUPTIBLE);
}

/* One pass of a group's grace-period thread. */
static void nocb_gp_wait(struct rcu_data *my_rdp)
{
	bool bypass = false;
	int __maybe_unused cpu = my_rdp->cpu;
	unsigned long cur_gp_seq;
	unsigned long flags;
	bool gotcbs = false;
	unsigned long j = jiffies;
	bool lazy = false;
	bool needwait_gp = false;
	bool needwake;
	bool needwake_gp;
	struct rcu_data *rdp;
	struct rcu_data *rdp_toggling = nullptr;
	struct rcu_node *rnp;
	unsigned long wait_gp_seq = 0;
	bool wasempty = false;

	WRITE_ONCE(my_rdp->nocb_gp_loops, my_rdp->nocb_gp_loops + 1);
	WARN_ON_ONCE(my_rdp->nocb_gp_rdp != my_rdp);

	if (list_empty(&my_rdp->nocb_head_rdp)) {
		WRITE_ONCE(my_rdp->nocb_gp_seq, 0UL);
		my_rdp->nocb_gp_bypass = false;
		my_rdp->nocb_gp_gp = false;
	}
	for (struct list_head *pos = my_rdp->nocb_head_rdp.next; pos != &my_rdp->nocb_head_rdp;
	     pos = pos->next) {
		long bypass_ncbs;
		bool flush_bypass = false;
		long lazy_ncbs;

		rdp = container_of(pos, struct rcu_data, nocb_entry_rdp);
		local_irq_save(flags);
		rcu_nocb_lock(rdp);
		bypass_ncbs = rcu_cblist_n_cbs(&rdp->nocb_bypass);
		lazy_ncbs = READ_ONCE(rdp->lazy_len);

		if (bypass_ncbs && (lazy_ncbs == bypass_ncbs) &&
		    (time_after(j, READ_ONCE(rdp->nocb_bypass_first) + rcu_get_jiffies_lazy_flush()) ||
		     bypass_ncbs > 2 * qhimark)) {
			flush_bypass = true;
		} else if (bypass_ncbs && (lazy_ncbs != bypass_ncbs) &&
			   (time_after(j, READ_ONCE(rdp->nocb_bypass_first) + 1) ||
			    bypass_ncbs > 2 * qhimark)) {
			flush_bypass = true;
		} else if (!bypass_ncbs && rcu_segcblist_empty(&rdp->cblist)) {
			rcu_nocb_unlock_irqrestore(rdp, flags);
			continue;
		}
		if (flush_bypass) {
			rcu_nocb_try_flush_bypass(rdp, j);
			bypass_ncbs = rcu_cblist_n_cbs(&rdp->nocb_bypass);
			lazy_ncbs = READ_ONCE(rdp->lazy_len);
		}
		if (bypass_ncbs) {
			if (bypass_ncbs == lazy_ncbs)
				lazy = true;
			else
				bypass = true;
		}
		rnp = rdp->mynode;

		needwake_gp = false;
		if (!rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL) ||
		    (rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) &&
		     rcu_seq_done(&rnp->gp_seq, cur_gp_seq))) {
			raw_spin_lock_rcu_node(rnp);
			needwake_gp = rcu_advance_cbs(rnp, rdp);
			wasempty = rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL);
			raw_spin_unlock_rcu_node(rnp);
		}
		WARN_ON_ONCE(wasempty && !rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL));
		if (rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq)) {
			if (!needwait_gp || ULONG_CMP_LT(cur_gp_seq, wait_gp_seq))
				wait_gp_seq = cur_gp_seq;
			needwait_gp = true;
		}
		if (rcu_segcblist_ready_cbs(&rdp->cblist)) {
			needwake = READ_ONCE(rdp->nocb_cb_sleep);
			WRITE_ONCE(rdp->nocb_cb_sleep, false);
		} else {
			needwake = false;
		}
		rcu_nocb_unlock_irqrestore(rdp, flags);
		if (needwake) {
			rcu_swake_up_one(&rdp->nocb_cb_wq);
			gotcbs = true;
		}
		if (needwake_gp)
			rcu_gp_kthread_wake();
	}

	my_rdp->nocb_gp_bypass = bypass;
	my_rdp->nocb_gp_gp = needwait_gp;
	my_rdp->nocb_gp_seq = needwait_gp ? wait_gp_seq : 0;

	if (!rcu_nocb_poll) {
		if (lazy && !bypass)
			wake_nocb_gp_defer(my_rdp, RCU_NOCB_WAKE_LAZY);
		else if (bypass)
			wake_nocb_gp_defer(my_rdp, RCU_NOCB_WAKE_BYPASS);
	}

	if (rcu_nocb_poll) {
		if (list_empty(&my_rdp->nocb_head_rdp)) {
			raw_spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
			if (!my_rdp->nocb_toggling_rdp)
				WRITE_ONCE(my_rdp->nocb_gp_sleep, true);
			raw_spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);
			nocb_gp_sleep(my_rdp, cpu);
		} else {
			schedule_timeout_idle(1);
		}
	} else if (!needwait_gp) {
		nocb_gp_sleep(my_rdp, cpu);
	} else {
		rnp = my_rdp->mynode;
		rcu_swait_event(
			&rnp->nocb_gp_wq[rcu_seq_ctr(wait_gp_seq) & 0x1],
			[rnp, wait_gp_seq, my_rdp] {
				return rcu_seq_done(&rnp->gp_seq, wait_gp_seq) ||
				       !READ_ONCE(my_rdp->nocb_gp_sleep) || kthread_should_stop();
			},
			TASK_INTERRUPTIBLE);
	}

	if (!rcu_nocb_poll) {
		raw_spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
		rdp_toggling = my_rdp->nocb_toggling_rdp;
		if (rdp_toggling)
			my_rdp->nocb_toggling_rdp = nullptr;
		if (my_rdp->nocb_defer_wakeup > RCU_NOCB_WAKE_NOT) {
			WRITE_ONCE(my_rdp->nocb_defer_wakeup, RCU_NOCB_WAKE_NOT);
			rcu_timer_del(&my_rdp->nocb_timer);
		}
		WRITE_ONCE(my_rdp->nocb_gp_sleep, true);
		raw_spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);
	} else {
		rdp_toggling = READ_ONCE(my_rdp->nocb_toggling_rdp);
		if (rdp_toggling) {
			raw_spin_lock_irqsave(&my_rdp->nocb_gp_lock, flags);
			my_rdp->nocb_toggling_rdp = nullptr;
			raw_spin_unlock_irqrestore(&my_rdp->nocb_gp_lock, flags);
		}
	}
	if (rdp_toggling) {
		nocb_gp_toggle_rdp(my_rdp, rdp_toggling);
		rcu_swake_up_one(&rdp_toggling->nocb_state_wq);
	}
	my_rdp->nocb_gp_seq = (unsigned long)-1;
	WARN_ON(signal_pending(current));
	(void)gotcbs;
}

extern "C" int rcu_nocb_gp_kthread(void *arg)
{
	struct rcu_data *rdp = (struct rcu_data *)arg;

	while (!kthread_should_stop()) {
		nocb_gp_wait(rdp);
		cond_resched();
	}
	return 0;
}

/* The callback thread of one offloaded CPU. */

static void nocb_cb_wait(struct rcu_data *rdp)
{
	unsigned long cur_gp_seq;
	unsigned long flags;
	bool needwake_gp = false;
	struct rcu_node *rnp = rdp->mynode;

	rcu_swait_event(
		&rdp->nocb_cb_wq,
		[rdp] {
			return !READ_ONCE(rdp->nocb_cb_sleep) || kthread_should_park() ||
			       kthread_should_stop();
		},
		TASK_INTERRUPTIBLE);
	if (kthread_should_stop())
		return;
	if (kthread_should_park()) {
		if (READ_ONCE(rdp->nocb_cb_sleep)) {
			rcu_nocb_lock_irqsave(rdp, flags);
			WARN_ON_ONCE(rcu_segcblist_n_cbs(&rdp->cblist));
			rcu_nocb_unlock_irqrestore(rdp, flags);
			kthread_parkme();
			if (kthread_should_stop())
				return;
		}
	} else if (READ_ONCE(rdp->nocb_cb_sleep)) {
		WARN_ON(signal_pending(current));
	}

	WARN_ON_ONCE(!rcu_segcblist_is_offloaded(&rdp->cblist));
	local_irq_save(flags);
	rcu_momentary_eqs();
	local_irq_restore(flags);
	preempt_count_set(preempt_count() + SOFTIRQ_DISABLE_OFFSET);
	rcu_do_batch(rdp);
	__local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);

	rcu_nocb_lock_irqsave(rdp, flags);
	if (rcu_segcblist_nextgp(&rdp->cblist, &cur_gp_seq) &&
	    rcu_seq_done(&rnp->gp_seq, cur_gp_seq) && raw_spin_trylock(&rnp->lock)) {
		needwake_gp = rcu_advance_cbs(rdp->mynode, rdp);
		raw_spin_unlock_rcu_node(rnp);
	}
	WRITE_ONCE(rdp->nocb_cb_sleep, !rcu_segcblist_ready_cbs(&rdp->cblist));
	rcu_nocb_unlock_irqrestore(rdp, flags);
	if (needwake_gp)
		rcu_gp_kthread_wake();
}

extern "C" int rcu_nocb_cb_kthread(void *arg)
{
	struct rcu_data *rdp = (struct rcu_data *)arg;

	while (!kthread_should_stop()) {
		nocb_cb_wait(rdp);
		cond_resched();
	}
	return 0;
}

/* Run-time offloading of offline CPUs. */

static int rcu_nocb_rdp_offload(struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	WARN_ON_ONCE(rcu_rdp_cpu_online(rdp));
	if (!rdp_gp)
		return -EINVAL;
	if (WARN_ON_ONCE(!rdp_gp->nocb_gp_kthread))
		return -EINVAL;
	pr_info("rcu: Offloading %d\n", rdp->cpu);
	WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(&rdp->cblist));

	raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
	WRITE_ONCE(rdp_gp->nocb_toggling_rdp, rdp);
	bool wake = READ_ONCE(rdp_gp->nocb_gp_sleep);
	WRITE_ONCE(rdp_gp->nocb_gp_sleep, false);
	raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
	if (wake)
		rcu_swake_up_one(&rdp_gp->nocb_gp_wq);
	rcu_swait_event(
		&rdp->nocb_state_wq, [rdp] { return rcu_segcblist_is_offloaded(&rdp->cblist); },
		TASK_UNINTERRUPTIBLE);
	if (rdp->nocb_cb_kthread)
		kthread_unpark(rdp->nocb_cb_kthread);
	set_bit(rdp->cpu, rcu_nocb_mask);
	return 0;
}

static int rcu_nocb_rdp_deoffload(struct rcu_data *rdp)
{
	unsigned long flags;
	struct rcu_data *rdp_gp = rdp->nocb_gp_rdp;

	WARN_ON_ONCE(rcu_rdp_cpu_online(rdp) && rdp->cpu != smp_processor_id());
	pr_info("rcu: De-offloading %d\n", rdp->cpu);
	/* No callbacks may remain once the threads stop serving the CPU. */
	__rcu_barrier();
	if (rdp->nocb_cb_kthread)
		kthread_park(rdp->nocb_cb_kthread);
	rcu_nocb_lock_irqsave(rdp, flags);
	WARN_ON_ONCE(rcu_cblist_n_cbs(&rdp->nocb_bypass));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(&rdp->cblist));
	rcu_nocb_unlock_irqrestore(rdp, flags);

	mutex_lock(&rdp_gp->nocb_gp_kthread_mutex);
	if (rdp_gp->nocb_gp_kthread) {
		raw_spin_lock_irqsave(&rdp_gp->nocb_gp_lock, flags);
		WRITE_ONCE(rdp_gp->nocb_toggling_rdp, rdp);
		bool wake = READ_ONCE(rdp_gp->nocb_gp_sleep);
		WRITE_ONCE(rdp_gp->nocb_gp_sleep, false);
		raw_spin_unlock_irqrestore(&rdp_gp->nocb_gp_lock, flags);
		if (wake)
			rcu_swake_up_one(&rdp_gp->nocb_gp_wq);
		rcu_swait_event(
			&rdp->nocb_state_wq,
			[rdp] { return !rcu_segcblist_is_offloaded(&rdp->cblist); },
			TASK_UNINTERRUPTIBLE);
	} else {
		raw_spin_lock_irqsave(&rdp->nocb_lock, flags);
		rcu_segcblist_clear_flags(&rdp->cblist, SEGCBLIST_OFFLOADED);
		raw_spin_unlock_irqrestore(&rdp->nocb_lock, flags);
		list_del_init(&rdp->nocb_entry_rdp);
	}
	mutex_unlock(&rdp_gp->nocb_gp_kthread_mutex);
	clear_bit(rdp->cpu, rcu_nocb_mask);
	return 0;
}

extern "C" int rcu_nocb_cpu_offload(int cpu)
{
	struct rcu_data *rdp = rcu_data_of(cpu);
	int ret = 0;

	cpus_read_lock();
	mutex_lock(&rcu_state.nocb_mutex);
	if (!rcu_segcblist_is_offloaded(&rdp->cblist)) {
		if (!rcu_rdp_cpu_online(rdp)) {
			ret = rcu_nocb_rdp_offload(rdp);
		} else {
			pr_info("rcu: NOCB: Cannot CB-offload online CPU %d\n", rdp->cpu);
			ret = -EINVAL;
		}
	}
	mutex_unlock(&rcu_state.nocb_mutex);
	cpus_read_unlock();
	return ret;
}

extern "C" int rcu_nocb_cpu_deoffload(int cpu)
{
	struct rcu_data *rdp = rcu_data_of(cpu);
	int ret = 0;

	cpus_read_lock();
	mutex_lock(&rcu_state.nocb_mutex);
	if (rcu_segcblist_is_offloaded(&rdp->cblist)) {
		if (!rcu_rdp_cpu_online(rdp)) {
			ret = rcu_nocb_rdp_deoffload(rdp);
		} else {
			pr_info("rcu: NOCB: Cannot CB-deoffload online CPU %d\n", rdp->cpu);
			ret = -EINVAL;
		}
	}
	mutex_unlock(&rcu_state.nocb_mutex);
	cpus_read_unlock();
	return ret;
}

/* The lazy shrinker "rcu-lazy". */

#define SHRINK_EMPTY (~0UL - 1)
#define SHRINK_STOP (~0UL)

extern "C" unsigned long lazy_rcu_shrink_count(void)
{
	unsigned long count = 0;

	if (WARN_ON_ONCE(!rcu_nocb_mask_allocated))
		return 0;
	if (!mutex_trylock(&rcu_state.nocb_mutex))
		return 0;
	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++)
		if (nocb_cpu(cpu))
			count += (unsigned long)READ_ONCE(rcu_data_of(cpu)->lazy_len);
	mutex_unlock(&rcu_state.nocb_mutex);
	return count ? count : SHRINK_EMPTY;
}

extern "C" unsigned long lazy_rcu_shrink_scan(unsigned long nr_to_scan)
{
	unsigned long count = 0;
	unsigned long flags;

	if (WARN_ON_ONCE(!rcu_nocb_mask_allocated))
		return 0;
	if (!mutex_trylock(&rcu_state.nocb_mutex))
		return 0;
	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		struct rcu_data *rdp = rcu_data_of(cpu);
		long lazy_len;

		if (!nocb_cpu(cpu))
			continue;
		if (WARN_ON_ONCE(!rcu_segcblist_is_offloaded(&rdp->cblist)))
			continue;
		if (!READ_ONCE(rdp->lazy_len))
			continue;
		rcu_nocb_lock_irqsave(rdp, flags);
		lazy_len = READ_ONCE(rdp->lazy_len);
		if (!lazy_len) {
			rcu_nocb_unlock_irqrestore(rdp, flags);
			continue;
		}
		rcu_nocb_try_flush_bypass(rdp, jiffies);
		rcu_nocb_unlock_irqrestore(rdp, flags);
		wake_nocb_gp(rdp, false);
		nr_to_scan -= (unsigned long)lazy_len < nr_to_scan ? (unsigned long)lazy_len : nr_to_scan;
		count += (unsigned long)lazy_len;
		if (nr_to_scan <= 0)
			break;
	}
	mutex_unlock(&rcu_state.nocb_mutex);
	return count ? count : SHRINK_STOP;
}

/* Boot. */

extern "C" void rcu_boot_init_nocb_percpu_data(struct rcu_data *rdp)
{
	rcu_swait_init(&rdp->nocb_cb_wq);
	rcu_swait_init(&rdp->nocb_state_wq);
	rcu_swait_init(&rdp->nocb_gp_wq);
	raw_spin_lock_init(&rdp->nocb_lock);
	raw_spin_lock_init(&rdp->nocb_bypass_lock);
	raw_spin_lock_init(&rdp->nocb_gp_lock);
	mutex_init(&rdp->nocb_gp_kthread_mutex);
	rcu_timer_setup(&rdp->nocb_timer, do_nocb_deferred_wakeup_timer);
	rcu_cblist_init(&rdp->nocb_bypass);
	/* The callback thread sleeps until its group thread finds work. */
	rdp->nocb_cb_sleep = true;
	WRITE_ONCE(rdp->lazy_len, 0);
	INIT_LIST_HEAD(&rdp->nocb_head_rdp);
	INIT_LIST_HEAD(&rdp->nocb_entry_rdp);
}

static int int_sqrt_small(int x)
{
	int r = 0;

	while ((r + 1) * (r + 1) <= x)
		r++;
	return r;
}

static void rcu_organize_nocb_kthreads(void)
{
	int cpu;
	bool firsttime = true;
	bool gotnocbs = false;
	bool gotnocbscbs = true;
	int ls = rcu_nocb_gp_stride;
	int nl = 0;
	struct rcu_data *rdp;
	struct rcu_data *rdp_gp = nullptr;

	if (ls == -1) {
		ls = (int)nr_cpu_ids / int_sqrt_small((int)nr_cpu_ids);
		rcu_nocb_gp_stride = ls;
	}
	for (cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		rdp = rcu_data_of(cpu);
		if (rdp->cpu >= nl) {
			gotnocbs = true;
			nl = DIV_ROUND_UP(rdp->cpu + 1, ls) * ls;
			rdp_gp = rdp;
			INIT_LIST_HEAD(&rdp->nocb_head_rdp);
			if (dump_tree) {
				if (!firsttime)
					pr_cont("%s\n", gotnocbscbs ? "" : " (self only)");
				gotnocbscbs = false;
				firsttime = false;
				pr_alert("rcu: %s: No-CB GP kthread CPU %d:", __func__, cpu);
			}
		} else {
			gotnocbscbs = true;
			if (dump_tree)
				pr_cont(" %d", cpu);
		}
		rdp->nocb_gp_rdp = rdp_gp;
		if (nocb_cpu(cpu))
			list_add_tail(&rdp->nocb_entry_rdp, &rdp_gp->nocb_head_rdp);
	}
	if (gotnocbs && dump_tree)
		pr_cont("%s\n", gotnocbscbs ? "" : " (self only)");
}

extern "C" void rcu_init_nohz(void)
{
	int cpu;
	bool any = false;

	if (!rcu_state.nocb_is_setup)
		return;
	/* The lazy shrinker registers with reclaim once shrinkers exist. */
	for (cpu = nr_cpu_ids; cpu < NR_CPUS; cpu++) {
		if (test_bit(cpu, rcu_nocb_mask)) {
			any = true;
			clear_bit(cpu, rcu_nocb_mask);
		}
	}
	if (any)
		pr_info("rcu: \tNote: kernel parameter 'rcu_nocbs=', 'nohz_full', or 'isolcpus=' contains nonexistent CPUs.\n");
	if (bitmap_empty(rcu_nocb_mask, NR_CPUS)) {
		pr_info("rcu: \tOffload RCU callbacks from CPUs: (none).\n");
	} else {
		pr_info("rcu: \tOffload RCU callbacks from CPUs: %*pbl.\n", (int)nr_cpu_ids,
			rcu_nocb_mask);
	}
	if (rcu_nocb_poll)
		pr_info("rcu: \tPoll for callbacks from no-CBs CPUs.\n");
	for (cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		struct rcu_data *rdp = rcu_data_of(cpu);

		if (!nocb_cpu(cpu))
			continue;
		if (rcu_segcblist_empty(&rdp->cblist))
			rcu_segcblist_init(&rdp->cblist);
		rcu_segcblist_set_flags(&rdp->cblist, SEGCBLIST_OFFLOADED);
	}
	rcu_organize_nocb_kthreads();
}

extern "C" void rcu_spawn_cpu_nocb_kthread(int cpu)
{
	struct rcu_data *rdp = rcu_data_of(cpu);
	struct rcu_data *rdp_gp;
	struct task_struct *t;

	if (!rcu_scheduler_fully_active || !rcu_state.nocb_is_setup)
		return;
	if (rdp->nocb_cb_kthread)
		return;
	rdp_gp = rdp->nocb_gp_rdp;
	if (!rdp_gp)
		return;
	mutex_lock(&rdp_gp->nocb_gp_kthread_mutex);
	if (!rdp_gp->nocb_gp_kthread) {
		t = kthread_create(rcu_nocb_gp_kthread, rdp_gp, "rcuog/%d", rdp_gp->cpu);
		if (WARN_ONCE(IS_ERR_OR_NULL(t),
			      "%s: Could not start rcuo GP kthread, OOM is now expected behavior\n",
			      __func__)) {
			mutex_unlock(&rdp_gp->nocb_gp_kthread_mutex);
			goto err;
		}
		WRITE_ONCE(rdp_gp->nocb_gp_kthread, t);
		wake_up_process(t);
	}
	mutex_unlock(&rdp_gp->nocb_gp_kthread_mutex);

	t = kthread_create(rcu_nocb_cb_kthread, rdp, "rcuo%c/%d", rcu_state.abbr, cpu);
	if (WARN_ONCE(IS_ERR_OR_NULL(t),
		      "%s: Could not start rcuo CB kthread, OOM is now expected behavior\n",
		      __func__))
		goto err;
	if (rcu_segcblist_is_offloaded(&rdp->cblist)) {
		wake_up_process(t);
	} else {
		kthread_park(t);
	}
	WRITE_ONCE(rdp->nocb_cb_kthread, t);
	WRITE_ONCE(rdp->nocb_gp_kthread, rdp_gp->nocb_gp_kthread);
	return;
err:
	WARN_ON_ONCE(rcu_scheduler_active == RCU_SCHEDULER_RUNNING &&
		     rcu_segcblist_n_cbs(&rdp->cblist));
	mutex_lock(&rcu_state.nocb_mutex);
	if (rcu_segcblist_is_offloaded(&rdp->cblist)) {
		rcu_nocb_rdp_deoffload(rdp);
		clear_bit(cpu, rcu_nocb_mask);
	}
	mutex_unlock(&rcu_state.nocb_mutex);
}

extern "C" void rcu_bind_current_to_nocb(void)
{
	/* Thread placement belongs to the scheduler; nothing to bind yet. */
}

extern "C" void show_rcu_nocb_state(struct rcu_data *rdp)
{
	struct rcu_segcblist *rsclp = &rdp->cblist;
	bool waslocked;
	bool wassleep;

	if (rdp->nocb_gp_rdp == rdp) {
		struct rcu_data *g = rdp;
		struct rcu_node *rnp = g->mynode;

		pr_info("rcu:    nocb GP %d %c%c%c%c%c %c[%c%c] %c%c:%ld rnp %d:%d %lu %c CPU %d%s\n",
			g->cpu, "kK"[!!g->nocb_gp_kthread], "lL"[raw_spin_is_locked(&g->nocb_gp_lock)],
			"dD"[!!g->nocb_defer_wakeup], "tT"[rcu_timer_pending(&g->nocb_timer)],
			"sS"[!!g->nocb_gp_sleep], ".W"[rcu_swait_active(&g->nocb_gp_wq)],
			".W"[rcu_swait_active(&rnp->nocb_gp_wq[0])],
			".W"[rcu_swait_active(&rnp->nocb_gp_wq[1])], ".B"[!!g->nocb_gp_bypass],
			".G"[!!g->nocb_gp_gp], (long)g->nocb_gp_seq, rnp->grplo, rnp->grphi,
			g->nocb_gp_loops, g->nocb_gp_kthread ? 'R' : '.',
			g->nocb_gp_kthread ? task_cpu(g->nocb_gp_kthread) : -1, "");
	}
	struct list_head *nx = rdp->nocb_entry_rdp.next;
	int next_cpu = -1;
	if (rdp->nocb_gp_rdp && nx != &rdp->nocb_gp_rdp->nocb_head_rdp && !list_empty(&rdp->nocb_entry_rdp))
		next_cpu = container_of(nx, struct rcu_data, nocb_entry_rdp)->cpu;
	waslocked = raw_spin_is_locked(&rdp->nocb_gp_lock);
	wassleep = rcu_swait_active(&rdp->nocb_gp_wq);
	pr_info("rcu:    CB %d^%d->%d %c%c%c%c%c F%ld L%ld C%d %c%c%s%c%s%c%c q%ld %c CPU %d%s\n",
		rdp->cpu, rdp->nocb_gp_rdp ? rdp->nocb_gp_rdp->cpu : -1, next_cpu,
		"kK"[!!rdp->nocb_cb_kthread], "bB"[raw_spin_is_locked(&rdp->nocb_bypass_lock)],
		"lL"[raw_spin_is_locked(&rdp->nocb_lock)], "sS"[!!rdp->nocb_cb_sleep],
		".W"[rcu_swait_active(&rdp->nocb_cb_wq)], (long)(jiffies - rdp->nocb_bypass_first),
		(long)(jiffies - rdp->nocb_nobypass_last), rdp->nocb_nobypass_count,
		".D"[rcu_segcblist_ready_cbs(rsclp)],
		".W"[!rcu_segcblist_segempty(rsclp, RCU_WAIT_TAIL)],
		rcu_segcblist_segempty(rsclp, RCU_WAIT_TAIL) ? "" : "",
		".R"[!rcu_segcblist_segempty(rsclp, RCU_NEXT_READY_TAIL)], "",
		".N"[!rcu_segcblist_segempty(rsclp, RCU_NEXT_TAIL)],
		".B"[!!rcu_cblist_n_cbs(&rdp->nocb_bypass)], (long)rcu_segcblist_n_cbs(rsclp),
		rdp->nocb_cb_kthread ? 'R' : '.',
		rdp->nocb_cb_kthread ? task_cpu(rdp->nocb_cb_kthread) : -1, "");
	if (rdp->nocb_gp_rdp != rdp && (waslocked || wassleep || rdp->nocb_gp_sleep))
		pr_info("rcu:    nocb GP activity on CB-only CPU!!! %c%c%c %c\n", "lL"[waslocked],
			"dD"[!!rdp->nocb_defer_wakeup], "sS"[!!rdp->nocb_gp_sleep], ".W"[wassleep]);
}
