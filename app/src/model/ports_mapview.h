// Ports of the map view: its hook tables, one section per header that goes with them (that
// header includes this file). The slots are filled at start-up by the *_register_hooks calls; an
// empty slot does nothing or answers "none".
// Threads: UI thread only, unless a slot says otherwise.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct G3Context;
struct Map;
struct Note;
struct NotePending;
struct UiContext;
struct ViewTransform;
// ---- mapview/notes.h
struct NotesHooks {
    // Destroys the stored bodies of every note of every workspace and map in the host mirror.
    void (*destroy_all_remote_chains)(G3Context* ctx);
    // Bytes of the note's body (0 when it has none or is unknown).
    uint64_t (*body_length)(const char* note_id);
    // Copies at most `cap` bytes of the body out flat; the number of bytes copied.
    uint64_t (*body_flatten)(const char* note_id, uint8_t* out, uint64_t cap);
    // Replaces the body of the note by the bytes.
    void (*body_load_flat)(const char* note_id, const uint8_t* bytes, uint64_t len);
    // Creates an empty body file for a new note id and holds it; release drops the hold.
    void (*store_create)(const char* note_id);
    void (*store_release)(const char* note_id);
    // Removes every note of the local map (rows and body files), as the map itself goes.
    void (*remove_map_notes)(G3Context* ctx, const char* map_id);
    // Forgets a body and deletes its file (the note is not held).
    void (*store_destroy)(const char* note_id);
};
inline NotesHooks g_notes_hooks = {};

// ---- mapview/notes.h
// ---- Sending to peers: filled by collaboration; empty slots send nothing, as on a local
// instance.
struct NoteSyncHooks {
    void (*note_mut_send)(const Note* n);
    void (*note_mut_send_delete)(const Note* n);
    // Sends the queued edits of the note (then to be forgotten by the caller).
    void (*pending_ops_flush)(const NotePending* p);
};
inline NoteSyncHooks g_note_sync_hooks = {};

// ---- mapview/ui_canvas.h
struct CanvasHooks {
    void (*clear_nav_buttons)(void);
    void (*add_nav_button)(const char* map_id, const char* name, uint8_t slot);
    // Sets the view offset and the eased offset it displays.
    void (*set_view_offset)(float x, float y);
    // Whether any navigation button of the canvas points to that map.
    bool (*nav_references_map)(const char* map_id);
    // True when (x, y) lies inside a button rectangle recorded this frame (edges included).
    bool (*button_hit)(float x, float y);
};
inline CanvasHooks g_canvas_hooks = {};

// ---- mapview/ui_canvas.h
// ---- The save button's action: the one Ctrl+S runs, which the shell fills at start-up (empty:
// the button does nothing). The panels the controller opens keep their hooks in their own headers.
struct CanvasActionHooks {
    void (*save_map)(void);
};
inline CanvasActionHooks g_canvas_action_hooks = {};

// ---- mapview/ui_map.h
struct UiMapHooks {
    // Stores the view transform under the map's key of the old mode, restores the new mode's
    // entry when there is one, and sets the mode.
    void (*ui_map_view_apply)(const Map* m, int mode);
    // Sets the view's slot count of each axis and grows its per-slot arrays to match.
    void (*outline_gaps_set_sizes)(int64_t row_slots, int64_t col_slots);
    // When the render cache exists: every cell colour back to the empty-cell colour and every
    // cell marked for redraw, so nothing of the previous map is drawn.
    void (*map_render_cache_reset)(void);
    // The current transform; false (out untouched) while the view has none.
    bool (*view_transform)(ViewTransform* out);
    // The per-slot "is heading" flags of `axis` (1 rows, 2 columns), sized by the last
    // outline_gaps_set_sizes; the outline rewrites them every frame. NULL and 0 when there are none.
    uint8_t* (*heading_marks)(int axis, int64_t* out_count);
    // The viewport colour grid of the grid layout (at most 512 x 512 cells from the viewport
    // origin): every cell of the rows x cols window to the empty-cell colour with flag 1; one
    // cell's colour and flags; the slots of its first row and column.
    void (*clear_viewport_window)(int32_t rows, int32_t cols);
    void (*set_viewport_cell)(int32_t row, int32_t col, uint32_t colour, uint8_t flags);
    void (*set_viewport_origin)(int64_t row_slot, int64_t col_slot);
};
inline UiMapHooks g_ui_map_hooks = {};

// ---- mapview/ui_map_decoupled.h
struct UiMapDecoupledHooks {
    void (*dm_selection_clear)(void);
    // Adds one entry (no duplicates, at most DM_SEL_MAX = 1,000,000).
    void (*dm_selection_add)(uint64_t row_hash, uint64_t col_hash, const char* object_id);
    // The world centre of a freely placed object ("" the cell body); false when it has no free
    // position.
    bool (*free_pos_world)(uint64_t row_hash, uint64_t col_hash, const char* object_id, float* out_x, float* out_y);
    // The centre of the object's slot in its cell's clump drawn around (cx, cy); false when the
    // cell has no clump or the object no slot in it.
    bool (*clump_slot)(uint64_t row_hash, uint64_t col_hash, const char* object_id, float cx, float cy, float* out_x,
                       float* out_y);
};
inline UiMapDecoupledHooks g_ui_map_decoupled_hooks = {};

// ---- mapview/ui_map_input.h
struct MapInputHooks {
    // Drops the press, drag and marquee state and the multi-cell selection the marquee made.
    void (*cancel_pointer_gesture)(void);
};
inline MapInputHooks g_map_input_hooks = {};

// ---- mapview/ui_node_graph.h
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

// ---- mapview/ui_node_graph.h
// The workspace's sticky notes on the graph belong to the note overlay, which fills these at
// start-up; an empty hook does nothing (no notes are drawn, a press is never a note's).
// Screen points are window pixels; the overlay converts with the three view callbacks.
struct NgNoteOverlayHooks {
    // Once per frame while a workspace is current: the overlay's view of that workspace's notes.
    void (*begin_workspace_surface)(const char* workspace_id, void (*world_to_screen)(float, float, float*, float*),
                                    void (*screen_to_world)(float, float, float*, float*), float (*scale)(void));
    void (*create_note_at)(float world_x, float world_y);
    bool (*gesture_active)(void);
    bool (*pointer_press)(float sx, float sy);  // true: a note took the pointer
    void (*pointer_move)(float sx, float sy);
    void (*pointer_release)(float sx, float sy);
    bool (*hit)(float sx, float sy);
    int (*cursor_hint)(float sx, float sy);  // 0 none, 1 resize, 2 open hand, 3 grabbing, 4 hand
    void (*draw)(UiContext* ui, uint32_t base_layer, uint32_t layer_span);
};
inline NgNoteOverlayHooks g_ng_note_hooks = {};
