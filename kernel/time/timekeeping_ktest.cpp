// In-kernel tests of the clocks as the boot set them up: the wall clock
// starts from the CMOS clock and the scheduler clock advances.
#include <kavro/compiler.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/time64.h>
#include <kavro/sched/clock.h>
#include <kavro/jiffies.h>
#include <asm/tsc_time.h>
#include <kavro/clocksource.h>

extern "C" struct clocksource *curr_clocksource;

KTEST(time, wall_clock_starts_from_the_cmos_clock)
{
	struct timespec64 cmos;

	read_persistent_clock64(&cmos);
	KASSERT_TRUE(cmos.tv_sec > mktime64(2020, 1, 1, 0, 0, 0), "the CMOS clock reads %lld",
		     (long long)cmos.tv_sec);
	// The wall clock was set at boot from the same clock and has run on
	// since on whatever the clocksource is. Under an emulator on a loaded
	// host none of them keeps the CMOS clock's pace: the tick-counting
	// default loses every tick the host drops, and the TSC runs at a rate
	// calibrated against timers the host throws off as much (20% was seen,
	// either way). So up to half the uptime either way is allowed: a wall
	// clock not set from the CMOS clock is years away.
	s64 diff = ktime_get_real_seconds() - cmos.tv_sec;
	s64 slack = 2 + ktime_get_seconds() / 2;
	KEXPECT_TRUE(diff >= -slack && diff <= slack,
		     "wall clock %lld s away from the CMOS clock (clocksource %s)", (long long)diff,
		     curr_clocksource ? curr_clocksource->name : "the boot default");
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

// The real tick: interrupts are on, so jiffies advance by themselves, the
// per-tick timer work runs from the tick interrupt and raises the TIMER
// softirq, which runs on the way out of the interrupt.
#include <kavro/timer.h>
#include <kavro/hrtimer.h>
#include <kavro/interrupt.h>
#include <kavro/irqflags.h>
#include <kavro/delay.h>

namespace {

volatile unsigned long wheel_fired_at;
volatile int wheel_fired;
void wheel_timer_fn(struct timer_list *)
{
	wheel_fired_at = jiffies;
	wheel_fired = wheel_fired + 1;
}

volatile int hr_fired;
volatile u64 hr_fired_at;
enum hrtimer_restart hr_timer_fn(struct hrtimer *)
{
	hr_fired_at = ktime_get_ns();
	hr_fired = hr_fired + 1;
	return HRTIMER_NORESTART;
}

// Waits, with interrupts on, until cond holds or about max_ms passed.
template <typename Cond> bool wait_for(Cond cond, unsigned int max_ms)
{
	for (unsigned int i = 0; i < max_ms * 10 && !cond(); i++)
		udelay(100);
	return cond();
}

} // namespace

KTEST(time, jiffies_advance_from_the_tick)
{
	KASSERT_FALSE(irqs_disabled(), "interrupts are still off");
	unsigned long start = jiffies;
	bool moved = wait_for([&] { return time_after(jiffies, start + 4); }, 100);
	KEXPECT_TRUE(moved, "jiffies moved by %lu in 100 ms", jiffies - start);
}

KTEST(time, wheel_timer_fires_from_the_tick_after_its_expiry)
{
	struct timer_list t;

	timer_setup(&t, wheel_timer_fn, 0);
	wheel_fired = 0;
	unsigned long expires = jiffies + 3;
	KEXPECT_EQ(mod_timer(&t, expires), 0);
	bool ran = wait_for([] { return wheel_fired != 0; }, 200);
	KEXPECT_TRUE(ran, "the timer did not run within 200 ms");
	KEXPECT_EQ(wheel_fired, 1, "the timer ran %d times", wheel_fired);
	KEXPECT_FALSE(time_before(wheel_fired_at, expires), "ran at jiffy %lu, before %lu",
		      wheel_fired_at, expires);
	KEXPECT_EQ(timer_delete_sync(&t), 0);
}

KTEST(time, hrtimer_fires_from_the_tick_after_its_time)
{
	struct hrtimer t;

	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t.function = hr_timer_fn;
	hr_fired = 0;
	u64 start = ktime_get_ns();
	hrtimer_start(&t, ms_to_ktime(6), HRTIMER_MODE_REL);
	bool ran = wait_for([] { return hr_fired != 0; }, 200);
	KEXPECT_TRUE(ran, "the hrtimer did not run within 200 ms");
	KEXPECT_EQ(hr_fired, 1, "ran %d times", hr_fired);
	KEXPECT_GE(hr_fired_at - start, 6000000ull, "ran before its time");
	KEXPECT_FALSE(hrtimer_active(&t));
}
