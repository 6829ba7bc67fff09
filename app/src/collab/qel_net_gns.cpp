/*
 * Runs one collaborative session, as host or participant, over a message transport. net_poll
 * drives it: transport callbacks open and close links, backlogged lane-0 frames are retried,
 * received frames go to the handler of the current role, then timers run heartbeats, handshake
 * limits and reconnects. A link is joined after HELLO and HELLO_OK; later application frames go to
 * the registered NetAppHook, which must exist before net_init. Session state lives in s_net_state,
 * the transport, backlogs and locks in s_gns. Hooks may remove peers, so entries are looked up
 * again by connection after a hook call.
 */
#include "collab/qel_net_gns.h"

#include "collab/net.h"
#include "collab/net_cache.h"
#include "collab/qel_net_blob.h"
#include "collab/qel_net.h"
#include "collab/qel_net_code.h"
#include "collab/qel_net_gns_testing.h"
#include "platform/net/transport.h"
#include "platform/net/transport_testing.h"
#include "platform/os/os.h"
#include "platform/os/os_crash.h"
#include "shell/g3.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

OS_FATAL_MODULE(qel_net_gns, "app/src/collab/qel_net_gns.cpp")

#define CHECK(cond, msg) OS_CHECK(qel_net_gns_fatal, cond, msg)

enum {
    GNS_CLOSE_REASON = 1,  // the program's own close reason; the debug text says why
    // Pause between two tries of net_send_bulk, and the total time it spends on one frame: 30000 /
    // 20 allows about 1500 tries before it gives up.
    GNS_BULK_WAIT_MS = 20,
    GNS_BULK_GIVE_UP_MS = 30000,
};

// Lane-0 frames that met a full send buffer, in order, for one connection.
struct GnsBacklog {
    uint32_t conn;
    std::deque<std::vector<uint8_t>> frames;
    // Sum of the sizes in frames. gns__send0 and gns__backlog_drain change both together under
    // backlog_mu, since the cap check trusts this number instead of walking the queue.
    int64_t bytes;
    bool overflowed;  // past NET_BACKLOG_MAX_BYTES: net_poll closes the link
};

// State of the module apart from the session record. t is set before up, and the senders test up
// first, so nothing is sent until net_init has applied its settings.
static struct {
    Transport* t;
    bool up;
    char last_warning[256];
    uint64_t ping_seq;
    std::atomic<uint32_t> correlation;  // 0 reads as 1: the counter starts there
    uint8_t reported[256];
    // Token of the participant's current link: sent in HELLO and used to bind the cache once
    // HELLO_OK arrives. It is zeroed whenever the link ends and set again from the code on a
    // reconnect.
    uint64_t client_token;
    // Makes net_send_bulk return false at its next try, so a job thread waiting on a full queue
    // can end without sitting out the 30 seconds.
    std::atomic<bool> stop;
    void (*wake)(void);
    bool clock_on;
    uint64_t clock_ms;
    uint32_t ipv4_override;
    // Job threads count their sends into the peer table while the UI thread changes it: both
    // take this lock around a lookup or a change; the counters themselves are atomic so that
    // readers need no lock.
    std::mutex table_mu;
    // Guards backlogs and is held across transport_send, so that a direct send cannot overtake
    // frames already waiting. It is not held together with table_mu, and gns__close takes it, so a
    // holder must release it before closing a link.
    std::mutex backlog_mu;
    std::vector<GnsBacklog> backlogs;
    NetSim sim;
} s_gns;

// The live session's record, this module's own; g3_testing_reset zeroes it with the current-state
// record (net_state_testing_reset).
static NetState s_net_state;

static NetState* gns__st(void) { return &s_net_state; }

// The counters are plain integers in a copyable record. Atomicity comes from going through
// atomic_ref at each concurrent access, so a direct += here or elsewhere could lose counts from a
// job thread.
static void gns__counter_add(uint64_t* counter, uint64_t n) { std::atomic_ref<uint64_t>(*counter).fetch_add(n); }
static uint64_t gns__counter_get(uint64_t* counter) { return std::atomic_ref<uint64_t>(*counter).load(); }

static void gns__copy(char* out, int cap, const char* text)
{
    if (out && cap > 0) snprintf(out, (size_t)cap, "%s", text ? text : "");
}

