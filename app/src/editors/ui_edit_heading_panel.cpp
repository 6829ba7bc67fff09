/*
 * Edits one heading, found again by axis and id in each draw, so no pointer outlives a change to
 * the outline. The draw treats the heading as read-only: it gathers name, colour, level and bold
 * in locals and the name buffer, then hands them together to apply_heading_update. The colour
 * picker works from outside, asking through a hook which heading the panel holds. Hiding clears
 * the id, which ends that link, and show has to follow init to have any effect.
 */
#include "editors/ui_edit_heading_panel.h"

#include "axes/headings.h"
#include "editors/ui_color_picker_panel.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(eh, "app/src/editors/ui_edit_heading_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(eh_fatal, cond, msg)

enum { EH_NAME_CAP = 256, EH_LEVEL_MAX = 6 };

static const float EH_WIDTH_UNITS = 16.0f;
// Red sits in the lowest byte: C8 is 200.
static const uint32_t EH_WARNING_COLOR = 0xFF3232C8u;  // red 200, green 50, blue 50
static const char* const EH_NAME_TAKEN = "Another heading on this axis already uses that name — pick a different one.";

static struct {
    UiContext* ctx;
    UiPanel* panel;
    // Means something only while id is set; hiding leaves it as it was.
    int axis;
    Uuid id;  // all zero: none
    char name[EH_NAME_CAP];
    uint32_t name_len;
    uint8_t focus_request;
    UiKitStepper level_stepper;
} s_eh;

// Both an empty buffer and an id that uuid_is_none accepts count as no heading.
static bool eh__has_id(void) { return s_eh.id[0] && !uuid_is_none(s_eh.id); }

// Shared by the width measurement and the draw, so the panel is sized for the text it shows.
static const char* const EH_HINT = "Rename this heading, or change its level.";

// 16 units wide, or wider where the hint needs it.
static UiVec2 eh__min_size(const UiContext* ctx)
{
    float w = EH_WIDTH_UNITS * ui_theme(ctx)->font_md_px, hint_w = ui_kit_hint_panel_width(ctx, EH_HINT);
    return ui_kit_form_size(ctx, w > hint_w ? w : hint_w);
}

void ui_edit_heading_panel_hide(void)
{
    if (!s_eh.panel) return;
    s_eh.focus_request = 0;
    // From here on ui_edit_heading_panel_target returns false and a draw would find no heading.
    memset(s_eh.id, 0, sizeof s_eh.id);
    ui_kit_panel_hide(s_eh.ctx, s_eh.panel);
}

bool ui_edit_heading_panel_is_visible(void) { return ui_kit_panel_is_visible(s_eh.panel); }

bool ui_edit_heading_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_eh.panel, x, y); }

// Either output may be NULL, and on false both stay untouched. The id buffer needs room for a
// whole Uuid.
bool ui_edit_heading_panel_target(int* out_axis, char* out_heading_id)
{
    if (!s_eh.panel || !eh__has_id()) return false;
    if (out_axis) *out_axis = s_eh.axis;
    if (out_heading_id) uuid_set(out_heading_id, s_eh.id);
    return true;
}

void ui_edit_heading_panel_init(UiContext* ctx)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "edit_heading";
    d.flags = UI_PF_RESIZABLE;
    d.frame = edit_heading_frame;
    if (ctx) d.size = eh__min_size(ctx);
    s_eh.panel = ui_kit_panel_create(ctx, &d, "ui_edit_heading_panel_init", "eh");
    s_eh.ctx = ctx;
    // Static, so the address handed to the registration stays valid after init returns.
    static const UiPanelOps ops = {ui_edit_heading_panel_is_visible, ui_edit_heading_panel_hide,
                                   ui_edit_heading_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_EDIT_HEADING, &ops);
    ui_workspace_hooks_register_hide(ui_edit_heading_panel_hide);
    g_color_target_hooks.edit_heading_target = ui_edit_heading_panel_target;
    g_color_target_hooks.edit_heading_panel_show = ui_edit_heading_panel_show;
}

