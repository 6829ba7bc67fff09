// The cell-state panel in labels mode over 10,000 labels and 100,000 label-state assignments
// (ten states on each label), in the same run:
// - the pair rebuild (listing every assignment of the user and keeping the pairs of the panel's
//   labels with their per-state counts) against a plain DuckDB SELECT of the same assignments
//   whose rows are read a result chunk at a time, as the listing reads them, value by value;
// - one frame of the panel listing 64 states for those labels against one frame of it for one
//   cell (the same 64 rows, each look a single manual-state lookup).
// Both frames go through the UI runtime and its backend. At the end each pair is timed again in
// alternating order (the one timed first swaps every round, so that a change of the machine's
// load falls on both alike): 60 rounds of the rebuild pair, and 50 rounds of the frame pair,
// each side a show, one frame untimed (the labels-mode show rebuilds, which leaves the caches
// cold for the frame after it) and 8 timed frames. A frame is timed as the UI runtime's work up
// to the GPU layer (bench_ui_frame): the software rasteriser behind it draws the same 64 rows
// in both modes and takes a hundred times longer, so timing it too measures the machine's load
// rather than the panel. The medians and their ratios are printed (targets 1.3 and 1.2).
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/cell_state_panel_bench
#include "editors/ui_cell_state_panel.h"
#include "editors/ui_context_panel.h"
#include "shell/g3.h"
#include "states/states.h"
#include "storage/db.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_sqlite.h"
#include "toolkit/ui_lib_runtime.h"

#include "bench_gl.h"
#include "ui_replay.h"

#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <duckdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

const char* const USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
const int LABELS = 10000, ASSIGNMENTS = 100000, STATES = 64;

std::vector<uint64_t> g_labels;
Db* g_db = nullptr;

uint64_t label_hash(int i) { return (uint64_t)(i + 1); }

void up(void)
{
    static bool done = false;
    if (done) return;
    bench_gl_up("cell_state_panel_bench", REPLAY_W, REPLAY_H);
    char dir[] = "/tmp/cell_state_panel_bench.XXXXXX";
    if (!mkdtemp(dir)) exit(1);
    int rc = -1;
    g_db = db_create((std::string(dir) + "/data").c_str(), &rc);
    if (rc != 0) exit(1);
    G3Context* g = g3_context();
    g->db = g_db;
    uuid_set(g->local_user_id, USER);
    // 64 states, and ten of the first ten states on each of 10,000 labels.
    std::vector<std::string> ids;
    for (int s = 0; s < STATES; s++) {
        char id[37];
        snprintf(id, sizeof id, "1a2b3c4d-5e6f-4a0b-8c1d-%012d", s);
        ids.push_back(id);
        std::string sql = std::string("INSERT INTO states (id, user_id, name, color) VALUES ('") + id + "', '" + USER +
                          "', 'State " + std::to_string(s) + "', " + std::to_string(0xFF3070A0u + s) + ");";
        if (db_sqlite_exec(g_db, sql.c_str()) != 0) exit(1);
    }
    reload_states_from_db();
    std::string sql = std::string("INSERT INTO label_state_assignments (user_id, entity_type, entity_key, state_id) "
                                  "SELECT '") + USER + "', 'label', ((r % " + std::to_string(LABELS) +
                      ") + 1)::UBIGINT, "
                      "'1a2b3c4d-5e6f-4a0b-8c1d-' || lpad(((r // " + std::to_string(LABELS) +
                      "))::VARCHAR, 12, '0') FROM range(" + std::to_string(ASSIGNMENTS) + ") t(r)";
    if (db_duck_run(db_duckdb_conn(g_db), sql.c_str(), "bench") != 0) exit(1);
    for (int i = 0; i < LABELS; i++) g_labels.push_back(label_hash(i));

    ui_cell_state_panel_init(ui_lib_runtime_context());
    context_panel_init();
    done = true;
}

