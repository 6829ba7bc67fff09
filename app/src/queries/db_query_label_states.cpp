/*
 * Writes, reads and purges rows of the DuckDB table label_state_assignments. Assign and unassign
 * share one helper for single keys and one for batches, and differ in the SQL text they pass in. A
 * request is checked first (-2), then prepared, bound and run (-1), and the generation counter
 * moves after the statement has succeeded. Reads either copy rows into the caller's arena or hand
 * them out chunk by chunk. The purge spans two databases: live state ids are read from SQLite and
 * carried into DuckDB through a temporary table, where the delete compares against them.
 */
#include "queries/db_query_label_states.h"

#include "core/app_string.h"
#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_rows.h"
#include "storage/qel_db.h"
#include "storage/qel_db_bulk.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_sqlite.h"

#include <duckdb.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_label_states, "app/src/queries/db_query_label_states.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_label_states_fatal, cond, msg)

enum { LSA_HAS_ANY_SQL_CAP = 4096 };

// Assigning a state the label already has overwrites the row and renews modified_at instead of
// failing. DuckDB accepts INSERT OR REPLACE only on a table with a unique or primary key, so this
// statement depends on the table keeping one.
static const char LSA_ASSIGN_SQL[] =
    "INSERT OR REPLACE INTO label_state_assignments (user_id, entity_type, entity_key, state_id, modified_at) VALUES "
    "(?, ?, ?, ?, current_timestamp)";
// Takes its parameters in the same order as the assign above, which lets lsa_bind4 serve both;
// reordering one means reordering the other.
static const char LSA_UNASSIGN_SQL[] =
    "DELETE FROM label_state_assignments WHERE user_id = ? AND entity_type = ? AND entity_key = ? AND state_id = ?";

// The bulk forms over the keys of the temporary table "_lsa_bulk_keys" (k UBIGINT); the bound
// values are the user, the type and the state, in this order.
static const char LSA_BULK_ASSIGN_SQL[] =
    "INSERT OR REPLACE INTO label_state_assignments (user_id, entity_type, entity_key, state_id, modified_at) SELECT "
    "DISTINCT ?::VARCHAR, ?::VARCHAR, k, ?::VARCHAR, current_timestamp FROM _lsa_bulk_keys";
// IN only asks whether a key is present, so repeated keys do no harm here. The assign form needs
// its DISTINCT, because an upsert fed the same key twice would try to replace one row twice within
// a single statement.
static const char LSA_BULK_UNASSIGN_SQL[] =
    "DELETE FROM label_state_assignments WHERE user_id = ? AND entity_type = ? AND state_id = ? AND entity_key IN "
    "(SELECT k FROM _lsa_bulk_keys)";

// A reader that keeps derived data should take this number before it queries the table: a write
// that lands in between then shows up as a difference at the next comparison, where a number taken
// afterwards would hide it.
uint64_t db_label_state_generation(Db* db)
{
    CHECK(db, "db_label_state_generation: db is NULL");
    return __atomic_load_n(&db->label_state_generation, __ATOMIC_SEQ_CST);
}

// Call this after the statement has succeeded. Moved earlier, the counter would let a reader
// rebuild from the old rows, remember the new number and stay stale.
static void db_query_label_states__bump(Db* db) { __atomic_add_fetch(&db->label_state_generation, 1, __ATOMIC_SEQ_CST); }

// ---- Statements ------------------------------------------------------------------------------

static int lsa_prepare(Db* db, const char* sql, duckdb_prepared_statement* out)
{
    CHECK(sql, "lsa_prepare: sql is NULL");
    CHECK(out, "lsa_prepare: out is NULL");
    duckdb_connection conn = db_duckdb_conn(db);
    CHECK(conn, "lsa_prepare: duckdb is NULL");
    // DuckDB keeps the message of a failed prepare inside the statement handle, so it is printed
    // before the handle is destroyed. On success the handle belongs to the caller, who must
    // destroy it.
    if (duckdb_prepare(conn, sql, out) == DuckDBError) {
        const char* err = *out ? duckdb_prepare_error(*out) : nullptr;
        fprintf(stderr, "db_query_label_states: duckdb_prepare failed: %s\nSQL: %s\n", err ? err : "(no error)", sql);
        duckdb_destroy_prepare(out);
        return -1;
    }
    return 0;
}

