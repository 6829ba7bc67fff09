// ctest-labels: tiers stateediting peerinput
#include "states/states.h"

#include "axes/labels.h"
#include "collab/net_mutation_testing.h"
#include "editors/ui_context_panel.h"
#include "editors/ui_sort_panel.h"
#include "maps/maps_open.h"
#include "states/label_states.h"
#include "states/legend.h"
#include "states/sort_filter.h"
#include "states/states_testing.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Holds one byte vector per message passed to capture(). SetUp empties it, so a test sees its own
// messages alone.
std::vector<std::vector<uint8_t>> g_out;

// Copies the bytes out, so a test can still replay them after the send has returned and the tables
// have been emptied.
bool capture(const uint8_t* b, uint32_t n, void*)
{
    g_out.emplace_back(b, b + n);
    return true;
}

// One process plays both ends of a session here. The role in g_net_fakes and
// ctx->viewing_host_workspace decide which side the code takes, and outgoing mutations can be read
// from g_net_fakes.items. A test may send as a participant, switch the two settings, reload and
// apply the same bytes as the host.
class StatesSync : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        g_out.clear();
        // The reset comes before the registration, so the state kinds go into an empty registry
        // whatever ran earlier.
        net_entity_registry_testing_reset();
        states_sync_register_kinds();
    }
    void TearDown() override
    {
        net_entity_registry_testing_reset();
        states_testing_reset();
        MapContextTest::TearDown();
    }
    // The request keeps the name's pointer, so the text must outlive it. Everything not set here
    // is zero, which means no nodes, no actions and no id of its own.
    static DbStateReq req(const char* name)
    {
        DbStateReq r = {};
        r.name = name;
        r.color = 0xFF0000FFu;
        return r;
    }
    // Counts database rows, not the runtime list; names() reads the latter, and for a participant
    // the two differ. The condition goes into the SQL as it stands, so it must be a complete
    // expression.
    int stored(const std::string& where = "true")
    {
        return std::stoi(sqlite_one("SELECT COUNT(*) FROM states WHERE " + where + ";"));
    }
    // Both settings are needed: a client that isn't viewing the host's workspace stores its states
    // locally and sends nothing.
    void become_participant()
    {
        g_net_fakes.role = NET_ROLE_CLIENT;
        ctx->viewing_host_workspace = 1;
    }
    // Returns the names in list order, so comparing two results also compares the order.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (ptrdiff_t i = 0; i < arrlen(ctx->states); i++) out.push_back(ctx->states[i].name.buffer);
        return out;
    }
    // The vector is cut to wb.pos, so its size is the length of the encoded body. The check is an
    // EXPECT because an ASSERT can't be used in a function that returns a value.
    static std::vector<uint8_t> body(const StateWire* w)
    {
        std::vector<uint8_t> b(70000);
        NetWb wb;
        net_wb_init(&wb, b.data(), b.size());
        EXPECT_TRUE(state_wire_encode(&wb, w));
        b.resize(wb.pos);
        return b;
    }
};

}  // namespace

