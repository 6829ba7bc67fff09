/*
 * Draws the panel that edits the pending map filters: by attribute, by state, by axis and for
 * non-matching rows and columns. ui_filter_panel_sync_from_map copies the current map's file ids
 * and column names into s_fp, and filter_frame then draws from that copy plus the pending filters,
 * which it reads live. Clicks are turned into changes of the pending data or into a call that
 * opens the attribute's filter. Init must run before the panel can be shown, and it also fills the
 * hooks through which other modules show, hide and sync it. Layout and drawing share the same line
 * counts, so the two have to change together.
 */
#include "editors/ui_filter_panel.h"

#include "core/app_string.h"
#include "maps/maps.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "panels/ui_filter_panel.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/sort_filter.h"
#include "states/states.h"
#include "toolkit/ui_kit.h"
#include "toolkit/utf8_decode.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_filter_panel, "app/src/editors/ui_filter_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_filter_panel_fatal, cond, msg)

static struct {
    UiContext* ctx;
    UiPanel* panel;
    Uuid row_file, col_file;
    // 1 when rows and columns come from two files. Then both name lists are drawn side by side; at
    // 0 only index 0 of attrs and counts is in use.
    uint8_t differ;
    // Whole names: the values panel's target and the filters it makes must name the column.
    char attrs[2][FP_ATTRS_MAX][DATA_FILE_COLUMN_NAME_CAP];
    // Used length of each attrs list, index 0 for rows and 1 for columns, kept within 0 to
    // FP_ATTRS_MAX.
    int32_t counts[2];
    // Copy of the pending pair that the two bottom toggles are drawn from; refreshed by a sync and
    // after a click on either of them.
    uint8_t show_non_matching[2];
    // Scroll offsets of the two lists, held here because they must survive from one frame to the
    // next.
    float attr_scroll, state_scroll;
} s_fp;

// ---- Sync and queries -------------------------------------------------------------------------

static void fp__fill(int32_t axis, const char* file_id)
{
    // Cleared before the early return, so a missing file leaves an empty list rather than the
    // previous file's names.
    s_fp.counts[axis] = 0;
    if (uuid_is_none(file_id)) return;
    const DataFile* f = get_file(file_id);
    // A file that get_file does not find ends the loop at once through the f test. Columns beyond
    // FP_ATTRS_MAX are left out.
    for (int32_t i = 0; f && i < f->column_count && s_fp.counts[axis] < FP_ATTRS_MAX; i++)
        snprintf(s_fp.attrs[axis][s_fp.counts[axis]++], DATA_FILE_COLUMN_NAME_CAP, "%s", f->columns[i].name);
}

void ui_filter_panel_sync_from_map(void)
{
    // 1.
    const Map* m = get_current_map();
    uuid_set(s_fp.row_file, m ? m->row_asset_id : UUID_NONE_TEXT);
    uuid_set(s_fp.col_file, m ? m->col_asset_id : UUID_NONE_TEXT);
    // 2.
    s_fp.differ = !uuid_equals(s_fp.row_file, s_fp.col_file);
    // 3.-4.
    fp__fill(0, s_fp.row_file);
    // Reset even when one file serves both axes; otherwise names from an earlier two-file map
    // would still be counted.
    s_fp.counts[1] = 0;
    if (s_fp.differ) fp__fill(1, s_fp.col_file);
    // 5.
    s_fp.show_non_matching[0] = pending_show_non_matching()[0];
    s_fp.show_non_matching[1] = pending_show_non_matching()[1];
}

// True when the attribute of that file has a pending value filter or range filter. Names are
// compared exactly, so the caller must pass the whole column name and not the shortened label. A
// NULL asset_id is compared as "".
bool attr_has_filter(const char* asset_id, const char* attr)
{
    CHECK(attr, "attr_has_filter: attr is NULL");
    const char* id = asset_id ? asset_id : "";
    const MapFilter* f = pending_filters();
    for (int64_t i = 0; i < arrlen(f); i++)
        if (uuid_equals(f[i].asset_id, id) && strcmp(f[i].name.buffer, attr) == 0) return true;
    const MapRangeFilter* r = pending_range_filters();
    for (int64_t i = 0; i < arrlen(r); i++)
        if (uuid_equals(r[i].asset_id, id) && strcmp(r[i].name.buffer, attr) == 0) return true;
    return false;
}

