// ctest-labels: mapcreate shell
// The real program under Xvfb on an empty data directory, driven by events in the window system's
// queue as a newcomer's would arrive: the selector's "+ Workspace" makes "Alpha"; "+ Map" builds
// an empty map "Grid" with rows "Region" and columns "Quarter"; "Data" and "+ Data" upload
// projects.csv (the dialog answered by the test); "+ Map" builds "Board" over its columns status
// and priority. Opening a map hides the home panel and closes the selector's list; leaving shows
// the panel where it was. What the database holds is read back; pictures of the home panel, the
// open list and the add-map panel over two files are kept for a person to look at.
#include "maps/ui_workspace_hooks.h"
#include "maps/maps.h"
#include "panels/files.h"
#include "panels/ui_add_data_panel.h"
#include "panels/ui_add_map_panel.h"
#include "panels/ui_data_panel.h"
#include "panels/ui_workspace_panel.h"
#include "platform/window/sapp.h"
#include "shell/filedialog_worker.h"
#include "shell/g3.h"
#include "shell/ui_prebuilt_panel.h"
#include "support/program_script.h"
#include "support/temp_dir.h"
#include "toolkit/ui_kit.h"
#include "toolkit/ui_lib_runtime.h"

#include <gtest/gtest.h>
#include <stb/stb_ds.h>

#include <string>