static void gns__status(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void gns__status(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(gns__st()->status, sizeof gns__st()->status, fmt, ap);
    va_end(ap);
}

// Returns a hook that is not null or ends the program. `where` is the text of the fatal report,
// which is why several callers pass the same string.
static const NetAppHook* gns__hook(const char* where)
{
    const NetAppHook* h = net_app_hook_get();
    if (!h) qel_net_gns_fatal(where, __LINE__, __func__), abort();
    return h;
}

// Most significant byte first: token 0x0102030405 gives 01 02 03 04 05. Host and participant both
// derive the transport secret through this function, so a change of order on one side would make
// the key exchange fail.
static void gns__token_be(uint64_t token, uint8_t out[5])
{
    for (int i = 0; i < 5; i++) out[i] = (uint8_t)(token >> (8 * (4 - i)));
}

// Position of a connection in the peer table, or -1. Connection 0 is refused first because cleared
// slots hold 0. It takes no lock itself: gns__count calls it with table_mu held, and that mutex is
// not recursive.
static int gns__peer_index(uint32_t conn)
{
    NetState* st = gns__st();
    if (!conn) return -1;
    for (int i = 0; i < st->peer_count; i++)
        if (st->peers[i].conn == conn) return i;
    return -1;
}

// Closes the gap by moving later entries down one place, so the order of peers is kept but indices
// and references past idx now mean another peer. The lock keeps a job thread from counting into an
// entry while it is copied, which would lose the count.
static void gns__peer_remove_at(int idx)
{
    NetState* st = gns__st();
    CHECK(idx >= 0 && idx < st->peer_count, "peer_remove_at: idx out of range");
    std::lock_guard<std::mutex> g(s_gns.table_mu);
    for (int i = idx; i + 1 < st->peer_count; i++) st->peers[i] = st->peers[i + 1];
    st->peer_count--;
    st->peers[st->peer_count] = NetPeer{};
}

// Adds a sent or received frame to the link's counter: the participant's own for its link,
// else the peer's with that connection.
static void gns__count(uint32_t conn, int64_t len, bool sent)
{
    NetState* st = gns__st();
    // The participant's link is compared first and without the table lock. The load is atomic
    // because the UI thread may store 0 or a new connection while a job thread counts a send.
    if (conn && conn == std::atomic_ref<uint32_t>(st->connection).load()) {
        gns__counter_add(sent ? &st->bytes_sent : &st->bytes_received, (uint64_t)len);
        return;
    }
    // Lookup and addition share one lock, or the entry could move between finding index i and
    // adding to it. A connection that has left the table is not counted.
    std::lock_guard<std::mutex> g(s_gns.table_mu);
    int i = gns__peer_index(conn);
    if (i >= 0) gns__counter_add(sent ? &st->peers[i].bytes_sent : &st->peers[i].bytes_received, (uint64_t)len);
}

// Drops the frames still waiting for a connection. Without it, a later drain would go on offering
// them to a link that has been closed.
static void gns__backlog_forget(uint32_t conn)
{
    std::lock_guard<std::mutex> g(s_gns.backlog_mu);
    for (size_t i = 0; i < s_gns.backlogs.size(); i++)
        if (s_gns.backlogs[i].conn == conn) {
            s_gns.backlogs.erase(s_gns.backlogs.begin() + (long)i);
            return;
        }
}

// Single way out for a link: its backlog goes first, then the transport closes it. With linger,
// what the transport already accepted may still go out, but frames left in the backlog are lost.
// It does not touch the peer table or the session record; callers do that.
static void gns__close(uint32_t conn, const char* why, bool linger)
{
    if (!conn || !s_gns.t) return;
    gns__backlog_forget(conn);
    transport_close(s_gns.t, conn, GNS_CLOSE_REASON, why, linger);
}

// ---- Sends ------------------------------------------------------------------------------------

// One lane-0 frame: behind the connection's backlog when it has one (order is kept), else
// straight to the transport; a full send buffer starts a backlog. True when sent or queued.
static bool gns__send0(uint32_t conn, const uint8_t* bytes, int32_t len, int flags)
{
    if (!s_gns.up || !conn || !bytes || len <= 0) return false;
    // The lock covers the lookup, the direct send and the queueing. If two threads could
    // interleave here, one might send directly while the other had just started a backlog, and the
    // frames would arrive out of order.
    std::lock_guard<std::mutex> g(s_gns.backlog_mu);
    GnsBacklog* b = nullptr;
    for (GnsBacklog& x : s_gns.backlogs)
        if (x.conn == conn) b = &x;
    if (!b) {
        int r = transport_send(s_gns.t, conn, bytes, (uint32_t)len, flags, nullptr);
        if (r == TRANSPORT_OK) return true;
        // A full buffer is the one failure that is queued. Other errors mean the link cannot take
        // the frame at all, so the caller gets false and no backlog is made.
        if (r != TRANSPORT_ERR_LIMIT) return false;
        s_gns.backlogs.push_back(GnsBacklog{conn, {}, 0, false});
        b = &s_gns.backlogs.back();
    }
    // Once a frame has been refused for size, later ones are refused too, even small ones that
    // would fit, because the stream already has a gap. net_poll then closes the link.
    if (b->overflowed) return false;
    // A frame left out would corrupt what the peer reads next: past the cap the whole link goes.
    if (b->bytes + len > NET_BACKLOG_MAX_BYTES) {
        b->overflowed = true;
        return false;
    }
    // The bytes are copied, so the caller may reuse its buffer at once. The flags are not kept:
    // the drain sends with plain TRANSPORT_SEND_RELIABLE, so a queued PING loses its no-delay
    // flag.
    b->frames.emplace_back(bytes, bytes + len);
    b->bytes += len;
    return true;
}

// Hands waiting frames to the transport until its buffer is full again. Returns the
// connections whose backlog overflowed.
static std::vector<uint32_t> gns__backlog_drain(void)
{
    // Overflowed connections are returned rather than closed here, because gns__close locks
    // backlog_mu again and would deadlock under the guard below.
    std::vector<uint32_t> overflowed;
    std::lock_guard<std::mutex> g(s_gns.backlog_mu);
    for (size_t i = 0; i < s_gns.backlogs.size();) {
        GnsBacklog& b = s_gns.backlogs[i];
        if (b.overflowed) {
            overflowed.push_back(b.conn);
            s_gns.backlogs.erase(s_gns.backlogs.begin() + (long)i);
            continue;
        }
        while (!b.frames.empty()) {
            std::vector<uint8_t>& f = b.frames.front();
            int r = transport_send(s_gns.t, b.conn, f.data(), (uint32_t)f.size(), TRANSPORT_SEND_RELIABLE, nullptr);
            if (r == TRANSPORT_ERR_LIMIT) break;
            // The size is taken off before pop_front, since f refers to the front element and is
            // gone after it. A frame refused with TRANSPORT_ERR_LIMIT left the loop earlier and
            // stays at the front for the next poll.
            b.bytes -= (int64_t)f.size();
            b.frames.pop_front();
            if (r != TRANSPORT_OK) {  // the link is gone: its status change settles the rest
                b.frames.clear();
                b.bytes = 0;
            }
        }
        // An emptied backlog is erased, which puts the connection back on the direct path of
        // gns__send0. The index moves on only when the entry stays, as erase shifts the next one
        // into its place.
        if (b.frames.empty())
            s_gns.backlogs.erase(s_gns.backlogs.begin() + (long)i);
        else
            i++;
    }
    return overflowed;
}

// Frames are counted when they are sent or queued, so bytes_sent can include frames still in the
// backlog. True is no promise that the transport has taken the frame.
bool net_send_reliable(uint32_t conn, const uint8_t* bytes, int32_t len)
{
    if (!gns__send0(conn, bytes, len, TRANSPORT_SEND_RELIABLE)) return false;
    gns__count(conn, len, true);
    return true;
}

bool net_host_send_bytes(uint32_t conn, const uint8_t* bytes, int32_t len)
{
    CHECK(bytes, "net_host_send_bytes: buf NULL");
    CHECK(len > 0, "net_host_send_bytes: len must be positive");
    return net_send_reliable(conn, bytes, len);
}

// Reaches joined peers only; those still in the handshake would end the session on a frame before
// HELLO_OK. Failures are ignored here because an overflowed backlog is picked up by net_poll.
void net_host_broadcast(uint32_t except_conn, const uint8_t* bytes, int32_t len)
{
    NetState* st = gns__st();
    if (!bytes || len <= 0) return;
    for (int i = 0; i < st->peer_count; i++) {
        const NetPeer& p = st->peers[i];
        if (!p.joined || !p.conn || p.conn == except_conn) continue;
        (void)net_send_reliable(p.conn, bytes, len);
    }
}

void net_send_counted(uint32_t conn, const uint8_t* bytes, int32_t len) { (void)net_send_reliable(conn, bytes, len); }

// Lane 0 goes through the backlog and keeps its order there. Other lanes have no backlog: a full
// buffer comes back as false and the caller has to try again, as net_send_bulk does.
bool net_send_on_lane(uint32_t conn, int lane, const uint8_t* bytes, int32_t len)
{
    if (!s_gns.up || len <= 0 || !bytes || !conn) return false;
    if (lane == 0) return net_send_reliable(conn, bytes, len);
    TransportMessage* m = transport_message_alloc((uint32_t)len);
    if (!m) return false;
    memcpy(m->data, bytes, (size_t)len);
    m->conn = conn;
    m->lane = lane;
    m->flags = TRANSPORT_SEND_RELIABLE;
    int64_t r = 0;
    // The transport reports per message through r: a negative value is an error, anything else
    // counts as sent.
    transport_send_messages(s_gns.t, 1, &m, &r);
    if (r < 0) return false;
    gns__count(conn, len, true);
    return true;
}

bool net_send_lane(uint32_t conn, int lane, const uint8_t* bytes, int32_t len)
{
    if (len <= 0 || !bytes) return false;
    return net_send_on_lane(conn, lane, bytes, len);
}

void net_set_stop_flag(bool stop) { s_gns.stop = stop; }

// Sends one frame on lane 1 and blocks the calling thread until it is taken, the stop flag is set
// or 30 seconds pass. context points to the uint32_t connection and must stay valid for the whole
// call.
bool net_send_bulk(const uint8_t* bytes, int32_t len, void* context)
{
    if (!context) return false;
    uint32_t conn = *(const uint32_t*)context;
    uint64_t start = net_now_ms();
    for (;;) {
        if (s_gns.stop) return false;
        TransportRealtimeStatus rs;
        // A link with more than NET_SEND_QUEUE_MAX reliable bytes queued is left to drain before
        // more is added, which bounds how much bulk data waits in the transport. If the status
        // cannot be read, the send below is tried anyway and decides.
        if (s_gns.up && transport_realtime_status(s_gns.t, conn, &rs) == TRANSPORT_OK &&
            rs.queued_reliable_bytes > NET_SEND_QUEUE_MAX) {
            std::this_thread::sleep_for(std::chrono::milliseconds(GNS_BULK_WAIT_MS));
            if (net_now_ms() - start >= GNS_BULK_GIVE_UP_MS) return false;
            continue;
        }
        if (net_send_on_lane(conn, 1, bytes, len)) return true;
        if (net_now_ms() - start >= GNS_BULK_GIVE_UP_MS) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(GNS_BULK_WAIT_MS));
    }
}

// What a connection still has to send: the transport's reliable queue plus this module's own
// backlog. -1 means unknown, which is different from 0, an idle link.
int64_t net_conn_queued_bytes(uint32_t conn)
{
    if (!s_gns.up) return -1;
    TransportRealtimeStatus rs;
    if (transport_realtime_status(s_gns.t, conn, &rs) != TRANSPORT_OK) return -1;
    return rs.queued_reliable_bytes + net_testing_backlog_bytes(conn);
}

int64_t net_testing_backlog_bytes(uint32_t conn)
{
    std::lock_guard<std::mutex> g(s_gns.backlog_mu);
    for (const GnsBacklog& b : s_gns.backlogs)
        if (b.conn == conn) return b.bytes;
    return 0;
}

uint32_t net_client_next_correlation_id(void)
{
    // fetch_add returns the old value, so with the counter at 0xFFFFFFFF the call returns that and
    // wraps to 0. The next call reads 0, takes a second step and returns 1. Concurrent callers get
    // different ids until the counter wraps.
    uint32_t id = s_gns.correlation.fetch_add(1);
    if (id == 0) id = s_gns.correlation.fetch_add(1);  // after 0xFFFFFFFF: 0 is skipped
    return id;
}

// ---- Status line and log ----------------------------------------------------------------------

void net_status_put(const char* text) { gns__copy(gns__st()->status, NET_STATE_STATUS_CAP, text); }
const char* net_status_text(void) { return gns__st()->status; }

void net_log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("NET: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    fflush(stderr);
    va_end(ap);
}

// ---- Clock ------------------------------------------------------------------------------------

uint64_t net_now_ms(void)
{
    if (s_gns.clock_on) return std::atomic_ref<uint64_t>(s_gns.clock_ms).load();
    int64_t ticks = 0, freq = 1;
    if (!os_counter_now(&ticks) || !os_counter_frequency(&freq) || freq <= 0) return 0;
    // The product is formed in 128 bits: at a frequency of 1000000000 a 64-bit ticks * 1000 would
    // overflow after about 106 days. Example: 2500000000 ticks give 2500 ms. A failed clock read
    // gives 0.
    return (uint64_t)((__int128)ticks * 1000 / freq);
}

void net_testing_clock_set(bool on, uint64_t now_ms)
{
    s_gns.clock_ms = now_ms;
    s_gns.clock_on = on;
    // The transport's own time-out runs on the wall clock: held with the session's deadlines,
    // or a busy machine would still end the link.
    if (s_gns.t) transport_testing_hold_timeouts(s_gns.t, on);
}
void net_testing_clock_advance(uint64_t ms) { std::atomic_ref<uint64_t>(s_gns.clock_ms).fetch_add(ms); }
void net_testing_set_local_ipv4(uint32_t ipv4_be) { s_gns.ipv4_override = ipv4_be; }
Transport* net_testing_transport(void) { return s_gns.t; }
void net_testing_set_correlation(uint32_t next) { s_gns.correlation = next; }

// ---- Session helpers --------------------------------------------------------------------------

static void gns__frame_session(uint32_t conn, uint8_t kind, const uint8_t* body, int len, bool counted)
{
    // Holds the kind byte and the body, so a body may have at most NET_HELLO_MAX + 7 bytes. The
    // one caller, gns__send_reject, passes a single reason byte.
    uint8_t buf[NET_HELLO_MAX + 8];
    buf[0] = kind;
    if (len > 0) memcpy(buf + 1, body, (size_t)len);
    if (counted)
        (void)net_send_reliable(conn, buf, len + 1);
    else
        (void)gns__send0(conn, buf, len + 1, TRANSPORT_SEND_RELIABLE);
}

static void gns__send_reject(uint32_t conn, uint8_t reason, bool counted)
{
    gns__frame_session(conn, NET_MSG_REJECT, &reason, 1, counted);
}

