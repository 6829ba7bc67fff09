/*
 * Moves changes to labelled cell objects between the host's database, a participant's mirror and
 * the wire. Local ops enter through the two apply functions, which refuse the whole call when one
 * op is too large to share, and net_cell_object_send_ops packs ops into batches. Arriving items
 * are decoded by cell_object_mut_apply, which ends in the same apply functions. The join replay
 * and the answer to a refused item both turn stored rows into upserts with co__row_op, so they
 * share the encoding of ordinary edits.
 */
#include "axes/cell_objects.h"

#include "axes/cell_values.h"
#include "model/registry.h"
#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(cell_objects, "app/src/axes/cell_objects.cpp")

#define CHECK(cond, msg) OS_CHECK(cell_objects_fatal, cond, msg)

namespace {

// The batch being built, used by both net_cell_object_send_ops and the join replay. A new batch
// overwrites it from the start, so the previous one must have been handed over by then.
struct {
    NetMutItem items[NET_MUT_SLAB_ITEMS_MAX];
    uint8_t blob[CELL_VALUE_BLOB_AREA_BYTES];
} s_co;

const char* co__s(const char* s) { return s ? s : ""; }

// The limits count bytes without the NUL: a label of 255 bytes fits, one of 256 does not. A DELETE
// carries no blob, so its strings are not measured.
bool co__fits(const CellObjectOp* o)
{
    return o->op == CELL_OBJECT_OP_DELETE || (strlen(co__s(o->scope_id)) <= CELL_OBJECT_SCOPE_WIRE_MAX &&
                                              strlen(co__s(o->label)) <= CELL_OBJECT_LABEL_WIRE_MAX);
}

// In a session an object no blob can carry is refused before anything is written.
bool co__refuse_unfit(const CellObjectOp* ops, int32_t count)
{
    // Without a session nothing is sent, so the wire limits do not apply.
    if (net_role() == NET_ROLE_NONE) return false;
    for (int32_t i = 0; i < count; i++) {
        if (co__fits(&ops[i])) continue;
        net_status_set("cell objects: not changed (a label over 255 bytes or a scope over 36 characters cannot be "
                       "shared)");
        return true;
    }
    return false;
}

// Carries the arguments of co__write_fields through the void pointer of cell_content_put_item. It
// lives on the stack of co__put_item_in, so the callback must not be kept for later.
struct CoItemFields {
    uint64_t row_hash, col_hash;
    const CellObjectOp* o;
};

bool co__write_fields(NetWb* wb, const void* p)
{
    const CoItemFields* f = (const CoItemFields*)p;
    return cell_object_fields_put(wb, f->row_hash, f->col_hash, f->o->scope_id, f->o->label, f->o->sort_order);
}

// Appends one item (a DELETE without blob) to `items` and `area`; false when the blob does not
// fit the area left.
bool co__put_item_in(NetMutItem* items, int32_t* n, uint8_t* area, uint32_t area_cap, uint32_t* off,
                     uint64_t row_hash, uint64_t col_hash, const CellObjectOp* o)
{
    bool del = o->op == CELL_OBJECT_OP_DELETE;
    CoItemFields f = {row_hash, col_hash, o};
    return cell_content_put_item(items, n, area, area_cap, off, NET_KIND_CELL_OBJECT,
                                 del ? NET_MUT_OP_DELETE : NET_MUT_OP_UPSERT, o->id, del ? nullptr : co__write_fields, &f);
}
bool co__put_item(int32_t* n, uint32_t* off, uint64_t row_hash, uint64_t col_hash, const CellObjectOp* o)
{
    return co__put_item_in(s_co.items, n, s_co.blob, sizeof s_co.blob, off, row_hash, col_hash, o);
}

// A stored object as the upsert that sends it.
CellObjectOp co__row_op(const char* id, const CellObject* v)
{
    // The op borrows the id and the strings of the row, so both must outlive it. Members not set
    // here stay zero, the template marks included.
    CellObjectOp o = {};
    o.op = CELL_OBJECT_OP_UPSERT;
    o.id = id;
    o.scope_id = v->scope_id;
    o.label = v->label;
    o.sort_order = v->sort_order;
    return o;
}

}  // namespace

bool net_host_apply_cell_object_ops(uint64_t row_hash, uint64_t col_hash, const CellObjectOp* ops, int32_t count)
{
    CHECK(ops || count == 0, "net_host_apply_cell_object_ops: ops NULL");
    G3Context* ctx = g3_context();
    // More than 128 ops are refused here by returning false, while the participant's function
    // treats the same count as fatal.
    if (count > CELL_OBJECT_OPS_MAX || !ctx->db) return false;
    if (count <= 0) return true;
    if (co__refuse_unfit(ops, count)) return false;
    DbCellObjectOpsReq req = {ctx->local_user_id, row_hash, col_hash, ops, (uint32_t)count};
    Arena arena = {};
    uint8_t applied = 0;
    int rc = db_apply_cell_object_ops(ctx->db, &arena, &req, &applied);
    arena_free(&arena);
    // The return value alone decides success. A failed write leaves the panel refill unarmed.
    if (rc != 0) return false;
    ctx->cell_panel_refill_armed = 1;
    return true;
}

