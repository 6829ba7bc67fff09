// ctest-labels: dispatch viewright
// The switching hooks with recording fakes for the node graph, canvas and panels and the real
// states, state counts and filter clean-up, on a real application database: opening maps, the graph rebuild, navigation buttons, deleting the
// current workspace and the stored node-graph camera.
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "editors/ui_context_panel.h"
#include "maps/workspace.h"
#include "mapview/ui_map_input.h"
#include "queries/db_query_workspace_view_prefs.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "shell/input.h"
#include "queries/db_query_cells.h"
#include "states/sort_filter.h"
#include "states/states.h"
#include "states/ui_bookmarks.h"
#include "support/dispatch_db_fixture.h"

#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// The counting query: 4 cells for every legend state, and how often it ran.
int g_count_queries = 0;
// Every legend state gets 4, so a legend of one state gives a total of 4 and one entry. The array
// has one spare element, so a request without legend states still asks the arena for a non-empty
// block. The result lives in the caller's arena and is not freed here.
int count_four_each(Db*, Arena* arena, const DbStateCountsReq* req, DbStateCountsOut* out)
{
    g_count_queries++;
    out->total = out->visible_total = 4 * (int64_t)req->legend_count;
    out->count_len = (int32_t)req->legend_count;
    out->counts = (StateCount*)arena_alloc(arena, sizeof(StateCount) * (req->legend_count + 1));
    for (uint32_t i = 0; i < req->legend_count; i++) out->counts[i] = {req->legend_state_ids[i], 4};
    return 0;
}

class Hooks : public DispatchDbTest {
protected:
    // The base fixture must run first, since it provides ctx. The list is read back after the row
    // is added, so that new_map and find_map have the workspace to work in, and the new workspace
    // is then made current.
    void SetUp() override
    {
        DispatchDbTest::SetUp();
        ws = add_workspace("W");
        ASSERT_TRUE(get_all_workspaces(ctx));
        uuid_set(ctx->current_workspace_id, ws.c_str());
    }
    // A Workspace keeps its maps in an stb_ds array, which can move when it grows. Keep the id
    // rather than the returned pointer across further calls, as the tests do.
    Map* make(const char* name, float x, float y)
    {
        Map* m = new_map(ctx, ws.c_str());
        EXPECT_NE(m, nullptr);
        m->name = create_text_from_char_string(name);
        m->node_pos_x = x;
        m->node_pos_y = y;
        return m;
    }
    // Looks the map up afresh on each call, so the result stays right after the list has changed.
    // It is null once the map is deleted.
    Map* map(const std::string& id) { return find_map(ctx, ws.c_str(), id.c_str()); }
    // Adds the connection to the `from` map in memory only: the target gets no matching entry, and
    // nothing checks that the target exists or that the slot is in range. Tests use this to build
    // dangling links and slots that are too high.
    void link(const std::string& from, const std::string& to, uint8_t slot)
    {
        Map* m = map(from);
        MapConnection c = {};
        uuid_set(c.target_map_id, to.c_str());
        c.from_slot = slot;
        // Flipping the lowest bit pairs the slots: 0 with 1 and 2 with 3. A link from slot 2
        // arrives at slot 3.
        c.to_slot = slot ^ 1;
        arrput(m->connections, c);
    }
    // Returns the recorded calls that begin with `prefix`, in call order. rfind with position 0
    // can match only at the start, so a prefix found further inside a call does not count.
    std::vector<std::string> calls(const std::string& prefix)
    {
        std::vector<std::string> v;
        for (const std::string& c : g_dispatch_fakes.calls)
            if (c.rfind(prefix, 0) == 0) v.push_back(c);
        return v;
    }
    std::string ws;
};

}  // namespace

