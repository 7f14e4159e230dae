// The jiffies clocksource (the timekeeper's first clock), the timecounter
// helper for device clocks, and seconds-to-calendar conversion.

#include <kavro/clocksource.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/time.h>
#include <kavro/seqlock.h>
#include <kavro/math64.h>
#include <kavro/string.h>
#include "tick-internal.h"

extern "C" {

DEFINE_RAW_SPINLOCK(jiffies_lock);
seqcount_raw_spinlock_t jiffies_seq = {{0}, &jiffies_lock};

u64 get_jiffies_64(void)
{
	return jiffies_64;
}

static u64 jiffies_read(struct clocksource *cs)
{
	return (u64)jiffies;
}

// 4,000,000 ns per tick, shifted by 8 bits of fraction.
static constexpr u32 JIFFIES_SHIFT = 8;
static struct clocksource clocksource_jiffies = [] {
	struct clocksource cs = {};
	cs.name = "jiffies";
	cs.rating = 1;
	cs.uncertainty_margin = 32 * NSEC_PER_MSEC;
	cs.read = jiffies_read;
	cs.mask = CLOCKSOURCE_MASK(32);
	cs.mult = TICK_NSEC << JIFFIES_SHIFT;
	cs.shift = JIFFIES_SHIFT;
	cs.max_cycles = 10;
	return cs;
}();

static int __init init_jiffies_clocksource(void)
{
	return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}
core_initcall(init_jiffies_clocksource);

struct clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

static struct clocksource refined_jiffies;

int register_refined_jiffies(long cycles_per_second)
{
	u64 nsec_per_tick, shift_hz;
	long cycles_per_tick;

	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;
	refined_jiffies.list = {};

	// The tick rate the hardware really delivers, times 256.
	cycles_per_tick = (cycles_per_second + HZ / 2) / HZ;
	shift_hz = (u64)cycles_per_second << 8;
	shift_hz += cycles_per_tick / 2;
	do_div(shift_hz, cycles_per_tick);
	nsec_per_tick = (u64)NSEC_PER_SEC << 8;
	nsec_per_tick += (u32)shift_hz / 2;
	do_div(nsec_per_tick, (u32)shift_hz);

	refined_jiffies.mult = (u32)(nsec_per_tick << JIFFIES_SHIFT);
	__clocksource_register_scale(&refined_jiffies, 1, 0);
	return 0;
}

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc)
{
	u64 cycle_now = tc->cc->read(tc->cc);
	u64 delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
	u64 t = delta * tc->cc->mult + tc->frac;

	tc->frac = t & tc->mask;
	tc->cycle_last = cycle_now;
	tc->nsec += t >> tc->cc->shift;
	return tc->nsec;
}

u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp)
{
	const struct cyclecounter *cc = tc->cc;
	u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;

	// More than half a wrap ahead: the value is from before cycle_last.
	if (delta > cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
		return tc->nsec - ((delta * cc->mult - tc->frac) >> cc->shift);
	}
	return tc->nsec + ((delta * cc->mult + tc->frac) >> cc->shift);
}

// Seconds since 1970 to a calendar date, with the Euclidean affine
// algorithm on a year that starts on 1 March, all in unsigned arithmetic.
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	u32 u32tmp, day_of_century, year_of_century, day_of_year, month, day;
	u64 u64tmp, udays, century, year;
	bool is_Jan_or_Feb, is_leap_year;
	long days, rem;

	days = totalsecs / 86400;
	rem = totalsecs % 86400;
	rem += offset;
	while (rem < 0) {
		rem += 86400;
		--days;
	}
	while (rem >= 86400) {
		rem -= 86400;
		++days;
	}

	result->tm_hour = (int)(rem / 3600);
	rem %= 3600;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	result->tm_wday = (int)((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	udays = (u64)days + 2305843009213814918ULL;

	u64tmp = 4 * udays + 3;
	century = u64tmp / 146097;
	day_of_century = (u32)(u64tmp % 146097 / 4);

	u32tmp = 4 * day_of_century + 3;
	u64tmp = 2939745ULL * u32tmp;
	year_of_century = (u32)(u64tmp >> 32);
	day_of_year = (u32)u64tmp / 2939745 / 4;

	year = 100 * century + year_of_century;
	is_leap_year = year_of_century != 0 ? year_of_century % 4 == 0 : century % 4 == 0;

	u32tmp = 2141 * day_of_year + 132377;
	month = u32tmp >> 16;
	day = ((u16)u32tmp) / 2141;

	is_Jan_or_Feb = day_of_year >= 306;
	year = year + is_Jan_or_Feb;
	month = is_Jan_or_Feb ? month - 12 : month;
	day = day + 1;
	day_of_year += is_Jan_or_Feb ? -306 : 31 + 28 + is_leap_year;

	result->tm_year = (long)(year - 6313183731940000ULL - 1900);
	result->tm_mon = (int)month;
	result->tm_mday = (int)day;
	result->tm_yday = (int)day_of_year;
}

} // extern "C"
