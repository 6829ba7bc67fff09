// ui_lib_internal: the small helpers every module of the UI library shares, so that a hit test
// or a clamp means the same everywhere. Included by the toolkit's own .cpp files only.
// Threads: any.
#pragma once
#include "toolkit/ui_lib.h"

static inline float ui__maxf(float a, float b) { return a > b ? a : b; }
static inline float ui__minf(float a, float b) { return a < b ? a : b; }
static inline float ui__clampf(float v, float lo, float hi) { return ui__minf(hi, ui__maxf(lo, v)); }
static inline uint32_t ui__maxu(uint32_t a, uint32_t b) { return a > b ? a : b; }
static inline uint32_t ui__minu(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Left and top edges inside, right and bottom edges outside: neighbouring rectangles never
// both contain a point.
static inline bool ui__rect_contains(UiRect r, float px, float py)
{
    return r.x <= px && px < r.x + r.w && r.y <= py && py < r.y + r.h;
}
