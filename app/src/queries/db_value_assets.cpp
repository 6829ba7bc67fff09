/*
 * Turns a user's named cell values from SQLite into a DuckDB table with one column per value name.
 * A value asset is an assets row of kind 1 that is found by user and by a filename built from the
 * scope label; the find and create functions manage that row. The rebuild takes the asset's id,
 * collects the names, copies the matching rows into a temporary long table, pivots them into the
 * serve table, and then rewrites the asset_columns rows in SQLite. It creates no assets row, so a
 * caller needs the id first. Prepared statements sit in thread-local slots that persist between
 * calls.
 */
#include "queries/db_value_assets.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "queries/db_cells_label_cache.h"
#include "storage/db_file_records.h"
#include "storage/db_query_assets.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"
#include "storage/qel_db_sqlgen.h"

#include <duckdb.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

OS_FATAL_MODULE(db_value_assets, "app/src/queries/db_value_assets.cpp")

static const char* const VALUE_SCOPE_ALL = "*";

// The label is compared as a whole, so only the exact text "*" drops the scope_id filter. Callers
// use the answer to pick both the SQL text and its statement slot, and the two must stay paired.
static bool value__all_scopes(const char* scope) { return strcmp(scope, VALUE_SCOPE_ALL) == 0; }

// The user id as lower-case id text, or false when it is not an id.
static bool value__user_text(Arena* arena, const char* user_id, const char** out)
{
    // Parsing to 16 bytes and printing again gives one spelling per id, so the text comparison in
    // SQL does not depend on the letter case the caller used. The result lives in the caller's
    // arena.
    uint8_t raw[16];
    if (!user_id || db_uuid_from_str(user_id, raw) != 0) return false;
    *out = db_uuid_to_str(arena, raw);
    return true;
}

// Builds the key that find and create share, so both must go through here. The prefix takes 7
// bytes, which leaves 56 for the label and 1 for the NUL; a 36-character id text gives 43. A
// longer label is fatal instead of being cut, because two labels with the same first 56 bytes
// would then name one asset.
static void value__filename(const char* label, char out[VALUE_ASSET_FILENAME_CAP], const char* overflow)
{
    int n = snprintf(out, VALUE_ASSET_FILENAME_CAP, "\x01value:%s", label);
    OS_CHECK(db_value_assets_fatal, n > 0 && n < VALUE_ASSET_FILENAME_CAP, overflow);
}

int value_asset_find(Db* db, Arena* arena, const char* user_id, const char* scope_label, uint8_t out_id[16])
{
    const char* user = nullptr;
    if (!scope_label || !value__user_text(arena, user_id, &user)) return -2;
    char name[VALUE_ASSET_FILENAME_CAP];
    value__filename(scope_label, name, "value_asset_find: name overflow");
    // The slot outlives the call and each thread has its own, so one thread's bindings and cursor
    // do not disturb another's.
    static thread_local sqlite3_stmt* s_find;
    if (db_stmt(db, &s_find, "SELECT id FROM assets WHERE user_id = ? AND filename = ? AND kind = 1 LIMIT 1;") != 0)
        return -1;
    // SQLITE_TRANSIENT makes SQLite copy the text. The statement outlives this call, while the
    // name is in a stack buffer and the user text is in the caller's arena.
    sqlite3_bind_text(s_find, 1, user, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s_find, 2, name, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s_find);
    // No row is kept apart from a failed step: db_value_asset_get_or_create creates an asset on -3
    // only, so an error reported as -3 would lead to a second asset.
    if (rc == SQLITE_DONE) return -3;
    if (rc != SQLITE_ROW) return -1;
    const char* id = (const char*)sqlite3_column_text(s_find, 0);
    if (!id) return -6;
    return db_uuid_from_str(id, out_id);
}

