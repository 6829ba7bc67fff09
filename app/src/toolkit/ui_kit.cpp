#define UI_ASSERT_SOURCE "app/src/toolkit/ui_kit.cpp"
#include "toolkit/ui_kit.h"

#include "platform/os/os_crash.h"
#include "platform/window/sapp.h"
#include "toolkit/ui_box.h"
#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_kit_testing.h"
#include "toolkit/ui_lib_internal.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/utf8_decode.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(ui_kit, "app/src/toolkit/ui_kit.cpp")

#define KIT_CHECK(cond, message) OS_CHECK(ui_kit_fatal, cond, message)

// ---- Constants ----------------------------------------------------------------------------

// An X of two crossed bars in a 960-unit box, filled with the current colour.
static const char* const KIT_CLOSE_ICON_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 -960 960 960\" fill=\"currentColor\">"
    "<path d=\"M240 -664 L296 -720 L480 -536 L664 -720 L720 -664 L536 -480 L720 -296 L664 -240 L480 -424 "
    "L296 -240 L240 -296 L424 -480 Z\"/></svg>";
static const char* const KIT_CLOSE_ICON_NAME = "ui-lib-close";

// ---- State --------------------------------------------------------------------------------

static struct {
    // The header drag: one panel at a time, grabbed at `grab` from its corner.
    UiPanel* drag_panel;
    UiVec2 grab;
    float test_window_w, test_window_h;
} s_ui_kit;

// ---- Helpers ------------------------------------------------------------------------------

static float kit__header_h(const UiTheme* t) { return 2.0f * t->pad + t->icon_px; }

// Text whose baseline centres its cap height in the band [top, top + h).
static void kit__text_centred(UiContext* ctx, const char* s, float x, float top, float h, float font_px,
                              uint32_t color)
{
    uint32_t len = (uint32_t)strlen(s);
    float cap = ui_text_cap_height(ctx, font_px, 0);
    ui__push_text_cmd(ctx, s, len, UiVec2{x, top + (cap + h) * 0.5f}, font_px, UI_ALIGN_LEFT, color, 0, 0.0f, 0);
}

uint64_t ui_kit_icon_from_svg(UiContext* ctx, const char* svg, const char* label, float side_px)
{
    KIT_CHECK(ctx, "ui_kit_icon_from_svg: ctx is NULL");
    KIT_CHECK(svg && label, "ui_kit_icon_from_svg: NULL svg or label");
    if (!ctx->backend.icon_create) return UI_ICON_INVALID;
    UiIconDesc d;
    memset(&d, 0, sizeof d);
    int px = (int)side_px;
    d.svg_source = svg;
    d.width_px = d.height_px = (uint16_t)(px > 16 ? px : 16);
    d.label = label;
    return ui_icon_create(ctx, &d);
}

UiRect ui_kit_window_rect(void)
{
    float w = s_ui_kit.test_window_w > 0.0f ? s_ui_kit.test_window_w : sapp_widthf();
    float h = s_ui_kit.test_window_h > 0.0f ? s_ui_kit.test_window_h : sapp_heightf();
    return UiRect{0.0f, 0.0f, ui__maxf(1.0f, w), ui__maxf(1.0f, h)};
}

void ui_kit_testing_set_window_size(float w, float h)
{
    s_ui_kit.test_window_w = w;
    s_ui_kit.test_window_h = h;
}

// The close icon is made on the first header drawn while the runtime runs, and the runtime
// keeps it (and releases it at its shutdown). Without the runtime, headers have no icon.
static uint64_t kit__close_icon(void)
{
    UiContext* rt = ui_lib_runtime_context();
    if (!rt) return UI_ICON_INVALID;
    uint64_t icon = ui_lib_runtime_header_icon();
    if (icon != UI_ICON_INVALID) return icon;
    int px = (int)ui_theme(rt)->icon_px;
    UiIconDesc d;
    memset(&d, 0, sizeof d);
    d.svg_source = KIT_CLOSE_ICON_SVG;
    d.width_px = d.height_px = (uint16_t)(px > 16 ? px : 16);
    d.label = KIT_CLOSE_ICON_NAME;
    icon = ui_icon_create(rt, &d);
    ui_lib_runtime_set_header_icon(icon);
    return icon;
}

