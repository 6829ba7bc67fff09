// Index: [SECTION] Wire format  [SECTION] State  [SECTION] Simulated network
// [SECTION] Links: handshake and sealing  [SECTION] The socket functions  [SECTION] Connections
// [SECTION] Service thread  [SECTION] Public calls  [SECTION] Testing
#include "platform/net/transport.h"

#include "platform/net/transport_seal.h"
#include "platform/net/transport_testing.h"
#include "platform/os/os.h"
#include "platform/os/os_crash.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <enet/protocol.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <new>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

OS_FATAL_MODULE(transport, "app/platform/net/transport.cpp")

// ---------------------------------------------------------------------------------------------
// [SECTION] Wire format
// Every UDP datagram starts with its kind:
//   HELLO    initiator → listener: sid (the initiator's fresh nonce), its CPace point, a cookie
//            (zero until the listener asked for one), zero padding to the size of a REPLY, so
//            that a forged source address gains the forger nothing in size.
//   COOKIE   listener → initiator: sid, MAC(rotating key, sender's address and port, sid).
//   REPLY    listener → initiator: sid, the listener's fresh nonce, its point, its confirmation.
//   CONFIRM  initiator → listener: sid, the initiator's confirmation.
//   SEALED   either way once the link is open: counter, ENet's datagram under AES-256-GCM, tag.
// Inside ENet, every packet is [inner kind][body]: a program message, the listener's
// acceptance, or the close notice with the reason and the text.
// ---------------------------------------------------------------------------------------------
enum {
    TP_CONNECT_MAGIC = 0x42544332,   // ENet connect data: "BTC2"
    TP_INNER_MESSAGE = 0,
    TP_INNER_CLOSE = 1,              // u32 reason, u8 text length, text
    TP_INNER_ACCEPT = 2,             // the listener accepted: the connecting side is connected
    TP_INNER_PART = 3,               // a piece of a message; the MESSAGE that follows ends it
    TP_DISCONNECT_TAG = 0x10000,     // ENet disconnect data: tag | reason; 0 means a time-out
    TP_LISTEN_PEERS = 256 + 16,      // the session's peers and a margin for the ones it turns away
    TP_CLIENT_HOSTS = 4,             // outgoing ENet hosts of one instance: one per secret
    TP_ENET_WAITING_BYTES = 256 * 1024,  // received data ENet may hold per peer (its window is 64 KB)
    TP_MTU = 1400,
    TP_FEED_BUDGET_BYTES = 192 * 1024,
    TP_FEED_HELD_BYTES = 24 * 1024,  // lanes below one in use: at most this much inside ENet
    TP_PIECE_BYTES = 8 * 1024,       // messages reach ENet in pieces of this size
    TP_SERVICE_TICK_MS = 5,
    TP_EVENTS_PER_PASS = 64,
    TP_LANE_RECENT_US = 100 * 1000,  // how long a lane counts as in use after its last message
    TP_RECV_MESSAGE_OVERHEAD = 64,   // counted per waiting message so tiny ones are bounded too
    TP_SIM_QUEUE_MAX_BYTES = 16 * 1024 * 1024,
    TP_NO_LINGER_CLOSE_MS = 3000,
    TP_PLAIN_DATAGRAM_MAX = 4096,    // ENet's largest datagram (its largest MTU)
    TP_DATAGRAM_MAX = TP_PLAIN_DATAGRAM_MAX + 9 + 16,  // and the seal's header and tag

    TP_DG_HELLO = 0xC1,
    TP_DG_COOKIE = 0xC2,
    TP_DG_REPLY = 0xC3,
    TP_DG_CONFIRM = 0xC4,
    TP_DG_SEALED = 0xC5,
    TP_NONCE = TRANSPORT_SEAL_NONCE_BYTES,
    TP_POINT = TRANSPORT_SEAL_POINT_BYTES,
    TP_REPLY_BYTES = 1 + TP_NONCE + TP_NONCE + TP_POINT + TRANSPORT_SEAL_CONFIRM_BYTES,
    TP_HELLO_BYTES = TP_REPLY_BYTES,
    TP_HELLO_COOKIE_AT = 1 + TP_NONCE + TP_POINT,
    TP_COOKIE_BYTES = 1 + TP_NONCE + TRANSPORT_SEAL_COOKIE_BYTES,
    TP_CONFIRM_BYTES = 1 + TP_NONCE + TRANSPORT_SEAL_CONFIRM_BYTES,
    TP_CHANNEL_BYTES = 5,            // the connect magic and the lane count

    TP_HALF_OPEN_MAX = 512,          // handshakes a listener waits on, in all
    TP_HALF_OPEN_PER_SOURCE = 4,     // of them from one address
    TP_COOKIE_LOAD = 16,             // from this many on, a first message must bring a cookie
    TP_COOKIE_ROTATE_MS = 30000,     // a cookie holds for one to two of these
    TP_HANDSHAKE_MS = 5000,          // a half-open handshake's life
    TP_HANDSHAKE_RESEND_MS = 200,
    TP_BAD_REPLY_GRACE_MS = 500,     // how long a failed answer waits for a genuine one
    TP_EARLY_MAX = 32,               // ENet datagrams held per link while its keys are agreed
    TP_LINK_MAX = TRANSPORT_CONN_MAX,
    TP_LINK_IDLE_MS = 60000,
    TP_LINK_SWEEP_MS = 1000,
};

static_assert((int)TP_PLAIN_DATAGRAM_MAX == (int)ENET_PROTOCOL_MAXIMUM_MTU, "ENet's largest datagram");
static_assert(TP_DATAGRAM_MAX == TP_PLAIN_DATAGRAM_MAX + (int)TRANSPORT_SEAL_OVERHEAD, "the seal's overhead");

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

// Link states, one link per peer address of an ENet host:
//   (none) → hello    transport__link_start: ENet's first datagram to an address (initiator)
//   hello → open      transport__hs_reply: the listener's answer proves the secret
//   hello → failed    transport__link_tick: only answers that failed to prove it, for the grace time
//   (none) → open     transport__hs_confirm: on the listener, once the initiator proved the secret
//   open → failed     transport__link_send: the datagram counter reached its end
//   any → (none)      transport__link_forget: a new connect while no connection uses the link,
//                     or no connection used it for TP_LINK_IDLE_MS
enum TpLinkState { TP_LINK_HELLO = 1, TP_LINK_OPEN = 2, TP_LINK_FAILED = 3 };

struct TpLink {
    int state = 0;
    uint8_t initiator = 0;
    uint8_t peer_heard = 0;    // initiator: a sealed datagram of the peer arrived, so it confirmed
    uint8_t fail_reported = 0;
    uint8_t have_cookie = 0;
    uint32_t ip = 0;           // the peer, network order
    uint16_t port = 0;
    int fail_reason = 0;
    uint8_t sid[TP_NONCE] = {};
    uint8_t cookie[TRANSPORT_SEAL_COOKIE_BYTES] = {};
    uint8_t confirm[TRANSPORT_SEAL_CONFIRM_BYTES] = {};  // initiator: resent until the peer is heard
    TransportSealExchange x = {};
    TransportSeal seal = {};
    uint64_t last_sent_us = 0;     // handshake message
    uint64_t bad_reply_us = 0;     // first answer that failed to prove the secret; 0 none
    uint64_t last_used_us = 0;
    std::vector<std::vector<uint8_t>> early;  // ENet's datagrams waiting for the keys
};

