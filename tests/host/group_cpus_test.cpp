// Even grouping of CPUs over nodes, siblings and present/possible CPUs.
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/group_cpus.h>
#include <kavro/slab.h>
#include <kavro/topology.h>

namespace {

using Groups = std::vector<std::set<unsigned>>;

// Eight CPU numbers whose nodes, siblings and present set each test chooses.
class GroupCpus : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ids = nr_cpu_ids;
		saved_nodes = nr_node_ids;
		saved_possible = __cpu_possible_mask;
		saved_present = __cpu_present_mask;
		nr_cpu_ids = 8;
		nr_node_ids = 1;
		set(&__cpu_possible_mask, {0, 1, 2, 3, 4, 5, 6, 7});
		set(&__cpu_present_mask, {0, 1, 2, 3, 4, 5, 6, 7});
		hosted_take_log();
	}
	void TearDown() override
	{
		for (int cpu = 0; cpu < 8; cpu++) {
			per_cpu(numa_node, cpu) = 0;
			per_cpu(cpu_sibling_map, cpu) = nullptr;
		}
		__cpu_possible_mask = saved_possible;
		__cpu_present_mask = saved_present;
		nr_node_ids = saved_nodes;
		nr_cpu_ids = saved_ids;
	}
	static void set(struct cpumask *m, std::initializer_list<unsigned> cpus)
	{
		cpumask_clear(m);
		for (unsigned c : cpus)
			cpumask_set_cpu(c, m);
	}
	// Hardware threads c and c + 4 share a core.
	void pair_siblings()
	{
		for (unsigned c = 0; c < 4; c++) {
			set(&siblings[c], {c, c + 4});
			per_cpu(cpu_sibling_map, c) = per_cpu(cpu_sibling_map, c + 4) = &siblings[c];
		}
	}
	Groups group(unsigned numgrps)
	{
		struct cpumask *masks = group_cpus_evenly(numgrps);
		Groups g;
		if (!masks)
			return g;
		for (unsigned i = 0; i < numgrps; i++) {
			std::set<unsigned> s;
			unsigned cpu;
			for_each_cpu(cpu, &masks[i])
				s.insert(cpu);
			g.push_back(s);
		}
		kfree(masks);
		return g;
	}

	struct cpumask siblings[4];
	unsigned saved_ids = 0, saved_nodes = 0;
	struct cpumask saved_possible, saved_present;
};

TEST_F(GroupCpus, zero_groups_is_null)
{
	EXPECT_EQ(group_cpus_evenly(0), nullptr);
}

TEST_F(GroupCpus, siblings_stay_together_until_a_group_is_full)
{
	pair_siblings();
	EXPECT_EQ(group(3), (Groups{{0, 4, 1}, {2, 6, 3}, {5, 7}}));
	EXPECT_EQ(group(4), (Groups{{0, 4}, {1, 5}, {2, 6}, {3, 7}}));
	EXPECT_EQ(hosted_take_log(), "");
}

TEST_F(GroupCpus, groups_are_shared_in_proportion_to_node_size)
{
	nr_node_ids = 2;
	for (int cpu = 2; cpu < 8; cpu++)
		per_cpu(numa_node, cpu) = 1;
	// Node 0 has 2 CPUs: max(1, 4 * 2 / 8) = 1 group; node 1 the other 3.
	EXPECT_EQ(group(4), (Groups{{0, 1}, {2, 3}, {4, 5}, {6, 7}}));
	EXPECT_EQ(group(2), (Groups{{0, 1}, {2, 3, 4, 5, 6, 7}}));
	// 7 * 2 / 8 rounds down to 1 group for node 0; node 1 takes the other 6.
	EXPECT_EQ(group(7), (Groups{{0, 1}, {2}, {3}, {4}, {5}, {6}, {7}}));
}

TEST_F(GroupCpus, fewer_groups_than_nodes_share_whole_nodes)
{
	nr_node_ids = 4;
	for (int cpu = 0; cpu < 8; cpu++)
		per_cpu(numa_node, cpu) = cpu / 2;
	EXPECT_EQ(group(2), (Groups{{0, 1, 4, 5}, {2, 3, 6, 7}}));
}

TEST_F(GroupCpus, cpus_not_present_fill_the_groups_after_the_present_ones)
{
	set(&__cpu_present_mask, {0, 1});
	EXPECT_EQ(group(4), (Groups{{0, 6}, {1, 7}, {2, 3}, {4, 5}}));
}

TEST_F(GroupCpus, more_groups_than_cpus_leaves_groups_empty_and_warns)
{
	nr_cpu_ids = 4;
	set(&__cpu_possible_mask, {0, 1, 2, 3});
	set(&__cpu_present_mask, {0, 1, 2, 3});
	EXPECT_EQ(group(6), (Groups{{0}, {1}, {2}, {3}, {}, {}}));
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(GroupCpus, any_allocation_failure_gives_null_and_leaks_nothing)
{
	nr_node_ids = 2;
	for (int cpu = 4; cpu < 8; cpu++)
		per_cpu(numa_node, cpu) = 1;
	long before = hosted_live_allocations();
	bool succeeded = false;
	for (long n = 0; n < 20 && !succeeded; n++) {
		hosted_fail_allocations_after(n);
		struct cpumask *masks = group_cpus_evenly(3);
		hosted_fail_allocations_after(-1);
		succeeded = masks != nullptr;
		kfree(masks);
		EXPECT_EQ(hosted_live_allocations(), before) << "failing after " << n;
	}
	EXPECT_TRUE(succeeded);
}

} // namespace
