// ui_legend_panel (workspace, data and map panels): the legend panel of the open map. Opening a
// map replaces the current legend list, and the panel must show the new one.
// The panels are not built yet: the call goes through `g_legend_panel_hooks`, filled at start-up
// when the panel lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once

struct LegendPanelHooks {
    // Rebuilds the panel's rows from the current legend list and the states; nothing when the
    // panel is not open.
    void (*refresh_rows)(void);
    // Opens the panel (the map controller's legend button).
    void (*show)(void);
};
inline LegendPanelHooks g_legend_panel_hooks = {};
