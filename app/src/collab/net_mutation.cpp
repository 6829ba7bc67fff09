#include "collab/net_mutation.h"
#include "collab/qel_net_gns.h"
#include "collab/net_mutation_testing.h"

#include "axes/cell_objects.h"
#include "axes/cell_values.h"
#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/map_object_presets_net.h"
#include "core/time_mono.h"
#include "maps/map_labels.h"
#include "maps/maps.h"
#include "maps/maps_mutations.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/states.h"
#include "states/view.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(net_mutation, "app/src/collab/net_mutation.cpp")

#define CHECK(cond, msg) OS_CHECK(net_mutation_fatal, cond, msg)

struct NetSaveOutboxEntry {
    uint32_t offset;
    uint32_t len;
    uint8_t pending_kind;
    uint32_t batch_id;
};

// A request this participant sent (a part of a save too), kept until its answer: a refusal asks
// the host for its state of the same items.
enum {
    NM_SENT_MAX = 64,
    NM_SENT_BYTES = 256 * 1024,
};
enum { NM_SENT_AWAITING = 1, NM_SENT_RESEND_DUE = 2 };
struct NmSent {
    uint32_t corr;  // the request's correlation id; 0 once it is asked again
    uint32_t off, len;
    uint8_t state;  // NM_SENT_*
};

static struct {
    const NetEntityOps* kinds[NET_ENTITY_KINDS];
    // Receive storage of each direction and the send buffers of each sender; UI thread only.
    NetMutationItemIn host_in[NET_MUTATION_CHUNK_MAX];
    NetMutationItemIn client_in[NET_MUTATION_CHUNK_MAX];
    uint8_t batch_frame[NET_FRAME_MAX];
    uint8_t broadcast_frame[NET_FRAME_MAX];
    // The save outbox: frames filled from the front of bytes, sent from entries[next].
    uint8_t bytes[NET_SAVE_OUTBOX_BYTES];
    NetSaveOutboxEntry entries[NET_SAVE_OUTBOX_FRAMES];
    uint32_t used, count, next;
    uint8_t overflow;
    uint8_t stalled;
    uint64_t last_progress_ms;  // 0 while empty
    // The host's rate limit as mirrored here; full again on a new link.
    uint8_t rate_started;
    int32_t rate_tokens;
    uint64_t rate_last_ms;
    uint64_t (*clock)(void);
    // The kept requests, in the order of their bytes.
    NmSent sent[NM_SENT_MAX];
    int32_t sent_count;
    uint32_t sent_used;
    uint8_t sent_bytes[NM_SENT_BYTES];
    // The host's answer to a participant asking again, and the participant's read of kept frames.
    NetMutItem state_items[NET_MUTATION_CHUNK_MAX];
    uint8_t state_blobs[NET_FRAME_MAX];
    uint8_t state_frame[NET_FRAME_MAX];
    NetMutationItemIn kept_in[NET_MUTATION_CHUNK_MAX];
} s_net_mutation;

void net_entity_register_kind(uint8_t kind, const NetEntityOps* ops)
{
    CHECK(kind <= NET_ENTITY_KIND_MAX, "net_entity_register: entity type out of range");
    CHECK(ops, "net_entity_register: ops NULL");
    CHECK(ops->name, "net_entity_register: name NULL");
    CHECK(!s_net_mutation.kinds[kind], "net_entity_register: entity type already registered");
    s_net_mutation.kinds[kind] = ops;
}

void net_entity_register(void)
{
    cells_register_kinds();
    headings_register_kinds();
    view_register_kinds();
    cell_values_register_kinds();
    states_sync_register_kinds();
    cell_objects_register_kinds();
    object_presets_register_kinds();
    maps_dispatch_register_kinds();
    maps_map_mut_register_kinds();
    map_labels_register_kinds();
}

const NetEntityOps* net_entity_lookup(uint8_t kind)
{
    return kind <= NET_ENTITY_KIND_MAX ? s_net_mutation.kinds[kind] : nullptr;
}


// ---- Batch bodies ---------------------------------------------------------------------------

bool net_wb_mutation_batch(NetWb* wb, uint32_t batch_id, const char* scope_id, const NetMutItem* items,
                           int32_t count)
{
    CHECK(wb && scope_id && (items || count == 0), "net_wb_mutation_batch: argument NULL");
    CHECK(count >= 0, "net_wb_mutation_batch: count negative");
    if (count > 0xFFFF || !net_wb_u32(wb, batch_id) || !net_wb_str8(wb, scope_id) || !net_wb_u16(wb, (uint16_t)count))
        return false;
    for (int32_t i = 0; i < count; i++) {
        const NetMutItem* it = &items[i];
        if (it->blob_len > 0xFFFF) return false;
        if (!net_wb_u8(wb, it->kind) || !net_wb_u8(wb, it->op) || !net_wb_str8(wb, it->entity_id) ||
            !net_wb_u16(wb, (uint16_t)it->blob_len) || !net_wb_bytes(wb, it->blob, it->blob_len))
            return false;
    }
    return true;
}

