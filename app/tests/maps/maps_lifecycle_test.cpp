// ctest-labels: lifecycle testgaps legendpanels viewright durable loadproof
// Map records against a real application database: loading with link repair, deleting, opening
// and closing, view preferences, and saving against the baseline.
#include "axes/cells.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "collab/net.h"
#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_context.h"
#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "editors/assets.h"
#include "mapview/notes.h"
#include "panels/files.h"
#include "panels/ui_comp_legend_panel.h"
#include "panels/ui_legend_panel.h"
#include "panels/legend_panel_core.h"
#include "queries/db_query_cell_values.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_notes.h"
#include "queries/db_query_view_prefs.h"
#include "queries/db_state_eval.h"
#include "shell/g3.h"
#include "shell/g3_testing.h"
#include "shell/prebuilt_seed.h"
#include "queries/db_value_assets.h"
#include "states/legend.h"
#include "states/states.h"
#include "states/states_testing.h"
#include "states/ui_bookmarks.h"
#include "states/view.h"
#include "support/demo_map_fixture.h"
#include "support/full_disk.h"
#include "support/map_context_fixture.h"
#include "support/map_db_fixture.h"
#include "support/map_neighbour_fakes.h"
#include "support/net_fakes.h"
#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"

#include <stb/stb_ds.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Common ground for the tests: a database and user from the base fixture, one workspace named W,
// and a context over both. The shell, workspace, label and network hooks are process-wide globals,
// so they are reset around each test; a hook left behind would change how the next test saves or
// opens. Tests pass ids between the helpers and look records up when they need them.
class Lifecycle : public MapDbTest {
protected:
    // The base set-up has to come first, since add_workspace and map_context_over use the db_ and
    // user_ it provides. The globals are cleared before the context is built, and the network role
    // starts as none, so a test that wants a host or a participant sets g_net_fakes.role itself.
    void SetUp() override
    {
        MapDbTest::SetUp();
        g3_testing_reset();
        ui_workspace_hooks_testing_reset();
        g_labels_hooks = {};
        net_fakes_install(NET_ROLE_NONE);
        ws = add_workspace("W");
        ctx = map_context_over(db_, user_, ws);
    }
    void TearDown() override
    {
        g3_testing_reset();
        net_fakes_remove();
        g_labels_hooks = {};
        MapDbTest::TearDown();
    }
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a pointer. The position is set on the record in memory after creation,
    // so the stored row has it only once the map is saved.
    Map* make_map(float x, float y)
    {
        Map* m = new_map(ctx, ws.c_str());
        EXPECT_NE(m, nullptr);
        m->node_pos_x = x;
        m->node_pos_y = y;
        return m;
    }
    // Copies the id out of the record. The workspace keeps its maps in an stb_ds array, which may
    // move when it grows, so a Map pointer taken before another make_map may no longer be valid;
    // the copied id still is.
    std::string id_of(Map* m) { return m->id; }
    Map* map(const std::string& id) { return find_map(ctx, ws.c_str(), id.c_str()); }
    bool save(const std::string& id) { return save_map(ctx, ws.c_str(), id.c_str(), 0); }
    // Adds a link to the record of `from` alone; `to` is named as the target and gets no link of
    // its own here, which is what the link repair tests need. A failed ASSERT in this helper ends
    // the helper, not the test that called it.
    void connect(const std::string& from, const std::string& to, uint8_t fs, uint8_t ts)
    {
        MapConnection c = {};
        uuid_set(c.target_map_id, to.c_str());
        c.from_slot = fs;
        c.to_slot = ts;
        ASSERT_TRUE(add_map_connection(ctx, ws.c_str(), from.c_str(), &c));
    }
    // `extra` is pasted straight after the map condition, so it must begin with " AND ". Left out,
    // the count covers every stored free position of the map.
    int positions(const std::string& id, const std::string& extra = "")
    {
        return rows("map_decoupled_positions", "map_id = '" + id + "'" + extra);
    }
    G3Context* ctx = nullptr;
    std::string ws;
};

}  // namespace

// ---- Load and delete ------------------------------------------------------------------------------

TEST_F(Lifecycle, LoadAddsTheMissingReverseLinkOnce)
{
    // Map a stands to the right of b and links to it from slot 0 to slot 1, while b has no link
    // back. The repair must give b a link from slot 1 to slot 0. Swapping the slots would give the
    // same answer here; the direction table below tells the two apart.
    std::string a = id_of(make_map(300, 0));
    std::string b = id_of(make_map(0, 0));
    connect(a, b, 0, 1);
    ASSERT_TRUE(save(a));
    ASSERT_TRUE(save(b));
    // The first pass repairs the link after loading, and the save at its end stores it. The second
    // pass then loads both directions from the database and must still find one link on b, which
    // shows that the repair looks for an existing link before adding one.
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_TRUE(fetch_all_maps(ctx, ws.c_str()));
        Map* mb = map(b);
        ASSERT_NE(mb, nullptr);
        ASSERT_EQ(arrlen(mb->connections), 1) << "pass " << pass;
        EXPECT_STREQ(mb->connections[0].target_map_id, a.c_str());
        EXPECT_EQ(mb->connections[0].from_slot, 1);
        EXPECT_EQ(mb->connections[0].to_slot, 0);
        ASSERT_TRUE(save(b));
    }
}

// The slots of the added link come from where a lies relative to b at the origin. The larger
// distance picks the axis and a tie counts as horizontal: (50, 50) gives 1 to 0, as (300, 0) does.
// For (10, -80) the vertical distance wins and a has the smaller y, so b links from slot 2 to slot
// 3.
TEST_F(Lifecycle, ReverseLinkDirectionTable)
{
    struct Case {
        float ax, ay;
        uint8_t from, to;
    } cases[] = {{300, 0, 1, 0}, {-300, 0, 0, 1}, {50, 50, 1, 0}, {0, 80, 3, 2}, {10, -80, 2, 3}};
    for (const Case& c : cases) {
        // Every case starts from an empty workspace, so that b can hold no link from the case
        // before and the count of one stays meaningful.
        ASSERT_TRUE(clear_all_workspace_maps(ctx, ws.c_str()));
        std::string a = id_of(make_map(c.ax, c.ay));
        std::string b = id_of(make_map(0, 0));
        // Both slots are 0, so a repair that just swapped them would give 0 to 0 and fail in every
        // case of the table.
        connect(a, b, 0, 0);
        deserialise_all_maps_fixup(ctx, ws.c_str());
        Map* mb = map(b);
        ASSERT_EQ(arrlen(mb->connections), 1);
        EXPECT_EQ(mb->connections[0].from_slot, c.from) << c.ax << "," << c.ay;
        EXPECT_EQ(mb->connections[0].to_slot, c.to) << c.ax << "," << c.ay;
    }
}

// Map c links to m twice, through different slots, so a clean-up that stopped at the first match
// in a map would leave one behind. Three links go, one from a and two from c, and a message is
// expected for each, besides one for the map itself.
TEST_F(Lifecycle, HostDeleteRemovesEveryLinkAndBroadcasts)
{
    std::string a = id_of(make_map(0, 0));
    std::string c = id_of(make_map(0, 0));
    std::string m = id_of(make_map(0, 0));
    connect(a, m, 1, 0);
    connect(c, m, 1, 0);
    connect(c, m, 3, 2);
    for (const std::string& id : {a, c, m}) ASSERT_TRUE(save(id));
    // The role becomes host after the saves, so the messages counted below come from the delete.
    g_net_fakes.role = NET_ROLE_HOST;
    ASSERT_TRUE(delete_map(ctx, ws.c_str(), m.c_str()));
    EXPECT_EQ(map(m), nullptr);
    EXPECT_EQ(arrlen(map(a)->connections), 0);
    EXPECT_EQ(arrlen(map(c)->connections), 0);
    EXPECT_EQ(net_fakes_count(NET_KIND_CONNECTION, NET_MUT_OP_DELETE), 3);
    EXPECT_EQ(net_fakes_count(NET_KIND_MAP, NET_MUT_OP_DELETE), 1);
    EXPECT_EQ(rows("maps", "id = '" + m + "'"), 0);
    EXPECT_EQ(rows("map_connections", "target_map_id = '" + m + "'"), 0);
}

