// The node graph's frame on this machine's GL (Mesa's software renderer under Xvfb): 8,192 cards
// and 16,384 wires at zoom 0.3 while 300 cards are dragged (their wires go stale every frame and
// are rerouted within the frame's budget), beside the same frame's commands replayed straight
// into the GPU layer and beside a bare pass of the frame's own draw commands (bench_bare_pass.h,
// target at most 2x). The ratios of the medians are printed at the end, with whether the UI's
// command list or arena ran full.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/node_graph_bench
#include "mapview/ui_node_graph.h"
#include "mapview/ui_node_graph_testing.h"
#include "maps/ui_workspace_hooks.h"
#include "toolkit/ui_lib_runtime.h"

#include "bench_gl.h"
#include "bench_ui_replay.h"

#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>

namespace {

const int W = 1280, H = 800;
const int COLS = 128, ROWS = 64;  // 8,192 cards
const int DRAGGED = 300;

void id_of(int i, char out[37]) { snprintf(out, 37, "%08x-0000-4000-8000-000000000000", i); }

void up(void)
{
    static bool done = false;
    if (done) return;
    bench_gl_up("node_graph_bench", W, H);
    ui_node_graph_init(ui_lib_runtime_context());
    ui_node_graph_testing_set_window_size((float)W, (float)H);
    node_graph_visible = 1;
    ui_node_graph_sync_panel();
    char a[37], b[37];
    for (int i = 0; i < COLS * ROWS; i++) {
        id_of(i, a);
        ng_add_node(a, "Map of a workspace");
        ng_set_node_pos(a, (float)(i % COLS) * 384.0f, (float)(i / COLS) * 192.0f);
    }
    // Each card to its right and lower neighbours, then longer links up to the wire cap.
    for (int i = 0; i < COLS * ROWS; i++) {
        id_of(i, a);
        if (i % COLS + 1 < COLS) {
            id_of(i + 1, b);
            ng_connect(a, b, 1, 0);
        }
        if (i + COLS < COLS * ROWS) {
            id_of(i + COLS, b);
            ng_connect(a, b, 3, 2);
        }
    }
    for (int i = 0; ng_wire_count() < NG_MAX_WIRES; i++) {
        id_of(i % (COLS * ROWS), a);
        id_of((i * 7 + 3) % (COLS * ROWS), b);
        ng_connect(a, b, 1, 2);
    }
    // Zoom 0.3 over the middle of the graph.
    ng_set_transform(-(float)(COLS / 2) * 384.0f * 0.3f, -(float)(ROWS / 2) * 192.0f * 0.3f, 0.3f);
    done = true;
}

// The 300 cards around the window's middle move by one grid step, back and forth.
void drag_step(void)
{
    static int phase = 0;
    phase ^= 1;
    char id[37];
    // 15 rows of 20 cards.
    for (int k = 0; k < DRAGGED; k++) {
        int i = (ROWS / 2 - 7 + k / 20) * COLS + COLS / 2 - 10 + k % 20;
        id_of(i, id);
        const NgNode* n = ng_node(i);
        ng_set_node_pos(id, n->x + (phase ? 32.0f : -32.0f), n->y);
    }
}

template <typename F>
double frame(F draw)
{
    return bench_ui_frame(W, H, draw);
}

void graph_path(void)
{
    drag_step();
    ui_lib_runtime_begin_frame();
    ui_lib_runtime_end_frame();
    ui_lib_runtime_render();
}

std::vector<BenchUiCall> g_calls;

void record(void)
{
    if (!g_calls.empty()) return;
    frame(graph_path);
    g_calls = bench_ui_record(ui_lib_runtime_context(), W, H);
}

void direct_path(void) { bench_ui_replay(g_calls, W, H); }

void BM_GraphFrameWhileDragging(benchmark::State& state)
{
    up();
    for (auto _ : state) frame(graph_path);
    state.counters["routed"] = ng_testing_routed_this_frame();
    state.counters["segments"] = ng_testing_segment_count();
}

void BM_SameCommandsStraightToGpuLayer(benchmark::State& state)
{
    up();
    record();
    for (auto _ : state) frame(direct_path);
}

BENCHMARK(BM_GraphFrameWhileDragging)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SameCommandsStraightToGpuLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratio(void)
{
    up();
    record();
    bench_bare_pass_record_next();
    frame(graph_path);
    const int N = 100;
    std::vector<double> graph_ms, direct_ms, bare_ms;
    bool overflow = false;
    for (int i = 0; i < N; i++) {
        auto t0 = std::chrono::steady_clock::now();
        frame(graph_path);
        overflow = overflow || ui_lib_runtime_context()->overflow_now != 0;
        auto t1 = std::chrono::steady_clock::now();
        frame(direct_path);
        auto t2 = std::chrono::steady_clock::now();
        bench_bare_pass_draw();
        auto t3 = std::chrono::steady_clock::now();
        graph_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        direct_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        bare_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    double g = bench_ui_median_ms(graph_ms), d = bench_ui_median_ms(direct_ms), b = bench_ui_median_ms(bare_ms);
    printf("node graph: %d cards, %d wires, zoom 0.3, %d dragged; %zu commands a frame, %d frames each\n",
           ng_node_count(), ng_wire_count(), DRAGGED, g_calls.size(), N);
    printf("whole frame   median graph %.3f ms, direct %.3f ms, ratio %.3f (target <= 2)\n", g, d, g / d);
    bench_table_row("node graph frame / the same commands direct", g / d, 2);
    printf("bare pass     median %.3f ms (%zu draws), graph / bare %.3f (target <= 2)\n", b, bench_bare_pass_draws(),
           g / b);
    bench_table_row("node graph frame / its bare pass", g / b, 2);
    printf("command list or arena full: %s\n", overflow ? "yes" : "no");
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
