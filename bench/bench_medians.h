// Shared by the map benchmarks that print ratios of medians: a console reporter that keeps every
// repetition's mean real time per benchmark name (or, when the command line reports aggregates
// only, Google Benchmark's own median), the median, the default repetition count, and the
// plain-insert baseline of free positions.
#pragma once
#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> runs_ms;
    std::map<std::string, double> aggregate_median_ms;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // The bare function name: benchmark_name() of an aggregate ends in "_median" (and
            // so would never match) when the name has no argument part.
            std::string name = r.run_name.function_name;
            name = name.substr(0, name.find('/'));
            if (r.run_type == Run::RT_Iteration) runs_ms[name].push_back(r.GetAdjustedRealTime());
            else if (r.aggregate_name == "median") aggregate_median_ms[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& name) const
    {
        auto it = runs_ms.find(name);
        if (it == runs_ms.end() || it->second.empty()) {
            auto agg = aggregate_median_ms.find(name);
            return agg == aggregate_median_ms.end() ? 0 : agg->second;
        }
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
};

// One printed ratio: what it compares, the benchmark timed and its baseline, and the target.
struct BenchRatio {
    const char *what, *ours, *base, *target;
};

// Prints "what: ratio (target ...; median ours / base unit)" for each ratio whose two medians
// were measured, and its table row: against the target when it reads "<= x" or ">= x", else
// without one.
inline void bench_print_ratios(const MedianReporter& reporter, const BenchRatio* ratios, int n, const char* unit)
{
    for (int i = 0; i < n; i++) {
        const BenchRatio& r = ratios[i];
        double ours = reporter.median(r.ours), base = reporter.median(r.base);
        if (!(ours > 0 && base > 0)) continue;
        printf("%s: %.2f (target %s; median %.3f / %.3f %s)\n", r.what, ours / base, r.target, ours, base, unit);
        double target = 0;
        if (sscanf(r.target, "<= %lf", &target) == 1) bench_table_row(r.what, ours / base, target);
        else if (sscanf(r.target, ">= %lf", &target) == 1) bench_table_row_at_least(r.what, ours / base, target);
        else bench_table_row_reported(r.what, ours / base);
    }
}

// Initialises Google Benchmark with 5 repetitions unless the command line names a count.
// With `interleave` the repetitions of all benchmarks run in random order unless the command
// line says otherwise, so that a change of the machine's load falls on a benchmark and on its
// baseline alike rather than on whichever ran later.
inline void bench_init_with_repetitions(int argc, char** argv, bool interleave = false)
{
    static std::vector<char*> args;
    static std::string reps = "--benchmark_repetitions=5";
    static std::string shuffle = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + argc);
    bool has_reps = false, has_shuffle = false;
    for (int i = 1; i < argc; i++) {
        has_reps = has_reps || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        has_shuffle = has_shuffle || strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    }
    if (!has_reps) args.push_back(reps.data());
    if (interleave && !has_shuffle) args.push_back(shuffle.data());
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
}

// Runs the benchmarks the command line selects, 5 repetitions unless it names a count, each
// repetition kept by `reporter` for the medians; `interleave` as for bench_init_with_repetitions.
inline void bench_run_for_medians(int argc, char** argv, MedianReporter* reporter, bool interleave = false)
{
    bench_init_with_repetitions(argc, argv, interleave);
    benchmark::RunSpecifiedBenchmarks(reporter);
}

// The plainest way SQLite stores a map's free positions: one prepared single-row INSERT stepped
// once per position inside one transaction. Aborts on any failure (a benchmark has no recovery).
#include "queries/db_map_records.h"

#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <stdlib.h>

// With `rewrite`, the map's stored rows are deleted first, in the same transaction.
inline void bench_plain_insert_positions(sqlite3* conn, const char* map_id, const CellFreePos* positions,
                                         bool rewrite = false)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    if (rewrite) {
        if (sqlite3_prepare_v2(conn, "DELETE FROM map_decoupled_positions WHERE map_id = ?;", -1, &st, nullptr) !=
            SQLITE_OK)
            abort();
        sqlite3_bind_text(st, 1, map_id, 36, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) abort();
        sqlite3_finalize(st);
        st = nullptr;
    }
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

