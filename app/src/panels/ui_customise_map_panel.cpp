/*
 * Edits the style of the open map directly: each control holds a pointer into the shared context's
 * style, so a change takes effect without an apply or cancel step. The frame callback draws the
 * rows from top to bottom, carrying a running y that also gives the final panel height. Steppers
 * and toggles that report a change raise save_needed, which this code never clears. Turning on
 * snapping can also clear stored fractions of the current map. The only state kept here is the
 * panel and its steppers, which show resets.
 */
#include "panels/ui_customise_map_panel.h"

#include "editors/ui_color_picker_panel.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "toolkit/ui_kit.h"

#include <string.h>

OS_FATAL_MODULE(cm, "app/src/panels/ui_customise_map_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(cm_fatal, cond, msg)

enum { CM_STEPPERS = 6, CM_SIZE_MAX = 10000, CM_TEXT_SIZE_MAX = 200 };

static const float CM_WIDTH_UNITS = 22.0f;

static struct {
    UiContext* ctx;
    UiPanel* panel;
    // Slots 0 to 4 belong to the rows table in the frame and slot 5 to "Display Text Size", so
    // another stepper needs a slot of its own and a larger CM_STEPPERS.
    UiKitStepper steppers[CM_STEPPERS];
} s_cm;

// 22 units wide; the height starts as a small form's and the frame refits it to the content.
static UiVec2 cm__min_size(const UiContext* ctx)
{
    return ui_kit_form_size(ctx, CM_WIDTH_UNITS * ui_theme(ctx)->font_md_px);
}

void ui_customise_map_panel_init(UiContext* ctx)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "customise_map";
    d.flags = UI_PF_RESIZABLE;
    d.frame = customise_map_frame;
    // A null ctx skips the theme lookup and is left for ui_kit_panel_create to report.
    if (ctx) d.size = cm__min_size(ctx);
    s_cm.panel = ui_kit_panel_create(ctx, &d, "ui_customise_map_panel_init", "cm");
    s_cm.ctx = ctx;
    static const UiPanelOps ops = {ui_customise_map_panel_is_visible, ui_customise_map_panel_hide,
                                   ui_customise_map_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_CUSTOMISE_MAP, &ops);
    ui_workspace_hooks_register_hide(ui_customise_map_panel_hide);
    g_customise_map_panel_hooks.show = ui_customise_map_panel_show;
    g_customise_map_panel_hooks.hide = ui_customise_map_panel_hide;
    g_customise_map_panel_hooks.is_visible = ui_customise_map_panel_is_visible;
}

void ui_customise_map_panel_show(void)
{
    if (!s_cm.panel) return;
    // Zeroed at each opening so that no stepper carries over state from the last time the panel
    // was used. The values themselves live in the map's style and are untouched.
    memset(s_cm.steppers, 0, sizeof s_cm.steppers);
    ui_panel_set_min_size(s_cm.panel, cm__min_size(s_cm.ctx));
    ui_kit_panel_show_centred(s_cm.panel);
}

void ui_customise_map_panel_hide(void)
{
    if (!s_cm.panel) return;
    ui_kit_panel_hide(s_cm.ctx, s_cm.panel);
}

bool ui_customise_map_panel_is_visible(void) { return ui_kit_panel_is_visible(s_cm.panel); }

bool ui_customise_map_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_cm.panel, x, y); }

// One toggle across the row; true when clicked (the flag is flipped).
static bool cm__toggle(UiContext* ctx, float x, float* y, float width, const char* label, uint8_t* flag)
{
    const UiTheme* t = ui_theme(ctx);
    float side = 2.0f * t->pad + t->icon_px;
    ui_set_cursor_pos(ctx, UiVec2{x, *y});
    bool clicked = ui_button_toggle(ctx, label, UiVec2{width, side}, *flag != 0);
    *y += side;
    // The flag is written back as 0 or 1 whatever non-zero value it held. The y step above covers
    // only the button, so callers add their own gap.
    if (clicked) *flag = *flag ? 0 : 1;
    return clicked;
}

