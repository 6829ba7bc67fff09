// ui_map_label_click: the text rectangles of the outline items and the Shift-click on the grid.

#include "mapview/ui_map_label_click.h"

#include "axes/labels.h"
#include "mapview/ui_map.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"

#include <math.h>
#include <stb/stb_ds.h>

// Tells whether the pointer is on the text strip of a row or column outline item, and acts on
// Shift presses on the grid. ui_map_cursor_on_outline_item finds the length and offset of a label
// or heading; ui_map_mouse_on_outline_item_at rebuilds the strip on screen from camera, zoom and
// font metrics. ui_map_shift_click_label reads the axis state and toggles a label or starts a
// marquee in the shared input state. Axis 1 means rows and axis 2 columns.
OS_FATAL_MODULE(ui_map_label_click, "app/src/mapview/ui_map_label_click.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_label_click_fatal, cond, msg)

static float ui_map_label_click__zoom(void)
{
    float s = ui_map_view()->scale;
    return s > 0.0f ? s : 1.0f;
}

// A label's text length at the scaled size s: its measured width rescaled from the size it was
// measured at.
static float ui_map_label_click__label_len(const Label* l, float s)
{
    // A width of 80 measured at size 16 becomes 160 at s = 32. Without a recorded size the width
    // is used unscaled, which also avoids dividing by zero.
    return l->font_size > 0.0f ? l->width * s / l->font_size : l->width;
}

float ui_map_label_gap(float s, float dpi) { return 0.6f * s * dpi + 16.0f * dpi; }

bool ui_map_cursor_on_outline_item(int axis, int64_t slot)
{
    CHECK(axis == 1 || axis == 2, "ui_map_cursor_on_outline_item: invalid axis");
    if (slot < 0) return false;
    float S = ui_map_label_click__zoom();
    float s = S * g3_context()->style.text_size;
    if (get_type(axis, slot)) {
        const Heading* h = get_heading_with_index(axis, slot);
        UiContext* ui = ui_lib_runtime_context();
        if (!h || !ui) return false;
        float w = ui_text_measure_width(ui, h->label.buffer, (uint32_t)h->label.length, g3_context()->style.text_size,
                                        h->bold ? 1 : 0, 0.0f);
        // The width was measured at the unscaled text size, hence the factor S. The offset is in
        // world units and grows with the level: -400 at level 0, -800 at level 2.
        return ui_map_mouse_on_outline_item_at(axis, slot, w * S, -(200.0f * (float)h->level + 400.0f));
    }
    const Label* l = get_label_with_index(axis, slot);
    if (!l) return false;
    return ui_map_mouse_on_outline_item_at(axis, slot, ui_map_label_click__label_len(l, s), 0.0f);
}

bool ui_map_mouse_on_outline_item_at(int axis, int64_t slot, float w, float o)
{
    // 1.
    UiContext* ui = ui_lib_runtime_context();
    if (slot < 0 || w < 0.0f || !ui) return false;
    CHECK(axis == 1 || axis == 2, "ui_map_mouse_on_outline_item_at: invalid axis");
    const MapView* v = ui_map_view();
    // 2.
    float S = ui_map_label_click__zoom();
    float s = S * g3_context()->style.text_size;
    if (!(s > 0.0f)) return false;
    float dpi = ui_dpi_scale(ui);
    // 3.
    float G = ui_map_label_gap(s, dpi);
    float asc = ui_text_ascent(ui, s, 0);
    float desc = gfx_text_descent(gfx_text_get(), s, 0);
    float h = asc + fabsf(desc);
    float E = h / 2.0f;
    // 4. Whole world units, as the outline drawing places its anchors.
    float Px = truncf(v->pitch_x), Py = truncf(v->pitch_y);
    // 5.
    float wx = axis == 1 ? o - Px : (float)slot * Px;
    float wy = axis == 1 ? (float)slot * Py : o - Py;
    // World to screen with the camera at the viewport's centre: wx 300, offset 100, scale 2 and
    // half_w 400 give 800. Rounding puts the anchor on a whole pixel.
    float sx = roundf((wx - v->offset_x) * v->scale + v->half_w);
    float sy = roundf((wy - v->offset_y) * v->scale + v->half_h);
    float ax = axis == 1 ? sx - G + asc / 2.0f : sx;
    float ay = axis == 1 ? sy : sy - G + asc / 2.0f;
    // 6. Every label of the axis is as long as its widest one.
    float wmax = 0.0f;
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    // Goes through the axis's whole buffer on each call, so the cost grows with the number of
    // labels held there.
    for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
        float lw = ui_map_label_click__label_len(&buf->by_slot[i].value, s);
        if (lw > wmax) wmax = lw;
    }
    // A short label can thus be hit across the full width of the longest. With no measured label,
    // the text height stands in as the minimum.
    float F = fmaxf(w, wmax > 0.0f ? wmax : h);
    // 7.
    float R = o < 0.0f ? v->scale * -o : 0.0f;
    // 8.-9.
    float px, py;
    input_get_mouse_pos(&px, &py);
    // The strip reaches F pixels away from the grid and R back toward it. R is 0 for a label; a
    // heading at offset -400 and scale 0.5 gets 200 pixels.
    if (axis == 1)
        return px >= ax - F && px <= ax + R && py >= ay - E - 2.0f * dpi && py <= ay + E + 2.0f * dpi;
    return px >= ax - E - 2.0f * dpi && px <= ax + E + 2.0f * dpi && py >= ay - F && py <= ay + R;
}

void ui_map_shift_click_label(void)
{
    MapAxisState s = ui_map__axis_state();
    // Only a column is under the pointer here. Headings and labels without a hash are left alone.
    if (s.row < 0 && s.col >= 0) {
        if (get_type(2, s.col)) return;
        const Label* l = get_label_with_index(2, s.col);
        if (l && l->hash) toggle_explicit_label_selection(2, l->hash);
        return;
    }
    if (s.row >= 0 && s.col < 0) {
        if (get_type(1, s.row)) return;
        const Label* l = get_label_with_index(1, s.row);
        if (l && l->hash) toggle_explicit_label_selection(1, l->hash);
        return;
    }
    if (s.row >= 0 && s.col >= 0) {
        if (get_type(1, s.row) || get_type(2, s.col)) return;
        MapInputState* mi = input_map_state();
        mi->marquee_active = 1;
        // Button 0 lets the left release open the panel for this marquee, as button 1 does for the
        // one started in ui_map__on_right_down.
        mi->marquee_button = 0;
        mi->marquee_start_row = mi->marquee_end_row = s.row;
        mi->marquee_start_col = mi->marquee_end_col = s.col;
    }
}
