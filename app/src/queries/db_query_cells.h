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

#include <duckdb.h>

#include <stdint.h>

struct Arena;
struct Db;

enum {
    DB_FILTERS_MAX = 256,        // value filters per request
    DB_RANGE_FILTERS_MAX = 16,   // range filters per request
};

// ---- The cells of a map window. A matrix map reads one data file on both axes through one
// label column and a key; a one-file map joins each row of one file with itself; a two-file
// map joins the two files on their keys. Under object grain (free layout with something to
// split a cell by) a cell has one result row per object.
enum {
    DB_MAX_CELL_SET = 2048,          // cells of a cell-set request
    DB_DISPLAY_COLUMNS_MAX = 32,     // display columns of a request
    DB_CELL_STATES_MAX = 64,         // states and legend entries of a request
    DB_CELL_OBJECT_ID_CAP = 48,      // an object id of at most 47 bytes and its NUL
    DB_CELL_OBJECTS_MAX = 64,        // objects listed per cell
    DB_CELL_PHYS_ROWS_MAX = 64,      // physical rows kept per (key, label) under object grain
    DB_CELL_VALUE_ASSETS_MAX = 8,    // value assets one statement joins
    DB_DISPLAY_VALUE_MAX = 65535,    // bytes of one display value in the pool
};

// Display column kinds.
enum { DB_DISPLAY_TEXT = 0, DB_DISPLAY_NUMBER = 1, DB_DISPLAY_DATE = 2, DB_DISPLAY_COUNT = 3 };

struct DbCellDisplayColumn {
    const char* column;
    int32_t kind;    // DB_DISPLAY_*; another value reads as text
    int32_t is_col;  // 1: a column of the column data file, 0: of the row data file
};

struct DbCellIndex {
    int64_t row_index;
    int64_t col_index;
};

// Filled by the cells view or a host's serving code, copied whole into the cells job.
struct DbCellsRangeReq {
    const char* user_id;  // required
    uint8_t row_asset_id[16];
    const char* row_name;  // label columns
    uint8_t col_asset_id[16];
    const char* col_name;
    uint8_t authored_axis;  // 0 none, 1 rows, 2 columns: value filters leave that side alone
    DbFilter filters[DB_FILTERS_MAX];
    uint32_t filter_count;
    DbRangeFilter range_filters[DB_RANGE_FILTERS_MAX];  // the timeline's inactive one included
    uint32_t range_filter_count;
    const char* row_common_key;  // key columns joining the two files
    const char* col_common_key;
    uint8_t cell_asset_id[16];  // the cell data source: carried, not read here
    const char* cell_name;
    const char* cell_common_key;
    // The half-open index window [row_start, row_end) x [col_start, col_end) in label order.
    int64_t row_start;
    int64_t row_end;
    int64_t col_start;
    int64_t col_end;
    // With a count above 0, exactly these cells instead of the window.
    const DbCellIndex* cell_set;
    int32_t cell_set_count;  // at most DB_MAX_CELL_SET
    DbSortSpec row_sort;
    DbSortSpec col_sort;
    DbOwnershipSpec row_ownership;  // shape the label tables and restrict the data rows
    DbOwnershipSpec col_ownership;
    DbStateFilterSpec state_filter;
    uint8_t show_non_matching_rows;
    uint8_t show_non_matching_cols;
    DbCellDisplayColumn display_columns[DB_DISPLAY_COLUMNS_MAX];
    int32_t display_column_count;
    uint8_t mirror_half;  // matrix map with both axes sorted alike: row label <= column label only
    DbStateDef states[DB_CELL_STATES_MAX];
    uint32_t state_count;
    const char* legend_state_ids[DB_CELL_STATES_MAX];  // paint order: position = mask bit
    uint32_t legend_count;
    const char* const* row_excluded;  // labels staged for deletion (label tables only)
    int32_t row_excluded_count;
    const char* const* col_excluded;
    int32_t col_excluded_count;
    uint8_t objects;  // 1: free layout, split cells into objects
    const char* value_asset_id;  // the map's value asset; NULL or empty for none
    uint8_t single_cell;  // 1: the one cell of these label hashes, without label tables
    uint64_t single_row_hash;
    uint64_t single_col_hash;
};

enum {
    CELL_FLAG_RULE_MASK = 1,        // rule_mask is set
    CELL_FLAG_RULE_VALUE = 2,       // reserved
    CELL_FLAG_WHOLE_CELL_MASK = 4,  // whole_cell_mask is set
};