bool net_rb_mutation_batch(NetRb* rb, uint32_t* out_batch_id, char out_scope[NET_MUTATION_SCOPE_CAP],
                           NetMutationItemIn* items, int32_t* out_count)
{
    CHECK(rb && out_batch_id && out_scope && items && out_count, "net_rb_mutation_batch: argument NULL");
    uint16_t count = 0;
    *out_count = 0;
    net_rb_u32(rb, out_batch_id);
    net_rb_str8(rb, out_scope, NET_MUTATION_SCOPE_CAP);
    net_rb_u16(rb, &count);
    if (!rb->ok || count > NET_MUTATION_CHUNK_MAX) return false;
    for (uint16_t i = 0; i < count; i++) {
        NetMutationItemIn* it = &items[i];
        net_rb_u8(rb, &it->kind);
        net_rb_u8(rb, &it->op);
        net_rb_str8(rb, it->entity_id, sizeof it->entity_id);
        net_rb_u16(rb, &it->blob_len);
        // The blob stays where it arrived: the body outlives the handling of its message.
        it->blob = it->blob_len && net_rb_remaining(rb) >= it->blob_len ? rb->p + rb->pos : nullptr;
        if (!rb->ok || (it->blob_len && !it->blob)) {
            rb->ok = false;
            return false;
        }
        rb->pos += it->blob_len;
    }
    *out_count = count;
    return true;
}

// ---- Frames ---------------------------------------------------------------------------------

