// ui_map (map view): what the map layer asks of the map view when a map opens or changes layout,
// and what the axis outlines read of it (the view transform, the per-slot heading marks).
// The map view is not built yet: the calls go through `g_ui_map_hooks`, filled at start-up when
// it lands; an empty hook does nothing, and there is no transform and no mark array.
// Threads: UI thread only.
#pragma once
#include "maps/maps.h"

enum { UI_MAP_MODE_GRID = 0, UI_MAP_MODE_FREE = 1 };

// The map view's world-to-screen transform; on each axis screen = (world - offset) x zoom + origin.
struct ViewTransform {
    float zoom;  // > 0
    float origin_x, origin_y;            // view origin on screen
    float offset_x, offset_y;            // world position shown at the view origin
    float grid_origin_x, grid_origin_y;  // world position of the centre of cell (0, 0)
    float pitch_x, pitch_y;              // cell pitch, world units
};

struct UiMapHooks {
    // Stores the view transform under the map's key of the old mode, restores the new mode's
    // entry when there is one, and sets the mode.
    void (*ui_map_view_apply)(const Map* m, int mode);
    // Sets the view's slot count of each axis and grows its per-slot arrays to match.
    void (*outline_gaps_set_sizes)(int64_t row_slots, int64_t col_slots);
    // When the render cache exists: every cell colour back to the empty-cell colour and every
    // cell marked for redraw, so nothing of the previous map is drawn.
    void (*map_render_cache_reset)(void);
    // The current transform; false (out untouched) while the view has none.
    bool (*view_transform)(ViewTransform* out);
    // The per-slot "is heading" flags of `axis` (1 rows, 2 columns), sized by the last
    // outline_gaps_set_sizes; the outline rewrites them every frame. NULL and 0 when there are none.
    uint8_t* (*heading_marks)(int axis, int64_t* out_count);
    // The viewport colour grid of the grid layout (at most 512 x 512 cells from the viewport
    // origin): every cell of the rows x cols window to the empty-cell colour with flag 1; one
    // cell's colour and flags; the slots of its first row and column.
    void (*clear_viewport_window)(int32_t rows, int32_t cols);
    void (*set_viewport_cell)(int32_t row, int32_t col, uint32_t colour, uint8_t flags);
    void (*set_viewport_origin)(int64_t row_slot, int64_t col_slot);
};
inline UiMapHooks g_ui_map_hooks = {};
