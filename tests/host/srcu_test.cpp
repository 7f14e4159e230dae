// Sleepable RCU: updaters wait for exactly the readers that could see the
// old state, readers never wait, and SRCU notifier chains use both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include <kavro/notifier.h>
#include <kavro/rcupdate.h>
#include <kavro/srcu.h>

namespace {

// Synchronous waits only wait once the scheduler runs.
struct SchedulerRunning {
	SchedulerRunning() { rcu_scheduler_active = RCU_SCHEDULER_RUNNING; }
	~SchedulerRunning() { rcu_scheduler_active = RCU_SCHEDULER_INACTIVE; }
};

struct Obj {
	long magic = 0x5a5a;
};

} // namespace

TEST(Srcu, updater_waits_for_a_sleeping_reader)
{
	SchedulerRunning running;
	struct srcu_struct ss;
	ASSERT_EQ(init_srcu_struct(&ss), 0);

	std::atomic<bool> in_reader{false}, release{false}, synced{false};
	std::thread reader([&] {
		int idx = srcu_read_lock(&ss);
		in_reader = true;
		while (!release.load())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		srcu_read_unlock(&ss, idx);
	});
	while (!in_reader.load())
		std::this_thread::yield();

	unsigned long cookie = get_state_synchronize_srcu(&ss);
	EXPECT_FALSE(poll_state_synchronize_srcu(&ss, cookie));
	std::thread updater([&] {
		synchronize_srcu(&ss);
		synced = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(60));
	EXPECT_FALSE(synced.load()) << "the grace period ended while a reader was still inside";
	release = true;
	reader.join();
	updater.join();
	EXPECT_TRUE(synced.load());
	EXPECT_TRUE(poll_state_synchronize_srcu(&ss, cookie));
	EXPECT_TRUE(poll_state_synchronize_srcu(&ss, RCU_GET_STATE_COMPLETED));
	EXPECT_FALSE(srcu_readers_active(&ss));
	cleanup_srcu_struct(&ss);
}

TEST(Srcu, retired_objects_are_never_seen_after_the_grace_period)
{
	SchedulerRunning running;
	static struct srcu_struct ss;
	ASSERT_EQ(init_srcu_struct(&ss), 0);
	static Obj *current_obj;
	current_obj = new Obj;
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0}, reads{0};

	std::vector<std::thread> readers;
	for (int r = 0; r < 3; r++)
		readers.emplace_back([&] {
			while (!stop.load()) {
				SrcuReadGuard g(&ss);
				Obj *o = srcu_dereference(current_obj, &ss);
				if (o->magic != 0x5a5a)
					bad++;
				reads++;
			}
		});

	while (reads.load() < 100)
		std::this_thread::yield();
	// New readers keep arriving; every grace period must still end.
	for (int i = 0; i < 50; i++) {
		Obj *n = new Obj;
		Obj *old = current_obj;
		__atomic_store_n(&current_obj, n, __ATOMIC_RELEASE);
		synchronize_srcu(&ss);
		old->magic = 0; // a reader still holding it would notice
		delete old;
	}
	stop = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(reads.load(), 0);
	delete current_obj;
	cleanup_srcu_struct(&ss);
}

TEST(Srcu, notifier_chain_unregisters_after_its_callers_leave)
{
	SchedulerRunning running;
	struct srcu_notifier_head nh;
	srcu_init_notifier_head(&nh);
	static std::atomic<int> calls;
	calls = 0;
	struct notifier_block a = {}, b = {};
	a.notifier_call = [](struct notifier_block *, unsigned long, void *) {
		calls++;
		return NOTIFY_OK;
	};
	a.priority = 1;
	b.notifier_call = a.notifier_call;
	ASSERT_EQ(srcu_notifier_chain_register(&nh, &a), 0);
	ASSERT_EQ(srcu_notifier_chain_register(&nh, &b), 0);
	EXPECT_EQ(srcu_notifier_call_chain(&nh, 0, nullptr), NOTIFY_OK);
	EXPECT_EQ(calls.load(), 2);
	EXPECT_EQ(srcu_notifier_chain_unregister(&nh, &a), 0);
	EXPECT_EQ(srcu_notifier_chain_unregister(&nh, &a), -ENOENT);
	srcu_notifier_call_chain(&nh, 0, nullptr);
	EXPECT_EQ(calls.load(), 3);
	EXPECT_EQ(srcu_notifier_chain_unregister(&nh, &b), 0);
	cleanup_srcu_struct(&nh.srcu);
}
