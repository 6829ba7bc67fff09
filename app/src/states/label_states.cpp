/*
 * Carries hand-given label states between the database, the marks on the buffered labels and the
 * other peers. A local change enters through ls__bulk: a participant asks the host and changes its
 * mirror at once, while a local user or host writes the database, updates the marks and broadcasts
 * what was written. A participant's request reaches label_states_host_handle, which stores it,
 * sends it on to the others and answers the sender. Snapshots, broadcasts and answers reach
 * label_states_client_handle, which edits label_state_mirror in the G3Context and derives the
 * marks from it. Several functions build messages in static records, so none of them may be
 * entered again from a hook it calls.
 */
#include "states/label_states.h"

#include "axes/labels.h"
#include "core/arena.h"
#include "maps/maps_open.h"
#include "model/wire.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_label_states.h"
#include "states/view.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(label_states, "app/src/states/label_states.cpp")

#define CHECK(cond, msg) OS_CHECK(label_states_fatal, cond, msg)

namespace {

// Writes and has-state questions share this one entity type, so a question looks at the same kind
// of entity that the assigns wrote.
const char* const kEntityLabel = "label";

// Room for a whole snapshot: 1024 entries of 46 bytes after the 5-byte header.
enum { LABEL_STATES_SNAPSHOT_BUF_BYTES = 65536 };

// ---- Small steps --------------------------------------------------------------------------------

// A label state belongs to the label's text, so both axes' marks move together.
void ls__mark(uint64_t hash, bool on)
{
    set_label_has_state(1, hash, on ? 1 : 0);
    set_label_has_state(2, hash, on ? 1 : 0);
}

// 36 characters is the length of a uuid in text form and also what the mirror keeps of an id, so a
// longer id still matches the entry made from it.
bool ls__same_state(const char* a, const char* b) { return strncmp(a, b, 36) == 0; }

// A participant looking at the host's workspace asks the host; everyone else writes its own database.
bool ls__participant(const G3Context* ctx) { return net_role() == NET_ROLE_CLIENT && ctx->viewing_host_workspace; }

// Answers from the database whether each hash still carries a state, and marks accordingly; a
// failed question clears the marks of its hashes.
void ls__mark_from_db(G3Context* ctx, const uint64_t* hashes, int32_t count)
{
    for (int32_t at = 0; at < count; at += LABEL_STATE_HAS_ANY_MAX) {
        int32_t n = count - at < LABEL_STATE_HAS_ANY_MAX ? count - at : LABEL_STATE_HAS_ANY_MAX;
        DbLabelStateBulkReq req = {};
        req.user_id = ctx->local_user_id;
        req.entity_type = kEntityLabel;
        req.entity_keys = hashes + at;
        req.count = (uint64_t)n;
        // Each run gets its own arena; the answer in `out` is read before the arena is freed.
        Arena arena = {};
        LabelHasAnyStateList out = {};
        int rc = db_get_label_has_any_state(ctx->db, &arena, &req, &out);
        for (int32_t i = 0; i < n; i++) {
            // Answers are matched to hashes by position. If the list comes back shorter than the
            // run, the hashes past its end lose their marks, just as they do when the call fails.
            bool has = rc == 0 && (uint64_t)i < out.count && out.items[i].has_state;
            ls__mark(hashes[at + i], has);
        }
        arena_free(&arena);
    }
}

// A label's state colours every map that shows the label: the host's open map and each map a
// participant's view names are stale for the participants, once each.
void ls__invalidate_viewed_maps(uint32_t origin)
{
    if (!g_net_hooks.host_invalidate_map) return;
    G3Context* ctx = g3_context();
    if (!uuid_is_none(ctx->current_map_id)) g_net_hooks.host_invalidate_map(ctx->current_map_id, origin);
    for (int32_t i = 0; i < host_client_views_count(); i++) {
        const HostClientView* v = host_client_view_at(i);
        // Leaves out the participant that made the change, views without a map, and the host's own
        // map, which was reported above.
        if (v->conn == origin || uuid_is_none(v->map_id) || uuid_equals(v->map_id, ctx->current_map_id)) continue;
        bool seen = false;
        // Looks back for an earlier view that already reported this map. With views on maps X, X
        // and Y, X goes out at index 0, index 1 is skipped and Y goes out at index 2.
        for (int32_t k = 0; k < i && !seen; k++) {
            const HostClientView* w = host_client_view_at(k);
            // The origin's views were passed over and reported nothing, so they must not count as
            // seen. Otherwise, if the origin came first on map X and another participant second, X
            // would not be reported at all.
            seen = w->conn != origin && uuid_equals(w->map_id, v->map_id);
        }
        if (!seen) g_net_hooks.host_invalidate_map(v->map_id, origin);
    }
}

// Sends a LABEL_STATE_BULK per 1024 keys to every participant but `origin`, then tells them the
// current map's cell and label answers are stale.
void ls__host_broadcast_bulk(uint32_t origin, uint8_t axis, const char* state_id, uint8_t assign, const uint64_t* keys,
                             int32_t count)
{
    if (net_role() != NET_ROLE_HOST || count <= 0) return;
    // The keys alone take 8192 bytes in the record and again in the buffer; static storage keeps
    // both off the stack.
    static LabelStateMsg msg;
    static uint8_t buf[LABEL_STATE_MSG_MAX_BYTES];
    // 2500 keys go out as messages of 1024, 1024 and 452.
    for (int32_t at = 0; at < count; at += LABEL_STATE_MSG_KEYS_MAX) {
        int32_t n = count - at < LABEL_STATE_MSG_KEYS_MAX ? count - at : LABEL_STATE_MSG_KEYS_MAX;
        memset(&msg, 0, sizeof msg);
        msg.kind = NET_MSG_LABEL_STATE_BULK;
        msg.axis = axis;
        // Cut to 63 characters so that the terminator fits and the id stays within what
        // LABEL_STATE_MSG_MAX_BYTES allows for.
        snprintf(msg.state_id, sizeof msg.state_id, "%.63s", state_id);
        msg.assign = assign ? 1 : 0;
        msg.count = (uint32_t)n;
        memcpy(msg.keys, keys + at, sizeof(uint64_t) * (size_t)n);
        NetWb wb;
        net_wb_init(&wb, buf, sizeof buf);
        CHECK(net_wb_label_state_msg(&wb, &msg), "net_host_broadcast_label_state_bulk: message overflow");
        if (g_net_hooks.host_broadcast) g_net_hooks.host_broadcast(origin, buf, (uint32_t)wb.pos);
    }
    ls__invalidate_viewed_maps(origin);
}

// One database bulk (at most 4096 keys). 0 when written.
int ls__db_bulk(G3Context* ctx, const char* state_id, bool assign, const uint64_t* keys, int32_t count)
{
    DbLabelStateBulkReq req = {};
    req.user_id = ctx->local_user_id;
    req.entity_type = kEntityLabel;
    req.entity_keys = keys;
    req.count = (uint64_t)count;
    // Text that does not parse as a uuid is passed on as sixteen zero bytes instead of a partly
    // filled id; the database's return code then decides the outcome.
    if (db_uuid_from_str(state_id, req.state_id) != 0) memset(req.state_id, 0, sizeof req.state_id);
    Arena arena = {};
    uint64_t written = 0;
    // Only the return code reaches the caller. The number written is dropped, so a run that
    // changed no row still counts as a success.
    int rc = assign ? db_assign_label_state_bulk(ctx->db, &arena, &req, &written)
                    : db_unassign_label_state_bulk(ctx->db, &arena, &req, &written);
    arena_free(&arena);
    return rc;
}

// Algorithms 1 and 2 for both directions.
void ls__bulk(int axis, const char* state_id, const uint64_t* hashes, int32_t count, bool assign)
{
    // The axis does not reach the database request. It only travels in the messages and the mirror
    // entries, while marks and look-ups go by hash.
    CHECK(axis == 1 || axis == 2, assign ? "add_label_state_bulk: invalid axis" : "remove_label_state_bulk: invalid axis");
    G3Context* ctx = g3_context();
    if (count <= 0 || !ctx->db) return;
    // Zero hashes are no labels: left out before anything is counted or sent.
    uint64_t* keys = (uint64_t*)malloc(sizeof(uint64_t) * (size_t)count);
    CHECK(keys, "add_label_state_bulk: out of memory");
    // The filter keeps order and duplicates. When every hash was zero, n stays 0 and the loops,
    // the marking and the broadcast below all do nothing.
    int32_t n = 0;
    for (int32_t i = 0; i < count; i++)
        if (hashes[i] != 0) keys[n++] = hashes[i];
    if (ls__participant(ctx)) {
        // The request goes first; only what was sent changes the mirror.
        for (int32_t at = 0; at < n; at += LABEL_STATE_REQ_KEYS_MAX) {
            // 1500 keys make requests of 700, 700 and 100. If the second cannot be sent, the first
            // stays applied and the status line reports 800 labels not changed.
            int32_t chunk = n - at < LABEL_STATE_REQ_KEYS_MAX ? n - at : LABEL_STATE_REQ_KEYS_MAX;
            // A missing hook counts as a failed send, so the mirror does not change without a
            // request behind it.
            bool sent = g_net_hooks.client_send_label_state_bulk &&
                        g_net_hooks.client_send_label_state_bulk((uint8_t)axis, state_id, assign ? 1 : 0, keys + at, chunk);
            if (!sent) {
                net_status_set(LABEL_STATES_MSG_NOT_CHANGED, (int)(n - at));
                break;
            }
            // Applied before the host answers, so the marks follow at once. The later answer
            // repeats the same change, which is harmless because the mirror holds one entry per
            // label and state.
            net_client_apply_label_state_bulk((uint8_t)axis, state_id, assign ? 1 : 0, keys + at, chunk);
        }
        free(keys);
        return;
    }
    // Local and host: all-or-nothing runs of what one database bulk takes.
    int32_t done = 0;
    while (done < n) {
        // With runs of 4096, 10000 keys are written as 4096, 4096 and 1808. If the second run is
        // refused, `done` stays at 4096 and 5904 labels are reported as not changed.
        int32_t chunk = n - done < LABEL_STATE_BULK_MAX ? n - done : LABEL_STATE_BULK_MAX;
        if (ls__db_bulk(ctx, state_id, assign, keys + done, chunk) != 0) {
            fprintf(stderr, "label states: %d of %d labels not changed (the database refused a run)\n", (int)(n - done),
                    (int)n);
            break;
        }
        // Grows only after a successful run, so keys[0..done) is exactly what was written; marking
        // and broadcasting go by it.
        done += chunk;
    }
    // After an assign each label surely has a state and can be marked directly. After an unassign
    // a label may still carry a different state, so the database has to be asked.
    if (assign)
        for (int32_t i = 0; i < done; i++) ls__mark(keys[i], true);
    else
        ls__mark_from_db(ctx, keys, done);
    // The change began here and not with a participant, so 0 is passed as the origin.
    ls__host_broadcast_bulk(0, (uint8_t)axis, state_id, assign ? 1 : 0, keys, done);
    free(keys);
}

// True if the mirror holds the label with any state and on either axis, which is what a mark
// stands for. Scans the whole mirror in the worst case.
bool ls__mirror_has_hash(const G3Context* ctx, uint64_t hash)
{
    for (ptrdiff_t i = 0; i < arrlen(ctx->label_state_mirror); i++)
        if (ctx->label_state_mirror[i].label_hash == hash) return true;
    return false;
}

}  // namespace

