#include "axes/ui_edit_label_panel.h"

#include "axes/labels.h"
#include "model/wire.h"
#include "maps/label_pending.h"
#include "maps/maps.h"
#include "maps/ui.h"
#include "model/ports_maps.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib.h"

#include <string.h>

OS_FATAL_MODULE(ui_edit_label_panel, "app/src/axes/ui_edit_label_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_edit_label_panel_fatal, cond, msg)

static struct {
    UiContext* ctx;
    UiPanel* panel;
    int axis;       // 1 rows, 2 columns
    uint64_t hash;  // 0: no target
    Uuid map_id;    // the map the target label belongs to
    char buf[EDIT_LABEL_TEXT_CAP];
    uint32_t len;
    char old_text[EDIT_LABEL_TEXT_CAP];
    uint8_t focus_request;
    uint8_t select_all_done;
} s_el;

// Height of the panel's rows (header, hint, section label, field, message line) with the
// theme's gaps between them and its padding and border around them.
static float compute_panel_h(const UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    CHECK(t->gap > 0.0f, "compute_panel_h: theme gap not positive");
    float rows = ui_kit_header_height(ctx) + t->font_sm_px + ui_kit_section_height(ctx) + t->input_h + t->font_sm_px;
    return rows + 5.0f * t->gap + 2.0f * (t->pad + t->border);
}

static void el__set_min_size(void)
{
    const UiTheme* t = ui_theme(s_el.ctx);
    ui_panel_set_min_size(s_el.panel, UiVec2{EDIT_LABEL_WIDTH_FONTS * t->font_md_px, compute_panel_h(s_el.ctx)});
}

void ui_edit_label_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_edit_label_panel_init: ui_lib runtime not initialised");
    s_el = {};
    s_el.ctx = ctx;
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "edit_label";
    d.frame = edit_label_frame;
    d.size = UiVec2{EDIT_LABEL_WIDTH_FONTS * ui_theme(ctx)->font_md_px, compute_panel_h(ctx)};
    s_el.panel = ui_panel_create(ctx, &d);
    CHECK(s_el.panel, "el: panel create failed");
    ui_panel_hide(s_el.panel);
}

UiPanel* ui_edit_label_panel(void) { return s_el.panel; }

// ---- Validation --------------------------------------------------------------------------------

// Only blanks, tabs, line feeds, carriage returns and no-break spaces (0xC2 0xA0).
static bool el__all_blank(const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if ((uint8_t)c == 0xC2 && i + 1 < n && (uint8_t)s[i + 1] == 0xA0) {
            i++;
            continue;
        }
        return false;
    }
    return true;
}

// The checks a commit makes: everything but the duplicate test.
static const char* el__basic_message(const char* buf)
{
    size_t n = strnlen(buf, EDIT_LABEL_TEXT_CAP);
    if (n == 0) return EDIT_LABEL_MSG_EMPTY;
    if (n >= EDIT_LABEL_TEXT_CAP) return EDIT_LABEL_MSG_TOO_LONG;
    if (el__all_blank(buf, n)) return EDIT_LABEL_MSG_BLANK;
    return nullptr;
}

const char* edit_label_message(int axis, uint64_t hash, const char* buf)
{
    CHECK(axis == 1 || axis == 2, "edit_label_message: invalid axis");
    CHECK(buf, "edit_label_message: buffer NULL");
    if (const char* m = el__basic_message(buf)) return m;
    if (label_value_exists_on_axis_except(axis, buf, hash)) return EDIT_LABEL_MSG_DUPLICATE;
    return nullptr;
}

// ---- Opening, committing, closing ----------------------------------------------------------------

static void el__restore_old(void) { map_label_set_preview_text(s_el.axis, s_el.hash, s_el.old_text); }

void edit_label_commit(void)
{
    if (s_el.hash == 0) return;
    // 1. and 6.
    if (el__basic_message(s_el.buf)) {
        el__restore_old();
        return;
    }
    // 2. The message was on screen while typing; the rename is refused silently.
    if (label_value_exists_on_axis_except(s_el.axis, s_el.buf, s_el.hash)) {
        el__restore_old();
        return;
    }
    // 3.
    if (strcmp(s_el.buf, s_el.old_text) == 0) {
        el__restore_old();
        return;
    }
    // 4. Staging needs the axis, the map and the two texts, not the label itself: a label that
    // just left the window keeps its rename.
    G3Context* ctx = g3_context();
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id) || !get_current_map()) return;
    // After a map switch the texts name a label of the map left: staging them would empty the
    // stage of the map now open and rename one of its labels instead.
    if (!uuid_equals(ctx->current_map_id, s_el.map_id)) return;
    // 5.
    if (!map_label_stage_pending_rename(map_label_axis_to_wire(s_el.axis), ctx->current_map_id, s_el.old_text,
                                        s_el.buf)) {
        // A full stage keeps nothing: the label shows the name the save will keep.
        net_status_set("%s", EDIT_LABEL_MSG_STAGE_FULL);
        el__restore_old();
        return;
    }
    ctx->save_needed = 1;
    // The staged name is the label's text from now on: committing again stages nothing more.
    memcpy(s_el.old_text, s_el.buf, sizeof s_el.old_text);
}

