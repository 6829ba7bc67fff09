// The filter values panel. Frames: one whole frame (UI frame, GPU submission, a pixel read back)
// with the panel open on 4,096 values beside the same frame on 32: the grid lays out only the
// cells that can be seen, so the longer list may cost at most a pass over it (target 1.2x).
// Opening: a column of 1,000,000 rows with 4,096 distinct values opened from the filter panel
// (the values loader fills the panel's list) beside a plain DuckDB SELECT DISTINCT over the same
// serve table (target 3x). Run under xvfb-run without a display.
#include "core/arena.h"
#include "editors/ui_filter_values_panel.h"
#include "shell/g3.h"
#include "states/sort_filter.h"
#include "storage/db.h"
#include "storage/qel_db.h"

#include "bench_data_files.h"
#include "bench_gl.h"
#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

enum { W = 1280, H = 800, ROWS = 1000000, DISTINCT = 4096 };

const char* const USER = "11111111-1111-4111-8111-111111111111";

struct Fixture {
    Db* db = nullptr;
    std::string dir, file_id;
    Arena arena = {};
};

Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    bench_gl_up("filter_values_bench", W, H);
    ui_filter_values_panel_init(ui_lib_runtime_context());
    f.db = bench_db_create("/tmp/brindlecot-filter-values-bench-XXXXXX", &f.dir);
    G3Context* ctx = g3_context();
    ctx->db = f.db;
    uuid_set(ctx->local_user_id, USER);
    const char* cols[] = {"key", "v"};
    f.file_id = bench_add_data_file(f.db, &f.arena, USER, "values.csv", cols, nullptr, 2,
                                    "SELECT i + 1, 'k' || i, 'value ' || lpad(CAST(i % " + std::to_string(DISTINCT) +
                                        " AS VARCHAR), 4, '0') FROM range(0, " + std::to_string(ROWS) + ") t(i);");
    sort_filter_testing_set_clock(1000.0);
    return f;
}

void read_back(void)
{
    uint8_t px[4];
    sglue_offscreen_read_pixel(0, 0, px);
    benchmark::DoNotOptimize(px);
}

void frame(void)
{
    gfx_new_frame();
    gfx_begin((float)W, (float)H);
    ui_lib_runtime_begin_frame();
    ui_lib_runtime_end_frame();
    ui_lib_runtime_render();
    gfx_end();
    read_back();
}

// The panel open on a text column whose list holds n values, none loading.
void open_on(int n)
{
    Fixture& f = fixture();
    ui_filter_values_panel_show(f.file_id.c_str(), "v", 0, "", "");
    FvpList* l = fvp_list_edit();
    memset(l->selected, 0, sizeof l->selected);
    for (int i = 0; i < n; i++) snprintf(l->values[i], FVP_VALUE_CAP, "value %04d", i);
    l->count = n;
    l->loading = 0;
    frame();
}

void values_frames(benchmark::State& st, int n)
{
    open_on(n);
    for (auto _ : st) frame();
    st.counters["ui_cmds"] = (double)ui_lib_runtime_context()->draw_list.count;
}

void BM_ValuesFrame32(benchmark::State& st) { values_frames(st, 32); }
void BM_ValuesFrame4096(benchmark::State& st) { values_frames(st, DISTINCT); }

void BM_OpenValues(benchmark::State& st)
{
    Fixture& f = fixture();
    for (auto _ : st) {
        open_filter_attribute_for_axis("v", f.file_id.c_str(), "key", 0);
        if (fvp_list()->count != DISTINCT) abort();
    }
    st.SetItemsProcessed(st.iterations() * ROWS);
}

void BM_PlainDistinct(benchmark::State& st)
{
    Fixture& f = fixture();
    std::string sql = "SELECT COUNT(*) FROM (SELECT DISTINCT \"v\" FROM " + bench_serve_table(f.file_id) + ");";
    if (bench_first_u64(f.db, sql) != DISTINCT) abort();
    std::string distinct = "SELECT DISTINCT \"v\" FROM " + bench_serve_table(f.file_id) + ";";
    for (auto _ : st) bench_run_sql(f.db, distinct);
    st.SetItemsProcessed(st.iterations() * ROWS);
}

BENCHMARK(BM_ValuesFrame32)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ValuesFrame4096)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_OpenValues)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainDistinct)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    const BenchRatio ratios[] = {
        {"values frame of 4,096 / of 32", "BM_ValuesFrame4096", "BM_ValuesFrame32", "<= 1.2"},
        {"opening on 1,000,000 rows / plain SELECT DISTINCT", "BM_OpenValues", "BM_PlainDistinct", "<= 3"},
    };
    bench_print_ratios(reporter, ratios, (int)(sizeof ratios / sizeof ratios[0]), "ms");
    Fixture& f = fixture();
    ui_filter_values_panel_hide();
    g3_context()->db = nullptr;
    bench_db_destroy(f.db, &f.arena, f.dir);
    benchmark::Shutdown();
    return 0;
}
