/*
 * Changes the values stored on a cell and shares these changes with peers. An edit gets its ids
 * from cell_value_ops_assign_ids, because the mirror, the stored rows and the wire items are
 * addressed by id. It is then written either to the local user's database rows or, on a
 * participant, to the in-memory mirror of the host's values, and sent as mutation items. Incoming
 * items take the way back: decoded into one op, then handed to the same two write functions. Batch
 * sending and the join replay fill the same static item and blob areas, so neither may start while
 * the other has a batch open.
 */
#include "axes/cell_values.h"

#include "axes/cells.h"
#include "model/registry.h"
#include "core/arena.h"
#include "core/qel_crypto.h"
#include "maps/maps_mutations.h"
#include "platform/os/os_crash.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>

OS_FATAL_MODULE(cell_values, "app/src/axes/cell_values.cpp")

#define CHECK(cond, msg) OS_CHECK(cell_values_fatal, cond, msg)

namespace {

// The items point into blob, so both are refilled together, once a batch has been handed over. The
// frame has room for a full blob area plus 48 bytes per item, for what the frame writes around the
// blobs.
struct {
    Arena ids_arena;  // the stored rows the last id assignment looked at
    NetMutItem items[NET_MUT_SLAB_ITEMS_MAX];
    uint8_t blob[CELL_VALUE_BLOB_AREA_BYTES];
    uint8_t frame[CELL_VALUE_BLOB_AREA_BYTES + NET_MUT_SLAB_ITEMS_MAX * 48];
} s_cv;

const char* cv__s(const char* s) { return s ? s : ""; }
bool cv__empty(const char* s) { return !s || !s[0]; }
// Both conditions count: a client that is not viewing the host's workspace works on its own
// database rows like an instance without a session.
bool cv__participant(const G3Context* ctx) { return net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace; }

// Every successful change of values: the cell panel refills, the value names and the overlay of
// selected values are rebuilt.
void cv__changed(G3Context* ctx)
{
    ctx->cell_panel_refill_armed = 1;
    ctx->value_names_stale = 1;
    kv_filter_set_invalidate();
}

bool cv__fits(const CellValueOp* o)
{
    // Lengths are bytes without the terminator, so a string of exactly the limit still fits; NULL
    // counts as empty.
    return strlen(cv__s(o->value_name)) <= CELL_VALUE_STR8_MAX &&
           strlen(cv__s(o->value_text)) <= CELL_VALUE_TEXT_WIRE_MAX &&
           strlen(cv__s(o->file_name)) <= CELL_VALUE_STR8_MAX && strlen(cv__s(o->mime_type)) <= CELL_VALUE_STR8_MAX &&
           strlen(cv__s(o->file_id)) <= CELL_VALUE_ID_WIRE_MAX && strlen(cv__s(o->scope_id)) <= CELL_VALUE_ID_WIRE_MAX &&
           strlen(cv__s(o->object_id)) <= CELL_VALUE_ID_WIRE_MAX;
}

// In a session a value no blob can carry is refused before anything is written, so that no peer
// ever holds less than this instance.
bool cv__refuse_unfit(const CellValueOp* ops, int32_t count)
{
    // One value that does not fit refuses the whole batch. Outside a session nothing is refused
    // here, so a longer text can already be stored when a session starts; the join replay then
    // skips it.
    if (cell_value_ops_fit_wire(ops, count)) return false;
    net_status_set("cell values: not changed (a name over 255 bytes, a text over 1,024 bytes or an id over 36 "
                   "characters cannot be shared)");
    return true;
}

// One stored value as the id assignment sees it.
struct CvRow {
    const char* id;
    const char* value_name;
    const char* scope_id;
    const char* object_id;
    const CellValueOp* as_op;
};

// A candidate row's fields as an upsert op (for a rename that keeps the rest of the row).
CellValueOp cv__row_op(const char* id, const char* name, const char* scope, const char* object, uint8_t kind,
                       const char* text, const char* file_id, const char* file_name, int64_t size, const char* mime,
                       uint8_t show)
{
    // The strings are borrowed, not copied: the op can be used as long as the row they came from.
    CellValueOp o = {};
    o.op = CELL_VALUE_OP_UPSERT;
    o.id = id;
    o.value_name = name;
    o.scope_id = scope;
    o.object_id = object;
    o.kind = kind;
    o.value_text = text;
    o.file_id = file_id;
    o.file_name = file_name;
    o.file_size_bytes = size;
    o.mime_type = mime;
    o.show_as_cell_text = show;
    return o;
}

// The cell's stored values (the mirror's while joined) as upsert ops with their ids, in the
// assignment arena.
CellValueOp* cv__cell_rows(G3Context* ctx, uint64_t row_hash, uint64_t col_hash, int64_t* out_n)
{
    CellValueOp* rows = nullptr;
    *out_n = 0;
    if (cv__participant(ctx)) {
        // Counted first, so that the arena array is allocated once at its final size; an empty
        // cell still allocates one element rather than zero bytes.
        int64_t n = 0;
        for (ptrdiff_t i = 0; i < arrlen(ctx->client_cell_values); i++)
            n += ctx->client_cell_values[i].row_hash == row_hash && ctx->client_cell_values[i].col_hash == col_hash;
        rows = (CellValueOp*)arena_alloc(&s_cv.ids_arena, sizeof(CellValueOp) * (size_t)(n ? n : 1));
        for (ptrdiff_t i = 0; i < arrlen(ctx->client_cell_values); i++) {
            const CellValueMirror* v = &ctx->client_cell_values[i];
            if (v->row_hash != row_hash || v->col_hash != col_hash) continue;
            rows[(*out_n)++] = cv__row_op(v->id, v->value_name, "", v->object_id, v->kind, v->value_text, v->file_id,
                                          v->file_name, v->file_size_bytes, v->mime_type, v->show_as_cell_text);
        }
        return rows;
    }
    // Without a database the cell looks empty to the id assignment: by-name deletes and renames
    // drop out and an upsert gets a fresh id.
    if (!ctx->db) return nullptr;
    CellValueList list = {};
    DbCellKeyReq req = {ctx->local_user_id, row_hash, col_hash};
    if (db_list_cell_values(ctx->db, &s_cv.ids_arena, &req, &list) != 0) return nullptr;
    rows = (CellValueOp*)arena_alloc(&s_cv.ids_arena, sizeof(CellValueOp) * (size_t)(list.count ? list.count : 1));
    for (uint64_t i = 0; i < list.count; i++) {
        const CellValue* v = &list.items[i];
        // The id texts go into the same arena as the array, so they last until the next id
        // assignment resets it.
        rows[(*out_n)++] = cv__row_op(db_uuid_to_str(&s_cv.ids_arena, v->id), v->value_name, v->scope_id, v->object_id,
                                      v->kind, v->value_text, v->file_id, v->file_name, v->file_size_bytes,
                                      v->mime_type, v->show_as_cell_text);
    }
    return rows;
}

// The stored row a by-name op addresses. The mirror keeps no scope, so there the scope is not
// compared.
const CellValueOp* cv__row_named(const CellValueOp* rows, int64_t n, const CellValueOp* o, const char* name,
                                 bool compare_scope)
{
    // Name and object must both match, so the same name on two objects means two rows. NULL and
    // the empty string compare equal, and the first match wins.
    for (int64_t i = 0; i < n; i++) {
        const CellValueOp* r = &rows[i];
        if (strcmp(cv__s(r->value_name), name) != 0 || strcmp(cv__s(r->object_id), cv__s(o->object_id)) != 0) continue;
        if (compare_scope && strcmp(cv__s(r->scope_id), cv__s(o->scope_id)) != 0) continue;
        return r;
    }
    return nullptr;
}

}  // namespace

