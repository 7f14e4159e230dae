// Tasks RCU: queue set-up arithmetic, grace periods that wait for runnable
// tasks until they switch voluntarily, exiting tasks between the exit
// hooks, callbacks and barriers, and the rude flavour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "hosted_api.h"
#include "kavro_host.h"
#include "hosted_tasks.h"
#include "hosted_workqueue.h"
#include <kavro/rcupdate.h>
#include <kavro/rcupdate_tasks.h>
#include <kavro/rcupdate_trace.h>
#include <kavro/sched.h>
#include <kavro/percpu.h>
#include <kavro/slab.h>

#include "../../kernel/rcu/tasks.h"

namespace {

using namespace std::chrono_literals;

template <typename F> bool eventually(F cond, int ms = 20000)
{
	for (int i = 0; i < ms; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(1ms);
	}
	return cond();
}

// A task that the scan sees but that no host thread runs.
struct FakeTask {
	struct task_struct t;
	FakeTask()
	{
		t = {};
		t.usage.counter = 1;
		t.rcu_tasks_idle_cpu = -1;
		INIT_LIST_HEAD(&t.rcu_tasks_holdout_list);
		INIT_LIST_HEAD(&t.rcu_tasks_exit_list);
		INIT_LIST_HEAD(&t.trc_holdout_list);
		INIT_LIST_HEAD(&t.trc_blkd_node);
		t.trc_ipi_to_cpu = -1;
		t.cpu = 1;
		t.on_rq = 1;
		hosted_task_list_add(&t);
	}
	~FakeTask() { hosted_task_list_del(&t); }
};

// The flavours' threads: started once for the whole program.
void start_gp_threads()
{
	static bool started = [] {
		rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
		hosted_work_thread_start();
		tasks_cblist_init_generic();
		rcu_init_tasks_generic();
		for (struct rcu_tasks *rtp : {&rcu_tasks, &rcu_tasks_rude, &rcu_tasks_trace})
			std::thread([rtp] { rcu_tasks_kthread(rtp); }).detach();
		EXPECT_TRUE(eventually([] {
			return rcu_tasks.kthread_ptr && rcu_tasks_rude.kthread_ptr && rcu_tasks_trace.kthread_ptr;
		}));
		return true;
	}();
	(void)started;
}

} // namespace

// Must run first: the flavours are not set up yet.
TEST(RcuTasks, synchronize_before_the_scheduler_warns_and_returns)
{
	rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
	hosted_take_log();
	unsigned long seq = rcu_tasks.tasks_gp_seq;
	synchronize_rcu_tasks();
	EXPECT_EQ(rcu_tasks.tasks_gp_seq, seq);
	EXPECT_NE(hosted_take_log().find("synchronize_RCU Tasks() called too soon"), std::string::npos);
}

TEST(RcuTasks, queue_setup_spreads_cpus_over_the_queue_limit)
{
	struct Case {
		int lim_param;
		unsigned int cpus;
		int shift, lim;
		bool adjust;
	} cases[] = {
		{-1, 512, 9, 1, true}, // automatic: one queue, adjusted under contention
		{0, 8, 3, 1, false},   // 0 behaves as 1 without adjustment
		{3, 8, 2, 3, false},   // floor(log2(8/3)) = 1, but 7 >> 1 = 3 >= 3
		{100, 8, 0, 8, false}, // cut to the CPU count
		{1, 1, 0, 1, false},
	};
	unsigned int saved_ids = nr_cpu_ids;
	for (const Case &c : cases) {
		static struct rcu_tasks rt;
		rt = {};
		rt.name = "Test";
		nr_cpu_ids = c.cpus;
		rcu_task_enqueue_lim = c.lim_param;
		rcu_task_cb_adjust = false;
		cblist_init_generic(&rt);
		EXPECT_EQ(rt.percpu_enqueue_shift, c.shift) << "lim " << c.lim_param << " cpus " << c.cpus;
		EXPECT_EQ(rt.percpu_enqueue_lim, c.lim) << "lim " << c.lim_param << " cpus " << c.cpus;
		EXPECT_EQ(rt.percpu_dequeue_lim, c.lim);
		EXPECT_EQ(rcu_task_cb_adjust, c.adjust);
		EXPECT_EQ(rcu_task_cpu_ids, (int)c.cpus);
		free_percpu(rt.rtpcpu);
		kfree(rt.rtpcp_array);
	}
	nr_cpu_ids = saved_ids;
	rcu_task_enqueue_lim = -1;
	rcu_task_cb_adjust = false;
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Test: Setting shift to 2 and lim to 3 rcu_task_cb_adjust=0 rcu_task_cpu_ids=8."),
		  std::string::npos)
		<< log;
}

