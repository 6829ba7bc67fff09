/*
 * Turns changes of free positions and cell frames into mutation items and sends the free-position
 * ones in chunks. A producer opens the single static slab, puts upserts and deletes into it and
 * ends it; a put that finds too little room ships the filled part first. Each slab item's blob
 * points into the slab's own byte buffer, so it holds good only until a put after the next ship
 * writes there again. The send mode picks between two network hooks and a function given by the
 * caller. Cell frames skip the slab: their diff fills arrays that the caller owns.
 */
#include "maps/maps_mutations.h"
#include "model/registry.h"

#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <math.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(maps_mutations, "app/src/maps/maps_mutations.cpp")

#define CHECK(cond, msg) OS_CHECK(maps_mutations_fatal, cond, msg)

namespace {

// The first `count` items are filled, and their blobs lie back to back in the first `used` bytes
// of `blob`. `ok` starts at 1 and stays 0 after a failed send until the next begin; `open` stops a
// second producer from starting before fp_mut_slab_end.
struct FpMutSlab {
    char map_id[NET_ENTITY_ID_CAP];
    uint32_t batch_id;
    FpSendMode mode;
    uint32_t excluded;
    FpSendFn send_fn;
    void* send_ctx;
    uint8_t ok;
    uint8_t open;
    int32_t count;
    int32_t used;
    NetMutItem items[FP_SLAB_ITEMS_MAX];
    uint8_t blob[FP_SLAB_BLOB_CAP];
};
FpMutSlab s_slab;
uint8_t s_frame[NET_FRAME_MAX];

void slab__make_room(void)
{
    // 18,718 is the blob capacity less one 98-byte item: at used = 18,718 one largest item still
    // fits, at 18,719 the slab ships first. The count test is needed as well, because small blobs
    // use up the 192 item slots before the bytes run out.
    if (s_slab.used > FP_SLAB_SHIP_THRESHOLD || s_slab.count >= FP_SLAB_ITEMS_MAX) fp_mut_slab_ship();
}

// Takes the item fp_mut_item wrote at the slab's end.
void slab__commit_item(bool written, const char* what)
{
    CHECK(written, what);
    uint32_t len = s_slab.items[s_slab.count].blob_len;
    // The encoder may use all the bytes left, so an item over 98 bytes can still encode while the
    // slab is fairly empty. It must stop here, because the ship threshold relies on 98 as the most
    // one item takes.
    CHECK(len <= FP_ITEM_BLOB_MAX, "fp_mut_slab_commit_item: blob exceeds per-item budget");
    s_slab.count++;
    s_slab.used += (int32_t)len;
}

bool slab__send_one_peer(void)
{
    NetWb wb;
    net_wb_init(&wb, s_frame, sizeof s_frame);
    // Failing to encode is fatal, while a missing or refusing send function just gives false,
    // which fp_mut_slab_ship records in `ok`.
    CHECK(net_mutation_broadcast_frame_write(&wb, 0, s_slab.map_id, s_slab.items, s_slab.count),
          "fp_mut_slab_ship: encode failed");
    return s_slab.send_fn && s_slab.send_fn(s_frame, (uint32_t)wb.pos, s_slab.send_ctx);
}

}  // namespace

bool net_mutation_broadcast_frame_write(NetWb* wb, uint32_t batch_id, const char* scope_id, const NetMutItem* items,
                                        int32_t count)
{
    CHECK(wb && scope_id && (items || count == 0), "net_mutation_broadcast_frame_write: argument NULL");
    // The item count travels as a u16, so 65,535 is the largest that fits.
    CHECK(count >= 0 && count <= 0xFFFF, "net_mutation_broadcast_frame_write: bad count");
    return net_wb_u8(wb, NET_MSG_MUTATIONS_HOST) && net_wb_mutation_batch(wb, batch_id, scope_id, items, count);
}

