// ui_map: the one view of the open map (camera, zoom, bank of saved cameras), the "map" panel
// that draws it, the viewport colour texture, the heading marks and the grid hit test.

#include "mapview/ui_map.h"

#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_canvas.h"
#include "mapview/ui_map_decoupled.h"
#include "mapview/ui_map_hover_flags.h"
#include "mapview/ui_map_hover_labels.h"
#include "mapview/ui_map_input.h"
#include "mapview/ui_map_note_overlay.h"
#include "platform/os/os_crash.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/ui_lib.h"
#include "toolkit/ui_lib_runtime.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

// Keeps one camera and derives from it both what is drawn and what the pointer hits. In a frame,
// ui_map_update_view moves the camera targets from the navigation keys, eases the camera towards
// them, banks it and recomputes the viewport numbers; map_frame and the hit test then read those
// numbers. Cell colours and flags are written through hook functions into a fixed-size window of
// the map, and the window origin says which slot its first entry stands for.
// outline_gaps_set_sizes must have run with a non-empty size before cells are written, and
// ui_map_init must have set a positive scale before coordinates are converted.
OS_FATAL_MODULE(ui_map, "app/src/mapview/ui_map.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_fatal, cond, msg)

namespace {

// The zoom range of grid maps. ui_map__clamp_zoom picks between this pair and the next one by
// s_map.mode, so the mode has to be set before a zoom is clamped for it.
constexpr float GRID_ZOOM_MIN = 0.25f, GRID_ZOOM_MAX = 4.0f;
constexpr float FREE_ZOOM_MIN = 0.0009765625f, FREE_ZOOM_MAX = 1024.0f;
// Longest time step, in seconds, that one frame may count. The window draws nothing while idle, so
// the gap to the next frame can be long; without the cap a held key would throw the camera far in
// one step. With it, a pan at full speed moves at most 600 * 0.1 = 60 screen pixels a frame.
constexpr float FRAME_DT_MAX = 0.1f;
// Seconds a key must be held before continuous movement starts, then the seconds it takes to reach
// full speed: nothing up to 0.18, full speed from 0.40.
constexpr float NAV_RAMP_DELAY = 0.18f, NAV_RAMP_SPAN = 0.22f;
// Share of the remaining distance covered in one frame: a target 100 units away is 85 away after
// one frame and 72.25 after two.
constexpr float EASE = 0.15f;

// One saved camera. ui_map__bank_store fills it with a positional initialiser, so the order of the
// fields here must match the order there.
struct BankValue {
    float scale, target_scale;
    float offset_x, offset_y, target_offset_x, target_offset_y;
    uint64_t stamp;  // insertion order: the oldest goes first when the bank is full
};
// stb_ds string maps need the members to be called key and value, with key a char pointer.
struct BankEntry {
    char* key;
    BankValue value;
};

}  // namespace

// All state of the view. key_map and key_mode name the map and mode the camera belongs to and mean
// something only while key_valid is set; they can differ from the map that is current elsewhere
// during a switch. marks[0] stays empty because axes count from 1.
static struct {
    MapView v;
    int mode;
    uint8_t key_valid;
    Uuid key_map;
    int key_mode;
    BankEntry* bank;  // stb_ds string map, keys owned by the map
    uint64_t bank_stamp;
    UiPanel* panel;
    double prev_time;
    uint8_t nav_prev_held[UI_MAP_NAV_DIRECTIONS];
    float nav_hold[UI_MAP_NAV_DIRECTIONS];
    uint8_t* marks[3];  // stb_ds per axis 1, 2
    double (*clock)(void);
    float test_w, test_h;
} s_map;

// Row-major colours of the window, UI_MAP_TEXTURE_SIZE entries to a row however few columns are in
// use. Indices are local: local row 0 is map row window_row. s_tex_flags has the same layout, and
// the two must be written together.
static uint32_t s_tex_colour[UI_MAP_TEXTURE_SIZE * UI_MAP_TEXTURE_SIZE];
static uint8_t s_tex_flags[UI_MAP_TEXTURE_SIZE * UI_MAP_TEXTURE_SIZE];

// Sets the camera to a usable start: the scale must be positive because ui_map_screen_to_world is
// fatal otherwise. The bank, the heading marks and the panel are left alone, since ui_map_shutdown
// releases those.
static void ui_map__defaults(void)
{
    MapView* v = &s_map.v;
    memset(v, 0, sizeof *v);
    v->scale = v->target_scale = 1.0f;
    v->aspect = 1.0f;
    v->cell_w = v->cell_h = 25.0f;
    v->pad_x = v->pad_y = 10.0f;
    v->pitch_x = v->pitch_y = 35.0f;
    v->viewport_w = v->viewport_h = 1.0f;
    v->inv_viewport_w = v->inv_viewport_h = 1.0f;
    v->half_w = v->half_h = 0.5f;
    v->hover_cell = -1;
    s_map.mode = UI_MAP_MODE_GRID;
    s_map.key_valid = 0;
    s_map.prev_time = 0.0;
    memset(s_map.nav_prev_held, 0, sizeof s_map.nav_prev_held);
    memset(s_map.nav_hold, 0, sizeof s_map.nav_hold);
}

MapView* ui_map_view(void) { return &s_map.v; }
int ui_map_mode(void) { return s_map.mode; }
UiPanel* ui_map_panel(void) { return s_map.panel; }

static void ui_map__limits(int mode, float* lo, float* hi)
{
    *lo = mode == UI_MAP_MODE_FREE ? FREE_ZOOM_MIN : GRID_ZOOM_MIN;
    *hi = mode == UI_MAP_MODE_FREE ? FREE_ZOOM_MAX : GRID_ZOOM_MAX;
}

// Limits come from the current mode. A NaN would pass both comparisons unchanged, which is why
// ui_map__nav_keys checks that the zoom is finite before calling this.
static float ui_map__clamp_zoom(float z)
{
    float lo, hi;
    ui_map__limits(s_map.mode, &lo, &hi);
    return z < lo ? lo : (z > hi ? hi : z);
}

// A test size above 0 replaces the real window's, each dimension on its own. Both results are at
// least 1, so the divisions by the viewport size in ui_map_update_view stay finite for a window of
// no size.
static void ui_map__window_size(float* w, float* h)
{
    float ww = s_map.test_w > 0.0f ? s_map.test_w : sapp_widthf();
    float hh = s_map.test_h > 0.0f ? s_map.test_h : sapp_heightf();
    *w = ww >= 1.0f ? ww : 1.0f;
    *h = hh >= 1.0f ? hh : 1.0f;
}

void ui_map_testing_set_clock(double (*now_seconds)(void)) { s_map.clock = now_seconds; }
void ui_map_testing_set_window_size(float w, float h)
{
    s_map.test_w = w;
    s_map.test_h = h;
}

void ui_map_viewport_size(float* out_w, float* out_h)
{
    *out_w = s_map.v.viewport_w >= 1.0f ? s_map.v.viewport_w : 1.0f;
    *out_h = s_map.v.viewport_h >= 1.0f ? s_map.v.viewport_h : 1.0f;
}

// ---- Bank -------------------------------------------------------------------------------

static void ui_map__bank_key(char out[48], const char* map_id, int mode)
{
    // The precision cuts the id at 36 characters, so the key takes at most 36 + 2 characters and
    // the terminator, 39 of the 48 bytes. The last letter separates the modes: one map keeps a
    // free camera and a grid camera side by side.
    snprintf(out, 48, "%.36s:%c", map_id, mode == UI_MAP_MODE_FREE ? 'd' : 'c');
}

// Inserts or overwrites the camera of one map and mode. ui_map_update_view calls it every frame
// for the open map, so the common path is the overwrite; the bank grows only on the first store of
// a key.
void ui_map__bank_store(const char* map_id, int mode, const MapView* xf)
{
    CHECK(xf, "ui_map__bank_store: xf is NULL");
    CHECK(map_id, "ui_map__bank_store: map_id is NULL");
    // Has to come before the first insertion: it makes the map copy its keys. The key passed below
    // is a local buffer that is gone when this function returns.
    if (!s_map.bank) sh_new_strdup(s_map.bank);
    char key[48];
    ui_map__bank_key(key, map_id, mode);
    BankValue val = {xf->scale, xf->target_scale, xf->offset_x, xf->offset_y, xf->target_offset_x, xf->target_offset_y,
                     0};
    ptrdiff_t at = shgeti(s_map.bank, key);
    if (at >= 0) {
        // An overwrite keeps the old stamp, so age is counted from the first store of the key and
        // not from its latest update.
        val.stamp = s_map.bank[at].value.stamp;
        s_map.bank[at].value = val;
        return;
    }
    // Full: the camera banked longest ago gives way (the user is least likely to return there).
    if (shlen(s_map.bank) >= VIEW_BANK_CAP) {
        ptrdiff_t oldest = 0;
        // A full scan is needed because shdel fills the hole with the last entry, so positions in
        // the array say nothing about age.
        for (ptrdiff_t i = 1; i < shlen(s_map.bank); i++)
            if (s_map.bank[i].value.stamp < s_map.bank[oldest].value.stamp) oldest = i;
        // Copied out first, so that the key handed to shdel is not the very string the deletion
        // frees.
        char victim[48];
        snprintf(victim, sizeof victim, "%s", s_map.bank[oldest].key);
        (void)shdel(s_map.bank, victim);
    }
    val.stamp = ++s_map.bank_stamp;
    shput(s_map.bank, key, val);
}

int64_t ui_map_bank_count(void) { return s_map.bank ? (int64_t)shlen(s_map.bank) : 0; }

// Stores under the remembered key, not under the current map's id, so a camera is still filed
// under the map it was showing after the current map has changed. Callers check key_valid first.
static void ui_map__capture_into_bank(void)
{
    CHECK(isfinite(s_map.v.scale) && isfinite(s_map.v.target_scale), "ui_map__xform_capture: scale not finite");
    ui_map__bank_store(s_map.key_map, s_map.key_mode, &s_map.v);
}

// Makes the camera belong to the given map and mode: banks the one being left, restores the one
// saved for the new key, then clamps it. With nothing saved, the camera stays where it is, which
// is where ui_map__set_offset has put it for a newly opened map.
void ui_map_view_apply(const Map* m, int mode)
{
    CHECK(m && !uuid_is_none(m->id), "ui_map_view_apply: map_id is NULL");
    // 2.
    if (s_map.key_valid) {
        // Repeated calls for the same map and mode change nothing, so the user's pan and zoom, and
        // any easing under way, survive them.
        if (uuid_equals(s_map.key_map, m->id) && s_map.key_mode == mode) return;
        ui_map__capture_into_bank();
    }
    // 3. Stored targets are not used: the view lands where it was, without easing.
    char key[48];
    ui_map__bank_key(key, m->id, mode);
    ptrdiff_t at = s_map.bank ? shgeti(s_map.bank, key) : -1;
    if (at >= 0) {
        const BankValue* b = &s_map.bank[at].value;
        CHECK(isfinite(b->scale), "ui_map__xform_restore: scale not finite");
        CHECK(b->scale > 0.0f, "ui_map__xform_restore: scale non-positive");
        s_map.v.scale = s_map.v.target_scale = b->scale;
        s_map.v.offset_x = s_map.v.target_offset_x = b->offset_x;
        s_map.v.offset_y = s_map.v.target_offset_y = b->offset_y;
    }
    // 4.-5.
    s_map.mode = mode;
    uuid_set(s_map.key_map, m->id);
    s_map.key_mode = mode;
    s_map.key_valid = 1;
    // Runs after the mode is set, since the clamp reads it. Going from a free map at zoom 100 to a
    // grid map with no saved camera lands at 4.
    s_map.v.scale = ui_map__clamp_zoom(s_map.v.scale);
    s_map.v.target_scale = ui_map__clamp_zoom(s_map.v.target_scale);
}

// ---- Frame update --------------------------------------------------------------------------

static float ui_map__frame_dt(void)
{
    double now = s_map.clock ? s_map.clock() : ui_lib_now_seconds();
    // prev_time is 0 before the first frame, which then counts as no time at all instead of the
    // whole age of the clock. A clock that steps back is likewise taken as 0 below.
    double dt = s_map.prev_time > 0.0 ? now - s_map.prev_time : 0.0;
    s_map.prev_time = now;
    if (dt < 0.0) dt = 0.0;
    if (dt > FRAME_DT_MAX) dt = FRAME_DT_MAX;
    return (float)dt;
}

// Turns seconds held into a share of full speed, 0 to 1, along a smoothstep so movement starts and
// levels off without a jerk. Held 0.29 s: t = 0.11 / 0.22 = 0.5, giving 0.25 * (3 - 1) = 0.5. Held
// 0.235 s: t = 0.25, giving about 0.16.
static float ui_map__nav_ramp(float hold)
{
    CHECK(hold >= 0.0f, "ui_map__nav_ramp: negative hold");
    if (hold <= NAV_RAMP_DELAY) return 0.0f;
    float t = (hold - NAV_RAMP_DELAY) / NAV_RAMP_SPAN;
    CHECK(t > 0.0f, "ui_map__nav_ramp: ramp fraction not positive");
    return t >= 1.0f ? 1.0f : t * t * (3.0f - 2.0f * t);
}

// Advances one direction by one frame. It returns the ramped speed share and reports separately
// whether the frame counts as a tap. A key pressed and released between two frames arrives as
// pressed but not held: it still taps, with a ramp of 0. Call it once per direction and frame, as
// it updates the stored hold time.
float ui_map__nav_step(int direction, bool held, bool pressed, float dt, bool* out_tapped)
{
    CHECK(dt >= 0.0f, "ui_map__nav_step: negative dt");
    CHECK(out_tapped, "ui_map__nav_step: null out_tapped");
    CHECK(direction >= 0 && direction < UI_MAP_NAV_DIRECTIONS, "ui_map__nav_step: bad direction");
    // 1. A key held with no press bit seen counts as a tap when it was up last frame.
    bool tapped = pressed;
    if (held && !pressed) tapped = !s_map.nav_prev_held[direction];
    s_map.nav_prev_held[direction] = held ? 1 : 0;
    *out_tapped = tapped;
    // 2.-3.
    if (!held) {
        // Releasing the key starts the delay over, so the next press begins again with a single
        // tap and no movement from the ramp.
        s_map.nav_hold[direction] = 0.0f;
        return 0.0f;
    }
    s_map.nav_hold[direction] += dt;
    return ui_map__nav_ramp(s_map.nav_hold[direction]);
}

static void ui_map__nav_keys(float dt)
{
    MapView* v = &s_map.v;
    CHECK(v->scale > 0.0f, "ui_map__nav_keys: non-positive scale");
    InputState* in = input_state();
    uint8_t just = in->nav_just_pressed;
    // The press bits are taken once and cleared; left set, they would count as a new tap in every
    // later frame.
    in->nav_just_pressed = 0;
    // Dividing by the scale makes a tap cover 30 screen pixels at any zoom: 15 world units at
    // scale 2, 60 at scale 0.5. The speed below works the same way, at 600 pixels a second.
    float tap = 30.0f / v->scale;
    float speed = 600.0f * dt / v->scale;
    float z = v->target_scale;
    for (int d = 0; d < UI_MAP_NAV_DIRECTIONS; d++) {
        bool tapped = false;
        float ramp = ui_map__nav_step(d, in->nav_held[d] != 0, (just >> d) & 1, dt, &tapped);
        float move = (tapped ? tap : 0.0f) + ramp * speed;
        // Directions 0 to 3 move the target to smaller x, larger x, smaller y and larger y; world
        // y grows down the screen. Direction 4 zooms in and the remaining one out. Only targets
        // change here; ui_map_update_view makes the camera follow.
        switch (d) {
        case 0: v->target_offset_x -= move; break;
        case 1: v->target_offset_x += move; break;
        case 2: v->target_offset_y -= move; break;
        case 3: v->target_offset_y += move; break;
        case 4:
            if (tapped) z *= 1.04f;
            // The time step sits in the exponent, so a second at full speed multiplies the zoom by
            // 1.6 whatever the frame rate. Zooming out divides by the same factors, so equal steps
            // in and out cancel.
            if (ramp > 0.0f) z *= powf(1.6f, ramp * dt);
            break;
        default:
            if (tapped) z /= 1.04f;
            if (ramp > 0.0f) z /= powf(1.6f, ramp * dt);
            break;
        }
    }
    CHECK(isfinite(z), "ui_map__nav_keys: target scale not finite");
    z = ui_map__clamp_zoom(z);
    float lo, hi;
    ui_map__limits(s_map.mode, &lo, &hi);
    CHECK(z >= lo && z <= hi, "ui_map__nav_keys: scale out of range");
    v->target_scale = z;
    CHECK(isfinite(v->target_offset_x), "ui_map__nav_keys: offset.x not finite");
    CHECK(isfinite(v->target_offset_y), "ui_map__nav_keys: offset.y not finite");
    // The flag is cleared once handled, so one press makes one note. As this runs only in the map
    // view, a press made elsewhere is not acted on here until the map view is shown.
    if (in->new_note_pressed) {
        ui_map_note_overlay_create_at_view_center();
        in->new_note_pressed = 0;
    }
}

// The camera or zoom has not reached its target, or a navigation key is held.
static bool ui_map__moving(void)
{
    const MapView* v = &s_map.v;
    // Exact comparison is enough because ui_map_update_view sets the camera equal to its targets
    // once it is close to them.
    if (v->offset_x != v->target_offset_x || v->offset_y != v->target_offset_y || v->scale != v->target_scale)
        return true;
    if (ui_state != UI_STATE_MAP || !input_state()->initialised) return false;
    for (int d = 0; d < UI_MAP_NAV_DIRECTIONS; d++)
        if (input_state()->nav_held[d]) return true;
    return false;
}

// Runs the frame in a fixed order: keys change the targets, the camera eases, the result is
// banked, then the derived numbers follow. Anything that converts coordinates or draws should come
// after it in the frame, or it works with the previous camera.
void ui_map_update_view(void)
{
    MapView* v = &s_map.v;
    // 1.-2.
    float dt = ui_map__frame_dt();
    if (ui_state == UI_STATE_MAP && input_state()->initialised) ui_map__nav_keys(dt);
    // 3.-4. Easing is per frame, not per second.
    if (fabsf(v->target_offset_x - v->offset_x) > 0.01f || fabsf(v->target_offset_y - v->offset_y) > 0.01f) {
        // Both axes ease as long as either is more than 0.01 away, so a diagonal move stays on a
        // straight line. When both are closer, the camera jumps the rest of the way, which ends
        // the easing and lets the window go idle.
        v->offset_x += EASE * (v->target_offset_x - v->offset_x);
        v->offset_y += EASE * (v->target_offset_y - v->offset_y);
    } else {
        v->offset_x = v->target_offset_x;
        v->offset_y = v->target_offset_y;
    }
    if (fabsf(v->target_scale - v->scale) > 0.0001f) v->scale = ui_map__clamp_zoom(v->scale + EASE * (v->target_scale - v->scale));
    else v->scale = v->target_scale;
    // 5.
    if (s_map.key_valid) ui_map__capture_into_bank();
    // 6.
    ui_map__window_size(&v->viewport_w, &v->viewport_h);
    // Height over width, so an 800 by 400 window gives 0.5.
    v->aspect = v->viewport_h / v->viewport_w;
    v->inv_viewport_w = 1.0f / v->viewport_w;
    v->inv_viewport_h = 1.0f / v->viewport_h;
    v->half_w = v->viewport_w * 0.5f;
    v->half_h = v->viewport_h * 0.5f;
    v->aspect_scale = v->aspect * v->scale;
    const MapStyle* st = &g3_context()->style;
    // A style without a positive cell width and height is passed over whole, padding included, and
    // the previous sizes stay. The pitch, which other code divides by, thus keeps its last value.
    if (st->cell_width > 0.0f && st->cell_height > 0.0f) {
        v->cell_w = st->cell_width;
        v->cell_h = st->cell_height;
        v->pad_x = st->horizontal_padding;
        v->pad_y = st->vertical_padding;
    }
    v->pitch_x = v->cell_w + v->pad_x;
    v->pitch_y = v->cell_h + v->pad_y;
    // 7.
    ui_map_screen_to_world(0.0f, 0.0f, &v->visible_min_x, &v->visible_min_y);
    // The visible bounds come last because the conversion reads the scale, the offset and the half
    // sizes set above. The lower right corner gives the maxima on both axes.
    ui_map_screen_to_world(v->viewport_w, v->viewport_h, &v->visible_max_x, &v->visible_max_y);
    // An idle window draws nothing: the view asks for its next frame only while it still moves.
    if (ui_map__moving()) sapp_request_frame();
}

// ---- Conversions ---------------------------------------------------------------------------

void ui_map_screen_to_world(float sx, float sy, float* out_wx, float* out_wy)
{
    const MapView* v = &s_map.v;
    // The scale is the divisor here. It is 0 after ui_map_shutdown, so a conversion made then
    // stops at this check.
    CHECK(v->scale > 0.0f, "ui_map_screen_to_world: scale not positive");
    *out_wx = (sx - v->half_w) / v->scale + v->offset_x;
    *out_wy = (sy - v->half_h) / v->scale + v->offset_y;
}

// The inverse of ui_map_screen_to_world; the offset is the world point at the centre of the
// viewport. With half_w 400, scale 2 and offset 100, world x 150 maps to 50 * 2 + 400 = 500, and
// back by 100 / 2 + 100 = 150.
void ui_map_world_to_screen(float wx, float wy, float* out_sx, float* out_sy)
{
    const MapView* v = &s_map.v;
    *out_sx = (wx - v->offset_x) * v->scale + v->half_w;
    *out_sy = (wy - v->offset_y) * v->scale + v->half_h;
}

// Asks about the current map itself and not s_map.mode. The ids are checked and the map looked up
// first, so no current map, or an id that finds none, counts as a grid map.
static bool ui_map__current_is_free(void)
{
    G3Context* g3 = g3_context();
    if (uuid_is_none(g3->current_workspace_id) || uuid_is_none(g3->current_map_id)) return false;
    if (!find_map(g3, g3->current_workspace_id, g3->current_map_id)) return false;
    return g3_current_map_is_decoupled();
}

// World position of slot 0, 0 of the current map. It is 0, 0 for a grid map, so callers can add or
// subtract it without asking for the mode.
void ui_map_current_decoupled_origin(float* out_ox, float* out_oy)
{
    CHECK(out_ox, "ui_map_current_decoupled_origin: out_ox NULL");
    CHECK(out_oy, "ui_map_current_decoupled_origin: out_oy NULL");
    *out_ox = *out_oy = 0.0f;
    if (ui_map__current_is_free()) g3_decoupled_origin_world(&g3_context()->style, out_ox, out_oy);
}

// ---- Viewport texture and heading marks ------------------------------------------------------

void outline_gaps_set_sizes(int64_t rows, int64_t cols)
{
    MapView* v = &s_map.v;
    v->rows_count = rows > 0 ? rows : 0;
    v->cols_count = cols > 0 ? cols : 0;
    // With both counts 0 there is nothing to prepare; the texture and the marks stay as they are,
    // and ui_map_heading_marks reports no entries because it limits itself to the counts.
    if (v->rows_count == 0 && v->cols_count == 0) return;
    if (!v->texture_ready) {
        // Flags of 0 mean neither empty nor coloured, and ui_map_push_cells skips such cells, so
        // nothing shows until the window is cleared or filled.
        memset(s_tex_colour, 0, sizeof s_tex_colour);
        memset(s_tex_flags, 0, sizeof s_tex_flags);
        v->texture_ready = 1;
    }
    const int64_t want[3] = {0, v->rows_count, v->cols_count};
    for (int a = 1; a <= 2; a++) {
        // The mark arrays only grow here, and marks already set are kept. Going from 10 to 25 rows
        // clears bytes 10 to 24, which arrsetlen leaves uninitialised. A smaller map leaves the
        // array longer than the count.
        int64_t had = arrlen(s_map.marks[a]);
        if (had >= want[a]) continue;
        arrsetlen(s_map.marks[a], want[a]);
        memset(s_map.marks[a] + had, 0, (size_t)(want[a] - had));
    }
}

// Gives writable marks, one byte per row or column, where a non-zero byte keeps that row or column
// from being drawn. The count is the smaller of the array length and the map size. Don't keep the
// pointer: a later outline_gaps_set_sizes may move the array, and shutdown frees it.
uint8_t* ui_map_heading_marks(int axis, int64_t* out_count)
{
    *out_count = 0;
    if (axis != 1 && axis != 2) return nullptr;
    int64_t want = axis == 1 ? s_map.v.rows_count : s_map.v.cols_count;
    int64_t have = arrlen(s_map.marks[axis]);
    *out_count = have < want ? have : want;
    return *out_count > 0 ? s_map.marks[axis] : nullptr;
}

void ui_map_clear_viewport_window(int32_t rows, int32_t cols)
{
    // Clearing before the texture is prepared is allowed and does nothing, whereas
    // ui_map_set_viewport_cell is fatal then.
    if (!s_map.v.texture_ready) return;
    CHECK(rows > 0, "ui_map_clear_viewport_window: rows not positive");
    CHECK(cols > 0, "ui_map_clear_viewport_window: cols not positive");
    CHECK(rows <= UI_MAP_TEXTURE_SIZE, "ui_map_clear_viewport_window: rows exceed texture");
    CHECK(cols <= UI_MAP_TEXTURE_SIZE, "ui_map_clear_viewport_window: cols exceed texture");
    uint32_t empty = gfx_get_empty_cell_color();
    for (int32_t r = 0; r < rows; r++) {
        // Rows are cleared one by one because a window narrower than the texture leaves unused
        // entries at the end of each row.
        uint32_t* c = &s_tex_colour[(size_t)r * UI_MAP_TEXTURE_SIZE];
        for (int32_t k = 0; k < cols; k++) c[k] = empty;
        memset(&s_tex_flags[(size_t)r * UI_MAP_TEXTURE_SIZE], UI_MAP_FLAG_EMPTY, (size_t)cols);
    }
}

void ui_map_set_viewport_cell(int32_t local_row, int32_t local_col, uint32_t colour, uint8_t flags)
{
    CHECK(s_map.v.texture_ready, "ui_map_set_viewport_cell: viewport not initialised");
    CHECK(local_row >= 0, "ui_map_set_viewport_cell: local_row negative");
    CHECK(local_col >= 0, "ui_map_set_viewport_cell: local_col negative");
    CHECK(local_row < UI_MAP_TEXTURE_SIZE, "ui_map_set_viewport_cell: local_row >= VIEWPORT_TEXTURE_SIZE");
    CHECK(local_col < UI_MAP_TEXTURE_SIZE, "ui_map_set_viewport_cell: local_col >= VIEWPORT_TEXTURE_SIZE");
    size_t i = (size_t)local_row * UI_MAP_TEXTURE_SIZE + (size_t)local_col;
    s_tex_colour[i] = colour;
    s_tex_flags[i] = flags;
}

// Sets which map row and column local entry 0, 0 stands for; negative values become 0. The origin
// and the contents belong together: moving it without refilling the window would draw the old
// colours at other slots.
void ui_map_set_viewport_origin(int64_t row_slot, int64_t col_slot)
{
    s_map.v.window_row = row_slot > 0 ? row_slot : 0;
    s_map.v.window_col = col_slot > 0 ? col_slot : 0;
}

// Every cell back to the empty colour, so nothing of the previous map shows.
static void ui_map__render_cache_reset(void)
{
    if (!s_map.v.texture_ready) return;
    ui_map_clear_viewport_window(UI_MAP_TEXTURE_SIZE, UI_MAP_TEXTURE_SIZE);
}

// Cells are centred on slot times pitch, so the corner lies half a pitch before that. With a pitch
// of 35, column 2 is centred at 70 and its slot begins at 52.5, plus the origin on a free map.
// This is the corner of the slot, padding included, not of the cell box.
void ui_map_cell_grid_top_left(int64_t row, int64_t col, float* out_x, float* out_y)
{
    CHECK(row >= 0, "ui_map_cell_grid_top_left: row negative");
    CHECK(col >= 0, "ui_map_cell_grid_top_left: col negative");
    float ox, oy;
    ui_map_current_decoupled_origin(&ox, &oy);
    const MapView* v = &s_map.v;
    *out_x = (float)col * v->pitch_x - v->pitch_x / 2.0f + ox;
    *out_y = (float)row * v->pitch_y - v->pitch_y / 2.0f + oy;
}

// ---- Drawing ---------------------------------------------------------------------------------

void ui_map_visible_slots(float vmin, float vmax, float pitch, int64_t window, int64_t count, int64_t* lo, int64_t* hi)
{
    // Gives a half-open slot range with a spare slot at either end, for cells partly in view. From
    // 100 to 400 at pitch 35: floor(2.86) - 1 = 1 and ceil(11.43) + 1 = 13, so slots 1 to 12. The
    // range is then cut to the window and the map, so it never spans more than UI_MAP_TEXTURE_SIZE
    // slots; lo >= hi means nothing is visible.
    int64_t a = (int64_t)floorf(vmin / pitch) - 1;
    int64_t b = (int64_t)ceilf(vmax / pitch) + 1;
    if (a < window) a = window;
    if (b > window + UI_MAP_TEXTURE_SIZE) b = window + UI_MAP_TEXTURE_SIZE;
    if (a < 0) a = 0;
    if (b > count) b = count;
    *lo = a;
    *hi = b;
}

// Draws the visible part of the window as screen boxes. Both the window and the marks are read as
// they stand, so hover flags and marks must be applied before it runs.
void ui_map_push_cells(UiContext* ui)
{
    (void)ui;
    const MapView* v = &s_map.v;
    // 1.
    if (!g3_context()->map_ready || !v->texture_ready) return;
    if (ui_map__current_is_free()) {
        ui_map_decoupled_draw_cells();
        return;
    }
    // 2.-3.
    if (v->rows_count < 1 || v->cols_count < 1 || v->pitch_x <= 0.0f || v->pitch_y <= 0.0f) return;
    int64_t r0, r1, c0, c1;
    ui_map_visible_slots(v->visible_min_y, v->visible_max_y, v->pitch_y, v->window_row, v->rows_count, &r0, &r1);
    ui_map_visible_slots(v->visible_min_x, v->visible_max_x, v->pitch_x, v->window_col, v->cols_count, &c0, &c1);
    if (r0 >= r1 || c0 >= c1) return;
    const uint8_t* row_marks = s_map.marks[1];
    const uint8_t* col_marks = s_map.marks[2];
    // The mark arrays can be shorter or longer than the map, so their own lengths are kept for the
    // tests in the loops; a slot past the end counts as unmarked.
    int64_t nrm = arrlen(row_marks), ncm = arrlen(col_marks);
    // Column edges once per frame: each edge rounded on its own, so touching boxes share pixels.
    static float col_left[UI_MAP_TEXTURE_SIZE], col_right[UI_MAP_TEXTURE_SIZE];
    for (int64_t c = c0; c < c1; c++) {
        float x = (float)c * v->pitch_x;
        // Adding 0.5 before floorf rounds to the nearest pixel. The arrays are indexed from c0 and
        // fit because ui_map_visible_slots limits the range to the texture size.
        col_left[c - c0] = floorf((x - v->cell_w * 0.5f - v->offset_x) * v->scale + v->half_w + 0.5f);
        col_right[c - c0] = floorf((x + v->cell_w * 0.5f - v->offset_x) * v->scale + v->half_w + 0.5f);
    }
    // 4.-6.
    for (int64_t r = r0; r < r1; r++) {
        if (r < nrm && row_marks[r]) continue;
        float y = (float)r * v->pitch_y;
        float top = floorf((y - v->cell_h * 0.5f - v->offset_y) * v->scale + v->half_h + 0.5f);
        float bottom = floorf((y + v->cell_h * 0.5f - v->offset_y) * v->scale + v->half_h + 0.5f);
        // Map rows become window rows by subtracting the origin. The visible range starts no
        // earlier than window_row, so the difference cannot be negative.
        size_t base = (size_t)(r - v->window_row) * UI_MAP_TEXTURE_SIZE;
        for (int64_t c = c0; c < c1; c++) {
            if (c < ncm && col_marks[c]) continue;
            size_t i = base + (size_t)(c - v->window_col);
            uint8_t f = s_tex_flags[i];
            if ((f & (UI_MAP_FLAG_EMPTY | UI_MAP_FLAG_COLOURED)) == 0) continue;
            float l = col_left[c - c0];
            gfx_cells_push(l, top, col_right[c - c0] - l, bottom - top, s_tex_colour[i], f);
        }
    }
}

void ui_map_draw_marquee(UiContext* ui)
{
    if (ui_state != UI_STATE_MAP || !input_is_cell_selecting()) return;
    const MapInputState* mi = input_map_state();
    const MapView* v = &s_map.v;
    // A drag can run up or to the left, so start and end are put in order for each axis before the
    // corners are computed.
    int32_t rlo = mi->marquee_start_row < mi->marquee_end_row ? mi->marquee_start_row : mi->marquee_end_row;
    int32_t rhi = mi->marquee_start_row < mi->marquee_end_row ? mi->marquee_end_row : mi->marquee_start_row;
    int32_t clo = mi->marquee_start_col < mi->marquee_end_col ? mi->marquee_start_col : mi->marquee_end_col;
    int32_t chi = mi->marquee_start_col < mi->marquee_end_col ? mi->marquee_end_col : mi->marquee_start_col;
    float l, t, r, b;
    // The outline runs along the outer edges of the selected cells, without the padding. With
    // cells 25 wide at pitch 35, columns 2 to 4 span 70 - 12.5 = 57.5 to 140 + 12.5 = 152.5.
    ui_map_world_to_screen((float)clo * v->pitch_x - v->cell_w / 2.0f, (float)rlo * v->pitch_y - v->cell_h / 2.0f, &l, &t);
    ui_map_world_to_screen((float)chi * v->pitch_x + v->cell_w / 2.0f, (float)rhi * v->pitch_y + v->cell_h / 2.0f, &r, &b);
    const float seg[4][4] = {{l, t, r, t}, {r, t, r, b}, {r, b, l, b}, {l, b, l, t}};
    for (const auto& s : seg) {
        UiCmd* c = ui__cmd_push(ui, UI_CMD_LINE_CRISP);
        c->as.line.x0 = s[0];
        c->as.line.y0 = s[1];
        c->as.line.x1 = s[2];
        c->as.line.y1 = s[3];
        c->as.line.thickness = 1.0f;
        c->as.line.color = 0xFF0000FFu;
    }
}

// ---- Hit test --------------------------------------------------------------------------------

// One axis: the slot whose band (half the cell plus 4 world units, edges included) holds p, or
// the slot before which p lies (-1 past the last).
static void ui_map__axis_search(float p, float pitch, float cell, int64_t count, int32_t* hit, int64_t* gap)
{
    // A binary search over evenly spaced bands. With cell 25 and pitch 35, h is 16.5: slot 0
    // reaches to 16.5 and slot 1 starts at 18.5. For p = 17.5 no band matches, the search ends
    // with lo = 1, and the gap is reported as 1. Before the first band the gap is 0; an axis
    // without slots gives -1 for both.
    float h = cell * 0.5f + 4.0f;
    int64_t lo = 0, hi = count - 1;
    *hit = -1;
    while (lo <= hi) {
        int64_t mid = lo + (hi - lo) / 2;
        float c = (float)mid * pitch;
        if (p < c - h) hi = mid - 1;
        else if (p > c + h) lo = mid + 1;
        else {
            *hit = (int32_t)mid;
            *gap = -1;
            return;
        }
    }
    *gap = lo < count ? lo : -1;
}

// A NULL label counts as not hidden, so callers that need a label must test for it themselves, as
// ui_map__hit_free_object does.
bool ui_map_label_hidden(int axis, const Label* l)
{
    const G3Context* g3 = g3_context();
    return l && l->non_matching && !(axis == 1 ? g3->show_nonmatching_rows : g3->show_nonmatching_cols);
}

// Finds the topmost visible box over a world point on a free map. On false, out is untouched, so
// ui_map__axis_state_at can go on to the grid search with the same record.
bool ui_map__hit_free_object(float wx, float wy, MapAxisState* out)
{
    CHECK(out, "ui_map__hit_free_object: out NULL");
    Map* m = get_current_map();
    const MapView* v = &s_map.v;
    if (!m || !(v->pitch_x > 0.0f) || !(v->pitch_y > 0.0f)) return false;
    const MapStyle* st = g3_map_layout_style(m);
    // A slot holds one item and a box lies within a slot of its slot's line, so only the slots
    // around the point can hold a box over it: the hit costs the same for any number of items.
    int32_t c0 = (int32_t)floorf(wx / v->pitch_x + 0.5f), r0 = (int32_t)floorf(wy / v->pitch_y + 0.5f);
    const CellFreePos* top = nullptr;
    const Label* top_rl = nullptr;
    const Label* top_cl = nullptr;
    for (int32_t r = r0 - 2; r <= r0 + 2; r++) {
        for (int32_t c = c0 - 2; c <= c0 + 2; c++) {
            uint64_t rh, ch;
            char obj[CELL_FREE_POS_OBJECT_ID_SIZE];
            // This lookup takes the column before the row, while the hashes come back as row, then
            // column.
            if (!g3_map_free_pos_at_obj(m, c, r, &rh, &ch, obj)) continue;
            // The test below compares entry addresses as age, a higher address meaning added
            // later. It therefore counts on the entries lying in one block in the order they were
            // added.
            const CellFreePos* p = g3_map_free_pos_lookup_obj(m, rh, ch, obj);
            // The last one added lies on top.
            if (!p || (top && p < top)) continue;
            float x, y;
            g3_free_pos_world(p, st, &x, &y);
            if (wx < x || wx > x + v->pitch_x || wy < y || wy > y + v->pitch_y) continue;
            const Label* rl = get_label_with_hash(1, p->row_hash);
            const Label* cl = get_label_with_hash(2, p->col_hash);
            // A box whose row or column label is missing or hidden cannot be hit, and a visible
            // box beneath it still can, because top changes only after this test.
            if (!rl || !cl || ui_map_label_hidden(1, rl) || ui_map_label_hidden(2, cl)) continue;
            top = p;
            top_rl = rl;
            top_cl = cl;
        }
    }
    if (!top) return false;
    // The result names the row and column by their labels' indices, not by the slot where the box
    // lies: a dragged box still answers as its own cell.
    out->row = (int32_t)top_rl->index;
    out->col = (int32_t)top_cl->index;
    out->cell_index = (int64_t)top_cl->index + v->cols_count * top_rl->index;
    out->row_gap = out->col_gap = -1;
    memcpy(out->object_id, top->object_id, sizeof out->object_id - 1);
    out->object_id[sizeof out->object_id - 1] = 0;
    return true;
}

MapAxisState ui_map__axis_state(void) { return ui_map__axis_state_at(s_map.v.mouse_world_x, s_map.v.mouse_world_y); }

// Resolves a world point to a cell, or to the row or column gap it lies in. At most one of row_gap
// and col_gap is set on return, and cell_index is -1 unless both a row and a column were hit.
MapAxisState ui_map__axis_state_at(float x, float y)
{
    MapAxisState s;
    memset(&s, 0, sizeof s);
    s.cell_index = -1;
    const MapView* v = &s_map.v;
    // 1.
    if (!(v->cell_w > 0.0f) || !(v->cell_h > 0.0f)) return s;
    // 2.
    if (ui_map__current_is_free()) {
        // Boxes are tried before the grid, so a box lying over a grid cell wins. They are compared
        // in world coordinates, so this must come before the origin is subtracted for the slot
        // search.
        if (ui_map__hit_free_object(x, y, &s)) return s;
        float ox, oy;
        ui_map_current_decoupled_origin(&ox, &oy);
        x -= ox;
        y -= oy;
    }
    // 3.-4.
    int32_t col, row;
    int64_t col_gap = -1, row_lo = -1;
    ui_map__axis_search(x, v->pitch_x, v->cell_w, v->cols_count, &col, &col_gap);
    ui_map__axis_search(y, v->pitch_y, v->cell_h, v->rows_count, &row, &row_lo);
    s.col = col;
    s.row = row;
    s.col_gap = (int32_t)col_gap;
    s.row_gap = -1;
    // 5. In the crossing of two gaps the nearer band edge wins; a tie goes to the row gap.
    if (row < 0 && row_lo >= 0) {
        if (col_gap < 0) {
            s.row_gap = (int32_t)row_lo;
        } else {
            // Distances to the near edge of the slot after each gap. With cell 25 and pitch 35,
            // slot 1 begins at 18.5, so the point (18, 17.5) gives dx 0.5 and dy 1: the column gap
            // is kept and the row gap dropped.
            float dx = fabsf(x - ((float)col_gap * v->pitch_x - (v->cell_w * 0.5f + 4.0f)));
            float dy = fabsf(y - ((float)row_lo * v->pitch_y - (v->cell_h * 0.5f + 4.0f)));
            if (dy > dx) {
                s.row_gap = -1;
            } else {
                s.row_gap = (int32_t)row_lo;
                s.col_gap = -1;
            }
        }
    }
    // 6.
    if (row >= 0 && col >= 0) s.cell_index = (int64_t)col + v->cols_count * (int64_t)row;
    // 7. A cell whose own box was dragged away is not at its slot any more.
    if (s.cell_index >= 0 && ui_map__current_is_free()) {
        // Reached only with a row and a column hit, so both indices are valid slots. A missing
        // label or a hash of 0 skips the lookup and leaves the hit as it is.
        const Label* rl = get_label_with_index(1, row);
        const Label* cl = get_label_with_index(2, col);
        Map* m = get_current_map();
        if (m && rl && cl && rl->hash != 0 && cl->hash != 0 && g3_map_free_pos_lookup_obj(m, rl->hash, cl->hash, "")) {
            s.row = s.col = -1;
            s.cell_index = -1;
        }
    }
    return s;
}

// ---- Panel -----------------------------------------------------------------------------------

void map_frame(UiContext* ui, UiPanel* panel, void* user_data)
{
    (void)user_data;
    CHECK(ui, "map_frame: ctx NULL");
    CHECK(panel, "map_frame: panel NULL");
    G3Context* g3 = g3_context();
    // 1.
    float px, py;
    input_get_mouse_pos(&px, &py);
    // Converted anew each frame because the camera can move under a resting pointer. Later steps
    // and ui_map__axis_state read the stored point, so it has to be up to date before them.
    ui_map_screen_to_world(px, py, &s_map.v.mouse_world_x, &s_map.v.mouse_world_y);
    // 2.
    ui_map_hover_flags_apply(ui);
    uint32_t b = panel->layer_base;
    if (!ui_map__current_is_free()) {
        // 3.
        ui_set_layer(ui, b + UI_MAP_CELL_LAYER);
        ui_map_push_cells(ui);
        ui_set_layer(ui, b + UI_MAP_CELL_LAYER + 1);
        // A negative start or an empty range means there are no headings to draw on that axis; the
        // other axis is still drawn.
        if (g3->rows_start >= 0 && g3->rows_end > g3->rows_start)
            outline_emit_range(1, axis_outline(1), g3->rows_start, g3->rows_end, ui);
        if (g3->cols_start >= 0 && g3->cols_end > g3->cols_start)
            outline_emit_range(2, axis_outline(2), g3->cols_start, g3->cols_end, ui);
        frame_render_cell_text_overlay(g3, ui);
    } else {
        // 4.
        ui_map_decoupled_draw_grid(ui);
        // The frames get the layers from b + 1 up to just below UI_MAP_CELL_LAYER, so they stay
        // beneath the cells drawn next.
        ui_map_decoupled_draw_cellframes(ui, b + 1, UI_MAP_CELL_LAYER - 1);
        ui_set_layer(ui, b + UI_MAP_CELL_LAYER);
        ui_map_push_cells(ui);
        frame_render_cell_text_overlay(g3, ui);
        // Puts the marquee, the reset box and the hover labels above the cells, on the same layer
        // the grid branch selects.
        ui_set_layer(ui, b + UI_MAP_CELL_LAYER + 1);
    }
    // 5.
    ui_map_draw_marquee(ui);
    ui_map__draw_reset_box(ui);
    ui_map_draw_hover_axis_labels(ui);
}

static bool ui_map__panel_event(UiContext* ui, UiPanel* p, const UiEvent* ev, void* user_data)
{
    return ui_map_input_handle(ui, p, ev, user_data);
}

// Creates a window-sized panel at the top left and leaves it hidden; ui_map_underlay_panel_sync
// shows it once the map view is active. It returns NULL when the panel cannot be created, and the
// caller decides whether that is fatal.
UiPanel* ui_map_underlay_panel_create(UiContext* ui, const char* name, UiPanelFrameFn frame, UiPanelEventFn on_event,
                                      uint32_t layers)
{
    float w, h;
    ui_map__window_size(&w, &h);
    UiPanelDesc d;
    memset(&d, 0, sizeof d);
    d.name = name;
    d.size = UiVec2{w, h};
    d.flags = UI_PF_UNDERLAY;
    d.frame = frame;
    d.on_event = on_event;
    d.layer_span = layers;
    UiPanel* p = ui_panel_create(ui, &d);
    if (!p) return nullptr;
    ui_panel_set_pos(p, UiVec2{0.0f, 0.0f});
    if (ui_panel_is_visible(p)) ui_panel_hide(p);
    return p;
}

// Matches visibility to the UI state and the size to the window, calling into the panel only when
// something differs. It has to run regularly, as nothing else here makes the panel follow a
// resized window. A NULL panel is ignored.
void ui_map_underlay_panel_sync(UiPanel* p)
{
    if (!p) return;
    bool show = ui_state == UI_STATE_MAP;
    if (show && !ui_panel_is_visible(p)) ui_panel_show(p);
    if (!show && ui_panel_is_visible(p)) ui_panel_hide(p);
    float w, h;
    ui_map__window_size(&w, &h);
    if (p->w != w || p->h != h) ui_panel_set_size(p, UiVec2{w, h});
}

// The defaults are set before the panel exists, so its frame function can never meet a scale of 0.
void ui_map_init(UiContext* ui)
{
    CHECK(ui && ui_lib_runtime_context(), "ui_map_init: ui_lib runtime not initialised");
    ui_map__defaults();
    s_map.panel = ui_map_underlay_panel_create(ui, "map", map_frame, ui_map__panel_event, UI_MAP_LAYERS);
    CHECK(s_map.panel, "ui_map_init: panel create failed");
}

void ui_map_sync_panel(void)
{
    ui_map_underlay_panel_sync(s_map.panel);
    ui_map_decoupled_on_map_switch(get_current_map());
}

// Forgets the panel without destroying it and frees what this view owns. Zeroing the view also
// clears texture_ready, so the next outline_gaps_set_sizes wipes the old cells, and leaves the
// scale at 0, which makes ui_map__view_transform report false.
void ui_map_shutdown(void)
{
    s_map.panel = nullptr;
    memset(&s_map.v, 0, sizeof s_map.v);
    ui_map_hover_flags_reset();
    ui_map_hover_labels_reset();
    ui_map_decoupled_shutdown();
    for (int a = 1; a <= 2; a++) arrfree(s_map.marks[a]);
    // Frees the copied keys along with the entries. The pointer must end up NULL, since
    // ui_map__bank_store uses that to decide whether to set up key copying again.
    shfree(s_map.bank);
    s_map.bank = nullptr;
    s_map.bank_stamp = 0;
    s_map.key_valid = 0;
    s_map.prev_time = 0.0;
}

// ---- Hooks -----------------------------------------------------------------------------------

static bool ui_map__view_transform(ViewTransform* out)
{
    const MapView* v = &s_map.v;
    if (!(v->scale > 0.0f)) return false;
    out->zoom = v->scale;
    out->origin_x = v->half_w;
    out->origin_y = v->half_h;
    out->offset_x = v->offset_x;
    out->offset_y = v->offset_y;
    out->grid_origin_x = out->grid_origin_y = 0.0f;
    out->pitch_x = v->pitch_x;
    out->pitch_y = v->pitch_y;
    return true;
}

// Reports the bounds computed by the last ui_map_update_view, in world units, together with the
// origin that free maps add to their slots.
static bool ui_map__geometry(G3Context*, G3MapGeometry* out)
{
    const MapView* v = &s_map.v;
    out->pitch_x = v->pitch_x;
    out->pitch_y = v->pitch_y;
    ui_map_current_decoupled_origin(&out->origin_x, &out->origin_y);
    out->view_min_x = v->visible_min_x;
    out->view_min_y = v->visible_min_y;
    out->view_max_x = v->visible_max_x;
    out->view_max_y = v->visible_max_y;
    return true;
}

// A newly opened map starts here (a banked view of the map then takes over); both the camera and
// its target, so the view does not ease in. The map being left is banked first and let go, so that
// this start never lands in its bank entry: returning to it brings back where the user looked.
static void ui_map__set_offset(float x, float y)
{
    if (s_map.key_valid) {
        ui_map__capture_into_bank();
        // With the key let go, ui_map_update_view banks nothing until ui_map_view_apply names the
        // new map. That call then cannot return early, so even reopening the same map fetches its
        // saved camera.
        s_map.key_valid = 0;
    }
    s_map.v.offset_x = s_map.v.target_offset_x = x;
    s_map.v.offset_y = s_map.v.target_offset_y = y;
}

void ui_map_register_hooks(void)
{
    // The canvas, when it lands, may take this slot over.
    if (!g_canvas_hooks.set_view_offset) g_canvas_hooks.set_view_offset = ui_map__set_offset;
    g_ui_map_hooks.ui_map_view_apply = ui_map_view_apply;
    g_ui_map_hooks.outline_gaps_set_sizes = outline_gaps_set_sizes;
    g_ui_map_hooks.map_render_cache_reset = ui_map__render_cache_reset;
    g_ui_map_hooks.view_transform = ui_map__view_transform;
    g_ui_map_hooks.heading_marks = ui_map_heading_marks;
    g_ui_map_hooks.clear_viewport_window = ui_map_clear_viewport_window;
    g_ui_map_hooks.set_viewport_cell = ui_map_set_viewport_cell;
    g_ui_map_hooks.set_viewport_origin = ui_map_set_viewport_origin;
    // Reads the whole hook table, changes one entry and writes it back, so hooks registered
    // earlier by others stay in place.
    G3Hooks h = g3_hooks();
    h.map_geometry = ui_map__geometry;
    g3_set_hooks(&h);
}

// Shutdown comes first to free the bank and marks, then the defaults make the view usable again
// without a panel. The clock and window size overrides are dropped too.
void ui_map_testing_reset(void)
{
    ui_map_shutdown();
    ui_map__defaults();
    s_map.clock = nullptr;
    s_map.test_w = s_map.test_h = 0.0f;
}

// Writable and laid out like the colours: entry row * UI_MAP_TEXTURE_SIZE + column, both relative
// to the window origin.
uint8_t* ui_map_viewport_flags(void) { return s_tex_flags; }

const uint32_t* ui_map_viewport_colours(void) { return s_tex_colour; }

void ui_map_testing_viewport_cell(int32_t local_row, int32_t local_col, uint32_t* out_colour, uint8_t* out_flags)
{
    // The indices are not checked here; callers keep both from 0 to UI_MAP_TEXTURE_SIZE - 1.
    size_t i = (size_t)local_row * UI_MAP_TEXTURE_SIZE + (size_t)local_col;
    *out_colour = s_tex_colour[i];
    *out_flags = s_tex_flags[i];
}
