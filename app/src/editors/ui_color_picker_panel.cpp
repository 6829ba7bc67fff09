/*
 * Lets the user edit one colour with a hue ring, a saturation and value triangle, an alpha bar and
 * a hex text field, and passes each change to color_input_received under the target id it was
 * opened with. The colour lives as hue, saturation, value and alpha in one static state; packed
 * colours and the hex text are derived from it. Init must come first, since it sets the pixel
 * sizes and makes the panel; open then loads target and colour, and the frame callback does the
 * rest. In each frame the layout is computed first, the pointer changes the state next, the
 * drawing reads the result, and the hex field comes last.
 */
#include "editors/ui_color_picker_panel.h"

#include "editors/ui_color_picker_panel_testing.h"
#include "maps/ui.h"
#include "maps/ui_context.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/os/os_crash.h"
#include "toolkit/ui_kit.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(cp, "app/src/editors/ui_color_picker_panel.cpp")

#define CHECK(cond, msg) OS_CHECK(cp_fatal, cond, msg)

// The hex text holds "#RRGGBBAA" and its NUL.
enum { CP_HEX_CAP = 10, CP_HEX_LEN = 9, CP_RING_SEGMENTS = 72 };

static const float CP_PI = 3.14159265358979f;
// Saturation, value, channel spread, weight sums and edge lengths below this count as zero, which
// keeps the divisions by them out of trouble.
static const float CP_EPS = 0.000001f;
static const float CP_SOFT_PX = 1.5f;  // the width of the anti-aliased fringe around ring and triangle
static const float CP_BASE_FONT = 11.0f;
// Packed colours hold alpha in the top byte and red in the lowest, so this is opaque black.
static const uint32_t CP_BLACK = 0xFF000000u;
static const uint32_t CP_WHITE = 0xFFFFFFFFu;
static const uint32_t CP_CHECKER_GREY = 0xFFC0C0C0u;

// Layout that cp_frame rewrites before it calls cp__pointer, so hit tests and drawing agree:
// centre of ring and triangle, then left, top and width of the alpha bar, the swatch corner and
// the hex field. The bar's height is b_px in s_cp.
struct CpGeometry {
    float cx, cy;
    float xb, yb, wb;
    float sw_x, sw_y;
    float hex_x, hex_y, hex_w, hex_h;
};

// The one picker's state. Hue is in degrees from 0 to 360, s and v run from 0 to 1 and a from 0 to
// 255. Keeping hue apart from the packed colour lets it survive a triangle drag to white or black,
// where the packed value no longer tells it.
static struct {
    UiContext* ctx;
    UiPanel* panel;
    char target[CP_TARGET_ID_MAX + 1];
    float h, s, v;
    int a;
    // At most one of these is 1; each block of cp__pointer runs only while the other two are 0.
    uint8_t ring_drag, tri_drag, alpha_drag;
    char hex[CP_HEX_CAP];
    uint32_t hex_len;
    // The packed colour the hex text stands for. cp__hex_field rewrites the text when the state no
    // longer packs to this value.
    uint32_t last_hex;
    int w_px, b_px;  // ring area side and alpha-bar thickness
    // Outer and inner radius of the hue ring, and the distance of the triangle's corners from the
    // centre. rt is less than ri, so the triangle stays inside the ring.
    float ro, ri, rt;
    CpGeometry g;  // of the last frame
} s_cp;

// ---- Colour conversions, single precision step by step ---------------------------------

void cp_hsv_from_rgb(uint8_t r8, uint8_t g8, uint8_t b8, float* out_h, float* out_s, float* out_v)
{
    // Example: 255, 128, 0 gives v = 1, d = 1 and s = 1, and the red branch gives h = 60 * 0.502,
    // about 30 degrees.
    float r = (float)r8 / 255.0f, g = (float)g8 / 255.0f, b = (float)b8 / 255.0f;
    float v = fmaxf(r, fmaxf(g, b));
    float d = v - fminf(r, fminf(g, b));
    float s = v < CP_EPS ? 0.0f : d / v;
    float h = 0.0f;
    // A grey has no hue, so h stays 0. The exact comparisons below work because v is a copy of one
    // of the channels; on a tie the earlier branch wins.
    if (d >= CP_EPS) {
        if (v == r)
            h = 60.0f * (g - b) / d;
        else if (v == g)
            h = 60.0f * (b - r) / d + 120.0f;
        else
            h = 60.0f * (r - g) / d + 240.0f;
        // The red branch goes negative when blue exceeds green: magenta 255, 0, 255 gives -60,
        // which becomes 300.
        if (h < 0.0f) h += 360.0f;
    }
    *out_h = h, *out_s = s, *out_v = v;
}

