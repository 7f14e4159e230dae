// Spinlocks, rwlocks, the optimistic spin queue and mutexes on real
// threads: every host thread is a CPU and a task of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include "hosted_printk.h"
#include "hosted_sched.h"
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/osq_lock.h>
#include <kavro/rwsem.h>
#include <kavro/semaphore.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/ww_mutex.h>

namespace {

// CI machines may have two CPUs: spinning waiters on an oversubscribed host
// burn the time slices their lock holder needs, so keep the crowd small.
const int kThreads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));

// Makes the calling task look descheduled, so contenders stop spinning on
// it and queue; a real owner leaves its CPU the same way when it sleeps.
struct OffCpu {
	OffCpu() { current->on_cpu = 0; }
	~OffCpu() { current->on_cpu = 1; }
};

void run_threads(int n, const std::function<void(int)> &fn)
{
	std::vector<std::thread> ts;
	for (int i = 0; i < n; i++)
		ts.emplace_back(fn, i);
	for (auto &t : ts)
		t.join();
}

// Polls until cond holds; fails the test after a generous timeout.
bool eventually(const std::function<bool()> &cond)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::yield();
	}
	return true;
}

u32 word(raw_spinlock_t *l)
{
	return (u32)atomic_read(&l->raw_lock.val);
}

// Writers spinning on a reader-owned rw semaphore give up after a few
// microseconds of the CPU clock, so the clock has to run.
void advance_clock()
{
	hosted_set_local_clock(std::chrono::duration_cast<std::chrono::nanoseconds>(
				       std::chrono::steady_clock::now().time_since_epoch())
				       .count());
}

struct RunningClock : ::testing::Environment {
	void SetUp() override { hosted_set_local_clock_hook(advance_clock); }
};
const auto *running_clock = ::testing::AddGlobalTestEnvironment(new RunningClock);

} // namespace

TEST(QueuedSpinlock, contended_increments_are_never_lost)
{
	static DEFINE_SPINLOCK(lock);
	static long counter;
	counter = 0;
	run_threads(kThreads, [](int id) {
		for (int i = 0; i < 5000; i++) {
			if (i % 3 == 0) {
				SpinLockIrqSaveGuard g(&lock);
				counter++;
			} else {
				SpinLockGuard<spinlock_t> g(&lock);
				long v = counter;
				counter = v + 1;
			}
		}
		EXPECT_EQ(preempt_count(), 0);
		EXPECT_FALSE(irqs_disabled());
	});
	EXPECT_EQ(counter, 5000L * kThreads);
	EXPECT_EQ(atomic_read(&lock.rlock.raw_lock.val), 0) << "lock word not free after the run";
}

TEST(QueuedSpinlock, second_contender_pends_and_third_queues)
{
	static DEFINE_RAW_SPINLOCK(lock);
	raw_spin_lock(&lock);
	EXPECT_EQ(word(&lock), _Q_LOCKED_VAL);

	std::atomic<int> got{0};
	std::thread second([&] {
		raw_spin_lock(&lock);
		got++;
		raw_spin_unlock(&lock);
	});
	ASSERT_TRUE(eventually([&] { return word(&lock) == (_Q_PENDING_VAL | _Q_LOCKED_VAL); }))
		<< "second contender should spin on the pending byte, word " << std::hex << word(&lock);

	std::thread third([&] {
		raw_spin_lock(&lock);
		got++;
		raw_spin_unlock(&lock);
	});
	ASSERT_TRUE(eventually([&] { return (word(&lock) & _Q_TAIL_MASK) != 0; }))
		<< "third contender should publish itself as the queue tail";
	EXPECT_EQ(word(&lock) & _Q_LOCKED_PENDING_MASK, _Q_PENDING_VAL | _Q_LOCKED_VAL);

	raw_spin_unlock(&lock);
	second.join();
	third.join();
	EXPECT_EQ(got.load(), 2);
	EXPECT_EQ(word(&lock), 0u);
}

