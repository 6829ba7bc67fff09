#include "storage/qel_db_sqlite.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

OS_FATAL_MODULE(qel_db_sqlite, "app/src/storage/qel_db_sqlite.cpp")

enum {
    QEL_DB_SQLITE_MSG_CAP = 160,
    QEL_DB_COLUMN_SQL_CAP = 128,   // "PRAGMA table_info(<table>);"
    QEL_DB_COLUMN_TABLE_MAX = 106,
    QEL_DB_ADD_COLUMN_SQL_CAP = 256,
    QEL_DB_BAD_POINTER = 4096,     // no statement or variable lives in the first page
};

// A fatal report whose message is "<func>: <what>".
[[noreturn]] static void qel_db_sqlite__die(const char* func, const char* what, int line)
{
    char msg[QEL_DB_SQLITE_MSG_CAP];
    snprintf(msg, sizeof msg, "%s: %s", func, what);
    qel_db_sqlite_fatal(msg, line, func);
    abort();
}

// The calling thread's context, which must have a connection.
static DbSqliteCtx* qel_db_sqlite__ctx(const char* func, int line)
{
    if (!tls_sqlite_ctx) qel_db_sqlite__die(func, "tls_sqlite_ctx not bound", line);
    if (!tls_sqlite_ctx->conn) qel_db_sqlite__die(func, "ctx conn is NULL", line);
    return tls_sqlite_ctx;
}

static DbSqliteCtx* qel_db_sqlite__db_ctx(Db* db, const char* func, int line)
{
    if (!db) qel_db_sqlite__die(func, "db is NULL", line);
    return qel_db_sqlite__ctx(func, line);
}

// ---- Connections -----------------------------------------------------------------------

int sqlite_open_apply(const char* path, int create, sqlite3** out)
{
    OS_CHECK(qel_db_sqlite_fatal, path, "sqlite_open_apply: path is NULL");
    OS_CHECK(qel_db_sqlite_fatal, out, "sqlite_open_apply: out is NULL");
    OS_CHECK(qel_db_sqlite_fatal, !*out, "sqlite_open_apply: out already set");

    // 1. Serialized: a connection may be touched by the thread that owns it and by an
    // interrupt from another.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path, &conn, flags, nullptr);
    // 2.
    if (rc != SQLITE_OK) {
        fprintf(stderr, "sqlite_open_apply: sqlite3_open_v2(%s) failed: %s\n", path,
                conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc));
        sqlite3_close_v2(conn);
        return -5;
    }
    // 3.
    static const char* const pragmas[] = {
        "PRAGMA busy_timeout=5000;",
        "PRAGMA journal_mode=WAL;",
        "PRAGMA synchronous=NORMAL;",
        "PRAGMA foreign_keys=ON;",
        // A map save inserts its child rows in multi-row batches, each with a statement
        // journal; on disk that journal spills to a temporary file for every batch. Kept in
        // memory (and with a cache that holds a large map's pages) a save costs no more than
        // the plain inserts it is made of. No temporary tables are kept on this connection.
        "PRAGMA temp_store=MEMORY;",
        "PRAGMA cache_size=-16384;",
    };
    for (const char* pragma : pragmas) {
        char* err = nullptr;
        if (sqlite3_exec(conn, pragma, nullptr, nullptr, &err) != SQLITE_OK) {
            fprintf(stderr, "db_sqlite: %s failed: %s\n", pragma, err ? err : "(null)");
            sqlite3_free(err);
            sqlite3_close_v2(conn);
            return -1;
        }
    }
    *out = conn;
    return 0;
}

// SQLite ends a transaction on its own after some errors (a trigger's RAISE(ROLLBACK), an I/O
// error, a full disk). A write after that runs in autocommit mode and would be committed at
// once, while the callers' levels are still open and their outermost commit can only say that
// nothing was committed. So while a level is open, no commit but the outermost level's own
// (made at depth 0) is let through: such a write fails, and the transaction counts as failed.
static int qel_db_sqlite__commit_guard(void* arg)
{
    Db* db = (Db*)arg;
    if (db->tx_depth == 0) return 0;
    if (!db->tx_failed) fprintf(stderr, "db_tx: the transaction was ended by the database; later writes are refused\n");
    db->tx_failed = 1;
    return 1;
}

