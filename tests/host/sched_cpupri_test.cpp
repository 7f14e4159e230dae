// The CPU priority map: CPUs sit at the level of their most important
// queued task, and a search for a real-time task offers only CPUs at lower
// levels, the lowest level with an allowed active CPU first.
#include <gtest/gtest.h>

#include <memory>

#include "kavro_host.h"
#include <kavro/sched.h>
#include "../../kernel/sched/cpupri.h"

namespace {

constexpr int kCpus = 8;
// Task priorities as the real-time class reports them.
constexpr int kNoRt = 99;
constexpr int kDeadline = 100;

struct Map {
	struct cpupri cp;
	std::unique_ptr<struct task_struct> task{new struct task_struct()};

	Map()
	{
		EXPECT_EQ(cpupri_init(&cp), 0);
		for (int cpu = 0; cpu < kCpus; cpu++) {
			set_cpu_active((unsigned int)cpu, true);
			cpupri_set(&cp, cpu, kNoRt);
		}
		allow_all();
	}
	~Map() { cpupri_cleanup(&cp); }

	void allow_all()
	{
		cpumask_clear(&task->cpus_mask);
		for (int cpu = 0; cpu < kCpus; cpu++)
			cpumask_set_cpu((unsigned int)cpu, &task->cpus_mask);
	}
	void allow_only(std::initializer_list<int> cpus)
	{
		cpumask_clear(&task->cpus_mask);
		for (int cpu : cpus)
			cpumask_set_cpu((unsigned int)cpu, &task->cpus_mask);
	}
	int count(int level) { return atomic_read(&cp.pri_to_cpu[level].count); }
	// The CPUs a search offers a task of prio, as a bit set; -1 for none.
	long find(int prio, bool (*fit)(struct task_struct *, int) = nullptr)
	{
		struct cpumask lowest;

		task->prio = prio;
		cpumask_clear(&lowest);
		if (!cpupri_find_fitness(&cp, task.get(), &lowest, fit))
			return -1;
		long bits = 0;
		for (int cpu = 0; cpu < kCpus; cpu++)
			if (cpumask_test_cpu((unsigned int)cpu, &lowest))
				bits |= 1L << cpu;
		return bits;
	}
};

TEST(SchedCpupri, TaskPrioritiesMapToLevels)
{
	Map m;
	const struct {
		int prio, level;
	} cases[] = {{kNoRt, 0}, {98, 1}, {50, 49}, {0, 99}, {kDeadline, 100}, {-1, -1}};

	for (const auto &c : cases) {
		cpupri_set(&m.cp, 3, c.prio);
		EXPECT_EQ(m.cp.cpu_to_pri[3], c.level) << "prio " << c.prio;
		if (c.level >= 0) {
			EXPECT_EQ(m.count(c.level), c.level == 0 ? kCpus : 1) << "prio " << c.prio;
			EXPECT_TRUE(cpumask_test_cpu(3, m.cp.pri_to_cpu[c.level].mask)) << "prio " << c.prio;
		}
	}
	// Removed from the map: no level counts it any more.
	int total = 0;
	for (int level = 0; level < CPUPRI_NR_PRIORITIES; level++)
		total += m.count(level);
	EXPECT_EQ(total, kCpus - 1);
}

TEST(SchedCpupri, SettingTheSameLevelChangesNothing)
{
	Map m;

	cpupri_set(&m.cp, 2, 40);
	cpupri_set(&m.cp, 2, 40);
	EXPECT_EQ(m.count(59), 1);
	EXPECT_EQ(m.count(0), kCpus - 1);
}

TEST(SchedCpupri, SearchOffersOnlyLowerLevelsLowestFirst)
{
	Map m;

	// CPUs 0-3 run prio 10 work, 4 and 5 prio 60, 6 a deadline task, 7 idle.
	for (int cpu = 0; cpu < 4; cpu++)
		cpupri_set(&m.cp, cpu, 10);
	cpupri_set(&m.cp, 4, 60);
	cpupri_set(&m.cp, 5, 60);
	cpupri_set(&m.cp, 6, kDeadline);

	EXPECT_EQ(m.find(50), 1L << 7) << "the CPU without real-time work comes first";
	m.allow_only({0, 4, 5, 6});
	EXPECT_EQ(m.find(50), (1L << 4) | (1L << 5)) << "then the less important real-time CPUs";
	EXPECT_EQ(m.find(60), -1) << "equal priority is not lower";
	EXPECT_EQ(m.find(0), (1L << 4) | (1L << 5)) << "the lowest level wins, not the first CPU";
	m.allow_only({0, 6});
	EXPECT_EQ(m.find(0), 1L << 0) << "prio 0 may take a CPU running prio 10";
	m.allow_only({6});
	EXPECT_EQ(m.find(0), -1) << "a deadline CPU is never offered";
	m.allow_only({0, 1, 2, 3});
	EXPECT_EQ(m.find(10), -1) << "allowed only where equal work runs";
	EXPECT_EQ(m.find(5), 0xfL);
}

TEST(SchedCpupri, Prio98ConsidersOnlyCpusWithoutRealTimeWork)
{
	Map m;

	for (int cpu = 0; cpu < kCpus; cpu++)
		cpupri_set(&m.cp, cpu, cpu == 5 ? kNoRt : 98);
	cpupri_set(&m.cp, 3, kNoRt);
	EXPECT_EQ(m.find(98), (1L << 3) | (1L << 5));
	cpupri_set(&m.cp, 3, 98);
	cpupri_set(&m.cp, 5, 98);
	EXPECT_EQ(m.find(98), -1);
}

TEST(SchedCpupri, InactiveCpusAreNotOffered)
{
	Map m;

	for (int cpu = 0; cpu < kCpus; cpu++)
		cpupri_set(&m.cp, cpu, 20);
	cpupri_set(&m.cp, 1, kNoRt);
	cpupri_set(&m.cp, 2, 70);
	set_cpu_active(1, false);
	// Level 0 holds only an inactive CPU: the search goes on upwards.
	EXPECT_EQ(m.find(30), 1L << 2);
	set_cpu_active(1, true);
	EXPECT_EQ(m.find(30), 1L << 1);
}

bool reject_all(struct task_struct *, int)
{
	return false;
}

bool only_odd(struct task_struct *, int cpu)
{
	return cpu & 1;
}

TEST(SchedCpupri, FitnessFiltersAndPriorityWinsWhenNothingFits)
{
	Map m;

	for (int cpu = 0; cpu < 4; cpu++)
		cpupri_set(&m.cp, cpu, 30);
	// Level 0: CPUs 4 and 6 (even); level 69: CPUs 0-3, 5 and 7.
	cpupri_set(&m.cp, 5, 30);
	cpupri_set(&m.cp, 7, 30);
	EXPECT_EQ(m.find(10, only_odd), 0xaaL) << "unfit level 0 is skipped";
	EXPECT_EQ(m.find(10, reject_all), (1L << 4) | (1L << 6)) << "falls back to the plain search";
	EXPECT_EQ(m.find(40, reject_all), (1L << 4) | (1L << 6));
}

} // namespace
