// The timer wheel: level and bucket choice, and expiry across a wrap of
// jiffies checked against a simple model of when each timer is due.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

#include "time_test_support.h"

extern "C" unsigned calc_wheel_index(unsigned long expires, unsigned long clk,
				     unsigned long *bucket_expiry);

namespace {

using namespace timetest;

TEST(WheelIndex, LevelAndBucketFromDistance)
{
	struct {
		const char *what;
		unsigned long clk, delta;
		unsigned level;
		unsigned long bucket_expiry;	// 0: computed below as the level rounds
	} cases[] = {
		{"0 jiffies ahead: level 0", 1000, 0, 0, 1001},
		{"62 ahead: still level 0, one jiffy late", 1000, 62, 0, 1063},
		{"63 ahead: level 1", 1000, 63, 1, 1064},
		{"503 ahead: level 1", 1000, 503, 1, 1504},
		{"504 ahead: level 2", 1000, 504, 2, 1536},
		{"4031 ahead: level 2", 1000, 4031, 2, 5056},
		{"4032 ahead: level 3", 1000, 4032, 3, 5120},
		{"32255 ahead: level 3", 1000, 32255, 3, 33280},
		{"32256 ahead: level 4", 1000, 32256, 4, 36864},
		{"258048 ahead: level 5", 0, 258048, 5, 262144},
		{"2064384 ahead: level 6", 0, 2064384, 6, 2097152},
		{"16515072 ahead: level 7", 0, 16515072, 7, 16777216},
		{"132120576 ahead: level 8", 0, 132120576, 8, 134217728},
	};
	for (const auto &c : cases) {
		unsigned long bucket_expiry;
		unsigned idx = calc_wheel_index(c.clk + c.delta, c.clk, &bucket_expiry);
		EXPECT_EQ(idx / 64, c.level) << c.what;
		EXPECT_EQ(bucket_expiry, c.bucket_expiry) << c.what;
		EXPECT_GT(bucket_expiry, c.clk + c.delta) << c.what << ": never early";
		unsigned long gran = 1ul << (3 * c.level);
		EXPECT_EQ(idx % 64, (bucket_expiry >> (3 * c.level)) & 63) << c.what;
		EXPECT_LE(bucket_expiry - (c.clk + c.delta), gran) << c.what << ": late by at most a bucket";
	}

	unsigned long be;
	unsigned idx = calc_wheel_index(500, 1000, &be);
	EXPECT_EQ(idx, 1000u & 63) << "an expired timer goes to the current bucket";
	EXPECT_EQ(be, 1000ul);

	unsigned long be_cut, be_max;
	unsigned i1 = calc_wheel_index(1000 + 0x3F000000ul + 12345, 1000, &be_cut);
	unsigned i2 = calc_wheel_index(1000 + 0x3E000000ul, 1000, &be_max);
	EXPECT_EQ(i1, i2) << "distances beyond the cut-off are placed as the maximum";
	EXPECT_EQ(be_cut, be_max);
}

struct Fired {
	struct timer_list t;
	unsigned long fired_at = 0;
	int count = 0;
	unsigned long bucket_expiry = 0;	// what the model says
};

std::vector<Fired *> all_fired;

void on_fire(struct timer_list *t)
{
	Fired *f = container_of(t, Fired, t);
	f->fired_at = jiffies;
	f->count++;
}

// One jiffy passes: the tick's check, then the TIMER softirq.
void tick_once()
{
	jiffies = jiffies + 1;
	run_softirq(TIMER_SOFTIRQ);
}

// The model: a timer armed at clk for expires fires at the first jiffy
// that reaches its bucket boundary (the level rounds up, +1 at level 0).
unsigned long model_fire(unsigned long armed_clk, unsigned long expires)
{
	long delta = (long)(expires - armed_clk);
	if (delta < 0)
		return armed_clk;
	unsigned long d = (unsigned long)delta;
	if (d >= 0x3F000000ul) {
		expires = armed_clk + 0x3E000000ul;
		d = 0x3E000000ul;
	}
	unsigned lvl = 0;
	unsigned long start = 63;
	while (lvl < 8 && d >= start) {
		lvl++;
		start <<= 3;
	}
	return ((expires >> (3 * lvl)) + 1) << (3 * lvl);
}

TEST(WheelExpiry, MatchesModelAcrossJiffiesWrap)
{
	boot_time_once();
	// Start just before the 64-bit wrap, so expiries wrap too.
	jiffies = ~0ul - 3000;
	timers_prepare_cpu((unsigned)smp_processor_id());

	std::mt19937_64 rng(42);
	std::vector<std::unique_ptr<Fired>> timers;
	for (int i = 0; i < 2000; i++) {
		auto f = std::make_unique<Fired>();
		timer_setup(&f->t, on_fire, 0);
		unsigned long delta = (i % 4 == 0) ? rng() % 60 : rng() % 6000;
		unsigned long expires = jiffies + delta;
		f->bucket_expiry = model_fire(jiffies, expires);
		EXPECT_EQ(mod_timer(&f->t, expires), 0) << "arming an inactive timer";
		timers.push_back(std::move(f));
	}
	// Some are deleted, some moved, some re-armed to the same expiry.
	for (int i = 0; i < 2000; i += 7)
		EXPECT_EQ(timer_delete(&timers[i]->t), 1) << "a pending timer was pending";
	for (int i = 3; i < 2000; i += 11) {
		if (!timer_pending(&timers[i]->t))
			continue;
		EXPECT_EQ(mod_timer(&timers[i]->t, timers[i]->t.expires), 1) << "same expiry";
		unsigned long e = jiffies + 100 + (unsigned long)i;
		timers[i]->bucket_expiry = model_fire(jiffies, e);
		EXPECT_EQ(mod_timer(&timers[i]->t, e), 1);
	}

	for (int step = 0; step < 7000; step++)
		tick_once();

	for (int i = 0; i < 2000; i++) {
		Fired *f = timers[i].get();
		if (i % 7 == 0) {
			EXPECT_EQ(f->count, 0) << "deleted timer " << i << " fired";
			continue;
		}
		ASSERT_EQ(f->count, 1) << "timer " << i << " fired " << f->count << " times";
		EXPECT_FALSE(time_before(f->fired_at, f->t.expires)) << "timer " << i << " fired early";
		EXPECT_EQ(f->fired_at, f->bucket_expiry)
			<< "timer " << i << " fired at " << f->fired_at << ", model says " << f->bucket_expiry;
	}
	EXPECT_LT((long)jiffies, 5000) << "the test crossed the wrap";
}

TEST(WheelExpiry, ArmingRulesAndSelfRearm)
{
	boot_time_once();
	Fired f;
	timer_setup(&f.t, on_fire, 0);
	EXPECT_EQ(mod_timer_pending(&f.t, jiffies + 5), 0) << "pending-only leaves an idle timer idle";
	EXPECT_FALSE(timer_pending(&f.t));
	EXPECT_EQ(timer_delete(&f.t), 0) << "deleting an idle timer";

	EXPECT_EQ(mod_timer(&f.t, jiffies + 50), 0);
	EXPECT_EQ(timer_reduce(&f.t, jiffies + 80), 1);
	EXPECT_EQ(f.t.expires, jiffies + 50) << "reduce never moves a timer later";
	EXPECT_EQ(timer_reduce(&f.t, jiffies + 10), 1);
	EXPECT_EQ(f.t.expires, jiffies + 10) << "reduce moves it earlier";

	// Armed for the current jiffy: runs on the next tick, not now.
	EXPECT_EQ(mod_timer(&f.t, jiffies), 1);
	run_softirq(TIMER_SOFTIRQ);
	EXPECT_EQ(f.count, 0) << "a timer for this jiffy waits for the next tick";
	tick_once();
	EXPECT_EQ(f.count, 1);

	EXPECT_EQ(timer_shutdown(&f.t), 0);
	EXPECT_EQ(mod_timer(&f.t, jiffies + 1), 0) << "a shut-down timer is never armed again";
	tick_once();
	tick_once();
	EXPECT_EQ(f.count, 1);
}

} // namespace
