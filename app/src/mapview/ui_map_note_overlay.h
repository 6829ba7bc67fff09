// ui_map_note_overlay: the sticky notes of the open map, shown and edited through the note
// overlay. Each call builds the map's surface (its notes of the current layout: grid-layout
// notes in grid layout, free-layout notes in free layout) with the map view's transform, and
// does nothing (false, 0) while no map of the current workspace is open.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct UiContext;
struct UiEvent;

// Draws the map's notes on layers base .. base + span - 1 (the top one for the editor and the
// edit button); a span below 2 is fatal. The canvas calls it as its last step.
void ui_map_note_overlay_draw(UiContext* ctx, int32_t base_layer, uint32_t layer_span);
// The map panel's pointer handling offers presses here first: true when a note took it.
bool ui_map_note_overlay_on_left_down(UiContext* ctx, const UiEvent* ev);
void ui_map_note_overlay_on_mouse_move(const UiEvent* ev);
void ui_map_note_overlay_on_mouse_up(const UiEvent* ev);
// The create-note key: a note in the middle of the view.
void ui_map_note_overlay_create_at_view_center(void);
// 0 nothing to say, 1 resize, 2 over a note's body, 3 moving, 4 over the edit button.
int ui_map_note_overlay_cursor_hint(UiContext* ctx);
bool ui_map_note_overlay_mouse_over_note(UiContext* ctx);

// The map's lend of itself to the overlay: the view's current scale (screen pixels per world
// unit); the two conversions are ui_map_world_to_screen and ui_map_screen_to_world.
float ui_map_view_scale(void);

// Fills the node graph's note hooks with the current workspace's notes (the graph names the
// workspace and lends its camera each frame).
void ui_map_note_overlay_register_graph_hooks(void);
