// The clocksource registry: multiplier and shift choice, limits computed at
// registration, rating order and selection, unbinding, and the clock event
// conversion limits.
#include <gtest/gtest.h>
#include <cmath>

#include "time_test_support.h"
#include <kavro/clockchips.h>

namespace {

using namespace timetest;

TEST(MultShift, LargestShiftThatFitsTheRange)
{
	struct {
		const char *what;
		u32 from, to, maxsec;
		u32 mult, shift;
	} cases[] = {
		{"2.4 GHz TSC to ns over 600 s", 2400000000u, 1000000000u, 600, 6990507, 24},
		{"1 GHz counter to ns over 600 s", 1000000000u, 1000000000u, 600, 8388608, 23},
		{"PM timer to ns over 4 s", 3579545u, 1000000000u, 4, 2343484437u, 23},
		{"HPET to ns over 300 s", 100000000u, 1000000000u, 300, 335544320, 25},
		{"ns to a 25 MHz device over 600 s", 1000000000u, 25000000u, 600, 13421773, 29},
		{"32.768 kHz to ns over a day", 32768u, 1000000000u, 86400, 4000000000u, 17},
	};
	for (const auto &c : cases) {
		u32 mult, shift;
		clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
		EXPECT_EQ(mult, c.mult) << c.what;
		EXPECT_EQ(shift, c.shift) << c.what;
		double exact = (double)c.to / c.from;
		double got = (double)mult / std::ldexp(1.0, (int)shift);
		EXPECT_NEAR(got / exact, 1.0, 1e-6) << c.what << ": the pair converts at the right rate";
		// maxsec seconds of input, multiplied, still fit 64 bits.
		unsigned __int128 product = (unsigned __int128)c.maxsec * c.from * mult;
		EXPECT_LT(product, (unsigned __int128)1 << 64) << c.what << ": the range overflows";
	}
}

TEST(MultShift, MaxNsecsHasHalfTheRangeAsMargin)
{
	u64 max_cycles;
	u64 ns = clocks_calc_max_nsecs(1u << 24, 24, 0, CLOCKSOURCE_MASK(32), &max_cycles);
	EXPECT_EQ(max_cycles, 0xffffffffull) << "limited by the mask";
	EXPECT_EQ(ns, 0xffffffffull / 2);
}

TEST(UpdateFreqScale, WideFastCountersAreLimitedToTenMinutes)
{
	struct clocksource cs = {};
	cs.name = "wide";
	cs.mask = CLOCKSOURCE_MASK(64);
	__clocksource_update_freq_scale(&cs, 1000, 3000000);	// 3 GHz in kHz
	u32 mult, shift;
	clocks_calc_mult_shift(&mult, &shift, 3000000, 1000000, 600 * 1000);
	EXPECT_EQ(cs.mult, mult);
	EXPECT_EQ(cs.shift, shift);
	EXPECT_EQ(cs.maxadj, (u32)((u64)cs.mult * 11 / 100));
	EXPECT_EQ(cs.uncertainty_margin, 250000u) << "at least 250 us";
	EXPECT_EQ(cs.max_raw_delta, (cs.mask >> 1) + (cs.mask >> 2) + (cs.mask >> 3));
	EXPECT_GE(cs.max_idle_ns, 299ull * NSEC_PER_SEC) << "half of ten minutes, roughly";

	struct clocksource slow = {};
	slow.name = "slow";
	slow.mask = CLOCKSOURCE_MASK(24);
	__clocksource_update_freq_scale(&slow, 1, 3579545);
	EXPECT_EQ(slow.uncertainty_margin, 250000u);
	u64 nsec = clocksource_cyc2ns(3579545, slow.mult, slow.shift);
	EXPECT_NEAR((double)nsec, 1e9, 1e3) << "one second of PM-timer ticks";

	struct clocksource nofreq = {};
	nofreq.name = "preset";
	nofreq.mask = CLOCKSOURCE_MASK(32);
	nofreq.mult = 1024000000;
	nofreq.shift = 8;
	__clocksource_update_freq_scale(&nofreq, 1, 0);
	EXPECT_EQ(nofreq.mult, 1024000000u) << "a preset pair is kept";
	EXPECT_EQ(nofreq.uncertainty_margin, 31250000u);
}

TEST(ClockEvents, DeltaConversionLimits)
{
	struct clock_event_device dev = {};
	clocks_calc_mult_shift(&dev.mult, &dev.shift, 1000000000u, 25000000u, 600);
	EXPECT_EQ(clockevent_delta2ns(1, &dev), 1000u) << "below 1 us is raised to 1 us";
	// 0xF ticks at 25 MHz are 600 ns: raised to 1000.
	EXPECT_EQ(clockevent_delta2ns(0xF, &dev), 1000u);
	u64 ns = clockevent_delta2ns(25000, &dev);
	EXPECT_GE((ns * dev.mult) >> dev.shift, 25000u) << "the minimum rounds up";
}

struct clocksource make_cs(const char *name, int rating, unsigned long flags)
{
	struct clocksource cs = {};
	cs.name = name;
	cs.rating = rating;
	cs.read = fake_read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.flags = flags;
	return cs;
}

TEST(Registry, SelectionByRatingThenOrderAndUnbind)
{
	boot_time_once();
	ASSERT_EQ(curr_clocksource, &fake_clock) << "the best registered clocksource is current";

	static struct clocksource a = make_cs("a", 500, CLOCK_SOURCE_IS_CONTINUOUS);
	static struct clocksource b = make_cs("b", 500, CLOCK_SOURCE_IS_CONTINUOUS);
	clocksource_register_hz(&a, 1000000000);
	clocksource_register_hz(&b, 1000000000);
	EXPECT_EQ(curr_clocksource, &a) << "equal ratings: the first registered wins";
	EXPECT_EQ(timekeeper_published()->tkr_mono.clock, &a) << "the timekeeper switched too";

	static struct clocksource c = make_cs("c", 600, CLOCK_SOURCE_IS_CONTINUOUS);
	clocksource_register_hz(&c, 1000000000);
	EXPECT_EQ(curr_clocksource, &c);

	clocksource_change_rating(&c, 100);
	EXPECT_EQ(curr_clocksource, &a) << "a lowered rating gives way";

	EXPECT_EQ(clocksource_unregister(&a), 0);
	EXPECT_EQ(curr_clocksource, &b) << "unbinding the current one falls back";
	EXPECT_EQ(clocksource_unregister(&b), 0);
	EXPECT_EQ(clocksource_unregister(&c), 0);
	EXPECT_EQ(curr_clocksource, &fake_clock);
}

TEST(Registry, UnstableBeforeRegistrationGetsRatingZero)
{
	boot_time_once();
	static struct clocksource u = make_cs("shaky", 900,
					      CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);
	clocksource_mark_unstable(&u);
	EXPECT_EQ(u.rating, 0);
	EXPECT_TRUE(u.flags & CLOCK_SOURCE_UNSTABLE);
	clocksource_register_hz(&u, 1000000000);
	EXPECT_EQ(curr_clocksource, &fake_clock) << "an unstable clocksource is never chosen";
	EXPECT_EQ(clocksource_unregister(&u), 0);
}

TEST(Registry, TrustedContinuousClocksAreHighResolutionCapable)
{
	boot_time_once();
	EXPECT_TRUE(fake_clock.flags & CLOCK_SOURCE_VALID_FOR_HRES)
		<< "a continuous clock without watchdog needs nobody's approval";
	static struct clocksource w = make_cs("watched", 50,
					      CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);
	clocksource_register_hz(&w, 1000000000);
	EXPECT_FALSE(w.flags & CLOCK_SOURCE_VALID_FOR_HRES) << "a watched one waits for the watchdog";
	EXPECT_EQ(clocksource_unregister(&w), 0);
}

} // namespace

