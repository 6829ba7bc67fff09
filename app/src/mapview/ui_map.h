// ui_map (map view): what the map layer asks of the map view when a map opens or changes layout.
// The map view is not built yet: the calls go through `g_ui_map_hooks`, filled at start-up when
// it lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once
#include "maps/maps.h"

enum { UI_MAP_MODE_GRID = 0, UI_MAP_MODE_FREE = 1 };

struct UiMapHooks {
    // Stores the view transform under the map's key of the old mode, restores the new mode's
    // entry when there is one, and sets the mode.
    void (*ui_map_view_apply)(const Map* m, int mode);
    // Sets the view's slot count of each axis and grows its per-slot arrays to match.
    void (*outline_gaps_set_sizes)(int64_t row_slots, int64_t col_slots);
    // When the render cache exists: every cell colour back to the empty-cell colour and every
    // cell marked for redraw, so nothing of the previous map is drawn.
    void (*map_render_cache_reset)(void);
};
inline UiMapHooks g_ui_map_hooks = {};
