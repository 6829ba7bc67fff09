// Text: shaping and drawing 2,000 distinct strings per frame, and measuring with and without
// the shape cache. Each group runs beside its plainest baseline: an empty frame for the frame
// benchmarks, HarfBuzz shaping the same text directly for the measures. Needs a display (or
// Xvfb) for the GL context.
#include "toolkit/gfx.h"
#include "toolkit/gfx_text.h"

#include "bench_gl.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <hb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

static const int BENCH_W = 1280, BENCH_H = 800;

static void bench_up(void) { bench_gl_text_up("text_bench", BENCH_W, BENCH_H); }

static void bench_frame(const std::vector<std::string>& strings)
{
    gfx_new_frame();
    gfx_begin((float)BENCH_W, (float)BENCH_H);
    for (size_t i = 0; i < strings.size(); i++) {
        float x = (float)(i % 8) * 160.0f, y = 12.0f + (float)(i / 8 % 64) * 12.0f;
        gfx_draw_text(strings[i].data(), (int)strings[i].size(), x, y, 11.0f, 0, 0xFF202020u, false, false, false,
                      0.0f, false);
    }
    gfx_end();
    glFinish();
}

static std::string label(uint64_t frame, int i)
{
    char buf[64];
    // About thirteen glyphs: 2,000 of them stay below the frame's 32,768 glyph quads.
    snprintf(buf, sizeof buf, "R%d c%llu %d.%d", i, (unsigned long long)(frame % 1000), i * 37 % 100, i % 10);
    return buf;
}

static void BM_FrameEmpty(benchmark::State& state)
{
    bench_up();
    std::vector<std::string> none;
    for (auto _ : state) bench_frame(none);
}
BENCHMARK(BM_FrameEmpty)->Unit(benchmark::kMillisecond);

// Arg 0: the same 2,000 strings every frame (the 1,024-entry shape cache holds part of
// them); arg 1: 2,000 strings never seen before in every frame.
static void BM_Frame2000Strings(benchmark::State& state)
{
    bench_up();
    bool fresh = state.range(0) != 0;
    uint64_t frame = 0;
    std::vector<std::string> strings(2000);
    for (int i = 0; i < 2000; i++) strings[i] = label(0, i);
    for (auto _ : state) {
        if (fresh) {
            frame++;
            for (int i = 0; i < 2000; i++) strings[i] = label(frame, i);
        }
        bench_frame(strings);
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_Frame2000Strings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The CPU side alone: shaping and filing the quads of 2,000 fresh strings, no GPU work.
static void BM_File2000FreshStrings(benchmark::State& state)
{
    bench_up();
    GfxText* t = gfx_text_get();
    uint64_t frame = 0;
    std::vector<std::string> strings(2000);
    for (auto _ : state) {
        state.PauseTiming();
        frame++;
        for (int i = 0; i < 2000; i++) strings[i] = label(frame, i);
        state.ResumeTiming();
        for (size_t i = 0; i < strings.size(); i++) {
            gfx_text_draw(t, strings[i].data(), (int32_t)strings[i].size(), (float)(i % 8) * 160.0f,
                          12.0f + (float)(i / 8 % 64) * 12.0f, 11.0f, 0, 0xFF202020u, false, 0, 0.0f, 0);
        }
        benchmark::DoNotOptimize(t->hbgpu.quad_count);
        gfx_text_hbgpu_frame_reset(&t->hbgpu);
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_File2000FreshStrings)->Unit(benchmark::kMillisecond);

static void BM_MeasureCached(benchmark::State& state)
{
    bench_up();
    GfxText* t = gfx_text_get();
    const char* s = "Quarterly revenue (EUR)";
    for (auto _ : state) benchmark::DoNotOptimize(gfx_text_measure(t, s, -1, 11.0f, 0, 0.0f));
}
BENCHMARK(BM_MeasureCached);

static void BM_MeasureUncached(benchmark::State& state)
{
    bench_up();
    GfxText* t = gfx_text_get();
    uint64_t n = 0;
    char buf[64];
    for (auto _ : state) {
        int len = snprintf(buf, sizeof buf, "Quarterly revenue %llu", (unsigned long long)n++);
        benchmark::DoNotOptimize(gfx_text_measure(t, buf, len, 11.0f, 0, 0.0f));
    }
}
BENCHMARK(BM_MeasureUncached);

// The baseline: HarfBuzz alone shaping the same kind of string with the same font.
static void BM_HarfBuzzShapeAlone(benchmark::State& state)
{
    bench_up();
    GfxText* t = gfx_text_get();
    gfx_text_measure(t, "x", 1, 11.0f, 0, 0.0f);  // the face is at its reference size
    hb_buffer_t* buf = hb_buffer_create();
    uint64_t n = 0;
    char text[64];
    for (auto _ : state) {
        int len = snprintf(text, sizeof text, "Quarterly revenue %llu", (unsigned long long)n++);
        hb_buffer_clear_contents(buf);
        hb_buffer_add_utf8(buf, text, len, 0, len);
        hb_buffer_guess_segment_properties(buf);
        hb_shape(t->shape_fonts[0], buf, nullptr, 0);
        benchmark::DoNotOptimize(hb_buffer_get_length(buf));
    }
    hb_buffer_destroy(buf);
}
BENCHMARK(BM_HarfBuzzShapeAlone);

BENCHMARK_MAIN();
