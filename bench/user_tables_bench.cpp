// Writing one state to 4,096 cells and to 4,096 labels, each beside the plainest way its
// database can store the same rows in the same run:
// - cells: db_assign_cell_state_bulk against one prepared single-row INSERT of the same text,
//   stepped 4,096 times inside one transaction, into the same SQLite table;
// - labels: db_assign_label_state_bulk against one prepared DuckDB INSERT OR REPLACE executed
//   per key inside one transaction, and (for scale) an appender load of the same rows.
// Every timed run starts from an empty table (rows deleted outside the timing). The per-key
// baseline keeps a statement's memory per key until its transaction ends and does not fit in the
// program's 256 MB limit at 4,096 keys, so the whole run raises DuckDB's limit to 4 GB (the
// bulk path needs no more than the limit either way). Medians of the
// repetitions and the ratios are printed at the end; run with --benchmark_repetitions=N
// (default 3 here: the per-key baseline takes near a minute per run).
#include "core/arena.h"
#include "queries/db_query_cell_states.h"
#include "queries/db_query_label_states.h"
#include "storage/db.h"
#include "storage/qel_db_duckdb.h"
#include "storage/qel_db_sqlite.h"

#include "bench_table.h"

#include <benchmark/benchmark.h>
#include <duckdb.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Both ids are 36-character UUID text, the length the SQLite baseline passes when it binds them.
// STATE is also parsed into g.state_id, so the bulk and plain runs assign the same state.
const char* const USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
const char* const STATE = "1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d";
constexpr int CELLS = 4096;

// Shared by the benchmarks, the reporter and main. setup_once fills it on first use, RatioReporter
// adds to runs_ms, and main reads the medians and then tears it down. A null db means that no
// benchmark has run.
struct Bench {
    std::string dir;
    Db* db = nullptr;
    Arena arena = {};
    // The 16-byte form of STATE, which the bulk calls take; the baselines bind the text form.
    uint8_t state_id[16];
    std::vector<uint64_t> rows, cols, keys;
    std::map<std::string, std::vector<double>> runs_ms;
} g;

void sqlite_exec(const char* sql)
{
    if (db_sqlite_exec(g.db, sql) != 0) abort();
}

void duck_exec(const char* sql)
{
    if (db_duck_run(db_duckdb_conn(g.db), sql, "bench") != 0) abort();
}

// Called at the top of each benchmark, because the library may enter a benchmark function several
// times and a filter may leave out the first one. The non-null g.db makes later calls return at
// once.
void setup_once()
{
    if (g.db) return;
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char templ[] = "/tmp/brindlecot-bench-XXXXXX";
    if (!mkdtemp(templ)) abort();
    g.dir = templ;
    int rc = -1;
    g.db = db_create((g.dir + "/data").c_str(), &rc);
    if (rc != 0) abort();
    duck_exec("SET memory_limit = '4GB'");
    sqlite_exec((std::string("INSERT INTO states (id, user_id, name) VALUES ('") + STATE + "', '" + USER + "', 'S');")
                    .c_str());
    if (db_uuid_from_str(STATE, g.state_id) != 0) abort();
    for (int i = 0; i < CELLS; i++) {
        // Multiplying by an odd constant modulo 2^64 maps different inputs to different results,
        // so the 4,096 row hashes are distinct, and so are the keys below. Duplicates would make
        // the stored row count fall short of CELLS.
        g.rows.push_back(0x9E3779B97F4A7C15ull * (uint64_t)(i + 1));
        // Columns cycle through 1 to 64: i = 63 gives 64 and i = 64 gives 1 again, so each column
        // gets 64 cells.
        g.cols.push_back((uint64_t)(i % 64) + 1);
        g.keys.push_back(0xC2B2AE3D27D4EB4Full * (uint64_t)(i + 1));
    }
}

// Leftover rows would change what is measured: the plain cell INSERT skips conflicting rows, and
// the label INSERT replaces them.
void clear_cells() { sqlite_exec("DELETE FROM cell_state_assignments;"); }
void clear_labels() { duck_exec("DELETE FROM label_state_assignments"); }

