// A host applying and committing one participant batch of 192 free-position moves on a map
// holding 100,000 free positions (decode checks, stage, apply, the map written in full, the
// batch forwarded), beside the plainest SQLite transaction that rewrites the map's 100,000
// position rows (DELETE of the map's rows, then one prepared single-row INSERT stepped 100,000
// times, in one transaction). Medians of the repetitions and their ratio are printed at the end;
// run with --benchmark_repetitions=N (default 5 here).
#include "collab/net_mutation.h"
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

#include <string>
#include <vector>

namespace {

constexpr int POSITIONS = 100000;
constexpr int BATCH = 192;

struct Bench {
    Db* db = nullptr;
    Arena arena = {};
    std::string ws_id, map_id;
    // Two batches: every moved entry 5,000 columns right, and back.
    std::vector<uint8_t> blobs[2];
    std::vector<NetMutationItemIn> items[2];
} g;

void make_batch(int k)
{
    g.blobs[k].resize((size_t)BATCH * 98);
    g.items[k].clear();
    size_t off = 0;
    for (int j = 0; j < BATCH; j++) {
        NetMutationItemIn it = {};
        it.kind = NET_KIND_FREE_POS;
        it.op = NET_MUT_OP_UPSERT;
        it.blob = g.blobs[k].data() + off;
        it.blob_len = (uint16_t)bench_free_position_move(j * 521, k == 0 ? 5000 : 0, g.blobs[k].data() + off,
                                                         it.entity_id, sizeof it.entity_id);
        g.items[k].push_back(it);
        off += it.blob_len;
    }
}

void setup_once()
{
    if (g.db) return;
    std::string dir;
    g.db = bench_map_db_create(&g.arena, &dir, &g.ws_id, &g.map_id);
    bench_map_load_saved(g.db, g.ws_id.c_str(), g.map_id.c_str(), POSITIONS);
    // This process hosts a session with one participant whose frames go nowhere.
    g_net_hooks.role = [] { return (int)NET_ROLE_HOST; };
    g_net_hooks.host_broadcast_mutations = [](uint32_t, const char*, uint32_t, const NetMutItem* items, int32_t n) {
        benchmark::DoNotOptimize(items);
        benchmark::DoNotOptimize(n);
    };
    maps_dispatch_register_kinds();
    make_batch(0);
    make_batch(1);
}

void BM_HostApplyCommit192(benchmark::State& state)
{
    setup_once();
    int round = 0;
    for (auto _ : state) {
        const std::vector<NetMutationItemIn>& items = g.items[round++ % 2];
        if (net_mutation_host_apply(5, g.map_id.c_str(), 1, items.data(), (int32_t)items.size()) != 0) {
            state.SkipWithError("batch refused");
            break;
        }
    }
    state.counters["rows"] = POSITIONS;
}

void BM_PlainRewrite100k(benchmark::State& state)
{
    setup_once();
    sqlite3* conn = db_sqlite_conn(g.db);
    Map* m = find_map_in_workspaces(g3_context()->workspaces, g.map_id.c_str());
    for (auto _ : state) bench_plain_insert_positions(conn, g.map_id.c_str(), m->cell_free_positions, true);
    state.counters["rows"] = POSITIONS;
}

BENCHMARK(BM_HostApplyCommit192)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_PlainRewrite100k)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter);
    double ours = reporter.median("BM_HostApplyCommit192"), plain = reporter.median("BM_PlainRewrite100k");
    printf("\nmedians (ms): host apply and commit of 192 moves on 100,000 positions %.2f, plain rewrite of the "
           "100,000 rows %.2f -> ratio %.3f (target <= 1.3)\n",
           ours, plain, plain > 0 ? ours / plain : 0);
    bench_table_row("host apply and commit of 192 moves / plain rewrite", plain > 0 ? ours / plain : 0, 1.3);
    benchmark::Shutdown();
    return 0;
}