bool net_client_apply_cell_object_ops(uint64_t row_hash, uint64_t col_hash, const CellObjectOp* ops, int32_t count)
{
    CHECK(ops || count == 0, "net_client_apply_cell_object_ops: ops NULL");
    CHECK(count >= 0 && count <= CELL_OBJECT_OPS_MAX, "net_client_apply_cell_object_ops: count overflow");
    // The check covers all ops before the loop starts, so a refused call leaves the mirror as it
    // was.
    if (co__refuse_unfit(ops, count)) return false;
    G3Context* ctx = g3_context();
    for (int32_t i = 0; i < count; i++) {
        const CellObjectOp* o = &ops[i];
        if (!o->id || !o->id[0]) continue;
        ptrdiff_t at = -1;
        // Linear search by id; it ends at the first match, because the condition also tests at.
        for (ptrdiff_t k = 0; k < arrlen(ctx->client_cell_objects) && at < 0; k++)
            if (strcmp(ctx->client_cell_objects[k].id, o->id) == 0) at = k;
        if (o->op == CELL_OBJECT_OP_DELETE) {
            if (at >= 0) arrdel(ctx->client_cell_objects, at);
            // Its values go whether or not the object was mirrored.
            (void)net_client_prune_cell_values_for_object(o->id);
            continue;
        }
        if (at < 0) {
            // The cell hashes are set only on creation. An upsert for an id already mirrored
            // changes its scope, label and sort order.
            CellObjectMirror fresh = {};
            snprintf(fresh.id, sizeof fresh.id, "%.36s", o->id);
            fresh.row_hash = row_hash;
            fresh.col_hash = col_hash;
            arrput(ctx->client_cell_objects, fresh);
            at = arrlen(ctx->client_cell_objects) - 1;
        }
        // Taken after the append, since arrput may move the array.
        CellObjectMirror* m = &ctx->client_cell_objects[at];
        snprintf(m->scope_id, sizeof m->scope_id, "%.36s", co__s(o->scope_id));
        snprintf(m->label, sizeof m->label, "%.255s", co__s(o->label));
        m->sort_order = o->sort_order;
    }
    ctx->cell_panel_refill_armed = 1;
    return true;
}

void net_cell_object_send_ops(uint64_t row_hash, uint64_t col_hash, const CellObjectOp* ops, int32_t count)
{
    CHECK(ops || count == 0, "net_cell_object_send_ops: ops NULL");
    CHECK(count >= 0 && count <= CELL_OBJECT_OPS_MAX, "net_cell_object_send_ops: count overflow");
    if (net_role() == NET_ROLE_NONE) return;
    int32_t n = 0, unfit = 0;
    uint32_t off = 0;
    for (int32_t i = 0; i < count; i++) {
        if (!ops[i].id || !ops[i].id[0]) continue;
        // An op that does not fit is left out and counted, and the ops after it are still sent.
        if (!co__put_item(&n, &off, row_hash, col_hash, &ops[i])) {
            unfit++;
            continue;
        }
        // Tested after the item is added, so a batch may end above the limit by up to one blob. At
        // exactly 49,152 bytes it stays open; at 49,153 it is handed over.
        if (off > CELL_VALUE_BATCH_CLOSE_BYTES) {
            cell_content_hand_over("", s_co.items, n);
            n = 0;
            off = 0;
        }
    }
    // Also reached with n at 0, for example when the last op has just closed a batch.
    cell_content_hand_over("", s_co.items, n);
    if (unfit) fprintf(stderr, "WARN: net_cell_object_send_ops: %d object(s) too long to send were left out\n", (int)unfit);
}

bool cell_object_fields_put(NetWb* wb, uint64_t row_hash, uint64_t col_hash, const char* scope_id, const char* label,
                            int64_t sort_order)
{
    // The order of the fields is the wire format: cell_object_mut_apply reads them back in this
    // order, so both must change together.
    CHECK(wb, "cell_object_fields_put: wb NULL");
    net_wb_u64(wb, row_hash);
    net_wb_u64(wb, col_hash);
    net_wb_str8(wb, co__s(scope_id));
    net_wb_str8(wb, co__s(label));
    // The cast keeps the bits, so a negative order survives: -1 travels as 2^64 - 1 and is cast
    // back to -1 by the reader.
    net_wb_u64(wb, (uint64_t)sort_order);
    return wb->ok;
}

