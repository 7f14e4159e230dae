// The clocksource registry: scaling and limits of each counter, the list
// ordered by rating, the choice of the current clocksource and of the one
// that measures suspend, and the watchdog that catches unstable counters.

#include <kavro/clocksource.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/math64.h>
#include <kavro/bitops.h>
#include <kavro/timer.h>
#include <kavro/cpumask.h>
#include <kavro/workqueue.h>
#include <kavro/atomic.h>
#include "tick-internal.h"

extern "C" {

struct clocksource *curr_clocksource;
static struct clocksource *suspend_clocksource;
static LIST_HEAD(clocksource_list);
static DEFINE_MUTEX(clocksource_mutex);
static char override_name[32];
static int finished_booting;
static u64 suspend_start;

// Watchdog state.
static LIST_HEAD(watchdog_list);
static struct clocksource *watchdog;
static struct timer_list watchdog_timer;
static DEFINE_RAW_SPINLOCK(watchdog_lock);
static int watchdog_running;
static atomic_t watchdog_reset_pending;
static s64 watchdog_max_interval;
static void clocksource_watchdog_work(struct work_struct *work);
static struct work_struct watchdog_work;

static constexpr unsigned long WATCHDOG_INTERVAL = HZ >> 1;	// 125 jiffies, 0.5 s
static constexpr unsigned long WATCHDOG_INTERVAL_MAX_NS = NSEC_PER_SEC;
static constexpr long WATCHDOG_SKIP_WAIT = 300 * HZ;

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	// How many bits the product may use before maxsec seconds of cycles
	// overflow 64 bits.
	tmp = ((u64)maxsec * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}

	// The largest shift whose multiplier still fits that range.
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
	u64 max_nsecs, max_cycles;

	max_cycles = ULLONG_MAX / (u32)(mult + maxadj);
	max_cycles = min(max_cycles, mask);
	max_nsecs = clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
	if (max_cyc)
		*max_cyc = max_cycles;
	// Half of it, as a safety margin for late reads.
	return max_nsecs >> 1;
}

static u32 clocksource_max_adjustment(struct clocksource *cs)
{
	return (u32)(((u64)cs->mult * 11) / 100);
}

static void clocksource_update_max_deferment(struct clocksource *cs)
{
	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask,
						&cs->max_cycles);
	// Seven eighths of the range: anything beyond is a counter that went back.
	cs->max_raw_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	u64 sec;

	if (freq) {
		sec = cs->mask;
		do_div(sec, freq);
		do_div(sec, scale);
		if (!sec)
			sec = 1;
		else if (sec > 600 && cs->mask > UINT_MAX)
			sec = 600;	// wide counters: precision over range
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale,
				       (u32)(sec * scale));
	}

	if (scale && freq && !cs->uncertainty_margin) {
		cs->uncertainty_margin = NSEC_PER_SEC / (scale * freq);
		if (cs->uncertainty_margin < 2 * WATCHDOG_MAX_SKEW)
			cs->uncertainty_margin = 2 * WATCHDOG_MAX_SKEW;
	} else if (!cs->uncertainty_margin) {
		cs->uncertainty_margin = WATCHDOG_DEFAULT_UNCERTAINTY;
	}
	WARN_ON_ONCE(cs->uncertainty_margin < 2 * WATCHDOG_MAX_SKEW);

	cs->maxadj = clocksource_max_adjustment(cs);
	while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = clocksource_max_adjustment(cs);
	}

	WARN_ONCE(cs->mult + cs->maxadj < cs->mult,
		  "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);

	clocksource_update_max_deferment(cs);

	pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n",
		cs->name, cs->mask, cs->max_cycles, cs->max_idle_ns);
}

u64 cycles_to_nsec_safe(struct clocksource *cs, u64 start, u64 end)
{
	u64 delta = clocksource_delta(end, start, cs->mask, cs->max_raw_delta);

	if (likely(delta < cs->max_cycles))
		return clocksource_cyc2ns(delta, cs->mult, cs->shift);
	return mul_u64_u32_shr(delta, cs->mult, cs->shift);
}

// A clocksource that never was on the list has a zeroed link.
static bool cs_registered(const struct clocksource *cs)
{
	return cs->list.next && !list_empty(&cs->list);
}