struct TpHalfOpen {
    uint8_t used;
    uint8_t proven;       // came with a valid cookie: the sender receives at its address
    uint32_t ip;
    uint16_t port;
    uint8_t sid[TP_NONCE];
    TransportSealKeys keys;
    uint8_t reply[TP_REPLY_BYTES];
    uint64_t created_us;
    uint8_t failed_logged;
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

// The last datagram ENet sent to open a connection with one of its peers: the initiator's
// connect, or the listener's verification of it. ENet resends these on a clock that starts at
// half a second and doubles, with no measured round trip to go by yet; under loss a handful of
// misses leaves the next try far beyond the connection's time-out. The layer resends the copy on
// its handshake clock until the peer leaves that step, so every round trip that gets through
// opens the connection. ENet takes a repeat of either as it takes its own retransmission.
struct TpOpening {
    std::vector<uint8_t> bytes;  // ENet's plaintext; empty when nothing waits
    uint32_t ip;                 // where it went
    uint16_t port;
    uint8_t command;             // ENET_PROTOCOL_COMMAND_CONNECT or _VERIFY_CONNECT
    uint32_t connect_id;         // as ENet carries it, in its own byte order
    uint64_t sent_us;
};

struct TpHost;

// What the receiving ENet holds of one lane of a peer: every packet handed over since the
// oldest one not yet acknowledged. ENet acknowledges reliable packets out of order but hands
// them on only in order, and it keeps the ones behind a gap; a packet counts here until it and
// every packet before it on its lane were acknowledged, so what a peer must hold for us stays
// within what the feed allows (and below its TP_ENET_WAITING_BYTES, which, once reached,
// makes it refuse even the retransmission that would fill the gap).
struct TpInFlight {
    uint64_t seq;
    uint32_t size;
    uint8_t acked;
};
struct TpFlightLane {
    std::vector<TpInFlight> v;  // from v[head] on: oldest first, seq rising by one
    size_t head;
};
struct TpPeerFlight {
    std::atomic<int64_t> bytes;  // the sum of the sizes in `lane`
    uint64_t next_seq[TRANSPORT_LANES];
    TpFlightLane lane[TRANSPORT_LANES];  // under the host's enet_mu
};
struct TpPacketTag {
    TpPeerFlight* flight;
    uint64_t seq;
    int lane;
};

// Default values are the free record's: transport__conn_free resets a slot to `TpConn{}`.
struct TpConn {
    uint16_t gen = 0;
    uint8_t used = 0;
    uint8_t program_open = 0;  // the program holds the handle
    TpHost* host = nullptr;
    ENetPeer* peer = nullptr;  // null once ENet let go of it
    TransportListen listen = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    int64_t user_data = 0;
    TransportPollGroup group = 0;
    int state = 0;
    int end_reason = 0;
    char end_debug[TRANSPORT_END_DEBUG_BYTES] = {};
    // Opening.
    uint8_t initiator = 0, accepted = 0, enet_up = 0;
    uint64_t connect_deadline_us = 0;  // initiator: ends with a time-out if not connected by then
    uint32_t timeout_ms = 0;           // the connected time-out it was made with
    // Lanes.
    int lane_count = 1;
    int priority[TRANSPORT_LANES] = {};
    uint16_t weight[TRANSPORT_LANES] = {1, 1};
    double lane_served[TRANSPORT_LANES] = {};
    uint64_t lane_used_us[TRANSPORT_LANES] = {};  // last message sent or received on the lane
    std::deque<TpSend> sendq[TRANSPORT_LANES];
    uint32_t sent_of_front[TRANSPORT_LANES] = {};  // body bytes of the first queued message handed to ENet
    int64_t sendq_bytes[TRANSPORT_LANES] = {};
    int64_t next_number[TRANSPORT_LANES] = {1, 1};
    int64_t recv_number[TRANSPORT_LANES] = {};
    double rate_tokens = 0;
    uint64_t rate_time_us = 0;
    // Receiving.
    std::vector<uint8_t> pieces[TRANSPORT_LANES];  // a message arriving in pieces, so far
    std::deque<TpRecv> recvq;
    int64_t recv_bytes = 0;
    int ping_ms = -1;
    // Closing.
    uint8_t close_requested = 0, linger = 0, closing = 0, notice_sent = 0;
    int close_reason = 0;
    uint64_t disconnect_at_us = 0;  // without linger: the disconnect follows the notice then
    char close_debug[TRANSPORT_END_DEBUG_BYTES] = {};
    uint64_t close_deadline_us = 0;
};

struct TpTestDatagram {
    uint32_t ip;
    uint16_t port;
    bool seal;
    std::vector<uint8_t> bytes;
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
    std::mutex enet_mu;  // held around every ENet call on this host, and around its links
    TpPeerFlight* peer_flight;  // per ENet peer: bytes the peer may hold for us (TpPeerFlight)
    std::vector<TpOpening> opening;  // per ENet peer, under enet_mu
    int opening_waiting;             // entries of `opening` that hold a datagram
    uint8_t secret[TRANSPORT_SECRET_MAX];
    uint32_t secret_len;
    uint32_t ipv4;  // the bound address
    uint16_t port;
    // Links, under enet_mu.
    std::unordered_map<uint64_t, TpLink*> links;
    bool link_failed;               // a link failed and its connections have not heard yet
    uint64_t next_sweep_us;
    std::vector<TpHalfOpen> half_open;  // listeners only: TP_HALF_OPEN_MAX, made at open
    int half_open_count;
    uint8_t cookie_key[2][32];      // current and previous
    uint64_t cookie_rotated_us;
    // Service thread only; the settings are copied from the instance once per loop.
    TpSimPipe send_pipe, recv_pipe;
    TpSimSettings sim_send, sim_recv;
    uint64_t rng;
    uint8_t rx[TP_DATAGRAM_MAX];
    uint8_t tx[TP_DATAGRAM_MAX];
    // Guarded by Transport::mu.
    std::vector<int> conns;  // slot indexes of its connections
    int64_t recv_waiting;    // received bytes of its connections the program has not taken
    // Guarded by Transport::hook_mu.
    std::vector<TpTestDatagram> test_out;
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

    std::mutex connect_mu;  // one transport_connect at a time: it may retire an outgoing host

    std::mutex mu;  // guards everything below
    TpConn conns[TRANSPORT_CONN_MAX];
    TpHost* listen_hosts[TRANSPORT_LISTEN_MAX];
    TpHost* client_hosts[TP_CLIENT_HOSTS];
    TpPollGroup groups[TRANSPORT_POLL_GROUP_MAX];
    std::deque<TransportStatusChange> status_q;
    uint64_t recv_seq;
    uint8_t timeouts_held;  // a test holds its clock: no connection times out meanwhile

    std::atomic<uint64_t> dropped;        // datagrams the link layer refused
    std::atomic<uint64_t> auth_failures;  // handshakes that failed to prove the secret