namespace {

uint64_t nm__now_ms(void) { return s_net_mutation.clock ? s_net_mutation.clock() : time_mono_now_ms(); }

// One frame of `kind` into `buf`: the kind byte, for a request four zero bytes of correlation
// id, then the body. 0 when it does not fit.
uint32_t nm__encode(uint8_t kind, uint8_t* buf, uint32_t batch_id, const char* scope_id, const NetMutItem* items,
                    int32_t count)
{
    NetWb wb;
    net_wb_init(&wb, buf, NET_FRAME_MAX);
    net_wb_u8(&wb, kind);
    if (kind == NET_MSG_MUTATION_BATCH) net_wb_u32(&wb, 0);
    return wb.ok && net_wb_mutation_batch(&wb, batch_id, scope_id, items, count) ? (uint32_t)wb.pos : 0;
}

typedef bool (*NmEmitFn)(uint8_t* frame, uint32_t len, void* ctx);

// Splits the items into frames and hands each to `emit`. False when a frame was not emitted;
// *out_too_big tells a single item that fits no frame from a refused emit.
bool nm__split(uint8_t kind, uint8_t* buf, const char* scope_id, uint32_t batch_id, const NetMutItem* items,
               int32_t count, NmEmitFn emit, void* ctx, bool* out_too_big)
{
    *out_too_big = false;
    int32_t done = 0;
    while (done < count) {
        // 1-2. The most that fit, halving down to one item.
        int32_t n = count - done < NET_MUTATION_CHUNK_MAX ? count - done : NET_MUTATION_CHUNK_MAX;
        uint32_t len = 0;
        while ((len = nm__encode(kind, buf, batch_id, scope_id, items + done, n)) == 0) {
            // 3.
            if (n == 1) {
                *out_too_big = true;
                return false;
            }
            n /= 2;
        }
        // 4.
        if (!emit(buf, len, ctx)) return false;
        done += n;
    }
    return true;
}

// ---- Rate mirror.

void nm__rate_refill(void)
{
    uint64_t now = nm__now_ms();
    if (!s_net_mutation.rate_started) {
        s_net_mutation.rate_started = 1;
        s_net_mutation.rate_tokens = NET_RATE_TOKENS;
        s_net_mutation.rate_last_ms = now;
        return;
    }
    if (now <= s_net_mutation.rate_last_ms) return;
    uint64_t steps = (now - s_net_mutation.rate_last_ms) / NET_RATE_REFILL_MS;
    s_net_mutation.rate_last_ms += steps * NET_RATE_REFILL_MS;
    uint64_t tokens = (uint64_t)s_net_mutation.rate_tokens + steps;
    if (tokens >= NET_RATE_TOKENS) {
        tokens = NET_RATE_TOKENS;
        s_net_mutation.rate_last_ms = now;
    }
    s_net_mutation.rate_tokens = (int32_t)tokens;
}

// ---- Requests.

void nm__stamp_correlation_id(uint8_t* frame, uint32_t corr)
{
    for (int i = 0; i < 4; i++) frame[1 + i] = (uint8_t)(corr >> (8 * i));
}

// ---- Requests kept until their answer (participant).

void nm__sent_forget_at(int32_t i)
{
    CHECK(i >= 0 && i < s_net_mutation.sent_count, "nm__sent_forget_at: index out of range");
    memmove(&s_net_mutation.sent[i], &s_net_mutation.sent[i + 1],
            (size_t)(s_net_mutation.sent_count - i - 1) * sizeof s_net_mutation.sent[0]);
    if (--s_net_mutation.sent_count == 0) s_net_mutation.sent_used = 0;
}

void nm__sent_clear(void)
{
    s_net_mutation.sent_count = 0;
    s_net_mutation.sent_used = 0;
}

// The kept request still waiting for the answer to `corr`; -1 when none is kept.
int32_t nm__sent_find(uint32_t corr)
{
    for (int32_t i = 0; i < s_net_mutation.sent_count; i++)
        if (s_net_mutation.sent[i].state == NM_SENT_AWAITING && s_net_mutation.sent[i].corr == corr) return i;
    return -1;
}

// Keeps a copy of a request that went out under `corr`, making room by forgetting the oldest
// kept ones (long unanswered, their answers are unlikely to come); a refusal of a request no
// longer kept can only be told.
void nm__sent_keep(uint32_t corr, const uint8_t* frame, uint32_t len)
{
    if (len > NM_SENT_BYTES) return;
    uint32_t live = 0;
    for (int32_t i = 0; i < s_net_mutation.sent_count; i++) live += s_net_mutation.sent[i].len;
    while (s_net_mutation.sent_count > 0 && (s_net_mutation.sent_count >= NM_SENT_MAX || len > NM_SENT_BYTES - live)) {
        live -= s_net_mutation.sent[0].len;
        nm__sent_forget_at(0);
    }
    if (len > NM_SENT_BYTES - s_net_mutation.sent_used) {
        uint32_t at = 0;
        for (int32_t i = 0; i < s_net_mutation.sent_count; i++) {
            NmSent* e = &s_net_mutation.sent[i];
            memmove(s_net_mutation.sent_bytes + at, s_net_mutation.sent_bytes + e->off, e->len);
            e->off = at;
            at += e->len;
        }
        s_net_mutation.sent_used = at;
    }
    NmSent* e = &s_net_mutation.sent[s_net_mutation.sent_count++];
    e->corr = corr;
    e->off = s_net_mutation.sent_used;
    e->len = len;
    e->state = NM_SENT_AWAITING;
    memcpy(s_net_mutation.sent_bytes + e->off, frame, len);
    s_net_mutation.sent_used += len;
}

// Reads a kept request's body (after the kind byte and the correlation id) into kept_in.
bool nm__sent_read(const NmSent* e, char scope[NET_MUTATION_SCOPE_CAP], int32_t* out_count)
{
    uint32_t batch_id = 0;
    NetRb rb;
    net_rb_init(&rb, s_net_mutation.sent_bytes + e->off + 5, e->len - 5);
    return net_rb_mutation_batch(&rb, &batch_id, scope, s_net_mutation.kept_in, out_count);
}

// Whether an edit of this entity is still waiting for the host's answer.
bool nm__sent_awaits(const char* scope, const NetMutationItemIn* it)
{
    char kept_scope[NET_MUTATION_SCOPE_CAP];
    int32_t n = 0;
    for (int32_t i = 0; i < s_net_mutation.sent_count; i++) {
        const NmSent* e = &s_net_mutation.sent[i];
        if (e->state != NM_SENT_AWAITING || !nm__sent_read(e, kept_scope, &n) || strcmp(kept_scope, scope) != 0)
            continue;
        for (int32_t k = 0; k < n; k++)
            if (s_net_mutation.kept_in[k].kind == it->kind && strcmp(s_net_mutation.kept_in[k].entity_id, it->entity_id) == 0)
                return true;
    }
    return false;
}

// Sends to one connection (the host's answer to a participant asking again).
bool nm__conn_emit(uint8_t* frame, uint32_t len, void* ctx)
{
    return g_net_hooks.send_reliable && g_net_hooks.send_reliable(*(const uint32_t*)ctx, frame, len);
}

// Sends one kind-252 frame to the host as a request parked under a fresh correlation id, and
// keeps a copy until its answer. False, with nothing left parked, when it was not sent.
bool nm__send_request(uint8_t* frame, uint32_t len, uint32_t batch_id)
{
    uint32_t host = g_net_hooks.host_connection ? g_net_hooks.host_connection() : 0;
    if (host == 0 || !g_net_hooks.send_reliable) return false;
    if (!net_client_rate_take()) return false;
    uint32_t corr = net_client_correlation_id_next();
    nm__stamp_correlation_id(frame, corr);
    uint8_t payload[4];
    memcpy(payload, &batch_id, 4);
    bool sent = g3_client_pending_park(corr, NET_PENDING_KIND_MUTATION, payload, 4) == 0;
    if (sent && !g_net_hooks.send_reliable(host, frame, len)) {
        (void)g3_client_pending_take(corr, nullptr, 0);
        sent = false;
    }
    // The host counted nothing it did not get.
    if (!sent) s_net_mutation.rate_tokens++;
    if (sent) nm__sent_keep(corr, frame, len);
    return sent;
}

bool nm__client_emit(uint8_t* frame, uint32_t len, void* ctx)
{
    uint32_t batch_id = *(const uint32_t*)ctx;
    const G3SaveBatch* save = g3_client_save_batch();
    if (batch_id != 0 && save->in_flight && save->batch_id == batch_id)
        return net_save_outbox_stage(frame, len, batch_id);
    return nm__send_request(frame, len, batch_id);
}

bool nm__host_emit(uint8_t* frame, uint32_t len, void* ctx)
{
    g_net_hooks.host_broadcast(*(const uint32_t*)ctx, frame, len);
    return true;
}

// ---- Outbox.

void nm__outbox_empty(void)
{
    s_net_mutation.used = 0;
    s_net_mutation.count = 0;
    s_net_mutation.next = 0;
    s_net_mutation.last_progress_ms = 0;
    s_net_mutation.overflow = 0;
}

void nm__save_batch_close(void) { g3_client_save_batch()->in_flight = 0; }

// ---- A refused request (participant).

// What the user did, as the status line names it.
const char* nm__what(uint8_t kind, uint8_t op)
{
    bool del = op == NET_MUT_OP_DELETE;
    switch (kind) {
    case NET_KIND_CELLFRAME: return del ? "deletion of a cell frame" : "change to a cell frame";
    case NET_KIND_NOTE: return del ? "deletion of a note" : "change to a note";
    case NET_KIND_STATE: return del ? "deletion of a state" : "change to a state";
    case NET_KIND_DISPLAY_COLUMNS: return "change to a map's display columns";
    case NET_KIND_MAP_STYLE: return "change to a map's style";
    case NET_KIND_NODE_POS: return "move of a map card";
    case NET_KIND_HEADING: return del ? "deletion of a heading" : "change to a heading";
    case NET_KIND_LABEL_SHIFT: return "move of a map's labels";
    case NET_KIND_FREE_POS: return "move of an object in a cell";
    case NET_KIND_CELL_OBJECT: return del ? "deletion of a cell object" : "change to a cell object";
    case NET_KIND_CELL_VALUE: return del ? "deletion of a cell value" : "change to a cell value";
    case NET_KIND_OBJECT_PRESET: return del ? "deletion of an object preset" : "change to an object preset";
    case NET_KIND_WORKSPACE: return del ? "deletion of a workspace" : "rename of a workspace";
    case NET_KIND_MAP: return del ? "deletion of a map" : "rename of a map";
    case NET_KIND_ASSET_META: return del ? "deletion of a data file" : "change to a data file's details";
    case NET_KIND_CONNECTION: return del ? "removal of a map connection" : "connection of two maps";
    case NET_KIND_SLOT_COLLAPSE: return "folding of a map card's slot";
    case NET_KIND_MAP_VIEW: return "change to a map's sorting";
    case NET_KIND_CELL_MANUAL_STATE: return "change to a cell's state";
    default: return "change";
    }
}

// Sends every refused request that waits to be asked again as kind 250 (its body without the
// correlation id), while the rate limit allows; the rest go with a later frame.
void nm__resend_due(void)
{
    uint32_t host = net_role() == NET_ROLE_CLIENT && g_net_hooks.host_connection ? g_net_hooks.host_connection() : 0;
    if (host == 0 || !g_net_hooks.send_reliable) return;
    for (int32_t i = 0; i < s_net_mutation.sent_count;) {
        const NmSent* e = &s_net_mutation.sent[i];
        if (e->state != NM_SENT_RESEND_DUE) {
            i++;
            continue;
        }
        if (!net_client_rate_take()) return;
        uint8_t* f = s_net_mutation.state_frame;
        f[0] = NET_MSG_MUTATION_RESEND_REQ;
        memcpy(f + 1, s_net_mutation.sent_bytes + e->off + 5, e->len - 5);
        if (!g_net_hooks.send_reliable(host, f, e->len - 4)) {
            s_net_mutation.rate_tokens++;
            return;
        }
        nm__sent_forget_at(i);
    }
}

// The host refused the request answered under `corr`: one status line saying what, and the
// refused items asked for again where their kinds can be put back.
void nm__refused(uint32_t corr)
{
    int32_t i = nm__sent_find(corr);
    char scope[NET_MUTATION_SCOPE_CAP];
    int32_t n = 0;
    if (i < 0 || !nm__sent_read(&s_net_mutation.sent[i], scope, &n) || n == 0) {
        if (i >= 0) nm__sent_forget_at(i);
        net_status_set("The host did not accept one of your changes; join again to see the host's version.");
        return;
    }
    bool any = false, all = true;
    for (int32_t k = 0; k < n; k++) {
        const NetEntityOps* ops = net_entity_lookup(s_net_mutation.kept_in[k].kind);
        any = any || (ops && ops->state);
        all = all && ops && ops->state;
    }
    const NetMutationItemIn* first = &s_net_mutation.kept_in[0];
    char more[32] = "";
    if (n > 1) snprintf(more, sizeof more, " and %d more change%s", (int)(n - 1), n > 2 ? "s" : "");
    net_status_set("The host did not accept your %s%s; %s", nm__what(first->kind, first->op), more,
                   all ? "it is shown as the host has it." : "join again to see the host's version.");
    if (!any) {
        nm__sent_forget_at(i);
        return;
    }
    s_net_mutation.sent[i].state = NM_SENT_RESEND_DUE;
    s_net_mutation.sent[i].corr = 0;
    nm__resend_due();
}

// ---- The host's state of refused items.

// Host: answers a participant's 250 with the host's state of each item, in 251 frames to that
// participant alone. An item a kind's state puts under another scope goes in a frame of its own.
void nm__host_send_state(uint32_t conn, uint32_t batch_id, const char* scope, const NetMutationItemIn* in,
                         int32_t count)
{
    NetMutItem* out = s_net_mutation.state_items;
    uint8_t* blobs = s_net_mutation.state_blobs;
    uint32_t used = 0;
    int32_t n = 0;
    auto send = [&](const char* sc, const NetMutItem* items, int32_t k) {
        bool too_big = false;
        nm__split(NET_MSG_MUTATION_RESEND, s_net_mutation.state_frame, sc, batch_id, items, k, nm__conn_emit, &conn,
                  &too_big);
        CHECK(!too_big, "nm__host_send_state: single item does not encode");
    };
    for (int32_t i = 0; i < count; i++) {
        const NetEntityOps* ops = net_entity_lookup(in[i].kind);
        if (!ops || !ops->state) continue;
        // Each state is written after the ones already gathered; one that does not fit the room
        // left is tried once more in an empty buffer, with all the room one item may take.
        NetMutItem* it = nullptr;
        char item_scope[NET_MUTATION_IN_ID_CAP];
        uint32_t room = 0;
        for (int attempt = 0; attempt < 2; attempt++) {
            room = NET_FRAME_MAX - used < NET_MUT_ITEM_BLOB_MAX ? NET_FRAME_MAX - used : NET_MUT_ITEM_BLOB_MAX;
            NetRb sent;
            net_rb_init(&sent, in[i].blob, in[i].blob_len);
            snprintf(item_scope, sizeof item_scope, "%s", scope);
            it = &out[n];
            memset(it, 0, sizeof *it);
            if (ops->state(scope, in[i].op, in[i].entity_id, &sent, it, blobs + used, room, item_scope)) break;
            it = nullptr;
            if (n == 0 || room == NET_MUT_ITEM_BLOB_MAX) break;
            send(scope, out, n);
            n = 0;
            used = 0;
        }
        if (!it) continue;
        CHECK(it->blob_len <= room && (it->blob || it->blob_len == 0),
              "nm__host_send_state: state blob outside its buffer");
        item_scope[sizeof item_scope - 1] = 0;
        if (strcmp(item_scope, scope) != 0) {
            send(item_scope, it, 1);
            continue;
        }
        used += it->blob_len;
        n++;
    }
    if (n > 0) send(scope, out, n);
}

}  // namespace

