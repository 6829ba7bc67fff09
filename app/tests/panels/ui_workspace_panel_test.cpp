// ctest-labels: mapcreate panelshape
// The home panel headless at the program's base font: the logo reduced to 37 px by its box
// filter, the selector's name and the inert "+ Map" without a workspace, the list's rows (the
// current one inert, a pick recorded for the frame loop, the host's section and its title), a
// logo drag stopped at the window's top, the demo button only with demos, and a map opening
// hiding the panel and closing the list.
#include "panels/ui_workspace_panel.h"

#include "collab/qel_net_gns.h"
#include "panels/ui_add_map_panel.h"
#include "panels/ui_map_create.h"
#include "shell/g3_testing.h"
#include "shell/prebuilt_seed.h"
#include "support/panel_shape_harness.h"
#include "support/temp_dir.h"
#include "toolkit/ui_kit.h"

#include <stb/stb_ds.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class WorkspacePanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        g3_testing_reset();
        p.h.init(4096, 1u << 20, 1.0f, 11.0f);  // the program's base font: the logo band is 37 px
        p.h.ctx.backend.icon_create = [](void*, const UiIconDesc*) -> uint64_t { return 5; };
        p.h.ctx.backend.icon_destroy = [](void*, uint64_t) {};
        ui_kit_testing_set_window_size(1280, 800);
        ui_panel_ops_testing_reset();
        ui_workspace_hooks_testing_reset();
        p.h.ctx.backend.image_create = [](void*, const UiImageDesc*) -> uint64_t { return 7; };
        ui_workspace_requests = {};
        ui_state = UI_STATE_WORKSPACE;
        prebuilt_installed_refresh(dir.path().c_str());
        g_workspace_panel_hooks.prebuilt_installed_count = prebuilt_installed_count;  // as the shell fills it
        ui_workspace_panel_init(&p.h.ctx);
        ui_add_map_panel_init(&p.h.ctx);
        ui_workspace_panel_tick();
        p.h.frame();
    }
    void TearDown() override
    {
        ui_workspace_panel_shutdown();
        ui_workspace_requests = {};
        ui_state = UI_STATE_WORKSPACE;
        prebuilt_installed_refresh(dir.path().c_str());
        p.done();
        g3_testing_reset();
    }
    Workspace* add(Workspace** list, const char* id, const char* name)
    {
        Workspace w = {};
        uuid_set(w.id, id);
        w.name = create_text_from_char_string(name);
        arrput(*list, w);
        return &(*list)[arrlen(*list) - 1];
    }
    void open_list()
    {
        p.click("Select Workspace");
        p.h.frame();
    }
    TempDir dir;
    PanelShapeHarness p;
};

const char* const A = "aaaaaaaa-0000-4000-8000-000000000001";
const char* const B = "bbbbbbbb-0000-4000-8000-000000000002";
const char* const H = "cccccccc-0000-4000-8000-000000000003";

}  // namespace

TEST(WorkspacePanelLogo, ABoxFilterAveragesEachBoxAndTheLogoIs37PixelsHigh)
{
    // A 2 x 2 checker of black and white reduces to its mean.
    const uint8_t checker[16] = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
    uint8_t one[4] = {};
    logo_downsample(checker, 2, 2, one, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(one, one + 4), (std::vector<uint8_t>{128, 128, 128, 255}));
    // 3 columns to 2: boxes of one and two source pixels.
    const uint8_t row[12] = {10, 10, 10, 10, 20, 20, 20, 20, 31, 31, 31, 31};
    uint8_t two[8] = {};
    logo_downsample(row, 3, 1, two, 2, 1);
    EXPECT_EQ(two[0], 10);
    EXPECT_EQ(two[4], 26) << "(20 + 31 + 1) / 2";
    int32_t w = 0, h = 0;
    uint8_t* px = ui_workspace_logo_decode(&w, &h);
    ASSERT_TRUE(px) << "the embedded artwork decodes";
    ui_workspace_logo_free(px);
    EXPECT_GT(h, 37) << "large enough to be reduced";
}

TEST_F(WorkspacePanel, WithoutAWorkspaceTheSelectorAsksForOneAndPlusMapIsInert)
{
    int32_t w = 0, h = 0;
    ui_workspace_panel_logo_size(&w, &h);
    EXPECT_EQ(h, 37);
    EXPECT_TRUE(ui_kit_panel_is_visible(ui_workspace_panel()));
    EXPECT_TRUE(p.shows("Select Workspace"));
    ASSERT_TRUE(p.shows("+ Map"));
    EXPECT_EQ(p.last_text("+ Map")->as.text.color, p.h.ctx.theme.text_muted);
    p.click("+ Map");
    EXPECT_FALSE(ui_add_map_panel_is_visible());

    G3Context* g3 = g3_context();
    add(&g3->workspaces, A, "Alpha");
    uuid_set(g3->current_workspace_id, A);
    p.h.frame();
    EXPECT_TRUE(p.shows("Alpha"));
    set_add_map_name("left over");
    p.click("+ Map");
    EXPECT_TRUE(ui_add_map_panel_is_visible());
    EXPECT_STREQ(add_map_pending()->name.buffer, "") << "every opening starts from an empty record";
}

