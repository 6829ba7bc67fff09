/*
 * Answers questions about the labels of one axis: a page with positions and a total, the plain
 * list of distinct values, or where heading bands and pareto limits fall. Pages and headings first
 * get the axis's label table warmed, then read it by index; the values mode reads the serve tables
 * instead. Each DuckDB statement is built in an arena SqlBuf, and result text is copied to the
 * arena before the result is destroyed. Label totals are kept in tls_duck_ctx and tied to the
 * dataset generation. Worker jobs copy borrowed request data into their own arena, then call the
 * queries through s_fns.
 */
#include "queries/db_query_labels.h"

#include "queries/db_query_cells.h"
#include "queries/db_req_check.h"

#include "platform/os/os_crash.h"
#include "core/arena.h"
#include "storage/qel_db.h"
#include "storage/qel_db_bulk.h"
#include "storage/qel_db_duckdb_rows.h"
#include "storage/qel_db_sqlite.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(db_query_labels, "app/src/queries/db_query_labels.cpp")

static bool nonempty(const char* s) { return s && s[0]; }

// ---- Requests ---------------------------------------------------------------------------

bool labels_is_matrix(const uint8_t row_asset_id[16], const uint8_t col_asset_id[16], const char* row_name,
                      const char* col_name, const char* row_key)
{
    // Both names go to strcmp below, so a null one stops here. row_key may be null or empty: the
    // answer is then false, even when both axes show the same column of the same asset. The column
    // side's key plays no part in the decision.
    OS_CHECK(db_query_labels_fatal, row_name, "labels_is_matrix: rn NULL");
    OS_CHECK(db_query_labels_fatal, col_name, "labels_is_matrix: cn NULL");
    return memcmp(row_asset_id, col_asset_id, 16) == 0 && strcmp(row_name, col_name) == 0 && nonempty(row_key);
}

// The fields every axis request of this file takes from its query's request.
#define LABELS_FILL_AXIS_REQ(a, r)                                  \
    do {                                                            \
        memset((a), 0, sizeof *(a));                                \
        (a)->user_id = (r)->user_id;                                \
        memcpy((a)->row_asset_id, (r)->row_asset_id, 16);           \
        memcpy((a)->col_asset_id, (r)->col_asset_id, 16);           \
        (a)->row_name = (r)->row_name;                              \
        (a)->col_name = (r)->col_name;                              \
        (a)->row_common_key = (r)->row_common_key;                  \
        (a)->col_common_key = (r)->col_common_key;                  \
        (a)->axis = (r)->axis;                                      \
        (a)->authored_axis = (r)->authored_axis;                    \
        (a)->sort = (r)->sort;                                      \
        (a)->ownership = (r)->ownership;                            \
        (a)->filters = (r)->filters;                                \
        (a)->filter_count = (r)->filter_count;                      \
        (a)->range_filters = (r)->range_filters;                    \
        (a)->range_filter_count = (r)->range_filter_count;          \
        (a)->state_filter = (r)->state_filter;                      \
        (a)->show_non_matching = (r)->show_non_matching[(r)->axis ? 1 : 0]; \
    } while (0)

// Page requests carry excluded lists for both sides, which the shared macro does not copy because
// heading requests go through it too. Pointers are taken over as they are, so the axis request is
// valid only as long as r and what it points to.
static void labels_axis_req(const DbLabelsReq* r, DbAxisLabelReq* a)
{
    LABELS_FILL_AXIS_REQ(a, r);
    a->row_excluded = r->row_excluded;
    a->row_excluded_count = r->row_excluded_count;
    a->col_excluded = r->col_excluded;
    a->col_excluded_count = r->col_excluded_count;
}

// Builds the key under which labels_total remembers a count. Start, end and the pinned hashes are
// left out because they do not change the total, so all pages of one list share an entry. A new
// request field that changes which labels are listed has to be hashed here, or two different lists
// would share one count.
uint64_t labels_req_hash(const DbLabelsReq* req)
{
    // 0 means "no key": labels_total then neither looks up nor stores a count. The common keys
    // only have to be non-null here, since an empty key is a valid request, while the names must
    // have text.
    if (!nonempty(req->row_name) || !nonempty(req->col_name) || !req->row_common_key || !req->col_common_key)
        return 0;
    DbFnv f = {DB_LABEL_FNV_BASIS};
    // Tags mark where a field group starts, so that equal bytes in neighbouring fields do not run
    // together. The axis is folded in: axis 0 gives 0xC0 and axis 1 gives 0xC1.
    db_fnv_tag(&f, (uint8_t)(0xC0 + req->axis));
    db_fnv_sources(&f, req->row_asset_id, req->col_asset_id, req->row_name, req->col_name, req->row_common_key,
                   req->col_common_key);
    db_fnv_tag(&f, 4);
    db_fnv_text(&f, req->user_id);
    db_fnv_tag(&f, 5);
    db_fnv_tag(&f, req->authored_axis);
    db_fnv_sort(&f, &req->sort, (uint8_t)(0x10 + req->axis));
    db_fnv_ownership(&f, &req->ownership, (uint8_t)(64 + req->axis));
    // The two ownership specs need different tags, or swapping them would give the same input. For
    // axis 0 the tags are 0x40 and 0x45, for axis 1 they are 0x41 and 0x44.
    db_fnv_ownership(&f, &req->other_ownership, (uint8_t)(0x45 ^ req->axis));
    db_fnv_state_filter(&f, &req->state_filter);
    db_fnv_filters(&f, req->filters, req->filter_count, req->range_filters, req->range_filter_count);
    db_fnv_tag(&f, 0x80);
    // Both flags are hashed, not just the one of the requested axis that LABELS_FILL_AXIS_REQ
    // picks.
    db_fnv_tag(&f, req->show_non_matching[0]);
    db_fnv_tag(&f, req->show_non_matching[1]);
    db_fnv_tag(&f, 0x90);
    db_fnv_text_list(&f, req->row_excluded, req->row_excluded_count);
    db_fnv_tag(&f, 0x91);
    db_fnv_text_list(&f, req->col_excluded, req->col_excluded_count);
    // A hash that happens to be 0 becomes 1, because 0 marks both a request without a key and a
    // free cache slot.
    return f.h ? f.h : 1;
}

// The label table of a complete axis request (built when missing) and its columns.
struct LabelTable {
    char name[DB_LABEL_TABLE_NAME_CAP];
    const char* label_col;
    const char* index_col;
};

// Works out the table's name and column names from the request alone; it builds nothing. The table
// must have been warmed with the same request, since the config hash is part of the name.
static void label_table_of(const DbAxisLabelReq* a, LabelTable* t)
{
    // A matrix has one label column and one index column whichever axis is asked for, so its names
    // do not depend on the axis. Otherwise axis 0 uses row_label and row_idx, and axis 1 uses
    // col_label and col_idx.
    bool matrix = db_axis_req_is_matrix(a);
    db_cells_label_table_name(matrix ? 1 : 0, a->axis, db_cells_label_axis_config_hash(a), t->name);
    t->label_col = matrix ? "label" : (a->axis == 0 ? "row_label" : "col_label");
    t->index_col = (matrix || a->axis == 0) ? "row_idx" : "col_idx";
}

// An arena SqlBuf of the large capacity: user data decides how long these statements get.
static SqlBuf* labels_sql_buf(Arena* arena)
{
    SqlBuf* sb = (SqlBuf*)arena_alloc(arena, sizeof(SqlBuf));
    sql_buf_init_arena(sb, arena, CELLS_SQL_CAP);
    return sb;
}

// ---- Data subqueries --------------------------------------------------------------------

// The filter groups of a request (value filters and range filters that are not inactive).
struct LabelsGroups {
    SqlFilterGroup* groups;
    int32_t count;
    const char* row_file;
    const char* col_file;
};

