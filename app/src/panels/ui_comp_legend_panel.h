// ui_comp_legend_panel (workspace, data and map panels): the overlay-legend panel of the open map. Opening a
// map replaces the current overlay-legend list, and the panel must show the new one.
// Start-up (init) fills `g_comp_legend_panel_hooks` for the map layer and the map controller; an empty hook does
// nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>
#include "model/ports_panels.h"

struct LegendPanelRow;
struct UiContext;
struct UiPanel;

// Creates the four icons and the hidden panel, registers its Escape and hit rows and its hide
// with the workspace switch, and fills the hooks. Fatal: NULL ctx ("ui_comp_legend_panel_init: ui_lib runtime
// not initialised"), no panel ("clp: panel create failed").
void ui_comp_legend_panel_init(UiContext* ctx);
// Releases the icons (at exit).
void ui_comp_legend_panel_shutdown(void);
// Drops any press and drag, scrolls to the top, rebuilds the rows and shows the panel.
void ui_comp_legend_panel_show(void);
void ui_comp_legend_panel_hide(void);
bool ui_comp_legend_panel_is_visible(void);
bool ui_comp_legend_panel_hit_test(float x, float y);
// Rebuilds the rows while the panel is shown: the list's entries with a state, picked and in
// list order, then every other state in state order; at most 64.
void ui_comp_legend_panel_refresh_rows(void);
void ui_comp_legend_panel_frame(UiContext* ctx, UiPanel* panel, void* user);
UiPanel* ui_comp_legend_panel(void);  // NULL before init

// ---- The rows as shown, for tests and the frame.
int32_t ui_comp_legend_panel_row_count(void);
const LegendPanelRow* ui_comp_legend_panel_row_at(int32_t i);  // fatal outside 0..count-1
