// ui_copy_map_panel: the "copy_map" panel asks for a name and records a copy of the open map
// under it; the frame loop runs the copy after rendering (ui_copy_map_panel_tick). Owns the
// panel, its name field and the pending copy name the copy operation reads.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"
#include "model/ports_panels.h"

// Creates the hidden panel and registers its operations, its hide and the hooks above.
// Fatal: NULL ctx ("ui_copy_map_panel_init: ui_lib runtime not initialised").
void ui_copy_map_panel_init(UiContext* ctx);
// Empties the name and the pending name, asks for the field's focus, centres and shows the
// panel; "Copy Map" stays disabled unless can_copy. Nothing before init.
void ui_copy_map_panel_show(bool can_copy);
// Drops the focus and a pending copy and hides the panel.
void ui_copy_map_panel_hide(void);
bool ui_copy_map_panel_is_visible(void);
bool ui_copy_map_panel_hit_test(float x, float y);
void copy_map_frame(UiContext* ctx, UiPanel* panel, void* user);
// The frame loop's copy: when "Copy Map" was pressed, clears the request, hides the panel and
// runs copy_map_pending_commit, so that one press makes one copy.
void ui_copy_map_panel_tick(void);
const char* ui_copy_map_panel_pending_name(void);
UiPanel* ui_copy_map_panel(void);  // NULL before init
