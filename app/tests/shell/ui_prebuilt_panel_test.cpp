// ctest-labels: demo shell ui
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "shell/ui_prebuilt_panel.h"
#include "support/db_fixture.h"
#include "support/ui_harness.h"
#include "toolkit/ui_kit_testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

// Runs the panel of ready-made workspaces against a temporary data directory and a launcher that
// opens nothing. Choosing an entry only stores its index as pending; the later flush calls the
// launcher, then closes the panel or, on failure, keeps it open. The fake launcher and the tests
// share two file-level variables, which the fixture resets before each test. The last test needs
// no panel and checks the separate decision to open the demo by itself.
static std::vector<std::string> s_launched;
static bool s_launch_ok = true;
static bool fake_launch(const char* dir)
{
    s_launched.push_back(dir);
    return s_launch_ok;
}

class PrebuiltPanel : public DbTest {
protected:
    UiHarness h;
    void SetUp() override
    {
        DbTest::SetUp();
        s_launched.clear();
        s_launch_ok = true;
        // Created out of order, so the sorted list can't come from creation order; the dot folder
        // must not be listed.
        for (const char* n : {"b", "A", ".cache"}) {
            ASSERT_EQ(system(("mkdir -p '" + dir_.file("prebuilt/") + n + "'").c_str()), 0);
        }
        h.init();
        ui_kit_testing_set_window_size(1280, 800);
        ui_prebuilt_panel_init(&h.ctx);
        ui_prebuilt_panel_set_launcher(fake_launch);
    }
    void TearDown() override
    {
        ui_prebuilt_panel_set_launcher(nullptr);
        DbTest::TearDown();
    }
    const UiCmd* text(const std::string& s)
    {
        // The result points into the harness's command list, so use it before another frame is
        // drawn. The text carries its own length, hence the string built from pointer and length.
        for (const UiCmd& c : h.backend.cmds)
            if (c.kind == UI_CMD_TEXT && std::string(c.as.text.str, c.as.text.len) == s) return &c;
        return nullptr;
    }
};

TEST_F(PrebuiltPanel, ShowsTheInstalledDemosSortedAndOpensTheClickedOneInANewWindow)
{
    EXPECT_FALSE(ui_prebuilt_panel_is_visible());
    ui_prebuilt_panel_show(db_);
    ASSERT_TRUE(ui_prebuilt_panel_is_visible());
    UiRect r = ui_panel_rect(ui_prebuilt_panel());
    // Half of the 1280 set in SetUp.
    EXPECT_NEAR(r.x + r.w / 2, 640.0f, 1.0f);  // centred in the window
    h.frame();
    ASSERT_TRUE(text("Pre-Built Workspaces"));
    ASSERT_TRUE(text("Ready-made workspaces. Opens in a new window."));
    const UiCmd* a = text("A");
    const UiCmd* b = text("b");
    ASSERT_TRUE(a && b);
    EXPECT_LT(a->as.text.y, b->as.text.y);
    EXPECT_FALSE(text(".cache"));
    EXPECT_TRUE(ui_prebuilt_panel_hit_test(r.x + 1, r.y + 1));
    // The right edge is exclusive: x + w is already outside.
    EXPECT_FALSE(ui_prebuilt_panel_hit_test(r.x + r.w, r.y));

    h.click(b->as.text.x, b->as.text.y);
    // Index 1 is "b", since "A" sorts to 0. Nothing has been launched yet.
    ASSERT_EQ(ui_prebuilt_panel_pending(), 1);
    ui_prebuilt_panel_flush(db_);
    ASSERT_EQ(s_launched.size(), 1u);
    EXPECT_EQ(s_launched[0], dir_.path() + "/prebuilt/b");
    EXPECT_FALSE(ui_prebuilt_panel_is_visible());
    EXPECT_EQ(ui_prebuilt_panel_pending(), -1);
}

TEST_F(PrebuiltPanel, FirstChoiceOfAFrameWinsAndAFailedLaunchKeepsThePanelOpen)
{
    ui_prebuilt_panel_show(db_);
    // Calls the selection callback directly, twice before one flush; index 1, "b", must survive
    // the later 0.
    pp_on_select(1, nullptr);
    pp_on_select(0, nullptr);
    s_launch_ok = false;
    ui_prebuilt_panel_flush(db_);
    ASSERT_EQ(s_launched.size(), 1u);
    EXPECT_EQ(s_launched[0], dir_.path() + "/prebuilt/b");
    EXPECT_TRUE(ui_prebuilt_panel_is_visible());
    ui_prebuilt_panel_flush(db_);  // nothing pending: nothing more
    EXPECT_EQ(s_launched.size(), 1u);
    // A folder added by hand shows up at the next show.
    ASSERT_EQ(system(("mkdir -p '" + dir_.file("prebuilt/a") + "'").c_str()), 0);
    // Showing again rereads the folder, giving A, a, b, so "a" is at index 1.
    ui_prebuilt_panel_show(db_);
    ASSERT_EQ(prebuilt_installed_count(), 3);
    EXPECT_STREQ(prebuilt_installed_name_at(1), "a");
}

TEST(DemoDecision, OpensTheInstalledDemoFromTheMainInstallOnly)
{
    TempDir d;
    char folder[MAIN_DATA_DIR_CAP];
    prebuilt_installed_refresh(d.path().c_str());
    EXPECT_FALSE(app_prebuilt_autoopen_decide(d.path().c_str(), folder));  // not installed
    ASSERT_EQ(system(("mkdir -p '" + d.file("prebuilt/" PREBUILT_DEMO_NAME) + "'").c_str()), 0);
    // The installed list is read again, as the folder was made after the first refresh.
    prebuilt_installed_refresh(d.path().c_str());
    ASSERT_TRUE(app_prebuilt_autoopen_decide(d.path().c_str(), folder));
    EXPECT_EQ(std::string(folder), d.path() + "/prebuilt/" PREBUILT_DEMO_NAME);
    // The demo's own window decides nothing, in any letter case.
    std::string demo_dir = folder;
    // demo_dir is a copy because folder is also this call's output buffer.
    EXPECT_FALSE(app_prebuilt_autoopen_decide(demo_dir.c_str(), folder));
    EXPECT_FALSE(app_prebuilt_autoopen_decide("/x/PREBUILT/" PREBUILT_DEMO_NAME "/", folder));
    // A data directory of 500 characters leaves no room for the demo's folder.
    std::string long_dir = "/" + std::string(499, 'd');
    EXPECT_FALSE(app_prebuilt_autoopen_decide(long_dir.c_str(), folder));
    // A refusal for lack of room leaves an empty string, not a cut path.
    EXPECT_EQ(folder[0], 0);
}
