// Index: [SECTION] Wire format  [SECTION] State  [SECTION] Simulated network and the socket
// [SECTION] Connections  [SECTION] Service thread  [SECTION] Public calls  [SECTION] Testing
#include "platform/net/transport.h"

#include "platform/net/transport_seal.h"
#include "platform/net/transport_testing.h"
#include "platform/os/os.h"
#include "platform/os/os_crash.h"

#include <enet/enet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

OS_FATAL_MODULE(transport, "app/platform/net/transport.cpp")

// ---------------------------------------------------------------------------------------------
// [SECTION] Wire format
// Every ENet packet of a keyed connection is sealed: ciphertext of [inner kind][body], then the
// tag. Before the keys exist, each side sends exactly one plain key packet on channel 0.
// ---------------------------------------------------------------------------------------------
enum {
    TP_CONNECT_MAGIC = 0x42544331,   // ENet connect data: "BTC1"
    TP_KEY_PACKET_KIND = 0xB1,
    TP_KEY_PACKET_BYTES = 1 + 4 + 32,
    TP_INNER_MESSAGE = 0,
    TP_INNER_CLOSE = 1,              // u32 reason, u8 text length, text
    TP_DISCONNECT_TAG = 0x10000,     // ENet disconnect data: tag | reason; 0 means a time-out
    TP_PEERS_PER_HOST = 1024,
    TP_MTU = 1400,
    TP_FEED_BUDGET_BYTES = 192 * 1024,
    TP_SERVICE_TICK_MS = 5,
    TP_EVENTS_PER_PASS = 64,
    TP_ENET_WINDOW_BYTES = 128 * 1024,  // reliable bytes ENet may have in flight per peer
    TP_ENET_WINDOW_SHARED_BYTES = 24 * 1024,  // the same while a lane served first is in use
    TP_LANE_RECENT_US = 100 * 1000,  // how long a lane counts as in use after its last message
    TP_LANE_HELD_RATE = 16 * 1024 * 1024,  // bytes per second of lanes below a lane in use
    TP_LANE_HELD_BURST_BYTES = 64 * 1024,
    TP_RECV_MESSAGE_OVERHEAD = 64,   // counted per waiting message so tiny ones are bounded too
    TP_SIM_QUEUE_MAX_BYTES = 16 * 1024 * 1024,
    TP_NO_LINGER_CLOSE_MS = 3000,
    TP_DATAGRAM_MAX = 4096,
};

static const uint32_t TP_WIRE_PACKET_MAX = TRANSPORT_MESSAGE_MAX + 1 + TRANSPORT_SEAL_TAG_BYTES;

// ---------------------------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------------------------
struct TpDelayed {
    uint64_t due_us, seq;
    sockaddr_in addr;
    std::vector<uint8_t> bytes;
};
struct TpDelayedLater {
    bool operator()(const TpDelayed* a, const TpDelayed* b) const
    {
        return a->due_us != b->due_us ? a->due_us > b->due_us : a->seq > b->seq;
    }
};

// One direction of the simulated network on one host's socket.
struct TpSimPipe {
    std::priority_queue<TpDelayed*, std::vector<TpDelayed*>, TpDelayedLater> queue;
    uint64_t seq;
    uint64_t link_free_us;  // when the rate-limited link is free again
    size_t queued_bytes;
};

struct TpSimSettings {
    float loss_pct, reorder_pct, dup_pct, jitter_pct;
    int lag_ms, reorder_ms, dup_time_ms, jitter_max_ms, rate, burst;
};

struct TpSend {
    uint8_t* data;  // [inner kind][body]
    uint32_t size;  // including the kind byte
    void* block;    // what to free: the copy, or the adopted message record
};

struct TpRecv {
    uint64_t seq;  // instance-wide arrival order
    TransportMessage* msg;
};

struct TpHost;

struct TpConn {
    uint16_t gen;
    uint8_t used;
    uint8_t program_open;  // the program holds the handle
    TpHost* host;
    ENetPeer* peer;        // null once ENet let go of it
    TransportListen listen;
    uint32_t ip;
    uint16_t port;
    int64_t user_data;
    TransportPollGroup group;
    int state;
    int end_reason;
    char end_debug[TRANSPORT_END_DEBUG_BYTES];
    // Handshake.
    uint8_t initiator, accepted, have_peer_key, key_sent, enet_up;
    uint8_t own_private[32], own_public[32], peer_public[32];
    TransportSeal seal;
    // Lanes.
    int lane_count;
    int priority[TRANSPORT_LANES];
    uint16_t weight[TRANSPORT_LANES];
    double lane_served[TRANSPORT_LANES];
    uint64_t lane_used_us[TRANSPORT_LANES];  // last message sent or received on the lane
    double held_tokens;  // what lanes below a lane in use may still send
    uint64_t held_time_us;
    std::deque<TpSend> sendq[TRANSPORT_LANES];
    int64_t sendq_bytes[TRANSPORT_LANES];
    int64_t next_number[TRANSPORT_LANES];
    double rate_tokens;
    uint64_t rate_time_us;
    // Receiving.
    std::deque<TpRecv> recvq;
    int64_t recv_bytes;
    int ping_ms;
    // Closing.
    uint8_t close_requested, linger, closing, close_notice_sent;
    int close_reason;
    char close_debug[TRANSPORT_END_DEBUG_BYTES];
    uint64_t close_deadline_us;
};

struct TpHost {
    Transport* t;
    ENetHost* enet;
    uint8_t in_use;
    uint8_t is_listen;
    uint8_t listen_closed;
    uint16_t listen_gen;
    int wake_fd;
    std::thread thread;
    std::atomic<bool> stop;
    std::atomic<bool> wake_pending;
    std::atomic<bool> finished;
    std::mutex enet_mu;  // held around every ENet call on this host
    std::atomic<int64_t>* peer_bytes;  // per ENet peer: sealed bytes inside ENet, not yet acknowledged
    // Service thread only; the settings are copied from the instance once per loop.
    TpSimPipe send_pipe, recv_pipe;
    TpSimSettings sim_send, sim_recv;
    uint32_t ipv4;  // the bound address
    uint16_t port;
    uint64_t rng;
    // Guarded by Transport::mu.
    std::vector<int> conns;  // slot indexes of its connections
    int64_t recv_waiting;    // received bytes of its connections the program has not taken
};

struct TpPollGroup {
    uint16_t gen;
    uint8_t used;
};

struct Transport {
    TransportDesc desc;
    // Configuration, guarded by mu; the service threads copy what they need under it.
    int32_t cfg_int[TRANSPORT_CFG_KEY_END];
    float cfg_float[TRANSPORT_CFG_KEY_END];

    std::mutex mu;  // guards everything below
    TpConn conns[TRANSPORT_CONN_MAX];
    TpHost* listen_hosts[TRANSPORT_LISTEN_MAX];
    TpHost* client_host;
    TpPollGroup groups[TRANSPORT_POLL_GROUP_MAX];
    std::deque<TransportStatusChange> status_q;
    uint64_t recv_seq;

    std::atomic<bool> hooks_on;  // a testing hook is set: datagrams are gathered for it
    std::mutex hook_mu;          // guards the testing hooks
    TransportCaptureFn capture_fn;
    void* capture_ctx;
    uint32_t flip_min_len;
    uint8_t flip_armed;
};

static std::mutex s_transport_init_mu;
static int s_transport_enet_users;

// The host whose service thread is running: the socket functions below serve it.
static thread_local TpHost* s_transport_current_host;

