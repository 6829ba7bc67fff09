#include "storage/db_serve.h"
#include "storage/db_serve_testing.h"

#include "platform/os/os_crash.h"
#include "storage/db_file_records.h"
#include "storage/db_overlay.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_duckdb_rows.h"
#include "storage/qel_db_sqlgen.h"
#include "storage/qel_db_sqlite.h"
#include "storage/qel_db_worker.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_serve, "app/src/storage/db_serve.cpp")

enum {
    SERVE_NAME_CAP = 256,
    SERVE_UUID_TEXT_LEN = 36,
};

// One serve column: ingested (base) or registered after ingest (added, NULL in ingested rows).
struct ServeColumn {
    char name[SERVE_NAME_CAP];
    const char* type;  // a static type name
    uint8_t added;
};

// The names of one build.
struct ServeNames {
    const char* file_id;
    char d_name[SERVE_TABLE_NAME_CAP];
    char s_name[SERVE_TABLE_NAME_CAP];
};

// Everything of one build, kept in one place because the build is UI-thread only and the
// SQL buffer and lists are too large for the stack.
static struct {
    char sql[SERVE_SQL_CAP];
    size_t len;
    uint8_t overflow;
    const char* writing;          // the column being written now
    const char* overflow_column;  // the column being written when the buffer overflowed
    ServeColumn columns[SERVE_COLUMNS_MAX];
    int32_t column_count;
    uint8_t any_added;
    OverlayColumn overrides[OVERLAY_LIST_MAX];
    int32_t override_count;
    OverlayColumn tombstones[OVERLAY_LIST_MAX];
    int32_t tombstone_count;
    // Per serve column, the kinds of override it has (SERVE_OV_* bits).
    uint8_t override_groups[SERVE_COLUMNS_MAX];
    // Build the overrides as one lookup per row and column (the form the joins replaced;
    // tests compare the two).
    uint8_t per_row_lookups;
} s_db_serve;

// The overrides of one column fall into up to four groups, by how their key is compared
// (exact or lower(trim())) and whether they carry a guard. Each group is one keyed table of its
// latest override per key, applied to the rows by one hash join.
enum {
    SERVE_OV_EXACT = 1 << 0,
    SERVE_OV_NORM = 1 << 1,
    SERVE_OV_EXACT_GUARDED = 1 << 2,
    SERVE_OV_NORM_GUARDED = 1 << 3,
    SERVE_OV_ALL = 15,
    SERVE_OV_GROUPS = 4,
};

// ---- SQL assembly ----------------------------------------------------------------------

// Appends to the build buffer. Past SERVE_SQL_CAP the buffer stops taking text and the build
// fails: column names of 255 bytes full of quotes in every clause can get there.
static void ss_putn(const char* t, size_t n)
{
    if (s_db_serve.overflow) return;
    if (s_db_serve.len + n >= SERVE_SQL_CAP) {
        s_db_serve.overflow = 1;
        s_db_serve.overflow_column = s_db_serve.writing;
        return;
    }
    memcpy(s_db_serve.sql + s_db_serve.len, t, n);
    s_db_serve.len += n;
    s_db_serve.sql[s_db_serve.len] = 0;
}

static void ss_put(const char* t)
{
    OS_CHECK(db_serve_fatal, t, "ss_put: t is NULL");
    ss_putn(t, strlen(t));
}

// `text` between `quote` characters, each inner `quote` doubled.
static void ss_put_quoted(const char* text, char quote)
{
    ss_putn(&quote, 1);
    const char* run = text;
    for (const char* p = text; *p; p++) {
        if (*p != quote) continue;
        ss_putn(run, (size_t)(p - run) + 1);  // the quote itself, then once more
        run = p;
    }
    ss_put(run);
    ss_putn(&quote, 1);
}

static void ss_ident(const char* name) { ss_put_quoted(name, '"'); }
static void ss_lit(const char* text) { ss_put_quoted(text, '\''); }

static void ss_reset(void)
{
    s_db_serve.len = 0;
    s_db_serve.sql[0] = 0;
    s_db_serve.overflow = 0;
    s_db_serve.writing = nullptr;
    s_db_serve.overflow_column = nullptr;
}

// ---- Helpers ---------------------------------------------------------------------------

static bool db_serve__names(const char* file_id, ServeNames* out)
{
    if (strlen(file_id) != SERVE_UUID_TEXT_LEN) return false;
    out->file_id = file_id;
    return sql_compose_table_name("d_", file_id, out->d_name, SERVE_TABLE_NAME_CAP) &&
           sql_compose_table_name("serve_", file_id, out->s_name, SERVE_TABLE_NAME_CAP);
}

static void db_serve__copy(char* dst, size_t cap, const char* src)
{
    snprintf(dst, cap, "%s", src ? src : "");
}

