// The states module's share of a session: saving states by role, the deletion cascade, kind-2
// items and their apply, and the states snapshot (message 131) with the join replay.
#include "states/states.h"

#include "axes/cell_state_model.h"
#include "axes/labels.h"
#include "model/registry.h"
#include "core/arena.h"
#include "core/qel_crypto.h"
#include "model/ports_editors.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "maps/maps_open.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/label_states.h"
#include "states/legend.h"
#include "states/sort_filter.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Local edits, a peer's items and the host's snapshot all end in one runtime list, G3Context
// `states`. Where the database is local, a save or delete writes it, reloads the list and, on a
// host, sends the change; a participant in the host's workspace changes the list directly and
// sends an item. Incoming items take the same two routes, chosen by is_client. Deletions also run
// a cascade that strips the id from maps, filters, sorts and marks, and it must run after the
// state has left the list. Every body passes through one static buffer, so a blob taken from it
// lasts only until the next encode.
OS_FATAL_MODULE(states_sync, "app/src/states/states_sync.cpp")

#define CHECK(cond, msg) OS_CHECK(states_sync_fatal, cond, msg)

namespace {

// The body buffer is one byte larger than STATE_BODY_WIRE_MAX, so ss__encode has to compare the
// length as well. The replay closes a frame once its bodies pass 49,152 bytes.
enum { STATES_BODY_BUF_BYTES = 65536, STATES_REPLAY_CLOSE_BYTES = 49152 };

struct {
    // Overwritten by each ss__encode, including the one that only measures a state before a save.
    // Use or copy the bytes before anything else encodes.
    uint8_t body[STATES_BODY_BUF_BYTES];
    StateWire* staged;  // a snapshot in progress (stb_ds), NULL between snapshots
    // Entries are accepted only while this is set. It is separate from `staged` because a snapshot
    // of no states is still a snapshot to apply.
    bool staging;
} s_ss;

bool ss__participant(const G3Context* ctx) { return net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace; }

// The body's bytes in the module buffer; 0 when it does not encode or is over what one item carries.
uint32_t ss__encode(const StateWire* w)
{
    NetWb wb;
    net_wb_init(&wb, s_ss.body, sizeof s_ss.body);
    // A body of exactly 65,536 bytes fits the buffer and encodes, yet is one over the limit; the
    // second test turns it into 0.
    if (!state_wire_encode(&wb, w) || wb.pos > STATE_BODY_WIRE_MAX) return 0;
    return (uint32_t)wb.pos;
}

// In a session a state no item can carry is refused before anything is written.
bool ss__refuse_unsendable(const StateWire* w)
{
    // Encoding is the measurement; the bytes are thrown away. With no session there is no limit,
    // but inside one it also holds for a participant saving to its own workspace. True means
    // refused, so the caller must stop.
    if (net_role() == NET_ROLE_NONE || ss__encode(w) > 0) return false;
    net_status_set("state \"%.60s\" not saved: a shared state is at most 65,535 bytes (fewer or shorter conditions)",
                   w->name);
    return true;
}

// The host sends the state as it now stands in its (reloaded) list.
void ss__host_send_current(const char* id)
{
    if (net_role() != NET_ROLE_HOST) return;
    // The state is read back from the list rather than taken from the request, so a new state
    // already has its id. If the reload did not bring it in, nothing is sent.
    const State* s = state_find_by_id(id);
    if (!s) return;
    StateWire* w = state_wire_record(STATE_WIRE_HOST_REBROADCAST);
    Arena arena = {};
    runtime_state_to_wire(&arena, s, w);
    state_mut_send(NET_MUT_OP_UPSERT, w, id);
    arena_free(&arena);
}

// Writes 36 characters and the NUL. The text lives in the temporary arena, so it is copied out
// before the arena is freed.
void ss__id_text(char out[37], const uint8_t id[16])
{
    Arena a = {};
    snprintf(out, 37, "%s", db_uuid_to_str(&a, id));
    arena_free(&a);
}

// Create (fresh) or update by role.
bool ss__save(const DbStateReq* req, bool create, uint8_t out_id[16], const char* what)
{
    G3Context* ctx = g3_context();
    StateWire* w = state_wire_record(STATE_WIRE_EDITOR_SAVE);
    // The record is static and db_create_req_fields_to_wire leaves the id and both times alone;
    // without the clearing they would carry over from the previous save.
    memset(w, 0, sizeof *w);
    db_create_req_fields_to_wire(req, w);
    uint8_t id[16];
    memcpy(id, req->id, 16);
    // A participant has no database step to give the state an id, so it makes one here. The same
    // id goes into its own list and into the item, which lets later edits and deletes name the
    // same state on both sides.
    if (create && ss__participant(ctx)) {
        char text[37];
        qel_uuid_v4(text);
        if (db_uuid_from_str(text, id) != 0) return false;
    }
    // A create that goes to the database leaves w->id empty, since its id is only known
    // afterwards; there the record serves just the size check.
    if (!create || ss__participant(ctx)) ss__id_text(w->id, id);
    if (ss__refuse_unsendable(w)) return false;
    if (ss__participant(ctx)) {
        if (out_id) memcpy(out_id, id, 16);
        ui_apply_state_upsert(w);
        state_mut_send(NET_MUT_OP_UPSERT, w, w->id);
        return true;
    }
    if (!ctx->db) return false;
    // Works on a copy so that the owner is the local user whatever the request says, while the
    // caller's request stays unchanged.
    DbStateReq r = *req;
    r.user_id = ctx->local_user_id;
    Arena arena = {};
    uint8_t flag = 0;
    // A create puts the new id into `id`; an update leaves there the one copied from the request.
    // The lines below can therefore serve both cases.
    int rc = create ? db_create_state(ctx->db, &arena, &r, id) : db_update_state(ctx->db, &arena, &r, &flag);
    arena_free(&arena);
    if (rc != 0) {
        fprintf(stderr, "%s\n", what);
        return false;
    }
    if (out_id) memcpy(out_id, id, 16);
    // The reload has to come before the send, because ss__host_send_current looks the state up in
    // the list.
    reload_states_from_db();
    char text[37];
    ss__id_text(text, id);
    ss__host_send_current(text);
    return true;
}

// The database delete of the local user's state (a text that is not an id deletes nothing and
// succeeds), then the reload and the cascade. False when there is no database or it failed.
bool ss__db_delete(G3Context* ctx, const char* id)
{
    if (!ctx->db) return false;
    DbIdReq req = {};
    req.user_id = ctx->local_user_id;
    if (db_uuid_from_str(id, req.id) != 0) memset(req.id, 0, sizeof req.id);
    Arena arena = {};
    uint8_t flag = 0;
    int rc = db_delete_state(ctx->db, &arena, &req, &flag);
    arena_free(&arena);
    if (rc != 0) return false;
    // Reload first: the sort and filter cleaners called by the cascade are not given the id, only
    // the context, so they can tell that the state is missing only once the list no longer has it.
    reload_states_from_db();
    g3_cascade_sanitise_for_state_delete(ctx, id);
    return true;
}

// A participant sends the delete and drops the state at once, without waiting for an answer, and
// reports success. With the database local the delete must succeed there first; only then does a
// host tell its peers.
bool ss__delete(const char* id, const char* failure_line)
{
    G3Context* ctx = g3_context();
    if (ss__participant(ctx)) {
        state_mut_send(NET_MUT_OP_DELETE, nullptr, id);
        ui_apply_state_delete(id);
        return true;
    }
    if (!ss__db_delete(ctx, id)) {
        fprintf(stderr, "%s\n", failure_line);
        return false;
    }
    if (net_role() == NET_ROLE_HOST) state_mut_send(NET_MUT_OP_DELETE, nullptr, id);
    return true;
}

// Cleans one map of a deleted state; true when anything changed.
bool ss__sanitise_map(G3Context* ctx, Map* m, const char* sid)
{
    bool changed = false;
    LegendEntry** lists[2] = {&m->legend_entries, &m->comp_legend_entries};
    for (LegendEntry** l : lists)
        for (ptrdiff_t i = arrlen(*l) - 1; i >= 0; i--)
            if (strncmp((*l)[i].state_id, sid, 36) == 0) {
                // Walking from the end means the entries moved down by the removal have already
                // been checked, so two matches in a row are both removed.
                arrdel(*l, i);
                changed = true;
            }
    // The call stands left of `||` on purpose: with `changed` first, a removed legend entry would
    // short-circuit the test and leave the sorts and the filter uncleaned.
    changed = sanitize_sort_for_missing_states(ctx, &m->rows_sort) || changed;
    changed = sanitize_sort_for_missing_states(ctx, &m->cols_sort) || changed;
    for (ptrdiff_t i = 0; i < arrlen(m->heading_sorts); i++)
        changed = sanitize_sort_for_missing_states(ctx, &m->heading_sorts[i]) || changed;
    changed = sanitize_state_filter_for_missing_states(ctx, &m->state_filter) || changed;
    return changed;
}

}  // namespace

