// ui_canvas: the chrome over the open map and the label edits that start from it.
//
// [SECTION] Icons
// [SECTION] Life
// [SECTION] Navigation buttons
// [SECTION] Strips
// [SECTION] Map controller
// [SECTION] Legends
// [SECTION] Frame
// [SECTION] Label edits
// [SECTION] Hooks

#include "mapview/ui_canvas.h"
#include "toolkit/ui_kit.h"
#include "mapview/ui_map_note_overlay.h"
#include "mapview/ui_canvas_testing.h"

#include "axes/labels.h"
#include "model/ports_collab.h"
#include "maps/label_pending.h"
#include "maps/map_labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_map.h"
#include "mapview/ui_timeline.h"
#include "model/ports_panels.h"
#include "model/ports_editors.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "states/sort_filter.h"
#include "states/states.h"
#include "storage/db_overlay.h"
#include "toolkit/ui_bi_strip.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/ui_scale.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(ui_canvas, "app/src/mapview/ui_canvas.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_canvas_fatal, cond, msg)

namespace {

// The order here must match SVG_TOOLBAR: init builds icons[k] from SVG_TOOLBAR[k], and the
// controller then picks icons by these names. A value inserted in the middle without its picture
// at the same place would shift the pictures after it.
enum McIcon {
    MC_FILTER,
    MC_LINES,
    MC_COLS_ARROW,
    MC_ROWS_ARROW,
    MC_RESET,
    MC_STATES,
    MC_CUSTOMIZE,
    MC_DISPLAY,
    MC_COPY,
    MC_SAVE,
    MC_LEGEND,
    MC_DECOUPLE,
    MC_RECOUPLE,
    MC_TIMELINE,
    MC_PLUS,
};

const char* const MC_ICON_NAMES[CANVAS_TOOLBAR_ICONS] = {
    "filter", "lines", "cols_arrow", "rows_arrow", "reset",    "states",   "customize", "display",
    "copy",   "save",  "legend",     "decouple",   "recouple", "timeline", "plus",
};

constexpr float LABEL_TAU = 0.1f;  // seconds: a label slides 63 % of the way per 0.1 s
// Seconds. Caps the time step of one frame, so after a stall a label still covers at most 63 % of
// its remaining way in that frame instead of jumping to its end.
constexpr float DT_MAX = 0.1f;
// 89 of 255, about 35 % opacity. It is shifted into the top byte of the theme's text colour for
// disabled icons.
constexpr uint32_t FADED_ALPHA = 0x59;
// Both the largest number a placeholder label may carry and the number of candidates tried before
// giving up.
constexpr int32_t PLACEHOLDER_MAX = 1000000;

}  // namespace

// State shared by the whole chrome. The nav buttons are filled from outside through the hooks. The
// rectangles are rebuilt by each frame drawn on the map and read between frames by the wheel and
// hit-test functions, so those answer for what was last drawn.
static struct {
    UiPanel* panel;
    float p, q, i, f;  // first padding, button gap, icon size, label size
    uint64_t icon_back;
    uint64_t icons[CANVAS_TOOLBAR_ICONS];
    uint64_t icon_save_red;
    uint64_t icon_nav[CANVAS_NAV_SLOTS];
    // For each slot the first nav_count entries are in use, in the order they were added. Slot 0
    // is the left edge, 1 the right, 2 the top, 3 the bottom.
    NavButton nav[CANVAS_NAV_SLOTS][CANVAS_NAV_BUTTONS_PER_SLOT];
    int32_t nav_count[CANVAS_NAV_SLOTS];
    // Pixels by which an overflowing strip is shifted towards its start, from 0 to the overflow.
    // It survives a refill of the buttons and is clamped again at the next layout that overflows.
    float scroll[CANVAS_NAV_SLOTS];
    // Where each strip was drawn, slid-out labels included. All zero, so not visible, for a slot
    // without buttons.
    NavSlotGeom geom[CANVAS_NAV_SLOTS];
    // Set while the pointer is over a strip too long for the window: all of its labels then slide
    // out together, not just the one under the pointer.
    uint8_t expanded[CANVAS_NAV_SLOTS];
    // Cleared by init, so the next frame measures the back label and the cap height again with the
    // font size set there.
    uint8_t back_measured;
    float back_label_w, cap_h, text_mid;
    float back_reveal;
    uint8_t back_hovered;
    // Rectangles that keep the pointer from the map below. The frame sets the count back to 0 and
    // refills them as it draws.
    CanvasRect hits[CANVAS_HITS_MAX];
    int32_t hit_count;
    // The strips at rest, without slid-out labels. Kept apart from hits because a controller drag
    // is tested against these alone.
    CanvasRect strips[CANVAS_NAV_SLOTS];
    int32_t strip_count;
    uint8_t mc_dragging;
    // All in world units: the pointer and the controller offset when the drag began, then the
    // offset now.
    float drag_start_wx, drag_start_wy, drag_start_ox, drag_start_oy, drag_ox, drag_oy;
    CanvasRect mc_rect;
    CanvasRect legend_area[2];  // each legend with the controller, as the last frame drew them
    uint64_t legend_frame;      // the UI frame that drew them; 0: none yet
    double prev_time;
    uint8_t have_prev_time;
    float dt;
    uint8_t frame_ended;  // a click opened or left a map: nothing more is drawn this frame
    // Null means the UI library's own clock; tests put theirs here.
    double (*clock)(void);
} s_canvas;

// [SECTION] Icons ---------------------------------------------------------------------------
// Our own pictograms on a 24-unit box, stroked in the default theme's text colour (an icon is
// drawn in its own colours; a disabled one only fades).

#define CANVAS_SVG(body)                                                                              \
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='#170e0e' "   \
    "stroke-width='2.2' stroke-linecap='round' stroke-linejoin='round'>" body "</svg>"

static const char* const SVG_BACK = CANVAS_SVG("<path d='M12 5 5 12l7 7M19 5l-7 7 7 7'/>");
// Indexed by slot: arrows pointing left, right, up and down.
static const char* const SVG_NAV[CANVAS_NAV_SLOTS] = {
    CANVAS_SVG("<path d='M15 5 8 12l7 7'/>"),
    CANVAS_SVG("<path d='M9 5l7 7-7 7'/>"),
    CANVAS_SVG("<path d='M5 15l7-7 7 7'/>"),
    CANVAS_SVG("<path d='M5 9l7 7 7-7'/>"),
};
static const char* const SVG_TOOLBAR[CANVAS_TOOLBAR_ICONS] = {
    CANVAS_SVG("<path d='M3 5h18l-7 8v6l-4 2v-8z'/>"),                             // filter
    CANVAS_SVG("<path d='M4 7h16M4 12h16M4 17h16'/>"),                             // lines
    CANVAS_SVG("<path d='M4 12h15M14 7l5 5-5 5'/>"),                               // cols_arrow
    CANVAS_SVG("<path d='M12 4v15M7 14l5 5 5-5'/>"),                               // rows_arrow
    CANVAS_SVG("<path d='M4 12a8 8 0 1 0 2.5-5.8M4 4v5h5'/>"),                     // reset
    CANVAS_SVG("<circle cx='7' cy='7' r='3'/><circle cx='17' cy='7' r='3'/>"
               "<circle cx='7' cy='17' r='3'/><circle cx='17' cy='17' r='3'/>"),  // states
    CANVAS_SVG("<path d='M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0'/>"
               "<circle cx='16' cy='6' r='2'/><circle cx='10' cy='12' r='2'/>"
               "<circle cx='18' cy='18' r='2'/>"),                                  // customize
    CANVAS_SVG("<path d='M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z'/>"
               "<circle cx='12' cy='12' r='3'/>"),                                  // display
    CANVAS_SVG("<rect x='8' y='8' width='12' height='12' rx='2'/>"
               "<path d='M4 16V6a2 2 0 0 1 2-2h10'/>"),                             // copy
    CANVAS_SVG("<path d='M5 3h11l3 3v15H5z'/><path d='M8 3v6h8V3M8 21v-7h8v7'/>"),  // save
    CANVAS_SVG("<rect x='3' y='4' width='5' height='5'/><rect x='3' y='15' width='5' height='5'/>"
               "<path d='M11 6.5h10M11 17.5h10'/>"),                                // legend
    CANVAS_SVG("<rect x='3' y='3' width='7' height='7'/><rect x='14' y='14' width='7' height='7'/>"
               "<path d='M10 10l4 4'/>"),                                           // decouple
    CANVAS_SVG("<rect x='3' y='3' width='8' height='8'/><rect x='13' y='3' width='8' height='8'/>"
               "<rect x='3' y='13' width='8' height='8'/><rect x='13' y='13' width='8' height='8'/>"),  // recouple
    CANVAS_SVG("<path d='M3 12h18M7 8v8M17 8v8'/>"),                               // timeline
    CANVAS_SVG("<path d='M12 5v14M5 12h14'/>"),                                    // plus
};
// Used in place of the plain save icon while the map has unsaved changes. It needs its own source
// because the red is part of the picture, not a tint.
static const char* const SVG_SAVE_RED =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='#c62828' stroke-width='2.2' "
    "stroke-linejoin='round'><path d='M5 3h11l3 3v15H5z'/><path d='M8 3v6h8V3'/>"
    "<circle cx='12' cy='16' r='3' fill='#c62828'/></svg>";

