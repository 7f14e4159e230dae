// A small machine for tree RCU tests: the grace-period thread on a host
// thread, and CPUs that are host threads taking commands. Each CPU thread
// brings itself online for RCU, then loops: take its "interrupts"
// (hosted_cpu_poll), run a queued command, and pass a quiescent state when
// the test lets it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hosted_rcu.h"
#include "kavro_host.h"
#include <kavro/context_tracking.h>
#include <kavro/irqflags.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/smp.h>

#include "../../kernel/rcu/rcu_seq.h"
#include "../../kernel/rcu/tree.h"

inline bool eventually(const std::function<bool()> &cond, int seconds = 20)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

// Builds the tree once per process with enough CPUs for every thread.
inline void rcu_test_boot(unsigned int cpus = 64)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	nr_cpu_ids = cpus;
	rcu_init();
	hosted_cpu_set_online(smp_processor_id(), true);
	rcu_scheduler_fully_active = 1;
}

class RcuCpu {
public:
	RcuCpu() : th_([this] { run(); })
	{
		while (cpu_.load() < 0)
			std::this_thread::yield();
	}
	// The CPU goes offline for RCU from its own thread; its callbacks move
	// to the destroying thread's CPU.
	~RcuCpu()
	{
		int me = cpu_.load();
		stop_ = true;
		th_.join();
		if (!auto_offline_)
			return;
		struct rcu_data *rdp = rcu_data_of(me);
		if (rcu_segcblist_is_enabled(&rdp->cblist))
			rcutree_migrate_callbacks(me);
		rcutree_dead_cpu((unsigned int)me);
	}
	// The test takes the CPU down itself.
	void manual_offline() { auto_offline_ = false; }
	int cpu() const { return cpu_.load(); }
	// Whether the CPU passes quiescent states on its own.
	void set_reporting(bool on) { reporting_ = on; }
	// Runs f on this CPU and waits for it.
	void run_on(const std::function<void()> &f)
	{
		std::atomic<bool> done{false};
		{
			std::lock_guard<std::mutex> g(lock_);
			cmds_.push_back([&] {
				f();
				done = true;
			});
		}
		while (!done.load())
			std::this_thread::yield();
	}

private:
	void run()
	{
		int me = smp_processor_id();
		rcutree_prepare_cpu((unsigned int)me);
		unsigned long flags;
		local_irq_save(flags);
		rcutree_report_cpu_starting((unsigned int)me);
		local_irq_restore(flags);
		rcutree_online_cpu((unsigned int)me);
		hosted_cpu_set_online(me, true);
		cpu_ = me;
		while (!stop_.load()) {
			hosted_cpu_poll();
			std::function<void()> cmd;
			{
				std::lock_guard<std::mutex> g(lock_);
				if (!cmds_.empty()) {
					cmd = cmds_.front();
					cmds_.pop_front();
				}
			}
			if (cmd)
				cmd();
			if (reporting_.load()) {
				local_irq_save(flags);
				rcu_sched_clock_irq(0);
				local_irq_restore(flags);
				hosted_cpu_poll();
				rcu_core();
			}
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
		if (rcu_cpu_online(me)) {
			local_irq_save(flags);
			rcutree_report_cpu_dead();
			local_irq_restore(flags);
		}
		hosted_cpu_set_online(me, false);
	}

	std::atomic<int> cpu_{-1};
	std::atomic<bool> stop_{false};
	std::atomic<bool> reporting_{true};
	bool auto_offline_ = true;
	std::mutex lock_;
	std::deque<std::function<void()>> cmds_;
	std::thread th_;
};

// What the calling thread (a CPU) does between checks: take interrupts,
// tick, run the core.
inline void drive_this_cpu()
{
	unsigned long flags;
	hosted_cpu_poll();
	local_irq_save(flags);
	rcu_sched_clock_irq(0);
	local_irq_restore(flags);
	hosted_cpu_poll();
	rcu_core();
}

// The grace-period thread on a host thread, for the lifetime of the object.
class GpThread {
public:
	GpThread() : th_([] { rcu_gp_kthread(nullptr); })
	{
		while (!READ_ONCE(rcu_state.gp_kthread))
			std::this_thread::yield();
	}
	// Lets the grace period under way finish first, so that the next test
	// starts from an idle state; the destroying thread is a CPU that drives.
	~GpThread()
	{
		eventually([] {
			drive_this_cpu();
			return !rcu_gp_in_progress() &&
			       !(READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT);
		});
		rcu_gp_kthread_stop();
		th_.join();
	}

private:
	std::thread th_;
};