// ---- Assigning ----------------------------------------------------------------------------------------

void add_label_state_bulk(int axis, const char* state_id, const uint64_t* hashes, int32_t count)
{
    CHECK(state_id, "add_label_state_bulk: state_id NULL");
    CHECK(hashes || count <= 0, "add_label_state_bulk: hashes NULL with count>0");
    ls__bulk(axis, state_id, hashes, count, true);
}

void remove_label_state_bulk(int axis, const char* state_id, const uint64_t* hashes, int32_t count)
{
    CHECK(state_id, "remove_label_state_bulk: state_id NULL");
    CHECK(hashes || count <= 0, "remove_label_state_bulk: hashes NULL with count>0");
    ls__bulk(axis, state_id, hashes, count, false);
}

// ---- The participant's mirror -----------------------------------------------------------------------------

void apply_canonical_label_state_assign(uint8_t axis, uint64_t hash, const char* state_id, uint8_t assign)
{
    CHECK(state_id, "apply_canonical_label_state_assign: sid NULL");
    G3Context* ctx = g3_context();
    // Walks backwards because arrdel moves the later entries down by one; going forwards, the
    // entry after a removed one would be skipped.
    for (ptrdiff_t i = arrlen(ctx->label_state_mirror) - 1; i >= 0; i--) {
        const LabelStateMirrorEntry* e = &ctx->label_state_mirror[i];
        // The axis is not compared: assigning the same label and state first on axis 1 and then on
        // axis 2 leaves a single entry, with axis 2. Removing before adding is also what makes a
        // repeated assign harmless.
        if (e->label_hash == hash && ls__same_state(e->state_id, state_id)) arrdel(ctx->label_state_mirror, i);
    }
    if (!assign) return;
    LabelStateMirrorEntry e = {};
    e.axis = axis;
    e.label_hash = hash;
    // Keeps the same 36 characters that ls__same_state compares.
    snprintf(e.state_id, sizeof e.state_id, "%.36s", state_id);
    arrput(ctx->label_state_mirror, e);
}