static const char* db_serve__type_name(duckdb_type t)
{
    switch (t) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_DATE: return "DATE";
    default: return "VARCHAR";
    }
}

static bool db_serve__is_column(const char* name)
{
    for (int32_t i = 0; i < s_db_serve.column_count; i++)
        if (strcmp(s_db_serve.columns[i].name, name) == 0) return true;
    return false;
}

static const OverlayColumn* db_serve__override_of(const char* name)
{
    for (int32_t i = 0; i < s_db_serve.override_count; i++)
        if (strcmp(s_db_serve.overrides[i].col_name, name) == 0) return &s_db_serve.overrides[i];
    return nullptr;
}

// Steps 1-2: the ingested columns of `source` (the dataset's table, or the staging table of a
// replacement) in table order, without row_number. False when the table cannot be read.
static bool db_serve__collect_base(Db* db, const char* source)
{
    s_db_serve.column_count = 0;
    s_db_serve.any_added = 0;
    char sql[96];
    snprintf(sql, sizeof sql, "SELECT * FROM %s LIMIT 0;", source);
    duckdb_result res;
    if (duckdb_query(db_duckdb_conn(db), sql, &res) == DuckDBError) {
        duckdb_destroy_result(&res);
        return false;
    }
    idx_t cols = duckdb_column_count(&res);
    for (idx_t c = 0; c < cols && s_db_serve.column_count < SERVE_COLUMNS_MAX; c++) {
        const char* name = duckdb_column_name(&res, c);
        if (strcmp(name, "row_number") == 0) continue;
        ServeColumn* col = &s_db_serve.columns[s_db_serve.column_count++];
        db_serve__copy(col->name, sizeof col->name, name);
        col->type = db_serve__type_name(duckdb_column_type(&res, c));
        col->added = 0;
    }
    duckdb_destroy_result(&res);
    return true;
}

// Step 3: the registered columns that the ingested table lacks.
static void db_serve__collect_added(Db* db, const char* file_id)
{
    if (s_db_serve.column_count >= SERVE_COLUMNS_MAX) return;
    DbAssetColumnVisit add = [](void*, const char* name, int32_t type) {
        if (!name || db_serve__is_column(name)) return true;
        ServeColumn* col = &s_db_serve.columns[s_db_serve.column_count++];
        db_serve__copy(col->name, sizeof col->name, name);
        col->type = type == 1 ? "DOUBLE" : type == 2 ? "DATE" : "VARCHAR";
        col->added = 1;
        s_db_serve.any_added = 1;
        return s_db_serve.column_count < SERVE_COLUMNS_MAX;
    };
    (void)db_asset_columns_read(db, file_id, add, nullptr);
}

// Step 4: overlay rows of the dataset in all four tables; 0 when the count fails.
static int64_t db_serve__overlay_count(Db* db, const char* file_id)
{
    SqlBuf sb;
    sql_buf_init(&sb);
    sql_append(&sb, "SELECT (SELECT count(*) FROM overlay_added_rows WHERE asset_id = ?) + (SELECT count(*) "
                    "FROM overlay_value_overrides WHERE asset_id = ?) + (SELECT count(*) FROM overlay_tombstones "
                    "WHERE asset_id = ?) + (SELECT count(*) FROM overlay_added_cols WHERE asset_id = ?);");
    SqlParamValue v;
    v.text = file_id;
    for (int i = 0; i < 4; i++) push_param(&sb, SQL_PARAM_VARCHAR, v);
    duckdb_result res;
    if (duckdb_exec_query(db, &sb, &res) != 0) return 0;
    int64_t n = duckdb_row_count(&res) > 0 ? duckdb_value_int64(&res, 0, 0) : 0;
    duckdb_destroy_result(&res);
    return n;
}

// The latest authored row per row_key of the dataset; shared by the check and the batch.
static void db_serve__put_latest_authored(const char* file_id)
{
    ss_put("WITH latest_authored AS (SELECT * FROM (SELECT *, row_number() OVER (PARTITION BY row_key "
           "ORDER BY seq DESC) AS _rn FROM overlay_added_rows WHERE asset_id = ");
    ss_lit(file_id);
    ss_put(") WHERE _rn = 1)");
}

