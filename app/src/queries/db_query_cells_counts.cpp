#include "queries/db_query_cells.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "queries/db_query_cells_counts_internal.h"
#include "queries/db_query_cells_internal.h"
#include "queries/db_req_check.h"
#include "storage/db.h"
#include "storage/qel_db_bulk.h"
#include "storage/qel_db_duckdb_rows.h"

#include <duckdb.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_cells_counts, "app/src/queries/db_query_cells_counts.cpp")

// ---- Statement pieces.
static const char* const SC_MANUAL_COLUMNS = "(row_hash UBIGINT, col_hash UBIGINT, state_id VARCHAR)";

// The object test of each count mode over a row's object id `oid`.
static const char* db_sc__object_cond(uint8_t mode)
{
    switch (mode) {
    case 1: return "oid LIKE 'e:%'";
    case 2: return "oid <> '' AND oid NOT LIKE 'e:%'";
    case 3: return "oid <> ''";
    default: return "TRUE";
    }
}

static const DbStateDef* db_sc__state(const DbStateCountsReq* req, const char* id)
{
    for (int32_t i = 0; id && i < req->state_count; i++)
        if (req->states[i].id && strcmp(req->states[i].id, id) == 0) return &req->states[i];
    return nullptr;
}

static bool db_sc__has_type(const DbStateDef* def, int32_t type)
{
    for (int32_t j = 0; def->nodes && j < def->node_count; j++)
        if (def->nodes[j].node_type == type) return true;
    return false;
}

// "CASE state_id WHEN '<legend id>' THEN <position> ... ELSE NULL END": the legend position
// of a manual state. Ids are written as literals with every quote doubled.
static void db_sc__manual_rank_case(SqlBuf* sb, const DbStateCountsReq* req)
{
    sql_append(sb, "CASE state_id");
    for (uint32_t l = 0; l < req->legend_count; l++) {
        if (!req->legend_state_ids[l]) continue;
        sql_append(sb, " WHEN ");
        sql_append_quoted_str(sb, req->legend_state_ids[l]);
        sql_appendf(sb, " THEN %u", l);
    }
    sql_append(sb, " ELSE NULL END");
}

void sc_append_manual_rank_case(SqlBuf* sb, const DbStateCountsReq* req)
{
    OS_CHECK(db_query_cells_counts_fatal, (int32_t)req->legend_count >= 0,
             "sc_append_manual_rank_case: negative legend_count");
    sql_append(sb, ", ManualWinner AS (SELECT row_hash, col_hash, MIN(");
    db_sc__manual_rank_case(sb, req);
    sql_append(sb, ") AS mrank FROM _sc_manual_states GROUP BY row_hash, col_hash)\n");
}

void sc_append_manual_mask_cte(SqlBuf* sb, const DbStateCountsReq* req)
{
    OS_CHECK(db_query_cells_counts_fatal, (int32_t)req->legend_count >= 0,
             "sc_append_manual_mask_cte: negative legend_count");
    OS_CHECK(db_query_cells_counts_fatal, req->legend_count <= 64,
             "sc_append_manual_mask_cte: legend_count exceeds mask width");
    sql_append(sb, ", ManualMask AS (SELECT row_hash, col_hash, bit_or(CASE WHEN (");
    db_sc__manual_rank_case(sb, req);
    sql_append(sb, ") IS NOT NULL THEN CAST(1 AS UBIGINT) << (");
    db_sc__manual_rank_case(sb, req);
    sql_append(sb, ") ELSE CAST(0 AS UBIGINT) END) AS mmask FROM _sc_manual_states GROUP BY row_hash, col_hash)\n");
}

// The state filter of a side (axis 0 rows, 1 columns) over the label column on "d".
static void db_sc__state_filter(Arena* arena, SqlBuf* sb, const DbStateCountsReq* req, const char* label_col,
                                int32_t axis)
{
    sql_append_state_filter(sb, &req->state_filter, cells_hash_expr(arena, label_col), req->user_id, axis);
}

