/*
 * Reads and changes the `cell_objects` rows of one user, and removes the values that belong to a
 * deleted object. The reading functions share one column list and one row decoder, so the select
 * and cell_objects_scan_row have to change together. Changes arrive as a batch that runs in order
 * inside one transaction and stops at the first failure. Files owned by deleted values are
 * registered for removal on commit rather than removed at once, so a batch that fails does not
 * lose them.
 */
#include "queries/db_query_cell_objects.h"

#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_rows.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_cell_objects, "app/src/queries/db_query_cell_objects.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_cell_objects_fatal, cond, msg)

int cell_objects_scan_row(Arena* arena, sqlite3_stmt* st, CellObject* out)
{
    CHECK(st, "cell_objects_scan_row: stmt is NULL");
    CHECK(out, "cell_objects_scan_row: out is NULL");
    CHECK(arena, "cell_objects_scan_row: arena is NULL");
    memset(out, 0, sizeof *out);
    // Positions follow CELL_OBJECT_COLUMNS, from id at 0 to updated_at at 11. An id that cannot be
    // decoded gives -6 and leaves the text fields zeroed by the memset.
    if (db_col_id(st, 0, out->id) != 0 || db_col_id(st, 1, out->user_id) != 0) return -6;
    out->row_hash = (uint64_t)sqlite3_column_int64(st, 2);
    out->col_hash = (uint64_t)sqlite3_column_int64(st, 3);
    out->scope_id = db_col_text(arena, st, 4, &out->scope_id_len);
    out->label = db_col_text(arena, st, 5, &out->label_len);
    out->sort_order = sqlite3_column_int64(st, 6);
    out->source_state_id = db_col_text(arena, st, 7, &out->source_state_id_len);
    // Stored flags are reduced to 0 or 1, so a column value of 5 reads as 1.
    out->from_template = sqlite3_column_int64(st, 8) != 0 ? 1 : 0;
    out->is_template_owner = sqlite3_column_int64(st, 9) != 0 ? 1 : 0;
    out->created_at = db_col_text(arena, st, 10, nullptr);
    out->updated_at = db_col_text(arena, st, 11, nullptr);
    return 0;
}

// Adapts the decoder to the untyped item pointer that the shared row helpers pass.
static int db_query_cell_objects__scan(Arena* arena, sqlite3_stmt* st, void* item)
{
    return cell_objects_scan_row(arena, st, (CellObject*)item);
}

