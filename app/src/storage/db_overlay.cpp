/*
 * Keeps user edits to a dataset as rows of the DuckDB overlay tables (added rows, value overrides,
 * tombstones), leaving the ingested d_ table unchanged. The edit functions build one statement and
 * hand it to overlay_exec, which prepares, binds, runs and then announces the dataset as changed.
 * Several writes become one through a nesting begin, commit and rollback that share a depth
 * counter and an abort flag, so each successful begin needs exactly one commit or rollback. The
 * remaining functions read the overlay and serve tables, write orphan records to SQLite, or move
 * the states of a renamed label in both databases.
 */
#include "storage/db_overlay.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_duckdb_rows.h"
#include "storage/qel_db_sqlgen.h"
#include "storage/qel_db_sqlite.h"
#include "storage/qel_db_worker.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_overlay, "app/src/storage/db_overlay.cpp")

enum {
    // overlay_edit_begin accepts a current depth of 0 to 7, so eight levels can be open at once
    // and a ninth is a fatal error.
    OVERLAY_EDIT_DEPTH_MAX = 8,
    // "<escaped prefix> %": every prefix byte may need an escape, then " %" and the NUL.
    OVERLAY_LIKE_CAP = 2 * OVERLAY_PREFIX_MAX + 3,
    // 32 hex digits and 4 hyphens. Any other length makes db_overlay__table_name return false.
    OVERLAY_UUID_TEXT_LEN = 36,
    OVERLAY_TABLE_NAME_CAP = 44,  // "serve_" + id and its NUL; "d_" + id fits as well
};

// The edit transaction of the main DuckDB connection. `aborted` is set by a rollback below
// the outermost level: the levels above it only unwind.
static struct {
    // Levels begun and not yet ended. It still counts them after an inner rollback, because each
    // outer level has its own commit or rollback to make.
    int32_t depth;
    uint8_t aborted;
} s_db_overlay;

// ---- Helpers ---------------------------------------------------------------------------

#define OVERLAY_REQUIRE_NAME(name, func, arg)                                          \
    do {                                                                               \
        OS_CHECK(db_overlay_fatal, (name), func ": " arg " is NULL");                  \
        OS_CHECK(db_overlay_fatal, (name)[0], func ": " arg " is empty");              \
    } while (0)

// A table name of the dataset ("d_" or "serve_" + id). False for an id that is not a UUID's
// length, which no table can carry.
static bool db_overlay__table_name(const char* prefix, const char* file_id, char out[OVERLAY_TABLE_NAME_CAP])
{
    // Callers put the composed name into the SQL text, since a table name cannot be a bound
    // parameter.
    if (strlen(file_id) != OVERLAY_UUID_TEXT_LEN) return false;
    return sql_compose_table_name(prefix, file_id, out, OVERLAY_TABLE_NAME_CAP);
}

// Drops the label caches built from the dataset; ids that are not UUIDs have none.
static void db_overlay__invalidate(Db* db, const char* file_id)
{
    uint8_t id[16];
    if (db_uuid_from_str(file_id, id) == 0) db_data_changed_announce(db, id);
}

// Adds a text parameter to a statement that goes to duckdb_exec_query. Calls must follow the order
// of the question marks in the SQL. Statements run by overlay_exec do not use this list; their
// values come in its binds array.
static void db_overlay__param(SqlBuf* sb, const char* text)
{
    SqlParamValue v;
    v.text = text;
    push_param(sb, SQL_PARAM_VARCHAR, v);
}

// ---- Edit transactions -----------------------------------------------------------------

int overlay_edit_begin(Db* db)
{
    OS_CHECK(db_overlay_fatal, db, "overlay_edit_begin: db is NULL");
    OS_CHECK(db_overlay_fatal, s_db_overlay.depth >= 0 && s_db_overlay.depth < OVERLAY_EDIT_DEPTH_MAX,
             "overlay_edit_begin: depth out of range (OVERLAY_EDIT_DEPTH_MAX)");
    // After an inner rollback the transaction is gone, so no new level may open until the
    // outermost one has unwound. The depth is unchanged here, so the caller must not end a level
    // it did not get.
    if (s_db_overlay.aborted) return -1;
    // Only the outermost level starts a DuckDB transaction; inner levels join it. The depth rises
    // after BEGIN has succeeded, so a failed begin leaves nothing to commit or roll back.
    if (s_db_overlay.depth == 0 && db_duck_run(db_duckdb_conn(db), "BEGIN TRANSACTION;", "overlay_edit_begin") != 0)
        return -1;
    s_db_overlay.depth++;
    return 0;
}

// Ends one level. A 0 from an inner level means only that the level is closed: its writes become
// permanent with the outermost COMMIT and are lost if an outer level rolls back.
int overlay_edit_commit(Db* db)
{
    OS_CHECK(db_overlay_fatal, db, "overlay_edit_commit: db is NULL");
    OS_CHECK(db_overlay_fatal, s_db_overlay.depth > 0, "overlay_edit_commit: no edit in progress");
    // The level is closed before the outcome is known. When the result is -1, the caller must not
    // call overlay_edit_rollback for the same level as well.
    s_db_overlay.depth--;
    // Example: begin, begin, rollback, commit. The inner rollback sends ROLLBACK and leaves depth
    // 1 with the flag set; the outer commit then brings the depth to 0, clears the flag and
    // returns -1, so the outer caller learns that its writes are gone.
    if (s_db_overlay.aborted) {
        if (s_db_overlay.depth == 0) s_db_overlay.aborted = 0;
        return -1;
    }
    if (s_db_overlay.depth > 0) return 0;
    if (db_duck_run(db_duckdb_conn(db), "COMMIT;", "overlay_edit_commit") != 0) {
        // DuckDB may already have ended the transaction; the ROLLBACK makes sure.
        duckdb_result res;
        duckdb_query(db_duckdb_conn(db), "ROLLBACK;", &res);
        duckdb_destroy_result(&res);
        return -1;
    }
    return 0;
}

