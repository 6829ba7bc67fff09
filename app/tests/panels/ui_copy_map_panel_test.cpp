// ctest-labels: panelshape mutations
// The copy-map panel headless over a real application database: the button's enabling, one copy
// per press through the frame loop's tick, and an empty name at every opening.
#include "panels/ui_copy_map_panel.h"

#include "maps/maps.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

namespace {

class CopyMapPanel : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        p.init();
        ui_copy_map_panel_init(&p.h.ctx);
        Map* m = new_map(ctx, ws.c_str());
        ASSERT_TRUE(m);
        m->name = create_text_from_char_string("Regions");
        uuid_set(ctx->current_map_id, m->id);
    }
    void TearDown() override
    {
        g_copy_map_panel_hooks = {};
        p.done();
        MapContextTest::TearDown();
    }
    int64_t maps_named(const char* name)
    {
        Workspace* w = &ctx->workspaces[0];
        int64_t n = 0;
        for (int64_t i = 0; i < arrlen(w->maps); i++) n += strcmp(w->maps[i].name.buffer, name) == 0;
        return n;
    }
    PanelShapeHarness p;
};

}  // namespace

TEST_F(CopyMapPanel, OnePressMakesOneCopyUnderTheTypedNameAndCloses)
{
    g_copy_map_panel_hooks.show(true);
    p.h.frame();
    EXPECT_TRUE(p.shows("Make a copy of this map."));
    EXPECT_FALSE(p.enabled("Copy Map")) << "no name yet";
    p.type("Regions copy");
    EXPECT_TRUE(p.enabled("Copy Map"));
    EXPECT_STREQ(g_copy_map_panel_hooks.pending_name(), "Regions copy");
    p.click("Copy Map");
    p.click("Copy Map");  // pressed again before the frame loop ran the first: records nothing
    ui_copy_map_panel_tick();
    EXPECT_FALSE(ui_copy_map_panel_is_visible());
    EXPECT_EQ(p.h.ctx.focus_id, UI_ID_NONE) << "typed keys stop going to the field";
    ui_copy_map_panel_tick();  // the request was cleared before the copy ran
    EXPECT_EQ(maps_named("Regions copy"), 1);
}

TEST_F(CopyMapPanel, AMapWithAnEmptyAxisCannotBeCopied)
{
    ui_copy_map_panel_show(false);
    p.h.frame();
    p.type("Anything");
    EXPECT_FALSE(p.enabled("Copy Map"));
    p.click("Copy Map");
    ui_copy_map_panel_tick();
    EXPECT_TRUE(ui_copy_map_panel_is_visible());
    EXPECT_EQ(maps_named("Anything"), 0);
}

TEST_F(CopyMapPanel, ReopeningEmptiesTheNameAndThePendingName)
{
    ui_copy_map_panel_show(true);
    p.h.frame();
    p.type("Draft");
    ui_copy_map_panel_hide();
    ui_copy_map_panel_show(true);
    p.h.frame();
    EXPECT_STREQ(ui_copy_map_panel_pending_name(), "");
    EXPECT_FALSE(p.shows("Draft")) << "the field is empty again";
    EXPECT_FALSE(p.enabled("Copy Map"));
}