void customise_map_frame(UiContext* ctx, UiPanel* p, void*)
{
    const UiTheme* t = ui_theme(ctx);
    G3Context* g = g3_context();
    // The pointer is fetched again in each frame and the rows below take addresses inside it, so
    // nothing from the style is cached between frames.
    MapStyle* st = &g->style;
    UiRect r = ui_get_content_rect(ctx);
    // 1.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Customise Map", 0.0f, &closed);
    if (closed) {
        ui_customise_map_panel_hide();
        return;
    }
    float x = body.x, w = body.w, y = body.y;
    // 2.
    ui_kit_hint(ctx, UiRect{x, y, w, t->font_sm_px}, "Change how this map looks and behaves.");
    y += t->font_sm_px + 2.0f * t->gap;
    // 3. Sizes start at 1: the map's drawing and its stored rows need a positive cell and text
    // size; the paddings may be 0.
    struct Row {
        const char* label;
        float* field;
        // Whole-number limits for a float field: "Label Size", for example, moves in steps of 2
        // and stays between 1 and 200.
        int32_t step, min, max;
    } rows[] = {
        {"Cell Width", &st->cell_width, 10, 1, CM_SIZE_MAX},
        {"Cell Height", &st->cell_height, 10, 1, CM_SIZE_MAX},
        {"Column Padding", &st->horizontal_padding, 10, 0, CM_SIZE_MAX},
        {"Row Padding", &st->vertical_padding, 10, 0, CM_SIZE_MAX},
        {"Label Size", &st->text_size, 2, 1, CM_TEXT_SIZE_MAX},
    };
    bool changed = false;
    // The bound must match the number of entries in rows, and each index also picks the stepper
    // state of that row.
    for (int i = 0; i < 5; i++) {
        // The compound assignment calls the stepper even when changed is already true. A
        // short-circuiting test would stop drawing the rows after the first change and leave y too
        // small.
        changed |= ui_kit_stepper(ctx, &s_cm.steppers[i], rows[i].label, x, &y, w, rows[i].field, rows[i].step,
                                  rows[i].min, rows[i].max);
        y += 2.0f * t->gap;
    }
    // 4.
    y = ui_color_picker_row(ctx, x, y, w, "Label Color", "text-color-input", st->text_color) + 2.0f * t->gap;
    // 5.
    changed |= ui_kit_stepper(ctx, &s_cm.steppers[5], "Display Text Size", x, &y, w, &st->display_text_size, 2, 1,
                              CM_TEXT_SIZE_MAX);
    y += 2.0f * t->gap;
    // One flag covers all six steppers, and it is only ever raised, so a save already requested
    // elsewhere is kept.
    if (changed) g->save_needed = 1;
    // 6.
    y = ui_color_picker_row(ctx, x, y, w, "Display Text Color", "display-text-color-input", st->display_text_color) +
        2.0f * t->gap;
    // 7.
    bool flipped = cm__toggle(ctx, x, &y, w, "Hide Cells", &st->hide_cells);
    y += t->gap;
    // As with the steppers, the toggle has to run in every frame because it both draws the button
    // and moves y.
    flipped |= cm__toggle(ctx, x, &y, w, "Hide Display Values", &st->hide_display_values);
    y += t->gap;
    flipped |= cm__toggle(ctx, x, &y, w, "Show Reset Area", &st->show_reset_area);
    y += t->gap;
    // Kept apart from flipped because this toggle has more to do than request a save.
    bool snap = cm__toggle(ctx, x, &y, w, "Snap to Grid", &st->snap_to_grid);
    if (flipped || snap) g->save_needed = 1;
    // The toggle has already flipped the flag, so this tests the new value. Going from 0 to 1 on a
    // decoupled map enters the branch; going from 1 to 0 only requests the save and leaves the
    // fractions as they are.
    if (snap && st->snap_to_grid && g3_current_map_is_decoupled()) {
        Map* m = get_current_map();
        // With no current map there is nothing to clear, and the style change still stands.
        if (m) {
            g3_map_clear_free_pos_fracs(m);
            g3_map_clear_cellframe_fracs(m);
        }
    }
    // 8.
    ui_kit_panel_fit_height(ctx, p, r.y, y, "customise_map_frame");
}