namespace {

using namespace timetest;

u64 watched_counter;
u64 watched_read(struct clocksource *) { return watched_counter; }
int marked_unstable;
void note_unstable(struct clocksource *) { marked_unstable++; }

// Half a second passes on both counters (the watched one `skew_ns` off),
// then the jiffies the watchdog's timer needs: its 125 jiffies, rounded up
// to the wheel's 8-jiffy buckets at that distance.
void watchdog_cycle(long long skew_ns)
{
	fake_counter += NSEC_PER_SEC / 2;
	watched_counter += NSEC_PER_SEC / 2 + skew_ns;
	for (int i = 0; i < 125 + 8; i++) {
		jiffies = jiffies + 1;
		run_softirq(TIMER_SOFTIRQ);
	}
}

struct clocksource watched(const char *name)
{
	struct clocksource cs = {};
	cs.name = name;
	cs.rating = 50;
	cs.read = watched_read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY;
	cs.mark_unstable = note_unstable;
	return cs;
}

TEST(Watchdog, AgreeingClockEarnsHighResolution)
{
	boot_time_once();
	static struct clocksource w = watched("agrees");
	clocksource_register_hz(&w, 1000000000);
	EXPECT_FALSE(w.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	watchdog_cycle(0);	// first check: takes the baseline
	EXPECT_TRUE(w.flags & CLOCK_SOURCE_WATCHDOG) << "the baseline was taken";
	EXPECT_FALSE(w.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	watchdog_cycle(1000);	// 1 us off over half a second: well within the margins
	EXPECT_TRUE(w.flags & CLOCK_SOURCE_VALID_FOR_HRES) << "passing a check earns high resolution";
	EXPECT_FALSE(w.flags & CLOCK_SOURCE_UNSTABLE);
	EXPECT_EQ(clocksource_unregister(&w), 0);
}

TEST(Watchdog, SkewBeyondBothMarginsMarksUnstable)
{
	boot_time_once();
	static struct clocksource w = watched("skews");
	clocksource_register_hz(&w, 1000000000);
	marked_unstable = 0;
	// Both margins are 250 us here: 500 us of skew is accepted, more is not.
	long long md = (long long)w.uncertainty_margin + fake_clock.uncertainty_margin;
	ASSERT_EQ(md, 500000);
	watchdog_cycle(0);
	watchdog_cycle(md);
	EXPECT_FALSE(w.flags & CLOCK_SOURCE_UNSTABLE) << "skew of exactly the margins is accepted";
	watchdog_cycle(md + 1);
	EXPECT_TRUE(w.flags & CLOCK_SOURCE_UNSTABLE) << "one nanosecond more is not";
	EXPECT_FALSE(w.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_EQ(marked_unstable, 1) << "the clocksource heard about it once";
	EXPECT_EQ(clocksource_unregister(&w), 0);
}

TEST(Watchdog, LongIntervalGivesNoVerdict)
{
	boot_time_once();
	static struct clocksource w = watched("late");
	clocksource_register_hz(&w, 1000000000);
	watchdog_cycle(0);
	// The timer ran two seconds late: far off, but no verdict.
	fake_counter += 2 * NSEC_PER_SEC;
	watched_counter += 2 * NSEC_PER_SEC + 5000000;
	watchdog_cycle(0);
	EXPECT_FALSE(w.flags & CLOCK_SOURCE_UNSTABLE) << "a delayed check never marks unstable";
	EXPECT_EQ(clocksource_unregister(&w), 0);
}

} // namespace

#include "../../init/cmdline_args.h"

namespace {

using namespace timetest;

void boot_option(const char *text)
{
	static char buf[128];
	size_t n = 0;
	while (text[n] && n + 1 < sizeof(buf)) {
		buf[n] = text[n];
		n++;
	}
	buf[n] = 0;
	parse_kernel_args(buf);
}

TEST(Registry, ClocksourceOptionChoosesByNameAndFallsBack)
{
	boot_time_once();
	static struct clocksource low = make_cs("low", 50, CLOCK_SOURCE_IS_CONTINUOUS);
	clocksource_register_hz(&low, 1000000000);
	ASSERT_EQ(curr_clocksource, &fake_clock);

	boot_option("clocksource=low");
	clocksource_change_rating(&low, 51);	// any selection pass sees the option
	EXPECT_EQ(curr_clocksource, &low) << "the named clocksource wins over a better one";

	boot_option("clocksource=nosuch");
	clocksource_change_rating(&low, 50);
	EXPECT_EQ(curr_clocksource, &fake_clock) << "an unknown name leaves the best one";

	boot_option("clocksource=low");
	boot_option("clock=pmtmr");	// the old form, renamed
	clocksource_change_rating(&low, 51);
	EXPECT_EQ(curr_clocksource, &fake_clock) << "clock=pmtmr asks for acpi_pm, which is not here";

	EXPECT_EQ(clocksource_unregister(&low), 0);
}

} // namespace
