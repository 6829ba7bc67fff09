// The add-map panel over a registry of 127 data files of 64 columns each, both axes on their own
// file with an attribute picked, so that one frame lays out both source lists (128 buttons each),
// both column lists and both key lists (64 buttons each): 512 toggle buttons in wrapping rows in
// a scrolled region. Against it, a panel that draws 512 plain ui_kit_buttons in a fixed grid.
// Both frames go through the UI runtime and its backend in the same run, so the ratio is what
// the panel's lists, wrapping and rules add (target <= 2).
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/add_map_bench
#include "core/qel_crypto.h"
#include "panels/files.h"
#include "panels/ui_add_map_panel.h"
#include "panels/ui_map_create.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib_runtime.h"

#include "bench_gl.h"
#include "ui_replay.h"

#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <vector>

namespace {

const int FILES = ADD_MAP_FILES_OFFERED_MAX, COLUMNS = DATA_FILE_COLUMNS_MAX;
const int BUTTONS = 2 * (1 + FILES) + 4 * COLUMNS;
UiPanel* g_add_map = nullptr;
UiPanel* g_baseline = nullptr;
char g_labels[BUTTONS][16];

void baseline_frame(UiContext* ctx, UiPanel*, void*)
{
    const UiTheme* t = ui_theme(ctx);
    UiRect r = ui_get_content_rect(ctx);
    float h = 2.0f * t->pad + t->icon_px, w = 64.0f;
    int per_row = (int)((r.w + t->gap) / (w + t->gap));
    for (int i = 0; i < BUTTONS; i++) {
        float x = r.x + (float)(i % per_row) * (w + t->gap), y = r.y + (float)(i / per_row) * (h + t->gap);
        ui_push_id_int(ctx, (uint32_t)i);
        benchmark::DoNotOptimize(ui_kit_button(ctx, UiRect{x, y, w, h}, g_labels[i], true));
        ui_pop_id(ctx);
    }
}

void up(void)
{
    static bool done = false;
    if (done) return;
    bench_gl_up("add_map_bench", REPLAY_W, REPLAY_H);
    UiContext* ctx = ui_lib_runtime_context();
    for (int i = 0; i < BUTTONS; i++) snprintf(g_labels[i], sizeof g_labels[i], "item %03d", i);
    std::vector<std::string> ids;
    for (int f = 0; f < FILES; f++) {
        DataFile* file = add_new_file();
        qel_uuid_v4(file->id);
        char name[32];
        snprintf(name, sizeof name, "file %03d.csv", f);
        file->name = create_text_from_char_string(name);
        for (int c = 0; c < COLUMNS; c++) snprintf(file->columns[c].name, DATA_FILE_COLUMN_NAME_CAP, "column %02d", c);
        file->column_count = COLUMNS;
        ids.push_back(file->id);
    }
    ui_add_map_panel_init(ctx);
    add_map_pending_clear();
    ui_add_map_panel_show();
    set_add_map_name("Bench");
    set_add_map_row_source("file 000.csv", ids[0].c_str());
    set_add_map_row_source_attribute("column 00");
    set_add_map_col_source("file 001.csv", ids[1].c_str());
    set_add_map_col_source_attribute("column 01");
    g_add_map = ui_add_map_panel();
    g_baseline = bench_panel("baseline", UiRect{20, 20, 1200, 760}, baseline_frame);
    done = true;
}

// Only one of the two panels is shown in a frame.
void show_only(bool add_map)
{
    if (add_map) {
        ui_panel_hide(g_baseline);
        ui_panel_show(g_add_map);
    } else {
        ui_panel_hide(g_add_map);
        ui_panel_show(g_baseline);
    }
}

void BM_AddMapFrame(benchmark::State& state)
{
    up();
    show_only(true);
    for (auto _ : state) frame(ui_path);
    state.counters["buttons"] = BUTTONS;
}

void BM_PlainButtons(benchmark::State& state)
{
    up();
    show_only(false);
    for (auto _ : state) frame(ui_path);
    state.counters["buttons"] = BUTTONS;
}

BENCHMARK(BM_AddMapFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainButtons)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratio(void)
{
    up();
    const int N = 200;
    double a = 0.0, b = 0.0;
    bench_ui_interleaved_medians([] { show_only(true); }, [] { show_only(false); }, N, &a, &b);
    printf("add-map frame: %d files of %d columns, %d buttons laid out; %d frames each\n", FILES, COLUMNS, BUTTONS, N);
    printf("median add-map panel %.3f ms, plain buttons %.3f ms, ratio %.3f (target <= 2)\n", a, b, a / b);
    bench_table_row("add-map panel frame / plain buttons", a / b, 2);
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
