#include "platform/window/sapp.h"

#include <SDL2/SDL.h>
#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static struct {
    SappDesc desc;
    SDL_Window* window;
    SDL_GLContext gl;
    bool valid;
    bool quit_requested;
    bool quit_ordered;
    bool fullscreen;
    uint64_t frame_count;
    double frame_duration;
    int fb_w, fb_h;
    int win_w, win_h;
    float dpi_scale;
    char* clipboard;
    char** dropped;
    int dropped_count;
    SappMouseCursor cursor;
    SDL_Cursor* cursors[SAPP_MOUSECURSOR_NUM];
    uint32_t mouse_buttons;  // SAPP_MODIFIER_LMB/RMB/MMB held
    uint32_t key_mods;       // SAPP_MODIFIER_SHIFT..SUPER of the last key event converted
    // Idle frames: a frame runs for an event, a request or a due deadline; else the loop waits.
    bool frame_requested;
    bool skip_present;   // this frame's callback drew nothing new
    uint64_t present_count;
    bool frame_intact;   // the window shows the last presented frame, untouched since
    uint64_t deadline;      // performance counter; 0 none
    uint64_t last_frame;    // counter at the start of the previous frame
} s_sapp;

// The user event type sapp_wake posts; set once the loop's video is up (other threads read it).
static std::atomic<uint32_t> s_sapp_wake_type{0};

// ---- Key translation ---------------------------------------------------------------------

static int sapp__keycode(SDL_Keycode k)
{
    if (k >= 'a' && k <= 'z') return k - 'a' + SAPP_KEYCODE_A;
    if ((k >= '0' && k <= '9') || k == ' ' || k == '\'' || k == ',' || k == '-' || k == '.' ||
        k == '/' || k == ';' || k == '=' || k == '[' || k == '\\' || k == ']' || k == '`')
        return (int)k;
    if (k >= SDLK_F1 && k <= SDLK_F12) return SAPP_KEYCODE_F1 + (k - SDLK_F1);
    if (k >= SDLK_F13 && k <= SDLK_F24) return SAPP_KEYCODE_F1 + 12 + (k - SDLK_F13);
    if (k >= SDLK_KP_1 && k <= SDLK_KP_9) return SAPP_KEYCODE_KP_0 + 1 + (k - SDLK_KP_1);
    switch (k) {
    case SDLK_ESCAPE: return SAPP_KEYCODE_ESCAPE;
    case SDLK_RETURN: return SAPP_KEYCODE_ENTER;
    case SDLK_TAB: return SAPP_KEYCODE_TAB;
    case SDLK_BACKSPACE: return SAPP_KEYCODE_BACKSPACE;
    case SDLK_INSERT: return SAPP_KEYCODE_INSERT;
    case SDLK_DELETE: return SAPP_KEYCODE_DELETE;
    case SDLK_RIGHT: return SAPP_KEYCODE_RIGHT;
    case SDLK_LEFT: return SAPP_KEYCODE_LEFT;
    case SDLK_DOWN: return SAPP_KEYCODE_DOWN;
    case SDLK_UP: return SAPP_KEYCODE_UP;
    case SDLK_PAGEUP: return SAPP_KEYCODE_PAGE_UP;
    case SDLK_PAGEDOWN: return SAPP_KEYCODE_PAGE_DOWN;
    case SDLK_HOME: return SAPP_KEYCODE_HOME;
    case SDLK_END: return SAPP_KEYCODE_END;
    case SDLK_CAPSLOCK: return SAPP_KEYCODE_CAPS_LOCK;
    case SDLK_SCROLLLOCK: return SAPP_KEYCODE_SCROLL_LOCK;
    case SDLK_NUMLOCKCLEAR: return SAPP_KEYCODE_NUM_LOCK;
    case SDLK_PRINTSCREEN: return SAPP_KEYCODE_PRINT_SCREEN;
    case SDLK_PAUSE: return SAPP_KEYCODE_PAUSE;
    case SDLK_KP_0: return SAPP_KEYCODE_KP_0;
    case SDLK_KP_PERIOD: return SAPP_KEYCODE_KP_DECIMAL;
    case SDLK_KP_DIVIDE: return SAPP_KEYCODE_KP_DIVIDE;
    case SDLK_KP_MULTIPLY: return SAPP_KEYCODE_KP_MULTIPLY;
    case SDLK_KP_MINUS: return SAPP_KEYCODE_KP_SUBTRACT;
    case SDLK_KP_PLUS: return SAPP_KEYCODE_KP_ADD;
    case SDLK_KP_ENTER: return SAPP_KEYCODE_KP_ENTER;
    case SDLK_KP_EQUALS: return SAPP_KEYCODE_KP_EQUAL;
    case SDLK_LSHIFT: return SAPP_KEYCODE_LEFT_SHIFT;
    case SDLK_LCTRL: return SAPP_KEYCODE_LEFT_CONTROL;
    case SDLK_LALT: return SAPP_KEYCODE_LEFT_ALT;
    case SDLK_LGUI: return SAPP_KEYCODE_LEFT_SUPER;
    case SDLK_RSHIFT: return SAPP_KEYCODE_RIGHT_SHIFT;
    case SDLK_RCTRL: return SAPP_KEYCODE_RIGHT_CONTROL;
    case SDLK_RALT: return SAPP_KEYCODE_RIGHT_ALT;
    case SDLK_RGUI: return SAPP_KEYCODE_RIGHT_SUPER;
    case SDLK_APPLICATION: return SAPP_KEYCODE_MENU;
    default: return SAPP_KEYCODE_INVALID;
    }
}