void net_client_apply_label_state_assign(uint8_t axis, uint64_t hash, const char* state_id, uint8_t assign)
{
    CHECK(state_id, "net_client_apply_label_state_assign: sid NULL");
    apply_canonical_label_state_assign(axis, hash, state_id, assign);
    // The mark comes from the mirror and not from `assign`: taking one state off a label that
    // holds another must leave it marked.
    ls__mark(hash, ls__mirror_has_hash(g3_context(), hash));
}

void net_client_apply_label_state_bulk(uint8_t axis, const char* state_id, uint8_t assign, const uint64_t* hashes,
                                       int32_t count)
{
    CHECK(state_id, "net_client_apply_label_state_bulk: sid NULL");
    CHECK(hashes || count <= 0, "net_client_apply_label_state_bulk: keys NULL with count>0");
    // The whole mirror is brought up to date before any mark is derived from it. Both passes scan
    // the mirror once per key, so the cost grows with count times mirror length.
    for (int32_t i = 0; i < count; i++) apply_canonical_label_state_assign(axis, hashes[i], state_id, assign);
    G3Context* ctx = g3_context();
    for (int32_t i = 0; i < count; i++) ls__mark(hashes[i], ls__mirror_has_hash(ctx, hashes[i]));
}

void rebuild_label_state_flags(void)
{
    G3Context* ctx = g3_context();
    // Set even when the mirror is empty: a snapshot without entries still settles that no label
    // has a state.
    ctx->label_state_marks_ready = 1;
    // The mirror's hashes as a set, so each buffered label is one look-up.
    struct HashSet {
        uint64_t key;
        uint8_t value;
    };
    HashSet* held = nullptr;
    // A label with several states appears several times in the mirror; hmput folds these into one
    // key.
    for (ptrdiff_t i = 0; i < arrlen(ctx->label_state_mirror); i++) hmput(held, ctx->label_state_mirror[i].label_hash, 1);
    for (int axis = 1; axis <= 2; axis++) {
        LazyLabelBuffer* buf = label_buffer_of_axis(axis);
        for (ptrdiff_t i = 0; i < hmlen(buf->by_slot); i++) {
            uint64_t h = buf->by_slot[i].value.hash;
            // Writes 0 as well as 1, so marks left from an earlier mirror are cleared for the
            // buffered labels. Slots with hash 0 hold no label and are skipped.
            if (h != 0) set_label_has_state(axis, h, hmgeti(held, h) >= 0 ? 1 : 0);
        }
    }
    hmfree(held);
    // The gate opens as a finished label page opens it.
    if (!ctx->awaiting_host_row_labels && !ctx->awaiting_host_col_labels && !ctx->free_pos_cells_requested &&
        !ctx->map_ready && !uuid_is_none(ctx->current_map_id))
        map_open_make_ready(ctx);
}

