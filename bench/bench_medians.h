// Shared by the benchmarks that print ratios of medians: a console reporter that keeps every
// repetition's mean real time per benchmark name, the median, and the default repetition count.
#pragma once
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> runs_ms;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            runs_ms[name].push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& name) const
    {
        auto it = runs_ms.find(name);
        if (it == runs_ms.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
};

// Initialises Google Benchmark with 5 repetitions unless the command line names a count.
inline void bench_init_with_repetitions(int argc, char** argv)
{
    static std::vector<char*> args;
    static std::string reps = "--benchmark_repetitions=5";
    args.assign(argv, argv + argc);
    bool has_reps = false;
    for (int i = 1; i < argc; i++) has_reps = has_reps || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!has_reps) args.push_back(reps.data());
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
}
