// The clock system calls through their entry wrappers: which ids name a
// clock, what each clock reads against the timekeeper, resolutions, and
// which clocks may be set or adjusted.
#include <gtest/gtest.h>

#include "time_test_support.h"
#include <asm/ptrace.h>
#include <kavro/posix-timers.h>
#include <kavro/time.h>
#include <kavro/timex.h>

extern "C" {
long __x64_sys_clock_gettime(const struct pt_regs *regs);
long __x64_sys_clock_settime(const struct pt_regs *regs);
long __x64_sys_clock_getres(const struct pt_regs *regs);
long __x64_sys_clock_adjtime(const struct pt_regs *regs);
void hosted_user_fault_range(const void *start, size_t len);
}

namespace {

using namespace timetest;

long call(long (*sys)(const struct pt_regs *), long id, const void *arg)
{
	struct pt_regs regs = {};
	regs.di = (unsigned long)id;
	regs.si = (unsigned long)arg;
	return sys(&regs);
}

struct ClockCalls : ::testing::Test {
	void SetUp() override { boot_time_once(); }
	void TearDown() override { hosted_user_fault_range(nullptr, 0); }
};

TEST_F(ClockCalls, IdsWithoutAClockAreInvalidForEveryCall)
{
	struct __kernel_timespec ts = {};
	struct __kernel_timex tx = {};
	for (long id : {10L, 12L, 15L, 16L, 1000L, 0x7fffffffL}) {
		SCOPED_TRACE(id);
		EXPECT_EQ(call(__x64_sys_clock_gettime, id, &ts), -EINVAL);
		EXPECT_EQ(call(__x64_sys_clock_settime, id, &ts), -EINVAL);
		EXPECT_EQ(call(__x64_sys_clock_getres, id, &ts), -EINVAL);
		EXPECT_EQ(call(__x64_sys_clock_adjtime, id, &tx), -EINVAL);
	}
	// A negative id is a CPU-time clock: one naming no thread or process
	// reads nothing, and no CPU clock is adjusted.
	EXPECT_EQ(call(__x64_sys_clock_gettime, -1L, &ts), -EINVAL);
	EXPECT_EQ(call(__x64_sys_clock_settime, -1L, &ts), -EINVAL);
	EXPECT_EQ(call(__x64_sys_clock_getres, -1L, &ts), -EINVAL);
	EXPECT_EQ(call(__x64_sys_clock_adjtime, -1L, &tx), -EOPNOTSUPP);
}

TEST_F(ClockCalls, ClocksReadTheTimekeeper)
{
	struct timespec64 set = {1797487200, 250000000};
	ASSERT_EQ(do_settimeofday64(&set), 0);
	struct timespec64 want;
	struct __kernel_timespec ts;
	struct {
		long id;
		void (*read)(struct timespec64 *);
	} cases[] = {
		{CLOCK_REALTIME, ktime_get_real_ts64},
		{CLOCK_MONOTONIC, ktime_get_ts64},
		{CLOCK_MONOTONIC_RAW, ktime_get_raw_ts64},
		{CLOCK_REALTIME_COARSE, ktime_get_coarse_real_ts64},
		{CLOCK_MONOTONIC_COARSE, ktime_get_coarse_ts64},
		{CLOCK_BOOTTIME, [](struct timespec64 *t) { *t = ktime_to_timespec64(ktime_get_boottime()); }},
		{CLOCK_TAI, [](struct timespec64 *t) { *t = ktime_to_timespec64(ktime_get_clocktai()); }},
	};
	// The fake counter stands still: every read gives the same instant.
	for (auto &c : cases) {
		SCOPED_TRACE(c.id);
		c.read(&want);
		ASSERT_EQ(call(__x64_sys_clock_gettime, c.id, &ts), 0);
		EXPECT_EQ(ts.tv_sec, want.tv_sec);
		EXPECT_EQ(ts.tv_nsec, want.tv_nsec);
	}
	ASSERT_EQ(call(__x64_sys_clock_gettime, CLOCK_REALTIME, &ts), 0);
	EXPECT_EQ(ts.tv_sec, 1797487200);

	hosted_user_fault_range(&ts, sizeof(ts));
	EXPECT_EQ(call(__x64_sys_clock_gettime, CLOCK_MONOTONIC, &ts), -EFAULT);
}

TEST_F(ClockCalls, Resolutions)
{
	struct __kernel_timespec ts;
	for (long id : {CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE}) {
		ASSERT_EQ(call(__x64_sys_clock_getres, id, &ts), 0);
		EXPECT_EQ(ts.tv_sec, 0);
		EXPECT_EQ(ts.tv_nsec, 4000000) << "one tick";
	}
	for (long id : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME, CLOCK_TAI}) {
		ASSERT_EQ(call(__x64_sys_clock_getres, id, &ts), 0);
		EXPECT_EQ(ts.tv_nsec, (long)hrtimer_resolution);
	}
	EXPECT_EQ(call(__x64_sys_clock_getres, CLOCK_MONOTONIC, nullptr), 0) << "no result asked for";
}

TEST_F(ClockCalls, OnlyTheWallClockIsSetOrAdjusted)
{
	struct __kernel_timespec ts = {1800000000, 0};
	EXPECT_EQ(call(__x64_sys_clock_settime, CLOCK_MONOTONIC, &ts), -EINVAL);
	EXPECT_EQ(call(__x64_sys_clock_settime, CLOCK_TAI, &ts), -EINVAL);
	ASSERT_EQ(call(__x64_sys_clock_settime, CLOCK_REALTIME, &ts), 0);
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, 1800000000);
	ts.tv_nsec = 1000000000;
	EXPECT_EQ(call(__x64_sys_clock_settime, CLOCK_REALTIME, &ts), -EINVAL) << "nanoseconds out of range";

	struct __kernel_timex tx = {};
	EXPECT_EQ(call(__x64_sys_clock_adjtime, CLOCK_MONOTONIC, &tx), -EOPNOTSUPP);
	tx = {};
	long state = call(__x64_sys_clock_adjtime, CLOCK_REALTIME, &tx);
	EXPECT_GE(state, 0) << "a read of the clock state";
	hosted_user_fault_range(&tx, sizeof(tx));
	EXPECT_EQ(call(__x64_sys_clock_adjtime, CLOCK_REALTIME, &tx), -EFAULT);
}

} // namespace
