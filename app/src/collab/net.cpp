#include "collab/net.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "collab/net_mutation.h"
#include "collab/net_query.h"
#include "collab/net_testing.h"
#include "maps/maps.h"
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

#include <stdarg.h>
#include <stdio.h>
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

void net_rb_init(NetRb* rb, const void* data, size_t len)
{
    rb->p = (const uint8_t*)data;
    rb->len = data ? len : 0;
    rb->pos = 0;
    rb->ok = true;
}

bool net_rb_i32(NetRb* rb, int32_t* out)
{
    uint32_t v;
    *out = 0;
    if (!net_rb_u32(rb, &v)) return false;
    memcpy(out, &v, 4);
    return true;
}
bool net_rb_f32(NetRb* rb, float* out)
{
    uint32_t v;
    *out = 0.0f;
    if (!net_rb_u32(rb, &v)) return false;
    memcpy(out, &v, 4);
    return true;
}
bool net_rb_bytes(NetRb* rb, void* out, size_t n)
{
    if (!net__rb_take(rb, n)) {
        if (n) memset(out, 0, n);
        return false;
    }
    if (n) memcpy(out, rb->p + rb->pos, n);
    rb->pos += n;
    return true;
}
bool net_rb_str8(NetRb* rb, char* out, size_t cap)
{
    uint8_t n;
    if (cap) out[0] = 0;
    if (!net_rb_u8(rb, &n)) return false;
    if ((size_t)n >= cap || n > rb->len - rb->pos) {
        rb->ok = false;
        return false;
    }
    net_rb_bytes(rb, out, n);
    out[n] = 0;
    return true;
}
size_t net_rb_remaining(const NetRb* rb) { return rb->ok ? rb->len - rb->pos : 0; }

bool net_rb_count(NetRb* rb, uint32_t* out)
{
    uint32_t n = 0;
    if (!net_rb_u32(rb, &n)) return false;
    if (n > NET_RB_COUNT_MAX) {
        rb->ok = false;
        return false;
    }
    *out = n;
    return true;
}

void net_wb_init(NetWb* wb, void* buf, size_t cap)
{
    wb->p = (uint8_t*)buf;
    wb->cap = buf ? cap : 0;
    wb->pos = 0;
    wb->ok = true;
}

static bool net__wb_le(NetWb* wb, int width, uint64_t v)
{
    if (!wb->ok || (size_t)width > wb->cap - wb->pos) {
        wb->ok = false;
        return false;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(wb->p + wb->pos, &v, (size_t)width);
#else
    for (int i = 0; i < width; i++) wb->p[wb->pos + (size_t)i] = (uint8_t)(v >> (8 * i));
#endif
    wb->pos += (size_t)width;
    return true;
}
bool net_wb_u8(NetWb* wb, uint8_t v) { return net__wb_le(wb, 1, v); }
bool net_wb_u16(NetWb* wb, uint16_t v) { return net__wb_le(wb, 2, v); }
bool net_wb_u32(NetWb* wb, uint32_t v) { return net__wb_le(wb, 4, v); }
bool net_wb_u64(NetWb* wb, uint64_t v) { return net__wb_le(wb, 8, v); }
bool net_wb_i32(NetWb* wb, int32_t v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    return net__wb_le(wb, 4, u);
}
bool net_wb_f32(NetWb* wb, float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    return net__wb_le(wb, 4, u);
}
bool net_wb_bytes(NetWb* wb, const void* data, size_t n)
{
    if (!wb->ok || n > wb->cap - wb->pos) {
        wb->ok = false;
        return false;
    }
    if (n) memcpy(wb->p + wb->pos, data, n);
    wb->pos += n;
    return true;
}
bool net_wb_str8(NetWb* wb, const char* s)
{
    // A missing text is refused like an over-long one: an empty text on the wire would read
    // back as a real value.
    size_t n = s ? strnlen(s, 256) : 256;
    if (n > 255) {
        wb->ok = false;
        return false;
    }
    return net_wb_u8(wb, (uint8_t)n) && net_wb_bytes(wb, s, n);
}

bool net_wb_str8_u64(NetWb* wb, const char* s, uint64_t v) { return net_wb_str8(wb, s) && net_wb_u64(wb, v); }

// ---- Collaboration calls ------------------------------------------------------------------

void net_status_set(const char* fmt, ...)
{
    if (!fmt || !g_net_hooks.status_set) return;
    char line[NET_STATUS_CAP];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_net_hooks.status_set(line);
}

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
    case 237: case 252:
        return NET_MSG_DIR_TO_HOST;
    case 16: case 26: case 41: case 48: case 50: case 52: case 91: case 92: case 93: case 94: case 102: case 131:
    case 146: case 160: case 169: case 171: case 173: case 206: case 207: case 214: case 216: case 217: case 218:
    case 229: case 238: case 239: case 253: case 254:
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
    net_mutation_register_message_kinds();
    net_query_register_rows();
    g_net_hooks.host_broadcast_mutations = net_host_broadcast_mutations;
    g_net_hooks.client_send_mutations = net_client_send_mutations;
    g_ui_workspace_hooks.request_workspace_state = net__request_workspace_state;
    G3Hooks g = g3_hooks();
    g.client_outbox_has_unsent = net_client_outbox_has_unsent;
    g3_set_hooks(&g);
}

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

void net_testing_peer_left(uint32_t conn, bool is_host) { net__run_resets(conn, is_host); }

static NetError net__on_message(uint32_t conn, uint8_t kind, const uint8_t* body, int32_t len)
{
    return (NetError)net_app_dispatch_message((int)net_state_role(), conn, kind, body, len);
}
static void net__on_peer_join(uint32_t conn, bool is_host, uint16_t, uint32_t, const char*, const char*)
{
    net__run_resets(conn, is_host);
}
static void net__on_peer_leave(uint32_t conn, bool is_host) { net__run_resets(conn, is_host); }
static void net__on_blob_complete(void) {}
static int32_t net__on_upload_payload_encode(uint8_t*, int32_t, uint32_t, const uint8_t*, void*) { return 0; }
static void net__on_upload_complete(uint32_t, void*, bool) {}
static bool net__on_ingest_worker(const char*, void*) { return false; }
static void net__on_ingest_complete(void*, bool) {}

static uint32_t net__host_connection(void)
{
    const NetState* st = net_state_get();
    return st->role == NET_ROLE_CLIENT && st->joined ? st->connection : 0;
}

void net_app_register(void)
{
    static const NetAppHook hook = {
        net__on_message,         net__on_peer_join,          net__on_peer_leave,    net__on_blob_complete,
        net__on_upload_payload_encode, net__on_upload_complete, net__on_ingest_worker, net__on_ingest_complete,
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
    // A participant's link to the host (is_host false: this side is the participant) starting or
    // ending takes the save outbox and the parked requests of the previous link with it.
    net_app_add_peer_reset([](uint32_t, bool is_host) {
        if (!is_host) net_client_link_reset();
    });
}
