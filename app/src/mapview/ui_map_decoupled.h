// ui_map_decoupled (map view): the free layout's editing state. Owns the set of selected
// free-layout items (kept sorted, so lookups are binary searches), the selections of the maps
// that are not open (stashed by map id), and the marquee geometry the gestures and the drawing
// share. The map layer reaches the selection through `g_ui_map_decoupled_hooks`, filled by
// `ui_map_decoupled_register_hooks` at start-up; an empty hook does nothing.
// Threads: UI thread only.
#pragma once
#include <stdint.h>
#include "model/ports_mapview.h"

struct Map;
struct MapStyle;

enum {
    DM_SEL_MAX = 1000000,
    DM_SEL_OBJECT_ID_SIZE = 48,  // 47 characters and the NUL; longer ids are cut
};

// One selected item: a cell box (empty object id) or one object pulled out of its cell.
struct DmSelKey {
    uint64_t row_hash;  // never 0 in the set
    uint64_t col_hash;  // never 0 in the set
    char object_id[DM_SEL_OBJECT_ID_SIZE];
};

// ---- Start-up and release. register fills the hook slots above and the shell's
// `current_map_has_free_objects`. shutdown frees the active selection and every stashed one; the
// map view's release calls it.
void ui_map_decoupled_register_hooks(void);
void ui_map_decoupled_shutdown(void);

// ---- The selection set: ascending by row hash, column hash (both unsigned), then object id
// (byte-wise, 48 bytes); no two equal entries.
// The key of an item (a NULL object id is the cell box; ids cut to 47 characters).
DmSelKey dm_selection_key(uint64_t row_hash, uint64_t col_hash, const char* object_id);
// Three-way order of two keys.
int dm_selection_compare(const DmSelKey* a, const DmSelKey* b);
// Inserts one key at its place; nothing when it is there, when the set is full or when a hash is
// 0. A NULL object id is the cell box.
void dm_selection_add(uint64_t row_hash, uint64_t col_hash, const char* object_id);
// False for an empty set or a zero hash.
bool dm_selection_contains(uint64_t row_hash, uint64_t col_hash, const char* object_id);
// Bulk gestures append with dm_selection_append (no search, stops at DM_SEL_MAX; false once
// full) and then restore the order and uniqueness with one normalize.
bool dm_selection_append(uint64_t row_hash, uint64_t col_hash, const char* object_id);
void dm_selection_normalize(void);
int64_t dm_selection_count(void);
// The entries in order; valid until the set changes.
const DmSelKey* dm_selection_items(void);
// Length 0, storage kept (the map layer's return and pull-out replace the set this way).
void dm_selection_clear(void);
// Frees the array: the set becomes empty.
void ui_map__dm_clear_selection(void);

// ---- Map switch. Called every frame with the open map (or NULL). When it differs from the map
// the selection belongs to, the active selection goes to that map's stash entry (an empty one
// drops the entry) and the new map's stashed selection, if any, becomes active. Entries are keyed
// by map id, so a record address reused by another map inherits nothing; entries of maps that no
// longer exist are dropped at the same time. The pinned hover tabs are released.
void ui_map_decoupled_on_map_switch(const Map* map);

// ---- Marquee geometry. The rectangle of corners a and b grown outward to the whole slot boxes
// it touches (slot lines at (k - 0.5) x pitch); false when a pitch is not positive or the
// rectangle is empty.
struct DmRect {
    float left, top, right, bottom;
};
bool ui_map__dm_snapped_rect(float ax, float ay, float bx, float by, float pitch_x, float pitch_y, DmRect* out);
// Whether the marquee contains the centre of the item whose slot box has its top-left at (x, y)
// (edges included).
bool ui_map__dm_marquee_contains(float ax, float ay, float bx, float by, float x, float y, float pitch_x,
                                 float pitch_y);

// ---- Origin drag: pulling the reset box's border moves the origin of the whole free layout.
// begin records the pointer (world) and the origin of the style in effect; each move sets the
// origin to start + (pointer - grab) / pitch, in cells, rounded to whole cells (halves away from
// zero) unless the open map is in free layout with snapping off, and marks the map dirty; end
// sets the save-needed flag. A map switch ends the drag without touching the new map's origin.
// Nothing happens without an open map or a positive view pitch.
void ui_map__dm_origin_drag_begin(float world_x, float world_y);
void ui_map__dm_origin_drag_move(float world_x, float world_y);
void ui_map__dm_origin_drag_end(void);
bool ui_map__dm_origin_drag_active(void);

