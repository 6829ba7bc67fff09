// ctest-labels: mutations stylepanels
// Context actions: colour routing to the real editing panels, the node graph's gestures on real
// maps (saved alone or as host, sent as a participant), and the context controller's actions over
// the real outline and context selection.
#include "maps/ui_context.h"

#include "axes/headings.h"
#include "axes/labels.h"
#include "collab/net_mutation.h"
#include "editors/ui_color_picker_panel.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_context_panel.h"
#include "editors/ui_edit_cellframe_panel.h"
#include "editors/ui_edit_heading_panel.h"
#include "editors/ui_edit_note_panel.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "mapview/notes.h"
#include "mapview/piece_chain_store.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"
#include "support/row_outline.h"

#include <stb/stb_ds.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Feeds colours, node-graph gestures and controller commands into the actions, then checks the
// state they leave in maps, database rows and outlines. Hook calls that a test listens for land in
// g_calls and outgoing network items in g_net_fakes.items, so a stored change can be told from a
// sent one. Colour and gesture tests share a fixture with two new maps and a switchable network
// role, while controller tests work on a row outline of three labels. The hook tables are global,
// so the fixtures clear them on teardown, and tests empty the recordings between steps.
std::vector<std::string> g_calls;

// Entries read as name, colon, value: the note hook called with colour 13 leaves "note sent:13".
void record(const char* what, uint32_t c) { g_calls.push_back(std::string(what) + ":" + std::to_string(c)); }

class ContextActions : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        g_calls.clear();
        // Only the id text is kept. Maps sit by value in a growing array, so a Map pointer from
        // the first call might not outlive the second.
        a = new_map(ctx, ws.c_str())->id;
        b = new_map(ctx, ws.c_str())->id;
    }
    void TearDown() override
    {
        g_color_target_hooks = {};
        g_context_panel_hooks = {};
        g_labels_hooks = {};
        g_headings_hooks = {};
        outlines_clear();
        MapContextTest::TearDown();
    }
    // The local list becomes the host mirror the participant looks at.
    void become_participant_viewing_host()
    {
        g_net_fakes.role = NET_ROLE_CLIENT;
        // The list pointer is moved, not copied, so the local one has to become null or the same
        // array would have two owners. The ids in a and b stay valid and are now found through the
        // mirror.
        ctx->host_workspaces = ctx->workspaces;
        ctx->workspaces = nullptr;
        ctx->viewing_host_workspace = 1;
    }
    // Writes each connection as target letter, own slot and far slot, joined by commas: a link
    // from slot 1 to slot 3 of map b reads "B13". Every target other than a prints as B, which is
    // enough for two maps, and no connections give an empty string.
    std::string connections(const std::string& id)
    {
        std::string out;
        Map* m = map(id);
        for (int64_t i = 0; i < arrlen(m->connections); i++)
            out += std::string(i ? "," : "") + (m->connections[i].target_map_id == a ? "A" : "B") +
                   std::to_string(m->connections[i].from_slot) + std::to_string(m->connections[i].to_slot);
        return out;
    }
    std::string a, b;
};

}  // namespace