TEST(QueuedSpinlock, failed_trylocks_restore_preemption_and_bottom_halves)
{
	static DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	std::thread([] {
		EXPECT_FALSE(spin_trylock(&lock));
		EXPECT_EQ(preempt_count(), 0);
		EXPECT_FALSE(spin_trylock_bh(&lock));
		EXPECT_EQ(preempt_count(), 0);
	}).join();
	EXPECT_EQ(preempt_count(), 1);
	spin_unlock(&lock);

	spin_lock_bh(&lock);
	EXPECT_EQ(preempt_count(), SOFTIRQ_LOCK_OFFSET);
	spin_unlock_bh(&lock);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(QueuedRwlock, readers_share_and_writers_exclude)
{
	static DEFINE_RWLOCK(lock);
	static std::atomic<int> readers, writers;
	static long data;
	static std::atomic<bool> overlap;
	readers = 0;
	writers = 0;
	data = 0;
	overlap = false;
	run_threads(kThreads, [](int id) {
		for (int i = 0; i < 5000; i++) {
			if ((i + id) % 4 == 0) {
				WriteLockGuard g(&lock);
				if (writers.fetch_add(1) != 0 || readers.load() != 0)
					overlap = true;
				data++;
				writers.fetch_sub(1);
			} else {
				ReadLockGuard g(&lock);
				readers.fetch_add(1);
				if (writers.load() != 0)
					overlap = true;
				readers.fetch_sub(1);
			}
		}
	});
	EXPECT_FALSE(overlap.load()) << "a writer overlapped another holder";
	EXPECT_EQ(data, 5000L * kThreads / 4);
	EXPECT_EQ(atomic_read(&lock.raw_lock.cnts), 0);
}

TEST(QueuedRwlock, waiting_writer_blocks_task_readers_but_not_interrupt_readers)
{
	static DEFINE_RWLOCK(lock);
	read_lock(&lock);

	std::atomic<bool> writer_in{false};
	std::thread writer([&] {
		write_lock(&lock);
		writer_in = true;
		write_unlock(&lock);
	});
	ASSERT_TRUE(eventually([&] { return atomic_read(&lock.raw_lock.cnts) & _QW_WAITING; }));

	std::atomic<bool> task_reader_in{false};
	std::thread task_reader([&] {
		read_lock(&lock);
		task_reader_in = true;
		read_unlock(&lock);
	});

	// A reader with bottom halves disabled overtakes the waiting writer.
	std::thread([&] {
		*preempt_count_ptr() += SOFTIRQ_DISABLE_OFFSET;
		read_lock(&lock);
		read_unlock(&lock);
		*preempt_count_ptr() -= SOFTIRQ_DISABLE_OFFSET;
	}).join();

	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(task_reader_in.load()) << "a task reader overtook a waiting writer";
	EXPECT_FALSE(writer_in.load());

	read_unlock(&lock);
	writer.join();
	task_reader.join();
	EXPECT_TRUE(writer_in.load());
	EXPECT_TRUE(task_reader_in.load());
}

TEST(OptimisticSpinQueue, admits_one_spinner_at_a_time)
{
	static struct optimistic_spin_queue osq = OSQ_LOCK_UNLOCKED;
	static std::atomic<int> inside;
	static std::atomic<bool> overlap;
	static long counter;
	inside = 0;
	overlap = false;
	counter = 0;
	run_threads(kThreads, [](int) {
		for (int i = 0; i < 3000; i++) {
			preempt_disable();
			ASSERT_TRUE(osq_lock(&osq));
			if (inside.fetch_add(1) != 0)
				overlap = true;
			counter++;
			inside.fetch_sub(1);
			osq_unlock(&osq);
			preempt_enable();
		}
	});
	EXPECT_FALSE(overlap.load());
	EXPECT_EQ(counter, 3000L * kThreads);
	EXPECT_FALSE(osq_is_locked(&osq));
}

TEST(Mutex, contended_increments_are_never_lost_and_flags_clear)
{
	static DEFINE_MUTEX(lock);
	static long counter;
	counter = 0;
	run_threads(kThreads, [](int) {
		for (int i = 0; i < 20000; i++) {
			MutexGuard g(&lock);
			long v = counter;
			if (i % 512 == 0)
				std::this_thread::yield(); // let others queue and sleep
			counter = v + 1;
		}
		EXPECT_EQ(preempt_count(), 0);
	});
	EXPECT_EQ(counter, 20000L * kThreads);
	EXPECT_EQ(atomic_long_read(&lock.owner), 0) << "the last waiter must clear every flag";
	EXPECT_TRUE(lock.wait_list.next == &lock.wait_list);
}

TEST(Mutex, sleeping_waiters_are_woken_and_never_lose_updates)
{
	static DEFINE_MUTEX(lock);
	static long counter;
	counter = 0;
	run_threads(kThreads, [](int) {
		for (int i = 0; i < 3000; i++) {
			MutexGuard g(&lock);
			// An owner off its CPU sends contenders to the wait list.
			OffCpu off;
			long v = counter;
			std::this_thread::yield();
			counter = v + 1;
		}
	});
	EXPECT_EQ(counter, 3000L * kThreads);
	EXPECT_EQ(atomic_long_read(&lock.owner), 0);
}

TEST(Mutex, handoff_gives_the_lock_to_the_first_waiter)
{
	static DEFINE_MUTEX(lock);
	mutex_lock(&lock);
	OffCpu off;
	struct task_struct *waiter_task = nullptr;
	std::atomic<bool> acquired{false};
	std::thread waiter([&] {
		waiter_task = current;
		mutex_lock(&lock);
		acquired = true;
		mutex_unlock(&lock);
	});
	ASSERT_TRUE(eventually([&] {
		return (atomic_long_read(&lock.owner) & MUTEX_FLAG_WAITERS) && waiter_task &&
		       task_state(waiter_task) == TASK_UNINTERRUPTIBLE && !waiter_task->on_cpu;
	}));
	// As if the woken first waiter had lost the race and asked for hand-off.
	__atomic_fetch_or((unsigned long *)&lock.owner.counter, MUTEX_FLAG_HANDOFF, __ATOMIC_SEQ_CST);

	// Hold the waiter's wake-up back so the pick-up state stays observable.
	mutex_unlock(&lock);
	unsigned long owner = (unsigned long)atomic_long_read(&lock.owner);
	if (!acquired.load()) {
		EXPECT_TRUE(owner == 0 || (owner & ~MUTEX_FLAGS) == (unsigned long)waiter_task)
			<< "the lock went to someone other than the first waiter";
		if (owner & MUTEX_FLAG_PICKUP)
			EXPECT_FALSE(mutex_trylock(&lock)) << "a spinner stole a handed-off lock";
	}
	waiter.join();
	EXPECT_TRUE(acquired.load());
	EXPECT_EQ(atomic_long_read(&lock.owner), 0);
}

TEST(Mutex, interrupted_waiter_leaves_and_a_free_lock_beats_the_signal)
{
	static DEFINE_MUTEX(lock);
	mutex_lock(&lock);
	OffCpu off;
	struct task_struct *t = nullptr;
	std::atomic<int> result{1};
	std::thread waiter([&] {
		t = current;
		result = mutex_lock_interruptible(&lock);
		hosted_clear_signals(current);
	});
	ASSERT_TRUE(eventually([&] { return t && task_state(t) == TASK_INTERRUPTIBLE && !t->on_cpu; }));
	hosted_send_signal(t, false);
	waiter.join();
	EXPECT_EQ(result.load(), -EINTR);
	EXPECT_EQ((unsigned long)atomic_long_read(&lock.owner), (unsigned long)current)
		<< "the interrupted last waiter must clear the waiters flag";
	mutex_unlock(&lock);

	// A signal that is pending before the lock is free does not stop a free acquisition.
	std::thread([&] {
		hosted_send_signal(current, true);
		EXPECT_EQ(mutex_lock_killable(&lock), 0);
		mutex_unlock(&lock);
		hosted_clear_signals(current);
	}).join();
}

TEST(Mutex, atomic_dec_and_mutex_lock_takes_the_lock_only_at_zero)
{
	static DEFINE_MUTEX(lock);
	atomic_t cnt = ATOMIC_INIT(5);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &lock), 0);
	EXPECT_EQ(atomic_read(&cnt), 4);
	EXPECT_FALSE(mutex_is_locked(&lock));
	atomic_set(&cnt, 1);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &lock), 1);
	EXPECT_TRUE(mutex_is_locked(&lock));
	EXPECT_EQ(atomic_read(&cnt), 0);
	mutex_unlock(&lock);
}

