// registry: the entity kinds of mutation items and the record of one decoded incoming item.
// Every kind of shared entity (cell frames, free positions, workspaces, maps, ...) has one
// descriptor: its name, the apply that reads one received item, and the once-per-batch commits of
// the host and of a participant. The owning module registers its descriptor once at start-up,
// before the network starts; the collaboration layer's mutation dispatch looks kinds up while it
// applies a batch (and holds the table).
// Threads: UI thread only (registration at start-up, lookups inside the network pump).
#pragma once
#include "model/wire.h"

#include <stdint.h>

enum {
    NET_ENTITY_KINDS = 21,          // kinds 0..20; the kind byte on the wire is the registry index
    NET_ENTITY_KIND_MAX = 20,
    NET_MUTATION_CHUNK_MAX = 192,   // items of one received batch
    NET_MUTATION_IN_ID_CAP = 64,    // bytes of a decoded entity id, at most 63 characters
};

// Entity kinds by name (the numbers are fixed by the wire).
enum {
    NET_KIND_NOTE = 1,
    NET_KIND_STATE = 2,
    NET_KIND_LABEL_SHIFT = 4,
    NET_KIND_LABEL_ROW = 5,
    NET_KIND_CELL_OBJECT = 7,
    NET_KIND_DISPLAY_COLUMNS = 8,
    NET_KIND_LEGEND_ORDER = 9,
    NET_KIND_MAP_STYLE = 10,
    NET_KIND_NODE_POS = 11,
    NET_KIND_CELL_VALUE = 12,
    NET_KIND_OBJECT_PRESET = 13,
    NET_KIND_WORKSPACE = 14,
    NET_KIND_ASSET_META = 16,
    NET_KIND_SLOT_COLLAPSE = 18,
    NET_KIND_MAP_VIEW = 19,
    NET_KIND_CELL_MANUAL_STATE = 20,
};

// One decoded incoming item. The blob points into the receive storage of the message being
// handled (NULL when blob_len is 0) and is valid only while that message is handled.
struct NetMutationItemIn {
    uint8_t kind;
    uint8_t op;  // NET_MUT_OP_*
    char entity_id[NET_MUTATION_IN_ID_CAP];
    uint16_t blob_len;
    const uint8_t* blob;
};

// Apply one item. is_client: 0 when the host applies a participant's item, 1 when a participant
// applies an item the host forwarded. `rb` reads exactly the item's blob. True when the item was
// accepted or is to be ignored; false refuses it (the host then refuses the batch).
typedef bool (*NetEntityApplyFn)(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id,
                                 NetRb* rb);
// Host only, at most once per batch, after every apply of the batch succeeded.
typedef void (*NetEntityCommitFn)(const char* scope_id, uint32_t origin_conn);
// Participant only, at most once per batch.
typedef void (*NetEntityClientCommitFn)(const char* scope_id);

// Host only: the host's current state of the entity a participant's refused item named, as one
// item into `out` (its blob written into `blob`): an upsert with the fields the host holds, or a
// delete when the host holds no such entity. `sent` reads the refused item's blob (the surface
// of a note, say). *out_scope starts as the refused batch's scope; a state kept under another
// scope rewrites it (at most 63 bytes). False when there is nothing to send, the blob not fitting
// `blob_cap` among it.
typedef bool (*NetEntityStateFn)(const char* scope_id, uint8_t op, const char* entity_id, NetRb* sent,
                                 NetMutItem* out, uint8_t* blob, uint32_t blob_cap,
                                 char out_scope[NET_MUTATION_IN_ID_CAP]);

// The descriptor of one kind: a constant record of the owning module. commit and client_commit
// may be NULL; two kinds may share one commit function (it then runs once per batch). state may
// be NULL: a refused item of that kind then stays as the participant made it until it joins again.
struct NetEntityOps {
    const char* name;
    NetEntityApplyFn apply;
    NetEntityCommitFn commit;
    NetEntityClientCommitFn client_commit;
    NetEntityStateFn state = nullptr;
};

// Installs `ops` for `kind`. A kind above 20, a NULL descriptor or name, or a kind registered
// twice is a programming error. The descriptor must outlive the process (a static constant).
void net_entity_register_kind(uint8_t kind, const NetEntityOps* ops);
// The descriptor of a kind; NULL for a kind above 20 or one nobody registered.
const NetEntityOps* net_entity_lookup(uint8_t kind);

// ---- Query kinds: remote queries a participant asks the host for by kind and opaque
// parameters. The owner of each kind registers it; the collaboration layer holds the table,
// the sequence numbers and the streams.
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

// ---- Message kinds. Every application kind is received in one role only (a few in both);
// which one decides whether the dispatcher reads it at all.
enum {
    NET_MSG_DIR_UNKNOWN = 0,
    NET_MSG_DIR_TO_HOST = 1,         // sent by participants, received by the host
    NET_MSG_DIR_TO_PARTICIPANT = 2,  // sent by the host, received by participants
    NET_MSG_DIR_EITHER = 3,
};
enum {
    NET_MSG_WORKSPACE_SNAPSHOT = 16,
    NET_MSG_WORKSPACE_STATE_REQ = 23,
    NET_MSG_MAP_SNAPSHOT = 26,
    NET_MSG_ASSET_DATA_CHANGED = 41,
    NET_MSG_STATE_COUNTS = 102,
    NET_MSG_MAP_COPY_REQ = 128,
    NET_MSG_MAP_DECOUPLED_SNAPSHOT = 160,
    NET_MSG_MAP_COPY_RESP = 218,
    // A participant whose batch the host refused asks for the host's state of its items (the body
    // of 252 without the correlation id); the host answers with that state (the body of 253).
    NET_MSG_MUTATION_RESEND_REQ = 250,
    NET_MSG_MUTATION_RESEND = 251,
    NET_MSG_MUTATION_BATCH = 252,
    NET_MSG_MUTATION_BROADCAST = 253,
    NET_MSG_MUTATION_RESP = 254,
};
// Each kind's row reads the body (after the kind byte), checks it against its caps and hands the
// fields to the owning subsystem; it returns a NET_ERR_* (0 handled, 6 the body did not read and
// nothing was applied, 7 an answer contradicting its request).
typedef int (*NetAppKindFn)(uint32_t conn, NetRb* body);
// Installs the row of a catalogued kind. A kind outside the catalogue, a NULL row or a kind
// registered twice is a programming error. Once at start-up, before the network starts.
void net_app_kind_register(uint8_t kind, NetAppKindFn row);

enum { NET_MSG_NOTE_BODY_CHUNK = 174 };  // a note body, in chunks

// What a peer's join or leave runs, in order of registration, to forget what was kept for that
// connection (is_host: this side hosts; on a participant conn is its link to the host).
typedef void (*NetPeerResetFn)(uint32_t conn, bool is_host);
enum { NET_PEER_RESET_MAX = 32 };
// Adds an entry to the reset list; more than NET_PEER_RESET_MAX is a programming error (fatal).
void net_app_add_peer_reset(NetPeerResetFn fn);
