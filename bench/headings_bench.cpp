// Inserting one heading into an axis of 9,998 headings with 1,000 resident labels and saving the
// map, beside the plainest way SQLite rewrites that axis: one transaction deleting its stored
// headings and stepping one prepared single-row INSERT 9,999 times, into the same table of the
// same database. The inserted heading is deleted again outside the timing. Medians of the
// repetitions and the ratio (insert and save / plain rewrite) are printed at the end; run with
// --benchmark_repetitions=N (default 5 here).
#include "axes/headings.h"
#include "axes/labels.h"
#include "core/arena.h"
#include "core/qel_crypto.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "shell/g3.h"
#include "storage/db.h"

#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

constexpr int HEADINGS = 9998;
constexpr int LABELS = 1000;
// 9,998 + 1,000 / 2 = 10,498: with the headings in slots 0 to 9,997, this falls halfway through
// the labels behind them.
constexpr int64_t INSERT_AT = HEADINGS + LABELS / 2;  // among the resident labels

// State shared by both benchmarks and released by main. A non-null db also marks the fixture as
// built, and map_id must outlive the statements that bind its characters without copying them.
struct Bench {
    std::string dir, ws_id, map_id;
    Db* db = nullptr;
    Arena arena = {};
} g;

// Whichever benchmark runs first builds the fixture; later calls return at once, so repetitions
// reuse one database and the hooks are registered once.
void setup_once()
{
    if (g.db) return;
    g.db = bench_map_db_create(&g.arena, &g.dir, &g.ws_id, &g.map_id);
    bench_map_load_saved(g.db, g.ws_id.c_str(), g.map_id.c_str(), 0);
    headings_register_hooks();
    labels_register_hooks();
    headings_edit_register_hooks();
    G3Context* ctx = g3_context();
    uuid_set(ctx->current_workspace_id, g.ws_id.c_str());
    uuid_set(ctx->current_map_id, g.map_id.c_str());
    ctx->style.text_size = 12.0f;
    // The stored headings lead the axis; the labels follow them.
    Map* m = find_map(ctx, g.ws_id.c_str(), g.map_id.c_str());
    for (int i = 0; i < HEADINGS; i++) {
        Heading h = {};
        qel_uuid_v4(h.id);
        snprintf(h.label.buffer, sizeof h.label.buffer, "Heading %d", i);
        h.label.length = (uint32_t)strlen(h.label.buffer);
        h.idx = h.original_idx = i;
        h.bold = 1;
        arrput(m->row_headings, h);
    }
    // The headings go in through the map's own list and are loaded from there. This comes before
    // the labels because their slots are computed from the axis's headings.
    load_saved_headings(ctx, g.ws_id.c_str(), g.map_id.c_str());
    outline_set_total(axis_outline(1), HEADINGS + LABELS);
    ctx->row_label_count = LABELS;
    LazyLabelBuffer* buf = label_buffer_of_axis(1);
    lazy_label_buffer_clear(buf);
    for (int i = 0; i < LABELS; i++) {
        Label l = {};
        snprintf(l.text.buffer, sizeof l.text.buffer, "Label %d", i);
        l.text.length = (uint32_t)strlen(l.text.buffer);
        // An odd multiplier keeps the 1,000 hashes distinct in 64-bit arithmetic, and i + 1 keeps
        // the first from being zero.
        l.hash = 0x9E3779B97F4A7C15ull * (uint64_t)(i + 1);
        l.db_index = i;
        l.index = l.original_index = db_to_visual_index(1, i);
        label_buffer_put(buf, l.index, &l);
    }
    // Saving here, outside any timing, puts the axis in the table beforehand, so the plain rewrite
    // has rows to delete even when a filter runs it alone.
    if (!save_map(ctx, g.ws_id.c_str(), g.map_id.c_str(), 0)) abort();
}

// Counts the map's stored headings on axis 1. A failed step gives -1, which can't equal the
// expected count, so the caller reports it as an error.
int64_t stored_row_headings()
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_sqlite_conn(g.db), "SELECT COUNT(*) FROM map_headings WHERE map_id = ? AND axis = 1;", -1,
                           &st, nullptr) != SQLITE_OK)
        abort();
    sqlite3_bind_text(st, 1, g.map_id.c_str(), -1, SQLITE_STATIC);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
}