    std::atomic<bool> hooks_on;  // a testing hook is set: datagrams are gathered for it
    std::mutex hook_mu;          // guards the testing hooks
    TransportCaptureFn capture_fn;
    void* capture_ctx;
    TransportCaptureFn plain_capture_fn;
    void* plain_capture_ctx;
    uint32_t flip_min_len;
    uint8_t flip_armed;
};

static std::mutex s_transport_init_mu;
static int s_transport_enet_users;
static bool s_transport_interposition_checked;

// The host whose service thread is running: the socket functions below serve it.
static thread_local TpHost* s_transport_current_host;
// Calls of the socket functions on this thread, for the start-up check that ENet uses them.
static thread_local uint32_t s_transport_seen_sends, s_transport_seen_receives;

// The sockets of every host: a datagram on one of them outside its service thread is never
// sent or read in the clear.
static std::mutex s_transport_sockets_mu;
static std::vector<int> s_transport_sockets;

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

static bool transport__socket_is_ours(int fd)
{
    std::lock_guard<std::mutex> lock(s_transport_sockets_mu);
    for (int s : s_transport_sockets)
        if (s == fd) return true;
    return false;
}

static void transport__socket_register(int fd, bool add)
{
    std::lock_guard<std::mutex> lock(s_transport_sockets_mu);
    if (add) {
        s_transport_sockets.push_back(fd);
        return;
    }
    for (size_t i = 0; i < s_transport_sockets.size(); i++)
        if (s_transport_sockets[i] == fd) {
            s_transport_sockets.erase(s_transport_sockets.begin() + (long)i);
            return;
        }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Simulated network
// It sits between the seal and the socket, in both directions, as a real network would.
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
static void transport__wire_out(TpHost* h, const sockaddr_in* addr, uint8_t* data, size_t len)
{
    Transport* t = h->t;
    if (t->hooks_on.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(t->hook_mu);
        if (t->capture_fn) t->capture_fn(data, (uint32_t)len, t->capture_ctx);
        if (t->flip_armed && len >= t->flip_min_len && len > 0) {
            data[len - 1] ^= 1;
            t->flip_armed = 0;
        }
    }
    // A datagram the kernel cannot take now is lost, as on any network: ENet retransmits.
    sendto(h->enet->socket, data, len, MSG_NOSIGNAL, (const sockaddr*)addr, sizeof *addr);
}

// Through the simulated network, then onto the wire.
static void transport__dgram_out(TpHost* h, uint32_t ip, uint16_t port, uint8_t* data, uint32_t len)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    if (!transport__sim_offer(h, &h->send_pipe, &h->sim_send, &to, data, len)) return;
    transport__wire_out(h, &to, data, len);
}

// ---------------------------------------------------------------------------------------------
// [SECTION] Links: handshake and sealing (everything here runs on the host's service thread,
// or with its enet_mu held)
// ---------------------------------------------------------------------------------------------
static uint64_t transport__link_key(uint32_t ip, uint16_t port)
{
    return ((uint64_t)ip << 16) | port;
}

static TpLink* transport__link_find(TpHost* h, uint32_t ip, uint16_t port)
{
    auto it = h->links.find(transport__link_key(ip, port));
    return it == h->links.end() ? nullptr : it->second;
}

static void transport__link_forget(TpHost* h, TpLink* l)
{
    h->links.erase(transport__link_key(l->ip, l->port));
    transport_seal_clear(&l->seal);
    transport_seal_wipe(&l->x, sizeof l->x);
    delete l;
}

static void transport__link_fail(TpHost* h, TpLink* l, int reason)
{
    if (l->state == TP_LINK_FAILED) return;
    l->state = TP_LINK_FAILED;
    l->fail_reason = reason;
    l->early.clear();
    transport_seal_clear(&l->seal);
    transport_seal_wipe(&l->x, sizeof l->x);
    h->link_failed = true;
}

// The channel of an exchange: what both ends agree on whatever the path between them rewrites,
// the protocol (the connect magic) and the lane layout. Addresses stay out: a relay, an address
// translation or a container network shows each side a different one, and the secret, not an
// address, is what proves the peer. The exchange's fresh nonces bind each run and the role
// labels of the confirmation tags keep a side's own answer from being reflected to it.
static void transport__channel(uint8_t out[TP_CHANNEL_BYTES])
{
    out[0] = (uint8_t)(TP_CONNECT_MAGIC >> 24);
    out[1] = (uint8_t)(TP_CONNECT_MAGIC >> 16);
    out[2] = (uint8_t)(TP_CONNECT_MAGIC >> 8);
    out[3] = (uint8_t)TP_CONNECT_MAGIC;
    out[4] = (uint8_t)TRANSPORT_LANES;
}

static void transport__hs_send_hello(TpHost* h, TpLink* l, uint64_t now)
{
    uint8_t d[TP_HELLO_BYTES] = {};
    d[0] = TP_DG_HELLO;
    memcpy(d + 1, l->sid, TP_NONCE);
    memcpy(d + 1 + TP_NONCE, l->x.own_point, TP_POINT);
    if (l->have_cookie) memcpy(d + TP_HELLO_COOKIE_AT, l->cookie, sizeof l->cookie);
    l->last_sent_us = now;
    transport__dgram_out(h, l->ip, l->port, d, sizeof d);
}

static void transport__hs_send_confirm(TpHost* h, TpLink* l, uint64_t now)
{
    uint8_t d[TP_CONFIRM_BYTES];
    d[0] = TP_DG_CONFIRM;
    memcpy(d + 1, l->sid, TP_NONCE);
    memcpy(d + 1 + TP_NONCE, l->confirm, sizeof l->confirm);
    l->last_sent_us = now;
    transport__dgram_out(h, l->ip, l->port, d, sizeof d);
}

// Initiator: a fresh exchange with the listener at ip:port under the host's secret.
static TpLink* transport__link_start(TpHost* h, uint32_t ip, uint16_t port)
{
    if (h->links.size() >= TP_LINK_MAX) return nullptr;
    TpLink* l = new TpLink();
    l->ip = ip;
    l->port = port;
    l->initiator = 1;
    l->state = TP_LINK_HELLO;
    h->links[transport__link_key(ip, port)] = l;
    uint64_t now = transport__now_us();
    l->last_used_us = now;
    uint8_t channel[TP_CHANNEL_BYTES];
    transport__channel(channel);
    if (os_random_bytes(l->sid, sizeof l->sid) != 0 ||
        !transport_seal_exchange_begin(&l->x, h->secret, h->secret_len, channel, sizeof channel, l->sid)) {
        transport__log(h->t, TRANSPORT_DEBUG_ERROR, "key exchange could not start");
        transport__link_fail(h, l, TRANSPORT_END_LOCAL_FAILURE);
        return l;
    }
    transport__hs_send_hello(h, l, now);
    return l;
}

// Seals one of ENet's datagrams (its plaintext at dgram + TRANSPORT_SEAL_HEADER_BYTES) and sends it.
static void transport__link_send(TpHost* h, TpLink* l, uint8_t* dgram, uint32_t plain_len)
{
    dgram[0] = TP_DG_SEALED;
    uint32_t len = 0;
    int rc = transport_seal_datagram(&l->seal, dgram, plain_len, &len);
    if (rc == TRANSPORT_SEAL_ERR_EXHAUSTED) {
        transport__log(h->t, TRANSPORT_DEBUG_WARNING, "link counter at its end: the link ends");
        transport__link_fail(h, l, TRANSPORT_END_NONCE_EXHAUSTED);
        return;
    }
    if (rc != TRANSPORT_SEAL_OK) {
        transport__log(h->t, TRANSPORT_DEBUG_ERROR, "sealing failed (%d)", rc);
        transport__link_fail(h, l, TRANSPORT_END_LOCAL_FAILURE);
        return;
    }
    l->last_used_us = transport__now_us();
    transport__dgram_out(h, l->ip, l->port, dgram, len);
}

// Initiator: the listener's answer. A genuine one opens the link; one that does not prove the
// secret is noted and the link waits a little for a genuine one, so that a forged answer
// cannot end an exchange that would succeed.
static void transport__hs_reply(TpHost* h, TpLink* l, const uint8_t* d)
{
    const uint8_t* nonce_r = d + 1 + TP_NONCE;
    const uint8_t* point = nonce_r + TP_NONCE;
    const uint8_t* tag = point + TP_POINT;
    TransportSealKeys keys;
    bool ok = transport_seal_exchange_finish(&l->x, point, nonce_r, true, &keys) &&
              transport_seal_confirm_matches(tag, keys.confirm_peer);
    uint64_t now = transport__now_us();
    if (!ok) {
        transport_seal_wipe(&keys, sizeof keys);
        if (!l->bad_reply_us) l->bad_reply_us = now;
        return;
    }
    if (!transport_seal_init(&l->seal, &keys)) {
        transport_seal_wipe(&keys, sizeof keys);
        transport__link_fail(h, l, TRANSPORT_END_LOCAL_FAILURE);
        return;
    }
    memcpy(l->confirm, keys.confirm_own, sizeof l->confirm);
    transport_seal_wipe(&keys, sizeof keys);
    transport_seal_wipe(&l->x, sizeof l->x);
    l->state = TP_LINK_OPEN;
    l->bad_reply_us = 0;
    transport__hs_send_confirm(h, l, now);
    // ENet's datagrams that waited for the keys go now, in their order.
    std::vector<std::vector<uint8_t>> early;
    early.swap(l->early);
    uint8_t buf[TP_DATAGRAM_MAX];
    for (const std::vector<uint8_t>& e : early) {
        if (l->state != TP_LINK_OPEN) break;
        memcpy(buf + TRANSPORT_SEAL_HEADER_BYTES, e.data(), e.size());
        transport__link_send(h, l, buf, (uint32_t)e.size());
    }
}

static void transport__cookie_rotate(TpHost* h, uint64_t now)
{
    if (h->cookie_rotated_us && now - h->cookie_rotated_us < (uint64_t)TP_COOKIE_ROTATE_MS * 1000u) return;
    memcpy(h->cookie_key[1], h->cookie_key[0], 32);
    os_random_bytes(h->cookie_key[0], 32);
    h->cookie_rotated_us = now;
}

// What a cookie is a MAC of: the sender's address and port and the exchange's sid.
static void transport__cookie_input(uint8_t out[6 + TP_NONCE], uint32_t ip, uint16_t port, const uint8_t* sid)
{
    memcpy(out, &ip, 4);
    out[4] = (uint8_t)(port >> 8);
    out[5] = (uint8_t)port;
    memcpy(out + 6, sid, TP_NONCE);
}

static void transport__half_open_free(TpHost* h, TpHalfOpen* ho)
{
    transport_seal_wipe(ho, sizeof *ho);
    h->half_open_count--;
}

// Listener: a first message. Keeps at most TP_HALF_OPEN_PER_SOURCE waiting handshakes per
// address and TP_HALF_OPEN_MAX in all; under load, or once an address has its share, a sender
// must first prove with a cookie that it receives at its address, and its handshake may then
// take the place of one whose sender never did.
static void transport__hs_hello(TpHost* h, uint32_t ip, uint16_t port, const uint8_t* d)
{
    const uint8_t* sid = d + 1;
    const uint8_t* point = sid + TP_NONCE;
    const uint8_t* cookie = d + TP_HELLO_COOKIE_AT;
    uint64_t now = transport__now_us();
    // 1. Expired handshakes go; a repeated first message gets the same answer.
    int from_source = 0;
    TpHalfOpen* free_slot = nullptr;
    TpHalfOpen* oldest_unproven = nullptr;
    TpHalfOpen* oldest_unproven_here = nullptr;
    for (TpHalfOpen& ho : h->half_open) {
        if (ho.used && now - ho.created_us > (uint64_t)TP_HANDSHAKE_MS * 1000u) transport__half_open_free(h, &ho);
        if (!ho.used) {
            if (!free_slot) free_slot = &ho;
            continue;
        }
        if (ho.ip == ip && ho.port == port && memcmp(ho.sid, sid, TP_NONCE) == 0) {
            transport__dgram_out(h, ip, port, ho.reply, sizeof ho.reply);
            return;
        }
        if (!ho.proven && (!oldest_unproven || ho.created_us < oldest_unproven->created_us)) oldest_unproven = &ho;
        if (ho.ip == ip) {
            from_source++;
            if (!ho.proven && (!oldest_unproven_here || ho.created_us < oldest_unproven_here->created_us))
                oldest_unproven_here = &ho;
        }
    }
    // 2. The cookie.
    transport__cookie_rotate(h, now);
    uint8_t cin[6 + TP_NONCE];
    transport__cookie_input(cin, ip, port, sid);
    bool proven = transport_seal_cookie_matches(h->cookie_key[0], cin, sizeof cin, cookie) ||
                  transport_seal_cookie_matches(h->cookie_key[1], cin, sizeof cin, cookie);
    if (!proven && (h->half_open_count >= TP_COOKIE_LOAD || from_source >= TP_HALF_OPEN_PER_SOURCE)) {
        uint8_t c[TP_COOKIE_BYTES];
        c[0] = TP_DG_COOKIE;
        memcpy(c + 1, sid, TP_NONCE);
        transport_seal_cookie(h->cookie_key[0], cin, sizeof cin, c + 1 + TP_NONCE);
        transport__dgram_out(h, ip, port, c, sizeof c);
        return;
    }
    // 3. A slot within the bounds.
    TpHalfOpen* slot = nullptr;
    if (from_source >= TP_HALF_OPEN_PER_SOURCE) {
        if (!oldest_unproven_here) return;
        transport__half_open_free(h, oldest_unproven_here);
        slot = oldest_unproven_here;
    } else if (free_slot) {
        slot = free_slot;
    } else if (proven && oldest_unproven) {
        transport__half_open_free(h, oldest_unproven);
        slot = oldest_unproven;
    } else {
        return;
    }
    // 4. This side of the exchange, finished at once: the answer carries the confirmation.
    uint8_t nonce_r[TP_NONCE];
    uint8_t channel[TP_CHANNEL_BYTES];
    transport__channel(channel);
    TransportSealExchange x;
    TransportSealKeys keys;
    if (os_random_bytes(nonce_r, sizeof nonce_r) != 0 ||
        !transport_seal_exchange_begin(&x, h->secret, h->secret_len, channel, sizeof channel, sid)) {
        transport__log(h->t, TRANSPORT_DEBUG_ERROR, "key exchange could not start");
        return;
    }
    bool ok = transport_seal_exchange_finish(&x, point, nonce_r, false, &keys);
    if (!ok) {
        transport_seal_wipe(&x, sizeof x);
        return;  // not a point of the group: nobody's genuine first message
    }
    slot->used = 1;
    slot->proven = proven ? 1 : 0;
    slot->ip = ip;
    slot->port = port;
    memcpy(slot->sid, sid, TP_NONCE);
    slot->keys = keys;
    slot->created_us = now;
    slot->failed_logged = 0;
    uint8_t* r = slot->reply;
    r[0] = TP_DG_REPLY;
    memcpy(r + 1, sid, TP_NONCE);
    memcpy(r + 1 + TP_NONCE, nonce_r, TP_NONCE);
    memcpy(r + 1 + 2 * TP_NONCE, x.own_point, TP_POINT);
    memcpy(r + 1 + 2 * TP_NONCE + TP_POINT, keys.confirm_own, TRANSPORT_SEAL_CONFIRM_BYTES);
    transport_seal_wipe(&x, sizeof x);
    transport_seal_wipe(&keys, sizeof keys);
    h->half_open_count++;
    transport__dgram_out(h, ip, port, slot->reply, sizeof slot->reply);
}

// Listener: the initiator's confirmation opens the link. A wrong one is counted and logged
// once, and the handshake waits out its life: a forged confirmation must not end a genuine one.
static void transport__hs_confirm(TpHost* h, uint32_t ip, uint16_t port, const uint8_t* d)
{
    const uint8_t* sid = d + 1;
    TpHalfOpen* ho = nullptr;
    for (TpHalfOpen& e : h->half_open)
        if (e.used && e.ip == ip && e.port == port && memcmp(e.sid, sid, TP_NONCE) == 0) ho = &e;
    if (!ho) return;  // unknown, expired, or a repeat of one that opened the link already
    if (!transport_seal_confirm_matches(d + 1 + TP_NONCE, ho->keys.confirm_peer)) {
        if (!ho->failed_logged) {
            ho->failed_logged = 1;
            h->t->auth_failures.fetch_add(1);
            char a[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &ip, a, sizeof a);
            transport__log(h->t, TRANSPORT_DEBUG_WARNING, "handshake from %s:%u failed authentication", a, (unsigned)port);
        }
        return;
    }
    TpLink* l = transport__link_find(h, ip, port);
    if (!l) {
        if (h->links.size() >= TP_LINK_MAX) return;
        l = new TpLink();
        l->ip = ip;
        l->port = port;
        h->links[transport__link_key(ip, port)] = l;
    }
    // A peer that opened the link again (it restarted, or connects anew) replaces its keys.
    bool ok = transport_seal_init(&l->seal, &ho->keys);
    transport__half_open_free(h, ho);
    if (!ok) {
        transport__link_fail(h, l, TRANSPORT_END_LOCAL_FAILURE);
        return;
    }
    l->state = TP_LINK_OPEN;
    l->peer_heard = 1;
    l->fail_reported = 0;
    memcpy(l->sid, sid, TP_NONCE);
    l->last_used_us = transport__now_us();
}

// One received datagram through the link layer. Returns ENet's plaintext (inside `d`) and its
// length, or null when it was a handshake message or was dropped.
static uint8_t* transport__link_in(TpHost* h, uint32_t ip, uint16_t port, uint8_t* d, uint32_t n, uint32_t* out_len)
{
    if (n == 0) return nullptr;
    TpLink* l = nullptr;
    switch (d[0]) {
    case TP_DG_SEALED: {
        l = transport__link_find(h, ip, port);
        uint32_t plain_len = 0;
        if (!l || l->state != TP_LINK_OPEN || transport_seal_open_datagram(&l->seal, d, n, &plain_len) != TRANSPORT_SEAL_OK)
            break;
        l->peer_heard = 1;
        l->last_used_us = transport__now_us();
        *out_len = plain_len;
        return d + TRANSPORT_SEAL_HEADER_BYTES;
    }
    case TP_DG_HELLO:
        if (h->is_listen && !h->listen_closed && n == TP_HELLO_BYTES) transport__hs_hello(h, ip, port, d);
        return nullptr;
    case TP_DG_CONFIRM:
        if (h->is_listen && n == TP_CONFIRM_BYTES) transport__hs_confirm(h, ip, port, d);
        return nullptr;
    case TP_DG_COOKIE:
        l = transport__link_find(h, ip, port);
        if (l && l->state == TP_LINK_HELLO && n == TP_COOKIE_BYTES && memcmp(d + 1, l->sid, TP_NONCE) == 0) {
            memcpy(l->cookie, d + 1 + TP_NONCE, sizeof l->cookie);
            l->have_cookie = 1;
            transport__hs_send_hello(h, l, transport__now_us());
        }
        return nullptr;
    case TP_DG_REPLY:
        l = transport__link_find(h, ip, port);
        if (l && l->state == TP_LINK_HELLO && n == TP_REPLY_BYTES && memcmp(d + 1, l->sid, TP_NONCE) == 0)
            transport__hs_reply(h, l, d);
        return nullptr;
    default:
        break;
    }
    h->t->dropped.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

// One of ENet's datagrams to ip:port (plaintext at dgram + TRANSPORT_SEAL_HEADER_BYTES).
static void transport__link_out(TpHost* h, uint32_t ip, uint16_t port, uint8_t* dgram, uint32_t plain_len)
{
    TpLink* l = transport__link_find(h, ip, port);
    if (!l) {
        // A listener never starts an exchange: ENet answering an address without a link
        // (one that never finished a handshake) has nobody to talk to.
        if (h->is_listen) return;
        l = transport__link_start(h, ip, port);
        if (!l) return;
    }
    if (l->state == TP_LINK_HELLO) {
        if (l->early.size() < TP_EARLY_MAX)
            l->early.emplace_back(dgram + TRANSPORT_SEAL_HEADER_BYTES, dgram + TRANSPORT_SEAL_HEADER_BYTES + plain_len);
        return;
    }
    if (l->state != TP_LINK_OPEN) return;
    transport__link_send(h, l, dgram, plain_len);
}

// Both opening commands name their sender's own peer (its index in the host's peer table) and
// the connection's id, at the same places.
static_assert(offsetof(ENetProtocolConnect, outgoingPeerID) == offsetof(ENetProtocolVerifyConnect, outgoingPeerID) &&
                  offsetof(ENetProtocolConnect, connectID) == offsetof(ENetProtocolVerifyConnect, connectID),
              "ENet's opening commands");

// Notes one of ENet's datagrams (plaintext `p`, to ip:port) that opens a connection, for
// transport__opening_resend. An opening datagram holds its command alone: a peer that is
// connecting, or acknowledging a connect, has nothing else to send or acknowledge.
static void transport__opening_note(TpHost* h, uint32_t ip, uint16_t port, const uint8_t* p, uint32_t len)
{
    const uint32_t head = (uint32_t)sizeof(ENetProtocolHeader);
    if (len < head + (uint32_t)sizeof(ENetProtocolVerifyConnect)) return;
    uint16_t flags = (uint16_t)(p[0] << 8 | p[1]);
    // A reliable command always travels with its sent time; the layer never turns compression on.
    if (!(flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) || (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)) return;
    const uint8_t* cmd = p + head;
    uint8_t command = cmd[0] & ENET_PROTOCOL_COMMAND_MASK;
    if (command != ENET_PROTOCOL_COMMAND_CONNECT && command != ENET_PROTOCOL_COMMAND_VERIFY_CONNECT) return;
    const uint8_t* id_at = cmd + offsetof(ENetProtocolConnect, outgoingPeerID);
    size_t idx = (size_t)(id_at[0] << 8 | id_at[1]);
    if (idx >= h->opening.size()) return;
    TpOpening& o = h->opening[idx];
    if (o.bytes.empty()) h->opening_waiting++;
    o.bytes.assign(p, p + len);
    o.ip = ip;
    o.port = port;
    o.command = command;
    memcpy(&o.connect_id, cmd + offsetof(ENetProtocolConnect, connectID), sizeof o.connect_id);
    o.sent_us = transport__now_us();
}

// Repeats each noted opening datagram TP_HANDSHAKE_RESEND_MS after its last send while its peer
// is still at that step, under a fresh sent time: the acknowledgement of a repeat then measures a
// true round trip, not the time since ENet's first try.
static void transport__opening_resend(TpHost* h, uint64_t now)
{
    if (h->opening_waiting == 0) return;
    for (size_t i = 0; i < h->opening.size(); i++) {
        TpOpening& o = h->opening[i];
        if (o.bytes.empty()) continue;
        const ENetPeer* peer = &h->enet->peers[i];
        int step = o.command == ENET_PROTOCOL_COMMAND_CONNECT ? ENET_PEER_STATE_CONNECTING : ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
        if (peer->state != step || peer->connectID != o.connect_id || peer->address.host != o.ip ||
            peer->address.port != o.port) {
            o.bytes.clear();
            h->opening_waiting--;
            continue;
        }
        if (now - o.sent_us < (uint64_t)TP_HANDSHAKE_RESEND_MS * 1000u) continue;
        // Before the keys are agreed ENet's own copy waits among the link's early datagrams.
        TpLink* l = transport__link_find(h, o.ip, o.port);
        if (!l || l->state != TP_LINK_OPEN) continue;
        uint8_t* plain = h->tx + TRANSPORT_SEAL_HEADER_BYTES;
        memcpy(plain, o.bytes.data(), o.bytes.size());
        uint16_t sent = htons((uint16_t)(enet_time_get() & 0xFFFFu));
        memcpy(plain + offsetof(ENetProtocolHeader, sentTime), &sent, sizeof sent);
        o.sent_us = now;
        transport__link_send(h, l, h->tx, (uint32_t)o.bytes.size());
    }
}

// ---------------------------------------------------------------------------------------------
// [SECTION] The socket functions
// ENet does its own socket input and output through enet_socket_send and enet_socket_receive;
// this program defines both (the dynamic linker prefers them to the library's), so that every
// datagram of a service thread passes the links, the simulated network and the test hooks.
// transport_create checks once that ENet really calls them. Outside a service thread they act
// as the library's, except on a host's socket, which is never used in the clear.
// ---------------------------------------------------------------------------------------------
static int transport__plain_send(int fd, const ENetAddress* address, const ENetBuffer* buffers, size_t count)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    msghdr m = {};
    if (address) {
        sin.sin_port = htons(address->port);
        sin.sin_addr.s_addr = address->host;
        m.msg_name = &sin;
        m.msg_namelen = sizeof sin;
    }
    m.msg_iov = (iovec*)buffers;
    m.msg_iovlen = count;
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) return (errno == EWOULDBLOCK || errno == EAGAIN) ? 0 : -1;
    return (int)n;
}

