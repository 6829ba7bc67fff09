// qel_net_gns: the live session over the transport. Owns the one NetState record (its own; the
// current-state record's test reset zeroes it too), the transport instance, framing on two lanes
// per connection, byte counting, the per-frame pump, and the session layer on top: hosting and
// accepting, joining with a code and the HELLO handshake, heartbeats both ways, the host's per-peer
// rate limit, kicks, leaving, and a participant's reconnects with back-off. The only module that
// calls the transport. Tells the application through NetAppHook (qel_net.h).
// Also the background file jobs (net_io_*): up to 16 threads that send, save or ingest one file
// each while the frame loop goes on, and the downloads a participant expects.
// Threads: UI thread, except net_send_bulk, net_send_on_lane, net_send_lane, net_wake and
// net_conn_queued_bytes, which job threads call too.
#pragma once
#include "model/wire.h"

#include <stddef.h>
#include <stdint.h>

struct Arena;

enum {
    NET_MAX_PEERS = 256,
    NET_SEND_QUEUE_MAX = 0x3FFFFF,    // bulk sends wait while more than this is queued
    NET_RECV_PER_FRAME = 128,
    NET_PROTO_VERSION = 89,
    NET_SCHEMA_VERSION = 66,
    NET_PORT_FIRST = 27020,
    NET_PORT_LAST = 27099,
    NET_HANDSHAKE_MS = 5000,
    NET_PING_INTERVAL_MS = 5000,
    NET_HEARTBEAT_MS = 15000,
    NET_RATE_TOKENS = 200,
    NET_RATE_REFILL_MS = 20,
    NET_HELLO_MAX = 192,
    NET_KICK_REASON_MAX = 130,
    NET_STATE_STATUS_CAP = 128,
    NET_CACHED_CODE_CAP = 32,
    NET_ERR_TEXT_CAP = 128,
};
// Lane-0 frames a full send buffer holds back per connection before the link is given up.
#define NET_BACKLOG_MAX_BYTES ((int64_t)64 * 1024 * 1024)

// Session messages (byte 0 of a frame).
enum {
    NET_MSG_HELLO = 1,
    NET_MSG_HELLO_OK = 2,
    NET_MSG_REJECT = 3,
    NET_MSG_PING = 4,
    NET_MSG_PONG = 5,
    NET_MSG_KICK = 6,
    NET_MSG_CLIENT_LEAVE = 7,
};

// REJECT reasons.
enum {
    NET_REJECT_ORDER = 1,      // not a HELLO first, malformed HELLO, handshake timeout
    NET_REJECT_PROTOCOL = 2,
    NET_REJECT_SCHEMA = 3,
    NET_REJECT_TOKEN = 4,
    NET_REJECT_FULL = 5,
    NET_REJECT_STOPPING = 6,
    NET_REJECT_RATE = 7,
    NET_REJECT_IDENTITY = 9,
};

// One host-side connection. The byte counters are also added to from job threads: read and
// add them through net_counter_add / net_counter_get.
struct NetPeer {
    uint32_t conn;  // never 0 in a used entry
    uint8_t joined;
    uint64_t connected_at_ms;
    uint64_t last_ping_sent_ms;  // 0 until the first PING went out
    uint64_t last_pong_ms;
    int32_t tokens;
    uint64_t token_time_ms;
    uint64_t bytes_sent;
    uint64_t bytes_received;
    char user_id[37];
    char display_name[64];
};

// Roles: 0 none, 1 host, 2 participant (kept while waiting to reconnect).
struct NetState {
    int32_t role;
    uint32_t listen_socket;
    uint32_t poll_group;
    uint32_t connection;  // participant: the link to the host, 0 while there is none
    NetPeer peers[NET_MAX_PEERS];
    int32_t peer_count;
    uint16_t port;
    uint32_t host_address;  // network byte order
    uint64_t session_token;
    char join_code[32];
    char status[NET_STATE_STATUS_CAP];
    uint8_t joined;
    uint8_t hello_sent;
    uint64_t connect_started_ms;
    // The join code's 18 symbols as the user gave them, separators dropped: a reconnect decodes
    // these, so a code typed with many separators still reconnects.
    char cached_code[NET_CACHED_CODE_CAP];
    int32_t reconnect_attempt;
    uint64_t next_reconnect_ms;
    uint64_t last_ping_ms;
    uint64_t bytes_sent;
    uint64_t bytes_received;
    char host_name[64];
};

