// Shared by the benchmarks over the analytics database: a database in a fresh folder and its
// teardown, running a statement whose result is not needed, a registered data file whose rows a
// statement makes, the two-file axes of a request, and a plain run of the registered benchmarks.
// All abort on any failure (a benchmark has no recovery).
#pragma once
#include <benchmark/benchmark.h>

#include "axes/headings.h"
#include "axes/labels.h"
#include "core/arena.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"
#include "shell/g3.h"
#include "storage/db.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"

#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

// A database in a new folder made from the mkdtemp pattern `templ`; the folder into `dir`.
inline Db* bench_db_create(const char* templ, std::string* dir)
{
    std::string t = templ;
    if (!mkdtemp(t.data())) abort();
    *dir = t;
    int rc = -1;
    Db* db = db_create(dir->c_str(), &rc);
    if (rc != 0) abort();
    return db;
}

// Frees a fixture's arena (when it has one), closes its database and removes its folder.
inline void bench_db_destroy(Db* db, Arena* arena, const std::string& dir)
{
    if (arena) arena_free(arena);
    db_destroy(db);
    std::filesystem::remove_all(dir);
}

inline void bench_run_sql(Db* db, const std::string& sql)
{
    duckdb_result r;
    if (duckdb_query(db_duckdb_conn(db), sql.c_str(), &r) == DuckDBError) {
        fprintf(stderr, "bench: %s\n%s\n", duckdb_result_error(&r), sql.c_str());
        abort();
    }
    duckdb_destroy_result(&r);
}

// "<prefix><id>" with every '-' turned into '_': the data file's tables ("d_" its rows,
// "serve_" its serve table).
inline std::string bench_file_table(const char* prefix, const std::string& id)
{
    std::string s = prefix + id;
    for (char& ch : s)
        if (ch == '-') ch = '_';
    return s;
}

inline std::string bench_serve_table(const std::string& id) { return bench_file_table("serve_", id); }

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
// not built. Returns the id text.
inline std::string bench_register_data_file(Db* db, Arena* arena, const char* user, const char* name,
                                            const char* const* columns, const int* types, int n,
                                            const std::string& select)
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
    bench_run_sql(db, "INSERT INTO " + bench_file_table("d_", id) + " " + select);
    return id;
}

// The same with its serve table built.
inline std::string bench_add_data_file(Db* db, Arena* arena, const char* user, const char* name,
                                       const char* const* columns, const int* types, int n, const std::string& select)
{
    std::string id = bench_register_data_file(db, arena, user, name, columns, types, n, select);
    if (db_build_serve_table(db, id.c_str()) != 0) abort();
    return id;
}

// A one-file map's data file of `n` rows (key, label, col, amount), named `name`: row i has
// label i % (n / 10) and column label i % `col_labels`, so every row label holds 10 rows and
// every row is an object of its own cell; amount is i % 100.
inline std::string bench_add_one_file_map(Db* db, Arena* arena, const char* user, const char* name, int n,
                                          int col_labels)
{
    const char* cols[] = {"key", "label", "col", "amount"};
    const int types[] = {0, 0, 0, 1};
    return bench_add_data_file(db, arena, user, name, cols, types, 4,
                               "SELECT i + 1, 'k' || i, 'label ' || (i % " + std::to_string(n / 10) + "), 'c' || (i % " +
                                   std::to_string(col_labels) + "), i % 100 FROM range(0, " + std::to_string(n) +
                                   ") t(i);");
}