// ---- Ids ---------------------------------------------------------------------------------------------

int32_t cell_value_ops_assign_ids(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count,
                                  CellValueOp* out, char (*ids)[37])
{
    // A rename can produce two ops, so out and ids need room for twice count: three renames that
    // each replace another row give six. The result can also be shorter than count, as ops that
    // address nothing are dropped.
    CHECK(ops || count == 0, "apply_value_ops: ops NULL");
    CHECK(out && ids, "cell_value_ops_assign_ids: out NULL");
    CHECK(count >= 0 && count <= CELL_VALUE_OPS_MAX, "apply_value_ops: count overflow");
    G3Context* ctx = g3_context();
    // The op made from a rename borrows its strings from the rows loaded after this reset, so the
    // caller has to use out before the next call.
    arena_reset(&s_cv.ids_arena);
    int64_t nrows = 0;
    const CellValueOp* rows = nullptr;
    bool scope = !cv__participant(ctx);
    int32_t n = 0;
    // Copies the id, cut to 36 characters, into the caller's ids array and points the op at that
    // copy, so it depends neither on the arena nor on the local buffer of a fresh id.
    auto put = [&](const CellValueOp& o, const char* id) {
        out[n] = o;
        snprintf(ids[n], 37, "%.36s", id);
        out[n].id = ids[n];
        n++;
    };
    for (int32_t i = 0; i < count; i++) {
        const CellValueOp* o = &ops[i];
        // An op that already has an id passes through unchanged, without a look at the stored
        // rows.
        if (!cv__empty(o->id)) {
            put(*o, o->id);
            continue;
        }
        // With neither id nor name there is no row to address.
        if (cv__empty(o->value_name)) continue;
        // Read on first need, so a batch in which every op has an id costs no query. Ops are
        // matched against the rows as stored before the call, not against the effect of earlier
        // ops in the batch.
        if (!rows) rows = cv__cell_rows(ctx, row_hash, col_hash, &nrows);
        const CellValueOp* found = cv__row_named(rows, nrows, o, o->value_name, scope);
        if (o->op == CELL_VALUE_OP_DELETE) {
            // Deleting a name that is not stored yields no op.
            if (found) put(*o, found->id);
            continue;
        }
        if (o->op != CELL_VALUE_OP_RENAME) {
            char fresh[37];
            // An existing name keeps its row's id, so the upsert overwrites that row instead of
            // adding a second one with the same name.
            if (!found) qel_uuid_v4(fresh);
            put(*o, found ? found->id : fresh);
            continue;
        }
        // A rename: the row keeps its id and fields under the new name; a row already holding
        // that name is replaced, so it goes first.
        if (!found || cv__empty(o->new_value_name)) continue;
        // Example: "a" has id 1 and "b" has id 2. Renaming "a" to "b" gives a delete of 2, then an
        // upsert of 1 named "b". Renaming "a" to "a" finds the row itself, which must not be
        // deleted.
        const CellValueOp* clobbered = cv__row_named(rows, nrows, o, o->new_value_name, scope);
        if (clobbered && clobbered != found) {
            CellValueOp del = {};
            del.op = CELL_VALUE_OP_DELETE;
            put(del, clobbered->id);
        }
        // The copied row is already marked as an upsert by cv__row_op, so a rename by name leaves
        // here as a full row, a form the wire can carry.
        CellValueOp up = *found;
        up.value_name = o->new_value_name;
        put(up, found->id);
    }
    return n;
}

