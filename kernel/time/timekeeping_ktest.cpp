// In-kernel tests of the clocks as the boot set them up: the wall clock
// starts from the CMOS clock and the scheduler clock advances.
#include <kavro/compiler.h>
#include <kavro/ktest.h>
#include <kavro/timekeeping.h>
#include <kavro/time64.h>
#include <kavro/sched/clock.h>
#include <kavro/jiffies.h>
#include <asm/tsc_time.h>

KTEST(time, wall_clock_starts_from_the_cmos_clock)
{
	struct timespec64 cmos;

	read_persistent_clock64(&cmos);
	KASSERT_TRUE(cmos.tv_sec > mktime64(2020, 1, 1, 0, 0, 0), "the CMOS clock reads %lld",
		     (long long)cmos.tv_sec);
	// The wall clock was set at boot from the same clock.
	s64 diff = ktime_get_real_seconds() - cmos.tv_sec;
	KEXPECT_TRUE(diff >= -2 && diff <= 2, "wall clock %lld s away from the CMOS clock",
		     (long long)diff);
}

// With a calibrated TSC the scheduler clock runs on it; without one it
// counts ticks, 4 ms each, from the first jiffy.
KTEST(time, scheduler_clock_follows_the_tsc_or_the_tick)
{
	u64 a = local_clock();
	for (int i = 0; i < 100000; i++)
		barrier();
	u64 b = local_clock();
	if (tsc_khz) {
		KEXPECT_GT(b, a, "the TSC-based clock stands still");
	} else {
		KEXPECT_EQ(b, (jiffies_64 - 0xFFFEDB08ull) * 4000000ull);
	}
}

// The tick does not run yet, so these cases play it: a jiffy passes, the
// per-tick timer work runs and the raised TIMER softirq runs when bottom
// halves are enabled again, as it would on the way out of the interrupt.
#include <kavro/timer.h>
#include <kavro/hrtimer.h>
#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <asm/io.h>

namespace {

unsigned long wheel_fired_at;
int wheel_fired;
void wheel_timer_fn(struct timer_list *)
{
	wheel_fired++;
	wheel_fired_at = jiffies;
}

int hr_fired;
enum hrtimer_restart hr_timer_fn(struct hrtimer *)
{
	hr_fired++;
	return HRTIMER_NORESTART;
}

// One played tick, with the legacy PIC's lines masked while bottom halves
// run with interrupts on (nothing is set up to take them yet).
void play_tick(void)
{
	u8 master = inb(0x21), slave = inb(0xa1);

	outb(0xff, 0x21);
	outb(0xff, 0xa1);
	jiffies_64 = jiffies_64 + 1;
	local_bh_disable();
	run_local_timers();
	local_bh_enable();
	outb(slave, 0xa1);
	outb(master, 0x21);
}

} // namespace

KTEST(time, wheel_timer_fires_one_jiffy_after_its_expiry)
{
	struct timer_list t;

	timer_setup(&t, wheel_timer_fn, 0);
	wheel_fired = 0;
	unsigned long expires = jiffies + 3;
	KEXPECT_EQ(mod_timer(&t, expires), 0);
	for (int i = 0; i < 6; i++)
		play_tick();
	KEXPECT_EQ(wheel_fired, 1, "the timer ran %d times", wheel_fired);
	KEXPECT_EQ(wheel_fired_at, expires + 1, "level-0 timers run at their bucket's end");
	KEXPECT_EQ(timer_delete_sync(&t), 0);
}

KTEST(time, hrtimer_fires_from_the_tick_in_low_resolution)
{
	struct hrtimer t;

	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t.function = hr_timer_fn;
	hr_fired = 0;
	hrtimer_start(&t, ms_to_ktime(6), HRTIMER_MODE_REL);
	play_tick();
	KEXPECT_EQ(hr_fired, 0, "ran before its time");
	for (int i = 0; i < 3; i++)
		play_tick();
	KEXPECT_EQ(hr_fired, 1, "did not run once its time had passed");
	KEXPECT_FALSE(hrtimer_active(&t));
}
