// Priority-inheriting rt_mutex on real threads: ordering by priority,
// boosting along lock chains and undoing it, deadlock detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include "hosted_sched.h"
#include <kavro/errno.h>
#include <kavro/rbtree.h>
#include <kavro/rtmutex.h>
#include <kavro/sched.h>

namespace {

bool eventually(const std::function<bool()> &cond)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

bool sleeping(struct task_struct *t)
{
	return t && task_state(t) != TASK_RUNNING && !READ_ONCE(t->on_cpu);
}

void set_prio(struct task_struct *t, int prio)
{
	t->prio = t->normal_prio = t->static_prio = prio;
}

// A holder that looks descheduled, so waiters sleep instead of spinning.
struct OffCpu {
	OffCpu() { current->on_cpu = 0; }
	~OffCpu() { current->on_cpu = 1; }
};

// A task that runs `body` on its own thread; its task is published first.
struct Task {
	std::atomic<struct task_struct *> task{nullptr};
	std::thread th;
	explicit Task(std::function<void()> body, int prio = DEFAULT_PRIO)
	{
		th = std::thread([this, body, prio] {
			set_prio(current, prio);
			task = current;
			body();
		});
		while (!task.load())
			std::this_thread::yield();
	}
	struct task_struct *t() { return task.load(); }
	void join() { th.join(); }
};

} // namespace

TEST(RtMutex, contended_increments_are_never_lost)
{
	static DEFINE_RT_MUTEX(lock);
	static long counter;
	counter = 0;
	std::vector<std::thread> ts;
	for (int i = 0; i < 4; i++)
		ts.emplace_back([i] {
			set_prio(current, i == 0 ? 50 : DEFAULT_PRIO);
			for (int n = 0; n < 3000; n++) {
				rt_mutex_lock(&lock);
				OffCpu off;
				long v = counter;
				if (n % 32 == 0)
					std::this_thread::yield();
				counter = v + 1;
				rt_mutex_unlock(&lock);
			}
			set_prio(current, DEFAULT_PRIO);
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(counter, 12000);
	EXPECT_EQ(lock.rtmutex.owner, nullptr);
}

TEST(RtMutex, realtime_waiter_goes_first_and_boosts_the_owner)
{
	static DEFINE_RT_MUTEX(lock);
	rt_mutex_lock(&lock);
	std::mutex order_lock;
	std::vector<int> order;
	auto waiter = [&](int id) {
		return [&, id] {
			rt_mutex_lock(&lock);
			{
				std::lock_guard<std::mutex> g(order_lock);
				order.push_back(id);
			}
			rt_mutex_unlock(&lock);
		};
	};
	std::vector<Task *> tasks;
	{
		OffCpu off;
		tasks.push_back(new Task(waiter(1)));
		ASSERT_TRUE(eventually([&] { return sleeping(tasks[0]->t()); }));
		tasks.push_back(new Task(waiter(2)));
		ASSERT_TRUE(eventually([&] { return sleeping(tasks[1]->t()); }));
		EXPECT_EQ(current->prio, DEFAULT_PRIO) << "normal waiters do not boost";
		tasks.push_back(new Task(waiter(3), 10));
		ASSERT_TRUE(eventually([&] { return sleeping(tasks[2]->t()); }));
		EXPECT_EQ(current->prio, 10) << "the real-time waiter lends its priority";
	}
	rt_mutex_unlock(&lock);
	EXPECT_EQ(current->prio, DEFAULT_PRIO) << "de-boosted before the hand-over";
	for (Task *t : tasks) {
		t->join();
		delete t;
	}
	EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

TEST(RtMutex, boost_follows_the_chain_and_is_undone_when_the_waiter_leaves)
{
	static DEFINE_RT_MUTEX(l1);
	static DEFINE_RT_MUTEX(l2);
	std::atomic<bool> release_b{false}, b_holds{false}, a_holds_l1{false};

	Task b([&] {
		rt_mutex_lock(&l2);
		b_holds = true;
		{
			OffCpu off;
			while (!release_b.load())
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		rt_mutex_unlock(&l2);
	});
	ASSERT_TRUE(eventually([&] { return b_holds.load(); }));

	Task a([&] {
		rt_mutex_lock(&l1);
		a_holds_l1 = true;
		rt_mutex_lock(&l2); // sleeps: B is off its CPU
		rt_mutex_unlock(&l2);
		rt_mutex_unlock(&l1);
	});
	ASSERT_TRUE(eventually([&] { return a_holds_l1.load() && sleeping(a.t()); }));

	std::atomic<int> r_result{1};
	Task r(
		[&] {
			r_result = rt_mutex_lock_interruptible(&l1);
			hosted_clear_signals(current);
		},
		10);
	ASSERT_TRUE(eventually([&] { return sleeping(r.t()); }));
	EXPECT_EQ(READ_ONCE(a.t()->prio), 10) << "owner of l1 boosted";
	EXPECT_EQ(READ_ONCE(b.t()->prio), 10) << "owner of l2, further down the chain, boosted";

	hosted_send_signal(r.t(), false);
	r.join();
	EXPECT_EQ(r_result.load(), -EINTR);
	EXPECT_EQ(READ_ONCE(a.t()->prio), DEFAULT_PRIO) << "de-boost reaches the first owner";
	EXPECT_EQ(READ_ONCE(b.t()->prio), DEFAULT_PRIO) << "de-boost walks the whole chain";

	release_b = true;
	b.join();
	a.join();
	EXPECT_EQ(l1.rtmutex.owner, nullptr);
	EXPECT_EQ(l2.rtmutex.owner, nullptr);
}

TEST(RtMutex, full_chain_walk_detects_a_cycle)
{
	// Two parked tasks stand for the owners; the locks are owned by proxy.
	std::atomic<bool> done{false};
	auto park = [&] {
		OffCpu off;
		while (!done.load())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	};
	Task ta(park), tb(park);
	struct rt_mutex_base l1, l2;
	rt_mutex_init_proxy_locked(&l1, ta.t());
	rt_mutex_init_proxy_locked(&l2, tb.t());

	struct rt_mutex_waiter wa, wb;
	rt_mutex_init_waiter(&wa);
	rt_mutex_init_waiter(&wb);
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l2, &wa, ta.t()), 0) << "A now waits for B";
	EXPECT_EQ(ta.t()->pi_blocked_on, &wa);
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &wb, tb.t()), -EDEADLK)
		<< "B waiting for A, who waits for B, closes a cycle";
	EXPECT_EQ(tb.t()->pi_blocked_on, nullptr) << "the refused waiter is removed";
	EXPECT_TRUE(RB_EMPTY_ROOT(&l1.waiters.rb_root));

	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &wb, ta.t()), -EDEADLK) << "owner waiting on itself";
	done = true;
	ta.join();
	tb.join();
}

