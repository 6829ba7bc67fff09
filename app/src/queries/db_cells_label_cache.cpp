/*
 * Builds and caches DuckDB temp tables that list an axis's labels in sorted order, one row per
 * label with its zero-based index, hash, sort value and group key. A request is checked for
 * completeness and hashed, then looked up in the slots of the thread's DuckDB context. On a miss a
 * slot is freed, the source file is probed for blanks and authored rows, and the CREATE statement
 * is composed and run. A table is reused while its hash and dataset generation both match, so any
 * new input to the SQL must also enter the hash. Invalidation drops the tables of a changed file.
 */
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb_rows.h"
#include "storage/qel_db_worker.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_cells_label_cache, "app/src/queries/db_cells_label_cache.cpp")

// Positions of authored rows start here (uploaded rows count from 1).
#define DB_AUTHORED_ROW_BASE "4611686018427387904"

// ---- FNV-1a -----------------------------------------------------------------------------

void db_fnv_bytes(DbFnv* f, const void* bytes, size_t n)
{
    const uint8_t* p = (const uint8_t*)bytes;
    // FNV-1a order: XOR the byte in, then multiply. Swapping the two steps gives another hash
    // family. The running state lives in f->h, which the caller must start at DB_LABEL_FNV_BASIS;
    // the steps chain, so the order of calls is part of the result.
    for (size_t i = 0; i < n; i++) f->h = (f->h ^ p[i]) * DB_LABEL_FNV_PRIME;
}

// Mixes in one marker byte. Markers say which field follows or where one ends, so a value that
// moves from one field to its neighbour changes the hash.
void db_fnv_tag(DbFnv* f, uint8_t tag) { db_fnv_bytes(f, &tag, 1); }

// Adds the characters without length or terminator, so "ab" then "c" would hash like "a" then
// "bc"; callers put a tag between adjoining texts. NULL adds nothing, just as an empty text does,
// which is why the optional sort attribute and user id get a tag of their own when present.
void db_fnv_text(DbFnv* f, const char* text)
{
    if (text) db_fnv_bytes(f, text, strlen(text));
}

void db_fnv_u32(DbFnv* f, uint32_t v)
{
    // Bytes are taken by shifting, lowest first, so the result does not depend on the machine's
    // byte order: 0x01020304 is hashed as 04, 03, 02, 01.
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    db_fnv_bytes(f, b, 4);
}

static void db_fnv_u64(DbFnv* f, uint64_t v)
{
    // Low half first, which continues the lowest-byte-first order of db_fnv_u32 over all eight
    // bytes.
    db_fnv_u32(f, (uint32_t)v);
    db_fnv_u32(f, (uint32_t)(v >> 32));
}

void db_fnv_sort(DbFnv* f, const DbSortSpec* sort, uint8_t tag)
{
    // The generation is hashed for the group sort alone, further down. A caller that sets it for
    // another sort would expect a new table per generation and not get one, so that is stopped
    // here.
    OS_CHECK(db_cells_label_cache_fatal,
             sort->sort_type == DB_SORT_TYPE_STATE_GROUP || sort->state_assign_generation == 0,
             "hash_sort: non-GROUP sort must pin state_assign_generation 0");
    db_fnv_tag(f, tag);
    db_fnv_tag(f, (uint8_t)sort->sort_type);
    db_fnv_tag(f, sort->ascending);
    if (sort->attribute) {
        db_fnv_tag(f, 0xA1);
        db_fnv_text(f, sort->attribute);
    }
    // Same upper limit as emit_sort_values applies to the ids, so ids past the cap change neither
    // the hash nor the SQL. A negative count is taken as none.
    int32_t n = sort->state_count < 0 ? 0 : sort->state_count;
    if (n > DB_SORT_STATES_MAX) n = DB_SORT_STATES_MAX;
    for (int32_t i = 0; i < n; i++) {
        db_fnv_tag(f, 0xA2);
        db_fnv_text(f, sort->state_ids[i]);
    }
    // Group order depends on which labels are assigned to which state, data that lies outside the
    // request. The generation stands in for it: a changed assignment gives a new hash and so a new
    // table.
    if (sort->sort_type == DB_SORT_TYPE_STATE_GROUP) {
        db_fnv_tag(f, 0xA3);
        db_fnv_u64(f, sort->state_assign_generation);
    }
}

void db_fnv_ownership(DbFnv* f, const DbOwnershipSpec* own, uint8_t tag)
{
    db_fnv_tag(f, tag);
    db_fnv_tag(f, own->enabled);
    // With ownership off the SQL has no ownership condition, so whatever the lists hold is left
    // out and cannot split the cache.
    if (own->enabled != 1) return;
    // Each of the three lists is preceded by its count. Without the counts, entries moving from
    // the end of one list to the start of the next could leave the byte stream unchanged.
    db_fnv_u32(f, (uint32_t)own->index_ranges_count);
    for (int32_t i = 0; i < own->index_ranges_count && i < SQL_MAX_OWNERSHIP_RANGES; i++) {
        db_fnv_u32(f, (uint32_t)own->index_ranges[i].start);
        db_fnv_u32(f, (uint32_t)own->index_ranges[i].end);
    }
    db_fnv_u32(f, (uint32_t)own->individual_indices_count);
    for (int32_t i = 0; own->individual_indices && i < own->individual_indices_count; i++)
        db_fnv_u32(f, (uint32_t)own->individual_indices[i]);
    db_fnv_u32(f, (uint32_t)own->explicit_hashes_count);
    for (int32_t i = 0; own->explicit_hashes && i < own->explicit_hashes_count; i++)
        db_fnv_u64(f, own->explicit_hashes[i]);
}

void db_fnv_state_filter(DbFnv* f, const DbStateFilterSpec* filter)
{
    db_fnv_tag(f, 0x60);
    db_fnv_tag(f, filter->active);
    db_fnv_tag(f, filter->apply_rows);
    db_fnv_tag(f, filter->apply_cols);
    db_fnv_tag(f, filter->include_other);
    db_fnv_tag(f, 0x62);
    // Clamped before the cast to one byte and before the loop, so the hashed count is the number
    // of ids actually read from state_ids.
    int32_t n = filter->count < 0 ? 0 : (filter->count > SQL_MAX_STATE_IDS ? SQL_MAX_STATE_IDS : filter->count);
    db_fnv_tag(f, (uint8_t)n);
    for (int32_t i = 0; i < n; i++) {
        db_fnv_text(f, filter->state_ids[i]);
        db_fnv_tag(f, 0x63);
    }
    db_fnv_tag(f, 0x64);
    // The assignments behind the filter can change while its ids stay the same; hashing the
    // generation keeps a table filtered by old assignments from being found again.
    db_fnv_u64(f, filter->label_state_generation);
}

