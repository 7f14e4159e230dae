// The vector matrix: per-CPU allocation of vectors, system vectors,
// managed reservations and the counts that choose a CPU.
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/irq_matrix.h>
#include <kavro/percpu.h>
#include <kavro/slab.h>
#include <kavro/smp.h>

namespace {

// A host thread that keeps one CPU number for the whole test program, so
// that "the calling CPU" of the matrix can be any of CPUs 0..3.
class CpuThread {
public:
	CpuThread() : thread_([this] { loop(); })
	{
		run([this] { cpu_ = smp_processor_id(); });
	}
	~CpuThread()
	{
		{
			std::lock_guard<std::mutex> g(lock_);
			stop_ = true;
		}
		cv_.notify_all();
		thread_.join();
	}
	void run(std::function<void()> fn)
	{
		std::unique_lock<std::mutex> g(lock_);
		job_ = std::move(fn);
		cv_.notify_all();
		cv_.wait(g, [this] { return !job_; });
	}
	int cpu() const { return cpu_; }

private:
	void loop()
	{
		std::unique_lock<std::mutex> g(lock_);
		for (;;) {
			cv_.wait(g, [this] { return stop_ || job_; });
			if (stop_)
				return;
			job_();
			job_ = nullptr;
			cv_.notify_all();
		}
	}
	std::mutex lock_;
	std::condition_variable cv_;
	std::function<void()> job_;
	bool stop_ = false;
	int cpu_ = -1;
	std::thread thread_;
};

constexpr unsigned int BITS = 256, START = 32, END = 235, SIZE = END - START;

class Matrix : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(smp_processor_id(), 0) << "the main thread stands for CPU 0";
		for (int cpu = 0; cpu < 4; cpu++)
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
		for (int i = 1; i < 4; i++) {
			cpus[i] = new CpuThread();
			ASSERT_EQ(cpus[i]->cpu(), i);
		}
	}
	static void TearDownTestSuite()
	{
		for (int i = 1; i < 4; i++)
			delete cpus[i];
	}
	void SetUp() override
	{
		m = irq_alloc_matrix(BITS, START, END);
		ASSERT_NE(m, nullptr);
		hosted_take_log();
	}
	// The kernel never frees its matrix; the test does.
	void TearDown() override
	{
		free_percpu(m->maps);
		kfree(m);
	}
	void on(int cpu, std::function<void()> fn)
	{
		if (cpu == 0)
			fn();
		else
			cpus[cpu]->run(std::move(fn));
	}
	void online(std::initializer_list<int> list)
	{
		for (int cpu : list)
			on(cpu, [this] { irq_matrix_online(m); });
	}
	struct cpumap *map(int cpu) { return per_cpu_ptr(m->maps, cpu); }
	static struct cpumask mask(std::initializer_list<int> list)
	{
		struct cpumask c = {};
		for (int cpu : list)
			cpumask_set_cpu(cpu, &c);
		return c;
	}
	// Takes n regular vectors on exactly this CPU.
	void take(int cpu, unsigned int n)
	{
		struct cpumask c = mask({cpu});
		for (unsigned int i = 0; i < n; i++) {
			unsigned int got = ~0u;
			ASSERT_GE(irq_matrix_alloc(m, &c, false, &got), 0);
			ASSERT_EQ(got, (unsigned int)cpu);
		}
	}

	static CpuThread *cpus[4];
	struct irq_matrix *m = nullptr;
};

CpuThread *Matrix::cpus[4];

TEST_F(Matrix, system_vectors_leave_the_rest_available_and_are_never_allocated)
{
	irq_matrix_assign_system(m, 0x20, false);	// inside the range
	irq_matrix_assign_system(m, 0xfe, false);	// above it
	online({0});
	EXPECT_EQ(map(0)->available, SIZE - 1);
	EXPECT_EQ(irq_matrix_available(m, false), SIZE - 1);

	struct cpumask c = mask({0});
	unsigned int cpu;
	EXPECT_EQ(irq_matrix_alloc(m, &c, false, &cpu), 0x21) << "the system vector 0x20 is skipped";
	EXPECT_EQ(irq_matrix_allocated(m), 1u);
	EXPECT_EQ(m->total_allocated, 1u);
}

