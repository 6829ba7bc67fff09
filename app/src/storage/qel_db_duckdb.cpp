#include "storage/qel_db_duckdb.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OS_FATAL_MODULE(qel_db_duckdb, "app/src/storage/qel_db_duckdb.cpp")

enum {
    QEL_DB_HOME_CAP = 1024,       // the quoted home directory, cut after 1,022 characters
    QEL_DB_HOME_COPY_MAX = 1022,
    QEL_DB_HOME_SQL_CAP = QEL_DB_HOME_CAP + 32,
    QEL_DB_DUCK_OPEN_ERROR_CAP = 512,  // the kept text of a failed open
};

// The program's own FNV-1a offset basis (not the published one), shared by its hashes.
static const uint64_t QEL_DB_FNV_BASIS = 1469598103934665603ull;
static const uint64_t QEL_DB_FNV_PRIME = 1099511628211ull;

// ---- Database and main connection ------------------------------------------------------

// DuckDB reads a '?' in a database path as the start of a query string: the write-ahead log
// would go to "<before>.wal?<after>", a folder that does not exist. A data directory with a
// '?' is therefore handed over through an open descriptor of the directory, a path without
// '?' that names the same files; the descriptor stays open while the database is.
static int s_qel_db_duckdb_dir_fd = -1;

static void qel_db_duckdb__release_dir(void)
{
    if (s_qel_db_duckdb_dir_fd >= 0) close(s_qel_db_duckdb_dir_fd);
    s_qel_db_duckdb_dir_fd = -1;
}

// The path DuckDB opens for data.db: the plain one, or the descriptor's form. 0, -2 when it
// does not fit, -5 when the directory cannot be opened.
static int qel_db_duckdb__path(const char* data_dir, char path[DB_PATH_CAP])
{
    if (db_path_in_dir(path, data_dir, "data.db") != 0) return -2;
    if (!strchr(data_dir, '?')) return 0;
    qel_db_duckdb__release_dir();
    s_qel_db_duckdb_dir_fd = open(data_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s_qel_db_duckdb_dir_fd < 0) {
        fprintf(stderr, "db_duckdb_open: open(%s) failed: %s\n", data_dir, strerror(errno));
        return -5;
    }
    snprintf(path, DB_PATH_CAP, "/proc/self/fd/%d/data.db", s_qel_db_duckdb_dir_fd);
    return 0;
}

static bool qel_db_duckdb__exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Moves `from` to `to` when only the old name exists. Returns true when it moved.
static bool qel_db_duckdb__move_legacy(const char* from, const char* to)
{
    if (!qel_db_duckdb__exists(from) || qel_db_duckdb__exists(to)) return false;
    if (rename(from, to) != 0) {
        fprintf(stderr, "db_duckdb: rename(%s, %s) failed: %s\n", from, to, strerror(errno));
        return false;
    }
    return true;
}

// An older version named the database "data.duckdb"; its log moves with it.
static void qel_db_duckdb__rename_legacy(const char* data_dir)
{
    char old_db[DB_PATH_CAP], new_db[DB_PATH_CAP], old_wal[DB_PATH_CAP], new_wal[DB_PATH_CAP];
    int a = snprintf(old_db, sizeof old_db, "%s/data.duckdb", data_dir);
    int b = snprintf(new_db, sizeof new_db, "%s/data.db", data_dir);
    int c = snprintf(old_wal, sizeof old_wal, "%s/data.duckdb.wal", data_dir);
    int d = snprintf(new_wal, sizeof new_wal, "%s/data.db.wal", data_dir);
    if (a >= DB_PATH_CAP || b >= DB_PATH_CAP || c >= DB_PATH_CAP || d >= DB_PATH_CAP) return;
    if (qel_db_duckdb__move_legacy(old_db, new_db)) fprintf(stderr, "db_duckdb: renamed data.duckdb -> data.db\n");
    qel_db_duckdb__move_legacy(old_wal, new_wal);
}

// The database's text of the last failed open, for the explanation the caller adds.
static char s_qel_db_duckdb_open_error[QEL_DB_DUCK_OPEN_ERROR_CAP];

const char* db_duckdb_open_error(void) { return s_qel_db_duckdb_open_error; }