// The real editing panels hold a cell frame, a note and a heading of the open map (the state
// editor's routing is tested with the editor).
class ColourRouting : public ContextActions {
protected:
    void SetUp() override
    {
        ContextActions::SetUp();
        ASSERT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
        g_net_fakes.role = NET_ROLE_HOST;
        // Reports the note's background colour on every send, even when the edit touched another
        // field.
        g_note_sync_hooks.note_mut_send = [](const Note* n) { record("note sent", n->bg_color); };
        ui.init();
        ui_edit_cellframe_panel_init(&ui.h.ctx);
        ui_edit_note_panel_init(&ui.h.ctx);
        ui_edit_heading_panel_init(&ui.h.ctx);
        uuid_set(ctx->current_map_id, a.c_str());
        ASSERT_TRUE(g3_map_add_cellframe_with_id_indexed(map(a), kFrame, 0, 0, 2, 2, 0, 0, 0, 0));
        NoteSurfaceRef s;
        ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, a.c_str(), false, &s));
        ASSERT_TRUE(note_add(&s, kNote, 0, 0, 50, 50));
        // Showing a panel makes it hold the given item, which the colour inputs then change. The
        // heading panel is initialised but not opened, so it holds nothing at this point.
        ui_edit_cellframe_panel_show(kFrame);
        ui_edit_note_panel_show(NOTE_SURFACE_MAP_GRID, a.c_str(), kNote);
    }
    void TearDown() override
    {
        g_note_sync_hooks = {};
        g_edit_note_panel_hooks = {};
        g_edit_cellframe_panel_hooks = {};
        // Taken down in the reverse of SetUp: the harness, then the chain store, then the maps
        // beneath them.
        ui.done();
        piece_chain_store_shutdown();
        ContextActions::TearDown();
    }
    // Fetched anew on each call, since a pointer into the cellframes array could go stale when the
    // array grows.
    Cellframe* frame() { return &map(a)->cellframes[0]; }
    // Resolves the surface on each call too, so the checks see the note as it is stored now and
    // not through a pointer taken before an edit.
    Note* note()
    {
        NoteSurfaceRef s;
        EXPECT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_MAP_GRID, a.c_str(), false, &s));
        return note_get(&s, kNote);
    }
    // What holds the colour c now, and what was called with it.
    std::vector<std::string> reached(uint32_t c)
    {
        // Recorded calls come first and the matching fields follow in a fixed order, so an
        // expected list has to be written in that same order.
        std::vector<std::string> out = g_calls;
        if (frame()->border_color == c) out.push_back("frame border");
        if (frame()->bg_color == c) out.push_back("frame bg");
        if (frame()->text_color == c) out.push_back("frame text");
        if (note()->border_color == c) out.push_back("note border");
        if (note()->bg_color == c) out.push_back("note bg");
        if (note()->body_text_color == c) out.push_back("note body");
        return out;
    }
    static constexpr const char* kFrame = "0000000a-0000-4000-8000-00000000000a";
    static constexpr const char* kNote = "0000000b-0000-4000-8000-00000000000b";
    PanelShapeHarness ui;
};

TEST_F(ColourRouting, EachTargetReachesItsPanelWithItsCommitFlag)
{
    // Each row uses a colour of its own, so a field that matches can only have been set by that
    // row. An empty reached list means that no checked field took the colour and that no note was
    // sent.
    struct Case {
        const char* target;
        uint8_t commit;
        uint32_t color;
        std::vector<std::string> reached;
    } cases[] = {
        {"edit-cellframe-border-color", 0, 9, {"frame border"}},
        {"edit-cellframe-bg-color", 1, 10, {"frame bg"}},
        {"edit-cellframe-text-color", 1, 11, {"frame text"}},
        {"edit-note-bg-color", 0, 12, {"note bg"}},  // a preview: stored, not sent
        {"edit-note-bg-color", 1, 13, {"note sent:13", "note bg"}},
        {"edit-note-border-color", 1, 14, {"note sent:13", "note border"}},
        {"edit-note-body-color", 0, 15, {"note body"}},
        {"edit-heading-color-input", 1, 16, {}},  // the panel holds no heading
        {"no-such-input", 1, 17, {}},
    };
    // The rows share one note and depend on their order. The border row commits colour 14 but
    // expects "note sent:13", because the hook reports the background, which still holds 13 from
    // the row before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " commit " + std::to_string(c.commit));
        g_calls.clear();
        color_input_received(c.target, c.color, c.commit);
        EXPECT_EQ(reached(c.color), c.reached);
    }
    // The two style colours land in the current view even with no map open.
    ctx->save_needed = 0;
    color_input_received("text-color-input", 0x112233, 0);
    // One colour arrives as a preview and the other committed, and both must be stored.
    // save_needed was zeroed beforehand, so the 1 read below comes from these two calls.
    color_input_received("display-text-color-input", 0x445566, 1);
    EXPECT_EQ(ctx->style.text_color, 0x112233u);
    EXPECT_EQ(ctx->style.display_text_color, 0x445566u);
    EXPECT_EQ(ctx->save_needed, 1);
}