// PING and PONG: a sequence number and the sender's clock.
static void gns__send_ping_pong(uint32_t conn, uint8_t kind, uint64_t seq, int flags, bool counted, bool* out_ok)
{
    // 1 byte of kind, 8 of sequence number and 8 of clock make 17, the minimum length the
    // receivers of PING and PONG test for.
    uint8_t buf[17];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    net_wb_u8(&wb, kind);
    net_wb_u64(&wb, seq);
    net_wb_u64(&wb, net_now_ms());
    bool ok = counted ? net_send_reliable(conn, buf, 17) : gns__send0(conn, buf, 17, flags);
    if (out_ok) *out_ok = ok;
}

// A PING of 17 bytes or more is answered with its own sequence number; shorter ones are ignored.
static void gns__answer_ping(uint32_t conn, const uint8_t* frame, int32_t len)
{
    if (len < 17) return;
    uint64_t seq = 0;
    NetRb rb;
    net_rb_init(&rb, frame + 1, (size_t)len - 1);
    net_rb_u64(&rb, &seq);
    gns__send_ping_pong(conn, NET_MSG_PONG, seq, TRANSPORT_SEND_RELIABLE, true, nullptr);
}

// Heartbeat allowance: 15 s, widened by six round trips (at most another 15 s) when the
// link's ping is known.
static uint64_t gns__allowance_ms(uint32_t conn, int* out_ping)
{
    uint64_t allow = NET_HEARTBEAT_MS;
    int ping = -1;
    TransportRealtimeStatus rs;
    if (s_gns.up && transport_realtime_status(s_gns.t, conn, &rs) == TRANSPORT_OK) ping = rs.ping_ms;
    // With 15 s as the base, a ping of 200 ms adds 1200 and gives 16200 ms. Above 2500 ms, six
    // round trips exceed the base and the addition stays at 15000, for 30 s in total. A ping of 0
    // or -1 adds nothing.
    if (ping > 0) allow += (uint64_t)(ping * 6 > NET_HEARTBEAT_MS ? NET_HEARTBEAT_MS : ping * 6);
    if (out_ping) *out_ping = ping;
    return allow;
}

// Host: sends REJECT, closes with linger (the REJECT still goes out) and forgets the entry.
static void gns__host_reject(uint32_t conn, uint8_t reason, const char* why)
{
    // The entry is removed last because gns__count needs it to book the REJECT. The application is
    // not told here: for a joined peer the caller must call on_peer_leave first, as the rate limit
    // does.
    net_log("HOST reject conn=%u reason=%u why=\"%s\"", conn, reason, why ? why : "");
    gns__send_reject(conn, reason, true);
    gns__close(conn, why, true);
    int i = gns__peer_index(conn);
    if (i >= 0) gns__peer_remove_at(i);
}

// Participant: the link ended for good (REJECT, KICK, bad handshake frames): no reconnect.
static void gns__client_end_session(void)
{
    NetState* st = gns__st();
    // Remembered before the handle is zeroed. A session waiting for a reconnect has no connection
    // and its leave was already reported by net_client_link_lost, so it must not be reported
    // twice.
    bool had_link = st->connection != 0;
    std::atomic_ref<uint32_t>(st->connection).store(0);
    st->joined = 0;
    st->hello_sent = 0;
    s_gns.client_token = 0;
    // Also called when the handshake never finished, so the hook can see a leave for which it had
    // no join. Callers have closed the link by now, as its handle is no longer stored.
    if (had_link) gns__hook("client_handle_msg: NetAppHook unregistered")->on_peer_leave(0, false);
    net_cache_unbind_session();
    st->host_name[0] = 0;
    st->role = NET_ROLE_NONE;
    // Clearing the code is what rules out a reconnect: gns__client_timers and net_client_link_lost
    // both test it.
    st->cached_code[0] = 0;
    st->reconnect_attempt = 0;
    st->next_reconnect_ms = 0;
}

void net_client_link_lost(void)
{
    // Counterpart of gns__client_end_session for a link that may come back: the role and the
    // cached code survive. The callers in this module close the link first, because this forgets
    // the handle without closing it.
    NetState* st = gns__st();
    gns__backlog_forget(st->connection);
    std::atomic_ref<uint32_t>(st->connection).store(0);
    st->joined = 0;
    st->hello_sent = 0;
    s_gns.client_token = 0;
    gns__hook("client_handle_msg: NetAppHook unregistered")->on_peer_leave(0, false);
    net_cache_unbind_session();
    st->host_name[0] = 0;
    // The code is stored by net_client_connect. With it the role stays NET_ROLE_CLIENT and the
    // timers try again; without it the session ends here.
    if (st->cached_code[0]) {
        st->reconnect_attempt++;
        int shift = st->reconnect_attempt - 1;
        // Delays double up to a ceiling: attempts 1, 2, 3 and 4 wait 1000, 2000, 4000 and 8000 ms,
        // and later ones 8000. Testing shift first also keeps a long run of attempts from shifting
        // past the width of the type.
        uint64_t delay = shift >= 3 ? 8000 : (uint64_t)1000 << shift;
        st->next_reconnect_ms = net_now_ms() + delay;
    } else {
        st->role = NET_ROLE_NONE;
    }
}

static void gns__client_reconnecting_or(const char* otherwise)
{
    NetState* st = gns__st();
    if (st->role == NET_ROLE_CLIENT)
        gns__status("client: reconnecting (attempt %d)...", st->reconnect_attempt);
    else
        gns__status("%s", otherwise);
}

// ---- Connection status ------------------------------------------------------------------------

static void gns__configure_lanes(uint32_t conn)
{
    // Lane 0 carries session and application frames, lane 1 the frames of net_send_bulk. A failure
    // is only logged and the link stays up.
    const int prio[2] = {0, 1};
    const uint16_t weight[2] = {1, 1};
    int rc = transport_configure_lanes(s_gns.t, conn, 2, prio, weight);
    if (rc != TRANSPORT_OK) fprintf(stderr, "configure_connection_lanes: failed (rc=%d) for conn %u\n", rc, conn);
}

static void gns__send_hello(uint32_t conn)
{
    NetState* st = gns__st();
    const char* id = g3_local_user_id();
    const char* name = g3_local_display_name();
    if (!id) id = "";
    if (!name) name = "";
    size_t id_len = strlen(id), name_len = strlen(name);
    // The 17 fixed bytes are kind 1, protocol 2, schema 4, token 8 and one length byte for each of
    // the two strings. Checked before encoding because name and id come from outside this module.
    if (17 + id_len + name_len > NET_HELLO_MAX) {
        gns__status("client: HELLO encode failed");
        return;
    }
    uint8_t buf[NET_HELLO_MAX];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    net_wb_u8(&wb, NET_MSG_HELLO);
    net_wb_u16(&wb, NET_PROTO_VERSION);
    net_wb_u32(&wb, net_schema_version());
    net_wb_u64(&wb, s_gns.client_token & (NET_TOKEN_MAX - 1));
    net_wb_str8(&wb, id);
    net_wb_str8(&wb, name);
    if (!wb.ok) {
        gns__status("client: HELLO encode failed");
        return;
    }
    net_send_counted(conn, buf, (int32_t)wb.pos);
    // Records that the link did open. gns__client_timers uses it to tell a silent address from a
    // failed handshake, and net_client_disconnect to decide whether a leave message makes sense.
    st->hello_sent = 1;
    gns__status("client: handshaking...");
}

static void gns__host_handle_msg(uint32_t conn, const uint8_t* frame, int32_t len);
static void gns__client_handle_msg(const uint8_t* frame, int32_t len);

// Takes at most NET_RECV_PER_FRAME waiting messages of the role's link or poll group and hands
// each to its handler, in the order received. Returns how many were taken.
static int gns__receive_batch(void)
{
    NetState* st = gns__st();
    TransportMessage* msgs[NET_RECV_PER_FRAME];
    int n = 0;
    // A participant reads its single link, a host the poll group that its accepted links were put
    // in. Neither applies while a participant waits to reconnect, and the result is then 0.
    if (st->role == NET_ROLE_CLIENT && st->connection)
        n = transport_receive_on_conn(s_gns.t, st->connection, msgs, NET_RECV_PER_FRAME);
    else if (st->role == NET_ROLE_HOST && st->poll_group)
        n = transport_receive_on_poll_group(s_gns.t, st->poll_group, msgs, NET_RECV_PER_FRAME);
    if (n < 0) return 0;
    for (int i = 0; i < n; i++) {
        TransportMessage* m = msgs[i];
        const int32_t len = (int32_t)m->size;
        if (st->role == NET_ROLE_HOST) {
            // Role and sender are tested again for each message because a handler may have changed
            // both. If the third of ten messages is a KICK, the session is over and the other
            // seven are released unread.
            if (gns__peer_index(m->conn) >= 0) {
                gns__count(m->conn, len, false);
                if (len > 0) gns__host_handle_msg(m->conn, (const uint8_t*)m->data, len);
            }
        } else if (st->role == NET_ROLE_CLIENT && m->conn == st->connection && m->conn) {
            gns__count(m->conn, len, false);
            if (len > 0) gns__client_handle_msg((const uint8_t*)m->data, len);
        }
        // Reached for ignored messages too, so that a batch cut short by a handler does not leak
        // the rest.
        transport_message_release(m);
    }
    return n;
}

// Before a closed link is released, what it delivered before closing is handled: a KICK or a
// REJECT sent just before a close must not be lost to it (nor a peer's last messages).
static void gns__receive_before_close(uint32_t conn)
{
    NetState* st = gns__st();
    // The host reads its poll group here, so messages of other peers are handled as well. The
    // limit of 64 batches keeps busy links from holding the status callback; the loop ends earlier
    // when conn is gone or nothing is waiting.
    for (int k = 0; k < 64; k++) {
        if (st->role == NET_ROLE_CLIENT && st->connection != conn) return;
        if (st->role == NET_ROLE_HOST && gns__peer_index(conn) < 0) return;
        if (gns__receive_batch() == 0) return;
    }
}