int db_duckdb_open(Db* db)
{
    OS_CHECK(qel_db_duckdb_fatal, db, "db_duckdb_open: db is NULL");
    OS_CHECK(qel_db_duckdb_fatal, db->data_dir[0], "db_duckdb_open: data_dir is empty");
    OS_CHECK(qel_db_duckdb_fatal, !db->duck_db, "db_duckdb_open: database already open");
    OS_CHECK(qel_db_duckdb_fatal, !db->duck_conn, "db_duckdb_open: connection already open");

    // 1-2.
    s_qel_db_duckdb_open_error[0] = 0;
    qel_db_duckdb__rename_legacy(db->data_dir);
    char path[DB_PATH_CAP];
    int rc = qel_db_duckdb__path(db->data_dir, path);
    if (rc != 0) return rc;

    // 3. Memory and threads are shared by every connection of the process; results carry
    // their own ordering, so insertion order need not be kept; checkpoints stay rare.
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) != DuckDBSuccess) {
        fprintf(stderr, "db_duckdb_open: duckdb_create_config failed\n");
        qel_db_duckdb__release_dir();
        return -5;
    }
    duckdb_set_config(config, "max_memory", "256MB");
    duckdb_set_config(config, "threads", "2");
    duckdb_set_config(config, "preserve_insertion_order", "false");
    duckdb_set_config(config, "checkpoint_threshold", "16GB");

    // 4.
    char* err = nullptr;
    if (duckdb_open_ext(path, &db->duck_db, config, &err) != DuckDBSuccess) {
        char shown[DB_PATH_CAP];  // the path as the user knows it
        db_path_in_dir(shown, db->data_dir, "data.db");
        fprintf(stderr, "db_duckdb_open: duckdb_open_ext(%s) failed: %s\n", shown, err ? err : "unknown error");
        snprintf(s_qel_db_duckdb_open_error, sizeof s_qel_db_duckdb_open_error, "%s", err ? err : "");
        if (err) duckdb_free(err);
        duckdb_destroy_config(&config);
        db->duck_db = nullptr;
        qel_db_duckdb__release_dir();
        return -5;
    }
    duckdb_destroy_config(&config);

    // 5.
    if (duckdb_connect(db->duck_db, &db->duck_conn) != DuckDBSuccess) {
        fprintf(stderr, "db_duckdb_open: duckdb_connect failed\n");
        duckdb_close(&db->duck_db);
        db->duck_db = nullptr;
        db->duck_conn = nullptr;
        qel_db_duckdb__release_dir();
        return -5;
    }

    // 6.
    duckdb_set_home_directory(db);
    db->duck_ctx.conn = db->duck_conn;
    tls_duck_ctx = &db->duck_ctx;
    return 0;
}

void duckdb_set_home_directory(Db* db)
{
    OS_CHECK(qel_db_duckdb_fatal, db && db->duck_conn, "duckdb_set_home_directory: connection is NULL");
    const char* home = getenv("HOME");
    if (!home || !home[0]) return;
    // Quotes doubled for the SQL literal; a doubled quote is never split by the cut.
    char quoted[QEL_DB_HOME_CAP];
    size_t n = 0;
    for (const char* p = home; *p && n < QEL_DB_HOME_COPY_MAX; p++) {
        quoted[n++] = *p;
        if (*p == '\'') quoted[n++] = '\'';
    }
    quoted[n] = 0;
    char sql[QEL_DB_HOME_SQL_CAP];
    snprintf(sql, sizeof sql, "SET home_directory = '%s';", quoted);
    duckdb_result res;
    if (duckdb_query(db->duck_conn, sql, &res) != DuckDBSuccess) {
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "db_duckdb_open: SET home_directory warning: %s\n", e ? e : "(no error)");
    }
    duckdb_destroy_result(&res);
}

void db_duck_ctx_reset(DbDuckCtx* ctx)
{
    if (!ctx) return;
    for (int i = 0; i < DB_DUCK_STMT_CACHE_CAP; i++) {
        DbDuckStmtEntry* e = &ctx->cache[i];
        if (e->stmt) duckdb_destroy_prepare(&e->stmt);
        e->stmt = nullptr;
        e->sql[0] = 0;
        e->sql_len = 0;
        e->hash = 0;
        e->last_use = 0;
    }
    ctx->tick = 0;
}

void db_duckdb_close(Db* db)
{
    if (!db) return;
    db_duck_ctx_reset(&db->duck_ctx);
    db->duck_ctx.conn = nullptr;
    if (db->duck_conn) duckdb_disconnect(&db->duck_conn);
    if (db->duck_db) duckdb_close(&db->duck_db);
    db->duck_conn = nullptr;
    db->duck_db = nullptr;
    qel_db_duckdb__release_dir();
    if (tls_duck_ctx == &db->duck_ctx) tls_duck_ctx = nullptr;
}

int db_duckdb_recycle(Db* db)
{
    OS_CHECK(qel_db_duckdb_fatal, db, "db_duckdb_recycle: db is NULL");
    if (!db->duck_db) return -2;
    db_duck_ctx_reset(&db->duck_ctx);
    if (db->duck_conn) duckdb_disconnect(&db->duck_conn);
    db->duck_conn = nullptr;
    if (duckdb_connect(db->duck_db, &db->duck_conn) != DuckDBSuccess) {
        fprintf(stderr, "db_duckdb_recycle: reconnect failed\n");
        db->duck_conn = nullptr;
        db->duck_ctx.conn = nullptr;
        return -5;
    }
    db->duck_ctx.conn = db->duck_conn;
    duckdb_set_home_directory(db);
    // Their temporary tables died with the old connection.
    memset(db->duck_ctx.label_slots, 0, sizeof db->duck_ctx.label_slots);
    memset(db->duck_ctx.label_counts, 0, sizeof db->duck_ctx.label_counts);
    db->duck_ctx.label_use = 0;
    db->duck_ctx.count_use = 0;
    db->duck_ctx.exec_count = 0;
    db->recycle_generation += 1;
    return 0;
}

