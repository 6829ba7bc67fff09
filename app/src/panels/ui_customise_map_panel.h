// ui_customise_map_panel (workspace, data and map panels): what the map controller asks of the
// customise-map panel. The panels are not built yet: the calls go through
// `g_customise_map_panel_hooks`, filled at start-up when the panel lands; an empty hook does
// nothing and answers false.
// Threads: UI thread only.
#pragma once

struct CustomiseMapPanelHooks {
    void (*show)(void);
    void (*hide)(void);
    bool (*is_visible)(void);
};
inline CustomiseMapPanelHooks g_customise_map_panel_hooks = {};
