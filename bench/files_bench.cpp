// The data-file registry's rebuild of 1,000 data files of 64 columns each beside the plainest
// read of the same rows: one prepared SQLite statement over `assets` joined with
// `asset_columns`, stepped through every row with each column read, in the registry's order and
// as the rows come. All run on the same database in the same run, their repetitions interleaved;
// the ratios of the medians are printed at the end.
// Run: build/bench/files_bench
#include "panels/files.h"
#include "shell/g3.h"
#include "storage/qel_db.h"
#include "storage/qel_db_sqlite.h"

#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

const char* const USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
constexpr int FILES = 1000;
constexpr int COLUMNS = 64;

struct Bench {
    Db* db = nullptr;
    sqlite3_stmt* plain = nullptr;      // in the registry's order
    sqlite3_stmt* unordered = nullptr;  // the same rows as they come
} g;

void setup_once()
{
    if (g.db) return;
    char templ[] = "/tmp/brindlecot-files-bench-XXXXXX";
    if (!mkdtemp(templ)) abort();
    int rc = -1;
    g.db = db_create((std::string(templ) + "/data").c_str(), &rc);
    if (rc != 0) abort();
    // 1,000 files, the newest last, each with 64 columns of the three types.
    std::string sql = "BEGIN;"
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(FILES - 1) +
                      ") INSERT INTO assets (id, user_id, filename, file_size_bytes, kind, updated_at) "
                      "SELECT printf('00000000-0000-4000-8000-%012d', i), '" +
                      USER +
                      "', printf('file %04d.csv', i), 1000 + i, 0, "
                      "printf('2026-01-01T00:%02d:%02d.000Z', i / 60, i % 60) FROM n;"
                      "WITH RECURSIVE c(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM c WHERE k < " +
                      std::to_string(COLUMNS - 1) +
                      ") INSERT INTO asset_columns (asset_id, sort_order, column_name, column_type) "
                      "SELECT a.id, c.k, printf('Column %02d', c.k), c.k % 3 FROM assets a, c;"
                      "COMMIT;";
    if (db_sqlite_exec(g.db, sql.c_str()) != 0) abort();
    G3Context* ctx = g3_context();
    ctx->db = g.db;
    uuid_set(ctx->local_user_id, USER);
    if (sqlite3_prepare_v2(db_sqlite_conn(g.db),
                           "SELECT a.id, a.filename, a.file_size_bytes, a.updated_at, c.column_name, c.column_type "
                           "FROM assets a JOIN asset_columns c ON c.asset_id = a.id WHERE a.user_id = ? AND "
                           "a.kind = 0 ORDER BY a.updated_at DESC, a.filename, c.sort_order;",
                           -1, &g.plain, nullptr) != SQLITE_OK)
        abort();
    if (sqlite3_prepare_v2(db_sqlite_conn(g.db),
                           "SELECT a.id, a.filename, a.file_size_bytes, a.updated_at, c.column_name, c.column_type "
                           "FROM assets a JOIN asset_columns c ON c.asset_id = a.id WHERE a.user_id = ? AND "
                           "a.kind = 0;",
                           -1, &g.unordered, nullptr) != SQLITE_OK)
        abort();
}

void read_all(sqlite3_stmt* st)
{
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, USER, -1, SQLITE_STATIC);
    int64_t rows = 0, sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        sum += sqlite3_column_bytes(st, 0) + sqlite3_column_bytes(st, 1);
        sum += sqlite3_column_int64(st, 2) + sqlite3_column_bytes(st, 3);
        sum += sqlite3_column_bytes(st, 4) + sqlite3_column_int(st, 5);
        rows++;
    }
    if (rows != (int64_t)FILES * COLUMNS) abort();
    benchmark::DoNotOptimize(sum);
}

void BM_RegistryRebuild(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) {
        clear_and_get_all_files();
        if (arrlen(files_local()) != FILES || files_local()[0].column_count != COLUMNS) abort();
    }
}
BENCHMARK(BM_RegistryRebuild)->Unit(benchmark::kMillisecond);

void BM_PreparedJoinRead(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) read_all(g.plain);
}
BENCHMARK(BM_PreparedJoinRead)->Unit(benchmark::kMillisecond);

// The same join without the order, which SQLite must sort for: the cheapest read of the rows.
void BM_PreparedJoinReadUnordered(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) read_all(g.unordered);
}
BENCHMARK(BM_PreparedJoinReadUnordered)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    static const BenchRatio ratios[] = {
        {"registry rebuild of 1,000 files x 64 columns / one prepared join read of the same rows",
         "BM_RegistryRebuild", "BM_PreparedJoinRead", "<= 2"},
        {"registry rebuild / the same join read unordered", "BM_RegistryRebuild", "BM_PreparedJoinReadUnordered",
         "<= 2"},
    };
    bench_print_ratios(reporter, ratios, 2, "ms");
    benchmark::Shutdown();
    return 0;
}
