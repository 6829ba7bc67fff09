// ui_map_input (map view): what the map layer asks of the map view's pointer handling. The map
// view is not built yet: the call goes through `g_ui_map_input_hooks`, filled at start-up when it
// lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once

struct UiMapInputHooks {
    // Drops the pointer gesture (press, drag and marquee state) and the multi-cell selection with
    // its rectangle and both hash lists.
    void (*cancel_pointer_gesture)(void);
    // Clears the multi-cell selection (active flag, both hash lists freed).
    void (*multi_cell_selection_clear)(void);
};
inline UiMapInputHooks g_ui_map_input_hooks = {};
