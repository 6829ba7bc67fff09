/*
 * Draws the list of states with a search box, an edit and a delete button on each row and an add
 * button below. Rows only note the click in s_sp; the frame acts on it once the list is drawn, so
 * the state array does not change while the list walks it. Deleting takes two clicks on the same
 * row within a short time, and the first one arms the button. Init creates the icons and the panel
 * and fills the hooks, while shutdown gives the icons back and empties the hooks.
 */
#include "editors/ui_states_panel.h"

#include "core/app_string.h"
#include "editors/ui_edit_state_panel.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/states.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_list.h"

#include <initializer_list>
#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(sp, "app/src/editors/ui_states_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(sp_fatal, cond, msg)

static const float SP_WIDTH_UNITS = 22.5f;
// Share of the window height that the list may claim in the panel's minimum height; a panel made
// taller gives it more.
static const float SP_LIST_WINDOW_SHARE = 0.6f;
static const double SP_DELETE_WINDOW_S = 0.75;  // a second delete click within this deletes

static const char* const SP_SVG_EDIT =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M3 13L3.6 10.4L10.8 3.2L12.8 5.2L5.6 "
    "12.4Z' fill='none' stroke='#170e0e' stroke-width='1.4' stroke-linejoin='round'/></svg>";
static const char* const SP_SVG_DELETE =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M3 4.5H13M6.5 4.5V3H9.5V4.5M4.5 "
    "4.5L5.2 13H10.8L11.5 4.5' fill='none' stroke='#333' stroke-width='1.4' stroke-linejoin='round'/></svg>";
static const char* const SP_SVG_DELETE_WHITE =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><path d='M3 4.5H13M6.5 4.5V3H9.5V4.5M4.5 "
    "4.5L5.2 13H10.8L11.5 4.5' fill='none' stroke='#fff' stroke-width='1.4' stroke-linejoin='round'/></svg>";

static struct {
    UiContext* ctx;
    UiPanel* panel;
    uint64_t icon_edit, icon_delete, icon_delete_white;
    UiListState list;
    Uuid pending_delete;  // empty: none
    double pending_at;
    // This frame's action.
    uint8_t act_add, act_edit, act_delete;
    // A copy of the id rather than a row number, because rows shift when the states change.
    Uuid act_id;
} s_sp = {};

static const State* sp__states(int32_t* out_count) { return states_runtime_list(out_count); }

// ---- List callbacks.
static const char* sp_label_of(int32_t row, void*)
{
    int32_t n = 0;
    const State* st = sp__states(&n);
    // Rows index the array as it is now, so the states must not change between building the
    // descriptor and drawing the list.
    CHECK(row >= 0, "sp_label_of: negative index");
    CHECK(row < n, "sp_label_of: index past end");
    return st[row].name.buffer;
}

// All rows sit in one section with an empty key and name, so sp_row_group answers 0 for every
// valid row.
static int32_t sp_section_count(void*) { return 1; }

static const char* sp_group_key(int32_t section, void*)
{
    CHECK(section == 0, "sp_group_key: only one section");
    return "";
}

static const char* sp_group_name(int32_t section, void*)
{
    CHECK(section == 0, "sp_group_name: only one section");
    return "";
}

static int32_t sp_row_group(int32_t row, void*)
{
    int32_t n = 0;
    sp__states(&n);
    CHECK(row >= 0, "sp_row_group: negative index");
    CHECK(row < n, "sp_row_group: index past end");
    return 0;
}