// ---- Header -------------------------------------------------------------------------------

// Steps 2 and 3: start, follow and end a drag by the title area.
static void kit_header_drag(UiContext* ctx, UiPanel* panel, UiRect title_area)
{
    const UiInput* in = ui_input(ctx);
    bool title_hovered = false;
    // 2.
    if (title_area.w > 0.0f && ui_panel_owns_hover(ctx, panel) && ui__mouse_in(ctx, title_area)) {
        title_hovered = true;
        if (in->pressed[0]) {
            s_ui_kit.drag_panel = panel;
            s_ui_kit.grab = UiVec2{in->mouse_x - panel->x, in->mouse_y - panel->y};
        }
    }
    // 3.
    if (s_ui_kit.drag_panel == panel) {
        if (in->down[0]) {
            ui_panel_set_pos(panel, UiVec2{in->mouse_x - s_ui_kit.grab.x, in->mouse_y - s_ui_kit.grab.y});
            UiRect window = ui_kit_window_rect();
            ui_panel_clamp_to_viewport(panel, window);
            KIT_CHECK(panel->y >= window.y, "kit_header_drag: header dragged above top edge");
            ui_request_cursor(ctx, UI_CURSOR_GRABBING);
        } else {
            s_ui_kit.drag_panel = NULL;
        }
    } else if (title_hovered) {
        ui_request_cursor(ctx, UI_CURSOR_GRAB);
    }
}

void ui_kit_panel_drag_by(UiContext* ctx, UiPanel* panel, UiRect handle)
{
    KIT_CHECK(ctx, "ui_kit_panel_drag_by: ctx is NULL");
    KIT_CHECK(panel, "ui_kit_panel_drag_by: panel is NULL");
    kit_header_drag(ctx, panel, handle);
}

UiRect ui_kit_header(UiContext* ctx, UiPanel* panel, UiRect rect, const char* title, float slot_w,
                     bool* out_closed)
{
    KIT_CHECK(ctx, "ui_kit_header: ctx is NULL");
    KIT_CHECK(panel, "ui_kit_header: panel is NULL");
    KIT_CHECK(title, "ui_kit_header: title is NULL");
    KIT_CHECK(slot_w >= 0.0f, "ui_kit_header: negative slot width");
    const UiTheme* t = ui_theme(ctx);
    float H = kit__header_h(t);

    // 1.
    float T = ui__maxf(0.0f, rect.w - H - (slot_w > 0.0f ? t->gap : 0.0f) - slot_w - t->gap);
    UiRect title_area = {rect.x, rect.y, T, H};
    // 2-3.
    kit_header_drag(ctx, panel, title_area);
    // 4. A header too narrow for its title keeps only the close button.
    if (T > 0.0f && title[0]) {
        ui_draw_scissor_push(ctx, title_area);
        kit__text_centred(ctx, title, rect.x, rect.y, H, t->font_lg, t->text_normal);
        ui_draw_scissor_pop(ctx);
    }
    // 5.
    ui_set_cursor_pos(ctx, UiVec2{rect.x + rect.w - H, rect.y});
    bool closed = ui_button_icon(ctx, kit__close_icon(), UiVec2{H, H});
    if (out_closed) *out_closed = closed;
    // 6.
    ui_set_cursor_pos(ctx, UiVec2{rect.x, rect.y + H + t->gap});
    ui_separator(ctx);
    ui_spacing(ctx, t->gap);
    ui_spacing(ctx, t->gap);
    // 7. A panel the user made lower than its header gets an empty body, not a stop.
    float top = ui_get_cursor_pos(ctx).y;
    return UiRect{rect.x, top, rect.w, ui__maxf(0.0f, rect.y + rect.h - top)};
}

UiVec2 ui_kit_header_slot(const UiContext* ctx, UiRect rect, float slot_w)
{
    KIT_CHECK(ctx, "ui_kit_header_slot: ctx is NULL");
    KIT_CHECK(slot_w >= 0.0f, "ui_kit_header_slot: negative slot width");
    const UiTheme* t = ui_theme(ctx);
    return UiVec2{rect.x + rect.w - kit__header_h(t) - t->gap - slot_w, rect.y};
}

