// ui_timeline: the map view's share of the timeline filter: the overlay panel that draws the
// strip's two range handles, and the two caches of a participant's latest answers to the remote
// column-range and column-histogram queries (32 columns each, oldest first).
// Threads: UI thread only (answers are recorded inside the collaboration dispatcher's call).
#pragma once
#include <stdint.h>

enum {
    UI_TIMELINE_CACHE_CAP = 32,
    UI_TIMELINE_ID_CAP = 64,     // bytes of an asset id or column name, at most 63 and a NUL
    UI_TIMELINE_VALUE_CAP = 32,  // bytes of a range bound, at most 31 and a NUL
    UI_TIMELINE_BINS = 50,
    UI_TIMELINE_COLUMNS_MAX = 128,
    UI_TIMELINE_STATUS_NONE = 0,
    UI_TIMELINE_STATUS_ANSWERED = 2,
    UI_TIMELINE_STATUS_FAILED = 3,
};

struct TimelineRangeEntry {
    char asset_id[UI_TIMELINE_ID_CAP];
    char column[UI_TIMELINE_ID_CAP];
    int32_t column_type;  // as the host echoed it
    int32_t status;       // UI_TIMELINE_STATUS_*
    char min[UI_TIMELINE_VALUE_CAP];
    char max[UI_TIMELINE_VALUE_CAP];
};

struct TimelineHistEntry {
    char asset_id[UI_TIMELINE_ID_CAP];
    char column[UI_TIMELINE_ID_CAP];
    int32_t column_type;
    int32_t status;
    uint32_t counts[UI_TIMELINE_BINS];  // equal-width bins from the column's minimum to its maximum
    int32_t total;                      // values the host reported beside the bins
};

// A column the timeline column panel offers.
struct TimelineColumn {
    char asset_id[UI_TIMELINE_ID_CAP];
    char column[UI_TIMELINE_ID_CAP];
    int32_t column_type;
};

struct TimelineRect {
    float x, y, w, h;
};

// The timeline's state. The column panel fills the column list; whatever lays out the strip
// fills its geometry; the overlay draws from it.
struct TimelineState {
    TimelineColumn columns[UI_TIMELINE_COLUMNS_MAX];
    int32_t column_count;
    int32_t selected;  // -1 none
    int32_t interval_kind;
    float zoom;
    double step;
    uint8_t snap;
    uint8_t strip_shown;
    int32_t strip_ready;  // non-zero once laid out
    TimelineRect strip_hover;
    uint8_t active;
    uint8_t handle1_shown;
    TimelineRect handle1;
    uint8_t handle2_shown;
    TimelineRect handle2;
    uint8_t initialised;
};

struct UiContext;

// ---- Life. init (part of the canvas start-up) zeroes the state, sets its start values and, once
// per run, creates the persistent "timeline-overlay" panel (failure is fatal). shutdown zeroes the
// state again with no column selected; the panel stays with the UI runtime.
void ui_timeline_init(UiContext* ctx);
void ui_timeline_shutdown(void);
// Fills the view's timeline slots (the column answers below). Once at start-up.
void ui_timeline_register_hooks(void);
TimelineState* ui_timeline_state(void);

// ---- Answers. A missing asset id or column is a programming error. An answer for a cached
// (asset id, column) updates its entry in place; a new one is appended, the oldest dropped when
// 32 are cached. Texts are cut at a character boundary to fit their fields. Returns the
// entry's new status (2 answered, 3 failed: values emptied).
int32_t ui_timeline_column_range_resp(const char* asset_id, const char* column, int32_t column_type, int32_t failed,
                                      const char* min_text, const char* max_text);
// bin_count must be 50 and counts present on success (programming errors otherwise).
void ui_timeline_column_histogram_resp(const char* asset_id, const char* column, int32_t column_type, int32_t failed,
                                       const uint32_t* counts, int32_t bin_count, int32_t total);
// Both caches emptied (a session with a host starts or ends).
void ui_timeline_caches_clear(void);

// ---- Readers: the cache in insertion order; NULL past the count.
uint32_t ui_timeline_range_count(void);
const TimelineRangeEntry* ui_timeline_range_at(uint32_t i);
uint32_t ui_timeline_hist_count(void);
const TimelineHistEntry* ui_timeline_hist_at(uint32_t i);
// The entry of (asset id, column), looked up with the same cut as the insert; NULL when none.
const TimelineRangeEntry* ui_timeline_range_find(const char* asset_id, const char* column);

// ---- The overlay panel's frame: the handles, while the strip is hovered or active.
struct UiPanel;
void ui_timeline_draw_overlay(UiContext* ctx, UiPanel* panel, void* user_data);
