// ui_context_panel: what the map layer asks of the context selection and the cell-state panel.
// The editing panels fill `ContextPanelHooks` at start-up when they land; an empty hook does
// nothing. Threads: UI thread only.
#pragma once
#include "core/app_string.h"
#include "queries/db_map_records.h"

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
    // The map's presses that the editing panels answer. A plain left press on one axis's
    // outline: the outline item under the pointer's text becomes the selection and its panel
    // opens (nothing off the text). A left press on a cell: the cell panel for the hovered cell
    // when both its labels are resident.
    void (*open_for_axis_item)(void);
    void (*open_hovered_cell)(void);
    // The state panel of one cell (its row and column label hashes), and of the cells of a
    // rectangle of slots (both ends included).
    void (*open_custom_state_panel)(uint64_t row_hash, uint64_t col_hash);
    void (*open_multi_cell_custom_state_panel)(int32_t row_lo, int32_t row_hi, int32_t col_lo, int32_t col_hi);
    // The state panel of exactly these cells (count > 0, no zero hash; the arrays are copied),
    // which become the multi-cell selection's explicit set; and whether a cell is in that set
    // (false without one).
    void (*open_multi_cell_custom_state_panel_set)(const uint64_t* row_hashes, const uint64_t* col_hashes,
                                                   int32_t count);
    bool (*multi_cell_set_contains)(uint64_t row_hash, uint64_t col_hash);
    // The sort being drafted in the context panel, or NULL when there is none.
    SortSpec* (*sort_draft)(void);
};
inline ContextPanelHooks g_context_panel_hooks = {};
