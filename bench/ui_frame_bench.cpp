// Frame time of the UI through its real backend against the same drawing issued straight to
// the GPU layer. The panel holds 200 widgets (100 buttons and 100 labels, 10 characters each:
// 2,000 characters of text). The baseline replays the draw calls of that very frame, recorded
// once, as direct GPU-layer calls: what remains between the two is the UI library's frame
// (layout, ids, widget logic, the command list) and the backend's translation.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/ui_frame_bench
#include "toolkit/ui_lib_runtime.h"

#include "bench_gl.h"
#include "ui_replay.h"

#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

const int W = REPLAY_W, H = REPLAY_H;
const int ROWS = 100;  // a button and a label each
const int PER_LINE = 5;  // five pairs a line, so that all 200 widgets are in view

char g_labels[ROWS][2][16];

void panel_frame(UiContext* ctx, UiPanel*, void*)
{
    const UiTheme* t = ui_theme(ctx);
    for (int line = 0; line < ROWS / PER_LINE; line++) {
        ui_row_begin(ctx, -1.0f);
        for (int k = 0; k < PER_LINE; k++) {
            int r = line * PER_LINE + k;
            ui_button_sized_font(ctx, g_labels[r][0], UiVec2{110, 24}, t->font_md);
            ui_text_colored(ctx, g_labels[r][1], t->text_normal);
        }
        ui_row_end(ctx);
    }
}

void up(void)
{
    static bool done = false;
    if (done) return;
    bench_gl_up("ui_frame_bench", W, H);
    for (int r = 0; r < ROWS; r++) {
        snprintf(g_labels[r][0], sizeof g_labels[r][0], "Button %03d", r);
        snprintf(g_labels[r][1], sizeof g_labels[r][1], "Label  %03d", r);
    }
    ui_panel_show(bench_panel("bench", UiRect{20, 20, (float)W - 40, (float)H - 40}, panel_frame));
    done = true;
}

void BM_UiFrameThroughBackend(benchmark::State& state)
{
    up();
    for (auto _ : state) frame(ui_path);
}

void BM_SameCallsStraightToGpuLayer(benchmark::State& state)
{
    up();
    record();
    for (auto _ : state) frame(direct_path);
}

BENCHMARK(BM_UiFrameThroughBackend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SameCallsStraightToGpuLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Interleaved frames of both paths, so that drift of a busy machine hits both alike.
void print_ratio(void)
{
    up();
    record();
    const int N = 300;
    std::vector<double> ui_ms, direct_ms, ui_cpu, direct_cpu;
    for (int i = 0; i < N; i++) {
        auto t0 = std::chrono::steady_clock::now();
        ui_cpu.push_back(frame(ui_path));
        auto t1 = std::chrono::steady_clock::now();
        direct_cpu.push_back(frame(direct_path));
        auto t2 = std::chrono::steady_clock::now();
        ui_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        direct_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    double u = bench_ui_median_ms(ui_ms), d = bench_ui_median_ms(direct_ms);
    double uc = bench_ui_median_ms(ui_cpu), dc = bench_ui_median_ms(direct_cpu);
    UiContext* ctx = ui_lib_runtime_context();
    printf("ui frame: %u commands, %d frames each\n", ctx->draw_list.count, N);
    printf("whole frame   median ui %.3f ms, direct %.3f ms, ratio %.3f (target <= 1.3)\n", u, d, u / d);
    bench_table_row("ui frame / the same commands direct", u / d, 1.3);
    printf("issuing only  median ui %.3f ms, direct %.3f ms, ratio %.3f\n", uc, dc, uc / dc);
    bench_table_row_reported("ui frame issuing only / direct (CPU)", uc / dc);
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
