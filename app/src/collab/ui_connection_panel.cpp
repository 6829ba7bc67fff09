/*
 * Draws one panel anew in each frame from the session's current role, peers and status text, and
 * turns clicks and Enter into net calls. The static s_cp carries the context, panel, icon, edited
 * texts and shell hooks from frame to frame. Init creates the panel hidden, and show does nothing
 * until that has run. Show empties the texts, and connection_frame then refills the name and lays
 * the rows out from top to bottom by moving y. Where y ends decides the panel's height, so a new
 * row must advance y by its own height and a gap.
 */
#include "collab/ui_connection_panel.h"

#include "collab/net.h"
#include "collab/qel_net_gns.h"
#include "platform/os/os_crash.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib_runtime.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_connection_panel, "app/src/collab/ui_connection_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_connection_panel_fatal, cond, msg)

enum {
    // With more peers than this, the last row becomes a summary without a kick button.
    CP_PEER_ROWS_MAX = 4,
    CP_CODE_CAP = 32,
    CP_NAME_CAP = 64,
};
static const double CP_COPIED_SECONDS = 0.9;

// A check mark in a 960-unit box, filled with the current colour.
static const char* const CP_CHECK_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 -960 960 960\" fill=\"currentColor\">"
    "<path d=\"M382 -240 L154 -468 L211 -525 L382 -354 L749 -721 L806 -664 Z\"/></svg>";

// Static storage starts zeroed, so ctx and panel are null and the hooks empty until they are set.
// Each text has its length beside it because the fields edit both; change them together.
static struct {
    UiContext* ctx;
    UiPanel* panel;
    uint64_t check_icon;
    char code[CP_CODE_CAP];
    uint32_t code_len;
    char name[CP_NAME_CAP];
    uint32_t name_len;
    double copied_at;  // UI clock seconds of the last copy; 0 never
    UiConnectionPanelHooks hooks;
} s_cp;

// The struct is copied, so the caller's own may go out of scope; the function pointers in it must
// stay callable.
void ui_connection_panel_set_hooks(const UiConnectionPanelHooks* hooks)
{
    s_cp.hooks = hooks ? *hooks : UiConnectionPanelHooks{};
}

static double cp__now(UiContext* ctx) { return ctx->backend.now_seconds(ctx->backend.user); }

// Gives UI_ICON_INVALID when the backend cannot create icons. Those who draw the icon test for
// that value.
static uint64_t cp__icon(UiContext* ctx, const char* svg, const char* label)
{
    UiIconDesc d;
    memset(&d, 0, sizeof d);
    int px = (int)ui_theme(ctx)->icon_px;
    d.svg_source = svg;
    // At least 16 pixels a side: an icon_px of 14 gives 16, one of 20 stays 20.
    d.width_px = d.height_px = (uint16_t)(px > 16 ? px : 16);
    d.label = label;
    return ctx->backend.icon_create ? ui_icon_create(ctx, &d) : UI_ICON_INVALID;
}

// The height estimate and the frame both take the row height from here, so they cannot drift
// apart.
static float cp__row_h(const UiTheme* t) { return t->input_h; }

// Height of the content for a role and a number of joined peers: the rows the frame lays out.
static float cp__content_h(const UiTheme* t, int32_t role, int32_t peers)
{
    int rows = 4;  // hint, name, host button, code field
    // The extra 1 is the join-code row. A host with 6 peers gets 4 + 1 + 4 + 1 = 10 rows, since
    // peers count only up to the row limit. Wrapped peer lines and the status text are not
    // counted; the frame corrects the height at its end.
    if (role == NET_ROLE_HOST) rows += 1 + (peers > CP_PEER_ROWS_MAX ? CP_PEER_ROWS_MAX : peers);
    rows += 1;  // bottom button
    return 2.0f * t->pad + t->icon_px + t->gap + (float)rows * (cp__row_h(t) + t->gap) + t->pad;
}

static void cp__clear_code(void)
{
    s_cp.code[0] = 0;
    s_cp.code_len = 0;
}

// Clears the pasted code so that it does not reappear at the next show, and drops the focus so
// that no field of a hidden panel goes on holding it.
static void cp__hide(void)
{
    cp__clear_code();
    if (s_cp.ctx) s_cp.ctx->focus_id = UI_ID_NONE;
    if (s_cp.panel && ui_panel_is_visible(s_cp.panel)) ui_panel_hide(s_cp.panel);
}

