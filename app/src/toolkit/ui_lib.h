// ui_lib: the immediate-mode UI library: one UiContext with its panels, per-frame draw command
// list and frame arena, ids, layout, widget state, flashes and scroll states; a UiBackend draws
// the list after the frame. Panel, command and arena storage belong to the caller of init.
// Threads: UI thread only.
#pragma once
#include <stdint.h>
#include <stdlib.h>

// ---- Capacities and fixed values ---------------------------------------------------------
enum {
    UI_CURSOR_COUNT = 8,
    UI_MB_COUNT = 3,               // mouse buttons: 0 left, 1 right, 2 middle
    UI_TEXT_INPUT_MAX = 64,        // bytes of typed UTF-8 per frame
    UI_KEYS_PRESSED_MAX = 16,      // editing keys per frame
    UI_PANELS_MAX = 64,            // panels that take part in ui_end_frame
    UI_SUB_LAYERS_MAX = 32,        // GPU sub-layers of one frame
    UI_ID_STACK_DEPTH = 16,
    UI_LAYOUT_DEPTH = 16,
    UI_SCROLL_STATES = 32,
    UI_FLASH_SLOTS = 16,
    UI_DD_ITEMS_MAX = 512,         // items of one dropdown popup list
    UI_DD_QUERY_CAP = 64,          // dropdown search bytes including the NUL
    UI_DD_VISIBLE_ROWS_MAX = 8,
    UI_TEXT_REVERT_CAP = 256,      // bytes a text field can restore on Escape
};

#define UI_ID_NONE 0u
#define UI_ICON_INVALID 0ull

typedef uint32_t UiId;