TEST_F(ColourRouting, HeadingColourKeepsTheHeadingsOtherFields)
{
    // Teardown wipes the hook tables, so a test that needs the real heading hooks has to register
    // them itself.
    headings_register_hooks();
    headings_edit_register_hooks();
    outlines_clear();
    // Label, level, bold and order key get values other than zero, so an edit that rebuilt the
    // heading from scratch would lose them visibly. The colour starts at 0, so the 9 found later
    // must come from the edit.
    Heading live = {};
    uuid_set(live.id, "cccccccc-0000-4000-8000-000000000003");
    live.label = create_text_from_char_string("Fruit");
    live.level = 2;
    live.bold = 1;
    live.order_key = -536870912;
    ASSERT_TRUE(outline_add_heading(axis_outline(2), &live, 0, false));
    // The rename context action opens the panel on it.
    ASSERT_TRUE(g_color_target_hooks.edit_heading_panel_show);
    g_color_target_hooks.edit_heading_panel_show(2, live.id);
    color_input_received("edit-heading-color-input", 9, 1);
    int64_t n = 0;
    const Heading* h = outline_headings(2, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(h[0].label.buffer, "Fruit");
    EXPECT_EQ(h[0].color, 9u);
    EXPECT_EQ(h[0].level, 2);
    EXPECT_EQ(h[0].bold, 1);
    // Deleted by a peer while the panel was open: nothing.
    outlines_clear();
    color_input_received("edit-heading-color-input", 7, 1);
    // An axis without headings yields a null list, so null here shows that the late colour did not
    // bring the heading back.
    EXPECT_EQ(outline_headings(2, &n), nullptr);
}

TEST_F(ContextActions, NodeMoveSavesAsHostAndSendsOneItemAsParticipant)
{
    g_net_fakes.role = NET_ROLE_HOST;
    on_node_moved(a.c_str(), 64, -32);
    // SQLite writes the stored reals as text for the || join, hence "64.0" and "-32.0" with their
    // decimals.
    EXPECT_EQ(sqlite_one("SELECT node_pos_x || ',' || node_pos_y FROM maps WHERE id = '" + a + "'"), "64.0,-32.0");
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    EXPECT_TRUE(g_net_fakes.items[0].broadcast);
    EXPECT_EQ(g_net_fakes.items[0].kind, NET_KIND_NODE_POS);

    // From here the same gesture runs as a participant: the mirror changes at once and one item
    // goes out, but it is not a broadcast and no database row is written.
    become_participant_viewing_host();
    g_net_fakes.items.clear();
    on_node_moved(a.c_str(), 96, 128);
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    const NetFakeItem& it = g_net_fakes.items[0];
    EXPECT_FALSE(it.broadcast);
    EXPECT_EQ(it.kind, NET_KIND_NODE_POS);
    EXPECT_EQ(it.entity_id, "node_pos");
    EXPECT_EQ(it.scope, a);
    // Eight bytes is the room that two 32-bit floats take, one for each coordinate.
    EXPECT_EQ(it.blob_len, 8u);
    EXPECT_EQ(map(a)->node_pos_x, 96.0f);
    // The row still holds 64 from the host's move above, while the mirror already shows 96.
    EXPECT_EQ(sqlite_one("SELECT node_pos_x FROM maps WHERE id = '" + a + "'"), "64.0") << "a participant saves nothing";
    // The hold state stays in the mirror.
    g_net_fakes.items.clear();
    on_node_hold_state_changed(a.c_str(), 2);
    EXPECT_EQ(map(a)->node_hold_state, 2);
    EXPECT_TRUE(g_net_fakes.items.empty());
    // A map that is gone changes nothing.
    on_node_moved("dddddddd-0000-4000-8000-000000000004", 1, 1);
    // The id is well formed and merely unknown, so it is the map lookup that has to stop the move.
    EXPECT_TRUE(g_net_fakes.items.empty());
}

TEST_F(ContextActions, ConnectionIsStoredFromEachMapsSide)
{
    g_net_fakes.role = NET_ROLE_HOST;
    // Both maps record the link, each from its own end: a gets target B with slots 1 and 3, and b
    // gets target A with the slots swapped, 3 and 1.
    on_connection_added(a.c_str(), b.c_str(), 1, 3);
    EXPECT_EQ(connections(a), "B13");
    EXPECT_EQ(connections(b), "A31");
    // The database keeps one row per side, two in all, whereas the network carries the whole
    // connection as a single item.
    EXPECT_EQ(rows("map_connections", "map_id IN ('" + a + "', '" + b + "')"), 2);
    EXPECT_EQ(net_fakes_count(NET_KIND_CONNECTION, NET_MUT_OP_UPSERT), 1);
    // With one end missing, nothing may be written to a either, or it would keep half a
    // connection.
    on_connection_added(a.c_str(), "dddddddd-0000-4000-8000-000000000004", 0, 0);
    EXPECT_EQ(connections(a), "B13") << "a missing map: nothing";
    on_connection_removed(a.c_str(), b.c_str(), 1, 3);
    EXPECT_EQ(connections(a), "");
    EXPECT_EQ(connections(b), "");
    EXPECT_EQ(rows("map_connections", "map_id IN ('" + a + "', '" + b + "')"), 0);
    EXPECT_EQ(net_fakes_count(NET_KIND_CONNECTION, NET_MUT_OP_DELETE), 1);

    become_participant_viewing_host();
    g_net_fakes.items.clear();
    // Slots 2 and 0 give "A20" on b and the swapped "B02" on a. The item is scoped to the
    // workspace because a connection touches two maps, whereas a node move is scoped to its map.
    on_connection_added(b.c_str(), a.c_str(), 2, 0);
    EXPECT_EQ(connections(b), "A20");
    EXPECT_EQ(connections(a), "B02");
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    EXPECT_EQ(g_net_fakes.items[0].scope, ws);
    EXPECT_FALSE(g_net_fakes.items[0].broadcast);
}

TEST_F(ContextActions, SlotCollapseWritesTheMapAndReachesThePeers)
{
    g_net_fakes.role = NET_ROLE_HOST;
    // A valid id, a null pointer and a string too short to be an id. The first is kept, and the
    // other two leave just one empty entry between them, so three inputs are stored as two
    // members.
    const char* members[] = {b.c_str(), nullptr, "too-short"};
    on_slot_collapse_toggled(a.c_str(), 1, true, 10, 20, members, 3);
    Map* m = map(a);
    // The collapsed slots form a bit mask: slot 1 sets bit 1, and 1 << 1 is 2.
    EXPECT_EQ(m->collapsed_slots, 2);
    ASSERT_EQ(arrlen(m->slot_members[1]), 2);
    EXPECT_STREQ(m->slot_members[1][0], b.c_str());
    EXPECT_STREQ(m->slot_members[1][1], "");
    EXPECT_EQ(rows("map_slot_collapses", "map_id = '" + a + "'"), 1);
    EXPECT_EQ(net_fakes_count(NET_KIND_SLOT_COLLAPSE, NET_MUT_OP_UPSERT), 1);
    // Expanding needs no members, so null with a count of 0 is accepted. It clears the slot's bit
    // and its stored members, and peers receive it as a delete.
    on_slot_collapse_toggled(a.c_str(), 1, false, 0, 0, nullptr, 0);
    EXPECT_EQ(map(a)->collapsed_slots, 0);
    EXPECT_EQ(arrlen(map(a)->slot_members[1]), 0);
    EXPECT_EQ(net_fakes_count(NET_KIND_SLOT_COLLAPSE, NET_MUT_OP_DELETE), 1);
}

// ---- Context controller ------------------------------------------------------------------------

namespace {

// The real context selection.
ContextSelection& sel() { return *context_selection(); }

// The controller over the real outline, label buffer, label moves and headings: three resident
// row labels 11, 22, 33 at slots 0, 1, 2.
class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        g_calls.clear();
        g_context_panel_hooks = {};
        // Has to follow the clearing of g_context_panel_hooks, because init fills that table and a
        // later clearing would empty it again.
        context_panel_init();
        g_labels_hooks = {};
        g_headings_hooks = {};
        headings_register_hooks();
        labels_register_hooks();
        headings_edit_register_hooks();
        label_selection_register_hooks();
        // Set after the registrations so that this recorder is the one left in place. It removes
        // no label, which is why the delete test looks at g_calls and not at the rows.
        g_labels_hooks.map_label_delete = [](int axis, uint64_t h) {
            g_calls.push_back("delete " + std::to_string(axis) + ":" + std::to_string(h));
        };
        row_outline_reset();
        row_outline_put({11, 22, 33});
    }
    void TearDown() override
    {
        row_outline_reset();
        context_panel_shutdown();
        g_context_panel_hooks = {};
        g_cell_panel_hooks = {};
        g_labels_hooks = {};
        g_headings_hooks = {};
        g_outline_labels_hooks = {};
        g_label_selection_hooks = {};
        g3_testing_reset();
    }
    // Selects a label by hash and takes its index from where the label sits now. ASSERT_TRUE
    // returns from this helper only: with a label that isn't resident the test is marked failed
    // but carries on without a selection.
    static void select_row_label(uint64_t h)
    {
        const Label* l = get_label_with_hash(1, h);
        ASSERT_TRUE(l);
        open_context_controller(CCS_ROW_LABEL, h, 0, l->index, -1, nullptr, nullptr);
    }
    static std::vector<uint64_t> rows() { return row_outline_hashes(); }
    // Lists, in row order, the labels with the italic flag, which a successful move sets. Slots
    // with hash 0 belong to headings and are skipped, as there is no label to look up.
    static std::vector<uint64_t> italic_rows()
    {
        std::vector<uint64_t> out;
        for (uint64_t h : rows())
            if (const Label* l = h ? get_label_with_hash(1, h) : nullptr; l && l->italic) out.push_back(h);
        return out;
    }
};

}  // namespace