void ui_connection_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_connection_panel_init: ui_lib runtime not initialised");
    s_cp.ctx = ctx;
    s_cp.check_icon = cp__icon(ctx, CP_CHECK_SVG, "cn-check");
    const UiTheme* t = ui_theme(ctx);
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "connection";
    d.frame = connection_frame;
    // The width follows the font: 16 px gives 360 px. The height is that of a panel without a
    // session; show works it out again from the live role.
    d.size = UiVec2{22.5f * t->font_md_px, cp__content_h(t, NET_ROLE_NONE, 0)};
    s_cp.panel = ui_panel_create(ctx, &d);
    CHECK(s_cp.panel, "ui_connection_panel_init: panel create failed");
    ui_panel_hide(s_cp.panel);
}

// Setting the handle to invalid keeps a second call from destroying the icon twice. The panel
// itself is not destroyed here.
void ui_connection_panel_shutdown(void)
{
    if (s_cp.ctx && s_cp.check_icon != UI_ICON_INVALID) ui_icon_destroy(s_cp.ctx, s_cp.check_icon);
    s_cp.check_icon = UI_ICON_INVALID;
}

UiPanel* ui_connection_panel(void) { return s_cp.panel; }

void ui_connection_panel_show(void)
{
    if (!s_cp.panel) return;
    cp__clear_code();
    s_cp.copied_at = 0;
    // An empty name makes the next frame read the stored display name again.
    s_cp.name[0] = 0;
    s_cp.name_len = 0;
    const UiTheme* t = ui_theme(s_cp.ctx);
    ui_panel_set_min_size(s_cp.panel, UiVec2{22.5f * t->font_md_px,
                                             cp__content_h(t, net_role(), net_host_joined_peer_count())});
    // Centres only a hidden panel, so a repeated show leaves an open one where it is. The test
    // must come before ui_panel_show, which would make it fail.
    if (!ui_panel_is_visible(s_cp.panel)) ui_panel_center_in(s_cp.panel, ui_kit_window_rect());
    ui_panel_show(s_cp.panel);
}

void ui_connection_panel_hide(void)
{
    if (s_cp.panel) cp__hide();
}

bool ui_connection_panel_is_visible(void) { return s_cp.panel && ui_panel_is_visible(s_cp.panel); }

bool ui_connection_panel_hit(float x, float y)
{
    return ui_kit_panel_hit(s_cp.panel, x, y);
}

// ---- Rows ---------------------------------------------------------------------------------------

static void cp__traffic(uint64_t sent, uint64_t recv, char* out, int cap)
{
    // The sum picks the unit, so both numbers share it. 1,000,000 sent and 100,000 received pass
    // 1,048,576 together and print as 1.0 MB and 0.1 MB. Below that, whole KB are cut, not
    // rounded: 1000 bytes show as 0 KB.
    if (sent + recv < 1024ull * 1024ull)
        snprintf(out, (size_t)cap, "\xE2\x86\x91 %llu KB / \xE2\x86\x93 %llu KB", (unsigned long long)(sent / 1024),
                 (unsigned long long)(recv / 1024));
    else
        snprintf(out, (size_t)cap, "\xE2\x86\x91 %.1f MB / \xE2\x86\x93 %.1f MB", (double)sent / 1048576.0,
                 (double)recv / 1048576.0);
}

