/*
 * Creates empty datasets, replaces the contents of a dataset, deletes datasets together with the
 * maps built on them, and lists datasets and their columns. The records live in SQLite and the
 * data tables in DuckDB, so no single transaction covers both, and the order of the steps decides
 * what survives a failure. A replacement runs as check, stage, then swap or discard: the plan
 * carries the ids and column types, and the stage carries the id of the tables not yet swapped in.
 * Prepared statements are kept per thread in static variables, so a statement is reset after its
 * rows have been read.
 */
#include "storage/db_file_records.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "core/qel_crypto.h"
#include "storage/db_overlay.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_sqlite.h"
#include "storage/qel_db_worker.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

OS_FATAL_MODULE(db_file_records, "app/src/storage/db_file_records.cpp")

enum { FILE_RECORDS_ID_CAP = 37 };

// ---- Helpers ---------------------------------------------------------------------------

static void db_file_records__bind(sqlite3_stmt* st, int index, const char* text)
{
    // The length -1 makes SQLite read up to the NUL, and SQLITE_TRANSIENT makes it copy the text
    // at once, so the caller's buffer need not outlive the call.
    sqlite3_bind_text(st, index, text, -1, SQLITE_TRANSIENT);
}

// The canonical text of a user id; false when it is not a UUID.
static bool db_file_records__user(Arena* arena, const char* user_id, const char** out)
{
    uint8_t raw[16];
    if (!user_id || db_uuid_from_str(user_id, raw) != 0) return false;
    *out = db_uuid_to_str(arena, raw);
    return true;
}

// Copies column text into the arena, because SQLite's own pointer goes stale at the next step or
// reset. A NULL column gives nullptr with length 0, which stays distinct from an empty string.
static char* db_file_records__dup(Arena* arena, const unsigned char* text, uint64_t* out_len)
{
    if (out_len) *out_len = 0;
    if (!text) return nullptr;
    size_t n = strlen((const char*)text);
    char* copy = (char*)arena_alloc(arena, n + 1);
    memcpy(copy, text, n + 1);
    if (out_len) *out_len = n;
    return copy;
}

// Clears the whole struct before setting the kind, so no detail of an earlier error stays beside
// the new one.
static void db_file_records__error(IngestError* err, int32_t kind)
{
    memset(err, 0, sizeof *err);
    err->kind = kind;
}

// ---- Empty dataset ---------------------------------------------------------------------

// Adds one text column to the schema, its name cut to 255 bytes.
static void empty_asset_set_col(DatasetSchema* schema, const char* name)
{
    // There is no bounds check on count here: the caller must start from a zeroed schema and keep
    // within its column capacity. db_create_empty_asset adds two columns at the most.
    snprintf(schema->names[schema->count], DATASET_COLUMN_NAME_CAP, "%s", name);
    schema->types[schema->count] = DATASET_COL_TEXT;
    schema->count++;
}

// Takes back a registration whose tables could not be made. The id alone selects the row, as it
// was handed out moments before; a failure is just printed, since the caller is already returning
// -1.
static void db_file_records__unregister(Db* db, const char* id_text)
{
    static thread_local sqlite3_stmt* s_delete;
    if (db_stmt(db, &s_delete, "DELETE FROM assets WHERE id = ?;") != 0) return;
    db_file_records__bind(s_delete, 1, id_text);
    if (sqlite3_step(s_delete) != SQLITE_DONE)
        fprintf(stderr, "db_create_empty_asset: undo failed: %s\n", db_errmsg(db));
}

// Registers the dataset first, because the id from the registration names the DuckDB table and the
// serve object. Each later failure undoes the earlier steps in reverse order. out_id is written at
// the very end, so it stays untouched unless the result is 0.
int db_create_empty_asset(Db* db, Arena* arena, const char* user_id, const char* asset_name,
                          const char* row_attr, const char* col_attr, uint8_t out_id[16])
{
    OS_CHECK(db_file_records_fatal, db, "db_create_empty_asset: db is NULL");
    OS_CHECK(db_file_records_fatal, arena, "db_create_empty_asset: arena is NULL");
    OS_CHECK(db_file_records_fatal, asset_name, "db_create_empty_asset: asset_name is NULL");
    OS_CHECK(db_file_records_fatal, row_attr, "db_create_empty_asset: row_attr is NULL");
    OS_CHECK(db_file_records_fatal, out_id, "db_create_empty_asset: out_id is NULL");
    OS_CHECK(db_file_records_fatal, asset_name[0], "db_create_empty_asset: asset_name is empty");
    OS_CHECK(db_file_records_fatal, row_attr[0], "db_create_empty_asset: row_attr is empty");

    // 1. One or two text columns.
    DbAssetMetaReq* req = (DbAssetMetaReq*)arena_alloc(arena, sizeof *req);
    // Arena memory is not taken to be zero: schema.count has to start at 0 for empty_asset_set_col
    // to fill the right slot.
    memset(req, 0, sizeof *req);
    empty_asset_set_col(&req->schema, row_attr);
    // The second attribute is optional. A col_attr of nullptr or "" leaves a schema with one
    // column, count 1.
    if (col_attr && col_attr[0]) empty_asset_set_col(&req->schema, col_attr);
    req->user_id = user_id;
    req->filename = asset_name;
    req->file_size_bytes = 1;  // the registration refuses sizes below 1

    // 2. Registration.
    uint8_t id[16];
    int rc = db_insert_asset_metadata(db, arena, req, id);
    // No table exists yet at this point, so the code goes back to the caller with nothing to undo.
    if (rc != 0) return rc;
    const char* id_text = db_uuid_to_str(arena, id);

    // 3-4. The empty table and its serve object; a data file without them is undone.
    duckdb_connection conn = db_duckdb_conn(db);
    if (db_create_dataset_table(db, conn, id_text, &req->schema) != 0) {
        db_file_records__unregister(db, id_text);
        return -1;
    }
    // Of the results of this call only -1 counts as a failure; with any other code the new dataset
    // is kept.
    if (db_build_serve_table(db, id_text) == -1) {
        db_drop_dataset_table(db, conn, id_text);
        db_file_records__unregister(db, id_text);
        return -1;
    }
    memcpy(out_id, id, 16);
    return 0;
}

