// Finding the TSC and CPU frequencies: from CPUID or model registers where
// the processor reports them, else measured against the PIT, the HPET or
// the ACPI PM timer.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/math64.h>
#include <kavro/bug.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <asm/tsc_time.h>
#include <asm/time_cpu.h>
#include <asm/x86_init.h>

extern "C" {

bool tsc_feature_known_freq;
bool tsc_feature_reliable;
bool tsc_feature_deadline_cleared;

// --- From the processor ---------------------------------------------------

static unsigned long cpu_khz_from_cpuid(void)
{
	struct time_cpu_info ci = time_cpu_read();
	u32 a, b, c, d;

	if (ci.vendor != TIME_VENDOR_INTEL || ci.max_leaf < 0x16)
		return 0;
	time_cpuid(0x16, 0, &a, &b, &c, &d);
	return (unsigned long)a * 1000;
}

unsigned long native_calibrate_tsc(void)
{
	struct time_cpu_info ci = time_cpu_read();
	u32 eax_denominator, ebx_numerator, ecx_hz, edx;
	unsigned int crystal_khz;

	if (ci.vendor != TIME_VENDOR_INTEL || ci.max_leaf < 0x15)
		return 0;

	time_cpuid(0x15, 0, &eax_denominator, &ebx_numerator, &ecx_hz, &edx);
	if (ebx_numerator == 0 || eax_denominator == 0)
		return 0;

	crystal_khz = ecx_hz / 1000;
	// Atom Goldmont-D (family 6 model 0x5f) leaves the crystal out: 25 MHz.
	if (crystal_khz == 0 && ci.family == 6 && ci.model == 0x5f)
		crystal_khz = 25000;
	if (crystal_khz != 0)
		tsc_feature_known_freq = true;

	// Otherwise derive the crystal from the base frequency (no known-frequency
	// claim then: the base frequency is rounded).
	if (crystal_khz == 0 && ci.max_leaf >= 0x16) {
		u32 eax_base_mhz, ebx, ecx, edx2;
		time_cpuid(0x16, 0, &eax_base_mhz, &ebx, &ecx, &edx2);
		crystal_khz = eax_base_mhz * 1000 * eax_denominator / ebx_numerator;
	}
	if (crystal_khz == 0)
		return 0;

	if (ci.family == 6 && ci.model == 0x5c)
		tsc_feature_reliable = true;

	lapic_timer_period = crystal_khz * 1000 / HZ;
	return crystal_khz * ebx_numerator / eax_denominator;
}

// --- From model registers ----------------------------------------------------

struct muldiv {
	u32 multiplier;
	u32 divider;
};

struct freq_desc {
	bool use_msr_plat;
	struct muldiv muldiv[16];
	u32 freqs[16];
	u32 mask;
};

static const struct freq_desc freq_desc_pnw = {false, {}, {0, 0, 0, 0, 0, 99840, 0, 83200}, 0x07};
static const struct freq_desc freq_desc_clv = {false, {}, {0, 133200, 0, 0, 0, 99840, 0, 83200}, 0x07};
static const struct freq_desc freq_desc_byt = {
	true, {{5, 6}, {1, 1}, {4, 3}, {7, 6}, {4, 5}}, {}, 0x07};
static const struct freq_desc freq_desc_tng = {true, {{0, 0}, {1, 1}, {4, 3}}, {}, 0x07};
static const struct freq_desc freq_desc_cht = {
	true, {{5, 6}, {1, 1}, {4, 3}, {7, 6}, {4, 5}, {14, 15}, {9, 10}, {8, 9}, {7, 8}}, {}, 0x0f};
static const struct freq_desc freq_desc_ann = {true, {{5, 6}, {1, 1}, {4, 3}, {1, 1}}, {}, 0x0f};
static const struct freq_desc freq_desc_lgm = {
	true, {},
	{78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000,
	 78000, 78000, 78000},
	0x0f};

static const struct {
	u32 model;
	const struct freq_desc *desc;
} tsc_msr_cpu_ids[] = {
	{0x27, &freq_desc_pnw}, {0x35, &freq_desc_clv}, {0x37, &freq_desc_byt},
	{0x4a, &freq_desc_tng}, {0x4c, &freq_desc_cht}, {0x5a, &freq_desc_ann},
	{0x75, &freq_desc_lgm},
};

#define MSR_PLATFORM_INFO 0xce
#define MSR_IA32_PERF_STATUS 0x198
#define MSR_FSB_FREQ 0xcd

unsigned long cpu_khz_from_msr(void)
{
	struct time_cpu_info ci = time_cpu_read();
	const struct freq_desc *freq_desc = nullptr;
	u32 lo, hi, ratio, freq, tscref;
	unsigned int index;
	const struct muldiv *md;

	if (ci.vendor != TIME_VENDOR_INTEL || ci.family != 6)
		return 0;
	for (const auto &id : tsc_msr_cpu_ids)
		if (id.model == ci.model)
			freq_desc = id.desc;
	if (!freq_desc)
		return 0;

	if (freq_desc->use_msr_plat) {
		u64 v = native_read_msr(MSR_PLATFORM_INFO);
		ratio = ((u32)v >> 8) & 0xff;
	} else {
		u64 v = native_read_msr(MSR_IA32_PERF_STATUS);
		hi = (u32)(v >> 32);
		ratio = (hi >> 8) & 0x1f;
	}

	lo = (u32)native_read_msr(MSR_FSB_FREQ);
	index = lo & freq_desc->mask;
	md = &freq_desc->muldiv[index];

	// Multiply before dividing, rounded to the nearest.
	if (md->divider) {
		tscref = 100000 * md->multiplier;
		freq = (tscref + md->divider / 2) / md->divider;
		lo = (tscref * ratio + md->divider / 2) / md->divider;
	} else {
		freq = freq_desc->freqs[index];
		lo = freq * ratio;
	}

	if (freq == 0)
		pr_err("Error MSR_FSB_FREQ index %d is unknown\n", index);

	lapic_timer_period = (freq * 1000) / HZ;
	tsc_feature_known_freq = true;
	tsc_feature_reliable = true;
	return lo;
}

// --- Against the PIT --------------------------------------------------------

static inline int pit_verify_msb(unsigned char val)
{
	inb(0x42);	// low byte first
	return inb(0x42) == val;
}

static inline int pit_expect_msb(unsigned char val, u64 *tscp, unsigned long *deltap)
{
	int count;
	u64 tsc = 0, prev_tsc = 0;

	for (count = 0; count < 50000; count++) {
		if (!pit_verify_msb(val))
			break;
		prev_tsc = tsc;
		tsc = get_cycles();
	}
	*deltap = get_cycles() - prev_tsc;
	*tscp = tsc;
	return count > 5;
}

#define MAX_QUICK_PIT_MS 50
#define MAX_QUICK_PIT_ITERATIONS (MAX_QUICK_PIT_MS * PIT_TICK_RATE / 1000 / 256)

static unsigned long quick_pit_calibrate(void)
{
	int i;
	u64 tsc, delta;
	unsigned long d1, d2;

	if (!time_has_legacy_pic())
		return 0;

	// Gate high, speaker off; channel 2, mode 0, binary, counting from 0xffff.
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(0xff, 0x42);
	outb(0xff, 0x42);
	// Let the counter start.
	pit_verify_msb(0);

	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (i = 1; i <= (int)MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb((unsigned char)(0xff - i), &delta, &d2))
				break;

			delta -= tsc;

			// The error can never fall below 500 ppm: give up quietly.
			if (i == 1 && d1 + d2 >= (delta * MAX_QUICK_PIT_ITERATIONS) >> 11)
				return 0;

			if (d1 + d2 >= delta >> 11)
				continue;

			// The PIT must still be counting as expected.
			if (!pit_verify_msb((unsigned char)(0xfe - i)))
				break;
			goto success;
		}
	}
	pr_info("tsc: Fast TSC calibration failed\n");
	return 0;

