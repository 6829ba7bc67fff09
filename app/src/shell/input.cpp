/*
 * Holds the program's single input snapshot in one static struct and turns window events into
 * changes to it. input_handle_event records two sorts of state: levels such as held buttons,
 * modifiers and the pointer, which stay until another event changes them, and marks such as
 * presses and double clicks, which stay until input_clear. The confirm, Escape and new-note flags
 * are not set here; the dispatcher writes them through input_state. input_init must come first:
 * events before it are dropped, while most of the query functions stop the program.
 */
#include "shell/input.h"

#include "core/time_mono.h"
#include "platform/os/os_crash.h"
#include "shell/input_testing.h"

#include <string.h>

OS_FATAL_MODULE(input, "app/src/shell/input.cpp")

static struct {
    InputState state;
    MapInputState map;
    uint64_t clock_start_ms;
    uint64_t (*clock)(void);
} s_input;

InputState* input_state(void) { return &s_input.state; }
MapInputState* input_map_state(void) { return &s_input.map; }

static uint64_t input__clock(void) { return s_input.clock ? s_input.clock() : time_mono_now_ms(); }

// The added 1 keeps a press time from being 0, which the press fields use for "none". A clock at
// 5000 on init and 5200 now gives 201.
uint64_t input_now_ms(void) { return input__clock() - s_input.clock_start_ms + 1; }

// ---- Lifecycle -------------------------------------------------------------------------------

void input_init(void)
{
    OS_CHECK(input_fatal, !s_input.state.initialised, "input_init: already initialised");
    // The start is read from whichever clock is installed at this moment, so a test clock has to
    // be set before input_init; otherwise the subtraction in input_now_ms mixes two time bases.
    s_input.clock_start_ms = input__clock();
    s_input.state.initialised = 1;
}

void input_clear(void)
{
    // Held buttons, modifiers, the pointer and the last press times are left alone, because a hold
    // or a double click can span several frames.
    InputState* in = &s_input.state;
    OS_CHECK(input_fatal, in->initialised, "input_clear: input not initialised");
    memset(in->buttons_pressed, 0, sizeof in->buttons_pressed);
    memset(in->buttons_released, 0, sizeof in->buttons_released);
    in->double_click_left = in->double_click_right = 0;
    in->confirm_pressed = in->escape_pressed = in->new_note_pressed = 0;
    in->wheel = 0.0f;
}

void input_shutdown(void)
{
    OS_CHECK(input_fatal, s_input.state.initialised, "input_shutdown: input not initialised");
    s_input.state.initialised = 0;
}

static const InputState* input__valid(void)
{
    OS_CHECK(input_fatal, s_input.state.initialised, "Input is not valid. Call input_init() first.");
    return &s_input.state;
}

void input_get_mouse_pos(float* out_x, float* out_y)
{
    const InputState* in = input__valid();
    if (out_x) *out_x = in->pointer_x;
    if (out_y) *out_y = in->pointer_y;
}

bool input_is_left_mouse_pressed(void) { return input__valid()->buttons_pressed[0] != 0; }

bool input_is_escape_pressed(void) { return input__valid()->escape_pressed != 0; }

void input_consume_escape(void)
{
    input__valid();
    s_input.state.escape_pressed = 0;
}

// Unlike the queries above, the two modifier queries do not check for input_init; before it they
// read the zeroed state and answer false.
bool input_ctrl_held(void) { return s_input.state.ctrl_left || s_input.state.ctrl_right; }

bool input_shift_held(void) { return s_input.state.shift_left || s_input.state.shift_right; }
// input__valid never returns NULL, so it is called here for its check and marquee_active alone
// decides the answer.
bool input_is_cell_selecting(void) { return input__valid() && s_input.map.marquee_active != 0; }
bool input_is_right_mouse_double_clicked(void) { return input__valid()->double_click_right != 0; }

// ---- Events ----------------------------------------------------------------------------------

// A press completes a double click when the same button's previous press was less than
// 250 ms ago; the very first press has no previous one.
static bool input__lap_is_double(uint64_t* last_ms, uint64_t now)
{
    // A first press gives lap 0, which the lap > 0 test rejects. Presses at 1000 and 1200 give
    // 200, a double; 1000 and 1250 give 250, which is not. The time is stored either way, so a
    // quick third press counts as a double again.
    uint64_t lap = *last_ms ? now - *last_ms : 0;
    *last_ms = now;
    return lap > 0 && lap < INPUT_DOUBLE_CLICK_MS;
}