static uint64_t transport__now_us(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static void transport__log(Transport* t, int level, const char* fmt, ...)
{
    if (!t->desc.debug_fn || level > t->desc.debug_level) return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    t->desc.debug_fn(level, text);
}

static uint64_t transport__rand(uint64_t* state)
{
    // xorshift64*: the simulated network needs speed and spread, not secrecy.
    uint64_t x = *state ? *state : 0x9E3779B97F4A7C15ull;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545F4914F6CDD1Dull;
}

static bool transport__chance(uint64_t* rng, float pct)
{
    if (!(pct > 0.0f)) return false;
    return (double)(transport__rand(rng) >> 11) * (1.0 / 9007199254740992.0) * 100.0 < (double)pct;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Simulated network and the socket
// ENet does its own socket input and output through enet_socket_send and enet_socket_receive;
// this program defines both (the dynamic linker prefers them to the library's), so that the
// service thread's datagrams pass the simulated network and the test hooks. Outside a service
// thread they behave exactly like the library's.
// ---------------------------------------------------------------------------------------------
// With Transport::mu held.
static void transport__sim_settings(Transport* t, bool send, TpSimSettings* out)
{
    const int32_t* ci = t->cfg_int;
    const float* cf = t->cfg_float;
    out->loss_pct = cf[send ? TRANSPORT_CFG_SIM_LOSS_SEND_PCT : TRANSPORT_CFG_SIM_LOSS_RECV_PCT];
    out->reorder_pct = cf[send ? TRANSPORT_CFG_SIM_REORDER_SEND_PCT : TRANSPORT_CFG_SIM_REORDER_RECV_PCT];
    out->dup_pct = cf[send ? TRANSPORT_CFG_SIM_DUP_SEND_PCT : TRANSPORT_CFG_SIM_DUP_RECV_PCT];
    out->jitter_pct = cf[send ? TRANSPORT_CFG_SIM_JITTER_SEND_PCT : TRANSPORT_CFG_SIM_JITTER_RECV_PCT];
    out->lag_ms = ci[send ? TRANSPORT_CFG_SIM_LAG_SEND_MS : TRANSPORT_CFG_SIM_LAG_RECV_MS];
    out->reorder_ms = ci[TRANSPORT_CFG_SIM_REORDER_TIME_MS];
    out->dup_time_ms = ci[TRANSPORT_CFG_SIM_DUP_TIME_MAX_MS];
    out->jitter_max_ms = ci[send ? TRANSPORT_CFG_SIM_JITTER_SEND_MAX_MS : TRANSPORT_CFG_SIM_JITTER_RECV_MAX_MS];
    out->rate = ci[send ? TRANSPORT_CFG_SIM_RATE_SEND : TRANSPORT_CFG_SIM_RATE_RECV];
    out->burst = ci[send ? TRANSPORT_CFG_SIM_BURST_SEND : TRANSPORT_CFG_SIM_BURST_RECV];
}

static bool transport__sim_active(const TpSimSettings* s)
{
    return s->loss_pct > 0 || s->reorder_pct > 0 || s->dup_pct > 0 || s->jitter_pct > 0 || s->lag_ms > 0 || s->rate > 0;
}

static void transport__sim_queue(TpSimPipe* pipe, uint64_t due_us, const sockaddr_in* addr, const uint8_t* data,
                                 uint32_t len)
{
    if (pipe->queued_bytes + len > TP_SIM_QUEUE_MAX_BYTES) return;  // the simulated link's buffer overflows
    TpDelayed* d = new TpDelayed;
    d->due_us = due_us;
    d->seq = pipe->seq++;
    d->addr = *addr;
    d->bytes.assign(data, data + len);
    pipe->queued_bytes += len;
    pipe->queue.push(d);
}

// Offers one datagram to a direction of the simulated network. True when it may pass at once;
// false when it was dropped or queued for later.
static bool transport__sim_offer(TpHost* h, TpSimPipe* pipe, const TpSimSettings* s, const sockaddr_in* addr,
                                 const uint8_t* data, uint32_t len)
{
    if (!transport__sim_active(s)) return true;
    uint64_t now = transport__now_us();
    if (transport__chance(&h->rng, s->loss_pct)) return false;
    uint64_t delay_us = (uint64_t)s->lag_ms * 1000u;
    if (s->jitter_max_ms > 0 && transport__chance(&h->rng, s->jitter_pct))
        delay_us += transport__rand(&h->rng) % ((uint64_t)s->jitter_max_ms * 1000u + 1);
    if (transport__chance(&h->rng, s->reorder_pct)) delay_us += (uint64_t)s->reorder_ms * 1000u;
    uint64_t due = now + delay_us;
    if (s->rate > 0) {
        // A link of `rate` bytes per second that may run `burst` bytes ahead of the clock.
        uint64_t burst_us = (uint64_t)(s->burst > 0 ? s->burst : 0) * 1000000u / (uint64_t)s->rate;
        uint64_t start = pipe->link_free_us;
        if (start + burst_us < now) start = now - burst_us;
        pipe->link_free_us = start + (uint64_t)len * 1000000u / (uint64_t)s->rate;
        if (pipe->link_free_us > due) due = pipe->link_free_us;
    }
    if (s->dup_pct > 0 && transport__chance(&h->rng, s->dup_pct)) {
        uint64_t extra = s->dup_time_ms > 0 ? transport__rand(&h->rng) % ((uint64_t)s->dup_time_ms * 1000u + 1) : 0;
        transport__sim_queue(pipe, due + extra, addr, data, len);
    }
    if (due <= now && pipe->queue.empty()) return true;
    transport__sim_queue(pipe, due, addr, data, len);
    return false;
}

static TpDelayed* transport__sim_take_due(TpSimPipe* pipe, uint64_t now_us)
{
    if (pipe->queue.empty() || pipe->queue.top()->due_us > now_us) return nullptr;
    TpDelayed* d = pipe->queue.top();
    pipe->queue.pop();
    pipe->queued_bytes -= d->bytes.size();
    return d;
}

static void transport__sim_clear(TpSimPipe* pipe)
{
    while (!pipe->queue.empty()) {
        delete pipe->queue.top();
        pipe->queue.pop();
    }
    pipe->queued_bytes = 0;
}

// Puts one datagram on the wire, past the test hooks.
static int transport__wire_out(TpHost* h, const sockaddr_in* addr, uint8_t* data, size_t len)
{
    Transport* t = h->t;
    {
        std::lock_guard<std::mutex> lock(t->hook_mu);
        if (t->capture_fn) t->capture_fn(data, (uint32_t)len, t->capture_ctx);
        if (t->flip_armed && len >= t->flip_min_len && len > 0) {
            data[len - 1] ^= 1;
            t->flip_armed = 0;
        }
    }
    ssize_t n = sendto(h->enet->socket, data, len, MSG_NOSIGNAL, (const sockaddr*)addr, sizeof *addr);
    if (n < 0) return (errno == EWOULDBLOCK || errno == EAGAIN) ? 0 : -1;
    return (int)n;
}

// One datagram gathered from ENet's buffers, straight to the socket, as ENet itself sends.
static int transport__sendmsg(int fd, sockaddr_in* to, const ENetBuffer* buffers, size_t count)
{
    msghdr m = {};
    if (to) {
        m.msg_name = to;
        m.msg_namelen = sizeof *to;
    }
    m.msg_iov = (iovec*)buffers;
    m.msg_iovlen = count;
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) return (errno == EWOULDBLOCK || errno == EAGAIN) ? 0 : -1;
    return (int)n;
}

extern "C" int enet_socket_send(ENetSocket fd, const ENetAddress* address, const ENetBuffer* buffers, size_t count)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    if (address) {
        sin.sin_port = htons(address->port);
        sin.sin_addr.s_addr = address->host;
    }
    TpHost* h = s_transport_current_host;
    if (!h || !h->enet || h->enet->socket != fd) return transport__sendmsg(fd, address ? &sin : nullptr, buffers, count);
    // Gather the bytes only for the simulated network or a test hook.
    if (!h->t->hooks_on.load(std::memory_order_relaxed) && !transport__sim_active(&h->sim_send))
        return transport__sendmsg(fd, &sin, buffers, count);
    uint8_t flat[TP_DATAGRAM_MAX];
    size_t len = 0;
    for (size_t i = 0; i < count; i++) {
        if (len + buffers[i].dataLength > sizeof flat) return -1;
        memcpy(flat + len, buffers[i].data, buffers[i].dataLength);
        len += buffers[i].dataLength;
    }
    if (!transport__sim_offer(h, &h->send_pipe, &h->sim_send, &sin, flat, (uint32_t)len)) return (int)len;
    return transport__wire_out(h, &sin, flat, len);
}

