/*
 * Reads and changes the contents of cells. Reads decode rows through cell_values_scan_row, which
 * depends on the column order of CELL_VALUE_COLUMNS; lists are built in an arena, while
 * db_each_user_value hands out one row at a time. Writes open a transaction level, run on a
 * CvBatch and close through db_query_cell_values__finish; cv_apply_one sends each operation to a
 * helper by id or by key. Deletes first note the files their rows own, then remove the rows, so
 * that the files go only with the outermost commit.
 */
#include "queries/db_query_cell_values.h"

#include "core/app_string.h"
#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_rows.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_cell_values, "app/src/queries/db_query_cell_values.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_cell_values_fatal, cond, msg)

// ---- Lists -----------------------------------------------------------------------------------

int cell_values_scan_row(Arena* arena, sqlite3_stmt* st, CellValue* out)
{
    // Column numbers follow CELL_VALUE_COLUMNS, so a statement passed in from elsewhere must
    // select the same columns in that order.
    CHECK(st, "cell_values_scan_row: stmt is NULL");
    CHECK(out, "cell_values_scan_row: out is NULL");
    CHECK(arena, "cell_values_scan_row: arena is NULL");
    memset(out, 0, sizeof *out);
    // The ids are decoded first, so a row with a broken id fails before its texts are read. *out
    // then holds no usable value.
    if (db_col_id(st, 0, out->id) != 0 || db_col_id(st, 1, out->user_id) != 0) return -6;
    out->row_hash = (uint64_t)sqlite3_column_int64(st, 2);
    out->col_hash = (uint64_t)sqlite3_column_int64(st, 3);
    out->kind = (uint8_t)sqlite3_column_int64(st, 4);
    out->value_name = db_col_text(arena, st, 5, &out->value_name_len);
    out->scope_id = db_col_text(arena, st, 14, &out->scope_id_len);
    out->object_id = db_col_text(arena, st, 15, &out->object_id_len);
    out->value_text = db_col_text(arena, st, 6, &out->value_text_len);
    out->file_id = db_col_text(arena, st, 7, &out->file_id_len);
    out->file_name = db_col_text(arena, st, 8, &out->file_name_len);
    out->file_size_bytes = sqlite3_column_int64(st, 9);
    out->mime_type = db_col_text(arena, st, 10, &out->mime_type_len);
    out->show_as_cell_text = sqlite3_column_int64(st, 11) != 0 ? 1 : 0;
    out->created_at = db_col_text(arena, st, 12, nullptr);
    out->updated_at = db_col_text(arena, st, 13, nullptr);
    return 0;
}

static int db_query_cell_values__scan(Arena* arena, sqlite3_stmt* st, void* item)
{
    return cell_values_scan_row(arena, st, (CellValue*)item);
}

// per_cell has to agree with the SQL: true goes with the texts that take user, row hash and column
// hash, false with those that take the user alone. The count and the rows query need the same
// WHERE.
static int db_query_cell_values__list(Db* db, Arena* arena, const DbCellKeyReq* req, CellValueList* out,
                                      bool per_cell, sqlite3_stmt** count_st, const char* count_sql,
                                      sqlite3_stmt** rows_st, const char* rows_sql)
{
    // Cleared before the first return, so a refused user id leaves an empty list and not stale
    // pointers.
    out->items = nullptr;
    out->count = 0;
    char user[UUID_TEXT_SIZE];
    if (!req->user_id || db_user_id_text(arena, req->user_id, user) != 0) return -2;
    void* items = nullptr;
    int rc = db_list_user_rows(db, arena, user, per_cell, req->row_hash, req->col_hash, count_st, count_sql, rows_st,
                               rows_sql, sizeof(CellValue), db_query_cell_values__scan, &items, &out->count);
    out->items = (CellValue*)items;
    return rc;
}

// The positions are a contract with cell_values_scan_row: id is 0, updated_at 13, scope_id 14,
// object_id 15. A new column goes at the end, or the numbers there have to move with it. The
// trailing space separates the table name from the WHERE that callers append.
#define CELL_VALUE_COLUMNS                                                                                      \
    "SELECT id, user_id, row_hash, col_hash, kind, value_name, value_text, file_id, file_name, file_size_bytes, " \
    "mime_type, show_as_cell_text, created_at, updated_at, scope_id, object_id FROM cell_contents "

