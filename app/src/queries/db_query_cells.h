// db_query_cells: the cells query of a map window, as far as its callers here need it: the
// request a cells job copies and the result it hands to its completion, and the records every
// analytical request is made of (filters, ownership, sorts, state filter, state definitions).
// Owns nothing: texts and arrays are borrowed from whoever filled a request; results live in
// the caller's arena.
// Threads: any thread with bound connection contexts; works on that thread's DuckDB connection.
#pragma once
#include "queries/db_cells_label_cache.h"
#include "queries/db_state_eval.h"
#include "storage/db_worker_cells.h"
#include "storage/db_worker_state_counts.h"
#include "storage/qel_db_sqlgen.h"

#include <stdint.h>

struct Arena;
struct Db;

enum {
    DB_FILTERS_MAX = 256,        // value filters per request
    DB_RANGE_FILTERS_MAX = 16,   // range filters per request
};

// A label that the user gave a state by hand.
struct DbManualStateRow {
    uint64_t label_hash;
    const char* state_id;
};

// Which labels an axis holds and in which order: whose data, which data sources joined on
// which keys, narrowed by filters, ownership and the state filter, ordered by the sort.
struct DbAxisScope {
    const char* user_id;
    const char* row_source;
    const char* col_source;
    const char* row_key;
    const char* col_key;
    const char* name_column;
    int32_t axis;  // 1 rows, 2 columns
    DbFilter* filters;
    int32_t filter_count;
    DbRangeFilter* range_filters;
    int32_t range_filter_count;
    DbSortSpec sort;
    DbStateFilterSpec state_filter;
    DbOwnershipSpec ownership;
};

// The states a request evaluates: definitions, hand-made assignments and legend order.
struct DbStateSet {
    DbStateDef* states;
    int32_t state_count;
    DbManualStateRow* manual_rows;
    int32_t manual_row_count;
    const char** legend_order;  // state ids
    int32_t legend_order_count;
};

// The cells of rows [row_start, row_end) and columns [col_start, col_end) of a map.
struct DbCellsRangeReq {
    const char* user_id;
    const char* row_source;      // data sources of the two axes
    const char* col_source;
    const char* row_key;         // join keys
    const char* col_key;
    const char* row_name_column;
    const char* col_name_column;
    const char* value_column;
    int64_t row_start;
    int64_t row_end;
    int64_t col_start;
    int64_t col_end;
    DbFilter* filters;
    int32_t filter_count;
    DbRangeFilter* range_filters;
    int32_t range_filter_count;
    DbSortSpec row_sort;
    DbSortSpec col_sort;
    DbStateFilterSpec state_filter;
    DbOwnershipSpec row_ownership;
    DbOwnershipSpec col_ownership;
    const char** display_columns;
    int32_t display_column_count;
    DbStateSet states;
};

struct DbCell {
    uint64_t row_hash;
    uint64_t col_hash;
    uint32_t value_offset;  // into the value pool
    uint32_t value_len;
};

struct DbCellsRangeOut {
    DbCell* cells;
    int32_t count;
    char* value_pool;
    uint32_t value_pool_bytes;
};

// Fills `out` (cells and value pool in `arena`); 0 or a negative code.
int db_get_map_cells_range(Db* db, Arena* arena, const DbCellsRangeReq* req, DbCellsRangeOut* out);

// ---- Cells jobs of the database workers: the job's request is a DbCellsRangeReq and its
// result a DbCellsRangeOut, both in the job's arena. The caller fills the request in place,
// then copies and submits through db_worker_cells.h.
inline DbCellsRangeReq* db_cells_job_req(DbWorkerCellsJob* job) { return (DbCellsRangeReq*)job->req; }
inline DbCellsRangeOut* db_cells_job_out(DbWorkerCellsJob* job) { return (DbCellsRangeOut*)job->out; }

// ---- State counts: for each legend entry, how many cells (or objects) of the map carry its
// state, by condition or by a manual cell state, in one DuckDB statement. Count modes:
// 0 cells under their winning (lowest-position) state; 1 data objects ('e:' ids); 2 other
// objects; 3 all objects; 4 cells under every state that holds.
enum {
    DB_COUNT_MODE_MAX = 4,
    DB_STATE_COUNTS_STATES_MAX = 64,  // states and legend entries of a request
    DB_STATE_COUNTS_NO_RANK = 2147483647,  // a cell in no state
};