extern "C" int enet_socket_receive(ENetSocket fd, ENetAddress* address, ENetBuffer* buffers, size_t count)
{
    TpHost* h = s_transport_current_host;
    bool ours = h && h->enet && h->enet->socket == fd;
    TpSimSettings sim = {};
    if (ours) sim = h->sim_recv;
    for (;;) {
        sockaddr_in sin = {};
        if (ours) {
            TpDelayed* d = transport__sim_take_due(&h->recv_pipe, transport__now_us());
            if (d) {
                size_t len = d->bytes.size(), off = 0;
                for (size_t i = 0; i < count && off < len; i++) {
                    size_t n = len - off < buffers[i].dataLength ? len - off : buffers[i].dataLength;
                    memcpy(buffers[i].data, d->bytes.data() + off, n);
                    off += n;
                }
                if (address) {
                    address->host = d->addr.sin_addr.s_addr;
                    address->port = ntohs(d->addr.sin_port);
                }
                delete d;
                if (off < len) continue;  // did not fit: dropped, as the kernel would
                return (int)len;
            }
        }
        msghdr m = {};
        m.msg_name = &sin;
        m.msg_namelen = sizeof sin;
        m.msg_iov = (iovec*)buffers;
        m.msg_iovlen = count;
        ssize_t n = recvmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) return (errno == EWOULDBLOCK || errno == EAGAIN) ? 0 : -1;
        // An oversized datagram is no protocol message: skip it rather than report an error
        // that would stop the host's whole receive pass.
        if (m.msg_flags & MSG_TRUNC) {
            if (!ours) return -1;
            continue;
        }
        if (address) {
            address->host = sin.sin_addr.s_addr;
            address->port = ntohs(sin.sin_port);
        }
        if (!ours || n == 0) return (int)n;
        // Collect the bytes for the simulated network only when it is on.
        if (!transport__sim_active(&sim)) return (int)n;
        uint8_t flat[TP_DATAGRAM_MAX];
        size_t len = 0;
        for (size_t i = 0; i < count && len < (size_t)n; i++) {
            size_t k = (size_t)n - len < buffers[i].dataLength ? (size_t)n - len : buffers[i].dataLength;
            if (len + k > sizeof flat) break;
            memcpy(flat + len, buffers[i].data, k);
            len += k;
        }
        if (transport__sim_offer(h, &h->recv_pipe, &sim, &sin, flat, (uint32_t)len)) return (int)n;
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Connections (everything here runs with Transport::mu held)
// ---------------------------------------------------------------------------------------------
static TransportConn transport__conn_handle(Transport* t, const TpConn* c)
{
    return ((uint32_t)c->gen << 16) | (uint32_t)(c - t->conns + 1);
}

static TpConn* transport__conn_any(Transport* t, TransportConn h)
{
    uint32_t idx = (h & 0xFFFFu);
    if (idx == 0 || idx > TRANSPORT_CONN_MAX) return nullptr;
    TpConn* c = &t->conns[idx - 1];
    if (!c->used || c->gen != (uint16_t)(h >> 16)) return nullptr;
    return c;
}

// The connection behind a handle the program still holds.
static TpConn* transport__conn(Transport* t, TransportConn h)
{
    TpConn* c = transport__conn_any(t, h);
    return (c && c->program_open) ? c : nullptr;
}

static TpConn* transport__conn_alloc(Transport* t, TpHost* host)
{
    for (int i = 0; i < TRANSPORT_CONN_MAX; i++) {
        TpConn* c = &t->conns[i];
        if (c->used) continue;
        uint16_t gen = (uint16_t)(c->gen + 1);
        c->gen = gen ? gen : 1;  // generation 0 would let a handle of the slot's first life match
        c->used = 1;
        c->program_open = 1;
        c->host = host;
        c->lane_count = 1;
        c->weight[0] = c->weight[1] = 1;
        c->next_number[0] = c->next_number[1] = 1;
        c->ping_ms = -1;
        host->conns.push_back(i);
        return c;
    }
    return nullptr;
}

static void transport__conn_free(Transport* t, TpConn* c)
{
    TpHost* h = c->host;
    for (int l = 0; l < TRANSPORT_LANES; l++) {
        for (TpSend& s : c->sendq[l]) free(s.block);
        c->sendq[l].clear();
    }
    for (TpRecv& r : c->recvq) free(r.msg);
    c->recvq.clear();
    if (h) {
        h->recv_waiting -= c->recv_bytes;
        int idx = (int)(c - t->conns);
        for (size_t i = 0; i < h->conns.size(); i++)
            if (h->conns[i] == idx) {
                h->conns.erase(h->conns.begin() + (long)i);
                break;
            }
    }
    if (c->peer) c->peer->data = nullptr;
    transport_seal_clear(&c->seal);
    memset(c->own_private, 0, sizeof c->own_private);
    uint16_t gen = c->gen;
    // Clear field by field: the deques keep their (now empty) storage.
    c->used = 0;
    c->program_open = 0;
    c->host = nullptr;
    c->peer = nullptr;
    c->listen = 0;
    c->ip = 0;
    c->port = 0;
    c->user_data = 0;
    c->group = 0;
    c->state = 0;
    c->end_reason = 0;
    c->end_debug[0] = 0;
    c->initiator = c->accepted = c->have_peer_key = c->key_sent = c->enet_up = 0;
    c->lane_count = 1;
    for (int l = 0; l < TRANSPORT_LANES; l++) {
        c->priority[l] = 0;
        c->weight[l] = 1;
        c->lane_served[l] = 0;
        c->lane_used_us[l] = 0;
        c->sendq_bytes[l] = 0;
        c->next_number[l] = 1;
    }
    c->rate_tokens = 0;
    c->rate_time_us = 0;
    c->held_tokens = 0;
    c->held_time_us = 0;
    c->recv_bytes = 0;
    c->ping_ms = -1;
    c->close_requested = c->linger = c->closing = c->close_notice_sent = 0;
    c->close_reason = 0;
    c->close_debug[0] = 0;
    c->close_deadline_us = 0;
    c->gen = gen;
}

// Lets go of the ENet peer at once, without telling the other side.
static void transport__peer_drop(TpConn* c)
{
    if (!c->peer) return;
    c->peer->data = nullptr;
    enet_peer_reset(c->peer);
    c->peer = nullptr;
}

static void transport__info(Transport* t, const TpConn* c, TransportConnInfo* out)
{
    (void)t;
    memset(out, 0, sizeof *out);
    out->listen = c->listen;
    out->remote_ipv4 = c->ip;
    out->remote_port = c->port;
    out->user_data = c->user_data;
    out->state = c->state;
    out->end_reason = c->end_reason;
    snprintf(out->end_debug, sizeof out->end_debug, "%s", c->end_debug);
}

static void transport__set_state(Transport* t, TpConn* c, int state, int reason, const char* debug)
{
    if (c->state == state) return;
    int old = c->state;
    c->state = state;
    if (state == TRANSPORT_STATE_CLOSED_BY_PEER || state == TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY) {
        c->end_reason = reason;
        snprintf(c->end_debug, sizeof c->end_debug, "%s", debug ? debug : "");
    }
    if (!c->program_open) return;
    TransportStatusChange ch;
    ch.conn = transport__conn_handle(t, c);
    transport__info(t, c, &ch.info);
    ch.old_state = old;
    t->status_q.push_back(ch);
}

static void transport__packet_freed(ENetPacket* packet)
{
    if (packet->userData) ((std::atomic<int64_t>*)packet->userData)->fetch_sub((int64_t)packet->dataLength);
}

static std::atomic<int64_t>* transport__peer_bytes(TpHost* h, ENetPeer* peer)
{
    return &h->peer_bytes[peer - h->enet->peers];
}

// Ends a connection on our side because of what the peer or the network did: the program
// hears of it through a status change; ENet tells the peer.
static void transport__problem(Transport* t, TpConn* c, int reason, const char* debug)
{
    transport__log(t, TRANSPORT_DEBUG_WARNING, "connection %u: %s", transport__conn_handle(t, c), debug);
    if (c->peer) {
        enet_peer_disconnect(c->peer, TP_DISCONNECT_TAG | (uint32_t)reason);
        c->closing = 1;
        c->close_deadline_us = transport__now_us() + TP_NO_LINGER_CLOSE_MS * 1000u;
    }
    if (c->state == TRANSPORT_STATE_CONNECTING || c->state == TRANSPORT_STATE_CONNECTED)
        transport__set_state(t, c, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY, reason, debug);
    if (!c->program_open && !c->peer) transport__conn_free(t, c);
}

static void transport__peer_setup(Transport* t, TpConn* c, ENetPeer* peer)
{
    uint32_t timeout = (uint32_t)t->cfg_int[TRANSPORT_CFG_TIMEOUT_CONNECTED_MS];
    enet_peer_timeout(peer, 0, timeout, timeout);
    peer->data = (void*)(uintptr_t)transport__conn_handle(t, c);
    c->peer = peer;
    transport__peer_bytes(c->host, peer)->store(0);
}

static bool transport__send_key_packet(TpConn* c)
{
    uint8_t buf[TP_KEY_PACKET_BYTES];
    buf[0] = TP_KEY_PACKET_KIND;
    uint32_t magic = TP_CONNECT_MAGIC;
    memcpy(buf + 1, &magic, 4);
    memcpy(buf + 5, c->own_public, 32);
    ENetPacket* p = enet_packet_create(buf, sizeof buf, ENET_PACKET_FLAG_RELIABLE);
    if (!p) return false;
    if (enet_peer_send(c->peer, 0, p) != 0) {
        enet_packet_destroy(p);
        return false;
    }
    c->key_sent = 1;
    return true;
}

// Both keys are known (and, on the listening side, the program accepted): agree on the
// connection's keys and call it connected.
static void transport__try_key(Transport* t, TpConn* c)
{
    if (c->seal.ready || !c->have_peer_key || !c->peer || !c->enet_up) return;
    if (!c->initiator && !c->accepted) return;
    if (!c->key_sent && !transport__send_key_packet(c)) {
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "key packet could not be sent");
        return;
    }
    if (!transport_seal_derive(&c->seal, c->own_private, c->own_public, c->peer_public, c->initiator)) {
        transport__problem(t, c, TRANSPORT_END_BAD_AUTH, "key agreement failed");
        return;
    }
    memset(c->own_private, 0, sizeof c->own_private);
    transport__set_state(t, c, TRANSPORT_STATE_CONNECTED, 0, nullptr);
}

