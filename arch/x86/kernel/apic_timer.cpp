// The local APIC timer: each CPU's own clock event device. Its input clock
// is measured once by the boot CPU against the running tick unless another
// part of the system already knows it or the TSC-deadline mode needs no
// measurement; each CPU registers a copy of one template device.

#include <kavro/clockchips.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/types.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/time_cpu.h>
#include <asm/tsc.h>
#include <asm/tsc_time.h>

extern "C" {
// Timer input clocks per tick before the divider; 0 until measured.
unsigned int lapic_timer_period;
int disable_apic_timer;
int local_apic_timer_c2_ok;
extern struct clock_event_device *global_clock_event;
}

// The timer counts in units of 16 input clocks (divide configuration 3).
static constexpr unsigned int APIC_DIVISOR = 16;
static constexpr u32 TSC_DIVISOR = 8;
static constexpr int LAPIC_CAL_LOOPS = HZ / 10;

static int __init parse_disable_apic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("noapictimer", parse_disable_apic_timer);

static int __init parse_nolapic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("nolapic_timer", parse_nolapic_timer);

static int __init parse_lapic_timer_c2_ok(char *arg)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

static DEFINE_PER_CPU(struct clock_event_device, lapic_events);

// The CPU's deadline mode, unless the TSC turned out unusable for it or
// the command line took it away.
static bool has_tsc_deadline(void)
{
	return time_cpu_read().tsc_deadline;
}

// Device operations.

static void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	unsigned int lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	else if (has_tsc_deadline())
		lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt_value);

	if (lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) {
		// The LVT write must be done before the deadline MSR is armed.
		__asm__ __volatile__("mfence" ::: "memory");
		return;
	}
	unsigned int tmp_value = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tmp_value & ~0xfu) | 0x3);
	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

static int lapic_next_event(unsigned long delta, struct clock_event_device *evt)
{
	apic_write(APIC_TMICT, delta);
	return 0;
}

static int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt)
{
	__asm__ __volatile__("mfence; lfence" ::: "memory");
	u64 tsc = rdtsc();
	wrmsrl_safe(MSR_IA32_TSC_DEADLINE, tsc + ((u64)delta) * TSC_DIVISOR);
	return 0;
}

static int lapic_timer_shutdown(struct clock_event_device *evt)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	unsigned int v = apic_read(APIC_LVTT);
	v |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
	apic_write(APIC_LVTT, v);
	// Masking alone does not stop a deadline that is armed.
	if (v & APIC_LVT_TIMER_TSCDEADLINE)
		wrmsrl_safe(MSR_IA32_TSC_DEADLINE, 0);
	else
		apic_write(APIC_TMICT, 0);
	return 0;
}

static int lapic_timer_set_periodic_oneshot(struct clock_event_device *evt, bool oneshot)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	__setup_APIC_LVTT(lapic_timer_period, oneshot, 1);
	return 0;
}

static int lapic_timer_set_periodic(struct clock_event_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, false);
}

static int lapic_timer_set_oneshot(struct clock_event_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, true);
}

static void lapic_timer_broadcast(const struct cpumask *mask)
{
	__apic_send_IPI_mask(mask, LOCAL_TIMER_VECTOR);
}

static struct clock_event_device lapic_clockevent = {
	.event_handler = nullptr,
	.set_next_event = lapic_next_event,
	.shift = 32,
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP |
		    CLOCK_EVT_FEAT_DUMMY,
	.set_state_periodic = lapic_timer_set_periodic,
	.set_state_oneshot = lapic_timer_set_oneshot,
	.set_state_oneshot_stopped = lapic_timer_shutdown,
	.set_state_shutdown = lapic_timer_shutdown,
	.broadcast = lapic_timer_broadcast,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};

static void setup_APIC_timer(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	if (boot_cpu_has(X86_FEATURE_ARAT)) {
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_C3STOP;
		// Preferred over per-CPU HPET channels.
		lapic_clockevent.rating = 150;
	}
	*levt = lapic_clockevent;
	levt->cpumask = cpumask_of(smp_processor_id());

	if (has_tsc_deadline()) {
		levt->name = "lapic-deadline";
		levt->features &= ~(CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, tsc_khz * (1000 / TSC_DIVISOR), 0xF, ~0UL);
	} else {
		clockevents_register_device(levt);
	}
}

static int lapic_init_clockevent(void)
{
	if (!lapic_timer_period)
		return -1;
	lapic_clockevent.mult = (u32)(((u64)(lapic_timer_period / APIC_DIVISOR) << 32) /
				     (NSEC_PER_SEC / HZ));
	lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, &lapic_clockevent);
	lapic_clockevent.max_delta_ticks = 0x7FFFFFFF;
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xF, &lapic_clockevent);
	lapic_clockevent.min_delta_ticks = 0xF;
	return 0;
}

