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
    // The world centre of a freely placed object ("" the cell body); false when it has no free
    // position.
    bool (*free_pos_world)(uint64_t row_hash, uint64_t col_hash, const char* object_id, float* out_x, float* out_y);
    // The centre of the object's slot in its cell's clump drawn around (cx, cy); false when the
    // cell has no clump or the object no slot in it.
    bool (*clump_slot)(uint64_t row_hash, uint64_t col_hash, const char* object_id, float cx, float cy, float* out_x,
                       float* out_y);
};
inline UiMapDecoupledHooks g_ui_map_decoupled_hooks = {};
