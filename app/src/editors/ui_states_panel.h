// ui_states_panel (editing panels): what the map controller asks of the states panel. The
// editing panels fill `StatesPanelHooks` at start-up when they land; an empty hook does nothing
// and answers false.
// Threads: UI thread only.
#pragma once

struct StatesPanelHooks {
    bool (*is_visible)(void);
    void (*hide)(void);
    // Clears the search, the selection and the scroll, centres the panel in the window and shows it.
    void (*open_fresh)(void);
};
inline StatesPanelHooks g_states_panel_hooks = {};
