// Maple tree and XArray against std::map / std::unordered_map on the same
// key streams. Build with `make bench`, run build/bench/containers_bench.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "kavro_host.h"

#include <kavro/maple_tree.h>
#include <kavro/xarray.h>

namespace {

std::vector<unsigned long> sequential_keys(size_t n)
{
	std::vector<unsigned long> k(n);
	for (size_t i = 0; i < n; i++)
		k[i] = i;
	return k;
}

std::vector<unsigned long> sparse_keys(size_t n)
{
	std::mt19937_64 rng(42);
	std::vector<unsigned long> k(n);
	for (auto &x : k)
		x = rng() % (n * 64);
	return k;
}

void *V(unsigned long v)
{
	return xa_mk_value(v);
}

template <bool Sparse> std::vector<unsigned long> keys(size_t n)
{
	return Sparse ? sparse_keys(n) : sequential_keys(n);
}

template <bool Sparse> void BM_xarray_store(benchmark::State &st)
{
	auto k = keys<Sparse>(st.range(0));
	for (auto _ : st) {
		struct xarray xa;
		xa_init(&xa);
		for (auto key : k)
			xa_store(&xa, key, V(key), GFP_KERNEL);
		xa_destroy(&xa);
		rcu_barrier();
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

template <bool Sparse> void BM_xarray_load(benchmark::State &st)
{
	auto k = keys<Sparse>(st.range(0));
	struct xarray xa;
	xa_init(&xa);
	for (auto key : k)
		xa_store(&xa, key, V(key), GFP_KERNEL);
	for (auto _ : st)
		for (auto key : k)
			benchmark::DoNotOptimize(xa_load(&xa, key));
	st.SetItemsProcessed(st.iterations() * k.size());
	xa_destroy(&xa);
	rcu_barrier();
}

template <bool Sparse> void BM_maple_store(benchmark::State &st)
{
	auto k = keys<Sparse>(st.range(0));
	for (auto _ : st) {
		struct maple_tree mt;
		mt_init_flags(&mt, 0);
		for (auto key : k)
			mtree_store(&mt, key, V(key), GFP_KERNEL);
		mtree_destroy(&mt);
		rcu_barrier();
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

template <bool Sparse> void BM_maple_load(benchmark::State &st)
{
	auto k = keys<Sparse>(st.range(0));
	struct maple_tree mt;
	mt_init_flags(&mt, 0);
	for (auto key : k)
		mtree_store(&mt, key, V(key), GFP_KERNEL);
	for (auto _ : st)
		for (auto key : k)
			benchmark::DoNotOptimize(mtree_load(&mt, key));
	st.SetItemsProcessed(st.iterations() * k.size());
	mtree_destroy(&mt);
	rcu_barrier();
}

template <bool Sparse> void BM_std_map_store(benchmark::State &st)
{
	auto k = keys<Sparse>(st.range(0));
	for (auto _ : st) {
		std::map<unsigned long, void *> m;
		for (auto key : k)
			m[key] = V(key);
		benchmark::DoNotOptimize(m.size());
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

template <bool Sparse> void BM_std_map_load(benchmark::State &st)
{
	auto k = keys<Sparse>(st.range(0));
	std::map<unsigned long, void *> m;
	for (auto key : k)
		m[key] = V(key);
	for (auto _ : st)
		for (auto key : k)
			benchmark::DoNotOptimize(m.find(key));
	st.SetItemsProcessed(st.iterations() * k.size());
}

template <bool Sparse> void BM_std_unordered_store(benchmark::State &st)
{
	auto k = keys<Sparse>(st.range(0));
	for (auto _ : st) {
		std::unordered_map<unsigned long, void *> m;
		for (auto key : k)
			m[key] = V(key);
		benchmark::DoNotOptimize(m.size());
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

template <bool Sparse> void BM_std_unordered_load(benchmark::State &st)
{
	auto k = keys<Sparse>(st.range(0));
	std::unordered_map<unsigned long, void *> m;
	for (auto key : k)
		m[key] = V(key);
	for (auto _ : st)
		for (auto key : k)
			benchmark::DoNotOptimize(m.find(key));
	st.SetItemsProcessed(st.iterations() * k.size());
}

// Range workload of an address space: areas of 1 to 16 pages with gaps,
// looked up by addresses inside them.
void BM_maple_ranges_lookup(benchmark::State &st)
{
	std::mt19937_64 rng(7);
	struct maple_tree mt;
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	std::vector<unsigned long> probes;
	unsigned long addr = 0x400000;
	for (long i = 0; i < st.range(0); i++) {
		unsigned long len = (1 + rng() % 16) << 12;
		mtree_store_range(&mt, addr, addr + len - 1, V(i), GFP_KERNEL);
		probes.push_back(addr + rng() % len);
		addr += len + ((rng() % 4) << 12);
	}
	for (auto _ : st)
		for (auto p : probes)
			benchmark::DoNotOptimize(mtree_load(&mt, p));
	st.SetItemsProcessed(st.iterations() * probes.size());
	mtree_destroy(&mt);
}

void BM_std_map_ranges_lookup(benchmark::State &st)
{
	std::mt19937_64 rng(7);
	std::map<unsigned long, std::pair<unsigned long, void *>> m;
	std::vector<unsigned long> probes;
	unsigned long addr = 0x400000;
	for (long i = 0; i < st.range(0); i++) {
		unsigned long len = (1 + rng() % 16) << 12;
		m[addr] = {addr + len - 1, V(i)};
		probes.push_back(addr + rng() % len);
		addr += len + ((rng() % 4) << 12);
	}
	for (auto _ : st)
		for (auto p : probes) {
			auto it = m.upper_bound(p);
			--it;
			benchmark::DoNotOptimize(p <= it->second.first ? it->second.second : nullptr);
		}
	st.SetItemsProcessed(st.iterations() * probes.size());
}

} // namespace

#define SIZES ->Arg(1000)->Arg(100000)
BENCHMARK(BM_xarray_store<false>) SIZES;
BENCHMARK(BM_xarray_store<true>) SIZES;
BENCHMARK(BM_xarray_load<false>) SIZES;
BENCHMARK(BM_xarray_load<true>) SIZES;
BENCHMARK(BM_maple_store<false>) SIZES;
BENCHMARK(BM_maple_store<true>) SIZES;
BENCHMARK(BM_maple_load<false>) SIZES;
BENCHMARK(BM_maple_load<true>) SIZES;
BENCHMARK(BM_std_map_store<false>) SIZES;
BENCHMARK(BM_std_map_store<true>) SIZES;
BENCHMARK(BM_std_map_load<false>) SIZES;
BENCHMARK(BM_std_map_load<true>) SIZES;
BENCHMARK(BM_std_unordered_store<false>) SIZES;
BENCHMARK(BM_std_unordered_store<true>) SIZES;
BENCHMARK(BM_std_unordered_load<false>) SIZES;
BENCHMARK(BM_std_unordered_load<true>) SIZES;
BENCHMARK(BM_maple_ranges_lookup)->Arg(1000)->Arg(20000);
BENCHMARK(BM_std_map_ranges_lookup)->Arg(1000)->Arg(20000);
