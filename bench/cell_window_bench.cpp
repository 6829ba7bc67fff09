// The open map's cell window over the cells benchmarks' two-file map (1,000,000 rows / 100,000
// labels by 10,000 rows / 1,000 labels, the row file's amount as a display column): a visible
// range of 510 x 510 slots, so a keep window of 710 x 710 database indexes, asked for from
// scratch each time (the request built from the current view, the cells job run, every cell
// installed into the buffer), beside the plainest DuckDB statement for the same window in the
// same run: a join of the two serve tables restricted to the window's labels (the same warm
// label tables) and grouped per cell with the same SUM. Medians and their ratio are printed at
// the end.
#include "axes/cells.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "queries/db_query_cells.h"
#include "shell/g3.h"

#include "bench_data_files.h"
#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <stb/stb_ds.h>
#include <stdio.h>

#include <memory>
#include <string>

namespace {

enum { VIS_ROW = 50000, VIS_COL = 100, VISIBLE = 510, KEEP = VISIBLE + 2 * CELL_WINDOW_MARGIN };

const char* const USER = "11111111-1111-4111-8111-111111111111";
const char* const WS = "22222222-2222-4222-8222-222222222222";
const char* const MAP = "33333333-3333-4333-8333-333333333333";

struct Fixture {
    Db* db = nullptr;
    std::string dir;
    std::string rows_id, cols_id;
    Arena arena = {};
};

// The database, and the current-state record holding the map open in grid layout with one
// display column.
Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-cell-window-bench-XXXXXX", &f.dir);
    bench_add_two_file_map(f.db, &f.arena, USER, &f.rows_id, &f.cols_id);
    db_queries_register_worker_jobs();
    G3Context* ctx = g3_context();
    ctx->db = f.db;
    uuid_set(ctx->local_user_id, USER);
    Workspace w = {};
    uuid_set(w.id, WS);
    Map m = {};
    map_init_new(&m, MAP);
    uuid_set(m.row_asset_id, f.rows_id.c_str());
    uuid_set(m.col_asset_id, f.cols_id.c_str());
    m.row_name = create_text_from_char_string("label");
    m.col_name = create_text_from_char_string("col");
    m.row_common_key = create_text_from_char_string("key");
    m.col_common_key = create_text_from_char_string("key");
    arrput(w.maps, m);
    arrput(ctx->workspaces, w);
    uuid_set(ctx->current_workspace_id, WS);
    uuid_set(ctx->current_map_id, MAP);
    DisplayColumn d = {};
    d.column_name = create_text_from_char_string("amount");
    d.column_type = 1;
    d.axis = 1;
    set_current_display_settings(&d, 1);
    return f;
}

// One window from scratch; the cells installed.
int64_t window(G3Context* ctx)
{
    lazy_cell_buffer_clear(&ctx->cells);
    frame_update_cells(ctx, VIS_ROW, VIS_ROW + VISIBLE, VIS_COL, VIS_COL + VISIBLE);
    return (int64_t)hmlen(ctx->cells.cells);
}

void BM_CellWindow710(benchmark::State& state)
{
    fixture();
    G3Context* ctx = g3_context();
    state.counters["cells"] = (double)window(ctx);
    for (auto _ : state) window(ctx);
}

void BM_PlainJoin710(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = std::make_unique<DbCellsRangeReq>();
    bench_two_file_axes(req.get(), USER, f.rows_id, f.cols_id);
    std::string rl, cl;
    bench_cells_label_tables(f.db, &f.arena, req.get(), &rl, &cl, false);
    int64_t r0 = VIS_ROW - CELL_WINDOW_MARGIN, c0 = VIS_COL - CELL_WINDOW_MARGIN;
    std::string sql = bench_plain_window_sql(f.rows_id, f.cols_id, rl, cl, r0, r0 + KEEP, c0, c0 + KEEP);
    state.counters["cells"] = (double)bench_first_u64(f.db, "SELECT COUNT(*) FROM (" + sql + ")");
    for (auto _ : state) bench_run_sql(f.db, sql);
}

BENCHMARK(BM_CellWindow710)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainJoin710)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    db_queries_register_storage_callbacks();
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    double ours = reporter.median("BM_CellWindow710"), plain = reporter.median("BM_PlainJoin710");
    if (ours > 0 && plain > 0) {
        printf("710 x 710 cell window (request, job, install) / plain join: %.2f (target <= 2.5; median %.1f ms / %.1f ms)\n",
               ours / plain, ours, plain);
        bench_table_row("710 x 710 cell window / plain join", ours / plain, 2.5);
    }
    Fixture& f = fixture();
    bench_db_destroy(f.db, &f.arena, f.dir);
    return 0;
}