int db_list_cell_values(Db* db, Arena* arena, const DbCellKeyReq* req, CellValueList* out)
{
    CHECK(db, "db_list_cell_values: db is NULL");
    CHECK(arena, "db_list_cell_values: arena is NULL");
    CHECK(req, "db_list_cell_values: req is NULL");
    CHECK(out, "db_list_cell_values: out is NULL");
    static thread_local sqlite3_stmt* count_st;
    static thread_local sqlite3_stmt* rows_st;
    return db_query_cell_values__list(
        db, arena, req, out, true, &count_st,
        "SELECT COUNT(*) FROM cell_contents WHERE user_id = ? AND row_hash = ? AND col_hash = ?;", &rows_st,
        CELL_VALUE_COLUMNS "WHERE user_id = ? AND row_hash = ? AND col_hash = ? ORDER BY created_at ASC, id ASC;");
}

int db_list_user_values(Db* db, Arena* arena, const DbCellKeyReq* req, CellValueList* out)
{
    CHECK(db, "db_list_user_values: db is NULL");
    CHECK(arena, "db_list_user_values: arena is NULL");
    CHECK(req, "db_list_user_values: req is NULL");
    CHECK(out, "db_list_user_values: out is NULL");
    static thread_local sqlite3_stmt* count_st;
    static thread_local sqlite3_stmt* rows_st;
    return db_query_cell_values__list(db, arena, req, out, false, &count_st,
                                      "SELECT COUNT(*) FROM cell_contents WHERE user_id = ?;", &rows_st,
                                      CELL_VALUE_COLUMNS "WHERE user_id = ? ORDER BY created_at ASC, id ASC;");
}

// fn must not start another walk on this thread: both would use the same rows_st, and the inner
// reset would throw the outer walk back to its start. The texts of a row live only until the next
// one is decoded, so fn has to copy what it keeps.
int db_each_user_value(Db* db, Arena* scratch, const char* user_id, CellValueRowFn fn, void* fn_ctx,
                       uint64_t* out_total)
{
    CHECK(db, "db_each_user_value: db is NULL");
    CHECK(scratch && fn && out_total, "db_each_user_value: argument is NULL");
    *out_total = 0;
    char user[UUID_TEXT_SIZE];
    if (!user_id || db_user_id_text(scratch, user_id, user) != 0) return -2;
    static thread_local sqlite3_stmt* count_st;
    static thread_local sqlite3_stmt* rows_st;
    if (db_stmt(db, &count_st, "SELECT COUNT(*) FROM cell_contents WHERE user_id = ?;") != 0) return -1;
    sqlite3_bind_text(count_st, 1, user, -1, SQLITE_TRANSIENT);
    int step = sqlite3_step(count_st);
    int64_t total = step == SQLITE_ROW ? sqlite3_column_int64(count_st, 0) : -1;
    sqlite3_reset(count_st);
    if (total < 0) return -1;
    *out_total = (uint64_t)total;
    if (db_stmt(db, &rows_st, CELL_VALUE_COLUMNS "WHERE user_id = ? ORDER BY created_at ASC, id ASC;") != 0) return -1;
    sqlite3_bind_text(rows_st, 1, user, -1, SQLITE_TRANSIENT);
    int rc = 0;
    CellValue v;
    while (sqlite3_step(rows_st) == SQLITE_ROW) {
        arena_reset(scratch);
        if (cell_values_scan_row(scratch, rows_st, &v) != 0) {
            rc = -6;
            break;
        }
        // Stopping early is a success, and *out_total still holds the full count: with 10 rows and
        // a stop at the third, the result is 0 and the total 10.
        if (!fn(&v, fn_ctx)) break;
    }
    sqlite3_reset(rows_st);
    return rc;
}

// The query asks for both id and user, so another user's row reads as none, just like an id that
// does not exist.
int db_get_user_value(Db* db, Arena* arena, const char* user_id, const char* id, CellValue* out)
{
    static thread_local sqlite3_stmt* st;
    return db_get_user_row(db, arena, user_id, id, &st, CELL_VALUE_COLUMNS "WHERE id = ? AND user_id = ?;",
                           db_query_cell_values__scan, out);
}

// ---- Operations ------------------------------------------------------------------------------

struct CvBatch {
    Db* db;
    Arena* arena;
    const char* user;  // canonical text
    // The cell used for inserts and for addressing by key. Deletes by id do not look at it.
    uint64_t row_hash;
    uint64_t col_hash;
};

