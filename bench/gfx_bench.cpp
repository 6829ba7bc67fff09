// Frame time of the drawing layer on this machine's GL (Mesa's software renderer under Xvfb):
// an empty frame as the baseline, then 262,144 cells and 65,536 nodes pushed and drawn per frame.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/gfx_bench
#include "platform/gpu/sglue.h"
#include "platform/window/sapp.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/gfx_nodes.h"

#include "bench_gl.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

const int W = 1280, H = 800;
const int CELL_SIDE = 512;  // 512 × 512 = 262,144 cells
const int NODE_SIDE = 256;  // 256 × 256 = 65,536 nodes

void up(void)
{
    static bool done = false;
    if (done) return;
    bench_gl_context("gfx_bench", W, H);
    gfx_init();
    done = true;
}

// One frame, waited for: reading a pixel back returns only when the GPU has drawn everything.
template <typename F>
void frame(F draw)
{
    gfx_new_frame();
    gfx_begin((float)W, (float)H);
    draw();
    gfx_end();
    uint8_t px[4];
    sglue_offscreen_read_pixel(0, 0, px);
    benchmark::DoNotOptimize(px);
}

void push_cells(void)
{
    const float cw = (float)W / CELL_SIDE, ch = 768.0f / CELL_SIDE;
    for (int r = 0; r < CELL_SIDE; r++) {
        for (int c = 0; c < CELL_SIDE; c++) {
            uint32_t colour = 0xFF000000u | (uint32_t)((r * 7 + c * 3) & 0xFF) << 8 | 0x80u;
            gfx_cells_push(c * cw, r * ch, cw, ch, colour, (r + c) % 97 == 0 ? 8 : 0);
        }
    }
}

void push_nodes(void)
{
    const float nw = (float)W / NODE_SIDE, nh = 768.0f / NODE_SIDE;
    for (int r = 0; r < NODE_SIDE; r++) {
        for (int c = 0; c < NODE_SIDE; c++) {
            int i = r * NODE_SIDE + c;
            gfx_nodes_push(c * nw, r * nh, nw, nh, 0xC0402010u, 1.5f, (i & 3) == 0 ? 1.0f : 0.0f, 0, (uint8_t)(i % 32));
        }
    }
}

void BM_EmptyFrame(benchmark::State& state)
{
    up();
    for (auto _ : state) frame([] {});
}

void BM_Cells262144Frame(benchmark::State& state)
{
    up();
    for (auto _ : state) frame(push_cells);
    state.SetItemsProcessed(state.iterations() * CELL_SIDE * CELL_SIDE);
}

void BM_Nodes65536Frame(benchmark::State& state)
{
    up();
    for (auto _ : state) frame(push_nodes);
    state.SetItemsProcessed(state.iterations() * NODE_SIDE * NODE_SIDE);
}

// The CPU side alone: snapping and storing 262,144 instances, nothing drawn.
void BM_Cells262144PushOnly(benchmark::State& state)
{
    up();
    for (auto _ : state) {
        gfx_cells_begin_frame();
        push_cells();
        benchmark::DoNotOptimize(gfx_cells_count());
    }
    state.SetItemsProcessed(state.iterations() * CELL_SIDE * CELL_SIDE);
}

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cells262144Frame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Nodes65536Frame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cells262144PushOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
