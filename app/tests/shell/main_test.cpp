// ctest-labels: wiring shell demo filesafety testgaps
// The program's own callbacks run by the real window layer under Xvfb, with key events
// injected into the window system's queue: what a user's key presses reach.
#include "axes/headings.h"
#include "axes/labels.h"
#include "axes/ui_edit_label_panel.h"
#include "collab/net.h"
#include "collab/net_mutation.h"
#include "mapview/ui_node_graph.h"
#include "maps/ui.h"
#include "maps/ui_workspace_hooks.h"
#include "panels/ui_workspace_panel.h"
#include "shell/g3.h"
#include "shell/input.h"
#include "shell/input_dispatch.h"
#include "shell/keybind.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "shell/ui_controls_panel.h"
#include "shell/ui_prebuilt_panel.h"
#include "support/gl_driver.h"
#include "support/temp_dir.h"
#include "toolkit/gfx_svg.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Under LeakSanitizer this in-process run ends with two 56-byte blocks allocated inside
// DuckDB's bundled allocator (per-thread records near its thread-specific data) once the UI
// has drawn a panel; the same program run as its own process (startup_test) exits without a
// report. DuckDB's own allocations are left out here; ours stay reported.
extern "C" const char* __lsan_default_suppressions(void) { return "leak:libduckdb.so\n"; }

struct KeySeen {
    uint64_t frame;
    int key_code;
    uint32_t modifiers;
    bool new_note_after;
};

static struct {
    SappDesc app;
    uint64_t frames;
    int pointer_waits;
    int saves;
    std::vector<KeySeen> keys;
    bool ui_ctrl_in_key_frame;
    uint8_t ui_keys_ctrl_frame_count;
    bool controls_open;
    std::string screenshot;
    int screenshot_rc;
    std::vector<std::string> launched;
    int graph_clears;
    bool reload_consumed;
    bool demo_shown, demo_listed, demo_hidden_by_escape, demo_hit;
    std::vector<std::string> kinds;  // the names registered for the kinds peers send
    bool net_wired = false;          // the mutation senders, outbox test and message rows
    bool axis_edits_wired;           // the heading, selection and Edit Label slots are filled
} t;

// A motion event in the queue itself: a warped pointer's motion comes back from the X server
// whenever it comes, which on a loaded machine can be a frame too late.
static void push_motion(int x, int y)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = (uint32_t)sapp_window_id();
    e.motion.x = x;
    e.motion.y = y;
    SDL_PushEvent(&e);
}

static void push_key(SDL_Keycode sym, bool down, uint16_t mod)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    e.key.windowID = (uint32_t)sapp_window_id();
    SDL_PushEvent(&e);
}

// Ctrl held over the whole burst; the same frame's queue holds every event.
static void push_ctrl_burst(void)
{
    SDL_SetModState(KMOD_LCTRL);
    push_key(SDLK_LCTRL, true, KMOD_LCTRL);
    push_key(SDLK_s, true, KMOD_LCTRL);
    push_key(SDLK_s, false, KMOD_LCTRL);
    push_key(SDLK_n, true, KMOD_LCTRL);
    push_key(SDLK_n, false, KMOD_LCTRL);
    push_key(SDLK_z, true, KMOD_LCTRL);
    push_key(SDLK_z, false, KMOD_LCTRL);
}

// Three quarters across and down the window, in window points: no panel stands there.
static void pointer_target(int* x, int* y)
{
    float points = sapp_dpi_scale() > 0.0f ? 1.0f / sapp_dpi_scale() : 1.0f;
    *x = (int)(sapp_widthf() * points * 0.75f);
    *y = (int)(sapp_heightf() * points * 0.75f);
}

// Whether SDL sees the pointer in the window where step 0 put it.
static bool pointer_in_place(void)
{
    int x = 0, y = 0, tx = 0, ty = 0;
    SDL_GetMouseState(&x, &y);
    pointer_target(&tx, &ty);
    return SDL_GetMouseFocus() == SDL_GetWindowFromID((uint32_t)sapp_window_id()) && abs(x - tx) <= 1 &&
           abs(y - ty) <= 1;
}

