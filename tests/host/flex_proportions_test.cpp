// Flexible proportions: period ageing of the global and per-source
// counts, fraction limits, and the maximum-fraction add.
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/flex_proportions.h>

namespace {

class Fprop : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0);
		ASSERT_EQ(fprop_local_init_percpu(&a, GFP_KERNEL), 0);
		ASSERT_EQ(fprop_local_init_percpu(&b, GFP_KERNEL), 0);
	}
	void TearDown() override
	{
		fprop_local_destroy_percpu(&a);
		fprop_local_destroy_percpu(&b);
		fprop_global_destroy(&p);
	}
	std::pair<unsigned long, unsigned long> frac(struct fprop_local_percpu *pl)
	{
		unsigned long n, d;
		fprop_fraction_percpu(&p, pl, &n, &d);
		return {n, d};
	}
	struct fprop_global p;
	struct fprop_local_percpu a, b;
};

TEST_F(Fprop, new_period_on_a_fresh_set_changes_nothing)
{
	EXPECT_FALSE(fprop_new_period(&p, 1));
	EXPECT_EQ(p.period, 0u);
	EXPECT_EQ(percpu_counter_sum(&p.events), 1);
}

TEST_F(Fprop, new_period_halves_the_global_count)
{
	percpu_counter_set(&p.events, 1000);
	EXPECT_TRUE(fprop_new_period(&p, 1));
	EXPECT_EQ(percpu_counter_sum(&p.events), 500);
	EXPECT_EQ(p.period, 1u);
	EXPECT_TRUE(fprop_new_period(&p, 64));
	EXPECT_EQ(percpu_counter_sum(&p.events), 0);
	EXPECT_EQ(p.period, 65u);
}

TEST_F(Fprop, sources_are_aged_lazily_for_missed_periods)
{
	__fprop_add_percpu(&p, &a, 80);
	__fprop_add_percpu(&p, &b, 80);
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(fprop_new_period(&p, 1));
	EXPECT_EQ(percpu_counter_sum(&a.events), 80) << "not aged until touched";
	__fprop_add_percpu(&p, &a, 1);
	EXPECT_EQ(percpu_counter_sum(&a.events), 11) << "80 aged over 3 periods is 10, plus the new event";
	EXPECT_EQ(a.period, 3u);

	ASSERT_TRUE(fprop_new_period(&p, 64));
	__fprop_add_percpu(&p, &b, 0);
	EXPECT_EQ(percpu_counter_sum(&b.events), 0) << "64 or more periods reset the source";
}

TEST_F(Fprop, fraction_is_at_most_one_and_never_divides_by_zero)
{
	EXPECT_EQ(frac(&a), (std::pair<unsigned long, unsigned long>{0, 1}));
	percpu_counter_set(&p.events, 0);
	EXPECT_EQ(frac(&a), (std::pair<unsigned long, unsigned long>{0, 1}));
	// The fraction uses the quick reads: set the totals exactly.
	percpu_counter_set(&a.events, 30);
	percpu_counter_set(&p.events, 10);
	EXPECT_EQ(frac(&a), (std::pair<unsigned long, unsigned long>{30, 30}));
}

TEST_F(Fprop, maximum_fraction_add)
{
	// a has 250 of 1000 events; asking for 1000 more at a limit of 1/2
	// counts exactly enough to reach it: (250 + 500) / (1000 + 500).
	percpu_counter_set(&p.events, 750);
	__fprop_add_percpu(&p, &a, 250);
	__fprop_add_percpu_max(&p, &a, 512, 1000);
	EXPECT_EQ(percpu_counter_sum(&a.events), 750);
	EXPECT_EQ(percpu_counter_sum(&p.events), 1500);

	// Exactly at 1/2: nothing more is counted.
	__fprop_add_percpu_max(&p, &a, 512, 10);
	EXPECT_EQ(percpu_counter_sum(&a.events), 750);

	// Above the limit: nothing.
	__fprop_add_percpu_max(&p, &a, 256, 10);
	EXPECT_EQ(percpu_counter_sum(&a.events), 750);

	// A limit of 1024 or more is no limit.
	__fprop_add_percpu_max(&p, &a, 1024, 10);
	EXPECT_EQ(percpu_counter_sum(&a.events), 760);
}

} // namespace
