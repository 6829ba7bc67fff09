// ctest-labels: mapcreate panelshape session
// Map creation over real databases: the three kinds of map built locally (checked with SQL in
// both databases), the record's setters, the stops that leave the panel open, a failed map row
// leaving no data file behind, a participant's request that writes nothing locally and that the
// host builds, and the order of a host's announcements.
#include "panels/ui_map_create.h"

#include "editors/assets.h"
#include "mapview/ui_node_graph.h"
#include "collab/net_mutation_testing.h"
#include "mapview/ui_node_graph_testing.h"
#include "maps/maps_open.h"
#include "panels/files.h"
#include "panels/ui_add_map_panel.h"
#include "support/map_context_fixture.h"
#include "support/net_loopback.h"
#include "support/net_raw_peer.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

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
        EXPECT_EQ(map_field(c.name, "col_name"), c.col_attr);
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
    arrfree(ctx->host_workspaces);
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