static uint32_t sapp__mods_from_sdl(uint16_t m)
{
    uint32_t out = 0;
    if (m & KMOD_SHIFT) out |= SAPP_MODIFIER_SHIFT;
    if (m & KMOD_CTRL) out |= SAPP_MODIFIER_CTRL;
    if (m & KMOD_ALT) out |= SAPP_MODIFIER_ALT;
    if (m & KMOD_GUI) out |= SAPP_MODIFIER_SUPER;
    return out;
}

// The modifiers as of the event being converted. SDL's global state is where the keyboard
// is after the whole queue; a frame's queue can hold Ctrl down, Z, Ctrl up, so each key
// event carries its own, and other events take those of the last key event before them.
static uint32_t sapp__mods(void) { return s_sapp.key_mods | s_sapp.mouse_buttons; }

static int sapp__button(uint8_t b)
{
    switch (b) {
    case SDL_BUTTON_LEFT: return SAPP_MOUSEBUTTON_LEFT;
    case SDL_BUTTON_RIGHT: return SAPP_MOUSEBUTTON_RIGHT;
    case SDL_BUTTON_MIDDLE: return SAPP_MOUSEBUTTON_MIDDLE;
    default: return SAPP_MOUSEBUTTON_INVALID;
    }
}

static uint32_t sapp__button_bit(int b)
{
    return b == SAPP_MOUSEBUTTON_LEFT ? SAPP_MODIFIER_LMB
         : b == SAPP_MOUSEBUTTON_RIGHT ? SAPP_MODIFIER_RMB
         : b == SAPP_MOUSEBUTTON_MIDDLE ? SAPP_MODIFIER_MMB : 0;
}

// ---- Sizes -----------------------------------------------------------------------------

static void sapp__update_sizes(void)
{
    SDL_GetWindowSize(s_sapp.window, &s_sapp.win_w, &s_sapp.win_h);
    SDL_GL_GetDrawableSize(s_sapp.window, &s_sapp.fb_w, &s_sapp.fb_h);
    if (s_sapp.fb_w <= 0) s_sapp.fb_w = 1;
    if (s_sapp.fb_h <= 0) s_sapp.fb_h = 1;
    s_sapp.dpi_scale = s_sapp.win_w > 0 ? (float)s_sapp.fb_w / (float)s_sapp.win_w : 1.0f;
    if (s_sapp.dpi_scale <= 0.0f) s_sapp.dpi_scale = 1.0f;
}

static SappEvent sapp__event(SappEventType type)
{
    SappEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.type = type;
    ev.frame_count = s_sapp.frame_count;
    ev.modifiers = sapp__mods();
    ev.mouse_button = SAPP_MOUSEBUTTON_INVALID;
    ev.window_width = s_sapp.win_w;
    ev.window_height = s_sapp.win_h;
    ev.framebuffer_width = s_sapp.fb_w;
    ev.framebuffer_height = s_sapp.fb_h;
    int mx = 0, my = 0;
    SDL_GetMouseState(&mx, &my);
    ev.mouse_x = (float)mx * s_sapp.dpi_scale;
    ev.mouse_y = (float)my * s_sapp.dpi_scale;
    return ev;
}