// A state the user gave one cell by hand.
struct ManualCellStateRow {
    uint64_t row_hash;
    uint64_t col_hash;
    const char* state_id;
};

struct DbStateCountsReq {
    const char* user_id;  // required
    uint8_t row_asset_id[16];
    const char* row_name;
    uint8_t col_asset_id[16];
    const char* col_name;
    uint8_t authored_axis;  // 0 none, 1 rows, 2 columns; more is refused with -2
    const char* row_common_key;
    const char* col_common_key;
    DbFilter filters[DB_FILTERS_MAX];
    uint32_t filter_count;
    DbRangeFilter range_filters[DB_RANGE_FILTERS_MAX];
    uint32_t range_filter_count;
    DbStateFilterSpec state_filter;
    uint8_t show_non_matching_rows;
    uint8_t show_non_matching_cols;
    DbOwnershipSpec row_ownership;
    DbOwnershipSpec col_ownership;
    DbStateDef states[DB_STATE_COUNTS_STATES_MAX];
    int32_t state_count;
    const char* legend_state_ids[DB_STATE_COUNTS_STATES_MAX];  // paint order
    uint32_t legend_count;
    const ManualCellStateRow* manual_states;  // every manual cell state of the user
    int32_t manual_state_count;
    uint8_t count_mode;  // 0..4; more is refused with -2
};

struct StateCount {
    const char* state_id;  // the request's legend id, not copied
    int64_t count;
};

// All zero when nothing was counted. Modes 0 and 4: `total` the cells with data plus the
// cells only a manual state on visible labels makes, `visible_total` visible rows times
// visible columns; modes 1 to 3: both the (cell, object) rows.
struct DbStateCountsOut {
    int64_t total;
    int64_t visible_total;
    StateCount* counts;  // one per legend entry, in the caller's arena
    int32_t count_len;
};

// 0 (also when there is nothing to count); -2 a count mode, authored axis or statement out of
// range (one line); -1 the manual-state table or the statement failed (the database's message
// printed). Replaces the temporary table _sc_manual_states on the calling thread's connection
// when there are manual states.
int db_get_state_counts(Db* db, Arena* arena, const DbStateCountsReq* req, DbStateCountsOut* out);

// ---- State-counts jobs: the legend's and the overlay legend's request and result; a legend
// is counted when the job's `present` flag of it is set.
struct DbStateCountsJobReq {
    DbStateCountsReq legend;
    DbStateCountsReq overlay;
};

struct DbStateCountsJobOut {
    DbStateCountsOut legend;
    DbStateCountsOut overlay;
};

inline DbStateCountsJobReq* db_state_counts_job_req(DbWorkerStateCountsJob* job)
{
    return (DbStateCountsJobReq*)job->req;
}
inline DbStateCountsJobOut* db_state_counts_job_out(DbWorkerStateCountsJob* job)
{
    return (DbStateCountsJobOut*)job->out;
}

// Registers the state-counts request functions (db_queries_register_worker_jobs).
void db_state_counts_register_jobs(void);

// Registers the request functions of all four job kinds with the workers' job modules; the
// start-up calls it once, before the first job is taken.
void db_queries_register_worker_jobs(void);
// The free function of every kind: the request and result live in the job's arena, which the
// pool empties next, so the record forgets them and nothing reads a released request.
void db_query_job_forget(DbWorkerJob* job);

// ---- Deep copies of the request records into a job's arena, for the job kinds: every text
// and array a record points to is replaced by its copy (a null text stays null). The user,
// data sources, keys, name column, filters, range filters, sort, state filter and ownership of
// an axis; every state id of a sort whatever its count; the state definitions with their
// condition nodes (a node array and count that disagree are fatal), the manual-state rows and
// the legend order.
void db_clone_axis_scope(Arena* arena, DbAxisScope* scope);
void clone_state_request_strings(Arena* arena, DbStateSet* states);