// `per_cell` must agree with both statements: when true, their placeholders are user, row_hash and
// col_hash; when false, the user alone. The count and the row select need the same WHERE, since
// one gives the number of the other's rows.
static int db_query_cell_objects__list(Db* db, Arena* arena, const DbCellKeyReq* req, CellObjectList* out,
                                       bool per_cell, sqlite3_stmt** count_st, const char* count_sql,
                                       sqlite3_stmt** rows_st, const char* rows_sql)
{
    // 2.
    out->items = nullptr;
    // The list is emptied before the user id is checked, so a -2 leaves no stale items with the
    // caller.
    out->count = 0;
    char user[UUID_TEXT_SIZE];
    if (!req->user_id || db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 3.-4.
    void* items = nullptr;
    int rc = db_list_user_rows(db, arena, user, per_cell, req->row_hash, req->col_hash, count_st, count_sql, rows_st,
                               rows_sql, sizeof(CellObject), db_query_cell_objects__scan, &items, &out->count);
    // The helper fills a void*, which is converted here; passing the address of out->items
    // directly would need a cast between unrelated pointer types.
    out->items = (CellObject*)items;
    return rc;
}

// Ends with a space so that a WHERE clause can be joined on as the next string literal. The column
// order is the one cell_objects_scan_row reads by position.
#define CELL_OBJECT_COLUMNS                                                                                      \
    "SELECT id, user_id, row_hash, col_hash, scope_id, label, sort_order, source_state_id, from_template, "       \
    "is_template_owner, created_at, updated_at FROM cell_objects "

// The id breaks ties in sort_order, so objects with equal positions come back in the same order on
// repeated calls.
int db_list_cell_objects(Db* db, Arena* arena, const DbCellKeyReq* req, CellObjectList* out)
{
    CHECK(db, "db_list_cell_objects: db is NULL");
    CHECK(arena, "db_list_cell_objects: arena is NULL");
    CHECK(req, "db_list_cell_objects: req is NULL");
    CHECK(out, "db_list_cell_objects: out is NULL");
    static thread_local sqlite3_stmt* count_st;
    static thread_local sqlite3_stmt* rows_st;
    return db_query_cell_objects__list(
        db, arena, req, out, true, &count_st,
        "SELECT COUNT(*) FROM cell_objects WHERE user_id = ? AND row_hash = ? AND col_hash = ?;", &rows_st,
        CELL_OBJECT_COLUMNS "WHERE user_id = ? AND row_hash = ? AND col_hash = ? ORDER BY sort_order ASC, id ASC;");
}

// Takes the same request type as the per-cell list, but its statements do not filter on row_hash
// or col_hash. The result is grouped by cell and ordered within it by sort_order, then id.
int db_list_user_objects(Db* db, Arena* arena, const DbCellKeyReq* req, CellObjectList* out)
{
    CHECK(db, "db_list_user_objects: db is NULL");
    CHECK(arena, "db_list_user_objects: arena is NULL");
    CHECK(req, "db_list_user_objects: req is NULL");
    CHECK(out, "db_list_user_objects: out is NULL");
    static thread_local sqlite3_stmt* count_st;
    static thread_local sqlite3_stmt* rows_st;
    return db_query_cell_objects__list(
        db, arena, req, out, false, &count_st, "SELECT COUNT(*) FROM cell_objects WHERE user_id = ?;", &rows_st,
        CELL_OBJECT_COLUMNS "WHERE user_id = ? ORDER BY row_hash ASC, col_hash ASC, sort_order ASC, id ASC;");
}

// The select needs both id and owner to match, so another user's object is not found.
int db_get_user_object(Db* db, Arena* arena, const char* user_id, const char* id, CellObject* out)
{
    static thread_local sqlite3_stmt* st;
    return db_get_user_row(db, arena, user_id, id, &st, CELL_OBJECT_COLUMNS "WHERE id = ? AND user_id = ?;",
                           db_query_cell_objects__scan, out);
}

// The object's values (noting the files their attachments own), then its row.
static int db_query_cell_objects__delete(Db* db, const char* user, const char* id)
{
    static thread_local sqlite3_stmt* files_st;
    // Has to run before the values are deleted, because the file names are read from those rows.
    if (db_stmt(db, &files_st,
                "SELECT file_id FROM cell_contents WHERE user_id = ? AND object_id = ? AND " DB_OWNS_FILE_SQL ";") != 0)
        return -1;
    if (sqlite3_bind_text(files_st, 1, user, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(files_st, 2, id, -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    if (db_owned_files_drop_on_commit(db, files_st) != 0) return -1;
    static thread_local sqlite3_stmt* values_st;
    static thread_local sqlite3_stmt* row_st;
    // Matches on object_id and user, so it removes values that point at this object even when the
    // object's own row is already gone.
    if (db_stmt(db, &values_st, "DELETE FROM cell_contents WHERE user_id = ? AND object_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(values_st, 1, user, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(values_st, 2, id, -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    int rc = sqlite3_step(values_st);
    // The result is saved before the reset, and the reset comes before the test, so a failed
    // delete does not leave the statement active.
    sqlite3_reset(values_st);
    if (rc != SQLITE_DONE) return -1;
    if (db_stmt(db, &row_st, "DELETE FROM cell_objects WHERE id = ? AND user_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(row_st, 1, id, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(row_st, 2, user, 36, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    rc = sqlite3_step(row_st);
    sqlite3_reset(row_st);
    // Deleting no row also ends with SQLITE_DONE. An unknown id or one of another user is
    // therefore a success without effect here, whereas an upsert of another user's id gives -3.
    return rc == SQLITE_DONE ? 0 : -1;
}

// An existing id keeps its cell and owner; another user's id is refused with -3.
static int db_query_cell_objects__upsert(Db* db, const DbCellObjectOpsReq* req, const char* user, const CellObjectOp* op)
{
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "INSERT INTO cell_objects (id, user_id, row_hash, col_hash, scope_id,  label, sort_order, "
                "from_template, is_template_owner) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET  "
                "label = excluded.label, sort_order = excluded.sort_order,  scope_id = excluded.scope_id, "
                "from_template = excluded.from_template,  is_template_owner = excluded.is_template_owner,  updated_at "
                "= strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE cell_objects.user_id = excluded.user_id;") != 0)
        return -1;
    int c = 0;
    bool ok = sqlite3_bind_text(st, ++c, op->id, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, user, 36, SQLITE_TRANSIENT) == SQLITE_OK;
    // The cell comes from the request, not from the operation, so new objects of one batch land in
    // the same cell. On a conflict these two values are ignored, as the update does not set them.
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)req->row_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)req->col_hash) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, op->scope_id) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, op->label) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, op->sort_order) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, op->from_template ? 1 : 0) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, op->is_template_owner ? 1 : 0) == SQLITE_OK;
    if (!ok) return -1;
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return -1;
    // SQLITE_DONE alone does not show that anything was written: when the owner test refuses the
    // update, the step succeeds with no row changed.
    return db_changes(db) > 0 ? 0 : -3;
}

int db_apply_cell_object_ops(Db* db, Arena* arena, const DbCellObjectOpsReq* req, uint8_t* applied)
{
    // 1.
    CHECK(db, "db_apply_cell_object_ops: db is NULL");
    CHECK(arena, "db_apply_cell_object_ops: arena is NULL");
    CHECK(req, "db_apply_cell_object_ops: req is NULL");
    CHECK(applied, "db_apply_cell_object_ops: out is NULL");
    *applied = 0;
    // 2.
    if (!req->user_id || (req->op_count > 0 && !req->ops)) return -2;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 3.
    int32_t depth = db->tx_depth;
    // `depth` is read before the begin and given to db_tx_finish, which needs the level from
    // before this call to end the right one when the caller already has a transaction open.
    if (db_tx_begin(db) != 0) return -1;
    int rc = 0;
    // Order matters. Deleting "a" and then upserting "a" creates it anew in the request's cell and
    // without its old values; the upsert alone would leave it in its old cell with them.
    for (uint32_t i = 0; i < req->op_count && rc == 0; i++) {
        const CellObjectOp* op = &req->ops[i];
        // An operation without an id is skipped and does not fail the batch.
        if (!op->id || !op->id[0]) continue;
        // A kind that is neither delete nor upsert sets -2, which ends the loop and is handed to
        // db_tx_finish as a failure of the whole batch.
        if (op->op == CELL_OBJECT_OP_DELETE) rc = db_query_cell_objects__delete(db, user, op->id);
        else if (op->op == CELL_OBJECT_OP_UPSERT) rc = db_query_cell_objects__upsert(db, req, user, op);
        else rc = -2;
    }
    // 4. The files of deleted values go with the outermost commit.
    if (db_tx_finish(db, rc, depth) != 0) return rc != 0 ? rc : -1;
    *applied = 1;
    return 0;
}
