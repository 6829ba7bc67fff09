// ctest-labels: mapview viewright loadproof
// The map view: the camera and its conversions, keyboard navigation and easing on a fake clock,
// the view bank, the viewport texture pushed as GPU cells, and the grid hit test; opening a real
// map restores its banked view and sizes the slots.
#include "mapview/ui_map.h"

#include "maps/ui_workspace_hooks.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "support/open_map_fixture.h"
#include "toolkit/gfx.h"
#include "toolkit/gfx_cells.h"

#include <gtest/gtest.h>
#include <math.h>

// Seconds on the fake clock. Nothing but SetUp and frames() changes it, so calling
// ui_map_update_view() directly between them gives a frame with dt 0.
static double g_now = 0.0;
static double fake_now(void) { return g_now; }

// Also the base of the GL push tests. Cell 25 plus padding 10 makes a pitch of 35 world units, so
// slot n is centred on n x 35, and the 800 x 600 window puts its centre at (400, 300). The
// expected numbers below rest on these values.
class MapViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        input_testing_reset();
        input_init();
        // The reset comes before the clock and window size are installed. A test that resets again
        // has to install both again, as the hold ramp test does.
        ui_map_testing_reset();
        ui_map_testing_set_clock(fake_now);
        ui_map_testing_set_window_size(800.0f, 600.0f);
        g3_testing_reset();
        g3_context()->style.cell_width = g3_context()->style.cell_height = 25.0f;
        g3_context()->style.horizontal_padding = g3_context()->style.vertical_padding = 10.0f;
        g3_context()->style.text_size = 14.0f;
        g_now = 100.0;
        ui_state = UI_STATE_MAP;
    }
    void TearDown() override
    {
        ui_state = UI_STATE_WORKSPACE;
        ui_map_testing_reset();
        input_testing_reset();
        g3_testing_reset();
    }
    // n frames of dt seconds each.
    static void frames(int n, double dt)
    {
        for (int i = 0; i < n; i++) {
            // The clock moves before the update, so the view sees exactly dt since the previous
            // call.
            g_now += dt;
            ui_map_update_view();
        }
    }
    static Map map_with_id(const char* id)
    {
        // The bank tests tell maps apart by id and mode alone, so the rest of the record can stay
        // zero.
        Map m = {};
        uuid_set(m.id, id);
        return m;
    }
};

TEST_F(MapViewTest, ScreenAndWorldConvertBothWays)
{
    struct Case {
        float scale, ox, oy, sx, sy;
    } cases[] = {{1.0f, 0, 0, 0, 0}, {0.25f, -200, -100, 13.5f, 799}, {4.0f, 1e5f, -3e4f, 400, 300},
                 {2.37f, 35.5f, 17.75f, 1279, 1}};
    // World x is ox + (sx - 400) / scale. In the second case that is -200 + (13.5 - 400) / 0.25 =
    // -1746, and the way back gives (-1746 + 200) x 0.25 + 400 = 13.5.
    for (const Case& c : cases) {
        MapView* v = ui_map_view();
        // Present and target values are set together, so the update has nothing to ease and the
        // conversion uses exactly these numbers.
        v->scale = v->target_scale = c.scale;
        v->offset_x = v->target_offset_x = c.ox;
        v->offset_y = v->target_offset_y = c.oy;
        ui_map_update_view();
        float wx, wy, sx, sy;
        ui_map_screen_to_world(c.sx, c.sy, &wx, &wy);
        ui_map_world_to_screen(wx, wy, &sx, &sy);
        // The tolerance grows with offset x scale because a float near 1e5 has a spacing of about
        // 0.008, which scale 4 magnifies to about 0.03 pixels. That case is allowed 1e-4 x 400 =
        // 0.04 pixels.
        EXPECT_NEAR(sx, c.sx, 1e-4f * fmaxf(1.0f, fabsf(c.ox) * c.scale * 1e-3f)) << c.scale;
        EXPECT_NEAR(sy, c.sy, 1e-4f * fmaxf(1.0f, fabsf(c.oy) * c.scale * 1e-3f)) << c.scale;
        // The window centre shows the offset.
        ui_map_screen_to_world(400.0f, 300.0f, &wx, &wy);
        EXPECT_FLOAT_EQ(wx, c.ox);
        EXPECT_FLOAT_EQ(wy, c.oy);
    }
}

