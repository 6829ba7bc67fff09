// The cell panel's Data tab with 1,000 data items of 20 key/value pairs a side, one frame of the
// real panel (header, tabs, the items measured once and their visible rows drawn), against a
// panel that draws the same visible pairs with ui_text_wrapped_colored alone. Both frames go
// through the UI runtime and its backend, so the ratio is the Data tab's own cost.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/cell_panel_bench
#include "editors/ui_cell_panel.h"
#include "editors/ui_cell_panel_testing.h"
#include "editors/ui_context_panel.h"
#include "toolkit/ui_lib_runtime.h"

#include "bench_gl.h"
#include "ui_replay.h"

#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

const int ITEMS = 1000, PAIRS = 20;
UiPanel* g_baseline = nullptr;
char g_keys[PAIRS][16], g_vals[PAIRS][48];

// The same pairs the Data tab shows in view: two columns of key and wrapped value.
void baseline_frame(UiContext* ctx, UiPanel*, void*)
{
    const UiTheme* t = ui_theme(ctx);
    UiRect r = ui_get_content_rect(ctx);
    float row = 2.0f * t->pad + ceilf(t->font_md * 1.25f);
    float half = (r.w - t->gap) * 0.5f;
    float y = r.y + 2.0f * row;
    for (int i = 0; y < r.y + r.h; i++) {
        int k = i % PAIRS;
        for (int side = 0; side < 2; side++) {
            float x = r.x + (float)side * (half + t->gap);
            ui_set_cursor_pos(ctx, UiVec2{x, y});
            ui_text_colored(ctx, g_keys[k], t->text_muted);
            ui_set_cursor_pos(ctx, UiVec2{x + 80.0f, y});
            ui_text_wrapped_colored(ctx, g_vals[k], half - 80.0f, t->text_normal);
        }
        y += row + t->gap;
    }
}

void fill_items(void)
{
    ui_cell_panel_data_clear(0);
    for (int i = 0; i < ITEMS; i++) {
        ui_cell_panel_data_item_begin("");
        for (int side = 0; side < 2; side++)
            for (int k = 0; k < PAIRS; k++) ui_cell_panel_data_item_kv(side, g_keys[k], g_vals[k]);
    }
    ui_cell_panel_data_loaded();
    CellPanelState* s = ui_cell_panel_testing_state();
    s->tab = CP_TAB_DATA;
    s->lit_only = 0;
}

void up(void)
{
    static bool done = false;
    if (done) return;
    bench_gl_up("cell_panel_bench", REPLAY_W, REPLAY_H);
    UiContext* ctx = ui_lib_runtime_context();
    for (int k = 0; k < PAIRS; k++) {
        snprintf(g_keys[k], sizeof g_keys[k], "key%02d", k);
        snprintf(g_vals[k], sizeof g_vals[k], "value %02d of the row", k);
    }
    ui_cell_panel_init(ctx);
    ui_cell_panel_show("Bench row  |  Bench column", "1", "2");
    fill_items();
    g_baseline = bench_panel("baseline", UiRect{20, 20, 900, 700}, baseline_frame);
    done = true;
}

// Only one of the two panels is shown in a frame.
void show_only(bool cell)
{
    const CellPanelState* s = ui_cell_panel_state();
    if (cell) {
        ui_panel_hide(g_baseline);
        ui_panel_show(s->panel);
    } else {
        ui_panel_hide(s->panel);
        ui_panel_show(g_baseline);
    }
}

void BM_CellPanelDataTab(benchmark::State& state)
{
    up();
    show_only(true);
    for (auto _ : state) frame(ui_path);
}

void BM_WrappedTextAlone(benchmark::State& state)
{
    up();
    show_only(false);
    for (auto _ : state) frame(ui_path);
}

BENCHMARK(BM_CellPanelDataTab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WrappedTextAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratio(void)
{
    up();
    const int N = 200;
    std::vector<double> cell_ms, base_ms;
    for (int i = 0; i < N; i++) {
        show_only(true);
        auto t0 = std::chrono::steady_clock::now();
        frame(ui_path);
        auto t1 = std::chrono::steady_clock::now();
        show_only(false);
        frame(ui_path);
        auto t2 = std::chrono::steady_clock::now();
        cell_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        base_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    double c = bench_ui_median_ms(cell_ms), b = bench_ui_median_ms(base_ms);
    printf("data tab frame: %d items x %d pairs a side, %d frames each\n", ITEMS, PAIRS, N);
    printf("median cell panel %.3f ms, wrapped text alone %.3f ms, ratio %.3f (target <= 1.5)\n", c, b, c / b);
    bench_table_row("cell panel frame / wrapped text alone", c / b, 1.5);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratio();
    return 0;
}
