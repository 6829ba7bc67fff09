// Shared by the benchmarks over the analytics database: running a statement whose result is not
// needed, and a registered data file whose rows a statement makes. Both abort on any failure
// (a benchmark has no recovery).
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

inline void bench_run_sql(Db* db, const std::string& sql)
{
    duckdb_result r;
    if (duckdb_query(db_duckdb_conn(db), sql.c_str(), &r) == DuckDBError) {
        fprintf(stderr, "bench: %s\n%s\n", duckdb_result_error(&r), sql.c_str());
        abort();
    }
    duckdb_destroy_result(&r);
}

// "serve_<id>" with every '-' turned into '_': the data file's serve table.
inline std::string bench_serve_table(const std::string& id)
{
    std::string s = "serve_" + id;
    for (char& ch : s)
        if (ch == '-') ch = '_';
    return s;
}

// The first value of the first row of `sql`, as an unsigned 64-bit integer.
inline uint64_t bench_first_u64(Db* db, const std::string& sql)
{
    duckdb_result r;
    if (duckdb_query(db_duckdb_conn(db), sql.c_str(), &r) == DuckDBError) {
        fprintf(stderr, "bench: %s\n%s\n", duckdb_result_error(&r), sql.c_str());
        abort();
    }
    uint64_t v = duckdb_value_uint64(&r, 0, 0);
    duckdb_destroy_result(&r);
    return v;
}

// A data file of `user` with `n` columns (`types` 0 text, 1 number, 2 date; NULL: all text),
// its rows inserted by `select` (the columns in order, after the row number), its serve table
// built. Returns the id text.
inline std::string bench_add_data_file(Db* db, Arena* arena, const char* user, const char* name,
                                       const char* const* columns, const int* types, int n, const std::string& select)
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
    std::string d = "d_" + id;
    for (char& ch : d)
        if (ch == '-') ch = '_';
    bench_run_sql(db, "INSERT INTO " + d + " " + select);
    if (db_build_serve_table(db, id.c_str()) != 0) abort();
    return id;
}
