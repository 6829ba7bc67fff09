// Shared by the UI benchmarks: one frame around a drawing function (the CPU time of the drawing
// returned, the GPU's work waited for), the UI runtime's path through its backend, and the
// baseline that replays one frame's recorded commands as direct GPU-layer calls (rectangles,
// borders, lines, texts, clips and layers; icons are left out, which only favours the baseline).
#pragma once
#include "platform/gpu/sgl.h"
#include "platform/gpu/sglue.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_nodes.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_lib_runtime.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

// The bench window, in pixels.
const int REPLAY_W = 1280, REPLAY_H = 800;

// Returns the milliseconds spent in draw(): the CPU side of the frame before the GPU layer
// draws its layers.
template <typename F>
double frame(F draw)
{
    gfx_new_frame();
    gfx_begin((float)REPLAY_W, (float)REPLAY_H);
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
    std::vector<UiRect> stack = {UiRect{0, 0, (float)REPLAY_W, (float)REPLAY_H}};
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
        case UI_CMD_LINE_CRISP:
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
                sgl_scissor_rect(0, 0, REPLAY_W, REPLAY_H, true);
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

double median_ms(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace
