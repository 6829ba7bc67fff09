/*
 * Answers a request for a map's cells by turning it into one DuckDB statement and unpacking the
 * result into cells plus a byte pool of display texts. db_get_map_cells_range runs the steps in
 * order: plan, build the SQL, execute, decode. The plan fixes the form, object grain, value
 * assets, state fragments and label tables, and the builder relies on it without checking again.
 * The append functions write SQL pieces into a shared SqlBuf, text and parameters together, so
 * their call order is the statement's order. The same query also runs as a worker job, on a
 * request copied into the job's arena.
 */
#include "queries/db_query_cells.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "queries/db_query_cells_internal.h"
#include "queries/db_query_labels.h"
#include "queries/db_req_check.h"
#include "queries/db_value_assets.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb_rows.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_cells, "app/src/queries/db_query_cells.cpp")

// ---- Cells jobs.
static void db_query_cells__job_copy(DbWorkerJob* head)
{
    // The request struct is already in the job; what it points to still belongs to the caller.
    // Each pointer is replaced in place by a copy in the job's arena, so the query can run after
    // the caller's memory has gone. A new pointer field in DbCellsRangeReq needs its own line
    // here, or the job would read the caller's memory.
    Arena* a = head->arena;
    DbCellsRangeReq* r = db_cells_job_req((DbWorkerCellsJob*)head);
    // Lists are copied up to their caps; a count out of range stays for the query to refuse.
    OS_CHECK(db_query_cells_fatal, r->cell_set_count <= 0 || r->cell_set, "clone_cells_req_strings: cell_set NULL with count > 0");
    r->user_id = db_worker_clone_text(a, r->user_id);
    r->row_name = db_worker_clone_text(a, r->row_name);
    r->col_name = db_worker_clone_text(a, r->col_name);
    r->row_common_key = db_worker_clone_text(a, r->row_common_key);
    r->col_common_key = db_worker_clone_text(a, r->col_common_key);
    r->cell_name = db_worker_clone_text(a, r->cell_name);
    r->cell_common_key = db_worker_clone_text(a, r->cell_common_key);
    r->value_asset_id = db_worker_clone_text(a, r->value_asset_id);
    db_clone_held_filters(a, r->filters, db_req_copy_bound(r->filter_count, DB_FILTERS_MAX), r->range_filters,
                          db_req_copy_bound(r->range_filter_count, DB_RANGE_FILTERS_MAX));
    // The bounded count lives in a local and r->cell_set_count keeps the number that was sent.
    // Writing the bounded number back would turn a request that is too large into a shorter one
    // that passes db_cells__check_req.
    int32_t set_count = db_req_copy_bound(r->cell_set_count, DB_MAX_CELL_SET);
    r->cell_set = (const DbCellIndex*)db_worker_clone_array(a, r->cell_set, &set_count, sizeof(DbCellIndex));
    db_clone_sort(a, &r->row_sort);
    db_clone_sort(a, &r->col_sort);
    db_worker_clone_ownership(a, &r->row_ownership);
    db_worker_clone_ownership(a, &r->col_ownership);
    db_worker_clone_state_filter(a, &r->state_filter);
    for (int32_t i = 0, n = db_req_copy_bound(r->display_column_count, DB_DISPLAY_COLUMNS_MAX); i < n; i++)
        r->display_columns[i].column = db_worker_clone_text(a, r->display_columns[i].column);
    // The states with their nodes (a node pointer and count that disagree are fatal), copied
    // back into the request's own array.
    DbStateDef* states = r->states;
    // state_eval_clone_states gets the addresses of locals, so it can point them at its copy. The
    // memcpy then brings the records back, and their node pointers lead into the arena from there
    // on.
    int32_t state_count = db_req_copy_bound(r->state_count, DB_CELL_STATES_MAX);
    state_eval_clone_states(a, &states, &state_count);
    if (state_count > 0) memcpy(r->states, states, sizeof(DbStateDef) * (size_t)state_count);
    for (int32_t i = 0, n = db_req_copy_bound(r->legend_count, DB_CELL_STATES_MAX); i < n; i++)
        r->legend_state_ids[i] = db_worker_clone_text(a, r->legend_state_ids[i]);
    db_req_copy_excluded(a, &r->row_excluded, &r->row_excluded_count);
    db_req_copy_excluded(a, &r->col_excluded, &r->col_excluded_count);
}

// The query each cells job calls. It is read when a job runs, not when it is queued, so a change
// also reaches jobs that are still waiting.
static DbCellsRangeFn s_cells_fn = db_get_map_cells_range;

// Passing null puts the real query back, so s_cells_fn is never null when a job calls it.
void db_query_cells_set_fn(DbCellsRangeFn fn) { s_cells_fn = fn ? fn : db_get_map_cells_range; }

static void db_query_cells__job_run(DbWorkerJob* head)
{
    // The worker hands over only the common head; the cast is valid because the head is the first
    // member of the cells job. The query's return code goes into the job beside its output, and
    // rows and texts are allocated from the same arena as the copied request.
    DbWorkerCellsJob* job = (DbWorkerCellsJob*)head;
    job->rc = s_cells_fn(head->db, head->arena, db_cells_job_req(job), db_cells_job_out(job));
}

// Every kind keeps its request and result pointers right behind the head.
struct DbQueryJobData {
    DbWorkerJob head;
    void* req;
    void* out;
};
// db_query_job_forget writes through DbQueryJobData whatever the job's real type is. These checks
// stop the build if a job type gains a field before req or out, which would otherwise make it
// clear the wrong bytes.
static_assert(offsetof(DbWorkerCellsJob, req) == offsetof(DbQueryJobData, req) &&
              offsetof(DbWorkerLabelsJob, req) == offsetof(DbQueryJobData, req) &&
              offsetof(DbWorkerStateCountsJob, req) == offsetof(DbQueryJobData, req) &&
              offsetof(DbWorkerSortHeadingsJob, req) == offsetof(DbQueryJobData, req) &&
              offsetof(DbWorkerCellsJob, out) == offsetof(DbQueryJobData, out) &&
              offsetof(DbWorkerLabelsJob, out) == offsetof(DbQueryJobData, out) &&
              offsetof(DbWorkerStateCountsJob, out) == offsetof(DbQueryJobData, out) &&
              offsetof(DbWorkerSortHeadingsJob, out) == offsetof(DbQueryJobData, out),
              "job records keep req and out right behind the head");

// Serves every job type named in the assertion above, since it touches only the two pointers they
// share. It frees nothing: it just cuts the job's link to its request and result, so neither may
// be reached through the job afterwards.
void db_query_job_forget(DbWorkerJob* head)
{
    DbQueryJobData* job = (DbQueryJobData*)head;
    job->req = nullptr;
    job->out = nullptr;
}

void db_query_cells_register_jobs(void)
{
    // The two sizes come first and then the three callbacks: copy the request, run the query, drop
    // the pointers. The sizes must be those of the types that the callbacks cast to.
    DbWorkerRequestOps cells = {sizeof(DbCellsRangeReq), sizeof(DbCellsRangeOut), db_query_cells__job_copy,
                                db_query_cells__job_run, db_query_job_forget};
    db_worker_cells_register(&cells);
}

// ---- Shared fragments -------------------------------------------------------------------

static bool nonempty(const char* s) { return s && s[0]; }

// Picks one of three ways to pair rows. Different files are joined by their key columns. One file
// with the same label on both axes and a key is a matrix, where rows sharing a key are paired with
// each other. The rest is a one-file map, where a row supplies both its labels. For example, one
// file with label "Name" on both axes and key "Group" is a matrix; without the key it is a
// one-file map. A missing name also ends there and is refused later by db_cells__check_req.
int32_t cells_map_form(const uint8_t row_asset_id[16], const uint8_t col_asset_id[16], const char* row_name,
                       const char* col_name, const char* row_common_key)
{
    if (memcmp(row_asset_id, col_asset_id, 16) != 0) return CELLS_FORM_TWO_FILES;
    bool same_label = row_name && col_name && strcmp(row_name, col_name) == 0;
    return same_label && nonempty(row_common_key) ? CELLS_FORM_MATRIX : CELLS_FORM_ONE_FILE;
}

// "serve_<id>" of a value asset: ids reach here from state nodes, which a peer may have sent,
// so only ids that compose into a table name are accepted.
static bool cells__asset_table(const char* asset_id, char out[48])
{
    return sql_compose_table_name("serve_", asset_id, out, 48);
}

// Appends one asset with its column names and returns true only if the list grew. An empty id, a
// full list, a duplicate, an id that gives no table name and a failed column lookup all return
// false and leave *count as it was, so the caller can carry on without the asset.
bool cells_value_asset_add(Db* db, Arena* arena, const char* user_id, const char* asset_id, StateEvalValueAsset* list,
                           int32_t* count)
{
    if (!nonempty(asset_id) || *count >= DB_CELL_VALUE_ASSETS_MAX) return false;
    for (int32_t i = 0; i < *count; i++)
        if (strcmp(list[i].id, asset_id) == 0) return false;
    char table[48];
    if (!cells__asset_table(asset_id, table)) return false;
    DbValueAssetColumns* cols = (DbValueAssetColumns*)arena_alloc(arena, sizeof(DbValueAssetColumns));
    if (db_get_value_asset_columns(db, arena, user_id, asset_id, cols) != 0) return false;
    // The entry is filled in the first free slot and counted only at the end, so an early return
    // above never leaves a half-filled entry inside the list. Id and names are copied into the
    // arena, which must live as long as the list.
    StateEvalValueAsset* va = &list[*count];
    memset(va, 0, sizeof *va);
    va->id = arena_sprintf(arena, "%s", asset_id);
    // At least one slot is requested, so an asset without columns still gets an array and not an
    // allocation of size zero.
    const char** names = (const char**)arena_alloc(arena, sizeof(const char*) * (size_t)(cols->count > 0 ? cols->count : 1));
    for (int32_t k = 0; k < cols->count; k++) names[k] = arena_sprintf(arena, "%s", cols->names[k]);
    va->columns = names;
    va->column_count = cols->count;
    (*count)++;
    return true;
}