// Hundreds of waiters at mixed priorities and deadlines get the lock in
// the order of the waiter tree: real-time and deadline waiters by
// priority, deadline waiters among themselves by earliest deadline, and
// equal waiters (every ordinary task counts as priority 120) in arrival
// order.
TEST(RtMutex, hundreds_of_waiters_are_served_by_priority_deadline_then_arrival)
{
	static DEFINE_RT_MUTEX(lock);
	struct Spec {
		int prio;
		u64 deadline;
	};
	// A fixed mix: deadline tasks (priority -1) with repeated deadlines,
	// real-time priorities with repeats, and ordinary tasks of several
	// nice levels, which the lock treats as equal.
	std::vector<Spec> specs;
	for (int i = 0; i < 240; i++) {
		switch (i % 6) {
		case 0: specs.push_back({-1, 1000 + (u64)((i * 37) % 11) * 10}); break;
		case 1: specs.push_back({(i * 7) % 99, 0}); break;
		case 2: specs.push_back({120 + (i % 3) * 5, 0}); break;
		case 3: specs.push_back({50, 0}); break;
		case 4: specs.push_back({100 + (i % 39), 0}); break;
		default: specs.push_back({(i * 13) % 40, 0}); break;
		}
	}
	auto lock_view = [](const Spec &s) { return s.prio < 100 ? s.prio : DEFAULT_PRIO; };
	std::vector<int> expect(specs.size());
	for (size_t i = 0; i < specs.size(); i++)
		expect[i] = (int)i;
	std::stable_sort(expect.begin(), expect.end(), [&](int a, int b) {
		int pa = lock_view(specs[a]), pb = lock_view(specs[b]);
		if (pa != pb)
			return pa < pb;
		if (pa < 0)
			return (s64)(specs[a].deadline - specs[b].deadline) < 0;
		return false;
	});

	std::mutex order_lock;
	std::vector<int> order;
	std::vector<Task *> tasks;
	rt_mutex_lock(&lock);
	{
		OffCpu off;
		for (size_t i = 0; i < specs.size(); i++) {
			const Spec s = specs[i];
			Task *t = new Task(
				[&, i, s] {
					current->dl.deadline = s.deadline;
					rt_mutex_lock(&lock);
					{
						std::lock_guard<std::mutex> g(order_lock);
						order.push_back((int)i);
					}
					rt_mutex_unlock(&lock);
					set_prio(current, DEFAULT_PRIO);
				},
				s.prio);
			tasks.push_back(t);
			// Arrival order is the order of creation: each waiter is
			// queued before the next one starts.
			ASSERT_TRUE(eventually([&] {
				return READ_ONCE(t->t()->pi_blocked_on) != nullptr && sleeping(t->t());
			})) << "waiter " << i << " never blocked";
		}
		EXPECT_EQ(current->prio, -1) << "the owner runs with its most important waiter's priority";
	}
	rt_mutex_unlock(&lock);
	for (Task *t : tasks) {
		t->join();
		delete t;
	}
	ASSERT_EQ(order.size(), specs.size());
	EXPECT_EQ(order, expect);
	EXPECT_EQ(lock.rtmutex.owner, nullptr);
	EXPECT_TRUE(RB_EMPTY_ROOT(&lock.rtmutex.waiters.rb_root));
}