// Calibration.

static int lapic_cal_loops = -1;
static long lapic_cal_t1, lapic_cal_t2;
static unsigned long long lapic_cal_tsc1, lapic_cal_tsc2;
static u32 lapic_cal_pm1, lapic_cal_pm2;
static unsigned long lapic_cal_j1, lapic_cal_j2;

static void lapic_cal_handler(struct clock_event_device *dev)
{
	unsigned long long tsc = 0;
	long tapic = apic_read(APIC_TMCCT);
	u32 pm = pmtmr_ioport ? acpi_pm_read_verified() & 0xffffff : 0;
	if (boot_cpu_has(X86_FEATURE_TSC))
		tsc = rdtsc();

	int loop = READ_ONCE(lapic_cal_loops);
	WRITE_ONCE(lapic_cal_loops, loop + 1);
	switch (loop) {
	case 0:
		lapic_cal_t1 = tapic;
		lapic_cal_tsc1 = tsc;
		lapic_cal_pm1 = pm;
		lapic_cal_j1 = jiffies;
		break;
	case LAPIC_CAL_LOOPS:
		lapic_cal_t2 = tapic;
		lapic_cal_tsc2 = tsc;
		// One 24-bit wrap of the PM timer in between.
		if (pm < lapic_cal_pm1)
			pm += 0x1000000;
		lapic_cal_pm2 = pm;
		lapic_cal_j2 = jiffies;
		break;
	}
}

static bool calibrate_by_pmtimer(u32 deltapm, long *delta, long *deltatsc)
{
	// 100 ms of the 3,579,545 Hz PM timer, give or take 1%.
	constexpr u32 pm_100ms = PMTMR_TICKS_PER_SEC / 10;
	constexpr u32 pm_thresh = pm_100ms / 100;

	apic_printk(APIC_VERBOSE, "... PM-Timer delta = %u\n", deltapm);
	if (!deltapm)
		return false;
	if (deltapm > (pm_100ms - pm_thresh) && deltapm < (pm_100ms + pm_thresh)) {
		apic_printk(APIC_VERBOSE, "... PM-Timer result ok\n");
		return true;
	}
	u64 res = (((u64)deltapm) * 1171742219ULL) >> 22;
	res /= 1000000;
	pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n", (long)res);

	res = (((u64)(*delta)) * pm_100ms) / deltapm;
	pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)res, *delta);
	*delta = (long)res;

	if (boot_cpu_has(X86_FEATURE_TSC)) {
		res = (((u64)(*deltatsc)) * pm_100ms) / deltapm;
		apic_printk(APIC_VERBOSE, "TSC delta adjusted to PM-Timer: %lu (%ld)\n",
			    (unsigned long)res, *deltatsc);
		*deltatsc = (long)res;
	}
	return true;
}

static bool lapic_calibration_wait(unsigned long long &tsc_perj, unsigned long long &tsc_start,
				   unsigned long &jif_start)
{
	// Wait for the next tick: by the TSC when its rate is known, else
	// by jiffies.
	if (tsc_perj) {
		while (rdtsc() - tsc_start < tsc_perj)
			cpu_relax();
		tsc_start += tsc_perj;
	} else {
		while (jiffies == jif_start)
			cpu_relax();
		jif_start = jiffies;
	}
	return true;
}