static void gns__on_status(Transport*, const TransportStatusChange* ch, void*)
{
    NetState* st = gns__st();
    const int state = ch->info.state;
    const uint32_t conn = ch->conn;
    net_log("%s status conn=%u state=%d old=%d end_reason=%d debug=\"%s\"",
            st->role == NET_ROLE_HOST ? "HOST" : st->role == NET_ROLE_CLIENT ? "CLIENT" : "NONE", conn, state,
            ch->old_state, ch->info.end_reason, ch->info.end_debug);
    if (state == TRANSPORT_STATE_CLOSED_BY_PEER || state == TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY) {
        // Runs before any decision below, because handling the last messages can end the session
        // or drop the peer. Role and connection are therefore read from st again afterwards, not
        // from earlier copies.
        gns__receive_before_close(conn);
        if (st->role == NET_ROLE_CLIENT && conn != st->connection) {
            gns__close(conn, nullptr, false);  // the session already ended on what arrived
            return;
        }
        if (st->role == NET_ROLE_HOST) {
            int i = gns__peer_index(conn);
            gns__close(conn, nullptr, false);
            if (i < 0) return;  // already dropped by this side
            // The link is closed before the application hears of it, and the index is looked up
            // again since the hook may have removed this entry or one before it.
            gns__hook("host_handle_msg: NetAppHook unregistered")->on_peer_leave(conn, true);
            i = gns__peer_index(conn);
            if (i >= 0) gns__peer_remove_at(i);
            gns__status("host: peer disconnected (%d)", st->peer_count);
        } else if (st->role == NET_ROLE_CLIENT && conn == st->connection) {
            gns__close(conn, nullptr, false);
            // The key exchange failed: the listener does not hold this code's secret (the host
            // restarted, the code is stale or mistyped) or something on the way changed the
            // exchange; the exchange cannot tell which. Another try would fail the same way.
            if (ch->info.end_reason == TRANSPORT_END_BAD_AUTH && !st->joined) {
                gns__client_end_session();
                gns__status("client: the join code is wrong or out of date, or the connection was changed on its way");
                return;
            }
            net_client_link_lost();
            gns__client_reconnecting_or("client: disconnected from host");
        } else {
            gns__close(conn, nullptr, false);
        }
        return;
    }
    if (state == TRANSPORT_STATE_CONNECTED && st->role == NET_ROLE_CLIENT && conn == st->connection) {
        // Lanes are set up before the first frame goes out. The HELLO must come first of all: the
        // host rejects a link whose first frame is anything else.
        gns__configure_lanes(conn);
        gns__send_hello(conn);
        return;
    }
    if (state == TRANSPORT_STATE_CONNECTING && st->role == NET_ROLE_HOST && ch->info.listen != 0 &&
        ch->info.listen == st->listen_socket) {
        // peer_count includes links still in their handshake, so those take up places too until
        // they join or run into NET_HANDSHAKE_MS.
        if (st->peer_count >= NET_MAX_PEERS) {
            // Accepted only to hear why: the REJECT goes out before the close.
            if (transport_accept(s_gns.t, conn) == TRANSPORT_OK) {
                gns__configure_lanes(conn);
                gns__send_reject(conn, NET_REJECT_FULL, false);
                gns__close(conn, "server full", true);
            } else {
                gns__close(conn, "server full", false);
            }
            gns__status("host: rejected (full)");
            return;
        }
        // Done before the accept so that early messages land in the group. The host receives from
        // the group alone and would not see a HELLO that arrived outside it.
        transport_conn_set_poll_group(s_gns.t, conn, st->poll_group);
        if (transport_accept(s_gns.t, conn) != TRANSPORT_OK) {
            gns__close(conn, "accept failed", false);
            gns__status("host: accept failed");
            return;
        }
        gns__configure_lanes(conn);
        {
            std::lock_guard<std::mutex> g(s_gns.table_mu);
            // The entry starts with joined at 0, which limits it to HELLO and keeps it out of
            // broadcasts and of the peer accessors. The count grows after the fields are filled,
            // all under the lock.
            NetPeer& p = st->peers[st->peer_count];
            p = NetPeer{};
            p.conn = conn;
            p.connected_at_ms = net_now_ms();
            st->peer_count++;
        }
        gns__status("host: peer connecting (%d)", st->peer_count);
    }
}

// ---- Host: handling frames --------------------------------------------------------------------

static void gns__host_handle_hello(int idx, const uint8_t* frame, int32_t len)
{
    NetState* st = gns__st();
    const NetAppHook* hook = gns__hook("host_handle_hello: NetAppHook unregistered");
    const uint32_t conn = st->peers[idx].conn;
    uint16_t proto = 0;
    uint32_t schema = 0;
    uint64_t token = 0;
    char id[37] = "", name[64] = "";
    // Fixed part of HELLO: kind 1, protocol 2, schema 4 and token 8 bytes. Id and name are
    // optional after it, so exactly 15 bytes is valid with both empty; an id of 2 and a name of 3
    // characters make 15 + 3 + 4 = 22.
    bool ok = len >= 15;
    if (ok) {
        NetRb rb;
        net_rb_init(&rb, frame + 1, (size_t)len - 1);
        net_rb_u16(&rb, &proto);
        net_rb_u32(&rb, &schema);
        for (int i = 0; i < 5; i++) token |= (uint64_t)frame[7 + i] << (8 * i);  // bytes 12..14 unread
        // The token was read straight from the frame, so the reader is moved past its 8 bytes by
        // hand. Position 14 counts from frame + 1 and is therefore frame[15], the length byte of
        // the id.
        rb.pos = 14;
        if (len > 15) ok = net_rb_str8(&rb, id, sizeof id);
        if (ok && net_rb_remaining(&rb) > 0) ok = net_rb_str8(&rb, name, sizeof name);
    }
    if (!ok) {
        gns__host_reject(conn, NET_REJECT_ORDER, "malformed HELLO");
        gns__status("host: rejected peer (malformed HELLO)");
        return;
    }
    // The checks run from the general to the particular: protocol, schema, token, then identity. A
    // peer of another version thus hears about the version, not about a token that it may encode
    // differently.
    if (proto != NET_PROTO_VERSION) {
        gns__host_reject(conn, NET_REJECT_PROTOCOL, "proto version mismatch");
        gns__status("host: rejected peer (proto v%u, want v%u)", proto, NET_PROTO_VERSION);
        return;
    }
    if (schema != net_schema_version()) {
        gns__host_reject(conn, NET_REJECT_SCHEMA, "schema version mismatch");
        gns__status("host: rejected peer (schema v%u, want v%u)", schema, net_schema_version());
        return;
    }
    if (token != (st->session_token & (NET_TOKEN_MAX - 1))) {
        gns__host_reject(conn, NET_REJECT_TOKEN, "bad session token");
        gns__status("host: rejected peer (bad token)");
        return;
    }
    // Identity is compared only when the peer gave one; peers without an id can join side by side.
    // The host's own id counts as taken, and entries not yet joined are skipped because their id
    // is not filled in.
    if (id[0]) {
        const char* own = g3_local_user_id();
        if (own && strcmp(own, id) == 0) {
            gns__host_reject(conn, NET_REJECT_IDENTITY, "duplicate identity (host)");
            gns__status("host: rejected peer (same identity as host)");
            return;
        }
        for (int i = 0; i < st->peer_count; i++) {
            if (i == idx || !st->peers[i].joined || !st->peers[i].user_id[0]) continue;
            if (strcmp(st->peers[i].user_id, id) == 0) {
                gns__host_reject(conn, NET_REJECT_IDENTITY, "duplicate identity (peer)");
                gns__status("host: rejected peer (identity already connected)");
                return;
            }
        }
    }
    // Both arrays are copied whole with their terminators, so the fields in NetPeer must hold at
    // least 37 and 64 bytes.
    memcpy(st->peers[idx].user_id, id, sizeof id);
    memcpy(st->peers[idx].display_name, name, sizeof name);
    uint8_t buf[8 + 64];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    net_wb_u8(&wb, NET_MSG_HELLO_OK);
    net_wb_u16(&wb, NET_PROTO_VERSION);
    net_wb_u32(&wb, net_schema_version());
    const char* own_name = g3_local_display_name();
    // A longer name is left out instead of cut. The participant accepts HELLO_OK without a name,
    // at 7 bytes; with 63 characters it is 7 + 1 + 63 = 71, within the 72 of the buffer.
    if (own_name && strlen(own_name) <= 63) net_wb_str8(&wb, own_name);
    net_send_counted(conn, buf, (int32_t)wb.pos);
    // HELLO_OK goes out before this hook because the hook may send to the new peer, and a
    // participant ends the session on another frame before HELLO_OK. joined is still 0 during the
    // call, so broadcasts from the hook skip this peer.
    hook->on_peer_join(conn, true, NET_PROTO_VERSION, NET_SCHEMA_VERSION, id, name);
    // The join hook may have dropped peers: find the entry again.
    idx = gns__peer_index(conn);
    if (idx < 0) return;
    NetPeer& p = st->peers[idx];
    p.joined = 1;
    // 0 makes gns__host_timers send the first PING at its next run. The pong time starts at now,
    // or the new peer would look silent since the clock began.
    p.last_ping_sent_ms = 0;
    p.last_pong_ms = p.token_time_ms = net_now_ms();
    p.tokens = NET_RATE_TOKENS;
    gns__status("host: peer accepted (%d)", st->peer_count);
}

static void gns__report_result(uint32_t conn, uint8_t kind, NetError r)
{
    if (r == NET_OK) return;
    if (r == NET_ERR_NOT_HANDLED) {
        // One report per kind until the testing reset, so a peer that keeps sending an unknown
        // kind does not flood the log or the status line. The array has 256 entries, one for each
        // value of the kind byte.
        if (s_gns.reported[kind]) return;
        s_gns.reported[kind] = 1;
        net_log("recv: unhandled kind %u from conn %u — frame dropped", kind, conn);
        gns__status("recv: unhandled kind %u — dropped", kind);
        return;
    }
    // A value at or past NET_ERR_COUNT is shown as NET_ERR_PROTOCOL, which keeps a hook's odd
    // return value out of net_strerror.
    gns__status("recv: hook %s (kind %u)", net_strerror(r < NET_ERR_COUNT ? r : NET_ERR_PROTOCOL), kind);
}

