// transport: reliable, encrypted messages over UDP between program instances, in the shape
// the collaboration layer expects of its network library: listen sockets, connections with
// two prioritised lanes, poll groups, connection-status changes delivered when the program
// runs the callbacks, real-time status, configuration values and a simulated network.
// Built over ENet: one service thread per ENet host makes every ENet call under that host's
// lock; program threads hand sends over through queues and take received messages and status
// changes out of queues. Before ENet sees a byte, the two sockets run a password-authenticated
// key exchange on the session's shared secret; from then on every UDP datagram between them,
// ENet's own commands included, is sealed with AES-256-GCM, counted and checked against
// replays, and a datagram that fails is dropped before ENet parses it.
// Memory before authentication: a listener keeps a fixed table of 512 half-open handshakes
// (about 130 KB, made when it opens; at most 4 per source address, and a stateless cookie
// round trip first once 16 are open or a source has its 4) and allocates nothing for any other
// datagram from a peer without a finished handshake, so a flood of unauthenticated datagrams
// does not grow the process. ENet itself serves at most 272 peers per listener (256 for the
// session and a margin for the ones it turns away); an authenticated peer makes it hold at most
// 256 KB of received data, and the layer at most one unfinished message per lane.
// Threads: every function may be called from any thread; status callbacks run on the thread
// that calls transport_run_callbacks.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
    TRANSPORT_LANES = 2,
    TRANSPORT_MESSAGE_MAX = 512 * 1024,  // largest message a send accepts or a peer may deliver
    TRANSPORT_CONN_MAX = 1024,           // connections of one instance, open or lingering
    TRANSPORT_LISTEN_MAX = 8,
    TRANSPORT_POLL_GROUP_MAX = 16,
    TRANSPORT_END_DEBUG_BYTES = 128,     // close texts are cut to 127 bytes
    TRANSPORT_SECRET_MAX = 64,           // bytes of the shared secret of a listener or connection
};

typedef uint32_t TransportConn;       // 0 = none
typedef uint32_t TransportListen;     // 0 = none
typedef uint32_t TransportPollGroup;  // 0 = none
struct Transport;

// Result codes (negative) of the calls that can fail.
enum {
    TRANSPORT_OK = 0,
    TRANSPORT_ERR_INVALID = -1,        // unknown handle, bad argument
    TRANSPORT_ERR_NO_CONNECTION = -2,  // the connection is closed or closing
    TRANSPORT_ERR_LIMIT = -3,          // the send buffer is full: try again later
    TRANSPORT_ERR_TOO_BIG = -4,        // larger than TRANSPORT_MESSAGE_MAX
    TRANSPORT_ERR_BUSY = -5,           // address in use
    TRANSPORT_ERR_FAIL = -6,           // system or library failure (a warning says which)
    TRANSPORT_ERR_TABLE_FULL = -7,
};

// Connection states. Transitions, and who causes them:
//   none → connecting            transport_connect, or a peer arrives on a listen socket
//   connecting → connected       listening side: transport_accept; connecting side: the
//                                listener accepted (keys are agreed before either hears of it)
//   connecting|connected → closed_by_peer            the peer closed (with its reason)
//   connecting|connected → problem_detected_locally  time-out, failed authentication (the
//                                                     connecting side with another secret, or
//                                                     a relay in the middle), malformed data,
//                                                     counter at its end, a local failure
//   any → none                   transport_close (the handle is then gone)
enum TransportState {
    TRANSPORT_STATE_NONE = 0,
    TRANSPORT_STATE_CONNECTING = 1,
    TRANSPORT_STATE_CONNECTED = 3,
    TRANSPORT_STATE_CLOSED_BY_PEER = 4,
    TRANSPORT_STATE_PROBLEM_DETECTED_LOCALLY = 5,
};

// End reasons. The program's own close reasons are 1 to 999 and travel to the peer; the
// layer's own start at 1000.
enum {
    TRANSPORT_END_INVALID = 0,
    TRANSPORT_END_APP_MAX = 999,
    TRANSPORT_END_TIMEOUT = 1001,          // no answer within the connected time-out
    TRANSPORT_END_BAD_AUTH = 1002,         // the peer did not prove the shared secret
    TRANSPORT_END_MALFORMED = 1003,        // an authenticated peer broke the protocol
    TRANSPORT_END_NONCE_EXHAUSTED = 1004,  // the link's datagram counter reached its end
    TRANSPORT_END_LISTEN_CLOSED = 1005,    // its listen socket was closed
    TRANSPORT_END_PEER_GONE = 1006,        // the peer vanished without a close notice
    TRANSPORT_END_LOCAL_FAILURE = 1007,    // this side failed (memory, ENet, the cipher library)
};

// Send flags. Every send is reliable; the flag says so explicitly, as callers write it.
enum {
    TRANSPORT_SEND_NO_DELAY = 1,
    TRANSPORT_SEND_RELIABLE = 8,
};