// Simulated network conditions on the transport (all zero: a plain network). Percentages are
// shares of datagrams; times in milliseconds; rate_limit in bytes per second, 0 for none.
struct NetSim {
    float loss_pct;        // 0..100
    int32_t lag_ms;        // 0..5,000
    float jitter_pct;
    int32_t jitter_max_ms;
    float reorder_pct;     // 0..100
    int32_t reorder_time_ms;
    float dup_pct;         // 0..100
    int32_t rate_limit;
};

// ---- Lifecycle (UI thread). init starts the transport once (true when it already runs); false
// with the reason in `err` when it cannot. Registering NetAppHook first is required (fatal).
bool net_init(char* err, int err_cap);
void net_shutdown(void);
NetState* net_state_get(void);
// The settings become the current ones and, while the transport runs, its configuration (the
// transport refuses values outside its own ranges); net_init applies the current ones. A
// loss, reorder or duplicate share outside 0..100 (or not a number) or a lag outside 0..5,000
// is a programming error, as is a null argument.
void net_sim_apply(const NetSim* sim);
void net_sim_get(NetSim* out);
uint32_t net_schema_version(void);
uint64_t net_now_ms(void);
void net_poll(void);

// ---- Sends. Each returns false (or does nothing) when the transport is down or the arguments
// are empty; a success adds the length to the link's counter. Lane-0 frames that meet a full
// send buffer wait, in order, in a per-connection backlog that net_poll drains; past
// NET_BACKLOG_MAX_BYTES the link is closed ("send backlog full").
bool net_send_reliable(uint32_t conn, const uint8_t* bytes, int32_t len);
bool net_host_send_bytes(uint32_t conn, const uint8_t* bytes, int32_t len);
void net_host_broadcast(uint32_t except_conn, const uint8_t* bytes, int32_t len);
void net_send_counted(uint32_t conn, const uint8_t* bytes, int32_t len);
bool net_send_on_lane(uint32_t conn, int lane, const uint8_t* bytes, int32_t len);
bool net_send_lane(uint32_t conn, int lane, const uint8_t* bytes, int32_t len);
// Lane 1 with back-pressure: waits in 20 ms steps while 4 MiB or more are queued; false after
// 30 s of waiting or failing, or at once when the stop flag is set. `context` points to the
// u32 connection. Job threads.
bool net_send_bulk(const uint8_t* bytes, int32_t len, void* context);
// Set while background jobs must stop: ends a bulk send at its next step.
void net_set_stop_flag(bool stop);
// Reliable bytes queued on the connection and not yet acknowledged, backlog included; -1 when
// the transport is down or the connection unknown.
int64_t net_conn_queued_bytes(uint32_t conn);
uint32_t net_client_next_correlation_id(void);

// ---- Status line and log. The status line is written through net_status_set (collab/net.h),
// whose hook slot start-up points at net_status_put; the text is cut to 127 bytes.
void net_status_put(const char* text);
const char* net_status_text(void);
void net_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Session (UI thread). Texts in `err` are cut to err_cap - 1.
bool net_host_start(char* err, int err_cap);
void net_host_stop(void);
bool net_client_connect(const char* code, char* err, int err_cap);
void net_client_disconnect(void);
void net_host_kick_peer(int32_t n, const char* reason);
void net_client_link_lost(void);
uint32_t net_local_ipv4(void);

// ---- Accessors for panels (UI thread). The n-th joined peer counts joined entries only.
int32_t net_state_role(void);
const char* net_join_code(void);
bool net_client_is_joined(void);
const char* net_host_display_name(void);
void net_client_traffic(uint64_t* out_sent, uint64_t* out_received);
int32_t net_host_joined_peer_count(void);
bool net_host_peer_connected_secs(int32_t n, uint64_t* out_secs);
bool net_host_peer_traffic(int32_t n, uint64_t* out_sent, uint64_t* out_received);
bool net_host_peer_identity(int32_t n, char* id, int id_cap, char* name, int name_cap);
uint32_t net_host_peer_conn(int32_t n);  // 0 when there is no such peer
const char* net_local_display_name(void);
void net_set_local_display_name(const char* name);