static void gns__host_handle_msg(uint32_t conn, const uint8_t* frame, int32_t len)
{
    NetState* st = gns__st();
    const NetAppHook* hook = gns__hook("host_handle_msg: NetAppHook unregistered");
    int idx = gns__peer_index(conn);
    if (idx < 0) return;
    // Callers pass len of at least 1, which this read and the len - 1 further down rely on.
    const uint8_t kind = frame[0];
    if (!st->peers[idx].joined) {
        if (kind == NET_MSG_HELLO) {
            gns__host_handle_hello(idx, frame, len);
        } else {
            gns__host_reject(conn, NET_REJECT_ORDER, "non-HELLO before HELLO");
            gns__status("host: rejected peer (non-HELLO first)");
        }
        return;
    }
    // Valid until a hook or a removal changes the table. The code below therefore finishes with p
    // before it calls a hook, and continues with conn.
    NetPeer& p = st->peers[idx];
    if (kind == NET_MSG_PING) {
        gns__answer_ping(conn, frame, len);
        return;
    }
    if (kind == NET_MSG_PONG) {
        // This is what keeps a host's peer alive: other traffic does not move last_pong_ms, so a
        // peer must answer PINGs even while it sends a lot.
        if (len >= 17) p.last_pong_ms = net_now_ms();
        return;
    }
    if (kind == NET_MSG_CLIENT_LEAVE) {
        net_log("HOST peer %u sent CLIENT_LEAVE", conn);
        hook->on_peer_leave(conn, true);
        idx = gns__peer_index(conn);
        if (idx >= 0) gns__peer_remove_at(idx);
        gns__close(conn, "client leaving", false);
        gns__status("host: peer left (%d)", st->peer_count);
        return;
    }
    // Blob frames cost no rate tokens: a file is many of them. The blob receiver takes them
    // before the application sees anything.
    if (kind >= NET_MSG_BLOB_BEGIN && kind <= NET_MSG_BLOB_END) {
        NetRb rb;
        net_rb_init(&rb, frame + 1, (size_t)(len - 1));
        net_recv_blob_frame(conn, &rb, kind);
        return;
    }
    uint64_t now = net_now_ms();
    // Whole refill steps since token_time_ms. The comparison guards the unsigned subtraction,
    // which would otherwise turn a clock slightly behind into a huge number of tokens.
    uint64_t n = now > p.token_time_ms ? (now - p.token_time_ms) / NET_RATE_REFILL_MS : 0;
    if (n > 0) {
        int64_t refilled = (int64_t)p.tokens + (int64_t)(n > (uint64_t)NET_RATE_TOKENS ? (uint64_t)NET_RATE_TOKENS : n);
        p.tokens = (int32_t)(refilled > NET_RATE_TOKENS ? (int64_t)NET_RATE_TOKENS : refilled);
        // Advances by the steps that were paid out, not to now, so the remainder counts next time.
        // If a step were 50 ms and 120 ms had passed, 2 tokens would be added and 20 ms carried
        // over.
        p.token_time_ms += n * NET_RATE_REFILL_MS;
    }
    // An empty bucket costs the peer its connection; frames are not delayed or dropped one by one.
    // PING, PONG, CLIENT_LEAVE and blob frames returned before this point and use no tokens.
    if (p.tokens <= 0) {
        // The peer was joined: the application hears it leave, or its per-connection state
        // would stay behind.
        hook->on_peer_leave(conn, true);
        gns__host_reject(conn, NET_REJECT_RATE, "rate limit");
        gns__status("host: peer dropped (rate limit)");
        return;
    }
    // Paid before the hook runs, because the hook may remove this peer and p would then refer to
    // another entry.
    p.tokens--;
    gns__report_result(conn, kind, hook->on_message(conn, kind, frame + 1, len - 1));
}

// ---- Participant: handling frames -------------------------------------------------------------

static void gns__client_status_for_reject(uint8_t reason, bool joined)
{
    if (joined) {
        if (reason == NET_REJECT_RATE)
            gns__status("client: host dropped us (rate limit)");
        else if (reason == NET_REJECT_STOPPING)
            gns__status("client: host shut down");
        else
            gns__status("client: host rejected (reason %u)", reason);
        return;
    }
    switch (reason) {
    case NET_REJECT_ORDER: gns__status("client: host rejected (protocol order)"); break;
    case NET_REJECT_PROTOCOL: gns__status("client: host requires different protocol version"); break;
    case NET_REJECT_SCHEMA: gns__status("client: host requires different schema version"); break;
    case NET_REJECT_TOKEN: gns__status("client: host rejected code (session changed?)"); break;
    case NET_REJECT_FULL: gns__status("client: host full"); break;
    case NET_REJECT_STOPPING: gns__status("client: host shutting down"); break;
    case NET_REJECT_RATE: gns__status("client: host rejected (rate limit)"); break;
    case NET_REJECT_IDENTITY: gns__status("client: host rejected (identity already in use)"); break;
    default: gns__status("client: host rejected (reason %u)", reason); break;
    }
}

static void gns__client_handle_msg(const uint8_t* frame, int32_t len)
{
    NetState* st = gns__st();
    const NetAppHook* hook = gns__hook("client_handle_msg: NetAppHook unregistered");
    // Kept in a local because ending the session zeroes st->connection.
    const uint32_t conn = st->connection;
    const uint8_t kind = frame[0];
    if (!st->joined) {
        if (kind == NET_MSG_REJECT) {
            // A REJECT without a reason byte reads as reason 0. The status text is set before the
            // session ends, and gns__client_end_session leaves it in place for the user.
            gns__client_status_for_reject(len >= 2 ? frame[1] : 0, false);
            gns__close(conn, "hello rejected", true);
            gns__client_end_session();
            return;
        }
        if (kind == NET_MSG_HELLO_OK) {
            uint16_t proto = 0;
            uint32_t schema = 0;
            char name[64] = "";
            NetRb rb;
            net_rb_init(&rb, frame + 1, (size_t)len - 1);
            // 7 bytes are kind, protocol and schema; the host's name may follow. The two versions
            // are handed to the join hook and not compared here, since the host has already
            // checked them against the HELLO.
            bool ok = len >= 7 && net_rb_u16(&rb, &proto) && net_rb_u32(&rb, &schema);
            if (ok && len > 7) ok = net_rb_str8(&rb, name, sizeof name);
            if (!ok) {
                gns__status("client: malformed HELLO_OK");
                gns__close(conn, "malformed HELLO_OK", true);
                gns__client_end_session();
                return;
            }
            memcpy(st->host_name, name, sizeof name);
            st->joined = 1;
            // A successful handshake is the point where the back-off starts over, so the next loss
            // waits 1000 ms again. Opening the link alone does not reset it.
            st->reconnect_attempt = 0;
            st->last_ping_ms = net_now_ms();
            uint8_t tb[5];
            gns__token_be(s_gns.client_token, tb);
            // Bound with the token of this session before the join hook runs, so the hook finds
            // the cache already tied to it.
            net_cache_bind_session(tb);
            hook->on_peer_join(0, false, proto, schema, "", st->host_name);
            gns__status("client: connected");
            return;
        }
        gns__status("client: unexpected message before HELLO_OK");
        gns__close(conn, "pre-hello msg", true);
        gns__client_end_session();
        return;
    }
    switch (kind) {
    case NET_MSG_REJECT:
        gns__client_status_for_reject(len >= 2 ? frame[1] : 0, true);
        gns__close(conn, "host reject post-handshake", true);
        gns__client_end_session();
        return;
    case NET_MSG_PING:
        // The participant measures silence by the host's PINGs and sends none itself. A PING below
        // 17 bytes neither counts as a sign of life nor gets an answer.
        if (len >= 17) st->last_ping_ms = net_now_ms();
        gns__answer_ping(conn, frame, len);
        return;
    case NET_MSG_PONG: return;
    case NET_MSG_KICK: {
        char reason[128] = "";
        // Byte 1 is the length of the text, which starts at byte 2. "bye" has frame[1] = 3 and
        // needs 5 bytes. Below 128 the text and its terminator fit in reason; a longer or
        // truncated one falls back to the plain message.
        if (len >= 2 && frame[1] < 128 && len >= 2 + frame[1]) {
            memcpy(reason, frame + 2, frame[1]);
            reason[frame[1]] = 0;
            gns__status("client: kicked (%s)", reason);
        } else {
            gns__status("client: kicked");
        }
        gns__close(conn, "kicked by host", true);
        gns__client_end_session();
        return;
    }
    case NET_MSG_BLOB_BEGIN:
    case NET_MSG_BLOB_CHUNK:
    case NET_MSG_BLOB_END: {
        // Everything from the host counts as connection 0, the one its blobs are tied to.
        NetRb rb;
        net_rb_init(&rb, frame + 1, (size_t)(len - 1));
        net_recv_blob_frame(0, &rb, kind);
        return;
    }
    default: gns__report_result(0, kind, hook->on_message(0, kind, frame + 1, len - 1)); return;
    }
}

// ---- Timers -----------------------------------------------------------------------------------