int db_sqlite_open(Db* db)
{
    OS_CHECK(qel_db_sqlite_fatal, db, "db_sqlite_open: db is NULL");
    OS_CHECK(qel_db_sqlite_fatal, db->data_dir[0], "db_sqlite_open: data_dir is empty");
    OS_CHECK(qel_db_sqlite_fatal, !db->sqlite, "db_sqlite_open: already open");
    char path[DB_PATH_CAP];
    if (db_path_in_dir(path, db->data_dir, "brindlecot.db") != 0) return -2;
    int rc = sqlite_open_apply(path, 1, &db->sqlite);
    if (rc != 0) return rc;
    sqlite3_commit_hook(db->sqlite, qel_db_sqlite__commit_guard, db);
    db->sqlite_ctx.conn = db->sqlite;
    db->sqlite_ctx.count = 0;
    tls_sqlite_ctx = &db->sqlite_ctx;
    return 0;
}

int db_sqlite_open_conn(const char* data_dir, sqlite3** out_conn)
{
    OS_CHECK(qel_db_sqlite_fatal, out_conn, "db_sqlite_open_conn: out_conn is NULL");
    OS_CHECK(qel_db_sqlite_fatal, !*out_conn, "db_sqlite_open_conn: out_conn already set");
    OS_CHECK(qel_db_sqlite_fatal, data_dir && data_dir[0], "db_sqlite_open_conn: data_dir is empty");
    char path[DB_PATH_CAP];
    if (db_path_in_dir(path, data_dir, "brindlecot.db") != 0) return -2;
    return sqlite_open_apply(path, 0, out_conn);
}

void db_sqlite_ctx_finalize(DbSqliteCtx* ctx)
{
    if (!ctx) return;
    // Registration order: nothing depends on it, but it keeps reports readable.
    for (int i = 0; i < ctx->count; i++) {
        sqlite3_stmt** slot = ctx->slots[i];
        if ((uintptr_t)slot < QEL_DB_BAD_POINTER) {
            fprintf(stderr,
                    "db_sqlite_ctx_finalize: registry slot %d has invalid slot ptr %p; skipping "
                    "(likely stale build — rebuild app/build/)\n",
                    i, (void*)slot);
            continue;
        }
        sqlite3_stmt* stmt = *slot;
        if (stmt && (uintptr_t)stmt < QEL_DB_BAD_POINTER) {
            fprintf(stderr,
                    "db_sqlite_ctx_finalize: registry slot %d (%p) holds invalid stmt %p; skipping "
                    "(likely stale build — rebuild app/build/)\n",
                    i, (void*)slot, (void*)stmt);
        } else if (stmt) {
            sqlite3_finalize(stmt);
        }
        *slot = nullptr;
        ctx->slots[i] = nullptr;
    }
    ctx->count = 0;
}

static void qel_db_sqlite__tx_run_actions(Db* db, bool committed);

void db_sqlite_close(Db* db)
{
    if (!db || !db->sqlite) return;
    // Closing with a transaction open discards it.
    qel_db_sqlite__tx_run_actions(db, false);
    db_sqlite_ctx_finalize(&db->sqlite_ctx);
    if (sqlite3_close_v2(db->sqlite) != SQLITE_OK) {
        fprintf(stderr, "db_sqlite_close: sqlite3_close_v2 failed: %s\n", sqlite3_errmsg(db->sqlite));
    }
    if (tls_sqlite_ctx == &db->sqlite_ctx) tls_sqlite_ctx = nullptr;
    db->sqlite_ctx.conn = nullptr;
    db->sqlite = nullptr;
}

void db_sqlite_close_conn(sqlite3** conn)
{
    if (!conn || !*conn) return;
    if (sqlite3_close_v2(*conn) != SQLITE_OK) {
        fprintf(stderr, "db_sqlite_close_conn: sqlite3_close_v2 failed: %s\n", sqlite3_errmsg(*conn));
    }
    *conn = nullptr;
}

// ---- Statements on the calling thread's connection -------------------------------------

sqlite3* db_sqlite_conn(Db* db)
{
    return qel_db_sqlite__db_ctx(db, "db_sqlite_conn", __LINE__)->conn;
}

