/*
 * Gives the content of a freshly copied data directory a new owner. db_seed_rekey deletes the key
 * bindings, reads the author's id, makes a random id and replaces the one by the other, first in
 * the SQLite database inside one transaction, then in the DuckDB file beside it. The order
 * matters: the author is read before the identity row is overwritten, and DuckDB is touched only
 * once SQLite has committed and closed. Both passes find their columns through
 * db_seed__is_user_column and share the UPDATE text of db_seed__update_sql, whose strings live in
 * one arena.
 */
#include "storage/db_seed.h"

#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "storage/qel_db_sqlgen.h"

#include <duckdb.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_seed, "app/src/storage/db_seed.cpp")

#define CHECK(cond, msg) OS_CHECK(db_seed_fatal, cond, msg)

static bool db_seed__is_user_column(const char* name)
{
    size_t n = strlen(name);
    if (strcmp(name, "user_id") == 0) return true;
    // At least one character must precede the suffix: "owner_user_id" has 13 characters and
    // matches from offset 5, while a bare "_user_id" has 8 and does not.
    return n >= 9 && strcmp(name + n - 8, "_user_id") == 0;
}

// One statement without results; false after printing `what` and the database's text.
static bool db_seed__exec(sqlite3* db, const char* sql, const char* what)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    fprintf(stderr, "%s: %s\n", what, err ? err : sqlite3_errmsg(db));
    // SQLite allocates the message, so it is freed here; freeing NULL does nothing.
    sqlite3_free(err);
    return false;
}

// The author: the identity row's user id, else the one owner of every workspace.
static bool db_seed__read_owner(sqlite3* db, char out[DB_SEED_ID_CAP])
{
    out[0] = 0;
    sqlite3_stmt* st = nullptr;
    // A failed prepare, such as for a missing table, is not an error here: the statement stays
    // NULL, finalizing it does nothing, and the workspaces are asked next.
    if (sqlite3_prepare_v2(db, "SELECT user_id FROM app_identity WHERE id = 1;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        const char* v = (const char*)sqlite3_column_text(st, 0);
        if (v && v[0]) {
            // The column text is valid only until the statement is stepped again or finalized, so
            // it is copied out at once.
            CHECK(strlen(v) < DB_SEED_ID_CAP, "prebuilt_seed_read_owner: id overflow");
            strcpy(out, v);
        }
    }
    sqlite3_finalize(st);
    if (out[0]) return true;
    st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT DISTINCT owner_user_id FROM workspaces WHERE owner_user_id IS NOT NULL;", -1, &st,
                           nullptr) == SQLITE_OK) {
        int rows = 0;
        char first[DB_SEED_ID_CAP] = "";
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (rows++ == 0) {
                const char* v = (const char*)sqlite3_column_text(st, 0);
                if (v) {
                    CHECK(strlen(v) < DB_SEED_ID_CAP, "prebuilt_seed_read_owner: id overflow");
                    strcpy(first, v);
                }
            }
        }
        // Exactly one distinct owner counts as the author. Workspaces owned by A, A give one row
        // and A; A, A, B give two rows, and as no single author can be told, `out` stays empty.
        if (rows == 1 && first[0]) strcpy(out, first);
    }
    sqlite3_finalize(st);
    return out[0] != 0;
}