// ---- A map database for the free-layout benchmarks.
#include "core/arena.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_workspaces.h"
#include "storage/db.h"
#include "storage/qel_db_sqlite.h"

#include <stdio.h>

#include <string>

// Runs `sql` on the application database.
inline void bench_sqlite_exec(Db* db, const std::string& sql)
{
    if (db_sqlite_exec(db, sql.c_str()) != 0) abort();
}

// Deletes the stored free positions of a map.
inline void bench_clear_positions(Db* db, const std::string& map_id)
{
    bench_sqlite_exec(db, "DELETE FROM map_decoupled_positions WHERE map_id = '" + map_id + "';");
}

inline const char* const BENCH_USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";

// Free position i of the benchmark maps: 1,000 columns per row, every third one an object.
inline CellFreePos bench_free_position(int i)
{
    CellFreePos p = {};
    p.row_hash = 0x9E3779B97F4A7C15ull * (uint64_t)(i + 1);
    p.col_hash = (uint64_t)(i % 1000) + 1;
    if (i % 3 == 0) snprintf(p.object_id, sizeof p.object_id, "obj-%d", i % 7);
    p.col_idx = i % 1000;
    p.row_idx = i / 1000;
    p.frac_x = 0.125f;
    p.frac_y = -0.25f;
    return p;
}

// A fresh data directory under /tmp with one workspace and one map of BENCH_USER; the folder,
// workspace and map ids are returned. Aborts on any failure.
inline Db* bench_map_db_create(Arena* arena, std::string* out_dir, std::string* out_ws_id, std::string* out_map_id)
{
    char templ[] = "/tmp/brindlecot-bench-XXXXXX";
    if (!mkdtemp(templ)) abort();
    *out_dir = templ;
    int rc = -1;
    Db* db = db_create((*out_dir + "/data").c_str(), &rc);
    if (rc != 0) abort();
    DbAddWorkspaceReq ws = {BENCH_USER, "Bench", {}};
    uint8_t ws_id[16], map_id[16];
    if (db_add_workspace(db, arena, &ws, ws_id) != 0) abort();
    DbAddMapReq mr = {BENCH_USER, {}, {}};
    memcpy(mr.workspace_id, ws_id, 16);
    if (db_add_map(db, arena, &mr, map_id) != 0) abort();
    *out_ws_id = db_uuid_to_str(arena, ws_id);
    *out_map_id = db_uuid_to_str(arena, map_id);
    return db;
}

#include "maps/maps.h"
#include "maps/maps_open.h"
#include "shell/g3.h"

// The process's current-state record on `db` for BENCH_USER, holding the workspace with the one
// map of `count` free positions, saved once.
inline void bench_map_load_saved(Db* db, const char* ws_id, const char* map_id, int count)
{
    G3Context* ctx = g3_context();
    ctx->db = db;
    uuid_set(ctx->local_user_id, BENCH_USER);
    Workspace w = {};
    uuid_set(w.id, ws_id);
    Map m;
    map_init_new(&m, map_id);
    for (int i = 0; i < count; i++) arrput(m.cell_free_positions, bench_free_position(i));
    arrput(w.maps, m);
    arrput(ctx->workspaces, w);
    if (!save_map(ctx, ws_id, map_id, 0)) abort();
}

#include "collab/net.h"

// Free position i moved `col_shift` columns right as a participant sends it: its entity id
// into `entity_id` and its blob into `blob` (room for 98 bytes); returns the blob's length.
inline uint32_t bench_free_position_move(int i, int32_t col_shift, uint8_t* blob, char* entity_id, size_t id_cap)
{
    CellFreePos p = bench_free_position(i);
    NetWb wb;
    net_wb_init(&wb, blob, 98);
    net_wb_u64(&wb, p.row_hash);
    net_wb_u64(&wb, p.col_hash);
    net_wb_str8(&wb, p.object_id);
    net_wb_i32(&wb, p.col_idx + col_shift);
    net_wb_i32(&wb, p.row_idx);
    net_wb_f32(&wb, 0.0f);
    net_wb_f32(&wb, 0.0f);
    if (!wb.ok) abort();
    snprintf(entity_id, id_cap, NET_U64_HEX_FMT, g3_cfp_pack3(p.row_hash, p.col_hash, p.object_id));
    return (uint32_t)wb.pos;
}