bool cell_value_ops_fit_wire(const CellValueOp* ops, int32_t count)
{
    // Without a session no peer has to hold the value, so the wire limits do not apply. In a
    // session deletes are left unmeasured, since they are sent without fields.
    if (net_role() == NET_ROLE_NONE) return true;
    for (int32_t i = 0; i < count; i++)
        if (ops[i].op != CELL_VALUE_OP_DELETE && !cv__fits(&ops[i])) return false;
    return true;
}

// ---- Writes -----------------------------------------------------------------------------------------------

bool net_host_apply_cell_value_ops(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count)
{
    CHECK(ops || count == 0, "net_host_apply_cell_value_ops: ops NULL");
    G3Context* ctx = g3_context();
    // No database answers false even for an empty batch; with one, an empty batch is a success
    // that writes nothing and refreshes nothing.
    if (count > CELL_VALUE_OPS_MAX || !ctx->db) return false;
    if (count <= 0) return true;
    // Must stay ahead of the database call: a value refused after the write would exist here but
    // not on the peers.
    if (cv__refuse_unfit(ops, count)) return false;
    DbCellValueOpsReq req = {ctx->local_user_id, row_hash, col_hash, ops, (uint32_t)count};
    Arena arena = {};
    uint8_t changed = 0;
    int rc = db_apply_cell_value_ops(ctx->db, &arena, &req, &changed);
    arena_free(&arena);
    if (rc != 0) return false;
    cv__changed(ctx);
    return true;
}

// The participant's mirror by id. A join replay brings tens of thousands of values one upsert at
// a time; a scan of the mirror for each made that quadratic (65,535 values: seconds of a frozen
// join). The index holds for the array storage and length it was built for and is built again
// when either differs, so a removal or a cleared mirror needs no bookkeeping of its own.
static struct {
    std::unordered_map<std::string, ptrdiff_t> at;
    const CellValueMirror* base = nullptr;
    ptrdiff_t len = -1;
} s_mirror_index;