void BM_CellStateBulk(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) {
        state.PauseTiming();
        clear_cells();
        // Reset with the clock stopped, so that what one bulk call takes from the arena does not
        // pile up over the iterations.
        arena_reset(&g.arena);
        state.ResumeTiming();
        uint64_t written = 0;
        // The count is checked as well as the return code, since a run that stored fewer rows
        // would look faster than it is. A run marked with an error is also kept out of the
        // medians.
        if (db_assign_cell_state_bulk(g.db, &g.arena, USER, g.rows.data(), g.cols.data(), CELLS, g.state_id,
                                      &written) != 0 ||
            written != CELLS) {
            state.SkipWithError("bulk failed");
            break;
        }
    }
    state.counters["rows"] = CELLS;
}

void BM_CellStatePlain(benchmark::State& state)
{
    setup_once();
    sqlite3* conn = db_sqlite_conn(g.db);
    for (auto _ : state) {
        state.PauseTiming();
        clear_cells();
        state.ResumeTiming();
        sqlite3_stmt* st = nullptr;
        // Without an explicit transaction SQLite would commit after each step, and the baseline
        // would mostly measure 4,096 commits.
        sqlite_exec("BEGIN;");
        if (sqlite3_prepare_v2(conn,
                               "INSERT INTO cell_state_assignments (user_id,row_hash,col_hash,state_id) VALUES "
                               "(?,?,?,?) ON CONFLICT DO NOTHING;",
                               -1, &st, nullptr) != SQLITE_OK)
            abort();
        for (int i = 0; i < CELLS; i++) {
            sqlite3_bind_text(st, 1, USER, 36, SQLITE_STATIC);
            // SQLite integers are signed, so a hash with its top bit set is stored as a negative
            // number with the same 64 bits. The first row hash, for i = 0, is such a value.
            sqlite3_bind_int64(st, 2, (int64_t)g.rows[i]);
            sqlite3_bind_int64(st, 3, (int64_t)g.cols[i]);
            sqlite3_bind_text(st, 4, STATE, 36, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) abort();
            // A stepped statement must be reset before its parameters can be bound again for the
            // next row.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite_exec("COMMIT;");
    }
    state.counters["rows"] = CELLS;
}

void BM_LabelStateBulk(benchmark::State& state)
{
    setup_once();
    for (auto _ : state) {
        state.PauseTiming();
        clear_labels();
        arena_reset(&g.arena);
        state.ResumeTiming();
        DbLabelStateBulkReq req = {USER, "label", g.keys.data(), CELLS, {}};
        memcpy(req.state_id, g.state_id, 16);
        uint64_t written = 0;
        if (db_assign_label_state_bulk(g.db, &g.arena, &req, &written) != 0 || written != CELLS) {
            state.SkipWithError("bulk failed");
            break;
        }
    }
    state.counters["rows"] = CELLS;
}

void BM_LabelStatePlain(benchmark::State& state)
{
    setup_once();
    duckdb_connection conn = db_duckdb_conn(g.db);
    for (auto _ : state) {
        state.PauseTiming();
        clear_labels();
        state.ResumeTiming();
        duckdb_prepared_statement ps = nullptr;
        if (duckdb_prepare(conn,
                           "INSERT OR REPLACE INTO label_state_assignments (user_id, entity_type, entity_key, "
                           "state_id, modified_at) VALUES (?, ?, ?, ?, current_timestamp)",
                           &ps) == DuckDBError)
            abort();
        duck_exec("BEGIN TRANSACTION");
        for (int i = 0; i < CELLS; i++) {
            duckdb_bind_varchar(ps, 1, USER);
            duckdb_bind_varchar(ps, 2, "label");
            duckdb_bind_uint64(ps, 3, g.keys[i]);
            duckdb_bind_varchar(ps, 4, STATE);
            // The result struct is owned by the caller even for an INSERT, so it is destroyed for
            // each key.
            duckdb_result res;
            if (duckdb_execute_prepared(ps, &res) == DuckDBError) abort();
            duckdb_destroy_result(&res);
        }
        duck_exec("COMMIT");
        duckdb_destroy_prepare(&ps);
    }
    state.counters["rows"] = CELLS;
}

void BM_LabelStateAppender(benchmark::State& state)
{
    setup_once();
    duckdb_connection conn = db_duckdb_conn(g.db);
    for (auto _ : state) {
        state.PauseTiming();
        clear_labels();
        state.ResumeTiming();
        duckdb_appender app = nullptr;
        if (duckdb_appender_create(conn, nullptr, "label_state_assignments", &app) == DuckDBError) abort();
        for (int i = 0; i < CELLS; i++) {
            // The appender matches values to columns by position, so these five appends must
            // follow the table's column order. The last column is left null, where the prepared
            // INSERT computes a timestamp.
            duckdb_append_varchar(app, USER);
            duckdb_append_varchar(app, "label");
            duckdb_append_uint64(app, g.keys[i]);
            duckdb_append_varchar(app, STATE);
            duckdb_append_null(app);
            if (duckdb_appender_end_row(app) == DuckDBError) abort();
        }
        // Destroying the appender flushes the rows it still buffers, so this belongs inside the
        // timing, and a failed flush shows up here.
        if (duckdb_appender_destroy(&app) == DuckDBError) abort();
    }
    state.counters["rows"] = CELLS;
}

// Fixed iteration counts stop the library from rerunning these slow bodies to find a count of its
// own. Real time is used so that waiting on the disk and work on other threads count too.
BENCHMARK(BM_CellStateBulk)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_CellStatePlain)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_LabelStateBulk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LabelStatePlain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LabelStateAppender)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps every repetition's mean real time per benchmark for the closing medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // Repetitions also produce aggregate rows such as mean and stddev; taking those in
            // would mix them with the samples.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            std::string name = r.benchmark_name();
            // The library appends settings to the name, as in
            // "BM_CellStateBulk/iterations:10/real_time". Cutting at the first slash leaves the
            // plain name that main looks up.
            name = name.substr(0, name.find('/'));
            // This time is per iteration and in the benchmark's own unit, so runs_ms holds
            // milliseconds only while each registration above keeps kMillisecond.
            g.runs_ms[name].push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Takes a copy, so sorting leaves the samples in order. An even count averages the middle two: 1,