// ---- Assertions. A violated precondition is our bug: UI_ASSERT reports "UI_ASSERT: <expr>"
// with file, line and function through the fatal reporter (stderr and crash log) and aborts.
// UI_ASSERT_ALWAYS prints "UI_ASSERT_ALWAYS failed: <expr> (<file>:<line>)" and aborts.
// A module of the library may define UI_ASSERT_SOURCE (its path under app/src) before
// including this header so that reports name it.
// ui_lib_fatal is the library's fatal reporter: it writes the report and returns, the
// caller aborts.
void ui_lib_fatal(const char* message, const char* source_path, int line, const char* func);
[[noreturn]] void ui_assert_always_fail(const char* expr, const char* file, int line);
#ifndef UI_ASSERT_SOURCE
#define UI_ASSERT_SOURCE __FILE__
#endif
#define UI_ASSERT(cond) \
    ((cond) ? (void)0 : (ui_lib_fatal("UI_ASSERT: " #cond, UI_ASSERT_SOURCE, __LINE__, __func__), abort()))
#define UI_ASSERT_ALWAYS(cond) ((cond) ? (void)0 : ui_assert_always_fail(#cond, UI_ASSERT_SOURCE, __LINE__))

// ---- Geometry -----------------------------------------------------------------------------
struct UiVec2 {
    float x, y;
};
// Window pixels, y down.
struct UiRect {
    float x, y, w, h;
};

// ---- Draw commands ------------------------------------------------------------------------
enum UiCmdKind : uint32_t {
    UI_CMD_RECT = 1,
    UI_CMD_RECT_ROUNDED = 2,
    UI_CMD_BORDER_ROUNDED = 3,
    UI_CMD_LINE = 4,
    UI_CMD_LINE_AA = 5,
    UI_CMD_LINE_CRISP = 6,
    UI_CMD_BEZIER = 7,
    UI_CMD_TEXT = 8,
    UI_CMD_ICON = 9,
    UI_CMD_CIRCLE = 10,
    UI_CMD_SCISSOR_PUSH = 11,
    UI_CMD_SCISSOR_PUSH_OVERLAY = 12,
    UI_CMD_SCISSOR_POP = 13,
    UI_CMD_AA_BEGIN = 14,
    UI_CMD_AA_END = 15,
    UI_CMD_IMAGE = 16,
    UI_CMD_CALLBACK = 17,
    UI_CMD_TRIANGLES = 18,
    UI_CMD_TEXT_BATCH = 19,
    UI_CMD_LAYER = 20,
};

// Text alignment byte: bits 0-2 horizontal, bits 3-5 vertical (none = baseline).
enum {
    UI_ALIGN_LEFT = 0,
    UI_ALIGN_CENTER = 1,
    UI_ALIGN_RIGHT = 2,
    UI_ALIGN_TOP = 8,
    UI_ALIGN_MIDDLE = 16,
    UI_ALIGN_BASELINE = 32,
};
// Font flags byte: bold wins over italic when both are set.
enum {
    UI_FONT_BOLD = 1,
    UI_FONT_ITALIC = 2,
    UI_FONT_CAP = 4,  // glyphs referred to the cap line
};

struct UiVertex {
    float x, y;
    uint32_t color;
};
struct UiTextBatchHeader {
    float size;
    uint32_t color;
    float tracking;
    uint8_t align;
    uint8_t font_flags;
    uint8_t rotated;
};
struct UiTextBatchItem {
    float x, y;
    const char* str;  // may be NULL when len is 0
    uint32_t len;
};
typedef void (*UiCmdCallbackFn)(const UiRect* rect, void* user);

struct UiCmd {
    uint32_t kind;  // UiCmdKind
    union {
        struct { UiRect rect; uint32_t color; } rect;
        struct { UiRect rect; float radius; uint32_t color; } rect_rounded;
        struct { UiRect rect; float radius; float thickness; uint32_t color; } border_rounded;
        struct { float x0, y0, x1, y1; float thickness; uint32_t color; } line;  // kinds 4, 5, 6
        struct { float p[8]; float thickness; uint32_t color; } bezier;
        struct {
            float x, y;
            float size;
            uint32_t color;
            const char* str;  // NUL-terminated copy in the frame arena
            uint32_t len;
            float tracking;
            uint8_t align;
            uint8_t font_flags;
            uint8_t rotated;
            uint8_t zero;
        } text;
        struct { UiRect rect; uint64_t handle; uint32_t color; } icon;  // only the alpha is used
        struct { float cx, cy, radius; uint32_t color; } circle;
        struct { UiRect rect; } scissor;  // kinds 11, 12; zeroed for 13
        struct { UiRect rect; uint64_t handle; uint32_t tint; float u0, v0, u1, v1; } image;
        struct { UiRect rect; UiCmdCallbackFn fn; void* user; } callback;
        struct { const UiVertex* verts; uint32_t count; uint8_t aa; } triangles;
        struct { UiTextBatchHeader hdr; const UiTextBatchItem* items; uint32_t count; } text_batch;
        struct { uint32_t layer_id; } layer;
    } as;
};

struct UiDrawList {
    UiCmd* cmds;
    uint32_t count;
    uint32_t capacity;
};

// ---- Backend ------------------------------------------------------------------------------
enum UiCursor : uint8_t {
    UI_CURSOR_ARROW = 0,
    UI_CURSOR_HAND = 1,
    UI_CURSOR_TEXT = 2,
    UI_CURSOR_GRAB = 3,
    UI_CURSOR_GRABBING = 4,
    UI_CURSOR_RESIZE_EW = 5,
    UI_CURSOR_RESIZE_NS = 6,
    UI_CURSOR_RESIZE_DIAG = 7,
};

struct UiIconDesc {
    const char* svg_source;  // NUL-terminated SVG text
    uint16_t width_px, height_px;
    const char* label;       // for the backend's logs
};
struct UiImageDesc {
    const void* pixels;  // RGBA8, width × height × 4 bytes
    uint16_t width_px, height_px;
    uint8_t nearest;     // 1 samples with nearest filtering
    const char* label;
};
enum UiPixelFormat : uint32_t { UI_PIXEL_RGBA8 = 0, UI_PIXEL_R8 = 1 };
struct UiTextureDesc {
    uint32_t width_px, height_px;
    uint32_t format;  // UiPixelFormat
    uint8_t nearest;
    uint8_t updatable;   // contents replaced by texture_update; created empty
    const void* pixels;  // ignored when updatable
    const char* label;
};

// The table through which the library reaches drawing, text metrics, time, cursors, textures
// and the clipboard. Required: submit_draw_list, measure_text_width, text_cap_height,
// text_visual_advance, now_seconds; the others are checked where they are used.
// Text lengths are bytes; font sizes are unscaled pixels; `out_box` receives min x, min y,
// max x, max y relative to the pen origin on the baseline.
struct UiBackend {
    void (*submit_draw_list)(void* user, const UiDrawList* list, UiRect bounds);
    float (*measure_text_width)(void* user, const char* s, uint32_t len, float font_px, uint8_t font_flags, float tracking);
    float (*text_cap_height)(void* user, float font_px, uint8_t font_flags);
    float (*text_visual_advance)(void* user, const char* s, uint32_t len, float font_px, uint8_t font_flags, float tracking);
    void (*text_pen_positions)(void* user, const char* s, uint32_t len, float font_px, uint8_t font_flags, float tracking,
                               float* pens, uint32_t pens_cap);
    float (*text_ascent)(void* user, float font_px, uint8_t font_flags);
    float (*text_bounds)(void* user, const char* s, uint32_t len, float font_px, uint8_t font_flags, float tracking,
                         float out_box[4]);
    double (*now_seconds)(void* user);
    void (*set_cursor)(void* user, uint8_t cursor);
    uint64_t (*icon_create)(void* user, const UiIconDesc* desc);
    uint64_t (*image_create)(void* user, const UiImageDesc* desc);
    uint64_t (*texture_create)(void* user, const UiTextureDesc* desc);
    void (*texture_update)(void* user, uint64_t handle, const void* pixels, uint32_t byte_count);
    void (*icon_destroy)(void* user, uint64_t handle);  // releases any handle of the registry
    uint32_t (*clipboard_get)(void* user, char* buf, uint32_t cap);
    void (*clipboard_set)(void* user, const char* bytes, uint32_t len);
    void* user;
};

// ---- Theme: 28 packed colours (red in the lowest byte) then 14 metrics ----------------------
struct UiTheme {
    uint32_t panel_bg, panel_border;
    uint32_t button_bg, button_hover_bg, button_active_bg, button_border, button_hover_border;
    uint32_t field_bg, field_border, field_focus_border;
    uint32_t palette_10, palette_11;
    uint32_t text_normal, text_muted, text_disabled;
    uint32_t palette_15;
    uint32_t press_flash;
    uint32_t palette_17, palette_18, palette_19, palette_20, palette_21, palette_22, palette_23, palette_24,
        palette_25;
    uint32_t cell_empty, cell_data;
    float pad, gap, radius, border;
    float font_sm, font_md, font_lg;
    float font_sm_px, font_md_px, font_lg_px;
    float row_h_small, input_h, icon_px;
    float fade;  // seconds of a button's press flash
};

// ---- Input and events ---------------------------------------------------------------------
enum UiKey : uint8_t {
    UI_KEY_BACKSPACE = 1,
    UI_KEY_DELETE = 2,
    UI_KEY_HOME = 3,
    UI_KEY_END = 4,
    UI_KEY_LEFT = 5,
    UI_KEY_RIGHT = 6,
    UI_KEY_UP = 7,
    UI_KEY_DOWN = 8,
    UI_KEY_ENTER = 9,
    UI_KEY_TAB = 10,
    UI_KEY_ESCAPE = 11,
    UI_KEY_A = 12,
    UI_KEY_C = 13,
    UI_KEY_V = 14,
    UI_KEY_X = 15,
};

// One frame's input, copied into the context by ui_begin_frame.
struct UiInput {
    float mouse_x, mouse_y;
    uint8_t down[UI_MB_COUNT];
    uint8_t pressed[UI_MB_COUNT];   // this frame
    uint8_t released[UI_MB_COUNT];  // this frame
    float wheel;                    // positive away from the user
    uint8_t escape;                 // the close-panel binding fired this frame
    char text[UI_TEXT_INPUT_MAX];
    uint32_t text_len;
    uint8_t keys[UI_KEYS_PRESSED_MAX];  // UiKey
    uint32_t key_count;
    uint8_t ctrl, shift, alt;
    uint8_t shift_prev;  // Shift held in this frame and the previous one
    // Keys in the order they went down, each with the modifiers held at that moment (UiMod
    // bits) and the bytes of `text` typed before it, so a chord pressed and released within
    // one slow frame counts as it was typed. Only when key_events is 1; otherwise every key
    // takes the frame's ctrl and shift and the whole text comes before the keys.
    uint8_t key_mods[UI_KEYS_PRESSED_MAX];
    uint8_t key_text_at[UI_KEYS_PRESSED_MAX];
    uint8_t key_events;
};

enum UiMod : uint8_t { UI_MOD_CTRL = 1, UI_MOD_SHIFT = 2, UI_MOD_ALT = 4 };

enum UiEventKind : uint8_t { UI_EV_PRESS = 0, UI_EV_RELEASE = 1, UI_EV_MOVE = 2, UI_EV_SCROLL = 3 };
struct UiEvent {
    uint8_t kind;       // UiEventKind
    uint8_t button;     // 0 left, 1 right, 2 middle; larger values take part in no capture
    uint8_t modifiers;  // 1 Ctrl, 2 Shift, 4 Alt
    float x, y, dx, dy;
    float scroll;
};

// ---- Panels -------------------------------------------------------------------------------
enum : uint32_t {
    UI_PF_RESIZABLE = 0x1,   // resize grip in the bottom-right corner
    UI_PF_PERSISTENT = 0x8,  // visible from creation; hiding it is a bug
    UI_PF_UNDERLAY = 0x10,   // beneath all normal panels: no chrome, clip, grip or raising
    UI_PF_NO_CHROME = 0x20,  // no background and border
};

struct UiContext;
struct UiPanel;
typedef void (*UiPanelHookFn)(UiContext* ctx, UiPanel* p);
typedef void (*UiPanelFrameFn)(UiContext* ctx, UiPanel* p, void* user_data);
typedef bool (*UiPanelEventFn)(UiContext* ctx, UiPanel* p, const UiEvent* ev, void* user_data);  // true = consumed

struct UiPanelDesc {
    const char* name;  // required; also the key of the panel's stored size
    UiVec2 size;
    uint32_t flags;
    UiPanelHookFn on_create;
    UiPanelFrameFn frame;  // required
    UiPanelHookFn on_destroy;
    UiPanelFrameFn after_render;
    UiPanelEventFn on_event;
    void* user_data;
    uint32_t layer_span;  // sub-layers the panel draws on; 0 means 1
};

struct UiPanel {
    const char* name;
    uint32_t flags;
    uint8_t layer_span;
    uint8_t layer_base;
    UiContext* ctx;
    float x, y, w, h;
    UiVec2 declared_size;
    UiVec2 floor_size;
    UiVec2 preferred_size;  // (0, 0) = none; set by the grip or a restore
    uint8_t size_dirty;
    UiPanelHookFn on_create;
    UiPanelFrameFn frame_cb;
    UiPanelHookFn on_destroy;
    UiPanelFrameFn after_render;
    UiPanelEventFn on_event;
    void* user_data;
    uint8_t visible;
    uint8_t alive;
    uint32_t z_order;  // larger is nearer the front
};

// ---- Context ------------------------------------------------------------------------------
enum UiFrameKind : uint8_t { UI_FRAME_REGION = 0, UI_FRAME_FLOW = 1 };
enum UiAxis : uint8_t { UI_AXIS_X = 0, UI_AXIS_Y = 1 };

struct UiLayoutFrame {
    uint8_t kind;  // UiFrameKind
    UiRect saved_content;
    UiVec2 saved_cursor;
    float saved_line_top, saved_line_h;
    union {
        struct {
            uint8_t axis;  // UiAxis
            UiVec2 origin;
            UiVec2 cursor;
            float cross;  // tallest item of a row, widest item of a column
            float gap;
            float main_limit;  // width of a wrapping row
            uint8_t wrap;
            float wrap_line_h;
        } flow;
        struct {
            UiId id;
            UiRect clip;
            uint8_t scrollable;
            uint8_t clip_pushed;
        } region;
    } as;
};

struct UiLayout {
    UiLayoutFrame frames[UI_LAYOUT_DEPTH];
    uint32_t frame_depth;
};

struct UiScrollState {
    UiId id;  // 0 = free
    float scroll_y;
    float max_scroll;
    uint64_t last_frame;
    uint8_t dragging;
    float drag_y;
    float drag_scroll;
};

struct UiFlashSlot {
    float x, y, w, h;
    double start;
    uint8_t active;
};

// The state of the one text field being edited.
struct UiTextEdit {
    uint32_t caret;
    uint8_t caret_at_line_end;
    UiId edit_id;
    uint32_t revert_len;
    char revert_text[UI_TEXT_REVERT_CAP];
    uint8_t text_submitted;
    uint32_t sel_anchor;
    uint8_t click_count;
    double last_click_time;
    UiVec2 last_click_pos;
    float scroll_x;
    double edit_time;
    UiId drag_id;
};

// The one dropdown of the interface.
struct UiDropdownState {
    UiId open_id;
    UiPanel* owner;
    UiRect anchor;
    UiRect popup;  // zero until drawn
    int32_t highlight;
    char query[UI_DD_QUERY_CAP];
    uint32_t query_len;
    uint32_t filtered[UI_DD_ITEMS_MAX];
    uint32_t filtered_count;
    float scroll_y;
    uint8_t drawing_popup;  // the popup's own widgets pass the popup block
    uint8_t focus_search;
    uint64_t dd_frame;  // frame in which it was last seen open or was closed
    UiPanel* popup_panel;
};

// Resize-grip press and drag state, shared by every panel.
struct UiGripState {
    double press_time;
    UiVec2 press_pos;
    uint32_t press_count;
    UiPanel* drag_panel;
    UiVec2 drag_start_mouse;
    UiVec2 drag_start_size;
};

struct UiContext {
    UiBackend backend;
    UiPanel* panels;
    uint32_t panel_capacity;
    uint32_t panel_count;
    UiDrawList draw_list;
    uint8_t* arena_memory;
    uint32_t arena_size;
    uint32_t arena_used;
    UiInput input;
    uint64_t frame_index;
    uint32_t next_z_order;
    UiPanel* hovered;
    UiPanel* capture[UI_MB_COUNT];
    uint8_t grip_active;
    UiGripState grip;
    float dpi_scale, base_font_px;
    UiTheme theme;
    UiId id_stack[UI_ID_STACK_DEPTH];
    uint32_t id_depth;
    uint32_t scissor_depth;
    UiId hot_id, active_id, focus_id, click_flash_id;
    double click_flash_time;
    UiFlashSlot flashes[UI_FLASH_SLOTS];
    uint8_t flash_next;  // rotating slot taken when all are busy
    UiTextEdit text;
    struct UiTextBodyCache* body_cache;  // the body editor's text and lines, kept between frames
    UiPanel* current_panel;
    UiRect content;
    UiVec2 cursor;
    float line_top, line_h;
    UiRect last_item;
    UiId last_item_id;
    UiLayout layout;
    UiVec2 last_flow_size;
    UiScrollState scroll[UI_SCROLL_STATES];
    uint8_t requested_cursor;
    uint8_t in_frame;
    UiDropdownState dd;
    // Drawing caps a user can reach (many panels open, long lists): past one of them the rest
    // of the frame is not drawn, and one warning is printed per stretch of such frames.
    uint8_t draw_cut;         // the running panel's further commands go to cmd_sink
    uint32_t cmd_limit;       // the list length the running panel may fill to; the rest is kept for later panels
    uint8_t overflow_now;     // UI__OVERFLOW_* bits hit in this frame
    uint8_t overflow_before;  // bits hit in the previous frame (already warned)
    UiCmd cmd_sink;
    // Clip pushes recorded in the list and not yet popped: the list keeps room for their pops,
    // so a cut list still ends balanced.
    uint32_t scissor_recorded;
    // Panels (bit per slot) left out of the last ui_end_frame for want of sub-layers: they
    // are not drawn, so they take neither the pointer, presses nor the cursor.
    uint64_t skipped_panels;
};

struct UiContextDesc {
    UiBackend backend;
    UiPanel* panel_storage;
    uint32_t panel_capacity;
    UiCmd* cmd_storage;
    uint32_t cmd_capacity;
    uint8_t* arena_memory;
    uint32_t arena_size;
    float dpi_scale;
    float base_font_px;
    UiTheme theme;  // used when its first colour or font_md is non-zero, else the default theme
};

// ---- Context. init checks every required item of the desc and zeroes the panel storage;
// shutdown (outside a frame) runs every live panel's on_destroy.
void ui_context_init(UiContext* ctx, const UiContextDesc* desc);
void ui_context_shutdown(UiContext* ctx);
UiTheme ui_theme_default(float dpi_scale, float base_font_px);
UiTheme ui_theme_default_light(float dpi_scale, float base_font_px);
const UiTheme* ui_theme(const UiContext* ctx);
float ui_dpi_scale(const UiContext* ctx);
const UiInput* ui_input(const UiContext* ctx);

// Pass-throughs to the backend; a missing slot or a 0 handle from a create is a bug.
uint64_t ui_icon_create(UiContext* ctx, const UiIconDesc* desc);
uint64_t ui_image_create(UiContext* ctx, const UiImageDesc* desc);
void ui_icon_destroy(UiContext* ctx, uint64_t handle);
float ui_text_measure_width(UiContext* ctx, const char* s, uint32_t len, float font_px, uint8_t font_flags, float tracking);
float ui_text_cap_height(UiContext* ctx, float font_px, uint8_t font_flags);
float ui_text_ascent(UiContext* ctx, float font_px, uint8_t font_flags);
float ui_text_bounds(UiContext* ctx, const char* s, uint32_t len, float font_px, uint8_t font_flags, float tracking,
                     float out_box[4]);

// ---- Panels. Created once each and never removed singly: a panel pointer stays valid until
// ui_context_shutdown. Showing raises; a press routed to a panel raises it.
UiPanel* ui_panel_create(UiContext* ctx, const UiPanelDesc* desc);
void ui_panel_show(UiPanel* p);
void ui_panel_hide(UiPanel* p);  // a persistent panel cannot be hidden
bool ui_panel_is_visible(const UiPanel* p);
void ui_panel_raise(UiPanel* p);
void ui_panel_set_pos(UiPanel* p, UiVec2 pos);
void ui_panel_set_size(UiPanel* p, UiVec2 size);  // both components > 0
UiRect ui_panel_rect(const UiPanel* p);
const char* ui_panel_name(const UiPanel* p);
UiPanel* ui_panel_at_index(UiContext* ctx, uint32_t i);
// The content-driven size: the floor is what the content needs; a size the user chose with
// the grip (preferred) wins per axis.
void ui_panel_set_min_size(UiPanel* p, UiVec2 min);
void ui_panel_set_min_height(UiPanel* p, float min_h);  // call every frame with the content height
// True once after the grip changed or reset the preferred size; *out_preferred (0, 0) = reset.
bool ui_panel_take_size_dirty(UiPanel* p, UiVec2* out_preferred);
// Keeps the title band (2·pad + icon_px) inside the view; a panel wider than the view sticks
// to its left edge, and in a view lower than the band to its top.
void ui_panel_clamp_to_viewport(UiPanel* p, UiRect view);
void ui_panel_center_in(UiPanel* p, UiRect frame);
UiPanel* ui_topmost_panel_at(UiContext* ctx, UiVec2 point);  // NULL when none
bool ui_panel_owns_hover(const UiContext* ctx, const UiPanel* p);
bool ui_panel_owns_click(const UiContext* ctx, const UiPanel* p, uint32_t button);

// ---- Frame: ui_begin_frame, ui_end_frame (runs every visible panel's frame callback), then
// ui_render (outside the frame: submits the draw list), once per displayed frame. Pointer
// events go to ui_panel_dispatch_event between frames; it returns whether a panel took it.
void ui_begin_frame(UiContext* ctx, const UiInput* input);
void ui_end_frame(UiContext* ctx);
void ui_render(UiContext* ctx);
bool ui_panel_dispatch_event(UiContext* ctx, const UiEvent* ev);
void ui_request_cursor(UiContext* ctx, uint8_t cursor);  // applied by ui_render
void ui_set_cursor(UiContext* ctx, uint8_t cursor);      // at once

// ---- Draw calls: inside a frame only. Strings, vertices and batch items are copied into the
// frame arena, so callers may pass temporary buffers. Past the command capacity or the arena
// the rest of the frame is not drawn (one warning); the calls still return normally.
UiCmd* ui__cmd_push(UiContext* ctx, uint32_t kind);  // a record to fill; never NULL
// Frame-arena memory, gone at the next ui_begin_frame; NULL when the arena is full (one
// warning; the rest of the frame's drawing is cut), so callers drop what they would record.
void* ui_arena_alloc(UiContext* ctx, uint32_t size, uint32_t align);
void ui_draw_rect(UiContext* ctx, UiRect r, uint32_t color);
void ui_draw_rect_rounded(UiContext* ctx, UiRect r, float radius, uint32_t color);
void ui_draw_border_rounded(UiContext* ctx, UiRect r, float radius, float thickness, uint32_t color);
// The whole rect in the border colour, then the fill inset by the theme border when the rect
// is more than twice the border in both directions.
void ui_draw_rect_rounded_bordered(UiContext* ctx, UiRect r, float radius, uint32_t fill, uint32_t border);
void ui_draw_panel_chrome(UiContext* ctx, UiRect r, float radius, float border_px, uint32_t fill, uint32_t border);
void ui_draw_line(UiContext* ctx, float x0, float y0, float x1, float y1, float thickness, uint32_t color);
void ui_draw_line_aa(UiContext* ctx, float x0, float y0, float x1, float y1, float thickness, uint32_t color);
// Snapped to whole pixels: axis-aligned lines stay sharp at any position.
void ui_draw_line_crisp(UiContext* ctx, float x0, float y0, float x1, float y1, float thickness, uint32_t color);
void ui__push_text_cmd(UiContext* ctx, const char* s, uint32_t len, UiVec2 pos, float size, uint8_t align,
                       uint32_t color, uint8_t font_flags, float tracking, uint8_t rotated);
void ui_draw_icon(UiContext* ctx, UiRect r, uint64_t icon, uint32_t color);
void ui_draw_circle(UiContext* ctx, UiVec2 center, float radius, uint32_t color);
void ui_draw_scissor_push(UiContext* ctx, UiRect r);
void ui_draw_scissor_push_overlay(UiContext* ctx, UiRect r);  // not limited by the panel's clip
void ui_draw_scissor_pop(UiContext* ctx);
void ui_draw_image(UiContext* ctx, UiRect r, uint64_t image, uint32_t tint, float u0, float v0, float u1, float v1);
void ui_draw_triangles(UiContext* ctx, const UiVertex* verts, uint32_t count, bool anti_aliased);
void ui_draw_text_batch(UiContext* ctx, const UiTextBatchHeader* hdr, const UiTextBatchItem* items, uint32_t count);
// A 3 × 3 block busy indicator in a box of 2·r_outer, animated by the backend clock.
void ui_draw_spinner(UiContext* ctx, float cx, float cy, float r_outer);
float ui__spinner_block_scale(double phase);  // phase in [0, 1]: 1 → ~0.18 → 1, then whole
void ui_set_layer(UiContext* ctx, uint32_t layer_id);

// ---- Ids. FNV-1a 32 of a label, seeded with the top of the id stack; equal labels in one
// scope share hover, press and scroll state, so repeated rows push an index or name.
UiId ui_get_id(const UiContext* ctx, const char* str);
void ui_push_id(UiContext* ctx, const char* str);
void ui_push_id_int(UiContext* ctx, uint32_t n);
void ui_pop_id(UiContext* ctx);  // the panel's own entry cannot be popped
UiId ui__id_from_u32(const UiContext* ctx, uint32_t n);

// ---- Layout: inside a panel's frame callback only. Items outside flows stack downwards one
// theme gap apart; a flow (row, column, wrapping row) counts as one item of its parent.
UiVec2 ui_get_cursor_pos(const UiContext* ctx);
void ui_set_cursor_pos(UiContext* ctx, UiVec2 pos);
UiRect ui_get_content_rect(const UiContext* ctx);
UiRect ui_panel_content_refresh(UiContext* ctx);  // after the panel's size changed; cursor stays
UiVec2 ui_flow_consumed(const UiContext* ctx);    // size of the flow closed last
void ui_row_begin(UiContext* ctx, float gap);     // gap < 0: theme gap
void ui_col_begin(UiContext* ctx, float x, float w, float gap);
void ui_row_begin_wrap(UiContext* ctx, float gap, float main_limit);
void ui_wrap_item(UiContext* ctx, UiVec2 size);  // places the next item of a wrapping row
void ui_row_end(UiContext* ctx);                 // ends rows and wrapping rows
void ui_col_end(UiContext* ctx);
void ui__flow_push(UiContext* ctx, uint8_t axis, UiVec2 origin, UiRect content, float gap);
void ui__flow_pop(UiContext* ctx);
void ui_spacing(UiContext* ctx, float px);  // px 0: theme gap
void ui_separator(UiContext* ctx);
void ui__advance_cursor(UiContext* ctx, UiVec2 size);  // every widget, after drawing itself

// ---- Basic widgets. Buttons return true in the frame of the press; a widget outside the
// visible area (its child region's clip, else the content) is neither drawn nor pressable.
void ui_text_colored(UiContext* ctx, const char* str, uint32_t color);
void ui_text_wrapped_colored(UiContext* ctx, const char* str, float wrap_width, uint32_t color);
float ui_text_wrap_height(UiContext* ctx, const char* str, float wrap_width);  // no panel needed
bool ui_button_sized_font(UiContext* ctx, const char* label, UiVec2 size, float font_px);
bool ui_button_toggle(UiContext* ctx, const char* label, UiVec2 size, bool selected);
bool ui_button_toggle_left(UiContext* ctx, const char* label, UiVec2 size, bool selected);
bool ui_button_icon(UiContext* ctx, uint64_t icon, UiVec2 size);
bool ui_button_icon_toggle(UiContext* ctx, uint64_t icon, UiVec2 size, bool selected);
bool ui_color_swatch(UiContext* ctx, const char* label, uint32_t color, UiVec2 size);
// Where widgets are drawn: the clip of the nearest enclosing child region, else the content.
UiRect ui__visible_area(const UiContext* ctx);
// Hover and press of a widget (hot id, hand cursor, active id and click flash on a left press).
bool ui__widget_press(UiContext* ctx, UiId id, UiRect r);

// ---- Highlight flash: 0.7 for 0.02 s, then fading to 0 over 0.2 s. Rectangles within 0.5 px
// are the same flash. ui_flash_frame_begin runs once per frame before ui_begin_frame.
void ui_flash_trigger(UiContext* ctx, UiRect r);
float ui_flash_alpha(const UiContext* ctx, UiRect r);
void ui_flash_draw(UiContext* ctx, UiRect r, float radius);
void ui_flash_frame_begin(UiContext* ctx);

// ---- Child regions and scrolling. Scroll offsets live in 32 states keyed by id; the least
// recently used one is reused (and its offset lost) when a 33rd id needs one.
// begin_child returns false (and pushes nothing: do not call end_child) for an empty region.
bool ui_begin_child(UiContext* ctx, const char* label, UiVec2 size, bool scrollable);
// A scrollable child region whose wheel moves `wheel_step_px` pixels a step instead of the
// toolkit's own step (a step that is not positive is a programming error).
bool ui_begin_child_wheel(UiContext* ctx, const char* label, UiVec2 size, float wheel_step_px);
void ui_end_child(UiContext* ctx);
void ui_scrollbar_v(UiContext* ctx, const char* region_label, UiRect track, float content_h);
// A scrollbar over an offset the caller owns; returns the new offset, also stored in *scroll_y.
float ui_scrollbar_v_external(UiContext* ctx, const char* region_label, UiRect track, UiRect area, float content_h,
                              float row_stride, float* scroll_y);

struct UiScrollArea {
    float x, y;
    float content_w;
    float h;
    float scroll_y;
    uint8_t has_bar;
};
// A clipped area with a thin bar at its right edge; the caller draws from the cursor and ends
// the area with ui_draw_scissor_pop.
UiScrollArea ui_scroll_begin(UiContext* ctx, const char* id, UiRect region, float nat_h, float wheel_step,
                             float* scroll_y);
float ui__scroll_viewport(UiRect rect, float content_inset, float fixed_h);
UiScrollState* ui__scroll_state(UiContext* ctx, UiId id);

// ---- Resize grip (run by ui_end_frame for resizable panels; exposed for the kit).
float ui__resize_grip_span(const UiContext* ctx);
float ui__resize_grip_min_side(const UiContext* ctx);  // the smallest width or height a drag leaves
UiRect ui__resize_grip_rect(const UiContext* ctx, const UiPanel* p);
bool ui__resize_grip_input(UiContext* ctx, UiPanel* p);  // true while hovered or dragged
void ui__resize_grip_draw(UiContext* ctx, const UiPanel* p, bool highlighted);
void ui__panel_apply_floor(UiPanel* p, float floor_w, float floor_h);
// True when an open dropdown popup of another panel covers the mouse for the current panel.
bool ui__popup_blocks(const UiContext* ctx);