// Ends one level and discards the whole transaction. There are no savepoints, so writes that outer
// levels made before this one are undone too.
int overlay_edit_rollback(Db* db)
{
    OS_CHECK(db_overlay_fatal, db, "overlay_edit_rollback: db is NULL");
    OS_CHECK(db_overlay_fatal, s_db_overlay.depth > 0, "overlay_edit_rollback: no edit in progress");
    s_db_overlay.depth--;
    int rc = 0;
    // The first rollback sends the statement; rollbacks further out find the flag set and just
    // lower the depth, returning 0. The flag is set even if ROLLBACK fails, so that no outer level
    // can go on to commit.
    if (!s_db_overlay.aborted) {
        rc = db_duck_run(db_duckdb_conn(db), "ROLLBACK;", "overlay_edit_rollback");
        s_db_overlay.aborted = 1;
    }
    // For a rollback at the outermost level this clears the flag set just above, so the next begin
    // starts fresh.
    if (s_db_overlay.depth == 0) s_db_overlay.aborted = 0;
    return rc;
}

// The count of levels still to be ended. After an inner rollback it stays above 0 although the
// DuckDB transaction has already ended.
int32_t overlay_edit_depth(void)
{
    return s_db_overlay.depth;
}

// ---- Writes ----------------------------------------------------------------------------

int overlay_exec(Db* db, const SqlBuf* statement, const char* file_id, const char* const* binds,
                 int32_t bind_count, const char* who)
{
    // Runs one writing statement and opens no transaction of its own: inside an edit it belongs to
    // that edit, outside one DuckDB commits it by itself. Only the text of `statement` is used;
    // the values are taken from `binds`, all as text or NULL.
    OS_CHECK(db_overlay_fatal, db, "overlay_exec: db is NULL");
    OS_CHECK(db_overlay_fatal, statement && statement->buf, "overlay_exec: statement is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "overlay_exec: file_id is NULL");
    OS_CHECK(db_overlay_fatal, who, "overlay_exec: who is NULL");
    OS_CHECK(db_overlay_fatal, bind_count >= 0 && (bind_count == 0 || binds), "overlay_exec: binds is NULL");

    // 1. Prepare on the main connection.
    duckdb_prepared_statement stmt = nullptr;
    if (duckdb_prepare(db_duckdb_conn(db), statement->buf, &stmt) == DuckDBError) {
        // The message belongs to the prepared statement, so it is printed before the destroy.
        // DuckDB requires the destroy even after a failed prepare.
        const char* e = duckdb_prepare_error(stmt);
        fprintf(stderr, "%s: prepare failed: %s\n", who, e ? e : "(no error)");
        duckdb_destroy_prepare(&stmt);
        return -1;
    }
    // 2. Bind in order; a NULL entry binds SQL NULL.
    for (int32_t i = 0; i < bind_count; i++) {
        // DuckDB numbers parameters from 1, so binds[0] fills the first question mark.
        duckdb_state st = binds[i] ? duckdb_bind_varchar(stmt, (idx_t)i + 1, binds[i])
                                   : duckdb_bind_null(stmt, (idx_t)i + 1);
        if (st == DuckDBError) {
            duckdb_destroy_prepare(&stmt);
            return -1;
        }
    }
    // 3. Execute.
    duckdb_result res;
    if (duckdb_execute_prepared(stmt, &res) == DuckDBError) {
        // The text is owned by the result and must be read before the result is destroyed, which
        // is also required when execution fails.
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "%s: execute failed: %s\n", who, e ? e : "(no error)");
        duckdb_destroy_result(&res);
        duckdb_destroy_prepare(&stmt);
        return -1;
    }
    duckdb_destroy_result(&res);
    duckdb_destroy_prepare(&stmt);
    // 4. Label tables built from the dataset are stale now. dataset_generation moves only with
    // the serve build that makes the edit visible.
    db_overlay__invalidate(db, file_id);
    return 0;
}

// Removes the tombstones of `value` in `column`, exact or normalised.
static int db_overlay__untombstone(Db* db, const char* file_id, const char* column, const char* value)
{
    SqlBuf sb;
    sql_buf_init(&sb);
    // An exact tombstone holds the value as written, a normalised one holds it trimmed and in
    // lower case, so the value is bound twice. Adding "Foo " removes the exact key "Foo " and the
    // normalised key "foo", but an exact key "foo" stays.
    sql_append(&sb, "DELETE FROM overlay_tombstones WHERE asset_id = ? AND col_name = ? AND "
                    "((norm_match = FALSE AND match_key = ?) OR (norm_match = TRUE AND match_key = lower(trim(?))));");
    const char* binds[] = {file_id, column, value, value};
    return overlay_exec(db, &sb, file_id, binds, 4, "db_insert_label_row");
}

