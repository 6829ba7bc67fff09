// ctest-labels: nodegraph mapview notes
// The node graph on real maps: loading from the workspace hooks, the camera and its stored row,
// wire routing and its cache, slot collapse, and the pointer gestures through the frame with the
// maps layer's real callbacks writing the application database.
#include "mapview/ui_node_graph.h"

#include "maps/map_props.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/note_overlay.h"
#include "mapview/note_overlay_testing.h"
#include "mapview/piece_chain_store.h"
#include "mapview/ui_map_note_overlay.h"
#include "mapview/ui_node_graph_testing.h"
#include "queries/db_query_workspace_view_prefs.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "support/map_context_fixture.h"
#include "support/ui_scale_pixels.h"
#include "toolkit/ui_lib_runtime.h"
#include "support/ui_harness.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stb/stb_ds.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

double g_now = 100.0;
double fake_now(void) { return g_now; }

class NodeGraph : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        input_testing_reset();
        input_init();
        ui_workspace_hooks_testing_reset();
        ui_node_graph_testing_reset();
        ui_node_graph_testing_set_clock(fake_now);
        ui_node_graph_testing_set_window_size(1280.0f, 800.0f);
        ui_node_graph_register_hooks();
        g_now = 100.0;
        node_graph_visible = 1;
    }
    void TearDown() override
    {
        g_node_graph_hooks = {};
        g_ng_note_hooks = {};
        ui_node_graph_testing_reset();
        ui_workspace_hooks_testing_reset();
        input_testing_reset();
        MapContextTest::TearDown();
    }
    // A stored map of the workspace with its node at (x, y).
    std::string add(float x = 0.0f, float y = 0.0f, const char* name = "m")
    {
        Map* m = new_map(ctx, ws.c_str());
        EXPECT_NE(m, nullptr);
        m->node_pos_x = x;
        m->node_pos_y = y;
        m->name = create_text_from_char_string(name);
        std::string id = m->id;
        EXPECT_TRUE(save_map(ctx, ws.c_str(), id.c_str(), 0));
        return id;
    }
    void link(const std::string& a, const std::string& b, uint8_t fs, uint8_t ts)
    {
        MapConnection c = {};
        uuid_set(c.target_map_id, b.c_str());
        c.from_slot = fs;
        c.to_slot = ts;
        ASSERT_TRUE(add_map_connection(ctx, ws.c_str(), a.c_str(), &c));
        ASSERT_TRUE(save_map(ctx, ws.c_str(), a.c_str(), 0));
    }
    static int32_t index_of(const std::string& id)
    {
        for (int32_t i = 0; i < ng_node_count(); i++)
            if (id == ng_node(i)->map_id) return i;
        return -1;
    }
    // The harness runs the panel; the graph reads the shell's input snapshot.
    void ui_up()
    {
        h.init(1 << 16, 1u << 22);
        UiPanel* p = h.panel("node_graph", UiRect{0, 0, 1280, 800}, UI_PF_UNDERLAY,
                             [](UiContext* c, UiPanel* p) { ng_panel_frame(c, p, nullptr); }, nullptr, NG_PANEL_LAYERS);
        if (!ui_panel_is_visible(p)) ui_panel_show(p);
    }
    // A normal panel over the graph at r that draws nothing.
    UiPanel* panel_over(const char* name, UiRect r)
    {
        UiPanel* p = h.panel(name, r, 0, [](UiContext*, UiPanel*) {});
        if (!ui_panel_is_visible(p)) ui_panel_show(p);
        return p;
    }
    int open_texts() const
    {
        int k = 0;
        for (const std::string& t : h.backend.texts) k += t == "Open";
        return k;
    }
    // One frame with the pointer at (x, y); `press`/`release` of a button (0 left, 1 right).
    void frame(float x, float y, int press = -1, int release = -1, bool shift = false, bool dbl = false)
    {
        InputState* in = input_state();
        in->pointer_x = x;
        in->pointer_y = y;
        if (press >= 0) in->buttons_pressed[press] = in->buttons_held[press] = 1;
        if (release >= 0) {
            in->buttons_released[release] = 1;
            in->buttons_held[release] = 0;
        }
        in->shift_left = shift;
        in->double_click_left = dbl;
        h.mouse(x, y);
        h.frame();
        input_clear();
        g_now += step;
    }
    // A left drag from one screen point to another, then the release.
    void drag(float x0, float y0, float x1, float y1, bool shift = false)
    {
        frame(x0, y0, 0, -1, shift);
        frame((x0 + x1) * 0.5f, (y0 + y1) * 0.5f, -1, -1, shift);
        frame(x1, y1, -1, -1, shift);
        frame(x1, y1, -1, 0, shift);
    }
    UiHarness h;
    double step = 0.016;  // 0 holds every card's expansion where a test put it
};

}  // namespace

