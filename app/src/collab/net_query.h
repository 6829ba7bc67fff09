// net_query: remote queries. A participant asks the host for data it does not hold (ranges,
// histograms, filter values, cell details, the cells and labels of the open map) by query kind
// and opaque parameters; the host runs the kind's serve and streams the answer back as a begin
// frame, row chunks and an end frame, and can tell participants that a kind's answers are
// stale. Owns the registry of the 8 query kinds, the per-kind sequence numbers of a participant,
// the host's streaming writer (one chunk buffer and one open stream per thread) and the
// dispatcher rows of messages 90 to 94.
// Threads: registration, requests, invalidations and the participant's handlers on the UI
// thread; the streaming writer on any thread, each thread with its own buffer and stream.
#pragma once
#include "collab/net.h"

#include <stdint.h>

enum {
    NET_QUERY_KIND_COUNT = 8,
    NET_QUERY_PARAMS_MAX = 1024,     // bytes of a request's parameters, an echo or a scope
    NET_QUERY_CHUNK_BYTES = 61440,   // one QUERY_ROWS frame, header included
    NET_QUERY_CHUNK_HEADER = 10,     // kind, query kind, sequence, row count, payload length
    NET_QUERY_ROW_MAX = 4096,        // bytes of one row
    NET_QUERY_CHUNKS_MAX = 4096,     // chunks of one stream; the stream ends there
    NET_QUERY_MAP_ID_MAX = 127,      // bytes of a map id an invalidation carries
};

enum {
    NET_MSG_QUERY_REQ = 90,
    NET_MSG_QUERY_BEGIN = 91,
    NET_MSG_QUERY_ROWS = 92,
    NET_MSG_QUERY_END = 93,
    NET_MSG_QUERY_INVALIDATE = 94,
};

// What a serve returns: 0 the stream is finished, 255 the answer comes later from a job
// (net_query_emit_open), any other value an error status sent back in QUERY_BEGIN.
enum {
    NET_QUERY_STATUS_OK = 0,
    NET_QUERY_STATUS_REFUSED = 8,
    NET_QUERY_STATUS_DEFERRED = 255,
};

// Offset of the status byte in a QUERY_BEGIN frame (kind, query kind, u32 sequence, status).
enum { NET_QUERY_BEGIN_STATUS_AT = 6 };

// Where a stream's frames go instead of the connection: false stops the stream.
typedef bool (*NetQuerySinkFn)(const uint8_t* frame, uint32_t len, void* user);

// One host-side output stream. The chunk is the emitting thread's own buffer.
struct NetQueryEmit {
    NetQuerySinkFn sink;  // null: frames go reliably to `conn`
    void* user;
    uint32_t conn;
    uint8_t kind;
    uint32_t seq;
    const uint8_t* echo;
    uint32_t echo_len;
    uint8_t begin_sent;
    uint8_t alive;  // cleared by any failed send or by the chunk bound; nothing is sent after
    uint8_t* chunk;
    uint32_t chunk_cap;
    uint32_t chunk_used;  // header included
    uint16_t chunk_rows;
    uint32_t total_rows;
    uint32_t chunks_sent;
};

// One query kind, a constant table of the kind's owner. serve, begin and rows are required;
// an absent end, error or invalidate is not called.
struct NetQueryKind {
    const char* name;
    uint8_t latest_only;  // only the stream of the last sequence number sent is accepted
    // Host: answers the request with rows on `out`; NET_QUERY_STATUS_*.
    uint8_t (*serve)(uint32_t conn, NetRb* params, NetQueryEmit* out);
    // Participant, UI thread. Readers are valid during the call only.
    void (*begin)(NetRb* echo, uint32_t seq);
    void (*rows)(NetRb* payload, uint32_t row_count);
    void (*end)(uint32_t total_rows);
    void (*error)(uint8_t status, NetRb* echo);
    void (*invalidate)(NetRb* scope);
};

// ---- Registry. Once per kind at start-up, before the network starts. A kind above 7, a null
// descriptor, one without serve, begin or rows, and a second registration are fatal.
void net_query_register(uint8_t kind, const NetQueryKind* vtable);

// Registers the dispatcher rows of messages 90 to 94, fills the NetHooks slots of the query
// layer (host_invalidate_map, and query_client_send, which sends nothing and answers 0 for a
// kind no owner registered) and adds the peer reset that clears the open streams when a
// participant's link to the host starts or ends. Once at start-up.
void net_query_register_rows(void);

// ---- Participant (UI thread).
// Sends QUERY_REQ with the kind's next sequence number (never 0) and returns it; 0 when this
// process is not a joined participant (nothing sent, no number taken) or when the send failed
// (the number is used up). A kind above 7, an unregistered kind or more than
// NET_QUERY_PARAMS_MAX bytes of parameters is fatal.
uint32_t net_query_client_send(uint8_t kind, const void* params, uint32_t len);
// Dispatcher rows of 91, 92, 93 and 94 (reader at the body); NET_OK, or NET_ERR_DECODE for a
// body that does not read, which reaches no kind's operation. Frames of a stream that is not
// the kind's active one are dropped with NET_OK.
int net_query_client_apply_begin(NetRb* rb);
int net_query_client_apply_rows(NetRb* rb);
int net_query_client_apply_end(NetRb* rb);
int net_query_client_apply_invalidate(NetRb* rb);
// Forgets every open stream (a (re)join); the last sequence numbers sent are kept.
void net_query_client_clear_active(void);

// ---- Host.
// Dispatcher row of 90: runs the kind's serve with a stream straight to `conn`. NET_OK once the
// serve ran; NET_ERR_DECODE for a request that does not read (no answer); NET_ERR_NOT_HANDLED
// when this process does not host.
int net_query_host_handle_req(uint32_t conn, NetRb* rb);
// Opens the calling thread's stream for a deferred answer: frames go to `sink`. The echo is
// copied into the stream's thread. A null sink, sequence 0, more than NET_QUERY_PARAMS_MAX
// bytes, null parameters with a length, a second open on this thread or an unregistered kind is
// fatal.
NetQueryEmit* net_query_emit_open(uint32_t conn, uint8_t kind, uint32_t seq, const void* params, uint32_t len,
                                  NetQuerySinkFn sink, void* user);
// Appends one row of 1 to NET_QUERY_ROW_MAX bytes (else fatal); the first row sends
// QUERY_BEGIN. False once the stream is no longer alive: a send failed, or the stream reached
// NET_QUERY_CHUNKS_MAX chunks and was ended without further frames.
bool net_query_emit_row(NetQueryEmit* stream, const void* row, uint32_t len);
// Finishes the stream (QUERY_BEGIN when none went yet, the last chunk, QUERY_END with the total)
// and frees the thread's slot. Closing another thread's stream, or none, is fatal.
void net_query_emit_close(NetQueryEmit* stream);
// Sends QUERY_INVALIDATE of `kind` with the scope to every joined participant but
// `except_conn` (0: all); nothing in another role. A scope over NET_QUERY_PARAMS_MAX bytes, a
// null scope with a length or an unregistered kind is fatal.
void net_query_host_invalidate(uint8_t kind, const void* scope, uint32_t len, uint32_t except_conn);
// Invalidates the map-bound kinds (cell_data 5, cell_set 4, label_data_row 6, label_data_col 7,
// in this order) for `map_id` as a str8 scope. Nothing for an empty or null id, an id longer
// than NET_QUERY_MAP_ID_MAX bytes, or in another role.
void net_query_host_invalidate_map(const char* map_id, uint32_t except_conn);