// ---- Saving by role -----------------------------------------------------------------------------------

bool es_native_create_state(const DbStateReq* req, uint8_t out_id[16])
{
    CHECK(req, "es_native_create_state: req is NULL");
    return ss__save(req, true, out_id, "es_native_create_state: db_create_state failed");
}

bool es_native_update_state(const DbStateReq* req)
{
    CHECK(req, "es_native_update_state: req is NULL");
    return ss__save(req, false, nullptr, "es_native_update_state: db_update_state failed");
}

bool es_native_delete_state(const uint8_t id[16])
{
    CHECK(id, "es_native_delete_state: id is NULL");
    char text[37];
    ss__id_text(text, id);
    return ss__delete(text, "es_native_delete_state: db_delete_state failed");
}

bool delete_state_by_id(const char* state_id)
{
    CHECK(state_id, "delete_state_by_id: state_id is NULL");
    return ss__delete(state_id, "delete_state_by_id: db_delete_state failed");
}

void open_state_editor(const char* state_id)
{
    CHECK(state_id && state_id[0], "open_state_editor: state_id is empty");
    G3Context* g = g3_context();
    // Anything that is not an id clears the field, and then no editor opens. A valid id stays
    // recorded even when the list has no such state.
    if (uuid_is_valid(state_id))
        uuid_set(g->editing_state_id, state_id);
    else
        g->editing_state_id[0] = 0;
    const State* st = g->editing_state_id[0] ? state_find_by_id(g->editing_state_id) : nullptr;
    if (st && g_state_editor_hooks.open) g_state_editor_hooks.open(st);
}