// Stores one authored row whose value goes into the label column, the key column or both. A column
// given as NULL is stored as NULL together with its value; at least one column must be given, and
// the two must differ.
int db_insert_label_row(Db* db, const char* file_id, const char* label_column,
                        const char* key_column, const char* value)
{
    OS_CHECK(db_overlay_fatal, db, "db_insert_label_row: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "db_insert_label_row: file_id is NULL");
    OS_CHECK(db_overlay_fatal, value, "db_insert_label_row: value is NULL");
    OS_CHECK(db_overlay_fatal, label_column || key_column, "db_insert_label_row: no target column");
    OS_CHECK(db_overlay_fatal, !label_column || label_column[0], "db_insert_label_row: label_column is empty");
    OS_CHECK(db_overlay_fatal, !key_column || key_column[0], "db_insert_label_row: key_column is empty");
    OS_CHECK(db_overlay_fatal, !(label_column && key_column && strcmp(label_column, key_column) == 0),
             "db_insert_label_row: label and key columns alias");

    // The row and the tombstone removals belong together: an authored row whose value is
    // still tombstoned would be invisible.
    if (overlay_edit_begin(db) != 0) return -1;
    SqlBuf sb;
    sql_buf_init(&sb);
    // row_key is the normalised value, whichever column was given: " Foo" is stored with row_key
    // "foo".
    sql_append(&sb, "INSERT INTO overlay_added_rows (asset_id, label_column, key_column, label_value, "
                    "key_value, row_key) VALUES (?, ?, ?, ?, ?, lower(trim(?)));");
    const char* binds[] = {file_id, label_column, key_column, label_column ? value : nullptr,
                           key_column ? value : nullptr, value};
    int rc = overlay_exec(db, &sb, file_id, binds, 6, "db_insert_label_row");
    // Each step runs only if those before it succeeded. The tombstones of each target column are
    // removed separately, since they are recorded per column.
    if (rc == 0 && label_column) rc = db_overlay__untombstone(db, file_id, label_column, value);
    if (rc == 0 && key_column) rc = db_overlay__untombstone(db, file_id, key_column, value);
    if (rc != 0) {
        // If the caller already had an edit open, this discards that edit too, and the caller's
        // own commit will then return -1.
        overlay_edit_rollback(db);
        return -1;
    }
    return overlay_edit_commit(db);
}

// Adds an override row and leaves earlier ones in place; among rows with the same match key the
// highest seq is the current one. guard_col and guard_key may be NULL and are then stored as SQL
// NULL.
int overlay_append_override(Db* db, const char* file_id, const char* col_name,
                            const char* old_value, const char* new_value, bool norm_match,
                            const char* guard_col, const char* guard_key, const char* who)
{
    OS_CHECK(db_overlay_fatal, db, "overlay_append_override: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "overlay_append_override: file_id is NULL");
    OVERLAY_REQUIRE_NAME(col_name, "overlay_append_override", "col_name");
    OS_CHECK(db_overlay_fatal, old_value, "overlay_append_override: old_value is NULL");
    OS_CHECK(db_overlay_fatal, new_value, "overlay_append_override: new_value is NULL");
    OS_CHECK(db_overlay_fatal, who, "overlay_append_override: who is NULL");

    // The match key chains renames: the latest override of a match key that already yields
    // old_value lends that key, so A->B then B->C stores a second override for A.
    SqlBuf sb;
    sql_buf_init(&sb);
    // The inner query ranks the overrides of each match key, newest first, and rn = 1 keeps the
    // current one. With A->B and then A->C stored, a rename of B finds no current override
    // yielding B, so COALESCE falls back to B itself as the match key. Considering older rows as
    // well would wrongly lend A.
    sql_append(&sb, "INSERT INTO overlay_value_overrides (asset_id, col_name, match_key, new_value, norm_match, "
                    "guard_col, guard_key) SELECT ?, ?, COALESCE((SELECT match_key FROM (SELECT match_key, "
                    "new_value, row_number() OVER (PARTITION BY match_key ORDER BY seq DESC) AS rn FROM "
                    "overlay_value_overrides WHERE asset_id = ? AND col_name = ?) t WHERE t.rn = 1 AND ");
    // With norm_match both sides are trimmed and lowered, so " foo" finds an override that yields
    // "Foo". Without it, case and spaces count.
    sql_append(&sb, norm_match ? "lower(trim(t.new_value)) = lower(trim(?))" : "t.new_value = ?");
    sql_append(&sb, " LIMIT 1), ");
    // The fallback key must be normalised here, because readers such as overlay_record_orphans
    // compare the stored key as it is. A key lent by an earlier override is taken over unchanged.
    sql_append(&sb, norm_match ? "lower(trim(?))" : "?");
    sql_append(&sb, "), ?, ");
    sql_append(&sb, norm_match ? "TRUE" : "FALSE");
    sql_append(&sb, ", ?, ?;");
    // The order follows the SQL: the first two fill the new row, the next two restrict the lookup,
    // old_value serves the lookup and then the fallback key, and the new value and the guard come
    // last.
    const char* binds[] = {file_id, col_name, file_id, col_name, old_value, old_value, new_value,
                           guard_col, guard_key};
    return overlay_exec(db, &sb, file_id, binds, 9, who);
}

// Renames the key of the rows that carry a given label. *out_rows_changed is counted in the serve
// table before the override is added, so it tells how many rows match now; a failed count leaves
// it at 0 and the override is still written.
int db_update_label_key_where_label(Db* db, const char* file_id, const char* key_column,
                                    const char* label_column, const char* old_value,
                                    const char* new_value, int64_t* out_rows_changed)
{
    OS_CHECK(db_overlay_fatal, db, "db_update_label_key_where_label: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "db_update_label_key_where_label: file_id is NULL");
    OVERLAY_REQUIRE_NAME(key_column, "db_update_label_key_where_label", "key_column");
    OVERLAY_REQUIRE_NAME(label_column, "db_update_label_key_where_label", "label_column");
    OS_CHECK(db_overlay_fatal, old_value, "db_update_label_key_where_label: old_value is NULL");
    OS_CHECK(db_overlay_fatal, new_value, "db_update_label_key_where_label: new_value is NULL");
    OS_CHECK(db_overlay_fatal, out_rows_changed, "db_update_label_key_where_label: out_rows_changed is NULL");
    OS_CHECK(db_overlay_fatal, strcmp(key_column, label_column) != 0, "db_update_label_key_where_label: columns alias");
    *out_rows_changed = 0;
    // Checked before anything is written, since both names are quoted into the count's SQL. The -2
    // lets the caller tell an unusable name from a failed statement.
    if (!sql_quoted_ident_fits(key_column) || !sql_quoted_ident_fits(label_column)) return -2;

    // 1-2. How many serve rows the rename touches. Both sides are compared as text, as the
    // serve build compares overrides and guards: a number or date column would otherwise
    // make the count fail and read as "no rows".
    char serve[OVERLAY_TABLE_NAME_CAP];
    if (db_overlay__table_name("serve_", file_id, serve)) {
        SqlBuf sb;
        sql_buf_init(&sb);
        sql_append(&sb, "SELECT count(*) FROM ");
        sql_append(&sb, serve);
        // The key is compared normalised and the label exactly, both against old_value. For "Foo",
        // a row with key "foo " and label "Foo" counts; a row with label "foo" does not.
        sql_append(&sb, " WHERE lower(trim(CAST(");
        sql_append_quoted_ident(&sb, key_column);
        sql_append(&sb, " AS VARCHAR))) = lower(trim(?)) AND CAST(");
        sql_append_quoted_ident(&sb, label_column);
        sql_append(&sb, " AS VARCHAR) = ?;");
        db_overlay__param(&sb, old_value);
        db_overlay__param(&sb, old_value);
        duckdb_result res;
        if (duckdb_exec_query(db, &sb, &res) == 0) {
            if (duckdb_row_count(&res) > 0) *out_rows_changed = duckdb_value_int64(&res, 0, 0);
            duckdb_destroy_result(&res);
        }
    }
    // 3. The key of exactly the rows labelled old_value becomes new_value.
    return overlay_append_override(db, file_id, key_column, old_value, new_value, true, label_column,
                                   old_value, "db_update_label_key_where_label");
}

// One tombstone: `norm` stores the normalised key and removes only key-only rows (stubs).
static int db_overlay__tombstone(Db* db, const char* file_id, const char* column, const char* value,
                                 bool norm, const char* opp_label_column, const char* who)
{
    // Adds a record to overlay_tombstones; no dataset row is touched. One flag sets the key form,
    // norm_match and stub_only together: " Foo " with `norm` is stored as "foo", TRUE, TRUE, and
    // without it as " Foo ", FALSE, FALSE.
    SqlBuf sb;
    sql_buf_init(&sb);
    sql_append(&sb, "INSERT INTO overlay_tombstones (asset_id, col_name, match_key, norm_match, stub_only, "
                    "opp_label_column) VALUES (?, ?, ");
    sql_append(&sb, norm ? "lower(trim(?))" : "?");
    sql_append(&sb, ", ");
    sql_append(&sb, norm ? "TRUE" : "FALSE");
    sql_append(&sb, ", ");
    sql_append(&sb, norm ? "TRUE" : "FALSE");
    sql_append(&sb, ", ?);");
    const char* binds[] = {file_id, column, value, opp_label_column};
    return overlay_exec(db, &sb, file_id, binds, 4, who);
}

// Records an exact tombstone: the value keeps its case and spaces, and no opposite label column is
// stored.
int db_delete_label_row(Db* db, const char* file_id, const char* column_name, const char* value)
{
    OS_CHECK(db_overlay_fatal, db, "db_delete_label_row: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "db_delete_label_row: file_id is NULL");
    OVERLAY_REQUIRE_NAME(column_name, "db_delete_label_row", "column_name");
    OS_CHECK(db_overlay_fatal, value, "db_delete_label_row: value is NULL");
    return db_overlay__tombstone(db, file_id, column_name, value, false, nullptr, "db_delete_label_row");
}

// Records a normalised, stub-only tombstone. opp_label_column is stored with it, and
// overlay_list_columns later returns it as the column's other_col.
int db_delete_key_stub_rows(Db* db, const char* file_id, const char* key_column,
                            const char* opp_label_column, const char* value)
{
    OS_CHECK(db_overlay_fatal, db, "db_delete_key_stub_rows: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "db_delete_key_stub_rows: file_id is NULL");
    OVERLAY_REQUIRE_NAME(key_column, "db_delete_key_stub_rows", "key_column");
    OVERLAY_REQUIRE_NAME(opp_label_column, "db_delete_key_stub_rows", "opp_label_column");
    OS_CHECK(db_overlay_fatal, value, "db_delete_key_stub_rows: value is NULL");
    return db_overlay__tombstone(db, file_id, key_column, value, true, opp_label_column,
                                 "db_delete_key_stub_rows");
}

// Stores no overlay row: it checks its arguments and announces the dataset as changed, so that
// label caches built without the column are dropped.
int db_cell_add_column(Db* db, const char* file_id, const char* column)
{
    OS_CHECK(db_overlay_fatal, db, "db_cell_add_column: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "db_cell_add_column: file_id is NULL");
    OVERLAY_REQUIRE_NAME(column, "db_cell_add_column", "column");
    db_overlay__invalidate(db, file_id);
    return 0;
}

// ---- Queries ---------------------------------------------------------------------------

int64_t db_overlay_added_default_max(Db* db, const char* file_id, const char* column,
                                     const char* prefix)
{
    // Finds the highest number n among the authored labels of the form "<prefix> n". With prefix
    // "Row" and the labels "Row 3", "Row 12" and "Row x" the result is 12. It is 0 when there is
    // no such label, and also when the query fails.
    OS_CHECK(db_overlay_fatal, db, "db_overlay_added_default_max: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "db_overlay_added_default_max: file_id is NULL");
    OVERLAY_REQUIRE_NAME(column, "db_overlay_added_default_max", "column");
    OS_CHECK(db_overlay_fatal, prefix, "db_overlay_added_default_max: prefix is NULL");
    OS_CHECK(db_overlay_fatal, prefix[0], "db_overlay_added_default_max: prefix empty");
    size_t prefix_len = strlen(prefix);
    OS_CHECK(db_overlay_fatal, prefix_len <= OVERLAY_PREFIX_MAX,
             "db_overlay_added_default_max: prefix length out of range");

    // The prefix is matched literally: '%', '_' and the escape character itself are escaped,
    // so a prefix such as "Q_1" does not count "QX1 4".
    char pattern[OVERLAY_LIKE_CAP];
    size_t w = 0;
    for (size_t i = 0; i < prefix_len; i++) {
        // Prefix "Q_1" becomes the pattern "Q\_1 %", in which the underscore stands for itself.
        if (prefix[i] == '%' || prefix[i] == '_' || prefix[i] == '\\') pattern[w++] = '\\';
        pattern[w++] = prefix[i];
    }
    pattern[w++] = ' ';
    pattern[w++] = '%';
    pattern[w] = 0;

    SqlBuf sb;
    sql_buf_init(&sb);
    // try_cast turns a rest that is not a number, or does not fit a BIGINT, into NULL, which max
    // skips; a plain cast would fail the whole query on the first such label.
    sql_append(&sb, "SELECT max(try_cast(substr(label_value, ?) AS BIGINT)) FROM overlay_added_rows "
                    "WHERE asset_id = ? AND label_column = ? AND label_value LIKE ? ESCAPE '\\';");
    // substr counts characters from 1: the number follows "<prefix> ", whose length is the
    // prefix's characters (UTF-8 lead bytes), not its bytes.
    int64_t prefix_chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them
    // and they are not counted. "Né" is 3 bytes but 2 characters.
    for (size_t i = 0; i < prefix_len; i++)
        if (((uint8_t)prefix[i] & 0xC0) != 0x80) prefix_chars++;
    SqlParamValue start;
    // One step for the space and one because substr starts at 1. "Row" has 3 characters, so the
    // start is 5, which is the "1" of "Row 12".
    start.i64 = prefix_chars + 2;
    push_param(&sb, SQL_PARAM_BIGINT, start);
    db_overlay__param(&sb, file_id);
    db_overlay__param(&sb, column);
    db_overlay__param(&sb, pattern);
    duckdb_result res;
    if (duckdb_exec_query(db, &sb, &res) != 0) return 0;
    int64_t max = 0;
    // max over no matching rows still returns one row, holding NULL, so the row count alone does
    // not show that a number was found.
    if (duckdb_row_count(&res) > 0 && !duckdb_value_is_null(&res, 0, 0)) max = duckdb_value_int64(&res, 0, 0);
    duckdb_destroy_result(&res);
    // A label such as "Row -4" casts to a negative number; the result is held at 0 or above.
    return max > 0 ? max : 0;
}

// Reads (name, other) rows into `out`, cut to the field size, NULL as empty.
static int32_t db_overlay__read_list(Db* db, const char* sql, const char* file_id, OverlayColumn* out)
{
    // `sql` must have one parameter, the asset id, and select two columns. A failed query gives 0
    // entries, which the caller cannot tell from a dataset without edits.
    SqlBuf sb;
    sql_buf_init(&sb);
    sql_append(&sb, sql);
    db_overlay__param(&sb, file_id);
    duckdb_result res;
    if (duckdb_exec_query(db, &sb, &res) != 0) return 0;
    idx_t rows = duckdb_row_count(&res);
    int32_t count = 0;
    // `out` must have room for OVERLAY_LIST_MAX entries; rows beyond that are left out.
    for (idx_t r = 0; r < rows && count < OVERLAY_LIST_MAX; r++) {
        OverlayColumn* e = &out[count++];
        for (idx_t c = 0; c < 2; c++) {
            char* dst = c == 0 ? e->col_name : e->other_col;
            // DuckDB allocates this text for the caller, so it must go back through duckdb_free.
            // snprintf ends the copy with a NUL even when it is cut.
            char* v = duckdb_value_varchar(&res, c, r);
            snprintf(dst, OVERLAY_NAME_CAP, "%s", v ? v : "");
            duckdb_free(v);
        }
    }
    duckdb_destroy_result(&res);
    return count;
}

void overlay_list_columns(Db* db, const char* file_id, OverlayColumn* out_overrides,
                          int32_t* out_override_count, OverlayColumn* out_tombstones,
                          int32_t* out_tombstone_count)
{
    OS_CHECK(db_overlay_fatal, db, "overlay_list_columns: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "overlay_list_columns: file_id is NULL");
    OS_CHECK(db_overlay_fatal, out_overrides && out_override_count, "overlay_list_columns: override output is NULL");
    OS_CHECK(db_overlay_fatal, out_tombstones && out_tombstone_count, "overlay_list_columns: tombstone output is NULL");
    *out_override_count = db_overlay__read_list(
        db, "SELECT col_name, COALESCE(MAX(guard_col), '') FROM overlay_value_overrides WHERE asset_id = ? "
            "GROUP BY col_name;",
        file_id, out_overrides);
    *out_tombstone_count = db_overlay__read_list(
        db, "SELECT col_name, COALESCE(MAX(CASE WHEN stub_only THEN opp_label_column END), '') FROM "
            "overlay_tombstones WHERE asset_id = ? GROUP BY col_name;",
        file_id, out_tombstones);
}

// Whether `column` is exactly a column name of `table` (false when it cannot be read).
static bool db_overlay__table_has_column(Db* db, const char* table, const char* column)
{
    // The longest name, "serve_" and an id, has 42 characters; with the 23 around it and the NUL
    // that makes 66 bytes.
    char sql[96];
    snprintf(sql, sizeof sql, "SELECT * FROM %s LIMIT 0;", table);
    duckdb_result res;
    // LIMIT 0 fetches no rows, yet the result still describes the table's columns, which is all
    // that is needed.
    if (duckdb_query(db_duckdb_conn(db), sql, &res) == DuckDBError) {
        duckdb_destroy_result(&res);
        return false;
    }
    bool found = false;
    for (idx_t c = 0; c < duckdb_column_count(&res) && !found; c++)
        found = strcmp(duckdb_column_name(&res, c), column) == 0;
    duckdb_destroy_result(&res);
    return found;
}

// Compares the match keys of one overlay table and column with the ingested d_ rows in DuckDB and
// writes one SQLite record for each key without a match. *in_out_count is added to and not reset,
// so a caller can sum several calls.
int overlay_record_orphans(Db* db, const char* file_id, const char* user_id, const char* kind,
                           const char* table, const char* column, int32_t* in_out_count)
{
    OS_CHECK(db_overlay_fatal, db, "overlay_record_orphans: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "overlay_record_orphans: file_id is NULL");
    OS_CHECK(db_overlay_fatal, user_id, "overlay_record_orphans: user_id is NULL");
    OS_CHECK(db_overlay_fatal, kind, "overlay_record_orphans: kind is NULL");
    OS_CHECK(db_overlay_fatal, table, "overlay_record_orphans: table is NULL");
    OS_CHECK(db_overlay_fatal, column, "overlay_record_orphans: column is NULL");
    OS_CHECK(db_overlay_fatal, in_out_count, "overlay_record_orphans: in_out_count is NULL");
    // The name is put into the SQL text, so it must be one of these two. Both have the match_key
    // and norm_match columns that the query reads.
    OS_CHECK(db_overlay_fatal, strcmp(table, "overlay_value_overrides") == 0 || strcmp(table, "overlay_tombstones") == 0,
             "overlay_record_orphans: table is not an overlay table");

    // 1. Is the column still ingested? A name that cannot be quoted never made it into a
    // dataset table, so all its keys are orphans then.
    char d_name[OVERLAY_TABLE_NAME_CAP];
    bool has_table = db_overlay__table_name("d_", file_id, d_name);
    // The order of the tests matters: d_name is filled only when has_table is true, and the column
    // lookup reads it.
    bool present = has_table && sql_quoted_ident_fits(column) && db_overlay__table_has_column(db, d_name, column);

    // 2. The match keys that no ingested row matches.
    SqlBuf sb;
    sql_buf_init(&sb);
    sql_append(&sb, "SELECT DISTINCT o.match_key FROM ");
    sql_append(&sb, table);
    sql_append(&sb, " o WHERE o.asset_id = ? AND o.col_name = ?");
    // Without the column no ingested row can match, and naming it would make the query fail. The
    // condition is then left out, and every key stored for the column is selected.
    if (present) {
        sql_append(&sb, " AND NOT EXISTS (SELECT 1 FROM ");
        sql_append(&sb, d_name);
        // Normalised keys are stored normalised, so only the ingested side is converted. Key "foo"
        // with norm_match is matched by a cell " Foo"; an exact key "Foo" is not. Ingested values
        // are compared as text because the column may be a number or a date.
        sql_append(&sb, " b WHERE CASE WHEN o.norm_match THEN lower(trim(CAST(b.");
        sql_append_quoted_ident(&sb, column);
        sql_append(&sb, " AS VARCHAR))) = o.match_key ELSE CAST(b.");
        sql_append_quoted_ident(&sb, column);
        sql_append(&sb, " AS VARCHAR) = o.match_key END)");
    }
    sql_append(&sb, ";");
    db_overlay__param(&sb, file_id);
    db_overlay__param(&sb, column);
    duckdb_result res;
    if (duckdb_exec_query(db, &sb, &res) != 0) return -1;

    // 3. One record per key; the count says what was recorded.
    static thread_local sqlite3_stmt* s_insert;
    int rc = 0;
    idx_t rows = duckdb_row_count(&res);
    // The loop stops at the first failure. Records written before it remain, already counted, and
    // undoing them is left to the caller.
    for (idx_t r = 0; r < rows && rc == 0; r++) {
        char* key = duckdb_value_varchar(&res, 0, r);
        // The record id is 16 random bytes written as 32 lower-case hex digits, without hyphens.
        if (db_stmt(db, &s_insert,
                    "INSERT INTO overlay_orphans (id, user_id, asset_id, kind, col_name, detail) "
                    "VALUES (lower(hex(randomblob(16))), ?, ?, ?, ?, ?);") != 0) {
            rc = -1;
        } else {
            sqlite3_bind_text(s_insert, 1, user_id, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s_insert, 2, file_id, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s_insert, 3, kind, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(s_insert, 4, column, -1, SQLITE_TRANSIENT);
            // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because `key` is
            // freed below while the statement keeps its bindings.
            sqlite3_bind_text(s_insert, 5, key ? key : "", -1, SQLITE_TRANSIENT);
            if (sqlite3_step(s_insert) != SQLITE_DONE) {
                fprintf(stderr, "overlay_record_orphans: execute failed: %s\n", db_errmsg(db));
                rc = -1;
            } else {
                (*in_out_count)++;
            }
            // Reset after failure as well as success: the statement outlives this call and could
            // not be bound again while still active.
            sqlite3_reset(s_insert);
        }
        duckdb_free(key);
    }
    duckdb_destroy_result(&res);
    return rc;
}

// Counts the cells of a serve column that are neither NULL nor blank, among rows numbered below
// the limit in the query. The -1 means the count could not be made and must not be read as an
// empty column.
int64_t mixed_map_ingested_value_count(Db* db, const char* file_id, const char* column)
{
    OS_CHECK(db_overlay_fatal, db, "mixed_map_ingested_value_count: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "mixed_map_ingested_value_count: file_id is NULL");
    OS_CHECK(db_overlay_fatal, column, "mixed_map_ingested_value_count: column is NULL");
    char serve[OVERLAY_TABLE_NAME_CAP];
    if (!column[0] || !sql_quoted_ident_fits(column) || !db_overlay__table_name("serve_", file_id, serve))
        return -1;
    SqlBuf sb;
    sql_buf_init(&sb);
    sql_append(&sb, "SELECT count(*) FROM ");
    sql_append(&sb, serve);
    // The limit is 2 to the power of 62; serve rows numbered from there on are left out of the
    // count.
    sql_append(&sb, " WHERE row_number < 4611686018427387904 AND ");
    sql_append_quoted_ident(&sb, column);
    sql_append(&sb, " IS NOT NULL AND trim(CAST(");
    sql_append_quoted_ident(&sb, column);
    sql_append(&sb, " AS VARCHAR)) != '';");
    duckdb_result res;
    if (duckdb_exec_query(db, &sb, &res) != 0) return -1;
    int64_t n = duckdb_row_count(&res) > 0 ? duckdb_value_int64(&res, 0, 0) : -1;
    duckdb_destroy_result(&res);
    OS_CHECK(db_overlay_fatal, n >= -1, "mixed_map_ingested_value_count: negative count");
    return n;
}

// Tells which axis column has no ingested values while the other has some: 1 for the row column, 2
// for the other. With counts 0 and 12 the result is 1. When both have values, both are empty or
// either cannot be counted, it is 0.
int32_t db_mixed_map_authored_axis_probe(Db* db, const char* file_id, const char* row_name,
                                         const char* col_name)
{
    OS_CHECK(db_overlay_fatal, row_name, "db_mixed_map_authored_axis_probe: row_name is NULL");
    OS_CHECK(db_overlay_fatal, col_name, "db_mixed_map_authored_axis_probe: col_name is NULL");
    int64_t r = mixed_map_ingested_value_count(db, file_id, row_name);
    int64_t c = mixed_map_ingested_value_count(db, file_id, col_name);
    if (r < 0 || c < 0) return 0;
    if (r == 0 && c > 0) return 1;
    if (c == 0 && r > 0) return 2;
    return 0;
}

// ---- States that follow a renamed label -------------------------------------------------

// The hash the label windows give `text` in `column`: DuckDB's hash() of the column's own type,
// so a number column's label keeps hashing as a number. Text when the column is text or the
// new value is no longer of its type.
static int db_overlay__label_hash(Db* db, const char* type, const char* text, uint64_t* out)
{
    // The type is put into the SQL text, since a type cannot be a bound parameter. The test admits
    // names such as DECIMAL(18,3); a type spelled with other characters, such as quotes, is hashed
    // as text.
    bool typed = type && strcmp(type, "VARCHAR") != 0 && type[0] && strlen(type) < 64 &&
                 strspn(type, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_(), ") == strlen(type);
    // Pass 0 hashes the value in the column's type and pass 1 as VARCHAR. The type matters because
    // the text "7" and the integer 7 have different hashes. A text column starts at pass 1.
    for (int pass = typed ? 0 : 1; pass < 2; pass++) {
        SqlBuf sb;
        sql_buf_init(&sb);
        sql_append(&sb, "SELECT hash(TRY_CAST(? AS ");
        sql_append(&sb, pass == 0 ? type : "VARCHAR");
        sql_append(&sb, "));");
        db_overlay__param(&sb, text);
        duckdb_result res;
        if (duckdb_exec_query(db, &sb, &res) != 0) return -1;
        bool got = duckdb_row_count(&res) > 0 && !duckdb_value_is_null(&res, 0, 0);
        if (got) *out = duckdb_value_uint64(&res, 0, 0);
        duckdb_destroy_result(&res);
        if (got) return 0;
    }
    return -1;
}

// Label states are keyed by the hash of the label's value, so a rename would leave them behind
// under the old hash. This must run while the serve table still shows the old label, because the
// old hash is read from there.
int db_move_label_states(Db* db, const char* file_id, const char* label_column, const char* old_value,
                         const char* new_value, bool cols, uint64_t hashes[2])
{
    OS_CHECK(db_overlay_fatal, db, "db_move_label_states: db is NULL");
    OS_CHECK(db_overlay_fatal, file_id, "db_move_label_states: file_id is NULL");
    OVERLAY_REQUIRE_NAME(label_column, "db_move_label_states", "label_column");
    OS_CHECK(db_overlay_fatal, old_value && new_value, "db_move_label_states: value is NULL");
    // Zeros tell the caller that no hash changed. The pair is filled before the states are moved,
    // so it may also be set when the result is -1.
    if (hashes) hashes[0] = hashes[1] = 0;
    char serve[OVERLAY_TABLE_NAME_CAP];
    if (!sql_quoted_ident_fits(label_column) || !db_overlay__table_name("serve_", file_id, serve)) return 0;
    // 1. The old label's hash and the column's type, as the serve table holds them now.
    SqlBuf sb;
    sql_buf_init(&sb);
    sql_append(&sb, "SELECT hash(d.");
    sql_append_quoted_ident(&sb, label_column);
    sql_append(&sb, "), typeof(d.");
    sql_append_quoted_ident(&sb, label_column);
    sql_append(&sb, ") FROM ");
    sql_append(&sb, serve);
    sql_append(&sb, " d WHERE CAST(d.");
    sql_append_quoted_ident(&sb, label_column);
    // One row is enough, as only the label's hash and the column's type are needed.
    sql_append(&sb, " AS VARCHAR) = ? LIMIT 1;");
    db_overlay__param(&sb, old_value);
    duckdb_result res;
    if (duckdb_exec_query(db, &sb, &res) != 0) return -1;
    if (duckdb_row_count(&res) == 0) {
        duckdb_destroy_result(&res);
        return 0;  // no such label: nothing is attached to it
    }
    uint64_t old_hash = duckdb_value_uint64(&res, 0, 0);
    // This is a separate copy, so it outlives the result destroyed on the next line and is freed
    // after the new hash is made.
    char* type = duckdb_value_varchar(&res, 1, 0);
    duckdb_destroy_result(&res);
    uint64_t new_hash = 0;
    int rc = db_overlay__label_hash(db, type, new_value, &new_hash);
    duckdb_free(type);
    if (rc != 0) return -1;
    // Two spellings can be one value: in a DOUBLE column "5.0" and "5" hash alike. Going on would
    // lose the states, since the insert would add nothing and the delete would then remove them.
    if (new_hash == old_hash) return 0;
    if (hashes) {
        hashes[0] = old_hash;
        hashes[1] = new_hash;
    }
    // The largest 64-bit value has 20 digits, so 24 bytes suffice. The hashes travel as text
    // because overlay_exec binds nothing else; the SQL casts them back to UBIGINT.
    char old_text[24], new_text[24];
    snprintf(old_text, sizeof old_text, "%llu", (unsigned long long)old_hash);
    snprintf(new_text, sizeof new_text, "%llu", (unsigned long long)new_hash);
    // 2. Label states of every user, in the open edit; a state the new label already has stays once.
    sql_buf_init(&sb);
    // Copies first and deletes afterwards. If a user already has the same state on both labels,
    // the copy is ignored and the delete removes the old row, which leaves that state once under
    // the new label.
    sql_append(&sb, "INSERT OR IGNORE INTO label_state_assignments (user_id, entity_type, entity_key, state_id, "
                    "modified_at) SELECT user_id, entity_type, CAST(? AS UBIGINT), state_id, modified_at FROM "
                    "label_state_assignments WHERE entity_type = 'label' AND entity_key = CAST(? AS UBIGINT);");
    const char* binds[] = {new_text, old_text};
    if (overlay_exec(db, &sb, file_id, binds, 2, "db_move_label_states") != 0) return -1;
    sql_buf_init(&sb);
    sql_append(&sb, "DELETE FROM label_state_assignments WHERE entity_type = 'label' AND entity_key = CAST(? AS "
                    "UBIGINT);");
    // binds + 1 skips the new hash, so the single parameter is the old one.
    if (overlay_exec(db, &sb, file_id, binds + 1, 1, "db_move_label_states") != 0) return -1;
    // 3. Manual cell states on that axis (the caller holds the model database's savepoint).
    static thread_local sqlite3_stmt* s_move[2];
    static thread_local sqlite3_stmt* s_drop[2];
    // OR IGNORE leaves a row in place when its new hash would collide with an existing one. The
    // second statement removes those leftovers, so it must run after the update; run first, it
    // would delete the states to be moved.
    const char* move_sql = cols ? "UPDATE OR IGNORE cell_state_assignments SET col_hash = ? WHERE col_hash = ?;"
                                : "UPDATE OR IGNORE cell_state_assignments SET row_hash = ? WHERE row_hash = ?;";
    const char* drop_sql = cols ? "DELETE FROM cell_state_assignments WHERE col_hash = ?;"
                                : "DELETE FROM cell_state_assignments WHERE row_hash = ?;";
    sqlite3_stmt** mv = &s_move[cols ? 1 : 0];
    sqlite3_stmt** dr = &s_drop[cols ? 1 : 0];
    // Both statements are prepared before either runs, so a failed prepare leaves the cell states
    // untouched.
    if (db_stmt(db, mv, move_sql) != 0 || db_stmt(db, dr, drop_sql) != 0) return -1;
    // SQLite integers are signed, so a hash of 2 to the power of 63 or more is bound as a negative
    // number with the same bits. Old and new hash are cast alike, which keeps the comparison
    // exact.
    sqlite3_bind_int64(*mv, 1, (int64_t)new_hash);
    sqlite3_bind_int64(*mv, 2, (int64_t)old_hash);
    int step = sqlite3_step(*mv);
    // Reset before the result is checked, so that the early return does not leave the cached
    // statement active.
    sqlite3_reset(*mv);
    if (step != SQLITE_DONE) return -1;
    sqlite3_bind_int64(*dr, 1, (int64_t)old_hash);
    step = sqlite3_step(*dr);
    sqlite3_reset(*dr);
    // A -1 from here comes after the DuckDB states were moved, so the caller must undo both its
    // open edit and its savepoint.
    return step == SQLITE_DONE ? 0 : -1;
}