// Gives 0 or 1 as long as entries come in through apply_canonical_label_state_assign, which
// removes a pair before adding it.
int32_t remote_label_state_pair_count(const G3Context* ctx, uint64_t hash, const char* state_id)
{
    CHECK(ctx && state_id, "remote_label_state_pair_count: argument NULL");
    int32_t n = 0;
    for (ptrdiff_t i = 0; i < arrlen(ctx->label_state_mirror); i++)
        n += ctx->label_state_mirror[i].label_hash == hash && ls__same_state(ctx->label_state_mirror[i].state_id, state_id);
    return n;
}

// Changes the mirror alone. Label marks keep their old value until they are derived again, for
// instance by rebuild_label_state_flags.
int32_t net_client_prune_label_states_for_state(const char* state_id)
{
    CHECK(state_id, "net_client_prune_label_states_for_state: sid NULL");
    CHECK(state_id[0], "net_client_prune_label_states_for_state: sid empty");
    G3Context* ctx = g3_context();
    int32_t removed = 0;
    // Backwards, so that arrdel does not move an unvisited entry into a place already passed.
    for (ptrdiff_t i = arrlen(ctx->label_state_mirror) - 1; i >= 0; i--) {
        if (!ls__same_state(ctx->label_state_mirror[i].state_id, state_id)) continue;
        arrdel(ctx->label_state_mirror, i);
        removed++;
    }
    return removed;
}

void label_state_mirror_clear(void)
{
    G3Context* ctx = g3_context();
    // Setting the length to 0 keeps the array's memory for the next session's entries. The marks
    // on the labels are not touched here.
    arrsetlen(ctx->label_state_mirror, 0);
    ctx->label_state_marks_ready = 0;
}

// ---- The host's side -------------------------------------------------------------------------------------