TEST_F(MapViewTest, HoldRampAndHeldNavigation)
{
    bool tapped = false;
    // The calls on direction 0 build on each other: 0.18 s and then 0.22 s add up to the 0.40 s of
    // full speed. The call with the key up ends that hold, so the next held call counts as a fresh
    // tap.
    EXPECT_EQ(ui_map__nav_step(0, true, true, 0.18f, &tapped), 0.0f) << "0.18 s held: no ramp yet";
    EXPECT_TRUE(tapped);
    EXPECT_NEAR(ui_map__nav_step(0, true, false, 0.22f, &tapped), 1.0f, 1e-6f) << "0.40 s: full speed";
    EXPECT_FALSE(tapped) << "held from the last frame: not a second tap";
    EXPECT_EQ(ui_map__nav_step(0, false, false, 0.1f, &tapped), 0.0f);
    EXPECT_TRUE(ui_map__nav_step(0, true, false, 0.0f, &tapped) == 0.0f && tapped) << "held without a press bit";

    // One second of held zoom-in at full ramp multiplies the target by 1.6 (after the tap's 1.04).
    ui_map_testing_reset();
    ui_map_testing_set_clock(fake_now);
    ui_map_testing_set_window_size(800.0f, 600.0f);
    // Sets the time the next frame measures from, so the first held frame already has a dt of
    // 0.01.
    ui_map_update_view();
    InputState* in = input_state();
    in->nav_held[4] = 1;
    in->nav_just_pressed = 1 << 4;
    frames(40, 0.01);  // ramp at full from 0.40 s
    // Sampling after the ramp is full divides the tap and the ramp out of the ratio below, leaving
    // 100 x 0.01 = 1 s at full speed. The target is still near 2 by the end of it, so the limit of
    // 4 does not cut the ratio short.
    float at_full = ui_map_view()->target_scale;
    frames(100, 0.01);
    EXPECT_NEAR(ui_map_view()->target_scale / at_full, 1.6f, 1e-3f);
    frames(1000, 0.05);
    EXPECT_EQ(ui_map_view()->target_scale, 4.0f) << "grid zoom stays at most 4";
    in->nav_held[4] = 0;
    in->nav_held[5] = 1;
    // From 4 down to 0.25 is a factor of 16, about 6 s at 1.6 per second, so 100 s is ample.
    // Frames of 0.05 s stay below the 0.1 s cap on a step.
    frames(2000, 0.05);
    EXPECT_EQ(ui_map_view()->target_scale, 0.25f) << "and at least 0.25";
    in->nav_held[5] = 0;
}

TEST_F(MapViewTest, AStallMovesOneTenthSecondStep)
{
    ui_map_update_view();  // the first frame has dt 0
    InputState* in = input_state();
    in->nav_held[1] = 1;
    frames(50, 0.01);  // 0.5 s held: full ramp, no press bit ever seen: one tap at the start
    // Read with the ramp already full, so the difference is the stalled frame's own move.
    // Uncapped, 3 s would give 1800 units; the cap gives 60.
    float before = ui_map_view()->target_offset_x;
    frames(1, 3.0);
    EXPECT_NEAR(ui_map_view()->target_offset_x - before, 600.0f * 0.1f, 1e-3f) << "600 px/s at scale 1, 0.1 s";
    in->nav_held[1] = 0;
}