// Parameter numbers start at 1 and follow the single-row statements: user, type, key, state.
static int lsa_bind4(duckdb_prepared_statement ps, const char* uid, const char* etype, uint64_t key, const char* sid)
{
    CHECK(ps, "lsa_bind4: ps is NULL");
    CHECK(uid, "lsa_bind4: uid is NULL");
    CHECK(etype, "lsa_bind4: etype is NULL");
    CHECK(sid, "lsa_bind4: sid is NULL");
    duckdb_clear_bindings(ps);
    if (duckdb_bind_varchar(ps, 1, uid) == DuckDBError || duckdb_bind_varchar(ps, 2, etype) == DuckDBError ||
        duckdb_bind_uint64(ps, 3, key) == DuckDBError || duckdb_bind_varchar(ps, 4, sid) == DuckDBError)
        return -1;
    return 0;
}

// Binds for the bulk statements, where the state is parameter 3 because the keys come from the
// temporary table instead of a parameter.
static int lsa_bind3(duckdb_prepared_statement ps, const char* uid, const char* etype, const char* sid)
{
    CHECK(ps, "lsa_bind3: ps is NULL");
    duckdb_clear_bindings(ps);
    if (duckdb_bind_varchar(ps, 1, uid) == DuckDBError || duckdb_bind_varchar(ps, 2, etype) == DuckDBError ||
        duckdb_bind_varchar(ps, 3, sid) == DuckDBError)
        return -1;
    return 0;
}

// Executes; *changed (may be NULL) gets the rows the statement changed.
static int lsa_execute_discard(duckdb_prepared_statement ps, const char* label, uint64_t* changed)
{
    CHECK(ps, "lsa_execute_discard: ps is NULL");
    CHECK(label, "lsa_execute_discard: label is NULL");
    duckdb_result res = {};
    // The error text belongs to the result, so it is printed before the result is destroyed; a
    // failed execution leaves a result that needs destroying too. The changed-row count below is
    // read before the destroy for the same reason.
    if (duckdb_execute_prepared(ps, &res) == DuckDBError) {
        const char* err = duckdb_result_error(&res);
        fprintf(stderr, "db_query_label_states: %s execute failed: %s\n", label, err ? err : "(no error)");
        duckdb_destroy_result(&res);
        return -1;
    }
    if (changed) *changed = (uint64_t)duckdb_rows_changed(&res);
    duckdb_destroy_result(&res);
    return 0;
}

static bool db_query_label_states__zero(const uint8_t id[16])
{
    for (int i = 0; i < 16; i++)
        if (id[i]) return false;
    return true;
}

static bool db_query_label_states__empty(const char* s) { return !s || !s[0]; }

// The user id as `states` stores it (lower case): a request may carry another spelling, and an
// id that matched no state would make every assignment of the user look orphaned.
static bool db_query_label_states__user(Arena* arena, char out[UUID_TEXT_SIZE], const char* user_id)
{
    // A NULL id is turned away before the conversion, so callers can pass a request's field
    // unchecked and answer -2 on false.
    return user_id && db_user_id_text(arena, user_id, out) == 0;
}

// ---- One label -------------------------------------------------------------------------------

static int db_query_label_states__one(Db* db, Arena* arena, const DbLabelStateReq* req, uint8_t* changed,
                                      const char* sql, const char* label)
{
    // 1.
    char uid[UUID_TEXT_SIZE];
    // Nothing has been touched when this returns -2, not even *changed. The same test fills `uid`,
    // the normalised user id that is bound below in place of the request's own spelling.
    if (!db_query_label_states__user(arena, uid, req->user_id) || db_query_label_states__empty(req->entity_type) ||
        req->entity_key == 0 || db_query_label_states__zero(req->state_id))
        return -2;
    *changed = 0;
    // The table holds state ids as text, and the purge compares that text with `states.id`, so the
    // 16 bytes are converted before binding.
    const char* sid = db_uuid_to_str(arena, req->state_id);
    // 2.
    duckdb_prepared_statement ps = nullptr;
    if (lsa_prepare(db, sql, &ps) != 0) return -1;
    // Each step runs only if the one before it succeeded, so a single destroy below covers
    // success, a failed bind and a failed execution.
    int rc = lsa_bind4(ps, uid, req->entity_type, req->entity_key, sid);
    if (rc == 0) rc = lsa_execute_discard(ps, label, nullptr);
    duckdb_destroy_prepare(&ps);
    // 3.
    if (rc != 0) return -1;
    // The number of affected rows is not asked for, so the counter also moves when a DELETE
    // matched nothing. Dependent tables may then refresh once without need, but they do not miss a
    // change.
    db_query_label_states__bump(db);
    *changed = 1;
    return 0;
}

// A NULL pointer is a caller's mistake and stops the program in these checks; bad contents of the
// request come back as -2 from the shared helper.
int db_assign_label_state(Db* db, Arena* arena, const DbLabelStateReq* req, uint8_t* changed)
{
    CHECK(db, "db_assign_label_state: db is NULL");
    CHECK(arena, "db_assign_label_state: arena is NULL");
    CHECK(req, "db_assign_label_state: req is NULL");
    CHECK(changed, "db_assign_label_state: out is NULL");
    return db_query_label_states__one(db, arena, req, changed, LSA_ASSIGN_SQL, "assign_label_state");
}

