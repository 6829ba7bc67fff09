// ui_color_picker_panel (editing panels): the one "Color" picker of the process (hue ring, a
// saturation/value triangle turning with the hue, alpha bar, swatch, hex field) and the settings
// a picked colour can go to. Reports go to color_input_received with the opener's target id:
// commit 0 during a drag, 1 when it ends or a complete hex value was typed. The editing panels
// behind the hooks below fill them at start-up; an empty hook does nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

#include "toolkit/ui_lib.h"
#include "model/ports_editors.h"

enum { CP_TARGET_ID_MAX = 63 };

// ---- The picker. Every call before init does nothing or answers false.
// Computes the sizes and creates the hidden "color_picker" panel; registers its operations and
// its hide with the transient panels. Fatal: NULL ctx ("ui_color_picker_panel_init: ui_lib
// runtime not initialised"), a ring side below 1 ("compute_panel_w: canvas not initialised").
void ui_color_picker_panel_init(UiContext* ctx);
// Aims the picker at input_id (first 63 bytes) with the colour rgba, without a report; a hidden
// picker is centred and shown, an open one keeps its place and is raised. Fatal: NULL input_id.
void ui_color_picker_panel_open(const char* input_id, uint32_t rgba);
// Clears the drags and the text focus and hides the panel; a drag cut this way is never committed.
void ui_color_picker_panel_hide(void);
bool ui_color_picker_panel_is_visible(void);
// The target id the picker was last opened on ("" before the first open).
const char* ui_color_picker_panel_target(void);
bool ui_color_picker_panel_hit_test(float x, float y);
// The frame callback. Fatal: NULL panel ("cp_frame: panel is NULL").
void cp_frame(UiContext* ctx, UiPanel* panel, void* user);

// ---- A colour field of a panel: a section label and below it a full-width swatch of the
// colour with the target as its id; a click opens the picker on the target and the colour.
// Drawn at (x, y); returns the y below the swatch. Fatal: NULL label or target
// ("draw_color_row: NULL arg").
float ui_color_picker_row(UiContext* ctx, float x, float y, float width, const char* label, const char* target,
                          uint32_t color);