// ---- Cellframes.
#define DM_MSG_CELLFRAMES_FULL "a map holds at most 64 cellframes"
struct UiContext;
struct Cellframe;
// Header height in world units of a cellframe (its text size, else the theme's; `fallback` > 0),
// and of one being painted (the theme's text size).
float ui_map__cellframe_header_h_world(const UiContext* ctx, const Cellframe* b, float fallback);
float ui_map__bk_paint_header_h_world(const UiContext* ctx);
// Sub-layers of the map's cellframes in array order: each takes one above the highest earlier
// frame it overlaps with positive area, at most span - 1 (span < 1 is fatal).
void ui_map__cellframe_sublayers(const Map* m, int32_t span, uint8_t* out);
// One cellframe's hit in window pixels, its inset box (L, T, R, B) and header height hh_px:
// 3 the resize handle (14 px around the bottom-right corner, wins), 2 the header band (the top
// edge included), 1 the body, 0 none.
int ui_map__cellframe_hit_test_one(float l, float t, float r, float b, float hh_px, float px, float py);

// Painting a new cellframe (Ctrl and a drag): begin at the press, move with the pointer (the
// corner stops at the edges of the frames it runs into from outside), end at the release with
// the header height in world units: the rectangle below the header, snapped outward to whole
// slots, becomes a cellframe when it is at least half a pitch on each axis. A map that already
// holds 64 frames gets none, and the status text says so.
void ui_map__dm_paint_begin(float world_x, float world_y);
void ui_map__dm_paint_move(float world_x, float world_y);
void ui_map__dm_paint_end(float header_h_world);
bool ui_map__dm_painting(float* out_sx, float* out_sy, float* out_ex, float* out_ey);

// ---- Reset box: where the whole grid sits at its home position, moved with the origin. false
// without slots or pitch. The edge hit is true on the border band (6 px either side) of a map in
// free layout whose style shows its reset area; the inside is no hit.
bool ui_map__reset_box_world(float* out_x, float* out_y, float* out_w, float* out_h);
bool ui_map__reset_box_edge_hit(float px, float py);

// ---- Pointer handlers of the free layout, called by the map panel's input before its own. Each
// returns true when it took the event. A gesture in progress asks for frames until it ends.
struct UiEvent;
bool ui_map_decoupled_on_left_down(UiContext* ctx, const UiEvent* ev);
bool ui_map_decoupled_on_mouse_move(const UiEvent* ev);
bool ui_map_decoupled_on_mouse_up(const UiEvent* ev);
// The cursor a free-layout gesture or the reset box's border asks for; -1 none.
int ui_map_decoupled_cursor(float px, float py);

// ---- Snapping of one world coordinate to the slot lines (k - 0.5) x step (halves away from
// zero); unchanged when the open map is in free layout with snapping off or step is not positive.
float ui_map__dm_snap_maybe(float v, float step);

// ---- Cellframe editing. The hit test walks the open map's frames front to back (the last is
// the front) in window pixels: 0 none, 1 body, 2 header, 3 resize handle; the frame through
// out_frame. A press on a frame raises it to the front; on its handle it starts a resize: the
// far corner follows the pointer (snapped), the size never below the pitch or 56 screen
// pixels, the top-left fixed and the children left where they are. A map switch, or the frame
// gone from the open map, ends it.
int ui_map__cellframe_hit_test(const UiContext* ctx, Map* map, float px, float py, Cellframe** out_frame);
void ui_map__dm_resize_begin(const Cellframe* f, float world_x, float world_y);
void ui_map__dm_resize_move(float world_x, float world_y);
void ui_map__dm_resize_end(void);
bool ui_map__dm_resize_active(void);

// ---- Drawing, inside the map panel's frame in free layout.
enum : uint32_t {
    DM_GRID_LINE_COLOUR = 0xfff2f6f7u,
    DM_RESET_BOX_COLOUR = 0xff3c00c5u,
    DM_PAINT_PREVIEW_COLOUR = 0xffff8040u,
    DM_GRID_LINES_MAX = 2048,  // per axis
};
// The snap grid: both edges of every slot box, one pixel wide across the window; nothing when
// the map does not snap or a slot is under 4 pixels on both axes.
void ui_map_decoupled_draw_grid(UiContext* ctx);
// One item (a cell box or a pulled-out object) whose slot box has its top-left at world (x, y):
// drawn cell_w x cell_h inside it as one GPU cell instance, edges on whole pixels.
void ui_map__push_decoupled_cell(float x, float y, uint32_t colour, uint8_t flags);
// The cell boxes and pulled-out objects of the open map: the visible grid slots (a cell whose
// body has a free position is drawn there instead), then the free positions in view. A cell
// whose objects are all pulled out is an empty box; selected items and items whose centre a live
// marquee contains carry the outline flag.
void ui_map_decoupled_draw_cells(void);
// The map's cellframes, back to front, on layers base .. base + span - 1 (each one above the
// frames it overlaps): box and header, name, separator, and the number of items inside at the
// body's bottom-right. The frames are renumbered by z order first, so a raised one comes last.
void ui_map_decoupled_draw_cellframes(UiContext* ctx, uint32_t base, int32_t span);
// The frame's body in world units: its rectangle shrunk by half the padding on each side.
void ui_map__cellframe_inset_world(const Cellframe* f, float* out_x, float* out_y, float* out_w, float* out_h);
// How many items stand in each of the map's frames (out_counts[k] for m->cellframes[k]): the
// visible grid cells whose box it holds wholly where the origin puts the grid, less those whose
// box was moved away (an object pulled out of a cell leaves the box in the grid), plus the free
// items whose box it holds wholly. One walk over the free positions serves all frames.
void ui_map__cellframe_counts(Map* m, const MapStyle* style, uint32_t* out_counts);
// The live marquees the drawing highlights with: 0 the rectangle marquee, 1 the state marquee;
// corners in world units.
void ui_map__dm_marquee_set(int which, bool active, float ax, float ay, float bx, float by);
// The overlays: the reset box's edges within the window and the outline of a cellframe being
// painted, its header included.
void ui_map__draw_reset_box(UiContext* ctx);