int db_unassign_label_state(Db* db, Arena* arena, const DbLabelStateReq* req, uint8_t* changed)
{
    CHECK(db, "db_unassign_label_state: db is NULL");
    CHECK(arena, "db_unassign_label_state: arena is NULL");
    CHECK(req, "db_unassign_label_state: req is NULL");
    CHECK(changed, "db_unassign_label_state: out is NULL");
    return db_query_label_states__one(db, arena, req, changed, LSA_UNASSIGN_SQL, "unassign_label_state");
}

// ---- Bulk ------------------------------------------------------------------------------------

static int db_query_label_states__append_key(duckdb_appender app, const void* rows, int32_t row)
{
    // Row callback for db_bulk_populate: `rows` is the key array passed there, untyped, and `row`
    // is the index into it. The values appended before the row is ended must match the temporary
    // table's columns, here one UBIGINT.
    if (duckdb_append_uint64(app, ((const uint64_t*)rows)[row]) == DuckDBError) return -1;
    return duckdb_appender_end_row(app) == DuckDBError ? -1 : 0;
}

// The keys go to a temporary table of the main connection and one statement writes them all:
// a single statement is all or nothing, and DuckDB keeps the memory of one statement per key
// until its transaction ends (4,096 single-row upserts in one transaction exhaust the
// database's memory limit). The counter moves once, after the statement.
static int db_query_label_states__bulk(Db* db, Arena* arena, const DbLabelStateBulkReq* req, uint64_t* written,
                                       const char* sql, const char* label)
{
    // 1.
    char uid[UUID_TEXT_SIZE];
    // The upper limit also keeps the number of keys well inside the int32_t used for `n` below.
    if (!db_query_label_states__user(arena, uid, req->user_id) || db_query_label_states__empty(req->entity_type) ||
        req->count < 1 || req->count > LABEL_STATE_BULK_MAX || db_query_label_states__zero(req->state_id))
        return -2;
    // Checked after the count, so an empty request with a NULL array gets -2 instead of stopping
    // the program.
    CHECK(req->entity_keys, "db_query_label_states: entity_keys is NULL");
    *written = 0;
    const char* sid = db_uuid_to_str(arena, req->state_id);
    uint64_t* keys = (uint64_t*)arena_alloc(arena, req->count * sizeof(uint64_t));
    int32_t n = 0;
    // Packs the non-zero keys to the front: {7, 0, 9} becomes {7, 9} with n = 2. Duplicates stay,
    // so {7, 7} gives n = 2 and is reported as 2 written although it concerns one row.
    for (uint64_t i = 0; i < req->count; i++)
        if (req->entity_keys[i] != 0) keys[n++] = req->entity_keys[i];
    int rc = 0;
    // A request made up of zero keys skips the database work but still counts as a success:
    // *written is 0 and the counter moves.
    if (n > 0) {
        // 2.-3.
        CHECK(tls_duck_ctx && tls_duck_ctx->conn == db_duckdb_conn(db),
              "db_query_label_states: not on the main analytics connection");
        // A DuckDB temporary table is visible only to the connection that created it. The check
        // above makes sure that this thread's context and the connection that runs the statement
        // below are the same one.
        if (db_bulk_populate("_lsa_bulk_keys", "(k UBIGINT)", keys, n, db_query_label_states__append_key) != 0)
            return -1;
        duckdb_prepared_statement ps = nullptr;
        rc = lsa_prepare(db, sql, &ps);
        if (rc == 0) rc = lsa_bind3(ps, uid, req->entity_type, sid);
        if (rc == 0) rc = lsa_execute_discard(ps, label, nullptr);
        duckdb_destroy_prepare(&ps);
        // Runs whether or not the statement succeeded, since the temporary table would otherwise
        // stay on the long-lived main connection. `rc` keeps the outcome of the write itself.
        db_duck_run(db_duckdb_conn(db), "DROP TABLE IF EXISTS _lsa_bulk_keys", "lsa bulk");
    }
    if (rc != 0) return -1;
    // 4.
    db_query_label_states__bump(db);
    *written = (uint64_t)n;
    return 0;
}

int db_assign_label_state_bulk(Db* db, Arena* arena, const DbLabelStateBulkReq* req, uint64_t* written)
{
    CHECK(db, "db_assign_label_state_bulk: db is NULL");
    CHECK(arena, "db_assign_label_state_bulk: arena is NULL");
    CHECK(req, "db_assign_label_state_bulk: req is NULL");
    CHECK(written, "db_assign_label_state_bulk: out is NULL");
    return db_query_label_states__bulk(db, arena, req, written, LSA_BULK_ASSIGN_SQL, "assign_label_state_bulk");
}

