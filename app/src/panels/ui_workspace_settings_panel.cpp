/*
 * Runs the panel that renames or deletes one workspace. Showing it copies the id and name into a
 * static record; each frame then draws the field and the delete button and finally looks for
 * edits. A typed name is applied once typing has paused, or when the panel is hidden, while
 * dropping the pending state discards it. Deletion takes two presses and only leaves a request in
 * ui_workspace_requests.
 */
#include "panels/ui_workspace_settings_panel.h"

#include "core/app_string.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/ui_workspace_panel.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_workspace_settings_panel, "app/src/panels/ui_workspace_settings_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_workspace_settings_panel_fatal, cond, msg)

static const double WS_RENAME_PAUSE_S = 0.5;
// Expiry, second press and frame request all use this value, so the button looks armed for just as
// long as a second press counts.
static const double WS_DELETE_WINDOW_S = 0.75;

// Three copies of the name drive the rename: the field is compared with last_seen_name to notice
// typing and, once trimmed, with saved_name to decide whether there is anything to apply.
static struct {
    UiContext* ctx;
    UiPanel* panel;
    char workspace_id[WORKSPACE_SETTINGS_ID_CAP];
    char name[TEXT_SIZE];
    uint32_t name_len;
    char saved_name[TEXT_SIZE];      // the name last applied to the workspace
    char last_seen_name[TEXT_SIZE];  // the field at its last change
    // rename_at has a meaning only while this is set.
    uint8_t rename_pending;
    double rename_at;
    UiKitArm delete_arm;
    uint8_t focus_request;
} s_ws;

// The rename pause and the delete arm are measured on this same backend clock.
static double ws__now(UiContext* ctx) { return ctx->backend.now_seconds(ctx->backend.user); }

static void ws__set_field(const char* text)
{
    snprintf(s_ws.name, sizeof s_ws.name, "%s", text);
    // The length must follow the buffer, because handle_rename_debounce copies name_len + 1 bytes.
    s_ws.name_len = (uint32_t)strlen(s_ws.name);
}

// The rename a pause (or a hide) settles: an emptied field gets the saved name back; a changed
// one becomes the workspace's name.
static void ws__apply_rename(bool field_focused)
{
    // Cleared before anything else, so each way out leaves no rename waiting.
    s_ws.rename_pending = 0;
    size_t start = 0;
    // Surrounding blanks are left out of the applied name, and a field of nothing but blanks
    // counts as emptied.
    size_t len = name_trimmed_span(s_ws.name, &start);
    if (len == 0) {
        ws__set_field(s_ws.saved_name);
        // Updated with the field, or the next frame would take the restored name for typing and
        // start another pause.
        snprintf(s_ws.last_seen_name, sizeof s_ws.last_seen_name, "%s", s_ws.saved_name);
        if (field_focused) s_ws.focus_request = 1;  // the caret goes after the restored name
        return;
    }
    char name[sizeof s_ws.name];
    snprintf(name, sizeof name, "%.*s", (int)len, s_ws.name + start);
    // Typing something and then taking it back ends here without touching the workspace.
    if (strcmp(name, s_ws.saved_name) == 0) return;
    snprintf(s_ws.saved_name, sizeof s_ws.saved_name, "%s", name);
    refresh_workspace_name(s_ws.workspace_id, name);
}

static void ws__hide(bool keep_rename)
{
    if (!s_ws.panel) return;
    // With keep_rename a change still waiting for its pause is applied now instead of being lost;
    // otherwise it is forgotten and the workspace keeps its name.
    if (s_ws.rename_pending) {
        if (keep_rename)
            ws__apply_rename(false);
        else
            s_ws.rename_pending = 0;
    }
    s_ws.focus_request = 0;
    ui_kit_panel_hide(s_ws.ctx, s_ws.panel);
}

void ui_workspace_settings_panel_init(UiContext* ctx)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "workspace_settings";
    d.flags = UI_PF_RESIZABLE;
    d.frame = workspace_settings_frame;
    if (ctx) d.size = ui_kit_form_size(ctx, 22.5f * ui_theme(ctx)->font_md_px);
    s_ws.panel = ui_kit_panel_create(ctx, &d, "ui_workspace_settings_panel_init", "workspace_settings");
    s_ws.ctx = ctx;
    static const UiPanelOps ops = {ui_workspace_settings_panel_is_visible, ui_workspace_settings_panel_hide,
                                   ui_workspace_settings_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_WORKSPACE_SETTINGS, &ops);
    ui_workspace_hooks_register_hide(ui_workspace_settings_panel_hide);
    // Hiding through the hook above settles a waiting rename, whereas this one throws it away.
    g_ui_workspace_hooks.settings_panel_drop_pending = ui_workspace_settings_panel_drop_pending;
}

UiPanel* ui_workspace_settings_panel(void) { return s_ws.panel; }

