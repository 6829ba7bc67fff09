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
// it, removes the spool file, swaps the new tables in and records the orphans. Codes as for
// db_update_file from the spool on; out_orphans may be NULL; err is zeroed first. out_serve
// (may be NULL) is zeroed, and on success filled with the serve build's report when authored
// values show empty (its value_count is then above 0).
int ingest_spool_payload(Db* db, Arena* arena, const char* file_id, const char* user_id,
                         const uint8_t* payload, uint64_t payload_size, const DatasetSchema* schema,
                         uint64_t* out_rows, int32_t* out_orphans, IngestError* err,
                         ServeBuildReport* out_serve);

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
