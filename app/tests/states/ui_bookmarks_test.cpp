// ctest-labels: sortfilter states loadproof
#include "states/ui_bookmarks.h"

#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "queries/db_query_cells.h"
#include "shell/g3.h"
#include "storage/db_worker_state_counts.h"
#include "storage/qel_db_worker.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/states_testing.h"
#include "support/open_map_fixture.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

const char* A = "aaaaaaaa-0000-4000-8000-000000000001";
const char* B = "bbbbbbbb-0000-4000-8000-000000000002";

// The counting query as the tests set it: the requests it saw, totals and one count per legend id.
struct FakeCounts {
    std::vector<std::vector<std::string>> legend_orders;
    int64_t total = 0, visible_total = 0, each = 0;
};
FakeCounts g_fake;
int fake_counts(Db*, Arena* arena, const DbStateCountsReq* req, DbStateCountsOut* out)
{
    std::vector<std::string> order;
    for (uint32_t i = 0; i < req->legend_count; i++) order.push_back(req->legend_state_ids[i]);
    g_fake.legend_orders.push_back(order);
    out->total = g_fake.total;
    out->visible_total = g_fake.visible_total;
    out->count_len = (int32_t)req->legend_count;
    out->counts = (StateCount*)arena_alloc(arena, sizeof(StateCount) * (req->legend_count + 1));
    for (uint32_t i = 0; i < req->legend_count; i++) out->counts[i] = {req->legend_state_ids[i], g_fake.each};
    return 0;
}

DerivedTreeNode g_fallback_root, g_plain_root;

class StateCounts : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        open();
        g_fake = FakeCounts();
        db_state_counts_set_fn(fake_counts);
        ui_bookmarks_register_hooks();
        g_fallback_root = {};
        g_fallback_root.node_type = DERIVED_NODE_INERT;
        g_plain_root = {};
        g_plain_root.node_type = DERIVED_NODE_COND;
        add_state_to_list(A, &g_plain_root);
        add_state_to_list(B, &g_fallback_root);
    }
    void TearDown() override
    {
        db_state_counts_set_fn(nullptr);
        state_counts_drop();
        for (int64_t i = 0; i < arrlen(ctx->states); i++) ctx->states[i].tree = nullptr;
        arrfree(ctx->states);
        g_states_hooks = {};
        g_legend_hooks = {};
        OpenMapTest::TearDown();
    }
    void add_state_to_list(const char* id, DerivedTreeNode* root)
    {
        State s = {};
        uuid_set(s.id, id);
        s.tree = root;
        arrput(ctx->states, s);
    }
    static LegendEntry entry(const char* id)
    {
        LegendEntry e = {};
        uuid_set(e.state_id, id);
        return e;
    }
    // A state whose one condition compares a column of the rows or the columns file, and the
    // count of the grid's cells it marks.
    struct Cond {
        const char* id;
        const char* attribute;
        const char* op;
        const char* value;
        bool rows;
        int64_t want;
    };
    // The three states known to the program and listed, in order, in `legend`.
    void add_cond_states(const Cond (&conds)[3], LegendEntry** legend)
    {
        static DerivedTreeNode roots[3];
        for (int i = 0; i < 3; i++) {
            roots[i] = {};
            roots[i].node_type = DERIVED_NODE_COND;
            roots[i].attribute = create_text_from_char_string(conds[i].attribute);
            roots[i].op = create_text_from_char_string(conds[i].op);
            roots[i].value = create_text_from_char_string(conds[i].value);
            uuid_set(roots[i].asset_id, conds[i].rows ? rows_file.c_str() : cols_file.c_str());
            add_state_to_list(conds[i].id, &roots[i]);
            arrput(*legend, entry(conds[i].id));
        }
    }
};

TEST_F(StateCounts, EmptyListsHaveNoTablesAndAskNothing)
{
    state_counts_table_put(&ctx->legend_counts, A, 3);
    state_counts_table_put(&ctx->comp_legend_counts, A, 3);
    state_counts_refresh();
    EXPECT_EQ(ctx->legend_counts, nullptr);
    EXPECT_EQ(ctx->comp_legend_counts, nullptr);
    EXPECT_TRUE(g_fake.legend_orders.empty());

    // The overlay alone: one request, the legend's table stays freed.
    arrput(ctx->comp_legend_entries, entry(A));
    g_fake.each = 7;
    state_counts_refresh();
    ASSERT_EQ(g_fake.legend_orders.size(), 1u);
    EXPECT_EQ(ctx->legend_counts, nullptr);
    EXPECT_EQ(state_count_of(ctx->comp_legend_counts, A), 7);
}