// The two-file map of the cells benchmarks: rows.csv of 1,000,000 rows (key, label, amount) with
// 100,000 labels, and cols.csv of 10,000 rows (key, col) with 1,000 labels; labels and keys
// spread independently, so a row label meets several column labels.
enum {
    BENCH_TWO_FILE_ROWS = 1000000,
    BENCH_TWO_FILE_ROW_LABELS = 100000,
    BENCH_TWO_FILE_COLS = 10000,
    BENCH_TWO_FILE_COL_LABELS = 1000,
};
inline void bench_add_two_file_map(Db* db, Arena* arena, const char* user, std::string* rows_id, std::string* cols_id)
{
    const char* rows_cols[] = {"key", "label", "amount"};
    const int rows_types[] = {0, 0, 1};
    *rows_id = bench_add_data_file(db, arena, user, "rows.csv", rows_cols, rows_types, 3,
                                   "SELECT i, 'k' || (hash(i * 3) % " + std::to_string(BENCH_TWO_FILE_COLS) +
                                       "), 'label ' || lpad(CAST(hash(i) % " + std::to_string(BENCH_TWO_FILE_ROW_LABELS) +
                                       " AS VARCHAR), 6, '0'), i % 100 FROM range(1, " +
                                       std::to_string(BENCH_TWO_FILE_ROWS + 1) + ") t(i);");
    const char* col_cols[] = {"key", "col"};
    const int col_types[] = {0, 0};
    *cols_id = bench_add_data_file(db, arena, user, "cols.csv", col_cols, col_types, 2,
                                   "SELECT j + 1, 'k' || j, 'c' || lpad(CAST(hash(j) % " +
                                       std::to_string(BENCH_TWO_FILE_COL_LABELS) + " AS VARCHAR), 4, '0') FROM range(0, " +
                                       std::to_string(BENCH_TWO_FILE_COLS) + ") t(j);");
}

// The two-file map of the legend-count benchmarks: rows.csv of `rows` rows (key, label, amount,
// and grp when `groups` > 0) and cols.csv of `col_rows` rows (key, col). Row i has key
// i % `col_rows`, label i % `labels` and amount i % 1000; column row j has key j and column
// label j % `col_labels`. With `labels` a multiple of `col_rows`, every row joins one column row
// and label n lands in the one cell of column c(n % `col_labels`); grp of label n is
// g(n % `groups`), three digits wide, so a label has one group and the groups sort as numbers.
inline void bench_add_keyed_two_file_map(Db* db, Arena* arena, const char* user, int rows, int labels, int col_rows,
                                         int col_labels, int groups, std::string* rows_id, std::string* cols_id)
{
    const char* rows_cols[] = {"key", "label", "amount", "grp"};
    const int rows_types[] = {0, 0, 1, 0};
    std::string grp = groups > 0 ? ", 'g' || lpad(CAST(i % " + std::to_string(labels) + " % " +
                                       std::to_string(groups) + " AS VARCHAR), 3, '0')"
                                 : "";
    *rows_id = bench_add_data_file(db, arena, user, "rows.csv", rows_cols, rows_types, groups > 0 ? 4 : 3,
                                   "SELECT i + 1, 'k' || (i % " + std::to_string(col_rows) + "), 'label ' || (i % " +
                                       std::to_string(labels) + "), i % 1000" + grp + " FROM range(0, " +
                                       std::to_string(rows) + ") t(i);");
    const char* col_cols[] = {"key", "col"};
    *cols_id = bench_add_data_file(db, arena, user, "cols.csv", col_cols, nullptr, 2,
                                   "SELECT j + 1, 'k' || j, 'c' || (j % " + std::to_string(col_labels) +
                                       ") FROM range(0, " + std::to_string(col_rows) + ") t(j);");
}

// The plainest DuckDB statement over the keyed two-file map without states: a COUNT(*) of its
// cells (distinct row and column label pairs joined on "key"), from the two serve tables.
inline std::string bench_plain_join_count_sql(const std::string& rows_serve, const std::string& cols_serve)
{
    return "WITH Y_Data AS (SELECT lower(trim(CAST(d.\"key\" AS VARCHAR))) AS join_key, d.\"label\" AS row_label FROM " +
           rows_serve +
           " d WHERE lower(trim(CAST(d.\"key\" AS VARCHAR)))!='' GROUP BY join_key, row_label), X_Data AS (SELECT "
           "lower(trim(CAST(d.\"key\" AS VARCHAR))) AS join_key, d.\"col\" AS col_label FROM " +
           cols_serve +
           " d WHERE lower(trim(CAST(d.\"key\" AS VARCHAR)))!='' GROUP BY join_key, col_label), JoinedData AS (SELECT "
           "X_Data.col_label, Y_Data.row_label FROM X_Data INNER JOIN Y_Data ON X_Data.join_key=Y_Data.join_key GROUP BY "
           "col_label, row_label) SELECT COUNT(*) FROM JoinedData;";
}

