#include "storage/qel_db.h"

#include "storage/db_query_assets.h"
#include "storage/db_serve.h"

#include "core/app_string.h"
#include "platform/os/os_crash.h"
#include "storage/db.h"
#include "storage/db_datadir.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_sqlite.h"

#include <errno.h>
#include <fcntl.h>
#include <initializer_list>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

OS_FATAL_MODULE(qel_db, "app/src/storage/qel_db.cpp")

thread_local DbSqliteCtx* tls_sqlite_ctx = nullptr;
thread_local DbDuckCtx* tls_duck_ctx = nullptr;

// The one handle of the process and the flag that it is taken.
static struct {
    Db db;
    uint8_t taken;
} s_qel_db;

// ---- Handle ----------------------------------------------------------------------------

// Which database a failed step of the open was working on.
enum QelDbFailed { QEL_DB_FAILED_SQLITE = 1, QEL_DB_FAILED_DUCKDB = 2, QEL_DB_FAILED_EITHER = 3 };

static void qel_db__explain_open_failure(const char* data_dir, int failed);

// A failure of the databases themselves (not of the directory): explained, then returned.
static int qel_db__open_failed(Db* db, int rc, int failed)
{
    qel_db__explain_open_failure(db->data_dir, failed);
    return rc;
}

// Whether the file begins with `magic` at `offset`; a missing or empty file says nothing.
static bool qel_db__file_lacks_magic(const char* path, long offset, const char* magic, size_t len)
{
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    char head[32] = {};
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    if (n == 0) return false;
    return n < (size_t)offset + len || memcmp(head + offset, magic, len) != 0;
}