TEST_F(StateCounts, NoJobWithoutNameColumnsOrForAParticipant)
{
    arrput(ctx->legend_entries, entry(A));
    current()->col_name = create_text_from_char_string("");
    state_counts_refresh();
    EXPECT_TRUE(g_fake.legend_orders.empty());
    current()->col_name = create_text_from_char_string("col");
    ctx->viewing_host_workspace = 1;
    state_counts_refresh();
    EXPECT_TRUE(g_fake.legend_orders.empty());
    ctx->viewing_host_workspace = 0;
    state_counts_refresh();
    EXPECT_EQ(g_fake.legend_orders.size(), 1u);
}

TEST_F(StateCounts, TheUncountedCellsGoToTheFirstStateMatchingEmptyCells)
{
    arrput(ctx->legend_entries, entry(A));
    arrput(ctx->legend_entries, entry(B));
    arrput(ctx->legend_entries, entry(B));  // listed twice: the remainder still counts once
    struct Case {
        int64_t total, visible, want_a, want_b;
    };
    for (const Case& c : {Case{90, 100, 5, 15}, Case{100, 90, 5, 5}, Case{100, 100, 5, 5}}) {
        SCOPED_TRACE(c.total);
        g_fake.total = c.total;
        g_fake.visible_total = c.visible;
        g_fake.each = 5;
        state_counts_refresh();
        EXPECT_EQ(state_count_of(ctx->legend_counts, A), c.want_a) << "A matches no empty cell";
        EXPECT_EQ(state_count_of(ctx->legend_counts, B), c.want_b);
    }
}

TEST_F(StateCounts, TheHostsCountsInstallOnlyForTheOpenMapAndWhole)
{
    // Build message 102 bodies.
    auto body = [](const std::string& map, const std::vector<std::pair<std::string, uint8_t>>& pairs,
                   uint32_t announce) {
        std::vector<uint8_t> b;
        b.push_back((uint8_t)map.size());
        b.insert(b.end(), map.begin(), map.end());
        for (int i = 0; i < 4; i++) b.push_back(0);
        for (int i = 0; i < 4; i++) b.push_back((uint8_t)(announce >> (8 * i)));
        for (auto& [id, panel] : pairs) {
            b.push_back((uint8_t)id.size());
            b.insert(b.end(), id.begin(), id.end());
            b.push_back(9), b.push_back(0), b.push_back(0), b.push_back(0);
            b.push_back(panel);
        }
        return b;
    };
    StateCountsMsg msg;
    std::vector<uint8_t> ok = body(id, {{A, 1}, {B, 1}}, 2);
    ASSERT_TRUE(state_counts_msg_decode(ok.data(), (uint32_t)ok.size(), &msg));
    state_counts_table_put(&ctx->legend_counts, A, 3);
    net_client_apply_state_counts(msg.map_id, msg.pairs, (int32_t)msg.pair_count);
    EXPECT_EQ(ctx->legend_counts, nullptr) << "panel 1 only: the legend has no counts";
    EXPECT_EQ(state_count_of(ctx->comp_legend_counts, B), 9);

    std::vector<std::pair<std::string, uint8_t>> many(300, {A, 0});
    std::vector<uint8_t> too_many = body(id, many, 300);
    EXPECT_FALSE(state_counts_msg_decode(too_many.data(), (uint32_t)too_many.size(), &msg));
    std::vector<uint8_t> bad_panel = body(id, {{A, 2}}, 1);
    EXPECT_FALSE(state_counts_msg_decode(bad_panel.data(), (uint32_t)bad_panel.size(), &msg));
    std::vector<uint8_t> short_body = body(id, {{A, 0}}, 2);
    EXPECT_FALSE(state_counts_msg_decode(short_body.data(), (uint32_t)short_body.size(), &msg));
    std::vector<uint8_t> long_id = body(id, {{std::string(A) + "x", 0}}, 1);
    EXPECT_FALSE(state_counts_msg_decode(long_id.data(), (uint32_t)long_id.size(), &msg));

    std::vector<uint8_t> other = body("cccccccc-0000-4000-8000-000000000003", {{A, 0}}, 1);
    ASSERT_TRUE(state_counts_msg_decode(other.data(), (uint32_t)other.size(), &msg));
    net_client_apply_state_counts(msg.map_id, msg.pairs, (int32_t)msg.pair_count);
    EXPECT_EQ(state_count_of(ctx->comp_legend_counts, B), 9) << "another map's counts change nothing";
}

