// The map view's per-frame work on this machine's GL (Mesa's software renderer under Xvfb):
// pushing a full 512 x 512 viewport texture beside the same instances sent straight to the cell
// renderer, the grid hit test on 10^6 x 10^6 slots beside two plain std::upper_bound searches,
// and a drawn 1280 x 800 frame of a 100 x 60 grid with its 300 strings beside the empty frame.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/mapview_bench
#include "mapview/ui_map.h"
#include "platform/gpu/sglue.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_scale.h"

#include "grid_scene.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const int W = 1280, H = 800;

void up(void)
{
    static bool done = false;
    if (done) return;
    // The program's text at UI scale 1, as the window draws it.
    char dir[] = "/tmp/brindlecot-bench-XXXXXX";
    if (!mkdtemp(dir)) abort();
    std::string file = std::string(dir) + "/ui_scale.txt";
    FILE* f = fopen(file.c_str(), "w");
    if (!f) abort();
    fputs("1\n", f);
    fclose(f);
    ui_scale_init(dir);
    unlink(file.c_str());
    rmdir(dir);
    if (!sapp_gl_context_create(W, H) || !sglue_offscreen_create(W, H)) {
        fprintf(stderr, "mapview_bench: no GL 3.3 context (run under xvfb-run)\n");
        exit(1);
    }
    gfx_set_text_hooks(gfx_text_hooks());
    gfx_init();
    done = true;
}

void BM_Push512(benchmark::State& st)
{
    up();
    view(512, 512, 0.25f, 512.0f * 35.0f * 0.25f);
    for (auto _ : st) {
        gfx_cells_begin_frame();
        ui_map_push_cells(nullptr);
        benchmark::DoNotOptimize(gfx_cells_count());
    }
    st.counters["cells"] = (double)gfx_cells_count();
}
BENCHMARK(BM_Push512);

void BM_PushStraight(benchmark::State& st)
{
    up();
    view(512, 512, 0.25f, 512.0f * 35.0f * 0.25f);
    gfx_cells_begin_frame();
    ui_map_push_cells(nullptr);
    std::vector<GfxCellInstance> same(gfx_cells_instances(), gfx_cells_instances() + gfx_cells_count());
    for (auto _ : st) {
        gfx_cells_begin_frame();
        for (const GfxCellInstance& c : same) gfx_cells_push(c.x, c.y, c.w, c.h, c.colour, (uint8_t)c.flags);
        benchmark::DoNotOptimize(gfx_cells_count());
    }
}
BENCHMARK(BM_PushStraight);

void BM_HitTest(benchmark::State& st)
{
    view(1000000, 1000000, 1.0f, 800.0f);
    MapView* v = ui_map_view();
    uint32_t x = 12345;
    for (auto _ : st) {
        x = x * 1664525u + 1013904223u;
        v->mouse_world_x = (float)(x % 35000000u);
        v->mouse_world_y = (float)((x >> 7) % 35000000u);
        MapAxisState s = ui_map__axis_state();
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_HitTest);

void BM_TwoUpperBounds(benchmark::State& st)
{
    static std::vector<float> edges;
    if (edges.empty()) {
        edges.resize(1000000);
        for (size_t i = 0; i < edges.size(); i++) edges[i] = (float)i * 35.0f - 16.5f;
    }
    uint32_t x = 12345;
    for (auto _ : st) {
        x = x * 1664525u + 1013904223u;
        float px = (float)(x % 35000000u), py = (float)((x >> 7) % 35000000u);
        auto a = std::upper_bound(edges.begin(), edges.end(), px);
        auto b = std::upper_bound(edges.begin(), edges.end(), py);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_TwoUpperBounds);

enum { DRAW_CELLS = 1, DRAW_STRINGS = 2 };

void frame(int parts)
{
    gfx_new_frame();
    gfx_begin((float)W, (float)H);
    if (parts & DRAW_CELLS) ui_map_push_cells(nullptr);
    if (parts & DRAW_STRINGS) draw_grid_strings();
    gfx_end();
    uint8_t px[4];
    sglue_offscreen_read_pixel(0, 0, px);
    benchmark::DoNotOptimize(px);
}

void BM_EmptyFrame(benchmark::State& st)
{
    up();
    for (auto _ : st) frame(0);
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond);

// A 100 x 60 grid drawn: its 6,000 cells and 300 strings (labels and cell texts); the two
// parts alone show which one the frame's time goes to.
void grid_frames(benchmark::State& st, int parts)
{
    up();
    view(60, 100, 0.35f, 0.0f);
    ui_map_testing_set_window_size((float)W, (float)H);
    ui_map_update_view();
    for (auto _ : st) frame(parts);
    const GridStrings& g = grid_strings();
    st.counters["cells"] = (parts & DRAW_CELLS) ? (double)gfx_cells_count() : 0.0;
    st.counters["strings"] = (parts & DRAW_STRINGS) ? (double)(g.rows.size() + g.cols.size() + g.cells.size()) : 0.0;
}

void BM_GridFrame(benchmark::State& st) { grid_frames(st, DRAW_CELLS | DRAW_STRINGS); }
BENCHMARK(BM_GridFrame)->Unit(benchmark::kMillisecond);
void BM_GridCellsOnly(benchmark::State& st) { grid_frames(st, DRAW_CELLS); }
BENCHMARK(BM_GridCellsOnly)->Unit(benchmark::kMillisecond);
void BM_GridStringsOnly(benchmark::State& st) { grid_frames(st, DRAW_STRINGS); }
BENCHMARK(BM_GridStringsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