success:
	// kHz = delta * PIT_TICK_RATE / (i * 256 * 1000)
	delta *= PIT_TICK_RATE;
	do_div(delta, i * 256 * 1000);
	pr_info("tsc: Fast TSC calibration using PIT\n");
	return (unsigned long)delta;
}

unsigned long native_calibrate_cpu_early(void)
{
	unsigned long flags, fast_calibrate = cpu_khz_from_cpuid();

	if (!fast_calibrate)
		fast_calibrate = cpu_khz_from_msr();
	if (!fast_calibrate) {
		local_irq_save(flags);
		fast_calibrate = quick_pit_calibrate();
		local_irq_restore(flags);
	}
	return fast_calibrate;
}

static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	u64 tsc, t1, t2, delta;
	unsigned long tscmin, tscmax;
	int pitcnt;

	if (!time_has_legacy_pic()) {
		// No PIT to count against: spend the time the loop would have.
		for (int i = 0; i < 5; i++) {
			u64 end = get_cycles() + 10ull * 1000000;
			while (get_cycles() < end)
				cpu_relax();
		}
		return ULONG_MAX;
	}

	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(latch & 0xff, 0x42);
	outb(latch >> 8, 0x42);

	tsc = t1 = t2 = get_cycles();

	pitcnt = 0;
	tscmax = 0;
	tscmin = ULONG_MAX;
	while ((inb(0x61) & 0x20) == 0) {
		t2 = get_cycles();
		delta = t2 - tsc;
		tsc = t2;
		if ((unsigned long)delta < tscmin)
			tscmin = (unsigned int)delta;
		if ((unsigned long)delta > tscmax)
			tscmax = (unsigned int)delta;
		pitcnt++;
	}

	// Too few reads, or an SMI hit one of them.
	if (pitcnt < loopmin || tscmax > 10 * tscmin)
		return ULONG_MAX;

	delta = t2 - t1;
	do_div(delta, ms);
	return (unsigned long)delta;
}

