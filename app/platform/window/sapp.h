// sapp: the window layer. Owns the process entry (main calls sokol_main, which the shell
// defines), one high-DPI window with an OpenGL 3.3 core context, the event loop and the
// callbacks, clipboard, cursors, window icon and raising. Key codes and modifier bits are
// the ones stored in key bindings: keep them stable.
// Threads: UI (main) thread only, except sapp_request_raise.
#pragma once
#include <stdint.h>

// ---- Key codes: printable keys by their upper-case ASCII code, the rest as below.
enum SappKeycode {
    SAPP_KEYCODE_INVALID = 0,
    SAPP_KEYCODE_SPACE = 32, SAPP_KEYCODE_APOSTROPHE = 39, SAPP_KEYCODE_COMMA = 44,
    SAPP_KEYCODE_MINUS = 45, SAPP_KEYCODE_PERIOD = 46, SAPP_KEYCODE_SLASH = 47,
    SAPP_KEYCODE_0 = 48, SAPP_KEYCODE_9 = 57, SAPP_KEYCODE_SEMICOLON = 59, SAPP_KEYCODE_EQUAL = 61,
    SAPP_KEYCODE_A = 65, SAPP_KEYCODE_Z = 90, SAPP_KEYCODE_LEFT_BRACKET = 91,
    SAPP_KEYCODE_BACKSLASH = 92, SAPP_KEYCODE_RIGHT_BRACKET = 93, SAPP_KEYCODE_GRAVE_ACCENT = 96,
    SAPP_KEYCODE_ESCAPE = 256, SAPP_KEYCODE_ENTER = 257, SAPP_KEYCODE_TAB = 258,
    SAPP_KEYCODE_BACKSPACE = 259, SAPP_KEYCODE_INSERT = 260, SAPP_KEYCODE_DELETE = 261,
    SAPP_KEYCODE_RIGHT = 262, SAPP_KEYCODE_LEFT = 263, SAPP_KEYCODE_DOWN = 264, SAPP_KEYCODE_UP = 265,
    SAPP_KEYCODE_PAGE_UP = 266, SAPP_KEYCODE_PAGE_DOWN = 267, SAPP_KEYCODE_HOME = 268,
    SAPP_KEYCODE_END = 269, SAPP_KEYCODE_CAPS_LOCK = 280, SAPP_KEYCODE_SCROLL_LOCK = 281,
    SAPP_KEYCODE_NUM_LOCK = 282, SAPP_KEYCODE_PRINT_SCREEN = 283, SAPP_KEYCODE_PAUSE = 284,
    SAPP_KEYCODE_F1 = 290, SAPP_KEYCODE_F11 = 300, SAPP_KEYCODE_F12 = 301, SAPP_KEYCODE_F25 = 314,
    SAPP_KEYCODE_KP_0 = 320, SAPP_KEYCODE_KP_9 = 329, SAPP_KEYCODE_KP_DECIMAL = 330,
    SAPP_KEYCODE_KP_DIVIDE = 331, SAPP_KEYCODE_KP_MULTIPLY = 332, SAPP_KEYCODE_KP_SUBTRACT = 333,
    SAPP_KEYCODE_KP_ADD = 334, SAPP_KEYCODE_KP_ENTER = 335, SAPP_KEYCODE_KP_EQUAL = 336,
    SAPP_KEYCODE_LEFT_SHIFT = 340, SAPP_KEYCODE_LEFT_CONTROL = 341, SAPP_KEYCODE_LEFT_ALT = 342,
    SAPP_KEYCODE_LEFT_SUPER = 343, SAPP_KEYCODE_RIGHT_SHIFT = 344, SAPP_KEYCODE_RIGHT_CONTROL = 345,
    SAPP_KEYCODE_RIGHT_ALT = 346, SAPP_KEYCODE_RIGHT_SUPER = 347, SAPP_KEYCODE_MENU = 348,
};

