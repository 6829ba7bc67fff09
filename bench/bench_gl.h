// Shared by the benchmarks that draw: the program's text at UI scale 1, a GL 3.3 context with an
// offscreen target of w x h (run under xvfb-run), the GPU layer, the layout and the UI runtime.
// Started once; exits with a message when there is no GL.
#pragma once
#include "platform/gpu/sglue.h"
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

// A shown underlay panel over the whole w x h window whose frame callback is `frame`.
UiPanel* bench_underlay_panel(const char* name, int w, int h, UiPanelFrameFn frame, uint32_t layers)
{
    UiPanelDesc d = {};
    d.name = name;
    d.size = UiVec2{(float)w, (float)h};
    d.flags = UI_PF_UNDERLAY;
    d.frame = frame;
    d.layer_span = layers;
    UiPanel* p = ui_panel_create(ui_lib_runtime_context(), &d);
    ui_panel_set_pos(p, UiVec2{0.0f, 0.0f});
    ui_panel_show(p);
    return p;
}

// A frame's UI commands copied with their strings, to be handed to the GPU layer again.
struct BenchDrawListCopy {
    std::vector<UiCmd> cmds;
    std::vector<std::string> strings;
    UiDrawList list = {};
};

void bench_copy_draw_list(const UiDrawList* from, BenchDrawListCopy* out)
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

void bench_gl_up(const char* who, int w, int h)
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
    if (!sapp_gl_context_create(w, h) || !sglue_offscreen_create(w, h)) {
        fprintf(stderr, "%s: no GL 3.3 context (run under xvfb-run)\n", who);
        exit(1);
    }
    gfx_set_text_hooks(gfx_text_hooks());
    gfx_init();
    ui_layout_init();
    ui_lib_runtime_init();
    done = true;
}

}  // namespace