// ---- The runtime list -----------------------------------------------------------------------------------

void ui_apply_state_upsert(const StateWire* src)
{
    CHECK(src, "ui_apply_state_upsert: src is NULL");
    // A state under anything but an id could never be found, edited or deleted again.
    if (!uuid_is_valid(src->id)) {
        fprintf(stderr, "WARN: ui_apply_state_upsert: a state whose id is not an id is left out\n");
        return;
    }
    G3Context* ctx = g3_context();
    DbStateRow* row = (DbStateRow*)calloc(1, sizeof(DbStateRow));
    CHECK(row, "ui_apply_state_upsert: out of memory");
    // The row's strings point into `src`, so `src` has to stay unchanged until the state has been
    // parsed.
    wire_state_to_dbstate(src, row);
    State s;
    parse_state_from_db(&s, row);
    free(row);
    for (ptrdiff_t i = 0; i < arrlen(ctx->states); i++) {
        if (strncmp(ctx->states[i].id, src->id, 36) != 0) continue;
        // This frees the child arrays only. The old root node belongs to the states arena and
        // remains there until a full rebuild empties it.
        if (ctx->states[i].tree) derived_tree_free(ctx->states[i].tree);
        s.list_index = ctx->states[i].list_index;
        // The struct copy hands the new tree to the list, so `s` must not be freed afterwards.
        ctx->states[i] = s;
        states_refresh_after_change();
        return;
    }
    // Taken before the append: with three states in the list the new one gets 3, its own position.
    s.list_index = (int32_t)arrlen(ctx->states);
    arrput(ctx->states, s);
    states_refresh_after_change();
}

