/*
 * Edits one cell frame of the current map through a small form. The panel keeps the frame's id
 * instead of a pointer, and eb__frame looks the frame up again for a draw or a colour change.
 * Showing the panel copies the frame's name into a buffer, and later draws write that buffer back
 * when it differs. Colours take another path: the picker calls the three setters through
 * g_color_target_hooks, outside the draw. Init has to run before show, which does nothing without
 * a panel.
 */
#include "editors/ui_edit_cellframe_panel.h"

#include "core/app_string.h"
#include "editors/ui_color_picker_panel.h"
#include "maps/maps.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(eb, "app/src/editors/ui_edit_cellframe_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(eb_fatal, cond, msg)

enum { EB_NAME_CAP = 256 };

// Shared by the arm's expiry, its second press and the requested redraw; these have to agree, or
// the button would look armed when it is not.
static const double EB_DELETE_WINDOW_S = 2.0;
static const float EB_WIDTH_UNITS = 16.0f;
static const float EB_DEFAULT_TEXT_SIZE = 12.0f;

static struct {
    UiContext* ctx;
    UiPanel* panel;
    Uuid id;  // all zero: none
    char name[EB_NAME_CAP];
    uint32_t name_len;
    uint8_t focus_request;
    UiKitArm delete_arm;
    UiKitStepper size_stepper;
} s_eb;

// The edited frame in the current map; NULL when the id, the workspace, the map or the frame is gone.
static Cellframe* eb__frame(Map** out_map)
{
    if (!s_eb.id[0]) return nullptr;
    G3Context* g = g3_context();
    if (uuid_is_none(g->current_workspace_id)) return nullptr;
    Map* m = get_current_map();
    if (!m) return nullptr;
    // The result points into the map's stb_ds array, so it holds good only until frames are added
    // or removed. Look it up again rather than keep it.
    for (int64_t i = 0; i < arrlen(m->cellframes); i++) {
        if (strcmp(m->cellframes[i].cellframe_id, s_eb.id) != 0) continue;
        if (out_map) *out_map = m;
        return &m->cellframes[i];
    }
    return nullptr;
}

static void eb__mark(Map* m)
{
    m->dirty = 1;
    g3_context()->save_needed = 1;
}

// Clears the id as well as hiding, so a late colour report from the picker finds no frame and
// changes nothing. A caller that still needs the id copies it first.
static void eb__hide(void)
{
    s_eb.focus_request = 0;
    s_eb.delete_arm = UiKitArm{};
    memset(s_eb.id, 0, sizeof s_eb.id);
    ui_kit_panel_hide(s_eb.ctx, s_eb.panel);
}

// With a 14 px medium font the width asked for is 16 * 14 = 224 px.
static UiVec2 eb__min_size(const UiContext* ctx)
{
    return ui_kit_form_size(ctx, EB_WIDTH_UNITS * ui_theme(ctx)->font_md_px);
}

// The member pointer lets one body serve all three colours. An equal colour returns before the
// mark, so a picker repeating its value does not cause a save.
static void eb__set_color(uint32_t color, uint32_t Cellframe::*field)
{
    Map* m = nullptr;
    Cellframe* f = eb__frame(&m);
    if (!f || f->*field == color) return;
    f->*field = color;
    eb__mark(m);
}

void edit_cellframe_set_border_color(uint32_t color) { eb__set_color(color, &Cellframe::border_color); }
void edit_cellframe_set_bg_color(uint32_t color) { eb__set_color(color, &Cellframe::bg_color); }
void edit_cellframe_set_text_color(uint32_t color) { eb__set_color(color, &Cellframe::text_color); }

void ui_edit_cellframe_panel_init(UiContext* ctx)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "edit_cellframe";
    d.flags = UI_PF_RESIZABLE;
    d.frame = edit_cellframe_frame;
    // The size is read from the theme through ctx, so a NULL ctx skips it and reaches the fatal
    // check in ui_kit_panel_create.
    if (ctx) d.size = eb__min_size(ctx);
    s_eb.panel = ui_kit_panel_create(ctx, &d, "ui_edit_cellframe_panel_init", "eb");
    s_eb.ctx = ctx;
    g_color_target_hooks.cellframe_set_border_color = edit_cellframe_set_border_color;
    g_color_target_hooks.cellframe_set_bg_color = edit_cellframe_set_bg_color;
    g_color_target_hooks.cellframe_set_text_color = edit_cellframe_set_text_color;
    // A double click on a frame's header in the map view.
    g_edit_cellframe_panel_hooks.show = ui_edit_cellframe_panel_show;
}

void ui_edit_cellframe_panel_show(const char* cellframe_id)
{
    if (!s_eb.panel || !cellframe_id) return;
    snprintf(s_eb.id, sizeof s_eb.id, "%s", cellframe_id);
    s_eb.focus_request = 1;
    // Disarmed here so that a first press made for one frame cannot count towards deleting the
    // next.
    s_eb.delete_arm = UiKitArm{};
    s_eb.size_stepper = UiKitStepper{};
    Cellframe* f = eb__frame(nullptr);
    // An id with no frame gives an empty name; the next draw then hides the panel.
    snprintf(s_eb.name, sizeof s_eb.name, "%s", f ? f->name.buffer : "");
    s_eb.name_len = (uint32_t)strlen(s_eb.name);
    ui_panel_set_min_size(s_eb.panel, eb__min_size(s_eb.ctx));
    ui_kit_panel_show_in_place(s_eb.panel);
}

bool ui_edit_cellframe_panel_is_visible(void) { return ui_kit_panel_is_visible(s_eb.panel); }

void edit_cellframe_frame(UiContext* ctx, UiPanel* p, void*)
{
    CHECK(ctx, "edit_cellframe_frame: ctx is NULL");
    const UiTheme* t = ui_theme(ctx);
    // 1.
    Map* m = nullptr;
    Cellframe* f = eb__frame(&m);
    if (!f) {
        eb__hide();
        return;
    }
    // 2.
    UiRect r = ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Edit Cellframe", 0.0f, &closed);
    // Closing loses no earlier edit, since a completed draw has already stored what it changed.
    if (closed) {
        eb__hide();
        return;
    }
    float x = body.x, w = body.w, y = body.y;
    float side = 2.0f * t->pad + t->icon_px;
    // 3.
    ui_kit_hint(ctx, UiRect{x, y, w, t->font_sm_px}, "Style this cellframe.");
    y += t->font_sm_px + 2.0f * t->gap;
    // 4.
    y += ui_kit_section(ctx, UiVec2{x, y}, w, "Name", nullptr) + t->gap;
    ui_kit_field(ctx, UiRect{x, y, w, t->input_h}, "Cellframe name...", s_eb.name, EB_NAME_CAP, &s_eb.name_len, true,
                 nullptr, &s_eb.focus_request);
    y += t->input_h + 2.0f * t->gap;
    // 5.
    uint8_t bold = f->bold;
    ui_set_cursor_pos(ctx, UiVec2{x, y});
    // The click flips a local copy; the comparison near the end stores it and notices the change.
    if (ui_button_toggle(ctx, "B", UiVec2{side, side}, bold != 0)) bold = bold ? 0 : 1;
    y += side + 2.0f * t->gap;
    // 6. A size that is not a positive number (a stored 0, NaN or infinity) would draw nothing.
    if (!(isfinite(f->text_size) && f->text_size > 0.0f)) f->text_size = EB_DEFAULT_TEXT_SIZE;
    // The stepper writes straight into the frame, so its return value is what tells of a change
    // here.
    bool size_changed = ui_kit_stepper(ctx, &s_eb.size_stepper, "Text Size", x, &y, w, &f->text_size, 2, 2, 200);
    y += 2.0f * t->gap;
    // 7.
    y = ui_color_picker_row(ctx, x, y, w, "Border Color", "edit-cellframe-border-color", f->border_color) + 2.0f * t->gap;
    y = ui_color_picker_row(ctx, x, y, w, "Background Color", "edit-cellframe-bg-color", f->bg_color) + 2.0f * t->gap;
    // A row gets the current colour and returns the next y. A picked colour does not come back
    // here but through the setters.
    y = ui_color_picker_row(ctx, x, y, w, "Text Color", "edit-cellframe-text-color", f->text_color) + 3.0f * t->gap;
    // 8.
    double now = ctx->backend.now_seconds(ctx->backend.user);
    // Expiry comes before the button is drawn. Armed at 10.0 s, a press at 11.5 s deletes; one at
    // 12.5 s finds the arm expired and arms it afresh.
    ui_kit_arm_expire(&s_eb.delete_arm, now, EB_DELETE_WINDOW_S);
    ui_set_cursor_pos(ctx, UiVec2{x, y});
    bool pressed = ui_button_toggle(ctx, "Delete", UiVec2{w, side}, s_eb.delete_arm.armed != 0);
    y += side;
    if (pressed && ui_kit_arm_press(&s_eb.delete_arm, now, EB_DELETE_WINDOW_S, "edit_cellframe")) {
        Uuid id;
        // Copied because eb__hide zeroes the stored id before the removal uses it. The return
        // afterwards matters too: f may no longer point to this frame.
        memcpy(id, s_eb.id, sizeof id);
        eb__hide();
        g3_map_remove_cellframe(m, id);
        return;
    }
    // An idle window draws no frame: one at the deadline shows the button disarmed.
    if (pressed) g3_request_frame_in(EB_DELETE_WINDOW_S);
    // 9.
    ui_kit_panel_fit_height(ctx, p, r.y, y, "edit_cellframe_frame");
    // 11. The buffer wins over a rename from elsewhere while the panel is open.
    bool changed = size_changed;
    // Lengths are compared first, so memcmp runs on equal lengths: "Box" against "Box1" differs at
    // 3 and 4.
    if (f->name.length != s_eb.name_len || memcmp(f->name.buffer, s_eb.name, s_eb.name_len) != 0) {
        f->name = create_text_from_char_string(s_eb.name);
        changed = true;
    }
    if (bold != f->bold) {
        f->bold = bold;
        changed = true;
    }
    if (changed) eb__mark(m);
}