TEST_F(StatesSync, ACreateWritesSendsOrAppliesByRole)
{
    // The field stored is the number of database rows after the create, and sent is the number of
    // queued mutations.
    struct Case {
        const char* name;
        int role;
        bool viewing_host;
        int stored;
        int sent;
    };
    // A host does both, storing the state and announcing it. A participant viewing the host's
    // workspace only sends, since the row belongs to the host's database.
    const Case cases[] = {
        {"local", NET_ROLE_NONE, false, 1, 0},
        {"host", NET_ROLE_HOST, false, 1, 1},
        {"participant in the host's workspace", NET_ROLE_CLIENT, true, 0, 1},
        {"participant in its own workspace", NET_ROLE_CLIENT, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sqlite_exec("DELETE FROM states;");
        // The runtime list must be emptied along with the table, or the "Hot" of the previous case
        // would still be in it and names() would return two.
        reload_states_from_db();
        g_net_fakes.items.clear();
        g_net_fakes.role = c.role;
        ctx->viewing_host_workspace = c.viewing_host ? 1 : 0;
        uint8_t id[16] = {};
        DbStateReq r = req("Hot");
        ASSERT_TRUE(es_native_create_state(&r, id));
        EXPECT_EQ(stored(), c.stored);
        EXPECT_EQ((int)g_net_fakes.items.size(), c.sent);
        ASSERT_EQ(names(), std::vector<std::string>{"Hot"}) << "the list shows it at once";
        // The item is looked at only where a send is expected; otherwise the vector is empty and
        // has no element 0.
        if (c.sent) EXPECT_EQ(g_net_fakes.items[0].entity_id, std::string(ctx->states[0].id));
    }
}

TEST_F(StatesSync, TheHostStoresAPeersStateUnderItsIdAndRefusesABodyWhoseIdDiffers)
{
    become_participant();
    DbStateReq r = req("Cold");
    ASSERT_TRUE(es_native_create_state(&r, nullptr));
    ASSERT_EQ(g_net_fakes.items.size(), 1u);
    NetFakeItem item = g_net_fakes.items[0];
    std::string id = item.entity_id;

    // The same process plays the host now: its list is its database's.
    g_net_fakes.role = NET_ROLE_HOST;
    ctx->viewing_host_workspace = 0;
    // Without this the list would still show the state that the participant's create put there,
    // although the database has no row for it.
    reload_states_from_db();
    std::string off_by_one = id;
    // Index 35 is the last of the id's 36 characters. Swapping it for another hex digit keeps the
    // id well formed, so the refusal comes from the mismatch with the id inside the body.
    off_by_one[35] = off_by_one[35] == 'a' ? 'b' : 'a';
    NetRb rb;
    net_rb_init(&rb, item.blob.data(), item.blob.size());
    EXPECT_FALSE(state_mut_apply(0, "", NET_MUT_OP_UPSERT, off_by_one.c_str(), &rb));
    EXPECT_EQ(stored(), 0);
    // The reader is set up again before another apply, so that it starts at the blob's first byte.
    net_rb_init(&rb, item.blob.data(), item.blob.size());
    ASSERT_TRUE(state_mut_apply(0, "", NET_MUT_OP_UPSERT, id.c_str(), &rb));
    EXPECT_EQ(stored("id = '" + id + "'"), 1) << "created under the participant's id";
    net_rb_init(&rb, item.blob.data(), item.blob.size());
    ASSERT_TRUE(state_mut_apply(0, "", NET_MUT_OP_UPSERT, id.c_str(), &rb));
    EXPECT_EQ(stored(), 1) << "a known id is updated";
}

TEST_F(StatesSync, DeletingAStateCleansEveryMapLocalMapsTurnDirtyMirrorsDoNot)
{
    std::string keep = add_state("Keep"), gone = add_state("Gone");
    reload_states_from_db();
    // This workspace goes into ctx->host_workspaces, which makes its map a mirror of the host's
    // rather than a local one.
    Workspace mirror = {};
    uuid_set(mirror.id, "44444444-0000-4000-8000-000000000000");
    arrput(ctx->host_workspaces, mirror);
    std::vector<Map*> maps;
    for (int i = 0; i < 2; i++) maps.push_back(new_map(ctx, ws.c_str()));
    Map mm = {};
    map_init_new(&mm, "55555555-0000-4000-8000-000000000000");
    arrput(ctx->host_workspaces[0].maps, mm);
    // An stb_ds array may move when it grows, so the map addresses are taken again once the maps
    // are all in place. The order matters below: the local maps come first, then the mirror.
    maps.clear();
    for (ptrdiff_t i = 0; i < arrlen(ctx->workspaces[0].maps); i++) maps.push_back(&ctx->workspaces[0].maps[i]);
    maps.push_back(&ctx->host_workspaces[0].maps[0]);
    // Each map refers to the deleted state from its legend, its rows sort and its state filter, so
    // the delete has to clean three places. The "Keep" entry shows that the legend loses just the
    // matching entry.
    for (Map* m : maps) {
        // Cleared so that a dirty flag found afterwards can only come from the delete.
        m->dirty = 0;
        LegendEntry e = {};
        uuid_set(e.state_id, gone.c_str());
        arrput(m->legend_entries, e);
        uuid_set(e.state_id, keep.c_str());
        arrput(m->legend_entries, e);
        m->rows_sort.sort_type = MAP_SORT_TYPE_STATE;
        m->rows_sort.state_count = 1;
        uuid_set(m->rows_sort.state_ids[0], gone.c_str());
        // arraddnptr grows the array by one and returns the new slot, which uuid_set then fills.
        // Writing to the slot before growing would be out of bounds.
        uuid_set(*arraddnptr(m->state_filter.state_ids, 1), gone.c_str());
    }
    ASSERT_TRUE(delete_state_by_id(gone.c_str()));
    for (size_t i = 0; i < maps.size(); i++) {
        SCOPED_TRACE(i);
        Map* m = maps[i];
        ASSERT_EQ(arrlen(m->legend_entries), 1);
        EXPECT_STREQ(m->legend_entries[0].state_id, keep.c_str());
        EXPECT_EQ(m->rows_sort.sort_type, 0) << "a State sort left without states";
        EXPECT_EQ(arrlen(m->state_filter.state_ids), 0);
        // Indexes 0 and 1 are the local maps and index 2 is the mirror. This holds because the
        // workspace had no maps before the two were added.
        EXPECT_EQ(m->dirty, i < 2 ? 1 : 0);
    }
}

TEST_F(StatesSync, APeersStateIsTakenOnlyUnderAValidId)
{
    struct Case {
        const char* name;
        const char* id;
        bool taken;
    };
    const Case cases[] = {
        {"valid id", "77777777-0000-4000-8000-00000000000a", true},
        {"all-zero id", UUID_NONE_TEXT, false},
        {"36 characters, not hex", "7777777g-0000-4000-8000-00000000000a", false},
        {"upper-case id", "77777777-0000-4000-8000-00000000000A", false},
    };
    // Both sides run the same ids, because a host and a participant must drop the same ones but
    // report it differently.
    for (bool host : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(host ? "host: " : "participant: ") + c.name);
            sqlite_exec("DELETE FROM states;");
            reload_states_from_db();
            if (host) {
                g_net_fakes.role = NET_ROLE_HOST;
                ctx->viewing_host_workspace = 0;
            } else {
                become_participant();
            }
            // Kept on the heap because a record has room for 128 nodes with their texts; the
            // parentheses zero it.
            std::unique_ptr<StateWire> w(new StateWire());
            snprintf(w->id, sizeof w->id, "%s", c.id);
            snprintf(w->name, sizeof w->name, "From a peer");
            std::vector<uint8_t> blob = body(w.get());
            NetMutationItemIn it = {};
            it.kind = NET_KIND_STATE;
            it.op = NET_MUT_OP_UPSERT;
            snprintf(it.entity_id, sizeof it.entity_id, "%s", c.id);
            // The item only points at the bytes, so blob must live until the apply has returned.
            it.blob = blob.data();
            it.blob_len = (uint16_t)blob.size();
            uint8_t status = host ? net_mutation_host_apply(3, "", 0, &it, 1) : net_mutation_client_apply("", &it, 1);
            // A host answers REFUSED for a bad id. A participant drops the state and still reports
            // OK, so its status alone doesn't show that something was left out.
            EXPECT_EQ(status, host && !c.taken ? NET_MUT_STATUS_REFUSED : NET_MUT_STATUS_OK);
            EXPECT_EQ(names(), c.taken ? std::vector<std::string>{"From a peer"} : std::vector<std::string>{});
            // A participant shows a state it has taken in its list without writing a row.
            EXPECT_EQ(stored(), host && c.taken ? 1 : 0);
        }
    }
}

