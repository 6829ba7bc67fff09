#include "storage/db_query_column_histogram.h"

#include "platform/os/os_crash.h"
#include "storage/db_query_column_range.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_query_column_histogram, "app/src/storage/db_query_column_histogram.cpp")

enum {
    HISTOGRAM_QUOTED_CAP = 138,  // a quoted column of at most 137 characters
    HISTOGRAM_VALUE_CAP = 256,   // the value expression: at most 255 characters
    HISTOGRAM_SQL_CAP = 2048,    // the query: at most 2047 characters
    HISTOGRAM_TABLE_CAP = 80,
};

int db_get_column_histogram(Db* db, const char* asset_id_str, const char* column_name, int32_t column_type,
                            int32_t bins, uint32_t* out_counts, uint32_t* out_max_count)
{
    // 1. Preconditions.
    OS_CHECK(db_query_column_histogram_fatal, db, "db_get_column_histogram: db is NULL");
    OS_CHECK(db_query_column_histogram_fatal, asset_id_str, "db_get_column_histogram: asset_id_str is NULL");
    OS_CHECK(db_query_column_histogram_fatal, column_name, "db_get_column_histogram: column_name is NULL");
    OS_CHECK(db_query_column_histogram_fatal, out_counts, "db_get_column_histogram: out_counts is NULL");
    OS_CHECK(db_query_column_histogram_fatal, out_max_count, "db_get_column_histogram: out_max_count is NULL");
    OS_CHECK(db_query_column_histogram_fatal, bins == DB_COLUMN_HISTOGRAM_BINS,
             "db_get_column_histogram: bins must equal DB_COLUMN_HISTOGRAM_BINS");
    duckdb_connection conn = db_duckdb_conn(db);
    OS_CHECK(db_query_column_histogram_fatal, conn, "db_get_column_histogram: duckdb conn is NULL");

    // 2-3.
    memset(out_counts, 0, sizeof(uint32_t) * DB_COLUMN_HISTOGRAM_BINS);
    *out_max_count = 0;
    if ((column_type != DB_COLUMN_TYPE_NUMBER && column_type != DB_COLUMN_TYPE_DATE) || !asset_id_str[0] ||
        !column_name[0])
        return -2;

    // 4. The value expression: numbers as DOUBLE, dates as days since 1970-01-01.
    char quoted[HISTOGRAM_QUOTED_CAP];
    char table[HISTOGRAM_TABLE_CAP];
    char v[HISTOGRAM_VALUE_CAP];
    if (!db_column_stats_table_name(asset_id_str, table, sizeof table)) return -2;
    if (!db_column_stats_quote_ident(column_name, quoted, sizeof quoted)) return -1;
    int n = column_type == DB_COLUMN_TYPE_NUMBER
                ? snprintf(v, sizeof v, "TRY_CAST(%s AS DOUBLE)", quoted)
                : snprintf(v, sizeof v, "EPOCH_MS(TRY_CAST(%s AS DATE)) / 86400000.0", quoted);
    if (n < 0 || (size_t)n >= sizeof v) return -1;

    // 5. The query. Only finite values take part: a cell such as "NaN" or "inf" converts to a
    // DOUBLE, and as a bound it would turn every bin number into NaN and fail the whole query.
    const unsigned last = DB_COLUMN_HISTOGRAM_BINS - 1;
    char sql[HISTOGRAM_SQL_CAP];
    n = snprintf(sql, sizeof sql,
                 "WITH stats AS (SELECT MIN(%s) AS lo, MAX(%s) AS hi FROM %s WHERE isfinite(%s)), cellframed AS "
                 "(SELECT CASE WHEN s.hi <= s.lo THEN 0 WHEN %s >= s.hi THEN %u ELSE CAST(FLOOR((%s - s.lo) * %u / "
                 "(s.hi - s.lo)) AS INTEGER) END AS bin FROM %s, stats s WHERE isfinite(%s)) SELECT bin, COUNT(*) "
                 "FROM cellframed GROUP BY bin ORDER BY bin;",
                 v, v, table, v, v, last, v, (unsigned)DB_COLUMN_HISTOGRAM_BINS, table, v);
    if (n < 0 || (size_t)n >= sizeof sql) return -1;

    // 6. A failed query is a failure, not an empty column.
    duckdb_result res;
    if (duckdb_query(conn, sql, &res) == DuckDBError) {
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "db_get_column_histogram: duckdb_query failed (asset=%s col=%s): %s\n", asset_id_str,
                column_name, e ? e : "<no msg>");
        duckdb_destroy_result(&res);
        return -1;
    }
    // 7. Floating-point rounding can put a value just below the maximum into bin 50: it
    // belongs with the maximum.
    idx_t rows = duckdb_row_count(&res);
    for (idx_t r = 0; r < rows; r++) {
        int32_t bin = duckdb_value_int32(&res, 0, r);
        int64_t count = duckdb_value_int64(&res, 1, r);
        OS_CHECK(db_query_column_histogram_fatal, bin >= 0, "db_get_column_histogram: negative bin");
        OS_CHECK(db_query_column_histogram_fatal, count >= 0, "db_get_column_histogram: negative count");
        uint32_t* slot = &out_counts[bin > (int32_t)last ? last : (uint32_t)bin];
        uint64_t sum = (uint64_t)*slot + (uint64_t)count;
        *slot = sum >= 4294967295ULL ? 4294967295U : (uint32_t)sum;
    }
    for (int i = 0; i < DB_COLUMN_HISTOGRAM_BINS; i++)
        if (out_counts[i] > *out_max_count) *out_max_count = out_counts[i];
    // 8.
    duckdb_destroy_result(&res);
    return 0;
}