void ui_connection_panel_peer_text(int32_t n, char* out, int cap)
{
    char id[37], name[64];
    uint64_t secs = 0, sent = 0, recv = 0;
    // If one of the three lookups fails, the row falls back to a bare number. n counts from 0 and
    // the text from 1, so n = 2 gives "Peer 3".
    if (!net_host_peer_identity(n, id, sizeof id, name, sizeof name) || !net_host_peer_connected_secs(n, &secs) ||
        !net_host_peer_traffic(n, &sent, &recv)) {
        snprintf(out, (size_t)cap, "Peer %d", n + 1);
        return;
    }
    // Large enough for the longest case: 63 name bytes, 7 for the bracketed id part and the
    // terminator make 71.
    char shown[80];
    if (!name[0]) {
        snprintf(shown, sizeof shown, "Peer %d", n + 1);
    } else {
        bool twin = false;
        // Compares with the other joined peers and stops at the first equal name. Only names
        // matter here, so no id buffer is passed.
        for (int32_t k = 0, count = net_host_joined_peer_count(); k < count && !twin; k++) {
            char other[64];
            if (k != n && net_host_peer_identity(k, nullptr, 0, other, sizeof other) && strcmp(other, name) == 0)
                twin = true;
        }
        if (twin && id[0])
            snprintf(shown, sizeof shown, "%s (%.4s)", name, id);
        else
            snprintf(shown, sizeof shown, "%s", name);
    }
    char traffic[64];
    cp__traffic(sent, recv, traffic, sizeof traffic);
    // 125 seconds print as "2m 5s"; minutes are not turned into hours.
    if (secs >= 60)
        snprintf(out, (size_t)cap, "%s \xE2\x80\x94 %llum %llus, %s", shown, (unsigned long long)(secs / 60),
                 (unsigned long long)(secs % 60), traffic);
    else
        snprintf(out, (size_t)cap, "%s \xE2\x80\x94 %llus, %s", shown, (unsigned long long)secs, traffic);
}

// The right and bottom edges lie outside, so two touching boxes are never hovered together. The
// panel must also own the hover, or a box covered by another panel would react.
static bool cp__hovered(UiContext* ctx, UiPanel* p, UiRect r)
{
    const UiInput* in = ui_input(ctx);
    return ui_panel_owns_hover(ctx, p) && in->mouse_x >= r.x && in->mouse_x < r.x + r.w && in->mouse_y >= r.y &&
           in->mouse_y < r.y + r.h;
}

// A rounded box with centred text, or the icon instead; true when hoverable, hovered and
// clicked in this frame.
static bool connection_pill(UiContext* ctx, UiPanel* p, UiRect r, const char* text, uint32_t fill, bool hoverable,
                            uint64_t icon, bool show_icon, bool bold)
{
    const UiTheme* t = ui_theme(ctx);
    // A pill that is not hoverable can never report a click, because the result depends on this
    // flag.
    bool hovered = hoverable && cp__hovered(ctx, p, r);
    ui_draw_rect_rounded_bordered(ctx, r, r.h * 0.5f, hovered ? t->button_hover_bg : fill, t->field_border);
    if (show_icon && icon != UI_ICON_INVALID) {
        float s = t->icon_px;
        ui_draw_icon(ctx, UiRect{r.x + (r.w - s) * 0.5f, r.y + (r.h - s) * 0.5f, s, s}, icon, t->text_normal);
    } else {
        uint8_t flags = bold ? 1 : 0;
        // Centres by the height of capitals: in a box 30 high with capitals of 10, the text
        // position is 20 below the top, which leaves 10 above and below them.
        float cap = ui_text_cap_height(ctx, t->font_md_px, flags);
        ui__push_text_cmd(ctx, text, (uint32_t)strlen(text), UiVec2{r.x + r.w * 0.5f, r.y + (r.h + cap) * 0.5f},
                          t->font_md_px, UI_ALIGN_CENTER, t->text_normal, flags, 0.0f, 0);
    }
    return hovered && ui_input(ctx)->pressed[0];
}

static bool cp__kick_button(UiContext* ctx, UiPanel* p, UiRect r, int32_t row)
{
    const UiTheme* t = ui_theme(ctx);
    // The UI library's own close icon: the panel's header made it earlier in this frame.
    const uint64_t close_icon = ui_lib_runtime_header_icon();
    // The row number keeps the ids of the kick buttons apart. Both pushes need their pops before
    // the return.
    ui_push_id(ctx, "kick");
    ui_push_id_int(ctx, (uint32_t)row);
    bool hovered = cp__hovered(ctx, p, r);
    ui_draw_rect_rounded_bordered(ctx, r, t->radius, hovered ? t->button_hover_bg : t->button_bg, t->button_border);
    // A large theme icon is cut down to the button's height. Without an icon the empty box still
    // takes clicks.
    float s = t->icon_px < r.h ? t->icon_px : r.h;
    if (close_icon != UI_ICON_INVALID)
        ui_draw_icon(ctx, UiRect{r.x + (r.w - s) * 0.5f, r.y + (r.h - s) * 0.5f, s, s}, close_icon, t->text_normal);
    ui_pop_id(ctx);
    ui_pop_id(ctx);
    return hovered && ui_input(ctx)->pressed[0];
}

