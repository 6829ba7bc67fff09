// db_file_records: the operations on a data file's records across both databases after its
// upload: an empty (authored) dataset, replacing its contents while its edits survive,
// deleting it with the local user's maps built on it, listing a user's data files, and the
// columns added to a dataset.
// Threads: UI thread only (its SQLite connection and transactions, the main DuckDB connection
// and the serve build).
#pragma once
#include "storage/db_query_assets.h"
#include "storage/db_requests.h"
#include "storage/db_serve.h"

#include <stdint.h>

struct Arena;
struct Db;

// Request of db_update_file. The payload is the new CSV, already UTF-8.
struct DbUpdateFileReq {
    const char* user_id;  // UUID text
    uint8_t file_id[16];
    const uint8_t* payload;
    uint64_t payload_size;
};

// Result of db_update_file, zeroed on entry.
struct DbUpdateFileOut {
    uint8_t ok;        // 1 after success
    uint64_t rows;     // rows ingested
    IngestError error; // why the replacement failed
    uint32_t orphans;  // orphan records written
    // Set when the new rows serve but authored values of serve.column do not convert to that
    // column's new type and show empty (the serve build's -2): the user should be told.
    uint8_t serve_values_hidden;
    ServeBuildReport serve;
};

struct DbDeletedMap {
    uint8_t map_id[16];
    uint8_t workspace_id[16];
};

// Result of db_delete_file: the maps it removed, in the caller's arena.
struct DbDeletedMaps {
    DbDeletedMap* items;
    uint64_t count;
};

struct DbFileInfo {
    uint8_t id[16];
    char* filename;  // arena copy; NULL when the row holds none
    uint64_t filename_len;
    int64_t file_size_bytes;
    char* updated_at;  // arena copy of the ISO-8601 text; NULL when the row holds none
};

struct DbFileList {
    DbFileInfo* items;  // in the caller's arena
    uint64_t count;
};

enum { DB_SPOOL_PATH_CAP = 512 };  // the spool file's path and its NUL

// ---- Empty dataset: an `assets` row (file size 1) with the text column row_attr and, when
// col_attr is non-empty, a second one; an empty d_<id> and its serve object. 0 with the id in
// out_id; the codes of db_insert_asset_metadata (-2, -4, -1); -1 when the table or serve
// object cannot be made (the registration is undone). Empty asset_name or row_attr is fatal.
int db_create_empty_asset(Db* db, Arena* arena, const char* user_id, const char* asset_name,
                          const char* row_attr, const char* col_attr, uint8_t out_id[16]);

// ---- Replacement. The data file keeps its id, name, size, columns and overlay rows; its rows
// become the payload's, typed by the stored columns. The new CSV is ingested into tables of
// their own and swapped in with the rebuilt serve object in one transaction, so that on any
// failure the old rows keep serving. Overlay match keys that no new row matches are recorded
// as orphans. 0 (out->ok = 1); -2 user_id missing or not a UUID, or an empty payload (no
// header, out->error kind 1); -3 no data file of that id belongs to the user; -1 a statement
// does not prepare, or the swap failed (kind 5); -5 the spool file cannot be written (kind 5);
// the ingest's codes with its report in out->error.
int db_update_file(Db* db, Arena* arena, const DbUpdateFileReq* req, DbUpdateFileOut* out);
// The replacement's core: spools the payload to "<data dir>/.ingest-<16 hex>.csv", ingests
// it, removes the spool file, swaps the new tables in, records the orphans and stamps
// updated_at (db_replace_stage_path and db_replace_swap on the UI thread). Codes as for
// db_update_file from the spool on; out_orphans may be NULL; err is zeroed first. out_serve
// (may be NULL) is zeroed, and on success filled with the serve build's report when authored
// values show empty (its value_count is then above 0).
int ingest_spool_payload(Db* db, Arena* arena, const char* file_id, const char* user_id,
                         const uint8_t* payload, uint64_t payload_size, const DatasetSchema* schema,
                         uint64_t* out_rows, int32_t* out_orphans, IngestError* err,
                         ServeBuildReport* out_serve);