TEST_F(Matrix, regular_allocation_goes_to_the_cpu_with_most_available_lowest_on_tie)
{
	online({0, 1, 2, 3});
	// available 10, 12, 12, 5
	take(0, SIZE - 10);
	take(1, SIZE - 12);
	take(2, SIZE - 12);
	take(3, SIZE - 5);
	struct cpumask all = mask({0, 1, 2, 3});
	unsigned int cpu = ~0u;
	int vec = irq_matrix_alloc(m, &all, false, &cpu);
	EXPECT_EQ(cpu, 1u);
	EXPECT_EQ(vec, (int)(START + SIZE - 12));
	EXPECT_EQ(map(1)->available, 11u);
	EXPECT_EQ(irq_matrix_available(m, false), 10u + 11 + 12 + 5);
}

TEST_F(Matrix, managed_allocation_goes_to_the_fewest_managed_highest_on_tie)
{
	online({0, 1, 2, 3});
	struct cpumask all = mask({0, 1, 2, 3});
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(irq_matrix_reserve_managed(m, &all), 0);
	EXPECT_EQ(irq_matrix_available(m, false), 4 * (SIZE - 4));
	// managed_allocated 2, 1, 1, 3
	const int want[4] = {2, 1, 1, 3};
	for (int cpu = 0; cpu < 4; cpu++) {
		struct cpumask one = mask({cpu});
		for (int i = 0; i < want[cpu]; i++) {
			unsigned int got;
			ASSERT_GE(irq_matrix_alloc_managed(m, &one, &got), 0);
		}
	}
	unsigned int cpu = ~0u;
	EXPECT_GE(irq_matrix_alloc_managed(m, &all, &cpu), 0);
	EXPECT_EQ(cpu, 2u);
	EXPECT_EQ(irq_matrix_available(m, false), 4 * (SIZE - 4))
		<< "managed allocations were counted at reservation";
}

TEST_F(Matrix, failed_managed_reservation_undoes_the_cpus_before_it)
{
	online({0, 1, 2});
	take(2, SIZE);	// CPU 2 is full
	struct cpumask c = mask({0, 1, 2});
	EXPECT_EQ(irq_matrix_reserve_managed(m, &c), -ENOSPC);
	for (int cpu = 0; cpu < 2; cpu++) {
		EXPECT_EQ(map(cpu)->managed, 0u) << "cpu " << cpu;
		EXPECT_EQ(map(cpu)->available, SIZE) << "cpu " << cpu;
		EXPECT_TRUE(bitmap_empty(map(cpu)->managed_map, BITS)) << "cpu " << cpu;
	}
	EXPECT_EQ(irq_matrix_available(m, false), 2 * SIZE);
}

TEST_F(Matrix, freed_managed_vector_keeps_its_reservation)
{
	online({0});
	struct cpumask c = mask({0});
	ASSERT_EQ(irq_matrix_reserve_managed(m, &c), 0);
	unsigned int cpu;
	int vec = irq_matrix_alloc_managed(m, &c, &cpu);
	ASSERT_EQ(vec, (int)START);
	irq_matrix_free(m, 0, vec, true);
	EXPECT_EQ(map(0)->managed, 1u);
	EXPECT_EQ(map(0)->managed_allocated, 0u);
	EXPECT_TRUE(test_bit(vec, map(0)->managed_map));
	EXPECT_EQ(irq_matrix_alloc(m, &c, false, &cpu), (int)START + 1)
		<< "a regular allocation does not take the reserved vector";
	EXPECT_EQ(irq_matrix_alloc_managed(m, &c, &cpu), vec);
}

