// ui_filter_values_panel: the "Filter Values" panel picks the values of one column that keep
// labels in view (value filters of the pending filter set) and, for number and date columns,
// edits the column's range, committed once the fields have stayed the same for 17 frames.
// The value list belongs to the filter engine (fvp_list_edit); the panel flips its selected
// flags and keeps the target, the ten text fields and the commit countdown.
// Threads: UI thread only.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct UiContext;
struct UiPanel;
struct SappEvent;

enum {
    FVP_FIELD_COUNT = 10,
    FVP_FIELD_CAP = 128,      // bytes of one text field, NUL included
    FVP_RANGE_CAP = 32,       // bytes of a last-seen range end, NUL included
    FVP_COMMIT_FRAMES = 17,   // frames a range must stay unchanged before it is committed
    FVP_CELL_CHARS_MAX = 60,  // characters a grid cell shows before its "..."
    FVP_GRID_COLUMNS = 4,
};
// The field indexes (also their widget ids, FVP_FIELD_IDS).
enum {
    FVP_FIELD_NONE = 0,
    FVP_FIELD_SEARCH = 1,
    FVP_FIELD_MIN = 2,
    FVP_FIELD_MAX = 3,
    FVP_FIELD_FROM_DD = 4,
    FVP_FIELD_FROM_MM = 5,
    FVP_FIELD_FROM_YYYY = 6,
    FVP_FIELD_TO_DD = 7,
    FVP_FIELD_TO_MM = 8,
    FVP_FIELD_TO_YYYY = 9,
};
#define FVP_MSG_FULL "at most 255 value filters per map"

// ---- Life. init creates the hidden panel, registers its Escape and hit rows, its transient
// hide and the filter engine's panel slots. Fatal: NULL ctx ("fvp_init: ui_lib runtime not
// initialised").
void ui_filter_values_panel_init(UiContext* ctx);
// Opens the panel on a column (type 0 text, 1 number, 2 date) with the range it has. The texts
// are whole (column names up to 255 bytes); a date range that is not a valid date shows the
// parts that can be read, normalised, and commits nothing until the user edits. Fatal: a NULL
// argument ("fvp_show: asset_id NULL", ...).
void ui_filter_values_panel_show(const char* asset_id, const char* attr_name, int32_t column_type,
                                 const char* range_min, const char* range_max);
// After the pending set changed from elsewhere: the selected flags and the range fields follow
// it (a received range replaces what was being typed and cancels its commit).
void ui_filter_values_panel_refresh(void);
// A close by the user (close button, Escape, the close key): a range still counting down is
// committed when both ends are valid, then the panel hides.
void ui_filter_values_panel_close(void);
// The transient hide of a workspace or map switch: the pending commit is dropped, as the map
// is being left; a focused date part is normalised.
void ui_filter_values_panel_hide(void);
bool ui_filter_values_panel_is_visible(void);
bool ui_filter_values_panel_hit_test(float x, float y);
// Keys while a field of the panel has the focus: the close key, and the previous and next
// value keys between the parts of a date. True when consumed.
bool ui_filter_values_panel_handle_key(const SappEvent* ev);
void filter_values_frame(UiContext* ctx, UiPanel* panel, void* user);
UiPanel* ui_filter_values_panel(void);  // NULL before init

// ---- Date parts. clamp rewrites a non-empty part: day 01..31, month 01..12, year 1900..2100.
void fvp_date_part_clamp(int32_t field);
// True when a given part is out of range, or all three are given and the day is past the
// month's length (Gregorian leap years). False when all are empty or some are empty.
bool fvp_date_parts_invalid(const char* day, const char* month, const char* year);
bool fvp_is_empty_or_iso_date(const char* text);

// ---- Search and grid text. A value passes when the search is empty or occurs in it, ASCII
// letters folded (no locale). cell_label writes into out (cap bytes) the value as a cell shows
// it: whole when it fits `fits`, else at most 60 characters cut on a UTF-8 boundary and "...".
bool fvp_value_passes_search(const char* value, const char* search);
void fvp_cell_label(const char* value, bool (*fits)(const char* text, void* user), void* user, char* out, size_t cap);

// ---- What the frame works from (tests and the program's checks).
const char* fvp_field_text(int32_t field);
int32_t fvp_focused_field(void);
int32_t fvp_commit_countdown(void);
bool fvp_depend(void);
const char* fvp_attr_name(void);
