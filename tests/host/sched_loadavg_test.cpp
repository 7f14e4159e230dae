// The load average: one decay step rounds up while rising so a constant
// count is reached exactly; n steps at once use the factor's n-th power;
// the global update collects the changes tickless CPUs parked, counts a
// negative total as no tasks, catches up on missed windows and leaves the
// next window in the future; a change parked once a window's folding has
// begun waits for the next update.
#include <gtest/gtest.h>

#include "kavro_host.h"
#include <kavro/jiffies.h>
#include <kavro/atomic.h>

#include "../../kernel/sched/loadavg.h"

extern "C" {
extern atomic_long_t calc_load_tasks;
void hosted_hold_jiffies(bool hold);
void hosted_rq_set_counts(unsigned int nr_running, long nr_uninterruptible);
void hosted_rq_reset_load(void);
long hosted_rq_calc_load_active(void);
unsigned long hosted_rq_calc_load_update(void);
struct rq *hosted_this_rq(void);
}

namespace {

constexpr unsigned long LOAD_FREQ_J = 5 * HZ + 1;

TEST(SchedLoadavg, ConstantCountIsReachedExactlyFromBelow)
{
	for (unsigned long k : {1ul, 3ul, 64ul}) {
		unsigned long load = 0;

		for (int i = 0; i < 2000 && load != k * FIXED_1; i++) {
			unsigned long next = calc_load(load, EXP_1, k * FIXED_1);
			ASSERT_GE(next, load) << k << " tasks: the average fell while rising";
			ASSERT_LE(next, k * FIXED_1) << k << " tasks: overshot";
			load = next;
		}
		EXPECT_EQ(load, k * FIXED_1) << k << " tasks";
	}
	// Falling: truncation, so the last fraction above zero decays away.
	EXPECT_EQ(calc_load(FIXED_1, EXP_1, 0), (unsigned long)EXP_1);
	EXPECT_EQ(calc_load(1, EXP_1, 0), 0ul);
}

TEST(SchedLoadavg, SeveralStepsAtOnceUseThePowerOfTheFactor)
{
	struct {
		unsigned long exp;
		unsigned int n;
		unsigned long want_factor;
	} cases[] = {
		{EXP_1, 0, FIXED_1},
		{EXP_1, 1, EXP_1},
		// (1884 * 1884 + 1024) >> 11
		{EXP_1, 2, 1733},
		{EXP_15, 2, 2026},
	};
	for (const auto &c : cases) {
		// Decaying 2048 towards 0 leaves exactly the factor.
		EXPECT_EQ(calc_load_n(FIXED_1, c.exp, 0, c.n), c.want_factor) << "exp " << c.exp << " n " << c.n;
	}
	// Ten steps at once land close to ten single steps (each single step
	// truncates, the power rounds: a few units apart out of 17,000).
	unsigned long one = 10 * FIXED_1, many = calc_load_n(10 * FIXED_1, EXP_5, 0, 10);
	for (int i = 0; i < 10; i++)
		one = calc_load(one, EXP_5, 0);
	EXPECT_NEAR((double)many, (double)one, 40.0);
}

struct GlobalUpdate : ::testing::Test {
	void SetUp() override
	{
		hosted_hold_jiffies(true);
		jiffies = 1000000;
		calc_load_update = jiffies;
		avenrun[0] = avenrun[1] = avenrun[2] = 0;
		hosted_rq_reset_load();
		// Drain both parking slots and start from an empty count.
		for (int i = 0; i < 2; i++) {
			jiffies = calc_load_update + 10;
			calc_global_load();
		}
		atomic_long_set(&calc_load_tasks, 0);
		avenrun[0] = avenrun[1] = avenrun[2] = 0;
		jiffies = calc_load_update - 100;
	}
	void TearDown() override { hosted_hold_jiffies(false); }
};

TEST_F(GlobalUpdate, WaitsForTheFoldingGraceThenStepsOnce)
{
	unsigned long window = calc_load_update;

	atomic_long_set(&calc_load_tasks, 2);
	jiffies = window + 9;
	calc_global_load();
	EXPECT_EQ(avenrun[0], 0ul) << "updated inside the grace";
	EXPECT_EQ(calc_load_update, window);

	jiffies = window + 10;
	calc_global_load();
	EXPECT_EQ(avenrun[0], calc_load(0, EXP_1, 2 * FIXED_1));
	EXPECT_EQ(avenrun[1], calc_load(0, EXP_5, 2 * FIXED_1));
	EXPECT_EQ(avenrun[2], calc_load(0, EXP_15, 2 * FIXED_1));
	EXPECT_EQ(calc_load_update, window + LOAD_FREQ_J);

	unsigned long loads[3];
	get_avenrun(loads, FIXED_1 / 200, 0);
	EXPECT_EQ(loads[0], avenrun[0] + 10);
}

TEST_F(GlobalUpdate, NegativeCountIsNoTasks)
{
	avenrun[0] = FIXED_1;
	atomic_long_set(&calc_load_tasks, -3);
	jiffies = calc_load_update + 10;
	calc_global_load();
	EXPECT_EQ(avenrun[0], (unsigned long)EXP_1);
}

TEST_F(GlobalUpdate, MissedWindowsAreCaughtUpAndTheNextLiesAhead)
{
	unsigned long window = calc_load_update;

	atomic_long_set(&calc_load_tasks, 4);
	jiffies = window + 10 + 10 * LOAD_FREQ_J;
	calc_global_load();
	// One normal step, then nine at once.
	unsigned long want = calc_load_n(calc_load(0, EXP_1, 4 * FIXED_1), EXP_1, 4 * FIXED_1, 10);
	EXPECT_EQ(avenrun[0], want);
	EXPECT_EQ(calc_load_update, window + 11 * LOAD_FREQ_J);
	EXPECT_TRUE(time_before(jiffies, calc_load_update + 10)) << "the next window is not ahead";
}

TEST_F(GlobalUpdate, ParkedChangesAreCollectedByTheRightUpdate)
{
	unsigned long window = calc_load_update;

	// Before the window opens: parked in the slot the next update reads.
	hosted_rq_set_counts(3, 0);
	calc_load_nohz_start();
	EXPECT_EQ(hosted_rq_calc_load_active(), 3);
	jiffies = window + 10;
	calc_global_load();
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 3);

	// Inside the next window's grace: this update may have read already,
	// so the change goes to the following one.
	window = calc_load_update;
	jiffies = window + 2;
	hosted_rq_set_counts(3, 2);
	calc_load_nohz_remote(hosted_this_rq());
	jiffies = window + 10;
	calc_global_load();
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 3) << "collected in the window it missed";
	jiffies = calc_load_update + 10;
	calc_global_load();
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 5);

	// Nothing changed: nothing parked.
	calc_load_nohz_start();
	jiffies = calc_load_update + 10;
	calc_global_load();
	EXPECT_EQ(atomic_long_read(&calc_load_tasks), 5);
}

TEST_F(GlobalUpdate, RestartedTickSkipsAWindowItsParkedChangeCovered)
{
	jiffies = calc_load_update + 3;
	calc_load_nohz_stop();
	EXPECT_EQ(hosted_rq_calc_load_update(), calc_load_update + LOAD_FREQ_J);

	jiffies = calc_load_update - 3;
	calc_load_nohz_stop();
	EXPECT_EQ(hosted_rq_calc_load_update(), calc_load_update);

	// Past the grace the window was not counted for it: fold at the next tick.
	jiffies = calc_load_update + 10;
	calc_load_nohz_stop();
	EXPECT_EQ(hosted_rq_calc_load_update(), calc_load_update);
}

} // namespace
