/*
 * Draws the data files as a scrolling list, and splits each action between the frame, which
 * records it, and a later tick, which carries it out. The frame copies a pressed file's id and
 * sets a pending flag; flush_replace clears the flag, then deletes the file or opens the file
 * dialog. The dialog's answer arrives in ui_data_panel_replace_done, which checks it and either
 * replaces the rows in the local database or starts a read that a later flush_replace sends to the
 * host. The shared state is s_data_panel, where the frame also leaves the list's position and
 * heights for the wheel handler.
 */
#include "panels/ui_data_panel.h"

#include "collab/net.h"
#include "editors/assets.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "panels/ui_add_data_panel.h"
#include "platform/os/os_crash.h"
#include "shell/filedialog_worker.h"
#include "shell/g3.h"
#include "storage/db_file_records.h"
#include "storage/qel_db.h"
#include "toolkit/ui_kit.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

OS_FATAL_MODULE(ui_data_panel, "app/src/panels/ui_data_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_data_panel_fatal, cond, msg)

static const float DATA_PANEL_WHEEL_SIDES = 3.0f;

static const char* const DATA_PANEL_HIDDEN_VALUES_TEXT =
    "The new rows are in. Values typed into the map no longer fit their column's type and show empty until "
    "they are typed again.";

// Starts zeroed, so before init the panel is NULL and nothing is pending. Files are held by copies
// of their id text (36 characters and a NUL), not by pointers, because the registry can be rebuilt
// between the press and the tick.
static struct {
    UiContext* ctx;
    UiPanel* panel;
    // An empty string means no upload is pending.
    char pending_upload[DATA_PANEL_PENDING_UPLOAD_CAP];
    // While set, a spinner stands in place of the "+ Data" button; show and hide clear it.
    uint8_t add_data_busy;
    float scroll;
    // Measured by the last drawn frame and read by the wheel handler; list_h of 0 means there is
    // no list to scroll.
    float list_top, list_h, content_h;
    // The arm holds the time window and armed_id the file it belongs to; both must agree before a
    // row's "Delete" counts as armed.
    UiKitArm delete_arm;
    char armed_id[37];
    char replace_id[37];
    uint8_t replace_pending;
    char delete_id[37];
    uint8_t delete_pending;
    // A participant's replacement: the chosen file read whole off the UI thread, then sent.
    AdpFileRead send_read;
    // The target of the running read, looked up again when the read ends because the file may be
    // gone by then.
    char send_id[37];
    char warning[FDW_TEXT_CAP];  // why the last replacement was refused
} s_data_panel;

// ---- Helpers -----------------------------------------------------------------------------------

static bool data_panel__remote(void)
{
    // Both conditions matter: a participant looking at their own workspace works on the local
    // files and the local database.
    return net_role() == NET_ROLE_CLIENT && g3_context()->viewing_host_workspace;
}

static const DataFile* data_panel__files(int64_t* out_count)
{
    // The result is a borrowed stb_ds array. A NULL array has length 0, so callers can loop
    // without a check, but they must fetch it anew after anything that rebuilds the registry.
    DataFile* reg = g3_context()->viewing_host_workspace ? files_host() : files_local();
    *out_count = arrlen(reg);
    return reg;
}

// The name of a path: what follows its last '/' (the only separator of a Linux path).
static const char* data_panel__base_name(const char* path)
{
    // "/data/sales.csv" gives "sales.csv", and a path without a '/' comes back whole. The result
    // points into `path`, so it lives no longer than that buffer.
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The height of an icon button, and so the least height of a file row.
static float data_panel__side(const UiTheme* t) { return 2.0f * t->pad + t->icon_px; }

static void data_panel__message(const char* title, const char* text)
{
    // With the dialog worker busy the box is dropped, not queued; a refusal can still be read in
    // the panel's warning.
    if (!filedialog_worker_busy()) filedialog_worker_spawn_message(title, text, "warning");
}

// A refused replacement: its sentence stays in the panel until the next replacement or show.
static void data_panel__refuse(const char* title, const char* text)
{
    // Text longer than the buffer is cut. The copy lets callers pass a buffer from their own
    // stack.
    snprintf(s_data_panel.warning, sizeof s_data_panel.warning, "%s", text);
    data_panel__message(title, text);
}

// ---- Panel ---------------------------------------------------------------------------------------

static UiVec2 data_panel__min_size(const UiTheme* t)
{
    return UiVec2{22.5f * t->font_md_px, 4.0f * t->row_h_small};
}

static float data_panel__button_w(UiContext* ctx, const char* label)
{
    // The label's measured width plus one pad on each side. The panel width, the name column and
    // the frame all use it, so the buttons line up with the space kept for them.
    const UiTheme* t = ui_theme(ctx);
    return ui_text_measure_width(ctx, label, (uint32_t)strlen(label), t->font_md_px, 0, 0.0f) + 2.0f * t->pad;
}

// The width that shows the widest file row (its name unwrapped, "Replace", "Delete" and the
// gaps), at least the base width and at most 60% of the window (or the base width).
static float data_panel__width(UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    float base = 22.5f * t->font_md_px;
    float buttons = data_panel__button_w(ctx, "Replace") + data_panel__button_w(ctx, "Delete") + 8.0f * t->gap;
    float widest = 0.0f;
    int64_t count = 0;
    const DataFile* files = data_panel__files(&count);
    for (int64_t i = 0; i < count; i++) {
        const char* name = files[i].name.buffer;
        float w = ui_text_measure_width(ctx, name, (uint32_t)strlen(name), t->font_md_px, 0, 0.0f) + buttons;
        if (w > widest) widest = w;
    }
    // The cap is raised to the base before it is applied, so a small window cannot push the panel
    // under its base width. With a base of 360, a window 1000 wide caps at 600 and a widest row of
    // 700 gives 600; a window 500 wide would cap at 300, so the cap becomes 360.
    float cap = 0.6f * ui_kit_window_rect().w;
    if (cap < base) cap = base;
    float w = widest > base ? widest : base;
    return w < cap ? w : cap;
}

// The name column of a file row in a body `body_w` wide.
static float data_panel__name_w(UiContext* ctx, float body_w)
{
    const UiTheme* t = ui_theme(ctx);
    // In a very narrow body the difference can turn negative: a body of 100 with two 70 wide
    // buttons and gaps of 4 leaves -72. The floor of one font size keeps the wrap width positive.
    float w = body_w - data_panel__button_w(ctx, "Replace") - data_panel__button_w(ctx, "Delete") - 8.0f * t->gap;
    return w < t->font_md ? t->font_md : w;
}

// The list's whole height: the pending upload's row and each file's row with its update line.
static float data_panel__list_content_h(UiContext* ctx, float name_w)
{
    // Must add up exactly as the row loop in ui_data_panel_frame advances, or the scroll range
    // would not end at the last row. With side 24, gap 4 and font_md 16, a file with a one-line
    // name and an update time takes 24 + 4 + 8 + 16 = 52.
    const UiTheme* t = ui_theme(ctx);
    float side = data_panel__side(t);
    int64_t count = 0;
    const DataFile* files = data_panel__files(&count);
    float content = s_data_panel.pending_upload[0] ? side + t->gap : 0.0f;
    for (int64_t i = 0; i < count; i++) {
        float name_h = ui_text_wrap_height(ctx, files[i].name.buffer, name_w);
        content += (name_h > side ? name_h : side) + t->gap;
        if (files[i].updated_at[0]) content += 2.0f * t->gap + t->font_md;
    }
    return content;
}

// The shown list: its content, at most 60% of the window; it scrolls inside.
static float data_panel__list_h(float content) { return fminf(content, 0.6f * ui_kit_window_rect().h); }

// The panel's height for `width`, as the frame will fit it (no warning: showing clears it).
static float data_panel__height(UiContext* ctx, float width)
{
    // Follows the frame's own steps: header, hint, list, bottom button, each with its gap, plus
    // the inset above and below. A change to the layout in ui_data_panel_frame has to be made here
    // too, or the panel is centred for a height it does not get.
    const UiTheme* t = ui_theme(ctx);
    float inset = t->pad + t->border;
    float content = data_panel__list_content_h(ctx, data_panel__name_w(ctx, width - 2.0f * inset));
    float h = ui_kit_header_block_height(ctx) + t->font_sm_px + t->gap;
    if (content > 0.0f) h += data_panel__list_h(content) + t->gap;
    return h + data_panel__side(t) + t->gap + 2.0f * inset;
}

void ui_data_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_data_panel_init: ui_lib runtime not initialised");
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "data";
    d.flags = UI_PF_RESIZABLE;
    d.frame = ui_data_panel_frame;
    d.size = data_panel__min_size(ui_theme(ctx));
    s_data_panel.panel = ui_kit_panel_create(ctx, &d, "ui_data_panel_init", "dp");
    s_data_panel.ctx = ctx;
    // Static because it is registered by address and must outlive this call.
    static const UiPanelOps ops = {ui_data_panel_is_visible, ui_data_panel_hide, ui_data_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_DATA, &ops);
    ui_workspace_hooks_register_hide(ui_data_panel_hide);
    // Routes the file dialog's result for a replacement back to this panel; the dialog itself is
    // opened by flush_replace.
    filedialog_worker_completions()->replace_done = ui_data_panel_replace_done;
}

UiPanel* ui_data_panel(void) { return s_data_panel.panel; }

void ui_data_panel_show(void)
{
    if (!s_data_panel.panel) return;
    // Without this reset a panel shown again could still draw the spinner where "+ Data" should
    // be.
    s_data_panel.add_data_busy = 0;
    s_data_panel.scroll = 0.0f;
    s_data_panel.warning[0] = 0;
    // Centred on the size its files give it, so that a long list stays inside the window.
    UiVec2 size;
    size.x = data_panel__width(s_data_panel.ctx);
    size.y = data_panel__height(s_data_panel.ctx, size.x);
    ui_panel_set_min_size(s_data_panel.panel, size);
    ui_kit_panel_show_centred(s_data_panel.panel);
}

// Leaves the pending replace and delete alone, so a press recorded just before hiding is still
// carried out by the next flush_replace.
void ui_data_panel_hide(void)
{
    if (!s_data_panel.panel) return;
    s_data_panel.add_data_busy = 0;
    if (ui_data_panel_is_visible()) ui_kit_panel_hide(s_data_panel.ctx, s_data_panel.panel);
}

bool ui_data_panel_is_visible(void) { return ui_kit_panel_is_visible(s_data_panel.panel); }

const char* ui_data_panel_warning(void) { return s_data_panel.warning; }

bool ui_data_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_data_panel.panel, x, y); }

