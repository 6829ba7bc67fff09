// ui_node_graph_testing: what tests set and read of the node graph besides its contract.
#pragma once
#include "mapview/ui_node_graph.h"

// Back to the start-up state without a panel or icons; the clock (NULL: the UI runtime's) and
// the window size (0: the window's).
void ui_node_graph_testing_reset(void);
void ui_node_graph_testing_set_clock(double (*now_seconds)(void));
void ui_node_graph_testing_set_window_size(float w, float h);
void ui_node_graph_testing_set_expansion(int32_t node, float e);
// The frame's wire pass: routings of stale or new routes this frame, the segment list.
int32_t ng_testing_routed_this_frame(void);
int32_t ng_testing_segment_count(void);
const NgSegment* ng_testing_segment(int32_t i);
// The card sub-layer given at the last draw (-1 when not drawn).
int32_t ng_testing_sub_layer(int32_t node);
int32_t ng_testing_selected_wire(void);
void ng_testing_set_selected_wire(int32_t w);
bool ng_testing_camera_dirty(void);
bool ng_testing_renaming(void);
int32_t ng_testing_hovered_node(void);
void ng_testing_set_hovered_node(int32_t i);
