// ui_reorder: dragging a row of a vertical list to a new place. The state machine of one drag
// (press, drag past 4 px, drop slot under the mouse, release) and the array move that applies
// the result. The list widget drives it; panels call ui_reorder_move in their move callbacks.
// Threads: UI thread only (the state belongs to the list's panel).
#pragma once
#include <stdint.h>

enum {
    UI_REORDER_ELEMENT_MAX = 64,  // bytes of one element ui_reorder_move can carry
};

// One per reorderable list, owned by its panel. Idle: the three indices -1, the rest 0
// (UI_REORDER_IDLE); the list returns it to idle after every release.
struct UiReorder {
    float press_x, press_y;  // the mouse at the press
    float pressed_top;       // window y of the pressed row's top at the press
    int32_t pressed_row;     // -1: none
    int32_t dragged_row;     // -1: no drag running
    int32_t drop_slot;       // -1: none
    float grab_offset;       // press y - pressed row top
};
#define UI_REORDER_IDLE UiReorder{0.0f, 0.0f, 0.0f, -1, -1, -1, 0.0f}

// ---- The drag. press records a press on a row (a press during a drag is a bug). update
// advances it while the button is down and returns true while a drag runs: a drag starts once
// the mouse is more than 4 px from the press; the drop slot is the row slot whose centre is
// nearest to the mouse, within 0..row_count-1. Fatal: NULL state, negative row or row_count,
// stride not positive, a drag over an empty list.
void ui_reorder_press(UiReorder* r, int32_t row, float row_top, float mouse_x, float mouse_y);
bool ui_reorder_update(UiReorder* r, float mouse_x, float mouse_y, int32_t row_count, float list_top, float stride,
                       float row_height);
// Where a row that is not dragged is drawn during a drag: the dragged row's place closes up
// and a gap opens at the drop slot. Fatal without a drag, or for the dragged row itself.
int32_t ui_reorder_visual_slot(const UiReorder* r, int32_t row);
bool ui_reorder_idle(const UiReorder* r);    // no row pressed and no drag
bool ui_reorder_active(const UiReorder* r);  // a drag runs
void ui_reorder_reset(UiReorder* r);         // back to idle

// ---- The move. Element `from` of `count` elements of `element_size` bytes goes to index `to`,
// the ones between shifting by one; moving the dragged row to the drop slot gives the order
// the drag showed. Fatal: NULL rows, element size outside 1..64, negative count, from or to
// outside 0..count-1.
void ui_reorder_move(void* rows, int32_t element_size, int32_t count, int32_t from, int32_t to);
