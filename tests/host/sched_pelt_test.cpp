// Load tracking against values computed independently in floating point:
// the decay factor, the half-life, the saturated sums and averages, and
// the load average's decay steps.
#include <gtest/gtest.h>

#include <cmath>

#include "kavro_host.h"
#include "../../kernel/sched/pelt.h"
#include "../../kernel/sched/loadavg.h"

namespace {

const double y = std::pow(0.5, 1.0 / 32.0);

constexpr u64 kPeriod = 1024 * 1024; // ns in one period of 1024 units

// Advances a task entity's sums by ns of time, runnable and running or
// neither (as the entity update does: load 1 while queued), and its
// averages as a nice-0 task (scaled-down weight 1024).
int advance(struct sched_avg *sa, u64 *now, u64 ns, int running)
{
	*now += ns;
	int r = ___update_load_sum(*now, sa, running, running, running);
	if (r)
		___update_load_avg(sa, 1024);
	return r;
}

} // namespace

TEST(SchedPelt, decay_table_is_y_to_the_n_in_32_bit_fixed_point)
{
	for (int n = 1; n < LOAD_AVG_PERIOD; n++) {
		double want = std::floor(std::pow(y, n) * 4294967296.0);
		EXPECT_NEAR((double)runnable_avg_yN_inv[n], want, 1.0) << "n = " << n;
	}
	EXPECT_EQ(runnable_avg_yN_inv[0], 0xffffffffu);
	EXPECT_EQ(runnable_avg_yN_inv[16], 3037000499u);
	EXPECT_EQ(runnable_avg_yN_inv[31], 2194507416u);
}

TEST(SchedPelt, decay_halves_every_32_periods)
{
	struct Case {
		u64 n;
	} cases[] = {{0}, {1}, {31}, {32}, {33}, {64}, {100}, {1000}, {2016}};
	for (const Case &c : cases) {
		u64 v = 1ULL << 40;
		double want = (double)v * std::pow(y, (double)c.n);
		double got = (double)decay_load(v, c.n);
		EXPECT_NEAR(got, want, want * 1e-6 + 2) << "n = " << c.n;
	}
	EXPECT_EQ(decay_load(1ULL << 40, 2017), 0u) << "past 63 half-lives everything is gone";
}

// Saturated, the sum equals the divider: just after a period boundary it
// holds only whole periods, 1024 * (y + y^2 + ...), about 46718 (the
// minimum divider), and it reaches the maximum 47742 at the end of a
// period. The fixed-point decay rounds each step down, so the sums stay
// about 0.1 % under the real-valued series. The averages are then the full
// scale.
TEST(SchedPelt, fully_runnable_sum_saturates_at_the_maximum)
{
	struct sched_avg sa {};
	u64 now = 0;
	// 1000 periods of continuous running, one period at a time.
	for (int i = 0; i < 1000; i++)
		advance(&sa, &now, kPeriod, 1);
	const double whole_periods = 1024.0 * y / (1 - y);
	EXPECT_EQ(sa.period_contrib, 0u);
	EXPECT_NEAR((double)sa.load_sum, whole_periods, whole_periods * 0.002);
	EXPECT_NEAR((double)sa.load_sum, (double)get_pelt_divider(&sa), 8.0);
	EXPECT_GE(sa.util_avg, 1020u);
	EXPECT_LE(sa.util_avg, 1024u);
	EXPECT_GE(sa.load_avg, 1020u);
	EXPECT_LE(sa.load_avg, 1024u);

	// 1023 more units: the period is all but complete.
	advance(&sa, &now, 1023 * 1024, 1);
	EXPECT_EQ(sa.period_contrib, 1023u);
	EXPECT_NEAR((double)sa.load_sum, 47742.0, 47742.0 * 0.002);
}

// A task that ran for a long time and then sleeps: its utilization halves
// every 32 periods, as the independent geometric model says.
TEST(SchedPelt, utilization_halves_after_32_idle_periods)
{
	struct sched_avg sa {};
	u64 now = 0;
	for (int i = 0; i < 1000; i++)
		advance(&sa, &now, kPeriod, 1);
	unsigned long before = sa.util_avg;
	for (int i = 0; i < 32; i++)
		advance(&sa, &now, kPeriod, 0);
	EXPECT_NEAR((double)sa.util_avg, before / 2.0, before * 0.02);
}

// Half the time running, in alternating periods: the average settles near
// half of the full scale.
TEST(SchedPelt, duty_cycle_gives_proportional_utilization)
{
	struct sched_avg sa {};
	u64 now = 0;
	for (int i = 0; i < 2000; i++)
		advance(&sa, &now, kPeriod, i & 1);
	EXPECT_NEAR((double)sa.util_avg, 512.0, 40.0);
}