// Turns the request's filters into the groups that the statement builders append, and renders both
// asset ids as text for the serve table names. All results live in the arena. The caller passes
// the overflow message so that a failed check names the query it came from.
static void labels_groups(Arena* arena, const DbFilter* filters, int32_t filter_count, const DbRangeFilter* ranges,
                          int32_t range_count, const uint8_t row_id[16], const uint8_t col_id[16],
                          const char* overflow_message, LabelsGroups* g)
{
    DbRangeFilter active[SQL_MAX_RANGE_FILTERS];
    int32_t n = 0;
    for (int32_t i = 0; i < range_count; i++) {
        // Inactive ranges are dropped before the capacity check, so they do not count towards
        // SQL_MAX_RANGE_FILTERS.
        if (ranges[i].inactive) continue;
        OS_CHECK(db_query_labels_fatal, n < SQL_MAX_RANGE_FILTERS, overflow_message);
        active[n++] = ranges[i];
    }
    g->groups = (SqlFilterGroup*)arena_alloc(arena, sizeof(SqlFilterGroup) * SQL_FILTER_GROUPS_CAP);
    g->count = sql_group_filters(filters, filter_count, active, n, arena, g->groups, SQL_FILTER_GROUPS_CAP);
    g->row_file = db_uuid_to_str(arena, row_id);
    g->col_file = db_uuid_to_str(arena, col_id);
}

static void append_serve(SqlBuf* sb, const char* file_id)
{
    char name[48];
    // The composed name goes into the statement unquoted, so a file id that cannot form a table
    // name has to stop the query here. With a 36-character id the name takes 6 + 36 + 1 = 43 bytes
    // of the 48.
    OS_CHECK(db_query_labels_fatal, sql_compose_table_name("serve_", file_id, name, sizeof name),
             "labels_append_data_ctes: file id is not an id");
    sql_append(sb, name);
}

static void append_cast_label(SqlBuf* sb, const char* label_col)
{
    // The alias d is fixed, so the FROM clause of each statement using this must name its serve
    // table d. The column name is user data and is therefore quoted.
    sql_append(sb, "CAST(d.");
    sql_append_quoted_ident(sb, label_col);
    sql_append(sb, " AS VARCHAR)");
}

// "d.<quoted>" (or another alias) into an arena text: hash expressions of the helpers.
static char* alias_col(Arena* arena, const char* alias, const char* col)
{
    return arena_sprintf(arena, "%s.%s", alias, arena_quoted_ident(arena, col));
}

// Writes the WITH list that defines row_data and col_data, each with a common_key, its label text
// and all file columns, so that labels_append_partnered can join them without knowing which of the
// three layouts was used. The last entry ends without a comma: the caller may go straight on with
// its SELECT or add ",\n" and another entry.
static void labels_append_data_ctes(SqlBuf* sb, Arena* arena, const DbLabelsReq* r, const LabelsGroups* g)
{
    // ownership belongs to the requested axis and other_ownership to the opposite one. For axis 1,
    // the row side therefore takes other_ownership and the column side takes ownership.
    const DbOwnershipSpec* row_own = r->axis == 0 ? &r->ownership : &r->other_ownership;
    const DbOwnershipSpec* col_own = r->axis == 0 ? &r->other_ownership : &r->ownership;
    sql_append(sb, "\nWITH\n");
    // In a matrix both sides are the same entities, so the file is read through one entity_data
    // and both names are views of it. Only the row side's ownership is applied, and it restricts
    // both sides.
    if (labels_is_matrix(r->row_asset_id, r->col_asset_id, r->row_name, r->col_name, r->row_common_key)) {
        sql_append(sb, "entity_data AS (\n SELECT ");
        append_cast_label(sb, r->row_name);
        sql_append(sb, " AS label, ");
        sql_append_resolved_key(sb, "d", r->row_common_key, SQL_COLUMN_TYPE_UNKNOWN);
        sql_append(sb, " AS ck, d.*\n FROM ");
        append_serve(sb, g->row_file);
        sql_append(sb, " d\n WHERE ");
        // Rows whose key resolves to empty text are left out; otherwise they would all partner
        // with each other on ''.
        sql_append_resolved_key(sb, "d", r->row_common_key, SQL_COLUMN_TYPE_UNKNOWN);
        sql_append(sb, "!=''\n");
        sql_append_ownership_cond(sb, row_own, alias_col(arena, "d", r->row_name));
        sql_append(sb, "),\nrow_data AS (SELECT ed.ck AS common_key, ed.label AS row_label, ed.* FROM entity_data ed),\n"
                       "col_data AS (SELECT ed.ck AS common_key, ed.label AS col_label, ed.* FROM entity_data ed)\n");
        return;
    }
    // With one file on both axes but no matrix, row_number serves as the key, so each row partners
    // only with itself. A label pair then exists only where both values stand in the same row.
    bool same = memcmp(r->row_asset_id, r->col_asset_id, 16) == 0;
    for (int side = 0; side < 2; side++) {
        const char* label_col = side == 0 ? r->row_name : r->col_name;
        const char* key_col = side == 0 ? r->row_common_key : r->col_common_key;
        sql_append(sb, side == 0 ? "row_data AS (\n SELECT " : "col_data AS (\n SELECT ");
        if (same) {
            sql_append(sb, "d.row_number");
        } else {
            sql_append_resolved_key(sb, "d", key_col, SQL_COLUMN_TYPE_UNKNOWN);
        }
        sql_append(sb, " AS common_key, ");
        append_cast_label(sb, label_col);
        sql_append(sb, side == 0 ? " AS row_label, d.*\n FROM " : " AS col_label, d.*\n FROM ");
        append_serve(sb, side == 0 ? g->row_file : g->col_file);
        if (same) {
            // No key can be blank here, so nothing needs excluding. The constant condition only
            // keeps the WHERE in place for the ownership condition appended after the branch.
            sql_append(sb, " d\n WHERE 1=1\n");
        } else {
            sql_append(sb, " d\n WHERE ");
            sql_append_resolved_key(sb, "d", key_col, SQL_COLUMN_TYPE_UNKNOWN);
            sql_append(sb, "!=''\n");
        }
        sql_append_ownership_cond(sb, side == 0 ? row_own : col_own, alias_col(arena, "d", label_col));
        // The first side ends with a comma because the second follows; the second ends without
        // one, as the matrix form does.
        sql_append(sb, side == 0 ? "),\n" : ")\n");
    }
}

// The two sides of the non-matching test and the values mode.
struct LabelsSides {
    const char* name;        // "row" / "col"
    const char* alias;       // "rd" / "cd"
    const char* file;
    char* typed_label;       // the typed label column on the alias: hashes match label_hash
    const char* text_label;  // "rd.row_label" / "cd.col_label"
    uint8_t axis;
};

// Hands out the two sides by role: me is the requested axis and other is its partner. Code that
// uses them can then be written once for both axes.
static void labels_sides(Arena* arena, const DbLabelsReq* r, const LabelsGroups* g, LabelsSides* me, LabelsSides* other)
{
    LabelsSides rows = {"row", "rd", g->row_file, alias_col(arena, "rd", r->row_name), "rd.row_label", 0};
    LabelsSides cols = {"col", "cd", g->col_file, alias_col(arena, "cd", r->col_name), "cd.col_label", 1};
    *me = r->axis == 0 ? rows : cols;
    *other = r->axis == 0 ? cols : rows;
}