void ui_workspace_settings_panel_show(const char* id, const char* name)
{
    CHECK(id, "ui_workspace_settings_panel_show: id is NULL");
    CHECK(name, "ui_workspace_settings_panel_show: name is NULL");
    // Refused rather than cut, since a shortened id would no longer name the workspace.
    CHECK(strlen(id) < WORKSPACE_SETTINGS_ID_CAP, "ui_workspace_settings_panel_show: id too long");
    if (!s_ws.panel) return;
    snprintf(s_ws.workspace_id, sizeof s_ws.workspace_id, "%s", id);
    // The name is cut once and all three copies are filled from the result, so the first frame
    // sees no difference and starts no rename.
    Text cut = create_text_from_char_string(name);
    ws__set_field(cut.buffer);
    snprintf(s_ws.saved_name, sizeof s_ws.saved_name, "%s", cut.buffer);
    snprintf(s_ws.last_seen_name, sizeof s_ws.last_seen_name, "%s", cut.buffer);
    s_ws.rename_pending = 0;
    // Disarmed, so that a first press made for one workspace cannot count towards deleting the
    // next.
    s_ws.delete_arm = UiKitArm{};
    s_ws.focus_request = 1;
    ui_panel_set_min_size(s_ws.panel, ui_kit_form_size(s_ws.ctx, 22.5f * ui_theme(s_ws.ctx)->font_md_px));
    // Beside the home panel it was opened from, clear of its buttons.
    ui_kit_panel_show_beside(s_ws.ctx, s_ws.panel, ui_workspace_panel(), true);
}

void ui_workspace_settings_panel_hide(void) { ws__hide(true); }

void ui_workspace_settings_panel_drop_pending(void) { ws__hide(false); }

bool ui_workspace_settings_panel_is_visible(void) { return ui_kit_panel_is_visible(s_ws.panel); }

bool ui_workspace_settings_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_ws.panel, x, y); }

// "Delete Workspace": drawn pressed while armed; a second press within the window asks the
// frame loop to delete the workspace.
static void draw_delete_button(UiContext* ctx, UiRect r, double now)
{
    // Expired before drawing, so a button that has timed out is drawn unpressed and its next press
    // only arms it again.
    ui_kit_arm_expire(&s_ws.delete_arm, now, WS_DELETE_WINDOW_S);
    bool pressed;
    if (s_ws.delete_arm.armed) {
        ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
        pressed = ui_button_toggle(ctx, "Delete Workspace", UiVec2{r.w, r.h}, true);
    } else {
        pressed = ui_kit_button(ctx, r, "Delete Workspace", true);
    }
    // While an earlier request is still waiting, presses are ignored and its id is not
    // overwritten.
    if (!pressed || ui_workspace_requests.workspace_deleted) return;
    // The first press ends here: it only arms the button.
    if (!ui_kit_arm_press(&s_ws.delete_arm, now, WS_DELETE_WINDOW_S, "workspace_settings")) return;
    snprintf(ui_workspace_requests.deleted_workspace_id, sizeof ui_workspace_requests.deleted_workspace_id, "%s",
             s_ws.workspace_id);
    ui_workspace_requests.workspace_deleted = 1;
}

static void handle_rename_debounce(double now, bool field_focused)
{
    // 1.
    if (strcmp(s_ws.name, s_ws.last_seen_name) != 0) {
        // Keeps the copy, terminator included, within 256 bytes.
        CHECK(s_ws.name_len <= 255, "workspace_settings: debounce copy out of range");
        memcpy(s_ws.last_seen_name, s_ws.name, s_ws.name_len + 1);
        s_ws.rename_pending = 1;
        // Each change restarts the pause: edits at 0.0, 0.3 and 0.6 seconds are applied together
        // by the first frame at or after 1.1.
        s_ws.rename_at = now;
    }
    // 2.
    if (s_ws.rename_pending && now - s_ws.rename_at >= WS_RENAME_PAUSE_S) ws__apply_rename(field_focused);
    // An idle window runs no frames: the pause and the armed button each end in one.
    if (s_ws.rename_pending) g3_request_frame_in(s_ws.rename_at + WS_RENAME_PAUSE_S - now);
    // Asks for just the time that is left: armed at 10.0 and drawn at 10.25, the next frame is due
    // in 0.5 seconds.
    if (s_ws.delete_arm.armed) g3_request_frame_in(s_ws.delete_arm.at + WS_DELETE_WINDOW_S - now);
}

// The field is drawn before the debounce runs, so an edit is noticed in the frame that made it,
// and the time is read once so that both timers see the same moment.
void workspace_settings_frame(UiContext* ctx, UiPanel* p, void*)
{
    const UiTheme* t = ui_theme(ctx);
    const double now = ws__now(ctx);
    UiRect r = ui_get_content_rect(ctx);
    // 1.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Edit Workspace", 0.0f, &closed);
    // Closing goes through the normal hide, which settles a waiting rename; nothing more is drawn
    // afterwards.
    if (closed) {
        ui_workspace_settings_panel_hide();
        return;
    }
    float y = body.y;
    // 2.
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, t->font_sm_px}, "Rename or delete this workspace.");
    y += t->font_sm_px + t->gap;
    // 3.
    ui_kit_field(ctx, UiRect{body.x, y, body.w, t->input_h}, "Workspace name", s_ws.name, sizeof s_ws.name,
                 &s_ws.name_len, true, nullptr, &s_ws.focus_request);
    y += t->input_h + t->gap;
    // 4.
    float button_h = 2.0f * t->pad + t->icon_px;
    draw_delete_button(ctx, UiRect{body.x, y, body.w, button_h}, now);
    y += button_h;
    // 5.
    ui_kit_panel_fit_height(ctx, p, r.y, y, "workspace_settings_frame");
    // 6.
    handle_rename_debounce(now, ctx->focus_id != UI_ID_NONE && ctx->focus_id == ui_get_id(ctx, "Workspace name"));
}
