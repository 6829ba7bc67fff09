// The data rows behind one cell of a map, split into text, number and date columns per side.
#include "queries/db_query_cells.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "queries/db_query_cells_internal.h"
#include "queries/db_query_cells_testing.h"
#include "queries/db_req_check.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb_rows.h"

#include <stdio.h>
#include <string.h>

// Turns one map cell, named by a row label and a column label, into the data rows behind it.
// db_get_cell_data checks the request, picks the map form, measures the serve tables with empty
// queries, runs the statement written by db_cell_data_build_sql and cuts each result row into a
// row side and a column side. The cut goes by column position, so the select lists in the builder
// and the ranges given to the reader must change together. Names, values and row arrays are copied
// into the caller's arena, so nothing returned points into the DuckDB result.
OS_FATAL_MODULE(db_query_cells_data, "app/src/queries/db_query_cells_data.cpp")

static DbCellDataProbeHook s_probe_hook;
static void* s_probe_context;

// The hook and its context stay set for later calls of db_get_cell_data until replaced; a null
// hook turns it off.
void db_cell_data_set_probe_hook(DbCellDataProbeHook hook, void* context)
{
    s_probe_hook = hook;
    s_probe_context = context;
}

static bool nonempty(const char* s) { return s && s[0]; }

// LIMIT 0 makes DuckDB describe the columns without returning a row. A failed query gives 0, which
// db_get_cell_data treats as a side it cannot cut.
int32_t serve_table_column_count(Db* db, const char* file_id)
{
    OS_CHECK(db_query_cells_data_fatal, db, "serve_table_column_count: db NULL");
    OS_CHECK(db_query_cells_data_fatal, file_id, "serve_table_column_count: file_id NULL");
    SqlBuf sb;
    sql_buf_init(&sb);
    sql_append(&sb, "SELECT * FROM ");
    sql_append_serve_table(&sb, file_id);
    sql_append(&sb, " LIMIT 0");
    duckdb_result res;
    if (duckdb_exec_query(db, &sb, &res) != 0) return 0;
    int32_t n = (int32_t)duckdb_column_count(&res);
    duckdb_destroy_result(&res);
    return n;
}

// " WHERE CAST(<alias>.<label> AS VARCHAR)=?" and the same with " AND " for the second side.
// Exact, as the label tables group labels: apple and " Apple " are cells of their own and
// their rows are not this cell's. Number and date label columns match by their text, the
// text the label pages give.
static void cell_data__label_test(SqlBuf* sb, const char* lead, const char* alias, const char* label_col,
                                  const char* value)
{
    // A column name cannot be a bound parameter, so it goes into the text as a quoted identifier.
    // `lead` carries whatever joins the test to the text before it, in the one-file form even the
    // table's alias: " e WHERE ".
    sql_appendf(sb, "%sCAST(%s.", lead, alias);
    sql_append_quoted_ident(sb, label_col);
    sql_append(sb, " AS VARCHAR)=?");
    SqlParamValue v;
    v.text = value;
    // Pushed right after its "?" is written: parameters bind by position, so the order of pushes
    // has to follow the order of the placeholders in the text.
    push_param(sb, SQL_PARAM_VARCHAR, v);
}