// Works in two statements: the metadata insert makes the row, then an update marks it as kind 1.
// If the marking fails the row is deleted again, because value_asset_find filters on kind = 1 and
// would not see it.
int db_create_value_asset(Db* db, Arena* arena, const char* user_id, const char* scope_label, uint8_t out_id[16])
{
    OS_CHECK(db_value_assets_fatal, db, "db_create_value_asset: db is NULL");
    OS_CHECK(db_value_assets_fatal, arena, "db_create_value_asset: arena is NULL");
    OS_CHECK(db_value_assets_fatal, user_id, "db_create_value_asset: user_id is NULL");
    OS_CHECK(db_value_assets_fatal, scope_label, "db_create_value_asset: scope_label is NULL");
    char name[VALUE_ASSET_FILENAME_CAP];
    value__filename(scope_label, name, "db_create_value_asset: name overflow");
    DbAssetMetaReq* req = (DbAssetMetaReq*)arena_alloc(arena, sizeof *req);
    memset(req, 0, sizeof *req);
    req->user_id = user_id;
    // The request borrows this stack buffer, so the request must not be used after this function
    // returns.
    req->filename = name;
    req->file_size_bytes = 1;
    uint8_t id[16];
    int rc = db_insert_asset_metadata(db, arena, req, id);
    if (rc != 0) return rc;
    const char* id_text = db_uuid_to_str(arena, id);
    static thread_local sqlite3_stmt* s_kind;
    if (db_stmt(db, &s_kind, "UPDATE assets SET kind = 1 WHERE id = ?;") == 0) {
        sqlite3_bind_text(s_kind, 1, id_text, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s_kind) == SQLITE_DONE) {
            // The id is handed out only once the row is fully marked; on every error return the
            // caller's buffer keeps its old content.
            memcpy(out_id, id, 16);
            return 0;
        }
    }
    // Reached when the update could not be prepared or did not finish. The caller gets -1 whatever
    // the delete does.
    static thread_local sqlite3_stmt* s_undo;
    if (db_stmt(db, &s_undo, "DELETE FROM assets WHERE id = ?;") == 0) {
        sqlite3_bind_text(s_undo, 1, id_text, -1, SQLITE_TRANSIENT);
        sqlite3_step(s_undo);
    }
    return -1;
}

int db_value_asset_get_or_create(Db* db, Arena* arena, const char* user_id, const char* scope_label,
                                 uint8_t out_id[16])
{
    OS_CHECK(db_value_assets_fatal, db, "db_value_asset_get_or_create: db is NULL");
    int rc = value_asset_find(db, arena, user_id, scope_label, out_id);
    if (rc == -3) rc = db_create_value_asset(db, arena, user_id, scope_label, out_id);
    return rc;
}

// Folds every outcome other than a find into an empty string, so callers need to test only the
// first character. The 37 bytes hold the 36 characters of an id text and the NUL.
void db_value_asset_global_lookup(Db* db, Arena* arena, const char* user_id, char out_id[37])
{
    OS_CHECK(db_value_assets_fatal, db, "db_value_asset_global_lookup: db is NULL");
    out_id[0] = 0;
    uint8_t id[16];
    if (value_asset_find(db, arena, user_id, "global", id) == 0) snprintf(out_id, 37, "%s", db_uuid_to_str(arena, id));
}

int db_value_asset_has_values(Db* db, const char* user_id, const char* scope_label, uint8_t* out_has)
{
    OS_CHECK(db_value_assets_fatal, db, "db_value_asset_has_values: db is NULL");
    OS_CHECK(db_value_assets_fatal, out_has, "db_value_asset_has_values: out_has is NULL");
    *out_has = 0;
    if (!user_id || !scope_label) return -2;
    static thread_local sqlite3_stmt* s_any;
    static thread_local sqlite3_stmt* s_scope;
    bool all = value__all_scopes(scope_label);
    // The two SQL texts differ in their parameters, so each has its own slot. With one shared
    // slot, a statement prepared for one form could be run for the other.
    sqlite3_stmt** slot = all ? &s_any : &s_scope;
    if (db_stmt(db, slot,
                all ? "SELECT 1 FROM cell_contents WHERE user_id = ? AND value_name <> '' LIMIT 1;"
                    : "SELECT 1 FROM cell_contents WHERE user_id = ? AND scope_id = ? AND value_name <> '' LIMIT 1;") != 0)
        return -1;
    sqlite3_bind_text(*slot, 1, user_id, -1, SQLITE_TRANSIENT);
    // The second parameter exists only in the scoped statement.
    if (!all) sqlite3_bind_text(*slot, 2, scope_label, -1, SQLITE_TRANSIENT);
    *out_has = sqlite3_step(*slot) == SQLITE_ROW ? 1 : 0;
    return 0;
}

