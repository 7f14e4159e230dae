// Dynamic interrupt moderation: rate computation, the networking state
// machine step by step, and the RDMA form.
#include <gtest/gtest.h>

#include "kavro_host.h"
#include "hosted_printk.h"
#include "hosted_workqueue.h"

#include <kavro/dim.h>

namespace {

int work_runs;
void dim_work(struct work_struct *work)
{
	struct dim *dim = container_of(work, struct dim, work);
	work_runs++;
	// The driver applies the profile, then measuring starts again.
	dim->state = DIM_START_MEASURE;
}

struct NetFeeder {
	struct dim dim = {};
	u64 now = 1000000;
	u16 events = 0;
	u32 packets = 0, bytes = 0;

	NetFeeder()
	{
		INIT_WORK(&dim.work, dim_work);
		hosted_set_local_clock(now);
	}
	struct dim_sample sample() const
	{
		struct dim_sample s = {};
		s.time = now;
		s.pkt_ctr = packets;
		s.byte_ctr = bytes;
		s.event_ctr = events;
		return s;
	}
	void feed()
	{
		hosted_set_local_clock(now);
		net_dim(&dim, sample());
	}
	// One full window of 64 events over 1 ms, with the given traffic.
	void window(u32 pkts, u32 nbytes)
	{
		// After a profile change the next interrupt starts a window.
		if (dim.state != DIM_MEASURE_IN_PROGRESS)
			feed();
		for (int i = 0; i < DIM_NEVENTS; i++) {
			events++;
			packets += pkts / DIM_NEVENTS;
			bytes += nbytes / DIM_NEVENTS;
			now += 1000000 / DIM_NEVENTS;
			feed();
		}
		hosted_run_work();
	}
};

TEST(Dim, rates_round_up_and_need_elapsed_time)
{
	struct dim_sample a = {}, b = {};
	struct dim_stats st = {};
	a.time = 1000;
	b.time = 1000 + 999; // under one microsecond
	EXPECT_FALSE(dim_calc_stats(&a, &b, &st));

	b.time = 1000 + 3000000; // 3 ms
	a.pkt_ctr = 0xfffffff0; // counters wrap
	b.pkt_ctr = 0x10;
	a.byte_ctr = 0;
	b.byte_ctr = 1000;
	a.comp_ctr = 0;
	b.comp_ctr = 10;
	ASSERT_TRUE(dim_calc_stats(&a, &b, &st));
	EXPECT_EQ(st.ppms, 11) << "32 packets in 3 ms, rounded up";
	EXPECT_EQ(st.bpms, 334);
	EXPECT_EQ(st.epms, 22) << "64 events in 3 ms";
	EXPECT_EQ(st.cpms, 4);
	EXPECT_EQ(st.cpe_ratio, 4 * 100 / 22);
}

TEST(Dim, builtin_profiles)
{
	struct dim_cq_moder m = net_dim_get_rx_moderation(DIM_CQ_PERIOD_MODE_START_FROM_EQE, 3);
	EXPECT_EQ(m.usec, 128);
	EXPECT_EQ(m.pkts, 256);
	EXPECT_EQ(m.cq_period_mode, DIM_CQ_PERIOD_MODE_START_FROM_EQE);
	m = net_dim_get_def_rx_moderation(DIM_CQ_PERIOD_MODE_START_FROM_CQE);
	EXPECT_EQ(m.usec, 8);
	EXPECT_EQ(m.pkts, 128);
	EXPECT_EQ(m.cq_period_mode, DIM_CQ_PERIOD_MODE_START_FROM_CQE);
	m = net_dim_get_tx_moderation(DIM_CQ_PERIOD_MODE_START_FROM_CQE, 0);
	EXPECT_EQ(m.usec, 5);
	EXPECT_EQ(m.pkts, 128);
	m = net_dim_get_def_tx_moderation(DIM_CQ_PERIOD_MODE_START_FROM_EQE);
	EXPECT_EQ(m.usec, 8);
	EXPECT_EQ(m.pkts, 128);
	m = net_dim_get_tx_moderation(DIM_CQ_PERIOD_MODE_START_FROM_EQE, 4);
	EXPECT_EQ(m.usec, 128);
}

TEST(Dim, window_of_64_events_and_first_decision)
{
	NetFeeder f;
	work_runs = 0;
	f.feed(); // starts measuring
	EXPECT_EQ(f.dim.state, DIM_MEASURE_IN_PROGRESS);
	for (int i = 0; i < 63; i++) {
		f.events++;
		f.bytes += 1000;
		f.now += 1000;
		f.feed();
	}
	EXPECT_EQ(f.dim.profile_ix, 0) << "63 events: no decision yet";
	EXPECT_EQ(hosted_pending_work(), 0);

	// Same time as the start sample: nothing is decided.
	u64 saved = f.now;
	f.now = f.dim.start_sample.time;
	f.events++;
	f.feed();
	EXPECT_EQ(f.dim.profile_ix, 0);
	EXPECT_EQ(f.dim.state, DIM_MEASURE_IN_PROGRESS);
	f.now = saved;

	// The 64th event with a clearly higher byte rate than the zeroed
	// previous rates: leave parking going right, step to 1, queue work.
	f.feed();
	EXPECT_EQ(f.dim.profile_ix, 1);
	EXPECT_EQ(f.dim.tune_state, DIM_GOING_RIGHT);
	EXPECT_EQ(f.dim.state, DIM_APPLY_NEW_PROFILE);
	EXPECT_EQ(hosted_pending_work(), 1);
	f.events += 100;
	f.feed();
	EXPECT_EQ(f.dim.state, DIM_APPLY_NEW_PROFILE) << "samples are ignored until the work ran";
	hosted_run_work();
	EXPECT_EQ(work_runs, 1);
	EXPECT_EQ(f.dim.state, DIM_START_MEASURE);
}

TEST(Dim, climbs_while_better_and_parks_at_the_edge)
{
	NetFeeder f;
	f.feed();
	// Each window 50% more bytes: better every time.
	u32 nbytes = 64000;
	for (int w = 0; w < 4; w++) {
		f.window(6400, nbytes);
		nbytes = nbytes * 3 / 2;
		f.feed();
	}
	EXPECT_EQ(f.dim.profile_ix, 4);
	EXPECT_EQ(f.dim.tune_state, DIM_GOING_RIGHT);
	// Going right at index 4 and still better: on the edge, park on top.
	f.window(6400, nbytes);
	EXPECT_EQ(f.dim.profile_ix, 4);
	EXPECT_EQ(f.dim.tune_state, DIM_PARKING_ON_TOP);
	EXPECT_EQ(f.dim.tired, 0);
}

TEST(Dim, helpers_turn_park_and_on_top)
{
	struct dim d = {};
	d.tune_state = DIM_GOING_RIGHT;
	d.steps_left = 2;
	d.steps_right = 1;
	EXPECT_TRUE(dim_on_top(&d));
	d.steps_right = 2;
	EXPECT_FALSE(dim_on_top(&d));
	dim_turn(&d);
	EXPECT_EQ(d.tune_state, DIM_GOING_LEFT);
	EXPECT_EQ(d.steps_left, 0);
	EXPECT_EQ(d.steps_right, 2);
	d.steps_left = 1;
	EXPECT_TRUE(dim_on_top(&d));
	dim_turn(&d);
	EXPECT_EQ(d.tune_state, DIM_GOING_RIGHT);
	EXPECT_EQ(d.steps_right, 0);
	d.tired = 7;
	dim_park_tired(&d);
	EXPECT_EQ(d.tune_state, DIM_PARKING_TIRED);
	EXPECT_EQ(d.tired, 7);
	EXPECT_TRUE(dim_on_top(&d));
	dim_turn(&d);
	EXPECT_EQ(d.tune_state, DIM_PARKING_TIRED);
	dim_park_on_top(&d);
	EXPECT_EQ(d.tired, 0);
	EXPECT_EQ(d.tune_state, DIM_PARKING_ON_TOP);
}

TEST(Dim, too_tired_parks_and_leaves_parking_after_ten_windows)
{
	NetFeeder f;
	f.feed();
	// Alternate rates so every window compares better or worse and the
	// walk keeps stepping without settling on top.
	f.dim.tune_state = DIM_GOING_RIGHT;
	f.dim.profile_ix = 2;
	f.dim.tired = 10;
	f.dim.prev_stats.bpms = 1000;
	f.dim.prev_stats.ppms = 100;
	f.dim.prev_stats.epms = 64;
	f.window(6400 * 2, 64000 * 10); // much better: keeps going right, but too tired
	EXPECT_EQ(f.dim.tune_state, DIM_PARKING_TIRED);
	EXPECT_EQ(f.dim.profile_ix, 2);
	EXPECT_EQ(f.dim.tired, 10);
	for (int w = 0; w < 9; w++) {
		f.window(6400, 64000);
		EXPECT_EQ(f.dim.tune_state, DIM_PARKING_TIRED) << "window " << w;
	}
	EXPECT_EQ(f.dim.tired, 1);
	f.window(6400, 64000);
	EXPECT_EQ(f.dim.tired, 1) << "leaving parking steps once";
	EXPECT_EQ(f.dim.tune_state, DIM_GOING_LEFT) << "index is nonzero: go left";
	EXPECT_EQ(f.dim.profile_ix, 1);
}

TEST(Dim, equal_rates_within_ten_percent_are_the_same)
{
	NetFeeder f;
	f.feed();
	f.window(6400, 64000);
	// Parked on top with these rates; a window 5% higher stays parked.
	f.dim.tune_state = DIM_PARKING_ON_TOP;
	u8 ix = f.dim.profile_ix;
	struct dim_stats before = f.dim.prev_stats;
	f.window(6400 * 105 / 100, 64000 * 105 / 100);
	EXPECT_EQ(f.dim.tune_state, DIM_PARKING_ON_TOP);
	EXPECT_EQ(f.dim.profile_ix, ix);
	EXPECT_EQ(f.dim.prev_stats.bpms, before.bpms) << "parked on top keeps the rates it parked at";
	// 20% fewer bytes: worse, so parking ends.
	f.window(6400, 64000 * 80 / 100);
	EXPECT_NE(f.dim.tune_state, DIM_PARKING_ON_TOP);
}

TEST(Dim, rdma_form_steps_on_completions)
{
	struct dim d = {};
	INIT_WORK(&d.work, dim_work);
	d.tune_state = DIM_GOING_RIGHT;
	u64 now = 5000000;
	hosted_set_local_clock(now);
	rdma_dim(&d, 1); // starts measuring
	EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
	// A window with 4 completions per event over 1 ms.
	for (int i = 0; i < 63; i++) {
		now += 1000000 / 64;
		hosted_set_local_clock(now);
		rdma_dim(&d, 4);
	}
	EXPECT_EQ(d.profile_ix, 0);
	now += 1000000 / 64;
	hosted_set_local_clock(now);
	rdma_dim(&d, 4);
	// No previous completions: the same, and cpe_ratio above 0: stays.
	EXPECT_EQ(d.profile_ix, 0);
	EXPECT_GT(d.prev_stats.cpms, 0);
	// A window with many more completions: better, step right.
	for (int i = 0; i < 64; i++) {
		now += 1000000 / 64;
		hosted_set_local_clock(now);
		rdma_dim(&d, 40);
	}
	EXPECT_EQ(d.profile_ix, 1);
	EXPECT_EQ(d.state, DIM_APPLY_NEW_PROFILE);
	hosted_run_work();
	EXPECT_EQ(d.state, DIM_START_MEASURE);
}

} // namespace