// Walks the condition nodes of all states and lists each outside asset once, in the order of first
// use. That order matters later, since the SQL pieces and state_eval_build are given the same
// list.
int32_t collect_value_assets(Db* db, Arena* arena, const char* user_id, const DbStateDef* states, int32_t state_count,
                             const char* row_file, const char* col_file, StateEvalValueAsset* out)
{
    OS_CHECK(db_query_cells_fatal, out, "collect_value_assets: out is NULL");
    int32_t count = 0;
    for (int32_t i = 0; states && i < state_count; i++) {
        for (int32_t j = 0; states[i].nodes && j < states[i].node_count; j++) {
            const DbDerivedNode* n = &states[i].nodes[j];
            if (n->node_type != DB_DERIVED_NODE_CONDITION || !nonempty(n->asset_id)) continue;
            // Conditions on the map's own files are read from the side scans, so these files need
            // no entry as value assets.
            if ((row_file && strcmp(n->asset_id, row_file) == 0) || (col_file && strcmp(n->asset_id, col_file) == 0))
                continue;
            bool listed = false;
            for (int32_t k = 0; k < count && !listed; k++) listed = strcmp(out[k].id, n->asset_id) == 0;
            if (listed) continue;
            // A full list ends the walk. cells_value_asset_add would turn away further assets in
            // any case, so going on could not change the result.
            if (count >= DB_CELL_VALUE_ASSETS_MAX) return count;
            cells_value_asset_add(db, arena, user_id, n->asset_id, out, &count);
        }
    }
    return count;
}

// No hash is made here, whatever the name says: the result is the quoted column of the scan alias
// d, for example d."Name".
const char* cells_hash_expr(Arena* arena, const char* col_name)
{
    OS_CHECK(db_query_cells_fatal, col_name, "cells_hash_expr: col_name is NULL");
    return arena_sprintf(arena, "d.%s", arena_quoted_ident(arena, col_name));
}

const char* cells_hash_expr_alias(Arena* arena, const char* alias, const char* col_name)
{
    OS_CHECK(db_query_cells_fatal, alias, "cells_hash_expr_alias: alias is NULL");
    OS_CHECK(db_query_cells_fatal, col_name, "cells_hash_expr_alias: col_name is NULL");
    return arena_sprintf(arena, "%s.%s", alias, arena_quoted_ident(arena, col_name));
}

// Adds one value asset's objects to the spine's inner select. Their entity_ck is NULL, and that
// alone tells a value object from a data pair in all later joins. UNION rather than UNION ALL also
// merges an object that two assets list for the same cell.
static void append_value_branch(SqlBuf* sb, const char* id, uint8_t single_cell, uint64_t row_hash, uint64_t col_hash)
{
    OS_CHECK(db_query_cells_fatal, id, "append_value_branch: id NULL");
    sql_append(sb, "  UNION\n  SELECT DISTINCT row_hash, col_hash, object_id, CAST(NULL AS VARCHAR) AS entity_ck FROM ");
    sql_append_serve_table(sb, id);
    sql_append(sb, "\n");
    // The stored hashes are compared with literals cast to UBIGINT, the type DuckDB's hash()
    // returns, so the upper half of the 64-bit range compares correctly too.
    if (single_cell)
        sql_appendf(sb, "  WHERE row_hash=CAST(%llu AS UBIGINT) AND col_hash=CAST(%llu AS UBIGINT)\n",
                    (unsigned long long)row_hash, (unsigned long long)col_hash);
}

// The object id of a data pair of a one-file map (its row) and of a two-file map (its pair of
// physical rows).
#define CELLS__ENTITY_HASH_ONE_FILE "hash(X_Data.join_key)"
// The ':' keeps different pairs apart: rows 1 and 23 give '1:23' while 12 and 3 give '12:3', where
// plain joining would make '123' of both. The row side comes first, and the spine's entity_ck uses
// the same order.
#define CELLS__ENTITY_HASH_TWO_FILES "hash(CAST(Y_Data.phys_row AS VARCHAR) || ':' || CAST(X_Data.phys_row AS VARCHAR))"
#define CELLS__ENTITY_ID_ONE_FILE "'e:' || CAST(" CELLS__ENTITY_HASH_ONE_FILE " AS VARCHAR)"
#define CELLS__ENTITY_ID_TWO_FILES "'e:' || CAST(" CELLS__ENTITY_HASH_TWO_FILES " AS VARCHAR)"

// A matrix or any value asset needs the spine as separate CTEs, because objects then come from
// more than the two joined sides. Otherwise each object is one joined pair and can be numbered in
// place. The builder, the join and the object kind all ask this function, so they cannot disagree
// about whether ObjectSpine exists.
bool cells_object_spine_needed(int32_t form, int32_t asset_count)
{
    return form == CELLS_FORM_MATRIX || asset_count > 0;
}

// Turns form, grain and asset count into the kind that the select column and the GROUP BY depend
// on. A one-file map at object grain gives CELLS_OBJECTS_PAIRS with no assets and
// CELLS_OBJECTS_SPINE with one; at cell grain the result is CELLS_OBJECTS_NONE for every form.
uint8_t cells_objects_kind(int32_t form, uint8_t object_grain, int32_t asset_count)
{
    if (!object_grain) return CELLS_OBJECTS_NONE;
    return cells_object_spine_needed(form, asset_count) ? CELLS_OBJECTS_SPINE : CELLS_OBJECTS_PAIRS;
}

// Writes the FROM source of the joined cells for the forms with two sides. by_idx may be set only
// when both side scans carried their index (idx_table set), because the partition then reads
// row_idx and col_idx.
void append_sides_join(SqlBuf* sb, int32_t form, uint8_t object_grain, int32_t asset_count, bool by_idx)
{
    OS_CHECK(db_query_cells_fatal, form != CELLS_FORM_MATRIX, "append_sides_join: matrix form");
    static const char* const JOIN = "X_Data INNER JOIN Y_Data ON X_Data.join_key=Y_Data.join_key";
    if (!object_grain || cells_object_spine_needed(form, asset_count)) {
        sql_append(sb, JOIN);
        sql_append(sb, "\n");
        if (object_grain) append_object_spine_join(sb, form, asset_count);
        return;
    }
    // Every object is a data pair: its id is made and capped on the joined rows themselves,
    // instead of a spine built from a second join of the sides and joined back. The sides stay
    // readable under their names as the row structs X_Data and Y_Data, and the subquery takes
    // the spine's alias, so the state columns read OS.entity_ck either way. The objects are
    // the 64 smallest ids of the cell, as the spine's; they are carried and grouped as the
    // hash the id is written from (CELLS_OBJECTS_PAIRS): a number keeps the groups of a file
    // of a million objects within the memory limit, where the id's text did not. The ids are
    // ranked by the hash's text, in the ids' own order (they share their prefix), and the
    // cells told apart by the label tables' indexes where the sides carry them: one index
    // per label, and an integer partitions faster than a text.
    bool two = form == CELLS_FORM_TWO_FILES;
    const char* hash = two ? CELLS__ENTITY_HASH_TWO_FILES : CELLS__ENTITY_HASH_ONE_FILE;
    // A pair past the cap keeps its row, with a NULL object_hash. With a cap of 64, a cell of 70
    // pairs ends as 64 object groups and one group of 6 rows whose object id is ''. A filter here
    // would lose those 6 rows from the cell's display values and states. The spine's LEFT JOIN
    // gives the same outcome.
    sql_appendf(sb,
                "(SELECT X_Data, Y_Data, object_hash, object_hash AS entity_ck FROM (SELECT X_Data, Y_Data, CASE WHEN "
                "row_number() OVER (PARTITION BY %s ORDER BY CAST(%s AS VARCHAR)) <= %d THEN %s END "
                "AS object_hash FROM %s) _oe) OS\n",
                by_idx ? "Y_Data.row_idx, X_Data.col_idx" : "Y_Data.row_label, X_Data.col_label", hash,
                (int)DB_CELL_OBJECTS_MAX, hash, JOIN);
}

// The spine in three parts, so that every join to it is an equi-join: DuckDB runs a join whose
// condition holds an OR (entity or value object) as a nested loop, which made object-grain
// statements grow with the square of the rows.
//   ObjectEntities    the data pairs of the form, one object each (entity_ck = its key);
//   ObjectSpine       those and the value assets' objects (entity_ck NULL), capped per cell;
//   ObjectSpineMatch  (only with value assets) each spine object under the key of every data
//                     pair that reaches it: its own entity, or every entity of its cell for a
//                     value object. A data row then finds its objects by (cell, key) alone.
void append_object_spine_cte(SqlBuf* sb, int32_t mode, const StateEvalValueAsset* assets, int32_t asset_count,
                             uint8_t single_cell, uint64_t row_hash, uint64_t col_hash)
{
    OS_CHECK(db_query_cells_fatal, sb, "append_object_spine_cte: sb NULL");
    OS_CHECK(db_query_cells_fatal, asset_count >= 0, "append_object_spine_cte: negative count");
    // Each CTE piece starts with a comma, so a WITH list that already has an entry must come
    // before it.
    sql_append(sb, ", ObjectEntities AS (\n");
    if (mode == CELLS_FORM_MATRIX) {
        // e2 is the row side and e1 the column side, here and in all matrix SQL. The object id
        // hashes the two row numbers, while entity_ck keeps them as plain text for the join back,
        // for example '7:12' for row entry 7 and column entry 12.
        sql_append(sb, "  SELECT DISTINCT hash(e2.label) AS row_hash, hash(e1.label) AS col_hash,\n"
                       "         'e:' || CAST(hash(CAST(e2.row_number AS VARCHAR) || ':' || CAST(e1.row_number AS VARCHAR)) AS VARCHAR) AS object_id,\n"
                       "         CAST(e2.row_number AS VARCHAR) || ':' ||\n"
                       "         CAST(e1.row_number AS VARCHAR) AS entity_ck\n"
                       "  FROM entity_data e1 JOIN entity_data e2 ON e1.ck=e2.ck\n");
        // Only the matrix filters here. In the other forms X_Data and Y_Data were already cut to
        // the one cell by append_single_cell_axis_filter, whereas entity_data still holds every
        // label.
        if (single_cell)
            sql_appendf(sb, "  WHERE hash(e2.label)=CAST(%llu AS UBIGINT) AND hash(e1.label)=CAST(%llu AS UBIGINT)\n",
                        (unsigned long long)row_hash, (unsigned long long)col_hash);
    } else if (mode == CELLS_FORM_ONE_FILE) {
        sql_appendf(sb, "  SELECT DISTINCT hash(Y_Data.row_label) AS row_hash,\n"
                        "         hash(X_Data.col_label) AS col_hash,\n"
                        "         %s AS object_id,\n"
                        "         CAST(X_Data.join_key AS VARCHAR) AS entity_ck\n"
                        "  FROM X_Data INNER JOIN Y_Data ON X_Data.join_key = Y_Data.join_key\n",
                    CELLS__ENTITY_ID_ONE_FILE);
    } else {
        sql_appendf(sb, "  SELECT DISTINCT hash(Y_Data.row_label) AS row_hash,\n"
                        "         hash(X_Data.col_label) AS col_hash,\n"
                        "         %s AS object_id,\n"
                        "         CAST(Y_Data.phys_row AS VARCHAR) || ':' ||\n"
                        "         CAST(X_Data.phys_row AS VARCHAR) AS entity_ck\n"
                        "  FROM X_Data INNER JOIN Y_Data ON X_Data.join_key = Y_Data.join_key\n",
                    CELLS__ENTITY_ID_TWO_FILES);
    }
    sql_append(sb, ")\n, ObjectSpine AS (\n SELECT row_hash, col_hash, object_id, entity_ck FROM (\n"
                   "  SELECT row_hash, col_hash, object_id, entity_ck FROM ObjectEntities\n");
    for (int32_t i = 0; i < asset_count; i++) append_value_branch(sb, assets[i].id, single_cell, row_hash, col_hash);
    // The cap counts data pairs and value objects together, ordered by id within each cell. The
    // order makes the choice repeatable: the same data gives the same objects in each run.
    sql_appendf(sb, " ) _os\n QUALIFY row_number() OVER (PARTITION BY row_hash, col_hash ORDER BY object_id) <= %d\n)\n",
                (int)DB_CELL_OBJECTS_MAX);
    // For a cell with entities a and b and a value object v, the rows are (a, a), (b, b), (v, a)
    // and (v, b), written as object and match key. The second half joins ObjectEntities, which has
    // no cap, so a data row whose own entity was cut still finds the value objects of its cell. A
    // value object in a cell without data pairs gets no row here; the value arms read it from
    // ObjectSpine.
    if (asset_count > 0)
        sql_append(sb, ", ObjectSpineMatch AS (\n"
                       " SELECT row_hash, col_hash, object_id, entity_ck, entity_ck AS match_ck FROM ObjectSpine\n"
                       " WHERE entity_ck IS NOT NULL\n"
                       " UNION ALL\n"
                       " SELECT V.row_hash, V.col_hash, V.object_id, V.entity_ck, E.entity_ck AS match_ck\n"
                       " FROM ObjectEntities E JOIN ObjectSpine V ON V.row_hash = E.row_hash AND V.col_hash = E.col_hash\n"
                       " WHERE V.entity_ck IS NULL\n)\n");
}

