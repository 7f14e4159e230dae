// Bucket spinlock arrays: sizing from the CPU count and the multiplier,
// initial state, and allocation failure.
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/bucket_locks.h>
#include <kavro/gfp.h>
#include <kavro/slab.h>
#include <kavro/cpumask.h>

namespace {

struct BucketLocks : ::testing::Test {
	struct cpumask saved = __cpu_possible_mask;
	void TearDown() override
	{
		__cpu_possible_mask = saved;
		hosted_fail_allocations_after(-1);
	}
	void possible_cpus(unsigned int n)
	{
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			set_cpu_possible(cpu, cpu < n);
	}
};

TEST_F(BucketLocks, SizeFollowsCpusTimesMultiplierWithinTheMaximum)
{
	struct {
		unsigned int cpus;
		size_t max_size;
		unsigned int cpu_mult;
		unsigned int want_mask;
	} cases[] = {
		{4, 1024, 2, 7},
		{256, 1024, 1, 63}, // the CPU count is capped at 64
		{256, 16, 1, 15},   // the maximum wins
		{4, 32, 0, 31},     // no multiplier: exactly the maximum
		{1, 1024, 4, 3},
		{0, 1024, 4, 3}, // masks not set up yet: the boot CPU counts
	};
	for (auto &c : cases) {
		possible_cpus(c.cpus);
		spinlock_t *locks = nullptr;
		unsigned int mask = 0;
		ASSERT_EQ(__alloc_bucket_spinlocks(&locks, &mask, c.max_size, c.cpu_mult, GFP_KERNEL,
						   "test", nullptr),
			  0);
		EXPECT_EQ(mask, c.want_mask) << c.cpus << " CPUs, mult " << c.cpu_mult;
		// Every lock starts unlocked and works.
		for (unsigned int i = 0; i <= mask; i++) {
			const unsigned char *bytes = (const unsigned char *)&locks[i];
			for (size_t b = 0; b < sizeof(spinlock_t); b++)
				EXPECT_EQ(bytes[b], 0) << "lock " << i << " not all zero";
			spin_lock(&locks[i]);
			spin_unlock(&locks[i]);
		}
		free_bucket_spinlocks(locks);
	}
}

TEST_F(BucketLocks, FailureLeavesTheOutputsAlone)
{
	spinlock_t *locks = (spinlock_t *)0x1234;
	unsigned int mask = 99;
	hosted_fail_allocations_after(0);
	EXPECT_EQ(alloc_bucket_spinlocks(&locks, &mask, 64, 1, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(locks, (spinlock_t *)0x1234);
	EXPECT_EQ(mask, 99U);
}

} // namespace
