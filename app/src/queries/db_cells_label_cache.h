// db_cells_label_cache: the label tables of the analytical map queries. For one axis of a map
// (its data files, label and key columns, filters, ownership, state filter, staged deletions
// and sort) a temporary table lists each label once with its 0-based position, its hash and
// its sort value; the cells, labels and heading queries read positions from it. Every DuckDB
// connection keeps 16 such tables keyed by a hash of the configuration (least recently used
// replaced first), each valid for one dataset generation, and drops those of a changed data
// file when told.
// Threads: each thread works on its own connection's tables (tls_duck_ctx; the Db's own
// context on a thread that bound none); the Db counters are read atomically.
#pragma once
#include "storage/qel_db_sqlgen.h"

#include <stdint.h>

struct Arena;
struct Db;
struct DbCellsRangeReq;

enum {
    DB_SORT_STATES_MAX = 64,          // states of a state-group sort
    DB_EXCLUDED_MAX = 256,            // labels staged for deletion per axis
    DB_LABEL_TABLE_NAME_CAP = 40,     // "cells_mlbl_<16 hex>_<8 hex>" and its NUL
    DB_SORT_GROUP_NONE_RANK = 999,    // state rank of a label in none of the sort's states
};

// Sort types of an axis.
enum {
    DB_SORT_TYPE_LABEL = 0,         // label order; authored rows after uploaded ones
    DB_SORT_TYPE_SUM = 1,           // sum of `attribute`
    DB_SORT_TYPE_MAX_KEY_SUM = 2,   // largest per-key sum of `attribute`
    DB_SORT_TYPE_COUNT = 3,         // number of (key, label) rows
    DB_SORT_TYPE_STATE_GROUP = 4,   // earliest listed state
    DB_SORT_TYPE_COLUMN_VALUE = 5,  // smallest text of `attribute`
};

// The sort of one axis. A state-group sort carries the Db label-state counter in
// `state_assign_generation` (so its tables are rebuilt after label-state writes); every
// other sort carries 0.
struct DbSortSpec {
    uint8_t ascending;  // read by types 1 to 3 only
    int32_t sort_type;
    const char* attribute;  // column of types 1, 2 and 5
    const char* state_ids[DB_SORT_STATES_MAX];
    int32_t state_count;
    uint64_t state_assign_generation;
};

// One axis of a map as the label cache sees it; filled by each query from its own request.
// Texts and arrays are borrowed.
struct DbAxisLabelReq {
    const char* user_id;
    uint8_t row_asset_id[16];
    uint8_t col_asset_id[16];
    const char* row_name;  // label columns
    const char* col_name;
    const char* row_common_key;  // key columns joining a row to a column
    const char* col_common_key;
    uint8_t axis;           // 0 rows, 1 columns
    uint8_t authored_axis;  // 0 none, 1 rows, 2 columns
    DbSortSpec sort;
    DbOwnershipSpec ownership;
    const DbFilter* filters;  // at most 256
    int32_t filter_count;
    const DbRangeFilter* range_filters;  // at most 16 that are not inactive
    int32_t range_filter_count;
    DbStateFilterSpec state_filter;
    uint8_t show_non_matching;
    const char* const* row_excluded;  // labels staged for deletion, at most 256 per axis
    int32_t row_excluded_count;
    const char* const* col_excluded;
    int32_t col_excluded_count;
};

// The texts of the filters held inside a request.
void db_clone_held_filters(Arena* arena, DbFilter* filters, int32_t filter_count, DbRangeFilter* range_filters,
                           int32_t range_filter_count);
// Copies the sort's texts into a job's arena (every state id entry, whatever the count).
void db_clone_sort(Arena* arena, DbSortSpec* sort);