void cp_rgb_from_hsv(float h, float s, float v, float* out_r, float* out_g, float* out_b)
{
    // Without saturation all channels equal v and the hue has no influence.
    if (s < CP_EPS) {
        *out_r = *out_g = *out_b = v;
        return;
    }
    // The circle splits into six sectors of 60 degrees; i is the sector and f the position within
    // it. For h = 90, s = 1, v = 1: hh = 1.5, i = 1, f = 0.5 and q = 0.5, so case 1 yields 0.5, 1,
    // 0.
    float hh = h / 60.0f;
    int i = (int)hh;
    float f = hh - (float)i;
    float p = (1.0f - s) * v;
    float q = (1.0f - s * f) * v;
    float t = (1.0f - s * (1.0f - f)) * v;
    // The double modulo keeps the index within 0 to 5. A hue of 360, which the last ring segment
    // passes, has i = 6 and lands in sector 0, the same red as hue 0.
    switch (((i % 6) + 6) % 6) {
    case 0: *out_r = v, *out_g = t, *out_b = p; break;
    case 1: *out_r = q, *out_g = v, *out_b = p; break;
    case 2: *out_r = p, *out_g = v, *out_b = t; break;
    case 3: *out_r = p, *out_g = q, *out_b = v; break;
    case 4: *out_r = t, *out_g = p, *out_b = v; break;
    default: *out_r = v, *out_g = p, *out_b = q; break;
    }
}

// Rounds to the nearest byte value: 0.5 gives 128 and 1.0 gives 255. It does not clamp, so callers
// check or clamp the result.
static int cp__byte(float c) { return (int)(c * 255.0f + 0.5f); }

// Each argument must lie in 0 to 255, or its bits would spill into the neighbouring channels. Red
// 0x12, green 0x34, blue 0x56 and alpha 0xFF pack to 0xFF563412.
static uint32_t cp__pack(int r, int g, int b, int a)
{
    return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | (uint32_t)a << 24;
}

// Saturation and value must be within 0 to 1: a v of 1.01 would round to 258 and fail the range
// checks instead of corrupting the next channel.
uint32_t cp_color_from_hsva(float h, float s, float v, int a)
{
    float r, g, b;
    cp_rgb_from_hsv(h, s, v, &r, &g, &b);
    int rb = cp__byte(r), gb = cp__byte(g), bb = cp__byte(b);
    CHECK(rb >= 0 && rb <= 255, "hex_canonical_abgr: r out of range");
    CHECK(gb >= 0 && gb <= 255, "hex_canonical_abgr: g out of range");
    CHECK(bb >= 0 && bb <= 255, "hex_canonical_abgr: b out of range");
    CHECK(a >= 0 && a <= 255, "hex_canonical_abgr: alpha out of range");
    return cp__pack(rb, gb, bb, a);
}

static uint32_t hex_canonical_abgr(void) { return cp_color_from_hsva(s_cp.h, s_cp.s, s_cp.v, s_cp.a); }

// The opaque colour of hue h at full saturation and value, channels clamped for drawing.
static uint32_t cp__pure_hue(float h)
{
    float r, g, b;
    cp_rgb_from_hsv(h, 1.0f, 1.0f, &r, &g, &b);
    auto clamp = [](int c) { return c < 0 ? 0 : c > 255 ? 255 : c; };
    return cp__pack(clamp(cp__byte(r)), clamp(cp__byte(g)), clamp(cp__byte(b)), 255);
}

// Rewrites the text and last_hex together. If one changed alone, cp__hex_field would either
// reformat in every idle frame or keep showing an old colour.
static void hex_format_from_state(void)
{
    uint32_t c = hex_canonical_abgr();
    // Red comes first in the text though it is the lowest byte of the packed value, so 0xFF563412
    // is written as "#123456FF".
    int n = snprintf(s_cp.hex, sizeof s_cp.hex, "#%02X%02X%02X%02X", c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF,
                     c >> 24);
    CHECK(n == CP_HEX_LEN, "hex_format_from_state: snprintf wrote unexpected length");
    CHECK(s_cp.hex[CP_HEX_LEN] == 0, "hex_format_from_state: missing NUL terminator");
    s_cp.hex_len = CP_HEX_LEN;
    s_cp.last_hex = c;
}