static void sapp__send(const SappEvent* ev)
{
    if (s_sapp.desc.event_cb) s_sapp.desc.event_cb(ev);
}

static void sapp__clear_dropped(void)
{
    for (int i = 0; i < s_sapp.dropped_count; i++) free(s_sapp.dropped[i]);
    s_sapp.dropped_count = 0;
}

// Reads one character of NUL-terminated UTF-8: its byte count, the code point in *cp, or
// U+FFFD for a broken sequence. The lead byte fixes the length and the range of the second
// byte, which keeps out overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
static int sapp__utf8_read(const unsigned char* p, uint32_t* cp)
{
    unsigned char c = p[0];
    *cp = c;
    if (c < 0x80) return 1;
    *cp = 0xFFFD;
    int need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (need == 0) return 1;
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    uint32_t v = c & (0x7Fu >> need);
    for (int k = 1; k < need; k++) {
        if (p[k] < (k == 1 ? lo : 0x80) || p[k] > (k == 1 ? hi : 0xBF)) return k;  // a NUL stops here too
        v = (v << 6) | (p[k] & 0x3Fu);
    }
    *cp = v;
    return need;
}

// Translates one SDL event into zero or more application events.
static void sapp__dispatch(const SDL_Event* e)
{
    uint32_t wake = s_sapp_wake_type.load();
    if (wake != 0 && e->type == wake) {
        if (s_sapp.desc.wake_cb) s_sapp.desc.wake_cb();
        return;
    }
    switch (e->type) {
    case SDL_QUIT: {
        s_sapp.quit_requested = true;
        SappEvent ev = sapp__event(SAPP_EVENTTYPE_QUIT_REQUESTED);
        sapp__send(&ev);
        if (s_sapp.quit_requested) s_sapp.quit_ordered = true;
        break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        s_sapp.key_mods = sapp__mods_from_sdl(e->key.keysym.mod);
        SappEvent ev = sapp__event(e->type == SDL_KEYDOWN ? SAPP_EVENTTYPE_KEY_DOWN : SAPP_EVENTTYPE_KEY_UP);
        ev.key_code = sapp__keycode(e->key.keysym.sym);
        ev.key_repeat = e->key.repeat != 0;
        if (ev.key_code != SAPP_KEYCODE_INVALID) sapp__send(&ev);
        break;
    }
    case SDL_TEXTINPUT: {
        // UTF-8 → one CHAR event per code point. A broken sequence (a stray byte, a character
        // cut short, an overlong form, a surrogate, past U+10FFFF) arrives as U+FFFD, one for
        // each longest start of a well-formed sequence, the rule the UI keeps for pasted text.
        const unsigned char* p = (const unsigned char*)e->text.text;
        while (*p) {
            uint32_t cp = 0;
            int n = sapp__utf8_read(p, &cp);
            p += n;
            SappEvent ev = sapp__event(SAPP_EVENTTYPE_CHAR);
            ev.char_code = cp;
            sapp__send(&ev);
        }
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        bool down = e->type == SDL_MOUSEBUTTONDOWN;
        int b = sapp__button(e->button.button);
        if (b == SAPP_MOUSEBUTTON_INVALID) break;
        if (down) s_sapp.mouse_buttons |= sapp__button_bit(b);
        SappEvent ev = sapp__event(down ? SAPP_EVENTTYPE_MOUSE_DOWN : SAPP_EVENTTYPE_MOUSE_UP);
        ev.mouse_button = b;
        ev.mouse_x = (float)e->button.x * s_sapp.dpi_scale;
        ev.mouse_y = (float)e->button.y * s_sapp.dpi_scale;
        sapp__send(&ev);
        if (!down) s_sapp.mouse_buttons &= ~sapp__button_bit(b);
        break;
    }
    case SDL_MOUSEMOTION: {
        SappEvent ev = sapp__event(SAPP_EVENTTYPE_MOUSE_MOVE);
        ev.mouse_x = (float)e->motion.x * s_sapp.dpi_scale;
        ev.mouse_y = (float)e->motion.y * s_sapp.dpi_scale;
        ev.mouse_dx = (float)e->motion.xrel * s_sapp.dpi_scale;
        ev.mouse_dy = (float)e->motion.yrel * s_sapp.dpi_scale;
        sapp__send(&ev);
        break;
    }
    case SDL_MOUSEWHEEL: {
        SappEvent ev = sapp__event(SAPP_EVENTTYPE_MOUSE_SCROLL);
        ev.scroll_x = e->wheel.preciseX;
        ev.scroll_y = e->wheel.preciseY;
        if (e->wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
            ev.scroll_x = -ev.scroll_x;
            ev.scroll_y = -ev.scroll_y;
        }
        sapp__send(&ev);
        break;
    }
    case SDL_DROPFILE: {
        int cap = s_sapp.desc.max_dropped_files;
        size_t path_cap = (size_t)s_sapp.desc.max_dropped_file_path_length;
        if (e->drop.file && s_sapp.dropped_count < cap && strlen(e->drop.file) < path_cap) {
            s_sapp.dropped[s_sapp.dropped_count++] = strdup(e->drop.file);
        }
        SDL_free(e->drop.file);
        break;
    }
    case SDL_DROPBEGIN: sapp__clear_dropped(); break;
    case SDL_DROPCOMPLETE: {
        if (s_sapp.dropped_count > 0) {
            SappEvent ev = sapp__event(SAPP_EVENTTYPE_FILES_DROPPED);
            sapp__send(&ev);
        }
        break;
    }
    case SDL_WINDOWEVENT: {
        switch (e->window.event) {
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED: s_sapp.frame_intact = false; break;
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
            s_sapp.frame_intact = false;
            sapp__update_sizes();
            SappEvent ev = sapp__event(SAPP_EVENTTYPE_RESIZED);
            sapp__send(&ev);
            break;
        }
        case SDL_WINDOWEVENT_FOCUS_GAINED: { SappEvent ev = sapp__event(SAPP_EVENTTYPE_FOCUSED); sapp__send(&ev); break; }
        case SDL_WINDOWEVENT_FOCUS_LOST: { s_sapp.key_mods = 0; SappEvent ev = sapp__event(SAPP_EVENTTYPE_UNFOCUSED); sapp__send(&ev); break; }
        case SDL_WINDOWEVENT_ENTER: { SappEvent ev = sapp__event(SAPP_EVENTTYPE_MOUSE_ENTER); sapp__send(&ev); break; }
        case SDL_WINDOWEVENT_LEAVE: { SappEvent ev = sapp__event(SAPP_EVENTTYPE_MOUSE_LEAVE); sapp__send(&ev); break; }
        default: break;
        }
        break;
    }
    default: break;
    }
}

