// Label tables over a data file of 1,000,000 rows with 100,000 distinct labels: building the
// row axis's table, and reading a page of 100 labels at position 50,000 from it, each beside
// the plainest DuckDB statement that does the same work in the same run. The build runs on a
// clean file (no authored rows, no blank keys or labels) and on the same file with 1,000
// authored rows, blank keys and NULL labels; each also with the full statement, as built
// before the probe, and the probe alone. Medians of the repetitions and their ratios are
// printed at the end.
#include "core/arena.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_labels.h"
#include "storage/db.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"
#include "storage/qel_db_duckdb_rows.h"

#include "bench_medians.h"

#include "bench_data_files.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

// Times label-table builds, probes and page reads against plain SQL over one lazily built fixture.
// The first benchmark to ask for the fixture creates the database and both row files, and later
// ones reuse it, so they share one database, one arena, the label cache and the temp table
// plain_labels. Because of that sharing, each build round drops the cached tables first, and the
// page read's baseline rebuilds plain_labels for itself. The reporter collects the times, and main
// pairs them by benchmark name before it destroys the database.
enum { ROWS = 1000000, LABELS = 100000, PAGE_AT = 50000, PAGE = 100 };

const char* const USER = "11111111-1111-4111-8111-111111111111";

// Holds what outlives a single benchmark. The ids and table names are std::string copies, so
// resetting the arena between rounds leaves them intact.
struct Fixture {
    Db* db = nullptr;
    std::string dir;
    std::string rows_id, cols_id, dirty_id;
    std::string serve, dirty_serve;
    Arena arena = {};
};

// A set db pointer marks the fixture as built, so the files are loaded on the first call only.
// Each benchmark makes that call before its timed loop.
Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-labels-bench-XXXXXX", &f.dir);
    const char* rows_cols[] = {"key", "label"};
    // range leaves out its upper end, so i runs from 1 to 1,000,000 and each of the 100,000 labels
    // falls on exactly ten rows. Padding to six digits makes text order match number order: row
    // 250,007 gets 'label 050007', which sorts to index 50,007.
    f.rows_id = bench_add_data_file(f.db, &f.arena, USER, "rows.csv", rows_cols, nullptr, 2,
                         "SELECT i, 'k' || i, 'label ' || lpad(CAST(i % " + std::to_string(LABELS) +
                             " AS VARCHAR), 6, '0') FROM range(1, " + std::to_string(ROWS + 1) + ") t(i);");
    const char* col_cols[] = {"key", "col"};
    f.cols_id = bench_add_data_file(f.db, &f.arena, USER, "cols.csv", col_cols, nullptr, 2, "SELECT i, 'k' || i, 'c' || (i % 10) FROM range(1, 1001) t(i);");
    f.serve = bench_serve_table(f.rows_id);
    // The same rows with every 1,000th key blank and every 997th label NULL, then 1,000
    // authored rows (positions from 2^62).
    f.dirty_id = bench_register_data_file(
        f.db, &f.arena, USER, "dirty.csv", rows_cols, nullptr, 2,
        "SELECT i, CASE WHEN i % 1000 = 0 THEN ' ' ELSE 'k' || i END, CASE WHEN i % 997 = 0 THEN NULL ELSE 'label ' "
        "|| lpad(CAST(i % " + std::to_string(LABELS) + " AS VARCHAR), 6, '0') END FROM range(1, " +
            std::to_string(ROWS + 1) + ") t(i) UNION ALL SELECT 4611686018427387904 + i, 'a' || i, 'authored ' || i "
            "FROM range(0, 1000) t(i);");
    // The serve table has to exist before the plain statement runs, as that selects from it
    // directly by the name fetched next.
    if (db_build_serve_table(f.db, f.dirty_id.c_str()) != 0) abort();
    f.dirty_serve = bench_serve_table(f.dirty_id);
    return f;
}