bool net_apply_remote_label_state_assign(uint32_t origin, uint8_t axis, uint64_t hash, const char* state_id,
                                         uint8_t assign)
{
    CHECK(state_id, "net_apply_remote_label_state_assign: sid NULL");
    G3Context* ctx = g3_context();
    if (!ctx->db) return false;
    DbLabelStateReq req = {};
    req.user_id = ctx->local_user_id;
    req.entity_type = kEntityLabel;
    req.entity_key = hash;
    if (db_uuid_from_str(state_id, req.state_id) != 0) memset(req.state_id, 0, sizeof req.state_id);
    Arena arena = {};
    uint8_t changed = 0;
    int rc = assign ? db_assign_label_state(ctx->db, &arena, &req, &changed)
                    : db_unassign_label_state(ctx->db, &arena, &req, &changed);
    arena_free(&arena);
    // A refused write ends here, before anything is broadcast or marked, so the peers do not hear
    // of a state the database does not have.
    if (rc != 0) return false;
    if (net_role() == NET_ROLE_HOST) {
        static LabelStateMsg msg;
        static uint8_t buf[LABEL_STATE_MSG_MAX_BYTES];
        memset(&msg, 0, sizeof msg);
        msg.kind = NET_MSG_LABEL_STATE_ASSIGN;
        msg.axis = axis;
        msg.hash = hash;
        snprintf(msg.state_id, sizeof msg.state_id, "%.63s", state_id);
        msg.assign = assign ? 1 : 0;
        NetWb wb;
        net_wb_init(&wb, buf, sizeof buf);
        if (net_wb_label_state_msg(&wb, &msg) && g_net_hooks.host_broadcast)
            g_net_hooks.host_broadcast(origin, buf, (uint32_t)wb.pos);
        if (g_net_hooks.host_invalidate_map && !uuid_is_none(ctx->current_map_id))
            g_net_hooks.host_invalidate_map(ctx->current_map_id, origin);
    }
    // Asks the database instead of using `assign`, because after an unassign the label may still
    // carry another state.
    ls__mark_from_db(ctx, &hash, 1);
    return true;
}

bool net_apply_remote_label_state_bulk(uint32_t origin, uint8_t axis, const char* state_id, uint8_t assign,
                                       const uint64_t* hashes, int32_t count)
{
    CHECK(state_id, "net_apply_remote_label_state_bulk: sid NULL");
    CHECK(hashes || count <= 0, "net_apply_remote_label_state_bulk: keys NULL with count>0");
    // An empty request counts as done, even without a database.
    if (count <= 0) return true;
    G3Context* ctx = g3_context();
    if (!ctx->db) return false;
    // Everything must fit one database bulk. The request gets a single status as its answer, and
    // splitting it into runs could leave it half stored behind a refusal.
    if (count > LABEL_STATE_BULK_MAX || ls__db_bulk(ctx, state_id, assign != 0, hashes, count) != 0) return false;
    // The origin is left out of the broadcast; label_states_host_handle sends it the answer
    // instead.
    ls__host_broadcast_bulk(origin, axis, state_id, assign ? 1 : 0, hashes, count);
    ls__mark_from_db(ctx, hashes, count);
    return true;
}

bool net_host_encode_label_states_snapshot(uint8_t* out, uint32_t cap, uint32_t* out_len, int32_t* out_written)
{
    CHECK(out, "net_host_encode_label_states_snapshot: out NULL");
    CHECK(out_len, "net_host_encode_label_states_snapshot: out_len NULL");
    *out_len = 0;
    if (out_written) *out_written = 0;
    G3Context* ctx = g3_context();
    // Five bytes are the header: the kind and a u32 count.
    if (!ctx->db || cap < 5) return false;
    Arena arena = {};
    DbLabelStateUserReq req = {ctx->local_user_id};
    DbLabelStateAssignmentList list = {};
    // A failed query gives an empty snapshot, not a failure, so the participant still receives a
    // message 48 and can finish its marks.
    if (db_list_all_label_state_assignments(ctx->db, &arena, &req, &list) != 0) list.count = 0;
    NetWb wb;
    net_wb_init(&wb, out, cap);
    net_wb_u8(&wb, NET_MSG_LABEL_STATES_SNAPSHOT);
    // Holds the place of the count, which is known only after the loop and is patched in below.
    net_wb_u32(&wb, 0);
    int32_t written = 0;
    // At the limit, 1024 entries of 46 bytes and the header come to 47109 bytes, so a smaller
    // `cap` can end the loop earlier.
    for (uint64_t i = 0; i < list.count && written < LABEL_STATE_MSG_KEYS_MAX; i++) {
        const char* sid = db_uuid_to_str(&arena, list.items[i].state_id);
        // Each entry is written through a copy of the writer, and the copy is taken over only when
        // the entry fits. A cut-off entry may leave bytes in the buffer, but wb.pos, and with it
        // *out_len, still ends after the last whole one.
        NetWb probe = wb;
        net_wb_u8(&probe, 1);  // the database keeps no axis
        net_wb_u64(&probe, list.items[i].entity_key);
        if (!net_wb_str8(&probe, sid)) break;
        wb = probe;
        written++;
    }
    // Patches the count with its low byte first: 1024 is 0x0400, giving 0 and 4. The upper two
    // bytes keep the zeros written above, which is enough because the loop stops at 1024.
    out[1] = (uint8_t)(written & 0xFF);
    out[2] = (uint8_t)(written >> 8);
    *out_len = (uint32_t)wb.pos;
    if (out_written) *out_written = written;
    arena_free(&arena);
    return true;
}