// "... WHERE <me>.common_key IN (SELECT <other>.common_key FROM <other>_data <other> WHERE 1=1 <other's groups>)
// <my groups> <state filter>": the labels of this side with a partner under the filters.
static void labels_append_partnered(SqlBuf* sb, const DbLabelsReq* r, const LabelsGroups* g, const LabelsSides* me,
                                    const LabelsSides* other, bool filtered)
{
    // IN is used rather than a join, so a row with several partners still appears once and a
    // missing partner removes it.
    sql_appendf(sb, " FROM %s_data %s WHERE %s.common_key IN (SELECT %s.common_key FROM %s_data %s WHERE 1=1\n",
                me->name, me->alias, me->alias, other->alias, other->name, other->alias);
    // Unfiltered, it is enough that a partner row exists. Filters and the state filter of both
    // sides are skipped, but ownership still counts because it is already part of row_data and
    // col_data.
    if (!filtered) {
        sql_append(sb, ")\n");
        return;
    }
    // An authored side skips its direct filters. The other side's filters go inside the IN, where
    // they narrow the possible partners; this side's own filters follow outside it and narrow the
    // labels themselves.
    if (!db_axis_is_authored(r->authored_axis, other->axis))
        sql_append_direct_filters_for_file(sb, g->groups, g->count, other->alias, other->file);
    sql_append(sb, ")\n");
    if (!db_axis_is_authored(r->authored_axis, me->axis))
        sql_append_direct_filters_for_file(sb, g->groups, g->count, me->alias, me->file);
    sql_append_state_filter(sb, &r->state_filter, me->typed_label, r->user_id, me->axis);
}

// ---- Totals -----------------------------------------------------------------------------

// The axis's label count: remembered per labels key and dataset generation, else the row count
// of its label table (which the page shows whole, so every label stays reachable). -1 when the
// table cannot be built or counted.
static int labels_total(Db* db, Arena* arena, const DbLabelsReq* r, const DbAxisLabelReq* a, int64_t* total)
{
    *total = 0;
    // The counts are checked before labels_req_hash, which passes them on as the lengths of the
    // two filter lists.
    OS_CHECK(db_query_labels_fatal, r->filter_count >= 0 && r->filter_count <= DB_FILTERS_MAX,
             "labels_count_req_from_labels: filter_count out of range");
    OS_CHECK(db_query_labels_fatal, r->range_filter_count >= 0 && r->range_filter_count <= DB_RANGE_FILTERS_MAX,
             "labels_count_req_from_labels: range_filter_count out of range");
    DbDuckCtx* ctx = tls_duck_ctx;
    uint64_t key = labels_req_hash(r);
    // The generation is read before the table is built and counted. If the dataset changes
    // meanwhile, the count is stored under the old generation and the next lookup discards it
    // instead of trusting it.
    uint64_t gen = __atomic_load_n(&db->dataset_generation, __ATOMIC_ACQUIRE);
    if (key) {
        for (int i = 0; i < DB_LABELS_COUNT_ENTRIES; i++) {
            LabelsCountEntry* e = &ctx->label_counts[i];
            if (e->labels_key != key) continue;
            if (e->generation == gen) {
                *total = e->total < 0 ? 0 : e->total;
                // count_use is a counter, not a clock: each hit or store takes the next number, so
                // the smallest last_use marks the entry unused for longest.
                e->last_use = ++ctx->count_use;
                ctx->count_hits++;
                // The page still needs the table (a dropped one is rebuilt).
                return db_cells_label_warm_axis(db, arena, a) == 1 ? 0 : -1;
            }
            // The entry has the right key but belongs to another generation. Clearing it sets its
            // key to 0, which frees the slot for the new count stored further down. The search can
            // stop because a key has at most one entry.
            memset(e, 0, sizeof *e);
            break;
        }
        ctx->count_misses++;
    }
    if (db_cells_label_warm_axis(db, arena, a) != 1) return -1;
    // From here the table is known to exist, so its name can go into the statement.
    LabelTable t;
    label_table_of(a, &t);
    SqlBuf* sb = labels_sql_buf(arena);
    sql_appendf(sb, "SELECT count(*) FROM %s;", t.name);
    duckdb_result res;
    if (duckdb_exec_query(db, sb, &res) != 0) return -1;
    int64_t n = duckdb_row_count(&res) > 0 ? duckdb_value_int64(&res, 0, 0) : 0;
    duckdb_destroy_result(&res);
    OS_CHECK(db_query_labels_fatal, n >= 0, "db_labels_count_via_snapshot: negative count");
    if (key) {
        // The slot is chosen in three steps: one that already holds the key, else a free one, else
        // the least recently used. Checking for the key first keeps it from being stored twice.
        // With last_use values 7, 3 and 9 and no free slot, the second entry is replaced.
        LabelsCountEntry* slot = nullptr;
        for (int i = 0; i < DB_LABELS_COUNT_ENTRIES && !slot; i++)
            if (ctx->label_counts[i].labels_key == key) slot = &ctx->label_counts[i];
        for (int i = 0; i < DB_LABELS_COUNT_ENTRIES && !slot; i++)
            if (ctx->label_counts[i].labels_key == 0) slot = &ctx->label_counts[i];
        if (!slot) {
            slot = &ctx->label_counts[0];
            for (int i = 1; i < DB_LABELS_COUNT_ENTRIES; i++)
                if (ctx->label_counts[i].last_use < slot->last_use) slot = &ctx->label_counts[i];
        }
        slot->labels_key = key;
        slot->total = n;
        slot->last_use = ++ctx->count_use;
        slot->generation = gen;
    }
    *total = n;
    return 0;
}

// ---- Pages ------------------------------------------------------------------------------

static int fill_pin_row(duckdb_appender appender, const void* rows, int32_t row)
{
    // Callback of db_bulk_populate for one pin. The value is appended as unsigned 64-bit to match
    // the UBIGINT column, and the row counts only once it has been ended; a failure of either step
    // is reported as -1.
    if (duckdb_append_uint64(appender, ((const uint64_t*)rows)[row]) != DuckDBSuccess) return -1;
    return duckdb_appender_end_row(appender) == DuckDBSuccess ? 0 : -1;
}

// Copies one result value into the arena, so the text outlives duckdb_destroy_result. SQL NULL and
// empty text both come back as "" with length 0; a caller that must tell them apart has to ask
// duckdb_value_is_null itself.
static char* copy_value(Arena* arena, duckdb_result* res, idx_t col, idx_t row, uint64_t* len)
{
    char* v = duckdb_value_is_null(res, col, row) ? nullptr : duckdb_value_varchar(res, col, row);
    size_t n = v ? strlen(v) : 0;
    char* out = (char*)arena_alloc(arena, n + 1);
    if (n) memcpy(out, v, n);
    out[n] = 0;
    // duckdb_value_varchar allocates its text, which has to be given back with duckdb_free.
    if (v) duckdb_free(v);
    if (len) *len = n;
    return out;
}

// An enabled spec that lists no ranges, indices or hashes does not count as applying.
static bool ownership_applies(const DbOwnershipSpec* own)
{
    return own && own->enabled == 1 &&
           (own->index_ranges_count > 0 || own->individual_indices_count > 0 || own->explicit_hashes_count > 0);
}

// True when every row of this side has a partner on the other side under the request, so that
// the partner test can be left out: both sides read the same rows of one file (a matrix, whose
// rows partner on their own key, or one file on both axes, paired row by row, with no ownership
// on the other side) and every filter the other side applies is applied to the row itself.
static bool labels_values_partner_implied(const DbLabelsReq* r, const LabelsSides* me, const LabelsSides* other,
                                          bool filtered)
{
    bool matrix = labels_is_matrix(r->row_asset_id, r->col_asset_id, r->row_name, r->col_name, r->row_common_key);
    // A matrix needs no look at ownership: its row ownership restricts both sides alike and
    // labels_values_rows applies it too. With one file on both axes, the other side's ownership
    // could remove a row's partner, so the shortcut is refused.
    if (!matrix && !(memcmp(r->row_asset_id, r->col_asset_id, 16) == 0 && !ownership_applies(&r->other_ownership)))
        return false;
    // The only case that fails is a filtered request where the other side applies its direct
    // filters but this side is authored and skips them. The row itself would then not be tested
    // against filters its partner must pass. In all other cases the row passes exactly when its
    // partner does.
    return !filtered || db_axis_is_authored(r->authored_axis, other->axis) ||
           !db_axis_is_authored(r->authored_axis, me->axis);
}

