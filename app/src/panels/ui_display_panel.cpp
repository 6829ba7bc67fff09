/*
 * Shows toggles for what the open map displays: the count, the value names and the columns of its
 * one or two data files. The frame rebuilds the column lists from the file registry and the map's
 * current display columns, then records a click in s_dp without acting on it.
 * ui_display_panel_tick carries out the recorded clicks and marks the lists again. Holding one
 * pending click of each kind keeps changes to the display columns and database writes out of the
 * drawing code.
 */
#include "panels/ui_display_panel.h"

#include "collab/net.h"
#include "core/app_string.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_map_value_prefs.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_display_panel, "app/src/panels/ui_display_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_display_panel_fatal, cond, msg)

static struct {
    UiContext* ctx;
    UiPanel* panel;
    // Set when the map's rows and columns come from different files; only then is the second list
    // filled and drawn.
    uint8_t two_files;
    char row_title[DP_TITLE_CAP];
    char col_title[DP_TITLE_CAP];
    // Copies of the names and types, rebuilt by dp_refresh_lists, so drawing does not depend on
    // registry pointers.
    DpColumn row_cols[DP_COLUMNS_MAX];
    DpColumn col_cols[DP_COLUMNS_MAX];
    int32_t row_count, col_count;
    uint8_t count_shown;
    uint8_t count_pending;
    uint8_t column_pending;
    // Axis 1 is the row file and axis 2 the column file, as in the map's display columns.
    int32_t column_axis, column_type;
    char column_name[DP_NAME_CAP];
    uint8_t value_pending;
    char value_key[G3_NAME_TABLE_NAME_CAP];
} s_dp;

static bool dp__shown_column(const G3Context* g3, int32_t axis, const char* name)
{
    for (int64_t i = 0; i < arrlen(g3->display_columns); i++) {
        const DisplayColumn* c = &g3->display_columns[i];
        // Axis and name must both match: two files can have a column of the same name, and showing
        // one must not mark the other.
        if (c->axis == axis && strcmp(c->column_name.buffer, name) == 0) return true;
    }
    return false;
}

// One data file's title and columns, marked from the current display columns of `axis`.
static void dp__fill(const G3Context* g3, const char* file_id, int32_t axis, char* title, DpColumn* cols,
                     int32_t* count)
{
    // Cleared before the lookup, so a file missing from the registry leaves an empty list instead
    // of the previous one.
    title[0] = 0;
    *count = 0;
    const DataFile* f = get_file(file_id);
    if (!f) return;
    snprintf(title, DP_TITLE_CAP, "%s", f->name.buffer);
    for (int32_t i = 0; i < f->column_count && *count < DP_COLUMNS_MAX; i++) {
        // Takes the next free slot and raises the count; columns past DP_COLUMNS_MAX are left out.
        DpColumn* c = &cols[(*count)++];
        // Whole names: a name cut shorter would toggle another column than the one it shows.
        snprintf(c->name, sizeof c->name, "%s", f->columns[i].name);
        c->name_len = (int32_t)strlen(c->name);
        c->type = f->columns[i].type;
        c->selected = dp__shown_column(g3, axis, c->name) ? 1 : 0;
    }
}

// A recorded column click names a column of the map that was open. Dropping it on show and hide
// keeps it from toggling something on the next map.
static void dp__drop_clicks(void)
{
    s_dp.count_pending = 0;
    s_dp.column_pending = 0;
}

// ---- Panel ------------------------------------------------------------------------------------

void ui_display_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_display_panel_init: ui_lib runtime not initialised");
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "display";
    d.flags = UI_PF_RESIZABLE;
    d.frame = ui_display_panel_frame;
    const UiTheme* t = ui_theme(ctx);
    d.size = UiVec2{22.5f * t->font_md_px, 4.0f * t->row_h_small};
    s_dp.panel = ui_kit_panel_create(ctx, &d, "ui_display_panel_init", "dp");
    s_dp.ctx = ctx;
    static const UiPanelOps ops = {ui_display_panel_is_visible, ui_display_panel_hide, ui_display_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_DISPLAY, &ops);
    ui_workspace_hooks_register_hide(ui_display_panel_hide);
    // Lets other modules open the panel through the hook table.
    g_display_panel_hooks.show = ui_display_panel_show;
}

