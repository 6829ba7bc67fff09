// ctest-labels: mapcreate panelshape session viewright
// Map creation over real databases: the three kinds of map built locally (checked with SQL in
// both databases), the record's setters, the stops that leave the panel open, a failed map row
// leaving no data file behind, a participant's request that writes nothing locally and that the
// host builds, and the order of a host's announcements; and a participant's maps built by a host
// that is a child process on 127.0.0.1 with its own databases.
#include "panels/ui_map_create.h"

#include "editors/assets.h"
#include "mapview/ui_node_graph.h"
#include "collab/net_mutation_testing.h"
#include "mapview/ui_node_graph_testing.h"
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/labels_testing.h"
#include "maps/label_pending.h"
#include "maps/maps_open.h"
#include "maps/map_save.h"
#include "queries/db_query_cells.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/files.h"
#include "panels/ui_add_map_panel.h"
#include "support/map_context_fixture.h"
#include "support/map_save_neighbours.h"
#include "support/net_loopback.h"
#include "support/net_peer_proc.h"
#include "support/net_raw_peer.h"
#include "support/net_real_session.h"
#include "support/panel_shape_harness.h"
#include "support/temp_dir.h"
#include "support/ui_gl_runtime.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

class MapCreate : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        p.init();
        ui_add_map_panel_init(&p.h.ctx);
        ui_node_graph_testing_reset();
        ui_node_graph_testing_set_window_size(800.0f, 600.0f);
        ng_set_transform(-100.0f, -50.0f, 2.0f);  // the view's centre is the world point (250, 175)
        add_map_pending_clear();
        assets_register_hooks();
        files_register_hooks();  // the data-file changes an added map makes
    }
    void TearDown() override
    {
        files_shutdown();
        ui_node_graph_testing_reset();
        p.done();
        MapContextTest::TearDown();
    }
    // The record as the panel leaves it.
    void axis(int which, const std::string& file_id, const char* attribute)
    {
        if (file_id.empty())
            add_map_set_axis_empty(which);
        else if (which == 1)
            set_add_map_row_source("", file_id.c_str());
        else
            set_add_map_col_source("", file_id.c_str());
        if (which == 1)
            set_add_map_row_source_attribute(attribute);
        else
            set_add_map_col_source_attribute(attribute);
    }
    std::string map_field(const std::string& name, const std::string& column)
    {
        return sqlite_one("SELECT " + column + " FROM maps WHERE name = '" + name + "';");
    }
    std::string asset_columns(const std::string& id)
    {
        std::string out;
        for (const auto& r : duck_rows("SELECT column_name FROM (DESCRIBE " + serve_name(id) + ");"))
            if (r[0] != "row_number") out += r[0] + ",";
        return out;
    }
    // A fresh record as the panel would leave it, with the panel open.
    void fill(const char* name, const std::string& row_file, const std::string& col_file, const char* row_attr,
              const char* col_attr, const char* row_key, const char* col_key, const char* matrix_key)
    {
        add_map_pending_clear();
        open_panel();
        set_add_map_name(name);
        axis(1, row_file, row_attr);
        axis(2, col_file, col_attr);
        if (row_key[0]) set_add_map_row_common_key(row_key);
        if (col_key[0]) set_add_map_col_common_key(col_key);
        if (matrix_key[0]) set_add_map_matrix_common_key(matrix_key);
    }
    void open_panel()
    {
        ui_add_map_panel_show();
        p.h.frame();
    }
    PanelShapeHarness p;
};

}  // namespace