TEST(RcuTasks, grace_period_waits_for_a_runnable_task_until_it_switches_voluntarily)
{
	start_gp_threads();
	FakeTask busy;
	std::atomic<bool> done{false};
	std::thread waiter([&] {
		synchronize_rcu_tasks();
		done = true;
	});
	// Wait until the scan has made it a holdout.
	ASSERT_TRUE(eventually([&] { return READ_ONCE(busy.t.rcu_tasks_holdout) != 0; }));
	std::this_thread::sleep_for(300ms);
	EXPECT_FALSE(done.load()) << "the grace period ended while a runnable task had not switched";
	// An involuntary switch changes nothing.
	rcu_tasks_qs(&busy.t, true);
	std::this_thread::sleep_for(200ms);
	EXPECT_FALSE(done.load()) << "a preempted task was taken as quiescent";
	__atomic_fetch_add(&busy.t.nvcsw, 1, __ATOMIC_RELAXED);
	EXPECT_TRUE(eventually([&] { return done.load(); })) << "a voluntary switch did not end the wait";
	waiter.join();
	EXPECT_TRUE(list_empty(&busy.t.rcu_tasks_holdout_list));
	EXPECT_EQ(busy.t.usage.counter, 1) << "the holdout's reference was not dropped";
}

TEST(RcuTasks, user_mode_on_an_adaptive_tick_cpu_is_quiescent)
{
	start_gp_threads();
	FakeTask user;
	std::atomic<bool> done{false};
	std::thread waiter([&] {
		synchronize_rcu_tasks();
		done = true;
	});
	ASSERT_TRUE(eventually([&] { return READ_ONCE(user.t.rcu_tasks_holdout) != 0; }));
	EXPECT_FALSE(done.load());
	WRITE_ONCE(user.t.rcu_tasks_idle_cpu, 3);
	EXPECT_TRUE(eventually([&] { return done.load(); }));
	waiter.join();
}

TEST(RcuTasks, idle_and_sleeping_tasks_never_hold_up_a_grace_period)
{
	start_gp_threads();
	FakeTask idle, sleeping;
	idle.t.flags = PF_IDLE;
	sleeping.t.on_rq = 0;
	auto start = std::chrono::steady_clock::now();
	synchronize_rcu_tasks();
	EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
	EXPECT_FALSE(idle.t.rcu_tasks_holdout);
	EXPECT_FALSE(sleeping.t.rcu_tasks_holdout);
}

TEST(RcuTasks, exiting_task_between_the_exit_hooks_holds_up_the_grace_period)
{
	start_gp_threads();
	std::atomic<bool> in_exit{false}, finish{false}, done{false};
	std::thread exiting([&] {
		current->on_rq = 1;
		exit_tasks_rcu_start();
		in_exit = true;
		while (!finish.load())
			std::this_thread::sleep_for(1ms);
		exit_tasks_rcu_finish();
		current->on_rq = 0; // gone from the run queue for good
	});
	while (!in_exit.load())
		std::this_thread::yield();
	std::thread waiter([&] {
		synchronize_rcu_tasks();
		done = true;
	});
	std::this_thread::sleep_for(400ms);
	EXPECT_FALSE(done.load()) << "a task between the exit hooks was missed";
	finish = true;
	exiting.join();
	EXPECT_TRUE(eventually([&] { return done.load(); }));
	waiter.join();
}

