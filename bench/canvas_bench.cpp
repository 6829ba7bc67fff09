// The canvas chrome through the UI runtime against the same commands issued straight to the GPU
// layer: 4 x 64 navigation buttons, the map controller with 32 states-legend rows and a 100 x 100
// cell marquee. Then the 1280 x 800 frame of the 100 x 60 grid (6,000 cells, 300 strings) with
// that chrome over it, beside a bare pass of that frame's own draw commands (bench_bare_pass.h):
// target at most 2x.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/canvas_bench
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_canvas.h"
#include "platform/window/sapp.h"
#include "shell/input.h"
#include "states/states.h"
#include "toolkit/gfx_cells.h"
#include "bench_gl.h"
#include "grid_scene.h"
#include "ui_replay.h"

#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

const int LEGEND_ROWS = 32;

void marquee_frame(UiContext* ctx, UiPanel*, void*) { ui_map_draw_marquee(ctx); }

void up(void)
{
    static bool done = false;
    if (done) return;
    bench_gl_up("canvas_bench", REPLAY_W, REPLAY_H);
    input_init();
    UiContext* ui = ui_lib_runtime_context();
    // The map view of the grid frame, seen whole at scale 0.35.
    view(60, 100, 0.35f, 0.0f);
    ui_map_testing_set_window_size((float)REPLAY_W, (float)REPLAY_H);
    ui_map_update_view();
    ui_state = UI_STATE_MAP;
    ui_canvas_init(ui);
    ui_canvas_sync_panel();
    char name[64];
    for (uint8_t slot = 0; slot < CANVAS_NAV_SLOTS; slot++)
        for (int k = 0; k < CANVAS_NAV_BUTTONS_PER_SLOT; k++) {
            snprintf(name, sizeof name, "Connected map %d-%02d", slot, k);
            ui_canvas_add_nav_button("", name, slot);
        }
    // 32 states, each a row of the states legend.
    G3Context* g3 = g3_context();
    for (int k = 0; k < LEGEND_ROWS; k++) {
        State st = {};
        snprintf(st.id, sizeof st.id, "00000000-0000-4000-8000-%012d", k + 1);
        snprintf(name, sizeof name, "State %02d", k + 1);
        st.name = create_text_from_char_string(name);
        st.color = 0xff000000u | (uint32_t)(k * 0x070b13);
        arrput(g3->states, st);
        LegendEntry e = {};
        memcpy(e.state_id, st.id, sizeof e.state_id);
        arrput(g3->legend_entries, e);
    }
    // A 100 x 100 cell marquee, drawn by the map view's own outline.
    MapInputState* mi = input_map_state();
    mi->marquee_active = 1;
    mi->marquee_start_row = 0, mi->marquee_end_row = 99;
    mi->marquee_start_col = 0, mi->marquee_end_col = 99;
    bench_underlay_panel("marquee", REPLAY_W, REPLAY_H, marquee_frame, 0);
    done = true;
}

void grid_with_chrome(void)
{
    ui_map_push_cells(nullptr);
    draw_grid_strings();
    ui_path();
}

void BM_ChromeThroughUi(benchmark::State& st)
{
    up();
    for (auto _ : st) frame(ui_path);
}
BENCHMARK(BM_ChromeThroughUi)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChromeStraightToGpuLayer(benchmark::State& st)
{
    up();
    record();
    for (auto _ : st) frame(direct_path);
}
BENCHMARK(BM_ChromeStraightToGpuLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmptyFrame(benchmark::State& st)
{
    up();
    for (auto _ : st) frame([] {});
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GridFrameWithChrome(benchmark::State& st)
{
    up();
    for (auto _ : st) frame(grid_with_chrome);
    st.counters["cells"] = (double)gfx_cells_count();
}
BENCHMARK(BM_GridFrameWithChrome)->Unit(benchmark::kMillisecond)->UseRealTime();

// Interleaved frames of the paths, so that drift of a busy machine hits them alike.
double wall_ms(void (*draw)(void))
{
    auto t0 = std::chrono::steady_clock::now();
    frame(draw);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double bare_ms(void)
{
    auto t0 = std::chrono::steady_clock::now();
    bench_bare_pass_draw();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void print_ratios(void)
{
    up();
    record();
    bench_bare_pass_record_next();
    frame(grid_with_chrome);
    const int N = 200;
    std::vector<double> ui_ms, direct_ms, empty_ms, grid_ms, grid_bare_ms;
    for (int i = 0; i < N; i++) {
        ui_ms.push_back(wall_ms(ui_path));
        direct_ms.push_back(wall_ms(direct_path));
        empty_ms.push_back(wall_ms([] {}));
        grid_ms.push_back(wall_ms(grid_with_chrome));
        grid_bare_ms.push_back(bare_ms());
    }
    double u = median_ms(ui_ms), d = median_ms(direct_ms);
    printf("chrome: %zu recorded commands, %d frames each\n", g_calls.size(), N);
    printf("chrome         median ui %.3f ms, straight %.3f ms, ratio %.3f (target <= 1.3)\n", u, d, u / d);
    bench_table_row("canvas chrome / the same commands straight", u / d, 1.3);
    double g = median_ms(grid_ms), b = median_ms(grid_bare_ms);
    printf("grid + chrome  median %.3f ms, its bare pass %.3f ms (%zu draws), ratio %.3f (target <= 2); empty frame "
           "%.3f ms\n",
           g, b, bench_bare_pass_draws(), g / b, median_ms(empty_ms));
    bench_table_row("grid frame with chrome / its bare pass", g / b, 2);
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