void fp_mut_slab_begin(const char* map_id, uint32_t batch_or_excluded, FpSendMode mode, FpSendFn send_fn,
                       void* send_ctx)
{
    CHECK(map_id, "fp_mut_slab_begin: map_id NULL");
    CHECK(!s_slab.open, "fp_mut_slab_begin: slab already in use");
    snprintf(s_slab.map_id, sizeof s_slab.map_id, "%s", map_id);
    s_slab.mode = mode;
    // One parameter serves two modes: a value of 7 becomes batch id 7 in client mode and excluded
    // connection 7 in host mode. The field that does not apply is set to 0, as are both for a
    // single peer.
    s_slab.batch_id = mode == FP_SEND_CLIENT_BATCH ? batch_or_excluded : 0;
    s_slab.excluded = mode == FP_SEND_HOST_BROADCAST ? batch_or_excluded : 0;
    s_slab.send_fn = send_fn;
    s_slab.send_ctx = send_ctx;
    s_slab.ok = 1;
    s_slab.open = 1;
    s_slab.count = 0;
    s_slab.used = 0;
}

bool fp_mut_item(uint64_t row_hash, uint64_t col_hash, const char* object_id, const CellFreePos* e, NetMutItem* it,
                 uint8_t* blob, uint32_t blob_cap)
{
    CHECK(object_id && it && blob, "fp_mut_item: argument NULL");
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    // The key takes 8 + 8 + 1 + the id's length, and an upsert adds four 4-byte fields: a
    // 36-character id makes 53 bytes for a delete and 69 for an upsert. The chain stops at the
    // first write that does not fit.
    bool ok = net_wb_u64(&wb, row_hash) && net_wb_u64(&wb, col_hash) && net_wb_str8(&wb, object_id);
    if (e)
        ok = ok && net_wb_i32(&wb, e->col_idx) && net_wb_i32(&wb, e->row_idx) && net_wb_f32(&wb, e->frac_x) &&
             net_wb_f32(&wb, e->frac_y);
    if (!ok) return false;
    // The item is touched only after the whole blob is encoded, so on false it is as the caller
    // left it. The item borrows `blob` and does not own it.
    memset(it, 0, sizeof *it);
    it->kind = NET_KIND_FREE_POS;
    it->op = e ? NET_MUT_OP_UPSERT : NET_MUT_OP_DELETE;
    snprintf(it->entity_id, sizeof it->entity_id, NET_U64_HEX_FMT, g3_cfp_pack3(row_hash, col_hash, object_id));
    it->blob = blob;
    it->blob_len = (uint32_t)wb.pos;
    return true;
}

void fp_mut_slab_put_upsert(const CellFreePos* e)
{
    CHECK(e, "fp_mut_slab_put_upsert: entry NULL");
    CHECK(e->row_hash != 0, "fp_mut_slab_put_upsert: row_hash 0");
    CHECK(e->col_hash != 0, "fp_mut_slab_put_upsert: col_hash 0");
    CHECK(s_slab.open, "fp_mut_slab_ship: slab not begun");
    // Must come before the item slot and blob address are worked out below, since a ship sets
    // count and used back to 0.
    slab__make_room();
    slab__commit_item(fp_mut_item(e->row_hash, e->col_hash, e->object_id, e, &s_slab.items[s_slab.count],
                                  s_slab.blob + s_slab.used, (uint32_t)(FP_SLAB_BLOB_CAP - s_slab.used)),
                      "fp_mut_slab_put_upsert: encode failed despite headroom");
}

void fp_mut_slab_put_delete(uint64_t row_hash, uint64_t col_hash, const char* object_id)
{
    CHECK(row_hash != 0, "fp_mut_slab_put_delete: row_hash 0");
    CHECK(col_hash != 0, "fp_mut_slab_put_delete: col_hash 0");
    CHECK(object_id, "fp_mut_slab_put_delete: object_id NULL");
    CHECK(s_slab.open, "fp_mut_slab_ship: slab not begun");
    slab__make_room();
    slab__commit_item(fp_mut_item(row_hash, col_hash, object_id, nullptr, &s_slab.items[s_slab.count],
                                  s_slab.blob + s_slab.used, (uint32_t)(FP_SLAB_BLOB_CAP - s_slab.used)),
                      "fp_mut_slab_put_delete: encode failed despite headroom");
}