int db_sqlite_exec(Db* db, const char* sql)
{
    DbSqliteCtx* ctx = qel_db_sqlite__db_ctx(db, "db_sqlite_exec", __LINE__);
    OS_CHECK(qel_db_sqlite_fatal, sql, "db_sqlite_exec: sql is NULL");
    char* err = nullptr;
    if (sqlite3_exec(ctx->conn, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "db_sqlite_exec: %s\nSQL: %s\n", err ? err : sqlite3_errmsg(ctx->conn), sql);
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

int db_stmt(Db* db, sqlite3_stmt** slot, const char* sql)
{
    if (!db) qel_db_sqlite__die("db_stmt", "db is NULL", __LINE__);
    OS_CHECK(qel_db_sqlite_fatal, slot, "db_stmt: s is NULL");
    OS_CHECK(qel_db_sqlite_fatal, sql, "db_stmt: sql is NULL");
    OS_CHECK(qel_db_sqlite_fatal, tls_sqlite_ctx, "db_stmt: tls_sqlite_ctx not bound");
    DbSqliteCtx* ctx = tls_sqlite_ctx;
    OS_CHECK(qel_db_sqlite_fatal, ctx->conn, "db_stmt: ctx conn is NULL (not open?)");

    // 1. Prepared earlier by this thread on this thread's connection.
    if (*slot) {
        sqlite3_reset(*slot);
        sqlite3_clear_bindings(*slot);
        return 0;
    }
    // 2.
    OS_CHECK(qel_db_sqlite_fatal, ctx->count < DB_STMT_REG_CAP,
             "db_stmt: stmt registry full — raise DB_STMT_REG_CAP");
    // 3.
    if (sqlite3_prepare_v3(ctx->conn, sql, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK) {
        fprintf(stderr, "db_stmt: prepare failed: %s\nSQL: %s\n", sqlite3_errmsg(ctx->conn), sql);
        *slot = nullptr;
        return -1;
    }
    // 4.
    ctx->slots[ctx->count++] = slot;
    return 0;
}

const char* db_errmsg(Db* db)
{
    return sqlite3_errmsg(qel_db_sqlite__db_ctx(db, "db_errmsg", __LINE__)->conn);
}

void db_failure_reason(Db* db, char* out, size_t cap)
{
    sqlite3* conn = qel_db_sqlite__db_ctx(db, "db_failure_reason", __LINE__)->conn;
    int code = conn ? sqlite3_errcode(conn) & 0xff : SQLITE_OK;
    // A rollback after the failure may have cleared the code: a file system with no room left
    // tells the same story.
    struct statvfs fs;
    const char* file = conn ? sqlite3_db_filename(conn, "main") : nullptr;
    bool no_room = file && file[0] && statvfs(file, &fs) == 0 && (uint64_t)fs.f_bavail * fs.f_frsize < (1u << 16);
    // SQLite reports a write refused for room only as ENOSPC; a quota or a file size limit
    // surfaces as a failed write while the file system still shows free space.
    struct rlimit fsize;
    bool size_limited = getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY;
    int ext = conn ? sqlite3_extended_errcode(conn) : SQLITE_OK;
    if (code == SQLITE_FULL || no_room || (ext == SQLITE_IOERR_WRITE && size_limited))
        snprintf(out, cap, "the disk is full");
    else if (code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_CANTOPEN)
        snprintf(out, cap, "the data folder cannot be written");
    else if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
        snprintf(out, cap, "%s", sqlite3_errmsg(conn));
    else
        snprintf(out, cap, "the database could not be written");
}

int db_changes(Db* db)
{
    return sqlite3_changes(qel_db_sqlite__db_ctx(db, "db_changes", __LINE__)->conn);
}

// ---- Transactions ----------------------------------------------------------------------
//
// tx_depth counts the levels the callers have opened and not yet ended; only the outermost
// begin and commit touch SQLite. A rollback below the outermost level only dooms the
// transaction (tx_failed): SQLite's transaction stays open, so whatever the outer levels
// still write is held in it, and the outermost commit rolls all of it back and reports -1.
// That commit, like a COMMIT that SQLite refuses, ends the transaction itself and leaves
// tx_rollback_noop set, so that the caller's customary rollback right after it does nothing.

static void qel_db_sqlite__tx_check(Db* db, const char* func, int line)
{
    if (!db) qel_db_sqlite__die(func, "db is NULL", line);
    if (!db->sqlite) qel_db_sqlite__die(func, "db->sqlite is NULL", line);
}

// Runs the queued end-of-transaction work once the outermost level has ended. The queue is
// taken off the handle first: an action may open a transaction of its own.
static void qel_db_sqlite__tx_run_actions(Db* db, bool committed)
{
    DbTxEndAction* actions = db->tx_actions;
    uint32_t count = db->tx_action_count;
    Arena arena = db->tx_arena;
    db->tx_actions = nullptr;
    db->tx_action_count = 0;
    db->tx_action_cap = 0;
    db->tx_arena = {};
    for (uint32_t i = 0; i < count; i++) {
        void (*fn)(void*) = committed ? actions[i].on_commit : actions[i].on_rollback;
        if (fn) fn(actions[i].data);
    }
    arena_free(&arena);
}

// Whether SQLite ended the transaction of the open levels on its own.
static bool qel_db_sqlite__tx_ended(Db* db)
{
    return db->tx_depth > 0 && sqlite3_get_autocommit(db_sqlite_conn(db));
}

// Ends the whole transaction in SQLite; the caller has brought the depth to 0.
static int qel_db_sqlite__tx_end_rollback(Db* db)
{
    db->tx_failed = 0;
    qel_db_sqlite__tx_run_actions(db, false);
    // SQLite may have ended the transaction itself after an error (a full disk, an I/O
    // error): there is then nothing left to roll back.
    if (sqlite3_get_autocommit(db_sqlite_conn(db))) return 0;
    return db_sqlite_exec(db, "ROLLBACK;");
}

int db_tx_begin(Db* db)
{
    qel_db_sqlite__tx_check(db, "db_tx_begin", __LINE__);
    OS_CHECK(qel_db_sqlite_fatal, db->tx_depth >= 0 && db->tx_depth < DB_TX_DEPTH_MAX,
             "db_tx_begin: tx_depth out of range");
    db->tx_rollback_noop = 0;
    if (db->tx_failed || qel_db_sqlite__tx_ended(db)) {
        // Nothing begun here could ever be committed: like a failed BEGIN, no level is
        // opened and the caller gives up at once.
        fprintf(stderr, db->tx_failed ? "db_tx_begin: the transaction already failed at an inner level\n"
                                      : "db_tx_begin: the transaction was ended by the database\n");
        db->tx_failed = 1;
        return -1;
    }
    if (db->tx_depth == 0 && db_sqlite_exec(db, "BEGIN;") != 0) return -1;
    db->tx_depth += 1;
    return 0;
}

int db_tx_commit(Db* db)
{
    qel_db_sqlite__tx_check(db, "db_tx_commit", __LINE__);
    OS_CHECK(qel_db_sqlite_fatal, db->tx_depth > 0, "db_tx_commit: no tx in progress");
    db->tx_rollback_noop = 0;
    db->tx_depth -= 1;
    if (db->tx_depth > 0) return 0;
    if (db->tx_failed) {
        fprintf(stderr, sqlite3_get_autocommit(db_sqlite_conn(db))
                            ? "db_tx_commit: the transaction was ended by the database; nothing committed\n"
                            : "db_tx_commit: an inner level failed; the whole transaction is rolled back\n");
        qel_db_sqlite__tx_end_rollback(db);
        db->tx_rollback_noop = 1;
        return -1;
    }
    // A write after an error that made SQLite end the transaction ran on its own: the
    // transaction is gone, which is a failure, not a commit.
    if (sqlite3_get_autocommit(db_sqlite_conn(db))) {
        fprintf(stderr, "db_tx_commit: the transaction was ended by the database; nothing committed\n");
        db->tx_rollback_noop = 1;
        qel_db_sqlite__tx_run_actions(db, false);
        return -1;
    }
    if (db_sqlite_exec(db, "COMMIT;") != 0) {
        qel_db_sqlite__tx_end_rollback(db);
        db->tx_rollback_noop = 1;
        return -1;
    }
    qel_db_sqlite__tx_run_actions(db, true);
    return 0;
}

int db_tx_rollback(Db* db)
{
    qel_db_sqlite__tx_check(db, "db_tx_rollback", __LINE__);
    if (db->tx_depth == 0 && db->tx_rollback_noop) {
        db->tx_rollback_noop = 0;
        return 0;
    }
    OS_CHECK(qel_db_sqlite_fatal, db->tx_depth > 0, "db_tx_rollback: no tx in progress");
    db->tx_rollback_noop = 0;
    db->tx_depth -= 1;
    if (db->tx_depth > 0) {
        db->tx_failed = 1;
        // When the database already ended the transaction after an error, a new one holds
        // what the outer levels still write until the outermost commit discards it.
        if (sqlite3_get_autocommit(db_sqlite_conn(db))) return db_sqlite_exec(db, "BEGIN;");
        return 0;
    }
    return qel_db_sqlite__tx_end_rollback(db);
}

void db_tx_on_end(Db* db, void (*on_commit)(void* data), void (*on_rollback)(void* data), const void* data,
                  size_t size)
{
    qel_db_sqlite__tx_check(db, "db_tx_on_end", __LINE__);
    OS_CHECK(qel_db_sqlite_fatal, db->tx_depth > 0, "db_tx_on_end: no tx in progress");
    OS_CHECK(qel_db_sqlite_fatal, data || size == 0, "db_tx_on_end: data is NULL");
    if (db->tx_action_count == db->tx_action_cap) {
        uint32_t cap = db->tx_action_cap ? db->tx_action_cap * 2 : 8;
        DbTxEndAction* grown = (DbTxEndAction*)arena_alloc(&db->tx_arena, cap * sizeof *grown);
        if (db->tx_action_count) memcpy(grown, db->tx_actions, db->tx_action_count * sizeof *grown);
        db->tx_actions = grown;
        db->tx_action_cap = cap;
    }
    void* copy = nullptr;
    if (size > 0) {
        copy = arena_alloc(&db->tx_arena, size);
        memcpy(copy, data, size);
    }
    db->tx_actions[db->tx_action_count++] = {on_commit, on_rollback, copy};
}

// ---- Columns ---------------------------------------------------------------------------

int db_sqlite_column_exists(const char* table, const char* column, uint8_t* out_exists)
{
    OS_CHECK(qel_db_sqlite_fatal, table, "db_sqlite_column_exists: table is NULL");
    OS_CHECK(qel_db_sqlite_fatal, column, "db_sqlite_column_exists: column is NULL");
    OS_CHECK(qel_db_sqlite_fatal, out_exists, "db_sqlite_column_exists: out is NULL");
    OS_CHECK(qel_db_sqlite_fatal, table[0], "db_sqlite_column_exists: table is empty");
    OS_CHECK(qel_db_sqlite_fatal, column[0], "db_sqlite_column_exists: column is empty");
    OS_CHECK(qel_db_sqlite_fatal, strlen(table) <= QEL_DB_COLUMN_TABLE_MAX,
             "db_sqlite_column_exists: table too long");
    DbSqliteCtx* ctx = qel_db_sqlite__ctx("db_sqlite_column_exists", __LINE__);
    *out_exists = 0;
    char sql[QEL_DB_COLUMN_SQL_CAP];
    int n = snprintf(sql, sizeof sql, "PRAGMA table_info(%s);", table);
    OS_CHECK(qel_db_sqlite_fatal, n > 0 && n < (int)sizeof sql, "db_sqlite_column_exists: sql truncated");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(ctx->conn, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        fprintf(stderr, "db_sqlite_column_exists: prepare failed: %s\n", sqlite3_errmsg(ctx->conn));
        sqlite3_finalize(stmt);
        return -1;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(stmt, 1);
        if (name && strcmp((const char*)name, column) == 0) *out_exists = 1;
    }
    if (rc != SQLITE_DONE) {
        fprintf(stderr, "db_sqlite_column_exists: step failed (rc=%d): %s\n", rc, sqlite3_errmsg(ctx->conn));
        sqlite3_finalize(stmt);
        *out_exists = 0;
        return -1;
    }
    sqlite3_finalize(stmt);
    return 0;
}

int db_sqlite_add_column_if_absent(Db* db, const char* table, const char* column, const char* column_def)
{
    OS_CHECK(qel_db_sqlite_fatal, table, "db_sqlite_add_column_if_absent: table is NULL");
    OS_CHECK(qel_db_sqlite_fatal, column, "db_sqlite_add_column_if_absent: column is NULL");
    OS_CHECK(qel_db_sqlite_fatal, column_def, "db_sqlite_add_column_if_absent: column_def is NULL");
    uint8_t exists = 0;
    if (db_sqlite_column_exists(table, column, &exists) != 0) return -1;
    if (exists) return 0;
    char sql[QEL_DB_ADD_COLUMN_SQL_CAP];
    int n = snprintf(sql, sizeof sql, "ALTER TABLE %s ADD COLUMN %s;", table, column_def);
    OS_CHECK(qel_db_sqlite_fatal, n > 0 && n < (int)sizeof sql, "db_sqlite_add_column_if_absent: sql truncated");
    if (db_sqlite_exec(db, sql) != 0) return -1;
    if (db_sqlite_column_exists(table, column, &exists) != 0) return -1;
    OS_CHECK(qel_db_sqlite_fatal, exists, "db_sqlite_add_column_if_absent: post-add column missing");
    return 0;
}