// Three openings of one map: with an empty row axis and no data file, with both axes empty and
// still no file, and with a column file alone. Only the last one enters the map view.
TEST_F(Hooks, AMapWhoseEmptyAxisHasNoDataFileIsNotOpened)
{
    std::string id = make("M", 0, 0)->id;
    map(id)->is_row_empty = 1;
    // The selection is filled in before the refused opening, so that the cleared values below can
    // only come from the call.
    ContextSelection* chosen = context_selection();
    chosen->kind = CONTEXT_SEL_ROW_LABEL;
    chosen->row_hash = 5;
    chosen->row_index = 3;
    ui_open_map(id.c_str());
    EXPECT_EQ(ui_state, UI_STATE_WORKSPACE);
    EXPECT_TRUE(uuid_is_none(ctx->current_map_id));
    // The selection is cleared all the same.
    EXPECT_EQ(chosen->kind, CONTEXT_SEL_NONE);
    EXPECT_EQ(chosen->row_hash, 0u);
    EXPECT_EQ(chosen->row_index, -1);
    // Both axes empty: either data file is enough.
    map(id)->is_col_empty = 1;
    ui_open_map(id.c_str());
    EXPECT_EQ(ui_state, UI_STATE_WORKSPACE);
    // The row axis still has no file; the column's id alone is enough for the next opening.
    uuid_set(map(id)->col_asset_id, "abababab-0000-4000-8000-000000000000");
    // Cleared here so that the exact comparison with a single view_offset call covers the
    // successful opening only.
    g_dispatch_fakes.calls.clear();
    std::string state = add_state("S");
    // Opening counts the map's legend states and drops the filter being edited for the last map.
    map(id)->row_name = create_text_from_char_string("r");
    map(id)->col_name = create_text_from_char_string("c");
    LegendEntry e = {};
    uuid_set(e.state_id, state.c_str());
    arrput(map(id)->legend_entries, e);
    // arraddnptr returns the new element uninitialised, so the id has to be written straight
    // after. It names a state that exists in the database, so its removal later is not a clean-up
    // of an unknown state.
    Uuid* edited = arraddnptr(pending_state_filter()->state_ids, 1);
    uuid_set(*edited, state.c_str());
    g_count_queries = 0;
    // A pan and a cell marquee of the map left behind, and a multi-cell selection.
    input_map_state()->panning = 1;
    input_map_state()->marquee_active = 1;
    open_multi_cell_custom_state_panel(0, 2, 0, 3);
    MultiCellSelection sel = {};
    // Shows that the selection is there before the opening; without this the EXPECT_FALSE after it
    // would prove nothing.
    ASSERT_TRUE(g_context_panel_hooks.multi_cell_selection(&sel));
    // The counting function is replaced only around the opening and taken out again before the
    // checks, so an assertion that ends the test early cannot leave it installed.
    db_state_counts_set_fn(count_four_each);
    // A hovered node other than -1 makes the reset at the end visible.
    ng_testing_set_hovered_node(0);
    ui_open_map(id.c_str());
    db_state_counts_set_fn(nullptr);
    EXPECT_EQ(input_map_state()->panning, 0) << "no gesture survives the opening";
    EXPECT_EQ(input_map_state()->marquee_active, 0);
    EXPECT_FALSE(g_context_panel_hooks.multi_cell_selection(&sel)) << "nor the selection";
    EXPECT_EQ(ui_state, UI_STATE_MAP);
    EXPECT_STREQ(ctx->current_map_id, id.c_str());
    EXPECT_EQ(node_graph_visible, 0);
    EXPECT_EQ(calls("view_offset"), std::vector<std::string>{"view_offset -200 -100"});
    int32_t states = 0;
    const State* list = states_runtime_list(&states);
    ASSERT_EQ(states, 1) << "the states are loaded from the database";
    EXPECT_STREQ(list[0].id, state.c_str());
    // One opening asks for the counts once, for the whole legend, not once for each state.
    EXPECT_EQ(g_count_queries, 1);
    EXPECT_EQ(state_count_of(ctx->legend_counts, state.c_str()), 4);
    EXPECT_EQ(arrlen(pending_state_filter()->state_ids), 0);
    EXPECT_EQ(ng_testing_hovered_node(), -1) << "the graph's pointer state is reset";
}