struct CellRangeCell {
    int64_t row_index;  // 0 and 0 in single-cell mode
    int64_t col_index;
    uint32_t display_offset;  // the cell's display values in the pool
    uint16_t display_count;   // always the request's display_column_count
    uint8_t flags;            // CELL_FLAG_*
    uint64_t rule_mask;       // bit i: legend state i holds for the cell (the object)
    uint64_t whole_cell_mask; // object grain: the bits that hold for the cell as a whole
    uint32_t rule_value_offset;  // reserved, 0
    uint16_t rule_value_len;
    char object_id[DB_CELL_OBJECT_ID_CAP];  // empty for a per-cell row and the '' group
};

// The pool holds each cell's display values in result order, each a u16 little-endian length
// and that many bytes; a NULL value has length 0. All fields zero when there are no rows.
struct DbCellsRangeOut {
    CellRangeCell* cells;
    uint64_t count;
    uint8_t* pool;
    uint64_t pool_size;
    uint8_t object_grain;
};

// 0 (also with no rows); -2 an incomplete or out-of-range request, or a statement too large
// for its buffer or parameters; -1 a label table that cannot be built, or a failed statement.
// Runs on the calling thread's DuckDB connection and label tables.
int db_get_map_cells_range(Db* db, Arena* arena, const DbCellsRangeReq* req, DbCellsRangeOut* out);

// ---- The data rows behind one cell, for the cell panel and a host's cell details.
struct CellColumnList {
    const char** names;
    uint32_t* name_lens;
    const char** values;  // DuckDB's text form, empty for NULL
    uint32_t* value_lens;
    uint32_t count;
};

struct DbCellDataReq {
    const char* user_id;  // required; binds the state filter
    uint8_t row_asset_id[16];
    uint8_t col_asset_id[16];
    const char* row_name;
    const char* col_name;
    const char* row_common_key;
    const char* col_common_key;
    uint8_t cell_asset_id[16];  // carried, not read
    const char* cell_name;
    const char* cell_common_key;
    const char* row_label;  // required
    const char* col_label;  // required
    DbFilter filters[DB_FILTERS_MAX];
    uint32_t filter_count;
    DbRangeFilter range_filters[DB_RANGE_FILTERS_MAX];
    uint32_t range_filter_count;
    DbStateFilterSpec state_filter;
};

// One row pair: text, number and date columns of the row side, then of the column side.
struct DbCellDataRow {
    CellColumnList row_text;
    CellColumnList row_number;
    CellColumnList row_date;
    CellColumnList col_text;
    CellColumnList col_number;
    CellColumnList col_date;
    uint64_t row_row_number;
    uint64_t col_row_number;
    char object_id[DB_CELL_OBJECT_ID_CAP];  // the id the cells query gives the pair
};

struct DbCellDataOut {
    uint8_t one_sided;  // 0 here: the one-sided form is another producer's
    DbCellDataRow* side_rows;
    int32_t side_row_count;
    DbCellDataRow* rows;
    int32_t row_count;
};

// Always 0: an unanswerable request or a failed statement gives no rows.
int db_get_cell_data(Db* db, Arena* arena, const DbCellDataReq* req, DbCellDataOut* out);
// Columns [col_start, col_end) of result row `row` into the three lists by type; the
// "row_number" column goes to *row_number_out instead.
void read_map_data_from_result(Arena* arena, duckdb_result* res, uint64_t row, uint64_t col_start, uint64_t col_end,
                               CellColumnList* str_out, CellColumnList* flt_out, CellColumnList* dat_out,
                               uint64_t* row_number_out);
// Columns of the data file's serve table; 0 when it cannot be read.
int32_t serve_table_column_count(Db* db, const char* file_id);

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
// The query the state-counts job runs: db_get_state_counts, or a test's stand-in (NULL restores).
typedef int (*DbStateCountsFn)(Db* db, Arena* arena, const DbStateCountsReq* req, DbStateCountsOut* out);
void db_state_counts_set_fn(DbStateCountsFn fn);

// Registers the state-counts request functions (db_queries_register_worker_jobs).
void db_state_counts_register_jobs(void);

// The query the cells job runs: db_get_map_cells_range, or a test's stand-in (NULL restores).
typedef int (*DbCellsRangeFn)(Db* db, Arena* arena, const DbCellsRangeReq* req, DbCellsRangeOut* out);
void db_query_cells_set_fn(DbCellsRangeFn fn);
// Registers the cells kind's request functions (db_queries_register_worker_jobs).
void db_query_cells_register_jobs(void);

// Registers the request functions of all four job kinds with the workers' job modules; the
// start-up calls it once, before the first job is taken.
void db_queries_register_worker_jobs(void);
// The free function of every kind: the request and result live in the job's arena, which the
// pool empties next, so the record forgets them and nothing reads a released request.
void db_query_job_forget(DbWorkerJob* job);