// Height of the attribute list in lines. With two files the lists stand side by side under one
// line of headings, so 3 row columns and 5 data columns give 1 + 5 = 6. Even two empty lists then
// give 1, and the section is still drawn.
int32_t fp_attr_lines(void)
{
    CHECK(s_fp.counts[0] >= 0 && s_fp.counts[0] <= FP_ATTRS_MAX, "s_row_attr_count out of range");
    CHECK(s_fp.counts[1] >= 0 && s_fp.counts[1] <= FP_ATTRS_MAX, "s_col_attr_count out of range");
    if (!s_fp.differ) return s_fp.counts[0];
    return 1 + (s_fp.counts[0] > s_fp.counts[1] ? s_fp.counts[0] : s_fp.counts[1]);
}

// An axis other than 1 is read as the row axis.
int32_t fp_attr_count(int32_t axis) { return s_fp.counts[axis == 1 ? 1 : 0]; }

const char* fp_attr_name(int32_t axis, int32_t i)
{
    CHECK(i >= 0 && i < fp_attr_count(axis), "fp_attr_name: index out of range");
    return s_fp.attrs[axis == 1 ? 1 : 0][i];
}

// Shares the extra height of an enlarged panel between the two lists, in proportion to the lines
// each one hides. Both results are 0 when nothing is hidden or extra is not positive. With 3 and 1
// hidden lines of height 30 the overflow is 120; an extra of 60 gives the attributes 60 * 3 * 30 /
// 120 = 45 and the states the remaining 15.
void fp_list_overflow(float extra, int32_t attr_lines, int32_t state_lines, float line_h, float* out_attr_extra,
                      float* out_state_extra)
{
    CHECK(line_h > 0.0f, "fp_list_overflow: row <= 0");
    CHECK(attr_lines >= 0 && state_lines >= 0, "fp_list_overflow: actual < 0");
    *out_attr_extra = *out_state_extra = 0.0f;
    int32_t hidden_a = attr_lines > FP_VISIBLE_LINES ? attr_lines - FP_VISIBLE_LINES : 0;
    int32_t hidden_s = state_lines > FP_VISIBLE_LINES ? state_lines - FP_VISIBLE_LINES : 0;
    float overflow = (float)(hidden_a + hidden_s) * line_h;
    if (overflow <= 0.0f || extra <= 0.0f) return;
    // Capped at the overflow, so neither list grows past its last line; height beyond that stays
    // unused.
    float share = fminf(extra, overflow);
    *out_attr_extra = share * (float)hidden_a * line_h / overflow;
    *out_state_extra = share - *out_attr_extra;
}

// ---- Layout -----------------------------------------------------------------------------------

static float fp__line_h(const UiTheme* t) { return 2.0f * t->pad + t->icon_px + t->gap; }

// Read from the live state array at each call, so the layout follows added and deleted states
// without a sync.
static int32_t fp__state_count(void) { return (int32_t)arrlen(g3_context()->states); }

static int32_t fp__visible(int32_t lines) { return lines < FP_VISIBLE_LINES ? lines : FP_VISIBLE_LINES; }

// Height the panel needs with each list at no more than FP_VISIBLE_LINES lines. It must count the
// blocks filter_frame draws under the same conditions, since filter_frame treats panel height
// above this as extra for the lists.
static float fp__content_h(const UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    float line = fp__line_h(t), section = ui_kit_section_height(ctx);
    float h = ui_kit_header_block_height(ctx) + t->font_sm_px + t->gap;
    int32_t attrs = fp_attr_lines();
    if (attrs > 0) h += section + (float)fp__visible(attrs) * line + t->gap;
    int32_t states = fp__state_count();
    if (states > 0) h += section + (float)fp__visible(states) * line + t->gap;
    h += 2.0f * (section + line + t->gap);  // "Apply to" and "Show non-matching"
    return h;
}

