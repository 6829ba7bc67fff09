#include "collab/net.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "collab/net_mutation.h"
#include "collab/net_query.h"
#include "collab/qel_net_blob.h"
#include "collab/net_testing.h"
#include "collab/wire_map.h"
#include "axes/cell_objects.h"
#include "axes/cell_state_model.h"
#include "axes/cell_values.h"
#include "axes/cells.h"
#include "axes/map_object_presets_net.h"
#include "mapview/notes.h"
#include "mapview/ui_timeline.h"
#include "maps/maps.h"
#include "maps/workspace.h"
#include "maps/maps_mutations.h"
#include "maps/ui_workspace_hooks.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"
#include "states/label_states.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/view.h"

#include "collab/qel_net.h"
#include "collab/qel_net_gns.h"

#include <stb/stb_ds.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(net, "app/src/collab/net.cpp")

#define CHECK(cond, msg) OS_CHECK(net_fatal, cond, msg)

static struct {
    NetAppKindFn rows[256];
    uint8_t unhandled_reported[256];
    uint32_t next_correlation_id;
    // A row that reads a whole frame (kind byte first) gets the body behind its kind byte here.
    uint8_t frame[NET_FRAME_MAX + 1];
    uint8_t send_buf[NET_FRAME_MAX];
    // What each peer join or leave runs to forget what was kept for that connection.
    NetPeerResetFn resets[NET_PEER_RESET_MAX];
    int reset_count;
} s_net;

// ---- Collaboration calls ------------------------------------------------------------------

uint32_t net_client_correlation_id_next(void)
{
    if (g_net_hooks.client_next_correlation_id) return g_net_hooks.client_next_correlation_id();
    s_net.next_correlation_id = s_net.next_correlation_id == 0xFFFFFFFFu ? 1 : s_net.next_correlation_id + 1;
    return s_net.next_correlation_id;
}

// ---- Catalogue ------------------------------------------------------------------------------

uint8_t net_msg_direction(uint8_t kind)
{
    switch (kind) {
    case 23: case 49: case 51: case 83: case 84: case 89: case 90: case 114: case 122: case 128: case 172:
    case 237: case 250: case 252:
        return NET_MSG_DIR_TO_HOST;
    case 16: case 26: case 41: case 48: case 50: case 52: case 91: case 92: case 93: case 94: case 102: case 131:
    case 146: case 160: case 169: case 171: case 173: case 206: case 207: case 214: case 216: case 217: case 218:
    case 229: case 238: case 239: case 251: case 253: case 254:
        return NET_MSG_DIR_TO_PARTICIPANT;
    case 174:
        return NET_MSG_DIR_EITHER;
    default:
        return NET_MSG_DIR_UNKNOWN;
    }
}

bool net_msg_receivable(int role, uint8_t kind)
{
    uint8_t dir = net_msg_direction(kind);
    if (role == NET_ROLE_HOST) return dir == NET_MSG_DIR_TO_HOST || dir == NET_MSG_DIR_EITHER;
    if (role == NET_ROLE_CLIENT) return dir == NET_MSG_DIR_TO_PARTICIPANT || dir == NET_MSG_DIR_EITHER;
    return false;
}

// ---- Dispatcher -----------------------------------------------------------------------------

void net_app_kind_register(uint8_t kind, NetAppKindFn row)
{
    CHECK(row, "net_app_kind_register: row NULL");
    CHECK(net_msg_direction(kind) != NET_MSG_DIR_UNKNOWN, "net_app_kind_register: kind not in the catalogue");
    CHECK(!s_net.rows[kind], "net_app_kind_register: kind already registered");
    s_net.rows[kind] = row;
}

int net_app_dispatch_message(int role, uint32_t conn, uint8_t kind, const uint8_t* body, int32_t len)
{
    // 1-2. Nothing of a kind this role may not receive is read.
    if (!net_msg_receivable(role, kind)) return NET_ERR_NOT_HANDLED;
    NetAppKindFn row = s_net.rows[kind];
    if (!row) {
        // A catalogued kind nobody handles yet: a peer of a newer build, worth one line.
        if (!s_net.unhandled_reported[kind]) {
            s_net.unhandled_reported[kind] = 1;
            fprintf(stderr, "WARN: net: message kind %u has no handler; dropping such messages\n", (unsigned)kind);
        }
        return NET_ERR_NOT_HANDLED;
    }
    // 3-6.
    NetRb rb;
    net_rb_init(&rb, body, len > 0 ? (size_t)len : 0);
    return row(conn, &rb);
}

