// CPU topology masks and the scheduler's x86 levels: CPUs linked one by
// one from their topology ids, core counts and SMT state kept in both
// directions, the L2 fallback to the SMT relation, and the level list with
// and without NUMA inside a package.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/cpumask.h>
#include <kavro/string.h>
#include <kavro/percpu-defs.h>
#include <kavro/sched/topology.h>
#include <kavro/topology.h>
#include <asm/cpuinfo.h>
#include <asm/smp.h>
#include <asm/topology.h>

extern "C" {
DEFINE_PER_CPU_READ_MOSTLY(struct cpuinfo_x86, cpu_info);
// What CPU identification found; each test sets its machine's values.
unsigned int __max_threads_per_core = 1;
unsigned int __num_cores_per_package = 1;
extern struct cpumask cpu_sibling_setup_mask;
extern bool x86_has_numa_in_package;
extern int __max_smt_threads;
}

namespace {

struct sched_domain_topology_level *installed;

} // namespace

extern "C" void set_sched_topology(struct sched_domain_topology_level *tl)
{
	installed = tl;
}

namespace {

constexpr unsigned kCpus = 8;
constexpr u32 kNoCache = 0xFFFF;

struct Ids {
	u32 pkg, core, llc, l2c;
	int node;
};

class SmpTopology : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ids = nr_cpu_ids;
		saved_threads = __max_threads_per_core;
		saved_cores = __num_cores_per_package;
		saved_online = __cpu_online_mask;
		nr_cpu_ids = kCpus;
		cpumask_clear(&cpu_sibling_setup_mask);
		x86_has_numa_in_package = false;
		__max_smt_threads = 1;
		for (unsigned c = 0; c < kCpus; c++) {
			memset(&per_cpu(cpu_info, c), 0, sizeof(struct cpuinfo_x86));
			per_cpu(cpu_info, c).cpu_index = (u16)c;
			auto v = maps(c);
			for (size_t k = 0; k < v.size(); k++) {
				cpumask_clear(&masks[c][k]);
				*v[k] = &masks[c][k];
			}
			per_cpu(numa_node, c) = 0;
		}
	}
	void TearDown() override
	{
		for (unsigned c = 0; c < kCpus; c++)
			for (auto *m : maps(c))
				*m = nullptr;
		nr_cpu_ids = saved_ids;
		__cpu_online_mask = saved_online;
		__max_threads_per_core = saved_threads;
		__num_cores_per_package = saved_cores;
	}

	static std::vector<cpumask_var_t *> maps(unsigned c)
	{
		return {&per_cpu(cpu_sibling_map, c), &per_cpu(cpu_core_map, c), &per_cpu(cpu_die_map, c),
			&per_cpu(cpu_llc_shared_map, c), &per_cpu(cpu_l2c_shared_map, c)};
	}

	void set_ids(unsigned c, Ids ids)
	{
		auto &t = per_cpu(cpu_info, c).topo;
		t.pkg_id = ids.pkg;
		t.die_id = 0;
		t.core_id = ids.core;
		t.cu_id = 0xFF;
		t.llc_id = ids.llc;
		t.l2c_id = ids.l2c;
		per_cpu(numa_node, c) = ids.node;
	}

	static std::string list(const struct cpumask *m)
	{
		std::string s;
		unsigned c;
		for_each_cpu(c, m) s += (s.empty() ? "" : ",") + std::to_string(c);
		return s;
	}

	struct cpumask masks[kCpus][5];
	unsigned saved_ids;
	unsigned saved_threads, saved_cores;
	struct cpumask saved_online;
};

TEST_F(SmpTopology, cpus_without_siblings_or_cores_are_alone_in_every_mask)
{
	__max_threads_per_core = 1;
	__num_cores_per_package = 1;
	for (unsigned c = 0; c < 2; c++) {
		set_ids(c, {c, 0, c, c, 0});
		set_cpu_sibling_map((int)c);
	}
	for (unsigned c = 0; c < 2; c++) {
		std::string self = std::to_string(c);
		EXPECT_EQ(list(per_cpu(cpu_sibling_map, c)), self);
		EXPECT_EQ(list(per_cpu(cpu_core_map, c)), self);
		EXPECT_EQ(list(per_cpu(cpu_llc_shared_map, c)), self);
		EXPECT_EQ(list(per_cpu(cpu_l2c_shared_map, c)), self);
		EXPECT_EQ(list(per_cpu(cpu_die_map, c)), self);
		EXPECT_EQ(per_cpu(cpu_info, c).booted_cores, 1);
	}
	EXPECT_EQ(list(&cpu_sibling_setup_mask), "0,1");
}

TEST_F(SmpTopology, cores_of_one_package_count_every_core_up)
{
	__max_threads_per_core = 1;
	__num_cores_per_package = 4;
	for (unsigned c = 0; c < 4; c++) {
		set_ids(c, {0, c, 0, c, 0});
		set_cpu_sibling_map((int)c);
	}
	for (unsigned c = 0; c < 4; c++) {
		EXPECT_EQ(list(per_cpu(cpu_sibling_map, c)), std::to_string(c));
		EXPECT_EQ(list(per_cpu(cpu_core_map, c)), "0,1,2,3");
		EXPECT_EQ(list(per_cpu(cpu_llc_shared_map, c)), "0,1,2,3");
		EXPECT_EQ(list(per_cpu(cpu_l2c_shared_map, c)), std::to_string(c)) << "private L2 caches";
		EXPECT_EQ(list(per_cpu(cpu_die_map, c)), "0,1,2,3");
		EXPECT_EQ(per_cpu(cpu_info, c).booted_cores, 4) << "CPU " << c;
		EXPECT_FALSE(per_cpu(cpu_info, c).smt_active);
	}
}

