// CSV ingest of a generated 1,000,000-row file of 10 columns (text, numbers written with
// currency signs and thousands separators, dates) beside a plain DuckDB
// "CREATE TABLE ... AS SELECT * FROM read_csv(...)" of the same file on the same database, at
// 2 and at 8 database threads, without and with insertion order kept (the ingest keeps the
// file's order, and DuckDB's reader loses parallelism for that, for its plain read too); the
// single statement the ingest replaced is measured beside them. The ratios of the medians of
// the repetitions are printed at the end, the ones at 2 threads last. Each runs 5 repetitions in
// random order unless the command line says otherwise, so that a busy machine's load falls on
// the ingest and its baselines alike.
// BM_Ingest2GB and BM_PlainReadCsv2GB (run them alone with --benchmark_filter=2GB) read a
// generated 2 GB file and report the peak memory the database accounts for (bounded by its
// 256 MB limit) and the process's peak resident memory while they run.
#include "core/qel_crypto.h"
#include "platform/os/os.h"
#include "storage/db.h"
#include "storage/db_query_assets.h"
#include "storage/db_query_assets_testing.h"

#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

const char* const USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
constexpr int ROWS = 1000000;

struct Times {
    std::vector<double> ms;  // each run's mean time
};

struct Bench {
    std::string dir;
    std::string csv;
    Db* db = nullptr;
    DatasetSchema schema = {};
    std::map<std::string, Times> times;  // by benchmark family and thread count ("ingest/2")
} g;

void generate(const std::string& path, int64_t rows)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fputs("id,name,city,price,qty,amount,ordered,due,note,code\n", f);
    const char* cities[] = {"Paris", "Lyon", "Oslo", "Rome", "Kyoto", "Lima", "Quito", "Perth"};
    for (int64_t j = 0; j < rows; j++) {
        int i = (int)(j % 2000000000);
        fprintf(f, "%d,Customer %d,%s,\"$%d,%03d.%02d\", %d ,\xE2\x82\xAC %d,2024-%02d-%02d,2025-%02d-%02d,\"note, %d\",C%07d\n",
                i, i % 5000, cities[i % 8], (i % 97) + 1, i % 1000, i % 100, i % 50, i * 3 % 100000,
                i % 12 + 1, i % 28 + 1, (i + 5) % 12 + 1, (i + 3) % 28 + 1, i, i);
    }
    if (fclose(f) != 0) abort();
}

void setup_once()
{
    if (g.db) return;
    char templ[] = "/tmp/brindlecot-bench-XXXXXX";
    if (!mkdtemp(templ)) abort();
    g.dir = templ;
    g.csv = g.dir + "/orders.csv";
    generate(g.csv, ROWS);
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

void set_threads(int64_t n) { exec("SET threads = " + std::to_string(n) + ";"); }

using IngestFn = int (*)(Db*, duckdb_connection, Arena*, const char*, const char*, const char*,
                         const DatasetSchema*, uint64_t*, IngestError*);

void run_ingest(benchmark::State& state, IngestFn fn)
{
    setup_once();
    set_threads(state.range(0));
    for (auto _ : state) {
        char id[37];
        qel_uuid_v4(id);
        Arena arena = {};
        uint64_t rows = 0;
        IngestError err = {};
        int rc = fn(g.db, db_duckdb_conn(g.db), &arena, id, USER, g.csv.c_str(), &g.schema, &rows, &err);
        state.PauseTiming();
        if (rc != 0 || rows != ROWS) {
            state.SkipWithError("ingest failed");
            break;
        }
        db_drop_dataset_table(g.db, db_duckdb_conn(g.db), id);
        arena_free(&arena);
        state.ResumeTiming();
    }
    set_threads(2);
    state.counters["rows"] = ROWS;
}

void BM_Ingest(benchmark::State& state) { run_ingest(state, ingest_csv_path); }
void BM_IngestSingleStatement(benchmark::State& state) { run_ingest(state, ingest_csv_path_single_statement); }

void plain_read_csv(benchmark::State& state, bool keep_order)
{
    setup_once();
    set_threads(state.range(0));
    if (keep_order) exec("SET preserve_insertion_order = true;");
    for (auto _ : state) {
        exec("CREATE TABLE plain AS SELECT * FROM read_csv('" + g.csv + "');");
        state.PauseTiming();
        exec("DROP TABLE plain;");
        state.ResumeTiming();
    }
    if (keep_order) exec("SET preserve_insertion_order = false;");
    set_threads(2);
    state.counters["rows"] = ROWS;
}

void BM_PlainReadCsv(benchmark::State& state) { plain_read_csv(state, false); }
void BM_PlainReadCsvOrdered(benchmark::State& state) { plain_read_csv(state, true); }

// The ingest's own pass over the file before the database reads it: the encoding of the whole
// file and its header (part of BM_Ingest's time).
void BM_CsvFileHeader(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) {
        Arena arena = {};
        CsvFileHeader h;
        if (csv_file_header(&arena, g.csv.c_str(), &h) != 0) state.SkipWithError("header failed");
        arena_free(&arena);
    }
}

