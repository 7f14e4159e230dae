// Lockup detectors. The soft detector: a per-CPU timer fires every sample
// period and queues a stop work that stamps the time; a CPU whose stamp
// grows older than twice watchdog_thresh has not scheduled its stopper
// for that long and is reported. The hard detector checks from a counter
// NMI that the timer still runs; it needs an NMI-capable cycle counter
// (asm/nmi_counter.h), which this machine does not offer, so the probe
// reports it unavailable and only the soft detector runs.

#include <kavro/atomic.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/mutex.h>
#include <kavro/nmi.h>
#include <kavro/panic.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/stop_machine.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/timekeeping.h>
#include <kavro/workqueue.h>
#include <kavro/err.h>
#include <asm/hw_irq.h>
#include <asm/nmi_counter.h>
#include <asm/tsc_time.h>

#include <kavro/watchdog.h>

extern "C" {
void cpus_read_lock(void);
void cpus_read_unlock(void);
}

namespace {

constexpr unsigned long WATCHDOG_HARDLOCKUP_ENABLED = 1UL << 0;
constexpr unsigned long WATCHDOG_SOFTOCKUP_ENABLED = 1UL << 1;
constexpr unsigned long SOFTLOCKUP_DELAY_REPORT = ~0UL;

DEFINE_MUTEX(watchdog_mutex);
unsigned long watchdog_enabled;
int watchdog_user_enabled = 1;
int watchdog_hardlockup_user_enabled = 1;
int watchdog_softlockup_user_enabled = 1;
int watchdog_thresh = 10;
int watchdog_thresh_next;
int watchdog_hardlockup_available;
unsigned int softlockup_panic;
int hardlockup_panic;
int sysctl_softlockup_all_cpu_backtrace;
int sysctl_hardlockup_all_cpu_backtrace;
struct cpumask watchdog_cpumask;
struct cpumask watchdog_allowed_mask;
u64 sample_period;
s64 watchdog_hrtimer_sample_threshold;
bool softlockup_initialized;
unsigned long soft_lockup_nmi_warn;
unsigned long hard_lockup_nmi_warn;

DEFINE_PER_CPU(unsigned long, watchdog_touch_ts);
DEFINE_PER_CPU(unsigned long, watchdog_report_ts);
DEFINE_PER_CPU(bool, softlockup_touch_sync);
DEFINE_PER_CPU(struct completion, softlockup_completion);
DEFINE_PER_CPU(struct cpu_stop_work, softlockup_stop_work);
DEFINE_PER_CPU(struct hrtimer, watchdog_hrtimer);
DEFINE_PER_CPU(atomic_t, hrtimer_interrupts);
DEFINE_PER_CPU(int, hrtimer_interrupts_saved);
DEFINE_PER_CPU(bool, watchdog_hardlockup_warned);
DEFINE_PER_CPU(struct nmi_counter *, watchdog_ev);
atomic_t watchdog_cpus;

// Seconds, near enough: the scheduler clock in units of 2^30 ns.
unsigned long get_timestamp(void)
{
	return (unsigned long)(local_clock() >> 30);
}

int get_softlockup_thresh(void)
{
	return watchdog_thresh * 2;
}

void update_report_ts(void)
{
	this_cpu_write(watchdog_report_ts, get_timestamp());
}

void update_touch_ts(void)
{
	this_cpu_write(watchdog_touch_ts, get_timestamp());
	update_report_ts();
}

unsigned int is_softlockup(unsigned long touch_ts, unsigned long period_ts, unsigned long now)
{
	if ((watchdog_enabled & WATCHDOG_SOFTOCKUP_ENABLED) && watchdog_thresh) {
		if (time_after(now, period_ts + (unsigned long)get_softlockup_thresh()))
			return (unsigned int)(now - touch_ts);
	}
	return 0;
}

int softlockup_fn(void *data)
{
	update_touch_ts();
	complete(this_cpu_ptr(&softlockup_completion));
	return 0;
}

enum hrtimer_restart watchdog_timer_fn(struct hrtimer *hrtimer)
{
	unsigned long touch_ts, period_ts, now;
	struct pt_regs *regs = get_irq_regs();
	int softlockup_all_cpu_backtrace = sysctl_softlockup_all_cpu_backtrace;
	unsigned int duration;

	if (!watchdog_enabled)
		return HRTIMER_NORESTART;
	atomic_inc(this_cpu_ptr(&hrtimer_interrupts));

