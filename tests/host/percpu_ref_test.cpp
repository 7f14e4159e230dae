// Per-CPU reference counts on real threads with a real grace-period
// engine: release exactly once and never before the grace period, the
// confirmation order, dead initialisation, queued switches and exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rcu_host_gp.h"

#include "kavro_host.h"
#include <kavro/percpu-refcount.h>

namespace {

std::atomic<int> releases;
std::atomic<int> order;
std::atomic<int> confirm_seen, release_seen;

void count_release(struct percpu_ref *)
{
	releases++;
	release_seen = ++order;
}

void confirm(struct percpu_ref *)
{
	confirm_seen = ++order;
}

class PercpuRef : public ::testing::Test {
protected:
	void SetUp() override
	{
		releases = 0;
		order = 0;
		confirm_seen = release_seen = 0;
		rcu_host_gp::resume();
		hosted_take_log();
	}
	void TearDown() override
	{
		rcu_host_gp::resume();
		rcu_barrier();
	}
};

template <typename F> void on_threads(int n, F f)
{
	std::vector<std::thread> ts;
	for (int i = 0; i < n; i++)
		ts.emplace_back([&f, i] {
			rcu_host_gp::Reader reader;
			f(i);
		});
	for (auto &t : ts)
		t.join();
}

TEST_F(PercpuRef, release_runs_once_and_only_after_the_grace_period)
{
	struct percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);

	// Gets on many CPUs, puts on others: only the sum means anything.
	on_threads(8, [&](int) {
		for (int i = 0; i < 1000; i++)
			percpu_ref_get(&ref);
	});
	on_threads(4, [&](int) {
		for (int i = 0; i < 2000; i++)
			percpu_ref_put(&ref);
	});
	EXPECT_FALSE(percpu_ref_is_zero(&ref)) << "a live count is never zero";

	rcu_host_gp::pause();
	percpu_ref_kill(&ref);
	EXPECT_TRUE(percpu_ref_is_dying(&ref));
	EXPECT_FALSE(percpu_ref_tryget_live(&ref)) << "a killed count takes no live references";
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(releases, 0) << "released before the grace period";

	rcu_host_gp::resume();
	rcu_barrier();
	EXPECT_EQ(releases, 1);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	percpu_ref_exit(&ref);
	EXPECT_TRUE(percpu_ref_is_zero(&ref)) << "the final count survives exit";
}

TEST_F(PercpuRef, extra_references_delay_release_until_their_puts)
{
	struct percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	percpu_ref_get_many(&ref, 3);
	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_EQ(releases, 0);
	EXPECT_TRUE(percpu_ref_tryget(&ref)) << "atomic mode above zero still takes references";
	percpu_ref_put_many(&ref, 3);
	EXPECT_EQ(releases, 0);
	percpu_ref_put(&ref);
	EXPECT_EQ(releases, 1);
	EXPECT_FALSE(percpu_ref_tryget(&ref)) << "no reference once zero";
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, kill_confirmation_runs_before_release)
{
	struct percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
	rcu_host_gp::pause();
	percpu_ref_kill_and_confirm(&ref, confirm);
	EXPECT_EQ(confirm_seen, 0) << "confirmed before the grace period";
	rcu_host_gp::resume();
	rcu_barrier();
	EXPECT_EQ(confirm_seen, 1);
	EXPECT_EQ(release_seen, 2);
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, dead_initialisation_is_zero_and_reinit_revives_it)
{
	struct percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
	EXPECT_TRUE(percpu_ref_is_zero(&ref));
	EXPECT_TRUE(percpu_ref_is_dying(&ref));

	percpu_ref_reinit(&ref);
	EXPECT_FALSE(percpu_ref_is_dying(&ref));
	EXPECT_FALSE(percpu_ref_is_zero(&ref)) << "reinit holds one reference in per-CPU mode";
	EXPECT_EQ(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0ul);

	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_EQ(releases, 1);
	percpu_ref_exit(&ref);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(PercpuRef, a_second_switch_waits_for_the_pending_one)
{
	struct percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	rcu_host_gp::pause();
	percpu_ref_switch_to_atomic(&ref, confirm);

	std::atomic<bool> second_done{false};
	std::thread second([&] {
		percpu_ref_switch_to_percpu(&ref);
		second_done = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(second_done) << "the second switch did not wait";
	EXPECT_EQ(confirm_seen, 0);

	rcu_host_gp::resume();
	second.join();
	EXPECT_EQ(confirm_seen, 1);
	EXPECT_EQ(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC, 0ul) << "back in per-CPU mode";

	percpu_ref_kill(&ref);
	rcu_barrier();
	EXPECT_EQ(releases, 1);
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, switching_under_concurrent_traffic_keeps_the_count)
{
	struct percpu_ref ref;
	ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	std::atomic<bool> stop{false};
	constexpr int kThreads = 6, kHeld = 50;

	std::vector<std::thread> ts;
	for (int t = 0; t < kThreads; t++)
		ts.emplace_back([&] {
			rcu_host_gp::Reader reader;
			for (int i = 0; i < kHeld; i++)
				percpu_ref_get(&ref);
			while (!stop) {
				percpu_ref_get(&ref);
				percpu_ref_put(&ref);
			}
		});
	for (int round = 0; round < 5; round++) {
		percpu_ref_switch_to_atomic_sync(&ref);
		percpu_ref_switch_to_percpu(&ref);
	}
	percpu_ref_switch_to_atomic_sync(&ref);
	stop = true;
	for (auto &t : ts)
		t.join();

	EXPECT_EQ(atomic_long_read(&ref.data->count), 1 + kThreads * kHeld);
	percpu_ref_put_many(&ref, kThreads * kHeld);
	EXPECT_EQ(releases, 0);
	percpu_ref_kill(&ref);
	EXPECT_EQ(releases, 1) << "atomic mode releases at once";
	percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, allocation_failure_is_reported)
{
	struct percpu_ref ref;
	hosted_fail_allocations_after(0);
	EXPECT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(ref.percpu_count_ptr, 0ul);
}

} // namespace
