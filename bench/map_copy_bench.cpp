// Copying a map that holds 100,000 free positions (the whole copy: the new map created, its
// content copied, both maps saved, the new one with all its rows), beside the plainest way SQLite
// copies the same rows: one INSERT ... SELECT from the source map's rows into another map.
// The source is the open map, as it is when the user copies from the copy-map panel. Medians of
// the repetitions and their ratio are printed at the end; run with --benchmark_repetitions=N
// (default 5 here).
#include "core/arena.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_workspaces.h"
#include "shell/g3.h"
#include "storage/db.h"

#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

constexpr int POSITIONS = 100000;

struct Bench {
    Db* db = nullptr;
    Arena arena = {};
    std::string dir, ws_id, map_id, plain_target_id;
} g;

void setup_once()
{
    if (g.db) return;
    g.db = bench_map_db_create(&g.arena, &g.dir, &g.ws_id, &g.map_id);
    // A second map row receives the baseline's rows.
    DbAddMapReq mr = {BENCH_USER, {}, {}};
    if (db_uuid_from_str(g.ws_id.c_str(), mr.workspace_id) != 0) abort();
    uint8_t id[16];
    if (db_add_map(g.db, &g.arena, &mr, id) != 0) abort();
    g.plain_target_id = db_uuid_to_str(&g.arena, id);
    bench_map_load_saved(g.db, g.ws_id.c_str(), g.map_id.c_str(), POSITIONS);
    if (!set_current_map(g3_context(), g.ws_id.c_str(), g.map_id.c_str())) abort();
}

void BM_CopyMap(benchmark::State& state)
{
    setup_once();
    G3Context* ctx = g3_context();
    for (auto _ : state) {
        char id[37] = "";
        if (!g3_copy_map_persisted(g.ws_id.c_str(), g.map_id.c_str(), "Copy", 0, id)) {
            state.SkipWithError("copy failed");
            break;
        }
        state.PauseTiming();
        // The next round starts from the same workspace and database.
        if (!delete_map(ctx, g.ws_id.c_str(), id)) abort();
        Map* src = get_map(ctx, g.ws_id.c_str(), g.map_id.c_str());
        arrsetlen(src->connections, 0);
        if (!save_map(ctx, g.ws_id.c_str(), g.map_id.c_str(), 0)) abort();
        state.ResumeTiming();
    }
    state.counters["rows"] = POSITIONS;
}

void BM_PlainInsertSelect(benchmark::State& state)
{
    setup_once();
    const std::string sql = "INSERT INTO map_decoupled_positions (map_id, row_hash, col_hash, object_id, col_idx, "
                            "row_idx, frac_x, frac_y) SELECT '" + g.plain_target_id +
                            "', row_hash, col_hash, object_id, col_idx, row_idx, frac_x, frac_y FROM "
                            "map_decoupled_positions WHERE map_id = '" + g.map_id + "';";
    for (auto _ : state) {
        state.PauseTiming();
        bench_clear_positions(g.db, g.plain_target_id);
        state.ResumeTiming();
        bench_sqlite_exec(g.db, sql);
    }
    state.counters["rows"] = POSITIONS;
}

BENCHMARK(BM_CopyMap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainInsertSelect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    double copy = reporter.median("BM_CopyMap"), plain = reporter.median("BM_PlainInsertSelect");
    printf("\nmedians (ms): copy of a map with 100,000 free positions %.2f, plain INSERT ... SELECT of its rows %.2f "
           "-> ratio %.2f (target <= 3)\n",
           copy, plain, plain > 0 ? copy / plain : 0);
    bench_table_row("map copy / plain INSERT ... SELECT", plain > 0 ? copy / plain : 0, 3);
    benchmark::Shutdown();
    return 0;
}
