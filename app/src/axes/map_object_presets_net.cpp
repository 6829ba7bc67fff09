/*
 * Keeps per-label presets in step between a host's database, a participant's mirror and the
 * messages that link them. A local edit goes through one of the two apply functions and then
 * through the send function, which packs the same ops into one item per label. On the receiving
 * side an item is unpacked into ops again and handed to the matching apply function, with a delete
 * in front so that the item replaces the label's set. A new participant gets the stored presets
 * map by map, and a refused item is answered with the stored rows of its label. Packing, fit
 * checks and the replay share one static scratch area, so these calls must not overlap.
 */
#include "axes/map_object_presets_net.h"

#include "axes/cell_values.h"
#include "model/registry.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "platform/os/os_crash.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(map_object_presets_net, "app/src/axes/map_object_presets_net.cpp")

#define CHECK(cond, msg) OS_CHECK(map_object_presets_net_fatal, cond, msg)

namespace {

// Scratch for one call at a time: `items` and `blob` hold the batch being built, and `gathered`
// must be cleared before a new walk over ops. `pairs` holds just the last gathered label, as the
// next op__gather overwrites it.
struct {
    NetMutItem items[OBJECT_PRESET_OPS_MAX];
    uint8_t blob[CELL_VALUE_BLOB_AREA_BYTES];
    bool gathered[OBJECT_PRESET_OPS_MAX];
    int32_t pairs[OBJECT_PRESET_OPS_MAX];
} s_op;

// A NULL label or value name counts as the empty text, so the strcmp and strlen calls here can
// take it.
const char* op__s(const char* s) { return s ? s : ""; }
bool op__is_delete(const MapObjectPresetOp* o) { return o->op == MAP_OBJECT_PRESET_OP_DELETE_LABEL; }

// The upserts an UPSERT item of op `i`'s label carries: from i on, the not yet gathered upserts
// of the label, up to the label's next DELETE (a delete in between must still clear the values
// gathered before it, and only those). Marks them gathered; their indexes into s_op.pairs.
int32_t op__gather(const MapObjectPresetOp* ops, int32_t count, int32_t i)
{
    // With ops A.x, B.y, A.z, delete A, A.w, a call at 0 yields indexes 0 and 2, a call at 1
    // yields 1, and a call at 4 yields 4. Op order is kept, so of two upserts of one value name
    // the later is applied last.
    const char* label = op__s(ops[i].object_label);
    int32_t n = 0;
    for (int32_t k = i; k < count; k++) {
        if (strcmp(op__s(ops[k].object_label), label) != 0) continue;
        if (op__is_delete(&ops[k])) break;
        if (s_op.gathered[k]) continue;
        s_op.gathered[k] = true;
        s_op.pairs[n++] = k;
    }
    return n;
}

// In a session: texts a str8 cannot carry, or a label gathering more values than one item holds,
// refuse the call before anything is written.
bool op__refuse_unfit(const MapObjectPresetOp* ops, int32_t count)
{
    // Outside a session nothing is sent, so the wire limits do not apply.
    if (net_role() == NET_ROLE_NONE) return false;
    bool unfit = false;
    memset(s_op.gathered, 0, sizeof s_op.gathered);
    for (int32_t i = 0; i < count && !unfit; i++) {
        unfit = strlen(op__s(ops[i].object_label)) > OBJECT_PRESET_STR8_MAX ||
                strlen(op__s(ops[i].value_name)) > OBJECT_PRESET_STR8_MAX;
        // A group is counted once, at its first upsert, since the call marks the rest. 129 upserts
        // of one label are refused, while 100, a delete of that label and 100 more pass as two
        // groups.
        if (!unfit && !op__is_delete(&ops[i]) && !s_op.gathered[i])
            unfit = op__gather(ops, count, i) > OBJECT_PRESET_VALUES_MAX;
    }
    if (unfit)
        net_status_set("object presets: not changed (a text over 255 bytes or over 128 values of one label cannot "
                       "be shared)");
    return unfit;
}

// Where items go: the send buffers, or the one item of the host's state of a refused item.
struct OpTarget {
    NetMutItem* items;
    uint8_t* area;
    uint32_t area_cap;
};
OpTarget op__sending(void) { return {s_op.items, s_op.blob, (uint32_t)sizeof s_op.blob}; }

// Appends one kind-13 item: the label, then what `write` adds; false when it does not fit the area
// left.
template <typename Write>
bool op__put_in(const OpTarget& to, int32_t* n, uint32_t* off, uint8_t wire_op, const char* label, Write write)
{
    // The writer callback is a lambda without captures that gets its data through a plain pointer,
    // so label and `write` travel in this struct. It lives on the stack and is valid just until
    // the put call returns.
    struct Ctx {
        const char* label;
        Write* write;
    } c = {label, &write};
    char entity[17];
    object_preset_entity_id_from_label(label, entity);
    return cell_content_put_item(
        to.items, n, to.area, to.area_cap, off, NET_KIND_OBJECT_PRESET, wire_op, entity,
        [](NetWb* wb, const void* p) {
            const Ctx* c = (const Ctx*)p;
            net_wb_str8(wb, c->label);
            return (*c->write)(wb);
        },
        &c);
}
template <typename Write>
bool op__put(int32_t* n, uint32_t* off, uint8_t wire_op, const char* label, Write write)
{
    return op__put_in(op__sending(), n, off, wire_op, label, write);
}

// The stored rows of one label (a run of the map's list, at most 128) as its UPSERT item; false
// when a text does not fit a str8 or the item the area left.
bool op__put_label_rows(const OpTarget& to, int32_t* n, uint32_t* off, const char* label, const MapObjectPreset* rows,
                        size_t run)
{
    // A str8 keeps its length in one byte, hence the limit of 255. All texts are measured before
    // the first byte is written.
    bool fits = strlen(label) <= OBJECT_PRESET_STR8_MAX;
    for (size_t p = 0; p < run && fits; p++) fits = strlen(op__s(rows[p].value_name)) <= OBJECT_PRESET_STR8_MAX;
    return fits && op__put_in(to, n, off, NET_MUT_OP_UPSERT, label, [&](NetWb* wb) {
               // The narrowing is exact because both callers cut `run` to 128 first.
               net_wb_u16(wb, (uint16_t)run);
               for (size_t p = 0; p < run; p++) {
                   net_wb_str8(wb, op__s(rows[p].value_name));
                   net_wb_u8(wb, rows[p].value_kind);
               }
               return wb->ok;
           });
}

}  // namespace