TEST_F(SmpTopology, hyperthreads_share_their_core_and_smt_state_follows_them)
{
	__max_threads_per_core = 2;
	__num_cores_per_package = 2;
	// CPUs 0 and 2 are the threads of core 0, 1 and 3 of core 1.
	for (unsigned c = 0; c < 4; c++)
		set_ids(c, {0, c % 2, 0, c % 2, 0});
	set_cpu_sibling_map(0);
	set_cpu_sibling_map(1);
	EXPECT_EQ(per_cpu(cpu_info, 0).booted_cores, 2);
	set_cpu_sibling_map(2);
	EXPECT_EQ(list(per_cpu(cpu_sibling_map, 2)), "0,2");
	EXPECT_EQ(per_cpu(cpu_info, 2).booted_cores, 2) << "copied from its sibling";
	EXPECT_TRUE(per_cpu(cpu_info, 0).smt_active);
	EXPECT_TRUE(per_cpu(cpu_info, 2).smt_active);
	EXPECT_FALSE(per_cpu(cpu_info, 1).smt_active);
	EXPECT_EQ(__max_smt_threads, 2);
	EXPECT_EQ(list(per_cpu(cpu_l2c_shared_map, 0)), "0,2");

	// The second thread goes: its sibling runs alone again.
	__cpu_online_mask = {};
	for (unsigned c : {0u, 1u})
		__cpumask_set_cpu(c, &__cpu_online_mask);
	remove_siblinginfo(2);
	EXPECT_FALSE(per_cpu(cpu_info, 0).smt_active);
	EXPECT_EQ(list(per_cpu(cpu_sibling_map, 0)), "0");
	EXPECT_EQ(list(per_cpu(cpu_core_map, 0)), "0,1");
	EXPECT_EQ(list(per_cpu(cpu_sibling_map, 2)), "");
	EXPECT_EQ(per_cpu(cpu_info, 2).booted_cores, 0);
	EXPECT_EQ(per_cpu(cpu_info, 0).booted_cores, 2) << "the core still has a thread up";
	EXPECT_EQ(list(&cpu_sibling_setup_mask), "0,1");
	EXPECT_EQ(__max_smt_threads, 1);
}

TEST_F(SmpTopology, unknown_l2_id_makes_the_l2_mask_the_smt_relation)
{
	__max_threads_per_core = 2;
	__num_cores_per_package = 2;
	for (unsigned c = 0; c < 4; c++) {
		set_ids(c, {0, c / 2, 0, kNoCache, 0});
		set_cpu_sibling_map((int)c);
	}
	for (unsigned c = 0; c < 4; c++)
		EXPECT_EQ(list(per_cpu(cpu_l2c_shared_map, c)), list(per_cpu(cpu_sibling_map, c)));
	EXPECT_EQ(list(per_cpu(cpu_l2c_shared_map, 3)), "2,3");
}

TEST_F(SmpTopology, level_list_ends_with_pkg_unless_numa_lies_inside_a_package)
{
	struct Case {
		bool numa_in_package;
		std::vector<std::string> names;
	} cases[] = {
		{false, {"SMT", "CLS", "MC", "PKG"}},
		{true, {"SMT", "CLS", "MC"}},
	};
	for (const auto &tc : cases) {
		x86_has_numa_in_package = tc.numa_in_package;
		installed = nullptr;
		build_sched_topology();
		ASSERT_NE(installed, nullptr);
		std::vector<std::string> names;
		for (auto *tl = installed; tl->mask; tl++)
			names.push_back(tl->name);
		EXPECT_EQ(names, tc.names);
		EXPECT_EQ(installed[0].sd_flags(), SD_SHARE_CPUCAPACITY | SD_SHARE_LLC);
		EXPECT_EQ(installed[1].sd_flags(), SD_CLUSTER | SD_SHARE_LLC);
		EXPECT_EQ(installed[2].sd_flags(), SD_SHARE_LLC);
		// The entry after the last level is all zero.
		EXPECT_EQ(installed[names.size()].name, nullptr);
	}
}

TEST_F(SmpTopology, cpus_of_one_package_on_two_nodes_mark_numa_in_package)
{
	__max_threads_per_core = 1;
	__num_cores_per_package = 2;
	set_ids(0, {0, 0, 0, 0, 0});
	set_ids(1, {0, 1, 1, 1, 1});
	set_cpu_sibling_map(0);
	set_cpu_sibling_map(1);
	EXPECT_TRUE(x86_has_numa_in_package);
	EXPECT_EQ(list(per_cpu(cpu_core_map, 1)), "0,1");
	EXPECT_EQ(list(per_cpu(cpu_llc_shared_map, 1)), "1");
}

} // namespace