// ---- Senders --------------------------------------------------------------------------------

bool net_client_send_mutations(const char* scope_id, uint32_t batch_id, const NetMutItem* items, int32_t count)
{
    CHECK(scope_id, "net_client_send_mutations: scope_id NULL");
    CHECK(count >= 0, "net_client_send_mutations: count negative");
    CHECK(items || count == 0, "net_client_send_mutations: items NULL");
    if (net_role() != NET_ROLE_CLIENT) return false;
    bool joined = g_net_hooks.host_connection && g_net_hooks.host_connection() != 0;
    if (!joined || count == 0) return joined;
    bool too_big = false;
    bool ok = nm__split(NET_MSG_MUTATION_BATCH, s_net_mutation.batch_frame, scope_id, batch_id, items, count,
                        nm__client_emit, &batch_id, &too_big);
    if (too_big) fprintf(stderr, "WARN: net: a mutation item of kind %u does not fit one message; not sent\n",
                         (unsigned)items[0].kind);
    return ok;
}

void net_host_broadcast_mutations(uint32_t leave_out, const char* scope_id, uint32_t batch_id,
                                  const NetMutItem* items, int32_t count)
{
    CHECK(scope_id, "net_host_broadcast_mutations: scope_id NULL");
    CHECK(count >= 0, "net_host_broadcast_mutations: count negative");
    CHECK(items || count == 0, "net_host_broadcast_mutations: items NULL");
    if (net_role() != NET_ROLE_HOST || count == 0 || !g_net_hooks.host_broadcast) return;
    bool too_big = false;
    nm__split(NET_MSG_MUTATION_BROADCAST, s_net_mutation.broadcast_frame, scope_id, batch_id, items, count,
              nm__host_emit, &leave_out, &too_big);
    CHECK(!too_big, "net_host_broadcast_mutations: single item does not encode");
}