// Done does not mean that a row was hit: an UPDATE or DELETE that matches nothing also ends in
// SQLITE_DONE.
static bool db_query_cell_values__step_done(sqlite3_stmt* st)
{
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

// The content with this key in the batch's cell: its owned file is noted, then the row goes.
static int db_query_cell_values__delete_key(CvBatch* b, const char* key, const char* scope, const char* object)
{
    CHECK(key, "cv_delete_key: key is NULL");
    CHECK(scope, "cv_delete_key: scope is NULL");
    CHECK(object, "cv_delete_key: object is NULL");
    static thread_local sqlite3_stmt* files_st;
    static thread_local sqlite3_stmt* st;
    sqlite3_stmt* both[2] = {nullptr, nullptr};
    if (db_stmt(b->db, &files_st,
                "SELECT file_id FROM cell_contents WHERE user_id = ? AND row_hash = ? AND col_hash = ? AND value_name = ? "
                "AND scope_id = ? AND object_id = ? AND " DB_OWNS_FILE_SQL ";") != 0)
        return -1;
    both[0] = files_st;
    if (db_stmt(b->db, &st,
                "DELETE FROM cell_contents WHERE user_id = ? AND row_hash = ? AND col_hash = ? AND value_name = ? AND "
                "scope_id = ? AND object_id = ?;") != 0)
        return -1;
    both[1] = st;
    // The SELECT and the DELETE number their six parameters alike, so one loop binds both. A
    // change to one key condition needs the same change in the other, or files would be noted for
    // rows that stay.
    for (sqlite3_stmt* s : both) {
        bool ok = sqlite3_bind_text(s, 1, b->user, -1, SQLITE_TRANSIENT) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(s, 2, (int64_t)b->row_hash) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(s, 3, (int64_t)b->col_hash) == SQLITE_OK;
        ok = ok && sqlite3_bind_text(s, 4, key, -1, SQLITE_TRANSIENT) == SQLITE_OK;
        ok = ok && sqlite3_bind_text(s, 5, scope, -1, SQLITE_TRANSIENT) == SQLITE_OK;
        ok = ok && sqlite3_bind_text(s, 6, object, -1, SQLITE_TRANSIENT) == SQLITE_OK;
        if (!ok) return -1;
    }
    // Has to run before the DELETE, since afterwards the SELECT would find no row and the files
    // would stay behind.
    if (db_owned_files_drop_on_commit(b->db, files_st) != 0) return -1;
    // A key that is not there counts as deleted; rename relies on this when the new name is free.
    return db_query_cell_values__step_done(st) ? 0 : -1;
}

// Ends the batch's level; the files of deleted rows go with the outermost commit.
static int db_query_cell_values__finish(CvBatch* b, int rc, int32_t depth)
{
    // The first error wins: an rc of -3 stays -3 when the level ends in failure, while an rc of 0
    // with a failed commit becomes -1.
    return db_tx_finish(b->db, rc, depth) != 0 ? (rc != 0 ? rc : -1) : 0;
}

// Here user_id is bound as it stands, without db_user_id_text, so the caller passes the canonical
// text; another spelling would match no row.
int cv_delete_key(Db* db, const char* user_id, uint64_t row_hash, uint64_t col_hash, const char* key,
                  const char* scope, const char* object)
{
    CHECK(db, "cv_delete_key: db is NULL");
    CHECK(user_id, "cv_delete_key: user_id is NULL");
    Arena arena = {};
    CvBatch b = {db, &arena, user_id, row_hash, col_hash};
    int32_t depth = db->tx_depth;
    int rc = -1;
    if (db_tx_begin(db) == 0) {
        rc = db_query_cell_values__delete_key(&b, key, scope, object);
        rc = db_query_cell_values__finish(&b, rc, depth);
    }
    arena_free(&arena);
    return rc;
}

// Removes the row wherever it stands, whatever cell the batch names. An unknown id, or one of
// another user, matches nothing and still gives 0.
static int db_query_cell_values__delete_id(CvBatch* b, const char* id)
{
    static thread_local sqlite3_stmt* files_st;
    static thread_local sqlite3_stmt* st;
    if (db_stmt(b->db, &files_st,
                "SELECT file_id FROM cell_contents WHERE id = ? AND user_id = ? AND " DB_OWNS_FILE_SQL ";") != 0)
        return -1;
    if (sqlite3_bind_text(files_st, 1, id, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(files_st, 2, b->user, -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    if (db_owned_files_drop_on_commit(b->db, files_st) != 0) return -1;
    if (db_stmt(b->db, &st, "DELETE FROM cell_contents WHERE id = ? AND user_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(st, 2, b->user, -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    return db_query_cell_values__step_done(st) ? 0 : -1;
}

// An existing id keeps its file columns and its cell; another user's id is refused with -3.
static int db_query_cell_values__upsert_id(CvBatch* b, const char* id, const CellValueOp* op, const char* scope,
                                          const char* object)
{
    // Only a conflict on id turns into an update. If the given name is already held by another row
    // of the same cell, scope and object, the unique key fails the step and the result is -1.
    // Unnamed contents are outside that key, so a cell can hold several of them.
    static thread_local sqlite3_stmt* st;
    if (db_stmt(b->db, &st,
                "INSERT INTO cell_contents (id, user_id, row_hash, col_hash, scope_id, object_id, kind,  value_name, "
                "value_text, show_as_cell_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET  "
                "kind = excluded.kind, value_name = excluded.value_name,  value_text = excluded.value_text, "
                "show_as_cell_text = excluded.show_as_cell_text,  scope_id = excluded.scope_id, object_id = "
                "excluded.object_id,  updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                "WHERE cell_contents.user_id = excluded.user_id;") != 0)
        return -1;
    int c = 0;
    bool ok = sqlite3_bind_text(st, ++c, id, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, b->user, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)b->row_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)b->col_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, scope, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, object, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, op->kind) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, op->value_name) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, op->value_text) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, op->show_as_cell_text) == SQLITE_OK;
    if (!ok) return -1;
    if (!db_query_cell_values__step_done(st)) return -1;
    // When the id belongs to another user, the WHERE stops the update but the step still
    // completes, so only a change count of 0 tells this case apart.
    return db_changes(b->db) > 0 ? 0 : -3;
}

static int db_query_cell_values__rename(CvBatch* b, const CellValueOp* op, const char* scope, const char* object)
{
    // An equal name has to stop here: the delete below would otherwise remove the very row being
    // renamed. Nothing else is written in that case either, so a new value_text sent along has no
    // effect.
    if (!op->new_value_name || !op->new_value_name[0] || strcmp(op->new_value_name, op->value_name) == 0) return 0;
    // A content already holding the new name in this cell, scope and object gives way.
    if (db_query_cell_values__delete_key(b, op->new_value_name, scope, object) != 0) return -1;
    static thread_local sqlite3_stmt* st;
    // With "cost" and "price" both present, renaming cost to price has just removed the old price
    // row; this turns the cost row into price, under its own id and with its file columns
    // untouched. Without that delete the unique key would refuse the update.
    if (db_stmt(b->db, &st,
                "UPDATE cell_contents SET value_name = ?, kind = ?, value_text = ?,  show_as_cell_text = ?, updated_at "
                "= strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE user_id = ? AND row_hash = ? AND col_hash = ? AND "
                "value_name = ?  AND scope_id = ? AND object_id = ?;") != 0)
        return -1;
    int c = 0;
    bool ok = sqlite3_bind_text(st, ++c, op->new_value_name, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, op->kind) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, op->value_text) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, op->show_as_cell_text) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, b->user, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)b->row_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)b->col_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, op->value_name, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, scope, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, object, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    if (!ok) return -1;
    return db_query_cell_values__step_done(st) ? 0 : -1;
}

