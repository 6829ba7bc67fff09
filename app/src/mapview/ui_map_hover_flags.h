// ui_map_hover_flags: the per-frame hover marks of the grid (bit 8 of a cell's flag byte in the
// viewport texture: the cell under the pointer, the cell the cell panel shows, a running cell
// marquee, a rectangular multi-cell selection) and the window's cursor over the map. Each frame
// clears exactly the bits the previous frame set, even after the texture window moved.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct UiContext;

// Once per frame at the start of the map panel's frame (NULL is a programming error). Nothing
// until the texture is ready and the map is ready.
void ui_map_hover_flags_apply(UiContext* ctx);
// Sets the hover bit of one texture cell (0..511 on both axes; others are programming errors)
// and grows the box the next frame clears.
void hover_tag(int32_t local_row, int32_t local_col);
// Forgets the marks without touching the texture (a new map's texture starts empty).
void ui_map_hover_flags_reset(void);