// Ties the joined data rows to their objects by cell and key. It is a LEFT JOIN, so a row whose
// object fell to the cap stays in the cell with a NULL object, which the select list turns into
// ''.
void append_object_spine_join(SqlBuf* sb, int32_t mode, int32_t asset_count)
{
    OS_CHECK(db_query_cells_fatal, sb, "append_object_spine_join: sb NULL");
    // These keys must be spelled exactly as entity_ck in append_object_spine_cte, with the same
    // sides, order and ':' for each form. With the halves swapped in one place, '7:12' would be
    // compared with '12:7' and objects would silently go missing.
    const char* key = mode == CELLS_FORM_MATRIX     ? "CAST(e2.row_number AS VARCHAR) || ':' || CAST(e1.row_number AS VARCHAR)"
                      : mode == CELLS_FORM_TWO_FILES ? "CAST(Y_Data.phys_row AS VARCHAR) || ':' || CAST(X_Data.phys_row AS VARCHAR)"
                                                     : "CAST(X_Data.join_key AS VARCHAR)";
    const char* row = mode == CELLS_FORM_MATRIX ? "hash(e2.label)" : "hash(Y_Data.row_label)";
    const char* col = mode == CELLS_FORM_MATRIX ? "hash(e1.label)" : "hash(X_Data.col_label)";
    // Without value assets every spine object is an entity, matched by its own key.
    sql_appendf(sb, asset_count > 0 ? " LEFT JOIN ObjectSpineMatch OS ON OS.row_hash = %s AND OS.col_hash = %s AND OS.match_ck = %s\n"
                                    : " LEFT JOIN ObjectSpine OS ON OS.row_hash = %s AND OS.col_hash = %s AND OS.entity_ck = %s\n",
                row, col, key);
}

// Builds the derived table VP with each (row_hash, col_hash) that at least one value asset has a
// row for. UNION removes repeats, so a cell present in two assets is one point. It needs at least
// one asset: with none the parentheses would be empty and the SQL invalid, which is why the
// builder tests asset_count first.
void append_value_points_union(SqlBuf* sb, const StateEvalValueAsset* assets, int32_t asset_count, uint8_t single_cell,
                               uint64_t row_hash, uint64_t col_hash)
{
    sql_append(sb, " (");
    for (int32_t i = 0; i < asset_count; i++) {
        if (i) sql_append(sb, "  UNION\n  ");
        sql_append(sb, "SELECT DISTINCT row_hash, col_hash FROM ");
        sql_append_serve_table(sb, assets[i].id);
        if (single_cell)
            sql_appendf(sb, " WHERE row_hash=CAST(%llu AS UBIGINT) AND col_hash=CAST(%llu AS UBIGINT)",
                        (unsigned long long)row_hash, (unsigned long long)col_hash);
        sql_append(sb, "\n");
    }
    sql_append(sb, " ) VP\n");
}

// Closes an arm of the joined cells. The kind must be the one its select list was written for,
// because DuckDB rejects a selected object id that is not covered by the grouping.
void append_object_group_by(SqlBuf* sb, uint8_t kind, bool matrix)
{
    // The labels by their sources: a bare col_label or row_label would bind to a column of
    // that name that a matrix map's rows bring along.
    sql_append(sb, matrix ? " GROUP BY e1.label, e2.label" : " GROUP BY X_Data.col_label, Y_Data.row_label");
    sql_append(sb, kind == CELLS_OBJECTS_PAIRS ? ", OS.object_hash\n"
                   : kind == CELLS_OBJECTS_SPINE ? ", COALESCE(OS.object_id, '')\n"
                                                 : "\n");
}

// The pairs kind writes the id text only here, after grouping by the number. NULL becomes '' in
// both kinds, so rows without an object share one plain id.
void append_object_column(SqlBuf* sb, uint8_t kind)
{
    if (kind == CELLS_OBJECTS_PAIRS) sql_append(sb, ", COALESCE('e:' || CAST(OS.object_hash AS VARCHAR), '') AS object_id");
    else if (kind == CELLS_OBJECTS_SPINE) sql_append(sb, CELLS_OBJECT_COLUMN);
}

const char* const CELLS_OBJECT_COLUMN = ", COALESCE(OS.object_id, '') AS object_id";
const char* const CELLS_SIDES_LABELS = "X_Data.col_label AS col_label, Y_Data.row_label AS row_label";
static const char* const CELLS_VALUE_SPINE_JOIN =
    " LEFT JOIN ObjectSpine OS ON OS.row_hash = VP.row_hash AND OS.col_hash = VP.col_hash AND OS.entity_ck IS NULL\n";

// The select list of an arm and its FROM over the value points.
static void append_value_arm_head(SqlBuf* sb, const char* labels, uint8_t object_grain, const char* joined_list,
                                  const StateEvalOut* sci, const StateEvalValueAsset* assets, int32_t asset_count,
                                  uint8_t single_cell, uint64_t row_hash, uint64_t col_hash)
{
    // An arm is joined by UNION ALL, which matches columns by position, so the order of labels,
    // object id, display values and states must equal that of the first arm. The first arm's extra
    // row_idx and col_idx do no harm: they appear only for the pairs kind, which requires that
    // there are no value assets and so no value arm.
    sql_append(sb, labels);
    if (object_grain) sql_append(sb, CELLS_OBJECT_COLUMN);
    sql_append(sb, joined_list);
    sql_append(sb, sci->state_cols);
    sql_append(sb, "\n FROM");
    append_value_points_union(sb, assets, asset_count, single_cell, row_hash, col_hash);
}

// Adds the cells that exist only in value assets, where no data pair of the two files meets. The
// points are turned back into labels by hashing the labels of Y_Data and X_Data, so a point whose
// label is not in those scans is dropped by the inner joins.
void append_value_cells_arm_nonmatrix(SqlBuf* sb, uint8_t object_grain, uint8_t single_cell, uint64_t row_hash,
                                      uint64_t col_hash, const StateEvalValueAsset* assets, int32_t asset_count,
                                      const StateEvalOut* sci, const char* joined_list, const char* col_null_list,
                                      const char* row_null_list)
{
    OS_CHECK(db_query_cells_fatal, sb, "append_value_cells_arm_nonmatrix: sb NULL");
    OS_CHECK(db_query_cells_fatal, sci, "append_value_cells_arm_nonmatrix: sci NULL");
    append_value_arm_head(sb, " UNION ALL\n SELECT X_Data.col_label, Y_Data.row_label", object_grain, joined_list, sci,
                          assets, asset_count, single_cell, row_hash, col_hash);
    // The subquery takes the alias Y_Data and supplies the columns that the shared fragments read,
    // with NULL for the display values. This lets the joined list and the state columns of the
    // first arm be reused word for word. X_Data below is built the same way.
    sql_append(sb, " JOIN (SELECT DISTINCT row_label");
    sql_append(sb, sci->row_cond_zero_cols);
    sql_append(sb, row_null_list);
    sql_append(sb, " FROM Y_Data) Y_Data ON hash(Y_Data.row_label) = VP.row_hash\n");
    sql_append(sb, " JOIN (SELECT DISTINCT col_label");
    sql_append(sb, sci->col_cond_zero_cols);
    sql_append(sb, col_null_list);
    sql_append(sb, " FROM X_Data) X_Data ON hash(X_Data.col_label) = VP.col_hash\n");
    if (object_grain) sql_append(sb, CELLS_VALUE_SPINE_JOIN);
    sql_append(sb, sci->value_joins);
    // Cells with at least one data pair were already made by the first arm. Without this test they
    // would appear twice in the result, the second time with no display values.
    sql_append(sb, " WHERE NOT EXISTS (SELECT 1 FROM Y_Data y2 JOIN X_Data x2 ON x2.join_key = y2.join_key WHERE "
                   "y2.row_label = Y_Data.row_label AND x2.col_label = X_Data.col_label)\n");
    append_object_group_by(sb, object_grain ? CELLS_OBJECTS_SPINE : CELLS_OBJECTS_NONE, false);
}