// ENet keeps one outgoing queue per peer for all channels, so a message of a lane served
// first would wait behind every fragment of a lower lane handed over before it. Channels are
// ordered independently, so its commands may pass the lower lanes' commands that have not gone
// out yet; their order among themselves stays as ENet numbered them.
static void transport__lane_jump(TpConn* c, int lane, ENetPacket* p)
{
    bool lower_exists = false;
    for (int l = 0; l < c->lane_count; l++) lower_exists = lower_exists || c->priority[l] > c->priority[lane];
    if (!lower_exists) return;
    ENetList* q = &c->peer->outgoingCommands;
    ENetListIterator target = enet_list_end(q);
    for (ENetListIterator it = enet_list_begin(q); it != enet_list_end(q); it = enet_list_next(it)) {
        ENetOutgoingCommand* oc = (ENetOutgoingCommand*)it;
        int ch = oc->command.header.channelID;
        if (oc->packet != p && oc->sendAttempts == 0 && ch < c->lane_count && c->priority[ch] > c->priority[lane]) {
            target = it;
            break;
        }
    }
    if (target == enet_list_end(q)) return;
    ENetListIterator first = enet_list_end(q);
    for (ENetListIterator it = enet_list_previous(enet_list_end(q)); it != enet_list_end(q); it = enet_list_previous(it)) {
        if (((ENetOutgoingCommand*)it)->packet != p) break;
        first = it;
    }
    if (first == enet_list_end(q)) return;
    enet_list_move(target, first, enet_list_back(q));
}

static bool transport__send_sealed(Transport* t, TpConn* c, int lane, const uint8_t* plain, uint32_t size)
{
    ENetPacket* p = enet_packet_create(nullptr, size + TRANSPORT_SEAL_TAG_BYTES, ENET_PACKET_FLAG_RELIABLE);
    if (!p) {
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "out of memory for a packet");
        return false;
    }
    int rc = transport_seal_message(&c->seal, lane, plain, size, p->data, nullptr);
    if (rc != TRANSPORT_SEAL_OK) {
        enet_packet_destroy(p);
        if (rc == TRANSPORT_SEAL_ERR_EXHAUSTED)
            transport__problem(t, c, TRANSPORT_END_NONCE_EXHAUSTED, "nonce counter at its end");
        else
            transport__problem(t, c, TRANSPORT_END_MALFORMED, "sealing failed");
        return false;
    }
    std::atomic<int64_t>* counter = transport__peer_bytes(c->host, c->peer);
    counter->fetch_add((int64_t)p->dataLength);
    p->userData = counter;
    p->freeCallback = transport__packet_freed;
    if (enet_peer_send(c->peer, (enet_uint8)lane, p) != 0) {
        enet_packet_destroy(p);
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "ENet refused a packet");
        return false;
    }
    transport__lane_jump(c, lane, p);
    return true;
}

static int transport__pick_lane(TpConn* c)
{
    int best = -1;
    for (int l = 0; l < c->lane_count; l++) {
        if (c->sendq[l].empty()) continue;
        if (best < 0 || c->priority[l] < c->priority[best] ||
            (c->priority[l] == c->priority[best] &&
             c->lane_served[l] / c->weight[l] < c->lane_served[best] / c->weight[best]))
            best = l;
    }
    return best;
}

// Fills a token bucket of `rate` bytes per second up to `cap`.
static void transport__bucket_fill(double* tokens, uint64_t* time_us, uint64_t now_us, double rate, double cap)
{
    *tokens += (double)(now_us - *time_us) / 1e6 * rate;
    if (*tokens > cap) *tokens = cap;
    *time_us = now_us;
}

// A message of a lane served first waits behind every datagram of the lower lanes already in
// flight, in both sides' socket queues, and behind the service threads' work on them; on a busy
// machine the threads that stream bulk data also wait longest for a processor. So while such a
// lane carries messages, the lanes below it get a small window and a bounded rate; they have the
// full window and rate back once it has been quiet for a while. Returns the priority of the
// lanes in use (lanes with a larger number are held back), or INT_MAX.
static int transport__busy_priority(TpConn* c, uint64_t now_us)
{
    int busy = INT_MAX;
    for (int l = 0; l < c->lane_count; l++)
        if (c->lane_used_us[l] && c->lane_used_us[l] + TP_LANE_RECENT_US >= now_us && c->priority[l] < busy)
            busy = c->priority[l];
    bool held = false;
    for (int l = 0; l < c->lane_count; l++) held = held || c->priority[l] > busy;
    c->peer->windowSize = held ? TP_ENET_WINDOW_SHARED_BYTES : TP_ENET_WINDOW_BYTES;
    return held ? busy : INT_MAX;
}

// Hands queued messages to ENet, highest-priority lane first, while little of this
// connection is inside ENet: lane 0 then never waits behind more than the budget of lane 1.
static void transport__feed(Transport* t, TpConn* c, uint64_t now_us)
{
    if (!c->seal.ready || !c->peer || c->closing || c->state != TRANSPORT_STATE_CONNECTED) return;
    std::atomic<int64_t>* inside = transport__peer_bytes(c->host, c->peer);
    int busy = transport__busy_priority(c, now_us);
    transport__bucket_fill(&c->held_tokens, &c->held_time_us, now_us, TP_LANE_HELD_RATE, TP_LANE_HELD_BURST_BYTES);
    int32_t rate = t->cfg_int[TRANSPORT_CFG_SEND_RATE_MAX];
    if (rate > 0) transport__bucket_fill(&c->rate_tokens, &c->rate_time_us, now_us, rate, rate / 10.0 > 65536 ? rate / 10.0 : 65536);
    while (inside->load() < TP_FEED_BUDGET_BYTES) {
        int lane = transport__pick_lane(c);
        if (lane < 0) break;
        TpSend s = c->sendq[lane].front();
        if (rate > 0 && c->rate_tokens < 0) break;
        bool held = c->priority[lane] > busy;
        if (held && c->held_tokens < 0) break;
        c->sendq[lane].pop_front();
        c->sendq_bytes[lane] -= s.size;
        c->lane_served[lane] += s.size;
        if (rate > 0) c->rate_tokens -= s.size;
        if (held) c->held_tokens -= s.size;
        bool ok = transport__send_sealed(t, c, lane, s.data, s.size);
        free(s.block);
        if (!ok) return;
    }
}

static void transport__close_step(Transport* t, TpConn* c, uint64_t now_us)
{
    if (!c->close_requested) return;
    if (!c->peer) {
        transport__conn_free(t, c);
        return;
    }
    if (c->closing) {
        if (now_us >= c->close_deadline_us) {
            transport__peer_drop(c);
            transport__conn_free(t, c);
        }
        return;
    }
    uint32_t wire = TP_DISCONNECT_TAG | (uint32_t)(c->close_reason >= 1 && c->close_reason <= 0xFFFF ? c->close_reason : 0);
    bool keyed = c->seal.ready && c->state == TRANSPORT_STATE_CONNECTED;
    if (c->linger && keyed) {
        // Lingering lasts at most the connected time-out, whatever the peer does.
        uint64_t limit_us = (uint64_t)t->cfg_int[TRANSPORT_CFG_TIMEOUT_CONNECTED_MS] * 1000u;
        if (!c->close_deadline_us) c->close_deadline_us = now_us + limit_us;
        if (now_us >= c->close_deadline_us) {
            transport__peer_drop(c);
            transport__conn_free(t, c);
            return;
        }
        transport__feed(t, c, now_us);
        if (!c->sendq[0].empty() || !c->sendq[1].empty() || c->closing) return;
        // The notice waits until the peer acknowledged everything: channels are delivered
        // independently, so sent earlier it could overtake another lane's data, which the
        // peer drops once it knows the connection closed.
        if (transport__peer_bytes(c->host, c->peer)->load() > 0) return;
        uint8_t notice[1 + 4 + 1 + TRANSPORT_END_DEBUG_BYTES];
        uint32_t reason = (uint32_t)c->close_reason;
        size_t text = strlen(c->close_debug);
        notice[0] = TP_INNER_CLOSE;
        memcpy(notice + 1, &reason, 4);
        notice[5] = (uint8_t)text;
        memcpy(notice + 6, c->close_debug, text);
        if (!transport__send_sealed(t, c, 0, notice, (uint32_t)(6 + text))) return;
        enet_peer_disconnect_later(c->peer, wire);
        c->closing = 1;
        c->close_deadline_us = now_us + (uint64_t)t->cfg_int[TRANSPORT_CFG_TIMEOUT_CONNECTED_MS] * 1000u;
        return;
    }
    if (c->peer->state == ENET_PEER_STATE_CONNECTED || c->peer->state == ENET_PEER_STATE_CONNECTING ||
        c->peer->state == ENET_PEER_STATE_CONNECTION_PENDING || c->peer->state == ENET_PEER_STATE_CONNECTION_SUCCEEDED ||
        c->peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
        enet_peer_disconnect(c->peer, wire);
        c->closing = 1;
        c->close_deadline_us = now_us + TP_NO_LINGER_CLOSE_MS * 1000u;
    } else {
        transport__peer_drop(c);
        transport__conn_free(t, c);
    }
}