// The database is changed first and memory second. If the record were dropped from memory before
// the refused delete, the map would vanish from the screen and come back at the next load, and a
// would have lost its link to it.
TEST_F(Lifecycle, AFailedDatabaseDeleteKeepsTheRecord)
{
    std::string a = id_of(make_map(0, 0));
    std::string m = id_of(make_map(0, 0));
    connect(a, m, 1, 0);
    // A row trigger runs only for a row that exists, so the refusal also relies on new_map having
    // stored m, as the test never saves it.
    sqlite_exec("CREATE TRIGGER refuse BEFORE DELETE ON maps BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(delete_map(ctx, ws.c_str(), m.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("delete_map_db: db_delete_map failed with code"),
              std::string::npos);
    EXPECT_NE(map(m), nullptr);
    EXPECT_EQ(arrlen(map(a)->connections), 1);
}

// A record that was read in part looks like one whose filters were removed. Writing it would
// delete the stored filters that could not be read, so the load marks the record and a save
// refuses it, whether or not the map is open.
TEST_F(Lifecycle, AMapWhoseLoadFailedIsNeverWritten)
{
    std::string a = id_of(make_map(0, 0));
    MapFilter f = {};
    f.name = create_text_from_char_string("Region");
    arrput(map(a)->filters, f);
    map(a)->cell_free_positions = nullptr;
    g3_map_set_free_pos_indexed_obj(map(a), 5, 6, "", 1, 1, 0, 0);
    ASSERT_TRUE(save(a));
    // The view takes the table's place with the same column names, so the loading query still
    // prepares. It fails while running, because json_extract raises an error on the malformed text
    // '{'. The real row stays untouched in map_filters_kept, where the test counts it at the end.
    sqlite_exec("ALTER TABLE map_filters RENAME TO map_filters_kept;"
                "CREATE VIEW map_filters AS SELECT map_id, asset_id, json_extract('{', '$') AS name, value "
                "FROM map_filters_kept;");
    testing::internal::CaptureStderr();
    // One unreadable map does not fail the load of the workspace: the call succeeds and the record
    // is there, carrying its mark.
    ASSERT_TRUE(fetch_all_maps(ctx, ws.c_str()));
    ASSERT_NE(map(a), nullptr);
    EXPECT_EQ(map(a)->load_failed, 1);
    // Marked dirty so that the refusal below cannot be put down to there being nothing to save.
    map(a)->dirty = 1;
    EXPECT_FALSE(save(a));
    EXPECT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_FALSE(save(a)) << "nor as the open map";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("did not load completely"), std::string::npos) << err;
    EXPECT_EQ(rows("map_filters_kept", "map_id = '" + a + "'"), 1);
    EXPECT_EQ(positions(a), 1);
}

// ---- Open and close -------------------------------------------------------------------------------

TEST_F(Lifecycle, OpeningAnotherMapDropsUnsavedLayoutAndHeadings)
{
    // The stored layout has the free position at column 1, row 1. The unsaved one has it at 9, 9
    // and adds a heading. Leaving the map puts its record back to what was stored, so a later
    // opening or save of a cannot bring the dropped edits back.
    std::string a = id_of(make_map(0, 0));
    std::string b = id_of(make_map(0, 0));
    g3_map_set_free_pos_indexed_obj(map(a), 5, 6, "", 1, 1, 0, 0);
    ASSERT_TRUE(save(a));
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    // Taking the position out and setting it anew, rather than moving it, means that the way back
    // must undo a removal as well as a change.
    ASSERT_TRUE(g3_map_remove_free_pos_obj(map(a), 5, 6, ""));
    g3_map_set_free_pos_indexed_obj(map(a), 5, 6, "", 9, 9, 0, 0);
    Heading h = {};
    uuid_set(h.id, b.c_str());
    ASSERT_TRUE(add_map_row_heading(ctx, ws.c_str(), a.c_str(), &h));
    EXPECT_EQ(ctx->save_needed, 1);
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), b.c_str()));
    EXPECT_EQ(ctx->save_needed, 0);
    Map* ma = map(a);
    ASSERT_EQ(arrlen(ma->cell_free_positions), 1);
    EXPECT_EQ(ma->cell_free_positions[0].col_idx, 1);
    EXPECT_EQ(arrlen(ma->row_headings), 0);
    EXPECT_EQ(ma->cfp_bulk_gate, -1) << "indexes rebuilt when next needed";
    // The lookup goes through the index rather than the array, so it shows that the index is built
    // again from the restored positions and finds row 1, not the dropped 9.
    EXPECT_EQ(g3_map_free_pos_lookup_obj(ma, 5, 6, "")->row_idx, 1);
}

// Reopening and opening differ in where the view comes from. A reopening keeps the parts of the
// context named in `keep` and takes both sorts from the request; an opening takes everything from
// the map's record. The edits made here are never saved, so the last opening shows the record's
// own view again.
TEST_F(Lifecycle, AReopeningKeepsWhatItIsToldAndTakesTheGivenSorts)
{
    std::string a = id_of(make_map(0, 0));
    map(a)->rows_sort.sort_type = 2;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    MapFilter f = {};
    f.name = create_text_from_char_string("Region");
    set_current_filters(&f, 1);
    MapStyle st = ctx->style;
    st.cell_width = 77;
    set_current_style(&st);
    DisplayColumn dc = {};
    dc.column_name = create_text_from_char_string("c");
    dc.axis = 1;
    set_current_display_settings(&dc, 1);
    uint8_t pair[2] = {1, 1};
    set_current_show_non_matching(pair);
    // The row sort is left at zero on purpose: the record says 2, so the 0 expected after the
    // reopening can only have come from this request.
    MapReopen how = {};
    how.keep = MAP_KEEP_ALL;
    how.cols_sort.sort_type = 3;
    ASSERT_TRUE(reopen_current_map(ctx, &how));
    EXPECT_EQ(arrlen(ctx->filters), 1);
    EXPECT_EQ(ctx->style.cell_width, 77);
    EXPECT_EQ(arrlen(ctx->display_columns), 1);
    EXPECT_EQ(ctx->show_nonmatching_rows, 1);
    EXPECT_EQ(ctx->rows_sort.sort_type, 0) << "the sorts are the ones given";
    EXPECT_EQ(ctx->cols_sort.sort_type, 3);
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(arrlen(ctx->filters), 0) << "an opening takes the map's view";
    EXPECT_EQ(ctx->rows_sort.sort_type, 2);
    EXPECT_NE(ctx->style.cell_width, 77);
}

// View data out of range is mended or cut while opening, and the opening still succeeds. Sizes of
// zero or less fall back to those of a new map, 120 display columns are cut to 99 and 300 filters
// to 255.
TEST_F(Lifecycle, StoredViewDataNeverStopsTheOpening)
{
    std::string a = id_of(make_map(0, 0));
    Map* m = map(a);
    m->style.cell_width = 0;
    m->style.text_size = -3;
    m->style.display_text_size = 0;
    for (int i = 0; i < 120; i++) {
        DisplayColumn dc = {};
        dc.column_name = create_text_from_char_string("c");
        dc.axis = 1;
        arrput(m->display_columns, dc);
    }
    for (int i = 0; i < 300; i++) {
        MapFilter f = {};
        arrput(m->filters, f);
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    // The expected sizes are read from a newly initialised record, so the test keeps holding when
    // the defaults change.
    Map fresh;
    map_init_new(&fresh, a.c_str());
    EXPECT_EQ(ctx->style.cell_width, fresh.style.cell_width);
    EXPECT_EQ(ctx->style.text_size, fresh.style.text_size);
    EXPECT_EQ(ctx->style.display_text_size, fresh.style.display_text_size);
    EXPECT_EQ(arrlen(ctx->display_columns), 99);
    EXPECT_EQ(arrlen(ctx->filters), 255);
    EXPECT_NE(err.find("the first 99 are used"), std::string::npos) << err;
}

// The keys are stored as b, a and one of 64 characters. They come back sorted, and the long one is
// left out and reported rather than shortened, since a shortened key would name a different value.
// That leaves a count of 2.
TEST_F(Lifecycle, ValueKeysLoadInOrderAndOverlongKeysAreSkipped)
{
    std::string a = id_of(make_map(0, 0));
    std::string long_key(64, 'k');
    sqlite_exec("INSERT INTO map_value_presets (user_id, map_id, kv_key) VALUES ('" + user_ + "', '" + a +
                "', 'b'), ('" + user_ + "', '" + a + "', 'a'), ('" + user_ + "', '" + a + "', '" + long_key + "');");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ctx->value_preset_key_count, 2);
    EXPECT_STREQ(ctx->value_preset_keys[0], "a");
    EXPECT_STREQ(ctx->value_preset_keys[1], "b");
    EXPECT_NE(err.find("too long"), std::string::npos) << err;
}

