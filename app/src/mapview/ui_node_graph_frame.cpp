// ui_node_graph_frame: the node graph's panel: the frame (background, grid, wires, cards, notes,
// marquee, rename field), the pointer input step, the lifecycle and the hooks it fills.
//
// [SECTION] Helpers
// [SECTION] Wires
// [SECTION] Cards
// [SECTION] Input
// [SECTION] Frame
// [SECTION] Lifecycle and hooks

#include "mapview/ui_node_graph.h"

#include "maps/map_props.h"
#include "maps/maps_open.h"
#include "maps/ui_context.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_node_graph_internal.h"
#include "mapview/ui_node_graph_testing.h"
#include "platform/window/sapp.h"
#include "queries/db_query_workspace_view_prefs.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "mapview/ui_canvas.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"
#include "toolkit/utf8_decode.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Draws the workspace's node graph into one underlay panel and turns pointer input into changes to
// it. ng_panel_frame runs the frame: the notes get the pointer first, then wires, cards, notes,
// marquee and rename field are drawn, and ng_handle_input comes last, so a frame shows the state
// the previous input step left. Wires go from cached routes to screen segments before being
// painted, and cards are painted in z order over three sub-layers. Both halves share s_ng, whose
// interaction record holds the gesture in progress and the hover state. Finished gestures are
// reported through the maps layer's callbacks, while opening and deleting a map go out as pending
// requests.
OS_FATAL_MODULE(ngf, "app/src/mapview/ui_node_graph_frame.cpp")

#define CHECK(cond, msg) OS_CHECK(ngf_fatal, cond, msg)

namespace {

// Theme colour entries the graph paints with.
enum {
    COL_CARD = 0,
    COL_CARD_BORDER = 1,
    COL_BUTTON = 2,
    COL_BUTTON_HOVER = 3,
    COL_BUTTON_BORDER = 5,
    COL_TEXT = 12,
    COL_BACKGROUND = 18,
    COL_GRID = 19,
    COL_PORT = 20,
    COL_WIRE = 21,
    COL_WIRE_HOVER = 22,
    COL_WIRE_SELECTED = 23,
    COL_OUTLINE = 24,
    COL_ARMED = 25,
};

// Our own chevrons: a stroked "v" and its mirror, on a 24-unit box.
const char* const CHEVRON_DOWN_SVG = UI_KIT_CHEVRON_DOWN_SVG;
const char* const CHEVRON_UP_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"M5 15 L12 8 L19 15\" "
    "fill=\"none\" stroke=\"#ffffff\" stroke-width=\"3\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg>";

// Seconds during which a second press on Delete counts as the confirmation of the first.
constexpr double DELETE_ARM_SECONDS = 0.75;
// Seconds the camera has to rest before it is written to the database, so that a pan or a run of
// wheel steps does not cause a write per frame.
constexpr double CAMERA_WRITE_DELAY = 0.3;
constexpr float BUDGET_CARD_PX = 24.0f;  // narrower cards are drawn as their box alone

}  // namespace

// ---- [SECTION] Helpers -----------------------------------------------------------------------

double ng__runtime_now(void) { return ui_lib_runtime_context() ? ui_lib_now_seconds() : 0.0; }

// A size set by the tests wins over the real window. Both results are at least 1, so a minimised
// window of size 0 still gives usable dimensions.
void ng__window_size(float* out_w, float* out_h)
{
    float w = s_ng.test_w > 0.0f ? s_ng.test_w : sapp_widthf();
    float h = s_ng.test_h > 0.0f ? s_ng.test_h : sapp_heightf();
    *out_w = w < 1.0f ? 1.0f : w;
    *out_h = h < 1.0f ? 1.0f : h;
}

