// ui_map_decoupled: the free layout's selection set, the per-map stash and the marquee geometry.

#include "mapview/ui_map_decoupled.h"
#include "mapview/ui_map_decoupled_internal.h"

#include "axes/cells.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_hover_labels.h"
#include "platform/os/os_crash.h"
#include "model/ports_collab.h"
#include "core/qel_crypto.h"
#include "model/ports_editors.h"
#include "model/wire.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"
#include "toolkit/ui_lib.h"
#include "axes/labels.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(ui_map_decoupled, "app/src/mapview/ui_map_decoupled.cpp")

#define CHECK(cond, msg) OS_CHECK(ui_map_decoupled_fatal, cond, msg)

namespace {
// One stashed selection: stb_ds string-keyed map entry (key = map id text, owned by the map).
struct DmStashEntry {
    char* key;
    DmSelKey* value;  // stb_ds array, owned by the entry
};
// One cell in a hash set of cells.
struct DmCellKeySet {
    uint64_t key;
    uint64_t value;  // the mark it was put with: a set is its keys carrying the current mark
};
}  // namespace

static struct {
    DmSelKey* sel;         // the active selection (stb_ds array)
    DmStashEntry* stash;   // selections of the maps that are not open
    char seen_map_id[37];  // the map the active selection belongs to; "" none
    struct {
        uint8_t active;
        float grab_x, grab_y;      // world
        float start_x, start_y;    // origin at the press, in cells
    } origin;
    struct {
        uint8_t active;
        float sx, sy, ex, ey;  // world: the press and the clamped pointer
        UiContext* ui;         // measures the header at the release
    } paint;
    struct {
        uint8_t active;
        char cellframe_id[37];
        float grab_x, grab_y;    // world
        float start_x, start_y;  // the frame's top-left at the press
        float start_w, start_h;  // its size at the press, at least one pitch
    } resize;
    struct {
        uint8_t active;
        float ax, ay, bx, by;  // world
    } marquee[2];              // 0 the rectangle marquee, 1 the state marquee
    uint8_t mask_warned;  // an inconsistent object list was reported once
    // stb_ds hash sets keyed by dm__cell_key. Both keep their storage from frame to frame:
    // emptying and refilling them every frame cost a large allocation each time.
    DmCellKeySet* moved_bodies;  // cells whose body the grid-slot pass drew at its free position,
    uint64_t moved_pass;         // marked with the number of the pass that drew it
    DmCellKeySet* peeled_cells;  // cells with at least one object pulled out, built again only
    const Map* peeled_map;       // when the free positions of the map it was built for change
    uint64_t peeled_rev;
} s_dm;

// ---- Keys --------------------------------------------------------------------------------------

static DmSelKey dm__key(uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    DmSelKey k;
    memset(&k, 0, sizeof k);
    k.row_hash = row_hash;
    k.col_hash = col_hash;
    // Ids longer than 47 characters are cut, so two ids sharing that prefix are one key.
    if (object_id) strncpy(k.object_id, object_id, DM_SEL_OBJECT_ID_SIZE - 1);
    return k;
}

DmSelKey dm_selection_key(uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    return dm__key(row_hash, col_hash, object_id);
}

