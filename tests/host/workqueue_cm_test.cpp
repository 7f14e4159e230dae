// Workqueue concurrency management, the rules that run without threads: a
// pool's count of running workers follows every change of the workers'
// flags, a pool with too many idle workers is recognised at the stated
// ratio, and an unbound queue's limit is shared between nodes by their
// CPUs, never below the minimum.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kavro_host.h"
#include "../../kernel/workqueue_internal.h"

namespace {

// A pool's bookkeeping as the engine keeps it under the pool lock.
struct ModelPool {
	std::vector<unsigned int> flags;
	int nr_running = 0;

	explicit ModelPool(int workers) : flags(workers, WORKER_PREP) {}

	void set(int w, unsigned int f)
	{
		nr_running += wq_worker_flags_delta(flags[w], flags[w] | f);
		flags[w] |= f;
	}
	void clear(int w, unsigned int f)
	{
		nr_running += wq_worker_flags_delta(flags[w], flags[w] & ~f);
		flags[w] &= ~f;
	}
	int counted() const
	{
		int n = 0;
		for (unsigned int f : flags)
			n += !(f & WORKER_NOT_RUNNING);
		return n;
	}
};

} // namespace

TEST(WorkqueueConcurrency, RunningCountFollowsEveryFlagChange)
{
	const unsigned int bits[] = {WORKER_PREP, WORKER_CPU_INTENSIVE, WORKER_UNBOUND, WORKER_REBOUND,
				     WORKER_IDLE, WORKER_DIE};
	std::mt19937 rng(16);
	ModelPool pool(6);

	for (int step = 0; step < 20000; step++) {
		int w = (int)(rng() % pool.flags.size());
		unsigned int f = bits[rng() % 6] | (rng() % 4 == 0 ? bits[rng() % 6] : 0);

		if (rng() % 2)
			pool.set(w, f);
		else
			pool.clear(w, f);
		ASSERT_EQ(pool.nr_running, pool.counted()) << "step " << step;
	}
}

TEST(WorkqueueConcurrency, WorkerEntersAndLeavesManagementAsItTakesWork)
{
	ModelPool pool(2);

	// Both start in PREP: nothing counts.
	EXPECT_EQ(pool.nr_running, 0);
	// Taking work clears PREP and REBOUND: the worker counts.
	pool.clear(0, WORKER_PREP | WORKER_REBOUND);
	EXPECT_EQ(pool.nr_running, 1);
	// A CPU-intensive item takes it out until the item ends.
	pool.set(0, WORKER_CPU_INTENSIVE);
	EXPECT_EQ(pool.nr_running, 0);
	pool.clear(0, WORKER_CPU_INTENSIVE);
	EXPECT_EQ(pool.nr_running, 1);
	// Setting a second NOT_RUNNING flag, then clearing one of two, changes nothing.
	pool.set(0, WORKER_UNBOUND);
	pool.set(0, WORKER_PREP);
	pool.clear(0, WORKER_UNBOUND);
	EXPECT_EQ(pool.nr_running, 0);
	// The idle flag is not one of them.
	pool.clear(1, WORKER_PREP);
	pool.set(1, WORKER_IDLE);
	EXPECT_EQ(pool.nr_running, 1);
}

TEST(WorkqueueConcurrency, TooManyIdleWorkers)
{
	struct Case {
		int workers, idle;
		bool manager, want;
	} cases[] = {
		{7, 3, false, true},   // (3-2)*4 = 4 >= 4 busy
		{8, 3, false, false},  // 4 < 5 busy
		{2, 2, false, false},  // never with two idle or fewer
		{4, 1, true, false},   // 2 idle with the manager: never more than two
		{6, 2, true, true},    // 3 idle with the manager, 3 busy: 4 >= 3
		{12, 4, false, true},  // 8 >= 8
		{13, 4, false, false}, // 8 < 9
	};

	for (const Case &c : cases)
		EXPECT_EQ(wq_too_many_workers(c.workers, c.idle, c.manager), c.want)
			<< c.workers << " workers, " << c.idle << " idle, manager " << c.manager;
}

TEST(WorkqueueConcurrency, NodeSharesOfMaxActive)
{
	// 16 over nodes with 6 and 2 CPUs: 12, and 4 raised to the minimum 8.
	EXPECT_EQ(wq_node_max_share(16, 8, 6, 8), 12);
	EXPECT_EQ(wq_node_max_share(16, 8, 2, 8), 8);
	// Rounded up, never above the maximum.
	EXPECT_EQ(wq_node_max_share(10, 1, 1, 3), 4);
	EXPECT_EQ(wq_node_max_share(10, 1, 3, 3), 10);
	EXPECT_EQ(wq_node_max_share(512, 8, 0, 4), 8);
}

TEST(WorkqueueConcurrency, FlushColoursWrapAtSixteen)
{
	int c = 0;

	for (int i = 0; i < WORK_NR_COLORS; i++)
		c = work_next_color(c);
	EXPECT_EQ(c, 0);
	EXPECT_EQ(work_next_color(15), 0);
	EXPECT_EQ(work_next_color(3), 4);
}