// 2, 3, 10 gives 2.5. No samples give 0, which main treats as "did not run".
double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=3";
    bool has_reps = false;
    // 23 is the length of the flag's name without its value, so a count given by the user, such as
    // "--benchmark_repetitions=5", suppresses the default.
    for (int i = 1; i < argc; i++) has_reps = has_reps || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!has_reps) args.push_back(reps.data());
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark left out by a filter has no entry; operator[] then creates an empty one and its
    // median is 0. The checks below skip a ratio unless both of its sides ran, which also avoids
    // dividing by zero.
    double cb = median(g.runs_ms["BM_CellStateBulk"]), cp = median(g.runs_ms["BM_CellStatePlain"]);
    double lb = median(g.runs_ms["BM_LabelStateBulk"]), lp = median(g.runs_ms["BM_LabelStatePlain"]);
    double la = median(g.runs_ms["BM_LabelStateAppender"]);
    if (cb > 0 && cp > 0) {
        printf("cell states: bulk / plain inserts: %.2f (median %.2f ms / %.2f ms; target <= 1.3)\n", cb / cp, cb, cp);
        bench_table_row("cell states bulk / plain inserts", cb / cp, 1.3);
    }
    if (lb > 0 && lp > 0) {
        printf("label states: bulk / plain INSERT OR REPLACE: %.4f (median %.1f ms / %.1f ms; target <= 1.2)\n", lb / lp,
               lb, lp);
        bench_table_row("label states bulk / plain INSERT OR REPLACE", lb / lp, 1.2);
    }
    if (lb > 0 && la > 0) {
        printf("label states: bulk / appender load: %.1f (appender median %.2f ms)\n", lb / la, la);
        bench_table_row_reported("label states bulk / appender load", lb / la);
    }
    arena_free(&g.arena);
    // The database is closed before its directory is deleted. If no benchmark ran, db is null and
    // dir is empty, and both steps are skipped.
    if (g.db) db_destroy(g.db);
    if (!g.dir.empty()) std::filesystem::remove_all(g.dir);
    benchmark::Shutdown();
    return 0;
}