// Debug output levels; the function gets messages at or above the level set at init.
enum { TRANSPORT_DEBUG_BUG = 1, TRANSPORT_DEBUG_ERROR = 2, TRANSPORT_DEBUG_IMPORTANT = 3, TRANSPORT_DEBUG_WARNING = 4,
       TRANSPORT_DEBUG_MSG = 5, TRANSPORT_DEBUG_VERBOSE = 6 };

struct TransportConnInfo {
    TransportListen listen;      // the listen socket it arrived on; 0 for outgoing connections
    uint32_t remote_ipv4;        // network byte order
    uint16_t remote_port;
    int64_t user_data;
    int state;                   // TransportState
    int end_reason;
    char end_debug[TRANSPORT_END_DEBUG_BYTES];
};

struct TransportStatusChange {
    TransportConn conn;
    TransportConnInfo info;      // as of this change
    int old_state;
};

struct TransportRealtimeStatus {
    int state;
    int ping_ms;                 // smoothed round trip; -1 while unknown
    int64_t queued_reliable_bytes;  // handed to the layer, not yet acknowledged by the peer
    int64_t queued_lane_bytes[TRANSPORT_LANES];
};

// A received message, or one allocated for a batch send. Release every received message
// once; a message given to transport_send_messages belongs to the layer from then on.
struct TransportMessage {
    void* data;
    uint32_t size;
    TransportConn conn;
    int lane;
    int flags;
    int64_t conn_user_data;
    int64_t message_number;      // per connection and lane, from 1
};

typedef void (*TransportDebugFn)(int level, const char* text);
typedef void (*TransportStatusFn)(Transport* t, const TransportStatusChange* change, void* context);
// Called on a service thread, under the layer's lock, when a received message or a status change
// starts to wait: it may only signal (wake a loop), never call into the layer.
typedef void (*TransportWakeFn)(void* context);

struct TransportDesc {
    int debug_level;             // 0 = TRANSPORT_DEBUG_WARNING
    TransportDebugFn debug_fn;   // null: nothing is printed
    TransportStatusFn status_fn; // null: status changes are dropped
    void* status_context;
    TransportWakeFn wake_fn;     // null: nobody is woken
    void* wake_context;
};

// ---- Lifecycle. create starts an instance (no thread yet: each ENet host brings its own);
// null with a reason in `err` when ENet cannot start or when its datagrams would not pass the
// layer's sealing (checked once per process: the layer's socket functions take the place of
// ENet's, and a build of ENet that bypassed them would send in the clear). destroy stops every
// service thread and drops every connection at once, without notices; pending callbacks are
// discarded.
Transport* transport_create(const TransportDesc* desc, char* err, int err_cap);
void transport_destroy(Transport* t);  // null is ignored

// ---- Configuration values, instance-wide, applied to connections made afterwards (the
// simulated network and rate bounds apply at once). False for an unknown key or a value
// outside its range.
enum TransportConfigKey {
    TRANSPORT_CFG_TIMEOUT_CONNECTED_MS = 1,  // int, 1,000 .. 600,000; default 35,000
    TRANSPORT_CFG_SEND_BUFFER_BYTES,         // int, sends fail with LIMIT beyond this; default 8 MiB
    TRANSPORT_CFG_RECV_BUFFER_BYTES,         // int, received bytes waiting for the program before
                                             // the host stops reading (the peer then retransmits)
    TRANSPORT_CFG_SEND_RATE_MIN,             // int bytes/s, kept for callers; has no effect here
    TRANSPORT_CFG_SEND_RATE_MAX,             // int bytes/s per connection; 0 = no limit (default)
    TRANSPORT_CFG_SIM_LOSS_SEND_PCT,         // float 0..100: simulated network, per datagram,
    TRANSPORT_CFG_SIM_LOSS_RECV_PCT,         //   on this instance's sending and receiving side
    TRANSPORT_CFG_SIM_LAG_SEND_MS,           // int 0..5,000
    TRANSPORT_CFG_SIM_LAG_RECV_MS,
    TRANSPORT_CFG_SIM_REORDER_SEND_PCT,      // float 0..100: share held back by the reorder time
    TRANSPORT_CFG_SIM_REORDER_RECV_PCT,
    TRANSPORT_CFG_SIM_REORDER_TIME_MS,       // int 0..5,000
    TRANSPORT_CFG_SIM_DUP_SEND_PCT,          // float 0..100
    TRANSPORT_CFG_SIM_DUP_RECV_PCT,
    TRANSPORT_CFG_SIM_DUP_TIME_MAX_MS,       // int 0..5,000: the copy comes up to this much later
    TRANSPORT_CFG_SIM_JITTER_SEND_PCT,       // float 0..100
    TRANSPORT_CFG_SIM_JITTER_RECV_PCT,
    TRANSPORT_CFG_SIM_JITTER_SEND_MAX_MS,    // int 0..5,000
    TRANSPORT_CFG_SIM_JITTER_RECV_MAX_MS,
    TRANSPORT_CFG_SIM_RATE_SEND,             // int bytes/s, 0 = no limit
    TRANSPORT_CFG_SIM_RATE_RECV,
    TRANSPORT_CFG_SIM_BURST_SEND,            // int bytes that may pass at once; default 16,384
    TRANSPORT_CFG_SIM_BURST_RECV,
    TRANSPORT_CFG_KEY_END
};
bool transport_config_set_int(Transport* t, int key, int32_t value);
bool transport_config_set_float(Transport* t, int key, float value);
bool transport_config_get_int(Transport* t, int key, int32_t* out);
bool transport_config_get_float(Transport* t, int key, float* out);

