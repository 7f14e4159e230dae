// The timekeeper's arithmetic: per-tick accumulation over long spans, the
// logarithmic catch-up after a long pause, counters that step back, setting
// the wall clock, and an inserted leap second.
#include <gtest/gtest.h>

#include "time_test_support.h"

#include <kavro/timex.h>

extern "C" {
void ntp_set_status_for_test(int status);
void update_wall_time(void);
extern bool hosted_capable;
}

namespace {

using namespace timetest;

constexpr u64 TICK = 4000000;	// ns, and cycles of the 1 GHz fake counter

struct Timekeeping : ::testing::Test {
	void SetUp() override
	{
		boot_time_once();
		update_wall_time();
	}
};

TEST_F(Timekeeping, TicksAccumulateExactlyOverLongSpans)
{
	ktime_t mono0 = ktime_get(), raw0 = ktime_get_raw();
	ktime_t real0 = ktime_get_real();

	// Six hours of ticks: the exact-frequency counter must not drift.
	const u64 ticks = 250ull * 3600 * 6;
	for (u64 i = 0; i < ticks; i++) {
		fake_counter += TICK;
		update_wall_time();
	}
	s64 want = (s64)(ticks * TICK);
	EXPECT_EQ(ktime_get() - mono0, want) << "monotonic time drifted";
	EXPECT_EQ(ktime_get_raw() - raw0, want) << "raw time drifted";
	EXPECT_EQ(ktime_get_real() - real0, want) << "wall time drifted";
	EXPECT_EQ(ktime_get_mono_fast_ns(), (u64)ktime_get()) << "the fast reader agrees";
}

TEST_F(Timekeeping, LongPauseIsFoldedLogarithmically)
{
	ktime_t mono0 = ktime_get();
	// Ten hours without a tick, then one accumulation.
	const u64 pause = 36000ull * NSEC_PER_SEC + 123456;
	fake_counter += pause;
	EXPECT_EQ(ktime_get() - mono0, (s64)pause) << "readers see the pause before the tick";
	update_wall_time();
	EXPECT_EQ(ktime_get() - mono0, (s64)pause) << "the accumulation keeps every nanosecond";
	const struct timekeeper *tk = timekeeper_published();
	EXPECT_LT((fake_counter - tk->tkr_mono.cycle_last), tk->cycle_interval)
		<< "less than one interval is left unaccumulated";
}

TEST_F(Timekeeping, ShortTickChangesNothing)
{
	const struct timekeeper *tk = timekeeper_published();
	u64 last = tk->tkr_mono.cycle_last;
	fake_counter += TICK / 2;
	update_wall_time();
	EXPECT_EQ(tk->tkr_mono.cycle_last, last) << "less than an interval is not accumulated";
	fake_counter += TICK / 2;
	update_wall_time();
	EXPECT_EQ(tk->tkr_mono.cycle_last, last + TICK);
}

TEST_F(Timekeeping, CounterSteppingBackDoesNotJumpForward)
{
	fake_counter += TICK;
	update_wall_time();
	const struct timekeeper *tk = timekeeper_published();
	u64 saved = fake_counter;
	fake_counter = tk->tkr_mono.cycle_last;
	ktime_t at_last = ktime_get();
	fake_counter = tk->tkr_mono.cycle_last - 1000;	// slightly behind
	EXPECT_EQ(ktime_get(), at_last) << "a counter behind the last accumulation reads as no time";
	update_wall_time();
	EXPECT_EQ(ktime_get(), at_last) << "and the tick does not take it as a near-full wrap";
	fake_counter = saved;
}

TEST_F(Timekeeping, SettingTheWallClock)
{
	ktime_t mono0 = ktime_get();
	struct timespec64 ts = {1797487200, 500000000};
	ASSERT_EQ(do_settimeofday64(&ts), 0);
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, ts.tv_sec);
	EXPECT_EQ(now.tv_nsec, ts.tv_nsec);
	EXPECT_EQ(ktime_get(), mono0) << "setting the wall clock leaves monotonic time alone";

	struct {
		const char *what;
		long long sec;
		long nsec;
		int result;
	} cases[] = {
		{"largest settable second", 8277292035ll, 0, 0},
		{"one beyond", 8277292036ll, 0, -EINVAL},
		{"negative nanoseconds", 1, -1, -EINVAL},
		{"a full second of nanoseconds", 1, 1000000000, -EINVAL},
		{"before boot", 0, 0, -EINVAL},
	};
	for (const auto &c : cases) {
		struct timespec64 t = {c.sec, c.nsec};
		EXPECT_EQ(do_settimeofday64(&t), c.result) << c.what;
	}
	ASSERT_EQ(do_settimeofday64(&ts), 0);

