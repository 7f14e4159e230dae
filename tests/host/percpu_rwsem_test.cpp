// Per-CPU reader-writer semaphores: exclusion under contention, writer
// preference once a writer has blocked new readers, and the wake-up order
// a releasing writer gives the queued waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "rcu_host_gp.h"

#include "kavro_host.h"
#include <kavro/percpu-rwsem.h>
#include <kavro/wait.h>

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

struct Sem {
	struct percpu_rw_semaphore sem;
	Sem() { EXPECT_EQ(percpu_init_rwsem(&sem), 0); }
	~Sem() { percpu_free_rwsem(&sem); }
};

int queued_waiters(struct percpu_rw_semaphore *sem)
{
	int n = 0;
	spin_lock_irq(&sem->waiters.lock);
	for (struct list_head *p = sem->waiters.head.next; p != &sem->waiters.head; p = p->next)
		n++;
	spin_unlock_irq(&sem->waiters.lock);
	return n;
}

void wait_until(const std::function<bool()> &cond, const char *what)
{
	for (int i = 0; i < 20000; i++) {
		if (cond())
			return;
		std::this_thread::sleep_for(1ms);
	}
	FAIL() << "timed out waiting until " << what;
}

// A thread that takes the semaphore, reports it, and releases on request.
struct Holder {
	std::atomic<bool> inside{false}, release{false};
	std::thread th;
	Holder(struct percpu_rw_semaphore *sem, bool writer)
	{
		th = std::thread([this, sem, writer] {
			rcu_host_gp::Reader r;
			if (writer)
				percpu_down_write(sem);
			else
				percpu_down_read(sem);
			inside = true;
			while (!release.load())
				std::this_thread::sleep_for(1ms);
			if (writer)
				percpu_up_write(sem);
			else
				percpu_up_read(sem);
		});
	}
	void let_go()
	{
		release = true;
		th.join();
	}
};

} // namespace

TEST(PercpuRwsem, readers_and_writers_exclude_each_other_under_contention)
{
	Sem s;
	std::atomic<int> readers{0}, writers{0};
	std::atomic<long> reads{0}, writes{0}, violations{0};
	std::atomic<bool> stop{false};
	long shared[2] = {0, 0};

	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++)
		threads.emplace_back([&] {
			rcu_host_gp::Reader r;
			while (!stop.load()) {
				percpu_down_read(&s.sem);
				readers++;
				if (writers.load())
					violations++;
				// A writer updates both halves together; a reader sees them equal.
				if (__atomic_load_n(&shared[0], __ATOMIC_RELAXED) !=
				    __atomic_load_n(&shared[1], __ATOMIC_RELAXED))
					violations++;
				readers--;
				percpu_up_read(&s.sem);
				reads++;
			}
		});
	for (int i = 0; i < 2; i++)
		threads.emplace_back([&] {
			rcu_host_gp::Reader r;
			while (!stop.load()) {
				percpu_down_write(&s.sem);
				if (writers.fetch_add(1) != 0 || readers.load())
					violations++;
				__atomic_store_n(&shared[0], shared[0] + 1, __ATOMIC_RELAXED);
				std::this_thread::yield();
				__atomic_store_n(&shared[1], shared[1] + 1, __ATOMIC_RELAXED);
				writers--;
				percpu_up_write(&s.sem);
				writes++;
				std::this_thread::sleep_for(100us);
			}
		});
	// Run until both sides have made progress; a loaded machine gets longer.
	auto deadline = std::chrono::steady_clock::now() + 30s;
	std::this_thread::sleep_for(600ms);
	while ((reads.load() <= 100 || writes.load() <= 10) &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(50ms);
	stop = true;
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(violations.load(), 0) << "a reader and a writer, or two writers, were inside together";
	EXPECT_GT(reads.load(), 100);
	EXPECT_GT(writes.load(), 10);
	EXPECT_EQ(shared[0], writes.load());
	EXPECT_FALSE(percpu_is_read_locked(&s.sem));
	// Back to the fast path once the writers are gone.
	wait_until([&] { return rcu_sync_is_idle(&s.sem.rss); }, "the readers' fast path returns");
}

