// Timer-wheel and hrtimer throughput against a std::multimap timer queue
// (the baseline: an ordered map from expiry to timer) on the same expiry
// streams. Build with `make bench`, run build/bench/timers_bench; the last
// lines print each case against its std::multimap twin.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "kavro_host.h"
#include "../host/time_test_support.h"

namespace {

using namespace timetest;

constexpr int N = 4096;

std::vector<unsigned long> deltas(unsigned long range)
{
	std::mt19937_64 rng(42);
	std::vector<unsigned long> d(N);
	for (auto &x : d)
		x = 1 + rng() % range;
	return d;
}

void nop_timer(struct timer_list *) {}

struct BaselineTimer {
	unsigned long expires;
	void (*fn)(BaselineTimer *);
	std::multimap<unsigned long, BaselineTimer *>::iterator it;
	bool pending = false;
};
void nop_baseline(BaselineTimer *) {}

// Add N timers, then delete them all.
void BM_wheel_add_delete(benchmark::State &st)
{
	boot_time_once();
	auto d = deltas((unsigned long)st.range(0));
	std::vector<struct timer_list> t(N);
	for (auto &x : t)
		timer_setup(&x, nop_timer, 0);
	for (auto _ : st) {
		for (int i = 0; i < N; i++)
			mod_timer(&t[i], jiffies + d[i]);
		for (int i = 0; i < N; i++)
			timer_delete(&t[i]);
	}
	st.SetItemsProcessed(st.iterations() * N * 2);
}

void BM_multimap_add_delete(benchmark::State &st)
{
	auto d = deltas((unsigned long)st.range(0));
	std::vector<BaselineTimer> t(N);
	std::multimap<unsigned long, BaselineTimer *> q;
	unsigned long now = 0;
	for (auto _ : st) {
		for (int i = 0; i < N; i++) {
			t[i].expires = now + d[i];
			t[i].it = q.emplace(t[i].expires, &t[i]);
		}
		for (int i = 0; i < N; i++)
			q.erase(t[i].it);
	}
	st.SetItemsProcessed(st.iterations() * N * 2);
}

// Re-arm pending timers to new expiries (network timeouts).
void BM_wheel_modify(benchmark::State &st)
{
	boot_time_once();
	auto d = deltas((unsigned long)st.range(0));
	std::vector<struct timer_list> t(N);
	for (int i = 0; i < N; i++) {
		timer_setup(&t[i], nop_timer, 0);
		mod_timer(&t[i], jiffies + d[i]);
	}
	int k = 0;
	for (auto _ : st) {
		for (int i = 0; i < N; i++)
			mod_timer(&t[i], jiffies + d[(i + k) % N]);
		k++;
	}
	for (auto &x : t)
		timer_delete(&x);
	st.SetItemsProcessed(st.iterations() * N);
}

void BM_multimap_modify(benchmark::State &st)
{
	auto d = deltas((unsigned long)st.range(0));
	std::vector<BaselineTimer> t(N);
	std::multimap<unsigned long, BaselineTimer *> q;
	for (int i = 0; i < N; i++) {
		t[i].expires = d[i];
		t[i].it = q.emplace(t[i].expires, &t[i]);
	}
	int k = 0;
	for (auto _ : st) {
		for (int i = 0; i < N; i++) {
			q.erase(t[i].it);
			t[i].expires = d[(i + k) % N];
			t[i].it = q.emplace(t[i].expires, &t[i]);
		}
		k++;
	}
	st.SetItemsProcessed(st.iterations() * N);
}

// Add N timers and let time pass until all expired.
void BM_wheel_expire(benchmark::State &st)
{
	boot_time_once();
	unsigned long range = (unsigned long)st.range(0);
	auto d = deltas(range);
	std::vector<struct timer_list> t(N);
	for (auto &x : t)
		timer_setup(&x, nop_timer, 0);
	for (auto _ : st) {
		for (int i = 0; i < N; i++)
			mod_timer(&t[i], jiffies + d[i]);
		unsigned long end = jiffies + range + range / 8 + 2;
		while (time_before(jiffies, end)) {
			jiffies = jiffies + 1;
			run_softirq(TIMER_SOFTIRQ);
		}
	}
	st.SetItemsProcessed(st.iterations() * N);
}

void BM_multimap_expire(benchmark::State &st)
{
	unsigned long range = (unsigned long)st.range(0);
	auto d = deltas(range);
	std::vector<BaselineTimer> t(N);
	std::multimap<unsigned long, BaselineTimer *> q;
	unsigned long now = 0;
	for (auto _ : st) {
		for (int i = 0; i < N; i++) {
			t[i].expires = now + d[i];
			t[i].fn = nop_baseline;
			t[i].it = q.emplace(t[i].expires, &t[i]);
		}
		unsigned long end = now + range + range / 8 + 2;
		while (now < end) {
			now++;
			while (!q.empty() && q.begin()->first <= now) {
				BaselineTimer *x = q.begin()->second;
				q.erase(q.begin());
				x->fn(x);
			}
		}
	}
	st.SetItemsProcessed(st.iterations() * N);
}

enum hrtimer_restart nop_hr(struct hrtimer *) { return HRTIMER_NORESTART; }

// Start N hrtimers, then cancel them all.
void BM_hrtimer_start_cancel(benchmark::State &st)
{
	boot_time_once();
	auto d = deltas(1000000000);
	std::vector<struct hrtimer> t(N);
	for (auto &x : t) {
		hrtimer_init(&x, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		x.function = nop_hr;
	}
	for (auto _ : st) {
		ktime_t now = ktime_get();
		for (int i = 0; i < N; i++)
			hrtimer_start(&t[i], now + (ktime_t)d[i], HRTIMER_MODE_ABS);
		for (int i = 0; i < N; i++)
			hrtimer_cancel(&t[i]);
	}
	st.SetItemsProcessed(st.iterations() * N * 2);
}

void BM_multimap_hr_start_cancel(benchmark::State &st)
{
	auto d = deltas(1000000000);
	std::vector<BaselineTimer> t(N);
	std::multimap<unsigned long, BaselineTimer *> q;
	for (auto _ : st) {
		for (int i = 0; i < N; i++)
			t[i].it = q.emplace(d[i], &t[i]);
		for (int i = 0; i < N; i++)
			q.erase(t[i].it);
	}
	st.SetItemsProcessed(st.iterations() * N * 2);
}

// Distances: 60 jiffies (level 0 only), 5000 (levels 0-3), 2,000,000 (deep levels).
BENCHMARK(BM_wheel_add_delete)->Arg(60)->Arg(5000)->Arg(2000000);
BENCHMARK(BM_multimap_add_delete)->Arg(60)->Arg(5000)->Arg(2000000);
BENCHMARK(BM_wheel_modify)->Arg(60)->Arg(5000)->Arg(2000000);
BENCHMARK(BM_multimap_modify)->Arg(60)->Arg(5000)->Arg(2000000);
BENCHMARK(BM_wheel_expire)->Arg(60)->Arg(5000);
BENCHMARK(BM_multimap_expire)->Arg(60)->Arg(5000);
BENCHMARK(BM_hrtimer_start_cancel);
BENCHMARK(BM_multimap_hr_start_cancel);

} // namespace

int main(int argc, char **argv)
{
	return bench_main_with_ratios(argc, argv,
				      {
					      {"BM_wheel_add_delete", "BM_multimap_add_delete"},
					      {"BM_wheel_modify", "BM_multimap_modify"},
					      {"BM_wheel_expire", "BM_multimap_expire"},
					      {"BM_hrtimer_start_cancel", "BM_multimap_hr_start_cancel"},
				      });
}