static UiVec2 fp__size(const UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    return UiVec2{22.0f * t->font_md_px, fp__content_h(ctx) + 2.0f * (t->pad + t->border)};
}

// ---- Panel ------------------------------------------------------------------------------------

void ui_filter_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_filter_panel_init: ui_lib runtime not initialised");
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "filter";
    d.flags = UI_PF_RESIZABLE;
    d.frame = filter_frame;
    // A starting size only: it reflects the names and states known at this moment, and
    // ui_filter_panel_show computes it again.
    d.size = fp__size(ctx);
    s_fp.panel = ui_kit_panel_create(ctx, &d, "ui_filter_panel_init", "fp_init");
    s_fp.ctx = ctx;
    // Static, so the address handed to the registry stays valid after init returns.
    static const UiPanelOps ops = {ui_filter_panel_is_visible, ui_filter_panel_hide, ui_filter_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_FILTER, &ops);
    ui_workspace_hooks_register_hide(ui_filter_panel_hide);
    FilterPanelHooks* h = &g_filter_panel_hooks;
    h->filter_panel_visible = ui_filter_panel_is_visible;
    h->filter_panel_show = ui_filter_panel_show;
    h->filter_panel_hide = ui_filter_panel_hide;
    h->filter_panel_sync_from_map = ui_filter_panel_sync_from_map;
}

UiPanel* ui_filter_panel(void) { return s_fp.panel; }

void ui_filter_panel_show(void)
{
    // Before init there is no panel and the call does nothing. Showing does not sync: the
    // attribute names are those of the last ui_filter_panel_sync_from_map.
    if (!s_fp.panel) return;
    ui_panel_set_min_size(s_fp.panel, fp__size(s_fp.ctx));
    ui_kit_panel_show_centred(s_fp.panel);
}

void ui_filter_panel_hide(void)
{
    if (s_fp.panel && ui_kit_panel_is_visible(s_fp.panel)) ui_kit_panel_hide(s_fp.ctx, s_fp.panel);
}

bool ui_filter_panel_is_visible(void) { return ui_kit_panel_is_visible(s_fp.panel); }

bool ui_filter_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_fp.panel, x, y); }

// ---- Frame ------------------------------------------------------------------------------------

// One attribute toggle: the drawn label is cut on a character boundary, the name stays whole.
static void fp__attr_toggle(UiContext* ctx, int32_t axis, int32_t i, float x, float y, float w, float h)
{
    const char* name = s_fp.attrs[axis][i];
    const char* file = axis == 0 ? s_fp.row_file : s_fp.col_file;
    char label[FP_LABEL_BYTES + 1];
    uint32_t n = utf8_whole_len(name, FP_LABEL_BYTES);
    memcpy(label, name, n);
    label[n] = 0;
    ui_set_cursor_pos(ctx, UiVec2{x, y});
    // The row index plus an offset per axis gives each toggle its own id, even where both files
    // have a column of the same name or two long names are cut to the same label.
    ui_push_id_int(ctx, (uint32_t)(axis * FP_ATTRS_MAX + i));
    bool clicked = ui_button_toggle(ctx, label, UiVec2{w, h}, attr_has_filter(file, name));
    ui_pop_id(ctx);
    // The toggle does not flip anything itself. A click opens the filter for this attribute, and
    // the button shows as on once attr_has_filter finds a pending filter.
    if (!clicked) return;
    const Map* m = get_current_map();
    const char* key = !m ? "" : axis == 0 ? m->row_common_key.buffer : m->col_common_key.buffer;
    open_filter_attribute_for_axis(name, file, key, axis);
}