void ui_apply_state_delete(const char* state_id)
{
    CHECK(state_id, "ui_apply_state_delete: state_id is NULL");
    G3Context* ctx = g3_context();
    // Ids are compared over 36 characters, so a text that is not a full id is turned away before
    // the search.
    if (!uuid_is_valid(state_id)) return;
    for (ptrdiff_t i = 0; i < arrlen(ctx->states); i++) {
        if (strncmp(ctx->states[i].id, state_id, 36) != 0) continue;
        if (ctx->states[i].tree) derived_tree_free(ctx->states[i].tree);
        // The state leaves the list before the cascade, whose cleaners look for missing states,
        // and the refresh comes last so that it works on cleaned legends and filters.
        arrdel(ctx->states, i);
        g3_cascade_sanitise_for_state_delete(ctx, state_id);
        states_refresh_after_change();
        return;
    }
}

void g3_cascade_sanitise_for_state_delete(G3Context* ctx, const char* sid)
{
    CHECK(ctx, "g3_cascade_sanitise_for_state_delete: ctx NULL");
    CHECK(sid, "g3_cascade_sanitise_for_state_delete: sid NULL");
    // An empty id would match legend entries and sort slots whose own id is empty, and remove
    // them.
    if (!sid[0]) return;
    // 1. Every map of every workspace: a reference left anywhere would come back with a save.
    Workspace* lists[2] = {ctx->workspaces, ctx->host_workspaces};
    for (int l = 0; l < 2; l++) {
        for (ptrdiff_t w = 0; w < arrlen(lists[l]); w++) {
            Workspace* ws = &lists[l][w];
            for (ptrdiff_t k = 0; k < arrlen(ws->maps); k++) {
                Map* m = &ws->maps[k];
                // The cleaning is the left operand, so it runs for mirrored maps too; only the
                // dirty mark depends on `l`.
                if (ss__sanitise_map(ctx, m, sid) && l == 0) set_map_dirty(ctx, ws->id, m->id, 1);
            }
        }
    }
    // 2.
    if (sanitize_state_filter_for_missing_states(ctx, pending_state_filter())) reload_map_after_filter_change();
    // 3. The sort being drafted keeps its other states; left with none it sorts by nothing.
    SortSpec* draft = g_context_panel_hooks.sort_draft ? g_context_panel_hooks.sort_draft() : nullptr;
    if (draft && draft->sort_type == MAP_SORT_TYPE_STATE) {
        // The count is clamped to the array size before it is used as an index.
        int32_t n = draft->state_count < MAP_SORT_STATES_MAX ? draft->state_count : MAP_SORT_STATES_MAX;
        int32_t kept = 0;
        // Compacts in place: `kept` never passes `i`, so no unread slot is overwritten. With A, B,
        // C and B deleted, C moves to slot 1, slot 2 is zeroed below and the count becomes 2.
        for (int32_t i = 0; i < n; i++)
            if (strncmp(draft->state_ids[i], sid, 36) != 0) uuid_set(draft->state_ids[kept++], draft->state_ids[i]);
        for (int32_t i = kept; i < n; i++) memset(draft->state_ids[i], 0, sizeof draft->state_ids[i]);
        draft->state_count = kept;
        if (kept == 0) draft->sort_type = 0;
    }
    // 4.-6.
    (void)net_client_prune_label_states_for_state(sid);
    // Manual cell states are kept in two stores, own and remote, and the deleted state may be
    // marked in either.
    manual_state_prune_state(manual_state_store_own(), sid);
    manual_state_prune_state(manual_state_store_remote(), sid);
    refresh_label_states_for_buffers(ctx);
}

// ---- Items --------------------------------------------------------------------------------------------------