// The conditions of a side's scan of its data file on "d": ownership, with `key_test` a usable
// key (two-file map), with `filtered` the file's value and range filters, and with
// `state_filtered` the side's state filter.
static void db_sc__side_conditions(Arena* arena, SqlBuf* sb, const DbStateCountsReq* req, const DbStateCountsPlan* plan,
                                   const SqlFilterGroup* groups, int32_t group_count, bool rows, bool filtered,
                                   bool state_filtered, bool key_test)
{
    const char* label_col = rows ? req->row_name : req->col_name;
    sql_append_ownership_cond(sb, rows ? &req->row_ownership : &req->col_ownership, cells_hash_expr(arena, label_col));
    if (key_test && plan->form == CELLS_FORM_TWO_FILES) {
        sql_append(sb, " AND ");
        sql_append_resolved_key(sb, "d", rows ? req->row_common_key : req->col_common_key, SQL_COLUMN_TYPE_UNKNOWN);
        sql_append(sb, "!=''");
    }
    if (filtered) sql_append_direct_filters_for_file(sb, groups, group_count, "d", rows ? plan->row_file : plan->col_file);
    if (state_filtered) db_sc__state_filter(arena, sb, req, label_col, rows ? 0 : 1);
}

// Y_Data or X_Data: one side's data rows grouped per (key, label), and per physical row under
// object grain of a two-file map; a one-file map's rows as they are (its key is unique).
static void db_sc__side_cte(Arena* arena, SqlBuf* sb, const DbStateCountsReq* req, const DbStateCountsPlan* plan,
                            const SqlFilterGroup* groups, int32_t group_count, bool rows)
{
    const StateEvalOut* se = &plan->se;
    bool per_row = plan->form == CELLS_FORM_ONE_FILE;
    const char* cond_cols = per_row ? (rows ? se->row_cond_plain_cols : se->col_cond_plain_cols)
                                    : (rows ? se->row_cond_cols : se->col_cond_cols);
    CellsSideScan side = {rows, rows ? req->row_name : req->col_name,
                          rows ? req->row_common_key : req->col_common_key, rows ? plan->row_file : plan->col_file,
                          plan->form, plan->object_grain, "", cond_cols, true, true, nullptr, per_row};
    append_side_scan_open(sb, &CELLS_LAYOUT_FLAT, &side);
    // The value filters cut a side's cells whatever the axis shows, as they do in the cells
    // query. The state filter only keeps labels out of the axis: with show-non-matching the
    // grid shows every label's cells, so they are counted too.
    bool authored = req->authored_axis == (rows ? 1 : 2);
    bool show_all = (rows ? req->show_non_matching_rows : req->show_non_matching_cols) != 0;
    db_sc__side_conditions(arena, sb, req, plan, groups, group_count, rows, !authored, !authored && !show_all, false);
    append_side_scan_close(sb, &CELLS_LAYOUT_FLAT, &side);
}

// RowVisible or ColVisible: the labels the axis shows. When the side's data scan applies the
// same conditions (the axis does not show non-matching labels), its labels are read back
// from Y_Data or X_Data instead of scanning the data file a second time; otherwise the file
// is scanned without the value filters and the state filter.
static void db_sc__visible_cte(Arena* arena, SqlBuf* sb, const DbStateCountsReq* req, const DbStateCountsPlan* plan,
                               const SqlFilterGroup* groups, int32_t group_count, bool rows)
{
    const char* word = rows ? "row" : "col";
    const char* label_col = rows ? req->row_name : req->col_name;
    bool authored = req->authored_axis == (rows ? 1 : 2);
    uint8_t show_all = rows ? req->show_non_matching_rows : req->show_non_matching_cols;
    if (!show_all || authored) {
        sql_appendf(sb, ", %s AS (SELECT DISTINCT %s_label FROM %s)\n", rows ? "RowVisible" : "ColVisible", word,
                    rows ? "Y_Data" : "X_Data");
        return;
    }
    sql_appendf(sb, ", %s AS (SELECT DISTINCT d.", rows ? "RowVisible" : "ColVisible");
    sql_append_quoted_ident(sb, label_col);
    sql_appendf(sb, " AS %s_label FROM ", word);
    sql_append_serve_table(sb, rows ? plan->row_file : plan->col_file);
    sql_append(sb, " d WHERE 1=1\n");
    db_sc__side_conditions(arena, sb, req, plan, groups, group_count, rows, false, false, true);
    sql_append(sb, " AND ");
    db_label_append_present(sb, cells_hash_expr(arena, label_col));
    sql_append(sb, ")\n");
}