// Every assignment of the user, each value read: what the rebuild cannot do with less.
void plain_select(void)
{
    duckdb_result res;
    std::string sql = std::string("SELECT entity_key, state_id FROM label_state_assignments WHERE user_id = '") + USER +
                      "'";
    if (duckdb_query(db_duckdb_conn(g_db), sql.c_str(), &res) != DuckDBSuccess) exit(1);
    uint64_t sum = 0;
    for (;;) {
        duckdb_data_chunk chunk = duckdb_fetch_chunk(res);
        if (!chunk) break;
        idx_t n = duckdb_data_chunk_get_size(chunk);
        uint64_t* keys = (uint64_t*)duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0));
        duckdb_string_t* sids = (duckdb_string_t*)duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1));
        for (idx_t i = 0; i < n; i++) sum += keys[i] + duckdb_string_t_length(sids[i]);
        duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&res);
    benchmark::DoNotOptimize(sum);
}

void show_labels(void) { ui_cell_state_panel_show_labels(2, g_labels.data(), LABELS, "10000 labels"); }
void show_cell(void) { ui_cell_state_panel_show(label_hash(0), label_hash(1), "One cell"); }

void BM_PairRebuild(benchmark::State& state)
{
    up();
    show_labels();
    for (auto _ : state) csp_rebuild_label_pairs();
}

void BM_PlainSelect(benchmark::State& state)
{
    up();
    for (auto _ : state) plain_select();
}

void BM_FrameLabels64States(benchmark::State& state)
{
    up();
    show_labels();
    for (auto _ : state) frame(ui_path);
}

void BM_FrameOneCell(benchmark::State& state)
{
    up();
    show_cell();
    for (auto _ : state) frame(ui_path);
}

BENCHMARK(BM_PairRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSelect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameLabels64States)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameOneCell)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename F>
double timed_ms(F f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a() and b() `rounds` times each, alternating which goes first; each adds its times to
// the vector it is given. Returns the medians.
template <typename A, typename B>
void alternating_medians(A a, B b, int rounds, double* out_a, double* out_b)
{
    std::vector<double> a_ms, b_ms;
    for (int i = 0; i < rounds; i++) {
        if (i % 2 == 0) a(a_ms);
        b(b_ms);
        if (i % 2 == 1) a(a_ms);
    }
    *out_a = bench_ui_median_ms(a_ms);
    *out_b = bench_ui_median_ms(b_ms);
}

// One side of the frame pair: the show, a frame untimed, then FRAMES_PER_ROUND timed frames.
const int FRAMES_PER_ROUND = 8;

template <typename S>
void settled_frames(S show, std::vector<double>& ms)
{
    show();
    frame(ui_path);
    for (int i = 0; i < FRAMES_PER_ROUND; i++) ms.push_back(frame(ui_path));
}

void print_ratios(void)
{
    up();
    const int REBUILD_ROUNDS = 60, FRAME_ROUNDS = 50;
    double r = 0, s = 0, lf = 0, cf = 0;
    show_labels();
    alternating_medians([](std::vector<double>& ms) { ms.push_back(timed_ms(csp_rebuild_label_pairs)); },
                        [](std::vector<double>& ms) { ms.push_back(timed_ms(plain_select)); }, REBUILD_ROUNDS, &r,
                        &s);
    alternating_medians([](std::vector<double>& ms) { settled_frames(show_labels, ms); },
                        [](std::vector<double>& ms) { settled_frames(show_cell, ms); }, FRAME_ROUNDS, &lf, &cf);
    printf("%d labels, %d assignments, %d states; %d rounds of the rebuild pair, %d of the frame pair\n", LABELS,
           ASSIGNMENTS, STATES, REBUILD_ROUNDS, FRAME_ROUNDS);
    printf("median pair rebuild %.3f ms, plain SELECT %.3f ms, ratio %.3f (target <= 1.3)\n", r, s, r / s);
    bench_table_row("pair rebuild / plain SELECT", r / s, 1.3);
    printf("median labels-mode frame %.3f ms, one-cell frame %.3f ms, ratio %.3f (target <= 1.2)\n", lf, cf, lf / cf);
    bench_table_row("labels-mode frame / one-cell frame", lf / cf, 1.2);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    return 0;
}