int dm_selection_compare(const DmSelKey* a, const DmSelKey* b)
{
    if (a->row_hash != b->row_hash) return a->row_hash < b->row_hash ? -1 : 1;
    if (a->col_hash != b->col_hash) return a->col_hash < b->col_hash ? -1 : 1;
    int c = strncmp(a->object_id, b->object_id, DM_SEL_OBJECT_ID_SIZE);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

static int dm__qsort_compare(const void* a, const void* b)
{
    return dm_selection_compare((const DmSelKey*)a, (const DmSelKey*)b);
}

// The first index whose entry is not below k (the insertion point).
static ptrdiff_t dm__lower_bound(const DmSelKey* k)
{
    ptrdiff_t lo = 0, hi = arrlen(s_dm.sel);
    while (lo < hi) {
        ptrdiff_t mid = lo + (hi - lo) / 2;
        if (dm_selection_compare(&s_dm.sel[mid], k) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// ---- The selection set ---------------------------------------------------------------------------

void dm_selection_add(uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    if (row_hash == 0 || col_hash == 0) return;
    if (arrlen(s_dm.sel) >= DM_SEL_MAX) return;
    DmSelKey k = dm__key(row_hash, col_hash, object_id);
    ptrdiff_t at = dm__lower_bound(&k);
    if (at < arrlen(s_dm.sel) && dm_selection_compare(&s_dm.sel[at], &k) == 0) return;
    arrins(s_dm.sel, at, k);
}

bool dm_selection_contains(uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    if (arrlen(s_dm.sel) == 0 || row_hash == 0 || col_hash == 0) return false;
    DmSelKey k = dm__key(row_hash, col_hash, object_id);
    ptrdiff_t at = dm__lower_bound(&k);
    return at < arrlen(s_dm.sel) && dm_selection_compare(&s_dm.sel[at], &k) == 0;
}

bool dm_selection_remove(uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    if (arrlen(s_dm.sel) == 0) return false;
    DmSelKey k = dm__key(row_hash, col_hash, object_id);
    ptrdiff_t at = dm__lower_bound(&k);
    if (at >= arrlen(s_dm.sel) || dm_selection_compare(&s_dm.sel[at], &k) != 0) return false;
    arrdel(s_dm.sel, at);
    return true;
}

bool dm_selection_append(uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    if (arrlen(s_dm.sel) >= DM_SEL_MAX) return false;
    if (row_hash != 0 && col_hash != 0) arrput(s_dm.sel, dm__key(row_hash, col_hash, object_id));
    return arrlen(s_dm.sel) < DM_SEL_MAX;
}

void dm_selection_normalize(void)
{
    ptrdiff_t n = arrlen(s_dm.sel);
    if (n < 2) return;
    // qsort is not stable, but equal keys are equal in every byte: which one is kept is moot.
    qsort(s_dm.sel, (size_t)n, sizeof(DmSelKey), dm__qsort_compare);
    ptrdiff_t w = 1;
    for (ptrdiff_t r = 1; r < n; r++) {
        if (dm_selection_compare(&s_dm.sel[w - 1], &s_dm.sel[r]) != 0) s_dm.sel[w++] = s_dm.sel[r];
    }
    arrsetlen(s_dm.sel, w);
    CHECK(arrlen(s_dm.sel) <= DM_SEL_MAX, "dm_selection_normalize: selection overran cap");
}

int64_t dm_selection_count(void) { return (int64_t)arrlen(s_dm.sel); }

const DmSelKey* dm_selection_items(void) { return s_dm.sel; }

void dm_selection_clear(void)
{
    if (s_dm.sel) arrsetlen(s_dm.sel, 0);
}

void ui_map__dm_clear_selection(void)
{
    arrfree(s_dm.sel);
    s_dm.sel = nullptr;
}

// ---- Map switch ----------------------------------------------------------------------------------

static bool dm__map_exists(const char* map_id)
{
    G3Context* ctx = g3_context();
    if (!ctx) return false;
    return find_map_in_workspaces(ctx->workspaces, map_id) || find_map_in_workspaces(ctx->host_workspaces, map_id);
}

// Stashed selections of maps that were deleted since are dropped, so the stash never outgrows
// the maps that exist.
static void dm__stash_drop_gone(void)
{
    for (ptrdiff_t i = shlen(s_dm.stash) - 1; i >= 0; i--) {
        if (dm__map_exists(s_dm.stash[i].key)) continue;
        arrfree(s_dm.stash[i].value);
        shdel(s_dm.stash, s_dm.stash[i].key);
    }
}

// Swaps the active selection for the stash entry of `map` (NULL: none).
static void ui_map__dm_save_active_selection(const Map* map)
{
    if (!s_dm.stash) sh_new_strdup(s_dm.stash);
    // 1.-2. The selection of the map being left goes to its entry; an empty one forgets it.
    if (s_dm.seen_map_id[0]) {
        ptrdiff_t at = shgeti(s_dm.stash, s_dm.seen_map_id);
        if (at >= 0) {
            CHECK(s_dm.stash[at].value != s_dm.sel || !s_dm.sel, "dm_save: slot already owns active array");
            arrfree(s_dm.stash[at].value);
            shdel(s_dm.stash, s_dm.seen_map_id);
        }
        if (arrlen(s_dm.sel) > 0) {
            shput(s_dm.stash, s_dm.seen_map_id, s_dm.sel);
            s_dm.sel = nullptr;
        }
    }
    ui_map__dm_clear_selection();
    dm__stash_drop_gone();
    // 3. The new map's stashed selection becomes the active one.
    if (map) {
        ptrdiff_t at = shgeti(s_dm.stash, map->id);
        if (at >= 0) {
            s_dm.sel = s_dm.stash[at].value;
            shdel(s_dm.stash, map->id);
        }
    }
}

void ui_map_decoupled_on_map_switch(const Map* map)
{
    const char* id = map ? map->id : "";
    if (strcmp(id, s_dm.seen_map_id) == 0) return;
    ui_map__dm_save_active_selection(map);
    // Gestures of the map being left end here: left running they would write into the new map.
    memset(&s_dm.origin, 0, sizeof s_dm.origin);
    memset(&s_dm.paint, 0, sizeof s_dm.paint);
    memset(&s_dm.resize, 0, sizeof s_dm.resize);
    ui_map__dm_select_reset();
    ui_map__dm_drag_on_map_switch();
    HoverAxisLabels* h = ui_map_hover_labels();
    h->pinned = 0;
    h->anchor_valid = 0;
    h->row_button_shown = 0;
    h->col_button_shown = 0;
    snprintf(s_dm.seen_map_id, sizeof s_dm.seen_map_id, "%s", id);
}

// ---- Marquee geometry ----------------------------------------------------------------------------

// The slot line (k - 0.5) x pitch at or below v, and the one at or above it.
static float dm__slot_line_below(float v, float pitch) { return (floorf((v + pitch / 2) / pitch) - 0.5f) * pitch; }
static float dm__slot_line_above(float v, float pitch) { return (ceilf((v + pitch / 2) / pitch) - 0.5f) * pitch; }

bool ui_map__dm_snapped_rect(float ax, float ay, float bx, float by, float pitch_x, float pitch_y, DmRect* out)
{
    if (!(pitch_x > 0.0f) || !(pitch_y > 0.0f)) return false;
    float dx = pitch_x, dy = pitch_y;
    DmRect r;
    r.left = dm__slot_line_below(fminf(ax, bx), dx);
    r.top = dm__slot_line_below(fminf(ay, by), dy);
    r.right = dm__slot_line_above(fmaxf(ax, bx), dx);
    r.bottom = dm__slot_line_above(fmaxf(ay, by), dy);
    if (!(r.left < r.right) || !(r.top < r.bottom)) return false;
    *out = r;
    return true;
}

bool ui_map__dm_marquee_contains(float ax, float ay, float bx, float by, float x, float y, float pitch_x,
                                 float pitch_y)
{
    DmRect r;
    if (!ui_map__dm_snapped_rect(ax, ay, bx, by, pitch_x, pitch_y, &r)) return false;
    float cx = x + pitch_x / 2, cy = y + pitch_y / 2;
    return cx >= r.left && cx <= r.right && cy >= r.top && cy <= r.bottom;
}

// ---- Origin drag ---------------------------------------------------------------------------------

void ui_map__dm_origin_drag_begin(float world_x, float world_y)
{
    const MapStyle* st = &g3_context()->style;
    s_dm.origin.active = 1;
    s_dm.origin.grab_x = world_x;
    s_dm.origin.grab_y = world_y;
    s_dm.origin.start_x = st->decoupled_origin_x;
    s_dm.origin.start_y = st->decoupled_origin_y;
}

void ui_map__dm_origin_drag_move(float world_x, float world_y)
{
    if (!s_dm.origin.active) return;
    G3Context* ctx = g3_context();
    Map* m = get_current_map();
    const MapView* v = ui_map_view();
    if (!m || !(v->pitch_x > 0.0f) || !(v->pitch_y > 0.0f)) return;
    float ox = s_dm.origin.start_x + (world_x - s_dm.origin.grab_x) / v->pitch_x;
    float oy = s_dm.origin.start_y + (world_y - s_dm.origin.grab_y) / v->pitch_y;
    if (!(g3_current_map_is_decoupled() && !ctx->style.snap_to_grid)) {
        ox = roundf(ox);
        oy = roundf(oy);
    }
    g3_style_set_decoupled_origin(&ctx->style, ox, oy);
    set_map_dirty(ctx, ctx->current_workspace_id, ctx->current_map_id, 1);
}

void ui_map__dm_origin_drag_end(void)
{
    if (!s_dm.origin.active) return;
    s_dm.origin.active = 0;
    g3_context()->save_needed = 1;
}

bool ui_map__dm_origin_drag_active(void) { return s_dm.origin.active != 0; }

// ---- Cellframes ----------------------------------------------------------------------------------

static float dm__header_h(const UiContext* ctx, float s)
{
    const UiTheme* t = ui_theme(ctx);
    float tpx = t->pad, tpy = t->pad;
    float px = truncf(tpx), py = truncf(tpy);
    float h = fmaxf(ceilf(2 * px + s), 2 * tpx + t->font_lg_px) + px + 2 * py + 1;
    return fmaxf(1.0f, h);
}

float ui_map__cellframe_header_h_world(const UiContext* ctx, const Cellframe* b, float fallback)
{
    CHECK(fallback > 0.0f, "cellframe_header_h_world: fallback non-positive");
    CHECK(ctx, "cellframe_header_h_world: uic NULL");
    CHECK(b, "cellframe_header_h_world: b NULL");
    return dm__header_h(ctx, b->text_size > 0.0f ? b->text_size : ui_theme(ctx)->font_md);
}

float ui_map__bk_paint_header_h_world(const UiContext* ctx)
{
    CHECK(ctx, "cellframe_header_h_world: uic NULL");
    float hh = dm__header_h(ctx, ui_theme(ctx)->font_md);
    CHECK(hh > 0.0f, "bk_paint_header_h_world: hh non-positive");
    return hh;
}

static bool dm__overlap(const float a[4], const float b[4])
{
    if (!(a[2] > 0.0f) || !(a[3] > 0.0f) || !(b[2] > 0.0f) || !(b[3] > 0.0f)) return false;
    return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];
}

void ui_map__cellframe_sublayers(const Map* m, int32_t span, uint8_t* out)
{
    CHECK(span >= 1, "ui_map_decoupled_draw_cellframes: layer_span < 1");
    ptrdiff_t n = arrlen(m->cellframes);
    CHECK(n <= MAP_CELLFRAMES_MAX, "ui_map_decoupled_draw_cellframes: cellframe count exceeds cap");
    const MapStyle* st = g3_map_layout_style(m);
    float r[MAP_CELLFRAMES_MAX][4];
    for (ptrdiff_t k = 0; k < n; k++) {
        g3_cellframe_world(&m->cellframes[k], st, &r[k][0], &r[k][1], &r[k][2], &r[k][3]);
        int32_t layer = 0;
        for (ptrdiff_t j = 0; j < k; j++) {
            if (dm__overlap(r[j], r[k]) && out[j] + 1 > layer) layer = out[j] + 1;
        }
        out[k] = (uint8_t)(layer < span - 1 ? layer : span - 1);
    }
}

int ui_map__cellframe_hit_test_one(float l, float t, float r, float b, float hh_px, float px, float py)
{
    const float handle = 14.0f;
    if (px >= r - handle && px <= r + handle && py >= b - handle && py <= b + handle) return 3;
    if (px >= l && px <= r && py >= t - fmaxf(1.0f, hh_px) && py <= t) return 2;
    if (px >= l && px <= r && py >= t && py <= b) return 1;
    return 0;
}

void ui_map__dm_paint_begin(float world_x, float world_y)
{
    s_dm.paint.active = 1;
    s_dm.paint.sx = s_dm.paint.ex = world_x;
    s_dm.paint.sy = s_dm.paint.ey = world_y;
}

void ui_map__dm_paint_move(float world_x, float world_y)
{
    if (!s_dm.paint.active) return;
    float ex = world_x, ey = world_y;
    Map* m = get_current_map();
    if (m) {
        const MapStyle* st = g3_map_layout_style(m);
        float sx = s_dm.paint.sx, sy = s_dm.paint.sy;
        for (ptrdiff_t k = 0; k < arrlen(m->cellframes); k++) {
            float x, y, w, h;
            g3_cellframe_world(&m->cellframes[k], st, &x, &y, &w, &h);
            if (!(w > 0.0f) || !(h > 0.0f)) continue;
            // The corner stops at an edge it meets from outside; a frame started inside another
            // is not held by that one.
            if (fminf(sy, ey) < y + h && fmaxf(sy, ey) > y) {
                if (sx <= x && x < ex) ex = x;
                if (ex < x + w && x + w <= sx) ex = x + w;
            }
            if (fminf(sx, ex) < x + w && fmaxf(sx, ex) > x) {
                if (sy <= y && y < ey) ey = y;
                if (ey < y + h && y + h <= sy) ey = y + h;
            }
        }
    }
    s_dm.paint.ex = ex;
    s_dm.paint.ey = ey;
}

void ui_map__dm_paint_end(float header_h_world)
{
    if (!s_dm.paint.active) return;
    s_dm.paint.active = 0;
    Map* m = get_current_map();
    if (!m) return;
    CHECK(header_h_world > 0.0f, "bk_paint_header_h_world: hh non-positive");
    float l = fminf(s_dm.paint.sx, s_dm.paint.ex), r = fmaxf(s_dm.paint.sx, s_dm.paint.ex);
    float t = fminf(s_dm.paint.sy, s_dm.paint.ey) + header_h_world, b = fmaxf(s_dm.paint.sy, s_dm.paint.ey);
    const MapView* v = ui_map_view();
    float dx = v->pitch_x, dy = v->pitch_y;
    if (dx > 0.0f) {
        l = dm__slot_line_below(l, dx);
        r = dm__slot_line_above(r, dx);
    }
    if (dy > 0.0f) {
        t = dm__slot_line_below(t, dy);
        b = dm__slot_line_above(b, dy);
    }
    if (!(r - l >= 0.5f * dx) || !(b - t >= 0.5f * dy) || !(r > l) || !(b > t)) return;
    char id[37];
    qel_uuid_v4(id);
    if (!g3_map_add_cellframe_with_id(m, id, l, t, r - l, b - t)) {
        net_status_set("%s", DM_MSG_CELLFRAMES_FULL);
    }
}

bool ui_map__dm_painting(float* out_sx, float* out_sy, float* out_ex, float* out_ey)
{
    if (!s_dm.paint.active) return false;
    *out_sx = s_dm.paint.sx;
    *out_sy = s_dm.paint.sy;
    *out_ex = s_dm.paint.ex;
    *out_ey = s_dm.paint.ey;
    return true;
}

float ui_map__dm_snap_maybe(float v, float step)
{
    CHECK(isfinite(v), "ui_map__dm_snap_maybe: v not finite");
    if (g3_current_map_is_decoupled() && !g3_context()->style.snap_to_grid) return v;
    if (!(step > 0.0f)) return v;
    return (roundf(v / step + 0.5f) - 0.5f) * step;
}

int ui_map__cellframe_hit_test(const UiContext* ctx, Map* map, float px, float py, Cellframe** out_frame)
{
    CHECK(ctx, "cellframe_hit_test: uic NULL");
    if (!map || arrlen(map->cellframes) == 0) return 0;
    // Back to front by rank, so a frame raised by the last press is hit first.
    cellframe_z_recompact(map);
    const MapView* v = ui_map_view();
    CHECK(v->scale > 0.0f, "cellframe_hit_test_one: scale not positive");
    float fallback = g3_context()->style.text_size > 0.0f ? g3_context()->style.text_size : ui_theme(ctx)->font_md;
    CHECK(fallback > 0.0f, "cellframe_fallback_font: f non-positive after fallback");
    for (ptrdiff_t k = arrlen(map->cellframes) - 1; k >= 0; k--) {
        Cellframe* f = &map->cellframes[k];
        float x, y, w, h;
        ui_map__cellframe_inset_world(f, &x, &y, &w, &h);
        float l, t, r, b;
        ui_map_world_to_screen(x, y, &l, &t);
        ui_map_world_to_screen(x + w, y + h, &r, &b);
        float hh_px = ui_map__cellframe_header_h_world(ctx, f, fallback) * v->scale;
        int hit = ui_map__cellframe_hit_test_one(l, t, r, b, hh_px, px, py);
        if (hit) {
            if (out_frame) *out_frame = f;
            return hit;
        }
    }
    return 0;
}

void ui_map__dm_resize_begin(const Cellframe* f, float world_x, float world_y)
{
    Map* m = get_current_map();
    if (!m) return;
    const MapStyle* st = g3_map_layout_style(m);
    float x, y, w, h;
    g3_cellframe_world(f, st, &x, &y, &w, &h);
    s_dm.resize.active = 1;
    snprintf(s_dm.resize.cellframe_id, sizeof s_dm.resize.cellframe_id, "%s", f->cellframe_id);
    s_dm.resize.grab_x = world_x;
    s_dm.resize.grab_y = world_y;
    s_dm.resize.start_x = x;
    s_dm.resize.start_y = y;
    s_dm.resize.start_w = fmaxf(w, st->cell_width + st->horizontal_padding);
    s_dm.resize.start_h = fmaxf(h, st->cell_height + st->vertical_padding);
}

static Cellframe* dm__frame_by_id(Map* m, const char* id)
{
    for (ptrdiff_t k = 0; m && k < arrlen(m->cellframes); k++) {
        if (strcmp(m->cellframes[k].cellframe_id, id) == 0) return &m->cellframes[k];
    }
    return nullptr;
}

void ui_map__dm_resize_move(float world_x, float world_y)
{
    if (!s_dm.resize.active) return;
    Map* m = get_current_map();
    Cellframe* f = dm__frame_by_id(m, s_dm.resize.cellframe_id);
    if (!f) {
        ui_map__dm_resize_end();
        return;
    }
    const MapView* v = ui_map_view();
    const MapStyle* st = g3_map_layout_style(m);
    float x, y, w, h;
    g3_cellframe_world(f, st, &x, &y, &w, &h);
    float far_x = ui_map__dm_snap_maybe(world_x - s_dm.resize.grab_x + s_dm.resize.start_x + s_dm.resize.start_w, v->pitch_x);
    float far_y = ui_map__dm_snap_maybe(world_y - s_dm.resize.grab_y + s_dm.resize.start_y + s_dm.resize.start_h, v->pitch_y);
    // At least one cell, and at least 56 pixels on screen so the handle stays apart from the header.
    float min_screen = 56.0f / fmaxf(v->scale, 0.001f);
    float nw = fmaxf(far_x - x, fmaxf(v->pitch_x, min_screen));
    float nh = fmaxf(far_y - y, fmaxf(v->pitch_y, min_screen));
    g3_cellframe_set_world_rect(f, st, x, y, nw, nh);
    G3Context* ctx = g3_context();
    set_map_dirty(ctx, ctx->current_workspace_id, m->id, 1);
    ctx->save_needed = 1;
}

void ui_map__dm_resize_end(void) { memset(&s_dm.resize, 0, sizeof s_dm.resize); }

bool ui_map__dm_resize_active(void) { return s_dm.resize.active != 0; }

// ---- Reset box -----------------------------------------------------------------------------------

bool ui_map__reset_box_world(float* out_x, float* out_y, float* out_w, float* out_h)
{
    CHECK(out_x, "reset_box_world: out_wx NULL");
    CHECK(out_y, "reset_box_world: out_wy NULL");
    CHECK(out_w, "reset_box_world: out_ww NULL");
    CHECK(out_h, "reset_box_world: out_wh NULL");
    const MapView* v = ui_map_view();
    if (v->cols_count <= 0 || v->rows_count <= 0 || !(v->pitch_x > 0.0f) || !(v->pitch_y > 0.0f)) return false;
    ui_map_cell_grid_top_left(0, 0, out_x, out_y);
    *out_w = (float)v->cols_count * v->pitch_x;
    *out_h = (float)v->rows_count * v->pitch_y;
    CHECK(*out_w > 0.0f, "reset_box_world: width non-positive");
    CHECK(*out_h > 0.0f, "reset_box_world: height non-positive");
    CHECK(isfinite(*out_x), "reset_box_world: x not finite");
    CHECK(isfinite(*out_y), "reset_box_world: y not finite");
    return true;
}

bool ui_map__reset_box_edge_hit(float px, float py)
{
    if (!get_current_map() || !g3_current_map_is_decoupled() || !g3_context()->style.show_reset_area) return false;
    float x, y, w, h;
    if (!ui_map__reset_box_world(&x, &y, &w, &h)) return false;
    float l, t, r, b;
    ui_map_world_to_screen(x, y, &l, &t);
    ui_map_world_to_screen(x + w, y + h, &r, &b);
    const float tol = 6.0f;
    if (px < l - tol || px > r + tol || py < t - tol || py > b + tol) return false;
    return fabsf(px - l) <= tol || fabsf(py - t) <= tol || fabsf(py - b) <= tol || fabsf(px - r) <= tol;
}

// ---- Pointer handlers ----------------------------------------------------------------------------

bool ui_map_decoupled_on_left_down(UiContext* ctx, const UiEvent* ev)
{
    if (!get_current_map()) return false;
    if (ui_map__dm_select_tab_press(ev)) return true;
    const MapView* v = ui_map_view();
    if (input_ctrl_held()) {
        ui_map__dm_paint_begin(v->mouse_world_x, v->mouse_world_y);
        s_dm.paint.ui = ctx;
        g3_request_frame_in(0);
        return true;
    }
    Cellframe* f = nullptr;
    int hit = ctx ? ui_map__cellframe_hit_test(ctx, get_current_map(), ev->x, ev->y, &f) : 0;
    if (hit) {
        f = cellframe_raise_to_front(get_current_map(), f->cellframe_id);
        if (hit == 3 && f) {
            ui_map__dm_resize_begin(f, v->mouse_world_x, v->mouse_world_y);
            g3_request_frame_in(0);
            return true;
        }
        if (hit == 2 && f) {
            g3_request_frame_in(0);
            return ui_map__dm_header_press(f, input_state()->double_click_left, v->mouse_world_x, v->mouse_world_y);
        }
    }
    if (!input_shift_held() && ui_map__reset_box_edge_hit(ev->x, ev->y)) {
        ui_map__dm_origin_drag_begin(v->mouse_world_x, v->mouse_world_y);
        g3_request_frame_in(0);
        return true;
    }
    if (ui_map__dm_select_press(ev, hit == 1 ? f : nullptr)) return true;
    if (!input_shift_held() && ui_map__dm_item_press(input_state()->double_click_left, v->mouse_world_x, v->mouse_world_y)) {
        g3_request_frame_in(0);
        return true;
    }
    return false;
}

bool ui_map_decoupled_on_mouse_move(const UiEvent*)
{
    const MapView* v = ui_map_view();
    if (s_dm.origin.active) {
        ui_map__dm_origin_drag_move(v->mouse_world_x, v->mouse_world_y);
        g3_request_frame_in(0);
        return true;
    }
    if (s_dm.paint.active) {
        ui_map__dm_paint_move(v->mouse_world_x, v->mouse_world_y);
        g3_request_frame_in(0);
        return true;
    }
    if (s_dm.resize.active) {
        ui_map__dm_resize_move(v->mouse_world_x, v->mouse_world_y);
        g3_request_frame_in(0);
        return true;
    }
    if (ui_map__dm_select_mouse_move()) return true;
    if (ui_map__dm_move_active()) {
        ui_map__dm_move_move(v->mouse_world_x, v->mouse_world_y);
        g3_request_frame_in(0);
        return true;
    }
    if (ui_map__dm_drag_pending()) {
        ui_map__dm_drag_move(v->mouse_world_x, v->mouse_world_y);
        if (ui_map__dm_drag_active()) g3_request_frame_in(0);
        return ui_map__dm_drag_active();
    }
    return false;
}

bool ui_map_decoupled_on_mouse_up(const UiEvent* ev)
{
    if (ev->button != 0) return false;
    if (s_dm.origin.active) {
        ui_map__dm_origin_drag_end();
        return true;
    }
    if (ui_map__dm_select_mouse_up()) return true;
    if (s_dm.paint.active) {
        UiContext* ui = s_dm.paint.ui;
        if (ui) {
            ui_map__dm_paint_end(ui_map__bk_paint_header_h_world(ui));
        } else {
            s_dm.paint.active = 0;
        }
        return true;
    }
    if (s_dm.resize.active) {
        ui_map__dm_resize_end();
        return true;
    }
    if (ui_map__dm_move_active()) {
        ui_map__dm_move_end();
        return true;
    }
    if (ui_map__dm_drag_pending()) {
        ui_map__dm_drag_release();
        g3_request_frame_in(0);
        return true;
    }
    return false;
}

bool ui_map_decoupled_gesture_active(void)
{
    return s_dm.origin.active || s_dm.paint.active || s_dm.resize.active || ui_map__dm_select_gesture_active() ||
           ui_map__dm_move_active() || ui_map__dm_drag_active();
}

int ui_map_decoupled_cursor(float px, float py)
{
    if (s_dm.origin.active || ui_map__dm_move_active() || ui_map__dm_drag_active()) return UI_CURSOR_GRABBING;
    if (s_dm.resize.active) return UI_CURSOR_RESIZE_DIAG;
    if (ui_map__reset_box_edge_hit(px, py)) return UI_CURSOR_GRAB;
    return -1;
}

// ---- Clump -----------------------------------------------------------------------------------------

uint64_t ui_map__dm_container_mask(Map* m, uint64_t row_hash, uint64_t col_hash, const CellObjectColor* objects,
                                   int32_t count, bool peeled, int32_t* out_unpulled)
{
    CHECK(count > 0, "ui_map__dm_container_mask: nobj not positive");
    CHECK(out_unpulled, "ui_map__dm_container_mask: unpulled_out NULL");
    uint64_t mask = 0;
    int32_t unpulled = 0;
    for (int32_t i = 0; i < count; i++) {
        if (peeled && g3_map_free_pos_lookup_obj(m, row_hash, col_hash, objects[i].object_id)) continue;
        unpulled++;
        mask |= objects[i].mask;
    }
    CHECK(unpulled <= count, "ui_map__dm_container_mask: unpulled exceeds nobj");
    if (!peeled && mask != objects[0].whole_cell_mask && !s_dm.mask_warned) {
        s_dm.mask_warned = 1;
        fprintf(stderr,
                "WARN: cell object list: whole-cell mask %016llx differs from its objects' %016llx; the objects' is "
                "used\n",
                (unsigned long long)objects[0].whole_cell_mask, (unsigned long long)mask);
    }
    *out_unpulled = unpulled;
    return mask;
}

static bool dm__free_pos_world(uint64_t row_hash, uint64_t col_hash, const char* object_id, float* out_x, float* out_y)
{
    Map* m = get_current_map();
    if (!m) return false;
    const CellFreePos* p = g3_map_free_pos_lookup_obj(m, row_hash, col_hash, object_id ? object_id : "");
    if (!p) return false;
    const MapStyle* st = g3_map_layout_style(m);
    g3_free_pos_world(p, st, out_x, out_y);
    // The slot box's centre, where the grid puts a cell's text.
    *out_x += (st->cell_width + st->horizontal_padding) / 2;
    *out_y += (st->cell_height + st->vertical_padding) / 2;
    return true;
}

// ---- Drawing ---------------------------------------------------------------------------------------

// Both edges of every slot box on one axis, from the first slot line left of (or above) the view;
// the grid ignores the origin, as snapping does.
static void dm__grid_axis(UiContext* ctx, bool vertical, float vis_min, float vis_max, float pitch, float inset,
                          float offset, float scale, float half, float across)
{
    float first = floorf((vis_min + pitch / 2) / pitch) * pitch - pitch / 2;
    float n = truncf((vis_max - first) / pitch);
    if (n < -1.0f) return;
    int32_t count = n + 2 < (float)DM_GRID_LINES_MAX ? (int32_t)(n + 2) : (int32_t)DM_GRID_LINES_MAX;
    for (int32_t k = 0; k < count; k++) {
        float edge = first + (float)k * pitch;
        float lines[2] = {edge + inset, edge + pitch - inset};
        for (int i = 0; i < (inset > 0.0f ? 2 : 1); i++) {
            float at = floorf((lines[i] - offset) * scale + half);
            UiRect r = vertical ? UiRect{at, 0.0f, 1.0f, fmaxf(1.0f, across)} : UiRect{0.0f, at, fmaxf(1.0f, across), 1.0f};
            ui_draw_rect(ctx, r, DM_GRID_LINE_COLOUR);
        }
    }
}

void ui_map_decoupled_draw_grid(UiContext* ctx)
{
    const MapView* v = ui_map_view();
    if (!g3_context()->style.snap_to_grid) return;
    if (!(v->pitch_x > 0.0f) || !(v->pitch_y > 0.0f)) return;
    if (v->pitch_x * v->scale < 4.0f && v->scale * v->pitch_y * v->aspect < 4.0f) return;
    if (!(v->visible_max_x > v->visible_min_x) || !(v->visible_max_y > v->visible_min_y)) return;
    float hp = v->pad_x / 2, vp = v->pad_y / 2;
    CHECK(hp >= 0.0f, "ui_map_decoupled_draw_grid: hp negative");
    CHECK(vp >= 0.0f, "ui_map_decoupled_draw_grid: vp negative");
    float w, h;
    ui_map_viewport_size(&w, &h);
    dm__grid_axis(ctx, true, v->visible_min_x, v->visible_max_x, v->pitch_x, hp, v->offset_x, v->scale, v->half_w, h);
    dm__grid_axis(ctx, false, v->visible_min_y, v->visible_max_y, v->pitch_y, vp, v->offset_y, v->scale, v->half_h, w);
}

void ui_map__push_decoupled_cell(float x, float y, uint32_t colour, uint8_t flags)
{
    const MapView* v = ui_map_view();
    float hp = v->pad_x / 2, vp = v->pad_y / 2;
    CHECK(hp >= 0.0f, "ui_map__push_decoupled_cell: hp negative");
    CHECK(vp >= 0.0f, "ui_map__push_decoupled_cell: vp negative");
    float l, t, r, b;
    ui_map_world_to_screen(x + hp, y + vp, &l, &t);
    ui_map_world_to_screen(x + v->pitch_x - hp, y + v->pitch_y - vp, &r, &b);
    l = floorf(l + 0.5f);
    t = floorf(t + 0.5f);
    r = floorf(r + 0.5f);
    b = floorf(b + 0.5f);
    gfx_cells_push(l, t, r - l, b - t, colour, flags);
}

void ui_map__dm_marquee_set(int which, bool active, float ax, float ay, float bx, float by)
{
    CHECK(which == 0 || which == 1, "ui_map__dm_marquee_set: which out of range");
    s_dm.marquee[which] = {(uint8_t)(active ? 1 : 0), ax, ay, bx, by};
}

bool ui_map__dm_marquee_get(int which, float* out_ax, float* out_ay, float* out_bx, float* out_by)
{
    CHECK(which == 0 || which == 1, "ui_map__dm_marquee_get: which out of range");
    const auto& mq = s_dm.marquee[which];
    *out_ax = mq.ax;
    *out_ay = mq.ay;
    *out_bx = mq.bx;
    *out_by = mq.by;
    return mq.active != 0;
}

// Both sets key a cell by its body's store key, so the grid pass and the free-position pass
// agree on it.
static uint64_t dm__cell_key(uint64_t row_hash, uint64_t col_hash) { return g3_cfp_pack3(row_hash, col_hash, ""); }

static void dm__set_put(DmCellKeySet** set, uint64_t row_hash, uint64_t col_hash, uint64_t mark = 1)
{
    uint64_t k = dm__cell_key(row_hash, col_hash);
    hmput(*set, k, mark);
}

static bool dm__set_has(DmCellKeySet* set, uint64_t row_hash, uint64_t col_hash, uint64_t mark = 1)
{
    // A lookup in no set would make one, in this copy of the pointer, lost at return: every cell
    // drawn while no cell is peeled leaked one.
    if (!set) return false;
    uint64_t k = dm__cell_key(row_hash, col_hash);
    ptrdiff_t at = hmgeti(set, k);
    return at >= 0 && set[at].value == mark;
}

static uint8_t dm__highlight(uint64_t row_hash, uint64_t col_hash, const char* object_id, float x, float y)
{
    if (dm_selection_contains(row_hash, col_hash, object_id)) return GFX_CELL_FLAG_OUTLINE;
    const MapView* v = ui_map_view();
    for (const auto& mq : s_dm.marquee)
        if (mq.active && ui_map__dm_marquee_contains(mq.ax, mq.ay, mq.bx, mq.by, x, y, v->pitch_x, v->pitch_y))
            return GFX_CELL_FLAG_OUTLINE;
    const ContextPanelHooks& cp = g_context_panel_hooks;
    if (cp.multi_cell_set_contains && cp.multi_cell_set_contains(row_hash, col_hash)) return GFX_CELL_FLAG_OUTLINE;
    return 0;
}

// A resident label the map hides because nothing of the other axis matches it.
static bool dm__label_hidden(int axis, const Label* l) { return ui_map_label_hidden(axis, l); }

// A slot drawn by neither pass: a heading, or a resident label the map hides.
static bool dm__slot_skipped(int axis, int64_t slot)
{
    int64_t n = 0;
    const uint8_t* marks = ui_map_heading_marks(axis, &n);
    if (marks && slot < n && marks[slot]) return true;
    return dm__label_hidden(axis, get_label_with_index(axis, slot));
}

// Colour of a cell body from what is still in its clump; false when the states say not to draw
// it. A cell whose objects are all pulled out keeps the empty colour.
static bool dm__body_colour(Map* m, uint64_t rh, uint64_t ch, const CellObjectColor* objs, int32_t n, uint32_t* colour,
                            uint8_t* flags)
{
    int32_t unpulled = 0;
    bool peeled = dm__set_has(s_dm.peeled_cells, rh, ch);
    uint64_t mask = ui_map__dm_container_mask(m, rh, ch, objs, n, peeled, &unpulled);
    *colour = gfx_get_empty_cell_color();
    *flags = UI_MAP_FLAG_EMPTY;
    return unpulled == 0 || g3_resolve_object_render(rh, ch, mask, colour, flags);
}

// The grid-slot pass over one visible slot.
static void dm__draw_grid_slot(Map* m, const MapStyle* st, int64_t r, int64_t c, const uint32_t* tex_colour,
                               const uint8_t* tex_flags)
{
    const MapView* v = ui_map_view();
    size_t i = (size_t)(r - v->window_row) * UI_MAP_TEXTURE_SIZE + (size_t)(c - v->window_col);
    uint32_t colour = tex_colour[i];
    uint8_t flags = tex_flags[i];
    float x, y;
    ui_map_cell_grid_top_left(r, c, &x, &y);
    const Label* rl = get_label_with_index(1, r);
    const Label* cl = get_label_with_index(2, c);
    if (!rl || !cl) {
        if (flags & (UI_MAP_FLAG_EMPTY | UI_MAP_FLAG_COLOURED)) ui_map__push_decoupled_cell(x, y, colour, flags);
        return;
    }
    int32_t n = 0;
    const CellObjectColor* objs = cell_object_colors_get(rl->db_index, cl->db_index, &n);
    bool hashed = rl->hash != 0 && cl->hash != 0;
    bool boxed = hashed && objs && n > 0;
    if (!boxed && !(flags & (UI_MAP_FLAG_EMPTY | UI_MAP_FLAG_COLOURED))) return;
    if (hashed) {
        if (const CellFreePos* p = g3_map_free_pos_lookup_obj(m, rl->hash, cl->hash, "")) {
            g3_free_pos_world(p, st, &x, &y);
            dm__set_put(&s_dm.moved_bodies, rl->hash, cl->hash, s_dm.moved_pass);
        }
        ui_map__dm_drag_preview(rl->hash, cl->hash, "", x, y, &x, &y);
    }
    if (boxed && !dm__body_colour(m, rl->hash, cl->hash, objs, n, &colour, &flags)) return;
    ui_map__push_decoupled_cell(x, y, colour, flags | dm__highlight(rl->hash, cl->hash, "", x, y));
}

// The free-position pass over one entry.
static void dm__draw_free_pos(Map* m, const MapStyle* st, const CellFreePos* p)
{
    const MapView* v = ui_map_view();
    float x, y;
    g3_free_pos_world(p, st, &x, &y);
    // A dragged item is culled where it is drawn: it may come into view from outside.
    ui_map__dm_drag_preview(p->row_hash, p->col_hash, p->object_id, x, y, &x, &y);
    if (x + v->pitch_x < v->visible_min_x || y + v->pitch_y < v->visible_min_y || x > v->visible_max_x ||
        y > v->visible_max_y)
        return;
    const Label* rl = get_label_with_hash(1, p->row_hash);
    const Label* cl = get_label_with_hash(2, p->col_hash);
    if (!rl || !cl || dm__label_hidden(1, rl) || dm__label_hidden(2, cl)) return;
    bool body = p->object_id[0] == 0;
    if (body && dm__set_has(s_dm.moved_bodies, p->row_hash, p->col_hash, s_dm.moved_pass)) return;
    int32_t n = 0;
    const CellObjectColor* objs = cell_object_colors_get(rl->db_index, cl->db_index, &n);
    uint32_t colour = gfx_get_empty_cell_color();
    uint8_t flags = UI_MAP_FLAG_EMPTY;
    if (!body || !objs || n <= 0) {
        const CellObjectColor* own = nullptr;
        for (int32_t k = 0; objs && k < n && !own; k++)
            if (strncmp(objs[k].object_id, p->object_id, CELL_OBJECT_ID_CAP) == 0) own = &objs[k];
        bool shown = own ? g3_resolve_object_render(p->row_hash, p->col_hash, own->mask, &colour, &flags)
                         : g3_resolve_cell_render(p->row_hash, p->col_hash, &colour, &flags);
        if (!shown) return;
    } else if (!dm__body_colour(m, p->row_hash, p->col_hash, objs, n, &colour, &flags)) {
        return;
    }
    ui_map__push_decoupled_cell(x, y, colour, flags | dm__highlight(p->row_hash, p->col_hash, p->object_id, x, y));
}

void ui_map_decoupled_draw_cells(void)
{
    const MapView* v = ui_map_view();
    if (v->rows_count < 1 || v->cols_count < 1 || !(v->pitch_x > 0.0f) || !(v->pitch_y > 0.0f)) return;
    Map* m = get_current_map();
    if (!m) return;
    float ox, oy;
    ui_map_current_decoupled_origin(&ox, &oy);
    int64_t r0, r1, c0, c1;
    ui_map_visible_slots(v->visible_min_y - oy, v->visible_max_y - oy, v->pitch_y, v->window_row, v->rows_count, &r0,
                         &r1);
    ui_map_visible_slots(v->visible_min_x - ox, v->visible_max_x - ox, v->pitch_x, v->window_col, v->cols_count, &c0,
                         &c1);
    // Keys of earlier passes stay in the moved set under older marks; once they outnumber the
    // map's free positions (another map, bodies moved back) the set starts empty again.
    s_dm.moved_pass++;
    if (hmlen(s_dm.moved_bodies) > 2 * arrlen(m->cell_free_positions) + 1024) hmfree(s_dm.moved_bodies);
    if (s_dm.peeled_map != m || s_dm.peeled_rev != m->free_positions_rev || m->free_positions_rev == 0) {
        hmfree(s_dm.peeled_cells);
        for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions); i++) {
            const CellFreePos* p = &m->cell_free_positions[i];
            if (p->object_id[0]) dm__set_put(&s_dm.peeled_cells, p->row_hash, p->col_hash);
        }
        s_dm.peeled_map = m;
        s_dm.peeled_rev = m->free_positions_rev;
    }
    const uint32_t* tex_colour = ui_map_viewport_colours();
    const uint8_t* tex_flags = ui_map_viewport_flags();
    // One style for the whole pass: finding it compares map ids, too dear to do for each of a
    // large map's free positions.
    const MapStyle* st = g3_map_layout_style(m);
    for (int64_t r = r0; r < r1; r++) {
        if (dm__slot_skipped(1, r)) continue;
        for (int64_t c = c0; c < c1; c++)
            if (!dm__slot_skipped(2, c)) dm__draw_grid_slot(m, st, r, c, tex_colour, tex_flags);
    }
    for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions); i++)
        dm__draw_free_pos(m, st, &m->cell_free_positions[i]);
}