// "(SELECT ...) x": this side's rows under the request's conditions, as the label text, the
// typed value and, for a matrix, the key. A statement that reads them more than once repeats
// the text, so that each reading scans only the columns it needs (a shared subquery would be
// stored whole).
static void labels_values_rows(SqlBuf* sb, Arena* arena, const DbLabelsReq* r, const LabelsGroups* g,
                               const LabelsSides* me, bool matrix, bool filtered)
{
    // typed is the uncast column. It is what gets hashed, so hashes come from the value and not
    // from its text.
    const char* column = me->axis == 0 ? r->row_name : r->col_name;
    const DbOwnershipSpec* row_own = r->axis == 0 ? &r->ownership : &r->other_ownership;
    char* typed = alias_col(arena, "d", column);
    sql_append(sb, "(SELECT ");
    append_cast_label(sb, column);
    sql_appendf(sb, " AS label, %s AS v", typed);
    // The raw key is passed out as k; the readers in labels_values_unkeyed resolve and test it
    // themselves, so that a cheap comparison can come first.
    if (matrix) sql_appendf(sb, ", %s AS k", alias_col(arena, "d", r->row_common_key));
    sql_append(sb, " FROM ");
    append_serve(sb, me->file);
    sql_append(sb, " d WHERE 1=1\n");
    // In a matrix the row ownership counts on either axis, as in entity_data of
    // labels_append_data_ctes. Otherwise it is the ownership of the requested axis, which is this
    // side.
    sql_append_ownership_cond(sb, matrix ? row_own : &r->ownership, typed);
    if (filtered) {
        if (!db_axis_is_authored(r->authored_axis, me->axis))
            sql_append_direct_filters_for_file(sb, g->groups, g->count, "d", me->file);
        sql_append_state_filter(sb, &r->state_filter, typed, r->user_id, me->axis);
    }
    // The alias x is part of the contract: callers write x.label, x.v and x.k around this text.
    sql_append(sb, ") x");
}

// What the values statement needs to know of the file, from its catalog and column statistics
// rather than its rows: whether the column is text and, for a matrix, whether any key may be
// blank (missing, or not starting with a printable character other than a space). -1 when the
// statement fails.
static int labels_values_probe(Db* db, Arena* arena, const DbLabelsReq* r, const LabelsSides* me, bool matrix,
                               bool* text, bool* maybe_blank)
{
    const char* column = me->axis == 0 ? r->row_name : r->col_name;
    SqlBuf* sb = labels_sql_buf(arena);
    // One row is enough to learn the column's type. An empty file yields NULL, text stays false,
    // and the grouped form of the statement then returns no rows.
    sql_appendf(sb, "SELECT (SELECT typeof(%s) FROM ", alias_col(arena, "d", column));
    append_serve(sb, me->file);
    sql_append(sb, " d LIMIT 1)");
    if (matrix) {
        const char* key = alias_col(arena, "d", r->row_common_key);
        sql_appendf(sb, ", EXISTS (SELECT 1 FROM ");
        append_serve(sb, me->file);
        sql_appendf(sb, " d WHERE %s IS NULL) OR EXISTS (SELECT 1 FROM ", key);
        append_serve(sb, me->file);
        // This range test may flag too much but not too little. An empty key or " A7" sorts before
        // '!', and a key starting with a non-ASCII letter sorts after chr(127), while "A7" lies
        // between and passes. A flagged key only leads to the exact test in labels_values_unkeyed.
        sql_appendf(sb, " d WHERE CAST(%s AS VARCHAR) < '!' OR CAST(%s AS VARCHAR) >= chr(127))", key, key);
    }
    sql_append(sb, ";");
    duckdb_result res;
    if (duckdb_exec_query(db, sb, &res) != 0) return -1;
    char* type = duckdb_value_is_null(&res, 0, 0) ? nullptr : duckdb_value_varchar(&res, 0, 0);
    *text = type && strcmp(type, "VARCHAR") == 0;
    if (type) duckdb_free(type);
    *maybe_blank = matrix && duckdb_value_boolean(&res, 1, 0);
    duckdb_destroy_result(&res);
    return 0;
}

// The labels a matrix must not list: those found only on rows whose key is blank.
static void labels_values_unkeyed(SqlBuf* sb, Arena* arena, const DbLabelsReq* r, const LabelsGroups* g,
                                  const LabelsSides* me, bool filtered)
{
    // Collects the labels on rows with a blank key, then drops each label that also stands on a
    // row with a real one. If "A" has the keys '' and 'k1' and "B" has only '', the result is "B"
    // alone.
    sql_append(sb, "SELECT DISTINCT b.label FROM (SELECT x.label FROM ");
    labels_values_rows(sb, arena, r, g, me, true, filtered);
    sql_append(sb, " WHERE x.k IS NULL UNION ALL SELECT x.label FROM ");
    labels_values_rows(sb, arena, r, g, me, true, filtered);
    // The range test narrows the rows to suspicious keys, and the resolved key then decides, so a
    // key that merely starts with an unusual character does not count as blank.
    sql_append(sb, " WHERE (CAST(x.k AS VARCHAR) < '!' OR CAST(x.k AS VARCHAR) >= chr(127)) AND NOT (");
    sql_append_resolved_key(sb, "x", "k", SQL_COLUMN_TYPE_UNKNOWN);
    sql_append(sb, "!='')) b\nWHERE NOT EXISTS (SELECT 1 FROM ");
    labels_values_rows(sb, arena, r, g, me, true, filtered);
    // IS NOT DISTINCT FROM treats two NULL labels as equal. With = a NULL label would match
    // nothing and be skipped even where a keyed row carries it.
    sql_append(sb, " WHERE x.label IS NOT DISTINCT FROM b.label AND ");
    sql_append_resolved_key(sb, "x", "k", SQL_COLUMN_TYPE_UNKNOWN);
    sql_append(sb, "!='')\n");
}

