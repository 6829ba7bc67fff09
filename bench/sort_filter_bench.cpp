// Sorting and legend counts of an open two-file map: 1,000,000 rows of 100,000 labels (with a
// group column of 300 values) joined on a key to 10,000 rows of 1,000 column labels.
// Group sort: the sort panel's Group sort of the row axis applied through apply_current_sort
// (the axis reset, the heading-positions job, its 256 headings installed in the outline) beside
// db_get_group_value_heading_positions alone on the same request.
// Count refresh: state_counts_refresh with 16 states in the legend and 100,000 manual cell
// states (the request filled and copied, the job run, the count table installed) beside
// db_get_state_counts alone on the request the refresh fills.
// Both beside the plainest DuckDB statement over the same join: a COUNT(*) of the cells. The
// workers are not started, so each job runs and completes inside the call. Medians of the
// repetitions and their ratios are printed at the end. Every Group sort and heading query notes
// on stderr that the column has more than 256 values (run with 2>/dev/null for the table alone).
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/cell_state_model.h"
#include "axes/cells.h"
#include "core/arena.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "queries/db_query_cells.h"
#include "queries/db_query_labels.h"
#include "shell/g3.h"
#include "states/legend.h"
#include "states/sort_filter.h"
#include "states/states.h"
#include "states/ui_bookmarks.h"
#include "storage/db.h"
#include "storage/qel_db.h"
#include "toolkit/ui_scale.h"

#include "bench_data_files.h"
#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

namespace {

enum {
    ROWS = 1000000,
    LABELS = 100000,
    COL_ROWS = 10000,
    COL_LABELS = 1000,
    GROUPS = 300,
    STATES = 16,
    MANUAL = 100000,
};

const char* const USER = "11111111-1111-4111-8111-111111111111";
const char* const WS = "22222222-2222-4222-8222-222222222222";
const char* const MAP = "33333333-3333-4333-8333-333333333333";

struct Fixture {
    Db* db = nullptr;
    std::string dir;
    std::string rows_id, cols_id;
    Arena arena = {};
    DerivedTreeNode roots[STATES] = {};
};

std::string state_id(int s)
{
    char id[37];
    snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", s + 1);
    return id;
}

// 16 states in the legend: even ones test the row file's amount, odd ones the column label.
void add_states(Fixture& f)
{
    G3Context* ctx = g3_context();
    for (int s = 0; s < STATES; s++) {
        bool rows = s % 2 == 0;
        DerivedTreeNode* n = &f.roots[s];
        n->node_type = DERIVED_NODE_COND;
        n->attribute = create_text_from_char_string(rows ? "amount" : "col");
        n->op = create_text_from_char_string(rows ? ">=" : "=");
        n->value = create_text_from_char_string(rows ? std::to_string(900 - s * 50).c_str()
                                                     : ("c" + std::to_string(s * 37)).c_str());
        n->value_type = rows ? 1 : 0;
        uuid_set(n->asset_id, rows ? f.rows_id.c_str() : f.cols_id.c_str());
        State st = {};
        uuid_set(st.id, state_id(s).c_str());
        st.name = create_text_from_char_string(("s" + std::to_string(s)).c_str());
        st.list_index = s;
        st.tree = n;
        arrput(ctx->states, st);
        LegendEntry e = {};
        uuid_set(e.state_id, state_id(s).c_str());
        arrput(ctx->legend_entries, e);
    }
}

// One manual state on each of the 100,000 cells: label n sits in column c(n % 1,000).
void add_manual_states(Fixture& f)
{
    duckdb_result r;
    std::string sql = "SELECT hash('label ' || n), hash('c' || (n % " + std::to_string(COL_LABELS) +
                      ")) FROM range(0, " + std::to_string(MANUAL) + ") t(n) ORDER BY n;";
    if (duckdb_query(db_duckdb_conn(f.db), sql.c_str(), &r) == DuckDBError) abort();
    if (duckdb_row_count(&r) != MANUAL) abort();
    ManualStateStore* store = manual_state_store_own();
    for (idx_t n = 0; n < MANUAL; n++)
        if (!manual_state_add_to(store, duckdb_value_uint64(&r, 0, n), duckdb_value_uint64(&r, 1, n),
                                 state_id((int)(n % STATES)).c_str()))
            abort();
    duckdb_destroy_result(&r);
}

Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-sort-filter-bench-XXXXXX", &f.dir);
    std::ofstream(f.dir + "/ui_scale.txt") << "1\n";
    ui_scale_init(f.dir.c_str());
    bench_add_keyed_two_file_map(f.db, &f.arena, USER, ROWS, LABELS, COL_ROWS, COL_LABELS, GROUPS, &f.rows_id,
                                 &f.cols_id);
    bench_open_two_file_map(f.db, USER, WS, MAP, f.rows_id, f.cols_id);
    // The rest of what the program registers for a sort: heading edits, the map's dirty flag,
    // the cell window.
    maps_register_shell_hooks();
    headings_edit_register_hooks();
    cells_register_hooks();
    sort_filter_register_hooks();
    sort_filter_testing_set_clock(1000.0);  // no UI clock here; every apply clears the throttle
    if (labels_db_total(1) != LABELS) abort();
    add_states(f);
    add_manual_states(f);
    return f;
}

