// The TSC as scheduler clock and clocksource: per-CPU cycles-to-ns
// conversion behind a latch, the early "tsc-early" and final "tsc"
// clocksources, trust decisions and the TSC command-line options.

#include <kavro/clocksource.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/math64.h>
#include <kavro/seqlock.h>
#include <kavro/workqueue.h>
#include <kavro/timekeeping.h>
#include <kavro/kstrtox.h>
#include <kavro/bug.h>
#include <kavro/delay.h>
#include <kavro/cpumask.h>
#include <kavro/sched/clock.h>
#include <asm/tsc.h>
#include <asm/tsc_time.h>
#include <asm/time_cpu.h>
#include <asm/x86_init.h>

extern "C" {

unsigned int cpu_khz;
unsigned int tsc_khz;
static unsigned int tsc_khz_initial;
int tsc_clocksource_reliable;
static int tsc_unstable;
static int tsc_force_recalibrate;
static int tsc_as_watchdog;
static int no_tsc_watchdog;
u32 tsc_early_khz;
extern unsigned long loops_per_jiffy;
static bool use_tsc;	// the scheduler clock reads the TSC

struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
};

struct cyc2ns {
	struct cyc2ns_data data[2];
	seqcount_latch_t seq;
};

static DEFINE_PER_CPU(struct cyc2ns, cyc2ns);

static void __cyc2ns_read(struct cyc2ns_data *data)
{
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	unsigned int seq;

	do {
		seq = raw_read_seqcount_latch(&c->seq);
		*data = c->data[seq & 1];
	} while (raw_read_seqcount_latch_retry(&c->seq, seq));
}

static inline unsigned long long cycles_2_ns(unsigned long long cyc)
{
	struct cyc2ns_data data;

	__cyc2ns_read(&data);
	return data.cyc2ns_offset + mul_u64_u32_shr(cyc, data.cyc2ns_mul, data.cyc2ns_shift);
}

static void __set_cyc2ns_scale(unsigned long khz, int cpu, unsigned long long tsc_now)
{
	unsigned long long ns_now;
	struct cyc2ns_data data;
	struct cyc2ns *c2n;

	ns_now = cycles_2_ns(tsc_now);

	// kHz to ns per ms; user space gets the shift through the
	// performance-event page, which allows at most 31.
	clocks_calc_mult_shift(&data.cyc2ns_mul, &data.cyc2ns_shift, (u32)khz, NSEC_PER_MSEC, 0);
	if (data.cyc2ns_shift == 32) {
		data.cyc2ns_shift = 31;
		data.cyc2ns_mul >>= 1;
	}

	// No jump at tsc_now.
	data.cyc2ns_offset = ns_now - mul_u64_u32_shr(tsc_now, data.cyc2ns_mul, data.cyc2ns_shift);

	c2n = per_cpu_ptr(&cyc2ns, cpu);
	raw_write_seqcount_latch(&c2n->seq);
	c2n->data[0] = data;
	raw_write_seqcount_latch(&c2n->seq);
	c2n->data[1] = data;
}

void set_cyc2ns_scale(unsigned long khz, int cpu, unsigned long long tsc_now)
{
	unsigned long flags;

	local_irq_save(flags);
	if (khz)
		__set_cyc2ns_scale(khz, cpu, tsc_now);
	local_irq_restore(flags);
}

// jiffies at boot (-75000 as 32 bits), 4 ms a tick.
static constexpr u64 JIFFIES_START = 0xFFFEDB08ull;

u64 native_sched_clock(void)
{
	if (use_tsc)
		return cycles_2_ns(rdtsc());
	return (jiffies_64 - JIFFIES_START) * (NSEC_PER_SEC / HZ);
}

u64 native_sched_clock_from_tsc(u64 tsc)
{
	return cycles_2_ns(tsc);
}

u64 sched_clock(void)
{
	u64 now;

	preempt_disable();
	now = native_sched_clock();
	preempt_enable();
	return now;
}

bool using_native_sched_clock(void)
{
	return true;
}