// Copies at most 255 bytes and then cuts back to whole UTF-8 characters, so a long title is not
// left with a broken last character. A three-byte character starting at byte 254 has one byte
// inside the limit, so the copy ends at 254 bytes. The result is always terminated.
void ng__copy_title(char dst[256], const char* src)
{
    uint32_t n = (uint32_t)strnlen(src, 255);
    n = utf8_whole_len(src, n);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Reads the theme as a plain array of 32-bit colours. This holds only while the colours stand at
// the start of UiTheme in the order the COL_ indices assume, so a reordered theme needs the
// indices changed with it.
static uint32_t ng__col(UiContext* ui, int i) { return ((const uint32_t*)ui_theme(ui))[i]; }

static float ng__dpi(UiContext* ui)
{
    float d = ui_dpi_scale(ui);
    return d > 0.0f ? d : 1.0f;
}

// World to screen is world x zoom + pan. The signature is also the one handed to the notes as a
// callback in ng__notes_input, so notes and cards share one camera.
static void ng__world_to_screen(float x, float y, float* sx, float* sy)
{
    *sx = x * s_ng.zoom + s_ng.pan_x;
    *sy = y * s_ng.zoom + s_ng.pan_y;
}

static void ng__screen_to_world(float x, float y, float* wx, float* wy)
{
    *wx = ng_screen_to_world_x(x);
    *wy = ng_screen_to_world_y(y);
}

static float ng__scale(void) { return s_ng.zoom; }

// The height follows the current expansion: at zoom 1 a card with expansion 0.5 is 50 + 22 = 72
// pixels high. A rectangle taken before the expansion changes is out of date, which is why
// ng__render asks again after its easing step.
static UiRect ng__card_rect(int32_t i)
{
    float s = s_ng.zoom;
    return UiRect{s_ng.nodes[i].x * s + s_ng.pan_x, s_ng.nodes[i].y * s + s_ng.pan_y, 256.0f * s,
                  (50.0f + 44.0f * s_ng.expansion[i]) * s};
}

static bool ng__inside(UiRect r, float x, float y) { return x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h; }

// The "Open" and "Delete" rectangles at the card's current expansion; false when they have no area.
static bool ng__button_rects(int32_t i, UiRect* open, UiRect* del)
{
    float s = s_ng.zoom, e = s_ng.expansion[i];
    UiRect c = ng__card_rect(i);
    // The strip under the header is b high and the buttons take e x (b - 16 s) of it, so they open
    // more slowly than the card. At zoom 1, e = 1 gives 44 and 28 pixels, e = 0.5 gives 22 and 3,
    // and below e = 16/44, about 0.36, the height is not positive and there are no buttons. The
    // width is (256 - 24) / 2 = 116, leaving margins of 8 at the left, middle and right.
    float b = 44.0f * s * e, bh = e * (b - 16.0f * s), bw = (256.0f * s - 24.0f * s) * 0.5f;
    if (bh <= 0.0f || bw <= 0.0f) return false;
    float top = c.y + 50.0f * s + (b - bh) * 0.5f;
    *open = UiRect{c.x + 8.0f * s, top, bw, bh};
    *del = UiRect{c.x + 16.0f * s + bw, top, bw, bh};
    return true;
}

static bool ng__delete_armed_for(int32_t i)
{
    // An empty id means that nothing is armed. The arming is kept by map id and not by index, so
    // it stays with the map if the node table is loaded again.
    return s_ng.in.delete_arm[0] && strncmp(s_ng.in.delete_arm, s_ng.nodes[i].map_id, 36) == 0;
}

// With no map open there is no map overlay: the panels are all that can claim the pointer.
static bool ng__over_other_panel(UiContext* ui, float x, float y)
{
    // The graph's own panel is an underlay, so the flag test keeps it from blocking itself.
    // Without a UI context no panel can be in the way.
    if (!ui) return false;
    UiPanel* p = ui_topmost_panel_at(ui, UiVec2{x, y});
    return p && !(p->flags & UI_PF_UNDERLAY);
}

static bool ng__workspace_current(void) { return !uuid_is_none(g3_context()->current_workspace_id); }

// ---- [SECTION] Wires -------------------------------------------------------------------------

static void ng__seg_push(float x0, float y0, float x1, float y1, int32_t wire, uint8_t kind)
{
    // Pieces past the table's size are dropped: those wires are missing from the picture for this
    // frame, but nothing is written out of bounds.
    if (s_ng.seg_count >= NG_MAX_SEGMENTS) return;
    // Horizontal and vertical pieces are stored with the smaller coordinate first, because the
    // crossing test in ng__draw_horizontal compares against x0..x1 and y0..y1 without sorting
    // them. Chamfers keep their direction, as they take no part in that test.
    if (kind != 2) {
        bool vertical = kind == 1;
        if (vertical ? y1 < y0 : x1 < x0) {
            float tx = x0, ty = y0;
            x0 = x1;
            y0 = y1;
            x1 = tx;
            y1 = ty;
        }
    }
    s_ng.segs[s_ng.seg_count++] = NgSegment{x0, y0, x1, y1, wire, kind};
}

// Turns one route into straight pieces with cut corners, in screen pixels. Both neighbours of a
// corner are shortened by its radius and a diagonal joins the two shortened ends.
static void ng__segments_of(int32_t wire, const NgWireRoute* rt, float dpi)
{
    int32_t n = rt->count;
    if (n < 2) return;
    NgPoint p[NG_ROUTE_MAX_POINTS], u[NG_ROUTE_MAX_POINTS];
    float len[NG_ROUTE_MAX_POINTS], r[NG_ROUTE_MAX_POINTS];
    for (int32_t k = 0; k < n; k++) ng__world_to_screen(rt->points[k].x, rt->points[k].y, &p[k].x, &p[k].y);
    for (int32_t j = 0; j + 1 < n; j++) {
        float dx = p[j + 1].x - p[j].x, dy = p[j + 1].y - p[j].y;
        // The sum of the two differences equals the length because route pieces run along an axis.
        // The floor of 0.001 keeps the division below defined when two points coincide.
        len[j] = fmaxf(0.001f, fabsf(dx) + fabsf(dy));
        u[j] = NgPoint{dx / len[j], dy / len[j]};
    }
    // The end points lie on the ports and get no cut, so the wire reaches them.
    r[0] = r[n - 1] = 0.0f;
    // A corner may use at most half of each neighbouring piece, so that the cuts at both ends of a
    // piece cannot overlap. With pieces of 100 and 8 pixels at a scale of 1 the radius is min(50,
    // 4, 6) = 4.
    for (int32_t k = 1; k + 1 < n; k++) r[k] = fminf(fminf(len[k - 1] * 0.5f, len[k] * 0.5f), 6.0f * dpi);
    for (int32_t j = 0; j + 1 < n; j++) {
        float x0 = p[j].x + u[j].x * r[j], y0 = p[j].y + u[j].y * r[j];
        float x1 = p[j + 1].x - u[j].x * r[j + 1], y1 = p[j + 1].y - u[j].y * r[j + 1];
        ng__seg_push(x0, y0, x1, y1, wire, fabsf(y1 - y0) > fabsf(x1 - x0) ? 1 : 0);
        // Corners with a radius of half a pixel or less get no diagonal; the gap they leave is too
        // small to see.
        if (j + 2 < n && r[j + 1] > 0.5f) {
            float cx0 = p[j + 1].x - u[j].x * r[j + 1], cy0 = p[j + 1].y - u[j].y * r[j + 1];
            float cx1 = p[j + 1].x + u[j + 1].x * r[j + 1], cy1 = p[j + 1].y + u[j + 1].y * r[j + 1];
            // The diagonal is at 45 degrees only if the route turns by a right angle here. Two
            // successive pieces along the same axis would give a flat diagonal and stop the
            // program, so routes have to alternate between horizontal and vertical.
            CHECK(fabsf(fabsf(cx1 - cx0) - fabsf(cy1 - cy0)) < 1.5f, "ng_seg_push_diag: not 45°");
            ng__seg_push(cx0, cy0, cx1, cy1, wire, 2);
        }
    }
}

// The column, out of 64, that holds a screen x. Positions left or right of the window fall into
// the first or last column. The mapping never decreases with x, so an upright piece between the
// two ends of a horizontal one is found in the columns between theirs, even off screen.
static int32_t ng__bucket(float x, float b)
{
    int32_t k = (int32_t)(x / b);
    return k < 0 ? 0 : k > 63 ? 63 : k;
}

// A horizontal piece broken by a gap of 4 x dpi around each vertical piece of another wire it crosses.
static void ng__draw_horizontal(UiContext* ui, const NgSegment* sg, float b, float dpi, uint32_t color)
{
    float xa = sg->x0, xb = sg->x1, y = sg->y0;
    // At most 24 crossings are collected for one piece; upright pieces beyond that are crossed
    // without a gap.
    float xs[24];
    int32_t n = 0;
    for (int32_t k = ng__bucket(xa, b); k <= ng__bucket(xb, b) && n < 24; k++) {
        for (int32_t v = s_ng.bucket_head[k]; v >= 0 && n < 24; v = s_ng.bucket_next[v]) {
            const NgSegment* o = &s_ng.segs[v];
            if (o->wire == sg->wire) continue;
            // Half a pixel of margin on all sides leaves out pieces that merely touch at an end,
            // so two wires meeting at a corner do not open a gap.
            if (xa + 0.5f < o->x0 && o->x0 < xb - 0.5f && o->y0 + 0.5f < y && y < o->y1 - 0.5f) xs[n++] = o->x0;
        }
    }
    // The columns are visited from left to right, but the order within a column is arbitrary, and
    // the drawing loop below needs the crossings in ascending order.
    for (int32_t i = 1; i < n; i++)
        for (int32_t j = i; j > 0 && xs[j - 1] > xs[j]; j--) {
            float t = xs[j];
            xs[j] = xs[j - 1];
            xs[j - 1] = t;
        }
    float g = 4.0f * dpi, c = xa;
    // c is where the next stretch may begin. For a piece from 0 to 100 with crossings at 50 and 55
    // and a scale of 1, 0..46 is drawn and c becomes 54; the second crossing leaves nothing to
    // draw and moves c to 59; the tail is 59..100. Close crossings thus share one wide gap.
    for (int32_t i = 0; i < n; i++) {
        if (xs[i] - g > c + 0.5f) ui_draw_line_crisp(ui, c, y, xs[i] - g, y, dpi, color);
        c = fmaxf(c, xs[i] + g);
    }
    if (xb > c + 0.5f) ui_draw_line_crisp(ui, c, y, xb, y, dpi, color);
}

// Collects the frame's segments first and paints afterwards, since the gaps in one wire depend on
// the upright pieces of the others.
static void ng__draw_wires(UiContext* ui)
{
    float dpi = ng__dpi(ui);
    // Routing, then the frame's segments.
    ng_route_all();
    s_ng.seg_count = 0;
    for (int32_t i = 0; i < s_ng.wire_count; i++) {
        if (!ng__wire_takes_part(&s_ng.wires[i])) continue;
        const NgWireRoute* rt = &s_ng.routes[i];
        // A wire whose route is not valid yet is left out of this frame and drawn once it has been
        // routed.
        if (rt->valid) ng__segments_of(i, rt, dpi);
    }
    NgInteraction* in = &s_ng.in;
    // Hovering is suspended while a wire, a single card or the camera is dragged, so wires passing
    // under the pointer do not light up.
    if (!in->wire_drag && !in->pan && in->drag_node < 0) {
        const InputState* is = input_state();
        in->hovered_wire = ng_wire_pick(ng_screen_to_world_x(is->pointer_x), ng_screen_to_world_y(is->pointer_y));
    } else {
        in->hovered_wire = -1;
    }
    float W, H;
    ng__window_size(&W, &H);
    float b = fmaxf(1.0f, W / 64.0f);
    for (int32_t k = 0; k < 64; k++) s_ng.bucket_head[k] = -1;
    // The upright pieces form one linked list per column: bucket_head holds the latest segment
    // index and bucket_next the one before it, with -1 as the end. This keeps the crossing search
    // from testing a horizontal piece against the whole segment table.
    for (int32_t i = 0; i < s_ng.seg_count; i++) {
        if (s_ng.segs[i].kind != 1) continue;
        int32_t k = ng__bucket(s_ng.segs[i].x0, b);
        s_ng.bucket_next[i] = s_ng.bucket_head[k];
        s_ng.bucket_head[k] = i;
    }
    // Plain wires are painted first, then the hovered one, then the selected one, so that a
    // highlighted wire is not covered by a plain one. A wire that is both hovered and selected
    // counts as selected.
    for (int pass = 0; pass < 3; pass++) {
        uint32_t color = ng__col(ui, pass == 0 ? COL_WIRE : pass == 1 ? COL_WIRE_HOVER : COL_WIRE_SELECTED);
        for (int32_t i = 0; i < s_ng.seg_count; i++) {
            const NgSegment* sg = &s_ng.segs[i];
            int p = sg->wire == in->selected_wire ? 2 : sg->wire == in->hovered_wire ? 1 : 0;
            if (p != pass) continue;
            if (sg->kind == 0) ng__draw_horizontal(ui, sg, b, dpi, color);
            else if (sg->kind == 1) ui_draw_line_crisp(ui, sg->x0, sg->y0, sg->x1, sg->y1, dpi, color);
            else ui_draw_line_aa(ui, sg->x0, sg->y0, sg->x1, sg->y1, dpi, color);
        }
    }
}

// From the source port along its direction to one corner, then to the pointer.
static void ng__draw_wire_preview(UiContext* ui)
{
    const NgInteraction* in = &s_ng.in;
    if (!in->wire_drag || in->wire_src < 0 || in->wire_src >= s_ng.node_count) return;
    float dpi = ng__dpi(ui);
    NgPoint d;
    NgPoint pw = ng_slot_center(in->wire_src, in->wire_src_slot, &d);
    float px, py, ex, ey;
    ng__world_to_screen(pw.x, pw.y, &px, &py);
    ng__world_to_screen(in->wire_end_x, in->wire_end_y, &ex, &ey);
    // A port facing left or right puts the corner at the pointer's x and the port's y; one facing
    // up or down puts it at the port's x and the pointer's y. The first stretch therefore leaves
    // along the port's axis.
    float cx = fabsf(d.x) > 0.5f ? ex : px, cy = fabsf(d.x) > 0.5f ? py : ey;
    float l1 = fabsf(cx - px) + fabsf(cy - py), l2 = fabsf(ex - cx) + fabsf(ey - cy);
    // The same corner rule as for finished wires in ng__segments_of. When the pointer is level
    // with the port one stretch has length 0, the radius becomes 0 and two plain lines are drawn.
    float r = fminf(fminf(l1 * 0.5f, l2 * 0.5f), 6.0f * dpi);
    uint32_t color = ng__col(ui, COL_WIRE);
    auto toward = [](float ax, float ay, float bx, float by, float dist, float* ox, float* oy) {
        float l = fmaxf(0.001f, fabsf(bx - ax) + fabsf(by - ay));
        *ox = ax + (bx - ax) / l * dist;
        *oy = ay + (by - ay) / l * dist;
    };
    if (r > 0.5f) {
        float ax, ay, bx, by;
        toward(cx, cy, px, py, r, &ax, &ay);
        toward(cx, cy, ex, ey, r, &bx, &by);
        ui_draw_line_crisp(ui, px, py, ax, ay, dpi, color);
        ui_draw_line_aa(ui, ax, ay, bx, by, dpi, color);
        ui_draw_line_crisp(ui, bx, by, ex, ey, dpi, color);
    } else {
        ui_draw_line_crisp(ui, px, py, cx, cy, dpi, color);
        ui_draw_line_crisp(ui, cx, cy, ex, ey, dpi, color);
    }
}

// ---- [SECTION] Cards -------------------------------------------------------------------------

static void ng__build_paint_order(void)
{
    int32_t n = s_ng.node_count;
    CHECK(n >= 0, "ng_build_paint_order: negative node count");
    CHECK(n <= NG_MAX_NODES, "ng_build_paint_order: node overflow");
    for (int32_t i = 0; i < n; i++) s_ng.order[i] = i;
    for (int32_t i = 1; i < n; i++) {
        int32_t v = s_ng.order[i], j = i - 1;
        while (j >= 0 && s_ng.z[s_ng.order[j]] > s_ng.z[v]) {
            s_ng.order[j + 1] = s_ng.order[j];
            j--;
        }
        s_ng.order[j + 1] = v;
    }
    // Renumbering keeps every rank below NG_MAX_NODES. A group drag relies on this when it assigns
    // NG_MAX_NODES itself to lift its cards above the rest until the next sort. For example, z
    // values 0, 8192, 2 become 0, 2, 1.
    for (int32_t k = 0; k < n; k++) s_ng.z[s_ng.order[k]] = (uint32_t)k;
}

static void ng__draw_port(UiContext* ui, int32_t i, int32_t slot)
{
    CHECK(i >= 0 && i < s_ng.node_count, "ng_draw_port: bad node index");
    float s = s_ng.zoom, sx, sy;
    NgPoint p = ng_slot_center(i, slot, nullptr);
    ng__world_to_screen(p.x, p.y, &sx, &sy);
    // A collapsed slot shows as a solid black dot, whether or not wires are attached to it.
    if (ng__slot_collapsed(i, slot)) {
        ui_draw_circle(ui, UiVec2{sx, sy}, 5.0f * s, 0xFF000000u);
        return;
    }
    ui_draw_circle(ui, UiVec2{sx, sy}, 5.0f * s, ng__col(ui, COL_PORT));
    // One bit per slot, filled from the wire table earlier in ng_panel_frame. A connected port
    // gets a smaller dot in the wire colour inside the port dot.
    if (s_ng.port_used[i] & (1u << slot)) ui_draw_circle(ui, UiVec2{sx, sy}, 2.5f * s, ng__col(ui, COL_WIRE));
}

static void ng__draw_button(UiContext* ui, UiRect r, const char* label, uint32_t fill, uint32_t border, float bw,
                            float e)
{
    const UiTheme* t = ui_theme(ui);
    float s = s_ng.zoom;
    ui_draw_rect(ui, r, fill);
    ui_draw_border_rounded(ui, r, 0.0f, bw, border);
    // The flash started by ng__press_button is looked up by rectangle, so it shows only while the
    // rectangle drawn here matches the one given there.
    float flash = ui_flash_alpha(ui, r);
    if (flash > 0.0f) {
        uint32_t a = (uint32_t)lroundf(flash * 255.0f);
        ui_draw_rect(ui, UiRect{r.x + 1.0f, r.y + 1.0f, r.w - 2.0f, r.h - 2.0f}, (a << 24) | 0x00FFFFFFu);
    }
    float size = t->font_md * s;
    uint32_t len = (uint32_t)strlen(label);
    float w = ui_text_measure_width(ui, label, len, size, 0, 0.0f);
    float cap = ui_text_cap_height(ui, size, 0);
    // The label fades in with the expansion: the theme's own alpha is replaced by e x 255, so e =
    // 0.5 gives 127. This needs e within 0 .. 1, which ng__render ensures.
    uint32_t col = (ng__col(ui, COL_TEXT) & 0x00FFFFFFu) | ((uint32_t)(e * 255.0f) << 24);
    // While the card opens the button can be lower than its text; the clip keeps the label from
    // spilling over the edge.
    ui_draw_scissor_push(ui, r);
    ui__push_text_cmd(ui, label, len, UiVec2{r.x + (r.w - w) * 0.5f, r.y + (r.h + cap) * 0.5f}, size, UI_ALIGN_LEFT,
                      col, 0, 0.0f, 0);
    ui_draw_scissor_pop(ui);
}

static void ng__draw_node(UiContext* ui, int32_t i, float mx, float my)
{
    const UiTheme* t = ui_theme(ui);
    float s = s_ng.zoom, d = ng__dpi(ui);
    // A positive scale below 1 stops the program here; ng__dpi replaces only values that are not
    // positive.
    CHECK(d >= 1.0f, "ng_push_box: dpr below 1");
    UiRect c = ng__card_rect(i);
    // The border is a whole number of pixels and at least one: a scale of 1.25 gives 1 and 1.5
    // gives 2.
    float bw = fmaxf(1.0f, floorf(d + 0.5f));
    if (s_ng.selected[i])
        ui_draw_border_rounded(ui, UiRect{c.x - d, c.y - d, c.w + 2.0f * d, c.h + 2.0f * d}, d, d,
                               ng__col(ui, COL_OUTLINE));
    ui_draw_rect(ui, c, ng__col(ui, COL_CARD));
    ui_draw_border_rounded(ui, c, 0.0f, bw, ng__col(ui, COL_CARD_BORDER));
    // Thousands of cards zoomed far out are boxes: their text and ports would be a few pixels.
    if (c.w < BUDGET_CARD_PX) return;
    const NgNode* n = &s_ng.nodes[i];
    float size = t->font_lg * s;
    float cap = ui_text_cap_height(ui, size, 0);
    ui__push_text_cmd(ui, n->title, (uint32_t)strlen(n->title),
                      UiVec2{c.x + (24.0f + t->gap) * s, c.y + 25.0f * s + cap * 0.5f}, size, UI_ALIGN_LEFT,
                      ng__col(ui, COL_TEXT), 0, 0.0f, 0);
    UiRect box{c.x + 8.0f * s, c.y + 17.0f * s, 16.0f * s, 16.0f * s};
    if (n->hold_state == 2 && s_ng.icon_down) ui_draw_icon(ui, box, s_ng.icon_down, 0xFFFFFFFFu);
    else if (n->hold_state == 1 && s_ng.icon_up) ui_draw_icon(ui, box, s_ng.icon_up, 0xFFFFFFFFu);
    else if (n->hold_state == 0)
        ui_draw_circle(ui, UiVec2{box.x + box.w * 0.5f, box.y + box.h * 0.5f}, 5.6f * s, ng__col(ui, COL_TEXT));
    static const int32_t PORT_ORDER[4] = {2, 0, 1, 3};
    for (int32_t slot : PORT_ORDER) ng__draw_port(ui, i, slot);
    float e = s_ng.expansion[i];
    UiRect open, del;
    // ng__button_rects fails for expansions under about 0.36, so both rectangles are set whenever
    // the block runs.
    if (e > 0.05f && ng__button_rects(i, &open, &del)) {
        bool in_open = ng__inside(open, mx, my), in_del = ng__inside(del, mx, my);
        if (ng__delete_armed_for(i))
            ng__draw_button(ui, del, "Delete", ng__col(ui, COL_ARMED), ng__col(ui, COL_ARMED), bw, e);
        else
            ng__draw_button(ui, del, "Delete", ng__col(ui, in_del ? COL_BUTTON_HOVER : COL_BUTTON),
                            ng__col(ui, COL_BUTTON_BORDER), bw, e);
        ng__draw_button(ui, open, "Open", ng__col(ui, in_open ? COL_BUTTON_HOVER : COL_BUTTON),
                        ng__col(ui, in_open ? COL_ARMED : COL_BUTTON_BORDER), bw, e);
        // Set while drawing and read by ng__cursor in the input step of the same frame;
        // ng_panel_frame clears it before the cards are drawn.
        if (in_open || in_del) s_ng.in.over_button = 1;
    }
}

static bool ng__overlap(UiRect a, UiRect b)
{
    // Strict comparisons: cards that only share an edge do not overlap and can stay on the same
    // sub-layer.
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

static void ng__render(UiContext* ui, uint32_t layer_base, float dt)
{
    ng__build_paint_order();
    const InputState* is = input_state();
    float mx = is->pointer_x, my = is->pointer_y, s = s_ng.zoom;
    // The topmost card drawn taller than its header whose body holds the pointer.
    int64_t body_z = -1;
    for (int32_t i = 0; i < s_ng.node_count; i++) {
        if (s_ng.hidden[i] || s_ng.expansion[i] <= 0.0f) continue;
        UiRect c = ng__card_rect(i);
        // Only the part below the header counts, and the expansion is the one left by the previous
        // frame. An open card of rank 5 under the pointer thus keeps a card of rank 3 beneath its
        // body from opening as well.
        if (mx >= c.x && mx <= c.x + c.w && my >= c.y + 50.0f * s && my <= c.y + c.h && (int64_t)s_ng.z[i] > body_z)
            body_z = s_ng.z[i];
    }
    static UiRect drawn_rect[NG_MAX_NODES];
    static int32_t drawn[NG_MAX_NODES];
    int32_t drawn_count = 0;
    // The easing depends on elapsed time and not on the number of frames. A frame of 16 ms covers
    // about 15 % of the remaining way, one of 100 ms about 63 %, and after a long pause the step
    // practically reaches the target.
    float k = 1.0f - expf(-dt / 0.1f);
    bool animating = false;
    for (int32_t o = 0; o < s_ng.node_count; o++) {
        int32_t i = s_ng.order[o];
        s_ng.sub_layer[i] = -1;
        // Hidden and off-screen cards are not eased either: they keep their expansion until they
        // are drawn again. Their sub-layer stays -1.
        if (s_ng.hidden[i] || !ng_node_on_screen(i)) continue;
        UiRect c = ng__card_rect(i);
        // Expansion target, then one easing step.
        const NgNode* n = &s_ng.nodes[i];
        float target = 0.0f;
        if (n->hold_state == 2) target = 1.0f;
        else if (n->hold_state == 0)
            target = !s_ng.in.over_note_or_panel && ng__inside(c, mx, my) && body_z <= (int64_t)s_ng.z[i] ? 1.0f
                                                                                                        : 0.0f;
        float e = s_ng.expansion[i] + (target - s_ng.expansion[i]) * k;
        e = e < 0.0f ? 0.0f : e > 1.0f ? 1.0f : e;
        // Within 0.002 of the target the value jumps to it. Without this the easing would approach
        // the target for a long time and keep asking for new frames.
        if (fabsf(target - e) > 0.002f) animating = true;
        else e = target;
        s_ng.expansion[i] = e;
        c = ng__card_rect(i);
        int32_t sub = 0;
        // A card goes one sub-layer above the highest card it overlaps among those painted before
        // it. For a chain in which B overlaps A and C overlaps B, the result is 0, 1, 2. Further
        // overlaps stay on 2, because the layer after that belongs to the notes.
        for (int32_t q = 0; q < drawn_count && sub < 3; q++)
            if (ng__overlap(c, drawn_rect[q])) {
                int32_t v = s_ng.sub_layer[drawn[q]] + 1;
                if (v > sub) sub = v;
            }
        if (sub > 2) sub = 2;
        s_ng.sub_layer[i] = sub;
        drawn_rect[drawn_count] = c;
        drawn[drawn_count++] = i;
        uint32_t layer = layer_base + 1 + (uint32_t)sub;
        CHECK(layer < 32, "ng_render: node sub-layer overflow");
        ui_set_layer(ui, layer);
        ng__draw_node(ui, i, mx, my);
    }
    if (animating) g3_request_frame_in(0.0);
}

// ---- [SECTION] Input -------------------------------------------------------------------------

int32_t ng_port_at(float sx, float sy, int32_t* out_slot)
{
    float wx = ng_screen_to_world_x(sx), wy = ng_screen_to_world_y(sy);
    for (int32_t i = 0; i < s_ng.node_count; i++) {
        if (s_ng.hidden[i]) continue;
        for (int32_t slot = 0; slot < 4; slot++) {
            NgPoint p = ng_slot_center(i, slot, nullptr);
            if ((p.x - wx) * (p.x - wx) + (p.y - wy) * (p.y - wy) <= 25.0f) {
                if (out_slot) *out_slot = slot;
                return i;
            }
        }
    }
    return -1;
}

// The card of highest z rank (first in index order on equal ranks) whose box, relative to its
// screen corner and in world units times the zoom, holds the point.
static int32_t ng__topmost_box(float sx, float sy, float x0, float y0, float x1, float y1)
{
    int32_t best = -1;
    float s = s_ng.zoom;
    for (int32_t i = 0; i < s_ng.node_count; i++) {
        if (s_ng.hidden[i]) continue;
        float cx = s_ng.nodes[i].x * s + s_ng.pan_x, cy = s_ng.nodes[i].y * s + s_ng.pan_y;
        if (sx < cx + x0 * s || sx > cx + x1 * s || sy < cy + y0 * s || sy > cy + y1 * s) continue;
        if (best < 0 || s_ng.z[i] > s_ng.z[best]) best = i;
    }
    return best;
}

// The box matches the icon rectangle in ng__draw_node: x 8 .. 24 and y 17 .. 33 within the card.
// The two have to be changed together.
int32_t ng_hold_icon_at(float sx, float sy) { return ng__topmost_box(sx, sy, 8.0f, 17.0f, 24.0f, 33.0f); }
int32_t ng_header_at(float sx, float sy) { return ng__topmost_box(sx, sy, 0.0f, 0.0f, 256.0f, 50.0f); }

static void ng__set_cursor(UiContext* ui, uint8_t c)
{
    // Passes the cursor on only when it changes. cursor_set marks that last_cursor holds a real
    // value, so the first call after a reset goes through.
    if (s_ng.cursor_set && s_ng.last_cursor == c) return;
    s_ng.cursor_set = 1;
    s_ng.last_cursor = c;
    if (ui) ui_set_cursor(ui, c);
}

static void ng__cursor(UiContext* ui, float mx, float my, bool over_panel)
{
    const NgInteraction* in = &s_ng.in;
    // The notes' hint comes first. Its codes 3 and 1 win over the graph's own gestures, while 2
    // and 4 count only when no gesture is running and no other panel is under the pointer.
    int hint = ng__workspace_current() && g_ng_note_hooks.cursor_hint ? g_ng_note_hooks.cursor_hint(mx, my) : 0;
    if (hint == 3) return ng__set_cursor(ui, UI_CURSOR_GRABBING);
    if (hint == 1) return ng__set_cursor(ui, UI_CURSOR_RESIZE_DIAG);
    if (in->drag_node >= 0 || in->group_drag || in->pan || in->wire_drag) {
        int32_t slot;
        int32_t p = in->wire_drag ? ng_port_at(mx, my, &slot) : -1;
        // While a wire is being dragged, the hand shows that a release here would land on a port
        // of another card. The source card's own ports keep the grabbing cursor, as
        // ng__release_left ignores them.
        return ng__set_cursor(ui, p >= 0 && p != in->wire_src ? UI_CURSOR_HAND : UI_CURSOR_GRABBING);
    }
    if (over_panel) return;
    if (hint == 2) return ng__set_cursor(ui, UI_CURSOR_GRAB);
    if (hint == 4) return ng__set_cursor(ui, UI_CURSOR_HAND);
    int32_t slot;
    bool pointing = ng_port_at(mx, my, &slot) >= 0 ||
                    ng_wire_pick(ng_screen_to_world_x(mx), ng_screen_to_world_y(my)) >= 0 ||
                    ng_hold_icon_at(mx, my) >= 0 || in->over_button;
    ng__set_cursor(ui, pointing ? UI_CURSOR_HAND : UI_CURSOR_ARROW);
}

// Writes the id before raising the flag. There is one slot per kind of request, so a second
// request made while the first is pending replaces its id.
static void ng__pending(uint8_t* flag, char* id, size_t cap, const char* map_id)
{
    snprintf(id, cap, "%.36s", map_id);
    *flag = 1;
}

// "Open" and "Delete" of the card of highest z rank among those at least half expanded.
static bool ng__press_button(UiContext* ui, float mx, float my)
{
    int32_t best = -1;
    UiRect hit{};
    bool is_open = false;
    for (int32_t i = 0; i < s_ng.node_count; i++) {
        if (s_ng.hidden[i] || s_ng.expansion[i] < 0.5f) continue;
        UiRect open, del;
        if (!ng__button_rects(i, &open, &del)) continue;
        bool o = ng__inside(open, mx, my), d = ng__inside(del, mx, my);
        if (!o && !d) continue;
        if (best < 0 || s_ng.z[i] > s_ng.z[best]) {
            best = i;
            hit = o ? open : del;
            is_open = o;
        }
    }
    if (best < 0) return false;
    NgInteraction* in = &s_ng.in;
    const char* id = s_ng.nodes[best].map_id;
    double now = ng__now();
    if (is_open) {
        if (ui) ui_flash_trigger(ui, hit);
        ng__pending(&ui_workspace_requests.open_map, ui_workspace_requests.open_map_id,
                    sizeof ui_workspace_requests.open_map_id, id);
    } else if (ng__delete_armed_for(best) && now - in->delete_arm_at < DELETE_ARM_SECONDS) {
        if (ui) ui_flash_trigger(ui, hit);
        ng__pending(&ui_workspace_requests.delete_map, ui_workspace_requests.delete_map_id,
                    sizeof ui_workspace_requests.delete_map_id, id);
        in->delete_arm[0] = 0;
    } else {
        snprintf(in->delete_arm, sizeof in->delete_arm, "%.36s", id);
        in->delete_arm_at = now;
        // Frames may stop while nothing moves. The one requested here lets ng_handle_input drop
        // the arming when its time is over.
        g3_request_frame_in(DELETE_ARM_SECONDS);
    }
    return true;
}

// Edits a copy of the title, so Escape can drop the changes. rename_focus asks the field to take
// the keyboard when it is next drawn.
static void ng__rename_begin(int32_t i)
{
    NgInteraction* in = &s_ng.in;
    in->renaming = 1;
    in->rename_node = i;
    ng__copy_title(in->rename_buf, s_ng.nodes[i].title);
    in->rename_len = (uint32_t)strlen(in->rename_buf);
    in->rename_focus = 1;
}

static void ng__rename_end(UiContext* ui)
{
    s_ng.in.renaming = 0;
    s_ng.in.rename_node = -1;
    if (ui) ui->focus_id = UI_ID_NONE;
}

// Expects a valid rename_node; ng__draw_rename checks it beforehand. The card shows the new title
// at once, the map is saved only if set_map_name returns true, and without a database the title
// changes in the table alone.
static void ng__rename_commit(UiContext* ui)
{
    NgInteraction* in = &s_ng.in;
    NgNode* n = &s_ng.nodes[in->rename_node];
    ng__copy_title(n->title, in->rename_buf);
    G3Context* g3 = g3_context();
    Text name = create_text_from_char_string(n->title);
    if (g3->db && set_map_name(g3, g3->current_workspace_id, n->map_id, &name))
        save_map(g3, g3->current_workspace_id, n->map_id, 0);
    ng__rename_end(ui);
}

static void ng__draw_rename(UiContext* ui)
{
    NgInteraction* in = &s_ng.in;
    if (!in->renaming || in->rename_node < 0 || in->rename_node >= s_ng.node_count) return;
    float s = s_ng.zoom;
    UiRect c = ng__card_rect(in->rename_node);
    UiRect r{c.x + 4.0f * s, c.y + 4.0f * s, 248.0f * s, 32.0f * s};
    ui_kit_field(ui, r, "##ng_rename", in->rename_buf, sizeof in->rename_buf, &in->rename_len, true, nullptr,
                 &in->rename_focus);
    // Tested after the field has run, so text typed in this frame is part of the title. If both
    // keys arrive together, confirming wins over Escape.
    if (ui->text.text_submitted || input_state()->confirm_pressed) ng__rename_commit(ui);
    else if (input_state()->escape_pressed) ng__rename_end(ui);
}

// Ends whatever the left button was doing. The blocks are independent and each clears its own
// state, so calling this with no gesture running changes nothing.
static void ng__release_left(float mwx, float mwy)
{
    NgInteraction* in = &s_ng.in;
    if (in->drag_node >= 0) {
        const NgNode* n = &s_ng.nodes[in->drag_node];
        on_node_moved(n->map_id, n->x, n->y);
        in->drag_node = -1;
    }
    if (in->group_drag) {
        bool any = false;
        for (int32_t i = 0; i < s_ng.node_count; i++) {
            if (!s_ng.selected[i]) continue;
            any = true;
            // Cards still at their starting position are not reported, so a press and release
            // without movement sends nothing for the group.
            if (s_ng.nodes[i].x != s_ng.drag_start_x[i] || s_ng.nodes[i].y != s_ng.drag_start_y[i])
                on_node_moved(s_ng.nodes[i].map_id, s_ng.nodes[i].x, s_ng.nodes[i].y);
        }
        CHECK(any, "group drag end with empty selection");
        in->group_drag = 0;
    }
    if (in->marquee) {
        float x0 = fminf(in->mq_x0, in->mq_x1), x1 = fmaxf(in->mq_x0, in->mq_x1);
        float y0 = fminf(in->mq_y0, in->mq_y1), y1 = fmaxf(in->mq_y0, in->mq_y1);
        // A marquee without area, such as a Shift press on empty ground without movement, leaves
        // the selection as it was. Otherwise the selection is replaced: visible cards that overlap
        // the rectangle are selected and the others are not.
        if (x1 > x0 && y1 > y0) {
            for (int32_t i = 0; i < s_ng.node_count; i++) {
                const NgNode* n = &s_ng.nodes[i];
                float nx1 = n->x + 256.0f, ny1 = n->y + ng__height_world(i);
                s_ng.selected[i] = !s_ng.hidden[i] && n->x < x1 && x0 < nx1 && n->y < y1 && y0 < ny1;
            }
        }
        in->marquee = 0;
    }
    // Still armed at release means the pointer stayed within 4 pixels, so this is a Shift click
    // that flips the card's selection. A longer movement has already become a marquee.
    if (in->toggle_armed) {
        s_ng.selected[in->toggle_node] ^= 1;
        in->toggle_armed = 0;
        in->toggle_node = -1;
    }
    // A port that is still armed was clicked and not dragged, so its slot folds or unfolds. The
    // check holds because starting a wire drag clears the armed flag.
    if (in->port_armed) {
        CHECK(!in->wire_drag, "release: armed AND dragging");
        in->port_armed = 0;
        ng_slot_toggle_collapse(in->port_node, in->port_slot);
        in->port_node = in->port_slot = -1;
    }
    if (in->wire_drag) {
        int32_t slot = -1;
        float sx = mwx * s_ng.zoom + s_ng.pan_x, sy = mwy * s_ng.zoom + s_ng.pan_y;
        int32_t t = ng_port_at(sx, sy, &slot);
        // A wire joining the same ports the other way round is the same connection.
        if (t >= 0 && t != in->wire_src && ng__append_wire(in->wire_src, t, in->wire_src_slot, slot))
            on_connection_added(s_ng.nodes[in->wire_src].map_id, s_ng.nodes[t].map_id, (uint8_t)in->wire_src_slot,
                                (uint8_t)slot);
        in->wire_drag = 0;
        in->wire_src = in->wire_src_slot = -1;
    }
}

static void ng__press_left(UiContext* ui, float mx, float my, float mwx, float mwy, bool shift, bool double_click)
{
    NgInteraction* in = &s_ng.in;
    // With Shift held the press only selects: on a header it may become a click or a marquee
    // depending on the movement that follows, elsewhere it starts a marquee at once. Icons, ports
    // and buttons are not considered.
    if (shift) {
        int32_t h = ng_header_at(mx, my);
        if (h >= 0) {
            in->toggle_armed = 1;
            in->toggle_node = h;
            in->toggle_x = mwx;
            in->toggle_y = mwy;
        } else {
            in->marquee = 1;
            in->mq_x0 = in->mq_x1 = mwx;
            in->mq_y0 = in->mq_y1 = mwy;
        }
        return;
    }
    // The icon lies inside the header's box, so it has to be tested before the header; otherwise a
    // click on it would start a drag. The state cycles 0, 1, 2, 0: automatic, held collapsed, held
    // expanded.
    int32_t h = ng_hold_icon_at(mx, my);
    if (h >= 0) {
        NgNode* n = &s_ng.nodes[h];
        n->hold_state = (n->hold_state + 1) % 3;
        on_node_hold_state_changed(n->map_id, (uint8_t)n->hold_state);
        return;
    }
    int32_t slot = -1;
    int32_t p = ng_port_at(mx, my, &slot);
    if (p >= 0) {
        CHECK(!in->port_armed, "press: armed twice");
        CHECK(!in->wire_drag, "press: wire drag already active");
        // Nothing happens to the port yet. Movement beyond 4 pixels makes this a wire drag, a
        // release before that toggles the slot.
        in->port_armed = 1;
        in->port_node = p;
        in->port_slot = slot;
        in->port_sx = mx;
        in->port_sy = my;
        return;
    }
    if (ng__press_button(ui, mx, my)) return;
    h = ng_header_at(mx, my);
    if (h >= 0) {
        ng_raise_node(h);
        if (double_click) {
            ng__rename_begin(h);
            return;
        }
        int32_t selected = 0;
        for (int32_t i = 0; i < s_ng.node_count; i++) selected += s_ng.selected[i];
        // Pressing a selected card moves the whole selection, but only if there are at least two;
        // a lone selected card takes the single-card path below. The start positions are needed
        // both to place the cards during the drag and to find out at release which ones moved.
        if (s_ng.selected[h] && selected >= 2) {
            in->group_drag = 1;
            in->group_press_x = mwx;
            in->group_press_y = mwy;
            for (int32_t i = 0; i < s_ng.node_count; i++) {
                if (!s_ng.selected[i]) continue;
                s_ng.drag_start_x[i] = s_ng.nodes[i].x;
                s_ng.drag_start_y[i] = s_ng.nodes[i].y;
                // One more than the highest possible rank, so the next ng__build_paint_order puts
                // the whole group on top and keeps the order the cards had among themselves.
                s_ng.z[i] = NG_MAX_NODES;
            }
            return;
        }
        memset(s_ng.selected, 0, sizeof s_ng.selected);
        in->selected_wire = -1;
        in->drag_node = h;
        // Remembers where on the card it was grabbed, so the card does not jump its corner to the
        // pointer.
        in->grab_x = mwx - s_ng.nodes[h].x;
        in->grab_y = mwy - s_ng.nodes[h].y;
        return;
    }
    // Reached on empty ground and on an open card's body beside its buttons. The selection is
    // cleared, and the wire pick of -1 for no hit also clears the selected wire.
    memset(s_ng.selected, 0, sizeof s_ng.selected);
    in->selected_wire = ng_wire_pick(mwx, mwy);
}

// Fills the hole with the last wire, so removal is cheap but changes an index. With ten wires,
// deleting 3 moves wire 9 to 3, and a selection on 9 has to follow to 3. The cached route moves
// too, or the wire would be drawn along the deleted one's path. The wire is copied first because
// the callback needs its ends after the slot was overwritten.
static void ng__delete_wire(int32_t k)
{
    NgInteraction* in = &s_ng.in;
    NgWire w = s_ng.wires[k];
    int32_t last = s_ng.wire_count - 1;
    s_ng.wires[k] = s_ng.wires[last];
    s_ng.routes[k] = s_ng.routes[last];
    s_ng.routes[last].valid = 0;
    s_ng.wire_count--;
    if (in->selected_wire == k) in->selected_wire = -1;
    else if (in->selected_wire == last) in->selected_wire = k;
    in->hovered_wire = -1;
    on_connection_removed(s_ng.nodes[w.from].map_id, s_ng.nodes[w.to].map_id, (uint8_t)w.from_slot,
                          (uint8_t)w.to_slot);
}

// Keeps the camera and the pointer at the press. The pan is then computed from this start and not
// added up frame by frame, so rounding errors do not accumulate.
static void ng__pan_begin(int32_t button, float mx, float my)
{
    NgInteraction* in = &s_ng.in;
    in->pan = 1;
    in->pan_button = button;
    in->pan_start_x = s_ng.pan_x;
    in->pan_start_y = s_ng.pan_y;
    in->pan_mouse_x = mx;
    in->pan_mouse_y = my;
}

// Runs after drawing. Movement is applied first, then releases, then new presses, so a frame that
// carries both a release and a press ends the old gesture before another begins.
void ng_handle_input(UiContext* ui)
{
    NgInteraction* in = &s_ng.in;
    InputState* is = input_state();
    float mx = is->pointer_x, my = is->pointer_y;
    bool over_panel = ng__over_other_panel(ui, mx, my);
    // 1.
    ng__cursor(ui, mx, my, over_panel);
    // 2.
    if (in->delete_arm[0] && ng__now() - in->delete_arm_at >= DELETE_ARM_SECONDS) in->delete_arm[0] = 0;
    // 3.
    float mwx = ng_screen_to_world_x(mx), mwy = ng_screen_to_world_y(my);
    if (in->wire_drag) {
        in->wire_end_x = mwx;
        in->wire_end_y = mwy;
    }
    // 4.
    if (in->port_armed) {
        float dx = mx - in->port_sx, dy = my - in->port_sy;
        // Compares squares, 16 being 4 pixels squared. A move of 3 by 3 gives 18 and starts the
        // wire, one of 2 by 3 gives 13 and remains a click. This runs before the release step, so
        // a fast drag released in the same frame still counts as a drag.
        if (dx * dx + dy * dy > 16.0f) {
            CHECK(!in->wire_drag, "promote: wire drag already active");
            CHECK(in->port_node >= 0 && in->port_node < s_ng.node_count, "promote: armed node index stale");
            in->wire_drag = 1;
            in->wire_src = in->port_node;
            in->wire_src_slot = in->port_slot;
            in->wire_end_x = mwx;
            in->wire_end_y = mwy;
            in->port_armed = 0;
            in->port_node = in->port_slot = -1;
        }
    }
    // 5.
    if (in->marquee) {
        in->mq_x1 = mwx;
        in->mq_y1 = mwy;
    }
    // 6.
    if (in->toggle_armed) {
        CHECK(!in->marquee, "marquee promotion must clear armed flag");
        // The press is kept in world units, so the 4-pixel limit is divided by the zoom: at zoom
        // 0.5 it is 8 world units. The marquee starts at the original press point and not where
        // the limit was crossed.
        float dx = mwx - in->toggle_x, dy = mwy - in->toggle_y, lim = 4.0f / s_ng.zoom;
        if (dx * dx + dy * dy > lim * lim) {
            in->toggle_armed = 0;
            in->toggle_node = -1;
            in->marquee = 1;
            in->mq_x0 = in->toggle_x;
            in->mq_y0 = in->toggle_y;
            in->mq_x1 = mwx;
            in->mq_y1 = mwy;
        }
    }
    bool left_held = is->buttons_held[0];
    // 7.
    if (in->group_drag && left_held) {
        // The shared offset is snapped, not each card's position. All cards move by the same
        // amount, keep their distances, and stay on the grid if they started on it.
        float dx = ng__snap(mwx - in->group_press_x), dy = ng__snap(mwy - in->group_press_y);
        bool any = false;
        for (int32_t i = 0; i < s_ng.node_count; i++) {
            if (!s_ng.selected[i]) continue;
            any = true;
            s_ng.nodes[i].x = s_ng.drag_start_x[i] + dx;
            s_ng.nodes[i].y = s_ng.drag_start_y[i] + dy;
        }
        CHECK(any, "group drag with empty selection");
    }
    // 8.
    if (in->drag_node >= 0 && left_held) {
        s_ng.nodes[in->drag_node].x = ng__snap(mwx - in->grab_x);
        s_ng.nodes[in->drag_node].y = ng__snap(mwy - in->grab_y);
    }
    // 9.
    if (is->buttons_released[0]) ng__release_left(mwx, mwy);
    // 10. Pan end: the button is up, wherever it was released.
    if (in->pan && !is->buttons_held[in->pan_button]) {
        in->pan = 0;
        // The camera counts as changed once, when the pan ends, which starts the delay before it
        // is written.
        ng__camera_changed();
    }
    // 11.
    bool note_gesture = g_ng_note_hooks.gesture_active && g_ng_note_hooks.gesture_active();
    // A press starts something only if no other gesture has the pointer. note_holds covers a press
    // that a note took earlier in this same frame, note_gesture one that began before.
    if (is->buttons_pressed[0] && !over_panel && !in->wire_drag && in->drag_node < 0 && !in->marquee &&
        !in->toggle_armed && !in->group_drag && !in->note_holds && !note_gesture) {
        bool shift = is->shift_left || is->shift_right;
        ng__press_left(ui, mx, my, mwx, mwy, shift, is->double_click_left != 0);
    }
    // 12.
    if (in->pan) {
        s_ng.pan_x = in->pan_start_x + (mx - in->pan_mouse_x);
        s_ng.pan_y = in->pan_start_y + (my - in->pan_mouse_y);
    }
    // 13.
    if (is->buttons_pressed[1] && !over_panel) {
        int32_t k = ng_wire_pick(mwx, mwy);
        // The right button deletes the wire under the pointer and pans when there is none.
        if (k >= 0) ng__delete_wire(k);
        else if (!in->pan) ng__pan_begin(1, mx, my);
    }
    // 14.
    if (is->buttons_pressed[2] && !over_panel && !in->pan) ng__pan_begin(2, mx, my);
    // 15. Hover raise: the card of highest z rank whose expanded rectangle holds the pointer.
    bool over_note = g_ng_note_hooks.hit && g_ng_note_hooks.hit(mx, my);
    in->hovered_node = -1;
    if (!over_note && !over_panel) {
        float s = s_ng.zoom;
        for (int32_t i = 0; i < s_ng.node_count; i++) {
            if (s_ng.hidden[i]) continue;
            UiRect c = ng__card_rect(i);
            // Uses the full height of 94 whatever the current expansion, so a card counts as
            // hovered slightly below its closed header. Unless it is held collapsed it is raised,
            // which puts it on top before its body opens over its neighbours.
            if (!ng__inside(UiRect{c.x, c.y, 256.0f * s, 94.0f * s}, mx, my)) continue;
            if (in->hovered_node < 0 || s_ng.z[i] > s_ng.z[in->hovered_node]) in->hovered_node = i;
        }
        if (in->hovered_node >= 0 && s_ng.nodes[in->hovered_node].hold_state != 1) ng_raise_node(in->hovered_node);
    }
    // Keeps frames coming while a gesture runs, so the picture follows the pointer.
    if (in->drag_node >= 0 || in->group_drag || in->pan || in->wire_drag || in->marquee) g3_request_frame_in(0.0);
}

// ---- [SECTION] Frame -------------------------------------------------------------------------

static void ng__notes_input(UiContext* ui)
{
    InputState* is = input_state();
    bool ws = ng__workspace_current();
    if (ws && g_ng_note_hooks.begin_workspace_surface)
        g_ng_note_hooks.begin_workspace_surface(g3_context()->current_workspace_id, ng__world_to_screen,
                                                ng__screen_to_world, ng__scale);
    if (is->new_note_pressed) {
        if (ws && g_ng_note_hooks.create_note_at) {
            float cx, cy;
            ng_get_camera_center(&cx, &cy);
            g_ng_note_hooks.create_note_at(cx, cy);
        }
        // The key press is used up even if no note could be created; otherwise it would create one
        // later, when a workspace becomes current.
        is->new_note_pressed = 0;
    }
    if (!ws) return;
    float mx = is->pointer_x, my = is->pointer_y;
    bool over_panel = ng__over_other_panel(ui, mx, my);
    bool gesture = g_ng_note_hooks.gesture_active && g_ng_note_hooks.gesture_active();
    if (is->buttons_pressed[0] && !over_panel && !gesture && g_ng_note_hooks.pointer_press)
        s_ng.in.note_holds = g_ng_note_hooks.pointer_press(mx, my);
    // Moves and releases are passed on even over another panel, so a note drag that ends there is
    // still finished. Only a new press is held back.
    if (g_ng_note_hooks.pointer_move) g_ng_note_hooks.pointer_move(mx, my);
    if (is->buttons_released[0] && g_ng_note_hooks.pointer_release) g_ng_note_hooks.pointer_release(mx, my);
}

void ng_panel_frame(UiContext* ui, UiPanel* panel, void* user_data)
{
    (void)user_data;
    CHECK(ui, "ng_panel_frame: ctx is NULL");
    CHECK(panel, "ng_panel_frame: panel is NULL");
    G3Context* g3 = g3_context();
    // 1.
    float W, H;
    ng__window_size(&W, &H);
    if (panel->x != 0.0f || panel->y != 0.0f || fabsf(panel->w - W) > 0.5f || fabsf(panel->h - H) > 0.5f) {
        ui_panel_set_pos(panel, UiVec2{0.0f, 0.0f});
        ui_panel_set_size(panel, UiVec2{W, H});
    }
    // 2.
    if (!node_graph_visible || !uuid_is_none(g3->current_map_id)) return;
    // 3.
    double now = ng__now();
    // The first frame after a reset has no predecessor and is taken as 16 ms, so the easing does
    // not start with a huge step.
    float dt = s_ng.prev_time > 0.0 ? (float)(now - s_ng.prev_time) : 0.016f;
    s_ng.prev_time = now;
    // 4.
    if (s_ng.camera_dirty && now - s_ng.camera_changed_at >= CAMERA_WRITE_DELAY) {
        if (g3->db && !uuid_is_none(g3->current_workspace_id))
            db_workspace_view_prefs_upsert(g3->db, g3->current_workspace_id, s_ng.pan_x, s_ng.pan_y, s_ng.zoom);
        s_ng.camera_dirty = 0;
    }
    // 5.
    s_ng.in.over_button = 0;
    s_ng.in.note_holds = 0;
    // 6.
    ng__notes_input(ui);
    // Whether a panel or a note has the pointer now: a frame can follow a long pause, and the
    // cards must not open from where the pointer was then.
    {
        float mx = input_state()->pointer_x, my = input_state()->pointer_y;
        bool over_note = g_ng_note_hooks.hit && g_ng_note_hooks.hit(mx, my);
        s_ng.in.over_note_or_panel = over_note || ng__over_other_panel(ui, mx, my);
    }
    uint32_t base = panel->layer_base;
    ui_set_layer(ui, base);
    // 7.
    ui_draw_rect(ui, UiRect{0.0f, 0.0f, W, H}, ng__col(ui, COL_BACKGROUND));
    // 8.
    float s = s_ng.zoom, g = 32.0f * s;
    uint32_t grid = ng__col(ui, COL_GRID);
    if (g >= 2.0f) {
        // The first grid line is the pan reduced to one cell. fmodf keeps the sign, so a negative
        // result is moved up by one cell: with pan -10 and zoom 1 it gives -10, and the lines
        // start at 22, where world x = 32 lies.
        float x = fmodf(s_ng.pan_x, g);
        if (x < 0.0f) x += g;
        for (; x < W; x += g) ui_draw_rect(ui, UiRect{floorf(x), 0.0f, 1.0f, H}, grid);
        float y = fmodf(s_ng.pan_y, g);
        if (y < 0.0f) y += g;
        for (; y < H; y += g) ui_draw_rect(ui, UiRect{0.0f, floorf(y), W, 1.0f}, grid);
    }
    // 9.
    memset(s_ng.port_used, 0, sizeof(uint8_t) * (size_t)s_ng.node_count);
    for (int32_t k = 0; k < s_ng.wire_count; k++) {
        const NgWire* w = &s_ng.wires[k];
        s_ng.port_used[w->from] |= (uint8_t)(1u << w->from_slot);
        s_ng.port_used[w->to] |= (uint8_t)(1u << w->to_slot);
    }
    // 10.-11.
    ng__draw_wires(ui);
    ng__draw_wire_preview(ui);
    // 12.
    ng__render(ui, base, dt);
    if (ng__workspace_current() && g_ng_note_hooks.draw) g_ng_note_hooks.draw(ui, base + 4, 4);
    // The marquee, the rename field and the save message share the top card sub-layer: above the
    // cards, below the notes on base + 4 to base + 7.
    ui_set_layer(ui, base + 3);
    // 13.
    const NgInteraction* in = &s_ng.in;
    if (in->marquee) {
        float x0, y0, x1, y1;
        ng__world_to_screen(fminf(in->mq_x0, in->mq_x1), fminf(in->mq_y0, in->mq_y1), &x0, &y0);
        ng__world_to_screen(fmaxf(in->mq_x0, in->mq_x1), fmaxf(in->mq_y0, in->mq_y1), &x1, &y1);
        if (x1 > x0 && y1 > y0) {
            uint32_t c = ng__col(ui, COL_OUTLINE);
            ui_draw_line_aa(ui, x0, y0, x1, y0, 1.0f, c);
            ui_draw_line_aa(ui, x1, y0, x1, y1, 1.0f, c);
            ui_draw_line_aa(ui, x1, y1, x0, y1, 1.0f, c);
            ui_draw_line_aa(ui, x0, y1, x0, y0, 1.0f, c);
        }
    }
    // 14.
    ng__draw_rename(ui);
    ui_save_problem_draw(ui, W, H);
    // 15.
    ng_handle_input(ui);
}

// ---- [SECTION] Lifecycle and hooks -----------------------------------------------------------

static void ng__defaults(void)
{
    ng_clear();
    s_ng.zoom = 1.0f;
    s_ng.pan_x = s_ng.pan_y = 0.0f;
    s_ng.camera_dirty = 0;
    s_ng.camera_changed_at = 0.0;
    s_ng.prev_time = 0.0;
    s_ng.cursor_set = 0;
    s_ng.seg_count = 0;
    s_ng.routed_this_frame = 0;
}

void ui_node_graph_init(UiContext* ui)
{
    // The icons and the panel below need the context, so nothing is set up without it.
    CHECK(ui && ui_lib_runtime_context(), "ui_node_graph_init: ui_lib runtime not initialised");
    ng__defaults();
    uint16_t px = (uint16_t)fmaxf(1.0f, ui_theme(ui)->icon_px);
    UiIconDesc d{CHEVRON_DOWN_SVG, px, px, "ng-hold-chevron-down"};
    s_ng.icon_down = ui_icon_create(ui, &d);
    d = UiIconDesc{CHEVRON_UP_SVG, px, px, "ng-hold-chevron-up"};
    s_ng.icon_up = ui_icon_create(ui, &d);
    float w, h;
    ng__window_size(&w, &h);
    UiPanelDesc pd;
    memset(&pd, 0, sizeof pd);
    pd.name = "node_graph";
    pd.size = UiVec2{w, h};
    // The underlay flag is also what lets ng__over_other_panel tell this panel from those that may
    // claim the pointer.
    pd.flags = UI_PF_UNDERLAY;
    pd.frame = ng_panel_frame;
    pd.layer_span = NG_PANEL_LAYERS;
    s_ng.panel = ui_panel_create(ui, &pd);
    CHECK(s_ng.panel, "ng: panel create failed");
    ui_panel_set_pos(s_ng.panel, UiVec2{0.0f, 0.0f});
}

void ui_node_graph_shutdown(void)
{
    UiContext* ui = ui_lib_runtime_context();
    // Icons can be released only while the UI context exists. The handles are zeroed in any case,
    // so a second call does nothing more.
    if (ui) {
        if (s_ng.icon_down) ui_icon_destroy(ui, s_ng.icon_down);
        if (s_ng.icon_up) ui_icon_destroy(ui, s_ng.icon_up);
    }
    s_ng.icon_down = s_ng.icon_up = 0;
    s_ng.panel = nullptr;
    node_graph_visible = 0;
}

UiPanel* ui_node_graph_panel(void) { return s_ng.panel; }

void ui_node_graph_sync_panel(void)
{
    UiPanel* p = s_ng.panel;
    if (!p) return;
    bool show = node_graph_visible && uuid_is_none(g3_context()->current_map_id);
    // Shows or hides only on a change, so this can be called every frame.
    if (show && !ui_panel_is_visible(p)) ui_panel_show(p);
    if (!show && ui_panel_is_visible(p)) ui_panel_hide(p);
}

// The node has to be added first, because position and hold state are set by looking up its id.
static void ng__hook_add_node(const char* id, const char* name, float x, float y, uint8_t hold)
{
    ng_add_node(id, name);
    ng_set_node_pos(id, x, y);
    ng_set_node_hold(id, hold);
}

// Drops running gestures without the callbacks of ng__release_left: no move, connection or slot
// toggle is reported. The selection, the selected wire and an open rename field are not touched.
static void ng__hook_reset_pointer(void)
{
    NgInteraction* in = &s_ng.in;
    in->hovered_node = in->hovered_wire = in->drag_node = -1;
    in->group_drag = in->marquee = in->toggle_armed = in->port_armed = in->wire_drag = in->pan = 0;
    in->wire_src = in->wire_src_slot = in->port_node = in->port_slot = in->toggle_node = -1;
}

// The lambdas capture nothing, so they convert to plain function pointers; they widen the 8-bit
// slots of the hook signatures to the graph's 32-bit ones.
void ui_node_graph_register_hooks(void)
{
    g_node_graph_hooks.clear = ng_clear;
    g_node_graph_hooks.add_node = ng__hook_add_node;
    g_node_graph_hooks.connect = [](const char* a, const char* b, uint8_t fs, uint8_t ts) {
        ng_connect(a, b, fs, ts);
    };
    g_node_graph_hooks.apply_remote_slot_collapse = [](const char* id, uint8_t slot, float ax, float ay,
                                                       const char* const* members, int32_t count) {
        // A stored or received slot past the four ports collapses nothing.
        if (slot <= 3) ng_apply_remote_slot_collapse(id, slot, ax, ay, members, count);
    };
    g_node_graph_hooks.apply_remote_slot_expand = [](const char* id, uint8_t slot) {
        if (slot <= 3) ng_apply_remote_slot_expand(id, slot);
    };
    g_node_graph_hooks.set_transform = ng_set_transform;
    g_node_graph_hooks.reset_pointer = ng__hook_reset_pointer;
}

// ---- Tests -----------------------------------------------------------------------------------

void ui_node_graph_testing_reset(void)
{
    // Forgets the panel and icon handles without destroying them, unlike ui_node_graph_shutdown,
    // and then drops the test clock and window size so one test does not affect the next.
    s_ng.panel = nullptr;
    s_ng.icon_down = s_ng.icon_up = 0;
    ng__defaults();
    s_ng.clock = nullptr;
    s_ng.test_w = s_ng.test_h = 0.0f;
}
void ui_node_graph_testing_set_clock(double (*now_seconds)(void)) { s_ng.clock = now_seconds; }
void ui_node_graph_testing_set_window_size(float w, float h)
{
    s_ng.test_w = w;
    s_ng.test_h = h;
}
// The index is not checked here or in the accessors below; the caller has to pass a valid one.
void ui_node_graph_testing_set_expansion(int32_t node, float e) { s_ng.expansion[node] = e; }
int32_t ng_testing_routed_this_frame(void) { return s_ng.routed_this_frame; }
int32_t ng_testing_segment_count(void) { return s_ng.seg_count; }
const NgSegment* ng_testing_segment(int32_t i) { return &s_ng.segs[i]; }
int32_t ng_testing_sub_layer(int32_t node) { return s_ng.sub_layer[node]; }
int32_t ng_testing_selected_wire(void) { return s_ng.in.selected_wire; }
void ng_testing_set_selected_wire(int32_t w) { s_ng.in.selected_wire = w; }
bool ng_testing_camera_dirty(void) { return s_ng.camera_dirty != 0; }
bool ng_testing_renaming(void) { return s_ng.in.renaming != 0; }
int32_t ng_testing_hovered_node(void) { return s_ng.in.hovered_node; }
void ng_testing_set_hovered_node(int32_t i) { s_ng.in.hovered_node = i; }
