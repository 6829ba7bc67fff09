// db_query_rows: small pieces the per-user content queries share: reading text and id columns
// into the caller's arena, binding texts, and the attachment files that deleted rows own,
// which are removed only once the deleting transaction has committed; and the one line a
// start-up sweep prints.
// Owns nothing. Threads: UI thread only.
#pragma once
#include <stdint.h>
#include <stddef.h>

struct Arena;
struct Db;
struct sqlite3_stmt;

// An arena copy of text column `col` with its length; NULL (length 0) for a NULL column.
char* db_col_text(Arena* arena, sqlite3_stmt* st, int col, uint64_t* out_len);
// As db_col_text, but a NULL column gives the empty text.
char* db_col_text_or_empty(Arena* arena, sqlite3_stmt* st, int col, uint64_t* out_len);
// Column `col` read as an id text into 16 bytes; -6 when it is NULL or not an id.
int db_col_id(sqlite3_stmt* st, int col, uint8_t out[16]);
// Binds a text, NULL as ''; SQLITE_OK or the bind's code.
int db_bind_text_or_empty(sqlite3_stmt* st, int col, const char* text);

// The attachment files of rows a batch deletes. A `cell_contents` row owns the file its
// `file_id` names when that name is the row's own id, or the id followed by '.' and a version
// (as uploads write them); DB_OWNS_FILE_SQL is that condition for a WHERE clause.
#define DB_OWNS_FILE_SQL "(file_id = id OR substr(file_id, 1, 37) = id || '.')"
// Runs `st` (bound by the caller: the file_id of the rows about to be deleted that own a file)
// to the end, inside the deleting transaction, and queues the removal of each named file for
// after the outermost commit: a rolled back batch keeps its rows and so must keep their files.
// 0, or -1 when a step fails.
int db_owned_files_drop_on_commit(Db* db, sqlite3_stmt* st);

// Decodes the current row into `item`: 0, or -6 when it cannot be decoded.
typedef int (*DbRowScan)(Arena* arena, sqlite3_stmt* st, void* item);
// A counted listing of one user's rows (per cell when per_cell: the hashes bind as 2 and 3):
// the count statement, then at most that many rows of the ordered select, each decoded by
// `scan` into zeroed records of `item_size` bytes. 0 (*items NULL when none), -1 when the count
// does not come back, -6 when a row cannot be decoded (nothing returned then). `user` is the
// canonical user id text.
int db_list_user_rows(Db* db, Arena* arena, const char* user, bool per_cell, uint64_t row_hash, uint64_t col_hash,
                      sqlite3_stmt** count_st, const char* count_sql, sqlite3_stmt** rows_st, const char* rows_sql,
                      size_t item_size, DbRowScan scan, void** items, uint64_t* count);

// One row of a user's by its id, the table's key: `select_sql` ends in "WHERE id = ? AND user_id
// = ?" and `scan` decodes the row into `item`. Any form of either id. 0 found, 1 none, -2 an id
// or user id that is not an id, -1 database, -6 a row that cannot be decoded.
int db_get_user_row(Db* db, Arena* arena, const char* user_id, const char* id, sqlite3_stmt** st,
                    const char* select_sql, DbRowScan scan, void* item);

// ---- Start-up sweeps. Prints "boot sweep: <name> purged <n> orphan row(s)" when a sweep
// changed rows, or one WARN line with its code when it failed; start-up goes on either way.
void db_boot_sweep_report(const char* name, int rc, uint64_t count);
// Removes "<dir>/<name>" when it is a regular file last changed before `started_at` (seconds
// since the epoch), printing "boot sweep: removed <label>/<name> (<why>)". True when removed.
bool db_boot_sweep_file(const char* dir, const char* label, const char* name, int64_t started_at, const char* why);
