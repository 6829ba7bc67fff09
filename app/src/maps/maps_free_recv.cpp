// Received free positions (kind 6) and cell frames (kind 0): the checks every item passes, the
// stage of one batch's free positions, their apply to a map, and the host's and a participant's
// commits. Peer data never reaches a fatal check: what cannot be used is refused on the host
// (the batch is answered as refused) and skipped on a participant.
#include "model/ports_axes.h"
#include "model/wire.h"
#include "maps/maps.h"
#include "maps/maps_hash_internal.h"
#include "maps/maps_mutations.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(maps_free_recv, "app/src/maps/maps_free_recv.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_free_recv_fatal, cond, msg)

namespace {

struct FreePosStageItem {
    uint8_t op;
    uint64_t row_hash;
    uint64_t col_hash;
    char object_id[CELL_FREE_POS_OBJECT_ID_SIZE];
    int32_t col_idx;
    int32_t row_idx;
    float frac_x;
    float frac_y;
};

// An entry moved off a slot that a received move or insert took.
struct FreePosAside {
    int32_t arr_idx;
    uint64_t old_slot;
    uint64_t new_slot;
};

struct SlotSetEntry {
    uint64_t key;
    int32_t value;
};

struct {
    FreePosStageItem items[FP_SLAB_ITEMS_MAX];
    int32_t count;
    uint32_t batch;
    FreePosAside asides[FP_SLAB_ITEMS_MAX];
    int32_t aside_count;
    // Kept as the UPSERTs are staged, so that checking an item does not walk the whole stage:
    // their keys (stb_ds set), and how many of them the map does not hold yet.
    SlotSetEntry* upsert_keys;
    int32_t new_entries;
} s_recv;

bool recv__frac_ok(float f) { return isfinite(f) && f >= -0.5f && f < 0.5f; }

// The entry holding the triple's key, or NULL. Keys are 64-bit hashes a peer can make collide:
// an entry found under the key but holding another triple is not the triple's.
CellFreePos* recv__entry(Map* m, uint64_t rh, uint64_t ch, const char* obj)
{
    CellFreePos* e = g3_map_free_pos_lookup_obj(m, rh, ch, obj);
    return e && e->row_hash == rh && e->col_hash == ch && strcmp(e->object_id, obj) == 0 ? e : nullptr;
}

bool recv__key_taken_by_other(Map* m, uint64_t rh, uint64_t ch, const char* obj)
{
    return g3_map_free_pos_lookup_obj(m, rh, ch, obj) && !recv__entry(m, rh, ch, obj);
}

// Not usable (a map that is not there, a value that would break an invariant): a participant
// skips the item, the host refuses the batch.
bool recv__unusable(uint8_t is_client) { return is_client != 0; }

Map* recv__map(G3Context* ctx, uint8_t is_client, const char* scope_id, char* out_ws)
{
    if (is_client) {
        map_id_set_null(out_ws);
        return find_mirror_map_by_id_str(ctx, scope_id);
    }
    return host_find_map_by_id_str(ctx, scope_id, out_ws);
}

// `mirror`: m is a map of the host mirror. A local map and a mirrored one can share an id (the
// demo workspace installed on both machines): only the list being viewed holds the open map.
bool recv__is_open_map(G3Context* ctx, const Map* m, bool mirror)
{
    if ((ctx->viewing_host_workspace != 0) != mirror) return false;
    return !uuid_is_none(ctx->current_workspace_id) && !uuid_is_none(ctx->current_map_id) &&
           map_id_equal(m->id, ctx->current_map_id);
}

int32_t recv__spatial_at(Map* m, uint64_t slot)
{
    if (arrlen(m->cell_free_positions) == 0) return -1;
    g3__cfp_rebuild_idx(m);
    ptrdiff_t at = maps__hm_geti(m->cfp_spatial_idx, slot);
    return at < 0 ? -1 : m->cfp_spatial_idx[at].value;
}

bool recv__slot_taken(Map* m, uint64_t slot, const SlotSetEntry* also_taken)
{
    return recv__spatial_at(m, slot) >= 0 || maps__hm_geti(also_taken, slot) >= 0;
}

// The nearest slot around (col, row) that no entry holds and `also_taken` does not name,
// searched ring by ring outward in the order the pull-out uses.
bool recv__ring_search(Map* m, int32_t col, int32_t row, const SlotSetEntry* also_taken, uint64_t* out_slot)
{
    for (int32_t r = 1; r <= CFP_PULL_OUT_RADIUS_MAX; r++) {
        for (int32_t dy = -r; dy <= r; dy++) {
            for (int32_t dx = -r; dx <= r; dx++) {
                if (dx > -r && dx < r && dy > -r && dy < r) continue;  // inside the ring
                uint64_t s = g3_cfp_slot_key(col + dx, row + dy);
                if (recv__slot_taken(m, s, also_taken)) continue;
                *out_slot = s;
                return true;
            }
        }
    }
    return false;
}

// The slots the staged moves and inserts take.
SlotSetEntry* recv__staged_targets(void)
{
    SlotSetEntry* t = nullptr;
    for (int32_t j = 0; j < s_recv.count; j++) {
        const FreePosStageItem* s = &s_recv.items[j];
        if (s->op == NET_MUT_OP_UPSERT) maps__hm_put(t, g3_cfp_slot_key(s->col_idx, s->row_idx), j);
    }
    return t;
}

void recv__stage_reset(uint32_t batch)
{
    s_recv.count = 0;
    s_recv.aside_count = 0;
    s_recv.batch = batch;
    hmfree(s_recv.upsert_keys);
    s_recv.new_entries = 0;
}

// Checks an UPSERT against the map as it is: its slot is not taken by another item of the
// batch, the map stays within its entry cap, and an entry already holding the slot can move to
// a free slot nearby.
bool recv__upsert_fits(Map* m, const FreePosStageItem* it)
{
    uint64_t slot = g3_cfp_slot_key(it->col_idx, it->row_idx);
    for (int32_t j = 0; j < s_recv.count; j++) {
        const FreePosStageItem* s = &s_recv.items[j];
        if (s->op == NET_MUT_OP_UPSERT && g3_cfp_slot_key(s->col_idx, s->row_idx) == slot) return false;
    }
    CellFreePos* self = g3_map_free_pos_lookup_obj(m, it->row_hash, it->col_hash, it->object_id);
    if (!self && arrlen(m->cell_free_positions) + s_recv.new_entries + 1 > CFP_ENTRIES_MAX - 1) return false;
    int32_t holder = recv__spatial_at(m, slot);
    if (holder < 0 || (self && holder == (int32_t)(self - m->cell_free_positions))) return true;
    SlotSetEntry* targets = recv__staged_targets();
    maps__hm_put(targets, slot, -1);
    uint64_t free_slot;
    bool ok = recv__ring_search(m, it->col_idx, it->row_idx, targets, &free_slot);
    hmfree(targets);
    return ok;
}

void recv__index_append(Map* m, const FreePosStageItem* s)
{
    int64_t n = arrlen(m->cell_free_positions);
    if (n > 0) g3__cfp_rebuild_idx(m);
    if (n == 0 && m->cfp_bulk_gate != 0) {
        hmfree(m->cfp_hash_idx);
        hmfree(m->cfp_spatial_idx);
    }
    CellFreePos p;
    p.row_hash = s->row_hash;
    p.col_hash = s->col_hash;
    memcpy(p.object_id, s->object_id, sizeof p.object_id);
    p.col_idx = s->col_idx;
    p.row_idx = s->row_idx;
    p.frac_x = s->frac_x;
    p.frac_y = s->frac_y;
    arrput(m->cell_free_positions, p);
    // The indexes stay current, so a large map is not re-indexed for a few received inserts.
    maps__hm_put(m->cfp_hash_idx, g3_cfp_pack3(p.row_hash, p.col_hash, p.object_id), (int32_t)n);
    maps__hm_put(m->cfp_spatial_idx, g3_cfp_slot_key(p.col_idx, p.row_idx), (int32_t)n);
    m->cfp_bulk_gate = n + 1;
}

// Applies the stage. `host`: the host's own dirty marks are kept as they were (a received
// removal leaves no mark of its own), so only the host's own changes are sent back out.
// The indexes still cover the whole array, and the entries this batch wrote or moved aside are
// found where they now are. The rest kept their index entries: a walk of the whole map on
// every batch would cost a large map's host as much as the batch itself.
void recv__assert_coherent(Map* m, int32_t count)
{
    int64_t n = arrlen(m->cell_free_positions);
    if (n == 0) return;
    g3__cfp_rebuild_idx(m);
    CHECK(hmlen(m->cfp_hash_idx) == n && hmlen(m->cfp_spatial_idx) == n,
          "free_pos_apply_items: an index length differs from the array");
    for (int32_t j = 0; j < count; j++) {
        const FreePosStageItem* s = &s_recv.items[j];
        if (s->op != NET_MUT_OP_UPSERT) continue;
        const CellFreePos* p = g3_map_free_pos_lookup_obj(m, s->row_hash, s->col_hash, s->object_id);
        if (!p) continue;  // a dropped insert
        CHECK(recv__spatial_at(m, g3_cfp_slot_key(p->col_idx, p->row_idx)) == (int32_t)(p - m->cell_free_positions),
              "free_pos_apply_items: a written entry is not indexed at its slot");
    }
    for (int32_t a = 0; a < s_recv.aside_count; a++) {
        int32_t i = s_recv.asides[a].arr_idx;
        CHECK(i >= 0 && i < n, "free_pos_apply_items: an entry moved aside is out of range");
        const CellFreePos* p = &m->cell_free_positions[i];
        CHECK(recv__spatial_at(m, g3_cfp_slot_key(p->col_idx, p->row_idx)) == i,
              "free_pos_apply_items: an entry moved aside is not indexed at its slot");
    }
}

void recv__apply(Map* m, int32_t count, bool mark, bool host)
{
    CHECK(count >= 0 && count <= s_recv.count, "free_pos_apply_items: count out of range");
    s_recv.aside_count = 0;
    // 1. Removals.
    for (int32_t j = 0; j < count; j++) {
        const FreePosStageItem* s = &s_recv.items[j];
        if (s->op != NET_MUT_OP_DELETE) continue;
        if (!recv__entry(m, s->row_hash, s->col_hash, s->object_id)) continue;
        uint64_t key = g3_cfp_pack3(s->row_hash, s->col_hash, s->object_id);
        bool had_mark = maps__hm_geti(m->cfp_dirty, key) >= 0;
        if (g3_map_remove_free_pos_obj(m, s->row_hash, s->col_hash, s->object_id) && host && !had_mark)
            (void)hmdel(m->cfp_dirty, key);
    }
    // 2. Moves of existing entries, and entries that stay but hold a slot a move or insert
    // takes: those move aside to the nearest free slot first.
    int64_t n = arrlen(m->cell_free_positions);
    if (n > 0) g3__cfp_rebuild_idx(m);
    SlotSetEntry* targets = nullptr;
    SlotSetEntry* moving = nullptr;  // array index -> stage index
    int32_t* entry_of = (int32_t*)malloc(sizeof(int32_t) * (size_t)(count > 0 ? count : 1));
    CHECK(entry_of, "free_pos_apply_items: out of memory");
    for (int32_t j = 0; j < count; j++) {
        const FreePosStageItem* s = &s_recv.items[j];
        entry_of[j] = -1;
        if (s->op != NET_MUT_OP_UPSERT) continue;
        maps__hm_put(targets, g3_cfp_slot_key(s->col_idx, s->row_idx), j);
        CellFreePos* e = recv__entry(m, s->row_hash, s->col_hash, s->object_id);
        if (e) {
            entry_of[j] = (int32_t)(e - m->cell_free_positions);
            maps__hm_put(moving, (uint64_t)entry_of[j], j);
        }
    }
    uint8_t* skip = (uint8_t*)calloc((size_t)(count > 0 ? count : 1), 1);
    CHECK(skip, "free_pos_apply_items: out of memory");
    SlotSetEntry* taken = nullptr;  // staged targets and the slots chosen for entries moved aside
    for (ptrdiff_t t = 0; t < hmlen(targets); t++) maps__hm_put(taken, targets[t].key, 0);
    for (int32_t j = 0; j < count; j++) {
        const FreePosStageItem* s = &s_recv.items[j];
        if (s->op != NET_MUT_OP_UPSERT) continue;
        uint64_t slot = g3_cfp_slot_key(s->col_idx, s->row_idx);
        int32_t holder = recv__spatial_at(m, slot);
        if (holder < 0 || holder == entry_of[j] || maps__hm_geti(moving, (uint64_t)holder) >= 0) continue;
        bool already = false;
        for (int32_t a = 0; a < s_recv.aside_count && !already; a++) already = s_recv.asides[a].arr_idx == holder;
        if (already) continue;
        uint64_t free_slot;
        const CellFreePos* h = &m->cell_free_positions[holder];
        if (!recv__ring_search(m, h->col_idx, h->row_idx, taken, &free_slot)) {
            // The apply found room for it; only a batch that filled that room itself ends here.
            fprintf(stderr, "free_pos: no free slot near (%d, %d) for the entry it holds; the received move is dropped\n",
                    s->col_idx, s->row_idx);
            skip[j] = 1;
            continue;
        }
        maps__hm_put(taken, free_slot, 0);
        s_recv.asides[s_recv.aside_count++] = FreePosAside{holder, slot, free_slot};
    }
    // Every slot change as a patch: the entries moved aside, then the moves in stage order.
    CellFreePosPatch* patches = nullptr;
    int32_t* patch_item = nullptr;  // stage index of each patch; -1 for a move aside
    for (int32_t a = 0; a < s_recv.aside_count; a++) {
        const FreePosAside* as = &s_recv.asides[a];
        arrput(patches, (CellFreePosPatch{as->arr_idx, as->old_slot, as->new_slot}));
        arrput(patch_item, -1);
    }
    for (int32_t j = 0; j < count; j++) {
        const FreePosStageItem* s = &s_recv.items[j];
        if (s->op != NET_MUT_OP_UPSERT || entry_of[j] < 0 || skip[j]) continue;
        const CellFreePos* p = &m->cell_free_positions[entry_of[j]];
        uint64_t old_slot = g3_cfp_slot_key(p->col_idx, p->row_idx);
        uint64_t new_slot = g3_cfp_slot_key(s->col_idx, s->row_idx);
        if (new_slot == old_slot) continue;
        arrput(patches, (CellFreePosPatch{entry_of[j], old_slot, new_slot}));
        arrput(patch_item, j);
    }
    // A patch may only land on a free slot or on one whose holder moves too. A move whose
    // holder stays after all (it was dropped itself) is dropped, until none is left to drop.
    for (bool dropped = true; dropped;) {
        dropped = false;
        SlotSetEntry* movers = nullptr;
        for (ptrdiff_t k = 0; k < arrlen(patches); k++)
            if (patch_item[k] != -2) maps__hm_put(movers, (uint64_t)patches[k].arr_idx, 0);
        for (ptrdiff_t k = 0; k < arrlen(patches); k++) {
            if (patch_item[k] == -2) continue;
            int32_t holder = recv__spatial_at(m, patches[k].new_ckey);
            if (holder < 0 || maps__hm_geti(movers, (uint64_t)holder) >= 0) continue;
            fprintf(stderr, "free_pos: received move to (%d, %d) dropped: its slot stays taken\n",
                    g3_cfp_slot_col(patches[k].new_ckey), g3_cfp_slot_row(patches[k].new_ckey));
            if (patch_item[k] >= 0) skip[patch_item[k]] = 1;
            patch_item[k] = -2;
            dropped = true;
        }
        hmfree(movers);
    }
    CellFreePosPatch* live = nullptr;
    bool changed = false;
    for (ptrdiff_t k = 0; k < arrlen(patches); k++) {
        if (patch_item[k] == -2) continue;
        arrput(live, patches[k]);
        if (patch_item[k] == -1) {
            CellFreePos* p = &m->cell_free_positions[patches[k].arr_idx];
            p->col_idx = g3_cfp_slot_col(patches[k].new_ckey);
            p->row_idx = g3_cfp_slot_row(patches[k].new_ckey);
            changed = true;
        }
    }
    for (int32_t j = 0; j < count; j++) {
        const FreePosStageItem* s = &s_recv.items[j];
        if (s->op != NET_MUT_OP_UPSERT || entry_of[j] < 0 || skip[j]) continue;
        CellFreePos* p = &m->cell_free_positions[entry_of[j]];
        p->col_idx = s->col_idx;
        p->row_idx = s->row_idx;
        p->frac_x = s->frac_x;
        p->frac_y = s->frac_y;
        if (mark) g3__cfp_dirty_mark_upsert(m, s->row_hash, s->col_hash, s->object_id, entry_of[j]);
        changed = true;
    }
    g3_map_free_pos_patch_bulk_begin(m);
    g3_map_free_pos_patch_bulk(m, live, (int32_t)arrlen(live));
    arrfree(live);
    arrfree(patch_item);
    g3_map_free_pos_patch_bulk_end(m);
    arrfree(patches);
    // 3. Inserts.
    for (int32_t j = 0; j < count; j++) {
        const FreePosStageItem* s = &s_recv.items[j];
        if (s->op != NET_MUT_OP_UPSERT || skip[j]) continue;
        if (g3_map_free_pos_lookup_obj(m, s->row_hash, s->col_hash, s->object_id)) continue;  // moved above
        if (recv__spatial_at(m, g3_cfp_slot_key(s->col_idx, s->row_idx)) >= 0 ||
            arrlen(m->cell_free_positions) >= CFP_ENTRIES_MAX - 1) {
            fprintf(stderr, "free_pos: received insert at (%d, %d) dropped: no room\n", s->col_idx, s->row_idx);
            continue;
        }
        recv__index_append(m, s);
        if (mark)
            g3__cfp_dirty_mark_upsert(m, s->row_hash, s->col_hash, s->object_id,
                                      (int32_t)arrlen(m->cell_free_positions) - 1);
        changed = true;
    }
    free(skip);
    free(entry_of);
    hmfree(targets);
    hmfree(moving);
    hmfree(taken);
    if (changed) {
        map_free_positions_changed(m);
        m->dirty = 1;
    }
    // 4.
    recv__assert_coherent(m, count);
}

// Host: the entries moved aside go to every participant, the sender too, before the batch is
// forwarded, so nobody keeps two objects on one slot.
void recv__broadcast_asides(Map* m)
{
    if (s_recv.aside_count == 0 || net_role() != NET_ROLE_HOST) return;
    fp_mut_slab_begin(m->id, 0, FP_SEND_HOST_BROADCAST, nullptr, nullptr);
    for (int32_t a = 0; a < s_recv.aside_count; a++) fp_mut_slab_put_upsert(&m->cell_free_positions[s_recv.asides[a].arr_idx]);
    fp_mut_slab_end();
}

}  // namespace