BENCHMARK(BM_CsvFileHeader)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Ingest)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainReadCsv)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainReadCsvOrdered)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IngestSingleStatement)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Peak resident memory of the process and peak memory the database accounts for (its buffer
// manager, which the memory limit bounds), sampled every 20 ms on a connection of its own
// while `work` runs.
struct Peaks {
    int64_t rss_before = 0, rss_peak = 0, db_peak = 0;
};

template <typename Work>
Peaks sample_peaks(Work work)
{
    Peaks p;
    p.rss_before = p.rss_peak = os_resident_bytes();
    duckdb_connection probe = nullptr;
    if (duckdb_connect(db_get_duckdb_database(g.db), &probe) != DuckDBSuccess) abort();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            int64_t r = os_resident_bytes();
            if (r > p.rss_peak) p.rss_peak = r;
            duckdb_result res;
            if (duckdb_query(probe, "SELECT sum(memory_usage_bytes) FROM duckdb_memory();", &res) == DuckDBSuccess) {
                int64_t m = duckdb_value_int64(&res, 0, 0);
                if (m > p.db_peak) p.db_peak = m;
            }
            duckdb_destroy_result(&res);
            usleep(20000);
        }
    });
    work();
    done.store(true);
    sampler.join();
    duckdb_disconnect(&probe);
    return p;
}

void report_peaks(benchmark::State& state, const Peaks& p, int64_t file_bytes)
{
    state.counters["file_MB"] = (double)file_bytes / 1e6;
    state.counters["rss_before_MB"] = (double)p.rss_before / 1e6;
    state.counters["rss_peak_MB"] = (double)p.rss_peak / 1e6;
    state.counters["db_peak_MB"] = (double)p.db_peak / 1e6;
}

const std::string& big_file()
{
    static std::string big;
    if (big.empty()) {
        big = g.dir + "/big.csv";
        generate(big, 20500000);
    }
    return big;
}