void ui_map__cellframe_inset_world(const Cellframe* f, float* out_x, float* out_y, float* out_w, float* out_h)
{
    const MapView* v = ui_map_view();
    float hp = v->pad_x / 2, vp = v->pad_y / 2;
    CHECK(hp >= 0.0f, "cellframe_inset_world: hp negative");
    CHECK(vp >= 0.0f, "cellframe_inset_world: vp negative");
    float x, y, w, h;
    g3_cellframe_world(f, &g3_context()->style, &x, &y, &w, &h);
    *out_x = x + hp;
    *out_y = y + vp;
    *out_w = fmaxf(0.0f, w - 2 * hp);
    *out_h = fmaxf(0.0f, h - 2 * vp);
}

// The visible slots of [lo, hi) on one axis: neither headings nor hidden.
static int64_t dm__shown_slots(int axis, int64_t lo, int64_t hi)
{
    int64_t n = 0;
    for (int64_t s = lo; s < hi; s++) n += !dm__slot_skipped(axis, s);
    return n;
}

namespace {
// Which of a map's cellframes hold a span [a, b] of one axis wholly, for any span in a few steps:
// their low edges sorted with the set of frames at or below each, and their high edges sorted
// with the set of frames at or above each.
struct DmSpanMasks {
    int32_t n;
    float lo[MAP_CELLFRAMES_MAX], hi[MAP_CELLFRAMES_MAX];
    uint64_t lo_upto[MAP_CELLFRAMES_MAX + 1];  // frames among the k lowest low edges
    uint64_t hi_from[MAP_CELLFRAMES_MAX + 1];  // frames not among the k lowest high edges
};
}  // namespace