void object_preset_entity_id_from_label(const char* label, char out[17])
{
    CHECK(label && out, "object_preset_entity_id_from_label: argument NULL");
    size_t n = strnlen(label, OBJECT_PRESET_STR8_MAX);
    // The start value is the FNV-1a 64 offset basis. Host and participant must hash alike, as
    // object_preset_mut_state compares the id it was sent with one computed here.
    uint64_t h = fnv1a64_bytes(14695981039346656037ull, label, n);
    snprintf(out, 17, "%016llx", (unsigned long long)h);
}

bool net_host_apply_map_object_preset_ops(const char* map_id, const MapObjectPresetOp* ops, int32_t count)
{
    CHECK(ops || count == 0, "net_host_apply_map_object_preset_ops: ops NULL");
    CHECK(map_id, "net_host_apply_map_object_preset_ops: map_id NULL");
    G3Context* ctx = g3_context();
    // The size test comes before op__refuse_unfit, whose scratch arrays hold OBJECT_PRESET_OPS_MAX
    // entries.
    if (count > OBJECT_PRESET_OPS_MAX || !ctx->db) return false;
    if (count <= 0) return true;
    if (op__refuse_unfit(ops, count)) return false;
    DbMapObjectPresetOpsReq req = {ctx->local_user_id, map_id, ops, (uint32_t)count};
    Arena arena = {};
    uint8_t done = 0;
    int rc = db_apply_map_object_preset_ops(ctx->db, &arena, &req, &done);
    arena_free(&arena);
    if (rc != 0) return false;
    // Reached after a successful write; a failed one leaves the flag as it was.
    ctx->cell_panel_refill_armed = 1;
    return true;
}

