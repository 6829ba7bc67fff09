// Cell colouring and manual cell states.
// Recolour: the viewport colour pass over a full 512 x 512 window (every cell resident with a
// legend mask over a 64-entry paint order, manual states on a tenth of the cells) beside the
// plainest DuckDB read of the same 262,144 (row, column, mask) rows: a SELECT whose chunks are
// walked. Bulk: manual_state_bulk of 4,096 cells (one transaction, the store updated) beside one
// prepared SQLite INSERT stepped per cell in one transaction. Medians and ratios at the end.
#include "axes/cell_state_model.h"
#include "axes/cells.h"
#include "axes/labels.h"
#include "bench_data_files.h"
#include "bench_medians.h"
#include "mapview/ui_map.h"
#include "shell/g3.h"
#include "states/states.h"
#include "toolkit/gfx.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The literals in the SQL and the statement texts don't follow these constants: the baseline table
// spells out 512, and BM_PlainSelect262144 aborts if its row count stops being SIDE * SIDE.
enum { SIDE = 512, VISIBLE = 510, STATES = 64, BULK = 4096 };

const char* const USER = "11111111-1111-4111-8111-111111111111";

// Row-major with a stride of SIDE, standing in for the viewport texture. The hooks installed by
// fixture() write here without range checks, so a column of 512 or more would land in the next
// row.
uint32_t g_texture[SIDE * SIDE];

struct Fixture {
    Db* db = nullptr;
    std::string dir;
    Arena arena = {};
    std::vector<std::string> state_ids;
    // BM_ManualStateBulk4096 and BM_PlainInsert4096 both draw from this one counter, so neither
    // ever meets a row hash the other has used.
    uint64_t next_hash = 1;  // bulk cells never repeat
};

// For indices below SIDE the product stays under 2^41, so bit 41 is set for axis 2 and clear for
// axis 1, and a row never shares a hash with a column. The + 1 keeps index 0 from yielding the
// bare axis bits: label_hash(1, 0) is 2^40 + 2654435761.
uint64_t label_hash(int axis, int64_t i) { return (uint64_t)axis << 40 | (uint64_t)(i + 1) * 2654435761u; }