// Returns the position of the id in the mirror, or -1. The position holds until the array next
// changes.
static ptrdiff_t cv__mirror_find(const G3Context* ctx, const char* id)
{
    const CellValueMirror* arr = ctx->client_cell_values;
    ptrdiff_t n = arrlen(arr);
    // Storage and length alone cannot show a delete followed by an append, which may leave both as
    // they were. Code that removes entries therefore sets len to -1, which no array length equals,
    // to force a rebuild.
    if (s_mirror_index.base != arr || s_mirror_index.len != n) {
        s_mirror_index.at.clear();
        for (ptrdiff_t k = 0; k < n; k++) s_mirror_index.at.emplace(arr[k].id, k);  // the first of an id wins
        s_mirror_index.base = arr;
        s_mirror_index.len = n;
    }
    auto it = s_mirror_index.at.find(id);
    return it == s_mirror_index.at.end() ? -1 : it->second;
}

bool net_client_apply_cell_value_ops(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count)
{
    CHECK(ops || count == 0, "apply_value_ops: ops NULL");
    CHECK(count >= 0 && count <= CELL_VALUE_OPS_MAX, "apply_value_ops: count overflow");
    // Checked for the whole batch before the loop, so a refusal leaves the mirror untouched.
    if (cv__refuse_unfit(ops, count)) return false;
    G3Context* ctx = g3_context();
    Arena* a = &ctx->client_mirror_arena;
    for (int32_t i = 0; i < count; i++) {
        const CellValueOp* o = &ops[i];
        // Entries are found by id alone, so by-name ops must have gone through
        // cell_value_ops_assign_ids first.
        if (cv__empty(o->id)) continue;
        ptrdiff_t at = cv__mirror_find(ctx, o->id);
        if (o->op == CELL_VALUE_OP_DELETE) {
            if (at >= 0) {
                arrdel(ctx->client_cell_values, at);
                s_mirror_index.len = -1;  // the later positions moved
            }
            continue;
        }
        // The cell hashes are set just here, for a new entry; an upsert of a known id replaces its
        // fields and keeps the cell it was first stored under.
        if (at < 0) {
            CellValueMirror fresh = {};
            snprintf(fresh.id, sizeof fresh.id, "%.36s", o->id);
            fresh.row_hash = row_hash;
            fresh.col_hash = col_hash;
            arrput(ctx->client_cell_values, fresh);
            at = arrlen(ctx->client_cell_values) - 1;
            // The index was current just before the append: it takes the new entry and follows
            // the array if the append moved it.
            s_mirror_index.at.emplace(fresh.id, at);
            s_mirror_index.base = ctx->client_cell_values;
            s_mirror_index.len = arrlen(ctx->client_cell_values);
        }
        // Taken after the append, because arrput may move the array and leave an earlier pointer
        // dangling.
        CellValueMirror* v = &ctx->client_cell_values[at];
        snprintf(v->object_id, sizeof v->object_id, "%.36s", cv__s(o->object_id));
        v->kind = o->kind;
        // The op's strings belong to the caller and may sit in a buffer that the next incoming
        // item overwrites, so they are copied. Replaced texts stay in the arena until
        // cell_values_mirror_clear resets it.
        v->value_name = arena_sprintf(a, "%s", cv__s(o->value_name));
        v->value_text = arena_sprintf(a, "%s", cv__s(o->value_text));
        v->file_id = arena_sprintf(a, "%s", cv__s(o->file_id));
        v->file_name = arena_sprintf(a, "%s", cv__s(o->file_name));
        v->file_size_bytes = o->file_size_bytes;
        v->mime_type = arena_sprintf(a, "%s", cv__s(o->mime_type));
        v->show_as_cell_text = o->show_as_cell_text;
    }
    cv__changed(ctx);
    return true;
}

int32_t net_client_prune_cell_values_for_object(const char* object_id)
{
    CHECK(object_id, "net_client_prune_cell_values_for_object: id NULL");
    G3Context* ctx = g3_context();
    // Values without an object have an empty object_id, so an empty argument would otherwise
    // remove all of those.
    if (!object_id[0]) return 0;
    int32_t removed = 0;
    // Walks backwards because arrdel moves the later entries down by one; a forward walk would
    // step over the entry after each removal.
    for (ptrdiff_t i = arrlen(ctx->client_cell_values) - 1; i >= 0; i--) {
        if (strcmp(ctx->client_cell_values[i].object_id, object_id) != 0) continue;
        arrdel(ctx->client_cell_values, i);
        removed++;
    }
    if (removed) s_mirror_index.len = -1;
    if (removed) cv__changed(ctx);
    return removed;
}