u64 tsc_read_refs(u64 *p, int hpet)
{
	u64 t1, t2;
	u64 thresh = tsc_khz ? tsc_khz >> 5 : 0x20000;
	int i;

	for (i = 0; i < 5; i++) {
		t1 = get_cycles();
		if (hpet)
			*p = hpet_readl(0xf0) & 0xFFFFFFFF;
		else
			*p = pmtmr_ioport ? (acpi_pm_read_verified() & ACPI_PM_MASK) : 0;
		t2 = get_cycles();
		if ((t2 - t1) < thresh)
			return t2;
	}
	return ULLONG_MAX;
}

unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2)
{
	u64 tmp;

	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	hpet2 -= hpet1;
	tmp = ((u64)hpet2 * hpet_readl(0x04));
	do_div(tmp, 1000000);
	deltatsc = div64_u64(deltatsc, tmp);
	return (unsigned long)deltatsc;
}

unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	u64 tmp;

	if (!pm1 && !pm2)
		return ULONG_MAX;
	if (pm2 < pm1)
		pm2 += (u64)ACPI_PM_MASK + 1;
	pm2 -= pm1;
	tmp = pm2 * 1000000000LL;
	do_div(tmp, PMTMR_TICKS_PER_SEC);
	do_div(deltatsc, (u32)tmp);
	return (unsigned long)deltatsc;
}

#define CAL_MS 10
#define CAL_LATCH (PIT_TICK_RATE / (1000 / CAL_MS))
#define CAL_PIT_LOOPS 1000
#define CAL2_MS 50
#define CAL2_LATCH (PIT_TICK_RATE / (1000 / CAL2_MS))
#define CAL2_PIT_LOOPS 5000