	if (completion_done(this_cpu_ptr(&softlockup_completion))) {
		reinit_completion(this_cpu_ptr(&softlockup_completion));
		stop_one_cpu_nowait((unsigned int)smp_processor_id(), softlockup_fn, nullptr,
				    this_cpu_ptr(&softlockup_stop_work));
	}
	hrtimer_forward_now(hrtimer, (ktime_t)sample_period);

	now = get_timestamp();
	period_ts = READ_ONCE(*this_cpu_ptr(&watchdog_report_ts));
	// Touched: a new period opens now.
	if (period_ts == SOFTLOCKUP_DELAY_REPORT) {
		// The scheduler clock here is the TSC itself: nothing to
		// resynchronise after a time jump.
		this_cpu_write(softlockup_touch_sync, false);
		update_report_ts();
		return HRTIMER_RESTART;
	}
	touch_ts = this_cpu_read(watchdog_touch_ts);
	duration = is_softlockup(touch_ts, period_ts, now);
	if (!duration)
		return HRTIMER_RESTART;

	if (softlockup_all_cpu_backtrace && test_and_set_bit(0, &soft_lockup_nmi_warn))
		return HRTIMER_RESTART;
	// The next report of the same stall comes a full threshold later.
	update_report_ts();
	{
		unsigned long flags;

		printk_cpu_sync_get_irqsave(flags);
		pr_emerg("watchdog: BUG: soft lockup - CPU#%d stuck for %us! [%s:%d]\n", smp_processor_id(),
			 duration, current->comm, current->pid);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
		printk_cpu_sync_put_irqrestore(flags);
	}
	if (softlockup_all_cpu_backtrace && !softlockup_panic)
		clear_bit(0, &soft_lockup_nmi_warn);
	add_taint(TAINT_SOFTLOCKUP, LOCKDEP_STILL_OK);
	if (softlockup_panic)
		panic("softlockup: hung tasks");
	return HRTIMER_RESTART;
}

void watchdog_enable(unsigned int cpu)
{
	struct hrtimer *hrtimer = this_cpu_ptr(&watchdog_hrtimer);
	struct completion *done = this_cpu_ptr(&softlockup_completion);

	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());
	init_completion(done);
	complete(done);
	hrtimer_init(hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	hrtimer->function = watchdog_timer_fn;
	hrtimer_start(hrtimer, (ktime_t)sample_period, HRTIMER_MODE_REL_PINNED_HARD);
	update_touch_ts();
	if (watchdog_enabled & WATCHDOG_HARDLOCKUP_ENABLED)
		watchdog_hardlockup_enable(cpu);
}

void watchdog_disable(unsigned int cpu)
{
	struct hrtimer *hrtimer = this_cpu_ptr(&watchdog_hrtimer);

	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());
	// The hard detector depends on the soft timer: it goes first.
	watchdog_hardlockup_disable(cpu);
	hrtimer_cancel(hrtimer);
	wait_for_completion(this_cpu_ptr(&softlockup_completion));
}

// Both run on the CPU concerned, in a worker bound to it.
long softlockup_stop_fn(void *data)
{
	watchdog_disable((unsigned int)smp_processor_id());
	return 0;
}

long softlockup_start_fn(void *data)
{
	watchdog_enable((unsigned int)smp_processor_id());
	return 0;
}

void softlockup_stop_all(void)
{
	unsigned int cpu;

	if (!softlockup_initialized)
		return;
	for_each_cpu(cpu, &watchdog_allowed_mask)
		if (cpu_online(cpu))
			work_on_cpu((int)cpu, softlockup_stop_fn, nullptr);
	cpumask_clear(&watchdog_allowed_mask);
}

void softlockup_start_all(void)
{
	unsigned int cpu;

	cpumask_copy(&watchdog_allowed_mask, &watchdog_cpumask);
	// CPUs not up yet start their detector when they come online.
	for_each_cpu(cpu, &watchdog_allowed_mask)
		if (cpu_online(cpu))
			work_on_cpu((int)cpu, softlockup_start_fn, nullptr);
}

void lockup_detector_update_enable(void)
{
	watchdog_enabled = 0;
	if (!watchdog_user_enabled)
		return;
	if (watchdog_hardlockup_available && watchdog_hardlockup_user_enabled)
		watchdog_enabled |= WATCHDOG_HARDLOCKUP_ENABLED;
	if (watchdog_softlockup_user_enabled)
		watchdog_enabled |= WATCHDOG_SOFTOCKUP_ENABLED;
}

