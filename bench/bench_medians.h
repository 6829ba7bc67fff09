// Shared by the map benchmarks that print ratios of medians: a console reporter that keeps every
// repetition's mean real time per benchmark name, the median, the default repetition count, and
// the plain-insert baseline of free positions.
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

// The plainest way SQLite stores a map's free positions: one prepared single-row INSERT stepped
// once per position inside one transaction. Aborts on any failure (a benchmark has no recovery).
#include "queries/db_map_records.h"

#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <stdlib.h>

inline void bench_plain_insert_positions(sqlite3* conn, const char* map_id, const CellFreePos* positions)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    if (sqlite3_prepare_v2(conn,
                           "INSERT INTO map_decoupled_positions "
                           "(map_id,row_hash,col_hash,object_id,col_idx,row_idx,frac_x,frac_y) "
                           "VALUES (?,?,?,?,?,?,?,?);",
                           -1, &st, nullptr) != SQLITE_OK)
        abort();
    for (ptrdiff_t i = 0; i < arrlen(positions); i++) {
        const CellFreePos* p = &positions[i];
        sqlite3_bind_text(st, 1, map_id, 36, SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, (int64_t)p->row_hash);
        sqlite3_bind_int64(st, 3, (int64_t)p->col_hash);
        sqlite3_bind_text(st, 4, p->object_id, -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 5, p->col_idx);
        sqlite3_bind_int64(st, 6, p->row_idx);
        sqlite3_bind_double(st, 7, p->frac_x);
        sqlite3_bind_double(st, 8, p->frac_y);
        if (sqlite3_step(st) != SQLITE_DONE) abort();
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
}