bool net_send_sink_conn(const uint8_t* frame, uint32_t len, void* sink)
{
    NetSendSink* s = (NetSendSink*)sink;
    CHECK(s, "net_send_sink_conn: sink NULL");
    bool sent = g_net_hooks.send_reliable && g_net_hooks.send_reliable(s->conn, frame, len);
    if (!sent) s->ok = 0;
    return sent;
}

// ---- Rows -----------------------------------------------------------------------------------

namespace {

// A reader over the kind byte and the rest of `body`, for the readers that take a whole frame.
NetRb net__whole_frame(uint8_t kind, NetRb* body)
{
    size_t n = net_rb_remaining(body);
    CHECK(n <= NET_FRAME_MAX, "net__whole_frame: body longer than a frame");
    s_net.frame[0] = kind;
    if (n) memcpy(s_net.frame + 1, body->p + body->pos, n);
    NetRb rb;
    net_rb_init(&rb, s_net.frame, n + 1);
    return rb;
}

// Whether the str8 at the reader's position has at most `max` bytes; reads nothing.
bool net__str8_within(const NetRb* rb, size_t max)
{
    return net_rb_remaining(rb) > 0 && rb->p[rb->pos] <= max;
}

// 23, host: the sender's workspace states, legend orders and cell-frame snapshots.
int net__row_workspace_state_req(uint32_t conn, NetRb* rb)
{
    char ws_id[64];
    if (!net_rb_str8(rb, ws_id, sizeof ws_id)) return NET_ERR_DECODE;
    NetSendSink sink = {conn, 1};
    uint32_t len = 0;
    // A failed send is the link's own failure to handle; nothing to report back.
    if (net_host_encode_states_snapshot(s_net.send_buf, sizeof s_net.send_buf, &len, nullptr) && len > 0)
        (void)net_send_sink_conn(s_net.send_buf, len, &sink);
    net_host_send_workspace_legend_orders(ws_id, net_send_sink_conn, &sink);
    net_host_send_workspace_decoupled_snapshots(ws_id, net_send_sink_conn, &sink);
    return NET_OK;
}

int net__row_asset_data_changed(uint32_t, NetRb*) { return NET_OK; }

// 48 and 50, participant: the label-state mirror.
int net__row_label_states(uint32_t, NetRb* rb, uint8_t kind)
{
    NetRb whole = net__whole_frame(kind, rb);
    return label_states_client_handle(&whole) ? NET_OK : NET_ERR_DECODE;
}
int net__row_label_states_snapshot(uint32_t conn, NetRb* rb)
{
    return net__row_label_states(conn, rb, NET_MSG_LABEL_STATES_SNAPSHOT);
}
int net__row_label_state_assign(uint32_t conn, NetRb* rb)
{
    return net__row_label_states(conn, rb, NET_MSG_LABEL_STATE_ASSIGN);
}
int net__row_label_state_bulk(uint32_t conn, NetRb* rb) { return net__row_label_states(conn, rb, NET_MSG_LABEL_STATE_BULK); }
int net__row_label_state_assign_resp(uint32_t conn, NetRb* rb)
{
    return net__row_label_states(conn, rb, NET_MSG_LABEL_STATE_ASSIGN_RESP);
}
int net__row_label_state_bulk_resp(uint32_t conn, NetRb* rb)
{
    return net__row_label_states(conn, rb, NET_MSG_LABEL_STATE_BULK_RESP);
}

// 49 and 51, host: a participant's label-state request, answered by the handler.
int net__row_label_state_req(uint32_t conn, NetRb* rb, uint8_t kind)
{
    NetRb whole = net__whole_frame(kind, rb);
    return label_states_host_handle(conn, &whole) ? NET_OK : NET_ERR_DECODE;
}
int net__row_label_state_assign_req(uint32_t conn, NetRb* rb)
{
    return net__row_label_state_req(conn, rb, NET_MSG_LABEL_STATE_ASSIGN_REQ);
}
int net__row_label_state_bulk_req(uint32_t conn, NetRb* rb)
{
    return net__row_label_state_req(conn, rb, NET_MSG_LABEL_STATE_BULK_REQ);
}

// 122, host: a participant's whole view of one map.
int net__row_map_view(uint32_t conn, NetRb* rb) { return net_host_recv_map_view(conn, rb); }

// What the host keeps per participant goes with the participant.
void net__forget_peer(uint32_t conn, bool is_host)
{
    if (!is_host || conn == 0) return;
    host_client_views_remove_conn(conn);
    host_serve_headings_reset(conn);
}

// 102, participant.
int net__row_state_counts(uint32_t, NetRb* rb)
{
    static StateCountsMsg msg;
    if (!state_counts_msg_decode(rb->p + rb->pos, (uint32_t)net_rb_remaining(rb), &msg)) return NET_ERR_DECODE;
    net_client_apply_state_counts(msg.map_id, msg.pairs, (int32_t)msg.pair_count);
    return NET_OK;
}

// 131, participant: states staged one by one, applied only when all of them read.
int net__row_states_snapshot(uint32_t, NetRb* rb)
{
    NetRb whole = net__whole_frame(NET_MSG_STATES_SNAPSHOT, rb);
    return net_read_states_snapshot(&whole) ? NET_OK : NET_ERR_DECODE;
}

// 146, participant.
int net__row_map_headings_snapshot(uint32_t, NetRb* rb)
{
    if (!net__str8_within(rb, 63)) return NET_ERR_DECODE;
    NetRb whole = net__whole_frame(NET_MSG_MAP_HEADINGS, rb);
    return net_read_map_headings_snapshot(&whole) ? NET_OK : NET_ERR_DECODE;
}

// 160, participant.
int net__row_map_decoupled_snapshot(uint32_t, NetRb* rb)
{
    static CellframeWire frames[DECOUPLED_SNAPSHOT_FRAMES_MAX];
    char map_id[64];
    uint32_t count = 0;
    net_rb_str8(rb, map_id, sizeof map_id);
    net_rb_u32(rb, &count);
    if (!rb->ok || count > DECOUPLED_SNAPSHOT_FRAMES_MAX) return NET_ERR_DECODE;
    for (uint32_t i = 0; i < count; i++)
        if (!cellframe_wire_read(rb, &frames[i])) return NET_ERR_DECODE;
    net_client_apply_map_decoupled_snapshot(map_id, frames, (int32_t)count);
    return NET_OK;
}

// 218, participant: a copy answered; nothing beyond freeing its request.
int net__row_map_copy_resp(uint32_t, NetRb* rb)
{
    uint32_t corr = 0;
    uint8_t status = 0;
    char new_map_id[64];
    net_rb_u32(rb, &corr);
    net_rb_u8(rb, &status);
    if (status == 0) net_rb_str8(rb, new_map_id, sizeof new_map_id);
    if (!rb->ok || corr == 0) return NET_ERR_DECODE;
    uint8_t parked = g3_client_pending_take(corr, nullptr, 0);
    if (parked == 0) return NET_OK;
    return parked == NET_PENDING_KIND_MAP_COPY ? NET_OK : NET_ERR_PROTOCOL;
}

// 16, participant: the host's workspace list replaces the mirror.
int net__row_workspace_snapshot(uint32_t, NetRb* rb)
{
    static char ids[NET_WORKSPACE_SNAPSHOT_READ_MAX][64];
    static char names[NET_WORKSPACE_SNAPSHOT_READ_MAX][256];
    static const char* id_ptrs[NET_WORKSPACE_SNAPSHOT_READ_MAX];
    static const char* name_ptrs[NET_WORKSPACE_SNAPSHOT_READ_MAX];
    uint32_t count = 0;
    if (!net_rb_count(rb, &count)) return NET_ERR_DECODE;
    for (uint32_t i = 0; i < count; i++) {
        net_rb_str8(rb, ids[i], sizeof ids[i]);
        net_rb_str8(rb, names[i], sizeof names[i]);
        id_ptrs[i] = ids[i];
        name_ptrs[i] = names[i];
    }
    if (!rb->ok) return NET_ERR_DECODE;
    net_client_apply_workspace_snapshot(id_ptrs, name_ptrs, (int32_t)count);
    return NET_OK;
}

// 26, participant: one frame of a workspace's maps; nothing is applied unless every entry reads.
int net__row_map_snapshot(uint32_t, NetRb* rb)
{
    char ws_id[64];
    uint8_t flags = 0;
    uint32_t count = 0;
    net_rb_str8(rb, ws_id, sizeof ws_id);
    net_rb_u8(rb, &flags);
    if (!net_rb_count(rb, &count)) return NET_ERR_DECODE;
    MapSnapshotEntry* entries = count ? (MapSnapshotEntry*)calloc(count, sizeof *entries) : nullptr;
    CHECK(entries || count == 0, "net__row_map_snapshot: out of memory");
    uint32_t read = 0;
    while (read < count && net_rb_map_snap_entry(rb, &entries[read])) read++;
    bool ok = read == count && rb->ok;
    if (read < count) net_map_snap_entry_free(&entries[read]);
    if (ok)
        net_client_apply_map_snapshot(ws_id, entries, (int32_t)count, (flags & NET_MAP_SNAPSHOT_FLAG_FIRST) != 0,
                                      (flags & NET_MAP_SNAPSHOT_FLAG_LAST) != 0);
    for (uint32_t i = 0; i < read; i++) net_map_snap_entry_free(&entries[i]);
    free(entries);
    return ok ? NET_OK : NET_ERR_DECODE;
}

// 128, host: a participant's map copy, answered with 218.
int net__row_map_copy_req(uint32_t conn, NetRb* rb)
{
    uint32_t corr = 0;
    char ws_id[64], src_id[64], name[256];
    net_rb_u32(rb, &corr);
    net_rb_str8(rb, ws_id, sizeof ws_id);
    net_rb_str8(rb, src_id, sizeof src_id);
    net_rb_str8(rb, name, sizeof name);
    if (!rb->ok || corr == 0) return NET_ERR_DECODE;
    char new_id[UUID_TEXT_SIZE] = "";
    bool ok = net_apply_remote_map_copy(conn, ws_id, src_id, name, new_id);
    // A failed answer is the link's own failure; the participant's entry waits for its link reset.
    (void)net_host_send_map_copy_resp(conn, corr, ok ? 0 : NET_RESP_REFUSED, new_id);
    return NET_OK;
}

// Participant: asks the host for a workspace's states and layouts.
void net__request_workspace_state(const char* workspace_id)
{
    if (net_role() != NET_ROLE_CLIENT || !workspace_id || !g_net_hooks.host_connection) return;
    uint32_t host = g_net_hooks.host_connection();
    if (host == 0 || !g_net_hooks.send_reliable) return;
    uint8_t frame[1 + 256];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    // An id too long to travel is not cut: the host would answer for another workspace.
    if (!net_wb_u8(&wb, NET_MSG_WORKSPACE_STATE_REQ) || !net_wb_str8(&wb, workspace_id) || wb.pos > 1 + 1 + 63) return;
    (void)g_net_hooks.send_reliable(host, frame, (uint32_t)wb.pos);
}

}  // namespace