TEST_F(Controller, MovesStopAtTheEndsAndStillMarkTheMapUnsaved)
{
    select_row_label(11);
    // 11 is already in the top slot. The step still counts as handled and marks the map unsaved,
    // but it changes neither the order nor the italic flag.
    ASSERT_TRUE(shift_focused_item_step(-1));
    EXPECT_EQ(rows(), (std::vector<uint64_t>{11, 22, 33}));
    EXPECT_TRUE(italic_rows().empty());
    EXPECT_EQ(g3_context()->save_needed, 1);
    // 11 and 22 trade places. Only the label that was moved turns italic, and the selection
    // follows it from index 0 to 1.
    ASSERT_TRUE(shift_focused_item_step(1));
    EXPECT_EQ(rows(), (std::vector<uint64_t>{22, 11, 33}));
    EXPECT_EQ(italic_rows(), (std::vector<uint64_t>{11}));
    EXPECT_EQ(sel().row_index, 1);
    select_row_label(33);
    // 33 is in the last slot, so the order holds and the selection stays at index 2.
    ASSERT_TRUE(shift_focused_item_step(1));
    EXPECT_EQ(rows(), (std::vector<uint64_t>{22, 11, 33}));
    EXPECT_EQ(sel().row_index, 2);
}

TEST_F(Controller, DeleteStagesTheLabelAndAlwaysClearsTheSelection)
{
    // A heading that is gone: nothing is deleted, the selection is cleared all the same.
    open_context_controller(CCS_ROW_HEADING, 0, 0, 1, -1, "abababab-0000-4000-8000-000000000000", nullptr);
    ASSERT_EQ(sel().kind, CONTEXT_SEL_ROW_HEADING);
    ASSERT_TRUE(context_action_delete());
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(sel().kind, CONTEXT_SEL_NONE);
    // Dropping the selection alone is not a change to the map, so nothing becomes unsaved.
    EXPECT_EQ(g3_context()->save_needed, 0);
    select_row_label(22);
    ASSERT_TRUE(context_action_delete());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"delete 1:22"}));
    EXPECT_EQ(sel().kind, CONTEXT_SEL_NONE);
    // The hash is reset along with the kind, so a later action cannot pick up the deleted label
    // through it.
    EXPECT_EQ(sel().row_hash, 0u);
    EXPECT_EQ(g3_context()->save_needed, 1);
}

