// Closures: the last put starting the next step, guard-bit checks, wait
// lists woken in order, synchronous waits with and without a time-out,
// and reference counting from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include "hosted_workqueue.h"

#include <kavro/closure.h>
#include <kavro/errno.h>

namespace {

struct Step {
	struct closure cl;
	std::atomic<int> ran{0};
	std::atomic<unsigned> remaining_seen{0};
	std::thread::id ran_on;
	std::vector<int> *order = nullptr;
	int id = 0;
};

CLOSURE_CALLBACK(record_step)
{
	closure_type(st, Step, cl);
	st->remaining_seen = (unsigned)atomic_read(&cl->remaining);
	st->ran_on = std::this_thread::get_id();
	if (st->order)
		st->order->push_back(st->id);
	st->ran++;
}

// A step that finishes the closure so that its parent is released.
CLOSURE_CALLBACK(record_and_return)
{
	closure_type(st, Step, cl);
	st->ran++;
	closure_return(cl);
}

class Closure : public ::testing::Test {
protected:
	void SetUp() override { hosted_take_log(); }
	void TearDown() override
	{
		EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
	}
};

TEST_F(Closure, next_step_runs_in_the_context_of_the_last_put)
{
	Step st;
	closure_init(&st.cl, nullptr);
	closure_get(&st.cl);
	closure_get(&st.cl);
	continue_at(&st.cl, record_step, nullptr);
	EXPECT_EQ(st.ran.load(), 0);
	closure_put(&st.cl);
	EXPECT_EQ(st.ran.load(), 0) << "one reference is still out";

	std::thread other([&] { closure_put(&st.cl); });
	std::thread::id other_id = other.get_id();
	other.join();
	EXPECT_EQ(st.ran.load(), 1);
	EXPECT_EQ(st.ran_on, other_id) << "no workqueue: runs where the last put happened";
	EXPECT_EQ(st.remaining_seen.load(), 0x40000001u) << "running, one reference";
	EXPECT_FALSE(st.cl.closure_get_happened);
	closure_return(&st.cl);
}

TEST_F(Closure, next_step_on_a_workqueue_is_queued_not_run)
{
	struct workqueue_struct *wq = (struct workqueue_struct *)0x1; // any non-NULL queue
	Step st;
	closure_init(&st.cl, nullptr);
	closure_get(&st.cl);
	continue_at(&st.cl, record_step, wq);
	closure_put(&st.cl);
	EXPECT_EQ(st.ran.load(), 0);
	EXPECT_EQ(hosted_run_work(), 1);
	EXPECT_EQ(st.ran.load(), 1);
	EXPECT_EQ(st.remaining_seen.load(), 0x40000001u);
	closure_return(&st.cl);
}

TEST_F(Closure, guard_bits_catch_a_put_too_many)
{
	struct closure cl;
	closure_init_stack(&cl);
	closure_return(&cl); // count 0, finished
	closure_put(&cl);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("closure has guard bits set: a8000000"), std::string::npos) << log;
}

TEST_F(Closure, ref_hitting_zero_while_waiting_warns)
{
	struct closure cl;
	closure_init_stack(&cl);
	// Claim a wait-list reference that was never taken.
	atomic_add(CLOSURE_WAITING, &cl.remaining);
	closure_sub(&cl, CLOSURE_RUNNING + 1);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("closure ref hit 0 with incorrect flags set: 10000000"), std::string::npos)
		<< log;
}

TEST_F(Closure, wait_list_wakes_in_arrival_order)
{
	struct closure_waitlist wl = {};
	std::vector<int> order;
	Step a, b;
	a.order = b.order = &order;
	a.id = 1;
	b.id = 2;
	for (Step *s : {&a, &b}) {
		closure_init(&s->cl, nullptr);
		EXPECT_TRUE(closure_wait(&wl, &s->cl));
		EXPECT_TRUE(s->cl.closure_get_happened);
	}
	EXPECT_FALSE(closure_wait(&wl, &a.cl)) << "already waiting";
	EXPECT_EQ((unsigned)atomic_read(&a.cl.remaining), 0x50000002u);
	for (Step *s : {&a, &b})
		continue_at(&s->cl, record_step, nullptr);
	EXPECT_TRUE(order.empty());
	closure_wake_up(&wl);
	EXPECT_EQ(order, (std::vector<int>{1, 2}));
	EXPECT_TRUE(llist_empty(&wl.list));
	for (Step *s : {&a, &b})
		closure_return(&s->cl);
}