// The sort panel's Group sort of the row axis by the group column.
SortSpec group_sort(void)
{
    SortSpec s;
    memset(&s, 0, sizeof s);
    s.sort_type = MAP_SORT_TYPE_COLUMN_VALUE;
    s.label_sort_type = 1;
    s.attribute = create_text_from_char_string("grp");
    return s;
}

int64_t row_headings(void)
{
    int64_t n = 0;
    outline_headings(1, &n);
    return n;
}

// The count refresh is timed on its own: a sort here only orders and heads the axis.
void BM_GroupSortApplied(benchmark::State& state)
{
    fixture();
    g_states_hooks.state_counts_refresh = nullptr;
    *sort_edit_get() = group_sort();
    for (auto _ : state) {
        sort_throttle_clear();
        apply_current_sort();
        if (row_headings() != SORT_GENERATED_HEADINGS_MAX) abort();
    }
    state.SetItemsProcessed(state.iterations() * LABELS);
}

// The same bands through the query alone, on the request the job is given.
void BM_GroupHeadingPositions(benchmark::State& state)
{
    Fixture& f = fixture();
    DbHeadingPositionsReq req;
    memset(&req, 0, sizeof req);
    bench_two_file_axes(&req, USER, f.rows_id, f.cols_id);
    req.sort.sort_type = MAP_SORT_TYPE_COLUMN_VALUE;
    req.sort.attribute = "grp";
    req.axis = 0;
    req.show_non_matching[0] = req.show_non_matching[1] = 1;
    DbHeadingBandList out;
    for (auto _ : state) {
        arena_reset(&f.arena);
        if (db_get_group_value_heading_positions(f.db, &f.arena, &req, &out) != 0 || out.count < SORT_GENERATED_HEADINGS_MAX)
            abort();
    }
    state.SetItemsProcessed(state.iterations() * LABELS);
}

void BM_CountRefresh(benchmark::State& state)
{
    fixture();
    ui_bookmarks_register_hooks();
    G3Context* ctx = g3_context();
    for (auto _ : state) {
        state_counts_refresh();
        if (hmlen(ctx->legend_counts) == 0) abort();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_StateCountsQuery(benchmark::State& state)
{
    Fixture& f = fixture();
    G3Context* ctx = g3_context();
    Map* m = find_map(ctx, WS, MAP);
    MapAxisConfig cfg;
    map_axis_config_get(ctx, WS, MAP, &cfg);
    Arena req_arena = {};
    DbStateCountsReq req;
    state_counts_req_fill(ctx, &cfg, m, LEGEND_WHICH_LEGEND, &req_arena, &req);
    if (req.manual_state_count != MANUAL || req.legend_count != STATES) abort();
    DbStateCountsOut out;
    for (auto _ : state) {
        arena_reset(&f.arena);
        if (db_get_state_counts(f.db, &f.arena, &req, &out) != 0 || out.total != LABELS) abort();
    }
    arena_free(&req_arena);
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_PlainJoinCount(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string sql = bench_plain_join_count_sql(bench_serve_table(f.rows_id), bench_serve_table(f.cols_id));
    if (bench_first_u64(f.db, sql) != LABELS) abort();
    for (auto _ : state) bench_run_sql(f.db, sql);
    state.SetItemsProcessed(state.iterations() * ROWS);
}

BENCHMARK(BM_GroupSortApplied)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GroupHeadingPositions)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CountRefresh)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StateCountsQuery)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainJoinCount)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    const BenchRatio ratios[] = {
        {"group sort applied / its heading positions query", "BM_GroupSortApplied", "BM_GroupHeadingPositions",
         "<= 1.2"},
        {"count refresh / its state counts query", "BM_CountRefresh", "BM_StateCountsQuery", "<= 1.2"},
        {"group sort applied / plain join count", "BM_GroupSortApplied", "BM_PlainJoinCount", "reported"},
        {"count refresh / plain join count", "BM_CountRefresh", "BM_PlainJoinCount", "reported"},
    };
    bench_print_ratios(reporter, ratios, (int)(sizeof ratios / sizeof ratios[0]), "ms");
    Fixture& f = fixture();
    G3Context* ctx = g3_context();
    state_counts_drop();
    manual_state_store_clear(manual_state_store_own());
    for (int64_t i = 0; i < arrlen(ctx->states); i++) ctx->states[i].tree = nullptr;
    lazy_label_buffer_clear(label_buffer_of_axis(1));
    lazy_label_buffer_clear(label_buffer_of_axis(2));
    ctx->db = nullptr;
    bench_db_destroy(f.db, &f.arena, f.dir);
    benchmark::Shutdown();
    return 0;
}
