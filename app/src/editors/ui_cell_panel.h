// ui_cell_panel (editing panels): what the map layer asks of the cell panel when an object is
// pulled out of its cell or returned to it. The editing panels are not built yet: the calls go
// through `g_cell_panel_hooks`, filled at start-up when they land; an empty hook does nothing,
// shows no cell and counts the panel as closed.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct CellPanelHooks {
    // The row and column hash of the cell the panel shows (0 when none).
    void (*shown_cell)(uint64_t* out_row_hash, uint64_t* out_col_hash);
    // Forgets the panel's selected object.
    void (*clear_selected_object)(void);
    // Resets the context panel's hovered item.
    void (*reset_hover)(void);
    // Hides the cell context panel when it is open.
    void (*hide_cell_context_panel)(void);
    // The cell panel has been created and is shown.
    bool (*is_visible)(void);
    // Opens the panel on a cell (its hashes and its row and column slots).
    void (*open_cell_data_panel)(uint64_t row_hash, uint64_t col_hash, int64_t row, int64_t col);
    // Makes the object the panel's focused one ("" the cell box).
    void (*set_focused_object)(const char* object_id);
};
inline CellPanelHooks g_cell_panel_hooks = {};
