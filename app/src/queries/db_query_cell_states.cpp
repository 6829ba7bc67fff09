/*
 * Writes and reads the rows that tie a state to one cell of one user. The single calls go through
 * db_query_cell_states__one and the bulk calls through csa_bulk; both bring the user id into its
 * stored text form, bind with csa_bind4 and run with csa_step_write, so insert and delete differ
 * only in the SQL and the label handed in. The listing counts first, then fills one arena block of
 * that size. Statements sit in per-thread static slots, each used by one function.
 */
#include "queries/db_query_cell_states.h"

#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_cell_states, "app/src/queries/db_query_cell_states.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_cell_states_fatal, cond, msg)

static const char CSA_INSERT_SQL[] =
    "INSERT INTO cell_state_assignments (user_id,row_hash,col_hash,state_id) VALUES (?,?,?,?) ON CONFLICT DO NOTHING;";
// Neither statement treats a row already in the wanted state as an error: the insert skips a
// duplicate, the delete may match nothing, and both still end with SQLITE_DONE. DO NOTHING covers
// uniqueness conflicts only, so a failing foreign key still comes back as an error.
static const char CSA_DELETE_SQL[] =
    "DELETE FROM cell_state_assignments WHERE user_id = ? AND row_hash = ? AND col_hash = ? AND state_id = ?;";

// Both SQL texts take the same four parameters in the same order, which lets one binder serve
// them. The caller filters out zero hashes, since here they trip a CHECK.
static int csa_bind4(sqlite3_stmt* st, const char* user_id, uint64_t row_hash, uint64_t col_hash, const char* state_id)
{
    CHECK(st, "csa_bind4: stmt is NULL");
    CHECK(user_id, "csa_bind4: user_id is NULL");
    CHECK(state_id, "csa_bind4: state_id is NULL");
    CHECK(row_hash != 0, "csa_bind4: row_hash is 0");
    CHECK(col_hash != 0, "csa_bind4: col_hash is 0");
    // The texts outlive the step that reads them: bound without a copy.
    bool ok = sqlite3_bind_text(st, 1, user_id, -1, SQLITE_STATIC) == SQLITE_OK;
    // The cast keeps the bits: a hash of 0xFFFFFFFFFFFFFFFF is stored as -1, and the listing casts
    // it back to the same value.
    ok = ok && sqlite3_bind_int64(st, 2, (int64_t)row_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_int64(st, 3, (int64_t)col_hash) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, 4, state_id, 36, SQLITE_STATIC) == SQLITE_OK;
    return ok ? 0 : -1;
}

// One step; 0 when it completed, else "<label>: step failed (<code>)" and -1. Resets.
static int csa_step_write(sqlite3_stmt* st, const char* label)
{
    CHECK(st, "csa_step_write: stmt is NULL");
    int rc = sqlite3_step(st);
    // The reset runs on failure too. SQLite refuses new bindings on a statement that was stepped
    // and not reset, and the bulk loop binds this one again for the next cell.
    sqlite3_reset(st);
    if (rc == SQLITE_DONE) return 0;
    fprintf(stderr, "%s: step failed (%d)\n", label, rc);
    return -1;
}

// Opens no transaction: the one statement commits by itself, or joins the caller's transaction
// when one is open.
static int db_query_cell_states__one(Db* db, Arena* arena, const DbCellStateReq* req, uint8_t* changed,
                                     sqlite3_stmt** slot, const char* sql, const char* label)
{
    // 1.-2.
    const char* sid = db_uuid_to_str(arena, req->state_id);
    *changed = 0;
    // The user id as the tables store it, whatever spelling the request carries.
    char user[UUID_TEXT_SIZE];
    // Bad input comes back as -2 before csa_bind4 is reached, where a zero hash would trip a
    // CHECK.
    if (!req->user_id || db_user_id_text(arena, req->user_id, user) != 0 || req->row_hash == 0 || req->col_hash == 0)
        return -2;
    // 3.
    if (db_stmt(db, slot, sql) != 0) return -1;
    if (csa_bind4(*slot, user, req->row_hash, req->col_hash, sid) != 0) return -1;
    if (csa_step_write(*slot, label) != 0) return -1;
    *changed = 1;
    return 0;
}

int db_assign_cell_state(Db* db, Arena* arena, const DbCellStateReq* req, uint8_t* changed)
{
    CHECK(db, "db_assign_cell_state: db is NULL");
    CHECK(arena, "db_assign_cell_state: arena is NULL");
    CHECK(req, "db_assign_cell_state: req is NULL");
    CHECK(changed, "db_assign_cell_state: out is NULL");
    static thread_local sqlite3_stmt* st;
    return db_query_cell_states__one(db, arena, req, changed, &st, CSA_INSERT_SQL, "db_assign_cell_state");
}

int db_unassign_cell_state(Db* db, Arena* arena, const DbCellStateReq* req, uint8_t* changed)
{
    CHECK(db, "db_unassign_cell_state: db is NULL");
    CHECK(arena, "db_unassign_cell_state: arena is NULL");
    CHECK(req, "db_unassign_cell_state: req is NULL");
    CHECK(changed, "db_unassign_cell_state: out is NULL");
    static thread_local sqlite3_stmt* st;
    return db_query_cell_states__one(db, arena, req, changed, &st, CSA_DELETE_SQL, "db_unassign_cell_state");
}

// Runs one write for each pair (rows[i], cols[i]) with the same user and state. *written stays 0
// unless the level ends well, so a failed call never reports a partial count.
static int csa_bulk(Db* db, Arena* arena, sqlite3_stmt** slot, const char* sql, const char* label,
                    const char* user_id, const uint64_t* rows, const uint64_t* cols, uint64_t count,
                    const uint8_t state_id[16], uint64_t* written)
{
    CHECK(db, "csa_bulk: db is NULL");
    CHECK(arena, "csa_bulk: arena is NULL");
    CHECK(sql, "csa_bulk: sql is NULL");
    CHECK(label, "csa_bulk: label is NULL");
    CHECK(state_id, "csa_bulk: state_id is NULL");
    CHECK(written, "csa_bulk: written is NULL");
    // 1.
    *written = 0;
    char user[UUID_TEXT_SIZE];
    if (!user_id || db_user_id_text(arena, user_id, user) != 0) return -2;
    // No cells is a success without a transaction. The test stands before the array CHECKs, so
    // NULL arrays are allowed with a count of 0.
    if (count == 0) return 0;
    CHECK(rows, "csa_bulk: null row array");
    CHECK(cols, "csa_bulk: null col array");
    const char* sid = db_uuid_to_str(arena, state_id);
    // 2.
    if (db_stmt(db, slot, sql) != 0) return -1;
    int32_t depth = db->tx_depth;
    if (db_tx_begin(db) != 0) return -1;
    // 3.
    uint64_t n = 0;
    int rc = 0;
    for (uint64_t i = 0; i < count && rc == 0; i++) {
        // With rows {5, 0, 7} and cols {1, 2, 0} only the pair (5, 1) is written, and *written
        // ends as 1.
        if (rows[i] == 0 || cols[i] == 0) continue;
        rc = csa_bind4(*slot, user, rows[i], cols[i], sid);
        if (rc == 0) rc = csa_step_write(*slot, label);
        // Counts completed steps, not changed rows: a duplicate insert or a delete that matched
        // nothing counts too.
        if (rc == 0) n++;
    }
    CHECK(n <= count, "csa_bulk: wrote more rows than cells given");
    // 4. A failure ends this level with a rollback; inside a caller's transaction that dooms
    // the whole transaction, so its commit reports the failure too.
    if (db_tx_finish(db, rc, depth) != 0) return -1;
    *written = n;
    return 0;
}

