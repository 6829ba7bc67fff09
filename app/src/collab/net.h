// net: the catalogue of application messages with the dispatcher of received ones, and the
// collaboration calls of the map layer; the byte reader and writer, the mutation item and the
// roles are in model/wire.h, the `NetHooks` slots in model/ports_collab.h (the session layer
// fills them at start-up, this subsystem the mutation senders; an empty hook does nothing and
// answers false / 0).
// Threads: the dispatcher and the hooks run on the UI thread.
#pragma once
#include "collab/qel_net.h"
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include "model/registry.h"
#include "model/wire.h"

struct Arena;

// A fresh correlation id for a participant's request: the session's counter when it has one,
// else 1, 2, ... wrapping past 0xFFFFFFFF to 1.
uint32_t net_client_correlation_id_next(void);

// NET_MSG_DIR_* of an application kind; UNKNOWN for kinds outside the catalogue (the session
// and blob kinds among them).
uint8_t net_msg_direction(uint8_t kind);
// Whether a process in `role` (NET_ROLE_*) may receive `kind`.
bool net_msg_receivable(int role, uint8_t kind);

// ---- Dispatcher of the rows registered through model/registry.h.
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
// ingests are refused until the data-file transfer fills its hooks. A peer's join or leave runs the
// reset list (model/registry.h). Then a join runs the join steps (host: the initial sync of the connection; participant:
// the remote caches emptied) and a leave the leave steps (host: nothing more; participant: every
// mirror dropped, the open map left, the first local workspace made current).
void net_app_register(void);

// ---- Data files and attachments over the session (UI thread unless said otherwise).
enum {
    NET_MSG_ASSET_INGEST_REQ = 83,
    NET_MSG_ATTACHMENT_FETCH = 84,
    NET_MSG_ASSET_REPLACE_REQ = 89,
    NET_MSG_ATTACHMENT_UPLOAD_REQ = 114,
    NET_MSG_ATTACHMENT_UPLOAD_RESP = 214,
    NET_MSG_ASSET_REPLACE_RESP = 216,
    NET_MSG_ASSET_INGEST_RESP = 217,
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