// Each form selects the row side's columns first, then the column side's (one file: a single set
// serving both), and __object_id last. The reader relies on that order.
void db_cell_data_build_sql(Arena* arena, const DbCellDataReq* req, int32_t form, const char* row_file,
                            const char* col_file, const SqlFilterGroup* groups, int32_t group_count, SqlBuf* sb)
{
    const DbStateFilterSpec* sf = &req->state_filter;
    // Both labels sit on the same physical row here, so there is no join: one row of `e` is the
    // row side and the column side at once, and its id hashes the row number alone.
    if (form == CELLS_FORM_ONE_FILE) {
        sql_append(sb, "SELECT *, 'e:' || CAST(hash(e.row_number) AS VARCHAR) AS __object_id FROM ");
        sql_append_serve_table(sb, row_file);
        cell_data__label_test(sb, " e WHERE ", "e", req->row_name, req->row_label);
        cell_data__label_test(sb, " AND ", "e", req->col_name, req->col_label);
        sql_append(sb, " AND ");
        // Rows with an empty key are left out; a NULL key drops out too, since NULL != '' is not
        // true in SQL.
        sql_append_resolved_key(sb, "e", req->row_common_key, SQL_COLUMN_TYPE_UNKNOWN);
        sql_append(sb, "!=''");
        sql_append_direct_filters_for_file(sb, groups, group_count, "e", row_file);
        sql_append_state_filter(sb, sf, cells_hash_expr_alias(arena, "e", req->row_name), req->user_id, 0);
        sql_append_state_filter(sb, sf, cells_hash_expr_alias(arena, "e", req->col_name), req->user_id, 1);
        sql_append(sb, " ORDER BY e.row_number");
        return;
    }
    bool matrix = form == CELLS_FORM_MATRIX;
    // On a matrix map the file is joined to itself, and the table written first, e1, holds the
    // column side. Selecting e2.* before e1.* still puts the row side first in the result.
    const char* ra = matrix ? "e2" : "r";  // the row side's alias
    const char* ca = matrix ? "e1" : "c";
    // The id hashes both row numbers with a colon between them, row side first. The colon keeps
    // pairs apart that would otherwise run together: rows 1 and 23 give '1:23', rows 12 and 3 give
    // '12:3'.
    if (matrix)
        sql_append(sb, "SELECT DISTINCT e2.*, e1.*, 'e:' || CAST(hash(CAST(e2.row_number AS VARCHAR) || ':' || "
                       "CAST(e1.row_number AS VARCHAR)) AS VARCHAR) AS __object_id FROM ");
    else
        sql_append(sb, "SELECT DISTINCT r.*, c.*, 'e:' || CAST(hash(CAST(r.row_number AS VARCHAR) || ':' || "
                       "CAST(c.row_number AS VARCHAR)) AS VARCHAR) AS __object_id FROM ");
    sql_append_serve_table(sb, row_file);
    sql_appendf(sb, " %s INNER JOIN ", matrix ? "e1" : "r");
    sql_append_serve_table(sb, col_file);
    sql_appendf(sb, " %s ON ", matrix ? "e2" : "c");
    const char* first = matrix ? "e1" : "r";  // the key test's aliases in the order they are written
    const char* second = matrix ? "e2" : "c";
    sql_append_resolved_key(sb, first, req->row_common_key, SQL_COLUMN_TYPE_UNKNOWN);
    sql_append(sb, "=");
    // A matrix map has one file and so one key column; col_common_key is read for two files only.
    sql_append_resolved_key(sb, second, matrix ? req->row_common_key : req->col_common_key, SQL_COLUMN_TYPE_UNKNOWN);
    if (matrix) {
        cell_data__label_test(sb, " WHERE ", "e1", req->row_name, req->col_label);
        cell_data__label_test(sb, " AND ", "e2", req->row_name, req->row_label);
    } else {
        cell_data__label_test(sb, " WHERE ", "r", req->row_name, req->row_label);
        cell_data__label_test(sb, " AND ", "c", req->col_name, req->col_label);
    }
    sql_append(sb, " AND ");
    // Testing one side is enough, because the join has already made the other side's key equal to
    // it.
    sql_append_resolved_key(sb, first, req->row_common_key, SQL_COLUMN_TYPE_UNKNOWN);
    sql_append(sb, "!=''");
    // Each side takes the filters of its own file. On a matrix map both names are the same file,
    // so its filters hold for both rows of a pair.
    sql_append_direct_filters_for_file(sb, groups, group_count, ra, row_file);
    sql_append_direct_filters_for_file(sb, groups, group_count, ca, col_file);
    // The last argument tells the sides apart, 0 for the row label and 1 for the column label, and
    // has to agree with the alias and label column hashed beside it.
    sql_append_state_filter(sb, sf, cells_hash_expr_alias(arena, ra, req->row_name), req->user_id, 0);
    sql_append_state_filter(sb, sf, cells_hash_expr_alias(arena, ca, matrix ? req->row_name : req->col_name),
                            req->user_id, 1);
    sql_appendf(sb, " ORDER BY %s.row_number, %s.row_number", ra, ca);
}