// --- Watchdog -----------------------------------------------------------

static void __clocksource_unstable(struct clocksource *cs)
{
	cs->flags &= ~(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
	cs->flags |= CLOCK_SOURCE_UNSTABLE;

	// Not registered yet: registration places it with rating 0.
	if (!cs_registered(cs)) {
		cs->rating = 0;
		return;
	}
	if (cs->mark_unstable)
		cs->mark_unstable(cs);
	if (finished_booting)
		schedule_work(&watchdog_work);
}

void clocksource_mark_unstable(struct clocksource *cs)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&watchdog_lock, flags);
	if (!(cs->flags & CLOCK_SOURCE_UNSTABLE)) {
		if (cs_registered(cs) && (!cs->wd_list.next || list_empty(&cs->wd_list)))
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
	raw_spin_unlock_irqrestore(&watchdog_lock, flags);
}

enum wd_read_status { WD_READ_SUCCESS, WD_READ_UNSTABLE, WD_READ_SKIP };

static enum wd_read_status cs_watchdog_read(struct clocksource *cs, u64 *csnow, u64 *wdnow)
{
	s64 md = 2 * (s64)watchdog->uncertainty_margin;
	unsigned int nretries, max_retries;
	s64 wd_delay, wd_seq_delay = 0;
	u64 wd_end, wd_end2;

	max_retries = ilog2(num_online_cpus()) / 2 + 1;
	for (nretries = 0; nretries <= max_retries; nretries++) {
		unsigned long flags;
		local_irq_save(flags);
		*wdnow = watchdog->read(watchdog);
		*csnow = cs->read(cs);
		wd_end = watchdog->read(watchdog);
		wd_end2 = watchdog->read(watchdog);
		local_irq_restore(flags);

		wd_delay = (s64)cycles_to_nsec_safe(watchdog, *wdnow, wd_end);
		if (wd_delay <= md + cs->uncertainty_margin) {
			if (nretries > 1 && nretries >= max_retries)
				pr_warn("clocksource: timekeeping watchdog on CPU%d: %s retried %d times before success\n",
					smp_processor_id(), watchdog->name, nretries);
			return WD_READ_SUCCESS;
		}

		// A slow watchdog read-back means the whole system is disturbed
		// (an SMI, a stalled virtual CPU): no verdict this time.
		wd_seq_delay = (s64)cycles_to_nsec_safe(watchdog, wd_end, wd_end2);
		if (wd_seq_delay > md)
			goto skip_test;
	}

	pr_warn("clocksource: timekeeping watchdog on CPU%d: wd-%s-wd excessive read-back delay of %lldns vs. limit of %ldns, wd-wd read-back delay only %lldns, attempt %d, marking %s unstable\n",
		smp_processor_id(), cs->name, (long long)wd_delay, (long)WATCHDOG_MAX_SKEW, (long long)wd_seq_delay,
		nretries, cs->name);
	return WD_READ_UNSTABLE;

skip_test:
	pr_info("clocksource: timekeeping watchdog on CPU%d: %s wd-wd read-back delay of %lldns\n",
		smp_processor_id(), watchdog->name, (long long)wd_seq_delay);
	pr_info("clocksource: wd-%s-wd read-back delay of %lldns, clock-skew test skipped!\n",
		cs->name, (long long)wd_delay);
	return WD_READ_SKIP;
}