// Hashes the filters in the order given, so the same filters in another order make a different
// hash and merely a second table. The file id needs no marker because it has a fixed 16 bytes; the
// texts are closed by tags.
void db_fnv_filters(DbFnv* f, const DbFilter* filters, int32_t filter_count, const DbRangeFilter* ranges,
                    int32_t range_count)
{
    db_fnv_tag(f, 0x20);
    db_fnv_tag(f, (uint8_t)filter_count);
    for (int32_t i = 0; filters && i < filter_count; i++) {
        db_fnv_bytes(f, filters[i].file_id, 16);
        db_fnv_text(f, filters[i].column);
        db_fnv_tag(f, 0x21);
        db_fnv_text(f, filters[i].value);
        db_fnv_tag(f, 0x22);
    }
    // Counts the ranges that apply, since inactive ones are left out of the SQL too. With three
    // ranges of which one is inactive, the count hashed is 2, and editing the inactive one keeps
    // the current table valid.
    int32_t active = 0;
    for (int32_t i = 0; ranges && i < range_count; i++) active += ranges[i].inactive ? 0 : 1;
    db_fnv_tag(f, 0x30);
    db_fnv_tag(f, (uint8_t)active);
    for (int32_t i = 0; ranges && i < range_count; i++) {
        const DbRangeFilter* r = &ranges[i];
        if (r->inactive) continue;
        db_fnv_bytes(f, r->file_id, 16);
        db_fnv_text(f, r->column);
        db_fnv_tag(f, 0x31);
        db_fnv_text(f, r->min_value);
        db_fnv_tag(f, 0x32);
        db_fnv_text(f, r->max_value);
        db_fnv_tag(f, 0x33);
        db_fnv_tag(f, (uint8_t)r->column_type);
    }
}

// Hashes the two file ids, the two label columns and the two key columns. Tags 1 to 3 separate the
// four texts; the last has no closing tag, so a caller that adds more must start with a tag, as
// db_cells_label_axis_config_hash does.
void db_fnv_sources(DbFnv* f, const uint8_t row_id[16], const uint8_t col_id[16], const char* row_name,
                    const char* col_name, const char* row_key, const char* col_key)
{
    db_fnv_bytes(f, row_id, 16);
    db_fnv_bytes(f, col_id, 16);
    db_fnv_text(f, row_name);
    db_fnv_tag(f, 1);
    db_fnv_text(f, col_name);
    db_fnv_tag(f, 2);
    db_fnv_text(f, row_key);
    db_fnv_tag(f, 3);
    db_fnv_text(f, col_key);
}

// Hashes the count, then each text closed by a tag. A negative count is hashed as 0, and a NULL
// list adds its count and nothing else.
void db_fnv_text_list(DbFnv* f, const char* const* values, int32_t count)
{
    int32_t n = count < 0 ? 0 : count;
    db_fnv_u32(f, (uint32_t)n);
    for (int32_t i = 0; values && i < n; i++) {
        db_fnv_text(f, values[i]);
        db_fnv_tag(f, 0xB1);
    }
}

// ---- Requests ---------------------------------------------------------------------------

static bool nonempty(const char* s) { return s && s[0]; }

// Translates between two numberings: authored_axis is 0 for none, 1 for rows and 2 for columns,
// while axis is 0 for rows and 1 for columns. So (2, 1) is true and (2, 0) is false. A value above
// 2 is fatal.
bool db_axis_is_authored(uint8_t authored_axis, uint8_t axis)
{
    OS_CHECK(db_cells_label_cache_fatal, authored_axis <= 2, "db_axis_is_authored: bad axis");
    if (authored_axis == 0) return false;
    return authored_axis == 1 ? axis == 0 : axis == 1;
}

// A matrix has the same file and the same label column on both axes, plus a row key column. Hash,
// table name, SQL form and probe all branch on this test, so they must keep using this one
// function to agree with each other.
bool db_axis_req_is_matrix(const DbAxisLabelReq* req)
{
    return memcmp(req->row_asset_id, req->col_asset_id, 16) == 0 && req->row_name && req->col_name &&
           strcmp(req->row_name, req->col_name) == 0 && nonempty(req->row_common_key);
}

// Gate in front of the SQL builders, which count on these values being present. A false result is
// an ordinary "not ready yet": the warm functions return 0 for it instead of failing.
bool axis_req_is_complete(const DbAxisLabelReq* req)
{
    if (!req || !nonempty(req->row_name) || !nonempty(req->col_name) || !nonempty(req->row_common_key)) return false;
    // When both axes are the same column of the same file, the row key serves for both and the
    // column key may be missing.
    bool same = memcmp(req->row_asset_id, req->col_asset_id, 16) == 0 && strcmp(req->row_name, req->col_name) == 0;
    if (!same && !nonempty(req->col_common_key)) return false;
    const DbSortSpec* s = &req->sort;
    // Rejects unknown sort types here, since emit_row_sort_column and emit_order would quietly
    // send them through their default branches.
    if (s->sort_type < 0 || s->sort_type > 5) return false;
    if (s->sort_type == DB_SORT_TYPE_STATE_GROUP && s->state_count < 1) return false;
    // These three sorts place the attribute in the SQL as a column name, so an empty one could not
    // form a valid statement.
    if ((s->sort_type == DB_SORT_TYPE_SUM || s->sort_type == DB_SORT_TYPE_MAX_KEY_SUM ||
         s->sort_type == DB_SORT_TYPE_COLUMN_VALUE) &&
        !nonempty(s->attribute))
        return false;
    return true;
}

// Returns the number that identifies a table's configuration, or 0 for a NULL request. The four
// texts must not be NULL; a missing key is passed as an empty text. The data's generation is not
// part of it: the slot stores that separately, so a stale table can be found by its hash and
// dropped.
uint64_t db_cells_label_axis_config_hash(const DbAxisLabelReq* req)
{
    if (!req) return 0;
    OS_CHECK(db_cells_label_cache_fatal, req->row_name, "axis_config_hash: row_name NULL");
    OS_CHECK(db_cells_label_cache_fatal, req->col_name, "axis_config_hash: col_name NULL");
    OS_CHECK(db_cells_label_cache_fatal, req->row_common_key, "axis_config_hash: row_common_key NULL");
    OS_CHECK(db_cells_label_cache_fatal, req->col_common_key, "axis_config_hash: col_common_key NULL");
    bool matrix = db_axis_req_is_matrix(req);
    // The first tag separates the forms: 0x70 for a matrix, 0x71 for rows and 0x72 for columns.
    DbFnv f = {DB_LABEL_FNV_BASIS};
    // 1.-3. Form, data files, columns, user.
    db_fnv_tag(&f, matrix ? 0x70 : (uint8_t)(0x71 + req->axis));
    db_fnv_sources(&f, req->row_asset_id, req->col_asset_id, req->row_name, req->col_name, req->row_common_key,
                   req->col_common_key);
    if (req->user_id) {
        db_fnv_tag(&f, 4);
        db_fnv_text(&f, req->user_id);
    }
    // 4.-8. Sort, flags, ownership, state filter, filters.
    db_fnv_sort(&f, &req->sort, matrix ? 0x12 : (uint8_t)(0x10 + req->axis));
    db_fnv_tag(&f, 0x50);
    db_fnv_tag(&f, req->show_non_matching);
    db_fnv_tag(&f, 0x55);
    db_fnv_tag(&f, req->authored_axis);
    // This tag carries the axis even for a matrix: 64 for axis 0 and 65 for axis 1. The two axes
    // of a matrix thus get separate hashes, and separate tables, even if their settings are the
    // same.
    db_fnv_ownership(&f, &req->ownership, (uint8_t)(64 + req->axis));
    db_fnv_state_filter(&f, &req->state_filter);
    db_fnv_filters(&f, req->filters, req->filter_count, req->range_filters, req->range_filter_count);
    // 9. Staged deletions of the axes the table leaves out.
    if (matrix || req->axis == 0) {
        // An axis table leaves out just its own axis's deletions, so those of the other axis stay
        // out of its hash and do not force a rebuild. A matrix leaves out both lists and hashes
        // both.
        db_fnv_tag(&f, 0x90);
        db_fnv_text_list(&f, req->row_excluded, req->row_excluded_count);
    }
    if (matrix || req->axis == 1) {
        db_fnv_tag(&f, 0x91);
        db_fnv_text_list(&f, req->col_excluded, req->col_excluded_count);
    }
    // 0 marks a free slot in the cache, so a hash that happens to be 0 is moved to 1.
    return f.h ? f.h : 1;
}