// 1 when the request's label table exists on the calling thread's connection (found or
// built), 0 when it does not (missing arguments, no analytics database, an incomplete
// request, a failed statement).
int db_cells_label_warm_axis(Db* db, Arena* arena, const DbAxisLabelReq* req);
// The label tables of a cells request, the row and then the column table: for a matrix map
// (one data file, one label column, a row key) two matrix tables, one per axis request.
// 1 when every one exists, 0 when a request is incomplete or a table cannot be built.
int db_cells_label_warm_cells_axes(Db* db, Arena* arena, const DbCellsRangeReq* req);
// The label-cache request of one axis (0 rows, 1 columns) of a cells request: user, data
// files, columns, keys, authored axis, filters, range filters, state filter and both staged
// lists from the request; sort, ownership and show-non-matching of that axis. Borrows.
void cells_req_axis_label_req(const DbCellsRangeReq* req, uint8_t axis, DbAxisLabelReq* out);
// Both axis requests are complete (axis_req_is_complete).
bool cells_req_axes_complete(const DbCellsRangeReq* req);
// The setup statement of the request's table `table` (groups, ids and the buffer's key tables
// made on the calling thread's connection): 0, or -1 when it overflowed the buffer.
int db_cells_label_build_sql(Arena* arena, const DbAxisLabelReq* req, const char* table, SqlBuf* sb);
// The parts of the setup statement that only matter for some data: authored rows (they sort
// after the uploaded ones by position), blank or NULL keys (their rows make no label) and
// blank or NULL labels (they are no label). Without a part the statement gives the same table
// on data that lacks what the part is for.
enum {
    DB_LABEL_KEEP_AUTHORED_ORDER = 1,
    DB_LABEL_KEEP_KEY_TEST = 2,
    DB_LABEL_KEEP_LABEL_TEST = 4,
    DB_LABEL_KEEP_ALL = 7,
};
// The same statement with only the parts in `keep`; db_cells_label_build_sql keeps all.
int db_cells_label_build_sql_keeping(Arena* arena, const DbAxisLabelReq* req, const char* table, uint8_t keep,
                                     SqlBuf* sb);
// The parts the request's table needs, from a probe of its data file's serve table (are there
// authored rows, NULL keys or labels and, for text columns, any whose first character is below
// '!' or not ASCII; zone maps answer these without reading most rows).
// Remembered per (file, key column, label column) until the dataset generation moves.
// DB_LABEL_KEEP_ALL when the probe cannot run.
uint8_t db_cells_label_probe(Db* db, Arena* arena, const DbAxisLabelReq* req);
// "(<expr> is not blank)": the one blank rule of labels and keys, for every sort, the counts
// and the key tests. Blank is NULL, empty, or only characters trim() removes (every Unicode
// space separator); a key is blank exactly when its normal form lower(trim()) is empty.
void db_label_append_present(SqlBuf* sb, const char* expr);
// The configuration key: never 0 for a request, 0 for none.
uint64_t db_cells_label_axis_config_hash(const DbAxisLabelReq* req);
// "<prefix>_<16 hex of hash>_<8 hex of the calling thread's connection>" into `out`.
void db_cells_label_table_name(uint8_t is_matrix, uint8_t axis, uint64_t hash, char out[DB_LABEL_TABLE_NAME_CAP]);
// One table serves both axes: the same data file and label column on both, with a row key.
bool db_axis_req_is_matrix(const DbAxisLabelReq* req);
bool axis_req_is_complete(const DbAxisLabelReq* req);
// Authored axis value (0 none, 1 rows, 2 columns) against an axis (0 rows, 1 columns);
// another value is fatal.
bool db_axis_is_authored(uint8_t authored_axis, uint8_t axis);
// " AND d.<label> NOT IN (?, ...)": the labels staged for deletion, as text parameters.
void sql_append_label_not_in(SqlBuf* sb, const char* label_col, const char* const* values, int32_t count);

// 64-bit FNV-1a of the configuration keys: each step h = (h ^ byte) * 1099511628211.
enum : uint64_t { DB_LABEL_FNV_BASIS = 1469598103934665603ull, DB_LABEL_FNV_PRIME = 1099511628211ull };
struct DbFnv {
    uint64_t h;
};
void db_fnv_bytes(DbFnv* f, const void* bytes, size_t n);
void db_fnv_tag(DbFnv* f, uint8_t tag);
void db_fnv_text(DbFnv* f, const char* text);  // nothing for NULL or empty
void db_fnv_u32(DbFnv* f, uint32_t v);
// The parts of a configuration key that the labels query hashes too.
void db_fnv_sort(DbFnv* f, const DbSortSpec* sort, uint8_t tag);
void db_fnv_ownership(DbFnv* f, const DbOwnershipSpec* own, uint8_t tag);
void db_fnv_state_filter(DbFnv* f, const DbStateFilterSpec* filter);
void db_fnv_filters(DbFnv* f, const DbFilter* filters, int32_t filter_count, const DbRangeFilter* ranges,
                    int32_t range_count);
void db_fnv_text_list(DbFnv* f, const char* const* values, int32_t count);
// Both data files, then the label and key columns with tags 1, 2, 3 between them.
void db_fnv_sources(DbFnv* f, const uint8_t row_id[16], const uint8_t col_id[16], const char* row_name,
                    const char* col_name, const char* row_key, const char* col_key);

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
