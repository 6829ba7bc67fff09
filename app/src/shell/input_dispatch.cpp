#include "shell/input_dispatch.h"

#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "shell/keybind.h"
#include "shell/ui_controls_panel.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib.h"

OS_FATAL_MODULE(input_dispatch, "app/src/shell/input_dispatch.cpp")

static struct {
    InputDispatchHooks hooks;
    UiContext* ui;
} s_input_dispatch;

void input_dispatch_set_hooks(const InputDispatchHooks* hooks)
{
    OS_CHECK(input_dispatch_fatal, hooks, "input_dispatch_set_hooks: hooks NULL");
    s_input_dispatch.hooks = *hooks;
}

InputDispatchHooks input_dispatch_hooks(void) { return s_input_dispatch.hooks; }

void input_dispatch_set_ui(UiContext* ctx) { s_input_dispatch.ui = ctx; }

static bool input_dispatch__is_modifier_key(int code)
{
    return code >= SAPP_KEYCODE_LEFT_SHIFT && code <= SAPP_KEYCODE_RIGHT_SUPER;
}

static bool input_dispatch__is_shift(int code)
{
    return code == SAPP_KEYCODE_LEFT_SHIFT || code == SAPP_KEYCODE_RIGHT_SHIFT;
}

static bool input_dispatch__text_focused(void)
{
    return s_input_dispatch.ui && s_input_dispatch.ui->focus_id != UI_ID_NONE;
}

static bool input_dispatch__workspace_current(void) { return !uuid_is_none(g3_context()->current_workspace_id); }

bool input_dispatch_pointer_over_ui(float x, float y)
{
    const InputDispatchHooks* h = &s_input_dispatch.hooks;
    if (h->overlay_contains && h->overlay_contains(x, y)) return true;
    if (!s_input_dispatch.ui) return false;
    UiPanel* p = ui_topmost_panel_at(s_input_dispatch.ui, UiVec2{x, y});
    return p && !(p->flags & UI_PF_UNDERLAY);
}

// Bindings 0 to 5 hold the navigation keys; binding 6 asks for a new note.
static void input_dispatch__nav_keys_down(const SappEvent* ev)
{
    if (!input_dispatch__workspace_current()) return;
    InputState* in = input_state();
    for (int id = KB_PAN_LEFT; id <= KB_ZOOM_OUT; id++) {
        if (!keybind_matches(id, ev)) continue;
        if (!in->nav_held[id]) in->nav_just_pressed |= (uint8_t)(1u << id);
        in->nav_held[id] = 1;
    }
    if (keybind_matches(KB_NEW_NOTE, ev)) in->new_note_pressed = 1;
}

static void input_dispatch__key_down(const SappEvent* ev, bool over_ui)
{
    const InputDispatchHooks* h = &s_input_dispatch.hooks;
    InputState* in = input_state();
    // 1. Confirm and Escape are noted for every key that gets this far.
    bool confirm = keybind_matches(KB_CONFIRM, ev);
    bool escape = keybind_matches(KB_CLOSE_PANEL, ev);
    if (confirm) in->confirm_pressed = 1;
    if (escape) in->escape_pressed = 1;
    // 2. Shortcuts that work everywhere, with a workspace open.
    if (input_dispatch__workspace_current()) {
        if (keybind_matches(KB_OPEN_CONTROLS, ev)) {
            if (s_input_dispatch.ui) ui_controls_panel_toggle(ui_kit_window_rect());
            return;
        }
        if (keybind_matches(KB_SAVE_MAP, ev)) {
            bool unsaved = h->canvas_unsaved && h->canvas_unsaved();
            if (unsaved && !g3_client_save_batch()->in_flight && h->save_map) h->save_map();
            return;
        }
        if (keybind_matches(KB_FULLSCREEN, ev)) {
            sapp_toggle_fullscreen();
            return;
        }
    }
    // 3. A focused text field keeps its keys; the panel it belongs to may take some first.
    bool focused = input_dispatch__text_focused();
    if (focused) {
        if (h->focused_panel_key && h->focused_panel_key(ev)) {
            if (escape) in->escape_pressed = 0;
            return;
        }
        if (escape || confirm) return;
    }
    // 4. Shift starts a multi-label selection.
    if (input_dispatch__is_shift(ev->key_code)) {
        if (!focused && !input_shift_held() && h->multi_select_begin) h->multi_select_begin();
        return;
    }
    // 5. Navigation and notes belong to the map under the pointer.
    if (!over_ui && !focused) input_dispatch__nav_keys_down(ev);
}

static void input_dispatch__key_up(const SappEvent* ev)
{
    InputState* in = input_state();
    if (!input_dispatch__is_shift(ev->key_code)) {
        // Releasing a key ends its navigation whatever the modifiers are by now.
        for (int id = KB_PAN_LEFT; id <= KB_ZOOM_OUT; id++) {
            KeyBinding b = keybind_current(id);
            if (b.keycode != 0 && (int)b.keycode == ev->key_code) in->nav_held[id] = 0;
        }
        return;
    }
    bool other_held = ev->key_code == SAPP_KEYCODE_LEFT_SHIFT ? in->shift_right : in->shift_left;
    const InputDispatchHooks* h = &s_input_dispatch.hooks;
    if (!input_dispatch__text_focused() && !other_held && h->multi_select_end) h->multi_select_end();
}

void input_dispatch_event(const SappEvent* ev)
{
    OS_CHECK(input_dispatch_fatal, ev, "input_dispatch_event: ev NULL");
    const InputDispatchHooks* h = &s_input_dispatch.hooks;
    InputState* in = input_state();
    // 1. Nothing before input exists, nor while an opened map is still loading.
    if (!in->initialised) return;
    if (h->map_mode && h->map_mode() && !(h->map_view_ready && h->map_view_ready())) return;
    // 2. A key press while the controls panel waits for a key is that key, and nothing else.
    if (ev->type == SAPP_EVENTTYPE_KEY_DOWN && ui_controls_panel_waiting_for_key() &&
        !input_dispatch__is_modifier_key(ev->key_code)) {
        ui_controls_panel_handle_capture_key(ev);
        return;
    }
    // 3. Over the interface or over the map.
    bool over_ui = input_dispatch_pointer_over_ui(ev->mouse_x, ev->mouse_y);
    // 4. By event type.
    switch (ev->type) {
    case SAPP_EVENTTYPE_KEY_DOWN: input_dispatch__key_down(ev, over_ui); break;
    case SAPP_EVENTTYPE_KEY_UP: input_dispatch__key_up(ev); break;
    case SAPP_EVENTTYPE_MOUSE_SCROLL:
        if (h->map_mode && h->map_mode()) {
            if (h->data_panel_scroll) h->data_panel_scroll(ev->mouse_x, ev->mouse_y, ev->scroll_y);
        } else if (!over_ui && h->node_graph_scroll) {
            h->node_graph_scroll(ev->mouse_x, ev->mouse_y, ev->scroll_y);
        }
        break;
    case SAPP_EVENTTYPE_MOUSE_LEAVE:
        in->map_hover_a = 0;
        in->map_hover_b = 0;
        break;
    default: break;
    }
}
