// Dynamic queue limits: how the completion side moves the limit, the
// clamps, and stall detection from the queuing history.
#include <csignal>
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/dynamic_queue_limits.h>
#include <kavro/jiffies.h>

namespace {

// The hosted tick advances jiffies in real time; tests set it far apart
// so that a few stray ticks change nothing.
void set_jiffies(unsigned long v)
{
	__atomic_store_n(const_cast<unsigned long *>(&jiffies), v, __ATOMIC_RELAXED);
}

TEST(Dql, init_and_reset)
{
	struct dql d;
	__builtin_memset(&d, 0xa5, sizeof(d));
	set_jiffies(1000000);
	dql_init(&d, 250);
	EXPECT_EQ(d.max_limit, 0x70000000u);
	EXPECT_EQ(d.min_limit, 0u);
	EXPECT_EQ(d.slack_hold_time, 250u);
	EXPECT_EQ(d.stall_thrs, 0);
	EXPECT_EQ(d.limit, 0u);
	EXPECT_EQ(d.num_queued, 0u);
	EXPECT_EQ(d.lowest_slack, UINT_MAX);
	EXPECT_EQ(d.history_head, d.last_reap / BITS_PER_LONG);
	for (unsigned long w : d.history)
		EXPECT_EQ(w, 0UL);
	d.stall_cnt = 3;
	d.stall_max = 9;
	dql_reset(&d);
	EXPECT_EQ(d.stall_cnt, 3UL) << "stall statistics survive a reset";
	EXPECT_EQ(d.stall_max, 9);
}

TEST(Dql, starved_queue_grows_the_limit)
{
	struct dql d = {};
	set_jiffies(2000000);
	dql_init(&d, 1000);
	d.limit = 1000;
	d.adj_limit = 1000;

	// Interval 1: 3000 queued (2000 over the limit), then all complete.
	dql_queued(&d, 1500);
	dql_queued(&d, 1500);
	EXPECT_LT(dql_avail(&d), 0);
	dql_completed(&d, 3000);
	// Over the limit and drained: grows by the bytes completed beyond
	// the previous interval's end (3000 - 0) plus the previous overshoot (0).
	EXPECT_EQ(d.limit, 4000u);
	EXPECT_EQ(d.adj_limit, 4000u + 3000u);
	EXPECT_EQ(d.prev_ovlimit, 0u) << "a changed limit forgets the overshoot";
	EXPECT_EQ(d.prev_num_queued, 3000u);
	EXPECT_EQ(d.prev_last_obj_cnt, 1500u);
	EXPECT_EQ(d.lowest_slack, UINT_MAX);

	// Interval 2: 5000 queued (1000 over), 2000 complete: not drained,
	// previous had no overshoot, so no growth; but the queue is busy.
	dql_queued(&d, 5000);
	dql_completed(&d, 2000);
	EXPECT_EQ(d.limit, 4000u);
	EXPECT_EQ(d.prev_ovlimit, 1000u);
	// Interval 3: the rest completes; previous overshoot and all of the
	// previous interval done: grows by the bytes beyond the previous
	// queue end (none) plus the previous overshoot, 1000.
	dql_completed(&d, 3000);
	EXPECT_EQ(d.limit, 5000u);
}

TEST(Dql, busy_queue_lowers_the_limit_after_the_hold_time)
{
	struct dql d = {};
	unsigned long now = 3000000;
	set_jiffies(now);
	dql_init(&d, 1000);
	d.limit = 10000;
	d.adj_limit = 10000;

	// Keep 6000 outstanding; each completion of 1000 leaves it busy.
	dql_queued(&d, 6000);
	dql_completed(&d, 1000); // first interval: nothing before it
	for (int i = 0; i < 5; i++) {
		dql_queued(&d, 1000);
		dql_completed(&d, 1000);
		EXPECT_EQ(d.limit, 10000u) << "not before the hold time, step " << i;
	}
	// slack = limit - 2 * completed = 10000 - 2000 = 8000.
	EXPECT_EQ(d.lowest_slack, 8000u);
	set_jiffies(now + 5000);
	dql_queued(&d, 1000);
	dql_completed(&d, 1000);
	EXPECT_EQ(d.limit, 2000u) << "lowered by the smallest slack seen";
	EXPECT_EQ(d.lowest_slack, UINT_MAX);
}

TEST(Dql, limits_are_clamped)
{
	struct dql d = {};
	set_jiffies(4000000);
	dql_init(&d, 1000);
	d.max_limit = 2500;
	d.limit = 1000;
	dql_queued(&d, 4000);
	dql_completed(&d, 4000);
	EXPECT_EQ(d.limit, 2500u) << "growth clamped to max_limit";
	EXPECT_EQ(d.prev_ovlimit, 0u);

	struct dql e = {};
	dql_init(&e, 1000);
	e.min_limit = 3000;
	e.limit = 3000;
	dql_queued(&e, 100);
	dql_completed(&e, 100);
	EXPECT_EQ(e.limit, 3000u) << "never below min_limit";
}

TEST(Dql, completing_more_than_outstanding_is_fatal)
{
	EXPECT_DEATH(
		{
			struct dql d = {};
			dql_init(&d, 1000);
			dql_queued(&d, 100);
			dql_completed(&d, 101);
		},
		"");
}

TEST(Dql, stall_detection)
{
	struct dql d = {};
	unsigned long base = 64 * 100000; // start of a history word
	set_jiffies(base);
	dql_init(&d, 1000);
	d.limit = 100000;
	d.stall_thrs = 20;

	// Queued at base + 2, then no completion until base + 40.
	set_jiffies(base + 2);
	dql_queued(&d, 100);
	EXPECT_NE(d.history[(base / 64) % DQL_HIST_LEN] & (1UL << 2), 0UL);
	set_jiffies(base + 40);
	dql_completed(&d, 100);
	EXPECT_EQ(d.stall_cnt, 1UL);
	EXPECT_GE(d.stall_max, 38);
	EXPECT_EQ(d.last_reap, base + 40);

	// Completions closer together than the threshold see no stall.
	set_jiffies(base + 45);
	dql_queued(&d, 100);
	set_jiffies(base + 50);
	dql_completed(&d, 100);
	EXPECT_EQ(d.stall_cnt, 1UL);

	// Switched off: the history is not examined.
	d.stall_thrs = 0;
	set_jiffies(base + 60);
	dql_queued(&d, 100);
	set_jiffies(base + 200);
	dql_completed(&d, 100);
	EXPECT_EQ(d.stall_cnt, 1UL);
	EXPECT_EQ(d.last_reap, base + 50) << "untouched while stall detection is off";
}

} // namespace