extern "C" int enet_socket_send(ENetSocket fd, const ENetAddress* address, const ENetBuffer* buffers, size_t count)
{
    s_transport_seen_sends++;
    TpHost* h = s_transport_current_host;
    size_t total = 0;
    for (size_t i = 0; i < count; i++) total += buffers[i].dataLength;
    if (!h || !h->enet || h->enet->socket != fd) {
        if (transport__socket_is_ours(fd)) return (int)total;  // dropped, never sent in the clear
        return transport__plain_send(fd, address, buffers, count);
    }
    if (!address || total > TP_PLAIN_DATAGRAM_MAX) return (int)total;
    uint8_t* dg = h->tx;
    size_t len = 0;
    for (size_t i = 0; i < count; i++) {
        memcpy(dg + TRANSPORT_SEAL_HEADER_BYTES + len, buffers[i].data, buffers[i].dataLength);
        len += buffers[i].dataLength;
    }
    Transport* t = h->t;
    if (t->hooks_on.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(t->hook_mu);
        if (t->plain_capture_fn) t->plain_capture_fn(dg + TRANSPORT_SEAL_HEADER_BYTES, (uint32_t)len, t->plain_capture_ctx);
    }
    transport__opening_note(h, address->host, address->port, dg + TRANSPORT_SEAL_HEADER_BYTES, (uint32_t)len);
    transport__link_out(h, address->host, address->port, dg, (uint32_t)len);
    return (int)total;
}