static float fp__draw_attrs(UiContext* ctx, float x, float y, float w, float extra)
{
    CHECK(extra >= 0.0f, "fp_draw_attrs: extra < 0");
    const UiTheme* t = ui_theme(ctx);
    float line = fp__line_h(t), bh = line - t->gap;
    int32_t lines = fp_attr_lines();
    y += ui_kit_section(ctx, UiVec2{x, y}, w, "Attributes", nullptr);
    float region_h = (float)fp__visible(lines) * line + extra;
    // The scrolled content is the full line count, while the region shows the visible lines plus
    // this list's extra.
    UiScrollArea a = ui_scroll_begin(ctx, "fp_attrs", UiRect{x, y, w, region_h}, (float)lines * line, line, &s_fp.attr_scroll);
    float top = a.y - a.scroll_y;
    if (s_fp.differ) {
        // fp_attrs_split
        float cw = a.content_w * 0.5f - t->gap;
        ui_kit_body(ctx, UiRect{a.x, top, cw, bh}, "Row Data:", t->text_muted);
        ui_kit_body(ctx, UiRect{a.x + cw + 2.0f * t->gap, top, cw, bh}, "Column Data:", t->text_muted);
        for (int32_t axis = 0; axis < 2; axis++)
            for (int32_t i = 0; i < s_fp.counts[axis]; i++)
                fp__attr_toggle(ctx, axis, i, a.x + (float)axis * (cw + 2.0f * t->gap), top + (float)(i + 1) * line, cw, bh);
    } else {
        // fp_attrs_single
        CHECK(a.content_w > 0.0f, "fp_attrs_single: empty content rect");
        for (int32_t i = 0; i < s_fp.counts[0]; i++) fp__attr_toggle(ctx, 0, i, a.x, top + (float)i * line, a.content_w, bh);
    }
    ui_draw_scissor_pop(ctx);
    return y + region_h + t->gap;
}

static float fp__draw_states(UiContext* ctx, float x, float y, float w, float extra)
{
    CHECK(extra >= 0.0f, "fp_draw_states: extra < 0");
    const UiTheme* t = ui_theme(ctx);
    const G3Context* g3 = g3_context();
    float line = fp__line_h(t), bh = line - t->gap;
    int32_t n = fp__state_count();
    y += ui_kit_section(ctx, UiVec2{x, y}, w, "Filter by state", nullptr);
    float region_h = (float)fp__visible(n) * line + extra;
    UiScrollArea a = ui_scroll_begin(ctx, "fp_states", UiRect{x, y, w, region_h}, (float)n * line, line, &s_fp.state_scroll);
    const StateFilter* sf = pending_state_filter();
    // Holds the id of a clicked state until the loop ends, so the filter's id list is not changed
    // while it is still being searched for the remaining buttons. Empty means no click.
    char clicked[UUID_TEXT_SIZE] = "";
    for (int32_t i = 0; i < n; i++) {
        const State* st = &g3->states[i];
        bool on = false;
        for (int64_t k = 0; k < arrlen(sf->state_ids) && !on; k++) on = uuid_equals(sf->state_ids[k], st->id);
        ui_set_cursor_pos(ctx, UiVec2{a.x, a.y - a.scroll_y + (float)i * line});
        ui_push_id_int(ctx, (uint32_t)i);
        if (ui_button_toggle(ctx, st->name.buffer, UiVec2{a.content_w, bh}, on)) uuid_set(clicked, st->id);
        ui_pop_id(ctx);
    }
    ui_draw_scissor_pop(ctx);
    if (clicked[0]) toggle_pending_state_filter(clicked);
    return y + region_h + t->gap;
}

