// ctest-labels: legendpanels mutations viewright loadproof tiers sessionjoin
// The save action over real databases: label-row slabs, the local flush into the data files,
// a host's one broadcast, a participant's save batch and what a refused save keeps; and a
// participant's save reaching a host that is a child process on 127.0.0.1.
#include "maps/map_save.h"

#include "axes/headings.h"
#include "core/arena.h"
#include "collab/net_mutation.h"
#include "editors/assets.h"
#include "maps/label_pending.h"
#include "maps/map_labels.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "queries/db_query_cell_states.h"
#include "queries/db_query_label_states.h"
#include "states/legend.h"
#include "states/view.h"
#include "support/map_context_fixture.h"
#include "support/map_save_neighbours.h"
#include "support/open_map_fixture.h"
#include "support/net_peer_proc.h"
#include "support/net_real_session.h"
#include "support/temp_dir.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

std::vector<std::string> g_status;
std::vector<std::string> g_invalidated;

class MapSave : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        g_status.clear();
        g_invalidated.clear();
        g_net_hooks.status_set = [](const char* text) { g_status.push_back(text); };
        g_assets_hooks = {};
        g_assets_hooks.invalidate_cells_for_maps_bound_to_asset = [](uint32_t, const char* id) {
            g_invalidated.push_back(id);
        };
        g_legend_hooks.legend_order_mutations = g3_legend_order_mutations;
        g_headings_hooks.label_shift_mutations = g3_label_shift_mutations;
        g_headings_hooks.heading_diff_axis = heading_diff_axis;
        rows_file = add_csv("rows.csv", "key,label\napple,Apple\nbanana,Banana\n");
        cols_file = add_csv("cols.csv", "key,col\napple,X\nbanana,Y\n");
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_NE(m, nullptr);
        map_id = m->id;
        uuid_set(ctx->current_map_id, map_id.c_str());
        ctx->save_needed = 1;
    }
    void TearDown() override
    {
        map_label_pending_clear();
        g3_client_pending_clear();
        // The same list plays the mirror; a link the program dropped may have left the view flag off.
        if (ctx->viewing_host_workspace || ctx->host_workspaces == ctx->workspaces) ctx->host_workspaces = nullptr;
        ctx->viewing_host_workspace = 0;
        g_assets_hooks = {};
        g_legend_hooks = {};
        g_headings_hooks = {};
        MapContextTest::TearDown();
    }
    // A participant viewing the host's workspace: here the same list plays the host's mirror.
    void become_participant()
    {
        ctx->host_workspaces = ctx->workspaces;
        ctx->viewing_host_workspace = 1;
        g_net_fakes.role = NET_ROLE_CLIENT;
    }
    std::vector<const NetFakeItem*> label_rows()
    {
        std::vector<const NetFakeItem*> out;
        for (const NetFakeItem& it : g_net_fakes.items)
            if (it.kind == NET_KIND_LABEL_ROW) out.push_back(&it);
        return out;
    }
    std::string rows_file, cols_file, map_id;
    MapSaveNeighbours save_neighbours;
};

}  // namespace

// ---- A rename through a real save and reopening ---------------------------------------------

TEST_F(OpenMapTest, ARenamedLabelStaysUnderTheValueFilterThatNamedIt)
{
    MapSaveNeighbours save_neighbours;
    Map* m = current();
    MapFilter f = {};
    uuid_set(f.asset_id, rows_file.c_str());
    f.name = create_text_from_char_string("label");
    f.value = create_text_from_char_string("L01");
    arrput(m->filters, f);
    m->show_non_matching_rows = m->show_non_matching_cols = 0;
    open();
    ASSERT_EQ(arrlen(ctx->filters), 1);
    ASSERT_EQ(labels_db_total(1), 1);
    ASSERT_TRUE(map_label_stage_pending_rename(0, id.c_str(), "L01", "Group one"));
    ASSERT_TRUE(save_map_button());
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    EXPECT_EQ(labels_db_total(1), 1) << "the renamed row is still shown";
    const Label* l = get_label_with_index(1, 0);
    EXPECT_TRUE(l && std::string(l->text.buffer) == "Group one");
    ASSERT_EQ(arrlen(current()->filters), 1);
    EXPECT_STREQ(current()->filters[0].value.buffer, "Group one") << "stored with the map";
}

