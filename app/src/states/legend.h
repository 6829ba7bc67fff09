// legend (states, sorting and filtering): what a host's map save asks of the legend and view
// code, and the legends' state counts that opening a map or editing a cell value makes stale.
// The states subsystem is not built yet: the calls go through `g_legend_hooks`, filled at
// start-up when it lands; an empty hook produces no items, sends nothing and counts nothing.
// Threads: UI thread only.
#pragma once
#include "collab/net.h"
#include "maps/maps.h"

struct LegendHooks {
    // The two legend_order items ("legend", "comp_legend"). Returns the item count.
    int32_t (*legend_order_mutations)(const LegendEntry* legend, int32_t legend_n, const LegendEntry* comp,
                                      int32_t comp_n, NetMutItem* items, int32_t item_cap, uint8_t* blob,
                                      uint32_t blob_cap);
    // Host: broadcasts the map's view (map_view mutation) to every participant but `origin`.
    void (*broadcast_map_view_if_host)(uint32_t origin, const char* map_id);
    // Host: drops every participant's view overrides of the map.
    void (*invalidate_view_overrides_for_map)(const char* map_id, uint32_t origin);
    // Host: the participant's view of the map loses its legend-paint override (four paint flags
    // and four count modes zeroed, marked unset), so it follows the map's stored legend flags.
    void (*clear_legend_paint_override)(uint32_t conn, const char* map_id);
    // Forgets the state counts of both legends (another map is opening).
    void (*state_counts_drop)(void);
};
inline LegendHooks g_legend_hooks = {};