static void clocksource_watchdog(struct timer_list *unused)
{
	s64 wd_nsec, cs_nsec, interval;
	u64 csnow, wdnow;
	struct clocksource *cs;
	enum wd_read_status read_ret;
	unsigned long extra_wait = 0;
	int reset_pending;

	raw_spin_lock(&watchdog_lock);
	if (!watchdog_running)
		goto out;

	reset_pending = atomic_read(&watchdog_reset_pending);

	list_for_each_entry(cs, &watchdog_list, wd_list) {
		if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
			if (finished_booting)
				schedule_work(&watchdog_work);
			continue;
		}

		read_ret = cs_watchdog_read(cs, &csnow, &wdnow);
		if (read_ret == WD_READ_UNSTABLE) {
			__clocksource_unstable(cs);
			continue;
		}
		if (read_ret == WD_READ_SKIP) {
			struct clocksource *c;
			list_for_each_entry(c, &watchdog_list, wd_list)
				c->flags &= ~CLOCK_SOURCE_WATCHDOG;
			extra_wait = WATCHDOG_SKIP_WAIT;
			break;
		}

		if (!(cs->flags & CLOCK_SOURCE_WATCHDOG) || atomic_read(&watchdog_reset_pending)) {
			cs->flags |= CLOCK_SOURCE_WATCHDOG;
			cs->wd_last = wdnow;
			cs->cs_last = csnow;
			continue;
		}

		wd_nsec = (s64)cycles_to_nsec_safe(watchdog, cs->wd_last, wdnow);
		cs_nsec = (s64)cycles_to_nsec_safe(cs, cs->cs_last, csnow);
		cs->cs_last = csnow;
		cs->wd_last = wdnow;

		if (atomic_read(&watchdog_reset_pending))
			continue;

		interval = max(cs_nsec, wd_nsec);
		if (interval > (s64)WATCHDOG_INTERVAL_MAX_NS) {
			if (interval > 2 * watchdog_max_interval) {
				watchdog_max_interval = interval;
				pr_warn("clocksource: Long readout interval, skipping watchdog check: cs_nsec: %lld wd_nsec: %lld\n",
					(long long)cs_nsec, (long long)wd_nsec);
			}
			watchdog_timer.expires = jiffies;
			continue;
		}

		s64 md = (s64)cs->uncertainty_margin + watchdog->uncertainty_margin;
		if (abs_s64(cs_nsec - wd_nsec) > md) {
			s64 cs_wd_msec, wd_msec;
			pr_warn("clocksource: timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
				smp_processor_id(), cs->name);
			pr_warn("clocksource:                       '%s' wd_nsec: %lld wd_now: %llx wd_last: %llx mask: %llx\n",
				watchdog->name, (long long)wd_nsec, wdnow, cs->wd_last, watchdog->mask);
			pr_warn("clocksource:                       '%s' cs_nsec: %lld cs_now: %llx cs_last: %llx mask: %llx\n",
				cs->name, (long long)cs_nsec, csnow, cs->cs_last, cs->mask);
			cs_wd_msec = (cs_nsec - wd_nsec) / 1000000;
			wd_msec = wd_nsec / 1000000;
			pr_warn("clocksource:                       Clocksource '%s' skewed %lld ns (%lld ms) over watchdog '%s' interval of %lld ns (%lld ms)\n",
				cs->name, (long long)(cs_nsec - wd_nsec), (long long)cs_wd_msec, watchdog->name,
				(long long)wd_nsec, (long long)wd_msec);
			if (curr_clocksource == cs)
				pr_warn("clocksource:                       '%s' is current clocksource.\n", cs->name);
			else if (curr_clocksource)
				pr_warn("clocksource:                       '%s' (not '%s') is current clocksource.\n",
					curr_clocksource->name, cs->name);
			else
				pr_warn("clocksource:                       No current clocksource.\n");
			__clocksource_unstable(cs);
			continue;
		}

		if (cs == curr_clocksource && cs->tick_stable)
			cs->tick_stable(cs);

		if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) &&
		    (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) &&
		    (watchdog->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
			cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
			if (!finished_booting)
				continue;
			if (cs != curr_clocksource) {
				cs->flags |= CLOCK_SOURCE_RESELECT;
				schedule_work(&watchdog_work);
			} else {
				tick_clock_notify();
			}
		}
	}

	if (reset_pending)
		atomic_dec(&watchdog_reset_pending);

	if (!timer_pending(&watchdog_timer)) {
		int next_cpu = (int)cpumask_next_wrap(raw_smp_processor_id(), cpu_online_mask,
						      raw_smp_processor_id(), false);
		if (next_cpu >= (int)nr_cpu_ids)
			next_cpu = (int)cpumask_first(cpu_online_mask);
		watchdog_timer.expires += WATCHDOG_INTERVAL + extra_wait;
		add_timer_on(&watchdog_timer, next_cpu);
	}
out:
	raw_spin_unlock(&watchdog_lock);
}

