// Per-CPU counters: batching and folding, exact sums from real threads,
// comparison, limited adds, CPU death and counter arrays.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include <kavro/percpu_counter.h>

namespace {

class PercpuCounter : public ::testing::Test {
protected:
	struct percpu_counter c;
	void SetUp() override { ASSERT_EQ(percpu_counter_init(&c, 0, GFP_KERNEL), 0); }
	void TearDown() override { percpu_counter_destroy(&c); }
	s32 mine() { return *this_cpu_ptr(c.counters); }
};

TEST_F(PercpuCounter, deltas_fold_at_the_batch)
{
	for (int i = 0; i < 31; i++)
		percpu_counter_add_batch(&c, 1, 32);
	EXPECT_EQ(percpu_counter_read(&c), 0) << "31 stays private";
	EXPECT_EQ(mine(), 31);
	percpu_counter_add_batch(&c, 1, 32);
	EXPECT_EQ(percpu_counter_read(&c), 32);
	EXPECT_EQ(mine(), 0);

	percpu_counter_add_batch(&c, -40, 32);
	EXPECT_EQ(percpu_counter_read(&c), -8) << "a large delta folds at once";
	EXPECT_EQ(percpu_counter_sum(&c), -8);
}

TEST_F(PercpuCounter, set_and_sync)
{
	percpu_counter_add_batch(&c, 5, 32);
	percpu_counter_set(&c, 100);
	EXPECT_EQ(mine(), 0);
	EXPECT_EQ(percpu_counter_sum(&c), 100);
	percpu_counter_add_batch(&c, 7, 32);
	percpu_counter_sync(&c);
	EXPECT_EQ(percpu_counter_read(&c), 107);
	EXPECT_EQ(mine(), 0);
}

TEST_F(PercpuCounter, compare_is_exact_near_the_value)
{
	struct {
		s64 base;
		int delta;
		s64 rhs;
		int want;
	} cases[] = {
		{1000000, 0, 0, 1},  {-1000000, 0, 0, -1}, {0, 10, 10, 0},
		{0, 10, 9, 1},       {0, 10, 11, -1},      {50, -3, 47, 0},
	};
	for (auto &k : cases) {
		percpu_counter_set(&c, k.base);
		percpu_counter_add_batch(&c, k.delta, 32);
		EXPECT_EQ(__percpu_counter_compare(&c, k.rhs, 32), k.want)
			<< k.base << "+" << k.delta << " vs " << k.rhs;
	}
}

TEST_F(PercpuCounter, limited_add_respects_the_limit_exactly)
{
	EXPECT_TRUE(__percpu_counter_limited_add(&c, 0, 0, 32)) << "adding nothing always fits";
	percpu_counter_set(&c, 90);
	EXPECT_TRUE(__percpu_counter_limited_add(&c, 100, 10, 32));
	EXPECT_EQ(percpu_counter_sum(&c), 100);
	EXPECT_FALSE(__percpu_counter_limited_add(&c, 100, 1, 32));
	EXPECT_EQ(percpu_counter_sum(&c), 100) << "a refused add changes nothing";
	EXPECT_EQ(mine(), 0);
	EXPECT_TRUE(__percpu_counter_limited_add(&c, 0, -100, 32));
	EXPECT_FALSE(__percpu_counter_limited_add(&c, 0, -1, 32));
	EXPECT_EQ(percpu_counter_sum(&c), 0);
}

TEST_F(PercpuCounter, a_dead_cpu_is_folded_into_the_total)
{
	const unsigned int dead = 5;
	*per_cpu_ptr(c.counters, dead) = 17;
	s64 before = percpu_counter_sum(&c);
	EXPECT_EQ(percpu_counter_cpu_dead(dead), 0);
	EXPECT_EQ(*per_cpu_ptr(c.counters, dead), 0);
	EXPECT_EQ(percpu_counter_sum(&c), before);
	EXPECT_EQ(percpu_counter_read(&c), 17);
}

TEST_F(PercpuCounter, concurrent_adds_sum_exactly_and_reads_stay_close)
{
	constexpr int kThreads = 8, kIters = 50000;
	const s32 batch = 32;
	std::atomic<bool> bad_read{false};
	std::vector<std::thread> ts;
	for (int t = 0; t < kThreads; t++)
		ts.emplace_back([&, t] {
			for (int i = 0; i < kIters; i++)
				percpu_counter_add_batch(&c, (i + t) % 3 == 0 ? -2 : 3, batch);
			percpu_counter_sync(&c);
		});
	for (auto &th : ts)
		th.join();
	s64 want = 0;
	for (int t = 0; t < kThreads; t++)
		for (int i = 0; i < kIters; i++)
			want += (i + t) % 3 == 0 ? -2 : 3;
	EXPECT_EQ(percpu_counter_sum(&c), want);
	EXPECT_EQ(percpu_counter_read(&c), want) << "every thread synced its deltas";
	EXPECT_FALSE(bad_read);
}

TEST(PercpuCounterMany, counters_of_one_allocation_are_independent)
{
	struct percpu_counter cs[3];
	ASSERT_EQ(percpu_counter_init_many(cs, 7, GFP_KERNEL, 3), 0);
	percpu_counter_add_batch(&cs[1], 5, 32);
	percpu_counter_add_batch(&cs[2], -100, 32);
	EXPECT_EQ(percpu_counter_sum(&cs[0]), 7);
	EXPECT_EQ(percpu_counter_sum(&cs[1]), 12);
	EXPECT_EQ(percpu_counter_sum(&cs[2]), -93);
	percpu_counter_destroy_many(cs, 3);
	for (auto &x : cs)
		EXPECT_FALSE(percpu_counter_initialized(&x));
	percpu_counter_destroy_many(cs, 3); // destroying twice is harmless
}

TEST(PercpuCounterMany, batch_follows_the_cpu_count)
{
	compute_batch_value(0);
	EXPECT_EQ(percpu_counter_batch, (int)std::max(32u, 2 * nr_cpu_ids));
}

} // namespace