TEST_F(Lifecycle, AParticipantsMapLandsAfterTheSettleTime)
{
    std::string a = id_of(make_map(0, 0));
    // The host's workspace and map carry the same ids as the local ones, so the flag set below is
    // what tells the context which of the two lists to look in.
    Workspace host = {};
    uuid_set(host.id, ws.c_str());
    Map copy;
    map_init_new(&copy, a.c_str());
    arrput(host.maps, copy);
    arrput(ctx->host_workspaces, host);
    ctx->viewing_host_workspace = 1;
    g_net_fakes.role = NET_ROLE_CLIENT;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    // A switch time other than zero means that the map is waiting to settle. The opening sends its
    // two queries at once and leaves map_ready at 0 until the tick has seen enough time pass.
    EXPECT_NE(ctx->client_map_switch_ms, 0u);
    EXPECT_EQ(g_net_fakes.queries, (std::vector<uint8_t>{6, 7}));
    // At the switch's own clock readings, so that a slow machine cannot pass the 1,500 ms early.
    const uint64_t switched = ctx->client_map_switch_ms;
    map_switch_settle_tick_at(ctx, switched);
    EXPECT_EQ(ctx->map_ready, 0) << "not yet";
    map_switch_settle_tick_at(ctx, switched + 1499);
    EXPECT_EQ(ctx->map_ready, 0) << "1,499 ms";
    // The limit itself counts as settled: 1,499 ms is too early and 1,500 ms is enough. Settling
    // also sets the switch time back to zero, so later ticks have nothing left to do.
    map_switch_settle_tick_at(ctx, switched + 1500);
    EXPECT_EQ(ctx->map_ready, 1);
    EXPECT_EQ(ctx->client_map_switch_ms, 0u);
    EXPECT_EQ(map_view_ready, 1);

    g_net_fakes.role = NET_ROLE_NONE;  // a local instance never starts the timer
    ctx->viewing_host_workspace = 0;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(ctx->client_map_switch_ms, 0u);
}

// Changing one preference writes a row that also holds the timeline, so the stored row must be in
// the context's list first. Were that list cut short, the change to the last of the 4,100 rows
// would wipe its timeline. The "day" in the answer shows that it did not.
TEST_F(Lifecycle, EveryStoredPreferenceRowKeepsItsTimeline)
{
    // One transaction around the 4,100 inserts; without it SQLite would commit each of them
    // separately, which is far slower.
    sqlite_exec("BEGIN;");
    for (int i = 0; i < 4100; i++) {
        char id[37];
        // The counter is padded to 12 digits, so the id always has 36 characters and fits the 37
        // bytes with its terminator. The last round, i = 4099, gives the id ending in 000000004100
        // that is used below.
        snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
        MapTimelinePrefs tl = {"asset", "day", 2, "2020", "2021", 1, 1};
        ASSERT_EQ(db_map_view_prefs_upsert(db_, id, 0, &tl, nullptr), 0);
    }
    sqlite_exec("COMMIT;");
    const char* last = "00000000-0000-4000-8000-000000004100";
    g3_map_set_decoupled(last, 1);
    EXPECT_EQ(sqlite_one("SELECT timeline_column || '|' || decoupled FROM map_view_prefs WHERE map_id = '" +
                         std::string(last) + "';"),
              "day|1");
    EXPECT_EQ(arrlen(ctx->view_prefs), 4100);
    // Offsets are held within a million either way: 5,000,000 is stored as 1000000.0 and
    // -1,000,000,000 as -1000000.0. The timeline column is read again because this is another
    // partial change of the same row.
    g3_map_set_mc_offset(last, 5e6f, -1e9f);
    EXPECT_EQ(sqlite_one("SELECT mc_offset_x || ',' || mc_offset_y || ',' || timeline_column FROM map_view_prefs "
                         "WHERE map_id = '" + std::string(last) + "';"),
              "1000000.0,-1000000.0,day");
}

// ---- Save ---------------------------------------------------------------------------------------

TEST_F(Lifecycle, SaveWritesOnlyTheDiffAndBaselinesMirrorLive)
{
    // The four positions are saved before the map is opened, so the opening takes them as its
    // baseline. The second save compares the live layout with that baseline and writes the
    // differences, rather than rewriting the whole layout.
    std::string a = id_of(make_map(0, 0));
    Map* m = map(a);
    g3_map_set_free_pos_indexed_obj(m, 1, 1, "", 3, 4, 0, 0);  // moved and back
    g3_map_set_free_pos_indexed_obj(m, 2, 2, "", 5, 5, 0, 0);  // moved
    g3_map_set_free_pos_indexed_obj(m, 3, 3, "gone", 6, 6, 0, 0);  // removed
    g3_map_set_free_pos_indexed_obj(m, 5, 5, "fy", 9, 9, 0, 0);    // moved within its slot, down only
    ASSERT_TRUE(save(a));
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    m = map(a);
    // The triggers note every row written to the positions table. They are made after the first
    // save, so its four inserts are not among the notes.
    sqlite_exec("CREATE TABLE touched (what TEXT);"
                "CREATE TRIGGER t_ins AFTER INSERT ON map_decoupled_positions BEGIN INSERT INTO touched VALUES ('i'); END;"
                "CREATE TRIGGER t_upd AFTER UPDATE ON map_decoupled_positions BEGIN INSERT INTO touched VALUES ('u'); END;"
                "CREATE TRIGGER t_del AFTER DELETE ON map_decoupled_positions BEGIN INSERT INTO touched VALUES ('d'); END;");
    // The position goes to row 5 and back to row 4. It ends equal to its baseline and must cause
    // no write, although it has been marked as touched.
    g3_map_set_free_pos_indexed_obj(m, 1, 1, "", 3, 5, 0, 0);
    g3_map_set_free_pos_indexed_obj(m, 1, 1, "", 3, 4, 0, 0);
    g3_map_set_free_pos_indexed_obj(m, 2, 2, "", 7, 7, 0.25f, 0);
    ASSERT_TRUE(g3_map_remove_free_pos_obj(m, 3, 3, "gone"));
    g3_map_set_free_pos_indexed_obj(m, 4, 4, "new", 8, 8, 0, 0);
    g3_map_set_free_pos_indexed_obj(m, 5, 5, "fy", 9, 9, 0, 0.25f);
    ASSERT_TRUE(save(a));
    // Sorted, the log reads one delete for "gone", one insert for "new" and two updates, for (2,
    // 2) and for "fy". The position moved there and back adds nothing. The update for "fy" shows
    // that a change in frac_y alone counts as a difference.
    EXPECT_EQ(sqlite_one("SELECT group_concat(what, '') FROM (SELECT what FROM touched ORDER BY what);"), "diuu");
    EXPECT_EQ(positions(a, " AND object_id = 'fy' AND frac_x = 0 AND frac_y = 0.25"), 1);
    EXPECT_EQ(positions(a, " AND object_id = 'gone'"), 0);
    EXPECT_EQ(positions(a, " AND object_id = 'new' AND col_idx = 8"), 1);
    EXPECT_EQ(positions(a, " AND col_idx = 7"), 1);
    EXPECT_EQ(positions(a), 4);
    // The four left are (1, 1), (2, 2), "new" and "fy". memcmp also demands the same order in both
    // arrays, so the baseline must be a plain copy of the live layout for the next comparison to
    // start from.
    ASSERT_EQ(arrlen(ctx->baseline_free_positions), 4);
    EXPECT_EQ(memcmp(ctx->baseline_free_positions, m->cell_free_positions, 4 * sizeof(CellFreePos)), 0);
    EXPECT_EQ(m->dirty, 0);
    // Five slots were touched, counting the removed one and the one moved back. A host's save
    // clears these marks once the changes are sent.
    EXPECT_EQ(hmlen(m->cfp_dirty), 5) << "a local save keeps the marks: nobody was sent them";
}