// ---- Replacement -----------------------------------------------------------------------

// Writes the payload to a fresh spool file; -5 with kind 5 when it cannot.
static int ingest_csv_spool(Db* db, const uint8_t* payload, uint64_t size, char path[DB_SPOOL_PATH_CAP],
                            IngestError* err)
{
    // Eight random bytes become 16 hex digits in the name, so uploads running at the same time get
    // separate files. Bytes 0x0a and 0xff, for example, are written as "0aff", since %02x keeps
    // the leading zero.
    uint8_t r[8];
    sqlite3_randomness((int)sizeof r, r);
    int n = snprintf(path, DB_SPOOL_PATH_CAP, "%s/.ingest-%02x%02x%02x%02x%02x%02x%02x%02x.csv",
                     db_get_data_dir(db), r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    if (n < 0 || n >= DB_SPOOL_PATH_CAP) {
        db_file_records__error(err, INGEST_ERR_INTERNAL);
        return -5;
    }
    FILE* f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "ingest_spool_payload: fopen(%s) failed: %s\n", path, strerror(errno));
        db_file_records__error(err, INGEST_ERR_INTERNAL);
        return -5;
    }
    uint64_t done = 0;
    // fwrite may take fewer bytes than asked for, so the loop goes on from done. With size 0 it
    // does not run, and an empty file is left.
    while (done < size) {
        size_t w = fwrite(payload + done, 1, (size_t)(size - done), f);
        if (w == 0) {
            // errno is saved first, because fprintf, fclose and remove may change it before the
            // choice between a full disk and an internal error is made.
            int e = errno;
            fprintf(stderr, "ingest_spool_payload: fwrite failed: %s\n", strerror(e));
            fclose(f);
            remove(path);
            db_file_records__error(err, e == ENOSPC ? INGEST_ERR_DISK_FULL : INGEST_ERR_INTERNAL);
            return -5;
        }
        done += w;
    }
    // Buffered bytes may reach the disk no earlier than fclose, so a full disk can show up here
    // although the writes above succeeded.
    if (fclose(f) != 0) {
        int e = errno;
        fprintf(stderr, "ingest_spool_payload: fclose failed: %s\n", strerror(e));
        remove(path);
        db_file_records__error(err, e == ENOSPC ? INGEST_ERR_DISK_FULL : INGEST_ERR_INTERNAL);
        return -5;
    }
    return 0;
}

// Records the orphaned match keys of every overridden and tombstoned column, in one
// transaction of the application database: all of them, or (printed) none, and the count
// says which. The replacement itself has already succeeded and stays.
static int32_t db_file_records__orphans(Db* db, Arena* arena, const char* file_id, const char* user_id)
{
    OverlayColumn* overrides = (OverlayColumn*)arena_alloc(arena, sizeof(OverlayColumn) * OVERLAY_LIST_MAX);
    OverlayColumn* tombstones = (OverlayColumn*)arena_alloc(arena, sizeof(OverlayColumn) * OVERLAY_LIST_MAX);
    int32_t override_count = 0, tombstone_count = 0, orphans = 0;
    overlay_list_columns(db, file_id, overrides, &override_count, tombstones, &tombstone_count);
    // Without edited columns there is nothing to record, and no transaction is opened.
    if (override_count + tombstone_count == 0) return 0;
    int rc = db_tx_begin(db);
    // Remembers that the transaction was really opened, so that a failed begin is not followed by
    // a rollback. Both loops test rc, so the first failing column ends the work, and the second
    // loop is skipped when the first one failed.
    bool begun = rc == 0;
    for (int32_t i = 0; rc == 0 && i < override_count; i++)
        rc = overlay_record_orphans(db, file_id, user_id, "override", "overlay_value_overrides",
                                    overrides[i].col_name, &orphans);
    for (int32_t i = 0; rc == 0 && i < tombstone_count; i++)
        rc = overlay_record_orphans(db, file_id, user_id, "tombstone", "overlay_tombstones", tombstones[i].col_name,
                                    &orphans);
    // The count leaves this method only after the commit. On a failure the result is 0, even if
    // some columns had been counted already, because the rollback takes their rows away.
    if (rc == 0 && db_tx_commit(db) == 0) return orphans;
    if (begun) db_tx_rollback(db);  // after a failed commit this does nothing
    fprintf(stderr, "ingest_spool_payload: the orphaned edits of %s could not be recorded\n", file_id);
    return 0;
}