// Makes a square icon of s_canvas.i pixels, so the sizes must be set before the first call. The
// size is cut to whole pixels and is at least 1: 24.6 gives 24, 0.4 gives 1.
static uint64_t ui_canvas__icon(UiContext* ui, const char* svg, const char* label)
{
    UiIconDesc d;
    memset(&d, 0, sizeof d);
    d.svg_source = svg;
    d.width_px = d.height_px = (uint16_t)(s_canvas.i >= 1.0f ? s_canvas.i : 1.0f);
    d.label = label;
    return ui_icon_create(ui, &d);
}

// [SECTION] Life ----------------------------------------------------------------------------

static void ui_canvas__window(float* w, float* h) { ui_map_viewport_size(w, h); }

void ui_canvas_init(UiContext* ui)
{
    CHECK(ui && ui_lib_runtime_context(), "ui_canvas_init: ui_lib runtime not initialised");
    // Buttons and their labels keep their place across frames; only the per-run state restarts.
    memset(s_canvas.geom, 0, sizeof s_canvas.geom);
    // The sizes come first because the icons made below are rasterised at s_canvas.i.
    s_canvas.p = (float)g_ui.pad;
    s_canvas.q = (float)g_ui.gap;
    s_canvas.i = (float)g_ui.icon_size;
    s_canvas.f = g_ui.font_md;
    s_canvas.back_measured = 0;
    // Without a previous time the first frame steps by 0 seconds, so time spent outside the canvas
    // does not move the labels.
    s_canvas.have_prev_time = 0;
    s_canvas.icon_back = ui_canvas__icon(ui, SVG_BACK, "canv-back-view");
    for (int k = 0; k < CANVAS_TOOLBAR_ICONS; k++) s_canvas.icons[k] = ui_canvas__icon(ui, SVG_TOOLBAR[k], "canv-mc-view");
    s_canvas.icon_save_red = ui_canvas__icon(ui, SVG_SAVE_RED, "canv-save-red-view");
    for (int k = 0; k < CANVAS_NAV_SLOTS; k++) s_canvas.icon_nav[k] = ui_canvas__icon(ui, SVG_NAV[k], "canv-nav-view");
    // ui_canvas_frame is handed over as the panel's draw callback; all drawing of the chrome
    // starts there.
    s_canvas.panel = ui_map_underlay_panel_create(ui, "canvas", ui_canvas_frame, nullptr, CANVAS_LAYERS);
    CHECK(s_canvas.panel, "canv: panel create failed");
    ui_timeline_init(ui);
}

void ui_canvas_shutdown(void)
{
    UiContext* ui = ui_lib_runtime_context();
    uint64_t* all[] = {&s_canvas.icon_back, &s_canvas.icon_save_red};
    // Icons can be destroyed only through a live context whose backend offers it. Otherwise the
    // handles are just forgotten below.
    if (ui && ui->backend.icon_destroy) {
        for (uint64_t* h : all)
            if (*h) ui_icon_destroy(ui, *h);
        for (uint64_t& h : s_canvas.icons)
            if (h) ui_icon_destroy(ui, h);
        for (uint64_t& h : s_canvas.icon_nav)
            if (h) ui_icon_destroy(ui, h);
    }
    // Zeroed in either case, so a second shutdown finds nothing to destroy and no stale handle can
    // be drawn.
    for (uint64_t* h : all) *h = 0;
    memset(s_canvas.icons, 0, sizeof s_canvas.icons);
    memset(s_canvas.icon_nav, 0, sizeof s_canvas.icon_nav);
    s_canvas.panel = nullptr;
    s_canvas.hit_count = 0;
    s_canvas.mc_dragging = 0;
    ui_timeline_shutdown();
}

UiPanel* ui_canvas_panel(void) { return s_canvas.panel; }

void ui_canvas_sync_panel(void)
{
    ui_map_underlay_panel_sync(s_canvas.panel);
    // Outside the map view nothing of the chrome takes the pointer.
    if (ui_state != UI_STATE_MAP) s_canvas.hit_count = 0;
}

// [SECTION] Navigation buttons ----------------------------------------------------------------

void ui_canvas_clear_nav_buttons(void)
{
    // Only the counts go back to 0. The old entries stay in memory until the next add overwrites
    // them, and the scroll positions are kept.
    memset(s_canvas.nav_count, 0, sizeof s_canvas.nav_count);
}

// Adds a button at the end of a slot's strip. The texts are copied, so the caller's strings need
// not outlive the call. A null string or a bad slot is fatal, while a full slot is not.
void ui_canvas_add_nav_button(const char* map_id, const char* label, uint8_t slot)
{
    CHECK(map_id && label, "ui_canvas_add_nav_button: NULL arg");
    CHECK(slot < CANVAS_NAV_SLOTS, "ui_canvas_add_nav_button: bad slot");
    int32_t* n = &s_canvas.nav_count[slot];
    // A full slot ignores further buttons without a message.
    if (*n >= CANVAS_NAV_BUTTONS_PER_SLOT) return;
    NavButton* b = &s_canvas.nav[slot][(*n)++];
    // Clearing also sets label_w to 0, which tells the next frame to measure the label, and starts
    // the button unhovered with its label slid in.
    memset(b, 0, sizeof *b);
    snprintf(b->map_id, sizeof b->map_id, "%s", map_id);
    snprintf(b->label, sizeof b->label, "%s", label);
}

bool ui_canvas_nav_references_map(const char* map_id)
{
    CHECK(map_id, "ui_canvas_nav_references_map: map_id NULL");
    for (int s = 0; s < CANVAS_NAV_SLOTS; s++) {
        CHECK(s_canvas.nav_count[s] <= CANVAS_NAV_BUTTONS_PER_SLOT, "ui_canvas_nav_references_map: count overflow");
        for (int32_t k = 0; k < s_canvas.nav_count[s]; k++)
            if (strcmp(s_canvas.nav[s][k].map_id, map_id) == 0) return true;
    }
    return false;
}

int32_t ui_canvas_nav_count(uint8_t slot) { return slot < CANVAS_NAV_SLOTS ? s_canvas.nav_count[slot] : 0; }
// Null when the slot or the index is out of range. The pointer goes into the live table, so a
// later clear, add or drop can change what it points at.
const NavButton* ui_canvas_nav_button(uint8_t slot, int32_t i)
{
    if (slot >= CANVAS_NAV_SLOTS || i < 0 || i >= s_canvas.nav_count[slot]) return nullptr;
    return &s_canvas.nav[slot][i];
}
const NavSlotGeom* ui_canvas_nav_geom(uint8_t slot) { return slot < CANVAS_NAV_SLOTS ? &s_canvas.geom[slot] : nullptr; }
float ui_canvas_nav_scroll_pos(uint8_t slot) { return slot < CANVAS_NAV_SLOTS ? s_canvas.scroll[slot] : 0.0f; }

// A peer may delete a map between the refill of the strips and this frame: its button goes
// (one line) rather than pointing at nothing. The workspace hooks rebuild the strips anyway.
static void ui_canvas__drop_unresolvable(G3Context* g3)
{
    for (int s = 0; s < CANVAS_NAV_SLOTS; s++) {
        CHECK(s_canvas.nav_count[s] <= CANVAS_NAV_BUTTONS_PER_SLOT, "ui_canvas_nav_assert_resolvable: count overflow");
        // Closes the gaps in place and keeps the order. With three buttons whose second map is
        // gone, the first stays at 0, the third moves to 1 and the count becomes 2.
        int32_t kept = 0;
        for (int32_t k = 0; k < s_canvas.nav_count[s]; k++) {
            NavButton* b = &s_canvas.nav[s][k];
            // The id's form is checked before the lookup, so a malformed id is dropped like that
            // of a deleted map.
            if (!uuid_is_valid(b->map_id) || !get_map(g3, g3->current_workspace_id, b->map_id)) {
                fprintf(stderr, "WARN: canvas: dropped a navigation button to map %s, which is gone\n", b->map_id);
                continue;
            }
            // The whole button is copied, hover and slide state included, so a label that was
            // sliding goes on from the same place.
            if (kept != k) s_canvas.nav[s][kept] = *b;
            kept++;
        }
        s_canvas.nav_count[s] = kept;
    }
}

// [SECTION] Strips ----------------------------------------------------------------------------

static bool ui_canvas__in(float x, float y, float rx, float ry, float rw, float rh)
{
    // The far edges are excluded, so two rectangles that touch never both contain a point: x = 10
    // with width 5 takes 10 up to, but not including, 15.
    return x >= rx && y >= ry && x < rx + rw && y < ry + rh;
}
static bool ui_canvas__in_closed(float x, float y, const CanvasRect& r)
{
    // Unlike ui_canvas__in, the far edges count as inside.
    return x >= r.x && y >= r.y && x <= r.x + r.w && y <= r.y + r.h;
}

