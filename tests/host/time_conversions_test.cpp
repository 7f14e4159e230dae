// Time forms and their conversions: exact rounding and saturation of the
// jiffies and user-tick conversions, timespec normalisation, calendar
// conversions both ways, and the device-counter timecounter.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>

#include "kavro_host.h"
#include <kavro/jiffies.h>
#include <kavro/ktime.h>
#include <kavro/time.h>
#include <kavro/clocksource.h>
#include <kavro/mc146818rtc.h>
#include <kavro/string.h>

namespace {

struct U64Case {
	const char *what;
	unsigned long long (*fn)(unsigned long long);
	unsigned long long in, out;
};

unsigned long long j2ms(unsigned long long j) { return jiffies_to_msecs(j); }
unsigned long long j2us(unsigned long long j) { return jiffies_to_usecs(j); }
unsigned long long j64ms(unsigned long long j) { return jiffies64_to_msecs(j); }
unsigned long long j64ns(unsigned long long j) { return jiffies64_to_nsecs(j); }
unsigned long long ms2j(unsigned long long m) { return __msecs_to_jiffies((unsigned int)m); }
unsigned long long us2j(unsigned long long u) { return __usecs_to_jiffies((unsigned int)u); }
unsigned long long ns2j(unsigned long long n) { return nsecs_to_jiffies(n); }
unsigned long long ns2j64(unsigned long long n) { return nsecs_to_jiffies64(n); }
unsigned long long j2clk(unsigned long long j) { return (unsigned long long)jiffies_to_clock_t(j); }
unsigned long long j64clk(unsigned long long j) { return jiffies_64_to_clock_t(j); }
unsigned long long clk2j(unsigned long long x) { return clock_t_to_jiffies(x); }
unsigned long long ns2clk(unsigned long long n) { return nsec_to_clock_t(n); }

constexpr unsigned long long MAX_JIFFY = 4611686018427387902ull;

const U64Case kJiffyCases[] = {
	{"1 jiffy is 4 ms", j2ms, 1, 4},
	{"jiffies to ms is 32-bit", j2ms, 0x40000000ull, 0},
	{"1 jiffy is 4000 us", j2us, 1, 4000},
	{"64-bit ms keeps the high part", j64ms, 0x40000000ull, 0x100000000ull},
	{"1 jiffy is 4,000,000 ns", j64ns, 3, 12000000},
	{"0 ms is 0 jiffies", ms2j, 0, 0},
	{"1 ms rounds up to a jiffy", ms2j, 1, 1},
	{"4 ms is exactly a jiffy", ms2j, 4, 1},
	{"5 ms rounds up to 2", ms2j, 5, 2},
	{"negative ms saturate", ms2j, 0x80000000ull, MAX_JIFFY},
	{"largest int ms", ms2j, 0x7fffffffull, (0x7fffffffull + 3) / 4},
	{"4001 us rounds up to 2", us2j, 4001, 2},
	{"4000 us is 1", us2j, 4000, 1},
	{"largest convertible us", us2j, 4294959296ull, 1073740ull},
	{"one past it saturates", us2j, 4294959297ull, MAX_JIFFY},
	{"ns to jiffies truncates", ns2j, 7999999, 1},
	{"ns to jiffies64 truncates", ns2j64, 8000000, 2},
	{"jiffies to clock_t truncates", j2clk, 3, 1},
	{"250 jiffies are 100 clock ticks", j64clk, 250, 100},
	{"clock_t to jiffies", clk2j, 100, 250},
	{"clock_t just below the limit does not overflow", clk2j, 7378697629483820599ull,
	 18446744073709551497ull},
	{"clock_t at the limit saturates", clk2j, 7378697629483820600ull, ~0ull},
	{"ns to clock_t", ns2clk, 29999999, 2},
};

TEST(JiffiesConversions, TableOfExactResults)
{
	for (const auto &c : kJiffyCases)
		EXPECT_EQ(c.fn(c.in), c.out) << c.what << " (input " << c.in << ")";
}

TEST(JiffiesConversions, TimespecToJiffiesRoundsUpAndSaturates)
{
	struct {
		const char *what;
		long long sec;
		long nsec;
		unsigned long out;
	} cases[] = {
		{"1 ns is one tick", 0, 1, 1},
		{"exactly 1 s is 250", 1, 0, 250},
		{"1 s + 1 ns rounds up", 1, 1, 251},
		{"4 ms is one tick", 0, 4000000, 1},
		{"4 ms + 1 ns is two", 0, 4000001, 2},
		{"huge seconds saturate, ns ignored", 2199023255ll, 999999999, 549755813750ul},
		{"beyond saturate too", 5000000000ll, 0, 549755813750ul},
	};
	for (const auto &c : cases) {
		struct timespec64 ts = {c.sec, c.nsec};
		EXPECT_EQ(timespec64_to_jiffies(&ts), c.out) << c.what;
	}
	struct timespec64 ts;
	jiffies_to_timespec64(251, &ts);
	EXPECT_EQ(ts.tv_sec, 1);
	EXPECT_EQ(ts.tv_nsec, 4000000);
}

TEST(Timespec, NsToTimespecKeepsNanosecondsPositive)
{
	struct {
		long long ns;
		long long sec;
		long nsec;
	} cases[] = {
		{0, 0, 0},
		{1, 0, 1},
		{1000000000, 1, 0},
		{-1, -1, 999999999},
		{-1000000000, -1, 0},
		{-1000000001, -2, 999999999},
		{-1500000000, -2, 500000000},
	};
	for (const auto &c : cases) {
		struct timespec64 ts = ns_to_timespec64(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns << " ns";
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns << " ns";
	}
	struct __kernel_old_timeval tv = ns_to_kernel_old_timeval(-1);
	EXPECT_EQ(tv.tv_sec, -1);
	EXPECT_EQ(tv.tv_usec, 999999);
}

TEST(Timespec, NormalisationAndSafeAddition)
{
	struct timespec64 ts;
	set_normalized_timespec64(&ts, 0, -1);
	EXPECT_EQ(ts.tv_sec, -1);
	EXPECT_EQ(ts.tv_nsec, 999999999);
	set_normalized_timespec64(&ts, 0, 2500000000ll);
	EXPECT_EQ(ts.tv_sec, 2);
	EXPECT_EQ(ts.tv_nsec, 500000000);

	struct timespec64 max = {INT64_MAX, 0}, one = {1, 0};
	ts = timespec64_add_safe(max, one);
	EXPECT_EQ(ts.tv_sec, INT64_MAX) << "overflowing sum saturates";
	EXPECT_EQ(ts.tv_nsec, 0);
	ts = timespec64_add_safe({1, 600000000}, {2, 600000000});
	EXPECT_EQ(ts.tv_sec, 4);
	EXPECT_EQ(ts.tv_nsec, 200000000);

	EXPECT_EQ(ktime_add_safe(KTIME_MAX - 1, 5), KTIME_MAX) << "ktime sum saturates";
	EXPECT_EQ(ktime_add_safe(10, 5), 15);
	EXPECT_EQ(ktime_set(9223372036ll, 0), KTIME_MAX) << "seconds past the range saturate";
}

TEST(Calendar, Mktime64)
{
	EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
	EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
	EXPECT_EQ(mktime64(1999, 12, 31, 24, 0, 0), mktime64(2000, 1, 1, 0, 0, 0))
		<< "hour 24 is midnight at the end of the day";
	EXPECT_EQ(mktime64(2026, 12, 17, 6, 0, 0), 1797487200);
}

TEST(Calendar, Time64ToTm)
{
	struct {
		const char *what;
		long long secs;
		int offset;
		long year;
		int mon, mday, hour, min, sec, wday, yday;
	} cases[] = {
		{"epoch", 0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
		{"one second before", -1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
		{"leap day 2000", 951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},
		{"offset moves to the previous day", 1800, -3600, 69, 11, 31, 23, 30, 0, 3, 364},
		{"2100 is not a leap year", 4107542400ll, 0, 200, 2, 1, 0, 0, 0, 1, 59},
	};
	for (const auto &c : cases) {
		struct tm tm;
		time64_to_tm(c.secs, c.offset, &tm);
		EXPECT_EQ(tm.tm_year, c.year) << c.what;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.what;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.what;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.what;
		EXPECT_EQ(tm.tm_min, c.min) << c.what;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.what;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.what;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.what;
	}
	// Round trip over four centuries, a day and a bit at a time.
	for (long long s = -2208988800ll; s < 4102444800ll; s += 86400 * 37 + 3601) {
		struct tm tm;
		time64_to_tm(s, 0, &tm);
		EXPECT_EQ(mktime64((unsigned)(tm.tm_year + 1900), (unsigned)tm.tm_mon + 1,
				   (unsigned)tm.tm_mday, (unsigned)tm.tm_hour, (unsigned)tm.tm_min,
				   (unsigned)tm.tm_sec),
			  s)
			<< "round trip of " << s;
	}
}

// A device counter the test moves by hand.
u64 fake_cycles;
u64 fake_cc_read(const struct cyclecounter *) { return fake_cycles; }

TEST(Timecounter, KeepsFractionsAndConvertsOlderStamps)
{
	struct cyclecounter cc = {fake_cc_read, CLOCKSOURCE_MASK(32), 3, 8};
	struct timecounter tc;
	fake_cycles = 0xfffffff0;
	timecounter_init(&tc, &cc, 1000);

	// Many small reads lose nothing against one conversion of the total.
	u64 total = 0;
	for (int i = 0; i < 1000; i++) {
		fake_cycles = (fake_cycles + 77) & 0xffffffff;
		timecounter_read(&tc);
		total += 77;
	}
	EXPECT_EQ(tc.nsec, 1000 + (total * 3 >> 8)) << "fractions accumulate across reads";

	// A stamp slightly before cycle_last is slightly earlier, not a wrap later.
	u64 earlier = timecounter_cyc2time(&tc, (tc.cycle_last - 10000) & 0xffffffff);
	EXPECT_LT(earlier, tc.nsec) << "a stamp before cycle_last is earlier";
	EXPECT_GT(earlier, tc.nsec - 200) << "and not almost a counter wrap away";
	u64 later = timecounter_cyc2time(&tc, (tc.cycle_last + 10000) & 0xffffffff);
	EXPECT_GT(later, tc.nsec);
	EXPECT_LT(later, tc.nsec + 200);
}

// The CMOS clock's registers, as the tests set them.
unsigned char cmos[128];
unsigned char fake_cmos_read(unsigned char addr) { return cmos[addr]; }
void fake_cmos_write(unsigned char v, unsigned char addr) { cmos[addr] = v; }

TEST(CmosClock, DecodesBcdBinaryAnd12HourModes)
{
	auto old_read = mc146818_read;
	auto old_write = mc146818_write;
	mc146818_read = fake_cmos_read;
	mc146818_write = fake_cmos_write;
	struct {
		const char *what;
		unsigned char regb, sec, min, hour, mday, mon, year;
		int want_hour, want_year;
	} cases[] = {
		{"BCD 24-hour", 0x02, 0x59, 0x58, 0x23, 0x31, 0x12, 0x26, 23, 126},
		{"binary 24-hour", 0x06, 59, 58, 23, 31, 12, 26, 23, 126},
		{"BCD 12-hour PM", 0x00, 0x00, 0x00, 0x81, 0x01, 0x01, 0x99, 13, 99},
		{"BCD 12-hour, 12 AM is midnight", 0x00, 0x00, 0x00, 0x12, 0x01, 0x01, 0x70, 0, 70},
		{"BCD 12-hour, 12 PM is noon", 0x00, 0x00, 0x00, 0x92, 0x01, 0x01, 0x00, 12, 100},
	};
	for (const auto &c : cases) {
		memset(cmos, 0, sizeof(cmos));
		cmos[RTC_REG_B] = c.regb;
		cmos[RTC_SECONDS] = c.sec;
		cmos[RTC_MINUTES] = c.min;
		cmos[RTC_HOURS] = c.hour;
		cmos[RTC_DAY_OF_MONTH] = c.mday;
		cmos[RTC_MONTH] = c.mon;
		cmos[RTC_YEAR] = c.year;
		struct rtc_time tm;
		ASSERT_EQ(mc146818_get_time(&tm, 10), 0) << c.what;
		EXPECT_EQ(tm.tm_hour, c.want_hour) << c.what;
		EXPECT_EQ(tm.tm_year, c.want_year) << c.what;
	}

	// Written back in the clock's own mode, read back the same.
	memset(cmos, 0, sizeof(cmos));
	cmos[RTC_REG_B] = 0x02;
	struct rtc_time tm;
	rtc_time64_to_tm(1797487200, &tm);
	ASSERT_EQ(rtc_valid_tm(&tm), 0);
	ASSERT_EQ(mc146818_set_time(&tm), 0);
	EXPECT_EQ(cmos[RTC_YEAR], 0x26) << "year stored as BCD";
	struct rtc_time back;
	ASSERT_EQ(mc146818_get_time(&back, 10), 0);
	EXPECT_EQ(rtc_tm_to_time64(&back), 1797487200);

	// An update in progress that never ends is a failure, not a time.
	cmos[RTC_REG_A] = RTC_UIP;
	EXPECT_NE(mc146818_get_time(&back, 2), 0);
	mc146818_read = old_read;
	mc146818_write = old_write;
}

} // namespace
