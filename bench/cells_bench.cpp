// The cells query of a 100 x 60 window with warm label tables, beside the plainest DuckDB
// statement that does the same work in the same run: a join of the serve tables restricted to
// the window's labels and grouped per cell with the same SUM. Two maps: two files of 1,000,000
// rows / 100,000 labels and 10,000 rows / 1,000 labels, and a matrix map of 200,000 rows; and
// the two-file map with 16 legend states beside the same query without states, and with a chain
// of 64 states each reading the previous one twice beside 64 independent states. Object grain:
// the free-layout cells of the whole of one-file maps of 42,000 and 1,000,000 rows (every row
// an object) beside the grid cells of the same map. The repetitions run in random order, and
// their medians and the ratios of those are printed at the end.
#include "core/arena.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"
#include "storage/db.h"
#include "storage/db_query_assets.h"
#include "storage/db_serve.h"
#include "storage/qel_db.h"

#include "bench_medians.h"

#include "bench_data_files.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Each of the 50,000 keys of the matrix file falls on exactly 4 of these rows (200,000 / 50,000),
// so its self-join on the key makes 16 pairs per key, 800,000 in all.
enum { MATRIX_ROWS = 200000 };
// The window covers row positions 50,000 to 50,099 and column positions 0 to 59, at most 6,000
// cells. STATES and CHAIN also index the request's fixed state and legend arrays, so those arrays
// must have room for the larger of the two.
enum { WIN_ROW = 50000, WIN_ROWS = 100, WIN_COLS = 60, STATES = 16, CHAIN = 64 };
// ONE_SMALL is also the value one_file_req compares against to pick the file, so the row counts
// double as selectors.
enum { ONE_SMALL = 42000, ONE_LARGE = 1000000, ONE_COL_LABELS = 1000 };

const char* const USER = "11111111-1111-4111-8111-111111111111";

// State shared by all benchmarks of the process. Requests with states hold bare pointers into
// `nodes` and `texts`, so such a request is valid only until add_states or add_state_chain refills
// them; each benchmark therefore builds its states just before it runs.
struct Fixture {
    Db* db = nullptr;
    std::string dir;
    std::string rows_id, cols_id, matrix_id;
    std::string one_small_id, one_large_id;
    Arena arena = {};
    std::vector<DbDerivedNode> nodes;
    std::vector<std::string> texts;
};

// Builds the database and all four maps on the first call and returns the same object afterwards,
// with a non-null `db` as the mark that it is built. The cost falls in the untimed setup of
// whichever benchmark runs first.
Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-cells-bench-XXXXXX", &f.dir);
    bench_add_two_file_map(f.db, &f.arena, USER, &f.rows_id, &f.cols_id);
    const char* m_cols[] = {"key", "name", "amount"};
    const int m_types[] = {0, 0, 1};
    // range() leaves out its end, hence the + 1 to get rows 1 to 200,000. The names are padded to
    // five digits, so their text order is also their numeric order, and the modulus allows at most
    // 20,000 distinct ones.
    f.matrix_id = bench_add_data_file(f.db, &f.arena, USER, "matrix.csv", m_cols, m_types, 3,
                           "SELECT i, 'm' || (i % 50000), 'n' || lpad(CAST(hash(i) % 20000 AS VARCHAR), 5, '0'), i % 100 "
                           "FROM range(1, " + std::to_string(MATRIX_ROWS + 1) + ") t(i);");
    f.one_small_id = bench_add_one_file_map(f.db, &f.arena, USER, "one_small.csv", ONE_SMALL, ONE_COL_LABELS);
    f.one_large_id = bench_add_one_file_map(f.db, &f.arena, USER, "one_large.csv", ONE_LARGE, ONE_COL_LABELS);
    return f;
}

