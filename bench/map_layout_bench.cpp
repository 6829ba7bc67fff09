// The open map's save with 100,000 free positions of which 10 moved (the diff against the
// baseline is built and written), beside the plainest way SQLite stores the same 100,000 rows:
// one prepared single-row INSERT stepped 100,000 times in one transaction. And settling 100,000
// dragged objects beside a plain std::unordered_map pass doing the same bookkeeping (look the
// object up, overwrite its position, move its slot key). Medians of the repetitions and the two
// ratios are printed at the end; run with --benchmark_repetitions=N (default 5 here).
#include "core/arena.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_workspaces.h"
#include "shell/g3.h"
#include "storage/db.h"

#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stb/stb_ds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Measures two costs of editing a large map, saving a small change and settling a big drag, each
// with a plain counterpart. The save pair works on one open map and its SQLite database, which
// setup_once creates on first use; the settle pair stays in memory, on positions made by
// bench_free_position. The clock is stopped around edits, row deletion and the emptying of the
// dirty table, so that they do not count. At the end main reads the four medians by benchmark name
// and prints two ratios.
constexpr int POSITIONS = 100000;
constexpr int MOVED = 10;

struct Bench {
    Db* db = nullptr;
    Arena arena = {};
    std::string ws_id, map_id;
} g;

// The positions are stored before the map is opened, so that the open map holds them. The
// benchmarks index into that array without checking its length.
void setup_once()
{
    if (g.db) return;
    std::string dir;
    g.db = bench_map_db_create(&g.arena, &dir, &g.ws_id, &g.map_id);
    bench_map_load_saved(g.db, g.ws_id.c_str(), g.map_id.c_str(), POSITIONS);
    G3Context* ctx = g3_context();
    if (!set_current_map(ctx, g.ws_id.c_str(), g.map_id.c_str())) abort();
}

Map* open_map() { return get_current_map(); }

// Only the save is timed; the ten moves are made while the clock is stopped.
void BM_OpenMapSave10Moved(benchmark::State& state)
{
    setup_once();
    G3Context* ctx = g3_context();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Map* m = open_map();
        for (int i = 0; i < MOVED; i++) {
            // A stride of 997 spreads the ten edits over indexes 0 to 8,973 instead of taking
            // neighbours.
            const CellFreePos* p = &m->cell_free_positions[i * 997];
            // Column and row are passed back unchanged, so only the horizontal fraction moves. It
            // cycles through -0.25, -0.125, 0 and 0.125, so consecutive rounds of a run write
            // different values and the save has something to store.
            g3_map_set_free_pos_indexed_obj(m, p->row_hash, p->col_hash, p->object_id, p->col_idx, p->row_idx,
                                            (float)(round % 4) * 0.125f - 0.25f, p->frac_y);
        }
        round++;
        state.ResumeTiming();
        if (!save_map(ctx, g.ws_id.c_str(), g.map_id.c_str(), 0)) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.counters["rows"] = POSITIONS;
}

// Writes the open map's own positions back under the same map id. The stored rows are deleted off
// the clock before each round, so every round inserts into the same starting state, while the
// array in memory is only read.
void BM_PlainInserts(benchmark::State& state)
{
    setup_once();
    sqlite3* conn = db_sqlite_conn(g.db);
    const Map* m = open_map();
    for (auto _ : state) {
        state.PauseTiming();
        bench_clear_positions(g.db, g.map_id);
        state.ResumeTiming();
        bench_plain_insert_positions(conn, g.map_id.c_str(), m->cell_free_positions);
    }
    state.counters["rows"] = POSITIONS;
}

// ---- Drag settle ----------------------------------------------------------------------------

struct Drag {
    // Parallel arrays: index i describes the same object in all of them, and tx and ty hold one
    // set of targets per direction. The obj pointers borrow the map's object ids, so the map must
    // outlive the drag.
    std::vector<uint64_t> rh, ch;
    std::vector<const char*> obj;
    std::vector<float> tx[2], ty[2];
};

// Turns each position into world targets by multiplying slot units by the pitch, which is cell
// size plus padding. Column 3 gives (2003 - 0.4) * px for k = 0 and (3 - 0.4) * px for k = 1. Both
// come from the starting column, so the second set brings objects home; rows stay the same.
Drag make_drag(const Map* m)
{
    Drag d;
    float px = m->style.cell_width + m->style.horizontal_padding;
    float py = m->style.cell_height + m->style.vertical_padding;
    for (ptrdiff_t i = 0; i < arrlen(m->cell_free_positions); i++) {
        const CellFreePos* p = &m->cell_free_positions[i];
        d.rh.push_back(p->row_hash);
        d.ch.push_back(p->col_hash);
        d.obj.push_back(p->object_id);
        for (int k = 0; k < 2; k++) {
            // Round k moves every object 2,000 columns right (k = 0) or back (k = 1).
            d.tx[k].push_back(((float)(p->col_idx + (k == 0 ? 2000 : 0)) - 0.5f + 0.1f) * px);
            d.ty[k].push_back(((float)p->row_idx - 0.5f + 0.1f) * py);
        }
    }
    return d;
}