// One datagram from the simulated network's delay queue or the socket, into h->rx. Returns its
// length, 0 when none is waiting, -1 on a socket error.
static int transport__read_datagram(TpHost* h, sockaddr_in* from)
{
    for (;;) {
        TpDelayed* d = transport__sim_take_due(&h->recv_pipe, transport__now_us());
        if (d) {
            size_t len = d->bytes.size();
            memcpy(h->rx, d->bytes.data(), len);
            *from = d->addr;
            delete d;
            return (int)len;
        }
        iovec iov = {h->rx, sizeof h->rx};
        msghdr m = {};
        m.msg_name = from;
        m.msg_namelen = sizeof *from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        ssize_t n = recvmsg(h->enet->socket, &m, 0);
        if (n < 0) return (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) ? 0 : -1;
        // An oversized datagram is nobody's protocol message: skip it rather than report an
        // error that would stop the host's whole receive pass.
        if (m.msg_flags & MSG_TRUNC) continue;
        if (!transport__sim_offer(h, &h->recv_pipe, &h->sim_recv, from, h->rx, (uint32_t)n)) continue;
        return (int)n;
    }
}

extern "C" int enet_socket_receive(ENetSocket fd, ENetAddress* address, ENetBuffer* buffers, size_t count)
{
    s_transport_seen_receives++;
    TpHost* h = s_transport_current_host;
    if (!h || !h->enet || h->enet->socket != fd) {
        if (transport__socket_is_ours(fd)) return 0;  // only its service thread reads it, through the links
        sockaddr_in sin = {};
        msghdr m = {};
        m.msg_name = &sin;
        m.msg_namelen = sizeof sin;
        m.msg_iov = (iovec*)buffers;
        m.msg_iovlen = count;
        ssize_t n = recvmsg(fd, &m, 0);
        if (n < 0) return (errno == EWOULDBLOCK || errno == EAGAIN) ? 0 : -1;
        if (m.msg_flags & MSG_TRUNC) return -1;
        if (address) {
            address->host = sin.sin_addr.s_addr;
            address->port = ntohs(sin.sin_port);
        }
        return (int)n;
    }
    for (;;) {
        sockaddr_in from = {};
        int n = transport__read_datagram(h, &from);
        if (n <= 0) return n;
        uint32_t plain_len = 0;
        uint16_t port = ntohs(from.sin_port);
        uint8_t* plain = transport__link_in(h, from.sin_addr.s_addr, port, h->rx, (uint32_t)n, &plain_len);
        if (!plain) continue;
        size_t off = 0;
        for (size_t i = 0; i < count && off < plain_len; i++) {
            size_t k = plain_len - off < buffers[i].dataLength ? plain_len - off : buffers[i].dataLength;
            memcpy(buffers[i].data, plain + off, k);
            off += k;
        }
        if (off < plain_len) continue;  // did not fit: dropped, as the kernel would
        if (address) {
            address->host = from.sin_addr.s_addr;
            address->port = port;
        }
        return (int)plain_len;
    }
}

// True when ENet's datagrams pass through the socket functions above: a host sends a connect
// to another and that one reads, both on this thread.
static bool transport__interposition_holds(void)
{
    ENetAddress a;
    a.host = htonl(INADDR_LOOPBACK);
    a.port = 0;
    ENetHost* rx = enet_host_create(&a, 1, 1, 0, 0);
    ENetHost* tx = enet_host_create(nullptr, 1, 1, 0, 0);
    bool ok = false;
    if (rx && tx) {
        uint32_t sends = s_transport_seen_sends, receives = s_transport_seen_receives;
        ENetAddress to;
        to.host = a.host;
        to.port = rx->address.port;
        if (enet_host_connect(tx, &to, 1, 0)) {
            enet_host_flush(tx);
            ENetEvent ev;
            enet_host_service(rx, &ev, 0);
            ok = s_transport_seen_sends > sends && s_transport_seen_receives > receives;
        }
    }
    if (tx) enet_host_destroy(tx);
    if (rx) enet_host_destroy(rx);
    return ok;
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
        host->conns.push_back(i);
        return c;
    }
    return nullptr;
}

static void transport__conn_free(Transport* t, TpConn* c)
{
    TpHost* h = c->host;
    for (int l = 0; l < TRANSPORT_LANES; l++)
        for (TpSend& s : c->sendq[l]) free(s.block);
    for (TpRecv& r : c->recvq) free(r.msg);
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
    // The whole record goes back to its defaults; only the generation survives, so that old
    // handles of the slot stay invalid.
    uint16_t gen = c->gen;
    *c = TpConn{};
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
    if (t->desc.wake_fn) t->desc.wake_fn(t->desc.wake_context);
}

// ENet lets go of a packet once the peer acknowledged it (or the peer was reset).
static void transport__packet_freed(ENetPacket* packet)
{
    TpPacketTag* tag = (TpPacketTag*)packet->userData;
    if (!tag) return;
    packet->userData = nullptr;
    TpPeerFlight* f = tag->flight;
    TpFlightLane& q = f->lane[tag->lane];
    // A packet of an earlier connection on this peer slot is no longer counted.
    if (q.head < q.v.size() && tag->seq >= q.v[q.head].seq && tag->seq - q.v[q.head].seq < q.v.size() - q.head) {
        q.v[q.head + (size_t)(tag->seq - q.v[q.head].seq)].acked = 1;
        while (q.head < q.v.size() && q.v[q.head].acked) f->bytes.fetch_sub((int64_t)q.v[q.head++].size);
        if (q.head == q.v.size()) {
            q.v.clear();
            q.head = 0;
        } else if (q.head >= 256 && q.head * 2 >= q.v.size()) {
            q.v.erase(q.v.begin(), q.v.begin() + (long)q.head);
            q.head = 0;
        }
    }
    delete tag;
}

static std::atomic<int64_t>* transport__peer_bytes(TpHost* h, ENetPeer* peer)
{
    return &h->peer_flight[peer - h->enet->peers].bytes;
}

// Ends a connection on our side because of what the peer, the network or this side did: the
// program hears of it through a status change; ENet tells the peer.
static void transport__problem(Transport* t, TpConn* c, int reason, const char* debug)
{
    transport__log(t, TRANSPORT_DEBUG_WARNING, "connection %u: %s", transport__conn_handle(t, c), debug);
    if (c->peer) {
        enet_peer_disconnect(c->peer, TP_DISCONNECT_TAG | (uint32_t)reason);
        if (c->peer->state == ENET_PEER_STATE_DISCONNECTED) {
            // ENet let go of a peer that was not connected yet: the slot may serve another.
            c->peer->data = nullptr;
            c->peer = nullptr;
        } else {
            c->closing = 1;
            c->close_deadline_us = transport__now_us() + TP_NO_LINGER_CLOSE_MS * 1000u;
        }
    }
    if (c->state == TRANSPORT_STATE_CONNECTING || c->state == TRANSPORT_STATE_CONNECTED)
        transport__set_state(t, c, TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY, reason, debug);
    if (!c->program_open && !c->peer) transport__conn_free(t, c);
}

// ENet's time-out of the connection's peer: the one it was made with, or, while a test holds
// the time-outs, one that no silence reaches (ENet measures silences below a day).
static void transport__peer_timeout_apply(Transport* t, TpConn* c)
{
    uint32_t timeout = t->timeouts_held ? UINT32_MAX : c->timeout_ms;
    if (c->peer && c->peer->timeoutMaximum != timeout) enet_peer_timeout(c->peer, 0, timeout, timeout);
}

static void transport__peer_setup(Transport* t, TpConn* c, ENetPeer* peer)
{
    c->timeout_ms = (uint32_t)t->cfg_int[TRANSPORT_CFG_TIMEOUT_CONNECTED_MS];
    peer->data = (void*)(uintptr_t)transport__conn_handle(t, c);
    c->peer = peer;
    transport__peer_timeout_apply(t, c);
    TpPeerFlight* f = &c->host->peer_flight[peer - c->host->enet->peers];
    for (int l = 0; l < TRANSPORT_LANES; l++) {
        f->lane[l].v.clear();
        f->lane[l].head = 0;
    }
    f->bytes.store(0);
}

// Hands one packet ([inner kind][body]) to ENet, counted inside it until acknowledged. False,
// with the connection ended for a local failure, when ENet cannot take it.
static bool transport__hand_packet(Transport* t, TpConn* c, int lane, ENetPacket* p)
{
    TpPeerFlight* f = &c->host->peer_flight[c->peer - c->host->enet->peers];
    TpPacketTag* tag = new (std::nothrow) TpPacketTag;
    if (!tag) {
        enet_packet_destroy(p);
        transport__problem(t, c, TRANSPORT_END_LOCAL_FAILURE, "out of memory for a packet");
        return false;
    }
    tag->flight = f;
    tag->lane = lane;
    tag->seq = f->next_seq[lane]++;
    f->lane[lane].v.push_back({tag->seq, (uint32_t)p->dataLength, 0});
    f->bytes.fetch_add((int64_t)p->dataLength);
    p->userData = tag;
    p->freeCallback = transport__packet_freed;
    if (enet_peer_send(c->peer, (enet_uint8)lane, p) != 0) {
        enet_packet_destroy(p);
        transport__problem(t, c, TRANSPORT_END_LOCAL_FAILURE, "ENet refused a packet");
        return false;
    }
    return true;
}

static bool transport__send_packet(Transport* t, TpConn* c, int lane, const uint8_t* data, uint32_t size, uint32_t flags)
{
    ENetPacket* p = enet_packet_create(data, size, flags);
    if (!p) {
        transport__problem(t, c, TRANSPORT_END_LOCAL_FAILURE, "out of memory for a packet");
        return false;
    }
    return transport__hand_packet(t, c, lane, p);
}