// ---- Loading and camera ----------------------------------------------------------------------

TEST_F(NodeGraph, ReloadSnapsPositionsKeepsOneOfTwoReversedWiresAndCapsTheNodes)
{
    std::string a = add(47.0f, -17.0f), b = add(300.0f, 0.0f);
    link(a, b, 1, 0);
    link(b, a, 0, 1);  // the same connection drawn from the other end
    ctx->reload_graph_requested = 1;
    reload_graph_if_pending(ctx);
    ASSERT_EQ(ng_node_count(), 2);
    EXPECT_EQ(ng_node(index_of(a))->x, 32.0f);
    EXPECT_EQ(ng_node(index_of(a))->y, -32.0f);
    EXPECT_EQ(ng_wire_count(), 1);
    EXPECT_EQ(arrlen(map(b)->connections), 1);  // the model keeps both
    // Hold states past 2 come back as auto; unknown ids join nothing.
    ng_set_node_hold(a.c_str(), 7);
    EXPECT_EQ(ng_node(index_of(a))->hold_state, 0);
    ng_connect(a.c_str(), "00000000-0000-0000-0000-00000000beef", 1, 0);
    EXPECT_EQ(ng_wire_count(), 1);
    ng_clear();
    char id[37];
    for (int i = 0; i <= NG_MAX_NODES; i++) {
        snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
        ng_add_node(id, "n");
    }
    EXPECT_EQ(ng_node_count(), NG_MAX_NODES);
    EXPECT_EQ(index_of("00008192-0000-4000-8000-000000000000"), -1);
}