// Authored values that do not convert to their column's type are shown empty by the batch's
// TRY_CAST (a plain CAST would fail this and every later build). Finds the first such column
// so that the caller can tell the user. False when there is none or the check cannot run.
static bool db_serve__find_unconvertible(Db* db, const char* file_id, ServeBuildReport* report)
{
    ss_reset();
    db_serve__put_latest_authored(file_id);
    ss_put(", authored AS (SELECT label_column AS c, label_value AS v FROM latest_authored UNION ALL "
           "SELECT key_column, key_value FROM latest_authored) SELECT c, min(v), count(*) FROM authored "
           "WHERE v IS NOT NULL AND trim(v) != '' AND (FALSE");
    bool typed = false;
    for (int32_t i = 0; i < s_db_serve.column_count; i++) {
        const ServeColumn* col = &s_db_serve.columns[i];
        if (strcmp(col->type, "VARCHAR") == 0) continue;
        typed = true;
        ss_put(" OR (c = ");
        ss_lit(col->name);
        ss_put(" AND TRY_CAST(v AS ");
        ss_put(col->type);
        ss_put(") IS NULL)");
    }
    ss_put(") GROUP BY c ORDER BY c LIMIT 1;");
    if (!typed || s_db_serve.overflow) return false;

    duckdb_result res;
    if (duckdb_query(db_duckdb_conn(db), s_db_serve.sql, &res) == DuckDBError) {
        duckdb_destroy_result(&res);
        return false;
    }
    bool found = duckdb_row_count(&res) > 0;
    if (found) {
        char* c = duckdb_value_varchar(&res, 0, 0);
        char* v = duckdb_value_varchar(&res, 1, 0);
        db_serve__copy(report->column, sizeof report->column, c);
        db_serve__copy(report->value, sizeof report->value, v);
        report->value_count = (uint64_t)duckdb_value_int64(&res, 2, 0);
        duckdb_free(c);
        duckdb_free(v);
    }
    duckdb_destroy_result(&res);
    return found;
}

// The end of an override expression: its value converted to the column's type, else the row's
// own value.
static void db_serve__put_override_end(const ServeColumn* col)
{
    ss_put(" AS ");
    ss_put(col->type);
    ss_put("), base.");
    ss_ident(col->name);
    ss_put(") AS ");
    ss_ident(col->name);
}

// Override expression of column `col` (pieces 1-5): one lookup per row.
static void db_serve__put_override(const char* file_id, const ServeColumn* col, const OverlayColumn* ov)
{
    ss_put("COALESCE(TRY_CAST((SELECT o.new_value FROM overlay_value_overrides o WHERE o.asset_id = ");
    ss_lit(file_id);
    ss_put(" AND o.col_name = ");
    ss_lit(col->name);
    ss_put(" AND (CASE WHEN o.norm_match THEN lower(trim(CAST(base.");
    ss_ident(col->name);
    ss_put(" AS VARCHAR))) = o.match_key ELSE CAST(base.");
    ss_ident(col->name);
    ss_put(" AS VARCHAR) = o.match_key END)");
    if (ov->other_col[0] && db_serve__is_column(ov->other_col)) {
        ss_put(" AND (o.guard_col IS NULL OR CAST(base.");
        ss_ident(ov->other_col);
        ss_put(" AS VARCHAR) = o.guard_key)");
    }
    ss_put(" ORDER BY o.seq DESC LIMIT 1)");
    db_serve__put_override_end(col);
}

// Whether the guard of an override list entry applies: its column must be a serve column.
static bool db_serve__guarded(const OverlayColumn* ov)
{
    return ov->other_col[0] && db_serve__is_column(ov->other_col);
}

// "ov<column>_<group>"
static void db_serve__put_group_name(int32_t column, int group)
{
    char name[32];
    snprintf(name, sizeof name, "ov%d_%d", column, group);
    ss_put(name);
}

// The kinds of override each serve column has, read in one grouped pass; a failed read
// assumes every kind.
static void db_serve__collect_override_groups(Db* db, const char* file_id)
{
    memset(s_db_serve.override_groups, 0, sizeof s_db_serve.override_groups);
    SqlBuf sb;
    sql_buf_init(&sb);
    sql_append(&sb, "SELECT col_name, norm_match, guard_col IS NOT NULL FROM overlay_value_overrides WHERE "
                    "asset_id = ? GROUP BY ALL;");
    SqlParamValue v;
    v.text = file_id;
    push_param(&sb, SQL_PARAM_VARCHAR, v);
    duckdb_result res;
    if (duckdb_exec_query(db, &sb, &res) != 0) {
        memset(s_db_serve.override_groups, SERVE_OV_ALL, sizeof s_db_serve.override_groups);
        return;
    }
    for (idx_t r = 0; r < duckdb_row_count(&res); r++) {
        char* name = duckdb_value_varchar(&res, 0, r);
        int bit = (duckdb_value_boolean(&res, 1, r) ? 1 : 0) + (duckdb_value_boolean(&res, 2, r) ? 2 : 0);
        for (int32_t i = 0; name && i < s_db_serve.column_count; i++)
            if (strcmp(s_db_serve.columns[i].name, name) == 0) s_db_serve.override_groups[i] |= (uint8_t)(1 << bit);
        duckdb_free(name);
    }
    duckdb_destroy_result(&res);
}

