#include "editors/ui_edit_note_panel.h"

#include "collab/net.h"
#include "core/app_string.h"
#include "editors/ui_color_picker_panel.h"
#include "maps/maps.h"
#include "mapview/notes.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(esn, "app/src/editors/ui_edit_note_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(esn_fatal, cond, msg)

enum { ESN_SIZE_MIN = 2, ESN_SIZE_MAX = 200 };

static const double ESN_DELETE_WINDOW_S = 2.0;
static const float ESN_WIDTH_UNITS = 16.0f;
static const float ESN_DEFAULT_BODY_SIZE = 12.0f;
static const char* const ESN_TARGETS[] = {"edit-note-border-color", "edit-note-bg-color", "edit-note-body-color"};

// Which note a surface kind, surface id and note id name.
struct EsnRef {
    uint8_t kind;
    Uuid surface_id;
    Uuid note_id;  // all zero: none
};

static struct {
    UiContext* ctx;
    UiPanel* panel;
    EsnRef at;
    UiKitArm delete_arm;
    UiKitStepper size_stepper;
    EsnRef unsent;  // the note holding a previewed colour no commit sent yet
} s_esn;

static bool esn__has(const EsnRef* r) { return r->note_id[0] && !uuid_is_none(r->note_id); }

// The note wherever its surface is, open or not.
static Note* esn__resolve(const EsnRef* r, NoteSurfaceRef* out_surface)
{
    if (!esn__has(r)) return nullptr;
    G3Context* g = g3_context();
    NoteSurfaceRef s;
    if (!note_resolve_surface(g, r->kind, r->surface_id, g->viewing_host_workspace != 0, &s)) return nullptr;
    Note* n = note_get(&s, r->note_id);
    if (n && out_surface) *out_surface = s;
    return n;
}

Note* edit_note_find_note(NoteSurfaceRef* out_surface)
{
    if (!esn__has(&s_esn.at)) return nullptr;
    if (s_esn.at.kind != NOTE_SURFACE_WORKSPACE) {
        G3Context* g = g3_context();
        if (uuid_is_none(g->current_workspace_id)) return nullptr;
        Map* m = get_current_map();
        if (!m || !uuid_equals(m->id, s_esn.at.surface_id)) return nullptr;
    }
    return esn__resolve(&s_esn.at, out_surface);
}

static bool esn__session(void) { return net_role() != NET_ROLE_NONE; }

static void esn__send(const Note* n)
{
    if (esn__session() && g_note_sync_hooks.note_mut_send) g_note_sync_hooks.note_mut_send(n);
}

// A stored title size that is not a finite number of at least 0 would stop the style store: it
// goes as 0, which draws the default size.
static float esn__title_size(const Note* n)
{
    return isfinite(n->title_text_size) && n->title_text_size >= 0.0f ? n->title_text_size : 0.0f;
}

// The body size the panel works with: a stored one that is not a positive number is 12.
static float esn__body_size(const Note* n)
{
    return isfinite(n->body_text_size) && n->body_text_size > 0.0f ? n->body_text_size : ESN_DEFAULT_BODY_SIZE;
}

// Stores the note's style with one colour (`which`: 0 border, 1 background, 2 body text) or the
// body size changed, everything else as the note holds it.
static void esn__store(Note* n, int which, uint32_t color, float body_size)
{
    uint32_t border = which == 0 ? color : n->border_color;
    uint32_t bg = which == 1 ? color : n->bg_color;
    uint32_t body = which == 2 ? color : n->body_text_color;
    g3_note_set_style(n, border, bg, n->title_text_color, body, n->title_bold, esn__title_size(n), body_size,
                      n->collapsed);
}