unsigned long pit_hpet_ptimer_calibrate_cpu(void)
{
	u64 tsc1, tsc2, delta, ref1, ref2;
	unsigned long tsc_pit_min = ULONG_MAX, tsc_ref_min = ULONG_MAX;
	unsigned long flags, latch, ms;
	int hpet = is_hpet_enabled(), i, loopmin;

	latch = CAL_LATCH;
	ms = CAL_MS;
	loopmin = CAL_PIT_LOOPS;

	for (i = 0; i < 3; i++) {
		unsigned long tsc_pit_khz;

		local_irq_save(flags);
		tsc1 = tsc_read_refs(&ref1, hpet);
		tsc_pit_khz = pit_calibrate_tsc((u32)latch, ms, loopmin);
		tsc2 = tsc_read_refs(&ref2, hpet);
		local_irq_restore(flags);

		tsc_pit_min = min(tsc_pit_min, tsc_pit_khz);

		if (ref1 == ref2)
			continue;
		if (tsc1 == ULLONG_MAX || tsc2 == ULLONG_MAX)
			continue;

		tsc2 = (tsc2 - tsc1) * 1000000LL;
		if (hpet)
			tsc2 = calc_hpet_ref(tsc2, ref1, ref2);
		else
			tsc2 = calc_pmtimer_ref(tsc2, ref1, ref2);

		tsc_ref_min = min(tsc_ref_min, (unsigned long)tsc2);

		delta = ((u64)tsc_pit_min) * 100;
		do_div(delta, tsc_ref_min);

		if (delta >= 90 && delta <= 110) {
			pr_info("tsc: PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER",
				i + 1);
			return tsc_ref_min;
		}

		// Virtual machines often lose the short PIT window: try a longer
		// one for the last pass.
		if (i == 1 && tsc_pit_min == ULONG_MAX) {
			latch = CAL2_LATCH;
			ms = CAL2_MS;
			loopmin = CAL2_PIT_LOOPS;
		}
	}

	if (tsc_pit_min == ULONG_MAX) {
		pr_warn("tsc: Unable to calibrate against PIT\n");
		if (!hpet && !ref1 && !ref2) {
			pr_notice("tsc: No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == ULONG_MAX) {
			pr_warn("tsc: HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("tsc: using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
		return tsc_ref_min;
	}

	if (!hpet && !ref1 && !ref2) {
		pr_info("tsc: Using PIT calibration value\n");
		return tsc_pit_min;
	}

	if (tsc_ref_min == ULONG_MAX) {
		pr_warn("tsc: HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return tsc_pit_min;
	}

	// Some PM timers run at double speed: trust the PIT.
	pr_warn("tsc: PIT calibration deviates from %s: %lu %lu\n", hpet ? "HPET" : "PMTIMER",
		tsc_pit_min, tsc_ref_min);
	pr_info("tsc: Using PIT calibration value\n");
	return tsc_pit_min;
}

unsigned long native_calibrate_cpu(void)
{
	unsigned long tsc_freq = native_calibrate_cpu_early();

	if (!tsc_freq)
		tsc_freq = pit_hpet_ptimer_calibrate_cpu();
	return tsc_freq;
}

void tsc_set_clocksource_freq(u32 khz);

bool determine_cpu_tsc_frequencies(bool early)
{
	WARN_ON(cpu_khz || tsc_khz);

	if (early) {
		cpu_khz = (unsigned int)x86_platform.calibrate_cpu();
		if (tsc_early_khz) {
			tsc_khz = tsc_early_khz;
		} else {
			tsc_khz = (unsigned int)x86_platform.calibrate_tsc();
			tsc_set_clocksource_freq(tsc_khz);
		}
	} else {
		WARN_ON(x86_platform.calibrate_cpu != native_calibrate_cpu);
		cpu_khz = (unsigned int)pit_hpet_ptimer_calibrate_cpu();
	}

	// The TSC value is trusted over a CPU value more than 10% off.
	if (tsc_khz == 0)
		tsc_khz = cpu_khz;
	else if (abs_diff(cpu_khz, tsc_khz) * 10 > tsc_khz)
		cpu_khz = tsc_khz;

	if (tsc_khz == 0)
		return false;

	pr_info("tsc: Detected %lu.%03lu MHz processor\n", (unsigned long)cpu_khz / 1000,
		(unsigned long)cpu_khz % 1000);

	if (cpu_khz != tsc_khz) {
		pr_info("tsc: Detected %lu.%03lu MHz TSC", (unsigned long)tsc_khz / 1000,
			(unsigned long)tsc_khz % 1000);
	}
	return true;
}

} // extern "C"
