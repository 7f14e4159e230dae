// Page allocation/free and kmalloc/kfree throughput of the kernel's own
// allocators (on simulated RAM) against the host C library's malloc/free,
// with the same size mix, printed side by side at the end (run with
// --benchmark_repetitions=3 for medians).
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "mm_test_support.h"
#include <kavro/cpumask.h>
#include <kavro/slab.h>

namespace {

struct Boot {
	SimulatedPhysicalMemory mem{1ul << 30};
	Boot()
	{
		// The benchmark thread is CPU 0; the per-CPU caches exist for it.
		for (unsigned int cpu = 0; cpu < 8; cpu++) {
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
			set_cpu_online(cpu, true);
		}
		boot_simulated_page_allocator(1ul << 30);
		// Per-CPU memory comes first: once slab is up memblock would hand out slab memory.
		setup_per_cpu_pageset();
		kmem_cache_init();
		init_on_alloc = 0;
	}
};

void boot()
{
	static Boot *b = new Boot;
	(void)b;
}

// Orders 0-3 mostly, as the kernel asks for them.
const unsigned kOrders[] = {0, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 1};
// Object sizes from small structures to page-sized buffers.
const size_t kSizes[] = {16, 24, 32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096};
constexpr int kBatch = 64;

void BM_alloc_pages(benchmark::State &state)
{
	boot();
	struct page *held[kBatch];
	for (auto _ : state) {
		for (int i = 0; i < kBatch; i++)
			held[i] = alloc_pages(GFP_KERNEL, kOrders[i % std::size(kOrders)]);
		for (int i = kBatch - 1; i >= 0; i--)
			__free_pages(held[i], kOrders[i % std::size(kOrders)]);
	}
	state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_alloc_pages);

void BM_host_malloc_pages(benchmark::State &state)
{
	void *held[kBatch];
	for (auto _ : state) {
		for (int i = 0; i < kBatch; i++)
			held[i] = std::aligned_alloc(4096, 4096ul << kOrders[i % std::size(kOrders)]);
		for (int i = kBatch - 1; i >= 0; i--)
			std::free(held[i]);
	}
	state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_host_malloc_pages);

void BM_kmalloc(benchmark::State &state)
{
	boot();
	void *held[kBatch];
	for (auto _ : state) {
		for (int i = 0; i < kBatch; i++)
			held[i] = kmalloc(kSizes[i % std::size(kSizes)], GFP_KERNEL);
		for (int i = kBatch - 1; i >= 0; i--)
			kfree(held[i]);
	}
	state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_kmalloc);
BENCHMARK(BM_kmalloc)->Threads(4);

void BM_host_malloc(benchmark::State &state)
{
	void *held[kBatch];
	for (auto _ : state) {
		for (int i = 0; i < kBatch; i++)
			held[i] = std::malloc(kSizes[i % std::size(kSizes)]);
		for (int i = kBatch - 1; i >= 0; i--)
			std::free(held[i]);
	}
	state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_host_malloc);
BENCHMARK(BM_host_malloc)->Threads(4);

} // namespace

int main(int argc, char **argv)
{
	// The threaded rows compare CPU time per operation summed over the
	// threads: a thread spinning on a contended line pays for it there.
	return bench_main_with_ratios(argc, argv, {{"BM_alloc_pages", "BM_host_malloc_pages"},
						   {"BM_kmalloc", "BM_host_malloc"}});
}