static u64 read_tsc(struct clocksource *cs)
{
	u64 t;
	// Ordered: no earlier load passes the read.
	__asm__ __volatile__("lfence" ::: "memory");
	t = rdtsc();
	return t;
}

static unsigned int vclocks_used;

static int tsc_cs_enable(struct clocksource *cs)
{
	vclocks_used |= 1u << VDSO_CLOCKMODE_TSC;
	return 0;
}

static void tsc_resume(struct clocksource *cs) {}

static void tsc_cs_mark_unstable(struct clocksource *cs)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	clear_sched_clock_stable();
	pr_info("tsc: Marking TSC unstable due to clocksource watchdog\n");
}

static void tsc_cs_tick_stable(struct clocksource *cs)
{
	if (tsc_unstable)
		return;
	sched_clock_tick_stable();
}

static struct clocksource clocksource_tsc_early = [] {
	struct clocksource cs = {};
	cs.name = "tsc-early";
	cs.rating = 299;
	cs.uncertainty_margin = 32 * NSEC_PER_MSEC;
	cs.read = read_tsc;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY;
	cs.id = CSID_X86_TSC_EARLY;
	cs.vdso_clock_mode = VDSO_CLOCKMODE_TSC;
	cs.enable = tsc_cs_enable;
	cs.resume = tsc_resume;
	cs.mark_unstable = tsc_cs_mark_unstable;
	cs.tick_stable = tsc_cs_tick_stable;
	return cs;
}();

static struct clocksource clocksource_tsc = [] {
	struct clocksource cs = {};
	cs.name = "tsc";
	cs.rating = 300;
	cs.read = read_tsc;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES |
		   CLOCK_SOURCE_MUST_VERIFY | CLOCK_SOURCE_VERIFY_PERCPU;
	cs.id = CSID_X86_TSC;
	cs.vdso_clock_mode = VDSO_CLOCKMODE_TSC;
	cs.enable = tsc_cs_enable;
	cs.resume = tsc_resume;
	cs.mark_unstable = tsc_cs_mark_unstable;
	cs.tick_stable = tsc_cs_tick_stable;
	return cs;
}();

void tsc_set_clocksource_freq(u32 khz)
{
	clocksource_tsc.freq_khz = khz;
}

void mark_tsc_unstable(const char *reason)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	clear_sched_clock_stable();
	pr_info("tsc: Marking TSC unstable due to %s\n", reason);
	clocksource_mark_unstable(&clocksource_tsc_early);
	clocksource_mark_unstable(&clocksource_tsc);
}

int check_tsc_unstable(void)
{
	return tsc_unstable;
}

bool tsc_clocksource_watchdog_disabled(void)
{
	return !(clocksource_tsc.flags & CLOCK_SOURCE_MUST_VERIFY) && tsc_as_watchdog &&
	       !no_tsc_watchdog;
}

unsigned int time_nr_packages(void);
bool apic_is_clustered_box(void);

int unsynchronized_tsc(void)
{
	struct time_cpu_info ci = time_cpu_read();

	if (!ci.tsc || tsc_unstable)
		return 1;
	if (apic_is_clustered_box())
		return 1;
	if (ci.constant_tsc)
		return 0;
	if (tsc_clocksource_reliable)
		return 0;
	if (ci.vendor != TIME_VENDOR_INTEL && time_nr_packages() > 1)
		return 1;
	return 0;
}

static void tsc_enable_sched_clock(void)
{
	loops_per_jiffy = (unsigned long)tsc_khz * 1000 / HZ;
	use_tsc_delay();

	// Boot CPU conversion from this instant on. A clock that counted
	// jiffies so far (the TSC frequency was found only late) is carried on
	// from its last value, so time stamps never go back.
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	c->seq.seqcount.sequence = 0;
	if (!use_tsc) {
		struct cyc2ns_data from_jiffies = {0, 0, native_sched_clock()};
		c->data[0] = from_jiffies;
		c->data[1] = from_jiffies;
	}
	__set_cyc2ns_scale(tsc_khz, smp_processor_id(), rdtsc());
	use_tsc = true;
}

