// The fair class's arithmetic over synthetic entity sets: the weighted
// average virtual time and its rounding, eligibility, lag clamping,
// placement and deadlines, the EEVDF pick against a brute-force pick, and
// the nice-to-weight tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "kavro_host.h"
#include "../../kernel/sched/eevdf.h"

namespace {

constexpr unsigned long kNice0 = 1UL << 20;

struct Queue {
	struct cfs_rq cfs {};
	std::vector<std::unique_ptr<struct sched_entity>> owned;

	Queue()
	{
		init_cfs_rq(&cfs);
	}

	struct sched_entity *entity(u64 vruntime, u64 deadline, unsigned long weight = kNice0,
				    u64 slice = 3000000)
	{
		auto se = std::make_unique<struct sched_entity>();
		*se = {};
		se->load.weight = weight;
		se->vruntime = vruntime;
		se->deadline = deadline;
		se->slice = slice;
		se->on_rq = 1;
		owned.push_back(std::move(se));
		return owned.back().get();
	}

	// Queued in the tree (not current).
	struct sched_entity *add(u64 vruntime, u64 deadline, unsigned long weight = kNice0)
	{
		struct sched_entity *se = entity(vruntime, deadline, weight);
		__enqueue_entity(&cfs, se);
		cfs.nr_running++;
		return se;
	}
};

// V = sum(v_i * w_i) / sum(w_i), computed independently in floating point.
double exact_average(const std::vector<std::pair<double, double>> &vw)
{
	double num = 0, den = 0;
	for (auto [v, w] : vw) {
		num += v * w;
		den += w;
	}
	return num / den;
}

} // namespace

// The base the sums are kept relative to starts far below zero, so that
// the tests work around it as the kernel does.
TEST(SchedFair, new_queue_starts_far_below_zero)
{
	Queue q;
	EXPECT_EQ((s64)q.cfs.min_vruntime, -(1LL << 20));
	EXPECT_EQ(q.cfs.avg_load, 0u);
	EXPECT_EQ(__pick_first_entity(&q.cfs), nullptr);
	EXPECT_EQ(pick_eevdf(&q.cfs), nullptr);
}

TEST(SchedFair, average_vruntime_matches_the_weighted_mean)
{
	struct Case {
		std::vector<std::pair<u64, unsigned long>> entities; // vruntime offset, weight (nice table)
	};
	const Case cases[] = {
		{{{0, 1024}, {1000000, 1024}}},
		{{{0, 88761}, {5000000, 15}}},
		{{{100, 1024}, {200, 820}, {300, 655}, {400000, 3121}}},
		{{{7, 2}, {0, 3}}},
	};
	for (const Case &c : cases) {
		Queue q;
		q.cfs.min_vruntime = 1000;
		std::vector<std::pair<double, double>> vw;
		for (auto [off, w] : c.entities) {
			q.add(1000 + off, 1000 + off + 1000000, w << 10);
			vw.push_back({(double)off, (double)(w > 2UL ? w : 2UL)});
		}
		double exact = exact_average(vw);
		s64 got = (s64)(avg_vruntime(&q.cfs) - 1000);
		EXPECT_EQ(got, (s64)std::floor(exact)) << "V rounds the weighted mean down";
	}
}

TEST(SchedFair, negative_weighted_sum_rounds_towards_minus_infinity)
{
	// Keys -7 (weight 2, the floor of a tiny weight) over total weight 2:
	// -3.5 rounds to -4, not to -3.
	Queue q;
	q.cfs.min_vruntime = 100;
	q.add(93, 1000, 1); // down(1 << 0) is raised to 2
	EXPECT_EQ(q.cfs.avg_load, 2u);
	EXPECT_EQ(q.cfs.avg_vruntime, -14);
	// One entity of weight 2 at key -7 gives -14 / 2 = -7 exactly; an
	// odd sum shows the rounding.
	q.cfs.avg_vruntime = -7;
	EXPECT_EQ((s64)(avg_vruntime(&q.cfs) - 100), -4);
}

TEST(SchedFair, eligibility_is_lag_at_least_zero)
{
	Queue q;
	q.cfs.min_vruntime = 0;
	// Two equal weights at 0 and 10 ms: V = 5 ms.
	struct sched_entity *a = q.add(0, 20000000);
	struct sched_entity *b = q.add(10000000, 15000000);
	EXPECT_TRUE(entity_eligible(&q.cfs, a));
	EXPECT_FALSE(entity_eligible(&q.cfs, b));
	EXPECT_TRUE(vruntime_eligible(&q.cfs, 5000000)) << "an entity exactly at V is eligible";
	EXPECT_FALSE(vruntime_eligible(&q.cfs, 5000001));
}