static int __init calibrate_APIC_clock(void)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	unsigned long long tsc_perj = 0, tsc_start = 0;
	unsigned long jif_start;
	long delta, deltatsc;
	bool pm_referenced;

	if (has_tsc_deadline())
		return 0;
	if (!lapic_init_clockevent()) {
		apic_printk(APIC_VERBOSE, "lapic timer already calibrated %d\n", lapic_timer_period);
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
		return 0;
	}

	apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts. Calibrating APIC timer ...\n");

	local_irq_disable();
	// Periodic and masked, counting down from far enough that it cannot
	// run out within the measurement.
	__setup_APIC_LVTT(0xffffffff, 0, 0);

	jif_start = jiffies;
	if (tsc_khz) {
		tsc_start = rdtsc();
		tsc_perj = (unsigned long long)tsc_khz * 1000 / HZ;
	}
	lapic_cal_loops = 0;
	while (lapic_cal_loops <= LAPIC_CAL_LOOPS) {
		local_irq_enable();
		lapic_calibration_wait(tsc_perj, tsc_start, jif_start);
		local_irq_disable();
		lapic_cal_handler(nullptr);
	}
	local_irq_enable();
	local_irq_disable();

	delta = lapic_cal_t1 - lapic_cal_t2;
	apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", delta);
	deltatsc = (long)(lapic_cal_tsc2 - lapic_cal_tsc1);
	pm_referenced = calibrate_by_pmtimer(lapic_cal_pm2 - lapic_cal_pm1, &delta, &deltatsc);

	lapic_timer_period = (delta * APIC_DIVISOR) / LAPIC_CAL_LOOPS;
	lapic_init_clockevent();

	apic_printk(APIC_VERBOSE, "..... delta %ld\n", delta);
	apic_printk(APIC_VERBOSE, "..... mult: %u\n", lapic_clockevent.mult);
	apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", lapic_timer_period);
	if (boot_cpu_has(X86_FEATURE_TSC))
		apic_printk(APIC_VERBOSE, "..... CPU clock speed is %ld.%04ld MHz.\n",
			    (deltatsc / LAPIC_CAL_LOOPS) / (1000000 / HZ),
			    (deltatsc / LAPIC_CAL_LOOPS) % (1000000 / HZ));
	apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%04u MHz.\n",
		    lapic_timer_period / (1000000 / HZ), lapic_timer_period % (1000000 / HZ));

	if (lapic_timer_period < (1000000 / HZ)) {
		local_irq_enable();
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return -1;
	}

	levt->features &= ~CLOCK_EVT_FEAT_DUMMY;

	// Check the result against the running tick, unless the PM timer
	// already vouched for it.
	if (!pm_referenced && global_clock_event) {
		apic_printk(APIC_VERBOSE, "... verify APIC timer\n");
		levt->event_handler = lapic_cal_handler;
		lapic_timer_set_periodic(levt);
		WRITE_ONCE(lapic_cal_loops, -1);
		local_irq_enable();
		while (READ_ONCE(lapic_cal_loops) <= LAPIC_CAL_LOOPS)
			cpu_relax();
		local_irq_disable();
		lapic_timer_shutdown(levt);
		levt->event_handler = nullptr;

		unsigned long jif = lapic_cal_j2 - lapic_cal_j1;
		apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", jif);
		if (jif >= LAPIC_CAL_LOOPS - 2 && jif <= LAPIC_CAL_LOOPS + 2)
			apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
		else
			levt->features |= CLOCK_EVT_FEAT_DUMMY;
	}
	local_irq_enable();

	if (levt->features & CLOCK_EVT_FEAT_DUMMY) {
		pr_warn("APIC timer disabled due to verification failure\n");
		return -1;
	}
	return 0;
}

extern "C" void __init setup_boot_APIC_clock(void)
{
	if (disable_apic_timer) {
		pr_info("Disabling APIC timer\n");
		// A placeholder device that the broadcast can stand in for.
		if (num_possible_cpus() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}
	if (calibrate_APIC_clock()) {
		if (num_possible_cpus() > 1)
			setup_APIC_timer();
		return;
	}
	lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
	setup_APIC_timer();
}

extern "C" void setup_secondary_APIC_clock(void)
{
	setup_APIC_timer();
}

extern "C" void __sysvec_apic_timer_interrupt(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	struct clock_event_device *evt = this_cpu_ptr(&lapic_events);

	apic_eoi();
	// A timer left pending by a previous kernel: nothing handles it.
	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", smp_processor_id());
		lapic_timer_shutdown(evt);
	} else {
		inc_irq_stat(apic_timer_irqs);
		evt->event_handler(evt);
	}
	set_irq_regs(old_regs);
}

static void __lapic_update_tsc_freq(void *info)
{
	struct clock_event_device *levt = this_cpu_ptr(&lapic_events);
	if (!has_tsc_deadline())
		return;
	clockevents_update_freq(levt, tsc_khz * (1000 / TSC_DIVISOR));
}

// Only the boot CPU runs so far; other CPUs register with the new
// frequency when they come up.
extern "C" void lapic_update_tsc_freq(void)
{
	__lapic_update_tsc_freq(nullptr);
}

extern "C" bool time_apic_usable(void)
{
	return boot_cpu_has(X86_FEATURE_APIC) && !apic_is_disabled &&
	       apic_intr_mode != APIC_PIC && apic_intr_mode != APIC_VIRTUAL_WIRE_NO_CONFIG;
}

extern "C" bool apic_needs_pit(void)
{
	if (!tsc_khz || !cpu_khz)
		return true;
	if (!time_apic_usable())
		return true;
	if (!boot_cpu_has(X86_FEATURE_ARAT))
		return true;
	if (has_tsc_deadline())
		return false;
	if (disable_apic_timer)
		return true;
	return lapic_timer_period == 0;
}