TEST_F(Controller, AddHeadingNeedsAnIndexOfTheLabel)
{
    select_row_label(22);
    sel().row_index = 1;
    // The heading takes slot 1, where 22 was, and appears as hash 0 in the row list, while 22 and
    // 33 each move down one.
    ASSERT_TRUE(add_heading());
    EXPECT_EQ(rows(), (std::vector<uint64_t>{11, 0, 22, 33}));
    int64_t n = 0;
    const Heading* h = outline_headings(1, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(h[0].label.buffer, "");
    EXPECT_EQ(sel().row_index, 2) << "the label moved one further down";
}

TEST_F(Controller, AddHeadingWithShiftPressedAgainOverAMultiSelectionInsertsNothing)
{
    // Shift, two labels, Shift released: the controller opens for the multi-selection (no
    // label of its own). Shift pressed again to pick more, then the add-heading button.
    context_selection_begin_multi();
    toggle_explicit_label_selection(1, 11);
    toggle_explicit_label_selection(1, 22);
    context_selection_end_multi();
    ASSERT_EQ(sel().kind, CONTEXT_SEL_ROW_LABEL);
    // Hash 0 means that the selection names no single label, which leaves add_heading without a
    // row to insert above.
    ASSERT_EQ(sel().row_hash, 0u);
    context_selection_begin_multi();
    ASSERT_EQ(context_selection_phase(), CONTEXT_PHASE_MULTI);
    // True only says that the action was handled. That nothing went in is shown by the row list,
    // which gains no 0 entry.
    ASSERT_TRUE(add_heading());
    EXPECT_EQ(rows(), (std::vector<uint64_t>{11, 22, 33}));
}

TEST_F(Controller, AddHeadingGoesAboveTheLabelWhereverAPeerHasMovedIt)
{
    select_row_label(22);
    // Confirms the remembered index, which goes stale once the labels are put back in a new order.
    ASSERT_EQ(sel().row_index, 1);
    // A peer moved 22 to the top; the refetched labels come in the new order.
    row_outline_reset();
    row_outline_put({22, 11, 33});
    // The label is found by its hash, not by the remembered index. Inserting at index 1 would put
    // the heading between 22 and 11, but it has to land in slot 0, right above 22, which then sits
    // at 1.
    ASSERT_TRUE(add_heading());
    EXPECT_EQ(rows(), (std::vector<uint64_t>{0, 22, 11, 33}));
    EXPECT_EQ(sel().row_index, 1);
}

TEST_F(Controller, RenameOpensTheEditorOnlyForALabelStillThere)
{
    // Replaces the editor hook for this test, so that an opened editor shows up as a line in
    // g_calls.
    g_labels_hooks.edit_label_panel_show = [](int axis, uint64_t h) {
        g_calls.push_back("edit " + std::to_string(axis) + ":" + std::to_string(h));
    };
    select_row_label(22);
    // A peer deleted 22; the refetched labels no longer hold it.
    row_outline_reset();
    row_outline_put({11, 33});
    // Handled even though the label is gone: no editor opens, and the selection is dropped so it
    // stops pointing at a missing label.
    ASSERT_TRUE(context_action_rename());
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(sel().kind, CONTEXT_SEL_NONE);
    // The counterpart: 33 survived the refetch, so the same action reaches the editor with axis 1
    // and the label's hash.
    select_row_label(33);
    ASSERT_TRUE(context_action_rename());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"edit 1:33"}));
}
