// ui_customise_map_panel (workspace, data and map panels): the "customise_map" panel edits the
// open map's look in place (cell size, paddings, text sizes and colours, four switches); every
// change goes into the current view's style at once and marks the map for saving. Owns the panel
// and its six steppers. The map controller reaches it through `g_customise_map_panel_hooks`,
// filled by init; an empty hook does nothing and answers false.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"
#include "model/ports_panels.h"

// Creates the hidden panel and registers its operations, its hide and the hooks above.
// Fatal: NULL ctx ("ui_customise_map_panel_init: ui_lib runtime not initialised").
void ui_customise_map_panel_init(UiContext* ctx);
// Clears the steppers, centres the panel (also when shown) and shows it. Nothing before init.
void ui_customise_map_panel_show(void);
// Drops the text focus so typed digits stop going to a stepper, and hides the panel.
void ui_customise_map_panel_hide(void);
bool ui_customise_map_panel_is_visible(void);
bool ui_customise_map_panel_hit_test(float x, float y);
void customise_map_frame(UiContext* ctx, UiPanel* panel, void* user);