static void test_event(const SappEvent* ev)
{
    t.app.event_cb(ev);
    if (ev->type == SAPP_EVENTTYPE_KEY_DOWN)
        t.keys.push_back({sapp_frame_count(), ev->key_code, ev->modifiers, input_state()->new_note_pressed != 0});
}

static void test_frame(void)
{
    uint64_t n = t.frames++;
    t.app.frame_cb();
    if (n == 0) gl_driver_keep_loaded();
    UiContext* ui = ui_lib_runtime_context();
    if (n == 0) {
        for (uint8_t kind : {(uint8_t)NET_KIND_CELLFRAME, (uint8_t)NET_KIND_FREE_POS, (uint8_t)NET_KIND_WORKSPACE,
                             (uint8_t)NET_KIND_HEADING, (uint8_t)NET_KIND_LABEL_SHIFT, (uint8_t)NET_KIND_CELL_VALUE,
                             (uint8_t)NET_KIND_CELL_OBJECT, (uint8_t)NET_KIND_OBJECT_PRESET,
                             (uint8_t)NET_KIND_STATE, (uint8_t)NET_KIND_MAP_VIEW}) {
            const NetEntityOps* ops = net_entity_lookup(kind);
            t.kinds.push_back(ops ? ops->name : "(none)");
        }
        t.net_wired = g_net_hooks.client_send_mutations == net_client_send_mutations &&
                      g_net_hooks.host_broadcast_mutations == net_host_broadcast_mutations &&
                      g3_hooks().client_outbox_has_unsent == net_client_outbox_has_unsent &&
                      g_ui_workspace_hooks.request_workspace_state &&
                      net_app_dispatch_message(NET_ROLE_CLIENT, 0, NET_MSG_ASSET_DATA_CHANGED, nullptr, 0) == NET_OK;
        t.axis_edits_wired = ui_edit_label_panel() && !ui_edit_label_panel_is_open() &&
                             g_headings_hooks.heading_insert_at && g_headings_hooks.clear_headings_outline &&
                             g_labels_hooks.load_saved_headings && g_labels_hooks.has_selection &&
                             g_labels_hooks.edit_label_panel_show && g_label_selection_hooks.clear_label_selection;
        // A key's pointer position is where SDL last saw the display's pointer, which is wherever
        // an earlier program left it (outside the window, SDL says (0, 0), over the panels): it
        // is put inside the window where no panel stands.
        int x = 0, y = 0;
        pointer_target(&x, &y);
        SDL_WarpMouseInWindow(SDL_GetWindowFromID((uint32_t)sapp_window_id()), x, y);
    } else if (n == 2 && !pointer_in_place() && t.pointer_waits++ < 300) {
        // Step 2 again: the warp's crossing comes back from the X server when it comes.
        t.frames = 2;
        int x = 0, y = 0;
        pointer_target(&x, &y);
        push_motion(x, y);  // keeps the frames coming while the loop would idle
    } else if (n == 2) {
        // A workspace is current (shortcuts need one) and the open map has unsaved changes.
        uuid_set(g3_context()->current_workspace_id, "11111111-1111-1111-1111-111111111111");
        InputDispatchHooks hooks = input_dispatch_hooks();
        hooks.canvas_unsaved = [] { return true; };
        hooks.save_map = [] { t.saves++; };
        input_dispatch_set_hooks(&hooks);
        // Keys reach the map's actions only with the pointer off the panels: the home panel,
        // centred at first, goes to the corner.
        ui_panel_set_pos(ui_workspace_panel(), UiVec2{0.0f, 0.0f});
        push_ctrl_burst();
    } else if (n == 3) {
        t.ui_ctrl_in_key_frame = ui && ui_input(ui)->ctrl;
        SDL_SetModState(KMOD_NONE);
        push_key(SDLK_LCTRL, false, KMOD_NONE);
        // Open the controls panel.
        SDL_SetModState((SDL_Keymod)(KMOD_LCTRL | KMOD_LSHIFT));
        push_key(SDLK_p, true, KMOD_LCTRL | KMOD_LSHIFT);
        push_key(SDLK_p, false, KMOD_LCTRL | KMOD_LSHIFT);
    } else if (n == 4) {
        SDL_SetModState(KMOD_NONE);
        t.controls_open = ui_controls_panel() && ui_panel_is_visible(ui_controls_panel());
    } else if (n == 5) {
        // A node-graph reload asked for: the frame loop's step 13 runs it.
        g_node_graph_hooks.clear = [] { t.graph_clears++; };
        g3_context()->reload_graph_requested = 1;
    } else if (n == 6) {
        t.reload_consumed = g3_context()->reload_graph_requested == 0 && t.graph_clears == 1;
        // The workspace panel's way to the demo panel.
        ASSERT_NE(g_ui_workspace_hooks.show_prebuilt_panel, nullptr);
        g_ui_workspace_hooks.show_prebuilt_panel();
    } else if (n == 7) {
        t.demo_shown = ui_prebuilt_panel_is_visible();
        t.demo_listed = prebuilt_installed_has(PREBUILT_DEMO_NAME);
        UiRect r = ui_panel_rect(ui_prebuilt_panel());
        // Its row of the hit table: the mouse over it is over panel region 24. The display's
        // pointer goes there too: a crossing the X server reports late (a loaded sanitizer run)
        // would otherwise put SDL's pointer back where step 0 left it.
        SDL_WarpMouseInWindow(SDL_GetWindowFromID((uint32_t)sapp_window_id()), (int)(r.x + r.w / 2),
                              (int)(r.y + r.h / 2));
        push_motion((int)(r.x + r.w / 2), (int)(r.y + r.h / 2));
        push_key(SDLK_ESCAPE, true, KMOD_NONE);
        push_key(SDLK_ESCAPE, false, KMOD_NONE);
    } else if (n == 8) {
        t.demo_hit = ui_hovered_region == 24;
        t.demo_hidden_by_escape = !ui_prebuilt_panel_is_visible();
        g_node_graph_hooks = {};
    } else if (n == 10) {
        std::string cmd = "import -window root " + t.screenshot + " 2>&1";
        t.screenshot_rc = system(cmd.c_str());
    } else if (n == 11) {
        sapp_request_quit();  // what the window's close button sends
    }
}