TEST_F(MapCreate, EachKindOfMapIsStoredWithItsSourcesKeysAndNodeAtTheViewsCentre)
{
    std::string regions = add_csv("regions.csv", "Region,Total,Code\nNorth,1,n\n");
    std::string sales = add_csv("sales.csv", "Code,Amount\nn,5\n");
    clear_and_get_all_files();
    struct Case {
        const char* name;
        std::string row_file, col_file;
        const char *row_attr, *col_attr, *row_key, *col_key, *matrix_key;
        // What the maps row holds ("@row"/"@col": the row or column file; "@own": the map's own file).
        const char *want_row_asset, *want_col_asset, *want_row_key, *want_col_key;
        int authored, empty_authored;
        const char* want_own_columns;  // columns of the map's own data file, or of the row file
    };
    const Case cases[] = {
        {"Sales", "", "", "Region", "Quarter", "", "", "", "@own", "@own", "Region", "Quarter", 0, 1, "Region,Quarter,"},
        {"Same", "", "", "Region", "Region", "", "", "", "@own", "@own", "Region", "", 0, 1, "Region,"},
        // Storage tells column names apart only beyond ASCII letter case: one column, as above.
        {"Folded", "", "", "Region", "REGION", "", "", "", "@own", "@own", "Region", "", 0, 1, "Region,"},
        {"Owners", regions, "", "Region", "Owner", "", "", "", "@row", "@row", "Region", "Owner", 2, 1,
         "Region,Total,Code,Owner,"},
        {"TwoAttrs", regions, regions, "Region", "Total", "", "", "", "@row", "@row", "Region", "Total", 0, 0, ""},
        {"Matrix", regions, regions, "Region", "Region", "", "", "Code", "@row", "@row", "Code", "", 0, 0, ""},
        {"Joined", regions, sales, "Region", "Amount", "Code", "Code", "", "@row", "@col", "Code", "Code", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.name, c.row_file, c.col_file, c.row_attr, c.col_attr, c.row_key, c.col_key, c.matrix_key);
        EXPECT_TRUE(add_map_commit());
        EXPECT_FALSE(ui_add_map_panel_is_visible());
        ASSERT_EQ(map_field(c.name, "COUNT(*)"), "1");
        std::string own = sqlite_one(std::string("SELECT id FROM assets WHERE filename = '") + c.name + "';");
        auto resolve = [&](const char* want) {
            std::string w = want;
            return w == "@own" ? own : w == "@row" ? c.row_file : c.col_file;
        };
        EXPECT_EQ(map_field(c.name, "row_asset_id"), resolve(c.want_row_asset));
        EXPECT_EQ(map_field(c.name, "col_asset_id"), resolve(c.want_col_asset));
        EXPECT_EQ(map_field(c.name, "row_name"), c.row_attr);
        // A folded pair names its one column as the data source spells it.
        EXPECT_EQ(map_field(c.name, "col_name"), std::string(c.name) == "Folded" ? "Region" : c.col_attr);
        EXPECT_EQ(map_field(c.name, "row_common_key"), c.want_row_key);
        EXPECT_EQ(map_field(c.name, "col_common_key"), c.want_col_key);
        EXPECT_EQ(map_field(c.name, "authored_axis"), std::to_string(c.authored));
        EXPECT_EQ(map_field(c.name, "is_empty_authored"), std::to_string(c.empty_authored));
        EXPECT_EQ(map_field(c.name, "is_row_empty") + map_field(c.name, "is_col_empty"), "00");
        EXPECT_EQ(map_field(c.name, "node_pos_x") + "," + map_field(c.name, "node_pos_y"), "250.0,175.0");
        EXPECT_EQ(map_field(c.name, "text_size") + " " + map_field(c.name, "text_color"), "14.0 4279701006");
        if (c.want_own_columns[0]) {
            std::string file = std::string(c.want_row_asset) == "@own" ? own : c.row_file;
            EXPECT_EQ(asset_columns(file), c.want_own_columns) << "serve table";
            EXPECT_EQ(sqlite_one("SELECT group_concat(column_name, ',') FROM (SELECT column_name FROM asset_columns "
                                 "WHERE asset_id = '" + file + "' ORDER BY sort_order);") + ",",
                      c.want_own_columns);
        }
    }
}

