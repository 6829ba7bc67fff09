// ui_cell_state_panel (editing panels): what the context selection asks of the cell-state panel,
// which lists the states and toggles them on a cell, on several cells or on labels. The panel
// fills `CellStatePanelHooks` at start-up when it lands; an empty hook does nothing and answers
// false. Threads: UI thread only.
#pragma once
#include <stdint.h>

struct CellStatePanelHooks {
    // Shows the panel for the cell target of the context actions, under this title.
    void (*show)(const char* title);
    // Shows the panel for `count` labels of `axis` (1 rows, 2 columns); the hashes are copied.
    void (*show_labels)(int axis, const uint64_t* hashes, int32_t count, const char* title);
    void (*hide)(void);
    bool (*is_visible)(void);
    // Shown, and showing labels rather than cells.
    bool (*is_labels_mode)(void);
};
inline CellStatePanelHooks g_cell_state_panel_hooks = {};