void ui_display_panel_show(void)
{
    if (!s_dp.panel) return;
    // Without an open map there is nothing to list, so the panel stays as it is. A panel already
    // on screen gets fresh lists but is not centred again, which keeps it where the user put it.
    if (!get_current_map()) return;
    dp_refresh_lists();
    dp__drop_clicks();
    if (!ui_kit_panel_is_visible(s_dp.panel)) ui_kit_panel_show_centred(s_dp.panel);
}

void ui_display_panel_hide(void)
{
    // The clicks and the count mark are cleared even when the panel is not on screen.
    dp__drop_clicks();
    s_dp.count_shown = 0;
    if (s_dp.panel && ui_kit_panel_is_visible(s_dp.panel)) ui_kit_panel_hide(s_dp.ctx, s_dp.panel);
}

UiPanel* ui_display_panel(void) { return s_dp.panel; }

bool ui_display_panel_is_visible(void) { return ui_kit_panel_is_visible(s_dp.panel); }

bool ui_display_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_dp.panel, x, y); }

// ---- Tick -------------------------------------------------------------------------------------

// Adds or removes one value key of the open map, in memory and in the database.
static void dp__toggle_value_key(G3Context* g3, const char* key)
{
    // Without a database nothing changes in memory either; an empty key is ignored.
    if (!g3->db || !key[0]) return;
    G3NameTable* keys = &g3->display_value_keys;
    int32_t at = -1;
    for (int32_t i = 0; i < keys->count && at < 0; i++)
        if (strcmp(keys->names[i], key) == 0) at = i;
    const char* sql;
    if (at >= 0) {
        // Closes the gap and keeps the order of the other keys. With 5 keys and the match at index
        // 1, the 3 rows after it move up by one; for the last key nothing is moved.
        memmove(keys->names[at], keys->names[at + 1], (size_t)(keys->count - at - 1) * sizeof keys->names[0]);
        keys->count--;
        sql = MVP_DISPLAY_KEY_REMOVE_SQL;
    } else if (keys->count < G3_NAME_TABLE_ROWS) {
        snprintf(keys->names[keys->count++], G3_NAME_TABLE_NAME_CAP, "%s", key);
        sql = MVP_DISPLAY_KEY_ADD_SQL;
    } else {
        return;  // 256 keys held: the 257th is ignored
    }
    Arena arena = {};
    // The key is saved for this user and this map.
    DbMapKeyReq req = {g3->local_user_id, g3->current_map_id, key};
    int rc = mvp_key_op(g3->db, &arena, sql, &req);
    arena_free(&arena);
    // The change stays in memory either way; the user learns it will not come back next time.
    if (rc != 0) net_status_set("value key \"%s\" was not saved", key);
}

void ui_display_panel_tick(void)
{
    G3Context* g3 = g3_context();
    // 1.
    if (s_dp.count_pending) {
        // Each flag is cleared before its action, so a click is carried out once whatever the
        // action returns.
        s_dp.count_pending = 0;
        (void)toggle_display_column(DP_COUNT_COLUMN, DP_COUNT_COLUMN_TYPE, 1);
        // The `selected` marks are copies, so they have to be read again after a toggle; the value
        // keys need no such step, as the frame reads them directly.
        dp_sync_column_marks();
    }
    // 2.
    if (s_dp.value_pending) {
        s_dp.value_pending = 0;
        dp__toggle_value_key(g3, s_dp.value_key);
    }
    // 3.
    if (s_dp.column_pending) {
        s_dp.column_pending = 0;
        (void)toggle_display_column(s_dp.column_name, s_dp.column_type, s_dp.column_axis);
        dp_sync_column_marks();
    }
}

// ---- Lists ------------------------------------------------------------------------------------

void dp_refresh_lists(void)
{
    G3Context* g3 = g3_context();
    const Map* m = get_current_map();
    // With no map open the lists keep their last content.
    if (!m) return;
    s_dp.two_files = !map_id_equal(m->row_asset_id, m->col_asset_id);
    dp__fill(g3, m->row_asset_id, 1, s_dp.row_title, s_dp.row_cols, &s_dp.row_count);
    // Emptied first, so a map built from a single file does not show the second list of the map
    // before it.
    s_dp.col_title[0] = 0;
    s_dp.col_count = 0;
    if (s_dp.two_files) dp__fill(g3, m->col_asset_id, 2, s_dp.col_title, s_dp.col_cols, &s_dp.col_count);
    dp_sync_column_marks();
}

