// ui_map_hover_labels: in the free layout, two tabs that slide out beside the hovered item, one
// with its row label's text and one with its column label's. A Shift-click pins them (the free
// layout's editing sets `pinned` and the anchor); pinned tabs more than half open are buttons
// the next frame's hover marks and left press read.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct HoverRect {
    float x, y, w, h;
};

struct HoverAxisLabels {
    uint8_t row_button_shown, col_button_shown;  // the tab is a button this frame
    uint8_t pinned;
    uint64_t anchor_row_hash, anchor_col_hash;
    float anchor_x, anchor_y;  // world top-left of the item's slot box
    uint8_t anchor_valid;
    HoverRect row_button;
    uint64_t row_button_row_hash, row_button_col_hash;
    HoverRect col_button;
    uint64_t col_button_row_hash, col_button_col_hash;
    float row_reveal, col_reveal;  // 0..1
    double last_time;              // 0 before the first call
};

struct UiContext;

// The one record; the free layout's editing pins, unpins and reads it.
HoverAxisLabels* ui_map_hover_labels(void);
// Once per frame, last of the free layout's overlays. In grid layout only the shown flags clear.
void ui_map_draw_hover_axis_labels(UiContext* ctx);
// Whether a window point lies on a tab registered as a button (left and top edges included).
bool ui_map_hover_labels_on_button(float x, float y);
// Tests: the clock (NULL: the UI runtime's) and back to zero.
void ui_map_hover_labels_testing_set_clock(double (*now_seconds)(void));
void ui_map_hover_labels_reset(void);