	struct timespec64 off = {10, 0};
	ASSERT_EQ(timekeeping_inject_offset(&off), 0);
	EXPECT_EQ(ktime_get_real_seconds(), ts.tv_sec + 10);
	struct timespec64 bad = {0, 1000000000};
	EXPECT_EQ(timekeeping_inject_offset(&bad), -EINVAL);
}

TEST_F(Timekeeping, InsertedLeapSecondRepeatsTheLastSecond)
{
	// 23:59:58 UTC on 2026-12-31.
	struct timespec64 ts = {1798761598, 0};
	ASSERT_EQ(do_settimeofday64(&ts), 0);
	ntp_set_status_for_test(0x0010);	// insert at the end of the day
	const struct timekeeper *tk = timekeeper_published();
	unsigned int seq0 = tk->clock_was_set_seq;
	s32 tai0 = tk->tai_offset;
	ktime_t mono0 = ktime_get();

	std::vector<long long> seconds;
	for (int i = 0; i < 4 * 250; i++) {
		fake_counter += TICK;
		update_wall_time();
		if (seconds.empty() || seconds.back() != ktime_get_real_seconds())
			seconds.push_back(ktime_get_real_seconds());
	}
	// 58 -> 59 -> 59 again (the leap second) -> 00 -> 01: seen as
	// 59, 00, 01 distinct values after 58, but 59 lasts two seconds.
	EXPECT_EQ(ktime_get() - mono0, 4ll * NSEC_PER_SEC) << "monotonic time runs on";
	EXPECT_EQ(ktime_get_real_seconds(), 1798761598 + 4 - 1) << "the wall clock lost a second";
	EXPECT_EQ(tk->tai_offset, tai0 + 1) << "TAI is one more second ahead";
	EXPECT_GT(tk->clock_was_set_seq, seq0) << "the clock counts as set";
	ntp_set_status_for_test(0x0040);
}

// A device clock that captured the counter at a set value.
u64 captured_cycles;
enum clocksource_ids captured_id;
bool captured_nsecs;
int device_time(ktime_t *device, struct system_counterval_t *scv, void *)
{
	*device = 42;
	scv->cycles = captured_cycles;
	scv->cs_id = captured_id;
	scv->use_nsecs = captured_nsecs;
	return 0;
}

struct CrossTimestamp : Timekeeping {
	struct clocksource_base art = {CSID_X86_ART, 0, 1000, 2, 1};
	void SetUp() override
	{
		Timekeeping::SetUp();
		fake_clock.id = CSID_X86_TSC;
		fake_clock.base = &art;
		fake_clock.freq_khz = 1000000;
		captured_nsecs = false;
	}
	void TearDown() override
	{
		fake_clock.id = CSID_GENERIC;
		fake_clock.base = nullptr;
	}
};

TEST_F(CrossTimestamp, CapturedValueInTheCurrentInterval)
{
	fake_counter += TICK;
	update_wall_time();
	const struct timekeeper *tk = timekeeper_published();
	fake_counter += 1000;

	struct system_time_snapshot snap;
	ktime_get_snapshot(&snap);
	EXPECT_EQ(snap.cycles, fake_counter);
	EXPECT_EQ(snap.cs_id, CSID_X86_TSC);

	// The counter itself: the time at exactly that value.
	captured_id = CSID_X86_TSC;
	captured_cycles = fake_counter - 500;
	struct system_device_crosststamp xt;
	ASSERT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), 0);
	EXPECT_EQ(xt.device, 42);
	EXPECT_EQ(xt.sys_realtime, snap.real - 500);
	EXPECT_EQ(xt.sys_monoraw, snap.raw - 500);

	// The ART base: cycles x 2 / 1 + 1000 on the counter.
	captured_id = CSID_X86_ART;
	captured_cycles = (tk->tkr_mono.cycle_last + 200 - 1000) / 2;
	ASSERT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), 0);
	EXPECT_EQ(xt.sys_realtime, snap.real - 800) << "ART cycles converted to the counter";

	// With use_nsecs the base value is in ns of the base: freq_khz / 10^6.
	captured_nsecs = true;
	captured_cycles = tk->tkr_mono.cycle_last + 100 - 1000;
	ASSERT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), 0);
	EXPECT_EQ(xt.sys_realtime, snap.real - 900);

	captured_nsecs = false;
	captured_id = CSID_GENERIC;
	EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), -ENODEV);
	captured_id = CSID_X86_KVM_CLK;
	EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), -ENODEV)
		<< "a base the clocksource does not have";
}