TEST_F(NodeGraph, WheelZoomsAboutThePointerWithinLimitsAndIgnoresAZeroAmount)
{
    struct Case {
        const char* name;
        float zoom, amount, want;
    } cases[] = {
        {"sideways", 1.5f, 0.0f, 1.5f}, {"in", 1.0f, 1.0f, 1.0f / 0.98f}, {"out", 1.0f, -3.0f, 0.98f},
        {"top", 3.0f, 1.0f, 3.0f},      {"bottom", 0.1f, -1.0f, 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ng_set_transform(-120.0f, 35.0f, c.zoom);
        float wx = ng_screen_to_world_x(400.0f), wy = ng_screen_to_world_y(300.0f);
        ng_handle_scroll(400.0f, 300.0f, c.amount);
        float px, py, z;
        ng_get_transform(&px, &py, &z);
        EXPECT_NEAR(z, c.want, 1e-5f);
        EXPECT_NEAR(ng_screen_to_world_x(400.0f), wx, 1e-3f);
        EXPECT_NEAR(ng_screen_to_world_y(300.0f), wy, 1e-3f);
        if (c.amount == 0.0f) {
            EXPECT_EQ(px, -120.0f);
            EXPECT_FALSE(ng_testing_camera_dirty());
        }
    }
}

TEST_F(NodeGraph, CameraRowIsWritten300msAfterTheLastChange)
{
    ui_up();
    auto stored = [&] {
        return dump_rows("SELECT scale FROM workspace_view_prefs WHERE workspace_id = '" + ws + "';");
    };
    frame(10, 10);
    ng_handle_scroll(640, 400, 1.0f);
    g_now += 0.2;
    frame(10, 10);
    ng_handle_scroll(640, 400, 1.0f);  // a later change restarts the wait
    g_now += 0.2;
    frame(10, 10);
    EXPECT_EQ(stored(), "");
    g_now += 0.1;
    frame(10, 10);
    EXPECT_NEAR(atof(stored().c_str()), 1.0f / (0.98f * 0.98f), 1e-4f);
    EXPECT_FALSE(ng_testing_camera_dirty());
}

// ---- Cards ---------------------------------------------------------------------------------

TEST_F(NodeGraph, HoldStatesDriveExpansionAndButtonsShowBeforeTheyAct)
{
    std::string ids[3] = {add(0, 0), add(0, 300), add(0, 600)};
    reload_graph();
    ng_set_node_hold(ids[1].c_str(), 1);
    ng_set_node_hold(ids[2].c_str(), 2);
    ui_up();
    // Pointer over every card's header in turn: auto expands, held collapsed never does.
    struct Case {
        const char* name;
        int node;
        float y;
        float want;
    } cases[] = {{"auto hovered", 0, 20, 1}, {"held collapsed hovered", 1, 320, 0}, {"held expanded away", 2, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 60; i++) frame(100, c.y);
        EXPECT_NEAR(ng_node_expansion(index_of(ids[c.node])), c.want, 0.01f);
    }
    // Buttons are drawn from e > 0.05 but act only from e >= 0.5.
    int32_t n0 = index_of(ids[0]);
    auto texts = [&] {
        int k = 0;
        for (const std::string& t : h.backend.texts) k += t == "Open";
        return k;
    };
    step = 0.0;
    ng_set_node_hold(ids[0].c_str(), 1);
    frame(1000, 700);
    for (float e : {0.04f, 0.45f}) {
        ui_node_graph_testing_set_expansion(n0, e);
        frame(1000, 700);
        EXPECT_EQ(texts(), e > 0.05f ? 2 : 1) << e;  // one is the held-expanded card's
    }
    // Open's middle: x 8..124; its body starts at 50 + (b - bh) / 2 with b = 44 e, bh = e (b - 16).
    for (float e : {0.45f, 0.5f}) {
        ui_node_graph_testing_set_expansion(n0, e);
        float b = 44 * e, bh = e * (b - 16);
        frame(60, 50 + (b - bh) * 0.5f + bh * 0.5f, 0);
        frame(60, 50 + (b - bh) * 0.5f + bh * 0.5f, -1, 0);
        EXPECT_EQ(ui_workspace_requests.open_map, e >= 0.5f ? 1 : 0) << e;
    }
    EXPECT_STREQ(ui_workspace_requests.open_map_id, ids[0].c_str());
}

TEST_F(NodeGraph, OverlappingCardsTakeSubLayersUpToTwo)
{
    // Each card overlaps the one before it only.
    std::string ids[4] = {add(0, 0), add(128, 32), add(320, 64), add(512, 64)};
    reload_graph();
    ui_up();
    frame(1200, 780);
    int want[4] = {0, 1, 2, 2};
    for (int i = 0; i < 4; i++) EXPECT_EQ(ng_testing_sub_layer(index_of(ids[i])), want[i]) << i;
}

// ---- Routing -------------------------------------------------------------------------------

TEST_F(NodeGraph, FacingPortsRouteStraightAndEveryRouteEndsAtItsPorts)
{
    float ra[4] = {0, 0, 256, 50}, rb[4] = {600, 0, 856, 50};
    NgPoint out[NG_ROUTE_MAX_POINTS];
    int32_t n = ng_route_wire(ra, rb, {256, 25}, {1, 0}, {600, 25}, {-1, 0}, out, nullptr, 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(out[0].x, 256.0f);
    EXPECT_EQ(out[1].x, 600.0f);
    // Random cards and ports: routes start and end at the ports, stay orthogonal, and the grid
    // routes enter no card grown by 3.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-800.0f, 800.0f);
    const NgPoint dirs[4] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    int fallbacks = 0;
    for (int k = 0; k < 10000; k++) {
        float ax = floorf(pos(rng)), ay = floorf(pos(rng)), bx = floorf(pos(rng)), by = floorf(pos(rng));
        float a[4] = {ax, ay, ax + 256, ay + 94}, b[4] = {bx, by, bx + 256, by + 50};
        int sa = (int)(rng() % 4), sb = (int)(rng() % 4);
        auto port = [](const float* r, int s) {
            NgPoint p[4] = {{r[0], r[1] + 25}, {r[2], r[1] + 25}, {r[0] + 128, r[1]}, {r[0] + 128, r[3]}};
            return p[s];
        };
        NgPoint s = port(a, sa), e = port(b, sb);
        n = ng_route_wire(a, b, s, dirs[sa], e, dirs[sb], out, nullptr, 0);
        ASSERT_GE(n, 2);
        ASSERT_LE(n, NG_ROUTE_MAX_POINTS);
        ASSERT_EQ(out[0].x, s.x);
        ASSERT_EQ(out[0].y, s.y);
        ASSERT_EQ(out[n - 1].x, e.x) << k;
        ASSERT_EQ(out[n - 1].y, e.y) << k;
        bool fallback = false;
        for (int i = 0; i + 1 < n; i++)
            ASSERT_TRUE(fabsf(out[i].x - out[i + 1].x) < 0.5f || fabsf(out[i].y - out[i + 1].y) < 0.5f) << k;
        // The inner legs of a grid route keep out of both grown cards.
        for (int i = 1; i + 2 < n && !fallback; i++)
            for (const float* r : {a, b}) {
                float x0 = fminf(out[i].x, out[i + 1].x), x1 = fmaxf(out[i].x, out[i + 1].x);
                float y0 = fminf(out[i].y, out[i + 1].y), y1 = fmaxf(out[i].y, out[i + 1].y);
                bool enters = r[0] - 3 < x1 && x0 < r[2] + 3 && r[1] - 3 < y1 && y0 < r[3] + 3 &&
                              !(x0 == x1 && (x0 <= r[0] - 3 || x0 >= r[2] + 3)) &&
                              !(y0 == y1 && (y0 <= r[1] - 3 || y0 >= r[3] + 3));
                if (enters) fallback = n <= 5;  // only a fallback may cut through
                ASSERT_TRUE(!enters || fallback) << k << " leg " << i;
            }
        fallbacks += fallback;
    }
    EXPECT_LT(fallbacks, 100);
}

TEST_F(NodeGraph, NoGridPathTakesTheShortFallbackAndThePreviousRouteIsPreferred)
{
    // Start inside the other card: every stub move is blocked, the route falls back to 3..5 points.
    float ra[4] = {0, 0, 256, 50}, rb[4] = {-100, -100, 400, 200};
    NgPoint out[NG_ROUTE_MAX_POINTS];
    int32_t n = ng_route_wire(ra, rb, {256, 25}, {1, 0}, {128, 0}, {0, -1}, out, nullptr, 0);
    EXPECT_GE(n, 3);
    EXPECT_LE(n, 5);
    EXPECT_EQ(out[n - 1].x, 128.0f);
    EXPECT_EQ(out[n - 1].y, 0.0f);
    // A card straight below the other, its bottom port to the upper card's top port: the ways
    // round on the left and on the right are equally long, and the previous route's side wins at
    // 0.7 of its length.
    float a[4] = {0, 0, 256, 50}, b[4] = {0, 400, 256, 450};
    NgPoint prev_left[6] = {{128, 0}, {128, -31}, {-31, -31}, {-31, 481}, {128, 481}, {128, 450}};
    NgPoint prev_right[6] = {{128, 0}, {128, -31}, {287, -31}, {287, 481}, {128, 481}, {128, 450}};
    for (const NgPoint* prev : {prev_left, prev_right}) {
        n = ng_route_wire(a, b, {128, 0}, {0, -1}, {128, 450}, {0, 1}, out, prev, 6);
        ASSERT_GE(n, 4);
        bool left = prev == prev_left;
        EXPECT_EQ(out[2].x < 0.0f, left) << out[2].x;
        EXPECT_EQ(out[2].x > 256.0f, !left) << out[2].x;
    }
    // Ruler insertion: within 0.5 is one ruler, the array keeps 14.
    float v[NG_ROUTE_MAX_RULERS] = {1, 5};
    int32_t c = ng_axis_insert(v, 2, 5.4f);
    EXPECT_EQ(c, 2);
    c = ng_axis_insert(v, c, 3);
    EXPECT_EQ(v[1], 3.0f);
    for (int i = 0; i < 20; i++) c = ng_axis_insert(v, c, 100.0f + (float)i);
    EXPECT_EQ(c, NG_ROUTE_MAX_RULERS);
}

TEST_F(NodeGraph, StaleRoutesRerouteAtMost256PerFrameInIndexOrder)
{
    char id[37];
    for (int i = 0; i < 301; i++) {
        snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
        ng_add_node(id, "n");
        ng_set_node_pos(id, (float)(i % 20) * 300.0f, (float)(i / 20) * 200.0f);
    }
    ng_set_transform(0, 0, 0.1f);  // everything on screen
    for (int i = 1; i < 301; i++) {
        char a[37], b[37];
        snprintf(a, sizeof a, "%08d-0000-4000-8000-000000000000", 0);
        snprintf(b, sizeof b, "%08d-0000-4000-8000-000000000000", i);
        ng_connect(a, b, 1, 0);
    }
    ng_route_all();
    EXPECT_EQ(ng_testing_routed_this_frame(), 300);  // new routes are always routed
    ng_route_all();
    EXPECT_EQ(ng_testing_routed_this_frame(), 0);
    ng_set_node_pos("00000000-0000-4000-8000-000000000000", -600.0f, 0.0f);  // every wire goes stale
    ng_route_all();
    EXPECT_EQ(ng_testing_routed_this_frame(), 256);
    EXPECT_EQ(ng_route_for_wire(255)->key_from_x, -608.0f);  // snapped
    EXPECT_EQ(ng_route_for_wire(256)->key_from_x, 0.0f);  // still drawn on its old route
    ng_route_all();
    EXPECT_EQ(ng_testing_routed_this_frame(), 44);
}

TEST_F(NodeGraph, LineJumpsSegmentCapAndPicking)
{
    // A horizontal wire crossed by a vertical one: a gap of 4 px each side at dpi 1.
    std::string a = add(0, 0), b = add(640, 0), c = add(320, -320), d = add(320, 320);
    reload_graph();
    ng_connect(a.c_str(), b.c_str(), 1, 0);
    ng_connect(c.c_str(), d.c_str(), 3, 2);
    ng_set_transform(200, 400, 1.0f);
    ui_up();
    frame(5, 5);
    std::vector<float> xs;
    for (const UiCmd& cmd : h.commands_of(UI_CMD_LINE_CRISP))
        if (cmd.as.line.y0 == cmd.as.line.y1 && cmd.as.line.y0 == 425.0f) xs.push_back(cmd.as.line.x1);
    ASSERT_EQ(xs.size(), 2u);
    EXPECT_FLOAT_EQ(xs[0], 200 + 448 - 4);  // the vertical piece runs at x = 448 world
    EXPECT_FLOAT_EQ(h.commands_of(UI_CMD_LINE_CRISP).size() > 0 ? 1 : 0, 1);
    // Picking: within 4 world units of the horizontal wire, not at 4 or more.
    EXPECT_EQ(ng_wire_pick(350, 25 + 3.9f), 0);
    EXPECT_EQ(ng_wire_pick(350, 25 + 4.0f), -1);
    // A frame with more segments than the list holds draws the first 4096.
    ng_clear();
    char id[37];
    for (int i = 0; i < 2100; i++) {
        snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
        ng_add_node(id, "n");
        ng_set_node_pos(id, (float)(i % 2) * 400.0f, (float)(i / 2) * 4.0f);
    }
    for (int i = 0; i + 1 < 2100; i += 2) {
        char p[37], q[37];
        snprintf(p, sizeof p, "%08d-0000-4000-8000-000000000000", i);
        snprintf(q, sizeof q, "%08d-0000-4000-8000-000000000000", i + 1);
        ng_connect(p, q, 3, 3);  // routes with several corners each
    }
    ng_set_transform(0, 0, 0.1f);
    frame(5, 5);
    EXPECT_EQ(ng_testing_segment_count(), NG_MAX_SEGMENTS);
}

// ---- Collapse ------------------------------------------------------------------------------

TEST_F(NodeGraph, CollapseHidesTheChainNotTheHostAndExpandShiftsTheMembers)
{
    std::string host = add(0, 0), a = add(320, 0), b = add(640, 0), c = add(960, 33), other = add(0, 320);
    link(host, a, 1, 0);
    link(a, b, 1, 0);
    link(b, c, 1, 0);
    link(c, host, 3, 3);  // a cycle back to the host
    link(host, other, 3, 2);
    reload_graph();
    ng_slot_toggle_collapse(index_of(host), 1);
    EXPECT_FALSE(ng_node_is_hidden(index_of(host)));
    EXPECT_TRUE(ng_node_is_hidden(index_of(a)));
    EXPECT_TRUE(ng_node_is_hidden(index_of(b)));
    EXPECT_TRUE(ng_node_is_hidden(index_of(c)));
    EXPECT_FALSE(ng_node_is_hidden(index_of(other)));
    EXPECT_EQ(map(host)->collapsed_slots, 2);  // stored with the host map
    // The host travels (96, 32); expanding moves and snaps each member and stores it.
    ng_set_node_pos(host.c_str(), 96, 32);
    ng_slot_toggle_collapse(index_of(host), 1);
    EXPECT_EQ(ng_collapsed_count(), 0);
    EXPECT_FALSE(ng_node_is_hidden(index_of(a)));
    EXPECT_EQ(ng_node(index_of(a))->x, 416.0f);
    EXPECT_EQ(ng_node(index_of(c))->y, 64.0f);  // 32 + 32, snapped from 65
    EXPECT_EQ(map(a)->node_pos_x, 416.0f);
    EXPECT_EQ(map(c)->node_pos_y, 64.0f);
    EXPECT_EQ(map(host)->collapsed_slots, 0);
    // A repeated remote collapse replaces the entry; an expand of a slot not collapsed is nothing.
    const char* m1[] = {a.c_str()};
    const char* m2[] = {b.c_str(), "00000000-0000-4000-8000-00000000dead"};
    ng_apply_remote_slot_collapse(host.c_str(), 2, 1, 1, m1, 1);
    ng_apply_remote_slot_collapse(host.c_str(), 2, 5, 5, m2, 2);
    ASSERT_EQ(ng_collapsed_count(), 1);
    EXPECT_EQ(ng_collapsed(0)->member_count, 1);
    EXPECT_EQ(ng_collapsed(0)->anchor_x, 5.0f);
    EXPECT_FALSE(ng_node_is_hidden(index_of(a)));
    EXPECT_TRUE(ng_node_is_hidden(index_of(b)));
    ng_apply_remote_slot_expand(host.c_str(), 0);
    EXPECT_EQ(ng_collapsed_count(), 1);
    g_node_graph_hooks.apply_remote_slot_expand(host.c_str(), 2);
    EXPECT_EQ(ng_collapsed_count(), 0);
}

// ---- Interaction ---------------------------------------------------------------------------

TEST_F(NodeGraph, DragsSnapAndStoreThePosition)
{
    struct Case {
        float by, want;
    } cases[] = {{47, 32}, {48, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.by);
        std::string id = add(0, 0);
        reload_graph();
        ui_up();
        int32_t i = index_of(id);
        float y0 = ng_node(i)->y + 40;
        drag(200, y0, 200 + c.by, y0);
        EXPECT_EQ(ng_node(i)->x, c.want);
        EXPECT_EQ(map(id)->node_pos_x, c.want);
        std::string row = dump_rows("SELECT node_pos_x FROM maps WHERE id = '" + id + "';");
        EXPECT_NE(row.find(std::to_string((int)c.want)), std::string::npos) << row;
        delete_map(ctx, ws.c_str(), id.c_str());
    }
}

TEST_F(NodeGraph, WiresDrawnByHandPortClicksAndRightClickDeletion)
{
    std::string a = add(0, 0), b = add(640, 0), c = add(0, 320);
    link(a, b, 1, 0);
    link(a, c, 3, 2);
    reload_graph();
    ui_up();
    ng_set_node_hold(b.c_str(), 1);  // its bottom port stays put under the pointer
    frame(900, 700);
    // Drawing b.0 -> a.1 is the existing wire reversed: refused, nothing stored.
    drag(640, 25, 256, 25);
    EXPECT_EQ(ng_wire_count(), 2);
    EXPECT_EQ(arrlen(map(b)->connections), 0);
    // b.3 -> c.1 is new: appended and stored.
    drag(768, 50, 256, 345);
    EXPECT_EQ(ng_wire_count(), 3);
    ASSERT_EQ(arrlen(map(b)->connections), 1);
    EXPECT_EQ(std::string(map(b)->connections[0].target_map_id), c);
    // A press and release on a port without moving toggles its collapse.
    frame(640, 25, 0);
    frame(641, 25, -1, 0);
    EXPECT_EQ(ng_collapsed_count(), 1);
    frame(640, 25, 0);
    frame(640, 25, -1, 0);
    EXPECT_EQ(ng_collapsed_count(), 0);
    // Right click on wire 0 (a -> b, y = 25 between the cards): deleted, the last moves in, the
    // selected index follows it.
    ng_testing_set_selected_wire(2);
    frame(450, 25, 1);
    frame(450, 25, -1, 1);
    EXPECT_EQ(ng_wire_count(), 2);
    EXPECT_EQ(ng_testing_selected_wire(), 0);
    EXPECT_EQ(arrlen(map(a)->connections), 1);
}

TEST_F(NodeGraph, ShiftSelectsMarqueeReplacesAndDeleteNeedsTwoPressesWithin750ms)
{
    std::string a = add(0, 0), b = add(320, 0), c = add(640, 0);
    reload_graph();
    ui_up();
    frame(1000, 700);
    frame(100, 10, 0, -1, true);
    frame(100, 10, -1, 0, true);
    EXPECT_TRUE(ng_node_selected(index_of(a)));
    // A shift drag from empty space over b and c replaces the selection.
    drag(300, 200, 700, 30, true);
    EXPECT_FALSE(ng_node_selected(index_of(a)));
    EXPECT_TRUE(ng_node_selected(index_of(b)));
    EXPECT_TRUE(ng_node_selected(index_of(c)));
    // Delete on a held-expanded card: a second press 0.8 s later only re-arms, one within 750 ms deletes.
    ng_set_node_hold(a.c_str(), 2);
    for (int i = 0; i < 60; i++) frame(1000, 700);
    float dx = 16 + 116 + 50, dy = 72;
    frame(dx, dy, 0);
    frame(dx, dy, -1, 0);
    g_now += 0.8;
    frame(dx, dy, 0);
    frame(dx, dy, -1, 0);
    EXPECT_EQ(ui_workspace_requests.delete_map, 0);
    g_now += 0.3;
    frame(dx, dy, 0);
    EXPECT_EQ(ui_workspace_requests.delete_map, 1);
    EXPECT_STREQ(ui_workspace_requests.delete_map_id, a.c_str());
}

TEST_F(NodeGraph, HoverRaisesExceptAHeldCollapsedCard)
{
    std::string a = add(0, 0), b = add(128, 0);
    reload_graph();
    ui_up();
    ng_raise_node(index_of(a));
    frame(1000, 700);
    // The pointer over b alone: held collapsed it stays beneath a, on auto it comes up.
    ng_set_node_hold(b.c_str(), 1);
    frame(300, 10);
    frame(300, 10);
    EXPECT_GT(ng_node_z(index_of(a)), ng_node_z(index_of(b)));
    ng_set_node_hold(b.c_str(), 0);
    frame(300, 10);
    frame(300, 10);
    EXPECT_GT(ng_node_z(index_of(b)), ng_node_z(index_of(a)));
}

// An idle window runs its next frame only on an event, so one frame can follow a long pause: the
// card answers where the pointer is in that frame, not where it was in the one before.
TEST_F(NodeGraph, AfterAPauseACardAnswersWhetherAPanelIsOverThePointerNow)
{
    struct Case {
        const char* name;
        float from_x, to_x, want;
    } cases[] = {{"onto the panel over the card", 1000, 100, 0}, {"off the panel onto the card", 100, 20, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string a = add(0, 0);
        reload_graph();
        ui_up();
        panel_over("edit_workspace", UiRect{40, 0, 400, 300});
        int32_t i = index_of(a);
        step = 0.016;
        for (int k = 0; k < 60; k++) frame(c.from_x, 20);
        step = 2.0;
        frame(c.from_x, 20);
        frame(c.to_x, 20);
        EXPECT_NEAR(ng_node_expansion(i), c.want, 0.01f);
        EXPECT_EQ(open_texts(), (int)c.want);
        // A press on Open's place acts exactly when Open showed.
        frame(20, 72, 0);
        frame(20, 72, -1, 0);
        EXPECT_EQ(ui_workspace_requests.open_map, (int)c.want);
        ui_workspace_requests.open_map = 0;
        delete_map(ctx, ws.c_str(), a.c_str());
    }
}

TEST_F(NodeGraph, RenameGoesThroughTheMapNameAndKeepsA255ByteName)
{
    std::string a = add(0, 0, "Old"), b = add(0, 320, std::string(255, 'n').c_str());
    reload_graph();
    ui_up();
    frame(100, 20, 0, -1, false, true);
    frame(100, 20, -1, 0);
    ASSERT_TRUE(ng_testing_renaming());
    for (int k = 0; k < 3; k++) h.in.keys[h.in.key_count++] = UI_KEY_BACKSPACE;
    frame(100, 20);
    snprintf(h.in.text, sizeof h.in.text, "New");
    h.in.text_len = 3;
    frame(100, 20);
    input_state()->confirm_pressed = 1;
    frame(100, 20);
    EXPECT_FALSE(ng_testing_renaming());
    EXPECT_STREQ(ng_node(index_of(a))->title, "New");
    EXPECT_EQ(dump_rows("SELECT name FROM maps WHERE id = '" + a + "';").find("New") != std::string::npos, true);
    // Confirming a 255-byte name unchanged keeps all of it.
    int32_t j = index_of(b);
    float y = ng_node(j)->y + 20;
    frame(100, y, 0, -1, false, true);
    frame(100, y, -1, 0);
    input_state()->confirm_pressed = 1;
    frame(100, y);
    EXPECT_EQ(strlen(ng_node(j)->title), 255u);
    EXPECT_EQ(map(b)->name.length, 255u);
}

// ---- Notes ---------------------------------------------------------------------------------

TEST_F(NodeGraph, CreateNoteRequestGoesToTheOverlayOnlyWithAWorkspace)
{
    static std::vector<std::string> seen;
    seen.clear();
    g_ng_note_hooks.create_note_at = [](float x, float y) {
        seen.push_back(std::to_string((int)x) + "," + std::to_string((int)y));
    };
    g_ng_note_hooks.draw = [](UiContext*, uint32_t, uint32_t) { seen.push_back("draw"); };
    ui_up();
    ng_set_transform(40, 0, 2.0f);
    input_state()->new_note_pressed = 1;
    frame(5, 5);
    // At the world point under the window's centre: ((640 - 40) / 2, 400 / 2).
    EXPECT_EQ(seen, (std::vector<std::string>{"300,200", "draw"}));
    map_id_set_null(ctx->current_workspace_id);
    seen.clear();
    input_state()->new_note_pressed = 1;
    h.frame();  // the graph's own frame, before the end of frame clears the snapshot
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(input_state()->new_note_pressed, 0) << "dropped, not left for a later workspace";
    input_clear();
    g_ng_note_hooks = {};
}

// The note overlay's hooks on the real workspace: at zoom 2, pan (100, 50) the note (10, 20,
// 100 x 60) covers the screen rectangle (120, 90) .. (320, 210).
TEST_F(NodeGraph, TheWorkspacesNotesAreDrawnMovedAndCreatedOnTheGraph)
{
    // The overlay asks the program's UI context for its theme.
    ui_scale_init_pixels();
    ui_layout_init();
    ui_lib_runtime_init();
    ASSERT_EQ(piece_chain_store_init(dir_.path().c_str()), 0);
    note_overlay_testing_reset();
    ui_map_note_overlay_register_graph_hooks();
    std::string a = add(640, 640);
    NoteSurfaceRef r;
    ASSERT_TRUE(note_resolve_surface(ctx, NOTE_SURFACE_WORKSPACE, ws.c_str(), false, &r));
    ASSERT_NE(note_add(&r, "0c1b2c3d-0000-4000-8000-000000000001", 10, 20, 100, 60), nullptr);
    ui_up();
    ng_set_transform(100, 50, 2.0f);
    frame(200, 150);
    bool drawn = false;
    for (const UiCmd& c : h.commands_of(UI_CMD_RECT_ROUNDED)) {
        const UiRect& q = c.as.rect_rounded.rect;
        drawn |= q.x == 120.0f && q.y == 90.0f && q.w == 200.0f && q.h == 120.0f;
    }
    EXPECT_TRUE(drawn) << "the note's body at its screen rectangle";
    ASSERT_FALSE(h.backend.cursors.empty());
    EXPECT_EQ(h.backend.cursors.back(), UI_CURSOR_GRAB) << "over a note's body";
    // A press on the note selects it, not the graph; a drag moves it by 30 x 20 world units and
    // stores it at the release.
    drag(200, 150, 260, 190);
    EXPECT_STREQ(note_overlay_selected_id(), "0c1b2c3d-0000-4000-8000-000000000001");
    EXPECT_FALSE(ng_node_selected(index_of(a)));
    EXPECT_EQ(sqlite_one("SELECT printf('%g %g %d', wx, wy, surface_kind) FROM notes;"), "40 40 1");
    // The create-note request adds one at the camera's centre: ((640 - 100) / 2, (400 - 50) / 2).
    input_state()->new_note_pressed = 1;
    frame(5, 5);
    EXPECT_EQ(rows("notes", "surface_kind = 1"), 2);
    EXPECT_EQ(sqlite_one("SELECT printf('%g %g', wx + ww / 2, wy + wh / 2) FROM notes WHERE id <> "
                         "'0c1b2c3d-0000-4000-8000-000000000001';"),
              "270 175");
    note_overlay_testing_reset();
    piece_chain_store_shutdown();
    ui_lib_runtime_shutdown();
}
