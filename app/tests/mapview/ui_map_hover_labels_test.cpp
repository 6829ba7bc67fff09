// ctest-labels: chrome mapview viewright
// The free layout's hover tabs on a real open map: their slide in and out, the anchor they
// forget, the pin Escape releases, and a pinned tab that is a button the hover marks respect.
#include "mapview/ui_map_hover_labels.h"

#include "maps/maps_open.h"
#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_map_decoupled.h"
#include "mapview/ui_map_hover_flags.h"
#include "mapview/note_overlay.h"
#include "mapview/note_overlay_testing.h"
#include "mapview/piece_chain_store.h"
#include "support/hover_map_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <math.h>

static double g_tabs_now = 1.0;

class HoverLabelsTest : public HoverMapTest {
protected:
    void SetUp() override
    {
        HoverMapTest::SetUp();
        g3_map_set_decoupled(id.c_str(), 1);
        ui_map_hover_labels_reset();
        g_tabs_now = 1.0;
        ui_map_hover_labels_testing_set_clock([] { return g_tabs_now; });
        UiPanel* tabs = harness.panel("tabs", UiRect{0, 0, 800, 600}, UI_PF_UNDERLAY,
                                      [](UiContext* ctx, UiPanel*) { ui_map_draw_hover_axis_labels(ctx); });
        if (!ui_panel_is_visible(tabs)) ui_panel_show(tabs);
    }
    void TearDown() override
    {
        ui_map_hover_labels_testing_set_clock(nullptr);
        ui_map_hover_labels_reset();
        HoverMapTest::TearDown();
    }
    // The pointer over the middle of the free layout's item at (row, col).
    static void over_item(int row, int col)
    {
        float x, y;
        ui_map_cell_grid_top_left(row, col, &x, &y);
        const MapView* v = ui_map_view();
        float sx, sy;
        ui_map_world_to_screen(x + v->pitch_x * 0.5f, y + v->pitch_y * 0.5f, &sx, &sy);
        pointer(sx, sy);
    }
    void frames(double seconds, double step = 0.02)
    {
        for (double t = 0.0; t < seconds - 1e-9; t += step) {
            g_tabs_now += step;
            harness.frame();
        }
    }
};

TEST_F(HoverLabelsTest, TabsOpenOnAnItemAndAreForgottenShortlyAfterLeavingIt)
{
    const HoverAxisLabels* h = ui_map_hover_labels();
    over_item(2, 3);
    harness.frame();  // the first call only reads the clock

    frames(0.3);
    EXPECT_TRUE(h->anchor_valid);
    EXPECT_GT(h->row_reveal, 0.95f);
    EXPECT_GT(h->col_reveal, 0.95f);
    EXPECT_EQ(h->row_button_shown, 0) << "an unpinned tab is no button";

    pointer(-500.0f, -500.0f);  // off every item
    frames(0.26);
    EXPECT_TRUE(h->anchor_valid) << "still closing";
    frames(0.04);
    EXPECT_FALSE(h->anchor_valid);
    EXPECT_LT(h->row_reveal, 0.001f);

    // A stall counts as a tenth of a second: far from open.
    over_item(4, 4);
    harness.frame();
    g_tabs_now += 2.0;
    harness.frame();
    EXPECT_NEAR(h->row_reveal, 1.0f - expf(-1.0f), 1e-3f);
}

TEST_F(HoverLabelsTest, APinnedTabIsAButtonUntilEscape)
{
    HoverAxisLabels* h = ui_map_hover_labels();
    over_item(2, 3);
    harness.frame();
    frames(0.3);
    h->pinned = 1;
    harness.frame();
    ASSERT_EQ(h->row_button_shown, 1);
    ASSERT_EQ(h->col_button_shown, 1);
    uint64_t row_hash = h->anchor_row_hash;

    // Over the row tab: no cell is marked and the hand shows.
    pointer(h->row_button.x + 2.0f, h->row_button.y + 2.0f);
    harness.backend.cursors.clear();
    ui_map_hover_flags_apply(&harness.ctx);
    EXPECT_EQ(ui_map_view()->hover_cell, -1);
    EXPECT_EQ(marks(), 0);
    ASSERT_FALSE(harness.backend.cursors.empty());
    EXPECT_EQ(harness.backend.cursors.back(), UI_CURSOR_HAND);

    // Another item while pinned: the anchor stays.
    over_item(5, 6);
    frames(0.1);
    EXPECT_EQ(h->anchor_row_hash, row_hash);
    // Escape releases the pin in the same frame, and the tabs follow the pointer again.
    input_state()->escape_pressed = 1;
    g_tabs_now += 0.02;
    harness.frame();
    EXPECT_EQ(h->pinned, 0);
    EXPECT_NE(h->anchor_row_hash, row_hash);
    EXPECT_EQ(h->row_button_shown, 0);
    input_state()->escape_pressed = 0;
}

TEST_F(HoverLabelsTest, TabsWithdrawWhileAFreeLayoutGestureRuns)
{
    const HoverAxisLabels* h = ui_map_hover_labels();
    over_item(2, 3);
    harness.frame();
    frames(0.3);
    ASSERT_TRUE(h->anchor_valid);
    ui_map__dm_paint_begin(0.0f, 0.0f);
    frames(0.4);
    EXPECT_FALSE(h->anchor_valid) << "painting a cellframe: the tabs close";
    ui_map_decoupled_shutdown();
    frames(0.3);
    EXPECT_TRUE(h->anchor_valid) << "and come back once it ends";
}

TEST_F(HoverLabelsTest, TabsStayInForTheCellUnderANote)
{
    TempDir bodies;
    ASSERT_EQ(piece_chain_store_init(bodies.path().c_str()), 0);
    note_overlay_testing_reset();
    note_overlay_testing_set_window_size(800.0f, 600.0f);
    // A note centred on the view's centre, over the item there.
    ui_state = UI_STATE_MAP;
    input_state()->new_note_pressed = 1;
    ui_map_update_view();
    ui_state = UI_STATE_WORKSPACE;
    ASSERT_EQ(get_current_map()->notes_count, 1u);
    const HoverAxisLabels* h = ui_map_hover_labels();
    pointer(400.0f, 300.0f);
    MapAxisState s = ui_map__axis_state();
    ASSERT_TRUE(s.row >= 0 && s.col >= 0) << "an item lies under the note";
    harness.frame();
    frames(0.3);
    EXPECT_FALSE(h->anchor_valid);
    EXPECT_LT(h->row_reveal, 0.001f);
    // Beside the note the item's tabs open.
    over_item(5, 6);
    frames(0.3);
    EXPECT_TRUE(h->anchor_valid);
    note_overlay_testing_reset();
    note_overlay_testing_set_window_size(0.0f, 0.0f);
    piece_chain_store_shutdown();
}