void state_mut_send(uint8_t op, const StateWire* wire, const char* id)
{
    CHECK(id, "state_mut_send: id NULL");
    CHECK(op != NET_MUT_OP_UPSERT || wire, "state_mut_send: UPSERT needs a body");
    G3Context* ctx = g3_context();
    int role = net_role();
    // Outside a session, or for a participant in its own workspace, this does nothing, so callers
    // need not test the role first.
    if (role == NET_ROLE_NONE || (role == NET_ROLE_CLIENT && !ctx->viewing_host_workspace)) return;
    NetMutItem it = {};
    it.kind = NET_KIND_STATE;
    it.op = op;
    snprintf(it.entity_id, sizeof it.entity_id, "%.63s", id);
    if (op == NET_MUT_OP_UPSERT) {
        uint32_t len = ss__encode(wire);
        // A body that does not encode is dropped without a message. Saves made through ss__save
        // have already been refused by then, with a status line.
        if (len == 0) return;
        // The item borrows the module buffer, so the hook is called before anything else can
        // encode.
        it.blob = s_ss.body;
        it.blob_len = len;
    }
    if (role == NET_ROLE_HOST && g_net_hooks.host_broadcast_mutations)
        g_net_hooks.host_broadcast_mutations(0, "", 0, &it, 1);
    else if (role == NET_ROLE_CLIENT && g_net_hooks.client_send_mutations)
        (void)g_net_hooks.client_send_mutations("", 0, &it, 1);
}

bool state_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb)
{
    CHECK(scope_id && entity_id && rb, "state_mut_apply: argument NULL");
    G3Context* ctx = g3_context();
    if (op == NET_MUT_OP_DELETE) {
        if (is_client) {
            ui_apply_state_delete(entity_id);
            return true;
        }
        // An empty id is refused here because ss__db_delete would report success for it, as it
        // does for any text that is not an id.
        return entity_id[0] && ss__db_delete(ctx, entity_id);
    }
    if (op != NET_MUT_OP_UPSERT) return false;
    StateWire* w = state_wire_record(STATE_WIRE_MUTATION_DECODE);
    // The body repeats the id the item names. Requiring both to agree keeps an item from changing
    // a state other than the one it is filed under.
    if (!state_wire_decode(rb, w) || strcmp(w->id, entity_id) != 0) return false;
    if (is_client) {
        ui_apply_state_upsert(w);
        return true;
    }
    // An id that does not parse would become the zero id, for which a create mints a new one; the
    // sender and the host would then know the state under different ids.
    if (!uuid_is_valid(w->id) || !ctx->db) return false;
    Arena arena = {};
    DbStateReq req = {};
    db_state_req_from_wire(&arena, w, ctx->local_user_id, &req);
    uint8_t out[16], flag = 0;
    // The list decides between update and create. An edit that arrives after the host deleted the
    // state therefore creates it again.
    int rc = state_find_by_id(w->id) ? db_update_state(ctx->db, &arena, &req, &flag)
                                     : db_create_state(ctx->db, &arena, &req, out);
    arena_free(&arena);
    if (rc != 0) return false;
    reload_states_from_db();
    return true;
}

// The host's state of a refused kind-2 item: the state as its list holds it, or its delete when
// the host has no such state. A body over what the answer carries sends nothing.
static bool state_mut_state(const char*, uint8_t, const char* entity_id, NetRb*, NetMutItem* out, uint8_t* blob,
                            uint32_t blob_cap, char*)
{
    if (!uuid_is_valid(entity_id)) return false;
    out->kind = NET_KIND_STATE;
    snprintf(out->entity_id, sizeof out->entity_id, "%s", entity_id);
    const State* s = state_find_by_id(entity_id);
    if (!s) {
        // The op alone carries the answer: a DELETE has no body, so the blob fields stay
        // untouched.
        out->op = NET_MUT_OP_DELETE;
        return true;
    }
    StateWire* w = state_wire_record(STATE_WIRE_HOST_REBROADCAST);
    Arena arena = {};
    runtime_state_to_wire(&arena, s, w);
    uint32_t len = ss__encode(w);
    arena_free(&arena);
    if (len == 0 || len > blob_cap) return false;
    // Copied into the caller's buffer because the module buffer is reused by the next encode.
    memcpy(blob, s_ss.body, len);
    out->op = NET_MUT_OP_UPSERT;
    out->blob = blob;
    out->blob_len = len;
    return true;
}

static const NetEntityOps k_state_ops = {"state", state_mut_apply, nullptr, nullptr, state_mut_state};

