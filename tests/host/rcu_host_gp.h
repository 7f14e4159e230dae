// A real normal-RCU grace-period engine for tests of the algorithms built
// on RCU (rcu_sync, per-CPU semaphores). Read-side sections on the host
// are preemption-disabled stretches of a thread; a grace period forces a
// full barrier on every thread of the process (membarrier) and then waits
// until every registered thread has been seen with a zero preemption
// count. Callbacks run on a background thread after such a grace period;
// the engine can be paused so that a test holds callbacks back.
//
// Include from exactly one test file per executable: it defines the
// kernel's call_rcu, synchronize_rcu and rcu_barrier, which take the
// place of the hosted layer's weak stand-ins.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include <kavro/rcupdate.h>
#include <kavro/sched.h>

namespace rcu_host_gp {

// x86-64 membarrier(2): the number and commands are the system-call ABI.
constexpr long kMembarrierSyscall = 324;
constexpr int kCmdPrivateExpedited = 8;
constexpr int kCmdRegisterPrivateExpedited = 16;

// Per registered thread: its preemption count and its RCU reader nesting.
struct Counts {
	int *preempt;
	int *nesting;
	bool operator==(const Counts &o) const { return preempt == o.preempt; }
};
// Never destroyed: the engine thread still waits on them when the program exits.
inline std::mutex &reg_lock = *new std::mutex;
inline std::vector<Counts> &counters = *new std::vector<Counts>;

inline std::mutex &cb_lock = *new std::mutex;
inline std::condition_variable &cb_cv = *new std::condition_variable;
inline std::deque<struct rcu_head *> &queued = *new std::deque<struct rcu_head *>;
inline unsigned long n_queued, n_invoked;
inline bool paused;
inline bool started;

inline std::atomic<long> grace_periods{0};
inline std::atomic<long> barriers{0};
inline std::atomic<long> queued_total{0};

inline void full_barrier_everywhere()
{
	static bool registered = [] {
		if (syscall(kMembarrierSyscall, kCmdRegisterPrivateExpedited, 0, 0) != 0) {
			std::perror("membarrier register");
			std::abort();
		}
		return true;
	}();
	(void)registered;
	if (syscall(kMembarrierSyscall, kCmdPrivateExpedited, 0, 0) != 0) {
		std::perror("membarrier");
		std::abort();
	}
}

// A thread that runs read-side sections registers for its lifetime.
struct Reader {
	Counts count;
	Reader() : count{preempt_count_ptr(), &current->rcu_read_lock_nesting}
	{
		std::lock_guard<std::mutex> g(reg_lock);
		counters.push_back(count);
	}
	~Reader()
	{
		std::lock_guard<std::mutex> g(reg_lock);
		counters.erase(std::find(counters.begin(), counters.end(), count));
	}
};

inline void wait_for_readers()
{
	Counts self{preempt_count_ptr(), nullptr};
	full_barrier_everywhere();
	std::vector<Counts> snap;
	{
		std::lock_guard<std::mutex> g(reg_lock);
		snap = counters;
	}
	for (const Counts &c : snap) {
		if (c == self)
			continue;
		// A registered thread cannot leave while we look: its Reader
		// unregisters under reg_lock, which we take per check.
		for (;;) {
			std::unique_lock<std::mutex> g(reg_lock);
			if (std::find(counters.begin(), counters.end(), c) == counters.end())
				break;
			if (__atomic_load_n(c.preempt, __ATOMIC_RELAXED) == 0 &&
			    __atomic_load_n(c.nesting, __ATOMIC_RELAXED) <= 0)
				break;
			g.unlock();
			std::this_thread::yield();
		}
	}
	full_barrier_everywhere();
	grace_periods++;
}

inline void engine()
{
	for (;;) {
		std::vector<struct rcu_head *> batch;
		{
			std::unique_lock<std::mutex> g(cb_lock);
			cb_cv.wait(g, [] { return !paused && !queued.empty(); });
			batch.assign(queued.begin(), queued.end());
			queued.clear();
		}
		wait_for_readers();
		for (struct rcu_head *h : batch)
			h->func(h);
		{
			std::lock_guard<std::mutex> g(cb_lock);
			n_invoked += batch.size();
		}
		cb_cv.notify_all();
	}
}

inline void pause()
{
	std::lock_guard<std::mutex> g(cb_lock);
	paused = true;
}

inline void resume()
{
	{
		std::lock_guard<std::mutex> g(cb_lock);
		paused = false;
	}
	cb_cv.notify_all();
}

inline long pending()
{
	std::lock_guard<std::mutex> g(cb_lock);
	return (long)queued.size();
}

} // namespace rcu_host_gp

extern "C" {

void synchronize_rcu(void)
{
	rcu_host_gp::wait_for_readers();
}

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	using namespace rcu_host_gp;
	head->func = func;
	std::lock_guard<std::mutex> g(cb_lock);
	if (!started) {
		started = true;
		std::thread(engine).detach();
	}
	queued.push_back(head);
	n_queued++;
	queued_total++;
	cb_cv.notify_all();
}

void rcu_barrier(void)
{
	using namespace rcu_host_gp;
	barriers++;
	std::unique_lock<std::mutex> g(cb_lock);
	unsigned long target = n_queued;
	cb_cv.wait(g, [target] { return n_invoked >= target; });
}

} // extern "C"