// The matrix counterpart of the arm above. Both sides come from entity_data, which is not cut to
// the window, so value cells outside it are made here and dropped by the final select.
void append_value_cells_arm_matrix(SqlBuf* sb, uint8_t object_grain, uint8_t mirror_half, uint8_t single_cell,
                                   uint64_t row_hash, uint64_t col_hash, const StateEvalValueAsset* assets,
                                   int32_t asset_count, const StateEvalOut* sci, const char* joined_list,
                                   const char* null_list)
{
    OS_CHECK(db_query_cells_fatal, sb, "append_value_cells_arm_matrix: sb NULL");
    OS_CHECK(db_query_cells_fatal, sci, "append_value_cells_arm_matrix: sci NULL");
    append_value_arm_head(sb, " UNION ALL\n SELECT e1.label AS col_label, e2.label AS row_label", object_grain,
                          joined_list, sci, assets, asset_count, single_cell, row_hash, col_hash);
    for (int side = 0; side < 2; side++) {
        sql_append(sb, " JOIN (SELECT DISTINCT label");
        sql_append(sb, sci->entity_cond_zero_cols);
        sql_append(sb, null_list);
        sql_append(sb, side == 0 ? " FROM entity_data) e2 ON hash(e2.label) = VP.row_hash\n"
                                 : " FROM entity_data) e1 ON hash(e1.label) = VP.col_hash\n");
    }
    if (object_grain) sql_append(sb, CELLS_VALUE_SPINE_JOIN);
    sql_append(sb, sci->value_joins);
    sql_append(sb, " WHERE NOT EXISTS (SELECT 1 FROM entity_data d1 JOIN entity_data d2 ON d1.ck = d2.ck WHERE "
                   "d2.label = e2.label AND d1.label = e1.label)\n");
    // Keeps the half where the row label does not come after the column label, diagonal included.
    // For labels A and B that leaves (A, A), (A, B) and (B, B) as row and column, and drops (B,
    // A). The first arm has the same condition, so both arms keep the same half.
    if (mirror_half) sql_append(sb, " AND e2.label <= e1.label\n");
    append_object_group_by(sb, object_grain ? CELLS_OBJECTS_SPINE : CELLS_OBJECTS_NONE, true);
}

// Limits a scan to the labels whose index lies from low to high, both included. It begins with
// AND, so it must follow an open WHERE, such as the one append_side_scan_open leaves. An empty
// range is a caller error and fatal, so callers test high >= low first.
void append_axis_window_semijoin(SqlBuf* sb, const char* label_col, const char* table, const char* axis_word,
                                 int64_t low, int64_t high)
{
    OS_CHECK(db_query_cells_fatal, sb, "append_axis_window_semijoin: sb NULL");
    OS_CHECK(db_query_cells_fatal, nonempty(table), "append_axis_window_semijoin: tbl empty");
    OS_CHECK(db_query_cells_fatal, label_col, "append_axis_window_semijoin: label_col NULL");
    OS_CHECK(db_query_cells_fatal, high >= low, "append_axis_window_semijoin: empty window box");
    sql_append(sb, " AND d.");
    sql_append_quoted_ident(sb, label_col);
    sql_appendf(sb, " IN (SELECT %s_label FROM %s WHERE %s_idx >= ", axis_word, table, axis_word);
    // Each bound's "?" is written just before its value is pushed. Parameters are matched to the
    // marks by position, so a push moved elsewhere would swap bounds without an error.
    SqlParamValue v;
    v.i64 = low;
    sql_append(sb, "?");
    push_param(sb, SQL_PARAM_BIGINT, v);
    sql_appendf(sb, " AND %s_idx <= ", axis_word);
    v.i64 = high;
    sql_append(sb, "?");
    push_param(sb, SQL_PARAM_BIGINT, v);
    sql_append(sb, ")\n");
}

// Cuts a scan to the one label of a single-cell request. The cell is named by label hashes rather
// than indexes, so no label table is needed. It too continues an open WHERE.
void append_single_cell_axis_filter(SqlBuf* sb, const char* axis_name, uint64_t hash)
{
    OS_CHECK(db_query_cells_fatal, axis_name, "append_single_cell_axis_filter: axis_name NULL");
    sql_append(sb, " AND hash(d.");
    sql_append_quoted_ident(sb, axis_name);
    sql_appendf(sb, ")=CAST(%llu AS UBIGINT)\n", (unsigned long long)hash);
}

// Both layouts give the same SQL and differ only in white space. The item separator must hold a
// comma, since the scans write nothing else between the select items they place with it.
const CellsSqlLayout CELLS_LAYOUT_LINES = {"\n ", "\n ", ",\n  ", "\n"};
const CellsSqlLayout CELLS_LAYOUT_FLAT = {"", " ", ", ", ""};

// Opens the matrix CTE and stops inside its WHERE, so the caller can add AND conditions and must
// write the closing parenthesis. d.* passes on the file's own columns, among them the row_number
// that the object keys are made from.
void append_entity_data_open(SqlBuf* sb, const CellsSqlLayout* lay, const char* label_col, const char* key_col,
                             const char* file, const char* display_cols, const char* cond_cols)
{
    OS_CHECK(db_query_cells_fatal, label_col, "append_entity_data_open: label_col NULL");
    sql_appendf(sb, ", entity_data AS (%sSELECT d.", lay->open);
    sql_append_quoted_ident(sb, label_col);
    sql_append(sb, " AS label, ");
    sql_append_resolved_key(sb, "d", key_col, SQL_COLUMN_TYPE_UNKNOWN);
    sql_append(sb, " AS ck, d.*");
    sql_append(sb, display_cols);
    sql_append(sb, cond_cols);
    sql_appendf(sb, "%sFROM ", lay->clause);
    sql_append_serve_table(sb, file);
    sql_appendf(sb, " d%sWHERE ", lay->clause);
    // Rows with an empty key are left out, or all of them would be paired with each other as if
    // they shared a real key. A NULL key goes too, as NULL != '' is not true in SQL.
    sql_append_resolved_key(sb, "d", key_col, SQL_COLUMN_TYPE_UNKNOWN);
    sql_append(sb, "!=''");
}

// The join key of a side scan's row "d": the key of a two-file map, the row number otherwise.
static void cells__side_key(SqlBuf* sb, const CellsSideScan* side)
{
    // With the row number as key, X_Data and Y_Data meet only on the same row of the file. A cell
    // then holds exactly the rows that carry both its labels.
    if (side->form == CELLS_FORM_TWO_FILES) sql_append_resolved_key(sb, "d", side->key_col, SQL_COLUMN_TYPE_UNKNOWN);
    else sql_append(sb, "d.row_number");
}

// Starts the Y_Data or X_Data CTE and leaves its WHERE open for conditions that begin with AND.
// append_side_scan_close must follow with the same side and layout, since it writes the grouping
// for this select list and closes what is opened here.
void append_side_scan_open(SqlBuf* sb, const CellsSqlLayout* lay, const CellsSideScan* side)
{
    OS_CHECK(db_query_cells_fatal, side->label_col, "append_side_scan_open: label_col NULL");
    const char* word = side->rows ? "row" : "col";
    bool two_files = side->form == CELLS_FORM_TWO_FILES;
    sql_appendf(sb, ", %s AS (%s", side->rows ? "Y_Data" : "X_Data", lay->open);
    // The outer select adds the label's index from the label table. Its parenthesis stays open
    // until append_side_scan_close writes the join to L.
    if (side->idx_table) sql_appendf(sb, "SELECT S.*, L.%s_idx FROM (", word);
    sql_append(sb, "SELECT ");
    cells__side_key(sb, side);
    sql_appendf(sb, " AS join_key%sd.", lay->item);
    sql_append_quoted_ident(sb, side->label_col);
    sql_appendf(sb, " AS %s_label", word);
    // Only two-file maps need phys_row. In a one-file map join_key already is the row number, and
    // so it identifies the object by itself.
    if (two_files && side->object_grain) sql_appendf(sb, "%sd.row_number AS phys_row", lay->item);
    sql_append(sb, side->display_cols);
    sql_append(sb, side->cond_cols);
    sql_appendf(sb, "%sFROM ", lay->clause);
    sql_append_serve_table(sb, side->file);
    sql_appendf(sb, " d%sWHERE 1=1\n", lay->clause);
}

// A grouped scan's groups are grouped, tested and numbered by the expressions themselves: a
// name of the select list (join_key, row_label, phys_row) would bind to a file column of that
// name first.
static void cells__side_scan_groups(SqlBuf* sb, const CellsSqlLayout* lay, const CellsSideScan* side, const char* label)
{
    bool two_files = side->form == CELLS_FORM_TWO_FILES;
    sql_appendf(sb, "%sGROUP BY ", lay->clause);
    cells__side_key(sb, side);
    sql_appendf(sb, ", %s", label);
    // With the row number in the grouping, each physical row stays its own group and can become
    // its own object. Without object grain, rows with equal key and label fold into one group.
    if (two_files && side->object_grain) sql_append(sb, ", d.row_number");
    // Tested on the groups, after the caller's conditions have cut the scan, rather than on
    // every row of the file. Through an aggregate: a test of the grouped key itself is moved
    // by DuckDB into the scan, where it trims and lowers the key of every row of the file.
    bool key_test = two_files && side->having_key;
    if (key_test) {
        sql_appendf(sb, "%sHAVING any_value(", lay->clause);
        cells__side_key(sb, side);
        sql_append(sb, ")!=''");
    }
    if (side->having_label) {
        // The second test either continues the first HAVING with AND or starts its own, as the two
        // switches are independent and a statement takes only one HAVING.
        sql_append(sb, key_test ? " AND " : lay->clause);
        if (!key_test) sql_append(sb, "HAVING ");
        SqlBuf any = {};
        sql_buf_init(&any);
        sql_appendf(&any, "any_value(%s)", label);
        db_label_append_present(sb, any.buf);
    }
    if (two_files && side->object_grain) {
        // Object grain pairs every physical row of one side with every matching row of the other,
        // so the join grows with the product of the two. With a cap of 10 per key and label, one
        // key gives a label pair at most 10 x 10 objects. The lowest row numbers are kept.
        sql_appendf(sb, "%sQUALIFY row_number() OVER (PARTITION BY ", lay->clause);
        cells__side_key(sb, side);
        sql_appendf(sb, ", %s ORDER BY d.row_number) <= %d", label, (int)DB_CELL_PHYS_ROWS_MAX);
    }
}

