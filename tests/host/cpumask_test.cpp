// CPU masks: wrap-around walks, the distribute pickers, local spreading,
// off-stack allocation sized to nr_cpu_ids, and the global masks.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <vector>

#include "kavro_host.h"

#include <kavro/cpumask.h>
#include <kavro/gfp_types.h>
#include <kavro/memblock.h>
#include <kavro/topology.h>

namespace {

std::set<unsigned> members(const struct cpumask *m)
{
	std::set<unsigned> s;
	unsigned cpu;
	for_each_cpu(cpu, m)
		s.insert(cpu);
	return s;
}

struct cpumask mask_of(std::initializer_list<unsigned> cpus)
{
	struct cpumask m = {};
	for (unsigned c : cpus)
		__cpumask_set_cpu(c, &m);
	return m;
}

// A machine of eight CPU numbers; every test leaves the globals as it found them.
class CpuMask : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ids = nr_cpu_ids;
		saved_online = __cpu_online_mask;
		saved_count = atomic_read(&__num_online_cpus);
		saved_node_map[0] = node_to_cpumask_map[0];
		saved_node_map[1] = node_to_cpumask_map[1];
		nr_cpu_ids = 8;
		set_online({0, 1, 2, 3, 4, 5, 6, 7});
	}
	void TearDown() override
	{
		for (int cpu = 0; cpu < 8; cpu++)
			per_cpu(numa_node, cpu) = 0;
		node_to_cpumask_map[0] = saved_node_map[0];
		node_to_cpumask_map[1] = saved_node_map[1];
		__cpu_online_mask = saved_online;
		atomic_set(&__num_online_cpus, saved_count);
		nr_cpu_ids = saved_ids;
	}
	void set_online(std::initializer_list<unsigned> cpus)
	{
		cpumask_clear(&__cpu_online_mask);
		atomic_set(&__num_online_cpus, 0);
		for (unsigned c : cpus)
			set_cpu_online(c, true);
	}

	unsigned saved_ids = 0;
	struct cpumask saved_online = {};
	int saved_count = 0;
	cpumask_var_t saved_node_map[2] = {};
};

TEST_F(CpuMask, next_wrap_walks_round_to_start_and_stops)
{
	struct cpumask m = mask_of({2, 7});
	struct Case {
		int n;
		int start;
		bool wrap;
		unsigned want;
	} cases[] = {
		{5, 5, false, 7},
		{7, 5, true, 2},
		{2, 5, true, 8},
		{-1, 0, false, 2},
		{6, 0, true, 7},
	};
	for (const Case &c : cases)
		EXPECT_EQ(cpumask_next_wrap(c.n, &m, c.start, c.wrap), c.want)
			<< "n=" << c.n << " start=" << c.start << " wrap=" << c.wrap;

	struct cpumask empty = {};
	EXPECT_EQ(cpumask_next_wrap(3, &empty, 3, false), nr_cpu_ids)
		<< "an empty mask ends after one wrap";
	EXPECT_EQ(cpumask_next_wrap(3, &empty, 100, false), nr_cpu_ids)
		<< "an invalid start on an empty mask must not loop for ever";
}

TEST_F(CpuMask, for_each_cpu_wrap_visits_every_member_once_from_start)
{
	struct cpumask m = mask_of({0, 3, 5, 6});
	for (unsigned start = 0; start < 8; start++) {
		std::vector<unsigned> seen;
		unsigned cpu;
		for_each_cpu_wrap(cpu, &m, start)
			seen.push_back(cpu);
		std::vector<unsigned> want;
		for (unsigned k = 0; k < 8; k++)
			if (cpumask_test_cpu((start + k) % 8, &m))
				want.push_back((start + k) % 8);
		EXPECT_EQ(seen, want) << "start " << start;
	}
}

TEST_F(CpuMask, distribute_round_robins_over_the_mask)
{
	struct cpumask zero = mask_of({0});
	struct cpumask m = mask_of({0, 3});
	ASSERT_EQ(cpumask_any_distribute(&zero), 0u); // leaves this CPU's last pick at 0
	EXPECT_EQ(cpumask_any_distribute(&m), 3u);
	EXPECT_EQ(cpumask_any_distribute(&m), 0u);
	EXPECT_EQ(cpumask_any_distribute(&m), 3u);

	struct cpumask a = mask_of({1, 2}), b = mask_of({5, 6});
	EXPECT_EQ(cpumask_any_and_distribute(&a, &b), nr_cpu_ids) << "disjoint masks";
	EXPECT_EQ(cpumask_any_distribute(&m), 0u) << "a failed pick leaves the last pick (3) alone";

	struct cpumask c = mask_of({1, 4, 6});
	EXPECT_EQ(cpumask_any_and_distribute(&c, &b), 6u);
	EXPECT_EQ(cpumask_any_and_distribute(&c, &b), 6u) << "the only common member again";
	struct cpumask empty = {};
	EXPECT_EQ(cpumask_any_distribute(&empty), nr_cpu_ids);
}

