// ctest-labels: stylepanels
// The customise-map panel headless over a real application database: the steppers' bounds
// (sizes never below 1, paddings down to 0), rounding of a stored fraction, the save flag, the
// colour rows opening the picker, and snap switched on in free layout putting everything on the
// grid.
#include "panels/ui_customise_map_panel.h"

#include "editors/ui_color_picker_panel.h"
#include "editors/ui_color_picker_panel_testing.h"
#include "maps/maps.h"
#include "maps/maps_open.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

namespace {

// Each test starts from a new map with 100 by 100 cells and text size 12, the panel already drawn
// and the save flag clear, so a changed value or a set flag comes from the test's own input.
class CustomiseMap : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        // The harness comes first because both panels register with its UI context.
        p.init();
        ui_kit_testing_set_window_size(1280, 1400);  // the whole panel at the harness's large font
        ui_customise_map_panel_init(&p.h.ctx);
        ui_color_picker_panel_init(&p.h.ctx);
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_TRUE(m);
        uuid_set(ctx->current_map_id, m->id);
        ctx->style = MapStyle{};
        ctx->style.cell_width = ctx->style.cell_height = 100.0f;
        ctx->style.text_size = ctx->style.display_text_size = 12.0f;
        // Cleared after the map and style are set up, so that a later 1 can only come from what
        // happens next.
        ctx->save_needed = 0;
        g_customise_map_panel_hooks.show();
        p.h.frame();
        p.h.frame();  // refitted to its content
    }
    void TearDown() override
    {
        ui_color_picker_panel_hide();
        // The hook table is global and outlives the fixture, so it is emptied before the UI
        // context behind it goes.
        g_customise_map_panel_hooks = {};
        p.done();
        MapContextTest::TearDown();
    }
    // The n-th button drawn with this label ("-" or "+"), counting from 0 top to bottom.
    void press_nth(const char* label, int n)
    {
        // The pointers lead into the last frame's draw commands, so they are used before another
        // frame is drawn.
        std::vector<const UiCmd*> found;
        for (const UiCmd& c : p.h.backend.cmds)
            if (c.kind == UI_CMD_TEXT && std::string(c.as.text.str, c.as.text.len) == label) found.push_back(&c);
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_LT(n, (int)found.size()) << label;
        p.h.click(found[n]->as.text.x + 2.0f, found[n]->as.text.y - 4.0f);
    }
    PanelShapeHarness p;
};

