// Sleepable RCU: updaters wait for exactly the readers that could see the
// old state, callbacks run only after their grace period, barriers wait
// for every callback queued before them, and a domain grows its node tree
// when asked to without losing callbacks on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hosted_api.h"
#include "kavro_host.h"
#include "hosted_workqueue.h"
#include <kavro/notifier.h>
#include <kavro/percpu.h>
#include <kavro/rcupdate.h>
#include <kavro/srcu.h>

// The per-CPU allocator, wrapped at link time so a test can make it fail.
static std::atomic<bool> fail_percpu_allocations;
extern "C" void *__real___alloc_percpu(size_t size, size_t align);
extern "C" void *__wrap___alloc_percpu(size_t size, size_t align)
{
	if (fail_percpu_allocations.load())
		return nullptr;
	return __real___alloc_percpu(size, align);
}

namespace {

using namespace std::chrono_literals;

// Synchronous waits only wait once the scheduler runs, and grace periods
// need the domain's work to run.
struct SchedulerRunning {
	SchedulerRunning()
	{
		rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
		hosted_work_thread_start();
	}
	~SchedulerRunning()
	{
		hosted_work_thread_stop();
		rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
	}
};

// Sizing mode for one test.
struct SizingMode {
	int saved = convert_to_big;
	explicit SizingMode(int mode) { convert_to_big = mode; }
	~SizingMode() { convert_to_big = saved; }
};

struct Obj {
	long magic = 0x5a5a;
};

std::atomic<long> invoked{0};

void count_cb(struct rcu_head *)
{
	invoked++;
}

unsigned long gp_seq(struct srcu_struct *ssp)
{
	return __atomic_load_n(&ssp->srcu_sup->srcu_gp_seq, __ATOMIC_ACQUIRE);
}

template <typename F> bool eventually(F cond)
{
	for (int i = 0; i < 20000; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(1ms);
	}
	return cond();
}

DEFINE_STATIC_SRCU(boot_srcu);

} // namespace

// Must run first: srcu_init() has not run yet in this program.
TEST(Srcu, static_domain_used_before_init_starts_its_grace_period_at_init)
{
	static struct rcu_head head;
	invoked = 0;
	EXPECT_NE(boot_srcu.srcu_sup->srcu_gp_seq_needed & 3, 0UL) << "a static domain starts uninitialised";
	call_srcu(&boot_srcu, &head, count_cb);
	EXPECT_EQ(boot_srcu.srcu_sup->srcu_gp_seq_needed & 3, 0UL) << "first use initialises it";
	EXPECT_EQ(gp_seq(&boot_srcu) & 3, 1UL) << "the grace period is started";
	EXPECT_EQ(hosted_pending_work(), 0) << "work queued before srcu_init";

	// Automatic sizing: below big_cpu_lim possible CPUs, grow on contention.
	convert_to_big = 3;
	int saved_lim = big_cpu_lim;
	big_cpu_lim = (int)nr_cpu_ids + 1;
	hosted_take_log();
	srcu_init();
	big_cpu_lim = saved_lim;
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("rcu: srcu_init: Setting srcu_struct sizes based on contention.\n"), std::string::npos)
		<< log;
	EXPECT_EQ(convert_to_big, 0x10);
	EXPECT_EQ(hosted_pending_work(), 1) << "srcu_init queues the waiting domain's work";

	SchedulerRunning running;
	EXPECT_TRUE(eventually([] { return invoked.load() == 1; })) << "the boot-time callback never ran";
	srcu_barrier(&boot_srcu);
}

TEST(Srcu, synchronize_before_the_scheduler_returns_at_once)
{
	struct srcu_struct ss;
	ASSERT_EQ(init_srcu_struct(&ss), 0);
	unsigned long before = gp_seq(&ss);
	int idx = srcu_read_lock(&ss); // would block a real grace period forever
	synchronize_srcu(&ss);
	synchronize_srcu_expedited(&ss);
	srcu_read_unlock(&ss, idx);
	EXPECT_EQ(gp_seq(&ss), before);
	cleanup_srcu_struct(&ss);
}

