// qel_db_sqlite: the application database (SQLite) below the per-table queries: opening and
// closing connections, fixed statements prepared once per thread and call site, one-shot
// execution, nested transactions and the column helpers of the schema steps.
// Threads: every function works on the calling thread's context (tls_sqlite_ctx); the
// transactions are the UI thread's only.
#pragma once
#include "storage/qel_db_types.h"

#include <stddef.h>
#include <stdint.h>

// ---- Connections. -5 when a file cannot be opened, -1 when a pragma fails, -2 a path that
// does not fit.

// Opens one connection (serialized, read-write; `create` makes a missing file) and applies
// busy_timeout=5000, journal_mode=WAL, synchronous=NORMAL, foreign_keys=ON, and temp_store=MEMORY
// with a 16 MiB page cache (statement journals of batched inserts stay in memory).
int sqlite_open_apply(const char* path, int create, sqlite3** out);
// The handle's own connection: opens `db->sqlite` (creating the file) and binds the handle's
// context to the calling thread.
int db_sqlite_open(Db* db);
// A further connection to an existing file (a worker's); never creates it.
int db_sqlite_open_conn(const char* data_dir, sqlite3** out_conn);
// Finalises every statement registered in the context and empties their variables.
void db_sqlite_ctx_finalize(DbSqliteCtx* ctx);
void db_sqlite_close(Db* db);
void db_sqlite_close_conn(sqlite3** conn);  // NULL or an empty pointer does nothing

// ---- Statements on the calling thread's connection. `db` must not be NULL.
sqlite3* db_sqlite_conn(Db* db);
// Runs one or more statements; -1 after printing the error and the SQL.
int db_sqlite_exec(Db* db, const char* sql);
// Leaves the call site's statement in *slot ready to bind: prepared on the first call of
// this thread, reset with its bindings cleared afterwards. `slot` is the address of a
// `static thread_local sqlite3_stmt*` of the call site; never finalise it yourself.
// 0, or -1 when the text does not prepare (printed; nothing is registered).
int db_stmt(Db* db, sqlite3_stmt** slot, const char* sql);
const char* db_errmsg(Db* db);
// Why the last statement of this thread's connection failed, in the user's words: "the disk is
// full", "the data folder cannot be written", or SQLite's own message.
void db_failure_reason(Db* db, char* out, size_t cap);
int db_changes(Db* db);

// ---- Transactions on the application database, nested up to DB_TX_DEPTH_MAX levels; only
// the outermost begin and commit reach SQLite. The contract for every caller:
// - Each level that began (begin returned 0) ends with exactly one commit or rollback,
//   whatever an inner level did. A begin that returned -1 opened nothing and is not ended.
// - A rollback below the outermost level marks the transaction failed and ends only its own
//   level. Everything written afterwards still goes into the same transaction; the outer
//   levels' commits return 0 as usual, a begin inside the failed transaction returns -1,
//   and the outermost commit rolls the whole transaction back and returns -1. Nothing
//   written after the inner failure survives.
// - An outermost commit that returns -1 (a failed transaction, or a COMMIT the database
//   refused) has already ended the transaction: a db_tx_rollback at depth 0 directly after
//   it is a harmless no-op, so "commit, and roll back if the commit failed" is safe.
// - A commit at depth 0, and a rollback at depth 0 anywhere else, is fatal.
int db_tx_begin(Db* db);
int db_tx_commit(Db* db);
int db_tx_rollback(Db* db);
// Work that must follow the fate of the open transaction, such as files written beside its
// rows: `on_commit` runs right after the outermost COMMIT went through, `on_rollback` when
// the transaction ends any other way (rolled back at any level, refused, ended by the
// database, the connection closed). Either may be NULL. `size` bytes of `data` are copied
// and handed to the one that runs; actions run in the order they were queued. Calling it
// with no transaction open is fatal.
void db_tx_on_end(Db* db, void (*on_commit)(void* data), void (*on_rollback)(void* data), const void* data,
                  size_t size);

// ---- Columns. exists: *out_exists 1 when `table` has a column of exactly that name.
// add_if_absent runs "ALTER TABLE <table> ADD COLUMN <column_def>" when it is missing.
// 0 or -1.
int db_sqlite_column_exists(const char* table, const char* column, uint8_t* out_exists);
int db_sqlite_add_column_if_absent(Db* db, const char* table, const char* column,
                                   const char* column_def);