// Positions snap to the nearest multiple of 32, and the halfway values here go up: 47 becomes 32,
// 48 becomes 64, -16 becomes 0 and 15.9 becomes 0. The rebuild also drops links whose target is
// not in the workspace, but only from the user's own maps.
TEST_F(Hooks, GraphRebuildSnapsNodesAndPrunesDanglingLinksLocallyOnly)
{
    std::string a = make("A", 47, 48)->id;
    std::string b = make("B", -16, 15.9f)->id;
    // A stored hold state must not survive the rebuild: the node is expected with 0.
    map(b)->node_hold_state = 3;
    link(a, b, 1);
    link(a, "99999999-0000-4000-8000-000000000000", 0);
    reload_graph();
    ASSERT_EQ(ng_node_count(), 2);
    struct Want {
        std::string id, title;
        float x, y;
        int32_t hold;
    } want[] = {{a, "A", 32, 64, 0}, {b, "B", 0, 0, 0}};
    // Nodes come in the order the maps were created, which is why they can be compared by index.
    for (int i = 0; i < 2; i++) {
        const NgNode* n = ng_node(i);
        EXPECT_EQ(n->map_id, want[i].id);
        EXPECT_EQ(n->title, want[i].title);
        EXPECT_EQ(n->x, want[i].x);
        EXPECT_EQ(n->y, want[i].y);
        EXPECT_EQ(n->hold_state, want[i].hold);
    }
    EXPECT_EQ(ng_wire_count(), 1);
    EXPECT_EQ(arrlen(map(a)->connections), 1) << "the link to a deleted map is gone";
    // A participant viewing the host's workspace keeps the host's links as they are.
    Workspace hw = {};
    // The host's copy has the same workspace and map ids as the local one, so only
    // viewing_host_workspace tells which list the rebuild works on.
    uuid_set(hw.id, ws.c_str());
    Map hm = {};
    map_init_new(&hm, a.c_str());
    MapConnection c = {};
    uuid_set(c.target_map_id, "99999999-0000-4000-8000-000000000000");
    // arrput copies the structs with their array pointers, so the array is filled from the inside
    // out: connection, then map, then workspace. An entry added to hm after it was copied might
    // not reach the copy.
    arrput(hm.connections, c);
    arrput(hw.maps, hm);
    arrput(ctx->host_workspaces, hw);
    ctx->viewing_host_workspace = 1;
    reload_graph();
    EXPECT_EQ(arrlen(ctx->host_workspaces[0].maps[0].connections), 1);
}

// A collapsed slot takes at most 256 members. The 300 member maps are made first and become nodes
// 0 to 299, so node 255 is the last one hidden and node 256 stays visible; the host map A is node
// 300.
TEST_F(Hooks, OversizedSlotMembersCollapseTheFirst256)
{
    std::vector<std::string> members;
    for (int i = 0; i < 300; i++) members.push_back(make("B", 0, 0)->id);
    Map* m = make("A", 0, 0);
    // One bit for each slot: bit 2 collapses slot 2, the same index as in slot_members below.
    m->collapsed_slots = 1u << 2;
    // arrsetlen leaves the new elements uninitialised; the loop fills all 300 before the rebuild
    // reads them.
    arrsetlen(m->slot_members[2], 300);
    for (int i = 0; i < 300; i++) uuid_set(m->slot_members[2][i], members[i].c_str());
    reload_graph();
    ASSERT_EQ(ng_collapsed_count(), 1);
    EXPECT_STREQ(ng_node(ng_collapsed(0)->host)->map_id, m->id);
    EXPECT_EQ(ng_collapsed(0)->slot, 2);
    EXPECT_EQ(ng_collapsed(0)->member_count, 256);
    EXPECT_TRUE(ng_node_is_hidden(255));
    EXPECT_FALSE(ng_node_is_hidden(256));
}

// In slot 0 Low comes first because its y of 5 is below 10, although its x is the largest. Zed and
// Amy share a position, so the name decides and Amy goes first, against the order in which they
// were linked.
TEST_F(Hooks, NavigationButtonsSortBySlotThenPositionThenName)
{
    std::string cur = make("Cur", 0, 0)->id;
    std::string t1 = make("Zed", 9, 10)->id;
    std::string t2 = make("Amy", 9, 10)->id;
    std::string t3 = make("Low", 50, 5)->id;
    std::string t4 = make("Top", 1, 99)->id;
    link(cur, t1, 0);
    link(cur, t2, 0);
    link(cur, t3, 0);
    link(cur, t4, 2);
    link(cur, t3, 7);  // a stored slot past the four: skipped
    uuid_set(ctx->current_map_id, cur.c_str());
    // Writes each button as slot and label, by rising slot and then in the stored order, so a
    // single comparison covers both grouping and sorting.
    auto buttons = [] {
        std::vector<std::string> out;
        for (uint8_t s = 0; s < CANVAS_NAV_SLOTS; s++)
            for (int32_t k = 0; k < ui_canvas_nav_count(s); k++)
                out.push_back(std::to_string(s) + " " + ui_canvas_nav_button(s, k)->label);
        return out;
    };
    ui_canvas_add_nav_button(t1.c_str(), "stale", 3);  // a previous map's button: the refill clears it
    populate_connected_map_buttons();
    EXPECT_EQ(buttons(), (std::vector<std::string>{"0 Low", "0 Amy", "0 Zed", "2 Top"}));
    // At most 64 per slot.
    for (int i = 0; i < 70; i++) link(cur, t1, 1);
    populate_connected_map_buttons();
    // All 70 links lead to the same map: repeated targets are not merged, and the buttons past the
    // 64th are dropped.
    EXPECT_EQ(ui_canvas_nav_count(1), 64);
}

