// ui_edit_cellframe_panel (editing panels): what the map view asks of the cellframe editor. The
// editor is not built yet: the call goes through `g_edit_cellframe_panel_hooks`, filled at
// start-up when it lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once

struct EditCellframePanelHooks {
    // Shows the editor on the open map's cellframe with that id.
    void (*show)(const char* cellframe_id);
};
inline EditCellframePanelHooks g_edit_cellframe_panel_hooks = {};