void ui_edit_label_panel_show(int axis, uint64_t hash)
{
    CHECK(axis == 1 || axis == 2, "ui_edit_label_panel_show: invalid axis");
    // 1.
    if (!s_el.panel) return;
    G3Context* ctx = g3_context();
    if (uuid_is_none(ctx->current_workspace_id) || uuid_is_none(ctx->current_map_id) || !get_current_map()) return;
    // 2.
    if (ui_panel_is_visible(s_el.panel)) edit_label_commit();
    // 3.
    s_el.axis = axis;
    s_el.hash = hash;
    uuid_set(s_el.map_id, ctx->current_map_id);
    s_el.focus_request = 1;
    s_el.select_all_done = 0;
    // 4.
    const Label* l = get_label_with_hash(axis, hash);
    const char* text = l ? l->text.buffer : "";
    size_t n = strnlen(text, EDIT_LABEL_TEXT_CAP - 1);
    memcpy(s_el.buf, text, n);
    s_el.buf[n] = 0;
    s_el.len = (uint32_t)n;
    memcpy(s_el.old_text, s_el.buf, sizeof s_el.old_text);
    // 5.
    el__set_min_size();
    if (!ui_panel_is_visible(s_el.panel)) ui_panel_center_in(s_el.panel, ui_kit_window_rect());
    ui_panel_show(s_el.panel);
}

void ui_edit_label_panel_hide(void)
{
    if (!s_el.panel) return;
    edit_label_commit();
    s_el.hash = 0;
    if (s_el.ctx) s_el.ctx->focus_id = UI_ID_NONE;
    if (ui_panel_is_visible(s_el.panel)) ui_panel_hide(s_el.panel);
}

bool ui_edit_label_panel_is_open(void) { return s_el.panel && ui_panel_is_visible(s_el.panel); }

bool ui_edit_label_panel_hit(float x, float y)
{
    if (!ui_edit_label_panel_is_open()) return false;
    UiRect r = ui_panel_rect(s_el.panel);
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// ---- Frame ---------------------------------------------------------------------------------------

void edit_label_frame(UiContext* ctx, UiPanel* p, void*)
{
    // 1.
    if (s_el.hash == 0 || !get_label_with_hash(s_el.axis, s_el.hash)) {
        ui_edit_label_panel_hide();
        return;
    }
    const UiTheme* t = ui_theme(ctx);
    UiRect r = ui_get_content_rect(ctx);
    // 2.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Edit Label", 0.0f, &closed);
    if (closed) {
        ui_edit_label_panel_hide();
        return;
    }
    // 3.
    float y = body.y;
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, t->font_sm_px}, "Rename this label.");
    y += t->font_sm_px + t->gap;
    y += ui_kit_section(ctx, UiVec2{body.x, y}, body.w, "Label", nullptr) + t->gap;
    UiRect field = {body.x, y, body.w, t->input_h};
    const char* field_id = "Label...";
    ui_kit_field(ctx, field, field_id, s_el.buf, sizeof s_el.buf, &s_el.len, true, nullptr, &s_el.focus_request);
    y += t->input_h + t->gap;
    // 4. The first click into the active field selects the whole name.
    if (ctx->focus_id == ui_get_id(ctx, field_id)) {
        const UiInput* in = &ctx->input;
        bool inside = in->mouse_x >= field.x && in->mouse_x < field.x + field.w && in->mouse_y >= field.y &&
                      in->mouse_y < field.y + field.h;
        if (!s_el.select_all_done && ui_panel_owns_hover(ctx, p) && inside && in->pressed[0]) {
            ctx->text.sel_anchor = 0;
            ctx->text.caret = s_el.len;
            s_el.select_all_done = 1;
        }
    } else {
        s_el.select_all_done = 0;
    }
    // 5.
    const char* msg = edit_label_message(s_el.axis, s_el.hash, s_el.buf);
    if (msg) {
        ui_set_cursor_pos(ctx, UiVec2{field.x, y});
        ui_text_wrapped_colored(ctx, msg, field.w, EDIT_LABEL_ERROR_COLOR);
        y += ui_text_wrap_height(ctx, msg, field.w);
    } else {
        map_label_set_preview_text(s_el.axis, s_el.hash, s_el.buf);
    }
    // 6.
    float want = (y - r.y) + 2.0f * (t->pad + t->border);
    UiRect pr = ui_panel_rect(p);
    if (want - pr.h > 0.5f || pr.h - want > 0.5f) ui_panel_set_min_height(p, want);
}

// ---- Start-up ------------------------------------------------------------------------------------

void ui_edit_label_panel_register_hooks(void)
{
    static const UiPanelOps ops = {ui_edit_label_panel_is_open, ui_edit_label_panel_hide, ui_edit_label_panel_hit};
    ui_panel_ops_register(UI_PANEL_EDIT_LABEL, &ops);
    g_labels_hooks.edit_label_panel_show = [](int axis, uint64_t hash) { ui_edit_label_panel_show(axis, hash); };
    g_map_save_hooks.edit_label_panel_is_open = ui_edit_label_panel_is_open;
    g_map_save_hooks.edit_label_panel_hide = ui_edit_label_panel_hide;
}