// c is the number of parameters already bound, and each bind raises it first: called with 7, this
// fills 8 to 14. The order must match the tail of the column list in the upsert by key.
static int cv_bind_content(sqlite3_stmt* st, int c, const CellValueOp* op)
{
    CHECK(st, "cv_bind_content: stmt is NULL");
    bool ok = sqlite3_bind_int64(st, ++c, op->kind) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, op->value_text) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, op->file_id) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, op->file_name) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, op->file_size_bytes) == SQLITE_OK;
    ok = ok && db_bind_text_or_empty(st, ++c, op->mime_type) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, op->show_as_cell_text) == SQLITE_OK;
    return ok ? 0 : -1;
}

// Unlike the upsert by id, this one also writes the file columns, and it needs no check of the
// owner, because the user is part of the key.
static int db_query_cell_values__upsert_key(CvBatch* b, const CellValueOp* op, const char* scope, const char* object)
{
    uint8_t zero[16] = {}, raw[16];
    db_choose_id(zero, raw);
    // This id is used only if the row is inserted. On a conflict the stored row keeps its own, as
    // the update does not set it.
    const char* id = db_uuid_to_str(b->arena, raw);
    static thread_local sqlite3_stmt* st;
    // The conflict target repeats the condition on value_name because SQLite matches a partial
    // unique index only when its condition is given. cv_apply_one lets no empty name through to
    // here.
    if (db_stmt(b->db, &st,
                "INSERT INTO cell_contents (id, user_id, row_hash, col_hash, scope_id, object_id, value_name,  kind, "
                "value_text, file_id, file_name, file_size_bytes, mime_type, show_as_cell_text) VALUES (?, ?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, row_hash, col_hash, scope_id, object_id, value_name) "
                "WHERE value_name <> '' DO UPDATE SET  kind = excluded.kind, value_text = excluded.value_text, file_id "
                "= excluded.file_id,  file_name = excluded.file_name, file_size_bytes = excluded.file_size_bytes,  "
                "mime_type = excluded.mime_type, show_as_cell_text = excluded.show_as_cell_text,  updated_at = "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now');") != 0)
        return -1;
    int c = 0;
    bool ok = sqlite3_bind_text(st, ++c, id, 36, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, b->user, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)b->row_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, ++c, (int64_t)b->col_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, scope, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, object, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, ++c, op->value_name, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    if (!ok || cv_bind_content(st, c, op) != 0) return -1;
    return db_query_cell_values__step_done(st) ? 0 : -1;
}

static int cv_apply_one(CvBatch* b, const CellValueOp* op)
{
    CHECK(op, "cv_apply_one: op is NULL");
    // NULL becomes an empty text because = in SQL never matches NULL, so a key without a scope
    // could not be found again.
    const char* scope = op->scope_id ? op->scope_id : "";
    const char* object = op->object_id ? op->object_id : "";
    if (op->id && op->id[0]) {
        // One form per id: a case variant names the same row, and so can never be a row of
        // its own whose deletion reaches another row's file.
        char id[UUID_TEXT_SIZE];
        if (!uuid_canonical_from_text(id, op->id)) return -2;
        if (op->op == CELL_VALUE_OP_DELETE) return db_query_cell_values__delete_id(b, id);
        if (op->op == CELL_VALUE_OP_UPSERT) return db_query_cell_values__upsert_id(b, id, op, scope, object);
        // A rename goes by key only; with an id it is refused, and the whole batch with it.
        return -2;
    }
    // With neither id nor name there is nothing to address: the operation is skipped and the batch
    // goes on.
    if (!op->value_name || !op->value_name[0]) return 0;
    switch (op->op) {
    case CELL_VALUE_OP_DELETE: return db_query_cell_values__delete_key(b, op->value_name, scope, object);
    case CELL_VALUE_OP_RENAME: return db_query_cell_values__rename(b, op, scope, object);
    case CELL_VALUE_OP_UPSERT: return db_query_cell_values__upsert_key(b, op, scope, object);
    default: return -2;
    }
}

int db_apply_cell_value_ops(Db* db, Arena* arena, const DbCellValueOpsReq* req, uint8_t* changed)
{
    // 1.
    CHECK(db, "db_apply_cell_value_ops: db is NULL");
    CHECK(arena, "db_apply_cell_value_ops: arena is NULL");
    CHECK(req, "db_apply_cell_value_ops: req is NULL");
    CHECK(changed, "db_apply_cell_value_ops: out is NULL");
    *changed = 0;
    // A NULL ops is accepted when op_count is 0; such a request runs an empty transaction and
    // reports success.
    if (!req->user_id || (req->op_count > 0 && !req->ops)) return -2;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 2.
    int32_t depth = db->tx_depth;
    if (db_tx_begin(db) != 0) return -1;
    // 3.
    CvBatch b = {db, arena, user, req->row_hash, req->col_hash};
    int rc = 0;
    // Stops at the first failure. With three operations and -3 from the second, the third never
    // runs, the first is rolled back and the caller gets -3.
    for (uint32_t i = 0; i < req->op_count && rc == 0; i++) rc = cv_apply_one(&b, &req->ops[i]);
    // 4.-5.
    rc = db_query_cell_values__finish(&b, rc, depth);
    // Inside a caller's transaction this says that the operations went through, not that they are
    // committed yet.
    if (rc == 0) *changed = 1;
    return rc;
}