void cell_values_mirror_clear(void)
{
    G3Context* ctx = g3_context();
    // The entries go before the arena is reset, as their strings live in it.
    arrsetlen(ctx->client_cell_values, 0);
    // The array may keep its storage and later grow back to the indexed length, which would make
    // old positions look current.
    s_mirror_index.len = -1;
    arena_reset(&ctx->client_mirror_arena);
    cv__changed(ctx);
}

// ---- Sending ------------------------------------------------------------------------------------------------

namespace {

// The callers refill the items and blobs from the start after this returns, so a hook must not
// keep pointers into them.
void cv__hand_over(int32_t n) { cell_content_hand_over("", s_cv.items, n); }

// What cv__write_fields receives through its untyped pointer; it lives on the stack of
// cv__put_item_in for the length of that call.
struct CvItemFields {
    uint64_t row_hash, col_hash;
    const CellValueOp* o;
};

// A false answer, for a text over the limit or a full buffer, keeps the item out of the batch.
bool cv__write_fields(NetWb* wb, const void* p)
{
    const CvItemFields* f = (const CvItemFields*)p;
    const CellValueOp* o = f->o;
    return cell_value_fields_put(wb, f->row_hash, f->col_hash, o->value_name, o->value_text, o->kind, o->file_id,
                                 o->file_name, o->file_size_bytes, o->mime_type, o->show_as_cell_text, o->scope_id,
                                 o->object_id);
}

// Appends one item whose blob is the op's fields (none for a DELETE) to `items` and `area`;
// false when the blob does not fit the area left.
bool cv__put_item_in(NetMutItem* items, int32_t* n, uint8_t* area, uint32_t area_cap, uint32_t* off,
                     uint64_t row_hash, uint64_t col_hash, const CellValueOp* o)
{
    bool del = o->op == CELL_VALUE_OP_DELETE;
    CvItemFields f = {row_hash, col_hash, o};
    return cell_content_put_item(items, n, area, area_cap, off, NET_KIND_CELL_VALUE,
                                 del ? NET_MUT_OP_DELETE : NET_MUT_OP_UPSERT, o->id, del ? nullptr : cv__write_fields, &f);
}
// Appends to the shared batch. n must be below NET_MUT_SLAB_ITEMS_MAX on entry, and n and off are
// set back to 0 together.
bool cv__put_item(int32_t* n, uint32_t* off, uint64_t row_hash, uint64_t col_hash, const CellValueOp* o)
{
    return cv__put_item_in(s_cv.items, n, s_cv.blob, sizeof s_cv.blob, off, row_hash, col_hash, o);
}

}  // namespace

void net_cell_value_send_ops(uint64_t row_hash, uint64_t col_hash, const CellValueOp* ops, int32_t count)
{
    CHECK(ops || count == 0, "net_cell_value_send_ops: ops NULL");
    CHECK(count >= 0 && count <= CELL_VALUE_OPS_MAX, "net_cell_value_send_ops: count overflow");
    if (net_role() == NET_ROLE_NONE) return;
    int32_t n = 0;
    uint32_t off = 0;
    int32_t unfit = 0;
    for (int32_t i = 0; i < count; i++) {
        if (cv__empty(ops[i].id)) continue;
        // A failed append leaves n and off as they were, so the values after it can still be sent.
        if (!cv__put_item(&n, &off, row_hash, col_hash, &ops[i])) {
            unfit++;
            continue;
        }
        // Closed after the item that crosses the mark, so the next one starts at or below it. The
        // area beyond the mark has to hold one largest blob, or values within the limits would be
        // left out.
        if (off > CELL_VALUE_BATCH_CLOSE_BYTES) {
            cv__hand_over(n);
            n = 0;
            off = 0;
        }
    }
    // Sends the last, partly filled batch; with n at 0 the call does nothing.
    cv__hand_over(n);
    if (unfit) fprintf(stderr, "WARN: net_cell_value_send_ops: %d value(s) too long to send were left out\n", (int)unfit);
}

// ---- Blobs ---------------------------------------------------------------------------------------------------

