// ctest-labels: stylepanels
// The edit-cellframe panel headless over a real application database with a test clock: a
// size that is not a positive number, the two-press delete and its window, the name applied
// while typed, the picker's reports, and closing once the map changes.
#include "editors/ui_edit_cellframe_panel.h"

#include "editors/ui_color_picker_panel.h"
#include "maps/maps.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <math.h>
#include <stb/stb_ds.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

const char* kFrameId = "0000000a-0000-4000-8000-00000000000a";

// Runs the panel on a new current map holding one cellframe, named "Group" with text size 14.
// Tests change that frame through the panel or the colour hooks and read the result straight from
// the map.
class EditCellframe : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        p.init();
        ui_kit_testing_set_window_size(1280, 1400);
        ui_edit_cellframe_panel_init(&p.h.ctx);
        m = new_map(ctx, ws.c_str());
        ASSERT_TRUE(m);
        uuid_set(ctx->current_map_id, m->id);
        ASSERT_TRUE(g3_map_add_cellframe_with_id_indexed(m, kFrameId, 0, 0, 2, 2, 0, 0, 0, 0));
        frame()->name = create_text_from_char_string("Group");
        frame()->text_size = 14.0f;
        // Building the frame may mark the map and the context as changed; both flags are cleared
        // so that a set flag in a test comes from what the test did.
        m->dirty = 0;
        ctx->save_needed = 0;
    }
    void TearDown() override
    {
        g_color_target_hooks = {};
        g_edit_cellframe_panel_hooks = {};
        p.done();
        MapContextTest::TearDown();
    }
    // Looks the frame up afresh each time and gives null once the array is empty, so no pointer
    // into the array is held across a delete.
    Cellframe* frame() { return arrlen(m->cellframes) ? &m->cellframes[0] : nullptr; }
    void open()
    {
        // The way the map view opens it: a double click on the frame's header.
        ASSERT_TRUE(g_edit_cellframe_panel_hooks.show);
        g_edit_cellframe_panel_hooks.show(kFrameId);
        p.h.frame();
        p.h.frame();
    }
    Map* m = nullptr;
    PanelShapeHarness p;
};

TEST_F(EditCellframe, ASizeThatIsNotAPositiveNumberBecomesTwelve)
{
    // NAN fails every ordered comparison, so a plain "size <= 0" check would let it through, and
    // INFINITY passes a "size > 0" check; both need refusing as well.
    for (float bad : {0.0f, -3.0f, NAN, INFINITY}) {
        SCOPED_TRACE(bad);
        frame()->text_size = bad;
        open();
        // The replacement is written to the frame itself, not merely shown in the field.
        EXPECT_EQ(frame()->text_size, 12.0f);
        EXPECT_TRUE(p.shows("12"));
    }
}

TEST_F(EditCellframe, DeleteNeedsASecondPressWithinTwoSeconds)
{
    std::vector<double>& requests = panel_capture_frame_requests();
    open();
    // The first press at 10.0 arms until 12.0. The press at 12.1 is late and arms again until
    // 14.1, so the one at 14.0, 1.9 seconds later, deletes.
    p.at(10.0);
    p.click("Delete");
    // The captured value is a delay in seconds, not a clock time.
    EXPECT_EQ(requests, std::vector<double>{2.0}) << "an idle window wakes to show the arming end";
    p.at(12.1);
    p.click("Delete");  // too late: arms again
    ASSERT_TRUE(frame());
    EXPECT_TRUE(ui_edit_cellframe_panel_is_visible());
    p.at(14.0);
    p.click("Delete");
    EXPECT_EQ(arrlen(m->cellframes), 0);
    EXPECT_FALSE(ui_edit_cellframe_panel_is_visible());
    EXPECT_EQ(ctx->save_needed, 1);
}

TEST_F(EditCellframe, TheNameAndBoldApplyWhileEditedAndTheBufferWins)
{
    open();
    // No click comes first: opening the panel has already put the keyboard focus in the name
    // field.
    p.h.in.ctrl = 1;
    p.key(UI_KEY_A);
    p.h.in.ctrl = 0;
    p.key(UI_KEY_BACKSPACE);
    // An empty name is accepted and applied at once, without waiting for Enter or a change of
    // focus.
    EXPECT_STREQ(frame()->name.buffer, "");
    EXPECT_EQ(m->dirty, 1);
    EXPECT_EQ(ctx->save_needed, 1);
    p.type("Top");
    frame()->name = create_text_from_char_string("Renamed elsewhere");
    // Cleared so that the check below proves the next frame, which has no input, wrote the typed
    // "Top" back over the outside change.
    m->dirty = 0;
    p.h.frame();
    EXPECT_STREQ(frame()->name.buffer, "Top");
    EXPECT_EQ(m->dirty, 1);
    p.click("B");
    EXPECT_EQ(frame()->bold, 1);
}

TEST_F(EditCellframe, PickerReportsRecolourTheFrameUntilItIsGone)
{
    open();
    g_color_target_hooks.cellframe_set_bg_color(0xFF00FF00u);
    EXPECT_EQ(frame()->bg_color, 0xFF00FF00u);
    EXPECT_EQ(ctx->save_needed, 1);
    // Reset so that the repeated colour would show if it asked for another save.
    ctx->save_needed = 0;
    g_color_target_hooks.cellframe_set_bg_color(0xFF00FF00u);
    EXPECT_EQ(ctx->save_needed, 0) << "the same colour changes nothing";
    g_color_target_hooks.cellframe_set_text_color(0xFF0000FFu);
    EXPECT_EQ(frame()->text_color, 0xFF0000FFu);
    // Copies the id before new_map, since m may no longer be valid once a second map is added.
    std::string first = m->id;
    Map* other = new_map(ctx, ws.c_str());
    ASSERT_TRUE(other);
    uuid_set(ctx->current_map_id, other->id);
    m = map(first);  // the workspace's map list may have moved
    // The panel notices the changed current map while drawing, so a frame must run before it is
    // seen closed.
    p.h.frame();
    EXPECT_FALSE(ui_edit_cellframe_panel_is_visible()) << "a map switch closes it";
    // The slot is still set after the panel has closed, so a late report from the picker can
    // arrive; it must leave the old map's frame alone.
    g_color_target_hooks.cellframe_set_border_color(0xFF123456u);
    EXPECT_NE(frame()->border_color, 0xFF123456u);
}

}  // namespace
