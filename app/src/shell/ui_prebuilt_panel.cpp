/*
 * Lists the installed demo workspaces and opens a clicked one in two steps. The list's callback
 * runs while the panel is being drawn and just stores an index; the flush later takes that index,
 * builds the folder path from it and launches. Both steps read the same installed list, so it must
 * not change between them. Showing the panel refreshes the list and drops a waiting index in one
 * call, so an old index never meets a new list. Panel, scroll position and waiting index live in
 * one static record that init has to fill first.
 */
#include "shell/ui_prebuilt_panel.h"

#include "platform/os/os_crash.h"
#include "shell/app_launch.h"
#include "shell/prebuilt_seed.h"
#include "storage/qel_db.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_list.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_prebuilt_panel, "app/src/shell/ui_prebuilt_panel.cpp")

static struct {
    UiContext* ctx;
    UiPanel* panel;
    UiListState list;
    int pending;
    bool (*launch)(const char* data_dir);
} s_pp = {nullptr, nullptr, {}, -1, nullptr};

void ui_prebuilt_panel_set_launcher(bool (*launch)(const char* data_dir)) { s_pp.launch = launch; }

void ui_prebuilt_panel_init(UiContext* ctx)
{
    OS_CHECK(ui_prebuilt_panel_fatal, ctx, "ui_prebuilt_panel_init: ui_lib runtime not initialised");
    s_pp.ctx = ctx;
    s_pp.pending = -1;
    const UiTheme* t = ui_theme(ctx);
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "prebuilt";
    d.flags = UI_PF_RESIZABLE;
    d.frame = ui_prebuilt_panel_frame;
    d.size = UiVec2{22.5f * t->font_md_px, 4.0f * t->row_h_small};
    s_pp.panel = ui_panel_create(ctx, &d);
    OS_CHECK(ui_prebuilt_panel_fatal, s_pp.panel, "ui_prebuilt_panel_init: panel create failed");
    ui_panel_hide(s_pp.panel);
}

UiPanel* ui_prebuilt_panel(void) { return s_pp.panel; }

void ui_prebuilt_panel_show(Db* db)
{
    if (!s_pp.panel) return;
    // Without a database the list keeps whatever an earlier refresh found.
    if (db) prebuilt_installed_refresh(db_get_data_dir(db));
    s_pp.list.scroll = 0.0f;
    s_pp.pending = -1;
    // Only a hidden panel is centred, so showing one that is already open leaves it where the user
    // put it.
    if (!ui_panel_is_visible(s_pp.panel)) ui_panel_center_in(s_pp.panel, ui_kit_window_rect());
    ui_panel_show(s_pp.panel);
}

static void pp__hide(void)
{
    // Drops the context's focus whichever widget holds it, so it cannot stay on a row that is no
    // longer drawn.
    if (s_pp.ctx) s_pp.ctx->focus_id = UI_ID_NONE;
    if (ui_panel_is_visible(s_pp.panel)) ui_panel_hide(s_pp.panel);
}

void ui_prebuilt_panel_hide(void)
{
    if (s_pp.panel) pp__hide();
}

bool ui_prebuilt_panel_is_visible(void) { return s_pp.panel && ui_panel_is_visible(s_pp.panel); }

bool ui_prebuilt_panel_hit_test(float x, float y)
{
    return ui_kit_panel_hit(s_pp.panel, x, y);
}

const char* pp_label_of(int32_t index, void*)
{
    OS_CHECK(ui_prebuilt_panel_fatal, index >= 0, "pp_label_of: negative index");
    OS_CHECK(ui_prebuilt_panel_fatal, index < prebuilt_installed_count(), "pp_label_of: index out of range");
    return prebuilt_installed_name_at(index);
}

void pp_on_select(int32_t index, void*)
{
    OS_CHECK(ui_prebuilt_panel_fatal, index >= 0, "pp_on_select: negative index");
    OS_CHECK(ui_prebuilt_panel_fatal, index < prebuilt_installed_count(), "pp_on_select: index out of range");
    if (s_pp.pending < 0) s_pp.pending = index;  // the first click of a frame wins
}

int ui_prebuilt_panel_pending(void) { return s_pp.pending; }

void ui_prebuilt_panel_frame(UiContext* ctx, UiPanel* p, void*)
{
    const UiTheme* t = ui_theme(ctx);
    float row_h = 2.0f * t->pad + t->icon_px;
    UiListDesc d;
    memset(&d, 0, sizeof d);
    d.panel = p;
    d.count = prebuilt_installed_count();
    d.row_height = row_h;
    d.label_of = pp_label_of;
    d.on_select = pp_on_select;
    d.state = &s_pp.list;
    float window_h = ui_kit_window_rect().h;
    if (window_h < 2.0f) window_h = 1.0f;
    float list_h = ui_list_measure(ctx, &d);
    // The cap comes before the floor, so one full row wins even in a tiny window. With a window
    // 500 high and rows of 28, a list measuring 900 becomes 300 and an empty one becomes 28.
    if (list_h > 0.6f * window_h) list_h = 0.6f * window_h;
    if (list_h < row_h) list_h = row_h;
    UiRect before = ui_panel_rect(p);
    ui_panel_set_min_height(p, 2.0f * t->pad + 3.0f * t->border + 6.0f * t->gap + row_h + t->font_sm_px + list_h);
    UiRect after = ui_panel_rect(p);
    // Raising the minimum height can resize the panel in the middle of its own frame. The content
    // rectangle is then fetched anew, or the rest would be laid out for the old size.
    UiRect r = (before.w != after.w || before.h != after.h) ? ui_panel_content_refresh(ctx) : ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Pre-Built Workspaces", 0.0f, &closed);
    if (closed) {
        pp__hide();
        return;
    }
    ui_kit_hint(ctx, UiRect{body.x, body.y, body.w, t->font_sm_px}, "Ready-made workspaces. Opens in a new window.");
    float y = body.y + t->font_sm_px + 2.0f * t->gap;
    float fill = (r.y + r.h) - y - (t->border + t->pad);
    // A panel taller than its minimum gives the spare height to the list.
    d.rect = UiRect{body.x, y, body.w, list_h > fill ? list_h : fill};
    ui_list(ctx, &d);
}

void ui_prebuilt_panel_flush(Db* db)
{
    if (s_pp.pending < 0) return;
    int index = s_pp.pending;
    // Cleared before anything below can fail, so a failed launch is not tried again every frame.
    s_pp.pending = -1;
    OS_CHECK(ui_prebuilt_panel_fatal, index < prebuilt_installed_count(), "ui_prebuilt_panel_flush: stale index");
    if (!db) return;
    const char* data_dir = db_get_data_dir(db);
    char folder[PREBUILT_PATH_CAP];
    int n = snprintf(folder, sizeof folder, "%s/prebuilt/%s", data_dir, prebuilt_installed_name_at(index));
    // snprintf returns the length it needed, so a value at or above the cap means the path was cut
    // and could name the wrong folder.
    if (n < 0 || n >= PREBUILT_PATH_CAP) {
        fprintf(stderr, "prebuilt: path too long for payload %d\n", index);
        return;
    }
    // A failed launch leaves the panel open for another choice.
    if (ui_prebuilt_panel_launch(folder)) pp__hide();
}

bool ui_prebuilt_panel_launch(const char* data_dir) { return (s_pp.launch ? s_pp.launch : app_launch)(data_dir); }