// Checks ownership in SQLite before reading any column. An id that does not exist, belongs to
// another user or is not of kind 1 gives the same -3.
int db_get_value_asset_columns(Db* db, Arena* arena, const char* user_id, const char* asset_id,
                               DbValueAssetColumns* out)
{
    OS_CHECK(db_value_assets_fatal, db, "db_get_value_asset_columns: db is NULL");
    OS_CHECK(db_value_assets_fatal, arena, "db_get_value_asset_columns: arena is NULL");
    OS_CHECK(db_value_assets_fatal, out, "db_get_value_asset_columns: out is NULL");
    // Cleared before the first return, so count is 0 on the early failures, and the visitor below
    // can start filling at index 0.
    memset(out, 0, sizeof *out);
    const char* user = nullptr;
    if (!asset_id || !asset_id[0] || !value__user_text(arena, user_id, &user)) return -2;
    static thread_local sqlite3_stmt* s_own;
    if (db_stmt(db, &s_own, "SELECT 1 FROM assets WHERE id = ? AND user_id = ? AND kind = 1 LIMIT 1;") != 0) return -1;
    sqlite3_bind_text(s_own, 1, asset_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s_own, 2, user, -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s_own);
    if (rc == SQLITE_DONE) return -3;
    if (rc != SQLITE_ROW) return -1;
    // Captures nothing, so it converts to a plain function pointer; the output struct arrives
    // through the first parameter. The return value says whether there is room for another column:
    // after the 64th is stored count is 64, the answer is false, and index 64 is not written.
    DbAssetColumnVisit keep = [](void* user, const char* name, int32_t type) {
        DbValueAssetColumns* o = (DbValueAssetColumns*)user;
        snprintf(o->names[o->count], VALUE_NAME_CAP, "%s", name ? name : "");
        o->types[o->count] = type;
        return ++o->count < VALUE_COLUMNS_LISTED_MAX;
    };
    return db_asset_columns_read(db, asset_id, keep, out);
}

// ---- Rebuild ----------------------------------------------------------------------------

struct ValueName {
    // Holds the name as it appears in the pivot and in asset_columns; the dedupe test, the SQL and
    // the column rows all read this one copy.
    char name[VALUE_NAME_CAP];
    // Describes the values for asset_columns only. The serve table column is text whatever this
    // says.
    int32_t type;
};

// `quote`, the text with every `quote` doubled, `quote`.
static void vs_put_quoted(SqlBuf* sb, const char* s, char quote)
{
    OS_CHECK(db_value_assets_fatal, s, "vs_put_quoted: s is NULL");
    // Room for the worst case: 255 bytes that are all quotes double to 510, and two outer quotes
    // and the NUL make 513 of the 515 bytes. The loop stops while a doubled character, the closing
    // quote and the NUL still fit. As an example, it's in single quotes becomes 'it''s'.
    char piece[2 * VALUE_NAME_CAP + 3];
    int w = 0;
    piece[w++] = quote;
    for (const char* p = s; *p && w < (int)sizeof piece - 3; p++) {
        if (*p == quote) piece[w++] = quote;
        piece[w++] = *p;
    }
    piece[w++] = quote;
    piece[w] = 0;
    sql_append(sb, piece);
}

// A DuckDB column name the table already has (DuckDB compares names ignoring case).
static bool value__name_taken(const ValueName* kept, int32_t count, const char* name)
{
    // The pivot selects these three columns before the value columns, so a value with one of these
    // names would clash with a key.
    static const char* const KEYS[] = {"row_hash", "col_hash", "object_id"};
    for (const char* k : KEYS)
        if (strcasecmp(k, name) == 0) return true;
    for (int32_t i = 0; i < count; i++)
        if (strcasecmp(kept[i].name, name) == 0) return true;
    return false;
}