// Running past the fixed array is fatal, so a new button in the chrome may need a larger
// CANVAS_HITS_MAX.
static void ui_canvas__push_hit(float x, float y, float w, float h)
{
    CHECK(s_canvas.hit_count < CANVAS_HITS_MAX, "canvas_push_hit: hit overflow");
    s_canvas.hits[s_canvas.hit_count++] = CanvasRect{x, y, w, h};
}

static float ui_canvas__clampf(float v, float lo, float hi)
{
    CHECK(lo <= hi, "nav_clampf: inverted bounds");
    return v < lo ? lo : (v > hi ? hi : v);
}

// Exponential approach, independent of the frame rate: from 0 to 1 a step of 0.05 s gives 0.39 and
// a second one 0.63, the same as one step of 0.1 s. A step of 0 leaves the value alone.
static float ui_canvas__ease(float value, float target, float dt)
{
    return value + (target - value) * (1.0f - expf(-dt / LABEL_TAU));
}

// Layout along one strip of n buttons (n >= 1).
struct NavRun {
    float run, available, total, overflow, start;
};
// Places n buttons along the strip's axis, centred when they fit and scrolled when not. With p =
// 8, q = 4 and i = 24 a button is 40 long, so three take 128. In a window of 600 they start at
// 236. In one of 100 only 84 are available, the overflow is 44 and the start runs from 8 down to
// -36.
static NavRun ui_canvas__layout(int slot, int32_t n, float w, float h)
{
    CHECK(n >= 1, "nav_layout_axis: empty group");
    const float p = s_canvas.p, q = s_canvas.q, L = s_canvas.i + 2.0f * p;
    NavRun r;
    // Slots 0 and 1 run down the sides, slots 2 and 3 along the top and bottom.
    r.run = slot <= 1 ? h : w;
    r.available = r.run - 2.0f * p;
    r.total = (float)n * L + (float)(n - 1) * q;
    r.overflow = r.total > r.available ? r.total - r.available : 0.0f;
    if (r.overflow > 0.0f) {
        // The stored position is clamped here, not just on the wheel, because the window or the
        // number of buttons may have changed since. This makes the layout write to shared state.
        s_canvas.scroll[slot] = ui_canvas__clampf(s_canvas.scroll[slot], 0.0f, r.overflow);
        r.start = p - s_canvas.scroll[slot];
    } else {
        r.start = (r.available - r.total) * 0.5f + p;
    }
    return r;
}

// The largest slid-out extension among a slot's labels (and the back label on the left).
static float ui_canvas__slot_reveal(int slot)
{
    const float q = s_canvas.q;
    CHECK(q >= 0.0f, "nav_slot_reveal: negative gap");
    // The callers ask for this before their buttons are eased, so the result rests on the slides
    // as the last frame left them. With a gap of 4, widths 60 and 100 and slides 1 and 0.5, the
    // extensions are 64 and 52, and 64 is returned.
    float r = 0.0f;
    for (int32_t k = 0; k < s_canvas.nav_count[slot]; k++) {
        float e = (s_canvas.nav[slot][k].label_w + q) * s_canvas.nav[slot][k].reveal;
        if (e > r) r = e;
    }
    if (slot == 0) {
        float e = (s_canvas.back_label_w + q) * s_canvas.back_reveal;
        if (e > r) r = e;
    }
    CHECK(r >= 0.0f, "nav_slot_reveal: negative reveal");
    return r;
}

static bool ui_canvas__owns_pointer(UiContext* ctx) { return ui_panel_owns_hover(ctx, s_canvas.panel); }

static void ui_canvas__label(UiContext* ctx, const char* text, float x, float y_centre, float clip_w, float h)
{
    const UiTheme* t = ui_theme(ctx);
    // The text is pushed at full length and the scissor hides the part that has not slid out yet.
    ui_draw_scissor_push(ctx, UiRect{x, 0.0f, clip_w, h});
    // Half the cap height below the centre line puts the baseline where capital letters look
    // centred.
    ui__push_text_cmd(ctx, text, (uint32_t)strlen(text), UiVec2{x, y_centre + s_canvas.cap_h * 0.5f}, s_canvas.f,
                      UI_ALIGN_LEFT, t->text_normal, 0, 0.0f, 0);
    ui_draw_scissor_pop(ctx);
}

// One button of slot s with its fixed square at (x, y); returns true when it was clicked (the
// connected map is then opened). `back` draws the back button in the same shape.
static bool ui_canvas__button(UiContext* ctx, int slot, float x, float y, float label_w, float* reveal,
                              uint8_t* hovered, bool forced, uint64_t icon, const char* label)
{
    // The slide moves first, towards the hover state stored by the last frame. The box is sized
    // from it, and the pointer is then tested against that grown box, so moving onto a slid-out
    // label keeps it open. The result is stored in hovered for the next frame.
    const float p = s_canvas.p, q = s_canvas.q, I = s_canvas.i, L = I + 2.0f * p;
    float ww, wh;
    ui_canvas__window(&ww, &wh);
    const UiTheme* t = ui_theme(ctx);
    // 1.
    float target = forced || *hovered ? 1.0f : 0.0f;
    *reveal = ui_canvas__ease(*reveal, target, s_canvas.dt);
    // 2.
    float e = (q + label_w) * *reveal;
    // The box grows by e away from its window edge: to the right for slot 0, left for 1, down for
    // 2 and up for 3. For slots 1 and 3 the origin moves back by the same amount, so the edge
    // nearest the window border stays put.
    float bx = x, by = y, bw = L, bh = L;
    if (slot == 0) bw = L + e;
    else if (slot == 1) bx = x - e, bw = L + e;
    else if (slot == 2) bh = L + e;
    else by = y - e, bh = L + e;
    // 3.
    float mx = ctx->input.mouse_x, my = ctx->input.mouse_y;
    bool hov = ui_canvas__owns_pointer(ctx) && ui_canvas__in(mx, my, bx, by, bw, bh);
    ui_draw_rect_rounded_bordered(ctx, UiRect{bx, by, bw, bh}, t->radius, hov ? t->button_hover_bg : t->button_bg,
                                  hov ? t->button_hover_border : t->button_border);
    // 4.
    float ix = x + p, iy = y + p;
    if (slot == 1) ix = x + p;
    if (slot == 1) ix = bx + e + p;
    // With by = y - e and L = I + 2p this comes to y + p, so the icon stays on the resting square
    // while the box grows upwards.
    if (slot == 3) iy = by + L + e - p - I;
    ui_draw_icon(ctx, UiRect{ix, iy, I, I}, icon, t->text_normal);
    // 5.
    if (e >= 0.5f) {
        // For slot 0 the text begins where the resting square ends. For slot 1 it begins one gap
        // inside the box's moving left edge, so it travels with the slide.
        if (slot == 0) ui_canvas__label(ctx, label, x + L, by + L * 0.5f, e + q, wh);
        else if (slot == 1) ui_canvas__label(ctx, label, bx + q, by + L * 0.5f, e + q, wh);
        else {
            // Top and bottom labels run vertically in the uncovered part, which lies below the
            // square for slot 2 and at the top of the box for slot 3.
            float ry = slot == 2 ? y + L : by;
            ui_draw_scissor_push(ctx, UiRect{bx, ry, L, e});
            ui__push_text_cmd(ctx, label, (uint32_t)strlen(label),
                              UiVec2{bx + L * 0.5f + s_canvas.cap_h * 0.5f, ry + q * 0.5f}, s_canvas.f, 32,
                              t->text_normal, 0, 0.0f, 1);
            ui_draw_scissor_pop(ctx);
        }
    }
    // 6.
    if (hov && !input_map_state()->panning) ui_request_cursor(ctx, UI_CURSOR_HAND);
    // 7.
    *hovered = hov ? 1 : 0;
    // The click is only reported. The caller opens or leaves the map, after which it must stop
    // drawing the strip.
    return hov && ui_panel_owns_click(ctx, s_canvas.panel, 0);
}

// Goes back to the workspace. With no current map there is nothing for leave_map_to_workspace to
// leave, so the state, the transient panels and the node graph are set here by hand. The graph
// reload is requested in both cases.
static void ui_canvas__leave_map(void)
{
    G3Context* g3 = g3_context();
    ui_reset_map_view_state();
    if (!uuid_is_none(g3->current_map_id)) leave_map_to_workspace(g3);
    else {
        ui_state = UI_STATE_WORKSPACE;
        ui_hide_transient_panels();
        node_graph_visible = 1;
    }
    g3->reload_graph_requested = 1;
}