// Two authored axes named alike but for letter case share one column, and both name it the way
// the data source spells it: labels added and saved come back when the map is opened again.
TEST_F(MapCreate, AFoldedEmptyMapKeepsItsLabelsThroughASaveAndAReopening)
{
    MapSaveNeighbours save_neighbours;
    ui_gl_up(720, 560);  // labels are measured by the real text module
    labels_testing_reset();
    db_queries_register_worker_jobs();
    headings_register_hooks();
    labels_register_hooks();
    maps_register_shell_hooks();
    fill("Stages", "", "", "Stage", "stage", "", "", "");
    ASSERT_TRUE(add_map_commit());
    EXPECT_EQ(map_field("Stages", "col_name"), "Stage") << "the spelling the column has";
    std::string id = map_field("Stages", "id");
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    ASSERT_TRUE(map_label_stage_pending_insert(0, id.c_str(), "Survey"));
    ASSERT_TRUE(map_label_stage_pending_insert(1, id.c_str(), "Design"));
    ASSERT_TRUE(save_map_button());
    ASSERT_TRUE(set_current_map(ctx, ws.c_str(), id.c_str()));
    for (int axis = 1; axis <= 2; axis++) {
        SCOPED_TRACE(axis);
        EXPECT_EQ(labels_db_total(axis), 2);
        std::string texts;
        for (int64_t s = 0; s < 2; s++)
            if (const Label* l = get_label_with_index(axis, s)) texts += std::string(l->text.buffer) + ",";
        EXPECT_EQ(texts, "Survey,Design,") << "authored labels keep the order they were added in";
    }
    map_label_pending_clear();
    labels_testing_reset();
    outlines_clear();
    g_labels_hooks = {};
    g_headings_hooks = {};
}

TEST_F(MapCreate, ChangingAnAxisSourceEmptiesItsKeyAndAnAttributeChangeEndsTheMatrixKey)
{
    std::string a = add_csv("a.csv", "Region,Code\nx,1\n");
    std::string b = add_csv("b.csv", "Name,Id\ny,2\n");
    std::string c = add_csv("c.csv", "Other\nz\n");
    axis(1, a, "Region");
    axis(2, b, "Name");
    set_add_map_row_common_key("Code");
    set_add_map_col_common_key("Id");
    set_add_map_col_source("c.csv", c.c_str());
    EXPECT_STREQ(add_map_pending()->col_common_key.buffer, "") << "Id names no column of c.csv";
    EXPECT_STREQ(add_map_pending()->col_source_attribute.buffer, "");
    EXPECT_STREQ(add_map_pending()->row_common_key.buffer, "Code") << "the other axis keeps its key";

    axis(2, a, "Region");
    ASSERT_TRUE(add_map_is_matrix());
    set_add_map_matrix_common_key("Code");
    set_add_map_row_source_attribute("Region");  // still the matrix case: the key stays
    EXPECT_STREQ(add_map_pending()->matrix_common_key.buffer, "Code");
    set_add_map_row_source_attribute("Code");
    EXPECT_FALSE(add_map_is_matrix());
    EXPECT_TRUE(add_map_is_one_file_two_attributes());
    EXPECT_STREQ(add_map_pending()->matrix_common_key.buffer, "");

    set_add_map_row_source("bad", "not-an-id");
    EXPECT_STREQ(add_map_row_source(), "") << "an id that is not 36 characters is no source";
}

TEST_F(MapCreate, IncompleteRecordsAndRefusedSourcesOrColumnsStopWithThePanelOpen)
{
    std::string regions = add_csv("regions.csv", "Region,Total\nNorth,1\n");
    std::string taken = add_csv("Taken", "A\n1\n");
    const std::string gone = "0b6c1f3e-9d2a-4c41-8e7f-5a6b7c8d9e0f";
    clear_and_get_all_files();
    struct Case {
        const char* name;
        std::string row_file, col_file;
        const char *row_attr, *col_attr, *row_key;
    };
    const Case cases[] = {
        {"", "", "", "Region", "Quarter", ""},                   // no name
        {"NoAttr", "", "", "Region", "", ""},                    // an empty axis without its name
        {"NoKeys", regions, taken, "Region", "A", "Region"},     // two files, the column key missing
        {"Taken", "", "", "Region", "Quarter", ""},              // a data source of that name exists
        {"Gone", gone, "", "Region", "Owner", ""},               // no file to add the column to
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.name, c.row_file, c.col_file, c.row_attr, c.col_attr, c.row_key, "", "");
        EXPECT_TRUE(add_map_commit());
        EXPECT_TRUE(ui_add_map_panel_is_visible());
        EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM maps;"), "0");
    }
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM assets;"), "2") << "no data source was made";
    EXPECT_EQ(asset_columns(regions), "Region,Total,");
}