// ---- Listen sockets. Binds exactly ipv4:port (network-order address, 0 = any; port 0 lets
// the system choose) without address reuse. Only peers that connect with the same `secret`
// (1 to TRANSPORT_SECRET_MAX bytes, copied) complete a connection; the others are never
// reported. Returns the handle, TRANSPORT_ERR_BUSY when the port is taken,
// TRANSPORT_ERR_INVALID for a missing or over-long secret, or another negative code (cast:
// the handle is never negative).
int64_t transport_listen_open(Transport* t, uint32_t ipv4, uint16_t port, const void* secret, uint32_t secret_len);
// Connections that arrived on it and are still open are closed without linger; it stops
// receiving at once.
void transport_listen_close(Transport* t, TransportListen listen);
bool transport_listen_address(Transport* t, TransportListen listen, uint32_t* out_ipv4, uint16_t* out_port);

// ---- Connections. connect starts an outgoing connection (state connecting) to a listener
// that holds the same `secret` (1 to TRANSPORT_SECRET_MAX bytes); a status change reports
// connected or the failure: TRANSPORT_END_BAD_AUTH when the listener (or whoever answered in
// its place) does not hold the secret, TRANSPORT_END_TIMEOUT when it is not connected within the
// connected time-out set when it started (under loss the opening is retried every 200 ms until
// then). Each connect to an address with no other connection of this instance open makes a
// fresh key exchange: one guess of the secret per attempt.
// accept lets a connection that arrived on a listen socket complete; close ends any connection:
// `reason` reaches the peer as its end reason (the program's reasons are 1 to 999). With
// `linger` every message already sent is delivered and acknowledged first, within the
// connected time-out, and the debug text follows them; without linger the text is sent once
// beside the disconnect and is lost when that datagram is (the peer then reads "closed by
// peer"). The handle is invalid after close and no further status change names it.
int64_t transport_connect(Transport* t, uint32_t ipv4, uint16_t port, const void* secret, uint32_t secret_len);
int transport_accept(Transport* t, TransportConn conn);
int transport_close(Transport* t, TransportConn conn, int reason, const char* debug, bool linger);
bool transport_conn_info(Transport* t, TransportConn conn, TransportConnInfo* out);
int transport_conn_set_user_data(Transport* t, TransportConn conn, int64_t user_data);
int64_t transport_conn_user_data(Transport* t, TransportConn conn);  // -1 for an unknown handle

// Lanes: `count` 1 or 2, lower priority numbers are served first; lanes of equal priority
// share by weight (1 .. 65535). Every connection starts with one lane.
int transport_configure_lanes(Transport* t, TransportConn conn, int count, const int* priorities,
                              const uint16_t* weights);

int transport_realtime_status(Transport* t, TransportConn conn, TransportRealtimeStatus* out);

// ---- Poll groups. A connection belongs to at most one; destroying a group leaves its
// connections without one.
TransportPollGroup transport_poll_group_create(Transport* t);  // 0 when the table is full
void transport_poll_group_destroy(Transport* t, TransportPollGroup group);
int transport_conn_set_poll_group(Transport* t, TransportConn conn, TransportPollGroup group);  // group 0 removes

// ---- Sending. send copies the bytes onto lane 0. Returns TRANSPORT_OK (and the message number
// when `out_number` is set) or a negative code.
int transport_send(Transport* t, TransportConn conn, const void* data, uint32_t size, int flags,
                   int64_t* out_number);
// Batches: allocate messages (data of `size` bytes, uninitialised; null for size 0), fill data,
// conn, lane and flags, and hand them over; out_results[i] is the message number or a
// negative code. Every message is consumed.
TransportMessage* transport_message_alloc(uint32_t size);
void transport_message_release(TransportMessage* msg);  // null is ignored
void transport_send_messages(Transport* t, int count, TransportMessage* const* msgs, int64_t* out_results);

// ---- Receiving: up to `max` messages in arrival order, from one connection or from every
// connection of a poll group. Returns the count, or a negative code for an unknown handle.
int transport_receive_on_conn(Transport* t, TransportConn conn, TransportMessage** out, int max);
int transport_receive_on_poll_group(Transport* t, TransportPollGroup group, TransportMessage** out, int max);

// ---- Callbacks: runs the status callback for every queued status change, in order, on the
// calling thread. Status changes never run from inside another call of the layer.
void transport_run_callbacks(Transport* t);