// Slot 0 with the back button first; true when a click ended the frame.
static bool ui_canvas__back_and_left(UiContext* ctx, float w, float h)
{
    const float p = s_canvas.p, q = s_canvas.q, L = s_canvas.i + 2.0f * p;
    int32_t n = s_canvas.nav_count[0];
    // The back button takes the first place of the strip, hence n + 1 places here and (k + 1) in
    // the loop below.
    NavRun r = ui_canvas__layout(0, n + 1, w, h);
    float reveal = ui_canvas__slot_reveal(0);
    // 2.
    float along = r.overflow > 0.0f ? p : r.start;
    // An overflowing strip fills the window from margin to margin. One that fits covers just its
    // buttons, so the map beside it stays usable.
    float len = r.overflow > 0.0f ? r.available : r.total;
    CHECK(L + reveal >= L, "draw_back_and_left: hit narrower than rest");
    ui_canvas__push_hit(p, along, L + reveal, len);
    // Kept for the next frame, which decides from it whether the strip is expanded, and for the
    // wheel, which needs the overflow as its scroll limit.
    s_canvas.geom[0] = NavSlotGeom{p, along, L + reveal, len, r.overflow, 1, 1};
    // Clips partly scrolled buttons at the window margins. The loop below ends through its
    // condition, not a return, so the pop at the end is reached after a click too.
    if (r.overflow > 0.0f) ui_draw_scissor_push(ctx, UiRect{0.0f, p, w, r.available});
    bool ended = false;
    // 1., 3.
    if (r.start + L >= p && r.start <= h - p) {
        bool forced = s_canvas.expanded[0];
        if (ui_canvas__button(ctx, 0, p, r.start, s_canvas.back_label_w, &s_canvas.back_reveal,
                              &s_canvas.back_hovered, forced, s_canvas.icon_back, "Workspace")) {
            ui_canvas__leave_map();
            ended = true;
        }
    } else {
        // A button scrolled out of view is not tested for hover. Clearing the flag keeps an old
        // hover from sliding its label out when it comes back into view.
        s_canvas.back_hovered = 0;
    }
    // 4.
    for (int32_t k = 0; k < n && !ended; k++) {
        NavButton* b = &s_canvas.nav[0][k];
        float y = r.start + (float)(k + 1) * (L + q);
        // Skips buttons wholly outside the margins; a button that is partly visible is still drawn
        // and can be clicked.
        if (y + L < p || y > h - p) {
            b->hovered = 0;
            continue;
        }
        if (ui_canvas__button(ctx, 0, p, y, b->label_w, &b->reveal, &b->hovered, s_canvas.expanded[0],
                              s_canvas.icon_nav[0], b->label)) {
            ui_open_map(b->map_id);
            // n and b were read before the map was opened, so the loop ends here without using
            // them again.
            ended = true;
        }
    }
    // 5.
    if (r.overflow > 0.0f) ui_draw_scissor_pop(ctx);
    return ended;
}

// Slots 1..3; true when a click opened a map.
static bool ui_canvas__slot(UiContext* ctx, int slot, float w, float h)
{
    int32_t n = s_canvas.nav_count[slot];
    // Leaves this slot's geom as the frame cleared it, so an empty strip neither expands nor takes
    // the wheel.
    if (n == 0) return false;
    const float p = s_canvas.p, q = s_canvas.q, L = s_canvas.i + 2.0f * p;
    NavRun r = ui_canvas__layout(slot, n, w, h);
    float reveal = ui_canvas__slot_reveal(slot);
    float along = r.overflow > 0.0f ? p : r.start;
    float len = r.overflow > 0.0f ? r.available : r.total;
    // The fixed coordinate of the strip. The right and bottom strips are measured back from the
    // window's far edge: with w = 1000, p = 8 and L = 40 slot 1 sits at 952. The top strip starts
    // below the bi strip.
    float across = slot == 1 ? w - p - L : (slot == 2 ? ui_bi_strip_height_px() + p : h - p - L);
    NavSlotGeom g;
    // Slots 1 and 3 slide towards smaller coordinates, so their origin moves back by the reveal.
    // Slot 2 just gets taller.
    if (slot == 1) g = NavSlotGeom{across - reveal, along, L + reveal, len, r.overflow, 1, 1};
    else if (slot == 2) g = NavSlotGeom{along, across, len, L + reveal, r.overflow, 0, 1};
    else g = NavSlotGeom{along, across - reveal, len, L + reveal, r.overflow, 0, 1};
    CHECK(slot == 1 ? g.w >= L : g.h >= L,
          slot == 1 ? "draw_nav_slot: vert hit narrower than rest" : "draw_nav_slot: horiz hit shorter than rest");
    ui_canvas__push_hit(g.x, g.y, g.w, g.h);
    s_canvas.geom[slot] = g;
    if (r.overflow > 0.0f)
        ui_draw_scissor_push(ctx, slot == 1 ? UiRect{0.0f, p, w, r.available} : UiRect{p, 0.0f, r.available, h});
    bool opened = false;
    for (int32_t k = 0; k < n && !opened; k++) {
        NavButton* b = &s_canvas.nav[slot][k];
        float a = r.start + (float)k * (L + q);
        if (a + L < p || a > r.run - p) {
            b->hovered = 0;
            continue;
        }
        float x = slot == 1 ? across : a, y = slot == 1 ? a : across;
        if (ui_canvas__button(ctx, slot, x, y, b->label_w, &b->reveal, &b->hovered, s_canvas.expanded[slot],
                              s_canvas.icon_nav[slot], b->label)) {
            ui_open_map(b->map_id);
            // As in slot 0, this ends the loop before the button table is read again, and the
            // scissor is still popped.
            opened = true;
        }
    }
    if (r.overflow > 0.0f) ui_draw_scissor_pop(ctx);
    return opened;
}

// The strip rectangles a controller drag must not start on (step 8 of the frame).
static void ui_canvas__record_strips(float w, float h)
{
    // Computes the rectangles anew from the layout instead of reading geom, because slots 1 to 3
    // are drawn after the controller and their geom is still zero when the controller needs the
    // strips.
    const float p = s_canvas.p, L = s_canvas.i + 2.0f * p;
    s_canvas.strip_count = 0;
    for (int slot = 0; slot < CANVAS_NAV_SLOTS; slot++) {
        int32_t n = s_canvas.nav_count[slot] + (slot == 0 ? 1 : 0);
        if (n == 0) continue;
        NavRun r = ui_canvas__layout(slot, n, w, h);
        float start = r.overflow > 0.0f ? p : r.start;
        // The shorter of the two: the buttons' own length when they fit, the window between its
        // margins when they do not.
        float len = r.available < r.total ? r.available : r.total;
        CanvasRect c;
        if (slot == 0) c = CanvasRect{p, start, L, len};
        else if (slot == 1) c = CanvasRect{w - p - L, start, L, len};
        else if (slot == 2) c = CanvasRect{start, ui_bi_strip_height_px() + p, len, L};
        else c = CanvasRect{start, h - p - L, len, L};
        s_canvas.strips[s_canvas.strip_count++] = c;
    }
}

// Scrolls the strip under the pointer and tells whether the wheel was used. A strip that fits the
// window is passed over, so the caller can give the wheel to something else.
bool ui_canvas_nav_scroll(float x, float y, float wheel_delta)
{
    if (ui_state != UI_STATE_MAP) return false;
    CHECK(isfinite(x) && isfinite(y), "ui_canvas_nav_scroll: pos not finite");
    for (int s = 0; s < CANVAS_NAV_SLOTS; s++) {
        const NavSlotGeom* g = &s_canvas.geom[s];
        if (!g->visible || !(g->max_scroll > 0.0f)) continue;
        if (!ui_canvas__in_closed(x, y, CanvasRect{g->x, g->y, g->w, g->h})) continue;
        // One button and one gap for each wheel unit, and a positive delta moves towards the
        // start. With a step of 44, a position of 50 and a delta of 1 the strip goes to 6. A delta
        // of -1 with a limit of 80 gives 94, clamped to 80.
        float step = s_canvas.q + 2.0f * s_canvas.p + s_canvas.i;
        s_canvas.scroll[s] = ui_canvas__clampf(s_canvas.scroll[s] - wheel_delta * step, 0.0f, g->max_scroll);
        // Also true when the strip was already at its end, so scrolling on over it does not pass
        // to the map.
        return true;
    }
    return false;
}

// Whether the chrome covers this point, judged by the rectangles of the last drawn frame.
// Registered as the button_hit hook.
bool ui_canvas_hit_test(float x, float y)
{
    if (ui_state != UI_STATE_MAP) return false;
    for (int32_t k = 0; k < s_canvas.hit_count; k++)
        if (ui_canvas__in_closed(x, y, s_canvas.hits[k])) return true;
    return false;
}

// [SECTION] Map controller ----------------------------------------------------------------------

// The save button shows the record's save-needed flag itself, which saving and reloading clear;
// a second copy here could stay set after a save.
void ui_canvas_set_unsaved(bool unsaved) { g3_context()->save_needed = unsaved ? 1 : 0; }
bool ui_canvas_unsaved(void) { return g3_context()->save_needed != 0; }
CanvasRect ui_canvas_controller_rect(void) { return s_canvas.mc_rect; }

// which is 0 for the states legend and 1 for the overlay legend. On false, out is left untouched.
bool ui_canvas_legend_area(int which, CanvasRect* out)
{
    UiContext* ui = ui_lib_runtime_context();
    // An area is given out during the UI frame that drew it and the one after: drawn in frame 10,
    // it is valid in 11 and refused in 12. This keeps a caller from using the place of a legend
    // that is no longer drawn.
    if (which < 0 || which > 1 || !out || !s_canvas.panel || !ui_panel_is_visible(s_canvas.panel) || !ui ||
        s_canvas.legend_frame == 0 || ui->frame_index > s_canvas.legend_frame + 1)
        return false;
    *out = s_canvas.legend_area[which];
    return true;
}