TEST_F(CrossTimestamp, OlderValuesNeedAMatchingHistory)
{
	struct system_time_snapshot history;
	fake_counter += TICK;
	update_wall_time();
	ktime_get_snapshot(&history);
	for (int i = 0; i < 10; i++) {
		fake_counter += TICK;
		update_wall_time();
	}
	captured_id = CSID_X86_TSC;
	captured_cycles = history.cycles + 5 * TICK;	// between history and now
	struct system_device_crosststamp xt;
	EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, nullptr, &xt), -EINVAL)
		<< "an old value without history";
	struct system_time_snapshot other = history;
	other.cs_was_changed_seq++;
	EXPECT_EQ(get_device_system_crosststamp(device_time, nullptr, &other, &xt), -EINVAL)
		<< "a history from another clocksource";

	ASSERT_EQ(get_device_system_crosststamp(device_time, nullptr, &history, &xt), 0);
	// The exact-rate counter interpolates exactly.
	EXPECT_EQ(xt.sys_monoraw, history.raw + 5 * (s64)TICK);
	EXPECT_EQ(xt.sys_realtime, history.real + 5 * (s64)TICK);

	// And back: a wall time to the base clock's cycles.
	u64 cycles;
	const struct timekeeper *tk = timekeeper_published();
	EXPECT_FALSE(ktime_real_to_base_clock((ktime_t)tk->tkr_mono.base_real - 1, CSID_X86_ART, &cycles))
		<< "a time before the last accumulation";
	ktime_t at_last = (ktime_t)(tk->tkr_mono.base_real + (tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift));
	EXPECT_FALSE(ktime_real_to_base_clock(at_last - 1000, CSID_X86_ART, &cycles))
		<< "after the base but before the last accumulation";
	ASSERT_TRUE(ktime_real_to_base_clock(at_last + 2 * (s64)TICK, CSID_X86_ART, &cycles));
	u64 counter = tk->tkr_mono.cycle_last + 2 * TICK;
	EXPECT_NEAR((double)cycles, (double)((counter - 1000) / 2), 1.0);
	EXPECT_FALSE(ktime_real_to_base_clock(at_last, CSID_X86_KVM_CLK, &cycles))
		<< "a base the clocksource does not have";
}

extern "C" unsigned int timekeeping_sleep_time_bin(int bin);

TEST_F(Timekeeping, SuspendMeasuredByANonstopClocksource)
{
	static struct clocksource nonstop = [] {
		struct clocksource cs = {};
		cs.name = "nonstop";
		cs.rating = 10;
		cs.read = fake_read;
		cs.mask = CLOCKSOURCE_MASK(64);
		cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_SUSPEND_NONSTOP;
		return cs;
	}();
	clocksource_register_hz(&nonstop, 1000000000);
	ASSERT_EQ(curr_clocksource, &fake_clock) << "the low-rated one only measures suspend";

	ktime_t mono0 = ktime_get(), real0 = ktime_get_real(), boot0 = ktime_get_boottime();
	unsigned int bin3 = timekeeping_sleep_time_bin(3);

	ASSERT_EQ(timekeeping_suspend(), 0);
	EXPECT_EQ(ktime_get_mono_fast_ns(), (u64)mono0) << "the fast clock stops at the suspend";
	fake_counter += 5ull * NSEC_PER_SEC;	// five seconds asleep
	EXPECT_EQ(ktime_get_mono_fast_ns(), (u64)mono0) << "and stays there while suspended";
	timekeeping_resume();

	EXPECT_EQ(ktime_get() - mono0, 0) << "monotonic time does not count the sleep";
	EXPECT_EQ(ktime_get_real() - real0, 5ll * NSEC_PER_SEC) << "the wall clock does";
	EXPECT_EQ(ktime_get_boottime() - boot0, 5ll * NSEC_PER_SEC) << "and so does boot time";
	EXPECT_EQ(timekeeping_sleep_time_bin(3), bin3 + 1) << "4 to 8 s asleep: bin 3";

	EXPECT_EQ(clocksource_unregister(&nonstop), 0);
}

struct Adjtimex : Timekeeping {
	void TearDown() override { hosted_capable = true; }

	void seconds(int n)
	{
		for (int i = 0; i < n * 250; i++) {
			fake_counter += TICK;
			update_wall_time();
		}
	}

	static struct __kernel_timex tx(u32 modes)
	{
		struct __kernel_timex t = {};
		t.modes = modes;
		return t;
	}
};