TEST_F(MapViewTest, EasingSnapsAndAnEmptyWindowIsOnePixel)
{
    MapView* v = ui_map_view();
    // Only the targets move. The clock stands still in this test, so the easing counts updates and
    // not time: 0 + 0.15 x 100 = 15 and 1 + 0.15 x 1 = 1.15.
    v->target_offset_x = 100.0f;
    v->target_scale = 2.0f;
    ui_map_update_view();
    EXPECT_FLOAT_EQ(v->offset_x, 15.0f) << "15 % of the way per frame";
    EXPECT_FLOAT_EQ(v->scale, 1.15f);
    // The remainder shrinks by 0.85 per update, so 100 units fall under 0.01 after about 57 of
    // them. Without the snap the easing would only approach the target, and the exact comparisons
    // below need it to arrive.
    for (int i = 0; i < 200; i++) ui_map_update_view();
    EXPECT_EQ(v->offset_x, 100.0f) << "within 0.01 it lands exactly";
    EXPECT_EQ(v->scale, 2.0f);
    ui_map_testing_set_window_size(0.25f, 0.5f);
    ui_map_update_view();
    EXPECT_EQ(v->viewport_w, 1.0f);
    EXPECT_EQ(v->viewport_h, 1.0f);
    // The half width follows from the raised width of 1, not from the 0.25 that was set.
    EXPECT_EQ(v->half_w, 0.5f);
}

TEST_F(MapViewTest, TheBankRestoresEachMapAndModeExactly)
{
    Map a = map_with_id("aaaaaaaa-0000-4000-8000-000000000001");
    Map b = map_with_id("bbbbbbbb-0000-4000-8000-000000000002");
    MapView* v = ui_map_view();
    ui_map_view_apply(&a, UI_MAP_MODE_FREE);
    // 0.01 is below the grid's lower limit of 0.25, so one value shows both that free mode keeps
    // it and that entering grid mode clamps it.
    v->scale = v->target_scale = 0.01f;
    v->offset_x = v->target_offset_x = 123.5f;
    ui_map_update_view();  // banks (a, free)
    ui_map_view_apply(&b, UI_MAP_MODE_GRID);
    EXPECT_EQ(v->scale, 0.25f) << "a first visit keeps the camera, clamped to grid zoom";
    EXPECT_EQ(v->offset_x, 123.5f);
    v->scale = v->target_scale = 3.0f;
    v->target_offset_x = 900.0f;  // still easing when we leave
    ui_map_update_view();
    // One update has eased the offset from 123.5 to about 240, with 900 still the target. The bank
    // keeps the position reached, so coming back must give about 240 for both the offset and its
    // target.
    float b_offset = v->offset_x;
    ui_map_view_apply(&a, UI_MAP_MODE_FREE);
    EXPECT_EQ(v->scale, 0.01f);
    EXPECT_EQ(v->target_scale, 0.01f);
    EXPECT_EQ(v->offset_x, 123.5f);
    EXPECT_EQ(v->target_offset_x, 123.5f) << "restored without easing";
    ui_map_view_apply(&b, UI_MAP_MODE_GRID);
    EXPECT_EQ(v->scale, 3.0f);
    EXPECT_EQ(v->offset_x, b_offset);
    EXPECT_EQ(v->target_offset_x, b_offset);
    // The same map and mode again changes nothing, not even the clamp.
    v->scale = 9.0f;
    ui_map_view_apply(&b, UI_MAP_MODE_GRID);
    EXPECT_EQ(v->scale, 9.0f);
    // The same map in the other mode starts from the present camera.
    ui_map_view_apply(&b, UI_MAP_MODE_FREE);
    EXPECT_EQ(v->scale, 9.0f);
}

