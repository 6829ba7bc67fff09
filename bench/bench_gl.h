// Shared by the benchmarks that draw: a GL 3.3 context with an offscreen target of w x h (run
// under xvfb-run), the program's text through the GPU layer at UI scale 1, the layout and the UI
// runtime, and the panels they measure. Each is started once; no GL exits with a message.
#pragma once
#include "platform/gpu/sglue.h"

#include "bench_bare_pass.h"
#include "platform/window/sapp.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_scale.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A panel named `name` over `rect` whose frame callback is `frame`, created hidden.
inline UiPanel* bench_panel(const char* name, UiRect rect, UiPanelFrameFn frame, uint32_t flags = 0,
                            uint32_t layers = 0)
{
    UiPanelDesc d = {};
    d.name = name;
    d.size = UiVec2{rect.w, rect.h};
    d.flags = flags;
    d.frame = frame;
    d.layer_span = layers;
    UiPanel* p = ui_panel_create(ui_lib_runtime_context(), &d);
    ui_panel_set_pos(p, UiVec2{rect.x, rect.y});
    return p;
}

// A shown underlay panel over the whole w x h window whose frame callback is `frame`.
inline UiPanel* bench_underlay_panel(const char* name, int w, int h, UiPanelFrameFn frame, uint32_t layers)
{
    UiPanel* p = bench_panel(name, UiRect{0.0f, 0.0f, (float)w, (float)h}, frame, UI_PF_UNDERLAY, layers);
    ui_panel_show(p);
    return p;
}

// A frame's UI commands copied with their strings, to be handed to the GPU layer again.
struct BenchDrawListCopy {
    std::vector<UiCmd> cmds;
    std::vector<std::string> strings;
    UiDrawList list = {};
};

inline void bench_copy_draw_list(const UiDrawList* from, BenchDrawListCopy* out)
{
    out->cmds.assign(from->cmds, from->cmds + from->count);
    out->strings.clear();
    out->strings.reserve(out->cmds.size());
    for (UiCmd& c : out->cmds)
        if (c.kind == UI_CMD_TEXT) {
            out->strings.emplace_back(c.as.text.str, c.as.text.len);
            c.as.text.str = out->strings.back().c_str();
        }
    out->list = UiDrawList{out->cmds.data(), (uint32_t)out->cmds.size(), (uint32_t)out->cmds.size()};
}

// A GL 3.3 context with an offscreen target of w x h; without one the benchmark `who` cannot run.
inline void bench_gl_context(const char* who, int w, int h)
{
    if (sapp_gl_context_create(w, h) && sglue_offscreen_create(w, h)) return;
    fprintf(stderr, "%s: no GL 3.3 context (run under xvfb-run)\n", who);
    exit(1);
}

// The GPU layer on that context, drawing the program's text at UI scale 1: a scale file in a
// folder of its own, so that the window system's scale does not change what is measured.
inline void bench_gl_text_up(const char* who, int w, int h)
{
    static bool done = false;
    if (done) return;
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
    bench_gl_context(who, w, h);
    bench_bare_pass_install();
    gfx_set_text_hooks(gfx_text_hooks());
    gfx_init();
    done = true;
}

// All of it: the GPU layer with text, then the layout and the UI runtime over it.
inline void bench_gl_up(const char* who, int w, int h)
{
    static bool done = false;
    if (done) return;
    bench_gl_text_up(who, w, h);
    ui_layout_init();
    ui_lib_runtime_init();
    done = true;
}

}  // namespace