void input_handle_event(const SappEvent* ev)
{
    OS_CHECK(input_fatal, ev, "input_handle_event: ev NULL");
    InputState* in = &s_input.state;
    if (!in->initialised) return;
    int b = ev->mouse_button;
    // Guards the three-entry button arrays; a press of another button still moves the pointer.
    bool button_ok = b >= 0 && b < INPUT_BUTTONS;
    switch (ev->type) {
    case SAPP_EVENTTYPE_KEY_DOWN:
    case SAPP_EVENTTYPE_KEY_UP: {
        // The event's own modifiers are the truth: a release missed while another window had
        // the focus must not leave a key held.
        if (!(ev->modifiers & SAPP_MODIFIER_SHIFT)) in->shift_left = in->shift_right = 0;
        if (!(ev->modifiers & SAPP_MODIFIER_CTRL)) in->ctrl_left = in->ctrl_right = 0;
        uint8_t v = ev->type == SAPP_EVENTTYPE_KEY_DOWN ? 1 : 0;
        // Runs after the clearing above, so a modifier's own press ends as held even if the
        // event's modifiers do not include it yet.
        switch (ev->key_code) {
        case SAPP_KEYCODE_LEFT_SHIFT: in->shift_left = v; break;
        case SAPP_KEYCODE_RIGHT_SHIFT: in->shift_right = v; break;
        case SAPP_KEYCODE_LEFT_CONTROL: in->ctrl_left = v; break;
        case SAPP_KEYCODE_RIGHT_CONTROL: in->ctrl_right = v; break;
        default: break;
        }
        break;
    }
    case SAPP_EVENTTYPE_UNFOCUSED:
        in->ctrl_left = in->ctrl_right = in->shift_left = in->shift_right = 0;
        break;
    case SAPP_EVENTTYPE_MOUSE_DOWN:
        if (button_ok) {
            in->buttons_held[b] = 1;
            in->buttons_pressed[b] = 1;
            uint64_t now = input_now_ms();
            if (b == SAPP_MOUSEBUTTON_LEFT && input__lap_is_double(&in->last_left_press_ms, now)) in->double_click_left = 1;
            if (b == SAPP_MOUSEBUTTON_RIGHT) {
                if (input__lap_is_double(&in->last_right_press_ms, now)) in->double_click_right = 1;
                in->right_press_x = ev->mouse_x;
                in->right_press_y = ev->mouse_y;
            }
        }
        in->pointer_x = ev->mouse_x;
        in->pointer_y = ev->mouse_y;
        break;
    case SAPP_EVENTTYPE_MOUSE_UP:
        if (button_ok) {
            in->buttons_held[b] = 0;
            // A press and release within one frame leave held at 0 with both marks set, so the
            // click is still seen.
            in->buttons_released[b] = 1;
            if (b == SAPP_MOUSEBUTTON_RIGHT) {
                // A right drag (panning) is not the first half of a double click.
                float dx = ev->mouse_x - in->right_press_x, dy = ev->mouse_y - in->right_press_y;
                // Compares squared distances: a move of (4, 5) gives 41 and is a drag, (6, 0)
                // gives 36 and is not. Zeroing the time makes the next right press count as a
                // first one.
                if (dx * dx + dy * dy > (float)INPUT_RIGHT_DRAG_SQ_PX) in->last_right_press_ms = 0;
            }
        }
        break;
    case SAPP_EVENTTYPE_MOUSE_MOVE:
        in->pointer_x = ev->mouse_x;
        in->pointer_y = ev->mouse_y;
        break;
    case SAPP_EVENTTYPE_MOUSE_SCROLL:
        in->wheel = ev->scroll_y;
        in->pointer_x = ev->mouse_x;
        in->pointer_y = ev->mouse_y;
        break;
    default: break;
    }
}

// ---- Testing ---------------------------------------------------------------------------------

void input_testing_set_clock(uint64_t (*now_ms)(void)) { s_input.clock = now_ms; }

void input_testing_reset(void) { memset(&s_input, 0, sizeof s_input); }