float ui_kit_header_height(const UiContext* ctx)
{
    KIT_CHECK(ctx, "ui_kit_header_height: ctx is NULL");
    return kit__header_h(ui_theme(ctx));
}

float ui_kit_header_block_height(const UiContext* ctx)
{
    KIT_CHECK(ctx, "ui_kit_header_block_height: ctx is NULL");
    const UiTheme* t = ui_theme(ctx);
    // The row, a gap, the rule with the gap after it, and the two spacings (step 6 of the header).
    return kit__header_h(t) + t->gap + (t->border + t->gap) + 2.0f * t->gap;
}

// ---- Text ---------------------------------------------------------------------------------

void ui_kit_hint(UiContext* ctx, UiRect rect, const char* text)
{
    KIT_CHECK(ctx, "ui_kit_hint: ctx is NULL");
    KIT_CHECK(rect.w >= 0.0f, "ui_kit_hint: negative width");
    KIT_CHECK(text, "ui_kit_hint: text is NULL");
    const UiTheme* t = ui_theme(ctx);
    ui_draw_scissor_push(ctx, UiRect{rect.x, rect.y, rect.w, rect.h + t->gap});
    if (text[0]) kit__text_centred(ctx, text, rect.x, rect.y, rect.h, t->font_sm, t->text_muted);
    ui_draw_scissor_pop(ctx);
}

float ui_kit_hint_panel_width(const UiContext* ctx, const char* text)
{
    KIT_CHECK(ctx, "ui_kit_hint_panel_width: ctx is NULL");
    KIT_CHECK(text, "ui_kit_hint_panel_width: text is NULL");
    const UiTheme* t = &ctx->theme;
    // Rounded up, so that the last glyph's edge is not lost to the clip.
    float w = ui_text_measure_width((UiContext*)ctx, text, (uint32_t)strlen(text), t->font_sm, 0, 0.0f);
    return ceilf(w) + 1.0f + 2.0f * (t->pad + t->border);
}

void ui_kit_body(UiContext* ctx, UiRect rect, const char* text, uint32_t color)
{
    KIT_CHECK(ctx, "ui_kit_body: ctx is NULL");
    KIT_CHECK(text, "ui_kit_body: text is NULL");
    if (text[0]) kit__text_centred(ctx, text, rect.x, rect.y, rect.h, ui_theme(ctx)->font_md, color);
}

float ui_kit_section(UiContext* ctx, UiVec2 pos, float width, const char* label, const char* sub_line)
{
    KIT_CHECK(ctx, "ui_kit_section: ctx is NULL");
    KIT_CHECK(label, "ui_kit_section: label is NULL");
    const UiTheme* t = ui_theme(ctx);
    float head = t->font_md_px;
    float sub = sub_line ? t->font_sm_px : 0.0f;
    KIT_CHECK(head + sub > 0.0f, "ui_kit_section: zero height");

    char upper[UI_KIT_SECTION_LABEL_MAX + 1];
    ui_kit_upper_ascii(label, upper, UI_KIT_SECTION_LABEL_MAX);

    ui_draw_scissor_push(ctx, UiRect{pos.x, pos.y, width, head + sub + t->gap});
    if (upper[0]) kit__text_centred(ctx, upper, pos.x, pos.y, head, t->font_sm, t->text_normal);
    if (sub_line && sub_line[0]) kit__text_centred(ctx, sub_line, pos.x, pos.y + head, sub, t->font_sm, t->text_muted);
    ui_draw_scissor_pop(ctx);
    return head + sub;
}

void ui_kit_upper_ascii(const char* s, char* out, size_t max)
{
    KIT_CHECK(s && out, "ui_kit_upper_ascii: NULL arg");
    size_t n = strlen(s);
    if (n > max) n = utf8_whole_len(s, (uint32_t)max);  // whole UTF-8 characters only
    for (size_t i = 0; i < n; i++) out[i] = (s[i] >= 'a' && s[i] <= 'z') ? (char)(s[i] - 32) : s[i];
    out[n] = '\0';
}