// Replaces the whole colour but leaves the hex text alone. A grey input sets the hue to 0, so the
// ring marker moves to the red position.
static void cp__set_from_color(uint32_t c)
{
    cp_hsv_from_rgb(c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF, &s_cp.h, &s_cp.s, &s_cp.v);
    s_cp.a = (int)(c >> 24);
}

static bool cp__dragging(void) { return s_cp.ring_drag || s_cp.tri_drag || s_cp.alpha_drag; }

// The last argument is 0 while a drag is on and 1 otherwise. Release code therefore clears its
// drag flag before calling this, and a typed hex value is reported with 1 straight away.
static void cp_report_color(void)
{
    color_input_received(s_cp.target, hex_canonical_abgr(), cp__dragging() ? 0 : 1);
}

// Returns -1 for a character that is no hex digit, which the parser tests for before it combines
// two digits.
static int cp__hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly eight hex digits, with or without one leading "#": red, green, blue, alpha.
static bool hex_parse(const char* text, uint32_t len, uint32_t* out)
{
    // "#FF8000FF" has nine characters and leaves eight after the sign. A second "#" is no hex
    // digit and fails below.
    if (len > 0 && text[0] == '#') text++, len--;
    // On every failing path the output is left unwritten, so the caller must not read it after
    // false.
    if (len != 8) return false;
    int bytes[4];
    for (int i = 0; i < 4; i++) {
        int hi = cp__hex_digit(text[2 * i]), lo = cp__hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = hi * 16 + lo;
    }
    *out = cp__pack(bytes[0], bytes[1], bytes[2], bytes[3]);
    return true;
}

// ---- Init, open, hide -------------------------------------------------------------------

static int compute_panel_w(float scale) { return (int)(240.0f * scale + 0.5f); }

// Needs w_px and b_px, which init sets before its call. Taking the theme as an argument lets
// cp_frame recompute the size each frame and notice when the theme's metrics have changed.
static UiVec2 cp__panel_size(const UiTheme* t)
{
    float w = (float)s_cp.w_px + 2.0f * t->gap;
    float h = (float)s_cp.w_px + 2.0f * (float)s_cp.b_px + t->icon_px + t->font_sm_px + 4.0f * t->pad +
              8.0f * t->gap + 3.0f * t->border;
    return UiVec2{w, h};
}

void ui_color_picker_panel_init(UiContext* ctx)
{
    CHECK(ctx, "ui_color_picker_panel_init: ui_lib runtime not initialised");
    float scale = ui_dpi_scale(ctx);
    // At scale 1 the ring area is 240 pixels wide and the bar is 28 high, from 27.5 rounded. The
    // outer radius of 110 then leaves a margin of 10 on both sides of the ring.
    s_cp.w_px = compute_panel_w(scale);
    CHECK(s_cp.w_px >= 1, "compute_panel_w: canvas not initialised");
    s_cp.b_px = (int)(2.5f * CP_BASE_FONT * scale + 0.5f);
    s_cp.ro = 110.0f * scale;
    s_cp.ri = 85.0f * scale;
    s_cp.rt = 80.0f * scale;
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = "color_picker";
    d.flags = UI_PF_RESIZABLE;
    d.frame = cp_frame;
    d.size = cp__panel_size(ui_theme(ctx));
    s_cp.panel = ui_kit_panel_create(ctx, &d, "ui_color_picker_panel_init", "cp");
    s_cp.ctx = ctx;
    // Static, so the table outlives this call for whoever keeps the pointer.
    static const UiPanelOps ops = {ui_color_picker_panel_is_visible, ui_color_picker_panel_hide,
                                   ui_color_picker_panel_hit_test};
    ui_panel_ops_register(UI_PANEL_COLOR_PICKER, &ops);
    ui_workspace_hooks_register_hide(ui_color_picker_panel_hide);
}

// Does nothing before init. Opening reports no colour to the target; the first report comes from a
// drag or a typed value. A call while the panel is already open retargets it.
void ui_color_picker_panel_open(const char* input_id, uint32_t rgba)
{
    CHECK(input_id, "ui_color_picker_panel_open: input_id is NULL");
    if (!s_cp.panel) return;
    // An id longer than CP_TARGET_ID_MAX bytes is cut to fit, and reports then carry the shortened
    // id.
    snprintf(s_cp.target, sizeof s_cp.target, "%s", input_id);
    cp__set_from_color(rgba);
    // Must follow the colour load, since the text is formatted from the state.
    hex_format_from_state();
    // A drag begun for the previous target must not go on and change the new one.
    s_cp.ring_drag = s_cp.tri_drag = s_cp.alpha_drag = 0;
    ui_kit_panel_show_in_place(s_cp.panel);
}