bool net_host_send_mutate_resp(uint32_t conn, uint32_t correlation_id, uint8_t status, uint32_t batch_id,
                               const char* scope_id, uint16_t applied_count)
{
    CHECK(scope_id, "net_host_send_mutate_resp: scope_id NULL");
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.send_reliable) return false;
    if (strnlen(scope_id, NET_MUTATION_RESP_SCOPE_MAX + 1) > NET_MUTATION_RESP_SCOPE_MAX) return false;
    uint8_t frame[1 + 4 + 1 + 4 + 1 + NET_MUTATION_RESP_SCOPE_MAX + 2];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_MUTATION_RESP);
    net_wb_u32(&wb, correlation_id);
    net_wb_u8(&wb, status);
    if (status == 0) {
        net_wb_u32(&wb, batch_id);
        net_wb_str8(&wb, scope_id);
        net_wb_u16(&wb, applied_count);
    }
    CHECK(wb.ok, "net_host_send_mutate_resp: frame overflow");
    return g_net_hooks.send_reliable(conn, frame, (uint32_t)wb.pos);
}

// ---- Save outbox ----------------------------------------------------------------------------

bool net_save_outbox_stage(const uint8_t* frame, uint32_t len, uint32_t batch_id)
{
    // 1.
    CHECK(frame && len > 4 && len <= NET_FRAME_MAX, "net_save_outbox_stage: bad frame");
    // 2-3.
    if (s_net_mutation.overflow) return false;
    if (s_net_mutation.count >= NET_SAVE_OUTBOX_FRAMES || len > NET_SAVE_OUTBOX_BYTES - s_net_mutation.used) {
        s_net_mutation.overflow = 1;
        return false;
    }
    // 4.
    NetSaveOutboxEntry* e = &s_net_mutation.entries[s_net_mutation.count++];
    e->offset = s_net_mutation.used;
    e->len = len;
    e->pending_kind = NET_PENDING_KIND_MUTATION;
    e->batch_id = batch_id;
    memcpy(s_net_mutation.bytes + s_net_mutation.used, frame, len);
    s_net_mutation.used += len;
    s_net_mutation.last_progress_ms = nm__now_ms();
    g3_client_save_batch()->chunks_sent++;
    return true;
}