// A DuckDB connection of its own for a job, apart from the main one. It is allocated by
// db_job_conn_open and freed by db_job_conn_close.
struct DbJobConn {
    duckdb_connection conn;
};

// Returns nullptr when memory or the connection cannot be had. Passing that on as the conn of a
// later call would select the main connection, so the caller has to check the result.
DbJobConn* db_job_conn_open(Db* db)
{
    OS_CHECK(db_file_records_fatal, db, "db_job_conn_open: db is NULL");
    DbJobConn* c = (DbJobConn*)calloc(1, sizeof *c);
    if (!c) return nullptr;
    if (duckdb_connect(db_get_duckdb_database(db), &c->conn) != DuckDBSuccess) {
        fprintf(stderr, "db_job_conn_open: duckdb_connect failed\n");
        free(c);
        return nullptr;
    }
    return c;
}

// Accepts nullptr, so a cleanup path can call it whether or not the open succeeded.
void db_job_conn_close(DbJobConn* conn)
{
    if (!conn) return;
    duckdb_disconnect(&conn->conn);
    free(conn);
}

// Turns the optional job connection into a usable one: nullptr stands for the main connection of
// db.
static duckdb_connection db_file_records__conn(Db* db, DbJobConn* conn)
{
    return conn ? conn->conn : db_duckdb_conn(db);
}

// First step of a replacement: fills the plan that staging and swapping then use without asking
// the database again. The result is -2 for a user id that is not a UUID, -3 when the user has no
// such file, and -1 when a statement cannot be prepared.
int db_replace_check(Db* db, Arena* arena, const char* user_id, const uint8_t file_id[16], DbReplacePlan* out)
{
    OS_CHECK(db_file_records_fatal, db, "db_replace_check: db is NULL");
    OS_CHECK(db_file_records_fatal, arena, "db_replace_check: arena is NULL");
    OS_CHECK(db_file_records_fatal, file_id, "db_replace_check: file_id is NULL");
    OS_CHECK(db_file_records_fatal, out, "db_replace_check: out is NULL");
    memset(out, 0, sizeof *out);

    // 1. Ids.
    const char* user = nullptr;
    if (!db_file_records__user(arena, user_id, &user)) return -2;
    // The id went through its 16 raw bytes and back to text, so different spellings of one UUID
    // bind the same string in the comparisons below.
    snprintf(out->user_id, sizeof out->user_id, "%s", user);
    snprintf(out->file_id, sizeof out->file_id, "%s", db_uuid_to_str(arena, file_id));

    // 2. Ownership.
    static thread_local sqlite3_stmt* s_owner;
    if (db_stmt(db, &s_owner, "SELECT 1 FROM assets WHERE id = ? AND user_id = ?;") != 0) return -1;
    db_file_records__bind(s_owner, 1, out->file_id);
    db_file_records__bind(s_owner, 2, out->user_id);
    bool owned = sqlite3_step(s_owner) == SQLITE_ROW;
    sqlite3_reset(s_owner);
    // A file that does not exist and a file of another user give the same -3.
    if (!owned) return -3;

    // 3. The stored columns give the new file's types by name.
    DbAssetColumnVisit keep = [](void* user, const char* name, int32_t type) {
        DatasetSchema* sc = (DatasetSchema*)user;
        snprintf(sc->names[sc->count], DATASET_COLUMN_NAME_CAP, "%s", name ? name : "");
        sc->types[sc->count] = type;
        // The count is raised before the test, so the visit that fills the last slot returns false
        // and ends the read. With room for N columns, the Nth sets count to N and no later one is
        // written past the arrays.
        return ++sc->count < DATASET_SCHEMA_MAX_COLUMNS;
    };
    if (db_asset_columns_read(db, out->file_id, keep, &out->schema) != 0) return -1;
    return 0;
}

