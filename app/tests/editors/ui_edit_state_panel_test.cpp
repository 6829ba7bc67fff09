// ctest-labels: stateeditor uifit
// The state editor headless over a real application database: the working model's structural
// operations and caps, the pickers' snapshots (reference candidates, value scopes), the life
// cycle of an opening (create, save, close, reopen) with what a save must keep, writes that fail,
// trees it refuses, and the panel's delete arming, summary, dates and keys; its size held while
// open and every part of a range condition inside it at the program's window size.
#include "editors/ui_edit_state_panel.h"

#include "editors/ui_color_picker_panel.h"
#include "editors/ui_edit_state_panel_testing.h"
#include "maps/ui_context.h"
#include "panels/files.h"
#include "shell/keybind.h"
#include "shell/keybind_testing.h"
#include "states/states.h"
#include "states/states_testing.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"
#include "support/state_nodes.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The id SetUp gives projects.csv. Stored nodes name it as their asset id, so a condition built
// with it binds to source 0 when its state is opened, and expected rows can spell it out.
const char* kFileId = "0000000f-0000-4000-8000-00000000000f";

// Gives each test a closed editor, an application database and one data file with a text, a number
// and a date column. Stored trees enter through `store`, edits go through the editor's own model
// functions, and results are read back from the database, the working nodes or the drawn frame.
class EditState : public MapContextTest {
protected:
    // The base fixture comes first, and the harness must be set up before the panel, which is
    // handed the harness's UI context.
    void SetUp() override
    {
        MapContextTest::SetUp();
        p.init();
        ui_kit_testing_set_window_size(1280, 1400);
        keybind_init(nullptr);
        ui_edit_state_panel_init(&p.h.ctx);
        // One data file of the workspace: projects.csv with a text, a number and a date column.
        DataFile* f = add_new_file();
        // Replaces the id the new file came with, so that it matches the one in the stored nodes.
        uuid_set(f->id, kFileId);
        f->name = create_text_from_char_string("projects.csv");
        const char* names[3] = {"status", "budget", "due_date"};
        for (int i = 0; i < 3; i++) {
            snprintf(f->columns[i].name, sizeof f->columns[i].name, "%s", names[i]);
            // Column index and type are the same number here: 0 is text, 1 a number, 2 a date.
            // Tests pass the same number as the value type when they build a condition on that
            // column.
            f->columns[i].type = i;
        }
        f->column_count = 3;
    }
    void TearDown() override
    {
        // The panel shuts down while the harness whose context it was given still exists, and the
        // base fixture goes last.
        ui_edit_state_panel_shutdown();
        es_testing_reset();
        files_shutdown();
        keybind_testing_reset();
        states_testing_reset();
        p.done();
        MapContextTest::TearDown();
    }
    // Stores a state with these nodes (breadth-first rows as the database takes them) and
    // reloads the list; returns its id.
    std::string store(const char* name, std::vector<DbDerivedNode> nodes, int32_t expr_type = 1)
    {
        DbStateReq r = {};
        r.user_id = user_.c_str();
        r.name = name;
        r.color = 0xFF112233u;
        r.expr_type = (uint32_t)expr_type;
        // Parents from the rows' child ranges; the first row is the root.
        for (DbDerivedNode& n : nodes) n.parent_idx = -1;
        // Fills in what the callers leave out. For Overdue's rows, an AND with first child 1 and
        // count 2, a condition, a NOT with first child 3 and count 1, and a condition, the parents
        // come out as -1, 0, 0, 2. A child range must lie within the rows, or this writes past the
        // vector.
        for (size_t i = 0; i < nodes.size(); i++)
            for (int32_t c = 0; c < nodes[i].child_count; c++) nodes[(size_t)(nodes[i].first_child + c)].parent_idx = (int32_t)i;
        r.nodes = nodes.data();
        r.node_count = (uint32_t)nodes.size();
        uint8_t id[16];
        EXPECT_EQ(db_create_state(db_, &arena_, &r, id), 0);
        // The editor opens a state from the list in memory, so the row just written has to be
        // loaded before `state` can find it.
        reload_states_from_db();
        return id_text(id);
    }
    // Tests look the state up again at each use instead of holding the pointer across a save or a
    // reload.
    const State* state(const std::string& id) { return state_find_by_id(id.c_str()); }
    // The default condition is SQL's constant true, so a call without an argument counts every
    // state.
    int states_stored(const std::string& where = "1") { return std::stoi(sqlite_one("SELECT COUNT(*) FROM states WHERE " + where + ";")); }
    // One line per node in sort order, with a bar after each column and nothing between the bars
    // for an empty one. "4|0|0|0|status|4|Done|||" reads as node type 4 under row 0, not negated,
    // op_and 0, attribute status, operator 4, value Done and no bounds.
    std::string nodes_of(const std::string& id)
    {
        return dump_rows("SELECT node_type, parent_idx, negated, op_and, attribute, op, value, range_from, range_to, "
                         "asset_id, ref_state_id FROM state_derived_nodes WHERE state_id = '" + id +
                         "' ORDER BY sort_order;");
    }
    // A file condition on column `col` of projects.csv under `block`, returning its index.
    int32_t add_file_cond(int32_t block, int32_t col, const char* value)
    {
        tree_insert_child(block, ES_NODE_COND, 0);
        int32_t n = last_child(block);
        // The second argument names the picker: 0 file, 1 column or attribute, 2 operator, 3
        // referenced state, 4 row name, 5 column name. The file is picked before the column
        // because a file pick clears the column, and the value is written last because a column
        // pick empties it.
        apply_dd_selection(n, 0, 0);
        apply_dd_selection(n, 1, col);
        snprintf(es_testing_recs()[n].value, ES_TEXT_CAP, "%s", value);
        return n;
    }
    // Returns the index of the block's last direct child, or -1 when it has none. Children stand
    // after their parent in the array, so the scan starts behind the block; with parents -1, 0, 1,
    // 0, 3 the last child of node 0 is 3, as node 4 belongs to node 3.
    int32_t last_child(int32_t block)
    {
        es_recompute_child_links();
        int32_t last = -1;
        for (int32_t j = block + 1; j < es_testing_node_count(); j++)
            if (es_testing_nodes()[j].parent_idx == block) last = j;
        return last;
    }
    std::vector<int32_t> parents()
    {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < es_testing_node_count(); i++) out.push_back(es_testing_nodes()[i].parent_idx);
        return out;
    }
    // The text for the whole tree, starting at the root, node 0.
    std::string summary()
    {
        char buf[ES_SUMMARY_CAP] = "";
        es_format_tree_summary(0, buf, 0);
        return buf;
    }
    // Everything except the type and the key code stays zero, so the event carries no modifier.
    static SappEvent key_event(int code)
    {
        SappEvent ev = {};
        ev.type = SAPP_EVENTTYPE_KEY_DOWN;
        ev.key_code = code;
        return ev;
    }
    PanelShapeHarness p;
};

}  // namespace

