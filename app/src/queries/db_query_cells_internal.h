// db_query_cells_internal: the vocabulary the three queries over a map's cells share (the cells
// query, the state counts and the cell data): map forms, the value assets that state
// conditions read, label hash expressions, the object spine that splits a cell into objects,
// its joins, the union arms of cells known only through value assets, the window and
// single-cell conditions of a data scan, and the side scans and matrix rows that the cells
// query and the state counts both open. Text builders into a SqlBuf; only collect_value_assets
// reads the database.
// Threads: any thread; a SqlBuf belongs to the thread building it.
#pragma once
#include "queries/db_query_cells.h"
#include "queries/db_state_eval.h"
#include "storage/qel_db_sqlgen.h"

#include <stdint.h>

struct Arena;
struct Db;

// Map forms; also the spine modes.
enum { CELLS_FORM_MATRIX = 0, CELLS_FORM_ONE_FILE = 1, CELLS_FORM_TWO_FILES = 2 };

// Matrix: one file on both axes through one label column (byte-wise equal) with a non-empty
// row key. One-file: the same file otherwise. Two-file: different files.
int32_t cells_map_form(const uint8_t row_asset_id[16], const uint8_t col_asset_id[16], const char* row_name,
                       const char* col_name, const char* row_common_key);

// The value assets that condition nodes of the states read, in order of first use: asset ids
// that are neither data file, are ids, and whose columns can be listed; at most
// DB_CELL_VALUE_ASSETS_MAX. Returns the number filled into `out`.
int32_t collect_value_assets(Db* db, Arena* arena, const char* user_id, const DbStateDef* states, int32_t state_count,
                             const char* row_file, const char* col_file, StateEvalValueAsset* out);
// Appends one more asset to a list (the cells query's own value asset): false when it is
// empty, listed already, the list is full, not an id, or its columns cannot be listed.
bool cells_value_asset_add(Db* db, Arena* arena, const char* user_id, const char* asset_id, StateEvalValueAsset* list,
                           int32_t* count);

// "d.<quoted column>" and "<alias>.<quoted column>": label hash expressions.
const char* cells_hash_expr(Arena* arena, const char* col_name);
const char* cells_hash_expr_alias(Arena* arena, const char* alias, const char* col_name);

// The ObjectSpine CTE: at most 64 objects per cell, the smallest ids, from the data rows of
// the form (`mode`) and from every value asset; before it ObjectEntities (the form's data
// pairs), after it, with value assets, ObjectSpineMatch (the objects each data pair reaches).
void append_object_spine_cte(SqlBuf* sb, int32_t mode, const StateEvalValueAsset* assets, int32_t asset_count,
                             uint8_t single_cell, uint64_t row_hash, uint64_t col_hash);
// The join a JoinedData CTE under object grain appends after its FROM clause: equi-joins
// only, so the statement stays linear in the rows. `asset_count` as given to the CTE.
void append_object_spine_join(SqlBuf* sb, int32_t mode, int32_t asset_count);
// Whether an object-grain statement of the form needs the spine CTE: a matrix map, or value
// assets whose objects join the data pairs'. Without it each data pair is an object of its own,
// made on the joined rows by append_sides_join.
bool cells_object_spine_needed(int32_t form, int32_t asset_count);
// How a JoinedData select finds its objects: none (cell grain), through the spine
// (OS.object_id), or as the data pairs of append_sides_join (OS.object_hash, the hash the id
// 'e:<hash>' is written from).
enum { CELLS_OBJECTS_NONE = 0, CELLS_OBJECTS_SPINE = 1, CELLS_OBJECTS_PAIRS = 2 };
uint8_t cells_objects_kind(int32_t form, uint8_t object_grain, int32_t asset_count);
// The FROM clause of a one-file or two-file JoinedData select after its " FROM ": the sides'
// join, under object grain with the objects each pair reaches (OS.entity_ck, NULL past the 64
// smallest ids of a cell, and the object of cells_objects_kind). `asset_count` as given to
// the spine CTE. `by_idx`: the sides carry the label tables' row_idx and col_idx (see
// CellsSideScan), by which the pairs' cells are told apart more cheaply than by their labels.
void append_sides_join(SqlBuf* sb, int32_t form, uint8_t object_grain, int32_t asset_count, bool by_idx);
// " (SELECT DISTINCT row_hash, col_hash FROM <asset> ... ) VP\n".
void append_value_points_union(SqlBuf* sb, const StateEvalValueAsset* assets, int32_t asset_count, uint8_t single_cell,
                               uint64_t row_hash, uint64_t col_hash);
// UNION ALL arms of cells whose labels are on the axes and that have value-asset rows but no
// data pair. The joined and null lists are the caller's display fragments (empty texts for
// none).
void append_value_cells_arm_nonmatrix(SqlBuf* sb, uint8_t object_grain, uint8_t single_cell, uint64_t row_hash,
                                      uint64_t col_hash, const StateEvalValueAsset* assets, int32_t asset_count,
                                      const StateEvalOut* sci, const char* joined_list, const char* col_null_list,
                                      const char* row_null_list);
void append_value_cells_arm_matrix(SqlBuf* sb, uint8_t object_grain, uint8_t mirror_half, uint8_t single_cell,
                                   uint64_t row_hash, uint64_t col_hash, const StateEvalValueAsset* assets,
                                   int32_t asset_count, const StateEvalOut* sci, const char* joined_list,
                                   const char* null_list);
// " AND d.<label> IN (SELECT <axis>_label FROM <table> WHERE <axis>_idx >= ? AND <axis>_idx <= ?)\n"
// with the bounds as BIGINT parameters; `axis_word` is "row" or "col".
void append_axis_window_semijoin(SqlBuf* sb, const char* label_col, const char* table, const char* axis_word,
                                 int64_t low, int64_t high);