// The groups column i is built from: without an applicable guard, guarded overrides apply
// like unguarded ones and join their groups.
static uint8_t db_serve__groups_of(int32_t i, const OverlayColumn* ov)
{
    uint8_t g = s_db_serve.override_groups[i];
    if (!db_serve__guarded(ov)) g = (uint8_t)((g | (g >> 2)) & (SERVE_OV_EXACT | SERVE_OV_NORM));
    return g;
}

// The keyed table of one group: the latest override (greatest seq) per key, and per guard key
// for a guarded group. Its new value may be NULL, which keeps the row's own value, as the
// latest override decides alone.
static void db_serve__put_group(const char* file_id, int32_t i, const ServeColumn* col, const OverlayColumn* ov,
                                int group)
{
    bool norm = group == 1 || group == 3;
    bool guard = group >= 2;
    ss_put(", ");
    db_serve__put_group_name(i, group);
    // A grouped pass: a window per column would hold far more memory for the same answer.
    ss_put(guard ? " AS (SELECT match_key AS k, guard_key AS gk, arg_max_null(new_value, seq) AS v, max(seq) AS s"
                 : " AS (SELECT match_key AS k, arg_max_null(new_value, seq) AS v, max(seq) AS s");
    ss_put(" FROM overlay_value_overrides WHERE asset_id = ");
    ss_lit(file_id);
    ss_put(" AND col_name = ");
    ss_lit(col->name);
    ss_put(norm ? " AND norm_match" : " AND NOT norm_match");
    if (db_serve__guarded(ov)) ss_put(guard ? " AND guard_col IS NOT NULL" : " AND guard_col IS NULL");
    ss_put(guard ? " GROUP BY match_key, guard_key)" : " GROUP BY match_key)");
}

// The join of one group to the rows: the row's value as text (or its lower(trim()) form), and
// for a guarded group the guard column's value as text.
static void db_serve__put_group_join(int32_t i, const ServeColumn* col, const OverlayColumn* ov, int group)
{
    bool norm = group == 1 || group == 3;
    ss_put(" LEFT JOIN ");
    db_serve__put_group_name(i, group);
    ss_put(" ON ");
    db_serve__put_group_name(i, group);
    ss_put(norm ? ".k = lower(trim(CAST(base." : ".k = CAST(base.");
    ss_ident(col->name);
    ss_put(norm ? " AS VARCHAR)))" : " AS VARCHAR)");
    if (group >= 2) {
        ss_put(" AND ");
        db_serve__put_group_name(i, group);
        ss_put(".gk = CAST(base.");
        ss_ident(ov->other_col);
        ss_put(" AS VARCHAR)");
    }
}

// The override of column i as the joins give it: of the groups' matches the one with the
// greatest seq (seq is unique across the overlay), converted to the column's type; without a
// match or a conversion the row keeps its own value.
static void db_serve__put_joined_override(int32_t i, const ServeColumn* col, uint8_t groups)
{
    int present[SERVE_OV_GROUPS];
    int n = 0;
    for (int g = 0; g < SERVE_OV_GROUPS; g++)
        if (groups & (1 << g)) present[n++] = g;
    ss_put("COALESCE(TRY_CAST(");
    if (n == 1) {
        db_serve__put_group_name(i, present[0]);
        ss_put(".v");
    } else {
        ss_put("CASE greatest(");
        for (int k = 0; k < n; k++) {
            ss_put(k ? ", COALESCE(" : "COALESCE(");
            db_serve__put_group_name(i, present[k]);
            ss_put(".s, 0)");
        }
        ss_put(")");
        for (int k = 0; k < n; k++) {
            ss_put(" WHEN ");
            db_serve__put_group_name(i, present[k]);
            ss_put(".s THEN ");
            db_serve__put_group_name(i, present[k]);
            ss_put(".v");
        }
        ss_put(" END");
    }
    db_serve__put_override_end(col);
}