void __lockup_detector_reconfigure(bool thresh_changed)
{
	cpus_read_lock();
	watchdog_hardlockup_stop();
	softlockup_stop_all();
	// Only now, so that no timer mixes the old period with the new
	// threshold.
	if (thresh_changed)
		watchdog_thresh = READ_ONCE(watchdog_thresh_next);
	sample_period = (u64)get_softlockup_thresh() * ((u64)NSEC_PER_SEC / 5);
	watchdog_update_hrtimer_threshold(sample_period);
	lockup_detector_update_enable();
	if (watchdog_enabled && watchdog_thresh)
		softlockup_start_all();
	watchdog_hardlockup_start();
	cpus_read_unlock();
}

void lockup_detector_setup(void)
{
	lockup_detector_update_enable();
	mutex_lock(&watchdog_mutex);
	__lockup_detector_reconfigure(false);
	softlockup_initialized = true;
	mutex_unlock(&watchdog_mutex);
}

int watchdog_hardlockup_probe(void)
{
	if (!nmi_counter_available())
		return -ENODEV;
	int ret = hardlockup_detector_event_create();
	if (ret) {
		pr_info("NMI watchdog: Perf NMI watchdog permanently disabled\n");
		return ret;
	}
	nmi_counter_release(this_cpu_read(watchdog_ev));
	this_cpu_write(watchdog_ev, nullptr);
	return 0;
}

// ---------------------------------------------------------------------
// Sysctl files
// ---------------------------------------------------------------------

void proc_watchdog_update(bool thresh_changed)
{
	cpumask_and(&watchdog_cpumask, &watchdog_cpumask, cpu_possible_mask);
	__lockup_detector_reconfigure(thresh_changed);
}

int proc_watchdog_common(int which, const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int err, old, *param = (int *)table->data;
	MutexGuard g(&watchdog_mutex);

	if (!write) {
		*param = (watchdog_enabled & (unsigned long)which) != 0;
		return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	}
	old = READ_ONCE(*param);
	err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!err && old != READ_ONCE(*param))
		proc_watchdog_update(false);
	return err;
}

int proc_watchdog(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return proc_watchdog_common((int)(WATCHDOG_HARDLOCKUP_ENABLED | WATCHDOG_SOFTOCKUP_ENABLED), table, write,
				    buffer, lenp, ppos);
}

int proc_soft_watchdog(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return proc_watchdog_common((int)WATCHDOG_SOFTOCKUP_ENABLED, table, write, buffer, lenp, ppos);
}

int proc_nmi_watchdog(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!watchdog_hardlockup_available && write)
		return -ENOTSUPP;
	return proc_watchdog_common((int)WATCHDOG_HARDLOCKUP_ENABLED, table, write, buffer, lenp, ppos);
}

int proc_watchdog_thresh(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int err, old;
	MutexGuard g(&watchdog_mutex);

	WRITE_ONCE(watchdog_thresh_next, READ_ONCE(watchdog_thresh));
	old = watchdog_thresh_next;
	err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!err && write && old != READ_ONCE(watchdog_thresh_next))
		proc_watchdog_update(true);
	return err;
}

