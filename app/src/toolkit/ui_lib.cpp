// [SECTION] Constants
// [SECTION] Assertions
// [SECTION] Small helpers
// [SECTION] Theme
// [SECTION] Context
// [SECTION] Panels
// [SECTION] Resize grip
// [SECTION] Frame
// [SECTION] Draw command list
// [SECTION] Ids
// [SECTION] Layout
// [SECTION] Basic widgets
// [SECTION] Highlight flash
// [SECTION] Child regions and scrolling
#define UI_ASSERT_SOURCE "app/src/toolkit/ui_lib.cpp"
#include "toolkit/ui_lib.h"

#include "platform/os/os_crash.h"
#include "toolkit/color.h"
#include "toolkit/ui_input_text_pc.h"
#include "toolkit/ui_lib_internal.h"
#include "toolkit/utf8_decode.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

// [SECTION] Constants

static const uint32_t UI__FNV32_BASIS = 2166136261u;
static const uint32_t UI__FNV32_PRIME = 16777619u;

// The life is the hold plus the fade, 0.02 + 0.2 = 0.22 s. Change them together: ui_flash_alpha
// asserts that the faded fraction stays within 0 to 1, and a longer life alone would break that.
static const double UI__FLASH_HOLD_S = 0.02;   // full strength
static const double UI__FLASH_FADE_S = 0.2;    // then fading
static const double UI__FLASH_LIFE_S = 0.22;
static const float UI__FLASH_PEAK = 0.7f;
// A flash is found again by its rectangle, not by an id; x, y, width and height must each differ
// by less than this.
static const float UI__FLASH_SAME_PX = 0.5f;

// A second grip press within this time, and within the pixel distance below on each axis, counts
// as a double press. The distance is in plain pixels, not scaled by the display.
static const double UI__GRIP_DOUBLE_S = 0.5;
static const float UI__GRIP_DOUBLE_PX = 4.0f;

static const float UI__CHILD_WHEEL_PX = 30.0f;
// Keeps the thumb of very long content big enough to grab: a 200 px track over 10000 px of content
// would otherwise give a thumb of 4 px.
static const float UI__THUMB_MIN_PX = 12.0f;
static const float UI__SCROLL_BAR_DP = 6.0f;

static const double UI__SPINNER_CYCLE_S = 1.2;

// Commands kept back for each panel still to run in a frame (at most half the list for all of
// them), so that one panel drawing far too much loses its own drawing only.
static const uint32_t UI__PANEL_CMD_ROOM = 256;

// Caps a user can reach; each warns once per stretch of frames that hit it.
enum : uint8_t {
    // Each cap has its own bit because overflow_now and overflow_before hold them all in one
    // value.
    UI__OVERFLOW_LAYERS = 1,
    UI__OVERFLOW_CMDS = 2,
    UI__OVERFLOW_ARENA = 4,
};

// [SECTION] Assertions

void ui_lib_fatal(const char* message, const char* source_path, int line, const char* func)
{
    os_crash_report(source_path, message, line, func);
}

void ui_assert_always_fail(const char* expr, const char* file, int line)
{
    fprintf(stderr, "UI_ASSERT_ALWAYS failed: %s (%s:%d)\n", expr, file, line);
    // abort() need not flush open streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

// [SECTION] Small helpers

static UiRect ui__panel_rect(const UiPanel* p) { return UiRect{p->x, p->y, p->w, p->h}; }

// FNV-1a: the byte is mixed in before the multiply. The running hash is a parameter, so a parent
// id can be passed in to seed a child id.
static uint32_t ui__fnv32_bytes(uint32_t h, const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        h ^= bytes[i];
        h *= UI__FNV32_PRIME;
    }
    return h;
}

// Packs a colour written as 0xRRGGBBAA into the red-lowest form.
static constexpr uint32_t ui__rgba(uint32_t rrggbbaa) { return color_from_rrggbbaa(rrggbbaa); }

// Prints when neither this frame nor the one before has hit the cap. A cap hit in a hundred frames
// running prints once; one frame without it makes the next hit print again.
static void ui__overflow(UiContext* ctx, uint8_t bit, const char* what)
{
    if (!(ctx->overflow_now & bit) && !(ctx->overflow_before & bit)) {
        fprintf(stderr, "WARN: %s\n", what);
        fflush(stderr);
    }
    ctx->overflow_now |= bit;
}

// ui__run_panel sets current_panel shortly before the frame callback and clears it afterwards, so
// layout and widget calls made outside a panel's callback fail here.
static void ui__require_panel(const UiContext* ctx) { UI_ASSERT(ctx->current_panel); }

// [SECTION] Theme

static const int UI__THEME_COLOURS = 28;
// The theme makers copy a whole colour table over the start of UiTheme, which works only while the
// 28 colours come first and without gaps. Adding a colour means changing the count and both
// tables; a table left short would be filled up with zeros, which are fully transparent.
static_assert(offsetof(UiTheme, pad) == UI__THEME_COLOURS * sizeof(uint32_t), "UiTheme starts with 28 colours");

// Filled by position: entry i lands in the i-th colour field of UiTheme, so reordering the fields
// means reordering both tables.
static const uint32_t UI__LIGHT_COLOURS[UI__THEME_COLOURS] = {
    ui__rgba(0xFFFFFFFF), ui__rgba(0xB6B6B9FF), ui__rgba(0xFFFFFFFF), ui__rgba(0xD6D6D8FF), ui__rgba(0xD6D6D8FF),
    ui__rgba(0xB6B6B9FF), ui__rgba(0x000000FF), ui__rgba(0xFFFFFFFF), ui__rgba(0xB6B6B9FF), ui__rgba(0x000000FF),
    ui__rgba(0xFFFFFFFF), ui__rgba(0x0E0E17FF), ui__rgba(0x0E0E17FF), ui__rgba(0x787685FF), ui__rgba(0xB4B4BCFF),
    ui__rgba(0xFFFFFFFF), ui__rgba(0x0000003C), ui__rgba(0x0E0E17FF), ui__rgba(0xFFFFFFFF), ui__rgba(0xF7F6F2FF),
    ui__rgba(0xD6CFCBFF), ui__rgba(0xB6B6B9FF), ui__rgba(0x787A80FF), ui__rgba(0x0E0E17FF), ui__rgba(0x0E0E17FF),
    ui__rgba(0x969498FF), ui__rgba(0xD6D0D0FF), ui__rgba(0x0E0E17FF),
};

static const uint32_t UI__DEFAULT_COLOURS[UI__THEME_COLOURS] = {
    ui__rgba(0x202225F8), ui__rgba(0x40444AFF), ui__rgba(0x383C42FF), ui__rgba(0x484E56FF), ui__rgba(0x606872FF),
    ui__rgba(0x606872FF), ui__rgba(0x8C949EFF), ui__rgba(0x181A1EFF), ui__rgba(0x50565EFF), ui__rgba(0xE8EAEEFF),
    ui__rgba(0x181A1EFF), ui__rgba(0xE8EAEEFF), ui__rgba(0xE8EAEEFF), ui__rgba(0xA0A6AEFF), ui__rgba(0x64686EFF),
    ui__rgba(0x101216FF), ui__rgba(0x00000064), ui__rgba(0xE8EAEEFF), ui__rgba(0x202225FF), ui__rgba(0x32353AFF),
    ui__rgba(0x8C949EFF), ui__rgba(0x606872FF), ui__rgba(0x969EA8FF), ui__rgba(0xE8EAEEFF), ui__rgba(0xE8EAEEFF),
    ui__rgba(0x8C949EFF), ui__rgba(0xD6D0D0FF), ui__rgba(0x0E0E17FF),
};

// Sets what both themes share. The plain font sizes leave out the display scale and the _px ones
// include it: with d = 1.5 and b = 16, font_md is 16 and font_md_px is 24.
static void ui__theme_fonts(UiTheme* t, float d, float b)
{
    t->radius = 0.0f;
    // Whole pixels and at least one: a scale of 1.5 gives 1, 2.0 gives 2, and 0.75 still gives 1
    // instead of no border.
    t->border = ui__maxf(1.0f, floorf(d));
    t->font_sm = 0.85f * b;
    t->font_md = b;
    t->font_lg = 1.25f * b;
    t->font_sm_px = t->font_sm * d;
    t->font_md_px = t->font_md * d;
    t->font_lg_px = t->font_lg * d;
    // Seconds the press flash of a button takes to fade; ui__button skips the flash when this is
    // zero.
    t->fade = 0.2f;
}

// Spacing here comes from fixed units times the display scale and does not follow the base font.
// At a scale of 2, pad is 24 and input_h is 2 * 24 + 32 = 80.
UiTheme ui_theme_default(float dpi_scale, float base_font_px)
{
    UI_ASSERT(dpi_scale > 0.0f);
    UI_ASSERT(base_font_px > 0.0f);
    UiTheme t;
    memset(&t, 0, sizeof t);
    memcpy(&t, UI__DEFAULT_COLOURS, sizeof UI__DEFAULT_COLOURS);
    float d = dpi_scale;
    ui__theme_fonts(&t, d, base_font_px);
    t.pad = 12.0f * d;
    t.gap = 8.0f * d;
    t.row_h_small = 28.0f * d;
    t.input_h = 2.0f * t.pad + 16.0f * d;
    t.icon_px = 16.0f * d;
    return t;
}

// Unlike the dark theme, spacing follows the base font. With a font of 16 at scale 1, pad and gap
// are 8, row_h_small is 16 + 13.6 = 29.6 and input_h is 16 + 20 = 36.
UiTheme ui_theme_default_light(float dpi_scale, float base_font_px)
{
    UI_ASSERT(dpi_scale > 0.0f);
    UI_ASSERT(base_font_px > 0.0f);
    UiTheme t;
    memset(&t, 0, sizeof t);
    memcpy(&t, UI__LIGHT_COLOURS, sizeof UI__LIGHT_COLOURS);
    float d = dpi_scale;
    // Has to run before the heights below, which read font_sm_px and font_lg_px.
    ui__theme_fonts(&t, d, base_font_px);
    t.pad = 0.5f * base_font_px * d;
    t.gap = 0.5f * base_font_px * d;
    t.row_h_small = 2.0f * t.pad + t.font_sm_px;
    t.input_h = 2.0f * t.pad + t.font_lg_px;
    t.icon_px = t.font_lg_px;
    return t;
}

// [SECTION] Context

void ui_context_init(UiContext* ctx, const UiContextDesc* desc)
{
    UI_ASSERT(ctx);
    UI_ASSERT(desc);
    // These five backend calls are required. The icon, image, ascent, bounds and cursor calls may
    // be missing; they are checked where they are used.
    UI_ASSERT(desc->backend.submit_draw_list);
    UI_ASSERT(desc->backend.measure_text_width);
    UI_ASSERT(desc->backend.text_cap_height);
    UI_ASSERT(desc->backend.text_visual_advance);
    UI_ASSERT(desc->backend.now_seconds);
    UI_ASSERT(desc->panel_storage);
    UI_ASSERT(desc->panel_capacity > 0u);
    UI_ASSERT(desc->cmd_storage);
    UI_ASSERT(desc->cmd_capacity > 0u);
    UI_ASSERT(desc->arena_memory);
    UI_ASSERT(desc->arena_size > 0u);
    UI_ASSERT(desc->dpi_scale > 0.0f);
    UI_ASSERT(desc->base_font_px > 0.0f);

    // Clears whatever ctx held, so it can be raw memory on entry. The panel, command and arena
    // storage is kept by pointer, not copied, and must outlive the context.
    memset(ctx, 0, sizeof *ctx);
    ctx->backend = desc->backend;
    ctx->panels = desc->panel_storage;
    ctx->panel_capacity = desc->panel_capacity;
    ctx->draw_list.cmds = desc->cmd_storage;
    ctx->draw_list.capacity = desc->cmd_capacity;
    ctx->arena_memory = desc->arena_memory;
    ctx->arena_size = desc->arena_size;
    ctx->dpi_scale = desc->dpi_scale;
    ctx->base_font_px = desc->base_font_px;
    // Starts above 0, the z order ui_panel_create gives, so a panel shown later lies in front of
    // those that were never shown or raised.
    ctx->next_z_order = 1;
    // A theme counts as given when its panel_bg or font_md is set. A zeroed description therefore
    // gets the default dark theme, and so does one that fills in other fields only.
    bool given = desc->theme.panel_bg != 0 || desc->theme.font_md != 0.0f;
    ctx->theme = given ? desc->theme : ui_theme_default(desc->dpi_scale, desc->base_font_px);
    memset(ctx->panels, 0, sizeof(UiPanel) * ctx->panel_capacity);
}

// Must be called outside a frame. Each on_destroy runs in slot order while its panel is still
// marked alive, and the text cache is freed last, after every callback has finished.
void ui_context_shutdown(UiContext* ctx)
{
    UI_ASSERT(ctx);
    UI_ASSERT(!ctx->in_frame);
    for (uint32_t i = 0; i < ctx->panel_count; i++) {
        UiPanel* p = &ctx->panels[i];
        if (!p->alive) continue;
        if (p->on_destroy) p->on_destroy(ctx, p);
        p->alive = 0;
    }
    ctx->panel_count = 0;
    ui__text_body_cache_free(ctx);
}

const UiTheme* ui_theme(const UiContext* ctx) { return &ctx->theme; }

float ui_dpi_scale(const UiContext* ctx)
{
    UI_ASSERT(ctx->dpi_scale > 0.0f);
    return ctx->dpi_scale;
}

const UiInput* ui_input(const UiContext* ctx) { return &ctx->input; }

uint64_t ui_icon_create(UiContext* ctx, const UiIconDesc* desc)
{
    UI_ASSERT(ctx->backend.icon_create);
    uint64_t h = ctx->backend.icon_create(ctx->backend.user, desc);
    // Failure to create an icon stops here, so callers get a usable handle and need no check of
    // their own. Images use the same invalid value.
    UI_ASSERT(h != UI_ICON_INVALID);
    return h;
}

uint64_t ui_image_create(UiContext* ctx, const UiImageDesc* desc)
{
    UI_ASSERT(ctx->backend.image_create);
    uint64_t h = ctx->backend.image_create(ctx->backend.user, desc);
    UI_ASSERT(h != UI_ICON_INVALID);
    return h;
}