// Step 2: the names of the scope, at most 256, each once ignoring case.
static int value__names(Db* db, const char* user, const char* scope, ValueName* names, int32_t* count)
{
    static thread_local sqlite3_stmt* s_all;
    static thread_local sqlite3_stmt* s_scope;
    bool all = value__all_scopes(scope);
    sqlite3_stmt** slot = all ? &s_all : &s_scope;
    // Grouping gives one row per name, and MIN and MAX of kind show whether all its values share
    // one kind. The ordering makes the column order repeatable and decides which names fall off
    // the end when there are too many.
    if (db_stmt(db, slot,
                all ? "SELECT value_name, MIN(kind), MAX(kind) FROM cell_contents WHERE user_id = ? AND value_name <> '' "
                      "GROUP BY value_name ORDER BY value_name;"
                    : "SELECT value_name, MIN(kind), MAX(kind) FROM cell_contents WHERE user_id = ? AND scope_id = ? AND "
                      "value_name <> '' GROUP BY value_name ORDER BY value_name;") != 0)
        return -1;
    sqlite3_bind_text(*slot, 1, user, -1, SQLITE_TRANSIENT);
    if (!all) sqlite3_bind_text(*slot, 2, scope, -1, SQLITE_TRANSIENT);
    *count = 0;
    while (sqlite3_step(*slot) == SQLITE_ROW) {
        const char* name = (const char*)sqlite3_column_text(*slot, 0);
        if (!name || !name[0]) continue;
        // Tested before storing, so it triggers on a further name and not on the 256th itself: a
        // scope with exactly 256 names prints nothing.
        if (*count == VALUE_NAMES_MAX) {
            fprintf(stderr, "db_build_value_serve_table: scope '%s' has > %d value names; wide table truncated to %d columns\n",
                    scope, VALUE_NAMES_MAX, VALUE_NAMES_MAX);
            break;
        }
        ValueName v = {};
        snprintf(v.name, sizeof v.name, "%s", name);
        // Checks against the names kept so far, so the first in sort order wins: once Price is
        // kept, price is skipped and uses up none of the 256 places.
        if (value__name_taken(names, *count, v.name)) {
            fprintf(stderr, "db_build_value_serve_table: value name '%s' left out: it equals another column name "
                            "apart from letter case\n", v.name);
            continue;
        }
        int lo = sqlite3_column_int(*slot, 1), hi = sqlite3_column_int(*slot, 2);
        // A name gets type 1 or 2 only if all its values are of that kind. Kinds 1 and 1 give 1, 2
        // and 2 give 2, while a mix such as 1 and 2, or any other kind, falls back to 0, which is
        // text.
        v.type = (lo == 1 && hi == 1) ? 1 : (lo == 2 && hi == 2) ? 2 : 0;
        names[(*count)++] = v;
    }
    return 0;
}

// A null result stands for a statement that was not run. The message belongs to the result, so
// this has to be called before duckdb_destroy_result.
static void value__report(const char* what, duckdb_result* res)
{
    const char* e = res ? duckdb_result_error(res) : nullptr;
    fprintf(stderr, "db_build_value_serve_table: %s failed: %s\n", what, e ? e : "(no error)");
}

