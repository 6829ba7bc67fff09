// ui_node_graph: what the map layer asks of the node graph of a workspace's maps. The map view
// subsystem is not built yet: it fills `NodeGraphHooks` at start-up when it lands; an empty hook
// does nothing. Threads: UI thread only.
#pragma once
#include <stdint.h>

enum { NG_NODES_MAX = 8192 };

struct NodeGraphHooks {
    // No nodes, no wires, no hover, drag, wire-drag or collapse state.
    void (*clear)(void);
    // Appends a node (hold state 0..2); its paint order is its index.
    void (*add_node)(const char* map_id, const char* name, float x, float y, uint8_t hold_state);
    // A wire between two nodes found by map id; duplicates are ignored there.
    void (*connect)(const char* map_id, const char* target_map_id, uint8_t from_slot, uint8_t to_slot);
    // Collapses the member nodes (0..256 ids) into one slot of the host map's node at the anchor.
    void (*apply_remote_slot_collapse)(const char* map_id, uint8_t slot, float anchor_x, float anchor_y,
                                       const char* const* member_ids, int32_t count);
    // Removes the collapse of that slot of the map's node when there is one.
    void (*apply_remote_slot_expand)(const char* map_id, uint8_t slot);
    // The camera; the scale is positive.
    void (*set_transform)(float offset_x, float offset_y, float scale);
    // Hover and drag indexes and the wire drag back to none (a map opens).
    void (*reset_pointer)(void);
};
inline NodeGraphHooks g_node_graph_hooks = {};