void ui_icon_destroy(UiContext* ctx, uint64_t handle)
{
    UI_ASSERT(ctx->backend.icon_destroy);
    ctx->backend.icon_destroy(ctx->backend.user, handle);
}

float ui_text_measure_width(UiContext* ctx, const char* s, uint32_t len, float font_px, uint8_t font_flags,
                            float tracking)
{
    return ctx->backend.measure_text_width(ctx->backend.user, s, len, font_px, font_flags, tracking);
}

float ui_text_cap_height(UiContext* ctx, float font_px, uint8_t font_flags)
{
    return ctx->backend.text_cap_height(ctx->backend.user, font_px, font_flags);
}

float ui_text_ascent(UiContext* ctx, float font_px, uint8_t font_flags)
{
    // ui_context_init does not require this callback, so a backend without it works until somebody
    // asks for the ascent.
    UI_ASSERT(ctx->backend.text_ascent);
    return ctx->backend.text_ascent(ctx->backend.user, font_px, font_flags);
}

float ui_text_bounds(UiContext* ctx, const char* s, uint32_t len, float font_px, uint8_t font_flags, float tracking,
                     float out_box[4])
{
    UI_ASSERT(ctx->backend.text_bounds);
    return ctx->backend.text_bounds(ctx->backend.user, s, len, font_px, font_flags, tracking, out_box);
}

// Flashes, double presses and the spinner all read this clock; the flashes and presses use
// differences between two readings, so its zero point does not matter to them.
static double ui__now(const UiContext* ctx) { return ctx->backend.now_seconds(ctx->backend.user); }

// [SECTION] Panels

UiPanel* ui_panel_create(UiContext* ctx, const UiPanelDesc* desc)
{
    UI_ASSERT(ctx);
    UI_ASSERT(desc);
    UI_ASSERT(desc->name);
    UI_ASSERT(desc->frame);
    UI_ASSERT(desc->layer_span <= (uint32_t)UI_SUB_LAYERS_MAX);
    UI_ASSERT(ctx->panel_count < ctx->panel_capacity);
    // Slots are handed out in order and not given back before ui_context_shutdown, so a panel
    // pointer and its index stay valid for the life of the context.
    UiPanel* p = &ctx->panels[ctx->panel_count++];
    memset(p, 0, sizeof *p);
    // The pointer is stored, not the text. The name must stay valid as long as the panel, since
    // ui__run_panel hashes it in each frame the panel runs.
    p->name = desc->name;
    p->flags = desc->flags;
    // A span of 0 in the description means one sub-layer. The assertion above bounds the value
    // before it is narrowed to a byte.
    p->layer_span = (uint8_t)(desc->layer_span ? desc->layer_span : 1u);
    p->ctx = ctx;
    p->w = desc->size.x;
    p->h = desc->size.y;
    // The described size is kept three times: as the current size, as the width that later minimum
    // sizes may not go below, and as the first floor for the content layout.
    p->declared_size = desc->size;
    p->floor_size = desc->size;
    p->on_create = desc->on_create;
    p->frame_cb = desc->frame;
    p->on_destroy = desc->on_destroy;
    p->after_render = desc->after_render;
    p->on_event = desc->on_event;
    p->user_data = desc->user_data;
    p->visible = (desc->flags & UI_PF_PERSISTENT) ? 1 : 0;
    p->alive = 1;
    p->z_order = 0;
    // Runs last, so the callback sees a complete panel and may already move it, resize it or show
    // it.
    if (p->on_create) p->on_create(ctx, p);
    return p;
}

// Also brings the panel to the front, even if it was visible before, because it takes the next
// free z order.
void ui_panel_show(UiPanel* p)
{
    UI_ASSERT(p);
    UI_ASSERT(p->ctx->next_z_order < UINT32_MAX);
    p->visible = 1;
    p->z_order = p->ctx->next_z_order++;
}

void ui_panel_hide(UiPanel* p)
{
    UI_ASSERT(p);
    UI_ASSERT(p->alive);
    // A persistent panel is visible from its creation and may not be hidden. Hiding another keeps
    // its position, size and z order.
    UI_ASSERT(!(p->flags & UI_PF_PERSISTENT));
    p->visible = 0;
}

bool ui_panel_is_visible(const UiPanel* p) { return p && p->alive && p->visible; }

void ui_panel_raise(UiPanel* p)
{
    UI_ASSERT(p);
    // The panel that holds the last number handed out is in front already. Returning here keeps
    // repeated presses on it from using up z orders. With five panels numbered 0 to 4, the next is
    // 5 and panel 4 stops here.
    if (p->z_order + 1u == p->ctx->next_z_order) return;
    UI_ASSERT(p->ctx->next_z_order < UINT32_MAX);
    p->z_order = p->ctx->next_z_order++;
}

void ui_panel_set_pos(UiPanel* p, UiVec2 pos)
{
    UI_ASSERT(p);
    p->x = pos.x;
    p->y = pos.y;
}

// Changes the current size only. The floor and the preferred size stay, so the next
// ui__panel_apply_floor that takes effect replaces what is set here.
void ui_panel_set_size(UiPanel* p, UiVec2 size)
{
    UI_ASSERT(p);
    UI_ASSERT(size.x > 0.0f && size.y > 0.0f);
    p->w = size.x;
    p->h = size.y;
}

UiRect ui_panel_rect(const UiPanel* p)
{
    UI_ASSERT(p);
    return ui__panel_rect(p);
}

const char* ui_panel_name(const UiPanel* p)
{
    UI_ASSERT(p);
    return p->name;
}

UiPanel* ui_panel_at_index(UiContext* ctx, uint32_t i)
{
    UI_ASSERT(i < ctx->panel_count);
    return &ctx->panels[i];
}

void ui__panel_apply_floor(UiPanel* p, float floor_w, float floor_h)
{
    UI_ASSERT(floor_w > 0.0f && floor_h > 0.0f);
    // The preferred size left by the resize grip wins over the floor, axis by axis, with 0 meaning
    // no preference. A floor of 300 x 200 and a preference of 250 x 0 give a panel of 250 x 200,
    // whose content ui__panel_content still lays out for a width of 300.
    p->floor_size = UiVec2{floor_w, floor_h};
    p->w = p->preferred_size.x > 0.0f ? p->preferred_size.x : floor_w;
    p->h = p->preferred_size.y > 0.0f ? p->preferred_size.y : floor_h;
}

void ui_panel_set_min_size(UiPanel* p, UiVec2 min)
{
    UI_ASSERT(p);
    UI_ASSERT(min.x > 0.0f && min.y > 0.0f);
    // The width may not go below the one the panel was created with, but the height may.
    ui__panel_apply_floor(p, ui__maxf(min.x, p->declared_size.x), min.y);
}

void ui_panel_set_min_height(UiPanel* p, float min_h)
{
    UI_ASSERT(p);
    // Half a pixel of difference is ignored, so a content height measured anew each frame does not
    // make the panel jitter: at a height of 200, a request for 200.4 changes nothing, the floor
    // included.
    if (fabsf(p->h - min_h) <= 0.5f) return;
    UI_ASSERT(min_h > 0.0f);
    // The width stays as the panel's width rule last set it: only the height follows.
    ui__panel_apply_floor(p, ui__maxf(p->floor_size.x, p->declared_size.x), min_h);
}

bool ui_panel_take_size_dirty(UiPanel* p, UiVec2* out_preferred)
{
    UI_ASSERT(p);
    // Reading clears the mark, so a finished resize or a reset is reported once. The preferred
    // size is written out even when nothing changed; a value of 0 x 0 means the size follows the
    // content.
    bool dirty = p->size_dirty != 0;
    if (out_preferred) *out_preferred = p->preferred_size;
    p->size_dirty = 0;
    return dirty;
}

void ui_panel_clamp_to_viewport(UiPanel* p, UiRect view)
{
    UI_ASSERT(p);
    UI_ASSERT(view.w > 0.0f && view.h > 0.0f);
    const UiTheme* t = &p->ctx->theme;
    // The panel must fit sideways, but downwards only a band this high has to stay in view. With
    // pad 12 and icon 16 the band is 40: in an 800 x 600 view a 300 px wide panel can go as far as
    // x = 500 and y = 560.
    float title_h = 2.0f * t->pad + t->icon_px;
    UI_ASSERT(title_h > 0.0f);
    UI_ASSERT(p->w >= 0.0f && p->h >= 0.0f);
    // The user can make the window lower than a title band: the panel then keeps to its top.
    float x_max = ui__maxf(view.x, view.x + view.w - p->w);
    float y_max = ui__maxf(view.y, view.y + view.h - title_h);
    p->x = ui__minf(x_max, ui__maxf(view.x, p->x));
    p->y = ui__minf(y_max, ui__maxf(view.y, p->y));
}

void ui_panel_center_in(UiPanel* p, UiRect frame)
{
    UI_ASSERT(p);
    UI_ASSERT(frame.w > 0.0f && frame.h > 0.0f);
    p->x = frame.x + (frame.w - p->w) * 0.5f;
    p->y = frame.y + (frame.h - p->h) * 0.5f;
    // Needed when the panel is larger than the frame: a height of 700 centred in 600 gives y =
    // -50, which would put the title out of reach; the clamp brings it back to the top.
    ui_panel_clamp_to_viewport(p, frame);
}

// Whether the last ui_end_frame left panel slot i out (it was not drawn).
static bool ui__panel_skipped(const UiContext* ctx, uint32_t i)
{
    // The mask has 64 bits, and shifting by 64 or more is undefined, so the index is tested first.
    return i < 64u && ((ctx->skipped_panels >> i) & 1u) != 0;
}

UiPanel* ui_topmost_panel_at(UiContext* ctx, UiVec2 point)
{
    UiPanel* best = NULL;
    for (uint32_t i = 0; i < ctx->panel_count; i++) {
        UiPanel* p = &ctx->panels[i];
        if (!p->alive || !p->visible || !ui__rect_contains(ui__panel_rect(p), point.x, point.y)) continue;
        // A panel that was not drawn must not catch the pointer; what the user sees beneath it
        // gets it instead.
        if (ui__panel_skipped(ctx, i)) continue;
        if (!best) {
            best = p;
            continue;
        }
        bool p_under = (p->flags & UI_PF_UNDERLAY) != 0;
        bool best_under = (best->flags & UI_PF_UNDERLAY) != 0;
        // Ties go to the later slot because ui__next_by_z hands out the lower slot first, which
        // draws the later one on top. The two rules must stay matched or clicks would go to the
        // covered panel.
        if (best_under && !p_under) best = p;                                   // normal beats underlay
        else if (p_under == best_under && p->z_order >= best->z_order) best = p;  // ties: later slot
    }
    return best;
}

// Tells whether an open dropdown popup lies between the mouse and the panel now running. The
// rectangle counts only when it is stamped with this frame, so one left from a closed popup blocks
// nothing.
bool ui__popup_blocks(const UiContext* ctx)
{
    const UiDropdownState* dd = &ctx->dd;
    if (dd->dd_frame != ctx->frame_index) return false;
    // The popup's own widgets, and those of the panel that hosts it, must still react to the
    // mouse.
    if (dd->drawing_popup) return false;
    if (dd->popup_panel && ctx->current_panel == dd->popup_panel) return false;
    return dd->popup.w > 0.0f && dd->popup.h > 0.0f && ui__mouse_in(ctx, dd->popup);
}

bool ui_panel_owns_hover(const UiContext* ctx, const UiPanel* p)
{
    // A NULL panel owns nothing, even when no panel is hovered and the two pointers would compare
    // equal.
    return p && ctx->hovered == p && !ui__popup_blocks(ctx);
}

bool ui_panel_owns_click(const UiContext* ctx, const UiPanel* p, uint32_t button)
{
    UI_ASSERT(button < UI_MB_COUNT);
    return ctx->input.pressed[button] && ui_panel_owns_hover(ctx, p);
}

// [SECTION] Resize grip

float ui__resize_grip_span(const UiContext* ctx)
{
    const UiTheme* t = &ctx->theme;
    float d = ctx->dpi_scale;
    // The larger of 10 units and two thirds of the padding: at scale 1 with pad 12 that is max(10,
    // 8) = 10. The assertion makes sure the grip reaches past the rounded corner and the border.
    float s0 = ui__maxf(d > 0.0f ? 10.0f * d : 10.0f, (2.0f / 3.0f) * t->pad);
    UI_ASSERT(s0 > t->radius + t->border);
    return s0;
}

float ui__resize_grip_min_side(const UiContext* ctx)
{
    const UiTheme* t = &ctx->theme;
    float d = ctx->dpi_scale > 0.0f ? ctx->dpi_scale : 1.0f;
    // The smallest side a drag can leave, so that the grip itself still fits: at scale 1 with a 1
    // px border and no radius it is 10 + 1 + 0 + 4 = 15.
    return ui__resize_grip_span(ctx) + t->border + t->radius + 4.0f * d;
}

UiRect ui__resize_grip_rect(const UiContext* ctx, const UiPanel* p)
{
    float b = ctx->theme.border;
    // The corner lies inside the border, and adding 0.5 before floorf rounds to whole pixels. A
    // panel at x = 100, 300 wide, with a border of 1 has its corner at 399; a span of 10 gives a
    // side of 9 and a left edge at 390.
    float cx = floorf(p->x + p->w - b + 0.5f);
    float cy = floorf(p->y + p->h - b + 0.5f);
    float s = floorf(ui__resize_grip_span(ctx) - b + 0.5f);
    return UiRect{cx - s, cy - s, s, s};
}

