// qel_db_duckdb: the analytics database (DuckDB `data.db`): opening it with the program's
// configuration, the main connection, reconnecting, and the prepared-statement cache that
// every DuckDB connection context keeps for its parameterised texts.
// Threads: open/close/recycle on the UI thread; the cache functions on the thread that owns
// the context.
#pragma once
#include "storage/qel_db_types.h"

#include <stddef.h>
#include <stdint.h>

// ---- Database and main connection.
// Moves an old "data.duckdb" (and its log) to "data.db", opens the database with 256MB of
// memory, 2 threads, insertion order not preserved and a 16GB checkpoint threshold, connects,
// sets the home directory and binds the handle's context to the calling thread.
// 0, -2 a path that does not fit, -5 cannot open or connect.
int db_duckdb_open(Db* db);
// The database's own text of why the last db_duckdb_open could not open the file ("" after a
// successful open or another failure).
const char* db_duckdb_open_error(void);
// Sets DuckDB's home directory on the main connection from $HOME (a failure only warns).
void duckdb_set_home_directory(Db* db);
// Destroys every cached statement of the context and zeroes the cache; NULL does nothing.
void db_duck_ctx_reset(DbDuckCtx* ctx);
void db_duckdb_close(Db* db);  // NULL does nothing
// Replaces the main connection by a new one (the cache and label caches die with the old).
// 0, -2 without a database, -5 when the new connection fails.
int db_duckdb_recycle(Db* db);

// Fatal unless the handle is open.
duckdb_database db_get_duckdb_database(Db* db);
duckdb_connection db_duckdb_conn(Db* db);  // the main connection
// Runs SQL whose result is not needed. 0, or -1 after printing "<label>: <error>" (nothing
// when label is NULL, for statements whose failure is expected).
int db_duck_run(duckdb_connection conn, const char* sql, const char* label);

// ---- Statement cache. Texts of at most DB_DUCK_SQL_CAP - 1 bytes are prepared once per
// connection and kept among the DB_DUCK_STMT_CACHE_CAP most recently used; the least
// recently used (the earliest entry among equals) makes room for a new one.
// 64-bit FNV-1a over the bytes, from the program's offset basis 1469598103934665603.
uint64_t db_duck_sql_hash(const char* sql, size_t len);
// Finds or prepares `sql` (`len` bytes, below DB_DUCK_SQL_CAP) on the context's connection
// and marks it used. *out_entry is the cache index for db_duck_cache_drop. The statement
// stays owned by the cache. 0, or -1 when it does not prepare (printed; nothing cached).
int db_duck_cache_get(DbDuckCtx* ctx, const char* sql, size_t len,
                      duckdb_prepared_statement* out_stmt, int* out_entry);
// After a failed execution: destroys the entry's statement so the next use prepares afresh.
void db_duck_cache_drop(DbDuckCtx* ctx, int entry);