TEST_F(WorkspacePanel, TheListsCurrentRowIsInertAndAnotherRowIsRecordedForTheFrameLoop)
{
    G3Context* g3 = g3_context();
    add(&g3->workspaces, A, "Alpha");
    add(&g3->workspaces, B, "Beta");
    uuid_set(g3->current_workspace_id, A);
    p.h.frame();
    p.click("Alpha");  // the selector
    p.h.frame();
    ASSERT_TRUE(ui_kit_panel_is_visible(ui_workspace_dropdown_panel()));
    EXPECT_TRUE(p.shows("Switch between your workspaces, or make a new one."));
    EXPECT_TRUE(p.shows("+ Workspace"));
    p.click("Alpha");  // the list's row of the current workspace
    EXPECT_EQ(ui_workspace_requests.switch_workspace, 0);
    EXPECT_TRUE(ui_kit_panel_is_visible(ui_workspace_dropdown_panel())) << "the list stays open";
    p.click("Beta");
    EXPECT_EQ(ui_workspace_requests.switch_workspace, 1);
    EXPECT_STREQ(ui_workspace_requests.switch_workspace_id, B);
    EXPECT_EQ(ui_workspace_requests.switch_to_host_workspace, 0);
    EXPECT_STREQ(g3->current_workspace_id, A) << "not switched inside the frame";
    p.h.frame();
    EXPECT_FALSE(ui_kit_panel_is_visible(ui_workspace_dropdown_panel()));
}

TEST_F(WorkspacePanel, AParticipantSeesTheHostsWorkspaceAndTheRemoteTitle)
{
    G3Context* g3 = g3_context();
    add(&g3->workspaces, A, "Alpha");
    add(&g3->host_workspaces, H, "Shared");
    uuid_set(g3->current_workspace_id, H);
    g3->viewing_host_workspace = 1;
    p.h.frame();
    EXPECT_TRUE(p.shows("Shared")) << "looked up in the host's list";
    p.click("Shared");
    p.h.frame();
    EXPECT_TRUE(p.shows("Remote")) << "a host that sent no name";
    snprintf(net_state_get()->host_name, sizeof net_state_get()->host_name, "%s", "Ada");
    p.h.frame();
    EXPECT_TRUE(p.shows("Remote (Ada)"));
    p.click("Alpha");
    EXPECT_STREQ(ui_workspace_requests.switch_workspace_id, A);
    EXPECT_EQ(ui_workspace_requests.switch_to_host_workspace, 0);
}

TEST_F(WorkspacePanel, ADragByTheLogoStopsAtTheWindowsTop)
{
    UiRect r = ui_panel_rect(ui_workspace_panel());
    float x = r.x + 20.0f, y = r.y + 20.0f;  // inside the logo band
    p.h.mouse(x, y);
    p.h.frame();
    p.h.press(x, y);
    p.h.frame();
    p.h.mouse(x + 30.0f, -400.0f);
    p.h.frame();
    UiRect moved = ui_panel_rect(ui_workspace_panel());
    EXPECT_EQ(moved.y, 0.0f);
    EXPECT_EQ(moved.x, r.x + 30.0f);
    p.h.release();
    p.h.frame();
}

TEST_F(WorkspacePanel, TheFirstShowCentresThePanelAtTheHeightItsContentTakes)
{
    // Shown first at its created height, it grows to its content in its first frames; it stays
    // centred, so the selector row cannot hang below the window at a large interface scale.
    p.h.frame();
    p.h.frame();
    UiRect r = ui_panel_rect(ui_workspace_panel());
    ASSERT_GT(r.h, 200.0f) << "the logo band, the tile and two rows of buttons";
    EXPECT_NEAR(r.y + r.h * 0.5f, 400.0f, 1.0f);
    EXPECT_NEAR(r.x + r.w * 0.5f, 640.0f, 1.0f);
    // Moved by the user, it stays where it was put when it grows again.
    ui_panel_set_pos(ui_workspace_panel(), UiVec2{10.0f, 20.0f});
    ui_panel_set_min_height(ui_workspace_panel(), 50.0f);
    p.h.frame();
    p.h.frame();
    EXPECT_EQ(ui_panel_rect(ui_workspace_panel()).y, 20.0f);
}

