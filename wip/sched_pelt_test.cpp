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

// Advances a bare sum by `us` microseconds of (load, running) time.
int advance(struct sched_avg *sa, u64 *now, u64 ns, unsigned long load, int running)
{
	*now += ns;
	int r = ___update_load_sum(*now, sa, load, load, running);
	if (r)
		___update_load_avg(sa, load ? load : 1);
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

TEST(SchedPelt, fully_runnable_sum_saturates_at_the_maximum)
{
	struct sched_avg sa {};
	u64 now = 0;
	// 1000 periods of continuous running, one millisecond at a time.
	for (int i = 0; i < 1000; i++)
		advance(&sa, &now, 1024 * 1024, 1, 1);
	EXPECT_NEAR((double)sa.load_sum, 47742.0, 47742.0 * 0.003);
	EXPECT_GE(sa.util_avg, 1000u);
	EXPECT_LE(sa.util_avg, 1024u);
	EXPECT_GE(sa.load_avg, 1000u);
}

// A task that ran for a long time and then sleeps: its utilization halves
// every 32 periods, as the independent geometric model says.
TEST(SchedPelt, utilization_halves_after_32_idle_periods)
{
	struct sched_avg sa {};
	u64 now = 0;
	for (int i = 0; i < 1000; i++)
		advance(&sa, &now, 1024 * 1024, 1, 1);
	unsigned long before = sa.util_avg;
	for (int i = 0; i < 32; i++)
		advance(&sa, &now, 1024 * 1024, 0, 0);
	EXPECT_NEAR((double)sa.util_avg, before / 2.0, before * 0.02);
}

// Half the time running, in alternating periods: the average settles near
// half of the full scale.
TEST(SchedPelt, duty_cycle_gives_proportional_utilization)
{
	struct sched_avg sa {};
	u64 now = 0;
	for (int i = 0; i < 2000; i++)
		advance(&sa, &now, 1024 * 1024, i & 1, i & 1);
	EXPECT_NEAR((double)sa.util_avg, 512.0, 40.0);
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

TEST(SchedLoadavg, n_steps_at_once_match_n_single_steps)
{
	for (unsigned int n : {1u, 2u, 9u, 10u, 60u}) {
		unsigned long one = 5 * FIXED_1, many;
		for (unsigned int i = 0; i < n; i++)
			one = calc_load(one, EXP_5, FIXED_1);
		many = calc_load_n(5 * FIXED_1, EXP_5, FIXED_1, n);
		EXPECT_NEAR((double)many, (double)one, 0.01 * FIXED_1) << n << " steps";
	}
	EXPECT_EQ(calc_load_n(1234, EXP_15, 0, 0), calc_load(1234, FIXED_1, 0));
}