TEST(SchedFair, lag_is_clamped_to_two_slices_or_one_tick)
{
	struct Case {
		u64 slice;
		s64 lag;      // V - vruntime before clamping
		s64 expected; // clamped
	};
	const Case cases[] = {
		{3000000, 10000000, 6000000},   // limit 2 x 3 ms
		{3000000, -10000000, -6000000}, // symmetric
		{1000000, 10000000, 4000000},   // 2 x 1 ms is below one tick
		{3000000, 5000000, 5000000},    // inside the limit
	};
	for (const Case &c : cases) {
		Queue q;
		q.cfs.min_vruntime = 0;
		// A heavy entity pins V at 100 ms; the probe sits lag below it.
		q.add(100000000, 200000000, kNice0 << 10);
		struct sched_entity *se = q.entity((u64)(100000000 - c.lag), 300000000, kNice0, c.slice);
		__enqueue_entity(&q.cfs, se);
		q.cfs.nr_running++;
		s64 v = (s64)avg_vruntime(&q.cfs);
		update_entity_lag(&q.cfs, se);
		s64 unclamped = v - (s64)se->vruntime;
		s64 limit = c.expected < 0 ? -c.expected : c.expected;
		s64 expect = unclamped > limit ? limit : (unclamped < -limit ? -limit : unclamped);
		EXPECT_EQ(se->vlag, expect) << "slice " << c.slice << " lag " << c.lag;
	}
}

TEST(SchedFair, calc_delta_fair_scales_by_inverse_weight)
{
	struct sched_entity se {};
	se.load.weight = kNice0;
	EXPECT_EQ(calc_delta_fair(123456789, &se), 123456789u) << "nice 0 is unchanged";
	// The inverse weight is (2^32 - 1) / weight rounded down, so the
	// product falls short of the exact quotient by less than
	// delta * 1024 / 2^32 (what the lost fraction of the inverse is worth)
	// plus one for the final truncation, and never exceeds it.
	for (int i = 0; i < 40; i++) {
		se.load.weight = (unsigned long)sched_prio_to_weight[i] << 10;
		se.load.inv_weight = 0;
		for (u64 delta : {4000000ULL, 1ULL << 32, 987654321987ULL}) {
			double exact = (double)delta * 1024.0 / sched_prio_to_weight[i];
			double got = (double)calc_delta_fair(delta, &se);
			double shortfall = (double)delta * 1024.0 / 4294967296.0 + 1.0;
			EXPECT_LE(got, exact * (1 + 1e-12)) << "nice " << i - 20 << " delta " << delta;
			EXPECT_GE(got, exact - shortfall) << "nice " << i - 20 << " delta " << delta;
		}
	}
}

TEST(SchedFair, placement_on_an_empty_queue_has_no_lag_and_a_half_first_slice)
{
	Queue q;
	q.cfs.min_vruntime = 5000;
	struct sched_entity *se = q.entity(0, 0);
	se->on_rq = 0;
	se->vlag = 777777;
	place_entity(&q.cfs, se, ENQUEUE_FIRST);
	EXPECT_EQ(se->vruntime, 5000u) << "V of an empty queue is its base";
	EXPECT_EQ(se->slice, sysctl_sched_base_slice);
	EXPECT_EQ(se->deadline, 5000u + sysctl_sched_base_slice / 2);

	struct sched_entity *other = q.entity(0, 0);
	other->on_rq = 0;
	place_entity(&q.cfs, other, 0);
	EXPECT_EQ(other->deadline, other->vruntime + sysctl_sched_base_slice);
}

TEST(SchedFair, placement_keeps_the_lag_after_insertion)
{
	Queue q;
	q.cfs.min_vruntime = 0;
	q.add(0, 10000000);
	q.add(2000000, 12000000);
	struct sched_entity *se = q.entity(0, 0);
	se->on_rq = 0;
	se->vlag = 600000;
	place_entity(&q.cfs, se, 0);
	__enqueue_entity(&q.cfs, se);
	q.cfs.nr_running++;
	s64 lag = (s64)(avg_vruntime(&q.cfs) - se->vruntime);
	EXPECT_NEAR((double)lag, 600000.0, 2.0) << "the entity has its lag once it is in";
}

TEST(SchedFair, single_entity_is_picked_without_an_eligibility_test)
{
	Queue q;
	q.cfs.min_vruntime = 0;
	struct sched_entity *se = q.add(0, 100);
	// Make it ineligible by moving the sums: it is still the pick.
	q.cfs.avg_vruntime = -1000000;
	EXPECT_FALSE(entity_eligible(&q.cfs, se));
	EXPECT_EQ(pick_eevdf(&q.cfs), se);
}

TEST(SchedFair, equal_deadlines_are_first_come_first_served)
{
	Queue q;
	q.cfs.min_vruntime = 0;
	struct sched_entity *first = q.add(0, 5000);
	q.add(0, 5000);
	q.add(0, 5000);
	EXPECT_EQ(__pick_first_entity(&q.cfs), first);
	EXPECT_EQ(pick_eevdf(&q.cfs), first);
}

