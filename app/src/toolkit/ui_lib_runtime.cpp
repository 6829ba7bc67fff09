/*
 * Owns the application's one UiContext, the static storage behind it and the path from window
 * events to a frame's input. Keys and typed text are queued by the event handler and handed over
 * by the next begin_frame, which empties the queues; mouse events go to the panels at once and are
 * also tallied for frames without an input hook. Init needs g_ui.font_md to be set and may run
 * again only after a shutdown. Outside that span events and frame calls do nothing, the context is
 * NULL and reading the clock is fatal.
 */
#include "toolkit/ui_lib_runtime.h"

#include "platform/os/os_crash.h"
#include "toolkit/gfx.h"
#include "toolkit/ui_lib_sokol.h"
#include "toolkit/ui_scale.h"
#include "toolkit/utf8_decode.h"

#include <string.h>

OS_FATAL_MODULE(ui_lib_runtime, "app/src/toolkit/ui_lib_runtime.cpp")

// ---- State --------------------------------------------------------------------------------

// Pointer and modifier state seen in the window events, for frames without an input hook.
struct UiRuntimeOwnInput {
    // Position, down, ctrl and shift hold the last known state; pressed, released, wheel and
    // escape collect what happened since the last frame and are cleared once read.
    float mouse_x, mouse_y;
    uint8_t down[2], pressed[2], released[2];
    float wheel;
    uint8_t escape;
    uint8_t ctrl, shift;
};

static struct {
    UiContext ctx;
    bool initialised;
    UiPanel panels[UI_RUNTIME_PANELS];
    UiCmd cmds[UI_RUNTIME_COMMANDS];
    uint8_t arena[UI_RUNTIME_ARENA_BYTES];
    // The three key arrays run in parallel: entry i of each belongs to the same key press.
    uint8_t keys[UI_KEYS_PRESSED_MAX];
    uint8_t key_mods[UI_KEYS_PRESSED_MAX];
    uint8_t key_text_at[UI_KEYS_PRESSED_MAX];
    uint32_t key_count;
    // Not NUL-terminated; text_len counts bytes, not characters.
    char text[UI_TEXT_INPUT_MAX];
    uint32_t text_len;
    uint8_t shift_prev;
    uint64_t header_icon;
    // Init leaves the hooks as they are, so they can be set before it and last through a shutdown.
    UiRuntimeInputHooks hooks;
    UiRuntimeOwnInput own;
} s_ui_lib_runtime;

// ---- Helpers ------------------------------------------------------------------------------

static uint8_t ui__rt_key(int key_code)
{
    // 0 stands for a key the UI does not take, and the caller drops it. Letter keys carry their
    // upper-case ASCII value, with or without Shift.
    switch (key_code) {
    case SAPP_KEYCODE_BACKSPACE: return UI_KEY_BACKSPACE;
    case SAPP_KEYCODE_DELETE: return UI_KEY_DELETE;
    case SAPP_KEYCODE_HOME: return UI_KEY_HOME;
    case SAPP_KEYCODE_END: return UI_KEY_END;
    case SAPP_KEYCODE_LEFT: return UI_KEY_LEFT;
    case SAPP_KEYCODE_RIGHT: return UI_KEY_RIGHT;
    case SAPP_KEYCODE_UP: return UI_KEY_UP;
    case SAPP_KEYCODE_DOWN: return UI_KEY_DOWN;
    case SAPP_KEYCODE_ENTER: return UI_KEY_ENTER;
    case SAPP_KEYCODE_TAB: return UI_KEY_TAB;
    case SAPP_KEYCODE_ESCAPE: return UI_KEY_ESCAPE;
    case 'A': return UI_KEY_A;
    case 'C': return UI_KEY_C;
    case 'V': return UI_KEY_V;
    case 'X': return UI_KEY_X;
    default: return 0;
    }
}

// Writes 1 to 4 bytes without a terminator and returns how many. It does not check cp, so the
// caller deals with surrogates and values past 0x10FFFF first. U+20AC takes three bytes: 0xE2,
// 0x82, 0xAC.
static uint32_t ui__rt_utf8_encode(uint32_t cp, char out[4])
{
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp <= 0xFFFF) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

static uint8_t ui__rt_modifiers(uint32_t m)
{
    uint8_t out = 0;
    if (m & SAPP_MODIFIER_SHIFT) out |= UI_MOD_SHIFT;
    if (m & SAPP_MODIFIER_CTRL) out |= UI_MOD_CTRL;
    if (m & SAPP_MODIFIER_ALT) out |= UI_MOD_ALT;
    return out;
}