static void clocksource_start_watchdog(void)
{
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	timer_setup(&watchdog_timer, clocksource_watchdog, 0);
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, (int)cpumask_first(cpu_online_mask));
	watchdog_running = 1;
}

static void clocksource_stop_watchdog(void)
{
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	timer_delete(&watchdog_timer);
	watchdog_running = 0;
}

static void clocksource_reset_watchdog(void)
{
	struct clocksource *cs;
	list_for_each_entry(cs, &watchdog_list, wd_list)
		cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
}

static void clocksource_resume_watchdog(void)
{
	atomic_inc(&watchdog_reset_pending);
}

static void clocksource_enqueue_watchdog(struct clocksource *cs)
{
	INIT_LIST_HEAD(&cs->wd_list);

	if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
	} else if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) {
		// A trusted counter needs nobody's approval for high resolution.
		cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
	}
}

static void clocksource_select_watchdog(bool fallback)
{
	struct clocksource *cs, *old_wd;
	unsigned long flags;

	raw_spin_lock_irqsave(&watchdog_lock, flags);
	old_wd = watchdog;
	if (fallback)
		watchdog = nullptr;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (cs->flags & CLOCK_SOURCE_MUST_VERIFY)
			continue;
		if (fallback && cs == old_wd)
			continue;
		if (!watchdog || cs->rating > watchdog->rating)
			watchdog = cs;
	}
	if (!watchdog)
		watchdog = old_wd;

	if (watchdog != old_wd)
		clocksource_reset_watchdog();

	clocksource_start_watchdog();
	raw_spin_unlock_irqrestore(&watchdog_lock, flags);
}

static void clocksource_dequeue_watchdog(struct clocksource *cs)
{
	if (cs != watchdog && (cs->flags & CLOCK_SOURCE_MUST_VERIFY)) {
		if (cs->wd_list.next)
			list_del_init(&cs->wd_list);
		clocksource_stop_watchdog();
	}
}

static void clocksource_enqueue(struct clocksource *cs);

// Demotes unstable clocksources (rating 0, end of the list); returns
// whether the selection must run again.
static int __clocksource_watchdog_kthread(void)
{
	struct clocksource *cs, *tmp;
	unsigned long flags;
	int select = 0;

	raw_spin_lock_irqsave(&watchdog_lock, flags);
	list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
		if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
			list_del_init(&cs->wd_list);
			list_del_init(&cs->list);
			cs->rating = 0;
			clocksource_enqueue(cs);
			select = 1;
		}
		if (cs->flags & CLOCK_SOURCE_RESELECT) {
			cs->flags &= ~CLOCK_SOURCE_RESELECT;
			select = 1;
		}
	}
	clocksource_stop_watchdog();
	raw_spin_unlock_irqrestore(&watchdog_lock, flags);
	return select;
}

static void clocksource_select(void);

// Demotion needs the registry mutex, so it runs in a short-lived kernel
// thread. Kernel threads do not exist yet: say so once, the next check
// finds the unstable clocksource again.
static void clocksource_watchdog_work(struct work_struct *work)
{
	pr_warn_once("clocksource: watchdog demotion needs kernel threads (not built yet); unstable clocksources keep their rating until then\n");
}

// --- Registry -----------------------------------------------------------

static void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	struct clocksource *tmp;

	// After every entry of equal or higher rating: ties keep their order.
	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

static struct clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
	struct clocksource *cs;

	if (!finished_booting || list_empty(&clocksource_list))
		return nullptr;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

static void __clocksource_select(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best, *cs;

	best = clocksource_find_best(oneshot, skipcur);
	if (!best)
		return;

	if (!strlen(override_name))
		goto found;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (strcmp(cs->name, override_name) != 0)
			continue;
		if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
			if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
				pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
					cs->name);
				override_name[0] = 0;
			} else {
				pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
					cs->name);
			}
		} else {
			best = cs;
		}
		break;
	}

found:
	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

static void clocksource_select(void)
{
	__clocksource_select(false);
}

static void clocksource_select_fallback(void)
{
	__clocksource_select(true);
}

static void clocksource_suspend_select(bool fallback)
{
	struct clocksource *cs, *old_suspend = suspend_clocksource;

	if (fallback)
		suspend_clocksource = nullptr;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (fallback && cs == old_suspend)
			continue;
		if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
			continue;
		if (cs->suspend || cs->resume)
			pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n",
				cs->name);
		if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
			suspend_clocksource = cs;
	}
}