TEST_F(StatesSync, AParticipantsDeleteOfAnUnknownIdChangesNothing)
{
    become_participant();
    Workspace mirror = {};
    uuid_set(mirror.id, "44444444-0000-4000-8000-000000000000");
    Map mm = {};
    map_init_new(&mm, "55555555-0000-4000-8000-000000000000");
    // The entry names a state that is not in the runtime list. If the delete went on to its
    // cascade anyway, this entry would vanish.
    LegendEntry e = {};
    uuid_set(e.state_id, "66666666-0000-4000-8000-000000000000");
    // arrput copies the struct, so the map needs its legend before it goes into the workspace, and
    // the workspace needs its map before it goes into ctx. Later additions to the locals would not
    // reach the copies.
    arrput(mm.legend_entries, e);
    arrput(mirror.maps, mm);
    arrput(ctx->host_workspaces, mirror);
    NetRb rb;
    // A delete carries no body, so the reader is empty.
    net_rb_init(&rb, nullptr, 0);
    EXPECT_TRUE(state_mut_apply(1, "", NET_MUT_OP_DELETE, "66666666-0000-4000-8000-000000000000", &rb));
    EXPECT_EQ(arrlen(ctx->host_workspaces[0].maps[0].legend_entries), 1) << "not even the cascade";
}

