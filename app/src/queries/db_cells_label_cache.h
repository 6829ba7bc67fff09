// db_cells_label_cache: the label tables that the label and cell queries cache per DuckDB
// connection, as far as the storage layer needs them: dropping the ones built from a
// dataset whose rows or serve object changed.
// Threads: any thread with a bound DuckDB context; works on that thread's context.
#pragma once
#include <stdint.h>

struct Db;

// Drops the calling thread's cached label tables whose row or column dataset is
// `dataset_id` and forgets that thread's remembered label totals. NULL db is fatal.
void db_cells_label_invalidate_file(Db* db, const uint8_t dataset_id[16]);