bool net_client_save_outbox_finish(void)
{
    if (!s_net_mutation.overflow) return true;
    nm__outbox_empty();
    nm__save_batch_close();
    net_status_set("%s", NET_SAVE_MSG_TOO_MANY);
    return false;
}

void net_client_save_outbox_abandon(void)
{
    nm__outbox_empty();
    nm__save_batch_close();
}

void net_client_save_outbox_drain(void)
{
    // Refused requests the rate limit held back.
    if (s_net_mutation.sent_count > 0) nm__resend_due();
    // 1.
    if (s_net_mutation.next >= s_net_mutation.count) return;
    // 2.
    bool joined = net_role() == NET_ROLE_CLIENT && g_net_hooks.host_connection && g_net_hooks.host_connection() != 0;
    if (!joined) {
        nm__outbox_empty();
        nm__save_batch_close();
        return;
    }
    // 3.
    CHECK(s_net_mutation.last_progress_ms != 0, "net_client_save_outbox_drain: staged frames without progress time");
    uint64_t now = nm__now_ms();
    if (now > s_net_mutation.last_progress_ms && now - s_net_mutation.last_progress_ms > NET_SAVE_STALL_MS) {
        net_status_set("%s", NET_SAVE_MSG_STALLED);
        s_net_mutation.stalled = 1;
        nm__outbox_empty();
        nm__save_batch_close();
        return;
    }
    // 4.
    for (int sent = 0; sent < NET_SAVE_DRAIN_FRAMES_PER_CALL && s_net_mutation.next < s_net_mutation.count; sent++) {
        int64_t queued = g_net_hooks.host_link_queued_bytes ? g_net_hooks.host_link_queued_bytes() : -1;
        if (g3_client_pending_inflight_count() > NET_SAVE_INFLIGHT_MAX || queued > NET_SAVE_LINK_QUEUE_MAX) break;
        NetSaveOutboxEntry* e = &s_net_mutation.entries[s_net_mutation.next];
        if (!nm__send_request(s_net_mutation.bytes + e->offset, e->len, e->batch_id)) break;
        s_net_mutation.next++;
        s_net_mutation.last_progress_ms = nm__now_ms();
    }
    // 5.
    if (s_net_mutation.next < s_net_mutation.count) {
        g3_request_frame_in((double)NET_RATE_REFILL_MS / 1000.0);
        return;
    }
    nm__outbox_empty();
    net_client_save_batch_end_if_done();
}