void net_register_hooks(void)
{
    net_app_kind_register(NET_MSG_WORKSPACE_STATE_REQ, net__row_workspace_state_req);
    net_app_kind_register(NET_MSG_ASSET_DATA_CHANGED, net__row_asset_data_changed);
    net_app_kind_register(NET_MSG_LABEL_STATES_SNAPSHOT, net__row_label_states_snapshot);
    net_app_kind_register(NET_MSG_LABEL_STATE_ASSIGN, net__row_label_state_assign);
    net_app_kind_register(NET_MSG_LABEL_STATE_BULK, net__row_label_state_bulk);
    net_app_kind_register(NET_MSG_LABEL_STATE_ASSIGN_RESP, net__row_label_state_assign_resp);
    net_app_kind_register(NET_MSG_LABEL_STATE_BULK_RESP, net__row_label_state_bulk_resp);
    net_app_kind_register(NET_MSG_LABEL_STATE_ASSIGN_REQ, net__row_label_state_assign_req);
    net_app_kind_register(NET_MSG_LABEL_STATE_BULK_REQ, net__row_label_state_bulk_req);
    net_app_kind_register(MSG_KIND_MAP_VIEW, net__row_map_view);
    net_app_add_peer_reset(net__forget_peer);
    net_app_kind_register(NET_MSG_STATE_COUNTS, net__row_state_counts);
    net_app_kind_register(NET_MSG_STATES_SNAPSHOT, net__row_states_snapshot);
    net_app_kind_register(NET_MSG_MAP_HEADINGS, net__row_map_headings_snapshot);
    net_app_kind_register(NET_MSG_MAP_DECOUPLED_SNAPSHOT, net__row_map_decoupled_snapshot);
    net_app_kind_register(NET_MSG_MAP_COPY_RESP, net__row_map_copy_resp);
    net_app_kind_register(NET_MSG_WORKSPACE_SNAPSHOT, net__row_workspace_snapshot);
    net_app_kind_register(NET_MSG_MAP_SNAPSHOT, net__row_map_snapshot);
    net_app_kind_register(NET_MSG_MAP_COPY_REQ, net__row_map_copy_req);
    net_mutation_register_message_kinds();
    net_query_register_rows();
    net_files_register();
    notes_sync_register_rows();
    g_net_hooks.host_broadcast_mutations = net_host_broadcast_mutations;
    g_net_hooks.client_send_mutations = net_client_send_mutations;
    g_ui_workspace_hooks.request_workspace_state = net__request_workspace_state;
    g_net_hooks.client_send_label_state_bulk = net_client_send_label_state_bulk;
    g_wire_map_hooks.client_send_map_copy = net_client_send_map_copy;
    g_map_save_hooks.save_outbox_finish = net_client_save_outbox_finish;
    g_map_save_hooks.save_outbox_abandon = net_client_save_outbox_abandon;
    G3Hooks g = g3_hooks();
    g.client_outbox_has_unsent = net_client_outbox_has_unsent;
    g3_set_hooks(&g);
}