void ui_data_panel_set_pending_upload(const char* path)
{
    // NULL clears the row just as "" does.
    snprintf(s_data_panel.pending_upload, sizeof s_data_panel.pending_upload, "%s", path ? path : "");
}

void ui_data_panel_updated_text(const char* stored, char* out, size_t cap)
{
    CHECK(out && cap > 0, "ui_data_panel_updated_text: no room");
    const char* text = stored ? stored : "";
    struct tm utc = {};
    // The format ends at the seconds, so whatever follows them, such as a fraction or a "Z", is
    // ignored. Fewer than six numbers leave `when` empty and the stored text is printed instead.
    int n = sscanf(text, "%d-%d-%dT%d:%d:%d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min,
                   &utc.tm_sec);
    char when[96] = "";
    if (n == 6) {
        // struct tm counts years from 1900 and months from 0: year 2024 becomes 124 and month 5
        // becomes 4.
        utc.tm_year -= 1900;
        utc.tm_mon -= 1;
        // timegm reads the fields as UTC; mktime would take them as local time and shift the
        // result by the zone's offset.
        time_t at = timegm(&utc);
        struct tm local = {};
        // -1 is timegm's error value, so a time that cannot be converted falls back to the stored
        // text.
        if (at != (time_t)-1 && localtime_r(&at, &local)) {
            // strftime returns 0 when the result does not fit, and the buffer is then undefined;
            // the second try leaves out the zone name.
            if (strftime(when, sizeof when, "%Y-%m-%d %H:%M %Z", &local) == 0)
                strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
        }
    }
    // The line is limited by the smaller of `cap` and DATA_PANEL_UPDATED_CAP, so a long stored
    // text is cut and still ends in a NUL.
    snprintf(out, cap < (size_t)DATA_PANEL_UPDATED_CAP ? cap : (size_t)DATA_PANEL_UPDATED_CAP, "Updated: %s", when[0] ? when : text);
}