// Ends a running drag without the closing report that a release would send. Target and colour stay
// as they were. It also serves as the workspace's hide hook.
void ui_color_picker_panel_hide(void)
{
    if (!s_cp.panel) return;
    s_cp.ring_drag = s_cp.tri_drag = s_cp.alpha_drag = 0;
    ui_kit_panel_hide(s_cp.ctx, s_cp.panel);
}

bool ui_color_picker_panel_is_visible(void) { return ui_kit_panel_is_visible(s_cp.panel); }

const char* ui_color_picker_panel_target(void) { return s_cp.target; }

bool ui_color_picker_panel_hit_test(float x, float y) { return ui_kit_panel_hit(s_cp.panel, x, y); }

// Draws a section label with a full-width swatch beneath it and returns the y just below the
// swatch, so that rows can be stacked. The target string is both the swatch's widget id and the id
// under which the picker reports.
float ui_color_picker_row(UiContext* ctx, float x, float y, float width, const char* label, const char* target,
                          uint32_t color)
{
    CHECK(label && target, "draw_color_row: NULL arg");
    const UiTheme* t = ui_theme(ctx);
    // The section returns its height, which moves y down to the swatch.
    y += ui_kit_section(ctx, UiVec2{x, y}, width, label, nullptr) + t->gap;
    float side = 2.0f * t->pad + t->icon_px;
    ui_set_cursor_pos(ctx, UiVec2{x, y});
    if (ui_color_swatch(ctx, target, color, UiVec2{width, side})) ui_color_picker_panel_open(target, color);
    return y + side;
}

// ---- Frame ------------------------------------------------------------------------------

static UiVec2 cp__at(float cx, float cy, float deg, float radius)
{
    // Screen y grows downward, so the sine is subtracted and angles run counter-clockwise from the
    // right: 90 degrees at radius 100 is the point 100 pixels above the centre.
    float a = deg * CP_PI / 180.0f;
    return UiVec2{cx + radius * cosf(a), cy - radius * sinf(a)};
}

static UiVertex cp__vert(UiVec2 p, uint32_t color) { return UiVertex{p.x, p.y, color}; }

// Keeps the channels and drops alpha to 0, so a fringe fades out in its own colour rather than
// towards black.
static uint32_t cp__transparent(uint32_t c) { return c & 0x00FFFFFFu; }

// Two triangles filling the quad a0 a1 b1 b0.
static void cp__quad(UiVertex* out, UiVertex a0, UiVertex a1, UiVertex b0, UiVertex b1)
{
    // Both triangles share the diagonal from a0 to b1. The arguments come in pairs along each
    // edge, a0 to a1 and b0 to b1; swapping b0 and b1 would twist the quad.
    out[0] = a0, out[1] = b0, out[2] = b1;
    out[3] = a0, out[4] = b1, out[5] = a1;
}

// The weights of the hue and white vertices for the pointer, clamped onto the triangle.
static void cp__triangle_pick(UiVec2 hue, UiVec2 white, UiVec2 black, float mx, float my)
{
    // Twice the triangle's signed area, the common divisor of the weights. If the corners fall on
    // one line it is near zero, and equal weights stand in for the division.
    float den = (white.y - black.y) * (hue.x - black.x) + (black.x - white.x) * (hue.y - black.y);
    float wh, ww, wk;
    if (fabsf(den) < 0.0000000001f) {
        wh = ww = wk = 1.0f / 3.0f;
    } else {
        // With the pointer on the hue corner the numerator equals den, so wh = 1 and ww = 0.
        wh = ((white.y - black.y) * (mx - black.x) + (black.x - white.x) * (my - black.y)) / den;
        ww = ((black.y - hue.y) * (mx - black.x) + (hue.x - black.x) * (my - black.y)) / den;
        // The black weight must be taken before the other two are clamped. Example: wh = 1.2 and
        // ww = -0.3 give wk = 0.1; after clamping, the sum is 1.3 and the weights become 0.92, 0
        // and 0.08, a point on the edge between hue and black.
        wk = fmaxf(0.0f, 1.0f - wh - ww);
        wh = fmaxf(0.0f, wh);
        ww = fmaxf(0.0f, ww);
        float sum = wh + ww + wk;
        if (sum > CP_EPS) wh /= sum, ww /= sum, wk /= sum;
    }
    // Hue and white corners both have value 1 and black has 0, so value is the sum of their
    // weights and saturation is the hue's share of it. At the black corner the share is undefined
    // and is set to 0.
    s_cp.v = wh + ww;
    s_cp.s = s_cp.v > CP_EPS ? wh / s_cp.v : 0.0f;
}