// ---- Modifier bits of events (key bindings translate these to their own bits).
enum {
    SAPP_MODIFIER_SHIFT = 0x1,
    SAPP_MODIFIER_CTRL = 0x2,
    SAPP_MODIFIER_ALT = 0x4,
    SAPP_MODIFIER_SUPER = 0x8,
    SAPP_MODIFIER_LMB = 0x100,
    SAPP_MODIFIER_RMB = 0x200,
    SAPP_MODIFIER_MMB = 0x400,
};

enum SappEventType {
    SAPP_EVENTTYPE_INVALID,
    SAPP_EVENTTYPE_KEY_DOWN,
    SAPP_EVENTTYPE_KEY_UP,
    SAPP_EVENTTYPE_CHAR,
    SAPP_EVENTTYPE_MOUSE_DOWN,
    SAPP_EVENTTYPE_MOUSE_UP,
    SAPP_EVENTTYPE_MOUSE_SCROLL,
    SAPP_EVENTTYPE_MOUSE_MOVE,
    SAPP_EVENTTYPE_MOUSE_ENTER,
    SAPP_EVENTTYPE_MOUSE_LEAVE,
    SAPP_EVENTTYPE_RESIZED,
    SAPP_EVENTTYPE_FOCUSED,
    SAPP_EVENTTYPE_UNFOCUSED,
    SAPP_EVENTTYPE_FILES_DROPPED,
    SAPP_EVENTTYPE_QUIT_REQUESTED,
};

enum SappMouseButton { SAPP_MOUSEBUTTON_LEFT = 0, SAPP_MOUSEBUTTON_RIGHT = 1, SAPP_MOUSEBUTTON_MIDDLE = 2, SAPP_MOUSEBUTTON_INVALID = 0x100 };

// One window event. Mouse positions are framebuffer pixels, origin top left.
struct SappEvent {
    uint64_t frame_count;
    SappEventType type;
    int key_code;        // SappKeycode
    uint32_t char_code;  // UTF-32 code point for CHAR
    bool key_repeat;
    uint32_t modifiers;  // SAPP_MODIFIER_*
    int mouse_button;    // SappMouseButton
    float mouse_x, mouse_y;
    float mouse_dx, mouse_dy;
    float scroll_x, scroll_y;
    int window_width, window_height;
    int framebuffer_width, framebuffer_height;
};

enum SappMouseCursor {
    SAPP_MOUSECURSOR_DEFAULT,
    SAPP_MOUSECURSOR_ARROW,
    SAPP_MOUSECURSOR_IBEAM,
    SAPP_MOUSECURSOR_CROSSHAIR,
    SAPP_MOUSECURSOR_POINTING_HAND,
    SAPP_MOUSECURSOR_RESIZE_EW,
    SAPP_MOUSECURSOR_RESIZE_NS,
    SAPP_MOUSECURSOR_RESIZE_NWSE,
    SAPP_MOUSECURSOR_RESIZE_NESW,
    SAPP_MOUSECURSOR_RESIZE_ALL,
    SAPP_MOUSECURSOR_NOT_ALLOWED,
    SAPP_MOUSECURSOR_CUSTOM_0,  // custom cursors bound with sapp_bind_mouse_cursor_image
    SAPP_MOUSECURSOR_CUSTOM_15 = SAPP_MOUSECURSOR_CUSTOM_0 + 15,
    SAPP_MOUSECURSOR_NUM,
};

// Straight-alpha RGBA8 pixels.
struct SappImage {
    int width, height;
    const uint8_t* pixels;
};

// The application description sokol_main returns. Zero members select defaults.
struct SappDesc {
    void (*init_cb)(void);
    void (*frame_cb)(void);
    void (*cleanup_cb)(void);
    void (*event_cb)(const SappEvent*);
    void (*device_lost_pre_cb)(void);   // before the GL context is recreated: drop handles
    void (*device_lost_post_cb)(void);  // after: rebuild from kept copies
    int width, height;                  // window size in points (default 1280 × 800)
    bool high_dpi;
    const char* window_title;           // empty: the window has no title text
    bool enable_clipboard;
    int clipboard_size;                 // bytes, including the NUL
    int max_dropped_files;              // default 1
    int max_dropped_file_path_length;   // default 2048
    bool hidden;                        // no visible window (tests)
    // On the UI thread as soon as a sapp_wake reaches the loop, before the frame it brings,
    // which the pacing may hold back for most of a frame: for work another thread finished
    // that needs no frame to go on (handing a worker's answer to the network).
    void (*wake_cb)(void);
};

