// db_query_column_histogram: the distribution of a number or date column of a data file over
// DB_COLUMN_HISTOGRAM_BINS equal-width bins, read from its serve object, drawn behind a range
// filter.
// Threads: UI thread only (the Db's own DuckDB connection).
#pragma once
#include <stdint.h>

struct Db;

enum { DB_COLUMN_HISTOGRAM_BINS = 50 };

// Counts of the values that convert (dates as days since 1970-01-01), bin i holding
// floor((v - min) * 50 / (max - min)), the maximum and values rounded past it in bin 49, and
// every value in bin 0 when max does not exceed min. Counts saturate at 4294967295;
// *out_max_count is the largest. 0; -2 a type other than number or date, or an empty id or
// name; -1 the query text does not fit, or the query failed (printed); counts are zero on
// failure. `bins` must be DB_COLUMN_HISTOGRAM_BINS; NULL pointers are fatal.
int db_get_column_histogram(Db* db, const char* asset_id_str, const char* column_name, int32_t column_type,
                            int32_t bins, uint32_t* out_counts, uint32_t* out_max_count);