void BM_DragSettle100k(benchmark::State& state)
{
    static Map m;
    // The map and its targets are kept between repetitions, so the filling happens once.
    static bool ready = false;
    if (!ready) {
        map_init_new(&m, "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
        for (int i = 0; i < POSITIONS; i++) arrput(m.cell_free_positions, bench_free_position(i));
        ready = true;
    }
    // Has to be computed from the filled map before the first settle, because the return targets
    // are its original columns.
    static Drag d = make_drag(&m);
    int round = 0;
    for (auto _ : state) {
        int k = round++ % 2;
        g3_map_apply_drag_settle_world_obj(&m, d.rh.data(), d.ch.data(), d.obj.data(), d.tx[k].data(), d.ty[k].data(),
                                           POSITIONS);
        state.PauseTiming();
        // hmfree releases the table and sets the pointer to null, so each round starts with an
        // empty one instead of the entries left by the round before.
        hmfree(m.cfp_dirty);
        state.ResumeTiming();
    }
}

// Uses the map code's own key function, so the plain pass does not get a cheaper key.
uint64_t fnv_key(uint64_t rh, uint64_t ch, const char* obj) { return g3_cfp_pack3(rh, ch, obj); }

void BM_PlainUnorderedMapPass(benchmark::State& state)
{
    std::vector<CellFreePos> arr;
    for (int i = 0; i < POSITIONS; i++) arr.push_back(bench_free_position(i));
    // Both tables store indexes into arr, which stay valid because arr never changes size during
    // the rounds.
    std::unordered_map<uint64_t, int32_t> by_key, by_slot;
    for (int i = 0; i < POSITIONS; i++) {
        by_key[fnv_key(arr[i].row_hash, arr[i].col_hash, arr[i].object_id)] = i;
        by_slot[g3_cfp_slot_key(arr[i].col_idx, arr[i].row_idx)] = i;
    }
    // This map only supplies the default style, from which the pitch is computed as in make_drag.
    Map tmp;
    map_init_new(&tmp, "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
    float px = tmp.style.cell_width + tmp.style.horizontal_padding;
    int round = 0;
    for (auto _ : state) {
        int shift = round++ % 2 == 0 ? 2000 : -2000;
        for (int j = 0; j < POSITIONS; j++) {
            // The result is used without an end check: every key was inserted from this same
            // array, and the fields that form it never change.
            auto it = by_key.find(fnv_key(arr[j].row_hash, arr[j].col_hash, arr[j].object_id));
            CellFreePos& p = arr[it->second];
            // The old slot key must be taken before col_idx is overwritten, or the erase below
            // would miss the old entry.
            uint64_t old_slot = g3_cfp_slot_key(p.col_idx, p.row_idx);
            float w = ((float)(p.col_idx + shift) - 0.5f + 0.1f) * px;
            // Recovers the column from the world coordinate. For column 3 moved right, w / px is
            // 2002.6, adding 1 gives 2003.6, and the cast cuts it to 2003; the remainder of 0.6
            // leaves room for float rounding.
            p.col_idx = (int32_t)(w / px + 1.0f);
            p.frac_x = 0.1f;
            by_slot.erase(old_slot);
            by_slot[g3_cfp_slot_key(p.col_idx, p.row_idx)] = it->second;
        }
        benchmark::DoNotOptimize(by_slot.size());
    }
}

// Wall time includes waiting for the disk, which CPU time would leave out of a SQLite save.
BENCHMARK(BM_OpenMapSave10Moved)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlainInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Six rounds are three moves right and three back, so a repetition ends with the map in its
// original columns, ready for the next one.
BENCHMARK(BM_DragSettle100k)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_PlainUnorderedMapPass)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    // These strings must match the registered function names.
    double save = reporter.median("BM_OpenMapSave10Moved"), plain = reporter.median("BM_PlainInserts");
    double settle = reporter.median("BM_DragSettle100k"), pass = reporter.median("BM_PlainUnorderedMapPass");
    printf("\nmedians (ms): open-map save of 10 moved %.2f, plain 100,000 inserts %.2f -> ratio %.4f (target <= 0.1)\n",
           save, plain, plain > 0 ? save / plain : 0);
    // A median of 0 would make the division meaningless, so the ratio is then given as 0. A ratio
    // of 0.1 means the save took a tenth of the time of the plain inserts.
    bench_table_row("open-map save of 10 moved / plain 100,000 inserts", plain > 0 ? save / plain : 0, 0.1);
    printf("medians (ms): settle 100,000 dragged %.2f, plain unordered_map pass %.2f -> ratio %.2f (target <= 5)\n",
           settle, pass, pass > 0 ? settle / pass : 0);
    bench_table_row("settle 100,000 dragged / plain unordered_map pass", pass > 0 ? settle / pass : 0, 5);
    benchmark::Shutdown();
    return 0;
}
