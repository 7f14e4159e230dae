// The time-of-day system-call bodies and the user copies of the time
// forms: range checks, the first time-zone setting, faults in user memory.
#include <gtest/gtest.h>

#include "time_test_support.h"
#include <kavro/time.h>
#include <kavro/timex.h>
#include <kavro/uaccess.h>

extern "C" {
struct old_timex32;
long __do_sys_time(UserPtr<s64> tloc);
long __do_sys_gettimeofday(UserPtr<struct __kernel_old_timeval> tv, UserPtr<struct timezone> tz);
long __do_sys_settimeofday(UserPtr<const struct __kernel_old_timeval> tv,
			   UserPtr<const struct timezone> tz);
long __do_sys_adjtimex(UserPtr<struct __kernel_timex> txc_p);
int get_timespec64(struct timespec64 *ts, UserPtr<const struct __kernel_timespec> uts);
int put_timespec64(const struct timespec64 *ts, UserPtr<struct __kernel_timespec> uts);
int get_itimerspec64(struct itimerspec64 *it, UserPtr<const struct __kernel_itimerspec> uit);
int get_old_timex32(struct __kernel_timex *txc, UserPtr<const struct old_timex32> utp);
int put_old_timex32(UserPtr<struct old_timex32> utp, const struct __kernel_timex *txc);
void hosted_user_fault_range(const void *start, size_t len);
}

namespace {

using namespace timetest;

template <typename T> UserPtr<T> U(T *p)
{
	return UserPtr<T>::from_addr(reinterpret_cast<unsigned long>(p));
}

struct TimeSyscalls : ::testing::Test {
	void SetUp() override { boot_time_once(); }
	void TearDown() override { hosted_user_fault_range(nullptr, 0); }
};

TEST_F(TimeSyscalls, TimeAndGettimeofday)
{
	struct timespec64 set = {1797487200, 250000000};
	ASSERT_EQ(do_settimeofday64(&set), 0);

	EXPECT_EQ(__do_sys_time(UserPtr<s64>{}), 1797487200) << "time(NULL) only returns";
	s64 t = 0;
	EXPECT_EQ(__do_sys_time(U(&t)), 1797487200);
	EXPECT_EQ(t, 1797487200);

	struct __kernel_old_timeval tv = {};
	EXPECT_EQ(__do_sys_gettimeofday(U(&tv), UserPtr<struct timezone>{}), 0);
	EXPECT_EQ(tv.tv_sec, 1797487200);
	EXPECT_EQ(tv.tv_usec, 250000);

	struct timezone tz = {-1, -1};
	EXPECT_EQ(__do_sys_gettimeofday(UserPtr<struct __kernel_old_timeval>{}, U(&tz)), 0)
		<< "only the zone asked for";
	EXPECT_EQ(tz.tz_minuteswest, sys_tz.tz_minuteswest);

	hosted_user_fault_range(&t, sizeof(t));
	EXPECT_EQ(__do_sys_time(U(&t)), -EFAULT) << "an unwritable result slot";
}

TEST_F(TimeSyscalls, SettimeofdayChecksAndTheFirstZone)
{
	struct {
		const char *what;
		long long sec, usec;
		long result;
	} cases[] = {
		{"negative microseconds", 1797487200, -1, -EINVAL},
		{"a full second of microseconds passes the first check, not the second",
		 1797487200, 1000000, -EINVAL},
		{"a valid time", 1797487200, 999999, 0},
	};
	for (const auto &c : cases) {
		struct __kernel_old_timeval tv = {c.sec, c.usec};
		EXPECT_EQ(__do_sys_settimeofday(U<const struct __kernel_old_timeval>(&tv),
						UserPtr<const struct timezone>{}),
			  c.result)
			<< c.what;
	}

	// The first zone set without a time: the persistent clock kept local
	// time, so the clock moves by the zone once.
	time64_t before = ktime_get_real_seconds();
	struct timezone tz = {60, 0};
	EXPECT_EQ(__do_sys_settimeofday(UserPtr<const struct __kernel_old_timeval>{},
					U<const struct timezone>(&tz)),
		  0);
	EXPECT_EQ(ktime_get_real_seconds(), before + 3600) << "the first zone warps the clock";
	EXPECT_EQ(sys_tz.tz_minuteswest, 60);
	EXPECT_EQ(__do_sys_settimeofday(UserPtr<const struct __kernel_old_timeval>{},
					U<const struct timezone>(&tz)),
		  0);
	EXPECT_EQ(ktime_get_real_seconds(), before + 3600) << "a second zone setting does not";

	struct timezone bad = {901, 0};
	EXPECT_EQ(__do_sys_settimeofday(UserPtr<const struct __kernel_old_timeval>{},
					U<const struct timezone>(&bad)),
		  -EINVAL);
	EXPECT_EQ(sys_tz.tz_minuteswest, 60) << "a rejected zone is not stored";
}

TEST_F(TimeSyscalls, UserCopiesOfTimeForms)
{
	struct __kernel_timespec uts = {12, 345};
	struct timespec64 ts;
	ASSERT_EQ(get_timespec64(&ts, U<const struct __kernel_timespec>(&uts)), 0);
	EXPECT_EQ(ts.tv_sec, 12);
	EXPECT_EQ(ts.tv_nsec, 345);
	ts.tv_sec = 99;
	ASSERT_EQ(put_timespec64(&ts, U(&uts)), 0);
	EXPECT_EQ(uts.tv_sec, 99);

	struct __kernel_itimerspec uit = {{1, 2}, {3, 4}};
	struct itimerspec64 it;
	ASSERT_EQ(get_itimerspec64(&it, U<const struct __kernel_itimerspec>(&uit)), 0);
	EXPECT_EQ(it.it_interval.tv_nsec, 2);
	EXPECT_EQ(it.it_value.tv_sec, 3);
	hosted_user_fault_range(&uit.it_value, sizeof(uit.it_value));
	EXPECT_EQ(get_itimerspec64(&it, U<const struct __kernel_itimerspec>(&uit)), -EFAULT)
		<< "the value half faults";

	// 32-bit timex: widened with sign, the TAI offset never taken in.
	s32 tx32[32] = {};
	tx32[0] = TX_MODE_OFFSET;
	tx32[1] = -5;
	tx32[20] = 37;
	struct __kernel_timex txc;
	ASSERT_EQ(get_old_timex32(&txc, UserPtr<const struct old_timex32>::from_addr(
						 reinterpret_cast<unsigned long>(tx32))),
		  0);
	EXPECT_EQ(txc.modes, (u32)TX_MODE_OFFSET);
	EXPECT_EQ(txc.offset, -5) << "sign-extended";
	EXPECT_EQ(txc.tai, 0) << "the TAI offset is not taken from the caller";
	txc.tai = 36;
	ASSERT_EQ(put_old_timex32(UserPtr<struct old_timex32>::from_addr(
					  reinterpret_cast<unsigned long>(tx32)),
				  &txc),
		  0);
	EXPECT_EQ(tx32[20], 36) << "but it is reported";
}

TEST_F(TimeSyscalls, AdjtimexCopiesTheBlockBack)
{
	struct __kernel_timex txc = {};
	long r = __do_sys_adjtimex(U(&txc));
	EXPECT_GE(r, 0);
	EXPECT_EQ(txc.tolerance, 32768000);
	hosted_user_fault_range(&txc, sizeof(txc));
	EXPECT_EQ(__do_sys_adjtimex(U(&txc)), -EFAULT);
}

} // namespace
