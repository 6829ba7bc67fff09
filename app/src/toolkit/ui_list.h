// ui_list: the list panels show their rows with, in three forms: a flat list of selectable
// rows, a flat list whose rows the user reorders by dragging, and a list grouped into
// collapsible sections with a search field and a scrollbar of its own. The panel describes the
// list each frame in a UiListDesc; rows are known by index only. The list keeps no state: the
// grouped list's scroll, search and collapsed sections live in the caller's UiListState, a
// drag in the caller's UiReorder.
// Threads: UI thread only, inside a panel's frame callback.
#pragma once
#include <stdint.h>

#include "toolkit/ui_lib.h"
#include "toolkit/ui_reorder.h"

enum {
    UI_LIST_QUERY_CAP = 64,       // search bytes including the NUL
    UI_LIST_COLLAPSED_MAX = 64,   // collapsed sections remembered
    UI_LIST_KEY_LEN = 36,         // section keys compare on this many characters (identifier text)
    UI_LIST_SEARCH_MIN_ROWS = 9,  // a grouped list with search shows its field from this many rows
};

// One per grouped list, kept by its panel across frames; all zero is a valid start.
struct UiListState {
    float scroll;          // kept by the list's scrollbar
    float content_height;  // written every frame: the rows' height without the search band
    char query[UI_LIST_QUERY_CAP];
    uint32_t query_len;
    uint8_t focus_request;  // 1: the search field takes the keyboard focus (and resets it)
    char collapsed[UI_LIST_COLLAPSED_MAX][UI_LIST_KEY_LEN + 1];
    int32_t collapsed_count;
};

// Filled by the panel each frame. The form follows from it: section_count set → grouped;
// else reorder 1 → reorder; else select. Any number of rows: the drawing visits only the rows
// that can be seen (a grouped list scrolls, a flat one sits in the panel's scrolled region).
struct UiListDesc {
    UiPanel* panel;    // hover and clicks are tested for it
    UiRect rect;       // x, y of the first row and the width; grouped: also the visible height
    UiRect hit_rect;   // reorder: with a positive height, presses and hover count only inside it
    int32_t count;
    float row_height;  // > 0
    uint8_t center_labels;
    // Draws a row's body in place of its label; optional.
    void (*draw_row)(UiContext* ctx, int32_t row, UiRect rect, bool selected, void* user);
    const char* (*label_of)(int32_t row, void* user);
    bool (*is_selected)(int32_t row, void* user);  // optional
    void (*on_select)(int32_t row, void* user);    // optional: a click on a row
    uint8_t reorder;
    UiReorder* reorder_state;
    void (*on_move)(int32_t from, int32_t to, void* user);  // a finished drag
    // Optional, reorder lists: a press on a row; true consumes it (no drag starts).
    bool (*on_press)(int32_t row, UiRect row_rect, UiVec2 mouse, void* user);
    int32_t (*section_count)(void* user);
    const char* (*group_key)(int32_t section, void* user);
    const char* (*group_name)(int32_t section, void* user);
    int32_t (*row_group)(int32_t row, void* user);  // a section outside 0..count-1 hides the row
    uint8_t search;                  // 1: a search field when the grouped list has > 8 rows
    const char* search_placeholder;  // NULL: "Search"
    UiListState* state;
    void* user;
};

// Draws the list and delivers its events through the callbacks. A reorder list draws the row
// being dragged on its panel's top sub-layer: give such a panel a layer_span of 2 or more, or
// the labels of the rows it passes show through it. Fatal: NULL ctx, desc or
// panel, row height not positive, a negative count, and what each form needs (label_of for
// select lists and searches, the reorder state and on_move for reorder lists, the state and
// the three group callbacks for grouped lists; a grouped list cannot reorder).
void ui_list(UiContext* ctx, const UiListDesc* desc);
// The height the list needs: flat, stride × count - gap (0 for no rows); grouped, the search
// band when shown plus the sections, at least one row height. Fatal: NULL ctx or desc, a
// grouped desc without state.
float ui_list_measure(UiContext* ctx, const UiListDesc* desc);

// ---- Exposed for tests. Whether a row passes the search (ASCII case-insensitive substring of
// its label); how many sections have a row that passes.
bool ui__list_row_matches(const UiListDesc* desc, int32_t row);
int32_t ui__list_shown_sections(UiContext* ctx, const UiListDesc* desc);