// Second step: ingests the CSV into tables under a fresh id and leaves the live dataset alone. On
// success the caller owns those tables through the stage and must pass it to db_replace_swap or
// db_replace_discard, or they stay behind.
int db_replace_stage_path(Db* db, DbJobConn* conn, Arena* arena, const DbReplacePlan* plan, const char* csv_path,
                          DbReplaceStage* out)
{
    OS_CHECK(db_file_records_fatal, db, "db_replace_stage_path: db is NULL");
    OS_CHECK(db_file_records_fatal, arena, "db_replace_stage_path: arena is NULL");
    OS_CHECK(db_file_records_fatal, plan, "db_replace_stage_path: plan is NULL");
    OS_CHECK(db_file_records_fatal, csv_path, "db_replace_stage_path: csv_path is NULL");
    OS_CHECK(db_file_records_fatal, out, "db_replace_stage_path: out is NULL");
    memset(out, 0, sizeof *out);
    // Tables of a staging id: the dataset's own tables keep serving until the swap commits,
    // so a file that fails to ingest loses nothing.
    char staging[FILE_RECORDS_ID_CAP];
    qel_uuid_v4(staging);
    duckdb_connection c = db_file_records__conn(db, conn);
    uint64_t rows = 0;
    int rc = ingest_csv_path_replacing(db, c, arena, staging, plan->user_id, csv_path, &plan->schema, &rows,
                                       &out->error);
    // A failed ingest may have left a partial table, so it is dropped here. staging_id is still
    // empty from the memset, which makes a later db_replace_discard on this stage do nothing; the
    // reason is in out->error.
    if (rc != 0) {
        db_drop_dataset_table(db, c, staging);
        return rc;
    }
    memcpy(out->staging_id, staging, sizeof out->staging_id);
    out->rows = rows;
    return 0;
}

// Last step: puts the staged tables in the place of the live ones. Either way the stage is used
// up: on -1 its tables are discarded, on 0 they belong to the dataset. What follows the swap
// cannot turn the result into a failure.
int db_replace_swap(Db* db, Arena* arena, const DbReplacePlan* plan, DbReplaceStage* stage, DbUpdateFileOut* out)
{
    OS_CHECK(db_file_records_fatal, db, "db_replace_swap: db is NULL");
    OS_CHECK(db_file_records_fatal, arena, "db_replace_swap: arena is NULL");
    OS_CHECK(db_file_records_fatal, plan, "db_replace_swap: plan is NULL");
    OS_CHECK(db_file_records_fatal, stage && stage->staging_id[0], "db_replace_swap: nothing staged");
    OS_CHECK(db_file_records_fatal, out, "db_replace_swap: out is NULL");
    memset(out, 0, sizeof *out);

    // 1. Swap the new tables in and make the serve object over them, in one transaction.
    ServeBuildReport report;
    int swap = db_serve_swap_in(db, plan->file_id, stage->staging_id, &report);
    if (swap == -1) {
        db_replace_discard(db, stage);
        db_file_records__error(&out->error, INGEST_ERR_INTERNAL);
        return -1;
    }
    // The tables now serve under the file's own id. Emptying the staging id keeps a later
    // db_replace_discard from trying to drop them.
    stage->staging_id[0] = 0;
    // The report is copied just for -2; otherwise out->serve keeps the zeros of the memset, and
    // serve_values_hidden below becomes 0.
    if (swap == -2) out->serve = report;

    // 2. Edits that lost their rows.
    int32_t orphans = db_file_records__orphans(db, arena, plan->file_id, plan->user_id);

    // 3. The replaced file moves to the top of the list.
    static thread_local sqlite3_stmt* s_touch;
    // The stamp is text with the year first and milliseconds last, so sorting it as text in
    // db_get_all_files gives time order. If stamping fails, the replacement still counts, because
    // the new data is already in place.
    if (db_stmt(db, &s_touch, "UPDATE assets SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ? "
                              "AND user_id = ?;") == 0) {
        db_file_records__bind(s_touch, 1, plan->file_id);
        db_file_records__bind(s_touch, 2, plan->user_id);
        sqlite3_step(s_touch);
        sqlite3_reset(s_touch);
    }
    out->ok = 1;
    // Derived from the report: a value_count of 3 gives 1, and a count of 0 gives 0.
    out->serve_values_hidden = out->serve.value_count > 0;
    out->rows = stage->rows;
    out->orphans = (uint32_t)orphans;
    return 0;
}

// Drops staged tables that will not be swapped in. The drop runs on the main connection, even if a
// job connection staged them. Clearing the id afterwards makes a second call harmless, as is a
// call with nullptr.
void db_replace_discard(Db* db, DbReplaceStage* stage)
{
    OS_CHECK(db_file_records_fatal, db, "db_replace_discard: db is NULL");
    if (!stage || !stage->staging_id[0]) return;
    db_drop_dataset_table(db, db_duckdb_conn(db), stage->staging_id);
    stage->staging_id[0] = 0;
}