TEST_F(WorkspacePanel, TheDemoButtonShowsOnlyWithDemosInstalled)
{
    auto selector_x = [&] { return p.last_text("Select Workspace")->as.text.x; };
    float whole = selector_x();
    ASSERT_EQ(mkdir(dir.file("prebuilt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("prebuilt/demo").c_str(), 0755), 0);
    prebuilt_installed_refresh(dir.path().c_str());
    p.h.frame();
    EXPECT_GT(selector_x(), whole) << "the selector gives room to the demo button";
}

TEST_F(WorkspacePanel, AnOpenMapHidesThePanelAndClosesTheListAndLeavingShowsItInPlace)
{
    G3Context* g3 = g3_context();
    add(&g3->workspaces, A, "Alpha");
    p.h.frame();
    open_list();
    ASSERT_TRUE(ui_kit_panel_is_visible(ui_workspace_dropdown_panel()));
    ui_panel_set_pos(ui_workspace_panel(), UiVec2{40.0f, 50.0f});
    ui_state = UI_STATE_MAP;
    ui_workspace_panel_tick();
    EXPECT_FALSE(ui_kit_panel_is_visible(ui_workspace_panel()));
    EXPECT_FALSE(ui_kit_panel_is_visible(ui_workspace_dropdown_panel()));
    EXPECT_EQ(p.h.ctx.dd.open_id, UI_ID_NONE);
    ui_state = UI_STATE_WORKSPACE;
    ui_workspace_panel_tick();
    EXPECT_TRUE(ui_kit_panel_is_visible(ui_workspace_panel()));
    EXPECT_EQ(ui_panel_rect(ui_workspace_panel()).x, 40.0f) << "not centred again";
}

namespace {

// Where each drawing of `s` can show: its start and the clip the open scissors leave it, with
// the right edge of the last icon drawn before it and the left edge of the first one after it.
struct Drawn {
    float x, clip_l, clip_r, icon_before_r, icon_after_l;
};

std::vector<Drawn> drawings(const std::vector<UiCmd>& cmds, const std::string& s)
{
    std::vector<Drawn> out;
    std::vector<UiRect> clips;
    float icon_r = -1e9f;
    for (size_t i = 0; i < cmds.size(); i++) {
        const UiCmd& c = cmds[i];
        if (c.kind == UI_CMD_SCISSOR_PUSH || c.kind == UI_CMD_SCISSOR_PUSH_OVERLAY) clips.push_back(c.as.scissor.rect);
        if (c.kind == UI_CMD_SCISSOR_POP && !clips.empty()) clips.pop_back();
        if (c.kind == UI_CMD_ICON) icon_r = c.as.icon.rect.x + c.as.icon.rect.w;
        if (c.kind != UI_CMD_TEXT || std::string(c.as.text.str, c.as.text.len) != s) continue;
        Drawn d = {c.as.text.x, -1e9f, 1e9f, icon_r, 1e9f};
        for (const UiRect& r : clips) {
            d.clip_l = std::max(d.clip_l, r.x);
            d.clip_r = std::min(d.clip_r, r.x + r.w);
        }
        for (size_t j = i + 1; j < cmds.size(); j++)
            if (cmds[j].kind == UI_CMD_ICON) {
                d.icon_after_l = cmds[j].as.icon.rect.x;
                break;
            }
        out.push_back(d);
    }
    return out;
}

}  // namespace

TEST_F(WorkspacePanel, ALongNameStaysInsideTheSelectorAndItsListRow)
{
    const std::string long_name = "Quarterly Regional Planning Workspace for the Northern Division 2027";
    G3Context* g3 = g3_context();
    add(&g3->workspaces, A, long_name.c_str());
    uuid_set(g3->current_workspace_id, A);
    p.h.frame();
    UiRect panel = ui_panel_rect(ui_workspace_panel());
    p.h.click(panel.x + 0.5f * panel.w, panel.y + panel.h - 18.0f);  // the selector's row
    p.h.frame();
    std::vector<Drawn> d = drawings(p.h.backend.cmds, long_name);
    ASSERT_EQ(d.size(), 2u) << "the selector and the list's row";
    // The selector: the name starts after the chevron and is cut inside the panel.
    EXPECT_GE(d[0].x, d[0].icon_before_r) << "not over the chevron";
    EXPECT_GE(d[0].clip_l, d[0].icon_before_r);
    EXPECT_LE(d[0].clip_r, panel.x + panel.w);
    // The row: the name starts inside its button and is cut before the gear.
    UiRect list = ui_panel_rect(ui_workspace_dropdown_panel());
    EXPECT_GE(d[1].x, list.x);
    EXPECT_GE(d[1].clip_l, list.x);
    EXPECT_LE(d[1].clip_r, d[1].icon_after_l) << "not over the gear";
    // A short name keeps its centred place.
    g3->workspaces[0].name = create_text_from_char_string("Alpha");
    p.h.frame();
    const UiCmd* alpha = p.last_text("Alpha");
    ASSERT_TRUE(alpha);
    EXPECT_GT(alpha->as.text.x, list.x + 0.25f * list.w) << "centred, not moved to the left";
}