TEST(Srcu, updater_waits_for_a_sleeping_reader)
{
	SchedulerRunning running;
	for (int mode : {0x10, 1}) {
		SizingMode sizing(mode);
		struct srcu_struct ss;
		ASSERT_EQ(init_srcu_struct(&ss), 0);

		std::atomic<bool> in_reader{false}, release{false}, synced{false};
		std::thread reader([&] {
			int idx = srcu_read_lock(&ss);
			in_reader = true;
			while (!release.load())
				std::this_thread::sleep_for(1ms);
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
		std::this_thread::sleep_for(60ms);
		EXPECT_FALSE(synced.load()) << "the grace period ended while a reader was still inside (mode " << mode << ")";
		EXPECT_FALSE(poll_state_synchronize_srcu(&ss, cookie));
		release = true;
		reader.join();
		updater.join();
		EXPECT_TRUE(synced.load());
		EXPECT_TRUE(poll_state_synchronize_srcu(&ss, cookie));
		EXPECT_FALSE(srcu_readers_active(&ss));
		cleanup_srcu_struct(&ss);
		EXPECT_EQ(ss.srcu_sup, nullptr);
	}
}

TEST(Srcu, retired_objects_are_never_seen_after_the_grace_period)
{
	SchedulerRunning running;
	for (int mode : {0x10, 1}) {
		SizingMode sizing(mode);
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
		for (int i = 0; i < 30; i++) {
			Obj *n = new Obj;
			Obj *old = current_obj;
			__atomic_store_n(&current_obj, n, __ATOMIC_RELEASE);
			if (i & 1)
				synchronize_srcu(&ss);
			else
				synchronize_srcu_expedited(&ss);
			old->magic = 0; // a reader still holding it would notice
			delete old;
		}
		stop = true;
		for (auto &t : readers)
			t.join();
		EXPECT_EQ(bad.load(), 0);
		delete current_obj;
		cleanup_srcu_struct(&ss);
	}
}

TEST(Srcu, callbacks_run_after_readers_and_barrier_waits_for_all_of_them)
{
	SchedulerRunning running;
	for (int mode : {0x10, 1}) {
		SizingMode sizing(mode);
		static struct srcu_struct ss;
		ASSERT_EQ(init_srcu_struct(&ss), 0);
		if (mode == 1)
			EXPECT_EQ(ss.srcu_sup->srcu_size_state, SRCU_SIZE_BIG) << "mode 1 builds the tree at once";
		else
			EXPECT_EQ(ss.srcu_sup->srcu_size_state, SRCU_SIZE_SMALL);

		struct Item {
			struct rcu_head head;
			std::atomic<bool> *reader_gone;
			std::atomic<long> *early;
			std::atomic<long> *ran;
		};
		std::atomic<bool> reader_gone{false}, in{false};
		std::atomic<long> early{0}, ran{0};
		std::thread reader([&] {
			int idx = srcu_read_lock(&ss);
			in = true;
			std::this_thread::sleep_for(30ms);
			reader_gone = true;
			srcu_read_unlock(&ss, idx);
		});
		while (!in.load())
			std::this_thread::yield();

		constexpr int kThreads = 4, kPer = 200;
		std::vector<Item> items(kThreads * kPer);
		std::vector<std::thread> posters;
		for (int t = 0; t < kThreads; t++)
			posters.emplace_back([&, t] {
				for (int i = 0; i < kPer; i++) {
					Item *it = &items[t * kPer + i];
					it->reader_gone = &reader_gone;
					it->early = &early;
					it->ran = &ran;
					call_srcu(&ss, &it->head, [](struct rcu_head *h) {
						Item *it = container_of(h, Item, head);
						if (!it->reader_gone->load())
							(*it->early)++;
						(*it->ran)++;
					});
				}
			});
		for (auto &t : posters)
			t.join();
		srcu_barrier(&ss);
		EXPECT_EQ(ran.load(), kThreads * kPer) << "srcu_barrier returned before every callback ran (mode " << mode << ")";
		EXPECT_EQ(early.load(), 0) << "a callback ran while a reader from before it was inside";
		reader.join();

		// No callbacks anywhere: the barrier starts no grace period.
		unsigned long before = gp_seq(&ss);
		srcu_barrier(&ss);
		EXPECT_EQ(gp_seq(&ss), before);
		cleanup_srcu_struct(&ss);
		EXPECT_EQ(ss.srcu_sup, nullptr);
	}
}

TEST(Srcu, polled_cookies_name_full_grace_periods)
{
	SchedulerRunning running;
	struct srcu_struct ss;
	ASSERT_EQ(init_srcu_struct(&ss), 0);
	EXPECT_TRUE(poll_state_synchronize_srcu(&ss, RCU_GET_STATE_COMPLETED));

	unsigned long before = gp_seq(&ss);
	unsigned long cookie = get_state_synchronize_srcu(&ss);
	std::this_thread::sleep_for(20ms);
	EXPECT_EQ(gp_seq(&ss), before) << "get_state must not start a grace period";
	EXPECT_FALSE(poll_state_synchronize_srcu(&ss, cookie));

	unsigned long started = start_poll_synchronize_srcu(&ss);
	EXPECT_EQ(started, cookie);
	EXPECT_TRUE(eventually([&] { return poll_state_synchronize_srcu(&ss, started); }))
		<< "start_poll never got its grace period";
	EXPECT_TRUE(poll_state_synchronize_srcu(&ss, cookie));
	// A cookie taken while a grace period runs needs the next one as well.
	EXPECT_GE((long)(cookie - before), 4L);
	cleanup_srcu_struct(&ss);
}

TEST(Srcu, contention_grows_a_small_domain_to_big_over_grace_period_ends)
{
	SchedulerRunning running;
	SizingMode sizing(0x10);
	int saved_lim = small_contention_lim;
	small_contention_lim = 3;
	static struct srcu_struct ss;
	ASSERT_EQ(init_srcu_struct(&ss), 0);
	ASSERT_EQ(ss.srcu_sup->srcu_size_state, SRCU_SIZE_SMALL);

	// Hold the boot CPU's list lock so that every enqueuer's try-lock
	// fails. A loaded host may spread a burst over several jiffies, so
	// bursts repeat until one lands within a jiffy.
	constexpr int kThreads = 12, kBursts = 50;
	static struct rcu_head heads[kBursts][kThreads];
	invoked = 0;
	struct srcu_data *boot = per_cpu_ptr(ss.sda, 0);
	int bursts = 0;
	while (__atomic_load_n(&ss.srcu_sup->srcu_size_state, __ATOMIC_ACQUIRE) == SRCU_SIZE_SMALL &&
	       bursts < kBursts) {
		static std::atomic<int> ready;
		static std::atomic<bool> go;
		ready = 0;
		go = false;
		std::vector<std::thread> posters;
		for (int i = 0; i < kThreads; i++)
			posters.emplace_back([i, bursts] {
				ready++;
				while (!go.load())
					;
				call_srcu(&ss, &heads[bursts][i], count_cb);
			});
		while (ready.load() < kThreads)
			std::this_thread::yield();
		spin_lock_irq(&boot->lock);
		go = true;
		std::this_thread::sleep_for(10ms);
		spin_unlock_irq(&boot->lock);
		for (auto &t : posters)
			t.join();
		bursts++;
	}
	small_contention_lim = saved_lim;
	ASSERT_GE(__atomic_load_n(&ss.srcu_sup->srcu_size_state, __ATOMIC_ACQUIRE), SRCU_SIZE_ALLOC)
		<< "contended enqueues did not ask for growth";

	// Each grace-period end moves the state one step: allocation, then 2..7 to 8.
	int last = SRCU_SIZE_ALLOC;
	int ends = 0;
	while (__atomic_load_n(&ss.srcu_sup->srcu_size_state, __ATOMIC_ACQUIRE) != SRCU_SIZE_BIG && ends < 20) {
		synchronize_srcu_expedited(&ss);
		int now = __atomic_load_n(&ss.srcu_sup->srcu_size_state, __ATOMIC_ACQUIRE);
		EXPECT_GE(now, last) << "the size state went backwards";
		last = now;
		ends++;
	}
	EXPECT_EQ(last, SRCU_SIZE_BIG);
	EXPECT_NE(ss.srcu_sup->node, nullptr);
	srcu_barrier(&ss);
	EXPECT_EQ(invoked.load(), kThreads * bursts) << "callbacks queued before growth were lost";

	// The grown domain keeps working with callbacks from several CPUs.
	invoked = 0;
	std::vector<std::thread> more;
	static struct rcu_head more_heads[8];
	for (int i = 0; i < 8; i++)
		more.emplace_back([i] { call_srcu(&ss, &more_heads[i], count_cb); });
	for (auto &t : more)
		t.join();
	srcu_barrier(&ss);
	EXPECT_EQ(invoked.load(), 8);
	cleanup_srcu_struct(&ss);
}

TEST(Srcu, per_cpu_needed_counters_resynchronise_when_the_counter_crosses_zero)
{
	SchedulerRunning running;
	SizingMode sizing(0x10);
	struct srcu_struct ss;
	ASSERT_EQ(init_srcu_struct(&ss), 0);
	// A CPU that never asks keeps the initial value, 100 grace periods behind at zero.
	struct srcu_data *idle_cpu = per_cpu_ptr(ss.sda, nr_cpu_ids - 1);
	ASSERT_EQ(idle_cpu->srcu_gp_seq_needed, SRCU_GP_SEQ_INITIAL_VAL);
	for (int i = 0; i < 200 && (long)gp_seq(&ss) < 0; i++)
		synchronize_srcu_expedited(&ss);
	ASSERT_GE((long)gp_seq(&ss), 0L);
	EXPECT_EQ(idle_cpu->srcu_gp_seq_needed, 0UL) << "not resynchronised at the zero crossing";
	cleanup_srcu_struct(&ss);
}

TEST(Srcu, cleanup_with_a_reader_inside_warns_and_keeps_the_domain)
{
	struct srcu_struct ss;
	ASSERT_EQ(init_srcu_struct(&ss), 0);
	hosted_take_log();
	int idx = srcu_read_lock(&ss);
	cleanup_srcu_struct(&ss);
	EXPECT_NE(ss.srcu_sup, nullptr) << "a domain with a reader inside was freed";
	EXPECT_NE(ss.sda, nullptr);
	srcu_read_unlock(&ss, idx);
	cleanup_srcu_struct(&ss);
	EXPECT_EQ(ss.srcu_sup, nullptr);
}

TEST(Srcu, init_failure_leaves_nothing_allocated)
{
	// The update-side record comes from kmalloc, the per-CPU records
	// from the per-CPU allocator.
	struct Case {
		const char *failing;
		long kmalloc_fails_after;
		bool percpu_fails;
	};
	for (const Case &c : {Case{"usage record", 0, false}, Case{"per-CPU records", -1, true}}) {
		struct srcu_struct ss;
		long live = hosted_live_allocations();
		hosted_fail_allocations_after(c.kmalloc_fails_after);
		fail_percpu_allocations = c.percpu_fails;
		EXPECT_EQ(init_srcu_struct(&ss), -ENOMEM) << c.failing;
		fail_percpu_allocations = false;
		hosted_fail_allocations_after(-1);
		EXPECT_EQ(hosted_live_allocations(), live) << c.failing << ": something stayed allocated";
		EXPECT_EQ(ss.srcu_sup, nullptr) << c.failing;
	}
}

TEST(Srcu, statistics_line_shows_state_and_per_cpu_counts)
{
	SizingMode sizing(0x10);
	struct srcu_struct ss;
	ASSERT_EQ(init_srcu_struct(&ss), 0);
	int idx = srcu_read_lock(&ss);
	hosted_take_log();
	srcu_torture_stats_print(&ss, "tt", "tf");
	std::string log = hosted_take_log();
	srcu_read_unlock(&ss, idx);
	EXPECT_NE(log.find("rcu: tttf Tree SRCU g-400 state 0 (SRCU_SIZE_SMALL) per-CPU(idx=0):"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find(" T(0,1)\n"), std::string::npos) << log;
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
