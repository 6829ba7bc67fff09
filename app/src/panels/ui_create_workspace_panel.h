// ui_create_workspace_panel: the "create_workspace" panel names a new workspace, local or on the
// host this participant is joined to. The frame records "Create"; the tick, after rendering,
// makes the workspace. Owns the panel, its name field and the pending create.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"

// Creates the hidden panel and registers its operations and hide. Fatal: NULL ctx
// ("ui_create_workspace_panel_init: ui_lib runtime not initialised").
void ui_create_workspace_panel_init(UiContext* ctx);
// remote 0: a local workspace; 1: one on the host. Empties the name, asks for the focus, drops
// a pending create, centres and shows the panel.
void ui_create_workspace_panel_show(int remote);
// Drops a pending create and the focus and hides the panel.
void ui_create_workspace_panel_hide(void);
bool ui_create_workspace_panel_is_visible(void);
bool ui_create_workspace_panel_hit_test(float x, float y);
void create_workspace_frame(UiContext* ctx, UiPanel* panel, void* user);
// Carries out a pending create. Local: the row is written (and announced when hosting), the
// list reloaded and the new workspace made current; a database refusal leaves the panel open.
// Remote: only while joined; the workspace enters the host's mirror at once, not current, and
// its creation goes to the host. Then the panel hides.
void ui_create_workspace_panel_tick(void);
UiPanel* ui_create_workspace_panel(void);  // NULL before init