// The next workspace takes over, or the previous one when the last was deleted: of three, deleting
// index 1 gives 2 and deleting index 2 gives 1. An id that is not in the list falls back to index
// 0.
TEST_F(Hooks, DeletingTheCurrentWorkspaceMovesToItsNeighbour)
{
    struct Case {
        const char* name;
        int count;
        int deleted;   // index of the current, deleted workspace; -1: current but not in the list
        int expected;  // index (in the original order) that becomes current; -1: none
    };
    const Case cases[] = {{"middle", 3, 1, 2}, {"last", 3, 2, 1}, {"only", 1, 0, -1}, {"not in the list", 2, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the rows are deleted and the list read again; otherwise
        // workspaces of the case before would shift the indexes.
        sqlite_exec("DELETE FROM workspaces;");
        ASSERT_TRUE(get_all_workspaces(ctx));
        std::vector<std::string> ids;
        for (int i = 0; i < c.count; i++) {
            Text t = create_text_from_char_string(("W" + std::to_string(i)).c_str());
            char id[UUID_TEXT_SIZE];
            ASSERT_TRUE(new_workspace_local(ctx, &t, nullptr, id));
            ids.push_back(id);
        }
        std::string gone = c.deleted >= 0 ? ids[c.deleted] : "12121212-0000-4000-8000-000000000000";
        uuid_set(ctx->current_workspace_id, gone.c_str());
        g_dispatch_fakes.calls.clear();
        // Nothing deletes the row beforehand: the call itself removes it, as the row count at the
        // end of the loop checks.
        workspace_deleted(gone.c_str());
        if (c.expected < 0) {
            EXPECT_TRUE(uuid_is_none(ctx->current_workspace_id));
            EXPECT_EQ(ng_node_count(), 0);
            // With no workspace left the graph is emptied but stays on screen.
            EXPECT_EQ(node_graph_visible, 1);
        } else {
            EXPECT_STREQ(ctx->current_workspace_id, ids[c.expected].c_str());
        }
        EXPECT_EQ(rows("workspaces", "id = '" + gone + "'"), 0);
    }
}

TEST_F(Hooks, StoredNodeGraphCameraIsClamped)
{
    // %g drops trailing zeros, so a scale of 3 prints as "3" and the whole camera compares as one
    // short string.
    auto camera = [] {
        float x, y, s;
        ng_get_transform(&x, &y, &s);
        char b[64];
        snprintf(b, sizeof b, "%g %g %g", x, y, s);
        return std::string(b);
    };
    // Starts from a camera that is not the default, so that the reset to 0 0 1, for a workspace
    // without a stored camera, can be seen.
    ng_set_transform(7, 7, 2);
    apply_workspace_view_prefs(ctx);
    EXPECT_EQ(camera(), "0 0 1");
    // The stored scale of 5 is cut to 3 when the workspace is made current, while the offsets 12
    // and -4 come back unchanged.
    ASSERT_EQ(db_workspace_view_prefs_upsert(db_, ws.c_str(), 12, -4, 5), 0);
    ui_set_current_workspace(ws.c_str());
    EXPECT_EQ(camera(), "12 -4 3");
    EXPECT_EQ(ui_state, UI_STATE_WORKSPACE);
    EXPECT_EQ(node_graph_visible, 1);
}

// A request is a flag with an id beside it. Running the requests clears the open flag, so the
// second run carries out only the delete and does not open the map again.
TEST_F(Hooks, DeferredRequestsRunOnceEach)
{
    std::string a = make("A", 0, 0)->id;
    ui_workspace_requests.open_map = 1;
    snprintf(ui_workspace_requests.open_map_id, sizeof ui_workspace_requests.open_map_id, "%s", a.c_str());
    ui_workspace_run_map_requests(ctx);
    EXPECT_STREQ(ctx->current_map_id, a.c_str());
    EXPECT_EQ(ui_workspace_requests.open_map, 0);
    ui_workspace_requests.delete_map = 1;
    snprintf(ui_workspace_requests.delete_map_id, sizeof ui_workspace_requests.delete_map_id, "%s", a.c_str());
    ui_workspace_run_map_requests(ctx);
    EXPECT_TRUE(uuid_is_none(ctx->current_map_id)) << "the open map is left before it is deleted";
    EXPECT_EQ(map(a), nullptr);
    EXPECT_EQ(rows("maps", "id = '" + a + "'"), 0);
}