// Base request for the two-file benchmarks, and the starting point of matrix_req. The bounds are
// built from the same constants as the WHERE clause in BM_PlainJoinTwoFiles; both must describe
// one window for the ratio to mean anything.
std::unique_ptr<DbCellsRangeReq> two_file_req(Fixture& f)
{
    auto r = std::make_unique<DbCellsRangeReq>();
    bench_two_file_axes(r.get(), USER, f.rows_id, f.cols_id);
    r->row_start = WIN_ROW;
    r->row_end = WIN_ROW + WIN_ROWS;
    r->col_start = 0;
    r->col_end = WIN_COLS;
    r->display_columns[0] = {"amount", DB_DISPLAY_NUMBER, 0};
    r->display_column_count = 1;
    return r;
}

// Reuses the column range and display column of two_file_req and points both axes at the one
// matrix file. The row range has to be replaced: with at most 20,000 distinct names, a window
// starting at 50,000 would lie past the last row label.
std::unique_ptr<DbCellsRangeReq> matrix_req(Fixture& f)
{
    auto r = two_file_req(f);
    db_uuid_from_str(f.matrix_id.c_str(), r->row_asset_id);
    db_uuid_from_str(f.matrix_id.c_str(), r->col_asset_id);
    r->row_name = "name";
    r->col_name = "name";
    r->col_common_key = "";
    r->row_start = 10000;
    r->row_end = 10000 + WIN_ROWS;
    return r;
}

// The whole of a one-file map of `rows` rows, in free layout (`objects`) or as a grid.
std::unique_ptr<DbCellsRangeReq> one_file_req(Fixture& f, int rows, bool objects)
{
    auto r = std::make_unique<DbCellsRangeReq>();
    // Every row count other than ONE_SMALL selects the large file, so callers must pass one of the
    // two constants.
    const std::string& id = rows == ONE_SMALL ? f.one_small_id : f.one_large_id;
    bench_two_file_axes(r.get(), USER, id, id);
    r->row_start = 0;
    // The row axis ends at a tenth of the rows: 4,200 for the small map and 100,000 for the large
    // one.
    r->row_end = rows / 10;
    r->col_start = 0;
    r->col_end = ONE_COL_LABELS;
    r->display_columns[0] = {"amount", DB_DISPLAY_NUMBER, 0};
    r->display_column_count = 1;
    r->objects = objects ? 1 : 0;
    return r;
}

// 16 single-condition states on the row file's amount, all in the legend.
void add_states(Fixture& f, DbCellsRangeReq* r)
{
    // assign() resets every node to its defaults, so nothing set by an earlier benchmark survives
    // in fields the loop below leaves alone.
    f.nodes.assign(STATES, DbDerivedNode{});
    f.texts.clear();
    f.texts.reserve(2 * STATES);
    // Texts go in pairs, id then value: state 3 gets "s3" and "18". All of them are pushed before
    // the second loop takes a c_str(), because a vector that grows moves its strings, and the
    // characters of a short string can move with it.
    for (int i = 0; i < STATES; i++) {
        f.texts.push_back("s" + std::to_string(i));
        f.texts.push_back(std::to_string(i * 6));
    }
    for (int i = 0; i < STATES; i++) {
        DbDerivedNode& n = f.nodes[i];
        n.node_type = 4;
        // The node is the root of its own one-node tree, so it has no parent index.
        n.parent_idx = -1;
        n.attribute = "amount";
        n.op = 0;
        n.value = f.texts[2 * i + 1].c_str();
        n.value_type = 1;
        r->states[i].id = f.texts[2 * i].c_str();
        r->states[i].name = r->states[i].id;
        r->states[i].nodes = &f.nodes[i];
        r->states[i].node_count = 1;
        r->legend_state_ids[i] = r->states[i].id;
    }
    r->state_count = STATES;
    r->legend_count = STATES;
}

