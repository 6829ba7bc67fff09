// ctest-labels: stateeditor shell
// The real program on the installed demo under Xvfb, driven by events in the window system's
// queue the way a newcomer would go: the map "Teams by project status", the toolbar's states
// button, "+ Add state", a name, the conditions (a file condition, then an OR group of two
// state references) and Escape. The stored state is read back by SQL; a picture of the editor
// before Escape is kept for a person to look at.
#include "editors/ui_edit_state_panel.h"
#include "editors/ui_states_panel.h"
#include "maps/maps.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "shell/main.h"
#include "shell/prebuilt_seed.h"
#include "support/program_script.h"
#include "support/temp_dir.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>
#include <stb/stb_ds.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Script : ProgramScript {
    std::string demo_ws, map_id;
    bool states_shown = false, editor_shown = false, closed = false;
    std::string summary_seen;
    int shot_rc = -1;
} s;

bool drawn(const char* text)
{
    float x = 0.0f, y = 0.0f;
    return script_label_at(text, &x, &y, 0);
}

std::string query_text(const std::string& sql) { return script_sql_text(s.dir + "/brindlecot.db", sql); }

void next(int step) { script_next(&s, step); }

// One click on a drawn text, then the next step; waits while the text is not drawn.
void click_text(const char* label, bool first, int then)
{
    if (script_click_label(label, first ? 0 : -1)) next(then);
}

void test_frame(void)
{
    if (!script_frame_begin(&s, 4000)) return;
    const uint64_t since = script_since(&s);
    // Every step waits a few frames for the one before it to be drawn.
    if (s.step > 0 && since < 4) return;
    // A pick waits for its list. On a loaded display the click that opens the list can be lost
    // (the full suite once stopped at ">=" after "="): as a user would, click the opener again.
    static const int k_pick_after_opener[][2] = {{8, 7}, {10, 9}, {12, 11}, {19, 18}, {22, 21}};
    for (const auto& p : k_pick_after_opener)
        if (s.step == p[0] && since > 150) return next(p[1]);
    switch (s.step) {
    case 0:
        if (!script_workspace_up(&s)) return;
        s.demo_ws = g3_context()->current_workspace_id;
        s.map_id = script_map_id_named("Teams by project status");
        if (s.map_id.empty()) return script_fail(&s, "no map \"Teams by project status\"");
        script_open_map(s.map_id);
        next(1);
        return;
    case 1: {
        if (!script_map_shown(&s)) return;
        float x = 0.0f, y = 0.0f;
        script_controller_button(2, 2, &x, &y);  // the states button
        script_push_click(x, y);
        next(2);
        return;
    }
    case 2:
        s.states_shown = ui_states_panel_is_visible();
        click_text("+ Add state", false, 3);
        return;
    case 3:
        s.editor_shown = ui_edit_state_panel_is_visible();
        click_text("State name", false, 4);
        return;
    case 4:
        script_push_text("Big and late");
        next(5);
        return;
    case 5: click_text("CONDITIONS", false, 6); return;
    case 6: click_text("+ File", false, 7); return;
    case 7: click_text("File", false, 8); return;
    case 8: click_text("projects.csv", false, 9); return;
    case 9: click_text("Col", false, 10); return;
    case 10: click_text("budget", false, 11); return;
    case 11: click_text("=", false, 12); return;
    case 12: click_text(">=", false, 13); return;
    case 13: click_text("Value", false, 14); return;
    case 14:
        script_push_text("100000");
        next(15);
        return;
    case 15: click_text("+ Block", false, 16); return;
    case 16: click_text("AND", false, 17); return;  // the group's pill, drawn after the root's
    case 17: click_text("+ State", true, 18); return;  // the group's add row, drawn before the root's
    case 18: click_text("(select state)", false, 19); return;
    case 19: click_text("Overdue", false, 20); return;
    case 20: click_text("+ State", true, 21); return;
    case 21: click_text("(select state)", false, 22); return;
    case 22: click_text("High stakes", false, 23); return;
    case 23: {
        if (since < 8) return;
        const char* want = "budget AND (State[Overdue] OR State[High stakes])";
        if (drawn(want)) s.summary_seen = want;
        s.shot_rc = script_screenshot(s.shots, "state_editor.png");
        // Escape goes to the panel under the pointer: rest it on the editor's title.
        float x = 0.0f, y = 0.0f;
        if (script_label_at("Edit State", &x, &y)) script_push_motion(x, y);
        next(24);
        return;
    }
    case 24:
        script_push_key(SDLK_ESCAPE);
        next(25);
        return;
    case 25:
        if (ui_edit_state_panel_is_visible() && since < 30) return;
        s.closed = !ui_edit_state_panel_is_visible();
        sapp_request_quit();
        return;
    }
}

}  // namespace

using MainStateEditor = ProgramScriptTest;

TEST_F(MainStateEditor, ANewcomerMakesAStateOfAFileConditionAndAnOrGroupOfTwoStates)
{
    script_seed_demo(tmp, &s);
    ASSERT_EQ(script_run(&s, test_frame), "");

    EXPECT_TRUE(s.states_shown) << "the toolbar's states button shows the states panel";
    EXPECT_TRUE(s.editor_shown);
    EXPECT_EQ(s.summary_seen, "budget AND (State[Overdue] OR State[High stakes])");
    EXPECT_TRUE(s.closed) << "Escape closes the editor";
    EXPECT_EQ(s.shot_rc, 0);
    std::string id = query_text("SELECT id FROM states WHERE name = 'Big and late';");
    ASSERT_EQ(id.size(), 37u) << "one state: " << id;
    id.pop_back();
    EXPECT_EQ(query_text("SELECT expr_type FROM states WHERE id = '" + id + "';"), "1\n");
    std::string file = query_text("SELECT id FROM assets WHERE filename = 'projects.csv';");
    std::string overdue = query_text("SELECT id FROM states WHERE name = 'Overdue';");
    std::string high = query_text("SELECT id FROM states WHERE name = 'High stakes';");
    auto line = [](std::string t) { return t.empty() ? t : t.substr(0, t.size() - 1); };
    EXPECT_EQ(query_text("SELECT node_type, parent_idx, op_and, attribute, op, value, asset_id, ref_state_id "
                         "FROM state_derived_nodes WHERE state_id = '" + id + "' ORDER BY sort_order;"),
              "6|-1|1||0|||NULL\n"
              "4|0|0|budget|2|100000|" + line(file) + "|NULL\n"
              "6|0|0||0|||NULL\n"
              "3|2|0||0|||" + line(overdue) + "\n"
              "3|2|0||0|||" + line(high) + "\n");
    EXPECT_EQ(query_text("SELECT count(*) FROM states WHERE name = 'New State';"), "0\n");
}
