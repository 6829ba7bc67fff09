// Saving a map with 100,000 free positions, beside the plainest way SQLite can store the same
// rows: one prepared single-row INSERT stepped 100,000 times inside one transaction, into the
// same table of the same database. Also a save whose free positions change by a diff of 10.
// Both the full save and the baseline start from a map without stored free positions (the
// rows are deleted outside the timing); BM_FullSaveOverStoredRows times the everyday case
// that first deletes the previous rows. Medians of the repetitions and the two ratios
// (full save / plain inserts, diff save / full save) are printed at the end; run with
// --benchmark_repetitions=N (default 5 here).
#include "core/arena.h"
#include "maps/maps.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_workspaces.h"
#include "storage/db.h"

#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int POSITIONS = 100000;
constexpr int DIFF = 10;

struct Bench {
    std::string dir;
    Db* db = nullptr;
    Arena arena = {};
    std::string map_id;
    Map map = {};
} g;

void setup_once()
{
    if (g.db) return;
    std::string ws_id;
    g.db = bench_map_db_create(&g.arena, &g.dir, &ws_id, &g.map_id);
    map_init_new(&g.map, g.map_id.c_str());
    for (int i = 0; i < POSITIONS; i++) arrput(g.map.cell_free_positions, bench_free_position(i));
}

void clear_positions() { bench_clear_positions(g.db, g.map_id); }

void BM_FullSave(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) {
        state.PauseTiming();
        clear_positions();
        state.ResumeTiming();
        if (db_save_map_data(g.db, &g.arena, g.map_id.c_str(), &g.map) != 0) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.counters["rows"] = POSITIONS;
}

void BM_FullSaveOverStoredRows(benchmark::State& state)
{
    setup_once();
    if (db_save_map_data(g.db, &g.arena, g.map_id.c_str(), &g.map) != 0) abort();
    for (auto _ : state) {
        if (db_save_map_data(g.db, &g.arena, g.map_id.c_str(), &g.map) != 0) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.counters["rows"] = POSITIONS;
}

void BM_PlainInserts(benchmark::State& state)
{
    setup_once();
    sqlite3* conn = db_sqlite_conn(g.db);
    for (auto _ : state) {
        state.PauseTiming();
        clear_positions();
        state.ResumeTiming();
        bench_plain_insert_positions(conn, g.map_id.c_str(), g.map.cell_free_positions);
    }
    state.counters["rows"] = POSITIONS;
}

void BM_DiffSave10(benchmark::State& state)
{
    setup_once();
    if (db_save_map_data(g.db, &g.arena, g.map_id.c_str(), &g.map) != 0) abort();
    std::vector<CellFreePos> updates(g.map.cell_free_positions, g.map.cell_free_positions + DIFF);
    int round = 0;
    for (auto _ : state) {
        for (CellFreePos& p : updates) p.frac_x = (float)(round % 4) * 0.125f;
        round++;
        CellFreePosDiff diff = {nullptr, 0, nullptr, 0, updates.data(), DIFF};
        if (db_save_map_data_with_fp_diff(g.db, &g.arena, g.map_id.c_str(), &g.map, &diff) != 0) {
            state.SkipWithError("diff save failed");
            break;
        }
    }
    state.counters["rows"] = DIFF;
}

BENCHMARK(BM_FullSave)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FullSaveOverStoredRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DiffSave10)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    double full = reporter.median("BM_FullSave"), plain = reporter.median("BM_PlainInserts");
    double over = reporter.median("BM_FullSaveOverStoredRows"), diff = reporter.median("BM_DiffSave10");
    if (full > 0 && plain > 0) {
        printf("full save / plain inserts: %.2f (target <= 1; median %.1f ms / %.1f ms; over stored rows %.1f ms)\n",
               full / plain, full, plain, over);
        bench_table_row("full save / plain inserts", full / plain, 1);
    }
    if (full > 0 && diff > 0) {
        printf("diff save of %d / full save: %.4f (target <= 0.05; median %.3f ms)\n", DIFF, diff / full, diff);
        bench_table_row("diff save / full save", diff / full, 0.05);
    }
    free_map_inner_arrays(&g.map);
    arena_free(&g.arena);
    if (g.db) db_destroy(g.db);
    if (!g.dir.empty()) std::filesystem::remove_all(g.dir);
    benchmark::Shutdown();
    return 0;
}