// 64 legend states: independent single conditions on amount, or a chain in which state 0 is
// one condition and each later state reads the previous one twice (REF AND REF).
void add_state_chain(Fixture& f, DbCellsRangeReq* r, bool chain)
{
    // Each state owns three consecutive slots, state i those from 3 * i on. A single condition
    // uses only the first of them and leaves the other two at their defaults.
    f.nodes.assign(3 * CHAIN, DbDerivedNode{});
    f.texts.clear();
    f.texts.reserve(2 * CHAIN);
    for (int i = 0; i < CHAIN; i++) {
        f.texts.push_back("c" + std::to_string(i));
        f.texts.push_back(std::to_string(i));
    }
    for (int i = 0; i < CHAIN; i++) {
        DbDerivedNode* n = &f.nodes[3 * i];
        DbStateDef& d = r->states[i];
        d = DbStateDef{};
        d.id = f.texts[2 * i].c_str();
        d.name = d.id;
        d.nodes = n;
        // State 0 has no predecessor to read, so it is a plain condition in both variants and ends
        // the chain.
        if (!chain || i == 0) {
            n[0].node_type = 4;
            n[0].parent_idx = -1;
            n[0].attribute = "amount";
            n[0].op = 0;
            n[0].value = f.texts[2 * i + 1].c_str();
            n[0].value_type = 1;
            d.node_count = 1;
        } else {
            // Substituting each reference by its definition would double the conditions at every
            // step, up to 2^63 copies for state 63. The ratio to the independent states therefore
            // shows whether a state's result is shared between its readers.
            n[0].node_type = 0;
            n[0].parent_idx = -1;
            // Child and parent indexes count from the state's own first node, not from the start
            // of f.nodes, because `d.nodes` points at that slice.
            n[0].first_child = 1;
            n[0].child_count = 2;
            for (int k = 1; k <= 2; k++) {
                n[k].node_type = 3;
                n[k].parent_idx = 0;
                // Names the previous state by its id text: state 5 reads texts[8], which is "c4".
                // Both children carry the same reference.
                n[k].ref_state_id = f.texts[2 * (i - 1)].c_str();
            }
            d.node_count = 3;
        }
        r->legend_state_ids[i] = d.id;
    }
    r->state_count = CHAIN;
    r->legend_count = CHAIN;
}

// Runs the query once and returns its cell count. The arena is emptied first so that memory does
// not pile up over the iterations, which also ends the life of whatever an earlier call left
// there. A failed query aborts the program, since its time would otherwise enter the medians as a
// valid one.
uint64_t cells(Fixture& f, const DbCellsRangeReq* req)
{
    arena_reset(&f.arena);
    DbCellsRangeOut out;
    if (db_get_map_cells_range(f.db, &f.arena, req, &out) != 0) abort();
    return out.count;
}

// The call before the loop is not timed: it gives the cell counter and leaves the label tables
// warm for the timed iterations. The other benchmarks that go through cells() follow the same
// pattern.
void BM_CellsTwoFiles(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = two_file_req(f);
    state.counters["cells"] = (double)cells(f, req.get());
    for (auto _ : state) cells(f, req.get());
}

// Only running the finished statement is timed; the label tables and the SQL text are made
// beforehand.
void BM_PlainJoinTwoFiles(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = two_file_req(f);
    std::string rl, cl;
    bench_cells_label_tables(f.db, &f.arena, req.get(), &rl, &cl, false);
    // The keys are compared trimmed and in lower case, while labels are matched exactly. The label
    // tables asked for with `false` are read through row_label and col_label, unlike the pair in
    // BM_PlainJoinMatrix, where both have a `label` column.
    std::string sql =
        "SELECT RL.row_idx, CL.col_idx, SUM(r.amount) FROM " + bench_serve_table(f.rows_id) + " r JOIN " + bench_serve_table(f.cols_id) +
        " c ON lower(trim(r.key)) = lower(trim(c.key)) JOIN " + rl + " RL ON RL.row_label = r.label JOIN " + cl +
        " CL ON CL.col_label = c.col WHERE RL.row_idx >= " + std::to_string(WIN_ROW) + " AND RL.row_idx < " +
        std::to_string(WIN_ROW + WIN_ROWS) + " AND CL.col_idx >= 0 AND CL.col_idx < " + std::to_string(WIN_COLS) +
        " GROUP BY RL.row_idx, CL.col_idx ORDER BY 1, 2";
    for (auto _ : state) bench_run_sql(f.db, sql);
}

