// ui_filter_panel: the "Filter Map" panel chooses what the open map keeps in view: the data
// files' attributes (each opens the filter values panel), the states of the state filter, the
// axes it applies to and whether non-matching labels stay visible. It owns no filter: it reads
// and flips the pending filter set of the filter engine. Owns the attribute lists of the last
// sync (whole column names) and a copy of the show-non-matching pair.
// Threads: UI thread only.
#pragma once
#include <stdint.h>

struct UiContext;
struct UiPanel;

enum {
    FP_ATTRS_MAX = 128,
    FP_VISIBLE_LINES = 6,   // lines a list shows before it scrolls
    FP_LABEL_BYTES = 63,    // bytes of a drawn attribute label; the name behind it stays whole
};

// ---- Life. init creates the hidden panel, registers its Escape and hit rows and its transient
// hide, and fills the engine's filter panel slots. Fatal: NULL ctx ("ui_filter_panel_init:
// ui_lib runtime not initialised").
void ui_filter_panel_init(UiContext* ctx);
// The lists and the show-non-matching copy from the current map and the pending set.
void ui_filter_panel_sync_from_map(void);
// Sized to its content, centred and shown (also when shown). Nothing before init.
void ui_filter_panel_show(void);
void ui_filter_panel_hide(void);
bool ui_filter_panel_is_visible(void);
bool ui_filter_panel_hit_test(float x, float y);
void filter_frame(UiContext* ctx, UiPanel* panel, void* user);
UiPanel* ui_filter_panel(void);  // NULL before init

// True when the pending set holds a value filter, or else a range filter, on this data file and
// attribute (names compared whole). Fatal: NULL attr ("attr_has_filter: attr is NULL").
bool attr_has_filter(const char* asset_id, const char* attr);

// ---- Layout, exposed for tests. Lines of the attribute list (the captions line counts when
// the axes read two files); the extra height of a panel made taller than its content shared
// between the lists by their hidden lines (beyond 6 each).
int32_t fp_attr_lines(void);
int32_t fp_attr_count(int32_t axis);  // 0 the row file, 1 the column file
const char* fp_attr_name(int32_t axis, int32_t i);
void fp_list_overflow(float extra, int32_t attr_lines, int32_t state_lines, float line_h, float* out_attr_extra,
                      float* out_state_extra);
