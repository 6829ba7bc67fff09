// ui_map_decoupled: the free layout's selection set, the per-map stash and the marquee geometry.

#include "mapview/ui_map_decoupled.h"

#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/ui_map.h"
#include "mapview/ui_map_hover_labels.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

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
    HoverAxisLabels* h = ui_map_hover_labels();
    h->pinned = 0;
    h->anchor_valid = 0;
    h->row_button_shown = 0;
    h->col_button_shown = 0;
    snprintf(s_dm.seen_map_id, sizeof s_dm.seen_map_id, "%s", id);
}

// ---- Marquee geometry ----------------------------------------------------------------------------

bool ui_map__dm_snapped_rect(float ax, float ay, float bx, float by, float pitch_x, float pitch_y, DmRect* out)
{
    if (!(pitch_x > 0.0f) || !(pitch_y > 0.0f)) return false;
    float dx = pitch_x, dy = pitch_y;
    DmRect r;
    r.left = (floorf((fminf(ax, bx) + dx / 2) / dx) - 0.5f) * dx;
    r.top = (floorf((fminf(ay, by) + dy / 2) / dy) - 0.5f) * dy;
    r.right = (ceilf((fmaxf(ax, bx) + dx / 2) / dx) - 0.5f) * dx;
    r.bottom = (ceilf((fmaxf(ay, by) + dy / 2) / dy) - 0.5f) * dy;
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
}
