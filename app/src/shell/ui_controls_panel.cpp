#include "shell/ui_controls_panel.h"

#include "platform/os/os_crash.h"
#include "shell/keybind.h"
#include "toolkit/ui_kit.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_controls_panel, "app/src/shell/ui_controls_panel.cpp")

enum CpRowKind : uint8_t { CP_SECTION = 0, CP_SHORTCUT = 1, CP_GESTURE = 2 };

struct CpRow {
    CpRowKind kind;
    const char* label;
    int action;           // shortcut rows
    const char* gesture;  // gesture rows
};

static const CpRow CP_ROWS[CP_ROW_COUNT] = {
    {CP_SECTION, "Move around the map", 0, nullptr},
    {CP_SHORTCUT, "Pan left", KB_PAN_LEFT, nullptr},
    {CP_SHORTCUT, "Pan right", KB_PAN_RIGHT, nullptr},
    {CP_SHORTCUT, "Pan up", KB_PAN_UP, nullptr},
    {CP_SHORTCUT, "Pan down", KB_PAN_DOWN, nullptr},
    {CP_GESTURE, "Pan in any direction", 0, "Right-click drag"},
    {CP_SHORTCUT, "Zoom in", KB_ZOOM_IN, nullptr},
    {CP_SHORTCUT, "Zoom out", KB_ZOOM_OUT, nullptr},
    {CP_GESTURE, "Zoom in or out", 0, "Mouse wheel"},
    {CP_SECTION, "Pick cells", 0, nullptr},
    {CP_GESTURE, "Open a cell", 0, "Left-click"},
    {CP_GESTURE, "Same state selection", 0, "Shift + Double-left-click"},
    {CP_GESTURE, "Rectangle selection", 0, "Shift + Left-click drag"},
    {CP_SECTION, "Cellframes  (free layout only)", 0, nullptr},
    {CP_GESTURE, "Paint a new cellframe", 0, "Ctrl + Left-click drag"},
    {CP_SECTION, "Notes", 0, nullptr},
    {CP_SHORTCUT, "Create a new note", KB_NEW_NOTE, nullptr},
    {CP_SECTION, "Text fields", 0, nullptr},
    {CP_SHORTCUT, "Copy", KB_COPY, nullptr},
    {CP_SHORTCUT, "Paste", KB_PASTE, nullptr},
    {CP_SHORTCUT, "Cut", KB_CUT, nullptr},
    {CP_SECTION, "Everywhere", 0, nullptr},
    {CP_SHORTCUT, "Save the current map", KB_SAVE_MAP, nullptr},
    {CP_SHORTCUT, "Toggle fullscreen", KB_FULLSCREEN, nullptr},
    {CP_SHORTCUT, "Open controls panel", KB_OPEN_CONTROLS, nullptr},
};

static const uint32_t CP_MESSAGE_COLOR = 0xFF5050DCu;  // #DC5050FF, red in the lowest byte

static struct {
    UiContext* ctx;
    UiPanel* panel;
    int capture;  // CP_NO_CAPTURE when none
    char message[CP_MESSAGE_CAP];
    double message_time;  // backend seconds; 0 when none
    bool status_shown;
    float body_min_h, content_h;
    float scroll_y;
    // Just shown: centred again in this window once its height follows its content (step 8),
    // unless it was placed elsewhere meanwhile (it then still stands at center_pos).
    bool center_pending;
    UiRect center_in;
    UiVec2 center_pos;
} s_cp = {nullptr, nullptr, CP_NO_CAPTURE, "", 0.0, false, 0.0f, 0.0f, 0.0f, false, {}, {}};

static double cp__now(void)
{
    UiContext* ctx = s_cp.ctx;
    return ctx && ctx->backend.now_seconds ? ctx->backend.now_seconds(ctx->backend.user) : 0.0;
}

static void cp__stop(void)
{
    s_cp.capture = CP_NO_CAPTURE;
    s_cp.message[0] = 0;
    s_cp.message_time = 0.0;
}

static bool cp__message_on_display(void)
{
    return s_cp.message[0] && cp__now() - s_cp.message_time < CP_MESSAGE_SECONDS;
}

// ---- Frame -----------------------------------------------------------------------------------