// Sends the unsent preview once the picker can no longer commit it: it is hidden, aimed at
// another target, or `force` (this panel lets go of the note).
static void esn__flush_unsent(bool force)
{
    if (!esn__has(&s_esn.unsent)) return;
    if (!force && ui_color_picker_panel_is_visible() && uuid_equals(s_esn.unsent.note_id, s_esn.at.note_id)) {
        const char* target = ui_color_picker_panel_target();
        for (const char* t : ESN_TARGETS)
            if (strcmp(target, t) == 0) return;  // the drag may still end in a commit
    }
    EsnRef r = s_esn.unsent;
    s_esn.unsent = EsnRef{};
    if (Note* n = esn__resolve(&r, nullptr)) esn__send(n);
}

static void esn__hide(void)
{
    s_esn.delete_arm = UiKitArm{};
    esn__flush_unsent(true);
    s_esn.at = EsnRef{};
    ui_kit_panel_hide(s_esn.ctx, s_esn.panel);
}

static void esn__commit(int which, uint32_t color)
{
    Note* n = edit_note_find_note(nullptr);
    if (!n) return;
    esn__store(n, which, color, esn__body_size(n));
    esn__send(n);
    if (uuid_equals(s_esn.unsent.note_id, n->id)) s_esn.unsent = EsnRef{};
}

static void esn__preview(int which, uint32_t color)
{
    Note* n = edit_note_find_note(nullptr);
    if (!n) return;
    uint32_t now = which == 0 ? n->border_color : which == 1 ? n->bg_color : n->body_text_color;
    if (now == color) return;
    esn__store(n, which, color, esn__body_size(n));
    // Another note's unsent preview goes out before this one takes the mark.
    if (esn__has(&s_esn.unsent) && !uuid_equals(s_esn.unsent.note_id, n->id)) esn__flush_unsent(true);
    s_esn.unsent = s_esn.at;
}

void edit_note_commit_border_color(uint32_t color) { esn__commit(0, color); }
void edit_note_commit_bg_color(uint32_t color) { esn__commit(1, color); }
void edit_note_commit_body_color(uint32_t color) { esn__commit(2, color); }
void edit_note_preview_border_color(uint32_t color) { esn__preview(0, color); }
void edit_note_preview_bg_color(uint32_t color) { esn__preview(1, color); }
void edit_note_preview_body_color(uint32_t color) { esn__preview(2, color); }

static UiVec2 esn__min_size(const UiContext* ctx)
{
    return ui_kit_form_size(ctx, ESN_WIDTH_UNITS * ui_theme(ctx)->font_md_px);
}

void ui_edit_note_panel_init(UiContext* ctx)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "edit_note";
    d.flags = UI_PF_RESIZABLE;
    d.frame = edit_note_frame;
    if (ctx) d.size = esn__min_size(ctx);
    s_esn.panel = ui_kit_panel_create(ctx, &d, "ui_edit_note_panel_init", "esn");
    s_esn.ctx = ctx;
    ColorTargetHooks& h = g_color_target_hooks;
    h.note_commit_border_color = edit_note_commit_border_color;
    h.note_commit_bg_color = edit_note_commit_bg_color;
    h.note_commit_body_color = edit_note_commit_body_color;
    h.note_preview_border_color = edit_note_preview_border_color;
    h.note_preview_bg_color = edit_note_preview_bg_color;
    h.note_preview_body_color = edit_note_preview_body_color;
    // A press on the selected note's edit button.
    g_edit_note_panel_hooks.show = ui_edit_note_panel_show;
}

void ui_edit_note_panel_show(uint8_t surface_kind, const char* surface_id, const char* note_id)
{
    if (!s_esn.panel || !note_id) return;
    // A preview of the note held so far is sent before the panel lets go of it.
    if (!uuid_equals(s_esn.at.note_id, note_id)) esn__flush_unsent(true);
    s_esn.at.kind = surface_kind;
    snprintf(s_esn.at.surface_id, sizeof s_esn.at.surface_id, "%s", surface_id ? surface_id : "");
    snprintf(s_esn.at.note_id, sizeof s_esn.at.note_id, "%s", note_id);
    s_esn.delete_arm = UiKitArm{};
    s_esn.size_stepper = UiKitStepper{};
    ui_panel_set_min_size(s_esn.panel, esn__min_size(s_esn.ctx));
    ui_kit_panel_show_in_place(s_esn.panel);
}