void __init tsc_early_init(void)
{
	if (!time_cpu_read().tsc)
		return;
	if (!determine_cpu_tsc_frequencies(true))
		return;
	tsc_enable_sched_clock();
}

unsigned long lpj_fine;

static void check_system_tsc_reliable(void)
{
	struct time_cpu_info ci = time_cpu_read();

	if (tsc_feature_reliable)
		tsc_clocksource_reliable = 1;

	// Constant, non-stop and adjustable on at most four packages: the
	// TSC needs no watchdog.
	if (ci.constant_tsc && ci.nonstop_tsc && ci.tsc_adjust && time_nr_packages() <= 4) {
		clocksource_tsc_early.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
		clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
	}
}

void __init tsc_init(void)
{
	unsigned int cpu;

	if (!time_cpu_read().tsc) {
		tsc_feature_deadline_cleared = true;
		return;
	}

	if (x86_platform.calibrate_cpu == native_calibrate_cpu_early)
		x86_platform.calibrate_cpu = native_calibrate_cpu;

	if (!tsc_khz) {
		if (!determine_cpu_tsc_frequencies(false)) {
			mark_tsc_unstable("could not calculate TSC khz");
			tsc_feature_deadline_cleared = true;
			return;
		}
		tsc_enable_sched_clock();
	}

	// Every other CPU starts from the boot CPU's conversion.
	for_each_possible_cpu(cpu) {
		if (cpu == (unsigned int)smp_processor_id())
			continue;
		*per_cpu_ptr(&cyc2ns, cpu) = *this_cpu_ptr(&cyc2ns);
		per_cpu_ptr(&cyc2ns, cpu)->seq.seqcount.sequence = 0;
	}

	lpj_fine = (unsigned long)tsc_khz * 1000 / HZ;
	tsc_khz_initial = tsc_khz;

	check_system_tsc_reliable();

	if (unsynchronized_tsc()) {
		mark_tsc_unstable("TSCs unsynchronized");
		return;
	}

	if (tsc_clocksource_reliable || no_tsc_watchdog) {
		clocksource_tsc_early.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
		clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
	}

	clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
}

// --- Refinement and the final clocksource -------------------------------------

static void tsc_refine_calibration_work(struct work_struct *work);
static struct delayed_work tsc_irqwork;

static void tsc_register_final(void)
{
	if (!tsc_unstable) {
		clocksource_register_khz(&clocksource_tsc, tsc_khz);
	}
	clocksource_unregister(&clocksource_tsc_early);
}

static void tsc_refine_calibration_work(struct work_struct *work)
{
	static u64 tsc_start = ULLONG_MAX, ref_start;
	static int hpet;
	u64 tsc_stop, ref_stop, delta;
	unsigned long freq;
	unsigned int cpu;

	if (tsc_unstable) {
		clocksource_unregister(&clocksource_tsc_early);
		return;
	}

	if (tsc_start == ULLONG_MAX) {
restart:
		hpet = is_hpet_enabled();
		tsc_start = tsc_read_refs(&ref_start, hpet);
		queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &tsc_irqwork, HZ);
		return;
	}

	tsc_stop = tsc_read_refs(&ref_stop, hpet);
	if (ref_start == ref_stop)
		goto out;
	if (tsc_stop == ULLONG_MAX)
		goto restart;

	delta = tsc_stop - tsc_start;
	delta *= 1000000LL;
	if (hpet)
		freq = calc_hpet_ref(delta, ref_start, ref_stop);
	else
		freq = calc_pmtimer_ref(delta, ref_start, ref_stop);

	if (tsc_feature_known_freq) {
		if (abs_diff((unsigned long)tsc_khz, freq) > (unsigned long)(tsc_khz >> 11)) {
			pr_warn("tsc: Warning: TSC freq calibrated by CPUID/MSR differs from what is calibrated by HW timer, please check with vendor!!\n");
			pr_info("tsc: Previous calibrated TSC freq:\t %lu.%03lu MHz\n",
				(unsigned long)tsc_khz / 1000, (unsigned long)tsc_khz % 1000);
		}
		pr_info("tsc: TSC freq recalibrated by [%s]:\t %lu.%03lu MHz\n", hpet ? "HPET" : "PM_TIMER",
			freq / 1000, freq % 1000);
		return;
	}

	// A refinement more than 1% off is not trusted.
	if (abs_diff((unsigned long)tsc_khz, freq) > (unsigned long)(tsc_khz / 100))
		goto out;

	tsc_khz = (unsigned int)freq;
	pr_info("tsc: Refined TSC clocksource calibration: %lu.%03lu MHz\n",
		(unsigned long)tsc_khz / 1000, (unsigned long)tsc_khz % 1000);
	lapic_update_tsc_freq();
	for_each_possible_cpu(cpu)
		set_cyc2ns_scale(tsc_khz, (int)cpu, tsc_stop);