// ---- Tables -----------------------------------------------------------------------------

// The calling thread's context, or the Db's own on a thread that bound none; NULL when the
// Db has no DuckDB connection.
static DbDuckCtx* db_cells_label__ctx(Db* db)
{
    DbDuckCtx* ctx = tls_duck_ctx ? tls_duck_ctx : &db->duck_ctx;
    return (db->duck_conn && ctx->conn) ? ctx : nullptr;
}

// Derives the table name from its parts, for example cells_rln_, 16 hex digits of hash, an
// underscore and 8 hex digits for the connection. Slots do not store the name: pool_drop_slot
// composes it again, so the same parts must give the same name for the table's whole life.
static void db_cells_label__name(DbDuckCtx* ctx, uint8_t is_matrix, uint8_t axis, uint64_t hash,
                                 char out[DB_LABEL_TABLE_NAME_CAP])
{
    const char* prefix = is_matrix ? "cells_mlbl" : (axis == 1 ? "cells_cln" : "cells_rln");
    // Folds the connection's address into 32 bits, so that tables built on different connections
    // normally differ in name too.
    uint32_t conn = (uint32_t)((uintptr_t)ctx->conn >> 4);
    int n = snprintf(out, DB_LABEL_TABLE_NAME_CAP, "%s_%016" PRIx64 "_%08x", prefix, hash, conn);
    OS_CHECK(db_cells_label_cache_fatal, n > 0 && n < DB_LABEL_TABLE_NAME_CAP, "table_name: snprintf overflow");
}

// For callers that read a warmed table. It uses the calling thread's context, as
// db_cells_label_warm_axis does, so the name has to be asked for on the thread that warmed the
// table; without a bound context it is fatal.
void db_cells_label_table_name(uint8_t is_matrix, uint8_t axis, uint64_t hash, char out[DB_LABEL_TABLE_NAME_CAP])
{
    OS_CHECK(db_cells_label_cache_fatal, tls_duck_ctx, "table_name: tls_duck_ctx not bound");
    db_cells_label__name(tls_duck_ctx, is_matrix, axis, hash, out);
}

// Drops a slot's table and frees the slot. ctx must be the context that owns the slot, because
// both the name and the DROP depend on its connection.
static void pool_drop_slot(DbDuckCtx* ctx, LabelCacheSlot* slot)
{
    OS_CHECK(db_cells_label_cache_fatal, slot, "pool_drop_slot: slot NULL");
    // A free slot has no table, so calling this on one does nothing; db_cells_label_drop_all
    // relies on that.
    if (slot->config_hash == 0) return;
    char name[DB_LABEL_TABLE_NAME_CAP];
    db_cells_label__name(ctx, slot->is_matrix, slot->axis, slot->config_hash, name);
    char sql[96];
    snprintf(sql, sizeof sql, "DROP TABLE IF EXISTS %s;", name);
    duckdb_result res;
    // A failed drop is reported and the slot is freed all the same. A table left behind does not
    // block a later build, which uses CREATE OR REPLACE. The error text belongs to the result, so
    // it is printed before the result is destroyed.
    if (duckdb_query(ctx->conn, sql, &res) == DuckDBError) {
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "db_cells_label_cache: SQL failed: %s\n  sql: %s\n", e ? e : "(no error)", sql);
    }
    duckdb_destroy_result(&res);
    // Zeroing sets config_hash to 0, which marks the slot free, and last_use to 0. The name was
    // composed from these fields, so this has to come after the DROP.
    memset(slot, 0, sizeof *slot);
}

// Appends a condition that leaves out the given labels, on the row alias "d". The texts are bound
// as parameters and not written into the SQL. For {"a", NULL, "b"} the list becomes (?,?) with two
// parameters. A count of zero or less appends nothing, and values may then be NULL.
void sql_append_label_not_in(SqlBuf* sb, const char* label_col, const char* const* values, int32_t count)
{
    if (count <= 0) return;
    OS_CHECK(db_cells_label_cache_fatal, values, "sql_append_label_not_in: values NULL");
    OS_CHECK(db_cells_label_cache_fatal, count <= DB_EXCLUDED_MAX, "sql_append_label_not_in: over cap");
    // A NULL among the values would make NOT IN false for every label: missing entries are left out.
    int32_t present = 0;
    for (int32_t i = 0; i < count; i++) present += values[i] != nullptr;
    if (present == 0) return;
    sql_append(sb, " AND d.");
    sql_append_quoted_ident(sb, label_col);
    sql_append(sb, " NOT IN (");
    for (int32_t i = 0, put = 0; i < count; i++) {
        if (!values[i]) continue;
        // put counts the placeholders written, not the index, so a skipped NULL at the front
        // leaves no leading comma.
        if (put++) sql_append(sb, ",");
        sql_append(sb, "?");
        SqlParamValue v;
        v.text = values[i];
        // Pushed right after its "?", so parameters stay in the order of their placeholders.
        push_param(sb, SQL_PARAM_VARCHAR, v);
    }
    sql_append(sb, ")");
}

static char* db_cells_label__id_text(Arena* arena, const uint8_t id[16]) { return db_uuid_to_str(arena, id); }

// Sorts that read per (key, label) pair: the largest per-key sum and the pair count.
static bool sort_needs_key_pairs(const DbSortSpec* s)
{
    return s->sort_type == DB_SORT_TYPE_MAX_KEY_SUM || s->sort_type == DB_SORT_TYPE_COUNT;
}

// The per-row sort column (step 4 of both forms). Label order reads positions only to put
// authored rows last; without authored rows every position is below the base.
static void emit_row_sort_column(SqlBuf* sb, const DbSortSpec* sort, const char* who, uint8_t keep)
{
    // Sorts without a case here add no column: a count needs just the number of pairs, and group
    // order takes its value from the state join in emit_sort_values.
    switch (sort->sort_type) {
    case DB_SORT_TYPE_SUM:
    case DB_SORT_TYPE_MAX_KEY_SUM:
        sql_append(sb, ", SUM(d.");
        sql_append_quoted_ident(sb, sort->attribute);
        sql_append(sb, ") AS rd_sort_value");
        break;
    case DB_SORT_TYPE_LABEL:
        sql_append(sb, (keep & DB_LABEL_KEEP_AUTHORED_ORDER) ? ", max(d.row_number) AS rd_sort_value"
                                                              : ", CAST(NULL AS BIGINT) AS rd_sort_value");
        break;
    case DB_SORT_TYPE_COLUMN_VALUE: {
        char m[96];
        snprintf(m, sizeof m, "%s: COLUMN_VALUE value NULL", who);
        OS_CHECK(db_cells_label_cache_fatal, sort->attribute, m);
        snprintf(m, sizeof m, "%s: COLUMN_VALUE value empty", who);
        OS_CHECK(db_cells_label_cache_fatal, sort->attribute[0], m);
        // Takes the smallest text among the label's rows, with NULL as empty. The comparison is on
        // text, so "10" comes before "9", and a label with one missing value sorts as missing.
        sql_append(sb, ", min(COALESCE(CAST(d.");
        sql_append_quoted_ident(sb, sort->attribute);
        sql_append(sb, " AS VARCHAR), '')) AS rd_sort_value");
        break;
    }
    default: break;
    }
}