// " AND hash(d.<label>)=CAST(<hash> AS UBIGINT)\n".
void append_single_cell_axis_filter(SqlBuf* sb, const char* axis_name, uint64_t hash);

// The object column of a JoinedData select list under object grain (through the spine; any
// `kind` with append_object_column), and the GROUP BY that closes its data arm (per object of
// the CELLS_OBJECTS_* `kind`, else per cell) over the labels of a matrix map's pairs
// (`matrix`) or of the sides.
extern const char* const CELLS_OBJECT_COLUMN;
void append_object_column(SqlBuf* sb, uint8_t kind);
// The labels a one-file or two-file JoinedData select starts with, named for the readers after it.
extern const char* const CELLS_SIDES_LABELS;
void append_object_group_by(SqlBuf* sb, uint8_t kind, bool matrix);

// How a statement's text is laid out. The cells query puts each clause on a line of its own,
// so that its printed text reads; the state counts keep each CTE on one line.
struct CellsSqlLayout {
    const char* open;    // after a CTE's "("
    const char* clause;  // before FROM, WHERE, GROUP BY, HAVING and QUALIFY
    const char* item;    // between the items of a select list
    const char* close;   // before a CTE's ")"
};
extern const CellsSqlLayout CELLS_LAYOUT_LINES;
extern const CellsSqlLayout CELLS_LAYOUT_FLAT;

// ", entity_data AS (SELECT d.<label> AS label, <key> AS ck, d.*<display><conditions> FROM
// <serve table> d WHERE <key>!=''": the one file of a matrix map, its rows with a key. The
// caller adds its own conditions and closes the CTE.
void append_entity_data_open(SqlBuf* sb, const CellsSqlLayout* lay, const char* label_col, const char* key_col,
                             const char* file, const char* display_cols, const char* cond_cols);

// One side of a one-file or two-file map: Y_Data (the row file) or X_Data (the column file),
// its rows grouped per (join key, label), and per physical row under object grain of a
// two-file map; or, `per_row`, its rows as they are. The join key is the row number of a
// one-file map.
struct CellsSideScan {
    bool rows;
    const char* label_col;
    const char* key_col;  // read on a two-file map
    const char* file;     // id text
    int32_t form;         // CELLS_FORM_ONE_FILE or CELLS_FORM_TWO_FILES
    uint8_t object_grain;
    const char* display_cols;  // select list fragments ("" for none)
    const char* cond_cols;
    // A two-file map's rows whose key is empty never join: dropped on the groups (HAVING),
    // or, when false, by the caller's conditions.
    bool having_key;
    // Groups whose label is blank dropped (HAVING), as the label tables drop them; the cells
    // query needs no test of its own, its windows come from the label tables.
    bool having_label;
    // A label table whose index the side's groups carry (row_idx or col_idx, joined on the
    // label after grouping), or NULL. The join sits outside the grouped scan so that the
    // scan's unqualified column names cannot meet the table's.
    const char* idx_table;
    // A one-file map's side read row by row: its join key, the row number, is unique, so a
    // group of (key, label) is one row. The scan is left ungrouped, `cond_cols` are the plain
    // flags (row_cond_plain_cols, col_cond_plain_cols) and the label is tested on each row.
    bool per_row;
};
// ", Y_Data AS (SELECT <join key> AS join_key, d.<label> AS row_label ... FROM <serve table> d
// WHERE 1=1\n": the caller's conditions follow, each " AND ...".
void append_side_scan_open(SqlBuf* sb, const CellsSqlLayout* lay, const CellsSideScan* side);
// " GROUP BY join_key, row_label ...)\n" (per row: the label test only), and with an
// idx_table the join that adds its index.
void append_side_scan_close(SqlBuf* sb, const CellsSqlLayout* lay, const CellsSideScan* side);

// ---- The cells query in two steps, so that its text can be looked at: the plan (map form,
// value assets, state columns, label tables warmed and named) and the statement built from it.
struct DbCellsPlan {
    const char* row_file;  // id texts
    const char* col_file;
    int32_t form;  // CELLS_FORM_*
    uint8_t object_grain;
    StateEvalValueAsset assets[DB_CELL_VALUE_ASSETS_MAX];
    int32_t asset_count;
    StateEvalOut se;
    char row_table[DB_LABEL_TABLE_NAME_CAP];  // each axis's own label table (matrix or axis form)
    char col_table[DB_LABEL_TABLE_NAME_CAP];
};

// 0, or the query's -2 (a request out of range or incomplete) or -1 (a label table).
int db_cells_range_plan(Db* db, Arena* arena, const DbCellsRangeReq* req, DbCellsPlan* plan);
// The statement into `sb` (a CELLS_SQL_CAP arena buffer with the arena parameter array; the
// ownership key tables are made on the calling thread's connection).
void db_cells_range_build_sql(Arena* arena, const DbCellsRangeReq* req, const DbCellsPlan* plan, SqlBuf* sb);
// A SqlBuf in the arena as the cell queries use it: CELLS_SQL_CAP text, CELLS_SQL_MAX_PARAMS.
SqlBuf* cells_sql_buf_new(Arena* arena);

// ---- The cell data query's statement: `form` CELLS_FORM_*; the file ids as text; the
// grouped filters. Label tests compare the label's text exactly, as the label tables group it.
void db_cell_data_build_sql(Arena* arena, const DbCellDataReq* req, int32_t form, const char* row_file,
                            const char* col_file, const SqlFilterGroup* groups, int32_t group_count, SqlBuf* sb);