static void gns__host_timers(void)
{
    NetState* st = gns__st();
    const uint64_t now = net_now_ms();
    // Runs from the end because removing entry i moves only entries above it, which have been
    // visited. Going forward would skip the peer that slides into the gap.
    for (int i = st->peer_count - 1; i >= 0; i--) {
        if (i >= st->peer_count) continue;  // a hook removed entries behind us
        NetPeer& p = st->peers[i];
        if (!p.conn) continue;
        const uint32_t conn = p.conn;
        if (p.joined) {
            // The first comparison protects the unsigned difference when the pong time is equal to
            // or ahead of now. After the removal the loop must continue, as p no longer refers to
            // this peer.
            if (now > p.last_pong_ms && now - p.last_pong_ms > gns__allowance_ms(conn, nullptr)) {
                gns__close(conn, "heartbeat timeout", false);
                gns__hook("host_handle_msg: NetAppHook unregistered")->on_peer_leave(conn, true);
                int k = gns__peer_index(conn);
                if (k >= 0) gns__peer_remove_at(k);
                gns__status("host: peer timed out (%d)", st->peer_count);
                continue;
            }
            if (p.last_ping_sent_ms == 0 || now - p.last_ping_sent_ms >= NET_PING_INTERVAL_MS) {
                bool ok = false;
                gns__send_ping_pong(conn, NET_MSG_PING, ++s_gns.ping_seq,
                                    TRANSPORT_SEND_RELIABLE | TRANSPORT_SEND_NO_DELAY, false, &ok);
                // Noted only when the PING was sent or queued, so a failed one is tried again at
                // the next run and not after a full interval. These PINGs bypass the traffic
                // counters.
                if (ok) p.last_ping_sent_ms = now;
            }
        } else if (now > p.connected_at_ms && now - p.connected_at_ms > NET_HANDSHAKE_MS) {
            // The peer never joined, so the application has no state for it and on_peer_leave is
            // not called.
            gns__host_reject(conn, NET_REJECT_ORDER, "handshake timeout");
            gns__status("host: peer dropped (handshake timeout)");
        }
    }
}

static uint32_t gns__connect(uint32_t ipv4, uint16_t port, uint64_t token)
{
    // The secret must equal the one net_host_start gave the listener, hence the same helper.
    // Failure is reported as 0, which the rest of the module reads as no connection.
    uint8_t secret[5];
    gns__token_be(token, secret);
    int64_t h = transport_connect(s_gns.t, ipv4, port, secret, sizeof secret);
    return h > 0 ? (uint32_t)h : 0;
}

static void gns__client_timers(void)
{
    NetState* st = gns__st();
    const uint64_t now = net_now_ms();
    // Three exclusive phases follow, each ending in its own return: a link in its handshake, a
    // joined link, and no link with a reconnect due.
    if (st->connection && !st->joined) {
        if (now > st->connect_started_ms && now - st->connect_started_ms > NET_HANDSHAKE_MS) {
            net_log("CLIENT handshake timeout after %llums", (unsigned long long)(now - st->connect_started_ms));
            // Without HELLO sent the link never opened: nothing answered at the code's address.
            const bool answered = st->hello_sent != 0;
            gns__close(st->connection, "handshake timeout", false);
            // hello_sent was saved above because this call clears it. The call also decides the
            // role, so the status text is chosen afterwards.
            net_client_link_lost();
            if (!answered && st->role == NET_ROLE_CLIENT)
                gns__status("client: the host does not answer, trying again (attempt %d)...", st->reconnect_attempt);
            else if (!answered)
                gns__status("client: the host does not answer");
            else
                gns__client_reconnecting_or("client: handshake timeout");
        }
        return;
    }
    if (st->connection && st->joined && st->last_ping_ms) {
        int ping = -1;
        uint64_t allow = gns__allowance_ms(st->connection, &ping);
        if (now > st->last_ping_ms && now - st->last_ping_ms > allow) {
            net_log("CLIENT heartbeat silence: %llums since last PING (allowance %llums, ping %dms)",
                    (unsigned long long)(now - st->last_ping_ms), (unsigned long long)allow, ping);
            gns__close(st->connection, "heartbeat silence", false);
            net_client_link_lost();
            gns__client_reconnecting_or("client: disconnected (heartbeat silence)");
        }
        return;
    }
    // The cached symbols are decoded again for each attempt. An attempt number of at least 1 shows
    // that a link was lost, so a session that is just starting does not come through here.
    if (!st->connection && st->reconnect_attempt >= 1 && st->cached_code[0] && now >= st->next_reconnect_ms) {
        uint32_t ip = 0;
        uint16_t port = 0;
        uint64_t token = 0;
        if (!net_code_decode(st->cached_code, &ip, &port, &token)) {
            st->role = NET_ROLE_NONE;
            st->reconnect_attempt = 0;
            st->cached_code[0] = 0;
            gns__status("client: reconnect aborted (bad cached code)");
            return;
        }
        uint32_t h = gns__connect(ip, port, token);
        // A handle means that the attempt has begun, not that the host answered. If it comes to
        // nothing, the handshake limit above or a status change calls net_client_link_lost, which
        // raises the attempt number.
        if (h) {
            std::atomic_ref<uint32_t>(st->connection).store(h);
            st->hello_sent = 0;
            st->connect_started_ms = now;
            s_gns.client_token = token;
            gns__status("client: reconnecting (attempt %d)...", st->reconnect_attempt);
        } else {
            // Same delays as in net_client_link_lost, but read before the number is raised:
            // failing at attempt 1 waits 2000 ms and leaves attempt 2, failing at attempt 3 waits
            // 8000 ms.
            int shift = st->reconnect_attempt;
            st->next_reconnect_ms = now + (shift >= 3 ? 8000 : (uint64_t)1000 << shift);
            gns__status("client: reconnect failed (attempt %d)", st->reconnect_attempt);
            st->reconnect_attempt++;
        }
    }
}

// Asks the frame loop for the frame at which the next session deadline falls, so an idle
// window still runs its heartbeats, time-outs and reconnects.
static void gns__request_timer_frame(void)
{
    NetState* st = gns__st();
    if (st->role == NET_ROLE_NONE) return;
    const uint64_t now = net_now_ms();
    uint64_t next = now + NET_PING_INTERVAL_MS;
    // A deadline already past becomes now, which keeps next - now from wrapping below zero and
    // asks for a frame at once. A reconnect 2000 ms away asks for one in 2.0 seconds if that is
    // sooner than the PING interval.
    if (st->role == NET_ROLE_CLIENT && !st->connection && st->reconnect_attempt >= 1 && st->next_reconnect_ms < next)
        next = st->next_reconnect_ms > now ? st->next_reconnect_ms : now;
    if (st->role == NET_ROLE_CLIENT && st->connection && !st->joined) next = now + 1000;
    g3_request_frame_in((double)(next - now) / 1000.0);
}

// ---- Lifecycle --------------------------------------------------------------------------------

static void gns__warning(int, const char* text)
{
    // The latest warning is kept as well as printed, because net_host_start quotes it when no port
    // could be opened.
    snprintf(s_gns.last_warning, sizeof s_gns.last_warning, "%s", text ? text : "");
    fprintf(stderr, "GNS: %s\n", text ? text : "");
    fflush(stderr);
}

static void gns__wake(void*)
{
    if (s_gns.wake) s_gns.wake();
}

void net_set_wake(void (*wake)(void)) { s_gns.wake = wake; }
void net_wake(void) { gns__wake(nullptr); }

bool net_init(char* err, int err_cap)
{
    // A second call succeeds without doing anything, so gns__ready_to_start can bring the
    // transport up on demand.
    if (s_gns.up) return true;
    CHECK(net_app_hook_get(), "net_init: NetAppHook must be registered before net_init");
    net_blob_init();
    TransportDesc d = {};
    d.debug_level = TRANSPORT_DEBUG_WARNING;
    d.debug_fn = gns__warning;
    d.status_fn = gns__on_status;
    d.wake_fn = gns__wake;
    char why[128] = "";
    Transport* t = transport_create(&d, why, sizeof why);
    if (!t) {
        gns__copy(err, err_cap, why[0] ? why : "transport could not start");
        return false;
    }
    // Stand-ins for the library's global settings: the same time-out, buffers and rate bound.
    transport_config_set_int(t, TRANSPORT_CFG_TIMEOUT_CONNECTED_MS, 35000);
    // The connected time-out just set, 35 s, is longer than the widest heartbeat allowance of 30
    // s, so the session's own timers normally notice a silent link first. Both buffers are 8 MiB.
    transport_config_set_int(t, TRANSPORT_CFG_SEND_BUFFER_BYTES, 8388608);
    transport_config_set_int(t, TRANSPORT_CFG_SEND_RATE_MIN, 32768);
    transport_config_set_int(t, TRANSPORT_CFG_SEND_RATE_MAX, 67108864);
    transport_config_set_int(t, TRANSPORT_CFG_RECV_BUFFER_BYTES, 8388608);
    if (s_gns.clock_on) transport_testing_hold_timeouts(t, true);
    s_gns.t = t;
    // Needs s_gns.t, set just before: net_sim_apply returns early without a transport. This is how
    // settings made before the start take effect.
    net_sim_apply(&s_gns.sim);
    if (s_gns.correlation.load() == 0) s_gns.correlation = 1;
    s_gns.up = true;
    return true;
}

static bool gns__pct(float v) { return v >= 0.0f && v <= 100.0f; }  // false for NaN too

void net_sim_apply(const NetSim* sim)
{
    CHECK(sim, "net_sim_apply: null sim");
    CHECK(gns__pct(sim->loss_pct), "net_sim_apply: loss_pct outside 0..100");
    CHECK(sim->lag_ms >= 0 && sim->lag_ms <= 5000, "net_sim_apply: lag_ms outside 0..5000");
    CHECK(gns__pct(sim->reorder_pct), "net_sim_apply: reorder_pct outside 0..100");
    CHECK(gns__pct(sim->dup_pct), "net_sim_apply: dup_pct outside 0..100");
    // Stored before the transport is looked at, so a call made while it is down is not lost and
    // net_sim_get reports it either way.
    s_gns.sim = *sim;
    Transport* t = s_gns.t;
    if (!t) return;
    // Each setting goes to both directions of this instance (a receive key follows its send key).
    auto both_f = [t](int send_key, float v) {
        transport_config_set_float(t, send_key, v);
        transport_config_set_float(t, send_key + 1, v);
    };
    auto both_i = [t](int send_key, int32_t v) {
        transport_config_set_int(t, send_key, v);
        transport_config_set_int(t, send_key + 1, v);
    };
    both_f(TRANSPORT_CFG_SIM_LOSS_SEND_PCT, sim->loss_pct);
    both_i(TRANSPORT_CFG_SIM_LAG_SEND_MS, sim->lag_ms);
    both_f(TRANSPORT_CFG_SIM_REORDER_SEND_PCT, sim->reorder_pct);
    transport_config_set_int(t, TRANSPORT_CFG_SIM_REORDER_TIME_MS, sim->reorder_time_ms);
    both_f(TRANSPORT_CFG_SIM_DUP_SEND_PCT, sim->dup_pct);
    transport_config_set_int(t, TRANSPORT_CFG_SIM_DUP_TIME_MAX_MS, 10);
    both_f(TRANSPORT_CFG_SIM_JITTER_SEND_PCT, sim->jitter_pct);
    both_i(TRANSPORT_CFG_SIM_JITTER_SEND_MAX_MS, sim->jitter_max_ms);
    both_i(TRANSPORT_CFG_SIM_RATE_SEND, sim->rate_limit);
    // With a rate limit in force the burst is set to the same number. Below 1 the burst keeps its
    // previous setting.
    if (sim->rate_limit >= 1) both_i(TRANSPORT_CFG_SIM_BURST_SEND, sim->rate_limit);
}

void net_sim_get(NetSim* out)
{
    CHECK(out, "net_sim_get: null out");
    *out = s_gns.sim;
}

void net_shutdown(void)
{
    if (!s_gns.up) return;
    // Both calls test the role, so at most one does anything. They must come while the transport
    // is up, since the farewell messages are sent through it.
    net_host_stop();
    net_client_disconnect();
    // Closing messages and lingering links are served meanwhile.
    const uint64_t start = net_now_ms();
    // Up to 50 rounds of 5 ms, about 250 ms. The round count matters when a test holds the clock:
    // the elapsed time then stays 0 and would not end the loop.
    for (int i = 0; i < 50 && net_now_ms() - start < 250; i++) {
        transport_run_callbacks(s_gns.t);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    transport_destroy(s_gns.t);
    s_gns.t = nullptr;
    s_gns.up = false;
    net_blob_shutdown();
    std::lock_guard<std::mutex> g(s_gns.backlog_mu);
    s_gns.backlogs.clear();
}

void net_state_testing_reset(void) { *gns__st() = NetState{}; }

void net_gns_testing_reset(void)
{
    // Destroys the transport without farewell messages or hook calls, unlike net_shutdown. The
    // wake function stays registered.
    if (s_gns.t) transport_destroy(s_gns.t);
    s_gns.t = nullptr;
    s_gns.up = false;
    s_gns.ping_seq = 0;
    s_gns.correlation = 1;
    memset(s_gns.reported, 0, sizeof s_gns.reported);
    s_gns.client_token = 0;
    s_gns.stop = false;
    s_gns.clock_on = false;
    s_gns.clock_ms = 0;
    s_gns.ipv4_override = 0;
    s_gns.last_warning[0] = 0;
    s_gns.sim = NetSim{};
    {
        std::lock_guard<std::mutex> g(s_gns.backlog_mu);
        s_gns.backlogs.clear();
    }
    *gns__st() = NetState{};
}

void net_testing_deliver(uint32_t conn, const uint8_t* frame, int32_t len)
{
    NetState* st = gns__st();
    if (!frame || len <= 0) return;
    // Hands a frame to the handler as if it had arrived, without the transport and without
    // counting its bytes. The connection must be in the peer table or be the participant's own.
    if (st->role == NET_ROLE_HOST && gns__peer_index(conn) >= 0) gns__host_handle_msg(conn, frame, len);
    if (st->role == NET_ROLE_CLIENT && conn && conn == st->connection) gns__client_handle_msg(frame, len);
}

void net_testing_add_peer(uint32_t conn, bool joined, uint64_t now_ms)
{
    NetState* st = gns__st();
    // Adds a table entry with no link behind it. Its last PING time stays 0, so the first timer
    // run tries to ping it if joined is true. A full table or connection 0 changes nothing.
    if (st->peer_count >= NET_MAX_PEERS || !conn) return;
    NetPeer& p = st->peers[st->peer_count++];
    p = NetPeer{};
    p.conn = conn;
    p.joined = joined;
    p.connected_at_ms = p.last_pong_ms = p.token_time_ms = now_ms;
    p.tokens = NET_RATE_TOKENS;
}

void net_testing_run_timers(void)
{
    if (gns__st()->role == NET_ROLE_HOST) gns__host_timers();
    if (gns__st()->role == NET_ROLE_CLIENT) gns__client_timers();
}

NetState* net_state_get(void) { return gns__st(); }
uint32_t net_schema_version(void) { return NET_SCHEMA_VERSION; }

void net_poll(void)
{
    if (!s_gns.up) return;
    NetState* st = gns__st();
    // Status changes come first, and they may end or replace the session. The steps below
    // therefore read role and connection from st each time.
    transport_run_callbacks(s_gns.t);
    // Links whose backlog overflowed are given up: a skipped frame would corrupt the peer.
    for (uint32_t conn : gns__backlog_drain()) {
        // The backlog lock was released when gns__backlog_drain returned, so gns__close may take
        // it here. A connection that belongs to neither role any more is passed over.
        if (st->role == NET_ROLE_HOST) {
            int i = gns__peer_index(conn);
            gns__close(conn, "send backlog full", false);
            if (i >= 0) {
                gns__hook("host_handle_msg: NetAppHook unregistered")->on_peer_leave(conn, true);
                i = gns__peer_index(conn);
                if (i >= 0) gns__peer_remove_at(i);
                gns__status("host: peer dropped (send backlog full)");
            }
        } else if (st->role == NET_ROLE_CLIENT && conn == st->connection) {
            gns__close(conn, "send backlog full", false);
            net_client_link_lost();
            gns__client_reconnecting_or("client: disconnected (send backlog full)");
        }
    }
    if (st->role != NET_ROLE_HOST && st->role != NET_ROLE_CLIENT) return;
    if (st->role == NET_ROLE_HOST && !st->poll_group) return;
    // Messages are read before the timers run, so a PING or PONG in this batch still counts before
    // its link is judged silent, for example after a long frame.
    gns__receive_batch();
    if (st->role == NET_ROLE_HOST) gns__host_timers();
    if (st->role == NET_ROLE_CLIENT) gns__client_timers();
    gns__request_timer_frame();
}

// ---- Session operations -----------------------------------------------------------------------

uint32_t net_local_ipv4(void)
{
    if (s_gns.ipv4_override) return s_gns.ipv4_override;
    // The interface of the default route is the one peers most likely reach; any other that is
    // up and not a loopback comes next.
    char default_if[IF_NAMESIZE + 1] = "";
    if (FILE* f = fopen("/proc/net/route", "r")) {
        char line[256], name[IF_NAMESIZE + 1];
        unsigned long dest = 1, flags = 0;
        // The first match wins, with fields name, destination, gateway (skipped) and flags.
        // Destination 0 marks a default route and flag bit 1 a route that is up. The header line
        // gives no three fields, so it is not taken for a route.
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "%16s %lx %*x %lx", name, &dest, &flags) == 3 && dest == 0 && (flags & 1)) {
                snprintf(default_if, sizeof default_if, "%s", name);
                break;
            }
        fclose(f);
    }
    uint32_t best = 0;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
            if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
            uint32_t ip = ((struct sockaddr_in*)a->ifa_addr)->sin_addr.s_addr;
            if (!ip) continue;
            // The default route's interface ends the search. Until it is found, best keeps the
            // first usable address, which remains the answer when there is no default route or its
            // interface has no IPv4 address.
            if (default_if[0] && strcmp(a->ifa_name, default_if) == 0) {
                best = ip;
                break;
            }
            if (!best) best = ip;
        }
        freeifaddrs(list);
    }
    // Without a usable interface the result is the loopback address, in network order like the
    // others, so a host can still be joined from the same machine.
    return best ? best : htonl(INADDR_LOOPBACK);
}

// Steps 1-2 of hosting and joining: no role yet, and the transport up. `who` prefixes the
// status line ("host", "client").
static bool gns__ready_to_start(const char* who, char* err, int err_cap)
{
    if (gns__st()->role != NET_ROLE_NONE) {
        gns__copy(err, err_cap, "already in use");
        gns__status("%s: already in use", who);
        return false;
    }
    if (!s_gns.up) {
        char why[NET_ERR_TEXT_CAP] = "";
        if (!net_init(why, sizeof why)) {
            gns__copy(err, err_cap, why);
            gns__status("%s: net_init failed: %s", who, why);
            return false;
        }
    }
    return true;
}