bool net_client_apply_map_object_preset_ops(const char* map_id, const MapObjectPresetOp* ops, int32_t count)
{
    CHECK(ops || count == 0, "net_client_apply_map_object_preset_ops: ops NULL");
    CHECK(map_id, "net_client_apply_map_object_preset_ops: map_id NULL");
    CHECK(count >= 0 && count <= OBJECT_PRESET_OPS_MAX, "net_client_apply_map_object_preset_ops: count overflow");
    if (op__refuse_unfit(ops, count)) return false;
    G3Context* ctx = g3_context();
    for (int32_t i = 0; i < count; i++) {
        const MapObjectPresetOp* o = &ops[i];
        // Ops without a label are skipped here and in net_map_object_preset_send_ops alike, so the
        // mirror and the sent items cover the same ops.
        if (!o->object_label || !o->object_label[0]) continue;
        MapObjectPresetMirror key = {};
        snprintf(key.map_id, sizeof key.map_id, "%.36s", map_id);
        snprintf(key.object_label, sizeof key.object_label, "%.255s", o->object_label);
        snprintf(key.value_name, sizeof key.value_name, "%.63s", op__s(o->value_name));
        key.value_kind = o->value_kind;
        bool found = false;
        // Walks backwards because arrdel moves the later rows down by one: those have been visited
        // already, so no row is missed. There is no early exit, since a delete must reach every
        // row of the label.
        for (ptrdiff_t k = arrlen(ctx->client_object_presets) - 1; k >= 0; k--) {
            MapObjectPresetMirror* m = &ctx->client_object_presets[k];
            if (strcmp(m->map_id, key.map_id) != 0 || strcmp(m->object_label, key.object_label) != 0) continue;
            if (op__is_delete(o)) {
                arrdel(ctx->client_object_presets, k);
            } else if (strcmp(m->value_name, key.value_name) == 0) {
                m->value_kind = o->value_kind;
                found = true;
            }
        }
        // Appends a copy of `key` when no row had this value name; a delete adds nothing.
        if (!op__is_delete(o) && !found) arrput(ctx->client_object_presets, key);
    }
    ctx->cell_panel_refill_armed = 1;
    return true;
}

// Call it with the ops that were just applied. Each op adds at most one item, so a batch cannot
// outgrow the 256 entries of s_op.items.
void net_map_object_preset_send_ops(const char* map_id, const MapObjectPresetOp* ops, int32_t count)
{
    CHECK(map_id, "net_map_object_preset_send_ops: map_id NULL");
    CHECK(ops || count == 0, "net_map_object_preset_send_ops: ops NULL");
    CHECK(count >= 0 && count <= OBJECT_PRESET_OPS_MAX, "net_map_object_preset_send_ops: count overflow");
    if (net_role() == NET_ROLE_NONE) return;
    memset(s_op.gathered, 0, sizeof s_op.gathered);
    int32_t n = 0, unfit = 0;
    uint32_t off = 0;
    for (int32_t i = 0; i < count; i++) {
        const MapObjectPresetOp* o = &ops[i];
        const char* label = op__s(o->object_label);
        if (!label[0]) continue;
        bool put;
        if (op__is_delete(o)) {
            put = op__put(&n, &off, NET_MUT_OP_DELETE, label, [](NetWb* wb) { return wb->ok; });
        } else {
            // An earlier item of this label already carries this upsert. A second UPSERT would
            // make the receiver drop the values of the first, because each one replaces the
            // label's set.
            if (s_op.gathered[i]) continue;
            int32_t pairs = op__gather(ops, count, i);
            // object_preset_mut_apply rejects an item with more than 128 values as a whole, so the
            // count must stay within that.
            if (pairs > OBJECT_PRESET_VALUES_MAX) pairs = OBJECT_PRESET_VALUES_MAX;
            put = op__put(&n, &off, NET_MUT_OP_UPSERT, label, [&](NetWb* wb) {
                net_wb_u16(wb, (uint16_t)pairs);
                // Reads s_op.pairs while op__put runs, before the next op__gather overwrites it.
                for (int32_t p = 0; p < pairs; p++) {
                    net_wb_str8(wb, op__s(ops[s_op.pairs[p]].value_name));
                    net_wb_u8(wb, ops[s_op.pairs[p]].value_kind);
                }
                return wb->ok;
            });
        }
        unfit += !put;
        // Tested after the item is in, so the area needs room beyond the threshold. The largest
        // UPSERT content is 256 bytes of label, 2 of count and 128 times 257 of values, 33,154 in
        // all.
        if (off > CELL_VALUE_BATCH_CLOSE_BYTES) {
            cell_content_hand_over(map_id, s_op.items, n);
            // The next batch overwrites the same items and bytes from the start, so the hand-over
            // must be finished with them by now.
            n = 0;
            off = 0;
        }
    }
    cell_content_hand_over(map_id, s_op.items, n);
    if (unfit) fprintf(stderr, "WARN: net_map_object_preset_send_ops: %d preset item(s) too long to send were left out\n", (int)unfit);
}

