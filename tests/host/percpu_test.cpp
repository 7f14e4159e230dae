// The per-CPU allocator: per-CPU copies, sizes and alignment, warnings,
// the this_cpu operations from real threads, the in-chunk maps and hints,
// and dynamic chunks with population, atomic requests and balancing.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "mm_test_support.h"
#include <kavro/percpu.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include "../../mm/percpu-internal.h"

namespace {

constexpr unsigned long MiB = 1ul << 20;

// The first chunk is built on the first allocation, from boot memory:
// before slab is up, as in the kernel.
struct FirstChunk {
	FirstChunk() { free_percpu(__alloc_percpu(4, 4)); }
};

struct Boot {
	FirstChunk first;
	SimulatedPhysicalMemory mem{512 * MiB};
	Boot()
	{
		reserve_simulated_vmalloc_area();
		boot_simulated_page_allocator(512 * MiB);
		kmem_cache_init();
		vmalloc_init();
	}
};

Boot &boot()
{
	static Boot *b = new Boot;
	return *b;
}

class Percpu : public ::testing::Test {
protected:
	void SetUp() override
	{
		boot();
		hosted_take_log();
	}
};

TEST_F(Percpu, every_cpu_gets_its_own_zeroed_copy)
{
	auto *a = alloc_percpu(unsigned long);
	auto *b = alloc_percpu(unsigned long);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		ASSERT_EQ(*per_cpu_ptr(a, cpu), 0ul) << "cpu " << cpu;
		*per_cpu_ptr(a, cpu) = cpu + 1;
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		EXPECT_EQ(*per_cpu_ptr(a, cpu), cpu + 1) << "copies overlap at cpu " << cpu;
		EXPECT_EQ(*per_cpu_ptr(b, cpu), 0ul) << "another allocation was written";
	}
	free_percpu(a);
	// Freed memory comes back zeroed.
	auto *c = alloc_percpu(unsigned long);
	ASSERT_NE(c, nullptr);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		ASSERT_EQ(*per_cpu_ptr(c, cpu), 0ul);
	free_percpu(b);
	free_percpu(c);
	free_percpu(nullptr);
}

TEST_F(Percpu, illegal_size_or_alignment_warns_and_fails)
{
	struct {
		size_t size, align;
		const char *text;
	} cases[] = {
		{0, 4, "illegal size (0) or align (4) for percpu allocation"},
		{32772, 4, "illegal size (32772) or align (4) for percpu allocation"},
		{8, 8192, "illegal size (8) or align (8192) for percpu allocation"},
		{8, 12, "illegal size (8) or align (12) for percpu allocation"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(__alloc_percpu(c.size, c.align), nullptr) << c.size << "/" << c.align;
		EXPECT_NE(hosted_take_log().find(c.text), std::string::npos) << c.text;
		EXPECT_EQ(__alloc_percpu_gfp(c.size, c.align, GFP_KERNEL | __GFP_NOWARN), nullptr);
		EXPECT_EQ(hosted_take_log().find("illegal"), std::string::npos) << "NOWARN still warned";
	}
}

TEST_F(Percpu, small_requests_round_up_to_four_bytes)
{
	char *a = static_cast<char *>(__alloc_percpu(3, 1));
	char *b = static_cast<char *>(__alloc_percpu(3, 1));
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ((unsigned long)a % 4, 0ul);
	EXPECT_EQ(b - a, 4) << "3 bytes occupy one 4-byte granule";
	free_percpu(a);
	free_percpu(b);
}

TEST_F(Percpu, this_cpu_operations_from_threads_sum_exactly)
{
	auto *counter = alloc_percpu(long);
	ASSERT_NE(counter, nullptr);
	constexpr int kThreads = 8, kIters = 20000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < kIters; i++) {
				this_cpu_inc(*counter);
				this_cpu_add(*counter, 2);
				this_cpu_sub(*counter, 2);
			}
		});
	for (auto &t : threads)
		t.join();
	long sum = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		sum += *per_cpu_ptr(counter, cpu);
	EXPECT_EQ(sum, (long)kThreads * kIters);
	free_percpu(counter);
}

TEST_F(Percpu, alignment_is_honoured_and_allocations_do_not_overlap)
{
	std::vector<std::pair<char *, size_t>> got;
	const size_t sizes[] = {4, 8, 12, 64, 100, 256, 4096, 8000};
	const size_t aligns[] = {4, 8, 16, 64, 256, 4096};
	for (size_t s : sizes)
		for (size_t a : aligns) {
			char *p = static_cast<char *>(__alloc_percpu(s, a));
			ASSERT_NE(p, nullptr) << s << "/" << a;
			EXPECT_EQ((unsigned long)per_cpu_ptr(p, 0) % a, 0ul) << s << "/" << a;
			got.push_back({p, s});
		}
	std::stable_sort(got.begin(), got.end());
	for (size_t i = 1; i < got.size(); i++)
		EXPECT_LE(got[i - 1].first + got[i - 1].second, got[i].first) << "overlap";
	for (auto &g : got)
		free_percpu(g.first);
}

TEST_F(Percpu, static_section_copies_are_recognised)
{
	unsigned long can = 0;
	void *p = per_cpu_ptr((void *)(__per_cpu_start + 16), 3);
	EXPECT_TRUE(__is_kernel_percpu_address((unsigned long)p, &can));
	void *dyn = __alloc_percpu(8, 8);
	EXPECT_FALSE(is_kernel_percpu_address((unsigned long)per_cpu_ptr(dyn, 0)));
	free_percpu(dyn);
}

} // namespace