void append_side_scan_close(SqlBuf* sb, const CellsSqlLayout* lay, const CellsSideScan* side)
{
    SqlBuf label = {};
    sql_buf_init(&label);
    sql_append(&label, "d.");
    sql_append_quoted_ident(&label, side->label_col);
    if (!side->per_row) {
        cells__side_scan_groups(sb, lay, side, label.buf);
    } else {
        // Each row is its own group: grouping a million unique keys cost more than the rest
        // of the statement, and grew faster than the rows.
        OS_CHECK(db_query_cells_fatal, side->form == CELLS_FORM_ONE_FILE,
                 "append_side_scan_close: per_row on a two-file map");
        // Without groups there is no HAVING, and the scan's WHERE is still open at this point, so
        // the label test goes there as a plain row condition.
        if (side->having_label) {
            sql_append(sb, " AND ");
            db_label_append_present(sb, label.buf);
        }
    }
    // The inner join numbers the finished groups, not the file's rows, and drops labels that the
    // label table does not hold.
    if (side->idx_table) {
        const char* word = side->rows ? "row" : "col";
        sql_appendf(sb, ") S JOIN %s L ON L.%s_label = S.%s_label", side->idx_table, word, word);
    }
    sql_appendf(sb, "%s)\n", lay->close);
}

// ---- Map cells query --------------------------------------------------------------------

SqlBuf* cells_sql_buf_new(Arena* arena)
{
    SqlBuf* sb = (SqlBuf*)arena_alloc(arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, arena, CELLS_SQL_CAP);
    sql_buf_init_arena_params(sb, arena, CELLS_SQL_MAX_PARAMS);
    return sb;
}

// The value -2 marks a request that was turned down, as opposed to -1 for a step that failed, such
// as warming the label tables. The reason goes to stderr, since the return code does not carry it.
static int db_cells__refuse(const char* why)
{
    fprintf(stderr, "db_get_map_cells_range: %s\n", why);
    return -2;
}

// A null name passes because the key columns are optional outside two-file maps. Names that must
// be present are tested for that separately.
static bool db_cells__name_ok(const char* name) { return !name || sql_quoted_ident_fits(name); }

// Requests come from the view's builder or from a participant's view on the host: anything
// out of range is refused, never fatal.
static int db_cells__check_req(const DbCellsRangeReq* req, int32_t form)
{
    // Counts are tested before the lists behind them are walked. Later code leans on these limits:
    // db_cells__decode, for one, has local arrays of DB_DISPLAY_COLUMNS_MAX entries and indexes
    // them by display column.
    if (req->authored_axis > 2) return db_cells__refuse("authored_axis out of range");
    if (req->filter_count > DB_FILTERS_MAX || req->range_filter_count > DB_RANGE_FILTERS_MAX)
        return db_cells__refuse("filter count out of range");
    if (req->display_column_count < 0 || req->display_column_count > DB_DISPLAY_COLUMNS_MAX)
        return db_cells__refuse("display_column_count out of range");
    if (req->state_count > DB_CELL_STATES_MAX || req->legend_count > DB_CELL_STATES_MAX)
        return db_cells__refuse("state or legend count out of range");
    if (req->cell_set_count > DB_MAX_CELL_SET) return db_cells__refuse("cell_set_count exceeds DB_MAX_CELL_SET");
    if (req->row_excluded_count > DB_EXCLUDED_MAX || req->col_excluded_count > DB_EXCLUDED_MAX)
        return db_cells__refuse("staged deletions out of range");
    // The first problem found is the one reported, and the later tests are skipped once one is
    // set.
    const char* problem = db_req_filters_problem(req->filters, req->filter_count, req->range_filters,
                                                 req->range_filter_count);
    if (!problem) problem = db_req_sort_problem(&req->row_sort);
    if (!problem) problem = db_req_sort_problem(&req->col_sort);
    if (!problem) problem = db_req_ownership_problem(&req->row_ownership);
    if (!problem) problem = db_req_ownership_problem(&req->col_ownership);
    if (!problem) problem = db_req_excluded_problem(req->row_excluded, req->row_excluded_count);
    if (!problem) problem = db_req_excluded_problem(req->col_excluded, req->col_excluded_count);
    if (problem) return db_cells__refuse(problem);
    // After this test both label names are non-empty, so the fatal null checks on them in the SQL
    // pieces cannot be set off by a request.
    if (!nonempty(req->row_name) || !nonempty(req->col_name)) return db_cells__refuse("label column missing");
    if (form == CELLS_FORM_TWO_FILES && (!nonempty(req->row_common_key) || !nonempty(req->col_common_key)))
        return db_cells__refuse("key column missing");
    bool names = db_cells__name_ok(req->row_name) && db_cells__name_ok(req->col_name) &&
                 db_cells__name_ok(req->row_common_key) && db_cells__name_ok(req->col_common_key);
    for (int32_t i = 0; i < req->display_column_count; i++)
        names = names && req->display_columns[i].column && db_cells__name_ok(req->display_columns[i].column);
    if (!names) return db_cells__refuse("column name missing or too long");
    return 0;
}

// Settles everything the SQL builder needs and returns 0, -2 for a refused request or -1 when the
// label tables could not be prepared. The order matters: the form decides which keys are required,
// the assets decide the grain, and the state fragments need both. All texts in the plan live in
// the arena.
int db_cells_range_plan(Db* db, Arena* arena, const DbCellsRangeReq* req, DbCellsPlan* plan)
{
    memset(plan, 0, sizeof *plan);
    plan->form = cells_map_form(req->row_asset_id, req->col_asset_id, req->row_name, req->col_name, req->row_common_key);
    int rc = db_cells__check_req(req, plan->form);
    if (rc != 0) return rc;
    plan->row_file = db_uuid_to_str(arena, req->row_asset_id);
    plan->col_file = db_uuid_to_str(arena, req->col_asset_id);
    bool matrix = plan->form == CELLS_FORM_MATRIX;
    // Tells whether the map joins by a key at all. The matrix counts as false here only because
    // the grain test below names it separately.
    bool join = plan->form == CELLS_FORM_ONE_FILE    ? nonempty(req->row_common_key)
                : plan->form == CELLS_FORM_TWO_FILES ? nonempty(req->row_common_key) && nonempty(req->col_common_key)
                                                     : false;
    plan->asset_count = collect_value_assets(db, arena, req->user_id, req->states, (int32_t)req->state_count,
                                             plan->row_file, plan->col_file, plan->assets);
    // Object grain has to be asked for and also needs a source of objects: a matrix, a key join or
    // a value asset. A one-file map without key, value asset or asset conditions stays at cell
    // grain even when objects is 1.
    plan->object_grain =
        req->objects == 1 && (matrix || join || nonempty(req->value_asset_id) || plan->asset_count > 0) ? 1 : 0;
    // The map's own value asset joins the list only at object grain, where it adds objects to the
    // spine. This must come before state_eval_build, which is handed the final list and count. If
    // the asset cannot be added, the plan goes on without it.
    if (plan->object_grain)
        cells_value_asset_add(db, arena, req->user_id, req->value_asset_id, plan->assets, &plan->asset_count);
    state_eval_build(arena, req->states, (int32_t)req->state_count, req->legend_state_ids, (int32_t)req->legend_count,
                     matrix ? 1 : 0, plan->object_grain ? STATE_EVAL_GRAIN_OBJECT : STATE_EVAL_GRAIN_CELL,
                     plan->row_file, plan->col_file, plan->assets,
                     plan->asset_count, &plan->se);
    // A single cell is found by its label hashes and reports index 0 for both axes, so the label
    // tables are not needed. Their names stay empty in the plan, and the builder must not use them
    // for such a request.
    if (req->single_cell == 1) return 0;
    if (!cells_req_axes_complete(req)) return db_cells__refuse("axis request incomplete");
    // The label tables must exist before the statement that reads their names runs. Anything but 1
    // here ends the plan.
    if (db_cells_label_warm_cells_axes(db, arena, req) != 1) return -1;
    OS_CHECK(db_query_cells_fatal, tls_duck_ctx, "db_get_map_cells_range: tls_duck_ctx not bound");
    DbAxisLabelReq axis;
    cells_req_axis_label_req(req, 0, &axis);
    // The table name is derived from a hash of the axis request, so the same axis settings lead to
    // the same table. Axis 0 is the rows and axis 1 the columns.
    db_cells_label_table_name(matrix ? 1 : 0, 0, db_cells_label_axis_config_hash(&axis), plan->row_table);
    cells_req_axis_label_req(req, 1, &axis);
    db_cells_label_table_name(matrix ? 1 : 0, 1, db_cells_label_axis_config_hash(&axis), plan->col_table);
    return 0;
}

// The display fragments of the request's columns, one text per list.
struct DbCellsDisplay {
    const char* row_data;  // Y_Data / X_Data select lists (one-file and two-file forms)
    const char* col_data;
    const char* entity;  // entity_data select list (matrix)
    const char* joined;
    const char* final_list;
    const char* row_null;  // value arms
    const char* col_null;
    const char* matrix_null;
};

// Copies the finished list into the arena and rewinds the buffer, so that one buffer serves all
// lists in turn. Skipping a call would let one list run on into the next.
static const char* db_cells__take(Arena* arena, SqlBuf* sb)
{
    OS_CHECK(db_query_cells_fatal, !sb->overflow, "db_get_map_cells_range: display list overflow");
    const char* out = arena_sprintf(arena, "%s", sb->buf);
    sb->len = 0;
    sb->buf[0] = 0;
    return out;
}