static void ui__rt_track(const SappEvent* ev)
{
    UiRuntimeOwnInput* o = &s_ui_lib_runtime.own;
    if (ev->type == SAPP_EVENTTYPE_KEY_DOWN || ev->type == SAPP_EVENTTYPE_KEY_UP ||
        ev->type == SAPP_EVENTTYPE_MOUSE_DOWN || ev->type == SAPP_EVENTTYPE_MOUSE_UP) {
        o->ctrl = (ev->modifiers & SAPP_MODIFIER_CTRL) ? 1 : 0;
        o->shift = (ev->modifiers & SAPP_MODIFIER_SHIFT) ? 1 : 0;
    }
    switch (ev->type) {
    case SAPP_EVENTTYPE_KEY_DOWN:
        if (ev->key_code == SAPP_KEYCODE_ESCAPE) o->escape = 1;
        // The event's modifiers are those held before this key went down.
        if (ev->key_code == SAPP_KEYCODE_LEFT_CONTROL || ev->key_code == SAPP_KEYCODE_RIGHT_CONTROL) o->ctrl = 1;
        if (ev->key_code == SAPP_KEYCODE_LEFT_SHIFT || ev->key_code == SAPP_KEYCODE_RIGHT_SHIFT) o->shift = 1;
        break;
    case SAPP_EVENTTYPE_KEY_UP:
        // Cleared explicitly, so the result does not depend on whether the event still lists the
        // released key among its modifiers.
        if (ev->key_code == SAPP_KEYCODE_LEFT_CONTROL || ev->key_code == SAPP_KEYCODE_RIGHT_CONTROL) o->ctrl = 0;
        if (ev->key_code == SAPP_KEYCODE_LEFT_SHIFT || ev->key_code == SAPP_KEYCODE_RIGHT_SHIFT) o->shift = 0;
        break;
    case SAPP_EVENTTYPE_MOUSE_DOWN:
    case SAPP_EVENTTYPE_MOUSE_UP:
        o->mouse_x = ev->mouse_x;
        o->mouse_y = ev->mouse_y;
        // The button number indexes the two-element arrays, so only left (0) and right (1) get in;
        // other buttons update just the position.
        if (ev->mouse_button == SAPP_MOUSEBUTTON_LEFT || ev->mouse_button == SAPP_MOUSEBUTTON_RIGHT) {
            int b = ev->mouse_button;
            bool down = ev->type == SAPP_EVENTTYPE_MOUSE_DOWN;
            o->down[b] = down ? 1 : 0;
            // Kept apart from down: a click that begins and ends between two frames leaves down at
            // 0, yet gives the next frame both pressed and released.
            if (down) o->pressed[b] = 1;
            else o->released[b] = 1;
        }
        break;
    case SAPP_EVENTTYPE_MOUSE_MOVE:
        o->mouse_x = ev->mouse_x;
        o->mouse_y = ev->mouse_y;
        break;
    case SAPP_EVENTTYPE_MOUSE_SCROLL: o->wheel += ev->scroll_y; break;
    default: break;
    }
}

static void ui__rt_fill_own(UiInput* in)
{
    UiRuntimeOwnInput* o = &s_ui_lib_runtime.own;
    in->mouse_x = o->mouse_x;
    in->mouse_y = o->mouse_y;
    for (int b = 0; b < 2; b++) {
        in->down[b] = o->down[b];
        in->pressed[b] = o->pressed[b];
        in->released[b] = o->released[b];
        // One-shot flags end here, so a press or release shows in one frame only; down stays set
        // until the button comes up.
        o->pressed[b] = o->released[b] = 0;
    }
    in->wheel = o->wheel;
    in->escape = o->escape;
    in->ctrl = o->ctrl;
    in->shift = o->shift;
    o->wheel = 0.0f;
    o->escape = 0;
}

// ---- Life ---------------------------------------------------------------------------------

void ui_lib_runtime_set_input_hooks(const UiRuntimeInputHooks* hooks)
{
    // The struct is copied, so the caller's own may go away; NULL brings back the input tracked
    // here.
    if (hooks) s_ui_lib_runtime.hooks = *hooks;
    else memset(&s_ui_lib_runtime.hooks, 0, sizeof s_ui_lib_runtime.hooks);
}