// Compares the texts behind two char* elements byte by byte. The skip list is sorted and searched
// with this same function; bsearch would miss entries if the two orders differed.
static int labels_cmp_text(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

// The values of a request whose partner test is implied, read straight from this side's file
// (a matrix leaves out the labels that stand only on rows without a key). A text column is
// grouped by its value, whose text and hash it is; another type by its text, whose typed value
// gives one hash: either way the pairs the joined form lists.
static int labels_values_direct(Db* db, Arena* arena, const DbLabelsReq* r, const LabelsGroups* g,
                                const LabelsSides* me, bool filtered, duckdb_result* res, char*** skip,
                                idx_t* skip_count, bool* skip_null)
{
    bool matrix = labels_is_matrix(r->row_asset_id, r->col_asset_id, r->row_name, r->col_name, r->row_common_key);
    *skip = nullptr;
    *skip_count = 0;
    *skip_null = false;
    bool text = false, maybe_blank = false;
    if (labels_values_probe(db, arena, r, me, matrix, &text, &maybe_blank) != 0) return -1;
    if (maybe_blank) {
        // The request's conditions are bound once per reading of the rows.
        SqlBuf* sb = labels_sql_buf(arena);
        sql_buf_init_arena_params(sb, arena, CELLS_SQL_MAX_PARAMS);
        labels_values_unkeyed(sb, arena, r, g, me, filtered);
        duckdb_result un;
        if (duckdb_exec_query(db, sb, &un) != 0) return -1;
        idx_t n = duckdb_row_count(&un);
        *skip = n ? (char**)arena_alloc(arena, sizeof(char*) * n) : nullptr;
        // A NULL label is noted in skip_null instead of the list, because copy_value would turn it
        // into "" and an ordinary empty label would be skipped along with it. The list may
        // therefore hold fewer than n texts.
        for (idx_t i = 0; i < n; i++) {
            if (duckdb_value_is_null(&un, 0, i)) *skip_null = true;
            else (*skip)[(*skip_count)++] = copy_value(arena, &un, 0, i, nullptr);
        }
        duckdb_destroy_result(&un);
        if (*skip_count > 1) qsort(*skip, *skip_count, sizeof(char*), labels_cmp_text);
    }
    SqlBuf* sb = labels_sql_buf(arena);
    if (text) {
        sql_append(sb, "SELECT a.v AS label, hash(a.v) AS hash FROM (SELECT DISTINCT x.v FROM ");
        labels_values_rows(sb, arena, r, g, me, matrix, filtered);
        sql_append(sb, ") a ORDER BY label ASC\n");
    } else {
        sql_append(sb, "SELECT a.label AS label, hash(a.v) AS hash FROM (SELECT x.label, any_value(x.v) AS v FROM ");
        labels_values_rows(sb, arena, r, g, me, matrix, filtered);
        sql_append(sb, " GROUP BY x.label) a ORDER BY label ASC\n");
    }
    return duckdb_exec_query(db, sb, res);
}

// Lists the distinct values of the requested axis without building its label table. Only label,
// length and hash are filled in per item; db_index, value_sum and out->total stay 0 from the
// memsets. Rows come in the statement's label order.
static int labels_values_only(Db* db, Arena* arena, const DbLabelsReq* r, DbLabelsOut* out)
{
    LabelsGroups g;
    labels_groups(arena, r->filters, r->filter_count, r->range_filters, r->range_filter_count, r->row_asset_id,
                  r->col_asset_id, "labels query: rf_layout overflow", &g);
    LabelsSides me, other;
    labels_sides(arena, r, &g, &me, &other);
    // Filters narrow the list unless the axis asks for non-matching labels too; then all values
    // that have a partner are listed.
    bool filtered = !r->show_non_matching[r->axis ? 1 : 0];
    char** skip = nullptr;
    idx_t skip_count = 0;
    bool skip_null = false;
    duckdb_result res;
    if (labels_values_partner_implied(r, &me, &other, filtered)) {
        if (labels_values_direct(db, arena, r, &g, &me, filtered, &res, &skip, &skip_count, &skip_null) != 0)
            return -1;
    } else {
        SqlBuf* sb = labels_sql_buf(arena);
        labels_append_data_ctes(sb, arena, r, &g);
        sql_appendf(sb, "SELECT DISTINCT %s AS label, hash(%s) AS hash", me.text_label, me.typed_label);
        labels_append_partnered(sb, r, &g, &me, &other, filtered);
        sql_append(sb, " ORDER BY label ASC\n");
        if (duckdb_exec_query(db, sb, &res) != 0) return -1;
    }
    idx_t rows = duckdb_row_count(&res);
    // Sized for all result rows, since the number that survives the skip list is not known yet.
    out->items = rows ? (LabelItem*)arena_alloc(arena, sizeof(LabelItem) * rows) : nullptr;
    uint64_t kept = 0;
    for (idx_t i = 0; i < rows; i++) {
        bool null = duckdb_value_is_null(&res, 0, i);
        // kept moves on only for a row that stays, so the slot of a skipped label is cleared and
        // used again by the next row. Its copied text simply remains in the arena.
        LabelItem* it = &out->items[kept];
        memset(it, 0, sizeof *it);
        it->label = copy_value(arena, &res, 0, i, &it->label_len);
        // NULL is decided by skip_null alone, other labels by the sorted list. The key passed is
        // the address of the label pointer, because labels_cmp_text expects pointers to char*.
        if (null ? skip_null : skip_count && bsearch(&it->label, skip, skip_count, sizeof(char*), labels_cmp_text))
            continue;
        it->hash = duckdb_value_uint64(&res, 1, i);
        kept++;
    }
    out->count = kept;
    duckdb_destroy_result(&res);
    return 0;
}

// Compares instead of subtracting, because the difference of two int32 positions can overflow.
static int label_item_by_index(const void* a, const void* b)
{
    int32_t x = ((const LabelItem*)a)->db_index, y = ((const LabelItem*)b)->db_index;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Serves a page of labels in position order, or hands over to labels_values_only. It returns 0 on
// success, -1 when a table or statement fails, -2 for an incomplete axis request, and the result
// of db_req_refuse for a refused one. out is cleared first, so an early return leaves it empty.
int db_get_map_labels(Db* db, Arena* arena, const DbLabelsReq* req, DbLabelsOut* out)
{
    OS_CHECK(db_query_labels_fatal, db, "db_get_map_labels: db NULL");
    OS_CHECK(db_query_labels_fatal, arena, "db_get_map_labels: arena NULL");
    OS_CHECK(db_query_labels_fatal, req, "db_get_map_labels: req NULL");
    OS_CHECK(db_query_labels_fatal, out, "db_get_map_labels: out NULL");
    OS_CHECK(db_query_labels_fatal, req->user_id, "db_get_map_labels: user_id NULL");
    memset(out, 0, sizeof *out);
    // The request may come from a participant's view: what the statements cannot take is refused.
    DbAxisLabelReq checked;
    labels_axis_req(req, &checked);
    const char* problem = db_req_axis_problem(&checked);
    if (!problem) problem = db_req_ownership_problem(&req->other_ownership);
    if (problem) return db_req_refuse("db_get_map_labels", problem);
    // Values requests leave here, before the completeness test and the label table, as they need
    // neither.
    if (req->values_only) return labels_values_only(db, arena, req, out);

    // 1. The axis's table and total.
    DbAxisLabelReq a;
    labels_axis_req(req, &a);
    if (!axis_req_is_complete(&a)) return -2;
    int64_t total = 0;
    // This also warms the table, on a remembered count as well, so the statement below may read
    // from it.
    if (labels_total(db, arena, req, &a, &total) != 0) return -1;
    out->total = total;

    // 2.-3. The table; the partner test when asked for under filters or an applying state filter.
    LabelTable t;
    label_table_of(&a, &t);
    LabelsGroups g;
    labels_groups(arena, req->filters, req->filter_count, req->range_filters, req->range_filter_count,
                  req->row_asset_id, req->col_asset_id, "labels query: rf_layout overflow", &g);
    const DbStateFilterSpec* sf = &req->state_filter;
    // An active state filter matters only if it is applied to the requested axis and names
    // something: at least one state, or the "other" group.
    bool sf_applies = sf->active == 1 && (req->axis == 0 ? sf->apply_rows == 1 : sf->apply_cols == 1) &&
                      (sf->count > 0 || sf->include_other == 1);
    // When the flag is off, or nothing filters, the partner test is left out of the statement and
    // non_matching stays 0 on each item.
    bool matching = req->show_non_matching[req->axis ? 1 : 0] && (g.count > 0 || sf_applies);
    SqlBuf* sb = labels_sql_buf(arena);
    if (matching) {
        LabelsSides me, other;
        labels_sides(arena, req, &g, &me, &other);
        labels_append_data_ctes(sb, arena, req, &g);
        // The leading comma continues the WITH list that labels_append_data_ctes left open. Labels
        // are compared by hash, so this has to be the hash of the typed column, like label_hash in
        // the table.
        sql_appendf(sb, ",\nmatching_outer AS (\n SELECT DISTINCT hash(%s) AS mhash", me.typed_label);
        labels_append_partnered(sb, req, &g, &me, &other, true);
        sql_append(sb, ")\n");
    }

    // 4.-5. Columns, window and pins.
    bool with_sum = req->sort.sort_type >= DB_SORT_TYPE_SUM && req->sort.sort_type <= DB_SORT_TYPE_COUNT;
    sql_appendf(sb, "SELECT t.%s AS label, t.label_hash AS hash", t.label_col);
    if (with_sum) sql_append(sb, ", t.sort_value_sum AS value_sum");
    if (matching)
        sql_append(sb, ", CASE WHEN t.label_hash IN (SELECT mhash FROM matching_outer) THEN 0 ELSE 1 END AS non_matching");
    sql_appendf(sb, ", t.%s AS db_index", t.index_col);
    // Positions are 0 to n-1 without gaps, so a window is an index range (a filter, where an
    // OFFSET would sort the whole table first).
    // The bounds are indexes, written into the text: DuckDB then skips the table's row groups
    // outside them, which it does not for bound parameters.
    SqlParamValue v;
    // The window runs from start up to but not including end: 20 and 40 become BETWEEN 20 AND 39.
    // When end is not above start, the upper bound falls to start - 1, for instance BETWEEN 20 AND
    // 19, which matches nothing.
    sql_appendf(sb, " FROM %s t WHERE (t.%s BETWEEN %d AND %lld)", t.name, t.index_col, req->start,
                (long long)(req->end > req->start ? req->end : req->start) - 1);
    // Pinned labels are joined to the window with OR, so one that lies inside it still comes back
    // once. They can raise out->count above the window's size.
    if (req->pinned_hashes && req->pinned_count > 0) {
        sql_append(sb, " OR t.label_hash IN (");
        if (req->pinned_count <= DB_PINS_INLINE_MAX) {
            // Hashes are unsigned: bound as such, those from 2^63 up match too.
            for (uint64_t i = 0; i < req->pinned_count; i++) {
                sql_append(sb, i ? ",?" : "?");
                v.u64 = req->pinned_hashes[i];
                push_param(sb, SQL_PARAM_UBIGINT, v);
            }
        } else {
            // The bulk loader takes its row count as int32, so a larger pin count is cut to
            // INT32_MAX.
            int32_t n = req->pinned_count > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)req->pinned_count;
            if (db_bulk_populate("_label_pins", "(h UBIGINT)", req->pinned_hashes, n, fill_pin_row) != 0) return -1;
            sql_append(sb, "SELECT h FROM _label_pins");
        }
        sql_append(sb, ")");
    }
    // No ORDER BY: sorting in DuckDB costs more than the page itself; the few rows are put in
    // position order below.
    sql_append(sb, "\n");

    // 6. Items in position order.
    duckdb_result res;
    if (duckdb_exec_query(db, sb, &res) != 0) return -1;
    idx_t rows = duckdb_row_count(&res);
    // Columns 0 and 1 are fixed; the optional ones follow in the order of the SELECT above, and
    // the index comes last. With both options the sum is column 2, the flag 3 and the index 4;
    // with neither, the index is 2. A change to the SELECT has to be repeated here.
    idx_t col = 2;
    idx_t sum_col = with_sum ? col++ : 0;
    idx_t match_col = matching ? col++ : 0;
    idx_t index_col = col;
    out->items = rows ? (LabelItem*)arena_alloc(arena, sizeof(LabelItem) * rows) : nullptr;
    for (idx_t i = 0; i < rows; i++) {
        LabelItem* it = &out->items[i];
        memset(it, 0, sizeof *it);
        it->label = copy_value(arena, &res, 0, i, &it->label_len);
        it->hash = duckdb_value_uint64(&res, 1, i);
        if (with_sum) it->value_sum = duckdb_value_double(&res, sum_col, i);
        if (matching) it->non_matching = duckdb_value_int64(&res, match_col, i) != 0 ? 1 : 0;
        it->db_index = (int32_t)duckdb_value_int64(&res, index_col, i);
    }
    out->count = rows;
    duckdb_destroy_result(&res);
    // One pass finds out whether the rows already came in rising order, which saves the sort in
    // that case.
    bool ordered = true;
    for (idx_t i = 1; i < rows && ordered; i++) ordered = out->items[i - 1].db_index < out->items[i].db_index;
    if (!ordered) qsort(out->items, rows, sizeof(LabelItem), label_item_by_index);
    return 0;
}

// ---- Heading positions ------------------------------------------------------------------

// Warms the axis table of a heading request: 0 with the table, -2 incomplete, -1 not built.
template <typename Req>
static int heading_table(Db* db, Arena* arena, const Req* r, LabelTable* t)
{
    // Checks the request before anything is built, then leaves the table ready for the caller's
    // statement. The excluded lists stay empty here, because the macro clears them and only
    // labels_axis_req sets them.
    DbAxisLabelReq a;
    LABELS_FILL_AXIS_REQ(&a, r);
    if (const char* problem = db_req_axis_problem(&a)) return db_req_refuse("heading positions", problem);
    if (!axis_req_is_complete(&a)) return -2;
    if (db_cells_label_warm_axis(db, arena, &a) != 1) return -1;
    label_table_of(&a, t);
    return 0;
}

// Finds the first position at which the running share of the total reaches p1, p1 + p2 and p1 + p2
// + p3 percent. With sums 50, 30, 20 and 80, 15, 5 percent, the shares are 50, 80, 100 and the
// limits 80, 95, 100, giving positions 1, 2, 2.
int db_get_pareto_positions(Db* db, Arena* arena, DbParetoReq* req, ParetoPositions* out)
{
    OS_CHECK(db_query_labels_fatal, db, "db_get_pareto_positions: db NULL");
    OS_CHECK(db_query_labels_fatal, arena, "db_get_pareto_positions: arena NULL");
    OS_CHECK(db_query_labels_fatal, req, "db_get_pareto_positions: req NULL");
    OS_CHECK(db_query_labels_fatal, out, "db_get_pareto_positions: out NULL");
    // -1 stands for "not reached". It is set before the first return, so a refused or failed
    // request leaves the same values.
    for (int64_t& p : out->positions) p = -1;
    LabelTable t;
    int rc = heading_table(db, arena, req, &t);
    if (rc != 0) return rc;
    SqlBuf* sb = labels_sql_buf(arena);
    // A missing sum counts as 0. Positions do not repeat, so the window ordered by the index adds
    // exactly one label per row. The total is repeated on each row, which saves a second
    // statement.
    sql_appendf(sb,
                "SELECT sum(COALESCE(sort_value_sum, 0)) OVER (ORDER BY %s) AS running_sum, "
                "sum(COALESCE(sort_value_sum, 0)) OVER () AS total_sum, %s + 1 AS rn FROM %s ORDER BY %s\n",
                t.index_col, t.index_col, t.name, t.index_col);
    duckdb_result res;
    if (duckdb_exec_query(db, sb, &res) != 0) return -1;
    double thresholds[3] = {(double)req->p1, (double)req->p1 + req->p2, (double)req->p1 + req->p2 + req->p3};
    idx_t rows = duckdb_row_count(&res);
    for (idx_t i = 0; i < rows; i++) {
        double total = duckdb_value_double(&res, 1, i);
        // Without a positive total no share can be computed, so the positions stay -1.
        if (total <= 0) continue;
        double share = duckdb_value_double(&res, 0, i) / total * 100.0;
        int64_t rn = duckdb_value_int64(&res, 2, i);
        // Only the first hit is kept, and one row may cross several limits at once. rn counts from
        // 1, positions from 0.
        for (int k = 0; k < 3; k++)
            if (out->positions[k] == -1 && share >= thresholds[k]) out->positions[k] = rn - 1;
    }
    duckdb_destroy_result(&res);
    return 0;
}

// Band rows (name or rank, count, first position) into the output list.
static HeadingBand* bands_alloc(Arena* arena, idx_t n)
{
    return n ? (HeadingBand*)arena_alloc(arena, sizeof(HeadingBand) * n) : nullptr;
}

static void band_set_name(Arena* arena, HeadingBand* b, const char* name)
{
    // A null name becomes an empty text, so b->name can be read without a null test.
    size_t n = name ? strlen(name) : 0;
    b->name = (char*)arena_alloc(arena, n + 1);
    if (n) memcpy(b->name, name, n);
    b->name[n] = 0;
    b->name_len = n;
}

// Gives each state of a state sort a heading band with its name, label count and first position.
// The names come from SQLite and the bands from the axis's label table; the two meet through the
// state's place in sort.state_ids.
int db_get_state_heading_positions(Db* db, Arena* arena, DbHeadingPositionsReq* req, DbHeadingBandList* out)
{
    OS_CHECK(db_query_labels_fatal, db, "db_get_state_heading_positions: db NULL");
    OS_CHECK(db_query_labels_fatal, arena, "db_get_state_heading_positions: arena NULL");
    OS_CHECK(db_query_labels_fatal, req, "db_get_state_heading_positions: req NULL");
    OS_CHECK(db_query_labels_fatal, out, "db_get_state_heading_positions: out NULL");
    memset(out, 0, sizeof *out);
    int32_t n = req->sort.state_count;
    if (n < 0 || n > DB_SORT_STATES_MAX)
        return db_req_refuse("db_get_state_heading_positions", "sort state count out of range");
    // A sort without states has no bands: that is a success with an empty list, and no table is
    // built for it.
    if (n == 0) return 0;
    // Before the state ids are read: a request refused on its counts was not copied for the job.
    DbAxisLabelReq checked;
    LABELS_FILL_AXIS_REQ(&checked, req);
    if (const char* problem = db_req_axis_problem(&checked)) return db_req_refuse("heading positions", problem);

    // 1.-2. Names from the application database on this thread's connection.
    const char* names[DB_SORT_STATES_MAX];
    // An id without a row in states keeps this empty name.
    for (int32_t i = 0; i < n; i++) names[i] = "";
    // The fixed text is 41 characters, the placeholders take 2n - 1, the ending 2 and the
    // terminator 1, so 43 + 2n bytes fit in 64 + 2n. For three states that is 49 of 70. Longer SQL
    // text needs a larger constant.
    char* sql = (char*)arena_alloc(arena, 64 + 2 * (size_t)n);
    int w = sprintf(sql, "SELECT id, name FROM states WHERE id IN (");
    for (int32_t i = 0; i < n; i++) w += sprintf(sql + w, i ? ",?" : "?");
    sprintf(sql + w, ");");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_sqlite_conn(db), sql, -1, &st, nullptr) != SQLITE_OK) {
        fprintf(stderr, "db_get_state_heading_positions: prepare failed: %s\n", sqlite3_errmsg(db_sqlite_conn(db)));
        // Finalizing a null statement does nothing, so this is right whether or not prepare set
        // st.
        sqlite3_finalize(st);
        return -1;
    }
    // SQLITE_STATIC makes SQLite use the caller's text without copying it, so the ids must stay
    // unchanged until the statement is finalized. Parameters count from 1.
    for (int32_t i = 0; i < n; i++) sqlite3_bind_text(st, i + 1, req->sort.state_ids[i], -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const char* id = (const char*)sqlite3_column_text(st, 0);
        if (!id) continue;
        const char* name = (const char*)sqlite3_column_text(st, 1);
        // Rows arrive in no promised order, so each is matched back to its place in the request by
        // id.
        for (int32_t i = 0; i < n; i++) {
            if (req->sort.state_ids[i] && strcmp(req->sort.state_ids[i], id) == 0) {
                // SQLite's text is valid only until the next step, hence the copy into the arena.
                names[i] = arena_sprintf(arena, "%s", name ? name : "");
                break;
            }
        }
    }
    sqlite3_finalize(st);

    // 3.-4. One band per rank present.
    LabelTable t;
    int rc = heading_table(db, arena, req, &t);
    if (rc != 0) return rc;
    SqlBuf* sb = labels_sql_buf(arena);
    // For a state sort, group_key holds the rank as a number, and the cast makes the bands sort as
    // 2 before 10 rather than as text.
    sql_appendf(sb,
                "SELECT CAST(group_key AS BIGINT) AS group_pos, count(*) AS cnt, min(%s) AS first_pos FROM %s "
                "GROUP BY group_key ORDER BY group_pos ASC\n",
                t.index_col, t.name);
    duckdb_result res;
    if (duckdb_exec_query(db, sb, &res) != 0) return -1;
    idx_t rows = duckdb_row_count(&res);
    out->bands = bands_alloc(arena, rows);
    for (idx_t i = 0; i < rows; i++) {
        HeadingBand* b = &out->bands[i];
        int64_t pos = duckdb_value_int64(&res, 0, i);
        // A rank outside the requested states belongs to none of them. With three states, rank 1
        // takes names[1] and rank 3 becomes "OTHER".
        band_set_name(arena, b, pos >= 0 && pos < n ? names[pos] : "OTHER");
        b->count = duckdb_value_int64(&res, 1, i);
        b->first_pos = duckdb_value_int64(&res, 2, i);
    }
    out->count = rows;
    duckdb_destroy_result(&res);
    return 0;
}

