// The imbalance a balancing pass acts on: a group with idle CPUs pulls
// half the difference in tasks from a group with waiting tasks, two busy
// groups are evened out by load per capacity only beyond the domain's
// tolerance, and a balanced pair yields nothing.
#include <gtest/gtest.h>

#include "kavro_host.h"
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