// The key box of a shortcut row; returns true when an assignable box took a left press.
static bool cp__key_box(UiContext* ctx, UiPanel* p, UiRect box, int action)
{
    const UiTheme* t = ui_theme(ctx);
    bool assignable = !keybind_is_read_only(action);
    bool captured = s_cp.capture == action;
    const UiInput* in = ui_input(ctx);
    bool inside = in->mouse_x >= box.x && in->mouse_x < box.x + box.w && in->mouse_y >= box.y &&
                  in->mouse_y < box.y + box.h;
    bool hovered = inside && ui_panel_owns_hover(ctx, p) && assignable;
    uint32_t fill = hovered ? t->button_hover_bg : t->field_bg;
    uint32_t border = (captured || hovered) ? t->button_hover_border : t->field_border;
    ui_draw_rect_rounded_bordered(ctx, box, t->radius, fill, border);
    char text[CP_KEY_TEXT_CAP];
    if (captured) {
        snprintf(text, sizeof text, "Press any key\xE2\x80\xA6");
    } else {
        KeyBinding b = keybind_current(action);
        keybind_format(keybind_pack(b.keycode, b.mods), text, sizeof text);
    }
    ui__push_text_cmd(ctx, text, (uint32_t)strlen(text), UiVec2{box.x + box.w * 0.5f, box.y + box.h * 0.5f}, t->font_md_px,
                      UI_ALIGN_CENTER | UI_ALIGN_MIDDLE, t->text_normal, 0, 0.0f, 0);
    return hovered && ui_panel_owns_click(ctx, p, 0);
}

// The height step 8 gives the panel without a status line, as far as it is known before a
// frame: the header band with its rule and spacing, the hint, the list minimum, the insets.
static float cp__expected_min_height(const UiContext* ctx)
{
    const UiTheme* t = ui_theme(ctx);
    float pitch = 2.0f * t->pad + t->icon_px + t->gap;
    float inset = t->pad + t->border;
    return ui_kit_header_height(ctx) + 3.0f * t->gap + t->border + (t->font_sm_px + t->gap) + (8.0f * pitch - t->gap) +
           2.0f * inset;
}

static void cp_frame(UiContext* ctx, UiPanel* p, void*)
{
    const UiTheme* t = ui_theme(ctx);
    // 1. Row pitch and the list's heights.
    float pitch = 2.0f * t->pad + t->icon_px + t->gap;
    s_cp.body_min_h = 8.0f * pitch - t->gap;
    s_cp.content_h = (float)CP_ROW_COUNT * pitch - t->gap + t->border;
    // 2.
    s_cp.status_shown = s_cp.capture != CP_NO_CAPTURE || cp__message_on_display();
    // 3. Header.
    UiRect r = ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Controls", 0.0f, &closed);
    if (closed) {
        cp__stop();
        ui_panel_hide(p);
        return;
    }
    // 4. Hint.
    float line_h = t->font_sm_px + t->gap;
    ui_kit_hint(ctx, UiRect{body.x, body.y, body.w, t->font_sm_px}, "Every keyboard shortcut and mouse gesture.");
    float list_y = body.y + line_h;
    // 5. Rows, in a scrolled area that leaves room for the status line.
    float status_h = s_cp.status_shown ? line_h : 0.0f;
    float list_h = body.y + body.h - list_y - status_h;
    if (list_h < s_cp.body_min_h) list_h = s_cp.body_min_h;
    UiScrollArea area = ui_scroll_begin(ctx, "controls_body", UiRect{body.x, list_y, body.w, list_h}, s_cp.content_h,
                                        pitch, &s_cp.scroll_y);
    float row_h = pitch - t->gap;
    float label_w = area.content_w * 0.5f;
    if (label_w > 12.0f * t->font_md_px) label_w = 12.0f * t->font_md_px;
    int clicked = CP_NO_CAPTURE;
    for (int i = 0; i < CP_ROW_COUNT; i++) {
        float y = area.y - area.scroll_y + (float)i * pitch;
        if (y + row_h < area.y || y > area.y + area.h) continue;  // outside the visible part
        const CpRow* row = &CP_ROWS[i];
        UiRect left = {area.x, y, label_w, row_h};
        UiRect right = {area.x + label_w, y, area.content_w - label_w, row_h};
        switch (row->kind) {
        case CP_SECTION: ui_kit_section(ctx, UiVec2{area.x, y}, area.content_w, row->label, nullptr); break;
        case CP_GESTURE:
            ui_kit_body(ctx, left, row->label, t->text_normal);
            ui_kit_body(ctx, right, row->gesture, t->text_muted);
            break;
        case CP_SHORTCUT: {
            ui_push_id(ctx, "kb");
            ui_push_id_int(ctx, (uint32_t)i);
            bool read_only = keybind_is_read_only(row->action);
            ui_kit_body(ctx, left, row->label, read_only ? t->text_muted : t->text_normal);
            if (cp__key_box(ctx, p, right, row->action)) clicked = row->action;
            ui_pop_id(ctx);
            ui_pop_id(ctx);
            break;
        }
        }
    }
    ui_draw_scissor_pop(ctx);
    // 6. A click on the captured box stops; on another box starts capturing that one.
    if (clicked != CP_NO_CAPTURE) {
        if (clicked == s_cp.capture) {
            s_cp.capture = CP_NO_CAPTURE;
        } else {
            s_cp.capture = clicked;
            s_cp.message[0] = 0;
            s_cp.message_time = 0.0;
        }
    }
    // 7. Status line.
    if (s_cp.status_shown) {
        UiRect status = {body.x, list_y + list_h + t->gap * 0.5f, body.w, t->font_sm_px};
        if (cp__message_on_display()) {
            ui__push_text_cmd(ctx, s_cp.message, (uint32_t)strlen(s_cp.message),
                              UiVec2{status.x, status.y + status.h * 0.5f}, t->font_sm_px,
                              UI_ALIGN_LEFT | UI_ALIGN_MIDDLE, CP_MESSAGE_COLOR, 0, 0.0f, 0);
        } else {
            ui_kit_hint(ctx, status, "Press a key to assign \xE2\x80\x94 Escape to cancel.");
        }
    }
    // 8. The panel never gets lower than its header, hint, list minimum and status line.
    float inset = r.y - p->y;
    ui_panel_set_min_height(p, (body.y - r.y) + line_h + s_cp.body_min_h + status_h + 2.0f * inset);
    // Nor narrower than its minimum width, whatever size was stored or dragged: a sliver would
    // hide its close box.
    float min_w = 30.0f * t->font_md_px;
    if (p->w < min_w) {
        p->w = min_w;
        if (p->preferred_size.x > 0.0f && p->preferred_size.x < min_w) {
            p->preferred_size.x = min_w;
            p->size_dirty = 1;
        }
    }
    // Centred again should the height it really has differ from the one expected.
    if (s_cp.center_pending) {
        s_cp.center_pending = false;
        if (p->x == s_cp.center_pos.x && p->y == s_cp.center_pos.y) ui_panel_center_in(p, s_cp.center_in);
    }
}