bool label_states_send_initial_sync(LabelStatesSendFn send_fn, void* send_ctx)
{
    CHECK(send_fn, "label_states_send_initial_sync: send_fn NULL");
    G3Context* ctx = g3_context();
    // Without a database there is nothing to replay, and that counts as success.
    if (!ctx->db) return true;
    uint8_t* buf = (uint8_t*)malloc(LABEL_STATES_SNAPSHOT_BUF_BYTES);
    CHECK(buf, "label_states_send_initial_sync: out of memory");
    uint32_t len = 0;
    int32_t in_snapshot = 0;
    bool ok = net_host_encode_label_states_snapshot(buf, LABEL_STATES_SNAPSHOT_BUF_BYTES, &len, &in_snapshot) &&
              send_fn(buf, len, send_ctx);
    // What the snapshot could not carry follows at once, one state at a time.
    Arena arena = {};
    DbLabelStateUserReq req = {ctx->local_user_id};
    DbLabelStateAssignmentList list = {};
    // The assignments are listed a second time and the first in_snapshot of them are skipped by
    // position. This relies on both queries returning the same order; a different one would repeat
    // some assignments and lose others.
    if (ok && db_list_all_label_state_assignments(ctx->db, &arena, &req, &list) == 0 &&
        list.count > (uint64_t)in_snapshot) {
        static LabelStateMsg msg;
        // One flag per assignment, set once it is put into a message. Flags below in_snapshot are
        // not looked at, since every loop starts at or after that index.
        bool* done = (bool*)calloc(list.count, sizeof(bool));
        CHECK(done, "label_states_send_initial_sync: out of memory");
        // Takes the first assignment not yet sent and gathers all later ones of the same state.
        // For states A, B, A, B the first round sends both A keys, the second both B keys, and the
        // last two indexes are skipped as done.
        for (uint64_t i = (uint64_t)in_snapshot; i < list.count && ok; i++) {
            if (done[i]) continue;
            memset(&msg, 0, sizeof msg);
            msg.kind = NET_MSG_LABEL_STATE_BULK;
            // The database keeps no axis, so a fixed valid one is sent; the receiver marks both
            // axes by hash anyway.
            msg.axis = 1;
            msg.assign = 1;
            snprintf(msg.state_id, sizeof msg.state_id, "%s", db_uuid_to_str(&arena, list.items[i].state_id));
            for (uint64_t k = i; k < list.count && ok; k++) {
                if (done[k] || memcmp(list.items[k].state_id, list.items[i].state_id, 16) != 0) continue;
                done[k] = true;
                msg.keys[msg.count++] = list.items[k].entity_key;
                bool last = true;
                // Looks ahead for another unsent key of this state and stops at the first one
                // found. Knowing the last key lets the loop send the final, partly filled message
                // itself.
                for (uint64_t r = k + 1; r < list.count && last; r++)
                    last = done[r] || memcmp(list.items[r].state_id, list.items[i].state_id, 16) != 0;
                // Sends when the message is full or no key is left for it: 1500 keys of one state
                // go out as 1024 and then 476.
                if (msg.count < LABEL_STATE_MSG_KEYS_MAX && !last) continue;
                NetWb wb;
                // Reuses the snapshot's buffer, which is overwritten for each message and freed at
                // the end, so send_fn must be finished with the bytes when it returns.
                net_wb_init(&wb, buf, LABEL_STATE_MSG_MAX_BYTES);
                CHECK(net_wb_label_state_msg(&wb, &msg), "label_states_send_initial_sync: message overflow");
                ok = send_fn(buf, (uint32_t)wb.pos, send_ctx);
                // Only the count is reset; kind, axis and state id stay in place for the next
                // message of the same state.
                msg.count = 0;
            }
        }
        free(done);
    }
    arena_free(&arena);
    free(buf);
    return ok;
}

// ---- Messages ------------------------------------------------------------------------------------------------