// ---- Free positions -----------------------------------------------------------------------

bool free_pos_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "free_pos_mut_apply: scope_id NULL");
    CHECK(entity_id, "free_pos_mut_apply: entity_id NULL");
    CHECK(rb, "free_pos_mut_apply: rb NULL");
    G3Context* ctx = g3_context();
    // 1.
    uint32_t batch = maps_mutation_batch_counter();
    if (s_recv.batch != batch) recv__stage_reset(batch);
    // 2.
    char ws[UUID_TEXT_SIZE];
    Map* m = recv__map(ctx, is_client, scope_id, ws);
    if (!m) return recv__unusable(is_client);
    // 3.
    if (op != NET_MUT_OP_UPSERT && op != NET_MUT_OP_DELETE) return recv__unusable(is_client);
    // 4.
    FreePosStageItem it = {};
    it.op = op;
    if (!net_rb_u64(rb, &it.row_hash) || !net_rb_u64(rb, &it.col_hash) ||
        !net_rb_str8(rb, it.object_id, sizeof it.object_id))
        return false;
    if (op == NET_MUT_OP_UPSERT && (!net_rb_i32(rb, &it.col_idx) || !net_rb_i32(rb, &it.row_idx) ||
                                    !net_rb_f32(rb, &it.frac_x) || !net_rb_f32(rb, &it.frac_y)))
        return false;
    if (it.row_hash == 0 || it.col_hash == 0) return recv__unusable(is_client);
    if (op == NET_MUT_OP_UPSERT && (!recv__frac_ok(it.frac_x) || !recv__frac_ok(it.frac_y)))
        return recv__unusable(is_client);
    // 5.
    char expect[NET_ENTITY_ID_CAP];
    snprintf(expect, sizeof expect, NET_U64_HEX_FMT, g3_cfp_pack3(it.row_hash, it.col_hash, it.object_id));
    if (strcmp(expect, entity_id) != 0) return recv__unusable(is_client);
    // 6.
    uint64_t key = g3_cfp_pack3(it.row_hash, it.col_hash, it.object_id);
    if (op == NET_MUT_OP_UPSERT) {
        if (maps__hm_geti(s_recv.upsert_keys, key) >= 0) return recv__unusable(is_client);
        // Two triples under one key would share one index entry.
        if (recv__key_taken_by_other(m, it.row_hash, it.col_hash, it.object_id)) return recv__unusable(is_client);
        if (!recv__upsert_fits(m, &it)) return recv__unusable(is_client);
    }
    if (s_recv.count >= FP_SLAB_ITEMS_MAX) return recv__unusable(is_client);
    // 7.
    if (op == NET_MUT_OP_UPSERT) {
        maps__hm_put(s_recv.upsert_keys, key, s_recv.count);
        s_recv.new_entries += g3_map_free_pos_lookup_obj(m, it.row_hash, it.col_hash, it.object_id) == nullptr;
    }
    s_recv.items[s_recv.count++] = it;
    return true;
}

