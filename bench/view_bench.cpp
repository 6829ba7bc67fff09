// What a host spends on a participant's view: reading a full-cap view message (the largest one
// that fits, every list at its cap with its longest texts), applying it to the participant's
// record and resolving the view a query goes through, beside one 100 x 60 cells window of the
// two-file map (1,000,000 rows / 100,000 labels) in the same run. The repetitions run in random
// order, and their medians and the ratio of those are printed at the end.
#include "states/wire_label_rows.h"
#include "core/arena.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"
#include "shell/g3.h"
#include "states/view.h"
#include "storage/db.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"

#include "bench_medians.h"

#include "bench_data_files.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

// Times two benchmarks in one process and compares their medians. The view benchmark encodes one
// message into static storage, then decodes, applies and resolves it on each pass as connection 1.
// The cells benchmark reads a fixed window from a database that is built on first use and then
// shared by later repetitions. Main registers the storage callbacks before any run, and afterwards
// removes the connection's view before it destroys the database.
enum { WIN_ROW = 50000, WIN_ROWS = 100, WIN_COLS = 60 };
const char* const USER = "11111111-1111-4111-8111-111111111111";
const char* const MAP_ID = "22222222-2222-4222-8222-222222222222";

struct Fixture {
    Db* db = nullptr;
    std::string dir;
    // Held as strings, outside the arena, so the ids outlive the arena reset on each cells pass.
    std::string rows_id, cols_id;
    Arena arena = {};
};

// The db pointer doubles as the built flag: the first call creates the database and both files,
// and later calls return the same object. That first call sits ahead of the timed loop, so the
// build is not measured.
Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-view-bench-XXXXXX", &f.dir);
    bench_add_two_file_map(f.db, &f.arena, USER, &f.rows_id, &f.cols_id);
    return f;
}

// Static: a view record is far too large for the stack.
MapViewRecord s_full, s_decoded;
uint8_t s_message[MAP_VIEW_MSG_CAP];
uint32_t s_message_len;
Map s_map;

// Makes the longest text a buffer can hold: a cap of 8 gives 7 characters and a terminator. The
// cap must be at least 1, because 0 would wrap the unsigned subtraction.
void fill(char* dst, size_t cap, char c)
{
    memset(dst, c, cap - 1);
    dst[cap - 1] = 0;
}

void build_full_message()
{
    memset(&s_full, 0, sizeof s_full);
    snprintf(s_full.map_id, sizeof s_full.map_id, "%s", MAP_ID);
    for (MapSnapshotSort* s : {&s_full.rows_sort, &s_full.cols_sort}) {
        fill(s->attribute, sizeof s->attribute, 'a');
        for (int i = 0; i < MAPS_SNAPSHOT_STATE_IDS_MAX; i++) snprintf(s->state_ids[i], 64, "%s", USER);
        s->state_id_count = MAPS_SNAPSHOT_STATE_IDS_MAX;
    }
    for (int i = 0; i < MAP_VIEW_STATE_IDS_MAX; i++) snprintf(s_full.state_filter_ids[i], 64, "%s", USER);
    s_full.state_filter_count = MAP_VIEW_STATE_IDS_MAX;
    for (int i = 0; i < MAP_VIEW_VALUE_FILTERS_MAX; i++) {
        fill(s_full.value_filters[i].name, MAPS_SNAPSHOT_TEXT_CAP, 'n');
        fill(s_full.value_filters[i].value, MAPS_SNAPSHOT_TEXT_CAP, 'v');
    }
    s_full.value_filter_count = MAP_VIEW_VALUE_FILTERS_MAX;
    for (int i = 0; i < MAP_VIEW_RANGE_FILTERS_MAX; i++) fill(s_full.range_filters[i].name, MAPS_SNAPSHOT_TEXT_CAP, 'r');
    s_full.range_filter_count = MAP_VIEW_RANGE_FILTERS_MAX;
    for (int i = 0; i < MAP_VIEW_DISPLAY_COLUMNS_MAX; i++)
        fill(s_full.display_columns[i].column_name, MAPS_SNAPSHOT_TEXT_CAP, 'd');
    s_full.display_column_count = MAP_VIEW_DISPLAY_COLUMNS_MAX;
    for (int i = 0; i < MAP_VIEW_DELETES_MAX; i++) {
        fill(s_full.row_delete_values[i], MAPS_SNAPSHOT_TEXT_CAP, 'x');
        fill(s_full.col_delete_values[i], MAPS_SNAPSHOT_TEXT_CAP, 'y');
    }
    s_full.row_delete_count = s_full.col_delete_count = MAP_VIEW_DELETES_MAX;
    // The written length is kept because the loop reads that many bytes, not the whole buffer;
    // zero means the message was not written.
    s_message_len = net_write_map_view_message(&s_full, 1, s_message, sizeof s_message, nullptr);
    if (!s_message_len) abort();
    // The same id as in the message, so the map being resolved is the one the view was sent for.
    uuid_set(s_map.id, MAP_ID);
    g3_context()->view_prefs_loaded = 1;
}

