// assets (editing panels): what the map layer asks of the data-file module after it changed a
// data file's rows. The data-file module is not built yet: the call goes through
// `g_assets_hooks`, filled at start-up when it lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct AssetsHooks {
    // For every map of every workspace that reads the data file (rows, columns or cells): drops
    // its cell and label answers (the open map's buffers too) and re-lists the states; a host
    // tells every participant but `origin_conn` (0: none) as well.
    void (*invalidate_cells_for_maps_bound_to_asset)(uint32_t origin_conn, const char* file_id);
};
inline AssetsHooks g_assets_hooks = {};
