// High-resolution timers in low-resolution mode: expiry order, soft and
// hard expiry, cancelling, self-restarting timers and forwarding.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

#include "time_test_support.h"

namespace {

using namespace timetest;

struct Rec {
	struct hrtimer t;
	int id;
	ktime_t fired_at = -1;
	int count = 0;
	int restarts = 0;
	ktime_t period = 0;
};

std::vector<int> order;

enum hrtimer_restart rec_fn(struct hrtimer *t)
{
	Rec *r = container_of(t, Rec, t);
	r->fired_at = ktime_get();
	r->count++;
	order.push_back(r->id);
	if (r->restarts > 0) {
		r->restarts--;
		hrtimer_forward(t, r->fired_at, r->period);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

// Time passes by `ns`, then the tick runs the queues.
void advance(u64 ns)
{
	fake_counter += ns;
	hrtimer_run_queues();
	run_softirq(HRTIMER_SOFTIRQ);
}

struct HrTimers : ::testing::Test {
	void SetUp() override
	{
		boot_time_once();
		order.clear();
	}
};

TEST_F(HrTimers, FireInExpiryOrderNeverEarly)
{
	std::mt19937_64 rng(7);
	std::vector<std::unique_ptr<Rec>> recs;
	ktime_t now = ktime_get();
	for (int i = 0; i < 500; i++) {
		auto r = std::make_unique<Rec>();
		r->id = i;
		hrtimer_init(&r->t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		r->t.function = rec_fn;
		// Several share an expiry; those keep their start order.
		ktime_t exp = now + (ktime_t)(rng() % 200) * 1000000;
		hrtimer_start(&r->t, exp, HRTIMER_MODE_ABS);
		recs.push_back(std::move(r));
	}
	// Cancel every fifth.
	for (int i = 0; i < 500; i += 5)
		EXPECT_EQ(hrtimer_cancel(&recs[i]->t), 1) << "timer " << i << " was queued";
	EXPECT_EQ(hrtimer_try_to_cancel(&recs[0]->t), 0) << "a cancelled timer is inactive";

	for (int step = 0; step < 60; step++)
		advance(4000000);

	ktime_t last = 0;
	for (int id : order) {
		Rec *r = recs[(size_t)id].get();
		EXPECT_GE(r->fired_at, hrtimer_get_softexpires(&r->t)) << "timer " << id << " ran early";
		EXPECT_LE(hrtimer_get_expires(&r->t), r->fired_at);
		EXPECT_GE(hrtimer_get_expires(&r->t), last) << "timer " << id << " ran out of order";
		last = hrtimer_get_expires(&r->t);
		EXPECT_LE(r->fired_at - hrtimer_get_expires(&r->t), 4000000) << "late by more than a tick";
	}
	for (int i = 0; i < 500; i++)
		EXPECT_EQ(recs[i]->count, i % 5 == 0 ? 0 : 1) << "timer " << i;
}

TEST_F(HrTimers, SoftTimersRunFromTheSoftirq)
{
	Rec r;
	r.id = 1;
	hrtimer_init(&r.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
	r.t.function = rec_fn;
	hrtimer_start(&r.t, 1000000, HRTIMER_MODE_REL_SOFT);
	fake_counter += 2000000;
	hrtimer_run_queues();
	EXPECT_EQ(r.count, 0) << "a soft timer does not run in the hard pass";
	run_softirq(HRTIMER_SOFTIRQ);
	EXPECT_EQ(r.count, 1);
}

TEST_F(HrTimers, SelfRestartingTimerIsPeriodic)
{
	Rec r;
	r.id = 2;
	r.restarts = 4;
	r.period = 8000000;
	hrtimer_init(&r.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	r.t.function = rec_fn;
	hrtimer_start(&r.t, 8000000, HRTIMER_MODE_REL);
	EXPECT_TRUE(hrtimer_active(&r.t));
	for (int i = 0; i < 30; i++)
		advance(4000000);
	EXPECT_EQ(r.count, 5);
	EXPECT_FALSE(hrtimer_active(&r.t)) << "done after its last run";
}

TEST_F(HrTimers, ForwardAndSaturation)
{
	Rec r;
	hrtimer_init(&r.t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	r.t.function = rec_fn;

	struct {
		const char *what;
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t new_expires;
	} cases[] = {
		{"now before the expiry: nothing", 1000, 999, 100000000, 0, 1000},
		{"now exactly at the expiry: one interval", 100000000, 100000000, 100000000, 1,
		 200000000},
		{"several intervals behind", 100000000, 350000000, 100000000, 3, 400000000},
		{"interval below the resolution uses one tick", 100000000, 100000000, 10, 1,
		 104000000},
	};
	for (const auto &c : cases) {
		hrtimer_set_expires(&r.t, c.expires);
		EXPECT_EQ(hrtimer_forward(&r.t, c.now, c.interval), c.overruns) << c.what;
		EXPECT_EQ(hrtimer_get_expires(&r.t), c.new_expires) << c.what;
		EXPECT_GT(hrtimer_get_expires(&r.t), c.now - (c.overruns ? 0 : 1)) << c.what;
	}

	hrtimer_start_range_ns(&r.t, KTIME_MAX - 10, 1000, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_expires(&r.t), KTIME_MAX) << "a huge slack saturates";
	EXPECT_EQ(hrtimer_cancel(&r.t), 1);
}

TEST_F(HrTimers, RelativeRealtimeTimersUseTheMonotonicBase)
{
	Rec r;
	hrtimer_init(&r.t, CLOCK_REALTIME, HRTIMER_MODE_REL);
	EXPECT_EQ(r.t.base->clockid, CLOCK_MONOTONIC) << "relative real-time timers ignore clock sets";
	hrtimer_init(&r.t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	EXPECT_EQ(r.t.base->clockid, CLOCK_REALTIME);
	hrtimer_init(&r.t, CLOCK_TAI, HRTIMER_MODE_ABS_SOFT);
	EXPECT_EQ(r.t.base->index, (unsigned)HRTIMER_BASE_TAI_SOFT);
}

} // namespace
