// Legend counts of a two-file map: 1,000,000 rows of 100,000 labels joined on a key to 10,000
// rows of 1,000 column labels (100,000 cells), 16 states and 10,000 manual cell states. Mode 0
// (each cell under its winning state) beside the plainest DuckDB statement over the same
// join without states: a COUNT(*) of the cells; mode 4 (every state of a cell) reported too.
// Object grain: modes 1-3 (objects of the data, of values, of both) on one-file maps of 42,000
// and 1,000,000 rows, each beside mode 0 (the grid form) of the same map with the same 16
// states. Growth: mode 0 of one-file maps of 160,000, 320,000 and 640,000 rows, the time per
// row of the largest against the smallest. Medians of the repetitions and their ratios are
// printed at the end. Each map is made when a benchmark first reads it.
#include "bench_data_files.h"
#include "bench_medians.h"
#include "queries/db_query_cells.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

enum { ROWS = 1000000, LABELS = 100000, COL_ROWS = 10000, COL_LABELS = 1000, STATES = 16, MANUAL = 10000 };
enum { ONE_SMALL = 42000, ONE_LARGE = 1000000 };
enum { GROW_SMALL = 160000, GROW_MID = 320000, GROW_LARGE = 640000 };

const char* const USER = "11111111-1111-4111-8111-111111111111";

struct Fixture {
    Db* db = nullptr;
    std::string dir;
    std::string rows_id, cols_id;
    std::map<int, std::string> one_file_ids;  // one-file maps by rows: label x col of each row
    std::string rows_serve, cols_serve;
    Arena arena = {};
    std::deque<std::string> texts;
    std::vector<std::vector<DbDerivedNode>> trees;
    std::vector<ManualCellStateRow> manual;
};

Fixture& fixture()
{
    static Fixture f;
    if (!f.db) f.db = bench_db_create("/tmp/brindlecot-counts-bench-XXXXXX", &f.dir);
    return f;
}

Fixture& two_file_fixture()
{
    Fixture& f = fixture();
    if (!f.rows_id.empty()) return f;
    // Every row joins one column row and each label lands in one cell.
    bench_add_keyed_two_file_map(f.db, &f.arena, USER, ROWS, LABELS, COL_ROWS, COL_LABELS, 0, &f.rows_id, &f.cols_id);
    f.rows_serve = bench_serve_table(f.rows_id);
    f.cols_serve = bench_serve_table(f.cols_id);
    // Manual states on existing cells: label n sits in column c(n % 1000).
    for (int m = 0; m < MANUAL; m++) {
        int label = (m * 7919) % LABELS;
        uint64_t rh = bench_first_u64(f.db, "SELECT hash('label " + std::to_string(label) + "'::VARCHAR)");
        uint64_t ch = bench_first_u64(f.db, "SELECT hash('c" + std::to_string(label % COL_LABELS) + "'::VARCHAR)");
        f.texts.push_back("s" + std::to_string(m % STATES));
        f.manual.push_back({rh, ch, f.texts.back().c_str()});
    }
    return f;
}

const std::string& one_file_id(int rows)
{
    Fixture& f = fixture();
    std::string& id = f.one_file_ids[rows];
    if (id.empty())
        id = bench_add_one_file_map(f.db, &f.arena, USER, ("one_" + std::to_string(rows) + ".csv").c_str(), rows,
                                    COL_LABELS);
    return id;
}

// 16 states: even ones test the row file's amount, odd ones the column label. The one-file
// maps name their file on both axes and have no manual states (object modes ignore them).
std::unique_ptr<DbStateCountsReq> counts_req(Fixture& f, uint8_t mode, const std::string& rows_id,
                                             const std::string& cols_id, bool manual)
{
    auto r = std::make_unique<DbStateCountsReq>();
    bench_two_file_axes(r.get(), USER, rows_id, cols_id);
    r->count_mode = mode;
    f.trees.assign(STATES, std::vector<DbDerivedNode>(1));
    for (int s = 0; s < STATES; s++) {
        DbDerivedNode& n = f.trees[s][0];
        n = DbDerivedNode{};
        n.node_type = DERIVED_NODE_COND;
        bool rows = s % 2 == 0;
        f.texts.push_back(rows ? std::to_string(900 - s * 50) : "c" + std::to_string(s * 37));
        n.attribute = rows ? "amount" : "col";
        n.op = rows ? 2 : 4;
        n.value = f.texts.back().c_str();
        n.value_type = rows ? 1 : 0;
        n.asset_id = rows ? rows_id.c_str() : cols_id.c_str();
        f.texts.push_back("s" + std::to_string(s));
        DbStateDef& d = r->states[s];
        d.id = f.texts.back().c_str();
        d.nodes = f.trees[s].data();
        d.node_count = 1;
        r->legend_state_ids[s] = d.id;
    }
    r->state_count = STATES;
    r->legend_count = STATES;
    if (manual) {
        r->manual_states = f.manual.data();
        r->manual_state_count = MANUAL;
    }
    return r;
}