TEST(RcuTasks, callbacks_run_after_a_grace_period_and_barrier_waits_for_them)
{
	start_gp_threads();
	static std::atomic<int> ran;
	ran = 0;
	constexpr int kCbs = 40;
	static struct rcu_head heads[kCbs];
	for (int i = 0; i < kCbs; i++)
		call_rcu_tasks(&heads[i], [](struct rcu_head *) { ran++; });
	unsigned long seq = rcu_tasks.tasks_gp_seq;
	rcu_barrier_tasks();
	EXPECT_EQ(ran.load(), kCbs) << "the barrier returned before every callback ran";
	EXPECT_NE(rcu_tasks.tasks_gp_seq, seq) << "callbacks ran without a grace period";

	// Nothing queued: the barrier completes at once.
	auto start = std::chrono::steady_clock::now();
	rcu_barrier_tasks();
	EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(RcuTasks, rude_flavour_runs_work_everywhere_and_its_callbacks)
{
	start_gp_threads();
	unsigned long ipis = rcu_tasks_rude.n_ipis;
	synchronize_rcu_tasks_rude();
	EXPECT_GT(rcu_tasks_rude.n_ipis, ipis);
	static std::atomic<int> ran;
	ran = 0;
	static struct rcu_head head;
	call_rcu_tasks_rude(&head, [](struct rcu_head *) { ran++; });
	rcu_barrier_tasks_rude();
	EXPECT_EQ(ran.load(), 1);
}

TEST(RcuTasks, state_lines_name_the_flavours)
{
	start_gp_threads();
	hosted_take_log();
	show_rcu_tasks_gp_kthreads();
	rcu_tasks_torture_stats_print("tt", "tf");
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("rcu_tasks: RTGS_"), std::string::npos) << log;
	EXPECT_NE(log.find("rcu_tasks_rude: RTGS_"), std::string::npos) << log;
	EXPECT_NE(log.find(" k"), std::string::npos) << log;
	EXPECT_NE(log.find("tttf Tasks RCU g"), std::string::npos) << log;
	EXPECT_NE(log.find("\tEnqueue shift 9 limit 1 Dequeue limit 1 gpseq "), std::string::npos) << log;
}

TEST(RcuTasksTrace, nested_reader_takes_the_slow_path_only_at_the_outermost_unlock)
{
	struct task_struct *t = current;
	rcu_read_lock_trace();
	rcu_read_lock_trace();
	t->trc_reader_special.b.need_qs = TRC_NEED_QS | TRC_NEED_QS_CHECKED;
	rcu_read_unlock_trace();
	EXPECT_EQ(t->trc_reader_nesting, 1);
	EXPECT_EQ(t->trc_reader_special.b.need_qs, TRC_NEED_QS | TRC_NEED_QS_CHECKED)
		<< "an inner unlock reported";
	rcu_read_unlock_trace();
	EXPECT_EQ(t->trc_reader_nesting, 0);
	EXPECT_EQ(t->trc_reader_special.b.need_qs, TRC_NEED_QS_CHECKED) << "the outermost unlock did not report";
	t->trc_reader_special.s = 0;
}

TEST(RcuTasksTrace, need_qs_exchange_changes_only_from_the_expected_value)
{
	FakeTask f;
	f.t.trc_reader_special.b.blocked = 1;
	EXPECT_EQ(rcu_trc_cmpxchg_need_qs(&f.t, 1, 2), 0) << "changed from an unexpected value";
	EXPECT_EQ(f.t.trc_reader_special.b.need_qs, 0);
	EXPECT_EQ(rcu_trc_cmpxchg_need_qs(&f.t, 0, 3), 0);
	EXPECT_EQ(f.t.trc_reader_special.b.need_qs, 3);
	EXPECT_EQ(f.t.trc_reader_special.b.blocked, 1) << "the exchange lost another byte of the word";
}