// Algorithms 6: the three drags, at most one on, each reporting every frame and once on release.
static void cp__pointer(UiContext* ctx, UiPanel* p, UiVec2 hue, UiVec2 white, UiVec2 black)
{
    const UiInput* in = ui_input(ctx);
    const CpGeometry& g = s_cp.g;
    // Panel ownership is asked for the press alone. Once a drag is on, it follows the held button
    // even when the pointer leaves the ring or the panel.
    bool pressed = in->pressed[0] && ui_panel_owns_click(ctx, p, 0);
    bool held = in->down[0];
    bool released = in->released[0];
    float mx = in->mouse_x, my = in->mouse_y;
    float d = sqrtf((mx - g.cx) * (mx - g.cx) + (my - g.cy) * (my - g.cy));
    // 1. Hue ring.
    if (!s_cp.tri_drag && !s_cp.alpha_drag) {
        // Both radii belong to the ring. Setting the flag here also keeps the triangle and alpha
        // blocks below from seeing the same press.
        if (pressed && d >= s_cp.ri && d <= s_cp.ro) s_cp.ring_drag = 1;
        // Testing the press as well makes a click act in its own frame, before any movement.
        if (s_cp.ring_drag && (pressed || held)) {
            // The y difference is negated to match cp__at. A pointer straight below the centre
            // gives -90, which becomes 270.
            float h = atan2f(-(my - g.cy), mx - g.cx) * 180.0f / CP_PI;
            if (h < 0.0f) h += 360.0f;
            s_cp.h = h;
            cp_report_color();
        }
        if (s_cp.ring_drag && released) {
            s_cp.ring_drag = 0;
            cp_report_color();
        }
    }
    // 2. Triangle.
    if (!s_cp.ring_drag && !s_cp.alpha_drag) {
        // The whole disc inside the ring starts this drag, including the gaps beside the triangle;
        // cp__triangle_pick pulls such points onto it.
        if (pressed && d < s_cp.ri) s_cp.tri_drag = 1;
        if (s_cp.tri_drag && (pressed || held)) {
            cp__triangle_pick(hue, white, black, mx, my);
            cp_report_color();
        }
        if (s_cp.tri_drag && released) {
            s_cp.tri_drag = 0;
            cp_report_color();
        }
    }
    // 3. Alpha bar, edges included.
    if (!s_cp.ring_drag && !s_cp.tri_drag) {
        float b = (float)s_cp.b_px;
        if (pressed && mx >= g.xb && mx <= g.xb + g.wb && my >= g.yb && my <= g.yb + b) s_cp.alpha_drag = 1;
        if (s_cp.alpha_drag && (pressed || held)) {
            // A bar without width gives alpha 0 instead of a division by zero. Positions past the
            // ends clamp, and the middle gives 128.
            float t = g.wb > 0.0f ? (mx - g.xb) / g.wb : 0.0f;
            t = t < 0.0f ? 0.0f : t > 1.0f ? 1.0f : t;
            s_cp.a = (int)(t * 255.0f + 0.5f);
            cp_report_color();
        }
        if (s_cp.alpha_drag && released) {
            s_cp.alpha_drag = 0;
            cp_report_color();
        }
    }
}