// The reported count is the number of keys handed to the statement, not of rows removed: for keys
// {7, 7, 9} where only 7 carries the state, *written is 3 while one row goes.
int db_unassign_label_state_bulk(Db* db, Arena* arena, const DbLabelStateBulkReq* req, uint64_t* written)
{
    CHECK(db, "db_unassign_label_state_bulk: db is NULL");
    CHECK(arena, "db_unassign_label_state_bulk: arena is NULL");
    CHECK(req, "db_unassign_label_state_bulk: req is NULL");
    CHECK(written, "db_unassign_label_state_bulk: out is NULL");
    return db_query_label_states__bulk(db, arena, req, written, LSA_BULK_UNASSIGN_SQL, "unassign_label_state_bulk");
}

// ---- Reads -----------------------------------------------------------------------------------

// Runs a SELECT whose one parameter is the user: 0 with *res to destroy, -1 (reported under
// `who`) when it cannot be prepared or run.
static int lsa__select_for_user(Db* db, const char* sql, const char* user, const char* who, duckdb_result* res)
{
    duckdb_prepared_statement ps = nullptr;
    if (lsa_prepare(db, sql, &ps) != 0) return -1;
    // `res` must arrive zeroed. When the bind fails the execution is skipped, and the error lookup
    // and the destroy below then work on the result exactly as the caller passed it.
    if (duckdb_bind_varchar(ps, 1, user) == DuckDBError || duckdb_execute_prepared(ps, res) == DuckDBError) {
        const char* err = duckdb_result_error(res);
        fprintf(stderr, "%s: execute failed: %s\n", who, err ? err : "(no error)");
        duckdb_destroy_result(res);
        duckdb_destroy_prepare(&ps);
        return -1;
    }
    // The result holds its own rows, so the statement can go before they are read.
    duckdb_destroy_prepare(&ps);
    return 0;
}

int db_list_all_label_state_assignments(Db* db, Arena* arena, const DbLabelStateUserReq* req,
                                        DbLabelStateAssignmentList* out)
{
    CHECK(db, "db_list_all_label_state_assignments: db is NULL");
    CHECK(arena, "db_list_all_label_state_assignments: arena is NULL");
    CHECK(req, "db_list_all_label_state_assignments: req is NULL");
    CHECK(out, "db_list_all_label_state_assignments: out is NULL");
    char user[UUID_TEXT_SIZE];
    if (!db_query_label_states__user(arena, user, req->user_id)) return -2;
    out->items = nullptr;
    out->count = 0;
    duckdb_result res = {};
    if (lsa__select_for_user(db, "SELECT user_id, entity_type, entity_key, state_id FROM label_state_assignments "
                                 "WHERE user_id = ?",
                             user, "db_list_all_label_state_assignments", &res) != 0)
        return -1;
    uint64_t rows = (uint64_t)duckdb_row_count(&res);
    if (rows > 0) {
        out->items = (LabelStateAssignment*)arena_alloc(arena, rows * sizeof(LabelStateAssignment));
        // Zeroing first means that a row whose user or state id is NULL keeps an all-zero id,
        // because the parse below is skipped for it.
        memset(out->items, 0, rows * sizeof(LabelStateAssignment));
    }
    for (uint64_t r = 0; r < rows; r++) {
        LabelStateAssignment* a = &out->items[r];
        // duckdb_value_varchar returns strings the caller must release with duckdb_free, so what
        // the list keeps is parsed or copied into the arena before the frees at the end of the
        // loop body.
        char* uid = duckdb_value_varchar(&res, 0, r);
        char* et = duckdb_value_varchar(&res, 1, r);
        char* sid = duckdb_value_varchar(&res, 3, r);
        // A failed parse may leave some bytes written, so the field is cleared again: text that is
        // not an id reads as zero, like a NULL.
        if (uid && db_uuid_from_str(uid, a->user_id) != 0) memset(a->user_id, 0, 16);
        if (sid && db_uuid_from_str(sid, a->state_id) != 0) memset(a->state_id, 0, 16);
        // The length leaves out the terminator but the copy includes it: a type of 4 characters
        // takes 5 bytes. A NULL type becomes an empty string with length 0, so entity_type can be
        // read without a NULL test.
        a->entity_type_len = et ? strlen(et) : 0;
        a->entity_type = (char*)arena_alloc(arena, a->entity_type_len + 1);
        memcpy(a->entity_type, et ? et : "", a->entity_type_len + 1);
        a->entity_key = duckdb_value_uint64(&res, 2, r);
        duckdb_free(uid);
        duckdb_free(et);
        duckdb_free(sid);
    }
    out->count = rows;
    duckdb_destroy_result(&res);
    return 0;
}