// A save must be all or nothing. The legend entry names a state whose row is gone, so the save
// fails, and the new free position must not stay in the database. Nor may the baseline move on: a
// later save would then take the position as stored and never write it.
TEST_F(Lifecycle, AFailingSaveChangesNothing)
{
    std::string a = id_of(make_map(0, 0));
    std::string state = add_state("S");
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    Map* m = map(a);
    g3_map_set_free_pos_indexed_obj(m, 1, 1, "", 3, 4, 0, 0);
    LegendEntry e = {};
    uuid_set(e.state_id, state.c_str());
    arrput(ctx->legend_entries, e);
    sqlite_exec("DELETE FROM states WHERE id = '" + state + "';");
    // Taken after the state's row is deleted, so that whatever this delete changes in the map's
    // rows is already in the picture.
    std::string before = dump_map(a);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save(a));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump_map(a), before);
    EXPECT_EQ(arrlen(ctx->baseline_free_positions), 0);
    EXPECT_EQ(m->dirty, 1);
    EXPECT_EQ(ctx->save_needed, 1);
}

// Follows one failed save through its whole life: reported with the map's name, kept in memory,
// tried again on a timer, and cleared once written. The stored x coordinate tells which version
// has reached the database: 10, then 300, then 400.
TEST_F(Lifecycle, ASaveOnAFullDiskIsToldKeptAndTriedAgainCalmly)
{
    Map* m = make_map(10, 20);
    std::string a = id_of(m);
    m->name = create_text_from_char_string("Harbour");
    ASSERT_TRUE(save(a));
    // The card move passes just a map id, so the workspace has to be known from the context.
    uuid_set(ctx->current_workspace_id, ws.c_str());
    const char* told =
        "Could not save map \"Harbour\": the disk is full. Changes are kept and will be saved when there is room.";
    {
        // The disk counts as full for as long as this object lives; the end of the block gives the
        // room back.
        FullDisk full;
        testing::internal::CaptureStderr();
        on_node_moved(a.c_str(), 300, 200);  // a card dragged on the node graph
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(told), std::string::npos) << err;
        EXPECT_STREQ(g3_save_problem_text(), told);
        EXPECT_EQ(map(a)->dirty, 1);
        // The wait of 5 s runs from this tick at 1,000, so the next try is due at 6,000. The tick
        // at 3,000 must not start the wait anew, or the save would not come before 8,000.
        maps_save_retry_tick(ctx, 1000);
        maps_save_retry_tick(ctx, 3000);
    }
    EXPECT_EQ(sqlite_one("SELECT node_pos_x FROM maps WHERE id = '" + a + "'"), "10.0");
    // Room again: nothing before the calm timer's 5 s, then the map is written and the line goes.
    maps_save_retry_tick(ctx, 5999);
    EXPECT_EQ(sqlite_one("SELECT node_pos_x FROM maps WHERE id = '" + a + "'"), "10.0");
    maps_save_retry_tick(ctx, 6000);
    EXPECT_EQ(sqlite_one("SELECT node_pos_x FROM maps WHERE id = '" + a + "'"), "300.0");
    EXPECT_STREQ(g3_save_problem_text(), "");
    EXPECT_EQ(map(a)->dirty, 0);

    // A save that failed and a quit right after room came back: written at the quit.
    {
        FullDisk full;
        testing::internal::CaptureStderr();
        on_node_moved(a.c_str(), 400, 200);
        testing::internal::GetCapturedStderr();
    }
    // Writes what is still waiting at once, with no regard to the timer, because after a quit
    // there would be no later tick to do it.
    maps_save_retry_failed(ctx);
    EXPECT_EQ(sqlite_one("SELECT node_pos_x FROM maps WHERE id = '" + a + "'"), "400.0");
    EXPECT_STREQ(g3_save_problem_text(), "");
}

TEST_F(Lifecycle, AParticipantsSaveOfTheHostsMapWritesNothingLocally)
{
    // Every install seeds the same demo ids: the host's map has the id of one of ours.
    Map* mine = make_map(0, 0);
    std::string a = id_of(mine);
    // This name is the marker: if the participant's rename or save reached the local database, the
    // row would no longer read "Mine".
    mine->name = create_text_from_char_string("Mine");
    ASSERT_TRUE(save(a));
    // The condition "1" is true for every row, so this counts the whole table. The same count
    // afterwards shows that no view data was written for the host's map either.
    int meta = rows("map_value_view_meta", "1");
    Workspace host = {};
    uuid_set(host.id, ws.c_str());
    Map theirs;
    map_init_new(&theirs, a.c_str());
    arrput(host.maps, theirs);
    arrput(ctx->host_workspaces, host);
    ctx->viewing_host_workspace = 1;
    g_net_fakes.role = NET_ROLE_CLIENT;
    Text name = create_text_from_char_string("Renamed by the host");
    set_map_name(ctx, ws.c_str(), a.c_str(), &name);  // the rename in the node graph
    // The save is refused by its result as well as by its effect, so a caller can tell that
    // nothing was stored here.
    EXPECT_FALSE(save(a));
    EXPECT_EQ(sqlite_one("SELECT name FROM maps WHERE id = '" + a + "'"), "Mine");
    EXPECT_EQ(rows("map_value_view_meta", "1"), meta);
    g_net_fakes.role = NET_ROLE_NONE;
    ctx->viewing_host_workspace = 0;
}

TEST_F(Lifecycle, HostSaveShipsOnlyWhatChanged)
{
    std::string a = id_of(make_map(0, 0));
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    g_net_fakes.role = NET_ROLE_HOST;
    // Nothing has been edited since the opening, so no position, frame or heading may be sent,
    // although the save itself succeeds.
    ASSERT_TRUE(save(a));
    EXPECT_EQ(net_fakes_count(NET_KIND_FREE_POS, NET_MUT_OP_UPSERT), 0);
    EXPECT_EQ(net_fakes_count(NET_KIND_CELLFRAME, NET_MUT_OP_UPSERT), 0);
    EXPECT_EQ(net_fakes_count(NET_KIND_HEADING, NET_MUT_OP_UPSERT), 0);

    Map* m = map(a);
    for (int i = 0; i < 200; i++) g3_map_set_free_pos_indexed_obj(m, 100 + i, 7, "", i, 0, 0, 0);
    std::string obj(47, 'o');
    // Installing the fakes again empties their record, so the lists below hold the messages of the
    // next save alone.
    net_fakes_install(NET_ROLE_HOST);
    ASSERT_TRUE(save(a));
    // Free positions are sent in frames of at most 192 here, so 200 of them make one of 192 and
    // one of 8. The frames with one item each come first.
    EXPECT_EQ(g_net_fakes.frames, (std::vector<int32_t>{1, 1, 192, 8})) << "style, display columns, free positions";
    // Once sent, the marks are cleared, so the next save sends the single new position instead of
    // all 201.
    EXPECT_EQ(hmlen(m->cfp_dirty), 0);

    // A long object id must travel whole, so the encoded position grows with it. Its item comes
    // third, at index 2, after the style and the display columns.
    g3_map_set_free_pos_indexed_obj(m, 9, 9, obj.c_str(), 500, 0, 0, 0);
    net_fakes_install(NET_ROLE_HOST);
    ASSERT_TRUE(save(a));
    ASSERT_EQ(g_net_fakes.items.size(), 3u);
    EXPECT_EQ(g_net_fakes.items[2].blob_len, 80u);
    EXPECT_EQ(g_net_fakes.items[2].kind, NET_KIND_FREE_POS);
}

// Unsent changes are found by comparing the layout with the baseline. Persisting a peer's commit
// moves the baseline up to the live layout, after which the host's own position and frame would
// look as if they had been sent. They must therefore go out before the baseline moves.
TEST_F(Lifecycle, AHostCommitSendsItsOwnUnsentLayoutFirst)
{
    std::string a = id_of(make_map(0, 0));
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    g_net_fakes.role = NET_ROLE_HOST;
    Map* m = map(a);
    g3_map_set_free_pos_indexed_obj(m, 1, 1, "", 3, 4, 0, 0);
    ASSERT_NE(g3_map_add_cellframe_with_id(m, "cccccccc-cccc-4ccc-8ccc-cccccccccccc", 0, 0, 100, 100), nullptr);
    // A peer's commit persists the map and moves the baselines on.
    ASSERT_EQ(g3_persist_map_and_refresh_baseline(ctx, m, nullptr), 0);
    EXPECT_EQ(net_fakes_count(NET_KIND_FREE_POS, NET_MUT_OP_UPSERT), 1);
    EXPECT_EQ(net_fakes_count(NET_KIND_CELLFRAME, NET_MUT_OP_UPSERT), 1);
    EXPECT_EQ(arrlen(ctx->baseline_cellframes), 1);
}