TEST_F(CpuMask, distribute_stays_inside_a_shrunken_cpu_range)
{
	nr_cpu_ids = 128;
	struct cpumask zero = mask_of({0});
	struct cpumask m = mask_of({1, 70});
	ASSERT_EQ(cpumask_any_distribute(&zero), 0u);
	ASSERT_EQ(cpumask_any_distribute(&m), 1u);
	ASSERT_EQ(cpumask_any_distribute(&m), 70u);
	// An off-stack mask of one word: the wrapped search must not read its
	// second word although the last pick lies there.
	nr_cpu_ids = 64;
	cpumask_var_t small;
	ASSERT_TRUE(zalloc_cpumask_var(&small, GFP_KERNEL));
	cpumask_set_cpu(2, small);
	EXPECT_EQ(cpumask_any_distribute(small), 2u);
	free_cpumask_var(small);
}

TEST_F(CpuMask, local_spread_takes_rank_modulo_online_count)
{
	set_online({1, 3, 5, 6});
	for (unsigned i = 0; i < 12; i++) {
		static const unsigned order[] = {1, 3, 5, 6};
		EXPECT_EQ(cpumask_local_spread(i, NUMA_NO_NODE), order[i % 4]) << "i=" << i;
	}
	hosted_take_log();
	set_online({});
	EXPECT_EQ(cpumask_local_spread(0, NUMA_NO_NODE), nr_cpu_ids);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos)
		<< "no online CPU is a warning, not a division by zero";
}

TEST_F(CpuMask, local_spread_prefers_the_nodes_own_cpus)
{
	struct cpumask node0 = mask_of({0, 1, 2, 3}), node1 = mask_of({4, 5, 6, 7});
	node_to_cpumask_map[0] = &node0;
	node_to_cpumask_map[1] = &node1;
	for (int cpu = 4; cpu < 8; cpu++)
		per_cpu(numa_node, cpu) = 1;
	static const unsigned from_node1[] = {4, 5, 6, 7, 0, 1, 2, 3};
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(cpumask_local_spread(i, 1), from_node1[i]) << "i=" << i;
	EXPECT_EQ(cpumask_local_spread(8, 1), 4u) << "i equal to the online count is i = 0";
	EXPECT_EQ(cpumask_local_spread(1, 0), 1u);
}

TEST_F(CpuMask, offstack_masks_hold_only_nr_cpu_ids_bits)
{
	EXPECT_EQ(cpumask_size(), 8u);
	nr_cpu_ids = 65;
	EXPECT_EQ(cpumask_size(), 16u);

	// Every whole-mask operation on two allocated masks; ASan reports any
	// word touched past cpumask_size().
	cpumask_var_t a, b;
	ASSERT_TRUE(zalloc_cpumask_var(&a, GFP_KERNEL));
	ASSERT_TRUE(alloc_cpumask_var(&b, GFP_KERNEL));
	EXPECT_TRUE(cpumask_empty(a));
	cpumask_setall(b);
	EXPECT_TRUE(cpumask_full(b));
	EXPECT_EQ(cpumask_weight(b), 65u);
	cpumask_set_cpu(64, a);
	cpumask_set_cpu(3, a);
	EXPECT_EQ(cpumask_last(a), 64u);
	EXPECT_EQ(cpumask_next(3, a), 64u);
	EXPECT_TRUE(cpumask_subset(a, b));
	cpumask_andnot(b, b, a);
	EXPECT_EQ(cpumask_weight(b), 63u);
	EXPECT_FALSE(cpumask_intersects(a, b));
	cpumask_or(b, b, a);
	EXPECT_TRUE(cpumask_full(b));
	cpumask_copy(b, a);
	EXPECT_TRUE(cpumask_equal(a, b));
	EXPECT_EQ(cpumask_nth(1, a), 64u);
	EXPECT_TRUE(cpumask_test_and_clear_cpu(64, a));
	EXPECT_FALSE(cpumask_test_cpu(64, a));
	free_cpumask_var(a);
	free_cpumask_var(b);
	free_cpumask_var(nullptr);

	hosted_fail_allocations_after(0);
	cpumask_var_t c = reinterpret_cast<cpumask_var_t>(1);
	EXPECT_FALSE(alloc_cpumask_var(&c, GFP_KERNEL));
	EXPECT_EQ(c, nullptr) << "a failed allocation stores NULL";
	hosted_fail_allocations_after(-1);
}

