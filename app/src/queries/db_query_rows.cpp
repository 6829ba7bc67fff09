/*
 * Gives query code common steps for turning SQLite rows into records: copying columns into an
 * arena, parsing ids, and running a select whose rows a caller's scan function decodes. The
 * single-row and list functions handle binding, stepping and resetting, so a scan only reads
 * columns and reports whether they made sense. Two further helpers serve the start-up sweeps by
 * reporting their results and removing old files.
 */
#include "queries/db_query_rows.h"

#include "core/app_string.h"
#include "core/arena.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_attachments.h"
#include "queries/db_query_maps.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

OS_FATAL_MODULE(db_query_rows, "app/src/queries/db_query_rows.cpp")

#define CHECK(cond, msg) OS_CHECK(db_query_rows_fatal, cond, msg)

enum { DB_SWEEP_PATH_CAP = 640 };  // a data directory of up to 511 bytes, a folder and a name

// Copies the column because SQLite's pointer lasts only until the next step or reset. SQL NULL
// gives nullptr and length 0; an empty string gives an allocated "" with the same length.
char* db_col_text(Arena* arena, sqlite3_stmt* st, int col, uint64_t* out_len)
{
    CHECK(arena && st, "db_col_text: argument is NULL");
    const unsigned char* v = sqlite3_column_text(st, col);
    if (out_len) *out_len = 0;
    if (!v) return nullptr;
    // Asked after sqlite3_column_text, so it is the size of the UTF-8 text just returned, without
    // the NUL.
    size_t n = (size_t)sqlite3_column_bytes(st, col);
    char* out = (char*)arena_alloc(arena, n + 1);
    memcpy(out, v, n);
    out[n] = 0;
    if (out_len) *out_len = n;
    return out;
}

// For callers that need no NULL test; db_col_text has already set *out_len to 0 when the empty
// string is substituted.
char* db_col_text_or_empty(Arena* arena, sqlite3_stmt* st, int col, uint64_t* out_len)
{
    char* t = db_col_text(arena, st, col, out_len);
    if (t) return t;
    t = (char*)arena_alloc(arena, 1);
    t[0] = 0;
    return t;
}

// A NULL column and a text that does not parse both give -6, the code for a stored row that cannot
// be decoded.
int db_col_id(sqlite3_stmt* st, int col, uint8_t out[16])
{
    CHECK(st, "db_col_id: stmt is NULL");
    const char* v = (const char*)sqlite3_column_text(st, col);
    if (!v || db_uuid_from_str(v, out) != 0) return -6;
    return 0;
}

// Stores NULL as "". The result is SQLite's own code, to be compared with SQLITE_OK.
int db_bind_text_or_empty(sqlite3_stmt* st, int col, const char* text)
{
    CHECK(st, "db_bind_text_or_empty: stmt is NULL");
    return sqlite3_bind_text(st, col, text ? text : "", -1, SQLITE_TRANSIENT);
}

// The caller binds the select, whose first column must be the file name. If a step fails midway
// the result is -1, yet names already handed to att_file_drop_at_end are not taken back here.
int db_owned_files_drop_on_commit(Db* db, sqlite3_stmt* st)
{
    CHECK(db && st, "db_owned_files_drop_on_commit: argument is NULL");
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char* name = (const char*)sqlite3_column_text(st, 0);
        if (name) att_file_drop_at_end(db, name, true);
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : -1;
}

// The user is ?1 and, for per-cell queries, the hashes are ?2 and ?3. SQLite integers are signed,
// so a hash of 0xFFFFFFFFFFFFFFFF is bound as -1; stored hashes must have gone through the same
// cast to match.
static bool db_query_rows__bind_key(sqlite3_stmt* st, const char* user, bool per_cell, uint64_t row_hash,
                                    uint64_t col_hash)
{
    bool ok = sqlite3_bind_text(st, 1, user, -1, SQLITE_TRANSIENT) == SQLITE_OK;
    if (per_cell) {
        ok = ok && sqlite3_bind_int64(st, 2, (int64_t)row_hash) == SQLITE_OK;
        ok = ok && sqlite3_bind_int64(st, 3, (int64_t)col_hash) == SQLITE_OK;
    }
    return ok;
}