bool ui_data_panel_handle_scroll(float x, float y, float wheel_steps)
{
    // The list area comes from the last frame, so the wheel is refused until a frame has drawn a
    // list.
    if (!ui_data_panel_is_visible() || s_data_panel.list_h <= 0.0f) return false;
    UiRect r = ui_panel_rect(s_data_panel.panel);
    if (x < r.x || x > r.x + r.w) return false;
    if (y < s_data_panel.list_top || y > s_data_panel.list_top + s_data_panel.list_h) return false;
    float step = DATA_PANEL_WHEEL_SIDES * data_panel__side(ui_theme(s_data_panel.ctx));
    float max = s_data_panel.content_h - s_data_panel.list_h;
    // Positive steps move towards the top. With side 24 a step is 72: at scroll 150 of a 500 high
    // content in a 300 high list, one step down gives 222, held at the maximum of 200. The wheel
    // is consumed even when the list is already at its end.
    float next = s_data_panel.scroll - wheel_steps * step;
    if (next > max) next = max;
    if (next < 0.0f) next = 0.0f;
    s_data_panel.scroll = next;
    return true;
}

// ---- Frame ---------------------------------------------------------------------------------------

void ui_data_panel_frame(UiContext* ctx, UiPanel* p, void*)
{
    G3Context* g3 = g3_context();
    // The panel draws only while no map is open.
    if (!uuid_is_none(g3->current_map_id)) return;
    const UiTheme* t = ui_theme(ctx);
    float side = data_panel__side(t);
    UiRect r = ui_get_content_rect(ctx);
    // 1.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Data", 0.0f, &closed);
    if (closed) {
        ui_data_panel_hide();
        return;
    }
    float y = body.y;
    // 2.
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, t->font_sm_px}, "Spreadsheets you've uploaded to draw maps from.");
    y += t->font_sm_px + t->gap;
    if (s_data_panel.warning[0]) {
        ui_set_cursor_pos(ctx, UiVec2{body.x, y});
        ui_text_wrapped_colored(ctx, s_data_panel.warning, body.w, UI_KIT_WARNING_RGBA);
        y += ui_text_wrap_height(ctx, s_data_panel.warning, body.w) + t->gap;
    }
    // 3.
    int64_t count = 0;
    const DataFile* files = data_panel__files(&count);
    if (s_data_panel.pending_upload[0]) {
        const char* name = data_panel__base_name(s_data_panel.pending_upload);
        // The upload's row gives way to the real one once a file with the same base name is
        // listed. This runs before the content is measured, so the dropped row takes no height in
        // this frame.
        for (int64_t i = 0; i < count; i++)
            if (strcmp(files[i].name.buffer, name) == 0) s_data_panel.pending_upload[0] = 0;
    }
    // 4.
    double now = ctx->backend.now_seconds(ctx->backend.user);
    // Expiry is checked before the rows are drawn, so a button whose window has passed is not
    // shown armed, and armed_id is cleared with it.
    ui_kit_arm_expire(&s_data_panel.delete_arm, now, DATA_PANEL_DELETE_WINDOW_S);
    if (!s_data_panel.delete_arm.armed) s_data_panel.armed_id[0] = 0;
    // 5. The list: rows of a name, "Replace" and "Delete", and the update line under the name.
    float replace_w = data_panel__button_w(ctx, "Replace");
    float delete_w = data_panel__button_w(ctx, "Delete");
    float name_w = data_panel__name_w(ctx, body.w);
    float content = data_panel__list_content_h(ctx, name_w);
    float button_y_reserve = side + t->gap;
    float list_h = data_panel__list_h(content);
    // Kept for ui_data_panel_handle_scroll, which runs outside the frame and cannot measure the
    // list itself.
    s_data_panel.list_top = y;
    s_data_panel.list_h = count > 0 || s_data_panel.pending_upload[0] ? list_h : 0.0f;
    s_data_panel.content_h = content;
    if (s_data_panel.list_h > 0.0f) {
        float max = content - list_h;
        // The content can shrink between frames, for example after a delete. If it drops from 500
        // to 250 in a list that may be 300 high, the whole content fits and the scroll returns to
        // 0.
        if (s_data_panel.scroll > max) s_data_panel.scroll = max > 0.0f ? max : 0.0f;
        // Clips rows scrolled partly out of the list. The row loop is left with break, not return,
        // so that the matching pop is reached.
        ui_draw_scissor_push(ctx, UiRect{body.x, y, body.w, list_h});
        float ry = y - s_data_panel.scroll;
        if (s_data_panel.pending_upload[0]) {
            ui_kit_body(ctx, UiRect{body.x, ry, name_w, side}, data_panel__base_name(s_data_panel.pending_upload),
                        t->text_normal);
            ui_draw_spinner(ctx, body.x + body.w - 0.5f * side, ry + 0.5f * side, 0.32f * side);
            ry += side + t->gap;
        }
        for (int64_t i = 0; i < count; i++) {
            const DataFile* f = &files[i];
            float name_h = ui_text_wrap_height(ctx, f->name.buffer, name_w);
            float row_h = name_h > side ? name_h : side;
            float full_h = row_h + (f->updated_at[0] ? 2.0f * t->gap + t->font_md : 0.0f);
            // Rows outside the list are not drawn, but they are still measured and still advance
            // ry, or the rows after them would move up.
            bool visible = ry + full_h >= y && ry <= y + list_h;
            if (visible) {
                ui_set_cursor_pos(ctx, UiVec2{body.x, ry});
                ui_text_wrapped_colored(ctx, f->name.buffer, name_w, t->text_normal);
                // The button labels are the same in each row; the file's id keeps their widgets
                // apart, also when the list changes order.
                ui_push_id(ctx, f->id);
                ui_set_cursor_pos(ctx, UiVec2{body.x + body.w - replace_w - delete_w - t->gap, ry});
                bool replace = ui_button_toggle(ctx, "Replace", UiVec2{replace_w, side}, false);
                ui_set_cursor_pos(ctx, UiVec2{body.x + body.w - delete_w, ry});
                bool armed = s_data_panel.armed_id[0] && strcmp(s_data_panel.armed_id, f->id) == 0;
                bool del = ui_button_toggle(ctx, "Delete", UiVec2{delete_w, side}, armed);
                ui_pop_id(ctx);
                if (f->updated_at[0]) {
                    char line[DATA_PANEL_UPDATED_CAP];
                    ui_data_panel_updated_text(f->updated_at, line, sizeof line);
                    ui_kit_hint(ctx, UiRect{body.x, ry + row_h + t->gap, body.w, t->font_md}, line);
                }
                // Only one press is taken per frame. The id is copied for flush_replace, and the
                // break skips the rows below for this frame.
                if (replace) {
                    s_data_panel.warning[0] = 0;
                    snprintf(s_data_panel.replace_id, sizeof s_data_panel.replace_id, "%s", f->id);
                    s_data_panel.replace_pending = 1;
                    break;
                }
                if (del) {
                    // A press on another file's "Delete" arms that file instead.
                    if (!armed) s_data_panel.delete_arm.armed = 0;
                    // A true answer confirms the delete and hands the id to flush_replace;
                    // otherwise this press has armed the button, and armed_id remembers the row it
                    // belongs to.
                    if (ui_kit_arm_press(&s_data_panel.delete_arm, now, DATA_PANEL_DELETE_WINDOW_S, "data_panel")) {
                        s_data_panel.armed_id[0] = 0;
                        snprintf(s_data_panel.delete_id, sizeof s_data_panel.delete_id, "%s", f->id);
                        s_data_panel.delete_pending = 1;
                    } else {
                        snprintf(s_data_panel.armed_id, sizeof s_data_panel.armed_id, "%s", f->id);
                        // An idle window draws no frame: one at the window's end shows the
                        // button disarmed.
                        g3_request_frame_in(DATA_PANEL_DELETE_WINDOW_S);
                    }
                    break;
                }
            }
            ry += full_h + t->gap;
        }
        ui_draw_scissor_pop(ctx);
        // 6.
        if (content > list_h) {
            // The bar is one gap wide at the right edge, shown only when the content is higher
            // than the list. It gets the scroll by pointer and so shares it with the wheel.
            UiRect track = {body.x + body.w - t->gap, y, t->gap, list_h};
            ui_scrollbar_v_external(ctx, "dp_files", track, UiRect{body.x, y, body.w, list_h}, content, side,
                                    &s_data_panel.scroll);
        }
        y += list_h + t->gap;
    }
    // 7.
    if (s_data_panel.add_data_busy) {
        ui_draw_spinner(ctx, body.x + 0.5f * body.w, y + 0.5f * side, 0.32f * side);
    } else if (ui_kit_button(ctx, UiRect{body.x, y, body.w, side}, "+ Data", true)) {
        s_data_panel.add_data_busy = 1;
        ui_add_data_panel_choose_file();
    }
    // The spinner and the button take the same height, so the panel does not change size when one
    // replaces the other.
    y += button_y_reserve;
    // Width and height are fitted again in each drawn frame, so the panel follows files that come,
    // go or are renamed.
    ui_kit_panel_fit(ctx, p, data_panel__width(ctx), r.y, y, "ui_data_panel_frame");
}

