// ui_box: splits a rectangle into a row or a column of cells, each of a fixed length in pixels
// or a flexible share of what the fixed cells and the gaps leave over.
// Threads: any (no state).
#pragma once
#include <stdint.h>

#include "toolkit/ui_lib.h"

enum {
    UI_BOX_CELLS_MAX = 64,
    UI_BOX_AXIS_X = 0,  // cells side by side (columns)
    UI_BOX_AXIS_Y = 1,  // cells stacked (rows)
};

// size: pixels for a fixed cell, a weight for a flexible one; never negative.
struct UiBoxCell {
    float size;
    uint8_t flexible;
};

// Fills out[0..n-1], one rectangle per cell in order along `axis`, each spanning the rect's
// whole extent across it. Fixed cells keep their length when the rect is too small: flexible
// cells then get 0 and the fixed ones reach past the rect's end. Fatal: NULL cells or out,
// n outside 1..64, a negative gap, rect side or cell size, an axis other than 0 or 1.
void ui_box_split(UiRect rect, int axis, float gap, const UiBoxCell* cells, int n, UiRect* out);