void ui_edit_heading_panel_show(int axis, const char* heading_id)
{
    // Checked before the panel, so a wrong axis is fatal even before init.
    CHECK(axis == 1 || axis == 2, "ui_edit_heading_panel_show: invalid axis");
    if (!s_eh.panel) return;
    s_eh.axis = axis;
    // A NULL id becomes an empty one: the name starts empty and the next draw closes the panel.
    snprintf(s_eh.id, sizeof s_eh.id, "%s", heading_id ? heading_id : "");
    s_eh.focus_request = 1;
    // Stepper state left from the previous heading must not carry over to this one.
    s_eh.level_stepper = UiKitStepper{};
    const Heading* h = eh__has_id() ? get_heading_with_id(axis, s_eh.id) : nullptr;
    snprintf(s_eh.name, sizeof s_eh.name, "%s", h ? h->label.buffer : "");
    s_eh.name_len = (uint32_t)strlen(s_eh.name);
    ui_panel_set_min_size(s_eh.panel, eh__min_size(s_eh.ctx));
    ui_kit_panel_show_in_place(s_eh.panel);
}

void edit_heading_frame(UiContext* ctx, UiPanel* p, void*)
{
    CHECK(ctx, "edit_heading_frame: ctx is NULL");
    const UiTheme* t = ui_theme(ctx);
    // 1. Gone (deleted here or by a peer, or another map opened): close.
    const Heading* h = eh__has_id() ? get_heading_with_id(s_eh.axis, s_eh.id) : nullptr;
    if (!h) {
        ui_edit_heading_panel_hide();
        return;
    }
    // 2.
    UiRect r = ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Edit Heading", 0.0f, &closed);
    // Leaves before apply_heading_update; edits from earlier draws have already been handed over.
    if (closed) {
        ui_edit_heading_panel_hide();
        return;
    }
    float x = body.x, w = body.w, y = body.y;
    float side = 2.0f * t->pad + t->icon_px;
    // 3.
    ui_kit_hint(ctx, UiRect{x, y, w, t->font_sm_px}, EH_HINT);
    y += t->font_sm_px + 2.0f * t->gap;
    // 4.
    y += ui_kit_section(ctx, UiVec2{x, y}, w, "Label", nullptr) + t->gap;
    ui_kit_field(ctx, UiRect{x, y, w, t->input_h}, "Label...", s_eh.name, EH_NAME_CAP, &s_eh.name_len, true, nullptr,
                 &s_eh.focus_request);
    y += t->input_h + 2.0f * t->gap;
    // 5. Names are compared byte for byte: a case-only difference is free.
    if (!heading_name_is_free(s_eh.axis, s_eh.name, s_eh.id)) {
        // The warning takes up height only while it shows, so the controls below move down and the
        // fitted panel grows with them. Its height is measured with the same text and width as it
        // is drawn.
        ui_set_cursor_pos(ctx, UiVec2{x, y});
        ui_text_wrapped_colored(ctx, EH_NAME_TAKEN, w, EH_WARNING_COLOR);
        y += ui_text_wrap_height(ctx, EH_NAME_TAKEN, w) + 2.0f * t->gap;
    }
    // 6. A heading without its own colour takes the label colour of the view.
    uint32_t color = h->color ? h->color : g3_context()->style.text_color;
    // The row shows the colour and returns the next y; it does not alter the local value, which
    // goes on to apply_heading_update as it is.
    y = ui_color_picker_row(ctx, x, y, w, "Text Color", "edit-heading-color-input", color) + 2.0f * t->gap;
    // 7.
    float level_value = (float)h->level;
    // The stepper works on a float copy, since the level itself is a whole number.
    ui_kit_stepper(ctx, &s_eh.level_stepper, "Level", x, &y, w, &level_value, 1, 0, EH_LEVEL_MAX);
    // Adding 0.5 and cutting the fraction rounds to the nearest level: 2.6 becomes 3.1, then 3,
    // while 2.4 becomes 2.9, then 2. The limits below turn 9 into 6 and -2 into 0, so a stored
    // level out of range is brought in as well.
    int64_t level = (int64_t)truncf(level_value + 0.5f);
    if (level < 0) level = 0;
    if (level > EH_LEVEL_MAX) level = EH_LEVEL_MAX;
    y += 2.0f * t->gap;
    // 8.
    uint8_t bold = h->bold ? 1 : 0;
    ui_set_cursor_pos(ctx, UiVec2{x, y});
    // A click flips the local flag, already reduced to 0 or 1; the heading keeps its old value
    // until the update at the end.
    if (ui_button_toggle(ctx, "B", UiVec2{side, side}, bold != 0)) bold = bold ? 0 : 1;
    y += side;
    // 9.
    ui_kit_panel_fit_height(ctx, p, r.y, y, "edit_heading_frame");
    // 10. Only what differs changes; a taken name is left and the rest still applies.
    apply_heading_update(s_eh.axis, s_eh.id, s_eh.name, color, level, bold);
}