// Listening side: once the program accepted and ENet is up, the connecting side hears so and
// both are connected. The keys were agreed before ENet saw the connection.
static void transport__try_accept(Transport* t, TpConn* c)
{
    if (c->initiator || !c->accepted || !c->enet_up || !c->peer || c->closing || c->state != TRANSPORT_STATE_CONNECTING)
        return;
    uint8_t accept = TP_INNER_ACCEPT;
    if (!transport__send_packet(t, c, 0, &accept, 1, ENET_PACKET_FLAG_RELIABLE)) return;
    transport__set_state(t, c, TRANSPORT_STATE_CONNECTED, 0, nullptr);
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

// The priority of the lanes in use: those with a message sent or received within
// TP_LANE_RECENT_US. INT_MAX when none is.
static int transport__busy_priority(TpConn* c, uint64_t now_us)
{
    int busy = INT_MAX;
    for (int l = 0; l < c->lane_count; l++)
        if (c->lane_used_us[l] && c->lane_used_us[l] + TP_LANE_RECENT_US >= now_us && c->priority[l] < busy)
            busy = c->priority[l];
    return busy;
}

// Hands queued messages to ENet in pieces, highest-priority lane first, while little of this
// connection is inside ENet. ENet keeps one outgoing queue per peer for all channels and sends
// it in order, so whatever is inside goes out before anything handed over later: while a lane
// served first is in use, the lanes below it get only TP_FEED_HELD_BYTES inside ENet, and a
// message of the lane in use waits behind no more than that and one piece.
static void transport__feed(Transport* t, TpConn* c, uint64_t now_us)
{
    if (!c->peer || c->closing || c->state != TRANSPORT_STATE_CONNECTED) return;
    std::atomic<int64_t>* inside = transport__peer_bytes(c->host, c->peer);
    int busy = transport__busy_priority(c, now_us);
    int32_t rate = t->cfg_int[TRANSPORT_CFG_SEND_RATE_MAX];
    if (rate > 0) transport__bucket_fill(&c->rate_tokens, &c->rate_time_us, now_us, rate, rate / 10.0 > 65536 ? rate / 10.0 : 65536);
    for (;;) {
        int lane = transport__pick_lane(c);
        if (lane < 0) break;
        int64_t budget = c->priority[lane] > busy ? TP_FEED_HELD_BYTES : TP_FEED_BUDGET_BYTES;
        if (inside->load() >= budget) break;
        if (rate > 0 && c->rate_tokens < 0) break;
        TpSend& s = c->sendq[lane].front();
        uint32_t body = s.size - 1, done = c->sent_of_front[lane];
        uint32_t n = body - done < (uint32_t)TP_PIECE_BYTES ? body - done : (uint32_t)TP_PIECE_BYTES;
        bool last = done + n == body;
        ENetPacket* p = enet_packet_create(nullptr, 1 + (size_t)n, ENET_PACKET_FLAG_RELIABLE);
        if (!p) {
            transport__problem(t, c, TRANSPORT_END_LOCAL_FAILURE, "out of memory for a packet");
            return;
        }
        p->data[0] = last ? TP_INNER_MESSAGE : TP_INNER_PART;
        if (n) memcpy(p->data + 1, s.data + 1 + done, n);
        c->sendq_bytes[lane] -= n + (last ? 1 : 0);
        c->lane_served[lane] += n + 1;
        if (rate > 0) c->rate_tokens -= n + 1;
        if (last) {
            free(s.block);
            c->sendq[lane].pop_front();
            c->sent_of_front[lane] = 0;
        } else {
            c->sent_of_front[lane] = done + n;
        }
        if (!transport__hand_packet(t, c, lane, p)) return;
    }
}

static void transport__close_notice(uint8_t* out, uint32_t* out_len, int reason_in, const char* debug)
{
    uint32_t reason = (uint32_t)reason_in;
    size_t text = strlen(debug);
    out[0] = TP_INNER_CLOSE;
    memcpy(out + 1, &reason, 4);
    out[5] = (uint8_t)text;
    memcpy(out + 6, debug, text);
    *out_len = (uint32_t)(6 + text);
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
    bool connected = c->state == TRANSPORT_STATE_CONNECTED;
    uint8_t notice[1 + 4 + 1 + TRANSPORT_END_DEBUG_BYTES];
    uint32_t notice_len = 0;
    transport__close_notice(notice, &notice_len, c->close_reason, c->close_debug);
    if (c->linger && connected) {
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
        if (!transport__send_packet(t, c, 0, notice, notice_len, ENET_PACKET_FLAG_RELIABLE)) return;
        enet_peer_disconnect_later(c->peer, wire);
        c->closing = 1;
        c->close_deadline_us = now_us + (uint64_t)t->cfg_int[TRANSPORT_CFG_TIMEOUT_CONNECTED_MS] * 1000u;
        return;
    }
    if (c->peer->state == ENET_PEER_STATE_CONNECTED || c->peer->state == ENET_PEER_STATE_CONNECTING ||
        c->peer->state == ENET_PEER_STATE_CONNECTION_PENDING || c->peer->state == ENET_PEER_STATE_CONNECTION_SUCCEEDED ||
        c->peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
        if (connected && c->peer->state == ENET_PEER_STATE_CONNECTED && !c->notice_sent) {
            // The text cannot ride on the disconnect, and a disconnect that arrives in the same
            // pass makes the peer's ENet drop it: it goes ahead, unsequenced (delivered on
            // arrival, past any gap in its lane), twice, and the disconnect follows about one
            // round trip later.
            for (int i = 0; i < 2; i++) {
                ENetPacket* p = enet_packet_create(notice, notice_len, ENET_PACKET_FLAG_UNSEQUENCED);
                if (p && enet_peer_send(c->peer, 0, p) != 0) enet_packet_destroy(p);
                enet_host_flush(c->host->enet);
            }
            c->notice_sent = 1;
            uint64_t rtt_ms = c->peer->roundTripTime;
            c->disconnect_at_us = now_us + (rtt_ms < 10 ? 10 : rtt_ms > 200 ? 200 : rtt_ms) * 1000u;
            return;
        }
        if (now_us < c->disconnect_at_us) return;
        enet_peer_disconnect(c->peer, wire);
        if (c->peer->state == ENET_PEER_STATE_DISCONNECTED) {
            c->peer->data = nullptr;
            c->peer = nullptr;
            transport__conn_free(t, c);
            return;
        }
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
    // ENet shrinks its send window whenever round trips vary, which on a busy machine they
    // always do; the layer paces its lanes itself, so the window stays whole.
    enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_ACCELERATION, 0);
    if (!h->is_listen) {
        // Our own outgoing connection is up in ENet; it is connected once the listener accepts.
        TpConn* c = transport__conn_any(t, (TransportConn)(uintptr_t)peer->data);
        if (!c) {
            peer->data = nullptr;
            enet_peer_reset(peer);
            return;
        }
        c->enet_up = 1;
        return;
    }
    if (h->listen_closed || ev->data != TP_CONNECT_MAGIC) {
        enet_peer_reset(peer);
        return;
    }
    TpConn* c = transport__conn_alloc(t, h);
    if (!c) {
        transport__log(t, TRANSPORT_DEBUG_WARNING, "connection table full: refusing a peer");
        enet_peer_disconnect_now(peer, (uint32_t)TP_DISCONNECT_TAG | (uint32_t)TRANSPORT_END_LOCAL_FAILURE);
        return;
    }
    c->listen = ((uint32_t)h->listen_gen << 8) | (uint32_t)0;
    for (int i = 0; i < TRANSPORT_LISTEN_MAX; i++)
        if (t->listen_hosts[i] == h) c->listen = ((uint32_t)h->listen_gen << 8) | (uint32_t)(i + 1);
    c->ip = peer->address.host;
    c->port = peer->address.port;
    c->enet_up = 1;
    transport__peer_setup(t, c, peer);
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
    if (lane >= TRANSPORT_LANES || p->dataLength < 1 || p->dataLength > (size_t)TRANSPORT_MESSAGE_MAX + 1) {
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "malformed packet");
        return;
    }
    const uint8_t* in = p->data;
    uint32_t len = (uint32_t)p->dataLength;
    if (in[0] == TP_INNER_CLOSE) {
        uint32_t reason = 0;
        char text[TRANSPORT_END_DEBUG_BYTES] = "";
        if (len >= 6) {
            memcpy(&reason, in + 1, 4);
            uint32_t n = in[5];
            if (n > len - 6) n = len - 6;
            if (n > sizeof text - 1) n = sizeof text - 1;
            memcpy(text, in + 6, n);
            text[n] = 0;
        }
        if (reason > 0xFFFF) reason = TRANSPORT_END_PEER_GONE;
        transport__set_state(t, c, TRANSPORT_STATE_CLOSED_BY_PEER, (int)reason, text);
        return;
    }
    if (in[0] != TP_INNER_MESSAGE && in[0] != TP_INNER_ACCEPT && in[0] != TP_INNER_PART) {
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "unknown inner message");
        return;
    }
    if (!c->initiator && c->state != TRANSPORT_STATE_CONNECTED) {
        // The connecting side sends nothing before the listener accepted it.
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "message before the connection was accepted");
        return;
    }
    // The listener feeds a connection only once it accepted it, and lanes arrive
    // independently: whatever arrives first on the connecting side means accepted.
    if (c->initiator && c->state == TRANSPORT_STATE_CONNECTING) transport__set_state(t, c, TRANSPORT_STATE_CONNECTED, 0, nullptr);
    if (in[0] == TP_INNER_ACCEPT) return;
    // A lane's pieces arrive in order; the MESSAGE after them completes the message.
    std::vector<uint8_t>& pieces = c->pieces[lane];
    if (pieces.size() + (len - 1) > TRANSPORT_MESSAGE_MAX) {
        transport__problem(t, c, TRANSPORT_END_MALFORMED, "message larger than the limit");
        return;
    }
    if (in[0] == TP_INNER_PART) {
        pieces.insert(pieces.end(), in + 1, in + len);
        return;
    }
    uint32_t size = (uint32_t)pieces.size() + len - 1;
    // The message record carries the bytes: the kind byte lands just before its data.
    TransportMessage* m = (TransportMessage*)malloc(sizeof(TransportMessage) + 1 + size);
    if (!m) {
        transport__problem(t, c, TRANSPORT_END_LOCAL_FAILURE, "out of memory for a message");
        return;
    }
    uint8_t* bytes = (uint8_t*)(m + 1);
    bytes[0] = TP_INNER_MESSAGE;
    if (!pieces.empty()) memcpy(bytes + 1, pieces.data(), pieces.size());
    memcpy(bytes + 1 + pieces.size(), in + 1, len - 1);
    pieces.clear();
    if (pieces.capacity() > (size_t)TP_PIECE_BYTES * 8) pieces.shrink_to_fit();
    m->data = bytes + 1;
    m->size = size;
    m->conn = transport__conn_handle(t, c);
    m->lane = lane;
    m->flags = TRANSPORT_SEND_RELIABLE;
    m->conn_user_data = c->user_data;
    m->message_number = ++c->recv_number[lane];
    c->lane_used_us[lane] = transport__now_us();
    c->recvq.push_back({t->recv_seq++, m});
    if (t->desc.wake_fn) t->desc.wake_fn(t->desc.wake_context);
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

