// net: the byte reader and writer every wire blob and message of the collaboration layer goes
// through (little-endian whatever the host's byte order), the catalogue of application messages
// with the dispatcher of received ones, and the calls the map layer makes into the
// collaboration subsystem through `NetHooks`: the session layer fills its slots at start-up,
// this subsystem the mutation senders; an empty hook does nothing (and answers false / 0).
// Threads: the reader and writer are plain values, usable on any thread; the dispatcher and
// the hooks run on the UI thread.
#pragma once
#include "collab/qel_net.h"
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>

struct Arena;

// Id text of a 64-bit entity key: 16 lower-case hexadecimal digits.
#define NET_U64_HEX_FMT "%016" PRIx64

enum {
    NET_MUT_OP_UPSERT = 0,
    NET_MUT_OP_DELETE = 1,
    NET_ENTITY_ID_CAP = 64,       // bytes of an entity id, at most 63 characters
    NET_MUT_SLAB_ITEMS_MAX = 192, // items of one mutation frame
};

// Entity kinds of the map layer's mutation items.
enum {
    NET_KIND_CELLFRAME = 0,
    NET_KIND_HEADING = 3,
    NET_KIND_FREE_POS = 6,
    NET_KIND_MAP = 15,
    NET_KIND_CONNECTION = 17,
};