// ---- Window and context -----------------------------------------------------------------

bool sapp_display_available(void)
{
    // Asked first, so that a machine without any display gets no messages from the
    // display libraries SDL would try.
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    const char* chosen = getenv("SDL_VIDEODRIVER");
    if ((!x11 || !x11[0]) && (!wayland || !wayland[0]) && (!chosen || !chosen[0])) return false;
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    // Without a display SDL falls back to drivers that draw nowhere: the program would run
    // unseen and hold its data directory.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0) {
        SDL_Quit();
        return false;
    }
    // Kept open for the window: an X server whose only client leaves resets itself, and a
    // connection made during that reset fails (SDL would then fall back to drawing nowhere).
    return true;
}

static bool sapp__open_window(int w, int h, bool hidden, bool high_dpi, const char* title)
{
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "sapp: SDL_Init failed: %s\n", SDL_GetError());
        return false;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE;
    if (high_dpi) flags |= SDL_WINDOW_ALLOW_HIGHDPI;
    if (hidden) flags |= SDL_WINDOW_HIDDEN;
    s_sapp.window = SDL_CreateWindow(title ? title : "", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
    if (!s_sapp.window) {
        fprintf(stderr, "sapp: SDL_CreateWindow failed: %s\n", SDL_GetError());
        return false;
    }
    s_sapp.gl = SDL_GL_CreateContext(s_sapp.window);
    if (!s_sapp.gl) {
        fprintf(stderr, "sapp: OpenGL 3.3 core context not available: %s\n", SDL_GetError());
        SDL_DestroyWindow(s_sapp.window);
        s_sapp.window = nullptr;
        return false;
    }
    SDL_GL_MakeCurrent(s_sapp.window, s_sapp.gl);
    sapp__update_sizes();
    s_sapp.valid = true;
    return true;
}