// One press per case, from a start value near a bound: 5 minus a step stops at 1 for a cell size
// but at 0 for a padding, and 9995 plus a step stops at 10000.
TEST_F(CustomiseMap, SizesStopAtOneAndTheUpperBound)
{
    struct Case {
        const char* name;
        float start;
        const char* button;
        // Position among the buttons with the same label, top to bottom; number 3 is not pressed
        // here.
        int stepper;
        float* field;
        float want;
    } cases[] = {
        {"width minus on 5", 5.0f, "-", 0, &ctx->style.cell_width, 1.0f},
        {"height minus on 5", 5.0f, "-", 1, &ctx->style.cell_height, 1.0f},
        {"padding minus on 5", 5.0f, "-", 2, &ctx->style.horizontal_padding, 0.0f},
        {"label size minus on 1", 1.0f, "-", 4, &ctx->style.text_size, 1.0f},
        {"display size minus on 2", 2.0f, "-", 5, &ctx->style.display_text_size, 1.0f},
        {"width plus on 9995", 9995.0f, "+", 0, &ctx->style.cell_width, 10000.0f},
        {"width plus on 10000", 10000.0f, "+", 0, &ctx->style.cell_width, 10000.0f},
        {"label size plus on 13.6", 13.6f, "+", 4, &ctx->style.text_size, 16.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *c.field = c.start;
        ctx->save_needed = 0;
        // The field was written behind the panel's back, so a frame redraws it before the button
        // is looked up.
        p.h.frame();
        press_nth(c.button, c.stepper);
        EXPECT_EQ(*c.field, c.want);
        // A press that changes nothing must not ask for a save: minus on 1 and plus on 10000 leave
        // the flag at 0.
        EXPECT_EQ(ctx->save_needed, c.start == c.want ? 0 : 1);
    }
}

TEST_F(CustomiseMap, AStoredFractionShowsRoundedAndTypedDigitsAreHeld)
{
    ctx->style.text_size = 13.6f;
    // Height moves off 100 so that the text "100" below can only be found in the width field.
    ctx->style.cell_height = 90.0f;
    p.h.frame();
    EXPECT_TRUE(p.shows("14"));
    p.h.frame();
    const UiCmd* w = p.last_text("100");
    ASSERT_TRUE(w);
    p.h.click(w->as.text.x + 2.0f, w->as.text.y - 4.0f);
    // Ctrl+A selects the old 100, so the typed digits replace it; 12345 is then held at 10000, the
    // steppers' upper bound.
    p.h.in.ctrl = 1;
    p.key(UI_KEY_A);
    p.h.in.ctrl = 0;
    p.type("12345");
    EXPECT_EQ(ctx->style.cell_width, 10000.0f);
    EXPECT_EQ(ctx->save_needed, 1);
}

TEST_F(CustomiseMap, TheLabelColourRowOpensThePickerWhoseReportsMarkTheMap)
{
    // The lowest byte is red: 0xFF112233 reads as red 33, green 22, blue 11, alpha FF, hence
    // "#332211FF" below.
    ctx->style.text_color = 0xFF112233u;
    const UiCmd* l = p.last_text("LABEL COLOR");
    ASSERT_TRUE(l);
    p.h.click(l->as.text.x + 4.0f, l->as.text.y + 20.0f);
    ASSERT_TRUE(ui_color_picker_panel_is_visible());
    CpTestingState s = ui_color_picker_panel_testing_state();
    EXPECT_STREQ(s.target, "text-color-input");
    EXPECT_STREQ(s.hex, "#332211FF");
    p.h.frame();
    // Read again after a frame, so that the bar's position is the one just drawn.
    s = ui_color_picker_panel_testing_state();
    p.h.press(s.xb, s.yb + 1.0f), p.h.frame();
    p.h.release(), p.h.frame();
    // The top byte is alpha, and the press at the bar's left end brings it from FF to 0.
    EXPECT_EQ(ctx->style.text_color >> 24, 0u) << "alpha taken from the bar's left end";
    EXPECT_EQ(ctx->save_needed, 1);
}

TEST_F(CustomiseMap, SnapSwitchedOnInFreeLayoutPutsEverythingOnTheGrid)
{
    Map* m = get_current_map();
    ASSERT_TRUE(m);
    // Offsets of both signs, and a frame with one corner moved on each axis, so that snapping has
    // something to clear in both arrays.
    CellFreePos fp = {};
    fp.row_hash = fp.col_hash = 7;
    fp.frac_x = 0.25f, fp.frac_y = -0.25f;
    arrput(m->cell_free_positions, fp);
    Cellframe cf = {};
    cf.tl_frac_x = 0.3f, cf.br_frac_y = 0.4f;
    arrput(m->cellframes, cf);
    // Not in free layout: the switch only flips.
    p.click("Snap to Grid");
    EXPECT_EQ(ctx->style.snap_to_grid, 1);
    EXPECT_EQ(m->cell_free_positions[0].frac_x, 0.25f);
    p.click("Snap to Grid");
    EXPECT_EQ(ctx->style.snap_to_grid, 0);
    // Snap is off again here, so the next click is the off-to-on switch, this time in free layout.
    g3_map_set_decoupled(m->id, 1);
    p.click("Snap to Grid");
    EXPECT_EQ(ctx->save_needed, 1);
    EXPECT_EQ(m->cell_free_positions[0].frac_x, 0.0f);
    EXPECT_EQ(m->cell_free_positions[0].frac_y, 0.0f);
    EXPECT_EQ(m->cellframes[0].tl_frac_x, 0.0f);
    EXPECT_EQ(m->cellframes[0].br_frac_y, 0.0f);
    m->cell_free_positions[0].frac_x = 0.1f;
    p.click("Snap to Grid");  // switching it off leaves positions alone
    EXPECT_EQ(m->cell_free_positions[0].frac_x, 0.1f);
}

TEST_F(CustomiseMap, ShowingAgainMovesThePanelBackToTheCentre)
{
    UiPanel* panel = nullptr;
    for (uint32_t i = 0; i < p.h.ctx.panel_count; i++)
        if (strcmp(p.h.ctx.panels[i].name, "customise_map") == 0) panel = &p.h.ctx.panels[i];
    ASSERT_TRUE(panel);
    float x = panel->x;
    // Shifted as a drag would do; show() on the open panel must undo it.
    panel->x += 40.0f;
    g_customise_map_panel_hooks.show();
    EXPECT_EQ(panel->x, x);
    EXPECT_TRUE(p.shows("Customise Map"));
    g_customise_map_panel_hooks.hide();
    EXPECT_FALSE(g_customise_map_panel_hooks.is_visible());
}

}  // namespace