void ui_lib_runtime_init(void)
{
    // 1.
    OS_CHECK(ui_lib_runtime_fatal, !s_ui_lib_runtime.initialised, "ui_lib_runtime_init: double init");
    // 2.
    float scale = ui_scale_get();
    OS_CHECK(ui_lib_runtime_fatal, g_ui.font_md > 0.0f,
             "ui_lib_runtime_init: g_ui.font_md unset \xE2\x80\x94 call ui_layout_init first");
    UiContextDesc d;
    memset(&d, 0, sizeof d);
    d.backend = ui_lib_sokol_backend();
    d.panel_storage = s_ui_lib_runtime.panels;
    d.panel_capacity = UI_RUNTIME_PANELS;
    d.cmd_storage = s_ui_lib_runtime.cmds;
    d.cmd_capacity = UI_RUNTIME_COMMANDS;
    d.arena_memory = s_ui_lib_runtime.arena;
    d.arena_size = UI_RUNTIME_ARENA_BYTES;
    d.dpi_scale = scale;
    d.base_font_px = g_ui.font_md;
    d.theme = ui_theme_default_light(scale, g_ui.font_md);
    // 3.
    ui_context_init(&s_ui_lib_runtime.ctx, &d);
    gfx_set_ui_device_hooks(ui_lib_sokol_device_hooks());
    // Drops what an earlier run may have left queued; events that arrive before init are ignored
    // anyway.
    s_ui_lib_runtime.key_count = 0;
    s_ui_lib_runtime.text_len = 0;
    s_ui_lib_runtime.shift_prev = 0;
    memset(&s_ui_lib_runtime.own, 0, sizeof s_ui_lib_runtime.own);
    s_ui_lib_runtime.initialised = true;
}

void ui_lib_runtime_shutdown(void)
{
    if (!s_ui_lib_runtime.initialised) return;
    UiContext* ctx = &s_ui_lib_runtime.ctx;
    // 1.
    if (s_ui_lib_runtime.header_icon) {
        // The icon goes first because destroying it needs the backend held in the context, which
        // is shut down next. The handle is zeroed so that a later init does not start with a
        // destroyed icon.
        UI_ASSERT(ctx->backend.icon_destroy != NULL);
        ctx->backend.icon_destroy(ctx->backend.user, s_ui_lib_runtime.header_icon);
        s_ui_lib_runtime.header_icon = 0;
    }
    // 2-3.
    ui_context_shutdown(ctx);
    ui_lib_sokol_release_all();
    // 4.
    s_ui_lib_runtime.initialised = false;
}

UiContext* ui_lib_runtime_context(void) { return s_ui_lib_runtime.initialised ? &s_ui_lib_runtime.ctx : NULL; }

// ---- Per frame ----------------------------------------------------------------------------

void ui_lib_runtime_handle_event(const SappEvent* ev)
{
    if (!s_ui_lib_runtime.initialised || !ev) return;
    // Runs for every event, ahead of the returns below and with or without a fill hook, so the
    // tracked state is current if the hook is taken away.
    ui__rt_track(ev);
    switch (ev->type) {
    case SAPP_EVENTTYPE_KEY_DOWN: {
        uint8_t k = ui__rt_key(ev->key_code);
        // Past 16 keys between two frames the excess of that frame is dropped. Each key keeps
        // the modifiers of its own event and its place in the typed text.
        uint32_t n = s_ui_lib_runtime.key_count;
        if (k && n < UI_KEYS_PRESSED_MAX) {
            s_ui_lib_runtime.keys[n] = k;
            s_ui_lib_runtime.key_mods[n] = ui__rt_modifiers(ev->modifiers);
            // Typing a, b, Left, c within one frame gives the text abc and the offset 2 for Left,
            // so the key can be placed between b and c.
            s_ui_lib_runtime.key_text_at[n] = (uint8_t)s_ui_lib_runtime.text_len;
            s_ui_lib_runtime.key_count = n + 1;
        }
        return;
    }
    case SAPP_EVENTTYPE_CHAR: {
        uint32_t cp = ev->char_code;
        // Control characters such as Tab (9) and Enter (13) are not text; those keys are queued by
        // the KEY_DOWN case.
        if (cp < 32 || cp > 0x10FFFF) return;
        // A character typed with Ctrl held is a shortcut, not text (AltGr may report Ctrl+Alt).
        if ((ev->modifiers & SAPP_MODIFIER_CTRL) && !(ev->modifiers & SAPP_MODIFIER_ALT)) return;
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = UTF8_REPLACEMENT;  // a surrogate has no UTF-8 form
        char bytes[4];
        uint32_t n = ui__rt_utf8_encode(cp, bytes);
        // Whole code points only: text past the 64 bytes of a frame is dropped.
        if (s_ui_lib_runtime.text_len + n > UI_TEXT_INPUT_MAX) return;
        // With 62 of the 64 bytes used, a three-byte character is dropped whole, while a one-byte
        // character after it still fits. The limit also keeps the copy in begin_frame within
        // bounds.
        memcpy(s_ui_lib_runtime.text + s_ui_lib_runtime.text_len, bytes, n);
        s_ui_lib_runtime.text_len += n;
        return;
    }
    case SAPP_EVENTTYPE_MOUSE_DOWN:
    case SAPP_EVENTTYPE_MOUSE_UP:
    case SAPP_EVENTTYPE_MOUSE_MOVE:
    case SAPP_EVENTTYPE_MOUSE_SCROLL: {
        UiEvent e;
        memset(&e, 0, sizeof e);
        e.kind = ev->type == SAPP_EVENTTYPE_MOUSE_DOWN ? UI_EV_PRESS
                 : ev->type == SAPP_EVENTTYPE_MOUSE_UP ? UI_EV_RELEASE
                 : ev->type == SAPP_EVENTTYPE_MOUSE_MOVE ? UI_EV_MOVE
                                                         : UI_EV_SCROLL;
        // Buttons outside 0 to 2 all become 3. The cast alone would not do: 256 cut to a byte is
        // 0, the left button.
        if (e.kind == UI_EV_PRESS || e.kind == UI_EV_RELEASE)
            e.button = (ev->mouse_button >= 0 && ev->mouse_button <= 2) ? (uint8_t)ev->mouse_button : 3;
        e.modifiers = ui__rt_modifiers(ev->modifiers);
        e.x = ev->mouse_x;
        e.y = ev->mouse_y;
        e.dx = ev->mouse_dx;
        e.dy = ev->mouse_dy;
        if (e.kind == UI_EV_SCROLL) e.scroll = ev->scroll_y;
        ui_panel_dispatch_event(&s_ui_lib_runtime.ctx, &e);
        return;
    }
    default: return;
    }
}