void free_pos_apply_items(Map* m, int32_t count, uint8_t mark)
{
    CHECK(m, "free_pos_apply_items: m NULL");
    recv__apply(m, count, mark != 0, false);
}

void free_pos_mut_commit(const char* scope_id, uint32_t origin_conn)
{
    CHECK(scope_id, "free_pos_mut_commit: scope_id NULL");
    (void)origin_conn;
    G3Context* ctx = g3_context();
    char ws[UUID_TEXT_SIZE];
    Map* m = host_find_map_by_id_str(ctx, scope_id, ws);
    if (m) {
        CHECK(s_recv.batch == maps_mutation_batch_counter(), "free_pos_mut_commit: stage is from a different message");
        // Received positions make no dirty marks: the host's own marks stay and are what its
        // save sends out (to the sender as well), so the sender's items are not echoed back.
        uint8_t save_needed = ctx->save_needed;
        // Only the rows that differ from the stored ones are written: the open map's against
        // its baselines (the host's own unsaved moves go with them), any other map against
        // itself before the batch, when nothing of it waits for a save; such a map's other
        // rows are stored as they are, so only its positions are written. A map whose save
        // failed is written in full.
        bool open = map_id_equal(m->id, ctx->current_map_id);
        bool by_diff = open || !m->dirty;
        CellFreePos* before = nullptr;
        if (by_diff && !open) {
            arrsetlen(before, arrlen(m->cell_free_positions));
            if (arrlen(before)) memcpy(before, m->cell_free_positions, sizeof(CellFreePos) * (size_t)arrlen(before));
        }
        recv__apply(m, s_recv.count, false, true);
        recv__broadcast_asides(m);
        int rc = open      ? g3_persist_map_by_diff(ctx, m, ctx->baseline_free_positions)
                 : by_diff ? g3_persist_map_positions_by_diff(ctx, m, before)
                           : g3_persist_map_and_refresh_baseline(ctx, m, nullptr);
        arrfree(before);
        if (rc == 0) {
            m->dirty = 0;
            ctx->save_needed = save_needed;
        }
        if (map_id_equal(ctx->current_workspace_id, ws)) ctx->reload_graph_requested = 1;
    }
    recv__stage_reset(s_recv.batch);
}

