// The imbalance a balancing pass acts on: a group with idle CPUs pulls
// half the difference in tasks from a group with waiting tasks, two busy
// groups are evened out by load per capacity only beyond the domain's
// tolerance, and a balanced pair yields nothing.
#include <gtest/gtest.h>

#include "kavro_host.h"
#include <kavro/jiffies.h>

#include "../../kernel/sched/balance.h"

namespace {

struct Case {
	const char *what;
	struct sg_stats local, busiest;
	unsigned int pct;
	long want;
	int want_type; // -1: not looked at
};

// {load, capacity, nr_tasks, idle_cpus, weight}
const Case cases[] = {
	{"one idle CPU, four tasks on the other", {0, 1024, 0, 1, 1}, {4096, 1024, 4, 0, 1}, 117, 2, migrate_task},
	{"one idle CPU, two tasks on the other", {0, 1024, 0, 1, 1}, {2048, 1024, 2, 0, 1}, 117, 1, migrate_task},
	{"one task each: nothing to do", {1024, 1024, 1, 0, 1}, {1024, 1024, 1, 0, 1}, 117, 0, -1},
	{"idle group, one task per CPU there", {0, 2048, 0, 2, 2}, {2048, 2048, 2, 0, 2}, 117, 1, migrate_task},
	{"idle group, three tasks on two CPUs", {1024, 2048, 1, 1, 2}, {3072, 2048, 3, 0, 2}, 117, 1, migrate_task},
	{"busy groups within the tolerance", {2048, 1024, 2, 0, 1}, {2300, 1024, 3, 0, 1}, 117, 0, -1},
	{"busy groups beyond it: half the load gap", {1024, 1024, 1, 0, 1}, {3072, 1024, 3, 0, 1}, 117, 1024,
	 migrate_load},
	{"empty group", {0, 0, 0, 0, 0}, {4096, 1024, 4, 0, 1}, 117, 0, -1},
};

TEST(SchedBalance, ImbalanceOverGroupStatistics)
{
	for (const Case &c : cases) {
		int type = -1;
		long got = sched_calc_imbalance(&c.local, &c.busiest, c.pct, &type);

		EXPECT_EQ(got, c.want) << c.what;
		if (c.want_type >= 0)
			EXPECT_EQ(type, c.want_type) << c.what;
	}
}

TEST(SchedBalance, AverageLoadIsPerFullCapacity)
{
	struct sg_stats half = {512, 2048, 1, 1, 2}, none = {};

	EXPECT_EQ(sg_avg_load(&half), 256UL);
	EXPECT_EQ(sg_avg_load(&none), 0UL);
}

} // namespace

namespace {

constexpr u64 kMigrationCost = 500000;

// A domain's new-idle cost: raised at once by a dearer pass but capped at
// the migration cost plus 200 ns, decayed by 253/256 once more than a
// second has passed since the last change, untouched otherwise.
TEST(SchedBalance, NewIdleCostRisesCappedAndDecaysOncePerSecond)
{
	const struct {
		const char *what;
		u64 max_cost;
		unsigned long last, now;
		u64 cost;
		u64 want_cost;
		unsigned long want_last;
		bool decayed;
	} cases[] = {
		{"dearer pass raises it", 1000, 100, 150, 3000, 3000, 150, false},
		{"capped at migration cost + 200", 1000, 100, 150, 10000000, kMigrationCost + 200, 150, false},
		{"cheaper pass within a second: unchanged", 3000, 100, 100 + HZ, 10, 3000, 100, false},
		{"past a second: decays", 256000, 100, 101 + HZ, 0, 253000, 101 + HZ, true},
		{"a failed pass at 3/2 the cost grows it", 1000, 100, 101, 1500, 1500, 101, false},
	};
	for (const auto &c : cases) {
		u64 cost = c.max_cost;
		unsigned long last = c.last;
		bool decayed = sched_newidle_cost_update(&cost, &last, c.cost, c.now, kMigrationCost);

		EXPECT_EQ(cost, c.want_cost) << c.what;
		EXPECT_EQ(last, c.want_last) << c.what;
		EXPECT_EQ(decayed, c.decayed) << c.what;
	}
	// Repeated failures grow the cost by half each time up to the cap.
	u64 cost = 1000;
	unsigned long last = 0;
	for (int i = 0; i < 40; i++)
		sched_newidle_cost_update(&cost, &last, cost * 3 / 2, 0, kMigrationCost);
	EXPECT_EQ(cost, kMigrationCost + 200);
}

TEST(SchedBalance, LongestIntervalIsATenthOfASecondPerCpu)
{
	EXPECT_EQ(sched_max_balance_interval(1), (unsigned long)HZ / 10);
	EXPECT_EQ(sched_max_balance_interval(4), (unsigned long)HZ * 4 / 10);
	EXPECT_EQ(sched_max_balance_interval(8), (unsigned long)HZ * 8 / 10);
}

} // namespace
