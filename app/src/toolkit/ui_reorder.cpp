/*
 * Tracks one row drag and computes where rows belong while it runs. A press only records the row
 * and the mouse position; later updates turn it into a drag and recompute the drop slot from the
 * current mouse position. The drawing helper reads the dragged row and the drop slot, so it works
 * only after an update has returned true. Nothing here ends a drag except the reset, so the caller
 * reads the drop slot first and resets afterwards. The array move uses none of this state and
 * works on plain bytes.
 */
#include "toolkit/ui_reorder.h"

#include "platform/os/os_crash.h"

#include <math.h>
#include <string.h>

OS_FATAL_MODULE(ui_reorder, "app/src/toolkit/ui_reorder.cpp")

static const float UI_REORDER_DRAG_PX = 4.0f;

// ---- The drag -----------------------------------------------------------------------------

void ui_reorder_press(UiReorder* r, int32_t row, float row_top, float mouse_x, float mouse_y)
{
    OS_CHECK(ui_reorder_fatal, r, "ui_reorder_press: r is NULL");
    OS_CHECK(ui_reorder_fatal, row >= 0, "ui_reorder_press: negative row");
    // A zeroed state has dragged_row 0 and fails here, so a new state must start as
    // UI_REORDER_IDLE. A second press before any drag began is accepted and replaces the first.
    OS_CHECK(ui_reorder_fatal, r->dragged_row < 0, "ui_reorder_press: press while already dragging");
    r->press_x = mouse_x;
    r->press_y = mouse_y;
    r->pressed_top = row_top;
    r->pressed_row = row;
    r->drop_slot = -1;
}

bool ui_reorder_update(UiReorder* r, float mouse_x, float mouse_y, int32_t row_count, float list_top, float stride,
                       float row_height)
{
    OS_CHECK(ui_reorder_fatal, r, "ui_reorder_update: r is NULL");
    OS_CHECK(ui_reorder_fatal, row_count >= 0, "ui_reorder_update: negative row_count");
    OS_CHECK(ui_reorder_fatal, stride > 0.0f, "ui_reorder_update: non-positive stride");
    // 1.
    if (r->pressed_row < 0 && r->dragged_row < 0) return false;
    // 2.
    if (r->dragged_row < 0) {
        float dx = mouse_x - r->press_x, dy = mouse_y - r->press_y;
        // Squares are compared, so no root is needed. Exactly 4 px still counts as a click: 4, 0
        // gives 16 and stays, while 3, 3 gives 18 and starts the drag.
        if (dx * dx + dy * dy <= UI_REORDER_DRAG_PX * UI_REORDER_DRAG_PX) return false;
        // From here on the distance is not tested again, so moving back to the press point does
        // not cancel the drag. pressed_row stays set too.
        r->dragged_row = r->pressed_row;
        r->grab_offset = r->press_y - r->pressed_top;
    }
    // 3. The mouse, not the floating row's drawn place, picks the slot.
    float slot = floorf((mouse_y - list_top - row_height * 0.5f) / stride + 0.5f);
    // With list_top 100, stride 20 and row_height 18, a mouse at 135 gives 26 / 20 + 0.5 = 1.8, so
    // slot 1, whose centre is 129. Clamping happens while the value is still a float, so a mouse
    // far outside the list cannot overflow the conversion to int32_t.
    if (slot > (float)(row_count - 1)) slot = (float)(row_count - 1);
    if (slot < 0.0f) slot = row_count > 0 ? 0.0f : -1.0f;
    OS_CHECK(ui_reorder_fatal, slot >= 0.0f, "ui_reorder_update: drop slot underflow");
    r->drop_slot = (int32_t)slot;
    // 4.
    return true;
}

int32_t ui_reorder_visual_slot(const UiReorder* r, int32_t row)
{
    OS_CHECK(ui_reorder_fatal, r, "ui_reorder_visual_slot: r is NULL");
    OS_CHECK(ui_reorder_fatal, r->dragged_row >= 0, "ui_reorder_visual_slot: not dragging");
    OS_CHECK(ui_reorder_fatal, row != r->dragged_row, "ui_reorder_visual_slot: origin asked");
    // First number the rows as if the dragged one were gone, then skip the gap. With row 1 dragged
    // to slot 3, rows 0, 2, 3, 4 are drawn at 0, 1, 2, 4.
    int32_t k = row > r->dragged_row ? row - 1 : row;
    return k >= r->drop_slot ? k + 1 : k;
}

bool ui_reorder_idle(const UiReorder* r)
{
    OS_CHECK(ui_reorder_fatal, r, "ui_reorder_idle: r is NULL");
    bool idle = r->pressed_row < 0 && r->dragged_row < 0;
    // Setting only the two row fields to -1 by hand would trip this; ui_reorder_reset clears the
    // slot with them.
    OS_CHECK(ui_reorder_fatal, !(idle && r->drop_slot >= 0), "ui_reorder_idle: idle but drop slot armed");
    return idle;
}

bool ui_reorder_active(const UiReorder* r)
{
    OS_CHECK(ui_reorder_fatal, r, "ui_reorder_active: r is NULL");
    if (r->dragged_row < 0) return false;
    OS_CHECK(ui_reorder_fatal, r->drop_slot >= 0, "ui_reorder_active: drag without drop slot");
    return true;
}

void ui_reorder_reset(UiReorder* r)
{
    OS_CHECK(ui_reorder_fatal, r, "ui_reorder_reset: r is NULL");
    *r = UI_REORDER_IDLE;
}

// ---- The move -----------------------------------------------------------------------------

void ui_reorder_move(void* rows, int32_t element_size, int32_t count, int32_t from, int32_t to)
{
    OS_CHECK(ui_reorder_fatal, rows, "ui_reorder_move: rows is NULL");
    OS_CHECK(ui_reorder_fatal, element_size >= 1, "ui_reorder_move: zero element size");
    OS_CHECK(ui_reorder_fatal, element_size <= UI_REORDER_ELEMENT_MAX, "ui_reorder_move: element too large");
    OS_CHECK(ui_reorder_fatal, count >= 0, "ui_reorder_move: negative count");
    OS_CHECK(ui_reorder_fatal, from >= 0 && from < count, "ui_reorder_move: bad from");
    OS_CHECK(ui_reorder_fatal, to >= 0 && to < count, "ui_reorder_move: bad to");
    if (from == to) return;
    uint8_t* base = (uint8_t*)rows;
    size_t es = (size_t)element_size;
    uint8_t saved[UI_REORDER_ELEMENT_MAX];
    // The shift below overwrites the element's old place, so its bytes wait here. They are copied
    // raw, so elements must be of a kind that survives that.
    memcpy(saved, base + (size_t)from * es, es);
    // Moving 1 to 3 in A B C D shifts C D down, giving A C D D, and the final copy makes it A C D
    // B. The ranges overlap when more than one element shifts, hence memmove.
    if (from < to) memmove(base + (size_t)from * es, base + (size_t)(from + 1) * es, (size_t)(to - from) * es);
    else memmove(base + (size_t)(to + 1) * es, base + (size_t)to * es, (size_t)(from - to) * es);
    memcpy(base + (size_t)to * es, saved, es);
}