bool ui__resize_grip_input(UiContext* ctx, UiPanel* p)
{
    // Handles a press first, then the drag, so a drag begun in this frame is already applied in
    // it. The result says whether the grip holds the mouse; ui__run_panel stores it to keep
    // widgets off the press.
    UiGripState* g = &ctx->grip;
    const UiInput* in = &ctx->input;
    UiVec2 mouse = {in->mouse_x, in->mouse_y};
    bool hovered = ui_panel_owns_hover(ctx, p) && ui__mouse_in(ctx, ui__resize_grip_rect(ctx, p));

    if (hovered && in->pressed[0]) {
        double now = ui__now(ctx);
        // Both presses must be on the grip, since the count and position are recorded under that
        // condition alone.
        bool is_double = g->press_count == 1 && now - g->press_time < UI__GRIP_DOUBLE_S &&
                         fabsf(mouse.x - g->press_pos.x) < UI__GRIP_DOUBLE_PX &&
                         fabsf(mouse.y - g->press_pos.y) < UI__GRIP_DOUBLE_PX;
        if (is_double) {
            // Back to the content-driven size; the count restarts so a third press drags.
            p->preferred_size = UiVec2{0.0f, 0.0f};
            // The current width and height stay for now; the floor takes over when
            // ui__panel_apply_floor next runs. The mark lets the owner learn of the reset through
            // ui_panel_take_size_dirty.
            p->size_dirty = 1;
            g->press_count = 0;
        } else {
            g->drag_panel = p;
            // The drag works from the mouse and size at its start rather than from steps per
            // frame. When the mouse goes past the minimum size and comes back, the corner meets it
            // again at the same spot.
            g->drag_start_mouse = mouse;
            g->drag_start_size = UiVec2{p->w, p->h};
            g->press_count = 1;
        }
        g->press_time = now;
        g->press_pos = mouse;
    }

    bool dragging = false;
    if (g->drag_panel == p) {
        if (in->down[0]) {
            float m = ui__resize_grip_min_side(ctx);
            float w = ui__maxf(m, g->drag_start_size.x + (mouse.x - g->drag_start_mouse.x));
            float h = ui__maxf(m, g->drag_start_size.y + (mouse.y - g->drag_start_mouse.y));
            p->w = w;
            p->h = h;
            // Remembered as the user's choice, so later changes of the content floor no longer
            // alter the size.
            p->preferred_size = UiVec2{w, h};
            dragging = true;
        } else {
            g->drag_panel = NULL;
            // Marked when the button comes up, not during the drag, so one drag is reported once.
            p->size_dirty = 1;
        }
    }

    // During a drag the result is true even when the fast-moving mouse is off the grip, so the
    // cursor shape holds and no widget takes over.
    if (hovered || dragging) {
        ui_request_cursor(ctx, UI_CURSOR_RESIZE_DIAG);
        return true;
    }
    return false;
}

void ui__resize_grip_draw(UiContext* ctx, const UiPanel* p, bool highlighted)
{
    const UiTheme* t = &ctx->theme;
    UiRect g = ui__resize_grip_rect(ctx, p);
    float cx = g.x + g.w, cy = g.y + g.h, s = g.w;
    // One diagonal from the grip's lower left to its upper right.
    ui_draw_line_aa(ctx, cx - s, cy, cx, cy - s, t->border, highlighted ? t->text_muted : t->panel_border);
}

// [SECTION] Frame

// Steps 3 and 4 of the frame start: the panel under the mouse, or the open popup's panel
// (or its owner) while the mouse is over the popup.
static void ui__hover_update(UiContext* ctx)
{
    // Hit testing leaves out the panels skipped by the last plan, so a new plan calls for running
    // this again, as ui_end_frame does.
    ctx->hovered = ui_topmost_panel_at(ctx, UiVec2{ctx->input.mouse_x, ctx->input.mouse_y});
    const UiDropdownState* dd = &ctx->dd;
    if (dd->open_id != UI_ID_NONE && dd->owner && dd->popup.w > 0.0f && dd->popup.h > 0.0f &&
        ui__mouse_in(ctx, dd->popup))
        ctx->hovered = dd->popup_panel ? dd->popup_panel : dd->owner;
}

// Starts a frame; calls must alternate with ui_end_frame. The input is copied, so the caller's
// struct may change afterwards. Hover is worked out last because it needs the new mouse position.
void ui_begin_frame(UiContext* ctx, const UiInput* input)
{
    UI_ASSERT(ctx);
    UI_ASSERT(input);
    UI_ASSERT(!ctx->in_frame);
    UI_ASSERT(input->text_len <= UI_TEXT_INPUT_MAX);
    UI_ASSERT(input->key_count <= UI_KEYS_PRESSED_MAX);
    ctx->input = *input;
    // Memory handed out in the last frame is reused from here on. Strings and vertices in the old
    // draw list live there, so ui_render has to come before the next ui_begin_frame.
    ctx->arena_used = 0;
    ctx->draw_list.count = 0;
    ctx->frame_index += 1;
    // Moves the hit caps of the last frame aside so ui__overflow can tell a new stretch from a
    // continuing one.
    ctx->overflow_before = ctx->overflow_now;
    ctx->overflow_now = 0;
    ctx->draw_cut = 0;
    ctx->cmd_limit = ctx->draw_list.capacity;

    ctx->scissor_recorded = 0;
    ctx->requested_cursor = 0;
    ctx->in_frame = 1;

    UiDropdownState* dd = &ctx->dd;
    // Renews the stamp of an open popup before any panel runs, so the popup already shields the
    // widgets beneath it, including those of panels that run before its owner.
    if (dd->open_id != UI_ID_NONE) dd->dd_frame = ctx->frame_index;
    ui__hover_update(ctx);
}

static bool ui__panel_is_underlay(const UiPanel* p) { return (p->flags & UI_PF_UNDERLAY) != 0; }

// Smallest z order among alive panels not in `taken` (ties to the lower slot); -1 when none.
static int ui__next_by_z(const UiContext* ctx, uint64_t taken, int kind_filter)
{
    // Calling this again and again with the growing mask walks the panels in z order without
    // sorting or moving them. A filter of -1 takes every living panel, hidden ones too; 0 takes
    // visible normal panels and 1 visible underlays.
    int best = -1;
    for (uint32_t i = 0; i < ctx->panel_count; i++) {
        const UiPanel* p = &ctx->panels[i];
        // The mask has one bit per slot, so slot numbers must stay below 64; ui_end_frame asserts
        // the panel count before it starts walking.
        if (!p->alive || (taken >> i) & 1u) continue;
        if (kind_filter >= 0) {
            if (!p->visible || (int)ui__panel_is_underlay(p) != kind_filter) continue;
        }
        if (best < 0 || p->z_order < ctx->panels[best].z_order) best = (int)i;
    }
    return best;
}

static void ui__layout_reset(UiContext* ctx, UiRect content)
{
    // Each panel starts from a clean layout: nothing carries over from the panel before it, not
    // the last item, the open frames or the measured size of a flow.
    ctx->last_item = UiRect{0, 0, 0, 0};
    ctx->last_item_id = UI_ID_NONE;
    memset(&ctx->layout, 0, sizeof ctx->layout);
    ctx->last_flow_size = UiVec2{0, 0};
    ctx->content = content;
    ctx->cursor = UiVec2{content.x, content.y};
    ctx->line_top = content.y;
    ctx->line_h = 0.0f;
}

static UiRect ui__panel_content(const UiContext* ctx, const UiPanel* p)
{
    float i = ctx->theme.pad + ctx->theme.border;
    // Content is laid out for the larger of the panel and its floor. A panel dragged smaller keeps
    // its layout and is clipped instead of squeezed. With pad 12 and border 1 a width of 300
    // leaves 274.
    float w = ui__maxf(0.0f, ui__maxf(p->w, p->floor_size.x) - 2.0f * i);
    float h = ui__maxf(0.0f, ui__maxf(p->h, p->floor_size.y) - 2.0f * i);
    return UiRect{p->x + i, p->y + i, w, h};
}

// Steps 4 to 11 for one panel whose sub-layers fit (ui__plan_sub_layers); `later` planned
// panels run after it and keep their room in the draw list.
static void ui__run_panel(UiContext* ctx, UiPanel* p, uint32_t* sub_layer, uint32_t later, uint32_t room)
{
    const UiTheme* t = &ctx->theme;
    bool underlay = ui__panel_is_underlay(p);
    // Multiplied in 64 bits so it cannot wrap. With a capacity of 4096, three panels to come and a
    // room of 256, this panel may fill the list up to 4096 - 768 = 3328 commands.
    uint64_t kept = (uint64_t)later * room;
    ctx->cmd_limit = kept < ctx->draw_list.capacity ? ctx->draw_list.capacity - (uint32_t)kept : 0;
    ctx->draw_cut = 0;  // a panel before this one may have been cut: this one draws afresh

    // 4.
    UI_ASSERT(p->frame_cb);
    UI_ASSERT(p->layer_span >= 1u);
    // Hands this panel its run of sub-layers; the next one starts after its span.
    p->layer_base = (uint8_t)*sub_layer;
    *sub_layer += p->layer_span;
    // Comes before any drawing of the panel, so its chrome, content and grip all follow the layer
    // command.
    ui_set_layer(ctx, p->layer_base);

    // 5. Grip input before the callback, so widgets under an active grip keep off the press.
    bool grip = (p->flags & UI_PF_RESIZABLE) && !underlay;
    ctx->grip_active = grip ? (uint8_t)ui__resize_grip_input(ctx, p) : 0;
    bool grip_lit = ctx->grip_active != 0;

    // 6. Chrome.
    if (!underlay && !(p->flags & UI_PF_NO_CHROME))
        ui_draw_rect_rounded_bordered(ctx, ui__panel_rect(p), t->radius, t->panel_bg, t->panel_border);

    // 7-8. Layout and ids.
    ui__layout_reset(ctx, ui__panel_content(ctx, p));
    ctx->current_panel = p;
    ctx->id_depth = 1;
    // The hash of the panel name is the root of the id stack, so the same label in two differently
    // named panels gives two ids.
    ctx->id_stack[0] = ui__fnv32_bytes(UI__FNV32_BASIS, (const uint8_t*)p->name, strlen(p->name));

    // 9-10.
    if (!underlay) ui_draw_scissor_push(ctx, ui__panel_rect(p));
    p->frame_cb(ctx, p, p->user_data);
    // Drawn after the content so that it lies on top, and still inside the panel's clip.
    if (grip) ui__resize_grip_draw(ctx, p, grip_lit);

    // 11.
    if (!underlay) ui_draw_scissor_pop(ctx);
    // The callback must close every row, column, child region, id and clip it opened. The clip
    // depth counts dropped pushes too, so the rule holds even for a panel whose drawing was cut.
    UI_ASSERT(ctx->layout.frame_depth == 0);
    UI_ASSERT(ctx->id_depth == 1);
    UI_ASSERT(ctx->scissor_depth == 0);
    ctx->current_panel = NULL;
    ctx->id_depth = 0;
    ctx->grip_active = 0;
}

// Many open panels can need more sub-layers than a frame has: the frontmost ones are then
// left out of this frame rather than stopping the program. Decided before any panel runs,
// so that what lies under a left-out panel gets the pointer in this same frame.
static void ui__plan_sub_layers(UiContext* ctx)
{
    ctx->skipped_panels = 0;
    uint32_t sub_layer = 0;
    bool cut = false;
    // Underlays come first and take the lowest sub-layers, in the same order as the drawing loop
    // of ui_end_frame.
    for (int kind = 1; kind >= 0; kind--) {
        uint64_t done = 0;
        for (int i; (i = ui__next_by_z(ctx, done, kind)) >= 0;) {
            done |= 1ull << i;
            const UiPanel* p = &ctx->panels[i];
            uint32_t span = p->layer_span >= 1u ? p->layer_span : 1u;
            // Once one panel does not fit, all those in front of it are left out as well, even
            // small ones. With 32 sub-layers and spans of 1, 10, 12, 12 and 1, the first three use
            // 23, the fourth would need 35, and the fifth goes with it.
            if (!cut && sub_layer + span > (uint32_t)UI_SUB_LAYERS_MAX) {
                ui__overflow(ctx, UI__OVERFLOW_LAYERS,
                             "ui_end_frame: open panels need more than 32 sub-layers; the frontmost are not drawn");
                cut = true;
            }
            if (cut) ctx->skipped_panels |= 1ull << i;
            else sub_layer += span;
        }
    }
}

void ui_end_frame(UiContext* ctx)
{
    // 1.
    UI_ASSERT(ctx);
    UI_ASSERT(ctx->in_frame);
    // Cleared before the callbacks set it anew. The active id lasts from the press until the left
    // button is up, which lets a held button keep its pressed look across frames.
    ctx->hot_id = UI_ID_NONE;
    if (!ctx->input.down[0]) ctx->active_id = UI_ID_NONE;
    UI_ASSERT(ctx->panel_count <= (uint32_t)UI_PANELS_MAX);

    // 2. Compact z orders to 0..n-1 in their present order.
    uint64_t taken = 0;
    // Orders of 3, 9 and 12 become 0, 1 and 2 with 3 as the next. Doing this in every frame keeps
    // the counter from growing towards its limit through shows and raises.
    uint32_t n = 0;
    for (int i; (i = ui__next_by_z(ctx, taken, -1)) >= 0;) {
        taken |= 1ull << i;
        ctx->panels[i].z_order = n++;
    }
    ctx->next_z_order = n > 0 ? n : 1;

    // 3. Underlay panels first, then normal ones, each back to front; the panels that do not
    //    fit give up the pointer before anything runs.
    uint64_t skipped_before = ctx->skipped_panels;
    ui__plan_sub_layers(ctx);
    // If the set of left-out panels changed, the hover found at the start of the frame may name a
    // panel that will not be drawn.
    if (ctx->skipped_panels != skipped_before) ui__hover_update(ctx);
    uint32_t sub_layer = 0;
    uint32_t planned = 0;
    for (uint32_t i = 0; i < ctx->panel_count; i++) {
        const UiPanel* p = &ctx->panels[i];
        // Counts the panels that will run, which sets how much of the list each must leave free
        // for the rest.
        planned += (p->alive && p->visible && !ui__panel_skipped(ctx, i)) ? 1u : 0u;
    }
    // With 4 panels and 4096 commands the share is 4096 / 8 = 512, so the fixed 256 applies; with
    // 1000 commands it is 125. Dividing by twice the count keeps the total within half the list.
    uint32_t room = planned > 0 ? ui__minu(UI__PANEL_CMD_ROOM, ctx->draw_list.capacity / (2u * planned)) : 0u;
    for (int kind = 1; kind >= 0; kind--) {
        uint64_t done = 0;
        // The next panel is looked up after each callback, so a panel hidden by an earlier
        // callback is no longer run and one shown by it can still be.
        for (int i; (i = ui__next_by_z(ctx, done, kind)) >= 0;) {
            done |= 1ull << i;
            if (ui__panel_skipped(ctx, (uint32_t)i)) continue;
            // A panel shown by a callback of this frame was not planned for: it waits for the
            // next frame when its sub-layers do not fit now.
            if (sub_layer + ctx->panels[i].layer_span > (uint32_t)UI_SUB_LAYERS_MAX) {
                ctx->skipped_panels |= 1ull << i;
                continue;
            }
            // Guarded because a panel shown by a callback was not counted, and an unsigned count
            // below zero would wrap and reserve a huge room.
            planned -= planned > 0 ? 1u : 0u;
            ui__run_panel(ctx, &ctx->panels[i], &sub_layer, planned, room);
        }
    }

    // 12.
    ctx->cmd_limit = ctx->draw_list.capacity;
    ctx->in_frame = 0;
}