namespace {
// The hook is a plain function pointer and can carry no state, so the counter and the real
// function it passes on to are kept at file level. The test must set g_real_names before the
// counting function is put in place.
int g_names_calls = 0;
const char* const* (*g_real_names)(G3Context*, int32_t*) = nullptr;
// The real value names, counted.
const char* const* counted_names(G3Context* ctx, int32_t* out_count)
{
    g_names_calls++;
    return g_real_names(ctx, out_count);
}
}  // namespace

// The first opening of a map that shows cell values asks for the user's value names and stores
// them as the map's keys. Later openings read the stored keys. A map that does not show values
// never asks, yet still gets its one row in map_value_view_meta.
TEST_F(Lifecycle, FirstOpeningStoresTheFirst256ValueNamesOnce)
{
    std::string a = id_of(make_map(0, 0));
    std::string plain = id_of(make_map(0, 0));
    map(a)->style.show_cell_values = 1;
    // The user's cell values name v000..v299: the first 256 names are kept.
    for (int i = 0; i < 300; i++) {
        char name[16];
        snprintf(name, sizeof name, "v%03d", i);
        CellValueOp op = {};
        op.op = CELL_VALUE_OP_UPSERT;
        op.value_name = name;
        op.value_text = "x";
        DbCellValueOpsReq req = {user_.c_str(), 11, (uint64_t)(100 + i), &op, 1};
        uint8_t changed = 0;
        ASSERT_EQ(db_apply_cell_value_ops(db_, &arena_, &req, &changed), 0);
    }
    // Oldest first is v000 first.
    sqlite_exec("UPDATE cell_contents SET created_at = '2026-01-01T00:00:00.000Z ' || value_name;");
    // Registering fills the hook, so it comes before the hook is saved and wrapped. The other way
    // round it would overwrite the counting function and the count would stay at zero.
    cells_register_colouring();
    g_real_names = g_labels_hooks.cell_value_names_ensure;
    g_labels_hooks.cell_value_names_ensure = counted_names;
    g_names_calls = 0;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(ctx->display_value_keys.count, 256);
    EXPECT_EQ(ctx->cell_value_names_truncated, 1);
    EXPECT_EQ(rows("map_display_value_keys", "map_id = '" + a + "'"), 256);
    // Of v000 to v299 the first 256 end at v255, so v256 is the first name left out. Checking both
    // sides of the limit catches a cut that is off by one.
    EXPECT_EQ(rows("map_display_value_keys", "map_id = '" + a + "' AND kv_key = 'v255'"), 1);
    EXPECT_EQ(rows("map_display_value_keys", "map_id = '" + a + "' AND kv_key = 'v256'"), 0);
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(g_names_calls, 1) << "the second opening loads the stored keys";
    EXPECT_EQ(ctx->display_value_keys.count, 256);
    EXPECT_STREQ(ctx->display_value_keys.names[0], "v000");

    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), plain.c_str()));
    EXPECT_EQ(g_names_calls, 1);
    EXPECT_EQ(ctx->display_value_keys.count, 0);
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM map_value_view_meta WHERE map_id = '" + plain + "';"), "1");
}

// 700 headings, put straight into the record after the opening took its baseline, must all be sent
// and all be stored, so no fixed-size list on the way may cut them short.
TEST_F(Lifecycle, AnyNumberOfHeadingChangesIsBroadcast)
{
    std::string a = id_of(make_map(0, 0));
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    g_net_fakes.role = NET_ROLE_HOST;
    HeadingsHooks saved = g_headings_hooks;
    // The real comparison of headings is hooked in for this one save, since it is what finds the
    // 700 new ones. The hooks are put back right after the save, before the counts are checked.
    g_headings_hooks.heading_diff_axis = heading_diff_axis;
    for (int i = 0; i < 700; i++) {
        Heading h = {};
        snprintf(h.id, sizeof h.id, "00000000-0000-4000-8000-%012d", i + 1);
        h.idx = i;
        arrput(map(a)->row_headings, h);
    }
    ASSERT_TRUE(save(a));
    g_headings_hooks = saved;
    EXPECT_EQ(net_fakes_count(NET_KIND_HEADING, NET_MUT_OP_UPSERT), 700);
    EXPECT_EQ(rows("map_headings", "map_id = '" + a + "'"), 700);
}

// ---- Neighbours of the opening, the recount and the shell's slots ----------------------------------

namespace {
// Adds the fakes of the modules an opening calls, with a log of those calls. They go in after the
// base set-up has reset the hooks, which would otherwise undo them, and come out before the base
// tears down.
class LifecycleNeighbours : public Lifecycle {
protected:
    void SetUp() override
    {
        Lifecycle::SetUp();
        map_fakes_install();
    }
    void TearDown() override
    {
        map_fakes_remove();
        states_testing_reset();
        Lifecycle::TearDown();
    }
    // The calls of the log from the first one named `from` on, without the sanitisers'.
    static std::vector<std::string> calls_from(const std::string& from)
    {
        std::vector<std::string> out;
        bool on = false;
        for (const std::string& c : g_map_fakes.log) {
            on = on || c == from;
            if (on && c.rfind("sanitize", 0) != 0) out.push_back(c);
        }
        return out;
    }
    // Both axes of the map read one small data file: its first labels arrive when it opens.
    void give_sources(const std::string& id)
    {
        if (axis_file.empty()) axis_file = add_csv("axis.csv", "key,name\nk1,North\nk2,South\nk3,East\n");
        Map* m = map(id);
        for (Uuid* asset : {&m->row_asset_id, &m->col_asset_id}) uuid_set(*asset, axis_file.c_str());
        m->row_name = m->col_name = create_text_from_char_string("name");
        m->row_common_key = m->col_common_key = create_text_from_char_string("key");
    }
    // How many labels are held for an axis at the moment; axis 1 is the rows and axis 2 the
    // columns. The count covers loaded labels, not the length of the axis.
    static int64_t resident(int axis) { return hmlen(label_buffer_of_axis(axis)->by_slot); }
    std::string axis_file;
};
}  // namespace

// References to deleted states are dropped from the record first and the view is taken from it
// afterwards; the other order would show entries without a state. Each list gets one living and
// one missing state, so the test also sees that the living one stays.
TEST_F(LifecycleNeighbours, OpeningDropsDeletedStatesBeforeTheViewTakesThem)
{
    std::string a = id_of(make_map(0, 0));
    give_sources(a);
    std::string kept = add_state("kept");
    const char* gone = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
    // The missing id was never added, so after this reload the context knows one state, and an id
    // not in that list counts as deleted.
    reload_states_from_db();
    ASSERT_EQ(arrlen(ctx->states), 1);
    Map* m = map(a);
    m->rows_sort.sort_type = MAP_SORT_TYPE_STATE;
    m->rows_sort.label_sort_type = 1;
    uuid_set(m->rows_sort.state_ids[0], gone);
    m->rows_sort.state_count = 1;
    m->cols_sort.sort_type = MAP_SORT_TYPE_COLUMN_VALUE;
    m->cols_sort.label_sort_type = 3;
    // The file's column is "name". The sort survives because the column is matched without regard
    // to case; an exact match would drop it as a missing column.
    m->cols_sort.attribute = create_text_from_char_string("NAME");  // the column, in another case
    for (const char* id : {kept.c_str(), gone}) {
        LegendEntry e = {};
        uuid_set(e.state_id, id);
        arrput(m->legend_entries, e);
        arrput(m->comp_legend_entries, e);
        // arraddnptr lengthens the array by one and returns the new slot, whose memory is not
        // cleared; the copy on the next line fills it.
        Uuid* f = arraddnptr(m->state_filter.state_ids, 1);
        uuid_set(*f, id);
    }
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(ctx->rows_sort.sort_type, 0) << "a state sort left without states is no sort";
    EXPECT_EQ(ctx->cols_sort.sort_type, MAP_SORT_TYPE_COLUMN_VALUE) << "its column is still there";
    ASSERT_EQ(arrlen(ctx->legend_entries), 1);
    EXPECT_STREQ(ctx->legend_entries[0].state_id, kept.c_str());
    EXPECT_EQ(arrlen(ctx->comp_legend_entries), 1);
    EXPECT_EQ(arrlen(map(a)->legend_entries), 1) << "the record itself is mended";
    ASSERT_EQ(arrlen(map(a)->state_filter.state_ids), 1);
    EXPECT_STREQ(map(a)->state_filter.state_ids[0], kept.c_str());
    ASSERT_TRUE(save(a));
    EXPECT_EQ(rows("map_legend_entries", "map_id = '" + a + "'"), 2) << "one per list: the kept state";
}