// A rename is no removal: the label state and the manual cell state set on the old label are on
// the renamed one after the save and reopening, and nothing stays on the old hash.
TEST_F(OpenMapTest, ARenamedLabelKeepsItsLabelAndCellStates)
{
    MapSaveNeighbours save_neighbours;
    open();
    const Label* l = get_label_with_index(1, 1);
    const Label* c = get_label_with_index(2, 0);
    ASSERT_TRUE(l && c && std::string(l->text.buffer) == "L01");
    uint64_t old_hash = l->hash, col_hash = c->hash;
    uint8_t sid[16];
    id_bytes(add_state("Picked"), sid);
    Arena arena = {};
    uint8_t changed = 0;
    DbCellStateReq cell = {user_.c_str(), old_hash, col_hash, {}};
    memcpy(cell.state_id, sid, 16);
    ASSERT_EQ(db_assign_cell_state(db_, &arena, &cell, &changed), 0);
    DbLabelStateReq label = {user_.c_str(), "label", old_hash, {}};
    memcpy(label.state_id, sid, 16);
    ASSERT_EQ(db_assign_label_state(db_, &arena, &label, &changed), 0);

    ASSERT_TRUE(map_label_stage_pending_rename(0, id.c_str(), "L01", "Group one"));
    ASSERT_TRUE(save_map_button());
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    const Label* renamed = nullptr;
    for (int64_t i = 0; i < labels_db_total(1); i++) {
        const Label* x = get_label_with_index(1, i);
        if (x && std::string(x->text.buffer) == "Group one") renamed = x;
    }
    ASSERT_NE(renamed, nullptr);
    ASSERT_NE(renamed->hash, old_hash);
    char h[24];
    snprintf(h, sizeof h, "%lld", (long long)renamed->hash);
    EXPECT_EQ(rows("cell_state_assignments", std::string("row_hash = ") + h), 1) << "the manual cell state moved";
    EXPECT_EQ(rows("cell_state_assignments", "1=1"), 1) << "and none stays on the old label";
    DbLabelStateUserReq ureq = {user_.c_str()};
    DbLabelStateAssignmentList list = {};
    ASSERT_EQ(db_list_all_label_state_assignments(db_, &arena, &ureq, &list), 0);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0].entity_key, renamed->hash) << "the label state moved";
    arena_free(&arena);
}

// A moved label that is renamed before the save keeps its place and its italic mark: the move
// follows the label to its new name when the save writes the rename.
TEST_F(OpenMapTest, ARenamedMovedLabelKeepsItsSlotAndItalicAfterSaveAndReopening)
{
    MapSaveNeighbours save_neighbours;
    open();
    uint64_t l03 = hash_at(1, 3);
    toggle_explicit_label_selection(1, l03);
    shift_all_selected_labels_down(1);
    clear_label_selection();
    ASSERT_EQ(slot_of(1, l03), 4);
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, id.c_str(), "L03", "L03 North"));
    ASSERT_TRUE(save_map_button());
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    std::vector<std::string> t = outline_texts(1);
    ASSERT_GE(t.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.begin() + 6),
              (std::vector<std::string>{"L02", "L04", "L03 North", "L05"}));
    const Label* l = get_label_with_index(1, 4);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->italic, 1);
    ASSERT_EQ(arrlen(current()->row_label_shifts), 1);
    EXPECT_EQ(current()->row_label_shifts[0].hash, l->hash) << "the saved shift names the new label";
}

// ---- Slabs ------------------------------------------------------------------------------------