TEST(Main, InjectedKeysReachTheirActionsAndTheUiAndTheWindowClosesInOrder)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test runs under Xvfb)";
    TempDir tmp;
    std::string dir = tmp.path() + "/data";
    // The picture of the open controls panel is kept for a person to look at.
    const char* keep = getenv("BRINDLECOT_TEST_TMP");
    t.screenshot = std::string(keep ? keep : tmp.path().c_str()) + "/controls_panel.png";
    // The demo window is recorded, not started: a launch from inside this binary would start
    // the test binary again.
    ui_prebuilt_panel_set_launcher([](const char* folder) {
        t.launched.push_back(folder);
        return true;
    });
    const char* argv[] = {"brindlecot", "--data-dir", dir.c_str(), nullptr};
    t.app = sokol_main(3, (char**)argv);
    SappDesc desc = t.app;
    desc.frame_cb = test_frame;
    desc.event_cb = test_event;
    ASSERT_EQ(sapp_run(&desc), 0);

    // Ctrl+S and Ctrl+N among several key events of one frame, each with its Ctrl bit.
    EXPECT_EQ(t.saves, 1);
    std::vector<KeySeen> burst;
    for (const KeySeen& k : t.keys)
        if (k.key_code == 'S' || k.key_code == 'N' || k.key_code == 'Z') burst.push_back(k);
    ASSERT_EQ(burst.size(), 3u);
    for (const KeySeen& k : burst) {
        EXPECT_EQ(k.frame, burst[0].frame);
        EXPECT_TRUE(k.modifiers & SAPP_MODIFIER_CTRL) << k.key_code;
    }
    EXPECT_TRUE(burst[1].new_note_after) << "Ctrl+N asked for a note";
    EXPECT_TRUE(t.ui_ctrl_in_key_frame) << "the UI saw Ctrl held in that frame";
    EXPECT_TRUE(t.controls_open);
    EXPECT_TRUE(t.reload_consumed) << "step 13 ran the node-graph reload once and cleared its request";
    EXPECT_TRUE(t.demo_shown);
    EXPECT_TRUE(t.demo_listed) << "the installed demo is in the panel's list";
    EXPECT_TRUE(t.demo_hit) << "the mouse over the demo panel is over its region";
    EXPECT_TRUE(t.demo_hidden_by_escape);
    // Cell frames, free positions and workspaces from peers have their handlers from the start.
    EXPECT_EQ(t.kinds, (std::vector<std::string>{"cellframe", "free_pos", "workspace", "heading", "label_shift",
                                                 "cell_value", "cell_object", "object_preset", "state",
                                                 "map_view"}));
    EXPECT_TRUE(t.axis_edits_wired);
    EXPECT_TRUE(t.net_wired) << "collaboration messages have their rows from the start";
    // The first start installed the demo and asked for its window once.
    EXPECT_EQ(t.launched, std::vector<std::string>{dir + "/prebuilt/Orrindale-Ventry-V1"});
    ui_prebuilt_panel_set_launcher(nullptr);
    EXPECT_EQ(t.screenshot_rc, 0) << "import (ImageMagick) is one of the packages the set-up installs";

    // The databases were made at the current version and closed cleanly.
    struct stat st;
    EXPECT_EQ(stat((dir + "/brindlecot.db").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/data.db").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/brindlecot.db-wal").c_str(), &st), 0);
}