// Builds the shared database and global state on the first call and returns the same object
// afterwards. Each benchmark calls it before its loop, so the setup is never timed.
Fixture& fixture()
{
    static Fixture f;
    if (f.db) return f;
    f.db = bench_db_create("/tmp/brindlecot-colour-bench-XXXXXX", &f.dir);
    G3Context* ctx = g3_context();
    ctx->db = f.db;
    uuid_set(ctx->local_user_id, USER);
    gfx_set_default_cell_colors(0xFFD0D0D6u, 0xFF170E0Eu);
    gfx_set_empty_cell_color(0xFFD0D0D6u);
    // 64 states, half of them translucent, all in the legend.
    for (int i = 0; i < STATES; i++) {
        char id[37];
        snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
        f.state_ids.push_back(id);
        if (db_sqlite_exec(f.db, ("INSERT INTO states (id, user_id, name) VALUES ('" + std::string(id) + "', '" + USER +
                                  "', 'S" + std::to_string(i) + "');")
                                     .c_str()) != 0)
            abort();
        State s = {};
        uuid_set(s.id, id);
        // Even states are opaque and odd ones have alpha 0x80; the mask keeps the product out of
        // the alpha byte. State 1 gets 0x80000F6B.
        s.color = (i % 2 ? 0x80000000u : 0xFF000000u) | (uint32_t)(i * 3947u & 0xFFFFFFu);
        s.list_index = i;
        arrput(ctx->states, s);
        LegendEntry e = {};
        uuid_set(e.state_id, id);
        arrput(ctx->legend_entries, e);
    }
    set_empty_cell_color_from_states();
    // Resident labels and cells of the whole window.
    for (int axis = 1; axis <= 2; axis++) {
        // stb_ds takes a null pointer as an empty map, so this must start null. The finished map
        // is handed to the label buffer and not freed here.
        LabelSlotEntry* by_slot = nullptr;
        for (int64_t i = 0; i < SIDE; i++) {
            Label l = {};
            l.hash = label_hash(axis, i);
            l.index = l.original_index = l.db_index = i;
            hmput(by_slot, i, l);
        }
        label_buffer_adopt(label_buffer_of_axis(axis), by_slot);
    }
    ctx->row_label_count = ctx->col_label_count = SIDE;
    // A fixed seed gives every run the same masks, which keeps timings comparable between runs.
    uint64_t lcg = 12345;
    for (int64_t r = 0; r < SIDE; r++)
        for (int64_t c = 0; c < SIDE; c++) {
            lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
            // ANDing two shifted copies sets roughly a quarter of the low 44 bits; the shift by 20
            // leaves bits 44 to 63 clear.
            BufferedCell cell = {make_cell_key(r, c), (lcg >> 20) & (lcg >> 7), 2};
            hmput(ctx->cells.cells, cell.key, cell);
            // Picks 26,215 of the 262,144 cells. Row 1, column 8 is cell 520, so it qualifies and
            // gets state 9.
            if ((r * SIDE + c) % 10 == 0)
                manual_state_add_to(manual_state_store_own(), label_hash(1, r), label_hash(2, c),
                                    f.state_ids[(size_t)((r + c) % STATES)].c_str());
        }
    ctx->cells.row_lo = ctx->cells.col_lo = 0;
    ctx->cells.row_hi = ctx->cells.col_hi = SIDE + 200;
    // With these two hooks the colour pass writes to plain memory, so its timing holds no texture
    // upload.
    g_ui_map_hooks.clear_viewport_window = [](int32_t rows, int32_t cols) {
        uint32_t empty = gfx_get_empty_cell_color();
        for (int32_t r = 0; r < rows; r++)
            for (int32_t c = 0; c < cols; c++) g_texture[r * SIDE + c] = empty;
    };
    g_ui_map_hooks.set_viewport_cell = [](int32_t r, int32_t c, uint32_t colour, uint8_t) {
        g_texture[r * SIDE + c] = colour;
    };
    // The baseline's table: the same cells and masks.
    bench_run_sql(f.db, "CREATE TABLE colour_cells AS SELECT r AS row_idx, c AS col_idx, ((r * 7919 + c * 104729) % "
                        "9223372036854775807)::BIGINT AS mask FROM range(0, 512) a(r), range(0, 512) b(c);");
    return f;
}

void BM_Recolour512(benchmark::State& state)
{
    // Called for its side effects alone: the pass reads the global context and stores that the
    // fixture filled.
    Fixture& f = fixture();
    (void)f;
    G3Context* ctx = g3_context();
    for (auto _ : state) {
        // Without this, later iterations could find the viewport still valid and have nothing to
        // recolour. The check after the loop relies on the same flag: if it is still invalid, no
        // pass ran.
        cells_viewport_invalidate();
        frame_update_cells(ctx, 0, VISIBLE, 0, VISIBLE);
        benchmark::DoNotOptimize(g_texture[SIDE * 7 + 9]);
    }
    if (!cells_viewport_valid()) state.SkipWithError("the pass did not run");
}

void BM_PlainSelect262144(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        duckdb_result r;
        if (duckdb_query(db_duckdb_conn(f.db), "SELECT row_idx, col_idx, mask FROM colour_cells;", &r) == DuckDBError)
            abort();
        uint64_t sum = 0, rows = 0;
        while (true) {
            duckdb_data_chunk chunk = duckdb_fetch_chunk(r);
            if (!chunk) break;
            idx_t n = duckdb_data_chunk_get_size(chunk);
            // These pointers belong to the chunk and die with it, so the rows are summed before it
            // is destroyed. Reading them as int64_t needs BIGINT columns, which range() yields and
            // the cast on mask ensures.
            const int64_t* a = (const int64_t*)duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0));
            const int64_t* b = (const int64_t*)duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1));
            const int64_t* m = (const int64_t*)duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 2));
            // Every value feeds the sum, and the sum goes to DoNotOptimize, so the compiler can't
            // drop the column reads.
            for (idx_t i = 0; i < n; i++) sum += (uint64_t)(a[i] + b[i]) ^ (uint64_t)m[i];
            rows += n;
            duckdb_destroy_data_chunk(&chunk);
        }
        duckdb_destroy_result(&r);
        if (rows != (uint64_t)SIDE * SIDE) abort();
        benchmark::DoNotOptimize(sum);
    }
}

