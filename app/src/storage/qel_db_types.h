// qel_db_types: the records of the database layer that every storage and query module shares:
// the one handle `Db`, the per-thread connection contexts with their statement registry and
// DuckDB statement cache, the schema descriptor and the head of a background database job.
// Threads: plain records; each field says which thread may touch it.
#pragma once
#include "core/arena.h"
#include "storage/db_datadir.h"

#include <duckdb.h>
#include <sqlite3.h>
#include <stdint.h>

enum {
    DB_PATH_CAP = 544,             // a database file path: data directory, '/', file name
    DB_STMT_REG_CAP = 256,         // fixed SQLite statements one thread may register
    DB_TX_DEPTH_MAX = 8,           // nesting of application-database transactions
    DB_DUCK_STMT_CACHE_CAP = 8,    // prepared DuckDB texts kept per connection
    DB_DUCK_SQL_CAP = 8192,        // a cached DuckDB text holds at most 8,191 bytes
    DB_LABEL_CACHE_SLOTS = 16,     // label-cache temporary tables per DuckDB connection
    DB_LABELS_COUNT_ENTRIES = 32,  // remembered label totals per DuckDB connection
    DB_LABEL_PROBE_ENTRIES = 16,   // remembered label-column probes per DuckDB connection
};

// ---- Label-cache area of a DuckDB context. The label queries own the contents; the
// connection code only forgets them all when the connection is replaced, because the
// temporary tables they name die with it.
struct LabelCacheSlot {
    uint64_t config_hash;  // configuration the table was built for; 0 = free slot
    uint64_t last_use;     // the context's label_use at the last build or hit
    uint64_t generation;   // Db dataset generation read just before the build
    uint8_t is_matrix;     // one table serves both axes
    uint8_t axis;          // 0 rows, 1 columns
    uint8_t row_asset_id[16];
    uint8_t col_asset_id[16];
};

// A remembered label total of one labels request (without its window and pins).
struct LabelsCountEntry {
    uint64_t labels_key;  // 0 = free
    int64_t total;
    uint64_t last_use;
    uint64_t generation;  // Db dataset generation read when the count began
};

// What a label table's build must keep for one (data file, key column, label column), as the
// probe of that file's serve table found it at `generation`.
struct LabelProbeEntry {
    uint64_t probe_key;   // 0 = free
    uint64_t generation;  // Db dataset generation read before the probe
    uint64_t last_use;
    uint8_t keep;         // DB_LABEL_KEEP_* bits (queries/db_cells_label_cache.h)
};

// ---- Per-thread contexts. A thread finds its own through tls_sqlite_ctx / tls_duck_ctx
// (qel_db.h); every database function runs on the calling thread's connections.

// The SQLite connection of one thread and the thread-local statement variables that
// db_stmt prepared on it (their addresses), finalised together when the connection closes.
struct DbSqliteCtx {
    sqlite3* conn;
    sqlite3_stmt** slots[DB_STMT_REG_CAP];
    int32_t count;
};

// One prepared DuckDB text; `stmt` 0 means the entry is free.
struct DbDuckStmtEntry {
    duckdb_prepared_statement stmt;
    char sql[DB_DUCK_SQL_CAP];
    uint32_t sql_len;
    uint64_t hash;
    uint64_t last_use;  // value of the context's tick at the last use
};

// The DuckDB connection of one thread with its statement cache and label-cache area.
struct DbDuckCtx {
    duckdb_connection conn;
    DbDuckStmtEntry cache[DB_DUCK_STMT_CACHE_CAP];
    uint64_t tick;
    int32_t exec_count;         // queries completed on `conn` since it was made
    int32_t recycle_threshold;  // reconnect after that many queries; 0 never
    LabelCacheSlot label_slots[DB_LABEL_CACHE_SLOTS];
    uint64_t label_use;        // incremented before every build and hit
    uint64_t label_builds;     // statistics, read by nothing but tests
    uint64_t label_hits;
    uint64_t label_evictions;
    LabelsCountEntry label_counts[DB_LABELS_COUNT_ENTRIES];
    uint64_t count_use;
    uint64_t count_hits;
    uint64_t count_misses;
    LabelProbeEntry label_probes[DB_LABEL_PROBE_ENTRIES];
    uint64_t probe_use;
    uint64_t label_probes_run;  // statistics, read by nothing but tests
};

// Work queued on the open transaction (db_tx_on_end): one of the two runs when it ends.
struct DbTxEndAction {
    void (*on_commit)(void* data);
    void (*on_rollback)(void* data);
    void* data;  // in Db.tx_arena
};

// ---- The one database handle of the process (db_create / db_destroy). The connections and
// contexts in it belong to the thread that opened it (the UI thread).
struct Db {
    sqlite3* sqlite;
    duckdb_database duck_db;      // every DuckDB connection of the process is made on it
    duckdb_connection duck_conn;  // the opening thread's ("main") connection
    char data_dir[DB_DATADIR_CAP];
    int32_t tx_depth;    // 0..DB_TX_DEPTH_MAX, UI thread only
    uint8_t tx_failed;         // an inner level rolled back: the outermost commit rolls back
    uint8_t tx_rollback_noop;  // the last outermost commit failed and ended the transaction
    uint8_t is_open;
    DbTxEndAction* tx_actions;  // in tx_arena; queued since the outermost begin
    uint32_t tx_action_count;
    uint32_t tx_action_cap;
    Arena tx_arena;             // freed when the outermost level ends
    DbDuckCtx duck_ctx;
    DbSqliteCtx sqlite_ctx;
    uint64_t recycle_generation;
    // Changed from any thread, only with __atomic_add_fetch; read with __atomic_load_n.
    // Caches built from dataset contents or label states keep the value they saw.
    uint64_t dataset_generation;
    uint64_t label_state_generation;
};

// ---- Schema descriptor (db.h runs it). A migration step brings the file from
// `from_version` to `from_version` + 1 and writes the new version itself.
struct DbMigration {
    int32_t from_version;
    int (*fn)(Db* db);
};

struct DbSchema {
    int32_t target_version;
    const char* version_label;       // the program version named when a file is refused
    const char* const* seed;         // base-schema texts, ending with an empty entry
    int (*after_seed)(Db* db);       // may be 0
    const DbMigration* migrations;   // ascending by from_version
    int32_t migration_count;
};

// ---- Head of every background database job; the job kinds append their request, result
// and memory behind it. `run_cb` runs on a worker thread, `done_cb` on the UI thread,
// `free_cb` on whichever thread gives the job up, exactly once per submitted job.
struct DbWorkerJob {
    int32_t slot_id;
    void (*run_cb)(DbWorkerJob* job);
    void (*done_cb)(DbWorkerJob* job, void* user);
    void* user;
    void (*free_cb)(DbWorkerJob* job);
    uint8_t cancel;  // 1 once cancelled; written under the workers' lock
    Db* db;
    Arena* arena;
};
