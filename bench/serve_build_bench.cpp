// The serve table rebuild of a dataset of 100,000 rows x 20 text columns with 1,000 value
// overrides (50 per column, each hitting one row), beside the plainest DuckDB statement that
// makes the same table: one CREATE TABLE AS joining the latest override of each value. The
// build with one lookup per row and column (the form the joins replaced) is measured beside
// them. The ratios of the mean times are printed at the end, the build's last.
#include "core/arena.h"
#include "storage/db.h"
#include "storage/db_overlay.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/db_serve_testing.h"

#include "bench_data_files.h"
#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The row formula in fixture() relies on these sizes: 49 * 1999 + 19 * 37 = 98654 stays below
// ROWS, so no two overrides of a column fall on the same row.
enum { ROWS = 100000, COLUMNS = 20, OVERRIDES_PER_COLUMN = 50 };

struct Fixture {
    Db* db = nullptr;
    std::string id;
    // The data table the plain merge reads. The name of the serve table it is compared with is
    // built from this one, less its first two characters.
    std::string d_name;
    std::string dir;
};

Fixture& fixture()
{
    static Fixture f;
    // A set db marks the fixture as built, so the benchmarks and main share one database and its
    // overrides are appended once.
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-serve-bench-XXXXXX", &f.dir);

    Arena arena = {};
    const char* names[COLUMNS];
    std::vector<std::string> texts;
    // All texts are in place before names takes their pointers, because a growing vector moves its
    // strings and would leave earlier c_str() results dangling.
    for (int c = 0; c < COLUMNS; c++) texts.push_back("c" + std::to_string(c));
    for (int c = 0; c < COLUMNS; c++) names[c] = texts[c].c_str();
    std::string fill = "SELECT i";
    // Puts the row number and the column into each value, so a value occurs once in its column:
    // row 7 of c3 holds v7_3. The range's end is exclusive, hence ROWS + 1.
    for (int c = 0; c < COLUMNS; c++) fill += ", 'v' || i || '_" + std::to_string(c) + "'";
    fill += " FROM range(1, " + std::to_string(ROWS + 1) + ") t(i);";
    f.id = bench_register_data_file(f.db, &arena, "11111111-1111-4111-8111-111111111111", "bench.csv", names, nullptr,
                                    COLUMNS, fill);
    f.d_name = bench_file_table("d_", f.id);

    for (int c = 0; c < COLUMNS; c++) {
        std::string col = "c" + std::to_string(c);
        for (int k = 0; k < OVERRIDES_PER_COLUMN; k++) {
            // For c = 2 and k = 3 this is 1 + (5997 + 74) = row 6072, whose old value is v6072_2.
            // The text must match what the fill statement made, or the override would hit nothing.
            int row = 1 + (k * 1999 + c * 37) % ROWS;
            std::string old_value = "v" + std::to_string(row) + "_" + std::to_string(c);
            std::string new_value = "edited " + old_value;
            if (overlay_append_override(f.db, f.id.c_str(), col.c_str(), old_value.c_str(), new_value.c_str(), false,
                                        nullptr, nullptr, "bench") != 0)
                abort();
        }
    }
    arena_free(&arena);
    return f;
}

// The same merge as one plain statement: each column takes the latest override of its value.
std::string plain_merge_sql(const Fixture& f)
{
    // The grouping leaves one row per column and value, the one with the highest seq, so the joins
    // below cannot multiply data rows. CREATE OR REPLACE lets each iteration run the same
    // statement again.
    std::string sql = "CREATE OR REPLACE TABLE plain_merge AS WITH ov AS (SELECT col_name, match_key, "
                      "arg_max(new_value, seq) AS new_value FROM overlay_value_overrides WHERE asset_id = '" +
                      f.id + "' GROUP BY col_name, match_key) SELECT d.row_number";
    // A value without an override finds no partner in its left join, and COALESCE then keeps the
    // data file's own value.
    for (int c = 0; c < COLUMNS; c++) sql += ", COALESCE(o" + std::to_string(c) + ".new_value, d.c" + std::to_string(c) + ") AS c" + std::to_string(c);
    sql += " FROM " + f.d_name + " d";
    for (int c = 0; c < COLUMNS; c++) {
        std::string o = "o" + std::to_string(c);
        sql += " LEFT JOIN ov " + o + " ON " + o + ".col_name = 'c" + std::to_string(c) + "' AND " + o +
               ".match_key = d.c" + std::to_string(c);
    }
    return sql + ";";
}

