#include "storage/qel_db_duckdb_rows.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(qel_db_duckdb_rows, "app/src/storage/qel_db_duckdb_rows.cpp")

static const char* qel_db_duckdb_rows__text(const char* err) { return err && err[0] ? err : "(no error)"; }

// Prints a failure unless the statement was stopped by an interrupt.
static void qel_db_duckdb_rows__report(const char* what, const char* err)
{
    if (err && strstr(err, "INTERRUPT")) return;
    fprintf(stderr, "duckdb_exec_query: %s failed: %s\n", what, qel_db_duckdb_rows__text(err));
}

// 7. Binds every parameter by kind; unknown kinds are skipped.
static void qel_db_duckdb_rows__bind(duckdb_prepared_statement stmt, const SqlBuf* sb)
{
    for (int32_t i = 0; i < sb->param_count; i++) {
        const SqlParam* p = &sb->params[i];
        idx_t at = (idx_t)i + 1;
        switch (p->kind) {
        case SQL_PARAM_NULL: duckdb_bind_null(stmt, at); break;
        case SQL_PARAM_VARCHAR:
            if (p->value.text) duckdb_bind_varchar(stmt, at, p->value.text);
            else duckdb_bind_null(stmt, at);
            break;
        case SQL_PARAM_BIGINT: duckdb_bind_int64(stmt, at, p->value.i64); break;
        case SQL_PARAM_DOUBLE: duckdb_bind_double(stmt, at, p->value.f64); break;
        case SQL_PARAM_UBIGINT: duckdb_bind_uint64(stmt, at, p->value.u64); break;
        default: break;
        }
    }
}

int duckdb_exec_query(Db* db, const SqlBuf* sb, duckdb_result* out)
{
    // 1. Preconditions.
    OS_CHECK(qel_db_duckdb_rows_fatal, db, "duckdb_exec_query: db is NULL");
    OS_CHECK(qel_db_duckdb_rows_fatal, sb, "duckdb_exec_query: sb is NULL");
    OS_CHECK(qel_db_duckdb_rows_fatal, out, "duckdb_exec_query: out is NULL");
    DbDuckCtx* ctx = tls_duck_ctx;
    OS_CHECK(qel_db_duckdb_rows_fatal, ctx, "duckdb_exec_query: tls_duck_ctx not bound for this thread");
    OS_CHECK(qel_db_duckdb_rows_fatal, ctx->conn, "duckdb_exec_query: no connection on ctx");
    // The text would read a key table that is missing or left from an earlier query, or it
    // is cut short (its overflow was printed when it happened).
    if (sb->key_table_failed || sb->overflow) return -1;

    // 2. Automatic recycling (off unless a threshold is set).
    if (ctx->recycle_threshold > 0 && ctx->exec_count >= ctx->recycle_threshold) {
        OS_CHECK(qel_db_duckdb_rows_fatal, ctx == &db->duck_ctx,
                 "duckdb_exec_query: non-main ctx must not auto-recycle");
        db_duckdb_recycle(db);
        OS_CHECK(qel_db_duckdb_rows_fatal, ctx->conn, "duckdb_exec_query: no connection on ctx");
    }

    // 3. No parameters: run the text directly.
    if (sb->param_count == 0) {
        if (duckdb_query(ctx->conn, sb->buf, out) == DuckDBError) {
            qel_db_duckdb_rows__report("query", duckdb_result_error(out));
            duckdb_destroy_result(out);
            return -1;
        }
        ctx->exec_count++;
        return 0;
    }

    // 4.-6. Long texts are prepared for this execution only, short ones come from the cache.
    duckdb_prepared_statement stmt = nullptr;
    int entry = -1;
    size_t len = (size_t)sb->len;
    if (len >= (size_t)DB_DUCK_SQL_CAP) {
        OS_CHECK(qel_db_duckdb_rows_fatal, len < (size_t)CELLS_SQL_CAP, "duckdb_exec_query: SQL exceeds CELLS_SQL_CAP");
        if (duckdb_prepare(ctx->conn, sb->buf, &stmt) == DuckDBError) {
            fprintf(stderr, "duckdb_exec_query: prepare failed: %s\n", qel_db_duckdb_rows__text(duckdb_prepare_error(stmt)));
            duckdb_destroy_prepare(&stmt);
            return -1;
        }
    } else if (db_duck_cache_get(ctx, sb->buf, len, &stmt, &entry) != 0) {
        return -1;
    }

    // 7.-8.
    qel_db_duckdb_rows__bind(stmt, sb);
    bool ok = duckdb_execute_prepared(stmt, out) == DuckDBSuccess;

    // 9. Success.
    if (ok) {
        if (entry < 0) duckdb_destroy_prepare(&stmt);
        ctx->exec_count++;
        return 0;
    }

    // 10. Failure: a cached statement is dropped so its next use prepares afresh.
    qel_db_duckdb_rows__report("execute", duckdb_result_error(out));
    duckdb_destroy_result(out);
    if (entry < 0) duckdb_destroy_prepare(&stmt);
    else db_duck_cache_drop(ctx, entry);
    return -1;
}
