// assets: data files between a host and its participants. Keeps a participant's mirror of the
// host's files in step (kind-16 "asset_meta" items, the join replay), carries out on the host a
// participant's upload, delete and replacement of the host's files, and invalidates the maps
// that read a changed file. The changes to the local data files themselves (a delete, a data
// file made for a map, a column added to one) belong to the registry, panels/files.h.
// Threads: UI thread only, except the two job-thread phases named below.
#pragma once
#include <stdint.h>
#include "model/ports_editors.h"

struct DatasetSchema;
struct G3Context;
struct IngestError;
struct NetRb;
struct NetWb;

enum {
    ASSET_META_COLUMNS_MAX = 64,
    ASSET_META_ID_TEXT_CAP = 37,
    ASSET_META_BLOB_CAP = 65536,           // bytes of the blobs of one message
    ASSET_META_REPLAY_FILES_MAX = 4096,    // files one join replay announces
    ASSET_META_REPLAY_CHUNK_ITEMS = 192,   // items of one replay message
    ASSET_META_REPLAY_CHUNK_BYTES = 49153, // blob bytes that complete a replay message
    ASSET_META_MESSAGE_MAX = 65536,        // bytes of one replay message, kind byte included
};

// ---- Start-up: fills this module's slots of g_assets_hooks and g_net_file_hooks, and
// registers entity kind 16 ("asset_meta", apply only). Once each.
void assets_register_hooks(void);
void assets_register_kind(void);

// ---- Announcing and mirroring.
// Appends the wire record of the local registry's file `id` (id, name, size, updated_at, up to
// 64 columns with their types). False for an unknown id or when a field does not fit (the
// writer then holds a partial record the caller does not send). NULL arguments are fatal.
bool net_host_append_asset_meta_entry(const char* id, NetWb* w);
// Host: sends the upsert of the local registry's file to every joined participant but
// `origin_conn` (0: none). Nothing in another role or for a file the registry lacks.
void net_asset_meta_host_broadcast_create(uint32_t origin_conn, const char* id);
// Host: sends the delete of a file to every joined participant but `origin_conn` (0: none).
// Nothing in another role.
void net_asset_meta_host_broadcast_delete(uint32_t origin_conn, const char* id);
// The apply of kind 16. is_client 1: a participant (unknown ops and empty ids ignored, op 0
// mirrored, op 1 dropped from the mirror; a malformed blob refused). is_client 0: the host
// (op 0 ignored, op 1 deletes its file with the maps built on it; anything else refused).
bool asset_meta_mut_apply(uint8_t is_client, const char* scope_id, uint8_t op, const char* entity_id, NetRb* rb);
// Participant: inserts or updates the file in the mirror of the host's files (first 64
// columns; a type above 2 reads as text). A NULL id or a negative count is fatal.
void net_client_apply_asset_meta_create(const char* id, const char* filename, uint64_t size, const char* updated_at,
                                        const char* const* column_names, const uint8_t* column_types,
                                        int32_t column_count);
// Participant: reads a whole wire record (an accepted upload's answer) and mirrors it. False,
// with nothing changed, when it does not read (an id over 63 bytes, a field past the end).
bool net_client_apply_asset_meta_entry(NetRb* rb);
// Participant: removes the file from the mirror at once and asks the host to delete it.
void net_asset_meta_client_delete(const char* id);
// Host: the join replay of every local data file (at most 4096) to one connection, as
// MUTATION_BROADCAST messages of whole items. False when a send failed (the replay stops).
bool net_asset_meta_send_initial_sync_to(uint32_t conn);

// ---- A participant's upload on the host, in this order.
// UI thread: refuses more than 64 columns or a missing name, then registers the data file
// (assets and asset_columns rows) and writes its id and the host's user id (37 bytes each).
// False without a database or when the registration fails (printed).
bool net_apply_remote_asset_ingest_begin(const char* filename, uint64_t size, const char* const* column_names,
                                         const uint8_t* column_types, int32_t column_count, char* out_file_id,
                                         char* out_user_id);
// The column schema of parallel arrays. A count above 64 or a NULL name is a programming error.
void build_col_schema(DatasetSchema* out, const char* const* column_names, const uint8_t* column_types,
                      int32_t column_count);
// Job thread: loads the CSV file into the registered file's table on a connection of its own.
// False with out_err filled when it fails (printed).
bool net_apply_remote_asset_ingest_worker(const char* csv_path, const char* file_id, const char* user_id,
                                          const char* const* column_names, const uint8_t* column_types,
                                          int32_t column_count, IngestError* out_err);
// UI thread, after the load succeeded: rebuilds the registry, announces the file to every
// participant but the uploader and sets the status line.
void net_apply_remote_asset_ingest_done(uint32_t origin_conn, const char* file_id);
// UI thread: removes a registration whose load did not happen or failed.
void net_apply_remote_asset_ingest_finish_err(const char* file_id, const char* user_id);

// ---- A participant's replacement on the host, from the received file's path. Three phases
// so that the load runs on a job thread: begin (UI: ownership and stored columns), stage (job
// thread: the load into staging tables), finish (UI: the swap, the registry, the maps). A job
// from begin goes to finish or to asset_replace_job_destroy, which discards what was staged.
struct AssetReplaceJob;
// NULL without a database, for an id that is not a UUID or a file the host does not own.
AssetReplaceJob* net_apply_remote_asset_replace_begin(uint32_t origin_conn, const char* file_id);
bool net_apply_remote_asset_replace_stage(AssetReplaceJob* job, const char* csv_path);
// True when the new rows serve; then the registry is rebuilt and the maps reading the file
// are invalidated (participants but the origin told). Destroys the job either way.
bool net_apply_remote_asset_replace_finish(AssetReplaceJob* job);
void asset_replace_job_destroy(AssetReplaceJob* job);  // NULL does nothing; UI thread
// All three phases on the UI thread.
bool net_apply_remote_asset_replace(uint32_t origin_conn, const char* file_id, const char* csv_path);

// ---- Invalidation after a file's rows changed. A NULL or empty id does nothing.
void invalidate_cells_for_maps_bound_to_asset(G3Context* ctx, uint32_t origin_conn, const char* file_id);

// Participant: the host replaced a file's rows at this instance's request; the cached cells of
// the open map go and are asked of the host again. A NULL or empty id does nothing.
void net_client_asset_replaced(const char* file_id);
