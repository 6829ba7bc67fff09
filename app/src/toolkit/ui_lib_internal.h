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

// The frame's pointer inside r.
static inline bool ui__mouse_in(const UiContext* ctx, UiRect r)
{
    return ui__rect_contains(r, ctx->input.mouse_x, ctx->input.mouse_y);
}

// Whether the two rectangles share any area (touching edges do not count).
static inline bool ui__rect_overlaps(UiRect a, UiRect b)
{
    return !(a.x + a.w <= b.x || a.y + a.h <= b.y || a.x >= b.x + b.w || a.y >= b.y + b.h);
}

// Whether hay holds the needle's needle_len bytes as one run, ASCII letters compared without
// regard to case and every other byte exactly: the search rule of lists and dropdowns.
static inline bool ui__contains_ascii_nocase(const char* hay, const char* needle, uint32_t needle_len)
{
    if (needle_len == 0) return true;
    for (const char* h = hay; *h; h++) {
        uint32_t i = 0;
        for (; i < needle_len && h[i]; i++) {
            char a = h[i], b = needle[i];
            if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
            if (a != b) break;
        }
        if (i == needle_len) return true;
    }
    return false;
}