namespace {

struct Script : ProgramScript {
    bool home_empty = false, plus_map_greyed = false, list_shown = false, selector_alpha = false;
    bool grid_closed = false, board_made = false, two_file_keys = false;
    bool open_hides = false, list_closed = false, back_in_place = false;
    float home_x = 0.0f, home_y = 0.0f;
    std::string grid_map_id;
    int shot_rc[3] = {-1, -1, -1};
} s;

std::string db_path() { return s.dir + "/brindlecot.db"; }

void next(int step) { script_next(&s, step); }

bool shows(const char* label)
{
    float x, y;
    return script_label_at(label, &x, &y);
}

// A click on the k-th last text drawn with this label (1 the last): the add-map panel lists the
// same names for its rows and then its columns, after whatever else shows them.
bool click_from_end(const char* label, int k)
{
    int n = 0;
    float x, y;
    while (script_label_at(label, &x, &y, n)) n++;
    return n >= k && script_click_label(label, n - k);
}

void test_frame(void)
{
    if (!script_frame_begin(&s, 4000)) return;
    G3Context* g3 = g3_context();
    UiContext* ui = ui_lib_runtime_context();
    const uint64_t since = script_since(&s);
    switch (s.step) {
    case 0:  // the home panel of a newcomer: no workspace yet
        if (s.frames < 5 || !ui_kit_panel_is_visible(ui_workspace_panel())) return;
        s.home_empty = shows("Select Workspace") && uuid_is_none(g3->current_workspace_id);
        for (uint32_t i = 0; i < ui->draw_list.count; i++) {
            const UiCmd& c = ui->draw_list.cmds[i];
            if (c.kind == UI_CMD_TEXT && c.as.text.len == 5 && memcmp(c.as.text.str, "+ Map", 5) == 0)
                s.plus_map_greyed = c.as.text.color == ui_theme(ui)->text_muted;
        }
        s.shot_rc[0] = script_screenshot(s.shots, "home_panel.png");
        if (script_click_label("Select Workspace")) next(1);
        return;
    case 1:  // the list: its hint and "+ Workspace"
        if (since < 4 || !ui_kit_panel_is_visible(ui_workspace_dropdown_panel())) return;
        s.list_shown = shows("Switch between your workspaces, or make a new one.");
        if (script_click_label("+ Workspace")) next(2);
        return;
    case 2:  // the create panel has the focus: the name and Enter
        if (since < 4) return;
        script_push_text("Alpha");
        script_push_key(SDLK_RETURN);
        next(3);
        return;
    case 3:  // the selector reads Alpha; "+ Map"
        if (since < 4 || uuid_is_none(g3->current_workspace_id)) return;
        s.selector_alpha = shows("Alpha");
        if (script_click_label("+ Map")) next(4);
        return;
    case 4:  // the add-map panel: the name field has the focus (typing and clicks in frames apart)
        if (since < 4 || !ui_add_map_panel_is_visible()) return;
        script_push_text("Grid");
        next(5);
        return;
    case 5:
        if (since < 3) return;
        if (click_from_end("Empty", 2)) next(6);
        return;
    case 6:
        if (since < 4) return;
        if (script_click_label("Row name...")) next(7);
        return;
    case 7:
        if (since < 3) return;
        script_push_text("Region");
        next(8);
        return;
    case 8:
        if (since < 3) return;
        if (click_from_end("Empty", 1)) next(81);
        return;
    case 81:
        if (since < 4) return;
        if (script_click_label("Column name...")) next(82);
        return;
    case 82:
        if (since < 3) return;
        script_push_text("Quarter");
        next(9);
        return;
    case 9:
        if (since < 4) return;
        if (script_click_label("+ Map")) next(10);  // the last drawn: the add-map panel's
        return;
    case 10:  // the map and its own data file
        if (script_sql_int(db_path(), "SELECT COUNT(*) FROM maps WHERE name = 'Grid'") != 1) {
            if (since > 300) {
                s.failure = "no map Grid";
                sapp_request_quit();
            }
            return;
        }
        s.grid_closed = !ui_add_map_panel_is_visible();
        s.grid_map_id = script_sql_text(db_path(), "SELECT id FROM maps WHERE name = 'Grid'");
        if (!s.grid_map_id.empty()) s.grid_map_id.pop_back();
        if (script_click_label("Data")) next(11);
        return;
    case 11:  // "+ Data" picks projects.csv
        if (since < 4 || !ui_data_panel_is_visible()) return;
        script_dialog_pick() = s.dir + "/../projects.csv";
        if (script_click_label("+ Data")) next(12);
        return;
    case 12:  // both columns typed TEXT, then the upload
    case 14:
        if (since < 5 || !ui_add_data_panel_is_visible()) return;
        if (script_click_label("TYPE", 0)) next(s.step + 1);
        return;
    case 13:
    case 15:
        if (since < 3) return;
        if (script_click_label("TEXT")) next(s.step + 1);
        return;
    case 16:
        if (since < 3) return;
        if (script_click_label("Upload File")) next(17);
        return;
    case 17:  // uploaded: the data panel goes, "+ Map" again
        if (!script_file_named("projects.csv")) {
            if (since > 600) {
                s.failure = "the upload did not land";
                sapp_request_quit();
            }
            return;
        }
        if (since < 5) return;
        ui_data_panel_hide();
        ui_add_data_panel_hide();
        next(18);
        return;
    case 18:
        if (since < 3) return;
        if (script_click_label("+ Map")) next(19);
        return;
    case 19:  // rows from projects.csv, columns from Grid's file: the key lists
        if (since < 4 || !ui_add_map_panel_is_visible()) return;
        script_push_text("Board");
        next(191);
        return;
    case 191:
        if (since < 3) return;
        if (click_from_end("projects.csv", 2)) next(20);
        return;
    case 20:
        if (since < 4) return;
        if (click_from_end("status", 1)) next(21);
        return;
    case 21:
        if (since < 4) return;
        if (click_from_end("Grid", 1)) next(22);
        return;
    case 22:
        if (since < 4) return;
        if (click_from_end("Region", 2)) next(23);  // the column list: the key list comes last
        return;
    case 23:
        if (since < 5) return;
        s.two_file_keys = shows("SELECT COMMON KEY:") && shows("Row Key") && shows("Column Key");
        s.shot_rc[2] = script_screenshot(s.shots, "add_map.png");
        if (click_from_end("projects.csv", 1)) next(24);  // the columns from projects.csv too
        return;
    case 24:
        if (since < 4) return;
        if (click_from_end("priority", 1)) next(25);
        return;
    case 25:
        if (since < 4) return;
        if (script_click_label("+ Map")) next(26);
        return;
    case 26:
        if (script_sql_int(db_path(), "SELECT COUNT(*) FROM maps WHERE name = 'Board'") != 1) {
            if (since > 300) {
                s.failure = "no map Board";
                sapp_request_quit();
            }
            return;
        }
        s.board_made = true;
        if (script_click_label("Alpha")) next(27);  // the selector's list open
        return;
    case 27: {  // a map opened (as a card's "Open" asks) with the list open
        if (since < 4 || !ui_kit_panel_is_visible(ui_workspace_dropdown_panel())) return;
        s.shot_rc[1] = script_screenshot(s.shots, "workspace_list.png");  // Alpha with its gear
        UiRect r = ui_panel_rect(ui_workspace_panel());
        s.home_x = r.x;
        s.home_y = r.y;
        script_open_map(s.grid_map_id);
        next(28);
        return;
    }
    case 28:
        if (since < 6) return;
        s.open_hides = ui_state == UI_STATE_MAP && !ui_kit_panel_is_visible(ui_workspace_panel());
        s.list_closed = !ui_kit_panel_is_visible(ui_workspace_dropdown_panel()) && ui->dd.open_id == UI_ID_NONE;
        if (ui_state == UI_STATE_MAP) leave_map_to_workspace(g3);
        next(29);
        return;
    case 29: {
        if (since < 4) return;
        UiRect r = ui_panel_rect(ui_workspace_panel());
        s.back_in_place = ui_kit_panel_is_visible(ui_workspace_panel()) && r.x == s.home_x && r.y == s.home_y;
        sapp_request_quit();
        return;
    }
    }
}

}  // namespace