duckdb_database db_get_duckdb_database(Db* db)
{
    OS_CHECK(qel_db_duckdb_fatal, db && db->is_open, "db_get_duckdb_database: db is not open");
    return db->duck_db;
}

duckdb_connection db_duckdb_conn(Db* db)
{
    OS_CHECK(qel_db_duckdb_fatal, db && db->is_open, "db_duckdb_conn: db is not open");
    return db->duck_conn;
}

// ---- Statement cache -------------------------------------------------------------------

uint64_t db_duck_sql_hash(const char* sql, size_t len)
{
    uint64_t h = QEL_DB_FNV_BASIS;
    for (size_t i = 0; i < len; i++) {
        h ^= (uint8_t)sql[i];
        h *= QEL_DB_FNV_PRIME;
    }
    return h;
}

int db_duck_cache_get(DbDuckCtx* ctx, const char* sql, size_t len, duckdb_prepared_statement* out_stmt,
                      int* out_entry)
{
    OS_CHECK(qel_db_duckdb_fatal, ctx, "db_duck_cache_get: ctx is NULL");
    OS_CHECK(qel_db_duckdb_fatal, ctx->conn, "db_duck_cache_get: no connection on ctx");
    OS_CHECK(qel_db_duckdb_fatal, sql, "db_duck_cache_get: sql is NULL");
    OS_CHECK(qel_db_duckdb_fatal, out_stmt && out_entry, "db_duck_cache_get: out is NULL");
    OS_CHECK(qel_db_duckdb_fatal, len < DB_DUCK_SQL_CAP, "db_duck_cache_get: sql exceeds DB_DUCK_SQL_CAP");
    OS_CHECK(qel_db_duckdb_fatal, sql[len] == 0, "db_duck_cache_get: sql not NUL-terminated at len");
    *out_stmt = nullptr;
    *out_entry = -1;

    // 1-2. Hash and length rule out nearly every entry before any byte comparison.
    uint64_t hash = db_duck_sql_hash(sql, len);
    int found = -1;
    for (int i = 0; i < DB_DUCK_STMT_CACHE_CAP; i++) {
        const DbDuckStmtEntry* e = &ctx->cache[i];
        if (e->stmt && e->hash == hash && e->sql_len == len && memcmp(e->sql, sql, len) == 0) {
            found = i;
            break;
        }
    }

    // 3. Prepare before choosing a victim, so a text that fails evicts nothing.
    if (found < 0) {
        duckdb_prepared_statement stmt = nullptr;
        if (duckdb_prepare(ctx->conn, sql, &stmt) != DuckDBSuccess) {
            const char* e = duckdb_prepare_error(stmt);
            fprintf(stderr, "duckdb_exec_query: prepare failed: %s\n", e ? e : "(no error)");
            duckdb_destroy_prepare(&stmt);
            return -1;
        }
        for (int i = 0; i < DB_DUCK_STMT_CACHE_CAP && found < 0; i++) {
            if (!ctx->cache[i].stmt) found = i;
        }
        if (found < 0) {
            found = 0;
            for (int i = 1; i < DB_DUCK_STMT_CACHE_CAP; i++) {
                if (ctx->cache[i].last_use < ctx->cache[found].last_use) found = i;
            }
            db_duck_cache_drop(ctx, found);
        }
        DbDuckStmtEntry* e = &ctx->cache[found];
        e->stmt = stmt;
        memcpy(e->sql, sql, len + 1);
        e->sql_len = (uint32_t)len;
        e->hash = hash;
    }

    // 4.
    ctx->tick += 1;
    ctx->cache[found].last_use = ctx->tick;
    *out_stmt = ctx->cache[found].stmt;
    *out_entry = found;
    return 0;
}

void db_duck_cache_drop(DbDuckCtx* ctx, int entry)
{
    OS_CHECK(qel_db_duckdb_fatal, ctx, "db_duck_cache_drop: ctx is NULL");
    OS_CHECK(qel_db_duckdb_fatal, entry >= 0 && entry < DB_DUCK_STMT_CACHE_CAP,
             "db_duck_cache_drop: entry outside DB_DUCK_STMT_CACHE_CAP");
    DbDuckStmtEntry* e = &ctx->cache[entry];
    if (e->stmt) duckdb_destroy_prepare(&e->stmt);
    e->stmt = nullptr;
    e->sql_len = 0;
    e->hash = 0;
    e->last_use = 0;
}

int db_duck_run(duckdb_connection conn, const char* sql, const char* label)
{
    duckdb_result res;
    if (duckdb_query(conn, sql, &res) == DuckDBError) {
        if (label) {
            const char* e = duckdb_result_error(&res);
            fprintf(stderr, "%s: %s\n", label, e ? e : "(no error)");
        }
        duckdb_destroy_result(&res);
        return -1;
    }
    duckdb_destroy_result(&res);
    return 0;
}