static void dm__span_masks_build(DmSpanMasks* s, const float* lo, const float* hi, int32_t n)
{
    CHECK(n >= 0 && n <= MAP_CELLFRAMES_MAX, "span_masks: frame count out of range");
    s->n = n;
    int32_t by_lo[MAP_CELLFRAMES_MAX], by_hi[MAP_CELLFRAMES_MAX];
    for (int32_t i = 0; i < n; i++) {
        int32_t j = i;
        for (; j > 0 && lo[by_lo[j - 1]] > lo[i]; j--) by_lo[j] = by_lo[j - 1];
        by_lo[j] = i;
        j = i;
        for (; j > 0 && hi[by_hi[j - 1]] > hi[i]; j--) by_hi[j] = by_hi[j - 1];
        by_hi[j] = i;
    }
    s->lo_upto[0] = 0;
    for (int32_t k = 0; k < n; k++) {
        s->lo[k] = lo[by_lo[k]];
        s->lo_upto[k + 1] = s->lo_upto[k] | (1ull << by_lo[k]);
        s->hi[k] = hi[by_hi[k]];
    }
    s->hi_from[n] = 0;
    for (int32_t k = n - 1; k >= 0; k--) s->hi_from[k] = s->hi_from[k + 1] | (1ull << by_hi[k]);
}