// Fills the open map's state with recognisable leftovers, switches to another map and checks that
// none of them shows through. Then it closes the map and checks the same, and last returns to the
// first map, whose camera must have been remembered.
TEST_F(LifecycleNeighbours, OpeningResetsTheViewAndAsksForTheFirstLabels)
{
    std::string a = id_of(make_map(0, 0));
    std::string b = id_of(make_map(0, 0));
    give_sources(a);
    give_sources(b);
    g3_map_set_decoupled(b.c_str(), 1);
    Heading h = {};
    uuid_set(h.id, a.c_str());
    arrput(map(b)->row_headings, h);
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    MapView* view = ui_map_view();
    EXPECT_EQ(ui_map_mode(), UI_MAP_MODE_GRID);
    EXPECT_EQ(view->rows_count, 3) << "the view has a slot for each first label";
    EXPECT_EQ(view->cols_count, 3);
    EXPECT_EQ(resident(1), 3) << "the first labels arrived";
    EXPECT_EQ(resident(2), 3);
    EXPECT_EQ(ctx->map_ready, 1) << "both first pages open the map";
    EXPECT_EQ(map_view_ready, 1);
    g_map_fakes.log.clear();
    // What the open map laid out: one heading among five labels, a moved label, a state mark.
    outline_add_heading(axis_outline(1), &h, 0, false);
    outline_set_total(axis_outline(1), 6);
    record_order_override(1, 77, 5, 1, 1);
    // The hash is copied while the label is loaded, because the switch empties the buffer that
    // holds the label and the checks afterwards still need to ask about it.
    uint64_t marked = get_label_with_index(1, 0)->hash;
    set_label_has_state(1, marked, 1);
    // Index 40 lies beyond the three labels of the axis, so no fetch for the new map can bring it
    // back. If it is found after the switch, the buffer was not emptied.
    Label stray = {};
    stray.index = 40;
    label_buffer_put(label_buffer_of_axis(1), 40, &stray);
    BufferedCell cell = {make_cell_key(2, 2), 1, 2};
    hmput(ctx->cells.cells, cell.key, cell);
    ctx->cells.row_lo = 0;
    state_counts_table_put(&ctx->legend_counts, a.c_str(), 4);
    state_counts_table_put(&ctx->comp_legend_counts, a.c_str(), 4);
    // What the view shows of it: a coloured cell and a camera of its own.
    ui_map_set_viewport_cell(1, 2, 0xFF0000FFu, UI_MAP_FLAG_COLOURED);
    // The camera and its target are set to the same values, so there is no movement under way that
    // could change what is remembered when the map is left.
    view->scale = view->target_scale = 2.0f;
    view->offset_x = view->target_offset_x = 123.0f;
    view->offset_y = view->target_offset_y = 45.0f;
    // Both legend panels shown over a, whose legends are empty: every state unpicked.
    std::string s1 = add_state("S1"), s2 = add_state("S2");
    reload_states_from_db();
    LegendEntry picked = {};
    uuid_set(picked.state_id, s2.c_str());
    arrput(map(b)->legend_entries, picked);
    arrput(map(b)->comp_legend_entries, picked);
    UiHarness ui;
    ui.init();
    // The panels ask the backend for icons. The harness draws nothing, so any handle other than
    // zero will do, and destroying one has nothing to release.
    ui.ctx.backend.icon_create = [](void*, const UiIconDesc*) -> uint64_t { return 5; };
    ui.ctx.backend.icon_destroy = [](void*, uint64_t) {};
    ui_kit_testing_set_window_size(1280, 800);
    ui_legend_panel_init(&ui.ctx);
    ui_comp_legend_panel_init(&ui.ctx);
    ui_legend_panel_show();
    ui_comp_legend_panel_show();
    ASSERT_EQ(ui_legend_panel_row_count(), 2);
    EXPECT_FALSE(ui_legend_panel_row_at(0)->in_legend);
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), b.c_str()));
    EXPECT_EQ(ctx->legend_counts, nullptr) << "the previous map's counts are not shown for this one";
    EXPECT_EQ(ctx->comp_legend_counts, nullptr);
    // The shown panels list b's legends: its pick first.
    struct Panel {
        int32_t (*count)(void);
        const LegendPanelRow* (*row)(int32_t);
    };
    for (Panel panel : {Panel{ui_legend_panel_row_count, ui_legend_panel_row_at},
                        Panel{ui_comp_legend_panel_row_count, ui_comp_legend_panel_row_at}}) {
        auto count = panel.count;
        auto row = panel.row;
        ASSERT_EQ(count(), 2);
        // S1 was added first, so S2 at the top shows that the picked states are listed before the
        // others, and that the panel was rebuilt while it was shown.
        EXPECT_STREQ(row(0)->state_id, s2.c_str());
        EXPECT_TRUE(row(0)->in_legend);
        EXPECT_STREQ(row(1)->state_id, s1.c_str());
        EXPECT_FALSE(row(1)->in_legend);
    }
    // The panels are shut down here, while the harness they were initialised with still exists,
    // and the window size is put back for later tests.
    ui_legend_panel_hide();
    ui_comp_legend_panel_hide();
    ui_legend_panel_shutdown();
    ui_comp_legend_panel_shutdown();
    ui_kit_testing_set_window_size(0, 0);
    EXPECT_EQ(ui_map_mode(), UI_MAP_MODE_FREE) << "the map is shown in free layout";
    EXPECT_EQ(view->rows_count, 3) << "the slot counts are the new map's";
    EXPECT_EQ(view->cols_count, 3);
    uint32_t colour = 0;
    uint8_t flags = 0;
    ui_map_testing_viewport_cell(1, 2, &colour, &flags);
    EXPECT_EQ(colour, gfx_get_empty_cell_color()) << "no colour of the previous map is drawn";
    EXPECT_EQ(flags, UI_MAP_FLAG_EMPTY);
    int64_t headings = -1, total = -1;
    outline_counts(1, &headings, &total);
    EXPECT_EQ(headings, 0) << "the previous map's outline is emptied";
    EXPECT_EQ(total, 3) << "and holds the new map's labels";
    EXPECT_EQ(find_override(1, 77), nullptr) << "and its label moves dropped";
    EXPECT_FALSE(label_has_state(1, marked)) << "state marks are dropped";
    EXPECT_EQ(get_label_with_index(1, 40), nullptr) << "nothing of the previous window stays";
    EXPECT_EQ(hmlen(ctx->cells.cells), 0) << "nor of its cells";
    // INT64_MAX as the lower bound means that no window of cells is loaded. A bound left at 0
    // could make the view believe that the rows from 0 on are already there.
    EXPECT_EQ(ctx->cells.row_lo, INT64_MAX);
    EXPECT_EQ(resident(1), 3);
    EXPECT_EQ(ctx->map_ready, 1);
    EXPECT_EQ(map_view_ready, 1);

    g_map_fakes.log.clear();
    // The leftovers are planted again because the switch has just removed them; closing a map has
    // to clear them by itself, with no new map to overwrite them.
    set_label_has_state(1, marked, 1);
    hmput(ctx->cells.cells, cell.key, cell);
    ctx->cells.row_lo = 0;
    ASSERT_TRUE(unset_current_map(ctx));
    EXPECT_FALSE(label_has_state(1, marked));
    EXPECT_EQ(hmlen(ctx->cells.cells), 0);
    EXPECT_EQ(ctx->cells.row_lo, INT64_MAX);
    EXPECT_EQ(resident(1) + resident(2), 0);
    EXPECT_EQ(label_buffer_of_axis(1)->window_lo, INT64_MAX) << "no window is remembered";

    // Back on the first map, its grid camera is where it was left.
    view->scale = view->target_scale = 0.5f;
    view->offset_x = view->target_offset_x = 7.0f;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    EXPECT_EQ(ui_map_mode(), UI_MAP_MODE_GRID);
    // These are the values set while the first map was open. The 0.5 and 7.0 were set with no map
    // open, so they belong to none and must not be restored.
    EXPECT_EQ(view->scale, 2.0f);
    EXPECT_EQ(view->offset_x, 123.0f);
    EXPECT_EQ(view->offset_y, 45.0f);
}