static void draw_state_row(UiContext* ctx, int32_t row, UiRect rect, bool, void*)
{
    // 1.
    CHECK(rect.h > 0.0f, "sp draw_state_row: empty row");
    int32_t n = 0;
    const State* states = sp__states(&n);
    CHECK(states, "sp draw_state_row: st is NULL");
    const State* st = &states[row];
    const UiTheme* t = ui_theme(ctx);
    // Same formula as row_height in sp__list_desc, so a button fills the row's height.
    float btn = 2.0f * t->pad + t->icon_px;
    // 2.
    UiRect label, control;
    // Room for two buttons and the gap between them: with pad 6, icon 16 and gap 4 that is 2 * 28
    // + 4 = 60.
    ui_kit_row_columns(ctx, rect, 2.0f * btn + t->gap, &label, &control);
    // 3. - 4.
    ui_kit_swatch(ctx, label, st->color);
    float text_x = label.x + t->gap + t->icon_px + t->gap;
    float text_w = label.x + label.w - text_x;
    // In a very narrow panel text_w can reach zero or less, and the name is then left out. Longer
    // names are cut by the clip.
    if (st->name.buffer[0] && text_w > 1.0f) {
        ui_draw_scissor_push(ctx, UiRect{text_x, label.y, text_w, label.h});
        ui_kit_body(ctx, UiRect{text_x, label.y, text_w, label.h}, st->name.buffer, t->text_normal);
        ui_draw_scissor_pop(ctx);
    }
    // 5.
    bool armed = s_sp.pending_delete[0] && uuid_equals(s_sp.pending_delete, st->id);
    float by = control.y + (control.h - btn) * 0.5f;
    // The outer id keeps the edit and delete buttons of one row apart, the index keeps the rows
    // apart. Each push needs its own pop.
    ui_push_id(ctx, "spedit");
    ui_push_id_int(ctx, (uint32_t)row);
    ui_set_cursor_pos(ctx, UiVec2{control.x, by});
    bool edit = ui_button_icon(ctx, s_sp.icon_edit, UiVec2{btn, btn});
    ui_pop_id(ctx);
    ui_pop_id(ctx);
    ui_push_id(ctx, "spdel");
    ui_push_id_int(ctx, (uint32_t)row);
    float dx = control.x + btn + t->gap;
    ui_set_cursor_pos(ctx, UiVec2{dx, by});
    bool del;
    if (armed) {
        // The toggle takes a text and no icon, so it gets a blank label and the white icon is
        // drawn over it, centred: a button of 28 with an icon of 16 leaves 6 on each side.
        del = ui_button_toggle(ctx, " ", UiVec2{btn, btn}, true);
        ui_draw_icon(ctx, UiRect{dx + (btn - t->icon_px) * 0.5f, by + (btn - t->icon_px) * 0.5f, t->icon_px, t->icon_px},
                     s_sp.icon_delete_white, 0xFFFFFFFFu);
    } else {
        del = ui_button_icon(ctx, s_sp.icon_delete, UiVec2{btn, btn});
    }
    ui_pop_id(ctx);
    ui_pop_id(ctx);
    // 6. One action a frame: the first row clicked.
    if (!(edit || del) || s_sp.act_edit || s_sp.act_delete) return;
    // Copied because the frame uses the id only after the list is done. When both buttons report a
    // click, edit wins.
    uuid_set(s_sp.act_id, st->id);
    if (edit)
        s_sp.act_edit = 1;
    else
        s_sp.act_delete = 1;
}

// Used twice in a frame: first with height 0 to measure the list, then with the real rectangle to
// draw it.
static UiListDesc sp__list_desc(UiContext* ctx, UiPanel* panel, UiRect rect)
{
    const UiTheme* t = ui_theme(ctx);
    int32_t n = 0;
    sp__states(&n);
    UiListDesc d;
    memset(&d, 0, sizeof d);
    d.panel = panel;
    d.rect = rect;
    d.count = n;
    d.row_height = 2.0f * t->pad + t->icon_px;
    d.draw_row = draw_state_row;
    d.label_of = sp_label_of;
    d.section_count = sp_section_count;
    d.group_key = sp_group_key;
    d.group_name = sp_group_name;
    d.row_group = sp_row_group;
    d.search = 1;
    d.search_placeholder = "Search states";
    d.state = &s_sp.list;
    return d;
}

// ---- Module.
void ui_states_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_states_panel_init: ui_lib runtime not initialised");
    const UiTheme* t = ui_theme(ctx);
    s_sp.icon_edit = ui_kit_icon_from_svg(ctx, SP_SVG_EDIT, "sp-edit", t->icon_px);
    s_sp.icon_delete = ui_kit_icon_from_svg(ctx, SP_SVG_DELETE, "sp-delete", t->icon_px);
    s_sp.icon_delete_white = ui_kit_icon_from_svg(ctx, SP_SVG_DELETE_WHITE, "sp-delete-white", t->icon_px);
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "states";
    d.flags = UI_PF_RESIZABLE;
    d.frame = ui_states_panel_frame;
    d.size = UiVec2{SP_WIDTH_UNITS * t->font_md_px, 4.0f * t->row_h_small};
    s_sp.panel = ui_kit_panel_create(ctx, &d, "ui_states_panel_init", "sp");
    s_sp.ctx = ctx;
    g_states_panel_hooks.is_visible = ui_states_panel_is_visible;
    g_states_panel_hooks.hide = ui_states_panel_hide;
    g_states_panel_hooks.open_fresh = ui_states_panel_open_fresh;
    // Static because its address is handed to the registry and has to outlive this call.
    static const UiPanelOps ops = {ui_states_panel_is_visible, ui_states_panel_hide, ui_states_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_STATES, &ops);
    ui_workspace_hooks_register_hide(ui_states_panel_hide);
}

void ui_states_panel_shutdown(void)
{
    // Needs the UI context still alive. Before init ctx is null, and only the hooks are emptied.
    if (s_sp.ctx && s_sp.ctx->backend.icon_destroy)
        for (uint64_t* icon : {&s_sp.icon_edit, &s_sp.icon_delete, &s_sp.icon_delete_white}) {
            // Each id is reset once its icon is gone, so a second call does not destroy it again.
            if (*icon != UI_ICON_INVALID) ui_icon_destroy(s_sp.ctx, *icon);
            *icon = UI_ICON_INVALID;
        }
    g_states_panel_hooks = {};
}