bool net_client_outbox_has_unsent(void) { return s_net_mutation.next < s_net_mutation.count; }

bool net_client_save_outbox_take_stalled(void)
{
    bool stalled = s_net_mutation.stalled != 0;
    s_net_mutation.stalled = 0;
    return stalled;
}

void net_client_link_reset(void)
{
    nm__outbox_empty();
    nm__save_batch_close();
    g3_client_pending_clear();
    nm__sent_clear();
    s_net_mutation.rate_started = 0;
}

bool net_client_rate_take(void)
{
    nm__rate_refill();
    if (s_net_mutation.rate_tokens - 1 < NET_RATE_SPARE) {
        g3_request_frame_in((double)NET_RATE_REFILL_MS / 1000.0);
        return false;
    }
    s_net_mutation.rate_tokens--;
    return true;
}

// ---- Message rows ---------------------------------------------------------------------------

namespace {

// 252, host: apply, answer, and (inside the apply) forward what was applied.
int nm__row_batch(uint32_t conn, NetRb* rb)
{
    uint32_t corr = 0, batch_id = 0;
    char scope[NET_MUTATION_SCOPE_CAP];
    int32_t count = 0;
    net_rb_u32(rb, &corr);
    if (!net_rb_mutation_batch(rb, &batch_id, scope, s_net_mutation.host_in, &count) || corr == 0)
        return NET_ERR_DECODE;
    uint8_t status = net_mutation_host_apply(conn, scope, batch_id, s_net_mutation.host_in, count);
    // A batch stopped part way was still committed and forwarded up to the stop; its sender is
    // told it was refused all the same.
    (void)net_host_send_mutate_resp(conn, corr, status == NET_MUT_STATUS_OK ? 0 : 8, batch_id, scope,
                                    (uint16_t)count);
    return NET_OK;
}

// 253 and 251, participant: the host's changes, or its state of items it refused. An entity this
// participant has edited again since a refusal keeps that edit: the host's answer to it decides.
int nm__client_apply_body(NetRb* rb, bool refused_state)
{
    uint32_t batch_id = 0;
    char scope[NET_MUTATION_SCOPE_CAP];
    int32_t count = 0;
    if (!net_rb_mutation_batch(rb, &batch_id, scope, s_net_mutation.client_in, &count)) return NET_ERR_DECODE;
    int32_t n = 0;
    for (int32_t i = 0; i < count; i++)
        if (!refused_state || !nm__sent_awaits(scope, &s_net_mutation.client_in[i]))
            s_net_mutation.client_in[n++] = s_net_mutation.client_in[i];
    (void)net_mutation_client_apply(scope, s_net_mutation.client_in, n);
    return NET_OK;
}
int nm__row_broadcast(uint32_t, NetRb* rb) { return nm__client_apply_body(rb, false); }
int nm__row_resend(uint32_t, NetRb* rb) { return nm__client_apply_body(rb, true); }

// 254, participant: the answer to one of our 252 requests.
int nm__row_resp(uint32_t, NetRb* rb)
{
    uint32_t corr = 0, batch_id = 0;
    uint8_t status = 0;
    uint16_t applied = 0;
    char scope[NET_MUTATION_SCOPE_CAP];
    net_rb_u32(rb, &corr);
    net_rb_u8(rb, &status);
    if (status == 0) {
        net_rb_u32(rb, &batch_id);
        net_rb_str8(rb, scope, sizeof scope);
        net_rb_u16(rb, &applied);
    }
    if (!rb->ok || corr == 0) return NET_ERR_DECODE;
    uint8_t payload[4] = {};
    uint8_t parked = g3_client_pending_take(corr, payload, sizeof payload);
    // A late or repeated answer.
    if (parked == 0) return NET_OK;
    uint32_t parked_batch;
    memcpy(&parked_batch, payload, 4);
    int32_t kept = nm__sent_find(corr);
    if (parked != NET_PENDING_KIND_MUTATION || (status == 0 && batch_id != parked_batch)) {
        if (kept >= 0) nm__sent_forget_at(kept);
        return NET_ERR_PROTOCOL;
    }
    G3SaveBatch* save = g3_client_save_batch();
    bool save_part = save->in_flight && parked_batch != 0 && save->batch_id == parked_batch &&
                     save->ok_responses + save->err_responses < save->chunks_sent;
    if (save_part) {
        net_client_save_batch_chunk_resp(status == 0);
        net_client_save_batch_end_if_done();
    }
    // A map shown before the host made it goes again when the host refuses it; its own line says
    // so. Any other refusal, a save's part too, is put back to the host's state.
    bool created = !save_part && net_map_client_create_answered(parked_batch, status != 0);
    if (status != 0 && !created) {
        nm__refused(corr);
        return NET_OK;
    }
    kept = nm__sent_find(corr);
    if (kept >= 0) nm__sent_forget_at(kept);
    return NET_OK;
}

// 250, host: a participant whose batch was refused asks for the host's state of its items.
int nm__row_resend_req(uint32_t conn, NetRb* rb)
{
    uint32_t batch_id = 0;
    char scope[NET_MUTATION_SCOPE_CAP];
    int32_t count = 0;
    if (!net_rb_mutation_batch(rb, &batch_id, scope, s_net_mutation.host_in, &count)) return NET_ERR_DECODE;
    nm__host_send_state(conn, batch_id, scope, s_net_mutation.host_in, count);
    return NET_OK;
}

}  // namespace