static void cp__draw_ring(UiContext* ctx)
{
    const CpGeometry& g = s_cp.g;
    // Six vertices per segment for the ring, and twelve for the fringes, as each segment has one
    // outside and one inside.
    UiVertex ring[CP_RING_SEGMENTS * 6];
    UiVertex soft[CP_RING_SEGMENTS * 12];
    for (int k = 1; k <= CP_RING_SEGMENTS; k++) {
        // The step of 5 degrees times 72 segments closes the circle, so it must change together
        // with CP_RING_SEGMENTS. Steps of 5 also hit each multiple of 60, where the hue formula
        // changes branch, so blending between vertices follows the formula.
        float a0 = (float)(k - 1) * 5.0f, a1 = (float)k * 5.0f;
        uint32_t c0 = cp__pure_hue(a0), c1 = cp__pure_hue(a1);
        UiVertex in0 = cp__vert(cp__at(g.cx, g.cy, a0, s_cp.ri), c0), in1 = cp__vert(cp__at(g.cx, g.cy, a1, s_cp.ri), c1);
        UiVertex out0 = cp__vert(cp__at(g.cx, g.cy, a0, s_cp.ro), c0);
        UiVertex out1 = cp__vert(cp__at(g.cx, g.cy, a1, s_cp.ro), c1);
        cp__quad(&ring[(k - 1) * 6], in0, in1, out0, out1);
        UiVertex far0 = cp__vert(cp__at(g.cx, g.cy, a0, s_cp.ro + CP_SOFT_PX), cp__transparent(c0));
        UiVertex far1 = cp__vert(cp__at(g.cx, g.cy, a1, s_cp.ro + CP_SOFT_PX), cp__transparent(c1));
        cp__quad(&soft[(k - 1) * 12], out0, out1, far0, far1);
        UiVertex near0 = cp__vert(cp__at(g.cx, g.cy, a0, s_cp.ri - CP_SOFT_PX), cp__transparent(c0));
        UiVertex near1 = cp__vert(cp__at(g.cx, g.cy, a1, s_cp.ri - CP_SOFT_PX), cp__transparent(c1));
        cp__quad(&soft[(k - 1) * 12 + 6], in0, in1, near0, near1);
    }
    ui_draw_triangles(ctx, ring, CP_RING_SEGMENTS * 6, false);
    ui_draw_triangles(ctx, soft, CP_RING_SEGMENTS * 12, true);
}

static void cp__draw_triangle(UiContext* ctx, UiVec2 hue, UiVec2 white, UiVec2 black)
{
    // The corner colours correspond to the weights in cp__triangle_pick, so the blended colour
    // under the pointer is the one picked, up to rounding.
    UiVertex tri[3] = {cp__vert(hue, cp__pure_hue(s_cp.h)), cp__vert(white, CP_WHITE), cp__vert(black, CP_BLACK)};
    ui_draw_triangles(ctx, tri, 3, false);
    float gx = (hue.x + white.x + black.x) / 3.0f, gy = (hue.y + white.y + black.y) / 3.0f;
    UiVertex soft[18];
    uint32_t n = 0;
    for (int e = 0; e < 3; e++) {
        UiVertex a = tri[e], b = tri[(e + 1) % 3];
        float ex = b.x - a.x, ey = b.y - a.y;
        float len = sqrtf(ex * ex + ey * ey);
        // An edge without length has no normal, and dividing by it would produce invalid
        // coordinates.
        if (len < CP_EPS) continue;
        float nx = -ey / len, ny = ex / len;
        // Outward: away from the centroid.
        if (nx * ((a.x + b.x) * 0.5f - gx) + ny * ((a.y + b.y) * 0.5f - gy) < 0.0f) nx = -nx, ny = -ny;
        UiVertex fa = {a.x + nx * CP_SOFT_PX, a.y + ny * CP_SOFT_PX, cp__transparent(a.color)};
        UiVertex fb = {b.x + nx * CP_SOFT_PX, b.y + ny * CP_SOFT_PX, cp__transparent(b.color)};
        cp__quad(&soft[n], a, b, fa, fb);
        // Advances only for edges that were built, so a skipped edge leaves no unset vertices in
        // the array.
        n += 6;
    }
    if (n) ui_draw_triangles(ctx, soft, n, true);
}

// The swatch: a 2 × 2 checkerboard under the colour with its alpha.
static void draw_preview(UiContext* ctx, float x, float y, float b, uint32_t color)
{
    // Half the side in whole pixels, and at least 1: a side of 28 gives cells of 14.
    float c = b < 4.0f ? 1.0f : floorf(b / 2.0f);
    ui_draw_rect(ctx, UiRect{x, y, c, c}, CP_WHITE);
    ui_draw_rect(ctx, UiRect{x + c, y, c, c}, CP_CHECKER_GREY);
    ui_draw_rect(ctx, UiRect{x, y + c, c, c}, CP_CHECKER_GREY);
    ui_draw_rect(ctx, UiRect{x + c, y + c, c, c}, CP_WHITE);
    ui_draw_rect(ctx, UiRect{x, y, b, b}, color);
}