void free_pos_mut_client_commit(const char* scope_id)
{
    CHECK(scope_id, "free_pos_mut_client_commit: scope_id NULL");
    G3Context* ctx = g3_context();
    Map* m = find_mirror_map_by_id_str(ctx, scope_id);
    if (m) {
        bool open = recv__is_open_map(ctx, m, true);
        if (open && g_cells_hooks.maps_apply_begin) g_cells_hooks.maps_apply_begin();
        recv__apply(m, s_recv.count, false, false);
        if (open && g_cells_hooks.maps_apply_end) g_cells_hooks.maps_apply_end();
        if (open && ctx->viewing_host_workspace) ctx->free_pos_cells_requested = 1;
    }
    recv__stage_reset(s_recv.batch);
}

// ---- Cell frames --------------------------------------------------------------------------

namespace {

int64_t recv__frame_index(const Cellframe* frames, const char* id)
{
    for (int64_t i = 0; i < arrlen(frames); i++)
        if (map_id_equal(frames[i].cellframe_id, id)) return i;
    return -1;
}

// Finds the frame with that id or appends a fresh one; false when the array is full.
Cellframe* recv__frame_upsert(Cellframe** frames, const char* id, const CellframeWire* w)
{
    int64_t at = recv__frame_index(*frames, id);
    if (at < 0) {
        if (arrlen(*frames) >= MAP_CELLFRAMES_MAX) return nullptr;
        Cellframe fresh = {};
        uuid_set(fresh.cellframe_id, id);
        arrput(*frames, fresh);
        at = arrlen(*frames) - 1;
    }
    cellframe_copy_wire_fields(&(*frames)[at], w);
    return &(*frames)[at];
}

}  // namespace