// Hands the rows of a (label key, state id) result to `fn` a chunk at a time, in runs of one id
// text: each id is parsed once per run, and the keys go out straight from the result's vector.
static void lsa__scan_key_runs(duckdb_result* res, LabelStateKeyRunFn fn, void* ctx)
{
    // What `fn` is pointed at for a NULL key, whose slot in the result vector holds no defined
    // value.
    static const uint64_t missing_key = 0;
    char text[UUID_TEXT_SIZE - 1] = {};
    bool have_text = false;  // false: the run's id is the zero one
    uint8_t bytes[16] = {};
    // The current id and its parsed bytes survive from chunk to chunk, so a run that continues in
    // the next chunk is not parsed again. Its keys are still handed out in two calls, because they
    // point into chunk memory that is freed in between.
    for (;;) {
        duckdb_data_chunk chunk = duckdb_fetch_chunk(*res);
        if (!chunk) break;
        idx_t size = duckdb_data_chunk_get_size(chunk);
        duckdb_vector kv = duckdb_data_chunk_get_vector(chunk, 0), sv = duckdb_data_chunk_get_vector(chunk, 1);
        const uint64_t* keys = (const uint64_t*)duckdb_vector_get_data(kv);
        duckdb_string_t* sids = (duckdb_string_t*)duckdb_vector_get_data(sv);
        // DuckDB returns a NULL validity mask when a vector has no NULLs, which is why the masks
        // are tested before use.
        uint64_t* kvalid = duckdb_vector_get_validity(kv);
        uint64_t* svalid = duckdb_vector_get_validity(sv);
        idx_t start = 0;
        for (idx_t i = 0; i < size; i++) {
            // A NULL id gets length 0 and so falls together with ids of the wrong length: `t` is
            // NULL and the run's bytes are zero. The data call takes the address of the vector's
            // own element because DuckDB stores short strings inside the struct itself.
            uint32_t len = !svalid || duckdb_validity_row_is_valid(svalid, i) ? duckdb_string_t_length(sids[i]) : 0;
            const char* t = len == sizeof text ? duckdb_string_t_data(&sids[i]) : nullptr;
            // True when the id differs from the run's. With a usable text that means no text so
            // far or another one; without it, that the run had one. For ids A, A, NULL, NULL, B a
            // change is seen at rows 0, 2 and 4.
            if (t ? !have_text || memcmp(t, text, sizeof text) != 0 : have_text) {
                // The finished run goes out before `bytes` is overwritten, as it belongs to the
                // old id. At the start of a chunk, or right after a NULL key, i equals start and
                // there is nothing to hand out.
                if (i > start) fn(ctx, bytes, keys + start, i - start);
                start = i;
                have_text = t != nullptr;
                memset(bytes, 0, sizeof bytes);
                if (t) {
                    memcpy(text, t, sizeof text);
                    char id[UUID_TEXT_SIZE];
                    // Strings in a DuckDB vector carry no terminator, so the parser gets a
                    // terminated copy. If the parse fails, have_text stays true, and equal rows
                    // after it continue the run without another attempt.
                    memcpy(id, t, sizeof text);
                    id[sizeof text] = 0;
                    if (db_uuid_from_str(id, bytes) != 0) memset(bytes, 0, sizeof bytes);
                }
            }
            // A NULL key splits the run, since its slot cannot go out with its neighbours. Keys 5,
            // NULL, 8 under one id arrive as three calls: {5}, {0}, {8}.
            if (kvalid && !duckdb_validity_row_is_valid(kvalid, i)) {
                if (i > start) fn(ctx, bytes, keys + start, i - start);
                fn(ctx, bytes, &missing_key, 1);
                start = i + 1;
            }
        }
        // Must come before the chunk is destroyed, because `keys` points into it.
        if (size > start) fn(ctx, bytes, keys + start, size - start);
        duckdb_destroy_data_chunk(&chunk);
    }
}

// lsa__scan_key_runs reads the key from column 0 and the state from column 1, so the order of the
// SELECT list matters. Passes on -2 for an unusable user id and -1 for a failed query.
static int lsa__select_keys(Db* db, Arena* arena, const DbLabelStateUserReq* req, const char* who,
                            duckdb_result* res)
{
    char user[UUID_TEXT_SIZE];
    if (!db_query_label_states__user(arena, user, req->user_id)) return -2;
    return lsa__select_for_user(db, "SELECT entity_key, state_id FROM label_state_assignments WHERE user_id = ?", user,
                                who, res);
}