TEST_F(MapSave, ARenameAndADeleteShipAsOneSlabInStageOrder)
{
    ASSERT_TRUE(map_label_stage_pending_delete(LABEL_WIRE_COLS, map_id.c_str(), "Q4"));
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, map_id.c_str(), "North", "N"));
    g_net_fakes.role = NET_ROLE_CLIENT;
    ASSERT_TRUE(flush_pending_mutations(map_id.c_str(), 4, 0));
    EXPECT_EQ(g_net_fakes.frames, (std::vector<int32_t>{2}));
    auto rows = label_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->op, NET_MUT_OP_UPSERT);
    EXPECT_EQ(rows[0]->entity_id, "af64034c86022ed1");
    EXPECT_EQ(rows[0]->scope, map_id);
    EXPECT_EQ(rows[0]->blob, (std::vector<uint8_t>{0, 1, 'N', 5, 'N', 'o', 'r', 't', 'h'}));
    EXPECT_EQ(rows[1]->op, NET_MUT_OP_DELETE);
    EXPECT_EQ(rows[1]->entity_id, "893f0e07b5cf9df8");
    EXPECT_EQ(rows[1]->blob, (std::vector<uint8_t>{1, 2, 'Q', '4'}));
}

TEST_F(MapSave, TwoHundredInsertsShipAs192Then8AndEmptyTextsAreSkipped)
{
    for (int i = 0; i < 200; i++)
        ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, map_id.c_str(), ("Label " + std::to_string(i)).c_str()));
    g_net_fakes.role = NET_ROLE_CLIENT;
    ASSERT_TRUE(flush_pending_mutations(map_id.c_str(), 4, 0));
    EXPECT_EQ(g_net_fakes.frames, (std::vector<int32_t>{192, 8}));

    // Records at their longest fill the blob before the item count: the slab ships early.
    NetMutItem items[LABEL_ROW_SLAB_ITEMS];
    static uint8_t blob[LABEL_ROW_SLAB_BLOB];
    LabelRowSlab slab = {items, blob, LABEL_ROW_SLAB_ITEMS, 2 * LABEL_ROW_SLAB_HEADROOM, 0, 0, map_id.c_str(), 4, 0};
    std::string a(255, 'a'), b(255, 'b');
    g_net_fakes.frames.clear();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(label_row_slab_put(&slab, 0, a.c_str(), b.c_str(), false));
    ASSERT_TRUE(label_row_slab_put(&slab, 0, "", "", false));
    EXPECT_EQ(slab.count, 1);
    EXPECT_EQ(g_net_fakes.frames, (std::vector<int32_t>{2})) << "the third record found too little room";
    EXPECT_DEATH(label_row_slab_put(&slab, 1, "Q4", "Q3", true), "label_row_slab_put: delete carries renamed_from");
    EXPECT_DEATH(flush_pending_mutations(map_id.c_str(), 3, 1), "flush_pending_mutations: a host's items ride batch 0");
}

// ---- Alone and hosting --------------------------------------------------------------------------

TEST_F(MapSave, EditsWithoutAWritableAxisAreDroppedAndCountedInTheStatus)
{
    struct Case {
        int edits;
        const char* status;
    } cases[] = {
        {1, "1 label change could not be saved (map has no writable axis)"},
        {3, "3 label changes could not be saved (map has no writable axis)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edits);
        g_status.clear();
        for (int i = 0; i < c.edits; i++)
            ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_COLS, map_id.c_str(), ("Q" + std::to_string(i)).c_str()));
        ctx->save_needed = 1;
        EXPECT_TRUE(save_map_button());
        EXPECT_EQ(ctx->save_needed, 0);
        EXPECT_EQ(g_status, (std::vector<std::string>{c.status}));
        EXPECT_EQ(map_label_pending_active_for(map_id.c_str()), 0);
    }
}

TEST_F(MapSave, AHostWritesEachAxisOnceThenBroadcastsTheEditsOnceInBatchZero)
{
    Map* m = new_keyed_map(rows_file, "label", cols_file, "col");
    ASSERT_NE(m, nullptr);
    map_id = m->id;
    uuid_set(ctx->current_map_id, map_id.c_str());
    g_net_fakes.role = NET_ROLE_HOST;
    ASSERT_TRUE(map_label_stage_pending_insert(LABEL_WIRE_ROWS, map_id.c_str(), "Cherry"));
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, map_id.c_str(), "Apple", "Apricot"));
    ASSERT_TRUE(save_map_button());
    EXPECT_EQ(serve_column(rows_file, "label"), (std::vector<std::string>{"Apricot", "Banana", "Cherry"}));
    // Two row edits, one rebuild of the row axis's two files.
    EXPECT_EQ(g_invalidated, (std::vector<std::string>{rows_file, cols_file}));
    auto rows = label_rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const NetFakeItem* it : rows) EXPECT_TRUE(it->broadcast);
    EXPECT_EQ(map_label_pending_active_for(map_id.c_str()), 0);
    EXPECT_TRUE(g_status.empty());
}

