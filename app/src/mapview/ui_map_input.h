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

// ---- The map panel's pointer handling --------------------------------------------------------
// Every pointer event that reaches the map panel comes here once the map is ready: a press on
// the canvas's own buttons is left to the canvas; otherwise presses go, in a fixed order, to the
// label selection, the context and cell panels, the cell marquee and the right-button pan;
// releases end the marquee (opening the rectangle's state panel when its own button is
// released) and the pan; the wheel changes the target zoom. Moves are never consumed, releases
// and wheel events always are.
struct UiContext;
struct UiPanel;
struct UiEvent;

bool ui_map_input_handle(UiContext* ctx, UiPanel* panel, const UiEvent* ev, void* user_data);
void ui_map__on_right_down(const UiEvent* ev);
// Forgets the marquee and the multi-cell selection and clears the label selection.
void ui_map__clear_cell_selection(void);
// Subsystem 11 sets the multi-cell selection (NULL or inactive clears it).
void ui_map_input_set_multi_cell_selection(const MultiCellSelection* sel);
// Fills g_map_input_hooks; once at start-up.
void ui_map_input_register_hooks(void);