// ---- Interface -------------------------------------------------------------------------------

void ui_controls_panel_init(UiContext* ctx)
{
    OS_CHECK(ui_controls_panel_fatal, ctx, "ui_controls_panel_init: ui_lib runtime not initialised");
    s_cp.ctx = ctx;
    cp__stop();
    s_cp.scroll_y = 0.0f;
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "controls";
    d.flags = UI_PF_RESIZABLE;
    d.frame = cp_frame;
    const UiTheme* t = ui_theme(ctx);
    d.size = UiVec2{30.0f * t->font_md_px, 20.0f * (2.0f * t->pad + t->icon_px + t->gap)};
    s_cp.panel = ui_panel_create(ctx, &d);
    OS_CHECK(ui_controls_panel_fatal, s_cp.panel, "controls_panel: panel create failed");
    ui_panel_hide(s_cp.panel);
}

UiPanel* ui_controls_panel(void) { return s_cp.panel; }

void ui_controls_panel_toggle(UiRect window)
{
    if (!s_cp.panel) return;
    cp__stop();
    if (ui_panel_is_visible(s_cp.panel)) {
        ui_panel_hide(s_cp.panel);
    } else {
        // Centred at the height its content will give it, so that it opens where it stays.
        if (s_cp.panel->preferred_size.y <= 0.0f) ui_panel_set_min_height(s_cp.panel, cp__expected_min_height(s_cp.ctx));
        ui_panel_center_in(s_cp.panel, window);
        ui_panel_show(s_cp.panel);
        s_cp.center_pending = true;
        s_cp.center_in = window;
        s_cp.center_pos = UiVec2{s_cp.panel->x, s_cp.panel->y};
    }
}

bool ui_controls_panel_waiting_for_key(void)
{
    return s_cp.panel && s_cp.panel->alive && ui_panel_is_visible(s_cp.panel) && s_cp.capture != CP_NO_CAPTURE;
}

void ui_controls_panel_handle_capture_key(const SappEvent* ev)
{
    OS_CHECK(ui_controls_panel_fatal, ev, "ui_controls_panel_handle_capture_key: ev NULL");
    // 1-2.
    if (s_cp.capture == CP_NO_CAPTURE) return;
    if (ev->key_code == SAPP_KEYCODE_ESCAPE) {
        cp__stop();
        return;
    }
    // 3. The key as the window layer delivers it, with the binding's modifier bits. A code
    // that cannot be stored (none, or wider than 16 bits) is no key: keep waiting.
    if (ev->key_code <= 0 || ev->key_code > 0xFFFF) return;
    uint32_t binding = keybind_pack((uint16_t)ev->key_code, keybind_mods_from_event(ev->modifiers));
    int action = s_cp.capture;
    int holder = -1;
    if (keybind_assign(action, binding, &holder)) {
        cp__stop();
        return;
    }
    char key[CP_KEY_TEXT_CAP];
    keybind_format(binding, key, sizeof key);
    snprintf(s_cp.message, sizeof s_cp.message, "%s is already bound to: %s", key,
             holder >= 0 && holder < KB_ACTION_COUNT ? keybind_describe(holder) : "another action");
    s_cp.message_time = cp__now();
    s_cp.capture = CP_NO_CAPTURE;
}

int ui_controls_panel_capture(void) { return s_cp.capture; }

const char* ui_controls_panel_message(void) { return s_cp.message; }