void filter_frame(UiContext* ctx, UiPanel* panel, void*)
{
    CHECK(ctx, "filter_frame: ctx is NULL");
    CHECK(panel, "filter_frame: panel is NULL");
    const UiTheme* t = ui_theme(ctx);
    float line = fp__line_h(t), bh = line - t->gap;
    // 1. The floor follows the content; a panel made taller keeps its height for the lists.
    UiVec2 want = fp__size(ctx);
    // Set again in each frame, because a sync or a changed number of states alters the content
    // height while the panel is open.
    ui_panel_set_min_height(panel, want.y);
    UiRect pr = ui_panel_rect(panel);
    // 2.
    UiRect r = ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, panel, r, "Filter Map", 0.0f, &closed);
    // Hides and leaves before the body is drawn, so no other control acts in the closing frame.
    if (closed) {
        ui_filter_panel_hide();
        return;
    }
    // 3.
    float y = body.y;
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, t->font_sm_px}, "Show only the cells that match these rules.");
    y += t->font_sm_px + t->gap;
    // Algorithms 3: a panel made taller than its content gives the extra to the lists.
    float attr_extra = 0.0f, state_extra = 0.0f;
    // The difference may be negative; fp_list_overflow then returns zeros, which keeps the "extra
    // < 0" checks of both draw functions satisfied.
    fp_list_overflow(pr.h - want.y, fp_attr_lines(), fp__state_count(), line, &attr_extra, &state_extra);
    // 4.-5.
    if (fp_attr_lines() > 0) y = fp__draw_attrs(ctx, body.x, y, body.w, attr_extra);
    if (fp__state_count() > 0) y = fp__draw_states(ctx, body.x, y, body.w, state_extra);
    // 6.
    StateFilter* sf = pending_state_filter();
    y += ui_kit_section(ctx, UiVec2{body.x, y}, body.w, "Apply to", nullptr);
    // Three buttons and two gaps fill the width: 308 wide with a gap of 4 gives 100 each, starting
    // at 0, 104 and 208.
    float w3 = (body.w - 2.0f * t->gap) / 3.0f;
    uint8_t* flags[3] = {&sf->apply_rows, &sf->apply_cols, &sf->include_other};
    const char* labels[3] = {"Rows", "Cols", "Other"};
    int32_t flipped = -1;
    for (int32_t i = 0; i < 3; i++) {
        ui_set_cursor_pos(ctx, UiVec2{body.x + (float)i * (w3 + t->gap), y});
        // Both button groups contain a "Rows" label, so each group pushes a different id.
        ui_push_id(ctx, "fp-apply");
        if (ui_button_toggle(ctx, labels[i], UiVec2{w3, bh}, *flags[i] != 0)) flipped = i;
        ui_pop_id(ctx);
    }
    y += line;
    // Applied after the loop, so the reload runs once the three buttons are drawn. The sync then
    // picks up the reloaded map, and the panel is shown again if the reload left it hidden.
    if (flipped >= 0) {
        *flags[flipped] = *flags[flipped] ? 0 : 1;
        reload_map_after_filter_change();
        ui_filter_panel_sync_from_map();
        if (!ui_filter_panel_is_visible()) ui_filter_panel_show();
    }
    // 7.
    y += ui_kit_section(ctx, UiVec2{body.x, y}, body.w, "Show non-matching", nullptr);
    float w2 = body.w * 0.5f - t->gap * 0.5f;
    const char* snm[2] = {"Rows", "Columns"};
    int32_t snm_flipped = -1;
    for (int32_t i = 0; i < 2; i++) {
        ui_set_cursor_pos(ctx, UiVec2{body.x + (float)i * (w2 + t->gap), y});
        ui_push_id(ctx, "fp-snm");
        if (ui_button_toggle(ctx, snm[i], UiVec2{w2, bh}, s_fp.show_non_matching[i] != 0)) snm_flipped = i;
        ui_pop_id(ctx);
    }
    // Flips the pending value first, as the reload is meant to see it, then refreshes the copy in
    // s_fp that the next frame draws from.
    if (snm_flipped >= 0) {
        uint8_t* pair = pending_show_non_matching();
        pair[snm_flipped] = pair[snm_flipped] ? 0 : 1;
        reload_map_after_filter_change();
        s_fp.show_non_matching[0] = pair[0];
        s_fp.show_non_matching[1] = pair[1];
    }
}
