// Deadline bandwidth: reservations as 20-bit fractions, the global limit's
// per-CPU bandwidth and reclaim ratio, and admission against a root
// domain's capacity, at its boundary.
#include <gtest/gtest.h>

#include "kavro_host.h"
#include "../../kernel/sched/sched.h"

namespace {

constexpr u64 kMs = 1000000; // ns

} // namespace

TEST(SchedDlBw, to_ratio_is_runtime_over_period_in_20_bit_fractions)
{
	struct Case {
		u64 period, runtime;
		unsigned long want;
	} cases[] = {
		{1000 * kMs, 950 * kMs, 996147},  // 0.95, rounded down
		{100, 50, 524288},                // one half
		{3, 1, 349525},                   // a third, rounded down
		{10 * kMs, 10 * kMs, 1UL << 20},  // all of it
		{0, 5, 0},                        // no period: nothing
		{10 * kMs, RUNTIME_INF, 1UL << 20},
		{950 * kMs, 1000 * kMs, 1103764}, // the inverse, above one
	};
	for (const Case &c : cases)
		EXPECT_EQ(to_ratio(c.period, c.runtime), c.want) << c.runtime << " / " << c.period;
}

TEST(SchedDlBw, global_limit_gives_per_cpu_bandwidth_and_reclaim_ratio)
{
	EXPECT_EQ(dl_limit_bw(1000 * kMs, 950 * kMs), 996147u);
	EXPECT_EQ(dl_limit_ratio(1000 * kMs, 950 * kMs), 269u) << "1 / 0.95 with 8 fraction bits";
	EXPECT_EQ(dl_limit_bw(1000 * kMs, RUNTIME_INF), RUNTIME_INF) << "unlimited turns admission off";
	EXPECT_EQ(dl_limit_ratio(1000 * kMs, RUNTIME_INF), 256u);
	EXPECT_EQ(dl_limit_bw(500 * kMs, 500 * kMs), (u64)BW_UNIT);
	EXPECT_EQ(dl_limit_ratio(500 * kMs, 500 * kMs), 256u);
}

// Four full CPUs under the default limit carry (996147 * 4096) >> 10 =
// 3984588. With four servers of 52428 admitted, seven tasks of one half
// fit (3879728) and the eighth does not (4404016).
TEST(SchedDlBw, admission_fills_the_domain_up_to_its_capacity)
{
	struct dl_bw b {};
	b.bw = dl_limit_bw(1000 * kMs, 950 * kMs);
	b.total_bw = 4 * 52428;
	const unsigned long cap = 4 * 1024;
	int admitted = 0;
	while (!__dl_overflow(&b, cap, 0, 524288)) {
		b.total_bw += 524288;
		admitted++;
		ASSERT_LT(admitted, 100);
	}
	EXPECT_EQ(admitted, 7);
	EXPECT_EQ(b.total_bw, 3879728u);

	// Replacing one half by slightly more: up to the last unit of room.
	EXPECT_FALSE(__dl_overflow(&b, cap, 524288, 524288 + 104860)) << "3984588 exactly fits";
	EXPECT_TRUE(__dl_overflow(&b, cap, 524288, 524288 + 104861)) << "one unit over";
	EXPECT_FALSE(__dl_overflow(&b, cap, 524288, 0)) << "giving up a reservation always fits";

	// Fewer CPUs active: the same total no longer fits.
	EXPECT_TRUE(__dl_overflow(&b, 3 * 1024, 0, 0));

	// An unlimited runtime admits anything.
	b.bw = RUNTIME_INF;
	EXPECT_FALSE(__dl_overflow(&b, cap, 0, 100ULL << 20));
}
