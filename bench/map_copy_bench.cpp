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

const char* const USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
constexpr int POSITIONS = 100000;

struct Bench {
    Db* db = nullptr;
    Arena arena = {};
    std::string ws_id, map_id, plain_target_id;
} g;

void exec(const std::string& sql)
{
    if (db_sqlite_exec(g.db, sql.c_str()) != 0) abort();
}

CellFreePos position(int i)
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

std::string add_map_row(const uint8_t ws_id[16])
{
    DbAddMapReq mr = {USER, {}, {}};
    memcpy(mr.workspace_id, ws_id, 16);
    uint8_t id[16];
    if (db_add_map(g.db, &g.arena, &mr, id) != 0) abort();
    return db_uuid_to_str(&g.arena, id);
}

void setup_once()
{
    if (g.db) return;
    char templ[] = "/tmp/brindlecot-bench-XXXXXX";
    if (!mkdtemp(templ)) abort();
    int rc = -1;
    g.db = db_create((std::string(templ) + "/data").c_str(), &rc);
    if (rc != 0) abort();
    DbAddWorkspaceReq ws = {USER, "Bench", {}};
    uint8_t ws_id[16];
    if (db_add_workspace(g.db, &g.arena, &ws, ws_id) != 0) abort();
    g.ws_id = db_uuid_to_str(&g.arena, ws_id);
    g.map_id = add_map_row(ws_id);
    g.plain_target_id = add_map_row(ws_id);
    G3Context* ctx = g3_context();
    ctx->db = g.db;
    uuid_set(ctx->local_user_id, USER);
    Workspace w = {};
    uuid_set(w.id, g.ws_id.c_str());
    Map m;
    map_init_new(&m, g.map_id.c_str());
    for (int i = 0; i < POSITIONS; i++) arrput(m.cell_free_positions, position(i));
    arrput(w.maps, m);
    arrput(ctx->workspaces, w);
    if (!save_map(ctx, g.ws_id.c_str(), g.map_id.c_str(), 0)) abort();
    if (!set_current_map(ctx, g.ws_id.c_str(), g.map_id.c_str())) abort();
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
        exec("DELETE FROM map_decoupled_positions WHERE map_id = '" + g.plain_target_id + "';");
        state.ResumeTiming();
        exec(sql);
    }
    state.counters["rows"] = POSITIONS;
}

BENCHMARK(BM_CopyMap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainInsertSelect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    bench_init_with_repetitions(argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double copy = reporter.median("BM_CopyMap"), plain = reporter.median("BM_PlainInsertSelect");
    printf("\nmedians (ms): copy of a map with 100,000 free positions %.2f, plain INSERT ... SELECT of its rows %.2f "
           "-> ratio %.2f (target <= 3)\n",
           copy, plain, plain > 0 ? copy / plain : 0);
    benchmark::Shutdown();
    return 0;
}