// RowVisible and ColVisible of a matrix map: the labels of entity_data, each axis cut to the
// rows its ownership claims, as its label table is.
static void db_sc__matrix_visible(SqlBuf* sb, const DbStateCountsReq* req)
{
    for (int axis = 0; axis < 2; axis++) {
        const DbOwnershipSpec* own = axis == 0 ? &req->row_ownership : &req->col_ownership;
        sql_append(sb, axis == 0 ? ", RowVisible AS (SELECT DISTINCT label AS row_label FROM entity_data"
                                 : ", ColVisible AS (SELECT DISTINCT label AS col_label FROM entity_data");
        if (own->enabled == 1) {
            sql_append(sb, " d WHERE 1=1");
            sql_append_ownership_cond(sb, own, "d.label");
        }
        sql_append(sb, ")\n");
    }
}

static void db_sc__matrix(Arena* arena, SqlBuf* sb, const DbStateCountsReq* req, const DbStateCountsPlan* plan)
{
    const StateEvalOut* se = &plan->se;
    const uint8_t og = plan->object_grain;
    const bool owned = req->row_ownership.enabled == 1 || req->col_ownership.enabled == 1;
    // 1. The one file's rows with a key and a label that is not blank; value and range filters
    // do not restrict a matrix map's counts, the state filter does.
    append_entity_data_open(sb, &CELLS_LAYOUT_FLAT, req->row_name, req->row_common_key, plan->row_file, "",
                            se->entity_cond_cols);
    sql_append(sb, " AND ");
    db_label_append_present(sb, cells_hash_expr(arena, req->row_name));
    // Both axes read the one label table built for the rows, which lifts the state filter
    // when the rows show non-matching labels.
    const DbStateFilterSpec* sf = &req->state_filter;
    if ((sf->apply_rows == 1 || sf->apply_cols == 1) && !req->show_non_matching_rows)
        db_sc__state_filter(arena, sb, req, req->row_name, sf->apply_rows == 1 ? 0 : 1);
    sql_append(sb, ")\n");
    // Under an ownership the pairs are cut to the labels the axes hold, so the visible labels
    // come first.
    if (owned) db_sc__matrix_visible(sb, req);
    // 2. The cells (per object under object grain).
    if (og) append_object_spine_cte(sb, CELLS_FORM_MATRIX, plan->assets, plan->asset_count, 0, 0, 0);
    sql_appendf(sb, ", %s AS (SELECT e1.label AS col_label, e2.label AS row_label", state_eval_joined_name(se));
    if (og) sql_append(sb, CELLS_OBJECT_COLUMN);
    sql_append(sb, se->state_cols);
    sql_append(sb, " FROM entity_data e1 JOIN entity_data e2 ON e1.ck=e2.ck\n");
    if (og) append_object_spine_join(sb, CELLS_FORM_MATRIX, plan->asset_count);
    sql_append(sb, se->value_joins);
    if (owned)
        sql_append(sb, " WHERE e2.label IN (SELECT row_label FROM RowVisible) AND e1.label IN (SELECT col_label FROM "
                       "ColVisible)\n");
    append_object_group_by(sb, og ? CELLS_OBJECTS_SPINE : CELLS_OBJECTS_NONE, true);
    // 3. Cells known only through value assets.
    if (plan->asset_count > 0)
        append_value_cells_arm_matrix(sb, og, 0, 0, 0, 0, plan->assets, plan->asset_count, se, "", "");
    sql_append(sb, ")\n");
    sql_append(sb, se->state_ctes);
    // 4. Visible labels.
    if (!owned) db_sc__matrix_visible(sb, req);
}