float ui_kit_section_height(const UiContext* ctx)
{
    KIT_CHECK(ctx, "ui_kit_section_height: ctx is NULL");
    float h = ui_theme(ctx)->font_md_px;
    KIT_CHECK(h > 0.0f, "ui_kit_section_height: zero height");
    return h;
}

// ---- Controls -----------------------------------------------------------------------------

bool ui_kit_field(UiContext* ctx, UiRect rect, const char* label, char* buf, uint32_t capacity, uint32_t* len,
                  bool enabled, const char* disabled_text, uint8_t* focus_request)
{
    KIT_CHECK(ctx, "ui_kit_field: ctx is NULL");
    KIT_CHECK(label, "ui_kit_field: label_id is NULL");
    KIT_CHECK(buf, "ui_kit_field: buf is NULL");
    KIT_CHECK(len, "ui_kit_field: len is NULL");
    KIT_CHECK(capacity > 0, "ui_kit_field: zero buffer capacity");
    const UiTheme* t = ui_theme(ctx);
    UiId id = ui_get_id(ctx, label);
    if (!enabled) {
        ui_draw_rect_rounded_bordered(ctx, rect, t->radius, t->field_bg, t->field_border);
        if (disabled_text && disabled_text[0])
            kit__text_centred(ctx, disabled_text, rect.x + t->gap, rect.y, rect.h, t->font_md, t->text_muted);
        // A field that goes disabled while being edited must not keep taking keys.
        if (ctx->focus_id == id) ctx->focus_id = UI_ID_NONE;
        return false;
    }
    if (focus_request && *focus_request == 1) {
        ctx->focus_id = id;
        ctx->text.caret = ctx->text.sel_anchor = *len;
        *focus_request = 0;
    }
    ui_set_cursor_pos(ctx, UiVec2{rect.x, rect.y});
    return ui__input_text_impl(ctx, label, label, buf, capacity, len, UiVec2{rect.w, rect.h}, true, false, false,
                               0.0f, 0.0f, false, 0, -1.0f);
}

bool ui_kit_button(UiContext* ctx, UiRect rect, const char* label, bool enabled)
{
    KIT_CHECK(ctx, "ui_kit_button: ctx is NULL");
    KIT_CHECK(label, "ui_kit_button: label is NULL");
    KIT_CHECK(rect.h > 0.0f, "ui_kit_button: empty row");
    const UiTheme* t = ui_theme(ctx);
    if (rect.w <= 0.0f) return false;  // a row squeezed to nothing shows no button
    if (enabled) {
        ui_set_cursor_pos(ctx, UiVec2{rect.x, rect.y});
        return ui_button_sized_font(ctx, label, UiVec2{rect.w, rect.h}, t->font_md);
    }
    ui_draw_rect_rounded_bordered(ctx, rect, t->radius, t->button_bg, t->button_border);
    if (label[0]) {
        float w = ui_text_measure_width(ctx, label, (uint32_t)strlen(label), t->font_md, 0, 0.0f);
        kit__text_centred(ctx, label, rect.x + (rect.w - w) * 0.5f, rect.y, rect.h, t->font_md, t->text_disabled);
    }
    return false;
}

// Writes n into the stepper's text; the field holds at most 7 characters.
static void kit_stepper_write_buf(UiKitStepper* st, int32_t n)
{
    char tmp[16];
    int w = snprintf(tmp, sizeof tmp, "%d", (int)n);
    KIT_CHECK(w > 0, "kit_stepper_write_buf: snprintf failed");
    KIT_CHECK(w < UI_KIT_STEPPER_TEXT_CAP, "kit_stepper_write_buf: overflow");
    memcpy(st->text, tmp, (size_t)w + 1);
    st->length = w;
}

static int32_t kit__clampi(int64_t v, int32_t lo, int32_t hi) { return (int32_t)(v < lo ? lo : v > hi ? hi : v); }