// Whether a free-layout gesture (origin drag, cellframe painting or resize) is under way; the
// hover tabs withdraw meanwhile.
bool ui_map_decoupled_gesture_active(void);

// ---- What is still in a cell's clump. The state mask of the cell's objects (count > 0) that
// have no free position of their own (with peeled false none is looked up) and their number.
// A list whose whole-cell mask disagrees with its objects (a host can send one) is repaired to
// the objects' mask, with one warning per process.
struct CellObjectColor;
uint64_t ui_map__dm_container_mask(Map* m, uint64_t row_hash, uint64_t col_hash, const CellObjectColor* objects,
                                   int32_t count, bool peeled, int32_t* out_unpulled);

// ---- Selection scope. Row, column and state selection take only the items inside the cellframe
// the clicked item lies in (INCLUDE), or, clicked outside every cellframe, only the items in none
// (EXCLUDE). A scope lives on the caller's stack and is built for the open map.
enum { DM_SCOPE_INCLUDE = 0, DM_SCOPE_EXCLUDE = 1 };
struct DmScope {
    const Map* map;
    int32_t polarity;
    const Cellframe* cellframe;  // INCLUDE only
    float delta_x, delta_y;      // the view's pitch when built
    const MapStyle* style;       // places the map's free positions in the world
    uint8_t view_ok;             // both pitches positive: only then do the scope tests apply
};
void ui_map__dm_scope_build(DmScope* scope, const Map* map, const Cellframe* cellframe);
// Whether the scope test applies at all: never without view_ok; EXCLUDE only on a map that has
// cellframes.
bool ui_map__dm_scope_filters(const DmScope* scope);
// A world point inside the scope: in the cellframe's inset box (INCLUDE) or in none (EXCLUDE);
// edges included.
bool ui_map__dm_in_scope(const DmScope* scope, float x, float y);
// The frontmost cellframe whose inset box holds the centre of the cell's box where it stands (its
// free position, else its grid slot); NULL when none, when a label is not resident or the view
// has no pitch.
Cellframe* ui_map__cellframe_containing_cell(Map* map, uint64_t row_hash, uint64_t col_hash);

// ---- Bulk selection. Each gesture adds to the selection (nothing is removed), appends, sorts
// once and stops at DM_SEL_MAX. Grid cells are visited in the visible slots plus one on each side
// (visible_clip: false when there are none); moved items through the map's free positions, also
// off screen. Cells whose labels are not resident are skipped.
bool ui_map__dm_visible_clip(int64_t* row_first, int64_t* row_end, int64_t* col_first, int64_t* col_end);
// The clicked cell (whatever the scope) and every cell of its row (column) in scope: its box
// while its clump holds something or it has no objects, and each object pulled out of it.
// Labels not resident: nothing. Zero hashes and a scope of another map are fatal.
void ui_map__dm_select_by_row(const DmScope* scope, uint64_t row_hash, uint64_t col_hash);
void ui_map__dm_select_by_col(const DmScope* scope, uint64_t row_hash, uint64_t col_hash);
// The clicked item and every item in scope that classifies as it does: an object by its own
// state, a cell box by what its clump holds (a box whose objects are all pulled out is never
// taken; its objects are).
void ui_map__dm_select_by_state(uint64_t row_hash, uint64_t col_hash, const char* object_id, const DmScope* scope);
// The rectangle marquee's release: the selection becomes the visible cells still at their grid
// slot with something in their clump, and the free items, whose centre the snapped rectangle of
// corners a and b (world) holds.
void ui_map__dm_marquee_apply(float ax, float ay, float bx, float by);