// Call this after ui_end_frame and before the next ui_begin_frame, while the commands and the
// arena memory they point to are still intact.
void ui_render(UiContext* ctx)
{
    UI_ASSERT(ctx);
    UI_ASSERT(!ctx->in_frame);

    // 1. Union of the visible panels; an empty union is replaced rather than merged.
    UiRect u = {0, 0, 0, 0};
    for (uint32_t i = 0; i < ctx->panel_count; i++) {
        const UiPanel* p = &ctx->panels[i];
        if (!p->alive || !p->visible) continue;
        UiRect r = ui__panel_rect(p);
        if (u.w == 0.0f && u.h == 0.0f) {
            u = r;
            continue;
        }
        // Merges by corners: (10, 10, 100, 50) with (200, 0, 50, 50) gives corners 10, 0 and 250,
        // 60, so a rectangle of (10, 0, 240, 60).
        float x0 = ui__minf(u.x, r.x), y0 = ui__minf(u.y, r.y);
        float x1 = ui__maxf(u.x + u.w, r.x + r.w), y1 = ui__maxf(u.y + u.h, r.y + r.h);
        u = UiRect{x0, y0, x1 - x0, y1 - y0};
    }

    // 2.
    ctx->backend.submit_draw_list(ctx->backend.user, &ctx->draw_list, u);

    // 3. Over an underlay panel that asked for nothing the map view owns the cursor.
    if (ctx->backend.set_cursor && ctx->hovered) {
        // Over a normal panel a request of 0 is passed on too, which brings back the plain cursor
        // after a widget had changed it in an earlier frame.
        if (ctx->requested_cursor != 0 || !ui__panel_is_underlay(ctx->hovered))
            ctx->backend.set_cursor(ctx->backend.user, ctx->requested_cursor);
    }

    // 4.
    for (uint32_t i = 0; i < ctx->panel_count; i++) {
        UiPanel* p = &ctx->panels[i];
        // Runs after the draw list has been submitted.
        if (p->alive && p->visible && p->after_render) p->after_render(ctx, p, p->user_data);
    }
}

static void ui__capture(UiContext* ctx, const UiEvent* ev, UiPanel* p)
{
    // Only presses start a capture. Each button has its own, so two buttons held at once can
    // belong to two panels.
    if (ev->kind == UI_EV_PRESS && ev->button < UI_MB_COUNT) ctx->capture[ev->button] = p;
}

bool ui_panel_dispatch_event(UiContext* ctx, const UiEvent* ev)
{
    // True means the UI took the event. The steps go from the strongest claim to the weakest:
    // popup, capture, topmost normal panel, underlay. Releases and moves skip the popup test, so a
    // drag that ends over a popup still reaches the panel that began it.
    UI_ASSERT(ctx);
    UI_ASSERT(ev);
    const UiDropdownState* dd = &ctx->dd;

    // 1. The area under an open popup belongs to the popup.
    if ((ev->kind == UI_EV_PRESS || ev->kind == UI_EV_SCROLL) && dd->dd_frame == ctx->frame_index &&
        dd->popup.w > 0.0f && dd->popup.h > 0.0f && ui__rect_contains(dd->popup, ev->x, ev->y))
        return true;

    // 2. A release ends the capture of its button and goes to the capturing panel.
    if (ev->kind == UI_EV_RELEASE && ev->button < UI_MB_COUNT && ctx->capture[ev->button]) {
        UiPanel* p = ctx->capture[ev->button];
        // Cleared before the callback runs, so the capture is gone even if the panel no longer
        // listens.
        ctx->capture[ev->button] = NULL;
        if (!p->alive || !p->on_event) return false;
        p->on_event(ctx, p, ev, p->user_data);
        return true;
    }

    // 3. Moves follow a held capture.
    if (ev->kind == UI_EV_MOVE) {
        // With several buttons held, the lowest-numbered one whose panel listens gets the move,
        // wherever the mouse is.
        for (uint32_t b = 0; b < UI_MB_COUNT; b++) {
            UiPanel* p = ctx->capture[b];
            if (p && p->alive && p->on_event) {
                p->on_event(ctx, p, ev, p->user_data);
                return true;
            }
        }
    }

    // 4. The topmost normal panel.
    UiPanel* top = ui_topmost_panel_at(ctx, UiVec2{ev->x, ev->y});
    if (top && !ui__panel_is_underlay(top)) {
        // Raised before the callback, and whether or not the panel listens: a press anywhere on a
        // normal panel brings it to the front.
        if (ev->kind == UI_EV_PRESS) ui_panel_raise(top);
        // A consumed press also captures its button. A move that the panel does not consume goes
        // on to the underlay step, while a press or scroll stops at this panel.
        if (top->on_event && top->on_event(ctx, top, ev, top->user_data)) {
            ui__capture(ctx, ev, top);
            return true;
        }
        // A normal panel shields what lies beneath it from presses and scrolls.
        if (ev->kind == UI_EV_PRESS || ev->kind == UI_EV_SCROLL) return true;
    }

    // 5. The frontmost underlay panel under the point that listens.
    UiPanel* under = NULL;
    for (uint32_t i = 0; i < ctx->panel_count; i++) {
        UiPanel* p = &ctx->panels[i];
        // Underlays without an event callback are passed over here, so they do not hide a
        // listening one behind them, which a plain topmost test would do.
        if (!p->alive || !p->visible || !ui__panel_is_underlay(p) || !p->on_event || ui__panel_skipped(ctx, i))
            continue;
        if (!ui__rect_contains(ui__panel_rect(p), ev->x, ev->y)) continue;
        if (!under || p->z_order >= under->z_order) under = p;
    }
    if (!under) return false;
    bool consumed = under->on_event(ctx, under, ev, under->user_data);
    if (consumed) ui__capture(ctx, ev, under);
    return consumed;
}

void ui_request_cursor(UiContext* ctx, uint8_t cursor)
{
    UI_ASSERT(cursor < UI_CURSOR_COUNT);
    // The last request of a frame wins; ui_begin_frame sets it back to 0 and ui_render hands it to
    // the backend.
    ctx->requested_cursor = cursor;
}

// Takes effect at once instead of waiting for ui_render, and needs a backend that can set the
// cursor.
void ui_set_cursor(UiContext* ctx, uint8_t cursor)
{
    UI_ASSERT(cursor < UI_CURSOR_COUNT);
    UI_ASSERT(ctx->backend.set_cursor);
    ctx->backend.set_cursor(ctx->backend.user, cursor);
}

// [SECTION] Draw command list

UiCmd* ui__cmd_push(UiContext* ctx, uint32_t kind)
{
    UI_ASSERT(ctx);
    UI_ASSERT(ctx->in_frame);
    UiDrawList* dl = &ctx->draw_list;
    // Room stays for the pop of every recorded clip push (and of this one, if it is a push).
    bool push = kind == UI_CMD_SCISSOR_PUSH || kind == UI_CMD_SCISSOR_PUSH_OVERLAY;
    // With a limit of 100, 97 commands and 2 open clips, a rectangle still fits because 97 + 1 + 2
    // = 100. A clip push would need 101, as its own pop must fit as well, so the drawing is cut
    // there.
    uint64_t reserve = (uint64_t)ctx->scissor_recorded + (push ? 1u : 0u);
    if (!ctx->draw_cut && (uint64_t)dl->count + 1u + reserve > ctx->cmd_limit) {
        // A panel with a very long list can pass its share of the list: it keeps running and
        // keeps its logic, only the rest of its own drawing is dropped; the room kept for the
        // panels after it lets them draw. Commands are dropped in order, so every clip pop
        // left out also lost its push or comes after the cut.
        ui__overflow(ctx, UI__OVERFLOW_CMDS, "ui__cmd_push: draw list full; the rest of a panel is not drawn");
        ctx->draw_cut = 1;
    }
    // The result is never NULL. After a cut, callers write into one spare command that is not part
    // of the list, so drawing code needs no check. Take the pointer afresh for each command.
    UiCmd* c = ctx->draw_cut ? &ctx->cmd_sink : &dl->cmds[dl->count++];
    memset(c, 0, sizeof *c);
    c->kind = kind;
    return c;
}

// Memory for this frame only: the next ui_begin_frame hands it out again. It is not cleared, and
// NULL comes back when it runs out. The alignment must be a power of two for the mask below to
// work.
void* ui_arena_alloc(UiContext* ctx, uint32_t size, uint32_t align)
{
    UI_ASSERT(ctx);
    UI_ASSERT(align > 0u && (align & (align - 1u)) == 0u);
    uintptr_t base = (uintptr_t)ctx->arena_memory;
    // Aligns the address, not the offset, since the block itself may start anywhere. From base
    // 1000 with 13 bytes used and an alignment of 8: 1013 + 7 = 1020, rounded down to 1016, so the
    // offset is 16.
    uintptr_t at = (base + ctx->arena_used + (align - 1u)) & ~(uintptr_t)(align - 1u);
    uint64_t aligned = (uint64_t)(at - base);
    if (aligned + size > ctx->arena_size) {
        ui__overflow(ctx, UI__OVERFLOW_ARENA, "ui_arena_alloc: frame arena full; the rest of this frame is not drawn");
        // Once an allocation fails, further drawing is dropped until the flag is reset, so nothing
        // is drawn on top of a missing piece.
        ctx->draw_cut = 1;
        return NULL;
    }
    ctx->arena_used = (uint32_t)(aligned + size);
    return ctx->arena_memory + aligned;
}

void ui_draw_rect(UiContext* ctx, UiRect r, uint32_t color)
{
    UI_ASSERT(r.w >= 0.0f);
    UI_ASSERT(r.h >= 0.0f);
    UiCmd* c = ui__cmd_push(ctx, UI_CMD_RECT);
    c->as.rect.rect = r;
    c->as.rect.color = color;
}

void ui_draw_rect_rounded(UiContext* ctx, UiRect r, float radius, uint32_t color)
{
    UI_ASSERT(r.w >= 0.0f);
    UI_ASSERT(r.h >= 0.0f);
    UI_ASSERT(radius >= 0.0f);
    UiCmd* c = ui__cmd_push(ctx, UI_CMD_RECT_ROUNDED);
    c->as.rect_rounded.rect = r;
    c->as.rect_rounded.radius = radius;
    c->as.rect_rounded.color = color;
}

void ui_draw_border_rounded(UiContext* ctx, UiRect r, float radius, float thickness, uint32_t color)
{
    UI_ASSERT(r.w >= 0.0f);
    UI_ASSERT(r.h >= 0.0f);
    UI_ASSERT(radius >= 0.0f);
    UI_ASSERT(thickness > 0.0f);
    UiCmd* c = ui__cmd_push(ctx, UI_CMD_BORDER_ROUNDED);
    c->as.border_rounded.rect = r;
    c->as.border_rounded.radius = radius;
    c->as.border_rounded.thickness = thickness;
    c->as.border_rounded.color = color;
}

// Paints the whole shape in the border colour and then the fill inset by the border width. The
// inner radius shrinks by the same width to keep the edge even round the corners. A shape no wider
// or higher than two borders is left in the border colour alone.
void ui_draw_rect_rounded_bordered(UiContext* ctx, UiRect r, float radius, uint32_t fill, uint32_t border)
{
    UI_ASSERT(r.w >= 0.0f);
    UI_ASSERT(r.h >= 0.0f);
    UI_ASSERT(radius >= 0.0f);
    ui_draw_rect_rounded(ctx, r, radius, border);
    float b = ctx->theme.border;
    if (r.w > 2.0f * b && r.h > 2.0f * b) {
        UiRect in = {r.x + b, r.y + b, r.w - 2.0f * b, r.h - 2.0f * b};
        ui_draw_rect_rounded(ctx, in, ui__maxf(radius - b, 0.0f), fill);
    }
}

// Fills first and strokes the outline over it, with its own border width;
// ui_draw_rect_rounded_bordered takes the width from the theme and lays the fill on top.
void ui_draw_panel_chrome(UiContext* ctx, UiRect r, float radius, float border_px, uint32_t fill, uint32_t border)
{
    UI_ASSERT(radius >= 0.0f);
    UI_ASSERT(border_px > 0.0f);
    ui_draw_rect_rounded(ctx, r, radius, fill);
    ui_draw_border_rounded(ctx, r, radius, border_px, border);
}

// The three public line calls differ in the command kind alone; how each is drawn is up to the
// backend.
static void ui__line(UiContext* ctx, uint32_t kind, float x0, float y0, float x1, float y1, float thickness,
                     uint32_t color)
{
    UI_ASSERT(thickness > 0.0f);
    UiCmd* c = ui__cmd_push(ctx, kind);
    c->as.line.x0 = x0;
    c->as.line.y0 = y0;
    c->as.line.x1 = x1;
    c->as.line.y1 = y1;
    c->as.line.thickness = thickness;
    c->as.line.color = color;
}

void ui_draw_line(UiContext* ctx, float x0, float y0, float x1, float y1, float thickness, uint32_t color)
{
    ui__line(ctx, UI_CMD_LINE, x0, y0, x1, y1, thickness, color);
}

void ui_draw_line_aa(UiContext* ctx, float x0, float y0, float x1, float y1, float thickness, uint32_t color)
{
    ui__line(ctx, UI_CMD_LINE_AA, x0, y0, x1, y1, thickness, color);
}

