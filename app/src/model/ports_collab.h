// Ports of the collaboration layer: its hook tables, one section per header that goes with them
// (that header includes this file). The slots are filled at start-up by the *_register_hooks calls;
// an empty slot does nothing or answers "none".
// Threads: UI thread only, unless a slot says otherwise.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct Arena;
struct NetAttachmentUpload;
struct NetFileColumns;
struct NetMutItem;
struct NetRb;
struct NetWb;
struct Note;
// ---- collab/net.h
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

// ---- collab/net.h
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

// ---- collab/net.h
struct NetQueryResetHooks {
    // Participant: forgets every query kind's active sequence number (join and leave).
    void (*client_sequences_clear)(void);
    // Host: forgets the throttle and push slots of a connection that left.
    void (*host_forget_conn)(uint32_t conn);
};
inline NetQueryResetHooks g_net_query_reset_hooks = {};

// ---- collab/wire_map.h
struct WireMapHooks {
    // Participant: asks the host to copy a map (message kind 128) and parks the pending request;
    // false when it could not be sent.
    bool (*client_send_map_copy)(const char* workspace_id, const char* source_map_id, const char* new_name);
    // Host: one note-add record to every joined participant but `leave_out`.
    void (*host_broadcast_note_add)(uint32_t leave_out, const Note* note);
    // Host: a note's whole body to every joined participant but `leave_out`.
    void (*host_broadcast_note_body)(uint32_t leave_out, uint8_t surface_kind, const char* surface_id,
                                     const char* note_id, const uint8_t* bytes, uint64_t len);
};
inline WireMapHooks g_wire_map_hooks = {};