static bool qel_db__writable(const char* path)
{
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

// Whether an open connection's quick check finds a fault (or cannot run for damage); `say`
// prints SQLite's own finding first.
static bool qel_db__quick_check_fails(sqlite3* conn, bool say = false)
{
    sqlite3_stmt* check = nullptr;
    int rc = sqlite3_prepare_v2(conn, "PRAGMA quick_check(1);", -1, &check, nullptr);
    bool damaged = false;
    if (rc == SQLITE_OK && (rc = sqlite3_step(check)) == SQLITE_ROW) {
        const char* verdict = (const char*)sqlite3_column_text(check, 0);
        damaged = !verdict || strcmp(verdict, "ok") != 0;
        if (damaged && say) fprintf(stderr, "db_open: quick check: %s\n", verdict ? verdict : "(no answer)");
        rc = SQLITE_OK;
    }
    sqlite3_finalize(check);
    bool refused = (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
    if (refused && say) fprintf(stderr, "db_open: quick check: %s\n", sqlite3_errmsg(conn));
    return damaged || refused;
}

// Whether the application database reads as damaged: it does not open as a database, or its
// quick check finds a fault. A missing or empty file (a new database) and a file that cannot be
// read for another reason (a lock, permissions) say nothing.
static bool qel_db__sqlite_damaged(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size == 0) return false;
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path, &conn, SQLITE_OPEN_READONLY, nullptr);
    bool damaged = rc == SQLITE_OK ? qel_db__quick_check_fails(conn) : false;
    sqlite3_close_v2(conn);
    return damaged || (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB;
}

// Whether DuckDB refused the analytics database for its contents: a bad block checksum, a
// file cut short, or one that is no database at all.
static bool qel_db__duckdb_damaged(void)
{
    const char* text = db_duckdb_open_error();
    static const char* const signs[] = {"Corrupt", "corrupt", "checksum", "Could not read enough bytes",
                                        "not a valid DuckDB database"};
    for (const char* sign : signs)
        if (strstr(text, sign)) return true;
    return false;
}

static void qel_db__say_damaged(const char* path)
{
    fprintf(stderr, "The database file %s is damaged or is not a Brindlecot database. Restore it from a backup, or "
                    "move it out of the data folder to start with an empty one.\n",
            path);
}

// After a failed open, the database's own text has been printed; this adds one sentence in
// the user's words when the cause is plain: a folder or file that cannot be written, or a
// database file that is not one or is damaged. `failed` names the database the failing step
// worked on.
static void qel_db__explain_open_failure(const char* data_dir, int failed)
{
    char sqlite_path[DB_PATH_CAP], duck_path[DB_PATH_CAP];
    if (db_path_in_dir(sqlite_path, data_dir, "brindlecot.db") != 0 ||
        db_path_in_dir(duck_path, data_dir, "data.db") != 0)
        return;
    if (!db_datadir_fits(data_dir)) {
        fprintf(stderr, "The data folder path is too long (%zu characters): Brindlecot's database files need a "
                        "shorter one. Choose a data folder with a shorter path.\n",
                strlen(data_dir));
        return;
    }
    if (faccessat(AT_FDCWD, data_dir, W_OK, AT_EACCESS) != 0 && (errno == EROFS || errno == EACCES)) {
        fprintf(stderr, "The data folder %s is read-only: Brindlecot needs to write its databases there.\n",
                data_dir);
        return;
    }
    for (const char* path : {sqlite_path, duck_path}) {
        if (!qel_db__writable(path)) {
            fprintf(stderr, "The database file %s is read-only: Brindlecot needs to write to it.\n", path);
            return;
        }
    }
    // SQLite's header text, and DuckDB's magic bytes after its 8-byte checksum.
    if (qel_db__file_lacks_magic(sqlite_path, 0, "SQLite format 3", 16)) {
        qel_db__say_damaged(sqlite_path);
        return;
    }
    if (qel_db__file_lacks_magic(duck_path, 8, "DUCK", 4)) {
        qel_db__say_damaged(duck_path);
        return;
    }
    // Damage past the headers: a file cut short, pages or blocks that do not read.
    if ((failed & QEL_DB_FAILED_SQLITE) && qel_db__sqlite_damaged(sqlite_path)) qel_db__say_damaged(sqlite_path);
    else if ((failed & QEL_DB_FAILED_DUCKDB) && qel_db__duckdb_damaged()) qel_db__say_damaged(duck_path);
}

Db* db_create(const char* data_dir, int* out_open_rc)
{
    OS_CHECK(qel_db_fatal, !s_qel_db.taken, "db_create: only one Db is supported");
    memset(&s_qel_db.db, 0, sizeof s_qel_db.db);
    s_qel_db.taken = 1;
    int rc = db_open(&s_qel_db.db, data_dir);
    if (out_open_rc) *out_open_rc = rc;
    return &s_qel_db.db;
}

int db_open(Db* out_db, const char* data_dir)
{
    OS_CHECK(qel_db_fatal, out_db, "db_open: out_db is NULL");
    OS_CHECK(qel_db_fatal, data_dir, "db_open: data_dir is NULL");
    OS_CHECK(qel_db_fatal, data_dir[0], "db_open: data_dir is empty");

    // 1. Nothing of an earlier open survives.
    memset(out_db, 0, sizeof *out_db);
    size_t len = strlen(data_dir);
    if (len >= DB_DATADIR_CAP) {
        fprintf(stderr, "db_open: data_dir too long (%zu >= %zu)\n", len, (size_t)DB_DATADIR_CAP);
        return -2;
    }
    memcpy(out_db->data_dir, data_dir, len + 1);

    // 2. The directory and its parents.
    int rc = db_datadir_ensure(out_db->data_dir);
    if (rc != 0) return rc;

    // 3-4. Both databases. The model database is small: SQLite's quick check reads all of it,
    // so damage past its first pages is refused here rather than written into.
    rc = db_sqlite_open(out_db);
    if (rc != 0) return qel_db__open_failed(out_db, rc, QEL_DB_FAILED_SQLITE);
    if (qel_db__quick_check_fails(out_db->sqlite, true)) {
        char sqlite_path[DB_PATH_CAP];
        if (db_path_in_dir(sqlite_path, out_db->data_dir, "brindlecot.db") == 0) qel_db__say_damaged(sqlite_path);
        db_sqlite_close(out_db);
        return -5;
    }
    rc = db_duckdb_open(out_db);
    if (rc != 0) {
        db_sqlite_close(out_db);
        return qel_db__open_failed(out_db, rc, QEL_DB_FAILED_DUCKDB);
    }

    // 5-6. Both must answer before anything relies on them.
    char* err = nullptr;
    if (sqlite3_exec(out_db->sqlite, "SELECT 1;", nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "db_open: post-open SQLite ping failed: %s\n",
                err ? err : sqlite3_errmsg(out_db->sqlite));
        sqlite3_free(err);
        db_duckdb_close(out_db);
        db_sqlite_close(out_db);
        return qel_db__open_failed(out_db, -5, QEL_DB_FAILED_SQLITE);
    }
    duckdb_result res;
    if (duckdb_query(out_db->duck_conn, "SELECT 1;", &res) != DuckDBSuccess) {
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "db_open: post-open DuckDB ping failed: %s\n", e ? e : "(no error)");
        duckdb_destroy_result(&res);
        db_duckdb_close(out_db);
        db_sqlite_close(out_db);
        return qel_db__open_failed(out_db, -5, QEL_DB_FAILED_DUCKDB);
    }
    duckdb_destroy_result(&res);

    // 7.
    out_db->is_open = 1;
    OS_CHECK(qel_db_fatal, out_db->sqlite, "db_open: post-open sqlite is NULL");
    OS_CHECK(qel_db_fatal, out_db->duck_conn, "db_open: post-open duckdb is NULL");

    // 8. Schema.
    rc = db_migrate(out_db, &DB_SCHEMA);
    if (rc != 0) {
        db_duckdb_close(out_db);
        db_sqlite_close(out_db);
        out_db->is_open = 0;
        return qel_db__open_failed(out_db, rc, QEL_DB_FAILED_EITHER);
    }
    // Start-up repairs of the dataset tables; each reports its own failures and none of them
    // keeps the databases from opening.
    (void)db_drop_dataset_rn_indexes(out_db);
    (void)db_sweep_unfinished_uploads(out_db);
    (void)db_backfill_serve_views(out_db);
    return 0;
}