static void __clocksource_suspend_select(struct clocksource *cs)
{
	if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
		return;
	if (cs->suspend || cs->resume)
		pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n",
			cs->name);
	if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	unsigned long flags;

	if (!watchdog_work.func)
		INIT_WORK(&watchdog_work, clocksource_watchdog_work);

	clocksource_arch_init(cs);

	if (WARN_ON_ONCE((unsigned int)cs->id >= CSID_MAX))
		cs->id = CSID_GENERIC;
	if ((unsigned int)cs->vdso_clock_mode >= VDSO_CLOCKMODE_MAX) {
		pr_warn("clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
			cs->name, cs->vdso_clock_mode);
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}

	__clocksource_update_freq_scale(cs, scale, freq);

	mutex_lock(&clocksource_mutex);
	raw_spin_lock_irqsave(&watchdog_lock, flags);
	clocksource_enqueue(cs);
	clocksource_enqueue_watchdog(cs);
	raw_spin_unlock_irqrestore(&watchdog_lock, flags);

	clocksource_select();
	clocksource_select_watchdog(false);
	__clocksource_suspend_select(cs);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	unsigned long flags;

	mutex_lock(&clocksource_mutex);
	raw_spin_lock_irqsave(&watchdog_lock, flags);
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
	raw_spin_unlock_irqrestore(&watchdog_lock, flags);

	clocksource_select();
	clocksource_select_watchdog(false);
	clocksource_suspend_select(false);
	mutex_unlock(&clocksource_mutex);
}

static int clocksource_unbind(struct clocksource *cs)
{
	unsigned long flags;

	if (cs == watchdog) {
		clocksource_select_watchdog(true);
		if (cs == watchdog)
			return -EBUSY;
	}
	if (cs == curr_clocksource) {
		clocksource_select_fallback();
		if (curr_clocksource == cs)
			return -EBUSY;
	}
	if (cs == suspend_clocksource)
		clocksource_suspend_select(true);

	raw_spin_lock_irqsave(&watchdog_lock, flags);
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	raw_spin_unlock_irqrestore(&watchdog_lock, flags);
	return 0;
}

int clocksource_unregister(struct clocksource *cs)
{
	int ret = 0;

	mutex_lock(&clocksource_mutex);
	if (cs_registered(cs))
		ret = clocksource_unbind(cs);
	mutex_unlock(&clocksource_mutex);
	return ret;
}

void clocksource_suspend(void)
{
	struct clocksource *cs;
	list_for_each_entry_reverse(cs, &clocksource_list, list)
		if (cs->suspend)
			cs->suspend(cs);
}

void clocksource_resume(void)
{
	struct clocksource *cs;
	list_for_each_entry(cs, &clocksource_list, list)
		if (cs->resume)
			cs->resume(cs);
	clocksource_resume_watchdog();
}

void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles)
{
	if (!suspend_clocksource)
		return;
	if (suspend_clocksource == cs) {
		suspend_start = start_cycles;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		pr_warn_once("clocksource: Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now)
{
	u64 now, nsec = 0;

	if (!suspend_clocksource)
		return 0;
	if (suspend_clocksource == cs)
		now = cycle_now;
	else
		now = suspend_clocksource->read(suspend_clocksource);
	if (now > suspend_start)
		nsec = cycles_to_nsec_safe(suspend_clocksource, suspend_start, now);
	if (suspend_clocksource != cs && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	return nsec;
}

int clocksource_done_booting(void)
{
	mutex_lock(&clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	// Unstable clocksources go to the back before the first real choice.
	__clocksource_watchdog_kthread();
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}
fs_initcall(clocksource_done_booting);

static int __init boot_override_clocksource(char *str)
{
	mutex_lock(&clocksource_mutex);
	if (str)
		strscpy(override_name, str, sizeof(override_name));
	mutex_unlock(&clocksource_mutex);
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource((char *)"acpi_pm");
	}
	pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

// The name the user asked for, for the boot log and for tests.
const char *clocksource_override_name(void)
{
	return override_name;
}

} // extern "C"