static void ui_canvas__faded_icon(UiContext* ctx, UiRect r, uint64_t icon)
{
    const UiTheme* t = ui_theme(ctx);
    ui_draw_rect_rounded_bordered(ctx, r, t->radius, t->button_bg, t->button_border);
    float I = t->font_lg;
    // Keeps the colour in the lower 24 bits and replaces the alpha byte.
    uint32_t c = (t->text_normal & 0x00ffffffu) | (FADED_ALPHA << 24);
    ui_draw_icon(ctx, UiRect{r.x + (r.w - I) * 0.5f, r.y + (r.h - I) * 0.5f, I, I}, icon, c);
}

// One toolbar button; true on a click of an enabled button.
static bool ui_canvas__mc_button(UiContext* ctx, UiRect r, const char* name, uint64_t icon, bool enabled, bool selected,
                                 uint32_t wrap_id)
{
    CHECK(r.w > 0.0f && r.h > 0.0f, "draw_mc_button_named: empty rect");
    CHECK(name && name[0], "draw_mc_button_named: name is NULL");
    // Recorded before the enabled test, so a disabled button covers the map as well.
    ui_canvas__push_hit(r.x, r.y, r.w, r.h);
    if (!enabled) {
        ui_canvas__faded_icon(ctx, r, icon);
        return false;
    }
    // The widget's identity is made of wrap_id and the name together. Both pushes must be matched
    // by a pop before returning.
    ui_push_id_int(ctx, wrap_id);
    ui_push_id(ctx, name);
    ui_set_cursor_pos(ctx, UiVec2{r.x, r.y});
    bool clicked = selected ? ui_button_icon_toggle(ctx, icon, UiVec2{r.w, r.h}, true)
                            : ui_button_icon(ctx, icon, UiVec2{r.w, r.h});
    ui_pop_id(ctx);
    ui_pop_id(ctx);
    return clicked;
}

// The sort buttons' box: the lines icon at the start and the axis arrow at the far end.
static bool ui_canvas__mc_two_icon(UiContext* ctx, UiRect r, uint64_t first, uint64_t second, bool horizontal,
                                   bool enabled, const char* name)
{
    // Drawn by hand because the box holds two icons, so hover, colours and click are worked out
    // here as in ui_canvas__button.
    CHECK(name && name[0], "draw_mc_two_icon: name is empty");
    CHECK(r.w > 0.0f && r.h > 0.0f, "draw_mc_button: empty button rect");
    ui_canvas__push_hit(r.x, r.y, r.w, r.h);
    const UiTheme* t = ui_theme(ctx);
    float mx = ctx->input.mouse_x, my = ctx->input.mouse_y;
    // A disabled box does not hover, and since the click below needs the hover it cannot be
    // clicked either.
    bool hov = enabled && ui_canvas__owns_pointer(ctx) && ui_canvas__in(mx, my, r.x, r.y, r.w, r.h);
    ui_draw_rect_rounded_bordered(ctx, r, t->radius, hov ? t->button_hover_bg : t->button_bg,
                                  hov ? t->button_hover_border : t->button_border);
    float I = t->font_lg, P = t->pad;
    uint32_t c = enabled ? t->text_normal : ((t->text_normal & 0x00ffffffu) | (FADED_ALPHA << 24));
    if (horizontal) {
        float y = r.y + (r.h - I) * 0.5f;
        ui_draw_icon(ctx, UiRect{r.x + P, y, I, I}, first, c);
        ui_draw_icon(ctx, UiRect{r.x + r.w - P - I, y, I, I}, second, c);
    } else {
        float x = r.x + (r.w - I) * 0.5f;
        ui_draw_icon(ctx, UiRect{x, r.y + P, I, I}, first, c);
        ui_draw_icon(ctx, UiRect{x, r.y + r.h - P - I, I, I}, second, c);
    }
    return hov && ui_panel_owns_click(ctx, s_canvas.panel, 0);
}

// Toolbar sort of one axis (1 rows, 2 columns): a second click on the axis being edited ends
// the edit; otherwise the panel opens on the current view's sort of that axis.
static void ui_canvas__sort_clicked(int axis)
{
    // The sort boxes are disabled in free layout; this guards the same rule for the action itself.
    if (g3_current_map_is_decoupled()) return;
    const SortPanelHooks* h = &g_sort_panel_hooks;
    bool shown = h->is_shown && h->is_shown();
    if (shown && h->edits_axis && h->edits_axis(axis)) {
        // Pending band fields are committed while the edit still exists, before it is reset and
        // the panel hidden.
        if (h->commit_band_fields) h->commit_band_fields();
        if (h->reset_edit) h->reset_edit();
        if (h->hide) h->hide();
        return;
    }
    G3Context* g3 = g3_context();
    *sort_edit_get() = axis == 2 ? g3->cols_sort : g3->rows_sort;
    // The edited sort is filled above before the panel shows it. The second argument is true when
    // the panel was closed and false when it is just switching from the other axis.
    if (h->show) h->show(axis, !shown);
}

static void ui_canvas__filter_clicked(void)
{
    const FilterPanelHooks* h = &g_filter_panel_hooks;
    if (h->filter_panel_visible && h->filter_panel_visible()) {
        if (h->filter_panel_hide) h->filter_panel_hide();
        return;
    }
    // The filters are loaded from the map first, then the panel is synced and shown, so it opens
    // on the filters of the current map.
    load_current_filters_from_map();
    if (h->filter_panel_sync_from_map) h->filter_panel_sync_from_map();
    if (h->filter_panel_show) h->filter_panel_show();
}

// The controller's anchor in world units: the stored offset in free layout (or the one being
// dragged), (0, 0) in grid layout.
static void ui_canvas__mc_anchor(G3Context* g3, bool free, float* ax, float* ay)
{
    *ax = *ay = 0.0f;
    if (!free) return;
    // While dragging, the live offset is used; the stored one changes only on release.
    if (s_canvas.mc_dragging) {
        *ax = s_canvas.drag_ox;
        *ay = s_canvas.drag_oy;
        return;
    }
    // The preferences have to be loaded before the lookup. A map without an entry keeps the (0, 0)
    // set above.
    g3__view_prefs_ensure_loaded(g3);
    if (const MapViewPrefs* vp = g3__view_prefs_find(g3, g3->current_map_id)) {
        *ax = vp->mc_offset_x;
        *ay = vp->mc_offset_y;
    }
}

static void ui_canvas__legends(UiContext* ctx, float x0, float y0, float w, float h);