using MainMapCreate = ProgramScriptTest;

TEST_F(MainMapCreate, ANewcomerMakesAWorkspaceUploadsAFileAndBuildsMaps)
{
    s.dir = tmp.path() + "/data";
    s.shots = script_shots_dir(tmp);
    write_file(tmp.path() + "/projects.csv", "status,priority\nopen,high\ndone,low\nopen,low\n");
    // The demo's window is recorded, not started: this binary would start itself again.
    ui_prebuilt_panel_set_launcher([](const char*) { return true; });
    filedialog_worker_set_dialogs(script_dialogs());
    const std::string failure = script_run(&s, test_frame);
    filedialog_worker_set_dialogs(nullptr);
    ui_prebuilt_panel_set_launcher(nullptr);
    ASSERT_EQ(failure, "");

    EXPECT_TRUE(s.home_empty);
    EXPECT_TRUE(s.plus_map_greyed);
    EXPECT_TRUE(s.list_shown);
    EXPECT_TRUE(s.selector_alpha);
    EXPECT_TRUE(s.grid_closed) << "the add-map panel closes once the map is made";
    std::string alpha = script_sql_text(db_path(), "SELECT id FROM workspaces WHERE name = 'Alpha'");
    ASSERT_FALSE(alpha.empty());
    alpha.pop_back();
    // Grid: an empty map in Alpha over a new data file of its own, at the view's centre.
    EXPECT_EQ(script_sql_text(db_path(), "SELECT m.workspace_id = '" + alpha +
                                             "', m.is_empty_authored, m.row_asset_id = a.id, m.col_asset_id = a.id, "
                                             "m.row_name, m.col_name FROM maps m JOIN assets a ON a.filename = "
                                             "'Grid' WHERE m.name = 'Grid'"),
              "1|1|1|1|Region|Quarter\n");
    EXPECT_EQ(script_sql_text(db_path(), "SELECT group_concat(column_name, ',') FROM (SELECT c.column_name FROM "
                                         "asset_columns c JOIN assets a ON a.id = c.asset_id WHERE a.filename = "
                                         "'Grid' ORDER BY c.sort_order)"),
              "Region,Quarter\n");
    // Board: one file, two attributes, no keys picked: each axis keyed by its own attribute.
    EXPECT_TRUE(s.board_made);
    EXPECT_EQ(script_sql_text(db_path(), "SELECT row_name, col_name, row_common_key, col_common_key, row_asset_id = "
                                         "col_asset_id FROM maps WHERE name = 'Board'"),
              "status|priority|status|priority|1\n");
    EXPECT_TRUE(s.two_file_keys) << "two files ask for a key each";
    EXPECT_TRUE(s.open_hides);
    EXPECT_TRUE(s.list_closed);
    EXPECT_TRUE(s.back_in_place) << "leaving the map shows the panel where it was";
    EXPECT_EQ(s.shot_rc[0], 0);
    EXPECT_EQ(s.shot_rc[1], 0);
    EXPECT_EQ(s.shot_rc[2], 0);
}
