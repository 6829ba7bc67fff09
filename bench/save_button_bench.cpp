// The save action. Alone: 1,024 staged label inserts flushed into a data file of 100,000 rows,
// beside the plainest way to do the same: the 1,024 writes through the same axis binding and one
// rebuild of the file's serve table (the flush should rebuild once per axis, not once per edit).
// As a participant: a save of 512 heading changes and 1,024 label edits into the save outbox,
// beside net_client_send_mutations of the same items built beforehand into the same outbox (what
// the save adds: the diffs, the slabs, the baselines). The local ratio (target <= 1.5) and the
// participant's absolute time are printed at the end. Run with --benchmark_repetitions=N (default 5 here).
#include "axes/headings.h"
#include "collab/net_mutation.h"
#include "maps/label_pending.h"
#include "maps/map_labels.h"
#include "maps/map_save.h"
#include "states/legend.h"
#include "support/map_save_neighbours.h"

#include "bench_data_files.h"
#include "bench_medians.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int ROWS = 100000;
constexpr int EDITS = 1024;

struct Bench {
    std::string dir, ws_id, map_id, file_id;
    Db* db = nullptr;
    Arena arena = {};
    int round = 0;
} g;

Map* bench_map() { return get_map(g3_context(), g.ws_id.c_str(), g.map_id.c_str()); }

void setup_once()
{
    if (g.db) return;
    g.db = bench_map_db_create(&g.arena, &g.dir, &g.ws_id, &g.map_id);
    bench_map_load_saved(g.db, g.ws_id.c_str(), g.map_id.c_str(), 0);
    g.file_id = bench_add_one_file_map(g.db, &g.arena, BENCH_USER, "rows.csv", ROWS, 100);
    Map* m = bench_map();
    uuid_set(m->row_asset_id, g.file_id.c_str());
    uuid_set(m->col_asset_id, g.file_id.c_str());
    m->row_name = create_text_from_char_string("label");
    m->col_name = create_text_from_char_string("col");
    G3Context* ctx = g3_context();
    uuid_set(ctx->current_workspace_id, g.ws_id.c_str());
    uuid_set(ctx->current_map_id, g.map_id.c_str());
    // The save's neighbours above the map layer, as the program's start-up fills them.
    static MapSaveNeighbours save_neighbours;
}

// The repetitions run interleaved: each benchmark sets the role it measures. Alone: no session.
void become_alone()
{
    G3Context* ctx = g3_context();
    ctx->host_workspaces = nullptr;
    ctx->viewing_host_workspace = 0;
    g_net_hooks.role = nullptr;
}

// The label of edit i of this round: new every round, so every write inserts.
std::string edit_label(int i) { return "new " + std::to_string(g.round) + "-" + std::to_string(i); }

void BM_LocalFlush(benchmark::State& state)
{
    setup_once();
    become_alone();
    for (auto _ : state) {
        state.PauseTiming();
        g.round++;
        for (int i = 0; i < EDITS; i++)
            if (!map_label_stage_pending_insert(LABEL_WIRE_ROWS, g.map_id.c_str(), edit_label(i).c_str())) abort();
        state.ResumeTiming();
        if (!flush_pending_local(g.map_id.c_str(), 0)) {
            state.SkipWithError("nothing flushed");
            break;
        }
    }
    state.counters["edits"] = EDITS;
}

void BM_WritesAndOneRebuild(benchmark::State& state)
{
    setup_once();
    become_alone();
    MapAxisBinding b;
    if (!map_axis_binding(bench_map(), 1, &b)) abort();
    for (auto _ : state) {
        state.PauseTiming();
        g.round++;
        std::vector<std::string> labels;
        for (int i = 0; i < EDITS; i++) labels.push_back(edit_label(i));
        state.ResumeTiming();
        for (const std::string& l : labels)
            if (!map_label_insert_write(&b, l.c_str())) abort();
        if (db_build_serve_table(g.db, g.file_id.c_str()) != 0) abort();
    }
    state.counters["edits"] = EDITS;
}

// ---- Participant -------------------------------------------------------------------------------

constexpr int HEADINGS = 512;

// One item with its own copy of the blob.
struct HeldItem {
    NetMutItem item;
    std::vector<uint8_t> blob;
};
struct HeldCall {
    std::vector<HeldItem> items;
};
std::vector<HeldCall> g_calls;  // what one save handed to the sender, call by call
bool g_capture = false;

bool bench_client_send(const char* scope, uint32_t batch, const NetMutItem* items, int32_t n)
{
    if (g_capture) {
        HeldCall call;
        for (int32_t i = 0; i < n; i++) {
            HeldItem h;
            h.item = items[i];
            h.blob.assign(items[i].blob, items[i].blob + items[i].blob_len);
            call.items.push_back(h);
        }
        g_calls.push_back(std::move(call));
    }
    return net_client_send_mutations(scope, batch, items, n);
}