// ---- State marquee. A Shift right press starts it (true: taken; without Shift, or without an
// open map, the map's own right press runs); moves carry its far corner; the right release hands
// the cells whose box centre it holds (visible cells where their box stands, and every free
// item; a cell may come twice; at most DM_SEL_MAX pairs) to the cell-state panel. Nothing
// collected opens nothing. The selection is not touched.
bool ui_map_decoupled_on_right_down(UiContext* ctx, const UiEvent* ev);
void ui_map_decoupled_on_right_up(const UiEvent* ev);

// ---- Drag and drop (ui_map_decoupled_drag.cpp). A press on an item prepares a drag; it starts
// once the pointer has moved 1 world unit on either axis, and nothing of the map changes until
// the release. Dragging a selected item takes the whole selection (cell boxes and pulled-out
// objects; objects still in a clump, and cell boxes whose labels are not resident, stay) laid out
// row by row in a side x side block centred on the pointer; an unselected item goes alone, by the
// pointer's offset. At the release every target slot is tested once: an item that is not dragged
// on any of them refuses the whole drop. Otherwise all land, in settles of at most
// CFP_DRAG_PATCH_MAX items, the map marked dirty and save-needed once (its save sends the
// changed positions to peers). A map switch cancels the drag.
enum { DM_MOVE_CHILDREN_MAX = 99999, DM_NOTE_CHILDREN_MAX = 64 };
#define DM_MSG_CELLFRAME_TOO_BIG "this cellframe holds too many items to move"
// The item under a world point: a free position whose box holds it (the object id, "" for a
// moved cell box), else the never-moved cell box of the grid slot there; false for none.
bool ui_map__dm_pick_item(float world_x, float world_y, uint64_t* out_row_hash, uint64_t* out_col_hash,
                          char out_object_id[DM_SEL_OBJECT_ID_SIZE]);
// The world top-left of an item: its free position, else (a cell box) its grid slot through its
// resident labels; false when it has neither.
bool ui_map__dm_item_world(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id, float* out_x,
                           float* out_y);
void ui_map__dm_drag_press(uint64_t row_hash, uint64_t col_hash, const char* object_id, float world_x, float world_y);
void ui_map__dm_drag_move(float world_x, float world_y);
// Drops a started drag (or does nothing), then forgets it.
void ui_map__dm_drag_release(void);
// Forgets the drag in flight and the pending one.
void ui_map__dm_drag_cancel(void);
bool ui_map__dm_drag_pending(void);
bool ui_map__dm_drag_active(void);
// Where a dragged item is drawn while the drag is in flight (world top-left), snapped as the drop
// snaps: a single item by the pointer's travel since the press, a group's item at its slot of the
// block; false when no drag is in flight, a hash is 0 or the item is not dragged. (x, y) is where
// it stands. The cell drawing and the cell-text hook place dragged items through it, so they show
// only at their preview places.
bool ui_map__dm_drag_preview(uint64_t row_hash, uint64_t col_hash, const char* object_id, float x, float y,
                             float* out_x, float* out_y);
// Slot k of a group's block, centred on the pointer (world top-left).
void ui_map__dm_clump_slot(uint32_t k, float* out_x, float* out_y);
uint32_t ui_map__dm_drag_side(void);

// ---- Moving a cellframe by its header: every cell box (moved or not), free item and note of the
// free layout wholly inside it goes with it. begin takes the snapshot; a frame with more than
// DM_MOVE_CHILDREN_MAX children (or a slot range that large) starts no move and the status text
// says so. Each pointer move either moves all (one settle; notes in memory only) or, when a
// child would land on an item outside the frame, nothing. The release (or a map switch) saves
// each moved note once and sends it to peers in a session.
bool ui_map__dm_move_begin(const Cellframe* f, float world_x, float world_y);
void ui_map__dm_move_move(float world_x, float world_y);
void ui_map__dm_move_end(void);
bool ui_map__dm_move_active(void);
int32_t ui_map__dm_move_child_count(void);

// A press on a cellframe's header: a double click opens the cellframe editor (through its hook),
// else the move starts. A press on an item without modifiers: a double click opens the cell
// panel on it with the item focused (through its hooks), else a drag is prepared. Both take the
// press (true) with an open map.
bool ui_map__dm_header_press(const Cellframe* f, bool double_click, float world_x, float world_y);
bool ui_map__dm_item_press(bool double_click, float world_x, float world_y);
// The drag and move part of the map switch and of the release of the view.
void ui_map__dm_drag_on_map_switch(void);
void ui_map__dm_drag_shutdown(void);
// Four lines around a window rectangle.
void ui_map__dm_outline(UiContext* ctx, float l, float t, float r, float b, float thickness, uint32_t colour);