// Tombstone clause of column `name` with opposite label column `opp`. The exact and the
// normalised keys are tested apart so that each is an equality the database answers with
// one anti-join rather than a test of every tombstone against every row.
static void db_serve__put_tombstone(const char* file_id, const OverlayColumn* tb)
{
    for (int norm = 0; norm < (s_db_serve.per_row_lookups ? 1 : 2); norm++) {
        ss_put(" AND NOT EXISTS (SELECT 1 FROM overlay_tombstones t WHERE t.asset_id = ");
        ss_lit(file_id);
        ss_put(" AND t.col_name = ");
        ss_lit(tb->col_name);
        if (s_db_serve.per_row_lookups) {
            ss_put(" AND (CASE WHEN t.norm_match THEN lower(trim(CAST(resolved.");
            ss_ident(tb->col_name);
            ss_put(" AS VARCHAR))) = t.match_key ELSE CAST(resolved.");
            ss_ident(tb->col_name);
            ss_put(" AS VARCHAR) = t.match_key END)");
        } else {
            ss_put(norm ? " AND t.norm_match AND t.match_key = lower(trim(CAST(resolved."
                        : " AND NOT t.norm_match AND t.match_key = CAST(resolved.");
            ss_ident(tb->col_name);
            ss_put(norm ? " AS VARCHAR)))" : " AS VARCHAR)");
        }
        if (tb->other_col[0] && db_serve__is_column(tb->other_col)) {
            ss_put(" AND (t.stub_only = FALSE OR resolved.");
            ss_ident(tb->other_col);
            ss_put(" IS NULL)");
        } else {
            ss_put(" AND t.stub_only = FALSE");
        }
        ss_put(")");
    }
}

// The statement that makes the serve table (pieces 3-13).
static void db_serve__put_table(const ServeNames* n)
{
    ss_put("CREATE OR REPLACE TABLE ");
    ss_put(n->s_name);
    ss_put(" AS ");
    db_serve__put_latest_authored(n->file_id);
    ss_put(", base AS (SELECT CAST(row_number AS UBIGINT) AS row_number");
    for (int32_t i = 0; i < s_db_serve.column_count; i++) {
        const ServeColumn* col = &s_db_serve.columns[i];
        s_db_serve.writing = col->name;
        ss_put(", ");
        if (col->added) {
            ss_put("CAST(NULL AS ");
            ss_put(col->type);
            ss_put(") AS ");
        }
        ss_ident(col->name);
    }
    ss_put(" FROM ");
    ss_put(n->d_name);
    ss_put(" UNION ALL SELECT CAST(CAST(4611686018427387904 AS UBIGINT) + CAST(row_number() OVER (ORDER BY seq) "
           "AS UBIGINT) AS UBIGINT) AS row_number");
    for (int32_t i = 0; i < s_db_serve.column_count; i++) {
        const ServeColumn* col = &s_db_serve.columns[i];
        s_db_serve.writing = col->name;
        ss_put(", TRY_CAST(CASE WHEN la.label_column = ");
        ss_lit(col->name);
        ss_put(" THEN la.label_value WHEN la.key_column = ");
        ss_lit(col->name);
        ss_put(" THEN la.key_value ELSE NULL END AS ");
        ss_put(col->type);
        ss_put(") AS ");
        ss_ident(col->name);
    }
    ss_put(" FROM latest_authored la)");
    bool joins = !s_db_serve.per_row_lookups;
    for (int32_t i = 0; joins && i < s_db_serve.column_count; i++) {
        const ServeColumn* col = &s_db_serve.columns[i];
        const OverlayColumn* ov = db_serve__override_of(col->name);
        if (!ov) continue;
        s_db_serve.writing = col->name;
        uint8_t groups = db_serve__groups_of(i, ov);
        for (int g = 0; g < SERVE_OV_GROUPS; g++)
            if (groups & (1 << g)) db_serve__put_group(n->file_id, i, col, ov, g);
    }
    ss_put(", resolved AS (SELECT base.row_number");
    for (int32_t i = 0; i < s_db_serve.column_count; i++) {
        const ServeColumn* col = &s_db_serve.columns[i];
        s_db_serve.writing = col->name;
        ss_put(", ");
        const OverlayColumn* ov = db_serve__override_of(col->name);
        uint8_t groups = ov && joins ? db_serve__groups_of(i, ov) : 0;
        if (ov && !joins) {
            db_serve__put_override(n->file_id, col, ov);
        } else if (groups) {
            db_serve__put_joined_override(i, col, groups);
        } else {
            ss_put("base.");
            ss_ident(col->name);
            ss_put(" AS ");
            ss_ident(col->name);
        }
    }
    ss_put(" FROM base");
    for (int32_t i = 0; joins && i < s_db_serve.column_count; i++) {
        const ServeColumn* col = &s_db_serve.columns[i];
        const OverlayColumn* ov = db_serve__override_of(col->name);
        if (!ov) continue;
        s_db_serve.writing = col->name;
        uint8_t groups = db_serve__groups_of(i, ov);
        for (int g = 0; g < SERVE_OV_GROUPS; g++)
            if (groups & (1 << g)) db_serve__put_group_join(i, col, ov, g);
    }
    ss_put(") SELECT * FROM resolved WHERE 1 = 1");
    for (int32_t i = 0; i < s_db_serve.tombstone_count; i++) {
        const OverlayColumn* tb = &s_db_serve.tombstones[i];
        if (!db_serve__is_column(tb->col_name)) continue;
        s_db_serve.writing = tb->col_name;
        db_serve__put_tombstone(n->file_id, tb);
    }
    s_db_serve.writing = nullptr;
}