// Gives each distinct value of the sort column a band, in the order in which the values appear
// along the axis. The list is cut at DB_GROUP_BANDS_MAX, with a message on stderr and still a
// return of 0.
int db_get_group_value_heading_positions(Db* db, Arena* arena, DbHeadingPositionsReq* req, DbHeadingBandList* out)
{
    OS_CHECK(db_query_labels_fatal, db, "db_get_group_value_heading_positions: db NULL");
    OS_CHECK(db_query_labels_fatal, arena, "db_get_group_value_heading_positions: arena NULL");
    OS_CHECK(db_query_labels_fatal, req, "db_get_group_value_heading_positions: req NULL");
    OS_CHECK(db_query_labels_fatal, out, "db_get_group_value_heading_positions: out NULL");
    memset(out, 0, sizeof *out);
    // Without a sort column there is nothing to group by, so the result is an empty list and not
    // an error.
    if (!nonempty(req->sort.attribute)) return 0;
    LabelTable t;
    int rc = heading_table(db, arena, req, &t);
    if (rc != 0) return rc;
    SqlBuf* sb = labels_sql_buf(arena);
    // One row more than the cap is asked for. It is not copied; its presence alone shows that
    // values were cut off.
    sql_appendf(sb,
                "SELECT group_key AS name, count(*) AS cnt, min(%s) AS first_pos FROM %s GROUP BY group_key "
                "ORDER BY first_pos ASC LIMIT %d\n",
                t.index_col, t.name, DB_GROUP_BANDS_MAX + 1);
    duckdb_result res;
    if (duckdb_exec_query(db, sb, &res) != 0) return -1;
    idx_t rows = duckdb_row_count(&res);
    idx_t kept = rows > (idx_t)DB_GROUP_BANDS_MAX ? (idx_t)DB_GROUP_BANDS_MAX : rows;
    out->bands = bands_alloc(arena, kept);
    for (idx_t i = 0; i < kept; i++) {
        HeadingBand* b = &out->bands[i];
        b->name = copy_value(arena, &res, 0, i, &b->name_len);
        b->count = duckdb_value_int64(&res, 1, i);
        b->first_pos = duckdb_value_int64(&res, 2, i);
        // The statement orders by first_pos and each position belongs to one label, so two bands
        // cannot start at the same place. Equal or falling positions would mean a damaged label
        // table.
        OS_CHECK(db_query_labels_fatal, i == 0 || b->first_pos > out->bands[i - 1].first_pos,
                 "db_get_group_value_heading_positions: band positions not increasing");
    }
    out->count = kept;
    duckdb_destroy_result(&res);
    if (rows > DB_GROUP_BANDS_MAX)
        fprintf(stderr, "group-value sort: column '%s' has more than %d distinct values, showing the first %d divider bands\n",
                req->sort.attribute, DB_GROUP_BANDS_MAX, DB_GROUP_BANDS_MAX);
    return 0;
}