bool ui_kit_stepper(UiContext* ctx, UiKitStepper* st, const char* label, float x, float* y, float width,
                    float* value, int32_t step, int32_t min, int32_t max)
{
    KIT_CHECK(ctx, "ui_kit_stepper: ctx is NULL");
    KIT_CHECK(st, "ui_kit_stepper: st is NULL");
    KIT_CHECK(label && y && value, "ui_kit_stepper: NULL arg");
    KIT_CHECK(step >= 1 && max >= step, "ui_kit_stepper: bad step/max");
    KIT_CHECK(min >= 0 && min <= max, "ui_kit_stepper: bad min");
    KIT_CHECK(width > 0.0f, "ui_kit_stepper: bad width");
    const UiTheme* t = ui_theme(ctx);

    // 1. kit_stepper_layout.
    float B = ui__maxf(t->row_h_small, kit__header_h(t));
    float V = ui__maxf(B, width - 2.0f * B - 2.0f * t->gap);
    float top = *y;
    float cap = ui_text_cap_height(ctx, t->font_md, 0);
    ui__push_text_cmd(ctx, label, (uint32_t)strlen(label), UiVec2{x, top + cap}, t->font_md, UI_ALIGN_LEFT,
                      t->text_normal, 0, 0.0f, 0);
    float row = top + t->font_md + t->gap;

    // 2. Rounded half up; whatever the float holds (negative, NaN, huge) lands in 0..max.
    double v = (double)*value + 0.5;
    int32_t cur = v >= (double)max ? max : (v > 0.0 ? (int32_t)v : 0);

    // 3.
    ui_push_id(ctx, label);
    bool focused = ctx->focus_id == ui_get_id(ctx, label);
    if (!focused || st->length < 0 || st->length >= UI_KIT_STEPPER_TEXT_CAP) kit_stepper_write_buf(st, cur);
    int32_t next = cur;

    // 4.
    ui_set_cursor_pos(ctx, UiVec2{x, row});
    if (ui_button_sized_font(ctx, "-", UiVec2{B, B}, t->font_md)) {
        next = kit__clampi((int64_t)cur - step, min, max);
        kit_stepper_write_buf(st, next);
    }
    // 5. Typed digits are kept within the stepper's own range.
    ui_set_cursor_pos(ctx, UiVec2{x + B + t->gap, row});
    uint32_t len = (uint32_t)st->length;
    bool typed = ui__input_text_digits_only_impl(ctx, label, label, st->text, UI_KIT_STEPPER_TEXT_CAP, &len,
                                                 UiVec2{V, B}, true, true);
    st->length = (int32_t)len;
    if (typed && len > 0) {
        int64_t n = 0;
        for (uint32_t i = 0; i < len; i++)
            if (st->text[i] >= '0' && st->text[i] <= '9') n = n * 10 + (st->text[i] - '0');
        next = kit__clampi(n, min, max);
    }
    // 6.
    ui_set_cursor_pos(ctx, UiVec2{x + B + t->gap + V + t->gap, row});
    if (ui_button_sized_font(ctx, "+", UiVec2{B, B}, t->font_md)) {
        next = kit__clampi((int64_t)cur + step, min, max);
        kit_stepper_write_buf(st, next);
    }
    // 7. Focus arriving selects the digits, so typing replaces the number.
    if (focused && !st->had_focus) {
        ctx->text.sel_anchor = 0;
        ctx->text.caret = (uint32_t)st->length;
    }
    st->had_focus = focused ? 1 : 0;

    // 8.
    ui_pop_id(ctx);
    *y += t->gap + t->font_md + B + t->gap;
    if (next == cur) return false;
    *value = (float)next;
    return true;
}

void ui_kit_swatch(UiContext* ctx, UiRect rect, uint32_t color)
{
    KIT_CHECK(ctx, "ui_kit_swatch: ctx is NULL");
    KIT_CHECK(rect.h > 0.0f, "ui_kit_swatch: empty row");
    const UiTheme* t = ui_theme(ctx);
    UiRect sq = {rect.x + t->gap, rect.y + (rect.h - t->icon_px) * 0.5f, t->icon_px, t->icon_px};
    ui_draw_rect_rounded(ctx, sq, t->radius, color);
}

