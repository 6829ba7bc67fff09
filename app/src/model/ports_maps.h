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

// ---- maps/map_save.h
// What the save action asks of the tiers above the map layer; an empty slot does nothing or
// answers "no".
struct MapSaveHooks {
    // The edit-label panel: whether it is open; commits the label being edited and hides it.
    bool (*edit_label_panel_is_open)(void);
    void (*edit_label_panel_hide)(void);
    // The filter panels' working copies of the filters are taken again from the open map.
    void (*load_current_filters_from_map)(void);
    // Participant: both axes' labels of the open map fetched again from the host.
    void (*rebootstrap_current_map)(void);
    // Participant: disarms every staged view group (a save the host took carries them).
    void (*clear_staged_view_overrides)(void);
    // Participant: the end of a save batch's staging. An overflowed outbox is emptied, the batch
    // closed, the status line says so and the answer is false; otherwise true.
    bool (*save_outbox_finish)(void);
    // Participant: a save that gives up after staging empties the outbox and closes the batch.
    void (*save_outbox_abandon)(void);
};
inline MapSaveHooks g_map_save_hooks = {};