static void transport__on_connect(Transport* t, TpHost* h, const ENetEvent* ev)
{
    ENetPeer* peer = ev->peer;
    if (!h->is_listen) {
        // Our own outgoing connection is up: send our key.
        TpConn* c = transport__conn_any(t, (TransportConn)(uintptr_t)peer->data);
        if (!c) {
            peer->data = nullptr;
            enet_peer_reset(peer);
            return;
        }
        c->enet_up = 1;
        peer->windowSize = TP_ENET_WINDOW_BYTES;
        if (!transport__send_key_packet(c)) transport__problem(t, c, TRANSPORT_END_MALFORMED, "key packet could not be sent");
        return;
    }
    if (!h->is_listen || h->listen_closed || ev->data != TP_CONNECT_MAGIC) {
        enet_peer_reset(peer);
        return;
    }
    TpConn* c = transport__conn_alloc(t, h);
    if (!c) {
        transport__log(t, TRANSPORT_DEBUG_WARNING, "connection table full: refusing a peer");
        enet_peer_disconnect_now(peer, (uint32_t)TP_DISCONNECT_TAG | (uint32_t)TRANSPORT_END_MALFORMED);
        return;
    }
    if (!transport_seal_keypair(c->own_private, c->own_public)) {
        transport__log(t, TRANSPORT_DEBUG_ERROR, "key pair generation failed");
        enet_peer_disconnect_now(peer, (uint32_t)TP_DISCONNECT_TAG | (uint32_t)TRANSPORT_END_MALFORMED);
        c->program_open = 0;
        transport__conn_free(t, c);
        return;
    }
    c->listen = ((uint32_t)h->listen_gen << 8) | (uint32_t)0;
    for (int i = 0; i < TRANSPORT_LISTEN_MAX; i++)
        if (t->listen_hosts[i] == h) c->listen = ((uint32_t)h->listen_gen << 8) | (uint32_t)(i + 1);
    c->ip = peer->address.host;
    c->port = peer->address.port;
    c->enet_up = 1;
    transport__peer_setup(t, c, peer);
    peer->windowSize = TP_ENET_WINDOW_BYTES;
    transport__set_state(t, c, TRANSPORT_STATE_CONNECTING, 0, nullptr);
}

static void transport__on_disconnect(Transport* t, const ENetEvent* ev)
{
    TpConn* c = transport__conn_any(t, (TransportConn)(uintptr_t)ev->peer->data);
    ev->peer->data = nullptr;
    if (!c) return;
    c->peer = nullptr;
    if (!c->program_open) {
        transport__conn_free(t, c);
        return;
    }
    if (c->state != TRANSPORT_STATE_CONNECTING && c->state != TRANSPORT_STATE_CONNECTED) return;
    if (ev->data & TP_DISCONNECT_TAG) {
        int reason = (int)(ev->data & 0xFFFFu);
        transport__set_state(t, c, TRANSPORT_STATE_CLOSED_BY_PEER, reason ? reason : TRANSPORT_END_PEER_GONE, "closed by peer");
    } else {
        transport__set_state(t, c, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY, TRANSPORT_END_TIMEOUT, "timed out");
    }
}

static void transport__on_receive(Transport* t, TpHost* h, const ENetEvent* ev)
{
    ENetPacket* p = ev->packet;
    TpConn* c = transport__conn_any(t, (TransportConn)(uintptr_t)ev->peer->data);
    if (!c || !c->program_open || c->closing || (c->state != TRANSPORT_STATE_CONNECTING && c->state != TRANSPORT_STATE_CONNECTED)) return;
    int lane = ev->channelID;
    if (!c->seal.ready) {
        // Only the peer's key may come before the keys exist.
        uint32_t magic = 0;
        if (p->dataLength == TP_KEY_PACKET_BYTES) memcpy(&magic, p->data + 1, 4);
        if (lane != 0 || c->have_peer_key || p->dataLength != TP_KEY_PACKET_BYTES || p->data[0] != TP_KEY_PACKET_KIND ||
            magic != TP_CONNECT_MAGIC) {
            transport__problem(t, c, TRANSPORT_END_MALFORMED, "malformed handshake");
            return;
        }
        memcpy(c->peer_public, p->data + 5, 32);
        c->have_peer_key = 1;
        transport__try_key(t, c);
        return;
    }
    if (lane >= TRANSPORT_LANES || p->dataLength < 1 + TRANSPORT_SEAL_TAG_BYTES || p->dataLength > TP_WIRE_PACKET_MAX) {
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "malformed packet");
        return;
    }
    uint32_t plain_len = (uint32_t)p->dataLength - TRANSPORT_SEAL_TAG_BYTES;
    // The message record carries the plaintext: the kind byte lands just before its data.
    TransportMessage* m = (TransportMessage*)malloc(sizeof(TransportMessage) + plain_len);
    if (!m) {
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "out of memory for a message");
        return;
    }
    uint8_t* plain = (uint8_t*)(m + 1);
    if (transport_seal_open(&c->seal, lane, p->data, (uint32_t)p->dataLength, plain) != TRANSPORT_SEAL_OK) {
        free(m);
        transport__problem(t, c, TRANSPORT_END_BAD_AUTH, "message failed authentication");
        return;
    }
    if (plain[0] == TP_INNER_CLOSE) {
        uint32_t reason = 0;
        char text[TRANSPORT_END_DEBUG_BYTES] = "";
        if (plain_len >= 6) {
            memcpy(&reason, plain + 1, 4);
            uint32_t n = plain[5];
            if (n > plain_len - 6) n = plain_len - 6;
            if (n > sizeof text - 1) n = sizeof text - 1;
            memcpy(text, plain + 6, n);
            text[n] = 0;
        }
        free(m);
        if (reason > 0xFFFF) reason = TRANSPORT_END_PEER_GONE;
        transport__set_state(t, c, TRANSPORT_STATE_CLOSED_BY_PEER, (int)reason, text);
        return;
    }
    if (plain[0] != TP_INNER_MESSAGE) {
        free(m);
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "unknown inner message");
        return;
    }
    m->data = plain + 1;
    m->size = plain_len - 1;
    m->conn = transport__conn_handle(t, c);
    m->lane = lane;
    m->flags = TRANSPORT_SEND_RELIABLE;
    m->conn_user_data = c->user_data;
    m->message_number = (int64_t)c->seal.recv_counter[lane];
    c->lane_used_us[lane] = transport__now_us();
    c->recvq.push_back({t->recv_seq++, m});
    int64_t cost = (int64_t)m->size + TP_RECV_MESSAGE_OVERHEAD;
    c->recv_bytes += cost;
    h->recv_waiting += cost;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Service thread
// ---------------------------------------------------------------------------------------------
static void transport__wake(TpHost* h)
{
    if (h->wake_pending.exchange(true)) return;
    uint64_t one = 1;
    ssize_t n = write(h->wake_fd, &one, sizeof one);
    (void)n;
}

// Work that needs ENet and the program's requests: closes, accepts, feeds, and the figures
// the program reads. Runs with enet_mu held; takes mu.
static void transport__service_requests(Transport* t, TpHost* h)
{
    std::lock_guard<std::mutex> lock(t->mu);
    transport__sim_settings(t, true, &h->sim_send);
    transport__sim_settings(t, false, &h->sim_recv);
    uint64_t now = transport__now_us();
    // Copy: closing may free entries of the list.
    std::vector<int> idx = h->conns;
    for (int i : idx) {
        TpConn* c = &t->conns[i];
        if (!c->used || c->host != h) continue;
        if (c->close_requested) {
            transport__close_step(t, c, now);
            continue;
        }
        if (c->closing && !c->program_open && now >= c->close_deadline_us) {
            transport__peer_drop(c);
            transport__conn_free(t, c);
            continue;
        }
        transport__try_key(t, c);
        transport__feed(t, c, now);
        if (c->peer && c->seal.ready) c->ping_ms = (int)c->peer->roundTripTime;
    }
}

static int transport__service_timeout_ms(TpHost* h)
{
    int ms = TP_SERVICE_TICK_MS;
    uint64_t now = transport__now_us();
    for (TpSimPipe* pipe : {&h->send_pipe, &h->recv_pipe}) {
        if (pipe->queue.empty()) continue;
        uint64_t due = pipe->queue.top()->due_us;
        int wait = due <= now ? 0 : (int)((due - now + 999) / 1000);
        if (wait < ms) ms = wait;
    }
    return ms;
}