// ---- Tick ----------------------------------------------------------------------------------------

// Sends a participant's replacement once its file is read, under the file's name in the mirror.
static void data_panel__send_replace(void)
{
    AdpFileRead* job = &s_data_panel.send_read;
    if (!adp_file_read_collect(job)) return;
    // The file and the connection may have changed while the read ran, so both are checked again
    // before sending.
    const DataFile* f = get_file(s_data_panel.send_id);
    if (job->status != 1) {
        net_status_set("data file replace failed (read)");
    } else if (!data_panel__remote() || !f) {
        net_status_set("replace cancelled (connection changed)");
    } else {
        const char* name = f->name.buffer[0] ? f->name.buffer : job->path;
        // The hook may be empty; that counts as a failed send and is reported the same way.
        bool sent = g_data_file_send_hooks.send_replace &&
                    g_data_file_send_hooks.send_replace(s_data_panel.send_id, name, job->data, job->size, &job->arena);
        if (!sent) net_status_set("data file replace failed (send)");
    }
    arena_free(&job->arena);  // the sender took it, or nothing was sent
    job->data = nullptr;
}

// Each pending flag is cleared before its work starts, so one press is carried out at most once,
// even when the work fails.
void flush_replace(void)
{
    data_panel__send_replace();
    // 1.
    if (s_data_panel.delete_pending) {
        s_data_panel.delete_pending = 0;
        if (data_panel__remote()) {
            // A participant only asks the host; the local database is not touched.
            net_asset_meta_client_delete(s_data_panel.delete_id);
        } else {
            // Only a delete that succeeded is announced to participants. After a failed one the
            // registry is read again, so the list shows what is really stored.
            bool deleted = assets_delete_local_file(s_data_panel.delete_id);
            if (!deleted) clear_and_get_all_files();
            if (deleted) net_asset_meta_host_broadcast_delete(0, s_data_panel.delete_id);
        }
    }
    // 2.
    if (s_data_panel.replace_pending) {
        s_data_panel.replace_pending = 0;
        if (filedialog_worker_busy()) return;
        CHECK(s_data_panel.replace_id[0], "flush_replace: replace id empty");
        // The side is fixed here and travels with the dialog; ui_data_panel_replace_done compares
        // it with the side at the time of the answer.
        filedialog_worker_spawn_asset_replace(s_data_panel.replace_id, data_panel__remote() ? 1 : 0);
    }
}

