// ui_copy_map_panel (workspace, data and map panels): the name the copy-map panel recorded for the
// frame loop's copy. The panels are not built yet: the call goes through `g_copy_map_panel_hooks`,
// filled at start-up when they land; an empty hook has no pending name.
// Threads: UI thread only.
#pragma once

struct CopyMapPanelHooks {
    // The pending new name ("" or NULL when none).
    const char* (*pending_name)(void);
    // Opens the panel; both_axes: neither axis of the map is empty.
    void (*show)(bool both_axes);
};
inline CopyMapPanelHooks g_copy_map_panel_hooks = {};