// The frames whose span starts at or before a and ends at or after b.
static uint64_t dm__span_masks_query(const DmSpanMasks* s, float a, float b)
{
    int32_t l = 0, h = s->n;
    while (l < h) {
        int32_t mid = (l + h) / 2;
        if (s->lo[mid] <= a) l = mid + 1;
        else h = mid;
    }
    uint64_t mask = s->lo_upto[l];
    l = 0;
    h = s->n;
    while (l < h) {
        int32_t mid = (l + h) / 2;
        if (s->hi[mid] < b) l = mid + 1;
        else h = mid;
    }
    return mask & s->hi_from[l];
}

// The grid slots [first, end) of one axis whose box (one pitch around the slot's centre, shifted
// by the free layout's origin) lies wholly in [lo, hi]; a slot's width of rounding is forgiven.
static void dm__grid_span(float lo, float hi, float pitch, float origin, int64_t count, int64_t* first, int64_t* end)
{
    double a = ceil(((double)lo - origin) / pitch + 0.5 - 1e-4);
    double b = floor(((double)hi - origin) / pitch - 0.5 + 1e-4) + 1.0;
    a = fmin(fmax(a, 0.0), (double)count);
    b = fmin(fmax(b, a), (double)count);
    *first = (int64_t)a;
    *end = (int64_t)b;
}