// Ingests straight under file_id with no staging id, unlike db_replace_stage_path. Nothing is
// dropped here on a failure; the code and err go back to the caller as ingest_csv_path gave them.
int db_ingest_csv_path_on(Db* db, DbJobConn* conn, Arena* arena, const char* file_id, const char* user_id,
                          const char* csv_path, const DatasetSchema* schema, uint64_t* out_rows, IngestError* err)
{
    return ingest_csv_path(db, db_file_records__conn(db, conn), arena, file_id, user_id, csv_path, schema, out_rows,
                           err);
}

// Spool, stage from the spool file (which goes at once whatever the stage did), swap.
static int db_file_records__replace_bytes(Db* db, Arena* arena, const DbReplacePlan* plan, const uint8_t* payload,
                                          uint64_t payload_size, DbUpdateFileOut* out)
{
    char path[DB_SPOOL_PATH_CAP];
    int rc = ingest_csv_spool(db, payload, payload_size, path, &out->error);
    if (rc != 0) return rc;
    DbReplaceStage stage;
    // The nullptr selects the main connection. The stage needs no initial value, because
    // db_replace_stage_path clears it before use.
    rc = db_replace_stage_path(db, nullptr, arena, plan, path, &stage);
    remove(path);
    if (rc != 0) {
        // The swap does not run on this path, so the ingest error has to be carried over from the
        // stage by hand.
        out->error = stage.error;
        return rc;
    }
    return db_replace_swap(db, arena, plan, &stage, out);
}

// Replaces a dataset from bytes in memory with ids and a schema that the caller already holds.
// They go into the plan as given, without the lookups of db_replace_check, so the caller must have
// settled that the file belongs to the user.
int ingest_spool_payload(Db* db, Arena* arena, const char* file_id, const char* user_id,
                         const uint8_t* payload, uint64_t payload_size, const DatasetSchema* schema,
                         uint64_t* out_rows, int32_t* out_orphans, IngestError* err,
                         ServeBuildReport* out_serve)
{
    OS_CHECK(db_file_records_fatal, db, "ingest_spool_payload: db is NULL");
    OS_CHECK(db_file_records_fatal, arena, "ingest_spool_payload: arena is NULL");
    OS_CHECK(db_file_records_fatal, file_id, "ingest_spool_payload: file_id is NULL");
    OS_CHECK(db_file_records_fatal, user_id, "ingest_spool_payload: user_id is NULL");
    OS_CHECK(db_file_records_fatal, payload || payload_size == 0, "ingest_spool_payload: payload is NULL");
    OS_CHECK(db_file_records_fatal, out_rows, "ingest_spool_payload: out_rows is NULL");
    OS_CHECK(db_file_records_fatal, err, "ingest_spool_payload: err is NULL");
    OS_CHECK(db_file_records_fatal, schema, "ingest_spool_payload: schema is NULL");
    *out_rows = 0;
    if (out_orphans) *out_orphans = 0;
    if (out_serve) memset(out_serve, 0, sizeof *out_serve);
    DbReplacePlan* plan = (DbReplacePlan*)arena_alloc(arena, sizeof *plan);
    memset(plan, 0, sizeof *plan);
    snprintf(plan->file_id, sizeof plan->file_id, "%s", file_id);
    snprintf(plan->user_id, sizeof plan->user_id, "%s", user_id);
    plan->schema = *schema;
    DbUpdateFileOut* done = (DbUpdateFileOut*)arena_alloc(arena, sizeof *done);
    memset(done, 0, sizeof *done);
    int rc = db_file_records__replace_bytes(db, arena, plan, payload, payload_size, done);
    *err = done->error;
    if (rc != 0) return rc;
    // out_serve was zeroed at the start and is filled just when values are hidden, so a caller can
    // read it after any successful return.
    if (done->serve_values_hidden && out_serve) *out_serve = done->serve;
    *out_rows = done->rows;
    if (out_orphans) *out_orphans = (int32_t)done->orphans;
    return 0;
}

// Runs the whole replacement for one request: check, spool, stage and swap. A failed check leaves
// out->error zeroed, while a refused payload or a failed ingest reports its kind there.
int db_update_file(Db* db, Arena* arena, const DbUpdateFileReq* req, DbUpdateFileOut* out)
{
    OS_CHECK(db_file_records_fatal, db, "db_update_file: db is NULL");
    OS_CHECK(db_file_records_fatal, arena, "db_update_file: arena is NULL");
    OS_CHECK(db_file_records_fatal, req, "db_update_file: req is NULL");
    OS_CHECK(db_file_records_fatal, out, "db_update_file: out is NULL");
    memset(out, 0, sizeof *out);

    // 1-3. Ids, ownership, stored columns.
    DbReplacePlan* plan = (DbReplacePlan*)arena_alloc(arena, sizeof *plan);
    int rc = db_replace_check(db, arena, req->user_id, req->file_id, plan);
    if (rc != 0) return rc;

    // 4. A payload without bytes has no header: refused before anything changes.
    if (req->payload_size == 0) {
        // The result -2 also stands for a bad user id; the header kind in out->error tells the two
        // apart.
        db_file_records__error(&out->error, INGEST_ERR_HEADER);
        return -2;
    }
    // 5. The swap stamps updated_at.
    return db_file_records__replace_bytes(db, arena, plan, req->payload, req->payload_size, out);
}

