// ui_map_decoupled (map view): the free-layout selection the map layer changes when an object is
// pulled out or returned. The map view is not built yet: the calls go through
// `g_ui_map_decoupled_hooks`, filled at start-up when it lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct UiMapDecoupledHooks {
    void (*dm_selection_clear)(void);
    // Adds one entry (no duplicates, at most 999,999).
    void (*dm_selection_add)(uint64_t row_hash, uint64_t col_hash, const char* object_id);
};
inline UiMapDecoupledHooks g_ui_map_decoupled_hooks = {};
