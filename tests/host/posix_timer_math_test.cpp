// The arithmetic of the timer code: how far a periodic CPU timer is moved
// past now and how many intervals that counts, how alarm() rounds the time
// left, and the overrun value user space is given.
#include <gtest/gtest.h>

#include "kavro_host.h"
#include <kavro/posix-timers.h>

namespace {

using namespace posix_timer_math;

TEST(PosixTimerMath, BumpMovesPastNowAndCountsTheSkippedIntervals)
{
	struct Case {
		u64 expires, incr, now;
		u64 want_expires;
		s64 want_overrun;
	} cases[] = {
		// One-shot timers and expiries still ahead stay put.
		{100, 0, 500, 100, 0},
		{100, 10, 99, 100, 0},
		// Exactly due: one interval on.
		{100, 10, 100, 110, 1},
		// Inside the first interval after the expiry.
		{100, 10, 105, 110, 1},
		// On an interval boundary the next one is taken: the result lies after now.
		{100, 10, 120, 130, 3},
		{100, 10, 129, 130, 3},
		// A long gap is counted whole, in logarithmic steps.
		{1000, 7, 1000 + 7 * 1000000 + 3, 1000 + 7 * 1000001, 1000001},
		{5, 1, 5 + (1ULL << 40), 5 + (1ULL << 40) + 1, (s64)(1ULL << 40) + 1},
		// Intervals near the top of the range do not overflow the doubling.
		{1, 1ULL << 62, (1ULL << 62) + 5, (1ULL << 63) + 1, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.expires << " + n*" << c.incr << " past " << c.now);
		s64 overrun = 0;
		u64 got = bump_expiry(c.expires, c.incr, c.now, &overrun);
		EXPECT_EQ(got, c.want_expires);
		EXPECT_EQ(overrun, c.want_overrun);
		if (c.incr)
			EXPECT_GT(got, c.now < c.expires ? c.expires - 1 : c.now);
	}
}

TEST(PosixTimerMath, BumpAddsToTheOverrunItIsGiven)
{
	// A timer's count starts at -1 after arming: one skipped interval reads 0.
	s64 overrun = -1;
	EXPECT_EQ(bump_expiry(10, 10, 10, &overrun), 20u);
	EXPECT_EQ(overrun, 0);
	EXPECT_EQ(bump_expiry(20, 10, 55, &overrun), 60u);
	EXPECT_EQ(overrun, 4);
}

TEST(PosixTimerMath, AlarmNeverReportsAPendingAlarmAsZero)
{
	struct {
		s64 sec;
		long nsec;
		unsigned int want;
	} cases[] = {
		{0, 0, 0},		 // nothing pending
		{0, 1, 1},		 // a pending alarm in under a second
		{0, 300000000, 1},
		{7, 599999999, 8},	 // 7.6 s left after alarm(10) 2.4 s ago
		{7, 499999999, 7},
		{7, 500000000, 8},
		{9, 999999999, 10},
		{4, 0, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.sec << "." << c.nsec);
		EXPECT_EQ(alarm_seconds_left(c.sec, c.nsec), c.want);
	}
}

TEST(PosixTimerMath, OverrunsAreClampedToAnInt)
{
	EXPECT_EQ(clamp_overrun(0), 0);
	EXPECT_EQ(clamp_overrun(9), 9);
	EXPECT_EQ(clamp_overrun(0x7fffffffLL), 0x7fffffff);
	EXPECT_EQ(clamp_overrun(0x80000000LL), 0x7fffffff);
	EXPECT_EQ(clamp_overrun(1LL << 40), 0x7fffffff);
}

} // namespace