void states_sync_register_kinds(void) { net_entity_register_kind(NET_KIND_STATE, &k_state_ops); }

// ---- Snapshot ---------------------------------------------------------------------------------------------

bool net_host_encode_states_snapshot(uint8_t* out, uint32_t cap, uint32_t* out_len, int32_t* out_written)
{
    CHECK(out, "net_host_encode_states_snapshot: out NULL");
    CHECK(out_len, "net_host_encode_states_snapshot: out_len NULL");
    *out_len = 0;
    if (out_written) *out_written = 0;
    // The header takes five bytes, one for the kind and four for the count.
    if (cap < 5) return false;
    G3Context* ctx = g3_context();
    NetWb wb;
    net_wb_init(&wb, out, cap);
    net_wb_u8(&wb, NET_MSG_STATES_SNAPSHOT);
    // Placeholder for the count, which is known only after the loop and is patched in below.
    net_wb_u32(&wb, 0);
    StateWire* w = state_wire_record(STATE_WIRE_SNAPSHOT_ENCODE);
    int32_t written = 0;
    Arena arena = {};
    for (ptrdiff_t i = 0; i < arrlen(ctx->states) && written < STATES_SNAPSHOT_MAX; i++) {
        arena_reset(&arena);
        runtime_state_to_wire(&arena, &ctx->states[i], w);
        // Encodes through a copy of the writer. If the state does not fit, `wb` still ends after
        // the last whole state, and bytes already written past it are not counted in the length.
        NetWb probe = wb;
        // Stops instead of trying later, smaller states: what the message holds must be an
        // unbroken start of the list, since the replay resumes at index `written`.
        if (!state_wire_encode(&probe, w)) break;
        wb = probe;
        written++;
    }
    arena_free(&arena);
    // Low byte first, over the zeros written earlier. The count is at most 256, so two bytes are
    // enough: 256 gives 0 here and 1 in the next byte.
    out[1] = (uint8_t)(written & 0xFF);
    out[2] = (uint8_t)((written >> 8) & 0xFF);
    *out_len = (uint32_t)wb.pos;
    if (out_written) *out_written = written;
    return true;
}

bool states_send_initial_sync(StatesSendFn send_fn, void* send_ctx)
{
    CHECK(send_fn, "states_send_initial_sync: send_fn NULL");
    G3Context* ctx = g3_context();
    uint8_t* buf = (uint8_t*)malloc(STATES_BODY_BUF_BYTES);
    // A batch is shipped once it passes 49,152 bytes, so a body starts at that offset at the
    // latest and ends by 49,152 + 65,535 = 114,687, inside the 131,072 bytes here.
    uint8_t* blob = (uint8_t*)malloc(STATES_BODY_BUF_BYTES * 2);
    uint8_t* frame = (uint8_t*)malloc(STATES_BODY_BUF_BYTES * 3);
    CHECK(buf && blob && frame, "states_send_initial_sync: out of memory");
    uint32_t len = 0;
    int32_t written = 0;
    bool ok = net_host_encode_states_snapshot(buf, STATES_BODY_BUF_BYTES, &len, &written) && send_fn(buf, len, send_ctx);
    // The states message 131 could not carry follow at once, in list order.
    static NetMutItem items[NET_MUT_SLAB_ITEMS_MAX];
    int32_t n = 0;
    uint32_t off = 0;
    StateWire* w = state_wire_record(STATE_WIRE_SNAPSHOT_ENCODE);
    Arena arena = {};
    auto ship = [&]() {
        // Also makes the final call harmless when nothing is waiting or an earlier send failed.
        if (!ok || n == 0) return;
        NetWb fw;
        net_wb_init(&fw, frame, STATES_BODY_BUF_BYTES * 3);
        CHECK(net_mutation_broadcast_frame_write(&fw, 0, "", items, n), "states_send_initial_sync: frame overflow");
        ok = send_fn(frame, (uint32_t)fw.pos, send_ctx);
        n = 0;
        off = 0;
    };
    size_t unsendable = 0;
    // Continues where message 131 stopped. The list must not change between the two, or states
    // would be skipped or sent twice.
    for (ptrdiff_t i = written; i < arrlen(ctx->states) && ok; i++) {
        arena_reset(&arena);
        runtime_state_to_wire(&arena, &ctx->states[i], w);
        uint32_t blen = ss__encode(w);
        if (blen == 0) {
            // A state too large for an item is passed over and the rest still go out; it does not
            // turn the result false.
            unsendable++;
            continue;
        }
        memcpy(blob + off, s_ss.body, blen);
        NetMutItem* it = &items[n++];
        memset(it, 0, sizeof *it);
        it->kind = NET_KIND_STATE;
        it->op = NET_MUT_OP_UPSERT;
        snprintf(it->entity_id, sizeof it->entity_id, "%.63s", ctx->states[i].id);
        // Points into `blob`, which keeps growing until the batch ships, so every item's bytes
        // stay in place for the frame writer.
        it->blob = blob + off;
        it->blob_len = blen;
        off += blen;
        // Three bodies of 20,000 bytes make offsets 20,000, 40,000 and 60,000, so the batch ships
        // after the third. The item count closes it earlier when the bodies are small.
        if (n == NET_MUT_SLAB_ITEMS_MAX || off > STATES_REPLAY_CLOSE_BYTES) ship();
    }
    // Sends the last, partly filled batch.
    ship();
    if (unsendable) fprintf(stderr, "states join replay: %zu state(s) too large to share were skipped\n", unsendable);
    arena_free(&arena);
    free(buf);
    free(blob);
    free(frame);
    return ok;
}