// The SortValues CTE over `src` (YD or ED) with the label column `a`.
static void emit_sort_values(SqlBuf* sb, const DbAxisLabelReq* req, const char* src, const char* a)
{
    const DbSortSpec* s = &req->sort;
    // Group order looks up each label's state value by hash(label). A label without a match gets
    // 999 and so sorts after the smaller values; min() leaves one row per label should the join
    // produce several.
    if (s->sort_type == DB_SORT_TYPE_STATE_GROUP) {
        sql_appendf(sb, ", SortValues AS (\n SELECT %s.%s, min(COALESCE(ga.sort_value, 999)) AS sort_value\n FROM %s LEFT JOIN ",
                    src, a, src);
        int32_t n = s->state_count > DB_SORT_STATES_MAX ? DB_SORT_STATES_MAX : s->state_count;
        sql_append_state_min_subquery(sb, req->user_id ? req->user_id : "", s->state_ids, n);
        sql_appendf(sb, " ga ON hash(%s.%s)=ga.entity_key\n GROUP BY %s.%s\n)\n", src, a, src, a);
        return;
    }
    if (!sort_needs_key_pairs(s)) {
        // The rows were grouped by label already: one value per label, nothing to aggregate.
        sql_appendf(sb, ", SortValues AS (\n SELECT %s, rd_sort_value AS sort_value FROM %s\n)\n", a, src);
        return;
    }
    // Reduces the pairs to one value per label. If a label has sum 5 under one key and 3 under
    // another, MAX_KEY_SUM gives 5 and COUNT gives 2.
    const char* agg = "max(rd_sort_value)";
    if (s->sort_type == DB_SORT_TYPE_SUM) agg = "sum(rd_sort_value)";
    else if (s->sort_type == DB_SORT_TYPE_COUNT) agg = "count(*)";
    else if (s->sort_type == DB_SORT_TYPE_COLUMN_VALUE) agg = "min(rd_sort_value)";
    sql_appendf(sb, ", SortValues AS (\n SELECT %s, %s AS sort_value FROM %s GROUP BY %s\n)\n", a, agg, src, a);
}

// Writes the ORDER BY terms used inside dense_rank(). Each variant ends with the label, which is
// unique in SortValues, so equal sort values still get distinct indices and the order is the same
// on every build.
static void emit_order(SqlBuf* sb, const DbSortSpec* s, const char* label, uint8_t keep)
{
    if (s->sort_type == DB_SORT_TYPE_STATE_GROUP || s->sort_type == DB_SORT_TYPE_COLUMN_VALUE) {
        sql_appendf(sb, "SV.sort_value ASC, %s ASC", label);
    } else if (s->sort_type == DB_SORT_TYPE_LABEL && !(keep & DB_LABEL_KEEP_AUTHORED_ORDER)) {
        sql_appendf(sb, "%s ASC", label);
    } else if (s->sort_type == DB_SORT_TYPE_LABEL) {
        // Ordinary labels come first, by name; labels with an authored row follow, by position.
        // The CASE is NULL for ordinary ones, so they tie there and fall through to the label.
        // With b at row 7, a at row 9, x at base+2 and c at base+1 the order is a, b, c, x. As the
        // value is max(row_number), a label with both kinds of row counts as authored.
        sql_appendf(sb,
                    "(COALESCE(SV.sort_value, 0) >= " DB_AUTHORED_ROW_BASE ") ASC, CASE WHEN COALESCE(SV.sort_value, 0) >= "
                    DB_AUTHORED_ROW_BASE " THEN SV.sort_value END ASC, %s ASC",
                    label);
    } else {
        // The numeric sorts are the ones that follow the ascending flag; the branches above have a
        // fixed direction.
        sql_appendf(sb, "SV.sort_value %s, %s ASC", s->ascending ? "ASC" : "DESC", label);
    }
}

static const char* sort_value_sum_expr(const DbSortSpec* s)
{
    // Depends on the numeric sort types lying next to each other in the enum, from SUM to COUNT.
    // The other sorts return a typed NULL, so the column exists with the same type in every table.
    bool numeric = s->sort_type >= DB_SORT_TYPE_SUM && s->sort_type <= DB_SORT_TYPE_COUNT;
    return numeric ? "CAST(SV.sort_value AS DOUBLE) AS sort_value_sum" : "CAST(NULL AS DOUBLE) AS sort_value_sum";
}

// The text a label is grouped under: the state's sort value for group order, the column value for
// column order with empty shown as (none), and NULL for sorts without groups.
static const char* group_key_expr(const DbSortSpec* s)
{
    if (s->sort_type == DB_SORT_TYPE_STATE_GROUP) return "CAST(SV.sort_value AS VARCHAR) AS group_key";
    if (s->sort_type == DB_SORT_TYPE_COLUMN_VALUE)
        return "COALESCE(NULLIF(CAST(SV.sort_value AS VARCHAR), ''), '(none)') AS group_key";
    return "CAST(NULL AS VARCHAR) AS group_key";
}


// Appends the test "this value is not blank". expr is written three times, so it must not contain
// a "?" placeholder, which would then need three parameters. "abc" passes on the first comparison,
// while " x" goes through trim() and passes there. A NULL makes the whole test NULL, which WHERE
// and HAVING treat as not met.
void db_label_append_present(SqlBuf* sb, const char* expr)
{
    // Fast branch: a text whose first byte is printable ASCII other than the space has a
    // character trim() keeps. trim() removes every Unicode space separator (U+00A0, U+3000, ...),
    // so any other text, and only that, pays for trim(). Both branches together say exactly
    // "trim() leaves something", the test the normalised key (lower(trim())) makes of a key.
    sql_appendf(sb, "((CAST(%s AS VARCHAR) >= '!' AND CAST(%s AS VARCHAR) < chr(128)) OR trim(CAST(%s AS VARCHAR))!='')",
                expr, expr, expr);
}

// The blank test on the column `col` of the row "d".
static void emit_text_present(Arena* arena, SqlBuf* sb, const char* col)
{
    db_label_append_present(sb, arena_sprintf(arena, "d.%s", arena_quoted_ident(arena, col)));
}

// The blank test on one group's label. Written over an aggregate so DuckDB tests each label
// once after grouping: on the grouping column itself it would push the test below the
// aggregation and run it on every row. any_value skips NULLs, so the NULL label's group
// yields NULL and drops out.
static void emit_label_present_on(Arena* arena, SqlBuf* sb, const char* expr)
{
    sql_append(sb, " ");
    db_label_append_present(sb, arena_sprintf(arena, "any_value(%s)", expr));
}

// What the two emitters need besides the request. db_cells_label_build_sql_keeping fills it except
// for hash_expr, which the emitter sets first, before the ownership and state conditions use it.
struct DbLabelSetup {
    const SqlFilterGroup* groups;
    int32_t group_count;
    const char* row_file;  // id texts
    const char* col_file;
    const char* hash_expr;  // "d.<quoted label>": hashes equal label_hash (the typed value)
    uint8_t keep;           // DB_LABEL_KEEP_* parts of the statement
};