// ---- Reader. A read past the end, or a string longer than the caller's cap, fails; a failure
// sticks: every later read fails too and `ok` stays false.
struct NetRb {
    const uint8_t* p;
    size_t len;
    size_t pos;
    bool ok;
};
void net_rb_init(NetRb* rb, const void* data, size_t len);
// The integer reads are inline: a message of 192 items reads thousands of fields.
inline bool net__rb_take(NetRb* rb, size_t n)
{
    if (!rb->ok || n > rb->len - rb->pos) {
        rb->ok = false;
        return false;
    }
    return true;
}
inline bool net__rb_le(NetRb* rb, int width, uint64_t* out)
{
    uint64_t v = 0;
    if (!net__rb_take(rb, (size_t)width)) {
        *out = 0;
        return false;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The wire's byte order is the host's: one unaligned load.
    __builtin_memcpy(&v, rb->p + rb->pos, (size_t)width);
#else
    for (int i = 0; i < width; i++) v |= (uint64_t)rb->p[rb->pos + (size_t)i] << (8 * i);
#endif
    rb->pos += (size_t)width;
    *out = v;
    return true;
}
// A failed read yields 0 (or an empty text): a caller that reads on without looking at each
// result never meets a value left over from before.
inline bool net_rb_u8(NetRb* rb, uint8_t* out)
{
    uint64_t v;
    bool ok = net__rb_le(rb, 1, &v);
    *out = (uint8_t)v;
    return ok;
}
inline bool net_rb_u16(NetRb* rb, uint16_t* out)
{
    uint64_t v;
    bool ok = net__rb_le(rb, 2, &v);
    *out = (uint16_t)v;
    return ok;
}
inline bool net_rb_u32(NetRb* rb, uint32_t* out)
{
    uint64_t v;
    bool ok = net__rb_le(rb, 4, &v);
    *out = (uint32_t)v;
    return ok;
}
inline bool net_rb_u64(NetRb* rb, uint64_t* out) { return net__rb_le(rb, 8, out); }
bool net_rb_i32(NetRb* rb, int32_t* out);
bool net_rb_f32(NetRb* rb, float* out);
bool net_rb_bytes(NetRb* rb, void* out, size_t n);
// str8: a length byte and that many bytes. `cap` is the output's size in bytes, NUL included:
// a string of cap or more bytes fails. The output is NUL-terminated on success and empty on
// failure; every failed read yields 0 (bytes: zeros).
bool net_rb_str8(NetRb* rb, char* out, size_t cap);
size_t net_rb_remaining(const NetRb* rb);
// A u32 count of at most NET_RB_COUNT_MAX elements; a larger value fails the reader and leaves
// *out as it was.
enum { NET_RB_COUNT_MAX = 1024 };
bool net_rb_count(NetRb* rb, uint32_t* out);

// ---- Writer over a caller's buffer. A write that does not fit fails and sticks, like the reader.
struct NetWb {
    uint8_t* p;
    size_t cap;
    size_t pos;
    bool ok;
};
void net_wb_init(NetWb* wb, void* buf, size_t cap);
bool net_wb_u8(NetWb* wb, uint8_t v);
bool net_wb_u16(NetWb* wb, uint16_t v);
bool net_wb_u32(NetWb* wb, uint32_t v);
bool net_wb_u64(NetWb* wb, uint64_t v);
bool net_wb_i32(NetWb* wb, int32_t v);
bool net_wb_f32(NetWb* wb, float v);
bool net_wb_bytes(NetWb* wb, const void* data, size_t n);
// str8 of `s`; NULL or a text of 256 bytes or more fails without writing. When the length byte
// fits but the text does not, the length byte stays written and the call fails (the writer is
// failed then anyway).
bool net_wb_str8(NetWb* wb, const char* s);
// str8 then u64; false when either does not fit.
bool net_wb_str8_u64(NetWb* wb, const char* s, uint64_t v);

// ---- Mutation items and the collaboration calls of the map layer.
// One mutation item: the blob points into a buffer the caller owns.
struct NetMutItem {
    uint8_t kind;
    uint8_t op;  // NET_MUT_OP_*
    char entity_id[NET_ENTITY_ID_CAP];
    const uint8_t* blob;
    uint32_t blob_len;
};

enum { NET_ROLE_NONE = 0, NET_ROLE_HOST = 1, NET_ROLE_CLIENT = 2 };

struct NetHooks {
    // This instance's role (NET_ROLE_*); empty: not in a session.
    int (*role)(void);
    // Host: sends the items to every joined participant but `leave_out` (0 leaves out none),
    // in frames of at most 192 items; nothing in another role or for count 0.
    void (*host_broadcast_mutations)(uint32_t leave_out, const char* scope_id, uint32_t batch_id,
                                     const NetMutItem* items, int32_t count);
    // Participant: sends (or stages in the open save batch) the items; false when they can be
    // neither sent nor staged, and for a frame it did not send because every entry of the table
    // of requests awaiting the host's answer is taken (g3_client_pending_park refused it).
    bool (*client_send_mutations)(const char* scope_id, uint32_t batch_id, const NetMutItem* items, int32_t count);
    // Host: tells every participant but `leave_out` that its cell and label answers of the map
    // are stale.
    void (*host_invalidate_map)(const char* map_id, uint32_t leave_out);
    // Participant: sends a query to the host; the new per-kind sequence, 0 when not joined.
    uint32_t (*query_client_send)(uint8_t kind, const void* params, uint32_t len);
    // Participant: sends its view of the open map when it changed.
    void (*client_sync_map_view)(void);
    // Sends one message reliably; false when the connection is 0, the length is not positive or
    // the send fails.
    bool (*send_reliable)(uint32_t conn, const uint8_t* bytes, uint32_t len);
    // Replaces the one-line status text of the connection panel.
    void (*status_set)(const char* text);
    // Participant: sends one label-state bulk request (message 51, at most 700 keys) under a
    // fresh correlation id parked as a request of kind 32. False when it was not sent: not
    // joined, every entry of the table of requests awaiting the host's answer taken, or the
    // send failed (then nothing stays parked).
    bool (*client_send_label_state_bulk)(uint8_t axis, const char* state_id, uint8_t assign, const uint64_t* keys,
                                         int32_t count);
    // Host: sends one message reliably to every joined participant but `leave_out` (0: all).
    void (*host_broadcast)(uint32_t leave_out, const uint8_t* bytes, uint32_t len);
    // Host: sends one message to one participant on lane 0; false when it was not sent.
    bool (*host_send_bytes)(uint32_t conn, const uint8_t* bytes, uint32_t len);
    // Participant: the connection to the host; 0 when not joined.
    uint32_t (*host_connection)(void);
    // Participant: the next correlation id of a request (never 0); empty: a counter of this
    // module's own.
    uint32_t (*client_next_correlation_id)(void);
    // Participant: bytes queued for the host on the link; negative when unknown.
    int64_t (*host_link_queued_bytes)(void);
};
inline NetHooks g_net_hooks = {};

enum { NET_STATUS_CAP = 256 };  // bytes of the status line, NUL included
// Formats the status line (cut to NET_STATUS_CAP - 1 bytes) and hands it to the status hook.
void net_status_set(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline int net_role(void) { return g_net_hooks.role ? g_net_hooks.role() : NET_ROLE_NONE; }

// Result codes of sends and message handlers: NetError in collab/qel_net.h.

// A fresh correlation id for a participant's request: the session's counter when it has one,
// else 1, 2, ... wrapping past 0xFFFFFFFF to 1.
uint32_t net_client_correlation_id_next(void);

// ---- Message catalogue. Every application kind is received in one role only (a few in both);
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
// NET_MSG_DIR_* of an application kind; UNKNOWN for kinds outside the catalogue (the session
// and blob kinds among them).
uint8_t net_msg_direction(uint8_t kind);
// Whether a process in `role` (NET_ROLE_*) may receive `kind`.
bool net_msg_receivable(int role, uint8_t kind);

// ---- Dispatcher. Each kind's row reads the body (after the kind byte), checks it against its
// caps and hands the fields to the owning subsystem; it returns a NET_ERR_* (0 handled, 6 the
// body did not read and nothing was applied, 7 an answer contradicting its request).
typedef int (*NetAppKindFn)(uint32_t conn, NetRb* body);
// Installs the row of a catalogued kind. A kind outside the catalogue, a NULL row or a kind
// registered twice is a programming error. Once at start-up, before the network starts.
void net_app_kind_register(uint8_t kind, NetAppKindFn row);
// One application frame from a joined peer (conn: the sender on the host, 0 on a participant).
// A kind this role may not receive, or one without a row, answers 8 before anything is read
// (a kind without a row is reported once); otherwise the row's result.
int net_app_dispatch_message(int role, uint32_t conn, uint8_t kind, const uint8_t* body, int32_t len);

// The sink through which snapshot senders stream frames to one connection.
struct NetSendSink {
    uint32_t conn;
    uint8_t ok;  // set to 1 before use; cleared by a failed send
};
bool net_send_sink_conn(const uint8_t* frame, uint32_t len, void* sink);

// Registers the rows of this subsystem (workspace state, asset change, label states, state
// counts, states, headings and cell-frame snapshots, workspace and map snapshots, map copy
// request and answer, the mutation kinds) and fills the collaboration hooks of the lower layers
// (mutation sends, the outbox's unsent test, the workspace state request, the label-state bulk
// request, the map copy request). Once at start-up.
void net_register_hooks(void);

// ---- The application's side of the session (start-up, UI thread).
// net_app_register registers the hook table of the network layer and fills the NetHooks slots
// the session serves (role, sends, broadcasts, the host connection, the status line); uploads and
// ingests are refused until the data-file transfer fills its hooks. A peer's join or leave runs the reset list: each entry forgets what it
// kept for that connection (is_host: this side hosts; on a participant conn is its link to the
// host). Then a join runs the join steps (host: the initial sync of the connection; participant:
// the remote caches emptied) and a leave the leave steps (host: nothing more; participant: every
// mirror dropped, the open map left, the first local workspace made current).
typedef void (*NetPeerResetFn)(uint32_t conn, bool is_host);
enum { NET_PEER_RESET_MAX = 32 };
void net_app_register(void);
// Adds an entry to the reset list; more than NET_PEER_RESET_MAX is a programming error (fatal).
void net_app_add_peer_reset(NetPeerResetFn fn);

// ---- Data files and attachments over the session (UI thread unless said otherwise).
enum {
    NET_MSG_ASSET_INGEST_REQ = 83,
    NET_MSG_ATTACHMENT_FETCH = 84,
    NET_MSG_ASSET_REPLACE_REQ = 89,
    NET_MSG_ATTACHMENT_UPLOAD_REQ = 114,
    NET_MSG_ATTACHMENT_UPLOAD_RESP = 214,
    NET_MSG_ASSET_REPLACE_RESP = 216,
    NET_MSG_ASSET_INGEST_RESP = 217,
    NET_MSG_NOTE_BODY_CHUNK = 174,
    NET_FILE_COLUMNS_MAX = 64,
    NET_FILE_TEXT_CAP = 256,         // a file name, MIME type or column name, NUL included
    NET_ATTACHMENT_TEXT_CAP = 65,    // value name, attachment id, object id, scope id: 64 bytes
    NET_ASSET_REPLACE_REQ_MAX = 320, // bytes of a whole replace request
    NET_INGEST_CONTEXTS = 4,         // a host's ingests and replacements at once
    NET_UPLOAD_CONTEXTS = 16,        // a participant's uploads at once
    NET_INGEST_ERR_CAP = 512,
};
// Column types of a data file.
enum { NET_COLUMN_TEXT = 0, NET_COLUMN_NUMBER = 1, NET_COLUMN_DATE = 2 };
struct NetFileColumns {
    char name[NET_FILE_TEXT_CAP];
    uint64_t size;
    int32_t count;
    char columns[NET_FILE_COLUMNS_MAX][NET_FILE_TEXT_CAP];
    uint8_t types[NET_FILE_COLUMNS_MAX];
};
struct NetAttachmentUpload {
    uint64_t row_hash;
    uint64_t col_hash;
    char file_name[NET_FILE_TEXT_CAP];
    char mime_type[NET_FILE_TEXT_CAP];
    char value_name[NET_ATTACHMENT_TEXT_CAP];
    char attachment_id[NET_ATTACHMENT_TEXT_CAP];  // empty or an id
    char object_id[NET_ATTACHMENT_TEXT_CAP];
    char scope_id[NET_ATTACHMENT_TEXT_CAP];
};

// Participant senders. Each takes `arena` (holding `bytes`) over, as the jobs do, and frees it
// on every refusal. The blob and then the request go on lane 1 from a job thread; the answer
// comes through the client slots of g_net_file_hooks. False when not joined, a text does not fit
// its field, the request would not fit its frame, no upload context or job is free, or every
// entry of the table of requests awaiting an answer is taken.
bool net_client_send_asset_replace(const char* file_id, const char* display_name, const uint8_t* bytes,
                                   uint64_t size, Arena* arena);
bool net_client_send_asset_ingest(const NetFileColumns* file, const uint8_t* bytes, uint64_t size, Arena* arena);
bool net_client_upload_attachment(const NetAttachmentUpload* upload, const uint8_t* bytes, uint64_t size,
                                  Arena* arena);
// Sends ATTACHMENT_FETCH; register the download (net_io_register_download) first.
bool net_client_request_attachment(const uint8_t attachment_id[16]);
// True while one of the participant's attachment uploads to this cell is being sent (from its
// submit until its job reports). UI thread.
bool net_client_attachment_upload_running(uint64_t row_hash, uint64_t col_hash);
// Host: ASSET_INGEST_RESP. Status 0 appends the entry bytes; status 8 the text, cut to 255 bytes
// on a character boundary. A zero correlation id is a programming error. False when not sent.
bool net_host_send_asset_ingest_resp(uint32_t conn, uint32_t correlation, uint8_t status, const uint8_t* entry,
                                     int32_t entry_len, const char* text);
// The upload and ingest slots of NetAppHook (net_app_register puts them in the table).
int32_t net_app_on_upload_payload_encode(uint8_t* out, int32_t cap, uint32_t correlation, const uint8_t blob_id[16],
                                         void* user);
void net_app_on_upload_complete(uint32_t correlation, void* user, bool ok);
bool net_app_on_ingest_worker(const char* blob_path, void* user);  // job thread
void net_app_on_ingest_complete(void* user, bool ok);
// The rows of messages 83, 84, 89, 114, 214, 216 and 217 and the upload and ingest slots of the
// network's hook table. Once at start-up, from net_register_hooks.
void net_files_register(void);

// What the join and leave steps ask of modules built later; filled at start-up by their owners,
// an empty slot does nothing.
struct NetFileHooks {
    // Participant: drops the mirrored data files of the host (leave).
    void (*client_mirror_clear)(void);
    // Host: the data-file metadata replay to a joining connection; false when a send failed.
    bool (*host_send_initial_sync_to)(uint32_t conn);

    // Host, the operations behind a participant's file requests; an empty slot refuses the
    // request (status 8). UI thread unless said otherwise.
    // A stored attachment read whole into `arena` by its id text; false when unknown.
    bool (*host_load_attachment)(Arena* arena, const char* attachment_id, const uint8_t** out_bytes,
                                 uint64_t* out_size);
    // Stores an uploaded attachment for a cell and tells the peers; texts are empty, never null.
    bool (*host_store_attachment)(uint32_t origin, const NetAttachmentUpload* upload, const uint8_t* bytes,
                                  uint64_t size);
    // Registers a new data file with its columns: its id and the user id (37 bytes each).
    bool (*host_ingest_begin)(const NetFileColumns* file, char out_file_id[37], char out_user_id[37]);
    // Job thread: loads the CSV file at `csv_path` into the registered data file, with a DuckDB
    // connection of its own. False with a user-facing reason in `err`.
    bool (*host_ingest_run)(const char* csv_path, const char* file_id, const char* user_id, const NetFileColumns* file,
                            char* err, int err_cap);
    // Deletes a data file that begin registered and whose ingest did not finish.
    void (*host_ingest_abort)(const char* file_id, const char* user_id);
    // After a finished ingest: reloads the registry and sends the file's metadata to the peers but
    // `origin`; then appends the metadata entry of the answer. False when the file is unknown.
    bool (*host_ingest_finish)(uint32_t origin, const char* file_id, NetWb* entry);
    // A replacement of a data file's contents in three steps, each given the requesting
    // connection, the file id and the received file: the check (UI thread), the staged load
    // (job thread), the swap that makes it current and invalidates the maps bound to it (UI
    // thread). A failed check or load leaves the file as it was.
    bool (*host_replace_check)(uint32_t origin, const char* file_id, const char* csv_path);
    bool (*host_replace_load)(uint32_t origin, const char* file_id, const char* csv_path);
    bool (*host_replace_swap)(uint32_t origin, const char* file_id, const char* csv_path);
    // Discards what a passed check (and a load, if it ran) staged, when the swap will not come.
    void (*host_replace_drop)(uint32_t origin, const char* file_id);

    // Participant, the host's answers.
    void (*client_replace_done)(const char* file_id);              // re-asks the open map's cells
    bool (*client_ingest_done)(NetRb* entry);                        // the mirror takes the entry
    void (*client_ingest_failed)(const char* text);                  // the add-data panel shows it
};
inline NetFileHooks g_net_file_hooks = {};
struct NetQueryResetHooks {
    // Participant: forgets every query kind's active sequence number (join and leave).
    void (*client_sequences_clear)(void);
    // Host: forgets the throttle and push slots of a connection that left.
    void (*host_forget_conn)(uint32_t conn);
};
inline NetQueryResetHooks g_net_query_reset_hooks = {};

// ---- Initial sync (host, UI thread). The fixed sequence that gives a newly joined connection
// the whole shared model: the workspace list (message 16), the states (131 and what it could not
// carry), per workspace the maps (26, in frames of whole entries), headings and label shifts, per
// workspace again the cell frames with free positions and the legend lists, the label states,
// then the join replays (manual cell states, data-file metadata, cell values, cell objects,
// object presets, notes, collapsed slots). A failed send ends it at once with the status line
// "host: initial sync to conn %u incomplete (send overflow)" and false; nothing is retried.
enum {
    NET_WORKSPACE_SNAPSHOT_MAX = 256,    // workspaces the host lists
    NET_WORKSPACE_SNAPSHOT_READ_MAX = 1024,
    NET_SYNC_WORKSPACES_MAX = 1024,      // workspaces whose maps are sent
    NET_MAP_SNAPSHOT_FLAG_FIRST = 1,
    NET_MAP_SNAPSHOT_FLAG_LAST = 2,
};
bool net_host_initial_sync(uint32_t conn);
// Writes message 16 of the local workspaces into `buf`: as many whole entries as fit (at most
// 256, one warning when some did not). Returns the length; 0 only when the header does not fit.
uint32_t net_host_encode_workspace_snapshot(uint8_t* buf, uint32_t cap);

// ---- Small requests (UI thread).
enum {
    NET_MAP_COPY_REQ_MAX = 384,   // bytes of a whole MAP_COPY_REQ frame
    NET_MAP_COPY_RESP_MAX = 128,
    NET_RESP_REFUSED = 8,         // the status of a request the host could not carry out
};
// Participant: the keys as LABEL_STATE_BULK_REQ frames of at most 700 keys, each under a new
// correlation id parked as kind 32; a count of 0 sends one request without keys. False when not
// a joined participant or a send failed (chunks already sent stay sent; the failed one leaves no
// parked entry). A NULL state id, or NULL keys with a positive count, is a programming error.
bool net_client_send_label_state_bulk(uint8_t axis, const char* state_id, uint8_t assign, const uint64_t* keys,
                                      int32_t count);
// Participant: MAP_COPY_REQ under a new correlation id parked as kind 43. False when not joined,
// an id is NULL or longer than 63 bytes, the frame would pass 384 bytes, or the send failed (no
// parked entry then). A NULL name is sent empty.
bool net_client_send_map_copy(const char* workspace_id, const char* source_map_id, const char* new_name);
// Host: MAP_COPY_RESP; status 0 carries the new id (an id over 121 bytes sends nothing). A NULL
// id is a programming error. False when not sent.
bool net_host_send_map_copy_resp(uint32_t conn, uint32_t correlation_id, uint8_t status, const char* new_map_id);
