// CPU reverse maps: slot assignment, nearness by topology, and the
// interrupt glue's lifetime through affinity notifiers.
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kavro_host.h"

#include <kavro/cpu_rmap.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/topology.h>

namespace {

// The interrupt core as the glue sees it: one notifier slot per interrupt
// below 100, with the reference handling it promises.
std::map<unsigned, struct irq_affinity_notify *> notifiers;

} // namespace

extern "C" int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	if (irq >= 100)
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
	}
	struct irq_affinity_notify *old = notifiers[irq];
	notifiers[irq] = notify;
	if (old)
		kref_put(&old->kref, old->release);
	return 0;
}

namespace {

using Near = std::vector<std::pair<unsigned, unsigned>>;

struct cpumask mask_of(std::initializer_list<unsigned> cpus)
{
	struct cpumask m = {};
	for (unsigned c : cpus)
		__cpumask_set_cpu(c, &m);
	return m;
}

// Eight online CPUs in one node and one package; c and c + 4 are siblings.
class CpuRmap : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ids = nr_cpu_ids;
		saved_possible = __cpu_possible_mask;
		saved_online = __cpu_online_mask;
		nr_cpu_ids = 8;
		__cpu_possible_mask = mask_of({0, 1, 2, 3, 4, 5, 6, 7});
		__cpu_online_mask = __cpu_possible_mask;
		package = __cpu_possible_mask;
		for (unsigned c = 0; c < 8; c++) {
			siblings[c] = mask_of({c % 4, c % 4 + 4});
			per_cpu(cpu_sibling_map, c) = &siblings[c];
			per_cpu(cpu_core_map, c) = &package;
		}
		notifiers.clear();
		hosted_take_log();
	}
	void TearDown() override
	{
		for (unsigned c = 0; c < 8; c++)
			per_cpu(cpu_sibling_map, c) = per_cpu(cpu_core_map, c) = nullptr;
		__cpu_possible_mask = saved_possible;
		__cpu_online_mask = saved_online;
		nr_cpu_ids = saved_ids;
	}
	static Near near(struct cpu_rmap *rmap)
	{
		Near n;
		for (unsigned c = 0; c < 8; c++)
			n.emplace_back(rmap->near[c].index, rmap->near[c].dist);
		return n;
	}

	struct cpumask siblings[8], package;
	unsigned saved_ids = 0;
	struct cpumask saved_possible, saved_online;
};

TEST_F(CpuRmap, new_map_spreads_cpus_round_robin_at_infinite_distance)
{
	EXPECT_EQ(alloc_cpu_rmap(65536, GFP_KERNEL), nullptr);
	EXPECT_EQ(alloc_cpu_rmap(0, GFP_KERNEL), nullptr);
	struct cpu_rmap *rmap = alloc_cpu_rmap(3, GFP_KERNEL);
	ASSERT_NE(rmap, nullptr);
	EXPECT_EQ(rmap->size, 3);
	for (unsigned c = 0; c < 8; c++) {
		EXPECT_EQ(rmap->near[c].index, c % 3);
		EXPECT_EQ(rmap->near[c].dist, CPU_RMAP_DIST_INF);
	}
	int objs[4];
	EXPECT_EQ(cpu_rmap_add(rmap, &objs[0]), 0);
	EXPECT_EQ(cpu_rmap_add(rmap, &objs[1]), 1);
	EXPECT_EQ(cpu_rmap_add(rmap, &objs[2]), 2);
	EXPECT_EQ(cpu_rmap_add(rmap, &objs[3]), -ENOSPC);
	EXPECT_EQ(cpu_rmap_lookup_obj(rmap, 4), &objs[1]);
	EXPECT_EQ(cpu_rmap_put(rmap), 1);
}

TEST_F(CpuRmap, nearness_follows_siblings_then_package)
{
	struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	ASSERT_NE(rmap, nullptr);
	struct cpumask two = mask_of({2});
	ASSERT_EQ(cpu_rmap_update(rmap, 1, &two), 0);
	EXPECT_EQ(near(rmap),
		  (Near{{1, 2}, {1, 2}, {1, 0}, {1, 2}, {1, 2}, {1, 2}, {1, 1}, {1, 2}}));

	// Only a strictly smaller distance replaces an entry.
	struct cpumask zero = mask_of({0});
	ASSERT_EQ(cpu_rmap_update(rmap, 0, &zero), 0);
	EXPECT_EQ(near(rmap),
		  (Near{{0, 0}, {1, 2}, {1, 0}, {1, 2}, {0, 1}, {1, 2}, {1, 1}, {1, 2}}));

	// Moving object 1 resets the CPUs that pointed at it before recomputing.
	struct cpumask five = mask_of({5});
	ASSERT_EQ(cpu_rmap_update(rmap, 1, &five), 0);
	EXPECT_EQ(near(rmap),
		  (Near{{0, 0}, {1, 1}, {0, 2}, {0, 2}, {0, 1}, {1, 0}, {0, 2}, {0, 2}}));
	EXPECT_EQ(cpu_rmap_put(rmap), 1);
}

TEST_F(CpuRmap, failed_update_leaves_the_map_as_it_was)
{
	struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	ASSERT_NE(rmap, nullptr);
	Near before = near(rmap);
	struct cpumask two = mask_of({2});
	hosted_fail_allocations_after(0);
	EXPECT_EQ(cpu_rmap_update(rmap, 1, &two), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(near(rmap), before);
	EXPECT_EQ(cpu_rmap_put(rmap), 1);
}

TEST_F(CpuRmap, interrupt_glue_follows_affinity_and_releases_the_map)
{
	long baseline = hosted_live_allocations();
	struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
	ASSERT_NE(rmap, nullptr);
	ASSERT_EQ(irq_cpu_rmap_add(rmap, 10), 0);
	EXPECT_EQ(irq_cpu_rmap_add(rmap, 200), -EINVAL) << "the notifier error is passed back";
	EXPECT_EQ(rmap->obj[1], nullptr) << "and its slot is free again";
	ASSERT_EQ(irq_cpu_rmap_add(rmap, 11), 0);
	EXPECT_EQ(irq_cpu_rmap_add(rmap, 12), -ENOSPC);
	EXPECT_EQ(kref_read(&rmap->refcount), 3u) << "the creator plus one per glue";

	struct cpumask three = mask_of({3});
	notifiers[11]->notify(notifiers[11], &three);
	EXPECT_EQ(cpu_rmap_lookup_index(rmap, 3), 1);
	EXPECT_EQ(cpu_rmap_lookup_index(rmap, 7), 1) << "sibling of 3";
	EXPECT_EQ(rmap->near[7].dist, 1);

	hosted_fail_allocations_after(0);
	notifiers[10]->notify(notifiers[10], &three);
	hosted_fail_allocations_after(-1);
	EXPECT_NE(hosted_take_log().find("irq_cpu_rmap_notify: update failed: -12\n"),
		  std::string::npos);
	EXPECT_EQ(cpu_rmap_lookup_index(rmap, 3), 1) << "a failed update changes nothing";

	EXPECT_EQ(irq_cpu_rmap_remove(rmap, 10), 0);
	EXPECT_EQ(rmap->obj[0], nullptr);
	EXPECT_EQ(kref_read(&rmap->refcount), 2u);

	free_irq_cpu_rmap(rmap);
	EXPECT_EQ(notifiers[11], nullptr);
	EXPECT_EQ(hosted_live_allocations(), baseline) << "the last glue freed the map";
	free_irq_cpu_rmap(nullptr);
}

} // namespace