static void cp__stop_host(void)
{
    int32_t peers = net_host_joined_peer_count();
    // With nobody joined, or no hook to ask with, hosting stops at once. Otherwise this function
    // only asks, and the role stays host when it returns.
    if (peers == 0 || !s_cp.hooks.confirm_stop_host) {
        net_host_stop();
        return;
    }
    if (s_cp.hooks.dialog_busy && s_cp.hooks.dialog_busy()) return;  // one question at a time
    char text[96];
    snprintf(text, sizeof text, "Stop hosting? %d peer%s will be disconnected.", peers, peers == 1 ? "" : "s");
    s_cp.hooks.confirm_stop_host(text);
}

// The role read at the top serves the name field and the host button. Later steps read it again,
// because the button and a kick act on the session in mid-frame.
void connection_frame(UiContext* ctx, UiPanel* p, void*)
{
    const UiTheme* t = ui_theme(ctx);
    const float row_h = cp__row_h(t);
    const int32_t role = net_role();
    UiRect r = ui_get_content_rect(ctx);
    // 1.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Connection", 0.0f, &closed);
    if (closed) {
        cp__hide();
        return;
    }
    const float top = body.y;
    float y = body.y;
    // 2.
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, row_h}, "Share this workspace live, or join someone else's.");
    y += row_h + t->gap;
    // 3.
    if (!s_cp.name[0]) {
        // Runs in each frame while the name is empty, not just the first, so a field the user
        // clears takes whatever name is stored by then.
        const char* stored = net_local_display_name();
        snprintf(s_cp.name, sizeof s_cp.name, "%.63s", stored ? stored : "");
        s_cp.name_len = (uint32_t)strlen(s_cp.name);
    }
    if (ui_kit_field(ctx, UiRect{body.x, y, body.w, row_h}, "Your name (shown to peers)\xE2\x80\xA6", s_cp.name,
                     sizeof s_cp.name, &s_cp.name_len, role != NET_ROLE_CLIENT, "(disconnect to change)", nullptr))
        net_set_local_display_name(s_cp.name);
    y += row_h + t->gap;
    // 4.
    bool dialog_live = s_cp.hooks.dialog_busy && s_cp.hooks.dialog_busy();
    // Disabled while a dialog is live, so the stop question cannot be raised twice, and for a
    // client, who has to disconnect first.
    if (ui_kit_button(ctx, UiRect{body.x, y, body.w, row_h}, role == NET_ROLE_HOST ? "Stop Host" : "Start Host",
                      role != NET_ROLE_CLIENT && !dialog_live)) {
        if (role == NET_ROLE_NONE)
            (void)net_host_start(nullptr, 0);
        else if (role == NET_ROLE_HOST)
            cp__stop_host();
    }
    y += row_h + t->gap;
    // 5.
    if (net_role() == NET_ROLE_HOST) {
        // The block tests a fresh role, so a session started by the button above shows its code in
        // this same frame. A copy at 10.0 s shows the check mark until 10.9 s.
        bool copied = s_cp.copied_at > 0 && cp__now(ctx) - s_cp.copied_at < CP_COPIED_SECONDS;
        const char* code = net_join_code();
        if (connection_pill(ctx, p, UiRect{body.x, y, body.w, row_h}, code, t->field_bg, true, s_cp.check_icon, copied,
                            true) &&
            code[0] && ctx->backend.clipboard_set) {
            ctx->backend.clipboard_set(ctx->backend.user, code, (uint32_t)strlen(code));
            s_cp.copied_at = cp__now(ctx);
            // 0 means never copied, so a clock that still reads 0 is nudged above it; otherwise
            // the check mark would not appear.
            if (s_cp.copied_at <= 0) s_cp.copied_at = 1e-9;
        }
        y += row_h + t->gap;
        const int32_t peers = net_host_joined_peer_count();
        // The click is only noted here and carried out after the loop, so all rows are drawn with
        // the peer numbering the loop began with.
        int32_t kick = -1;
        for (int32_t i = 0; i < peers && i < CP_PEER_ROWS_MAX; i++) {
            char line[256];
            // With 4 peers the fourth row is an ordinary one; with 5 or more it stands for the
            // rest.
            bool summary = i == CP_PEER_ROWS_MAX - 1 && peers > CP_PEER_ROWS_MAX;
            if (summary)
                snprintf(line, sizeof line, "Peer %d (+ %d more)", CP_PEER_ROWS_MAX, peers - (CP_PEER_ROWS_MAX - 1));
            else
                ui_connection_panel_peer_text(i, line, sizeof line);
            // Leaves room for the square kick button and a gap; the summary row has no button and
            // uses the full width.
            float text_w = summary ? body.w : body.w - row_h - t->gap;
            // A long name or large counters wrap onto more lines, left of the kick button.
            float line_w = ui_text_measure_width(ctx, line, (uint32_t)strlen(line), t->font_md, 0, 0.0f);
            float line_h = row_h;
            if (line_w > text_w && text_w > 0.0f) {
                float wrap_h = ui_text_wrap_height(ctx, line, text_w);
                // The row never gets lower than a normal one. For a row of 30, a wrapped text of
                // 24 is moved down by 3, while one of 48 makes the row 48 high and starts at its
                // top.
                line_h = fmaxf(row_h, wrap_h);
                ui_set_cursor_pos(ctx, UiVec2{body.x, y + 0.5f * (line_h - wrap_h)});
                ui_text_wrapped_colored(ctx, line, text_w, t->text_normal);
            } else {
                ui_kit_body(ctx, UiRect{body.x, y, text_w, row_h}, line, t->text_normal);
            }
            if (!summary && cp__kick_button(ctx, p, UiRect{body.x + body.w - row_h, y, row_h, row_h}, i)) kick = i;
            // Advances by the real line height; a fixed row height would draw the next row over a
            // wrapped one.
            y += line_h + t->gap;
        }
        if (kick >= 0) net_host_kick_peer(kick, "kicked by host");
    }
    // 6.
    const int32_t now_role = net_role();
    ui_kit_field(ctx, UiRect{body.x, y, body.w, row_h}, "Paste code...", s_cp.code, sizeof s_cp.code, &s_cp.code_len,
                 now_role != NET_ROLE_HOST, "Disable hosting", nullptr);
    bool submitted = false;
    const UiInput* in = ui_input(ctx);
    // Enter counts only while some widget has the focus; the test does not ask which one.
    for (uint32_t k = 0; k < in->key_count; k++)
        if (in->keys[k] == UI_KEY_ENTER && ctx->focus_id != UI_ID_NONE) submitted = true;
    y += row_h + t->gap;
    // 7.
    if (now_role == NET_ROLE_CLIENT) {
        if (ui_kit_button(ctx, UiRect{body.x, y, body.w, row_h}, "Disconnect", true)) net_client_disconnect();
    } else {
        // Guards the Enter key as well, which does not pass through the button's enabled flag: an
        // empty code or a running session connects nothing.
        bool can = now_role == NET_ROLE_NONE && s_cp.code_len > 0;
        if ((ui_kit_button(ctx, UiRect{body.x, y, body.w, row_h}, "Connect", can) || (can && submitted)))
            (void)net_client_connect(s_cp.code, nullptr, 0);
    }
    y += row_h + t->gap;
    // The session's status line, wrapped under the buttons: failures of hosting, joining and
    // kicking, and the host's refusals, reach the user here and nowhere else.
    const char* status = net_status_text();
    if (status && status[0] && body.w > 0.0f) {
        ui_set_cursor_pos(ctx, UiVec2{body.x, y});
        ui_text_wrapped_colored(ctx, status, body.w, t->text_muted);
        y += ui_text_wrap_height(ctx, status, body.w) + t->gap;
    }
    // 8.
    CHECK(y >= top, "connection_frame: draw advanced upward");
    float want_h = (y - r.y) + t->pad + 2.0f * t->border;
    UiRect pr = ui_panel_rect(p);
    // The half-pixel margin keeps rounding from resizing the panel in each frame: 400 against
    // 400.3 is left alone, 400 against 420 is not.
    if (want_h - pr.h > 0.5f || pr.h - want_h > 0.5f) {
        ui_panel_set_min_height(p, want_h);
        ui_kit_panel_keep_inside(p);  // a peer's row may take it past the window's bottom
    }
}