TEST_F(MapViewTest, TheBankEvictsItsOldestEntryWhenFull)
{
    // A copy, so filling the bank leaves the live camera alone.
    MapView xf = *ui_map_view();
    char id[40];
    for (int i = 0; i < VIEW_BANK_CAP; i++) {
        snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i + 1);
        // Gives each entry its own scale, so a restored camera tells which entry it came from.
        // Steps of 1/8192 are exact in a float, and 4,096 of them run from 1 to just under 1.5,
        // inside the grid limits.
        xf.scale = 1.0f + (float)i / 8192.0f;
        ui_map__bank_store(id, UI_MAP_MODE_GRID, &xf);
    }
    EXPECT_EQ(ui_map_bank_count(), VIEW_BANK_CAP);
    // Overwriting does not make the entry younger: this same key is the one evicted by the store
    // on the next line.
    ui_map__bank_store("00000001-0000-4000-8000-000000000000", UI_MAP_MODE_GRID, &xf);  // overwrite: no eviction
    ui_map__bank_store("ffffffff-0000-4000-8000-000000000000", UI_MAP_MODE_GRID, &xf);
    EXPECT_EQ(ui_map_bank_count(), VIEW_BANK_CAP) << "the 4,097th key takes the oldest one's place";
    // The evicted first map no longer restores; the second still does.
    Map first = map_with_id("00000001-0000-4000-8000-000000000000");
    Map second = map_with_id("00000002-0000-4000-8000-000000000000");
    MapView* v = ui_map_view();
    // 2 lies outside the banked range of 1 to 1.5, so a scale still at 2 after an apply means
    // nothing was restored.
    v->scale = v->target_scale = 2.0f;
    ui_map_view_apply(&second, UI_MAP_MODE_GRID);
    EXPECT_FLOAT_EQ(v->scale, 1.0f + 1.0f / 8192.0f);
    // Banks `second` anew, then finds nothing for `first`: the present camera stays (a banked
    // `first` would bring back its scale of 1).
    v->scale = v->target_scale = 2.0f;
    ui_map_view_apply(&first, UI_MAP_MODE_GRID);
    EXPECT_EQ(v->scale, 2.0f) << "the oldest camera was evicted";
    EXPECT_EQ(ui_map_bank_count(), VIEW_BANK_CAP);
    // The newcomer and the one banked last before it are both kept.
    Map newest = map_with_id("ffffffff-0000-4000-8000-000000000000");
    char last_id[40];
    snprintf(last_id, sizeof last_id, "%08x-0000-4000-8000-000000000000", VIEW_BANK_CAP);
    Map last = map_with_id(last_id);
    ui_map_view_apply(&last, UI_MAP_MODE_GRID);
    EXPECT_FLOAT_EQ(v->scale, 1.0f + (float)(VIEW_BANK_CAP - 1) / 8192.0f);
    ui_map_view_apply(&newest, UI_MAP_MODE_GRID);
    EXPECT_FLOAT_EQ(v->scale, 1.0f + (float)(VIEW_BANK_CAP - 1) / 8192.0f) << "banked with the last scale stored";
}

// ---- Push ---------------------------------------------------------------------------------------

class MapPushTest : public MapViewTest {
protected:
    static void SetUpTestSuite() { ui_gl_up(720, 560); }
    void SetUp() override
    {
        MapViewTest::SetUp();
        g3_context()->map_ready = 1;
        ui_map_register_hooks();
    }
    void TearDown() override
    {
        // The hook table is global and would otherwise outlive this fixture.
        g_ui_map_hooks = {};
        MapViewTest::TearDown();
    }
    static std::vector<GfxCellInstance> push()
    {
        // Starts an empty frame, so the count covers this push alone. The instances are copied out
        // because the array belongs to the cell renderer.
        gfx_cells_begin_frame();
        ui_map_push_cells(nullptr);
        return std::vector<GfxCellInstance>(gfx_cells_instances(), gfx_cells_instances() + gfx_cells_count());
    }
};

TEST_F(MapPushTest, TouchingBoxesSharePixelEdgesAndOnlyMarkedCellsAreDrawn)
{
    // Without padding the pitch equals the cell size, so neighbouring boxes touch. At scale 1.37 a
    // cell is 34.25 pixels wide, so its edges fall between pixels and have to be rounded.
    g3_context()->style.horizontal_padding = g3_context()->style.vertical_padding = 0.0f;
    MapView* v = ui_map_view();
    v->scale = v->target_scale = 1.37f;
    v->offset_x = v->target_offset_x = 40.3f;
    v->offset_y = v->target_offset_y = 20.9f;
    ui_map_update_view();
    outline_gaps_set_sizes(6, 5);
    ui_map_set_viewport_origin(0, 0);
    ui_map_clear_viewport_window(6, 4);  // column 4 never cleared: flag 0, not drawn
    ui_map_set_viewport_cell(2, 1, 0xFF123456u, UI_MAP_FLAG_COLOURED);
    int64_t n = 0;
    ui_map_heading_marks(1, &n)[3] = 1;  // row 3 holds a heading
    std::vector<GfxCellInstance> cells = push();
    ASSERT_EQ(cells.size(), 5u * 4u) << "6 rows less the heading, 4 drawn columns";
    bool coloured = false;
    for (const GfxCellInstance& a : cells) {
        EXPECT_EQ(a.x, floorf(a.x));
        EXPECT_EQ(a.w, floorf(a.w));
        if (a.colour == 0xFF123456u) coloured = true;
        for (const GfxCellInstance& b : cells) {
            // Picks the right-hand neighbour in the same row: a box starting up to 2 pixels past
            // this one's right edge, or overlapping it. The next column but one starts about 68
            // pixels away and is not matched.
            if (a.y == b.y && b.x > a.x && b.x < a.x + a.w + 2.0f) {
                EXPECT_EQ(a.x + a.w, b.x) << "neighbours share an edge";
            }
        }
    }
    EXPECT_TRUE(coloured);
    float top3 = 0.0f;
    for (const GfxCellInstance& a : cells) top3 = fmaxf(top3, a.y);
    float sx, sy;
    // Cells are centred on their slot, so row 5 starts half a cell above 5 x 25, at world y 112.5.
    // On screen that is (112.5 - 20.9) x 1.37 + 300 = 425.49, drawn at 425.
    ui_map_world_to_screen(0.0f, 5.0f * 25.0f - 12.5f, &sx, &sy);
    EXPECT_EQ(top3, floorf(sy + 0.5f)) << "the last row's top edge is where the world puts it";
}