// NULL text becomes an empty, terminated string of length 0, so readers of the lists need no null
// test. The length is in bytes, without the terminator.
static const char* cell_data__copy(Arena* arena, const char* text, uint32_t* len_out)
{
    size_t n = text ? strlen(text) : 0;
    char* out = (char*)arena_alloc(arena, n + 1);
    if (n) memcpy(out, text, n);
    out[n] = 0;
    *len_out = (uint32_t)n;
    return out;
}

// Sized for the whole column range, since a table may have all its columns of one type. `count`
// starts at 0 and grows as columns are sorted in.
static void cell_data__list_alloc(Arena* arena, CellColumnList* list, uint64_t n)
{
    list->names = (const char**)arena_alloc(arena, sizeof(const char*) * n);
    list->name_lens = (uint32_t*)arena_alloc(arena, sizeof(uint32_t) * n);
    list->values = (const char**)arena_alloc(arena, sizeof(const char*) * n);
    list->value_lens = (uint32_t*)arena_alloc(arena, sizeof(uint32_t) * n);
    list->count = 0;
}

// Reads columns col_start up to but not including col_end of one result row. A NULL value keeps
// its entry with empty text, so the lists show the column but not whether it was NULL or ''.
// Without a row_number column in the range, *row_number_out is left as the caller set it.
void read_map_data_from_result(Arena* arena, duckdb_result* res, uint64_t row, uint64_t col_start, uint64_t col_end,
                               CellColumnList* str_out, CellColumnList* flt_out, CellColumnList* dat_out,
                               uint64_t* row_number_out)
{
    OS_CHECK(db_query_cells_data_fatal, res, "read_map_data: res NULL");
    OS_CHECK(db_query_cells_data_fatal, str_out, "read_map_data: str_out NULL");
    OS_CHECK(db_query_cells_data_fatal, flt_out, "read_map_data: flt_out NULL");
    OS_CHECK(db_query_cells_data_fatal, dat_out, "read_map_data: dat_out NULL");
    OS_CHECK(db_query_cells_data_fatal, row_number_out, "read_map_data: row_number_out NULL");
    OS_CHECK(db_query_cells_data_fatal, col_end >= col_start, "read_map_data: column range inverted");
    OS_CHECK(db_query_cells_data_fatal, col_end <= duckdb_column_count(res), "read_map_data: col_end past result width");
    uint64_t n = col_end - col_start;
    cell_data__list_alloc(arena, str_out, n);
    cell_data__list_alloc(arena, flt_out, n);
    cell_data__list_alloc(arena, dat_out, n);
    for (uint64_t c = col_start; c < col_end; c++) {
        const char* name = duckdb_column_name(res, c);
        if (!name) name = "";
        bool is_null = duckdb_value_is_null(res, c, row);
        // The row number is handed back apart from the lists, so it does not appear among the
        // cell's number columns.
        if (strcmp(name, "row_number") == 0) {
            *row_number_out = is_null ? 0 : duckdb_value_uint64(res, c, row);
            continue;
        }
        duckdb_type t = duckdb_column_type(res, c);
        // The number list also takes every type not named here, so a BOOLEAN or a TIME lands there
        // as text next to a BIGINT.
        CellColumnList* list = t == DUCKDB_TYPE_VARCHAR                                   ? str_out
                               : t == DUCKDB_TYPE_TIMESTAMP || t == DUCKDB_TYPE_DATE ||
                                       t == DUCKDB_TYPE_INTERVAL                          ? dat_out
                                                                                          : flt_out;
        // duckdb_value_varchar allocates the text it returns; it is freed below once the arena
        // holds a copy.
        char* text = is_null ? nullptr : duckdb_value_varchar(res, c, row);
        uint32_t k = list->count++;
        list->names[k] = cell_data__copy(arena, name, &list->name_lens[k]);
        list->values[k] = cell_data__copy(arena, text, &list->value_lens[k]);
        if (text) duckdb_free(text);
    }
}