// The Save action on the open map, then the data folder closed and opened again as the next
// start would: the wider cell, the new heading and the renamed label are what the map shows.
TEST_F(MapSave, WhatTheSaveWroteIsWhatTheMapShowsAfterTheFolderIsOpenedAgain)
{
    Map* m = new_keyed_map(rows_file, "label", cols_file, "col");
    ASSERT_NE(m, nullptr);
    const std::string id = m->id;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    ctx->save_needed = 0;
    const float width = ctx->style.cell_width + 20.0f;
    ctx->style.cell_width = width;
    Heading h = {};
    snprintf(h.id, sizeof h.id, "55555555-0000-4000-8000-%012d", 1);
    h.label = create_text_from_char_string("Fruit");
    h.order_key = 1024;
    arrput(map(id)->row_headings, h);
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, id.c_str(), "Apple", "Apricot"));
    g3_mark_current_map_dirty();
    ASSERT_EQ(ctx->save_needed, 1);
    ASSERT_TRUE(save_map_button());
    EXPECT_EQ(ctx->save_needed, 0);
    ASSERT_TRUE(unset_current_map(ctx));

    // The folder again, from its files alone.
    map_label_pending_clear();
    g3_testing_reset();
    db_destroy(db_);
    int rc = -1;
    db_ = db_create(dir_.path().c_str(), &rc);
    ASSERT_EQ(rc, 0);
    ctx = map_context_over(db_, user_, ws);
    uuid_set(ctx->current_workspace_id, ws.c_str());
    ASSERT_TRUE(fetch_all_maps(ctx, ws.c_str()));
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    EXPECT_EQ(ctx->style.cell_width, width);
    Map* again = map(id);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(arrlen(again->row_headings), 1);
    EXPECT_STREQ(again->row_headings[0].label.buffer, "Fruit");
    EXPECT_EQ(serve_column(rows_file, "label"), (std::vector<std::string>{"Apricot", "Banana"}));
    EXPECT_EQ(ctx->save_needed, 0) << "nothing is left unsaved";
}

TEST_F(MapSave, AFailedMapWriteKeepsSaveNeeded)
{
    map(map_id)->load_failed = 1;
    EXPECT_FALSE(save_map_button());
    EXPECT_EQ(ctx->save_needed, 1);
}

// ---- Participant --------------------------------------------------------------------------------

TEST_F(MapSave, AStyleOnlySaveCarriesTheWholeStateItemsOnly)
{
    become_participant();
    ASSERT_TRUE(save_map_button());
    std::vector<uint8_t> kinds;
    for (const NetFakeItem& it : g_net_fakes.items) {
        EXPECT_FALSE(it.broadcast);
        kinds.push_back(it.kind);
    }
    EXPECT_EQ(kinds, (std::vector<uint8_t>{NET_KIND_MAP_VIEW, NET_KIND_MAP_STYLE, NET_KIND_DISPLAY_COLUMNS,
                                           NET_KIND_LEGEND_ORDER, NET_KIND_LEGEND_ORDER, NET_KIND_LABEL_SHIFT,
                                           NET_KIND_LABEL_SHIFT}));
    EXPECT_EQ(ctx->save_needed, 0);
    // While a batch waits for the host's answers, a second press does nothing.
    uint32_t batch = 0;
    net_client_save_batch_begin(map_id.c_str(), &batch);
    g_net_fakes.items.clear();
    ctx->save_needed = 1;
    EXPECT_FALSE(save_map_button());
    EXPECT_TRUE(g_net_fakes.items.empty());
    EXPECT_EQ(ctx->save_needed, 1);
    g3_client_save_batch()->in_flight = 0;
}

