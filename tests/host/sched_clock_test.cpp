// The unstable scheduler clock's per-CPU filter: the anchor plus the raw
// time since the stamp, never below the last value handed out or the
// anchor, never more than one tick past the anchor unless the last value
// already was; comparisons survive wrapping.
#include <gtest/gtest.h>

#include "kavro_host.h"
#include "../../kernel/sched/clock_filter.h"

namespace {

constexpr u64 TICK = 4000000;

struct Case {
	const char *what;
	u64 now, tick_raw, gtod, old;
	u64 want;
};

const Case cases[] = {
	{"raw time since the stamp is added to the anchor", 1000500, 1000000, 50000000, 49000000, 50000500},
	{"a raw counter behind its stamp gives the anchor", 999000, 1000000, 50000000, 49000000, 50000000},
	{"a raw counter behind its stamp gives the last value when that is later", 999000, 1000000, 50000000,
	 50002000, 50002000},
	{"a reading below the last value returns the last value", 1000100, 1000000, 50000000, 50003000, 50003000},
	{"idle past a tick: held at anchor plus one tick", 1000000 + 3 * TICK, 1000000, 50000000, 50000000,
	 50000000 + TICK},
	{"last value already past anchor plus a tick: held there", 1000000 + 3 * TICK, 1000000, 50000000,
	 50000000 + TICK + 777, 50000000 + TICK + 777},
	{"exactly one tick after the stamp", 1000000 + TICK, 1000000, 50000000, 0, 50000000 + TICK},
	{"anchor across the wrap of the 64-bit range", 200, 100, ~0ULL - 50, ~0ULL - 60, 49},
	{"last value across the wrap is later than an anchor before it", 100, 100, ~0ULL - 50, 10, 10},
};

TEST(SchedClock, FilteredReadingsOverStampsAndLastValues)
{
	for (const Case &c : cases)
		EXPECT_EQ(sched_clock_filter(c.now, c.tick_raw, c.gtod, c.old, TICK), c.want) << c.what;
}

TEST(SchedClock, WrapSafeMinimumAndMaximum)
{
	EXPECT_EQ(sched_clock_wrap_max(5, 3), 5u);
	EXPECT_EQ(sched_clock_wrap_max(3, 5), 5u);
	EXPECT_EQ(sched_clock_wrap_min(3, 5), 3u);
	// ~0 is "just before" 1 once the counter wraps.
	EXPECT_EQ(sched_clock_wrap_max(~0ULL, 1), 1u);
	EXPECT_EQ(sched_clock_wrap_min(~0ULL, 1), ~0ULL);
	EXPECT_EQ(sched_clock_wrap_max(7, 7), 7u);
}

// Successive readings of one CPU, fed back as its last value, never go
// back, whatever the raw counter does between two stamps.
TEST(SchedClock, SuccessiveReadingsNeverGoBack)
{
	const u64 raws[] = {1000, 5000, 3000, 2000000, 1500000, 9000000, 20000000, 20000001, 4000};
	u64 last = 0;

	for (u64 raw : raws) {
		u64 v = sched_clock_filter(raw, 1000, 7000000, last, TICK);
		EXPECT_GE(v, last) << "raw " << raw;
		EXPECT_LE(v, 7000000 + TICK) << "raw " << raw;
		last = v;
	}
}

} // namespace
