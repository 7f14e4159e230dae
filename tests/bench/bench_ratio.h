// Side by side: a benchmark program names pairs of its benchmarks (ours and
// the baseline doing the same work) and, after the usual report, prints
// one line per pair and argument with both times and ours/baseline (above
// 1 means ours is slower). With --benchmark_repetitions=N the median of
// the repetitions is compared. The times are the process's CPU time per
// iteration: on a shared, loaded machine the wall-clock time also counts
// the time the benchmark spent waiting for a CPU, which is nobody's code.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct BenchPair {
	const char *ours;     // benchmark name, without the argument
	const char *baseline; // the same work done by the baseline
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
	// CPU seconds per iteration of every repetition, by full name.
	std::map<std::string, std::vector<double>> times;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs)
			if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations)
				times[r.benchmark_name()].push_back(r.cpu_accumulated_time /
								    (double)r.iterations);
		ConsoleReporter::ReportRuns(runs);
	}

	static double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	}

	void print_ratios(const std::vector<BenchPair> &pairs)
	{
		std::printf("\n%-44s %14s %14s %8s\n", "ours vs baseline", "ours ns/iter",
			    "baseline", "ratio");
		for (const BenchPair &p : pairs) {
			std::string ours = p.ours;
			for (const auto &kv : times) {
				const std::string &name = kv.first;
				if (name.compare(0, ours.size(), ours) ||
				    (name.size() > ours.size() && name[ours.size()] != '/' &&
				     name[ours.size()] != '<'))
					continue;
				std::string base = std::string(p.baseline) + name.substr(ours.size());
				auto it = times.find(base);
				if (it == times.end())
					continue;
				double a = median(kv.second), b = median(it->second);
				std::printf("%-44s %14.1f %14.1f %8.2f\n", name.c_str(), a * 1e9, b * 1e9,
					    a / b);
			}
		}
	}
};

inline int bench_main_with_ratios(int argc, char **argv, const std::vector<BenchPair> &pairs)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.print_ratios(pairs);
	benchmark::Shutdown();
	return 0;
}