// Draws the controller and handles its clicks and its drag. The position comes from the map's
// view, but the size comes from the theme, so it follows panning and zooming without being scaled
// itself.
static void ui_canvas__controller(UiContext* ctx)
{
    G3Context* g3 = g3_context();
    const UiTheme* t = ui_theme(ctx);
    const float P = t->pad, G = t->gap, I = t->font_lg;
    CHECK(I > 0.0f, "draw_map_controller: icon size not positive");
    // U is one button and Z the distance from one button to the next. With P = 8, G = 4 and I = 24
    // they are 40 and 44. The body, with a 1 pixel border on each side, is then 234 wide and, with
    // the title line and its gap, 262 high.
    const float U = I + 2.0f * P, Z = U + G;
    // 1.
    const float w = 5.0f * U + 4.0f * G + 2.0f * P + 2.0f, h = 5.0f * U + 5.0f * G + I + 2.0f * P + 2.0f;
    // 2.
    bool free = g3_current_map_is_decoupled();
    // Going back to grid layout during a drag drops it, and the offset dragged so far is not
    // stored.
    if (!free) s_canvas.mc_dragging = 0;
    float ax, ay;
    ui_canvas__mc_anchor(g3, free, &ax, &ay);
    const MapView* v = ui_map_view();
    float sx, sy;
    // The body's lower right corner sits one pitch left of and above the anchor, so in grid layout
    // it ends one column and one row before the world's origin.
    ui_map_world_to_screen(ax - v->pitch_x, ay - v->pitch_y, &sx, &sy);
    // Rounded to whole pixels; everything in the body is placed from x0 and y0.
    float x0 = roundf(sx - w), y0 = roundf(sy - h);
    s_canvas.mc_rect = CanvasRect{x0, y0, w, h};
    // 3.
    float mx = ctx->input.mouse_x, my = ctx->input.mouse_y;
    if (free) {
        float wx, wy;
        // The drag is measured in world units, so the controller keeps up with the pointer at any
        // zoom.
        ui_map_screen_to_world(mx, my, &wx, &wy);
        if (s_canvas.mc_dragging) {
            ui_request_cursor(ctx, UI_CURSOR_GRABBING);
            // Worked out from the start of the drag, not added up frame by frame, so rounding
            // errors do not gather.
            s_canvas.drag_ox = s_canvas.drag_start_ox + (wx - s_canvas.drag_start_wx);
            s_canvas.drag_oy = s_canvas.drag_start_oy + (wy - s_canvas.drag_start_wy);
            if (!ctx->input.down[0]) {
                s_canvas.mc_dragging = 0;
                // Stored once, on release. From the next frame the anchor is read from the stored
                // preferences again.
                g3_map_set_mc_offset(g3->current_map_id, s_canvas.drag_ox, s_canvas.drag_oy);
            }
        } else {
            // The right, top and bottom strips are drawn over the controller later in the frame,
            // so a press on a strip must not start a drag underneath it.
            bool on_strip = false;
            for (int32_t k = 0; k < s_canvas.strip_count; k++)
                if (ui_canvas__in_closed(mx, my, s_canvas.strips[k])) on_strip = true;
            // Only the title line is the handle; the cells below it stay plain buttons.
            bool on_handle = ui_canvas__in(mx, my, x0 + 1.0f + P, y0 + 1.0f + P, 5.0f * U + 4.0f * G, I);
            if (!on_strip && ui_canvas__owns_pointer(ctx) && on_handle) {
                ui_request_cursor(ctx, UI_CURSOR_GRAB);
                if (ui_panel_owns_click(ctx, s_canvas.panel, 0)) {
                    s_canvas.mc_dragging = 1;
                    s_canvas.drag_start_wx = wx;
                    s_canvas.drag_start_wy = wy;
                    // Starting from the present anchor keeps the controller from jumping when it
                    // is grabbed.
                    s_canvas.drag_start_ox = s_canvas.drag_ox = ax;
                    s_canvas.drag_start_oy = s_canvas.drag_oy = ay;
                }
            }
        }
    }
    // 4.
    ui_canvas__push_hit(x0 - U - G, y0 - U - G, w + U + G, h + U + G);
    ui_draw_rect_rounded_bordered(ctx, UiRect{x0, y0, w, h}, t->radius, t->panel_bg, t->panel_border);
    // 5.
    Map* m = uuid_is_none(g3->current_map_id) || uuid_is_none(g3->current_workspace_id)
                 ? nullptr
                 : get_map(g3, g3->current_workspace_id, g3->current_map_id);
    // Without a current map the controller is still drawn, with an empty title.
    const char* title = m ? m->name.buffer : "";
    float grid_w = 5.0f * U + 4.0f * G;
    ui__push_text_cmd(ctx, title, (uint32_t)strlen(title),
                      UiVec2{x0 + 1.0f + P + grid_w * 0.5f, y0 + 1.0f + P + I * 0.5f + s_canvas.cap_h * 0.5f},
                      s_canvas.f, UI_ALIGN_CENTER, t->text_normal, 0, 0.0f, 0);
    // 6.
    auto cell = [&](int c, int r, float cw = 0.0f, float ch = 0.0f) {
        // The rectangle of column c and row r, counted from 0 below the title; cw and ch widen a
        // cell that spans several. With the sizes above, cell(2, 1) starts 97 pixels right of x0
        // and 81 below y0.
        return UiRect{x0 + 1.0f + P + (float)c * Z, y0 + 1.0f + P + I + G + (float)r * Z, cw > 0.0f ? cw : U,
                      ch > 0.0f ? ch : U};
    };
    uint64_t* ic = s_canvas.icons;
    if (ui_canvas__mc_button(ctx, UiRect{x0 - U - G, y0, U, U}, "mc:legend_states", ic[MC_LEGEND], true, false, 0) &&
        g_legend_panel_hooks.show)
        g_legend_panel_hooks.show();
    if (ui_canvas__mc_button(ctx, UiRect{x0, y0 - U - G, U, U}, "mc:legend_overlay", ic[MC_LEGEND], true, false, 1) &&
        g_comp_legend_panel_hooks.show)
        g_comp_legend_panel_hooks.show();
    // The name changes with the layout, so the two forms are separate widgets. The map is tested
    // after the button, so the button is drawn even when there is no map to switch.
    if (ui_canvas__mc_button(ctx, UiRect{x0 - U - G, y0 - U - G, U, U}, free ? "mc:recouple" : "mc:decouple",
                             free ? ic[MC_RECOUPLE] : ic[MC_DECOUPLE], true, free, 2) &&
        m)
        g3_map_toggle_decoupled(m);
    if (ui_canvas__mc_button(ctx, cell(0, 0), "mc:filter", ic[MC_FILTER], true, false, 0)) ui_canvas__filter_clicked();
    // Three buttons and the two gaps between them. Axis 2 means the columns and axis 1 the rows,
    // here as in the sort panel and the label functions.
    if (ui_canvas__mc_two_icon(ctx, cell(1, 0, 3.0f * U + 2.0f * G), ic[MC_LINES], ic[MC_COLS_ARROW], true, !free,
                               "mc:sort_cols"))
        ui_canvas__sort_clicked(2);
    // Here the map is tested first, so without one the plus button is not drawn at all; in free
    // layout it is drawn faded.
    if (m && ui_canvas__mc_button(ctx, cell(4, 0), "mc:plus_cols", ic[MC_PLUS], !free, false, 100))
        map_label_placeholder_value(2);
    if (ui_canvas__mc_two_icon(ctx, cell(0, 1, 0.0f, 3.0f * U + 2.0f * G), ic[MC_LINES], ic[MC_ROWS_ARROW], false,
                               !free, "mc:sort_rows"))
        ui_canvas__sort_clicked(1);
    if (ui_canvas__mc_button(ctx, cell(1, 1), "mc:reset", ic[MC_RESET], true, false, 0)) reset_map_button();
    if (ui_canvas__mc_button(ctx, cell(2, 2), "mc:states", ic[MC_STATES], true, false, 0)) {
        const StatesPanelHooks* ph = &g_states_panel_hooks;
        if (ph->is_visible && ph->is_visible()) {
            if (ph->hide) ph->hide();
        } else if (ph->open_fresh) {
            ph->open_fresh();
        }
    }
    if (ui_canvas__mc_button(ctx, cell(3, 2), "mc:customize", ic[MC_CUSTOMIZE], true, false, 0)) {
        const CustomiseMapPanelHooks* ph = &g_customise_map_panel_hooks;
        if (ph->is_visible && ph->is_visible()) {
            if (ph->hide) ph->hide();
        } else if (ph->show) {
            ph->show();
        }
    }
    if (ui_canvas__mc_button(ctx, cell(2, 3), "mc:display", ic[MC_DISPLAY], true, false, 0) &&
        g_display_panel_hooks.show)
        g_display_panel_hooks.show();
    // The panel is told whether the map has both rows and columns; without a map it gets false.
    if (ui_canvas__mc_button(ctx, cell(3, 3), "mc:copy", ic[MC_COPY], true, false, 0) && g_copy_map_panel_hooks.show)
        g_copy_map_panel_hooks.show(m && !m->is_row_empty && !m->is_col_empty);
    if (m && ui_canvas__mc_button(ctx, cell(0, 4), "mc:plus_rows", ic[MC_PLUS], !free, false, 101))
        map_label_placeholder_value(1);
    bool unsaved = ui_canvas_unsaved();
    // While a save is in flight the button stays red but faded, so the same changes are not sent a
    // second time.
    bool save_enabled = unsaved && !g3_client_save_batch()->in_flight;
    if (ui_canvas__mc_button(ctx, cell(4, 4), "mc:save", unsaved ? s_canvas.icon_save_red : ic[MC_SAVE], save_enabled,
                             save_enabled, 0)) {
        if (g_canvas_action_hooks.save_map) g_canvas_action_hooks.save_map();
    }
    ui_canvas__legends(ctx, x0, y0, w, h);
}

// [SECTION] Legends -----------------------------------------------------------------------------

static const State* ui_canvas__state(G3Context* g3, const char* id)
{
    // A linear search, null when no state has the id. Both legends skip such an entry.
    for (ptrdiff_t k = 0; k < arrlen(g3->states); k++)
        if (uuid_equals(g3->states[k].id, id)) return &g3->states[k];
    return nullptr;
}

static int64_t ui_canvas__count(StateCountEntry* table, const char* id)
{
    // Returns before the lookup because stb_ds may allocate a table for a null pointer, and only
    // this function's copy of the pointer would know of it.
    if (!table) return 0;
    StateCountKey key;
    // stb_ds hashes and compares the key's raw bytes, so each byte after the 36 characters of the
    // id must be zero or the lookup would miss.
    memset(&key, 0, sizeof key);
    memcpy(key.id, id, 36);
    ptrdiff_t at = hmgeti(table, key);
    int64_t n = at >= 0 ? table[at].value : 0;
    return n >= 1 ? n : 0;
}

// Grows r to take in the rectangle (x, y, w, h).
static void ui_canvas__grow(CanvasRect* r, float x, float y, float w, float h)
{
    // The far edges are taken before the origin moves. Growing (10, 10, 20, 20) by (0, 15, 5, 5)
    // gives x = 0 and width 30, with y and height unchanged.
    float x1 = fmaxf(r->x + r->w, x + w), y1 = fmaxf(r->y + r->h, y + h);
    r->x = fminf(r->x, x), r->y = fminf(r->y, y);
    r->w = x1 - r->x, r->h = y1 - r->y;
}