namespace {
// Everything the counts are computed from: the map's free positions (by their change number),
// its frames' geometry, the pitch and origin, the slot counts, the resident labels with their
// heading marks (label generation) and what the view hides. Equal keys give equal counts.
struct DmCountsKey {
    const Map* map;
    uint64_t free_positions_rev, label_generation, view_revision;
    int64_t rows, cols;
    float px, py, ox, oy;
    uint8_t show_nonmatching_rows, show_nonmatching_cols;
    int32_t n;
    struct {
        int32_t tl_col, tl_row, br_col, br_row;
        float tl_fx, tl_fy, br_fx, br_fy;
    } frames[MAP_CELLFRAMES_MAX];
};
struct DmCountsCache {
    bool valid;
    DmCountsKey key;
    uint32_t counts[MAP_CELLFRAMES_MAX];
};
DmCountsCache s_counts_cache;
}  // namespace

static void dm__counts_key(const Map* m, int32_t n, float px, float py, float ox, float oy, DmCountsKey* k)
{
    memset(k, 0, sizeof *k);  // padding included: keys are compared whole
    const MapView* v = ui_map_view();
    const G3Context* g3 = g3_context();
    k->map = m;
    k->free_positions_rev = m->free_positions_rev;
    k->label_generation = label_generation();
    k->view_revision = g3_view_revision();
    k->rows = v->rows_count;
    k->cols = v->cols_count;
    k->px = px;
    k->py = py;
    k->ox = ox;
    k->oy = oy;
    k->show_nonmatching_rows = g3->show_nonmatching_rows;
    k->show_nonmatching_cols = g3->show_nonmatching_cols;
    k->n = n;
    // The frames by content: at most 64 of them, and they are changed in place by the editing.
    for (int32_t i = 0; i < n; i++) {
        const Cellframe* f = &m->cellframes[i];
        k->frames[i] = {f->tl_col_idx, f->tl_row_idx, f->br_col_idx, f->br_row_idx,
                        f->tl_frac_x,  f->tl_frac_y,  f->br_frac_x,  f->br_frac_y};
    }
}

