// ui_context: user gestures turned into model changes: a colour from the picker routed to the
// setting it was opened for, the node graph's gestures on maps (move, hold state, slot collapse,
// connections) and the context controller's actions on the context selection. Each change is made
// in memory first; alone or as host it is saved (and a host broadcasts it); a participant viewing
// the host's workspace sends the mutation instead and saves nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

// commit: 0 while the picker is dragged, 1 at the end or for typed hex input. Colours are packed
// RGBA, red in the lowest byte. An unknown target does nothing.
void color_input_received(const char* target_id, uint32_t color, uint8_t commit);

// The node graph's callbacks. A map that no longer exists changes nothing.
void on_node_moved(const char* map_id, float x, float y);
void on_node_hold_state_changed(const char* map_id, uint8_t hold_state);  // 0..2
// member_ids: count entries, NULL entries skipped; a slot above 3 or a negative count is a
// programming error.
void on_slot_collapse_toggled(const char* map_id, uint8_t slot, bool collapsed, float anchor_x, float anchor_y,
                              const char* const* member_ids, int32_t member_count);
// Both maps must be in the current workspace; otherwise nothing happens.
void on_connection_added(const char* from_map_id, const char* to_map_id, uint8_t from_slot, uint8_t to_slot);
void on_connection_removed(const char* from_map_id, const char* to_map_id, uint8_t from_slot, uint8_t to_slot);

// The context controller's actions (one run per press; each returns true: done).
bool shift_focused_item_step(int32_t direction);  // negative up, else down
bool reset_focused_labels(void);
bool add_heading(void);
bool select_all_labels_button(void);
bool context_action_rename(void);
bool context_action_delete(void);
