// Expedited grace periods over CPUs that are real threads: cross-CPU calls
// arrive when a CPU thread takes its interrupts, idle CPUs are never
// interrupted, readers hold the expedited grace period until they unlock,
// and concurrent requesters share one expedited grace period.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hosted_api.h"
#include "hosted_workqueue.h"
#include "rcu_machine.h"

namespace {

// Runs synchronize_rcu_expedited() on a helper thread while this thread
// keeps driving its own CPU; returns once the call returned.
bool expedite_while_driving(int callers = 1)
{
	std::atomic<int> returned{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < callers; i++)
		threads.emplace_back([&] {
			synchronize_rcu_expedited();
			returned++;
		});
	bool ok = eventually([&] {
		drive_this_cpu();
		return returned.load() == callers;
	});
	for (auto &t : threads)
		t.join();
	return ok;
}

struct ExpFixture : ::testing::Test {
	void SetUp() override
	{
		rcu_test_boot();
		rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	}
};

} // namespace

TEST(RcuExpBoot, a_call_before_the_scheduler_is_itself_a_grace_period)
{
	rcu_test_boot();
	rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
	unsigned long before = READ_ONCE(rcu_state.expedited_sequence);
	synchronize_rcu_expedited();
	EXPECT_EQ(READ_ONCE(rcu_state.expedited_sequence), before + 4);
	EXPECT_EQ(rcu_seq_state(rcu_state.expedited_sequence), 0);
	cond_synchronize_rcu_expedited(RCU_GET_STATE_COMPLETED);
	EXPECT_EQ(READ_ONCE(rcu_state.expedited_sequence), before + 4)
		<< "a completed cookie must not wait";
}

TEST_F(ExpFixture, idle_cpus_are_not_interrupted_and_running_ones_report)
{
	RcuCpu busy;
	RcuCpu idle;
	idle.set_reporting(false);
	idle.run_on([] {
		unsigned long flags;
		local_irq_save(flags);
		ct_idle_enter();
		local_irq_restore(flags);
	});
	unsigned long before = READ_ONCE(rcu_state.expedited_sequence);
	ASSERT_TRUE(expedite_while_driving()) << "the expedited grace period never ended";
	EXPECT_EQ(READ_ONCE(rcu_state.expedited_sequence), before + 4);
	EXPECT_EQ(rcu_get_root()->expmask, 0UL);
	idle.run_on([] {
		unsigned long flags;
		local_irq_save(flags);
		ct_idle_exit();
		local_irq_restore(flags);
	});
}

TEST_F(ExpFixture, a_reader_interrupted_by_the_handler_blocks_until_its_unlock)
{
	RcuCpu reader;
	std::atomic<bool> inside{false};
	std::atomic<bool> release{false};
	std::atomic<bool> finished{false};
	reader.set_reporting(false);
	std::thread cmd([&] {
		reader.run_on([&] {
			rcu_read_lock();
			inside = true;
			// Take interrupts while inside the reader, as a long reader would.
			while (!release.load())
				hosted_cpu_poll();
			rcu_read_unlock();
		});
	});
	while (!inside.load())
		std::this_thread::yield();

	unsigned long before = READ_ONCE(rcu_state.expedited_sequence);
	std::thread exp([&] {
		synchronize_rcu_expedited();
		finished = true;
	});
	// The handler reaches the reader whenever its thread next polls, which
	// on a loaded machine can take a while: wait for the mark, not a time.
	EXPECT_TRUE(eventually([&] {
		drive_this_cpu();
		return READ_ONCE(rcu_data_of(reader.cpu())->cpu_no_qs.b.exp);
	})) << "the handler did not mark the reader's CPU";
	for (int i = 0; i < 100; i++) {
		drive_this_cpu();
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	EXPECT_FALSE(finished.load()) << "the expedited grace period ended inside a reader";
	release = true;
	EXPECT_TRUE(eventually([&] {
		drive_this_cpu();
		return finished.load();
	})) << "the outermost unlock did not report the expedited quiescent state";
	exp.join();
	cmd.join();
	EXPECT_EQ(READ_ONCE(rcu_state.expedited_sequence), before + 4);
}

TEST_F(ExpFixture, a_reader_preempted_before_the_start_blocks_until_it_unlocks)
{
	struct task_struct *me = current;
	struct rcu_node *leaf = this_rcu_data()->mynode;
	unsigned long flags;
	std::atomic<bool> finished{false};

	rcu_read_lock();
	local_irq_save(flags);
	rcu_note_context_switch(true);
	local_irq_restore(flags);

	std::thread exp([&] {
		synchronize_rcu_expedited();
		finished = true;
	});
	ASSERT_TRUE(eventually([&] {
		drive_this_cpu();
		return READ_ONCE(leaf->exp_tasks) == &me->rcu_node_entry;
	})) << "the queued reader was not made to block the expedited grace period";
	for (int i = 0; i < 200; i++) {
		drive_this_cpu();
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	EXPECT_FALSE(finished.load());
	rcu_read_unlock();
	EXPECT_EQ(READ_ONCE(leaf->exp_tasks), nullptr) << "the unlock left exp_tasks set";
	EXPECT_TRUE(eventually([&] {
		drive_this_cpu();
		return finished.load();
	}));
	exp.join();
}

TEST_F(ExpFixture, concurrent_callers_share_grace_periods)
{
	RcuCpu busy;
	unsigned long before = READ_ONCE(rcu_state.expedited_sequence);
	ASSERT_TRUE(expedite_while_driving(4));
	unsigned long after = READ_ONCE(rcu_state.expedited_sequence);
	// Callers that arrived before a grace period began share it: at
	// least one grace period, at most one per caller.
	EXPECT_GE(after, before + 4);
	EXPECT_LE(after, before + 4 * 4) << "more expedited grace periods than callers";

	// A caller whose number is already reached returns without a new one.
	unsigned long s = rcu_seq_snap(&rcu_state.expedited_sequence);
	ASSERT_TRUE(expedite_while_driving());
	EXPECT_TRUE(ULONG_CMP_GE(READ_ONCE(rcu_state.expedited_sequence), s));
}

TEST_F(ExpFixture, polled_expedited_cookies_are_served_by_the_work_item)
{
	RcuCpu busy;
	struct rcu_node *leaf = this_rcu_data()->mynode;
	unsigned long cookie = start_poll_synchronize_rcu_expedited();
	EXPECT_FALSE(poll_state_synchronize_rcu(cookie));
	EXPECT_EQ(leaf->exp_seq_poll_rq, cookie);
	(void)start_poll_synchronize_rcu_expedited();
	EXPECT_EQ(hosted_pending_work(), 1) << "two requests must queue the work once";

	std::atomic<bool> ran{false};
	std::thread worker([&] {
		hosted_run_work();
		ran = true;
	});
	EXPECT_TRUE(eventually([&] {
		drive_this_cpu();
		return ran.load();
	}));
	worker.join();
	EXPECT_TRUE(poll_state_synchronize_rcu(cookie)) << "the work returned before the cookie elapsed";
	EXPECT_EQ(leaf->exp_seq_poll_rq, (unsigned long)RCU_GET_STATE_COMPLETED);
}