// ---- Model ---------------------------------------------------------------------------------

TEST_F(EditState, AnInsertLandsBeforeTheNextSiblingAndARemovedBlockTakesItsSubtree)
{
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    tree_insert_child(0, ES_NODE_BLOCK, 0);    // 1: A
    tree_insert_child(0, ES_NODE_BLOCK, 0);    // 2: B
    tree_insert_child(2, ES_NODE_REF, 0);      // 3: in B
    // Before this insert the parents are -1, 0, 0, 2. The new node takes index 2, B moves to 3 and
    // its reference to 4, so the reference's parent index has to be raised from 2 to 3 along with
    // the move.
    tree_insert_child(1, ES_NODE_NO_DATA, 0);  // lands at 2, before B's nodes
    EXPECT_EQ(parents(), (std::vector<int32_t>{-1, 0, 1, 0, 3}));
    EXPECT_EQ(es_testing_nodes()[2].node_type, ES_NODE_NO_DATA);
    EXPECT_EQ(es_testing_nodes()[4].node_type, ES_NODE_REF);
    // The last argument makes it a condition on a map value instead of a file column. It lands at
    // 3, behind A's first child, and has no source until one is picked, which -1 stands for.
    tree_insert_child(1, ES_NODE_COND, 1);
    EXPECT_EQ(es_testing_recs()[3].is_value_cond, 1);
    EXPECT_EQ(es_testing_recs()[3].source, -1);

    // Nodes 1 to 3 go, B drops from 4 to 1 and its reference from 5 to 2, so every parent index
    // behind the gap has to be lowered too.
    es_remove_subtree(1);  // A with its two atoms
    EXPECT_EQ(parents(), (std::vector<int32_t>{-1, 0, 1}));
    EXPECT_EQ(es_testing_nodes()[2].node_type, ES_NODE_REF) << "B's child still points at B";
    EXPECT_EQ(es_testing_nodes()[0].child_count, 1);
    es_remove_subtree(2);
    EXPECT_EQ(es_testing_nodes()[1].child_count, 0);
    // A block left without children has its first child reset to 0, so only the count tells that
    // it is empty.
    EXPECT_EQ(es_testing_nodes()[1].first_child, 0);
    // Removing node 0 is refused, which leaves the root and the empty B.
    es_remove_subtree(0);
    EXPECT_EQ(es_testing_node_count(), 2) << "the root stays";
}

TEST_F(EditState, TheAddButtonsStopAtTheCapsOfChildrenNodesAndDepth)
{
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    tree_insert_child(0, ES_NODE_BLOCK, 0);  // depth 1
    tree_insert_child(1, ES_NODE_BLOCK, 0);  // depth 2
    EXPECT_TRUE(es_can_add_child(2, false));
    EXPECT_FALSE(es_can_add_child(2, true)) << "no block below depth 2";
    EXPECT_TRUE(es_can_add_child(1, true));
    // A depth-3 block only comes from a stored tree.
    es_testing_nodes()[es_testing_node_count()] = DbDerivedNode{};
    tree_insert_child(2, ES_NODE_NO_DATA, 0);
    // The node is turned into a block in place. It sits at depth 3, so a child of its own would be
    // at depth 4.
    es_testing_nodes()[3].node_type = ES_NODE_BLOCK;
    EXPECT_FALSE(es_can_add_child(3, false)) << "a block at depth 3 takes nothing";

    // With the block already there, 63 more make 64 children. Node 1 still has room, since the
    // child limit applies to each block and the tree holds only 67 nodes so far.
    for (int i = 0; i < 63; i++) tree_insert_child(0, ES_NODE_NO_DATA, 0);
    EXPECT_EQ(es_testing_nodes()[0].child_count, 64);
    EXPECT_FALSE(es_can_add_child(0, false)) << "64 children";
    EXPECT_TRUE(es_can_add_child(1, false));
    while (es_testing_node_count() < ES_NODES_MAX) tree_insert_child(1, ES_NODE_NO_DATA, 0);
    // Node 1 has 62 children by now and node 2 has one, both under 64, so it is the total of 128
    // that refuses them.
    EXPECT_FALSE(es_can_add_child(1, false)) << "128 nodes";
    EXPECT_FALSE(es_can_add_child(2, false));
}

TEST_F(EditState, AnInsertPastACapOrUnderAnAtomIsAProgrammingError)
{
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    tree_insert_child(0, ES_NODE_REF, 0);
    tree_insert_child(0, ES_NODE_BLOCK, 0);
    tree_insert_child(2, ES_NODE_BLOCK, 0);
    // The death check runs its statement in a child process, so the tree here is not changed by it
    // and the indices below still count from four nodes.
    EXPECT_DEATH(tree_insert_child(1, ES_NODE_NO_DATA, 0), "tree_insert_child: parent must be BLOCK");
    tree_insert_child(3, ES_NODE_BLOCK, 0);  // depth 3: no button offers it, the model takes it
    EXPECT_DEATH(tree_insert_child(4, ES_NODE_NO_DATA, 0), "tree_insert_child: would exceed depth cap");
    // The tree has five nodes, so index 9 names none.
    EXPECT_DEATH(tree_insert_child(9, ES_NODE_NO_DATA, 0), "tree_insert_child: bad parent_idx");
}

// ---- Sources -------------------------------------------------------------------------------