bool net_rb_label_state_msg(NetRb* rb, LabelStateMsg* out)
{
    CHECK(rb && out, "net_rb_label_state_msg: argument NULL");
    // Fields that a kind does not carry read as zero, so callers can reuse one static record
    // without seeing values from the message before.
    memset(out, 0, sizeof *out);
    net_rb_u8(rb, &out->kind);
    uint8_t k = out->kind;
    // Requests and their answers carry a correlation number; the two broadcast kinds do not.
    bool corr = k == NET_MSG_LABEL_STATE_ASSIGN_REQ || k == NET_MSG_LABEL_STATE_BULK_REQ ||
                k == NET_MSG_LABEL_STATE_ASSIGN_RESP || k == NET_MSG_LABEL_STATE_BULK_RESP;
    bool single = k == NET_MSG_LABEL_STATE_ASSIGN_REQ || k == NET_MSG_LABEL_STATE_ASSIGN ||
                  k == NET_MSG_LABEL_STATE_ASSIGN_RESP;
    bool bulk = k == NET_MSG_LABEL_STATE_BULK_REQ || k == NET_MSG_LABEL_STATE_BULK || k == NET_MSG_LABEL_STATE_BULK_RESP;
    if (!rb->ok || (!single && !bulk)) return false;
    if (corr) net_rb_u32(rb, &out->correlation);
    if (k == NET_MSG_LABEL_STATE_ASSIGN_RESP || k == NET_MSG_LABEL_STATE_BULK_RESP) {
        net_rb_u8(rb, &out->status);
        // A failed answer ends after its status.
        if (rb->ok && out->status != 0) return net_rb_remaining(rb) == 0;
    }
    net_rb_u8(rb, &out->axis);
    if (single) net_rb_u64(rb, &out->hash);
    net_rb_str8(rb, out->state_id, sizeof out->state_id);
    net_rb_u8(rb, &out->assign);
    out->assign = out->assign ? 1 : 0;
    if (bulk) {
        net_rb_u32(rb, &out->count);
        // Checked before the loop, because the count comes from the peer and keys[] has room for
        // 1024.
        if (!rb->ok || out->count > LABEL_STATE_MSG_KEYS_MAX) return false;
        for (uint32_t i = 0; i < out->count; i++) net_rb_u64(rb, &out->keys[i]);
    }
    // Bytes left over mean the layout was misread, so the message is refused as a whole.
    return rb->ok && net_rb_remaining(rb) == 0;
}

bool net_wb_label_state_msg(NetWb* wb, const LabelStateMsg* m)
{
    CHECK(wb && m, "net_wb_label_state_msg: argument NULL");
    uint8_t k = m->kind;
    bool single = k == NET_MSG_LABEL_STATE_ASSIGN_REQ || k == NET_MSG_LABEL_STATE_ASSIGN ||
                  k == NET_MSG_LABEL_STATE_ASSIGN_RESP;
    bool bulk = k == NET_MSG_LABEL_STATE_BULK_REQ || k == NET_MSG_LABEL_STATE_BULK || k == NET_MSG_LABEL_STATE_BULK_RESP;
    CHECK(single || bulk, "net_wb_label_state_msg: not a label-state message kind");
    // Keeps the loop below inside keys[] and the count within the u16 it is written as.
    CHECK(m->count <= LABEL_STATE_MSG_KEYS_MAX, "net_wb_label_state_msg: count over 1024");
    net_wb_u8(wb, k);
    // Must leave out the correlation for the same two kinds as the reader does, or every later
    // field would be read from the wrong place.
    if (k != NET_MSG_LABEL_STATE_ASSIGN && k != NET_MSG_LABEL_STATE_BULK) net_wb_u32(wb, m->correlation);
    if (k == NET_MSG_LABEL_STATE_ASSIGN_RESP || k == NET_MSG_LABEL_STATE_BULK_RESP) {
        net_wb_u8(wb, m->status);
        // The reader accepts a failed answer only if nothing follows the status, so writing must
        // stop here.
        if (m->status != 0) return wb->ok;
    }
    net_wb_u8(wb, m->axis);
    if (single) net_wb_u64(wb, m->hash);
    net_wb_str8(wb, m->state_id);
    net_wb_u8(wb, m->assign);
    if (bulk) {
        // A u32 count goes out as its u16 and two zero bytes.
        net_wb_u16(wb, (uint16_t)m->count);
        net_wb_u16(wb, 0);
        for (uint32_t i = 0; i < m->count; i++) net_wb_u64(wb, m->keys[i]);
    }
    return wb->ok;
}