static void transport__service_thread(TpHost* h)
{
    Transport* t = h->t;
    s_transport_current_host = h;
    bool more_events = false;  // ENet may hold events that need no new datagram
    while (!h->stop.load()) {
        pollfd fds[2] = {{h->enet->socket, POLLIN, 0}, {h->wake_fd, POLLIN, 0}};
        poll(fds, 2, more_events ? 0 : transport__service_timeout_ms(h));
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            ssize_t n = read(h->wake_fd, &v, sizeof v);
            (void)n;
        }
        h->wake_pending.store(false);
        std::lock_guard<std::mutex> enet_lock(h->enet_mu);
        transport__service_requests(t, h);
        // Datagrams the simulated network held back on the way out.
        for (;;) {
            TpDelayed* d = transport__sim_take_due(&h->send_pipe, transport__now_us());
            if (!d) break;
            transport__wire_out(h, &d->addr, d->bytes.data(), d->bytes.size());
            delete d;
        }
        bool paused;
        {
            std::lock_guard<std::mutex> lock(t->mu);
            paused = h->recv_waiting > (int64_t)t->cfg_int[TRANSPORT_CFG_RECV_BUFFER_BYTES];
        }
        if (paused) {
            // The program has not taken what arrived: stop reading so the peers' own
            // retransmissions hold the data back instead of our memory.
            enet_host_flush(h->enet);
            continue;
        }
        // Each event reaches the program's queues at once: a message must not wait for a long
        // stream of others to be gathered first. The bound lets sends and acknowledgements out
        // between passes.
        ENetEvent ev;
        int k = 0;
        for (; k < TP_EVENTS_PER_PASS && enet_host_service(h->enet, &ev, 0) > 0; k++) {
            std::lock_guard<std::mutex> lock(t->mu);
            if (ev.type == ENET_EVENT_TYPE_CONNECT) transport__on_connect(t, h, &ev);
            else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) transport__on_disconnect(t, &ev);
            else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                transport__on_receive(t, h, &ev);
                enet_packet_destroy(ev.packet);
            }
        }
        more_events = k == TP_EVENTS_PER_PASS;
        transport__service_requests(t, h);
        enet_host_flush(h->enet);
        {
            std::lock_guard<std::mutex> lock(t->mu);
            if (h->listen_closed && h->conns.empty()) break;
        }
    }
    transport__sim_clear(&h->send_pipe);
    transport__sim_clear(&h->recv_pipe);
    {
        std::lock_guard<std::mutex> enet_lock(h->enet_mu);
        enet_host_destroy(h->enet);
        h->enet = nullptr;
    }
    s_transport_current_host = nullptr;
    h->finished.store(true);
}

static TpHost* transport__host_start(Transport* t, const ENetAddress* addr, int* out_err)
{
    ENetHost* enet = enet_host_create(addr, TP_PEERS_PER_HOST, TRANSPORT_LANES, 0, 0);
    if (!enet) {
        *out_err = errno == EADDRINUSE ? TRANSPORT_ERR_BUSY : TRANSPORT_ERR_FAIL;
        return nullptr;
    }
    enet->maximumPacketSize = TP_WIRE_PACKET_MAX;
    enet->mtu = TP_MTU;
    // Larger kernel buffers: a burst of a lane-1 window must not overflow them on loopback.
    int buf = 4 * 1024 * 1024;
    setsockopt(enet->socket, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(enet->socket, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    TpHost* h = new TpHost();
    h->t = t;
    h->enet = enet;
    h->in_use = 1;
    h->ipv4 = enet->address.host;
    h->port = enet->address.port;
    h->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    h->peer_bytes = new std::atomic<int64_t>[TP_PEERS_PER_HOST]();
    uint64_t seed = 0;
    os_random_bytes(&seed, sizeof seed);
    h->rng = seed | 1;
    if (h->wake_fd < 0) {
        enet_host_destroy(enet);
        delete[] h->peer_bytes;
        delete h;
        *out_err = TRANSPORT_ERR_FAIL;
        return nullptr;
    }
    h->thread = std::thread(transport__service_thread, h);
    return h;
}

static void transport__host_join(TpHost* h)
{
    h->stop.store(true);
    transport__wake(h);
    if (h->thread.joinable()) h->thread.join();
    close(h->wake_fd);
    delete[] h->peer_bytes;
    delete h;
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Public calls
// ---------------------------------------------------------------------------------------------
struct TpConfigRange {
    uint8_t is_float;
    float lo, hi;
};

static TpConfigRange transport__config_range(int key)
{
    switch (key) {
    case TRANSPORT_CFG_TIMEOUT_CONNECTED_MS: return {0, 1000, 600000};
    case TRANSPORT_CFG_SEND_BUFFER_BYTES:
    case TRANSPORT_CFG_RECV_BUFFER_BYTES: return {0, 65536, 1073741824.0f};
    case TRANSPORT_CFG_SEND_RATE_MIN:
    case TRANSPORT_CFG_SEND_RATE_MAX:
    case TRANSPORT_CFG_SIM_RATE_SEND:
    case TRANSPORT_CFG_SIM_RATE_RECV:
    case TRANSPORT_CFG_SIM_BURST_SEND:
    case TRANSPORT_CFG_SIM_BURST_RECV: return {0, 0, 2147483647.0f};
    case TRANSPORT_CFG_SIM_LAG_SEND_MS:
    case TRANSPORT_CFG_SIM_LAG_RECV_MS:
    case TRANSPORT_CFG_SIM_REORDER_TIME_MS:
    case TRANSPORT_CFG_SIM_DUP_TIME_MAX_MS:
    case TRANSPORT_CFG_SIM_JITTER_SEND_MAX_MS:
    case TRANSPORT_CFG_SIM_JITTER_RECV_MAX_MS: return {0, 0, 5000};
    case TRANSPORT_CFG_SIM_LOSS_SEND_PCT:
    case TRANSPORT_CFG_SIM_LOSS_RECV_PCT:
    case TRANSPORT_CFG_SIM_REORDER_SEND_PCT:
    case TRANSPORT_CFG_SIM_REORDER_RECV_PCT:
    case TRANSPORT_CFG_SIM_DUP_SEND_PCT:
    case TRANSPORT_CFG_SIM_DUP_RECV_PCT:
    case TRANSPORT_CFG_SIM_JITTER_SEND_PCT:
    case TRANSPORT_CFG_SIM_JITTER_RECV_PCT: return {1, 0, 100};
    default: return {2, 0, 0};
    }
}

Transport* transport_create(const TransportDesc* desc, char* err, int err_cap)
{
    {
        std::lock_guard<std::mutex> lock(s_transport_init_mu);
        if (s_transport_enet_users == 0 && enet_initialize() != 0) {
            if (err && err_cap > 0) snprintf(err, (size_t)err_cap, "ENet could not start");
            return nullptr;
        }
        s_transport_enet_users++;
    }
    Transport* t = new Transport();
    if (desc) t->desc = *desc;
    if (t->desc.debug_level <= 0) t->desc.debug_level = TRANSPORT_DEBUG_WARNING;
    t->cfg_int[TRANSPORT_CFG_TIMEOUT_CONNECTED_MS] = 35000;
    t->cfg_int[TRANSPORT_CFG_SEND_BUFFER_BYTES] = 8 * 1024 * 1024;
    t->cfg_int[TRANSPORT_CFG_RECV_BUFFER_BYTES] = 8 * 1024 * 1024;
    t->cfg_int[TRANSPORT_CFG_SIM_BURST_SEND] = 16384;
    t->cfg_int[TRANSPORT_CFG_SIM_BURST_RECV] = 16384;
    t->recv_seq = 1;
    return t;
}

void transport_destroy(Transport* t)
{
    if (!t) return;
    std::vector<TpHost*> hosts;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        for (TpHost*& h : t->listen_hosts)
            if (h) {
                hosts.push_back(h);
                h = nullptr;
            }
        if (t->client_host) hosts.push_back(t->client_host);
        t->client_host = nullptr;
    }
    for (TpHost* h : hosts) {
        h->stop.store(true);
        transport__wake(h);
        if (h->thread.joinable()) h->thread.join();
    }
    for (TpConn& c : t->conns) {
        c.peer = nullptr;  // the hosts, and their peers, are gone
        if (c.used) transport__conn_free(t, &c);
    }
    for (TpHost* h : hosts) transport__host_join(h);
    delete t;
    std::lock_guard<std::mutex> lock(s_transport_init_mu);
    if (--s_transport_enet_users == 0) enet_deinitialize();
}

bool transport_config_set_int(Transport* t, int key, int32_t value)
{
    TpConfigRange r = transport__config_range(key);
    if (r.is_float != 0 || (double)value < (double)r.lo || (double)value > (double)r.hi) return false;
    std::lock_guard<std::mutex> lock(t->mu);
    t->cfg_int[key] = value;
    return true;
}

bool transport_config_set_float(Transport* t, int key, float value)
{
    TpConfigRange r = transport__config_range(key);
    if (r.is_float != 1 || !(value >= r.lo && value <= r.hi)) return false;
    std::lock_guard<std::mutex> lock(t->mu);
    t->cfg_float[key] = value;
    return true;
}

bool transport_config_get_int(Transport* t, int key, int32_t* out)
{
    if (transport__config_range(key).is_float != 0 || !out) return false;
    std::lock_guard<std::mutex> lock(t->mu);
    *out = t->cfg_int[key];
    return true;
}

bool transport_config_get_float(Transport* t, int key, float* out)
{
    if (transport__config_range(key).is_float != 1 || !out) return false;
    std::lock_guard<std::mutex> lock(t->mu);
    *out = t->cfg_float[key];
    return true;
}

static TpHost* transport__listen_host(Transport* t, TransportListen listen)
{
    uint32_t idx = listen & 0xFFu;
    if (idx == 0 || idx > TRANSPORT_LISTEN_MAX) return nullptr;
    TpHost* h = t->listen_hosts[idx - 1];
    if (!h || h->listen_closed || h->listen_gen != (uint16_t)(listen >> 8)) return nullptr;
    return h;
}

int64_t transport_listen_open(Transport* t, uint32_t ipv4, uint16_t port)
{
    // Refuse early, with the plain reason, when the port is taken: ENet's own failure does
    // not keep the system's error for certain.
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return TRANSPORT_ERR_FAIL;
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = ipv4;
    int brc = bind(probe, (sockaddr*)&sin, sizeof sin);
    int berr = errno;
    close(probe);
    if (brc != 0) return berr == EADDRINUSE ? TRANSPORT_ERR_BUSY : TRANSPORT_ERR_FAIL;

    std::lock_guard<std::mutex> lock(t->mu);
    int slot = -1;
    for (int i = 0; i < TRANSPORT_LISTEN_MAX && slot < 0; i++) {
        TpHost* h = t->listen_hosts[i];
        if (!h) slot = i;
        else if (h->listen_closed && h->finished.load()) {
            transport__host_join(h);
            t->listen_hosts[i] = nullptr;
            slot = i;
        }
    }
    if (slot < 0) return TRANSPORT_ERR_TABLE_FULL;
    ENetAddress addr;
    addr.host = ipv4;
    addr.port = port;
    int err = 0;
    TpHost* h = transport__host_start(t, &addr, &err);
    if (!h) {
        transport__log(t, TRANSPORT_DEBUG_WARNING, "cannot listen on port %u", (unsigned)port);
        return err;
    }
    static std::atomic<uint16_t> s_gen{0};
    uint16_t gen = (uint16_t)(s_gen.fetch_add(1) % 0xFF + 1);
    h->is_listen = 1;
    h->listen_gen = gen;
    t->listen_hosts[slot] = h;
    return ((int64_t)gen << 8) | (slot + 1);
}

void transport_listen_close(Transport* t, TransportListen listen)
{
    TpHost* h;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        h = transport__listen_host(t, listen);
        if (!h) return;
        h->listen_closed = 1;
        for (int i : h->conns) {
            TpConn* c = &t->conns[i];
            if (!c->program_open) continue;
            c->program_open = 0;
            c->close_requested = 1;
            c->linger = 0;
            c->close_reason = TRANSPORT_END_LISTEN_CLOSED;
        }
    }
    transport__wake(h);
}

bool transport_listen_address(Transport* t, TransportListen listen, uint32_t* out_ipv4, uint16_t* out_port)
{
    std::lock_guard<std::mutex> lock(t->mu);
    TpHost* h = transport__listen_host(t, listen);
    if (!h) return false;
    if (out_ipv4) *out_ipv4 = h->ipv4;
    if (out_port) *out_port = h->port;
    return true;
}

int64_t transport_connect(Transport* t, uint32_t ipv4, uint16_t port)
{
    if (port == 0 || ipv4 == 0) return TRANSPORT_ERR_INVALID;
    TpHost* h;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        if (!t->client_host) {
            int err = 0;
            t->client_host = transport__host_start(t, nullptr, &err);
            if (!t->client_host) return err;
        }
        h = t->client_host;
    }
    uint8_t priv[32], pub[32];
    if (!transport_seal_keypair(priv, pub)) return TRANSPORT_ERR_FAIL;
    // ENet first, then our lock, as the service thread takes them.
    std::lock_guard<std::mutex> enet_lock(h->enet_mu);
    std::lock_guard<std::mutex> lock(t->mu);
    TpConn* c = transport__conn_alloc(t, h);
    if (!c) return TRANSPORT_ERR_TABLE_FULL;
    ENetAddress addr;
    addr.host = ipv4;
    addr.port = port;
    ENetPeer* peer = enet_host_connect(h->enet, &addr, TRANSPORT_LANES, TP_CONNECT_MAGIC);
    if (!peer) {
        c->program_open = 0;
        transport__conn_free(t, c);
        return TRANSPORT_ERR_TABLE_FULL;
    }
    memcpy(c->own_private, priv, 32);
    memcpy(c->own_public, pub, 32);
    memset(priv, 0, sizeof priv);
    c->initiator = 1;
    c->ip = ipv4;
    c->port = port;
    transport__peer_setup(t, c, peer);
    transport__set_state(t, c, TRANSPORT_STATE_CONNECTING, 0, nullptr);
    TransportConn handle = transport__conn_handle(t, c);
    transport__wake(h);
    return handle;
}

