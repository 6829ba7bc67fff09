#include "queries/db_cells_label_cache.h"

#include "platform/os/os_crash.h"
#include "storage/qel_db.h"
#include "storage/qel_db_worker.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db_cells_label_cache, "app/src/queries/db_cells_label_cache.cpp")

// The calling thread's context, or the Db's own on a thread that bound none; NULL when the
// Db has no DuckDB connection.
static DbDuckCtx* db_cells_label__ctx(Db* db)
{
    DbDuckCtx* ctx = tls_duck_ctx ? tls_duck_ctx : &db->duck_ctx;
    return (db->duck_conn && ctx->conn) ? ctx : nullptr;
}

static void pool_drop_slot(DbDuckCtx* ctx, LabelCacheSlot* slot)
{
    char sql[96];
    snprintf(sql, sizeof sql, "DROP TABLE IF EXISTS %s;", slot->table);
    duckdb_result res;
    if (duckdb_query(ctx->conn, sql, &res) == DuckDBError) {
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "db_cells_label_cache: SQL failed: %s\n  sql: %s\n", e ? e : "(no error)", sql);
    }
    duckdb_destroy_result(&res);
    memset(slot, 0, sizeof *slot);
}

void db_cells_label_invalidate_file_local(Db* db, const uint8_t dataset_id[16])
{
    OS_CHECK(db_cells_label_cache_fatal, db, "db_cells_label_invalidate_file_local: db is NULL");
    OS_CHECK(db_cells_label_cache_fatal, dataset_id, "db_cells_label_invalidate_file_local: dataset_id is NULL");
    DbDuckCtx* ctx = db_cells_label__ctx(db);
    if (!ctx) return;
    for (int i = 0; i < DB_LABEL_CACHE_SLOTS; i++) {
        LabelCacheSlot* slot = &ctx->label_slots[i];
        if (!slot->in_use) continue;
        if (memcmp(slot->row_dataset_id, dataset_id, 16) != 0 && memcmp(slot->col_dataset_id, dataset_id, 16) != 0)
            continue;
        pool_drop_slot(ctx, slot);
    }
    memset(ctx->label_counts, 0, sizeof ctx->label_counts);
}

void db_cells_label_invalidate_file(Db* db, const uint8_t dataset_id[16])
{
    OS_CHECK(db_cells_label_cache_fatal, db, "db_cells_label_invalidate_file: db is NULL");
    OS_CHECK(db_cells_label_cache_fatal, dataset_id, "db_cells_label_invalidate_file: dataset_id is NULL");
    if (!db->duck_conn) return;
    db_cells_label_invalidate_file_local(db, dataset_id);
    db_worker_invalidate_push(db, dataset_id);
}

void db_queries_register_storage_callbacks(void)
{
    db_data_changed_register(db_cells_label_invalidate_file_local);
}

void db_cells_label_drop_all(Db* db)
{
    OS_CHECK(db_cells_label_cache_fatal, db, "db_cells_label_drop_all: db is NULL");
    DbDuckCtx* ctx = db_cells_label__ctx(db);
    if (!ctx) return;
    for (int i = 0; i < DB_LABEL_CACHE_SLOTS; i++) {
        if (ctx->label_slots[i].in_use) pool_drop_slot(ctx, &ctx->label_slots[i]);
    }
    memset(ctx->label_counts, 0, sizeof ctx->label_counts);
}