void BM_ManualStateBulk4096(benchmark::State& state)
{
    Fixture& f = fixture();
    std::vector<uint64_t> rows(BULK), cols(BULK, 77);
    for (auto _ : state) {
        // Fresh row hashes make each call add 4,096 new cells instead of assigning existing ones
        // again. The column hash stays at 77 throughout.
        for (int i = 0; i < BULK; i++) rows[i] = f.next_hash++;
        if (!manual_state_bulk(1, rows.data(), cols.data(), BULK, f.state_ids[3].c_str())) abort();
    }
}

void BM_PlainInsert4096(benchmark::State& state)
{
    Fixture& f = fixture();
    sqlite3* conn = db_sqlite_conn(f.db);
    sqlite3_stmt* st = nullptr;
    // Prepared once outside the loop, so parsing is not timed. A conflicting row would be skipped
    // and still return SQLITE_DONE, so the unique hashes are what guarantee that each step really
    // inserts.
    if (sqlite3_prepare_v2(conn, "INSERT INTO cell_state_assignments (user_id,row_hash,col_hash,state_id) "
                                 "VALUES (?,?,?,?) ON CONFLICT DO NOTHING;",
                           -1, &st, nullptr) != SQLITE_OK)
        abort();
    const std::string& stored = f.state_ids[4];
    for (auto _ : state) {
        // One transaction spreads a single commit over all 4,096 rows; without it each step would
        // commit by itself.
        if (sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
        for (int i = 0; i < BULK; i++) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            // On the very first pass the reset does nothing.
            sqlite3_reset(st);
            // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because
            // USER is a constant and the state id lives in the fixture.
            sqlite3_bind_text(st, 1, USER, -1, SQLITE_STATIC);
            sqlite3_bind_int64(st, 2, (sqlite3_int64)f.next_hash++);
            sqlite3_bind_int64(st, 3, 78);
            sqlite3_bind_text(st, 4, stored.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) abort();
        }
        if (sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    }
    sqlite3_finalize(st);
}

BENCHMARK(BM_Recolour512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSelect262144)->Unit(benchmark::kMillisecond)->UseRealTime();
// The fixed count makes both write benchmarks add the same number of rows, 20 x 4,096 = 81,920 per
// repetition, rather than a number the library picks from their speed.
BENCHMARK(BM_ManualStateBulk4096)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_PlainInsert4096)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    // Medians are looked up by name, so these strings must follow any renaming of the benchmark
    // functions. When the baseline's median is not positive, the ratio is given as 0 to avoid a
    // division by zero.
    double ours = reporter.median("BM_Recolour512"), plain = reporter.median("BM_PlainSelect262144");
    printf("\nmedians (ms): recolour of 512 x 512 cells %.3f, plain DuckDB SELECT of the 262,144 rows %.3f -> ratio "
           "%.3f (target <= 1.0)\n",
           ours, plain, plain > 0 ? ours / plain : 0);
    bench_table_row("recolour of 512 x 512 cells / plain SELECT", plain > 0 ? ours / plain : 0, 1.0);
    double bulk = reporter.median("BM_ManualStateBulk4096"), insert = reporter.median("BM_PlainInsert4096");
    printf("medians (ms): manual_state_bulk of 4,096 cells %.3f, plain prepared insert of them %.3f -> ratio %.3f "
           "(target <= 1.5)\n",
           bulk, insert, insert > 0 ? bulk / insert : 0);
    bench_table_row("manual_state_bulk of 4,096 cells / plain insert", insert > 0 ? bulk / insert : 0, 1.5);
    // Torn down only after the last benchmark, since all of them share this database. If a filter
    // selected none of them, this call builds the fixture just to destroy it.
    Fixture& f = fixture();
    bench_db_destroy(f.db, &f.arena, f.dir);
    benchmark::Shutdown();
    return 0;
}