static void db_sc__files(Arena* arena, SqlBuf* sb, const DbStateCountsReq* req, const DbStateCountsPlan* plan,
                         const SqlFilterGroup* groups, int32_t group_count)
{
    const StateEvalOut* se = &plan->se;
    const uint8_t og = plan->object_grain;
    db_sc__side_cte(arena, sb, req, plan, groups, group_count, true);
    db_sc__side_cte(arena, sb, req, plan, groups, group_count, false);
    if (og && cells_object_spine_needed(plan->form, plan->asset_count))
        append_object_spine_cte(sb, plan->form, plan->assets, plan->asset_count, 0, 0, 0);
    const uint8_t kind = cells_objects_kind(plan->form, og, plan->asset_count);
    sql_appendf(sb, ", %s AS (SELECT %s", state_eval_joined_name(se), CELLS_SIDES_LABELS);
    append_object_column(sb, kind);
    sql_append(sb, se->state_cols);
    sql_append(sb, " FROM ");
    append_sides_join(sb, plan->form, og, plan->asset_count, false);
    sql_append(sb, se->value_joins);
    append_object_group_by(sb, kind, false);
    if (plan->asset_count > 0)
        append_value_cells_arm_nonmatrix(sb, og, 0, 0, 0, plan->assets, plan->asset_count, se, "", "", "");
    sql_append(sb, ")\n");
    sql_append(sb, se->state_ctes);
    db_sc__visible_cte(arena, sb, req, plan, groups, group_count, true);
    db_sc__visible_cte(arena, sb, req, plan, groups, group_count, false);
}

// The cells of JoinedData beside the manual cells in one full join, so that JoinedData is read
// once: a cell with data keeps its row, a manual cell without data counts only when both its
// labels are visible. "%s" is the manual CTE's alias.
static const char* const SC_MANUAL_JOIN =
    " FROM JoinedData JD) jd FULL OUTER JOIN %s %s ON jd.rh=%s.row_hash AND jd.ch=%s.col_hash\n"
    " WHERE jd.present = 1 OR (EXISTS (SELECT 1 FROM RowVisible rv WHERE hash(rv.row_label)=%s.row_hash)"
    " AND EXISTS (SELECT 1 FROM ColVisible cv WHERE hash(cv.col_label)=%s.col_hash))\n";
static const char* const SC_JD_HASHES = "(SELECT 1 AS present, hash(JD.row_label) AS rh, hash(JD.col_label) AS ch, ";