void BM_ServeTableRebuild(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        if (db_build_serve_table(f.db, f.id.c_str()) != 0) abort();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_PlainDuckDbCreateTableAs(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string sql = plain_merge_sql(f);
    for (auto _ : state) bench_run_sql(f.db, sql);
    state.SetItemsProcessed(state.iterations() * ROWS);

    // Both make the same table.
    std::string serve = "serve_" + f.d_name.substr(2);
    duckdb_result r;
    // EXCEPT ALL respects duplicates, and both directions are needed to see surplus rows on either
    // side. A row with one differing value counts twice, once from each table.
    std::string diff = "SELECT count(*) FROM ((SELECT * FROM plain_merge EXCEPT ALL SELECT * FROM " + serve +
                       ") UNION ALL (SELECT * FROM " + serve + " EXCEPT ALL SELECT * FROM plain_merge))";
    if (duckdb_query(db_duckdb_conn(f.db), diff.c_str(), &r) == DuckDBError || duckdb_value_int64(&r, 0, 0) != 0) {
        fprintf(stderr, "bench: the plain merge differs from the serve table\n");
        abort();
    }
    duckdb_destroy_result(&r);
}

void BM_ServeTableRebuildPerRowLookups(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        if (db_build_serve_table_per_row_lookups(f.db, f.id.c_str()) != 0) abort();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

// Benchmarks run in the order registered unless interleaving is asked for, so the serve table has
// been rebuilt with the overrides before the plain merge is compared with it.
BENCHMARK(BM_ServeTableRebuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainDuckDbCreateTableAs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// A single pass, where the other two repeat for at least two seconds.
BENCHMARK(BM_ServeTableRebuildPerRowLookups)->Unit(benchmark::kMillisecond)->Iterations(1);

// Mean real time per benchmark, for the closing ratios.
std::map<std::string, std::pair<double, int>> g_times;

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // Aggregate rows, which repetitions add, would count the same timings again.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string name = r.benchmark_name();
            // Cuts the suffix that options such as MinTime add to the name, so mean_ms can look it
            // up by the function's name alone. Without a slash, find gives npos and the whole name
            // stays.
            auto& t = g_times[name.substr(0, name.find('/'))];
            // The time per iteration in the benchmark's own unit. All three are registered in
            // milliseconds, which mean_ms and the printed texts depend on.
            t.first += r.GetAdjustedRealTime();
            t.second++;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Gives 0 for a benchmark with no recorded run, such as one filtered out. main checks for that
// before dividing.
double mean_ms(const char* name)
{
    auto it = g_times.find(name);
    return it == g_times.end() || it->second.second == 0 ? 0 : it->second.first / it->second.second;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double plain = mean_ms("BM_PlainDuckDbCreateTableAs");
    double lookups = mean_ms("BM_ServeTableRebuildPerRowLookups");
    double build = mean_ms("BM_ServeTableRebuild");
    if (plain > 0 && lookups > 0) {
        printf("lookups per row / plain CREATE TABLE AS: %.2f (%.0f ms / %.0f ms)\n", lookups / plain, lookups, plain);
        bench_table_row_reported("serve rebuild by lookups per row / plain CREATE TABLE AS", lookups / plain);
    }
    if (plain > 0 && build > 0) {
        printf("serve rebuild / plain CREATE TABLE AS: %.2f (target <= 1.5; %.0f ms / %.0f ms)\n", build / plain, build,
               plain);
        bench_table_row("serve rebuild / plain CREATE TABLE AS", build / plain, 1.5);
    }
    benchmark::Shutdown();
    Fixture& f = fixture();
    // No arena to hand over: fixture() freed its own once the overrides were written.
    bench_db_destroy(f.db, nullptr, f.dir);
    return 0;
}
