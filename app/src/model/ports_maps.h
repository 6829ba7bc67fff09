// Ports of the map layer: its hook tables, one section per header that goes with them (that
// header includes this file). The slots are filled at start-up by the *_register_hooks calls; an
// empty slot does nothing or answers "none".
// Threads: UI thread only, unless a slot says otherwise.
#pragma once
#include <stddef.h>
#include <stdint.h>

// ---- maps/ui_workspace_hooks.h
// What these actions ask of panels and the collaboration layer built later; empty hooks do
// nothing.
struct UiWorkspaceHooks {
    // Participant: asks the host for a workspace's states and layouts (message kind 23).
    void (*request_workspace_state)(const char* workspace_id);
    // The workspace settings panel drops its pending state and hides.
    void (*settings_panel_drop_pending)(void);
    // The workspace panel's way to the demo workspaces: refreshes their list and shows them.
    void (*show_prebuilt_panel)(void);
};
inline UiWorkspaceHooks g_ui_workspace_hooks = {};