static void db_sc__final(SqlBuf* sb, const DbStateCountsReq* req, const DbStateCountsPlan* plan)
{
    const StateEvalOut* se = &plan->se;
    const uint8_t mode = req->count_mode;
    const bool manual = req->manual_state_count > 0;
    const char* mask = se->rule_mask_expr[0] ? se->rule_mask_expr : "CAST(0 AS UBIGINT) AS rule_mask";
    const char* rank = se->state_index_case[0] ? se->state_index_case : "NULL";
    sql_append(sb, "SELECT COUNT(*) AS total");
    int32_t emitted = 0;
    // A state with references holds for a whole cell and counts once, at the cell's first
    // object; the numbering of the objects is made only when such a state is counted.
    bool reads_rn = false;
    for (uint32_t i = 0; i < req->legend_count; i++, emitted++) {
        const DbStateDef* def = db_sc__state(req, req->legend_state_ids[i]);
        bool inert = def && def->node_count > 0 && db_sc__has_type(def, DERIVED_NODE_INERT) &&
                     !db_sc__has_type(def, DERIVED_NODE_REF) && !db_sc__has_type(def, DERIVED_NODE_COND);
        if (!def || inert)
            sql_appendf(sb, ", 0 AS count_sm_%u", i);
        else if (mode == 0)
            sql_appendf(sb, ", SUM(CASE WHEN ws_rank=%u THEN 1 ELSE 0 END) AS count_sm_%u", i, i);
        else if (mode == 4)
            sql_appendf(sb, ", SUM(CASE WHEN ((cmask >> %u) & 1) = 1 THEN 1 ELSE 0 END) AS count_sm_%u", i, i);
        else if (db_sc__has_type(def, DERIVED_NODE_REF)) {
            reads_rn = true;
            sql_appendf(sb, ", SUM(CASE WHEN ((rule_mask >> %u) & 1) = 1 AND rn = 1 THEN 1 ELSE 0 END) AS count_sm_%u",
                        i, i);
        } else
            sql_appendf(sb, ", SUM(CASE WHEN ((rule_mask >> %u) & 1) = 1 AND (%s) THEN 1 ELSE 0 END) AS count_sm_%u", i,
                        db_sc__object_cond(mode), i);
    }
    OS_CHECK(db_query_cells_counts_fatal, emitted == (int32_t)req->legend_count,
             "T1.4: emitted count columns != legend_order_count");
    if (plan->object_grain) {
        sql_append(sb, ", COUNT(*) AS visible_total FROM (SELECT ");
        sql_append(sb, mask);
        sql_append(sb, ", JD.object_id AS oid");
        if (reads_rn)
            sql_append(sb, ", row_number() OVER (PARTITION BY JD.row_label, JD.col_label ORDER BY JD.object_id) AS rn");
        sql_append(sb, " FROM JoinedData JD) sub\n");
        return;
    }
    sql_append(sb, ", ((SELECT COUNT(*) FROM RowVisible) * (SELECT COUNT(*) FROM ColVisible)) AS visible_total FROM (SELECT ");
    if (mode == 4 && manual) {
        sql_append(sb, "(COALESCE(jd.rule_mask, CAST(0 AS UBIGINT)) | COALESCE(mm.mmask, CAST(0 AS UBIGINT))) AS cmask FROM ");
        sql_append(sb, SC_JD_HASHES);
        sql_append(sb, mask);
        sql_appendf(sb, SC_MANUAL_JOIN, "ManualMask", "mm", "mm", "mm", "mm", "mm");
    } else if (mode == 4) {
        sql_append(sb, "jd.rule_mask AS cmask FROM (SELECT ");
        sql_append(sb, mask);
        sql_append(sb, " FROM JoinedData JD) jd\n");
    } else if (manual) {
        sql_appendf(sb, "LEAST(COALESCE(jd.wrank, %d), COALESCE(mw.mrank, %d)) AS ws_rank FROM ", (int)DB_STATE_COUNTS_NO_RANK,
                    (int)DB_STATE_COUNTS_NO_RANK);
        sql_append(sb, SC_JD_HASHES);
        sql_append(sb, rank);
        sql_append(sb, " AS wrank");
        sql_appendf(sb, SC_MANUAL_JOIN, "ManualWinner", "mw", "mw", "mw", "mw", "mw");
    } else {
        sql_append(sb, "COALESCE(");
        sql_append(sb, rank);
        sql_appendf(sb, ", %d) AS ws_rank FROM JoinedData JD\n", (int)DB_STATE_COUNTS_NO_RANK);
    }
    sql_append(sb, ") sub\n");
}