// The recount empties both label windows and asks for the first labels again, provided that there
// is an open map, a database and a record for the map. Where one of these is missing, it must
// return before emptying anything, or the view would be left blank.
TEST_F(LifecycleNeighbours, TheRecountAsksForTheOpenMapsFirstLabelsAgain)
{
    maps_refetch_current_labels();
    EXPECT_TRUE(g_map_fakes.log.empty()) << "no open map";
    std::string a = id_of(make_map(0, 0));
    give_sources(a);
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    Label stray = {};
    stray.index = 40;
    label_buffer_put(label_buffer_of_axis(1), 40, &stray);
    maps_refetch_current_labels();
    EXPECT_EQ(get_label_with_index(1, 40), nullptr) << "the windows were emptied";
    EXPECT_EQ(resident(1), 3) << "and the first labels asked for again";
    EXPECT_EQ(resident(2), 3);
    // The stray label now serves the opposite purpose: it must survive the two calls below, which
    // shows that neither of them got as far as emptying the windows.
    label_buffer_put(label_buffer_of_axis(1), 40, &stray);
    ctx->db = nullptr;
    maps_refetch_current_labels();
    // The database is put back before the delete, which needs it.
    ctx->db = db_;
    ASSERT_TRUE(delete_map(ctx, ws.c_str(), a.c_str()));
    maps_refetch_current_labels();
    EXPECT_NE(get_label_with_index(1, 40), nullptr) << "no database, then a map that is gone: nothing happens";
}

TEST_F(LifecycleNeighbours, TheSettleDrawsTheParticipantsMapAfresh)
{
    outline_gaps_set_sizes(1, 1);  // the view has its texture
    ui_map_set_viewport_cell(0, 0, 0xFF0000FFu, UI_MAP_FLAG_COLOURED);
    // A switch time of 1 lies almost at the start of the clock, so the 1,500 ms have long passed
    // and this tick, which reads the real clock, settles at once.
    ctx->client_map_switch_ms = 1;
    map_switch_settle_tick(ctx);
    uint32_t colour = 0;
    uint8_t flags = 0;
    ui_map_testing_viewport_cell(0, 0, &colour, &flags);
    EXPECT_EQ(colour, gfx_get_empty_cell_color()) << "every cell is drawn afresh";
    EXPECT_EQ(flags, UI_MAP_FLAG_EMPTY);
    EXPECT_EQ(ctx->map_ready, 1);
}

TEST_F(LifecycleNeighbours, TheShellsMapSlotsAnswerForTheOpenMap)
{
    std::string a = id_of(make_map(0, 0));
    // A copy of the hooks from before, put back at the end. The second copy, taken after
    // registering, holds the map functions the test calls directly.
    G3Hooks saved = g3_hooks();
    maps_register_shell_hooks();
    G3Hooks h = g3_hooks();
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    g3_mark_current_map_dirty();
    // Marking the map sets two flags, the record's own and the context's save_needed. The save
    // further down must clear both, or the shell would go on asking for one.
    EXPECT_EQ(map(a)->dirty, 1);
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_TRUE(h.does_map_exist(ctx, a.c_str()));
    EXPECT_FALSE(h.does_map_exist(ctx, "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee"));
    EXPECT_FALSE(h.current_map_is_decoupled(ctx));
    g3_map_set_decoupled(a.c_str(), 1);
    EXPECT_TRUE(h.current_map_is_decoupled(ctx));
    ASSERT_TRUE(save(a));
    EXPECT_EQ(map(a)->dirty, 0);
    EXPECT_EQ(ctx->save_needed, 0);
    g3_set_hooks(&saved);
}

// ---- Value tables of a save -------------------------------------------------------------------------

namespace {
// Adds a small data file and the hashes of one of its cells, North in 2020, so that tests can
// store named values for a cell that exists in the data.
class LifecycleValues : public LifecycleNeighbours {
protected:
    void SetUp() override
    {
        LifecycleNeighbours::SetUp();
        data = add_csv("regions.csv", "region,year\nNorth,2020\nSouth,2021\n");
        // DuckDB gives the hash as an unsigned number and SQLite stores the same bits as signed,
        // so both spellings are kept: 18446744073709551615 in one is -1 in the other. Values are
        // inserted with the signed form and the tables served by DuckDB are compared with the
        // unsigned one.
        north_u = duck_one("SELECT hash('North')");
        y2020_u = duck_one("SELECT hash('2020')");
        // SQLite keeps the hash's 64 bits as a signed integer.
        north = std::to_string((int64_t)std::stoull(north_u));
        y2020 = std::to_string((int64_t)std::stoull(y2020_u));
    }
    // Stores one named value for the cell. The row id is made of scope and name, so a second call
    // with the same two replaces the text instead of adding a row, which is how the tests edit a
    // value.
    void value(const std::string& scope, const std::string& name, const std::string& text)
    {
        sqlite_exec("INSERT OR REPLACE INTO cell_contents (id, user_id, row_hash, col_hash, scope_id, value_name, "
                    "value_text) VALUES ('" + scope + name + "', '" + user_ + "', " + north + ", " + y2020 + ", '" +
                    scope + "', '" + name + "', '" + text + "');");
    }
    int value_assets() { return rows("assets", "user_id = '" + user_ + "' AND kind = 1"); }
    std::string global_id()
    {
        char id[37];
        db_value_asset_global_lookup(db_, &arena_, user_.c_str(), id);
        return id;
    }
    Map* map_over_data()
    {
        Map* m = make_map(0, 0);
        uuid_set(m->row_asset_id, data.c_str());
        uuid_set(m->col_asset_id, data.c_str());
        return m;
    }
    std::string data, north, y2020, north_u, y2020_u;
};
}  // namespace

// A map's table holds the values of its own scope and the global table those of every scope. Hence
// "price" is in both and "colour", stored under another scope, in the global one alone. Neither is
// made before there is a value to hold.
TEST_F(LifecycleValues, ASaveKeepsTheMapsAndTheGlobalValueTablesCurrent)
{
    std::string a = id_of(map_over_data());
    ASSERT_TRUE(save(a));
    EXPECT_EQ(value_assets(), 0) << "no named values: no value tables";
    EXPECT_TRUE(uuid_is_none(map(a)->value_asset_id));

    value(a, "price", "3");
    value("another-scope", "colour", "red");
    ASSERT_TRUE(save(a));
    std::string asset = map(a)->value_asset_id;
    ASSERT_FALSE(uuid_is_none(asset.c_str()));
    EXPECT_EQ(sqlite_one("SELECT value_asset_id FROM maps WHERE id = '" + a + "';"), asset) << "stored with the map";
    EXPECT_EQ(duck_rows("SELECT row_hash, col_hash, price FROM " + serve_name(asset)),
              (std::vector<std::vector<std::string>>{{north_u, y2020_u, "3"}}));
    std::string global = global_id();
    ASSERT_FALSE(global.empty());
    EXPECT_EQ(duck_one("SELECT colour || '/' || price FROM " + serve_name(global)), "red/3");

    value(a, "price", "4");
    ASSERT_TRUE(save(a));
    // A later save refreshes the tables under the ids they have. A new id each time would leave
    // old tables behind and make the count more than 2.
    EXPECT_EQ(std::string(map(a)->value_asset_id), asset);
    EXPECT_EQ(value_assets(), 2) << "the map's and the global one, each made once";
    EXPECT_EQ(duck_one("SELECT price FROM " + serve_name(asset)), "4");
    EXPECT_EQ(duck_one("SELECT price FROM " + serve_name(global)), "4");
}