TEST(SchedFair, protected_current_keeps_running_while_eligible)
{
	Queue q;
	q.cfs.min_vruntime = 0;
	q.add(0, 1000);
	struct sched_entity *curr = q.entity(0, 9000000);
	q.cfs.curr = curr;
	q.cfs.nr_running++;
	set_protect_slice(curr);
	EXPECT_EQ(pick_eevdf(&q.cfs), curr) << "slice protection beats an earlier deadline";
	cancel_protect_slice(curr);
	EXPECT_NE(pick_eevdf(&q.cfs), curr);
	q.cfs.curr = nullptr;
}

// The heap search against a brute force over random trees: the earliest
// deadline among the eligible entities.
TEST(SchedFair, pick_matches_brute_force_over_random_sets)
{
	std::mt19937_64 rng(12345);
	for (int round = 0; round < 300; round++) {
		Queue q;
		q.cfs.min_vruntime = 0;
		int n = 2 + (int)(rng() % 40);
		std::vector<struct sched_entity *> all;
		for (int i = 0; i < n; i++) {
			u64 v = rng() % 50000000;
			u64 d = v + 100000 + rng() % 20000000;
			unsigned long w = (unsigned long)sched_prio_to_weight[rng() % 40] << 10;
			all.push_back(q.add(v, d, w));
		}
		// Remove a few to exercise the erase path.
		for (int i = 0; i < n / 4; i++) {
			size_t k = rng() % all.size();
			__dequeue_entity(&q.cfs, all[k]);
			q.cfs.nr_running--;
			all.erase(all.begin() + (long)k);
		}
		struct sched_entity *want = nullptr;
		for (struct sched_entity *se : all) {
			if (!entity_eligible(&q.cfs, se))
				continue;
			if (!want || (s64)(se->deadline - want->deadline) < 0)
				want = se;
		}
		struct sched_entity *got = pick_eevdf(&q.cfs);
		if (all.size() == 1)
			want = all[0];
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(got->deadline, want->deadline) << "round " << round;
		// The subtree minimum at the root is the minimum vruntime.
		u64 minv = ~0ULL;
		for (struct sched_entity *se : all)
			minv = se->vruntime < minv ? se->vruntime : minv;
		EXPECT_EQ(__pick_root_entity(&q.cfs)->min_vruntime, minv);
	}
}

TEST(SchedFair, min_vruntime_never_moves_backwards)
{
	Queue q;
	q.cfs.min_vruntime = 1000;
	q.add(500, 9000); // behind the base
	update_min_vruntime(&q.cfs);
	EXPECT_EQ(q.cfs.min_vruntime, 1000u);
	Queue r;
	r.cfs.min_vruntime = 1000;
	r.add(3000, 9000);
	update_min_vruntime(&r.cfs);
	EXPECT_EQ(r.cfs.min_vruntime, 3000u);
	EXPECT_EQ(r.cfs.avg_vruntime, 0) << "the sums follow the base";
}

TEST(SchedFair, deadline_is_refreshed_when_reached)
{
	Queue q;
	struct sched_entity *se = q.entity(1000, 2000);
	se->vruntime = 1999;
	EXPECT_FALSE(update_deadline(&q.cfs, se));
	se->vruntime = 2000;
	EXPECT_TRUE(update_deadline(&q.cfs, se));
	EXPECT_EQ(se->deadline, 2000u + sysctl_sched_base_slice);
}

TEST(SchedFair, base_slice_scales_with_the_log_of_the_cpu_count)
{
	const unsigned int saved = sysctl_sched_base_slice;
	struct Case {
		unsigned int cpus;
		unsigned int slice;
	} cases[] = {{1, 700000}, {2, 1400000}, {4, 2100000}, {8, 2800000}, {64, 2800000}};
	for (const Case &c : cases) {
		update_sysctl_for_cpus(c.cpus);
		EXPECT_EQ(sysctl_sched_base_slice, c.slice) << c.cpus << " CPUs";
	}
	sysctl_sched_base_slice = saved;
}

TEST(SchedWeights, tables_hold_the_nice_weights_and_their_inverses)
{
	EXPECT_EQ(sched_prio_to_weight[0], 88761);
	EXPECT_EQ(sched_prio_to_weight[20], 1024);
	EXPECT_EQ(sched_prio_to_weight[39], 15);
	EXPECT_EQ(sched_prio_to_wmult[20], 4194304u);
	EXPECT_EQ(sched_prio_to_wmult[39], 286331153u);
	for (int i = 1; i < 40; i++) {
		EXPECT_LT(sched_prio_to_weight[i], sched_prio_to_weight[i - 1]);
		// Rounding to whole numbers moves the small weights' ratios most
		// (18 / 15 = 1.2 at the bottom).
		double ratio = (double)sched_prio_to_weight[i - 1] / sched_prio_to_weight[i];
		EXPECT_NEAR(ratio, 1.25, 0.055) << "nice " << i - 20;
		// The inverse is about 2^32 / weight.
		double inv = 4294967296.0 / sched_prio_to_weight[i];
		EXPECT_NEAR((double)sched_prio_to_wmult[i], inv, inv * 0.001);
	}
}