TEST_F(MapPushTest, AWholeTextureStaysWithinTheWindowAndTheRing)
{
    MapView* v = ui_map_view();
    v->scale = v->target_scale = 0.25f;
    ui_map_testing_set_window_size(8000.0f, 8000.0f);  // far more than 512 slots visible
    // Centres the camera on the 512-slot texture. The window spans 8000 / 0.25 = 32000 world
    // units, while the texture spans 512 x 35 = 17920, so all of it is in view.
    v->offset_x = v->target_offset_x = 512.0f * 35.0f / 2.0f;
    v->offset_y = v->target_offset_y = 512.0f * 35.0f / 2.0f;
    ui_map_update_view();
    outline_gaps_set_sizes(1000000, 3000);
    ui_map_set_viewport_origin(0, 0);
    ui_map_clear_viewport_window(UI_MAP_TEXTURE_SIZE, UI_MAP_TEXTURE_SIZE);
    std::vector<GfxCellInstance> cells = push();
    // 512 x 512 = 262144 slots is the most one texture can hold.
    EXPECT_LE(cells.size(), 262144u);
    EXPECT_GT(cells.size(), 100000u);
}

// ---- Hit test ---------------------------------------------------------------------------------

TEST_F(MapViewTest, HitTestTable)
{
    outline_gaps_set_sizes(10, 10);
    ui_map_update_view();  // pitch 35, cell 25: band half-width 16.5
    // Gap n lies just before slot n, and -1 means no hit. At most one of the two gaps is reported,
    // and a cell index needs both a row and a column: col + columns x row, so column 3 of row 2 is
    // 3 + 10 x 2 = 23.
    struct Case {
        float x, y;
        int32_t row, col;
        int64_t cell;
        int32_t row_gap, col_gap;
        const char* what;
    } cases[] = {
        {35.0f + 16.5f, 0.0f, 0, 1, 1, -1, -1, "a band edge is on the column"},
        {35.0f + 16.6f, 0.0f, 0, -1, -1, -1, 2, "just past it: the next column's gap"},
        {-30.0f, 70.0f, 2, -1, -1, -1, 0, "left of column 0: gap 0"},
        {9.0f * 35.0f + 20.0f, 70.0f, 2, -1, -1, -1, -1, "past the last column: none"},
        {-100.0f, -100.0f, -1, -1, -1, 0, -1, "above and left: the crossing of gap 0 and gap 0 is a tie"},
        {35.0f + 17.5f, 35.0f + 17.0f, -1, -1, -1, -1, 2, "nearer the column gap's edge"},
        {35.0f + 17.0f, 35.0f + 17.5f, -1, -1, -1, 2, -1, "nearer the row gap's edge"},
        {3.0f * 35.0f, 2.0f * 35.0f, 2, 3, 23, -1, -1, "a cell"},
    };
    for (const Case& c : cases) {
        // Writing the world point directly keeps the camera and its rounding out of the test.
        ui_map_view()->mouse_world_x = c.x;
        ui_map_view()->mouse_world_y = c.y;
        MapAxisState s = ui_map__axis_state();
        EXPECT_EQ(s.row, c.row) << c.what;
        EXPECT_EQ(s.col, c.col) << c.what;
        EXPECT_EQ(s.cell_index, c.cell) << c.what;
        EXPECT_EQ(s.row_gap, c.row_gap) << c.what;
        EXPECT_EQ(s.col_gap, c.col_gap) << c.what;
    }
    // A million rows by 3,000 columns: the last cell's index needs 64 bits and stays positive.
    outline_gaps_set_sizes(1000000, 3000);
    ui_map_view()->mouse_world_x = 2999.0f * 35.0f;
    ui_map_view()->mouse_world_y = 999999.0f * 35.0f;
    MapAxisState s = ui_map__axis_state();
    EXPECT_EQ(s.row, 999999);
    EXPECT_EQ(s.col, 2999);
    // This is 2,999,999,999, above the 32-bit signed maximum of 2,147,483,647. The LL suffixes
    // keep the expected product in 64 bits too.
    EXPECT_EQ(s.cell_index, 2999 + 3000LL * 999999LL);
}

