// ctest-labels: mapview
// The text rectangles of the outline items on a real open map (20 rows, 10 columns) measured by
// the real text module: the gap before the grid, the widest label, a heading's reach back to the
// label band, and anchors on whole-unit pitches.
#include "mapview/ui_map_label_click.h"

#include "maps/ui_workspace_hooks.h"
#include "mapview/ui_map.h"
#include "shell/input.h"
#include "shell/input_testing.h"
#include "support/open_map_fixture.h"
#include "toolkit/gfx_text.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>
#include <math.h>

class LabelClickTest : public OpenMapTest {
protected:
    void SetUp() override
    {
        OpenMapTest::SetUp();
        ui_lib_runtime_init();
        ui = ui_lib_runtime_context();
        input_testing_reset();
        input_init();
        ui_map_testing_reset();
        ui_map_testing_set_clock([] { return 5.0; });
        ui_map_testing_set_window_size(800.0f, 600.0f);
        ui_map_register_hooks();
        open();
        ctx->style.text_size = 14.0f;
        zoom(0.5f);
    }
    void TearDown() override
    {
        ui_map_testing_reset();
        input_testing_reset();
        ui_lib_runtime_shutdown();
        OpenMapTest::TearDown();
    }
    void zoom(float s)
    {
        MapView* v = ui_map_view();
        v->scale = v->target_scale = s;
        v->offset_x = v->target_offset_x = 0.0f;
        v->offset_y = v->target_offset_y = 0.0f;
        ui_map_update_view();
    }
    static void pointer(float x, float y)
    {
        input_state()->pointer_x = x;
        input_state()->pointer_y = y;
    }
    // Window position of a world point.
    static float sx(float wx) { return roundf(wx * ui_map_view()->scale + 400.0f); }
    static float sy(float wy) { return roundf(wy * ui_map_view()->scale + 300.0f); }
    UiContext* ui = nullptr;
};

TEST_F(LabelClickTest, ARowLabelStartsOneGapBeforeTheGrid)
{
    // Scale 0.5, text size 14, DPI 1: s = 7 and the gap is 0.6 x 7 + 16 = 20.2 pixels.
    EXPECT_FLOAT_EQ(ui_map_label_gap(7.0f, 1.0f), 20.2f);
    float asc = ui_text_ascent(ui, 7.0f, 0);
    float right = sx(-35.0f) - 20.2f + asc / 2.0f;  // the anchor: the text runs left from it
    float y = sy(3.0f * 35.0f);
    pointer(right - 0.05f, y);
    EXPECT_TRUE(ui_map_cursor_on_outline_item(1, 3));
    pointer(right + 0.05f, y);
    EXPECT_FALSE(ui_map_cursor_on_outline_item(1, 3)) << "the gap itself is not the label";
    pointer(right - 0.05f, y + 40.0f);
    EXPECT_FALSE(ui_map_cursor_on_outline_item(1, 3)) << "another row's height";
    EXPECT_FALSE(ui_map_cursor_on_outline_item(1, -1));
}

TEST_F(LabelClickTest, EveryLabelIsAsLongAsTheWidestOne)
{
    const Label* shortest = get_label_with_index(1, 2);
    ASSERT_NE(shortest, nullptr);
    float s = 7.0f;
    float short_len = shortest->width * s / shortest->font_size;
    map_label_set_preview_text(1, hash_at(1, 9), "a label far longer than the others are");
    const Label* wide = get_label_with_index(1, 9);
    float wide_len = wide->width * s / wide->font_size;
    ASSERT_GT(wide_len, short_len + 20.0f);
    float right = sx(-35.0f) - ui_map_label_gap(s, 1.0f) + ui_text_ascent(ui, s, 0) / 2.0f;
    pointer(right - short_len - 10.0f, sy(2.0f * 35.0f));
    EXPECT_TRUE(ui_map_cursor_on_outline_item(1, 2)) << "past its own text, within the widest";
    pointer(right - wide_len - 1.0f, sy(2.0f * 35.0f));
    EXPECT_FALSE(ui_map_cursor_on_outline_item(1, 2));
}

TEST_F(LabelClickTest, AHeadingReachesBackToTheLabelBand)
{
    ASSERT_TRUE(heading_insert_at(1, 6, "Group"));
    for (int64_t i = 0; i < arrlen(axis_outline(1)->headings); i++) axis_outline(1)->headings[i].level = 1;
    float y = sy(6.0f * 35.0f);
    // Level 1: the heading's anchor is 600 world units further out than a label's.
    pointer(sx(-35.0f - 600.0f) - 25.0f, y);
    EXPECT_TRUE(ui_map_cursor_on_outline_item(1, 6)) << "on the heading's text";
    pointer(sx(-35.0f - 300.0f), y);
    EXPECT_TRUE(ui_map_cursor_on_outline_item(1, 6)) << "between its text and the labels";
    pointer(sx(-35.0f) + 0.5f * 600.0f + 5.0f, y);
    EXPECT_FALSE(ui_map_cursor_on_outline_item(1, 6)) << "no further than 600 x scale pixels back";
}

TEST_F(LabelClickTest, AnchorsSitOnWholeUnitPitches)
{
    ctx->style.cell_width = 25.7f;  // pitch 35.7: the outline draws columns every 35 units
    zoom(1.0f);
    float s = 14.0f;
    float h = ui_text_ascent(ui, s, 0) + fabsf(gfx_text_descent(gfx_text_get(), s, 0));
    float left = sx(9.0f * 35.0f) - h / 2.0f - 2.0f;  // column 9's rectangle at 35-unit anchors
    float y = sy(-35.0f) - 30.0f;
    pointer(left + 0.5f, y);
    EXPECT_TRUE(ui_map_cursor_on_outline_item(2, 9));
    pointer(left - 0.5f, y);
    EXPECT_FALSE(ui_map_cursor_on_outline_item(2, 9));
}
