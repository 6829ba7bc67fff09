/*
 * Finds the smallest and largest value of one column with a single DuckDB aggregate query and
 * hands both back as text. db_get_column_range checks its arguments, lets the two db_column_stats
 * helpers make the table name and the quoted column name, formats the query into a fixed buffer
 * and copies the result row out through copy_value_or_empty. Table and column are identifiers,
 * which a statement cannot take as bound parameters, so they go into the text itself. No state is
 * kept between calls.
 */
#include "storage/db_query_column_range.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_sqlgen.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_column_range, "app/src/storage/db_query_column_range.cpp")

enum {
    COLUMN_RANGE_SQL_CAP = 1024,
    COLUMN_STATS_TABLE_CAP = 80,  // "serve_" + 73 and the NUL
};

// ---- Shared with the histogram ---------------------------------------------------------

bool db_column_stats_quote_ident(const char* name, char* out, size_t cap)
{
    size_t w = 0;
    // The smallest result is the empty identifier, two quotes and the NUL, hence 3 bytes.
    if (cap < 3) return false;
    out[w++] = '"';
    for (const char* p = name; *p; p++) {
        size_t need = *p == '"' ? 2 : 1;
        // Checked before each character, so the closing quote and NUL below need no check. The
        // name a"b becomes "a""b", 6 characters, and fits a cap of exactly 7: at b, w is 4 and 4 +
        // 1 + 2 = 7.
        if (w + need + 2 > cap) return false;  // room for the closing quote and the NUL
        if (*p == '"') out[w++] = '"';
        out[w++] = *p;
    }
    out[w++] = '"';
    out[w] = 0;
    return true;
}

bool db_column_stats_table_name(const char* asset_id_str, char* out, size_t cap)
{
    return sql_compose_table_name("serve_", asset_id_str, out, (int32_t)cap);
}

// ---- Range -----------------------------------------------------------------------------

void copy_value_or_empty(duckdb_result* result, idx_t column, char* out, size_t cap)
{
    OS_CHECK(db_query_column_range_fatal, result, "copy_value_or_empty: result is NULL");
    OS_CHECK(db_query_column_range_fatal, out && cap > 0, "copy_value_or_empty: out is NULL");
    out[0] = 0;
    // MIN and MAX over no rows still give one row, holding NULLs; this is how a column without
    // usable values ends up as "".
    if (duckdb_value_is_null(result, column, 0)) return;
    char* v = duckdb_value_varchar(result, column, 0);
    if (!v) return;
    size_t n = strlen(v);
    // Fatal rather than cut short, because a shortened number would still read as a valid but
    // wrong bound.
    OS_CHECK(db_query_column_range_fatal, n + 1 <= cap, "copy_value_or_empty: value too long for output buffer");
    memcpy(out, v, n + 1);
    duckdb_free(v);
}

int db_get_column_range(Db* db, const char* asset_id_str, const char* column_name, int32_t column_type,
                        char* out_min, size_t out_min_cap, char* out_max, size_t out_max_cap)
{
    // 1. Preconditions.
    OS_CHECK(db_query_column_range_fatal, db, "db_get_column_range: db is NULL");
    OS_CHECK(db_query_column_range_fatal, asset_id_str, "db_get_column_range: asset_id_str is NULL");
    OS_CHECK(db_query_column_range_fatal, column_name, "db_get_column_range: column_name is NULL");
    OS_CHECK(db_query_column_range_fatal, out_min, "db_get_column_range: out_min is NULL");
    OS_CHECK(db_query_column_range_fatal, out_max, "db_get_column_range: out_max is NULL");
    OS_CHECK(db_query_column_range_fatal, out_min_cap > 0, "db_get_column_range: out_min_cap is zero");
    OS_CHECK(db_query_column_range_fatal, out_max_cap > 0, "db_get_column_range: out_max_cap is zero");
    duckdb_connection conn = db_duckdb_conn(db);
    OS_CHECK(db_query_column_range_fatal, conn, "db_get_column_range: duckdb conn is NULL");

    // 2-3.
    out_min[0] = 0;
    // Both outputs are emptied before the first return, so each failure code below leaves them
    // empty.
    out_max[0] = 0;
    if ((column_type != DB_COLUMN_TYPE_NUMBER && column_type != DB_COLUMN_TYPE_DATE) || !asset_id_str[0] ||
        !column_name[0])
        return -2;

    // 4. The query in its fixed buffer.
    const char* type = column_type == DB_COLUMN_TYPE_NUMBER ? "DOUBLE" : "DATE";
    char quoted[COLUMN_RANGE_SQL_CAP];
    char table[COLUMN_STATS_TABLE_CAP];
    char sql[COLUMN_RANGE_SQL_CAP];
    if (!db_column_stats_table_name(asset_id_str, table, sizeof table)) return -2;
    if (!db_column_stats_quote_ident(column_name, quoted, sizeof quoted)) return -1;
    // Non-finite values ("NaN", "inf" cells, infinite dates) are no bounds a range filter can
    // use; they are left out as the histogram leaves them out.
    int n = snprintf(sql, sizeof sql,
                     "SELECT MIN(TRY_CAST(%s AS %s)), MAX(TRY_CAST(%s AS %s)) FROM %s "
                     "WHERE isfinite(TRY_CAST(%s AS %s));",
                     quoted, type, quoted, type, table, quoted, type);
    // The quoted name occurs three times in the text, so one that fitted `quoted` can still fail
    // here: 400 bytes fit there, but three copies need 1200 of the 1024.
    if (n < 0 || (size_t)n >= sizeof sql) return -1;

    // 5. A failed query is a failure, not a column without values.
    duckdb_result res;
    if (duckdb_query(conn, sql, &res) == DuckDBError) {
        // The error text belongs to the result, so it is printed before the result is destroyed; a
        // failed query's result needs destroying too.
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "db_get_column_range: duckdb_query failed (asset=%s col=%s): %s\n", asset_id_str, column_name,
                e ? e : "<no msg>");
        duckdb_destroy_result(&res);
        return -1;
    }
    // 6. One aggregate row.
    idx_t rows = duckdb_row_count(&res);
    OS_CHECK(db_query_column_range_fatal, rows <= 1, "db_get_column_range: aggregate returned >1 rows");
    if (rows == 1) {
        copy_value_or_empty(&res, 0, out_min, out_min_cap);
        copy_value_or_empty(&res, 1, out_max, out_max_cap);
    }
    duckdb_destroy_result(&res);
    return 0;
}