bool cellframe_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "cellframe_mut_apply: scope_id NULL");
    CHECK(entity_id, "cellframe_mut_apply: entity_id NULL");
    CHECK(rb, "cellframe_mut_apply: rb NULL");
    G3Context* ctx = g3_context();
    // 1.
    char ws[UUID_TEXT_SIZE];
    Map* m = recv__map(ctx, is_client, scope_id, ws);
    if (!m) return recv__unusable(is_client);
    // 2.
    if (!uuid_is_valid(entity_id)) return recv__unusable(is_client);
    bool open = recv__is_open_map(ctx, m, is_client != 0);
    // 3.
    if (op == NET_MUT_OP_DELETE) {
        int64_t at = recv__frame_index(m->cellframes, entity_id);
        if (at >= 0) {
            arrdel(m->cellframes, at);
            m->dirty = 1;
        }
        int64_t b = open ? recv__frame_index(ctx->baseline_cellframes, entity_id) : -1;
        if (b >= 0) arrdel(ctx->baseline_cellframes, b);
        return true;
    }
    // 5.
    if (op != NET_MUT_OP_UPSERT) return recv__unusable(is_client);
    // 4.
    CellframeWire w;
    if (!cellframe_wire_read(rb, &w)) return false;
    if (strcmp(w.id, entity_id) != 0) return recv__unusable(is_client);
    if (!cellframe_wire_usable(&w)) return recv__unusable(is_client);
    // Neither the live frames nor the baseline may pass the 64 every save and send handles.
    bool live_full = recv__frame_index(m->cellframes, entity_id) < 0 && arrlen(m->cellframes) >= MAP_CELLFRAMES_MAX;
    bool base_full = open && recv__frame_index(ctx->baseline_cellframes, entity_id) < 0 &&
                     arrlen(ctx->baseline_cellframes) >= MAP_CELLFRAMES_MAX;
    if (live_full || base_full) return recv__unusable(is_client);
    recv__frame_upsert(&m->cellframes, entity_id, &w);
    m->dirty = 1;
    if (open) recv__frame_upsert(&ctx->baseline_cellframes, entity_id, &w);
    return true;
}

void cellframe_mut_commit(const char* scope_id, uint32_t origin_conn)
{
    CHECK(scope_id, "cellframe_mut_commit: scope_id NULL");
    (void)origin_conn;
    G3Context* ctx = g3_context();
    char ws[UUID_TEXT_SIZE];
    Map* m = host_find_map_by_id_str(ctx, scope_id, ws);
    if (!m) return;
    // Nobody is left out of the save's broadcasts: the sender gets the host's own changes too
    // (its own frames are in the host's baseline already, so they are not sent back).
    save_map(ctx, ws, m->id, 0);
    if (map_id_equal(ctx->current_workspace_id, ws)) ctx->reload_graph_requested = 1;
}