void BM_ViewDecodeApplyResolve(benchmark::State& state)
{
    build_full_message();
    uint32_t seq = 0;
    for (auto _ : state) {
        NetRb rb;
        // Reading starts after the first byte, so the length drops by one to keep the same end.
        net_rb_init(&rb, s_message + 1, s_message_len - 1);
        if (!net_rb_map_view_message(&rb, &s_decoded)) abort();
        // The bytes never change, so each decode yields the same sequence; it is overwritten with
        // 1, 2, 3 and so on.
        s_decoded.sequence = ++seq;
        net_host_apply_client_view(1, &s_decoded);
        HostViewState v;
        host_view_state_for(&v, g3_context(), &s_map, 1);
        // Uses the result so the compiler cannot discard it as unused.
        benchmark::DoNotOptimize(v.value_filter_count);
    }
    state.counters["bytes"] = (double)s_message_len;
}

void BM_CellsWindow(benchmark::State& state)
{
    Fixture& f = fixture();
    auto r = std::make_unique<DbCellsRangeReq>();
    bench_two_file_axes(r.get(), USER, f.rows_id, f.cols_id);
    r->row_start = WIN_ROW;
    // The row end is the start plus the count: 50000 + 100 gives 50100.
    r->row_end = WIN_ROW + WIN_ROWS;
    r->col_start = 0;
    r->col_end = WIN_COLS;
    r->display_columns[0] = {"amount", DB_DISPLAY_NUMBER, 0};
    r->display_column_count = 1;
    for (auto _ : state) {
        // Reuses the arena between passes instead of letting results pile up; the reset is part of
        // the measured time.
        arena_reset(&f.arena);
        DbCellsRangeOut out;
        if (db_get_map_cells_range(f.db, &f.arena, r.get(), &out) != 0) abort();
    }
}

BENCHMARK(BM_ViewDecodeApplyResolve)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CellsWindow)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    db_queries_register_storage_callbacks();
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    double view = reporter.median("BM_ViewDecodeApplyResolve"), cells = reporter.median("BM_CellsWindow");
    // Both medians must be positive, which also keeps the division valid. For example, 0.2 ms over
    // 10 ms prints 0.0200, within the target.
    if (view > 0 && cells > 0) {
        printf("full-cap view message read, applied and resolved / one 100 x 60 cells window: %.4f (target <= 0.05; "
               "median %.3f ms / %.1f ms)\n",
               view / cells, view, cells);
        bench_table_row("full-cap view message / one cells window", view / cells, 0.05);
    }
    host_client_views_remove_conn(1);
    // Builds the database here if no cells run has done so.
    Fixture& f = fixture();
    bench_db_destroy(f.db, &f.arena, f.dir);
    benchmark::Shutdown();
    return 0;
}