// The overlay rows of a dataset, all four tables, as (asset_id, seq).
static const char SERVE_OVERLAY_SEQS[] =
    "SELECT asset_id, seq FROM overlay_added_rows UNION ALL SELECT asset_id, seq FROM overlay_value_overrides "
    "UNION ALL SELECT asset_id, seq FROM overlay_tombstones UNION ALL SELECT asset_id, seq FROM overlay_added_cols";

// The overlay generation the serve object is built from, recorded by the build's own
// transaction: the dataset's newest overlay seq and its count of overlay rows. Every edit adds
// a row with a newer seq or removes one, so once an edit has committed and its build has not,
// the record is behind the overlay (db_backfill_serve_views catches up at open).
static void db_serve__put_generation(const char* file_id)
{
    ss_put("; DELETE FROM dataset_builds WHERE asset_id = ");
    ss_lit(file_id);
    ss_put("; INSERT INTO dataset_builds (asset_id, overlay_seq, overlay_rows) SELECT ");
    ss_lit(file_id);
    ss_put(", COALESCE(max(seq), 0), count(*) FROM (");
    ss_put(SERVE_OVERLAY_SEQS);
    ss_put(") o WHERE o.asset_id = ");
    ss_lit(file_id);
}

static void db_serve__put_drop(const char* name, int kind)
{
    if (kind == SERVE_KIND_VIEW) ss_put("DROP VIEW IF EXISTS ");
    else if (kind == SERVE_KIND_TABLE) ss_put("DROP TABLE IF EXISTS ");
    else return;
    ss_put(name);
    ss_put("; ");
}

static bool db_serve__name_edge(char c)
{
    return c == 0 || c == '"' || c == '\'' || c == ' ' || c == ',' || c == ')' || c == '(' || c == '\n' || c == ':';
}

// Names the serve column that the database's message mentions, if any: quoted, or standing
// alone between blanks and punctuation ("... from source column tags").
static void db_serve__column_from_error(const char* error, ServeBuildReport* report)
{
    for (int32_t i = 0; i < s_db_serve.column_count && !report->column[0]; i++) {
        const char* name = s_db_serve.columns[i].name;
        size_t n = strlen(name);
        for (const char* p = strstr(error, name); p; p = strstr(p + 1, name)) {
            if (p > error && db_serve__name_edge(p[-1]) && p[-1] != 0 && db_serve__name_edge(p[n])) {
                db_serve__copy(report->column, sizeof report->column, name);
                break;
            }
        }
    }
}

