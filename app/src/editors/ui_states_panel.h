// ui_states_panel (editing panels): what the map controller asks of the states panel. The
// editing panels fill `StatesPanelHooks` at start-up when they land; an empty hook does nothing
// and answers false.
// Threads: UI thread only.
#pragma once

#include "toolkit/ui_lib.h"
#include "model/ports_editors.h"

// ---- The "States" panel: the user's states in a searchable list with edit and a two-click
// delete, and "+ Add state". init fills StatesPanelHooks; fatal without a UI context
// ("ui_states_panel_init: ui_lib runtime not initialised") or when the panel cannot be created
// ("sp: panel create failed").
void ui_states_panel_init(UiContext* ctx);
void ui_states_panel_shutdown(void);
bool ui_states_panel_is_visible(void);
void ui_states_panel_hide(void);
bool ui_states_panel_hit_test(float x, float y);
// The toolbar's way in: clears the search and the pending delete, centres a hidden panel, shows.
void ui_states_panel_open_fresh(void);
void ui_states_panel_frame(UiContext* ctx, UiPanel* panel, void* user);