void db_destroy(Db* db)
{
    if (!db) return;
    OS_CHECK(qel_db_fatal, db == &s_qel_db.db, "db_destroy: foreign Db pointer");
    if (db->is_open) {
        // An unwinding transaction was already rolled back by its inner level.
        if (db->tx_depth > 0) db_sqlite_exec(db, "ROLLBACK;");
        db->tx_depth = 0;
        db->tx_failed = 0;
        db->tx_rollback_noop = 0;
        db_duckdb_close(db);
        db_sqlite_close(db);
        db->is_open = 0;
    }
    s_qel_db.taken = 0;
}

const char* db_get_data_dir(Db* db)
{
    OS_CHECK(qel_db_fatal, db && db->is_open, "db_get_data_dir: db is not open");
    return db->data_dir;
}

bool db_datadir_fits(const char* data_dir)
{
    if (!data_dir || !data_dir[0] || strlen(data_dir) >= DB_DATADIR_CAP) return false;
    char sqlite_path[DB_PATH_CAP], duck_path[DB_PATH_CAP];
    if (db_path_in_dir(sqlite_path, data_dir, "brindlecot.db") != 0 ||
        db_path_in_dir(duck_path, data_dir, "data.db") != 0)
        return false;
    // SQLite's pager refuses a file whose name leaves no room for its "-journal" suffix.
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    return vfs && strlen(sqlite_path) + 8 <= (size_t)vfs->mxPathname;
}

int db_path_in_dir(char out[DB_PATH_CAP], const char* data_dir, const char* name)
{
    OS_CHECK(qel_db_fatal, out, "db_path_in_dir: out is NULL");
    OS_CHECK(qel_db_fatal, data_dir, "db_path_in_dir: data_dir is NULL");
    OS_CHECK(qel_db_fatal, name, "db_path_in_dir: name is NULL");
    size_t len = strlen(data_dir);
    while (len > 0 && data_dir[len - 1] == '/') len--;
    int n = snprintf(out, DB_PATH_CAP, "%.*s/%s", (int)len, data_dir, name);
    if (n < 0 || n >= DB_PATH_CAP) {
        out[0] = 0;
        return -2;
    }
    return 0;
}

// ---- Ids -------------------------------------------------------------------------------

char* db_uuid_to_str(Arena* arena, const uint8_t id[16])
{
    OS_CHECK(qel_db_fatal, arena, "db_uuid_to_str: arena is NULL");
    OS_CHECK(qel_db_fatal, id, "db_uuid_to_str: uuid is NULL");
    static const char digits[] = "0123456789abcdef";
    char* out = (char*)arena_alloc(arena, 37);
    int at = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = digits[id[i] >> 4];
        out[at++] = digits[id[i] & 15];
    }
    out[at] = 0;
    return out;
}

// A digit of the lower-case id text.
static int qel_db__hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

int db_uuid_from_str(const char* s, uint8_t out[16])
{
    OS_CHECK(qel_db_fatal, s, "db_uuid_from_str: s is NULL");
    OS_CHECK(qel_db_fatal, out, "db_uuid_from_str: out is NULL");
    // Either letter case reads; the all-zero id is a stored "none" and reads as zero bytes.
    char text[UUID_TEXT_SIZE];
    if (strcmp(s, UUID_NONE_TEXT) == 0) memcpy(text, UUID_NONE_TEXT, UUID_TEXT_SIZE);
    else if (!uuid_canonical_from_text(text, s)) return -2;
    uint8_t bytes[16];
    int nibble = 0;
    for (int i = 0; i < UUID_TEXT_SIZE - 1; i++) {
        if (text[i] == '-') continue;
        int v = qel_db__hex_value(text[i]);
        if (nibble % 2 == 0) bytes[nibble / 2] = (uint8_t)(v << 4);
        else bytes[nibble / 2] |= (uint8_t)v;
        nibble++;
    }
    memcpy(out, bytes, 16);
    return 0;
}