// ---- Request copies ---------------------------------------------------------------------

// Everything a heading request points to. Lists are copied up to their caps; a count out of
// range stays for the query to refuse.
template <typename Req>
static void clone_heading_common(Arena* a, Req* q)
{
    // q already holds the request's plain fields; each step replaces a borrowed pointer with a
    // copy in arena a. A new pointer field in the heading requests has to be added here, or a job
    // would read the caller's memory later.
    q->user_id = db_worker_clone_text(a, q->user_id);
    q->row_name = db_worker_clone_text(a, q->row_name);
    q->col_name = db_worker_clone_text(a, q->col_name);
    q->row_common_key = db_worker_clone_text(a, q->row_common_key);
    q->col_common_key = db_worker_clone_text(a, q->col_common_key);
    db_clone_held_filters(a, q->filters, db_req_copy_bound(q->filter_count, DB_FILTERS_MAX), q->range_filters,
                          db_req_copy_bound(q->range_filter_count, DB_RANGE_FILTERS_MAX));
    db_clone_sort(a, &q->sort);
    db_worker_clone_state_filter(a, &q->state_filter);
    db_worker_clone_ownership(a, &q->ownership);
}

// Unlike the two copies below, this one has no other_ownership to take over.
void clone_pareto_req_strings(Arena* arena, DbParetoReq* req)
{
    clone_heading_common(arena, req);
}