static void db_seed__gen_uuid(char out[37])
{
    uint8_t b[16];
    sqlite3_randomness(16, b);
    // The high half of byte 6 holds the UUID version, 4, and the top two bits of byte 8 the
    // variant, binary 10. A random 0xE7 becomes 0x47 in byte 6 and 0xA7 in byte 8.
    b[6] = (uint8_t)((b[6] & 0x0F) | 0x40);
    b[8] = (uint8_t)((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the NUL make the 37 bytes.
    snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// "UPDATE <table> SET <column> = ?1 WHERE <column> = ?2;" with both names quoted.
static const char* db_seed__update_sql(Arena* arena, const char* table, const char* column)
{
    // Parameter 1 is the new id and parameter 2 the old one; the SQLite and the DuckDB caller both
    // bind in that order.
    const char* qc = arena_quoted_ident(arena, column);
    return arena_sprintf(arena, "UPDATE %s SET %s = ?1 WHERE %s = ?2;", arena_quoted_ident(arena, table), qc, qc);
}

// Every user column of every table, then the identity row. false after printing the step.
static bool db_seed__rekey_sqlite(sqlite3* db, Arena* arena, const char* author, const char* fresh)
{
    // The names are copied out and the listing finalized before any table is changed, so no read
    // of the schema is open during the updates.
    char tables[DB_SEED_TABLES_MAX][DB_SEED_NAME_CAP];
    int count = 0;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';",
                           -1, &st, nullptr) != SQLITE_OK) {
        fprintf(stderr, "prebuilt_rekey_run: table list failed: %s\n", sqlite3_errmsg(db));
        return false;
    }
    int rc;
    // The last code is kept, because the loop ends on an error as well as at the end of the list,
    // and a partial list would leave tables with the author.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        CHECK(count < DB_SEED_TABLES_MAX, "prebuilt_rekey_run: too many tables");
        const char* name = (const char*)sqlite3_column_text(st, 0);
        CHECK(name && strlen(name) < DB_SEED_NAME_CAP, "prebuilt_rekey_run: table name overflow");
        strcpy(tables[count++], name);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "prebuilt_rekey_run: table list step failed: %s\n", sqlite3_errmsg(db));
        return false;
    }
    for (int t = 0; t < count; t++) {
        const char* info = arena_sprintf(arena, "PRAGMA table_info(%s);", arena_quoted_ident(arena, tables[t]));
        if (sqlite3_prepare_v2(db, info, -1, &st, nullptr) != SQLITE_OK) {
            fprintf(stderr, "prebuilt_rekey_run: table_info failed: %s\n", sqlite3_errmsg(db));
            return false;
        }
        char cols[DB_SEED_COLUMNS_MAX][DB_SEED_NAME_CAP];
        int ncols = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const char* col = (const char*)sqlite3_column_text(st, 1);
            if (!col || !db_seed__is_user_column(col)) continue;
            CHECK(strlen(col) < DB_SEED_NAME_CAP, "prebuilt_rekey_run: column name overflow");
            CHECK(ncols < DB_SEED_COLUMNS_MAX, "prebuilt_rekey_run: too many columns");
            strcpy(cols[ncols++], col);
        }
        sqlite3_finalize(st);
        for (int c = 0; c < ncols; c++) {
            bool ok = sqlite3_prepare_v2(db, db_seed__update_sql(arena, tables[t], cols[c]), -1, &st, nullptr) ==
                      SQLITE_OK;
            // Each step runs only if the previous ones succeeded, so the message below describes
            // the first failure, and the statement is finalized on either path.
            ok = ok && sqlite3_bind_text(st, 1, fresh, -1, SQLITE_TRANSIENT) == SQLITE_OK;
            ok = ok && sqlite3_bind_text(st, 2, author, -1, SQLITE_TRANSIENT) == SQLITE_OK;
            // An UPDATE returns no rows, so it ends in SQLITE_DONE even when no row belonged to
            // the author.
            ok = ok && sqlite3_step(st) == SQLITE_DONE;
            if (!ok) fprintf(stderr, "prebuilt_rekey_run: update of %s.%s failed: %s\n", tables[t], cols[c],
                             sqlite3_errmsg(db));
            sqlite3_finalize(st);
            // Columns already updated are undone by the caller's ROLLBACK.
            if (!ok) return false;
        }
    }
    // The loop has already moved an existing identity row if it held the author. The insert is
    // needed when the author came from the workspaces and there is no row with id 1; the conflict
    // branch also clears the display name.
    bool ok = sqlite3_prepare_v2(db,
                                 "INSERT INTO app_identity (id, user_id, display_name) VALUES (1, ?1, '') "
                                 "ON CONFLICT(id) DO UPDATE SET user_id = ?1, display_name = '';",
                                 -1, &st, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_bind_text(st, 1, fresh, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    if (!ok) fprintf(stderr, "prebuilt_rekey_run: identity write failed: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return ok;
}

// Returns nothing because a failure ends only this column. No transaction spans these updates, so
// columns done before or after a failed one keep the fresh id.
static void db_seed__update_duckdb(duckdb_connection conn, Arena* arena, const char* table, const char* column,
                                   const char* author, const char* fresh)
{
    duckdb_prepared_statement ps = nullptr;
    if (duckdb_prepare(conn, db_seed__update_sql(arena, table, column), &ps) != DuckDBSuccess) {
        // The error text belongs to the prepared statement, which must be destroyed even when
        // preparing failed.
        fprintf(stderr, "prebuilt seed: re-key prepare failed on %s.%s: %s\n", table, column, duckdb_prepare_error(ps));
        duckdb_destroy_prepare(&ps);
        return;
    }
    duckdb_bind_varchar(ps, 1, fresh);
    duckdb_bind_varchar(ps, 2, author);
    duckdb_result res;
    if (duckdb_execute_prepared(ps, &res) != DuckDBSuccess) {
        fprintf(stderr, "prebuilt seed: re-key failed on %s.%s: %s\n", table, column, duckdb_result_error(&res));
    }
    duckdb_destroy_result(&res);
    duckdb_destroy_prepare(&ps);
}

static void db_seed__rekey_duckdb(const char* app_db, Arena* arena, const char* author, const char* fresh)
{
    const char* sep = strrchr(app_db, '/');
    if (!sep) {
        fprintf(stderr,
                "prebuilt seed: cannot derive data.db beside %s; seeded label states will stay owned by the author\n",
                app_db);
        return;
    }
    // The length includes the slash: for "/img/app.db" the separator is at 4, so 5 characters,
    // "/img/", are kept and the path is "/img/data.db".
    const char* path = arena_sprintf(arena, "%.*sdata.db", (int)(sep - app_db) + 1, app_db);
    duckdb_database ddb = nullptr;
    if (duckdb_open(path, &ddb) != DuckDBSuccess) {
        fprintf(stderr, "prebuilt seed: cannot open %s to re-key; seeded label states will stay owned by the author\n",
                path);
        return;
    }
    duckdb_connection conn = nullptr;
    if (duckdb_connect(ddb, &conn) != DuckDBSuccess) {
        fprintf(stderr, "prebuilt seed: cannot connect to %s to re-key\n", path);
        duckdb_close(&ddb);
        return;
    }
    duckdb_result res;
    // Static to keep its 16 KB (128 * 2 * 64) off the stack, so two calls must not run at once.
    // `count` restarts at 0, so old entries are not read.
    static char pairs[DB_SEED_COLUMNS_MAX][2][DB_SEED_NAME_CAP];
    int count = 0;
    if (duckdb_query(conn, "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = 'main';",
                     &res) == DuckDBSuccess) {
        idx_t rows = duckdb_row_count(&res);
        for (idx_t r = 0; r < rows; r++) {
            // Both strings are allocated for the caller and are freed for each row, whether or not
            // the column matched.
            char* t = duckdb_value_varchar(&res, 0, r);
            char* c = duckdb_value_varchar(&res, 1, r);
            if (t && c && db_seed__is_user_column(c)) {
                CHECK(count < DB_SEED_COLUMNS_MAX, "prebuilt_rekey_duckdb: too many user-scoped columns");
                CHECK(strlen(t) < DB_SEED_NAME_CAP && strlen(c) < DB_SEED_NAME_CAP, "prebuilt_rekey_duckdb: name overflow");
                strcpy(pairs[count][0], t);
                strcpy(pairs[count][1], c);
                count++;
            }
            duckdb_free(t);
            duckdb_free(c);
        }
    } else {
        fprintf(stderr, "prebuilt seed: cannot list the columns of %s: %s\n", path, duckdb_result_error(&res));
    }
    duckdb_destroy_result(&res);
    // Runs after the listing's result is gone. If the listing failed, count is 0 and only the
    // closing below remains.
    for (int i = 0; i < count; i++) db_seed__update_duckdb(conn, arena, pairs[i][0], pairs[i][1], author, fresh);
    duckdb_disconnect(&conn);
    duckdb_close(&ddb);
}

int db_seed_rekey(const char* app_db_path, char out_author[DB_SEED_ID_CAP], char out_fresh[37])
{
    CHECK(app_db_path && out_author && out_fresh, "db_seed_rekey: argument is NULL");
    out_author[0] = 0;
    out_fresh[0] = 0;
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error, instead of becoming a new empty
    // database.
    if (sqlite3_open_v2(app_db_path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        fprintf(stderr, "prebuilt_seed_scrub: cannot open seeded brindlecot.db: %s\n",
                db ? sqlite3_errmsg(db) : "out of memory");
        // A failed open usually still yields a handle, which has to be closed; closing NULL does
        // nothing.
        sqlite3_close(db);
        return -5;
    }
    // The author's own key bindings stay with the author.
    char* err = nullptr;
    // Runs before BEGIN and so commits by itself: the deletion stands even when no author is found
    // or the re-keying is rolled back.
    if (sqlite3_exec(db, "DELETE FROM keybindings;", nullptr, nullptr, &err) != SQLITE_OK) {
        // A database without this table has no bindings to remove, so that one error is passed
        // over.
        bool missing = err && strstr(err, "no such table");
        if (!missing) fprintf(stderr, "prebuilt_seed_scrub: DELETE failed: %s\n", err ? err : "?");
        sqlite3_free(err);
        if (!missing) {
            sqlite3_close(db);
            return -1;
        }
    }
    if (!db_seed__read_owner(db, out_author)) {
        fprintf(stderr, "prebuilt seed: no content owner to re-key from; seeded content may be hidden until an identity "
                        "owns it\n");
        sqlite3_close(db);
        return 1;
    }
    db_seed__gen_uuid(out_fresh);
    // With equal ids the updates would change nothing and the content would still be the author's.
    CHECK(strcmp(out_fresh, out_author) != 0, "prebuilt_seed_reidentify: uuid collision");
    Arena arena = {};
    bool ok = db_seed__exec(db, "BEGIN;", "prebuilt_seed_reidentify: BEGIN failed");
    // The rollback is issued only for a transaction that did begin; a failed BEGIN skips both this
    // and the COMMIT.
    if (ok && !db_seed__rekey_sqlite(db, &arena, out_author, out_fresh)) {
        db_seed__exec(db, "ROLLBACK;", "prebuilt_seed_reidentify: ROLLBACK failed");
        ok = false;
    }
    ok = ok && db_seed__exec(db, "COMMIT;", "prebuilt_seed_reidentify: COMMIT failed");
    // SQLite refuses to close while a statement is still open, and that counts as failure here.
    // After a failed COMMIT, closing discards the pending changes.
    if (sqlite3_close(db) != SQLITE_OK) {
        fprintf(stderr, "prebuilt_seed_reidentify: close failed\n");
        ok = false;
    }
    // Its outcome does not reach the return value: 0 promises only that the SQLite database was
    // re-keyed.
    if (ok) db_seed__rekey_duckdb(app_db_path, &arena, out_author, out_fresh);
    arena_free(&arena);
    return ok ? 0 : -1;
}