// Algorithms 8: a typed complete value takes over the colour; otherwise the text follows it.
static void cp__hex_field(UiContext* ctx)
{
    const CpGeometry& g = s_cp.g;
    uint8_t no_focus = 0;
    // The field edits the text and its length in place, so s_cp.hex may hold an unfinished value
    // between frames.
    bool edited = ui_kit_field(ctx, UiRect{g.hex_x, g.hex_y, g.hex_w, g.hex_h}, "color_picker_hex", s_cp.hex,
                               CP_HEX_CAP, &s_cp.hex_len, true, nullptr, &no_focus);
    if (edited) {
        uint32_t c;
        // Unfinished text changes neither the colour nor last_hex. The comparison at the end then
        // finds no difference in later frames, and the user's partial input stays until a drag
        // changes the colour.
        if (!hex_parse(s_cp.hex, s_cp.hex_len, &c)) return;
        float h, s, v;
        cp_hsv_from_rgb(c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF, &h, &s, &v);
        // A value that would come back as another colour is refused like any other bad text,
        // so the field never shows one colour while the picker reports another.
        if (cp_color_from_hsva(h, s, v, (int)(c >> 24)) != c) {
            fprintf(stderr, "hex_parse: %08X does not convert back to itself; ignored\n", c);
            return;
        }
        s_cp.h = h, s_cp.s = s, s_cp.v = v, s_cp.a = (int)(c >> 24);
        // Marks the typed text as current, so that lower-case digits or a missing "#" are not
        // rewritten under the user's cursor.
        s_cp.last_hex = c;
        cp_report_color();
        return;
    }
    // Catches a drag from this same frame, since cp__pointer has already run.
    if (hex_canonical_abgr() != s_cp.last_hex) hex_format_from_state();
}

