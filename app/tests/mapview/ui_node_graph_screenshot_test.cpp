// ctest-labels: nodegraph
// The program's own callbacks run by the real window layer under Xvfb on the installed demo
// workspace: the window starts on the node graph (test-tmp/nodegraph.png), the pointer moves
// over the card "Teams by project status" and clicks its "Open", the map opens (test-tmp/nodegraph_open.png), and a
// close request ends the run with 0. Both pictures are kept for a person to look at.
#include "mapview/ui_node_graph.h"

#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "shell/ui_prebuilt_panel.h"
#include "support/gl_driver.h"
#include "support/temp_dir.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

static struct {
    SappDesc app;
    uint64_t frames;
    std::string dir;
    std::vector<std::string> titles;
    int wires;
    float open_x, open_y;
    uint64_t click_at;
    bool graph_shown;
    bool map_opened;
    int shots_rc[2];
    uint64_t wait_from;  // SDL ticks when the wait for the opened map began
    uint64_t quit_at;    // the frame that ends the run, once the second picture is taken
} t;

static void push_mouse(uint32_t type, float x, float y)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.windowID = (uint32_t)sapp_window_id();
        e.motion.x = (int)x;
        e.motion.y = (int)y;
    } else {
        e.button.windowID = (uint32_t)sapp_window_id();
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = (int)x;
        e.button.y = (int)y;
    }
    SDL_PushEvent(&e);
}

static int shot(const char* name)
{
    std::string cmd = "import -window root " + t.dir + "/" + name + " 2>&1";
    return system(cmd.c_str());
}

static void test_frame(void)
{
    uint64_t n = t.frames++;
    t.app.frame_cb();
    if (n == 0) gl_driver_keep_loaded();
    // Every frame is drawn: the test waits in frames, not in wake-ups.
    sapp_request_frame();
    if (n == 5) {
        for (int32_t i = 0; i < ng_node_count(); i++) t.titles.push_back(ng_node(i)->title);
        t.wires = ng_wire_count();
        t.graph_shown = ui_node_graph_panel() && ui_panel_is_visible(ui_node_graph_panel());
        t.shots_rc[0] = shot("nodegraph.png");
        const NgNode* first = nullptr;
        for (int32_t i = 0; i < ng_node_count(); i++)
            if (std::string(ng_node(i)->title) == "Teams by project status") first = ng_node(i);
        if (!first) return;
        // Over the card's header; it expands over the next frames.
        float px, py, z;
        ng_get_transform(&px, &py, &z);
        float cx = first->x * z + px, cy = first->y * z + py;
        SDL_WarpMouseInWindow(nullptr, (int)(cx + 200 * z), (int)(cy + 25 * z));
        push_mouse(SDL_MOUSEMOTION, cx + 200 * z, cy + 25 * z);
        // Open: 8 in from the left, in the middle of the 44-unit body once fully expanded.
        t.open_x = cx + 40 * z;
        t.open_y = cy + (50 + 22) * z;
    } else if (n == 40 && t.open_x > 0) {
        SDL_WarpMouseInWindow(nullptr, (int)t.open_x, (int)t.open_y);
        push_mouse(SDL_MOUSEMOTION, t.open_x, t.open_y);
    } else if (n == 45 && t.open_x > 0) {
        push_mouse(SDL_MOUSEBUTTONDOWN, t.open_x, t.open_y);
    } else if (n == 47 && t.open_x > 0) {
        push_mouse(SDL_MOUSEBUTTONUP, t.open_x, t.open_y);
    } else if (n >= 120 && !t.quit_at) {
        // The map opens through the database workers: wait for it in frames, bounded in time,
        // so a loaded machine does not take the picture before the map has arrived.
        if (!t.wait_from) t.wait_from = SDL_GetTicks64();
        t.map_opened = !uuid_is_none(g3_context()->current_map_id) && ui_state == UI_STATE_MAP &&
                       g3_context()->map_ready &&
                       !(ui_node_graph_panel() && ui_panel_is_visible(ui_node_graph_panel()));
        if (t.map_opened || SDL_GetTicks64() - t.wait_from > 30000) {
            t.shots_rc[1] = shot("nodegraph_open.png");
            t.quit_at = n + 2;
        }
    } else if (t.quit_at && n == t.quit_at) {
        sapp_request_quit();
    }
}

TEST(NodeGraphProgram, StartsOnTheGraphAndOpensTheFirstMap)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    TempDir tmp;
    const char* keep = getenv("BRINDLECOT_TEST_TMP");
    t.dir = keep ? keep : tmp.path();
    // The demo's own window: its folder, installed as a first start installs it.
    prebuilt_seed(tmp.path().c_str());
    std::string demo = tmp.path() + "/prebuilt/" + PREBUILT_DEMO_NAME;
    ui_prebuilt_panel_set_launcher([](const char*) { return true; });
    const char* argv[] = {"brindlecot", "--data-dir", demo.c_str(), nullptr};
    t.app = sokol_main(3, (char**)argv);
    SappDesc desc = t.app;
    desc.frame_cb = test_frame;
    desc.width = 1280;
    desc.height = 800;
    ASSERT_EQ(sapp_run(&desc), 0);
    ui_prebuilt_panel_set_launcher(nullptr);

    EXPECT_TRUE(t.graph_shown);
    std::sort(t.titles.begin(), t.titles.end());
    EXPECT_EQ(t.titles, (std::vector<std::string>{"Milestones by project status", "Regions by priority",
                                                  "Teams by project status"}));
    EXPECT_EQ(t.wires, 1);
    EXPECT_TRUE(t.map_opened) << "the first card's Open opened its map";
    EXPECT_EQ(t.shots_rc[0], 0);
    EXPECT_EQ(t.shots_rc[1], 0);
}