// Boot memory lent from a host buffer: the direct map is the identity
// until a test simulates RAM.
extern "C" unsigned long page_offset_base;

class BootMemory {
public:
	explicit BootMemory(size_t size)
	{
		saved = memblock;
		__builtin_memcpy(memory, memblock.memory.regions, sizeof(memory));
		__builtin_memcpy(reserved, memblock.reserved.regions, sizeof(reserved));
		memblock.bottom_up = false;
		memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
		memblock.memory.cnt = memblock.reserved.cnt = 0;
		memblock.memory.total_size = memblock.reserved.total_size = 0;
		if (size)
			memblock_add((phys_addr_t)(unsigned long)ram - page_offset_base, size);
	}
	~BootMemory()
	{
		__builtin_memcpy(memblock.memory.regions, memory, sizeof(memory));
		__builtin_memcpy(memblock.reserved.regions, reserved, sizeof(reserved));
		memblock = saved;
	}
	alignas(4096) static inline unsigned char ram[64 << 10];

private:
	struct memblock saved;
	struct memblock_region memory[INIT_MEMBLOCK_MEMORY_REGIONS];
	struct memblock_region reserved[INIT_MEMBLOCK_RESERVED_REGIONS];
};

TEST_F(CpuMask, bootmem_masks_are_cache_aligned_and_sized_to_nr_cpu_ids)
{
	BootMemory boot(sizeof(BootMemory::ram));
	nr_cpu_ids = 100;
	cpumask_var_t a, b;
	alloc_bootmem_cpumask_var(&a);
	alloc_bootmem_cpumask_var(&b);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
	EXPECT_GE(reinterpret_cast<unsigned char *>(a), BootMemory::ram);
	EXPECT_LT(reinterpret_cast<unsigned char *>(a), BootMemory::ram + sizeof(BootMemory::ram));
	EXPECT_EQ(memblock.reserved.total_size, 2 * 16u) << "cpumask_size() bytes each";
	EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
	EXPECT_TRUE(cpumask_empty(a)) << "boot memory comes zeroed";
	free_bootmem_cpumask_var(b);
	free_bootmem_cpumask_var(a);
	EXPECT_EQ(memblock.reserved.total_size, 0u);
}

TEST(CpuMaskDeathTest, bootmem_exhaustion_panics_with_the_size)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			BootMemory none(0);
			nr_cpu_ids = 8;
			cpumask_var_t m;
			alloc_bootmem_cpumask_var(&m);
		},
		"alloc_bootmem_cpumask_var: Failed to allocate 8 bytes");
}

TEST_F(CpuMask, cpumask_of_holds_exactly_that_cpu)
{
	nr_cpu_ids = NR_CPUS;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		const struct cpumask *m = cpumask_of(cpu);
		ASSERT_EQ(cpumask_weight(m), 1u) << cpu;
		ASSERT_EQ(cpumask_first(m), cpu);
	}
	EXPECT_TRUE(cpumask_empty(cpu_none_mask));
}

TEST_F(CpuMask, online_count_follows_the_mask)
{
	set_online({2});
	set_cpu_online(2, true);
	EXPECT_EQ(num_online_cpus(), 1u) << "onlining twice counts once";
	set_cpu_online(5, true);
	set_cpu_online(2, false);
	set_cpu_online(2, false);
	EXPECT_EQ(num_online_cpus(), 1u);
	EXPECT_EQ(members(cpu_online_mask), (std::set<unsigned>{5}));
	EXPECT_TRUE(cpu_online(5));
	EXPECT_FALSE(cpu_online(2));
}

TEST_F(CpuMask, text_forms_use_nr_cpu_ids_bits)
{
	struct cpumask m;
	ASSERT_EQ(cpulist_parse("1,4-6\n", &m), 0);
	EXPECT_EQ(members(&m), (std::set<unsigned>{1, 4, 5, 6}));
	EXPECT_EQ(cpulist_parse("8", &m), -ERANGE);
	ASSERT_EQ(cpumask_parse("81", &m), 0);
	EXPECT_EQ(members(&m), (std::set<unsigned>{0, 7}));
	EXPECT_EQ(cpumask_parse("1ff", &m), -EOVERFLOW);

	alignas(4096) static char page[4096];
	m = mask_of({0, 2, 3, 7});
	EXPECT_EQ(cpumap_print_to_pagebuf(true, page, &m), 8);
	EXPECT_STREQ(page, "0,2-3,7\n");
	EXPECT_EQ(cpumap_print_to_pagebuf(false, page, &m), 3);
	EXPECT_STREQ(page, "8d\n");
}

} // namespace