TEST_F(Matrix, no_cpu_or_no_vector_gives_an_error)
{
	struct cpumask none = {};
	unsigned int cpu;
	EXPECT_EQ(irq_matrix_alloc(m, &none, false, &cpu), -EINVAL);
	EXPECT_EQ(irq_matrix_alloc_managed(m, &none, &cpu), -EINVAL);
	struct cpumask c = mask({1});
	EXPECT_EQ(irq_matrix_alloc(m, &c, false, &cpu), -ENOSPC) << "CPU 1 is offline";
	online({1});
	// Inconsistent: counts say there is room, the map says there is none.
	bitmap_fill(map(1)->alloc_map, BITS);
	EXPECT_EQ(irq_matrix_alloc(m, &c, false, &cpu), -ENOSPC);
	EXPECT_EQ(irq_matrix_alloc_managed(m, &c, &cpu), -ENOSPC) << "nothing reserved";
}

TEST_F(Matrix, offline_keeps_the_map_and_online_reuses_its_count)
{
	online({0, 1});
	take(1, 3);
	EXPECT_EQ(irq_matrix_available(m, false), 2 * SIZE - 3);
	on(1, [this] {
		EXPECT_EQ(irq_matrix_available(m, true), SIZE);
		irq_matrix_offline(m);
	});
	EXPECT_EQ(irq_matrix_available(m, false), SIZE);
	irq_matrix_free(m, 1, START, false);	// freed while offline
	EXPECT_EQ(map(1)->available, SIZE - 2);
	EXPECT_EQ(irq_matrix_available(m, false), SIZE);
	online({1});
	EXPECT_EQ(irq_matrix_available(m, false), 2 * SIZE - 2);
	on(0, [this] { irq_matrix_offline(m); });
	on(1, [this] { EXPECT_EQ(irq_matrix_available(m, true), 0u) << "the last online CPU"; });
}

TEST_F(Matrix, assign_takes_a_fixed_vector_and_bad_requests_change_nothing)
{
	online({0});
	irq_matrix_assign(m, 0x30);
	EXPECT_TRUE(test_bit(0x30, map(0)->alloc_map));
	EXPECT_EQ(map(0)->available, SIZE - 1);
	irq_matrix_assign(m, 0x30);	// twice
	irq_matrix_assign(m, 0x10);	// outside the range
	EXPECT_EQ(map(0)->available, SIZE - 1);
	EXPECT_EQ(map(0)->allocated, 1u);
	irq_matrix_free(m, 0, 0x31, false);	// never allocated
	EXPECT_EQ(map(0)->allocated, 1u);
	irq_matrix_free(m, 0, 0x30, false);
	EXPECT_EQ(map(0)->available, SIZE);

	// Taking a vector over for the system: no longer counted as allocated.
	irq_matrix_assign(m, 0x30);
	irq_matrix_assign_system(m, 0x30, true);
	EXPECT_EQ(map(0)->allocated, 0u);
	EXPECT_EQ(m->systembits_inalloc, 1u);
}

TEST_F(Matrix, reservations_beyond_the_available_vectors_warn_but_count)
{
	irq_matrix_reserve(m);	// nothing online: 0 available
	EXPECT_NE(hosted_take_log().find("Interrupt reservation exceeds available resources"),
		  std::string::npos);
	EXPECT_EQ(irq_matrix_reserved(m), 1u);
	online({0});
	irq_matrix_reserve(m);
	EXPECT_EQ(hosted_take_log().find("exceeds"), std::string::npos);
	struct cpumask c = mask({0});
	unsigned int cpu;
	ASSERT_GE(irq_matrix_alloc(m, &c, true, &cpu), 0);
	EXPECT_EQ(irq_matrix_reserved(m), 1u) << "an allocation replacing a reservation uses it up";
	irq_matrix_remove_reserved(m);
	EXPECT_EQ(irq_matrix_reserved(m), 0u);
}

} // namespace