bool ui_edit_note_panel_is_visible(void) { return ui_kit_panel_is_visible(s_esn.panel); }

void edit_note_frame(UiContext* ctx, UiPanel* p, void*)
{
    CHECK(ctx, "edit_note_frame: ctx is NULL");
    const UiTheme* t = ui_theme(ctx);
    // 1.
    NoteSurfaceRef surface;
    Note* n = edit_note_find_note(&surface);
    if (!n) {
        esn__hide();
        return;
    }
    esn__flush_unsent(false);
    // 2.
    UiRect r = ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Edit Note", 0.0f, &closed);
    if (closed) {
        esn__hide();
        return;
    }
    float x = body.x, w = body.w, y = body.y;
    float side = 2.0f * t->pad + t->icon_px;
    // 3.
    ui_kit_hint(ctx, UiRect{x, y, w, t->font_sm_px}, "Edit this note's text and size.");
    y += t->font_sm_px + 2.0f * t->gap;
    // 4.
    float size = esn__body_size(n);
    ui_kit_stepper(ctx, &s_esn.size_stepper, "Body size", x, &y, w, &size, 1, ESN_SIZE_MIN, ESN_SIZE_MAX);
    y += 2.0f * t->gap;
    // 5.
    y = ui_color_picker_row(ctx, x, y, w, "Border Color", ESN_TARGETS[0], n->border_color) + 2.0f * t->gap;
    y = ui_color_picker_row(ctx, x, y, w, "Background Color", ESN_TARGETS[1], n->bg_color) + 2.0f * t->gap;
    y = ui_color_picker_row(ctx, x, y, w, "Body Text Color", ESN_TARGETS[2], n->body_text_color) + 3.0f * t->gap;
    // 6.
    double now = ctx->backend.now_seconds(ctx->backend.user);
    ui_kit_arm_expire(&s_esn.delete_arm, now, ESN_DELETE_WINDOW_S);
    ui_set_cursor_pos(ctx, UiVec2{x, y});
    bool pressed = ui_button_toggle(ctx, "Delete", UiVec2{w, side}, s_esn.delete_arm.armed != 0);
    y += side;
    if (pressed && ui_kit_arm_press(&s_esn.delete_arm, now, ESN_DELETE_WINDOW_S, "edit_note")) {
        EsnRef gone = s_esn.at;
        Note copy = *n;
        // The note is about to go: its unsent preview with it.
        if (uuid_equals(s_esn.unsent.note_id, gone.note_id)) s_esn.unsent = EsnRef{};
        esn__hide();
        // note_remove drops the note's queued body edits, so no delayed send follows the DELETE.
        NoteSurfaceRef s;
        G3Context* g = g3_context();
        if (note_resolve_surface(g, gone.kind, gone.surface_id, g->viewing_host_workspace != 0, &s))
            note_remove(&s, gone.note_id);
        if (esn__session() && g_note_sync_hooks.note_mut_send_delete) g_note_sync_hooks.note_mut_send_delete(&copy);
        return;
    }
    // An idle window draws no frame: one at the deadline shows the button disarmed.
    if (pressed) g3_request_frame_in(ESN_DELETE_WINDOW_S);
    // 7.
    ui_kit_panel_fit_height(ctx, p, r.y, y, "edit_note_frame");
    // 8.
    if (size < (float)ESN_SIZE_MIN) size = (float)ESN_SIZE_MIN;
    if (size > (float)ESN_SIZE_MAX) size = (float)ESN_SIZE_MAX;
    if (size == n->body_text_size) return;
    esn__store(n, -1, 0, size);
    esn__send(n);
}
