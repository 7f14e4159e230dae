// The kernel's vsnprintf against the host C library's on the same mixed
// set of formats: decimal-heavy log lines, hex, strings with widths.
#include <benchmark/benchmark.h>

#include <cstdio>

// The host's snprintf under its own name, before the kernel's renaming.
static int (*const host_snprintf)(char *, size_t, const char *, ...) = std::snprintf;

#include "kavro_host.h"

#include <kavro/sprintf.h>

namespace {

template <typename Fn> void mixed_formats(benchmark::State &state, Fn fmt)
{
	char buf[256];
	unsigned long long i = 0;
	for (auto _ : state) {
		int n = 0;
		n += fmt(buf, sizeof(buf), "[%5llu.%06llu] cpu%u: irq %d handled in %u us\n",
			 i / 1000000, i % 1000000, (unsigned)(i & 7), (int)(i % 4096), (unsigned)(i * 13));
		n += fmt(buf, sizeof(buf), "%s: %-16s %08lx %#x %lld\n", "mm", "zone_normal",
			 (unsigned long)(i * 0x9e3779b97f4a7c15ULL), (unsigned)i, -(long long)i * 1000003);
		n += fmt(buf, sizeof(buf), "%llu %llu %llu %llu\n", i, i * 1000003, ~i, i << 32);
		n += fmt(buf, sizeof(buf), "pid=%d comm=%.15s prio=%3d state=%c\n", (int)(i % 32768),
			 "kworker/u16:3-events", (int)(i % 140), 'R');
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(buf);
		i += 7919;
	}
	state.SetItemsProcessed(state.iterations() * 4);
}

void BM_kernel_vsnprintf(benchmark::State &state)
{
	mixed_formats(state, [](char *b, size_t s, const char *f, auto... a) {
		return snprintf(b, s, f, a...);
	});
}
BENCHMARK(BM_kernel_vsnprintf);

void BM_host_snprintf(benchmark::State &state)
{
	mixed_formats(state, [](char *b, size_t s, const char *f, auto... a) {
		return host_snprintf(b, s, f, a...);
	});
}
BENCHMARK(BM_host_snprintf);

void BM_kernel_decimal_u64(benchmark::State &state)
{
	char buf[32];
	unsigned long long v = 1;
	for (auto _ : state) {
		benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "%llu", v));
		v = v * 6364136223846793005ULL + 1442695040888963407ULL;
	}
}
BENCHMARK(BM_kernel_decimal_u64);

void BM_host_decimal_u64(benchmark::State &state)
{
	char buf[32];
	unsigned long long v = 1;
	for (auto _ : state) {
		benchmark::DoNotOptimize(host_snprintf(buf, sizeof(buf), "%llu", v));
		v = v * 6364136223846793005ULL + 1442695040888963407ULL;
	}
}
BENCHMARK(BM_host_decimal_u64);

} // namespace