void ui_kit_row_columns(const UiContext* ctx, UiRect rect, float control_w, UiRect* out_label,
                        UiRect* out_control)
{
    KIT_CHECK(ctx, "ui_kit_row_columns: ctx is NULL");
    KIT_CHECK(control_w >= 0.0f, "ui_kit_row_columns: negative control width");
    UiRect cols[2];
    if (control_w == 0.0f) {
        cols[0] = rect;
        cols[1] = UiRect{rect.x + rect.w, rect.y, 0.0f, rect.h};
    } else {
        const UiBoxCell cells[2] = {{1.0f, 1}, {control_w, 0}};
        ui_box_split(rect, UI_BOX_AXIS_X, 2.0f * ui_theme(ctx)->gap, cells, 2, cols);
    }
    if (out_label) *out_label = cols[0];
    if (out_control) *out_control = cols[1];
}

// ---- Panel shape ----------------------------------------------------------------------------

// The fatal reporter takes one text; the panel's own name goes in front of the fault.
static void kit__fatal_named(const char* name, const char* fault, int line)
{
    static char message[160];
    snprintf(message, sizeof message, "%s: %s", name ? name : "?", fault);
    ui_kit_fatal(message, line, __func__);
    abort();
}

UiPanel* ui_kit_panel_create(UiContext* ctx, const UiPanelDesc* desc, const char* init_name, const char* prefix)
{
    KIT_CHECK(desc, "ui_kit_panel_create: desc is NULL");
    if (!ctx) kit__fatal_named(init_name, "ui_lib runtime not initialised", __LINE__);
    UiPanel* panel = ui_panel_create(ctx, desc);
    if (!panel) kit__fatal_named(prefix, "panel create failed", __LINE__);
    if (ui_panel_is_visible(panel)) ui_panel_hide(panel);
    return panel;
}

UiVec2 ui_kit_form_size(const UiContext* ctx, float width)
{
    KIT_CHECK(ctx, "ui_kit_form_size: ctx is NULL");
    const UiTheme* t = ui_theme(ctx);
    float row = kit__header_h(t);
    return UiVec2{width, row + t->font_sm_px + t->input_h + row + 4.0f * t->gap + 2.0f * (t->pad + t->border)};
}

void ui_kit_panel_show_centred(UiPanel* panel)
{
    if (!panel) return;
    ui_panel_center_in(panel, ui_kit_window_rect());
    ui_panel_show(panel);
}

// After a refit to its content a panel keeps its place, so that it does not jump under the
// pointer, but moves back inside the window.
void ui_kit_panel_keep_inside(UiPanel* panel)
{
    if (!panel) return;
    UiRect win = ui_kit_window_rect();
    UiRect r = ui_panel_rect(panel);
    if (r.x + r.w > win.x + win.w) panel->x = win.x + win.w - r.w;
    if (r.y + r.h > win.y + win.h) panel->y = win.y + win.h - r.h;
    if (panel->x < win.x) panel->x = win.x;
    if (panel->y < win.y) panel->y = win.y;
}

void ui_kit_panel_show_in_place(UiPanel* panel)
{
    if (!panel) return;
    if (ui_panel_is_visible(panel))
        ui_panel_raise(panel);
    else
        ui_kit_panel_show_centred(panel);
}

bool ui_kit_panel_place_beside(const UiContext* ctx, UiPanel* panel, UiRect avoid, bool below_first)
{
    KIT_CHECK(ctx, "ui_kit_panel_place_beside: ctx is NULL");
    if (!panel) return false;
    const float gap = ctx->theme.gap;
    const UiRect win = ui_kit_window_rect();
    const UiRect r = ui_panel_rect(panel);
    auto clamp = [](float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; };
    // Along a side: level with the top of `avoid` (left, right) or centred under or over it
    // (below, above), then held inside the window.
    float beside_y = clamp(avoid.y, win.y, win.y + win.h - r.h);
    float under_x = clamp(avoid.x + 0.5f * (avoid.w - r.w), win.x, win.x + win.w - r.w);
    const UiVec2 below = {under_x, avoid.y + avoid.h + gap}, above = {under_x, avoid.y - gap - r.h};
    const UiVec2 right = {avoid.x + avoid.w + gap, beside_y}, left = {avoid.x - gap - r.w, beside_y};
    const UiVec2 order_below[4] = {below, above, right, left}, order_left[4] = {left, right, below, above};
    const UiVec2* order = below_first ? order_below : order_left;
    for (int i = 0; i < 4; i++) {
        UiVec2 p = order[i];
        if (p.x < win.x || p.y < win.y || p.x + r.w > win.x + win.w || p.y + r.h > win.y + win.h) continue;
        ui_panel_set_pos(panel, p);
        return true;
    }
    ui_panel_center_in(panel, win);
    return false;
}