void ui_map__cellframe_counts(Map* m, const MapStyle* style, uint32_t* out_counts)
{
    CHECK(m && style && out_counts, "cellframe_counts: argument NULL");
    int32_t n = (int32_t)arrlen(m->cellframes);
    CHECK(n <= MAP_CELLFRAMES_MAX, "cellframe_counts: more frames than a map holds");
    if (n == 0) return;
    const MapView* v = ui_map_view();
    CHECK(v->rows_count >= 0, "cellframe_counts: map_rows negative");
    CHECK(v->cols_count >= 0, "cellframe_counts: map_cols negative");
    float px = style->cell_width + style->horizontal_padding, py = style->cell_height + style->vertical_padding;
    CHECK(px > 0.0f && py > 0.0f, "cellframe_counts: pitch not positive");
    float ox, oy;
    ui_map_current_decoupled_origin(&ox, &oy);
    // The walk below looks up two labels for every free position of the map: done again only
    // when something it reads changed, not every frame. A map whose positions carry no change
    // number is always counted afresh.
    static DmCountsKey key;
    dm__counts_key(m, n, px, py, ox, oy, &key);
    DmCountsCache* cache = &s_counts_cache;
    if (cache->valid && m->free_positions_rev != 0 && memcmp(&cache->key, &key, sizeof key) == 0) {
        memcpy(out_counts, cache->counts, (size_t)n * sizeof *out_counts);
        return;
    }
    float x0[MAP_CELLFRAMES_MAX], x1[MAP_CELLFRAMES_MAX], y0[MAP_CELLFRAMES_MAX], y1[MAP_CELLFRAMES_MAX];
    float c0[MAP_CELLFRAMES_MAX], c1[MAP_CELLFRAMES_MAX], r0[MAP_CELLFRAMES_MAX], r1[MAP_CELLFRAMES_MAX];
    int64_t count[MAP_CELLFRAMES_MAX];
    for (int32_t k = 0; k < n; k++) {
        float x, y, w, h;
        g3_cellframe_world(&m->cellframes[k], style, &x, &y, &w, &h);
        x0[k] = x;
        x1[k] = x + w;
        y0[k] = y;
        y1[k] = y + h;
        // The grid cells standing in the frame, wherever the origin has put the grid.
        int64_t rf, re, cf, ce;
        dm__grid_span(y, y + h, py, oy, v->rows_count, &rf, &re);
        dm__grid_span(x, x + w, px, ox, v->cols_count, &cf, &ce);
        count[k] = dm__shown_slots(1, rf, re) * dm__shown_slots(2, cf, ce);
        r0[k] = (float)rf;
        r1[k] = (float)(re - 1);
        c0[k] = (float)cf;
        c1[k] = (float)(ce - 1);
    }
    DmSpanMasks fx, fy, gx, gy;
    dm__span_masks_build(&fx, x0, x1, n);
    dm__span_masks_build(&fy, y0, y1, n);
    dm__span_masks_build(&gx, c0, c1, n);
    dm__span_masks_build(&gy, r0, r1, n);
    // One walk over the free positions serves every frame.
    for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions); i++) {
        const CellFreePos* p = &m->cell_free_positions[i];
        const Label* rl = get_label_with_hash(1, p->row_hash);
        const Label* cl = get_label_with_hash(2, p->col_hash);
        if (!rl || !cl || dm__label_hidden(1, rl) || dm__label_hidden(2, cl)) continue;
        // A moved box left its grid slot; an object pulled out of a cell leaves the box there.
        if (!p->object_id[0] && !dm__slot_skipped(1, rl->index) && !dm__slot_skipped(2, cl->index)) {
            uint64_t left = dm__span_masks_query(&gx, (float)cl->index, (float)cl->index) &
                            dm__span_masks_query(&gy, (float)rl->index, (float)rl->index);
            for (; left; left &= left - 1) count[__builtin_ctzll(left)]--;
        }
        float x, y;
        g3_free_pos_world(p, style, &x, &y);
        uint64_t in = dm__span_masks_query(&fx, x, x + px) & dm__span_masks_query(&fy, y, y + py);
        for (; in; in &= in - 1) count[__builtin_ctzll(in)]++;
    }
    for (int32_t k = 0; k < n; k++) {
        CHECK(count[k] >= 0, "cellframe_counts: a frame lost more cells than it spans");
        // A frame over a huge grid shows the largest count it can.
        out_counts[k] = count[k] > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)count[k];
    }
    cache->key = key;
    memcpy(cache->counts, out_counts, (size_t)n * sizeof *out_counts);
    cache->valid = true;
}