// Two parallel arrays of `cap` entries: states[i] belongs to keys[i], and the first `count`
// entries are filled.
struct LsaKeyList {
    uint64_t* keys;
    uint8_t (*states)[16];
    uint64_t count, cap;
};

static void lsa__list_run(void* ctx, const uint8_t state[16], const uint64_t* keys, uint64_t count)
{
    LsaKeyList* l = (LsaKeyList*)ctx;
    // `count` of the list never exceeds `cap`, so the subtraction cannot wrap. With cap 10 and 8
    // entries filled, a run of 5 is cut to 2.
    if (count > l->cap - l->count) count = l->cap - l->count;
    if (count == 0) return;
    memcpy(l->keys + l->count, keys, count * sizeof(uint64_t));
    for (uint64_t i = 0; i < count; i++) memcpy(l->states[l->count + i], state, 16);
    l->count += count;
}

int db_list_label_state_keys(Db* db, Arena* arena, const DbLabelStateUserReq* req, uint64_t** out_keys,
                             uint8_t (**out_states)[16], uint64_t* out_count)
{
    CHECK(db && arena && req, "db_list_label_state_keys: NULL argument");
    CHECK(out_keys && out_states && out_count, "db_list_label_state_keys: NULL out");
    *out_keys = nullptr;
    *out_states = nullptr;
    *out_count = 0;
    duckdb_result res = {};
    int rc = lsa__select_keys(db, arena, req, "db_list_label_state_keys", &res);
    if (rc != 0) return rc;
    LsaKeyList l = {};
    // The row count sizes both arrays in one allocation each, before the scan starts. With no rows
    // they stay NULL, and the call still returns 0.
    l.cap = (uint64_t)duckdb_row_count(&res);
    if (l.cap > 0) {
        l.keys = (uint64_t*)arena_alloc(arena, l.cap * sizeof(uint64_t));
        l.states = (uint8_t (*)[16])arena_alloc(arena, l.cap * 16);
    }
    lsa__scan_key_runs(&res, lsa__list_run, &l);
    duckdb_destroy_result(&res);
    *out_keys = l.keys;
    *out_states = l.states;
    *out_count = l.count;
    return 0;
}

int db_scan_label_state_keys(Db* db, Arena* arena, const DbLabelStateUserReq* req, LabelStateKeyRunFn fn,
                             void* ctx)
{
    CHECK(db && arena && req && fn, "db_scan_label_state_keys: NULL argument");
    duckdb_result res = {};
    int rc = lsa__select_keys(db, arena, req, "db_scan_label_state_keys", &res);
    if (rc != 0) return rc;
    // `fn` runs on the calling thread while the result is open. When the user has no assignments
    // it is not called, and the function returns 0.
    lsa__scan_key_runs(&res, fn, ctx);
    duckdb_destroy_result(&res);
    return 0;
}

