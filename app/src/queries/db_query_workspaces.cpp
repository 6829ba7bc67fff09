/*
 * Creates, renames, touches, lists and deletes workspaces, with every statement on the table
 * scoped to one user. Each function first turns the request's user id into text and returns -2 if
 * that fails, before it prepares anything. Ids travel as 16 bytes in requests and rows but as
 * 36-character text in SQL. Touching writes the time that the list sorts by, and deleting runs
 * four statements in one transaction after an ownership check. Statement handles are static per
 * thread, so they outlive the call that first prepared them.
 */
#include "queries/db_query_workspaces.h"

#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_workspaces, "app/src/queries/db_query_workspaces.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_workspaces_fatal, cond, msg)

// Binds an id as its 36-character text.
static int db_query_workspaces__bind_id(Arena* arena, sqlite3_stmt* st, int col, const uint8_t id[16])
{
    // SQLITE_TRANSIENT has SQLite copy the 36 characters during the call, so the binding does not
    // depend on how long the arena text lives.
    return sqlite3_bind_text(st, col, db_uuid_to_str(arena, id), 36, SQLITE_TRANSIENT) == SQLITE_OK ? 0 : -1;
}

// A return of -2 leaves out_id untouched, because the id is chosen only after the request is
// checked and the statement is ready. A failed bind or insert comes later and leaves an id in
// out_id that has no row, so the return value must be looked at before the id is used.
int db_add_workspace(Db* db, Arena* arena, const DbAddWorkspaceReq* req, uint8_t out_id[16])
{
    CHECK(db, "db_add_workspace: db is NULL");
    CHECK(arena, "db_add_workspace: arena is NULL");
    CHECK(req, "db_add_workspace: req is NULL");
    CHECK(out_id, "db_add_workspace: out_id is NULL");
    // 1.
    CHECK(req->user_id, "db_add_workspace: user_id is NULL");
    CHECK(req->name, "db_add_workspace: name is NULL");
    // Only the empty string is refused; a name of spaces passes.
    if (req->name[0] == 0) return -2;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 2.
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "INSERT INTO workspaces (id, owner_user_id, name) VALUES (?, ?, ?);") != 0) return -1;
    // 3.
    db_choose_id(req->id, out_id);
    // 4.
    if (db_query_workspaces__bind_id(arena, st, 1, out_id) != 0 ||
        sqlite3_bind_text(st, 2, user, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_text(st, 3, req->name, -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    if (sqlite3_step(st) != SQLITE_DONE) {
        fprintf(stderr, "db_add_workspace: insert failed: %s\n", db_errmsg(db));
        return -1;
    }
    return 0;
}

// Rename and touch share the shape: one UPDATE scoped by the user; the flag tells the caller
// whether a row of this user really changed.
static int db_query_workspaces__update(Db* db, const char* fn, int rc_step, uint8_t* out_flag)
{
    // The callers run the step while passing its result in, so the change count read below belongs
    // to their UPDATE. An id that does not exist or belongs to another user matches no row, which
    // is still SQLITE_DONE: the call returns 0 and the flag stays 0.
    if (rc_step != SQLITE_DONE) {
        fprintf(stderr, "%s: update failed: %s\n", fn, db_errmsg(db));
        return -1;
    }
    *out_flag = db_changes(db) > 0 ? 1 : 0;
    return 0;
}

int db_rename_workspace(Db* db, Arena* arena, const DbRenameWorkspaceReq* req, uint8_t* out_flag)
{
    CHECK(db, "db_rename_workspace: db is NULL");
    CHECK(arena, "db_rename_workspace: arena is NULL");
    CHECK(req, "db_rename_workspace: req is NULL");
    CHECK(out_flag, "db_rename_workspace: out_flag is NULL");
    CHECK(req->user_id, "db_rename_workspace: user_id is NULL");
    CHECK(req->name, "db_rename_workspace: name is NULL");
    *out_flag = 0;
    // The flag is cleared before the first return, so every failure leaves it at 0.
    if (req->name[0] == 0) return -2;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "UPDATE workspaces SET name = ? WHERE id = ? AND owner_user_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(st, 1, req->name, -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        db_query_workspaces__bind_id(arena, st, 2, req->id) != 0 ||
        sqlite3_bind_text(st, 3, user, 36, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    return db_query_workspaces__update(db, "db_rename_workspace", sqlite3_step(st), out_flag);
}

int db_touch_workspace(Db* db, Arena* arena, const DbIdReq* req, uint8_t* out_flag)
{
    CHECK(db, "db_touch_workspace: db is NULL");
    CHECK(arena, "db_touch_workspace: arena is NULL");
    CHECK(req, "db_touch_workspace: req is NULL");
    CHECK(out_flag, "db_touch_workspace: out_flag is NULL");
    CHECK(req->user_id, "db_touch_workspace: user_id is NULL");
    *out_flag = 0;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    static thread_local sqlite3_stmt* st;
    // The time is written as UTC text of fixed width, so comparing the texts compares the times:
    // T09:05:00.250Z sorts before T10:00:00.000Z on the same day. The ORDER BY in
    // db_get_all_workspaces relies on this, so a change of format would mix up the order of old
    // and new rows.
    if (db_stmt(db, &st,
                "UPDATE workspaces SET last_accessed_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
                "WHERE owner_user_id = ? AND id = ?;") != 0)
        return -1;
    if (sqlite3_bind_text(st, 1, user, 36, SQLITE_TRANSIENT) != SQLITE_OK ||
        db_query_workspaces__bind_id(arena, st, 2, req->id) != 0)
        return -1;
    return db_query_workspaces__update(db, "db_touch_workspace", sqlite3_step(st), out_flag);
}

// Works in two passes: one statement counts the user's rows to size the array, a second fills it.
// The result reaches `out` only at the very end, so any failure leaves an empty list, though what
// was allocated stays in the arena.
int db_get_all_workspaces(Db* db, Arena* arena, const DbUserReq* req, DbWorkspaceList* out)
{
    CHECK(db, "db_get_all_workspaces: db is NULL");
    CHECK(arena, "db_get_all_workspaces: arena is NULL");
    CHECK(req, "db_get_all_workspaces: req is NULL");
    CHECK(out, "db_get_all_workspaces: out is NULL");
    // 1.
    CHECK(req->user_id, "db_get_all_workspaces: user_id is NULL");
    out->rows = nullptr;
    out->count = 0;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 2.
    static thread_local sqlite3_stmt* count_st;
    if (db_stmt(db, &count_st, "SELECT COUNT(*) FROM workspaces WHERE owner_user_id = ?;") != 0) return -1;
    if (sqlite3_bind_text(count_st, 1, user, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    if (sqlite3_step(count_st) != SQLITE_ROW) return -1;
    int64_t count = sqlite3_column_int64(count_st, 0);
    // After its single row the count statement is still in progress; the reset ends its read.
    sqlite3_reset(count_st);
    if (count <= 0) return 0;
    // 3.
    DbWorkspaceRow* rows = (DbWorkspaceRow*)arena_alloc(arena, sizeof(DbWorkspaceRow) * (size_t)count);
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st,
                "SELECT id, name FROM workspaces WHERE owner_user_id = ? "
                "ORDER BY last_accessed_at DESC NULLS LAST, created_at DESC, rowid DESC;") != 0)
        return -1;
    if (sqlite3_bind_text(st, 1, user, 36, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    // 4.
    int64_t n = 0;
    int rc = SQLITE_DONE;
    // The bound comes first so that a row added by another connection after the count cannot be
    // written past the array. When the array is full the loop ends without stepping, and rc is
    // still SQLITE_ROW.
    while (n < count && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char* id = (const char*)sqlite3_column_text(st, 0);
        const char* name = (const char*)sqlite3_column_text(st, 1);
        // SQLite owns both texts and may drop them at the next step or reset, so the id is parsed
        // and the name copied within this pass.
        if (!id || db_uuid_from_str(id, rows[n].id) != 0 || !name) {
            sqlite3_reset(st);
            return -6;
        }
        size_t len = (size_t)sqlite3_column_bytes(st, 1);
        rows[n].name = (char*)arena_alloc(arena, len + 1);
        memcpy(rows[n].name, name, len);
        rows[n].name[len] = 0;
        rows[n].name_len = len;
        n++;
    }
    // 5.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = n == count ? sqlite3_step(st) : rc;
    // With a count of 3, three rows fill the array and the extra step above has to report
    // SQLITE_DONE; a fourth row makes the call return -1. Fewer rows than counted are accepted:
    // two rows and then SQLITE_DONE give a list of 2.
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "db_get_all_workspaces: step failed: %s\n", db_errmsg(db));
        sqlite3_reset(st);
        return -1;
    }
    out->rows = rows;
    out->count = (uint64_t)n;
    return 0;
}

int db_delete_workspace(Db* db, Arena* arena, const DbIdReq* req, uint8_t* out_flag)
{
    CHECK(db, "db_delete_workspace: db is NULL");
    CHECK(arena, "db_delete_workspace: arena is NULL");
    CHECK(req, "db_delete_workspace: req is NULL");
    CHECK(out_flag, "db_delete_workspace: out_flag is NULL");
    // 1.
    CHECK(req->user_id, "db_delete_workspace: user_id is NULL");
    *out_flag = 0;
    char user[UUID_TEXT_SIZE];
    if (db_user_id_text(arena, req->user_id, user) != 0) return -2;
    // 2.
    int rc = verify_workspace_owner(db, arena, user, req->id);
    // Refused before the transaction opens, so there is nothing to roll back; the owner check's
    // own code goes to the caller.
    if (rc != 0) return rc;
    const char* ws = db_uuid_to_str(arena, req->id);
    // 3.-6. All or nothing: a failure in the middle must not leave the maps gone and the
    // workspace standing.
    int32_t depth = db->tx_depth;
    // The depth was read before this call, so db_tx_finish is given the nesting level that the
    // delete started from.
    if (db_tx_begin(db) != 0) return -1;
    static thread_local sqlite3_stmt* notes_maps_st;
    static thread_local sqlite3_stmt* maps_st;
    static thread_local sqlite3_stmt* notes_ws_st;
    static thread_local sqlite3_stmt* ws_st;
    // Has to run before the maps are deleted: the subquery finds the notes through the maps' rows
    // and would match nothing afterwards. Kind 0 notes are matched by map id, kind 1 notes further
    // down by the workspace id itself.
    rc = db_delete_by_ids(
        db, &notes_maps_st,
        "DELETE FROM notes WHERE surface_kind = 0   AND surface_id IN (SELECT id FROM maps WHERE workspace_id = ?);",
        ws, nullptr, "db_delete_workspace", "prune map notes");
    // Each later statement runs only while rc is 0, so the first failure skips the rest and
    // reaches db_tx_finish unchanged.
    if (rc == 0)
        rc = db_delete_by_ids(db, &maps_st, "DELETE FROM maps WHERE workspace_id = ?;", ws, nullptr,
                                              "db_delete_workspace", "map delete");
    if (rc == 0)
        rc = db_delete_by_ids(db, &notes_ws_st,
                                              "DELETE FROM notes WHERE surface_kind = 1 AND surface_id = ?;", ws,
                                              nullptr, "db_delete_workspace", "prune ws notes");
    if (rc == 0)
        rc = db_delete_by_ids(db, &ws_st, "DELETE FROM workspaces WHERE id = ? AND owner_user_id = ?;",
                                              ws, user, "db_delete_workspace", "delete");
    // Called after a failure as well, since the transaction is open either way. The flag is set
    // only once this has returned 0.
    if (db_tx_finish(db, rc, depth) != 0) return -1;
    // 7.
    *out_flag = 1;
    return 0;
}
