// ctest-labels: readme demo
// The README's pictures, made by the real program on the installed demo under Xvfb as a newcomer
// meets it: the demo's node graph with its notes; the map "Teams by project status" with its
// legend and the map controller; the state editor opened on the demo's state "Overdue" from the
// controller's states button. Each step waits for what the program shows (the workspace, the map
// drawn, the legend's counts, the panels) rather than for a time. The window's own pixels are kept: in
// BRINDLECOT_README_SHOTS when it names a folder (scripts/screenshots points it at docs/), else
// beside the other tests' pictures. Each picture must stay under 300 KB.
#include "editors/ui_edit_state_panel.h"
#include "editors/ui_states_panel.h"
#include "maps/maps.h"
#include "mapview/ui_map.h"
#include "platform/window/sapp.h"
#include "shell/g3.h"
#include "support/program_script.h"
#include "support/temp_dir.h"
#include "toolkit/ui_lib_runtime.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

const char* const k_shots[] = {"node_graph.png", "map_legend.png", "state_editor.png"};
constexpr int k_shot_count = 3;
constexpr long k_max_bytes = 300 * 1024;

struct Script : ProgramScript {
    std::string map_id;
    bool legend_counted = false, editor_shown = false;
    int shot_rc[k_shot_count] = {-1, -1, -1};
} s;

void next(int step) { script_next(&s, step); }

// Whether the last frame drew a text that begins with `prefix` (a legend entry "Done - 6").
bool drawn_prefix(const char* prefix)
{
    UiContext* ui = ui_lib_runtime_context();
    size_t n = strlen(prefix);
    for (uint32_t i = 0; i < ui->draw_list.count; i++) {
        const UiCmd& c = ui->draw_list.cmds[i];
        if (c.kind == UI_CMD_TEXT && c.as.text.len > n && memcmp(c.as.text.str, prefix, n) == 0) return true;
    }
    return false;
}

// The program's window alone, whatever the size of the screen it is on.
int shoot(int k)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    SDL_Window* w = SDL_GetWindowFromID((uint32_t)sapp_window_id());
    if (!w || !SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return -1;
    std::string cmd = "import -window " + std::to_string((unsigned long)info.info.x11.window) +
                      " -define png:compression-level=9 " + s.shots + "/" + k_shots[k] + " 2>&1";
    return system(cmd.c_str());
}

// The pointer rests where it hovers nothing, so no card opens and no cell is marked.
void rest_pointer(void) { script_push_motion(1270.0f, 790.0f); }

void test_frame(void)
{
    if (!script_frame_begin(&s, 6000)) return;
    const uint64_t since = script_since(&s);
    switch (s.step) {
    case 0:
        if (!script_workspace_up(&s)) return;
        rest_pointer();
        next(1);
        return;
    case 1:
        // The graph's cards and notes come with the workspace; a few frames let them settle.
        if (since < 30) return;
        s.shot_rc[0] = shoot(0);
        s.map_id = script_map_id_named("Teams by project status");
        if (s.map_id.empty()) return script_fail(&s, "no map \"Teams by project status\"");
        script_open_map(s.map_id);
        next(2);
        return;
    case 2:
        if (!script_map_shown(&s, 20)) return;
        // The legend's entries carry their counts once the counts query has answered.
        if (!drawn_prefix("Done - ")) return;
        s.legend_counted = true;
        rest_pointer();
        next(3);
        return;
    case 3: {
        if (since < 10) return;
        if (s.shot_rc[1] == -1) s.shot_rc[1] = shoot(1);
        float x = 0.0f, y = 0.0f;
        script_controller_button(2, 2, &x, &y);  // the states button
        script_push_click(x, y);
        next(4);
        return;
    }
    // A click a loaded display loses is made again, as a user would: the states button while
    // its panel does not show, the edit button while the editor does not.
    case 4: {
        if (!ui_states_panel_is_visible()) {
            if (since > 150) next(3);
            return;
        }
        float x = 0.0f, y = 0.0f;
        if (since < 4 || !script_icon_after("Overdue", &x, &y)) return;
        script_push_click(x, y);
        next(5);
        return;
    }
    case 5:
        if (!ui_edit_state_panel_is_visible()) {
            if (since > 150) next(4);
            return;
        }
        s.editor_shown = true;
        rest_pointer();
        next(6);
        return;
    case 6:
        if (since < 10) return;
        s.shot_rc[2] = shoot(2);
        sapp_request_quit();
        return;
    }
}

}  // namespace

using MainReadme = ProgramScriptTest;

TEST_F(MainReadme, TheDemoGivesTheReadmeItsThreePictures)
{
    script_seed_demo(tmp, &s);
    if (const char* out = getenv("BRINDLECOT_README_SHOTS")) s.shots = out;
    ASSERT_EQ(script_run(&s, test_frame), "");

    EXPECT_TRUE(s.legend_counted) << "the legend shows its counts";
    EXPECT_TRUE(s.editor_shown) << "the states panel's edit button opens the state editor";
    for (int k = 0; k < k_shot_count; k++) {
        SCOPED_TRACE(k_shots[k]);
        EXPECT_EQ(s.shot_rc[k], 0);
        struct stat st;
        ASSERT_EQ(stat((s.shots + "/" + k_shots[k]).c_str(), &st), 0);
        EXPECT_GT(st.st_size, 10 * 1024) << "a picture of the window, not an empty one";
        EXPECT_LT(st.st_size, k_max_bytes);
    }
}