// ---- A real map ---------------------------------------------------------------------------------

class MapViewOpenTest : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        ui_map_testing_reset();
        // A clock that stands still gives frames of dt 0.
        ui_map_testing_set_clock([] { return 5.0; });
        ui_map_register_hooks();
    }
    void TearDown() override
    {
        ui_map_testing_reset();
        OpenMapTest::TearDown();
    }
};

TEST_F(MapViewOpenTest, OpeningAMapRestoresItsBankedViewAndSizesTheSlots)
{
    open();
    MapView* v = ui_map_view();
    EXPECT_EQ(v->rows_count, 20);
    EXPECT_EQ(v->cols_count, 10);
    int64_t n = 0;
    ASSERT_NE(ui_map_heading_marks(1, &n), nullptr);
    EXPECT_EQ(n, 20);
    v->scale = v->target_scale = 2.5f;
    v->offset_x = v->target_offset_x = 77.0f;
    ui_map_update_view();
    // Away to another map and back: the view of this one comes back exactly.
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_NE(other, nullptr);
    Map copy = *other;
    ui_map_view_apply(&copy, UI_MAP_MODE_GRID);
    // Replaces the camera with other values, so the 2.5 and 77 checked below can only come from
    // the bank.
    v->scale = v->target_scale = 0.5f;
    v->offset_x = v->target_offset_x = -1.0f;
    open();
    EXPECT_EQ(v->scale, 2.5f);
    EXPECT_EQ(v->offset_x, 77.0f);
}

TEST_F(MapViewOpenTest, ReturningToAMapThroughTheWorkspaceBringsBackItsCamera)
{
    open();
    MapView* v = ui_map_view();
    v->scale = v->target_scale = 2.0f;
    v->offset_x = v->target_offset_x = 410.0f;
    v->offset_y = v->target_offset_y = 230.0f;
    ui_map_update_view();
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_NE(other, nullptr);
    // Keeps the id in a string of its own, so opening it again later does not depend on the map
    // pointer staying valid.
    std::string other_id = other->id;
    ui_open_map(other_id.c_str());
    ASSERT_STREQ(ctx->current_map_id, other_id.c_str());
    // Opening through the workspace differs here from a bare ui_map_view_apply(), which keeps the
    // present camera on a first visit.
    EXPECT_EQ(v->offset_x, -200.0f) << "a map without a banked view starts at the default";
    EXPECT_EQ(v->offset_y, -100.0f);
    v->offset_x = v->target_offset_x = 5.0f;
    // Banks the 5 under the other map before leaving it. The target was set too, so this update
    // does not ease it away.
    ui_map_update_view();
    ui_open_map(id.c_str());
    EXPECT_EQ(v->scale, 2.0f);
    EXPECT_EQ(v->offset_x, 410.0f);
    EXPECT_EQ(v->offset_y, 230.0f);
    ui_open_map(other_id.c_str());
    EXPECT_EQ(v->offset_x, 5.0f) << "and the other map's camera is its own";
}