TEST_F(StatesSync, AJoinerHoldsAll300StatesInOrder)
{
    // Ids, names and creation times all rise with i, so they sort alike. Row 300, for example,
    // gets the name s300 and the time 00:05:00.
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                      "INSERT INTO states (id, user_id, name, created_at) SELECT printf('00000000-0000-4000-8000-%012d', i), '" +
                      user_ + "', printf('s%03d', i), printf('2026-01-01T00:%02d:%02d', i / 60, i % 60) FROM n;";
    sqlite_exec(sql);
    reload_states_from_db();
    ASSERT_EQ(arrlen(ctx->states), 300);
    std::vector<std::string> host_order = names();
    g_net_fakes.role = NET_ROLE_HOST;
    ASSERT_TRUE(states_send_initial_sync(capture, nullptr));
    ASSERT_GE(g_out.size(), 2u);
    // The count follows the type byte with its low byte first, so 256 arrives as 0 and then 1. It
    // is the most the first message holds here.
    EXPECT_EQ(g_out[0][1] | (g_out[0][2] << 8), 256);

    // Emptied so that what the joiner ends up with can only come from the captured messages.
    sqlite_exec("DELETE FROM states;");
    reload_states_from_db();
    become_participant();
    NetRb rb;
    net_rb_init(&rb, g_out[0].data(), g_out[0].size());
    ASSERT_TRUE(net_read_states_snapshot(&rb));
    EXPECT_EQ(arrlen(ctx->states), 256);
    int items = 0;
    for (size_t i = 1; i < g_out.size(); i++) {
        // Bytes 6 and 7 of a later frame give its number of items, low byte first. Over all frames
        // they must add up to the 44 states that the snapshot left out, 300 less 256.
        items += g_out[i][1 + 4 + 1] | (g_out[i][1 + 4 + 2] << 8);
        ASSERT_EQ(net_fakes_deliver_frame_to_client(g_out[i].data(), g_out[i].size()), NET_MUT_STATUS_OK);
    }
    EXPECT_EQ(items, 44);
    EXPECT_EQ(names(), host_order);

    // A buffer that holds only some states: the count says how many.
    uint8_t small[300];
    uint32_t len = 0;
    int32_t written = -1;
    ASSERT_TRUE(net_host_encode_states_snapshot(small, sizeof small, &len, &written));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 256);
    EXPECT_EQ(small[1] | (small[2] << 8), written);
    // Four bytes can't even hold the type byte and the four-byte count.
    EXPECT_FALSE(net_host_encode_states_snapshot(small, 4, &len, &written));
}

TEST_F(StatesSync, ASnapshotWithATooDeepTreeLeavesTheListAlone)
{
    std::string id = add_state("Kept");
    reload_states_from_db();
    StateWire* w = state_wire_record(STATE_WIRE_EDITOR_SAVE);
    memset(w, 0, sizeof *w);
    snprintf(w->id, sizeof w->id, "%s", "77777777-0000-4000-8000-000000000000");
    snprintf(w->name, sizeof w->name, "%s", "Deep");
    w->node_count = 65;
    // Node i hangs under node i - 1, so 65 nodes make 65 levels, one more than a body may have.
    // Node 0 gets parent -1 and is the root, and node 64 is the leaf.
    for (int i = 0; i < 65; i++) {
        w->nodes[i].node_type = i == 64 ? 4 : 2;
        w->nodes[i].parent_idx = i - 1;
        w->nodes[i].first_child = i + 1;
        w->nodes[i].child_count = i == 64 ? 0 : 1;
    }
    // The message type, then the count 1 in four bytes, low byte first; the body follows directly.
    std::vector<uint8_t> msg = {NET_MSG_STATES_SNAPSHOT, 1, 0, 0, 0};
    std::vector<uint8_t> b = body(w);
    msg.insert(msg.end(), b.begin(), b.end());
    become_participant();
    NetRb rb;
    net_rb_init(&rb, msg.data(), msg.size());
    EXPECT_FALSE(net_read_states_snapshot(&rb));
    EXPECT_EQ(names(), std::vector<std::string>{"Kept"});
}