// ---- Small requests -------------------------------------------------------------------------

namespace {

// The participant's link to the host; 0 when this instance is not a joined participant.
uint32_t net__joined_host(void)
{
    if (net_role() != NET_ROLE_CLIENT || !g_net_hooks.host_connection || !g_net_hooks.send_reliable) return 0;
    return g_net_hooks.host_connection();
}

// Parks `corr` as `kind`, sends the frame to the host and takes the entry back when the send
// fails, so that a request that never left waits for no answer.
bool net__send_parked(uint32_t host, uint32_t corr, uint8_t kind, const uint8_t* frame, uint32_t len)
{
    if (g3_client_pending_park(corr, kind, nullptr, 0) != 0) return false;
    if (g_net_hooks.send_reliable(host, frame, len)) return true;
    (void)g3_client_pending_take(corr, nullptr, 0);
    return false;
}

}  // namespace

bool net_client_send_label_state_bulk(uint8_t axis, const char* state_id, uint8_t assign, const uint64_t* keys,
                                      int32_t count)
{
    CHECK(state_id, "net_client_send_label_state_bulk: state_id NULL");
    CHECK(keys || count <= 0, "net_client_send_label_state_bulk: keys NULL with count>0");
    uint32_t host = net__joined_host();
    if (host == 0) return false;
    static LabelStateMsg msg;
    static uint8_t frame[LABEL_STATE_MSG_MAX_BYTES];
    int32_t at = 0;
    do {
        int32_t n = count - at < LABEL_STATE_REQ_KEYS_MAX ? count - at : LABEL_STATE_REQ_KEYS_MAX;
        if (n < 0) n = 0;
        memset(&msg, 0, sizeof msg);
        msg.kind = NET_MSG_LABEL_STATE_BULK_REQ;
        msg.correlation = net_client_correlation_id_next();
        msg.axis = axis;
        msg.assign = assign ? 1 : 0;
        // An id too long for the request is not cut: the host would store another state.
        if (strnlen(state_id, sizeof msg.state_id) >= sizeof msg.state_id) return false;
        memcpy(msg.state_id, state_id, strlen(state_id) + 1);
        msg.count = (uint32_t)n;
        if (n) memcpy(msg.keys, keys + at, sizeof(uint64_t) * (size_t)n);
        NetWb wb;
        net_wb_init(&wb, frame, sizeof frame);
        CHECK(net_wb_label_state_msg(&wb, &msg), "net_client_send_label_state_bulk: request overflow");
        if (!net__send_parked(host, msg.correlation, LABEL_STATE_PENDING_BULK, frame, (uint32_t)wb.pos)) return false;
        at += n;
    } while (at < count);
    return true;
}

