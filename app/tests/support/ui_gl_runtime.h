// ui_gl_runtime: the UI runtime drawn through the real GPU layer on the GL fixture's hidden
// context (one per test process), driven with window events as a user makes them, several of
// them between two frames when a test wants a slow frame.
#pragma once
#include "platform/window/sapp.h"
#include "support/gl_fixture.h"
#include "toolkit/ui_lib.h"

#include <functional>

using UiGlPanelFn = std::function<void(UiContext*, UiPanel*)>;

// UI scale 1, the layout fonts, and the GL fixture at width × height with the real text
// module; later calls do nothing.
void ui_gl_up(int width, int height);
// A shown panel at r whose frame callback is *fn (kept by the caller).
UiPanel* ui_gl_panel(UiContext* ctx, const char* name, UiRect r, UiGlPanelFn* fn, uint32_t layer_span = 1);
// One runtime frame (begin, end, render) drawn offscreen; its pixels.
Pixels ui_gl_frame(void);

SappEvent ui_gl_event(SappEventType type, uint32_t modifiers = 0);
void ui_gl_send(SappEvent e);
// Move, press, one frame, release, one frame.
void ui_gl_click(float x, float y);