void state_snapshot_begin(uint32_t count)
{
    // Drops whatever an unfinished snapshot left behind. The count given is only a reservation;
    // the length comes from the entries actually added.
    arrfree(s_ss.staged);
    arrsetcap(s_ss.staged, count > 4 ? count : 4);
    s_ss.staging = true;
}

void net_client_apply_state_snapshot_entry(const StateWire* s)
{
    CHECK(s, "state_snapshot_entry: s NULL");
    if (!s_ss.staging) return;
    // Stored by value, so the reader can decode the next state into the same record.
    arrput(s_ss.staged, *s);
}

void state_snapshot_end(void)
{
    if (!s_ss.staging) return;
    // The rows built from the staged states point into them, so the array is freed only after the
    // list has been loaded.
    ui_apply_state_snapshot(s_ss.staged, (int32_t)arrlen(s_ss.staged));
    arrfree(s_ss.staged);
    s_ss.staging = false;
}

void ui_apply_state_snapshot(const StateWire* items, int32_t count)
{
    CHECK(items || count <= 0, "ui_apply_state_snapshot: items is NULL but count > 0");
    if (count <= 0) {
        // A snapshot without states is valid and empties the list.
        ui_load_flat_states(nullptr, 0);
        return;
    }
    DbStateRow* rows = (DbStateRow*)calloc((size_t)count, sizeof(DbStateRow));
    CHECK(rows, "ui_apply_state_snapshot: out of memory");
    for (int32_t i = 0; i < count; i++) wire_state_to_dbstate(&items[i], &rows[i]);
    ui_load_flat_states(rows, count);
    free(rows);
}

bool net_read_states_snapshot(NetRb* rb)
{
    CHECK(rb, "net_read_states_snapshot: rb NULL");
    uint8_t kind = 0;
    uint32_t count = 0;
    net_rb_u8(rb, &kind);
    net_rb_u32(rb, &count);
    // One test covers both reads, since a failed read leaves `ok` false. The count is checked
    // before it is used to reserve memory.
    if (!rb->ok || kind != NET_MSG_STATES_SNAPSHOT || count > STATES_SNAPSHOT_MAX) return false;
    state_snapshot_begin(count);
    StateWire* w = state_wire_record(STATE_WIRE_MUTATION_DECODE);
    for (uint32_t i = 0; i < count; i++) {
        // A body that breaks the rules (a tree 64 levels deep among them) drops the whole snapshot.
        if (!state_wire_decode(rb, w)) {
            // Nothing has reached the runtime list yet, so dropping the staged states leaves it
            // exactly as it was.
            arrfree(s_ss.staged);
            s_ss.staging = false;
            return false;
        }
        net_client_apply_state_snapshot_entry(w);
    }
    state_snapshot_end();
    return true;
}

