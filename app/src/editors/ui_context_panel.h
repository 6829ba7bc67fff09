// ui_context_panel: what the map layer asks of the context selection and the cell-state panel.
// The editing panels fill `ContextPanelHooks` at start-up when they land; an empty hook does
// nothing. Threads: UI thread only.
#pragma once
#include "core/app_string.h"

#include <stdint.h>

// What the context panel shows: kind 0 none, 1 row label, 2 row heading, 3 column label,
// 4 column heading.
enum {
    CONTEXT_SEL_NONE = 0,
    CONTEXT_SEL_ROW_LABEL = 1,
    CONTEXT_SEL_ROW_HEADING = 2,
    CONTEXT_SEL_COL_LABEL = 3,
    CONTEXT_SEL_COL_HEADING = 4,
};
struct ContextSelection {
    int32_t kind;
    uint64_t row_hash, col_hash;
    Uuid row_heading_id, col_heading_id;
    int64_t row_index, col_index;
};

struct ContextPanelHooks {
    // The context selection back to none: kind 0, label hashes 0, heading ids null, indexes -1.
    void (*clear_selection)(void);
    // Hides the cell-state panel when it shows labels and no label-panel retarget is running.
    void (*hide_cell_state_panel_if_labels)(void);
    // The selection mode back to 0 (none).
    void (*reset_selection_mode)(void);
    // The one context selection (never NULL once the panels run).
    ContextSelection* (*selection)(void);
};
inline ContextPanelHooks g_context_panel_hooks = {};