// ---- Delete ----------------------------------------------------------------------------

// The maps of the user's own workspaces that use the data file as a data source.
static const char* const DELETE_MAPS_WHERE =
    " FROM maps m JOIN workspaces w ON w.id = m.workspace_id WHERE w.owner_user_id = ?1 AND "
    "(m.row_asset_id = ?2 OR m.col_asset_id = ?2 OR m.cell_asset_id = ?2)";

// Collects and deletes the maps; -1 when a statement fails.
static int db_file_records__delete_maps(Db* db, Arena* arena, const char* user, const char* file_id,
                                        DbDeletedMaps* out)
{
    // The count, the list and the delete share one condition, so they pick the same rows as long
    // as nothing changes in between. The transaction opened by db_delete_file provides that; this
    // method opens none itself.
    static thread_local sqlite3_stmt* s_count;
    static thread_local sqlite3_stmt* s_list;
    static thread_local sqlite3_stmt* s_delete;
    char sql[512];

    snprintf(sql, sizeof sql, "SELECT count(*)%s;", DELETE_MAPS_WHERE);
    if (db_stmt(db, &s_count, sql) != 0) return -1;
    // Parameter 2 appears three times in the condition as ?2, so one bind covers the row, column
    // and cell sources.
    db_file_records__bind(s_count, 1, user);
    db_file_records__bind(s_count, 2, file_id);
    // A count query yields one row even when nothing matches, so a missing row means a failed step
    // and is marked with -1.
    int64_t count = sqlite3_step(s_count) == SQLITE_ROW ? sqlite3_column_int64(s_count, 0) : -1;
    sqlite3_reset(s_count);
    if (count < 0) return -1;
    if (count == 0) return 0;

    // The ids are collected before the delete, because afterwards the rows that hold them are
    // gone. The array lives in the arena and stays valid for the caller as long as the arena does.
    out->items = (DbDeletedMap*)arena_alloc(arena, sizeof(DbDeletedMap) * (size_t)count);
    memset(out->items, 0, sizeof(DbDeletedMap) * (size_t)count);
    snprintf(sql, sizeof sql, "SELECT m.id, m.workspace_id%s;", DELETE_MAPS_WHERE);
    if (db_stmt(db, &s_list, sql) != 0) return -1;
    db_file_records__bind(s_list, 1, user);
    db_file_records__bind(s_list, 2, file_id);
    // The array has exactly count entries, so the loop stops there even if the query had more rows
    // to give.
    while (out->count < (uint64_t)count && sqlite3_step(s_list) == SQLITE_ROW) {
        DbDeletedMap* m = &out->items[out->count++];
        const char* map_id = (const char*)sqlite3_column_text(s_list, 0);
        const char* ws_id = (const char*)sqlite3_column_text(s_list, 1);
        if (map_id) db_uuid_from_str(map_id, m->map_id);
        if (ws_id) db_uuid_from_str(ws_id, m->workspace_id);
    }
    sqlite3_reset(s_list);

    // Child rows go with the maps by their cascades.
    snprintf(sql, sizeof sql, "DELETE FROM maps WHERE id IN (SELECT m.id%s);", DELETE_MAPS_WHERE);
    if (db_stmt(db, &s_delete, sql) != 0) return -1;
    db_file_records__bind(s_delete, 1, user);
    db_file_records__bind(s_delete, 2, file_id);
    int step = sqlite3_step(s_delete);
    if (step != SQLITE_DONE) fprintf(stderr, "db_delete_file: map delete failed: %s\n", db_errmsg(db));
    sqlite3_reset(s_delete);
    return step == SQLITE_DONE ? 0 : -1;
}