// The whole build. `source` is where the columns come from; `staging` (may be NULL) names a
// replacement whose tables are swapped in by the same batch.
static int db_serve__build(Db* db, const char* file_id, const char* staging_id, ServeBuildReport* out_report)
{
    ServeBuildReport scratch;
    ServeBuildReport* report = out_report ? out_report : &scratch;
    memset(report, 0, sizeof *report);
    OS_CHECK(db_serve_fatal, overlay_edit_depth() == 0, "db_build_serve_table: inside an overlay edit transaction");

    ServeNames n;
    ServeNames staging;
    if (!db_serve__names(file_id, &n)) return -1;
    if (staging_id && !db_serve__names(staging_id, &staging)) return -1;

    // 1-3. Columns of the ingested table, then the registered ones it lacks.
    if (!db_serve__collect_base(db, staging_id ? staging.d_name : n.d_name)) return -1;
    db_serve__collect_added(db, file_id);

    // 4-5. A table while there is anything to merge.
    bool as_table = s_db_serve.any_added || db_serve__overlay_count(db, file_id) > 0;

    // 6. What exists now decides which DROP the batch needs: DuckDB refuses to drop a view
    // as a table and the reverse.
    int existing = serve_existing_kind(db, n.s_name);

    // 7. Lists, the conversion check, then the batch.
    bool unconvertible = false;
    if (as_table) {
        overlay_list_columns(db, file_id, s_db_serve.overrides, &s_db_serve.override_count,
                             s_db_serve.tombstones, &s_db_serve.tombstone_count);
        if (s_db_serve.override_count > 0 && !s_db_serve.per_row_lookups)
            db_serve__collect_override_groups(db, file_id);
        unconvertible = db_serve__find_unconvertible(db, file_id, report);
    }
    ss_reset();
    ss_put("BEGIN TRANSACTION; ");
    if (staging_id) {
        // The replacement: old serve object and table out, the staging table in under the
        // dataset's name; the staging view goes, the serve object is made below.
        db_serve__put_drop(n.s_name, existing);
        db_serve__put_drop(staging.s_name, serve_existing_kind(db, staging.s_name));
        ss_put("DROP TABLE IF EXISTS ");
        ss_put(n.d_name);
        ss_put("; ALTER TABLE ");
        ss_put(staging.d_name);
        ss_put(" RENAME TO ");
        ss_put(n.d_name);
        ss_put("; DELETE FROM ingest_journal WHERE id = lower(");
        ss_lit(staging_id);
        ss_put("); ");
        existing = SERVE_KIND_NONE;
    }
    if (as_table) {
        if (existing == SERVE_KIND_VIEW) db_serve__put_drop(n.s_name, existing);
        db_serve__put_table(&n);
    } else {
        if (existing == SERVE_KIND_TABLE) db_serve__put_drop(n.s_name, existing);
        ss_put("CREATE OR REPLACE VIEW ");
        ss_put(n.s_name);
        ss_put(" AS SELECT * FROM ");
        ss_put(n.d_name);
    }
    db_serve__put_generation(file_id);
    ss_put("; COMMIT;");
    if (s_db_serve.overflow) {
        fprintf(stderr, "db_build_serve_table: compaction SQL exceeded SERVE_SQL_CAP\n");
        memset(report, 0, sizeof *report);
        db_serve__copy(report->column, sizeof report->column, s_db_serve.overflow_column);
        db_serve__copy(report->error, sizeof report->error, "compaction SQL exceeded SERVE_SQL_CAP");
        return -1;
    }

    // 8. One call: the batch commits whole or not at all.
    duckdb_connection conn = db_duckdb_conn(db);
    duckdb_result res;
    if (duckdb_query(conn, s_db_serve.sql, &res) == DuckDBError) {
        // 10. The previous serve object (and, for a replacement, the old tables) stay.
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "%s: %s\n", "db_build_serve_table", e ? e : "(no error)");
        memset(report, 0, sizeof *report);
        db_serve__copy(report->error, sizeof report->error, e);
        db_serve__column_from_error(e ? e : "", report);
        duckdb_destroy_result(&res);
        duckdb_query(conn, "ROLLBACK;", &res);
        duckdb_destroy_result(&res);
        return -1;
    }
    duckdb_destroy_result(&res);

    // 9. Readers built from the old serve object are stale.
    uint8_t id[16];
    if (db_uuid_from_str(file_id, id) == 0) {
        __atomic_add_fetch(&db->dataset_generation, 1, __ATOMIC_SEQ_CST);
        db_data_changed_announce(db, id);
    }
    if (unconvertible) {
        fprintf(stderr, "WARN: db_build_serve_table: %llu authored value(s) of column \"%s\" (such as \"%s\") "
                        "do not convert to its type and are shown empty\n",
                (unsigned long long)report->value_count, report->column, report->value);
        return -2;
    }
    return 0;
}

// ---- Build -----------------------------------------------------------------------------

int db_build_serve_table(Db* db, const char* file_id)
{
    OS_CHECK(db_serve_fatal, db, "db_build_serve_table: db is NULL");
    OS_CHECK(db_serve_fatal, file_id, "db_build_serve_table: file_id is NULL");
    return db_serve__build(db, file_id, nullptr, nullptr);
}

int db_build_serve_table_report(Db* db, const char* file_id, ServeBuildReport* out_report)
{
    OS_CHECK(db_serve_fatal, db, "db_build_serve_table: db is NULL");
    OS_CHECK(db_serve_fatal, file_id, "db_build_serve_table: file_id is NULL");
    return db_serve__build(db, file_id, nullptr, out_report);
}

int db_serve_swap_in(Db* db, const char* file_id, const char* staging_id, ServeBuildReport* out_report)
{
    OS_CHECK(db_serve_fatal, db, "db_serve_swap_in: db is NULL");
    OS_CHECK(db_serve_fatal, file_id, "db_serve_swap_in: file_id is NULL");
    OS_CHECK(db_serve_fatal, staging_id, "db_serve_swap_in: staging_id is NULL");
    OS_CHECK(db_serve_fatal, strcmp(file_id, staging_id) != 0, "db_serve_swap_in: staging_id is file_id");
    return db_serve__build(db, file_id, staging_id, out_report);
}

int db_build_serve_table_per_row_lookups(Db* db, const char* file_id)
{
    OS_CHECK(db_serve_fatal, db, "db_build_serve_table: db is NULL");
    OS_CHECK(db_serve_fatal, file_id, "db_build_serve_table: file_id is NULL");
    s_db_serve.per_row_lookups = 1;
    int rc = db_serve__build(db, file_id, nullptr, nullptr);
    s_db_serve.per_row_lookups = 0;
    return rc;
}