// The process becomes a joined participant viewing the host's workspace, which the local list
// plays; frames go no further than the save outbox. The map holds 512 headings from the start.
void become_participant()
{
    static bool headings = false;
    setup_once();
    G3Context* ctx = g3_context();
    ctx->host_workspaces = ctx->workspaces;
    ctx->viewing_host_workspace = 1;
    g_net_hooks.role = [] { return (int)NET_ROLE_CLIENT; };
    g_net_hooks.host_connection = []() -> uint32_t { return 1; };
    g_net_hooks.send_reliable = [](uint32_t, const uint8_t*, uint32_t) { return true; };
    g_net_hooks.client_send_mutations = bench_client_send;
    g_legend_hooks.legend_order_mutations = g3_legend_order_mutations;
    g_headings_hooks.label_shift_mutations = g3_label_shift_mutations;
    g_headings_hooks.heading_diff_axis = heading_diff_axis;
    if (headings) return;
    headings = true;
    Map* m = bench_map();
    for (int i = 0; i < HEADINGS; i++) {
        Heading h = {};
        snprintf(h.id, sizeof h.id, "55555555-0000-4000-8000-%012d", i);
        h.idx = i;
        arrput(m->row_headings, h);
    }
}

// This round's edits: every heading renamed, 1,024 new labels staged.
void stage_participant_round()
{
    g.round++;
    Map* m = bench_map();
    for (int i = 0; i < HEADINGS; i++)
        m->row_headings[i].label = create_text_from_char_string(("Region " + edit_label(i)).c_str());
    for (int i = 0; i < EDITS; i++)
        if (!map_label_stage_pending_insert(LABEL_WIRE_ROWS, g.map_id.c_str(), edit_label(i).c_str())) abort();
}

void BM_ParticipantSave(benchmark::State& state)
{
    become_participant();
    for (auto _ : state) {
        state.PauseTiming();
        stage_participant_round();
        state.ResumeTiming();
        if (!save_map_button()) {
            state.SkipWithError("save refused");
            break;
        }
        state.PauseTiming();
        net_client_save_outbox_abandon();
        state.ResumeTiming();
    }
    state.counters["headings"] = HEADINGS;
    state.counters["edits"] = EDITS;
}

void BM_SendPrebuiltItems(benchmark::State& state)
{
    become_participant();
    // One save recorded: the same items, call by call, as the baseline sends them.
    stage_participant_round();
    g_calls.clear();
    g_capture = true;
    if (!save_map_button()) abort();
    g_capture = false;
    net_client_save_outbox_abandon();
    size_t total = 0;
    std::vector<std::vector<NetMutItem>> calls;
    for (HeldCall& c : g_calls) {
        std::vector<NetMutItem> items;
        for (HeldItem& h : c.items) {
            NetMutItem it = h.item;
            it.blob = h.blob.data();
            items.push_back(it);
        }
        total += items.size();
        calls.push_back(std::move(items));
    }
    if (total < (size_t)(HEADINGS + EDITS)) abort();
    for (auto _ : state) {
        uint32_t batch = 0;
        net_client_save_batch_begin(g.map_id.c_str(), &batch);
        for (const std::vector<NetMutItem>& items : calls)
            if (!net_client_send_mutations(g.map_id.c_str(), batch, items.data(), (int32_t)items.size())) abort();
        if (!net_client_save_outbox_finish()) abort();
        state.PauseTiming();
        net_client_save_outbox_abandon();
        state.ResumeTiming();
    }
    state.counters["items"] = (double)total;
}

}  // namespace

BENCHMARK(BM_LocalFlush)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_WritesAndOneRebuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ParticipantSave)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();
BENCHMARK(BM_SendPrebuiltItems)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    const BenchRatio ratios[] = {
        {"local flush of 1,024 edits / the same writes and one rebuild", "BM_LocalFlush", "BM_WritesAndOneRebuild",
         "<= 1.5"},
    };
    bench_print_ratios(reporter, ratios, 1, "ms");
    // Building the items is most of what a participant's save does, and the prebuilt send skips
    // it: the two are reported side by side, with no ratio between them.
    printf("participant save of 512 headings and 1,024 edits: median %.3f ms (the same items sent prebuilt: "
           "%.3f ms; no target)\n",
           reporter.median("BM_ParticipantSave"), reporter.median("BM_SendPrebuiltItems"));
    arena_free(&g.arena);
    if (g.db) db_destroy(g.db);
    if (!g.dir.empty()) std::filesystem::remove_all(g.dir);
    benchmark::Shutdown();
    return 0;
}