// Writes the table for one axis: YD groups the file's rows by label, SortValues holds one sort
// value per label, and the final SELECT numbers the labels. The conditions in YD are appended in
// sequence, each starting with AND, so a first condition must be there already.
static void emit_axis_setup_sql(Arena* arena, SqlBuf* sb, const DbAxisLabelReq* req, const char* table, DbLabelSetup* st)
{
    bool rows = req->axis == 0;
    const char* a = rows ? "row_label" : "col_label";
    const char* idx = rows ? "row_idx" : "col_idx";
    const char* label_col = rows ? req->row_name : req->col_name;
    const char* key_col = rows ? req->row_common_key : req->col_common_key;
    const char* file = rows ? st->row_file : st->col_file;
    bool same_file = memcmp(req->row_asset_id, req->col_asset_id, 16) == 0;
    st->hash_expr = arena_sprintf(arena, "d.%s", arena_quoted_ident(arena, label_col));

    // Only sorts over (key, label) pairs need the key in the grouping; the others group the
    // rows by label at once, which gives the same table from a tenth of the groups.
    bool per_key = sort_needs_key_pairs(&req->sort);
    sql_append(sb, "CREATE OR REPLACE TEMP TABLE ");
    sql_append(sb, table);
    if (!per_key) {
        sql_append(sb, " AS\nWITH YD AS (\n SELECT d.");
    } else if (same_file) {
        // With both axes in one file the row itself is the key. A label on two rows with values 4
        // and 6 then has MAX_KEY_SUM 6 and COUNT 2; across two files, if both rows shared one key,
        // it would be 10 and 1.
        sql_append(sb, " AS\nWITH YD AS (\n SELECT d.row_number AS join_key, d.");
    } else {
        sql_append(sb, " AS\nWITH YD AS (\n SELECT ");
        sql_append_resolved_key(sb, "d", key_col, SQL_COLUMN_TYPE_UNKNOWN);
        sql_append(sb, " AS join_key, d.");
    }
    sql_append_quoted_ident(sb, label_col);
    sql_appendf(sb, " AS %s", a);
    emit_row_sort_column(sb, &req->sort, "emit_axis_setup_sql", st->keep);
    sql_append(sb, "\n FROM ");
    sql_append_serve_table(sb, file);
    // A one-file axis joins on the row position, which cannot be blank, so it needs no key test.
    // 1=1 gives the AND conditions below something to follow.
    if (same_file || !(st->keep & DB_LABEL_KEEP_KEY_TEST)) {
        sql_append(sb, " d\n WHERE 1=1");
    } else {
        sql_append(sb, " d\n WHERE ");
        emit_text_present(arena, sb, key_col);
    }
    // Pairs are grouped by key and label together, so the label is tested per row here; the other
    // sorts test it once per label in HAVING.
    if (per_key && (st->keep & DB_LABEL_KEEP_LABEL_TEST)) {
        sql_append(sb, " AND ");
        emit_text_present(arena, sb, label_col);
    }
    if (rows) sql_append_label_not_in(sb, label_col, req->row_excluded, req->row_excluded_count);
    else sql_append_label_not_in(sb, label_col, req->col_excluded, req->col_excluded_count);
    // Ownership and staged deletions apply even when non-matching labels are shown; the filters
    // below do not.
    if (req->ownership.enabled == 1) sql_append_ownership_cond(sb, &req->ownership, st->hash_expr);
    // Filters are skipped for an authored axis as well, so its labels stay listed whether or not
    // they match.
    if (!req->show_non_matching && !db_axis_is_authored(req->authored_axis, req->axis)) {
        sql_append_direct_filters_for_file(sb, st->groups, st->group_count, "d", file);
        sql_append_state_filter(sb, &req->state_filter, st->hash_expr, req->user_id, req->axis);
    }
    // Grouped by the expressions themselves: a name of the select list would bind to a file
    // column of that name first.
    if (per_key) {
        sql_append(sb, "\n GROUP BY ");
        if (same_file) sql_append(sb, "d.row_number");
        else sql_append_resolved_key(sb, "d", key_col, SQL_COLUMN_TYPE_UNKNOWN);
        sql_appendf(sb, ", %s\n)\n", st->hash_expr);
    } else if (st->keep & DB_LABEL_KEEP_LABEL_TEST) {
        sql_appendf(sb, "\n GROUP BY %s\n HAVING", st->hash_expr);
        emit_label_present_on(arena, sb, st->hash_expr);
        sql_append(sb, "\n)\n");
    } else {
        sql_appendf(sb, "\n GROUP BY %s\n)\n", st->hash_expr);
    }
    emit_sort_values(sb, req, "YD", a);
    // SortValues holds each label once: ranked straight from it (no DISTINCT, no join back),
    // and stored in position order, so a page's index range skips the rest of the table.
    sql_appendf(sb, "SELECT SV.%s, dense_rank() OVER (ORDER BY ", a);
    char label[32];
    snprintf(label, sizeof label, "SV.%s", a);
    emit_order(sb, &req->sort, label, st->keep);
    // dense_rank() starts at 1, so 1 is taken off to make the index zero-based. label_hash is
    // taken from the label's typed value, the same expression that the state join compares with
    // entity_key.
    sql_appendf(sb, ") - 1 AS %s, hash(SV.%s) AS label_hash, %s, %s", idx, a, sort_value_sum_expr(&req->sort),
                group_key_expr(&req->sort));
    sql_appendf(sb, "\nFROM SortValues SV ORDER BY %s;", idx);
}

// Writes the table for a map whose two axes are the same column of the same file. It follows the
// steps of the axis form, but one label list serves both directions, so the result has both
// row_idx and col_idx.
static void emit_matrix_setup_sql(Arena* arena, SqlBuf* sb, const DbAxisLabelReq* req, const char* table, DbLabelSetup* st)
{
    st->hash_expr = arena_sprintf(arena, "d.%s", arena_quoted_ident(arena, req->row_name));
    sql_append(sb, "CREATE OR REPLACE TEMP TABLE ");
    sql_append(sb, table);
    bool per_key = sort_needs_key_pairs(&req->sort);
    sql_append(sb, " AS\nWITH ED AS (\n SELECT d.");
    sql_append_quoted_ident(sb, req->row_name);
    sql_append(sb, " AS label");
    if (per_key) {
        sql_append(sb, ", ");
        sql_append_resolved_key(sb, "d", req->row_common_key, SQL_COLUMN_TYPE_UNKNOWN);
        sql_append(sb, " AS ck");
    }
    emit_row_sort_column(sb, &req->sort, "emit_matrix_setup_sql", st->keep);
    sql_append(sb, "\n FROM ");
    sql_append_serve_table(sb, st->row_file);
    sql_append(sb, " d\n WHERE ");
    // Unlike a one-file axis, a matrix takes its key from the key column even within one file, so
    // blank keys have to be tested for.
    if (st->keep & DB_LABEL_KEEP_KEY_TEST) emit_text_present(arena, sb, req->row_common_key);
    else sql_append(sb, "1=1");
    if (per_key && (st->keep & DB_LABEL_KEEP_LABEL_TEST)) {
        sql_append(sb, " AND ");
        emit_text_present(arena, sb, req->row_name);
    }
    // Both deletion lists act on the same label column: a label staged for deletion on either axis
    // leaves the table.
    sql_append_label_not_in(sb, req->row_name, req->row_excluded, req->row_excluded_count);
    sql_append_label_not_in(sb, req->row_name, req->col_excluded, req->col_excluded_count);
    if (req->ownership.enabled == 1) sql_append_ownership_cond(sb, &req->ownership, st->hash_expr);
    if (!req->show_non_matching) {
        sql_append_direct_filters_for_file(sb, st->groups, st->group_count, "d", st->row_file);
        // One state condition is enough because rows and columns share their labels. The row side
        // is used when it applies, otherwise the column side.
        const DbStateFilterSpec* sf = &req->state_filter;
        if (sf->active == 1 && (sf->apply_rows == 1 || sf->apply_cols == 1))
            sql_append_state_filter(sb, sf, st->hash_expr, req->user_id, sf->apply_rows == 1 ? 0 : 1);
    }
    // Grouped by the expressions themselves, as the axis form is.
    if (per_key) {
        sql_appendf(sb, "\n GROUP BY %s, ", st->hash_expr);
        sql_append_resolved_key(sb, "d", req->row_common_key, SQL_COLUMN_TYPE_UNKNOWN);
        sql_append(sb, "\n)\n");
    } else if (st->keep & DB_LABEL_KEEP_LABEL_TEST) {
        sql_appendf(sb, "\n GROUP BY %s\n HAVING", st->hash_expr);
        emit_label_present_on(arena, sb, st->hash_expr);
        sql_append(sb, "\n)\n");
    } else {
        sql_appendf(sb, "\n GROUP BY %s\n)\n", st->hash_expr);
    }
    emit_sort_values(sb, req, "ED", "label");
    sql_append(sb, "SELECT SV.label,\n dense_rank() OVER (ORDER BY ");
    // The same order is written for both indices, so a label has equal row_idx and col_idx and
    // stays on the diagonal.
    emit_order(sb, &req->sort, "SV.label", st->keep);
    sql_append(sb, ") - 1 AS row_idx,\n dense_rank() OVER (ORDER BY ");
    emit_order(sb, &req->sort, "SV.label", st->keep);
    sql_appendf(sb, ") - 1 AS col_idx,\n hash(SV.label) AS label_hash,\n %s,\n %s\n FROM SortValues SV ORDER BY row_idx;",
                sort_value_sum_expr(&req->sort), group_key_expr(&req->sort));
}