TEST_F(Closure, destructor_runs_and_parent_is_released)
{
	Step parent;
	closure_init(&parent.cl, nullptr);
	continue_at(&parent.cl, record_step, nullptr);
	EXPECT_EQ(parent.ran.load(), 1) << "no other reference: runs at once";
	// parent is running again, with one reference: give it a child.
	Step child;
	closure_init(&child.cl, &parent.cl);
	EXPECT_EQ(closure_nr_remaining(&parent.cl), 2u);
	parent.ran = 0;
	continue_at(&parent.cl, record_step, nullptr);
	EXPECT_EQ(parent.ran.load(), 0) << "the child keeps the parent";

	static std::atomic<int> destroyed;
	destroyed = 0;
	closure_return_with_destructor(&child.cl, [](struct work_struct *) { destroyed++; });
	EXPECT_EQ(destroyed.load(), 1);
	EXPECT_EQ(parent.ran.load(), 1) << "the child's end released the parent";
	closure_return(&parent.cl);
}

TEST_F(Closure, sync_timeout_of_zero_takes_the_closure_back)
{
	struct closure cl;
	closure_init_stack(&cl);
	closure_get(&cl);
	closure_get(&cl);
	EXPECT_EQ(__closure_sync_timeout(&cl, 0), -ETIME);
	EXPECT_EQ((unsigned)atomic_read(&cl.remaining), 0x40000003u)
		<< "running again, with its references";
	closure_put(&cl);
	closure_put(&cl);
	EXPECT_EQ(closure_sync_timeout(&cl, 0), 0) << "nothing outstanding";
	closure_return(&cl);
}

TEST_F(Closure, sync_waits_for_puts_from_other_threads)
{
	struct closure cl;
	closure_init_stack(&cl);
	std::atomic<int> puts{0};
	std::vector<std::thread> workers;
	for (int i = 0; i < 4; i++) {
		closure_get(&cl);
		workers.emplace_back([&] {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			puts++;
			closure_put(&cl);
		});
	}
	closure_sync(&cl);
	EXPECT_EQ(puts.load(), 4) << "closure_sync returned before every put";
	EXPECT_EQ((unsigned)atomic_read(&cl.remaining), 0x40000001u);

	closure_get(&cl);
	workers.emplace_back([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		closure_put(&cl);
	});
	EXPECT_EQ(closure_sync_timeout(&cl, 250 * 10), 0) << "the put came well within the time-out";
	for (auto &w : workers)
		w.join();
	closure_return(&cl);
}

TEST_F(Closure, return_sync_drops_the_parent_exactly_once)
{
	Step parent;
	closure_init(&parent.cl, nullptr);

	// No other reference: no sleep, the parent loses one reference here.
	struct closure a;
	closure_init(&a, &parent.cl);
	EXPECT_EQ(closure_nr_remaining(&parent.cl), 2u);
	closure_return_sync(&a);
	EXPECT_EQ(closure_nr_remaining(&parent.cl), 1u);

	// With a reference out, it sleeps until that put, which drops the parent.
	struct closure b;
	closure_init(&b, &parent.cl);
	closure_get(&b);
	std::atomic<bool> put_done{false};
	std::thread late([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		put_done = true;
		closure_put(&b);
	});
	closure_return_sync(&b);
	EXPECT_TRUE(put_done) << "returned before the outstanding reference was put";
	late.join();
	EXPECT_EQ(closure_nr_remaining(&parent.cl), 1u) << "parent dropped more or less than once";
	closure_return(&parent.cl);
}

// Many operations taking and dropping references concurrently: the next
// step runs exactly once, after the last of them.
TEST_F(Closure, refcount_completion_under_many_threads)
{
	for (int round = 0; round < 20; round++) {
		Step parent;
		closure_init(&parent.cl, nullptr);
		auto *st = new Step;
		closure_init(&st->cl, &parent.cl);
		std::atomic<int> finished_ops{0};
		constexpr int kThreads = 8, kOps = 200;
		for (int i = 0; i < kThreads * kOps; i++)
			closure_get(&st->cl);
		std::vector<std::thread> threads;
		for (int t = 0; t < kThreads; t++)
			threads.emplace_back([&] {
				for (int i = 0; i < kOps; i++) {
					// Nested get/put pairs interleave with the final puts.
					closure_get(&st->cl);
					closure_put(&st->cl);
					finished_ops++;
					closure_put(&st->cl);
				}
			});
		continue_at(&st->cl, record_and_return, nullptr);
		for (auto &th : threads)
			th.join();
		EXPECT_EQ(st->ran.load(), 1) << "round " << round;
		EXPECT_EQ(finished_ops.load(), kThreads * kOps);
		EXPECT_EQ(closure_nr_remaining(&parent.cl), 1u) << "child finished and released its parent";
		delete st;
		closure_return(&parent.cl);
	}
}

} // namespace
