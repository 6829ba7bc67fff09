// ctest-labels: panelshape model
// The workspace-settings panel on the harness clock over a real database, as host so that each
// applied rename is one broadcast item: the half-second pause, typing on within it, an emptied
// field, a rename waiting when the panel hides, and the two presses of "Delete Workspace".
#include "panels/ui_workspace_settings_panel.h"

#include "maps/ui_workspace_hooks.h"
#include "maps/workspace.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

namespace {

class SettingsPanel : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        g_net_fakes.role = NET_ROLE_HOST;
        p.init();
        ui_workspace_settings_panel_init(&p.h.ctx);
        ui_workspace_requests = {};
        Text plans = create_text_from_char_string("Plans");
        ASSERT_TRUE(set_workspace_name_local(ctx, ws.c_str(), &plans));
        p.at(10.0);
        ui_workspace_settings_panel_show(ws.c_str(), "Plans");
        p.h.frame();  // the field takes the focus
    }
    void TearDown() override
    {
        ui_workspace_requests = {};
        g_ui_workspace_hooks = {};
        p.done();
        MapContextTest::TearDown();
    }
    // Rename broadcasts so far, and the stored name.
    int renames() const
    {
        int n = 0;
        for (const NetFakeItem& it : g_net_fakes.items) n += it.kind == NET_KIND_WORKSPACE && it.op == NET_MUT_OP_UPSERT;
        return n;
    }
    std::string stored_name()
    {
        get_all_workspaces(ctx);
        for (ptrdiff_t i = 0; i < arrlen(ctx->workspaces); i++)
            if (ws == ctx->workspaces[i].id) return ctx->workspaces[i].name.buffer;
        return "(gone)";
    }
    void frame_at(double t)
    {
        p.at(t);
        p.h.frame();
    }
    void type_at(double t, const std::string& s)
    {
        p.at(t);
        p.type(s);
    }
    PanelShapeHarness p;
};

}  // namespace

TEST_F(SettingsPanel, RenamesOnceHalfASecondAfterTheLastKeystroke)
{
    type_at(10.0, " A");
    frame_at(10.3);
    type_at(10.4, "B");  // typing on restarts the pause
    frame_at(10.85);
    EXPECT_EQ(renames(), 0);
    frame_at(10.9);
    EXPECT_EQ(renames(), 1);
    EXPECT_EQ(stored_name(), "Plans AB");
    frame_at(12.0);
    EXPECT_EQ(renames(), 1) << "applied once";
}

TEST_F(SettingsPanel, AnEmptiedFieldGetsTheSavedNameBack)
{
    p.at(10.0);
    for (int i = 0; i < 5; i++) p.key(UI_KEY_BACKSPACE);
    frame_at(10.6);
    EXPECT_EQ(renames(), 0);
    EXPECT_EQ(stored_name(), "Plans");
    // The field holds the saved name again: typing on extends it.
    type_at(11.0, "2");
    frame_at(11.5);
    EXPECT_EQ(renames(), 1);
    EXPECT_EQ(stored_name(), "Plans2");
}

TEST_F(SettingsPanel, ARenameWaitingWhenThePanelHidesIsAppliedOnce)
{
    type_at(10.0, "!");
    ui_workspace_settings_panel_hide();  // closed 0.1 s later: Escape, the close box or a switch
    EXPECT_EQ(renames(), 1);
    EXPECT_EQ(stored_name(), "Plans!");
    ui_hide_transient_panels();
    frame_at(11.0);
    EXPECT_EQ(renames(), 1);
    EXPECT_EQ(p.h.ctx.focus_id, UI_ID_NONE);
}

TEST_F(SettingsPanel, TwoPressesWithin750msDeleteAndThoseFurtherApartReArm)
{
    p.at(10.0);
    p.click("Delete Workspace");
    p.at(10.8);
    p.click("Delete Workspace");
    EXPECT_EQ(ui_workspace_requests.workspace_deleted, 0) << "800 ms apart: armed again by the second";
    EXPECT_TRUE(p.shows("Delete Workspace"));
    p.at(11.3);
    p.click("Delete Workspace");
    ASSERT_EQ(ui_workspace_requests.workspace_deleted, 1);
    EXPECT_STREQ(ui_workspace_requests.deleted_workspace_id, ws.c_str());

    // A rename waiting at the delete is dropped with the panel, not applied to a workspace
    // about to go.
    type_at(11.3, "x");
    ui_workspace_run_deleted_request(ctx);
    EXPECT_FALSE(ui_workspace_settings_panel_is_visible());
    EXPECT_EQ(renames(), 0);
    EXPECT_EQ(stored_name(), "(gone)");
}
