// The resizable hash table against std::unordered_map on the same key
// stream: a build phase of inserts (with the resize worker run as a
// worker thread would, between batches), then lookups of present and
// absent keys, then removal of everything.
//
// Two cadences of the worker: every 1024 operations, and every 64 (a
// worker that gets a CPU within a few microseconds of being queued). With
// the first, a table of 1K entries is built with no resize at all: every
// insert past the first 64 goes through a chain of attached future
// tables, which is the insertion path's answer to a worker that does not
// run, not its common case.
//
// Run: make bench && build/bench/rhashtable_bench (--benchmark_repetitions=3
// for medians); the two are printed side by side at the end.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "kavro_host.h"
#include "hosted_workqueue.h"

#include <kavro/rhashtable.h>

namespace {

struct Obj {
	u64 key;
	struct rhash_head node;
};

const rhashtable_params params = {
	.nelem_hint = 0,
	.key_len = sizeof(u64),
	.key_offset = offsetof(Obj, key),
	.head_offset = offsetof(Obj, node),
	.max_size = 0,
	.min_size = 0,
	.automatic_shrinking = true,
	.hashfn = nullptr,
	.obj_hashfn = nullptr,
	.obj_cmpfn = nullptr,
};

std::vector<u64> key_stream(size_t n, u64 seed)
{
	std::mt19937_64 rng(seed);
	std::vector<u64> keys(n);
	for (auto &k : keys)
		k = rng();
	return keys;
}

template <size_t Cadence> void time_rhashtable(benchmark::State &state)
{
	const size_t n = state.range(0);
	auto keys = key_stream(n, 1);
	auto misses = key_stream(n, 2);
	std::unique_ptr<Obj[]> objs(new Obj[n]);
	for (size_t i = 0; i < n; i++)
		objs[i].key = keys[i];

	for (auto _ : state) {
		rhashtable ht;
		if (rhashtable_init(&ht, &params)) {
			state.SkipWithError("init failed");
			return;
		}
		for (size_t i = 0; i < n; i++) {
			if (rhashtable_insert_fast(&ht, &objs[i].node, params))
				state.SkipWithError("insert failed");
			if ((i & (Cadence - 1)) == 0)
				hosted_run_work();
		}
		hosted_run_work();
		size_t found = 0;
		for (size_t i = 0; i < n; i++) {
			found += rhashtable_lookup_fast(&ht, &keys[i], params) != nullptr;
			found += rhashtable_lookup_fast(&ht, &misses[i], params) != nullptr;
		}
		benchmark::DoNotOptimize(found);
		for (size_t i = 0; i < n; i++) {
			if (rhashtable_remove_fast(&ht, &objs[i].node, params))
				state.SkipWithError("remove failed");
			if ((i & (Cadence - 1)) == 0)
				hosted_run_work();
		}
		rhashtable_destroy(&ht);
		// Waiting out the grace period that frees the old tables is
		// idle time, not work: nothing on these paths waits for it.
		state.PauseTiming();
		rcu_barrier();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * n * 4);
}

void BM_rhashtable(benchmark::State &state)
{
	time_rhashtable<1024>(state);
}

void BM_rhashtable_prompt_worker(benchmark::State &state)
{
	time_rhashtable<64>(state);
}

void BM_unordered_map(benchmark::State &state)
{
	const size_t n = state.range(0);
	auto keys = key_stream(n, 1);
	auto misses = key_stream(n, 2);
	std::unique_ptr<Obj[]> objs(new Obj[n]);
	for (size_t i = 0; i < n; i++)
		objs[i].key = keys[i];

	for (auto _ : state) {
		std::unordered_map<u64, Obj *> map;
		for (size_t i = 0; i < n; i++)
			map.emplace(keys[i], &objs[i]);
		size_t found = 0;
		for (size_t i = 0; i < n; i++) {
			found += map.find(keys[i]) != map.end();
			found += map.find(misses[i]) != map.end();
		}
		benchmark::DoNotOptimize(found);
		for (size_t i = 0; i < n; i++)
			map.erase(keys[i]);
	}
	state.SetItemsProcessed(state.iterations() * n * 4);
}

} // namespace

BENCHMARK(BM_rhashtable)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_rhashtable_prompt_worker)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_unordered_map)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

int main(int argc, char **argv)
{
	// Bucket tables reach megabytes. The kernel takes them from memory that
	// is already mapped; the C library would map each one afresh and
	// fault its pages in while zeroing it. Keeping large blocks on the heap
	// gives both sides memory that is already there.
	mallopt(M_MMAP_THRESHOLD, 1 << 30);
	mallopt(M_TRIM_THRESHOLD, 1 << 30);
	return bench_main_with_ratios(argc, argv, {{"BM_rhashtable", "BM_unordered_map"},
					       {"BM_rhashtable_prompt_worker", "BM_unordered_map"}});
}
