// ui_map_input: what the map layer asks of the map view's pointer handling, and the multi-cell
// selection the axis outlines underline. The map view subsystem fills `MapInputHooks` at
// start-up when it lands; an empty hook does nothing and nothing is selected.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

// The multi-cell selection of the cell panels: either a rectangle of slots (both ends included)
// or an explicit set of cells, which has no ranges to show.
struct MultiCellSelection {
    uint8_t active;
    uint8_t is_cell_set;
    int32_t row_from, row_to;
    int32_t col_from, col_to;
};

struct MapInputHooks {
    // Drops the press, drag and marquee state and the multi-cell selection (flag, rectangle,
    // both hash lists).
    void (*cancel_pointer_gesture)(void);
    // Clears the multi-cell selection alone (active flag, both hash lists freed).
    void (*multi_cell_selection_clear)(void);
    // The current multi-cell selection into out; false (out zeroed) when none is active.
    bool (*multi_cell_selection)(MultiCellSelection* out);
};
inline MapInputHooks g_map_input_hooks = {};