bool ui_states_panel_is_visible(void) { return ui_kit_panel_is_visible(s_sp.panel); }

void ui_states_panel_hide(void)
{
    if (ui_states_panel_is_visible()) ui_kit_panel_hide(s_sp.ctx, s_sp.panel);
}

bool ui_states_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_sp.panel, x, y); }

void ui_states_panel_open_fresh(void)
{
    // Does nothing before init, as there is no panel to show.
    if (!s_sp.panel) return;
    // The text and its length are cleared together, since the search field keeps both.
    s_sp.list.query[0] = 0;
    s_sp.list.query_len = 0;
    // Drops an armed delete, so that the first click after reopening cannot delete.
    s_sp.pending_delete[0] = 0;
    if (!ui_panel_is_visible(s_sp.panel))
        ui_kit_panel_show_centred(s_sp.panel);
    else
        ui_panel_raise(s_sp.panel);
}

void ui_states_panel_frame(UiContext* ctx, UiPanel* panel, void*)
{
    CHECK(ctx && panel, "ui_states_panel_frame: NULL arg");
    const UiTheme* t = ui_theme(ctx);
    float btn = 2.0f * t->pad + t->icon_px;
    UiRect r = ui_get_content_rect(ctx);
    // 1. - 2.
    UiListDesc d = sp__list_desc(ctx, panel, UiRect{r.x, r.y, r.w, 0.0f});
    float win_h = ui_kit_window_rect().h;
    float list_h = ui_list_measure(ctx, &d);
    // In a window 1000 high a list of 900 counts as 600; an empty list still gets the height of
    // one button.
    if (list_h > SP_LIST_WINDOW_SHARE * win_h) list_h = SP_LIST_WINDOW_SHARE * win_h;
    if (list_h < btn) list_h = btn;
    // The sum has to cover what is drawn below, hint, gaps and add button included, so adding a
    // line there means adding its height here.
    float want = list_h + t->font_sm_px + 2.0f * btn + 2.0f * t->pad + 9.0f * t->gap + 3.0f * t->border;
    if (fabsf(panel->h - want) > 0.5f) {
        ui_panel_set_min_height(panel, want);
        // The height may just have changed, so the content rectangle is read again before anything
        // is placed by it.
        r = ui_panel_content_refresh(ctx);
    }
    // 3.
    double now = ctx->backend.now_seconds(ctx->backend.user);  // the runtime's clock in the program
    // Runs before the rows are drawn, so an expired row shows its plain icon again in this frame.
    if (s_sp.pending_delete[0] && now - s_sp.pending_at > SP_DELETE_WINDOW_S) s_sp.pending_delete[0] = 0;
    // Actions last for one frame; one left over would run again in the next.
    s_sp.act_add = s_sp.act_edit = s_sp.act_delete = 0;
    s_sp.act_id[0] = 0;
    // 4.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, panel, r, "States", 0.0f, &closed);
    if (closed) {
        ui_states_panel_hide();
        return;
    }
    float x = body.x, w = body.w, y = body.y;
    // 5.
    ui_kit_hint(ctx, UiRect{x, y, w, t->font_sm_px}, "Named rules that mark cells and labels.");
    y += t->font_sm_px + 2.0f * t->gap;
    // 6.
    float bottom = r.y + r.h - btn - 3.0f * t->gap;
    // Gives the list all the height above the add button, but never less than list_h.
    float h = bottom - y > list_h ? bottom - y : list_h;
    d.rect = UiRect{x, y, w, h};
    ui_list(ctx, &d);
    y += h + 3.0f * t->gap;
    // 7.
    if (ui_kit_button(ctx, UiRect{x, y, w, btn}, "+ Add state", true)) s_sp.act_add = 1;
    // 8.
    if (s_sp.act_add) {
        // Clears the id of the state edited last, so that the editor opens for a new one.
        g3_context()->editing_state_id[0] = 0;
        ui_edit_state_panel_open(nullptr);
    } else if (s_sp.act_edit) {
        open_state_editor(s_sp.act_id);
    } else if (s_sp.act_delete) {
        // With a first click at 10.0 s, a second on the same row at 10.5 s deletes. At 10.9 s the
        // arming has already run out and the click arms the row again.
        if (s_sp.pending_delete[0] && uuid_equals(s_sp.pending_delete, s_sp.act_id) &&
            now - s_sp.pending_at < SP_DELETE_WINDOW_S) {
            // Disarmed first, so no id of a deleted state stays pending.
            s_sp.pending_delete[0] = 0;
            delete_state_by_id(s_sp.act_id);
        } else {
            // A click on another row moves the arming there and restarts the time, so only one row
            // is armed at once.
            uuid_set(s_sp.pending_delete, s_sp.act_id);
            s_sp.pending_at = now;
        }
    }
}
