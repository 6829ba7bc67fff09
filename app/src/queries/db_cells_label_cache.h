// db_cells_label_cache: the label tables that the label and cell queries cache per DuckDB
// connection, as far as the storage layer needs them: dropping the ones built from a
// dataset whose rows or serve object changed, on this thread and on the database workers.
// Threads: any thread with a bound DuckDB context (else the Db's own context is used).
#pragma once
#include <stdint.h>

struct Db;

// Drops the calling thread's cached label tables whose row or column dataset is
// `dataset_id`, forgets that thread's remembered label totals, and queues the id for both
// database workers, which drop theirs before their next job. NULL db is fatal.
void db_cells_label_invalidate_file(Db* db, const uint8_t dataset_id[16]);
// The same on the calling thread only: the workers' per-item invalidation callback.
void db_cells_label_invalidate_file_local(Db* db, const uint8_t dataset_id[16]);
// Every cached label table and total of the calling thread: the workers' invalidate-all
// callback.
void db_cells_label_drop_all(Db* db);

// Registers db_cells_label_invalidate_file_local as the storage layer's announcement of
// changed data (db_data_changed_announce), which also queues the workers' invalidations.
// The start-up calls it once where the workers start; test fixtures call it too.
void db_queries_register_storage_callbacks(void);
