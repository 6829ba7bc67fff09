// states: what the map layer asks of the states subsystem. It is not built yet: it fills
// `StatesHooks` at start-up when it lands; an empty hook does nothing. Threads: UI thread only.
#pragma once

struct StatesHooks {
    // Reloads the flat state list from the application database.
    void (*reload_states_from_db)(void);
    // Asks for fresh state counts of the open map's legends (none for an empty legend list; a
    // joined participant asks nothing here).
    void (*state_counts_refresh)(void);
};
inline StatesHooks g_states_hooks = {};