TEST(SchedPelt, short_deltas_accumulate_without_a_boundary_and_long_gaps_empty_the_sums)
{
	struct sched_avg sa {};
	EXPECT_EQ(___update_load_sum(1023, &sa, 1, 1, 1), 0) << "under one unit";
	EXPECT_EQ(sa.last_update_time, 0u);
	EXPECT_EQ(sa.load_sum, 0u);

	// Ten units inside the first period: accumulated, no boundary.
	EXPECT_EQ(___update_load_sum(10 * 1024 + 1000, &sa, 1, 1, 1), 0);
	EXPECT_EQ(sa.last_update_time, 10u * 1024);
	EXPECT_EQ(sa.period_contrib, 10u);
	EXPECT_EQ(sa.load_sum, 10u);
	EXPECT_EQ(sa.runnable_sum, 10u * 1024);
	EXPECT_EQ(sa.util_sum, 10u * 1024);

	u64 now = sa.last_update_time;
	for (int i = 0; i < 300; i++)
		advance(&sa, &now, kPeriod, 1);
	ASSERT_GT(sa.util_avg, 1000u);
	// 2017 idle periods (63 half-lives and one more) leave nothing.
	EXPECT_NE(advance(&sa, &now, 2017 * kPeriod, 0), 0);
	EXPECT_EQ(sa.load_sum, 0u);
	EXPECT_EQ(sa.runnable_sum, 0u);
	EXPECT_EQ(sa.util_sum, 0u);
	EXPECT_EQ(sa.util_avg, 0u);
	EXPECT_EQ(sa.load_avg, 0u);
}

TEST(SchedPelt, clock_going_backwards_restarts_without_accumulating)
{
	struct sched_avg sa {};
	sa.last_update_time = 10 << 20;
	EXPECT_EQ(___update_load_sum(5 << 20, &sa, 1, 1, 1), 0);
	EXPECT_EQ(sa.last_update_time, 5u << 20);
	EXPECT_EQ(sa.util_sum, 0u);
}

TEST(SchedLoadavg, constant_load_converges_from_below)
{
	unsigned long avg = 0;
	const unsigned long k = 3;
	for (int i = 0; i < 2000; i++) {
		unsigned long next = calc_load(avg, EXP_1, k * FIXED_1);
		EXPECT_GE(next, avg) << "a rising average never falls";
		avg = next;
	}
	EXPECT_EQ(avg, k * FIXED_1) << "the round-up reaches the count exactly";
}

TEST(SchedLoadavg, one_minute_step_matches_the_exponential)
{
	// From 0 towards 1.0: one 5-second step moves 1 - e^(-5/60) of the way.
	unsigned long a = calc_load(0, EXP_1, FIXED_1);
	EXPECT_NEAR((double)a / FIXED_1, 1 - std::exp(-5.0 / 60.0), 0.002);
}

// n steps at once raise the factor to the n-th power with a rounding at
// each square and product, n single steps truncate n times: both follow
// the exponential, from either side, and drift apart by a few thousandths
// over many steps. The exact values were worked out separately for the
// fixed-point steps (falling from 5.0 towards 1.0 over five minutes).
TEST(SchedLoadavg, n_steps_at_once_match_n_single_steps)
{
	struct Case {
		unsigned int n;
		unsigned long single, at_once;
	} cases[] = {{1, 10104, 10104}, {2, 9970, 9972}, {9, 9091, 9100}, {10, 8974, 8984}, {60, 5032, 5072}};
	for (const Case &c : cases) {
		unsigned long one = 5 * FIXED_1, many;
		for (unsigned int i = 0; i < c.n; i++)
			one = calc_load(one, EXP_5, FIXED_1);
		many = calc_load_n(5 * FIXED_1, EXP_5, FIXED_1, c.n);
		EXPECT_EQ(one, c.single) << c.n << " steps";
		EXPECT_EQ(many, c.at_once) << c.n << " steps";
		double exact = FIXED_1 + 4.0 * FIXED_1 * std::pow((double)EXP_5 / FIXED_1, c.n);
		EXPECT_NEAR((double)one, exact, 0.015 * FIXED_1) << c.n << " steps";
		EXPECT_NEAR((double)many, exact, 0.015 * FIXED_1) << c.n << " steps";
	}
	EXPECT_EQ(calc_load_n(1234, EXP_15, 0, 0), calc_load(1234, FIXED_1, 0));
}