// Builds the statement with each test left in, which gives the right table whatever the file
// holds, at the cost of tests that a probe might have shown to be needless.
int db_cells_label_build_sql(Arena* arena, const DbAxisLabelReq* req, const char* table, SqlBuf* sb)
{
    return db_cells_label_build_sql_keeping(arena, req, table, DB_LABEL_KEEP_ALL, sb);
}

// Composes the statement without running it. A bit missing from keep leaves out that test, so the
// caller must know that the file has no such rows; db_cells_label_probe finds that out. Returns 0,
// or -1 when the text did not fit the buffer and must not be run.
int db_cells_label_build_sql_keeping(Arena* arena, const DbAxisLabelReq* req, const char* table, uint8_t keep,
                                     SqlBuf* sb)
{
    DbLabelSetup st = {};
    st.keep = keep;
    // Range filters that apply: the timeline's armed range rides along inactive.
    DbRangeFilter* active = nullptr;
    int32_t active_count = 0;
    for (int32_t i = 0; req->range_filters && i < req->range_filter_count; i++)
        active_count += req->range_filters[i].inactive ? 0 : 1;
    // Checked on the ranges that apply, so inactive ones do not use up the limit.
    OS_CHECK(db_cells_label_cache_fatal, active_count <= SQL_MAX_RANGE_FILTERS, "warm_axis: rf_layout overflow");
    if (active_count > 0) {
        // Packs the active ranges into a new array, because sql_group_filters takes a plain array
        // and count. The copies still point to the request's texts.
        active = (DbRangeFilter*)arena_alloc(arena, sizeof(DbRangeFilter) * (size_t)active_count);
        int32_t k = 0;
        for (int32_t i = 0; i < req->range_filter_count; i++)
            if (!req->range_filters[i].inactive) active[k++] = req->range_filters[i];
    }
    SqlFilterGroup* groups = (SqlFilterGroup*)arena_alloc(arena, sizeof(SqlFilterGroup) * SQL_FILTER_GROUPS_CAP);
    st.group_count = sql_group_filters(req->filters, req->filter_count, active, active_count, arena, groups,
                                       SQL_FILTER_GROUPS_CAP);
    st.groups = groups;
    st.row_file = db_cells_label__id_text(arena, req->row_asset_id);
    st.col_file = db_cells_label__id_text(arena, req->col_asset_id);
    if (db_axis_req_is_matrix(req)) emit_matrix_setup_sql(arena, sb, req, table, &st);
    else emit_axis_setup_sql(arena, sb, req, table, &st);
    return sb->overflow ? -1 : 0;
}

// ---- Probe ------------------------------------------------------------------------------

// The serve-table column `col` of the probe: 1 when a row may hold a blank in it, as
// "CAST((EXISTS (SELECT 1 FROM <t> d WHERE <cond>) OR ...) AS BIGINT)". Text is blank only
// when its first character is below '!' (spaces, controls, empty) or is not ASCII (U+00A0,
// U+3000 and the other spaces); other types only when NULL, since their text is never blank.
// Each condition is a plain comparison, so zone maps skip the row groups that cannot match,
// and each scan stops at its first match.
static void db_cells_label__probe_column(SqlBuf* sb, const char* table, const char* col, bool text)
{
    const char* conds[] = {" IS NULL", " < '!'", " >= chr(128)"};
    sql_append(sb, "CAST((");
    // The NULL test comes first in the list because it is the one that other column types need
    // too. A text column gets three EXISTS joined by OR. A harmless value such as "é" also matches
    // the last one; that merely keeps a test that was not needed.
    for (int i = 0; i < (text ? 3 : 1); i++) {
        sql_appendf(sb, "%sEXISTS (SELECT 1 FROM %s d WHERE d.", i ? " OR " : "", table);
        sql_append_quoted_ident(sb, col);
        sql_appendf(sb, "%s)", conds[i]);
    }
    sql_append(sb, ") AS BIGINT)");
}

// The DuckDB types of `key_col` (may be NULL) and `label_col` of `table`: true when both were
// found; *_text says whether each is VARCHAR.
static bool db_cells_label__probe_types(Db* db, Arena* arena, const char* table, const char* key_col,
                                        const char* label_col, bool* key_text, bool* label_text)
{
    SqlBuf* sb = (SqlBuf*)arena_alloc(arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, arena, 4096);
    // The types come from DuckDB's catalogue, so no row of the table is read.
    sql_append(sb, "SELECT column_name, data_type FROM duckdb_columns() WHERE NOT internal AND table_name = ");
    sql_append_quoted_str(sb, table);
    sql_append(sb, " AND column_name IN (");
    sql_append_quoted_str(sb, label_col);
    sql_append(sb, ", ");
    // Without a key column the label is listed twice, which keeps the statement's shape and
    // changes nothing in an IN list.
    sql_append_quoted_str(sb, key_col ? key_col : label_col);
    sql_append(sb, ")");
    duckdb_result res;
    if (sb->overflow || duckdb_exec_query(db, sb, &res) != 0) return false;
    int found = 0;
    for (idx_t r = 0; r < duckdb_row_count(&res); r++) {
        char* name = duckdb_value_varchar(&res, 0, r);
        char* type = duckdb_value_varchar(&res, 1, r);
        bool text = type && strcmp(type, "VARCHAR") == 0;
        if (name && strcmp(name, label_col) == 0) {
            *label_text = text;
            // Bit 1 stands for the label and bit 2 for the key. Both are tested on each row, so
            // one column that serves as label and key sets both bits and the result is still 3.
            found |= 1;
        }
        if (name && key_col && strcmp(name, key_col) == 0) {
            *key_text = text;
            found |= 2;
        }
        // duckdb_value_varchar hands over allocated strings, which the caller has to free with
        // duckdb_free.
        duckdb_free(name);
        duckdb_free(type);
    }
    duckdb_destroy_result(&res);
    return found == (key_col ? 3 : 1);
}