void cp_frame(UiContext* ctx, UiPanel* p, void*)
{
    CHECK(p, "cp_frame: panel is NULL");
    const UiTheme* t = ui_theme(ctx);
    // The scale rounded to whole pixels, used for outlines and the alpha handle: 1.0 gives 1 and
    // 1.5 gives 2.
    float o = floorf(ui_dpi_scale(ctx) + 0.5f);
    float W = (float)s_cp.w_px, b = (float)s_cp.b_px;
    // 1. The panel keeps its size.
    UiVec2 want = cp__panel_size(t);
    // The half-pixel tolerance keeps rounding differences from forcing a resize in every frame.
    // The size is settled before the content rect is read, as the layout derives from it.
    if (fabsf(p->w - want.x) > 0.5f || fabsf(p->h - want.y) > 0.5f) {
        ui_panel_set_min_size(p, want);
        ui_panel_content_refresh(ctx);
    }
    // 5. Layout.
    UiRect r = ui_get_content_rect(ctx);
    bool closed = false;
    UiRect body = ui_kit_header(ctx, p, r, "Color", 0.0f, &closed);
    if (closed) {
        ui_color_picker_panel_hide();
        return;
    }
    ui_kit_hint(ctx, UiRect{body.x, body.y, body.w, t->font_sm_px}, "Pick a color.");
    CpGeometry& g = s_cp.g;
    float y0 = body.y + t->font_sm_px + 2.0f * t->gap;
    g.cx = body.x + W / 2.0f;
    g.cy = y0 + W / 2.0f;
    // The space between the ring and the side of its area, 10 pixels at scale 1; the bar is inset
    // by the same amount.
    float m = (W - 2.0f * s_cp.ro) / 2.0f;
    g.xb = body.x + m;
    g.yb = y0 + W + t->gap;
    g.wb = body.w - 2.0f * m;
    g.sw_x = g.xb;
    g.sw_y = g.yb + b + t->gap;
    g.hex_h = 2.0f * t->pad + t->icon_px;
    g.hex_x = g.xb + b + t->gap;
    // The field takes the width left beside the swatch but is at least as wide as it is high.
    g.hex_w = fmaxf(g.hex_h, g.wb - b - t->gap);
    g.hex_y = g.sw_y + b / 2.0f - g.hex_h / 2.0f;
    // 6. Pointer. The triangle's vertices follow the hue the ring drag may have just changed.
    UiVec2 hue = cp__at(g.cx, g.cy, s_cp.h, s_cp.rt);
    // Corners 120 degrees apart make the triangle equilateral, and it turns with the hue so that
    // its coloured corner points at the ring marker.
    UiVec2 white = cp__at(g.cx, g.cy, s_cp.h + 120.0f, s_cp.rt);
    UiVec2 black = cp__at(g.cx, g.cy, s_cp.h - 120.0f, s_cp.rt);
    cp__pointer(ctx, p, hue, white, black);
    hue = cp__at(g.cx, g.cy, s_cp.h, s_cp.rt);
    white = cp__at(g.cx, g.cy, s_cp.h + 120.0f, s_cp.rt);
    black = cp__at(g.cx, g.cy, s_cp.h - 120.0f, s_cp.rt);
    // 7. Drawing.
    ui_draw_rect(ctx, UiRect{g.xb - o, g.yb - o, g.wb + 2.0f * o, b + 2.0f * o}, CP_BLACK);
    cp__draw_ring(ctx);
    cp__draw_triangle(ctx, hue, white, black);
    // The black line is wider and reaches one pixel further at both ends, which leaves an outline
    // around the white line drawn over it.
    UiVec2 m0 = cp__at(g.cx, g.cy, s_cp.h, s_cp.ri - 1.0f), m1 = cp__at(g.cx, g.cy, s_cp.h, s_cp.ro + 1.0f);
    ui_draw_line(ctx, m0.x, m0.y, m1.x, m1.y, 4.0f, CP_BLACK);
    m0 = cp__at(g.cx, g.cy, s_cp.h, s_cp.ri), m1 = cp__at(g.cx, g.cy, s_cp.h, s_cp.ro);
    ui_draw_line(ctx, m0.x, m0.y, m1.x, m1.y, 2.0f, CP_WHITE);
    // The inverse of cp__triangle_pick: s = 0.5 and v = 0.8 give weights 0.4 for hue, 0.4 for
    // white and 0.2 for black, which add up to 1.
    float vs = s_cp.v * s_cp.s, vw = s_cp.v * (1.0f - s_cp.s), vk = 1.0f - s_cp.v;
    UiVec2 sv = {vk * black.x + vs * hue.x + vw * white.x, vk * black.y + vs * hue.y + vw * white.y};
    float mr = 0.175f * (s_cp.ro - s_cp.ri);
    ui_draw_circle(ctx, sv, mr + 1.5f, CP_BLACK);
    ui_draw_circle(ctx, sv, mr, CP_WHITE);
    uint32_t current = hex_canonical_abgr();
    // The bar runs from white to the colour at full alpha, so its look does not depend on the
    // current alpha.
    uint32_t opaque = current | 0xFF000000u;
    UiVertex bar[6];
    cp__quad(bar, UiVertex{g.xb, g.yb, CP_WHITE}, UiVertex{g.xb + g.wb, g.yb, opaque},
             UiVertex{g.xb, g.yb + b, CP_WHITE}, UiVertex{g.xb + g.wb, g.yb + b, opaque});
    ui_draw_triangles(ctx, bar, 6, false);
    float hx = g.xb + (float)s_cp.a / 255.0f * g.wb;
    // Keeps the handle, 4 * o wide, within the bar: at alpha 0 with o = 1 its centre moves 2
    // pixels in from the left end.
    hx = fminf(fmaxf(hx, g.xb + 2.0f * o), g.xb + g.wb - 2.0f * o);
    ui_draw_rect(ctx, UiRect{hx - 2.0f * o, g.yb - o, 4.0f * o, b + 2.0f * o}, CP_BLACK);
    ui_draw_rect(ctx, UiRect{hx - o, g.yb, 2.0f * o, b}, CP_WHITE);
    draw_preview(ctx, g.sw_x, g.sw_y, b, current);
    // Runs after the drawing, so a typed colour reaches the ring, triangle and swatch in the next
    // frame.
    cp__hex_field(ctx);
}

// The values are positional and must keep the order of the struct's fields. The geometry is that
// of the last laid-out frame and is all zero before the first one.
CpTestingState ui_color_picker_panel_testing_state(void)
{
    const CpGeometry& g = s_cp.g;
    return CpTestingState{s_cp.h,  s_cp.s,      s_cp.v,   s_cp.a,  s_cp.ring_drag, s_cp.tri_drag, s_cp.alpha_drag,
                          s_cp.hex, s_cp.target, g.cx,    g.cy,    s_cp.ro,        s_cp.ri,       s_cp.rt,
                          g.xb,     g.yb,        g.wb,    (float)s_cp.b_px, g.hex_x, g.hex_y,     g.hex_w,
                          g.hex_h};
}