int sixty = 60;
const struct ctl_table watchdog_sysctls[] = {
	{"watchdog", &watchdog_user_enabled, sizeof(int), 0644, proc_watchdog, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"watchdog_thresh", &watchdog_thresh_next, sizeof(int), 0644, proc_watchdog_thresh, nullptr, SYSCTL_ZERO,
	 &sixty},
	{"soft_watchdog", &watchdog_softlockup_user_enabled, sizeof(int), 0644, proc_soft_watchdog, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
	{"softlockup_panic", &softlockup_panic, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
	{"softlockup_all_cpu_backtrace", &sysctl_softlockup_all_cpu_backtrace, sizeof(int), 0644,
	 proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"hardlockup_panic", &hardlockup_panic, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
	{"hardlockup_all_cpu_backtrace", &sysctl_hardlockup_all_cpu_backtrace, sizeof(int), 0644,
	 proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
};

struct ctl_table watchdog_hardlockup_sysctl[] = {
	{"nmi_watchdog", &watchdog_hardlockup_user_enabled, sizeof(int), 0444, proc_nmi_watchdog, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
};

int __init lockup_detector_check(void)
{
	register_sysctl("kernel", watchdog_sysctls);
	if (watchdog_hardlockup_available)
		watchdog_hardlockup_sysctl[0].mode = 0644;
	register_sysctl("kernel", watchdog_hardlockup_sysctl);
	return 0;
}
late_initcall(lockup_detector_check);

// ---------------------------------------------------------------------
// Boot options
// ---------------------------------------------------------------------

int __init nowatchdog_setup(char *str)
{
	watchdog_user_enabled = 0;
	return 1;
}
__setup("nowatchdog", nowatchdog_setup);

int __init nosoftlockup_setup(char *str)
{
	watchdog_softlockup_user_enabled = 0;
	return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);

int __init softlockup_panic_setup(char *str)
{
	unsigned long v;

	if (!kstrtoul(str, 0, &v))
		softlockup_panic = (unsigned int)v;
	return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

int __init watchdog_thresh_setup(char *str)
{
	get_option(&str, &watchdog_thresh);
	return 1;
}
__setup("watchdog_thresh=", watchdog_thresh_setup);

int __init hardlockup_panic_setup(char *str)
{
	for (;;) {
		if (!strncmp(str, "panic", 5))
			hardlockup_panic = 1;
		else if (!strncmp(str, "nopanic", 7))
			hardlockup_panic = 0;
		else if (!strncmp(str, "0", 1))
			watchdog_hardlockup_user_enabled = 0;
		else if (!strncmp(str, "1", 1))
			watchdog_hardlockup_user_enabled = 1;
		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
__setup("nmi_watchdog=", hardlockup_panic_setup);

} // namespace

// ---------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------

extern "C" {

// The hard detector's per-CPU state (the test image reads it).
DEFINE_PER_CPU(bool, watchdog_hardlockup_touched);
DEFINE_PER_CPU(u64, last_timestamp);
DEFINE_PER_CPU(int, nmi_rearmed);

void touch_softlockup_watchdog_sched(void)
{
	this_cpu_write(watchdog_report_ts, SOFTLOCKUP_DELAY_REPORT);
}

void touch_softlockup_watchdog(void)
{
	touch_softlockup_watchdog_sched();
}

void touch_all_softlockup_watchdogs(void)
{
	unsigned int cpu;

	for_each_cpu(cpu, &watchdog_allowed_mask)
		per_cpu(watchdog_report_ts, cpu) = SOFTLOCKUP_DELAY_REPORT;
}

void touch_softlockup_watchdog_sync(void)
{
	this_cpu_write(softlockup_touch_sync, true);
	this_cpu_write(watchdog_report_ts, SOFTLOCKUP_DELAY_REPORT);
}

void arch_touch_nmi_watchdog(void)
{
	raw_cpu_write(watchdog_hardlockup_touched, true);
}

void touch_nmi_watchdog(void)
{
	arch_touch_nmi_watchdog();
	touch_softlockup_watchdog();
}

void watchdog_hardlockup_touch_cpu(unsigned int cpu)
{
	per_cpu(watchdog_hardlockup_touched, cpu) = true;
}

// From the counter NMI: the timer of cpu must have run since last time.
void watchdog_hardlockup_check(unsigned int cpu, struct pt_regs *regs)
{
	int hrint;

	if (per_cpu(watchdog_hardlockup_touched, cpu)) {
		per_cpu(watchdog_hardlockup_touched, cpu) = false;
		return;
	}
	hrint = atomic_read(&per_cpu(hrtimer_interrupts, cpu));
	if (per_cpu(hrtimer_interrupts_saved, cpu) != hrint) {
		per_cpu(hrtimer_interrupts_saved, cpu) = hrint;
		per_cpu(watchdog_hardlockup_warned, cpu) = false;
		return;
	}
	if (per_cpu(watchdog_hardlockup_warned, cpu))
		return;
	if (sysctl_hardlockup_all_cpu_backtrace && test_and_set_bit(0, &hard_lockup_nmi_warn))
		return;
	pr_emerg("watchdog: Watchdog detected hard LOCKUP on cpu %d\n", cpu);
	if (cpu == (unsigned int)smp_processor_id()) {
		unsigned long flags;

		printk_cpu_sync_get_irqsave(flags);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
		printk_cpu_sync_put_irqrestore(flags);
	}
	if (sysctl_hardlockup_all_cpu_backtrace && !hardlockup_panic)
		clear_bit(0, &hard_lockup_nmi_warn);
	if (hardlockup_panic)
		panic("Hard LOCKUP");
	per_cpu(watchdog_hardlockup_warned, cpu) = true;
}

// The counter of this CPU: one NMI every watchdog_thresh seconds of
// cycles, handed to watchdog_overflow_callback.
int hardlockup_detector_event_create(void)
{
	unsigned int cpu = (unsigned int)raw_smp_processor_id();
	u64 period = (u64)cpu_khz * 1000 * (u64)watchdog_thresh;
	struct nmi_counter *evt = nmi_counter_create(cpu, period, watchdog_overflow_callback);

	if (IS_ERR(evt)) {
		pr_debug("NMI watchdog: Perf event create on CPU %d failed with %ld\n", cpu, PTR_ERR(evt));
		return (int)PTR_ERR(evt);
	}
	WARN_ONCE(this_cpu_read(watchdog_ev), "CPU %u already has an NMI watchdog counter\n", cpu);
	this_cpu_write(watchdog_ev, evt);
	return 0;
}

// Counter NMIs closer together than the threshold (two sample periods)
// come from a CPU running faster than the period assumed; they are not
// checked, except every tenth in a row.
void watchdog_update_hrtimer_threshold(u64 period)
{
	watchdog_hrtimer_sample_threshold = (s64)period * 2;
}

static bool watchdog_check_timestamp(void)
{
	u64 now = ktime_get_mono_fast_ns();
	s64 delta = (s64)(now - __this_cpu_read(last_timestamp));

	if (delta < watchdog_hrtimer_sample_threshold) {
		int rearmed = __this_cpu_read(nmi_rearmed) + 1;

		__this_cpu_write(nmi_rearmed, rearmed);
		if (rearmed < 10)
			return false;
	}
	__this_cpu_write(nmi_rearmed, 0);
	__this_cpu_write(last_timestamp, now);
	return true;
}

static void watchdog_init_timestamp(void)
{
	__this_cpu_write(nmi_rearmed, 0);
	__this_cpu_write(last_timestamp, ktime_get_mono_fast_ns());
}

// The counter's NMI: did the timer of this CPU run since the last one?
void watchdog_overflow_callback(struct nmi_counter *event, void *data, struct pt_regs *regs)
{
	// A watchdog NMI is never throttled.
	event->interrupts = 0;
	if (!watchdog_check_timestamp())
		return;
	watchdog_hardlockup_check((unsigned int)smp_processor_id(), regs);
}

void watchdog_hardlockup_enable(unsigned int cpu)
{
	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());
	if (hardlockup_detector_event_create())
		return;
	if (atomic_inc_return(&watchdog_cpus) == 1)
		pr_info("NMI watchdog: Enabled. Permanently consumes one hw-PMU counter.\n");
	watchdog_init_timestamp();
	nmi_counter_enable(this_cpu_read(watchdog_ev));
}

void watchdog_hardlockup_disable(unsigned int cpu)
{
	struct nmi_counter *event = this_cpu_read(watchdog_ev);

	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());
	if (event) {
		nmi_counter_disable(event);
		nmi_counter_release(event);
		this_cpu_write(watchdog_ev, nullptr);
		atomic_dec(&watchdog_cpus);
	}
}

// Bracket the reconfiguration; the per-CPU start and stop do the work.
void watchdog_hardlockup_stop(void) {}
void watchdog_hardlockup_start(void) {}

int lockup_detector_online_cpu(unsigned int cpu)
{
	if (cpumask_test_cpu(cpu, &watchdog_allowed_mask))
		watchdog_enable(cpu);
	return 0;
}

int lockup_detector_offline_cpu(unsigned int cpu)
{
	if (cpumask_test_cpu(cpu, &watchdog_allowed_mask))
		watchdog_disable(cpu);
	return 0;
}

void lockup_detector_reconfigure(void)
{
	MutexGuard g(&watchdog_mutex);
	__lockup_detector_reconfigure(false);
}

void lockup_detector_soft_poweroff(void)
{
	watchdog_enabled = 0;
}

void __init hardlockup_detector_disable(void)
{
	watchdog_hardlockup_user_enabled = 0;
}

void __init lockup_detector_init(void)
{
	cpumask_copy(&watchdog_cpumask, cpu_possible_mask);
	if (!watchdog_hardlockup_probe())
		watchdog_hardlockup_available = 1;
	else
		pr_info("watchdog: NMI not fully supported\n");
	lockup_detector_setup();
}

} // extern "C"