static void sapp__close_window(void)
{
    for (int i = 0; i < SAPP_MOUSECURSOR_NUM; i++) {
        if (s_sapp.cursors[i]) SDL_FreeCursor(s_sapp.cursors[i]);
        s_sapp.cursors[i] = nullptr;
    }
    if (s_sapp.gl) SDL_GL_DeleteContext(s_sapp.gl);
    if (s_sapp.window) SDL_DestroyWindow(s_sapp.window);
    s_sapp.gl = nullptr;
    s_sapp.window = nullptr;
    s_sapp.valid = false;
}

int sapp_run(const SappDesc* desc)
{
    // Every run starts from a fresh state: a loop run before (tests run several) leaves its
    // quit order, counters and held modifiers behind.
    s_sapp.quit_requested = false;
    s_sapp.quit_ordered = false;
    s_sapp.frame_count = 0;
    s_sapp.key_mods = 0;
    s_sapp.mouse_buttons = 0;
    s_sapp.dropped_count = 0;
    s_sapp.desc = *desc;
    SappDesc* d = &s_sapp.desc;
    if (d->width <= 0) d->width = 1280;
    if (d->height <= 0) d->height = 800;
    if (d->clipboard_size <= 0) d->clipboard_size = 8192;
    if (d->max_dropped_files <= 0) d->max_dropped_files = 1;
    if (d->max_dropped_file_path_length <= 0) d->max_dropped_file_path_length = 2048;
    s_sapp.dropped = (char**)calloc((size_t)d->max_dropped_files, sizeof(char*));
    if (d->enable_clipboard) s_sapp.clipboard = (char*)calloc((size_t)d->clipboard_size, 1);

    if (!sapp__open_window(d->width, d->height, d->hidden, d->high_dpi, d->window_title)) return 1;
    SDL_GL_SetSwapInterval(1);
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_StartTextInput();

    uint32_t wake = SDL_RegisterEvents(1);
    s_sapp_wake_type.store(wake == (uint32_t)-1 ? 0 : wake);
    s_sapp.frame_requested = true;  // the first frame
    s_sapp.frame_intact = false;
    s_sapp.deadline = 0;
    s_sapp.last_frame = 0;
    if (d->init_cb) d->init_cb();
    uint64_t last = SDL_GetPerformanceCounter();
    const uint64_t freq = SDL_GetPerformanceFrequency();
    while (!s_sapp.quit_ordered) {
        SDL_Event e;
        // Nothing asked for a frame: sleep until an event, the deadline or at most a second.
        if (!s_sapp.frame_requested) {
            uint64_t now = SDL_GetPerformanceCounter();
            uint64_t wait_ms = SAPP_IDLE_WAIT_MAX_MS;
            if (s_sapp.deadline) {
                uint64_t left = s_sapp.deadline > now ? (s_sapp.deadline - now) * 1000 / freq : 0;
                if (left < wait_ms) wait_ms = left;
            }
            if (wait_ms > 0 && SDL_WaitEventTimeout(&e, (int)wait_ms)) sapp__dispatch(&e);
        }
        while (SDL_PollEvent(&e)) sapp__dispatch(&e);
        if (s_sapp.quit_ordered) break;
        // Without a blocking swap (no vsync, as under Xvfb) frames are paced to 60 a second.
        if (s_sapp.last_frame) {
            uint64_t min_gap = freq / SAPP_PACED_FPS;
            uint64_t since = SDL_GetPerformanceCounter() - s_sapp.last_frame;
            if (since < min_gap) SDL_Delay((uint32_t)((min_gap - since) * 1000 / freq));
        }
        s_sapp.last_frame = SDL_GetPerformanceCounter();
        s_sapp.frame_requested = false;
        s_sapp.deadline = 0;
        sapp__update_sizes();
        s_sapp.skip_present = false;
        if (d->frame_cb) d->frame_cb();
        // A frame that drew nothing new keeps the one on screen: no swap, since the back
        // buffer holds nothing worth showing.
        if (!s_sapp.skip_present || !s_sapp.frame_intact) {
            SDL_GL_SwapWindow(s_sapp.window);
            s_sapp.present_count++;
            s_sapp.frame_intact = !s_sapp.skip_present;
        }
        s_sapp.frame_count++;
        uint64_t now = SDL_GetPerformanceCounter();
        s_sapp.frame_duration = (double)(now - last) / (double)SDL_GetPerformanceFrequency();
        last = now;
    }
    if (d->cleanup_cb) d->cleanup_cb();
    sapp__clear_dropped();
    free(s_sapp.dropped);
    free(s_sapp.clipboard);
    s_sapp.dropped = nullptr;
    s_sapp.clipboard = nullptr;
    sapp__close_window();
    SDL_Quit();
    return 0;
}