void dp_sync_column_marks(void)
{
    const G3Context* g3 = g3_context();
    for (int32_t i = 0; i < s_dp.row_count; i++) s_dp.row_cols[i].selected = dp__shown_column(g3, 1, s_dp.row_cols[i].name);
    for (int32_t i = 0; i < s_dp.col_count; i++) s_dp.col_cols[i].selected = dp__shown_column(g3, 2, s_dp.col_cols[i].name);
    // "Count" is recognised by its column type, not by its name or axis, so a data column that
    // happens to have the same name does not light the toggle.
    s_dp.count_shown = 0;
    for (int64_t i = 0; i < arrlen(g3->display_columns); i++)
        if (g3->display_columns[i].column_type == DP_COUNT_COLUMN_TYPE) s_dp.count_shown = 1;
}

bool dp_two_files(void) { return s_dp.two_files != 0; }
bool dp_count_shown(void) { return s_dp.count_shown != 0; }
int32_t dp_column_count(int32_t axis) { return axis == 1 ? s_dp.row_count : s_dp.col_count; }
// The pointer refers to a slot that the next dp_refresh_lists overwrites, and the frame calls that
// each time it draws.
const DpColumn* dp_column_at(int32_t axis, int32_t i)
{
    CHECK(i >= 0 && i < dp_column_count(axis), "dp_column_at: index out of range");
    return axis == 1 ? &s_dp.row_cols[i] : &s_dp.col_cols[i];
}
// In multiples of font_md_px: at 16 px the panel is 360 wide for one file and 450 for two, a
// quarter more for the second list.
float dp_width_units(void) { return s_dp.two_files ? 28.125f : 22.5f; }

// ---- Frame ------------------------------------------------------------------------------------

// A title's height wrapped at `width`: at least one line of line_h.
static float dp__title_height(UiContext* ctx, const char* title, float width, float line_h)
{
    // A width of 0 or less is not passed to the wrapping; it counts as one line.
    float h = width > 0.0f ? ui_text_wrap_height(ctx, title, width) : 0.0f;
    return h > line_h ? h : line_h;
}

// One list of toggles in a scrolling region of at most six rows; a click records the column.
static void dp__column_list(UiContext* ctx, const char* region, int32_t axis, const DpColumn* cols, int32_t n,
                            float x, float y, float w, float pitch, float button_h)
{
    if (n <= 0) return;
    ui_set_cursor_pos(ctx, UiVec2{x, y});
    // Ten columns at a pitch of 28 give a region of 6 * 28 = 168 that scrolls; three give 84 and
    // need no scrolling.
    float h = (float)(n < DP_VISIBLE_ROWS ? n : DP_VISIBLE_ROWS) * pitch;
    if (!ui_begin_child(ctx, region, UiVec2{w, h}, n > DP_VISIBLE_ROWS)) return;
    for (int32_t i = 0; i < n; i++) {
        // The index is the widget id, so two columns with the same name stay separate buttons.
        ui_push_id_int(ctx, (uint32_t)i);
        bool clicked = ui_button_toggle(ctx, cols[i].name, UiVec2{w, button_h}, cols[i].selected != 0);
        ui_pop_id(ctx);
        // The first click is kept until the tick has carried it out; later ones are ignored. The
        // name is copied because the lists are refilled in between.
        if (clicked && !s_dp.column_pending) {
            s_dp.column_pending = 1;
            s_dp.column_axis = axis;
            s_dp.column_type = cols[i].type;
            snprintf(s_dp.column_name, sizeof s_dp.column_name, "%s", cols[i].name);
        }
    }
    ui_end_child(ctx);
}