TEST_F(MapSave, ARefusedFrameKeepsStageAndBaselinesAndTheNextSaveSendsTheSameEdits)
{
    become_participant();
    const uint8_t paint[MAP_VIEW_PAINT_BYTES] = {0, 1, 0, 1, 2, 0, 0, 0};
    net_client_stage_legend_paint_view(map_id.c_str(), paint);
    static MapViewRecord view;
    ASSERT_TRUE(map_label_stage_pending_rename(LABEL_WIRE_ROWS, map_id.c_str(), "North", "N"));
    Heading h = {};
    uuid_set(h.id, "55555555-0000-4000-8000-000000000001");
    h.label = create_text_from_char_string("Region");
    arrput(map(map_id)->row_headings, h);
    // Every entry of the table of unanswered requests taken: the link refuses the first frame.
    for (uint32_t corr = 1000; g3_client_pending_park(corr, 1, nullptr, 0) == 0; corr++) {
    }
    const uint64_t revision = g3_view_revision();
    EXPECT_FALSE(save_map_button());
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_EQ(map_label_pending_active_for(map_id.c_str()), 1);
    EXPECT_EQ(arrlen(ctx->baseline_row_headings), 0) << "the baselines wait for a save the host gets";
    EXPECT_EQ(g3_view_revision(), revision);
    EXPECT_FALSE(g3_client_save_batch()->in_flight);
    EXPECT_EQ(g_status, (std::vector<std::string>{NET_SAVE_MSG_TOO_MANY}));
    net_client_build_view_from_current(ctx, &view);
    EXPECT_TRUE(view.paint_override_armed) << "the staged paint flags wait for a save the host gets";

    g3_client_pending_clear();
    g_net_fakes.items.clear();
    ASSERT_TRUE(save_map_button());
    auto rows = label_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->entity_id, "af64034c86022ed1");
    EXPECT_EQ(net_fakes_count(NET_KIND_HEADING, NET_MUT_OP_UPSERT), 1);
    EXPECT_EQ(map_label_pending_active_for(map_id.c_str()), 0);
    EXPECT_EQ(arrlen(ctx->baseline_row_headings), 1);
    EXPECT_GT(g3_view_revision(), revision);
    EXPECT_EQ(ctx->save_needed, 0);
    net_client_build_view_from_current(ctx, &view);
    EXPECT_FALSE(view.paint_override_armed) << "the saved map carries them now";
}

TEST_F(MapSave, SixHundredHeadingChangesGoInOneSave)
{
    become_participant();
    for (int i = 0; i < 600; i++) {
        Heading h = {};
        snprintf(h.id, sizeof h.id, "55555555-0000-4000-8000-%012d", i);
        h.label = create_text_from_char_string(("Region " + std::to_string(i)).c_str());
        h.idx = i;
        arrput(map(map_id)->row_headings, h);
    }
    ASSERT_TRUE(save_map_button());
    EXPECT_EQ(net_fakes_count(NET_KIND_HEADING, NET_MUT_OP_UPSERT), 600);
    EXPECT_EQ(arrlen(ctx->baseline_row_headings), 600);
}

TEST_F(MapSave, MoreThan1024LabelShiftsOnAnAxisRefuseTheSave)
{
    become_participant();
    for (int i = 0; i < 1025; i++) arrput(map(map_id)->col_label_shifts, (LabelShift{(uint64_t)i + 1, 0, i, 1}));
    EXPECT_FALSE(save_map_button());
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_EQ(g_status, (std::vector<std::string>{NET_SAVE_MSG_TOO_MANY}));
    EXPECT_EQ(net_fakes_count(NET_KIND_LABEL_SHIFT, NET_MUT_OP_UPSERT), 0);
    EXPECT_FALSE(g3_client_save_batch()->in_flight);
}

// ---- Two instances on 127.0.0.1 ----------------------------------------------------------------