bool net_client_send_map_copy(const char* workspace_id, const char* source_map_id, const char* new_name)
{
    uint32_t host = net__joined_host();
    if (host == 0 || !workspace_id || !source_map_id) return false;
    if (strnlen(workspace_id, 64) > 63 || strnlen(source_map_id, 64) > 63) return false;
    uint8_t frame[NET_MAP_COPY_REQ_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    uint32_t corr = net_client_correlation_id_next();
    net_wb_u8(&wb, NET_MSG_MAP_COPY_REQ);
    net_wb_u32(&wb, corr);
    net_wb_str8(&wb, workspace_id);
    net_wb_str8(&wb, source_map_id);
    net_wb_str8(&wb, new_name ? new_name : "");
    if (!wb.ok) return false;
    return net__send_parked(host, corr, NET_PENDING_KIND_MAP_COPY, frame, (uint32_t)wb.pos);
}

bool net_host_send_map_copy_resp(uint32_t conn, uint32_t correlation_id, uint8_t status, const char* new_map_id)
{
    CHECK(new_map_id, "net_host_send_map_copy_resp: new_map_id NULL");
    if (net_role() != NET_ROLE_HOST || !g_net_hooks.host_send_bytes) return false;
    uint8_t frame[NET_MAP_COPY_RESP_MAX];
    NetWb wb;
    net_wb_init(&wb, frame, sizeof frame);
    net_wb_u8(&wb, NET_MSG_MAP_COPY_RESP);
    net_wb_u32(&wb, correlation_id);
    net_wb_u8(&wb, status);
    if (status == 0) net_wb_str8(&wb, new_map_id);
    if (!wb.ok) return false;
    return g_net_hooks.host_send_bytes(conn, frame, (uint32_t)wb.pos);
}

// ---- Initial sync ---------------------------------------------------------------------------

// Writes a count into the place a frame kept for it once the entries are in.
static void net__patch_u32(uint8_t* at, uint32_t v)
{
    NetWb wb;
    net_wb_init(&wb, at, 4);
    net_wb_u32(&wb, v);
}

uint32_t net_host_encode_workspace_snapshot(uint8_t* buf, uint32_t cap)
{
    CHECK(buf, "net_host_encode_workspace_snapshot: buf NULL");
    G3Context* ctx = g3_context();
    NetWb wb;
    net_wb_init(&wb, buf, cap);
    if (!net_wb_u8(&wb, NET_MSG_WORKSPACE_SNAPSHOT) || !net_wb_u32(&wb, 0)) return 0;
    int32_t total = (int32_t)arrlen(ctx->workspaces);
    if (total > NET_WORKSPACE_SNAPSHOT_MAX) total = NET_WORKSPACE_SNAPSHOT_MAX;
    uint32_t written = 0;
    for (int32_t i = 0; i < total; i++) {
        size_t mark = wb.pos;
        if (!net_wb_str8(&wb, ctx->workspaces[i].id) || !net_wb_str8(&wb, ctx->workspaces[i].name.buffer)) {
            wb.pos = mark;
            wb.ok = true;
            fprintf(stderr, "WARN: net_host_encode_workspace_snapshot: %d of %d workspaces do not fit the frame\n",
                    (int)(total - i), (int)total);
            break;
        }
        written++;
    }
    net__patch_u32(buf + 1, written);
    return (uint32_t)wb.pos;
}

namespace {

struct NetSyncRound {
    NetSendSink* sink;
    const char* ws_id;
};

// One round of a workspace's maps as MAP_SNAPSHOT frames of whole entries. The first-frame flag
// goes on the first frame of the round that carries replace, the last-frame flag on the last
// frame of the final round; an entry that fits no frame ends the sync.
bool net__send_map_round(const MapSnapshotEntry* entries, int32_t count, bool replace, bool final, void* user)
{
    NetSyncRound* r = (NetSyncRound*)user;
    int32_t at = 0;
    bool first = replace;
    do {
        NetWb wb;
        net_wb_init(&wb, s_net.send_buf, sizeof s_net.send_buf);
        net_wb_u8(&wb, NET_MSG_MAP_SNAPSHOT);
        net_wb_str8(&wb, r->ws_id);
        size_t flags_at = wb.pos;
        net_wb_u8(&wb, 0);
        net_wb_u32(&wb, 0);
        if (!wb.ok) return false;
        uint32_t n = 0;
        while (at < count) {
            size_t mark = wb.pos;
            if (!net_wb_map_snap_entry(&wb, &entries[at])) {
                wb.pos = mark;
                wb.ok = true;
                break;
            }
            at++;
            n++;
        }
        if (n == 0 && at < count) return false;
        uint8_t flags = (first ? NET_MAP_SNAPSHOT_FLAG_FIRST : 0) | (final && at == count ? NET_MAP_SNAPSHOT_FLAG_LAST : 0);
        s_net.send_buf[flags_at] = flags;
        net__patch_u32(s_net.send_buf + flags_at + 1, n);
        if (!net_send_sink_conn(s_net.send_buf, (uint32_t)wb.pos, r->sink)) return false;
        first = false;
    } while (at < count);
    return true;
}

bool net__sink_send(const uint8_t* bytes, uint32_t len, void* sink) { return net_send_sink_conn(bytes, len, sink); }

}  // namespace

bool net_host_initial_sync(uint32_t conn)
{
    G3Context* ctx = g3_context();
    NetSendSink sink = {conn, 1};
    bool ok = true;
    // 1. A list too long for one frame sends the entries that fit.
    uint32_t len = net_host_encode_workspace_snapshot(s_net.send_buf, sizeof s_net.send_buf);
    ok = len > 0 && net_send_sink_conn(s_net.send_buf, len, &sink);
    // 2.
    if (ok) {
        reload_states_from_db();
        ok = states_send_initial_sync(net__sink_send, &sink);
    }
    // 3. The local list may not change while this runs (UI thread), so ids are stable.
    int32_t ws_count = (int32_t)arrlen(ctx->workspaces);
    if (ws_count > NET_SYNC_WORKSPACES_MAX) ws_count = NET_SYNC_WORKSPACES_MAX;
    for (int32_t i = 0; ok && i < ws_count; i++) {
        const char* ws_id = ctx->workspaces[i].id;
        NetSyncRound round = {&sink, ws_id};
        ok = net_host_maps_snapshot_rounds(ws_id, net__send_map_round, &round) &&
             send_workspace_headings(ws_id, net__sink_send, &sink) &&
             send_workspace_label_shifts(ws_id, net__sink_send, &sink) && sink.ok;
    }
    // 4. The cell frames with free positions, then the legend lists; both stop at a failed send
    // and leave the sink's flag cleared.
    for (int32_t i = 0; ok && i < ws_count; i++) {
        net_host_send_workspace_decoupled_snapshots(ctx->workspaces[i].id, net__sink_send, &sink);
        if (sink.ok) net_host_send_workspace_legend_orders(ctx->workspaces[i].id, net__sink_send, &sink);
        ok = sink.ok;
    }
    // 5.
    if (ok) ok = label_states_send_initial_sync(net__sink_send, &sink);
    if (!ok) {
        net_status_set("host: initial sync to conn %u incomplete (send overflow)", (unsigned)conn);
        return false;
    }
    // 6. Each replay reports its own truncation; a failed one does not hold back the others.
    bool replays = net_manual_state_send_initial_sync_to(conn);
    if (g_net_file_hooks.host_send_initial_sync_to) replays &= g_net_file_hooks.host_send_initial_sync_to(conn);
    replays &= net_cell_value_send_initial_sync_to(conn);
    replays &= net_cell_object_send_initial_sync_to(conn);
    replays &= preset_replay_send_map(conn);
    replays &= net_host_send_workspace_notes(conn);
    replays &= net_slot_collapse_send_initial_sync_to(conn);
    return replays;
}

// ---- Join and leave -------------------------------------------------------------------------

namespace {

// The answers a participant cached from a host: none may answer for another session.
void net__client_answers_forget(void)
{
    ui_timeline_caches_clear();
    if (g_net_query_reset_hooks.client_sequences_clear) g_net_query_reset_hooks.client_sequences_clear();
}

// A participant that joined a host. The link starting takes the save outbox and the parked
// requests of an earlier link with it.
void net__client_joined(void)
{
    net_client_link_reset();
    net__client_answers_forget();
}

// A participant that left its host or lost it, in this order: the staged saves and parked
// requests, the mirrors, the open map, and the first local workspace made current.
void net__client_left(void)
{
    G3Context* ctx = g3_context();
    net_client_link_reset();
    // The note chains, the mirrored list, and a mirrored workspace that was current.
    net_client_apply_workspace_snapshot(nullptr, nullptr, 0);
    label_state_mirror_clear();
    g3_reset_view_caches();
    cell_values_mirror_clear();
    cell_objects_mirror_clear();
    manual_state_store_clear(manual_state_store_remote());
    object_presets_mirror_clear();
    net__client_answers_forget();
    if (g_net_file_hooks.client_mirror_clear) g_net_file_hooks.client_mirror_clear();
    if (!uuid_is_none(ctx->current_map_id)) {
        leave_map_to_workspace(ctx);
    } else {
        ui_hide_transient_panels();
        ctx->reload_graph_requested = 1;
    }
    workspace_show_first_local(ctx);
}

}  // namespace

void net_testing_reset(void)
{
    memset(s_net.rows, 0, sizeof s_net.rows);
    memset(s_net.unhandled_reported, 0, sizeof s_net.unhandled_reported);
    s_net.next_correlation_id = 0;
    s_net.reset_count = 0;
}

// ---- The application's hook table ---------------------------------------------------------------

void net_app_add_peer_reset(NetPeerResetFn fn)
{
    OS_CHECK(net_fatal, fn, "net_app_add_peer_reset: fn NULL");
    OS_CHECK(net_fatal, s_net.reset_count < NET_PEER_RESET_MAX, "net_app_add_peer_reset: list full");
    s_net.resets[s_net.reset_count++] = fn;
}

static void net__run_resets(uint32_t conn, bool is_host)
{
    for (int i = 0; i < s_net.reset_count; i++) s_net.resets[i](conn, is_host);
}


static NetError net__on_message(uint32_t conn, uint8_t kind, const uint8_t* body, int32_t len)
{
    return (NetError)net_app_dispatch_message((int)net_state_role(), conn, kind, body, len);
}
static void net__on_peer_join(uint32_t conn, bool is_host, uint16_t, uint32_t, const char*, const char*)
{
    net__run_resets(conn, is_host);
    if (is_host) (void)net_host_initial_sync(conn);
    else net__client_joined();
}
static void net__on_peer_leave(uint32_t conn, bool is_host)
{
    // Half-received and unclaimed files die with their link: a participant's all came from the
    // host, on connection 0.
    net_blob_conn_closed(is_host ? conn : 0);
    if (!is_host) net_io_downloads_clear();
    net__run_resets(conn, is_host);
    if (is_host) {
        if (conn != 0 && g_net_query_reset_hooks.host_forget_conn) g_net_query_reset_hooks.host_forget_conn(conn);
    } else {
        net__client_left();
    }
}
static void net__on_blob_complete(void) {}

void net_testing_peer_left(uint32_t conn, bool is_host) { net__on_peer_leave(conn, is_host); }
void net_testing_peer_joined(uint32_t conn, bool is_host) { net__on_peer_join(conn, is_host, 0, 0, nullptr, nullptr); }

static uint32_t net__host_connection(void)
{
    const NetState* st = net_state_get();
    return st->role == NET_ROLE_CLIENT && st->joined ? st->connection : 0;
}

void net_app_register(void)
{
    static const NetAppHook hook = {
        net__on_message,         net__on_peer_join,          net__on_peer_leave,    net__on_blob_complete,
        net_app_on_upload_payload_encode, net_app_on_upload_complete, net_app_on_ingest_worker, net_app_on_ingest_complete,
    };
    net_register_app_hook(&hook);
    g_net_hooks.role = [] { return (int)net_state_role(); };
    g_net_hooks.send_reliable = [](uint32_t conn, const uint8_t* bytes, uint32_t len) {
        return len <= (uint32_t)INT32_MAX && net_send_reliable(conn, bytes, (int32_t)len);
    };
    g_net_hooks.status_set = net_status_put;
    g_net_hooks.host_broadcast = [](uint32_t leave_out, const uint8_t* bytes, uint32_t len) {
        if (net_state_role() == NET_ROLE_HOST && len <= (uint32_t)INT32_MAX) net_host_broadcast(leave_out, bytes, (int32_t)len);
    };
    g_net_hooks.host_send_bytes = [](uint32_t conn, const uint8_t* bytes, uint32_t len) {
        return bytes && len > 0 && len <= (uint32_t)INT32_MAX && net_host_send_bytes(conn, bytes, (int32_t)len);
    };
    g_net_hooks.host_connection = net__host_connection;
    g_net_hooks.client_next_correlation_id = net_client_next_correlation_id;
    g_net_hooks.host_link_queued_bytes = [] {
        uint32_t conn = net__host_connection();
        return conn ? net_conn_queued_bytes(conn) : (int64_t)-1;
    };
}