void BM_CellsMatrix(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = matrix_req(f);
    state.counters["cells"] = (double)cells(f, req.get());
    for (auto _ : state) cells(f, req.get());
}

void BM_PlainJoinMatrix(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = matrix_req(f);
    std::string ml, cl;
    bench_cells_label_tables(f.db, &f.arena, req.get(), &ml, &cl, true);
    std::string s = bench_serve_table(f.matrix_id);
    // The file is joined to itself: e1 supplies the column label, e2 the row label and the amount.
    // The literal 10000 repeats the row start set in matrix_req, so the two must be changed
    // together.
    std::string sql = "SELECT RL.row_idx, CL.col_idx, SUM(e2.amount) FROM " + s + " e1 JOIN " + s +
                      " e2 ON lower(trim(e1.key)) = lower(trim(e2.key)) JOIN " + ml + " RL ON RL.label = e2.name JOIN " +
                      cl + " CL ON CL.label = e1.name WHERE RL.row_idx >= 10000 AND RL.row_idx < " +
                      std::to_string(10000 + WIN_ROWS) + " AND CL.col_idx >= 0 AND CL.col_idx < " +
                      std::to_string(WIN_COLS) + " GROUP BY RL.row_idx, CL.col_idx ORDER BY 1, 2";
    for (auto _ : state) bench_run_sql(f.db, sql);
}

void BM_CellsTwoFiles16States(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = two_file_req(f);
    add_states(f, req.get());
    state.counters["cells"] = (double)cells(f, req.get());
    for (auto _ : state) cells(f, req.get());
}

void BM_CellsTwoFiles64Independent(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = two_file_req(f);
    add_state_chain(f, req.get(), false);
    state.counters["cells"] = (double)cells(f, req.get());
    for (auto _ : state) cells(f, req.get());
}

void BM_CellsTwoFiles64Chain(benchmark::State& state)
{
    Fixture& f = fixture();
    auto req = two_file_req(f);
    add_state_chain(f, req.get(), true);
    state.counters["cells"] = (double)cells(f, req.get());
    for (auto _ : state) cells(f, req.get());
}

// Calls the query directly instead of through cells(), because that helper aborts on failure. No
// untimed call comes first, so the first run of the query is part of the measurement.
void one_file_cells(benchmark::State& state, int rows, bool objects)
{
    Fixture& f = fixture();
    auto req = one_file_req(f, rows, objects);
    // A failure (DuckDB's memory limit) is reported and the other benchmarks still run.
    DbCellsRangeOut out;
    for (auto _ : state) {
        arena_reset(&f.arena);
        if (db_get_map_cells_range(f.db, &f.arena, req.get(), &out) != 0) {
            // SkipWithError does not leave the loop by itself, so the return is needed; it also
            // keeps the counter below from reading an `out` that a failed query may not have
            // filled.
            state.SkipWithError("the cells query failed");
            return;
        }
    }
    state.counters["cells"] = (double)out.count;
}

// main puts these names together from "BM_OneFile", the size and "Grid" or "Objects", so a renamed
// function would drop out of the printed ratios.
void BM_OneFile42kGrid(benchmark::State& s) { one_file_cells(s, ONE_SMALL, false); }
void BM_OneFile42kObjects(benchmark::State& s) { one_file_cells(s, ONE_SMALL, true); }
void BM_OneFile1MGrid(benchmark::State& s) { one_file_cells(s, ONE_LARGE, false); }
void BM_OneFile1MObjects(benchmark::State& s) { one_file_cells(s, ONE_LARGE, true); }

