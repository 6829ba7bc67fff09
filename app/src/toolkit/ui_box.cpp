/*
 * Divides a rectangle into a row or column of cells: one pass sums fixed lengths and flexible
 * weights, a second places the cells from the leading edge.
 */
#include "toolkit/ui_box.h"

#include "platform/os/os_crash.h"

OS_FATAL_MODULE(ui_box, "app/src/toolkit/ui_box.cpp")

static float ui__box_axis_len(UiRect r, int axis)
{
    OS_CHECK(ui_box_fatal, axis == UI_BOX_AXIS_X || axis == UI_BOX_AXIS_Y, "ui__box_axis_len: bad axis");
    OS_CHECK(ui_box_fatal, r.w >= 0.0f, "ui__box_axis_len: negative width");
    OS_CHECK(ui_box_fatal, r.h >= 0.0f, "ui__box_axis_len: negative height");
    return axis == UI_BOX_AXIS_X ? r.w : r.h;
}

void ui_box_split(UiRect rect, int axis, float gap, const UiBoxCell* cells, int n, UiRect* out)
{
    OS_CHECK(ui_box_fatal, cells, "ui_box_split: cells NULL");
    OS_CHECK(ui_box_fatal, out, "ui_box_split: out NULL");
    OS_CHECK(ui_box_fatal, n >= 1, "ui_box_split: n below one");
    OS_CHECK(ui_box_fatal, n <= UI_BOX_CELLS_MAX, "ui_box_split: n over cap");
    OS_CHECK(ui_box_fatal, gap >= 0.0f, "ui_box_split: negative gap");
    float len = ui__box_axis_len(rect, axis);

    // 1.
    float fixed_total = 0.0f, weight_total = 0.0f;
    for (int i = 0; i < n; i++) {
        OS_CHECK(ui_box_fatal, cells[i].size >= 0.0f, "ui_box_split: negative cell size");
        // The size of a flexible cell is a weight, not a length.
        if (cells[i].flexible) weight_total += cells[i].size;
        else fixed_total += cells[i].size;
    }
    // 2.
    float leftover = len - fixed_total - (float)(n - 1) * gap;
    // Fixed cells never shrink: when they and the gaps exceed len, flexible cells get zero and the
    // last cells can run past rect.
    if (leftover < 0.0f) leftover = 0.0f;
    // 3.
    float at = axis == UI_BOX_AXIS_X ? rect.x : rect.y;
    for (int i = 0; i < n; i++) {
        float l = cells[i].size;
        // With len 100, gap 10 and cells fixed 20, weights 1 and 3, leftover is 60, giving 15 and
        // 45. The test avoids 0/0 when all weights are zero.
        if (cells[i].flexible) l = weight_total > 0.0f ? cells[i].size / weight_total * leftover : 0.0f;
        out[i] = axis == UI_BOX_AXIS_X ? UiRect{at, rect.y, l, rect.h} : UiRect{rect.x, at, rect.w, l};
        at += l + gap;
    }
}