void ui_display_panel_frame(UiContext* ctx, UiPanel* p, void*)
{
    const UiTheme* t = ui_theme(ctx);
    G3Context* g3 = g3_context();
    // 1.
    dp_refresh_lists();
    // 2. Width by the number of files; the height follows what the panel lists.
    float button_h = 2.0f * t->pad + t->icon_px;
    // One row's button and the gap below it; the region heights are whole multiples of this.
    float pitch = button_h + t->gap;
    float line_h = ceilf(1.5f * t->font_md_px);
    float unit_w = dp_width_units() * t->font_md_px;
    UiRect r = ui_get_content_rect(ctx);
    // 3.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Display", 0.0f, &closed);
    if (closed) {
        ui_display_panel_hide();
        return;
    }
    float content_w = body.w;
    float y = body.y;
    // 4.
    ui_kit_hint(ctx, UiRect{body.x, y, content_w, t->font_sm_px}, "Choose what the map shows and how it's drawn.");
    y += t->font_sm_px + t->gap;
    // 5.
    ui_set_cursor_pos(ctx, UiVec2{body.x, y});
    // A click on "Count" is ignored while a column or count toggle is still waiting for the tick.
    if (ui_button_toggle(ctx, "Count", UiVec2{content_w, button_h}, s_dp.count_shown != 0) && !s_dp.column_pending &&
        !s_dp.count_pending)
        s_dp.count_pending = 1;
    y += button_h + t->gap;
    // 6.
    const char* values_title = g3->cell_value_names_truncated ? "Values (truncated)" : "Values";
    ui_set_cursor_pos(ctx, UiVec2{body.x, y});
    if (content_w > 0.0f) ui_text_wrapped_colored(ctx, values_title, content_w, t->text_normal);
    y += dp__title_height(ctx, values_title, content_w, line_h);
    // 7.
    int32_t names = g3->value_names.count;
    if (names > 0) {
        y += t->gap;
        ui_set_cursor_pos(ctx, UiVec2{body.x, y});
        float h = (float)(names < DP_VISIBLE_ROWS ? names : DP_VISIBLE_ROWS) * pitch;
        if (ui_begin_child(ctx, "dp_values", UiVec2{content_w, h}, names > DP_VISIBLE_ROWS)) {
            for (int32_t i = 0; i < names; i++) {
                const char* name = g3->value_names.names[i];
                bool on = false;
                // Looked up in the map's keys for each name, so a change made by the tick shows in
                // the next frame without a refresh.
                for (int32_t k = 0; k < g3->display_value_keys.count && !on; k++)
                    on = strcmp(g3->display_value_keys.names[k], name) == 0;
                // The extra id level keeps the value buttons, numbered from 0, apart from other
                // widgets numbered the same way.
                ui_push_id(ctx, "dpval");
                ui_push_id_int(ctx, (uint32_t)i);
                bool clicked = ui_button_toggle(ctx, name, UiVec2{content_w, button_h}, on);
                ui_pop_id(ctx);
                ui_pop_id(ctx);
                if (clicked && !s_dp.value_pending) {
                    s_dp.value_pending = 1;
                    snprintf(s_dp.value_key, sizeof s_dp.value_key, "%s", name);
                }
            }
            ui_end_child(ctx);
        }
        y += h;
    }
    // 8.
    int32_t rows = s_dp.two_files && s_dp.col_count > s_dp.row_count ? s_dp.col_count : s_dp.row_count;
    if (rows > 0 || s_dp.two_files) {
        y += t->gap;
        // A content width of 400 with a gap of 8 gives two lists of 192, the second starting at
        // 200.
        float title_w = s_dp.two_files ? (content_w - 2.0f * t->gap) / 2.0f : content_w;
        // Long file names wrap rather than hide which file a column list belongs to; the
        // taller title sets where both lists start.
        float title_h = dp__title_height(ctx, s_dp.row_title, title_w, line_h);
        ui_set_cursor_pos(ctx, UiVec2{body.x, y});
        if (title_w > 0.0f) ui_text_wrapped_colored(ctx, s_dp.row_title, title_w, t->text_normal);
        if (s_dp.two_files) {
            float col_h = dp__title_height(ctx, s_dp.col_title, title_w, line_h);
            title_h = col_h > title_h ? col_h : title_h;
            ui_set_cursor_pos(ctx, UiVec2{body.x + title_w + t->gap, y});
            if (title_w > 0.0f) ui_text_wrapped_colored(ctx, s_dp.col_title, title_w, t->text_normal);
        }
        y += title_h + t->gap;
        dp__column_list(ctx, "dp_cols_row", 1, s_dp.row_cols, s_dp.row_count, body.x, y, title_w, pitch, button_h);
        if (s_dp.two_files)
            dp__column_list(ctx, "dp_cols_col", 2, s_dp.col_cols, s_dp.col_count, body.x + title_w + t->gap, y, title_w,
                            pitch, button_h);
        y += (float)(rows < DP_VISIBLE_ROWS ? rows : DP_VISIBLE_ROWS) * pitch;
    }
    UiRect pr = ui_panel_rect(p);
    // Sets a new width only when it is off by more than half a pixel, so rounding does not cause a
    // resize in each frame. The width changes when the map goes from one file to two, or back.
    if (fabsf(pr.w - unit_w) > 0.5f) ui_panel_set_min_size(p, UiVec2{unit_w, pr.h});
    ui_kit_panel_fit_height(ctx, p, r.y, y, "ui_display_panel_frame");
}