// Defined by the application: parses the command line and returns the description.
SappDesc sokol_main(int argc, char* argv[]);

// ---- Display. true when SDL reaches a display that shows windows (X11 or Wayland); false
// when it has none or only falls back to drawing nowhere. On true SDL's video stays up for
// the window (sapp_run uses it).
bool sapp_display_available(void);

// ---- Running. sapp_run opens the window and runs the loop until quit; returns the exit code.
int sapp_run(const SappDesc* desc);
void sapp_request_quit(void);  // the quit-requested event is sent; the app may cancel
void sapp_cancel_quit(void);
void sapp_quit(void);          // ends the loop after this frame

// ---- Idle frames. The loop runs a frame only for a window event, a request or a due
// deadline; otherwise it sleeps in the event wait, at most SAPP_IDLE_WAIT_MAX_MS, so an idle
// window costs nothing. Frames are at most SAPP_PACED_FPS a second. Whatever moves on its own
// (easing, held keys, animations) asks for the next frame; timers give a deadline. Both are
// for the UI thread and last until the next frame runs. sapp_wake is for any thread (workers,
// dialogs): the loop wakes, calls the description's wake_cb and runs a frame.
enum { SAPP_IDLE_WAIT_MAX_MS = 1000, SAPP_PACED_FPS = 60 };
void sapp_request_frame(void);
void sapp_request_frame_in(double seconds);  // 0 or less: the next frame
void sapp_wake(void);

// ---- Window facts.
bool sapp_isvalid(void);
int sapp_width(void);    // framebuffer pixels
int sapp_height(void);
float sapp_widthf(void);
float sapp_heightf(void);
float sapp_dpi_scale(void);  // framebuffer pixels per window point
bool sapp_high_dpi(void);
uint64_t sapp_frame_count(void);
// True while the window shows the last frame the loop presented, untouched since (not exposed,
// resized, shown or restored); false without a window.
bool sapp_last_frame_intact(void);
// Called by the frame callback when it drew nothing new: the loop leaves the window showing
// the last frame instead of swapping. Ignored unless that frame is intact.
void sapp_skip_present(void);
uint64_t sapp_present_count(void);  // frames swapped to the window
double sapp_frame_duration(void);  // seconds, of the previous frame
uint64_t sapp_window_id(void);     // non-zero while the window exists
bool sapp_is_fullscreen(void);
void sapp_toggle_fullscreen(void);
void sapp_raise_window(void);

// ---- Clipboard (UTF-8). Text longer than the description's size is cut.
void sapp_set_clipboard_string(const char* str);
const char* sapp_get_clipboard_string(void);

// ---- Dropped files of the last FILES_DROPPED event.
int sapp_get_num_dropped_files(void);
const char* sapp_get_dropped_file_path(int index);

// ---- Cursors and icon.
void sapp_set_mouse_cursor(SappMouseCursor cursor);
SappMouseCursor sapp_get_mouse_cursor(void);
// Binds RGBA pixels with a hot spot to a custom cursor slot; false when it cannot be made.
bool sapp_bind_mouse_cursor_image(SappMouseCursor cursor, const SappImage* image, int hot_x, int hot_y);
void sapp_set_icon(const SappImage* images, int count);

// ---- GL context for tests and tools: a hidden window with a GL 3.3 core context made
// current on the calling thread, without running the loop. Destroying and recreating it is
// how a lost device is simulated.
bool sapp_gl_context_create(int width, int height);
void sapp_gl_context_destroy(void);
void sapp_gl_swap(void);