// Wall-clock time is used because DuckDB spreads a statement over worker threads, whose work the
// CPU time of the calling thread would miss.
BENCHMARK(BM_CellsTwoFiles)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainJoinTwoFiles)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CellsMatrix)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainJoinMatrix)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CellsTwoFiles16States)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CellsTwoFiles64Independent)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CellsTwoFiles64Chain)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
// The 42,000-row map's statements take tens of milliseconds: each repetition averages two
// seconds of them, so that one busy moment of the machine does not decide its median.
BENCHMARK(BM_OneFile42kGrid)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OneFile42kObjects)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OneFile1MGrid)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_OneFile1MObjects)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

// The storage callbacks are registered before the benchmarks run, since the first of them opens
// the database. The medians are read after the run, and the database is removed last.
int main(int argc, char** argv)
{
    db_queries_register_storage_callbacks();
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    double two = reporter.median("BM_CellsTwoFiles"), two_plain = reporter.median("BM_PlainJoinTwoFiles");
    double mat = reporter.median("BM_CellsMatrix"), mat_plain = reporter.median("BM_PlainJoinMatrix");
    double st = reporter.median("BM_CellsTwoFiles16States");
    // A ratio is printed only when both medians are positive, so a benchmark that was filtered out
    // or failed leaves its line out, and the divisor cannot be zero. Medians of 30 ms and 20 ms
    // would give 1.50.
    if (two > 0 && two_plain > 0) {
        printf("two-file cells / plain join: %.2f (target <= 2; median %.1f ms / %.1f ms)\n", two / two_plain, two,
               two_plain);
        bench_table_row("two-file cells / plain join", two / two_plain, 2);
    }
    if (mat > 0 && mat_plain > 0) {
        printf("matrix cells / plain join: %.2f (median %.1f ms / %.1f ms)\n", mat / mat_plain, mat, mat_plain);
        // This ratio has no target, so it goes to the table through the call that takes no limit.
        bench_table_row_reported("matrix cells / plain join", mat / mat_plain);
    }
    // The divisor is the same window of the same map without states, so the ratio isolates what
    // the 16 states add.
    if (st > 0 && two > 0) {
        printf("16 states / no states: %.2f (target <= 2; median %.1f ms)\n", st / two, st);
        bench_table_row("16 states / no states", st / two, 2);
    }
    double ind = reporter.median("BM_CellsTwoFiles64Independent"), chain = reporter.median("BM_CellsTwoFiles64Chain");
    if (ind > 0 && chain > 0) {
        printf("chain of 64 references / 64 independent states: %.2f (target <= 2; median %.1f ms / %.1f ms)\n",
               chain / ind, chain, ind);
        bench_table_row("chain of 64 references / 64 independent states", chain / ind, 2);
    }
    for (const char* size : {"42k", "1M"}) {
        double grid = reporter.median(std::string("BM_OneFile") + size + "Grid");
        double obj = reporter.median(std::string("BM_OneFile") + size + "Objects");
        // Skips only this size, so a failed large map still leaves the small map's ratio in the
        // output. Written as a negation, the test also skips a median that is not a number.
        if (!(grid > 0 && obj > 0)) continue;
        printf("one-file %s rows, free-layout cells / grid cells of the whole map: %.2f (target <= 2; median %.1f "
               "ms / %.1f ms)\n",
               size, obj / grid, obj, grid);
        std::string what = std::string("one-file ") + size + " free-layout cells / grid cells";
        bench_table_row(what.c_str(), obj / grid, 2);
    }
    // Returns the fixture the benchmarks used; if none of them touched it, this call builds it
    // first.
    Fixture& f = fixture();
    bench_db_destroy(f.db, &f.arena, f.dir);
    benchmark::Shutdown();
    return 0;
}
