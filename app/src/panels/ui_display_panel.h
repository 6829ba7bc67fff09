// ui_display_panel (workspace, data and map panels): the "display" panel chooses what the open
// map shows: the "Count" column, the cell value keys (stored at once) and the data files'
// columns beside the labels (saved with the map). The frame records one click; the frame loop's
// tick applies it. Owns the panel and the lists it shows, rebuilt from the open map every frame.
// Threads: UI thread only.
#pragma once
#include <stdint.h>
#include "model/ports_panels.h"

struct UiContext;
struct UiPanel;

enum {
    DP_COLUMNS_MAX = 100,    // columns listed per data file
    DP_NAME_CAP = 256,       // a column name whole (at most 255 bytes), as a display column holds it
    DP_TITLE_CAP = 256,
    DP_VISIBLE_ROWS = 6,     // rows a list shows before it scrolls
    DP_COUNT_COLUMN_TYPE = 3,
};
#define DP_COUNT_COLUMN "__count__"

struct DpColumn {
    char name[DP_NAME_CAP];
    int32_t name_len;
    int32_t type;  // 0 text, 1 number, 2 date
    uint8_t selected;
};

// Creates the hidden panel and fills the hooks. Fatal: NULL ctx ("ui_display_panel_init: ui_lib
// runtime not initialised").
void ui_display_panel_init(UiContext* ctx);
// Opens the panel for the open map; nothing unless a workspace and a map are current and the
// map exists. Rebuilds the lists and drops clicks not yet applied.
void ui_display_panel_show(void);
void ui_display_panel_hide(void);
bool ui_display_panel_is_visible(void);
bool ui_display_panel_hit_test(float x, float y);
// Applies the recorded clicks: Count, then a value key, then a column. A value key is removed
// (its row deleted) or appended (its row inserted; ignored when 256 are held); a failed write
// keeps the change in memory and says so in the status line.
void ui_display_panel_tick(void);
void ui_display_panel_frame(UiContext* ctx, UiPanel* panel, void* user);
UiPanel* ui_display_panel(void);  // NULL before init

// Rebuilds the lists from the open map's data files; nothing without an open map.
void dp_refresh_lists(void);
// The selected marks and the count flag from the current display columns.
void dp_sync_column_marks(void);

// ---- What the frame shows.
bool dp_two_files(void);
bool dp_count_shown(void);
int32_t dp_column_count(int32_t axis);  // axis 1 the row file, 2 the column file
const DpColumn* dp_column_at(int32_t axis, int32_t i);
// The panel's width in medium font sizes: 28.125 with two data files, else 22.5.
float dp_width_units(void);