bool net_host_start(char* err, int err_cap)
{
    NetState* st = gns__st();
    if (!gns__ready_to_start("host", err, err_cap)) return false;
    // Cleared so that a failure below does not quote a warning left from earlier.
    s_gns.last_warning[0] = 0;
    // The token is the listener's secret: it must exist before the port is opened.
    uint64_t token = 0;
    if (!net_gen_session_token(&token)) {
        gns__copy(err, err_cap, "CSPRNG unavailable");
        gns__status("host: CSPRNG unavailable");
        return false;
    }
    uint8_t secret[5];
    gns__token_be(token, secret);
    int64_t listen = 0;
    // Takes the first port in the range that can be opened, so several hosts can run on one
    // machine. The port ends up in the join code and need not be NET_PORT_FIRST.
    for (int port = NET_PORT_FIRST; port <= NET_PORT_LAST; port++) {
        listen = transport_listen_open(s_gns.t, 0, (uint16_t)port, secret, sizeof secret);
        if (listen > 0) break;
    }
    if (listen <= 0) {
        char why[300];
        snprintf(why, sizeof why, "CreateListenSocketIP failed: %s", s_gns.last_warning[0] ? s_gns.last_warning : "unknown");
        gns__copy(err, err_cap, why);
        gns__status("host: %s", why);
        return false;
    }
    TransportPollGroup group = transport_poll_group_create(s_gns.t);
    if (!group) {
        // The listener is closed again, or the port would stay taken while the role is still
        // NET_ROLE_NONE.
        transport_listen_close(s_gns.t, (TransportListen)listen);
        gns__copy(err, err_cap, "CreatePollGroup failed");
        gns__status("host: CreatePollGroup failed");
        return false;
    }
    uint32_t bound_ip = 0;
    uint16_t port = 0;
    transport_listen_address(s_gns.t, (TransportListen)listen, &bound_ip, &port);
    st->listen_socket = (uint32_t)listen;
    st->poll_group = group;
    st->port = port;
    st->host_address = net_local_ipv4();
    st->session_token = token;
    st->role = NET_ROLE_HOST;
    st->peer_count = 0;
    char* name = g3_local_display_name();
    // An empty name is filled from USER, then LOGNAME, then "host", so participants see something
    // in HELLO_OK. A null name is left alone.
    if (name && !name[0]) {
        const char* user = getenv("USER");
        if (!user || !user[0]) user = getenv("LOGNAME");
        g3_set_local_display_name(user && user[0] ? user : "host");
    }
    // The address is already in network order, as the encoder expects. The token in the code is
    // the one behind the listener's secret and the HELLO check, so all three must come from the
    // same draw.
    if (!net_code_encode(st->host_address, st->port, token, st->join_code, sizeof st->join_code))
        st->join_code[0] = 0;
    gns__status("host: listening on port %u", st->port);
    return true;
}

void net_host_stop(void)
{
    NetState* st = gns__st();
    if (st->role != NET_ROLE_HOST) return;
    // Fetched without gns__hook, so that stopping works with no hook registered.
    const NetAppHook* hook = net_app_hook_get();
    // Every peer hears why and the application forgets each one: its per-connection state
    // would outlive the session otherwise.
    while (st->peer_count > 0) {
        // A copy, because the removal clears the slot while connection and joined flag are still
        // needed. Taking the last entry each time means nothing has to be moved.
        NetPeer p = st->peers[st->peer_count - 1];
        if (p.conn) {
            if (p.joined) gns__send_reject(p.conn, NET_REJECT_STOPPING, false);
            gns__close(p.conn, "host stopping", true);
        }
        gns__peer_remove_at(st->peer_count - 1);
        // Called after the entry is gone, so a hook that walks the peers does not find the one
        // leaving. Peers still in the handshake are reported as well, though they get no REJECT.
        if (p.conn && hook) hook->on_peer_leave(p.conn, true);
    }
    if (st->poll_group) transport_poll_group_destroy(s_gns.t, st->poll_group);
    if (st->listen_socket) transport_listen_close(s_gns.t, st->listen_socket);
    st->role = NET_ROLE_NONE;
    st->listen_socket = 0;
    st->poll_group = 0;
    st->session_token = 0;
    st->join_code[0] = 0;
    st->peer_count = 0;
    st->port = 0;
    gns__status("host: stopped");
}

bool net_client_connect(const char* code, char* err, int err_cap)
{
    NetState* st = gns__st();
    if (!gns__ready_to_start("client", err, err_cap)) return false;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint64_t token = 0;
    // A bad code fails before anything is opened or stored, so the role stays NET_ROLE_NONE and
    // the user can simply try again.
    if (!code || !net_code_decode(code, &ip, &port, &token)) {
        gns__copy(err, err_cap, "invalid code");
        gns__status("client: invalid code");
        return false;
    }
    uint32_t h = gns__connect(ip, port, token);
    if (!h) {
        gns__copy(err, err_cap, "ConnectByIPAddress failed");
        gns__status("client: ConnectByIPAddress failed");
        return false;
    }
    std::atomic_ref<uint32_t>(st->connection).store(h);
    st->role = NET_ROLE_CLIENT;
    st->joined = 0;
    st->hello_sent = 0;
    st->connect_started_ms = net_now_ms();
    st->reconnect_attempt = 0;
    st->next_reconnect_ms = 0;
    // Stores the bare symbols for reconnects: a code typed with spaces or dashes could be longer
    // than the field. From here on, a lost link is retried instead of ending the session.
    net_code_symbols(code, st->cached_code, sizeof st->cached_code);
    s_gns.client_token = token;
    gns__status("client: connecting...");
    return true;
}

void net_client_disconnect(void)
{
    NetState* st = gns__st();
    if (st->role != NET_ROLE_CLIENT) return;
    if (st->connection) {
        // A leave message before HELLO would be a protocol error at the host. After HELLO it is in
        // order even without HELLO_OK, since lane 0 keeps the sequence.
        if (st->hello_sent) {
            const uint8_t leave = NET_MSG_CLIENT_LEAVE;
            net_send_counted(st->connection, &leave, 1);
        }
        gns__close(st->connection, "client disconnect", true);
    }
    // A link already lost told the application then: it hears of the end once.
    gns__client_end_session();
    gns__status("client: disconnected");
}

void net_host_kick_peer(int32_t n, const char* reason)
{
    NetState* st = gns__st();
    if (st->role != NET_ROLE_HOST || n < 0) return;
    // n counts joined peers only, so it is turned into a connection at once; the connection stays
    // the same when the table shifts.
    uint32_t conn = net_host_peer_conn(n);
    if (!conn) return;
    const char* why = reason ? reason : "kicked";
    size_t len = strlen(why);
    // A reason beyond the limit is not sent, but the peer is still closed. 255 is what the length
    // byte can hold, and the frame is 2 + len bytes: "bye" makes 5.
    if (len <= NET_KICK_REASON_MAX && len <= 255) {
        uint8_t buf[2 + 255];
        buf[0] = NET_MSG_KICK;
        buf[1] = (uint8_t)len;
        memcpy(buf + 2, why, len);
        net_send_counted(conn, buf, (int32_t)(2 + len));
    }
    gns__close(conn, "kicked", true);
    gns__hook("host_handle_msg: NetAppHook unregistered")->on_peer_leave(conn, true);
    int i = gns__peer_index(conn);
    if (i >= 0) gns__peer_remove_at(i);
}

// ---- Accessors --------------------------------------------------------------------------------

static const NetPeer* gns__joined_peer(int32_t n)
{
    NetState* st = gns__st();
    if (n < 0) return nullptr;
    // n is a position among joined peers, not a table index. With slots 0, 2 and 3 joined and slot
    // 1 in its handshake, n = 1 returns slot 2. The pointer and the position hold until a peer is
    // added, joins or leaves.
    for (int i = 0; i < st->peer_count; i++)
        if (st->peers[i].joined && n-- == 0) return &st->peers[i];
    return nullptr;
}

int32_t net_state_role(void) { return gns__st()->role; }
const char* net_join_code(void) { return gns__st()->join_code; }
bool net_client_is_joined(void) { return gns__st()->role == NET_ROLE_CLIENT && gns__st()->joined; }
const char* net_host_display_name(void) { return gns__st()->host_name; }

void net_client_traffic(uint64_t* out_sent, uint64_t* out_received)
{
    NetState* st = gns__st();
    if (out_sent) *out_sent = gns__counter_get(&st->bytes_sent);
    if (out_received) *out_received = gns__counter_get(&st->bytes_received);
}

int32_t net_host_joined_peer_count(void)
{
    NetState* st = gns__st();
    int32_t n = 0;
    for (int i = 0; i < st->peer_count; i++) n += st->peers[i].joined != 0;
    return n;
}

bool net_host_peer_connected_secs(int32_t n, uint64_t* out_secs)
{
    const NetPeer* p = gns__joined_peer(n);
    if (out_secs) *out_secs = 0;
    if (!p) return false;
    uint64_t now = net_now_ms();
    // Counted from the accept, so the handshake is included, and rounded down: 2900 ms gives 2. A
    // clock not past the start leaves the 0 set above.
    if (out_secs && now > p->connected_at_ms) *out_secs = (now - p->connected_at_ms) / 1000;
    return true;
}

bool net_host_peer_traffic(int32_t n, uint64_t* out_sent, uint64_t* out_received)
{
    // The cast is there because atomic_ref needs a non-const object; the entry is only read.
    // Outputs are zeroed first, so they are defined when the peer does not exist.
    NetPeer* p = (NetPeer*)gns__joined_peer(n);
    if (out_sent) *out_sent = 0;
    if (out_received) *out_received = 0;
    if (!p) return false;
    if (out_sent) *out_sent = gns__counter_get(&p->bytes_sent);
    if (out_received) *out_received = gns__counter_get(&p->bytes_received);
    return true;
}

bool net_host_peer_identity(int32_t n, char* id, int id_cap, char* name, int name_cap)
{
    const NetPeer* p = gns__joined_peer(n);
    // Without such a peer both texts become empty, so a caller that ignores the result does not
    // show an old name.
    gns__copy(id, id_cap, p ? p->user_id : "");
    gns__copy(name, name_cap, p ? p->display_name : "");
    return p != nullptr;
}

uint32_t net_host_peer_conn(int32_t n)
{
    const NetPeer* p = gns__joined_peer(n);
    return p ? p->conn : 0;
}

const char* net_local_display_name(void) { return g3_local_display_name(); }
void net_set_local_display_name(const char* name) { g3_set_local_display_name(name); }
