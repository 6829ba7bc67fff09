// Label tables over a data file of 1,000,000 rows with 100,000 distinct labels: building the
// row axis's table, and reading a page of 100 labels at position 50,000 from it, each beside
// the plainest DuckDB statement that does the same work in the same run.
#include "core/arena.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_labels.h"
#include "storage/db.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"

#include "bench_data_files.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

enum { ROWS = 1000000, LABELS = 100000, PAGE_AT = 50000, PAGE = 100 };

const char* const USER = "11111111-1111-4111-8111-111111111111";

struct Fixture {
    Db* db = nullptr;
    std::string dir;
    std::string rows_id, cols_id;
    std::string serve;
    Arena arena = {};
};

Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-labels-bench-XXXXXX", &f.dir);
    const char* rows_cols[] = {"key", "label"};
    f.rows_id = bench_add_data_file(f.db, &f.arena, USER, "rows.csv", rows_cols, nullptr, 2,
                         "SELECT i, 'k' || i, 'label ' || lpad(CAST(i % " + std::to_string(LABELS) +
                             " AS VARCHAR), 6, '0') FROM range(1, " + std::to_string(ROWS + 1) + ") t(i);");
    const char* col_cols[] = {"key", "col"};
    f.cols_id = bench_add_data_file(f.db, &f.arena, USER, "cols.csv", col_cols, nullptr, 2, "SELECT i, 'k' || i, 'c' || (i % 10) FROM range(1, 1001) t(i);");
    f.serve = bench_serve_table(f.rows_id);
    return f;
}

std::unique_ptr<DbLabelsReq> rows_req(Fixture& f)
{
    auto r = std::make_unique<DbLabelsReq>();
    bench_two_file_axes(r.get(), USER, f.rows_id, f.cols_id);
    r->start = PAGE_AT;
    r->end = PAGE_AT + PAGE;
    return r;
}

DbAxisLabelReq axis_of(const DbLabelsReq& r)
{
    DbAxisLabelReq a = {};
    a.user_id = r.user_id;
    memcpy(a.row_asset_id, r.row_asset_id, 16);
    memcpy(a.col_asset_id, r.col_asset_id, 16);
    a.row_name = r.row_name;
    a.col_name = r.col_name;
    a.row_common_key = r.row_common_key;
    a.col_common_key = r.col_common_key;
    return a;
}

void BM_LabelTableBuild(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = rows_req(f);
    DbAxisLabelReq a = axis_of(*req);
    for (auto _ : state) {
        state.PauseTiming();
        db_cells_label_drop_all(f.db);
        arena_reset(&f.arena);
        state.ResumeTiming();
        if (db_cells_label_warm_axis(f.db, &f.arena, &a) != 1) abort();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_PlainDenseRankTable(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string sql = "CREATE OR REPLACE TEMP TABLE plain_labels AS SELECT label, dense_rank() OVER (ORDER BY label) - 1 "
                      "AS idx FROM (SELECT DISTINCT label FROM " + f.serve + ");";
    for (auto _ : state) bench_run_sql(f.db, sql);
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_LabelPage(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = rows_req(f);
    DbLabelsOut out;
    if (db_get_map_labels(f.db, &f.arena, req.get(), &out) != 0 || out.count != PAGE || out.total != LABELS) abort();
    for (auto _ : state) {
        arena_reset(&f.arena);
        if (db_get_map_labels(f.db, &f.arena, req.get(), &out) != 0) abort();
    }
    state.SetItemsProcessed(state.iterations() * PAGE);
}

void BM_PlainIndexRange(benchmark::State& state)
{
    Fixture& f = fixture();
    bench_run_sql(f.db, "CREATE OR REPLACE TEMP TABLE plain_labels AS SELECT label, dense_rank() OVER (ORDER BY label) - 1 AS idx "
              "FROM (SELECT DISTINCT label FROM " + f.serve + ");");
    std::string sql = "SELECT label, idx FROM plain_labels WHERE idx BETWEEN " + std::to_string(PAGE_AT) + " AND " +
                      std::to_string(PAGE_AT + PAGE - 1) + ";";
    for (auto _ : state) bench_run_sql(f.db, sql);
    state.SetItemsProcessed(state.iterations() * PAGE);
}

BENCHMARK(BM_LabelTableBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainDenseRankTable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LabelPage)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PlainIndexRange)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv)
{
    db_queries_register_storage_callbacks();
    if (!bench_run_specified(argc, argv)) return 1;
    Fixture& f = fixture();
    bench_db_destroy(f.db, &f.arena, f.dir);
    return 0;
}
