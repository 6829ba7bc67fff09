// ui_map_input: what the map layer asks of the map view's pointer handling. The map view
// subsystem fills `MapInputHooks` at start-up when it lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once

struct MapInputHooks {
    // Drops the press, drag and marquee state and the multi-cell selection (flag, rectangle,
    // both hash lists).
    void (*cancel_pointer_gesture)(void);
    // Clears the multi-cell selection alone (active flag, both hash lists freed).
    void (*multi_cell_selection_clear)(void);
};
inline MapInputHooks g_map_input_hooks = {};