// A wake for the frame loop: called from the transport's service thread when a message or a
// status change waits. Set before net_init.
void net_set_wake(void (*wake)(void));

// Asks the frame loop for a frame through the wake given to net_set_wake; any thread.
void net_wake(void);

// ---- Background file jobs (UI thread, except the workers). A job slot is
// free --submit--> running (status 0) --the job's thread stores 1 or -1 last--> finished
// --net_io_poll reports and joins--> free. net_io_shutdown ends every job without a report.
//
// Arenas move: a submit takes the caller's arena over at once (the caller's record is left
// empty) and frees it itself on every refusal. Blob files move too: a submit that takes a file
// deletes it when it refuses, and its job deletes it when done. A refusal returns false and
// writes one line to standard error (a refused role writes nothing). Not initialised, or a null
// arena, path or context, is a programming error (fatal).
enum {
    NET_IO_JOBS_MAX = 16,
    NET_IO_DOWNLOADS_MAX = 16,
    NET_IO_REQUEST_CAP = 1024,   // bytes of the request frame that follows an uploaded blob
    NET_IO_FILE_ID_CAP = 64,     // a download's file id, at most 63 characters
    NET_IO_PATH_CAP = 4096,      // where a download is written
};
enum NetIoJobKind : uint8_t {
    NET_IO_JOB_FREE = 0,
    NET_IO_JOB_UPLOAD = 1,         // participant: a blob, then the request that names it
    NET_IO_JOB_HOST_SERVE = 2,     // host: an attachment blob to one peer
    NET_IO_JOB_RECV_FINALIZE = 3,  // participant: a received attachment into the cache and its download
    NET_IO_JOB_HOST_INGEST = 4,    // host: a participant's data file through on_ingest_worker
};
// Clears every job and download, lowers the stop flag and takes the participant's attachment
// blobs from the blob receiver. Once at start, after net_init.
void net_io_init(void);
// Raises the stop flag (a held bulk send gives up within one 20 ms step), waits for every job,
// frees its arena and deletes its blob file; no completion hook or status line. Before
// net_shutdown.
void net_io_shutdown(void);
// Participant with a joined link: sends `size` bytes at `data` (inside `arena`) as a blob of
// `purpose` (NetBlobPurpose) under a fresh id, then the request on_upload_payload_encode writes
// for it, on lane 1 so that it follows the blob's END. on_upload_complete reports the outcome on
// the UI thread. The correlation id goes to `out_correlation` when it is set.
bool net_io_submit_upload(uint8_t purpose, const uint8_t* data, uint64_t size, Arena* arena, void* user,
                          uint32_t* out_correlation);
// Host: sends the bytes as an attachment blob under `blob_id` to one peer. A failure only sets
// the status line ("host: attachment serve failed").
bool net_io_submit_host_serve(uint32_t conn, const uint8_t blob_id[16], const uint8_t* data, uint64_t size,
                              Arena* arena);
// Participant: the attachment whose id text is `file_id` (32 hexadecimal digits, '-' allowed
// between bytes) will come as a blob; write it to `path`. False when not a participant, the id
// is taken or not an id, or all 16 downloads are in use. A download is freed when its blob was
// saved or failed to, and with the link (net_io_downloads_clear).
bool net_io_register_download(const char* file_id, const char* path, const uint8_t digest[32]);
bool net_io_download_registered(const char* file_id);
void net_io_downloads_clear(void);
// Participant: an attachment blob arrived as the closed file `blob_path`, checked against
// `digest`. The job copies it into the cache and to the matching download's path, streaming
// from the file, then deletes it.
bool net_io_submit_recv_finalize(const uint8_t blob_id[16], const uint8_t digest[32], const char* blob_path,
                                 uint64_t size);
// Host: runs on_ingest_worker on a parked data-file blob (taken over; at most 1,023 bytes of
// path); on_ingest_complete reports on the UI thread.
bool net_io_submit_ingest(const char* blob_path, void* user);
// Once per frame after net_poll: reports and frees every finished job; never waits on a running one.
void net_io_poll(void);