void ui_draw_line_crisp(UiContext* ctx, float x0, float y0, float x1, float y1, float thickness, uint32_t color)
{
    ui__line(ctx, UI_CMD_LINE_CRISP, x0, y0, x1, y1, thickness, color);
}

// Copies `len` bytes and a NUL into the frame arena; NULL when the frame's drawing is cut.
static const char* ui__arena_str(UiContext* ctx, const char* s, uint32_t len)
{
    char* dst = (char*)ui_arena_alloc(ctx, len + 1u, 1u);
    if (!dst) return NULL;
    // Skipped for an empty string, as memcpy may not be given a NULL source even for zero bytes.
    // The closing NUL is still written.
    if (len) memcpy(dst, s, len);
    dst[len] = 0;
    return dst;
}

// The text is copied into the frame arena, so the caller may free or reuse its buffer right away.
// The callers in this file pass the baseline as pos.y, not the top of the text.
void ui__push_text_cmd(UiContext* ctx, const char* s, uint32_t len, UiVec2 pos, float size, uint8_t align,
                       uint32_t color, uint8_t font_flags, float tracking, uint8_t rotated)
{
    UI_ASSERT(ctx);
    UI_ASSERT(s);
    UI_ASSERT(size > 0.0f);
    UI_ASSERT(tracking >= -size);
    UI_ASSERT(tracking <= size);
    UI_ASSERT(ctx->in_frame);
    // Tested before the copy, so text that would be dropped anyway uses no arena memory.
    if (ctx->draw_cut) return;
    const char* copy = ui__arena_str(ctx, s, len);
    if (!copy) return;
    UiCmd* c = ui__cmd_push(ctx, UI_CMD_TEXT);
    c->as.text.x = pos.x;
    c->as.text.y = pos.y;
    c->as.text.size = size;
    c->as.text.color = color;
    c->as.text.str = copy;
    c->as.text.len = len;
    c->as.text.tracking = tracking;
    c->as.text.align = align;
    c->as.text.font_flags = font_flags;
    c->as.text.rotated = rotated;
}

void ui_draw_icon(UiContext* ctx, UiRect r, uint64_t icon, uint32_t color)
{
    UI_ASSERT(r.w >= 0.0f);
    UI_ASSERT(r.h >= 0.0f);
    UiCmd* c = ui__cmd_push(ctx, UI_CMD_ICON);
    c->as.icon.rect = r;
    c->as.icon.handle = icon;
    c->as.icon.color = color;
}

void ui_draw_circle(UiContext* ctx, UiVec2 center, float radius, uint32_t color)
{
    UI_ASSERT(radius >= 0.0f);
    UiCmd* c = ui__cmd_push(ctx, UI_CMD_CIRCLE);
    c->as.circle.cx = center.x;
    c->as.circle.cy = center.y;
    c->as.circle.radius = radius;
    c->as.circle.color = color;
}

// The depth counts every push, recorded or dropped, so panels stay balanced after a cut.
// Pushes dropped by a cut all lie inside the recorded ones (a cut lasts to its panel's end),
// so a pop matches a recorded push exactly when the depth equals the recorded count; that
// pop goes into the room ui__cmd_push kept for it.
static void ui__scissor_push(UiContext* ctx, uint32_t kind, UiRect r)
{
    UI_ASSERT(ctx);
    // The command goes first and the counters after it: ui__cmd_push adds the pop of this very
    // push to its reserve, and counting it earlier would reserve it twice.
    ui__cmd_push(ctx, kind)->as.scissor.rect = r;
    // Tested after the push, because this push may be the one that caused the cut.
    if (!ctx->draw_cut) ctx->scissor_recorded += 1;
    ctx->scissor_depth += 1;
}

void ui_draw_scissor_push(UiContext* ctx, UiRect r)
{
    UI_ASSERT(r.w >= 0.0f);
    UI_ASSERT(r.h >= 0.0f);
    ui__scissor_push(ctx, UI_CMD_SCISSOR_PUSH, r);
}

void ui_draw_scissor_push_overlay(UiContext* ctx, UiRect r) { ui__scissor_push(ctx, UI_CMD_SCISSOR_PUSH_OVERLAY, r); }

void ui_draw_scissor_pop(UiContext* ctx)
{
    UI_ASSERT(ctx);
    UI_ASSERT(ctx->in_frame);
    UI_ASSERT(ctx->scissor_depth > 0);
    // Say one push is recorded, then the drawing is cut and a second push is dropped: the depth is
    // 2 and the recorded count 1. The first pop finds 2 against 1 and is dropped, the second finds
    // 1 against 1 and is written.
    if (ctx->scissor_depth == ctx->scissor_recorded) {
        UiDrawList* dl = &ctx->draw_list;
        UI_ASSERT(dl->count < dl->capacity);
        // Written straight into the list, past ui__cmd_push, which would drop it after a cut and
        // leave the backend with a clip that does not end.
        UiCmd* c = &dl->cmds[dl->count++];
        memset(c, 0, sizeof *c);
        c->kind = UI_CMD_SCISSOR_POP;
        ctx->scissor_recorded -= 1;
    } else {
        ui__cmd_push(ctx, UI_CMD_SCISSOR_POP);
    }
    ctx->scissor_depth -= 1;
}

void ui_draw_image(UiContext* ctx, UiRect r, uint64_t image, uint32_t tint, float u0, float v0, float u1, float v1)
{
    UI_ASSERT(r.w >= 0.0f);
    UI_ASSERT(r.h >= 0.0f);
    UiCmd* c = ui__cmd_push(ctx, UI_CMD_IMAGE);
    c->as.image.rect = r;
    c->as.image.handle = image;
    c->as.image.tint = tint;
    c->as.image.u0 = u0;
    c->as.image.v0 = v0;
    c->as.image.u1 = u1;
    c->as.image.v1 = v1;
}

void ui_draw_triangles(UiContext* ctx, const UiVertex* verts, uint32_t count, bool anti_aliased)
{
    UI_ASSERT(ctx);
    UI_ASSERT(verts);
    UI_ASSERT(count > 0);
    UI_ASSERT(count % 3 == 0);
    UI_ASSERT(ctx->in_frame);
    // Leaves before copying the vertices, which can be large. The copy lets the caller reuse its
    // array at once; the count must be a multiple of three.
    if (ctx->draw_cut) return;
    UiVertex* copy = (UiVertex*)ui_arena_alloc(ctx, (uint32_t)(count * sizeof(UiVertex)), 4u);
    if (!copy) return;
    memcpy(copy, verts, count * sizeof(UiVertex));
    UiCmd* c = ui__cmd_push(ctx, UI_CMD_TRIANGLES);
    c->as.triangles.verts = copy;
    c->as.triangles.count = count;
    c->as.triangles.aa = anti_aliased ? 1 : 0;
}

void ui_draw_text_batch(UiContext* ctx, const UiTextBatchHeader* hdr, const UiTextBatchItem* items, uint32_t count)
{
    UI_ASSERT(ctx);
    UI_ASSERT(hdr);
    UI_ASSERT(items);
    UI_ASSERT(count > 0);
    UI_ASSERT(ctx->in_frame);
    // Summed in 64 bits so that many long items cannot wrap to a small size. Two items with
    // strings of 3 and 0 bytes need two item records plus 4 + 1 bytes. The item checks run even
    // after a cut, so bad input shows regardless of how full the list is.
    uint64_t bytes = (uint64_t)count * sizeof(UiTextBatchItem);
    for (uint32_t i = 0; i < count; i++) {
        if (items[i].len > 0) UI_ASSERT(items[i].str != NULL);
        bytes += (uint64_t)items[i].len + 1u;
    }
    if (ctx->draw_cut) return;
    // One block: the items, then each item's string with its NUL. An empty item gets an empty
    // string, so the copy never carries a NULL string to the backend.
    UiTextBatchItem* copy = NULL;
    if (bytes <= UINT32_MAX) copy = (UiTextBatchItem*)ui_arena_alloc(ctx, (uint32_t)bytes, 8u);
    else ui__overflow(ctx, UI__OVERFLOW_ARENA, "ui_arena_alloc: frame arena full; the rest of this frame is not drawn");
    if (!copy) {
        // Needed for a batch too large for a 32-bit size, where ui_arena_alloc was not called and
        // so could not set the flag.
        ctx->draw_cut = 1;
        return;
    }
    // The strings start right behind the last item record; characters need no alignment of their
    // own.
    char* strings = (char*)(copy + count);
    for (uint32_t i = 0; i < count; i++) {
        copy[i] = items[i];
        if (items[i].len) memcpy(strings, items[i].str, items[i].len);
        strings[items[i].len] = 0;
        // Points the copied item at the copied string; the structure copy above still held the
        // caller's pointer.
        copy[i].str = strings;
        strings += items[i].len + 1u;
    }
    UiCmd* c = ui__cmd_push(ctx, UI_CMD_TEXT_BATCH);
    c->as.text_batch.hdr = *hdr;
    c->as.text_batch.items = copy;
    c->as.text_batch.count = count;
}

float ui__spinner_block_scale(double phase)
{
    // Shrinks during the first quarter of the cycle, grows back in the second and rests for the
    // second half: 1 at phase 0, about 0.59 at 0.125, about 0.18 at 0.25 and 1 again at 0.5. The
    // 0.18144612 below is 1 minus this value, so change both together or the block jumps at 0.25.
    const double shrink = 0.81855386;
    if (phase < 0.25) return (float)(1.0 - shrink * 4.0 * phase);
    if (phase < 0.5) return (float)(0.18144612 + shrink * 4.0 * (phase - 0.25));
    return 1.0f;
}

void ui_draw_spinner(UiContext* ctx, float cx, float cy, float r_outer)
{
    UI_ASSERT(r_outer > 0.0f);
    // 1. A 24-unit box; blocks of 6 units on a 7.33-unit pitch.
    float px = 2.0f * r_outer / 24.0f;
    UI_ASSERT(px > 0.0f);
    float block = 6.0f * px;
    float left = cx - r_outer, top = cy - r_outer;
    // Time in cycles, not seconds.
    double t = ui__now(ctx) / UI__SPINNER_CYCLE_S;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            // 2. Each anti-diagonal lags the one before it by a twelfth of the cycle.
            double x = t - (double)(i + j) / 12.0;
            // Subtracting the floor brings the phase into 0 to 1 for negative values as well,
            // which the lag produces when the clock is near zero.
            double phase = x - floor(x);
            // 3-4.
            float side = ui__spinner_block_scale(phase) * block;
            // The margin of 1.665 units centres the three blocks in the box: the middle one starts
            // at 7.33 + 1.665 = 8.995 and has its centre at about 12 of 24. Half the missing size
            // is added on both axes so each block shrinks about its own centre.
            UiRect r = {left + ((float)j * 7.33f + 1.665f) * px + (block - side) * 0.5f,
                        top + ((float)i * 7.33f + 1.665f) * px + (block - side) * 0.5f, side, side};
            ui_draw_rect_rounded(ctx, r, 0.0f, ctx->theme.text_normal);
        }
    }
}

void ui_set_layer(UiContext* ctx, uint32_t layer_id)
{
    // The limit matches the 32 sub-layers ui__plan_sub_layers shares out, so a panel should stay
    // between its layer_base and the end of its span.
    UI_ASSERT(layer_id < 32u);
    ui__cmd_push(ctx, UI_CMD_LAYER)->as.layer.layer_id = layer_id;
}

// [SECTION] Ids

// The stack top seeds every id; a zero top counts as no seed.
static uint32_t ui__id_seed(const UiContext* ctx)
{
    if (ctx->id_depth > 0 && ctx->id_stack[ctx->id_depth - 1] != 0) return ctx->id_stack[ctx->id_depth - 1];
    return UI__FNV32_BASIS;
}

UiId ui_get_id(const UiContext* ctx, const char* str)
{
    UI_ASSERT(str);
    // The id depends on the string and on everything pushed before it, so equal labels need
    // different pushed ids to stay apart within one panel.
    return ui__fnv32_bytes(ui__id_seed(ctx), (const uint8_t*)str, strlen(str));
}