// Writes each column in up to three stages: display_raw_i in the scans, display_value_i in the
// joined cells, and the final text. The number i is the column's place in the request at every
// stage, so the final select has one column per request entry in the same order, which is how the
// decoder finds them.
static void db_cells__display_lists(Arena* arena, const DbCellsRangeReq* req, bool matrix, DbCellsDisplay* d)
{
    SqlBuf* sb = (SqlBuf*)arena_alloc(arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, arena, 65536);
    const int32_t n = req->display_column_count;
    // Data lists of one side; `side` 0 rows, 1 columns, 2 the matrix entity list.
    for (int side = 0; side < 3; side++) {
        for (int32_t i = 0; i < n; i++) {
            const DbCellDisplayColumn* c = &req->display_columns[i];
            if (side < 2 && (c->is_col == 1) != (side == 1)) continue;
            // A count has no source column. It is made by COUNT(*) over the joined rows, so it is
            // left out of the scans and of the NULL lists.
            if (c->kind == DB_DISPLAY_COUNT) continue;
            // entity_data is not grouped, so it passes on plain values; the two-sided scans group
            // their rows and need an aggregate. For a number column, a group with 2 and 3 passes
            // on 5, and the joined stage sums the groups again. Dates become text first, because
            // the lists are joined as text.
            if (side == 2) {
                sql_append(sb, ", ");
                if (c->kind == DB_DISPLAY_DATE) sql_append(sb, "CAST(");
                sql_append_quoted_ident(sb, c->column);
                if (c->kind == DB_DISPLAY_DATE) sql_append(sb, " AS VARCHAR)");
            } else if (c->kind == DB_DISPLAY_NUMBER) {
                sql_append(sb, ", SUM(");
                sql_append_quoted_ident(sb, c->column);
                sql_append(sb, ")");
            } else {
                sql_append(sb, ", ARRAY_TO_STRING(LIST_SORT(LIST_DISTINCT(LIST(");
                if (c->kind == DB_DISPLAY_DATE) sql_append(sb, "CAST(");
                sql_append_quoted_ident(sb, c->column);
                if (c->kind == DB_DISPLAY_DATE) sql_append(sb, " AS VARCHAR)");
                sql_append(sb, "))), chr(10))");
            }
            sql_appendf(sb, " AS display_raw_%d", (int)i);
        }
        const char* list = db_cells__take(arena, sb);
        if (side == 0) d->row_data = list;
        else if (side == 1) d->col_data = list;
        else d->entity = list;
    }
    for (int32_t i = 0; i < n; i++) {
        const DbCellDisplayColumn* c = &req->display_columns[i];
        // The aliases match the joins: in a matrix e1 is the column side and e2 the row side,
        // otherwise X_Data and Y_Data.
        const char* alias = matrix ? (c->is_col == 1 ? "e1" : "e2") : (c->is_col == 1 ? "X_Data" : "Y_Data");
        if (c->kind == DB_DISPLAY_COUNT) sql_appendf(sb, ", COUNT(*) AS display_value_%d", (int)i);
        else if (c->kind == DB_DISPLAY_NUMBER) sql_appendf(sb, ", SUM(%s.display_raw_%d) AS display_value_%d", alias, (int)i, (int)i);
        else
            sql_appendf(sb, ", ARRAY_TO_STRING(LIST_SORT(LIST_DISTINCT(LIST(%s.display_raw_%d))), chr(10)) AS display_value_%d",
                        alias, (int)i, (int)i);
    }
    d->joined = db_cells__take(arena, sb);
    for (int32_t i = 0; i < n; i++) {
        const DbCellDisplayColumn* c = &req->display_columns[i];
        char v[32];
        snprintf(v, sizeof v, "display_value_%d", (int)i);
        // Numbers are shortened by size: 1500 becomes 1.5k, 2500000 becomes 2.5m, and 999 stays as
        // it is. ABS gives negative numbers the same steps, so -1500 becomes -1.5k. The doubled
        // percent signs are for sql_appendf, which leaves a single one for DuckDB's PRINTF.
        if (c->kind == DB_DISPLAY_NUMBER)
            sql_appendf(sb, ", CASE WHEN JD.%s IS NULL THEN NULL WHEN ABS(JD.%s) >= 1000000000 THEN PRINTF('%%.1fb', JD.%s / "
                            "1000000000.0) WHEN ABS(JD.%s) >= 1000000 THEN PRINTF('%%.1fm', JD.%s / 1000000.0) WHEN "
                            "ABS(JD.%s) >= 1000 THEN PRINTF('%%.1fk', JD.%s / 1000.0) ELSE CAST(JD.%s AS VARCHAR) END AS %s",
                        v, v, v, v, v, v, v, v, v);
        else sql_appendf(sb, ", CAST(JD.%s AS VARCHAR) AS %s", v, v);
    }
    d->final_list = db_cells__take(arena, sb);
    for (int side = 0; side < 3; side++) {
        for (int32_t i = 0; i < n; i++) {
            const DbCellDisplayColumn* c = &req->display_columns[i];
            if (c->kind == DB_DISPLAY_COUNT || (side < 2 && (c->is_col == 1) != (side == 1))) continue;
            // The value arms have no data row to read, yet their select list still names
            // display_raw_i. These NULL columns carry the same numbers, so the names resolve. As
            // above, sides 0 and 1 take their own columns and side 2 takes both.
            sql_appendf(sb, ", NULL AS display_raw_%d", (int)i);
        }
        const char* list = db_cells__take(arena, sb);
        if (side == 0) d->row_null = list;
        else if (side == 1) d->col_null = list;
        else d->matrix_null = list;
    }
}

// Writes the mark and pushes its value in one step, which keeps the parameters in the order of the
// marks.
static void db_cells__bind_i64(SqlBuf* sb, int64_t value)
{
    SqlParamValue v;
    v.i64 = value;
    sql_append(sb, "?");
    push_param(sb, SQL_PARAM_BIGINT, v);
}

// "entity_data <alias>", or with a table and a window that is not empty
// "(SELECT * FROM entity_data WHERE label IN (SELECT label FROM <table> WHERE <axis>_idx >= ?
// AND <axis>_idx <= ?)) <alias>".
static void db_cells__matrix_side(SqlBuf* sb, const char* alias, const char* table, const char* axis_word,
                                  int64_t low, int64_t high)
{
    // A null table means a single cell, which has no label table. An empty window also leaves the
    // side uncut; the final select's index conditions then return no rows.
    if (!table || high < low) {
        sql_appendf(sb, "entity_data %s", alias);
        return;
    }
    sql_appendf(sb, "(SELECT * FROM entity_data WHERE label IN (SELECT label FROM %s WHERE %s_idx >= ", table, axis_word);
    db_cells__bind_i64(sb, low);
    sql_appendf(sb, " AND %s_idx <= ", axis_word);
    db_cells__bind_i64(sb, high);
    sql_appendf(sb, ")) %s", alias);
}

// Y_Data or X_Data: one side's rows of the window, grouped per (key, label) (and physical row
// under object grain of a two-file map).
static void db_cells__side_cte(Arena* arena, SqlBuf* sb, const DbCellsRangeReq* req, const DbCellsPlan* plan,
                               const SqlFilterGroup* groups, int32_t group_count, const char* side_list, bool rows,
                               int64_t low, int64_t high, bool carry_idx)
{
    // The same code serves both axes, and rows picks the label, key, file, label table and
    // condition columns together, so the sides cannot be mixed up.
    const char* label_col = rows ? req->row_name : req->col_name;
    const char* file = rows ? plan->row_file : plan->col_file;
    const char* table = rows ? plan->row_table : plan->col_table;
    CellsSideScan side = {rows, label_col, rows ? req->row_common_key : req->col_common_key, file, plan->form,
                          plan->object_grain, side_list, rows ? plan->se.row_cond_cols : plan->se.col_cond_cols,
                          true, false, carry_idx ? table : nullptr, false};
    append_side_scan_open(sb, &CELLS_LAYOUT_LINES, &side);
    // Everything from here to append_side_scan_close adds AND conditions to the open WHERE, and so
    // has to stay between the two calls.
    if (req->single_cell == 1)
        append_single_cell_axis_filter(sb, label_col, rows ? req->single_row_hash : req->single_col_hash);
    const DbOwnershipSpec* own = rows ? &req->row_ownership : &req->col_ownership;
    if (own->enabled == 1) sql_append_ownership_cond(sb, own, cells_hash_expr(arena, label_col));
    // Value 1 of authored_axis leaves the filters off the row scan and 2 leaves them off the
    // column scan. Any other value filters both sides.
    if (req->authored_axis != (rows ? 1 : 2)) sql_append_direct_filters_for_file(sb, groups, group_count, "d", file);
    // The window cuts the scan before it is grouped and joined. With an empty window the condition
    // is left out, and the final select drops the rows instead.
    if (req->single_cell != 1 && high >= low)
        append_axis_window_semijoin(sb, label_col, table, rows ? "row" : "col", low, high);
    append_side_scan_close(sb, &CELLS_LAYOUT_LINES, &side);
}