void ui_kit_panel_show_beside(const UiContext* ctx, UiPanel* panel, const UiPanel* anchor, bool below_first)
{
    if (!panel) return;
    if (!anchor || !ui_panel_is_visible(anchor)) return ui_kit_panel_show_centred(panel);
    ui_kit_panel_place_beside(ctx, panel, ui_panel_rect(anchor), below_first);
    ui_panel_show(panel);
}

void ui_kit_panel_hide(UiContext* ctx, UiPanel* panel)
{
    if (ctx) ctx->focus_id = UI_ID_NONE;
    if (panel && ui_panel_is_visible(panel)) ui_panel_hide(panel);
}

bool ui_kit_panel_is_visible(const UiPanel* panel) { return panel && ui_panel_is_visible(panel); }

bool ui_kit_panel_hit(const UiPanel* panel, float x, float y)
{
    if (!ui_kit_panel_is_visible(panel)) return false;
    UiRect r = ui_panel_rect(panel);
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// The height that shows content drawn from content_top down to content_bottom.
static float kit__fit_height_want(UiContext* ctx, UiPanel* panel, float content_top, float content_bottom,
                                  const char* frame_name)
{
    KIT_CHECK(ctx, "ui_kit_panel_fit_height: ctx is NULL");
    KIT_CHECK(panel, "ui_kit_panel_fit_height: panel is NULL");
    if (content_bottom < content_top) kit__fatal_named(frame_name, "draw advanced upward", __LINE__);
    const UiTheme* t = ui_theme(ctx);
    return (content_bottom - content_top) + 2.0f * (t->pad + t->border);
}

bool ui_kit_panel_fit_height(UiContext* ctx, UiPanel* panel, float content_top, float content_bottom,
                             const char* frame_name)
{
    float want = kit__fit_height_want(ctx, panel, content_top, content_bottom, frame_name);
    float have = ui_panel_rect(panel).h;
    if (fabsf(want - have) <= 0.5f) return false;
    ui_panel_set_min_height(panel, want);
    ui_kit_panel_keep_inside(panel);
    return true;
}

bool ui_kit_panel_fit(UiContext* ctx, UiPanel* panel, float width, float content_top, float content_bottom,
                      const char* frame_name)
{
    float want = kit__fit_height_want(ctx, panel, content_top, content_bottom, frame_name);
    KIT_CHECK(width > 0.0f, "ui_kit_panel_fit: width not positive");
    float floor_w = width > panel->declared_size.x ? width : panel->declared_size.x;
    if (fabsf(want - ui_panel_rect(panel).h) <= 0.5f && fabsf(floor_w - panel->floor_size.x) <= 0.5f) return false;
    ui_panel_set_min_size(panel, UiVec2{width, want});
    ui_kit_panel_keep_inside(panel);
    return true;
}

void ui_kit_arm_expire(UiKitArm* arm, double now, double window_s)
{
    KIT_CHECK(arm, "ui_kit_arm_expire: arm is NULL");
    if (arm->armed && now - arm->at >= window_s) arm->armed = 0;
}

bool ui_kit_arm_press(UiKitArm* arm, double now, double window_s, const char* name)
{
    KIT_CHECK(arm, "ui_kit_arm_press: arm is NULL");
    if (now < 0.0) kit__fatal_named(name, "arm timer non-monotonic", __LINE__);
    if (arm->armed && now - arm->at < window_s) {
        arm->armed = 0;
        return true;
    }
    arm->armed = 1;
    arm->at = now;
    return false;
}