UiId ui__id_from_u32(const UiContext* ctx, uint32_t n)
{
    // The bytes are taken lowest first by shifting, so the id is the same whatever byte order the
    // machine uses.
    uint8_t le[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
    return ui__fnv32_bytes(ui__id_seed(ctx), le, 4);
}

static void ui__push_id_value(UiContext* ctx, UiId id)
{
    UI_ASSERT(ctx->id_depth < UI_ID_STACK_DEPTH);
    ctx->id_stack[ctx->id_depth++] = id;
}

// The new entry is hashed from the current top, so it already carries all the outer levels and ids
// need only the top as their seed.
void ui_push_id(UiContext* ctx, const char* str) { ui__push_id_value(ctx, ui_get_id(ctx, str)); }

void ui_push_id_int(UiContext* ctx, uint32_t n) { ui__push_id_value(ctx, ui__id_from_u32(ctx, n)); }

void ui_pop_id(UiContext* ctx)
{
    // The bottom entry is the panel's own and belongs to ui__run_panel; popping it would be one
    // pop too many.
    UI_ASSERT(ctx->id_depth > 1);
    ctx->id_depth -= 1;
}

// [SECTION] Layout

static UiLayoutFrame* ui__top_frame(UiContext* ctx)
{
    return ctx->layout.frame_depth ? &ctx->layout.frames[ctx->layout.frame_depth - 1u] : NULL;
}

static void ui__cursor_to(UiContext* ctx, UiVec2 pos)
{
    ctx->cursor = pos;
    ctx->line_top = pos.y;
    ctx->line_h = 0.0f;
}

UiVec2 ui_get_cursor_pos(const UiContext* ctx)
{
    ui__require_panel(ctx);
    return ctx->cursor;
}

void ui_set_cursor_pos(UiContext* ctx, UiVec2 pos)
{
    ui__require_panel(ctx);
    ui__cursor_to(ctx, pos);
    UiLayoutFrame* f = ui__top_frame(ctx);
    // An open row or column keeps its own cursor, and ui__advance_cursor counts from that one.
    // Without this line the next item would jump back to where the flow had been.
    if (f && f->kind == UI_FRAME_FLOW) f->as.flow.cursor = pos;
}

UiRect ui_get_content_rect(const UiContext* ctx)
{
    ui__require_panel(ctx);
    return ctx->content;
}

UiRect ui_panel_content_refresh(UiContext* ctx)
{
    ui__require_panel(ctx);
    // For use after the callback has changed the panel's size or position: the content rectangle
    // was taken before the callback began. The cursor is left where it is.
    ctx->content = ui__panel_content(ctx, ctx->current_panel);
    return ctx->content;
}

UiVec2 ui_flow_consumed(const UiContext* ctx)
{
    ui__require_panel(ctx);
    // The size of the last row or column closed in this panel, or zero if none has been closed
    // yet.
    return ctx->last_flow_size;
}

static void ui__frame_save(UiContext* ctx, UiLayoutFrame* f)
{
    // These four values are all that an inner flow or region changes of the outer layout;
    // ui__frame_restore puts the same four back.
    f->saved_content = ctx->content;
    f->saved_cursor = ctx->cursor;
    f->saved_line_top = ctx->line_top;
    f->saved_line_h = ctx->line_h;
}

static void ui__frame_restore(UiContext* ctx, const UiLayoutFrame* f)
{
    ctx->content = f->saved_content;
    ctx->cursor = f->saved_cursor;
    ctx->line_top = f->saved_line_top;
    ctx->line_h = f->saved_line_h;
}

// Shared start of rows, columns and wrapping rows. The caller gives the origin and the content
// rectangle, since a column may start anywhere while a row starts at the cursor.
void ui__flow_push(UiContext* ctx, uint8_t axis, UiVec2 origin, UiRect content, float gap)
{
    ui__require_panel(ctx);
    UI_ASSERT(gap >= 0.0f);
    UI_ASSERT(content.w >= 0.0f && content.h >= 0.0f);
    UI_ASSERT(ctx->layout.frame_depth < UI_LAYOUT_DEPTH);
    UiLayoutFrame* f = &ctx->layout.frames[ctx->layout.frame_depth];
    memset(f, 0, sizeof *f);
    // Saves the outer state before the content and cursor are replaced below.
    ui__frame_save(ctx, f);
    f->kind = UI_FRAME_FLOW;
    f->as.flow.axis = axis;
    f->as.flow.origin = origin;
    f->as.flow.cursor = origin;
    f->as.flow.gap = gap;
    ctx->content = content;
    ui__cursor_to(ctx, origin);
    ctx->layout.frame_depth += 1;
}

// Measures the flow, goes back to the outer layout and then counts the whole flow there as one
// item.
void ui__flow_pop(UiContext* ctx)
{
    ui__require_panel(ctx);
    UI_ASSERT(ctx->layout.frame_depth > 0u);
    UI_ASSERT(ctx->layout.frames[ctx->layout.frame_depth - 1u].kind == UI_FRAME_FLOW);
    const UiLayoutFrame* f = &ctx->layout.frames[ctx->layout.frame_depth - 1u];
    const auto& fl = f->as.flow;
    float w, h;
    if (fl.axis == UI_AXIS_Y) {
        w = fl.cross;
        // Three items of 20 with gaps of 8 move the cursor by 84; taking off the last gap gives
        // 76. An empty column would give -8, hence the lower bound of 0.
        h = ui__maxf(0.0f, fl.cursor.y - fl.origin.y - fl.gap);  // no gap after the last item
    } else if (fl.wrap) {
        // A wrapping row reports its full limit as the width, however short its lines are. Its
        // height is that of the finished lines plus the line still open.
        w = fl.main_limit;
        h = (fl.cursor.y - fl.origin.y) + fl.wrap_line_h;
    } else {
        w = ui__maxf(0.0f, fl.cursor.x - fl.origin.x - fl.gap);
        h = fl.cross;
    }
    UiVec2 origin = fl.origin;
    ui__frame_restore(ctx, f);
    // Has to happen before ui__advance_cursor below, which looks at the top frame and must find
    // the outer one, not the flow just closed.
    ctx->layout.frame_depth -= 1;
    ctx->last_flow_size = UiVec2{w, h};
    ctx->last_item = UiRect{origin.x, origin.y, w, h};
    ctx->last_item_id = UI_ID_NONE;
    ui__advance_cursor(ctx, UiVec2{w, h});
}

// A negative gap asks for the theme's; 0 really means no gap.
static float ui__gap_or_theme(const UiContext* ctx, float gap) { return gap < 0.0f ? ctx->theme.gap : gap; }

void ui_row_begin(UiContext* ctx, float gap)
{
    ui__require_panel(ctx);
    ui__flow_push(ctx, UI_AXIS_X, ctx->cursor, ctx->content, ui__gap_or_theme(ctx, gap));
}

void ui_col_begin(UiContext* ctx, float x, float w, float gap)
{
    ui__require_panel(ctx);
    UI_ASSERT(w >= 0.0f);
    float y = ctx->cursor.y;
    // The column may use what is left below the cursor, and nothing if the cursor is already past
    // the bottom.
    UiRect content = {x, y, w, ui__maxf(0.0f, ctx->content.y + ctx->content.h - y)};
    ui__flow_push(ctx, UI_AXIS_Y, UiVec2{x, y}, content, ui__gap_or_theme(ctx, gap));
}

void ui_row_begin_wrap(UiContext* ctx, float gap, float main_limit)
{
    ui__require_panel(ctx);
    UI_ASSERT(main_limit > 0.0f);
    ui__flow_push(ctx, UI_AXIS_X, ctx->cursor, ctx->content, ui__gap_or_theme(ctx, gap));
    // Set after the push, which clears the whole frame.
    UiLayoutFrame* f = ui__top_frame(ctx);
    f->as.flow.wrap = 1;
    f->as.flow.main_limit = main_limit;
}

static void ui__flow_end(UiContext* ctx, uint8_t axis)
{
    ui__require_panel(ctx);
    UI_ASSERT(ctx->layout.frame_depth > 0u);
    UI_ASSERT(ctx->layout.frames[ctx->layout.frame_depth - 1u].kind == UI_FRAME_FLOW);
    // Catches a row closed as a column, or the other way round, at the call where the mix-up is.
    if (axis == UI_AXIS_X) UI_ASSERT(ctx->layout.frames[ctx->layout.frame_depth - 1u].as.flow.axis == UI_AXIS_X);
    else UI_ASSERT(ctx->layout.frames[ctx->layout.frame_depth - 1u].as.flow.axis == UI_AXIS_Y);
    ui__flow_pop(ctx);
}

void ui_row_end(UiContext* ctx) { ui__flow_end(ctx, UI_AXIS_X); }

void ui_col_end(UiContext* ctx) { ui__flow_end(ctx, UI_AXIS_Y); }

// Call it before each item of a wrapping row with the size the item will have; it only chooses the
// line, and the item itself then moves the cursor. With a limit of 100, a gap of 8 and items 40
// wide, the first two start at 0 and 48. The third would end at 136, so it goes back to 0 on the
// next line.
void ui_wrap_item(UiContext* ctx, UiVec2 size)
{
    ui__require_panel(ctx);
    UI_ASSERT(ctx->layout.frame_depth > 0u);
    UI_ASSERT(ctx->layout.frames[ctx->layout.frame_depth - 1u].kind == UI_FRAME_FLOW);
    UI_ASSERT(ctx->layout.frames[ctx->layout.frame_depth - 1u].as.flow.axis == UI_AXIS_X);
    auto* f = &ui__top_frame(ctx)->as.flow;
    UI_ASSERT(f->wrap);
    UI_ASSERT(f->main_limit > 0.0f);
    UI_ASSERT(f->cursor.x >= f->origin.x);
    UI_ASSERT(size.x >= 0.0f);
    // An item wider than the limit at the start of a line stays on that line.
    if (f->cursor.x > f->origin.x && f->cursor.x + size.x > f->origin.x + f->main_limit) {
        f->cursor.x = f->origin.x;
        f->cursor.y += f->wrap_line_h + f->gap;
        // The new line starts without a height; ui__advance_cursor raises it to the tallest item
        // placed there.
        f->wrap_line_h = 0.0f;
    }
    ui__cursor_to(ctx, f->cursor);
}

void ui_spacing(UiContext* ctx, float px)
{
    ui__require_panel(ctx);
    UI_ASSERT_ALWAYS(px >= 0.0f);
    // Zero stands for the theme's gap, so there is no way to ask for no space, and no need to.
    if (px == 0.0f) px = ctx->theme.gap;
    ctx->cursor.y += px;
    ctx->line_top = ctx->cursor.y;
    ctx->line_h = 0.0f;
}

void ui_separator(UiContext* ctx)
{
    ui__require_panel(ctx);
    const UiTheme* t = &ctx->theme;
    // A cursor already past the right edge (a row wider than a small panel) leaves no room:
    // nothing is drawn and the advance has no width.
    float w = ui__maxf(0.0f, ctx->content.x + ctx->content.w - ctx->cursor.x);
    if (w > 0.0f) ui_draw_line(ctx, ctx->cursor.x, ctx->cursor.y, ctx->cursor.x + w, ctx->cursor.y, t->border, t->panel_border);
    // The height is used up even when nothing was drawn, so the layout below does not depend on
    // the width.
    ui__advance_cursor(ctx, UiVec2{w, t->border});
}

// Every widget ends here with its size. In a column the cursor moves down, in a row it moves
// right, and otherwise it goes to the start of the next line. An open child region takes the last
// way, even if a flow lies outside it, since the innermost frame alone decides.
void ui__advance_cursor(UiContext* ctx, UiVec2 size)
{
    ui__require_panel(ctx);
    UI_ASSERT(size.x >= 0.0f && size.y >= 0.0f);
    UiLayoutFrame* f = ui__top_frame(ctx);
    if (f && f->kind == UI_FRAME_FLOW) {
        auto* fl = &f->as.flow;
        if (fl->axis == UI_AXIS_Y) {
            // The largest width so far; ui__flow_pop reports it as the width of the column. A
            // plain row does the same with heights.
            fl->cross = ui__maxf(fl->cross, size.x);
            fl->cursor.y += size.y + fl->gap;
            ctx->cursor = UiVec2{fl->origin.x, fl->cursor.y};
        } else if (fl->wrap) {
            fl->wrap_line_h = ui__maxf(fl->wrap_line_h, size.y);
            fl->cursor.x += size.x + fl->gap;
            ctx->cursor = fl->cursor;
        } else {
            fl->cross = ui__maxf(fl->cross, size.y);
            fl->cursor.x += size.x + fl->gap;
            // Back to the top of the row whatever the item's height, so the items of a row are
            // aligned at their upper edge.
            ctx->cursor = UiVec2{fl->cursor.x, fl->origin.y};
        }
        ctx->line_top = ctx->cursor.y;
        ctx->line_h = 0.0f;
        return;
    }
    // A line starting at 100 with an item 20 high and a gap of 8 puts the next one at 128. The x
    // goes back to the left edge of the content.
    float y = ctx->line_top + ui__maxf(size.y, ctx->line_h) + ctx->theme.gap;
    ui__cursor_to(ctx, UiVec2{ctx->content.x, y});
}

// [SECTION] Basic widgets

static void ui__set_last_item(UiContext* ctx, UiRect r, UiId id)
{
    ctx->last_item = r;
    ctx->last_item_id = id;
}

UiRect ui__visible_area(const UiContext* ctx)
{
    // Searches from the innermost frame outwards and stops at the first region, passing over rows
    // and columns.
    for (uint32_t i = ctx->layout.frame_depth; i > 0; i--) {
        const UiLayoutFrame* f = &ctx->layout.frames[i - 1];
        if (f->kind == UI_FRAME_REGION) return f->as.region.clip;
    }
    return ctx->content;
}

static bool ui__mouse_in_regions(const UiContext* ctx)
{
    // All enclosing regions are tested, not just the innermost, because an inner region can itself
    // be partly scrolled out of the outer one, and its hidden part must not react.
    for (uint32_t i = 0; i < ctx->layout.frame_depth; i++) {
        const UiLayoutFrame* f = &ctx->layout.frames[i];
        if (f->kind == UI_FRAME_REGION && !ui__mouse_in(ctx, f->as.region.clip)) return false;
    }
    return true;
}

// True in the frame the button goes down, not when it comes up. Each id passed here also becomes
// the hot id while hovered, which the caller reads afterwards to choose its colours.
bool ui__widget_press(UiContext* ctx, UiId id, UiRect r)
{
    ui__require_panel(ctx);
    // 1.
    bool hovered = ui__mouse_in(ctx, r) && ui__mouse_in_regions(ctx) && ui_panel_owns_hover(ctx, ctx->current_panel) &&
                   !ctx->grip_active;
    if (!hovered) return false;
    // 2.
    ctx->hot_id = id;
    ui_request_cursor(ctx, UI_CURSOR_HAND);
    // 3.
    if (!ctx->input.pressed[0]) return false;
    // Stays set until the left button is up, when ui_end_frame clears it. The flash id and time
    // outlive it, so the flash fades on after the release.
    ctx->active_id = id;
    ctx->click_flash_id = id;
    ctx->click_flash_time = ui__now(ctx);
    return true;
}

static uint32_t ui__scale_alpha(uint32_t color, float k)
{
    // The alpha is the top byte of the colour; the other three pass unchanged. Adding 0.5 rounds:
    // 0x80 at a factor of 0.5 gives 64.5, stored as 64.
    uint32_t a = (color >> 24) & 0xFFu;
    uint32_t scaled = (uint32_t)((float)a * ui__clampf(k, 0.0f, 1.0f) + 0.5f);
    return (color & 0x00FFFFFFu) | (scaled << 24);
}

enum UiButtonFace : uint8_t { UI__FACE_LABEL, UI__FACE_LABEL_LEFT, UI__FACE_ICON, UI__FACE_SWATCH };

// What the faces read differs: the label faces draw the label, the icon face has a NULL label, and
// for the swatch the label serves the id made by the caller and is not drawn.
struct UiButtonSpec {
    uint8_t face;  // UiButtonFace
    const char* label;
    float font_px;
    uint64_t icon;
    uint32_t swatch;
    bool selected;
};

// Placement, press rule and appearance shared by the button family and the swatch.
static bool ui__button(UiContext* ctx, UiId id, UiVec2 size, const UiButtonSpec* b)
{
    // Places the button at the cursor, tests the press, draws it with this frame's state and then
    // moves the cursor. The press test comes before the colours so that a press shows in the same
    // frame.
    ui__require_panel(ctx);
    UI_ASSERT(size.x > 0.0f);
    UI_ASSERT(size.y > 0.0f);
    const UiTheme* t = &ctx->theme;
    UiRect r = {ctx->cursor.x, ctx->cursor.y, size.x, size.y};
    // A button scrolled out of view is neither tested nor drawn, which keeps long lists cheap. It
    // still takes its place below, so the measured height of the content and the scroll range do
    // not change. Icon buttons skip this test.
    bool culled = b->face != UI__FACE_ICON && !ui__rect_overlaps(r, ui__visible_area(ctx));
    bool pressed = false;
    if (!culled) {
        pressed = ui__widget_press(ctx, id, r);
        bool hot = ctx->hot_id == id;
        // The pressed colour needs the mouse over the button as well: dragging off it while
        // holding shows the normal colours again.
        uint32_t fill = hot ? (ctx->active_id == id ? t->button_active_bg : t->button_hover_bg) : t->button_bg;
        uint32_t border = hot ? t->button_hover_border : t->button_border;
        if (b->selected) {
            fill = t->button_active_bg;
            border = t->button_hover_border;
        }
        // Comes after the state colours, so a swatch shows its own colour in every state and hover
        // is seen at its border alone.
        if (b->face == UI__FACE_SWATCH) fill = b->swatch;
        ui_draw_rect_rounded_bordered(ctx, r, t->radius, fill, border);

        if (b->face == UI__FACE_LABEL || b->face == UI__FACE_LABEL_LEFT) {
            uint32_t len = (uint32_t)strlen(b->label);
            float cap = ui_text_cap_height(ctx, b->font_px, 0);
            // Centres the capitals, not the whole line: for y = 100, a height of 40 and capitals
            // of 12 the baseline is at 126, so they reach from 114 to 126 round the middle at 120.
            float baseline = r.y + (r.h + cap) * 0.5f;
            if (b->face == UI__FACE_LABEL) {
                float tw = ui_text_measure_width(ctx, b->label, len, b->font_px, 0, 0.0f);
                UiVec2 at = {r.x + (r.w - tw) * 0.5f, baseline};
                ui__push_text_cmd(ctx, b->label, len, at, b->font_px, UI_ALIGN_LEFT, t->text_normal, 0, 0.0f, 0);
            } else {
                // A left-aligned label that is too long is cut off at the same inset on the right.
                // The width is held at 0 because a negative one would fail the clip's assertion.
                ui_draw_scissor_push(ctx, UiRect{r.x + t->gap, r.y, ui__maxf(0.0f, r.w - 2.0f * t->gap), r.h});
                UiVec2 at = {r.x + t->gap, baseline};
                ui__push_text_cmd(ctx, b->label, len, at, b->font_px, UI_ALIGN_LEFT, t->text_normal, 0, 0.0f, 0);
                ui_draw_scissor_pop(ctx);
            }
        } else if (b->face == UI__FACE_ICON) {
            // A button narrower than its inset (tall and thin in a small window) shows no icon.
            float m = ui__maxf(0.0f, (r.h - t->icon_px) * 0.5f);
            // The inset comes from the height: 40 with a 16 px icon gives 12 on all sides. A
            // square button so gets a square icon area, while a wider one gets a wider area.
            UiRect in = {r.x + m, r.y + m, r.w - 2.0f * m, r.h - 2.0f * m};
            if (in.w > 0.0f && in.h > 0.0f) ui_draw_icon(ctx, in, b->icon, t->text_normal);
        }

        if (b->face != UI__FACE_SWATCH && ctx->click_flash_id == id && t->fade > 0.0f) {
            // The flash fades evenly: with a fade of 0.2 s, 0.05 s after the press it has 75
            // percent of its alpha. A clock that steps backwards gives a negative time and draws
            // nothing.
            double elapsed = ui__now(ctx) - ctx->click_flash_time;
            // A button of 2 px or less has no inside to flash.
            if (elapsed >= 0.0 && elapsed < (double)t->fade && r.w > 2.0f && r.h > 2.0f) {
                uint32_t c = ui__scale_alpha(t->press_flash, 1.0f - (float)(elapsed / (double)t->fade));
                ui_draw_rect_rounded(ctx, UiRect{r.x + 1.0f, r.y + 1.0f, r.w - 2.0f, r.h - 2.0f}, t->radius, c);
            }
        }
    }
    // Done for hidden buttons too, so code that asks for the last item gets this one and not the
    // one before.
    ui__set_last_item(ctx, r, id);
    ui__advance_cursor(ctx, size);
    return pressed;
}

bool ui_button_sized_font(UiContext* ctx, const char* label, UiVec2 size, float font_px)
{
    UI_ASSERT(label);
    UI_ASSERT(font_px > 0.0f);
    UiButtonSpec b = {UI__FACE_LABEL, label, font_px, 0, 0, false};
    // The label is both the text and the identity. Two buttons with the same label need different
    // pushed ids, or they light up and flash together.
    return ui__button(ctx, ui_get_id(ctx, label), size, &b);
}

bool ui_button_toggle(UiContext* ctx, const char* label, UiVec2 size, bool selected)
{
    UI_ASSERT(label);
    UiButtonSpec b = {UI__FACE_LABEL, label, ctx->theme.font_md, 0, 0, selected};
    return ui__button(ctx, ui_get_id(ctx, label), size, &b);
}

bool ui_button_toggle_left(UiContext* ctx, const char* label, UiVec2 size, bool selected)
{
    UI_ASSERT(label);
    UiButtonSpec b = {UI__FACE_LABEL_LEFT, label, ctx->theme.font_md, 0, 0, selected};
    return ui__button(ctx, ui_get_id(ctx, label), size, &b);
}

static UiId ui__icon_id(const UiContext* ctx, uint64_t icon)
{
    // Folds both halves of the handle into 32 bits, so handles that differ only in the upper half
    // still get different ids. The same icon used twice under one pushed id gives the same id.
    return ui__id_from_u32(ctx, (uint32_t)(icon ^ (icon >> 32)));
}

bool ui_button_icon(UiContext* ctx, uint64_t icon, UiVec2 size)
{
    UiButtonSpec b = {UI__FACE_ICON, NULL, 0.0f, icon, 0, false};
    return ui__button(ctx, ui__icon_id(ctx, icon), size, &b);
}

bool ui_button_icon_toggle(UiContext* ctx, uint64_t icon, UiVec2 size, bool selected)
{
    UiButtonSpec b = {UI__FACE_ICON, NULL, 0.0f, icon, 0, selected};
    return ui__button(ctx, ui__icon_id(ctx, icon), size, &b);
}

bool ui_color_swatch(UiContext* ctx, const char* label, uint32_t color, UiVec2 size)
{
    UI_ASSERT(label);
    UI_ASSERT_ALWAYS(label[0] != '\0');
    UiButtonSpec b = {UI__FACE_SWATCH, label, 0.0f, 0, color, false};
    // The label is not drawn; it only tells this swatch from the others.
    return ui__button(ctx, ui_get_id(ctx, label), size, &b);
}

void ui_text_colored(UiContext* ctx, const char* str, uint32_t color)
{
    ui__require_panel(ctx);
    // NULL and empty text take up no space at all: the cursor and the last item stay as they were.
    if (!str || !str[0]) return;
    float fs = ctx->theme.font_md;
    uint32_t len = (uint32_t)strlen(str);
    float w = ui_text_measure_width(ctx, str, len, fs, 0, 0.0f);
    UiVec2 at = ctx->cursor;
    // The baseline is placed at 0.85 of the font size below the cursor, 13.6 px for a size of 16,
    // and the line counts as one font size high.
    ui__push_text_cmd(ctx, str, len, UiVec2{at.x, at.y + 0.85f * fs}, fs, UI_ALIGN_LEFT, color, 0, 0.0f, 0);
    ui__set_last_item(ctx, UiRect{at.x, at.y, w, fs}, UI_ID_NONE);
    ui__advance_cursor(ctx, UiVec2{w, fs});
}

// One line of wrapped text from *pos: [*line_start, *line_end); *pos moves past the spaces
// that follow a break. False when no line is left.
static bool ui__wrap_line(UiContext* ctx, const char* s, uint32_t n, float wrap_w, uint32_t* pos,
                          uint32_t* line_start, uint32_t* line_end)
{
    uint32_t f = *pos;
    if (f >= n) return false;
    float fs = ctx->theme.font_md;
    // 1. Longest run of whole code points that fits, measured as one piece.
    uint32_t fit = f;
    while (fit < n) {
        // Steps by whole code points so a character is not split. The piece is measured again from
        // the line start each time, since widths of single characters need not add up to that of
        // the text.
        uint32_t next = utf8_next(s, n, fit);
        if (ui_text_measure_width(ctx, s + f, next - f, fs, 0, 0.0f) > wrap_w) break;
        fit = next;
    }
    uint32_t end;
    if (fit == f) {
        // Without this, a width smaller than one character would give an empty line, and the
        // callers' loops would not end.
        end = utf8_next(s, n, f);  // 2. a line always takes one code point
    } else if (fit < n) {
        // 3. Break after the last space that fitted, else cut the word. A line that reaches
        //    the end of the text needs no break.
        end = fit;
        // For "hello world" where 8 characters fit, the scan goes back from "hello wo" to the
        // space and ends the line at 6. The next line starts with "world". A plain byte test will
        // do, as no part of a longer UTF-8 character equals a space.
        for (uint32_t i = fit; i > f; i--) {
            if (s[i - 1] == ' ') {
                end = i;
                break;
            }
        }
    } else {
        end = fit;
    }
    *line_start = f;
    *line_end = end;
    // 5.
    uint32_t p = end;
    while (p < n && s[p] == ' ') p++;
    *pos = p;
    return true;
}

float ui_text_wrap_height(UiContext* ctx, const char* str, float wrap_width)
{
    UI_ASSERT(ctx);
    UI_ASSERT(wrap_width > 0.0f);
    // Uses the same line breaking as ui_text_wrapped_colored, so a height asked for beforehand
    // matches the drawn text at the same width. Lines are one font size apart with no extra
    // spacing.
    if (!str || !str[0]) return 0.0f;
    uint32_t n = (uint32_t)strlen(str), pos = 0, a, b, lines = 0;
    while (ui__wrap_line(ctx, str, n, wrap_width, &pos, &a, &b)) lines++;
    return ctx->theme.font_md * (float)lines;
}

void ui_text_wrapped_colored(UiContext* ctx, const char* str, float wrap_width, uint32_t color)
{
    ui__require_panel(ctx);
    UI_ASSERT(wrap_width > 0.0f);
    if (!str || !str[0]) return;
    float fs = ctx->theme.font_md;
    // The first baseline is one capital height below the cursor, so the capitals touch the top of
    // the area. Each further line is one font size lower: with size 16 and capitals of 11, the
    // third baseline is at 32 + 11 = 43.
    float cap = ui_text_cap_height(ctx, fs, 0);
    UiVec2 at = ctx->cursor;
    uint32_t n = (uint32_t)strlen(str), pos = 0, a, b, lines = 0;
    while (ui__wrap_line(ctx, str, n, wrap_width, &pos, &a, &b)) {
        // 4. Trailing spaces are not drawn; an all-space line still counts.
        while (b > a && str[b - 1] == ' ') b--;
        if (b > a) {
            UiVec2 p = {at.x, at.y + fs * (float)lines + cap};
            ui__push_text_cmd(ctx, str + a, b - a, p, fs, UI_ALIGN_LEFT, color, 0, 0.0f, 0);
        }
        lines++;
    }
    float h = fs * (float)lines;
    ui__set_last_item(ctx, UiRect{at.x, at.y, wrap_width, h}, UI_ID_NONE);
    // Takes the full wrap width, not that of the longest line, so changing text does not shift its
    // neighbours in a row.
    ui__advance_cursor(ctx, UiVec2{wrap_width, h});
}

// [SECTION] Highlight flash

static int ui__flash_find(const UiContext* ctx, UiRect r)
{
    for (int i = 0; i < UI_FLASH_SLOTS; i++) {
        // A flash belongs to a place on the screen. If the widget moves by half a pixel or more,
        // its flash is no longer found.
        const UiFlashSlot* s = &ctx->flashes[i];
        if (s->active && fabsf(s->x - r.x) < UI__FLASH_SAME_PX && fabsf(s->y - r.y) < UI__FLASH_SAME_PX &&
            fabsf(s->w - r.w) < UI__FLASH_SAME_PX && fabsf(s->h - r.h) < UI__FLASH_SAME_PX)
            return i;
    }
    return -1;
}

void ui_flash_trigger(UiContext* ctx, UiRect r)
{
    UI_ASSERT(ctx);
    UI_ASSERT(r.w > 0.0f && r.h > 0.0f);
    // Takes the slot already flashing at this place, else a free one, else the next in turn, so a
    // flash asked for is always shown.
    double now = ui__now(ctx);
    int i = ui__flash_find(ctx, r);
    bool found = i >= 0;  // a restart keeps the slot's own rectangle
    if (i < 0) {
        for (int k = 0; k < UI_FLASH_SLOTS && i < 0; k++)
            if (!ctx->flashes[k].active) i = k;
    }
    if (i < 0) {
        // With all slots in use they are overwritten in turn, which ends one flash early and
        // spreads the loss over the slots.
        i = ctx->flash_next;
        ctx->flash_next = (uint8_t)((ctx->flash_next + 1) % UI_FLASH_SLOTS);
    }
    UiFlashSlot* s = &ctx->flashes[i];
    if (!found) {
        s->x = r.x;
        s->y = r.y;
        s->w = r.w;
        s->h = r.h;
    }
    s->start = now;
    s->active = 1;
}

float ui_flash_alpha(const UiContext* ctx, UiRect r)
{
    // An empty rectangle cannot have a flash, as ui_flash_trigger refuses it.
    if (r.w <= 0.0f || r.h <= 0.0f) return 0.0f;
    int i = ui__flash_find(ctx, r);
    if (i < 0) return 0.0f;
    double e = ui__now(ctx) - ctx->flashes[i].start;
    if (e < UI__FLASH_HOLD_S) return UI__FLASH_PEAK;
    if (e >= UI__FLASH_LIFE_S) return 0.0f;
    double t = (e - UI__FLASH_HOLD_S) / UI__FLASH_FADE_S;
    UI_ASSERT(t >= 0.0 && t <= 1.0);
    double k = 1.0 - t;
    // Falls off as a cube, fast at first: 0.12 s after the start, half of the fade is over and the
    // strength is 0.7 * 0.125 = 0.0875.
    return (float)(UI__FLASH_PEAK * k * k * k);
}

void ui_flash_draw(UiContext* ctx, UiRect r, float radius)
{
    float a = ui_flash_alpha(ctx, r);
    if (a <= 0.0f) return;
    uint32_t alpha8 = (uint32_t)(a * 255.0f + 0.5f);
    // Near the end the strength rounds to zero in 8 bits, and no command is spent on it.
    if (alpha8 == 0) return;
    // One pixel smaller on every side, with the radius reduced to match, so a one-pixel border
    // around the area stays visible.
    UiRect in = {r.x + 1.0f, r.y + 1.0f, ui__maxf(0.0f, r.w - 2.0f), ui__maxf(0.0f, r.h - 2.0f)};
    ui_draw_rect_rounded(ctx, in, ui__maxf(0.0f, radius - 1.0f), 0x00FFFFFFu | (alpha8 << 24));
}

// Frees the slots whose time is up. ui_flash_trigger looks for inactive slots, so without a call
// per frame it would soon have to overwrite running flashes.
void ui_flash_frame_begin(UiContext* ctx)
{
    UI_ASSERT(ctx);
    double now = ui__now(ctx);
    for (int i = 0; i < UI_FLASH_SLOTS; i++) {
        UiFlashSlot* s = &ctx->flashes[i];
        if (s->active && now - s->start >= UI__FLASH_LIFE_S) s->active = 0;
    }
}

// [SECTION] Child regions and scrolling

UiScrollState* ui__scroll_state(UiContext* ctx, UiId id)
{
    UiScrollState* st = NULL;
    for (int i = 0; i < UI_SCROLL_STATES && !st; i++)
        if (ctx->scroll[i].id == id) st = &ctx->scroll[i];
    if (!st) {
        // Slot 0 is not taken here. It is the starting point of the search for the oldest slot
        // below, which finds it by its zero frame number when it is still unused.
        for (int i = 1; i < UI_SCROLL_STATES && !st; i++)
            if (ctx->scroll[i].id == 0) st = &ctx->scroll[i];
    }
    if (!st) {
        st = &ctx->scroll[0];
        // When every slot is taken, the one unused for the longest time is given up; its region
        // starts at the top again if it comes back.
        for (int i = 1; i < UI_SCROLL_STATES; i++)
            if (ctx->scroll[i].last_frame < st->last_frame) st = &ctx->scroll[i];
    }
    if (st->id != id) {
        memset(st, 0, sizeof *st);
        st->id = id;
    }
    // Every lookup counts as a use, which protects the regions of the current frame from being
    // given up before older ones.
    st->last_frame = ctx->frame_index;
    return st;
}

static bool ui__begin_child(UiContext* ctx, const char* label, UiVec2 size, bool scrollable, float wheel_step)
{
    ui__require_panel(ctx);
    UI_ASSERT(label);
    // A size of 0 or less asks for what is left: the full content width, or the height from the
    // cursor down.
    float w = size.x > 0.0f ? size.x : ctx->content.w;
    float h = size.y > 0.0f ? size.y : ui__maxf(0.0f, ctx->content.y + ctx->content.h - ctx->cursor.y);
    // No room: nothing has been pushed yet, so ui_end_child must be called only after a true
    // result.
    if (w <= 0.0f || h <= 0.0f) return false;
    UI_ASSERT(ctx->layout.frame_depth < UI_LAYOUT_DEPTH);
    UiId id = ui_get_id(ctx, label);
    UiRect r = {ctx->cursor.x, ctx->cursor.y, w, h};

    float scroll = 0.0f;
    if (scrollable) {
        // In its first frame a region has a scroll limit of 0, so the wheel has no effect until
        // ui_end_child has measured the content once. Later, at position 100, a wheel of -1 with a
        // step of 30 gives 130.
        UiScrollState* st = ui__scroll_state(ctx, id);
        float wheel = ctx->input.wheel;
        // The bound is the previous frame's measurement; positive wheel scrolls towards the top.
        if (wheel != 0.0f && ui__mouse_in(ctx, r) && ui_panel_owns_hover(ctx, ctx->current_panel))
            st->scroll_y = ui__minf(ui__maxf(0.0f, st->scroll_y - wheel_step * wheel), st->max_scroll);
        scroll = st->scroll_y;
    }

    UiLayoutFrame* f = &ctx->layout.frames[ctx->layout.frame_depth];
    memset(f, 0, sizeof *f);
    // Must come before the content and cursor are replaced below; ui_end_child puts these values
    // back.
    ui__frame_save(ctx, f);
    f->kind = UI_FRAME_REGION;
    f->as.region.id = id;
    f->as.region.clip = r;
    f->as.region.scrollable = scrollable ? 1 : 0;
    f->as.region.clip_pushed = 1;
    ctx->layout.frame_depth += 1;
    ui_draw_scissor_push(ctx, r);
    ctx->content = r;
    // Starts above the region by the scrolled distance. The widgets are placed as usual, and the
    // clip hides what falls outside.
    ui__cursor_to(ctx, UiVec2{r.x, r.y - scroll});
    return true;
}

bool ui_begin_child(UiContext* ctx, const char* label, UiVec2 size, bool scrollable)
{
    return ui__begin_child(ctx, label, size, scrollable, UI__CHILD_WHEEL_PX);
}

bool ui_begin_child_wheel(UiContext* ctx, const char* label, UiVec2 size, float wheel_step_px)
{
    UI_ASSERT(wheel_step_px > 0.0f);
    return ui__begin_child(ctx, label, size, true, wheel_step_px);
}

void ui_end_child(UiContext* ctx)
{
    ui__require_panel(ctx);
    UI_ASSERT(ctx->layout.frame_depth > 0);
    UiLayoutFrame* fr = &ctx->layout.frames[ctx->layout.frame_depth - 1u];
    UI_ASSERT(fr->kind == UI_FRAME_REGION);
    UiRect r = fr->as.region.clip;
    // The id comes from the frame rather than from the label, so this works even if the pushed ids
    // have changed since the region was opened.
    UiId id = fr->as.region.id;
    if (fr->as.region.scrollable) {
        UiScrollState* st = ui__scroll_state(ctx, id);
        // The distance the cursor has moved from its scrolled start. For a region at y = 100, 200
        // high and scrolled by 50, a cursor ending at 450 means 400 of content, so the limit is
        // 200.
        float content_h = ctx->cursor.y - (r.y - st->scroll_y);
        st->max_scroll = ui__maxf(0.0f, content_h - r.h);
        // When content disappears, the position is pulled back so the region does not show blank
        // space past its end.
        st->scroll_y = ui__clampf(st->scroll_y, 0.0f, st->max_scroll);
    }
    if (fr->as.region.clip_pushed) ui_draw_scissor_pop(ctx);
    ui__frame_restore(ctx, fr);
    // The frame is gone before the cursor moves, so the region counts as one item of the outer
    // layout.
    ctx->layout.frame_depth -= 1;
    ui__set_last_item(ctx, r, id);
    ui__advance_cursor(ctx, UiVec2{r.w, r.h});
}

void ui_scrollbar_v(UiContext* ctx, const char* region_label, UiRect track, float content_h)
{
    ui__require_panel(ctx);
    UI_ASSERT(region_label);
    const UiTheme* t = &ctx->theme;
    const UiInput* in = &ctx->input;
    // The label has to give the same id as the region's, so call this with the same ids pushed as
    // for ui_begin_child.
    UiScrollState* st = ui__scroll_state(ctx, ui_get_id(ctx, region_label));

    // 1. A drag follows the mouse while the left button is held.
    if (st->dragging) {
        if (in->down[0] && track.h > 0.0f) {
            // Mouse distance times content over track, added to the position at the start of the
            // drag: with a track of 200 and content of 800, 10 px of mouse scroll 40 px. Working
            // from the start means the thumb does not jump to the mouse when grabbed.
            float v = (in->mouse_y - st->drag_y) / track.h * content_h + st->drag_scroll;
            st->scroll_y = ui__clampf(v, 0.0f, ui__maxf(0.0f, content_h - track.h));
        } else {
            // The drag ends when the button is up, or when the track has no height to divide by.
            st->dragging = 0;
        }
    }
    // 2. A track squeezed to nothing by a small panel shows no thumb either.
    if (content_h <= track.h || track.h <= 0.0f) return;

    // 3.
    UiRect thumb = {track.x, track.y + st->scroll_y / content_h * track.h, track.w,
                    ui__maxf(UI__THUMB_MIN_PX, track.h * track.h / content_h)};
    // 4.
    uint32_t color = st->dragging ? t->text_muted : t->field_border;
    if (!st->dragging && ui_panel_owns_hover(ctx, ctx->current_panel) && ui__mouse_in(ctx, thumb)) {
        color = t->text_muted;
        if (in->pressed[0]) {
            // Records the start of the drag; the position itself changes from the next call on.
            st->dragging = 1;
            st->drag_y = in->mouse_y;
            st->drag_scroll = st->scroll_y;
        }
    }
    // 5.
    ui_draw_rect_rounded(ctx, thumb, t->radius > 0.0f ? track.w * 0.5f : 0.0f, color);
}

// For callers that keep the scroll position themselves. The value goes through the shared scroll
// state so that ui_scrollbar_v can handle the drag, and comes back through the pointer and as the
// result.
float ui_scrollbar_v_external(UiContext* ctx, const char* region_label, UiRect track, UiRect area, float content_h,
                              float row_stride, float* scroll_y)
{
    ui__require_panel(ctx);
    UI_ASSERT(region_label);
    UI_ASSERT(scroll_y);
    UI_ASSERT(track.h > 0.0f);
    UI_ASSERT(row_stride > 0.0f);
    // 1.
    float max = ui__maxf(0.0f, content_h - track.h);
    // The caller's value may be out of date after the content shrank, so it is brought into range
    // before the wheel is applied.
    float off = ui__clampf(*scroll_y, 0.0f, max);
    // 2.
    float wheel = ctx->input.wheel;
    if (wheel != 0.0f && ui_panel_owns_hover(ctx, ctx->current_panel) && ui__mouse_in(ctx, area))
        off = ui__clampf(off - wheel * row_stride, 0.0f, max);
    // 3.
    UiScrollState* st = ui__scroll_state(ctx, ui_get_id(ctx, region_label));
    // The caller's value replaces the stored one on every call, while the drag fields in the same
    // state carry over from frame to frame. A running drag then sets the position again inside
    // ui_scrollbar_v.
    st->scroll_y = off;
    st->max_scroll = max;
    ui_scrollbar_v(ctx, region_label, track, content_h);
    *scroll_y = st->scroll_y;
    return *scroll_y;
}

UiScrollArea ui_scroll_begin(UiContext* ctx, const char* id, UiRect region, float nat_h, float wheel_step,
                             float* scroll_y)
{
    ui__require_panel(ctx);
    UI_ASSERT(id);
    UI_ASSERT(scroll_y);
    UI_ASSERT(region.h >= 0.0f);
    UI_ASSERT(nat_h >= 0.0f);
    UI_ASSERT(wheel_step > 0.0f);
    const UiTheme* t = &ctx->theme;
    // 1.
    float bar = UI__SCROLL_BAR_DP * ui_dpi_scale(ctx);
    // More than one pixel of overflow is needed: a region of 100 shows no bar for content of 101
    // but does for 102. The first test also keeps a flat region away from ui_scrollbar_v_external,
    // which asserts a track height above 0.
    bool has_bar = region.h >= 1.0f && nat_h > region.h + 1.0f;
    // 2. The bar is drawn only where the content is narrowed for it: content that overflows by a
    // pixel or less (a panel fitted to it within half a pixel) shows no bar over its controls.
    if (region.h < 1.0f || !has_bar) {
        *scroll_y = 0.0f;
    } else {
        // Drawn before the clip is pushed, because the clip leaves out the strip the bar stands
        // in. The wheel works over the whole region, not just over the bar.
        UiRect track = {region.x + region.w - bar, region.y, bar, region.h};
        ui_scrollbar_v_external(ctx, id, track, region, nat_h, wheel_step, scroll_y);
    }
    // 3.
    float clip_w = ui__maxf(0.0f, has_bar ? region.w - bar : region.w);
    // One border higher than the region, so a line drawn on its lower edge is not cut off. The
    // clip is still open on return; it has to be popped before the panel's callback ends.
    ui_draw_scissor_push(ctx, UiRect{region.x, region.y, clip_w, region.h + t->border});
    // 4.
    ui_set_cursor_pos(ctx, UiVec2{region.x, region.y - *scroll_y});
    // 5.
    UiScrollArea a;
    memset(&a, 0, sizeof a);
    a.x = region.x;
    a.y = region.y;
    // Content stays clear of the bar by one gap, while the clip reaches up to the bar: with a
    // width of 300, a bar of 6 and a gap of 8, content gets 286 and the clip 294.
    a.content_w = has_bar ? region.w - (bar + t->gap) : region.w;
    a.h = region.h;
    a.scroll_y = *scroll_y;
    a.has_bar = has_bar ? 1 : 0;
    return a;
}

float ui__scroll_viewport(UiRect rect, float content_inset, float fixed_h)
{
    UI_ASSERT(content_inset >= 0.0f);
    UI_ASSERT(fixed_h >= 0.0f);
    // The height left for scrolling after the inset at top and bottom and the fixed parts: 400
    // with an inset of 13 and 50 fixed leaves 324. A panel too small for the fixed parts gives 0,
    // which ui_scroll_begin accepts.
    return ui__maxf(0.0f, rect.h - 2.0f * content_inset - fixed_h);
}