// ---- Plan and statement.
int db_state_counts_plan(Db* db, Arena* arena, const DbStateCountsReq* req, DbStateCountsPlan* plan)
{
    *plan = DbStateCountsPlan{};
    // Requests are built from a participant's view on the host: out-of-range fields are refused.
    if (req->count_mode > DB_COUNT_MODE_MAX) {
        fprintf(stderr, "db_get_state_counts: count_mode %u out of range\n", (unsigned)req->count_mode);
        return -2;
    }
    if (req->authored_axis > 2) {
        fprintf(stderr, "db_get_state_counts: authored_axis %u out of range\n", (unsigned)req->authored_axis);
        return -2;
    }
    if (req->state_count < 0 || req->state_count > DB_STATE_COUNTS_STATES_MAX ||
        req->legend_count > DB_STATE_COUNTS_STATES_MAX)
        return db_req_refuse("db_get_state_counts", "state or legend count out of range");
    const char* problem = db_req_columns_problem(req->row_asset_id, req->col_asset_id, req->row_name, req->col_name,
                                                 req->row_common_key, req->col_common_key);
    if (!problem)
        problem = db_req_filters_problem(req->filters, req->filter_count, req->range_filters, req->range_filter_count);
    if (!problem) problem = db_req_ownership_problem(&req->row_ownership);
    if (!problem) problem = db_req_ownership_problem(&req->col_ownership);
    if (problem) return db_req_refuse("db_get_state_counts", problem);
    OS_CHECK(db_query_cells_counts_fatal, req->manual_state_count <= 0 || req->manual_states,
             "db_get_state_counts: manual_states NULL with count > 0");
    // 2. Files and form.
    plan->row_file = db_uuid_to_str(arena, req->row_asset_id);
    plan->col_file = db_uuid_to_str(arena, req->col_asset_id);
    plan->form = cells_map_form(req->row_asset_id, req->col_asset_id, req->row_name, req->col_name, req->row_common_key);
    // 3. Value assets the conditions read.
    plan->asset_count = collect_value_assets(db, arena, req->user_id, req->states, req->state_count, plan->row_file,
                                             plan->col_file, plan->assets);
    // 4, 5. Grain and state columns: the counts read a state's whole-cell column only through
    // a reference.
    plan->object_grain = req->count_mode >= 1 && req->count_mode <= 3;
    state_eval_build(arena, req->states, req->state_count, req->legend_state_ids, (int32_t)req->legend_count,
                     plan->form == CELLS_FORM_MATRIX,
                     plan->object_grain ? STATE_EVAL_GRAIN_OBJECT_COUNTS : STATE_EVAL_GRAIN_CELL, plan->row_file,
                     plan->col_file, plan->assets, plan->asset_count, &plan->se);
    return 0;
}

void db_state_counts_build_sql(Arena* arena, const DbStateCountsReq* req, const DbStateCountsPlan* plan, SqlBuf* sb)
{
    bool cell_mode0 = !plan->object_grain && req->count_mode == 0;
    bool cell_mode4 = !plan->object_grain && req->count_mode == 4;
    OS_CHECK(db_query_cells_counts_fatal, (int)cell_mode0 + (int)cell_mode4 + (int)plan->object_grain == 1,
             "db_get_state_counts: grain paths not mutually exclusive");
    SqlFilterGroup* groups = (SqlFilterGroup*)arena_alloc(arena, sizeof(SqlFilterGroup) * SQL_FILTER_GROUPS_CAP);
    int32_t group_count = sql_group_filters(req->filters, (int32_t)req->filter_count, req->range_filters,
                                            (int32_t)req->range_filter_count, arena, groups, SQL_FILTER_GROUPS_CAP);
    sql_append(sb, "WITH _dummy AS (SELECT 1)\n");
    if (plan->form == CELLS_FORM_MATRIX)
        db_sc__matrix(arena, sb, req, plan);
    else
        db_sc__files(arena, sb, req, plan, groups, group_count);
    if (req->manual_state_count > 0 && cell_mode0) sc_append_manual_rank_case(sb, req);
    if (req->manual_state_count > 0 && cell_mode4) sc_append_manual_mask_cte(sb, req);
    db_sc__final(sb, req, plan);
}