// The real job and query on the open map: rows L00..L19 (keys k00..k19) by columns C0..C9
// (keys k00..k09) joined on key make the ten cells L0i/Ci. By hand: label >= "L05" holds
// L05..L09, five cells; col = "C2" one; label = "L15" none, its key has no column.
TEST_F(StateCounts, TheRealJobCountsTheFixtureAsCountedByHand)
{
    db_state_counts_set_fn(nullptr);
    const Cond conds[3] = {
        {"cccccccc-0000-4000-8000-000000000003", "label", ">=", "L05", true, 5},
        {"dddddddd-0000-4000-8000-000000000004", "col", "=", "C2", false, 1},
        {"eeeeeeee-0000-4000-8000-000000000005", "label", "=", "L15", true, 0},
    };
    add_cond_states(conds, &ctx->legend_entries);
    state_counts_refresh();
    for (const Cond& c : conds) EXPECT_EQ(state_count_of(ctx->legend_counts, c.id), c.want) << c.id;
}

// The program's way: the map's saved legend, the map opened as a card's "Open" does, the
// counting on the worker pool and its result taken in by the frame's upkeep. The counts are the
// cells of the grid each state marks (rows and columns joined on their keys: L00-C0 .. L09-C9).
TEST_F(StateCounts, OpeningAMapCountsItsLegendOnTheWorkersAndTheFrameInstallsIt)
{
    db_state_counts_set_fn(nullptr);
    const Cond conds[3] = {
        {"cccccccc-0000-4000-8000-000000000003", "label", "<", "L03", true, 3},
        {"dddddddd-0000-4000-8000-000000000004", "col", ">=", "C8", false, 2},
        {"eeeeeeee-0000-4000-8000-000000000005", "label", ">=", "L10", true, 0},
    };
    add_cond_states(conds, &current()->legend_entries);
    ASSERT_TRUE(unset_current_map(ctx));
    ASSERT_EQ(arrlen(ctx->legend_entries), 0);
    ASSERT_EQ(db_worker_init(ctx->db, DB_WORKER_SLOT_COUNT, nullptr, nullptr), 0);
    maps_register_shell_hooks();
    ui_open_map(id.c_str());
    ASSERT_EQ(arrlen(ctx->legend_entries), 3) << "the open took the saved legend";
    auto counted = [&] {
        for (const Cond& c : conds)
            if (state_count_of(ctx->legend_counts, c.id) < 0) return false;
        return true;
    };
    // The frames run until the worker's answer is in; the bound is a safety net only.
    for (int frame = 0; frame < 120000 && !counted(); frame++) {
        update_view(ctx);
        usleep(1000);
    }
    db_worker_shutdown();
    for (const Cond& c : conds) EXPECT_EQ(state_count_of(ctx->legend_counts, c.id), c.want) << c.id;
}

TEST_F(StateCounts, ABusyPoolCountsOnALaterFrame)
{
    arrput(ctx->legend_entries, entry(A));
    g_fake.each = 4;
    std::vector<DbWorkerStateCountsJob*> held;
    testing::internal::CaptureStderr();
    while (DbWorkerStateCountsJob* j = db_worker_state_counts_job_new(ctx->db)) held.push_back(j);
    state_counts_refresh();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_fake.legend_orders.empty());
    EXPECT_EQ(ctx->state_counts_requested, 1);
    for (DbWorkerStateCountsJob* j : held) state_counts_free_cb(&j->head);
    maps_register_shell_hooks();  // the frame needs to know the open map exists
    update_view(ctx);
    EXPECT_EQ(ctx->state_counts_requested, 0);
    EXPECT_EQ(state_count_of(ctx->legend_counts, A), 4);
}

}  // namespace
