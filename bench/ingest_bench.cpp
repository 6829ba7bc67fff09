// CSV ingest of a generated 1,000,000-row file of 10 columns (text, numbers written with
// currency signs and thousands separators, dates) beside a plain DuckDB
// "CREATE TABLE ... AS SELECT * FROM read_csv(...)" of the same file on the same database.
// The ratio of the two means is printed at the end; on a busy machine run it with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
#include "core/qel_crypto.h"
#include "storage/db.h"
#include "storage/db_query_assets.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

namespace {

const char* const USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
constexpr int ROWS = 1000000;

struct Bench {
    std::string dir;
    std::string csv;
    Db* db = nullptr;
    DatasetSchema schema = {};
    double ingest_ms = 0, plain_ms = 0;  // sums of the runs' mean times
    int ingest_runs = 0, plain_runs = 0;
} g;

void generate(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fputs("id,name,city,price,qty,amount,ordered,due,note,code\n", f);
    const char* cities[] = {"Paris", "Lyon", "Oslo", "Rome", "Kyoto", "Lima", "Quito", "Perth"};
    for (int i = 0; i < ROWS; i++) {
        fprintf(f, "%d,Customer %d,%s,\"$%d,%03d.%02d\", %d ,\xE2\x82\xAC %d,2024-%02d-%02d,2025-%02d-%02d,\"note, %d\",C%07d\n",
                i, i % 5000, cities[i % 8], (i % 97) + 1, i % 1000, i % 100, i % 50, i * 3 % 100000,
                i % 12 + 1, i % 28 + 1, (i + 5) % 12 + 1, (i + 3) % 28 + 1, i, i);
    }
    fclose(f);
}

void setup_once()
{
    if (g.db) return;
    char templ[] = "/tmp/brindlecot-bench-XXXXXX";
    if (!mkdtemp(templ)) abort();
    g.dir = templ;
    g.csv = g.dir + "/orders.csv";
    generate(g.csv);
    int rc = -1;
    g.db = db_create((g.dir + "/data").c_str(), &rc);
    if (rc != 0) abort();
    const char* numbers[] = {"price", "qty", "amount"};
    const char* dates[] = {"ordered", "due"};
    for (const char* n : numbers) {
        snprintf(g.schema.names[g.schema.count], DATASET_COLUMN_NAME_CAP, "%s", n);
        g.schema.types[g.schema.count++] = DATASET_COL_NUMBER;
    }
    for (const char* d : dates) {
        snprintf(g.schema.names[g.schema.count], DATASET_COLUMN_NAME_CAP, "%s", d);
        g.schema.types[g.schema.count++] = DATASET_COL_DATE;
    }
}

void exec(const std::string& sql)
{
    duckdb_result r;
    if (duckdb_query(db_duckdb_conn(g.db), sql.c_str(), &r) == DuckDBError) {
        fprintf(stderr, "%s\n", duckdb_result_error(&r));
        abort();
    }
    duckdb_destroy_result(&r);
}

void BM_Ingest(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) {
        char id[37];
        qel_uuid_v4(id);
        Arena arena = {};
        uint64_t rows = 0;
        IngestError err = {};
        int rc = ingest_csv_path(g.db, db_duckdb_conn(g.db), &arena, id, USER, g.csv.c_str(), &g.schema, &rows, &err);
        state.PauseTiming();
        if (rc != 0 || rows != ROWS) {
            state.SkipWithError("ingest failed");
            break;
        }
        db_drop_dataset_table(g.db, db_duckdb_conn(g.db), id);
        arena_free(&arena);
        state.ResumeTiming();
    }
    state.counters["rows"] = ROWS;
}

void BM_PlainReadCsv(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) {
        exec("CREATE TABLE plain AS SELECT * FROM read_csv('" + g.csv + "');");
        state.PauseTiming();
        exec("DROP TABLE plain;");
        state.ResumeTiming();
    }
    state.counters["rows"] = ROWS;
}

// The same plain read with rows numbered in file order, as a dataset table needs them: the
// numbering keeps the reader on one thread, which is most of the gap between the two above.
void BM_PlainReadCsvNumbered(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) {
        exec("CREATE TABLE plain AS SELECT row_number() OVER () AS row_number, * FROM read_csv('" + g.csv + "');");
        state.PauseTiming();
        exec("DROP TABLE plain;");
        state.ResumeTiming();
    }
    state.counters["rows"] = ROWS;
}

BENCHMARK(BM_Ingest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainReadCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainReadCsvNumbered)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps the mean real time of each benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            double ms = r.GetAdjustedRealTime();
            if (r.benchmark_name().rfind("BM_Ingest", 0) == 0) g.ingest_ms += ms, g.ingest_runs++;
            if (r.benchmark_name().rfind("BM_PlainReadCsv/", 0) == 0) g.plain_ms += ms, g.plain_runs++;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g.ingest_runs > 0 && g.plain_runs > 0) {
        double ingest = g.ingest_ms / g.ingest_runs, plain = g.plain_ms / g.plain_runs;
        printf("ingest / plain read_csv: %.2f (%.0f ms / %.0f ms)\n", ingest / plain, ingest, plain);
    }
    if (g.db) db_destroy(g.db);
    if (!g.dir.empty()) std::filesystem::remove_all(g.dir);
    benchmark::Shutdown();
    return 0;
}
