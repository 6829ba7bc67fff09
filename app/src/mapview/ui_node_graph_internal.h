// ui_node_graph_internal: the node graph's module state, shared by its table and router file
// and its frame (drawing and input) file. Nothing outside the two includes it.
#pragma once
#include "mapview/ui_node_graph.h"
#include "platform/os/os_crash.h"

// Interaction (indexes -1 when unset, flags 0):
//   idle -> port armed (press on a port) -> wire drag (moved > 4 px) | collapse toggle (release)
//   idle -> toggle armed (Shift on a header) -> marquee (moved > 4 / s) | selection flip (release)
//   idle -> marquee (Shift elsewhere) | single drag | group drag (header press), ended by release
//   pan (right or middle button) and rename run beside the left-button states.
struct NgInteraction {
    int32_t drag_node;
    float grab_x, grab_y;
    uint8_t group_drag;
    float group_press_x, group_press_y;
    uint8_t marquee;
    float mq_x0, mq_y0, mq_x1, mq_y1;
    uint8_t toggle_armed;
    int32_t toggle_node;
    float toggle_x, toggle_y;
    uint8_t port_armed;
    int32_t port_node, port_slot;
    float port_sx, port_sy;
    uint8_t wire_drag;
    int32_t wire_src, wire_src_slot;
    float wire_end_x, wire_end_y;
    uint8_t pan;
    int32_t pan_button;  // 1 right, 2 middle
    float pan_start_x, pan_start_y, pan_mouse_x, pan_mouse_y;
    int32_t hovered_wire, selected_wire, hovered_node;
    uint8_t renaming;
    int32_t rename_node;
    char rename_buf[256];  // a map name's 255 bytes and the NUL
    uint32_t rename_len;
    uint8_t rename_focus;
    char delete_arm[37];
    double delete_arm_at;
    uint8_t over_note_or_panel;
    uint8_t over_button;
    uint8_t note_holds;
};

struct NgRouter {
    float xr[NG_ROUTE_MAX_RULERS], yr[NG_ROUTE_MAX_RULERS];
    float cost[NG_ROUTE_MAX_GRID_POINTS * 2];
    int32_t pred[NG_ROUTE_MAX_GRID_POINTS * 2];
    uint8_t done[NG_ROUTE_MAX_GRID_POINTS * 2];
    NgPoint path[NG_ROUTE_MAX_GRID_POINTS];
    NgPoint full[NG_ROUTE_MAX_GRID_POINTS + 2];
    NgPoint simple[NG_ROUTE_MAX_GRID_POINTS + 2];
};

struct NgState {
    NgNode nodes[NG_MAX_NODES];
    int32_t node_count;
    float expansion[NG_MAX_NODES];
    uint32_t z[NG_MAX_NODES];
    uint8_t hidden[NG_MAX_NODES];
    uint8_t selected[NG_MAX_NODES];
    float drag_start_x[NG_MAX_NODES], drag_start_y[NG_MAX_NODES];
    uint8_t port_used[NG_MAX_NODES];
    int32_t sub_layer[NG_MAX_NODES];  // of the last draw, -1 when not drawn
    int32_t order[NG_MAX_NODES];      // paint order
    NgWire wires[NG_MAX_WIRES];
    int32_t wire_count;
    NgWireRoute routes[NG_MAX_WIRES];
    int32_t routed_this_frame;
    NgCollapsedSlot collapsed[NG_MAX_COLLAPSED_SLOTS];
    int32_t collapsed_count;
    NgRouter router;
    NgSegment segs[NG_MAX_SEGMENTS];
    int32_t seg_count;
    int32_t bucket_head[64];
    int32_t bucket_next[NG_MAX_SEGMENTS];
    float zoom, pan_x, pan_y;
    uint8_t camera_dirty;
    double camera_changed_at;
    double prev_time;
    NgInteraction in;
    UiPanel* panel;
    uint64_t icon_down, icon_up;
    uint8_t cursor_set;
    uint8_t last_cursor;
    double (*clock)(void);
    float test_w, test_h;
};
extern NgState s_ng;

int32_t ng__find(const char* map_id);
float ng__snap(float v);
float ng__height_world(int32_t i);
double ng__now(void);
double ng__runtime_now(void);
void ng__window_size(float* out_w, float* out_h);
// Copies at most 255 bytes, cut at a character boundary.
void ng__copy_title(char dst[256], const char* src);
void ng__camera_changed(void);
void ng__reset_interaction(void);
bool ng__wire_exists(int32_t a, int32_t b, int32_t sa, int32_t sb);
bool ng__append_wire(int32_t a, int32_t b, int32_t sa, int32_t sb);
bool ng__slot_collapsed(int32_t host, int32_t slot);
bool ng__wire_takes_part(const NgWire* w);