void clone_group_req_strings(Arena* arena, DbHeadingPositionsReq* req)
{
    clone_heading_common(arena, req);
    db_worker_clone_ownership(arena, &req->other_ownership);
}

void clone_state_req_strings(Arena* arena, DbHeadingPositionsReq* req)
{
    clone_heading_common(arena, req);
    db_worker_clone_ownership(arena, &req->other_ownership);
}

// ---- Jobs -------------------------------------------------------------------------------

static const DbLabelsQueryFns DB_LABELS_REAL_FNS = {db_get_map_labels, db_get_pareto_positions,
                                                    db_get_state_heading_positions,
                                                    db_get_group_value_heading_positions};
// The jobs below call the queries only through this table, so a replacement affects them but not
// direct callers. It is read without a lock and should be changed only while no job runs.
static DbLabelsQueryFns s_fns = DB_LABELS_REAL_FNS;

// Null puts the real queries back. The table is copied, so fns need not outlive the call.
void db_query_labels_set_fns(const DbLabelsQueryFns* fns) { s_fns = fns ? *fns : DB_LABELS_REAL_FNS; }

// Moves everything a labels job points to into the job's arena, so that the run step does not
// depend on the sender's memory. The labels request and the optional heading request are separate
// and each is copied in full.
static void db_query_labels__job_copy(DbWorkerJob* head)
{
    DbWorkerLabelsJob* job = (DbWorkerLabelsJob*)head;
    Arena* a = head->arena;
    DbLabelsJobReq* req = db_labels_job_req(job);
    DbLabelsReq* r = &req->labels;
    // Only the heading request that heading_kind names is copied. The run step goes by the same
    // field, so it does not touch the other one.
    if (job->heading_kind == DB_LABELS_HEADING_PARETO) clone_pareto_req_strings(a, &req->pareto);
    if (job->heading_kind == DB_LABELS_HEADING_GROUPS) clone_group_req_strings(a, &req->heading);
    // Lists are copied up to their caps; a count out of range stays for the query to refuse.
    r->user_id = db_worker_clone_text(a, r->user_id);
    r->row_name = db_worker_clone_text(a, r->row_name);
    r->col_name = db_worker_clone_text(a, r->col_name);
    r->row_common_key = db_worker_clone_text(a, r->row_common_key);
    r->col_common_key = db_worker_clone_text(a, r->col_common_key);
    r->cell_name = db_worker_clone_text(a, r->cell_name);
    r->cell_key = db_worker_clone_text(a, r->cell_key);
    db_clone_held_filters(a, r->filters, db_req_copy_bound(r->filter_count, DB_FILTERS_MAX), r->range_filters,
                          db_req_copy_bound(r->range_filter_count, DB_RANGE_FILTERS_MAX));
    db_clone_sort(a, &r->sort);
    db_worker_clone_state_filter(a, &r->state_filter);
    db_worker_clone_ownership(a, &r->ownership);
    db_worker_clone_ownership(a, &r->other_ownership);
    // The pins are copied in full, with no cap. If either the pointer or the count is missing,
    // both are cleared, so later code finds them in agreement.
    if (r->pinned_hashes && r->pinned_count > 0) {
        uint64_t* pins = (uint64_t*)arena_alloc(a, sizeof(uint64_t) * r->pinned_count);
        memcpy(pins, r->pinned_hashes, sizeof(uint64_t) * r->pinned_count);
        r->pinned_hashes = pins;
    } else {
        r->pinned_hashes = nullptr;
        r->pinned_count = 0;
    }
    // The addresses are passed so that the copy can replace both the list pointer and its count.
    db_req_copy_excluded(a, &r->row_excluded, &r->row_excluded_count);
    db_req_copy_excluded(a, &r->col_excluded, &r->col_excluded_count);
}

// Runs the labels query and then, if asked for, the heading query. Each has its own return code,
// and the headings are computed even when the labels failed, so a reader has to check rc and
// heading_rc separately.
static void db_query_labels__job_run(DbWorkerJob* head)
{
    DbWorkerLabelsJob* job = (DbWorkerLabelsJob*)head;
    DbLabelsJobReq* req = db_labels_job_req(job);
    DbLabelsJobOut* out = db_labels_job_out(job);
    job->rc = s_fns.labels(head->db, head->arena, &req->labels, &out->labels);
    if (job->heading_kind == DB_LABELS_HEADING_GROUPS) {
        // The groups kind covers two queries: a sort by column value gets a band per value, any
        // other sort type gets bands per state.
        if (req->heading.sort.sort_type == DB_SORT_TYPE_COLUMN_VALUE)
            job->heading_rc = s_fns.group_bands(head->db, head->arena, &req->heading, &out->heading);
        else
            job->heading_rc = s_fns.state_bands(head->db, head->arena, &req->heading, &out->heading);
    } else if (job->heading_kind == DB_LABELS_HEADING_PARETO) {
        job->heading_rc = s_fns.pareto(head->db, head->arena, &req->pareto, &out->pareto);
    }
}

// Copies the one request that the job's kind uses. Any kind other than pareto or group values is
// treated as a state request.
static void db_query_labels__sort_headings_copy(DbWorkerJob* head)
{
    DbWorkerSortHeadingsJob* job = (DbWorkerSortHeadingsJob*)head;
    DbSortHeadingsJobReq* req = db_sort_headings_job_req(job);
    if (job->kind == DB_SORT_HEADINGS_PARETO) clone_pareto_req_strings(head->arena, &req->pareto);
    else if (job->kind == DB_SORT_HEADINGS_GROUP_VALUES) clone_group_req_strings(head->arena, &req->heading);
    else clone_state_req_strings(head->arena, &req->heading);
}

static void db_query_labels__sort_headings_run(DbWorkerJob* head)
{
    DbWorkerSortHeadingsJob* job = (DbWorkerSortHeadingsJob*)head;
    DbSortHeadingsJobReq* req = db_sort_headings_job_req(job);
    DbSortHeadingsJobOut* out = db_sort_headings_job_out(job);
    // The cases pair each kind with the request and output member that the copy step prepared. An
    // unlisted kind runs no query and leaves job->rc as it was.
    switch (job->kind) {
    case DB_SORT_HEADINGS_GROUP_VALUES:
        job->rc = s_fns.group_bands(head->db, head->arena, &req->heading, &out->heading);
        break;
    case DB_SORT_HEADINGS_STATES:
        job->rc = s_fns.state_bands(head->db, head->arena, &req->heading, &out->heading);
        break;
    case DB_SORT_HEADINGS_PARETO:
        job->rc = s_fns.pareto(head->db, head->arena, &req->pareto, &out->pareto);
        break;
    }
}

// Tells the worker how to handle both job types: the sizes of request and output, the copy and run
// steps, and the shared forget step. The initializers are positional, so their order must follow
// DbWorkerRequestOps.
void db_query_labels_register_jobs(void)
{
    DbWorkerRequestOps labels = {sizeof(DbLabelsJobReq), sizeof(DbLabelsJobOut), db_query_labels__job_copy,
                                 db_query_labels__job_run, db_query_job_forget};
    db_worker_labels_register(&labels);
    DbWorkerRequestOps headings = {sizeof(DbSortHeadingsJobReq), sizeof(DbSortHeadingsJobOut),
                                   db_query_labels__sort_headings_copy, db_query_labels__sort_headings_run,
                                   db_query_job_forget};
    db_worker_sort_headings_register(&headings);
}