// The five custom cursors as the start-up draws them: 24 x 24, each a different picture, each
// hot spot on (or one pixel from) the drawn shape, so the click lands where the cursor points.
TEST(MainCursors, EachCursorIsItsOwnPictureWithItsHotSpotOnIt)
{
    Arena scratch = {};
    std::vector<std::vector<uint8_t>> seen;
    for (int k = 0; k < MAIN_CURSORS; k++) {
        SCOPED_TRACE(k);
        int hx = -1, hy = -1;
        const char* svg = main_cursor_svg(k, &hx, &hy);
        ASSERT_NE(svg, nullptr);
        uint8_t* px = nullptr;
        ASSERT_TRUE(gfx_svg_rasterize_rgba(svg, (int32_t)strlen(svg), MAIN_CURSOR_PX, MAIN_CURSOR_PX, &scratch, &px));
        std::vector<uint8_t> img(px, px + MAIN_CURSOR_PX * MAIN_CURSOR_PX * 4);
        int opaque = 0, near_hot = 0;
        for (int y = 0; y < MAIN_CURSOR_PX; y++)
            for (int x = 0; x < MAIN_CURSOR_PX; x++) {
                uint8_t a = img[(size_t)(y * MAIN_CURSOR_PX + x) * 4 + 3];
                opaque += a > 128;
                if (a > 64 && abs(x - hx) <= 1 && abs(y - hy) <= 1) near_hot++;
            }
        EXPECT_GT(opaque, 20);
        EXPECT_GT(near_hot, 0);
        for (const std::vector<uint8_t>& other : seen) EXPECT_NE(other, img);
        seen.push_back(img);
    }
    int hx, hy;
    EXPECT_EQ(main_cursor_svg(MAIN_CURSORS, &hx, &hy), nullptr);
    arena_free(&scratch);
}
