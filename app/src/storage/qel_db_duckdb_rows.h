// qel_db_duckdb_rows: runs a built query (SqlBuf) with its bound parameters on the calling
// thread's DuckDB connection and hands the result to the caller; parameterised texts under
// 8 KiB go through the connection's prepared-statement cache.
// Threads: any thread with a bound DuckDB context (the UI thread, a worker).
#pragma once
#include "storage/qel_db_sqlgen.h"

#include <duckdb.h>
#include <stdint.h>

struct Db;

// 0 with the result in *out (the caller reads it and calls duckdb_destroy_result); -1 on a
// failed prepare, query or execution, printed once with DuckDB's text unless the statement was
// interrupted (a cancelled job), and with nothing left to destroy. A buffer whose key tables
// could not be made, or whose text or parameters overflowed, is refused with -1 without running. Texts of CELLS_SQL_CAP bytes or more
// are a programming error.
int duckdb_exec_query(Db* db, const SqlBuf* sb, duckdb_result* out);