static bool transport__link_in_use(Transport* t, TpHost* h, const TpLink* l)
{
    for (int i : h->conns) {
        const TpConn* c = &t->conns[i];
        if (c->peer && c->ip == l->ip && c->port == l->port) return true;
    }
    return false;
}

// The links' timers: failed links end their connections; handshake messages are resent until
// answered; links no connection has used for a while are forgotten. Runs with enet_mu and mu.
static void transport__link_tick(Transport* t, TpHost* h, uint64_t now)
{
    uint64_t resend_us = (uint64_t)TP_HANDSHAKE_RESEND_MS * 1000u;
    for (auto& kv : h->links) {
        TpLink* l = kv.second;
        if (l->state == TP_LINK_HELLO) {
            if (l->bad_reply_us && now - l->bad_reply_us >= (uint64_t)TP_BAD_REPLY_GRACE_MS * 1000u) {
                t->auth_failures.fetch_add(1);
                char a[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &l->ip, a, sizeof a);
                transport__log(t, TRANSPORT_DEBUG_WARNING, "%s:%u did not prove the session secret", a, (unsigned)l->port);
                transport__link_fail(h, l, TRANSPORT_END_BAD_AUTH);
            } else if (now - l->last_sent_us >= resend_us) {
                transport__hs_send_hello(h, l, now);
            }
        } else if (l->state == TP_LINK_OPEN && l->initiator && !l->peer_heard && now - l->last_sent_us >= resend_us) {
            transport__hs_send_confirm(h, l, now);
        }
    }
    if (h->link_failed) {
        h->link_failed = false;
        // Gathered first: ending a connection makes ENet send, and a send may start a link.
        std::vector<TpLink*> failed;
        for (auto& kv : h->links)
            if (kv.second->state == TP_LINK_FAILED && !kv.second->fail_reported) failed.push_back(kv.second);
        for (TpLink* l : failed) {
            l->fail_reported = 1;
            const char* why = l->fail_reason == TRANSPORT_END_BAD_AUTH        ? "the peer did not prove the session secret"
                              : l->fail_reason == TRANSPORT_END_NONCE_EXHAUSTED ? "datagram counter at its end"
                                                                                : "the link failed on this side";
            std::vector<int> idx = h->conns;
            for (int i : idx) {
                TpConn* c = &t->conns[i];
                if (c->used && c->host == h && c->ip == l->ip && c->port == l->port)
                    transport__problem(t, c, l->fail_reason, why);
            }
        }
    }
    if (now < h->next_sweep_us) return;
    h->next_sweep_us = now + (uint64_t)TP_LINK_SWEEP_MS * 1000u;
    std::vector<TpLink*> idle;
    for (auto& kv : h->links) {
        TpLink* l = kv.second;
        if (transport__link_in_use(t, h, l)) {
            l->last_used_us = now;
            continue;
        }
        if (l->state != TP_LINK_OPEN || now - l->last_used_us > (uint64_t)TP_LINK_IDLE_MS * 1000u) idle.push_back(l);
    }
    for (TpLink* l : idle) transport__link_forget(h, l);
}

// Work that needs ENet and the program's requests: links' timers, closes, accepts, feeds, and
// the figures the program reads. Runs with enet_mu held; takes mu.
static void transport__service_requests(Transport* t, TpHost* h)
{
    std::lock_guard<std::mutex> lock(t->mu);
    transport__sim_settings(t, true, &h->sim_send);
    transport__sim_settings(t, false, &h->sim_recv);
    uint64_t now = transport__now_us();
    transport__link_tick(t, h, now);
    transport__opening_resend(h, now);
    // Copy: closing may free entries of the list.
    std::vector<int> idx = h->conns;
    for (int i : idx) {
        TpConn* c = &t->conns[i];
        if (!c->used || c->host != h) continue;
        transport__peer_timeout_apply(t, c);
        if (c->close_requested) {
            transport__close_step(t, c, now);
            continue;
        }
        if (c->closing && !c->program_open && now >= c->close_deadline_us) {
            transport__peer_drop(c);
            transport__conn_free(t, c);
            continue;
        }
        if (c->initiator && c->state == TRANSPORT_STATE_CONNECTING && now >= c->connect_deadline_us) {
            // ENet checks its own time-out only when a retransmission falls due, which under
            // loss can be long after the limit: the attempt ends at the limit itself.
            transport__problem(t, c, TRANSPORT_END_TIMEOUT, "timed out");
            continue;
        }
        transport__try_accept(t, c);
        transport__feed(t, c, now);
        if (c->peer && c->state == TRANSPORT_STATE_CONNECTED) c->ping_ms = (int)c->peer->roundTripTime;
    }
}

static int transport__service_timeout_ms(TpHost* h, bool paused)
{
    int ms = TP_SERVICE_TICK_MS;
    uint64_t now = transport__now_us();
    for (TpSimPipe* pipe : {&h->send_pipe, &h->recv_pipe}) {
        // While paused nothing is read, so a received datagram that is due must not wake us.
        if (pipe->queue.empty() || (paused && pipe == &h->recv_pipe)) continue;
        uint64_t due = pipe->queue.top()->due_us;
        int wait = due <= now ? 0 : (int)((due - now + 999) / 1000);
        if (wait < ms) ms = wait;
    }
    return ms;
}

// Datagrams the tests asked to send from this host's socket.
static void transport__send_test_datagrams(Transport* t, TpHost* h)
{
    std::vector<TpTestDatagram> out;
    {
        std::lock_guard<std::mutex> lock(t->hook_mu);
        out.swap(h->test_out);
    }
    for (TpTestDatagram& d : out) {
        if (!d.seal) {
            transport__dgram_out(h, d.ip, d.port, d.bytes.data(), (uint32_t)d.bytes.size());
            continue;
        }
        TpLink* l = transport__link_find(h, d.ip, d.port);
        if (!l || l->state != TP_LINK_OPEN) continue;
        memcpy(h->tx + TRANSPORT_SEAL_HEADER_BYTES, d.bytes.data(), d.bytes.size());
        transport__link_send(h, l, h->tx, (uint32_t)d.bytes.size());
    }
}