// Step 3: the user's value rows of the scope into `_value_long`.
static int value__long_table(Db* db, duckdb_connection conn, const char* user, const char* scope)
{
    // OR REPLACE also clears a table that an earlier, failed rebuild left on this connection. The
    // result has to be destroyed on the error path too, after its message has been printed.
    duckdb_result res;
    if (duckdb_query(conn, "CREATE OR REPLACE TEMP TABLE _value_long (row_hash UBIGINT, col_hash UBIGINT, object_id "
                           "VARCHAR,  name VARCHAR, val VARCHAR);", &res) == DuckDBError) {
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "value_long_populate: temp create failed: %s\n", e ? e : "?");
        duckdb_destroy_result(&res);
        return -1;
    }
    duckdb_destroy_result(&res);
    static thread_local sqlite3_stmt* s_all;
    static thread_local sqlite3_stmt* s_scope;
    bool all = value__all_scopes(scope);
    sqlite3_stmt** slot = all ? &s_all : &s_scope;
    // The column order here must match the append order below. For kind 3 the file name stands in
    // for the value text, so the pivot shows the name of the file.
    if (db_stmt(db, slot,
                all ? "SELECT row_hash, col_hash, object_id, value_name, CASE WHEN kind = 3 THEN file_name ELSE value_text "
                      "END FROM cell_contents WHERE user_id = ? AND value_name <> '' LIMIT ?;"
                    : "SELECT row_hash, col_hash, object_id, value_name, CASE WHEN kind = 3 THEN file_name ELSE value_text "
                      "END FROM cell_contents WHERE user_id = ? AND scope_id = ? AND value_name <> '' LIMIT ?;") != 0)
        return -1;
    sqlite3_bind_text(*slot, 1, user, -1, SQLITE_TRANSIENT);
    if (!all) sqlite3_bind_text(*slot, 2, scope, -1, SQLITE_TRANSIENT);
    // LIMIT is the last parameter, so its index moves: 2 without a scope, 3 with one.
    sqlite3_bind_int(*slot, all ? 2 : 3, VALUE_ROWS_MAX);
    // Starts as null because a failed create may or may not leave an appender behind. If it does,
    // that object carries the error text and still has to be destroyed.
    duckdb_appender app = nullptr;
    if (duckdb_appender_create(conn, nullptr, "_value_long", &app) == DuckDBError) {
        const char* e = app ? duckdb_appender_error(app) : nullptr;
        fprintf(stderr, "value_long_populate: appender create failed: %s\n", e ? e : "?");
        duckdb_appender_destroy(&app);
        return -1;
    }
    int rc = 0;
    while (rc == 0 && sqlite3_step(*slot) == SQLITE_ROW) {
        const char* obj = (const char*)sqlite3_column_text(*slot, 2);
        const char* name = (const char*)sqlite3_column_text(*slot, 3);
        const char* val = (const char*)sqlite3_column_text(*slot, 4);
        // SQLite integers are signed, so a hash with its top bit set comes back negative; the cast
        // restores the same 64 bits, for example -1 becomes 18446744073709551615. A NULL value is
        // appended as NULL and not as an empty string, so that MAX in the pivot passes over it.
        // The chain stops at the first failure, which ends the copy.
        bool ok = duckdb_append_uint64(app, (uint64_t)sqlite3_column_int64(*slot, 0)) == DuckDBSuccess &&
                  duckdb_append_uint64(app, (uint64_t)sqlite3_column_int64(*slot, 1)) == DuckDBSuccess &&
                  duckdb_append_varchar(app, obj ? obj : "") == DuckDBSuccess &&
                  duckdb_append_varchar(app, name ? name : "") == DuckDBSuccess &&
                  (val ? duckdb_append_varchar(app, val) : duckdb_append_null(app)) == DuckDBSuccess &&
                  duckdb_appender_end_row(app) == DuckDBSuccess;
        if (!ok) {
            const char* e = duckdb_appender_error(app);
            fprintf(stderr, "value_long_populate: append failed: %s\n", e ? e : "?");
            rc = -1;
        }
    }
    // Destroying the appender flushes the rows it still buffers, so this must happen before the
    // pivot reads the table, and its failure means that rows were lost.
    if (duckdb_appender_destroy(&app) == DuckDBError) rc = -1;
    return rc;
}