// Finds out which DB_LABEL_KEEP_* parts the statement needs for this file and remembers the answer
// per context. Where a step cannot be completed it returns DB_LABEL_KEEP_ALL without storing it:
// the table is still right, and the next call tries again.
uint8_t db_cells_label_probe(Db* db, Arena* arena, const DbAxisLabelReq* req)
{
    DbDuckCtx* ctx = db && arena && req ? db_cells_label__ctx(db) : nullptr;
    if (!ctx || !axis_req_is_complete(req)) return DB_LABEL_KEEP_ALL;
    // 1. The file and columns the table reads: a one-file axis tests no key.
    bool rows = req->axis == 0 || db_axis_req_is_matrix(req);
    const uint8_t* file = rows ? req->row_asset_id : req->col_asset_id;
    const char* label_col = rows ? req->row_name : req->col_name;
    const char* key_col = rows ? req->row_common_key : req->col_common_key;
    // Mirrors the key test in emit_axis_setup_sql. If that emitter starts to test keys for
    // one-file axes, this line has to change with it, or the test would be dropped unprobed.
    if (!db_axis_req_is_matrix(req) && memcmp(req->row_asset_id, req->col_asset_id, 16) == 0) key_col = nullptr;
    DbFnv f = {DB_LABEL_FNV_BASIS};
    db_fnv_bytes(&f, file, 16);
    db_fnv_tag(&f, 1);
    db_fnv_text(&f, label_col);
    db_fnv_tag(&f, 2);
    db_fnv_text(&f, key_col);
    // 0 is what a cleared entry holds, so a real key is kept away from it.
    uint64_t key = f.h ? f.h : 1;
    // 2. A probe of this generation answers; the generation is read first, so a change during
    // the probe leaves its entry stale rather than wrongly current.
    uint64_t gen = __atomic_load_n(&db->dataset_generation, __ATOMIC_ACQUIRE);
    LabelProbeEntry* slot = &ctx->label_probes[0];
    for (int i = 0; i < DB_LABEL_PROBE_ENTRIES; i++) {
        LabelProbeEntry* e = &ctx->label_probes[i];
        if (e->probe_key == key && e->generation == gen) {
            e->last_use = ++ctx->probe_use;
            return e->keep;
        }
        // Picks the entry to overwrite: one with the same key but an old generation if there is
        // one, otherwise the least recently used. Once the slot holds the key it is not exchanged
        // for an older entry, so a key does not end up in two entries.
        if (e->probe_key == key || (slot->probe_key != key && e->last_use < slot->last_use)) slot = e;
    }
    // 3. One zone-map-friendly scan per condition, each to its first match.
    char table[64];
    if (!sql_compose_table_name("serve_", db_cells_label__id_text(arena, file), table, (int32_t)sizeof table))
        return DB_LABEL_KEEP_ALL;
    bool key_text = true, label_text = true;
    if (!db_cells_label__probe_types(db, arena, table, key_col, label_col, &key_text, &label_text))
        return DB_LABEL_KEEP_ALL;
    SqlBuf* sb = (SqlBuf*)arena_alloc(arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, arena, 4096);
    // The result columns are authored rows, label and, if there is a key column, key. The loop
    // that reads the answer below depends on this order.
    sql_appendf(sb, "SELECT CAST(EXISTS (SELECT 1 FROM %s d WHERE d.row_number >= " DB_AUTHORED_ROW_BASE ") AS BIGINT), ",
                table);
    db_cells_label__probe_column(sb, table, label_col, label_text);
    if (key_col) {
        sql_append(sb, ", ");
        db_cells_label__probe_column(sb, table, key_col, key_text);
    }
    duckdb_result res;
    if (sb->overflow || duckdb_exec_query(db, sb, &res) != 0) return DB_LABEL_KEEP_ALL;
    uint8_t keep = DB_LABEL_KEEP_ALL;
    if (duckdb_row_count(&res) == 1) {
        // Starts from no tests and adds back those the answer calls for. Should the query return
        // anything but one row, keep stays at DB_LABEL_KEEP_ALL.
        keep = 0;
        for (idx_t c = 0; c < (key_col ? 3u : 2u); c++) {
            // A NULL answer counts as "may occur", so doubt keeps the test.
            bool counted = duckdb_value_is_null(&res, c, 0) || duckdb_value_int64(&res, c, 0) != 0;
            if (counted) keep |= c == 0 ? DB_LABEL_KEEP_AUTHORED_ORDER : c == 1 ? DB_LABEL_KEEP_LABEL_TEST : DB_LABEL_KEEP_KEY_TEST;
        }
    }
    duckdb_destroy_result(&res);
    ctx->label_probes_run++;
    *slot = LabelProbeEntry{key, gen, ++ctx->probe_use, keep};
    return keep;
}

// Makes sure that the table for this request exists on the calling thread's connection. Returns 1
// when it is ready, by a hit or a build, and 0 when the request is incomplete or the build failed.
// For a complete request the thread must have a bound context with a connection; otherwise it is
// fatal.
int db_cells_label_warm_axis(Db* db, Arena* arena, const DbAxisLabelReq* req)
{
    // 1.
    if (!db || !arena || !req || !db->duck_conn || !axis_req_is_complete(req)) return 0;
    // 2.-3.
    uint8_t matrix = db_axis_req_is_matrix(req) ? 1 : 0;
    uint64_t hash = db_cells_label_axis_config_hash(req);
    DbDuckCtx* ctx = tls_duck_ctx;
    OS_CHECK(db_cells_label_cache_fatal, ctx, "db_cells_label_warm_axis: tls_duck_ctx not bound");
    OS_CHECK(db_cells_label_cache_fatal, ctx->conn, "db_cells_label_warm_axis: ctx->conn NULL");
    uint64_t now_gen = __atomic_load_n(&db->dataset_generation, __ATOMIC_ACQUIRE);

    // 4. A hit of this generation, or a stale table dropped.
    for (int i = 0; i < DB_LABEL_CACHE_SLOTS; i++) {
        LabelCacheSlot* slot = &ctx->label_slots[i];
        // Comparing the hash is enough: form and axis are hashed too, so a row table cannot answer
        // for a column table.
        if (slot->config_hash != hash) continue;
        if (slot->generation == now_gen) {
            slot->last_use = ++ctx->label_use;
            ctx->label_hits++;
            return 1;
        }
        // The table was built from older data. It is dropped, which frees its slot for the search
        // below. A hash is held by one slot at most, because a build happens only after this
        // search, so the loop can stop.
        pool_drop_slot(ctx, slot);
        ctx->label_evictions++;
        break;
    }

    // 5. First free slot, else the least recently used (lowest on ties).
    LabelCacheSlot* slot = nullptr;
    for (int i = 0; i < DB_LABEL_CACHE_SLOTS && !slot; i++)
        if (ctx->label_slots[i].config_hash == 0) slot = &ctx->label_slots[i];
    if (!slot) {
        slot = &ctx->label_slots[0];
        for (int i = 1; i < DB_LABEL_CACHE_SLOTS; i++)
            if (ctx->label_slots[i].last_use < slot->last_use) slot = &ctx->label_slots[i];
        // The old table goes before the new one is built. If the build then fails, the slot is
        // already zeroed and stays free.
        pool_drop_slot(ctx, slot);
        ctx->label_evictions++;
    }

    // 6.-9. Build; the generation is read before the statement, so a bump during the build
    // leaves the table stale rather than wrongly valid.
    char table[DB_LABEL_TABLE_NAME_CAP];
    db_cells_label__name(ctx, matrix, req->axis, hash, table);
    uint64_t gen = __atomic_load_n(&db->dataset_generation, __ATOMIC_ACQUIRE);
    SqlBuf* sb = (SqlBuf*)arena_alloc(arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, arena, CELLS_SQL_CAP);
    // The probe answers from its own cache when it can. An overflowed statement is not run, and
    // the request counts as not warmed.
    if (db_cells_label_build_sql_keeping(arena, req, table, db_cells_label_probe(db, arena, req), sb) != 0) return 0;
    duckdb_result res;
    if (duckdb_exec_query(db, sb, &res) != 0) return 0;
    duckdb_destroy_result(&res);

    // 10.
    slot->config_hash = hash;
    // The slot is filled in after the statement has succeeded, so a failed build leaves nothing
    // that a later call could take for a hit.
    slot->last_use = ++ctx->label_use;
    slot->generation = gen;
    slot->is_matrix = matrix;
    slot->axis = req->axis;
    // The file ids are kept so that invalidation can find the tables of a changed file; the hash
    // cannot be turned back into them.
    memcpy(slot->row_asset_id, req->row_asset_id, 16);
    memcpy(slot->col_asset_id, req->col_asset_id, 16);
    ctx->label_builds++;
    return 1;
}