// Turns a received item into ops for this side's apply function. What it reads fits the static
// buffers, so op__refuse_unfit finds nothing over its limits here.
bool object_preset_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "object_preset_mut_apply: scope_id NULL");
    CHECK(entity_id, "object_preset_mut_apply: entity_id NULL");
    // The result for an item that cannot be used: a participant reports it as handled, the host
    // reports failure.
    const bool unusable = is_client != 0;
    if (op > NET_MUT_OP_DELETE || !scope_id[0] || !entity_id[0]) return unusable;
    static char label[OBJECT_PRESET_STR8_MAX + 1];
    // The ops point into `label` and `names`, which must stay untouched until the apply call
    // returns. The names alone take 128 times 256 bytes, 32 KiB, kept off the stack.
    static char names[OBJECT_PRESET_VALUES_MAX][OBJECT_PRESET_STR8_MAX + 1];
    static MapObjectPresetOp ops[OBJECT_PRESET_VALUES_MAX + 1];
    if (!net_rb_str8(rb, label, sizeof label) || !label[0]) return unusable;
    int32_t n = 0;
    // The leading delete makes an UPSERT a replacement: a label holding a and b that receives b
    // and c ends with b and c. For a DELETE item it is the whole work. It is also why `ops` has
    // one entry more than the value limit.
    ops[n++] = MapObjectPresetOp{MAP_OBJECT_PRESET_OP_DELETE_LABEL, label, "", 0};
    if (op == NET_MUT_OP_UPSERT) {
        uint16_t count = 0;
        // An UPSERT with no values is unusable; a label's removal travels as a DELETE.
        if (!net_rb_u16(rb, &count) || count == 0 || count > OBJECT_PRESET_VALUES_MAX) return unusable;
        for (uint16_t i = 0; i < count; i++) {
            uint8_t kind = 0;
            net_rb_str8(rb, names[i], sizeof names[i]);
            if (!net_rb_u8(rb, &kind)) return unusable;
            ops[n++] = MapObjectPresetOp{0, label, names[i], kind};
        }
    }
    if (is_client) {
        (void)net_client_apply_map_object_preset_ops(scope_id, ops, n);
        return true;
    }
    return net_host_apply_map_object_preset_ops(scope_id, ops, n);
}

bool preset_replay_send_map(uint32_t conn)
{
    G3Context* ctx = g3_context();
    // Without a database there is nothing to replay, which is no failure.
    if (!ctx->db) return true;
    bool ok = true;
    size_t skipped = 0;
    for (ptrdiff_t w = 0; w < arrlen(ctx->workspaces) && ok; w++) {
        Workspace* ws = &ctx->workspaces[w];
        for (ptrdiff_t k = 0; k < arrlen(ws->maps) && ok; k++) {
            const char* map_id = ws->maps[k].id;
            if (!map_id[0]) continue;
            Arena arena = {};
            MapObjectPresetList list = {};
            DbMapKeyListReq req = {ctx->local_user_id, map_id};
            // A map whose list cannot be read is passed over like one without presets, and the
            // replay goes on with the next map.
            if (db_list_map_object_presets(ctx->db, &arena, &req, &list) != 0 || list.count == 0) {
                arena_free(&arena);
                continue;
            }
            size_t rows = (size_t)list.count;
            if (rows > CELL_VALUE_REPLAY_MAX) {
                fprintf(stderr, "map_object_presets join replay truncated: %zu of %zu\n", (size_t)CELL_VALUE_REPLAY_MAX,
                        rows);
                rows = CELL_VALUE_REPLAY_MAX;
            }
            int32_t n = 0;
            uint32_t off = 0;
            for (size_t r = 0; r < rows && ok;) {
                const char* label = list.items[r].object_label ? list.items[r].object_label : "";
                size_t end = r;
                // Rows of one label must be adjacent in the list. For labels A, A, B the runs are
                // 0 to 1 and 2 to 2. If a label came back in a later run, its second UPSERT would
                // replace the first on the participant.
                while (end < rows && strcmp(list.items[end].object_label ? list.items[end].object_label : "", label) == 0)
                    end++;
                size_t run = end - r, from = r;
                // Moves on before the skip of an empty label below, so the loop advances on every
                // path.
                r = end;
                if (!label[0]) continue;
                if (run > OBJECT_PRESET_VALUES_MAX) {
                    fprintf(stderr, "preset join replay: label rows truncated %u of %u\n",
                            (unsigned)OBJECT_PRESET_VALUES_MAX, (unsigned)run);
                    run = OBJECT_PRESET_VALUES_MAX;
                }
                bool put = op__put_label_rows(op__sending(), &n, &off, label, &list.items[from], run);
                skipped += !put;
                // Checked after each label, so `n` cannot step past the item limit. A frame closes
                // on whichever limit is reached first.
                if (n == NET_MUT_SLAB_ITEMS_MAX || off > OBJECT_PRESET_REPLAY_CLOSE_BYTES) {
                    ok = cell_content_frame_send(conn, map_id, s_op.items, n);
                    n = 0;
                    off = 0;
                }
            }
            // Sends what the last labels left in the buffers; frames do not span maps, as each one
            // names its map.
            if (ok && n > 0) ok = cell_content_frame_send(conn, map_id, s_op.items, n);
            arena_free(&arena);
        }
    }
    // A skipped label is reported but does not change the result, which tells just whether the
    // sends worked.
    if (skipped) fprintf(stderr, "preset join replay: %zu label(s) too long to share were skipped\n", skipped);
    return ok;
}