TEST(RcuTasksTrace, preempted_reader_holds_the_grace_period_until_its_outermost_unlock)
{
	start_gp_threads();
	FakeTask reader;
	reader.t.on_rq = 0;
	reader.t.trc_reader_nesting = 1;
	rcu_tasks_trace_qs(&reader.t); // switched out inside its section
	ASSERT_TRUE(reader.t.trc_reader_special.b.blocked);

	std::atomic<bool> done{false};
	std::thread waiter([&] {
		synchronize_rcu_tasks_trace();
		done = true;
	});
	ASSERT_TRUE(eventually([&] {
		return __atomic_load_n(&reader.t.trc_reader_special.b.need_qs, __ATOMIC_ACQUIRE) ==
		       (TRC_NEED_QS | TRC_NEED_QS_CHECKED);
	})) << "the blocked reader was not marked";
	std::this_thread::sleep_for(200ms);
	EXPECT_FALSE(done.load()) << "the grace period ended with a reader inside";

	// Its outermost unlock, as the reader itself would run it.
	WRITE_ONCE(reader.t.trc_reader_nesting, INT_MIN);
	rcu_read_unlock_trace_special(&reader.t);
	EXPECT_EQ(reader.t.trc_reader_nesting, 0);
	EXPECT_FALSE(reader.t.trc_reader_special.b.blocked);
	EXPECT_TRUE(list_empty(&reader.t.trc_blkd_node)) << "still on the blocked list";
	EXPECT_TRUE(eventually([&] { return done.load(); })) << "the unlock did not end the grace period";
	waiter.join();
	EXPECT_TRUE(list_empty(&reader.t.trc_holdout_list));
	EXPECT_EQ(reader.t.usage.counter, 1) << "the holdout reference was not dropped";
}

TEST(RcuTasksTrace, task_caught_in_its_unlock_is_examined_again)
{
	start_gp_threads();
	FakeTask reader;
	reader.t.on_rq = 0;
	reader.t.trc_reader_nesting = 1;
	rcu_tasks_trace_qs(&reader.t);
	WRITE_ONCE(reader.t.trc_reader_nesting, INT_MIN); // unlock in progress
	std::atomic<bool> done{false};
	std::thread waiter([&] {
		synchronize_rcu_tasks_trace();
		done = true;
	});
	ASSERT_TRUE(eventually([&] { return !list_empty(&reader.t.trc_holdout_list); }));
	std::this_thread::sleep_for(100ms);
	EXPECT_FALSE(done.load());
	// The unlock finishes without a report due: the next re-check sees it quiescent.
	reader.t.trc_reader_special.b.blocked = 0;
	{
		unsigned long flags;
		struct rcu_tasks_percpu *rtpcp = per_cpu_ptr(rcu_tasks_trace.rtpcpu, reader.t.trc_blkd_cpu);
		raw_spin_lock_irqsave(&rtpcp->lock, flags);
		list_del_init(&reader.t.trc_blkd_node);
		raw_spin_unlock_irqrestore(&rtpcp->lock, flags);
	}
	WRITE_ONCE(reader.t.trc_reader_nesting, 0);
	EXPECT_TRUE(eventually([&] { return done.load(); }));
	waiter.join();
}

TEST(RcuTasksTrace, callbacks_and_barrier)
{
	start_gp_threads();
	static std::atomic<int> ran;
	ran = 0;
	static struct rcu_head heads[5];
	for (auto &h : heads)
		call_rcu_tasks_trace(&h, [](struct rcu_head *) { ran++; });
	rcu_barrier_tasks_trace();
	EXPECT_EQ(ran.load(), 5);
	hosted_take_log();
	show_rcu_tasks_trace_gp_kthread();
	EXPECT_NE(hosted_take_log().find("rcu_tasks_trace: RTGS_"), std::string::npos);
}