TEST_F(StatesSync, InASessionAStateTooLargeToShareIsRefusedBeforeAnyWrite)
{
    // 128 nodes with four texts of 250 bytes make 128000 bytes, far more than the 16-bit length of
    // a mutation can express. The nodes hold pointers to one shared text, which must outlive the
    // request.
    std::vector<DbDerivedNode> nodes(128);
    std::string big(250, 'z');
    for (int i = 0; i < 128; i++) {
        nodes[i] = {};
        nodes[i].node_type = i == 0 ? 0 : 4;
        nodes[i].parent_idx = i == 0 ? -1 : 0;
        nodes[i].first_child = i == 0 ? 1 : 0;
        nodes[i].child_count = i == 0 ? 127 : 0;
        nodes[i].attribute = big.c_str();
        nodes[i].value = big.c_str();
        nodes[i].range_from = big.c_str();
        nodes[i].range_to = big.c_str();
    }
    DbStateReq r = req("Huge");
    r.nodes = nodes.data();
    r.node_count = 128;
    g_net_fakes.role = NET_ROLE_HOST;
    EXPECT_FALSE(es_native_create_state(&r, nullptr));
    EXPECT_EQ(stored(), 0);
    EXPECT_TRUE(g_net_fakes.items.empty());
    // The same request passes without a session, because then nothing has to fit into a mutation.
    g_net_fakes.role = NET_ROLE_NONE;
    EXPECT_TRUE(es_native_create_state(&r, nullptr)) << "alone it is kept";
    EXPECT_EQ(stored(), 1);
}

namespace {

std::vector<std::string> g_calls;
// -1 means that nothing was staged, which a count of 0 would not tell apart from an empty list.
int32_t g_staged = -1;
// Global because the sort_draft hook captures nothing and returns this object's address.
SortSpec g_draft;

// Adds a saved, current map to the sync fixture. The save gives a reset something to go back to,
// and tests look the map up by map_id on each use rather than keeping a pointer across a reload.
class StatesViewEdits : public StatesSync {
protected:
    void SetUp() override
    {
        StatesSync::SetUp();
        g_calls.clear();
        g_staged = -1;
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_NE(m, nullptr);
        map_id = m->id;
        ASSERT_TRUE(save_map(ctx, ws.c_str(), map_id.c_str(), 0));
        ASSERT_TRUE(set_current_map(ctx, ws.c_str(), map_id.c_str()));
        g_legend_hooks.client_stage_legend_view = [](uint8_t, const LegendEntry*, int32_t n) { g_staged = n; };
    }
    void TearDown() override
    {
        g_legend_hooks = {};
        g_sort_panel_hooks = {};
        g_context_panel_hooks = {};
        // Cleared here too, in case a test ends while the flag is still set.
        g3_set_save_in_progress(false);
        StatesSync::TearDown();
    }
    // One reload after all the inserts puts the n new states into the runtime list, so the entries
    // returned refer to known states.
    std::vector<LegendEntry> legend_of(int n)
    {
        std::vector<LegendEntry> out;
        for (int i = 0; i < n; i++) {
            LegendEntry e = {};
            uuid_set(e.state_id, add_state("L" + std::to_string(i)).c_str());
            out.push_back(e);
        }
        reload_states_from_db();
        return out;
    }
    std::string map_id;
};

}  // namespace

