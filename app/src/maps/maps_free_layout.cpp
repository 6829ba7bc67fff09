// The free layout of a map: slot/fraction coordinates and the store of free positions with its
// hash index, spatial index, dirty set and bulk slot patches.
#include "model/ports_axes.h"
#include "model/wire.h"
#include "maps/maps.h"
#include "maps/maps_hash_internal.h"
#include "maps/maps_open.h"
#include "model/ports_editors.h"
#include "model/view_types.h"
#include "model/ports_mapview.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdlib.h>
#include <string.h>

// Keeps the entries of a map's cell_free_positions array reachable in two ways: by a key hashed
// from row, column and object id, and by the slot an entry stands on. World coordinates become a
// slot index and a fraction per axis, and go back to world units through the cell pitch of a
// style. Both indexes store array positions, and cfp_bulk_gate stores the array length they were
// built for, so a lookup rebuilds them only when the two differ. Single edits patch the indexes in
// place, while a drag gathers its slot changes between bulk begin and end, applies them together
// and then appends new entries. Adding, moving or removing entries leaves marks in cfp_dirty and
// flags the map as changed. The last functions switch between grid and free layout and move an
// object out of its cell or back.
OS_FATAL_MODULE(maps_free_layout, "app/src/maps/maps_free_layout.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_free_layout_fatal, cond, msg)

namespace {

// These constants shape every key from g3_cfp_pack3. The receiving side recomputes that key and
// compares its hex text with the entity id a peer sent, so machines that talk to each other must
// use the same values.
const uint64_t kGolden = 0x9E3779B97F4A7C15ull;
const uint64_t kFnvBasis = 0x14650FB0739D0383ull;
const uint64_t kFnvPrime = 0x100000001B3ull;

bool cfp__is_open_map(const Map* m)
{
    const G3Context* ctx = g3_context();
    return map_id_equal(m->id, ctx->current_map_id);
}

void cfp__mark_changed(Map* m, bool save_needed)
{
    map_free_positions_changed(m);
    m->dirty = 1;
    // Only the open map raises the context's save_needed; any other map carries just its own dirty
    // flag.
    if (save_needed && cfp__is_open_map(m)) g3_context()->save_needed = 1;
}

void cfp__copy_obj(char dst[CELL_FREE_POS_OBJECT_ID_SIZE], const char* src)
{
    // NULL gives the empty id, and a longer id is cut to leave room for the terminator. The tail
    // is zeroed so the whole buffer is defined and can be copied at its full size.
    size_t n = src ? strnlen(src, CELL_FREE_POS_OBJECT_ID_SIZE - 1) : 0;
    if (n) memcpy(dst, src, n);
    memset(dst + n, 0, CELL_FREE_POS_OBJECT_ID_SIZE - n);
}

uint64_t cfp__key_of(const CellFreePos* p) { return g3_cfp_pack3(p->row_hash, p->col_hash, p->object_id); }
// Both keys are derived from the entry's current fields, so take the old key before changing a
// field, or the stale index entry can no longer be found.
uint64_t cfp__slot_of(const CellFreePos* p) { return g3_cfp_slot_key(p->col_idx, p->row_idx); }

// The range is half-open so that a point has one spelling: fraction 0.5 of slot 3 would be the
// same place as -0.5 of slot 4.
void cfp__check_frac(float f, const char* msg) { CHECK(isfinite(f) && f >= -0.5f && f < 0.5f, msg); }
}  // namespace

// ---- Coordinates --------------------------------------------------------------------------

void g3_axis_world_to_idx_frac(float w, float pitch, uint8_t snap, int32_t* out_idx, float* out_frac)
{
    CHECK(out_idx, "g3_axis_world_to_idx_frac: out_idx is NULL");
    CHECK(out_frac, "g3_axis_world_to_idx_frac: out_frac is NULL");
    CHECK(isfinite(w), "g3_axis_world_to_idx_frac: w not finite");
    CHECK(isfinite(pitch), "g3_axis_world_to_idx_frac: delta not finite");
    CHECK(pitch > 0.0f, "g3_axis_world_to_idx_frac: delta non-positive");
    // Single precision throughout, additions in this order: the stored positions were computed
    // this way and must land in the same slots again.
    float q = w / pitch;
    // The two halves add up to floor(q + 1), so slot idx covers [(idx - 1) * pitch, idx * pitch).
    // With pitch 100, w = 290 gives q = 2.9, b = 3.9 and idx 3.
    float a = q + 0.5f;
    float b = a + 0.5f;
    float d = floorf(b);
    // The bound is the largest float below 2^31. Staying under it keeps the cast to int32_t
    // defined and leaves room for the idx steps below.
    CHECK(isfinite(d) && fabsf(d) < 2147483520.0f, "g3_axis_world_to_idx_frac: w not finite");
    int32_t idx = (int32_t)d;
    // Snapping drops the offset but keeps the slot, so the point goes to the slot's centre: w =
    // 290 at pitch 100 becomes slot 3 with fraction 0, which reads back as 250.
    if (snap) {
        *out_idx = idx;
        *out_frac = 0.0f;
        return;
    }
    // The fraction is measured from the slot's centre. For w = 290, base is 2.5 * 100 = 250 and f
    // is 0.4; for w = 200, on the slot's lower edge, f is -0.5.
    float base = ((float)idx - 0.5f) * pitch;
    float f = (w - base) / pitch;
    // Rounding in the divisions and subtraction can leave f just outside the range near a slot
    // edge. Each step moves one slot over and shifts f by one, so the point stays where it is.
    while (f >= 0.5f) {
        f -= 1.0f;
        idx++;
    }
    while (f < -0.5f) {
        f += 1.0f;
        idx--;
    }
    CHECK(f >= -0.5f && f < 0.5f, "g3_axis_world_to_idx_frac: frac out of range");
    *out_idx = idx;
    *out_frac = f;
}

float g3_axis_idx_frac_to_world(int32_t idx, float frac, float pitch)
{
    CHECK(isfinite(frac), "g3_axis_idx_frac_to_world: frac not finite");
    CHECK(frac >= -0.5f && frac < 0.5f, "g3_axis_idx_frac_to_world: frac out of range");
    CHECK(isfinite(pitch), "g3_axis_idx_frac_to_world: delta not finite");
    CHECK(pitch > 0.0f, "g3_axis_idx_frac_to_world: delta non-positive");
    // Inverse of g3_axis_world_to_idx_frac, up to rounding: idx 3 with fraction 0.4 at pitch 100
    // gives 100 * (2.5 + 0.4) = 290.
    return pitch * (((float)idx - 0.5f) + frac);
}

void g3_decoupled_origin_world(const MapStyle* style, float* out_x, float* out_y)
{
    CHECK(style && out_x && out_y, "g3_decoupled_origin_world: style is NULL");
    CHECK(isfinite(style->decoupled_origin_x) && fabsf(style->decoupled_origin_x) <= MAP_ORIGIN_ABS_MAX,
          "g3_decoupled_origin_world: origin x out of range");
    CHECK(isfinite(style->decoupled_origin_y) && fabsf(style->decoupled_origin_y) <= MAP_ORIGIN_ABS_MAX,
          "g3_decoupled_origin_world: origin y out of range");
    // The pitch is the cell size plus its padding. The origin is stored in pitches, not world
    // units, so it scales along when the cells are resized.
    float px = style->cell_width + style->horizontal_padding;
    float py = style->cell_height + style->vertical_padding;
    CHECK(px > 0.0f && py > 0.0f, "g3_decoupled_origin_world: delta non-positive");
    *out_x = style->decoupled_origin_x * px;
    *out_y = style->decoupled_origin_y * py;
}

void g3_free_pos_world(const CellFreePos* p, const MapStyle* style, float* out_x, float* out_y)
{
    CHECK(p && style && out_x && out_y, "g3_free_pos_world: m is NULL");
    *out_x = g3_axis_idx_frac_to_world(p->col_idx, p->frac_x, style->cell_width + style->horizontal_padding);
    *out_y = g3_axis_idx_frac_to_world(p->row_idx, p->frac_y, style->cell_height + style->vertical_padding);
}

const MapStyle* g3_map_layout_style(const Map* m)
{
    // The open map is laid out with the context's style, other maps with the one they carry. Code
    // that converts positions must take its pitch from here, or the same slot lands at different
    // places.
    return cfp__is_open_map(m) ? &g3_context()->style : &m->style;
}

// ---- Keys and indexes ---------------------------------------------------------------------

uint64_t g3_cfp_pack3(uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    // Multiplying one side keeps the key dependent on order: a plain XOR would give (a, b) and (b,
    // a) the same key, and 0 whenever both hashes are equal.
    uint64_t k = col_hash ^ (row_hash * kGolden);
    // NULL and the empty id both mean the cell body, whose key comes from row and column alone.
    if (!object_id || !object_id[0]) return k;
    uint64_t h = kFnvBasis;
    for (int i = 0; i < CELL_FREE_POS_OBJECT_ID_SIZE && object_id[i]; i++) h = (h ^ (uint8_t)object_id[i]) * kFnvPrime;
    return (k * kGolden) ^ h;
}

// Both halves carry a bias of 2^30: stb_ds's hash of an 8-byte key shifts the fourth byte as a
// signed int, so a low half with its top bit set (any negative row) would sign-extend over the
// column and every slot of that row would share one probe chain. Biased, indexes within
// +-2^30 keep that bit clear.
static const uint32_t CFP_SLOT_BIAS = 1u << 30;

uint64_t g3_cfp_slot_key(int32_t col_idx, int32_t row_idx)
{
    // The additions are unsigned, so they wrap instead of overflowing and g3_cfp_slot_col and
    // g3_cfp_slot_row can undo them exactly. Column 2, row -1 packs as 0x40000002 above
    // 0x3FFFFFFF.
    return ((uint64_t)((uint32_t)col_idx + CFP_SLOT_BIAS) << 32) | (uint64_t)((uint32_t)row_idx + CFP_SLOT_BIAS);
}

int32_t g3_cfp_slot_col(uint64_t slot) { return (int32_t)((uint32_t)(slot >> 32) - CFP_SLOT_BIAS); }
int32_t g3_cfp_slot_row(uint64_t slot) { return (int32_t)((uint32_t)slot - CFP_SLOT_BIAS); }

void g3__cfp_drop_idx(Map* m)
{
    hmfree(m->cfp_hash_idx);
    hmfree(m->cfp_spatial_idx);
    // No array length equals -1, so the next g3__cfp_rebuild_idx builds both indexes afresh.
    m->cfp_bulk_gate = -1;
}

void g3__cfp_rebuild_idx(Map* m)
{
    CHECK(m, "g3__cfp_rebuild_idx: m is NULL");
    int64_t n = arrlen(m->cell_free_positions);
    // Only a change of length is noticed here. Code that alters an entry's key or slot without
    // changing the length must patch the index itself or reset the gate.
    if (m->cfp_bulk_gate == n) return;
    hmfree(m->cfp_hash_idx);
    hmfree(m->cfp_spatial_idx);
    for (int64_t i = 0; i < n; i++) {
        maps__hm_put(m->cfp_hash_idx, cfp__key_of(&m->cell_free_positions[i]), (int32_t)i);
        maps__hm_put(m->cfp_spatial_idx, cfp__slot_of(&m->cell_free_positions[i]), (int32_t)i);
    }
    m->cfp_bulk_gate = n;
}

static int32_t cfp__find(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    int64_t n = arrlen(m->cell_free_positions);
    // An empty array returns before the rebuild, so the indexes may still be stale afterwards. The
    // insert path and the pull-out handle that case themselves.
    if (n == 0) return -1;
    g3__cfp_rebuild_idx(m);
    // The 64-bit key alone decides the match and the stored triple is not compared. A caller that
    // has to tell colliding triples apart compares the fields itself, as recv__entry does.
    ptrdiff_t at = maps__hm_geti(m->cfp_hash_idx, g3_cfp_pack3(row_hash, col_hash, object_id));
    if (at < 0) return -1;
    int32_t i = m->cfp_hash_idx[at].value;
    CHECK(i >= 0 && i < n, "g3_map_free_pos_lookup_obj: hash idx out of range");
    return i;
}

CellFreePos* g3_map_free_pos_lookup_obj(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    CHECK(m, "g3_map_free_pos_lookup_obj: m is NULL");
    int32_t i = cfp__find(m, row_hash, col_hash, object_id);
    // The pointer leads into the array itself. An insert may reallocate the array and a removal
    // may move another entry into this place, so do not hold it across either.
    return i < 0 ? nullptr : &m->cell_free_positions[i];
}

bool g3_map_free_pos_at_obj(Map* m, int32_t col_idx, int32_t row_idx, uint64_t* out_rh, uint64_t* out_ch,
                            char* out_obj)
{
    CHECK(m, "g3_map_free_pos_at_obj: m is NULL");
    int64_t n = arrlen(m->cell_free_positions);
    if (n == 0) return false;
    g3__cfp_rebuild_idx(m);
    ptrdiff_t at = maps__hm_geti(m->cfp_spatial_idx, g3_cfp_slot_key(col_idx, row_idx));
    if (at < 0) return false;
    int32_t i = m->cfp_spatial_idx[at].value;
    CHECK(i >= 0 && i < n, "g3_map_free_pos_at_obj: stale spatial-index entry");
    const CellFreePos* p = &m->cell_free_positions[i];
    // Each output may be NULL. They are written only on success, and out_obj must have room for
    // CELL_FREE_POS_OBJECT_ID_SIZE bytes.
    if (out_rh) *out_rh = p->row_hash;
    if (out_ch) *out_ch = p->col_hash;
    if (out_obj) memcpy(out_obj, p->object_id, CELL_FREE_POS_OBJECT_ID_SIZE);
    return true;
}

// ---- Dirty set ----------------------------------------------------------------------------

void g3__cfp_dirty_mark_upsert(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id,
                               int32_t array_idx)
{
    CHECK(m, "g3__cfp_dirty_mark_upsert: m is NULL");
    CHECK(array_idx >= 0, "g3__cfp_dirty_mark_upsert: array_idx negative");
    CellFreePosDirty d;
    d.row_hash = row_hash;
    d.col_hash = col_hash;
    cfp__copy_obj(d.object_id, object_id);
    d.array_idx = array_idx;
    // There is one mark per key and the latest one wins, so an upsert after a delete leaves only
    // the upsert. The key is made from the copied id, so it matches the id stored in the mark.
    maps__hm_put(m->cfp_dirty, g3_cfp_pack3(row_hash, col_hash, d.object_id), d);
}

void g3__cfp_dirty_mark_delete(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    CHECK(m, "g3__cfp_dirty_mark_delete: m is NULL");
    CellFreePosDirty d;
    d.row_hash = row_hash;
    d.col_hash = col_hash;
    cfp__copy_obj(d.object_id, object_id);
    // A negative index is what tells a delete from an upsert; g3_map_remove_free_pos_obj relies on
    // it when it renumbers marks.
    d.array_idx = -1;
    maps__hm_put(m->cfp_dirty, g3_cfp_pack3(row_hash, col_hash, d.object_id), d);
}

// ---- Insert, update, remove ---------------------------------------------------------------

void g3_map_set_free_pos_indexed_obj(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id,
                                     int32_t col_idx, int32_t row_idx, float frac_x, float frac_y)
{
    CHECK(m, "g3_map_set_free_pos_indexed_obj: m is NULL");
    CHECK(row_hash != 0, "g3_map_set_free_pos_indexed_obj: row_hash is 0");
    CHECK(col_hash != 0, "g3_map_set_free_pos_indexed_obj: col_hash is 0");
    cfp__check_frac(frac_x, "g3_map_set_free_pos_indexed_obj: frac_x out of range");
    cfp__check_frac(frac_y, "g3_map_set_free_pos_indexed_obj: frac_y out of range");
    // Bulk patches name entries by array index and expect the indexes to match the array, so a
    // single insert or move may not run between begin and end.
    CHECK(m->cfp_bulk_depth == 0,
          "g3_map_set_free_pos_indexed_obj: called inside a bulk patch — collect into CellFreePosPatch[] and call "
          "g3_map_free_pos_patch_bulk");
    char obj[CELL_FREE_POS_OBJECT_ID_SIZE];
    cfp__copy_obj(obj, object_id);
    // Besides finding the entry, this brings the indexes up to date for a non-empty array, which
    // both branches below depend on.
    int32_t i = cfp__find(m, row_hash, col_hash, object_id);
    if (i >= 0) {
        CellFreePos* p = &m->cell_free_positions[i];
        uint64_t old_slot = cfp__slot_of(p);
        p->col_idx = col_idx;
        p->row_idx = row_idx;
        p->frac_x = frac_x;
        p->frac_y = frac_y;
        uint64_t new_slot = cfp__slot_of(p);
        // A move within the same slot changes only the fractions, which neither index holds.
        if (new_slot != old_slot) {
            ptrdiff_t at = maps__hm_geti(m->cfp_spatial_idx, old_slot);
            // The old slot is released only if it still names this entry, so another entry that
            // has been indexed there since keeps its place. The new slot is expected to be free,
            // as the index has room for one holder per slot.
            if (at >= 0 && m->cfp_spatial_idx[at].value == i) maps__hm_del(m->cfp_spatial_idx, old_slot);
            maps__hm_put(m->cfp_spatial_idx, new_slot, i);
        }
    } else {
        int64_t n = arrlen(m->cell_free_positions);
        CHECK(n < CFP_ENTRIES_MAX - 1, "g3_map_set_free_pos_indexed_obj: array unreasonably large");
        // cfp__find skipped the rebuild for the empty array, so a gate of -1 can still stand here,
        // for example after a clear. Starting from empty indexes with gate 0 satisfies the check
        // below.
        if (n == 0 && m->cfp_bulk_gate != 0) {
            hmfree(m->cfp_hash_idx);
            hmfree(m->cfp_spatial_idx);
            m->cfp_bulk_gate = 0;
        }
        CHECK(m->cfp_bulk_gate == n, "g3_map_set_free_pos_indexed_obj: index length drifted from array");
        CellFreePos p;
        p.row_hash = row_hash;
        p.col_hash = col_hash;
        memcpy(p.object_id, obj, sizeof obj);
        p.col_idx = col_idx;
        p.row_idx = row_idx;
        p.frac_x = frac_x;
        p.frac_y = frac_y;
        arrput(m->cell_free_positions, p);
        i = (int32_t)n;
        maps__hm_put(m->cfp_hash_idx, cfp__key_of(&p), i);
        maps__hm_put(m->cfp_spatial_idx, cfp__slot_of(&p), i);
        // The two puts above already cover the new entry. Moving the gate along spares the next
        // lookup a rebuild of the whole array.
        m->cfp_bulk_gate = n + 1;
    }
    g3__cfp_dirty_mark_upsert(m, row_hash, col_hash, obj, i);
    cfp__mark_changed(m, true);
}

bool g3_map_remove_free_pos_obj(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    CHECK(m, "g3_map_remove_free_pos_obj: m is NULL");
    int32_t i = cfp__find(m, row_hash, col_hash, object_id);
    if (i < 0) return false;
    int32_t last = (int32_t)arrlen(m->cell_free_positions) - 1;
    // A copy is needed because the last entry may overwrite this place, while the removed entry's
    // keys are still used for the indexes and the delete mark.
    CellFreePos gone = m->cell_free_positions[i];
    maps__hm_del(m->cfp_hash_idx, cfp__key_of(&gone));
    maps__hm_del(m->cfp_spatial_idx, cfp__slot_of(&gone));
    // The last entry fills the gap so nothing else shifts. Removing index 1 of 5 moves entry 4 to
    // index 1, and only that entry's index values and dirty mark need correcting.
    if (i != last) {
        CellFreePos* moved = &m->cell_free_positions[i];
        *moved = m->cell_free_positions[last];
        uint64_t k = cfp__key_of(moved);
        maps__hm_put(m->cfp_hash_idx, k, i);
        maps__hm_put(m->cfp_spatial_idx, cfp__slot_of(moved), i);
        ptrdiff_t d = maps__hm_geti(m->cfp_dirty, k);
        // An upsert mark stores an array index and has to follow the moved entry. A delete mark
        // keeps its -1, or it would turn into an upsert.
        if (d >= 0 && m->cfp_dirty[d].value.array_idx >= 0) m->cfp_dirty[d].value.array_idx = i;
    }
    arrsetlen(m->cell_free_positions, last);
    // The indexes were patched to match the shorter array, so the gate follows the new length and
    // no rebuild is due.
    m->cfp_bulk_gate = last;
    g3__cfp_dirty_mark_delete(m, gone.row_hash, gone.col_hash, gone.object_id);
    cfp__mark_changed(m, true);
    return true;
}

// ---- Pull-out -----------------------------------------------------------------------------

bool g3_map_object_pull_out(Map* m, uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    CHECK(m, "g3_map_object_pull_out: m is NULL");
    CHECK(object_id && object_id[0], "g3_map_object_pull_out: default object '' is the cell body, not pullable");
    if (g3_map_free_pos_lookup_obj(m, row_hash, col_hash, object_id)) return false;
    // Without the label hook there is no way to learn which slot the cell has in the grid, so the
    // object stays put.
    if (!g_labels_hooks.label_slot_with_hash) return false;
    int32_t base_row = 0, base_col = 0;
    if (!g_labels_hooks.label_slot_with_hash(1, row_hash, &base_row)) return false;
    if (!g_labels_hooks.label_slot_with_hash(2, col_hash, &base_col)) return false;
    const CellFreePos* body = g3_map_free_pos_lookup_obj(m, row_hash, col_hash, "");
    // If the cell body has itself been placed freely, the search starts around where it stands now
    // instead of its grid slot.
    if (body) {
        base_col = body->col_idx;
        base_row = body->row_idx;
    }
    // With an empty array the lookups above did not refresh the spatial index, so it must not be
    // consulted; the base slot is then taken at once.
    bool empty = arrlen(m->cell_free_positions) == 0;
    // Radius 0 tries the base slot itself, then each ring is walked from its lowest row and
    // column. If the body holds the base slot, the first candidate is one row and one column
    // before it.
    for (int32_t r = 0; r <= CFP_PULL_OUT_RADIUS_MAX; r++) {
        for (int32_t dy = -r; dy <= r; dy++) {
            for (int32_t dx = -r; dx <= r; dx++) {
                // Only the ring's border is visited, since smaller radii covered the inside: at r
                // = 2 that is 16 of the 25 slots.
                if (dx > -r && dx < r && dy > -r && dy < r) continue;  // inside the ring
                int32_t c = base_col + dx, w = base_row + dy;
                if (!empty && maps__hm_geti(m->cfp_spatial_idx, g3_cfp_slot_key(c, w)) >= 0) continue;
                g3_map_set_free_pos_indexed_obj(m, row_hash, col_hash, object_id, c, w, 0.0f, 0.0f);
                return true;
            }
        }
    }
    // Every slot within the radius is taken: the object stays in its cell.
    return false;
}

// ---- Bulk slot patches and drag settle ----------------------------------------------------

void g3_map_free_pos_patch_bulk_begin(Map* m)
{
    CHECK(m, "g3_map_free_pos_patch_bulk_begin: m is NULL");
    CHECK(m->cfp_bulk_depth >= 0, "g3_map_free_pos_patch_bulk_begin: depth went negative");
    CHECK(m->cfp_bulk_depth < INT32_MAX, "g3_map_free_pos_patch_bulk_begin: depth overflow");
    // A counter rather than a flag lets begin and end pairs nest; single inserts stay barred until
    // the outermost end.
    m->cfp_bulk_depth++;
}

void g3_map_free_pos_patch_bulk_end(Map* m)
{
    CHECK(m, "g3_map_free_pos_patch_bulk_end: m is NULL");
    CHECK(m->cfp_bulk_depth > 0, "g3_map_free_pos_patch_bulk_end: end without matching begin");
    m->cfp_bulk_depth--;
}

void g3_map_free_pos_patch_bulk(Map* m, const CellFreePosPatch* patches, int32_t count)
{
    CHECK(m, "g3_map_free_pos_patch_bulk: m is NULL");
    if (count <= 0) return;
    int64_t n = arrlen(m->cell_free_positions);
    // Nothing is rebuilt here, so the caller brings the indexes up to date before it changes any
    // entry. This function patches only the spatial index; writing the new columns and rows into
    // the entries is the caller's part.
    CHECK(m->cfp_bulk_gate == n, "g3_map_free_pos_patch_bulk: gate not open (caller mutated arrlen)");
    // An occupied target is allowed only when its holder moves in the same call (a swap).
    // Which entries move in this call: a flag per array index.
    uint8_t* moving = (uint8_t*)calloc((size_t)n, 1);
    CHECK(moving, "g3_map_free_pos_patch_bulk: out of memory");
    for (int32_t j = 0; j < count; j++) {
        CHECK(patches[j].arr_idx >= 0 && patches[j].arr_idx < n, "g3_map_free_pos_patch_bulk: arr_idx out of range");
        moving[patches[j].arr_idx] = 1;
    }
    // The index is still untouched at this point, so it names who held each target before the
    // move. In a swap, entry 0 aims at entry 1's slot and passes because entry 1 is flagged as
    // moving.
    for (int32_t j = 0; j < count; j++) {
        ptrdiff_t at = maps__hm_geti(m->cfp_spatial_idx, patches[j].new_ckey);
        if (at >= 0) {
            CHECK(moving[m->cfp_spatial_idx[at].value],
                  "g3_map_free_pos_patch_bulk: new_ckey collides with bystander free_pos entry — caller must block or "
                  "clear the conflict before calling patch_bulk");
        }
    }
    free(moving);
    // The old slots are all vacated before any new one is claimed. For a swap of A and B, both
    // keys go first, then B is put for entry 0 and A for entry 1.
    for (int32_t j = 0; j < count; j++) {
        CHECK(patches[j].arr_idx >= 0 && patches[j].arr_idx < n, "g3_map_free_pos_patch_bulk: arr_idx out of range");
        ptrdiff_t at = maps__hm_geti(m->cfp_spatial_idx, patches[j].old_ckey);
        if (at >= 0 && m->cfp_spatial_idx[at].value == patches[j].arr_idx) maps__hm_del(m->cfp_spatial_idx, patches[j].old_ckey);
    }
    for (int32_t j = 0; j < count; j++) maps__hm_put(m->cfp_spatial_idx, patches[j].new_ckey, patches[j].arr_idx);
    // If two patches aimed at one slot, the later put replaced the earlier one. Reading the slots
    // back exposes that, because the first patch finds the other's array index.
    for (int32_t j = 0; j < count; j++) {
        ptrdiff_t at = maps__hm_geti(m->cfp_spatial_idx, patches[j].new_ckey);
        CHECK(at >= 0 && m->cfp_spatial_idx[at].value == patches[j].arr_idx,
              "g3_map_free_pos_patch_bulk: two patches share a new_ckey");
    }
}

void g3_map_apply_drag_settle_world_obj(Map* m, const uint64_t* row_hashes, const uint64_t* col_hashes,
                                        const char* const* object_ids, const float* target_x,
                                        const float* target_y, int32_t count)
{
    CHECK(m, "g3_map_apply_drag_settle_world_obj: m is NULL");
    CHECK(count >= 0 && count <= CFP_DRAG_PATCH_MAX, "g3_map_apply_drag_settle_world_obj: count exceeds patch buffer cap");
    if (count == 0) return;
    CHECK(row_hashes && col_hashes && target_x && target_y, "g3_map_apply_drag_settle_world_obj: m is NULL");
    const MapStyle* st = g3_map_layout_style(m);
    float px = st->cell_width + st->horizontal_padding;
    float py = st->cell_height + st->vertical_padding;
    CHECK(px > 0.0f && py > 0.0f, "g3_map_apply_drag_settle_world_obj: delta non-positive");
    uint8_t snap = st->snap_to_grid;
    g3_map_free_pos_patch_bulk_begin(m);
    // This has to come before any entry moves. The first pass leaves the array length alone, so
    // the lookups in it keep using these indexes and never rebuild from half-moved entries.
    g3__cfp_rebuild_idx(m);
    CellFreePosPatch* patches = nullptr;
    arrsetcap(patches, count);
    int64_t n0 = arrlen(m->cell_free_positions);
    // Per array index: moved in this call. Per item: found in the first pass.
    uint8_t* seen = (uint8_t*)calloc((size_t)(n0 > 0 ? n0 : 1), 1);
    uint8_t* found = (uint8_t*)calloc((size_t)count, 1);
    // Both sizes are at least 1, because calloc may return NULL for a zero size and that would
    // look like a failed allocation.
    CHECK(seen && found, "g3_map_apply_drag_settle_world_obj: out of memory");
    bool changed = false;
    for (int32_t j = 0; j < count; j++) {
        CHECK(row_hashes[j] != 0, "g3_map_apply_drag_settle_world_obj: row_hash is 0");
        CHECK(col_hashes[j] != 0, "g3_map_apply_drag_settle_world_obj: col_hash is 0");
        CHECK(isfinite(target_x[j]), "g3_map_apply_drag_settle_world_obj: target_x not finite");
        CHECK(isfinite(target_y[j]), "g3_map_apply_drag_settle_world_obj: target_y not finite");
        const char* obj = object_ids ? object_ids[j] : "";
        int32_t i = cfp__find(m, row_hashes[j], col_hashes[j], obj);
        // Items without an entry wait for the second pass, since appending here would change the
        // length the patches are checked against.
        if (i < 0) continue;
        CHECK(!seen[i], "g3_map_apply_drag_settle_world_obj: duplicate (rh,ch) in one call");
        seen[i] = 1;
        found[j] = 1;
        CellFreePos* p = &m->cell_free_positions[i];
        // Read before the conversions below overwrite the column and row, as the patch needs the
        // slot the index still lists.
        uint64_t old_slot = cfp__slot_of(p);
        g3_axis_world_to_idx_frac(target_x[j], px, snap, &p->col_idx, &p->frac_x);
        g3_axis_world_to_idx_frac(target_y[j], py, snap, &p->row_idx, &p->frac_y);
        uint64_t new_slot = cfp__slot_of(p);
        // An unchanged slot needs no patch, but the fraction may differ, so the dirty mark is set
        // either way.
        if (new_slot != old_slot) arrput(patches, (CellFreePosPatch{i, old_slot, new_slot}));
        g3__cfp_dirty_mark_upsert(m, p->row_hash, p->col_hash, p->object_id, i);
        changed = true;
    }
    free(seen);
    g3_map_free_pos_patch_bulk(m, patches, (int32_t)arrlen(patches));
    arrfree(patches);
    g3_map_free_pos_patch_bulk_end(m);
    // New items are appended only after the bulk patch is closed, when the array may grow again.
    for (int32_t j = 0; j < count; j++) {
        if (found[j]) continue;
        const char* obj = object_ids ? object_ids[j] : "";
        // When a new item is listed twice, the first append is found here and its target stands.
        // An existing entry listed twice is fatal in the first pass instead.
        if (cfp__find(m, row_hashes[j], col_hashes[j], obj) >= 0) continue;  // a duplicate new item
        CHECK(arrlen(m->cell_free_positions) < CFP_ENTRIES_MAX - 1,
              "g3_map_apply_drag_settle_world_obj: array unreasonably large");
        CellFreePos p;
        p.row_hash = row_hashes[j];
        p.col_hash = col_hashes[j];
        cfp__copy_obj(p.object_id, obj);
        g3_axis_world_to_idx_frac(target_x[j], px, snap, &p.col_idx, &p.frac_x);
        g3_axis_world_to_idx_frac(target_y[j], py, snap, &p.row_idx, &p.frac_y);
        arrput(m->cell_free_positions, p);
        // The append skipped the indexes, so the gate is reset and the next lookup rebuilds them
        // with the new entry.
        m->cfp_bulk_gate = -1;
        g3__cfp_dirty_mark_upsert(m, p.row_hash, p.col_hash, p.object_id, (int32_t)arrlen(m->cell_free_positions) - 1);
        changed = true;
    }
    free(found);
    if (changed) cfp__mark_changed(m, true);
    g3_map_free_pos_idx_assert_coherent(m);
}

void g3_map_free_pos_idx_assert_coherent(Map* m)
{
    CHECK(m, "g3_map_free_pos_idx_assert_coherent: m is NULL");
    int64_t n = arrlen(m->cell_free_positions);
    // Stale indexes are not an error, since the next lookup rebuilds them. A drag whose last step
    // was an append therefore ends here without a check.
    if (m->cfp_bulk_gate != n) return;
    // Equal lengths together with every entry being found under its own array index prove that no
    // two entries share a key or a slot, and that no leftover index entries remain.
    CHECK(hmlen(m->cfp_hash_idx) == n, "g3_map_free_pos_idx_assert_coherent: hash idx length differs from array");
    CHECK(hmlen(m->cfp_spatial_idx) == n, "g3_map_free_pos_idx_assert_coherent: spatial idx length differs from array");
    for (int64_t i = 0; i < n; i++) {
        ptrdiff_t a = maps__hm_geti(m->cfp_hash_idx, cfp__key_of(&m->cell_free_positions[i]));
        CHECK(a >= 0, "g3_map_free_pos_idx_assert_coherent: hash idx missing entry");
        CHECK(m->cfp_hash_idx[a].value == i, "g3_map_free_pos_idx_assert_coherent: hash idx points to wrong arr_idx");
        ptrdiff_t s = maps__hm_geti(m->cfp_spatial_idx, cfp__slot_of(&m->cell_free_positions[i]));
        CHECK(s >= 0, "g3_map_free_pos_idx_assert_coherent: spatial idx missing entry");
        CHECK(m->cfp_spatial_idx[s].value == i,
              "g3_map_free_pos_idx_assert_coherent: spatial idx points to wrong arr_idx");
    }
}

// ---- Clearing -----------------------------------------------------------------------------

void g3_map_clear_free_pos_fracs(Map* m)
{
    CHECK(m, "g3_map_clear_free_pos_fracs: m is NULL");
    bool changed = false;
    for (int64_t i = 0; i < arrlen(m->cell_free_positions); i++) {
        CellFreePos* p = &m->cell_free_positions[i];
        // Zeroing fractions moves entries to their slot centres and leaves every slot as it was,
        // so both indexes stay valid. The dirty set gets no marks from this.
        if (p->frac_x != 0.0f || p->frac_y != 0.0f) {
            p->frac_x = 0.0f;
            p->frac_y = 0.0f;
            changed = true;
        }
    }
    if (changed) cfp__mark_changed(m, false);
}

void g3_map_clear_cell_free_positions(Map* m)
{
    CHECK(m, "g3_map_clear_cell_free_positions: m is NULL");
    int64_t n = arrlen(m->cell_free_positions);
    CHECK(n < CFP_ENTRIES_MAX, "g3_map_clear_cell_free_positions: array unreasonably large");
    if (n == 0) {
        g3__cfp_drop_idx(m);
        return;
    }
    // The marks are made while the entries still exist, because they copy the ids. Each replaces
    // any upsert mark under its key, so none keeps an index into the freed array.
    for (int64_t i = 0; i < n; i++) {
        const CellFreePos* p = &m->cell_free_positions[i];
        g3__cfp_dirty_mark_delete(m, p->row_hash, p->col_hash, p->object_id);
    }
    arrfree(m->cell_free_positions);
    g3__cfp_drop_idx(m);
    cfp__mark_changed(m, false);
}

// ---- Layout switch ----------------------------------------------------------------------------

void g3_map_toggle_decoupled(Map* m)
{
    CHECK(m, "g3_map_toggle_decoupled: m is NULL");
    G3Context* ctx = g3_context();
    g3__view_prefs_ensure_loaded(ctx);
    const MapViewPrefs* e = g3__view_prefs_find(ctx, m->id);
    // A map without stored view preferences counts as grid, so its first toggle goes to the free
    // layout.
    uint8_t to_free = e && e->decoupled ? 0 : 1;
    g3_map_set_decoupled(m->id, to_free);
    if (to_free && g_labels_hooks.outline_gaps_clear) g_labels_hooks.outline_gaps_clear();
    if (g_ui_map_hooks.ui_map_view_apply) g_ui_map_hooks.ui_map_view_apply(m, to_free ? UI_MAP_MODE_FREE : UI_MAP_MODE_GRID);
    // What follows refreshes state of the map on screen, so another map stops here with just its
    // layout preference and view changed.
    if (!cfp__is_open_map(m)) return;
    if (g_labels_hooks.set_empty_cell_color_from_states) g_labels_hooks.set_empty_cell_color_from_states();
    if (g_labels_hooks.cell_window_bounds_reset) g_labels_hooks.cell_window_bounds_reset();
    if (g_net_hooks.host_invalidate_map) g_net_hooks.host_invalidate_map(m->id, 0);
    if (net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace) {
        g3_count_view_change(ctx);
        if (g_net_hooks.client_sync_map_view) g_net_hooks.client_sync_map_view();
        if (g_labels_hooks.cell_data_query_refetch) g_labels_hooks.cell_data_query_refetch();
    }
}

void g3_map_object_return(const char* object_id)
{
    if (!object_id || !object_id[0]) return;
    Map* m = get_current_map();
    if (!m) return;
    uint64_t rh = 0, ch = 0;
    if (g_cell_panel_hooks.shown_cell) g_cell_panel_hooks.shown_cell(&rh, &ch);
    // Both hashes stay 0 when the hook is not set or no cell is shown, and then there is no cell
    // to act on.
    if (rh == 0 || ch == 0) return;
    const UiMapDecoupledHooks& sel = g_ui_map_decoupled_hooks;
    // This works as a toggle: an object that is already free goes back into its cell, any other
    // one is pulled out.
    if (g3_map_free_pos_lookup_obj(m, rh, ch, object_id)) {
        if (!g3_map_remove_free_pos_obj(m, rh, ch, object_id)) return;
        if (g_cell_panel_hooks.clear_selected_object) g_cell_panel_hooks.clear_selected_object();
        if (sel.dm_selection_clear) sel.dm_selection_clear();
        // The object no longer has a position of its own, so the selection passes to the cell
        // body, named by the empty id.
        if (sel.dm_selection_add) sel.dm_selection_add(rh, ch, "");
        return;
    }
    // A failed pull-out, for instance with no free slot in range, leaves the selection and the
    // panel as they were.
    if (!g3_map_object_pull_out(m, rh, ch, object_id)) return;
    if (sel.dm_selection_clear) sel.dm_selection_clear();
    if (sel.dm_selection_add) sel.dm_selection_add(rh, ch, object_id);
    if (g_cell_panel_hooks.reset_hover) g_cell_panel_hooks.reset_hover();
    if (g_cell_panel_hooks.hide_cell_context_panel) g_cell_panel_hooks.hide_cell_context_panel();
}