// Sends the filled part and leaves the slab open for more puts. A chunk that fails is dropped, not
// kept for another try: count and used return to 0 either way, and later chunks are still sent.
void fp_mut_slab_ship(void)
{
    CHECK(s_slab.open, "fp_mut_slab_ship: slab not begun");
    CHECK(s_slab.count >= 0, "fp_mut_slab_ship: filled negative");
    CHECK(s_slab.count <= FP_SLAB_ITEMS_MAX, "fp_mut_slab_ship: filled over cap");
    if (s_slab.count == 0) return;
    switch (s_slab.mode) {
    case FP_SEND_HOST_BROADCAST:
        // A host without this hook does not count as a failed send, unlike the client case below,
        // where a missing hook clears `ok`.
        if (g_net_hooks.host_broadcast_mutations)
            g_net_hooks.host_broadcast_mutations(s_slab.excluded, s_slab.map_id, 0, s_slab.items, s_slab.count);
        break;
    case FP_SEND_CLIENT_BATCH:
        if (!g_net_hooks.client_send_mutations ||
            !g_net_hooks.client_send_mutations(s_slab.map_id, s_slab.batch_id, s_slab.items, s_slab.count))
            s_slab.ok = 0;
        break;
    case FP_SEND_ONE_PEER:
        if (!slab__send_one_peer()) s_slab.ok = 0;
        break;
    }
    s_slab.count = 0;
    s_slab.used = 0;
}

bool fp_mut_slab_end(void)
{
    CHECK(s_slab.open, "fp_mut_slab_end: slab not begun");
    fp_mut_slab_ship();
    s_slab.open = 0;
    return s_slab.ok != 0;
}

// Indexes both lists by packed key, then puts deletes for baseline keys gone from `live`, then
// upserts for new or changed ones. With A at column 2 and B in the baseline, and A at column 3 and
// C live, it puts delete B, upsert A, upsert C. The baseline is only read, so a second call ships
// the same items until new baselines are taken.
bool g3_free_pos_diff_mutations_ship(G3Context* ctx, const CellFreePos* live, int32_t live_count, uint32_t batch_id)
{
    CHECK(ctx, "g3_free_pos_diff_mutations_ship: context is NULL");
    CHECK(live || live_count == 0, "g3_free_pos_diff_mutations_ship: post is NULL");
    const CellFreePos* base = ctx->baseline_free_positions;
    int64_t nb = arrlen(base);
    struct KeyIdx {
        uint64_t key;
        int32_t value;
    };
    KeyIdx* base_idx = nullptr;
    KeyIdx* post_keys = nullptr;
    for (int64_t i = 0; i < nb; i++) {
        uint64_t k = g3_cfp_pack3(base[i].row_hash, base[i].col_hash, base[i].object_id);
        // A repeated key would overwrite the earlier index, and the diff would then compare
        // against the wrong entry.
        CHECK(hmgeti(base_idx, k) < 0, "g3_free_pos_diff_mutations_ship: duplicate baseline key");
        hmput(base_idx, k, (int32_t)i);
    }
    for (int32_t i = 0; i < live_count; i++) {
        uint64_t k = g3_cfp_pack3(live[i].row_hash, live[i].col_hash, live[i].object_id);
        CHECK(hmgeti(post_keys, k) < 0, "g3_free_pos_diff_mutations_ship: duplicate post key");
        hmput(post_keys, k, i);
    }
    fp_mut_slab_begin(ctx->current_map_id, batch_id, FP_SEND_CLIENT_BATCH, nullptr, nullptr);
    for (int64_t i = 0; i < nb; i++) {
        uint64_t k = g3_cfp_pack3(base[i].row_hash, base[i].col_hash, base[i].object_id);
        if (hmgeti(post_keys, k) < 0) fp_mut_slab_put_delete(base[i].row_hash, base[i].col_hash, base[i].object_id);
    }
    for (int32_t i = 0; i < live_count; i++) {
        uint64_t k = g3_cfp_pack3(live[i].row_hash, live[i].col_hash, live[i].object_id);
        ptrdiff_t at = hmgeti(base_idx, k);
        const CellFreePos* b = at >= 0 ? &base[base_idx[at].value] : nullptr;
        // The fractions are compared exactly. A NaN is unequal even to itself, so an entry holding
        // one is put on each diff.
        if (!b || b->col_idx != live[i].col_idx || b->row_idx != live[i].row_idx || !(b->frac_x == live[i].frac_x) ||
            !(b->frac_y == live[i].frac_y))
            fp_mut_slab_put_upsert(&live[i]);
    }
    bool ok = fp_mut_slab_end();
    hmfree(base_idx);
    hmfree(post_keys);
    return ok;
}

