// ui_display_panel (workspace, data and map panels): what the map controller asks of the display
// panel. The panels are not built yet: the call goes through `g_display_panel_hooks`, filled at
// start-up when the panel lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once

struct DisplayPanelHooks {
    void (*show)(void);
};
inline DisplayPanelHooks g_display_panel_hooks = {};
