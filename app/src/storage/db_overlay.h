// db_overlay: the edits users make to a dataset after ingest, kept as append-only rows of the
// DuckDB overlay tables (authored rows, value overrides, tombstones), the queries over them
// (default label numbering, overlay column lists, orphans after a replace, the authored-axis
// probe) and the edit transaction that makes the writes of one label edit commit together.
// Threads: UI thread only (the Db's main DuckDB connection and the UI thread's SQLite one).
#pragma once
#include <duckdb.h>
#include <stdint.h>

struct Db;
struct SqlBuf;

// Serve row numbers of authored rows lie above this (2^62), those of ingested rows below.
#define AUTHORED_ROW_BASE 4611686018427387904ULL

enum {
    OVERLAY_LIST_MAX = 256,          // entries of each overlay column list
    OVERLAY_NAME_CAP = 256,          // a column name in a list: 255 bytes and a NUL
    OVERLAY_PREFIX_MAX = 31,         // bytes of a default-label prefix
};

// One column of an overlay column list. For the override list `other_col` is the greatest
// guard column of that column's overrides; for the tombstone list the greatest opposite
// label column of its stub tombstones. Empty when there is none.
struct OverlayColumn {
    char col_name[OVERLAY_NAME_CAP];
    char other_col[OVERLAY_NAME_CAP];
};

// ---- Edit transactions on the main DuckDB connection. The writes of one label edit (an
// authored row and its tombstone removal, or the overrides of a rename on two datasets) go
// between begin and commit so that a failure leaves none of them. Levels nest; only the
// outermost begins and commits. A rollback at any level rolls everything back at once; the
// levels above it then end with -1 from their own commit or rollback. Rebuild the serve
// objects after the outermost commit: the serve build runs a transaction of its own.
// 0 or -1 (printed).
int overlay_edit_begin(Db* db);
int overlay_edit_commit(Db* db);
int overlay_edit_rollback(Db* db);
// Levels open now (0 outside an edit).
int32_t overlay_edit_depth(void);

// ---- Writes. Every one takes the Db and the dataset's file id (UUID text). NULL pointers and
// empty names where values are required are fatal. 0, or -1 after "<who>: prepare failed: ..."
// or "<who>: execute failed: ...". A successful write invalidates the dataset's label caches;
// the caller rebuilds the serve object (db_build_serve_table) once the edit's writes are done.

// Runs one statement (the text of `statement`; its own parameters are not used) on the main
// connection with `binds` bound in order as VARCHAR (a NULL entry binds NULL).
int overlay_exec(Db* db, const SqlBuf* statement, const char* file_id, const char* const* binds,
                 int32_t bind_count, const char* who);
// Moves what is attached to label old_value of label_column (a rename to new_value): every
// user's label states and the manual cell states on that axis (`cols`: the column hash) go to
// the hash the label windows give new_value. Runs in the caller's overlay edit and its savepoint
// of the model database. 0 (also when no label has that value), or -1. With `hashes` (may be
// NULL), the two hashes when the label's hash changed, else {0, 0}.
int db_move_label_states(Db* db, const char* file_id, const char* label_column, const char* old_value,
                         const char* new_value, bool cols, uint64_t hashes[2]);
// Adds an authored row filling label_column and/or key_column (at least one; not the same
// name) with `value`, and removes the tombstones of that value in those columns, so that
// re-adding a deleted value undeletes it. The writes commit together.
int db_insert_label_row(Db* db, const char* file_id, const char* label_column,
                        const char* key_column, const char* value);
// Replaces old_value by new_value in col_name. Renames chain: when the latest override of
// some match key already gives old_value, the new override takes that match key. With
// norm_match the comparison is on lower(trim()). guard_col/guard_key (both or neither) limit
// it to rows whose guard column, as text, is guard_key.
int overlay_append_override(Db* db, const char* file_id, const char* col_name,
                            const char* old_value, const char* new_value, bool norm_match,
                            const char* guard_col, const char* guard_key, const char* who);
// Renames the key of the rows whose label is old_value. *out_rows_changed: serve rows that
// matched (0 when the count fails; the rename is written anyway). -2 when a column name
// cannot be quoted.
int db_update_label_key_where_label(Db* db, const char* file_id, const char* key_column,
                                    const char* label_column, const char* old_value,
                                    const char* new_value, int64_t* out_rows_changed);
// Every row whose value in column_name is exactly `value` disappears.
int db_delete_label_row(Db* db, const char* file_id, const char* column_name, const char* value);
// Every row whose key, normalised, is `value` and whose opp_label_column is NULL disappears.
int db_delete_key_stub_rows(Db* db, const char* file_id, const char* key_column,
                            const char* opp_label_column, const char* value);
// First step of adding a column to a dataset: drops its label caches. Then register the column
// (db_register_asset_column) and rebuild the serve object. Returns 0.
int db_cell_add_column(Db* db, const char* file_id, const char* column);

// ---- Queries.
// Greatest N among the column's authored labels "<prefix> N" (prefix of 1..OVERLAY_PREFIX_MAX
// bytes, matched literally); 0 when none or on failure.
int64_t db_overlay_added_default_max(Db* db, const char* file_id, const char* column,
                                     const char* prefix);
// The override and tombstone column lists of the dataset, OVERLAY_LIST_MAX entries at most
// each; a failed query leaves its count at 0.
void overlay_list_columns(Db* db, const char* file_id, OverlayColumn* out_overrides,
                          int32_t* out_override_count, OverlayColumn* out_tombstones,
                          int32_t* out_tombstone_count);
// After a replace: records in overlay_orphans every distinct match key of `column` in
// `table` (kind "override" for overlay_value_overrides, "tombstone" for overlay_tombstones)
// that matches no row of the new ingested table (every one when the column is gone), adding
// one to *in_out_count per key recorded. 0, or -1 when the keys cannot be listed or a record
// cannot be written (printed; it stops there, and the caller's transaction should not commit).
int overlay_record_orphans(Db* db, const char* file_id, const char* user_id, const char* kind,
                           const char* table, const char* column, int32_t* in_out_count);
// Serve rows below AUTHORED_ROW_BASE with a non-blank value in `column`; -1 for an empty name
// or a failed query.
int64_t mixed_map_ingested_value_count(Db* db, const char* file_id, const char* column);
// The authored axis of a map whose row and column attributes are two columns of one dataset:
// 1 the rows are authored (row column has no ingested value, column column has), 2 the
// columns, 0 otherwise.
int32_t db_mixed_map_authored_axis_probe(Db* db, const char* file_id, const char* row_name,
                                         const char* col_name);