TEST_F(EditState, AStateReachingTheEditedOneIsNoCandidateOneItReferencesIs)
{
    std::string e = store("E", {node_cond("status", 4, "x", 0, kFileId)});
    std::string target = store("Target", {node_cond("status", 4, "y", 0, kFileId)});
    // The chain is built from its end, because each reference needs the id of a state that is
    // already stored.
    std::string c = store("C", {node_ref(e.c_str())});
    std::string b = store("B", {node_ref(c.c_str())});
    std::string a = store("A", {node_ref(b.c_str())});  // reaches E through B and C
    store("Free", {node_cond("status", 4, "z", 0, kFileId)});
    // E references Target: Target stays a candidate.
    sqlite_exec("UPDATE state_derived_nodes SET node_type = 3, ref_state_id = '" + target +
                "' WHERE state_id = '" + e + "';");
    reload_states_from_db();
    // Leaves out E itself and whatever leads back to it: C directly, B through C, and A through
    // both. Referencing any of them from E would close a cycle. Target is safe to offer, because
    // the reference runs from E to it and not back.
    es_load_ref_candidates(e.c_str());
    std::vector<std::string> names;
    for (int32_t i = 0; i < es_testing_candidate_count(); i++) names.push_back(es_testing_candidate_name(i));
    EXPECT_EQ(names, (std::vector<std::string>{"Free", "Target"})) << "in list order, by name";
    (void)a;
}

TEST_F(EditState, Over256StatesNothingCanBeReferenced)
{
    // One more than the 256 states up to which candidates are offered. Past that number the list
    // is empty rather than cut short, and deleting a single state brings it back.
    for (int i = 0; i < 257; i++) add_state("S" + std::to_string(i));
    reload_states_from_db();
    es_load_ref_candidates(nullptr);
    EXPECT_EQ(es_testing_candidate_count(), 0);
    sqlite_exec("DELETE FROM states WHERE name = 'S0';");
    reload_states_from_db();
    es_load_ref_candidates(nullptr);
    EXPECT_EQ(es_testing_candidate_count(), ES_CANDIDATES_MAX) << "256 states: the first 64";
}

TEST_F(EditState, AParticipantsValueScopesNeedAValueIdAndUnnamedSourcesGiveRowAndColumn)
{
    Map* m = new_map(ctx, ws.c_str());
    ASSERT_TRUE(m);
    uuid_set(ctx->current_map_id, m->id);
    // The workspace plays the host's: a participant reads its maps from the mirrored list.
    std::swap(ctx->host_workspaces, ctx->workspaces);
    // Together with the client role this makes the context a participant looking at the host's
    // workspace.
    ctx->viewing_host_workspace = 1;
    g_net_fakes.role = NET_ROLE_CLIENT;
    // The name list is filled in by hand below and marked as up to date, so the attribute picker
    // has exactly one name to offer.
    ctx->value_names_stale = 0;
    snprintf(ctx->value_names.names[0], sizeof ctx->value_names.names[0], "Owner");
    ctx->value_names.count = 1;
    ctx->host_global_value_asset_id[0] = 0;
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    EXPECT_EQ(es_testing_scope_count(), 0) << "no value id";
    ui_edit_state_panel_close();

    uuid_set(ctx->host_global_value_asset_id, "0000000a-0000-4000-8000-0000000000aa");
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    ASSERT_EQ(es_testing_scope_count(), 1);
    // With neither a row nor a column name the map's scope cannot be matched by name, so it is
    // kept as the unmatched scope, here index 0, and its pickers show the plain words Row and
    // Column instead.
    EXPECT_EQ(es_testing_unmatched_scope(), 0) << "the map's sources have no names";
    ASSERT_EQ(es_distinct_row_count(), 1);
    EXPECT_STREQ(es_distinct_row_name_at(0), "Row");
    EXPECT_STREQ(relationship_col_name_at(0, 0), "Column");
    tree_insert_child(0, ES_NODE_COND, 1);
    // Row name first, then column name. The two picks together select the scope; neither does it
    // alone.
    apply_dd_selection(1, 4, 0);
    apply_dd_selection(1, 5, 0);
    EXPECT_EQ(es_testing_recs()[1].source, 0) << "the pair picks the unmatched scope";
    const char* opts[4];
    ASSERT_EQ(es_picker_options(1, 1, opts, 4), 1);
    EXPECT_STREQ(opts[0], "Owner");
    // Swaps the two lists back, so that TearDown finds them where SetUp left them.
    std::swap(ctx->host_workspaces, ctx->workspaces);
}