int db_assign_cell_state_bulk(Db* db, Arena* arena, const char* user_id, const uint64_t* row_hashes,
                              const uint64_t* col_hashes, uint64_t count, const uint8_t state_id[16],
                              uint64_t* written)
{
    static thread_local sqlite3_stmt* st;
    return csa_bulk(db, arena, &st, CSA_INSERT_SQL, "db_assign_cell_state_bulk", user_id, row_hashes, col_hashes, count,
                    state_id, written);
}

int db_unassign_cell_state_bulk(Db* db, Arena* arena, const char* user_id, const uint64_t* row_hashes,
                                const uint64_t* col_hashes, uint64_t count, const uint8_t state_id[16],
                                uint64_t* written)
{
    static thread_local sqlite3_stmt* st;
    return csa_bulk(db, arena, &st, CSA_DELETE_SQL, "db_unassign_cell_state_bulk", user_id, row_hashes, col_hashes,
                    count, state_id, written);
}

// Counts the user's rows, allocates once, then reads them. The query has no ORDER BY, so callers
// cannot rely on an order.
int db_list_all_cell_state_assignments(Db* db, Arena* arena, const DbCellStateUserReq* req,
                                       CellStateAssignmentList* out)
{
    CHECK(db, "db_list_all_cell_state_assignments: db is NULL");
    CHECK(arena, "db_list_all_cell_state_assignments: arena is NULL");
    CHECK(req, "db_list_all_cell_state_assignments: req is NULL");
    CHECK(out, "db_list_all_cell_state_assignments: out is NULL");
    // 1.
    char user[UUID_TEXT_SIZE];
    if (!req->user_id || db_user_id_text(arena, req->user_id, user) != 0) return -2;
    out->items = nullptr;
    out->count = 0;
    // 2.
    static thread_local sqlite3_stmt* count_st;
    if (db_stmt(db, &count_st, "SELECT COUNT(*) FROM cell_state_assignments WHERE user_id = ?;") != 0) return 0;
    if (sqlite3_bind_text(count_st, 1, user, -1, SQLITE_TRANSIENT) != SQLITE_OK) return 0;
    int64_t count = sqlite3_step(count_st) == SQLITE_ROW ? sqlite3_column_int64(count_st, 0) : 0;
    sqlite3_reset(count_st);
    CHECK(count >= 0, "db_list_all_cell_state_assignments: negative count");
    if (count == 0) return 0;
    // 3.
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "SELECT user_id,row_hash,col_hash,state_id FROM cell_state_assignments WHERE user_id = ?;") != 0)
        return 0;
    if (sqlite3_bind_text(st, 1, user, -1, SQLITE_TRANSIENT) != SQLITE_OK) return 0;
    CellStateAssignment* items = (CellStateAssignment*)arena_alloc(arena, (size_t)count * sizeof *items);
    memset(items, 0, (size_t)count * sizeof *items);
    int64_t n = 0;
    // The bound on n is tested before the step: even if the query gave more rows than were
    // counted, nothing is written past the block.
    while (n < count && sqlite3_step(st) == SQLITE_ROW) {
        CellStateAssignment* a = &items[n++];
        const char* uid = (const char*)sqlite3_column_text(st, 0);
        // An id that cannot be decoded becomes sixteen zero bytes, and the row stays in the list.
        if (!uid || db_uuid_from_str(uid, a->user_id) != 0) memset(a->user_id, 0, 16);
        a->row_hash = (uint64_t)sqlite3_column_int64(st, 1);
        a->col_hash = (uint64_t)sqlite3_column_int64(st, 2);
        const char* sid = (const char*)sqlite3_column_text(st, 3);
        if (!sid || db_uuid_from_str(sid, a->state_id) != 0) memset(a->state_id, 0, 16);
    }
    sqlite3_reset(st);
    // 4.
    out->items = items;
    out->count = (uint64_t)n;
    return 0;
}
