// The delay loop's unit, loops per timer tick: taken from a preset, from
// the TSC frequency or from another CPU, or measured against the tick.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/delay.h>
#include <kavro/jiffies.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/irqflags.h>

extern "C" {
// Until the boot CPU is calibrated the delay loop assumes this.
unsigned long loops_per_jiffy = 4096;
unsigned long preset_lpj;
extern unsigned long lpj_fine;
void __delay(unsigned long loops);
}

static DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
static bool printed;

static int __init lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

extern "C" {
unsigned long calibrate_delay_is_known(void);
void calibration_delay_done(void);
}

// Timer cycles per tick, measured over a window of two ticks in five
// trials; 0 when the timer cannot be read or no estimate is consistent.
static unsigned long calibrate_delay_direct(void)
{
	unsigned long pre_start, start, post_start;
	unsigned long pre_end, end, post_end;
	unsigned long start_jiffies;
	unsigned long timer_rate_min, timer_rate_max;
	unsigned long good_timer_sum = 0;
	unsigned long good_timer_count = 0;
	unsigned long measured_times[5];
	int max = -1;
	int min = -1;
	int i;

	if (read_current_timer(&pre_start) < 0)
		return 0;

	for (i = 0; i < 5; i++) {
		pre_start = 0;
		read_current_timer(&start);
		start_jiffies = jiffies;
		while (time_before_eq(jiffies, start_jiffies + 1)) {
			pre_start = start;
			read_current_timer(&start);
		}
		read_current_timer(&post_start);

		pre_end = 0;
		end = post_start;
		while (time_before_eq(jiffies, start_jiffies + 1 + HZ / 100)) {
			pre_end = end;
			read_current_timer(&end);
		}
		read_current_timer(&post_end);

		timer_rate_max = (post_end - pre_start) / (HZ / 100);
		timer_rate_min = (pre_end - post_start) / (HZ / 100);

		if (start >= post_end)
			pr_notice("calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
				  start, post_end);
		if (start < post_end && pre_start != 0 && pre_end != 0 &&
		    (timer_rate_max - timer_rate_min) < (timer_rate_max >> 3)) {
			good_timer_count++;
			good_timer_sum += timer_rate_max;
			measured_times[i] = timer_rate_max;
			if (max < 0 || timer_rate_max > measured_times[max])
				max = i;
			if (min < 0 || timer_rate_max < measured_times[min])
				min = i;
		} else {
			measured_times[i] = 0;
		}
	}

	while (good_timer_count > 1) {
		unsigned long estimate;
		unsigned long maxdiff;

		estimate = good_timer_sum / good_timer_count;
		maxdiff = estimate >> 3;

		if ((measured_times[max] - measured_times[min]) < maxdiff)
			return estimate;

		// Drop the outlier farther from the estimate and recount.
		good_timer_sum = 0;
		good_timer_count = 0;
		if ((measured_times[max] - estimate) < (estimate - measured_times[min])) {
			pr_notice("calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n",
				  min, measured_times[min]);
			measured_times[min] = 0;
			min = max;
		} else {
			pr_notice("calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n",
				  max, measured_times[max]);
			measured_times[max] = 0;
			max = min;
		}

		for (i = 0; i < 5; i++) {
			if (measured_times[i] == 0)
				continue;
			good_timer_count++;
			good_timer_sum += measured_times[i];
			if (measured_times[i] < measured_times[min])
				min = i;
			if (measured_times[i] > measured_times[max])
				max = i;
		}
	}

	pr_notice("calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\nProbably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

#define LPS_PREC 8

// The delay loop timed against the tick alone.
static unsigned long calibrate_delay_converge(void)
{
	unsigned long lpj, lpj_base, ticks, loopadd, loopadd_base, chop_limit;
	int trials = 0, band = 0, trial_in_band = 0;

	lpj = (1 << 12);

	// Wait for a tick edge.
	ticks = jiffies;
	while (ticks == jiffies)
		;
	ticks = jiffies;
	do {
		if (++trial_in_band == (1 << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * (unsigned long)band);
		trials += band;
	} while (ticks == jiffies);

	// The last step overshot: take it back.
	trials -= band;
	loopadd_base = lpj * (unsigned long)band;
	lpj_base = lpj * (unsigned long)trials;

recalibrate:
	lpj = lpj_base;
	loopadd = loopadd_base;

	// Binary refinement to 8 bits of precision.
	chop_limit = lpj >> LPS_PREC;
	while (loopadd > chop_limit) {
		lpj += loopadd;
		ticks = jiffies;
		while (ticks == jiffies)
			;
		ticks = jiffies;
		__delay(lpj);
		if (jiffies != ticks)
			lpj -= loopadd;
		loopadd >>= 1;
	}

	// Every addition kept: the first estimate was far too low.
	if (lpj + loopadd * 2 == lpj_base + loopadd_base * 2) {
		lpj_base = lpj;
		loopadd_base <<= 2;
		goto recalibrate;
	}
	return lpj;
}

extern "C" void calibrate_delay(void)
{
	unsigned long lpj;
	int this_cpu = smp_processor_id();

	if (per_cpu(cpu_loops_per_jiffy, this_cpu)) {
		lpj = per_cpu(cpu_loops_per_jiffy, this_cpu);
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if ((!printed) && lpj_fine) {
		lpj = lpj_fine;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		;
	} else if ((lpj = calibrate_delay_direct()) != 0) {
		if (!printed)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}
	per_cpu(cpu_loops_per_jiffy, this_cpu) = lpj;
	if (!printed)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100,
			lpj);

	loops_per_jiffy = lpj;
	printed = true;

	calibration_delay_done();
}