TEST_F(EditState, ALocalValueConditionPicksRowColumnAndAttributeOfTheGlobalValuesAndLoadsBack)
{
    sqlite_exec("INSERT INTO cell_contents (id, user_id, row_hash, col_hash, value_name, value_text) VALUES "
                "('v1', '" + user_ + "', 1, 2, 'Owner', 'Ann'), ('v2', '" + user_ + "', 1, 3, 'Cost', '5');");
    Map* m = new_map(ctx, ws.c_str());
    ASSERT_TRUE(m);
    // Named sources are what sets this map apart from the participant's one above: its scope is
    // matched by name, so there is no unmatched scope.
    m->row_name = create_text_from_char_string("Teams");
    m->col_name = create_text_from_char_string("Status");
    uuid_set(ctx->current_map_id, m->id);
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    ASSERT_EQ(es_testing_scope_count(), 1);
    EXPECT_EQ(es_testing_unmatched_scope(), -1);
    tree_insert_child(0, ES_NODE_COND, 1);
    const char* opts[8];
    ASSERT_EQ(es_picker_options(1, 4, opts, 8), 1);
    EXPECT_STREQ(opts[0], "Teams");
    apply_dd_selection(1, 4, 0);
    // The attribute list stays empty until both the row and the column name are chosen, since only
    // the pair tells which scope the attributes come from.
    EXPECT_EQ(es_picker_options(1, 1, opts, 8), 0) << "no attribute before the column name";
    ASSERT_EQ(es_picker_options(1, 5, opts, 8), 1);
    EXPECT_STREQ(opts[0], "Status");
    apply_dd_selection(1, 5, 0);
    // The position of Owner is looked up, not assumed, because the list also holds other names,
    // such as the Cost inserted above.
    int32_t n = es_picker_options(1, 1, opts, 8);
    int32_t owner = -1;
    for (int32_t i = 0; i < n; i++)
        if (std::string(opts[i]) == "Owner") owner = i;
    ASSERT_GE(owner, 0);
    apply_dd_selection(1, 1, owner);
    snprintf(es_testing_recs()[1].value, ES_TEXT_CAP, "Ann");
    es_testing_set_name("Ann's");
    es_save_state();
    // The escaped bytes are the UTF-8 multiplication sign between the row and column names.
    EXPECT_EQ(summary(), "[Teams \xC3\x97 Status Owner = Ann]");
    std::string id = sqlite_one("SELECT id FROM states WHERE name = 'Ann''s';");
    // A saved value condition carries the id of this asset row, the way a file condition carries
    // its file's id.
    std::string asset = sqlite_one("SELECT id FROM assets WHERE kind = 1;");
    EXPECT_EQ(sqlite_one("SELECT attribute || '|' || value || '|' || asset_id FROM state_derived_nodes WHERE state_id = '" +
                         id + "' AND node_type = 4;"),
              "Owner|Ann|" + asset);
    ui_edit_state_panel_close();

    // Reopening has to turn the stored names and asset id back into picker positions, and they
    // must be the ones picked before the save.
    ASSERT_TRUE(ui_edit_state_panel_open(state(id)));
    const EsNodeEdit* r = &es_testing_recs()[1];
    EXPECT_EQ(r->is_value_cond, 1);
    EXPECT_EQ(r->source, 0);
    EXPECT_EQ(r->row_choice, 0);
    EXPECT_EQ(r->col_choice, 0);
    EXPECT_EQ(r->column, owner);
}

// ---- Life cycle ----------------------------------------------------------------------------

TEST_F(EditState, ANewStateClosedUnnamedLeavesNothingANamedOneIsKeptWithoutConditions)
{
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    EXPECT_EQ(states_stored("name = 'New State'"), 1) << "created at once";
    // This condition is complete, so the missing name alone is what holds back the save.
    add_file_cond(0, 1, "5");
    // The row still has expression type 2, with which a state without conditions is stored, so the
    // new condition has not reached the database.
    EXPECT_EQ(states_stored("expr_type = 2"), 1) << "no name, no save";
    ui_edit_state_panel_close();
    EXPECT_EQ(states_stored(), 0);

    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    es_testing_set_name("Hot");
    es_save_state();
    // Once named and saved, the state outlives the close even though its tree is empty; only the
    // never-saved one above was deleted.
    ui_edit_state_panel_close();
    EXPECT_EQ(states_stored("name = 'Hot' AND expr_type = 2"), 1);
    EXPECT_EQ(states_stored(), 1);
}