namespace {

class MapSaveTwoInstances : public MapSave {
protected:
    void SetUp() override
    {
        MapSave::SetUp();
        net_fakes_remove();
        net_real_session_up();
        g_legend_hooks.legend_order_mutations = g3_legend_order_mutations;
        g_headings_hooks.label_shift_mutations = g3_label_shift_mutations;
        g_headings_hooks.heading_diff_axis = heading_diff_axis;
    }
    void TearDown() override
    {
        net_real_session_down();
        MapSave::TearDown();
    }
    // Joins the host child as a participant whose own map takes over the host map's ids, and
    // saves once: that save's answers come after the rest of the join's snapshot, which would
    // otherwise reload the map it names over whatever the test changes first. The map, or NULL.
    Map* join_host(NetPeerProc& host, TempDir& dir)
    {
        host.start("MapSaveTwoInstances.NetPeerChildHost", "host", dir.path());
        std::string ids = host.wait_file("ids");
        EXPECT_EQ(ids.size(), 36u + 1u + 36u + 1u + 18u) << ids;
        if (ids.size() != 36u + 1u + 36u + 1u + 18u) return nullptr;
        std::string host_ws = ids.substr(0, 36), host_map = ids.substr(37, 36), code = ids.substr(74, 18);
        char err[128] = "";
        EXPECT_TRUE(net_client_connect(code.c_str(), err, sizeof err)) << err;
        if (!pump_until([&] { return find_map_in_workspaces(ctx->host_workspaces, host_map.c_str()) != nullptr; }))
            return nullptr;
        Map* m = map(map_id);
        uuid_set(m->id, host_map.c_str());
        uuid_set(ctx->workspaces[0].id, host_ws.c_str());
        uuid_set(ctx->current_workspace_id, host_ws.c_str());
        uuid_set(ctx->current_map_id, host_map.c_str());
        workspace_list_free(&ctx->host_workspaces);  // the join's mirror: the own list plays it from here
        ctx->host_workspaces = ctx->workspaces;
        ctx->viewing_host_workspace = 1;
        ctx->style = m->style;
        if (!save_map_button() || !pump_until([] { return !g3_client_save_batch()->in_flight; })) return nullptr;
        EXPECT_EQ(g3_client_save_batch()->err_responses, 0u);
        style_only_frames = g3_client_save_batch()->chunks_sent;
        return find_map(ctx, host_ws.c_str(), host_map.c_str());
    }
    // The host's answer: "<headings> <cell width>|<row labels>|<column labels>".
    std::string host_answer(NetPeerProc& host)
    {
        std::string step = std::to_string(asked++);
        host.signal("ask" + step);
        return host.wait_file("answer" + step);
    }
    std::string host_rows(NetPeerProc& host)
    {
        std::string a = host_answer(host);
        return a.substr(0, a.find('|'));
    }
    std::string host_files(NetPeerProc& host)
    {
        std::string a = host_answer(host);
        return a.substr(a.find('|') + 1);
    }
    void leave_host(NetPeerProc& host)
    {
        host.signal("done");
        net_client_disconnect();
        pump_until([] { return false; }, 200);
        EXPECT_EQ(host.wait_exit(), 0);
        ctx->host_workspaces = nullptr;
        ctx->viewing_host_workspace = 0;
    }
    // The column file joins the row file on its key: a row inserted on the row axis adds a key
    // row there with no column label. Those are left out here.
    static std::string key_rows_only(std::string files)
    {
        for (size_t at; (at = files.find(",NULL")) != std::string::npos;) files.erase(at, 5);
        return files;
    }
    uint32_t style_only_frames = 0;
    int asked = 0;
    // Polls the session and, as the program's frame does, drains the save outbox.
    template <typename Pred>
    static bool pump_until(Pred pred, int ms = NET_PEER_PROC_WAIT_MS)
    {
        return net_real_session_pump_until(pred, ms);
    }
};
}  // namespace