// Writes the whole statement for a plan that db_cells_range_plan accepted. The first CTEs scan the
// sides, then come the objects if the spine is needed, the joined cells, the state CTEs, and last
// the select that adds indexes and window. Nothing is returned: text that does not fit sets
// sb->overflow, which the caller must test before running it.
void db_cells_range_build_sql(Arena* arena, const DbCellsRangeReq* req, const DbCellsPlan* plan, SqlBuf* sb)
{
    const bool matrix = plan->form == CELLS_FORM_MATRIX;
    const bool single = req->single_cell == 1;
    const uint8_t og = plan->object_grain;
    const StateEvalOut* se = &plan->se;
    DbCellsDisplay disp = {};
    db_cells__display_lists(arena, req, matrix, &disp);
    SqlFilterGroup* groups = (SqlFilterGroup*)arena_alloc(arena, sizeof(SqlFilterGroup) * SQL_FILTER_GROUPS_CAP);
    int32_t group_count = sql_group_filters(req->filters, (int32_t)req->filter_count, req->range_filters,
                                            (int32_t)req->range_filter_count, arena, groups, SQL_FILTER_GROUPS_CAP);
    // Bounds of the data scans: the window, or the box around the cell set.
    // The last index of a half-open window; an end of INT64_MIN has none below it to take.
    auto last = [](int64_t end) { return end == INT64_MIN ? INT64_MIN : end - 1; };
    // The request's windows exclude their end while the scan bounds include it: rows 100 to 200
    // scan 100 to 199. An empty window such as 5 to 5 gives 5 to 4, and high below low is how the
    // later steps recognise it.
    int64_t row_lo = req->row_start, row_hi = last(req->row_end), col_lo = req->col_start, col_hi = last(req->col_end);
    if (req->cell_set_count > 0) {
        OS_CHECK(db_query_cells_fatal, req->cell_set, "db_get_map_cells_range: cell_set NULL with count > 0");
        // The box starts inside out, so the first cell sets all four bounds. Cells (2, 9) and (5,
        // 1) give rows 2 to 5 and columns 1 to 9. The scans read that whole box, and the join to
        // CS at the end keeps just the two cells asked for.
        row_lo = col_lo = INT64_MAX;
        row_hi = col_hi = INT64_MIN;
        for (int32_t i = 0; i < req->cell_set_count; i++) {
            const DbCellIndex* c = &req->cell_set[i];
            row_lo = c->row_index < row_lo ? c->row_index : row_lo;
            row_hi = c->row_index > row_hi ? c->row_index : row_hi;
            col_lo = c->col_index < col_lo ? c->col_index : col_lo;
            col_hi = c->col_index > col_hi ? c->col_index : col_hi;
        }
    }

    // The unused first entry lets every following CTE begin with a comma, whichever of them comes
    // first.
    sql_append(sb, "WITH _dummy AS (SELECT 1)\n");
    // True only for the pairs kind, with no single cell and with a window or box that is not
    // empty. The flag has to reach the side scans, the sides join and the final select alike, as
    // they all read or skip the carried indexes by it.
    bool carry_idx = false;
    if (matrix) {
        append_entity_data_open(sb, &CELLS_LAYOUT_LINES, req->row_name, req->row_common_key, plan->row_file,
                                disp.entity, se->entity_cond_cols);
        sql_append(sb, "\n");
        // A matrix has one scan for both axes, so the filters are left out only when both axes are
        // to show rows that do not match.
        if (!(req->show_non_matching_rows && req->show_non_matching_cols))
            sql_append_direct_filters_for_file(sb, groups, group_count, "d", plan->row_file);
        sql_append(sb, ")\n");
        if (og)
            append_object_spine_cte(sb, CELLS_FORM_MATRIX, plan->assets, plan->asset_count, req->single_cell,
                                    req->single_row_hash, req->single_col_hash);
        // The joined rows get the name that state_eval_joined_name returns, while the final select
        // reads JoinedData. When the two names differ, se->state_ctes has to supply JoinedData, so
        // it must come after this CTE.
        sql_appendf(sb, ", %s AS (\n SELECT e1.label AS col_label, e2.label AS row_label", state_eval_joined_name(se));
        if (og) sql_append(sb, CELLS_OBJECT_COLUMN);
        sql_append(sb, disp.joined);
        sql_append(sb, se->state_cols);
        // Each side is cut to the window's labels before the pairs are made, as the scans of
        // the other forms are: otherwise every pair of the file is made and grouped first.
        sql_append(sb, "\n FROM ");
        db_cells__matrix_side(sb, "e1", single ? nullptr : plan->col_table, "col", col_lo, col_hi);
        sql_append(sb, " JOIN ");
        db_cells__matrix_side(sb, "e2", single ? nullptr : plan->row_table, "row", row_lo, row_hi);
        sql_append(sb, " ON e1.ck=e2.ck\n");
        if (og) append_object_spine_join(sb, CELLS_FORM_MATRIX, plan->asset_count);
        sql_append(sb, se->value_joins);
        // The WHERE 1=1 lets either condition, or both, follow with AND. It must stand after all
        // joins and before the GROUP BY.
        if (req->mirror_half == 1 || single) {
            sql_append(sb, " WHERE 1=1\n");
            if (req->mirror_half == 1) sql_append(sb, " AND e2.label <= e1.label\n");
            if (single)
                sql_appendf(sb, " AND hash(e2.label)=CAST(%llu AS UBIGINT) AND hash(e1.label)=CAST(%llu AS UBIGINT)\n",
                            (unsigned long long)req->single_row_hash, (unsigned long long)req->single_col_hash);
        }
        append_object_group_by(sb, og ? CELLS_OBJECTS_SPINE : CELLS_OBJECTS_NONE, true);
        if (plan->asset_count > 0)
            append_value_cells_arm_matrix(sb, og, req->mirror_half, req->single_cell, req->single_row_hash,
                                          req->single_col_hash, plan->assets, plan->asset_count, se, disp.joined,
                                          disp.matrix_null);
        sql_append(sb, ")\n");
        sql_append(sb, se->state_ctes);
        if (!single)
            sql_appendf(sb, ", RowLabelsNumbered AS (\n SELECT label AS row_label, row_idx FROM %s\n)\n"
                            ", ColLabelsNumbered AS (\n SELECT label AS col_label, col_idx FROM %s\n)\n",
                        plan->row_table, plan->col_table);
    } else {
        // The pairs kind cannot go together with value assets, so when it is chosen neither the
        // spine CTEs nor the value arm below are written.
        const uint8_t kind = cells_objects_kind(plan->form, og, plan->asset_count);
        // A cell of pairs holds several rows per label pair: each side's groups carry their
        // label's index instead of numbering the joined rows by their labels at the end.
        carry_idx = kind == CELLS_OBJECTS_PAIRS && !single && row_hi >= row_lo && col_hi >= col_lo;
        db_cells__side_cte(arena, sb, req, plan, groups, group_count, disp.row_data, true, row_lo, row_hi, carry_idx);
        db_cells__side_cte(arena, sb, req, plan, groups, group_count, disp.col_data, false, col_lo, col_hi, carry_idx);
        if (og && cells_object_spine_needed(plan->form, plan->asset_count))
            append_object_spine_cte(sb, plan->form, plan->assets, plan->asset_count, req->single_cell,
                                    req->single_row_hash, req->single_col_hash);
        sql_appendf(sb, ", %s AS (\n SELECT %s", state_eval_joined_name(se), CELLS_SIDES_LABELS);
        // Every row of a group has the same two labels and so the same indexes. any_value reads
        // them without adding them to the GROUP BY.
        if (carry_idx) sql_append(sb, ", any_value(Y_Data.row_idx) AS row_idx, any_value(X_Data.col_idx) AS col_idx");
        append_object_column(sb, kind);
        sql_append(sb, disp.joined);
        sql_append(sb, se->state_cols);
        sql_append(sb, "\n FROM ");
        append_sides_join(sb, plan->form, og, plan->asset_count, carry_idx);
        sql_append(sb, se->value_joins);
        append_object_group_by(sb, kind, false);
        if (plan->asset_count > 0)
            append_value_cells_arm_nonmatrix(sb, og, req->single_cell, req->single_row_hash, req->single_col_hash,
                                             plan->assets, plan->asset_count, se, disp.joined, disp.col_null,
                                             disp.row_null);
        sql_append(sb, ")\n");
        sql_append(sb, se->state_ctes);
        // Carried indexes make these two lookups unnecessary, and the final select then leaves out
        // its joins to them as well.
        if (!single && !carry_idx)
            sql_appendf(sb, ", RowLabelsNumbered AS (\n SELECT row_label, row_idx FROM %s\n)\n"
                            ", ColLabelsNumbered AS (\n SELECT col_label, col_idx FROM %s\n)\n",
                        plan->row_table, plan->col_table);
    }

    // Final select. The indexes are read from JoinedData when its sides carried them.
    const char* ri = carry_idx ? "JD.row_idx" : "RLN.row_idx";
    const char* ci = carry_idx ? "JD.col_idx" : "CLN.col_idx";
    // The column order from here on is a contract with db_cells__decode: two BIGINT indexes, the
    // display texts, the rule mask, the object id, the whole-cell mask. A change must be made in
    // both places.
    if (single) sql_append(sb, "SELECT CAST(0 AS BIGINT) AS row_index, CAST(0 AS BIGINT) AS col_index");
    else sql_appendf(sb, "SELECT %s AS row_index, %s AS col_index", ri, ci);
    sql_append(sb, disp.final_list);
    if (se->has_rule_mask == 1) {
        sql_append(sb, ", ");
        sql_append(sb, se->rule_mask_expr);
    }
    if (og) {
        sql_append(sb, ", JD.object_id");
        if (se->has_rule_mask == 1) {
            OS_CHECK(db_query_cells_fatal, nonempty(se->whole_cell_mask_expr),
                     "db_get_map_cells_range: object grain has states but no whole_mask_expr");
            sql_append(sb, ", ");
            sql_append(sb, se->whole_cell_mask_expr);
        }
    }
    // A single cell needs neither window nor label tables. The ORDER BY gives its objects a fixed
    // order; at cell grain there is nothing to sort.
    if (single) {
        sql_append(sb, "\nFROM JoinedData JD\n");
        if (og) sql_append(sb, "ORDER BY JD.object_id\n");
        return;
    }
    sql_append(sb, "\nFROM JoinedData JD\n");
    if (!carry_idx)
        sql_append(sb, "INNER JOIN RowLabelsNumbered RLN ON JD.row_label=RLN.row_label\n"
                       "INNER JOIN ColLabelsNumbered CLN ON JD.col_label=CLN.col_label\n");
    if (req->cell_set_count > 0) {
        // The cells are written as literal pairs such as (2,9),(5,1), so they use up text space
        // and not parameters. It is an inner join, so a pair listed twice brings its cells back
        // twice.
        sql_append(sb, "INNER JOIN (VALUES ");
        for (int32_t i = 0; i < req->cell_set_count; i++)
            sql_appendf(sb, "%s(%lld,%lld)", i ? "," : "", (long long)req->cell_set[i].row_index,
                        (long long)req->cell_set[i].col_index);
        sql_appendf(sb, ") AS CS(row_idx,col_idx) ON CS.row_idx=%s AND CS.col_idx=%s\n", ri, ci);
    } else {
        // The window is tested again with the original half-open bounds. The scans were cut by it
        // already in most cases, but value cells of a matrix and requests with an empty window are
        // dropped only here.
        sql_appendf(sb, "WHERE %s >= ", ri);
        db_cells__bind_i64(sb, req->row_start);
        sql_appendf(sb, " AND %s < ", ri);
        db_cells__bind_i64(sb, req->row_end);
        sql_appendf(sb, " AND %s >= ", ci);
        db_cells__bind_i64(sb, req->col_start);
        sql_appendf(sb, " AND %s < ", ci);
        db_cells__bind_i64(sb, req->col_end);
    }
    if (og) sql_appendf(sb, "\nORDER BY %s, %s, JD.object_id\n", ri, ci);
    else sql_appendf(sb, "\nORDER BY %s, %s\n", ri, ci);
}

// A display value's bytes in the pool: at most DB_DISPLAY_VALUE_MAX, cut before a UTF-8
// sequence that would not fit whole.
static uint32_t db_cells__cut_utf8(const char* s, uint32_t len)
{
    // s[n] is the first byte that would be dropped. While it is a continuation byte the cut moves
    // back, until it stands on a lead byte. If a three-byte character begins one byte before the
    // limit, n ends one below the limit and the character is left out whole.
    if (len <= DB_DISPLAY_VALUE_MAX) return len;
    uint32_t n = DB_DISPLAY_VALUE_MAX;
    while (n > 0 && ((uint8_t)s[n] & 0xC0) == 0x80) n--;
    return n;
}

// DuckDB returns a null validity mask when a vector has no NULLs, so a null mask means every row
// is valid.
static bool db_cells__valid(uint64_t* validity, idx_t row) { return !validity || duckdb_validity_row_is_valid(validity, row); }