static void transport__service_thread(TpHost* h)
{
    Transport* t = h->t;
    s_transport_current_host = h;
    bool more_events = false;  // ENet may hold events that need no new datagram
    bool paused = false;
    while (!h->stop.load()) {
        // While paused the socket is not watched: it stays readable, and watching it would
        // spin. The program's receive wakes the thread once there is room again.
        pollfd fds[2] = {{h->wake_fd, POLLIN, 0}, {h->enet->socket, POLLIN, 0}};
        poll(fds, paused ? 1 : 2, more_events && !paused ? 0 : transport__service_timeout_ms(h, paused));
        if (fds[0].revents & POLLIN) {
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
        if (t->hooks_on.load(std::memory_order_relaxed)) transport__send_test_datagrams(t, h);
        {
            std::lock_guard<std::mutex> lock(t->mu);
            paused = h->recv_waiting > (int64_t)t->cfg_int[TRANSPORT_CFG_RECV_BUFFER_BYTES];
        }
        if (paused) {
            // The program has not taken what arrived: stop reading so the peers' own
            // retransmissions hold the data back instead of our memory.
            more_events = false;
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
        std::vector<TpLink*> links;
        for (auto& kv : h->links) links.push_back(kv.second);
        for (TpLink* l : links) transport__link_forget(h, l);
        for (TpHalfOpen& ho : h->half_open)
            if (ho.used) transport__half_open_free(h, &ho);
        transport__socket_register(h->enet->socket, false);
        enet_host_destroy(h->enet);
        h->enet = nullptr;
    }
    s_transport_current_host = nullptr;
    h->finished.store(true);
}

// A listening host binds `addr`; an outgoing one (addr null) binds an ephemeral port at once,
// so that its address, which the key exchange is bound to, is known before the first datagram.
static TpHost* transport__host_start(Transport* t, const ENetAddress* addr, const uint8_t* secret, uint32_t secret_len,
                                     int* out_err)
{
    bool listen = addr != nullptr;
    size_t peers = listen ? (size_t)TP_LISTEN_PEERS : (size_t)TRANSPORT_CONN_MAX;
    ENetAddress any;
    any.host = ENET_HOST_ANY;
    any.port = 0;
    ENetHost* enet = enet_host_create(listen ? addr : &any, peers, TRANSPORT_LANES, 0, 0);
    if (!enet) {
        *out_err = errno == EADDRINUSE ? TRANSPORT_ERR_BUSY : TRANSPORT_ERR_FAIL;
        return nullptr;
    }
    enet->maximumPacketSize = TP_PIECE_BYTES + 1;
    enet->mtu = TP_MTU;
    // Every peer comes through a finished key exchange, so these only bound what an
    // authenticated peer can make ENet hold.
    enet->duplicatePeers = peers;
    enet->maximumWaitingData = TP_ENET_WAITING_BYTES;
    // Larger kernel buffers: a burst of a lane-1 window must not overflow them on loopback.
    int buf = 4 * 1024 * 1024;
    setsockopt(enet->socket, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(enet->socket, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in me = {};
    socklen_t me_len = sizeof me;
    getsockname(enet->socket, (sockaddr*)&me, &me_len);
    TpHost* h = new TpHost();
    h->t = t;
    h->enet = enet;
    h->in_use = 1;
    h->ipv4 = me.sin_addr.s_addr;
    h->port = ntohs(me.sin_port);
    memcpy(h->secret, secret, secret_len);
    h->secret_len = secret_len;
    h->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    h->peer_flight = new TpPeerFlight[peers]();
    h->opening.resize(peers);
    if (listen) {
        h->half_open.assign(TP_HALF_OPEN_MAX, TpHalfOpen{});
        // Both cookie keys random from the start: a key nobody drew would let anyone make cookies.
        os_random_bytes(h->cookie_key, sizeof h->cookie_key);
        h->cookie_rotated_us = transport__now_us();
    }
    uint64_t seed = 0;
    os_random_bytes(&seed, sizeof seed);
    h->rng = seed | 1;
    if (h->wake_fd < 0) {
        enet_host_destroy(enet);
        delete[] h->peer_flight;
        delete h;
        *out_err = TRANSPORT_ERR_FAIL;
        return nullptr;
    }
    transport__socket_register(enet->socket, true);
    h->thread = std::thread(transport__service_thread, h);
    return h;
}

static void transport__host_join(TpHost* h)
{
    h->stop.store(true);
    transport__wake(h);
    if (h->thread.joinable()) h->thread.join();
    close(h->wake_fd);
    transport_seal_wipe(h->secret, sizeof h->secret);
    delete[] h->peer_flight;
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
        if (!s_transport_interposition_checked) {
            if (!transport__interposition_holds()) {
                if (s_transport_enet_users == 0) enet_deinitialize();
                if (err && err_cap > 0)
                    snprintf(err, (size_t)err_cap,
                             "the installed ENet does not send through the transport's sealing layer; "
                             "refusing to send in the clear");
                return nullptr;
            }
            s_transport_interposition_checked = true;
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
        for (TpHost*& h : t->client_hosts)
            if (h) {
                hosts.push_back(h);
                h = nullptr;
            }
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

static bool transport__secret_ok(const void* secret, uint32_t secret_len)
{
    return secret && secret_len >= 1 && secret_len <= TRANSPORT_SECRET_MAX;
}

int64_t transport_listen_open(Transport* t, uint32_t ipv4, uint16_t port, const void* secret, uint32_t secret_len)
{
    if (!transport__secret_ok(secret, secret_len)) return TRANSPORT_ERR_INVALID;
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
    TpHost* h = transport__host_start(t, &addr, (const uint8_t*)secret, secret_len, &err);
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

// The outgoing ENet host for a secret: one socket per secret, so that each link (one per
// listener address and socket) runs under one secret. A slot whose host has no connections
// left is reused when all are taken. With connect_mu held.
static TpHost* transport__client_host(Transport* t, const void* secret, uint32_t secret_len, int* out_err)
{
    TpHost* retired = nullptr;
    TpHost* h = nullptr;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        int free_slot = -1, idle_slot = -1;
        for (int i = 0; i < TP_CLIENT_HOSTS; i++) {
            TpHost* c = t->client_hosts[i];
            if (!c) {
                if (free_slot < 0) free_slot = i;
            } else if (c->secret_len == secret_len && memcmp(c->secret, secret, secret_len) == 0) {
                return c;
            } else if (c->conns.empty() && idle_slot < 0) {
                idle_slot = i;
            }
        }
        int slot = free_slot >= 0 ? free_slot : idle_slot;
        if (slot < 0) {
            *out_err = TRANSPORT_ERR_TABLE_FULL;
            return nullptr;
        }
        retired = t->client_hosts[slot];
        t->client_hosts[slot] = nullptr;
        h = transport__host_start(t, nullptr, (const uint8_t*)secret, secret_len, out_err);
        t->client_hosts[slot] = h;
    }
    // Its thread takes mu: joined outside it.
    if (retired) transport__host_join(retired);
    return h;
}

int64_t transport_connect(Transport* t, uint32_t ipv4, uint16_t port, const void* secret, uint32_t secret_len)
{
    if (port == 0 || ipv4 == 0 || !transport__secret_ok(secret, secret_len)) return TRANSPORT_ERR_INVALID;
    std::lock_guard<std::mutex> connect_lock(t->connect_mu);
    int err = 0;
    TpHost* h = transport__client_host(t, secret, secret_len, &err);
    if (!h) return err;
    // ENet first, then our lock, as the service thread takes them.
    std::lock_guard<std::mutex> enet_lock(h->enet_mu);
    std::lock_guard<std::mutex> lock(t->mu);
    // A fresh key exchange unless another connection still uses the link: one guess of the
    // secret per attempt, and a listener that restarted on the same port is found again.
    TpLink* l = transport__link_find(h, ipv4, port);
    if (l && (l->state == TP_LINK_FAILED || !transport__link_in_use(t, h, l))) transport__link_forget(h, l);
    TpConn* c = transport__conn_alloc(t, h);
    if (!c) return TRANSPORT_ERR_TABLE_FULL;
    ENetAddress addr;
    addr.host = ipv4;
    addr.port = port;
    ENetPeer* peer = enet_host_connect(h->enet, &addr, TRANSPORT_LANES, TP_CONNECT_MAGIC);
    if (!peer) {
        transport__conn_free(t, c);
        return TRANSPORT_ERR_TABLE_FULL;
    }
    c->initiator = 1;
    c->ip = ipv4;
    c->port = port;
    c->connect_deadline_us = transport__now_us() + (uint64_t)t->cfg_int[TRANSPORT_CFG_TIMEOUT_CONNECTED_MS] * 1000u;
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
        // Through the hosts' own lists: the program polls often, and every pass holds mu.
        std::vector<TpConn*> members;
        auto gather = [&](TpHost* h) {
            if (!h) return;
            for (int i : h->conns) {
                TpConn* c = &t->conns[i];
                if (c->used && c->program_open && c->group == group && !c->recvq.empty()) members.push_back(c);
            }
        };
        for (TpHost* h : t->listen_hosts) gather(h);
        for (TpHost* h : t->client_hosts) gather(h);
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
    t->hooks_on.store(true);
}

void transport_testing_set_plain_capture(Transport* t, TransportCaptureFn fn, void* context)
{
    std::lock_guard<std::mutex> lock(t->hook_mu);
    t->plain_capture_fn = fn;
    t->plain_capture_ctx = context;
    t->hooks_on.store(true);
}

void transport_testing_flip_next(Transport* t, uint32_t min_len)
{
    std::lock_guard<std::mutex> lock(t->hook_mu);
    t->flip_min_len = min_len;
    t->flip_armed = 1;
    t->hooks_on.store(true);
}

bool transport_testing_send_datagram(Transport* t, TransportConn conn, const void* data, uint32_t len, bool seal)
{
    if (!data || len == 0 || len > TP_PLAIN_DATAGRAM_MAX) return false;
    TpHost* h;
    TpTestDatagram d;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        TpConn* c = transport__conn(t, conn);
        if (!c) return false;
        h = c->host;
        d.ip = c->ip;
        d.port = c->port;
    }
    d.seal = seal;
    d.bytes.assign((const uint8_t*)data, (const uint8_t*)data + len);
    {
        std::lock_guard<std::mutex> lock(t->hook_mu);
        h->test_out.push_back(std::move(d));
        t->hooks_on.store(true);
    }
    transport__wake(h);
    return true;
}

bool transport_testing_set_send_counter(Transport* t, TransportConn conn, uint64_t counter)
{
    TpHost* h;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        TpConn* c = transport__conn(t, conn);
        if (!c) return false;
        h = c->host;
    }
    std::lock_guard<std::mutex> enet_lock(h->enet_mu);
    std::lock_guard<std::mutex> lock(t->mu);
    TpConn* c = transport__conn(t, conn);
    if (!c || c->host != h) return false;
    TpLink* l = transport__link_find(h, c->ip, c->port);
    if (!l || l->state != TP_LINK_OPEN) return false;
    l->seal.send_counter = counter;
    return true;
}

void transport_testing_hold_timeouts(Transport* t, bool hold)
{
    std::lock_guard<std::mutex> lock(t->mu);
    t->timeouts_held = hold ? 1 : 0;
}

uint64_t transport_testing_dropped(Transport* t)
{
    return t->dropped.load();
}

uint64_t transport_testing_auth_failures(Transport* t)
{
    return t->auth_failures.load();
}

uint64_t transport_testing_flood(uint16_t port, const std::atomic<bool>* stop, uint64_t min_rounds, int* out_sources)
{
    std::vector<int> socks;
    for (int i = 0; i < 64; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000002u + (uint32_t)i);
        if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof a) == 0) socks.push_back(fd);
        else if (fd >= 0) close(fd);
    }
    if (out_sources) *out_sources = (int)socks.size();
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ENet: peer id 0xFFF, then a connect command with acknowledgement, the rest zero.
    uint8_t connect[52] = {0x8F, 0xFF, 0x00, 0x00, 0x82, 0xFF};
    // ENet: sent time, then a fragment: 1 of 0x560 fragments of an 0x800000-byte message.
    uint8_t fragment[1400];
    memset(fragment, 0x5C, sizeof fragment);
    const uint8_t head[] = {0x80, 0x00, 0x00, 0x10, 0x88, 0x00, 0x00, 0x01, 0x00, 0x01, 0x05, 0x60,
                            0x00, 0x00, 0x05, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00};
    memcpy(fragment, head, sizeof head);
    uint8_t hello[TP_HELLO_BYTES] = {TP_DG_HELLO};
    uint64_t rounds = 0, n = 0;
    while (!stop->load() || rounds < min_rounds) {
        for (int fd : socks) {
            uint8_t secret[5] = {(uint8_t)n, (uint8_t)(n >> 8), 1, 2, 3};
            uint8_t sid[TP_NONCE] = {};
            memcpy(sid, &n, sizeof n);
            TransportSealExchange x;
            if (transport_seal_exchange_begin(&x, secret, sizeof secret, nullptr, 0, sid)) {
                memcpy(hello + 1, sid, TP_NONCE);
                memcpy(hello + 1 + TP_NONCE, x.own_point, TP_POINT);
            }
            fragment[2] = (uint8_t)n;
            sendto(fd, connect, sizeof connect, 0, (const sockaddr*)&to, sizeof to);
            sendto(fd, fragment, sizeof fragment, 0, (const sockaddr*)&to, sizeof to);
            sendto(fd, hello, sizeof hello, 0, (const sockaddr*)&to, sizeof to);
            n++;
        }
        rounds++;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (int fd : socks) close(fd);
    return rounds;
}