int serve_existing_kind(Db* db, const char* serve_name)
{
    OS_CHECK(db_serve_fatal, db, "serve_existing_kind: db is NULL");
    OS_CHECK(db_serve_fatal, serve_name, "serve_existing_kind: serve_name is NULL");
    SqlBuf sb;
    sql_buf_init(&sb);
    sql_append(&sb, "SELECT table_type FROM information_schema.tables WHERE table_name = ?;");
    SqlParamValue v;
    v.text = serve_name;
    push_param(&sb, SQL_PARAM_VARCHAR, v);
    duckdb_result res;
    if (duckdb_exec_query(db, &sb, &res) != 0) return SERVE_KIND_NONE;
    int kind = SERVE_KIND_NONE;
    if (duckdb_row_count(&res) > 0) {
        char* type = duckdb_value_varchar(&res, 0, 0);
        kind = (type && strstr(type, "VIEW")) ? SERVE_KIND_VIEW : SERVE_KIND_TABLE;
        duckdb_free(type);
    }
    duckdb_destroy_result(&res);
    return kind;
}

// ---- Start-up repair -------------------------------------------------------------------

// Rebuilds every dataset whose serve object was built from another overlay generation than
// the overlay holds now (one with overlay rows and no record counts as behind), as far as its
// ingested table exists. A failed listing prints one line and rebuilds nothing.
static void db_serve__catch_up(Db* db)
{
    static char sql[2048];
    snprintf(sql, sizeof sql,
             "WITH cur AS (SELECT asset_id, max(seq) AS s, count(*) AS n FROM (%s) GROUP BY asset_id), "
             "rec AS (SELECT asset_id, max(overlay_seq) AS s, max(overlay_rows) AS n FROM dataset_builds GROUP BY "
             "asset_id), "
             "behind AS (SELECT COALESCE(c.asset_id, r.asset_id) AS id FROM cur c FULL OUTER JOIN rec r ON "
             "r.asset_id = c.asset_id WHERE (c.asset_id IS NULL AND r.n <> 0) OR (c.asset_id IS NOT NULL AND "
             "(r.asset_id IS NULL OR r.s <> c.s OR r.n <> c.n))) "
             "SELECT b.id FROM behind b JOIN information_schema.tables t ON t.table_schema = 'main' AND "
             "lower(t.table_name) = 'd_' || replace(lower(b.id), '-', '_') ORDER BY b.id;",
             SERVE_OVERLAY_SEQS);
    duckdb_result res;
    if (duckdb_query(db_duckdb_conn(db), sql, &res) == DuckDBError) {
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "db_backfill_serve_views: finding serve tables behind their edits failed: %s\n",
                e ? e : "(no error)");
        duckdb_destroy_result(&res);
        return;
    }
    static char ids[SERVE_BACKFILL_MAX][40];
    int count = 0;
    for (idx_t r = 0; r < duckdb_row_count(&res) && count < SERVE_BACKFILL_MAX; r++) {
        char* id = duckdb_value_varchar(&res, 0, r);
        db_serve__copy(ids[count], sizeof ids[count], id);
        duckdb_free(id);
        if (ids[count][0]) count++;
    }
    duckdb_destroy_result(&res);
    for (int i = 0; i < count; i++) {
        if (db_build_serve_table(db, ids[i]) == -1) continue;  // printed; the old one keeps serving
        fprintf(stderr, "db_backfill_serve_views: rebuilt the serve table of %s with its last edits\n", ids[i]);
    }
}

int db_backfill_serve_views(Db* db)
{
    OS_CHECK(db_serve_fatal, db, "db_backfill_serve_views: db is NULL");
    // 1. Serve objects behind their overlay: an edit committed, its build stopped.
    db_serve__catch_up(db);
    static thread_local sqlite3_stmt* s_ids;
    if (db_stmt(db, &s_ids, "SELECT id FROM assets WHERE kind = 0;") != 0) return -1;
    // 2. The ids first: the DuckDB work below must not interleave with the open statement.
    static char ids[SERVE_BACKFILL_MAX][40];
    int count = 0;
    while (count < SERVE_BACKFILL_MAX && sqlite3_step(s_ids) == SQLITE_ROW) {
        const char* id = (const char*)sqlite3_column_text(s_ids, 0);
        db_serve__copy(ids[count], sizeof ids[count], id);
        if (ids[count][0]) count++;
    }
    sqlite3_reset(s_ids);
    // 3. A serve object for each data file that has none, built as any build decides (a
    // table when the dataset has edits). An id that is not a UUID's length names no table and
    // is skipped.
    for (int i = 0; i < count; i++) {
        ServeNames n;
        if (!db_serve__names(ids[i], &n) || serve_existing_kind(db, n.s_name) != SERVE_KIND_NONE) continue;
        (void)db_build_serve_table(db, ids[i]);
    }
    return 0;
}