// Removes a dataset, its tables and the user's maps on it, and hands the deleted map ids to the
// caller. A file that does not exist or belongs to someone else gives 0 with an empty list, the
// same as a deleted file without maps.
int db_delete_file(Db* db, Arena* arena, const DbIdReq* req, DbDeletedMaps* out)
{
    OS_CHECK(db_file_records_fatal, db, "db_delete_file: db is NULL");
    OS_CHECK(db_file_records_fatal, arena, "db_delete_file: arena is NULL");
    OS_CHECK(db_file_records_fatal, req, "db_delete_file: req is NULL");
    OS_CHECK(db_file_records_fatal, out, "db_delete_file: out is NULL");

    // 1.
    if (!req->user_id) return -2;
    out->items = nullptr;
    out->count = 0;
    const char* user = nullptr;
    if (!db_file_records__user(arena, req->user_id, &user)) return -2;
    const char* file_id = db_uuid_to_str(arena, req->id);

    // 2-4. The data file's row and the user's maps built on it go together: a map is never
    // deleted for a file that stays, nor left bound to a file that is gone. Other users'
    // maps are not this user's to delete.
    static thread_local sqlite3_stmt* s_asset;
    if (db_tx_begin(db) != 0) return -1;
    if (db_stmt(db, &s_asset, "DELETE FROM assets WHERE id = ? AND user_id = ?;") != 0) {
        db_tx_rollback(db);
        return -1;
    }
    db_file_records__bind(s_asset, 1, file_id);
    db_file_records__bind(s_asset, 2, user);
    int step = sqlite3_step(s_asset);
    // The change count is read just after a finished delete; after a failed step it could still
    // belong to an earlier statement.
    int deleted = step == SQLITE_DONE ? db_changes(db) : 0;
    if (step != SQLITE_DONE) fprintf(stderr, "db_delete_file: asset delete failed: %s\n", db_errmsg(db));
    sqlite3_reset(s_asset);
    if (step != SQLITE_DONE || deleted == 0) {
        db_tx_rollback(db);  // nothing was written
        return step == SQLITE_DONE ? 0 : -1;
    }
    // If the map delete fails, the commit is not tried. The list may be filled by then although
    // the rollback keeps those maps, so it is emptied again. DuckDB is not touched before the
    // commit succeeds, because a SQLite rollback could not bring back a dropped table.
    if (db_file_records__delete_maps(db, arena, user, file_id, out) != 0 || db_tx_commit(db) != 0) {
        db_tx_rollback(db);
        out->items = nullptr;
        out->count = 0;
        return -1;
    }

    // 3, 5. The tables go once the records are gone; readers of the dataset are stale.
    db_drop_dataset_table(db, db_duckdb_conn(db), file_id);
    // Raised after the drop and with an atomic operation, so other threads can read the counter
    // without a lock and notice that it has moved.
    __atomic_add_fetch(&db->dataset_generation, 1, __ATOMIC_SEQ_CST);
    db_data_changed_announce(db, req->id);
    return 0;
}

// ---- List ------------------------------------------------------------------------------

int db_get_all_files(Db* db, Arena* arena, const DbUserReq* req, DbFileList* out)
{
    OS_CHECK(db_file_records_fatal, db, "db_get_all_files: db is NULL");
    OS_CHECK(db_file_records_fatal, arena, "db_get_all_files: arena is NULL");
    OS_CHECK(db_file_records_fatal, req, "db_get_all_files: req is NULL");
    OS_CHECK(db_file_records_fatal, out, "db_get_all_files: out is NULL");

    // 1.
    const char* user = nullptr;
    if (!db_file_records__user(arena, req->user_id, &user)) return -2;

    // 2.
    static thread_local sqlite3_stmt* s_count;
    // The filter must stay the same as in the list query below, since this count sizes the array
    // that the list fills.
    if (db_stmt(db, &s_count, "SELECT COUNT(*) FROM assets WHERE user_id = ? AND kind = 0;") != 0) return -1;
    db_file_records__bind(s_count, 1, user);
    int64_t count = sqlite3_step(s_count) == SQLITE_ROW ? sqlite3_column_int64(s_count, 0) : -1;
    sqlite3_reset(s_count);
    if (count < 0) return -1;
    out->items = nullptr;
    out->count = 0;
    if (count == 0) return 0;

    // 3. Newest first, then by name.
    DbFileInfo* items = (DbFileInfo*)arena_alloc(arena, sizeof(DbFileInfo) * (size_t)count);
    memset(items, 0, sizeof(DbFileInfo) * (size_t)count);
    static thread_local sqlite3_stmt* s_list;
    if (db_stmt(db, &s_list, "SELECT id, filename, file_size_bytes, updated_at FROM assets WHERE user_id = ? AND "
                             "kind = 0 ORDER BY updated_at DESC, filename ASC;") != 0)
        return -1;
    db_file_records__bind(s_list, 1, user);
    uint64_t n = 0;
    int rc = 0;
    // Rows added since the count are left out instead of overrunning the array. If there are fewer
    // now, n ends lower and is the count that is returned.
    while (n < (uint64_t)count && sqlite3_step(s_list) == SQLITE_ROW) {
        DbFileInfo* f = &items[n];
        const char* id = (const char*)sqlite3_column_text(s_list, 0);
        // An id that cannot be parsed fails the whole list with -6. The items are published at the
        // very end, so the caller then sees nullptr and 0, not a partial list.
        if (!id || db_uuid_from_str(id, f->id) != 0) {
            rc = -6;
            break;
        }
        f->filename = db_file_records__dup(arena, sqlite3_column_text(s_list, 1), &f->filename_len);
        f->file_size_bytes = sqlite3_column_int64(s_list, 2);
        f->updated_at = db_file_records__dup(arena, sqlite3_column_text(s_list, 3), nullptr);
        n++;
    }
    sqlite3_reset(s_list);
    if (rc != 0) return rc;
    // 4.
    out->items = items;
    out->count = n;
    return 0;
}