bool label_states_client_handle(NetRb* rb)
{
    CHECK(rb, "label_states_client_handle: rb NULL");
    G3Context* ctx = g3_context();
    // Looks at the kind without consuming it: a snapshot has its own layout, and for other kinds
    // net_rb_label_state_msg has to read the kind byte itself.
    if (net_rb_remaining(rb) > 0 && rb->p[rb->pos] == NET_MSG_LABEL_STATES_SNAPSHOT) {
        uint8_t kind = 0;
        uint32_t count = 0;
        net_rb_u8(rb, &kind);
        net_rb_u32(rb, &count);
        // Tested before the mirror is emptied, so a bad header leaves the old entries in place.
        if (!rb->ok || count > LABEL_STATE_MSG_KEYS_MAX) return false;
        // A snapshot replaces the mirror instead of adding to it; this is also how changes the
        // host refused disappear.
        arrsetlen(ctx->label_state_mirror, 0);
        ctx->label_state_marks_ready = 0;
        for (uint32_t i = 0; i < count; i++) {
            uint8_t axis = 0;
            uint64_t hash = 0;
            char sid[64];
            net_rb_u8(rb, &axis);
            net_rb_u64(rb, &hash);
            // Entries before a bad one stay applied; the map-open gate stays closed.
            if (!net_rb_str8(rb, sid, sizeof sid)) return false;
            apply_canonical_label_state_assign(axis, hash, sid, 1);
        }
        rebuild_label_state_flags();
        return true;
    }
    static LabelStateMsg m;
    if (!net_rb_label_state_msg(rb, &m)) return false;
    switch (m.kind) {
    case NET_MSG_LABEL_STATE_ASSIGN:
        net_client_apply_label_state_assign(m.axis, m.hash, m.state_id, m.assign);
        return true;
    case NET_MSG_LABEL_STATE_BULK:
        net_client_apply_label_state_bulk(m.axis, m.state_id, m.assign, m.keys, (int32_t)m.count);
        return true;
    case NET_MSG_LABEL_STATE_ASSIGN_RESP:
    case NET_MSG_LABEL_STATE_BULK_RESP: {
        uint8_t want = m.kind == NET_MSG_LABEL_STATE_ASSIGN_RESP ? LABEL_STATE_PENDING_ASSIGN : LABEL_STATE_PENDING_BULK;
        // Gives the kind of request parked under this correlation. An answer without a parked
        // request, or of the wrong kind, is ignored below but still counts as handled.
        uint8_t parked = m.correlation ? g3_client_pending_take(m.correlation, nullptr, 0) : 0;
        // A refusal keeps the optimistic change until the next snapshot.
        if (parked != want || m.status != 0) return true;
        if (m.kind == NET_MSG_LABEL_STATE_ASSIGN_RESP)
            net_client_apply_label_state_assign(m.axis, m.hash, m.state_id, m.assign);
        else
            net_client_apply_label_state_bulk(m.axis, m.state_id, m.assign, m.keys, (int32_t)m.count);
        return true;
    }
    default:
        return false;  // requests are the host's
    }
}

bool label_states_host_handle(uint32_t conn, NetRb* rb)
{
    CHECK(rb, "label_states_host_handle: rb NULL");
    static LabelStateMsg m;
    if (!net_rb_label_state_msg(rb, &m)) return false;
    if (m.kind != NET_MSG_LABEL_STATE_ASSIGN_REQ && m.kind != NET_MSG_LABEL_STATE_BULK_REQ) return false;
    // The participant matches answers by a non-zero correlation, so an answer to a request
    // carrying 0 would find no one waiting.
    if (m.correlation == 0) return false;
    bool single = m.kind == NET_MSG_LABEL_STATE_ASSIGN_REQ;
    bool ok = single ? net_apply_remote_label_state_assign(conn, m.axis, m.hash, m.state_id, m.assign)
                     : net_apply_remote_label_state_bulk(conn, m.axis, m.state_id, m.assign, m.keys, (int32_t)m.count);
    // The request's own record becomes the answer. Correlation, axis, state id and keys stay as
    // they came, which is how a successful answer echoes the change.
    m.kind = single ? NET_MSG_LABEL_STATE_ASSIGN_RESP : NET_MSG_LABEL_STATE_BULK_RESP;
    // A refused answer is just 6 bytes: kind, correlation and status.
    m.status = ok ? 0 : LABEL_STATE_STATUS_REFUSED;
    static uint8_t buf[LABEL_STATE_MSG_MAX_BYTES];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    CHECK(net_wb_label_state_msg(&wb, &m), "label_states_host_handle: answer overflow");
    if (g_net_hooks.host_send_bytes) g_net_hooks.host_send_bytes(conn, buf, (uint32_t)wb.pos);
    // True after a refusal as well: the request was understood and answered.
    return true;
}