TEST_F(EditState, WhatASaveStoresOfEachCondition)
{
    struct Case {
        const char* name;
        std::vector<DbDerivedNode> stored;
        bool saves;
        const char* want;  // the COND row after the save
    };
    // Operator 0 is ">", which a text column does not offer. The row expected after the save has
    // operator 4, "=", with the value unchanged.
    DbDerivedNode gt = node_cond("status", 0, "Done", 0, kFileId);
    // The upper bound is empty. One bound is enough for a range to be saved, with operator 5, an
    // empty value and 100 as the lower bound.
    DbDerivedNode low = node_range("budget", "100", "", 1, kFileId);
    DbDerivedNode date = node_cond("due_date", 4, "2024-03-07", 2, kFileId);
    const Case cases[] = {
        {"text \">\" is stored as \"=\"", {node_inner(DERIVED_NODE_GROUP, 1, 1, 0, 1), gt}, true,
         "4|0|0|0|status|4|Done|||0000000f-0000-4000-8000-00000000000f|"},
        {"a range with its lower bound only", {node_inner(DERIVED_NODE_GROUP, 1, 1, 0, 1), low}, true,
         "4|0|0|0|budget|5||100||0000000f-0000-4000-8000-00000000000f|"},
        {"a date missing its month", {node_inner(DERIVED_NODE_GROUP, 1, 1, 0, 1), date}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = store("S", c.stored);
        ASSERT_TRUE(ui_edit_state_panel_open(state(id)));
        EsNodeEdit* r = &es_testing_recs()[1];
        // Only the date case comes in here. Clearing the month and rebuilding the text leaves an
        // empty value, which makes the condition incomplete and blocks the save, the new name
        // included.
        if (r->value_type == 2) {
            es_date_parts_load(r);
            r->month[0][0] = 0;
            es_date_text_from_parts(r, 0);
            EXPECT_FALSE(es_node_complete(1));
        }
        es_testing_set_name("Renamed");
        es_save_state();
        EXPECT_EQ(states_stored("name = 'Renamed'"), c.saves ? 1 : 0);
        if (c.want) {
            EXPECT_NE(nodes_of(id).find(c.want), std::string::npos) << nodes_of(id);
        }
        ui_edit_state_panel_close();
        // The counts by name must start from nothing in the next case.
        sqlite_exec("DELETE FROM states;");
        reload_states_from_db();
    }
}

TEST_F(EditState, TheDemosOverdueReturnsAsBlocksAndAnAtomRootGetsABlock)
{
    std::string overdue =
        store("Overdue", {node_inner(DERIVED_NODE_AND, 1, 2), node_cond("due_date", 1, "2026-01-01", 2, kFileId),
                          node_inner(DERIVED_NODE_NOT, 3, 1), node_cond("status", 4, "Done", 0, kFileId)});
    ASSERT_TRUE(ui_edit_state_panel_open(state(overdue)));
    EXPECT_EQ(summary(), "due_date AND NOT status");
    // Each toggle saves. Two of them leave the root at AND but make the editor write the tree
    // back, so the rows below are in its own form and not the one stored above.
    es_toggle_and_or(0);
    es_toggle_and_or(0);
    std::string rows = nodes_of(overdue);
    // Node type 6 is the editor's block: no parent, not negated, joined by AND. The former AND
    // node has become one.
    EXPECT_EQ(rows.substr(0, 9), "6|-1|0|1|") << rows;
    EXPECT_NE(rows.find("6|0|1|1|"), std::string::npos) << "NOT as a negated AND block\n" << rows;
    ui_edit_state_panel_close();

    // "Large budget" is one range condition with no block above it.
    std::string large = store("Large budget", {node_range("budget", "250000", "1000000", 1, kFileId)});
    ASSERT_TRUE(ui_edit_state_panel_open(state(large)));
    // The editor needs a block at node 0, so it puts one above the lone condition, which moves to
    // index 1.
    EXPECT_EQ(es_testing_node_count(), 2);
    EXPECT_EQ(es_testing_nodes()[0].node_type, ES_NODE_BLOCK);
    EXPECT_EQ(summary(), "budget");
}

TEST_F(EditState, AnUpdateKeepsTheStatesActionsAndAttributeAxis)
{
    std::string id = store("Tagged", {node_inner(DERIVED_NODE_GROUP, 1, 1, 0, 1), node_cond("status", 4, "x", 0, kFileId)});
    // Both are set directly in the database and then reloaded, so the editor opens a state that
    // already has them.
    sqlite_exec("UPDATE states SET attribute_axis = 1 WHERE id = '" + id + "';");
    sqlite_exec("INSERT INTO state_actions (state_id, sort_order, action_kind, value_name, value_text) VALUES ('" + id +
                "', 0, 1, 'Owner', 'Ann');");
    reload_states_from_db();
    ASSERT_TRUE(ui_edit_state_panel_open(state(id)));
    // Negating the condition saves the state. The update rewrites the tree but must write the axis
    // and the actions back as they were.
    es_toggle_negated(1);
    EXPECT_EQ(sqlite_one("SELECT attribute_axis FROM states WHERE id = '" + id + "';"), "1");
    EXPECT_EQ(dump_rows("SELECT action_kind, value_name, value_text FROM state_actions WHERE state_id = '" + id + "';"),
              "1|Owner|Ann|\n");
}

TEST_F(EditState, AConditionOnAFileTheCopyLacksIsKeptOneWithoutAFileBindsByName)
{
    // No data file in this test has this id.
    const char* gone = "0000000e-0000-4000-8000-00000000000e";
    std::string id = store("Kept", {node_inner(DERIVED_NODE_GROUP, 1, 2, 0, 1), node_cond("budget", 2, "10", 1, gone),
                                    node_cond("budget", 2, "20", 1, "")});
    ASSERT_TRUE(ui_edit_state_panel_open(state(id)));
    EXPECT_EQ(es_testing_recs()[1].source, -1) << "not moved to projects.csv";
    // A condition whose file is not found still counts as complete; otherwise it would block the
    // save of the whole state.
    EXPECT_TRUE(es_node_complete(1));
    EXPECT_EQ(es_testing_recs()[2].source, 0) << "no file id: bound by column name";
    // Any change that saves will do. The first condition must go back with the id it came with,
    // the second with the id of the file it was bound to by its column name.
    es_toggle_and_or(0);
    std::string rows = nodes_of(id);
    EXPECT_NE(rows.find("4|0|0|0|budget|2|10|||0000000e-0000-4000-8000-00000000000e|"), std::string::npos) << rows;
    EXPECT_NE(rows.find("4|0|0|0|budget|2|20|||0000000f-0000-4000-8000-00000000000f|"), std::string::npos) << rows;
}

TEST_F(EditState, OpeningWhileOpenSavesThePendingColourAndDropsTheOrphan)
{
    std::string id = store("Hot", {node_inner(DERIVED_NODE_GROUP, 0, 0, 0, 1)}, 2);
    ASSERT_TRUE(ui_edit_state_panel_open(state(id)));
    // These are the hooks the colour picker reports through: the first changes the working colour,
    // the second notes that it still has to be written.
    g_color_target_hooks.edit_state_set_color(0xFF00FF00u);
    g_color_target_hooks.edit_state_mark_color_unsaved();  // a live drag report
    // Opening another state first finishes the current one, which writes Hot's waiting colour. The
    // new state then gets a row at once, hence two states stored.
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    EXPECT_EQ(sqlite_one("SELECT color FROM states WHERE id = '" + id + "';"), std::to_string(0xFF00FF00u));
    EXPECT_EQ(states_stored(), 2);
    ASSERT_TRUE(ui_edit_state_panel_open(state(id)));
    EXPECT_EQ(states_stored(), 1) << "the never-saved new state is gone";
    EXPECT_EQ(es_testing_color(), 0xFF00FF00u);
    // Closing after a drag saves the last colour too.
    g_color_target_hooks.edit_state_set_color(0xFF0000FFu);
    g_color_target_hooks.edit_state_mark_color_unsaved();
    ui_edit_state_panel_close();
    EXPECT_EQ(sqlite_one("SELECT color FROM states WHERE id = '" + id + "';"), std::to_string(0xFF0000FFu));
}

TEST_F(EditState, AFailedWriteIsNotCountedAsSavedAndAFailedCreateIsRetriedAsACreate)
{
    // Makes each insert into the states table fail in the database itself, so the editor meets a
    // real write error when it creates the row.
    sqlite_exec("CREATE TRIGGER no_insert BEFORE INSERT ON states BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    EXPECT_EQ(states_stored(), 0);
    es_testing_set_name("Late");
    es_save_state();
    EXPECT_STREQ(ui_edit_state_panel_status(), "State not saved.");
    // Still marked as created here, so the next save has to insert again; an update would find no
    // row to change.
    EXPECT_TRUE(es_testing_created_here());
    p.h.frame();
    EXPECT_TRUE(p.shows("State not saved."));
    EXPECT_TRUE(p.shows("Add State"));
    sqlite_exec("DROP TRIGGER no_insert;");
    es_save_state();
    EXPECT_STREQ(ui_edit_state_panel_status(), "");
    EXPECT_EQ(states_stored("name = 'Late'"), 1);

    // Now inserts work and updates fail. The state has been saved once, so closing must leave the
    // row with its last stored name instead of treating it as a new state to drop.
    sqlite_exec("CREATE TRIGGER no_update BEFORE UPDATE ON states BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    es_testing_set_name("Later");
    es_save_state();
    EXPECT_STREQ(ui_edit_state_panel_status(), "State not saved.");
    ui_edit_state_panel_close();
    EXPECT_EQ(states_stored("name = 'Late'"), 1) << "a saved state is never deleted by the close";
}

TEST_F(EditState, ATreeTooDeepOrTooLargeOpensNothingAndSaysWhich)
{
    std::vector<std::string> said;
    // The lambda below captures nothing, so it reaches this test's vector through a static
    // pointer.
    static std::vector<std::string>* s_said;
    s_said = &said;
    g_net_hooks.status_set = [](const char* t) { s_said->push_back(t); };
    struct Case {
        const char* name;
        int blocks;      // a chain of nested blocks above one condition
        int conds;       // conditions under the root
        bool opens;
    };
    const Case cases[] = {
        {"blocks to depth 3", 4, 0, true},
        {"a block at depth 4", 5, 0, false},
        {"128 nodes", 1, 127, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        said.clear();
        std::vector<DbDerivedNode> nodes;
        // Block i has block i + 1 as its only child, so the last of n blocks is at depth n - 1:
        // four blocks end at depth 3 and open, five end at depth 4 and are refused.
        for (int i = 0; i < c.blocks; i++) nodes.push_back(node_inner(DERIVED_NODE_GROUP, i + 1, 1, 0, 1));
        // The innermost block holds the conditions, and at least one when the case asks for none.
        // The last case gives one block 127 children, more than the add buttons allow, and it
        // still opens: only depth and the total of 128 nodes count here.
        nodes.back().child_count = c.conds ? c.conds : 1;
        for (int i = 0; i < (c.conds ? c.conds : 1); i++) nodes.push_back(node_cond("status", 4, "x", 0, kFileId));
        std::string id = store("Deep", nodes);
        ASSERT_TRUE(state(id));
        EXPECT_EQ(ui_edit_state_panel_open(state(id)), c.opens);
        EXPECT_EQ(ui_edit_state_panel_is_visible(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(said, std::vector<std::string>{"state \"Deep\" has conditions nested too deeply to edit here"});
        }
        ui_edit_state_panel_close();
        sqlite_exec("DELETE FROM states;");
        reload_states_from_db();
    }
}

// ---- Panel and keys --------------------------------------------------------------------------

TEST_F(EditState, DeleteNeedsASecondClickWithin120Frames)
{
    // The two sides of the limit, counted from press to press: at 119 frames the second click
    // deletes, at 120 it does not.
    for (int gap : {119, 120}) {
        SCOPED_TRACE(gap);
        ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
        es_testing_set_name("Two");
        tree_insert_child(0, ES_NODE_NO_DATA, 0);
        p.h.frame();
            p.click("CONDITIONS");
        UiRect r = es_testing_delete_rect(1);
        // Without a laid-out button the clicks below would hit nothing, and the later checks would
        // say little about the arming.
        ASSERT_GT(r.w, 0.0f);
        p.h.click(r.x + 2, r.y + 2);  // press in frame A, release in A + 1
        EXPECT_EQ(es_testing_armed_delete(), 1);
        for (int i = 0; i < gap - 3; i++) p.h.frame();
        p.h.click(r.x + 2, r.y + 2);  // press in frame A + gap
        p.h.frame();
        // One node is the root alone; two means the no-data condition is still there.
        EXPECT_EQ(es_testing_node_count(), gap < 120 ? 1 : 2);
        if (gap == 120) {
            EXPECT_EQ(es_testing_armed_delete(), 1) << "the lapsed click armed again";
        }
        ui_edit_state_panel_close();
    }
}

TEST_F(EditState, TheSummaryWritesTheRootListBareAndANestedOneInParentheses)
{
    std::string overdue = store("Overdue", {node_cond("status", 4, "x", 0, kFileId)});
    std::string high = store("High stakes", {node_cond("status", 4, "y", 0, kFileId)});
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    add_file_cond(0, 1, "100000");
    tree_insert_child(0, ES_NODE_BLOCK, 0);
    // Turns the nested block from AND to OR, so that its joining word differs from the root's.
    es_toggle_and_or(2);
    // Position 1 is picked first, so the summary shows the children in tree order, Overdue before
    // High stakes, and not in the candidates' order.
    for (int pick : {1, 0}) {  // candidates by name: "High stakes", "Overdue"
        tree_insert_child(2, ES_NODE_REF, 0);
        apply_dd_selection(last_child(2), 3, pick);
    }
    EXPECT_EQ(summary(), "budget AND (State[Overdue] OR State[High stakes])");
    es_remove_subtree(4);
    EXPECT_EQ(summary(), "budget AND State[Overdue]") << "one child: no parentheses";
    es_toggle_negated(2);
    tree_insert_child(2, ES_NODE_BLOCK, 0);
    // An empty block is written as "()" and counts as a child, so the outer parentheses are back.
    EXPECT_EQ(summary(), "budget AND NOT (State[Overdue] OR ())");
    (void)overdue;
    (void)high;
}

TEST_F(EditState, PicksResetWhatDependsOnThem)
{
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    int32_t n = add_file_cond(0, 1, "7");  // budget, a number
    const char* opts[8];
    EXPECT_EQ(es_picker_options(n, 2, opts, 8), 6) << "numbers offer Range";
    // For this picker the position in the list is the operator's own number.
    apply_dd_selection(n, 2, ES_OP_RANGE);
    snprintf(es_testing_recs()[n].range_from, ES_TEXT_CAP, "1");
    // Text columns have no range, so the operator falls back to "=", and both the bounds and the
    // value are emptied because they were typed for a number.
    apply_dd_selection(n, 1, 0);  // status, a text column
    EsNodeEdit* r = &es_testing_recs()[n];
    EXPECT_EQ(r->op, ES_OP_EQ);
    EXPECT_EQ(r->is_range, 0);
    EXPECT_STREQ(r->range_from, "");
    EXPECT_STREQ(r->value, "");
    EXPECT_EQ(r->source, 0) << "the file stays";
    EXPECT_EQ(es_picker_options(n, 2, opts, 8), 5);
    apply_dd_selection(n, 0, 0);
    EXPECT_EQ(r->column, -1) << "a file pick clears the column";
}

TEST_F(EditState, ATypedDateIsStoredAsYearMonthDayWithoutCorrection)
{
    // The date functions work on a bare record, so no panel is opened. The record is shared by the
    // cases: the last one, with no month, also shows that the text of the one before it is
    // cleared.
    EsNodeEdit r = {};
    struct Case {
        const char* day;
        const char* month;
        const char* year;
        const char* want;
    };
    // Day and month are padded to two digits. The 31st of February is kept as typed, and a missing
    // part gives an empty text.
    const Case cases[] = {{"7", "3", "2024", "2024-03-07"}, {"31", "02", "2024", "2024-02-31"}, {"7", "", "2024", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        snprintf(r.day[0], 8, "%s", c.day);
        snprintf(r.month[0], 8, "%s", c.month);
        snprintf(r.year[0], 8, "%s", c.year);
        es_date_text_from_parts(&r, 0);
        EXPECT_STREQ(r.value, c.want);
    }
    snprintf(r.range_to, ES_TEXT_CAP, "2025-12-01");
    es_date_parts_load(&r);
    // Index 0 of the date parts belongs to the value, as above, and index 2 to the upper bound.
    EXPECT_STREQ(r.day[2], "01");
    EXPECT_STREQ(r.month[2], "12");
    EXPECT_STREQ(r.year[2], "2025");
}

TEST_F(EditState, TheSegmentKeysMoveOnlyFromAPartsEdgeAndConfirmOnlyDropsTheFocus)
{
    std::string id = store("Due", {node_inner(DERIVED_NODE_GROUP, 1, 1, 0, 1),
                                   node_cond("due_date", 4, "2024-03-07", 2, kFileId)});
    ASSERT_TRUE(ui_edit_state_panel_open(state(id)));
    p.h.frame();
    // This gives 20 for the day of condition 1 and 21 for its month, which follows directly.
    const int day = 1 * 16 + 1 + 3, month = day + 1;
    // The second argument is the caret position. The focus takes effect in the next frame, so a
    // frame has to run before it is read or a key is sent.
    es_focus_field(month, 0);
    p.h.frame();
    ASSERT_EQ(es_testing_focused_field(), month);
    SappEvent left = key_event(SAPP_KEYCODE_LEFT), right = key_event(SAPP_KEYCODE_RIGHT);
    EXPECT_TRUE(ui_edit_state_panel_handle_key(&left));
    p.h.frame();
    EXPECT_EQ(es_testing_focused_field(), day);
    EXPECT_EQ(p.h.ctx.text.caret, 2u) << "at the end of the day's text";
    // False leaves the key unhandled, and the focus stays on the day, with the caret at its end as
    // the next step needs.
    EXPECT_FALSE(ui_edit_state_panel_handle_key(&left)) << "no part before the day";
    EXPECT_TRUE(ui_edit_state_panel_handle_key(&right));
    p.h.frame();
    EXPECT_EQ(es_testing_focused_field(), month);
    // Caret 1 is inside the month's two digits, so the left arrow still has text to move through.
    es_focus_field(month, 1);
    p.h.frame();
    EXPECT_FALSE(ui_edit_state_panel_handle_key(&left)) << "the caret is not at the start";
    // Enter takes the focus away and leaves the editor open; the Escape after it, with no field
    // focused, closes it.
    SappEvent enter = key_event(SAPP_KEYCODE_ENTER);
    EXPECT_TRUE(ui_edit_state_panel_handle_key(&enter));
    EXPECT_EQ(es_testing_focused_field(), -1);
    EXPECT_TRUE(ui_edit_state_panel_is_visible());
    SappEvent esc = key_event(SAPP_KEYCODE_ESCAPE);
    EXPECT_TRUE(ui_edit_state_panel_handle_key(&esc));
    EXPECT_FALSE(ui_edit_state_panel_is_visible());
    EXPECT_EQ(sqlite_one("SELECT value FROM state_derived_nodes WHERE state_id = '" + id + "' AND node_type = 4;"),
              "2024-03-07") << "the typed text is unchanged";
}

TEST_F(EditState, ThePickersReportsSetTheColourACommittedOneSavesAHiddenEditorTakesNone)
{
    std::string id = store("Hot", {node_inner(DERIVED_NODE_GROUP, 0, 0, 0, 1)}, 2);
    auto stored_color = [&] { return sqlite_one("SELECT color FROM states WHERE id = '" + id + "';"); };
    ASSERT_TRUE(ui_edit_state_panel_open(state(id)));
    // The last argument tells a live report, 0, from a committed one, 1. The live one changes only
    // the working colour, so the database still has the colour `store` gave.
    color_input_received("edit-state-color-input", 0xFF00FF00u, 0);
    EXPECT_EQ(es_testing_color(), 0xFF00FF00u);
    EXPECT_EQ(stored_color(), std::to_string(0xFF112233u)) << "a live report waits";
    color_input_received("edit-state-color-input", 0xFF0000FFu, 1);
    EXPECT_EQ(stored_color(), std::to_string(0xFF0000FFu));
    ui_edit_state_panel_close();
    // Even a committed report is ignored after the close, by the working colour as well as by the
    // stored one.
    color_input_received("edit-state-color-input", 0xFFFFFFFFu, 1);
    EXPECT_EQ(es_testing_color(), 0xFF0000FFu);
    EXPECT_EQ(stored_color(), std::to_string(0xFF0000FFu));
}

TEST_F(EditState, ASaveWritesOrSendsByRole)
{
    struct Case {
        const char* name;
        int role;
        bool viewing_host;
        bool stored;  // the database has the new name
        int sent;     // kind-2 items sent or broadcast
    };
    const Case cases[] = {
        {"alone", NET_ROLE_NONE, false, true, 0},
        {"host", NET_ROLE_HOST, false, true, 1},
        {"participant in the host's workspace", NET_ROLE_CLIENT, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is stored while alone, so all cases begin with the same local row; the role
        // under test is set only afterwards.
        g_net_fakes.role = NET_ROLE_NONE;
        ctx->viewing_host_workspace = 0;
        std::string id = store("Cold", {node_inner(DERIVED_NODE_GROUP, 0, 0, 0, 1)}, 2);
        g_net_fakes.role = c.role;
        ctx->viewing_host_workspace = c.viewing_host ? 1 : 0;
        g_net_fakes.items.clear();
        ASSERT_TRUE(ui_edit_state_panel_open(state(id)));
        es_testing_set_name("Warm");
        es_save_state();
        EXPECT_STREQ(ui_edit_state_panel_status(), "");
        EXPECT_EQ(states_stored("name = 'Warm'"), c.stored ? 1 : 0);
        int sent = 0;
        // Counts only items of kind 2 for this state, so other traffic does not disturb the
        // result.
        for (const NetFakeItem& it : g_net_fakes.items) sent += it.kind == 2 && it.entity_id == id;
        EXPECT_EQ(sent, c.sent);
        ASSERT_TRUE(state(id));
        // This holds for the participant too, whose own database still says Cold because the
        // change was only sent.
        EXPECT_STREQ(state(id)->name.buffer, "Warm") << "the list shows the save at once";
        ui_edit_state_panel_close();
        sqlite_exec("DELETE FROM states;");
        g_net_fakes.role = NET_ROLE_NONE;
        ctx->viewing_host_workspace = 0;
        reload_states_from_db();
    }
}

TEST_F(EditState, APickersPopupBelongsToTheEditorAndItsPickLandsInTheRecord)
{
    // With projects.csv this makes twelve files, enough for the open list to be longer than the
    // panel below it.
    for (int i = 0; i < 11; i++) {
        DataFile* f = add_new_file();
        snprintf(f->id, sizeof f->id, "0000000f-0000-4000-8000-0000000000%02d", i);
        f->name = create_text_from_char_string(("other" + std::to_string(i) + ".csv").c_str());
    }
    ASSERT_TRUE(ui_edit_state_panel_open(nullptr));
    tree_insert_child(0, ES_NODE_COND, 0);
    p.h.frame();
    p.click("CONDITIONS");
    p.click("File");
    p.h.frame();
    UiRect pop = p.h.ctx.dd.popup;
    ASSERT_GT(pop.w, 0.0f);
    // A point of the popup below the panel.
    float x = pop.x + 4.0f, y = pop.y + pop.h - 2.0f;
    UiRect panel = ui_panel_rect(&p.h.ctx.panels[0]);
    ASSERT_GT(y, panel.y + panel.h) << "the list of twelve files reaches below the panel";
    // The editor has to claim points on its open list even outside its own rectangle; the window's
    // far corner, outside both, shows that it does not claim everything.
    EXPECT_TRUE(ui_edit_state_panel_hit_test(x, y)) << "on the popup";
    EXPECT_FALSE(ui_edit_state_panel_hit_test(1279.0f, 1399.0f));
    p.click("projects.csv");
    // projects.csv was added first, so it is source 0. The pick sets only the file and leaves the
    // column unchosen.
    EXPECT_EQ(es_testing_recs()[1].source, 0);
    EXPECT_EQ(es_testing_recs()[1].column, -1);
    EXPECT_EQ(p.h.ctx.dd.open_id, UI_ID_NONE) << "a pick closes the popup";
}

TEST_F(EditState, ARangeConditionShowsBothBoundsInsideAPanelThatKeepsItsSize)
{
    // 800 high instead of the fixture's 1400, so the panel has to fit a much lower window.
    ui_kit_testing_set_window_size(1280, 800);
    // Hides the fixture's map context of the same name for the rest of this test.
    UiContext* ctx = &p.h.ctx;
    struct Case {
        const char* name;
        DbDerivedNode node;
        std::vector<std::string> texts;  // left to right, the last one beside the delete button
    };
    const Case cases[] = {
        {"Large budget", node_range("budget", "250000", "1000000", 1, kFileId), {"Range", "250000", "1000000"}},
        {"Due this year", node_range("due_date", "2026-01-01", "2026-12-31", 2, kFileId), {"Range", "2026", "2026"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ui_edit_state_panel_open(state(store(c.name, {c.node}))));
        p.h.frame();
        // Two frames let the panel settle its size before it is measured.
        p.h.frame();
        UiRect opened = ui_panel_rect(es_testing_panel());
        // Growth of even a fraction per frame would add up over 60 frames and show in the
        // comparison.
        for (int i = 0; i < 60; i++) p.h.frame();
        UiRect r = ui_panel_rect(es_testing_panel());
        EXPECT_EQ(r.w, opened.w);
        EXPECT_EQ(r.h, opened.h) << "grew while open";
        EXPECT_GE(r.x, 0.0f);
        EXPECT_GE(r.y, 0.0f);
        EXPECT_LE(r.x + r.w, 1280.0f);
        EXPECT_LE(r.y + r.h, 800.0f);
        // Each text after the one before it, the last clear of the delete button.
        const UiTheme* t = ui_theme(ctx);
        // The left edge of the delete button, found from the panel's right edge by taking off the
        // padding, the border and the button's width, which equals the input height.
        float del_x = r.x + r.w - t->pad - t->border - t->input_h;
        float after = r.x;
        size_t found = 0;
        for (const UiCmd& cmd : p.h.backend.cmds) {
            if (cmd.kind != UI_CMD_TEXT || found == c.texts.size()) continue;
            std::string text(cmd.as.text.str, cmd.as.text.len);
            // A text counts only if it starts at or after the end of the one before. That keeps
            // the two equal years of the date range apart: the upper bound's 2026 must be a second
            // one further right.
            if (text != c.texts[found] || cmd.as.text.x < after) continue;
            after = cmd.as.text.x + ui_text_measure_width(ctx, text.c_str(), (uint32_t)text.size(), cmd.as.text.size,
                                                          0, 0.0f);
            found++;
        }
        ASSERT_EQ(found, c.texts.size()) << testing::PrintToString(p.h.backend.texts);
        // `after` now holds the right end of the last bound, measured at the size it was drawn in.
        EXPECT_LE(after, del_x) << "the last bound runs under the delete button";
        ui_edit_state_panel_close();
    }
}
