// Clock event devices and the tick device: the choice of a CPU's device,
// periodic ticks emulated on a one-shot device, programming in ns with the
// minimum-distance retries, and stopping the device when nothing waits.
#include <gtest/gtest.h>
#include <vector>

#include "time_test_support.h"
#include <kavro/clockchips.h>

extern "C" int tick_program_event(ktime_t expires, int force);
extern "C" int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);

namespace {

using namespace timetest;

// A one-shot device at 1 GHz that records what it was asked to do.
struct FakeDev {
	struct clock_event_device dev = {};
	std::vector<unsigned long> programmed;
	int refuse = 0;	// refuse this many programmings
	int stopped = 0;
};
FakeDev *current_fake;

int fake_next_event(unsigned long delta, struct clock_event_device *dev)
{
	FakeDev *f = container_of(dev, FakeDev, dev);
	f->programmed.push_back(delta);
	if (f->refuse) {
		f->refuse--;
		return -ETIME;
	}
	return 0;
}

int fake_stop(struct clock_event_device *dev)
{
	container_of(dev, FakeDev, dev)->stopped++;
	return 0;
}

FakeDev *make_dev(const char *name, int rating, unsigned int features, bool can_stop)
{
	auto *f = new FakeDev;
	f->dev.name = name;
	f->dev.rating = rating;
	f->dev.features = features;
	f->dev.set_next_event = fake_next_event;
	if (can_stop)
		f->dev.set_state_oneshot_stopped = fake_stop;
	f->dev.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&f->dev, 1000000000, 0xF, 0x7FFFFFFF);
	return f;
}

extern "C" void rcu_init(void);

TEST(TickDevice, OneShotDeviceEmulatesThePeriodicTick)
{
	boot_time_once();
	rcu_init();	// the tick reports to RCU
	FakeDev *f = make_dev("oneshot", 100, CLOCK_EVT_FEAT_ONESHOT, true);
	struct tick_device *td = tick_get_device(smp_processor_id());
	ASSERT_EQ(td->evtdev, &f->dev) << "the first suitable device becomes the tick device";
	EXPECT_EQ(td->mode, TICKDEV_MODE_PERIODIC);
	EXPECT_TRUE(clockevent_state_oneshot(&f->dev)) << "periodic ticks emulated in one-shot state";
	ASSERT_FALSE(f->programmed.empty()) << "the first tick was programmed";

	// Each emulated tick advances jiffies and programs the next one.
	unsigned long j0 = jiffies;
	for (int i = 0; i < 10; i++) {
		fake_counter += 4000000;
		f->dev.event_handler(&f->dev);
	}
	EXPECT_EQ(jiffies - j0, 10ul) << "one jiffy per tick";
	EXPECT_EQ(f->programmed.back(), 4000000ul) << "the next tick is one period away";

	// A device of higher rating and the same mask replaces it.
	FakeDev *g = make_dev("better", 200, CLOCK_EVT_FEAT_ONESHOT, false);
	EXPECT_EQ(td->evtdev, &g->dev);
	EXPECT_TRUE(clockevent_state_detached(&f->dev)) << "the old device is given back";
	// A periodic-only device never replaces a one-shot one.
	FakeDev *p = make_dev("periodic", 300, CLOCK_EVT_FEAT_PERIODIC, false);
	EXPECT_EQ(td->evtdev, &g->dev);
	EXPECT_TRUE(clockevent_state_detached(&p->dev));
}

TEST(TickDevice, ProgrammingLimitsAndRetries)
{
	boot_time_once();
	struct tick_device *td = tick_get_device(smp_processor_id());
	ASSERT_NE(td->evtdev, nullptr);
	FakeDev *f = container_of(td->evtdev, FakeDev, dev);
	struct clock_event_device *dev = &f->dev;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);

	ktime_t now = ktime_get();
	EXPECT_EQ(clockevents_program_event(dev, now - 1000, false), -ETIME)
		<< "a time in the past is refused without force";
	f->programmed.clear();
	EXPECT_EQ(clockevents_program_event(dev, now - 1000, true), 0);
	ASSERT_EQ(f->programmed.size(), 1u);
	EXPECT_EQ(f->programmed[0], dev->min_delta_ns) << "forced: the minimum distance";

	// A device that keeps refusing: three tries per level, the minimum
	// raised to 5 us, then by half, until a jiffy, then it gives up.
	u64 min0 = dev->min_delta_ns;
	f->refuse = 1000;
	f->programmed.clear();
	EXPECT_EQ(clockevents_program_event(dev, now - 1000, true), -ETIME);
	EXPECT_EQ(dev->min_delta_ns, 4000000u) << "raised up to one jiffy before giving up";
	EXPECT_EQ(dev->next_event, KTIME_MAX);
	EXPECT_GT(f->programmed.size(), 3u);
	f->refuse = 0;
	dev->min_delta_ns = min0;

	// Nothing to wait for: the device stops, and the next expiry re-arms it.
	EXPECT_EQ(tick_program_event(KTIME_MAX, 0), 0);
	EXPECT_EQ(f->stopped, 0) << "this device has no stopped state";
	EXPECT_TRUE(clockevent_state_oneshot(dev)) << "so it stays one-shot";
	EXPECT_EQ(tick_program_event(now + 1000000, 0), 0);
	EXPECT_EQ(dev->next_event, now + 1000000);
}

} // namespace