static void ui_canvas__legends(UiContext* ctx, float x0, float y0, float w, float h)
{
    G3Context* g3 = g3_context();
    const UiTheme* t = ui_theme(ctx);
    const float P = t->pad, G = t->gap, I = t->font_lg, U = I + 2.0f * P;
    CHECK(G >= 0.0f, "draw_mc_comp_legend: negative gap");
    char text[320];
    // Each legend's area starts as the controller with its outside buttons.
    const CanvasRect controller = {x0 - U - G, y0 - U - G, w + U + G, h + U + G};
    // A legend without entries therefore still reports the controller as its area.
    s_canvas.legend_area[0] = s_canvas.legend_area[1] = controller;
    // Marks both areas as current; ui_canvas_legend_area refuses them once they are more than one
    // frame old.
    s_canvas.legend_frame = ctx->frame_index;
    // States legend: a column left of the body, text right-aligned before the squares.
    int32_t k = 0;
    for (ptrdiff_t e = 0; e < arrlen(g3->legend_entries); e++) {
        const LegendEntry* le = &g3->legend_entries[e];
        const State* st = ui_canvas__state(g3, le->state_id);
        // k is raised only for entries that are drawn, so an entry whose state is missing leaves
        // no hole in the column.
        if (!st) continue;
        // The first row starts just below the outside button left of the body, the later ones one
        // icon and one gap further down.
        float y = y0 + 1.0f + U + G + (float)k * (G + I);
        if (!le->color_hidden) ui_draw_rect(ctx, UiRect{x0 - G - I, y, I, I}, st->color);
        if (le->count_hidden) snprintf(text, sizeof text, "%s", st->name.buffer);
        else snprintf(text, sizeof text, "%s - %td", st->name.buffer, (ptrdiff_t)ui_canvas__count(g3->legend_counts, st->id));
        ui__push_text_cmd(ctx, text, (uint32_t)strlen(text), UiVec2{x0 - 2.0f * G - I, y + I * 0.5f + s_canvas.cap_h * 0.5f},
                          s_canvas.f, UI_ALIGN_RIGHT, t->text_normal, 0, 0.0f, 0);
        float tw = ui_text_measure_width(ctx, text, (uint32_t)strlen(text), s_canvas.f, 0, 0.0f);
        // Only the text is added, but its row has the height of the square and the controller's
        // area already reaches past the square on the left, so the square is inside too.
        ui_canvas__grow(&s_canvas.legend_area[0], x0 - 2.0f * G - I - tw, y, tw, I);
        k++;
    }
    // Overlay legend: a row above the body, each text running up the column above its square.
    k = 0;
    for (ptrdiff_t e = 0; e < arrlen(g3->comp_legend_entries); e++) {
        const LegendEntry* le = &g3->comp_legend_entries[e];
        const State* st = ui_canvas__state(g3, le->state_id);
        if (!st) continue;
        // Starts one button to the right, clear of the outside button above the body.
        float x = x0 + 1.0f + P + U + G + (float)k * (G + I);
        float y = y0 - G - I;
        if (!le->color_hidden) ui_draw_rect(ctx, UiRect{x, y, I, I}, st->color);
        if (le->count_hidden) snprintf(text, sizeof text, "%s", st->name.buffer);
        else snprintf(text, sizeof text, "%td - %s", (ptrdiff_t)ui_canvas__count(g3->comp_legend_counts, st->id), st->name.buffer);
        ui__push_text_cmd(ctx, text, (uint32_t)strlen(text), UiVec2{x + I * 0.5f + s_canvas.cap_h * 0.5f, y - G}, s_canvas.f,
                          32, t->text_normal, 0, 0.0f, 1);
        float tw = ui_text_measure_width(ctx, text, (uint32_t)strlen(text), s_canvas.f, 0, 0.0f);
        // The text runs upwards, so its measured width counts as height. The rectangle reaches
        // from the top of the text down to the bottom edge of the square.
        ui_canvas__grow(&s_canvas.legend_area[1], x, y - G - tw, I, tw + G + I);
        k++;
    }
}

// [SECTION] Frame -------------------------------------------------------------------------------

static double ui_canvas__now(void) { return s_canvas.clock ? s_canvas.clock() : ui_lib_now_seconds(); }

void ui_canvas_testing_set_clock(double (*now_seconds)(void)) { s_canvas.clock = now_seconds; }

// Clears everything but the panel, which the UI library still holds. The test clock goes too, so a
// test sets it after this call.
void ui_canvas_testing_reset(void)
{
    UiPanel* panel = s_canvas.panel;
    memset(&s_canvas, 0, sizeof s_canvas);
    s_canvas.panel = panel;
}

// Draws one frame of the chrome in a fixed order: last frame's strip geometry decides what is
// expanded, then come the back button and left strip, the controller, the other strips one layer
// up, the notes and the save message. A click that opens or leaves a map ends the frame at once,
// since the rest would be drawn for a map that is no longer current.
void ui_canvas_frame(UiContext* ctx, UiPanel* panel, void* user_data)
{
    (void)user_data;
    if (ui_state != UI_STATE_MAP) return;
    G3Context* g3 = g3_context();
    float w, h;
    ui_canvas__window(&w, &h);
    // 1.
    if (fabsf(panel->w - w) > 0.5f || fabsf(panel->h - h) > 0.5f || panel->x != 0.0f || panel->y != 0.0f) {
        // Keeps the panel on the whole viewport; differences of up to half a pixel are ignored so
        // it is not resized over rounding.
        ui_panel_set_pos(panel, UiVec2{0.0f, 0.0f});
        ui_panel_set_size(panel, UiVec2{w, h});
    }
    // 2.
    if (!s_canvas.back_measured) {
        // 9 is the length of "Workspace", the text the back button is drawn with; both have to
        // change together.
        s_canvas.back_label_w = ui_text_measure_width(ctx, "Workspace", 9, s_canvas.f, 0, 0.0f);
        s_canvas.cap_h = ui_text_cap_height(ctx, s_canvas.f, 0);
        s_canvas.text_mid = s_canvas.cap_h * 0.5f;
        s_canvas.back_measured = 1;
    }
    // 3.
    if (!uuid_is_none(g3->current_map_id) && !uuid_is_none(g3->current_workspace_id)) ui_canvas__drop_unresolvable(g3);
    // 4.
    for (int s = 0; s < CANVAS_NAV_SLOTS; s++)
        for (int32_t k = 0; k < s_canvas.nav_count[s]; k++) {
            NavButton* b = &s_canvas.nav[s][k];
            // A width of 0 means not measured yet, which is how ui_canvas_add_nav_button leaves
            // it.
            if (!(b->label_w > 0.0f)) b->label_w = ui_text_measure_width(ctx, b->label, (uint32_t)strlen(b->label), s_canvas.f, 0, 0.0f);
        }
    // 5.
    double now = ui_canvas__now();
    double dt = s_canvas.have_prev_time ? now - s_canvas.prev_time : 0.0;
    s_canvas.prev_time = now;
    s_canvas.have_prev_time = 1;
    // A clock that goes back counts as no time, and a long pause is cut: 2 s since the last frame
    // becomes 0.1 s.
    s_canvas.dt = dt < 0.0 ? 0.0f : (dt > DT_MAX ? DT_MAX : (float)dt);
    // 6.
    s_canvas.hit_count = 0;
    s_canvas.frame_ended = 0;
    bool owns = ui_canvas__owns_pointer(ctx);
    for (int s = 0; s < CANVAS_NAV_SLOTS; s++) {
        const NavSlotGeom* g = &s_canvas.geom[s];
        CHECK(g->max_scroll >= 0.0f, "nav_group_expanded: negative max_scroll");
        // Reads the geometry of the last frame and so must come before the memset below. The
        // rectangle includes slid-out labels, so the strip stays expanded while the pointer is on
        // them.
        s_canvas.expanded[s] = g->max_scroll > 0.0f && g->visible && owns &&
                               ui_canvas__in(ctx->input.mouse_x, ctx->input.mouse_y, g->x, g->y, g->w, g->h);
    }
    // Each strip drawn below writes its entry again; one that is not drawn stays invisible to the
    // wheel.
    memset(s_canvas.geom, 0, sizeof s_canvas.geom);
    // 7.
    if (ui_canvas__back_and_left(ctx, w, h)) {
        s_canvas.frame_ended = 1;
        return;
    }
    // 8.
    ui_canvas__record_strips(w, h);
    // 9.
    ui_canvas__controller(ctx);
    // 10.
    ui_set_layer(ctx, panel->layer_base + 1);
    for (int s = 1; s < CANVAS_NAV_SLOTS; s++)
        if (ui_canvas__slot(ctx, s, w, h)) {
            s_canvas.frame_ended = 1;
            // The layer is put back on this early way out too, as at the normal end of the loop.
            ui_set_layer(ctx, panel->layer_base);
            return;
        }
    ui_set_layer(ctx, panel->layer_base);
    // 11. The notes sit above the chrome's own layers.
    ui_map_note_overlay_draw(ctx, (int32_t)panel->layer_base + 2, CANVAS_LAYERS - 2);
    // The save message goes on the panel's topmost layer, above the notes, so no note can hide it.
    ui_set_layer(ctx, panel->layer_base + CANVAS_LAYERS - 1);
    ui_save_problem_draw(ctx, w, h);
    ui_set_layer(ctx, panel->layer_base);
    // Slides still under way ask for the next frame; a settled canvas costs nothing while idle.
    bool moving = fabsf(s_canvas.back_reveal - (s_canvas.back_hovered || s_canvas.expanded[0] ? 1.0f : 0.0f)) > 0.001f;
    for (int s = 0; s < CANVAS_NAV_SLOTS && !moving; s++)
        for (int32_t k = 0; k < s_canvas.nav_count[s] && !moving; k++) {
            const NavButton* b = &s_canvas.nav[s][k];
            float target = b->hovered || s_canvas.expanded[s] ? 1.0f : 0.0f;
            // The easing comes ever closer without landing exactly, so a rest of 0.001 counts as
            // arrived. A full slide gets there after about 0.7 s, and the canvas then stops asking
            // for frames.
            moving = fabsf(b->reveal - target) > 0.001f;
        }
    if (moving) g3_request_frame_in(0.0);
}

