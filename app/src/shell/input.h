// input: the input snapshot: what is held and what happened this frame (buttons, modifiers,
// pointer, wheel, touches, double clicks, navigation keys and the per-frame shortcut flags).
// Window events update it between frames; the map view, the node graph, the panels and the UI
// runtime read it during the frame; input_clear empties its per-frame parts at the frame's end.
// Threads: UI thread only.
#pragma once
#include "platform/window/sapp.h"

#include <stdint.h>

enum {
    INPUT_BUTTONS = 3,          // left, right, middle
    INPUT_NAV_KEYS = 6,         // pan left, right, up, down, zoom in, zoom out
    INPUT_DOUBLE_CLICK_MS = 250,
    INPUT_RIGHT_DRAG_SQ_PX = 36,  // a right release farther than 6 px is a drag
};

struct InputState {
    uint8_t initialised;
    uint8_t buttons_held[INPUT_BUTTONS];
    uint8_t buttons_pressed[INPUT_BUTTONS];   // this frame
    uint8_t buttons_released[INPUT_BUTTONS];  // this frame
    uint8_t double_click_left, double_click_right;  // this frame
    uint8_t map_hover_a;                      // kept for the map view
    uint8_t ctrl_left, ctrl_right, shift_left, shift_right;
    uint8_t map_hover_b;                      // kept for the map view
    uint64_t map_pointer_values[2];           // kept for the map view
    float pointer_x, pointer_y;               // window pixels
    uint8_t nav_held[INPUT_NAV_KEYS];
    uint8_t nav_just_pressed;                 // bits 0-5; read and cleared by the map view
    uint8_t confirm_pressed, escape_pressed, new_note_pressed;  // this frame
    float wheel;                              // vertical scroll of this frame's last scroll event
    int32_t touch_count;
    uint8_t touch_pan_active, touch_pinch_active;
    float pan_start_touch_x, pan_start_touch_y;
    float pan_start_offset_x, pan_start_offset_y;
    float pinch_start_distance, pinch_start_scale;
    float touch_x[2], touch_y[2];
    uint64_t last_left_press_ms;   // 0 = none yet
    float right_press_x, right_press_y;
    uint64_t last_right_press_ms;  // 0 = none, or forgotten after a right drag
};

// The one snapshot; readers may also clear the bits they consume (nav_just_pressed).
InputState* input_state(void);

// The map view's pointer gestures: the right-button pan and the cell marquee (rows and columns
// are outline slots). The map input handler writes them; the drawing and hover marks read them.
struct MapInputState {
    uint8_t panning;
    float pan_start_x, pan_start_y;          // pointer at the press, window pixels
    float pan_start_cam_x, pan_start_cam_y;  // the view's offset at the press
    uint8_t marquee_active;
    int32_t marquee_button;  // 0 left, 1 right
    int32_t marquee_start_row, marquee_start_col;
    int32_t marquee_end_row, marquee_end_col;
};
MapInputState* input_map_state(void);

// ---- Lifecycle. init starts the input clock; a second init, and clear or shutdown before
// init, are fatal.
void input_init(void);
void input_clear(void);  // end of frame: presses, releases, double clicks, shortcut flags, wheel
void input_shutdown(void);

// Updates the snapshot from one window event; nothing before input_init. NULL is fatal.
void input_handle_event(const SappEvent* ev);
// Milliseconds on the input clock (since input_init; at least 1 once started).
uint64_t input_now_ms(void);

// ---- This frame's pointer, left press and Escape press, as the frame glue reads them. Each is
// fatal before input_init. consume_escape marks the press used, so later readers see none.
void input_get_mouse_pos(float* out_x, float* out_y);
bool input_is_left_mouse_pressed(void);
bool input_is_escape_pressed(void);
void input_consume_escape(void);

// True when either key of the pair is held.
bool input_ctrl_held(void);
bool input_shift_held(void);
// A cell marquee is under way; the right button's second press came within 250 ms of the first.
// Both are fatal before input_init.
bool input_is_cell_selecting(void);
bool input_is_right_mouse_double_clicked(void);