// The participant's map plays the host's (its ids taken over); its save of a wider cell and 600
// new headings lands in the host's rows, read there by SQL.
TEST_F(MapSaveTwoInstances, AStyleAndSixHundredHeadingsReachTheHostsRows)
{
    TempDir dir;
    NetPeerProc host;
    Map* m = join_host(host, dir);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 600; i++) {
        Heading h = {};
        snprintf(h.id, sizeof h.id, "55555555-0000-4000-8000-%012d", i);
        h.label = create_text_from_char_string(("Region " + std::to_string(i)).c_str());
        h.idx = i;
        h.order_key = (int64_t)(i + 1) * 1024;
        arrput(m->row_headings, h);
    }
    ctx->style.cell_width = m->style.cell_width + 20.0f;
    const int width = (int)ctx->style.cell_width;
    ASSERT_TRUE(save_map_button());
    ASSERT_TRUE(pump_until([] { return !g3_client_save_batch()->in_flight; }));
    EXPECT_EQ(g3_client_save_batch()->err_responses, 0u);
    EXPECT_EQ(arrlen(ctx->baseline_row_headings), 600);
    EXPECT_EQ((int)ctx->style.cell_width, width) << "nothing from the host took back the participant's wider cell";
    EXPECT_EQ(host_rows(host), "600 " + std::to_string(width));
    leave_host(host);
}

// A save whose heading the host refuses: the rest of the save is taken, one line says what was
// not, and the heading leaves the participant's map and baseline as the host never had it.
TEST_F(MapSaveTwoInstances, AHeadingTheHostRefusesInASaveGoesBackToTheHostsStateWithOneLine)
{
    TempDir dir;
    NetPeerProc host;
    Map* m = join_host(host, dir);
    ASSERT_NE(m, nullptr);
    host.signal("refuse-headings");
    host.wait_file("refusing-headings");
    const char* id = "55555555-0000-4000-8000-000000000001";
    Heading h = {};
    uuid_set(h.id, id);
    h.label = create_text_from_char_string("Region");
    h.order_key = 1024;
    arrput(m->row_headings, h);
    ctx->style.cell_width = m->style.cell_width + 20.0f;
    const int width = (int)ctx->style.cell_width;
    ASSERT_TRUE(save_map_button());
    ASSERT_TRUE(pump_until([] { return !g3_client_save_batch()->in_flight; }));
    EXPECT_EQ(g3_client_save_batch()->err_responses, 1u);
    auto has = [id](const Heading* list) {
        for (int64_t i = 0; i < arrlen(list); i++)
            if (strcmp(list[i].id, id) == 0) return true;
        return false;
    };
    EXPECT_TRUE(pump_until([&] { return !has(m->row_headings) && !has(ctx->baseline_row_headings); }));
    EXPECT_STREQ(net_status_text(),
                 "The host did not accept your change to a heading; it is shown as the host has it.");
    EXPECT_EQ((int)ctx->style.cell_width, width);
    EXPECT_EQ(host_rows(host), "0 " + std::to_string(width));
    leave_host(host);
}

