// db_query_column_range: the smallest and largest value of a number or date column of a data
// file, read from its serve object (so with the overlay edits), for the range filters.
// Threads: UI thread only (the Db's own DuckDB connection).
#pragma once
#include <duckdb.h>
#include <stddef.h>
#include <stdint.h>

struct Db;

// Column types the statistics accept.
enum { DB_COLUMN_TYPE_NUMBER = 1, DB_COLUMN_TYPE_DATE = 2 };

// Writes the minimum and maximum as DuckDB's text of the values ("12.5", "2024-01-31"); both
// empty when the column holds no value that converts. 0; -2 a type other than number or date,
// or an empty id or name; -1 the query text does not fit, or the query failed (printed), with
// both outputs empty. NULL pointers and zero capacities are fatal.
int db_get_column_range(Db* db, const char* asset_id_str, const char* column_name, int32_t column_type,
                        char* out_min, size_t out_min_cap, char* out_max, size_t out_max_cap);

// The text of column `column` of the result's first row into `out`; NULL gives "". Fatal when
// it does not fit `cap` with its NUL.
void copy_value_or_empty(duckdb_result* result, idx_t column, char* out, size_t cap);

// `name` as a double-quoted identifier (inner quotes doubled) into `out` of `cap` bytes.
// False when it does not fit. Shared with the histogram.
bool db_column_stats_quote_ident(const char* name, char* out, size_t cap);
// "serve_" + the file id with '-' turned into '_', into `out` of `cap` bytes. False when the id
// is not id text or does not fit (the callers then answer -2). Shared with the histogram.
bool db_column_stats_table_name(const char* asset_id_str, char* out, size_t cap);