out:
	tsc_register_final();
}

static int __init init_tsc_clocksource(void)
{
	if (!time_cpu_read().tsc || !tsc_khz)
		return 0;

	if (tsc_unstable) {
		clocksource_unregister(&clocksource_tsc_early);
		return 0;
	}

	if (tsc_feature_known_freq) {
		tsc_register_final();
		if (!tsc_force_recalibrate)
			return 0;
	}

	INIT_DELAYED_WORK(&tsc_irqwork, tsc_refine_calibration_work);
	queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &tsc_irqwork, 0);
	return 0;
}
device_initcall(init_tsc_clocksource);

unsigned long calibrate_delay_is_known(void)
{
	struct time_cpu_info ci = time_cpu_read();

	if (ci.constant_tsc && !tsc_unstable)
		return loops_per_jiffy;
	return 0;
}

// Suspend keeps the scheduler clock continuous across the sleep.
static u64 cyc2ns_suspend;

void tsc_save_sched_clock_state(void)
{
	if (use_tsc)
		cyc2ns_suspend = sched_clock();
}

void tsc_restore_sched_clock_state(void)
{
	unsigned long flags;
	u64 offset;
	unsigned int cpu;

	if (!use_tsc)
		return;

	local_irq_save(flags);
	this_cpu_ptr(&cyc2ns)->data[0].cyc2ns_offset = 0;
	this_cpu_ptr(&cyc2ns)->data[1].cyc2ns_offset = 0;
	offset = cyc2ns_suspend - sched_clock();
	for_each_possible_cpu(cpu) {
		per_cpu_ptr(&cyc2ns, cpu)->data[0].cyc2ns_offset = offset;
		per_cpu_ptr(&cyc2ns, cpu)->data[1].cyc2ns_offset = offset;
	}
	local_irq_restore(flags);
}

static int __init tsc_setup(char *str)
{
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	if (!strcmp(str, "unstable"))
		mark_tsc_unstable("boot parameter");
	if (!strcmp(str, "nowatchdog")) {
		no_tsc_watchdog = 1;
		if (tsc_as_watchdog)
			pr_alert("tsc: %s: Overriding earlier tsc=watchdog with tsc=nowatchdog\n",
				 "tsc_setup");
		tsc_as_watchdog = 0;
	}
	if (!strcmp(str, "recalibrate"))
		tsc_force_recalibrate = 1;
	if (!strcmp(str, "watchdog")) {
		if (no_tsc_watchdog)
			pr_alert("tsc: %s: tsc=watchdog overridden by earlier tsc=nowatchdog\n",
				 "tsc_setup");
		else
			tsc_as_watchdog = 1;
	}
	return 1;
}
__setup("tsc=", tsc_setup);

static int __init notsc_setup(char *str)
{
	mark_tsc_unstable("boot parameter notsc");
	return 1;
}
__setup("notsc", notsc_setup);

static int __init tsc_early_khz_setup(char *buf)
{
	return kstrtouint(buf, 0, &tsc_early_khz);
}
early_param("tsc_early_khz", tsc_early_khz_setup);

} // extern "C"