int db_get_label_has_any_state(Db* db, Arena* arena, const DbLabelStateBulkReq* req, LabelHasAnyStateList* out)
{
    CHECK(db, "db_get_label_has_any_state: db is NULL");
    CHECK(arena, "db_get_label_has_any_state: arena is NULL");
    CHECK(req, "db_get_label_has_any_state: req is NULL");
    CHECK(out, "db_get_label_has_any_state: out is NULL");
    // 1.
    char uid[UUID_TEXT_SIZE];
    // The request type is shared with the bulk writes, but state_id is not tested here because the
    // question is about whichever state a label has.
    if (!db_query_label_states__user(arena, uid, req->user_id) || db_query_label_states__empty(req->entity_type) ||
        req->count < 1 || req->count > LABEL_STATE_HAS_ANY_MAX)
        return -2;
    CHECK(req->entity_keys, "db_get_label_has_any_state: entity_keys is NULL");
    out->items = nullptr;
    out->count = 0;
    // 2.
    char sql[LSA_HAS_ANY_SQL_CAP];
    // Builds one placeholder per key; the values are bound further down and never printed into the
    // text. The list for 512 keys takes 1 + 511 * 2 = 1023 characters, which fits the buffer
    // together with the fixed part.
    int len = snprintf(sql, sizeof sql,
                       "SELECT DISTINCT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = ? "
                       "AND entity_key IN (");
    // snprintf returns the length it wanted to write, so `len` reaching the buffer size means the
    // text was cut. The condition stops the loop there, before the remaining size could wrap below
    // zero.
    for (uint64_t i = 0; i < req->count && len > 0 && len < (int)sizeof sql; i++)
        len += snprintf(sql + len, sizeof sql - (size_t)len, i ? ",?" : "?");
    if (len > 0 && len < (int)sizeof sql) len += snprintf(sql + len, sizeof sql - (size_t)len, ")");
    if (len <= 0 || len >= (int)sizeof sql) return -1;
    // 3.
    duckdb_prepared_statement ps = nullptr;
    if (lsa_prepare(db, sql, &ps) != 0) return -1;
    bool ok = duckdb_bind_varchar(ps, 1, uid) != DuckDBError &&
              duckdb_bind_varchar(ps, 2, req->entity_type) != DuckDBError;
    // Parameters 1 and 2 are the user and the type, so key i is parameter 3 + i: the first key is
    // 3 and the 512th is 514.
    for (uint64_t i = 0; i < req->count && ok; i++)
        ok = duckdb_bind_uint64(ps, (idx_t)(3 + i), req->entity_keys[i]) != DuckDBError;
    duckdb_result res = {};
    if (!ok || duckdb_execute_prepared(ps, &res) == DuckDBError) {
        // After a failed bind nothing was executed and the result carries no message, hence the
        // fixed text.
        const char* err = ok ? duckdb_result_error(&res) : "bind failed";
        fprintf(stderr, "db_get_label_has_any_state: execute failed: %s\n", err ? err : "(no error)");
        duckdb_destroy_result(&res);
        duckdb_destroy_prepare(&ps);
        return -1;
    }
    duckdb_destroy_prepare(&ps);
    // 4.
    uint64_t rows = (uint64_t)duckdb_row_count(&res);
    // Sized by the request and not by the rows found, since each key gets an answer, repeated ones
    // included.
    out->items = (LabelHasAnyState*)arena_alloc(arena, req->count * sizeof(LabelHasAnyState));
    for (uint64_t i = 0; i < req->count; i++) {
        out->items[i].entity_key = req->entity_keys[i];
        out->items[i].has_state = 0;
        // Each key is searched in the distinct rows until it is found: keys {5, 9, 5} against the
        // single row 5 give 1, 0, 1. The limit of 512 keys bounds this at 512 * 512 = 262,144
        // comparisons.
        for (uint64_t r = 0; r < rows && !out->items[i].has_state; r++)
            out->items[i].has_state = duckdb_value_uint64(&res, 0, r) == req->entity_keys[i] ? 1 : 0;
    }
    out->count = req->count;
    duckdb_destroy_result(&res);
    return 0;
}

// ---- Purges ----------------------------------------------------------------------------------

static int db_query_label_states__append_id(duckdb_appender app, const void* rows, int32_t row)
{
    // The ids arrive as one block of fixed-size slots, so row n starts at n * UUID_TEXT_SIZE; each
    // slot is zero-terminated, as the append needs.
    const char(*ids)[UUID_TEXT_SIZE] = (const char(*)[UUID_TEXT_SIZE])rows;
    if (duckdb_append_varchar(app, ids[row]) == DuckDBError) return -1;
    return duckdb_appender_end_row(app) == DuckDBError ? -1 : 0;
}