// Turns a cells request into the request for one of its axes. Texts, filters and lists are not
// copied: out points into req's memory, which must stay alive as long as out is used.
void cells_req_axis_label_req(const DbCellsRangeReq* req, uint8_t axis, DbAxisLabelReq* out)
{
    memset(out, 0, sizeof *out);
    out->user_id = req->user_id;
    memcpy(out->row_asset_id, req->row_asset_id, 16);
    memcpy(out->col_asset_id, req->col_asset_id, 16);
    out->row_name = req->row_name;
    out->col_name = req->col_name;
    // A missing key becomes an empty text because the hash function treats NULL as fatal. A matrix
    // may lack its column key and still pass axis_req_is_complete, so it would otherwise reach
    // that check with NULL.
    out->row_common_key = req->row_common_key ? req->row_common_key : "";
    out->col_common_key = req->col_common_key ? req->col_common_key : "";
    out->axis = axis;
    out->authored_axis = req->authored_axis;
    out->sort = axis == 0 ? req->row_sort : req->col_sort;
    out->ownership = axis == 0 ? req->row_ownership : req->col_ownership;
    out->filters = req->filters;
    out->filter_count = (int32_t)req->filter_count;
    out->range_filters = req->range_filters;
    out->range_filter_count = (int32_t)req->range_filter_count;
    out->state_filter = req->state_filter;
    out->show_non_matching = axis == 0 ? req->show_non_matching_rows : req->show_non_matching_cols;
    // Both deletion lists are passed for either axis, since a matrix needs both; the axis form and
    // its hash pick their own.
    out->row_excluded = req->row_excluded;
    out->row_excluded_count = req->row_excluded_count;
    out->col_excluded = req->col_excluded;
    out->col_excluded_count = req->col_excluded_count;
}

// True when both axes could be built. It checks the request alone and touches no database.
bool cells_req_axes_complete(const DbCellsRangeReq* req)
{
    if (!req) return false;
    DbAxisLabelReq axis;
    cells_req_axis_label_req(req, 0, &axis);
    if (!axis_req_is_complete(&axis)) return false;
    cells_req_axis_label_req(req, 1, &axis);
    return axis_req_is_complete(&axis);
}

int db_cells_label_warm_cells_axes(Db* db, Arena* arena, const DbCellsRangeReq* req)
{
    // Both axes are checked before either is built, so no time goes into a row table while the
    // column side is still incomplete.
    if (!cells_req_axes_complete(req)) return 0;
    DbAxisLabelReq axis;
    cells_req_axis_label_req(req, 0, &axis);
    // If the column build fails afterwards, the row table stays cached and a later try finds it as
    // a hit, provided the data has not changed.
    if (db_cells_label_warm_axis(db, arena, &axis) != 1) return 0;
    // A matrix map too: each axis has its own sort, ownership and show-non-matching, so its
    // own table, the one its label page reads.
    cells_req_axis_label_req(req, 1, &axis);
    return db_cells_label_warm_axis(db, arena, &axis) == 1 ? 1 : 0;
}

// Replaces the text pointers in f and rf with copies in the arena. It writes into the arrays
// themselves, so they must already be the holder's own, not the caller's originals. Run it before
// the caller's memory goes away.
void db_clone_held_filters(Arena* a, DbFilter* f, int32_t n, DbRangeFilter* rf, int32_t rn)
{
    for (int32_t i = 0; i < n; i++) {
        f[i].column = db_worker_clone_text(a, f[i].column);
        f[i].value = db_worker_clone_text(a, f[i].value);
    }
    for (int32_t i = 0; i < rn; i++) {
        rf[i].column = db_worker_clone_text(a, rf[i].column);
        rf[i].min_value = db_worker_clone_text(a, rf[i].min_value);
        rf[i].max_value = db_worker_clone_text(a, rf[i].max_value);
    }
}

void db_clone_sort(Arena* arena, DbSortSpec* sort)
{
    sort->attribute = db_worker_clone_text(arena, sort->attribute);
    // Every entry, whatever the count says: none may point back into the caller's memory.
    for (const char*& id : sort->state_ids) id = db_worker_clone_text(arena, id);
}

// ---- Invalidation -----------------------------------------------------------------------

void db_cells_label_invalidate_file_local(Db* db, const uint8_t dataset_id[16])
{
    // Drops the tables of one file in a single context, the thread's or the Db's own, and does
    // nothing without a connection.
    OS_CHECK(db_cells_label_cache_fatal, db, "db_cells_label_invalidate_file_local: db NULL");
    OS_CHECK(db_cells_label_cache_fatal, dataset_id, "db_cells_label_invalidate_file_local: dataset_id is NULL");
    DbDuckCtx* ctx = db_cells_label__ctx(db);
    if (!ctx) return;
    for (int i = 0; i < DB_LABEL_CACHE_SLOTS; i++) {
        LabelCacheSlot* slot = &ctx->label_slots[i];
        if (slot->config_hash == 0) continue;
        // A table goes when the file is on either axis, even if the table takes its labels from
        // the other one.
        if (memcmp(slot->row_asset_id, dataset_id, 16) != 0 && memcmp(slot->col_asset_id, dataset_id, 16) != 0)
            continue;
        pool_drop_slot(ctx, slot);
    }
    // These two caches are cleared whole instead of being searched for the file; their entries are
    // worked out again when next needed.
    memset(ctx->label_counts, 0, sizeof ctx->label_counts);
    memset(ctx->label_probes, 0, sizeof ctx->label_probes);
}

// Drops the file's tables in this thread's context and then hands the file to
// db_worker_invalidate_push, because the local step reaches one context only. Without a DuckDB
// connection neither step runs.
void db_cells_label_invalidate_file(Db* db, const uint8_t dataset_id[16])
{
    OS_CHECK(db_cells_label_cache_fatal, db, "db_cells_label_invalidate_file: db NULL");
    OS_CHECK(db_cells_label_cache_fatal, dataset_id, "db_cells_label_invalidate_file: dataset_id is NULL");
    if (!db->duck_conn) return;
    db_cells_label_invalidate_file_local(db, dataset_id);
    db_worker_invalidate_push(db, dataset_id);
}

void db_queries_register_storage_callbacks(void)
{
    // Registers the local variant, which does not push to the workers itself.
    db_data_changed_register(db_cells_label_invalidate_file_local);
}

// Drops the label tables of one context, whichever files they read. The stored probe answers stay:
// they describe the source files, not the dropped tables, and their generation is checked on each
// use.
void db_cells_label_drop_all(Db* db)
{
    OS_CHECK(db_cells_label_cache_fatal, db, "db_cells_label_drop_all: db is NULL");
    DbDuckCtx* ctx = db_cells_label__ctx(db);
    if (!ctx) return;
    for (int i = 0; i < DB_LABEL_CACHE_SLOTS; i++) pool_drop_slot(ctx, &ctx->label_slots[i]);
    memset(ctx->label_counts, 0, sizeof ctx->label_counts);
}