TEST(WwMutex, relocking_with_the_same_context_is_already)
{
	static DEFINE_WW_CLASS(cls);
	struct ww_mutex m;
	ww_mutex_init(&m, &cls);
	struct ww_acquire_ctx ctx;
	ww_acquire_init(&ctx, &cls);
	EXPECT_EQ(ww_mutex_lock(&m, &ctx), 0);
	EXPECT_EQ(ww_mutex_lock(&m, &ctx), -EALREADY);
	EXPECT_EQ(ctx.acquired, 1u);
	ww_mutex_unlock(&m);
	EXPECT_EQ(ctx.acquired, 0u);
}

TEST(WwMutex, wait_die_younger_holder_of_locks_dies)
{
	static DEFINE_WD_CLASS(cls);
	struct ww_mutex a, b;
	ww_mutex_init(&a, &cls);
	ww_mutex_init(&b, &cls);

	struct ww_acquire_ctx older;
	ww_acquire_init(&older, &cls);
	ASSERT_EQ(ww_mutex_lock(&a, &older), 0);

	std::thread([&] {
		struct ww_acquire_ctx younger;
		ww_acquire_init(&younger, &cls);
		ASSERT_EQ(ww_mutex_lock(&b, &younger), 0);
		EXPECT_EQ(ww_mutex_lock(&a, &younger), -EDEADLK)
			<< "a younger context holding locks must back off";
		EXPECT_EQ(younger.acquired, 1u);
		ww_mutex_unlock(&b);
	}).join();

	// A context holding nothing simply waits.
	std::atomic<bool> got{false};
	std::thread waiter([&] {
		struct ww_acquire_ctx fresh;
		ww_acquire_init(&fresh, &cls);
		EXPECT_EQ(ww_mutex_lock(&a, &fresh), 0);
		got = true;
		ww_mutex_unlock(&a);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_FALSE(got.load());
	ww_mutex_unlock(&a);
	waiter.join();
	EXPECT_TRUE(got.load());
}

TEST(WwMutex, wound_wait_older_waiter_wounds_younger_holder)
{
	static DEFINE_WW_CLASS(cls);
	struct ww_mutex a, b;
	ww_mutex_init(&a, &cls);
	ww_mutex_init(&b, &cls);

	struct ww_acquire_ctx older;
	ww_acquire_init(&older, &cls);
	ASSERT_EQ(ww_mutex_lock(&b, &older), 0);

	std::atomic<int> stage{0};
	struct ww_acquire_ctx younger;
	std::thread young([&] {
		ww_acquire_init(&younger, &cls);
		ASSERT_EQ(ww_mutex_lock(&a, &younger), 0);
		stage = 1;
		while (stage.load() != 2)
			std::this_thread::yield();
		EXPECT_EQ(younger.wounded, 1) << "the older waiter should have wounded us";
		EXPECT_EQ(ww_mutex_lock(&b, &younger), -EDEADLK);
		ww_mutex_unlock(&a);
		// After backing off, the first new lock starts unwounded.
		while (stage.load() != 3)
			std::this_thread::yield();
		EXPECT_EQ(ww_mutex_lock(&a, &younger), 0);
		EXPECT_EQ(younger.wounded, 0);
		ww_mutex_unlock(&a);
	});
	while (stage.load() != 1)
		std::this_thread::yield();

	std::thread old_waiter([&] {
		// Blocks on `a`, held by the younger context that holds locks.
		EXPECT_EQ(ww_mutex_lock(&a, &older), 0);
		ww_mutex_unlock(&a);
		ww_mutex_unlock(&b);
		stage = 3;
	});
	ASSERT_TRUE(eventually([&] { return younger.wounded == 1; }));
	stage = 2;
	old_waiter.join();
	young.join();
}

namespace {

// Waits until `t` sleeps (off its CPU in a sleeping state).
bool sleeps(struct task_struct *const &t)
{
	return eventually([&] { return t && task_state(t) != TASK_RUNNING && !t->on_cpu; });
}

} // namespace

TEST(Rwsem, readers_share_writers_exclude_under_contention)
{
	static DECLARE_RWSEM(sem);
	static std::atomic<int> readers, writers;
	static std::atomic<bool> overlap;
	static long data;
	readers = 0;
	writers = 0;
	overlap = false;
	data = 0;
	run_threads(kThreads, [](int id) {
		for (int i = 0; i < 3000; i++) {
			if ((i + id) % 3 == 0) {
				WriteSemGuard g(&sem);
				OffCpu off; // waiters queue and sleep instead of spinning
				if (writers.fetch_add(1) != 0 || readers.load() != 0)
					overlap = true;
				long v = data;
				if (i % 64 == 0)
					std::this_thread::yield();
				data = v + 1;
				writers.fetch_sub(1);
			} else {
				ReadSemGuard g(&sem);
				readers.fetch_add(1);
				if (writers.load() != 0)
					overlap = true;
				readers.fetch_sub(1);
			}
		}
	});
	EXPECT_FALSE(overlap.load()) << "a writer overlapped another holder";
	EXPECT_EQ(data, 1000L * kThreads);
	EXPECT_EQ(atomic_long_read(&sem.count), 0) << "count must return to free with no flags";
}

TEST(Rwsem, release_grants_all_queued_readers_past_a_writer)
{
	static DECLARE_RWSEM(sem);
	down_write(&sem);
	OffCpu off;

	std::atomic<int> readers_in{0};
	std::atomic<bool> writer_in{false}, release{false};
	struct task_struct *r1 = nullptr, *w = nullptr, *r2 = nullptr;
	auto reader = [&](struct task_struct **me) {
		*me = current;
		down_read(&sem);
		readers_in++;
		while (!release.load())
			std::this_thread::yield();
		up_read(&sem);
	};
	std::thread t1(reader, &r1);
	ASSERT_TRUE(sleeps(r1));
	EXPECT_TRUE(atomic_long_read(&sem.count) & RWSEM_FLAG_WAITERS);
	std::thread tw([&] {
		w = current;
		down_write(&sem);
		writer_in = true;
		up_write(&sem);
	});
	ASSERT_TRUE(sleeps(w));
	std::thread t2(reader, &r2);
	ASSERT_TRUE(sleeps(r2));

	up_write(&sem);
	ASSERT_TRUE(eventually([&] { return readers_in.load() == 2; }))
		<< "both queued readers should be granted together";
	EXPECT_FALSE(writer_in.load());
	release = true;
	t1.join();
	t2.join();
	tw.join();
	EXPECT_TRUE(writer_in.load());
	EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

TEST(Rwsem, killed_last_writer_clears_waiter_bits_and_downgrade_admits_readers)
{
	static DECLARE_RWSEM(sem);
	down_read(&sem);
	struct task_struct *w = nullptr;
	std::atomic<int> result{1};
	std::thread tw([&] {
		w = current;
		result = down_write_killable(&sem);
		hosted_clear_signals(current);
	});
	ASSERT_TRUE(sleeps(w));
	hosted_send_signal(w, true);
	tw.join();
	EXPECT_EQ(result.load(), -EINTR);
	EXPECT_EQ(atomic_long_read(&sem.count), (long)RWSEM_READER_BIAS)
		<< "waiters and hand-off bits must clear when the last waiter leaves";
	up_read(&sem);

	down_write(&sem);
	OffCpu off;
	struct task_struct *r = nullptr;
	std::atomic<bool> reader_in{false};
	std::thread tr([&] {
		r = current;
		down_read(&sem);
		reader_in = true;
		up_read(&sem);
	});
	ASSERT_TRUE(sleeps(r));
	downgrade_write(&sem);
	ASSERT_TRUE(eventually([&] { return reader_in.load(); }))
		<< "downgrade should let queued readers in at once";
	up_read(&sem);
	tr.join();
	EXPECT_EQ(atomic_long_read(&sem.count), 0);
}

TEST(Rwsem, trylocks_follow_the_count)
{
	static DECLARE_RWSEM(sem);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	up_read(&sem);
	up_read(&sem);
	EXPECT_EQ(down_write_trylock(&sem), 1);
	EXPECT_EQ(down_read_trylock(&sem), 0);
	up_write(&sem);
	EXPECT_EQ(atomic_long_read(&sem.count), 0);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(Semaphore, trylock_and_timeout_without_units)
{
	static DEFINE_SEMAPHORE(sem, 1);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1) << "no unit left: trylock reports 1";
	EXPECT_EQ(sem.count, 0u);
	EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	EXPECT_EQ(down_timeout(&sem, 2), -ETIME);
	EXPECT_TRUE(sem.wait_list.next == &sem.wait_list);
	up(&sem);
	EXPECT_EQ(sem.count, 1u);
}

TEST(Semaphore, up_hands_the_unit_to_the_first_sleeper_only)
{
	static DEFINE_SEMAPHORE(sem, 0);
	std::atomic<int> order{0}, first{0}, second{0};
	struct task_struct *a = nullptr, *b = nullptr;
	std::thread ta([&] {
		a = current;
		down(&sem);
		first = ++order;
	});
	ASSERT_TRUE(sleeps(a));
	std::thread tb([&] {
		b = current;
		down(&sem);
		second = ++order;
	});
	ASSERT_TRUE(sleeps(b));
	up(&sem);
	ta.join();
	EXPECT_EQ(first.load(), 1);
	EXPECT_EQ(sem.count, 0u) << "the unit went to the waiter, not the count";
	EXPECT_EQ(second.load(), 0);
	up(&sem);
	tb.join();
	EXPECT_EQ(second.load(), 2);

	// An interrupted sleeper leaves the list and the count alone.
	struct task_struct *c = nullptr;
	std::atomic<int> res{1};
	std::thread tc([&] {
		c = current;
		res = down_interruptible(&sem);
		hosted_clear_signals(current);
	});
	ASSERT_TRUE(sleeps(c));
	hosted_send_signal(c, false);
	tc.join();
	EXPECT_EQ(res.load(), -EINTR);
	EXPECT_EQ(sem.count, 0u);
	EXPECT_TRUE(sem.wait_list.next == &sem.wait_list);
}