TEST(PercpuRwsem, blocked_writer_keeps_new_readers_out_and_read_locked_reads_false)
{
	Sem s;
	Holder r1(&s.sem, false);
	wait_until([&] { return r1.inside.load(); }, "the first reader is inside");
	EXPECT_TRUE(percpu_is_read_locked(&s.sem));

	Holder w(&s.sem, true);
	wait_until([&] { return atomic_read(&s.sem.block) == 1; }, "the writer blocks new readers");
	EXPECT_FALSE(w.inside.load()) << "the writer got in with a reader inside";
	EXPECT_FALSE(percpu_is_read_locked(&s.sem))
		<< "read-locked while a writer holds the block, though the reader has not drained";
	EXPECT_FALSE(percpu_down_read_trylock(&s.sem)) << "a new reader overtook the waiting writer";

	Holder r2(&s.sem, false);
	wait_until([&] { return queued_waiters(&s.sem) == 1; }, "the second reader queues");
	r1.let_go();
	wait_until([&] { return w.inside.load(); }, "the writer gets in");
	EXPECT_FALSE(r2.inside.load());
	w.let_go();
	wait_until([&] { return r2.inside.load(); }, "the queued reader gets in");
	r2.let_go();
}

TEST(PercpuRwsem, release_admits_queued_readers_up_to_the_first_writer)
{
	Sem s;
	Holder w1(&s.sem, true);
	wait_until([&] { return w1.inside.load(); }, "the first writer is inside");
	Holder r1(&s.sem, false);
	wait_until([&] { return queued_waiters(&s.sem) == 1; }, "r1 queues");
	Holder r2(&s.sem, false);
	wait_until([&] { return queued_waiters(&s.sem) == 2; }, "r2 queues");
	Holder w2(&s.sem, true);
	wait_until([&] { return queued_waiters(&s.sem) == 3; }, "w2 queues");
	Holder r3(&s.sem, false);
	wait_until([&] { return queued_waiters(&s.sem) == 4; }, "r3 queues");

	w1.let_go();
	wait_until([&] { return r1.inside.load() && r2.inside.load(); }, "both earlier readers get in");
	// w2 was given the block by the wake-up and now waits for r1 and r2.
	wait_until([&] { return queued_waiters(&s.sem) == 1; }, "only r3 stays queued");
	EXPECT_FALSE(w2.inside.load());
	EXPECT_FALSE(r3.inside.load()) << "a reader behind a queued writer was admitted";

	r1.let_go();
	r2.let_go();
	wait_until([&] { return w2.inside.load(); }, "w2 gets in once the readers left");
	EXPECT_FALSE(r3.inside.load());
	w2.let_go();
	wait_until([&] { return r3.inside.load(); }, "r3 gets in");
	r3.let_go();
}

TEST(PercpuRwsem, release_admits_only_the_next_of_two_queued_writers)
{
	Sem s;
	Holder w1(&s.sem, true);
	wait_until([&] { return w1.inside.load(); }, "w1 is inside");
	Holder w2(&s.sem, true);
	wait_until([&] { return queued_waiters(&s.sem) == 1; }, "w2 queues");
	Holder w3(&s.sem, true);
	wait_until([&] { return queued_waiters(&s.sem) == 2; }, "w3 queues");
	w1.let_go();
	wait_until([&] { return w2.inside.load(); }, "w2 gets in");
	std::this_thread::sleep_for(20ms);
	EXPECT_FALSE(w3.inside.load()) << "two writers were admitted by one release";
	EXPECT_EQ(queued_waiters(&s.sem), 1);
	w2.let_go();
	wait_until([&] { return w3.inside.load(); }, "w3 gets in");
	w3.let_go();
}

TEST(PercpuRwsem, freeing_a_never_initialised_or_freed_semaphore_does_nothing)
{
	struct percpu_rw_semaphore zero;
	static_assert(__is_trivial(struct percpu_rw_semaphore));
	zero = {};
	percpu_free_rwsem(&zero);
	EXPECT_EQ(zero.read_count, nullptr);

	struct percpu_rw_semaphore sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	percpu_down_read(&sem);
	percpu_up_read(&sem);
	percpu_free_rwsem(&sem);
	EXPECT_EQ(sem.read_count, nullptr);
	percpu_free_rwsem(&sem);
}

TEST(PercpuRwsem, init_reports_allocation_failure)
{
	// The readers' counters are per-CPU memory.
	struct percpu_rw_semaphore sem;
	fail_percpu_allocations = true;
	EXPECT_EQ(percpu_init_rwsem(&sem), -ENOMEM);
	fail_percpu_allocations = false;
}