// Leaves an empty id for NULL. Longer text is cut to fit the fixed array; the ids built here are
// 'e:' and an unsigned 64-bit hash, at most 2 + 20 = 22 characters.
static void read_object_id_col(duckdb_result* res, uint64_t row, uint64_t col, DbCellDataRow* out)
{
    OS_CHECK(db_query_cells_data_fatal, col < duckdb_column_count(res), "read_object_id_col: col past width");
    out->object_id[0] = 0;
    if (duckdb_value_is_null(res, col, row)) return;
    char* text = duckdb_value_varchar(res, col, row);
    if (!text) return;
    size_t n = strlen(text);
    if (n > DB_CELL_OBJECT_ID_CAP - 1) n = DB_CELL_OBJECT_ID_CAP - 1;
    memcpy(out->object_id, text, n);
    out->object_id[n] = 0;
    duckdb_free(text);
}

// Returns 0 on every path: a refused request, a failed statement and a cell without data all come
// back as no rows. Missing pointers checked at the top are fatal instead.
int db_get_cell_data(Db* db, Arena* arena, const DbCellDataReq* req, DbCellDataOut* out)
{
    OS_CHECK(db_query_cells_data_fatal, db, "db_get_cell_data: db NULL");
    OS_CHECK(db_query_cells_data_fatal, arena, "db_get_cell_data: arena NULL");
    OS_CHECK(db_query_cells_data_fatal, req, "db_get_cell_data: req NULL");
    OS_CHECK(db_query_cells_data_fatal, out, "db_get_cell_data: out NULL");
    OS_CHECK(db_query_cells_data_fatal, req->user_id, "db_get_cell_data: user_id NULL");
    OS_CHECK(db_query_cells_data_fatal, req->row_label, "db_get_cell_data: row_label NULL");
    OS_CHECK(db_query_cells_data_fatal, req->col_label, "db_get_cell_data: col_label NULL");
    // Cleared before the first early return, so each of them leaves an empty answer.
    memset(out, 0, sizeof *out);
    if (!req->row_name || !req->col_name) return 0;
    // Names from the map and counts from a participant's view: refused, not fatal.
    if (!sql_quoted_ident_fits(req->row_name) || !sql_quoted_ident_fits(req->col_name) ||
        (req->row_common_key && !sql_quoted_ident_fits(req->row_common_key)) ||
        (req->col_common_key && !sql_quoted_ident_fits(req->col_common_key)) ||
        req->filter_count > DB_FILTERS_MAX || req->range_filter_count > DB_RANGE_FILTERS_MAX)
        return 0;
    const char* problem = db_req_filters_problem(req->filters, req->filter_count, req->range_filters,
                                                 req->range_filter_count);
    // Answered like the other unanswerable requests: no rows (the caller takes 0 only).
    if (problem) {
        db_req_refuse("db_get_cell_data", problem);
        return 0;
    }

    // 2.-3. The form and what it needs.
    const char* row_file = db_uuid_to_str(arena, req->row_asset_id);
    const char* col_file = db_uuid_to_str(arena, req->col_asset_id);
    int32_t form = cells_map_form(req->row_asset_id, req->col_asset_id, req->row_name, req->col_name, req->row_common_key);
    // The statement tests the row key in every form, so even a one-file map needs one. The column
    // key matters only where two files are joined.
    if (!nonempty(req->row_common_key)) return 0;
    if (form == CELLS_FORM_TWO_FILES && !nonempty(req->col_common_key)) return 0;
    int32_t row_width = 0, col_width = 0;
    // One file needs no widths, because both sides read the same columns. A matrix map joins a
    // table to itself, so one probe serves both sides.
    if (form != CELLS_FORM_ONE_FILE) {
        row_width = serve_table_column_count(db, row_file);
        col_width = form == CELLS_FORM_MATRIX ? row_width : serve_table_column_count(db, col_file);
        if (row_width == 0 || col_width == 0) return 0;
    }
    // Runs between the width probes and the statement, the gap that the width test further down
    // covers.
    if (s_probe_hook) s_probe_hook(s_probe_context);
    SqlFilterGroup* groups = (SqlFilterGroup*)arena_alloc(arena, sizeof(SqlFilterGroup) * SQL_FILTER_GROUPS_CAP);
    int32_t group_count = sql_group_filters(req->filters, (int32_t)req->filter_count, req->range_filters,
                                            (int32_t)req->range_filter_count, arena, groups, SQL_FILTER_GROUPS_CAP);

    // 4.-5.
    SqlBuf* sb = cells_sql_buf_new(arena);
    db_cell_data_build_sql(arena, req, form, row_file, col_file, groups, group_count, sb);
    // A statement that outgrew its buffer is incomplete and must not be run.
    if (sb->overflow) return 0;
    duckdb_result res;
    if (duckdb_exec_query(db, sb, &res) != 0) return 0;

    // 6. The width the probe promised. A serve table rebuilt in between (the serve worker
    // runs beside the UI thread) gives no rows this time rather than misread columns.
    uint64_t width = duckdb_column_count(&res);
    // The extra 1 is __object_id. With 5 row columns and 4 column columns, two files must give 5 +
    // 4 + 1 = 10; a matrix map over the 5-column table gives 2 * 5 + 1 = 11.
    bool width_ok = form == CELLS_FORM_ONE_FILE ? width >= 1
                    : form == CELLS_FORM_MATRIX ? width == 2ull * (uint64_t)row_width + 1
                                                : width == (uint64_t)row_width + (uint64_t)col_width + 1;
    if (!width_ok) {
        fprintf(stderr, "db_get_cell_data: result width %llu does not match the serve tables, no rows\n",
                (unsigned long long)width);
        duckdb_destroy_result(&res);
        return 0;
    }

    // 7.
    uint64_t rows = duckdb_row_count(&res);
    DbCellDataRow* out_rows = rows ? (DbCellDataRow*)arena_alloc(arena, sizeof(DbCellDataRow) * rows) : nullptr;
    for (uint64_t r = 0; r < rows; r++) {
        DbCellDataRow* row = &out_rows[r];
        // Row numbers start at 0 and stay so when a table has no row_number column, as the reader
        // then does not write them.
        memset(row, 0, sizeof *row);
        if (form == CELLS_FORM_ONE_FILE) {
            // The same range is read twice, so each side gets the full row in lists of its own.
            // width - 1 keeps the object id out of them.
            read_map_data_from_result(arena, &res, r, 0, width - 1, &row->row_text, &row->row_number, &row->row_date,
                                      &row->row_row_number);
            read_map_data_from_result(arena, &res, r, 0, width - 1, &row->col_text, &row->col_number, &row->col_date,
                                      &row->col_row_number);
            if (row->row_row_number != row->col_row_number) {
                fprintf(stderr, "db_get_cell_data: row/col row_number mismatch, no rows\n");
                duckdb_destroy_result(&res);
                return 0;
            }
        } else {
            // With widths 5 and 4, the row side is columns 0 to 4, the column side 5 to 8, and the
            // object id is column 9, which is width - 1.
            read_map_data_from_result(arena, &res, r, 0, (uint64_t)row_width, &row->row_text, &row->row_number,
                                      &row->row_date, &row->row_row_number);
            read_map_data_from_result(arena, &res, r, (uint64_t)row_width, (uint64_t)row_width + (uint64_t)col_width,
                                      &row->col_text, &row->col_number, &row->col_date, &row->col_row_number);
        }
        read_object_id_col(&res, r, width - 1, row);
    }
    duckdb_destroy_result(&res);
    // Set only after every row has been read, so a return from inside the loop leaves `out` empty
    // rather than half filled.
    out->rows = out_rows;
    out->row_count = (int32_t)rows;
    return 0;
}
