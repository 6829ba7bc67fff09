// qel_db: the one database handle of the process: creating, opening and destroying it (the
// application database `brindlecot.db` and the analytics database `data.db` in the data
// directory), the thread-local connection contexts, and the text form of 16-byte ids.
// Threads: create/open/destroy on the UI thread only; the id conversions on any thread.
#pragma once
#include "storage/qel_db_types.h"

#include <stddef.h>
#include <stdint.h>

// The calling thread's connection contexts. db_sqlite_open / db_duckdb_open bind the handle's
// own; a worker binds the pair it owns when it starts and unbinds them before it ends.
extern thread_local DbSqliteCtx* tls_sqlite_ctx;
extern thread_local DbDuckCtx* tls_duck_ctx;

// ---- Handle. All return 0 or a negative code: -1 a database error (printed), -2 a path that
// does not fit, -5 a file or connection that cannot be opened, -6 the schema version row is
// missing, -7 the schema version cannot be brought to the current one.

// Takes the one handle (fatal while it is taken) and opens it; *out_open_rc (may be NULL)
// receives db_open's code. The handle is returned either way and must go to db_destroy.
Db* db_create(const char* data_dir, int* out_open_rc);
// Zeroes the record, makes the data directory, opens both databases, brings the schema up to
// date. On failure everything opened is closed again.
int db_open(Db* out_db, const char* data_dir);
// Rolls back an open transaction, closes both databases and frees the handle for another
// db_create. NULL does nothing. Runs on the opening thread after every other thread has
// closed its connections.
void db_destroy(Db* db);

// Fatal unless the handle is open.
const char* db_get_data_dir(Db* db);

// "<data_dir>/<name>" with every trailing '/' of the directory removed, into DB_PATH_CAP
// bytes. 0, or -2 when it does not fit.
int db_path_in_dir(char out[DB_PATH_CAP], const char* data_dir, const char* name);
// Whether the databases can live in `data_dir`: it holds at most 511 characters, and both
// database paths fit, the application database's also within the longest path SQLite opens
// (a few characters less than the data directory limit allows).
bool db_datadir_fits(const char* data_dir);

// ---- Ids. The text form is 36 lower-case hexadecimal characters in the 8-4-4-4-12 layout.
// to_str returns 37 bytes of arena memory. from_str accepts either case; -2 unless the text
// has exactly that layout.
char* db_uuid_to_str(Arena* arena, const uint8_t id[16]);
int db_uuid_from_str(const char* s, uint8_t out[16]);