std::unique_ptr<DbLabelsReq> rows_req(Fixture& f)
{
    auto r = std::make_unique<DbLabelsReq>();
    bench_two_file_axes(r.get(), USER, f.rows_id, f.cols_id);
    r->start = PAGE_AT;
    // The end is exclusive: positions 50,000 to 50,099 make up the 100 labels that BM_LabelPage
    // insists on.
    r->end = PAGE_AT + PAGE;
    return r;
}

// Takes over the fields that name the two axes and leaves the page range behind. The ids are
// copied as 16 raw bytes; the other fields are plain assignments, so anything they point to must
// outlive the result. The caller holds its request for the whole run.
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

// The row axis's table of the clean or the dirty file: built as the cache builds it (the
// probe remembered from the first build, as it is until the data changes), with the full
// statement, or only probed (its memory cleared before each run).
enum BuildKind { BUILD_PROBED, BUILD_FULL, PROBE_ONLY };
// Each round clears state with the clock stopped, then times one kind of work. A build that fails
// aborts the program, so it cannot slip into the medians.
void label_table_build(benchmark::State& state, bool dirty, BuildKind kind)
{
    Fixture& f = fixture();
    auto req = rows_req(f);
    // The dirty file's id must replace the clean one before axis_of copies it; the column axis
    // stays the same.
    if (dirty) db_uuid_from_str(f.dirty_id.c_str(), req->row_asset_id);
    DbAxisLabelReq a = axis_of(*req);
    for (auto _ : state) {
        state.PauseTiming();
        db_cells_label_drop_all(f.db);
        if (kind == PROBE_ONLY) db_cells_label_invalidate_file_local(f.db, a.row_asset_id);
        // Emptied before the statement buffer below is taken from it, so rounds do not pile up
        // memory and the reset is not timed.
        arena_reset(&f.arena);
        state.ResumeTiming();
        if (kind == BUILD_PROBED) {
            if (db_cells_label_warm_axis(f.db, &f.arena, &a) != 1) abort();
        } else if (kind == PROBE_ONLY) {
            benchmark::DoNotOptimize(db_cells_label_probe(f.db, &f.arena, &a));
        } else {
            // The buffer needs no free of its own, because the next round's arena reset reclaims
            // it.
            SqlBuf* sb = (SqlBuf*)arena_alloc(&f.arena, sizeof(SqlBuf));
            sql_buf_init_arena(sb, &f.arena, CELLS_SQL_CAP);
            if (db_cells_label_build_sql(&f.arena, &a, "full_labels", sb) != 0) abort();
            duckdb_result res;
            if (duckdb_exec_query(f.db, sb, &res) != 0) abort();
            // A DuckDB result owns memory and must be destroyed each round; that cost is part of
            // the timed work.
            duckdb_destroy_result(&res);
        }
    }
    // Counts 1,000,000 rows per round for either file; the authored rows are not added.
    state.SetItemsProcessed(state.iterations() * ROWS);
}

// Each wrapper gives one mix of file and build kind its own benchmark name. The ratio table in
// main repeats these names as strings, so a rename has to be made in both places.
void BM_LabelTableBuild(benchmark::State& state) { label_table_build(state, false, BUILD_PROBED); }
void BM_LabelTableBuildFull(benchmark::State& state) { label_table_build(state, false, BUILD_FULL); }
void BM_LabelProbe(benchmark::State& state) { label_table_build(state, false, PROBE_ONLY); }
void BM_DirtyLabelTableBuild(benchmark::State& state) { label_table_build(state, true, BUILD_PROBED); }
void BM_DirtyLabelTableBuildFull(benchmark::State& state) { label_table_build(state, true, BUILD_FULL); }
void BM_DirtyLabelProbe(benchmark::State& state) { label_table_build(state, true, PROBE_ONLY); }

