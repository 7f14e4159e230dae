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