void sapp_request_frame(void) { s_sapp.frame_requested = true; }
void sapp_skip_present(void) { s_sapp.skip_present = true; }
bool sapp_last_frame_intact(void) { return s_sapp.window && s_sapp.frame_intact; }
uint64_t sapp_present_count(void) { return s_sapp.present_count; }

void sapp_request_frame_in(double seconds)
{
    if (!(seconds > 0.0)) {
        s_sapp.frame_requested = true;
        return;
    }
    if (seconds > 3600.0) seconds = 3600.0;
    uint64_t at = SDL_GetPerformanceCounter() + (uint64_t)(seconds * (double)SDL_GetPerformanceFrequency());
    if (s_sapp.deadline == 0 || at < s_sapp.deadline) s_sapp.deadline = at;
}

void sapp_wake(void)
{
    uint32_t type = s_sapp_wake_type.load();
    if (type == 0) return;
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    SDL_PushEvent(&e);
}

void sapp_request_quit(void) { SDL_Event e; e.type = SDL_QUIT; SDL_PushEvent(&e); }
void sapp_cancel_quit(void) { s_sapp.quit_requested = false; }
void sapp_quit(void) { s_sapp.quit_ordered = true; }

bool sapp_isvalid(void) { return s_sapp.valid; }
int sapp_width(void) { return s_sapp.fb_w; }
int sapp_height(void) { return s_sapp.fb_h; }
float sapp_widthf(void) { return (float)s_sapp.fb_w; }
float sapp_heightf(void) { return (float)s_sapp.fb_h; }
float sapp_dpi_scale(void) { return s_sapp.dpi_scale > 0 ? s_sapp.dpi_scale : 1.0f; }
bool sapp_high_dpi(void) { return s_sapp.desc.high_dpi; }
uint64_t sapp_frame_count(void) { return s_sapp.frame_count; }
double sapp_frame_duration(void) { return s_sapp.frame_duration; }
uint64_t sapp_window_id(void) { return s_sapp.window ? (uint64_t)SDL_GetWindowID(s_sapp.window) : 0; }
bool sapp_is_fullscreen(void) { return s_sapp.fullscreen; }