TEST_F(MapCreate, AFailedMapRowLeavesNoDataFileAndARetryUnderTheSameNameWorks)
{
    sqlite_exec("CREATE TRIGGER refuse_maps BEFORE INSERT ON maps BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    fill("Grid", "", "", "Region", "Quarter", "", "", "");
    add_map_commit();
    EXPECT_TRUE(ui_add_map_panel_is_visible());
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM assets WHERE filename = 'Grid';"), "0");
    EXPECT_EQ(arrlen(files_local()), 0);

    sqlite_exec("DROP TRIGGER refuse_maps;");
    add_map_commit();
    EXPECT_FALSE(ui_add_map_panel_is_visible());
    EXPECT_EQ(map_field("Grid", "COUNT(*)"), "1");
    EXPECT_EQ(map_field("Grid", "row_asset_id"), sqlite_one("SELECT id FROM assets WHERE filename = 'Grid';"));
}

TEST_F(MapCreate, AHostWhoseMapRowFailsTellsItsParticipantsTheDataSourceIsGoneAgain)
{
    g_net_fakes.role = NET_ROLE_HOST;
    sqlite_exec("CREATE TRIGGER refuse_maps BEFORE INSERT ON maps BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    fill("Grid", "", "", "Region", "Quarter", "", "", "");
    add_map_commit();
    ASSERT_EQ(sqlite_one("SELECT COUNT(*) FROM assets WHERE filename = 'Grid';"), "0");
    std::string ops, ids;
    for (const NetFakeItem& it : g_net_fakes.items)
        if (it.kind == NET_KIND_ASSET_META) {
            ops += std::to_string(it.op);
            ids += it.entity_id + " ";
        }
    EXPECT_EQ(ops, "01") << "the data source announced when made, then its delete";
    EXPECT_EQ(ids.substr(0, 37), ids.substr(37)) << "both items name the same data source";
}

// The file's new column is listed once its map exists: the same name, in any letter case, is then
// refused for the next map's empty axis instead of being taken as a second column of that name;
// after a failed map row the retry may keep the name.
TEST_F(MapCreate, AnAuthoredColumnIsListedSoItsNameIsTakenForTheNextMap)
{
    std::string regions = add_csv("regions.csv", "Region,Total\nNorth,1\n");
    clear_and_get_all_files();
    g_net_fakes.role = NET_ROLE_HOST;
    auto announced = [&regions] {
        int n = 0;
        for (const NetFakeItem& it : g_net_fakes.items) n += it.kind == NET_KIND_ASSET_META && it.entity_id == regions;
        return n;
    };
    sqlite_exec("CREATE TRIGGER refuse_maps BEFORE INSERT ON maps BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    fill("Owners", regions, "", "Region", "Owner", "", "", "");
    add_map_commit();
    ASSERT_TRUE(ui_add_map_panel_is_visible());
    EXPECT_TRUE(amp_can_commit(files_local(), (int32_t)arrlen(files_local()))) << "the retry keeps its name";
    EXPECT_EQ(announced(), 0);
    sqlite_exec("DROP TRIGGER refuse_maps;");
    add_map_commit();
    ASSERT_EQ(map_field("Owners", "COUNT(*)"), "1");
    EXPECT_EQ(asset_columns(regions), "Region,Total,Owner,") << "one column for both tries";
    EXPECT_EQ(announced(), 1) << "participants' panels list the column too";

    fill("Again", regions, "", "Region", "owner", "", "", "");
    EXPECT_TRUE(amp_one_empty_name_collision(files_local(), (int32_t)arrlen(files_local())));
    EXPECT_FALSE(amp_can_commit(files_local(), (int32_t)arrlen(files_local())));
}

TEST_F(MapCreate, AParticipantWritesNothingLocallyAndTheHostBuildsTheMapFromItsTwoItems)
{
    std::string regions = add_csv("regions.csv", "Region,Total\nNorth,1\n");
    Workspace host_ws = {};
    uuid_set(host_ws.id, ws.c_str());
    arrput(ctx->host_workspaces, host_ws);
    arrsetlen(ctx->workspaces, 0);  // the host's workspace, not one of ours
    ctx->viewing_host_workspace = 1;
    g_net_fakes.role = NET_ROLE_CLIENT;
    fill("Owners", regions, "", "Region", "Owner", "", "", "");
    add_map_commit();
    EXPECT_FALSE(ui_add_map_panel_is_visible());
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM maps;"), "0");
    EXPECT_EQ(asset_columns(regions), "Region,Total,") << "the host adds the column";
    ASSERT_EQ(g_net_fakes.items.size(), 2u);
    EXPECT_EQ(g_net_fakes.items[0].kind, NET_KIND_MAP);
    EXPECT_EQ(g_net_fakes.items[0].scope, ws);
    EXPECT_EQ(g_net_fakes.items[1].kind, NET_KIND_NODE_POS);
    EXPECT_EQ(g_net_fakes.items[1].scope, g_net_fakes.items[0].entity_id);
    Map* mirrored = find_mirror_map_by_id_str(ctx, g_net_fakes.items[0].entity_id.c_str());
    ASSERT_TRUE(mirrored) << "shown at once in the participant's lists";
    EXPECT_EQ(mirrored->node_pos_x, 250.0f);

    // The host applies both items to its databases.
    std::vector<NetFakeItem> sent = g_net_fakes.items;
    workspace_list_free(&ctx->host_workspaces);  // with the map the participant mirrored
    ctx->viewing_host_workspace = 0;
    Workspace own = {};
    uuid_set(own.id, ws.c_str());
    arrput(ctx->workspaces, own);
    g_net_fakes.role = NET_ROLE_HOST;
    net_entity_registry_testing_reset();
    maps_map_mut_register_kinds();
    for (const NetFakeItem& it : sent) {
        NetMutationItemIn in = {};
        in.kind = it.kind;
        in.op = it.op;
        snprintf(in.entity_id, sizeof in.entity_id, "%s", it.entity_id.c_str());
        in.blob = it.blob.data();
        in.blob_len = (uint16_t)it.blob.size();
        EXPECT_EQ(net_mutation_host_apply(3, it.scope.c_str(), 1, &in, 1), NET_MUT_STATUS_OK);
    }
    Map* built = find_map(ctx, ws.c_str(), sent[0].entity_id.c_str());
    ASSERT_TRUE(built);
    EXPECT_STREQ(built->name.buffer, "Owners");
    EXPECT_EQ(built->authored_axis, 2);
    EXPECT_EQ(built->node_pos_x, 250.0f);
    EXPECT_EQ(asset_columns(regions), "Region,Total,Owner,");
    net_entity_registry_testing_reset();
}

TEST_F(MapCreate, AParticipantsMapInItsOwnWorkspaceIsBuiltHereAndKeepsItsName)
{
    g_net_fakes.role = NET_ROLE_CLIENT;  // joined, but working in its own workspace
    fill("Grid", "", "", "Region", "Quarter", "", "", "");
    add_map_commit();
    EXPECT_FALSE(ui_add_map_panel_is_visible());
    EXPECT_EQ(map_field("Grid", "COUNT(*)"), "1") << "stored here under its name";
    EXPECT_TRUE(g_net_fakes.items.empty()) << "nothing asked of the host";
}

TEST_F(MapCreate, AHostAnnouncesTheRenameEightStylesTheWholeMapAndItsNodeInThatOrder)
{
    std::string regions = add_csv("regions.csv", "Region,Total\nNorth,1\n");
    clear_and_get_all_files();
    g_net_fakes.role = NET_ROLE_HOST;
    fill("TwoAttrs", regions, regions, "Region", "Total", "", "", "");
    add_map_commit();
    std::string kinds;
    for (const NetFakeItem& it : g_net_fakes.items) kinds += std::to_string(it.kind) + " ";
    ASSERT_GE(g_net_fakes.items.size(), 11u) << kinds;
    EXPECT_EQ(kinds.substr(0, std::string("15 10 10 10 10 10 10 10 10 15 11 ").size()),
              "15 10 10 10 10 10 10 10 10 15 11 ");
    std::string map_id = g_net_fakes.items[0].entity_id;
    EXPECT_EQ(g_net_fakes.items[0].scope, ws);
    EXPECT_EQ(g_net_fakes.items[9].entity_id, map_id);
    EXPECT_EQ(g_net_fakes.items[10].scope, map_id);
    EXPECT_LT(g_net_fakes.items[0].blob.size(), g_net_fakes.items[9].blob.size())
        << "the first item is the map before its sources were set";
}

// The real session on 127.0.0.1 with a scripted participant: what a host's participant receives
// for a map built over data, in order.
TEST_F(MapCreate, AHostsParticipantReceivesTheMapItsEightStylesTheWholeMapAndItsNodeOver127001)
{
    std::string regions = add_csv("regions.csv", "Region,Total\nNorth,1\n");
    clear_and_get_all_files();
    net_fakes_remove();
    net_gns_testing_reset();
    net_testing_reset();
    net_mutation_testing_reset();
    net_entity_registry_testing_reset();
    maps_map_mut_register_kinds();
    g_net_hooks = {};
    net_app_hook_testing_replace(nullptr);
    net_app_register();
    net_register_hooks();
    net_testing_set_local_ipv4(htonl(INADDR_LOOPBACK));
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    NetRawPeer peer;
    net_raw_join(peer, "Ada");
    while (peer.has(NET_MSG_MUTATION_BROADCAST)) peer.take(NET_MSG_MUTATION_BROADCAST);

    fill("TwoAttrs", regions, regions, "Region", "Total", "", "", "");
    add_map_commit();
    std::vector<uint8_t> kinds;
    net_session_pump_until({&peer}, [&] {
        while (peer.has(NET_MSG_MUTATION_BROADCAST)) {
            NetLoopBatch batch;
            if (!net_loop_decode(peer.take(NET_MSG_MUTATION_BROADCAST), &batch)) return true;
            // The join's replay of the data files may still be arriving.
            for (const NetLoopItem& it : batch.items)
                if (it.kind != NET_KIND_ASSET_META) kinds.push_back(it.kind);
        }
        return kinds.size() >= 11;
    }, 5000);
    ASSERT_GE(kinds.size(), 11u);
    EXPECT_EQ(std::vector<uint8_t>(kinds.begin(), kinds.begin() + 11),
              (std::vector<uint8_t>{15, 10, 10, 10, 10, 10, 10, 10, 10, 15, 11}));

    net_gns_testing_reset();
    net_app_hook_testing_replace(nullptr);
    g_net_hooks = {};
    net_entity_registry_testing_reset();
    net_testing_reset();
    net_mutation_testing_reset();
    net_fakes_install(NET_ROLE_NONE);
}

// ---- Two instances on 127.0.0.1 --------------------------------------------------------------

namespace {

// This process is the participant; the host is this binary again as a child process over its own
// databases, holding "regions.csv" and a data file "Taken".
class MapCreateTwoInstances : public MapCreate {
protected:
    void SetUp() override
    {
        MapCreate::SetUp();
        net_fakes_remove();
        net_real_session_up();
        assets_register_kind();  // the host's data files reach the participant's list
    }
    void TearDown() override
    {
        net_real_session_down();
        MapCreate::TearDown();
    }
    template <typename Pred>
    static bool pump_until(Pred pred, int ms = NET_PEER_PROC_WAIT_MS)
    {
        return net_real_session_pump_until(pred, ms);
    }
    // Starts the host and joins it; the participant then picks the host's workspace as the
    // selector does. `regions` is the host's regions.csv as the participant's list of the host's
    // data files shows it.
    void join_host()
    {
        host.start("MapCreateTwoInstances.NetPeerChildHost", "host", dir.path());
        std::string ids = host.wait_file("ids");
        ASSERT_EQ(ids.size(), 36u + 1u + 36u + 1u + 18u) << ids;
        host_ws = ids.substr(0, 36);
        char err[128] = "";
        ASSERT_TRUE(net_client_connect(ids.substr(74).c_str(), err, sizeof err)) << err;
        // The data files come after the workspaces and their maps in the join's replay, whose map
        // lists replace the mirror's: a map committed before them would be dropped.
        ASSERT_TRUE(pump_until([] { return net_client_is_joined() && arrlen(files_host()) == 2; }));
        for (ptrdiff_t i = 0; i < arrlen(files_host()); i++)
            if (std::string(files_host()[i].name.buffer) == "regions.csv") regions = files_host()[i].id;
        ASSERT_EQ(regions, ids.substr(37, 36));
        ASSERT_TRUE(find_workspace_in(ctx->host_workspaces, host_ws)) << "the join mirrors the host's workspaces";
        ui_workspace_requests = {};
        ui_workspace_requests.switch_workspace = 1;
        snprintf(ui_workspace_requests.switch_workspace_id, sizeof ui_workspace_requests.switch_workspace_id, "%s",
                 host_ws.c_str());
        ui_workspace_requests.switch_to_host_workspace = 1;
        ui_workspace_run_switch_request(ctx);
        ASSERT_TRUE(ctx->viewing_host_workspace && host_ws == ctx->current_workspace_id);
    }
    static Workspace* find_workspace_in(Workspace* list, const std::string& id)
    {
        for (ptrdiff_t i = 0; i < arrlen(list); i++)
            if (id == list[i].id) return &list[i];
        return nullptr;
    }
    // Waits until the host answered every batch sent, so it has applied them all.
    void settle()
    {
        EXPECT_TRUE(pump_until([] {
            return net_save_outbox_testing_count() == 0 && g3_client_pending_inflight_count() == 0;
        }));
    }
    void leave()
    {
        host.signal("done");
        net_client_disconnect();
        pump_until([] { return false; }, 200);
        EXPECT_EQ(host.wait_exit(), 0);
    }
    // Every write to the participant's own database, counted by its connection.
    int local_writes() { return sqlite3_total_changes(db_->sqlite); }
    TempDir dir;
    NetPeerProc host;  // ended before its folder goes
    std::string host_ws, regions;
};

}  // namespace

// A participant's three kinds of map over the host's data files: nothing is written here; the
// host stores each map row with its name, sources, keys and node, makes the authored column or
// data source, and the participant's mirror learns what the host made.
TEST_F(MapCreateTwoInstances, AParticipantsMapsAreBuiltByTheHostAndMirroredWithNothingWrittenLocally)
{
    ASSERT_NO_FATAL_FAILURE(join_host());
    const int writes = local_writes();
    const std::string maps_before = sqlite_one("SELECT COUNT(*) FROM maps;");
    const std::string files_before = sqlite_one("SELECT COUNT(*) FROM assets;");

    fill("TwoAttrs", regions, regions, "Region", "Total", "", "", "");
    add_map_commit();
    EXPECT_FALSE(ui_add_map_panel_is_visible());
    fill("Owners", regions, "", "Region", "Owner", "", "", "");
    add_map_commit();
    fill("Grid", "", "", "Region", "Quarter", "", "", "");
    add_map_commit();
    settle();

    EXPECT_EQ(local_writes(), writes) << "the participant's database is not written";
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM maps;"), maps_before);
    EXPECT_EQ(sqlite_one("SELECT COUNT(*) FROM assets;"), files_before);

    host.signal("check");
    std::string report = host.wait_file("report");
    // name | row file | col file | row key | col key | is_empty_authored | authored_axis | node |
    // cell width, text size: a new map's own, as the host builds the map from the request's fields
    std::string want =
        "Grid|@grid|@grid|Region|Quarter|1|0|250.0,175.0|25.0,12.0|\n"
        "Owners|@regions|@regions|Region|Owner|1|2|250.0,175.0|25.0,12.0|\n"
        "TwoAttrs|@regions|@regions|Region|Total|0|0|250.0,175.0|25.0,12.0|\n"
        "files Grid,Taken,regions.csv\n"
        "grid columns Region,Quarter,\n"
        "regions columns Region,Total,Owner,\n";
    std::string got = report;
    auto replace_all = [](std::string& s, const std::string& from, const std::string& to) {
        for (size_t at = s.find(from); !from.empty() && at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    };
    replace_all(got, regions, "@regions");
    size_t grid_at = report.find("Grid|");
    std::string grid_id = grid_at == std::string::npos ? "" : report.substr(grid_at + 5, 36);
    if (grid_id.size() == 36) replace_all(got, grid_id, "@grid");
    EXPECT_EQ(got, want);

    // The host told the participant the sources it made for the authored maps.
    Workspace* mirror = find_workspace_in(ctx->host_workspaces, host_ws);
    ASSERT_TRUE(mirror);
    std::string seen;
    for (ptrdiff_t i = 0; i < arrlen(mirror->maps); i++) {
        const Map& m = mirror->maps[i];
        std::string row = m.row_asset_id == regions ? "@regions" : m.row_asset_id == grid_id ? "@grid" : m.row_asset_id;
        seen += std::string(m.name.buffer) + "|" + row + "|" + m.row_common_key.buffer + "|" +
                m.col_common_key.buffer + "|" + std::to_string((int)m.node_pos_x) + "\n";
    }
    EXPECT_EQ(seen, "TwoAttrs|@regions|Region|Total|250\n"
                    "Owners|@regions|Region|Owner|250\n"
                    "Grid|@grid|Region|Quarter|250\n");
    // The column the host added is listed here, so this panel refuses its name for the next map
    // instead of asking the host for a map it would refuse.
    fill("Again", regions, "", "Region", "Owner", "", "", "");
    EXPECT_TRUE(amp_one_empty_name_collision(files_host(), (int32_t)arrlen(files_host())));
    leave();
}

// An empty map whose name a data file of the host already has: the host refuses it, leaving its
// rows and files as they were, and the participant still writes nothing. The participant drops
// the map it showed while it waited, and only that one (a map the host took, asked for right
// after, stays), and says why.
TEST_F(MapCreateTwoInstances, AnEmptyMapUnderANameTakenOnTheHostIsRefusedThere)
{
    ASSERT_NO_FATAL_FAILURE(join_host());
    const int writes = local_writes();
    auto mirrored = [this] {
        std::string names;
        Workspace* mirror = find_workspace_in(ctx->host_workspaces, host_ws);
        for (ptrdiff_t i = 0; mirror && i < arrlen(mirror->maps); i++) names += std::string(mirror->maps[i].name.buffer) + ",";
        return names;
    };

    fill("Taken", "", "", "Region", "Quarter", "", "", "");
    add_map_commit();
    fill("Grid", "", "", "Region", "Quarter", "", "", "");
    add_map_commit();
    EXPECT_EQ(mirrored(), "Taken,Grid,") << "both are shown while the host has not answered";
    settle();
    EXPECT_EQ(local_writes(), writes);
    EXPECT_EQ(mirrored(), "Grid,");
    EXPECT_STREQ(net_state_get()->status, "map \"Taken\" was not created: the host refused it");

    host.signal("check");
    std::string report = host.wait_file("report");
    size_t files_at = report.find("files ");
    ASSERT_NE(files_at, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, 5), "Grid|") << report;
    EXPECT_EQ(report.find("Taken|"), std::string::npos) << report;
    EXPECT_EQ(report.substr(files_at), "files Grid,Taken,regions.csv\n"
                                       "grid columns Region,Quarter,\n"
                                       "regions columns Region,Total,\n");
    leave();
}

// The host of the tests above: hosts its workspace with two data files and, when told, reports its
// maps, data files and columns.
TEST_F(MapCreateTwoInstances, NetPeerChildHost)
{
    if (!getenv("NET_PEER_SCRIPT")) GTEST_SKIP() << "runs as the child of a two-process test";
    std::string regions = add_csv("regions.csv", "Region,Total\nNorth,1\n");
    add_csv("Taken", "A\n1\n");
    clear_and_get_all_files();
    char err[128] = "";
    ASSERT_TRUE(net_host_start(err, sizeof err)) << err;
    net_peer_proc_write("ids", ws + " " + regions + " " + net_join_code());
    ASSERT_TRUE(pump_until([] { return net_peer_proc_wait("check", 0); }, NET_PEER_PROC_WAIT_MS));
    std::string report = dump_rows(
        "SELECT name || '|' || row_asset_id || '|' || col_asset_id || '|' || row_common_key || '|' || col_common_key "
        "|| '|' || is_empty_authored || '|' || authored_axis || '|' || printf('%.1f,%.1f', node_pos_x, node_pos_y) "
        "|| '|' || printf('%.1f,%.1f', cell_width, text_size) FROM maps WHERE workspace_id = '" + ws +
        "' ORDER BY name;");
    report += "files " + sqlite_one("SELECT group_concat(filename, ',') FROM (SELECT filename FROM assets ORDER BY "
                                    "filename);") + "\n";
    std::string grid = sqlite_one("SELECT id FROM assets WHERE filename = 'Grid';");
    if (!grid.empty()) report += "grid columns " + asset_columns(grid) + "\n";
    report += "regions columns " + asset_columns(regions) + "\n";
    net_peer_proc_write("report", report);
    ASSERT_TRUE(pump_until([] { return net_peer_proc_wait("done", 0); }));
    pump_until([] { return false; }, 200);
}