void ui_lib_runtime_begin_frame(void)
{
    if (!s_ui_lib_runtime.initialised) return;
    UiInput in;
    memset(&in, 0, sizeof in);
    // 1-3, 5. From the input snapshot when it is up, else from the events seen here.
    ui__rt_fill_own(&in);  // always: it also clears the per-frame parts of what was seen
    // The hook's input replaces the tracked input entirely, with nothing mixed in. Text and keys
    // come from the queues below in either case.
    if (s_ui_lib_runtime.hooks.fill) {
        memset(&in, 0, sizeof in);
        s_ui_lib_runtime.hooks.fill(&in);
    }
    // Forced to 0 after the hook has run, so whatever it wrote for button 2 and alt does not
    // count.
    in.down[2] = in.pressed[2] = in.released[2] = 0;
    in.alt = 0;
    // 4.
    memcpy(in.text, s_ui_lib_runtime.text, s_ui_lib_runtime.text_len);
    in.text_len = s_ui_lib_runtime.text_len;
    memcpy(in.keys, s_ui_lib_runtime.keys, s_ui_lib_runtime.key_count);
    memcpy(in.key_mods, s_ui_lib_runtime.key_mods, s_ui_lib_runtime.key_count);
    memcpy(in.key_text_at, s_ui_lib_runtime.key_text_at, s_ui_lib_runtime.key_count);
    in.key_count = s_ui_lib_runtime.key_count;
    in.key_events = 1;
    // Emptied only after the copies above, so a key or character is handed to a single frame.
    s_ui_lib_runtime.text_len = 0;
    s_ui_lib_runtime.key_count = 0;
    // 6.
    in.shift_prev = (in.shift && s_ui_lib_runtime.shift_prev) ? 1 : 0;
    // Stored after its last use, for the next frame. Shift going 0, 1, 1, 0 over four frames gives
    // shift_prev 0, 0, 1, 0: it is 1 only when Shift is down now and was down in the frame before.
    s_ui_lib_runtime.shift_prev = in.shift;
    // 7.
    ui_begin_frame(&s_ui_lib_runtime.ctx, &in);
}

void ui_lib_runtime_end_frame(void)
{
    if (s_ui_lib_runtime.initialised) ui_end_frame(&s_ui_lib_runtime.ctx);
}

void ui_lib_runtime_render(void)
{
    if (s_ui_lib_runtime.initialised) ui_render(&s_ui_lib_runtime.ctx);
}

double ui_lib_now_seconds(void)
{
    // Unlike the frame calls, this one cannot pass quietly before init, because the time comes
    // from the context's backend.
    OS_CHECK(ui_lib_runtime_fatal, s_ui_lib_runtime.initialised, "ui_lib_now_seconds: called before ui_lib_runtime_init()");
    const UiBackend* b = &s_ui_lib_runtime.ctx.backend;
    OS_CHECK(ui_lib_runtime_fatal, b->now_seconds, "ui_lib_now_seconds: backend missing now_seconds");
    return b->now_seconds(b->user);
}

// ---- Header icon --------------------------------------------------------------------------

uint64_t ui_lib_runtime_header_icon(void) { return s_ui_lib_runtime.header_icon; }
// Only stores the handle: one set earlier is not destroyed here. The handle held at shutdown is
// destroyed there, and 0 means no icon.
void ui_lib_runtime_set_header_icon(uint64_t handle) { s_ui_lib_runtime.header_icon = handle; }