void sapp_toggle_fullscreen(void)
{
    if (!s_sapp.window) return;
    s_sapp.fullscreen = !s_sapp.fullscreen;
    SDL_SetWindowFullscreen(s_sapp.window, s_sapp.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void sapp_raise_window(void)
{
    if (!s_sapp.window) return;
    // Restoring a maximised or full-screen window would shrink it: only a minimised one.
    if (SDL_GetWindowFlags(s_sapp.window) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(s_sapp.window);
    SDL_RaiseWindow(s_sapp.window);
}

// Copies str into the clipboard buffer, cut to its size on a character boundary: a cut in
// the middle of a character would hand the system (and the next paste) broken UTF-8.
static void sapp__clipboard_copy(const char* str)
{
    size_t cap = (size_t)s_sapp.desc.clipboard_size;
    size_t n = strlen(str);
    if (n >= cap) {
        n = cap - 1;
        while (n > 0 && ((unsigned char)str[n] & 0xC0) == 0x80) n--;
    }
    memcpy(s_sapp.clipboard, str, n);
    s_sapp.clipboard[n] = '\0';
}

void sapp_set_clipboard_string(const char* str)
{
    if (!s_sapp.clipboard || !str) return;
    sapp__clipboard_copy(str);
    SDL_SetClipboardText(s_sapp.clipboard);
}

const char* sapp_get_clipboard_string(void)
{
    if (!s_sapp.clipboard) return "";
    char* text = SDL_GetClipboardText();
    sapp__clipboard_copy(text ? text : "");
    SDL_free(text);
    return s_sapp.clipboard;
}

int sapp_get_num_dropped_files(void) { return s_sapp.dropped_count; }
const char* sapp_get_dropped_file_path(int index)
{
    return (index >= 0 && index < s_sapp.dropped_count) ? s_sapp.dropped[index] : "";
}

static SDL_SystemCursor sapp__system_cursor(SappMouseCursor c)
{
    switch (c) {
    case SAPP_MOUSECURSOR_IBEAM: return SDL_SYSTEM_CURSOR_IBEAM;
    case SAPP_MOUSECURSOR_CROSSHAIR: return SDL_SYSTEM_CURSOR_CROSSHAIR;
    case SAPP_MOUSECURSOR_POINTING_HAND: return SDL_SYSTEM_CURSOR_HAND;
    case SAPP_MOUSECURSOR_RESIZE_EW: return SDL_SYSTEM_CURSOR_SIZEWE;
    case SAPP_MOUSECURSOR_RESIZE_NS: return SDL_SYSTEM_CURSOR_SIZENS;
    case SAPP_MOUSECURSOR_RESIZE_NWSE: return SDL_SYSTEM_CURSOR_SIZENWSE;
    case SAPP_MOUSECURSOR_RESIZE_NESW: return SDL_SYSTEM_CURSOR_SIZENESW;
    case SAPP_MOUSECURSOR_RESIZE_ALL: return SDL_SYSTEM_CURSOR_SIZEALL;
    case SAPP_MOUSECURSOR_NOT_ALLOWED: return SDL_SYSTEM_CURSOR_NO;
    default: return SDL_SYSTEM_CURSOR_ARROW;
    }
}

void sapp_set_mouse_cursor(SappMouseCursor cursor)
{
    if ((int)cursor < 0 || cursor >= SAPP_MOUSECURSOR_NUM) cursor = SAPP_MOUSECURSOR_DEFAULT;
    s_sapp.cursor = cursor;
    if (!s_sapp.window) return;
    if (!s_sapp.cursors[cursor] && cursor < SAPP_MOUSECURSOR_CUSTOM_0) {
        s_sapp.cursors[cursor] = SDL_CreateSystemCursor(sapp__system_cursor(cursor));
    }
    if (s_sapp.cursors[cursor]) SDL_SetCursor(s_sapp.cursors[cursor]);
}

SappMouseCursor sapp_get_mouse_cursor(void) { return s_sapp.cursor; }

static SDL_Surface* sapp__surface(const SappImage* image)
{
    return SDL_CreateRGBSurfaceWithFormatFrom((void*)image->pixels, image->width, image->height, 32,
                                              image->width * 4, SDL_PIXELFORMAT_RGBA32);
}

bool sapp_bind_mouse_cursor_image(SappMouseCursor cursor, const SappImage* image, int hot_x, int hot_y)
{
    if (cursor < SAPP_MOUSECURSOR_CUSTOM_0 || cursor > SAPP_MOUSECURSOR_CUSTOM_15 || !image || !image->pixels) return false;
    SDL_Surface* surf = sapp__surface(image);
    if (!surf) return false;
    SDL_Cursor* c = SDL_CreateColorCursor(surf, hot_x, hot_y);
    SDL_FreeSurface(surf);
    if (!c) return false;
    if (s_sapp.cursors[cursor]) SDL_FreeCursor(s_sapp.cursors[cursor]);
    s_sapp.cursors[cursor] = c;
    return true;
}

void sapp_set_icon(const SappImage* images, int count)
{
    if (!s_sapp.window || count <= 0) return;
    // SDL takes one picture: the largest reads best on every desktop.
    const SappImage* best = &images[0];
    for (int i = 1; i < count; i++) if (images[i].width > best->width) best = &images[i];
    SDL_Surface* surf = sapp__surface(best);
    if (!surf) return;
    SDL_SetWindowIcon(s_sapp.window, surf);
    SDL_FreeSurface(surf);
}

bool sapp_gl_context_create(int width, int height)
{
    if (s_sapp.window) return false;
    // Tools and tests get the program's clipboard too; it outlives a recreated context.
    if (!s_sapp.clipboard) {
        s_sapp.desc.clipboard_size = 8192;
        s_sapp.clipboard = (char*)calloc((size_t)s_sapp.desc.clipboard_size, 1);
    }
    return sapp__open_window(width, height, true, false, "");
}

void sapp_gl_context_destroy(void) { sapp__close_window(); }

void sapp_gl_swap(void)
{
    if (s_sapp.window) SDL_GL_SwapWindow(s_sapp.window);
}
