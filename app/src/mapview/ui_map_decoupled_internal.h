// ui_map_decoupled internals: what the module's source files ask of one another. Not for other
// modules. Threads: UI thread only.
#pragma once
#include <stdint.h>

struct Cellframe;
struct UiEvent;

// Removes one key from the selection; false when it was not there.
bool dm_selection_remove(uint64_t row_hash, uint64_t col_hash, const char* object_id);

// The live marquee `which` (0 rectangle, 1 state) and its corners; false when it is not active.
bool ui_map__dm_marquee_get(int which, float* out_ax, float* out_ay, float* out_bx, float* out_by);

// The selection's share of the pointer handlers, each true when it took the event.
// A press on a pinned hover tab selects that tab's row or column; it comes before every other
// press of the free layout.
bool ui_map__dm_select_tab_press(const UiEvent* ev);
// A press that no cellframe handle or header, no Ctrl and no reset-box border took. `body` is the
// cellframe whose body is under the pointer, if any. Empty space: Shift starts the rectangle
// marquee, else the selection empties. An item whose labels are not resident: taken, nothing
// done. Shift on an item: a double click selects by state, a single press waits for the release
// (a toggle) or a move of a quarter cell (a marquee). Without Shift on an item: false.
bool ui_map__dm_select_press(const UiEvent* ev, const Cellframe* body);
bool ui_map__dm_select_mouse_move(void);
bool ui_map__dm_select_mouse_up(void);
// A marquee of either kind is under way.
bool ui_map__dm_select_gesture_active(void);
// The pending Shift press and both marquees end (a map switch); shutdown also frees the scratch
// arrays.
void ui_map__dm_select_reset(void);
void ui_map__dm_select_shutdown(void);
// The cell-text hook: where a dragged cell box's centre (cx, cy) is drawn.
bool ui_map__dm_clump_slot_centre(uint64_t row_hash, uint64_t col_hash, const char* object_id, float cx, float cy,
                                  float* out_x, float* out_y);