void ui_save_problem_draw(UiContext* ctx, float w, float h)
{
    const char* text = g3_save_problem_text();
    // An empty text means there is no problem to report, and nothing is drawn.
    if (!text[0]) return;
    const UiTheme* t = ui_theme(ctx);
    float line = t->font_md_px + 2.0f * t->pad;
    float tw = ui_text_measure_width(ctx, text, (uint32_t)strlen(text), t->font_md_px, 0, 0.0f) + 2.0f * t->pad;
    // As wide as the text with its padding, but at most the window less a gap on both sides.
    float bw = fminf(tw, w - 2.0f * t->gap);
    // A window too small for even one pixel of the box shows nothing.
    if (bw < 1.0f || line < 1.0f) return;
    // Centred near the bottom edge and cut to whole pixels so the border stays sharp.
    UiRect r = {floorf((w - bw) * 0.5f), floorf(h - line - 2.0f * t->gap), floorf(bw), floorf(line)};
    ui_draw_rect_rounded_bordered(ctx, r, t->radius, t->panel_bg, t->field_focus_border);
    ui_kit_body(ctx, UiRect{r.x + t->pad, r.y, r.w - 2.0f * t->pad, r.h}, text, t->text_normal);
}

// [SECTION] Label edits -------------------------------------------------------------------------

// The current map, or NULL when there is no current workspace or map or it is not found.
static Map* ui_canvas__current_map(G3Context* g3)
{
    if (uuid_is_none(g3->current_workspace_id) || uuid_is_none(g3->current_map_id)) return nullptr;
    return get_map(g3, g3->current_workspace_id, g3->current_map_id);
}

#define CANVAS_MSG_STAGE_FULL "too many unsaved label changes \xe2\x80\x94 save first"
#define CANVAS_MSG_NO_PLACEHOLDER "no free placeholder name on this axis"

// Removes a label by its hash. A saved label is staged for deletion and goes with the next save; a
// staged insert is simply withdrawn. No current map, an unknown hash or an empty label does
// nothing, while an axis other than 1 or 2 is fatal.
void map_label_delete(int axis, uint64_t hash)
{
    // 1.
    CHECK(axis == 1 || axis == 2, "map_label_delete: invalid axis");
    G3Context* g3 = g3_context();
    if (!ui_canvas__current_map(g3)) return;
    // 2.
    const Label* l = get_label_with_hash(axis, hash);
    if (!l || !l->text.buffer[0]) return;
    char text[256];
    // Copied because l points at a stored label, and the calls below change the staged edits and
    // reload the labels.
    snprintf(text, sizeof text, "%s", l->text.buffer);
    int32_t wire = map_label_axis_to_wire(axis);
    // 3. An insert that was never saved leaves nothing behind to save.
    if (l->db_index < 0) {
        map_label_pending_remove_insert(wire, text);
        maps_refetch_current_labels();
        return;
    }
    // 4.
    if (!map_label_stage_pending_delete(wire, g3->current_map_id, text)) {
        // The stage has no room: the user is told, and since nothing was staged the map is not
        // marked as changed.
        net_status_set("%s", CANVAS_MSG_STAGE_FULL);
        return;
    }
    g3_mark_current_map_dirty();
    // The views were built with the label still in place, so their caches are dropped and the
    // change is counted.
    g3_reset_view_caches();
    g3_count_view_change(g3);
}

// Whether "base n" is taken on the axis: a label (blanks and case aside), a staged insert, or
// either side of a staged rename.
static bool ui_canvas__placeholder_taken(int axis, int32_t wire, const char* text)
{
    // The labels are checked first. The staged lists below are compared exactly, byte for byte.
    if (label_value_exists_on_axis_except(axis, text, 0)) return true;
    for (int32_t k = 0; k < map_label_pending_insert_count(wire); k++)
        if (strcmp(map_label_pending_insert_value(wire, k), text) == 0) return true;
    for (int32_t k = 0; k < map_label_pending_rename_count(wire); k++) {
        const char *from = nullptr, *to = nullptr;
        map_label_pending_rename_at(wire, k, &from, &to);
        if (strcmp(from, text) == 0 || strcmp(to, text) == 0) return true;
    }
    return false;
}

// Adds a new row or column named "Row n" or "Col n" as a staged insert. The number starts after
// the largest one found among the loaded labels, the staged inserts and the database overlay, and
// moves on past names already taken.
void map_label_placeholder_value(int axis)
{
    CHECK(axis == 1 || axis == 2, "map_label_placeholder_value: invalid axis");
    G3Context* g3 = g3_context();
    Map* m = ui_canvas__current_map(g3);
    if (!m) return;
    // 1.
    const char* base = axis == 1 ? "Row" : "Col";
    int32_t wire = map_label_axis_to_wire(axis);
    // 2. The largest number in use.
    int64_t n = 0;
    LazyLabelBuffer* buf = label_buffer_of_axis(axis);
    for (ptrdiff_t k = 0; k < hmlen(buf->by_slot); k++) {
        int32_t v = label_default_suffix_number(base, buf->by_slot[k].value.text.buffer);
        if (v > n) n = v;
    }
    int32_t inserts = map_label_pending_insert_count(wire);
    CHECK(inserts >= 0 && inserts <= LABEL_PENDING_PER_KIND_MAX, "insert count out of range");
    for (int32_t k = 0; k < inserts; k++) {
        int32_t v = map_label_pending_insert_number(wire, k);
        // Staged inserts count too, so a second click before saving gets the next number and not
        // the same one.
        if (v > n) n = v;
    }
    MapAxisBinding b;
    // Asks the database as well, for numbers that the loaded labels may not show. Skipped without
    // a database or when the axis has no binding.
    if (g3->db && map_axis_binding(m, axis, &b)) {
        int64_t v = db_overlay_added_default_max(g3->db, b.asset_id, b.label_column, base);
        if (v > n) n = v;
    }
    // Keeps the start within the range the search below wraps around in.
    if (n > PLACEHOLDER_MAX) n = PLACEHOLDER_MAX;
    // 3. Upwards from n + 1; past 1,000,000 the search goes on from 1, so a "Row 1000000" in the
    // data leaves the lower numbers usable.
    char text[32];
    for (int64_t step = 0; step < PLACEHOLDER_MAX; step++) {
        // With n = 7 the first candidate is 8. With n = 999999 it is 1000000 and the second is 1.
        // With n = 1000000 the first is already 1. Over all steps each number from 1 to 1000000
        // comes up once, so the search ends even when they are all taken.
        int64_t cand = (n + step) % PLACEHOLDER_MAX + 1;
        int len = snprintf(text, sizeof text, "%s %lld", base, (long long)cand);
        CHECK(len > 0, "map_label_placeholder_value: empty output");
        if (ui_canvas__placeholder_taken(axis, wire, text)) continue;
        // A full stage ends the search, since another name would not fit either.
        if (!map_label_stage_pending_insert(wire, g3->current_map_id, text)) {
            net_status_set("%s", CANVAS_MSG_STAGE_FULL);
            return;
        }
        // Marked as changed only once the insert is staged. The overlay then puts it among the
        // axis's labels, so it shows before any save.
        g3_mark_current_map_dirty();
        labels_apply_pending_overlay(axis);
        return;
    }
    // 4.
    net_status_set("%s", CANVAS_MSG_NO_PLACEHOLDER);
}

// [SECTION] Hooks -------------------------------------------------------------------------------

void ui_canvas_register_hooks(void)
{
    // The workspace and label code reach the canvas through these tables, so this must run before
    // they can refill the strips or delete a label.
    g_canvas_hooks.clear_nav_buttons = ui_canvas_clear_nav_buttons;
    g_canvas_hooks.add_nav_button = ui_canvas_add_nav_button;
    g_canvas_hooks.nav_references_map = ui_canvas_nav_references_map;
    g_canvas_hooks.button_hit = ui_canvas_hit_test;
    g_labels_hooks.map_label_delete = map_label_delete;
    // The whole set is read, one entry changed and the set written back, so hooks that others have
    // registered are kept.
    G3Hooks gh = g3_hooks();
    gh.set_canvas_unsaved = ui_canvas_set_unsaved;
    g3_set_hooks(&gh);
}