// One frame's box, header, name, separator and count; the screen box is its inset box.
static void dm__draw_cellframe(UiContext* ctx, const Cellframe* f, uint32_t item_count)
{
    const MapView* v = ui_map_view();
    const UiTheme* th = ui_theme(ctx);
    float x, y, w, h;
    ui_map__cellframe_inset_world(f, &x, &y, &w, &h);
    if (!(w > 0.0f) || !(h > 0.0f)) return;
    float sx, sy;
    ui_map_world_to_screen(x, y, &sx, &sy);
    float sw = w * v->scale, sh = h * v->scale;
    if (sw < 1.0f || sh < 1.0f) return;
    if (v->viewport_w > 0.0f && v->viewport_h > 0.0f &&
        !(sx + sw >= -sw && sy + sh >= -sw && sx <= v->viewport_w + sw && sy <= v->viewport_h + sw))
        return;
    float hh = ui_map__cellframe_header_h_world(ctx, f, th->font_md);
    uint32_t fill = f->bg_color ? f->bg_color : th->panel_bg;
    uint32_t border = f->border_color ? f->border_color : th->panel_border;
    uint32_t text = f->text_color ? f->text_color : th->text_normal;
    float s = f->text_size > 0.0f ? f->text_size : th->font_md;
    float p = truncf(th->pad) * v->scale;
    ui_draw_panel_chrome(ctx, UiRect{sx, sy - hh * v->scale, sw, sh + hh * v->scale}, fmaxf(0.0f, th->radius * v->scale),
                         fmaxf(0.5f, v->scale), fill, border);
    // Name, clipped to the header's first line.
    float hc = fmaxf(ceilf(2 * truncf(th->pad) + s), 2 * th->pad + th->font_lg_px) * v->scale;
    float y0 = sy - hh * v->scale + p;
    float a = fmaxf(0.0f, sw - 2 * p);
    ui_draw_scissor_push(ctx, UiRect{sx + p, y0, fmaxf(1.0f, a), hc});
    if (f->name.buffer[0]) {
        uint8_t style = f->bold ? UI_FONT_BOLD : 0;
        float cap = ui_text_cap_height(ctx, v->scale * s, style);
        ui__push_text_cmd(ctx, f->name.buffer, (uint32_t)strlen(f->name.buffer), UiVec2{sx + p, y0 + (cap + hc) / 2},
                          v->scale * s, UI_ALIGN_LEFT, text, style, 0.0f, 0);
    }
    ui_draw_scissor_pop(ctx);
    float ly = y0 + hc + truncf(th->pad) * v->scale;
    ui_draw_line(ctx, sx + p, ly, sx + p + a, ly, th->border, border);
    // The count at the body's bottom-right inside corner.
    char buf[16];
    int len = snprintf(buf, sizeof buf, "%u", item_count);
    CHECK(len > 0, "draw_cellframes: count snprintf");
    CHECK(len < (int)sizeof buf, "draw_cellframes: count buf");
    float size = th->font_md * v->scale;
    float cw = ui_text_measure_width(ctx, buf, (uint32_t)len, size, 0, 0.0f);
    if (sw - 2 * p > 0.0f && sh > p) {
        ui_draw_scissor_push(ctx, UiRect{sx, sy, sw, sh});
        ui__push_text_cmd(ctx, buf, (uint32_t)len, UiVec2{sx + sw - p - cw, sy + sh - p}, size, UI_ALIGN_LEFT, text, 0,
                          0.0f, 0);
        ui_draw_scissor_pop(ctx);
    }
}

void ui_map_decoupled_draw_cellframes(UiContext* ctx, uint32_t base, int32_t span)
{
    Map* m = get_current_map();
    if (!m) return;
    cellframe_z_recompact(m);
    ptrdiff_t n = arrlen(m->cellframes);
    if (n == 0) return;
    CHECK(ui_map_view()->scale > 0.0f, "ui_map_decoupled_draw_cellframes: scale not positive");
    uint8_t layer[MAP_CELLFRAMES_MAX];
    ui_map__cellframe_sublayers(m, span, layer);
    uint32_t counts[MAP_CELLFRAMES_MAX];
    ui_map__cellframe_counts(m, &g3_context()->style, counts);
    for (ptrdiff_t k = 0; k < n; k++) {
        ui_set_layer(ctx, base + layer[k]);
        dm__draw_cellframe(ctx, &m->cellframes[k], counts[k]);
    }
}

// Four lines around a window rectangle: top, right, bottom, left.
void ui_map__dm_outline(UiContext* ctx, float l, float t, float r, float b, float thickness, uint32_t colour)
{
    ui_draw_line_aa(ctx, l, t, r, t, thickness, colour);
    ui_draw_line_aa(ctx, r, t, r, b, thickness, colour);
    ui_draw_line_aa(ctx, r, b, l, b, thickness, colour);
    ui_draw_line_aa(ctx, l, b, l, t, thickness, colour);
}

void ui_map__draw_reset_box(UiContext* ctx)
{
    CHECK(ctx, "draw_reset_box: uic NULL");
    if (!g3_current_map_is_decoupled()) return;
    const MapView* v = ui_map_view();
    // 1. The reset box, each edge that lies in the window.
    float x, y, bw, bh;
    if (get_current_map() && g3_context()->style.show_reset_area && ui_map__reset_box_world(&x, &y, &bw, &bh)) {
        float W, H, l, t, r, b;
        ui_map_viewport_size(&W, &H);
        W = fmaxf(1.0f, W);
        H = fmaxf(1.0f, H);
        ui_map_world_to_screen(x, y, &l, &t);
        ui_map_world_to_screen(x + bw, y + bh, &r, &b);
        if (!(l > W || t > H || r < 0.0f || b < 0.0f)) {
            if (t >= 0.0f && t <= H) ui_draw_line_crisp(ctx, fmaxf(0.0f, l), t, fminf(r, W), t, 1.0f, DM_RESET_BOX_COLOUR);
            if (b >= 0.0f && b <= H) ui_draw_line_crisp(ctx, fmaxf(0.0f, l), b, fminf(r, W), b, 1.0f, DM_RESET_BOX_COLOUR);
            if (l >= 0.0f && l <= W) ui_draw_line_crisp(ctx, l, fmaxf(0.0f, t), l, fminf(b, H), 1.0f, DM_RESET_BOX_COLOUR);
            if (r >= 0.0f && r <= W) ui_draw_line_crisp(ctx, r, fmaxf(0.0f, t), r, fminf(b, H), 1.0f, DM_RESET_BOX_COLOUR);
        }
    }
    // 4. The cellframe being painted, snapped outward as the release will, its header above.
    if (s_dm.paint.active) {
        float hh = ui_map__bk_paint_header_h_world(ctx);
        float l = fminf(s_dm.paint.sx, s_dm.paint.ex), r = fmaxf(s_dm.paint.sx, s_dm.paint.ex);
        float t = fminf(s_dm.paint.sy, s_dm.paint.ey) + hh, b = fmaxf(s_dm.paint.sy, s_dm.paint.ey);
        if (v->pitch_x > 0.0f) {
            l = dm__slot_line_below(l, v->pitch_x);
            r = dm__slot_line_above(r, v->pitch_x);
        }
        if (v->pitch_y > 0.0f) {
            t = dm__slot_line_below(t, v->pitch_y);
            b = dm__slot_line_above(b, v->pitch_y);
        }
        float sl, st, sr, sb;
        ui_map_world_to_screen(l + v->pad_x / 2, t + v->pad_y / 2 - hh, &sl, &st);
        ui_map_world_to_screen(r - v->pad_x / 2, b - v->pad_y / 2, &sr, &sb);
        ui_map__dm_outline(ctx, sl, st, sr, sb, 1.5f, DM_PAINT_PREVIEW_COLOUR);
    }
}

// ---- Start-up and release ------------------------------------------------------------------------

static bool dm__current_map_has_free_objects(G3Context*)
{
    Map* m = get_current_map();
    return m && arrlen(m->cell_free_positions) > 0;
}

void ui_map_decoupled_register_hooks(void)
{
    g_ui_map_decoupled_hooks.dm_selection_clear = dm_selection_clear;
    g_ui_map_decoupled_hooks.dm_selection_add = dm_selection_add;
    g_ui_map_decoupled_hooks.free_pos_world = dm__free_pos_world;
    g_ui_map_decoupled_hooks.clump_slot = ui_map__dm_clump_slot_centre;
    G3Hooks h = g3_hooks();
    h.current_map_has_free_objects = dm__current_map_has_free_objects;
    g3_set_hooks(&h);
}

void ui_map_decoupled_shutdown(void)
{
    ui_map__dm_clear_selection();
    for (ptrdiff_t i = 0; i < shlen(s_dm.stash); i++) arrfree(s_dm.stash[i].value);
    shfree(s_dm.stash);
    s_dm.stash = nullptr;
    s_dm.seen_map_id[0] = 0;
    memset(&s_dm.origin, 0, sizeof s_dm.origin);
    memset(&s_dm.paint, 0, sizeof s_dm.paint);
    memset(&s_dm.resize, 0, sizeof s_dm.resize);
    memset(&s_dm.marquee, 0, sizeof s_dm.marquee);
    hmfree(s_dm.moved_bodies);
    hmfree(s_dm.peeled_cells);
    s_dm.peeled_map = nullptr;
    s_counts_cache.valid = false;
    ui_map__dm_select_shutdown();
    ui_map__dm_drag_shutdown();
}
