// The local label flush of the save action: 1,024 staged label inserts written into a data file
// of 100,000 rows, beside the plainest way to do the same: the 1,024 writes through the same
// axis binding and one rebuild of the file's serve table. The flush should rebuild once per
// axis, not once per edit; the ratio (target <= 1.5) is printed at the end. Run with
// --benchmark_repetitions=N (default 5 here).
#include "maps/label_pending.h"
#include "maps/map_labels.h"
#include "panels/map_save.h"

#include "bench_data_files.h"
#include "bench_medians.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int ROWS = 100000;
constexpr int EDITS = 1024;

struct Bench {
    std::string dir, ws_id, map_id, file_id;
    Db* db = nullptr;
    Arena arena = {};
    int round = 0;
} g;

Map* bench_map() { return get_map(g3_context(), g.ws_id.c_str(), g.map_id.c_str()); }

void setup_once()
{
    if (g.db) return;
    g.db = bench_map_db_create(&g.arena, &g.dir, &g.ws_id, &g.map_id);
    bench_map_load_saved(g.db, g.ws_id.c_str(), g.map_id.c_str(), 0);
    g.file_id = bench_add_one_file_map(g.db, &g.arena, BENCH_USER, "rows.csv", ROWS, 100);
    Map* m = bench_map();
    uuid_set(m->row_asset_id, g.file_id.c_str());
    uuid_set(m->col_asset_id, g.file_id.c_str());
    m->row_name = create_text_from_char_string("label");
    m->col_name = create_text_from_char_string("col");
    G3Context* ctx = g3_context();
    uuid_set(ctx->current_workspace_id, g.ws_id.c_str());
    uuid_set(ctx->current_map_id, g.map_id.c_str());
}

// The label of edit i of this round: new every round, so every write inserts.
std::string edit_label(int i) { return "new " + std::to_string(g.round) + "-" + std::to_string(i); }

void BM_LocalFlush(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) {
        state.PauseTiming();
        g.round++;
        for (int i = 0; i < EDITS; i++)
            if (!map_label_stage_pending_insert(LABEL_WIRE_ROWS, g.map_id.c_str(), edit_label(i).c_str())) abort();
        state.ResumeTiming();
        if (!flush_pending_local(g.map_id.c_str(), 0)) {
            state.SkipWithError("nothing flushed");
            break;
        }
    }
    state.counters["edits"] = EDITS;
}

void BM_WritesAndOneRebuild(benchmark::State& state)
{
    setup_once();
    MapAxisBinding b;
    if (!map_axis_binding(bench_map(), 1, &b)) abort();
    for (auto _ : state) {
        state.PauseTiming();
        g.round++;
        std::vector<std::string> labels;
        for (int i = 0; i < EDITS; i++) labels.push_back(edit_label(i));
        state.ResumeTiming();
        for (const std::string& l : labels)
            if (!map_label_insert_write(&b, l.c_str())) abort();
        if (db_build_serve_table(g.db, g.file_id.c_str()) != 0) abort();
    }
    state.counters["edits"] = EDITS;
}

}  // namespace

BENCHMARK(BM_LocalFlush)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WritesAndOneRebuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    const BenchRatio ratios[] = {
        {"local flush of 1,024 edits / the same writes and one rebuild", "BM_LocalFlush", "BM_WritesAndOneRebuild",
         "<= 1.5"},
    };
    bench_print_ratios(reporter, ratios, 1, "ms");
    arena_free(&g.arena);
    if (g.db) db_destroy(g.db);
    if (!g.dir.empty()) std::filesystem::remove_all(g.dir);
    benchmark::Shutdown();
    return 0;
}
