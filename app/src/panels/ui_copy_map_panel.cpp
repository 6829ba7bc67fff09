/*
 * Collects a name in a small form and turns a button press into a map copy that runs outside the
 * frame callback. The callback edits the shared state in s_copy_map and at most raises
 * copy_pending; the tick consumes that flag, hides the form and calls copy_map_pending_commit.
 * That call takes no arguments, so the name travels through pending_name, which init publishes as
 * a hook. Each show starts from an empty form, and hiding cancels a request that has not run yet.
 */
#include "panels/ui_copy_map_panel.h"

#include "core/app_string.h"
#include "maps/maps.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/os/os_crash.h"
#include "toolkit/ui_kit.h"

#include <string.h>

static struct {
    UiContext* ctx;
    UiPanel* panel;
    char name[TEXT_SIZE];
    uint32_t name_len;
    uint8_t name_focus;
    uint8_t can_copy;
    uint8_t copy_pending;
    Text pending_name;  // what the copy is made under
} s_copy_map;

// Room for the title row, the hint, the field and the button.
static UiVec2 copy_map__size(const UiTheme* t)
{
    float button_h = 2.0f * t->pad + t->icon_px;
    // The width follows the medium font, so a 16 px font gives 320 px. The height is a starting
    // value, since the frame refits it to what it has drawn.
    return UiVec2{20.0f * t->font_md_px,
                  button_h + 9.0f * t->gap + 6.0f * t->pad + 2.0f * t->icon_px + 3.0f * t->border + t->font_sm_px};
}

void ui_copy_map_panel_init(UiContext* ctx)
{
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "copy_map";
    d.flags = UI_PF_RESIZABLE;
    d.frame = copy_map_frame;
    // The theme is read only for a non-null ctx, so a null one gets as far as ui_kit_panel_create,
    // which is handed the function name for its message.
    if (ctx) d.size = copy_map__size(ui_theme(ctx));
    s_copy_map.panel = ui_kit_panel_create(ctx, &d, "ui_copy_map_panel_init", "copy_map");
    s_copy_map.ctx = ctx;
    static const UiPanelOps ops = {ui_copy_map_panel_is_visible, ui_copy_map_panel_hide, ui_copy_map_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_COPY_MAP, &ops);
    ui_workspace_hooks_register_hide(ui_copy_map_panel_hide);
    g_copy_map_panel_hooks.pending_name = ui_copy_map_panel_pending_name;
    g_copy_map_panel_hooks.show = ui_copy_map_panel_show;
}

UiPanel* ui_copy_map_panel(void) { return s_copy_map.panel; }

void ui_copy_map_panel_show(bool can_copy)
{
    if (!s_copy_map.panel) return;
    s_copy_map.name[0] = 0;
    s_copy_map.name_len = 0;
    s_copy_map.name_focus = 1;
    s_copy_map.can_copy = can_copy ? 1 : 0;
    s_copy_map.copy_pending = 0;
    // The frame rewrites this only when the field reports an edit, so without the reset a reopened
    // form would still offer the previous name.
    s_copy_map.pending_name = create_text_from_char_string("");
    ui_panel_set_min_size(s_copy_map.panel, copy_map__size(ui_theme(s_copy_map.ctx)));
    ui_kit_panel_show_centred(s_copy_map.panel);
}

void ui_copy_map_panel_hide(void)
{
    if (!s_copy_map.panel) return;
    s_copy_map.name_focus = 0;
    s_copy_map.copy_pending = 0;
    ui_kit_panel_hide(s_copy_map.ctx, s_copy_map.panel);
}

bool ui_copy_map_panel_is_visible(void) { return ui_kit_panel_is_visible(s_copy_map.panel); }

bool ui_copy_map_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_copy_map.panel, x, y); }

const char* ui_copy_map_panel_pending_name(void) { return s_copy_map.pending_name.buffer; }

void copy_map_frame(UiContext* ctx, UiPanel* p, void*)
{
    const UiTheme* t = ui_theme(ctx);
    UiRect r = ui_get_content_rect(ctx);
    // 1.
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Copy Map", 0.0f, &closed);
    if (closed) {
        ui_copy_map_panel_hide();
        return;
    }
    float y = body.y;
    // 2.
    ui_kit_hint(ctx, UiRect{body.x, y, body.w, t->font_sm_px}, "Make a copy of this map.");
    y += t->font_sm_px + t->gap;
    // 3.
    if (ui_kit_field(ctx, UiRect{body.x, y, body.w, t->input_h}, "Name...", s_copy_map.name, sizeof s_copy_map.name,
                     &s_copy_map.name_len, true, nullptr, &s_copy_map.name_focus))
        s_copy_map.pending_name = create_text_from_char_string(s_copy_map.name);
    y += t->input_h + t->gap;
    // 4.
    float button_h = 2.0f * t->pad + t->icon_px;
    // The button needs both a typed name and the permission given to show, which stays fixed until
    // the next show.
    bool pressed = ui_kit_button(ctx, UiRect{body.x, y, body.w, button_h}, "Copy Map",
                                 s_copy_map.name_len > 0 && s_copy_map.can_copy);
    y += button_h;
    // 5.
    ui_kit_panel_fit_height(ctx, p, r.y, y, "copy_map_frame");
    // 6. One copy per press: a press while one waits records nothing.
    if (pressed && !s_copy_map.copy_pending) s_copy_map.copy_pending = 1;
}

void ui_copy_map_panel_tick(void)
{
    if (!s_copy_map.copy_pending) return;
    s_copy_map.copy_pending = 0;
    // Hiding leaves pending_name alone, so the commit that follows can still read it through the
    // hook.
    ui_copy_map_panel_hide();
    copy_map_pending_commit();
}