// ---- Query.
int fill_sc_manual_state(duckdb_appender appender, const void* rows, int32_t row)
{
    const ManualCellStateRow* r = &((const ManualCellStateRow*)rows)[row];
    if (duckdb_append_uint64(appender, r->row_hash) == DuckDBError) return -1;
    if (duckdb_append_uint64(appender, r->col_hash) == DuckDBError) return -1;
    if (duckdb_append_varchar(appender, r->state_id ? r->state_id : "") == DuckDBError) return -1;
    return duckdb_appender_end_row(appender) == DuckDBError ? -1 : 0;
}

static int64_t db_sc__value(duckdb_result* res, idx_t col)
{
    return duckdb_value_is_null(res, col, 0) ? 0 : duckdb_value_int64(res, col, 0);
}

int db_get_state_counts(Db* db, Arena* arena, const DbStateCountsReq* req, DbStateCountsOut* out)
{
    // 1. Arguments.
    OS_CHECK(db_query_cells_counts_fatal, db, "db_get_state_counts: db NULL");
    OS_CHECK(db_query_cells_counts_fatal, arena, "db_get_state_counts: arena NULL");
    OS_CHECK(db_query_cells_counts_fatal, req, "db_get_state_counts: req NULL");
    OS_CHECK(db_query_cells_counts_fatal, out, "db_get_state_counts: out NULL");
    OS_CHECK(db_query_cells_counts_fatal, req->user_id, "db_get_state_counts: user_id NULL");
    *out = DbStateCountsOut{};

    // 2-5. Form, value assets, grain, state columns.
    DbStateCountsPlan* plan = (DbStateCountsPlan*)arena_alloc(arena, sizeof(DbStateCountsPlan));
    int rc = db_state_counts_plan(db, arena, req, plan);
    if (rc != 0) return rc;

    // 6. Nothing to count.
    if (!plan->se.has_rule_mask && req->legend_count == 0) return 0;

    // 7. Manual states travel through the appender, not as SQL text.
    if (req->manual_state_count > 0) {
        rc = db_bulk_populate("_sc_manual_states", SC_MANUAL_COLUMNS, req->manual_states, req->manual_state_count,
                              fill_sc_manual_state);
        if (rc != 0) return rc;
    }

    // 8-10. The statement; one too large for its buffer or parameters was printed as it
    // happened and is refused.
    SqlBuf* sb = cells_sql_buf_new(arena);
    db_state_counts_build_sql(arena, req, plan, sb);
    if (sb->overflow) return -2;
    OS_CHECK(db_query_cells_counts_fatal, sb->len > 0, "db_get_state_counts: empty query");
    OS_CHECK(db_query_cells_counts_fatal, sb->len < sb->cap - 1, "db_get_state_counts: query filled buffer");
    duckdb_result res;
    rc = duckdb_exec_query(db, sb, &res);
    if (rc != 0) return rc;

    // 11. One row: total, a count per legend entry, the visible total.
    if (duckdb_row_count(&res) > 0) {
        idx_t cols = duckdb_column_count(&res);
        OS_CHECK(db_query_cells_counts_fatal, cols >= (idx_t)req->legend_count + 1,
                 "T1.4: state-counts result has fewer columns than legend_order_count");
        out->total = db_sc__value(&res, 0);
        out->counts = (StateCount*)arena_alloc(arena, sizeof(StateCount) * (req->legend_count ? req->legend_count : 1));
        out->count_len = (int32_t)req->legend_count;
        for (uint32_t i = 0; i < req->legend_count; i++) {
            out->counts[i].state_id = req->legend_state_ids[i];
            out->counts[i].count = db_sc__value(&res, i + 1);
        }
        if (cols > (idx_t)req->legend_count + 1) out->visible_total = db_sc__value(&res, req->legend_count + 1);
    }
    duckdb_destroy_result(&res);
    return 0;
}

