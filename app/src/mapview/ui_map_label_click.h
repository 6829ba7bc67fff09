// ui_map_label_click: whether the pointer is on the text of an outline item (a label or a
// heading) of the grid layout, the Shift-click that toggles a label in the label selection, and
// the test the context panel applies to a plain click. A label counts as hit only on its text
// rectangle, which is as long as the axis's widest label; a heading's rectangle reaches back
// from its text to the label band. Axis 1 rows, 2 columns. Threads: UI thread only.
#pragma once
#include <stdint.h>

// Whether the pointer is on the text of the item at `slot`; another axis is fatal, a negative
// slot or a missing label or heading gives false.
bool ui_map_cursor_on_outline_item(int axis, int64_t slot);
// The text-rectangle test: text length in window pixels, depth offset in world units (0 for a
// label, negative for a heading by its level).
bool ui_map_mouse_on_outline_item_at(int axis, int64_t slot, float text_len, float depth_offset);
// Shift + left press on the grid: a label alone on its axis toggles in the explicit selection;
// a cell starts the left-button cell marquee; headings and empty space change nothing.
void ui_map_shift_click_label(void);
// The gap between the grid and a label anchor for a scaled text size s, in pixels (tests).
float ui_map_label_gap(float s, float dpi);