// Replaces the DuckDB table first and the SQLite column rows second, in a transaction that covers
// only SQLite. A failure before the pivot leaves the previous serve table as it was; a -1 from the
// column rows comes with the new table already in place. An invalid user id or an asset id that
// makes no table name gives -2 before anything is touched.
int db_build_value_serve_table(Db* db, Arena* arena, const char* user_id, const char* asset_id,
                               const char* scope_label)
{
    // 1.
    OS_CHECK(db_value_assets_fatal, db, "db_build_value_serve_table: db is NULL");
    OS_CHECK(db_value_assets_fatal, asset_id, "db_build_value_serve_table: asset_id is NULL");
    OS_CHECK(db_value_assets_fatal, scope_label, "db_build_value_serve_table: scope_id is NULL");
    const char* user = nullptr;
    if (!value__user_text(arena, user_id, &user)) return -2;
    char table[48];
    // The name goes into SQL unquoted: only an id text makes one.
    if (!sql_compose_table_name("serve_", asset_id, table, sizeof table)) return -2;
    // A thread with its own DuckDB context uses that connection, otherwise the shared one. Every
    // step must use the same one, because a temporary table is visible only to the connection that
    // created it.
    duckdb_connection conn = tls_duck_ctx ? tls_duck_ctx->conn : db->duck_conn;

    // 2.-3.
    ValueName* names = (ValueName*)arena_alloc(arena, sizeof(ValueName) * VALUE_NAMES_MAX);
    int32_t count = 0;
    if (value__names(db, user, scope_label, names, &count) != 0) return -1;
    if (value__long_table(db, conn, user, scope_label) != 0) return -1;

    // 4. The pivot. One name's column is at most 810 bytes (its two quoted forms: 255 bytes
    // each, and the quotes a name holds doubled in one of them), so 256 of them always fit.
    static_assert(VALUE_PIVOT_SQL_CAP > 512 + VALUE_NAMES_MAX * (45 + 3 * (VALUE_NAME_CAP - 1)),
                  "the pivot of the largest scope fits its buffer");
    // By the bound asserted above, the largest statement stays under 512 + 256 * 810 = 207872
    // bytes, within the 262144 reserved here.
    SqlBuf* sb = (SqlBuf*)arena_alloc(arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, arena, VALUE_PIVOT_SQL_CAP);
    sql_append(sb, "CREATE OR REPLACE TABLE ");
    sql_append(sb, table);
    static const char* const TAIL = " FROM _value_long GROUP BY row_hash, col_hash, object_id;";
    // A scope without names still gets a table with the three key columns and no rows, so a query
    // that joins it finds the table instead of failing.
    if (count == 0) {
        sql_append(sb, " AS SELECT row_hash, col_hash, object_id FROM _value_long WHERE false;");
    } else {
        sql_append(sb, " AS SELECT row_hash, col_hash, object_id");
        for (int32_t i = 0; i < count; i++) {
            // For the name Price this adds MAX(CASE WHEN name = 'Price' THEN val END) AS "Price".
            // Rows with other names yield NULL, which MAX ignores, so each group is left with its
            // own value, or NULL if it has none. If one object has two values of a name, the
            // greater text wins.
            sql_append(sb, ", MAX(CASE WHEN name = ");
            vs_put_quoted(sb, names[i].name, '\'');
            sql_append(sb, " THEN val END) AS ");
            vs_put_quoted(sb, names[i].name, '"');
        }
        sql_append(sb, TAIL);
    }

    // 5.
    duckdb_result res;
    // On overflow the query is skipped and the result stays unset, so it must be neither read nor
    // destroyed; both uses below test for that.
    if (sb->overflow || duckdb_query(conn, sb->buf, &res) == DuckDBError) {
        value__report("pivot", sb->overflow ? nullptr : &res);
        if (!sb->overflow) duckdb_destroy_result(&res);
        return -1;
    }
    duckdb_destroy_result(&res);
    // A failed drop is only reported: the serve table is complete by now, and the next rebuild
    // replaces the temporary table anyway.
    if (duckdb_query(conn, "DROP TABLE IF EXISTS _value_long;", &res) == DuckDBError) value__report("drop temp", &res);
    duckdb_destroy_result(&res);

    // 6. The column rows in one transaction.
    if (db_tx_begin(db) != 0) return -1;
    bool ok = true;
    static thread_local sqlite3_stmt* s_del;
    static thread_local sqlite3_stmt* s_ins;
    // The old rows go even when there are no names, so a scope that lost its values ends with no
    // listed columns.
    if (db_stmt(db, &s_del, "DELETE FROM asset_columns WHERE asset_id = ?;") != 0) ok = false;
    if (ok) {
        sqlite3_bind_text(s_del, 1, asset_id, -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(s_del) == SQLITE_DONE;
    }
    for (int32_t i = 0; ok && i < count; i++) {
        if (db_stmt(db, &s_ins, "INSERT INTO asset_columns (asset_id, sort_order, column_name, column_type) VALUES (?, ?, ?, ?);") != 0) {
            ok = false;
            break;
        }
        sqlite3_bind_text(s_ins, 1, asset_id, -1, SQLITE_TRANSIENT);
        // The position counts from 0 and follows the same array as the pivot, so the listed order
        // equals the order of the table's value columns.
        sqlite3_bind_int(s_ins, 2, i);
        sqlite3_bind_text(s_ins, 3, names[i].name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s_ins, 4, names[i].type);
        ok = sqlite3_step(s_ins) == SQLITE_DONE;
    }
    // Every failure in the transaction arrives here. The message is read before the rollback,
    // which could replace the last error.
    if (!ok) {
        fprintf(stderr, "db_build_value_serve_table: column rows failed: %s\n", db_errmsg(db));
        db_tx_rollback(db);
        return -1;
    }
    // A failed commit can leave the transaction open, so it is rolled back before returning.
    if (db_tx_commit(db) != 0) {
        db_tx_rollback(db);
        return -1;
    }

    // 7.
    uint8_t raw[16];
    // Done only after the commit, so that whoever reacts to the new generation or reloads the
    // dropped labels reads the committed columns.
    if (db_uuid_from_str(asset_id, raw) == 0) {
        __atomic_add_fetch(&db->dataset_generation, 1, __ATOMIC_ACQ_REL);
        db_cells_label_invalidate_file(db, raw);
    }
    return 0;
}