int transport_accept(Transport* t, TransportConn conn)
{
    TpHost* h;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        TpConn* c = transport__conn(t, conn);
        if (!c) return TRANSPORT_ERR_INVALID;
        if (c->initiator || c->accepted || c->state != TRANSPORT_STATE_CONNECTING) return TRANSPORT_ERR_INVALID;
        c->accepted = 1;
        h = c->host;
    }
    transport__wake(h);
    return TRANSPORT_OK;
}

int transport_close(Transport* t, TransportConn conn, int reason, const char* debug, bool linger)
{
    TpHost* h;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        TpConn* c = transport__conn(t, conn);
        if (!c) return TRANSPORT_ERR_INVALID;
        c->program_open = 0;
        c->close_requested = 1;
        c->linger = linger ? 1 : 0;
        c->close_reason = reason;
        snprintf(c->close_debug, sizeof c->close_debug, "%s", debug ? debug : "");
        // What arrived and was never taken goes now: the handle is gone.
        for (TpRecv& r : c->recvq) free(r.msg);
        c->recvq.clear();
        c->host->recv_waiting -= c->recv_bytes;
        c->recv_bytes = 0;
        h = c->host;
    }
    transport__wake(h);
    return TRANSPORT_OK;
}

bool transport_conn_info(Transport* t, TransportConn conn, TransportConnInfo* out)
{
    std::lock_guard<std::mutex> lock(t->mu);
    TpConn* c = transport__conn(t, conn);
    if (!c || !out) return false;
    transport__info(t, c, out);
    return true;
}

int transport_conn_set_user_data(Transport* t, TransportConn conn, int64_t user_data)
{
    std::lock_guard<std::mutex> lock(t->mu);
    TpConn* c = transport__conn(t, conn);
    if (!c) return TRANSPORT_ERR_INVALID;
    c->user_data = user_data;
    for (TpRecv& r : c->recvq) r.msg->conn_user_data = user_data;
    return TRANSPORT_OK;
}

int64_t transport_conn_user_data(Transport* t, TransportConn conn)
{
    std::lock_guard<std::mutex> lock(t->mu);
    TpConn* c = transport__conn(t, conn);
    return c ? c->user_data : -1;
}

int transport_configure_lanes(Transport* t, TransportConn conn, int count, const int* priorities, const uint16_t* weights)
{
    if (count < 1 || count > TRANSPORT_LANES) return TRANSPORT_ERR_INVALID;
    std::lock_guard<std::mutex> lock(t->mu);
    TpConn* c = transport__conn(t, conn);
    if (!c) return TRANSPORT_ERR_INVALID;
    for (int l = 0; l < count; l++)
        if (weights && weights[l] == 0) return TRANSPORT_ERR_INVALID;
    // Fewer lanes than before would strand queued messages.
    for (int l = count; l < c->lane_count; l++)
        if (!c->sendq[l].empty()) return TRANSPORT_ERR_INVALID;
    c->lane_count = count;
    for (int l = 0; l < count; l++) {
        c->priority[l] = priorities ? priorities[l] : 0;
        c->weight[l] = weights ? weights[l] : 1;
    }
    return TRANSPORT_OK;
}

int transport_realtime_status(Transport* t, TransportConn conn, TransportRealtimeStatus* out)
{
    std::lock_guard<std::mutex> lock(t->mu);
    TpConn* c = transport__conn(t, conn);
    if (!c || !out) return TRANSPORT_ERR_INVALID;
    out->state = c->state;
    out->ping_ms = c->ping_ms;
    int64_t inside = c->peer ? transport__peer_bytes(c->host, c->peer)->load() : 0;
    out->queued_lane_bytes[0] = c->sendq_bytes[0];
    out->queued_lane_bytes[1] = c->sendq_bytes[1];
    out->queued_reliable_bytes = c->sendq_bytes[0] + c->sendq_bytes[1] + inside;
    return TRANSPORT_OK;
}

TransportPollGroup transport_poll_group_create(Transport* t)
{
    std::lock_guard<std::mutex> lock(t->mu);
    for (int i = 0; i < TRANSPORT_POLL_GROUP_MAX; i++) {
        TpPollGroup* g = &t->groups[i];
        if (g->used) continue;
        g->used = 1;
        g->gen = (uint16_t)(g->gen + 1);
        if (g->gen == 0) g->gen = 1;
        return ((uint32_t)g->gen << 8) | (uint32_t)(i + 1);
    }
    return 0;
}

