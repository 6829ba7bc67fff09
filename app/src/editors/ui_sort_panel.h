// ui_sort_panel: the "Sort rows" / "Sort columns" panel edits the one sort being edited
// (sort_edit_get) of an axis or a heading: its type, its number or grouping column, the order of
// its states and up to three percentage bands, and applies it after every change. Owns the
// attribute and state rows it lists, the band fields being typed and the state list's drag.
// Lower layers reach it through `SortPanelHooks`, filled by ui_sort_panel_init; an empty hook
// does nothing and answers false. Threads: UI thread only.
#pragma once
#include <stdint.h>
#include "model/ports_editors.h"

struct UiContext;
struct UiPanel;

enum {
    SOP_ATTR_ROWS_MAX = 128,
    SOP_STATE_ROWS_MAX = 64,
    SOP_BAND_COUNT = 3,
    SOP_BAND_NUMBER_CAP = 32,   // a band's number field, NUL included
    SOP_BAND_NAME_CAP = 256,    // a band's name field, NUL included
    SOP_BAND_PERCENT_MAX = 100,
    SOP_VISIBLE_ROWS = 6,       // rows a list counts at most for the panel's floor height
};
#define SOP_MSG_DUPLICATE_1 "Two bands share a name."
#define SOP_MSG_DUPLICATE_2 "Only the first one is created."

// ---- Life. init creates the hidden panel, registers its Escape and hit rows and its
// transient hide, and fills g_sort_panel_hooks. Fatal: NULL ctx ("ui_sort_panel_init: ui_lib
// runtime not initialised").
void ui_sort_panel_init(UiContext* ctx);
// Rebuilds the rows and the band fields from sort_edit; recentre false raises a shown panel
// where it is, else the panel is centred and shown. Nothing before init.
void ui_sort_panel_show(bool recentre);
// Commits the band fields, ends a drag and hides the panel. Nothing before init.
void ui_sort_panel_hide(void);
bool ui_sort_panel_is_visible(void);
bool ui_sort_panel_hit_test(float x, float y);
void ui_sort_panel_frame(UiContext* ctx, UiPanel* panel, void* user);
UiPanel* ui_sort_panel(void);  // NULL before init

// ---- Editing sort_edit (the frame's clicks; exposed for the program's other callers and tests).
// Writes the band fields into sort_edit: numbers read with an overflow check and held to
// 0..100 (the field then shows the held value), names cut to 255 bytes.
void sop_commit_band_fields(void);
// An "Order by" click (types 1..5): the type on again turns the sort off.
void sop_type_click(int32_t type);
// A number field's text as a band value: digits only, 0 for none, held to 0..100.
int64_t sop_band_value_from_text(const char* text);
// Rows as the frame lists them; whole column names.
int32_t sop_attr_row_count(void);
const char* sop_attr_row(int32_t row);
int32_t sop_state_row_count(void);
const char* sop_state_row_id(int32_t row);
bool sop_state_row_selected(int32_t row);
// The list callbacks: a click on a row, a finished drag from one row to another.
void sop_state_on_select(int32_t row, void* user);
void sop_state_on_move(int32_t from, int32_t to, void* user);
void sop_attr_on_select(int32_t row, void* user);
const char* sop_band_number_text(int32_t band);
const char* sop_band_name_text(int32_t band);
bool sop_bands_share_a_name(void);
