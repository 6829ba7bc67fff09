// ui_node_graph: the node graph of the current workspace: one card per map on a zoomable plane,
// wires for the connections between maps routed orthogonally between the cards' ports, slot
// collapses that fold what hangs off a port into its card, and the pointer gestures on them.
// Owns the node, wire, route and collapse tables (module state, fixed size) and the "node_graph"
// panel. The maps layer calls in through `g_node_graph_hooks`; every change to the model goes out
// through the maps layer's node-graph callbacks or as an open or delete request.
// Threads: UI thread only.
#pragma once
#include "model/view_types.h"
#include <stdint.h>
#include "model/ports_mapview.h"

struct UiContext;
struct UiPanel;

enum {
    NG_MAX_NODES = NG_NODES_MAX,
    NG_MAX_WIRES = 16384,
    NG_MAX_COLLAPSED_SLOTS = 256,
    NG_MAX_SLOT_MEMBERS = 256,
    NG_ROUTE_MAX_POINTS = 24,
    NG_ROUTE_MAX_RULERS = 14,
    NG_ROUTE_MAX_GRID_POINTS = NG_ROUTE_MAX_RULERS * NG_ROUTE_MAX_RULERS,
    NG_MAX_SEGMENTS = 4096,
    NG_STALE_ROUTES_PER_FRAME = 256,
    NG_GRID = 32,           // node positions snap to this grid, world units
    NG_PANEL_LAYERS = 8,    // background and wires, three card sub-layers, four for the notes
};

// ---- Tables ----------------------------------------------------------------------------------
// Card geometry, world units: 256 wide, a 50 header, 94 when fully expanded (h = 50 + 44 e).
struct NgNode {
    char map_id[37];
    char title[256];
    float x, y;  // top-left corner
    int32_t hold_state;  // 0 auto (expands while hovered), 1 held collapsed, 2 held expanded
};
// Slots: 0 left, 1 right, 2 up, 3 down.
struct NgWire {
    int32_t from, to, from_slot, to_slot;
};
struct NgPoint {
    float x, y;
};
struct NgWireRoute {
    float key_from_x, key_from_y, key_to_x, key_to_y, key_from_h, key_to_h;
    int32_t key_from_slot, key_to_slot;
    uint8_t valid;
    int32_t count;
    NgPoint points[NG_ROUTE_MAX_POINTS];
};
struct NgSegment {
    float x0, y0, x1, y1;  // screen pixels; the first end has the smaller coordinate along it
    int32_t wire;
    uint8_t kind;  // 0 horizontal, 1 vertical, 2 chamfer
};
struct NgCollapsedSlot {
    int32_t host, slot;
    float anchor_x, anchor_y;  // the host's position when the slot was collapsed
    int32_t member_count;
    int32_t members[NG_MAX_SLOT_MEMBERS];
};

int32_t ng_node_count(void);
const NgNode* ng_node(int32_t i);  // NULL outside the table
int32_t ng_wire_count(void);
const NgWire* ng_wire(int32_t i);
int32_t ng_collapsed_count(void);
const NgCollapsedSlot* ng_collapsed(int32_t i);
float ng_node_expansion(int32_t i);
uint32_t ng_node_z(int32_t i);
bool ng_node_selected(int32_t i);

// ---- Lifecycle. init needs the UI runtime (fatal otherwise): resets everything, registers the
// chevron icons and creates the "node_graph" underlay panel. register_hooks fills
// g_node_graph_hooks; the shell gives the wheel to ng_handle_scroll.
void ui_node_graph_init(UiContext* ui);
void ui_node_graph_shutdown(void);
void ui_node_graph_register_hooks(void);
UiPanel* ui_node_graph_panel(void);
// Frame step: the panel shown while the graph is visible and no map is open, hidden otherwise.
void ui_node_graph_sync_panel(void);

// ---- Loading (the workspace hooks, in this order).
void ng_clear(void);
void ng_add_node(const char* map_id, const char* title);  // at (0, 0); ignored past 8192 nodes
void ng_set_node_pos(const char* map_id, float x, float y);  // snapped to the 32-unit grid
void ng_set_node_hold(const char* map_id, int32_t state);    // 3 and above become 0
// Adds a wire unless the table is full, an id names no node, or the same two nodes are already
// joined by the same slots in either direction. NULL ids are fatal.
void ng_connect(const char* from_id, const char* to_id, int32_t from_slot, int32_t to_slot);

// ---- Camera: screen = world x zoom + pan. The zoom stays within 0.1 .. 3.
void ng_set_transform(float pan_x, float pan_y, float zoom);
void ng_get_transform(float* out_pan_x, float* out_pan_y, float* out_zoom);
void ng_get_camera_center(float* out_x, float* out_y);
float ng_screen_to_world_x(float sx);
float ng_screen_to_world_y(float sy);
// One wheel step about the pointer: in for a positive amount, out for a negative one; an amount
// of 0 (a touchpad's sideways scroll) does nothing.
void ng_handle_scroll(float mouse_x, float mouse_y, float amount);

// ---- Nodes.
void ng_raise_node(int32_t i);
bool ng_node_is_hidden(int32_t i);
float ng_node_height_drawn(int32_t i);  // screen pixels

// ---- Slot collapse.
void ng_collapse_mask_rebuild(void);
void ng_slot_apply_collapse_local(int32_t host, int32_t slot, float anchor_x, float anchor_y, const int32_t* members,
                                  int32_t count);
void ng_slot_toggle_collapse(int32_t host, int32_t slot);
void ng_apply_remote_slot_collapse(const char* host_map_id, int32_t slot, float anchor_x, float anchor_y,
                                   const char* const* member_ids, int32_t count);
void ng_apply_remote_slot_expand(const char* host_map_id, int32_t slot);

// ---- Wire routing (world units). Rects are x0, y0, x1, y1; directions are unit axis vectors.
// Returns the points written to out (2 .. 24; 3 .. 5 when no grid path exists).
NgPoint ng_slot_center(int32_t node, int32_t slot, NgPoint* out_dir);
int32_t ng_route_wire(const float from_rect[4], const float to_rect[4], NgPoint start, NgPoint start_dir, NgPoint end,
                      NgPoint end_dir, NgPoint* out, const NgPoint* prev, int32_t prev_count);
int32_t ng_axis_insert(float* values, int32_t count, float v);
// The wire's cached route, routed again when stale (at most 256 stale routes per frame).
const NgWireRoute* ng_route_for_wire(int32_t i);
// Routes every wire taking part in this frame, in index order (the frame's wire pass).
void ng_route_all(void);
bool ng_node_on_screen(int32_t node);
bool ng_wire_on_screen(const NgWire* w);
int32_t ng_wire_pick(float wx, float wy);  // -1 when no wire lies within 4 world units

// ---- Hit tests (screen pixels); -1 when none.
int32_t ng_port_at(float sx, float sy, int32_t* out_slot);
int32_t ng_hold_icon_at(float sx, float sy);
int32_t ng_header_at(float sx, float sy);

// ---- The frame: the panel's callback draws the graph and then runs the input step, which
// reads the shell's input snapshot.
void ng_panel_frame(UiContext* ui, UiPanel* panel, void* user_data);
void ng_handle_input(UiContext* ui);
