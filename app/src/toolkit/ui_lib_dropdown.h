// ui_lib_dropdown: the one dropdown of the interface. A panel opens it from its own button
// and either lets the library draw the standard popup list (search field past 8 items,
// keyboard and mouse picking, 8 visible rows) or draws its own popup and reports its rect.
// The state is the UiContext's `dd` member; while a popup is up it owns the pointer under it.
// Threads: UI thread only, inside a panel's frame callback (close also between frames).
#pragma once
#include <stdint.h>

#include "toolkit/ui_lib.h"

// ---- Opening and closing. toggle closes the dropdown of `label` when it is open, else
// closes any other and opens this one under `anchor` (the opening button).
void ui_dropdown_toggle(UiContext* ctx, const char* label, UiRect anchor);
void ui_dropdown_close(UiContext* ctx);
bool ui_dropdown_is_open(const UiContext* ctx, const char* label);

// ---- The standard popup list of the current panel's open dropdown (nothing and false
// otherwise). Items are NUL-terminated (NULL shows as an empty row). True when an item was
// picked this frame: *picked = its index into items, and the dropdown is closed. More items
// than UI_DD_ITEMS_MAX are not an error: the first matches are listed with a last line that
// says how many were left out (the search reaches all of them). 0 items close it.
// The owner panel needs a layer_span of at least 2.
bool ui_dropdown_popup_list(UiContext* ctx, const char* const* items, uint32_t item_count, uint32_t* picked);

// ---- A popup the caller draws: report its rect every frame (a rect of positive size blocks
// the pointer under it); Escape or a press outside popup and anchor closes.
void ui_dropdown_end(UiContext* ctx, UiRect popup);
// A second panel that draws the popup and receives the pointer over it; NULL clears.
void ui_dropdown_set_popup_panel(UiContext* ctx, UiPanel* panel);
