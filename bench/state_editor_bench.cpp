// A keystroke in the state editor's name field saves the whole state: the update of the state
// and the reload of the state list that follows it. Measured on a state of 128 nodes (a root and
// 127 conditions) among 256 states, beside the two database calls alone that the save cannot do
// without: db_update_state of the same request and db_list_states of the same list. What remains
// between the two is the editor's own work (completeness, projecting the nodes, the request) and
// the runtime list's rebuild. The editor runs on a UI context without drawing.
// Run: build/bench/state_editor_bench (5 repetitions; the ratio of medians is printed last).
#include "core/arena.h"
#include "editors/ui_edit_state_panel.h"
#include "editors/ui_edit_state_panel_testing.h"
#include "queries/db_query_states.h"
#include "shell/g3.h"
#include "states/states.h"
#include "storage/qel_db.h"
#include "toolkit/ui_lib.h"

#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const char* const USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
// A data file the editor's copy does not hold: its conditions are saved as they were loaded.
const char* const FILE_ID = "0000000f-0000-4000-8000-00000000000f";
constexpr int STATES = 256;
constexpr int NODES = 128;

struct Bench {
    Db* db = nullptr;
    Arena arena = {};
    UiContext ui = {};
    std::vector<UiPanel> panels;
    std::vector<UiCmd> cmds;
    std::vector<uint8_t> ui_arena;
    std::string edited_id;
    DbStateReq req = {};
    std::vector<DbDerivedNode> nodes;
    bool flip = false;
} g;

float bench_width(void*, const char*, uint32_t len, float px, uint8_t, float) { return (float)len * px * 0.5f; }
float bench_cap(void*, float px, uint8_t) { return px * 0.7f; }
double bench_now(void*) { return 0.0; }
void bench_submit(void*, const UiDrawList*, UiRect) {}

void up()
{
    if (g.db) return;
    char dir[] = "/tmp/state_editor_bench.XXXXXX";
    if (!mkdtemp(dir)) abort();
    int rc = -1;
    g.db = db_create((std::string(dir) + "/data").c_str(), &rc);
    if (!g.db || rc != 0) abort();
    G3Context* ctx = g3_context();
    ctx->db = g.db;
    uuid_set(ctx->local_user_id, USER);

    // 1. 255 small states and the edited one: a root block and 127 conditions.
    for (int i = 0; i < STATES - 1; i++) {
        std::string name = "State " + std::to_string(i);
        DbDerivedNode n[2] = {};
        n[0].node_type = DERIVED_NODE_GROUP;
        n[0].parent_idx = -1;
        n[0].op_and = 1;
        n[1].node_type = DERIVED_NODE_COND;
        n[1].attribute = "status";
        n[1].op = 4;
        n[1].value = "Done";
        n[1].asset_id = FILE_ID;
        DbStateReq r = {};
        r.user_id = USER;
        r.name = name.c_str();
        r.expr_type = 1;
        r.nodes = n;
        r.node_count = 2;
        uint8_t id[16];
        if (db_create_state(g.db, &g.arena, &r, id) != 0) abort();
    }
    g.nodes.assign(NODES, DbDerivedNode{});
    g.nodes[0].node_type = DERIVED_NODE_GROUP;
    g.nodes[0].parent_idx = -1;
    g.nodes[0].op_and = 1;
    static char values[NODES][16];
    for (int i = 1; i < NODES; i++) {
        snprintf(values[i], sizeof values[i], "%d", i * 1000);
        DbDerivedNode& n = g.nodes[(size_t)i];
        n.node_type = DERIVED_NODE_COND;
        n.parent_idx = 0;
        n.attribute = "budget";
        n.op = 2;
        n.value = values[i];
        n.value_type = 1;
        n.asset_id = FILE_ID;
    }
    g.req.user_id = USER;
    g.req.name = "Edited";
    g.req.color = 0xFF4A4440u;
    g.req.expr_type = 1;
    g.req.nodes = g.nodes.data();
    g.req.node_count = NODES;
    uint8_t id[16];
    if (db_create_state(g.db, &g.arena, &g.req, id) != 0) abort();
    memcpy(g.req.id, id, 16);
    g.edited_id = db_uuid_to_str(&g.arena, id);
    reload_states_from_db();

    // 2. The editor on a UI context that draws nothing.
    g.panels.assign(UI_PANELS_MAX, UiPanel{});
    g.cmds.assign(4096, UiCmd{});
    g.ui_arena.assign(1u << 20, 0);
    UiContextDesc d;
    memset(&d, 0, sizeof d);
    d.backend.submit_draw_list = bench_submit;
    d.backend.measure_text_width = bench_width;
    d.backend.text_cap_height = bench_cap;
    d.backend.text_visual_advance = bench_width;
    d.backend.now_seconds = bench_now;
    d.panel_storage = g.panels.data();
    d.panel_capacity = (uint32_t)g.panels.size();
    d.cmd_storage = g.cmds.data();
    d.cmd_capacity = (uint32_t)g.cmds.size();
    d.arena_memory = g.ui_arena.data();
    d.arena_size = (uint32_t)g.ui_arena.size();
    d.dpi_scale = 1.0f;
    d.base_font_px = 16.0f;
    ui_context_init(&g.ui, &d);
    ui_edit_state_panel_init(&g.ui);
    if (!ui_edit_state_panel_open(state_find_by_id(g.edited_id.c_str()))) abort();
}

// One keystroke: the name changes by one character, and the editor saves.
void BM_KeystrokeSave(benchmark::State& state)
{
    up();
    for (auto _ : state) {
        g.flip = !g.flip;
        es_testing_set_name(g.flip ? "Edited!" : "Edited");
        es_save_state();
    }
    if (strcmp(ui_edit_state_panel_status(), "") != 0) state.SkipWithError("not saved");
}

// The same update and the list it reloads, called straight.
void BM_UpdateThenList(benchmark::State& state)
{
    up();
    DbUserReq user = {};
    user.user_id = USER;
    for (auto _ : state) {
        g.flip = !g.flip;
        g.req.name = g.flip ? "Edited!" : "Edited";
        arena_reset(&g.arena);
        uint8_t flag = 0;
        DbStateList list = {};
        if (db_update_state(g.db, &g.arena, &g.req, &flag) != 0 || db_list_states(g.db, &g.arena, &user, &list) != 0 ||
            list.count != STATES) {
            state.SkipWithError("database call failed");
            break;
        }
    }
}

BENCHMARK(BM_KeystrokeSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateThenList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MedianReporter reporter;
    bench_run_for_medians(argc, argv, &reporter, true);
    static const BenchRatio ratios[] = {
        {"keystroke save / db_update_state + db_list_states", "BM_KeystrokeSave", "BM_UpdateThenList", "<= 1.3"},
    };
    bench_print_ratios(reporter, ratios, 1, "ms");
    benchmark::Shutdown();
    return 0;
}
