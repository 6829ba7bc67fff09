// legend_panel_core: the one body of the legend and overlay-legend panels. Each panel module
// owns a LegendPanel and a LegendPanelDesc saying which of the open map's two lists it edits;
// this module lists every state of the user with the list's entries first, lets up to six be
// picked, dragged into order and have their colour or count hidden, and switches the list's
// paint flag and count mode.
// Threads: UI thread only.
#pragma once
#include "maps/ui.h"
#include "queries/db_map_records.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_reorder.h"

#include <stdint.h>

enum {
    LEGEND_PANEL_ROWS_MAX = 64,
    LEGEND_PANEL_PICKS_MAX = 6,
    LEGEND_PANEL_ICONS = 4,  // colour toggle dark, white; count toggle dark, white
    LEGEND_PANEL_PRESS_NONE = 0,
    LEGEND_PANEL_PRESS_COLOR = 2,
    LEGEND_PANEL_PRESS_COUNT = 3,
};

// One row of the list: a state, whether it is picked, and its two flags when it is.
struct LegendPanelRow {
    Uuid state_id;
    uint8_t in_legend;
    uint8_t color_hidden;
    uint8_t count_hidden;
};

// What tells the two panels apart. `which` is LEGEND_WHICH_LEGEND or LEGEND_WHICH_COMP.
struct LegendPanelDesc {
    const char* name;     // the panel's name (and stored size key)
    const char* prefix;   // of its messages
    const char* title;
    const char* list_id;  // the row list's scrollbar
    const char* icon_labels[LEGEND_PANEL_ICONS];
    int which;
    UiPanelKind kind;
    UiPanelFrameFn frame;
};

struct LegendPanel {
    const LegendPanelDesc* desc;
    UiContext* ctx;
    UiPanel* panel;
    uint64_t icons[LEGEND_PANEL_ICONS];
    LegendPanelRow rows[LEGEND_PANEL_ROWS_MAX];
    int32_t row_count;
    int32_t press_phase;  // LEGEND_PANEL_PRESS_*
    int32_t pressed_row;  // -1 none
    UiReorder drag;
    float scroll;
    float list_x, list_top, list_w;  // from the last frame, for the release test
    LegendEntry commit[LEGEND_PANEL_ROWS_MAX];
};

// The count modes' captions, 0..4.
const char* legend_panel_count_caption(uint8_t mode);

// ---- Life. init creates the four icons and the hidden panel (17.5 units wide, wider where its
// hint needs it). Fatal: NULL
// ctx ("<name>_init: ui_lib runtime not initialised"), no panel ("<prefix>: panel create
// failed"). shutdown releases the icons.
void legend_panel_init(LegendPanel* lp, UiContext* ctx, const LegendPanelDesc* desc);
void legend_panel_shutdown(LegendPanel* lp);

// ---- Showing. show drops any press and drag, scrolls to the top, rebuilds the rows, and
// places a hidden panel at its full size beside the legend it edits (centred while no map shows
// it) and shows it. hide drops the press and drag and hides a shown panel.
void legend_panel_show(LegendPanel* lp);
void legend_panel_hide(LegendPanel* lp);
bool legend_panel_is_visible(const LegendPanel* lp);
bool legend_panel_hit_test(const LegendPanel* lp, float x, float y);

// ---- Rows: the list's entries whose state exists, in list order and picked, then every other
// state in state order; at most 64.
void legend_panel_refresh_rows(LegendPanel* lp);
// Writes the picked rows, in row order, as the map's list (the view's reorder operation).
void legend_panel_commit(LegendPanel* lp);

// ---- The row list's events, exposed for tests. Indexes outside the rows are fatal.
// select: a picked row leaves the list; another joins while fewer than six are picked.
void legend_panel_on_select(LegendPanel* lp, int32_t row);
void legend_panel_on_move(LegendPanel* lp, int32_t from, int32_t to);
// A press at `point` on the row's rectangle: true (and the press recorded) on a picked row's
// colour or count toggle.
bool legend_panel_row_hit(LegendPanel* lp, int32_t row, UiRect rect, UiVec2 point);

// The frame callback's body.
void legend_panel_frame(LegendPanel* lp, UiContext* ctx, UiPanel* panel);
// The list's visible rows for `row_count` rows: the count held to 4..8.
int32_t legend_panel_visible_rows(int32_t row_count);