// ---- Legend order and reset ----------------------------------------------------------------------------------

namespace {

// Serves both legends; `which` is 0 for the legend and 1 for the overlay, and goes to the host
// with the staged entries.
void ss__legend_order(LegendEntry** list, const LegendEntry* entries, int32_t count, uint8_t which)
{
    G3Context* ctx = g3_context();
    arrsetlen(*list, 0);
    for (int32_t i = 0; i < count; i++) arrput(*list, entries[i]);
    bool participant = ss__participant(ctx);
    // A participant skips this step and has its held cell query sent again at the end instead.
    if (!participant && !uuid_is_none(ctx->current_map_id)) {
        if (g_labels_hooks.lazy_cell_buffer_clear) g_labels_hooks.lazy_cell_buffer_clear();
        if (g_labels_hooks.set_empty_cell_color_from_states) g_labels_hooks.set_empty_cell_color_from_states();
    }
    if (which == 0)
        refresh_legend();
    else
        refresh_comp_legend();
    if (g_states_hooks.state_counts_refresh) g_states_hooks.state_counts_refresh();
    // A save replaying the map's own lists changes nothing the user did.
    g3_mark_current_map_dirty();
    if (!participant) return;
    int32_t staged = count < LEGEND_VIEW_STAGE_MAX ? count : LEGEND_VIEW_STAGE_MAX;
    // The new view is staged before the query is sent again, so the order reaches the network side
    // ahead of the request. With 70 entries the first 64 are staged, while the local list keeps
    // the full order.
    if (g_legend_hooks.client_stage_legend_view) g_legend_hooks.client_stage_legend_view(which, entries, staged);
    if (g_labels_hooks.cell_data_query_resend_held) g_labels_hooks.cell_data_query_resend_held();
}

}  // namespace

void ui_update_legend_order(const LegendEntry* entries, int32_t count)
{
    CHECK(entries || count <= 0, "ui_update_legend_order: NULL entries with nonzero count");
    ss__legend_order(&g3_context()->legend_entries, entries, count, 0);
}

void ui_update_comp_legend_order(const LegendEntry* entries, int32_t count)
{
    CHECK(entries || count <= 0, "ui_update_legend_order: NULL entries with nonzero count");
    ss__legend_order(&g3_context()->comp_legend_entries, entries, count, 1);
}

bool reset_map_button(void)
{
    G3Context* ctx = g3_context();
    CHECK(!uuid_is_none(ctx->current_workspace_id), "reset_map_button: workspace_id is NULL");
    CHECK(!uuid_is_none(ctx->current_map_id), "reset_map_button: map_id is NULL");
    // Copies, because the calls below reload the maps and set the current one, and must not read
    // their arguments from context fields that may change meanwhile.
    char ws[37], map[37];
    uuid_set(ws, ctx->current_workspace_id);
    uuid_set(map, ctx->current_map_id);
    (void)fetch_all_maps(ctx, ws);
    (void)set_map_dirty(ctx, ws, map, 0);
    (void)set_current_map(ctx, ws, map);
    // Cleared after the map has been opened again, so a flag raised while opening does not survive
    // the reset.
    ctx->save_needed = 0;
    if (g_context_panel_hooks.clear_selection) g_context_panel_hooks.clear_selection();
    if (g_sort_panel_hooks.exists && g_sort_panel_hooks.exists()) {
        // Field edits still open in the sort panel are committed first, then the edit is reset,
        // and only then is the panel hidden.
        if (g_sort_panel_hooks.commit_band_fields) g_sort_panel_hooks.commit_band_fields();
        if (g_sort_panel_hooks.reset_edit) g_sort_panel_hooks.reset_edit();
        if (g_sort_panel_hooks.is_shown && g_sort_panel_hooks.is_shown() && g_sort_panel_hooks.hide)
            g_sort_panel_hooks.hide();
    }
    return true;
}