// Every state id of the user, however many: a state left out would lose its assignments.
static int db_query_label_states__live_ids(Db* db, Arena* arena, const char* user_id, char (**out)[UUID_TEXT_SIZE],
                                           int32_t* count)
{
    static thread_local sqlite3_stmt* st;
    if (db_stmt(db, &st, "SELECT id FROM states WHERE user_id = ?;") != 0) return -1;
    // SQLITE_TRANSIENT makes SQLite copy the text. The statement is kept for the thread, while
    // user_id points to a buffer on the caller's stack that is gone after the purge.
    if (sqlite3_bind_text(st, 1, user_id, -1, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    int32_t cap = 0, n = 0;
    char(*ids)[UUID_TEXT_SIZE] = nullptr;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char* id = (const char*)sqlite3_column_text(st, 0);
        if (!id || strlen(id) >= UUID_TEXT_SIZE) continue;
        // Capacity goes 256, 512, 1024 and so on. An outgrown block is not given back to the
        // arena, so 300 states take 256 + 512 slots.
        if (n == cap) {
            cap = cap ? cap * 2 : 256;
            char(*grown)[UUID_TEXT_SIZE] = (char(*)[UUID_TEXT_SIZE])arena_alloc(arena, (size_t)cap * UUID_TEXT_SIZE);
            if (n) memcpy(grown, ids, (size_t)n * UUID_TEXT_SIZE);
            ids = grown;
        }
        memset(ids[n], 0, UUID_TEXT_SIZE);
        memcpy(ids[n], id, strlen(id));
        n++;
    }
    sqlite3_reset(st);
    // A read that stopped early must fail here: a partial list would make the purge delete
    // assignments of states that still exist.
    if (rc != SQLITE_DONE) return -1;
    *out = ids;
    *count = n;
    return 0;
}

int db_purge_orphan_label_state_assignments(Db* db, Arena* arena, const char* user_id, uint64_t* purged)
{
    CHECK(db, "db_purge_orphan_label_state_assignments: db is NULL");
    CHECK(arena, "db_purge_orphan_label_state_assignments: arena is NULL");
    CHECK(user_id, "db_purge_orphan_label_state_assignments: user_id is NULL");
    // 1.
    if (purged) *purged = 0;
    char canonical[UUID_TEXT_SIZE];
    if (!db_query_label_states__user(arena, canonical, user_id)) return -2;
    user_id = canonical;
    // 2.
    char(*ids)[UUID_TEXT_SIZE] = nullptr;
    int32_t count = 0;
    // Returns before any delete, so a failed read of the states leaves the assignments as they
    // were.
    if (db_query_label_states__live_ids(db, arena, user_id, &ids, &count) != 0) return -1;
    // 3. The live ids go to a temporary table of this (the main) connection.
    const char* sql = "DELETE FROM label_state_assignments WHERE user_id = ?";
    // With live states A and B, an assignment of C goes and those of A and B stay. Without any
    // live state the plain DELETE above is kept and no temporary table is made.
    if (count > 0) {
        CHECK(tls_duck_ctx && tls_duck_ctx->conn == db_duckdb_conn(db),
              "db_purge_orphan_label_state_assignments: not on the main analytics connection");
        if (db_bulk_populate("_lsa_live_states", "(id VARCHAR)", ids, count, db_query_label_states__append_id) != 0)
            return -1;
        // A NULL in the list would keep NOT IN from ever being true, and nothing would be purged;
        // the NULL ids were dropped while reading `states`.
        sql = "DELETE FROM label_state_assignments WHERE user_id = ? AND state_id NOT IN (SELECT id FROM "
              "_lsa_live_states)";
    }
    // 4.
    duckdb_prepared_statement ps = nullptr;
    if (lsa_prepare(db, sql, &ps) != 0) return -1;
    duckdb_result res = {};
    int rc = 0;
    uint64_t n = 0;
    if (duckdb_bind_varchar(ps, 1, user_id) == DuckDBError || duckdb_execute_prepared(ps, &res) == DuckDBError) {
        const char* err = duckdb_result_error(&res);
        fprintf(stderr, "db_purge_orphan_label_state_assignments: purge failed: %s\n", err ? err : "(no error)");
        rc = -1;
    } else {
        // This count decides whether the counter moves below, so a sweep that finds no orphans
        // does not make dependent tables refresh.
        n = (uint64_t)duckdb_rows_changed(&res);
    }
    duckdb_destroy_result(&res);
    duckdb_destroy_prepare(&ps);
    // Runs after a failed delete as well, and only when the table was filled above.
    if (count > 0) db_duck_run(db_duckdb_conn(db), "DROP TABLE IF EXISTS _lsa_live_states", "lsa purge");
    if (rc != 0) return -1;
    // 5.
    if (n != 0) db_query_label_states__bump(db);
    if (purged) *purged = n;
    return 0;
}

int db_delete_state_assignments(Db* db, const char* state_id)
{
    CHECK(db, "db_delete_state_assignments: db is NULL");
    // Unlike the request paths, the id is bound exactly as given. It has to be in the spelling
    // that db_uuid_to_str produced when the assignment was stored, or no row matches.
    if (db_query_label_states__empty(state_id)) return -2;
    duckdb_prepared_statement ps = nullptr;
    if (lsa_prepare(db, "DELETE FROM label_state_assignments WHERE state_id = ?", &ps) != 0) return -1;
    int rc = duckdb_bind_varchar(ps, 1, state_id) == DuckDBError ? -1 : 0;
    if (rc == 0) rc = lsa_execute_discard(ps, "delete_state_assignments", nullptr);
    duckdb_destroy_prepare(&ps);
    if (rc != 0) return -1;
    // Moves even when no row had the state, as the number of deleted rows is not asked for.
    db_query_label_states__bump(db);
    return 0;
}

void label_states_boot_sweep(Db* db, const char* user_id)
{
    CHECK(db, "label_states_boot_sweep: db is NULL");
    CHECK(user_id, "label_states_boot_sweep: user_id is NULL");
    // The arena lives for this call alone: it holds the list of live state ids and is freed once
    // the outcome is reported.
    Arena arena = {};
    uint64_t count = 0;
    int rc = db_purge_orphan_label_state_assignments(db, &arena, user_id, &count);
    // The outcome goes to the report and not to the caller, so start-up continues after a failed
    // purge; `count` is then still 0.
    db_boot_sweep_report("label_state_assignments", rc, count);
    arena_free(&arena);
}