int32_t g3_cellframe_diff_mutations(const Cellframe* live, int32_t live_count, const Cellframe* baseline,
                                    int32_t baseline_count, NetMutItem* items, int32_t item_cap, uint8_t* blob,
                                    uint32_t blob_cap)
{
    CHECK(items, "g3_cellframe_diff_mutations: items NULL");
    CHECK(blob, "g3_cellframe_diff_mutations: blob NULL");
    int32_t n = 0;
    uint32_t used = 0;
    auto find = [](const Cellframe* arr, int32_t count, const char* id) -> const Cellframe* {
        for (int32_t i = 0; i < count; i++)
            if (strncmp(arr[i].cellframe_id, id, 36) == 0) return &arr[i];
        return nullptr;
    };
    for (int32_t i = 0; i < baseline_count; i++) {
        if (find(live, live_count, baseline[i].cellframe_id)) continue;
        CHECK(n < item_cap, "g3_cellframe_diff_mutations: overflow (DELETE)");
        NetMutItem* it = &items[n++];
        // A delete keeps a NULL blob of length 0, so `used` moves for upserts alone.
        memset(it, 0, sizeof *it);
        it->kind = NET_KIND_CELLFRAME;
        it->op = NET_MUT_OP_DELETE;
        snprintf(it->entity_id, sizeof it->entity_id, "%.36s", baseline[i].cellframe_id);
    }
    for (int32_t i = 0; i < live_count; i++) {
        const Cellframe* b = baseline ? find(baseline, baseline_count, live[i].cellframe_id) : nullptr;
        if (b && g3_cellframe_fields_equal(&live[i], b)) continue;
        CHECK(n < item_cap, "g3_cellframe_diff_mutations: overflow (UPSERT)");
        // The slot is filled before n grows, and the blob goes behind those already written; the
        // caller's blob buffer must outlive the items.
        CHECK(g3_cellframe_upsert_item(&live[i], &items[n], blob + used, blob_cap - used),
              "g3_cellframe_diff_mutations: field blob overflow");
        used += items[n++].blob_len;
    }
    return n;
}

bool g3_cellframe_upsert_item(const Cellframe* f, NetMutItem* it, uint8_t* blob, uint32_t blob_cap)
{
    CHECK(f && it && blob, "g3_cellframe_upsert_item: argument NULL");
    CellframeWire w;
    g3_cellframe_to_wire(&w, f);
    NetWb wb;
    net_wb_init(&wb, blob, blob_cap);
    if (!cellframe_wire_write(&wb, &w)) return false;
    memset(it, 0, sizeof *it);
    it->kind = NET_KIND_CELLFRAME;
    it->op = NET_MUT_OP_UPSERT;
    snprintf(it->entity_id, sizeof it->entity_id, "%.36s", f->cellframe_id);
    it->blob = blob;
    it->blob_len = (uint32_t)wb.pos;
    return true;
}