// ---- Replacement -----------------------------------------------------------------------------------

bool replace_done_headers_match(const char* const* header, uint64_t header_count, const char* file_id)
{
    CHECK(file_id, "replace_done_headers_match: file_id NULL");
    const DataFile* f = get_file(file_id);
    if (!f || f->column_count == 0) return false;
    // The ingest keeps the first 64 header columns: a file as wide as its own upload matches.
    uint64_t n = header_count < (uint64_t)DATA_FILE_COLUMNS_MAX ? header_count : (uint64_t)DATA_FILE_COLUMNS_MAX;
    // Equal counts are required before names are compared. For columns a and b, the header "b,a"
    // matches, "a,b,c" fails on the count, and "A,b" fails because strcmp minds the case.
    if (n != (uint64_t)f->column_count) return false;
    for (uint64_t i = 0; i < n; i++) {
        bool found = false;
        for (int32_t c = 0; c < f->column_count && !found; c++) found = strcmp(header[i], f->columns[c].name) == 0;
        if (!found) return false;
    }
    return true;
}

// The three phases on this thread, from the chosen file's path (all of it, not the first MiB).
static void data_panel__replace_local(const char* file_id, const char* path)
{
    G3Context* g3 = g3_context();
    Arena arena = {};
    uint8_t raw[16];
    DbReplacePlan* plan = (DbReplacePlan*)arena_alloc(&arena, sizeof *plan);
    DbReplaceStage stage = {};
    DbUpdateFileOut* out = (DbUpdateFileOut*)arena_alloc(&arena, sizeof *out);
    // Zeroed because the error text is formatted from out->error on any failure, also when no
    // phase has filled it.
    memset(out, 0, sizeof *out);
    // Each phase runs only if the one before returned 0. A missing database or an unreadable id
    // gives -2 before the first phase, so nothing is staged or swapped.
    int rc = !g3->db || db_uuid_from_str(file_id, raw) != 0 ? -2 : db_replace_check(g3->db, &arena, g3->local_user_id, raw, plan);
    if (rc == 0) {
        rc = db_replace_stage_path(g3->db, nullptr, &arena, plan, path, &stage);
        // Staging reports its error in the stage; it is copied so that the one formatting step
        // below covers all phases.
        if (rc != 0) out->error = stage.error;
    }
    if (rc == 0) rc = db_replace_swap(g3->db, &arena, plan, &stage, out);
    if (rc != 0) {
        char text[256];
        db_ingest_error_format(&out->error, text, sizeof text);
        data_panel__refuse("Replace rejected", text);
    } else if (out->serve_values_hidden) {
        data_panel__message("Replace", DATA_PANEL_HIDDEN_VALUES_TEXT);
    }
    arena_free(&arena);
    // Runs after a failure as well, as does the cell invalidation below, so neither the list nor
    // maps built on this file keep showing old data.
    clear_and_get_all_files();
    if (g_assets_hooks.invalidate_cells_for_maps_bound_to_asset)
        g_assets_hooks.invalidate_cells_for_maps_bound_to_asset(0, file_id);
}