void BM_InsertHeadingAndSave(benchmark::State& state)
{
    setup_once();
    G3Context* ctx = g3_context();
    for (auto _ : state) {
        if (!heading_insert_at(1, INSERT_AT, "New heading") ||
            !save_map(ctx, g.ws_id.c_str(), g.map_id.c_str(), 0)) {
            state.SkipWithError("insert or save failed");
            break;
        }
        state.PauseTiming();
        // Brings the live axis back to 9,998 headings so the next iteration inserts into the same
        // size. Nothing is saved after this, so the table still holds 9,999 rows when the loop
        // ends.
        delete_heading_with_index(1, INSERT_AT);
        state.ResumeTiming();
    }
    // The save really wrote the axis: the stored rows are the headings with the inserted one.
    if (stored_row_headings() != HEADINGS + 1) state.SkipWithError("the save did not store the axis");
    state.counters["headings"] = HEADINGS + 1;
}

// The baseline: the axis's rows rewritten in one transaction with one prepared statement.
void BM_PlainRewrite(benchmark::State& state)
{
    setup_once();
    sqlite3* conn = db_sqlite_conn(g.db);
    Heading* rows = nullptr;
    int64_t n = 0;
    const Heading* live = outline_headings(1, &n);
    for (int64_t i = 0; i < n; i++) arrput(rows, live[i]);
    // Copied out before it is appended, since growing the array may move its elements. The fresh
    // id keeps the 9,999th row from repeating the first one's.
    Heading extra = rows[0];
    qel_uuid_v4(extra.id);
    arrput(rows, extra);
    sqlite3_stmt* del = nullptr;
    sqlite3_stmt* ins = nullptr;
    // Both statements are prepared before the loop, which keeps SQL parsing out of the measured
    // time.
    if (sqlite3_prepare_v2(conn, "DELETE FROM map_headings WHERE map_id = ? AND axis = 1;", -1, &del, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(conn,
                           "INSERT INTO map_headings (map_id,axis,heading_id,label,level,idx,original_idx,color,bold,"
                           "order_key) VALUES (?,1,?,?,?,?,?,?,?,?);",
                           -1, &ins, nullptr) != SQLITE_OK)
        abort();
    for (auto _ : state) {
        // One explicit transaction covers the delete and the inserts; without it SQLite would
        // commit after each statement.
        if (sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
        sqlite3_bind_text(del, 1, g.map_id.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(del) != SQLITE_DONE) abort();
        sqlite3_reset(del);
        for (ptrdiff_t i = 0; i < arrlen(rows); i++) {
            const Heading* h = &rows[i];
            sqlite3_bind_text(ins, 1, g.map_id.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 2, h->id, 36, SQLITE_STATIC);
            sqlite3_bind_text(ins, 3, h->label.buffer, (int)h->label.length, SQLITE_STATIC);
            sqlite3_bind_int64(ins, 4, h->level);
            // The position is the loop counter, not h->idx: the appended copy still carries the
            // first heading's idx, but is stored at 9,998.
            sqlite3_bind_int64(ins, 5, i);
            sqlite3_bind_int64(ins, 6, h->original_idx);
            sqlite3_bind_int64(ins, 7, h->color);
            sqlite3_bind_int64(ins, 8, h->bold);
            sqlite3_bind_int64(ins, 9, h->order_key);
            if (sqlite3_step(ins) != SQLITE_DONE) abort();
            // A stepped statement must be reset before it accepts new bindings.
            sqlite3_reset(ins);
        }
        if (sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    }
    // The statements go before the rows, whose id and label text they bind without copying.
    sqlite3_finalize(del);
    sqlite3_finalize(ins);
    arrfree(rows);
    state.counters["headings"] = HEADINGS + 1;
}

// Wall-clock time is used so that waiting on the disk counts as well as CPU work.
BENCHMARK(BM_InsertHeadingAndSave)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_PlainRewrite)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    double ours = reporter.median("BM_InsertHeadingAndSave"), plain = reporter.median("BM_PlainRewrite");
    // Both medians must be positive, which avoids dividing by zero when a filter leaves one
    // benchmark out. For example, 6 ms against 5 ms prints 1.20, within the 1.5 target.
    if (ours > 0 && plain > 0) {
        printf("insert and save / plain rewrite: %.2f (median %.2f ms / %.2f ms; target at most 1.5)\n", ours / plain,
               ours, plain);
        bench_table_row("heading insert and save / plain rewrite", ours / plain, 1.5);
    }
    arena_free(&g.arena);
    // The database is closed before its directory is deleted. Both checks cover a run in which no
    // benchmark called setup_once.
    if (g.db) db_destroy(g.db);
    if (!g.dir.empty()) std::filesystem::remove_all(g.dir);
    benchmark::Shutdown();
    return 0;
}