static TpPollGroup* transport__group(Transport* t, TransportPollGroup group)
{
    uint32_t idx = group & 0xFFu;
    if (idx == 0 || idx > TRANSPORT_POLL_GROUP_MAX) return nullptr;
    TpPollGroup* g = &t->groups[idx - 1];
    return (g->used && g->gen == (uint16_t)(group >> 8)) ? g : nullptr;
}

void transport_poll_group_destroy(Transport* t, TransportPollGroup group)
{
    std::lock_guard<std::mutex> lock(t->mu);
    TpPollGroup* g = transport__group(t, group);
    if (!g) return;
    g->used = 0;
    for (TpConn& c : t->conns)
        if (c.used && c.group == group) c.group = 0;
}

int transport_conn_set_poll_group(Transport* t, TransportConn conn, TransportPollGroup group)
{
    std::lock_guard<std::mutex> lock(t->mu);
    TpConn* c = transport__conn(t, conn);
    if (!c || (group != 0 && !transport__group(t, group))) return TRANSPORT_ERR_INVALID;
    c->group = group;
    return TRANSPORT_OK;
}

TransportMessage* transport_message_alloc(uint32_t size)
{
    if (size > TRANSPORT_MESSAGE_MAX) return nullptr;
    TransportMessage* m = (TransportMessage*)calloc(1, sizeof(TransportMessage) + size + 1);
    if (!m) return nullptr;
    m->data = size ? (uint8_t*)(m + 1) + 1 : nullptr;
    m->size = size;
    m->flags = TRANSPORT_SEND_RELIABLE;
    return m;
}

void transport_message_release(TransportMessage* msg)
{
    free(msg);
}

// The checks of a send, before anything is queued.
static int64_t transport__queue_check(Transport* t, TransportConn conn, int lane, const void* data, uint32_t size,
                                      int flags)
{
    if (!(flags & TRANSPORT_SEND_RELIABLE) || (size > 0 && !data)) return TRANSPORT_ERR_INVALID;
    if (size > TRANSPORT_MESSAGE_MAX) return TRANSPORT_ERR_TOO_BIG;
    TpConn* c = transport__conn(t, conn);
    if (!c) return TRANSPORT_ERR_INVALID;
    if (c->state != TRANSPORT_STATE_CONNECTING && c->state != TRANSPORT_STATE_CONNECTED) return TRANSPORT_ERR_NO_CONNECTION;
    if (lane < 0 || lane >= c->lane_count) return TRANSPORT_ERR_INVALID;
    int64_t inside = c->peer ? transport__peer_bytes(c->host, c->peer)->load() : 0;
    if (c->sendq_bytes[0] + c->sendq_bytes[1] + inside + size > (int64_t)t->cfg_int[TRANSPORT_CFG_SEND_BUFFER_BYTES])
        return TRANSPORT_ERR_LIMIT;
    return TRANSPORT_OK;
}

// Queues one message on a lane; the caller wakes the host. `adopt`, when set, is a record from
// transport_message_alloc whose bytes are queued in place (its spare byte takes the inner
// kind); it is freed here when the send is refused.
static int64_t transport__queue_send(Transport* t, TransportConn conn, int lane, const void* data, uint32_t size,
                                     int flags, TpHost** out_host, TransportMessage* adopt = nullptr)
{
    int64_t rc = transport__queue_check(t, conn, lane, data, size, flags);
    if (rc < 0) {
        free(adopt);
        return rc;
    }
    TpConn* c = transport__conn(t, conn);
    TpSend s;
    if (adopt) {
        s.block = adopt;
        s.data = (uint8_t*)(adopt + 1);
    } else {
        s.block = malloc((size_t)size + 1);
        if (!s.block) return TRANSPORT_ERR_FAIL;
        s.data = (uint8_t*)s.block;
        if (size) memcpy(s.data + 1, data, size);
    }
    s.data[0] = TP_INNER_MESSAGE;
    s.size = size + 1;
    c->sendq[lane].push_back(s);
    c->sendq_bytes[lane] += size + 1;
    c->lane_used_us[lane] = transport__now_us();
    *out_host = c->host;
    return c->next_number[lane]++;
}


int transport_send(Transport* t, TransportConn conn, const void* data, uint32_t size, int flags, int64_t* out_number)
{
    TpHost* h = nullptr;
    int64_t rc;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        rc = transport__queue_send(t, conn, 0, data, size, flags, &h);
    }
    if (rc < 0) return (int)rc;
    transport__wake(h);
    if (out_number) *out_number = rc;
    return TRANSPORT_OK;
}

void transport_send_messages(Transport* t, int count, TransportMessage* const* msgs, int64_t* out_results)
{
    TpHost* woken[8] = {};
    int nwoken = 0;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        for (int i = 0; i < count; i++) {
            TransportMessage* m = msgs[i];
            TpHost* h = nullptr;
            int64_t rc;
            if (!m) rc = TRANSPORT_ERR_INVALID;
            else if (m->data == (uint8_t*)(m + 1) + 1 && m->size <= TRANSPORT_MESSAGE_MAX)
                rc = transport__queue_send(t, m->conn, m->lane, m->data, m->size, m->flags, &h, m);
            else {
                rc = transport__queue_send(t, m->conn, m->lane, m->data, m->size, m->flags, &h);
                free(m);
            }
            if (out_results) out_results[i] = rc;
            if (!h) continue;
            bool seen = false;
            for (int k = 0; k < nwoken; k++) seen = seen || woken[k] == h;
            if (!seen && nwoken < 8) woken[nwoken++] = h;
        }
    }
    for (int k = 0; k < nwoken; k++) transport__wake(woken[k]);
}

static void transport__took(Transport* t, TpConn* c, TransportMessage* m, bool* wake)
{
    (void)t;
    int64_t cost = (int64_t)m->size + TP_RECV_MESSAGE_OVERHEAD;
    c->recv_bytes -= cost;
    TpHost* h = c->host;
    bool was_paused = h->recv_waiting > (int64_t)t->cfg_int[TRANSPORT_CFG_RECV_BUFFER_BYTES];
    h->recv_waiting -= cost;
    if (was_paused && h->recv_waiting <= (int64_t)t->cfg_int[TRANSPORT_CFG_RECV_BUFFER_BYTES]) *wake = true;
}

int transport_receive_on_conn(Transport* t, TransportConn conn, TransportMessage** out, int max)
{
    if (!out || max < 0) return TRANSPORT_ERR_INVALID;
    TpHost* h;
    bool wake = false;
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        TpConn* c = transport__conn(t, conn);
        if (!c) return TRANSPORT_ERR_INVALID;
        h = c->host;
        while (n < max && !c->recvq.empty()) {
            TransportMessage* m = c->recvq.front().msg;
            c->recvq.pop_front();
            transport__took(t, c, m, &wake);
            out[n++] = m;
        }
    }
    if (wake) transport__wake(h);
    return n;
}

int transport_receive_on_poll_group(Transport* t, TransportPollGroup group, TransportMessage** out, int max)
{
    if (!out || max < 0) return TRANSPORT_ERR_INVALID;
    std::vector<TpHost*> wake_hosts;
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        if (!transport__group(t, group)) return TRANSPORT_ERR_INVALID;
        std::vector<TpConn*> members;
        for (TpConn& c : t->conns)
            if (c.used && c.program_open && c.group == group && !c.recvq.empty()) members.push_back(&c);
        while (n < max) {
            TpConn* best = nullptr;
            for (TpConn* c : members)
                if (!c->recvq.empty() && (!best || c->recvq.front().seq < best->recvq.front().seq)) best = c;
            if (!best) break;
            TransportMessage* m = best->recvq.front().msg;
            best->recvq.pop_front();
            bool wake = false;
            transport__took(t, best, m, &wake);
            if (wake) wake_hosts.push_back(best->host);
            out[n++] = m;
        }
    }
    for (TpHost* h : wake_hosts) transport__wake(h);
    return n;
}

void transport_run_callbacks(Transport* t)
{
    std::deque<TransportStatusChange> changes;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        changes.swap(t->status_q);
    }
    for (const TransportStatusChange& ch : changes)
        if (t->desc.status_fn) t->desc.status_fn(t, &ch, t->desc.status_context);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Testing
// ---------------------------------------------------------------------------------------------
void transport_testing_set_capture(Transport* t, TransportCaptureFn fn, void* context)
{
    std::lock_guard<std::mutex> lock(t->hook_mu);
    t->capture_fn = fn;
    t->capture_ctx = context;
    t->hooks_on.store(t->capture_fn || t->flip_armed);
}

void transport_testing_flip_next(Transport* t, uint32_t min_len)
{
    std::lock_guard<std::mutex> lock(t->hook_mu);
    t->flip_min_len = min_len;
    t->flip_armed = 1;
    t->hooks_on.store(true);
}

bool transport_testing_set_send_counter(Transport* t, TransportConn conn, int lane, uint64_t counter)
{
    if (lane < 0 || lane >= TRANSPORT_LANES) return false;
    std::lock_guard<std::mutex> lock(t->mu);
    TpConn* c = transport__conn(t, conn);
    if (!c || !c->seal.ready) return false;
    c->seal.send_counter[lane] = counter;
    return true;
}