// A chain of checks, cheapest first, that must all pass before any stored row changes. Each way
// out frees the arena exactly once. `data` and `size` only tell whether something was chosen; the
// rows themselves are read again from `path`.
void ui_data_panel_replace_done(const char* file_id, uint8_t remote, const char* path, const char* const* names,
                                uint64_t name_count, const char* refusal, void* data, uint64_t size, Arena* arena)
{
    CHECK(file_id, "replace_done: replace id is NULL");
    CHECK(arena, "replace_done: arena is NULL");
    // A chosen file the ingest would refuse: said now, in its words.
    if (refusal && refusal[0] && (!names || name_count == 0)) {
        fprintf(stderr, "ui_data_panel_replace_done: %s refused: %s\n", path ? path : "", refusal);
        arena_free(arena);
        data_panel__refuse("Replace rejected", refusal);
        return;
    }
    // 1.
    if (!data || size == 0 || !path) {
        arena_free(arena);
        return;
    }
    // 2-3. The dialog read the header over the whole file's encoding, as the ingest will.
    if (!names || name_count == 0) {
        data_panel__refuse("Replace canceled", "The selected file has no header row.");
        arena_free(arena);
        return;
    }
    // 4.
    if (!get_file(file_id)) {
        // The file can be deleted while its dialog is open.
        fprintf(stderr, "ui_data_panel_replace_done: target not found\n");
        arena_free(arena);
        return;
    }
    // 5.
    if ((data_panel__remote() ? 1 : 0) != (remote ? 1 : 0)) {
        // A replacement started for the host must not land in the local database, or the other way
        // round, if the session changed while the dialog was open.
        arena_free(arena);
        net_status_set("replace cancelled (connection changed)");
        return;
    }
    // 6.
    if (!replace_done_headers_match(names, name_count, file_id)) {
        data_panel__refuse("Replace canceled", "The selected file headers do not match this dataset.");
        arena_free(arena);
        return;
    }
    arena_free(arena);
    // 7-8.
    if (!remote) {
        data_panel__replace_local(file_id, path);
        return;
    }
    // 9. Read whole on a thread of its own; flush_replace hands it to the session's sender.
    if (s_data_panel.send_read.running) {
        // There is one read slot, so a second replacement is turned away until flush_replace has
        // collected the first.
        net_status_set("data file replace failed (another replacement is being sent)");
        return;
    }
    // Stored before the read starts, because data_panel__send_replace finds its target by this id
    // alone.
    snprintf(s_data_panel.send_id, sizeof s_data_panel.send_id, "%s", file_id);
    if (!adp_file_read_start(&s_data_panel.send_read, path)) net_status_set("data file replace failed (read)");
}