bool cell_value_fields_put(NetWb* wb, uint64_t row_hash, uint64_t col_hash, const char* value_name,
                           const char* value_text, uint8_t kind, const char* file_id, const char* file_name,
                           int64_t file_size_bytes, const char* mime_type, uint8_t show_as_cell_text,
                           const char* scope_id, const char* object_id)
{
    CHECK(wb, "cell_value_fields_put: wb NULL");
    // The text has a two-byte length because it may exceed 255 bytes. It is checked before the
    // cast to 16 bits, which would otherwise cut the length silently.
    size_t text_len = strlen(cv__s(value_text));
    if (text_len > CELL_VALUE_TEXT_WIRE_MAX) return false;
    // The fields carry no tags, so their order and widths must match cell_value_mut_decode
    // exactly. With names of 255 bytes, a text of 1,024, ids of 36 and one length byte per str8,
    // the largest blob is 1,931 bytes.
    net_wb_u64(wb, row_hash);
    net_wb_u64(wb, col_hash);
    net_wb_str8(wb, cv__s(value_name));
    net_wb_u16(wb, (uint16_t)text_len);
    net_wb_bytes(wb, cv__s(value_text), text_len);
    net_wb_u8(wb, kind);
    net_wb_str8(wb, cv__s(file_id));
    net_wb_str8(wb, cv__s(file_name));
    net_wb_u64(wb, (uint64_t)file_size_bytes);
    net_wb_str8(wb, cv__s(mime_type));
    net_wb_u8(wb, show_as_cell_text);
    net_wb_str8(wb, cv__s(scope_id));
    net_wb_str8(wb, cv__s(object_id));
    // The single writes are not checked; ok tells at the end whether everything fitted.
    return wb->ok;
}

bool cell_value_mut_decode(NetRb* rb, CellValueFields* out)
{
    CHECK(out, "cell_value_mut_decode: fields NULL");
    // The zeros also terminate value_text, whose bytes arrive without a terminator.
    memset(out, 0, sizeof *out);
    uint16_t text_len = 0;
    net_rb_u64(rb, &out->row_hash);
    net_rb_u64(rb, &out->col_hash);
    net_rb_str8(rb, out->value_name, sizeof out->value_name);
    net_rb_u16(rb, &text_len);
    // Tested before the copy: a 16-bit length can say up to 65,535, far more than a text may have.
    if (!rb->ok || text_len > CELL_VALUE_TEXT_WIRE_MAX) return false;
    net_rb_bytes(rb, out->value_text, text_len);
    net_rb_u8(rb, &out->kind);
    net_rb_str8(rb, out->file_id, sizeof out->file_id);
    net_rb_str8(rb, out->file_name, sizeof out->file_name);
    net_rb_u64(rb, &out->file_size_bytes);
    net_rb_str8(rb, out->mime_type, sizeof out->mime_type);
    net_rb_u8(rb, &out->show_as_cell_text);
    net_rb_str8(rb, out->scope_id, sizeof out->scope_id);
    net_rb_str8(rb, out->object_id, sizeof out->object_id);
    return rb->ok;
}

// ---- Apply and replay ------------------------------------------------------------------------------------------

bool cell_value_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id, "cell_value_mut_apply: scope_id NULL");
    CHECK(entity_id, "cell_value_mut_apply: entity_id NULL");
    // A participant ignores what it cannot use; the host refuses it.
    const bool unusable = is_client != 0;
    if (op > NET_MUT_OP_DELETE || !entity_id[0]) return unusable;
    // The op below borrows its strings from this buffer, so they hold until the next item is
    // decoded.
    static CellValueFields f;
    CellValueOp o = {};
    o.id = entity_id;
    if (op == NET_MUT_OP_DELETE) {
        // The buffer is static and still has the previous item's fields. A delete brings no cell,
        // so its hashes become 0 and the row is found by id alone.
        memset(&f, 0, sizeof f);
        o.op = CELL_VALUE_OP_DELETE;
    } else {
        if (!cell_value_mut_decode(rb, &f)) return unusable;
        o.op = CELL_VALUE_OP_UPSERT;
        o.value_name = f.value_name;
        o.scope_id = f.scope_id;
        o.object_id = f.object_id;
        o.kind = f.kind;
        o.value_text = f.value_text;
        o.file_id = f.file_id;
        o.file_name = f.file_name;
        o.file_size_bytes = (int64_t)f.file_size_bytes;
        o.mime_type = f.mime_type;
        o.show_as_cell_text = f.show_as_cell_text;
    }
    if (is_client) {
        (void)net_client_apply_cell_value_ops(f.row_hash, f.col_hash, &o, 1);
        // The mirror's own answer is dropped, in line with ignoring what a participant cannot use.
        return true;
    }
    // The host stores no file fields from a peer: attachments reach it through the upload path.
    o.file_id = o.file_name = o.mime_type = nullptr;
    o.file_size_bytes = 0;
    return net_host_apply_cell_value_ops(f.row_hash, f.col_hash, &o, 1);
}