// The value table is an extra of the save, not part of its success. Its creation is refused here,
// yet the moved map is stored, and the record keeps no id because there is no table for one to
// name.
TEST_F(LifecycleValues, AValueTableThatCannotBeMadeDoesNotStopTheSave)
{
    std::string a = id_of(map_over_data());
    value(a, "price", "3");
    sqlite_exec("CREATE TRIGGER refuse_assets BEFORE INSERT ON assets BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    map(a)->node_pos_x = 42;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(save(a));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(uuid_is_none(map(a)->value_asset_id));
    EXPECT_EQ(sqlite_one("SELECT CAST(node_pos_x AS INTEGER) FROM maps WHERE id = '" + a + "';"), "42");
}

// An edited value changes what states can match, so the tables are rebuilt first, then the legend
// counted and the visible cells fetched again. The call does this for a host with an open map; it
// does nothing without one, or for a participant.
TEST_F(LifecycleValues, AValueEditRebuildsTheOpenMapsTablesAndRefetches)
{
    std::string a = id_of(map_over_data());
    maps_value_serve_resync_and_recolor(ctx);
    EXPECT_TRUE(g_map_fakes.log.empty()) << "no open map";
    // A legend state colouring the North cells, so that the counts show a recount.
    static DerivedTreeNode north_root;
    // The state keeps a pointer to this node and stays in the context after the test body has
    // ended, so the node is static. It is cleared here because a static keeps its contents if the
    // test is run again in the same process.
    north_root = {};
    north_root.node_type = DERIVED_NODE_COND;
    north_root.attribute = create_text_from_char_string("region");
    north_root.op = create_text_from_char_string("=");
    north_root.value = create_text_from_char_string("North");
    uuid_set(north_root.asset_id, data.c_str());
    const char* north_state = "aaaaaaaa-0000-4000-8000-000000000001";
    State st = {};
    uuid_set(st.id, north_state);
    st.tree = &north_root;
    arrput(ctx->states, st);
    LegendEntry e = {};
    uuid_set(e.state_id, north_state);
    // Put on the record before the opening, since the opening copies the record's legend to the
    // context, and that copy is what gets counted.
    arrput(map(a)->legend_entries, e);
    map(a)->row_name = create_text_from_char_string("region");
    map(a)->col_name = create_text_from_char_string("year");
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    value(a, "price", "3");
    // The opening has already counted the legend. Dropping those counts makes sure that any count
    // seen later comes from the call under test.
    state_counts_drop();
    g_map_fakes.log.clear();
    g_net_fakes.role = NET_ROLE_CLIENT;
    maps_value_serve_resync_and_recolor(ctx);
    EXPECT_TRUE(g_map_fakes.log.empty()) << "a participant reads the host's tables";
    EXPECT_EQ(ctx->legend_counts, nullptr) << "and counts nothing";
    EXPECT_EQ(value_assets(), 0);

    g_net_fakes.role = NET_ROLE_HOST;
    ctx->cells.row_lo = 0;
    maps_value_serve_resync_and_recolor(ctx);
    // One data row has the region North, so the state matches once.
    EXPECT_EQ(state_count_of(ctx->legend_counts, north_state), 1) << "the legend was counted again";
    EXPECT_EQ(ctx->cells.row_lo, INT64_MAX) << "the visible cells are fetched again";
    std::string asset = map(a)->value_asset_id;
    ASSERT_FALSE(uuid_is_none(asset.c_str()));
    EXPECT_EQ(duck_one("SELECT price FROM " + serve_name(asset)), "3");
    EXPECT_EQ(duck_one("SELECT price FROM " + serve_name(global_id())), "3");
}

// The opening must take the stored position, frame and heading as its baseline. With an empty
// baseline, the first save of a host would send the whole layout to the participants again and
// write it to the database once more.
TEST_F(LifecycleNeighbours, AHostSaveRightAfterOpeningSendsOnlyTheViewItems)
{
    // A layout made and saved alone; the map is left and opened again later, as host.
    std::string a = id_of(make_map(0, 0));
    std::string b = id_of(make_map(0, 0));
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    g3_map_set_free_pos_indexed_obj(map(a), 1, 1, "", 3, 4, 0, 0);
    ASSERT_NE(g3_map_add_cellframe_with_id(map(a), "cccccccc-cccc-4ccc-8ccc-cccccccccccc", 0, 0, 100, 100), nullptr);
    Heading h = {};
    uuid_set(h.id, a.c_str());
    arrput(map(a)->row_headings, h);
    ASSERT_TRUE(save(a));
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), b.c_str()));
    g_net_fakes.role = NET_ROLE_HOST;
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), a.c_str()));
    // The real functions are hooked in over the fakes so that the save sends its true messages.
    // The lambda notes its call and passes it on, which lets the test count the calls and still
    // see the items; it captures nothing, as a plain function pointer requires.
    g_legend_hooks.legend_order_mutations = g3_legend_order_mutations;
    g_headings_hooks.label_shift_mutations = g3_label_shift_mutations;
    g_legend_hooks.broadcast_map_view_if_host = [](uint32_t origin, const char* map_id) {
        g_map_fakes.log.push_back("map_view");
        broadcast_map_view_if_host(g3_context(), origin, map_id);
    };
    g_headings_hooks.heading_diff_axis = heading_diff_axis;
    sqlite_exec("CREATE TABLE touched (what TEXT);"
                "CREATE TRIGGER t_ins AFTER INSERT ON map_decoupled_positions BEGIN INSERT INTO touched VALUES ('i'); END;"
                "CREATE TRIGGER t_upd AFTER UPDATE ON map_decoupled_positions BEGIN INSERT INTO touched VALUES ('u'); END;"
                "CREATE TRIGGER t_del AFTER DELETE ON map_decoupled_positions BEGIN INSERT INTO touched VALUES ('d'); END;");
    ASSERT_TRUE(save(a));
    std::vector<std::string> sent;
    for (const NetFakeItem& it : g_net_fakes.items) sent.push_back(it.entity_id);
    // Seven items about the view, in the order they are sent, and none for the free position, the
    // frame or the heading, which have not changed since they were stored.
    EXPECT_EQ(sent, (std::vector<std::string>{"style", "columns", "view", "legend", "comp_legend", "row", "col"}));
    EXPECT_EQ(map_fakes_count("map_view"), 1);
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM touched;"), "0") << "an empty free-position diff";
    EXPECT_EQ(positions(a), 1);
}

// Deleting a data file through the data panel's call removes the maps over it with their notes
// (rows and body files), and the graph is rebuilt so that no card of theirs is left to open.
TEST(LifecycleDemo, DeletingADataFileTakesItsMapsNotesAndGraphCardsAlong)
{
    DemoMap demo;
    ASSERT_TRUE(demo_map_up(&demo));
    // The note functions are reached through hooks, so they must be registered for the delete to
    // take the notes along. The test clears the hooks again at its end.
    notes_register_hooks();
    G3Context* g3 = g3_context();
    ASSERT_TRUE(get_all_workspaces(g3));
    ASSERT_GT(arrlen(g3->workspaces), 0);
    ui_set_current_workspace(g3->workspaces[0].id);
    clear_and_get_all_files();
    std::string file;
    for (ptrdiff_t i = 0; i < arrlen(files_local()); i++)
        if (strcmp(files_local()[i].name.buffer, "projects.csv") == 0) file = files_local()[i].id;
    ASSERT_FALSE(file.empty());
    std::vector<std::string> maps, notes;
    Workspace* w = &g3->workspaces[0];
    for (ptrdiff_t i = 0; i < arrlen(w->maps); i++) {
        const Map* m = &w->maps[i];
        // A map counts as lying over the file if either axis reads it. The comparison is by
        // content, because one side is a std::string. The ids are gathered now since the records
        // are gone after the delete.
        if (file != m->row_asset_id && file != m->col_asset_id) continue;
        maps.push_back(m->id);
        for (uint32_t n = 0; n < m->notes_count; n++) notes.push_back(m->notes[n].id);
    }
    ASSERT_FALSE(maps.empty());
    ASSERT_FALSE(notes.empty()) << "the demo's maps over the file carry notes";
    std::string content = demo.data.file(std::string("prebuilt/") + PREBUILT_DEMO_NAME + "/content/");
    // Shows that the path is right while the file exists; otherwise the check after the delete
    // would pass for a path that never led anywhere.
    ASSERT_EQ(access((content + notes[0] + ".bin").c_str(), F_OK), 0);
    // Loading may have asked for a rebuild already, so the request is cleared and the 1 seen below
    // is the delete's own.
    g3->reload_graph_requested = 0;

    ASSERT_TRUE(assets_delete_local_file(file.c_str()));
    EXPECT_EQ(g3->reload_graph_requested, 1) << "the graph drops the deleted maps' cards";
    for (const std::string& id : maps) {
        EXPECT_EQ(find_map(g3, g3->workspaces[0].id, id.c_str()), nullptr);
        // Notes are stored per surface, and a map has two of them, the grid and the free layout.
        // Looking at one alone would miss rows left on the other.
        for (uint8_t kind : {(uint8_t)NOTE_SURFACE_MAP_GRID, (uint8_t)NOTE_SURFACE_MAP_FREE}) {
            Note slots[NOTES_PER_SURFACE_MAX] = {};
            uint32_t count = 0;
            ASSERT_EQ(db_notes_load_for_surface(demo.db, kind, id.c_str(), slots, &count, NOTES_PER_SURFACE_MAX), 0);
            EXPECT_EQ(count, 0u) << "no note row is left";
        }
    }
    for (const std::string& id : notes) EXPECT_NE(access((content + id + ".bin").c_str(), F_OK), 0) << id;
    g_notes_hooks = {};
    demo_map_down(&demo);
}