void object_presets_mirror_clear(void)
{
    G3Context* ctx = g3_context();
    // Empties the array but keeps its memory for the next session's rows.
    arrsetlen(ctx->client_object_presets, 0);
    ctx->cell_panel_refill_armed = 1;
}

// The host's state of a refused kind-13 item (scope: the map; both ops carry the label): the
// label's stored values as the join replay sends them, the label's delete when the map holds
// none, or the map's delete when the host has no such map.
static bool object_preset_mut_state(const char* scope_id, uint8_t, const char* entity_id, NetRb* sent,
                                    NetMutItem* out, uint8_t* blob, uint32_t blob_cap, char*)
{
    static char label[OBJECT_PRESET_STR8_MAX + 1];
    char entity[17];
    if (!net_rb_str8(sent, label, sizeof label) || !label[0]) return false;
    object_preset_entity_id_from_label(label, entity);
    G3Context* ctx = g3_context();
    // The id must belong to the label in the item, or the answer would describe a different entity
    // from the refused one.
    if (strcmp(entity, entity_id) != 0 || !ctx->db) return false;
    Uuid ws;
    if (!host_find_map_by_id_str(ctx, scope_id, ws)) return map_gone_state(scope_id, out);
    Arena arena = {};
    MapObjectPresetList list = {};
    DbMapKeyListReq req = {ctx->local_user_id, scope_id};
    // Stays false when the list cannot be read, so a database error is not answered with a delete.
    bool put = false;
    if (db_list_map_object_presets(ctx->db, &arena, &req, &list) == 0) {
        // The list runs by label: the label's rows are one run.
        size_t from = 0, run = 0;
        while (from < list.count && strcmp(op__s(list.items[from].object_label), label) != 0) from++;
        while (from + run < list.count && strcmp(op__s(list.items[from + run].object_label), label) == 0) run++;
        if (run > OBJECT_PRESET_VALUES_MAX) run = OBJECT_PRESET_VALUES_MAX;
        // Writes into the caller's buffers instead of s_op, so a batch under construction there is
        // left alone.
        const OpTarget to = {out, blob, blob_cap};
        int32_t n = 0;
        uint32_t off = 0;
        // If the label is not stored, the search ends at list.count with `run` 0 and the answer is
        // a DELETE. Otherwise the rows go out through the same writer as the join replay.
        put = run > 0 ? op__put_label_rows(to, &n, &off, label, &list.items[from], run)
                      : op__put_in(to, &n, &off, NET_MUT_OP_DELETE, label, [](NetWb* wb) { return wb->ok; });
    }
    arena_free(&arena);
    return put;
}

// Static because the registration is handed its address, which has to outlive the call.
static const NetEntityOps k_object_preset_ops = {"object_preset", object_preset_mut_apply, nullptr, nullptr,
                                                 object_preset_mut_state};

void object_presets_register_kinds(void) { net_entity_register_kind(NET_KIND_OBJECT_PRESET, &k_object_preset_ops); }