namespace {

// The join replay's walk: frames fill as rows stream in and go out when full.
struct CvReplay {
    // n and off describe the open frame. sent counts values placed in a frame, including one not
    // yet shipped, and ok turns false at the first frame that could not be sent, after which
    // nothing more goes out.
    uint32_t conn;
    size_t sent;
    size_t skipped;
    int32_t n;
    uint32_t off;
    bool ok;
    Arena ids;  // one id text at a time
};

void cv__replay_ship(CvReplay* r)
{
    // Unlike cv__hand_over, this addresses one connection, so the peers that joined earlier do not
    // get the replay.
    if (r->n == 0 || !r->ok) return;
    r->ok = cell_content_frame_send(r->conn, "", s_cv.items, r->n);
    r->n = 0;
    r->off = 0;
}

bool cv__replay_row(const CellValue* v, void* p)
{
    CvReplay* r = (CvReplay*)p;
    // Returning false ends the walk over the rows.
    if (r->sent >= CELL_VALUE_REPLAY_MAX) return false;
    char id[37];
    // Reset for every row, so the id memory does not grow with the number of values; the text is
    // copied to the stack here and into the item by cell_content_put_item.
    arena_reset(&r->ids);
    snprintf(id, sizeof id, "%s", db_uuid_to_str(&r->ids, v->id));
    CellValueOp o = cv__row_op(id, v->value_name, v->scope_id, v->object_id, v->kind, v->value_text, v->file_id,
                               v->file_name, v->file_size_bytes, v->mime_type, v->show_as_cell_text);
    // A value that cannot be shared is counted and passed over; returning true keeps the walk
    // going.
    if (!cv__fits(&o) || !cv__put_item(&r->n, &r->off, v->row_hash, v->col_hash, &o)) {
        r->skipped++;
        return true;
    }
    r->sent++;
    // Shipping as soon as either limit is reached leaves room for the next row, both in the item
    // array and in the blob area.
    if (r->n == NET_MUT_SLAB_ITEMS_MAX || r->off > CELL_VALUE_BATCH_CLOSE_BYTES) cv__replay_ship(r);
    return r->ok;
}

}  // namespace

bool net_cell_value_send_initial_sync_to(uint32_t conn)
{
    G3Context* ctx = g3_context();
    if (!ctx->db) return true;
    // Rows stream from the database into the static frame areas: nothing grows with the rows.
    CvReplay r = {};
    r.conn = conn;
    r.ok = true;
    Arena scratch = {};
    uint64_t total = 0;
    int rc = db_each_user_value(ctx->db, &scratch, ctx->local_user_id, cv__replay_row, &r, &total);
    // The walk ships full frames only, so the remainder goes out here.
    if (rc == 0) cv__replay_ship(&r);
    arena_free(&scratch);
    arena_free(&r.ids);
    // A failed read is not reported as a failed connection: false is kept for a frame that could
    // not be sent.
    if (rc != 0) return true;
    // The difference is the rows the walk did not deal with. With 10 in total, 7 sent and 1
    // skipped, 2 were cut off; skipped rows alone do not count as truncation.
    if (r.sent + r.skipped < (size_t)total)
        fprintf(stderr, "cell_values join replay truncated: %zu of %zu sent\n", r.sent, (size_t)total);
    if (r.skipped) fprintf(stderr, "cell_values join replay: %zu value(s) too long to share were skipped\n", r.skipped);
    return r.ok;
}

// ---- Shared senders ----------------------------------------------------------------------------------------------

void cell_content_hand_over(const char* scope_id, const NetMutItem* items, int32_t count)
{
    CHECK(scope_id && (items || count == 0), "cell_content_hand_over: argument NULL");
    if (count <= 0) return;
    // A host broadcasts and a participant sends to its host. With no role or no hook installed the
    // items are dropped without a message.
    if (net_role() == NET_ROLE_HOST && g_net_hooks.host_broadcast_mutations)
        g_net_hooks.host_broadcast_mutations(0, scope_id, 0, items, count);
    else if (net_role() == NET_ROLE_CLIENT && g_net_hooks.client_send_mutations)
        (void)g_net_hooks.client_send_mutations(scope_id, 0, items, count);
}

