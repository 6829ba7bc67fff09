// view_types: the small records and constants of the open map's view that tiers below the map
// view, the editors and the panels read and hook slots pass: the layout modes, the view
// transform, the context selection and its multi-cell target, the context controller's button
// count and the node graph's card cap.
// Threads: plain values.
#pragma once
#include "core/app_string.h"

#include <stdint.h>

enum { UI_MAP_MODE_GRID = 0, UI_MAP_MODE_FREE = 1 };

// The map view's world-to-screen transform; on each axis screen = (world - offset) x zoom + origin.
struct ViewTransform {
    float zoom;  // > 0
    float origin_x, origin_y;            // view origin on screen
    float offset_x, offset_y;            // world position shown at the view origin
    float grid_origin_x, grid_origin_y;  // world position of the centre of cell (0, 0)
    float pitch_x, pitch_y;              // cell pitch, world units
};

// What the context panel shows: kind 0 none, 1 row label, 2 row heading, 3 column label,
// 4 column heading.
enum {
    CONTEXT_SEL_NONE = 0,
    CONTEXT_SEL_ROW_LABEL = 1,
    CONTEXT_SEL_ROW_HEADING = 2,
    CONTEXT_SEL_COL_LABEL = 3,
    CONTEXT_SEL_COL_HEADING = 4,
};
// The state the context controller was last opened with.
enum {
    CCS_ROW_LABEL = 0,
    CCS_COL_LABEL = 1,
    CCS_ROW_HEADING = 2,
    CCS_COL_HEADING = 3,
    CCS_CELL = 4,
};
// The progress of the selection gesture. It is the label selection's mode (axes/labels.h):
// 3 and 4 are that module's waiting-for-the-modifier and all-selected.
enum {
    CONTEXT_PHASE_NONE = 0,
    CONTEXT_PHASE_LABEL = 1,
    CONTEXT_PHASE_HEADING = 2,
    CONTEXT_PHASE_MULTI = 3,
    CONTEXT_PHASE_MULTI_DONE = 4,
};
// A label state (0 or 1) with hash 0 is the multi-label selection of the axis selection. State 4
// uses both hashes and both indexes and leaves kind as it was.
struct ContextSelection {
    int32_t kind;
    uint64_t row_hash, col_hash;
    Uuid row_heading_id, col_heading_id;
    int64_t row_index, col_index;
    uint32_t state;       // CCS_*
    uint8_t retargeting;  // a label click is moving the selection to another label
};

// The multi-cell selection (the cell-state panel's target of several cells), as the map view
// marks it: either a rectangle of slots (both ends included) or an explicit set of cells, which
// has no ranges to show.
struct MultiCellSelection {
    uint8_t active;
    uint8_t is_cell_set;
    int32_t row_from, row_to;
    int32_t col_from, col_to;
};

// The context controller's row of icon buttons.
enum { CONTEXT_CONTROLLER_BUTTONS = 8 };

// Cards of the node graph, one per map of the workspace.
enum { NG_NODES_MAX = 8192 };