// ---- Replacement in three phases, so that the long load can leave the UI thread: the check
// and the swap touch the application database and the serve objects (UI thread), the stage
// only reads a CSV file into tables of a fresh staging id on the connection it is given. A
// stage that is not swapped in is discarded. db_update_file runs all three on the UI thread.
struct DbReplacePlan {
    char file_id[37];       // canonical id text of the data file
    char user_id[37];       // canonical id text of its owner
    DatasetSchema schema;   // the stored columns in their order, at most 64
};
struct DbReplaceStage {
    char staging_id[37];  // empty: nothing staged
    uint64_t rows;
    IngestError error;    // why the stage failed
};
// A DuckDB connection of its own for a background thread (a file job); NULL when it cannot
// be made (printed). Opened and closed on that thread.
struct DbJobConn;
DbJobConn* db_job_conn_open(Db* db);
void db_job_conn_close(DbJobConn* conn);  // NULL does nothing
// Phase 1 (UI thread): the file must belong to the user; its stored columns become the plan's
// schema. 0; -2 user_id missing or not a UUID; -3 no data file of that id belongs to the user;
// -1 a statement failed. `out` is zeroed first.
int db_replace_check(Db* db, Arena* arena, const char* user_id, const uint8_t file_id[16], DbReplacePlan* out);
// Phase 2 (any thread; `conn` NULL means the main connection, UI thread only): ingests the CSV
// file at `csv_path` as the replacement of the planned file into staging tables. 0 with the
// staging id and row count; the ingest's codes with out->error, and nothing left staged.
int db_replace_stage_path(Db* db, DbJobConn* conn, Arena* arena, const DbReplacePlan* plan, const char* csv_path,
                          DbReplaceStage* out);
// Phase 3 (UI thread): swaps the staged tables in with the rebuilt serve object, records the
// orphaned edits and stamps updated_at. 0 (out->ok = 1, rows, orphans, serve_values_hidden);
// -1 the swap failed (kind 5; the old rows keep serving). Either way the stage is used up.
int db_replace_swap(Db* db, Arena* arena, const DbReplacePlan* plan, DbReplaceStage* stage, DbUpdateFileOut* out);
// Drops the tables of a stage that will not be swapped in (a cancelled replacement); an empty
// stage does nothing. UI thread.
void db_replace_discard(Db* db, DbReplaceStage* stage);

// The ingest of a new upload (ingest_csv_path) on a job connection, for a background thread.
int db_ingest_csv_path_on(Db* db, DbJobConn* conn, Arena* arena, const char* file_id, const char* user_id,
                          const char* csv_path, const DatasetSchema* schema, uint64_t* out_rows, IngestError* err);

// ---- Delete. Removes the user's data file and, in the same transaction, the maps of the
// user's own workspaces that use it as row, column or cell data source (returned in `out`);
// then drops its tables. When no data file of that id belongs to the user nothing is deleted
// and `out` is empty. Overlay rows stay. 0; -2 user_id missing (out untouched) or not a UUID;
// -1 a delete failed (nothing deleted).
int db_delete_file(Db* db, Arena* arena, const DbIdReq* req, DbDeletedMaps* out);

// ---- List: the user's data files, newest update first, then by name. 0; -2 user_id missing
// or not a UUID; -1 a query failed; -6 a stored id is NULL or not a UUID (count 0).
int db_get_all_files(Db* db, Arena* arena, const DbUserReq* req, DbFileList* out);

// ---- Columns.
// The stored columns of one data file in their order (asset_columns by sort_order), on the
// calling thread's connection: visit(user, name, type) once per row, name NULL when the row
// holds none, until visit returns false. 0; -1 when the statement does not prepare (the
// database's message is printed). NULL db, asset_id or visit is fatal.
typedef bool (*DbAssetColumnVisit)(void* user, const char* name, int32_t type);
int db_asset_columns_read(Db* db, const char* asset_id, DbAssetColumnVisit visit, void* user);
// Registers `column` after the dataset's other columns; an already registered name is left
// as it is. 0 or -1 (printed). An empty column is fatal.
int db_register_asset_column(Db* db, const char* file_id, const char* column, int32_t column_type);
// *out_found = 1 when the dataset has a column of that name, ignoring ASCII letter case.
// An empty column gives 0 without a query. 0 or -1 (printed).
int db_asset_has_column(Db* db, const char* file_id, const char* column, uint8_t* out_found);