// A 2 GB file of the same shape, ingested once at the configured 2 threads and 256 MB, with
// the numbering checked afterwards; beside it the plain read of the same file.
void BM_Ingest2GB(benchmark::State& state)
{
    setup_once();
    const std::string& big = big_file();
    int64_t file_bytes = (int64_t)std::filesystem::file_size(big);
    for (auto _ : state) {
        char id[37];
        qel_uuid_v4(id);
        Arena arena = {};
        uint64_t rows = 0;
        IngestError err = {};
        int rc = -1;
        Peaks p = sample_peaks([&] {
            rc = ingest_csv_path(g.db, db_duckdb_conn(g.db), &arena, id, USER, big.c_str(), &g.schema, &rows, &err);
        });
        state.PauseTiming();
        if (rc != 0) {
            state.SkipWithError("ingest failed");
            break;
        }
        std::string d = std::string("d_") + id;
        for (char& c : d)
            if (c == '-') c = '_';
        duckdb_result r;
        if (duckdb_query(db_duckdb_conn(g.db), ("SELECT count(*) FROM " + d + " WHERE CAST(id AS BIGINT) + 1 <> row_number").c_str(),
                         &r) == DuckDBError ||
            duckdb_value_int64(&r, 0, 0) != 0)
            state.SkipWithError("rows are not numbered in file order");
        duckdb_destroy_result(&r);
        state.counters["rows"] = (double)rows;
        report_peaks(state, p, file_bytes);
        db_drop_dataset_table(g.db, db_duckdb_conn(g.db), id);
        arena_free(&arena);
        state.ResumeTiming();
    }
}

void BM_PlainReadCsv2GB(benchmark::State& state)
{
    setup_once();
    const std::string& big = big_file();
    int64_t file_bytes = (int64_t)std::filesystem::file_size(big);
    for (auto _ : state) {
        Peaks p = sample_peaks([&] { exec("CREATE TABLE plain AS SELECT * FROM read_csv('" + big + "');"); });
        state.PauseTiming();
        exec("DROP TABLE plain;");
        report_peaks(state, p, file_bytes);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Ingest2GB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1)->UseRealTime();
BENCHMARK(BM_PlainReadCsv2GB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1)->UseRealTime();

// Keeps the mean real time of each benchmark and thread count for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string name = r.benchmark_name();
            std::string family = name.substr(0, name.find('/'));
            size_t slash = name.find('/');
            std::string threads = slash == std::string::npos ? "" : name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
            Times& t = g.times[family + "/" + threads];
            t.ms.push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double median_ms(const std::string& key)
{
    auto it = g.times.find(key);
    if (it == g.times.end() || it->second.ms.empty()) return 0;
    std::vector<double> v = it->second.ms;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bench_init_with_repetitions(argc, argv, true);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The target is at 2 threads, the database's configuration: printed last.
    for (const char* threads : {"8", "2"}) {
        double plain = median_ms(std::string("BM_PlainReadCsv/") + threads);
        double ordered = median_ms(std::string("BM_PlainReadCsvOrdered/") + threads);
        double ingest = median_ms(std::string("BM_Ingest/") + threads);
        double single = median_ms(std::string("BM_IngestSingleStatement/") + threads);
        std::string at = std::string(" at ") + threads + " threads";
        if (plain > 0 && single > 0) {
            printf("single statement / plain read_csv at %s threads: %.2f (%.0f ms / %.0f ms)\n", threads,
                   single / plain, single, plain);
            bench_table_row_reported(("single statement / plain read_csv" + at).c_str(), single / plain);
        }
        if (plain > 0 && ingest > 0) {
            printf("ingest / plain read_csv at %s threads: %.2f (reported; %.0f ms / %.0f ms)\n", threads,
                   ingest / plain, ingest, plain);
            bench_table_row_reported(("ingest / plain read_csv" + at).c_str(), ingest / plain);
        }
        if (ordered > 0 && ingest > 0) {
            printf("ingest / plain read_csv with insertion order kept at %s threads: %.2f (target <= 1.3 at 2 "
                   "threads; %.0f ms / %.0f ms)\n",
                   threads, ingest / ordered, ingest, ordered);
            std::string what = "ingest / plain read_csv in insertion order" + at;
            if (strcmp(threads, "2") == 0) bench_table_row(what.c_str(), ingest / ordered, 1.3);
            else bench_table_row_reported(what.c_str(), ingest / ordered);
        }
    }
    if (g.db) db_destroy(g.db);
    if (!g.dir.empty()) std::filesystem::remove_all(g.dir);  // the 2 GB file too
    benchmark::Shutdown();
    return 0;
}
