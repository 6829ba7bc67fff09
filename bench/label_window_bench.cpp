// A scroll step on an axis of 1,000,000 labels: the open map's per-frame upkeep notices that
// the view left its window, builds and submits a labels job for the 300 slots around the view,
// and installs the window that comes back (labels at their slots, their state marks, the staged
// edits). The workers are not started, so the job runs and completes inside the step. Beside it
// in the same run: db_get_map_labels of the same 300-label page alone, and the plainest DuckDB
// SELECT of those 300 labels from a ranked table. Medians of the repetitions and their ratios
// are printed at the end.
// Labels are not shaped here (no GPU layer, so the text module measures nothing): the step's
// text cost is the measure cache's lookups. No label carries a state, so the install's state
// marks cost the look-up of the user's labelled keys (read again only when they change).
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "queries/db_query_cells.h"
#include "queries/db_query_labels.h"
#include "shell/g3.h"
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

#include <filesystem>
#include <fstream>
#include <string>

namespace {

enum { LABELS = 1000000, VIEW = 100, PAGE = 300, STEP = 1000 };

const char* const USER = "11111111-1111-4111-8111-111111111111";
const char* const WS = "22222222-2222-4222-8222-222222222222";
const char* const MAP = "33333333-3333-4333-8333-333333333333";

struct Fixture {
    Db* db = nullptr;
    std::string dir;
    std::string rows_id, cols_id;
    Arena arena = {};
    int64_t at = 0;  // first visible slot of the next step
    double clock_ms = 1000.0;
};

Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-label-window-bench-XXXXXX", &f.dir);
    std::ofstream(f.dir + "/ui_scale.txt") << "1\n";
    ui_scale_init(f.dir.c_str());
    const char* rows_cols[] = {"key", "label"};
    f.rows_id = bench_add_data_file(f.db, &f.arena, USER, "rows.csv", rows_cols, nullptr, 2,
                                    "SELECT i, 'k' || i, 'label ' || lpad(CAST(i AS VARCHAR), 7, '0') FROM range(0, " +
                                        std::to_string(LABELS) + ") t(i);");
    const char* col_cols[] = {"key", "col"};
    f.cols_id = bench_add_data_file(f.db, &f.arena, USER, "cols.csv", col_cols, nullptr, 2,
                                    "SELECT i, 'k' || i, 'c' || (i % 10) FROM range(0, 1000) t(i);");
    bench_open_two_file_map(f.db, USER, WS, MAP, f.rows_id, f.cols_id);
    if (labels_db_total(1) != LABELS) abort();
    return f;
}

// One scroll step of the row axis: the view jumps past its window, the upkeep asks for the 300
// slots around it and the window is installed.
void BM_ScrollStep(benchmark::State& state)
{
    Fixture& f = fixture();
    G3Context* ctx = g3_context();
    for (auto _ : state) {
        f.at = (f.at + STEP) % (LABELS - 2 * PAGE) + PAGE;
        labels_testing_set_clock(f.clock_ms += 1000.0);
        ensure_map_labels_loaded(1, ctx, WS, MAP, f.at, f.at + VIEW);
        if (!get_label_with_index(1, f.at)) abort();
    }
    state.SetItemsProcessed(state.iterations() * PAGE);
}

// The same page through the query alone.
void BM_LabelsQueryPage(benchmark::State& state)
{
    Fixture& f = fixture();
    DbLabelsReq req = {};
    bench_two_file_axes(&req, USER, f.rows_id, f.cols_id);
    req.show_non_matching[0] = req.show_non_matching[1] = 1;
    DbLabelsOut out;
    int64_t at = PAGE;
    for (auto _ : state) {
        at = (at + STEP) % (LABELS - 2 * PAGE) + PAGE;
        req.start = (int32_t)(at - VIEW);
        req.end = (int32_t)(at + 2 * VIEW);
        arena_reset(&f.arena);
        if (db_get_map_labels(f.db, &f.arena, &req, &out) != 0 || out.count != PAGE) abort();
    }
    state.SetItemsProcessed(state.iterations() * PAGE);
}

void BM_PlainSelect(benchmark::State& state)
{
    Fixture& f = fixture();
    bench_run_sql(f.db, "CREATE OR REPLACE TEMP TABLE plain_labels AS SELECT label, dense_rank() OVER (ORDER BY label) "
                        "- 1 AS idx FROM (SELECT DISTINCT label FROM " + bench_serve_table(f.rows_id) + ");");
    int64_t at = PAGE;
    for (auto _ : state) {
        at = (at + STEP) % (LABELS - 2 * PAGE) + PAGE;
        bench_run_sql(f.db, "SELECT label, hash(label), idx FROM plain_labels WHERE idx BETWEEN " +
                                std::to_string(at - VIEW) + " AND " + std::to_string(at + 2 * VIEW - 1) + ";");
    }
    state.SetItemsProcessed(state.iterations() * PAGE);
}

BENCHMARK(BM_ScrollStep)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LabelsQueryPage)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainSelect)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    const BenchRatio ratios[] = {
        {"scroll step / labels query of its page", "BM_ScrollStep", "BM_LabelsQueryPage", "<= 1.3"},
        {"scroll step / plain SELECT of the page", "BM_ScrollStep", "BM_PlainSelect", "reported"},
        {"labels query / plain SELECT of the page", "BM_LabelsQueryPage", "BM_PlainSelect", "reported"},
    };
    bench_print_ratios(reporter, ratios, (int)(sizeof ratios / sizeof ratios[0]), "us");
    Fixture& f = fixture();
    G3Context* ctx = g3_context();
    lazy_label_buffer_clear(label_buffer_of_axis(1));
    lazy_label_buffer_clear(label_buffer_of_axis(2));
    ctx->db = nullptr;
    bench_db_destroy(f.db, &f.arena, f.dir);
    benchmark::Shutdown();
    return 0;
}