TEST_F(Adjtimex, PrivilegeAndRangeChecks)
{
	hosted_capable = false;
	struct __kernel_timex t = tx(0);
	EXPECT_GE(do_adjtimex(&t), 0) << "reading needs no privilege";
	EXPECT_EQ(t.tolerance, 32768000) << "500 ppm";
	EXPECT_EQ(t.precision, 1);

	struct {
		const char *what;
		u32 modes;
		bool privileged;
		s64 tick, freq;
		int result;
	} cases[] = {
		{"old slew without privilege", 0x8001, false, 0, 0, -EPERM},
		{"old slew read-only without privilege", 0xa001, false, 0, 0, 0},
		{"old slew without the offset bit", 0x8000, true, 0, 0, -EINVAL},
		{"setting anything without privilege", TX_MODE_MAXERROR, false, 0, 0, -EPERM},
		{"tick 10% below", TX_MODE_TICK, true, 8999, 0, -EINVAL},
		{"tick 10% above", TX_MODE_TICK, true, 11001, 0, -EINVAL},
		{"tick at the lower bound", TX_MODE_TICK, true, 9000, 0, 0},
		{"tick back to normal", TX_MODE_TICK, true, 10000, 0, 0},
		{"frequency that would overflow", TX_MODE_FREQUENCY, true, 0, 140737488356ll, -EINVAL},
		{"largest frequency request", TX_MODE_FREQUENCY, true, 0, 140737488355ll, 0},
		{"frequency back to 0", TX_MODE_FREQUENCY, true, 0, 0, 0},
	};
	for (const auto &c : cases) {
		hosted_capable = c.privileged;
		struct __kernel_timex t = tx(c.modes);
		t.tick = c.tick;
		t.freq = c.freq;
		int r = do_adjtimex(&t);
		if (c.result < 0)
			EXPECT_EQ(r, c.result) << c.what;
		else
			EXPECT_GE(r, 0) << c.what;
	}
}

TEST_F(Adjtimex, OldSlewIsSpreadOverSeconds)
{
	struct __kernel_timex t = tx(0x8001);
	t.offset = 1200;	// us
	ASSERT_GE(do_adjtimex(&t), 0);
	ktime_t mono0 = ktime_get();
	long long left[3];
	for (int s = 0; s < 3; s++) {
		seconds(1);
		struct __kernel_timex r = tx(0xa001);
		ASSERT_GE(do_adjtimex(&r), 0);
		left[s] = r.offset;
	}
	// The slew is applied a second at a time: 500, 500, then the rest.
	EXPECT_EQ(left[0], 700);
	EXPECT_EQ(left[1], 200);
	EXPECT_EQ(left[2], 0);
	seconds(2);
	s64 gained = ktime_get() - mono0 - 5 * NSEC_PER_SEC;
	EXPECT_NEAR((double)gained, 1200000.0, 20000.0) << "the clock ran 1.2 ms fast in all";
}

TEST_F(Adjtimex, TaiAndOffsetModes)
{
	const struct timekeeper *tk = timekeeper_published();
	struct __kernel_timex t = tx(TX_MODE_TAI);
	t.constant = 37;
	ASSERT_GE(do_adjtimex(&t), 0);
	EXPECT_EQ(tk->tai_offset, 37);
	EXPECT_EQ(t.tai, 37);
	t = tx(TX_MODE_TAI);
	t.constant = 100001;
	ASSERT_GE(do_adjtimex(&t), 0);
	EXPECT_EQ(tk->tai_offset, 37) << "an out-of-range TAI offset is ignored";

	// Without the PLL an offset changes nothing.
	t = tx(TX_MODE_STATUS);
	t.status = 0;
	ASSERT_GE(do_adjtimex(&t), 0);
	t = tx(TX_MODE_OFFSET);
	t.offset = 1000;
	ASSERT_GE(do_adjtimex(&t), 0);
	EXPECT_EQ(t.offset, 0) << "no phase offset is taken without the PLL";

	// With the PLL it is, in microseconds unless nanoseconds were asked for.
	t = tx(TX_MODE_STATUS);
	t.status = TX_ST_PLL;
	ASSERT_GE(do_adjtimex(&t), 0);
	t = tx(TX_MODE_OFFSET);
	t.offset = 1000;
	ASSERT_GE(do_adjtimex(&t), 0);
	EXPECT_NEAR((double)t.offset, 1000.0, 1.0) << "the remaining phase offset is reported";
	t = tx(TX_MODE_STATUS);
	t.status = TX_ST_UNSYNC;
	ASSERT_GE(do_adjtimex(&t), 0);

	// Setting an offset moves the wall clock.
	time64_t before = ktime_get_real_seconds();
	t = tx(TX_MODE_SETOFFSET);
	t.time.tv_sec = 5;
	t.time.tv_usec = 0;
	ASSERT_GE(do_adjtimex(&t), 0);
	EXPECT_EQ(ktime_get_real_seconds(), before + 5);
	t = tx(TX_MODE_SETOFFSET);
	t.time.tv_usec = 1000000;
	EXPECT_EQ(do_adjtimex(&t), -EINVAL) << "a full second of microseconds";
}

} // namespace