void counts(benchmark::State& state, uint8_t mode)
{
    Fixture& f = two_file_fixture();
    auto req = counts_req(f, mode, f.rows_id, f.cols_id, true);
    DbStateCountsOut out;
    if (db_get_state_counts(f.db, &f.arena, req.get(), &out) != 0 || out.total != LABELS) abort();
    for (auto _ : state) {
        arena_reset(&f.arena);
        if (db_get_state_counts(f.db, &f.arena, req.get(), &out) != 0) abort();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

// Counts of a one-file map of `rows` rows in `mode`.
void one_file_counts(benchmark::State& state, int rows, uint8_t mode)
{
    Fixture& f = fixture();
    const std::string& id = one_file_id(rows);
    auto req = counts_req(f, mode, id, id, false);
    DbStateCountsOut out;
    // A failure (DuckDB's memory limit) is reported and the other benchmarks still run.
    if (db_get_state_counts(f.db, &f.arena, req.get(), &out) != 0 || out.total <= 0) {
        state.SkipWithError("the counts failed");
        return;
    }
    for (auto _ : state) {
        arena_reset(&f.arena);
        if (db_get_state_counts(f.db, &f.arena, req.get(), &out) != 0) {
            state.SkipWithError("the counts failed");
            break;
        }
    }
    state.counters["total"] = (double)out.total;
    state.SetItemsProcessed(state.iterations() * rows);
}

// Mode 0 of a one-file map at three sizes: its time per row should not grow with the rows.
void BM_OneFileGrowGrid160k(benchmark::State& s) { one_file_counts(s, GROW_SMALL, 0); }
void BM_OneFileGrowGrid320k(benchmark::State& s) { one_file_counts(s, GROW_MID, 0); }
void BM_OneFileGrowGrid640k(benchmark::State& s) { one_file_counts(s, GROW_LARGE, 0); }

#define ONE_FILE_COUNTS(size, rows)                                                                     \
    void BM_OneFile##size##Grid(benchmark::State& s) { one_file_counts(s, rows, 0); }                  \
    void BM_OneFile##size##Mode1(benchmark::State& s) { one_file_counts(s, rows, 1); }                 \
    void BM_OneFile##size##Mode2(benchmark::State& s) { one_file_counts(s, rows, 2); }                 \
    void BM_OneFile##size##Mode3(benchmark::State& s) { one_file_counts(s, rows, 3); }                 \
    BENCHMARK(BM_OneFile##size##Grid)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();  \
    BENCHMARK(BM_OneFile##size##Mode1)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime(); \
    BENCHMARK(BM_OneFile##size##Mode2)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime(); \
    BENCHMARK(BM_OneFile##size##Mode3)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

void BM_CountsMode0(benchmark::State& state) { counts(state, 0); }
void BM_CountsMode4(benchmark::State& state) { counts(state, 4); }

void BM_PlainJoinCount(benchmark::State& state)
{
    Fixture& f = two_file_fixture();
    std::string sql = bench_plain_join_count_sql(f.rows_serve, f.cols_serve);
    if (bench_first_u64(f.db, sql) != LABELS) abort();
    for (auto _ : state) bench_run_sql(f.db, sql);
    state.SetItemsProcessed(state.iterations() * ROWS);
}

BENCHMARK(BM_PlainJoinCount)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CountsMode0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CountsMode4)->Unit(benchmark::kMillisecond)->MinTime(2.0);
ONE_FILE_COUNTS(42k, ONE_SMALL)
ONE_FILE_COUNTS(1M, ONE_LARGE)
BENCHMARK(BM_OneFileGrowGrid160k)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_OneFileGrowGrid320k)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_OneFileGrowGrid640k)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    db_queries_register_storage_callbacks();
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    double plain = reporter.median("BM_PlainJoinCount"), m0 = reporter.median("BM_CountsMode0");
    if (plain > 0 && m0 > 0) {
        printf("two-file mode 0 / plain join count: %.2f (target <= 2; median %.1f ms / %.1f ms)\n", m0 / plain, m0,
               plain);
        bench_table_row("two-file cells counts / plain join count", m0 / plain, 2);
    }
    for (const char* size : {"42k", "1M"}) {
        double grid = reporter.median(std::string("BM_OneFile") + size + "Grid");
        for (int mode = 1; mode <= 3; mode++) {
            double m = reporter.median(std::string("BM_OneFile") + size + "Mode" + std::to_string(mode));
            if (!(grid > 0 && m > 0)) continue;
            printf("one-file %s rows, mode %d / grid form: %.2f (target <= 2; median %.1f ms / %.1f ms)\n", size, mode,
                   m / grid, m, grid);
            std::string what = std::string("one-file ") + size + " mode " + std::to_string(mode) + " / grid form";
            bench_table_row(what.c_str(), m / grid, 2);
        }
    }
    const struct {
        const char* name;
        int rows;
    } grow[] = {{"BM_OneFileGrowGrid160k", GROW_SMALL}, {"BM_OneFileGrowGrid320k", GROW_MID},
                {"BM_OneFileGrowGrid640k", GROW_LARGE}};
    for (const auto& g : grow) {
        double ms = reporter.median(g.name);
        if (ms > 0) printf("one-file grid counts, %d rows: %.1f ms, %.3f us per row\n", g.rows, ms, ms * 1000 / g.rows);
    }
    double small = reporter.median(grow[0].name), large = reporter.median(grow[2].name);
    if (small > 0 && large > 0) {
        double ratio = (large / GROW_LARGE) / (small / GROW_SMALL);
        printf("one-file grid counts, time per row at 640k / at 160k rows: %.2f (target <= 1.3)\n", ratio);
        bench_table_row("one-file grid counts per row, 640k / 160k rows", ratio, 1.3);
    }
    Fixture& f = fixture();
    bench_db_destroy(f.db, &f.arena, f.dir);
    benchmark::Shutdown();
    return 0;
}
