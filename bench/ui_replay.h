// The frame helpers of the UI benchmarks that measure one 1280 x 800 window: a frame around a
// drawing function, the UI runtime's path through its backend, and the baseline that replays
// that path's recorded frame as direct GPU-layer calls (bench_ui_replay.h).
#pragma once
#include "toolkit/ui_lib_runtime.h"

#include "bench_ui_replay.h"

#include <vector>

namespace {

// The bench window, in pixels.
const int REPLAY_W = 1280, REPLAY_H = 800;

// Returns the milliseconds spent in draw(), the GPU's work waited for.
template <typename F>
double frame(F draw)
{
    return bench_ui_frame(REPLAY_W, REPLAY_H, draw);
}

void ui_path(void)
{
    ui_lib_runtime_begin_frame();
    ui_lib_runtime_end_frame();
    ui_lib_runtime_render();
}

// ---- The baseline: one frame's commands replayed straight into the GPU layer.
std::vector<BenchUiCall> g_calls;

void record(void)
{
    if (!g_calls.empty()) return;
    frame(ui_path);
    g_calls = bench_ui_record(ui_lib_runtime_context(), REPLAY_W, REPLAY_H);
}

void direct_path(void) { bench_ui_replay(g_calls, REPLAY_W, REPLAY_H); }

double median_ms(std::vector<double> v) { return bench_ui_median_ms(std::move(v)); }

// The median milliseconds of n frames of the UI path after show_a() and of n after show_b(),
// interleaved frame by frame so that both see the same machine.
template <typename A, typename B>
void bench_ui_interleaved_medians(A show_a, B show_b, int n, double* out_a, double* out_b)
{
    std::vector<double> a_ms, b_ms;
    for (int i = 0; i < n; i++) {
        show_a();
        a_ms.push_back(frame(ui_path));
        show_b();
        b_ms.push_back(frame(ui_path));
    }
    *out_a = median_ms(a_ms);
    *out_b = median_ms(b_ms);
}

}  // namespace
