/*
 * Sets the UI runtime up once on the GL fixture and lets a test drive it. An event reaches the
 * runtime the moment it is sent, while drawing happens only in ui_gl_frame, so the test decides
 * how many events fall between two frames.
 */
#include "support/ui_gl_runtime.h"

#include "support/ui_scale_pixels.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_scale.h"

#include <string.h>

void ui_gl_up(int width, int height)
{
    static bool ready = false;
    if (ready) return;
    ui_scale_init_pixels();
    ui_layout_init();
    gl_fixture_up(gfx_text_hooks(), width, height);
    ready = true;
}

static void ui_gl__panel_frame(UiContext* ctx, UiPanel* p, void* user) { (*static_cast<UiGlPanelFn*>(user))(ctx, p); }

UiPanel* ui_gl_panel(UiContext* ctx, const char* name, UiRect r, UiGlPanelFn* fn, uint32_t layer_span)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = name;
    d.size = UiVec2{r.w, r.h};
    // The trampoline casts user_data back to the std::function, so *fn must outlive the panel's
    // last frame.
    d.frame = ui_gl__panel_frame;
    d.user_data = fn;
    d.layer_span = layer_span;
    UiPanel* p = ui_panel_create(ctx, &d);
    ui_panel_set_pos(p, UiVec2{r.x, r.y});
    ui_panel_show(p);
    return p;
}

Pixels ui_gl_frame(void)
{
    return gl_fixture_frame([] {
        ui_lib_runtime_begin_frame();
        ui_lib_runtime_end_frame();
        ui_lib_runtime_render();
    });
}

SappEvent ui_gl_event(SappEventType type, uint32_t modifiers)
{
    SappEvent e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.modifiers = modifiers;
    return e;
}

void ui_gl_send(SappEvent e) { ui_lib_runtime_handle_event(&e); }

void ui_gl_click(float x, float y)
{
    // One event is reused throughout, so the press and the release carry the position and button
    // set here.
    SappEvent e = ui_gl_event(SAPP_EVENTTYPE_MOUSE_MOVE);
    e.mouse_x = x, e.mouse_y = y;
    e.mouse_button = SAPP_MOUSEBUTTON_LEFT;
    ui_gl_send(e);
    e.type = SAPP_EVENTTYPE_MOUSE_DOWN;
    ui_gl_send(e);
    // Without this frame the press and the release would both arrive before the runtime draws
    // again.
    ui_gl_frame();
    e.type = SAPP_EVENTTYPE_MOUSE_UP;
    ui_gl_send(e);
    ui_gl_frame();
}
