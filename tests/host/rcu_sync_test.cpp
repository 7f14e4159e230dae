// rcu_sync: writers pay one grace period to switch readers to the slow
// path, writers in quick succession share it, and the switch returns to
// idle one full grace period after the last writer left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rcu_host_gp.h"

#include "kavro_host.h"
#include <kavro/rcu_sync.h>
#include <kavro/rcupdate.h>

namespace {

int state(struct rcu_sync *rs)
{
	return __atomic_load_n(&rs->gp_state, __ATOMIC_ACQUIRE);
}

// Resumes the engine and waits until the record has gone idle.
void drain_to_idle(struct rcu_sync *rs)
{
	rcu_host_gp::resume();
	for (int i = 0; i < 10000 && state(rs) != GP_IDLE; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(state(rs), GP_IDLE) << "the record never returned to idle";
}

} // namespace

TEST(RcuSync, first_writer_waits_one_grace_period_and_a_second_does_not)
{
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	ASSERT_TRUE(rcu_sync_is_idle(&rs));

	long gps = rcu_host_gp::grace_periods;
	rcu_sync_enter(&rs);
	EXPECT_EQ(rcu_host_gp::grace_periods - gps, 1) << "the first writer must wait exactly one grace period";
	EXPECT_EQ(state(&rs), GP_PASSED);
	EXPECT_FALSE(rcu_sync_is_idle(&rs));

	gps = rcu_host_gp::grace_periods;
	std::thread second([&] {
		rcu_sync_enter(&rs);
		rcu_sync_exit(&rs);
	});
	second.join();
	EXPECT_EQ(rcu_host_gp::grace_periods - gps, 0) << "a writer arriving while one is inside waited";
	EXPECT_EQ(state(&rs), GP_PASSED) << "the first writer is still inside";

	rcu_host_gp::pause();
	rcu_sync_exit(&rs);
	EXPECT_EQ(state(&rs), GP_EXIT);
	EXPECT_FALSE(rcu_sync_is_idle(&rs)) << "readers went back to the fast path without a grace period";
	drain_to_idle(&rs);
	rcu_sync_dtor(&rs);
}

TEST(RcuSync, writer_entering_during_exit_does_not_wait)
{
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	rcu_host_gp::pause();
	rcu_sync_exit(&rs);
	ASSERT_EQ(state(&rs), GP_EXIT);

	long gps = rcu_host_gp::grace_periods;
	rcu_sync_enter(&rs); // engine paused: would hang if it waited for the callback
	EXPECT_EQ(rcu_host_gp::grace_periods - gps, 0);
	EXPECT_EQ(state(&rs), GP_EXIT);

	// The pending callback finds a writer inside and lets it stay.
	rcu_host_gp::resume();
	for (int i = 0; i < 10000 && state(&rs) != GP_PASSED; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(state(&rs), GP_PASSED);
	rcu_sync_exit(&rs);
	drain_to_idle(&rs);
	rcu_sync_dtor(&rs);
}

TEST(RcuSync, quick_enter_exit_pairs_queue_one_callback_that_runs_twice)
{
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	rcu_host_gp::pause();
	long queued = rcu_host_gp::queued_total;
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	EXPECT_EQ(state(&rs), GP_REPLAY);
	EXPECT_EQ(rcu_host_gp::queued_total - queued, 1) << "more than one callback queued";
	EXPECT_EQ(rcu_host_gp::pending(), 1);

	drain_to_idle(&rs);
	EXPECT_EQ(rcu_host_gp::queued_total - queued, 2)
		<< "the callback must requeue itself once after the replayed exit";
	rcu_sync_dtor(&rs);
}

TEST(RcuSync, destructor_of_an_idle_record_does_not_wait)
{
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	long barriers = rcu_host_gp::barriers;
	rcu_sync_dtor(&rs);
	EXPECT_EQ(rcu_host_gp::barriers - barriers, 0);
}

TEST(RcuSync, destructor_waits_for_the_pending_callback)
{
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	// Whatever the callback's progress, the record is idle once the destructor returns.
	rcu_sync_dtor(&rs);
	EXPECT_EQ(state(&rs), GP_IDLE);
}

TEST(RcuSync, writers_queued_behind_the_first_wake_after_its_grace_period)
{
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	// Hold the first writer in its grace period by keeping a reader inside.
	std::atomic<bool> in{false}, out{false};
	std::thread reader([&] {
		rcu_host_gp::Reader r;
		rcu_read_lock();
		in = true;
		while (!out.load())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		rcu_read_unlock();
	});
	while (!in.load())
		std::this_thread::yield();

	std::atomic<int> entered{0};
	std::thread w1([&] { rcu_sync_enter(&rs); entered++; });
	while (state(&rs) != GP_ENTER)
		std::this_thread::yield();
	std::thread w2([&] { rcu_sync_enter(&rs); entered++; });
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(entered.load(), 0) << "a writer passed while a fast-path reader could still be inside";
	out = true;
	w1.join();
	w2.join();
	reader.join();
	EXPECT_EQ(entered.load(), 2);
	EXPECT_EQ(state(&rs), GP_PASSED);
	rcu_sync_exit(&rs);
	rcu_sync_exit(&rs);
	drain_to_idle(&rs);
	rcu_sync_dtor(&rs);
}