// Writes the blob at the current offset and appends the item that points to it. On false neither n
// nor off has moved, so a partly written blob is overwritten by the next item.
bool cell_content_put_item(NetMutItem* items, int32_t* n, uint8_t* area, uint32_t area_cap, uint32_t* off,
                           uint8_t kind, uint8_t op, const char* entity_id, CellContentBlobFn write,
                           const void* write_ctx)
{
    CHECK(items && n && area && off && entity_id, "cell_content_put_item: argument NULL");
    // Keeps the unsigned subtraction below from wrapping: a capacity of 100 with an offset of 120
    // would give 4,294,967,276 bytes of room.
    if (*off > area_cap) return false;
    NetWb wb;
    net_wb_init(&wb, area + *off, area_cap - *off);
    if (write && !write(&wb, write_ctx)) return false;
    NetMutItem* it = &items[*n];
    memset(it, 0, sizeof *it);
    it->kind = kind;
    it->op = op;
    snprintf(it->entity_id, sizeof it->entity_id, "%.36s", entity_id);
    // The blob is referenced, not copied, so the area has to stay unchanged until the items are
    // sent. Without a writer, as for a delete, there is no blob.
    it->blob = write ? area + *off : nullptr;
    it->blob_len = (uint32_t)wb.pos;
    *off += (uint32_t)wb.pos;
    (*n)++;
    return true;
}

bool cell_content_frame_send(uint32_t conn, const char* scope_id, const NetMutItem* items, int32_t count)
{
    CHECK(scope_id && (items || count == 0), "cell_content_frame_send: argument NULL");
    NetWb wb;
    net_wb_init(&wb, s_cv.frame, sizeof s_cv.frame);
    // An overflow is fatal, so callers must keep their items and blobs within what the static
    // frame holds.
    CHECK(net_mutation_broadcast_frame_write(&wb, 0, scope_id, items, count), "cell_content_frame_send: frame overflow");
    // A missing hook counts as a failed send, which ends a join replay. The frame buffer is reused
    // by the next call.
    return g_net_hooks.send_reliable && g_net_hooks.send_reliable(conn, s_cv.frame, (uint32_t)wb.pos);
}

// The host's state of a refused kind-12 item: the value as the join replay sends it, or its
// delete. A refused delete carries no cell, so the value is found by its id, the table's key.
static bool cell_value_mut_state(const char*, uint8_t, const char* entity_id, NetRb*, NetMutItem* out, uint8_t* blob,
                                 uint32_t blob_cap, char*)
{
    G3Context* ctx = g3_context();
    if (!ctx->db || !entity_id[0]) return false;
    Arena arena = {};
    CellValue v;
    // 0 means the value was found and its current fields are sent back; 1 is answered with a
    // delete. Other results give no state at all.
    int rc = db_get_user_value(ctx->db, &arena, ctx->local_user_id, entity_id, &v);
    int32_t n = 0;
    uint32_t off = 0;
    bool put = false;
    if (rc == 0) {
        CellValueOp o = cv__row_op(entity_id, v.value_name, v.scope_id, v.object_id, v.kind, v.value_text, v.file_id,
                                   v.file_name, v.file_size_bytes, v.mime_type, v.show_as_cell_text);
        // A stored value too long for the wire yields false, just as the replay leaves it out.
        put = cv__fits(&o) && cv__put_item_in(out, &n, blob, blob_cap, &off, v.row_hash, v.col_hash, &o);
    } else if (rc == 1) {
        CellValueOp o = {};
        o.op = CELL_VALUE_OP_DELETE;
        o.id = entity_id;
        // The zero hashes are not sent, because a delete has no blob.
        put = cv__put_item_in(out, &n, blob, blob_cap, &off, 0, 0, &o);
    }
    // Freed after the item is built: the value's strings may live in this arena, while the blob
    // already holds its own copy.
    arena_free(&arena);
    return put;
}

static const NetEntityOps k_cell_value_ops = {"cell_value", cell_value_mut_apply, nullptr, nullptr,
                                              cell_value_mut_state};

// The table is static, so the registered pointer stays valid for the life of the program.
void cell_values_register_kinds(void) { net_entity_register_kind(NET_KIND_CELL_VALUE, &k_cell_value_ops); }