void net_mutation_register_message_kinds(void)
{
    net_app_kind_register(NET_MSG_MUTATION_BATCH, nm__row_batch);
    net_app_kind_register(NET_MSG_MUTATION_BROADCAST, nm__row_broadcast);
    net_app_kind_register(NET_MSG_MUTATION_RESP, nm__row_resp);
    net_app_kind_register(NET_MSG_MUTATION_RESEND_REQ, nm__row_resend_req);
    net_app_kind_register(NET_MSG_MUTATION_RESEND, nm__row_resend);
}

// ---- Testing --------------------------------------------------------------------------------

void net_mutation_testing_set_clock(uint64_t (*now_ms)(void)) { s_net_mutation.clock = now_ms; }

void net_mutation_testing_reset(void)
{
    nm__outbox_empty();
    s_net_mutation.stalled = 0;
    s_net_mutation.rate_started = 0;
    s_net_mutation.clock = nullptr;
    nm__sent_clear();
}

uint32_t net_save_outbox_testing_count(void) { return s_net_mutation.count; }
uint32_t net_save_outbox_testing_next(void) { return s_net_mutation.next; }

void net_entity_registry_testing_replace(uint8_t kind, const NetEntityOps* ops)
{
    CHECK(kind <= NET_ENTITY_KIND_MAX && ops && s_net_mutation.kinds[kind], "net_entity_registry_testing_replace: bad kind");
    s_net_mutation.kinds[kind] = ops;
}

void net_entity_registry_testing_reset(void)
{
    for (int i = 0; i < NET_ENTITY_KINDS; i++) s_net_mutation.kinds[i] = nullptr;
}