bool cell_object_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "cell_object_mut_apply: scope_id NULL");
    CHECK(entity_id, "cell_object_mut_apply: entity_id NULL");
    // The answer for an item that cannot be used: a participant drops it and reports true, the
    // host reports false.
    const bool unusable = is_client != 0;
    if (op > NET_MUT_OP_DELETE || !entity_id[0]) return unusable;
    uint64_t row_hash = 0, col_hash = 0, sort_order = 0;
    char scope[CELL_OBJECT_SCOPE_WIRE_MAX + 1] = "";
    char label[CELL_OBJECT_LABEL_WIRE_MAX + 1] = "";
    CellObjectOp o = {};
    o.id = entity_id;
    o.op = op == NET_MUT_OP_DELETE ? CELL_OBJECT_OP_DELETE : CELL_OBJECT_OP_UPSERT;
    if (op == NET_MUT_OP_UPSERT) {
        net_rb_u64(rb, &row_hash);
        net_rb_u64(rb, &col_hash);
        net_rb_str8(rb, scope, sizeof scope);
        net_rb_str8(rb, label, sizeof label);
        // Only the last read is tested, so this relies on a reader that keeps failing after its
        // first failure.
        if (!net_rb_u64(rb, &sort_order)) return unusable;
        o.scope_id = scope;
        o.label = label;
        o.sort_order = (int64_t)sort_order;
        // An edit from a peer is a plain object: the host's template marks do not survive it.
        o.from_template = 0;
        o.is_template_owner = 0;
    }
    // For a DELETE both hashes are still 0 here; the mirror finds the object by its id alone.
    if (is_client) {
        (void)net_client_apply_cell_object_ops(row_hash, col_hash, &o, 1);
        return true;
    }
    return net_host_apply_cell_object_ops(row_hash, col_hash, &o, 1);
}

bool net_cell_object_send_initial_sync_to(uint32_t conn)
{
    G3Context* ctx = g3_context();
    // False is kept for a failed send, so a missing database or a failed read counts as nothing to
    // replay.
    if (!ctx->db) return true;
    Arena arena = {};
    CellObjectList list = {};
    DbCellKeyReq req = {ctx->local_user_id, 0, 0};
    if (db_list_user_objects(ctx->db, &arena, &req, &list) != 0) {
        arena_free(&arena);
        return true;
    }
    size_t total = (size_t)list.count;
    // With 70,000 objects, the first 65,535 are considered and the log line tells of the cut.
    size_t sending = total > CELL_VALUE_REPLAY_MAX ? (size_t)CELL_VALUE_REPLAY_MAX : total;
    if (sending < total) fprintf(stderr, "cell_objects join replay truncated: %zu of %zu sent\n", sending, total);
    int32_t n = 0;
    uint32_t off = 0;
    size_t skipped = 0;
    bool ok = true;
    for (size_t i = 0; i < sending && ok; i++) {
        const CellObject* v = &list.items[i];
        // The id text comes from the arena, which therefore stays alive until the replay is over.
        CellObjectOp o = co__row_op(db_uuid_to_str(&arena, v->id), v);
        if (!co__fits(&o) || !co__put_item(&n, &off, v->row_hash, v->col_hash, &o)) {
            skipped++;
            continue;
        }
        // Either limit closes the batch: the item slots or the blob bytes. A failed send clears ok
        // and ends the loop.
        if (n == NET_MUT_SLAB_ITEMS_MAX || off > CELL_VALUE_BATCH_CLOSE_BYTES) {
            ok = cell_content_frame_send(conn, "", s_co.items, n);
            n = 0;
            off = 0;
        }
    }
    if (ok && n > 0) ok = cell_content_frame_send(conn, "", s_co.items, n);
    if (skipped) fprintf(stderr, "cell_objects join replay: %zu object(s) too long to share were skipped\n", skipped);
    arena_free(&arena);
    return ok;
}

void cell_objects_mirror_clear(void)
{
    G3Context* ctx = g3_context();
    // Setting the length to 0 keeps the allocation for later use.
    arrsetlen(ctx->client_cell_objects, 0);
    ctx->cell_panel_refill_armed = 1;
}

// The host's state of a refused kind-7 item: the object as the join replay sends it, or its
// delete. A refused delete carries no cell, so the object is found by its id, the table's key.
static bool cell_object_mut_state(const char*, uint8_t, const char* entity_id, NetRb*, NetMutItem* out, uint8_t* blob,
                                  uint32_t blob_cap, char*)
{
    G3Context* ctx = g3_context();
    if (!ctx->db || !entity_id[0]) return false;
    Arena arena = {};
    CellObject v;
    int rc = db_get_user_object(ctx->db, &arena, ctx->local_user_id, entity_id, &v);
    int32_t n = 0;
    uint32_t off = 0;
    CellObjectOp o = {};
    o.op = CELL_OBJECT_OP_DELETE;
    o.id = entity_id;
    if (rc == 0) o = co__row_op(entity_id, &v);
    // Code 0 sends the row found, code 1 sends the delete, and other codes give no state. The item
    // is put before the arena is freed, because the row's strings may lie in it.
    bool put = (rc == 0 || rc == 1) && co__fits(&o) &&
               co__put_item_in(out, &n, blob, blob_cap, &off, rc == 0 ? v.row_hash : 0, rc == 0 ? v.col_hash : 0, &o);
    arena_free(&arena);
    return put;
}

// Static, so the pointer given at registration stays valid.
static const NetEntityOps k_cell_object_ops = {"cell_object", cell_object_mut_apply, nullptr, nullptr,
                                               cell_object_mut_state};

void cell_objects_register_kinds(void) { net_entity_register_kind(NET_KIND_CELL_OBJECT, &k_cell_object_ops); }