// Staged label edits saved by the participant land in the host's data files; each case goes on
// from the files the one before left.
TEST_F(MapSaveTwoInstances, LabelEditsReachTheHostsDataFiles)
{
    TempDir dir;
    NetPeerProc host;
    ASSERT_NE(join_host(host, dir), nullptr);
    const uint32_t whole_state_frames = style_only_frames;
    std::string many;
    for (int i = 0; i < 200; i++) many += ",Label " + std::to_string(i);
    struct Case {
        const char* name;
        void (*stage)(const char* map_id);
        uint32_t label_frames;  // frames of label rows beyond those of a save without them
        std::string files;      // the host's row labels | column labels
    } cases[] = {
        {"a rename and a delete", [](const char* id) {
             map_label_stage_pending_rename(LABEL_WIRE_ROWS, id, "North", "N");
             map_label_stage_pending_delete(LABEL_WIRE_COLS, id, "Q4");
         }, 1, "N,South|Q3"},
        {"200 inserts", [](const char* id) {
             for (int i = 0; i < 200; i++)
                 map_label_stage_pending_insert(LABEL_WIRE_ROWS, id, ("Label " + std::to_string(i)).c_str());
         }, 2, "N,South" + many + "|Q3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.stage(ctx->current_map_id);
        ASSERT_TRUE(save_map_button());
        const uint32_t sent = g3_client_save_batch()->chunks_sent;
        EXPECT_EQ(sent, whole_state_frames + c.label_frames);
        // Ctrl+S again while the host has not answered: nothing more goes out.
        ctx->save_needed = 1;
        EXPECT_FALSE(save_map_button());
        EXPECT_EQ(g3_client_save_batch()->chunks_sent, sent);
        // The sanitizer build under a full run took more than 10 s for the 200 inserts.
        ASSERT_TRUE(pump_until([] { return !g3_client_save_batch()->in_flight; }, NET_PEER_PROC_WAIT_MS));
        EXPECT_EQ(g3_client_save_batch()->err_responses, 0u);
        EXPECT_EQ(key_rows_only(host_files(host)), c.files);
    }

    // The table of unanswered requests full: the outbox holds the save's frames, a second press
    // does nothing, and once answers free the table the same edits reach the host.
    map_label_stage_pending_rename(LABEL_WIRE_COLS, ctx->current_map_id, "Q3", "Q3b");
    for (uint32_t corr = 1000; g3_client_pending_park(corr, 1, nullptr, 0) == 0; corr++) {
    }
    ASSERT_TRUE(save_map_button());
    pump_until([] { return false; }, 300);
    EXPECT_TRUE(g3_client_save_batch()->in_flight);
    EXPECT_TRUE(net_client_outbox_has_unsent());
    EXPECT_FALSE(save_map_button());
    g3_client_pending_clear();
    ASSERT_TRUE(pump_until([] { return !g3_client_save_batch()->in_flight; }));
    EXPECT_EQ(g3_client_save_batch()->err_responses, 0u);
    EXPECT_EQ(key_rows_only(host_files(host)), "N,South" + many + "|Q3b");
    leave_host(host);
}

// The host of the tests above: hosts its own workspace and a map over two data files, and
// answers each question of the parent with what its rows and files hold.
TEST_F(MapSaveTwoInstances, NetPeerChildHost)
{
    if (!getenv("NET_PEER_SCRIPT")) GTEST_SKIP() << "runs as the child of a two-process test";
    std::string regions = add_csv("regions.csv", "key,label\nnorth,North\nsouth,South\n");
    std::string quarters = add_csv("quarters.csv", "key,col\nq3,Q3\nq4,Q4\n");
    Map* m = new_keyed_map(regions, "label", quarters, "col");
    ASSERT_NE(m, nullptr);
    map_id = m->id;
    uuid_set(ctx->current_map_id, map_id.c_str());
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    net_peer_proc_write("ids", ws + " " + map_id + " " + net_join_code());
    auto joined = [](const std::vector<std::string>& v) {
        std::string out;
        for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
        return out;
    };
    // Asked to, it refuses every heading from then on.
    static NetEntityOps refusing;
    auto refuse_headings = [] {
        if (refusing.name || !net_peer_proc_wait("refuse-headings", 0)) return;
        refusing = *net_entity_lookup(NET_KIND_HEADING);
        refusing.apply = [](uint8_t, const char*, uint8_t, const char*, NetRb*) { return false; };
        net_entity_registry_testing_replace(NET_KIND_HEADING, &refusing);
        net_peer_proc_write("refusing-headings", "");
    };
    for (int step = 0;; step++) {
        std::string ask = "ask" + std::to_string(step);
        ASSERT_TRUE(pump_until([&] {
            refuse_headings();
            return net_peer_proc_wait(ask, 0) || net_peer_proc_wait("done", 0);
        }, NET_PEER_PROC_WAIT_MS));
        if (!net_peer_proc_wait(ask, 0)) break;
        net_peer_proc_write("answer" + std::to_string(step),
                            sqlite_one("SELECT COUNT(*) FROM map_headings WHERE map_id = '" + map_id + "';") + " " +
                                sqlite_one("SELECT CAST(cell_width AS INTEGER) FROM maps WHERE id = '" + map_id + "';") +
                                "|" + joined(serve_column(regions, "label")) + "|" + joined(serve_column(quarters, "col")));
    }
    pump_until([] { return false; }, 200);
}