// ---- State-counts jobs.
static void db_sc__clone_req(Arena* a, DbStateCountsReq* r)
{
    // Lists are copied up to their caps; a count out of range stays for the query to refuse.
    OS_CHECK(db_query_cells_counts_fatal, r->manual_state_count <= 0 || r->manual_states,
             "clone_state_counts_req: manual_states NULL with count > 0");
    r->user_id = db_worker_clone_text(a, r->user_id);
    r->row_name = db_worker_clone_text(a, r->row_name);
    r->col_name = db_worker_clone_text(a, r->col_name);
    r->row_common_key = db_worker_clone_text(a, r->row_common_key);
    r->col_common_key = db_worker_clone_text(a, r->col_common_key);
    db_clone_held_filters(a, r->filters, db_req_copy_bound(r->filter_count, DB_FILTERS_MAX), r->range_filters,
                          db_req_copy_bound(r->range_filter_count, DB_RANGE_FILTERS_MAX));
    db_worker_clone_state_filter(a, &r->state_filter);
    db_worker_clone_ownership(a, &r->row_ownership);
    db_worker_clone_ownership(a, &r->col_ownership);
    // The states with their nodes (a node pointer and count that disagree are fatal), copied
    // back into the request's own array.
    DbStateDef* states = r->states;
    int32_t state_count = db_req_copy_bound(r->state_count, DB_STATE_COUNTS_STATES_MAX);
    state_eval_clone_states(a, &states, &state_count);
    if (state_count > 0) memcpy(r->states, states, sizeof(DbStateDef) * (size_t)state_count);
    for (int32_t i = 0, n = db_req_copy_bound(r->legend_count, DB_STATE_COUNTS_STATES_MAX); i < n; i++)
        r->legend_state_ids[i] = db_worker_clone_text(a, r->legend_state_ids[i]);
    int32_t manual_count = r->manual_state_count > 0 ? r->manual_state_count : 0;
    ManualCellStateRow* manual =
        (ManualCellStateRow*)db_worker_clone_array(a, r->manual_states, &manual_count, sizeof(ManualCellStateRow));
    for (int32_t i = 0; i < manual_count; i++) manual[i].state_id = db_worker_clone_text(a, manual[i].state_id);
    r->manual_states = manual;
    r->manual_state_count = manual_count;
}

static void db_sc__job_copy(DbWorkerJob* head)
{
    DbWorkerStateCountsJob* job = (DbWorkerStateCountsJob*)head;
    DbStateCountsJobReq* req = db_state_counts_job_req(job);
    if (job->legend.present) db_sc__clone_req(head->arena, &req->legend);
    if (job->overlay.present) db_sc__clone_req(head->arena, &req->overlay);
}

static DbStateCountsFn s_counts_fn = db_get_state_counts;

void db_state_counts_set_fn(DbStateCountsFn fn) { s_counts_fn = fn ? fn : db_get_state_counts; }

// The overlay legend is skipped once the job is cancelled during the legend's query.
static void db_sc__job_run(DbWorkerJob* head)
{
    DbWorkerStateCountsJob* job = (DbWorkerStateCountsJob*)head;
    DbStateCountsJobReq* req = db_state_counts_job_req(job);
    DbStateCountsJobOut* out = db_state_counts_job_out(job);
    if (job->legend.present) job->legend.rc = s_counts_fn(head->db, head->arena, &req->legend, &out->legend);
    if (db_worker_job_cancelled(head)) return;
    if (job->overlay.present) job->overlay.rc = s_counts_fn(head->db, head->arena, &req->overlay, &out->overlay);
}

void db_state_counts_register_jobs(void)
{
    DbWorkerRequestOps ops = {sizeof(DbStateCountsJobReq), sizeof(DbStateCountsJobOut), db_sc__job_copy,
                              db_sc__job_run, db_query_job_forget};
    db_worker_state_counts_register(&ops);
}