// DISTINCT leaves one row per label before ranking, and subtracting 1 turns ranks from 1 into
// indexes from 0: in the clean file 'label 000000' gets 0 and 'label 099999' gets 99,999. CREATE
// OR REPLACE lets every round run without a separate drop.
void plain_dense_rank_table(benchmark::State& state, const std::string& serve)
{
    Fixture& f = fixture();
    std::string sql = "CREATE OR REPLACE TEMP TABLE plain_labels AS SELECT label, dense_rank() OVER (ORDER BY label) - 1 "
                      "AS idx FROM (SELECT DISTINCT label FROM " + serve + ");";
    for (auto _ : state) bench_run_sql(f.db, sql);
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_PlainDenseRankTable(benchmark::State& state) { plain_dense_rank_table(state, fixture().serve); }
void BM_DirtyPlainDenseRankTable(benchmark::State& state) { plain_dense_rank_table(state, fixture().dirty_serve); }

void BM_LabelPage(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = rows_req(f);
    DbLabelsOut out;
    // One untimed read checks that the page is full and that the axis has all 100,000 labels. The
    // loop then times neither a wrong answer nor work that only a first read needs.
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
    // Builds its own table, since plain_labels may be missing when a filter picks only this
    // benchmark, or may hold the dirty file's labels from BM_DirtyPlainDenseRankTable, which is
    // registered earlier.
    bench_run_sql(f.db, "CREATE OR REPLACE TEMP TABLE plain_labels AS SELECT label, dense_rank() OVER (ORDER BY label) - 1 AS idx "
              "FROM (SELECT DISTINCT label FROM " + f.serve + ");");
    // BETWEEN includes both ends, hence the - 1: 50,000 to 50,099 is the same 100 positions as the
    // request's exclusive range.
    std::string sql = "SELECT label, idx FROM plain_labels WHERE idx BETWEEN " + std::to_string(PAGE_AT) + " AND " +
                      std::to_string(PAGE_AT + PAGE - 1) + ";";
    for (auto _ : state) bench_run_sql(f.db, sql);
    state.SetItemsProcessed(state.iterations() * PAGE);
}

// Wall time is measured because DuckDB can spread a query over worker threads, whose work the
// calling thread's CPU time would miss.
BENCHMARK(BM_LabelTableBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LabelTableBuildFull)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LabelProbe)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainDenseRankTable)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DirtyLabelTableBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DirtyLabelTableBuildFull)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DirtyLabelProbe)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DirtyPlainDenseRankTable)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// Both page reads report microseconds, so the two sides of their ratio share a unit, as the
// millisecond pairs above do.
BENCHMARK(BM_LabelPage)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainIndexRange)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Comes before the run, because the fixture opens its database inside the first benchmark that
    // needs it.
    db_queries_register_storage_callbacks();
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    // Each entry holds a caption, the benchmark to be divided, the one it is divided by, and the
    // target as text.
    const BenchRatio ratios[] = {
        {"clean file: build / plain DISTINCT + dense_rank", "BM_LabelTableBuild", "BM_PlainDenseRankTable", "<= 1.5"},
        {"clean file: full statement / plain", "BM_LabelTableBuildFull", "BM_PlainDenseRankTable", "before the probe"},
        {"clean file: probe / plain", "BM_LabelProbe", "BM_PlainDenseRankTable", "reported"},
        {"authored rows, blank keys, NULL labels: build / plain", "BM_DirtyLabelTableBuild",
         "BM_DirtyPlainDenseRankTable", "<= the full statement's"},
        {"authored rows, blank keys, NULL labels: full statement / plain", "BM_DirtyLabelTableBuildFull",
         "BM_DirtyPlainDenseRankTable", "before the probe"},
        {"authored rows, blank keys, NULL labels: probe / plain", "BM_DirtyLabelProbe", "BM_DirtyPlainDenseRankTable",
         "reported"},
        {"page / plain index range", "BM_LabelPage", "BM_PlainIndexRange", "<= 2"},
    };
    bench_print_ratios(reporter, ratios, (int)(sizeof ratios / sizeof ratios[0]), "");
    // Normally returns the fixture the benchmarks used; it would be created here if none of them
    // had run.
    Fixture& f = fixture();
    bench_db_destroy(f.db, &f.arena, f.dir);
    benchmark::Shutdown();
    return 0;
}
