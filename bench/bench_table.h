// The rows of the table ./scripts/bench ends with, one per ratio a benchmark measured.
#pragma once
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

// What is compared, the ratio, its target (at most `target`) and whether the ratio met it, as
// one "@ratio" line the script collects (and leaves out of the benchmark's own output).
inline void bench_table_row(const char* what, double ratio, double target)
{
    printf("@ratio\t%s\t%.3f\t<= %g\t%s\n", what, ratio, target, ratio <= target ? "yes" : "no");
}

// The same for a ratio that must reach `target` (a throughput against its baseline's).
inline void bench_table_row_at_least(const char* what, double ratio, double target)
{
    printf("@ratio\t%s\t%.3f\t>= %g\t%s\n", what, ratio, target, ratio >= target ? "yes" : "no");
}

// A ratio printed for information, without a target.
inline void bench_table_row_reported(const char* what, double ratio)
{
    printf("@ratio\t%s\t%.3f\t-\t-\n", what, ratio);
}

// A ratio a benchmark reports as one of its counters: the benchmark's function name, the
// counter's name, what it compares and its target, read as `at_least` (>=) or at most (<=);
// a target of 0 has none.
struct BenchCounterRatio {
    const char *bench, *counter, *what;
    double target;
    bool at_least;
};

// A console reporter that keeps every repetition's counters by "<function name>/<counter>".
class BenchCounterReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> values;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            std::string name = r.run_name.function_name;
            name = name.substr(0, name.find('/'));
            for (const auto& c : r.counters) values[name + "/" + c.first].push_back(c.second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median of a counter over the repetitions; 0 when it was never reported.
    double median(const std::string& bench, const std::string& counter) const
    {
        auto it = values.find(bench + "/" + counter);
        if (it == values.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
};

// Runs the benchmarks the command line selects and prints a table row per counter ratio
// measured: the median of its repetitions against its target.
inline void bench_run_with_counter_ratios(int argc, char** argv, const BenchCounterRatio* ratios, int n)
{
    benchmark::Initialize(&argc, argv);
    BenchCounterReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int i = 0; i < n; i++) {
        const BenchCounterRatio& r = ratios[i];
        double ratio = reporter.median(r.bench, r.counter);
        if (!(ratio > 0)) continue;
        if (r.target <= 0) bench_table_row_reported(r.what, ratio);
        else if (r.at_least) bench_table_row_at_least(r.what, ratio, r.target);
        else bench_table_row(r.what, ratio, r.target);
    }
    benchmark::Shutdown();
}