// Returns 0 with the item filled, 1 for no such row, -1 for a database error, -2 for a malformed
// id and -6 when the scan rejects the row. The select must take the row id as ?1 and the user as
// ?2, unlike the lists, where the user comes first.
int db_get_user_row(Db* db, Arena* arena, const char* user_id, const char* id, sqlite3_stmt** st,
                    const char* select_sql, DbRowScan scan, void* item)
{
    CHECK(db && arena && st && select_sql && scan && item, "db_get_user_row: argument NULL");
    char user[UUID_TEXT_SIZE], key[UUID_TEXT_SIZE];
    if (!user_id || db_user_id_text(arena, user_id, user) != 0 || !id || !uuid_canonical_from_text(key, id)) return -2;
    if (db_stmt(db, st, select_sql) != 0) return -1;
    int rc = -1;
    if (sqlite3_bind_text(*st, 1, key, 36, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_bind_text(*st, 2, user, -1, SQLITE_TRANSIENT) == SQLITE_OK) {
        int step = sqlite3_step(*st);
        rc = step == SQLITE_ROW ? (scan(arena, *st, item) == 0 ? 0 : -6) : step == SQLITE_DONE ? 1 : -1;
    }
    sqlite3_reset(*st);
    return rc;
}

// Counts first, then allocates one zeroed block and scans each row into its place. Both statements
// get the same binds, so their conditions must agree.
int db_list_user_rows(Db* db, Arena* arena, const char* user, bool per_cell, uint64_t row_hash, uint64_t col_hash,
                      sqlite3_stmt** count_st, const char* count_sql, sqlite3_stmt** rows_st, const char* rows_sql,
                      size_t item_size, DbRowScan scan, void** items, uint64_t* count)
{
    CHECK(db && arena && user && count_st && count_sql && rows_st && rows_sql && scan && items && count,
          "db_list_user_rows: argument is NULL");
    *items = nullptr;
    *count = 0;
    if (db_stmt(db, count_st, count_sql) != 0) return -1;
    if (!db_query_rows__bind_key(*count_st, user, per_cell, row_hash, col_hash)) return -1;
    int step = sqlite3_step(*count_st);
    int64_t total = step == SQLITE_ROW ? sqlite3_column_int64(*count_st, 0) : -1;
    sqlite3_reset(*count_st);
    if (total < 0) return -1;
    if (total == 0) return 0;
    if (db_stmt(db, rows_st, rows_sql) != 0) return -1;
    if (!db_query_rows__bind_key(*rows_st, user, per_cell, row_hash, col_hash)) return -1;
    // Row n starts at n * item_size: with items of 48 bytes, the third begins at byte 96.
    uint8_t* block = (uint8_t*)arena_alloc(arena, (size_t)total * item_size);
    memset(block, 0, (size_t)total * item_size);
    int64_t n = 0;
    int rc = 0;
    // The bound on n protects the block if the second select yields more rows than were counted;
    // with fewer, *count is simply smaller.
    while (n < total && sqlite3_step(*rows_st) == SQLITE_ROW) {
        if (scan(arena, *rows_st, block + (size_t)n * item_size) != 0) {
            rc = -6;
            break;
        }
        n++;
    }
    sqlite3_reset(*rows_st);
    // After a rejected row the outputs stay NULL and 0, so no partial list gets out; the block
    // remains in the arena.
    if (rc != 0) return rc;
    *items = block;
    *count = (uint64_t)n;
    return 0;
}

// A sweep that succeeded and changed nothing prints no line.
void db_boot_sweep_report(const char* name, int rc, uint64_t count)
{
    if (rc != 0)
        fprintf(stderr,
                "WARN: boot sweep '%s' failed (code %d); orphan indicators may persist until next successful "
                "sweep.\n",
                name, rc);
    else if (count > 0)
        fprintf(stderr, "boot sweep: %s purged %zu orphan row(s)\n", name, (size_t)count);
}

// Removes dir/name only if it is a regular file last changed before started_at; `label` and `why`
// are just for the printed line.
bool db_boot_sweep_file(const char* dir, const char* label, const char* name, int64_t started_at, const char* why)
{
    CHECK(dir && label && name && why, "db_boot_sweep_file: argument is NULL");
    char path[DB_SWEEP_PATH_CAP];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n <= 0 || n >= (int)sizeof path) return false;
    struct stat sb;
    // lstat does not follow links, so a symbolic link is not a regular file here and stays. Times
    // are whole seconds: with started_at 1000, a file from 999 goes and one from 1000 is kept.
    if (lstat(path, &sb) != 0 || !S_ISREG(sb.st_mode) || (int64_t)sb.st_mtime >= started_at) return false;
    if (unlink(path) != 0) return false;
    fprintf(stderr, "boot sweep: removed %s/%s (%s)\n", label, name, why);
    return true;
}