// ---- Columns ---------------------------------------------------------------------------

int db_asset_columns_read(Db* db, const char* asset_id, DbAssetColumnVisit visit, void* user)
{
    OS_CHECK(db_file_records_fatal, db, "db_asset_columns_read: db is NULL");
    OS_CHECK(db_file_records_fatal, asset_id, "db_asset_columns_read: asset_id is NULL");
    OS_CHECK(db_file_records_fatal, visit, "db_asset_columns_read: visit is NULL");
    static thread_local sqlite3_stmt* s_cols;
    if (db_stmt(db, &s_cols, "SELECT column_name, column_type FROM asset_columns WHERE asset_id = ? "
                             "ORDER BY sort_order;") != 0)
        return -1;
    // The statement is shared within the thread, so a visitor must not call this method again
    // while it is being visited. The name it receives is valid during the visit and may be null; a
    // visitor that keeps it has to copy it, as the one in db_replace_check does.
    db_file_records__bind(s_cols, 1, asset_id);
    while (sqlite3_step(s_cols) == SQLITE_ROW)
        if (!visit(user, (const char*)sqlite3_column_text(s_cols, 0), sqlite3_column_int(s_cols, 1))) break;
    sqlite3_reset(s_cols);
    return 0;
}

// Appends a column to a dataset's record in one statement, so the next position is worked out and
// used together. With positions 0, 1 and 2 the new column gets 3. A dataset without columns still
// yields one row, where MAX is NULL and COALESCE gives 0. A row that breaks a uniqueness rule is
// skipped by OR IGNORE, and the result is still 0.
int db_register_asset_column(Db* db, const char* file_id, const char* column, int32_t column_type)
{
    OS_CHECK(db_file_records_fatal, db, "db_register_asset_column: db is NULL");
    OS_CHECK(db_file_records_fatal, file_id, "db_register_asset_column: file_id is NULL");
    OS_CHECK(db_file_records_fatal, column, "db_register_asset_column: column is NULL");
    OS_CHECK(db_file_records_fatal, column[0], "db_register_asset_column: column is empty");
    static thread_local sqlite3_stmt* s_insert;
    if (db_stmt(db, &s_insert, "INSERT OR IGNORE INTO asset_columns (asset_id, sort_order, column_name, column_type) "
                               "SELECT ?1, COALESCE(MAX(sort_order) + 1, 0), ?2, ?3 FROM asset_columns WHERE "
                               "asset_id = ?1;") != 0)
        return -1;
    db_file_records__bind(s_insert, 1, file_id);
    db_file_records__bind(s_insert, 2, column);
    sqlite3_bind_int(s_insert, 3, column_type);
    int step = sqlite3_step(s_insert);
    if (step != SQLITE_DONE) fprintf(stderr, "db_register_asset_column: insert failed: %s\n", db_errmsg(db));
    sqlite3_reset(s_insert);
    return step == SQLITE_DONE ? 0 : -1;
}

// Looks a column up without regard to case, so "ID" finds "id". SQLite's built-in lower() folds
// ASCII letters only, so accented letters have to match exactly.
int db_asset_has_column(Db* db, const char* file_id, const char* column, uint8_t* out_found)
{
    OS_CHECK(db_file_records_fatal, db, "db_asset_has_column: db is NULL");
    OS_CHECK(db_file_records_fatal, file_id, "db_asset_has_column: file_id is NULL");
    OS_CHECK(db_file_records_fatal, column, "db_asset_has_column: column is NULL");
    OS_CHECK(db_file_records_fatal, out_found, "db_asset_has_column: out_found is NULL");
    *out_found = 0;
    // An empty name is answered as not found, with result 0 and no query.
    if (!column[0]) return 0;
    static thread_local sqlite3_stmt* s_find;
    if (db_stmt(db, &s_find, "SELECT 1 FROM asset_columns WHERE asset_id = ?1 AND lower(column_name) = lower(?2) "
                             "LIMIT 1;") != 0)
        return -1;
    db_file_records__bind(s_find, 1, file_id);
    db_file_records__bind(s_find, 2, column);
    int step = sqlite3_step(s_find);
    if (step != SQLITE_ROW && step != SQLITE_DONE) fprintf(stderr, "db_asset_has_column: step failed: %s\n", db_errmsg(db));
    sqlite3_reset(s_find);
    // Found and not found both return 0 and differ in out_found. A failed step returns -1 and
    // leaves out_found at 0, so the caller has to look at the result first.
    if (step == SQLITE_ROW) *out_found = 1;
    return step == SQLITE_ROW || step == SQLITE_DONE ? 0 : -1;
}
