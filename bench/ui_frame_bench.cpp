// Frame time of the UI through its real backend against the same drawing issued straight to
// the GPU layer. The panel holds 200 widgets (100 buttons and 100 labels, 10 characters each:
// 2,000 characters of text). The baseline replays the draw calls of that very frame, recorded
// once, as direct GPU-layer calls: what remains between the two is the UI library's frame
// (layout, ids, widget logic, the command list) and the backend's translation.
// Run: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/ui_frame_bench
#include "platform/gpu/sgl.h"
#include "platform/gpu/sglue.h"
#include "platform/window/sapp.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_nodes.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_scale.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

const int W = 1280, H = 800;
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
    if (!sapp_gl_context_create(W, H) || !sglue_offscreen_create(W, H)) {
        fprintf(stderr, "ui_frame_bench: no GL 3.3 context (run under xvfb-run)\n");
        exit(1);
    }
    char dir[] = "/tmp/ui_frame_bench.XXXXXX";
    if (!mkdtemp(dir)) exit(1);
    ui_scale_init(dir);  // no override file: the window's scale, 1 here
    ui_layout_init();
    gfx_set_text_hooks(gfx_text_hooks());
    gfx_init();
    ui_lib_runtime_init();
    for (int r = 0; r < ROWS; r++) {
        snprintf(g_labels[r][0], sizeof g_labels[r][0], "Button %03d", r);
        snprintf(g_labels[r][1], sizeof g_labels[r][1], "Label  %03d", r);
    }
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "bench";
    d.size = UiVec2{(float)W - 40, (float)H - 40};
    d.frame = panel_frame;
    UiPanel* p = ui_panel_create(ui_lib_runtime_context(), &d);
    ui_panel_set_pos(p, UiVec2{20, 20});
    ui_panel_show(p);
    done = true;
}

// Returns the milliseconds spent in draw(): the CPU side of the frame before the GPU layer
// draws its layers.
template <typename F>
double frame(F draw)
{
    gfx_new_frame();
    gfx_begin((float)W, (float)H);
    auto t0 = std::chrono::steady_clock::now();
    draw();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    gfx_end();
    uint8_t px[4];
    sglue_offscreen_read_pixel(0, 0, px);  // waits until everything is drawn
    benchmark::DoNotOptimize(px);
    return ms;
}

void ui_path(void)
{
    ui_lib_runtime_begin_frame();
    ui_lib_runtime_end_frame();
    ui_lib_runtime_render();
}

// ---- The baseline: one frame's commands, recorded with their strings and clips resolved.
struct Call {
    UiCmd cmd;
    std::string text;
    UiRect clip;  // the clip in force after a push or pop; w < 0: none
};
std::vector<Call> g_calls;

void record(void)
{
    if (!g_calls.empty()) return;
    frame(ui_path);
    UiContext* ctx = ui_lib_runtime_context();
    std::vector<UiRect> stack = {UiRect{0, 0, (float)W, (float)H}};
    for (uint32_t i = 0; i < ctx->draw_list.count; i++) {
        Call c;
        c.cmd = ctx->draw_list.cmds[i];
        c.clip = UiRect{0, 0, -1, -1};
        if (c.cmd.kind == UI_CMD_TEXT) c.text.assign(c.cmd.as.text.str, c.cmd.as.text.len);
        if (c.cmd.kind == UI_CMD_SCISSOR_PUSH || c.cmd.kind == UI_CMD_SCISSOR_PUSH_OVERLAY) {
            UiRect r = c.cmd.as.scissor.rect, top = c.cmd.kind == UI_CMD_SCISSOR_PUSH ? stack.back() : stack.front();
            float l = std::max(r.x, top.x), t = std::max(r.y, top.y);
            float rr = std::min(r.x + r.w, top.x + top.w), b = std::min(r.y + r.h, top.y + top.h);
            stack.push_back(UiRect{l, t, std::max(0.0f, rr - l), std::max(0.0f, b - t)});
            c.clip = stack.back();
        } else if (c.cmd.kind == UI_CMD_SCISSOR_POP) {
            stack.pop_back();
            if (stack.size() > 1) c.clip = stack.back();
        }
        g_calls.push_back(c);
    }
}

void direct_path(void)
{
    GfxText* text = gfx_text_get();
    uint32_t layer = 0;
    sgl_layer(0);
    for (const Call& c : g_calls) {
        const UiCmd& k = c.cmd;
        switch (k.kind) {
        case UI_CMD_RECT:
            gfx_nodes_push(k.as.rect.rect.x, k.as.rect.rect.y, k.as.rect.rect.w, k.as.rect.rect.h, k.as.rect.color, 0, 0,
                           0, (uint8_t)layer);
            break;
        case UI_CMD_RECT_ROUNDED: {
            const UiRect& r = k.as.rect_rounded.rect;
            gfx_nodes_push(r.x, r.y, r.w, r.h, k.as.rect_rounded.color, k.as.rect_rounded.radius, 0, 0, (uint8_t)layer);
            break;
        }
        case UI_CMD_BORDER_ROUNDED: {
            const UiRect& r = k.as.border_rounded.rect;
            gfx_nodes_push(r.x, r.y, r.w, r.h, k.as.border_rounded.color, k.as.border_rounded.radius,
                           k.as.border_rounded.thickness, 0, (uint8_t)layer);
            break;
        }
        case UI_CMD_LINE:
            gfx_draw_line(k.as.line.x0, k.as.line.y0, k.as.line.x1, k.as.line.y1, k.as.line.thickness, k.as.line.color);
            break;
        case UI_CMD_TEXT:
            gfx_draw_text(c.text.data(), (int)c.text.size(), k.as.text.x, k.as.text.y, k.as.text.size,
                          (k.as.text.align & 0x38u) | ((k.as.text.align & 7u) == 1 ? 2u : 1u), k.as.text.color, false,
                          false, false, 0.0f, false);
            break;
        case UI_CMD_SCISSOR_PUSH:
        case UI_CMD_SCISSOR_PUSH_OVERLAY:
        case UI_CMD_SCISSOR_POP:
            if (c.clip.w < 0.0f) {
                sgl_scissor_rect(0, 0, W, H, true);
                gfx_text_set_clip(text, false, 0, 0, 0, 0);
                gfx_nodes_clear_clip();
            } else {
                const UiRect& r = c.clip;
                sgl_scissor_rect((int)r.x, (int)r.y, (int)r.w, (int)r.h, true);
                gfx_text_set_clip(text, true, (int)r.x, (int)r.y, (int)r.w, (int)r.h);
                gfx_nodes_set_clip(r.x, r.y, r.w, r.h);
            }
            break;
        case UI_CMD_LAYER:
            layer = k.as.layer.layer_id;
            sgl_layer((int)layer);
            gfx_text_set_layer(text, (int32_t)layer);
            gfx_raise_highest_layer(layer);
            break;
        default: break;
        }
    }
    sgl_layer(0);
    gfx_text_set_clip(text, false, 0, 0, 0, 0);
    gfx_nodes_clear_clip();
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

double median_ms(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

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
    double u = median_ms(ui_ms), d = median_ms(direct_ms);
    double uc = median_ms(ui_cpu), dc = median_ms(direct_cpu);
    UiContext* ctx = ui_lib_runtime_context();
    printf("ui frame: %u commands, %d frames each\n", ctx->draw_list.count, N);
    printf("whole frame   median ui %.3f ms, direct %.3f ms, ratio %.3f (target <= 1.3)\n", u, d, u / d);
    printf("issuing only  median ui %.3f ms, direct %.3f ms, ratio %.3f\n", uc, dc, uc / dc);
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
