/*
 * Loads an array of caller rows into a temporary DuckDB table on the calling thread's connection.
 * Caller mistakes are fatal, while database errors are printed, unless they come from an
 * interrupt, and returned as -1. db_bulk_populate has bulk_create_temp replace the table, then
 * calls the fill callback row by row on an appender whose close flushes them. After a failure past
 * the CREATE the table exists and may hold some of the rows, so only a return of 0 makes it fit to
 * read.
 */
#include "storage/qel_db_bulk.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(qel_db_bulk, "app/src/storage/qel_db_bulk.cpp")

// An interrupted statement (a cancelled worker job) is expected and stays quiet.
static bool qel_db_bulk__interrupted(const char* err)
{
    // The match is case-sensitive, hence two spellings. A NULL text counts as not interrupted and
    // is therefore printed.
    return err && (strstr(err, "INTERRUPT") || strstr(err, "Interrupted"));
}

static void qel_db_bulk__report(const char* what, const char* err)
{
    if (qel_db_bulk__interrupted(err)) return;
    fprintf(stderr, "db_bulk_populate: %s failed: %s\n", what, err && err[0] ? err : "(no error)");
}

// 2. The table, replacing one of the same name on this connection.
static int bulk_create_temp(duckdb_connection conn, const char* table_name, const char* create_sql)
{
    // The name enters the SQL unquoted, so it must be a valid identifier as it stands.
    OS_CHECK(qel_db_bulk_fatal, table_name[0], "db_bulk: table_name empty");
    OS_CHECK(qel_db_bulk_fatal, create_sql[0] == '(', "db_bulk: create_sql must start with '('");
    char sql[DB_BULK_CREATE_CAP];
    int n = snprintf(sql, sizeof sql, "CREATE OR REPLACE TEMP TABLE %s %s", table_name, create_sql);
    // snprintf returns the length without the NUL, so 511 is the longest statement. The fixed
    // words and spaces take 30 characters, leaving 481 for name and column list together.
    OS_CHECK(qel_db_bulk_fatal, n >= 0 && n < DB_BULK_CREATE_CAP, "db_bulk: CREATE statement overflow");
    duckdb_result result;
    if (duckdb_query(conn, sql, &result) == DuckDBError) {
        // The error text belongs to the result, so it is printed before the destroy.
        qel_db_bulk__report("CREATE", duckdb_result_error(&result));
        duckdb_destroy_result(&result);
        return -1;
    }
    duckdb_destroy_result(&result);
    return 0;
}

int db_bulk_populate(const char* table_name, const char* create_sql, const void* rows, int32_t row_count,
                     DbBulkFill fill)
{
    // 1. Preconditions.
    OS_CHECK(qel_db_bulk_fatal, table_name, "db_bulk_populate: table_name NULL");
    OS_CHECK(qel_db_bulk_fatal, create_sql, "db_bulk_populate: create_sql NULL");
    OS_CHECK(qel_db_bulk_fatal, row_count >= 0, "db_bulk_populate: row_count negative");
    if (row_count > 0) {
        OS_CHECK(qel_db_bulk_fatal, rows, "db_bulk_populate: rows NULL with count > 0");
        OS_CHECK(qel_db_bulk_fatal, fill, "db_bulk_populate: fill NULL with count > 0");
    }
    DbDuckCtx* ctx = tls_duck_ctx;
    OS_CHECK(qel_db_bulk_fatal, ctx, "db_bulk_populate: tls_duck_ctx not bound for this thread");
    OS_CHECK(qel_db_bulk_fatal, ctx->conn, "db_bulk_populate: no connection on ctx");

    // 2.-3.
    if (bulk_create_temp(ctx->conn, table_name, create_sql) != 0) return -1;
    // Leaving only after the CREATE means an empty set still replaces the rows of an earlier
    // table.
    if (row_count == 0) return 0;

    // 4. Appender on the temporary table (default schema).
    duckdb_appender appender = nullptr;
    if (duckdb_appender_create(ctx->conn, nullptr, table_name, &appender) == DuckDBError) {
        qel_db_bulk__report("appender_create", appender ? duckdb_appender_error(appender) : nullptr);
        duckdb_appender_destroy(&appender);
        return -1;
    }

    // 5.-6. Rows, then the close that flushes them.
    int rc = 0;
    for (int32_t i = 0; i < row_count; i++) {
        if (fill(appender, rows, i) != 0) {
            const char* err = duckdb_appender_error(appender);
            if (!qel_db_bulk__interrupted(err))
                fprintf(stderr, "db_bulk_populate: fill row %d failed: %s\n", i, err && err[0] ? err : "(no error)");
            rc = -1;
            break;
        }
    }
    // The close is skipped after a failed row. Its result counts because buffered rows may be
    // rejected only at the flush.
    if (rc == 0 && duckdb_appender_close(appender) == DuckDBError) {
        qel_db_bulk__report("appender_close", duckdb_appender_error(appender));
        rc = -1;
    }

    // 7. Released in every case.
    duckdb_appender_destroy(&appender);
    return rc;
}
