// qel_db_bulk: temporary key tables filled row by row through DuckDB's appender, for sets too
// large to write into SQL text (owned rows and labels of a query, the query code's own tables).
// Threads: any thread with a bound DuckDB context; the table lives on that thread's connection.
#pragma once
#include <duckdb.h>
#include <stdint.h>

enum { DB_BULK_CREATE_CAP = 512 };  // "CREATE OR REPLACE TEMP TABLE <name> <columns>" and its NUL

// Appends the values of row `row` of `rows` and ends the row; 0 on success.
typedef int (*DbBulkFill)(duckdb_appender appender, const void* rows, int32_t row);

// Creates (or replaces) the temporary table `table_name` with the column list `create_sql`
// (SQL text starting with "(", such as "(i BIGINT)") on the calling thread's connection and
// fills `row_count` rows through `fill`. With a row count of 0, rows and fill may be NULL and
// the table is left empty. 0, or -1 after printing the reason; a statement stopped by an
// interrupt fails silently.
int db_bulk_populate(const char* table_name, const char* create_sql, const void* rows,
                     int32_t row_count, DbBulkFill fill);