// Two passes over the result's chunks: the pool's exact size, then the cells and the pool.
static int db_cells__decode(Arena* arena, duckdb_result* res, int32_t n_display, bool has_mask, bool og,
                            DbCellsRangeOut* out)
{
    // The layout is checked before any vector is read, because the raw data pointers are cast by
    // position. With three display columns, states and objects there are 8 columns: 0 and 1
    // BIGINT, 2 to 4 text, 5 the rule mask, 6 the object id, 7 the whole-cell mask.
    idx_t cols = duckdb_column_count(res);
    idx_t want = 2 + (idx_t)n_display + (has_mask ? 1 : 0) + (og ? 1 : 0) + (og && has_mask ? 1 : 0);
    bool shape = cols == want;
    for (idx_t c = 0; shape && c < cols; c++) {
        duckdb_type t = duckdb_column_type(res, c);
        if (c < 2) shape = t == DUCKDB_TYPE_BIGINT;
        else if (c < 2 + (idx_t)n_display) shape = t == DUCKDB_TYPE_VARCHAR;
        else if (og && c == 2 + (idx_t)n_display + (has_mask ? 1 : 0)) shape = t == DUCKDB_TYPE_VARCHAR;
        else shape = t == DUCKDB_TYPE_UBIGINT;
    }
    if (!shape) {
        fprintf(stderr, "db_get_map_cells_range: unexpected result layout\n");
        return -1;
    }
    idx_t rows = duckdb_row_count(res);
    // No rows is a success. The output stays as the caller prepared it, zeroed in
    // db_get_map_cells_range.
    if (rows == 0) return 0;
    idx_t chunks = duckdb_result_chunk_count(*res);
    uint64_t pool_size = 0;
    for (idx_t k = 0; k < chunks; k++) {
        duckdb_data_chunk ch = duckdb_result_get_chunk(*res, k);
        idx_t n = duckdb_data_chunk_get_size(ch);
        // Each value takes a two-byte length before its text, NULLs included: 2 display columns
        // and 3 rows make 12 bytes before any text. This pass and the writing pass must apply the
        // same cut, or the pool would be too small.
        pool_size += 2ull * (uint64_t)n_display * n;
        for (int32_t d = 0; d < n_display; d++) {
            duckdb_vector v = duckdb_data_chunk_get_vector(ch, 2 + (idx_t)d);
            duckdb_string_t* s = (duckdb_string_t*)duckdb_vector_get_data(v);
            uint64_t* valid = duckdb_vector_get_validity(v);
            for (idx_t r = 0; r < n; r++)
                if (db_cells__valid(valid, r))
                    pool_size += db_cells__cut_utf8(duckdb_string_t_data(&s[r]), duckdb_string_t_length(s[r]));
        }
        duckdb_destroy_data_chunk(&ch);
    }
    // A cell stores its place in the pool as a 32-bit offset, so a larger pool could not be
    // addressed.
    if (pool_size > UINT32_MAX) {
        fprintf(stderr, "db_get_map_cells_range: display values too large\n");
        return -1;
    }
    CellRangeCell* cells = (CellRangeCell*)arena_alloc(arena, sizeof(CellRangeCell) * rows);
    // Zeroing sets the defaults for everything a NULL skips below: masks and flags of 0 and an
    // empty object id.
    memset(cells, 0, sizeof(CellRangeCell) * rows);
    uint8_t* pool = pool_size ? (uint8_t*)arena_alloc(arena, pool_size) : nullptr;
    uint64_t at = 0, used = 0;
    const idx_t mask_col = 2 + (idx_t)n_display, oid_col = mask_col + (has_mask ? 1 : 0), whole_col = oid_col + 1;
    for (idx_t k = 0; k < chunks; k++) {
        duckdb_data_chunk ch = duckdb_result_get_chunk(*res, k);
        idx_t n = duckdb_data_chunk_get_size(ch);
        const int64_t* ri = (const int64_t*)duckdb_vector_get_data(duckdb_data_chunk_get_vector(ch, 0));
        const int64_t* ci = (const int64_t*)duckdb_vector_get_data(duckdb_data_chunk_get_vector(ch, 1));
        for (idx_t r = 0; r < n; r++) {
            CellRangeCell* cell = &cells[at + r];
            cell->row_index = ri[r];
            cell->col_index = ci[r];
            cell->display_count = (uint16_t)n_display;
        }
        // Row-major into the pool: each cell's values one after another.
        duckdb_string_t* strs[DB_DISPLAY_COLUMNS_MAX];
        uint64_t* valids[DB_DISPLAY_COLUMNS_MAX];
        for (int32_t d = 0; d < n_display; d++) {
            duckdb_vector v = duckdb_data_chunk_get_vector(ch, 2 + (idx_t)d);
            strs[d] = (duckdb_string_t*)duckdb_vector_get_data(v);
            valids[d] = duckdb_vector_get_validity(v);
        }
        for (idx_t r = 0; r < n; r++) {
            // used is the running end of the pool. A cell stores only where its first value
            // starts, and the reader steps through the rest by their length prefixes.
            cells[at + r].display_offset = (uint32_t)used;
            for (int32_t d = 0; d < n_display; d++) {
                uint32_t len = 0;
                const char* p = nullptr;
                if (db_cells__valid(valids[d], r)) {
                    // DuckDB keeps short strings inside the duckdb_string_t itself, so p may point
                    // into the chunk's own vector. The bytes must be copied before the chunk is
                    // destroyed.
                    p = duckdb_string_t_data(&strs[d][r]);
                    len = db_cells__cut_utf8(p, duckdb_string_t_length(strs[d][r]));
                }
                // The length is stored low byte first: 300 is written as 44 and 1, since 1 x 256 +
                // 44 = 300. Two bytes are enough only while DB_DISPLAY_VALUE_MAX is below 65536.
                // NULL and the empty text both give length 0, so a reader cannot tell them apart.
                pool[used] = (uint8_t)(len & 0xFF);
                pool[used + 1] = (uint8_t)(len >> 8);
                if (len) memcpy(pool + used + 2, p, len);
                used += 2 + len;
            }
        }
        if (has_mask) {
            duckdb_vector v = duckdb_data_chunk_get_vector(ch, mask_col);
            const uint64_t* m = (const uint64_t*)duckdb_vector_get_data(v);
            uint64_t* valid = duckdb_vector_get_validity(v);
            for (idx_t r = 0; r < n; r++)
                if (db_cells__valid(valid, r)) {
                    // The flag tells a mask that is really 0 from a NULL one, which leaves both
                    // the mask and the flag at zero.
                    cells[at + r].rule_mask = m[r];
                    cells[at + r].flags |= CELL_FLAG_RULE_MASK;
                }
        }
        if (og) {
            duckdb_vector v = duckdb_data_chunk_get_vector(ch, oid_col);
            duckdb_string_t* s = (duckdb_string_t*)duckdb_vector_get_data(v);
            uint64_t* valid = duckdb_vector_get_validity(v);
            for (idx_t r = 0; r < n; r++) {
                if (!db_cells__valid(valid, r)) continue;
                uint32_t len = duckdb_string_t_length(s[r]);
                // object_id is a fixed array, so a longer id is cut to leave room for the closing
                // zero byte.
                if (len > DB_CELL_OBJECT_ID_CAP - 1) len = DB_CELL_OBJECT_ID_CAP - 1;
                memcpy(cells[at + r].object_id, duckdb_string_t_data(&s[r]), len);
                cells[at + r].object_id[len] = 0;
            }
            if (has_mask) {
                duckdb_vector w = duckdb_data_chunk_get_vector(ch, whole_col);
                const uint64_t* m = (const uint64_t*)duckdb_vector_get_data(w);
                uint64_t* wvalid = duckdb_vector_get_validity(w);
                for (idx_t r = 0; r < n; r++)
                    if (db_cells__valid(wvalid, r)) {
                        cells[at + r].whole_cell_mask = m[r];
                        cells[at + r].flags |= CELL_FLAG_WHOLE_CELL_MASK;
                    }
            }
        }
        // Chunks can hold different numbers of rows, so the position of the next chunk's first
        // cell is counted up here and not computed from k.
        at += n;
        duckdb_destroy_data_chunk(&ch);
    }
    // The output is set only when everything has been decoded. Cells and pool belong to the arena,
    // so they outlive the DuckDB result and are not freed one by one.
    out->cells = cells;
    out->count = rows;
    out->pool = pool;
    out->pool_size = used;
    out->object_grain = og ? 1 : 0;
    return 0;
}

// Runs the query from request to decoded cells. It returns 0 on success, also when no cell
// matches; -2 for a refused request or one whose SQL does not fit; otherwise the code of the step
// that failed. Missing arguments are programming errors and fatal, while a request's contents are
// only refused.
int db_get_map_cells_range(Db* db, Arena* arena, const DbCellsRangeReq* req, DbCellsRangeOut* out)
{
    OS_CHECK(db_query_cells_fatal, db, "db_get_map_cells_range: db NULL");
    OS_CHECK(db_query_cells_fatal, arena, "db_get_map_cells_range: arena NULL");
    OS_CHECK(db_query_cells_fatal, req, "db_get_map_cells_range: req NULL");
    OS_CHECK(db_query_cells_fatal, out, "db_get_map_cells_range: out NULL");
    OS_CHECK(db_query_cells_fatal, req->user_id, "db_get_map_cells_range: user_id NULL");
    OS_CHECK(db_query_cells_fatal, req->cell_set_count <= 0 || req->cell_set,
             "db_get_map_cells_range: cell_set NULL with count > 0");
    // Cleared first, so each early return below leaves an empty output and no stale pointers.
    memset(out, 0, sizeof *out);
    DbCellsPlan* plan = (DbCellsPlan*)arena_alloc(arena, sizeof(DbCellsPlan));
    int rc = db_cells_range_plan(db, arena, req, plan);
    if (rc != 0) return rc;
    SqlBuf* sb = cells_sql_buf_new(arena);
    db_cells_range_build_sql(arena, req, plan, sb);
    // Too large for its buffer or parameters (printed when it happened): refused, since a
    // participant's view can ask for it on the host.
    if (sb->overflow) return -2;
    OS_CHECK(db_query_cells_fatal, sb->len > 0, "db_get_map_cells_range: empty query");
    duckdb_result res;
    rc = duckdb_exec_query(db, sb, &res);
    if (rc != 0) return rc;
    rc = db_cells__decode(arena, &res, req->display_column_count, plan->se.has_rule_mask == 1, plan->object_grain == 1,
                          out);
    // Safe to release at this point because the decoder copied every text into the arena, so no
    // cell points into the result.
    duckdb_destroy_result(&res);
    if (rc != 0) memset(out, 0, sizeof *out);
    return rc;
}
