// Maple tree and XArray against std::map / std::unordered_map on the same
// key streams, printed side by side at the end. Build with `make bench`,
// run build/bench/containers_bench (--benchmark_repetitions=3 for medians).
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "kavro_host.h"

#include <kavro/maple_tree.h>
#include <kavro/xarray.h>

namespace {

std::vector<unsigned long> dense_keys(size_t n)
{
	std::vector<unsigned long> k(n);
	for (size_t i = 0; i < n; i++)
		k[i] = i;
	return k;
}

// Distinct keys spread over 64 times their number, in random order.
std::vector<unsigned long> random_keys(size_t n)
{
	std::mt19937_64 rng(42);
	std::vector<unsigned long> k(n);
	for (size_t i = 0; i < n; i++)
		k[i] = i * 64 + rng() % 64;
	std::shuffle(k.begin(), k.end(), rng);
	return k;
}

// The same keys looked up in another random order.
std::vector<unsigned long> probe_order(std::vector<unsigned long> k)
{
	std::mt19937_64 rng(7);
	std::shuffle(k.begin(), k.end(), rng);
	return k;
}

void *V(unsigned long v)
{
	return xa_mk_value(v);
}

void fill(struct maple_tree *mt, const std::vector<unsigned long> &k)
{
	mt_init_flags(mt, 0);
	for (auto key : k)
		mtree_store(mt, key, V(key), GFP_KERNEL);
}

void drop(struct maple_tree *mt)
{
	mtree_destroy(mt);
	rcu_barrier();
}

// --- maple tree vs std::map ---

// Appending keys in order. Both sides are told where the next key goes:
// std::map through the hint of emplace_hint, the maple tree through the
// cursor of the previous store (a writer keeps it, under the tree's lock,
// as the address-space code does), so neither walks from the root.
void BM_maple_append(benchmark::State &st)
{
	auto k = dense_keys(st.range(0));
	for (auto _ : st) {
		struct maple_tree mt;
		mt_init_flags(&mt, 0);
		MA_STATE(mas, &mt, 0, 0);
		mtree_lock(&mt);
		for (auto key : k) {
			__mas_set_range(&mas, key, key);
			mas_store_gfp(&mas, V(key), GFP_KERNEL);
		}
		mtree_unlock(&mt);
		st.PauseTiming();
		drop(&mt);
		st.ResumeTiming();
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

void BM_std_map_append(benchmark::State &st)
{
	auto k = dense_keys(st.range(0));
	for (auto _ : st) {
		auto *m = new std::map<unsigned long, void *>;
		for (auto key : k)
			m->emplace_hint(m->end(), key, V(key));
		benchmark::DoNotOptimize(m->size());
		st.PauseTiming();
		delete m;
		st.ResumeTiming();
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

// Filling a tree through the plain calls, which walk from the root (and
// take the lock) each time.
void time_plain_fill(benchmark::State &st, const std::vector<unsigned long> &k)
{
	for (auto _ : st) {
		struct maple_tree mt;
		fill(&mt, k);
		st.PauseTiming();
		drop(&mt);
		st.ResumeTiming();
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

// The keys in order through the plain calls, against std::map without a
// hint.
void BM_maple_append_plain(benchmark::State &st)
{
	time_plain_fill(st, dense_keys(st.range(0)));
}

void BM_std_map_append_plain(benchmark::State &st)
{
	auto k = dense_keys(st.range(0));
	for (auto _ : st) {
		auto *m = new std::map<unsigned long, void *>;
		for (auto key : k)
			m->emplace(key, V(key));
		benchmark::DoNotOptimize(m->size());
		st.PauseTiming();
		delete m;
		st.ResumeTiming();
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

void BM_maple_random_store(benchmark::State &st)
{
	time_plain_fill(st, random_keys(st.range(0)));
}

void BM_std_map_random_store(benchmark::State &st)
{
	auto k = random_keys(st.range(0));
	for (auto _ : st) {
		auto *m = new std::map<unsigned long, void *>;
		for (auto key : k)
			(*m)[key] = V(key);
		benchmark::DoNotOptimize(m->size());
		st.PauseTiming();
		delete m;
		st.ResumeTiming();
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

void BM_maple_random_load(benchmark::State &st)
{
	auto k = random_keys(st.range(0));
	auto p = probe_order(k);
	struct maple_tree mt;
	fill(&mt, k);
	for (auto _ : st)
		for (auto key : p)
			benchmark::DoNotOptimize(mtree_load(&mt, key));
	st.SetItemsProcessed(st.iterations() * p.size());
	drop(&mt);
}

void BM_std_map_random_load(benchmark::State &st)
{
	auto k = random_keys(st.range(0));
	auto p = probe_order(k);
	std::map<unsigned long, void *> m;
	for (auto key : k)
		m[key] = V(key);
	for (auto _ : st)
		for (auto key : p)
			benchmark::DoNotOptimize(m.find(key));
	st.SetItemsProcessed(st.iterations() * p.size());
}

void BM_maple_iterate(benchmark::State &st)
{
	auto k = random_keys(st.range(0));
	struct maple_tree mt;
	fill(&mt, k);
	for (auto _ : st) {
		MA_STATE(mas, &mt, 0, 0);
		void *e;
		unsigned long n = 0;
		rcu_read_lock();
		mas_for_each(&mas, e, ULONG_MAX) {
			benchmark::DoNotOptimize(e);
			n++;
		}
		rcu_read_unlock();
		if (n != k.size())
			st.SkipWithError("iteration missed entries");
	}
	st.SetItemsProcessed(st.iterations() * k.size());
	drop(&mt);
}

void BM_std_map_iterate(benchmark::State &st)
{
	auto k = random_keys(st.range(0));
	std::map<unsigned long, void *> m;
	for (auto key : k)
		m[key] = V(key);
	for (auto _ : st)
		for (auto &kv : m)
			benchmark::DoNotOptimize(kv.second);
	st.SetItemsProcessed(st.iterations() * k.size());
}

// --- XArray vs std::unordered_map ---

template <bool Dense> std::vector<unsigned long> xa_keys(size_t n)
{
	return Dense ? dense_keys(n) : random_keys(n);
}

template <bool Dense> void BM_xarray_store(benchmark::State &st)
{
	auto k = xa_keys<Dense>(st.range(0));
	for (auto _ : st) {
		struct xarray xa;
		xa_init(&xa);
		for (auto key : k)
			xa_store(&xa, key, V(key), GFP_KERNEL);
		st.PauseTiming();
		xa_destroy(&xa);
		rcu_barrier();
		st.ResumeTiming();
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

template <bool Dense> void BM_std_unordered_store(benchmark::State &st)
{
	auto k = xa_keys<Dense>(st.range(0));
	for (auto _ : st) {
		auto *m = new std::unordered_map<unsigned long, void *>;
		for (auto key : k)
			(*m)[key] = V(key);
		benchmark::DoNotOptimize(m->size());
		st.PauseTiming();
		delete m;
		st.ResumeTiming();
	}
	st.SetItemsProcessed(st.iterations() * k.size());
}

template <bool Dense> void BM_xarray_load(benchmark::State &st)
{
	auto k = xa_keys<Dense>(st.range(0));
	auto p = probe_order(k);
	struct xarray xa;
	xa_init(&xa);
	for (auto key : k)
		xa_store(&xa, key, V(key), GFP_KERNEL);
	for (auto _ : st)
		for (auto key : p)
			benchmark::DoNotOptimize(xa_load(&xa, key));
	st.SetItemsProcessed(st.iterations() * p.size());
	xa_destroy(&xa);
	rcu_barrier();
}

template <bool Dense> void BM_std_unordered_load(benchmark::State &st)
{
	auto k = xa_keys<Dense>(st.range(0));
	auto p = probe_order(k);
	std::unordered_map<unsigned long, void *> m;
	for (auto key : k)
		m[key] = V(key);
	for (auto _ : st)
		for (auto key : p)
			benchmark::DoNotOptimize(m.find(key));
	st.SetItemsProcessed(st.iterations() * p.size());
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
	drop(&mt);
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

#define SIZES ->Arg(1000)->Arg(100000)->Arg(1000000)
BENCHMARK(BM_maple_append) SIZES;
BENCHMARK(BM_std_map_append) SIZES;
BENCHMARK(BM_maple_append_plain) SIZES;
BENCHMARK(BM_std_map_append_plain) SIZES;
BENCHMARK(BM_maple_random_store) SIZES;
BENCHMARK(BM_std_map_random_store) SIZES;
BENCHMARK(BM_maple_random_load) SIZES;
BENCHMARK(BM_std_map_random_load) SIZES;
BENCHMARK(BM_maple_iterate) SIZES;
BENCHMARK(BM_std_map_iterate) SIZES;
BENCHMARK(BM_xarray_store<true>) SIZES;
BENCHMARK(BM_std_unordered_store<true>) SIZES;
BENCHMARK(BM_xarray_store<false>) SIZES;
BENCHMARK(BM_std_unordered_store<false>) SIZES;
BENCHMARK(BM_xarray_load<true>) SIZES;
BENCHMARK(BM_std_unordered_load<true>) SIZES;
BENCHMARK(BM_xarray_load<false>) SIZES;
BENCHMARK(BM_std_unordered_load<false>) SIZES;
BENCHMARK(BM_maple_ranges_lookup)->Arg(1000)->Arg(20000);
BENCHMARK(BM_std_map_ranges_lookup)->Arg(1000)->Arg(20000);

int main(int argc, char **argv)
{
	// Nodes from the "maple_node" cache, as after boot.
	maple_tree_init();
	return bench_main_with_ratios(argc, argv,
				      {
					      {"BM_maple_append", "BM_std_map_append"},
					      {"BM_maple_append_plain", "BM_std_map_append_plain"},
					      {"BM_maple_random_store", "BM_std_map_random_store"},
					      {"BM_maple_random_load", "BM_std_map_random_load"},
					      {"BM_maple_iterate", "BM_std_map_iterate"},
					      {"BM_maple_ranges_lookup", "BM_std_map_ranges_lookup"},
					      {"BM_xarray_store", "BM_std_unordered_store"},
					      {"BM_xarray_load", "BM_std_unordered_load"},
				      });
}
