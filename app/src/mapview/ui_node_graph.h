// ui_node_graph (map view): what the map layer asks of the node graph when a peer folds or unfolds
// a node slot. The map view is not built yet: the calls go through `g_node_graph_hooks`, filled at
// start-up when it lands; an empty hook does nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct NodeGraphHooks {
    // Finds the node of the map (none: nothing), removes an existing collapse of the slot and
    // collapses the member nodes it finds at the anchor. slot 0..3, count 0..256.
    void (*apply_remote_slot_collapse)(const char* map_id, uint8_t slot, float anchor_x, float anchor_y,
                                       const char* const* member_ids, int32_t count);
    // Removes the collapse of that slot of the map's node when there is one.
    void (*apply_remote_slot_expand)(const char* map_id, uint8_t slot);
};
inline NodeGraphHooks g_node_graph_hooks = {};