TEST_F(StatesViewEdits, ALegendReorderKeepsEveryEntryAndAParticipantStagesTheFirst64)
{
    std::vector<LegendEntry> entries = legend_of(70);
    maps_register_shell_hooks();
    g_labels_hooks.cell_data_query_resend_held = [] { g_calls.push_back("resend held"); };
    map(map_id)->dirty = 0;
    ctx->save_needed = 0;
    // While a save is in progress the same call must leave the map and save_needed alone; the
    // second call, with the flag off, shows that it normally marks both.
    g3_set_save_in_progress(true);
    ui_update_legend_order(entries.data(), 70);
    EXPECT_EQ(map(map_id)->dirty, 0) << "a save replaying the lists";
    EXPECT_EQ(ctx->save_needed, 0);
    g3_set_save_in_progress(false);
    ui_update_legend_order(entries.data(), 70);
    EXPECT_EQ(arrlen(ctx->legend_entries), 70);
    EXPECT_EQ(map(map_id)->dirty, 1);
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_EQ(g_staged, -1) << "only a participant stages";
    EXPECT_TRUE(g_calls.empty()) << "only a participant asks the host";
    become_participant();
    ui_update_comp_legend_order(entries.data(), 70);
    EXPECT_EQ(arrlen(ctx->comp_legend_entries), 70);
    EXPECT_EQ(g_staged, 64);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"resend held"}));
    // TearDown of this fixture resets the legend, sort panel and context panel hooks but not this
    // one.
    g_labels_hooks.cell_data_query_resend_held = nullptr;
}

TEST_F(StatesViewEdits, TheResetReloadsTheMapAndEndsTheSortPanelsEdit)
{
    map(map_id)->name = create_text_from_char_string("changed");
    map(map_id)->dirty = 1;
    ctx->save_needed = 1;
    // The real sort panel open on a rows Count sort with a band.
    PanelShapeHarness panels;
    panels.init();
    ui_sort_panel_init(&panels.h.ctx);
    SortSpec* edit = sort_edit_get();
    memset(edit, 0, sizeof *edit);
    edit->sort_type = SORT_TYPE_COUNT;
    edit->label_sort_type = 1;
    edit->bands[0].label = create_text_from_char_string("Top");
    edit->bands[0].value = 50;
    g_sort_panel_hooks.show(1, true);
    ASSERT_TRUE(ui_sort_panel_is_visible());
    // Checked before the reset, since an empty field afterwards proves nothing unless it was
    // filled first.
    ASSERT_STREQ(sop_band_name_text(0), "Top");
    g_context_panel_hooks.clear_selection = [] { g_calls.push_back("clear"); };
    ASSERT_TRUE(reset_map_button());
    // SetUp saved the map before the rename, so the reload brings back the earlier name.
    EXPECT_STRNE(map(map_id)->name.buffer, "changed");
    EXPECT_EQ(map(map_id)->dirty, 0);
    EXPECT_EQ(ctx->save_needed, 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"clear"}));
    // The edit is over: the panel is hidden, and neither the sort nor its fields keep the band.
    EXPECT_FALSE(ui_sort_panel_is_visible());
    EXPECT_EQ(edit->sort_type, 0);
    EXPECT_EQ(edit->bands[0].value, 0);
    EXPECT_STREQ(sop_band_name_text(0), "");
    EXPECT_STREQ(sop_band_number_text(0), "");
    panels.done();
}

TEST_F(StatesViewEdits, TheDraftedStateSortKeepsItsOtherStatesAndEndsWithNone)
{
    std::string a = add_state("A"), b = add_state("B");
    reload_states_from_db();
    g_draft = SortSpec{};
    g_draft.sort_type = MAP_SORT_TYPE_STATE;
    g_draft.state_count = 2;
    uuid_set(g_draft.state_ids[0], a.c_str());
    uuid_set(g_draft.state_ids[1], b.c_str());
    // The delete gets the draft's address and edits it in place, which is why the checks can read
    // g_draft directly.
    g_context_panel_hooks.sort_draft = [] { return &g_draft; };
    ASSERT_TRUE(delete_state_by_id(a.c_str()));
    // Removing the first id moves the second one into slot 0. The sort keeps its type until the
    // last id is gone.
    ASSERT_EQ(g_draft.state_count, 1);
    EXPECT_STREQ(g_draft.state_ids[0], b.c_str());
    EXPECT_EQ(g_draft.sort_type, MAP_SORT_TYPE_STATE);
    ASSERT_TRUE(delete_state_by_id(b.c_str()));
    EXPECT_EQ(g_draft.state_count, 0);
    EXPECT_EQ(g_draft.sort_type, 0);
}
