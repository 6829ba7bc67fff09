// Data files for the benchmarks over the query layer: a registered data file filled by a
// DuckDB SELECT, and statements run on the Db's own analytics connection. Aborts on any
// failure: a benchmark over broken data measures nothing.
#pragma once
#include "core/arena.h"
#include "storage/db.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// Runs `sql`; with `first`, the first value of the first row as an unsigned 64-bit integer.
inline void bench_run(Db* db, const std::string& sql, uint64_t* first = nullptr)
{
    duckdb_result r;
    if (duckdb_query(db_duckdb_conn(db), sql.c_str(), &r) == DuckDBError) {
        fprintf(stderr, "bench: %s\n%s\n", duckdb_result_error(&r), sql.c_str());
        abort();
    }
    if (first) *first = duckdb_value_uint64(&r, 0, 0);
    duckdb_destroy_result(&r);
}

// "<prefix><id>" with every '-' turned into '_' ("d_", "serve_").
inline std::string bench_table(const char* prefix, const std::string& id)
{
    std::string s = prefix + id;
    for (char& ch : s)
        if (ch == '-') ch = '_';
    return s;
}

// A data file of `user` with the given columns (types per column, NULL for all text), filled
// by `select`, whose first value is the row number and then the columns in order.
inline std::string bench_add_file(Db* db, Arena* arena, const char* user, const char* name, const char* const* columns,
                                  const int32_t* types, int n, const std::string& select)
{
    DbAssetMetaReq* req = (DbAssetMetaReq*)arena_alloc(arena, sizeof *req);
    memset(req, 0, sizeof *req);
    req->user_id = user;
    req->filename = name;
    req->file_size_bytes = 1;
    for (int c = 0; c < n; c++) {
        snprintf(req->schema.names[req->schema.count], DATASET_COLUMN_NAME_CAP, "%s", columns[c]);
        req->schema.types[req->schema.count++] = types ? types[c] : 0;
    }
    uint8_t raw[16];
    if (db_insert_asset_metadata(db, arena, req, raw) != 0) abort();
    std::string id = db_uuid_to_str(arena, raw);
    if (db_create_dataset_table(db, db_duckdb_conn(db), id.c_str(), &req->schema) != 0) abort();
    bench_run(db, "INSERT INTO " + bench_table("d_", id) + " " + select);
    if (db_build_serve_table(db, id.c_str()) != 0) abort();
    return id;
}