// A request over two data files joined on "key": rows labelled by "label", columns by "col".
template <typename Req>
inline void bench_two_file_axes(Req* r, const char* user, const std::string& rows_id, const std::string& cols_id)
{
    r->user_id = user;
    db_uuid_from_str(rows_id.c_str(), r->row_asset_id);
    db_uuid_from_str(cols_id.c_str(), r->col_asset_id);
    r->row_name = "label";
    r->col_name = "col";
    r->row_common_key = "key";
    r->col_common_key = "key";
}

// The open map over two data files joined on "key" (rows labelled by "label", columns by "col",
// labels without a match shown) as the current map of the process's current-state record on
// `db`: workspace `ws` holding map `map` of `user`, the query layer's callbacks and jobs and
// the outline and label hooks registered. Aborts when the map does not open.
inline void bench_open_two_file_map(Db* db, const char* user, const char* ws, const char* map,
                                    const std::string& rows_id, const std::string& cols_id)
{
    db_queries_register_storage_callbacks();
    db_queries_register_worker_jobs();
    headings_register_hooks();
    labels_register_hooks();
    G3Context* ctx = g3_context();
    ctx->db = db;
    uuid_set(ctx->local_user_id, user);
    Workspace w = {};
    uuid_set(w.id, ws);
    Map m;
    map_init_new(&m, map);
    uuid_set(m.row_asset_id, rows_id.c_str());
    uuid_set(m.col_asset_id, cols_id.c_str());
    m.row_name = create_text_from_char_string("label");
    m.col_name = create_text_from_char_string("col");
    m.row_common_key = m.col_common_key = create_text_from_char_string("key");
    m.show_non_matching_rows = m.show_non_matching_cols = 1;
    arrput(w.maps, m);
    arrput(ctx->workspaces, w);
    uuid_set(ctx->current_workspace_id, ws);
    if (!set_current_map(ctx, ws, map)) abort();
}

// The plainest DuckDB statement for a cell window of the two-file map: the two serve tables
// joined on "key", restricted to the window's labels of the warm label tables `rl` and `cl`
// (ends exclusive), grouped per cell with the SUM of the row file's amount.
inline std::string bench_plain_window_sql(const std::string& rows_id, const std::string& cols_id, const std::string& rl,
                                          const std::string& cl, int64_t r0, int64_t r1, int64_t c0, int64_t c1)
{
    return "SELECT RL.row_idx, CL.col_idx, SUM(r.amount) FROM " + bench_serve_table(rows_id) + " r JOIN " +
           bench_serve_table(cols_id) + " c ON lower(trim(r.key)) = lower(trim(c.key)) JOIN " + rl +
           " RL ON RL.row_label = r.label JOIN " + cl + " CL ON CL.col_label = c.col WHERE RL.row_idx >= " +
           std::to_string(r0) + " AND RL.row_idx < " + std::to_string(r1) + " AND CL.col_idx >= " +
           std::to_string(c0) + " AND CL.col_idx < " + std::to_string(c1) + " GROUP BY RL.row_idx, CL.col_idx ORDER BY 1, 2";
}

// The label tables' names, warm; the baselines read the same tables.
inline void bench_cells_label_tables(Db* db, Arena* arena, const DbCellsRangeReq* req, std::string* rows, std::string* cols,
                                     bool matrix)
{
    if (db_cells_label_warm_cells_axes(db, arena, req) != 1) abort();
    char name[DB_LABEL_TABLE_NAME_CAP];
    DbAxisLabelReq a;
    cells_req_axis_label_req(req, 0, &a);
    db_cells_label_table_name(matrix, 0, db_cells_label_axis_config_hash(&a), name);
    *rows = name;
    cells_req_axis_label_req(req, 1, &a);
    db_cells_label_table_name(matrix, 1, db_cells_label_axis_config_hash(&a), name);
    *cols = name;
}

// Runs the benchmarks the command line selects with the console reporter: false when the
// command line holds an argument it does not know.
inline bool bench_run_specified(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}
