// ui_workspace_settings_panel: the "workspace_settings" panel renames one of the user's own
// workspaces (a pause of half a second after typing applies the name) or deletes it with two
// presses of "Delete Workspace" within 750 ms, which the frame loop carries out. Owns the
// panel, its name field, the rename debounce and the armed delete.
// Threads: UI thread only.
#pragma once
#include "toolkit/ui_lib.h"

enum { WORKSPACE_SETTINGS_ID_CAP = 37 };

// Creates the hidden panel, registers its operations and hide, and fills the workspace hooks'
// settings_panel_drop_pending. Fatal: NULL ctx
// ("ui_workspace_settings_panel_init: ui_lib runtime not initialised").
void ui_workspace_settings_panel_init(UiContext* ctx);
// Edits workspace `id` named `name` (cut to 255 bytes); clears a pending rename and delete,
// asks for the focus, centres and shows the panel. Fatal: NULL id or name, an id of 37
// characters or more.
void ui_workspace_settings_panel_show(const char* id, const char* name);
// Hides; a rename still waiting for its pause is applied first (an emptied field keeps the
// saved name), so a name typed just before closing is not lost.
void ui_workspace_settings_panel_hide(void);
// Hides before the workspace is deleted: a waiting rename is dropped.
void ui_workspace_settings_panel_drop_pending(void);
bool ui_workspace_settings_panel_is_visible(void);
bool ui_workspace_settings_panel_hit_test(float x, float y);
void workspace_settings_frame(UiContext* ctx, UiPanel* panel, void* user);
UiPanel* ui_workspace_settings_panel(void);  // NULL before init
