// Simple wait queues and the completions built on them, with host threads
// as the waiting tasks: one wake-up per call in arrival order, wake-all,
// and completion counts consumed once each (or never, after complete_all).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include <kavro/completion.h>
#include <kavro/sched.h>
#include <kavro/swait.h>

namespace {

// Polls for up to two seconds.
template <typename F> bool eventually(F f)
{
	for (int i = 0; i < 2000; i++) {
		if (f())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return f();
}

// Gives a thread that should not wake a chance to do so wrongly.
void settle()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

size_t queued(struct swait_queue_head *q)
{
	size_t n = 0;
	struct list_head *pos;
	unsigned long flags = _raw_spin_lock_irqsave(&q->lock);

	list_for_each(pos, &q->task_list)
		n++;
	raw_spin_unlock_irqrestore(&q->lock, flags);
	return n;
}

} // namespace

TEST(SchedSwait, one_wake_up_per_call_in_arrival_order_then_all)
{
	struct swait_queue_head q;
	std::atomic<bool> go{false};
	std::vector<int> order;
	std::mutex order_lock;
	std::vector<std::thread> threads;

	init_swait_queue_head(&q);
	// Queued one after the other, so arrival order is 0, 1, 2, 3.
	for (int i = 0; i < 4; i++) {
		threads.emplace_back([&, i] {
			swait_event_exclusive(q, go.load());
			std::lock_guard<std::mutex> g(order_lock);
			order.push_back(i);
		});
		ASSERT_TRUE(eventually([&] { return queued(&q) == (size_t)i + 1; }));
	}
	go = true;
	for (int woken = 1; woken <= 2; woken++) {
		swake_up_one(&q);
		ASSERT_TRUE(eventually([&] {
			std::lock_guard<std::mutex> g(order_lock);
			return order.size() == (size_t)woken;
		}));
		settle();
		std::lock_guard<std::mutex> g(order_lock);
		EXPECT_EQ(order.size(), (size_t)woken) << "one call woke more than one waiter";
		EXPECT_EQ(order.back(), woken - 1) << "not the oldest waiter";
	}
	EXPECT_EQ(queued(&q), 2u);
	swake_up_all(&q);
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(order.size(), 4u);
	EXPECT_FALSE(swait_active(&q));
}

TEST(SchedSwait, each_complete_releases_one_waiter_and_complete_all_every_one)
{
	struct completion c;
	std::atomic<int> done{0};
	std::vector<std::thread> threads;

	init_completion(&c);
	for (int i = 0; i < 3; i++)
		threads.emplace_back([&] {
			wait_for_completion(&c);
			done++;
		});
	ASSERT_TRUE(eventually([&] { return queued(&c.wait) == 3; }));
	complete(&c);
	ASSERT_TRUE(eventually([&] { return done == 1; }));
	settle();
	EXPECT_EQ(done, 1);
	EXPECT_EQ(c.done, 0u) << "the waiter consumed its count";
	complete_all(&c);
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(done, 3);
	// Completed for everybody: later waits pass and consume nothing.
	wait_for_completion(&c);
	EXPECT_TRUE(try_wait_for_completion(&c));
	EXPECT_EQ(c.done, COMPLETION_DONE_ALL);
}

TEST(SchedSwait, counts_are_consumed_once_each_without_sleeping)
{
	struct completion c;

	init_completion(&c);
	EXPECT_FALSE(completion_done(&c));
	EXPECT_FALSE(try_wait_for_completion(&c));
	complete(&c);
	complete(&c);
	EXPECT_TRUE(completion_done(&c));
	EXPECT_TRUE(try_wait_for_completion(&c));
	EXPECT_TRUE(try_wait_for_completion(&c));
	EXPECT_FALSE(try_wait_for_completion(&c));
	// A completion that arrived earlier is taken by the next wait at once.
	complete(&c);
	EXPECT_EQ(wait_for_completion_timeout(&c, 1), 1ul);
	EXPECT_EQ(wait_for_completion_timeout(&c, 1), 0ul) << "nothing left: the wait times out";
}
