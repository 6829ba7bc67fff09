// ui_context_panel: what the map layer asks of the context selection and the cell-state panel.
// The editing panels fill `ContextPanelHooks` at start-up when they land; an empty hook does
// nothing. Threads: UI thread only.
#pragma once

struct ContextPanelHooks {
    // The context selection back to none: kind 0, label hashes 0, heading ids null, indexes -1.
    void (*clear_selection)(void);
    // Hides the cell-state panel when it shows labels and no label-panel retarget is running.
    void (*hide_cell_state_panel_if_labels)(void);
    // The selection mode back to 0 (none).
    void (*reset_selection_mode)(void);
};
inline ContextPanelHooks g_context_panel_hooks = {};
